// Helpers shared by the benchmarks: the allocation meter that every timed loop reports
// through, the throughput counters, and the frame-sized payload of the frame benchmarks.
// Threads: one benchmark thread.
#ifndef NORVEX_BENCH_BENCHSUPPORT_H
#define NORVEX_BENCH_BENCHSUPPORT_H

#include "CountingAllocator.h"

#include <benchmark/benchmark.h>

#include <string>

#include "norvex/message/Message.h"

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

// A message of what code what with one string field sized so that its frame (header and body)
// is exactly frameSize bytes; null when no message can be that small or memory runs out.
inline norvex::Ref<norvex::Message> BuildFramePayload(norvex::uint32 what, norvex::uint32 frameSize)
{
   using namespace norvex;
   Ref<Message> msg = GetMessageFromPool(what);
   if ((msg() == nullptr) || (msg()->AddString("payload", "") != B_NO_ERROR)) return Ref<Message>();
   const uint32 emptyFrame = 8 + msg()->FlattenedSize();
   if (frameSize < emptyFrame) return Ref<Message>();
   const std::string text(frameSize - emptyFrame, 'p');
   if ((msg()->ReplaceString(false, "payload", 0, text.c_str()) != B_NO_ERROR) ||
      (8 + msg()->FlattenedSize() != frameSize))
      return Ref<Message>();
   return msg;
}

}  // namespace benchsupport

#endif
