#include <gtest/gtest.h>

#include <string.h>

#include <deque>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "norvex/util/Queue.h"
#include "norvex/util/RefCount.h"
#include "norvex/util/String.h"
#include "tests/support/AssertionRecorder.h"
#include "tests/support/CaptureStdout.h"
#include "tests/support/FailingAllocator.h"

using namespace norvex;
using testsupport::CapturedStdout;
using testsupport::CountAllocations;
using testsupport::ScopedAllocationFailure;

namespace {

// A counted object that records its destruction, to see when a queue lets go of it.
struct Tracked : public RefCountable {
   explicit Tracked(bool * destroyed) : _destroyed(destroyed) {}
   ~Tracked() override { *_destroyed = true; }
   // Points to a flag of the test, which has to outlive the object. The tests declare the flags
   // before the queue that holds the objects, so the flags go last.
   bool * _destroyed;
};

// Reads by position and not by slot, so a wrapped ring gives the same list as an unwrapped one.
std::vector<int> Contents(const Queue<int> & q)
{
   std::vector<int> v;
   for (uint32 i = 0; i < q.GetNumItems(); i++) v.push_back(*q.GetItemPointer(i));
   return v;
}

// Distance in slots between the items at two positions.
ptrdiff_t SlotDistance(const Queue<int> & q, uint32 from, uint32 to)
{
   // Negative when the item at the later position sits in a lower slot, which means the ring wraps
   // between the two. Both positions must hold an item, as GetItemPointer gives null outside the
   // queue.
   return q.GetItemPointer(to) - q.GetItemPointer(from);
}

// Tells an inline slot from a heap slot: true when the address falls within the bytes of the queue
// object itself.
template <class Q> bool IsInsideObject(const Q & q, const void * p)
{
   const char * c = static_cast<const char *>(p);
   const char * base = reinterpret_cast<const char *>(&q);
   return (c >= base) && (c < base + sizeof(q));
}

// The time and the source line number are matched as digits only. Used with regex_match it must
// cover the whole output, so a second message fails the test as well.
const std::regex kOutOfMemoryLine(R"(\[C \d\d/\d\d \d\d:\d\d:\d\d\] ERROR--OUT OF MEMORY!  \(util/Queue:\d+\)\n)");

}  // namespace

TEST(Queue, NewQueueHasNoStorageAndNothingToRemove)
{
   // The checks sit inside the counted block, so the zero covers the failed lookups and removals
   // as well as the construction.
   uint64_t allocations = CountAllocations([] {
      Queue<int> q;
      EXPECT_EQ(0u, q.GetNumItems());
      EXPECT_EQ(nullptr, q.TailPointer());
      EXPECT_EQ(nullptr, q.GetItemPointer(0));
      EXPECT_EQ(B_ERROR, q.RemoveHead());
      EXPECT_EQ(B_ERROR, q.RemoveTail());
      EXPECT_EQ(B_ERROR, q.RemoveItemAt(0));
   });
   EXPECT_EQ(0u, allocations);
}

TEST(Queue, FirstThreeItemsStayInlineAndTheFourthMovesAllToAHeapArrayInOrder)
{
   bool destroyed[4] = {};
   std::vector<Ref<Tracked>> refs;
   for (bool & d : destroyed) refs.push_back(Ref<Tracked>(new Tracked(&d)));

   Queue<Ref<Tracked>> q;
   EXPECT_EQ(0u, CountAllocations([&] {
      for (int i = 0; i < 3; i++) ASSERT_EQ(B_NO_ERROR, q.AddTail(refs[i]));
   }));
   for (uint32 i = 0; i < 3; i++)
   {
      EXPECT_TRUE(IsInsideObject(q, q.GetItemPointer(i)));
      EXPECT_EQ(q.GetItemPointer(0) + i, q.GetItemPointer(i));
   }

   EXPECT_EQ(1u, CountAllocations([&] { ASSERT_EQ(B_NO_ERROR, q.AddTail(refs[3])); }));
   ASSERT_EQ(4u, q.GetNumItems());
   for (uint32 i = 0; i < 4; i++)
   {
      EXPECT_TRUE(q[i] == refs[i]);
      EXPECT_FALSE(IsInsideObject(q, q.GetItemPointer(i)));
      EXPECT_EQ(q.GetItemPointer(0) + i, q.GetItemPointer(i));
      // The test's handle and the heap copy: the inline slot was reset, not left holding a third.
      EXPECT_EQ(2, refs[i]()->GetRefCount());
   }

   // Head in slot 0 of an 8-slot array: an item added at the head lands in the last slot.
   ASSERT_EQ(B_NO_ERROR, q.AddHead(refs[0]));
   EXPECT_EQ(q.GetItemPointer(1) + 7, q.GetItemPointer(0));
}

TEST(Queue, GrowsToTwiceTheNeededSlotsButNeverBelowTheSizeHint)
{
   // The item counts whose addition allocates a new array, for a run of 100 appends.
   const struct {
      uint32 hint;
      std::vector<uint32> growAt;
   } cases[] = {
      {3, {4, 9, 19, 39, 79}},  // inline 3, then 8, 18, 38, 78, 158
      {0, {4, 9, 19, 39, 79}}, {1, {4, 9, 19, 39, 79}}, {10, {1, 11, 23, 47, 95}},  // 10, 22, 46, 94, 190
      {20, {1, 21, 43, 87}},  // 20, 42, 86, 174
   };
   for (const auto & c : cases)
   {
      Queue<int> q(c.hint);
      std::vector<uint32> growAt;
      for (uint32 n = 1; n <= 100; n++)
      {
         uint64_t allocations = CountAllocations([&] { ASSERT_EQ(B_NO_ERROR, q.AddTail(int(n))); });
         if (allocations > 0) growAt.push_back(n);
      }
      EXPECT_EQ(c.growAt, growAt) << "hint " << c.hint;
      for (uint32 i = 0; i < 100; i++) ASSERT_EQ(int(i + 1), q[i]);
   }
}

TEST(Queue, GrowthOfAWrappedRingKeepsOrderAndRestartsAtSlotZero)
{
   Queue<int> q;
   for (int i = 0; i < 8; i++) q.AddTail(i);  // 8 slots
   for (int i = 0; i < 5; i++) q.RemoveHead();  // 5, 6, 7 in slots 5..7
   for (int i = 8; i < 13; i++) q.AddTail(i);  // 8..12 wrap into slots 0..4: full
   EXPECT_EQ(SlotDistance(q, 0, 3), -5);  // item 8 sits 5 slots below item 5
   EXPECT_EQ(1u, CountAllocations([&] { q.AddHead(4); }));
   EXPECT_EQ((std::vector<int>{4, 5, 6, 7, 8, 9, 10, 11, 12}), Contents(q));
   // 18 slots: the old items were copied to slots 0..7 and the new head went to slot 17.
   EXPECT_EQ(17, SlotDistance(q, 1, 0));
   for (uint32 i = 1; i < 9; i++) EXPECT_EQ(ptrdiff_t(i - 1), SlotDistance(q, 1, i));
}

TEST(Queue, InlineRingWrapsAroundAtBothEnds)
{
   Queue<int> q;
   q.AddTail(1);
   q.AddTail(2);
   q.AddTail(3);
   q.RemoveHead();
   EXPECT_EQ(0u, CountAllocations([&] { ASSERT_EQ(B_NO_ERROR, q.AddTail(4)); }));
   EXPECT_EQ((std::vector<int>{2, 3, 4}), Contents(q));
   int out = 0;
   ASSERT_EQ(B_NO_ERROR, q.GetItemAt(2, out));
   EXPECT_EQ(4, out);
   EXPECT_EQ(-1, SlotDistance(q, 0, 2));  // 4 in slot 0, 2 in slot 1
   EXPECT_EQ(4, *q.TailPointer());

   Queue<int> h;
   h.AddHead(1);
   h.AddHead(2);  // slot 0, then slot 2
   EXPECT_EQ(2, SlotDistance(h, 1, 0));
   EXPECT_EQ((std::vector<int>{2, 1}), Contents(h));
}

TEST(Queue, RemoveItemAtShiftsOnlyLaterItems)
{
   Queue<int> q;
   for (int i = 0; i < 8; i++) q.AddTail(i);
   for (int i = 0; i < 4; i++) q.RemoveHead();
   for (int i = 8; i < 11; i++) q.AddTail(i);  // 4..7 in slots 4..7, 8..10 in slots 0..2

   std::vector<int *> before;
   for (uint32 i = 0; i < q.GetNumItems(); i++) before.push_back(q.GetItemPointer(i));
   ASSERT_EQ(B_NO_ERROR, q.RemoveItemAt(2));  // removes 6; the shift crosses the wrap
   EXPECT_EQ((std::vector<int>{4, 5, 7, 8, 9, 10}), Contents(q));
   EXPECT_EQ(before[0], q.GetItemPointer(0));
   EXPECT_EQ(before[1], q.GetItemPointer(1));
   for (uint32 i = 2; i < 6; i++) EXPECT_EQ(before[i], q.GetItemPointer(i));

   int * secondBefore = q.GetItemPointer(1);
   ASSERT_EQ(B_NO_ERROR, q.RemoveItemAt(0));  // same as RemoveHead: nothing moves
   EXPECT_EQ(secondBefore, q.GetItemPointer(0));
   ASSERT_EQ(B_NO_ERROR, q.RemoveItemAt(q.GetNumItems() - 1));
   EXPECT_EQ((std::vector<int>{5, 7, 8, 9}), Contents(q));
   EXPECT_EQ(B_ERROR, q.RemoveItemAt(q.GetNumItems()));
   EXPECT_EQ((std::vector<int>{5, 7, 8, 9}), Contents(q));
}

TEST(Queue, RemovedReferencesAreReleasedAtOnce)
{
   const struct {
      const char * how;
      void (*remove)(Queue<Ref<Tracked>> &);
      uint32 position;
   } cases[] = {
      {"RemoveHead", [](Queue<Ref<Tracked>> & q) { q.RemoveHead(); }, 0},
      {"RemoveTail", [](Queue<Ref<Tracked>> & q) { q.RemoveTail(); }, 4},
      {"RemoveItemAt", [](Queue<Ref<Tracked>> & q) { q.RemoveItemAt(2); }, 2},
      {"Clear", [](Queue<Ref<Tracked>> & q) { q.Clear(); }, 3},
   };
   for (const auto & c : cases)
   {
      bool destroyed[5] = {};
      Queue<Ref<Tracked>> q;
      for (bool & d : destroyed) q.AddTail(Ref<Tracked>(new Tracked(&d)));
      c.remove(q);
      EXPECT_TRUE(destroyed[c.position]) << c.how;
   }
}

TEST(Queue, MovedItemsKeepTheirCountAndLeaveTheSourceEmpty)
{
   bool destroyed[5] = {};
   Queue<Ref<Tracked>> q;
   std::vector<Tracked *> objects;
   for (bool & d : destroyed)
   {
      Ref<Tracked> ref(new Tracked(&d));
      objects.push_back(ref());
      ASSERT_EQ(B_NO_ERROR, q.AddTailMoved(ref));  // the fourth grows the ring
      EXPECT_EQ(nullptr, ref());
      // A copy would have made the count 2 here, because ref is still in scope.
      EXPECT_EQ(1, objects.back()->GetRefCount());
   }
   ASSERT_EQ(5u, q.GetNumItems());
   for (uint32 i = 0; i < 5; i++)
   {
      EXPECT_EQ(objects[i], (*q.GetItemPointer(i))());
      EXPECT_EQ(1, objects[i]->GetRefCount());  // growth moved them without counting
   }
   q.Clear();
   // The queue's references were the only ones left, so clearing it destroys all five objects.
   for (bool d : destroyed) EXPECT_TRUE(d);

   Queue<String> texts;
   String text("a text long enough for a heap block");
   const char * storage = text.Cstr();
   ASSERT_EQ(B_NO_ERROR, texts.AddTailMoved(text));
   // The same address as before shows that the heap block itself was handed over and the text not
   // copied.
   EXPECT_EQ(storage, texts.GetItemPointer(0)->Cstr());
   EXPECT_EQ(0u, text.Length());

   // Out of memory while growing: the queue and the item are as they were.
   Queue<int> full;
   // Three items fill the inline slots, so the next add must allocate and meets the failure.
   for (int i = 0; i < 3; i++) ASSERT_EQ(B_NO_ERROR, full.AddTail(i));
   int item = 7;
   (void) CapturedStdout([&] {
      ScopedAllocationFailure fail(1);
      EXPECT_EQ(B_ERROR, full.AddTailMoved(item));
   });
   EXPECT_EQ(3u, full.GetNumItems());
   EXPECT_EQ(7, item);
}

TEST(Queue, ClearKeepsTheStorageAndTheNextAddStartsAtSlotZero)
{
   Queue<int> q;
   for (int i = 0; i < 10; i++) q.AddTail(i);  // 18 slots
   q.RemoveHead();
   q.RemoveHead();
   q.Clear();
   EXPECT_EQ(0u, q.GetNumItems());
   EXPECT_EQ(nullptr, q.TailPointer());
   EXPECT_EQ(0u, CountAllocations([&] {
      q.AddTail(1);
      q.AddHead(0);  // the last of 18 slots
   }));
   EXPECT_EQ(17, SlotDistance(q, 1, 0));
   EXPECT_EQ(0u, CountAllocations([&] {
      for (int i = 0; i < 16; i++) q.AddTail(i);
   }));
   EXPECT_EQ(1u, CountAllocations([&] { q.AddTail(99); }));
}

TEST(Queue, AssignmentAndCopyGiveTheSameItemsInOrder)
{
   Queue<int> five, two;
   for (int i = 0; i < 5; i++) five.AddTail(i * 10);
   five.RemoveHead();
   five.AddHead(-1);  // a wrapped source
   two.AddTail(7);
   two.AddTail(8);

   two = five;
   EXPECT_EQ((std::vector<int>{-1, 10, 20, 30, 40}), Contents(two));
   EXPECT_EQ((std::vector<int>{-1, 10, 20, 30, 40}), Contents(five));

   int * first = five.GetItemPointer(0);
   Queue<int> & alias = five;
   five = alias;
   EXPECT_EQ(first, five.GetItemPointer(0));
   EXPECT_EQ((std::vector<int>{-1, 10, 20, 30, 40}), Contents(five));

   Queue<int> copy(five);
   EXPECT_EQ(Contents(five), Contents(copy));
   Queue<int> smallCopy(two);
   smallCopy.RemoveTail();
   EXPECT_EQ(5u, two.GetNumItems());  // copies own their storage

   Queue<int> inlineSource;
   inlineSource.AddTail(1);
   Queue<int> inlineCopy(inlineSource);
   inlineSource.ReplaceItemAt(0, 2);
   EXPECT_EQ(1, inlineCopy[0]);
}

TEST(Queue, FailedLookupsAndRemovalsLeaveOutputUntouched)
{
   Queue<int> q;
   // The queue never holds 42 in this test, so a failed call that wrote to the output would be
   // noticed.
   int out = 42;
   EXPECT_EQ(B_ERROR, q.RemoveHead(out));
   EXPECT_EQ(B_ERROR, q.RemoveTail(out));
   EXPECT_EQ(B_ERROR, q.GetItemAt(0, out));
   EXPECT_EQ(42, out);

   q.AddTail(1);
   q.AddTail(2);
   EXPECT_EQ(B_ERROR, q.GetItemAt(2, out));
   // Replacing one past the end is refused; it does not append.
   EXPECT_EQ(B_ERROR, q.ReplaceItemAt(2, 9));
   EXPECT_EQ(42, out);
   EXPECT_EQ(nullptr, q.GetItemPointer(2));
   EXPECT_EQ((std::vector<int>{1, 2}), Contents(q));

   ASSERT_EQ(B_NO_ERROR, q.ReplaceItemAt(1, 9));
   ASSERT_EQ(B_NO_ERROR, q.RemoveTail(out));
   EXPECT_EQ(9, out);
   ASSERT_EQ(B_NO_ERROR, q.RemoveHead(out));
   EXPECT_EQ(1, out);
}

TEST(Queue, DefaultAddsAppendDefaultValues)
{
   Queue<std::string> q;
   q.AddTail(std::string("x"));
   q.AddTail();
   q.AddHead();
   ASSERT_EQ(3u, q.GetNumItems());
   EXPECT_EQ("", q[0]);
   EXPECT_EQ("x", q[1]);
   EXPECT_EQ("", q[2]);
}

TEST(Queue, IndexOutsideTheQueueIsReportedAndYieldsADefaultValue)
{
   Queue<int> q;
   q.AddTail(5);
   testsupport::AssertionRecorder recorder;
   std::string printed = CapturedStdout([&] {
      int & scratch = q[1];
      EXPECT_EQ(0, scratch);
      scratch = 77;  // goes nowhere near the queue
      const Queue<int> & cq = q;
      EXPECT_EQ(0, cq[3]);
      EXPECT_EQ(0, q[1]);  // the scratch is reset for each report
   });
   const std::regex line(
      R"(\[C \d\d/\d\d \d\d:\d\d:\d\d\] ASSERTION FAILED: \(util/Queue:\d+\) Invalid index to Queue::\[\]\n)");
   std::smatch m;
   std::string rest = printed;
   int lines = 0;
   while (std::regex_search(rest, m, line) && (m.position() == 0))
   {
      lines++;
      rest = m.suffix();
   }
   EXPECT_EQ(3, lines) << printed;
   EXPECT_EQ("", rest);
   EXPECT_EQ(3, recorder.Count());
   EXPECT_EQ("norvex assertion failure", recorder.Message());
   EXPECT_EQ((std::vector<int>{5}), Contents(q));
}

TEST(Queue, OutOfMemoryLeavesTheQueueAsItWas)
{
   const struct {
      const char * how;
      status_t (*grow)(Queue<std::string> &);
   } cases[] = {
      {"AddTail", [](Queue<std::string> & q) { return q.AddTail(std::string("new")); }},
      {"AddHead", [](Queue<std::string> & q) { return q.AddHead(std::string("new")); }},
      {"AddTail()", [](Queue<std::string> & q) { return q.AddTail(); }},
      {"EnsureSize", [](Queue<std::string> & q) { return q.EnsureSize(50); }},
   };
   for (const auto & c : cases)
   {
      for (int fill : {3, 8})  // leaving the inline slots, growing a heap array
      {
         Queue<std::string> q;
         for (int i = 0; i < fill; i++) q.AddTail(std::to_string(i));
         if (fill == 8)
         {
            q.RemoveHead();
            q.AddTail("8");
         }  // wrapped
         std::vector<std::string *> pointers;
         std::vector<std::string> before;
         for (uint32 i = 0; i < q.GetNumItems(); i++)
         {
            pointers.push_back(q.GetItemPointer(i));
            before.push_back(q[i]);
         }
         ScopedAllocationFailure fail(1);
         status_t result = B_NO_ERROR;
         std::string printed = CapturedStdout([&] { result = c.grow(q); });
         EXPECT_TRUE(fail.Delivered()) << c.how;
         EXPECT_EQ(B_ERROR, result) << c.how;
         EXPECT_TRUE(std::regex_match(printed, kOutOfMemoryLine)) << c.how << ": " << printed;
         ASSERT_EQ(before.size(), q.GetNumItems()) << c.how;
         for (uint32 i = 0; i < q.GetNumItems(); i++)
         {
            EXPECT_EQ(before[i], q[i]) << c.how;
            EXPECT_EQ(pointers[i], q.GetItemPointer(i)) << c.how;
         }
         EXPECT_EQ(B_NO_ERROR, q.AddTail(std::string("later"))) << c.how;
         EXPECT_EQ("later", *q.TailPointer()) << c.how;
      }
   }
}

TEST(Queue, OutOfMemoryDuringAssignmentLeavesAnEmptyQueue)
{
   Queue<int> source, target;
   // Six items are more than the three inline slots of the target, so the assignment must
   // allocate.
   for (int i = 0; i < 6; i++) source.AddTail(i);
   target.AddTail(100);
   ScopedAllocationFailure fail(1);
   std::string printed = CapturedStdout([&] { target = source; });
   EXPECT_TRUE(fail.Delivered());
   EXPECT_TRUE(std::regex_match(printed, kOutOfMemoryLine)) << printed;
   // The old 100 is gone too: a failed add keeps the contents, but a failed assignment gives them
   // up.
   EXPECT_EQ(0u, target.GetNumItems());
}

TEST(Queue, AddingAnItemOfTheSameQueueSurvivesGrowth)
{
   Queue<std::string> q;
   for (const char * s : {"alpha-long-enough-to-live-on-the-heap", "beta", "gamma"}) q.AddTail(std::string(s));
   ASSERT_EQ(B_NO_ERROR, q.AddTail(q[0]));  // moves the items while copying from them
   ASSERT_EQ(B_NO_ERROR, q.AddHead(*q.TailPointer()));
   for (int i = 5; i < 8; i++) q.AddTail(std::to_string(i));
   ASSERT_EQ(B_NO_ERROR, q.AddHead(q[2]));  // 8 slots full: grows again
   EXPECT_EQ("beta", q[0]);
   EXPECT_EQ("alpha-long-enough-to-live-on-the-heap", q[1]);
   EXPECT_EQ("alpha-long-enough-to-live-on-the-heap", q[5]);
}

TEST(Queue, RandomOperationsMatchADeque)
{
   std::mt19937 rng(20240611);
   Queue<int> q;
   std::deque<int> model;
   for (int step = 0; step < 20000; step++)
   {
      const int op = rng() % 10;
      const int value = int(rng() % 1000);
      const uint32 n = q.GetNumItems();
      switch (op)
      {
         case 0:
         case 1:
            ASSERT_EQ(B_NO_ERROR, q.AddTail(value));
            model.push_back(value);
            break;
         case 2:
         case 3:
            ASSERT_EQ(B_NO_ERROR, q.AddHead(value));
            model.push_front(value);
            break;
         case 4:
            ASSERT_EQ(model.empty() ? B_ERROR : B_NO_ERROR, q.RemoveHead());
            if (!model.empty()) model.pop_front();
            break;
         case 5:
            ASSERT_EQ(model.empty() ? B_ERROR : B_NO_ERROR, q.RemoveTail());
            if (!model.empty()) model.pop_back();
            break;
         case 6: {
            const uint32 index = rng() % (n + 1);
            ASSERT_EQ(index < n ? B_NO_ERROR : B_ERROR, q.RemoveItemAt(index));
            if (index < n) model.erase(model.begin() + index);
            break;
         }
         case 7:
            if (n > 0)
            {
               const uint32 index = rng() % n;
               ASSERT_EQ(B_NO_ERROR, q.ReplaceItemAt(index, value));
               model[index] = value;
            }
            break;
         case 8:
            if (rng() % 50 == 0)
            {
               q.Clear();
               model.clear();
            }
            break;
         default: {
            Queue<int> copy;
            copy = q;
            q = copy;
            break;
         }
      }
      ASSERT_EQ(model.size(), q.GetNumItems());
      if (!model.empty())
      {
         ASSERT_EQ(model.back(), *q.TailPointer());
      }
      if (step % 97 == 0)
      {
         for (uint32 i = 0; i < q.GetNumItems(); i++) ASSERT_EQ(model[i], q[i]) << "step " << step;
      }
   }
}

TEST(Queue, ASlotAStringLeavesReleasesItsTextStorage)
{
   const String longText("a text far longer than the seven characters kept inline");
   Queue<String> q;
   for (int i = 0; i < 5; i++) ASSERT_EQ(B_NO_ERROR, q.AddTail(longText));  // a heap array
   Queue<String> inlineOnly;
   ASSERT_EQ(B_NO_ERROR, inlineOnly.AddTail(longText));

   // Taken before the removal and read after it. The array stays in place, so the pointer then
   // shows what the removal left behind in the slot.
   const String * slot = q.GetItemPointer(0);
   ASSERT_EQ(B_NO_ERROR, q.RemoveHead());
   EXPECT_EQ(0u, slot->Length());
   // Seven characters and the terminating zero make 8, so a larger capacity would mean that the
   // slot still has its heap block.
   EXPECT_LE(slot->GetCapacity(), 8u) << "the removed text's storage is still held";

   const String * last = q.GetItemPointer(q.GetNumItems() - 1);
   ASSERT_EQ(B_NO_ERROR, q.RemoveTail());
   EXPECT_LE(last->GetCapacity(), 8u);

   // The same check for a slot inside the queue object, emptied by Clear instead of a removal.
   const String * only = inlineOnly.GetItemPointer(0);
   inlineOnly.Clear();
   EXPECT_LE(only->GetCapacity(), 8u);
}

namespace {

std::vector<std::string> Texts(const Queue<String> & q)
{
   std::vector<std::string> ret;
   for (uint32 i = 0; i < q.GetNumItems(); i++) ret.push_back(q[i].Cstr());
   return ret;
}

// Texts too long to be kept inline, each longer than the one before.
std::string LongText(int i)
{
   return std::string(20 + 10 * i, (char) ('a' + i));
}

}  // namespace

TEST(Queue, StringItemsSurviveEveryAllocationFailureWhole)
{
   // The first allocation fails in one round, the second in the next and so on up to the eleventh,
   // so the failure strikes at a different point each time.
   for (uint64_t n = 1; n < 12; n++)
   {
      SCOPED_TRACE("failing allocation " + std::to_string(n));
      Queue<String> q;
      std::vector<std::string> model;
      for (int i = 0; i < 3; i++)
      {
         ASSERT_EQ(B_NO_ERROR, q.AddTail(LongText(i).c_str()));
         model.push_back(LongText(i));
      }
      // Built before the guard is set, so that their own allocations are not the ones that fail.
      const String fourth(LongText(3).c_str()), first(LongText(9).c_str()), replacement(LongText(8).c_str());
      {
         // The guard ends with this block, so the comparison below can build its strings
         // undisturbed.
         testsupport::ScopedAllocationFailure fail(n);
         // The fourth item makes the ring grow, which moves the three before it.
         if (q.AddTail(fourth) == B_NO_ERROR) model.push_back(LongText(3));
         // The model changes only when the queue reports success, so a call that fails must have
         // left the queue as it was for the two to match at the end.
         if (q.AddHead(first) == B_NO_ERROR) model.insert(model.begin(), LongText(9));
         // Removing shifts the later, longer texts into the slots of shorter ones.
         if (q.RemoveItemAt(0) == B_NO_ERROR) model.erase(model.begin());
         // Index 1 exists even if both adds failed: three items less the one removed leave two.
         if (q.ReplaceItemAt(1, replacement) == B_NO_ERROR) model[1] = LongText(8);
      }
      EXPECT_EQ(model, Texts(q));
   }
}

TEST(Queue, StringSwapContentsCoversInlineAndHeapTexts)
{
   const char * texts[] = {"", "short", "a text too long for the inline storage"};
   // The nine pairs cover inline with inline, heap with heap, both mixed orders, the empty text
   // and equal texts.
   for (const char * a : texts)
      for (const char * b : texts)
      {
         String x(a), y(b);
         x.SwapContents(y);
         EXPECT_STREQ(b, x.Cstr());
         EXPECT_STREQ(a, y.Cstr());
         EXPECT_EQ(strlen(b), x.Length());
         // Appending uses each string's own storage, so a string left tied to the other one's
         // bytes after the swap would show in the texts below.
         x += "+";  // both stay usable
         y += "+";
         EXPECT_EQ(std::string(b) + "+", x.Cstr());
         EXPECT_EQ(std::string(a) + "+", y.Cstr());
      }
}
