// W1 and W2 through FlatBuffers, in a translation unit of their own so that the compiler's
// inlining budget is spent on FlatBuffers alone (with every codec in one file, g++ left peers'
// calls out of line). Encoding reuses one FlatBufferBuilder (Clear keeps its buffer); decoding
// runs the Verifier over the bytes first, the like of MessageViewReader's check, then reads.
#include "BenchSupport.h"
#include "PeerRecords_generated.h"
#include "Workloads.h"

#include <string.h>
#include <string>
#include <vector>

using namespace benchsupport;
namespace fbs = norvexbench::fb;

namespace {

// Times building a single record and a list of path entries, and verifying and reading back the
// finished bytes. The build helpers fill a builder owned by the caller, and the read helpers take
// plain bytes, so a read benchmark builds once, copies the result out and loops over the copy.
// Before its timed loop, each benchmark does one run of its own work, and the read side gives up
// there if the bytes fail its check.
template <size_t N>
flatbuffers::Offset<flatbuffers::String> Literal(flatbuffers::FlatBufferBuilder & b, const char (&text)[N])
{
   // N counts the literal's terminating zero, so "abc" has N = 4 and is stored with length 3.
   return b.CreateString(text, N - 1);
}

void BuildRecord(flatbuffers::FlatBufferBuilder & b)
{
   b.Clear();
   // Strings and the child table must be complete before CreateSmallRecord starts its own table,
   // because FlatBuffers cannot nest one under construction inside another. The struct where is
   // stored inline, so it goes by address, not by offset.
   const auto name = Literal(b, NAME);
   const auto text = Literal(b, TEXT);
   const auto child = fbs::CreateChild(b, CHILD_VALUE);
   const fbs::Where where(WHERE_X, WHERE_Y);
   b.Finish(fbs::CreateSmallRecord(b, SMALL_WHAT, COUNT, STAMP, RATIO, true, name, text, &where, child));
}

// Verifies the bytes; with visit, reads every value back into sum. False when refused.
bool ReadRecord(const uint8_t * bytes, size_t size, bool visit, uint64_t & sum)
{
   flatbuffers::Verifier verifier(bytes, size);
   if (!fbs::VerifySmallRecordBuffer(verifier)) return false;
   if (!visit) return true;
   const fbs::SmallRecord * r = fbs::GetSmallRecord(bytes);
   const fbs::Where * where = r->where();
   // Verification lets an absent optional field pass, and its accessor then returns null, so these
   // checks must come before the dereferences below.
   if ((r->name() == nullptr) || (r->text() == nullptr) || (where == nullptr) || (r->child() == nullptr)) return false;
   uint32_t x, y;
   const float wx = where->x(), wy = where->y();
   memcpy(&x, &wx, 4);
   memcpy(&y, &wy, 4);
   const double ratio = r->ratio();
   uint64_t ratioBits;
   memcpy(&ratioBits, &ratio, 8);
   // The sum is assigned, not accumulated, so repeated reads give the same value. Floating-point
   // fields enter as raw bits, and strings add only their first byte.
   sum = r->what() + (uint64_t) r->count() + (uint64_t) r->stamp() + ratioBits + r->ok() +
      (uint8_t) r->name()->c_str()[0] + (uint8_t) r->text()->c_str()[0] + x + y + (uint64_t) r->child()->value();
   return true;
}

void W1EncodeFlatBuffers(benchmark::State & state)
{
   flatbuffers::FlatBufferBuilder b(1024);
   // This first build lets the buffer grow past its initial 1024 bytes, if it must, before the
   // timed loop.
   BuildRecord(b);
   AllocationMeter meter;
   for (auto _ : state)
   {
      BuildRecord(b);
      benchmark::DoNotOptimize(b.GetBufferPointer());
      benchmark::ClobberMemory();
   }
   meter.Report(state);
}

void W1ReadFlatBuffers(benchmark::State & state, bool visit)
{
   flatbuffers::FlatBufferBuilder b(1024);
   BuildRecord(b);
   const std::vector<uint8_t> bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
   uint64_t sum = 0;
   // Passing true here checks the fields for null even when the loop will only verify.
   if (!ReadRecord(bytes.data(), bytes.size(), true, sum))
      return state.SkipWithError("the verifier refused the record");
   AllocationMeter meter;
   for (auto _ : state)
   {
      if (!ReadRecord(bytes.data(), bytes.size(), visit, sum)) return state.SkipWithError("refused");
      benchmark::DoNotOptimize(sum);
   }
   meter.Report(state);
}

void BuildResult(flatbuffers::FlatBufferBuilder & b, const std::vector<std::string> & paths,
   std::vector<flatbuffers::Offset<fbs::QueryEntry>> & entries)
{
   // Offsets refer to the builder's current contents, so entries from an earlier build must be
   // dropped together with them.
   b.Clear();
   entries.clear();
   for (const std::string & path : paths)
   {
      const auto name = b.CreateString(path.data(), path.size());
      const auto value = fbs::CreateEmpty(b);
      entries.push_back(fbs::CreateQueryEntry(b, name, value));
   }
   // The vector is an argument, so it is finished before the result table is started.
   b.Finish(fbs::CreateQueryResult(b, b.CreateVector(entries)));
}

// Verifies the result and sums its names' lengths; 0 when refused.
size_t WalkResult(const uint8_t * bytes, size_t size)
{
   flatbuffers::Verifier verifier(bytes, size);
   // The null argument means no file identifier is expected.
   if (!verifier.VerifyBuffer<fbs::QueryResult>(nullptr)) return 0;
   const auto * entries = flatbuffers::GetRoot<fbs::QueryResult>(bytes)->entries();
   if (entries == nullptr) return 0;
   size_t sum = 0;
   // Names "/a" and "/bc" give 2 + 3 = 5. An empty list gives 0, the same as a refusal.
   for (const fbs::QueryEntry * e : *entries)
      if ((e->name() != nullptr) && (e->value() != nullptr)) sum += e->name()->size();
   return sum;
}

void W2EncodeFlatBuffers(benchmark::State & state)
{
   const std::vector<std::string> paths = NodePaths();
   flatbuffers::FlatBufferBuilder b(1 << 20);
   std::vector<flatbuffers::Offset<fbs::QueryEntry>> entries;
   entries.reserve(paths.size());
   BuildResult(b, paths, entries);
   AllocationMeter meter;
   for (auto _ : state)
   {
      BuildResult(b, paths, entries);
      benchmark::DoNotOptimize(b.GetBufferPointer());
      benchmark::ClobberMemory();
   }
   meter.Report(state);
}

void W2WalkFlatBuffers(benchmark::State & state)
{
   const std::vector<std::string> paths = NodePaths();
   size_t expected = 0;
   for (const std::string & path : paths) expected += path.size();
   flatbuffers::FlatBufferBuilder b(1 << 20);
   std::vector<flatbuffers::Offset<fbs::QueryEntry>> entries;
   BuildResult(b, paths, entries);
   const std::vector<uint8_t> bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
   // Comparing total lengths also catches entries skipped for a missing name or value, unless the
   // name was empty.
   if (WalkResult(bytes.data(), bytes.size()) != expected) return state.SkipWithError("names differ");
   AllocationMeter meter;
   for (auto _ : state) benchmark::DoNotOptimize(WalkResult(bytes.data(), bytes.size()));
   meter.Report(state);
}

}  // namespace

BENCHMARK(W1EncodeFlatBuffers)->Name("W1/encode/flatbuffers");
// With false the loop stops after verification, so the gap to the next benchmark is the cost of
// reading the fields.
BENCHMARK_CAPTURE(W1ReadFlatBuffers, read, false)->Name("W1/read/flatbuffers");
BENCHMARK_CAPTURE(W1ReadFlatBuffers, visit, true)->Name("W1/read+visit/flatbuffers");
BENCHMARK(W2EncodeFlatBuffers)->Name("W2/encode/flatbuffers");
BENCHMARK(W2WalkFlatBuffers)->Name("W2/walk/flatbuffers");
