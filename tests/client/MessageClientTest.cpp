// MessageClient against a server core running on a thread of its own: replies with the
// messages before them, time limits on connecting and on waiting, and the ends of a
// connection (refused, closed by the peer, a frame beyond the client's limit).
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <thread>

#include "norvex/client/MessageClient.h"
#include "norvex/platform/MonotonicClock.h"
#include "tests/server/TestSessions.h"
#include "tests/support/FloodingPeer.h"
#include "tests/support/FrameBytes.h"
#include "tests/support/Ipv6Loopback.h"
#include "tests/support/RefusedPort.h"
#include "tests/support/RunProgram.h"
#include "tests/support/Sanitizers.h"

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

namespace {

// Picks the RESULT whose "i" is 2.
class SecondResultMatcher : public MessageMatcher {
public:
   bool IsMatch(const Message & m) const override
   {
      int32 i = -1;
      return (m.what == RESULT) && (m.FindInt32("i", 0, i) == B_NO_ERROR) && (i == 2);
   }
};

// Notes each view as "what:i" ("what:-" without an "i"); fails at the view numbered failAt.
class RecordingReceiver : public MessageViewReceiver {
public:
   status_t MessageViewReceived(const MessageView & view) override
   {
      int32 i = -1;
      const bool hasI = (view.FindInt32("i", 0, i) == B_NO_ERROR);
      seen += std::to_string(view.GetWhat()) + ":" + (hasI ? std::to_string(i) : std::string("-")) + " ";
      return (++count == failAt) ? B_ERROR : B_NO_ERROR;
   }
   std::string seen;
   uint32 count = 0;
   uint32 failAt = 0;
};

}  // namespace

TEST_F(MessageClientTest, AReplyOfSeveralWhatCodesOrOneAMatcherPicks)
{
   MessageClient client;
   ASSERT_EQ(B_NO_ERROR, client.Connect("127.0.0.1", _server.GetPort(), kGenerous));
   ASSERT_EQ(B_NO_ERROR, client.SendMessage(GetMessageFromPool(ASK)));
   const uint32 whats[] = {BYE, REPLY};
   Ref<Message> reply;
   Queue<Ref<Message>> earlier;
   ASSERT_EQ(B_NO_ERROR, client.WaitForReply(whats, 2, reply, kGenerous, &earlier));
   EXPECT_EQ((uint32) REPLY, reply()->what);
   EXPECT_EQ(3u, earlier.GetNumItems());

   // A matcher ends the wait inside the answer; what follows it waits for the next call.
   ASSERT_EQ(B_NO_ERROR, client.SendMessage(GetMessageFromPool(ASK)));
   earlier.Clear();
   ASSERT_EQ(B_NO_ERROR, client.WaitForReply(SecondResultMatcher(), reply, kGenerous, &earlier));
   EXPECT_EQ((uint32) RESULT, reply()->what);
   EXPECT_EQ(2u, earlier.GetNumItems());
   ASSERT_EQ(B_NO_ERROR, client.WaitForNextMessage(reply, kGenerous));
   EXPECT_EQ((uint32) REPLY, reply()->what);
   EXPECT_EQ(CLIENT_FAILURE_NONE, client.GetLastFailure());
   EXPECT_STREQ("", client.GetLastFailureText());
}

TEST_F(MessageClientTest, ViewsAreHandedOverInOrderUpToTheStoppingOne)
{
   MessageClient client;
   ASSERT_EQ(B_NO_ERROR, client.Connect(LOCALHOST_IP, _server.GetPort(), kGenerous));
   const std::string r = std::to_string(RESULT) + ":", reply = std::to_string(REPLY) + ":- ";
   const uint32 stopAtReply[] = {REPLY};
   {
      ASSERT_EQ(B_NO_ERROR, client.SendMessage(GetMessageFromPool(ASK)));
      RecordingReceiver views;
      ASSERT_EQ(B_NO_ERROR, client.ReceiveViews(views, stopAtReply, 1, kGenerous));
      EXPECT_EQ(r + "0 " + r + "1 " + r + "2 " + reply, views.seen);
   }
   {
      // A Message wait that stopped early leaves the rest queued (or unread): the views go on
      // from there, in order, and what comes behind the stopping view waits for the next call.
      ASSERT_EQ(B_NO_ERROR, client.SendMessage(GetMessageFromPool(ASK)));
      ASSERT_EQ(B_NO_ERROR, client.SendMessage(GetMessageFromPool(ASK)));
      Ref<Message> first;
      ASSERT_EQ(B_NO_ERROR, client.WaitForReply(RESULT, first, kGenerous));
      RecordingReceiver views;
      ASSERT_EQ(B_NO_ERROR, client.ReceiveViews(views, stopAtReply, 1, kGenerous));
      EXPECT_EQ(r + "1 " + r + "2 " + reply, views.seen);
      Ref<Message> next;
      ASSERT_EQ(B_NO_ERROR, client.WaitForNextMessage(next, kGenerous));
      EXPECT_EQ((uint32) RESULT, next()->what);
      RecordingReceiver rest;
      ASSERT_EQ(B_NO_ERROR, client.ReceiveViews(rest, stopAtReply, 1, kGenerous));
      EXPECT_EQ(r + "1 " + r + "2 " + reply, rest.seen);
   }
   {
      // No stopping code: views until the time runs out, and the connection stays.
      ASSERT_EQ(B_NO_ERROR, client.SendMessage(GetMessageFromPool(ASK)));
      RecordingReceiver views;
      EXPECT_EQ(B_ERROR, client.ReceiveViews(views, nullptr, 0, 200000));
      EXPECT_EQ(CLIENT_FAILURE_TIMED_OUT, client.GetLastFailure());
      EXPECT_EQ(r + "0 " + r + "1 " + r + "2 " + reply, views.seen);
      EXPECT_TRUE(client.IsConnected());
   }
   {
      // A receiver that refuses a view ends the connection.
      ASSERT_EQ(B_NO_ERROR, client.SendMessage(GetMessageFromPool(ASK)));
      RecordingReceiver views;
      views.failAt = 2;
      EXPECT_EQ(B_ERROR, client.ReceiveViews(views, stopAtReply, 1, kGenerous));
      EXPECT_EQ(CLIENT_FAILURE_DISCONNECTED, client.GetLastFailure());
      EXPECT_FALSE(client.IsConnected());
      EXPECT_EQ(r + "0 " + r + "1 ", views.seen);
   }
}

// Each failure has a name, and the text says what the system said.
TEST(MessageClientConnect, FailureTextsCarryTheSystemsReason)
{
   MessageClient client;
   testsupport::RefusedPort refused;
   ASSERT_NE(0, refused.Port());
   EXPECT_EQ(B_ERROR, client.Connect("127.0.0.1", refused.Port(), kGenerous));
   EXPECT_EQ(ECONNREFUSED, client.GetLastErrno());
   EXPECT_EQ(std::string("connect failed: ") + strerror(ECONNREFUSED), client.GetLastFailureText());
   EXPECT_EQ(B_ERROR, client.Connect(LOCALHOST_IP, refused.Port(), kGenerous));
   EXPECT_EQ(ECONNREFUSED, client.GetLastErrno());

   const std::string host = std::string(70, 'x') + ".invalid";
   EXPECT_EQ(B_ERROR, client.Connect(host.c_str(), 2, kGenerous));
   EXPECT_EQ(0, client.GetLastErrno());
   const std::string text = client.GetLastFailureText();
   EXPECT_EQ(0u, text.find("connect failed: cannot resolve host '" + host + "': ")) << text;
   EXPECT_GT(text.size(), host.size() + 40) << text;

   Ref<Message> m;
   EXPECT_EQ(B_ERROR, client.WaitForNextMessage(m, 0));
   EXPECT_STREQ("not connected", client.GetLastFailureText());

   const struct {
      MessageClientFailure failure;
      const char * name;
   } names[] = {{CLIENT_FAILURE_NONE, "no failure"}, {CLIENT_FAILURE_NOT_CONNECTED, "not connected"},
      {CLIENT_FAILURE_CONNECT_FAILED, "connect failed"}, {CLIENT_FAILURE_TIMED_OUT, "timed out"},
      {CLIENT_FAILURE_DISCONNECTED, "disconnected"}, {CLIENT_FAILURE_OUT_OF_MEMORY, "out of memory"},
      {(MessageClientFailure) 7, "unknown failure"}};
   for (const auto & n : names) EXPECT_STREQ(n.name, GetMessageClientFailureName(n.failure));
}

TEST(MessageClientConnect, ReachesAnIpv6PeerByItsLiteral)
{
   testsupport::Ipv6LoopbackListener listener;
   if (listener.Port() == 0) GTEST_SKIP() << listener.WhyNot();
   MessageClient client;
   ASSERT_EQ(B_NO_ERROR, client.Connect("::1", listener.Port(), kGenerous)) << client.GetLastFailureText();
   const int peer = listener.Accept();
   ASSERT_GE(peer, 0);
   ASSERT_EQ(B_NO_ERROR, client.SendMessage(GetMessageFromPool(ASK)));
   ASSERT_EQ(B_NO_ERROR, client.FlushOutput(kGenerous));
   const std::string frame = testsupport::Frame(Message(ASK));
   std::string got(frame.size(), '\0');
   size_t done = 0;
   while (done < got.size())
   {
      const ssize_t n = recv(peer, &got[done], got.size() - done, 0);
      if (n <= 0) break;
      done += (size_t) n;
   }
   EXPECT_EQ(frame, got);
   // And back: the peer's frame arrives as a message.
   const std::string reply = testsupport::Frame(Message(REPLY));
   ASSERT_EQ((ssize_t) reply.size(), send(peer, reply.data(), reply.size(), 0));
   Ref<Message> m;
   ASSERT_EQ(B_NO_ERROR, client.WaitForNextMessage(m, kGenerous));
   EXPECT_EQ((uint32) REPLY, m()->what);
   close(peer);
}

namespace {

// Counts the views handed over.
class CountingReceiver : public MessageViewReceiver {
public:
   status_t MessageViewReceived(const MessageView &) override
   {
      count++;
      return B_NO_ERROR;
   }
   uint64 count = 0;
};

class NeverMatcher : public MessageMatcher {
public:
   bool IsMatch(const Message &) const override { return false; }
};

}  // namespace

// A server that keeps the socket full of small messages and never sends the reply: every kind
// of wait ends at its time limit, and the client (a child process, so that its peak resident
// memory is its own) holds no more than a few megabytes while gigabytes could have arrived.
TEST(MessageClientFlood, EveryWaitEndsAtItsTimeLimitWithMemoryBounded)
{
   // Small frames: they cost the client two reads each, the server next to nothing.
   testsupport::FloodingPeer flood(testsupport::Frame(Message(IGNORED)) + testsupport::Frame(Message(RESULT)));
   ASSERT_NE(0, flood.Port());
   const uint16 port = flood.Port();
   testsupport::ProgramOptions options;
   options.hangGuardMillis = 120000;
   testsupport::Program child;
   ASSERT_TRUE(child.StartBody(
      [port] {
         // A client that reads without bounds would grow without end: fail fast instead.
         if (testsupport::kResidentMemoryIsTheProgramsOwn)
         {
            const struct rlimit limit = {1u << 30, 1u << 30};
            (void) setrlimit(RLIMIT_AS, &limit);
         }
         MessageClient client;
         if (client.Connect(LOCALHOST_IP, port, kGenerous) != B_NO_ERROR) _exit(3);
         const uint64 limit = kSecond / 2;
         for (int kind = 0; kind < 4; kind++)
         {
            const uint64 start = GetMonotonicMicros();
            Ref<Message> reply;
            CountingReceiver views;
            const uint32 stops[] = {REPLY, BYE};
            status_t r = B_NO_ERROR;
            switch (kind)
            {
               case 0: r = client.WaitForReply(REPLY, reply, limit); break;
               case 1: r = client.WaitForReply(stops, 2, reply, limit); break;
               case 2: r = client.WaitForReply(NeverMatcher(), reply, limit); break;
               case 3: r = client.ReceiveViews(views, stops, 2, limit); break;
            }
            printf("wait %d: %s, %s, %llu ms%s\n", kind, (r == B_NO_ERROR) ? "replied" : "failed",
               client.GetLastFailureText(), (unsigned long long) ((GetMonotonicMicros() - start) / 1000),
               ((kind == 3) && (views.count > 0)) ? ", views seen" : "");
         }
      },
      options));
   flood.Start(options.hangGuardMillis);
   const testsupport::ProgramResult r = child.Finish();
   EXPECT_EQ(0, r.exitStatus) << r.out;
   for (int kind = 0; kind < 4; kind++)
   {
      const std::string prefix = "wait " + std::to_string(kind) + ": failed, timed out, ";
      const size_t at = r.out.find(prefix);
      ASSERT_NE(std::string::npos, at) << r.out;
      // Generous: without a bound per read, a wait never comes back at all.
      EXPECT_LT(atol(r.out.c_str() + at + prefix.size()), 30000) << r.out;
   }
   EXPECT_NE(std::string::npos, r.out.find("views seen")) << r.out;
   printf("flooded with %llu MB; client peak %ld kB\n", (unsigned long long) (flood.Sent() >> 20), r.peakKilobytes);
   if (testsupport::kResidentMemoryIsTheProgramsOwn)
   {
      ASSERT_GT(r.peakKilobytes, 0);
      EXPECT_LT(r.peakKilobytes, 64 * 1024) << r.out;
   }
}

// However much waits in the socket, one read takes at most CLIENT_READ_BYTES_PER_CALL of it:
// with far more than that of small messages arrived, handing out one of them leaves no more
// than a read's worth queued, the rest unread in the socket.
TEST(MessageClientFlood, OneReadTakesAtMostItsShareOfWhatWaits)
{
   uint16 port = 0;
   const int listener = CreateAcceptingSocket(0, 5, &port, LOCALHOST_IP);
   ASSERT_GE(listener, 0);
   MessageClient client;
   ASSERT_EQ(B_NO_ERROR, client.Connect(LOCALHOST_IP, port, kGenerous));
   const int conn = Accept(listener);
   ASSERT_GE(conn, 0);
   const std::string frame = testsupport::Frame(Message(RESULT));
   std::string burst;
   while (burst.size() < 4 * CLIENT_READ_BYTES_PER_CALL) burst += frame;
   ASSERT_EQ((ssize_t) burst.size(), send(conn, burst.data(), burst.size(), 0));

   // Until half a read's worth more than one read has arrived (bounded: the bytes are on
   // their way, and the socket's buffer holds that much).
   const int s = client.GetGateway()->GetDataIO()->GetSelectSocket();
   const int enough = (int) (CLIENT_READ_BYTES_PER_CALL + CLIENT_READ_BYTES_PER_CALL / 2);
   int waiting = 0;
   for (int i = 0; (i < 60000) && (waiting < enough); i++)
   {
      ASSERT_EQ(0, ioctl(s, FIONREAD, &waiting));
      if (waiting < enough) usleep(1000);
   }
   ASSERT_GE(waiting, enough);

   Ref<Message> m;
   ASSERT_EQ(B_NO_ERROR, client.WaitForNextMessage(m, kGenerous));
   const uint32 queued = client.GetGateway()->GetIncomingMessageQueue().GetNumItems();
   EXPECT_LE(queued, CLIENT_READ_BYTES_PER_CALL / (uint32) frame.size());
   int left = 0;
   ASSERT_EQ(0, ioctl(s, FIONREAD, &left));
   EXPECT_GE(left, waiting - (int) CLIENT_READ_BYTES_PER_CALL);

   // Every message still comes, in order, as the client is asked for them.
   for (uint32 i = 1; i < burst.size() / frame.size(); i++)
   {
      ASSERT_EQ(B_NO_ERROR, client.WaitForNextMessage(m, kGenerous)) << i;
      ASSERT_EQ((uint32) RESULT, m()->what);
   }
   close(conn);
   CloseSocket(listener);
}
