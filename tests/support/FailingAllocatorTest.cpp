// The failing allocator replaces the non-throwing operator new in every suite, so it must
// stay exact when several threads allocate at once (a stress test takes pooled objects from
// many threads).
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>
#include <vector>

#include "tests/support/FailingAllocator.h"

using testsupport::AllocationFailureDelivered;
using testsupport::FailNthAllocation;
using testsupport::NothrowAllocationCount;

namespace {

const int kThreads = 4;
const int kPerThread = 20000;

// Each of kThreads threads makes kPerThread non-throwing allocations; returns how many of them
// came back null.
int AllocateFromThreads()
{
   std::atomic<int> failures(0);
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++)
      threads.emplace_back([&] {
         for (int i = 0; i < kPerThread; i++)
         {
            int * p = new (std::nothrow) int(i);
            // The pointer escapes, so that no compiler may leave out the allocation.
            asm volatile("" : : "r"(p) : "memory");
            if (p == nullptr) failures++;
            delete p;
         }
      });
   for (std::thread & t : threads) t.join();
   return failures.load();
}

}  // namespace

TEST(FailingAllocator, CountsEveryAllocationAndFailsExactlyOneWhenThreadsAllocateAtOnce)
{
   const uint64_t before = NothrowAllocationCount();
   EXPECT_EQ(0, AllocateFromThreads());
   EXPECT_EQ((uint64_t) kThreads * kPerThread, NothrowAllocationCount() - before);

   FailNthAllocation((uint64_t) kThreads * kPerThread / 2);
   EXPECT_EQ(1, AllocateFromThreads());
   EXPECT_TRUE(AllocationFailureDelivered());
   FailNthAllocation(0);
}
