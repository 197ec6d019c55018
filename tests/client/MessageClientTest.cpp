// MessageClient against a server core running on a thread of its own: replies with the
// messages before them, time limits on connecting and on waiting, and the ends of a
// connection (refused, closed by the peer, a frame beyond the client's limit).
#include <gtest/gtest.h>

#include <thread>

#include "norvex/client/MessageClient.h"
#include "tests/server/TestSessions.h"
#include "tests/support/RefusedPort.h"

using namespace norvex;
using namespace servertest;

namespace {

const uint64 kSecond = 1000000;
const uint64 kGenerous = 60 * kSecond;  // a wait that only guards against a hang

enum { ASK = 10, RESULT = 11, REPLY = 12, IGNORED = 20, BYE = 30, HUGE = 40 };

// Answers ASK with three RESULTs and a REPLY, BYE with a RESULT and then the end of the
// session, HUGE with a message of 100 KB; ignores anything else.
class ConversationSession : public ServerSession {
public:
   void MessageReceived(const Ref<Message> & m) override
   {
      if (m()->what == ASK)
      {
         for (int32 i = 0; i < 3; i++)
         {
            Ref<Message> r = GetMessageFromPool(RESULT);
            (void) r()->AddInt32("i", i);
            (void) SendMessage(r);
         }
         (void) SendMessage(GetMessageFromPool(REPLY));
      }
      else if (m()->what == BYE)
      {
         (void) SendMessage(GetMessageFromPool(RESULT));
         EndSessionWhenSent();
      }
      else if (m()->what == HUGE)
      {
         Ref<Message> r = GetMessageFromPool(RESULT);
         (void) r()->AddString("s", std::string(100000, 'h').c_str());
         (void) SendMessage(r);
      }
   }
};

class MessageClientTest : public testing::Test {
protected:
   void SetUp() override
   {
      _server.factory = [] { return new ConversationSession; };
      ASSERT_EQ(B_NO_ERROR, _server.Listen(0, LOCALHOST_IP));
      _thread = std::thread([this] { (void) _server.Run(); });
   }
   void TearDown() override
   {
      _server.RequestStop();
      _thread.join();
   }

   TestServer _server;
   std::thread _thread;
};

}  // namespace

TEST_F(MessageClientTest, AReplyComesWithTheMessagesBeforeIt)
{
   MessageClient client;
   EXPECT_FALSE(client.IsConnected());
   ASSERT_EQ(B_NO_ERROR, client.Connect("127.0.0.1", _server.GetPort(), kGenerous));
   ASSERT_TRUE(client.IsConnected());
   for (int round = 0; round < 3; round++)
   {
      Ref<Message> reply;
      Queue<Ref<Message>> earlier;
      ASSERT_EQ(B_NO_ERROR, client.SendAndWaitForReply(GetMessageFromPool(ASK), REPLY, reply, kGenerous, &earlier));
      EXPECT_EQ((uint32) REPLY, reply()->what);
      ASSERT_EQ(3u, earlier.GetNumItems());
      for (uint32 i = 0; i < 3; i++)
      {
         int32 value = -1;
         EXPECT_EQ(B_NO_ERROR, earlier[i]()->FindInt32("i", 0, value));
         EXPECT_EQ((int32) i, value);
      }
      EXPECT_EQ(CLIENT_FAILURE_NONE, client.GetLastFailure());
   }
}

TEST_F(MessageClientTest, WaitingRunsOutWithoutLosingTheConnection)
{
   MessageClient client;
   ASSERT_EQ(B_NO_ERROR, client.Connect(LOCALHOST_IP, _server.GetPort(), kGenerous));
   Ref<Message> reply;
   EXPECT_EQ(B_ERROR, client.SendAndWaitForReply(GetMessageFromPool(IGNORED), REPLY, reply, 100000));
   EXPECT_EQ(CLIENT_FAILURE_TIMED_OUT, client.GetLastFailure());
   EXPECT_EQ(nullptr, reply());
   EXPECT_EQ(B_ERROR, client.WaitForNextMessage(reply, 0));  // nothing has come: no wait at all
   EXPECT_EQ(CLIENT_FAILURE_TIMED_OUT, client.GetLastFailure());
   ASSERT_TRUE(client.IsConnected());
   ASSERT_EQ(B_NO_ERROR, client.SendAndWaitForReply(GetMessageFromPool(ASK), REPLY, reply, kGenerous));
   EXPECT_EQ((uint32) REPLY, reply()->what);
}

TEST_F(MessageClientTest, MessagesBeforeThePeerClosedAreStillHandedOut)
{
   MessageClient client;
   ASSERT_EQ(B_NO_ERROR, client.Connect(LOCALHOST_IP, _server.GetPort(), kGenerous));
   ASSERT_EQ(B_NO_ERROR, client.SendMessage(GetMessageFromPool(BYE)));
   Ref<Message> m;
   ASSERT_EQ(B_NO_ERROR, client.WaitForNextMessage(m, kGenerous));
   EXPECT_EQ((uint32) RESULT, m()->what);
   EXPECT_EQ(B_ERROR, client.WaitForNextMessage(m, kGenerous));
   EXPECT_EQ(CLIENT_FAILURE_DISCONNECTED, client.GetLastFailure());
   EXPECT_FALSE(client.IsConnected());
   EXPECT_EQ(B_ERROR, client.SendMessage(GetMessageFromPool(ASK)));
   EXPECT_EQ(CLIENT_FAILURE_NOT_CONNECTED, client.GetLastFailure());
}

TEST_F(MessageClientTest, AFrameBeyondTheClientsLimitDisconnectsIt)
{
   MessageClient client;
   client.SetMaxIncomingBodySize(50000);
   ASSERT_EQ(B_NO_ERROR, client.Connect(LOCALHOST_IP, _server.GetPort(), kGenerous));
   EXPECT_EQ(50000u, client.GetGateway()->GetMaxIncomingBodySize());
   Ref<Message> m;
   EXPECT_EQ(B_ERROR, client.SendAndWaitForReply(GetMessageFromPool(HUGE), RESULT, m, kGenerous));
   EXPECT_EQ(CLIENT_FAILURE_DISCONNECTED, client.GetLastFailure());
}

TEST(MessageClientConnect, FailuresSayWhy)
{
   MessageClient client;
   testsupport::RefusedPort refused;
   ASSERT_NE(0, refused.Port());
   EXPECT_EQ(B_ERROR, client.Connect(LOCALHOST_IP, refused.Port(), kGenerous));
   EXPECT_EQ(CLIENT_FAILURE_CONNECT_FAILED, client.GetLastFailure());
   EXPECT_EQ(B_ERROR, client.Connect("no-such-host.invalid", 2, kGenerous));
   EXPECT_EQ(CLIENT_FAILURE_CONNECT_FAILED, client.GetLastFailure());
   Ref<Message> m;
   EXPECT_EQ(B_ERROR, client.WaitForNextMessage(m, 0));
   EXPECT_EQ(CLIENT_FAILURE_NOT_CONNECTED, client.GetLastFailure());

   // A listener whose queue of connections is full lets the next one wait: the time limit
   // ends the attempt.
   uint16 port = 0;
   const int listener = CreateAcceptingSocket(0, 0, &port, LOCALHOST_IP);
   ASSERT_GE(listener, 0);
   MessageClient first;
   ASSERT_EQ(B_NO_ERROR, first.Connect(LOCALHOST_IP, port, kGenerous));  // fills the queue
   EXPECT_EQ(B_ERROR, client.Connect(LOCALHOST_IP, port, 200000));
   EXPECT_EQ(CLIENT_FAILURE_TIMED_OUT, client.GetLastFailure());
   EXPECT_FALSE(client.IsConnected());
   CloseSocket(listener);
}
