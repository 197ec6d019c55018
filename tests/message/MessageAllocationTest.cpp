// The allocation promise of Message: a new message allocates nothing until its first field,
// whether made on the stack, copied, or taken from a warm pool, and whatever is asked of it
// while it is empty.
#include "norvex/message/Message.h"

#include "tests/support/FailingAllocator.h"

#include <gtest/gtest.h>

using namespace norvex;
using testsupport::CountAllocations;

namespace {

// Everything a reader may ask of a message that has no fields yet.
void QueryEmpty(const Message & msg)
{
   int32 i32;
   const char * text;
   Ref<Message> nested;
   EXPECT_TRUE(msg.IsEmpty());
   EXPECT_EQ(0u, msg.CountNames(TYPE_ANY));
   EXPECT_EQ(0u, msg.CountNames(TYPE_MESSAGE));
   EXPECT_EQ(0u, msg.GetNumValuesInName("count"));
   EXPECT_EQ(nullptr, msg.GetArray("count", TYPE_ANY));
   EXPECT_EQ(B_ERROR, msg.GetInfo("count", nullptr));
   EXPECT_EQ(B_ERROR, msg.FindInt32("count", 0, i32));
   EXPECT_EQ(B_ERROR, msg.FindString("name", 0, &text));
   EXPECT_EQ(B_ERROR, msg.FindMessage("child", 0, nested));
   MessageFieldNameIterator it = msg.GetFieldNameIterator(TYPE_ANY);
   EXPECT_EQ(nullptr, it.GetNextFieldName());
   EXPECT_EQ(12u, msg.FlattenedSize());
   uint8 flat[12];
   msg.Flatten(flat);
}

TEST(MessageAllocation, ANewMessageAllocatesNothingUntilItsFirstField)
{
   const uint64_t allocations = CountAllocations([] {
      Message byDefault;
      Message withWhat(7);
      Message copied(withWhat);
      Message assigned;
      assigned = copied;
      for (const Message * m : {&byDefault, &withWhat, &copied, &assigned}) QueryEmpty(*m);
      EXPECT_EQ(7u, assigned.what);
   });
   EXPECT_EQ(0u, allocations);

   Message msg;
   EXPECT_GT(CountAllocations([&] { ASSERT_EQ(B_NO_ERROR, msg.AddInt32("count", 1)); }), 0u);
}

TEST(MessageAllocation, EmptyMessageBytesUnflattenWithoutTheHeap)
{
   const uint8 bytes[12] = {0x30, 0x30, 0x4D, 0x50, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
   Message msg;
   EXPECT_EQ(0u, CountAllocations([&] { ASSERT_EQ(B_NO_ERROR, msg.Unflatten(bytes, sizeof(bytes))); }));
   EXPECT_EQ(1u, msg.what);
}

TEST(MessageAllocation, AWarmPoolHandsOutMessagesWithoutTheHeap)
{
   {
      Ref<Message> warm = GetMessageFromPool(1);  // makes sure one message is idle
      ASSERT_NE(nullptr, warm());
   }
   const uint64_t allocations = CountAllocations([] {
      for (int i = 0; i < 10; i++)
      {
         Ref<Message> msg = GetMessageFromPool(static_cast<uint32>(i));
         ASSERT_NE(nullptr, msg());
         QueryEmpty(*msg());
      }
   });
   EXPECT_EQ(0u, allocations);
}

}  // namespace
