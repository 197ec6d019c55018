// CountingAllocator: counts every heap allocation the benchmark process makes.
//
// The benchmark binary interposes malloc, calloc and realloc (C++'s operator new, throwing or
// not, goes through malloc), so the framework and both peer libraries are counted alike.
// Benchmarks read the count before and after their timed loop and report the difference per
// iteration. The count is atomic, so any thread may allocate; reading it is cheap.
#ifndef NORVEX_BENCH_COUNTINGALLOCATOR_H
#define NORVEX_BENCH_COUNTINGALLOCATOR_H

#include <stdint.h>

namespace benchsupport {

// Allocations (malloc, calloc, realloc) since the process started.
uint64_t HeapAllocationCount();

}  // namespace benchsupport

#endif
