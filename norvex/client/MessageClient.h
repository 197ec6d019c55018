// MessageClient: one connection to a message server, for a program that asks and waits.
//
// It connects with a time limit (to an IPv4 or IPv6 host), queues messages, and waits with a
// time limit for the next message, or for a reply (a message of one of several what codes,
// or one a MessageMatcher picks) with every message that arrives before it collected in
// order, so a program need not write its own wait loop for a request and an answer. It can
// also hand the received messages over as views of their frame bytes (ReceiveViews), building
// no Message at all. Underneath are a non-blocking TCPSocketDataIO, a MessageViewIOGateway
// (GetGateway) and poll; queued output is written while waiting. Every wait counts its time
// on the core's clock (platform/MonotonicClock.h), in microseconds.
//
// Every read takes at most CLIENT_READ_BYTES_PER_CALL bytes from the socket, and the socket is
// read only once the messages read before have been handed out, so a time limit holds against
// a server that keeps the socket full, and what the client holds stays within one such read
// plus the frame in progress (bounded by SetMaxIncomingBodySize); the rest waits in the socket.
//
//    MessageClient client;
//    Ref<Message> reply;
//    Queue<Ref<Message> > results;
//    if ((client.Connect("localhost", 2960, 5000000) == B_NO_ERROR)
//        && (client.SendMessage(query) == B_NO_ERROR)
//        && (client.SendAndWaitForReply(syncRequest, SYNC_REPLY_WHAT, reply, 5000000, &results) == B_NO_ERROR)) ...
//    else printf("%s\n", client.GetLastFailureText());
//
// Threads: one thread at a time.
#ifndef NORVEX_CLIENT_MESSAGECLIENT_H
#define NORVEX_CLIENT_MESSAGECLIENT_H

#include "norvex/io/TLSSocketDataIO.h"
#include "norvex/iogateway/MessageViewIOGateway.h"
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
   CLIENT_FAILURE_OUT_OF_MEMORY,
   CLIENT_FAILURE_TLS_FAILED  // the TLS handshake failed: the server's certificate was not
   // verified (or the server refused the client's); nothing is left open
};

// The name of a failure code ("timed out", "connect failed", ...); "unknown failure" for a
// value outside the enumeration. Never null.
const char * GetMessageClientFailureName(MessageClientFailure failure);

// The most bytes one read of a MessageClient takes from its socket.
static const uint32 CLIENT_READ_BYTES_PER_CALL = 64 * 1024;

// Picks the message a wait ends with (see MessageClient::WaitForReply).
class MessageMatcher {
public:
   virtual ~MessageMatcher() {}

   // Whether the wait ends with message.
   virtual bool IsMatch(const Message & message) const = 0;
};

class MessageClient {
public:
   MessageClient();
   // Closes the connection, if any.
   ~MessageClient();

   // Connects to hostName (a dotted IPv4 address, an IPv6 literal or a name of either family;
   // the lookup itself is not bounded by the time limit; see ConnectToHost in
   // net/SocketHelpers.h) or to address (IPv4, host byte order) and port, waiting at most
   // timeoutMicros for the connection to be made. A connection already open is closed first.
   // 0, or -1 with GetLastFailure() telling why (nothing is left open).
   [[nodiscard]] status_t Connect(const char * hostName, uint16 port, uint64 timeoutMicros);
   [[nodiscard]] status_t Connect(uint32 address, uint16 port, uint64 timeoutMicros);

   // Takes over connectedSocket (a connected TCP socket made elsewhere, say by a Connect that
   // logs its attempt), closing the connection open now first. 0, or -1 (out of memory) with
   // the socket closed.
   [[nodiscard]] status_t Adopt(int connectedSocket);

   // Connects as Connect does, then speaks TLS with context (a client context; see
   // io/TLSContext.h): the server's certificate is verified against the context's CAs and
   // hostName, always (nothing turns it off), and the handshake ends within the same time
   // limit. 0, or -1 with GetLastFailure() telling why: CLIENT_FAILURE_TLS_FAILED with the
   // cause in GetLastFailureText() ("TLS failed: TLS handshake failed: certificate verify
   // failed: hostname mismatch"), CLIENT_FAILURE_TIMED_OUT, or a failure of Connect's.
   // Failures of the connection later (a server that refuses the client's certificate says so
   // on the first read under TLS 1.3) carry the TLS cause in their text.
   [[nodiscard]] status_t ConnectTLS(
      const Ref<TLSContext> & context, const char * hostName, uint16 port, uint64 timeoutMicros);

   // Takes over stream, a TLS client stream whose handshake is done (made elsewhere, say over
   // a socket whose connection was logged), closing the connection open now first; it then
   // works as one ConnectTLS made. 0, or -1 (no stream, a handshake not done, out of memory)
   // with the stream shut down.
   [[nodiscard]] status_t AdoptTLS(const Ref<TLSSocketDataIO> & stream);

   bool IsConnected() const { return _gateway != nullptr; }
   // Whether the open connection speaks TLS.
   bool IsTLS() const { return _tls != nullptr; }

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
   // it is null (optOutEarlier grows with whatever the peer sends first; null keeps memory
   // bounded against a peer that floods). After a failure (as for WaitForNextMessage) the
   // messages taken so far stay in optOutEarlier. Queued messages are looked at without
   // waiting; the time limit is checked before each read.
   status_t WaitForReply(
      uint32 replyWhat, Ref<Message> & outReply, uint64 timeoutMicros, Queue<Ref<Message>> * optOutEarlier = nullptr);

   // The same for a reply of any of the numWhats what codes at replyWhats.
   status_t WaitForReply(const uint32 * replyWhats, uint32 numWhats, Ref<Message> & outReply, uint64 timeoutMicros,
      Queue<Ref<Message>> * optOutEarlier = nullptr);

   // The same for the first message matcher picks; matcher is only used during the call.
   status_t WaitForReply(const MessageMatcher & matcher, Ref<Message> & outReply, uint64 timeoutMicros,
      Queue<Ref<Message>> * optOutEarlier = nullptr);

   // SendMessage(request), then WaitForReply.
   status_t SendAndWaitForReply(const Ref<Message> & request, uint32 replyWhat, Ref<Message> & outReply,
      uint64 timeoutMicros, Queue<Ref<Message>> * optOutEarlier = nullptr);

   // Receives views instead of Messages: hands each message that arrives to receiver as a view
   // of its frame's bytes (valid only during receiver's call; no Message is built), until one
   // whose what code is among the numStopWhats codes at stopWhats has been handed over (0), or
   // the time runs out or the connection is lost (-1, as for WaitForNextMessage; numStopWhats
   // 0 waits until then). Messages an earlier wait left queued are handed over first, as views
   // of their flattened bytes; messages that arrive behind the stopping one are queued for the
   // next wait. A receiver that returns -1 ends the connection (CLIENT_FAILURE_DISCONNECTED),
   // as the gateway ends it for a frame it cannot take.
   status_t ReceiveViews(
      MessageViewReceiver & receiver, const uint32 * stopWhats, uint32 numStopWhats, uint64 timeoutMicros);

   // Why the last failed call failed; CLIENT_FAILURE_NONE after a success.
   MessageClientFailure GetLastFailure() const { return _lastFailure; }

   // The system's error number behind the last failure (ECONNREFUSED, ECONNRESET, ETIMEDOUT
   // for a connection not made in time), or 0 when none lies behind it (a name that did not
   // resolve, a peer that closed, a frame the client refused, a wait that ran out).
   int GetLastErrno() const { return _lastErrno; }

   // The last failure in words: its name and, when there is one, the reason ("connect failed:
   // Connection refused", "connect failed: cannot resolve host 'x': Name or service not
   // known"); "" after a success. Valid until the next call.
   const char * GetLastFailureText() const { return _failureText; }

   // The largest body a frame from the peer may announce (default NORVEX_NO_LIMIT); applies
   // to the connection open now and to later ones. A larger frame disconnects the client.
   void SetMaxIncomingBodySize(uint32 maxBytes);

   // The gateway of the open connection, or null; owned by the client.
   MessageIOGateway * GetGateway() const { return _gateway; }

private:
   MessageClient(const MessageClient &) = delete;
   MessageClient & operator=(const MessageClient &) = delete;

   // Notes failure (with the system's error number and its reason text, either may be 0 /
   // null) and gives -1; a lost connection is closed.
   status_t Fail(MessageClientFailure failure, int error = 0, const char * optReason = nullptr);
   void Succeeded();
   // A connected socket to hostName:port, or -1 with the failure set (nothing open).
   int OpenSocket(const char * hostName, uint16 port, uint64 timeoutMicros);
   status_t SetUpConnection(int socket);
   status_t SetUpStream(const Ref<DataIO> & stream, int socket);
   // The TLS stream's reason for a failure, or null (none, or plaintext).
   const char * GetStreamFailureText() const;
   // Writes what the socket takes now, then reads once (at most CLIENT_READ_BYTES_PER_CALL).
   // The bytes read, or -1 (disconnected, failure set) when a write failed.
   int32 MoveBytes();
   // One step of a wait, taken when nothing received is waiting to be handed out: unless it
   // is the first step, ends the wait once deadline has passed; then moves bytes, and waits
   // for the socket (until deadline) when none came at once. -1 (failure set) when the time
   // has run out or the connection is lost.
   status_t Step(uint64 deadline, bool firstStep);
   // Hands queued Messages to receiver as views; sets outStopped at a stopping one.
   status_t HandQueuedAsViews(
      MessageViewReceiver & receiver, const uint32 * stopWhats, uint32 numStopWhats, bool & outStopped);

   MessageViewIOGateway * _gateway;
   TLSSocketDataIO * _tls;  // the gateway's stream when it is TLS, else null
   int _socket;
   bool _inputFailed;  // the gateway can read no more; messages it queued are still handed out
   int _inputErrno;  // the error number of the read that failed, or 0
   uint32 _maxIncomingBodySize;
   MessageClientFailure _lastFailure;
   int _lastErrno;
   char _failureText[256];
   MessageViewReader * _viewReader;  // made when queued Messages are first handed over as views
   uint8 * _viewBytes;  // their flattened bytes
   uint32 _viewBytesCapacity;
};

}  // namespace norvex

#endif
