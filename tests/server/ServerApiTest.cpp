// The server core's interface held the ways users hold it: a derived server destroyed without
// EndAllSessions, sessions ended while they are walked, the loop driven from a foreign poll
// loop, work handed over from other threads, two loops in one process, named failures.
#include <gtest/gtest.h>

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "norvex/server/StopSignals.h"
#include "tests/server/TestSessions.h"

using namespace norvex;
using namespace servertest;

namespace {

// A publish/subscribe server as a user writes it: the subscribers are a member of the derived
// server, and each session takes itself off the list when it ends and when it goes.
class PubSubServer : public MessageServer {
public:
   class Subscriber : public ServerSession {
   public:
      explicit Subscriber(PubSubServer & owner) : _owner(owner) {}
      ~Subscriber() override
      {
         if (GetServer() != nullptr) _owner.Forget(this);
         _owner.destroyedWithoutServer += (GetServer() == nullptr) ? 1 : 0;
      }
      void MessageReceived(const Ref<Message> & m) override { (void) _owner.Publish(m); }
      void SessionEnded(SessionEndReason) override { _owner.Forget(this); }

   private:
      PubSubServer & _owner;
   };

   ServerSession * CreateSession(uint32) override
   {
      Subscriber * s = new Subscriber(*this);
      subscribers.push_back(s);
      return s;
   }
   uint32 Publish(const Ref<Message> & m)
   {
      uint32 sent = 0;
      for (ServerSession * s : subscribers) sent += (s->SendMessage(m) == B_NO_ERROR) ? 1 : 0;
      return sent;
   }
   void Forget(ServerSession * s)
   {
      subscribers.erase(std::remove(subscribers.begin(), subscribers.end(), s), subscribers.end());
   }

   std::vector<ServerSession *> subscribers;
   // Counted where the sessions can still reach it: the test keeps it beside the server.
   static uint32 destroyedWithoutServer;
};
uint32 PubSubServer::destroyedWithoutServer = 0;

std::unique_ptr<TestClient> ConnectTo(MessageServer & server)
{
   std::unique_ptr<TestClient> c(new TestClient);
   EXPECT_TRUE(c->Connect(server.GetPort()));
   c->KeepReceivedMessages();
   return c;
}

}  // namespace

TEST(ServerApi, ADerivedServerDestroyedWithoutEndAllSessionsCallsNoSessionBack)
{
   PubSubServer::destroyedWithoutServer = 0;
   std::vector<std::unique_ptr<TestClient>> clients;
   {
      PubSubServer server;
      ASSERT_EQ(B_NO_ERROR, server.Listen(0, LOCALHOST_IP));
      for (int i = 0; i < 3; i++) clients.push_back(ConnectTo(server));
      clients[0]->Send(Numbered(1));
      ASSERT_TRUE(RunUntil(server, [&] {
         for (auto & c : clients) c->Pump();
         return clients[2]->Received().size() == 1;
      }));
      EXPECT_EQ(3u, server.subscribers.size());
      // The members of PubSubServer go first; the core's destructor must not call into them.
   }
   EXPECT_EQ(3u, PubSubServer::destroyedWithoutServer);
   for (auto & c : clients) EXPECT_TRUE(c->WaitForServerClose());
}

TEST(ServerApi, SessionsEndedDuringAWalkAreSkippedAndStayValidUntilItEnds)
{
   Record r;
   TestServer server;
   server.factory = [&] { return new EchoSession(r); };
   ASSERT_EQ(B_NO_ERROR, server.Listen(0, LOCALHOST_IP));
   std::vector<std::unique_ptr<TestClient>> clients;
   for (int i = 0; i < 6; i++) clients.push_back(ConnectTo(server));
   ASSERT_TRUE(RunUntil(server, [&] { return server.GetNumSessions() == 6; }));

   // Each session in hand ends itself and the one after it: every other one is visited, and
   // each stays readable after its end until the walk is over (outside Run, where an ended
   // session is otherwise deleted at once).
   std::vector<ServerSession *> all;
   {
      SessionWalk walk(server);
      while (ServerSession * s = walk.Next()) all.push_back(s);
   }
   ASSERT_EQ(6u, all.size());
   uint32 visited = 0;
   {
      SessionWalk walk(server);
      while (ServerSession * s = walk.Next())
      {
         visited++;
         EXPECT_FALSE(s->HasEnded());
         const auto at = std::find(all.begin(), all.end(), s);
         ASSERT_NE(all.end(), at);
         s->EndSession();
         if (at + 1 != all.end()) (*(at + 1))->EndSession();
         EXPECT_TRUE(s->HasEnded());
      }
   }
   EXPECT_EQ(3u, visited);
   EXPECT_EQ(0u, server.GetNumSessions());
   EXPECT_EQ(6u, r.ends.size());
}

TEST(ServerApi, RunOnceServesFromAForeignPollLoop)
{
   for (bool usePoll : {false, true})
   {
      Record r;
      TestServer server;
      server.SetUsePollBackend(usePoll);
      server.factory = [&] { return new EchoSession(r); };
      ASSERT_EQ(B_NO_ERROR, server.Listen(0, LOCALHOST_IP));
      const int fd = server.GetWaitDescriptor();
      EXPECT_EQ(usePoll, fd < 0);
      std::unique_ptr<TestClient> client = ConnectTo(server);
      for (uint32 i = 0; i < 10; i++) client->Send(Numbered(i));
      const uint64 giveUpAt = GetMonotonicMicros() + kGuardMillis * kMillis;
      while ((client->Received().size() < 10) && (GetMonotonicMicros() < giveUpAt))
      {
         // The program's own loop: its own descriptors would sit beside the server's.
         const uint64 timeout = std::min(server.GetWaitTimeout(), 5 * kMillis);
         if (fd >= 0)
         {
            struct pollfd p = {fd, POLLIN, 0};
            (void) poll(&p, 1, (int) (timeout / kMillis));
            ASSERT_EQ(B_NO_ERROR, server.RunOnce(0));
         }
         else ASSERT_EQ(B_NO_ERROR, server.RunOnce(timeout));
         client->Pump();
      }
      EXPECT_EQ(10u, client->Received().size()) << (usePoll ? "poll" : "epoll");
   }
}

namespace {

struct CountedTask : ServerTask {
   CountedTask(std::atomic<int> & ran, std::atomic<int> & deleted, bool stop)
      : _ran(ran), _deleted(deleted), _stop(stop)
   {}
   ~CountedTask() override { _deleted++; }
   void RunTask(MessageServer & server) override
   {
      _ran++;
      if (_stop) server.RequestStop();
   }
   std::atomic<int> & _ran;
   std::atomic<int> & _deleted;
   bool _stop;
};

}  // namespace

TEST(ServerApi, TasksPostedFromOtherThreadsRunOnTheLoopAndWakeIt)
{
   std::atomic<int> ran(0), deleted(0);
   {
      TestServer server;
      server.factory = [] { return nullptr; };
      ASSERT_EQ(B_NO_ERROR, server.Listen(0, LOCALHOST_IP));
      // No timer is due: only the posts can wake the loop, and the last one stops it.
      std::vector<std::thread> posters;
      for (int t = 0; t < 4; t++)
      {
         posters.emplace_back([&, t] {
            for (int i = 0; i < 100; i++)
               EXPECT_EQ(B_NO_ERROR, server.Post(new CountedTask(ran, deleted, (t == 3) && (i == 99))));
         });
      }
      for (auto & p : posters) p.join();
      EXPECT_EQ(B_NO_ERROR, server.Run());
      EXPECT_EQ(400, ran.load());
      EXPECT_EQ(B_ERROR, server.Post(nullptr));
      // One posted to a server that never runs again is deleted with it, unrun.
      EXPECT_EQ(B_NO_ERROR, server.Post(new CountedTask(ran, deleted, false)));
   }
   EXPECT_EQ(400, ran.load());
   EXPECT_EQ(401, deleted.load());

   // A loop waiting with nothing due is woken by a post from another thread.
   TestServer server;
   server.factory = [] { return nullptr; };
   ASSERT_EQ(B_NO_ERROR, server.Listen(0, LOCALHOST_IP));
   std::thread poster([&] { EXPECT_EQ(B_NO_ERROR, server.Post(new CountedTask(ran, deleted, true))); });
   EXPECT_EQ(B_NO_ERROR, server.Run());
   poster.join();
   EXPECT_EQ(401, ran.load());
}

TEST(ServerApi, EveryLoopOfTheProcessSeesAStopSignal)
{
   ASSERT_EQ(B_NO_ERROR, InstallStopSignalHandlers());
   TestServer a, b;
   a.factory = b.factory = [] { return nullptr; };
   ASSERT_EQ(B_NO_ERROR, a.Listen(0, LOCALHOST_IP));
   ASSERT_EQ(B_NO_ERROR, b.Listen(0, LOCALHOST_IP));
   std::atomic<int> running(0);
   struct Started : ServerTask {
      explicit Started(std::atomic<int> & n) : _n(n) {}
      void RunTask(MessageServer &) override { _n++; }
      std::atomic<int> & _n;
   };
   ASSERT_EQ(B_NO_ERROR, a.Post(new Started(running)));
   ASSERT_EQ(B_NO_ERROR, b.Post(new Started(running)));
   status_t ra = B_ERROR, rb = B_ERROR;
   std::thread ta([&] { ra = a.Run(); });
   std::thread tb([&] { rb = b.Run(); });
   while (running.load() < 2) usleep(1000);  // both loops are serving
   ASSERT_EQ(0, raise(SIGTERM));
   ta.join();
   tb.join();
   EXPECT_EQ(B_NO_ERROR, ra);
   EXPECT_EQ(B_NO_ERROR, rb);
   EXPECT_EQ(SIGTERM, a.GetStopSignal());
   EXPECT_EQ(SIGTERM, b.GetStopSignal());
}

TEST(ServerApi, FailuresHaveNamesAndCarryTheSystemError)
{
   TestServer server;
   server.factory = [] { return nullptr; };
   EXPECT_EQ(B_ERROR, server.Run());
   EXPECT_EQ(SERVER_ERROR_NOT_LISTENING, server.GetLastError().code);
   EXPECT_STREQ("not listening", server.GetLastError().GetText().Cstr());

   ASSERT_EQ(B_NO_ERROR, server.Listen(0, LOCALHOST_IP));
   TestServer second;
   second.factory = [] { return nullptr; };
   testsupport::LogLines log;
   EXPECT_EQ(B_ERROR, second.Listen(server.GetPort(), LOCALHOST_IP));
   EXPECT_EQ(SERVER_ERROR_LISTEN, second.GetLastError().code);
   EXPECT_EQ(EADDRINUSE, second.GetLastError().systemError);
   EXPECT_STREQ("could not listen: Address already in use", second.GetLastError().GetText().Cstr());
}

namespace {

// Every request (what code 1) is published to every session; what code 2 is echoed to its
// sender alone.
class BroadcastServer : public MessageServer {
public:
   struct Session : EchoSession {
      explicit Session(Record & r) : EchoSession(r) {}
      void MessageReceived(const Ref<Message> & m) override
      {
         _r.received++;
         if (m()->what == 2) (void) SendMessage(m);
         else (void) GetServer()->BroadcastToAll(m);
      }
   };
   ServerSession * CreateSession(uint32) override { return new Session(record); }
   ~BroadcastServer() override { EndAllSessions(); }
   Record record;
};

Ref<Message> Published(uint32 i, uint32 bytes)
{
   Ref<Message> m = GetMessageFromPool(1);
   EXPECT_EQ(B_NO_ERROR, m()->AddInt32("i", (int32) i));
   EXPECT_EQ(B_NO_ERROR, m()->AddString("t", std::string(bytes, 'p').c_str()));
   return m;
}

// Sends each request's batch of changes to every other session one SendMessage each, the way
// a hub fans out: small preflattened changes shared by all, and among them plain messages and
// preflattened ones too large to be copied. Checks that every send counts one message and the
// whole frame, in the session and in the total.
class FanOutServer : public MessageServer {
public:
   struct Session : EchoSession {
      Session(FanOutServer & owner, Record & r) : EchoSession(r), _owner(owner) {}
      void MessageReceived(const Ref<Message> & m) override
      {
         _r.received++;
         int32 count = 0;
         if (m()->FindInt32("n", 0, count) == B_NO_ERROR)
            for (int32 k = 0; k < count; k++) _owner.SendChange();
      }
      void SessionEnded(SessionEndReason why) override
      {
         EchoSession::SessionEnded(why);
         _owner.Forget(this);
      }

   private:
      FanOutServer & _owner;
   };
   ServerSession * CreateSession(uint32) override
   {
      Session * s = new Session(*this, record);
      sessions.push_back(s);
      return s;
   }
   ~FanOutServer() override { EndAllSessions(); }
   void Forget(ServerSession * s) { sessions.erase(std::remove(sessions.begin(), sessions.end(), s), sessions.end()); }

   // Change i: every 7th is plain, every 11th too large to copy, the rest small and flattened.
   static uint32 WhatOf(uint32 i) { return ((i % 7) == 3) ? 3 : (((i % 11) == 5) ? 4 : 1); }
   void SendChange()
   {
      const uint32 i = sent++;
      const uint32 what = WhatOf(i);
      Ref<Message> m = Published(i, (what == 4) ? 2000 : 100 + (i % 300));
      m()->what = what;
      if (what != 3) m = Preflatten(m);
      const uint64 frame = 8 + ((what == 3) ? m()->FlattenedSize() : PreflattenedSize(m));
      for (size_t k = 1; k < sessions.size(); k++)
      {
         ServerSession * s = sessions[k];
         const uint64 bytes = s->GetNumOutgoingBytes(), total = GetTotalOutputBytes();
         const uint32 messages = s->GetNumOutgoingMessages();
         ASSERT_EQ(B_NO_ERROR, s->SendMessage(m));
         ASSERT_EQ(bytes + frame, s->GetNumOutgoingBytes());
         ASSERT_EQ(messages + 1, s->GetNumOutgoingMessages());
         ASSERT_EQ(total + frame, GetTotalOutputBytes());
      }
   }
   static uint32 PreflattenedSize(const Ref<Message> & m)
   {
      const uint8 * bytes = nullptr;
      uint32 size = 0;
      EXPECT_TRUE(m()->GetPreflattenedBytes(bytes, size));
      return size;
   }

   Record record;
   std::vector<ServerSession *> sessions;
   uint32 sent = 0;
};

}  // namespace

TEST(ServerApi, ABroadcastDropsTheSubscriberThatDoesNotReadAndAnswersEveryoneElse)
{
   BroadcastServer server;
   server.SetSessionOutputHardLimit(100000, 1024 * 1024);
   ASSERT_EQ(B_NO_ERROR, server.Listen(0, LOCALHOST_IP));
   std::unique_ptr<TestClient> dead(new TestClient);
   ASSERT_TRUE(dead->Connect(server.GetPort(), 4096));
   std::vector<std::unique_ptr<TestClient>> live;
   for (int i = 0; i < 3; i++) live.push_back(ConnectTo(server));
   std::unique_ptr<TestClient> bystander = ConnectTo(server);
   ASSERT_TRUE(RunUntil(server, [&] { return server.GetNumSessions() == 5; }));

   // The publisher is the first live subscriber: 4 KB messages, one more each time the last
   // came back to it, far more in all than the kernel's buffers hold for the dead one.
   testsupport::LogLines log;
   uint32 published = 0, asked = 0;
   ASSERT_TRUE(RunUntil(server, [&] {
      for (auto & c : live) c->Pump();
      bystander->Pump();
      if (live[0]->Received().size() == published) live[0]->Send(Published(published++, 4096));
      const size_t echoed = std::count_if(bystander->Received().begin(), bystander->Received().end(),
         [](const Ref<Message> & m) { return m()->what == 2; });
      if (echoed == asked)
      {
         Ref<Message> m = GetMessageFromPool(2);
         bystander->Send(m);
         asked++;
      }
      return (!server.record.ends.empty()) && (published > 400);
   }));
   log.Stop();
   EXPECT_EQ((std::vector<SessionEndReason>{SESSION_END_OUTPUT_LIMIT}), server.record.ends);
   EXPECT_EQ(1u, log.Count("Session #1 (127.0.0.1) dropped: output over its limit"));
   EXPECT_TRUE(dead->WaitForServerClose());
   EXPECT_EQ(4u, server.GetNumSessions());
   // Every live subscriber got every publication so far, in order.
   ASSERT_TRUE(RunUntil(server, [&] {
      for (auto & c : live) c->Pump();
      for (auto & c : live)
      {
         if (c->Received().size() < published) return false;
      }
      return true;
   }));
   for (auto & c : live)
   {
      for (uint32 i = 0; i < published; i++)
      {
         int32 value = -1;
         EXPECT_EQ(B_NO_ERROR, c->Received()[i]()->FindInt32("i", 0, value));
         ASSERT_EQ((int32) i, value);
      }
   }
   EXPECT_GT(asked, 1u);
}

TEST(ServerApi, ABroadcastOfManyRequestsInOneWriteReachesEverySubscriberOnceInOrder)
{
   // Far more requests in one write than a session's share of a pass: they are read ahead and
   // served over several passes and rounds before and among the subscribers' writes.
   BroadcastServer server;
   ASSERT_EQ(B_NO_ERROR, server.Listen(0, LOCALHOST_IP));
   std::vector<std::unique_ptr<TestClient>> clients;
   for (int i = 0; i < 4; i++) clients.push_back(ConnectTo(server));
   ASSERT_TRUE(RunUntil(server, [&] { return server.GetNumSessions() == 4; }));
   const uint32 count = 700;
   ASSERT_TRUE(clients[0]->SendRaw(NumberedFrames(count)));
   const auto allHave = [&](size_t n) {
      for (auto & c : clients) c->Pump();
      for (auto & c : clients)
         if (c->Received().size() < n) return false;
      return true;
   };
   ASSERT_TRUE(RunUntil(server, [&] { return allHave(count); }));
   // An echo after them: anything repeated would have come before it.
   clients[1]->Send(GetMessageFromPool(2));
   ASSERT_TRUE(RunUntil(server, [&] {
      (void) allHave(0);
      return (clients[1]->Received().size() > count) && (clients[1]->Received().back()()->what == 2);
   }));
   for (size_t k = 0; k < clients.size(); k++)
   {
      ASSERT_EQ(count + ((k == 1) ? 1u : 0u), clients[k]->Received().size()) << k;
      for (uint32 i = 0; i < count; i++)
      {
         int32 value = -1;
         EXPECT_EQ(B_NO_ERROR, clients[k]->Received()[i]()->FindInt32("i", 0, value));
         ASSERT_EQ((int32) i, value) << k;
      }
   }
   EXPECT_EQ(count + 1, server.record.received);
}

TEST(ServerApi, SessionsMayTakeRequestsAsViewsOfTheirBytes)
{
   struct ViewSession : EchoSession {
      explicit ViewSession(Record & r) : EchoSession(r) {}
      bool WantsRequestViews() const override { return true; }
      void MessageReceived(const Ref<Message> &) override { ADD_FAILURE() << "a Message was built"; }
      void RequestViewReceived(const MessageView & view) override
      {
         _r.received++;
         int32 value = -1;
         EXPECT_EQ(B_NO_ERROR, view.FindInt32("i", 0, value));
         (void) SendMessage(Numbered((uint32) value * 10));
      }
   };
   Record r;
   TestServer server;
   server.factory = [&] { return new ViewSession(r); };
   server.SetMaxRequestFieldsAndItems(10);
   ASSERT_EQ(B_NO_ERROR, server.Listen(0, LOCALHOST_IP));
   std::unique_ptr<TestClient> client = ConnectTo(server);
   for (uint32 i = 1; i <= 50; i++) client->Send(Numbered(i));
   ASSERT_TRUE(RunUntil(server, [&] {
      client->Pump();
      return client->Received().size() == 50;
   }));
   int32 last = -1;
   EXPECT_EQ(B_NO_ERROR, client->Received().back()()->FindInt32("i", 0, last));
   EXPECT_EQ(500, last);

   // Weighed and checked as Messages are: the same refusals end the session.
   Message tooMany(1);
   for (int i = 0; i < 11; i++) ASSERT_EQ(B_NO_ERROR, tooMany.AddInt8("a", 1));
   const struct {
      std::string bytes;
      SessionEndReason reason;
   } cases[] = {
      {testsupport::Frame(tooMany), SESSION_END_REQUEST_TOO_LARGE},
      {testsupport::Header(12) + std::string(12, 'x'), SESSION_END_PROTOCOL_ERROR},
   };
   for (const auto & c : cases)
   {
      std::unique_ptr<TestClient> bad = ConnectTo(server);
      ASSERT_TRUE(bad->SendRaw(c.bytes));
      const size_t before = r.ends.size();
      ASSERT_TRUE(RunUntil(server, [&] { return r.ends.size() > before; }));
      EXPECT_EQ(c.reason, r.ends.back());
   }
   EXPECT_EQ(50u, r.received);
}

namespace {

// A connection to the server over IPv6 loopback, or -1 (errno set).
int ConnectIPv6(uint16 port)
{
   const int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (s < 0) return -1;
   struct sockaddr_in6 sa;
   memset(&sa, 0, sizeof(sa));
   sa.sin6_family = AF_INET6;
   sa.sin6_port = htons(port);
   sa.sin6_addr = in6addr_loopback;
   if (connect(s, (struct sockaddr *) &sa, sizeof(sa)) != 0)
   {
      const int e = errno;
      close(s);
      errno = e;
      return -1;
   }
   return s;
}

// Whether this machine can listen on ::1 at all.
bool HasIPv6Loopback()
{
   const int s = socket(AF_INET6, SOCK_STREAM, 0);
   if (s < 0) return false;
   struct sockaddr_in6 sa;
   memset(&sa, 0, sizeof(sa));
   sa.sin6_family = AF_INET6;
   sa.sin6_addr = in6addr_loopback;
   const bool ok = (bind(s, (struct sockaddr *) &sa, sizeof(sa)) == 0);
   close(s);
   return ok;
}

}  // namespace

TEST(ServerApi, ListensOnIPv6AndDualStackAndCountsPeersOfBothFamilies)
{
   if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
   struct Case {
      const char * listen;
      bool takesIPv4;
      bool takesIPv6;
   } cases[] = {
      {"::1", false, true},
      {"::", true, true},
      {"127.0.0.1", true, false},
   };
   for (const Case & c : cases)
   {
      Record r;
      TestServer server;
      std::vector<NetAddress> peers;
      struct Noting : EchoSession {
         Noting(Record & rec, std::vector<NetAddress> & p) : EchoSession(rec), _p(p) {}
         void SessionStarted() override { _p.push_back(GetPeerNetAddress()); }
         std::vector<NetAddress> & _p;
      };
      server.factory = [&] { return new Noting(r, peers); };
      server.SetMaxSessionsPerAddress(1);
      ASSERT_EQ(B_NO_ERROR, server.ListenOn(0, c.listen)) << c.listen;
      testsupport::LogLines log;
      const int v6a = ConnectIPv6(server.GetPort());
      const int v6b = ConnectIPv6(server.GetPort());  // the same address: beyond the limit
      EXPECT_EQ(c.takesIPv6, v6a >= 0) << c.listen;
      TestClient v4;
      EXPECT_EQ(c.takesIPv4, v4.Connect(server.GetPort())) << c.listen;
      const uint32 expected = (c.takesIPv6 ? 1 : 0) + (c.takesIPv4 ? 1 : 0);
      ASSERT_TRUE(RunUntil(server, [&] {
         return (peers.size() == expected) && (log.Count("Refused a connection from") == (c.takesIPv6 ? 1u : 0u));
      })) << c.listen;
      log.Stop();
      for (const NetAddress & a : peers)
      {
         EXPECT_STREQ(a.IsIPv4() ? "127.0.0.1" : "::1", a.ToString().Cstr()) << c.listen;
         EXPECT_EQ(1u, server.GetNumSessionsFrom(a)) << c.listen;
      }
      if (c.takesIPv6)
      {
         EXPECT_EQ(1u, log.Count("Refused a connection from ::1: too many sessions from this address (at most 1)"));
         NetAddress loop6;
         ASSERT_EQ(B_NO_ERROR, loop6.SetFromText("::1"));
         EXPECT_EQ(1u, server.GetNumSessionsFrom(loop6));
      }
      if (v6a >= 0) close(v6a);
      if (v6b >= 0) close(v6b);
   }
   TestServer server;
   server.factory = [] { return nullptr; };
   EXPECT_EQ(B_ERROR, server.ListenOn(0, "localhost"));
   EXPECT_EQ(SERVER_ERROR_BAD_ADDRESS, server.GetLastError().code);
}

TEST(ServerApi, ASessionOverAStreamOfTheProgramsGoesThroughItsReadAndWrite)
{
   // A stream as a TLS one would be: it owns the socket and moves a few bytes per call.
   struct TrickleStream : TCPSocketDataIO {
      TrickleStream(int socket, uint32 & reads, uint32 & writes)
         : TCPSocketDataIO(socket, false), _reads(reads), _writes(writes)
      {}
      int32 Read(void * buffer, uint32 size) override
      {
         _reads++;
         return TCPSocketDataIO::Read(buffer, std::min(size, 5u));
      }
      int32 Write(const void * buffer, uint32 size) override
      {
         _writes++;
         return TCPSocketDataIO::Write(buffer, std::min(size, 7u));
      }
      uint32 & _reads;
      uint32 & _writes;
   };
   struct StreamServer : TestServer {
      Ref<DataIO> CreateSessionStream(int socket) override
      {
         return Ref<DataIO>(new TrickleStream(socket, reads, writes));
      }
      uint32 reads = 0, writes = 0;
   };
   Record r;
   StreamServer server;
   server.factory = [&] { return new EchoSession(r); };
   ASSERT_EQ(B_NO_ERROR, server.Listen(0, LOCALHOST_IP));
   std::unique_ptr<TestClient> client = ConnectTo(server);
   for (uint32 i = 0; i < 20; i++) client->Send(Numbered(i));
   ASSERT_TRUE(RunUntil(server, [&] {
      client->Pump();
      return client->Received().size() == 20;
   }));
   for (uint32 i = 0; i < 20; i++)
   {
      int32 value = -1;
      EXPECT_EQ(B_NO_ERROR, client->Received()[i]()->FindInt32("i", 0, value));
      EXPECT_EQ((int32) i, value);
   }
   const uint32 frameBytes = (uint32) testsupport::Frame(*Numbered(0)()).size();
   EXPECT_GE(server.reads, 20 * frameBytes / 5);
   EXPECT_GE(server.writes, 20 * frameBytes / 7);
   client->Close();
   ASSERT_TRUE(RunUntil(server, [&] { return !r.ends.empty(); }));
   EXPECT_EQ(SESSION_END_PEER_CLOSED, r.ends[0]);
}

TEST(ServerApi, ABroadcastCountsItsBodyOnceTowardsTheTotal)
{
   // Ten sessions that do not read hold one 2 MB broadcast: 20 MB by their own counts, one
   // copy in memory, which is what the total (10 MB) must see.
   Record r;
   TestServer server;
   server.factory = [&] { return new EchoSession(r); };
   server.SetTotalOutputLimits(1000000, 10 * 1024 * 1024);
   ASSERT_EQ(B_NO_ERROR, server.Listen(0, LOCALHOST_IP));
   std::vector<std::unique_ptr<TestClient>> clients;
   for (int i = 0; i < 10; i++)
   {
      clients.emplace_back(new TestClient);
      ASSERT_TRUE(clients.back()->Connect(server.GetPort(), 4096));
   }
   ASSERT_TRUE(RunUntil(server, [&] { return server.GetNumSessions() == 10; }));
   const Ref<Message> big = Published(0, 2 * 1024 * 1024);
   EXPECT_EQ(10u, server.BroadcastToAll(big));
   EXPECT_LT(server.GetTotalOutputBytes(), 2u * 1024 * 1024 + 1000);
   EXPECT_FALSE(server.IsTotalOutputFull());
   RunFor(server, 100);
   EXPECT_TRUE(r.ends.empty());
   EXPECT_EQ(10u, server.GetNumSessions());
   EXPECT_LE(server.GetTotalOutputBytes(), 2u * 1024 * 1024 + 1000);
   // Once everything is out, nothing stays counted.
   for (auto & c : clients) WidenReceiveWindow(*c);
   ASSERT_TRUE(RunUntil(server, [&] {
      for (auto & c : clients) c->Pump();
      return server.GetTotalOutputBytes() == 0;
   }));
   EXPECT_TRUE(r.ends.empty());
}

TEST(ServerApi, ChangesSentToManySessionsReachEachOnceInOrderAtAnyReadingSpeed)
{
   // Three subscribers read as fast as they can, one reads nothing until the end: its socket
   // fills, frames are cut short, and the rest waits for it, in order.
   FanOutServer server;
   ASSERT_EQ(B_NO_ERROR, server.Listen(0, LOCALHOST_IP));
   std::unique_ptr<TestClient> publisher = ConnectTo(server);
   ASSERT_TRUE(RunUntil(server, [&] { return server.GetNumSessions() == 1; }));
   std::vector<std::unique_ptr<TestClient>> fast;
   for (int i = 0; i < 3; i++) fast.push_back(ConnectTo(server));
   std::unique_ptr<TestClient> slow(new TestClient);
   ASSERT_TRUE(slow->Connect(server.GetPort(), 4096));
   slow->KeepReceivedMessages();
   ASSERT_TRUE(RunUntil(server, [&] { return server.GetNumSessions() == 5; }));

   const uint32 total = 12000;
   uint32 asked = 0;
   ASSERT_TRUE(RunUntil(server, [&] {
      publisher->Pump();
      for (auto & c : fast) c->Pump();
      bool caughtUp = true;
      for (auto & c : fast) caughtUp = caughtUp && (c->Received().size() == asked);
      if (caughtUp && (asked == total)) return true;
      if (caughtUp)
      {
         // Batches of 1 to 64 changes, so that runs of them start and end anywhere.
         const uint32 n = std::min(total - asked, 1 + (asked * 7) % 64);
         Ref<Message> request = GetMessageFromPool(9);
         EXPECT_EQ(B_NO_ERROR, request()->AddInt32("n", (int32) n));
         publisher->Send(request);
         asked += n;
      }
      return false;
   }));
   WidenReceiveWindow(*slow);
   ASSERT_TRUE(RunUntil(server, [&] {
      slow->Pump();
      return slow->Received().size() >= total;
   }));
   EXPECT_TRUE(server.record.ends.empty());
   std::vector<TestClient *> all;
   for (auto & c : fast) all.push_back(c.get());
   all.push_back(slow.get());
   for (TestClient * c : all)
   {
      ASSERT_EQ(total, c->Received().size());
      for (uint32 i = 0; i < total; i++)
      {
         const Message & m = *c->Received()[i]();
         int32 value = -1;
         EXPECT_EQ(B_NO_ERROR, m.FindInt32("i", 0, value));
         ASSERT_EQ((int32) i, value);
         ASSERT_EQ(FanOutServer::WhatOf(i), m.what) << i;
      }
   }
   // Once everything is out, nothing stays counted.
   ASSERT_TRUE(RunUntil(server, [&] { return server.GetTotalOutputBytes() == 0; }));
   EXPECT_EQ(0u, server.GetTotalOutputMessages());
}

TEST(ServerApi, RunReturnsOnSighupWithItsSessionsAndServesOnWhenCalledAgain)
{
   ASSERT_EQ(B_NO_ERROR, InstallStopSignalHandlers());
   Record r;
   TestServer server;
   server.factory = [&] { return new EchoSession(r); };
   ASSERT_EQ(B_NO_ERROR, server.Listen(0, LOCALHOST_IP));
   std::unique_ptr<TestClient> client = ConnectTo(server);
   client->Send(Numbered(1));
   ASSERT_TRUE(RunUntil(server, [&] {
      client->Pump();
      return client->Received().size() == 1;
   }));
   struct Raise : ServerTimer {
      void TimerFired(uint64) override { raise(SIGHUP); }
   } raiser;
   ASSERT_EQ(B_NO_ERROR, server.ScheduleTimer(&raiser, 0));
   EXPECT_EQ(B_NO_ERROR, server.Run());
   EXPECT_EQ(SIGHUP, server.GetStopSignal());
   EXPECT_EQ(1u, server.GetNumSessions());
   // Called again, the loop does not stop for the signal it has already acted on.
   client->Send(Numbered(2));
   ASSERT_TRUE(RunUntil(server, [&] {
      client->Pump();
      return client->Received().size() == 2;
   }));
   EXPECT_EQ(0, server.GetStopSignal());
   EXPECT_TRUE(r.ends.empty());
}
