// nodeserver end to end: the real server process, the real nodepeek, and clients run from the
// test (many at once, stalled ones, garbage senders), over 127.0.0.1 (and ::1 where the
// machine has it).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "norvex/client/MessageClient.h"
#include "norvex/support/Version.h"
#include "tests/support/FrameBytes.h"
#include "tests/support/HexText.h"
#include "tests/support/HostilePeer.h"
#include "tests/support/HubTester.h"
#include "tests/support/Ipv6Loopback.h"
#include "tests/support/LogText.h"
#include "tests/support/RefusedWhileServed.h"
#include "tests/support/ServerHarness.h"

using namespace e2e;
using norvex::Message;
using norvex::Ref;

namespace {

const std::string kSampleTree = NORVEX_SOURCE_DIR "/examples/nodes.txt";

}  // namespace

TEST(NodeServer, NodePeekListsTheSampleTreeExactly)
{
   ServerProcess server;
   ASSERT_TRUE(server.Start({"--nodes", kSampleTree}));
   const ProgramResult r = RunNodePeek(server.Port());
   EXPECT_EQ(0, r.exitStatus);
   std::string expected = "[I] nodepeek: Connecting to [127.0.0.1:" + std::to_string(server.Port()) + "]: Connected!\n";
   for (const auto & line : AsListed(SampleLeafPaths())) expected += line + "\n";
   EXPECT_EQ(expected, testsupport::WithoutPreambleTimes(r.out));
   EXPECT_EQ("", r.err);
}

TEST(NodeServer, NodePeekFiltersByName)
{
   ServerProcess server;
   ASSERT_TRUE(server.Start({"--nodes", kSampleTree}));
   const struct {
      const char * name;
      std::vector<std::string> lines;
   } cases[] = {
      {"memory", {" web-01 memory", " web-02 memory", " cache-01 memory"}},
      {"postgres", {" db-primary postgres", " db-replica postgres"}},
      {"*-lag", {" db-primary replication-lag", " db-replica replication-lag"}},
      {"no-such-node", {}},
   };
   for (const auto & c : cases)
   {
      const ProgramResult r = RunNodePeek(server.Port(), c.name);
      EXPECT_EQ(0, r.exitStatus);
      EXPECT_EQ(c.lines, ListedLines(r.out)) << c.name;
   }
}

TEST(NodeServer, HundredThousandGeneratedNodesAreListedCompletelyInOrder)
{
   ServerProcess server;
   ASSERT_TRUE(server.Start({"--generate", "1000", "100"}));
   const ProgramResult r = RunNodePeek(server.Port());
   EXPECT_EQ(0, r.exitStatus);
   const std::vector<std::string> lines = ListedLines(r.out);
   ASSERT_EQ(100000u, lines.size());
   EXPECT_TRUE(lines == AsListed(GeneratedPaths(1000, 100)));
}

TEST(NodeServer, StalledClientsNeitherHoldUpOthersNorPileUpMemory)
{
   ServerProcess server;
   ASSERT_TRUE(server.Start({"--generate", "2000", "100"}, true));  // an answer of about 10 MB each

   // Warm up (the first answer allocates the pools and buffers a steady server keeps).
   ASSERT_EQ(200000u, ListedLines(RunNodePeek(server.Port()).out).size());
   const long before = server.ResidentKilobytes();

   // Clients that ask for everything and never read, with small receive windows.
   std::vector<std::unique_ptr<TestClient>> stalled;
   for (int i = 0; i < 8; i++)
   {
      stalled.emplace_back(new TestClient);
      ASSERT_TRUE(stalled.back()->Connect(server.Port(), 4096));
      stalled.back()->SendQuery("/*/*");
      ASSERT_TRUE(stalled.back()->Flush());
   }

   // Another client is served completely meanwhile, twice over.
   for (int round = 0; round < 2; round++)
   {
      const ProgramResult r = RunNodePeek(server.Port());
      EXPECT_EQ(0, r.exitStatus);
      EXPECT_EQ(200000u, ListedLines(r.out).size());
   }

   // Had the server assembled the stalled answers, it would hold some 80 MB more by now.
   const long after = server.ResidentKilobytes();
   EXPECT_LT(after - before, 24 * 1024) << "before " << before << " kB, after " << after << " kB";
   EXPECT_TRUE(server.IsAlive());
   EXPECT_EQ(0, server.Stop(SIGTERM));
}

TEST(NodeServer, ClientsWhoseOutputStallsPastTheLimitAreDropped)
{
   ServerProcess server;
   ASSERT_TRUE(server.Start({"--generate", "1000", "100", "--stall-limit", "1", "--console-level", "debug"}));
   TestClient idle;  // connected, nothing to send it: no stall clock runs for it
   ASSERT_TRUE(idle.Connect(server.Port()));
   TestClient stalled;
   ASSERT_TRUE(stalled.Connect(server.Port(), 4096));
   stalled.SendQuery("/*/*");
   ASSERT_TRUE(stalled.Flush());

   const std::string dropped = "dropped: output stalled (no byte written for 1 s)";
   const long long end = NowMillis() + kHangGuardMillis;
   while ((server.Output().find(dropped) == std::string::npos) && (NowMillis() < end)) usleep(10000);
   EXPECT_NE(std::string::npos,
      testsupport::WithoutPreambleTimes(server.Output()).find("[W] Session #2 (127.0.0.1) " + dropped + "\n"))
      << server.Output();
   EXPECT_EQ(std::string::npos, server.Output().find("Session #1 (127.0.0.1) dropped"));

   idle.SendQuery("/host7/node1*");
   ASSERT_TRUE(idle.WaitForSyncReplies(1));
   EXPECT_EQ(11u, idle.Names().size());
   EXPECT_EQ(0, server.Stop(SIGTERM));
}

TEST(NodeServer, ClientsThatLeaveMidAnswerAreDroppedWithoutHarm)
{
   ServerProcess server;
   ASSERT_TRUE(server.Start({"--generate", "1000", "100"}));
   for (int i = 0; i < 5; i++)
   {
      TestClient c;
      ASSERT_TRUE(c.Connect(server.Port()));
      c.SendQuery("/*/*");
      ASSERT_TRUE(c.Flush());
      // Read until the first results have arrived, then hang up.
      const long long end = NowMillis() + kHangGuardMillis;
      while ((c.Results() == 0) && c.Pump() && (NowMillis() < end)) usleep(1000);
      EXPECT_GT(c.Results(), 0u);
      c.Close();
   }
   const ProgramResult r = RunNodePeek(server.Port());
   EXPECT_EQ(100000u, ListedLines(r.out).size());
   EXPECT_EQ(0, server.Stop(SIGTERM));
}

TEST(NodeServer, FiveHundredClientsAtOnceAreAllAnswered)
{
   EnsureDescriptorLimit(2048);
   ServerProcess server;
   ASSERT_TRUE(server.Start({"--nodes", kSampleTree}));

   const int kClients = 500;
   std::vector<std::unique_ptr<TestClient>> clients;
   for (int i = 0; i < kClients; i++)
   {
      clients.emplace_back(new TestClient);
      ASSERT_TRUE(clients.back()->Connect(server.Port())) << "client " << i;
   }
   // All connected; now every one asks, and all conversations run side by side.
   for (int i = 0; i < kClients; i++) clients[i]->SendQuery((i % 2 == 0) ? "/*/*" : "/*/memory");
   const long long end = NowMillis() + kHangGuardMillis;
   int done = 0;
   while ((done < kClients) && (NowMillis() < end))
   {
      std::vector<struct pollfd> fds;
      for (auto & c : clients)
         fds.push_back({c->Socket(), (short) (POLLIN | (c->HasBytesToOutput() ? POLLOUT : 0)), 0});
      poll(fds.data(), fds.size(), 100);
      done = 0;
      for (auto & c : clients)
      {
         if (c->SyncReplies() == 0) c->Pump();
         if (c->SyncReplies() > 0) done++;
      }
   }
   ASSERT_EQ(kClients, done);

   const std::vector<std::string> all = SampleLeafPaths();
   const std::vector<std::string> memory = {"/web-01/memory", "/web-02/memory", "/cache-01/memory"};
   for (int i = 0; i < kClients; i++)
   {
      ASSERT_EQ((i % 2 == 0) ? all : memory, clients[i]->Names()) << "client " << i;
   }

   // With all 500 still connected, nodepeek is served too.
   EXPECT_EQ(AsListed(all), ListedLines(RunNodePeek(server.Port()).out));
   clients.clear();
   EXPECT_EQ(0, server.Stop(SIGTERM));
}

TEST(NodeServer, MoreClientsThanSelectCouldWatchAreServedOrRefusedAtOnce)
{
   // Beyond what a select loop could watch, and beyond the clients one address may hold
   // (1024): every client ends up answered or refused, and the server goes on.
   const int kClients = FD_SETSIZE + 100;
   EnsureDescriptorLimit(kClients + 100);
   ServerProcess server;
   ASSERT_TRUE(server.Start({"--nodes", kSampleTree}));
   std::vector<std::unique_ptr<TestClient>> clients;
   std::vector<bool> finished(kClients, false);
   int answered = 0, closed = 0;
   for (int i = 0; i < kClients; i++)
   {
      clients.emplace_back(new TestClient);
      if (!clients.back()->Connect(server.Port()))
      {
         // A client past the limit may be reset before its connect returns: refused too.
         ASSERT_EQ(ECONNRESET, clients.back()->ConnectError()) << "client " << i;
         ASSERT_GE(i, 1024) << "client " << i;
         closed++;
         finished[i] = true;
         continue;
      }
      clients.back()->SendQuery("/*/memory");
   }
   const long long end = NowMillis() + kHangGuardMillis;
   while ((answered + closed < kClients) && (NowMillis() < end))
   {
      std::vector<struct pollfd> fds;
      for (int i = 0; i < kClients; i++)
      {
         if (!finished[i])
            fds.push_back({clients[i]->Socket(), (short) (POLLIN | (clients[i]->HasBytesToOutput() ? POLLOUT : 0)), 0});
      }
      poll(fds.data(), fds.size(), 100);
      for (int i = 0; i < kClients; i++)
      {
         if (finished[i]) continue;
         const bool open = clients[i]->Pump();
         if (clients[i]->SyncReplies() > 0)
         {
            EXPECT_EQ(3u, clients[i]->Names().size());
            answered++;
            finished[i] = true;
            clients[i]->Close();  // makes room for the ones still waiting
         }
         else if (!open)
         {
            closed++;
            finished[i] = true;
         }
      }
   }
   EXPECT_EQ(kClients, answered + closed);
   EXPECT_GE(answered, 500);
   EXPECT_TRUE(server.IsAlive());
   EXPECT_EQ(AsListed(SampleLeafPaths()), ListedLines(RunNodePeek(server.Port()).out));
   EXPECT_EQ(0, server.Stop(SIGTERM));
}

TEST(NodeServer, ClientsSendingWhatTheGatewayRefusesAreDropped)
{
   ServerProcess server;
   ASSERT_TRUE(server.Start({"--nodes", kSampleTree}));

   // A well-behaved client, connected throughout.
   TestClient bystander;
   ASSERT_TRUE(bystander.Connect(server.Port()));

   const std::string header = std::string("\x10\x00\x00\x00", 4) + "0cnE";  // 16-byte body, 'Enc0'
   const struct {
      const char * what;
      std::string bytes;
   } cases[] = {
      {"text", "GET / HTTP/1.0\r\n\r\n"},
      {"foreign encoding", std::string("\x0c\x00\x00\x00", 4) + "XXXX" + std::string(12, 'x')},
      {"body beyond the request limit", std::string("\x00\x00\x10\x00", 4) + "0cnE" + std::string(100, 'x')},
      {"body that does not unflatten", header + std::string(16, '\xee')},
      {"empty body", std::string("\x00\x00\x00\x00", 4) + "0cnE"},
   };
   for (const auto & c : cases)
   {
      ASSERT_NO_FATAL_FAILURE(
         ExpectRefusedWhileBystanderIsServed(server.Port(), bystander, c.bytes, c.what, "/*/memory"));
   }
   EXPECT_EQ(5u * 3u, bystander.Names().size());
   EXPECT_EQ(AsListed(SampleLeafPaths()), ListedLines(RunNodePeek(server.Port()).out));
   EXPECT_EQ(0, server.Stop(SIGTERM));
}

// A query for pattern whose flattened body is exactly bodyBytes long, padded by a string field
// (each character of the padding adds one byte).
std::string QueryFrameOfSize(const std::string & pattern, size_t bodyBytes)
{
   const auto build = [&](size_t padding) {
      norvex::Message q(norvex::QUERY_WHAT);
      EXPECT_EQ(norvex::B_NO_ERROR, q.AddString(norvex::QUERY_PATTERN_FIELD, pattern.c_str()));
      EXPECT_EQ(norvex::B_NO_ERROR, q.AddString("pad", std::string(padding, 'p').c_str()));
      return q;
   };
   const size_t bare = build(0).FlattenedSize();
   EXPECT_GE(bodyBytes, bare);
   const norvex::Message q = build(bodyBytes - bare);
   EXPECT_EQ(bodyBytes, (size_t) q.FlattenedSize());
   return testsupport::Frame(q);
}

TEST(NodeServer, RequestsUpToTheSizeLimitAreAnsweredAndLargerOnesRefused)
{
   const size_t kRequestLimit = 64 * 1024;  // the documented largest request body
   ServerProcess server;
   ASSERT_TRUE(server.Start({"--nodes", kSampleTree}));
   const std::string sync = testsupport::Frame(norvex::Message(norvex::SYNC_REQUEST_WHAT));

   TestClient atLimit;
   ASSERT_TRUE(atLimit.Connect(server.Port()));
   ASSERT_TRUE(atLimit.SendRaw(QueryFrameOfSize("/*/memory", kRequestLimit) + sync));
   ASSERT_TRUE(atLimit.WaitForSyncReplies(1));
   EXPECT_EQ((std::vector<std::string>{"/web-01/memory", "/web-02/memory", "/cache-01/memory"}), atLimit.Names());

   TestClient overLimit;
   ASSERT_TRUE(overLimit.Connect(server.Port()));
   ASSERT_TRUE(overLimit.SendRaw(QueryFrameOfSize("/*/memory", kRequestLimit + 1) + sync));
   // Pumping ends when the server closes the connection, or at an answer it should not give.
   EXPECT_FALSE(overLimit.WaitForSyncReplies(1));
   EXPECT_FALSE(overLimit.Pump());
   EXPECT_EQ(0u, overLimit.Results());

   // The client at the limit is still served.
   atLimit.SendQuery("/queue-01/*");
   ASSERT_TRUE(atLimit.WaitForSyncReplies(2));
   EXPECT_EQ(0, server.Stop(SIGTERM));
}

namespace {

// Keeps the bytes of the last view handed over.
class LastViewBytes : public norvex::MessageViewReceiver {
public:
   norvex::status_t MessageViewReceived(const norvex::MessageView & view) override
   {
      bytes.assign(reinterpret_cast<const char *>(view.GetBytes()), view.GetNumBytes());
      return norvex::B_NO_ERROR;
   }
   std::string bytes;
};

}  // namespace

// A sync request as Flatten writes it, tagged with fields of several types, comes back byte
// for byte with only its what code changed, behind the results of the query before it.
TEST(NodeServer, ASyncReplyIsTheRequestsBytesWithOnlyTheWhatCodeChanged)
{
   using namespace norvex;
   ServerProcess server;
   ASSERT_TRUE(server.Start({"--nodes", kSampleTree}));
   MessageClient client;
   ASSERT_EQ(B_NO_ERROR, client.Connect("localhost", server.Port(), 60000000)) << client.GetLastFailureText();

   Ref<Message> sync = GetMessageFromPool(SYNC_REQUEST_WHAT);
   ASSERT_EQ(B_NO_ERROR, sync()->AddString("tag", "request 7"));
   ASSERT_EQ(B_NO_ERROR, sync()->AddInt32("n", 7));
   ASSERT_EQ(B_NO_ERROR, sync()->AddInt32("n", -1));
   Ref<Message> nested = GetMessageFromPool(42);
   ASSERT_EQ(B_NO_ERROR, nested()->AddDouble("d", 0.5));
   ASSERT_EQ(B_NO_ERROR, sync()->AddMessage("inner", nested));
   std::string expected = testsupport::Flat(*sync());
   WriteLE32(&expected[4], SYNC_REPLY_WHAT);

   Ref<Message> query = GetMessageFromPool(QUERY_WHAT);
   ASSERT_EQ(B_NO_ERROR, query()->AddString(QUERY_PATTERN_FIELD, "/queue-01/*"));
   ASSERT_EQ(B_NO_ERROR, client.SendMessage(query));
   ASSERT_EQ(B_NO_ERROR, client.SendMessage(sync));
   LastViewBytes last;
   const uint32 stop = SYNC_REPLY_WHAT;
   ASSERT_EQ(B_NO_ERROR, client.ReceiveViews(last, &stop, 1, 60000000)) << client.GetLastFailureText();
   EXPECT_EQ(expected, last.bytes);
   EXPECT_EQ(0, server.Stop(SIGTERM));
}

// Bytes a reader would not keep (a NUL inside a name, bytes after a string item's NUL and after
// the last entry, the earlier entry of a repeated name) come back too: every byte of the
// request, with only its what code changed.
TEST(NodeServer, ASyncReplyKeepsEveryByteOfTheRequest)
{
   using namespace norvex;
   const std::string strings = hostile::Word(1) + hostile::Word(6) + std::string("ab\0cd\0", 6) + "after";
   std::string body = hostile::MessageBody(SYNC_REQUEST_WHAT,
      {hostile::Entry(std::string("ta\0g", 4), TYPE_INT32, hostile::Word(7)), hostile::Entry("s", TYPE_STRING, strings),
         hostile::Entry("n", TYPE_INT32, hostile::Word(1) + hostile::Word(2)),
         hostile::Entry("n", TYPE_INT32, hostile::Word(3))});
   body += "trailing";
   std::string expected = body;
   WriteLE32(&expected[4], SYNC_REPLY_WHAT);
   const std::string expectedFrame = testsupport::Frame(expected);

   ServerProcess server;
   ASSERT_TRUE(server.Start({"--nodes", kSampleTree}));
   TestClient c;
   ASSERT_TRUE(c.Connect(server.Port()));
   ASSERT_TRUE(c.SendRaw(testsupport::Frame(body)));
   std::string got;
   ASSERT_TRUE(WaitUntil([&] {
      char buf[4096];
      const ssize_t n = recv(c.Socket(), buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) got.append(buf, (size_t) n);
      return (got.size() >= expectedFrame.size()) || (n == 0);
   }));
   EXPECT_EQ(testsupport::ToHex(expectedFrame), testsupport::ToHex(got));
   EXPECT_EQ(0, server.Stop(SIGTERM));
}

TEST(NodeServer, UnknownRequestsGetErrorRepliesAndTheQueriesAfterThemTheirAnswers)
{
   ServerProcess server;
   ASSERT_TRUE(server.Start({"--nodes", kSampleTree}));
   TestClient c;
   ASSERT_TRUE(c.Connect(server.Port()));
   c.Send(norvex::GetMessageFromPool(0x12345678));
   c.Send(norvex::GetMessageFromPool(norvex::QUERY_RESULT_WHAT));
   c.SendQuery("/queue-01/*");
   ASSERT_TRUE(c.WaitForSyncReplies(1));
   EXPECT_EQ((std::vector<std::string>{"/queue-01/broker", "/queue-01/backlog"}), c.Names());
   EXPECT_EQ(0, server.Stop(SIGTERM));
}

TEST(NodeServer, SigintAndSigtermEndItWithStatusZero)
{
   // (SIGHUP reloads the nodes files instead: see HubReloadTest.)
   for (int sig : {SIGTERM, SIGINT})
   {
      const char * name = StopSignalName(sig);
      ServerProcess server;
      const std::string pidFile = server.Dir().File("pid");
      ASSERT_TRUE(server.Start({"--generate", "1000", "100", "--pid-file", pidFile}));
      // One client mid-answer, not reading, at the moment of the signal.
      TestClient c;
      ASSERT_TRUE(c.Connect(server.Port(), 4096));
      c.SendQuery("/*/*");
      ASSERT_TRUE(c.Flush());
      // The answer has begun to arrive (left unread): the server has the client.
      ASSERT_TRUE(WaitUntil([&] {
         struct pollfd p = {c.Socket(), POLLIN, 0};
         return poll(&p, 1, 0) == 1;
      }));
      ASSERT_TRUE(FileExists(server.PortFile()));
      // The pid file is written just after the port file.
      const std::string pidLine = std::to_string(server.Pid()) + "\n";
      EXPECT_TRUE(WaitUntil([&] { return ReadWholeFile(pidFile) == pidLine; }))
         << name << ": " << ReadWholeFile(pidFile);

      int killedBy = -1;
      EXPECT_EQ(0, server.Stop(sig, &killedBy)) << name;
      EXPECT_EQ(0, killedBy);
      const std::string out = testsupport::WithoutPreambleTimes(server.Output());
      EXPECT_NE(
         std::string::npos, out.find(std::string("[I] Caught ") + name + "; stopping with 1 clients connected\n"))
         << out;
      EXPECT_NE(std::string::npos, out.find("[I] nodeserver stopped\n")) << out;
      // Stale files would mislead scripts.
      EXPECT_FALSE(FileExists(server.PortFile())) << name;
      EXPECT_FALSE(FileExists(pidFile)) << name;
   }
}

TEST(NodeServer, AHangupAtTheHeelsOfAStopSignalDoesNotCancelTheStop)
{
   // Both taken before the loop looks: the stop wins, whichever handler ran last.
   ServerProcess server;
   const std::string pidFile = server.Dir().File("pid");
   ASSERT_TRUE(server.Start({"--nodes", kSampleTree, "--pid-file", pidFile}));
   ASSERT_TRUE(SendSignalsTogether(server.Pid(), {SIGTERM, SIGHUP}));
   int killedBy = -1;
   EXPECT_EQ(0, server.Wait(&killedBy));
   EXPECT_EQ(0, killedBy);
   const std::string out = testsupport::WithoutPreambleTimes(server.Output());
   EXPECT_NE(
      std::string::npos, out.find("[I] Caught SIGTERM; stopping with 0 clients connected\n[I] nodeserver stopped\n"))
      << out;
   EXPECT_EQ(std::string::npos, out.find("reloading")) << out;
   EXPECT_FALSE(FileExists(server.PortFile()));
   EXPECT_FALSE(FileExists(pidFile));
}

TEST(NodeServer, ListensOnTheBoundAddressOnly)
{
   // By default only this host's loopback address answers; 0.0.0.0 means every interface
   // (127.0.0.2 stands for another address of the host here).
   const uint32_t other = 0x7F000002;
   const struct {
      std::vector<std::string> args;
      bool otherAnswers;
   } cases[] = {
      {{}, false},
      {{"--bind", "127.0.0.1"}, false},
      {{"--bind", "0.0.0.0"}, true},
   };
   for (const auto & c : cases)
   {
      std::vector<std::string> args = {"--nodes", kSampleTree};
      args.insert(args.end(), c.args.begin(), c.args.end());
      ServerProcess server;
      ASSERT_TRUE(server.Start(args));
      EXPECT_EQ(AsListed(SampleLeafPaths()), ListedLines(RunNodePeek(server.Port()).out));
      const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_in addr;
      memset(&addr, 0, sizeof(addr));
      addr.sin_family = AF_INET;
      addr.sin_port = htons(server.Port());
      addr.sin_addr.s_addr = htonl(other);
      EXPECT_EQ(c.otherAnswers, connect(s, (struct sockaddr *) &addr, sizeof(addr)) == 0)
         << (c.args.empty() ? "default" : c.args[1]);
      close(s);
      EXPECT_EQ(0, server.Stop(SIGTERM));
   }
}

TEST(NodeServer, ListensOnAnIpv6AddressAndNamesItsClientsHomesInOneSegment)
{
   const testsupport::Ipv6LoopbackListener probe;
   if (probe.Port() == 0) GTEST_SKIP() << probe.WhyNot();
   // ::1 (bare or in brackets) serves IPv6 only; :: serves both families on every interface,
   // an IPv4 client's home named after its IPv4 address.
   const struct {
      const char * bind;
      bool ipv4Answers;
   } cases[] = {{"::1", false}, {"[::1]", false}, {"::", true}};
   for (const auto & c : cases)
   {
      ServerProcess server;
      ASSERT_TRUE(server.Start({"--nodes", kSampleTree, "--bind", c.bind})) << c.bind << ": " << server.Output();
      HubTester publisher;
      ASSERT_TRUE(publisher.ConnectIpv6Loopback(server.Port())) << c.bind << ": " << strerror(publisher.ConnectError());
      const Ref<Message> set = publisher.Call(SetRequest({{"svc", "up"}}));
      ASSERT_TRUE((set() != nullptr) && (set()->what == norvex::HUB_OK_WHAT)) << c.bind;
      const std::string home = HomeOf(set);
      ASSERT_EQ(0u, home.find("/::1/")) << home;
      // The address is one segment: the home is two deep, its node three.
      EXPECT_EQ((std::vector<std::string>{home + "/svc"}), ListPaths(server.Port(), "/*/*/*", "::1")) << c.bind;
      EXPECT_EQ((std::vector<std::string>{"/::1"}), ListPaths(server.Port(), "/::1", "::1")) << c.bind;
      EXPECT_EQ(SampleLeafPaths(), ListPaths(server.Port(), "/[a-z]*/*", "::1")) << c.bind;

      HubTester v4;
      EXPECT_EQ(c.ipv4Answers, v4.Connect(server.Port())) << c.bind;
      if (c.ipv4Answers)
      {
         const Ref<Message> v4Set = v4.Call(SetRequest({{"svc", "up"}}));
         EXPECT_EQ(0u, HomeOf(v4Set).find("/127.0.0.1/")) << HomeOf(v4Set);
      }
      EXPECT_EQ(0, server.Stop(SIGTERM));
   }
}

TEST(NodeServer, StartUpLineNamesThePort)
{
   ServerProcess server;
   ASSERT_TRUE(server.Start({"--nodes", kSampleTree}));
   const std::string line = "] nodeserver listening on port " + std::to_string(server.Port()) + " (pid " +
      std::to_string(server.Pid()) + "), 21 nodes\n";
   // The port file comes first; the line follows it.
   const long long end = NowMillis() + kHangGuardMillis;
   while ((server.Output().find(line) == std::string::npos) && (NowMillis() < end)) usleep(2000);
   EXPECT_NE(std::string::npos, server.Output().find(line)) << server.Output();
   EXPECT_EQ(std::to_string(server.Port()) + "\n", ReadWholeFile(server.PortFile()));
}

TEST(NodeServer, BadCommandLinesExitWithStatusTwoAndOneLine)
{
   const struct {
      std::vector<std::string> args;
      std::string err;
   } cases[] = {
      {{"--bogus"}, "nodeserver: unknown option '--bogus' (see --help)\n"},
      {{"--port", "70000"}, "nodeserver: --port: '70000' is not a port number (0 to 65535)\n"},
      {{"--generate", "5"}, "nodeserver: --generate needs two values\n"},
      {{"--console-level", "chatty"},
         "nodeserver: --console-level: 'chatty' is not a log level (none, critical, errors, warnings, info, debug, "
         "trace)\n"},
      {{"--output", "x.log"}, "nodeserver: --output needs --daemon\n"},
      {{"--daemon", "--bind", "255.255.255.255"},
         "nodeserver: --bind: '255.255.255.255' is the broadcast address, which no client can connect to\n"},
      {{"--daemon", "--bind", "239.1.2.3"},
         "nodeserver: --bind: '239.1.2.3' is a multicast address, which no client can connect to\n"},
   };
   for (const auto & c : cases)
   {
      std::vector<std::string> args = {NODESERVER_PATH};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const ProgramResult r = RunProgram(args);
      EXPECT_EQ(2, r.exitStatus) << c.args[0];
      EXPECT_EQ(c.err, r.err);
      EXPECT_EQ("", r.out);
   }

   const ProgramResult help = RunProgram({NODESERVER_PATH, "--help"});
   EXPECT_EQ(0, help.exitStatus);
   EXPECT_EQ(0u, help.out.find("Usage: nodeserver [options]\n"));
   EXPECT_EQ("", help.err);
   const ProgramResult version = RunProgram({NODESERVER_PATH, "--version"});
   EXPECT_EQ(0, version.exitStatus);
   EXPECT_EQ("nodeserver (norvex) " NORVEX_VERSION_STRING "\n", version.out);
   EXPECT_EQ("", version.err);
}

TEST(NodeServer, FailuresToStartExitWithStatusOne)
{
   ServerProcess first;
   ASSERT_TRUE(first.Start({"--nodes", kSampleTree}));
   const ProgramResult busy =
      RunProgram({NODESERVER_PATH, "--nodes", kSampleTree, "--port", std::to_string(first.Port())});
   EXPECT_EQ(1, busy.exitStatus);
   EXPECT_NE(std::string::npos, busy.out.find("] Could not listen on port " + std::to_string(first.Port()) + ": "))
      << busy.out;

   const ProgramResult missing = RunProgram({NODESERVER_PATH, "--nodes", "/nonexistent/nodes.txt", "--port", "0"});
   EXPECT_EQ(1, missing.exitStatus);
   EXPECT_NE(std::string::npos, missing.out.find("] Could not open nodes file /nonexistent/nodes.txt: "))
      << missing.out;
}

TEST(NodeServer, DaemonModeDetachesAndKeepsServing)
{
   TempDir dir;
   const std::string portFile = dir.File("port"), output = dir.File("daemon.log");
   const ProgramResult r = RunProgram({NODESERVER_PATH, "--daemon", "--output", output, "--port", "0", "--port-file",
      portFile, "--nodes", kSampleTree});
   EXPECT_EQ(0, r.exitStatus);
   // The port file is written before the command returns.
   ASSERT_TRUE(FileExists(portFile));
   const uint16_t port = (uint16_t) atoi(ReadWholeFile(portFile).c_str());
   EXPECT_EQ(AsListed(SampleLeafPaths()), ListedLines(RunNodePeek(port).out));

   // The daemon names its pid in its listening line.
   pid_t pid = -1;
   const long long end = NowMillis() + kHangGuardMillis;
   while ((pid <= 0) && (NowMillis() < end))
   {
      const std::string log = ReadWholeFile(output);
      const size_t at = log.find("(pid ");
      if (at != std::string::npos) pid = (pid_t) atol(log.c_str() + at + 5);
      else usleep(2000);
   }
   ASSERT_GT(pid, 0);
   ASSERT_EQ(0, kill(pid, SIGTERM));
   // Not our child: wait until it is gone (or a zombie nobody reaps) and its port file with it.
   while (FileExists(portFile) && (NowMillis() < end)) usleep(2000);
   EXPECT_FALSE(FileExists(portFile));
   while ((ReadWholeFile(output).find("nodeserver stopped") == std::string::npos) && (NowMillis() < end)) usleep(2000);
   EXPECT_NE(std::string::npos, ReadWholeFile(output).find("] nodeserver stopped\n"));
}

TEST(NodeServer, DaemonWithoutOutputLeavesTheCallersOutputAndStopsOnSighup)
{
   // As $(nodeserver --daemon ...) would run it: its output is collected through pipes, and
   // the call must end once the daemon is ready, not when it exits.
   TempDir dir;
   const std::string portFile = dir.File("port"), pidFile = dir.File("pid");
   const ProgramResult r = RunProgram({NODESERVER_PATH, "--daemon", "--port", "0", "--port-file", portFile,
      "--pid-file", pidFile, "--nodes", kSampleTree});
   EXPECT_EQ(0, r.exitStatus);
   // What it logs before detaching comes to the caller; what the daemon logs does not.
   EXPECT_EQ(std::string::npos, r.out.find("nodeserver listening")) << r.out;
   EXPECT_EQ("", r.err);
   // Both files are there when the command returns; the pid is the daemon's.
   ASSERT_TRUE(FileExists(portFile));
   ASSERT_TRUE(FileExists(pidFile));
   const pid_t pid = (pid_t) atol(ReadWholeFile(pidFile).c_str());
   ASSERT_GT(pid, 0);
   ASSERT_EQ(0, kill(pid, 0));
   char target[256] = "";
   for (int fd : {1, 2})
   {
      const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
      const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
      target[(n > 0) ? n : 0] = '\0';
      EXPECT_STREQ("/dev/null", target) << fd;
   }
   const uint16_t port = (uint16_t) atoi(ReadWholeFile(portFile).c_str());
   EXPECT_EQ(AsListed(SampleLeafPaths()), ListedLines(RunNodePeek(port).out));

   // A hang-up makes the daemon reload its nodes, not stop (detaching ignored hang-ups).
   ASSERT_EQ(0, kill(pid, SIGHUP));
   EXPECT_EQ(AsListed(SampleLeafPaths()), ListedLines(RunNodePeek(port).out));
   EXPECT_TRUE(FileExists(pidFile));
   // SIGTERM stops it: its files go with it.
   ASSERT_EQ(0, kill(pid, SIGTERM));
   const long long end = NowMillis() + kHangGuardMillis;
   while ((FileExists(pidFile) || FileExists(portFile)) && (NowMillis() < end)) usleep(2000);
   EXPECT_FALSE(FileExists(pidFile));
   EXPECT_FALSE(FileExists(portFile));
   // Not our child: gone, or a zombie whoever adopted it has yet to reap.
   const auto gone = [pid] {
      const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
      const size_t paren = stat.rfind(')');
      return (kill(pid, 0) != 0) || ((paren != std::string::npos) && (stat.compare(paren + 2, 1, "Z") == 0));
   };
   while ((!gone()) && (NowMillis() < end)) usleep(2000);
   EXPECT_TRUE(gone());
}
