// protobuf's W1 and W2 rows (see ProtobufBench.h): the peer's records built, encoded and
// decoded with its generated code, in this file alone.
#include "ProtobufBench.h"

#include "CodecLoops.h"
#include "PeerRecords.pb.h"
#include "Workloads.h"

#include <string>

using namespace benchsupport;

namespace {

// Fills protobuf messages from the shared workload constants and paths, then hands them to the
// shared encode and decode loops. Each decode case serialises its source once, before the loop
// starts, and passes a callback that consumes a parsed target and returns whether it was
// acceptable.
void BuildProtobufRecord(norvexbench::SmallRecord & rec)
{
   rec.set_what(SMALL_WHAT);
   rec.set_count(COUNT);
   rec.set_stamp(STAMP);
   rec.set_ratio(RATIO);
   rec.set_ok(true);
   rec.set_name(NAME);
   rec.set_text(TEXT);
   // The first mutable_where() creates the nested message and the second returns the same one, so
   // x and y end up together.
   rec.mutable_where()->set_x(WHERE_X);
   rec.mutable_where()->set_y(WHERE_Y);
   rec.mutable_child()->set_value(CHILD_VALUE);
}

// Folds the getters' results into one double, so a single DoNotOptimize on the sum keeps all the
// reads alive; the strings contribute their first character.
double VisitProtobuf(const norvexbench::SmallRecord & rec)
{
   return rec.what() + rec.count() + rec.stamp() + rec.ratio() + rec.ok() + rec.name()[0] + rec.text()[0] +
      rec.where().x() + rec.where().y() + rec.child().value();
}

void BuildProtobufResult(norvexbench::QueryResult & result)
{
   result.set_what(RESULT_WHAT);
   for (const std::string & path : NodePaths())
   {
      norvexbench::QueryEntry * entry = result.add_entries();
      entry->set_name(path);
      // Called for its side effect: it marks the empty nested message as present. Without it
      // has_value() would be false and WalkProtobuf would sum 0.
      entry->mutable_value();
   }
}

size_t WalkProtobuf(const norvexbench::QueryResult & result)
{
   size_t sum = 0;
   for (const norvexbench::QueryEntry & entry : result.entries())
      if (entry.has_value()) sum += entry.name().size();
   return sum;
}

}  // namespace

namespace benchsupport {

void W1EncodeProtobuf(benchmark::State & state)
{
   norvexbench::SmallRecord rec;
   BuildProtobufRecord(rec);
   benchsupport::EncodeProtobufLoop(state, rec);
}

void W1DecodeProtobuf(benchmark::State & state)
{
   norvexbench::SmallRecord source;
   BuildProtobufRecord(source);
   benchsupport::DecodeProtobufLoop<norvexbench::SmallRecord>(
      state, source.SerializeAsString(), [](benchmark::State &, const norvexbench::SmallRecord & target) {
         benchmark::DoNotOptimize(&target);
         return true;
      });
}

void W1DecodeVisitProtobuf(benchmark::State & state)
{
   norvexbench::SmallRecord source;
   BuildProtobufRecord(source);
   benchsupport::DecodeProtobufLoop<norvexbench::SmallRecord>(
      state, source.SerializeAsString(), [](benchmark::State &, const norvexbench::SmallRecord & target) {
         benchmark::DoNotOptimize(VisitProtobuf(target));
         return true;
      });
}

void W2EncodeProtobuf(benchmark::State & state)
{
   norvexbench::QueryResult result;
   BuildProtobufResult(result);
   benchsupport::EncodeProtobufLoop(state, result);
}

void W2DecodeProtobuf(benchmark::State & state, bool walk)
{
   norvexbench::QueryResult source;
   BuildProtobufResult(source);
   // Measured on the source, so a decoded target that lost a name or a value gives a smaller sum.
   const size_t expected = WalkProtobuf(source);
   benchsupport::DecodeProtobufLoop<norvexbench::QueryResult>(state, source.SerializeAsString(),
      [walk, expected](benchmark::State & s, const norvexbench::QueryResult & target) {
         // walk is tested first, so with false no name is visited and the parse stands alone.
         if (walk && (WalkProtobuf(target) != expected))
         {
            s.SkipWithError("names differ");
            return false;
         }
         benchmark::DoNotOptimize(&target);
         return true;
      });
}

}  // namespace benchsupport
