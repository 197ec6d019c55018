// nodeserver facing a query whose matching is as costly as a pattern can make it: a 2 KB
// segment "*aaaa...b" against names of 4,000 characters, millions of matcher steps for every
// name. The server does that work a bounded share at a time, so a bystander querying every
// tenth of a second meanwhile gets every answer complete and at once.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/ServerHarness.h"

using namespace e2e;

TEST(CostlyPattern, ABystanderIsAnsweredPromptlyWhileALongMatchRuns)
{
   // 2,000 names of 4,000 characters: at about 4 million steps a name, one such query is many
   // seconds of matching.
   TempDir dir;
   const std::string nodes = dir.File("long-names.txt");
   {
      std::ofstream out(nodes);
      const std::string name(4000, 'a');
      for (int i = 0; i < 2000; i++) out << "/h" << i << "/" << name << "\n";
      out << "/small/a\n/small/b\n/small/c\n";
   }
   ServerProcess server;
   ASSERT_TRUE(server.Start({"--nodes", nodes}));

   TestClient attacker;
   ASSERT_TRUE(attacker.Connect(server.Port()));
   const std::string costly = "/*/*" + std::string(2040, 'a') + "b";
   attacker.SendQuery(costly);
   attacker.SendQuery(costly);
   ASSERT_TRUE(attacker.Flush());
   usleep(100 * 1000);  // the server is at work on it

   TestClient bystander;
   ASSERT_TRUE(bystander.Connect(server.Port()));
   const std::vector<std::string> small = {"/small/a", "/small/b", "/small/c"};
   long long worst = 0;
   const uint32_t rounds = 20;
   for (uint32_t round = 1; round <= rounds; round++)
   {
      const long long start = NowMillis();
      bystander.SendQuery("/small/*");
      ASSERT_TRUE(bystander.WaitForSyncReplies(round)) << "round " << round;
      const long long took = NowMillis() - start;
      if (took > worst) worst = took;
      usleep(100 * 1000);
   }
   // Every answer complete and in order; the slowest one far below the seconds a whole match
   // of the costly query takes (the bound is generous, for a loaded machine).
   std::vector<std::string> expected;
   for (uint32_t round = 0; round < rounds; round++) expected.insert(expected.end(), small.begin(), small.end());
   EXPECT_EQ(expected, bystander.Names());
   EXPECT_LT(worst, 2000) << "the slowest of " << rounds << " answers took " << worst << " ms";

   // The costly query was still being worked on all along, and the server still stops at once.
   attacker.Pump();
   EXPECT_EQ(0u, attacker.SyncReplies());
   EXPECT_TRUE(server.IsAlive());
   EXPECT_EQ(0, server.Stop(SIGTERM));
}
