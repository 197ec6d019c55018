// The timed loops of the codec comparisons, one per codec and direction, shared by every
// workload so that each codec is measured by the same loop whatever it carries. A workload
// builds its data, then hands the loop what to encode or decode and, for decoding, what to do
// with each decoded object. Encoding reuses one output buffer; decoding reuses one target
// (norvex a pooled message, msgpack-c an unpack zone, protobuf a parsed object).
// Threads: one benchmark thread.
#ifndef NORVEX_BENCH_CODECLOOPS_H
#define NORVEX_BENCH_CODECLOOPS_H

#include "BenchSupport.h"

#include "norvex/message/Message.h"

#include <msgpack.hpp>
#include <string>
#include <vector>

namespace benchsupport {

// Each use(state, decoded) below returns false after it has called state.SkipWithError, which
// ends the loop without a report.

inline std::vector<norvex::uint8> FlattenNorvex(const norvex::Message & msg)
{
   std::vector<norvex::uint8> bytes(msg.FlattenedSize());
   msg.Flatten(bytes.data());
   return bytes;
}

inline void EncodeNorvexLoop(benchmark::State & state, norvex::Message & msg)
{
   std::vector<norvex::uint8> buffer(msg.FlattenedSize());
   AllocationMeter meter;
   for (auto _ : state)
   {
      const norvex::uint32 size = msg.FlattenedSize();
      if (size > buffer.size()) buffer.resize(size);
      msg.Flatten(buffer.data());
      benchmark::DoNotOptimize(buffer.data());
      benchmark::ClobberMemory();
   }
   meter.Report(state);
}

template <class Use> void DecodeNorvexLoop(benchmark::State & state, const std::vector<norvex::uint8> & bytes, Use use)
{
   norvex::Ref<norvex::Message> target = norvex::GetMessageFromPool();
   AllocationMeter meter;
   for (auto _ : state)
   {
      if (target()->Unflatten(bytes.data(), static_cast<norvex::uint32>(bytes.size())) != norvex::B_NO_ERROR)
         return state.SkipWithError("Unflatten failed");
      if (!use(state, *target())) return;
   }
   meter.Report(state);
}

// pack(buffer) appends one encoded object to buffer.
template <class Pack> void EncodeMsgpackLoop(benchmark::State & state, Pack pack)
{
   msgpack::sbuffer buffer;
   pack(buffer);
   AllocationMeter meter;
   for (auto _ : state)
   {
      buffer.clear();
      pack(buffer);
      benchmark::DoNotOptimize(buffer.data());
      benchmark::ClobberMemory();
   }
   meter.Report(state);
}

template <class Use> void DecodeMsgpackLoop(benchmark::State & state, const msgpack::sbuffer & buffer, Use use)
{
   msgpack::zone zone;
   AllocationMeter meter;
   for (auto _ : state)
   {
      zone.clear();
      const msgpack::object root = msgpack::unpack(zone, buffer.data(), buffer.size());
      if (!use(state, root)) return;
   }
   meter.Report(state);
}

template <class Record> void EncodeProtobufLoop(benchmark::State & state, const Record & rec)
{
   std::vector<uint8_t> buffer(rec.ByteSizeLong());
   AllocationMeter meter;
   for (auto _ : state)
   {
      const size_t size = rec.ByteSizeLong();
      if (size > buffer.size()) buffer.resize(size);
      rec.SerializeToArray(buffer.data(), static_cast<int>(size));
      benchmark::DoNotOptimize(buffer.data());
      benchmark::ClobberMemory();
   }
   meter.Report(state);
}

template <class Record, class Use> void DecodeProtobufLoop(benchmark::State & state, const std::string & bytes, Use use)
{
   Record target;
   AllocationMeter meter;
   for (auto _ : state)
   {
      if (!target.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
         return state.SkipWithError("ParseFromArray failed");
      if (!use(state, target)) return;
   }
   meter.Report(state);
}

}  // namespace benchsupport

#endif
