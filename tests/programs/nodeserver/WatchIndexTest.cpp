// The watch index reports exactly the watches whose patterns match a path.
#include <gtest/gtest.h>

#include <algorithm>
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

TEST(WatchIndex, WatchersOfOneTextAreEachReportedOnceForOneMatchOfIt)
{
   // Runs of one text filed together, split by other texts of the same bucket and by removals
   // in their middle: every entry of a matching text is reported once, and each run is matched
   // once.
   const std::vector<std::string> filed = {
      "/*/*/fan", "/*/*/fan", "/*/*/fan", "/a/*/fan", "/*/*/fan", "/*/*/fan", "/*/b/fan", "/*/*/fan"};
   WatchIndex index;
   std::vector<std::unique_ptr<WatchEntry>> entries;
   for (const std::string & p : filed)
   {
      entries.emplace_back(new WatchEntry);
      ASSERT_EQ(B_NO_ERROR, entries.back()->pattern.SetPattern(p.data(), (uint32) p.size()));
      ASSERT_EQ(B_NO_ERROR, index.Add(*entries.back()));
   }
   const auto reported = [&](const std::string & path) {
      std::vector<const WatchEntry *> seen;
      index.ForEachMatch(path.c_str(), (uint32) path.size(), [&](WatchEntry & e) { seen.push_back(&e); });
      std::sort(seen.begin(), seen.end());
      return seen;
   };
   std::vector<bool> isFiled(entries.size(), true);
   const auto expected = [&](const std::string & path) {
      std::vector<const WatchEntry *> out;
      for (size_t i = 0; i < entries.size(); i++)
         if (isFiled[i] && entries[i]->pattern.Matches(path.c_str())) out.push_back(entries[i].get());
      std::sort(out.begin(), out.end());
      return out;
   };
   EXPECT_EQ(expected("/x/b/fan"), reported("/x/b/fan"));
   EXPECT_EQ(7u, reported("/x/b/fan").size());
   // Filed at the head, newest first: /*/*/fan, /*/b/fan, two /*/*/fan, /a/*/fan, three /*/*/fan.
   EXPECT_EQ(5u, index.GetLastCandidates());
   EXPECT_EQ(expected("/a/y/fan"), reported("/a/y/fan"));
   EXPECT_EQ(expected("/x/y/fan"), reported("/x/y/fan"));
   EXPECT_EQ(6u, reported("/x/y/fan").size());
   EXPECT_TRUE(reported("/x/y/fun").empty());

   index.Remove(*entries[1]);
   index.Remove(*entries[3]);
   isFiled[1] = isFiled[3] = false;
   EXPECT_EQ(expected("/x/y/fan"), reported("/x/y/fan"));
   EXPECT_EQ(5u, reported("/x/y/fan").size());
   EXPECT_EQ(expected("/a/b/fan"), reported("/a/b/fan"));
   EXPECT_EQ(6u, reported("/a/b/fan").size());
   for (size_t i = 0; i < entries.size(); i++)
      if ((i != 1) && (i != 3)) index.Remove(*entries[i]);
   EXPECT_TRUE(reported("/x/b/fan").empty());
}
