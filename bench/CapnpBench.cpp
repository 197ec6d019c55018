// W1 and W2 through Cap'n Proto, in a translation unit of their own (see FlatBuffersBench.cpp
// for why). Encoding builds the message in a reused, zeroed first segment (MallocMessageBuilder
// with scratch space zeroes what it used again when it goes, so nothing is allocated); the
// segment is the encoded form. Decoding reads the flat array with FlatArrayMessageReader,
// which checks every pointer as it is followed, so the visit is the check.
#include "BenchSupport.h"
#include "PeerRecords.capnp.h"
#include "Workloads.h"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <string.h>
#include <string>
#include <vector>

using namespace benchsupport;
namespace cp = norvexbench::cp;

namespace {

// N counts the terminating zero, so the reader gets N - 1: "abc" has N = 4 and a text size of 3.
// The length is known at compile time, and the bytes are borrowed, not copied.
template <size_t N> capnp::Text::Reader Literal(const char (&text)[N])
{
   return capnp::Text::Reader(text, N - 1);
}

void BuildRecord(capnp::MessageBuilder & builder)
{
   cp::SmallRecord::Builder r = builder.initRoot<cp::SmallRecord>();
   r.setWhat(SMALL_WHAT);
   r.setCount(COUNT);
   r.setStamp(STAMP);
   r.setRatio(RATIO);
   r.setOk(true);
   r.setName(Literal(NAME));
   r.setText(Literal(TEXT));
   cp::Where::Builder where = r.initWhere();
   where.setX(WHERE_X);
   where.setY(WHERE_Y);
   r.initChild().setValue(CHILD_VALUE);
}

// Returns the value's raw bytes as an integer, so that a floating-point field joins the sum
// without a conversion; a double 1.0 gives 0x3FF0000000000000. T must be trivially copyable and at
// most 8 bytes wide, or the copy would run past bits.
template <class T> uint64_t Bits(T value)
{
   uint64_t bits = 0;
   memcpy(&bits, &value, sizeof(value));
   return bits;
}

// Adds something from each field into one result, which the caller hands to DoNotOptimize so that
// no read can be dropped. Of the two texts only the first byte is read. The sum may wrap, which is
// harmless in unsigned arithmetic.
uint64_t VisitRecord(const kj::ArrayPtr<const capnp::word> words)
{
   capnp::FlatArrayMessageReader reader(words);
   const cp::SmallRecord::Reader r = reader.getRoot<cp::SmallRecord>();
   const cp::Where::Reader where = r.getWhere();
   return r.getWhat() + (uint64_t) r.getCount() + (uint64_t) r.getStamp() + Bits(r.getRatio()) + r.getOk() +
      (uint8_t) r.getName().begin()[0] + (uint8_t) r.getText().begin()[0] + Bits(where.getX()) + Bits(where.getY()) +
      (uint64_t) r.getChild().getValue();
}

void W1EncodeCapnp(benchmark::State & state)
{
   std::vector<capnp::word> scratch(1024);
   // The builder requires its first segment to be zeroed when it is handed over.
   memset(scratch.data(), 0, scratch.size() * sizeof(capnp::word));
   AllocationMeter meter;
   for (auto _ : state)
   {
      // A builder holds one message, so each pass makes a new one; its destructor's zeroing of the
      // used words is therefore part of the measured time.
      capnp::MallocMessageBuilder builder(kj::arrayPtr(scratch.data(), scratch.size()));
      BuildRecord(builder);
      benchmark::DoNotOptimize(builder.getSegmentsForOutput()[0].begin());
      benchmark::ClobberMemory();
   }
   meter.Report(state);
}

void W1ReadVisitCapnp(benchmark::State & state)
{
   capnp::MallocMessageBuilder builder;
   BuildRecord(builder);
   // The flat array puts a segment table before the data, which FlatArrayMessageReader expects;
   // for one segment it takes one word.
   const kj::Array<capnp::word> flat = capnp::messageToFlatArray(builder);
   AllocationMeter meter;
   for (auto _ : state) benchmark::DoNotOptimize(VisitRecord(flat.asPtr()));
   meter.Report(state);
}

void BuildResult(capnp::MessageBuilder & builder, const std::vector<std::string> & paths)
{
   // A list's length is fixed when it is initialised, so the count is given up front.
   capnp::List<cp::QueryEntry>::Builder entries =
      builder.initRoot<cp::QueryResult>().initEntries((unsigned int) paths.size());
   for (unsigned int i = 0; i < paths.size(); i++)
   {
      cp::QueryEntry::Builder e = entries[i];
      e.setName(capnp::Text::Reader(paths[i].data(), paths[i].size()));
      // Leaves the value at its defaults but makes its pointer non-null. Without this, hasValue()
      // would be false in WalkResult and the sum would be 0.
      e.initValue();
   }
}

size_t WalkResult(const kj::ArrayPtr<const capnp::word> words)
{
   capnp::FlatArrayMessageReader reader(words);
   size_t sum = 0;
   for (const cp::QueryEntry::Reader e : reader.getRoot<cp::QueryResult>().getEntries())
      if (e.hasValue()) sum += e.getName().size();
   return sum;
}

void W2EncodeCapnp(benchmark::State & state)
{
   const std::vector<std::string> paths = NodePaths();
   // 131,072 words of 8 bytes, 1 MiB. A result that outgrew it would continue in a heap segment
   // and show up in allocs/op.
   std::vector<capnp::word> scratch(1 << 17);
   memset(scratch.data(), 0, scratch.size() * sizeof(capnp::word));
   AllocationMeter meter;
   for (auto _ : state)
   {
      capnp::MallocMessageBuilder builder(kj::arrayPtr(scratch.data(), scratch.size()));
      BuildResult(builder, paths);
      benchmark::DoNotOptimize(builder.getSegmentsForOutput()[0].begin());
      benchmark::ClobberMemory();
   }
   meter.Report(state);
}

void W2WalkCapnp(benchmark::State & state)
{
   const std::vector<std::string> paths = NodePaths();
   size_t expected = 0;
   for (const std::string & path : paths) expected += path.size();
   capnp::MallocMessageBuilder builder(1 << 17);  // one segment: the reader then allocates nothing
   BuildResult(builder, paths);
   const kj::Array<capnp::word> flat = capnp::messageToFlatArray(builder);
   // Checked once before the meter starts, so the check adds neither time nor allocations to the
   // figures.
   if (WalkResult(flat.asPtr()) != expected) return state.SkipWithError("names differ");
   AllocationMeter meter;
   for (auto _ : state) benchmark::DoNotOptimize(WalkResult(flat.asPtr()));
   meter.Report(state);
}

}  // namespace

BENCHMARK(W1EncodeCapnp)->Name("W1/encode/capnp");
BENCHMARK(W1ReadVisitCapnp)->Name("W1/read+visit/capnp");
BENCHMARK(W2EncodeCapnp)->Name("W2/encode/capnp");
BENCHMARK(W2WalkCapnp)->Name("W2/walk/capnp");
