// The watch index reports exactly the watches whose patterns match a path.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "programs/nodeserver/WatchIndex.h"

using namespace norvex;

namespace {

std::set<std::string> Matches(const WatchIndex & index, const std::string & path)
{
   std::set<std::string> out;
   index.ForEachMatch(path.c_str(), (uint32) path.size(), [&](WatchEntry & e) { out.insert(e.pattern.GetText()); });
   return out;
}

}  // namespace

TEST(WatchIndex, ReportsWhatTheMatcherMatchesAndNothingElse)
{
   const std::vector<std::string> patterns = {"/*", "/*/*", "/*/*/*", "/a", "/a/*", "/*/b", "/a/b", "/a/b/c", "/*/*/c",
      "/a/*/c", "/[ab]/b", "/a?/b", "/*/b/*", "/x\\*/b", "/a/b/c/d"};
   const std::vector<std::string> paths = {
      "/a", "/b", "/a/b", "/b/b", "/ab/b", "/a/c", "/a/b/c", "/q/b/c", "/a/x/c", "/x*/b", "/a/b/c/d", "/c"};
   WatchIndex index;
   std::vector<std::unique_ptr<WatchEntry>> entries;
   for (const std::string & p : patterns)
   {
      entries.emplace_back(new WatchEntry);
      ASSERT_EQ(B_NO_ERROR, entries.back()->pattern.SetPattern(p.data(), (uint32) p.size())) << p;
      ASSERT_EQ(B_NO_ERROR, index.Add(*entries.back()));
   }
   EXPECT_EQ(patterns.size(), index.GetNumEntries());
   auto expected = [&](const std::string & path, size_t skip) {
      std::set<std::string> out;
      for (size_t i = 0; i < entries.size(); i++)
         if ((i % 3 != skip) && entries[i]->pattern.Matches(path.c_str())) out.insert(patterns[i]);
      return out;
   };
   for (const std::string & path : paths) EXPECT_EQ(expected(path, 3), Matches(index, path)) << path;

   // Take every third out (heads, middles and ends of buckets alike): the rest stay exact.
   for (size_t i = 0; i < entries.size(); i += 3) index.Remove(*entries[i]);
   for (const std::string & path : paths) EXPECT_EQ(expected(path, 0), Matches(index, path)) << path;
   for (size_t i = 0; i < entries.size(); i++)
      if (i % 3 != 0) index.Remove(*entries[i]);
   EXPECT_EQ(0u, index.GetNumEntries());
   EXPECT_TRUE(Matches(index, "/a/b").empty());
}

TEST(WatchIndex, OneChangeLooksOnlyAtPatternsThatCanMatchIt)
{
   // A thousand watchers of other clients' nodes: a change of /h/1/port is matched against
   // the few patterns filed under its segments, not against all of them.
   WatchIndex index;
   std::vector<std::unique_ptr<WatchEntry>> entries;
   for (int i = 0; i < 1000; i++)
   {
      const std::string p = "/h/" + std::to_string(i) + "/*";
      entries.emplace_back(new WatchEntry);
      ASSERT_EQ(B_NO_ERROR, entries.back()->pattern.SetPattern(p.data(), (uint32) p.size()));
      ASSERT_EQ(B_NO_ERROR, index.Add(*entries.back()));
   }
   EXPECT_EQ((std::set<std::string>{"/h/1/*"}), Matches(index, "/h/1/port"));
   EXPECT_EQ(1u, index.GetLastCandidates());
   EXPECT_TRUE(Matches(index, "/h/1000/port").empty());
}
