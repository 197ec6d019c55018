// nodeserver under sustained use: 10,000 sequential queries must leave its resident memory
// flat, 500 clients running query and sync loops side by side must each get every answer
// complete and correct, and 10,000 clients connected at once must all be answered. The figures (resident memory along the way, queries per second, the
// slowest answer) are printed for the record; the only limits on time are hang guards.
#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/Attacks.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/ServerHarness.h"

using namespace e2e;

namespace {

const int kHosts = 20;
const int kNodesPerHost = 10;

std::string HostName(int h)
{
   return "/host" + std::to_string(h);
}

// The patterns the clients take turns with, and what the generated tree answers to each, in
// tree order (host by host, nodes in order).
struct Question {
   std::string pattern;
   std::vector<std::string> answer;
};

std::vector<Question> Questions()
{
   std::vector<Question> q(4);
   q[0].pattern = "/*/*";
   q[1].pattern = "/host3/*";
   q[2].pattern = "/*/node7";
   q[3].pattern = "/nohost/*";
   for (int h = 0; h < kHosts; h++)
   {
      for (int n = 0; n < kNodesPerHost; n++)
      {
         const std::string path = HostName(h) + "/node" + std::to_string(n);
         q[0].answer.push_back(path);
         if (h == 3) q[1].answer.push_back(path);
         if (n == 7) q[2].answer.push_back(path);
      }
   }
   return q;
}

bool StartServer(ServerProcess & server)
{
   return server.Start({"--generate", std::to_string(kHosts), std::to_string(kNodesPerHost)}, true);
}

// One client's conversation: a query and its sync request at a time, the answer checked when
// the sync reply has come.
class Asker {
public:
   explicit Asker(uint32_t first) : _next(first) {}

   bool Connect(uint16_t port) { return _client.Connect(port); }

   void Ask(const std::vector<Question> & questions)
   {
      _asked = _next++ % questions.size();
      _namesBefore = _client.Names().size();
      _sentAt = NowMillis();
      _client.SendQuery(questions[_asked].pattern);
   }

   // Moves bytes; true when the answer to the question asked is complete.
   bool Answered()
   {
      _client.Pump();
      return _client.SyncReplies() > _answers;
   }

   // Checks the answer that has come and returns how long it took, in milliseconds.
   long long TakeAnswer(const std::vector<Question> & questions, bool & correct)
   {
      _answers++;
      const std::vector<std::string> & names = _client.Names();
      const std::vector<std::string> got(names.begin() + (long) _namesBefore, names.end());
      correct = (_client.SyncReplies() == _answers) && (got == questions[_asked].answer);
      return NowMillis() - _sentAt;
   }

   // No more questions for this client.
   void Finish() { _finished = true; }
   bool Finished() const { return _finished; }

   TestClient & Client() { return _client; }
   uint32_t Answers() const { return _answers; }

private:
   TestClient _client;
   uint32_t _next;
   size_t _asked = 0;
   size_t _namesBefore = 0;
   long long _sentAt = 0;
   uint32_t _answers = 0;
   bool _finished = false;
};

}  // namespace

TEST(ServerEndurance, TenThousandSequentialQueriesKeepResidentMemoryFlat)
{
   ServerProcess server;
   ASSERT_TRUE(StartServer(server));
   const std::vector<Question> questions = Questions();

   const int kQueries = 10000;
   const int kQueriesPerConnection = 10;  // new connections all along, as well as queries
   std::vector<long> rss;  // resident kilobytes after every 1,000 queries
   int wrong = 0;
   for (int done = 0; done < kQueries;)
   {
      Asker asker((uint32_t) done);
      ASSERT_TRUE(asker.Connect(server.Port()));
      for (int i = 0; i < kQueriesPerConnection; i++, done++)
      {
         asker.Ask(questions);
         ASSERT_TRUE(asker.Client().WaitForSyncReplies(asker.Answers() + 1)) << "query " << done;
         bool correct = false;
         (void) asker.TakeAnswer(questions, correct);
         if (!correct) wrong++;
         if ((done + 1) % 1000 == 0) rss.push_back(server.ResidentKilobytes());
      }
   }
   EXPECT_EQ(0, wrong);

   // The first thousand queries warm the pools and buffers a steady server keeps.
   const long warm = rss[0];
   const long peak = *std::max_element(rss.begin(), rss.end());
   std::string series;
   for (long kb : rss) series += " " + std::to_string(kb);
   printf("nodeserver resident memory (kB) after each 1,000 of %d queries:%s\n", kQueries, series.c_str());
   printf("growth after warm-up: %ld kB (%.1f bytes per query)\n", rss.back() - warm,
      (double) (rss.back() - warm) * 1024.0 / (kQueries - 1000));
   RecordProperty("RssWarmKilobytes", (int) warm);
   RecordProperty("RssLastKilobytes", (int) rss.back());
   // A leak of as little as 64 bytes per query would add some 560 kB over the 9,000 queries.
   // Under a sanitizer the figure is its allocator's (AddressSanitizer keeps a region per size
   // class, which the mix of frame sizes fills to a level of its own); leaks there are
   // LeakSanitizer's to find.
   if (testsupport::kResidentMemoryIsTheProgramsOwn)
   {
      EXPECT_LT(peak - warm, 512) << "resident memory grew:" << series;
   }
   EXPECT_EQ(0, server.Stop(SIGTERM));
}

TEST(ServerEndurance, FiveHundredClientsInQueryLoopsGetEveryAnswerComplete)
{
   EnsureDescriptorLimit(2048);
   ServerProcess server;
   ASSERT_TRUE(StartServer(server));
   const std::vector<Question> questions = Questions();

   const int kClients = 500;
   const long long kRunMillis = 10000;  // the loops' running time
   const uint32_t kMaxQueriesPerClient = 400;  // and their bound in count
   std::vector<std::unique_ptr<Asker>> askers;
   for (int i = 0; i < kClients; i++)
   {
      askers.emplace_back(new Asker((uint32_t) i));
      ASSERT_TRUE(askers.back()->Connect(server.Port())) << "client " << i;
   }

   const long long start = NowMillis();
   const long long stopAsking = start + kRunMillis;
   for (auto & a : askers) a->Ask(questions);
   int outstanding = kClients;
   long long slowest = 0, lastProgress = start;
   uint64_t answers = 0, wrong = 0;
   while ((outstanding > 0) && (NowMillis() - lastProgress < kHangGuardMillis))
   {
      std::vector<struct pollfd> fds;
      for (auto & a : askers)
      {
         fds.push_back({a->Client().Socket(), (short) (POLLIN | (a->Client().HasBytesToOutput() ? POLLOUT : 0)), 0});
      }
      poll(fds.data(), fds.size(), 100);
      for (size_t i = 0; i < askers.size(); i++)
      {
         Asker & a = *askers[i];
         if ((fds[i].revents == 0) || a.Finished() || !a.Answered()) continue;
         bool correct = false;
         slowest = std::max(slowest, a.TakeAnswer(questions, correct));
         answers++;
         if (!correct) wrong++;
         lastProgress = NowMillis();
         if ((lastProgress < stopAsking) && (a.Answers() < kMaxQueriesPerClient)) a.Ask(questions);
         else
         {
            a.Finish();
            outstanding--;
         }
      }
   }
   const double seconds = (double) (NowMillis() - start) / 1000.0;
   ASSERT_EQ(0, outstanding) << "answers stopped coming";
   EXPECT_EQ(0u, wrong);
   EXPECT_GE(answers, (uint64_t) kClients);
   printf("%d clients: %llu answers in %.1f s, %.0f queries per second, slowest answer %lld ms\n", kClients,
      (unsigned long long) answers, seconds, (double) answers / seconds, slowest);
   RecordProperty("QueriesPerSecond", (int) ((double) answers / seconds));
   RecordProperty("SlowestAnswerMillis", (int) slowest);

   // Still serving exactly, with all 500 connected.
   const ProgramResult r = RunNodePeek(server.Port(), "node7");
   EXPECT_EQ(0, r.exitStatus);
   EXPECT_EQ(AsListed(questions[2].answer), ListedLines(r.out));
   askers.clear();
   EXPECT_EQ(0, server.Stop(SIGTERM));
}

TEST(ServerEndurance, TenThousandClientsConnectedAtOnceAreAllAnswered)
{
   const int kClients = 10000;
   // This process holds one descriptor per client, and so does the server.
   const rlim_t needed = kClients + 200;
   EnsureDescriptorLimit(needed);
   struct rlimit rl;
   ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl));
   if (rl.rlim_cur < needed)
   {
      GTEST_SKIP() << "the descriptor limit allows " << (unsigned long long) rl.rlim_cur << " open files, " << needed
                   << " are needed for " << kClients << " clients";
   }
   ServerProcess server;
   ASSERT_TRUE(StartServer(server));
   const long idle = server.ResidentKilobytes();

   // From 20 addresses, 500 each, so that no one address holds more than the server allows.
   attacks::Crowd crowd;
   ASSERT_TRUE(crowd.Connect(server.Port(), kClients, 20));
   const std::vector<Question> questions = Questions();
   EXPECT_EQ(kClients, crowd.AskAllOnce(questions[1].pattern, questions[1].answer));
   const long connected = server.ResidentKilobytes();
   EXPECT_EQ(kClients, crowd.AskAllOnce(questions[2].pattern, questions[2].answer));
   // An answer of 200 nodes each (a result of some 9 KB): what a session keeps afterwards does
   // not grow with the largest answer it was sent.
   EXPECT_EQ(kClients, crowd.AskAllOnce(questions[0].pattern, questions[0].answer));
   const long afterLarge = server.ResidentKilobytes();
   if (testsupport::kResidentMemoryIsTheProgramsOwn)
   {
      EXPECT_LT((afterLarge - connected) * 1024 / kClients, 4096) << connected << " kB, then " << afterLarge << " kB";
   }

   // With all of them connected, nodepeek is served too.
   const ProgramResult r = RunNodePeek(server.Port(), "node7");
   EXPECT_EQ(0, r.exitStatus);
   EXPECT_EQ(AsListed(questions[2].answer), ListedLines(r.out));
   printf("%d clients answered; resident memory %ld kB before them, %ld kB with them (%.1f kB a client)\n", kClients,
      idle, connected, (double) (connected - idle) / kClients);
   EXPECT_EQ(0, server.Stop(SIGTERM));
}
