// W2: a query result of 10,000 node paths (/host<i>/node<j>, 100 x 100), each naming an empty
// nested message, encoded, decoded, and decoded with every name walked, by norvex, msgpack-c
// (a map of name to empty map) and protobuf (repeated entries of a name and an empty value).
// The walk sums the name lengths so that nothing is optimised away. protobuf's code is in
// ProtobufBench.cpp, registered here beside the others.
#include "CodecLoops.h"
#include "ProtobufBench.h"
#include "Workloads.h"

#include "norvex/message/Message.h"

#include <msgpack.hpp>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

using namespace norvex;
using namespace benchsupport;

namespace {

// ---- norvex ----

size_t WalkNorvex(const Message & msg)
{
   size_t sum = 0;
   // Restricted to message fields, as the peers' walks count a name only when its nested value is
   // there. A name such as /host7/node42 adds 13.
   MessageFieldNameIterator it = msg.GetFieldNameIterator(TYPE_MESSAGE);
   const char * name;
   while ((name = it.GetNextFieldName()) != nullptr) sum += strlen(name);
   return sum;
}

void W2EncodeNorvex(benchmark::State & state)
{
   const Ref<Message> msg = BuildNorvexResult();
   // The reference is tested before *msg() dereferences it; the benchmark ends here with an error
   // if the build failed.
   if (msg() == nullptr) return state.SkipWithError("cannot build the result");
   benchsupport::EncodeNorvexLoop(state, *msg());
}

void W2DecodeNorvex(benchmark::State & state, bool walk)
{
   const Ref<Message> source = BuildNorvexResult();
   if (source() == nullptr) return state.SkipWithError("cannot build the result");
   const size_t expected = WalkNorvex(*source());
   // The source is flattened once, as an argument, before the loop begins.
   benchsupport::DecodeNorvexLoop(
      state, FlattenNorvex(*source()), [walk, expected](benchmark::State & s, Message & target) {
         if (walk && (WalkNorvex(target) != expected))
         {
            s.SkipWithError("names differ");
            return false;
         }
         benchmark::DoNotOptimize(&target);
         return true;
      });
}

// ---- msgpack-c ----

void PackMsgpackResult(msgpack::sbuffer & buffer, const std::vector<std::string> & paths)
{
   msgpack::packer<msgpack::sbuffer> pk(buffer);
   // The pair count goes ahead of the pairs and must equal the number the loop writes. For 10,000
   // paths the header is three bytes: de 27 10.
   pk.pack_map(static_cast<uint32_t>(paths.size()));
   for (const std::string & path : paths)
   {
      // The string header carries the length alone and the body follows as raw bytes, so both
      // calls must be given the same size.
      pk.pack_str(static_cast<uint32_t>(path.size()));
      pk.pack_str_body(path.data(), static_cast<uint32_t>(path.size()));
      // An empty map is the entry's value, one byte (80), and completes the pair. WalkMsgpack
      // skips a key whose value is not a map.
      pk.pack_map(0);
   }
}

size_t WalkMsgpack(const msgpack::object & root)
{
   // The type decides which member of the via union is valid, so it is checked before the map is
   // read; another root sums to 0.
   if (root.type != msgpack::type::MAP) return 0;
   size_t sum = 0;
   for (uint32_t i = 0; i < root.via.map.size; i++)
   {
      const msgpack::object_kv & kv = root.via.map.ptr[i];
      if ((kv.key.type == msgpack::type::STR) && (kv.val.type == msgpack::type::MAP)) sum += kv.key.via.str.size;
   }
   return sum;
}

void W2EncodeMsgpack(benchmark::State & state)
{
   // Built once and captured by reference, so the packing callback does not rebuild the paths; the
   // vector outlives the loop that uses it.
   const std::vector<std::string> paths = NodePaths();
   benchsupport::EncodeMsgpackLoop(state, [&paths](msgpack::sbuffer & buffer) { PackMsgpackResult(buffer, paths); });
}

void W2DecodeMsgpack(benchmark::State & state, bool walk)
{
   msgpack::sbuffer buffer;
   PackMsgpackResult(buffer, NodePaths());
   // The zone owns the unpacked map's array, so it must stay alive while WalkMsgpack reads the
   // object.
   msgpack::zone zone;
   const size_t expected = WalkMsgpack(msgpack::unpack(zone, buffer.data(), buffer.size()));
   benchsupport::DecodeMsgpackLoop(state, buffer, [walk, expected](benchmark::State & s, const msgpack::object & root) {
      if (walk && (WalkMsgpack(root) != expected))
      {
         s.SkipWithError("names differ");
         return false;
      }
      // Reads the map member without a type check, which holds because PackMsgpackResult writes a
      // map at the root.
      benchmark::DoNotOptimize(root.via.map.ptr);
      return true;
   });
}

}  // namespace

BENCHMARK(W2EncodeNorvex)->Name("W2/encode/norvex");
BENCHMARK(W2EncodeMsgpack)->Name("W2/encode/msgpack");
BENCHMARK(W2EncodeProtobuf)->Name("W2/encode/protobuf");
// The captured false or true becomes the walk argument, so one function serves both the plain and
// the walking rows, and Name() replaces the generated name.
BENCHMARK_CAPTURE(W2DecodeNorvex, decode, false)->Name("W2/decode/norvex");
BENCHMARK_CAPTURE(W2DecodeMsgpack, decode, false)->Name("W2/decode/msgpack");
BENCHMARK_CAPTURE(W2DecodeProtobuf, decode, false)->Name("W2/decode/protobuf");
BENCHMARK_CAPTURE(W2DecodeNorvex, walk, true)->Name("W2/decode+walk/norvex");
BENCHMARK_CAPTURE(W2DecodeMsgpack, walk, true)->Name("W2/decode+walk/msgpack");
BENCHMARK_CAPTURE(W2DecodeProtobuf, walk, true)->Name("W2/decode+walk/protobuf");
