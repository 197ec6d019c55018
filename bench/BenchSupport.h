// Helpers shared by the benchmarks: the allocation meter that every timed loop reports
// through, and a sink that keeps the compiler from discarding work.
// Threads: one benchmark thread.
#ifndef NORVEX_BENCH_BENCHSUPPORT_H
#define NORVEX_BENCH_BENCHSUPPORT_H

#include "CountingAllocator.h"

#include <benchmark/benchmark.h>

namespace benchsupport {

// Counts heap allocations from its construction (just before a timed loop) to Report (just
// after it), and reports them per iteration as the counter "allocs/op".
class AllocationMeter {
public:
   AllocationMeter() : _start(HeapAllocationCount()) {}

   void Report(benchmark::State & state) const
   {
      const double made = static_cast<double>(HeapAllocationCount() - _start);
      state.counters["allocs/op"] = benchmark::Counter(made, benchmark::Counter::kAvgIterations);
   }

private:
   uint64_t _start;
};

// Records the bytes one operation moves, for the throughput columns.
inline void ReportBytesPerOperation(benchmark::State & state, double bytes)
{
   state.counters["bytes/op"] = benchmark::Counter(bytes);
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

}  // namespace benchsupport

#endif
