// The server core with small sessions of its own (server/TestSessions.h), over both wait
// backends (epoll and poll). The server runs on the test's thread; a timer of the server's
// checks the test's condition every millisecond, moves the clients' bytes, and stops the loop
// once the condition holds (or the hang guard runs out).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <thread>
#include <vector>

#include "norvex/server/StopSignals.h"
#include "tests/server/TestSessions.h"

using namespace norvex;

namespace {

using namespace servertest;
using testsupport::LogLines;

// The parameter picks the wait backend, true for poll and false for epoll, and each TEST_P runs
// once with either. Sessions write into _r and the tests read it without a lock, because both
// happen on one thread.
class MessageServerTest : public testing::TestWithParam<bool> {
protected:
   void SetUp() override
   {
      _server.SetUsePollBackend(GetParam());
      // Used only when a session is made, so a test may put its own factory in place before its
      // first run.
      _server.factory = [this] { return new EchoSession(_r); };
      // Port 0 lets the system choose a free one; the clients ask the server for it.
      ASSERT_EQ(B_NO_ERROR, _server.Listen(0, LOCALHOST_IP));
   }

   // A client connected to the server, its connection accepted by the next run.
   TestClient & Connect(int receiveBuffer = 0, uint32 sourceAddress = 0)
   {
      // Held by pointer, so the reference returned here stays valid when later calls make the
      // vector grow.
      _clients.emplace_back(new TestClient);
      // The ASSERT macros return without a value and so cannot be used in a function that returns
      // a reference.
      EXPECT_TRUE(_clients.back()->Connect(_server.GetPort(), receiveBuffer, sourceAddress));
      _clients.back()->KeepReceivedMessages();
      return *_clients.back();
   }

   // What Pump returns is ignored here: a client whose connection has ended does not keep the
   // others from being served.
   void PumpAll()
   {
      for (auto & c : _clients) c->Pump();
   }

   // Declared first so that it is destroyed last: the sessions hold references to it, and the
   // server goes before it does.
   Record _r;
   TestServer _server;
   std::vector<std::unique_ptr<TestClient>> _clients;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Backends, MessageServerTest, testing::Values(false, true),
   [](const testing::TestParamInfo<bool> & p) { return p.param ? "Poll" : "Epoll"; });

TEST_P(MessageServerTest, EchoesManyClientsInOrder)
{
   const uint32 kClients = 20, kMessages = 50;
   for (uint32 c = 0; c < kClients; c++)
   {
      TestClient & client = Connect();
      for (uint32 i = 0; i < kMessages; i++) client.Send(Numbered(c * 1000 + i));
   }
   ASSERT_TRUE(RunUntil(_server, [&] {
      PumpAll();
      for (auto & c : _clients)
      {
         if (c->Received().size() < kMessages) return false;
      }
      return true;
   }));
   EXPECT_EQ(kClients, _server.GetNumSessions());
   for (uint32 c = 0; c < kClients; c++)
   {
      for (uint32 i = 0; i < kMessages; i++)
      {
         int32 value = -1;
         EXPECT_EQ(B_NO_ERROR, _clients[c]->Received()[i]()->FindInt32("i", 0, value));
         EXPECT_EQ((int32) (c * 1000 + i), value);
      }
   }
   EXPECT_EQ(0u, _server.GetTotalOutputBytes());
   EXPECT_TRUE(_r.ends.empty());
}

TEST_P(MessageServerTest, EndOfInputIsTheEndOfRequestsNotOfAnswers)
{
   TestClient & client = Connect();
   ASSERT_TRUE(client.SendRaw(NumberedFrames(3)));
   // Closes only the sending direction; the client can still receive the answers.
   ASSERT_EQ(0, shutdown(client.Socket(), SHUT_WR));
   ASSERT_TRUE(RunUntil(_server, [&] {
      client.Pump();
      return !_r.ends.empty();
   }));
   EXPECT_EQ((std::vector<SessionEndReason>{SESSION_END_PEER_CLOSED}), _r.ends);
   EXPECT_EQ(1u, _r.inputEnded);
   // The loop has stopped, but answers may still lie in the client's socket, so they are read up
   // to the close before being counted.
   client.PumpUntilClosed();
   EXPECT_EQ(3u, client.Received().size());

   // A peer that stops inside a frame has sent no request to answer.
   TestClient & cut = Connect();
   // Only the first 10 bytes of a frame, followed by the end of input.
   ASSERT_TRUE(cut.SendRaw(NumberedFrames(1).substr(0, 10)));
   ASSERT_EQ(0, shutdown(cut.Socket(), SHUT_WR));
   ASSERT_TRUE(RunUntil(_server, [&] { return _r.ends.size() == 2; }));
   // The record goes on from the first client, whose end is entry 0.
   EXPECT_EQ(SESSION_END_PEER_CLOSED_MID_FRAME, _r.ends[1]);
}

TEST_P(MessageServerTest, RefusedFramesEndTheirSessionWithTheReason)
{
   _server.SetMaxIncomingBodySize(64);
   _server.SetMaxRequestFieldsAndItems(10);
   Message fits(1);
   for (int i = 0; i < 9; i++) ASSERT_EQ(B_NO_ERROR, fits.AddInt8("a", 1));  // one field, nine items
   Message tooMany(fits);
   ASSERT_EQ(B_NO_ERROR, tooMany.AddInt8("a", 1));
   Message large(1);
   ASSERT_EQ(B_NO_ERROR, large.AddString("s", std::string(80, 's').c_str()));
   const struct {
      const char * what;
      std::string bytes;
      SessionEndReason reason;
   } cases[] = {
      {"a body beyond the limit", testsupport::Frame(large), SESSION_END_FRAME_TOO_LARGE},
      {"one item too many", testsupport::Frame(tooMany), SESSION_END_REQUEST_TOO_LARGE},
      {"a foreign encoding", testsupport::Header(12, 0x58585858) + std::string(12, 'x'), SESSION_END_PROTOCOL_ERROR},
      {"a body that is no message", testsupport::Header(12) + std::string(12, 'x'), SESSION_END_PROTOCOL_ERROR},
   };
   LogLines log;
   for (const auto & c : cases)
   {
      TestClient & bad = Connect();
      ASSERT_TRUE(bad.SendRaw(testsupport::Frame(fits) + c.bytes)) << c.what;
      const size_t before = _r.ends.size();
      const uint32 received = _r.received;
      ASSERT_TRUE(RunUntil(_server, [&] { return _r.ends.size() > before; })) << c.what;
      EXPECT_EQ(c.reason, _r.ends.back()) << c.what;
      EXPECT_EQ(received + 1, _r.received) << c.what;  // the request before it got through
      EXPECT_TRUE(bad.WaitForServerClose()) << c.what;
   }
   log.Stop();
   EXPECT_EQ(1u, log.Count("W Session #1 (127.0.0.1) dropped: frame too large ("));
   EXPECT_EQ(1u, log.Count(" bytes announced, at most 64 allowed)"));
   EXPECT_EQ(1u, log.Count("W Session #2 (127.0.0.1) dropped: request too large (more than 10 fields and items)"));
   EXPECT_EQ(1u, log.Count("W Session #3 (127.0.0.1) dropped: protocol error (a frame of encoding 0x58585858)"));
   EXPECT_EQ(1u, log.Count("W Session #4 (127.0.0.1) dropped: protocol error (a body of 12 bytes that is no message)"));
}

TEST_P(MessageServerTest, RequestsBeyondWhatTheSessionWantsStayUnread)
{
   bool release = false;
   HoldingSession * held = nullptr;
   // Keeps a pointer to the session handed to the server, for the calls to StateChanged below.
   // With a single client there is just one session to remember.
   _server.factory = [&] { return held = new HoldingSession(_r, 16, release); };
   TestClient & client = Connect();
   ASSERT_TRUE(client.SendRaw(NumberedFrames(1000)));  // in one write
   // That nothing more is read cannot be waited for as a condition, so the loop runs for a fixed
   // time instead.
   RunFor(_server, 200);
   EXPECT_EQ(16u, _r.received);
   EXPECT_EQ(16u, _r.maxPending);

   // Once the session answers, the rest is read, still never more than 16 at a time.
   release = true;
   ASSERT_TRUE(RunUntil(_server, [&] {
      held->StateChanged();  // release is the session's state, changed outside its callbacks
      client.Pump();
      return client.Received().size() == 1000;
   }));
   EXPECT_EQ(1000u, _r.received);
   EXPECT_EQ(16u, _r.maxPending);
   int32 last = -1;
   EXPECT_EQ(B_NO_ERROR, client.Received().back()()->FindInt32("i", 0, last));
   // The frames are numbered from 0, so the last of 1000 carries 999.
   EXPECT_EQ(999, last);
}

TEST_P(MessageServerTest, OutputStaysBelowTheHighWaterMarkOfAPeerThatDoesNotRead)
{
   _server.factory = [&] { return new ProducerSession(_r, 20000, 1000); };
   _server.SetSessionOutputLimits(100, 20000);
   // A small receive buffer fills soon, so the output backs up in the server instead of in the
   // kernel.
   TestClient & client = Connect(4096);
   client.Send(Numbered(0));
   ASSERT_TRUE(client.Flush());
   // Nobody pumps the client during this run, so it reads nothing.
   RunFor(_server, 300);
   // At the mark the session gets no more turns: one message beyond it at most.
   EXPECT_LE(_r.maxOutgoingBytes, 20000u + 1100u);
   // The lower bound shows that the producer really got near the mark; without it, a session that
   // sent nothing would pass too.
   EXPECT_GT(_r.maxOutgoingBytes, 18000u);
   EXPECT_LE(_server.GetTotalOutputBytes(), 20000u + 1100u);

   // Reading it, the peer gets all of it, in order and complete.
   WidenReceiveWindow(client);
   ASSERT_TRUE(RunUntil(_server, [&] {
      client.Pump();
      return client.Received().size() == 20000;
   }));
   EXPECT_EQ(0u, _server.GetTotalOutputBytes());
   EXPECT_TRUE(_r.ends.empty());
}

TEST_P(MessageServerTest, WhenTheTotalFillsTheSessionsHoldingTheMostAreDroppedAndTheRestAnswered)
{
   // Two peers that do not read: one asks for far more than the total allows, one for a
   // third of it. A bystander is echoed all along.
   int made = 0;
   _server.factory = [&]() -> ServerSession * {
      ++made;
      if (made == 1) return new ProducerSession(_r, 20000, 1000);
      if (made == 2) return new ProducerSession(_r, 100, 1000);
      return new EchoSession(_r);
   };
   _server.SetSessionOutputLimits(100000, 100000000);
   _server.SetTotalOutputLimits(1000000, 300000);
   TestClient & big = Connect(4096);
   TestClient & small = Connect(4096);
   TestClient & bystander = Connect();
   big.Send(Numbered(0));
   small.Send(Numbered(0));
   ASSERT_TRUE(big.Flush() && small.Flush());
   LogLines log;
   uint32 asked = 0;
   ASSERT_TRUE(RunUntil(_server, [&] {
      bystander.Pump();
      if (bystander.Received().size() == asked) bystander.Send(Numbered(asked++));
      return (!_r.ends.empty()) && (asked > 20);
   }));
   log.Stop();
   EXPECT_EQ((std::vector<SessionEndReason>{SESSION_END_TOTAL_OUTPUT}), _r.ends);
   EXPECT_EQ(1u, log.Count("W Session #1 (127.0.0.1) dropped: most output when the total filled ("));
   EXPECT_LE(_server.GetTotalOutputBytes(), 300000u);
   EXPECT_TRUE(big.WaitForServerClose());

   // The one within the limits gets all it asked for once it reads.
   WidenReceiveWindow(small);
   ASSERT_TRUE(RunUntil(_server, [&] {
      PumpAll();
      return small.Received().size() == 100;
   }));
   EXPECT_EQ(1u, _r.ends.size());
   EXPECT_EQ(2u, _server.GetNumSessions());
}

// Queues count messages of bytes bytes each for every request, without asking for room, and
// notes what SendMessage said and whether the session ended inside it.
class FloodingSession : public EchoSession {
public:
   FloodingSession(Record & r, uint32 count, uint32 bytes, uint32 & refused, bool & endedInSend)
      : EchoSession(r), _count(count), _text(bytes, 'x'), _refused(refused), _endedInSend(endedInSend)
   {}
   void MessageReceived(const Ref<Message> &) override
   {
      _r.received++;
      for (uint32 i = 0; i < _count; i++)
      {
         Ref<Message> m = GetMessageFromPool(7);
         ASSERT_EQ(B_NO_ERROR, m()->AddString("t", _text.c_str()));
         _inSend = true;
         const status_t sent = SendMessage(m);
         _inSend = false;
         if (sent != B_NO_ERROR)
         {
            _refused++;
            EXPECT_TRUE(IsOverOutputLimit());
            EXPECT_TRUE(HasEnded());
         }
      }
   }
   void SessionEnded(SessionEndReason why) override
   {
      if (_inSend) _endedInSend = true;
      EchoSession::SessionEnded(why);
   }

private:
   uint32 _count;
   std::string _text;
   uint32 & _refused;
   bool & _endedInSend;
   bool _inSend = false;
};

TEST_P(MessageServerTest, PastTheHardOutputLimitASessionIsDroppedAtOnceFromTheLoop)
{
   uint32 refused = 0;
   bool endedInSend = false;
   int made = 0;
   _server.factory = [&]() -> ServerSession * {
      return (++made == 1) ? new FloodingSession(_r, 1000, 1000, refused, endedInSend) : new EchoSession(_r);
   };
   _server.SetSessionOutputHardLimit(1000000, 100000);
   TestClient & flooded = Connect(4096);
   TestClient & bystander = Connect();
   flooded.Send(Numbered(0));
   ASSERT_TRUE(flooded.Flush());
   LogLines log;
   ASSERT_TRUE(RunUntil(_server, [&] { return !_r.ends.empty(); }));
   log.Stop();
   EXPECT_EQ((std::vector<SessionEndReason>{SESSION_END_OUTPUT_LIMIT}), _r.ends);
   EXPECT_FALSE(endedInSend);
   EXPECT_GT(refused, 800u);  // about 100 fit; every later one is refused
   EXPECT_EQ(1u,
      log.Count("W Session #1 (127.0.0.1) dropped: output over its limit (more than 100000 bytes or "
                "1000000 messages queued)"));
   EXPECT_EQ(0u, _server.GetTotalOutputBytes());
   bystander.Send(Numbered(1));
   ASSERT_TRUE(RunUntil(_server, [&] {
      bystander.Pump();
      return bystander.Received().size() == 1;
   }));
}

TEST_P(MessageServerTest, OverTheSoftOutputLimitForItsHoldTimeASessionIsDropped)
{
   uint32 refused = 0;
   bool endedInSend = false;
   // 10 MB at once, far more than the kernel's buffers take from a peer that does not read.
   int made = 0;
   _server.factory = [&]() -> ServerSession * {
      return (++made == 1) ? new FloodingSession(_r, 10000, 1000, refused, endedInSend) : new EchoSession(_r);
   };
   _server.SetSessionOutputSoftLimit(1000000, 50000, 200 * kMillis);
   TestClient & stuck = Connect(4096);
   TestClient & bystander = Connect();
   stuck.Send(Numbered(0));
   ASSERT_TRUE(stuck.Flush());
   LogLines log;
   uint32 asked = 0;
   ASSERT_TRUE(RunUntil(_server, [&] {
      bystander.Pump();
      if (bystander.Received().size() == asked) bystander.Send(Numbered(asked++));
      return !_r.ends.empty();
   }));
   log.Stop();
   EXPECT_EQ((std::vector<SessionEndReason>{SESSION_END_OUTPUT_LIMIT}), _r.ends);
   EXPECT_EQ(0u, refused);
   EXPECT_EQ(1u,
      log.Count("W Session #1 (127.0.0.1) dropped: output over its limit (more than 50000 bytes or "
                "1000000 messages queued for 0.200 s)"));
   EXPECT_GT(asked, 1u);
   EXPECT_EQ(1u, _server.GetNumSessions());
}

TEST_P(MessageServerTest, TimeoutsDropIdleSlowAndStalledPeersOnly)
{
   _server.SetIdleTimeout(300 * kMillis);
   _server.SetFrameTimeout(300 * kMillis);
   _server.SetOutputStallLimit(300 * kMillis);
   // In the order of connecting: silent, slow inside a frame, not reading, busy.
   int made = 0;
   _server.factory = [&]() -> ServerSession * {
      return (++made == 3) ? new ProducerSession(_r, 100000, 1000) : new EchoSession(_r);
   };
   Connect();
   TestClient & slow = Connect();
   ASSERT_TRUE(slow.SendRaw(NumberedFrames(1).substr(0, 5)));
   TestClient & stalled = Connect(4096);
   stalled.Send(Numbered(0));
   ASSERT_TRUE(stalled.Flush());
   TestClient & busy = Connect();
   LogLines log;
   ASSERT_TRUE(RunUntil(_server, [&] {
      busy.Send(Numbered(1));  // talks all the time: never idle
      busy.Pump();
      return _r.ends.size() == 3;
   }));
   log.Stop();
   std::vector<SessionEndReason> ends = _r.ends;
   std::sort(ends.begin(), ends.end());
   EXPECT_EQ(
      (std::vector<SessionEndReason>{SESSION_END_IDLE, SESSION_END_FRAME_TIMEOUT, SESSION_END_OUTPUT_STALLED}), ends);
   EXPECT_EQ(1u, _server.GetNumSessions());
   EXPECT_EQ(1u, log.Count("I Session #1 (127.0.0.1) dropped: idle (nothing moved for 0.300 s)"));
   EXPECT_EQ(
      1u, log.Count("W Session #2 (127.0.0.1) dropped: frame timed out (a frame still unfinished after 0.300 s)"));
   EXPECT_EQ(1u, log.Count("W Session #3 (127.0.0.1) dropped: output stalled (no byte written for 0.300 s)"));
}

TEST_P(MessageServerTest, SessionLimitsRefuseAtOnceWithRateLimitedWarnings)
{
   _server.SetMaxSessions(4);
   _server.SetMaxSessionsPerAddress(2);
   const uint32 other = 0x7F000002;  // 127.0.0.2
   LogLines log;
   for (int i = 0; i < 12; i++) Connect(0, other);
   RunFor(_server, 100, [&] { PumpAll(); });
   EXPECT_EQ(2u, _server.GetNumSessions());
   EXPECT_EQ(2u, _server.GetNumSessionsFrom(other));
   // The refused ones are reset at once, not left waiting.
   uint32 refused = 0;
   for (size_t i = 0; i < _clients.size(); i++) refused += _clients[i]->Pump() ? 0 : 1;
   EXPECT_EQ(10u, refused);

   for (int i = 0; i < 4; i++) Connect();  // from 127.0.0.1: two fit, two are beyond all
   RunFor(_server, 100, [&] { PumpAll(); });
   EXPECT_EQ(4u, _server.GetNumSessions());
   log.Stop();
   const std::string perAddress =
      "Refused a connection from 127.0.0.2: too many sessions from this address (at most 2)";
   EXPECT_EQ(10u, log.Count(perAddress));
   EXPECT_EQ(5u, log.Count("W " + perAddress));  // the rest at the debug level
   EXPECT_EQ(2u, log.Count("W Refused a connection from 127.0.0.1: too many sessions (at most 4)"));

   // Room again once sessions end.
   _clients[0]->Close();
   TestClient & late = Connect(0, other);
   late.Send(Numbered(5));
   ASSERT_TRUE(RunUntil(_server, [&] {
      PumpAll();
      return late.Received().size() == 1;
   }));
}

TEST_P(MessageServerTest, TimersFireInOrderAndSessionsGetTheirOwn)
{
   _server.SetIdleTimeout(NORVEX_TIME_NEVER);
   std::vector<int> fired;
   struct Mark : ServerTimer {
      std::vector<int> * out;
      int id;
      void TimerFired(uint64) override { out->push_back(id); }
   } marks[3];
   for (int i = 0; i < 3; i++)
   {
      marks[i].out = &fired;
      marks[i].id = i;
   }
   ASSERT_EQ(B_NO_ERROR, _server.ScheduleTimer(&marks[2], 30 * kMillis));
   ASSERT_EQ(B_NO_ERROR, _server.ScheduleTimer(&marks[0], 10 * kMillis));
   ASSERT_EQ(B_NO_ERROR, _server.ScheduleTimer(&marks[1], 20 * kMillis));
   struct Timed : EchoSession {
      explicit Timed(Record & r) : EchoSession(r) {}
      void SessionStarted() override { EXPECT_EQ(B_NO_ERROR, SetTimer(5 * kMillis)); }
   };
   _server.factory = [&] { return new Timed(_r); };
   Connect();
   ASSERT_TRUE(RunUntil(_server, [&] { return (fired.size() == 3) && (_r.timersExpired == 1); }));
   EXPECT_EQ((std::vector<int>{0, 1, 2}), fired);
}

TEST(MessageServerStop, StopSignalsAndRequestStopEndTheLoop)
{
   ASSERT_EQ(B_NO_ERROR, InstallStopSignalHandlers());
   for (int sig : {SIGHUP, SIGTERM, SIGINT})
   {
      TestServer server;
      server.factory = [] { return nullptr; };
      ASSERT_EQ(B_NO_ERROR, server.Listen(0, LOCALHOST_IP));
      struct Raise : ServerTimer {
         int sig;
         void TimerFired(uint64) override { raise(sig); }
      } raiser;
      raiser.sig = sig;
      ASSERT_EQ(B_NO_ERROR, server.ScheduleTimer(&raiser, 0));
      EXPECT_EQ(B_NO_ERROR, server.Run());
      EXPECT_EQ(sig, server.GetStopSignal());
      EXPECT_STREQ((sig == SIGHUP) ? "SIGHUP" : ((sig == SIGTERM) ? "SIGTERM" : "SIGINT"), GetStopSignalName(sig));
   }
   TestServer server;
   server.factory = [] { return nullptr; };
   EXPECT_EQ(B_ERROR, server.Run());  // not listening
   ASSERT_EQ(B_NO_ERROR, server.Listen(0, LOCALHOST_IP));
   std::thread stopper([&] {
      usleep(20000);
      server.RequestStop();
   });
   EXPECT_EQ(B_NO_ERROR, server.Run());
   EXPECT_EQ(0, server.GetStopSignal());
   stopper.join();
}

TEST(MessageServerStop, AStopTakenWithAHangupEndsTheLoopAsTheStop)
{
   // Both caught before the loop looks, in either order: the loop reports the stop, and the
   // next run does not stop for the hang-up.
   ASSERT_EQ(B_NO_ERROR, InstallStopSignalHandlers());
   const struct {
      int first, second, stop;
   } cases[] = {{SIGTERM, SIGHUP, SIGTERM}, {SIGHUP, SIGINT, SIGINT}};
   for (const auto & c : cases)
   {
      TestServer server;
      server.factory = [] { return nullptr; };
      ASSERT_EQ(B_NO_ERROR, server.Listen(0, LOCALHOST_IP));
      struct Raise : ServerTimer {
         int first, second;
         void TimerFired(uint64) override
         {
            raise(first);
            raise(second);
         }
      } raiser;
      raiser.first = c.first;
      raiser.second = c.second;
      ASSERT_EQ(B_NO_ERROR, server.ScheduleTimer(&raiser, 0));
      EXPECT_EQ(B_NO_ERROR, server.Run());
      EXPECT_EQ(c.stop, server.GetStopSignal()) << GetStopSignalName(c.first) << ", " << GetStopSignalName(c.second);
      EXPECT_EQ(c.stop, GetCaughtStopSignal());

      struct Stopper : ServerTimer {
         MessageServer * server;
         void TimerFired(uint64) override { server->RequestStop(); }
      } stopper;
      stopper.server = &server;
      ASSERT_EQ(B_NO_ERROR, server.ScheduleTimer(&stopper, 0));
      EXPECT_EQ(B_NO_ERROR, server.Run());
      EXPECT_EQ(0, server.GetStopSignal());
   }
}

TEST_P(MessageServerTest, OneFrameExactlyAtTheTotalByteLimitFillsIt)
{
   // Far more than the kernel's buffers take from a peer that does not read, so that the
   // total stays above half of the limit once the frame is queued.
   const uint32 kText = 8 * 1024 * 1024;
   _server.factory = [&] { return new ProducerSession(_r, 1, kText); };
   Message answer(7);
   ASSERT_EQ(B_NO_ERROR, answer.AddString("t", std::string(kText, 'x').c_str()));
   const uint64 frameBytes = testsupport::Frame(answer).size();
   _server.SetTotalOutputLimits(1000000, frameBytes);
   TestClient & client = Connect(4096);
   client.Send(Numbered(0));
   ASSERT_TRUE(client.Flush());
   ASSERT_TRUE(RunUntil(_server, [&] { return _r.maxOutgoingBytes > 0; }));
   EXPECT_EQ(frameBytes, _r.maxOutgoingBytes);
   EXPECT_TRUE(_server.IsTotalOutputFull());
}

TEST_P(MessageServerTest, RequestsKeepAPeerFromBeingIdle)
{
   _server.SetIdleTimeout(300 * kMillis);
   struct Ignoring : EchoSession {
      explicit Ignoring(Record & r) : EchoSession(r) {}
      void MessageReceived(const Ref<Message> &) override { _r.received++; }
   };
   _server.factory = [&] { return new Ignoring(_r); };
   TestClient & client = Connect();
   // Every 50 ms for over four idle limits; nothing is ever answered, so only the input moves.
   const uint32 kRequests = 25;
   uint32 sent = 0;
   uint64 nextAt = 0;
   ASSERT_TRUE(RunUntil(_server, [&] {
      const uint64 now = GetMonotonicMicros();
      if ((sent < kRequests) && (now >= nextAt))
      {
         client.Send(Numbered(sent++));
         nextAt = now + 50 * kMillis;
      }
      client.Pump();
      return (!_r.ends.empty()) || (_r.received == kRequests);
   }));
   EXPECT_TRUE(_r.ends.empty());
   EXPECT_EQ(kRequests, _r.received);
   EXPECT_EQ(1u, _server.GetNumSessions());
}

TEST_P(MessageServerTest, OutputThatKeepsMovingIsNeverStalled)
{
   // A limit long beside any pause a loaded machine makes, so that only the clock's rule can
   // drop the session.
   _server.SetOutputStallLimit(1000 * kMillis);
   // A queue far larger than what one write hands the kernel, so that it never empties.
   _server.SetSessionOutputLimits(100000, 4 * 1024 * 1024);
   _server.factory = [&] { return new ProducerSession(_r, 1000000, 1000); };
   TestClient & client = Connect();
   client.Send(Numbered(0));
   ASSERT_TRUE(client.Flush());
   // A steady reader, far slower than the producer yet quick enough to empty the kernel's
   // buffers well within the limit: bytes leave the queue all the time, for three stall limits.
   const uint64 end = GetMonotonicMicros() + 3000 * kMillis;
   uint64 read = 0;
   ASSERT_TRUE(RunUntil(_server, [&] {
      static char buf[64 * 1024];
      for (int i = 0; i < 4; i++)
      {
         const ssize_t n = recv(client.Socket(), buf, sizeof(buf), MSG_DONTWAIT);
         if (n <= 0) break;
         read += (uint64) n;
      }
      return (!_r.ends.empty()) || (GetMonotonicMicros() >= end);
   }));
   EXPECT_TRUE(_r.ends.empty());
   EXPECT_GT(read, 1000000u);
   EXPECT_GT(_server.GetTotalOutputBytes(), 1000000u);
}

TEST_P(MessageServerTest, AFramePausedByTheServerGetsItsFullTimeOnceReadingResumes)
{
   _server.SetIdleTimeout(NORVEX_TIME_NEVER);
   _server.SetFrameTimeout(300 * kMillis);
   // Takes its first request, reads on into the next frame for the rest of that pass, then
   // wants no input for two frame limits, then wants it again and says so with a message.
   struct Pausing : EchoSession {
      explicit Pausing(Record & r) : EchoSession(r) {}
      void MessageReceived(const Ref<Message> & m) override
      {
         if (_r.received++ == 0) (void) SetTimer(0);
         else (void) SendMessage(m);
      }
      bool WantsMoreInput() const override { return !_paused; }
      void TimerExpired(uint64) override
      {
         if (_r.timersExpired++ == 0)
         {
            _paused = true;
            StateChanged();
            (void) SetTimer(600 * kMillis);
            return;
         }
         _paused = false;
         StateChanged();
         (void) SendMessage(Numbered(100));
      }
      bool _paused = false;
   };
   _server.factory = [&] { return new Pausing(_r); };
   TestClient & client = Connect();
   const std::string second = NumberedFrames(2).substr(NumberedFrames(1).size());
   ASSERT_TRUE(client.SendRaw(NumberedFrames(1) + second.substr(0, 10)));
   bool restSent = false;
   ASSERT_TRUE(RunUntil(_server, [&] {
      client.Pump();
      if ((!restSent) && (client.Received().size() == 1))
      {
         restSent = true;
         EXPECT_TRUE(client.SendRaw(second.substr(10)));
      }
      return (!_r.ends.empty()) || (client.Received().size() == 2);
   }));
   EXPECT_TRUE(_r.ends.empty());
   ASSERT_EQ(2u, client.Received().size());
   int32 value = -1;
   EXPECT_EQ(B_NO_ERROR, client.Received()[1]()->FindInt32("i", 0, value));
   EXPECT_EQ(1, value);
}
