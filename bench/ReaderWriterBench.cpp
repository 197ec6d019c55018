// The flattened form without Message objects: W1 and W2 written by MessageWriter and read by
// MessageViewReader, beside msgpack-c's fastest forms of the same work. Each side reuses what
// a steady sender or receiver would: the writer its area and name tables, the reader its
// scratch, msgpack-c a cleared sbuffer and an unpack zone.
//
// msgpack-c's fastest packer writes every value in the fixed-width form whose size is known at
// compile time (pack_fix_int32 and the like, no branch on the value) and every key and text
// with its length known at compile time, into the same reused sbuffer as its ordinary packer
// (SmallMessageBench.cpp), whose row stays beside it.
#include "CodecLoops.h"
#include "SummaryTable.h"
#include "Workloads.h"

#include "norvex/message/Message.h"
#include "norvex/message/MessageView.h"
#include "norvex/message/MessageWriter.h"

#include <msgpack.hpp>
#include <string.h>
#include <string>
#include <vector>

using namespace norvex;
using namespace benchsupport;

namespace {

// ---- W1 written by MessageWriter ----

status_t WriteRecord(MessageWriter & w)
{
   w.Clear();
   if ((w.StartMessage(SMALL_WHAT) != B_NO_ERROR) || (w.AddInt32("count", COUNT) != B_NO_ERROR) ||
      (w.AddInt64("stamp", STAMP) != B_NO_ERROR) || (w.AddDouble("ratio", RATIO) != B_NO_ERROR) ||
      (w.AddBool("ok", true) != B_NO_ERROR) || (w.AddString("name", NAME) != B_NO_ERROR) ||
      (w.AddString("text", TEXT) != B_NO_ERROR) || (w.AddPoint("where", Point(WHERE_X, WHERE_Y)) != B_NO_ERROR) ||
      (w.BeginMessage("child") != B_NO_ERROR) || (w.AddInt32("value", CHILD_VALUE) != B_NO_ERROR) ||
      (w.EndMessage() != B_NO_ERROR) || (w.Finish() != B_NO_ERROR))
      return B_ERROR;
   return B_NO_ERROR;
}

// The record as Message::Flatten writes it, for the reader and to check the writer.
std::vector<uint8> RecordBytes()
{
   return FlattenNorvex(*BuildNorvexRecord());
}

void W1WriteWriter(benchmark::State & state)
{
   MessageWriter w;
   const std::vector<uint8> expected = RecordBytes();
   if ((WriteRecord(w) != B_NO_ERROR) || (w.GetNumBytes() != expected.size()) ||
      (memcmp(w.GetBytes(), expected.data(), expected.size()) != 0))
      return state.SkipWithError("the writer's bytes are not Flatten's");
   AllocationMeter meter;
   for (auto _ : state)
   {
      WriteRecord(w);
      benchmark::DoNotOptimize(w.GetBytes());
      benchmark::ClobberMemory();
   }
   meter.Report(state);
}

// ---- W1 read by MessageViewReader, every value visited ----

// The bits of a value, for a sum that keeps every read without timing floating-point adds.
template <class T> uint64 Bits(T value)
{
   uint64 bits = 0;
   memcpy(&bits, &value, sizeof(value));
   return bits;
}

// Reads every value by its name, once, as FlatBuffers' visit reads each by its slot and the
// Message visit by Find. The values' bits are summed in an integer, which keeps every read
// without chaining them through floating-point additions (those would time the additions
// rather than the reader) or through a memory barrier per value. Sets values to the number
// read; false if one is missing.
bool VisitView(const MessageView & view, uint64 & sum, int & values)
{
   int32 count, value;
   int64 stamp;
   double ratio;
   bool ok;
   const char * name;
   const char * text;
   Point where;
   MessageView child;
   values = 0;
   if ((view.FindInt32("count", 0, count) != B_NO_ERROR) || (view.FindInt64("stamp", 0, stamp) != B_NO_ERROR) ||
      (view.FindDouble("ratio", 0, ratio) != B_NO_ERROR) || (view.FindBool("ok", 0, ok) != B_NO_ERROR) ||
      (view.FindString("name", 0, &name) != B_NO_ERROR) || (view.FindString("text", 0, &text) != B_NO_ERROR) ||
      (view.FindPoint("where", 0, where) != B_NO_ERROR) || (view.FindMessage("child", 0, child) != B_NO_ERROR) ||
      (child.FindInt32("value", 0, value) != B_NO_ERROR))
      return false;
   sum = view.GetWhat() + Bits(count) + Bits(stamp) + Bits(ratio) + ok + (uint8) name[0] + (uint8) text[0] +
      Bits(where.x()) + Bits(where.y()) + Bits(value);
   values = 10;
   return true;
}

void W1ReadVisitReader(benchmark::State & state, bool visit)
{
   const std::vector<uint8> bytes = RecordBytes();
   MessageViewReader reader;
   MessageView view;
   uint64 sum = 0;
   int values = 0;
   if ((reader.Read(bytes.data(), (uint32) bytes.size(), view) != B_NO_ERROR) || !VisitView(view, sum, values) ||
      (values != 10))
      return state.SkipWithError("the reader refused the record or a value is missing");
   AllocationMeter meter;
   for (auto _ : state)
   {
      if (reader.Read(bytes.data(), (uint32) bytes.size(), view) != B_NO_ERROR) return state.SkipWithError("refused");
      if (visit)
      {
         if (!VisitView(view, sum, values)) return state.SkipWithError("a value is missing");
         benchmark::DoNotOptimize(sum);
      }
      else benchmark::DoNotOptimize(view.GetBytes());
   }
   meter.Report(state);
}

// ---- W1 by msgpack-c's packer with every size known at compile time ----

template <size_t N> void PackLiteral(msgpack::packer<msgpack::sbuffer> & pk, const char (&text)[N])
{
   pk.pack_str(N - 1);
   pk.pack_str_body(text, N - 1);
}

void PackMsgpackRecordFixed(msgpack::sbuffer & buffer)
{
   msgpack::packer<msgpack::sbuffer> pk(buffer);
   pk.pack_map(9);
   PackLiteral(pk, "what");
   pk.pack_fix_uint32(SMALL_WHAT);
   PackLiteral(pk, "count");
   pk.pack_fix_int32(COUNT);
   PackLiteral(pk, "stamp");
   pk.pack_fix_int64(STAMP);
   PackLiteral(pk, "ratio");
   pk.pack_double(RATIO);
   PackLiteral(pk, "ok");
   pk.pack_true();
   PackLiteral(pk, "name");
   PackLiteral(pk, NAME);
   PackLiteral(pk, "text");
   PackLiteral(pk, TEXT);
   PackLiteral(pk, "where");
   pk.pack_array(2);
   pk.pack_float(WHERE_X);
   pk.pack_float(WHERE_Y);
   PackLiteral(pk, "child");
   pk.pack_map(1);
   PackLiteral(pk, "value");
   pk.pack_fix_int32(CHILD_VALUE);
}

void W1EncodeMsgpackFixed(benchmark::State & state)
{
   EncodeMsgpackLoop(state, PackMsgpackRecordFixed);
}

// ---- W2 written by MessageWriter, and its names walked by MessageViewReader ----

// distinct: the caller promises the names distinct (PromiseDistinctNames), as a tree's paths are.
status_t WriteResult(MessageWriter & w, const std::vector<std::string> & paths, bool distinct)
{
   w.Clear();
   if (w.StartMessage(RESULT_WHAT) != B_NO_ERROR) return B_ERROR;
   if (distinct && (w.PromiseDistinctNames() != B_NO_ERROR)) return B_ERROR;
   for (const std::string & path : paths)
   {
      const MessageFieldName name(path.data(), (uint32) path.size());
      if ((w.BeginMessage(name) != B_NO_ERROR) || (w.EndMessage() != B_NO_ERROR)) return B_ERROR;
   }
   return w.Finish();
}

std::vector<uint8> ResultBytes()
{
   return FlattenNorvex(*BuildNorvexResult());
}

void W2WriteWriter(benchmark::State & state, bool distinct)
{
   const std::vector<std::string> paths = NodePaths();
   const std::vector<uint8> expected = ResultBytes();
   MessageWriter w;
   if ((WriteResult(w, paths, distinct) != B_NO_ERROR) || (w.GetNumBytes() != expected.size()) ||
      (memcmp(w.GetBytes(), expected.data(), expected.size()) != 0))
      return state.SkipWithError("the writer's bytes are not Flatten's");
   AllocationMeter meter;
   for (auto _ : state)
   {
      WriteResult(w, paths, distinct);
      benchmark::DoNotOptimize(w.GetBytes());
      benchmark::ClobberMemory();
   }
   meter.Report(state);
}

size_t WalkView(const MessageView & view)
{
   size_t sum = 0;
   MessageViewFieldIterator it = view.GetFieldIterator(TYPE_MESSAGE);
   uint32 length;
   while (it.GetNextFieldName(&length) != nullptr) sum += length;
   return sum;
}

void W2WalkReader(benchmark::State & state)
{
   const std::vector<uint8> bytes = ResultBytes();
   size_t expected = 0;
   for (const std::string & path : NodePaths()) expected += path.size();
   MessageViewReader reader;
   MessageView view;
   if ((reader.Read(bytes.data(), (uint32) bytes.size(), view) != B_NO_ERROR) || (WalkView(view) != expected))
      return state.SkipWithError("names differ");
   AllocationMeter meter;
   for (auto _ : state)
   {
      if (reader.Read(bytes.data(), (uint32) bytes.size(), view) != B_NO_ERROR) return state.SkipWithError("refused");
      benchmark::DoNotOptimize(WalkView(view));
   }
   meter.Report(state);
}

// The targets are norvex / peer: the writer against msgpack-c's fixed packer (W1) and packer
// (W2), the reader against FlatBuffers' verified read (W1) and msgpack-c's unpack (W2).
[[maybe_unused]] const bool _casesAdded =
   AddSummaryTimeCase("W1 write (writer)", "W1/write/writer",
      {{"W1/encode/msgpack-fixed", "msgpack fixed", 1.5}, {"W1/encode/msgpack", "msgpack-c", 0},
         {"W1/encode/flatbuffers", "flatbuffers", 0}, {"W1/encode/capnp", "capnp", 0}}) &&
   AddSummaryTimeCase("W1 read (reader)", "W1/read/reader",
      {{"W1/read/flatbuffers", "fb verify", 0}, {"W1/decode/msgpack", "msgpack unpack", 0}}) &&
   AddSummaryTimeCase("W1 read+visit", "W1/read+visit/reader",
      {{"W1/read+visit/flatbuffers", "fb verified", 2.0}, {"W1/read+visit/capnp", "capnp", 0},
         {"W1/decode+visit/msgpack", "msgpack+visit", 0}}) &&
   AddSummaryTimeCase("W2 write (writer)", "W2/write/writer",
      {{"W2/encode/msgpack", "msgpack-c", 2.0}, {"W2/encode/flatbuffers", "flatbuffers", 0},
         {"W2/encode/capnp", "capnp", 0}}) &&
   AddSummaryTimeCase("W2 write, distinct", "W2/write-distinct/writer", {{"W2/encode/msgpack", "msgpack-c", 2.0}}) &&
   AddSummaryTimeCase("W2 walk (reader)", "W2/walk/reader",
      {{"W2/decode+walk/msgpack", "msgpack+walk", 0.5}, {"W2/walk/flatbuffers", "fb verified", 0},
         {"W2/walk/capnp", "capnp", 0}});

}  // namespace

BENCHMARK(W1WriteWriter)->Name("W1/write/writer");
BENCHMARK(W1EncodeMsgpackFixed)->Name("W1/encode/msgpack-fixed");
BENCHMARK_CAPTURE(W1ReadVisitReader, read, false)->Name("W1/read/reader");
BENCHMARK_CAPTURE(W1ReadVisitReader, visit, true)->Name("W1/read+visit/reader");
BENCHMARK_CAPTURE(W2WriteWriter, checked, false)->Name("W2/write/writer");
BENCHMARK_CAPTURE(W2WriteWriter, distinct, true)->Name("W2/write-distinct/writer");
BENCHMARK(W2WalkReader)->Name("W2/walk/reader");
