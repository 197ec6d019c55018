// MessageServer: the server core, an event loop for servers that speak framed messages.
//
// It listens on one TCP socket, makes each accepted connection a session (ServerSession) with
// its own MessageIOGateway over a TCPSocketDataIO, and waits for readiness with epoll on Linux
// (poll elsewhere). A program derives from MessageServer to hand out its sessions
// (CreateSession) and from ServerSession for what a session does. Run serves until a stop
// signal (SIGINT, SIGTERM, SIGHUP; see server/StopSignals.h) or RequestStop.
//
//    class EchoSession : public ServerSession {
//       void MessageReceived(const Ref<Message> & m) override { (void) SendMessage(m); }
//    };
//    class EchoServer : public MessageServer {
//       ServerSession * CreateSessionFor(const NetAddress &) override { return new (std::nothrow) EchoSession; }
//    };
//    EchoServer server;
//    if ((InstallStopSignalHandlers() == B_NO_ERROR) && (server.Listen(0, LOCALHOST_IP) == B_NO_ERROR)) server.Run();
//
// The core, not each program, keeps one peer from hurting the others. Every limit has a
// default and a setter (below); set them before Run. A session that breaks one is dropped and
// its end logged once with the reason; a connection beyond the session limits is refused
// (reset at once) and logged the same way. Warnings of one kind are rate-limited (a few a
// second; the rest go to the debug level), so a flood cannot flood the log. The loop never
// blocks on one peer: every socket is non-blocking, each session gets a bounded share of each
// pass (bytes and messages read, rounds of output produced), and a session that is not read
// (it wants no input, or its output is at its high-water mark) leaves its peer's bytes in the
// kernel, but for at most one read-ahead area (16 KB) received before it stopped. System calls
// are few: one receive fills a shared read area from which the session's frames are taken, and
// what a pass produces goes out in one gathered send (server/SessionGateway.h). Input that
// arrives while a pass serves the ready sessions is served in the same pass (a few rounds at
// most) before the output queued for other sessions (a broadcast's) is written, so that each of
// them gets more in one send. A session that
// ends normally closes its connection in order; a dropped one resets it, throwing away what
// the peer did not take. Sessions stay small between conversations: a gateway keeps its frame
// areas at the largest frame it has carried, so once a session is done with a frame over 8 KB
// it gets a fresh gateway.
//
// A program may also drive the loop from an event loop of its own: wait on GetWaitDescriptor
// (readable when the server has something to do) for at most GetWaitTimeout, then call
// RunOnce(0). Work for the loop from other threads goes through Post, which wakes it.
// Sessions may be walked with a SessionWalk, which tolerates sessions ending during the walk.
// The loop keeps no process-wide state of its own: stop signals reach each loop through its
// own wake pipe (server/StopSignals.h), so several servers may run in one process, each on
// its own thread.
//
// Threads: one. Run, RunOnce, the sessions' callbacks, the timers and posted tasks all run on
// the thread that drives the loop; only RequestStop and Post may be called from elsewhere
// (RequestStop also from a signal handler).
#ifndef NORVEX_SERVER_MESSAGESERVER_H
#define NORVEX_SERVER_MESSAGESERVER_H

#include <atomic>

#include "norvex/io/TLSContext.h"
#include "norvex/log/Mutex.h"
#include "norvex/message/MessageView.h"
#include "norvex/server/LogRateLimiter.h"
#include "norvex/server/ReadinessPoller.h"
#include "norvex/server/ServerError.h"
#include "norvex/server/ServerSession.h"
#include "norvex/server/ServerTimer.h"
#include "norvex/util/Hashtable.h"

namespace norvex {

// The defaults of the limits.
static const uint32 SERVER_DEFAULT_MAX_BODY_BYTES = 1024 * 1024;
static const uint32 SERVER_DEFAULT_MAX_FIELDS_AND_ITEMS = 16384;
static const uint32 SERVER_DEFAULT_SESSION_OUTPUT_MESSAGES = 1024;
static const uint64 SERVER_DEFAULT_SESSION_OUTPUT_BYTES = 1024 * 1024;
static const uint32 SERVER_DEFAULT_TOTAL_OUTPUT_MESSAGES = 1024 * 1024;
static const uint64 SERVER_DEFAULT_TOTAL_OUTPUT_BYTES = 256ull * 1024 * 1024;
// A session's hard output limit (past it, dropped at once) and soft one (dropped once over it
// for the hold time), in the manner of a subscriber's output limits of a pub/sub server: far
// above the high-water marks, so that they catch only a session whose program queues without
// asking for room (a broadcast to a subscriber that does not read).
static const uint32 SERVER_DEFAULT_HARD_OUTPUT_MESSAGES = 65536;
static const uint64 SERVER_DEFAULT_HARD_OUTPUT_BYTES = 32ull * 1024 * 1024;
static const uint32 SERVER_DEFAULT_SOFT_OUTPUT_MESSAGES = 16384;
static const uint64 SERVER_DEFAULT_SOFT_OUTPUT_BYTES = 8ull * 1024 * 1024;
static const uint64 SERVER_DEFAULT_SOFT_OUTPUT_HOLD = 60ull * 1000000;  // 1 minute
static const uint64 SERVER_DEFAULT_IDLE_TIMEOUT = 300ull * 1000000;  // 5 minutes
static const uint64 SERVER_DEFAULT_FRAME_TIMEOUT = 30ull * 1000000;  // 30 seconds
static const uint64 SERVER_DEFAULT_OUTPUT_STALL_LIMIT = 60ull * 1000000;  // 1 minute
static const uint32 SERVER_DEFAULT_MAX_SESSIONS = 16384;
static const uint32 SERVER_DEFAULT_MAX_SESSIONS_PER_ADDRESS = 1024;

// Descriptors the server keeps out of the sessions' reach (standard streams, the listening
// socket, the poller, the pipes, the spare descriptor, log files, a few for the program).
static const uint32 SERVER_RESERVED_DESCRIPTORS = 32;

// Raises this process's soft limit of open descriptors to wanted, or as far towards it as the
// hard limit allows. Returns the soft limit in force afterwards (0 if it cannot be read).
uint32 RaiseDescriptorLimit(uint32 wanted);

class MessageServer;
class SessionWalk;

// Work handed to the loop from another thread (MessageServer::Post).
class ServerTask {
public:
   ServerTask() : _nextTask(nullptr) {}
   virtual ~ServerTask() {}
   // Runs on the loop's thread, as a timer does.
   virtual void RunTask(MessageServer & server) = 0;

private:
   friend class MessageServer;
   ServerTask(const ServerTask &) = delete;
   ServerTask & operator=(const ServerTask &) = delete;
   ServerTask * _nextTask;
};

class MessageServer {
public:
   MessageServer();
   // Ends every session still open and closes the listening socket. The derived server is
   // destroyed by then, so these sessions get no SessionEnded (a program that wants it calls
   // EndAllSessions in its own destructor) and see GetServer() null in their destructors;
   // posted tasks not yet run are deleted unrun.
   virtual ~MessageServer();

   // A new session for a connection from peerAddress, or null to refuse it (the connection
   // is closed). The server owns what it returns. By default CreateSession with the peer's
   // IPv4 address (0 for an IPv6 peer); override one of the two.
   virtual ServerSession * CreateSessionFor(const NetAddress & peerAddress)
   {
      return CreateSession(peerAddress.GetIPv4());
   }
   // The same with the peer's IPv4 address in host byte order (0 for an IPv6 peer). Refuses
   // by default.
   virtual ServerSession * CreateSession(uint32 /*peerAddress*/) { return nullptr; }

   // The byte stream of a new session's connection (socket, non-blocking already), or a null
   // reference (the default) for the plain socket, which the core reads and writes itself with
   // gathered writes. A stream given here (a TLS stream, say; non-blocking, owning socket)
   // carries every byte through its Read and Write, its select socket is the one watched, and
   // Write is called whenever the session has output (a stream that holds bytes back flushes
   // them in FlushOutput, called after each frame). Called once a session has been made for
   // the connection, before SessionStarted.
   virtual Ref<DataIO> CreateSessionStream(int /*socket*/) { return Ref<DataIO>(); }

   // Makes every session accepted from now on speak TLS with context (a server context: see
   // io/TLSContext.h; with a client CA, only peers with a certificate from it are served); a
   // null reference goes back to plaintext. Set it before Listen and Run. Each connection's
   // handshake runs inside the loop, within the handshake time limit; one that fails or runs
   // out of time is dropped (TLS handshake failed, TLS handshake timed out) and logged with the
   // reason, rate-limited as every drop is. A TLS session's stream is always the TLS one
   // (CreateSessionStream is not asked). -1 (nothing changes) for a client context.
   status_t SetTLSContext(const Ref<TLSContext> & context);
   const Ref<TLSContext> & GetTLSContext() const { return _tlsContext; }
   // How long a connection's TLS handshake may take from its accept (default 10 seconds,
   // TLS_DEFAULT_HANDSHAKE_LIMIT_MICROS; NORVEX_TIME_NEVER: for ever).
   void SetTLSHandshakeTimeout(uint64 micros) { _handshakeTimeout = micros; }
   uint64 GetTLSHandshakeTimeout() const { return _handshakeTimeout; }

   // Listens on localAddress (0: every IPv4 interface; LOCALHOST_IP: this host only) and port
   // (0: the system chooses; see GetPort). 0, or -1 (logged; GetLastError) when the socket
   // cannot be had. Replaces an earlier listening socket.
   status_t Listen(uint16 port, uint32 localAddress);
   // The same on an address of either family: "::" listens for IPv6 and IPv4 (dual-stack) on
   // every interface, another IPv6 address for IPv6 only (see net/SocketHelpers.h).
   status_t Listen(uint16 port, const NetAddress & localAddress);
   // The same from text ("0.0.0.0", "127.0.0.1", "::", "::1"); -1 for text that is no address.
   status_t ListenOn(uint16 port, const char * localAddress);
   uint16 GetPort() const { return _port; }

   // Serves until a stop signal (when InstallStopSignalHandlers has been called) or
   // RequestStop. Returns 0 after a stop, -1 (logged; GetLastError) when it is not listening
   // or waiting fails. Sessions stay open across the return; Run may be called again.
   status_t Run();

   // One pass of the loop: posted tasks and due timers, a wait of at most maxWaitMicros (0:
   // none) for readiness, then serving what is ready. For a program's own event loop; a stop
   // signal or RequestStop shows in GetStopSignal / the next pass does not wait. 0, or -1 as
   // for Run.
   status_t RunOnce(uint64 maxWaitMicros = 0);

   // The descriptor to wait on for reading before RunOnce (readable while the server has
   // something ready), or -1 on the poll backend (or when the loop cannot be set up): then
   // call RunOnce with a wait instead.
   int GetWaitDescriptor();
   // How long a program's loop may wait before the next RunOnce is due: 0 when work is ready
   // now (sessions to serve, tasks posted, a stop asked for), NORVEX_TIME_NEVER when only
   // readiness can bring work.
   uint64 GetWaitTimeout() const;

   // Hands task to the loop from any thread and wakes it; the loop runs it at its next pass
   // and then deletes it (a server destroyed first deletes it unrun). -1 for a null task.
   status_t Post(ServerTask * task);

   // Makes Run return at its next wake-up, which this call causes. Safe from any thread and
   // from a signal handler.
   void RequestStop();

   // The stop signal that ended the last Run, or 0 (RequestStop, or no stop yet). A SIGINT or
   // SIGTERM that came with a SIGHUP (both before the loop looked) shows as itself, never as
   // SIGHUP.
   int GetStopSignal() const { return _stopSignal; }

   // The failure behind the last call that returned -1 (Listen, Run, RunOnce, a session's
   // SendMessage, Broadcast), with the system's error number where the system refused.
   const ServerError & GetLastError() const { return _lastError; }

   // Queues message to each of the numSessions sessions, flattened once and shared by
   // reference: each session costs a queue entry, never a copy of the bytes (not even while
   // its frame is half written). Sessions that have ended are skipped; one whose hard output
   // limit the message would pass is dropped from the loop (never from this call). Returns
   // how many took it; the message must not change afterwards. Each session's own limits count
   // the whole frame; the total output counts the body once (with the first session that
   // took it), since it is held once.
   uint32 Broadcast(const Ref<Message> & message, ServerSession * const * sessions, uint32 numSessions);
   // The same to every session.
   uint32 BroadcastToAll(const Ref<Message> & message);

   // message flattened once, for sending to many sessions with their SendMessage (a
   // PreflattenedMessage is returned as it is). Null on out of memory (reported).
   static Ref<Message> Preflatten(const Ref<Message> & message);

   // Ends every session (SessionEnded with reason, then deleted).
   void EndAllSessions(SessionEndReason reason = SESSION_END_SERVER_STOPPED);

   // Schedules timer (see ServerTimer) delayMicros from now on the loop's timer heap; it fires
   // from Run. -1 when it is scheduled on another heap or memory runs out.
   status_t ScheduleTimer(ServerTimer * timer, uint64 delayMicros);
   void CancelTimer(ServerTimer * timer);

   uint32 GetNumSessions() const { return _numSessions; }
   // Sessions from one address now.
   uint32 GetNumSessionsFrom(uint32 peerAddress) const;
   // Sessions counted with peerAddress: from the same IPv4 address, or from the same IPv6 /64
   // (see NetAddress::GetLimitKey); the per-address limit counts the same way.
   uint32 GetNumSessionsFrom(const NetAddress & peerAddress) const;
   // Output queued in every session together.
   uint64 GetTotalOutputBytes() const { return _totalOutputBytes; }
   uint32 GetTotalOutputMessages() const { return _totalOutputMessages; }
   // Whether the total has reached its limits and not yet drained to half of them (nothing
   // pauses for it; see SetTotalOutputLimits).
   bool IsTotalOutputFull() const { return _totalOutputFull; }

   // ---- Limits (each applies from its next check; set them before Run to be sure) ----

   // The largest body a received frame may announce (default 1 MB); a larger one is refused
   // from its header, before its body is read, and its session dropped (frame too large).
   void SetMaxIncomingBodySize(uint32 bytes) { _maxBodyBytes = bytes; }
   uint32 GetMaxIncomingBodySize() const { return _maxBodyBytes; }

   // The most fields and items (server/MessageCost.h) a received message may hold (default
   // 16384; NORVEX_NO_LIMIT for any number); beyond it the session is dropped (request too
   // large). A frame's bytes alone do not bound what its message costs. The count is taken
   // from the body's bytes, before a Message is built, so refusing costs one pass over them.
   void SetMaxRequestFieldsAndItems(uint32 count) { _maxFieldsAndItems = count; }
   uint32 GetMaxRequestFieldsAndItems() const { return _maxFieldsAndItems; }

   // A session's high-water marks: at or above either (default 1024 messages, 1 MB), it has
   // no room to send (no OutputDrained) and its peer is not read until its output falls
   // below both.
   void SetSessionOutputLimits(uint32 messages, uint64 bytes)
   {
      _sessionOutputMessages = messages;
      _sessionOutputBytes = bytes;
   }
   uint32 GetSessionOutputMessageLimit() const { return _sessionOutputMessages; }
   uint64 GetSessionOutputByteLimit() const { return _sessionOutputBytes; }

   // A session's hard output limit (default 65,536 messages, 32 MB): a SendMessage that would
   // queue past either is refused (-1) and the session is dropped (output over its limit) as
   // soon as the loop is back from the caller; nothing it still had queued is written.
   void SetSessionOutputHardLimit(uint32 messages, uint64 bytes)
   {
      _hardOutputMessages = messages;
      _hardOutputBytes = bytes;
   }
   uint32 GetSessionOutputHardMessageLimit() const { return _hardOutputMessages; }
   uint64 GetSessionOutputHardByteLimit() const { return _hardOutputBytes; }

   // A session's soft output limit (default 16,384 messages, 8 MB, held for 1 minute;
   // NORVEX_TIME_NEVER: for ever): a session with more than either queued for holdMicros
   // without a break is dropped (output over its limit).
   void SetSessionOutputSoftLimit(uint32 messages, uint64 bytes, uint64 holdMicros)
   {
      _softOutputMessages = messages;
      _softOutputBytes = bytes;
      _softOutputHold = holdMicros;
   }
   uint32 GetSessionOutputSoftMessageLimit() const { return _softOutputMessages; }
   uint64 GetSessionOutputSoftByteLimit() const { return _softOutputBytes; }
   uint64 GetSessionOutputSoftHold() const { return _softOutputHold; }

   // The most output of all sessions together (default 1,048,576 messages, 256 MB). At or
   // above either the total counts as full (IsTotalOutputFull, until it has fallen to half of
   // both); once it is past either, the sessions holding the most are dropped (most output
   // when the total filled), the largest first, until it is back within both. Nothing else
   // pauses: a session within its own limits is read and answered throughout.
   void SetTotalOutputLimits(uint32 messages, uint64 bytes)
   {
      _totalOutputMessageLimit = messages;
      _totalOutputByteLimit = bytes;
   }
   uint32 GetTotalOutputMessageLimit() const { return _totalOutputMessageLimit; }
   uint64 GetTotalOutputByteLimit() const { return _totalOutputByteLimit; }

   // How long a session may go with nothing moving either way and nothing to send (default 5
   // minutes; NORVEX_TIME_NEVER: for ever) before it is dropped (idle).
   void SetIdleTimeout(uint64 micros) { _idleTimeout = micros; }
   uint64 GetIdleTimeout() const { return _idleTimeout; }

   // How long a frame may take to arrive once its first byte has (default 30 seconds;
   // NORVEX_TIME_NEVER: for ever), counted while the session is being read; beyond it the
   // session is dropped (frame timed out).
   void SetFrameTimeout(uint64 micros) { _frameTimeout = micros; }
   uint64 GetFrameTimeout() const { return _frameTimeout; }

   // How long queued output may wait without any byte being written (default 1 minute;
   // NORVEX_TIME_NEVER: for ever; a TCPSocketDataIO's own limit is 20 minutes) before the
   // session is dropped (output stalled).
   void SetOutputStallLimit(uint64 micros) { _stallLimit = micros; }
   uint64 GetOutputStallLimit() const { return _stallLimit; }

   // The most sessions in all (default 16384, and never more than the descriptor limit less
   // SERVER_RESERVED_DESCRIPTORS) and from one address (default 1024; one IPv6 /64 counts as
   // one address). A connection beyond
   // either is refused at once.
   void SetMaxSessions(uint32 count) { _maxSessions = count; }
   uint32 GetMaxSessions() const { return _maxSessions; }
   void SetMaxSessionsPerAddress(uint32 count) { _maxSessionsPerAddress = count; }
   uint32 GetMaxSessionsPerAddress() const { return _maxSessionsPerAddress; }

   // Waits with poll instead of epoll (call before Listen); for tests of the fallback.
   void SetUsePollBackend(bool usePoll) { _usePoll = usePoll; }

private:
   friend class ServerSession;
   friend class SessionWalk;
   friend class SessionLimitTimer;
   friend class SessionUserTimer;
   MessageServer(const MessageServer &) = delete;
   MessageServer & operator=(const MessageServer &) = delete;

   status_t EnsurePoller();
   status_t PrepareToRun();
   status_t RunPass(uint64 maxWaitMicros);
   // Serves the first ready events of the poller's last wait; notes a ready listening socket.
   void ServeReadySessions(int32 ready, uint64 now, bool & acceptReady);
   void NoteStopSignal();
   void Wake();
   void RunPostedTasks();
   void DropPostedTasks();
   void SetLastError(ServerErrorCode code, int systemError);
   uint32 GetEffectiveMaxSessions();
   void AcceptConnections(uint64 now);
   void RefuseConnection(int socket, const NetAddress & address, SessionEndReason reason, uint64 now);
   bool AcceptWithSpareDescriptor(uint64 now);
   status_t StartSession(ServerSession * session, int socket, const NetAddress & address, uint64 now);
   // Counts one session fewer from peerAddress; an address with none left is forgotten.
   void UncountSessionFrom(const NetAddress & peerAddress);

   SessionGateway * NewGateway();
   void RenewIdleGateway(ServerSession * session);
   // bodyCounted false: the body is already in the total through another session (a broadcast).
   status_t QueueOutput(ServerSession * session, const Ref<Message> & message, bool bodyCounted);
   status_t BroadcastTo(ServerSession * session, const Ref<Message> & flat, bool first);
   void ServeSession(ServerSession * session, uint32 flags, uint64 now);
   void ReadInput(ServerSession * session, uint64 now);
   void ReadMessages(ServerSession * session, uint64 now);
   void WriteOutput(ServerSession * session, uint64 now);
   void ProduceOutput(ServerSession * session, uint64 now);
   // Moves queued frames to the shared write area (SessionGateway::StageQueued); returns the
   // messages taken off the queue.
   uint32 StageOutput(ServerSession * session, uint64 now);
   bool CanRead(const ServerSession * session) const;
   bool IsOutputFull(const ServerSession * session) const;
   void Refresh(ServerSession * session, uint64 now);
   void RefreshAll(uint64 now);
   void UpdateTotalOutput(int64 bytes, int32 messages, uint64 now);
   bool IsOverSoftLimit(const ServerSession * session) const;
   // Marks the session for ending at the loop's next safe point: from now on it counts as
   // ended (SendMessage refuses), and SessionEnded comes from the loop, not from the caller.
   void RequestEnd(ServerSession * session, SessionEndReason reason);
   // The detail of an end RequestEnd asked for, written into buf; null when it has none.
   const char * PendingEndDetail(SessionEndReason reason, char * buf, size_t size) const;
   // Drops the sessions holding the most output until the total is within its limits.
   void ShedTotalOutput();
   // When each of the session's time limits runs out as things stand, NORVEX_TIME_NEVER for
   // one that does not apply now: Refresh schedules the earliest, CheckSessionTimeouts acts.
   struct TimeoutDeadlines {
      uint64 stall;  // queued output, no byte written
      uint64 frame;  // a frame begun, being read
      uint64 idle;  // nothing either way, nothing owed
      uint64 soft;  // over the soft output limit
      uint64 handshake;  // a TLS handshake under way
   };
   bool HasOutputPending(const ServerSession * session) const;
   bool AdvanceHandshake(ServerSession * session, uint64 now);
   bool HasInputBuffered(const ServerSession * session) const;
   TimeoutDeadlines GetTimeoutDeadlines(const ServerSession * session) const;
   void CheckSessionTimeouts(ServerSession * session, uint64 now);
   void RunRunnableSessions(uint64 now);
   // Serves a session's requests read ahead in an earlier pass, and its answers.
   void ServeBufferedInput(ServerSession * session, uint64 now);
   void DrainWakePipe();

   void EndSessionNow(ServerSession * session, SessionEndReason reason, const char * detail);
   void ReapEndedSessions();
   void LogSessionEnd(const ServerSession * session, SessionEndReason reason, const char * detail, uint64 now);

   void AddToRunList(ServerSession * session);
   void RemoveFromRunList(ServerSession * session);

   int _listenSocket;
   uint16 _port;
   int _wakePipe[2];
   int _spareDescriptor;  // given up to accept and refuse when descriptors run out
   bool _usePoll;
   ReadinessPoller * _poller;
   SessionAreas * _areas;  // the sessions' shared read and write areas
   TimerHeap _timers;
   std::atomic<int> _stopRequested;  // set by RequestStop, from any thread or a signal handler
   int _stopSignal;
   uint64 _acceptsPausedUntil;  // 0: accepting
   uint64 _pass;  // loop passes so far
   bool _running;  // inside Run: ended sessions are deleted by the loop
   ServerSession * _servingSession;  // the session the core is calling back, if any
   bool _refreshAllPending;  // every session's interest is to be looked at again this pass
   bool _tearingDown;  // in the destructor: sessions end without calling back
   bool _wakerAdded;  // stop signals write into the wake pipe
   uint32 _stopsSeen;  // the stop and hang-up counts last acted on (server/StopSignals.h)
   uint32 _hangupsSeen;
   std::atomic<int> _wakeWriteEnd;  // the wake pipe's write end, for other threads
   Mutex _tasksLock;  // guards the task list
   ServerTask * _tasksHead;
   ServerTask * _tasksTail;
   std::atomic<bool> _tasksPending;
   SessionWalk * _walks;  // the walks open now
   uint32 _openWalks;  // while any is open, no ended session is deleted
   ServerError _lastError;

   ServerSession * _allHead;
   ServerSession * _runHead;
   ServerSession * _runTail;
   uint32 _runCount;
   bool _runListHasInput;  // a session was put on the run list for requests read ahead
   ServerSession * _reapHead;
   uint32 _numSessions;
   uint32 _nextSessionNumber;
   Hashtable<uint64, uint32> _sessionsPerAddress;  // by NetAddress::GetLimitKey
   uint64 _totalOutputBytes;
   uint32 _totalOutputMessages;
   bool _totalOutputFull;  // at the total limits, until drained to half
   bool _shedPending;  // the total is past its limits: drop the largest

   uint32 _maxBodyBytes;
   uint32 _maxFieldsAndItems;
   uint32 _sessionOutputMessages;
   uint64 _sessionOutputBytes;
   uint32 _totalOutputMessageLimit;
   uint64 _totalOutputByteLimit;
   uint32 _hardOutputMessages;
   uint64 _hardOutputBytes;
   uint32 _softOutputMessages;
   uint64 _softOutputBytes;
   uint64 _softOutputHold;
   uint64 _idleTimeout;
   uint64 _frameTimeout;
   uint64 _stallLimit;
   Ref<TLSContext> _tlsContext;  // null: plaintext sessions
   uint64 _handshakeTimeout;
   uint32 _maxSessions;
   uint32 _maxSessionsPerAddress;
   uint32 _descriptorCap;  // sessions the descriptor limit allows; 0 before it is read
   bool _warnedAboutDescriptors;

   LogRateLimiter _endLogs[NUM_SESSION_END_REASONS];
   LogRateLimiter _acceptLogs;
   // Weighs every session's requests from their bytes before they are unflattened; one for
   // all, since the loop reads one request at a time.
   MessageViewReader _requestReader;
};

// Walks the sessions of a server, newest first. A session that ends during the walk (ended by
// the walker or by anything it calls) is skipped if not reached yet, and no ended session is
// deleted while a walk is open, so the session in hand stays valid (HasEnded tells). Sessions
// started during the walk are not visited. Keep a walk on the stack, on the loop's thread.
class SessionWalk {
public:
   explicit SessionWalk(MessageServer & server);
   ~SessionWalk();
   // The next session, or null at the end.
   ServerSession * Next();

private:
   friend class MessageServer;
   SessionWalk(const SessionWalk &) = delete;
   SessionWalk & operator=(const SessionWalk &) = delete;
   MessageServer & _server;
   ServerSession * _next;
   SessionWalk * _previousWalk;
   SessionWalk * _nextWalk;
};

}  // namespace norvex

#endif
