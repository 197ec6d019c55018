// Writes the seed corpus of every fuzz target: make_fuzz_seeds <folder> creates
// <folder>/<target>/<seed name> for each seed of fuzz/Seeds.h. Exit status 1 when a file cannot
// be written.
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "FuzzChecks.h"
#include "Seeds.h"
#include "norvex/system/SetupSystem.h"

namespace {

// Creates only the last component of path, so its parent must exist already. EEXIST counts as
// success, which lets a second run reuse the same folders; if a plain file holds the name, the
// failure shows up later, when something is created beneath it.
bool MakeFolder(const std::string & path)
{
   return (mkdir(path.c_str(), 0755) == 0) || (errno == EEXIST);
}

// Stops at the first failure and leaves the files already written. A file of the same name is
// overwritten, while others in the folder stay.
bool WriteSeeds(const std::string & root, const char * target, const std::vector<fuzzseeds::Seed> & seeds)
{
   const std::string folder = root + "/" + target;
   if (!MakeFolder(folder)) return false;
   for (const fuzzseeds::Seed & seed : seeds)
   {
      const std::string path = folder + "/" + seed.name;
      FILE * f = fopen(path.c_str(), "wb");
      if (f == nullptr) return false;
      const bool ok = (fwrite(seed.bytes.data(), 1, seed.bytes.size(), f) == seed.bytes.size());
      // fclose comes first so that the file is closed even after a short write; it also flushes
      // buffered bytes, so a full disk may show only here.
      if ((fclose(f) != 0) || !ok) return false;
   }
   return true;
}

}  // namespace

int main(int argc, char ** argv)
{
   norvex::CompleteSetupSystem css;
   if (argc != 2)
   {
      fprintf(stderr, "usage: %s <folder>\n", argv[0]);
      return 2;
   }
   const std::string root = argv[1];
   // The root must come first, since each target folder is made directly inside it; the first
   // failure skips all later targets.
   const bool ok = MakeFolder(root) && WriteSeeds(root, "fuzz_string", fuzzseeds::StringSeeds()) &&
      WriteSeeds(root, "fuzz_message", fuzzseeds::MessageSeeds()) &&
      WriteSeeds(root, "fuzz_message_view", fuzzseeds::MessageViewSeeds()) &&
      WriteSeeds(root, "fuzz_field_array",
         fuzzseeds::FieldArraySeeds(fuzzcheck::kArrayTypeCodes, fuzzcheck::kNumArrayTypeCodes)) &&
      WriteSeeds(root, "fuzz_gateway", fuzzseeds::GatewaySeeds()) &&
      WriteSeeds(root, "fuzz_pattern", fuzzseeds::PatternSeeds()) &&
      WriteSeeds(root, "fuzz_session", fuzzseeds::SessionSeeds()) &&
      WriteSeeds(root, "fuzz_hub", fuzzseeds::HubSeeds()) &&
      WriteSeeds(root, "fuzz_node_client", fuzzseeds::NodeClientSeeds());
   if (!ok)
   {
      fprintf(stderr, "%s: cannot write seeds under %s\n", argv[0], root.c_str());
      return 1;
   }
   return 0;
}
