// The one-include header compiles on its own and brings in the whole public interface.
#include "norvex/norvex.h"

#include <gtest/gtest.h>

TEST(NorvexHeader, BringsInTheWholeInterface)
{
   norvex::Message m(1);
   EXPECT_EQ(norvex::B_NO_ERROR, m.AddString("s", "x"));
   norvex::MessageIOGateway gateway;
   EXPECT_FALSE(gateway.HasBytesToOutput());
}

#include <filesystem>
#include <fstream>
#include <sstream>

TEST(NorvexHeader, IncludesEveryPublicHeader)
{
   const std::filesystem::path src = std::filesystem::path(NORVEX_SOURCE_DIR) / "norvex";
   std::ifstream in(src / "norvex.h");
   std::stringstream ss;
   ss << in.rdbuf();
   const std::string text = ss.str();
   for (const auto & entry : std::filesystem::recursive_directory_iterator(src))
   {
      const std::string rel = std::filesystem::relative(entry.path(), src).generic_string();
      if ((entry.path().extension() != ".h") || (rel == "norvex.h")) continue;
      EXPECT_NE(std::string::npos, text.find("#include \"norvex/" + rel + "\"")) << rel << " is missing from norvex.h";
   }
}

#include <map>
#include <regex>
#include <set>

// The library's folders in layers: a file includes only from its own layer or those below, but
// for the arrows the README names (the out-of-memory report of support/ goes to log/), and
// a quoted include in the library names a library header (never a program's or a test's).
TEST(NorvexHeader, EveryIncludeKeepsToTheLayers)
{
   const std::map<std::string, int> layer = {{"platform", 1}, {"support", 1}, {"util", 2}, {"log", 2}, {"message", 3},
      {"io", 4}, {"iogateway", 4}, {"net", 4}, {"system", 5}, {"server", 6}, {"client", 6}, {"nodequery", 6}};
   const std::set<std::pair<std::string, std::string>> backArrows = {{"support", "log"}};
   const std::filesystem::path root = std::filesystem::path(NORVEX_SOURCE_DIR) / "norvex";
   const std::regex include("^\\s*#\\s*include\\s*\"([^\"]+)\"");
   for (const auto & entry : std::filesystem::recursive_directory_iterator(root))
   {
      const std::string rel = std::filesystem::relative(entry.path(), root).generic_string();
      const size_t slash = rel.find('/');
      if ((!entry.is_regular_file()) || (slash == std::string::npos)) continue;  // norvex.h includes everything
      const std::string folder = rel.substr(0, slash);
      ASSERT_EQ(1u, layer.count(folder)) << folder << "/ has no layer";
      std::ifstream in(entry.path());
      std::string line;
      while (std::getline(in, line))
      {
         std::smatch m;
         if (!std::regex_search(line, m, include)) continue;
         const std::string target = m[1];
         EXPECT_EQ(0u, target.rfind("norvex/", 0)) << rel << " includes " << target << ", which is not the library's";
         if (target.rfind("norvex/", 0) != 0) continue;
         const std::string to = target.substr(7, target.find('/', 7) - 7);
         if ((to == folder) || (layer.count(to) == 0)) continue;
         EXPECT_TRUE((layer.at(to) <= layer.at(folder)) || (backArrows.count({folder, to}) > 0))
            << rel << " (layer " << layer.at(folder) << ") includes " << target << " (layer " << layer.at(to) << ")";
      }
   }
}
