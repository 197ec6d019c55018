#include "norvex/client/MessageClient.h"

#include <errno.h>
#include <poll.h>

#include "norvex/io/TCPSocketDataIO.h"
#include "norvex/log/SysLog.h"
#include "norvex/net/SocketHelpers.h"
#include "norvex/platform/MonotonicClock.h"

namespace norvex {

static uint64 DeadlineAfter(uint64 timeoutMicros)
{
   const uint64 now = GetMonotonicMicros();
   return (timeoutMicros > NORVEX_TIME_NEVER - now) ? NORVEX_TIME_NEVER : now + timeoutMicros;
}

// Milliseconds for poll until deadline, rounded up so the wait never ends before it.
static int MillisUntil(uint64 deadline)
{
   if (deadline == NORVEX_TIME_NEVER) return -1;
   const uint64 now = GetMonotonicMicros();
   return GetPollTimeoutMillis((deadline > now) ? (deadline - now) : 0);
}

MessageClient::MessageClient()
   : _gateway(nullptr), _socket(-1), _inputFailed(false), _maxIncomingBodySize(NORVEX_NO_LIMIT),
     _lastFailure(CLIENT_FAILURE_NONE)
{}

MessageClient::~MessageClient()
{
   Disconnect();
}

status_t MessageClient::Fail(MessageClientFailure failure)
{
   _lastFailure = failure;
   if (failure == CLIENT_FAILURE_DISCONNECTED) Disconnect();
   return B_ERROR;
}

void MessageClient::Disconnect()
{
   delete _gateway;  // its stream closes the socket
   _gateway = nullptr;
   _socket = -1;
   _inputFailed = false;
}

void MessageClient::SetMaxIncomingBodySize(uint32 maxBytes)
{
   _maxIncomingBodySize = maxBytes;
   if (_gateway != nullptr) _gateway->SetMaxIncomingBodySize(maxBytes);
}

status_t MessageClient::Connect(const char * hostName, uint16 port, uint64 timeoutMicros)
{
   Disconnect();
   const uint32 address = GetHostByName(hostName);
   if (address == 0) return Fail(CLIENT_FAILURE_CONNECT_FAILED);
   return Connect(address, port, timeoutMicros);
}

status_t MessageClient::Connect(uint32 address, uint16 port, uint64 timeoutMicros)
{
   Disconnect();
   bool timedOut = false;
   const int s = ConnectWithTimeout(address, port, nullptr, nullptr, false, timeoutMicros, &timedOut);  // logs nothing
   if (s < 0) return Fail(timedOut ? CLIENT_FAILURE_TIMED_OUT : CLIENT_FAILURE_CONNECT_FAILED);
   return Adopt(s);
}

status_t MessageClient::Adopt(int s)
{
   Disconnect();
   if (s < 0) return Fail(CLIENT_FAILURE_NOT_CONNECTED);
   MessageIOGateway * gateway = new (std::nothrow) MessageIOGateway;
   TCPSocketDataIO * io = (gateway != nullptr) ? new (std::nothrow) TCPSocketDataIO(s, false) : nullptr;
   if (io == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("client/MessageClient");
      delete gateway;
      CloseSocket(s);
      return Fail(CLIENT_FAILURE_OUT_OF_MEMORY);
   }
   gateway->SetDataIO(Ref<DataIO>(io));  // the stream owns the socket from here on
   gateway->SetMaxIncomingBodySize(_maxIncomingBodySize);
   _gateway = gateway;
   _socket = s;
   _lastFailure = CLIENT_FAILURE_NONE;
   return B_NO_ERROR;
}

status_t MessageClient::SendMessage(const Ref<Message> & message)
{
   if (_gateway == nullptr) return Fail(CLIENT_FAILURE_NOT_CONNECTED);
   if (_gateway->AddOutgoingMessage(message) != B_NO_ERROR) return Fail(CLIENT_FAILURE_OUT_OF_MEMORY);
   _lastFailure = CLIENT_FAILURE_NONE;
   return B_NO_ERROR;
}

status_t MessageClient::Pump(uint64 deadline)
{
   short events = _inputFailed ? 0 : POLLIN;
   if (_gateway->HasBytesToOutput()) events |= POLLOUT;
   if (events == 0) return Fail(CLIENT_FAILURE_DISCONNECTED);
   struct pollfd p = {_socket, events, 0};
   const int n = poll(&p, 1, MillisUntil(deadline));
   if (n < 0) return (errno == EINTR) ? B_NO_ERROR : Fail(CLIENT_FAILURE_DISCONNECTED);
   if ((p.revents & (POLLOUT | POLLERR | POLLHUP)) && _gateway->HasBytesToOutput() && (_gateway->DoOutput() < 0))
   {
      return Fail(CLIENT_FAILURE_DISCONNECTED);
   }
   if ((!_inputFailed) && (p.revents & (POLLIN | POLLERR | POLLHUP)) && (_gateway->DoInput() < 0)) _inputFailed = true;
   return B_NO_ERROR;
}

status_t MessageClient::FlushOutput(uint64 timeoutMicros)
{
   if (_gateway == nullptr) return Fail(CLIENT_FAILURE_NOT_CONNECTED);
   const uint64 deadline = DeadlineAfter(timeoutMicros);
   while (_gateway->HasBytesToOutput())
   {
      if (_gateway->DoOutput() < 0) return Fail(CLIENT_FAILURE_DISCONNECTED);
      if (!_gateway->HasBytesToOutput()) break;
      if (GetMonotonicMicros() >= deadline) return Fail(CLIENT_FAILURE_TIMED_OUT);
      struct pollfd p = {_socket, POLLOUT, 0};
      if ((poll(&p, 1, MillisUntil(deadline)) < 0) && (errno != EINTR)) return Fail(CLIENT_FAILURE_DISCONNECTED);
   }
   _lastFailure = CLIENT_FAILURE_NONE;
   return B_NO_ERROR;
}

status_t MessageClient::WaitForNextMessage(Ref<Message> & outMessage, uint64 timeoutMicros)
{
   if (_gateway == nullptr) return Fail(CLIENT_FAILURE_NOT_CONNECTED);
   const uint64 deadline = DeadlineAfter(timeoutMicros);
   // Whatever can move without waiting moves first, so a zero time-out still sees it.
   if (_gateway->HasBytesToOutput() && (_gateway->DoOutput() < 0)) return Fail(CLIENT_FAILURE_DISCONNECTED);
   if ((!_inputFailed) && (_gateway->DoInput() < 0)) _inputFailed = true;
   while (true)
   {
      if (_gateway->GetNextIncomingMessage(outMessage) == B_NO_ERROR)
      {
         _lastFailure = CLIENT_FAILURE_NONE;
         return B_NO_ERROR;
      }
      if (_inputFailed) return Fail(CLIENT_FAILURE_DISCONNECTED);
      if (GetMonotonicMicros() >= deadline) return Fail(CLIENT_FAILURE_TIMED_OUT);
      if (Pump(deadline) != B_NO_ERROR) return B_ERROR;
   }
}

status_t MessageClient::WaitForReply(
   uint32 replyWhat, Ref<Message> & outReply, uint64 timeoutMicros, Queue<Ref<Message>> * optOutEarlier)
{
   const uint64 deadline = DeadlineAfter(timeoutMicros);
   while (true)
   {
      const uint64 now = GetMonotonicMicros();
      Ref<Message> next;
      if (WaitForNextMessage(next, (deadline > now) ? (deadline - now) : 0) != B_NO_ERROR) return B_ERROR;
      if ((next() != nullptr) && (next()->what == replyWhat))
      {
         outReply = next;
         return B_NO_ERROR;
      }
      if ((optOutEarlier != nullptr) && (optOutEarlier->AddTail(next) != B_NO_ERROR))
      {
         return Fail(CLIENT_FAILURE_OUT_OF_MEMORY);
      }
   }
}

status_t MessageClient::SendAndWaitForReply(const Ref<Message> & request, uint32 replyWhat, Ref<Message> & outReply,
   uint64 timeoutMicros, Queue<Ref<Message>> * optOutEarlier)
{
   if (SendMessage(request) != B_NO_ERROR) return B_ERROR;
   return WaitForReply(replyWhat, outReply, timeoutMicros, optOutEarlier);
}

}  // namespace norvex
