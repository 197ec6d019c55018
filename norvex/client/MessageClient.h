// MessageClient: one connection to a message server, for a program that asks and waits.
//
// It connects with a time limit, queues messages, and waits with a time limit for the next
// message, or for the reply of a given what code (a sync reply, say) with every message that
// arrives before it collected in order, so a program need not write its own wait loop for a
// request and an answer. Underneath are a non-blocking TCPSocketDataIO and a MessageIOGateway
// (GetGateway) and poll; queued output is written while waiting. Every wait counts its time on
// the core's clock (platform/MonotonicClock.h), in microseconds.
//
//    MessageClient client;
//    Ref<Message> reply;
//    Queue<Ref<Message> > results;
//    if ((client.Connect("localhost", 2960, 5000000) == B_NO_ERROR)
//        && (client.SendMessage(query) == B_NO_ERROR)
//        && (client.SendAndWaitForReply(syncRequest, SYNC_REPLY_WHAT, reply, 5000000, &results) == B_NO_ERROR)) ...
//
// Threads: one thread at a time.
#ifndef NORVEX_CLIENT_MESSAGECLIENT_H
#define NORVEX_CLIENT_MESSAGECLIENT_H

#include "norvex/iogateway/MessageIOGateway.h"
#include "norvex/message/Message.h"
#include "norvex/util/Queue.h"

namespace norvex {

// Why the last call of a MessageClient failed.
enum MessageClientFailure {
   CLIENT_FAILURE_NONE = 0,
   CLIENT_FAILURE_NOT_CONNECTED,  // no connection (never made, or closed)
   CLIENT_FAILURE_CONNECT_FAILED,  // the name did not resolve, or the peer refused
   CLIENT_FAILURE_TIMED_OUT,  // the time ran out; the connection stays usable
   CLIENT_FAILURE_DISCONNECTED,  // the connection failed or the peer closed it (or sent what
   // the gateway refuses); the client is disconnected now
   CLIENT_FAILURE_OUT_OF_MEMORY
};

class MessageClient {
public:
   MessageClient();
   // Closes the connection, if any.
   ~MessageClient();

   // Connects to hostName (a dotted address or a name; the lookup itself is not bounded by
   // the time limit) or to address (host byte order) and port, waiting at most timeoutMicros
   // for the connection to be made. A connection already open is closed first. 0, or -1 with
   // GetLastFailure() telling why (nothing is left open).
   [[nodiscard]] status_t Connect(const char * hostName, uint16 port, uint64 timeoutMicros);
   [[nodiscard]] status_t Connect(uint32 address, uint16 port, uint64 timeoutMicros);

   // Takes over connectedSocket (a connected TCP socket made elsewhere, say by a Connect that
   // logs its attempt), closing the connection open now first. 0, or -1 (out of memory) with
   // the socket closed.
   [[nodiscard]] status_t Adopt(int connectedSocket);

   bool IsConnected() const { return _gateway != nullptr; }

   // Closes the connection; queued messages in either direction are dropped.
   void Disconnect();

   // Queues message; it is written while the client waits (or by FlushOutput). -1 when not
   // connected or memory runs out.
   status_t SendMessage(const Ref<Message> & message);

   // Writes everything queued, waiting at most timeoutMicros. 0 once all is written.
   status_t FlushOutput(uint64 timeoutMicros);

   // The next message from the peer, waiting at most timeoutMicros (0: only what has arrived
   // already or arrives without waiting). Messages are handed out in arrival order, also those
   // that arrived before the peer closed. -1 with GetLastFailure() on a time-out or a lost
   // connection; outMessage is then untouched.
   status_t WaitForNextMessage(Ref<Message> & outMessage, uint64 timeoutMicros);

   // Waits at most timeoutMicros for a message whose what code is replyWhat and hands it out;
   // the messages that come before it are appended to optOutEarlier in order, or dropped when
   // it is null. After a failure (as for WaitForNextMessage) the messages taken so far stay in
   // optOutEarlier.
   status_t WaitForReply(
      uint32 replyWhat, Ref<Message> & outReply, uint64 timeoutMicros, Queue<Ref<Message>> * optOutEarlier = nullptr);

   // SendMessage(request), then WaitForReply.
   status_t SendAndWaitForReply(const Ref<Message> & request, uint32 replyWhat, Ref<Message> & outReply,
      uint64 timeoutMicros, Queue<Ref<Message>> * optOutEarlier = nullptr);

   // Why the last failed call failed; CLIENT_FAILURE_NONE after a success.
   MessageClientFailure GetLastFailure() const { return _lastFailure; }

   // The largest body a frame from the peer may announce (default NORVEX_NO_LIMIT); applies
   // to the connection open now and to later ones. A larger frame disconnects the client.
   void SetMaxIncomingBodySize(uint32 maxBytes);

   // The gateway of the open connection, or null; owned by the client.
   MessageIOGateway * GetGateway() const { return _gateway; }

private:
   MessageClient(const MessageClient &) = delete;
   MessageClient & operator=(const MessageClient &) = delete;

   status_t Fail(MessageClientFailure failure);
   // Moves bytes both ways, waiting at most until deadline for the socket. -1 (disconnected
   // and failure set) when the connection is lost.
   status_t Pump(uint64 deadline);

   MessageIOGateway * _gateway;
   int _socket;
   bool _inputFailed;  // the gateway can read no more; messages it queued are still handed out
   uint32 _maxIncomingBodySize;
   MessageClientFailure _lastFailure;
};

}  // namespace norvex

#endif
