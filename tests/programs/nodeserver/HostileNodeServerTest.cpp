// nodeserver against hostile clients: the real server process facing a header that announces
// 0xFFFFFFF8 bytes, a body claiming a million strings, nesting past the reader's depth limit,
// a request trickled one byte at a time, a client that connects and says nothing, and clients
// that close inside a frame; one at a time and all at once. The server drops each client whose
// bytes it cannot accept, answers the trickled request in full, and goes on serving everyone
// else exactly.
#include <gtest/gtest.h>

#include <errno.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/HostilePeer.h"
#include "tests/support/RefusedWhileServed.h"
#include "tests/support/ServerHarness.h"

using namespace e2e;
using namespace norvex;

namespace {

const std::string kSampleTree = NORVEX_SOURCE_DIR "/examples/nodes.txt";
const std::vector<std::string> kMemoryNodes = {"/web-01/memory", "/web-02/memory", "/cache-01/memory"};

std::string StringBlock(const std::string & text)
{
   return hostile::Word(1) + hostile::Word((uint32_t) text.size() + 1) + text + std::string(1, '\0');
}

// A query for pattern that also carries a field nested `levels` deep below the query itself.
std::string DeepQueryBody(const std::string & pattern, uint32_t levels)
{
   const std::string chain = hostile::NestedBody(0, "n", levels - 1);
   return hostile::MessageBody(QUERY_WHAT,
      {hostile::Entry(QUERY_PATTERN_FIELD, TYPE_STRING, StringBlock(pattern)),
         hostile::Entry("deep", TYPE_MESSAGE, hostile::Word((uint32_t) chain.size()) + chain)});
}

std::string SyncRequestFrame()
{
   return hostile::Frame(Message(SYNC_REQUEST_WHAT));
}

// Whether the server still holds the connection: nothing to read and no end seen.
bool StillConnected(int socket)
{
   char c;
   const ssize_t n = recv(socket, &c, 1, MSG_DONTWAIT | MSG_PEEK);
   return (n < 0) && ((errno == EAGAIN) || (errno == EWOULDBLOCK));
}

struct Refused {
   const char * what;
   std::string bytes;
};

// Byte streams the server cannot accept; each must cost its sender the connection.
std::vector<Refused> RefusedStreams()
{
   return {
      {"header announcing 0xFFFFFFF8 bytes", hostile::Header(0xFFFFFFF8u)},
      {"body claiming a million strings", hostile::Frame(hostile::MillionStringsBody(QUERY_WHAT, QUERY_PATTERN_FIELD))},
      {"nesting one level past the depth limit", hostile::Frame(DeepQueryBody("/*/memory", 101)) + SyncRequestFrame()},
      {"nesting far past the depth limit", hostile::Frame(DeepQueryBody("/*/memory", 2000)) + SyncRequestFrame()},
   };
}

class HostileClients : public ::testing::Test {
protected:
   void SetUp() override { ASSERT_TRUE(_server.Start({"--nodes", kSampleTree})); }

   void TearDown() override
   {
      EXPECT_TRUE(_server.IsAlive());
      EXPECT_EQ(0, _server.Stop(SIGTERM));
   }

   // A well-behaved client asks for the memory nodes and must get exactly them.
   void ExpectServed(const char * after)
   {
      TestClient c;
      ASSERT_TRUE(c.Connect(_server.Port())) << after;
      c.SendQuery("/*/memory");
      ASSERT_TRUE(c.WaitForSyncReplies(1)) << after;
      EXPECT_EQ(kMemoryNodes, c.Names()) << after;
   }

   ServerProcess _server;
};

}  // namespace

TEST_F(HostileClients, BytesTheServerCannotAcceptCostTheirSenderTheConnection)
{
   TestClient bystander;  // connected throughout
   ASSERT_TRUE(bystander.Connect(_server.Port()));
   for (const Refused & r : RefusedStreams())
   {
      ASSERT_NO_FATAL_FAILURE(
         ExpectRefusedWhileBystanderIsServed(_server.Port(), bystander, r.bytes, r.what, "/*/memory"));
      ExpectServed(r.what);
   }
   EXPECT_EQ(RefusedStreams().size() * kMemoryNodes.size(), bystander.Names().size());
}

TEST_F(HostileClients, NestingAtTheDepthLimitIsStillAnswered)
{
   TestClient c;
   ASSERT_TRUE(c.Connect(_server.Port()));
   ASSERT_TRUE(c.SendRaw(hostile::Frame(DeepQueryBody("/*/memory", 100)) + SyncRequestFrame()));
   ASSERT_TRUE(c.WaitForSyncReplies(1));
   EXPECT_EQ(kMemoryNodes, c.Names());
}

TEST_F(HostileClients, ARequestTrickledOneByteAtATimeIsAnsweredInFull)
{
   TestClient c;
   ASSERT_TRUE(c.Connect(_server.Port()));
   const int one = 1;
   setsockopt(c.Socket(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
   for (char byte : hostile::QueryFrames("/*/*"))
   {
      ASSERT_TRUE(c.SendRaw(std::string(1, byte)));
      usleep(300);
   }
   ASSERT_TRUE(c.WaitForSyncReplies(1));
   EXPECT_EQ(SampleLeafPaths(), c.Names());
   EXPECT_TRUE(StillConnected(c.Socket()));
}

TEST_F(HostileClients, ClientsThatSayNothingHoldUpNobody)
{
   std::vector<std::unique_ptr<TestClient>> silent;
   for (int i = 0; i < 20; i++)
   {
      silent.emplace_back(new TestClient);
      ASSERT_TRUE(silent.back()->Connect(_server.Port()));
   }
   for (int round = 0; round < 3; round++) ExpectServed("silent clients connected");
   // Saying nothing is no fault: they stay connected and are answered when they do ask.
   for (auto & s : silent) EXPECT_TRUE(StillConnected(s->Socket()));
   silent.front()->SendQuery("/*/memory");
   ASSERT_TRUE(silent.front()->WaitForSyncReplies(1));
   EXPECT_EQ(kMemoryNodes, silent.front()->Names());
}

TEST_F(HostileClients, ClientsClosingInsideAFrameAreDroppedQuietly)
{
   const std::string frames = hostile::QueryFrames("/*/*");
   const struct {
      const char * what;
      size_t cut;
   } cases[] = {
      {"inside the first header", 5},
      {"inside the first body", 20},
      {"inside the second header", frames.size() - 15},
      {"inside the second body", frames.size() - 2},
   };
   for (const auto & c : cases)
   {
      TestClient bad;
      ASSERT_TRUE(bad.Connect(_server.Port())) << c.what;
      ASSERT_TRUE(bad.SendRaw(frames.substr(0, c.cut))) << c.what;
      bad.Close();
      ExpectServed(c.what);
   }
}

TEST_F(HostileClients, AllOfThemAtOnceLeaveTheOthersServedExactly)
{
   const int kEach = 10;
   std::vector<std::unique_ptr<TestClient>> refused, silent, cut;
   for (int i = 0; i < kEach; i++)
   {
      for (const Refused & r : RefusedStreams())
      {
         refused.emplace_back(new TestClient);
         ASSERT_TRUE(refused.back()->Connect(_server.Port()));
         ASSERT_TRUE(refused.back()->SendRaw(r.bytes));
      }
      silent.emplace_back(new TestClient);
      ASSERT_TRUE(silent.back()->Connect(_server.Port()));
      cut.emplace_back(new TestClient);
      ASSERT_TRUE(cut.back()->Connect(_server.Port()));
      ASSERT_TRUE(cut.back()->SendRaw(hostile::QueryFrames("/*/*").substr(0, 30)));
      cut.back()->Close();
   }
   // Well-behaved clients side by side with all of them.
   std::vector<std::unique_ptr<TestClient>> good;
   for (int i = 0; i < 20; i++)
   {
      good.emplace_back(new TestClient);
      ASSERT_TRUE(good.back()->Connect(_server.Port()));
      good.back()->SendQuery((i % 2 == 0) ? "/*/*" : "/*/memory");
   }
   for (int i = 0; i < 20; i++)
   {
      ASSERT_TRUE(good[i]->WaitForSyncReplies(1)) << i;
      EXPECT_EQ((i % 2 == 0) ? SampleLeafPaths() : kMemoryNodes, good[i]->Names()) << i;
   }
   for (auto & r : refused) EXPECT_TRUE(r->WaitForServerClose());
   for (auto & s : silent) EXPECT_TRUE(StillConnected(s->Socket()));
   EXPECT_EQ(AsListed(SampleLeafPaths()), ListedLines(RunNodePeek(_server.Port()).out));
}
