// protobuf's side of W1 and W2, in a translation unit of its own (ProtobufBench.cpp), so that
// g++ spends its inlining budget there on protobuf's code alone; the benchmarks are registered
// beside norvex's and msgpack-c's rows of the same work, in SmallMessageBench.cpp and
// QueryResultBench.cpp, which keeps the peers' rows side by side in a run.
// Threads: one benchmark thread.
#ifndef NORVEX_BENCH_PROTOBUFBENCH_H
#define NORVEX_BENCH_PROTOBUFBENCH_H

#include <benchmark/benchmark.h>

namespace benchsupport {

// W1: SerializeToArray (after ByteSizeLong) of the built record into a reused array; parsing
// into a reused object; parsing and calling every getter.
void W1EncodeProtobuf(benchmark::State & state);
void W1DecodeProtobuf(benchmark::State & state);
void W1DecodeVisitProtobuf(benchmark::State & state);

// W2: the same for the query result; walk: every entry's name measured.
void W2EncodeProtobuf(benchmark::State & state);
void W2DecodeProtobuf(benchmark::State & state, bool walk);

}  // namespace benchsupport

#endif
