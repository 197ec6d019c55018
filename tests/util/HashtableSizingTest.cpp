// Hashtable::EnsureSize: room made in one step, so that filling the table to the asked size
// grows nothing on the way, with the order and the iterators of a filled table kept.
#include "norvex/util/Hashtable.h"

#include "tests/support/FailingAllocator.h"

#include <gtest/gtest.h>

#include <vector>

using namespace norvex;
using testsupport::CountAllocations;

namespace {

std::vector<uint32> Keys(const Hashtable<uint32, uint32> & t)
{
   std::vector<uint32> keys;
   HashtableIterator<uint32, uint32> it = t.GetIterator();
   const uint32 * k;
   while ((k = it.GetNextKey()) != nullptr) keys.push_back(*k);
   return keys;
}

// Integer keys below the bucket count never collide, so the bucket array is the only
// allocation a table of them makes.
TEST(HashtableSizing, AnEmptyTableSizedAheadAllocatesItsBucketsOnce)
{
   for (uint32 n : {0u, 1u, 8u, 9u, 100u, 1000u})
   {
      SCOPED_TRACE(n);
      Hashtable<uint32, uint32> t;
      EXPECT_EQ(0u, CountAllocations([&] { ASSERT_EQ(B_NO_ERROR, t.EnsureSize(n)); }));
      const uint64_t allocations = CountAllocations([&] {
         for (uint32 k = 0; k < n; k++) ASSERT_EQ(B_NO_ERROR, t.Put(k, k * 2));
      });
      EXPECT_EQ((n > 0) ? 1u : 0u, allocations);
      EXPECT_EQ(n, t.GetNumItems());
      for (uint32 k = 0; k < n; k++) EXPECT_EQ(k * 2, *t.Get(k));
   }
}

TEST(HashtableSizing, AClearedTableKeepsItsBucketsWhenTheyAreLargeEnough)
{
   Hashtable<uint32, uint32> t;
   for (uint32 k = 0; k < 100; k++) ASSERT_EQ(B_NO_ERROR, t.Put(k, k));
   t.Clear();
   EXPECT_EQ(0u, CountAllocations([&] {
      ASSERT_EQ(B_NO_ERROR, t.EnsureSize(50));
      for (uint32 k = 0; k < 50; k++) ASSERT_EQ(B_NO_ERROR, t.Put(k, k));
   }));
}

TEST(HashtableSizing, AFilledTableGrowsWithItsOrderAndIteratorsKept)
{
   Hashtable<uint32, uint32> t;
   const std::vector<uint32> order = {7, 3, 5, 1, 6};
   for (uint32 k : order) ASSERT_EQ(B_NO_ERROR, t.Put(k, k));
   HashtableIterator<uint32, uint32> it = t.GetIterator();
   EXPECT_EQ(7u, *it.GetNextKey());

   ASSERT_EQ(B_NO_ERROR, t.EnsureSize(500));
   EXPECT_EQ(order, Keys(t));
   EXPECT_EQ(3u, *it.GetNextKey());
   EXPECT_EQ(0u, CountAllocations([&] {
      for (uint32 k = 100; k < 595; k++) ASSERT_EQ(B_NO_ERROR, t.Put(k, k));
   }));
   EXPECT_EQ(5u, *it.GetNextKey());
}

TEST(HashtableSizing, OutOfMemoryWhileGrowingLeavesTheEntriesInPlace)
{
   Hashtable<uint32, uint32> t;
   for (uint32 k = 0; k < 5; k++) ASSERT_EQ(B_NO_ERROR, t.Put(k, k));
   {
      testsupport::ScopedAllocationFailure fail(1);
      EXPECT_EQ(B_ERROR, t.EnsureSize(1000));
   }
   EXPECT_EQ(std::vector<uint32>({0, 1, 2, 3, 4}), Keys(t));
}

}  // namespace
