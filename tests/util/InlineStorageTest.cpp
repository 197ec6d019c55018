// The allocation promises of the small containers: an empty String and one of up to 7
// characters live without the heap, however they were made, and so does a Queue of up to 3
// items, whatever it holds.
#include "norvex/util/Queue.h"
#include "norvex/util/String.h"

#include "tests/support/FailingAllocator.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

using namespace norvex;
using testsupport::CountAllocations;

namespace {

// Every text of 0 to 7 characters made in each way a caller makes strings, then copied,
// compared and flattened back and forth.
TEST(InlineStorage, StringsOfUpToSevenCharactersNeverAllocate)
{
   const std::string full = "abcdefg";
   for (size_t length = 0; length <= full.size(); length++)
   {
      SCOPED_TRACE(length);
      const std::string text = full.substr(0, length);
      const uint64_t allocations = CountAllocations([&] {
         String constructed(text.c_str());
         String copied(constructed);
         String assigned;
         assigned = text.c_str();
         String assignedString;
         assignedString = constructed;
         String appended;
         for (char c : text) appended += c;
         String streamed;
         streamed << text.c_str();
         const String sub = String(full.c_str()).Substring(0, static_cast<uint32>(length));
         uint8 flat[8];
         constructed.Flatten(flat);
         String unflattened;
         ASSERT_EQ(B_NO_ERROR, unflattened.Unflatten(flat, constructed.FlattenedSize()));

         for (const String * s : std::initializer_list<const String *>{
                 &constructed, &copied, &assigned, &assignedString, &appended, &streamed, &sub, &unflattened})
         {
            EXPECT_STREQ(text.c_str(), s->Cstr());
            EXPECT_EQ(length, s->Length());
            EXPECT_TRUE(*s == constructed);
            EXPECT_LE(s->GetCapacity(), 8u);  // no storage (empty) or the inline bytes
         }
      });
      EXPECT_EQ(0u, allocations);
   }
}

TEST(InlineStorage, AnEmptyStringHoldsNoStorageAtAll)
{
   const uint64_t allocations = CountAllocations([] {
      String empty;
      const String copy(empty);
      String assigned("abc");
      assigned = empty;  // keeps its inline bytes, holds no text
      EXPECT_EQ(0u, empty.GetCapacity());
      EXPECT_EQ(0u, copy.GetCapacity());
      EXPECT_STREQ("", empty.Cstr());
      EXPECT_EQ(0u, assigned.Length());
   });
   EXPECT_EQ(0u, allocations);
}

// A queue of a given type filled with up to 3 items at either end, emptied, refilled and
// copied.
template <typename T> void ExpectQueueOfThreeAllocatesNothing(const T & a, const T & b, const T & c)
{
   const uint64_t allocations = CountAllocations([&] {
      Queue<T> q;
      ASSERT_EQ(B_NO_ERROR, q.AddTail(a));
      ASSERT_EQ(B_NO_ERROR, q.AddHead(b));
      ASSERT_EQ(B_NO_ERROR, q.AddTail(c));
      EXPECT_EQ(3u, q.GetNumItems());
      const Queue<T> copy(q);
      EXPECT_EQ(3u, copy.GetNumItems());
      EXPECT_EQ(B_NO_ERROR, q.RemoveHead());
      EXPECT_EQ(B_NO_ERROR, q.AddTail(a));  // wraps around inside the inline slots
      q.Clear();
      for (int i = 0; i < 3; i++) ASSERT_EQ(B_NO_ERROR, q.AddTail(b));
      Queue<T> assigned;
      assigned = q;
      EXPECT_EQ(3u, assigned.GetNumItems());
   });
   EXPECT_EQ(0u, allocations);
}

TEST(InlineStorage, QueuesOfUpToThreeItemsNeverAllocate)
{
   ExpectQueueOfThreeAllocatesNothing<int>(1, 2, 3);
   ExpectQueueOfThreeAllocatesNothing<uint64>(1, 2, 3);
   ExpectQueueOfThreeAllocatesNothing<String>("one", "two", "three");
   ExpectQueueOfThreeAllocatesNothing<const char *>("one", "two", "three");
}

TEST(InlineStorage, TheFourthQueueItemIsTheFirstAllocation)
{
   Queue<int> q;
   EXPECT_EQ(0u, CountAllocations([&] {
      for (int i = 0; i < 3; i++) ASSERT_EQ(B_NO_ERROR, q.AddTail(i));
   }));
   EXPECT_EQ(1u, CountAllocations([&] { ASSERT_EQ(B_NO_ERROR, q.AddTail(3)); }));
}

}  // namespace
