// Small sessions and helpers for tests of the server core: an echo session, one that holds
// requests until released, one that produces a long answer as room allows; a server that hands
// them out; a way to run the loop on the test's thread until a condition holds; and a capture
// of the log's lines. One thread.
#ifndef NORVEX_TESTS_SERVER_TESTSESSIONS_H
#define NORVEX_TESTS_SERVER_TESTSESSIONS_H

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "norvex/platform/MonotonicClock.h"
#include "norvex/server/MessageServer.h"
#include "tests/support/FrameBytes.h"
#include "tests/support/LogLines.h"
#include "tests/support/ServerHarness.h"

namespace servertest {

using namespace norvex;
using e2e::TestClient;

const uint64 kMillis = 1000;
const int kGuardMillis = 60000;  // hang guard of every run; no speed target

// What the sessions of one test saw, kept by the test.
struct Record {
   uint32 received = 0;
   uint32 receivedWhileTotalFull = 0;
   uint32 maxPending = 0;
   uint64 maxOutgoingBytes = 0;
   uint32 maxOutgoingMessages = 0;
   std::vector<SessionEndReason> ends;
   uint32 inputEnded = 0;
   uint32 timersExpired = 0;
};

class EchoSession : public ServerSession {
public:
   explicit EchoSession(Record & r) : _r(r) {}
   void MessageReceived(const Ref<Message> & m) override
   {
      _r.received++;
      if (GetServer()->IsTotalOutputFull()) _r.receivedWhileTotalFull++;
      (void) SendMessage(m);
   }
   void InputEnded() override { _r.inputEnded++; }
   void TimerExpired(uint64) override { _r.timersExpired++; }
   void SessionEnded(SessionEndReason why) override { _r.ends.push_back(why); }

protected:
   Record & _r;
};

// Keeps requests until released, answering them one per OutputDrained; wants no more input
// while it holds `limit` of them.
class HoldingSession : public EchoSession {
public:
   HoldingSession(Record & r, uint32 limit, const bool & release) : EchoSession(r), _limit(limit), _release(release) {}
   void MessageReceived(const Ref<Message> & m) override
   {
      _r.received++;
      _pending.push_back(m);
      if (_pending.size() > _r.maxPending) _r.maxPending = (uint32) _pending.size();
   }
   bool WantsMoreInput() const override { return _pending.size() < _limit; }
   bool HasMoreToSend() const override { return _release && !_pending.empty(); }
   void OutputDrained() override
   {
      (void) SendMessage(_pending.front());
      _pending.pop_front();
   }

private:
   uint32 _limit;
   const bool & _release;
   std::deque<Ref<Message>> _pending;
};

// Answers each message with `count` messages carrying `bytes` bytes of text each, produced as
// room allows, and notes the most output it ever had waiting.
class ProducerSession : public EchoSession {
public:
   ProducerSession(Record & r, uint32 count, uint32 bytes) : EchoSession(r), _count(count), _text(bytes, 'x') {}
   void MessageReceived(const Ref<Message> & m) override
   {
      _r.received++;
      if (GetServer()->IsTotalOutputFull()) _r.receivedWhileTotalFull++;
      _left += _count;
      (void) m;
   }
   bool HasMoreToSend() const override { return _left > 0; }
   void OutputDrained() override
   {
      while ((_left > 0) && HasRoomToSend())
      {
         Ref<Message> m = GetMessageFromPool(7);
         ASSERT_EQ(B_NO_ERROR, m()->AddString("t", _text.c_str()));
         ASSERT_EQ(B_NO_ERROR, SendMessage(m));
         _left--;
         _r.maxOutgoingBytes = std::max(_r.maxOutgoingBytes, GetNumOutgoingBytes());
         _r.maxOutgoingMessages = std::max(_r.maxOutgoingMessages, GetNumOutgoingMessages());
      }
   }

private:
   uint32 _count;
   std::string _text;
   uint32 _left = 0;
};

class TestServer : public MessageServer {
public:
   std::function<ServerSession *()> factory;
   ~TestServer() override { EndAllSessions(); }
   ServerSession * CreateSession(uint32) override { return factory(); }
};

// Calls the test's check every millisecond and stops the loop once it holds.
class StopWhen : public ServerTimer {
public:
   StopWhen(MessageServer & server, const std::function<bool()> & done)
      : _server(server), _done(done), _giveUpAt(GetMonotonicMicros() + kGuardMillis * kMillis)
   {}
   void TimerFired(uint64 now) override
   {
      if (_done() || (now >= _giveUpAt)) _server.RequestStop();
      else (void) _server.ScheduleTimer(this, kMillis);
   }

private:
   MessageServer & _server;
   std::function<bool()> _done;
   uint64 _giveUpAt;
};

// Runs the server until done() holds; false if the hang guard ran out first.
bool RunUntil(MessageServer & server, const std::function<bool()> & done)
{
   StopWhen stop(server, done);
   EXPECT_EQ(B_NO_ERROR, server.ScheduleTimer(&stop, 0));
   EXPECT_EQ(B_NO_ERROR, server.Run());
   return done();
}

// Runs the server for a while, moving the clients' bytes meanwhile.
void RunFor(
   MessageServer & server, uint64 millis, const std::function<void()> & pump = [] {})
{
   const uint64 end = GetMonotonicMicros() + millis * kMillis;
   RunUntil(server, [&] {
      pump();
      return GetMonotonicMicros() >= end;
   });
}

Ref<Message> Numbered(uint32 i)
{
   Ref<Message> m = GetMessageFromPool(1);
   EXPECT_EQ(B_NO_ERROR, m()->AddInt32("i", (int32) i));
   return m;
}

std::string NumberedFrames(uint32 count)
{
   std::string bytes;
   for (uint32 i = 0; i < count; i++) bytes += testsupport::Frame(*Numbered(i)());
   return bytes;
}

// Lets a client that read little so far take much at a time from now on.
void WidenReceiveWindow(TestClient & client)
{
   const int size = 4 * 1024 * 1024;
   EXPECT_EQ(0, setsockopt(client.Socket(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)));
}

}  // namespace servertest

#endif
