// ServerSession: one client connection of a MessageServer, as the program sees it.
//
// A program derives its sessions from this class and hands them out from
// MessageServer::CreateSession. The core reads the connection through the session's own
// MessageIOGateway and calls the session back:
//   SessionStarted     once, when the connection has become this session;
//   MessageReceived    for each complete message, in arrival order, while WantsMoreInput();
//   OutputDrained      whenever the session has room to send (below its high-water marks)
//                      and HasMoreToSend() says it has something to produce;
//   InputEnded         once, when the peer has ended its input (no more messages will come);
//   TimerExpired       when the session's own timer (SetTimer) runs out;
//   SessionEnded       once, last, with the reason, after which the core deletes the session.
// On a server with a TLS context (MessageServer::SetTLSContext) SessionStarted comes once the
// handshake is done, so a session never talks to an unauthenticated peer; a connection whose
// handshake fails or runs out of time gets no callback at all, SessionEnded included.
//
// A session answers by SendMessage. Output is produced as the peer takes it: a session that
// has much to send produces a little in each OutputDrained and returns, and is called again
// once there is room, so a slow peer costs memory only up to the high-water marks and the
// other sessions get their turns. While a session's output is at or above its high-water
// mark, or its WantsMoreInput() is false, the core leaves the peer's further bytes unread in
// the socket, which in time stops the peer.
//
// When the peer ends its input, the requests already received are still answered: the session
// ends (SESSION_END_PEER_CLOSED) once HasMoreToSend() is false and its output has been sent.
//
// Threads: sessions belong to the thread that runs their server; every callback runs there.
#ifndef NORVEX_SERVER_SERVERSESSION_H
#define NORVEX_SERVER_SERVERSESSION_H

#include "norvex/io/TLSSocketDataIO.h"
#include "norvex/message/Message.h"
#include "norvex/message/MessageView.h"
#include "norvex/net/NetAddress.h"
#include "norvex/server/ServerTimer.h"
#include "norvex/server/SessionEndReason.h"
#include "norvex/server/SessionGateway.h"
#include "norvex/util/String.h"

namespace norvex {

class MessageServer;
class ServerSession;

// Room for any session's description ("#4294967295 (" an IPv6 address ")").
static const size_t SESSION_DESCRIPTION_SIZE = 16 + NETADDRESS_TEXT_SIZE;

// Fires the core's timeout checks of one session.
class SessionLimitTimer : public ServerTimer {
public:
   SessionLimitTimer() : _session(nullptr) {}
   void TimerFired(uint64 now) override;

private:
   friend class ServerSession;
   ServerSession * _session;
};

// Calls one session's TimerExpired.
class SessionUserTimer : public ServerTimer {
public:
   SessionUserTimer() : _session(nullptr) {}
   void TimerFired(uint64 now) override;

private:
   friend class ServerSession;
   ServerSession * _session;
};

// The core's view of one session: its gateway, its clocks and the lists it is on. Owned by
// the session; only MessageServer touches it.
struct SessionState {
   SessionState();
   ~SessionState() { delete gateway; }

   // Ordered widest first, so that the session carries no padding.
   MessageServer * server;
   // Owned. Renewed once both directions are idle after a large frame: a gateway keeps its
   // frame areas at the largest frame it has seen, which would otherwise stay with the session.
   SessionGateway * gateway;
   uint64 outputBytes;  // queued and not yet written, frame headers included
   uint64 sharedBytes;  // of those, broadcast bodies the total counts through another session
   uint64 lastActivity;  // when bytes last moved either way
   uint64 outputWaitingSince;  // when output last progressed while some waited; 0: none waits
   uint64 overSoftSince;  // since when the output is over the soft limit; 0: it is not
   uint64 servedInPass;  // the loop pass that last served it
   SessionLimitTimer limitTimer;
   SessionUserTimer userTimer;
   ServerSession * allPrev;  // the server's list of every session
   ServerSession * allNext;
   ServerSession * runPrev;  // the server's list of sessions with output to produce
   ServerSession * runNext;
   ServerSession * reapNext;  // the server's list of ended sessions awaiting deletion
   NetAddress peerAddress;
   uint32 number;
   uint32 interest;  // what the poller watches for now (READY_READ, READY_WRITE)
   uint32 outputMessages;  // in the gateway's outgoing queue
   uint32 messagesSent;  // SendMessage calls that queued a message (compared, so it may wrap)
   uint32 largestFrameSent;  // since the gateway was made
   SessionEndReason endReason;  // SESSION_END_NONE while the session lives
   SessionEndReason pendingEnd;  // an end the loop is to carry out, SESSION_END_NONE if none
   bool reading;  // whether the last refresh let the peer's bytes in
   bool inputEnded;  // InputEnded has been called
   bool endWhenSent;  // EndSessionWhenSent has been called
   bool inRunList;
};

class ServerSession {
public:
   ServerSession();
   // The core deletes a session after its SessionEnded; a program deletes one itself only if
   // the server never took it (CreateSession's caller deletes it on a failed start).
   virtual ~ServerSession();

   // ---- Called by the core; override what the session needs ----

   // The connection is now this session; it may send from here on. Nothing by default.
   virtual void SessionStarted() {}

   // A complete message from the peer. The session may keep the reference. Nothing by
   // default (a session that takes views need not take Messages).
   virtual void MessageReceived(const Ref<Message> & /*message*/) {}

   // Whether the next request should come as a view of its bytes (RequestViewReceived)
   // instead of a Message; asked for each request. false by default.
   virtual bool WantsRequestViews() const { return false; }

   // A complete request as a view of the frame's bytes (message/MessageView.h), weighed and
   // checked as a Message would be; the view and what it shows are valid only during the
   // call. Nothing by default.
   virtual void RequestViewReceived(const MessageView & /*view*/) {}

   // Whether the core should read more messages from the peer now; true by default. Asked
   // again after every callback, so a session that queues requests can stop its peer at a
   // bound of its own.
   virtual bool WantsMoreInput() const { return true; }

   // Whether the session has output to produce once there is room; false by default. While
   // it is true and there is room, the core keeps calling OutputDrained, a few times per loop
   // pass, and does not sleep.
   virtual bool HasMoreToSend() const { return false; }

   // There is room to send (HasRoomToSend()) and HasMoreToSend() is true: queue some output
   // with SendMessage and return. Nothing by default.
   virtual void OutputDrained() {}

   // The peer has ended its input; messages received before it are still to be answered.
   // Nothing by default.
   virtual void InputEnded() {}

   // The timer set with SetTimer has run out. Nothing by default.
   virtual void TimerExpired(uint64 /*now*/) {}

   // The session has ended, for the reason given; its connection is closed and it can send
   // no more. The core deletes the session right after. Nothing by default.
   virtual void SessionEnded(SessionEndReason /*reason*/) {}

   // ---- Called by the session ----

   // Queues message for the peer; the message must not change until it has been written.
   // -1 when the session has ended or is ending, when the message would take its output past
   // the hard limit (the session is then dropped, from the loop, not from this call), or when
   // memory runs out; nothing is queued then. Never calls back.
   status_t SendMessage(const Ref<Message> & message);

   // Whether the queued output is below both of the session's high-water marks (messages
   // and bytes) and the session has not ended.
   bool HasRoomToSend() const;

   // Whether the queued output is over the soft limit (the session is dropped if it stays so
   // for the hold time) or went past the hard one (the session is being dropped).
   bool IsOverOutputLimit() const;

   // Messages queued and not yet taken up for writing; bytes queued and not yet written.
   uint32 GetNumOutgoingMessages() const { return _state.outputMessages; }
   uint64 GetNumOutgoingBytes() const { return _state.outputBytes; }

   // Ends the session at once: its queued output is dropped, SessionEnded is called before
   // this returns, and the core deletes the session once the callback it is in (if any) has
   // returned. A second call does nothing.
   void EndSession(SessionEndReason reason = SESSION_END_CLOSED_BY_PROGRAM);

   // Reads nothing more and ends the session (SESSION_END_CLOSED_BY_PROGRAM) once its queued
   // output has been written and HasMoreToSend() is false.
   void EndSessionWhenSent();

   // Calls TimerExpired once delayMicros from now (replacing an earlier setting). -1 when the
   // session has ended or memory runs out.
   status_t SetTimer(uint64 delayMicros);
   void CancelTimer();

   // Tells the core that WantsMoreInput() or HasMoreToSend() may have changed outside a
   // callback (from a timer of the program's, for instance). Inside callbacks it is not needed.
   void StateChanged();

   // The peer's IPv4 address (host byte order; 0 for an IPv6 peer), its address of either
   // family, the session's number (1 for the first session of the server) and "#number
   // (address)" for log lines (made at each call: sessions do not carry the text).
   uint32 GetPeerAddress() const { return _state.peerAddress.GetIPv4(); }
   const NetAddress & GetPeerNetAddress() const { return _state.peerAddress; }
   uint32 GetSessionNumber() const { return _state.number; }
   String GetDescription() const;
   // The same into buffer (SESSION_DESCRIPTION_SIZE bytes hold any), without the heap.
   const char * FormatDescription(char * buffer, size_t size) const;

   // Whether the session speaks TLS (its server has a TLS context).
   bool IsTLS() const;
   // The identity in the peer's verified certificate (subject, common name, subject
   // alternative names; io/TLSSocketDataIO.h): 0 and outIdentity filled, or -1 for a plaintext
   // session or a peer that was asked for no certificate. The texts are the peer's: check them
   // before using them as names.
   status_t GetPeerIdentity(TLSPeerIdentity & outIdentity) const;

   // The server, or null before the session has started.
   MessageServer * GetServer() const { return _state.server; }

   bool IsInputEnded() const { return _state.inputEnded; }
   // Whether the session has ended (or is ending); SendMessage refuses from then on.
   bool HasEnded() const { return (_state.endReason != SESSION_END_NONE) || (_state.pendingEnd != SESSION_END_NONE); }

private:
   friend class MessageServer;
   friend class SessionWalk;
   friend class SessionLimitTimer;
   friend class SessionUserTimer;
   ServerSession(const ServerSession &) = delete;
   ServerSession & operator=(const ServerSession &) = delete;

   SessionState _state;
};

}  // namespace norvex

#endif
