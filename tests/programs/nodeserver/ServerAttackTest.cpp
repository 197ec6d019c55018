// nodeserver under attack, end to end: each case runs the real server with a bystander asking
// it a question every tenth of a second from start to end, whose every answer must come
// complete, correct and without a long wait (bounded generously, for a loaded machine; the
// benchmark gives the figures), while an attacker from another address does its worst:
// connections that say nothing, requests full of empty byte runs that are never read, input
// ended right after the requests, a flood of sync requests in one write, clients that never
// read, field names built to collide in the ELF hash. The server must answer what it owes, bound what it holds, drop what it must with one
// log line each, and keep its warnings few.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <vector>

#include "norvex/server/SessionGateway.h"
#include "tests/support/Attacks.h"
#include "tests/support/CollidingNames.h"
#include "tests/support/LogText.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/ServerHarness.h"

using namespace e2e;
using attacks::Bystander;
using attacks::BystanderAnswer;
using attacks::Clients;
using attacks::kAttackerAddress;
using attacks::kBystanderPattern;

namespace {

// The longest a bystander's answer may take under attack: far beyond what a served client
// waits, far below the seconds a starved one would. Counted without the time that the server
// and the bystander waited for a CPU (Bystander::WatchServer), so that a machine busy with
// other work does not stretch it.
const double kPromptMillis = 10000;

void ExpectServedThroughout(Bystander & bystander)
{
   bystander.StopAfter(3);
   const Bystander::Figures f = bystander.GetFigures();
   EXPECT_GE(f.answers, 3u);
   EXPECT_EQ(0u, f.wrong);
   EXPECT_EQ(0u, f.failed);
   EXPECT_LT(f.worstGivenMillis, kPromptMillis)
      << "median " << f.medianMillis << " ms, worst " << f.worstMillis << " ms with the waits for a CPU";
}

// Lines of text holding part.
size_t CountLines(const std::string & text, const std::string & part)
{
   size_t n = 0;
   for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
   return n;
}

}  // namespace

TEST(ServerAttack, IdleConnectionsNeitherLockOutNewClientsNorFloodTheLog)
{
   ServerProcess server;
   ASSERT_TRUE(server.Start({"--generate", "1000", "100", "--idle-timeout", "3", "--console-level", "debug"}));
   Bystander bystander(server.Port(), kBystanderPattern, BystanderAnswer());
   bystander.WatchServer(server.Pid());
   ASSERT_TRUE(bystander.Start());

   // More than one address may hold (1024); the rest are refused at once, not left waiting.
   const Clients idle = attacks::IdleConnections(server.Port(), 1030, kAttackerAddress);
   ASSERT_EQ(1030u, idle.size());
   EXPECT_TRUE(attacks::WaitUntilClosedByServer(idle, 6));
   // Newcomers from elsewhere are served meanwhile.
   for (int i = 0; i < 3; i++)
   {
      const ProgramResult r = RunNodePeek(server.Port(), "node7");
      EXPECT_EQ(0, r.exitStatus);
      EXPECT_EQ(1000u, ListedLines(r.out).size()) << r.out;
   }
   // Once idle for the timeout, every one of them is dropped.
   EXPECT_TRUE(attacks::WaitUntilClosedByServer(idle, 1030));
   ExpectServedThroughout(bystander);

   EXPECT_EQ(0, server.Stop(SIGTERM));
   const std::string log = testsupport::WithoutPreambleTimes(server.Output());
   // Each drop and refusal is logged once, at its own level only a few a second.
   EXPECT_EQ(1024u, CountLines(log, " dropped: idle (nothing moved for 3 s)"));
   EXPECT_LE(CountLines(log, "[I] Session #"), 20u);
   EXPECT_EQ(
      6u, CountLines(log, "Refused a connection from 127.0.0.2: too many sessions from this address (at most 1024)"));
   EXPECT_LE(CountLines(log, "[W] Refused a connection"), 5u);
   EXPECT_EQ(0u, CountLines(log, "pausing accepts"));
}

TEST(ServerAttack, RequestsFullOfEmptyByteRunsCostTheirSendersNotTheServer)
{
   ServerProcess server;
   ASSERT_TRUE(server.Start({"--generate", "1000", "100", "--console-level", "debug"}, true));
   // Warm up: the first answers allocate the pools and buffers a steady server keeps.
   EXPECT_EQ(100000u, ListedLines(RunNodePeek(server.Port()).out).size());
   const long before = server.ResidentKilobytes();
   Bystander bystander(server.Port(), kBystanderPattern, BystanderAnswer());
   bystander.WatchServer(server.Pid());
   ASSERT_TRUE(bystander.Start());

   // 16 requests of 64 KB each, some 16,000 empty byte runs apiece, never reading: the first
   // request costs each sender its connection.
   const Clients large = attacks::RawItemFlooders(server.Port(), 50, 16, 16000, kAttackerAddress);
   ASSERT_EQ(50u, large.size());
   usleep(500000);
   const long withLarge = server.ResidentKilobytes();
   EXPECT_TRUE(attacks::WaitUntilClosedByServer(large, 50));
   // Requests just within the limit are read while there is room, and their senders held to
   // what the limits allow.
   const Clients within = attacks::RawItemFlooders(server.Port(), 50, 16, 250, kAttackerAddress + 1);
   ASSERT_EQ(50u, within.size());
   usleep(500000);
   const long withWithin = server.ResidentKilobytes();
   EXPECT_EQ(0, attacks::CountClosedByServer(within));
   ExpectServedThroughout(bystander);
   // Held as they came, the large requests would take some 12 MB per sender; a sender within
   // the limits holds its waiting requests and the two answers waiting for it, some hundreds
   // of kilobytes.
   printf("resident memory: %ld kB warm, %ld kB with 50 large senders, %ld kB with 50 more within the limit\n", before,
      withLarge, withWithin);
   if (testsupport::kResidentMemoryIsTheProgramsOwn)
   {
      EXPECT_LT(withLarge - before, 16 * 1024);
      EXPECT_LT(withWithin - before, 64 * 1024);
   }

   EXPECT_EQ(0, server.Stop(SIGTERM));
   EXPECT_EQ(50u, CountLines(server.Output(), " dropped: request too large (more than 256 fields and items)"));
}

TEST(ServerAttack, EndOfInputIsTheEndOfRequestsNotOfAnswers)
{
   ServerProcess server;
   ASSERT_TRUE(server.Start({"--generate", "200", "100"}));
   Bystander bystander(server.Port(), kBystanderPattern, BystanderAnswer());
   bystander.WatchServer(server.Pid());
   ASSERT_TRUE(bystander.Start());
   const std::vector<std::string> everything = GeneratedPaths(200, 100);
   const struct {
      const char * what;
      std::vector<std::string> patterns;
      size_t names;
   } cases[] = {
      {"a small answer", {kBystanderPattern}, 11},
      {"a large answer", {"/*/*"}, everything.size()},
      {"three queries", {"/host1/*", "/*/*", "/host2/node9"}, 100 + everything.size() + 1},
   };
   for (const auto & c : cases)
   {
      TestClient client;
      ASSERT_TRUE(client.Connect(server.Port(), 0, kAttackerAddress));
      std::string bytes;
      for (const auto & p : c.patterns) bytes += attacks::QueryFrame(p) + attacks::SyncRequestFrame();
      ASSERT_TRUE(client.SendRaw(bytes)) << c.what;
      ASSERT_EQ(0, shutdown(client.Socket(), SHUT_WR)) << c.what;
      // Everything owed comes, then the server closes.
      client.PumpUntilClosed();
      EXPECT_EQ(c.patterns.size(), client.SyncReplies()) << c.what;
      EXPECT_EQ(c.names, client.Names().size()) << c.what;
      if (c.names == everything.size())
      {
         EXPECT_TRUE(client.Names() == everything) << c.what;
      }
   }
   ExpectServedThroughout(bystander);
   EXPECT_EQ(0, server.Stop(SIGTERM));
}

TEST(ServerAttack, ASyncFloodInOneWriteQueuesNoMoreThanSixteenRequests)
{
   ServerProcess server;
   ASSERT_TRUE(server.Start({"--generate", "1000", "100"}));
   Bystander bystander(server.Port(), kBystanderPattern, BystanderAnswer());
   bystander.WatchServer(server.Pid());
   ASSERT_TRUE(bystander.Start());

   // A query whose answer (10 MB) the client does not read, then 3,000 sync requests.
   TestClient flood;
   ASSERT_TRUE(flood.Connect(server.Port(), 4096, kAttackerAddress));
   const std::string query = attacks::QueryFrame("/*/*"), sync = attacks::SyncRequestFrame();
   std::string bytes = query;
   for (int i = 0; i < 3000; i++) bytes += sync;
   ASSERT_EQ(bytes.size(), attacks::WriteWhatFits(flood.Socket(), bytes, 5000));

   // The query and 15 sync requests make the 16 a client may have waiting; the rest must stay
   // unread: in the sockets, or at most one read-ahead area of it in the server.
   const long long consumed = (long long) (query.size() + 15 * sync.size());
   const long long expectUnread = (long long) bytes.size() - consumed;
   const long long end = NowMillis() + kHangGuardMillis;
   long long unread = attacks::BytesUnreadByServer(flood.Socket(), server.Port());
   if (unread < 0) GTEST_SKIP() << "no /proc/net/tcp to tell what the server has read";
   while ((unread > expectUnread) && (NowMillis() < end))
   {
      usleep(10000);
      unread = attacks::BytesUnreadByServer(flood.Socket(), server.Port());
   }
   usleep(500000);  // it stays so
   const long long readAhead = attacks::BytesUnreadByServer(flood.Socket(), server.Port());
   EXPECT_LE(readAhead, expectUnread);
   EXPECT_GE(readAhead, expectUnread - (long long) norvex::SessionAreas::READ_AREA_SIZE);

   // Read at last, everything is answered, in order.
   const int wide = 4 * 1024 * 1024;
   setsockopt(flood.Socket(), SOL_SOCKET, SO_RCVBUF, &wide, sizeof(wide));
   EXPECT_TRUE(flood.WaitForSyncReplies(3000));
   EXPECT_EQ(3000u, flood.SyncReplies());
   EXPECT_TRUE(flood.Names() == GeneratedPaths(1000, 100));
   ExpectServedThroughout(bystander);
   EXPECT_EQ(0, server.Stop(SIGTERM));
}

TEST(ServerAttack, ClientsThatNeverReadAreDroppedAtTheStallLimit)
{
   ServerProcess server;
   ASSERT_TRUE(server.Start({"--generate", "1000", "100", "--stall-limit", "2", "--console-level", "debug"}));
   Bystander bystander(server.Port(), kBystanderPattern, BystanderAnswer());
   bystander.WatchServer(server.Pid());
   ASSERT_TRUE(bystander.Start());
   const Clients readers = attacks::NonReaders(server.Port(), 20, "/*/*", kAttackerAddress);
   ASSERT_EQ(20u, readers.size());
   EXPECT_TRUE(attacks::WaitUntilClosedByServer(readers, 20));
   ExpectServedThroughout(bystander);
   EXPECT_EQ(0, server.Stop(SIGTERM));
   EXPECT_EQ(20u, CountLines(server.Output(), " dropped: output stalled (no byte written for 2 s)"));
   // Without --stall-limit a user gets a minute, not twenty.
   EXPECT_NE(std::string::npos, RunProgram({NODESERVER_PATH, "--help"}).out.find("(default 60)"));
}

TEST(ServerAttack, FieldNamesBuiltToCollideAreAnsweredLikeAnyOthers)
{
   ServerProcess server;
   ASSERT_TRUE(server.Start({"--generate", "1000", "100", "--console-level", "debug"}));
   Bystander bystander(server.Port(), kBystanderPattern, BystanderAnswer());
   bystander.WatchServer(server.Pid());
   ASSERT_TRUE(bystander.Start());

   // Sync requests of 128 one-value fields whose names share one ELF hash: at the limit of 256
   // fields and values, so each is read, and answered with its fields echoed back in order.
   const std::vector<std::string> names = testsupport::ElfCollidingNames(10);
   auto request = [&](size_t numNames) {
      norvex::Ref<norvex::Message> m = norvex::GetMessageFromPool(norvex::SYNC_REQUEST_WHAT);
      for (size_t i = 0; i < numNames; i++) EXPECT_EQ(norvex::B_NO_ERROR, m->AddInt32(names[i].c_str(), (int32_t) i));
      return m;
   };
   const norvex::Ref<norvex::Message> colliding = request(128);
   const int kClients = 20, kRequests = 50;
   std::vector<std::unique_ptr<TestClient>> clients;
   for (int c = 0; c < kClients; c++)
   {
      clients.emplace_back(new TestClient);
      ASSERT_TRUE(clients.back()->Connect(server.Port(), 0, kAttackerAddress));
      if (c == 0) clients.back()->KeepReceivedMessages();
      for (int r = 0; r < kRequests; r++) clients.back()->Send(colliding);
   }
   for (auto & client : clients) EXPECT_TRUE(client->WaitForSyncReplies(kRequests));
   ASSERT_EQ((size_t) kRequests, clients[0]->Received().size());
   std::vector<std::string> echoed;
   for (const char * name : static_cast<const norvex::Message &>(*clients[0]->Received()[0]).FieldNames())
      echoed.push_back(name);
   EXPECT_TRUE(echoed == std::vector<std::string>(names.begin(), names.begin() + 128));

   // 1,024 of them in one request (40 KB) are far past the limit: refused, its sender dropped.
   TestClient greedy;
   ASSERT_TRUE(greedy.Connect(server.Port(), 0, kAttackerAddress));
   greedy.Send(request(1024));
   EXPECT_TRUE(greedy.Flush());
   EXPECT_TRUE(greedy.WaitForServerClose());

   ExpectServedThroughout(bystander);
   EXPECT_EQ(0, server.Stop(SIGTERM));
   EXPECT_EQ(1u, CountLines(server.Output(), " dropped: request too large (more than 256 fields and items)"));
}
