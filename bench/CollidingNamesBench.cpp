// Field names built to share one value of the ELF hash, as a hostile peer would send them:
// decoding a message of N such fields must cost what N ordinary names of the same length cost,
// growing linearly with N. Beside it, the same names put into a table keyed by the ELF hash
// (what a message's field table was) and into one keyed by the keyed hash (what it is), to show
// the quadratic and the linear curve side by side.
#include "BenchSupport.h"
#include "CodecLoops.h"

#include "norvex/message/Message.h"
#include "norvex/util/Hashtable.h"
#include "tests/support/CollidingNames.h"

#include <string>
#include <vector>

using namespace norvex;

namespace {

// Names of 17 blocks that keep the ELF hash alike (131,072 of them), the tests' own.
const std::vector<String> & CollidingNames()
{
   static std::vector<String> names;
   if (names.empty())
   {
      for (const std::string & name : testsupport::ElfCollidingNames(17)) names.push_back(name.c_str());
   }
   return names;
}

// As many ordinary names of the same length (35 characters), for comparison: what decoding
// costs when nobody chose the names.
const std::vector<String> & OrdinaryNames()
{
   static std::vector<String> names;
   if (names.empty())
   {
      for (uint32 i = 0; i < CollidingNames().size(); i++)
      {
         std::string name = "/node" + std::to_string(i);
         name.resize(CollidingNames()[0].Length(), 'x');
         names.push_back(name.c_str());
      }
   }
   return names;
}

void DecodeFields(benchmark::State & state, const std::vector<String> & names, uint32 count)
{
   Message source;
   for (uint32 i = 0; i < count; i++)
      if (source.AddInt32(names[i], static_cast<int32>(i)) != B_NO_ERROR)
         return state.SkipWithError("cannot build the message");
   const std::vector<uint8> bytes = benchsupport::FlattenNorvex(source);
   // A target of its own (not one from the pool, whose table another benchmark may have grown),
   // so that every row starts from the same table.
   Message target;
   benchsupport::AllocationMeter meter;
   for (auto _ : state)
   {
      if (target.Unflatten(bytes.data(), static_cast<uint32>(bytes.size())) != B_NO_ERROR)
         return state.SkipWithError("Unflatten failed");
      benchmark::DoNotOptimize(&target);
   }
   meter.Report(state);
}

template <class H> void PutCollidingNames(benchmark::State & state, uint32 count)
{
   const std::vector<String> & names = CollidingNames();
   Hashtable<String, int32, H> table;
   benchsupport::AllocationMeter meter;
   for (auto _ : state)
   {
      table.Clear();
      for (uint32 i = 0; i < count; i++)
         if (table.Put(names[i], static_cast<int32>(i)) != B_NO_ERROR) return state.SkipWithError("Put failed");
      benchmark::DoNotOptimize(&table);
   }
   meter.Report(state);
}

void DecodeColliding(benchmark::State & state, uint32 count)
{
   DecodeFields(state, CollidingNames(), count);
}
void DecodeOrdinary(benchmark::State & state, uint32 count)
{
   DecodeFields(state, OrdinaryNames(), count);
}
void PutKeyed(benchmark::State & state, uint32 count)
{
   PutCollidingNames<KeyedHashFunctor<String>>(state, count);
}
void PutElf(benchmark::State & state, uint32 count)
{
   PutCollidingNames<HashFunctor<String>>(state, count);
}

}  // namespace

BENCHMARK_CAPTURE(DecodeColliding, n1000, 1000)->Name("Flood/decode/1000");
BENCHMARK_CAPTURE(DecodeColliding, n10000, 10000)->Name("Flood/decode/10000");
BENCHMARK_CAPTURE(DecodeColliding, n100000, 100000)->Name("Flood/decode/100000");
BENCHMARK_CAPTURE(DecodeOrdinary, n1000, 1000)->Name("Flood/ordinary/1000");
BENCHMARK_CAPTURE(DecodeOrdinary, n10000, 10000)->Name("Flood/ordinary/10000");
BENCHMARK_CAPTURE(DecodeOrdinary, n100000, 100000)->Name("Flood/ordinary/100000");
BENCHMARK_CAPTURE(PutKeyed, n1000, 1000)->Name("Flood/keyed-table/1000");
BENCHMARK_CAPTURE(PutKeyed, n10000, 10000)->Name("Flood/keyed-table/10000");
BENCHMARK_CAPTURE(PutElf, n1000, 1000)->Name("Flood/elf-table/1000");
BENCHMARK_CAPTURE(PutElf, n10000, 10000)->Name("Flood/elf-table/10000");
