// W1: one small record (a command code and eight fields of common types, one of them a nested
// message) encoded, decoded, and decoded with every value read back, by norvex, msgpack-c and
// protobuf. Each side reuses what it can between operations, as a steady sender or receiver
// would: norvex a flat buffer and a pooled message, msgpack-c an sbuffer and an unpack zone,
// protobuf a byte array and a parsed object (its code is in ProtobufBench.cpp, registered here).
#include "CodecLoops.h"
#include "ProtobufBench.h"
#include "Workloads.h"

#include "norvex/message/Message.h"

#include <msgpack.hpp>
#include <string.h>
#include <string>
#include <vector>

using namespace norvex;
using namespace benchsupport;

namespace {

// ---- norvex ----

// Reads every value back; the sum keeps the reads from being optimised away.
double VisitNorvex(const Message & msg)
{
   int32 count = 0, value = 0;
   int64 stamp = 0;
   double ratio = 0;
   bool ok = false;
   const char * name = nullptr;
   const char * text = nullptr;
   Point where;
   Ref<Message> child;
   if ((msg.FindInt32("count", 0, count) != B_NO_ERROR) || (msg.FindInt64("stamp", 0, stamp) != B_NO_ERROR) ||
      (msg.FindDouble("ratio", 0, ratio) != B_NO_ERROR) || (msg.FindBool("ok", 0, ok) != B_NO_ERROR) ||
      (msg.FindString("name", 0, &name) != B_NO_ERROR) || (msg.FindString("text", 0, &text) != B_NO_ERROR) ||
      (msg.FindPoint("where", 0, where) != B_NO_ERROR) || (msg.FindMessage("child", 0, child) != B_NO_ERROR) ||
      (child()->FindInt32("value", 0, value) != B_NO_ERROR))
      return -1;
   return msg.what + count + stamp + ratio + ok + name[0] + text[0] + where.x() + where.y() + value;
}

void W1EncodeNorvex(benchmark::State & state)
{
   const Ref<Message> msg = BuildNorvexRecord();
   if (msg() == nullptr) return state.SkipWithError("cannot build the record");
   benchsupport::EncodeNorvexLoop(state, *msg());
}

void W1DecodeNorvex(benchmark::State & state)
{
   const Ref<Message> source = BuildNorvexRecord();
   if (source() == nullptr) return state.SkipWithError("cannot build the record");
   benchsupport::DecodeNorvexLoop(state, FlattenNorvex(*source()), [](benchmark::State &, Message & target) {
      benchmark::DoNotOptimize(&target);
      return true;
   });
}

void W1DecodeVisitNorvex(benchmark::State & state)
{
   const Ref<Message> source = BuildNorvexRecord();
   if (source() == nullptr) return state.SkipWithError("cannot build the record");
   if (VisitNorvex(*source()) < 0) return state.SkipWithError("a value is missing");
   benchsupport::DecodeNorvexLoop(state, FlattenNorvex(*source()), [](benchmark::State &, Message & target) {
      benchmark::DoNotOptimize(VisitNorvex(target));
      return true;
   });
}

// ---- msgpack-c: a map of the same nine entries (the command code under "what") ----

void PackKey(msgpack::packer<msgpack::sbuffer> & pk, const char * key)
{
   const uint32_t length = static_cast<uint32_t>(strlen(key));
   // pack_str writes only the header with the length, so exactly that many bytes must follow as
   // the body. The terminating NUL is neither counted nor written.
   pk.pack_str(length);
   pk.pack_str_body(key, length);
}

void PackMsgpackRecord(msgpack::sbuffer & buffer)
{
   // The packer appends to what the buffer already holds; a caller that reuses a buffer has to
   // clear it between records.
   msgpack::packer<msgpack::sbuffer> pk(buffer);
   // A msgpack map has no end marker, so this number must equal the key/value pairs packed below.
   // Change both together when adding a field.
   pk.pack_map(9);
   PackKey(pk, "what");
   pk.pack_uint32(SMALL_WHAT);
   PackKey(pk, "count");
   // The integer calls pick the shortest encoding that holds the value: 5 would take one byte, 300
   // three. The constants' magnitudes thus affect the encoded size.
   pk.pack_int32(COUNT);
   PackKey(pk, "stamp");
   pk.pack_int64(STAMP);
   PackKey(pk, "ratio");
   pk.pack_double(RATIO);
   PackKey(pk, "ok");
   pk.pack_true();
   PackKey(pk, "name");
   // A string value is encoded just as a key is, so the same helper serves for both.
   PackKey(pk, NAME);
   PackKey(pk, "text");
   PackKey(pk, TEXT);
   PackKey(pk, "where");
   // The point travels as two 32-bit floats told apart by position, x first; VisitMsgpack insists
   // on exactly two elements.
   pk.pack_array(2);
   pk.pack_float(WHERE_X);
   pk.pack_float(WHERE_Y);
   PackKey(pk, "child");
   pk.pack_map(1);
   PackKey(pk, "value");
   pk.pack_int32(CHILD_VALUE);
}

bool KeyIs(const msgpack::object & key, const char * text, uint32_t length)
{
   return (key.type == msgpack::type::STR) && (key.via.str.size == length) &&
      (memcmp(key.via.str.ptr, text, length) == 0);
}

// Reads every value back, dispatching on the keys as a reader of such a map would.
double VisitMsgpack(const msgpack::object & root)
{
   // via is a union, so the type has to be tested before via.map is read.
   if (root.type != msgpack::type::MAP) return -1;
   double sum = 0;
   for (uint32_t i = 0; i < root.via.map.size; i++)
   {
      const msgpack::object & key = root.via.map.ptr[i].key;
      const msgpack::object & val = root.via.map.ptr[i].val;
      // The tests follow the packing order, so "what" matches at the first comparison and "child"
      // at the ninth: 1 + 2 + ... + 9 = 45 KeyIs calls for one record, plus one for the nested
      // "value". A key that matches none adds nothing, and as<>() throws when the stored type does
      // not fit.
      if (KeyIs(key, "what", 4)) sum += val.as<uint32_t>();
      else if (KeyIs(key, "count", 5)) sum += val.as<int32_t>();
      else if (KeyIs(key, "stamp", 5)) sum += val.as<int64_t>();
      else if (KeyIs(key, "ratio", 5)) sum += val.as<double>();
      else if (KeyIs(key, "ok", 2)) sum += val.as<bool>();
      else if (KeyIs(key, "name", 4) || KeyIs(key, "text", 4))
      {
         if (val.type != msgpack::type::STR) return -1;
         // Reads the first byte only, so the packed strings must not be empty.
         sum += val.via.str.ptr[0];
      }
      else if (KeyIs(key, "where", 5))
      {
         if ((val.type != msgpack::type::ARRAY) || (val.via.array.size != 2)) return -1;
         sum += val.via.array.ptr[0].as<float>() + val.via.array.ptr[1].as<float>();
      }
      else if (KeyIs(key, "child", 5))
      {
         // The size test comes before ptr[0] is touched, since an empty map has no first entry.
         if ((val.type != msgpack::type::MAP) || (val.via.map.size != 1) || !KeyIs(val.via.map.ptr[0].key, "value", 5))
            return -1;
         sum += val.via.map.ptr[0].val.as<int32_t>();
      }
   }
   return sum;
}

void W1EncodeMsgpack(benchmark::State & state)
{
   // Passes the packing function itself: msgpack-c writes straight from the constants, while the
   // norvex and protobuf loops are given a record built beforehand.
   benchsupport::EncodeMsgpackLoop(state, PackMsgpackRecord);
}

void W1DecodeMsgpack(benchmark::State & state)
{
   msgpack::sbuffer buffer;
   PackMsgpackRecord(buffer);
   benchsupport::DecodeMsgpackLoop(state, buffer, [](benchmark::State &, const msgpack::object & root) {
      benchmark::DoNotOptimize(root.via.map.ptr);
      return true;
   });
}

void W1DecodeVisitMsgpack(benchmark::State & state)
{
   msgpack::sbuffer buffer;
   PackMsgpackRecord(buffer);
   // Serves the check below only. The unpacked object's nested maps and arrays live in the zone,
   // so it must outlast the visit.
   msgpack::zone zone;
   if (VisitMsgpack(msgpack::unpack(zone, buffer.data(), buffer.size())) < 0)
      return state.SkipWithError("a value is missing");
   benchsupport::DecodeMsgpackLoop(state, buffer, [](benchmark::State &, const msgpack::object & root) {
      benchmark::DoNotOptimize(VisitMsgpack(root));
      return true;
   });
}

}  // namespace

// These names are the keys by which Cases() in SummaryTable.cpp finds the figures, so a rename has
// to be made in both places. For instance, medians of 200 ns for W1/decode/norvex and 100 ns for
// W1/decode/msgpack give a ratio of 2.00, within the bound of 2.2, and print as "met".
BENCHMARK(W1EncodeNorvex)->Name("W1/encode/norvex");
BENCHMARK(W1EncodeMsgpack)->Name("W1/encode/msgpack");
BENCHMARK(W1EncodeProtobuf)->Name("W1/encode/protobuf");
BENCHMARK(W1DecodeNorvex)->Name("W1/decode/norvex");
BENCHMARK(W1DecodeMsgpack)->Name("W1/decode/msgpack");
BENCHMARK(W1DecodeProtobuf)->Name("W1/decode/protobuf");
BENCHMARK(W1DecodeVisitNorvex)->Name("W1/decode+visit/norvex");
BENCHMARK(W1DecodeVisitMsgpack)->Name("W1/decode+visit/msgpack");
BENCHMARK(W1DecodeVisitProtobuf)->Name("W1/decode+visit/protobuf");
