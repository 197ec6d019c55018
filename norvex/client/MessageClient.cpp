/*
 * Runs a blocking message client over one TCP or TLS connection, on the caller's thread.
 * Connecting or adopting drops the old connection and ends in SetUpStream, whose gateway then owns
 * the stream and its socket. Sending only queues; bytes move in MoveBytes, which Step calls around
 * one poll, and in FlushOutput. The waiting calls turn their time-out into one deadline, then look
 * at queued messages and the input state before each Step. Failures are recorded through Fail, and
 * a lost connection is also torn down there, so the gateway may be gone after a failed call.
 */
#include "norvex/client/MessageClient.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>

#include "norvex/io/TCPSocketDataIO.h"
#include "norvex/log/SysLog.h"
#include "norvex/net/SocketHelpers.h"
#include "norvex/platform/MonotonicClock.h"

namespace norvex {

// The switch has no default, so a compiler can warn when a new failure lacks a name; a value
// outside the enum reaches the last return. The texts are literals and must not be freed.
const char * GetMessageClientFailureName(MessageClientFailure failure)
{
   switch (failure)
   {
      case CLIENT_FAILURE_NONE: return "no failure";
      case CLIENT_FAILURE_NOT_CONNECTED: return "not connected";
      case CLIENT_FAILURE_CONNECT_FAILED: return "connect failed";
      case CLIENT_FAILURE_TIMED_OUT: return "timed out";
      case CLIENT_FAILURE_DISCONNECTED: return "disconnected";
      case CLIENT_FAILURE_OUT_OF_MEMORY: return "out of memory";
      case CLIENT_FAILURE_TLS_FAILED: return "TLS failed";
   }
   return "unknown failure";
}

// Compares with the room left instead of adding first, so the sum cannot wrap. With now = 1000, a
// time-out of NORVEX_TIME_NEVER - 500 exceeds NORVEX_TIME_NEVER - 1000 and becomes no deadline at
// all.
static uint64 DeadlineAfter(uint64 timeoutMicros)
{
   const uint64 now = GetMonotonicMicros();
   return (timeoutMicros > NORVEX_TIME_NEVER - now) ? NORVEX_TIME_NEVER : now + timeoutMicros;
}

// Milliseconds for poll until deadline, rounded up so the wait never ends before it.
static int MillisUntil(uint64 deadline)
{
   // poll takes -1 as a wait without limit. Below, a deadline already past counts as 0 left, since
   // the unsigned difference would otherwise wrap to a huge wait.
   if (deadline == NORVEX_TIME_NEVER) return -1;
   const uint64 now = GetMonotonicMicros();
   return GetPollTimeoutMillis((deadline > now) ? (deadline - now) : 0);
}

// With numWhats 0 the list is not touched and nothing matches, so a null list is fine then.
static bool IsAmong(uint32 what, const uint32 * whats, uint32 numWhats)
{
   for (uint32 i = 0; i < numWhats; i++)
   {
      if (whats[i] == what) return true;
   }
   return false;
}

namespace {

// Borrows the caller's array without copying it, so the array must outlive the matcher.
class WhatCodesMatcher : public MessageMatcher {
public:
   WhatCodesMatcher(const uint32 * whats, uint32 numWhats) : _whats(whats), _numWhats(numWhats) {}
   bool IsMatch(const Message & message) const override { return IsAmong(message.what, _whats, _numWhats); }

private:
   const uint32 * _whats;
   uint32 _numWhats;
};

// Passes the gateway's views on to the caller's receiver and, once a stopping one has passed,
// takes itself off the gateway, so that the frames read behind it in the same call are queued
// as Messages for the next wait.
class ViewRelay : public MessageViewReceiver {
public:
   ViewRelay(
      MessageViewIOGateway & gateway, MessageViewReceiver & target, const uint32 * stopWhats, uint32 numStopWhats)
      : _gateway(gateway), _target(target), _stopWhats(stopWhats), _numStopWhats(numStopWhats), _stopped(false)
   {}

   // The target gets the message before the stop test, so the stopping message itself is still
   // delivered. When the target returns an error, that goes back to the gateway and the relay
   // stays in place.
   status_t MessageViewReceived(const MessageView & message) override
   {
      if (_target.MessageViewReceived(message) != B_NO_ERROR) return B_ERROR;
      if (IsAmong(message.GetWhat(), _stopWhats, _numStopWhats))
      {
         _stopped = true;
         _gateway.SetMessageViewReceiver(nullptr);
      }
      return B_NO_ERROR;
   }

   bool Stopped() const { return _stopped; }

private:
   MessageViewIOGateway & _gateway;
   MessageViewReceiver & _target;
   const uint32 * _stopWhats;
   uint32 _numStopWhats;
   bool _stopped;
};

}  // namespace

// The view reader and its buffer are created on first use in HandQueuedAsViews, so a client that
// never receives views does not pay for them.
MessageClient::MessageClient()
   : _gateway(nullptr), _tls(nullptr), _socket(-1), _inputFailed(false), _inputErrno(0),
     _maxIncomingBodySize(NORVEX_NO_LIMIT), _lastFailure(CLIENT_FAILURE_NONE), _lastErrno(0), _viewReader(nullptr),
     _viewBytes(nullptr), _viewBytesCapacity(0)
{
   _failureText[0] = '\0';
}

// The view reader and buffer survive Disconnect, so that later connections can use them again;
// they are released here.
MessageClient::~MessageClient()
{
   Disconnect();
   delete _viewReader;
   delete[] _viewBytes;
}

// Records the failure and returns B_ERROR, so callers can return its result directly. A given
// reason wins over the text for error; with neither, only the failure's name is shown.
// CLIENT_FAILURE_CONNECT_FAILED with ECONNREFUSED and no reason gives "connect failed: " and the
// system's text.
status_t MessageClient::Fail(MessageClientFailure failure, int error, const char * optReason)
{
   _lastFailure = failure;
   _lastErrno = error;
   const char * reason = (optReason != nullptr) ? optReason : ((error != 0) ? strerror(error) : nullptr);
   // The text is copied before Disconnect below, because the reason may point into the TLS stream
   // that Disconnect lets go.
   snprintf(_failureText, sizeof(_failureText), "%s%s%.200s", GetMessageClientFailureName(failure),
      (reason != nullptr) ? ": " : "", (reason != nullptr) ? reason : "");
   // Only a lost connection is dropped. After a time-out the gateway and its queues stay, so the
   // caller can wait again.
   if (failure == CLIENT_FAILURE_DISCONNECTED) Disconnect();
   return B_ERROR;
}

void MessageClient::Succeeded()
{
   _lastFailure = CLIENT_FAILURE_NONE;
   _lastErrno = 0;
   _failureText[0] = '\0';
}

// Works without a connection too. _tls only borrows the stream the gateway holds, so the two are
// cleared together. The recorded failure is left alone, since Fail calls this after setting it.
void MessageClient::Disconnect()
{
   delete _gateway;  // its stream closes the socket
   _gateway = nullptr;
   _tls = nullptr;
   _socket = -1;
   _inputFailed = false;
   _inputErrno = 0;
}

// The limit is remembered as well as applied, so it also holds for connections made later.
void MessageClient::SetMaxIncomingBodySize(uint32 maxBytes)
{
   _maxIncomingBodySize = maxBytes;
   if (_gateway != nullptr) _gateway->SetMaxIncomingBodySize(maxBytes);
}

// Returns a connected socket that the caller must take over, or -1 with the failure already
// recorded.
int MessageClient::OpenSocket(const char * hostName, uint16 port, uint64 timeoutMicros)
{
   ConnectFailureInfo failure;
   const int s = ConnectToHost(hostName, port, nullptr, false, timeoutMicros, &failure);  // logs nothing
   if (s >= 0) return s;
   if (failure.unresolved)
   {
      char reason[320];  // the longest host shown and the longest reason fit
      snprintf(reason, sizeof(reason), "cannot resolve host '%.100s': %s", (hostName != nullptr) ? hostName : "",
         failure.reason);
      (void) Fail(CLIENT_FAILURE_CONNECT_FAILED, 0, reason);
      return -1;
   }
   (void) Fail(
      failure.timedOut ? CLIENT_FAILURE_TIMED_OUT : CLIENT_FAILURE_CONNECT_FAILED, failure.systemError, failure.reason);
   return -1;
}

// OpenSocket has recorded its own failure, so a plain B_ERROR is enough here.
status_t MessageClient::Connect(const char * hostName, uint16 port, uint64 timeoutMicros)
{
   Disconnect();
   const int s = OpenSocket(hostName, port, timeoutMicros);
   return (s >= 0) ? SetUpConnection(s) : B_ERROR;
}

status_t MessageClient::Connect(uint32 address, uint16 port, uint64 timeoutMicros)
{
   Disconnect();
   ConnectFailureInfo failure;
   const int s = ConnectToAddress(address, port, nullptr, nullptr, false, timeoutMicros, &failure);  // logs nothing
   if (s >= 0) return SetUpConnection(s);
   return Fail(
      failure.timedOut ? CLIENT_FAILURE_TIMED_OUT : CLIENT_FAILURE_CONNECT_FAILED, failure.systemError, failure.reason);
}

// Takes over the socket: if setting up fails, it is closed and not handed back. An existing
// connection is dropped even when s is invalid.
status_t MessageClient::Adopt(int s)
{
   Disconnect();
   if (s < 0) return Fail(CLIENT_FAILURE_NOT_CONNECTED);
   return SetUpConnection(s);
}

// One deadline covers both connecting and the handshake. With a time-out of 5 seconds and 2 spent
// on connecting, the stream is given the remaining 3.
status_t MessageClient::ConnectTLS(
   const Ref<TLSContext> & context, const char * hostName, uint16 port, uint64 timeoutMicros)
{
   Disconnect();
   if ((context() == nullptr) || context()->IsServer())
   {
      return Fail(CLIENT_FAILURE_TLS_FAILED, 0, "a client TLS context is needed");
   }
   const uint64 deadline = DeadlineAfter(timeoutMicros);
   const int s = OpenSocket(hostName, port, timeoutMicros);
   if (s < 0) return B_ERROR;
   const uint64 now = GetMonotonicMicros();
   const uint64 left = (deadline == NORVEX_TIME_NEVER) ? NORVEX_TIME_NEVER : ((deadline > now) ? deadline - now : 0);
   TLSSocketDataIO * tls = new (std::nothrow) TLSSocketDataIO(context, s, hostName, left);
   if (tls == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("client/MessageClient");
      CloseSocket(s);
      return Fail(CLIENT_FAILURE_OUT_OF_MEMORY);
   }
   // After this line the socket must not be closed by hand, or it would be closed twice.
   const Ref<DataIO> stream(tls);  // owns the socket from here on
   if ((tls->GetInitStatus() != B_NO_ERROR) || (CompleteTLSHandshake(*tls) != B_NO_ERROR))
   {
      // Out of time is a time-out as for a connection; anything else names its cause.
      const bool late = (deadline != NORVEX_TIME_NEVER) && (GetMonotonicMicros() >= deadline);
      // Fail copies the error text, so the stream may be destroyed when its handle goes out of
      // scope on return.
      return Fail(
         late ? CLIENT_FAILURE_TIMED_OUT : CLIENT_FAILURE_TLS_FAILED, late ? ETIMEDOUT : 0, tls->GetErrorText().Cstr());
   }
   // _tls is set only once the gateway holds the stream; before that nothing would keep the object
   // alive after the return.
   if (SetUpStream(stream, s) != B_NO_ERROR) return B_ERROR;
   _tls = tls;
   return B_NO_ERROR;
}

// The caller may keep a handle of its own, so letting go of ours need not close the connection.
// That is why the failure paths for a non-null stream call Shutdown.
status_t MessageClient::AdoptTLS(const Ref<TLSSocketDataIO> & stream)
{
   Disconnect();
   TLSSocketDataIO * tls = stream();
   if (tls == nullptr) return Fail(CLIENT_FAILURE_NOT_CONNECTED);
   // A handshake still under way would need the stream's own readiness rules to finish.
   if ((!tls->IsHandshakeComplete()) || (tls->GetSelectSocket() < 0))
   {
      tls->Shutdown();
      return Fail(CLIENT_FAILURE_NOT_CONNECTED);
   }
   if (SetUpStream(Ref<DataIO>(tls), tls->GetSelectSocket()) != B_NO_ERROR)
   {
      tls->Shutdown();  // the caller's handle may keep the object; the connection goes now
      return B_ERROR;
   }
   _tls = tls;
   return B_NO_ERROR;
}

// Null tells Fail to fall back on the errno text. The returned text belongs to the stream and must
// be used before Disconnect.
const char * MessageClient::GetStreamFailureText() const
{
   return ((_tls != nullptr) && (_tls->GetErrorText().Length() > 0)) ? _tls->GetErrorText().Cstr() : nullptr;
}

status_t MessageClient::SetUpConnection(int s)
{
   TCPSocketDataIO * io = new (std::nothrow) TCPSocketDataIO(s, false);
   if (io == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("client/MessageClient");
      CloseSocket(s);
      return Fail(CLIENT_FAILURE_OUT_OF_MEMORY);
   }
   return SetUpStream(Ref<DataIO>(io), s);
}

// Expects no gateway to be present, since the old pointer would be overwritten and leaked; the
// connecting and adopting methods call Disconnect first.
status_t MessageClient::SetUpStream(const Ref<DataIO> & stream, int s)
{
   MessageViewIOGateway * gateway = new (std::nothrow) MessageViewIOGateway;
   if (gateway == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("client/MessageClient");
      return Fail(CLIENT_FAILURE_OUT_OF_MEMORY);  // the stream closes the socket as it goes
   }
   gateway->SetDataIO(stream);  // the stream owns the socket from here on
   gateway->SetMaxIncomingBodySize(_maxIncomingBodySize);
   _gateway = gateway;
   _socket = s;
   Succeeded();
   return B_NO_ERROR;
}

// The message is only queued here. Its bytes leave with the next wait or FlushOutput.
status_t MessageClient::SendMessage(const Ref<Message> & message)
{
   if (_gateway == nullptr) return Fail(CLIENT_FAILURE_NOT_CONNECTED);
   if (_gateway->AddOutgoingMessage(message) != B_NO_ERROR) return Fail(CLIENT_FAILURE_OUT_OF_MEMORY);
   Succeeded();
   return B_NO_ERROR;
}

// Returns the number of bytes read, 0 for none or for failed input, and -1 when output failed.
// After -1 the gateway is already deleted, so callers must return without touching it. Needs a
// connection.
int32 MessageClient::MoveBytes()
{
   if ((_tls != nullptr) && _tls->WantsWritable()) _tls->FlushOutput();  // a record held back
   if (_gateway->HasBytesToOutput())
   {
      // Cleared first, so that a failure which sets no errno is not explained by an older,
      // unrelated error.
      errno = 0;
      if (_gateway->DoOutput() < 0)
      {
         (void) Fail(CLIENT_FAILURE_DISCONNECTED, errno, GetStreamFailureText());
         return -1;
      }
   }
   if (_inputFailed) return 0;
   // A bounded read: a peer that keeps the socket full cannot hold the client past its time
   // limit, nor make it queue more than one read's worth of messages.
   errno = 0;
   const int32 got = _gateway->DoInput(CLIENT_READ_BYTES_PER_CALL);
   if (got >= 0) return got;
   // A failed read is only remembered. Reporting it now would delete the gateway along with
   // messages that arrived before the failure and still wait in its queue.
   _inputFailed = true;
   _inputErrno = errno;  // 0 when the peer closed or sent a frame the gateway refuses
   return 0;
}

// Success means that the caller should look again, not that a message has come. The first step
// skips the deadline test, so a time-out of 0 still moves bytes once: it reads what is there and
// then fails at the second test, before the poll.
status_t MessageClient::Step(uint64 deadline, bool firstStep)
{
   if ((!firstStep) && (GetMonotonicMicros() >= deadline)) return Fail(CLIENT_FAILURE_TIMED_OUT);
   const int32 got = MoveBytes();
   if (got < 0) return B_ERROR;
   if ((got > 0) || _inputFailed || _gateway->HasIncomingMessagesReady()) return B_NO_ERROR;
   // Input the TLS stream took from the socket already: a wait would not report it.
   if ((_tls != nullptr) && _tls->HasBufferedInput()) return B_NO_ERROR;
   if (GetMonotonicMicros() >= deadline) return Fail(CLIENT_FAILURE_TIMED_OUT);

   // POLLOUT is asked for only with output that can move. A socket is writable most of the time,
   // so poll would otherwise return at once and the loop would spin. For the same reason a TLS
   // write that waits for input does not ask for it.
   short events = POLLIN;
   if (_tls != nullptr)
   {
      if (_tls->WantsWritable() || (_gateway->HasBytesToOutput() && (!_tls->IsWriteWaitingForInput())))
         events |= POLLOUT;
   }
   else if (_gateway->HasBytesToOutput()) events |= POLLOUT;
   struct pollfd p = {_socket, events, 0};
   const int n = poll(&p, 1, MillisUntil(deadline));
   // A signal is no failure: the next step works out the remaining time from the same deadline.
   if (n < 0) return (errno == EINTR) ? B_NO_ERROR : Fail(CLIENT_FAILURE_DISCONNECTED, errno);
   // Reading right after the poll lets a message that arrives just before the deadline still be
   // found, as callers look at the queue before the next step tests the time.
   if ((n > 0) && (MoveBytes() < 0)) return B_ERROR;
   return B_NO_ERROR;  // a time-out is seen by the next step
}

// Writes until nothing is left and reads no messages meanwhile. A time-out leaves the unsent rest
// queued for a later call.
status_t MessageClient::FlushOutput(uint64 timeoutMicros)
{
   if (_gateway == nullptr) return Fail(CLIENT_FAILURE_NOT_CONNECTED);
   const uint64 deadline = DeadlineAfter(timeoutMicros);
   // A TLS stream's record held back by a full socket is output still to write.
   while (_gateway->HasBytesToOutput() || ((_tls != nullptr) && _tls->WantsWritable()))
   {
      errno = 0;
      if ((_tls != nullptr) && _tls->WantsWritable()) _tls->FlushOutput();
      if (_gateway->DoOutput() < 0) return Fail(CLIENT_FAILURE_DISCONNECTED, errno, GetStreamFailureText());
      // Tested before the deadline, so output that went out in one go succeeds even with a
      // time-out of 0.
      if ((!_gateway->HasBytesToOutput()) && ((_tls == nullptr) || (!_tls->WantsWritable()))) break;
      if (GetMonotonicMicros() >= deadline) return Fail(CLIENT_FAILURE_TIMED_OUT);
      // A TLS write can depend on bytes from the peer, and then waiting for POLLOUT would return
      // at once without progress. A record held back comes first, as it needs a writable socket.
      const bool waitsForInput = (_tls != nullptr) && _tls->IsWriteWaitingForInput() && (!_tls->WantsWritable());
      struct pollfd p = {_socket, (short) (waitsForInput ? POLLIN : POLLOUT), 0};
      if ((poll(&p, 1, MillisUntil(deadline)) < 0) && (errno != EINTR)) return Fail(CLIENT_FAILURE_DISCONNECTED, errno);
   }
   Succeeded();
   return B_NO_ERROR;
}

// Queued messages are handed out before a failed input is reported, so those received ahead of a
// close are not lost.
status_t MessageClient::WaitForNextMessage(Ref<Message> & outMessage, uint64 timeoutMicros)
{
   if (_gateway == nullptr) return Fail(CLIENT_FAILURE_NOT_CONNECTED);
   const uint64 deadline = DeadlineAfter(timeoutMicros);
   for (bool first = true;; first = false)
   {
      if (_gateway->GetNextIncomingMessage(outMessage) == B_NO_ERROR)
      {
         Succeeded();
         return B_NO_ERROR;
      }
      if (_inputFailed) return Fail(CLIENT_FAILURE_DISCONNECTED, _inputErrno, GetStreamFailureText());
      if (Step(deadline, first) != B_NO_ERROR) return B_ERROR;
   }
}

// Messages ahead of the match go to optOutEarlier in order of arrival, or are dropped when it is
// null. They stay there even if the wait then fails. Messages behind the match remain in the
// gateway for the next call.
status_t MessageClient::WaitForReply(
   const MessageMatcher & matcher, Ref<Message> & outReply, uint64 timeoutMicros, Queue<Ref<Message>> * optOutEarlier)
{
   if (_gateway == nullptr) return Fail(CLIENT_FAILURE_NOT_CONNECTED);
   const uint64 deadline = DeadlineAfter(timeoutMicros);
   // Output moves first, so a request sent just before is on its way whatever is queued.
   if (_gateway->HasBytesToOutput() && (MoveBytes() < 0)) return B_ERROR;
   for (bool first = true;; first = false)
   {
      Ref<Message> next;
      while (_gateway->GetNextIncomingMessage(next) == B_NO_ERROR)
      {
         if ((next() != nullptr) && matcher.IsMatch(*next()))
         {
            outReply = next;
            Succeeded();
            return B_NO_ERROR;
         }
         if ((optOutEarlier != nullptr) && (optOutEarlier->AddTail(next) != B_NO_ERROR))
         {
            return Fail(CLIENT_FAILURE_OUT_OF_MEMORY);
         }
      }
      if (_inputFailed) return Fail(CLIENT_FAILURE_DISCONNECTED, _inputErrno, GetStreamFailureText());
      if (Step(deadline, first) != B_NO_ERROR) return B_ERROR;
   }
}

status_t MessageClient::WaitForReply(const uint32 * replyWhats, uint32 numWhats, Ref<Message> & outReply,
   uint64 timeoutMicros, Queue<Ref<Message>> * optOutEarlier)
{
   // The temporary matcher lives until the inner call returns, which covers the whole wait.
   return WaitForReply(WhatCodesMatcher(replyWhats, numWhats), outReply, timeoutMicros, optOutEarlier);
}

status_t MessageClient::WaitForReply(
   uint32 replyWhat, Ref<Message> & outReply, uint64 timeoutMicros, Queue<Ref<Message>> * optOutEarlier)
{
   return WaitForReply(&replyWhat, 1, outReply, timeoutMicros, optOutEarlier);
}

status_t MessageClient::SendAndWaitForReply(const Ref<Message> & request, uint32 replyWhat, Ref<Message> & outReply,
   uint64 timeoutMicros, Queue<Ref<Message>> * optOutEarlier)
{
   if (SendMessage(request) != B_NO_ERROR) return B_ERROR;
   return WaitForReply(replyWhat, outReply, timeoutMicros, optOutEarlier);
}

// Flattens messages the gateway has already queued and reads them back, so that the receiver gets
// views here too. A view is good only during the callback, because the next message reuses the
// buffer. Messages behind the stopping one stay queued.
status_t MessageClient::HandQueuedAsViews(
   MessageViewReceiver & receiver, const uint32 * stopWhats, uint32 numStopWhats, bool & outStopped)
{
   outStopped = false;
   Ref<Message> next;
   while ((!outStopped) && (_gateway->GetNextIncomingMessage(next) == B_NO_ERROR))
   {
      if (next() == nullptr) continue;
      if (_viewReader == nullptr) _viewReader = new (std::nothrow) MessageViewReader;
      const uint32 size = next()->FlattenedSize();
      // The buffer only grows: sizes 100, 60 and 200 allocate twice. The capacity is set to 0
      // before allocating, so that a failure leaves a null pointer with no capacity and a later
      // call tries again.
      if ((_viewReader != nullptr) && (size > _viewBytesCapacity))
      {
         delete[] _viewBytes;
         _viewBytesCapacity = 0;
         _viewBytes = new (std::nothrow) uint8[size];
         if (_viewBytes != nullptr) _viewBytesCapacity = size;
      }
      if ((_viewReader == nullptr) || (_viewBytes == nullptr))
      {
         NORVEX_OUT_OF_MEMORY("client/MessageClient");
         return Fail(CLIENT_FAILURE_OUT_OF_MEMORY);
      }
      next()->Flatten(_viewBytes);
      MessageView view;
      if (_viewReader->Read(_viewBytes, size, view) != B_NO_ERROR) return Fail(CLIENT_FAILURE_OUT_OF_MEMORY);
      // A receiver that returns an error ends the connection, and _gateway is null afterwards.
      if (receiver.MessageViewReceived(view) != B_NO_ERROR) return Fail(CLIENT_FAILURE_DISCONNECTED);
      outStopped = IsAmong(view.GetWhat(), stopWhats, numStopWhats);
   }
   return B_NO_ERROR;
}

status_t MessageClient::ReceiveViews(
   MessageViewReceiver & receiver, const uint32 * stopWhats, uint32 numStopWhats, uint64 timeoutMicros)
{
   if (_gateway == nullptr) return Fail(CLIENT_FAILURE_NOT_CONNECTED);
   const uint64 deadline = DeadlineAfter(timeoutMicros);
   // No relay is set yet, so input read here is queued as Messages and picked up by the next call.
   if (_gateway->HasBytesToOutput() && (MoveBytes() < 0)) return B_ERROR;
   bool stopped = false;
   // The queue is emptied before the relay goes on, or newly read frames would overtake older
   // messages.
   if (HandQueuedAsViews(receiver, stopWhats, numStopWhats, stopped) != B_NO_ERROR) return B_ERROR;

   ViewRelay relay(*_gateway, receiver, stopWhats, numStopWhats);
   status_t result = B_NO_ERROR;
   // If the stopping message came in with the last bytes before the input failed, the loop ends
   // with success. The remembered failure is reported by the next call that waits.
   for (bool first = true; (!stopped) && (!relay.Stopped()); first = false)
   {
      if (_inputFailed)
      {
         result = Fail(CLIENT_FAILURE_DISCONNECTED, _inputErrno, GetStreamFailureText());
         break;
      }
      _gateway->SetMessageViewReceiver(&relay);
      const status_t stepped = Step(deadline, first);
      // The relay lives on this call's stack, so the gateway must not keep it after the return.
      // Step may have deleted the gateway, hence the test.
      if (_gateway != nullptr) _gateway->SetMessageViewReceiver(nullptr);  // a lost connection has none left
      if (stepped != B_NO_ERROR)
      {
         result = B_ERROR;
         break;
      }
   }
   // Clears the record only on success, as the failure noted by Fail must stay readable for the
   // caller.
   if (result == B_NO_ERROR) Succeeded();
   return result;
}

}  // namespace norvex
