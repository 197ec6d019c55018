// A test-only replacement of the non-throwing operator new / new[] that can fail on cue.
// Only non-throwing allocations (the framework's own) are counted and failed. Allocations of
// every thread count, each once; any thread may call these functions.
#ifndef NORVEX_TESTS_FAILINGALLOCATOR_H
#define NORVEX_TESTS_FAILINGALLOCATOR_H

#include <stdint.h>

namespace testsupport {

// Makes the n-th non-throwing allocation from now on fail (1: the next one), once; 0 disarms.
void FailNthAllocation(uint64_t n);

// Non-throwing allocations made since the process started.
uint64_t NothrowAllocationCount();

// True once an armed failure has been delivered (until the next FailNthAllocation).
bool AllocationFailureDelivered();

// Bytes asked of the non-throwing forms since the process started, refused requests included.
uint64_t NothrowBytesRequested();

// From now on every non-throwing allocation of more than bytes fails (0: none does), so that a
// test can see what a hostile size would have cost without the process taking it.
void RefuseAllocationsOver(uint64_t bytes);

// Arms a failure for its lifetime.
class ScopedAllocationFailure {
public:
   explicit ScopedAllocationFailure(uint64_t n) { FailNthAllocation(n); }
   ~ScopedAllocationFailure() { FailNthAllocation(0); }
   bool Delivered() const { return AllocationFailureDelivered(); }
};

// Counts the non-throwing allocations a callable makes.
template <class F> uint64_t CountAllocations(F f)
{
   const uint64_t before = NothrowAllocationCount();
   f();
   return NothrowAllocationCount() - before;
}

}  // namespace testsupport

#endif
