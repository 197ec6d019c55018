// Replays, under the ordinary test run, the inputs kept from fuzzing (tests/fuzzregress/<target>/,
// one file per input that once found a fault) and the seed corpora, through the same checks the
// fuzz targets run. A kept input must no longer break its check; every seed must be accepted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/ClientCheck.h"
#include "fuzz/FuzzChecks.h"
#include "fuzz/GatewayCheck.h"
#include "fuzz/HubCheck.h"
#include "fuzz/PatternCheck.h"
#include "fuzz/Seeds.h"
#include "fuzz/SessionCheck.h"
#include "fuzz/ViewCheck.h"
#include "tests/support/CaptureStdout.h"

namespace {

typedef fuzzcheck::Outcome (*CheckFunc)(const uint8_t *, size_t);

struct Target {
   const char * name;  // the fuzz target, and the folder of its kept inputs
   CheckFunc check;
   std::vector<fuzzseeds::Seed> (*seeds)();
};

std::vector<fuzzseeds::Seed> FieldArraySeeds()
{
   return fuzzseeds::FieldArraySeeds(fuzzcheck::kArrayTypeCodes, fuzzcheck::kNumArrayTypeCodes);
}

const Target kTargets[] = {
   {"fuzz_string", fuzzcheck::CheckStringUnflatten, fuzzseeds::StringSeeds},
   {"fuzz_message", fuzzcheck::CheckMessageUnflatten, fuzzseeds::MessageSeeds},
   {"fuzz_message_view", fuzzcheck::CheckMessageView, fuzzseeds::MessageViewSeeds},
   {"fuzz_field_array", fuzzcheck::CheckFieldArrayUnflatten, FieldArraySeeds},
   {"fuzz_gateway", fuzzcheck::CheckGatewayDoInput, fuzzseeds::GatewaySeeds},
   {"fuzz_pattern", fuzzcheck::CheckPathPattern, fuzzseeds::PatternSeeds},
   {"fuzz_session", fuzzcheck::CheckClientSession, fuzzseeds::SessionSeeds},
   {"fuzz_hub", fuzzcheck::CheckHubRequests, fuzzseeds::HubSeeds},
   {"fuzz_node_client", fuzzcheck::CheckNodeClient, fuzzseeds::NodeClientSeeds},
};

std::string KeptInputsFolder(const char * target)
{
   return std::filesystem::path(__FILE__).parent_path().string() + "/" + target;
}

std::vector<uint8_t> ReadFile(const std::filesystem::path & path)
{
   std::ifstream in(path, std::ios::binary);
   return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a check with whatever the code under test prints kept out of the test's output.
fuzzcheck::Outcome RunQuietly(CheckFunc check, const std::vector<uint8_t> & bytes)
{
   fuzzcheck::Outcome outcome = fuzzcheck::OUTCOME_BROKEN;
   testsupport::CapturedStdout([&] { outcome = check(bytes.data(), bytes.size()); });
   return outcome;
}

}  // namespace

TEST(FuzzRegression, KeptInputsNoLongerBreakTheirChecks)
{
   for (const Target & t : kTargets)
   {
      const std::string folder = KeptInputsFolder(t.name);
      if (!std::filesystem::is_directory(folder)) continue;
      for (const auto & entry : std::filesystem::directory_iterator(folder))
      {
         if (!entry.is_regular_file()) continue;
         EXPECT_NE(fuzzcheck::OUTCOME_BROKEN, RunQuietly(t.check, ReadFile(entry.path()))) << entry.path();
      }
   }
}

TEST(FuzzRegression, EverySeedIsAccepted)
{
   for (const Target & t : kTargets)
   {
      for (const fuzzseeds::Seed & seed : t.seeds())
      {
         EXPECT_EQ(fuzzcheck::OUTCOME_ACCEPTED, RunQuietly(t.check, seed.bytes)) << t.name << "/" << seed.name;
      }
   }
}
