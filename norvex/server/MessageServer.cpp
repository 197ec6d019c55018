#include "norvex/server/MessageServer.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "norvex/iogateway/PreflattenedMessage.h"
#include "norvex/log/SysLog.h"
#include "norvex/net/SocketHelpers.h"
#include "norvex/platform/MonotonicClock.h"
#include "norvex/server/StopSignals.h"

namespace norvex {

// A session's share of one loop pass, so that no peer can hold up the others: messages and
// bytes read, rounds of output produced (each round: OutputDrained, then its output staged in
// the write area, which bounds what a pass produces). Enough rounds that a program whose
// high-water mark is two small answers can answer the messages of its share in one pass (so
// that a publisher's changes of a pass reach its watchers in one write each).
static const uint32 INPUT_MESSAGES_PER_PASS = 64;
static const uint32 INPUT_BYTES_PER_PASS = 16 * 1024;
static const uint32 OUTPUT_ROUNDS_PER_PASS = 32;
// Rounds of input a pass may serve after its first while output waits for sessions served
// from the run list.
static const uint32 INPUT_ROUNDS_PER_PASS = 2;
// Connections accepted in one pass, so that a flood of them cannot starve the sessions.
static const uint32 ACCEPTS_PER_PASS = 64;
// A session's gateway that has held a larger frame than this is renewed once idle, so that
// the frame areas it keeps at their largest go back.
static const uint32 SESSION_FRAME_AREA_KEPT = 8 * 1024;
// How long accepting pauses after the system refused one for want of memory.
static const uint64 ACCEPT_PAUSE_MICROS = 100 * 1000;

// The poller's tags for the server's own descriptors; sessions are tagged with themselves.
static char _listenTag;
static char _wakeTag;

static uint64 SaturatingAdd(uint64 a, uint64 b)
{
   return (a > NORVEX_TIME_NEVER - b) ? NORVEX_TIME_NEVER : a + b;
}

// Makes closing the socket reset the connection, dropping whatever it still holds.
static void SetResetOnClose(int socket)
{
   struct linger reset;
   reset.l_onoff = 1;
   reset.l_linger = 0;
   (void) setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
}

static status_t SetCloseOnExec(int fd)
{
   const int flags = fcntl(fd, F_GETFD);
   return ((flags >= 0) && (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0)) ? B_NO_ERROR : B_ERROR;
}

uint32 RaiseDescriptorLimit(uint32 wanted)
{
   struct rlimit rl;
   if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
   if ((rl.rlim_cur != RLIM_INFINITY) && (rl.rlim_cur < (rlim_t) wanted))
   {
      rlim_t target = (rlim_t) wanted;
      if ((rl.rlim_max != RLIM_INFINITY) && (target > rl.rlim_max)) target = rl.rlim_max;
      struct rlimit raised = rl;
      raised.rlim_cur = target;
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
   }
   if ((rl.rlim_cur == RLIM_INFINITY) || (rl.rlim_cur > (rlim_t) NORVEX_NO_LIMIT)) return NORVEX_NO_LIMIT;
   return (uint32) rl.rlim_cur;
}

// ---- ServerSession -----------------------------------------------------------------------

SessionState::SessionState()
   : server(nullptr), gateway(nullptr), outputBytes(0), sharedBytes(0), lastActivity(0), outputWaitingSince(0),
     overSoftSince(0), servedInPass(0), allPrev(nullptr), allNext(nullptr), runPrev(nullptr), runNext(nullptr),
     reapNext(nullptr), number(0), interest(0), outputMessages(0), messagesSent(0), largestFrameSent(0),
     endReason(SESSION_END_NONE), pendingEnd(SESSION_END_NONE), reading(false), inputEnded(false), endWhenSent(false),
     inRunList(false)
{}

// The session's TLS stream, or null for a plaintext session.
static inline TLSSocketDataIO * SessionTLS(const SessionState & st)
{
   return st.gateway->GetSessionDataIO()->GetTLSStream();
}

// Whether SessionStarted has been called: at once in plaintext, for TLS once the handshake is
// done (it completes only in AdvanceHandshake, which calls SessionStarted right then).
static inline bool IsStarted(const SessionState & st)
{
   const TLSSocketDataIO * tls = SessionTLS(st);
   return (tls == nullptr) || tls->IsHandshakeComplete();
}

// The descriptor the session's stream waits on (the poller watches it).
static int SessionSocket(const SessionState & st)
{
   return st.gateway->GetSessionDataIO()->GetSelectSocket();
}

const char * ServerSession::FormatDescription(char * buffer, size_t size) const
{
   char address[NETADDRESS_TEXT_SIZE];
   snprintf(
      buffer, size, "#%lu (%s)", (unsigned long) _state.number, _state.peerAddress.ToText(address, sizeof(address)));
   return buffer;
}

String ServerSession::GetDescription() const
{
   char text[SESSION_DESCRIPTION_SIZE];
   return String(FormatDescription(text, sizeof(text)));
}

void SessionLimitTimer::TimerFired(uint64 now)
{
   _session->_state.server->CheckSessionTimeouts(_session, now);
}

void SessionUserTimer::TimerFired(uint64 now)
{
   MessageServer * server = _session->_state.server;
   ServerSession * previous = server->_servingSession;
   server->_servingSession = _session;
   _session->TimerExpired(now);
   server->_servingSession = previous;
   server->Refresh(_session, now);
}

ServerSession::ServerSession()
{
   _state.limitTimer._session = this;
   _state.userTimer._session = this;
}

ServerSession::~ServerSession() {}

status_t ServerSession::SendMessage(const Ref<Message> & message)
{
   if (_state.server == nullptr) return B_ERROR;
   if (HasEnded() || (message() == nullptr))
   {
      _state.server->SetLastError(HasEnded() ? SERVER_ERROR_SESSION_ENDED : SERVER_ERROR_TOO_LARGE, 0);
      return B_ERROR;
   }
   return _state.server->QueueOutput(this, message, true);
}

status_t ServerSession::GetPeerIdentity(TLSPeerIdentity & outIdentity) const
{
   const TLSSocketDataIO * tls = (_state.gateway != nullptr) ? SessionTLS(_state) : nullptr;
   if ((tls == nullptr) || (!tls->IsHandshakeComplete())) return B_ERROR;
   return tls->GetPeerIdentity(outIdentity);
}

bool ServerSession::IsTLS() const
{
   return (_state.gateway != nullptr) && (SessionTLS(_state) != nullptr);
}

bool ServerSession::HasRoomToSend() const
{
   return (_state.server != nullptr) && (!HasEnded()) && (!_state.server->IsOutputFull(this));
}

bool ServerSession::IsOverOutputLimit() const
{
   return (_state.overSoftSince != 0) || (_state.pendingEnd == SESSION_END_OUTPUT_LIMIT);
}

void ServerSession::EndSession(SessionEndReason reason)
{
   if ((_state.server != nullptr) && (!HasEnded())) _state.server->EndSessionNow(this, reason, nullptr);
}

void ServerSession::EndSessionWhenSent()
{
   if ((_state.server == nullptr) || HasEnded()) return;
   _state.endWhenSent = true;
   if (_state.server->_servingSession != this) _state.server->Refresh(this, GetMonotonicMicros());
}

status_t ServerSession::SetTimer(uint64 delayMicros)
{
   if ((_state.server == nullptr) || HasEnded()) return B_ERROR;
   return _state.server->_timers.Schedule(&_state.userTimer, SaturatingAdd(GetMonotonicMicros(), delayMicros));
}

void ServerSession::CancelTimer()
{
   if (_state.server != nullptr) _state.server->_timers.Cancel(&_state.userTimer);
}

void ServerSession::StateChanged()
{
   if ((_state.server != nullptr) && (!HasEnded())) _state.server->Refresh(this, GetMonotonicMicros());
}

// ---- MessageServer: set-up ---------------------------------------------------------------

MessageServer::MessageServer()
   : _listenSocket(-1), _port(0), _spareDescriptor(-1), _usePoll(false), _poller(nullptr), _areas(nullptr),
     _stopRequested(0), _stopSignal(0), _acceptsPausedUntil(0), _pass(0), _running(false), _servingSession(nullptr),
     _refreshAllPending(false), _tearingDown(false), _wakerAdded(false), _stopsSeen(GetStopRequestCount()),
     _wakeWriteEnd(-1), _tasksHead(nullptr), _tasksTail(nullptr), _tasksPending(false), _walks(nullptr), _openWalks(0),
     _allHead(nullptr), _runHead(nullptr), _runTail(nullptr), _runCount(0), _runListHasInput(false), _reapHead(nullptr),
     _numSessions(0), _nextSessionNumber(1), _totalOutputBytes(0), _totalOutputMessages(0), _totalOutputFull(false),
     _shedPending(false), _maxBodyBytes(SERVER_DEFAULT_MAX_BODY_BYTES),
     _maxFieldsAndItems(SERVER_DEFAULT_MAX_FIELDS_AND_ITEMS),
     _sessionOutputMessages(SERVER_DEFAULT_SESSION_OUTPUT_MESSAGES),
     _sessionOutputBytes(SERVER_DEFAULT_SESSION_OUTPUT_BYTES),
     _totalOutputMessageLimit(SERVER_DEFAULT_TOTAL_OUTPUT_MESSAGES),
     _totalOutputByteLimit(SERVER_DEFAULT_TOTAL_OUTPUT_BYTES), _hardOutputMessages(SERVER_DEFAULT_HARD_OUTPUT_MESSAGES),
     _hardOutputBytes(SERVER_DEFAULT_HARD_OUTPUT_BYTES), _softOutputMessages(SERVER_DEFAULT_SOFT_OUTPUT_MESSAGES),
     _softOutputBytes(SERVER_DEFAULT_SOFT_OUTPUT_BYTES), _softOutputHold(SERVER_DEFAULT_SOFT_OUTPUT_HOLD),
     _idleTimeout(SERVER_DEFAULT_IDLE_TIMEOUT), _frameTimeout(SERVER_DEFAULT_FRAME_TIMEOUT),
     _stallLimit(SERVER_DEFAULT_OUTPUT_STALL_LIMIT), _handshakeTimeout(TLS_DEFAULT_HANDSHAKE_LIMIT_MICROS),
     _maxSessions(SERVER_DEFAULT_MAX_SESSIONS), _maxSessionsPerAddress(SERVER_DEFAULT_MAX_SESSIONS_PER_ADDRESS),
     _descriptorCap(0), _warnedAboutDescriptors(false)
{
   _wakePipe[0] = _wakePipe[1] = -1;
   _hangupsSeen = GetHangupCount();
}

MessageServer::~MessageServer()
{
   // The derived server is gone already: its sessions end without calling back (and see no
   // server), so nothing reaches the parts of it that were destroyed.
   _running = false;
   _tearingDown = true;
   _walks = nullptr;
   _openWalks = 0;
   EndAllSessions(SESSION_END_SERVER_STOPPED);
   DropPostedTasks();
   if (_wakerAdded) RemoveStopSignalWaker(_wakePipe[1]);
   _wakeWriteEnd.store(-1);
   CloseSocket(_listenSocket);
   if (_wakePipe[0] >= 0) close(_wakePipe[0]);
   if (_wakePipe[1] >= 0) close(_wakePipe[1]);
   if (_spareDescriptor >= 0) close(_spareDescriptor);
   delete _poller;
   delete _areas;
}

status_t MessageServer::EnsurePoller()
{
   if (_poller != nullptr) return B_NO_ERROR;
   ReadinessPoller * poller =
      new (std::nothrow) ReadinessPoller(_usePoll ? ReadinessPoller::BACKEND_POLL : ReadinessPoller::BACKEND_BEST);
   SessionAreas * areas = (poller != nullptr) ? new (std::nothrow) SessionAreas : nullptr;
   if (areas == nullptr)
   {
      SetLastError(SERVER_ERROR_OUT_OF_MEMORY, 0);
      NORVEX_OUT_OF_MEMORY("server/MessageServer");
      delete poller;
      return B_ERROR;
   }
   int fds[2] = {-1, -1};
   if ((poller->Initialize() != B_NO_ERROR) || (pipe(fds) != 0) ||
      (SetSocketBlockingEnabled(fds[0], false) != B_NO_ERROR) ||
      (SetSocketBlockingEnabled(fds[1], false) != B_NO_ERROR) || (SetCloseOnExec(fds[0]) != B_NO_ERROR) ||
      (SetCloseOnExec(fds[1]) != B_NO_ERROR) || (poller->Add(fds[0], READY_READ, &_wakeTag) != B_NO_ERROR))
   {
      SetLastError(SERVER_ERROR_SETUP, errno);
      LogTime(LOG_ERROR, "Could not set up the server's wait loop: %s\n", strerror(errno));
      if (fds[0] >= 0) close(fds[0]);
      if (fds[1] >= 0) close(fds[1]);
      delete poller;
      delete areas;
      return B_ERROR;
   }
   _poller = poller;
   _areas = areas;
   _wakePipe[0] = fds[0];
   _wakePipe[1] = fds[1];
   _wakeWriteEnd.store(fds[1]);
   // Held back for the moment descriptors run out: giving it up lets one connection be
   // accepted and refused, instead of leaving it queued while the listening socket stays ready.
   _spareDescriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
   return B_NO_ERROR;
}

status_t MessageServer::Listen(uint16 port, uint32 localAddress)
{
   return Listen(port, NetAddress::FromIPv4(localAddress));
}

status_t MessageServer::ListenOn(uint16 port, const char * localAddress)
{
   NetAddress address;
   if (address.SetFromText(localAddress) != B_NO_ERROR)
   {
      SetLastError(SERVER_ERROR_BAD_ADDRESS, 0);
      LogTime(
         LOG_ERROR, "Could not listen on %s: not an address\n", (localAddress != nullptr) ? localAddress : "(null)");
      return B_ERROR;
   }
   return Listen(port, address);
}

status_t MessageServer::Listen(uint16 port, const NetAddress & localAddress)
{
   if (EnsurePoller() != B_NO_ERROR) return B_ERROR;
   uint16 actual = 0;
   const int s = CreateAcceptingSocket(port, SOMAXCONN, &actual, localAddress, false);
   if (s < 0)
   {
      SetLastError(SERVER_ERROR_LISTEN, errno);
      LogTime(LOG_ERROR, "Could not listen on port %u: %s\n", (unsigned) port, strerror(errno));
      return B_ERROR;
   }
   // Accepting must not block when a connection vanishes between the wake-up and the accept.
   if ((SetSocketBlockingEnabled(s, false) != B_NO_ERROR) || (SetCloseOnExec(s) != B_NO_ERROR) ||
      (_poller->Add(s, READY_READ, &_listenTag) != B_NO_ERROR))
   {
      SetLastError(SERVER_ERROR_LISTEN, errno);
      LogTime(LOG_ERROR, "Could not set up the listening socket: %s\n", strerror(errno));
      CloseSocket(s);
      return B_ERROR;
   }
   if (_listenSocket >= 0)
   {
      (void) _poller->Remove(_listenSocket);
      CloseSocket(_listenSocket);
   }
   _listenSocket = s;
   _port = actual;
   _acceptsPausedUntil = 0;
   return B_NO_ERROR;
}

uint32 MessageServer::GetEffectiveMaxSessions()
{
   if (_descriptorCap == 0)
   {
      struct rlimit rl;
      uint64 limit = NORVEX_NO_LIMIT;
      if ((getrlimit(RLIMIT_NOFILE, &rl) == 0) && (rl.rlim_cur != RLIM_INFINITY)) limit = (uint64) rl.rlim_cur;
      _descriptorCap = (limit > SERVER_RESERVED_DESCRIPTORS)
         ? (uint32) norvexMin(limit - SERVER_RESERVED_DESCRIPTORS, (uint64) NORVEX_NO_LIMIT)
         : 1;
   }
   if ((_maxSessions > _descriptorCap) && (!_warnedAboutDescriptors))
   {
      _warnedAboutDescriptors = true;
      LogTime(LOG_WARNING, "The descriptor limit allows %lu sessions, fewer than the %lu asked for\n",
         (unsigned long) _descriptorCap, (unsigned long) _maxSessions);
   }
   return norvexMin(_maxSessions, _descriptorCap);
}

uint32 MessageServer::GetNumSessionsFrom(uint32 peerAddress) const
{
   return GetNumSessionsFrom(NetAddress::FromIPv4(peerAddress));
}

uint32 MessageServer::GetNumSessionsFrom(const NetAddress & peerAddress) const
{
   const uint32 * count = _sessionsPerAddress.Get(peerAddress.GetLimitKey());
   return (count != nullptr) ? *count : 0;
}

void MessageServer::UncountSessionFrom(const NetAddress & peerAddress)
{
   const uint64 key = peerAddress.GetLimitKey();
   uint32 * count = _sessionsPerAddress.Get(key);
   if (count == nullptr) return;
   if (*count <= 1) (void) _sessionsPerAddress.Remove(key);
   else (*count)--;
}

status_t MessageServer::ScheduleTimer(ServerTimer * timer, uint64 delayMicros)
{
   return _timers.Schedule(timer, SaturatingAdd(GetMonotonicMicros(), delayMicros));
}

void MessageServer::CancelTimer(ServerTimer * timer)
{
   _timers.Cancel(timer);
}

void MessageServer::RequestStop()
{
   _stopRequested = 1;
   Wake();
}

void MessageServer::DrainWakePipe()
{
   char buf[64];
   while (read(_wakePipe[0], buf, sizeof(buf)) > 0)
   {}
}

// ---- Accepting ---------------------------------------------------------------------------

void MessageServer::RefuseConnection(int socket, const NetAddress & address, SessionEndReason reason, uint64 now)
{
   // Reset rather than closed in order: the peer learns at once, and no time-wait state stays.
   SetResetOnClose(socket);
   CloseSocket(socket);
   const uint32 limit =
      (reason == SESSION_END_TOO_MANY_FROM_ADDRESS) ? _maxSessionsPerAddress : norvexMin(_maxSessions, _descriptorCap);
   _endLogs[reason].LogLine(now, LOG_WARNING, "Refused a connection from %s: %s (at most %lu)",
      address.ToString().Cstr(), GetSessionEndReasonName(reason), (unsigned long) limit);
}

// The next connection on listenSocket (closed on exec, and on Linux non-blocking already), with
// outAddress set to the peer's address (0.0.0.0 for a peer of neither family); or -1 with errno
// set and outAddress untouched.
static int AcceptPeer(int listenSocket, NetAddress & outAddress)
{
   struct sockaddr_storage peer;
   socklen_t peerSize = sizeof(peer);
   memset(&peer, 0, sizeof(peer));
#ifdef __linux__
   const int s = accept4(listenSocket, (struct sockaddr *) &peer, &peerSize, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
   const int s = accept(listenSocket, (struct sockaddr *) &peer, &peerSize);
   if (s >= 0) (void) SetCloseOnExec(s);
#endif
   if ((s >= 0) && (outAddress.SetFromSocketAddress((const struct sockaddr *) &peer, peerSize) != B_NO_ERROR))
      outAddress = NetAddress();
   return s;
}

bool MessageServer::AcceptWithSpareDescriptor(uint64 now)
{
   if (_spareDescriptor < 0) return false;
   close(_spareDescriptor);
   NetAddress address;
   const int s = AcceptPeer(_listenSocket, address);
   if (s >= 0) RefuseConnection(s, address, SESSION_END_TOO_MANY_SESSIONS, now);
   _spareDescriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
   _acceptLogs.LogLine(now, LOG_WARNING, "Out of descriptors: a connection was refused");
   return s >= 0;
}

void MessageServer::AcceptConnections(uint64 now)
{
   for (uint32 n = 0; n < ACCEPTS_PER_PASS; n++)
   {
      NetAddress address;
      const int s = AcceptPeer(_listenSocket, address);
      if (s < 0)
      {
         const int e = errno;
         if ((e == EAGAIN) || (e == EWOULDBLOCK)) return;
         if ((e == EINTR) || (e == ECONNABORTED) || (e == EPROTO)) continue;
         if (((e == EMFILE) || (e == ENFILE)) && AcceptWithSpareDescriptor(now)) continue;
         // Out of memory or descriptors: the connection stays queued; try again a little later
         // instead of spinning on a listening socket that stays ready.
         _acceptLogs.LogLine(now, LOG_WARNING, "Could not accept a connection: %s; pausing accepts", strerror(e));
         _acceptsPausedUntil = SaturatingAdd(now, ACCEPT_PAUSE_MICROS);
         (void) _poller->Modify(_listenSocket, 0, &_listenTag);
         return;
      }
      if (_numSessions >= GetEffectiveMaxSessions())
      {
         RefuseConnection(s, address, SESSION_END_TOO_MANY_SESSIONS, now);
         continue;
      }
      if (GetNumSessionsFrom(address) >= _maxSessionsPerAddress)
      {
         RefuseConnection(s, address, SESSION_END_TOO_MANY_FROM_ADDRESS, now);
         continue;
      }
      ServerSession * session = CreateSessionFor(address);
      if (session == nullptr)
      {
         LogTime(LOG_DEBUG, "No session for a connection from %s: refused\n", address.ToString().Cstr());
         CloseSocket(s);
         continue;
      }
      (void) StartSession(session, s, address, now);
   }
}

status_t MessageServer::StartSession(ServerSession * session, int socket, const NetAddress & address, uint64 now)
{
   SessionState & st = session->_state;
   st.gateway = NewGateway();
   // A stream of TLS or of the program's owns the socket from here on; else the core's own.
   TLSSocketDataIO * tls = nullptr;
   Ref<DataIO> stream;
   if (_tlsContext() != nullptr)
   {
      tls = new (std::nothrow) TLSSocketDataIO(_tlsContext, socket, nullptr, _handshakeTimeout);
      if (tls == nullptr)
      {
         NORVEX_OUT_OF_MEMORY("server/MessageServer");
         CloseSocket(socket);
         delete session;
         return B_ERROR;
      }
      stream = Ref<DataIO>(tls);
      // No-delay once, as for a plain session, so that flushing costs no system call.
      const int on = 1;
      (void) setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      if (tls->GetInitStatus() != B_NO_ERROR)
      {
         _acceptLogs.LogLine(now, LOG_WARNING, "Could not start TLS for a connection from %s: %s",
            address.ToString().Cstr(), tls->GetErrorText().Cstr());
         delete session;
         return B_ERROR;  // the stream closed the socket
      }
   }
   else stream = CreateSessionStream(socket);
   SessionDataIO * io = nullptr;
   if (st.gateway != nullptr)
   {
      io = (stream() != nullptr) ? new (std::nothrow) SessionDataIO(stream, _areas)
                                 : new (std::nothrow) SessionDataIO(socket, _areas);
   }
   if (io == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("server/MessageServer");
      if (stream() == nullptr) CloseSocket(socket);
      delete session;
      return B_ERROR;
   }
   st.gateway->SetSessionDataIO(io);  // the stream owns the socket from here on
   io->SetTLSStream(tls);
   st.peerAddress = address;
   st.lastActivity = now;

   const bool counted = (_sessionsPerAddress.Put(address.GetLimitKey(), GetNumSessionsFrom(address) + 1) == B_NO_ERROR);
   if ((!counted) || (_poller->Add(socket, READY_READ, session) != B_NO_ERROR))
   {
      LogTime(LOG_WARNING, "Could not start a session for a connection from %s\n", address.ToString().Cstr());
      if (counted) UncountSessionFrom(address);
      delete session;  // its stream closes the socket
      return B_ERROR;
   }
   st.server = this;
   st.interest = READY_READ;
   st.reading = true;
   st.number = _nextSessionNumber++;
   st.allNext = _allHead;
   if (_allHead != nullptr) _allHead->_state.allPrev = session;
   _allHead = session;
   _numSessions++;
   char description[SESSION_DESCRIPTION_SIZE];
   LogTime(LOG_DEBUG, "Session %s started; %lu sessions\n",
      session->FormatDescription(description, sizeof(description)), (unsigned long) _numSessions);

   if (tls == nullptr)
   {
      _servingSession = session;
      session->SessionStarted();
      _servingSession = nullptr;
   }
   if (!session->HasEnded()) Refresh(session, now);
   return B_NO_ERROR;
}

status_t MessageServer::SetTLSContext(const Ref<TLSContext> & context)
{
   if ((context() != nullptr) && (!context()->IsServer())) return B_ERROR;
   _tlsContext = context;
   return B_NO_ERROR;
}

bool MessageServer::HasOutputPending(const ServerSession * session) const
{
   const SessionState & st = session->_state;
   if (st.gateway->HasBytesToOutput()) return true;
   // A TLS record the socket did not take yet is output too (the stream counted it as written).
   const TLSSocketDataIO * tls = SessionTLS(st);
   return (tls != nullptr) && tls->IsHandshakeComplete() && tls->WantsWritable();
}

bool MessageServer::HasInputBuffered(const ServerSession * session) const
{
   const SessionState & st = session->_state;
   return (st.gateway->GetSessionDataIO()->GetBufferedInput() > 0) ||
      ((SessionTLS(st) != nullptr) && SessionTLS(st)->HasBufferedInput());
}

bool MessageServer::AdvanceHandshake(ServerSession * session, uint64 now)
{
   SessionState & st = session->_state;
   TLSSocketDataIO * tls = SessionTLS(st);
   if (tls == nullptr) return true;
   const bool wasStarted = tls->IsHandshakeComplete();
   if (wasStarted && (!tls->WantsWritable())) return true;  // the usual case: nothing to do
   if ((!wasStarted) && (now >= tls->GetHandshakeDeadline()))
   {
      CheckSessionTimeouts(session, now);
      return false;
   }
   if (tls->DoHandshake() != B_NO_ERROR)
   {
      EndSessionNow(session, wasStarted ? SESSION_END_CONNECTION_FAILED : SESSION_END_TLS_HANDSHAKE_FAILED,
         tls->GetErrorText().Cstr());
      return false;
   }
   if (wasStarted)
   {
      // The record held back went out: that is output progressing.
      if (!tls->WantsWritable())
      {
         st.lastActivity = now;
         st.outputWaitingSince = st.gateway->HasBytesToOutput() ? now : 0;
      }
      return true;
   }
   if (!tls->IsHandshakeComplete())
   {
      Refresh(session, now);
      return false;
   }
   st.lastActivity = now;
   char description[SESSION_DESCRIPTION_SIZE];
   LogTime(LOG_DEBUG, "Session %s: %s handshake done\n", session->FormatDescription(description, sizeof(description)),
      tls->GetProtocolVersion());
   _servingSession = session;
   session->SessionStarted();
   _servingSession = nullptr;
   return !session->HasEnded();
}

// ---- Serving -----------------------------------------------------------------------------

SessionGateway * MessageServer::NewGateway()
{
   SessionGateway * gateway = new (std::nothrow) SessionGateway;
   if (gateway != nullptr)
   {
      gateway->SetMaxIncomingBodySize(_maxBodyBytes);
      gateway->SetMaxFieldsAndItems(_maxFieldsAndItems);
      gateway->SetRequestReader(&_requestReader);
   }
   return gateway;
}

void MessageServer::RenewIdleGateway(ServerSession * session)
{
   SessionState & st = session->_state;
   SessionGateway * old = st.gateway;
   SessionDataIO * io = old->GetSessionDataIO();
   if (_servingSession == session) return;  // the gateway may be inside its DoInput
   if ((st.largestFrameSent <= SESSION_FRAME_AREA_KEPT) && (old->GetLargestFrameReceived() <= SESSION_FRAME_AREA_KEPT))
      return;
   if (old->HasBytesToOutput() || old->HasIncomingMessagesReady() || io->IsFrameInProgress() || old->IsHosed()) return;
   SessionGateway * fresh = NewGateway();
   if (fresh == nullptr) return;  // the old one serves on
   fresh->SetSessionDataIO(io);  // held by both for a moment, so the stream stays alive
   old->SetSessionDataIO(nullptr);
   delete old;
   st.gateway = fresh;
   st.largestFrameSent = 0;
}

bool MessageServer::IsOutputFull(const ServerSession * session) const
{
   const SessionState & st = session->_state;
   return (st.outputMessages >= _sessionOutputMessages) || (st.outputBytes >= _sessionOutputBytes);
}

bool MessageServer::CanRead(const ServerSession * session) const
{
   const SessionState & st = session->_state;
   return (!session->HasEnded()) && (!st.inputEnded) && (!st.endWhenSent) && (!IsOutputFull(session)) &&
      session->WantsMoreInput();
}

status_t MessageServer::QueueOutput(ServerSession * session, const Ref<Message> & message, bool bodyCounted)
{
   SessionState & st = session->_state;
   const uint32 headerSize = st.gateway->GetHeaderSize();
   const uint32 bodySize = st.gateway->GetFlattenedMessageBodySize(*message());
   if (bodySize > 0xFFFFFFFFu - headerSize)
   {
      SetLastError(SERVER_ERROR_TOO_LARGE, 0);  // no frame can carry it
      return B_ERROR;
   }
   const uint64 frameBytes = (uint64) headerSize + bodySize;
   if ((st.outputMessages >= _hardOutputMessages) || (st.outputBytes + frameBytes > _hardOutputBytes))
   {
      // Past the hard limit: nothing more is queued and the session goes, once the loop is
      // back from whatever called this (the caller may be walking its sessions).
      RequestEnd(session, SESSION_END_OUTPUT_LIMIT);
      SetLastError(SERVER_ERROR_OUTPUT_LIMIT, 0);
      return B_ERROR;
   }
   if (st.gateway->QueueMessage(message, bodyCounted) != B_NO_ERROR)
   {
      SetLastError(SERVER_ERROR_OUT_OF_MEMORY, 0);
      return B_ERROR;
   }
   // The clock is read only where a clock starts: in a fan-out most messages join output that
   // is already waiting, and a clock read per message was a measurable share of the pass.
   uint64 now = 0;
   if (st.outputWaitingSince == 0) st.outputWaitingSince = now = GetMonotonicMicros();
   st.outputBytes += (uint64) headerSize + bodySize;
   st.outputMessages = st.gateway->GetNumQueuedMessages();
   st.messagesSent++;
   if ((uint64) headerSize + bodySize > st.largestFrameSent) st.largestFrameSent = headerSize + bodySize;
   if (!bodyCounted) st.sharedBytes += bodySize;
   // Added here and checked only at a limit: an addition never drains the total to half.
   _totalOutputBytes += (uint64) headerSize + (bodyCounted ? bodySize : 0);
   _totalOutputMessages++;
   if ((_totalOutputBytes >= _totalOutputByteLimit) || (_totalOutputMessages >= _totalOutputMessageLimit))
      UpdateTotalOutput(0, 0, now);
   if ((st.overSoftSince == 0) && IsOverSoftLimit(session)) st.overSoftSince = (now != 0) ? now : GetMonotonicMicros();
   // Sent from outside the session's callbacks (a program's timer, another session's
   // broadcast): the loop writes it on its way back, without calling back from here.
   if (_servingSession != session) AddToRunList(session);
   return B_NO_ERROR;
}

void MessageServer::UpdateTotalOutput(int64 bytes, int32 messages, uint64 now)
{
   _totalOutputBytes = (bytes < 0) ? (_totalOutputBytes - norvexMin((uint64) -bytes, _totalOutputBytes))
                                   : (_totalOutputBytes + (uint64) bytes);
   _totalOutputMessages = (messages < 0) ? (_totalOutputMessages - norvexMin((uint32) -messages, _totalOutputMessages))
                                         : (_totalOutputMessages + (uint32) messages);
   if ((!_totalOutputFull) &&
      ((_totalOutputBytes >= _totalOutputByteLimit) || (_totalOutputMessages >= _totalOutputMessageLimit)))
   {
      _totalOutputFull = true;
      if (now == 0) now = GetMonotonicMicros();  // a caller that had no need of the clock
      _acceptLogs.LogLine(now, LOG_WARNING,
         "Output waiting for all sessions reached its limit (%llu bytes, %lu messages)",
         (unsigned long long) _totalOutputBytes, (unsigned long) _totalOutputMessages);
   }
   else if (_totalOutputFull && (_totalOutputBytes <= _totalOutputByteLimit / 2) &&
      (_totalOutputMessages <= _totalOutputMessageLimit / 2))
   {
      _totalOutputFull = false;
   }
   if ((_totalOutputBytes > _totalOutputByteLimit) || (_totalOutputMessages > _totalOutputMessageLimit))
      _shedPending = true;
}

void MessageServer::WriteOutput(ServerSession * session, uint64 now)
{
   SessionState & st = session->_state;
   if (!st.gateway->HasBytesToOutput())
   {
      st.gateway->DiscardStaged();  // a hosed gateway's, which will not be written
      return;
   }
   const uint32 before = st.gateway->GetNumQueuedMessages();
   const int32 wrote = st.gateway->DoOutput(NORVEX_NO_LIMIT);
   if (wrote < 0)
   {
      const int e = st.gateway->GetSessionDataIO()->GetLastErrno();
      EndSessionNow(session, SESSION_END_CONNECTION_FAILED, (e != 0) ? strerror(e) : "writing failed");
      return;
   }
   const uint32 after = st.gateway->GetNumQueuedMessages();
   st.outputMessages = after;
   uint64 written = norvexMin((uint64) wrote, st.outputBytes);
   if (!st.gateway->HasBytesToOutput())
   {
      written = st.outputBytes;  // all of it is out: nothing may stay counted
      if (!HasOutputPending(session)) st.outputWaitingSince = 0;
      else if ((wrote > 0) || (st.outputWaitingSince == 0)) st.outputWaitingSince = now;
   }
   else if (wrote > 0) st.outputWaitingSince = now;
   if (wrote > 0) st.lastActivity = now;
   // The bytes a broadcast counted in the total only once leave the count in proportion.
   const uint64 uncounted = (st.outputBytes > 0) ? (uint64) ((double) written * st.sharedBytes / st.outputBytes) : 0;
   const uint64 sharedWritten = (written == st.outputBytes) ? st.sharedBytes : norvexMin(uncounted, st.sharedBytes);
   st.outputBytes -= written;
   st.sharedBytes -= sharedWritten;
   UpdateTotalOutput(-(int64) (written - sharedWritten), -(int32) (before - after), now);
   if ((st.overSoftSince != 0) && (!IsOverSoftLimit(session))) st.overSoftSince = 0;
}

bool MessageServer::IsOverSoftLimit(const ServerSession * session) const
{
   const SessionState & st = session->_state;
   return (st.outputMessages > _softOutputMessages) || (st.outputBytes > _softOutputBytes);
}

const char * MessageServer::PendingEndDetail(SessionEndReason reason, char * buf, size_t size) const
{
   if (reason != SESSION_END_OUTPUT_LIMIT) return nullptr;
   snprintf(buf, size, "more than %llu bytes or %lu messages queued", (unsigned long long) _hardOutputBytes,
      (unsigned long) _hardOutputMessages);
   return buf;
}

void MessageServer::RequestEnd(ServerSession * session, SessionEndReason reason)
{
   SessionState & st = session->_state;
   if ((st.endReason != SESSION_END_NONE) || (st.pendingEnd != SESSION_END_NONE)) return;
   st.pendingEnd = reason;
   AddToRunList(session);
}

void MessageServer::ShedTotalOutput()
{
   _shedPending = false;
   while ((_totalOutputBytes > _totalOutputByteLimit) || (_totalOutputMessages > _totalOutputMessageLimit))
   {
      const bool byBytes = (_totalOutputBytes > _totalOutputByteLimit);
      ServerSession * most = nullptr;
      uint64 mostHeld = 0;
      for (ServerSession * s = _allHead; s != nullptr; s = s->_state.allNext)
      {
         const uint64 held = byBytes ? s->_state.outputBytes : s->_state.outputMessages;
         if (held > mostHeld)
         {
            most = s;
            mostHeld = held;
         }
      }
      if (most == nullptr) return;  // what is counted is no session's
      char detail[96];
      snprintf(detail, sizeof(detail), "%llu %s of the %llu in all", (unsigned long long) mostHeld,
         byBytes ? "bytes" : "messages",
         byBytes ? (unsigned long long) _totalOutputBytes : (unsigned long long) _totalOutputMessages);
      EndSessionNow(most, SESSION_END_TOTAL_OUTPUT, detail);
   }
}

void MessageServer::ReadInput(ServerSession * session, uint64 now)
{
   SessionDataIO * io = session->_state.gateway->GetSessionDataIO();
   io->BeginPass();
   ReadMessages(session, now);
   // (A gateway renewed meanwhile took the same stream over.) An ended session's stream let its
   // bytes go already.
   if (session->_state.endReason != SESSION_END_NONE) return;
   if (session->_state.pendingEnd != SESSION_END_NONE) io->DiscardBuffered();
   else if (io->EndPass() != B_NO_ERROR) EndSessionNow(session, SESSION_END_OUT_OF_MEMORY, nullptr);
}

void MessageServer::ReadMessages(ServerSession * session, uint64 now)
{
   SessionState & st = session->_state;
   SessionDataIO * io = st.gateway->GetSessionDataIO();
   uint32 bytes = 0;
   for (uint32 m = 0; (m < INPUT_MESSAGES_PER_PASS) && (bytes < INPUT_BYTES_PER_PASS); m++)
   {
      if (!CanRead(session)) return;
      io->OpenReadGate(now);
      // A request taken as a view is handed over inside DoInput.
      _servingSession = session;
      _areas->readingSession = session;
      const int32 got = st.gateway->DoInput(INPUT_BYTES_PER_PASS - bytes);
      _areas->readingSession = nullptr;
      _servingSession = nullptr;
      if (got > 0)
      {
         bytes += (uint32) got;
         st.lastActivity = now;
      }
      if (session->HasEnded()) return;
      // Complete messages are taken even when the same call met an error after them; a closed
      // gate means a request was completed (as a view, or as a message taken below).
      bool tookMessage = !io->IsReadGateOpen();
      Ref<Message> message;
      while (st.gateway->GetNextIncomingMessage(message) == B_NO_ERROR)
      {
         tookMessage = true;
         _servingSession = session;
         session->MessageReceived(message);
         _servingSession = nullptr;
         if (session->HasEnded()) return;
      }
      if ((got < 0) || st.gateway->IsHosed())
      {
         SessionEndReason reason = st.gateway->GetRefusal();
         const String refusalDetail = st.gateway->GetRefusalDetail();
         const char * detail = refusalDetail.Cstr();
         if (reason == SESSION_END_NONE)
         {
            const int e = io->GetLastErrno();
            reason = (e != 0) ? SESSION_END_CONNECTION_FAILED : SESSION_END_OUT_OF_MEMORY;
            detail = (e != 0) ? strerror(e) : nullptr;
         }
         EndSessionNow(session, reason, detail);
         return;
      }
      if (io->IsInputEnded())
      {
         if (io->IsFrameInProgress())
         {
            EndSessionNow(session, SESSION_END_PEER_CLOSED_MID_FRAME, nullptr);
            return;
         }
         st.inputEnded = true;
         _servingSession = session;
         session->InputEnded();
         _servingSession = nullptr;
         return;
      }
      if (!tookMessage) return;  // the socket has nothing more for now
   }
}

void MessageServer::ProduceOutput(ServerSession * session, uint64 now)
{
   SessionState & st = session->_state;
   for (uint32 round = 0; round < OUTPUT_ROUNDS_PER_PASS; round++)
   {
      if (session->HasEnded() || (!session->HasMoreToSend())) break;
      // Out of room by its message count: the queued frames move to the write area, which
      // frees the room without a system call; the bytes still count until they are written.
      if ((!session->HasRoomToSend()) && ((StageOutput(session, now) == 0) || (!session->HasRoomToSend()))) break;
      const uint64 sentBefore = st.messagesSent;
      _servingSession = session;
      session->OutputDrained();
      _servingSession = nullptr;
      if (session->HasEnded()) return;
      if (st.messagesSent == sentBefore) break;  // its share of work for this pass is used up
   }
   // Everything produced in this pass goes out in one gathered write.
   if (!session->HasEnded()) WriteOutput(session, now);
}

uint32 MessageServer::StageOutput(ServerSession * session, uint64 now)
{
   SessionState & st = session->_state;
   const uint32 taken = st.gateway->StageQueued();
   if (taken > 0)
   {
      st.outputMessages = st.gateway->GetNumQueuedMessages();
      UpdateTotalOutput(0, -(int32) taken, now);
   }
   return taken;
}

void MessageServer::ServeSession(ServerSession * session, uint32 flags, uint64 now)
{
   SessionState & st = session->_state;
   st.servedInPass = _pass;
   if (flags & READY_ERROR)
   {
      int error = 0;
      socklen_t size = sizeof(error);
      if ((getsockopt(SessionSocket(st), SOL_SOCKET, SO_ERROR, &error, &size) == 0) && (error != 0))
      {
         EndSessionNow(session, SESSION_END_CONNECTION_FAILED, strerror(error));
         return;
      }
      // A hang-up with nothing to read or write: nothing more can go either way.
      if ((!CanRead(session)) && (!st.gateway->HasBytesToOutput()))
      {
         EndSessionNow(session, SESSION_END_CONNECTION_FAILED, "the connection was hung up");
         return;
      }
   }
   if (SessionTLS(st) != nullptr)
   {
      const bool starting = !IsStarted(st);
      if (!AdvanceHandshake(session, now)) return;
      // Requests may have come with the handshake's last flight, already taken from the socket.
      if (starting) flags |= READY_READ;
   }
   if (flags & (READY_WRITE | READY_ERROR)) WriteOutput(session, now);
   if (session->HasEnded()) return;
   if ((flags & (READY_READ | READY_ERROR)) || ((SessionTLS(st) != nullptr) && SessionTLS(st)->HasBufferedInput()))
      ReadInput(session, now);
   if (session->HasEnded()) return;
   // The answers go out now, in one gathered write, instead of after another wait.
   WriteOutput(session, now);
   if (session->HasEnded()) return;
   ProduceOutput(session, now);
   if (!session->HasEnded()) Refresh(session, now);
}

void MessageServer::ServeBufferedInput(ServerSession * session, uint64 now)
{
   session->_state.servedInPass = _pass;
   ReadInput(session, now);
   if (!session->HasEnded()) WriteOutput(session, now);
   if (!session->HasEnded()) ProduceOutput(session, now);
   if (!session->HasEnded()) Refresh(session, now);
}

void MessageServer::RunRunnableSessions(uint64 now)
{
   // Input first: sessions holding requests read ahead are served before anything is written,
   // since what they do may queue output for the others (a change for a fan-out's watchers).
   // A session taken off the list meanwhile has no next, which ends the sweep early; the
   // sessions it left are served below in the list's order as before.
   if (_runListHasInput)
   {
      _runListHasInput = false;
      ServerSession * next = nullptr;
      for (ServerSession * s = _runHead; s != nullptr; s = next)
      {
         next = s->_state.runNext;
         const SessionState & st = s->_state;
         if ((st.servedInPass != _pass) && (st.pendingEnd == SESSION_END_NONE) && IsStarted(st) &&
            HasInputBuffered(s) && CanRead(s))
         {
            ServeBufferedInput(s, now);
         }
      }
   }
   for (uint32 n = _runCount; (n > 0) && (_runHead != nullptr); n--)
   {
      ServerSession * session = _runHead;
      RemoveFromRunList(session);
      if (session->_state.pendingEnd != SESSION_END_NONE)
      {
         char detail[96];
         const SessionEndReason reason = session->_state.pendingEnd;
         EndSessionNow(session, reason, PendingEndDetail(reason, detail, sizeof(detail)));
         continue;
      }
      if ((session->_state.servedInPass != _pass) && (!IsStarted(session->_state)))
      {
         // Still in its handshake: output queued for it (a broadcast) waits for the end of it.
         Refresh(session, now);
         continue;
      }
      if (session->_state.servedInPass != _pass)
      {
         session->_state.servedInPass = _pass;
         // Requests read ahead in an earlier pass: the socket will not report them again.
         if (HasInputBuffered(session) && CanRead(session))
         {
            ReadInput(session, now);
            if (!session->HasEnded()) WriteOutput(session, now);
         }
         if (!session->HasEnded()) WriteOutput(session, now);
         if (!session->HasEnded()) ProduceOutput(session, now);
      }
      if (!session->HasEnded()) Refresh(session, now);
   }
}

void MessageServer::AddToRunList(ServerSession * session)
{
   SessionState & st = session->_state;
   if (st.inRunList) return;
   st.inRunList = true;
   st.runNext = nullptr;
   st.runPrev = _runTail;
   if (_runTail != nullptr) _runTail->_state.runNext = session;
   else _runHead = session;
   _runTail = session;
   _runCount++;
}

void MessageServer::RemoveFromRunList(ServerSession * session)
{
   SessionState & st = session->_state;
   if (!st.inRunList) return;
   if (st.runPrev != nullptr) st.runPrev->_state.runNext = st.runNext;
   else _runHead = st.runNext;
   if (st.runNext != nullptr) st.runNext->_state.runPrev = st.runPrev;
   else _runTail = st.runPrev;
   st.runPrev = st.runNext = nullptr;
   st.inRunList = false;
   _runCount--;
}

inline MessageServer::TimeoutDeadlines MessageServer::GetTimeoutDeadlines(const ServerSession * session) const
{
   const SessionState & st = session->_state;
   const SessionDataIO * io = st.gateway->GetSessionDataIO();
   const bool hasOutput = HasOutputPending(session);
   TimeoutDeadlines d;
   const TLSSocketDataIO * tls = SessionTLS(st);
   d.handshake = ((tls != nullptr) && (!tls->IsHandshakeComplete())) ? tls->GetHandshakeDeadline() : NORVEX_TIME_NEVER;
   d.stall = (hasOutput && (_stallLimit != NORVEX_TIME_NEVER)) ? SaturatingAdd(st.outputWaitingSince, _stallLimit)
                                                               : NORVEX_TIME_NEVER;
   d.frame = (io->IsFrameInProgress() && st.reading && (_frameTimeout != NORVEX_TIME_NEVER))
      ? SaturatingAdd(io->GetFrameStartedAt(), _frameTimeout)
      : NORVEX_TIME_NEVER;
   d.soft = ((st.overSoftSince != 0) && (_softOutputHold != NORVEX_TIME_NEVER))
      ? SaturatingAdd(st.overSoftSince, _softOutputHold)
      : NORVEX_TIME_NEVER;
   d.idle = ((!hasOutput) && (!io->IsFrameInProgress()) && (!st.inputEnded) && (!session->HasMoreToSend()) &&
               (_idleTimeout != NORVEX_TIME_NEVER))
      ? SaturatingAdd(st.lastActivity, _idleTimeout)
      : NORVEX_TIME_NEVER;
   return d;
}

void MessageServer::Refresh(ServerSession * session, uint64 now)
{
   SessionState & st = session->_state;
   if (session->HasEnded()) return;
   const bool hasOutput = HasOutputPending(session);
   if ((st.inputEnded || st.endWhenSent) && (!hasOutput) && (!session->HasMoreToSend()))
   {
      EndSessionNow(session, st.inputEnded ? SESSION_END_PEER_CLOSED : SESSION_END_CLOSED_BY_PROGRAM, nullptr);
      return;
   }

   // Done for now after a large frame: the frame areas go back.
   if ((!hasOutput) && (!session->HasMoreToSend())) RenewIdleGateway(session);

   const bool reading = CanRead(session);
   // A frame whose reading the server paused gets its full time again once reading resumes.
   if (reading && (!st.reading)) st.gateway->GetSessionDataIO()->RestartFrameClock(now);
   st.reading = reading;
   bool watchRead = reading;
   bool watchWrite = hasOutput;
   const TLSSocketDataIO * tls = SessionTLS(st);
   const bool started = (tls == nullptr) || tls->IsHandshakeComplete();
   if (tls != nullptr)
   {
      // The stream's own needs: a handshake reads and writes by itself, and a write that waits
      // for the peer's bytes gains nothing from writability.
      const bool writeNeedsInput = tls->IsWriteWaitingForInput();
      watchRead = reading || (!started) || (hasOutput && writeNeedsInput);
      watchWrite = tls->WantsWritable() || (hasOutput && started && (!writeNeedsInput));
   }
   const uint32 interest = (watchRead ? (uint32) READY_READ : 0) | (watchWrite ? (uint32) READY_WRITE : 0);
   if (interest != st.interest)
   {
      if (_poller->Modify(SessionSocket(st), interest, session) != B_NO_ERROR)
      {
         EndSessionNow(session, SESSION_END_CONNECTION_FAILED, strerror(errno));
         return;
      }
      st.interest = interest;
   }

   const bool inputWaiting = reading && HasInputBuffered(session);
   if (started && ((session->HasMoreToSend() && session->HasRoomToSend()) || inputWaiting))
   {
      AddToRunList(session);
      if (inputWaiting) _runListHasInput = true;
   }
   else RemoveFromRunList(session);

   const TimeoutDeadlines d = GetTimeoutDeadlines(session);
   const uint64 deadline = norvexMin(norvexMin(norvexMin(d.stall, d.soft), norvexMin(d.frame, d.idle)), d.handshake);
   if ((deadline != st.limitTimer.GetDueTime()) && (_timers.Schedule(&st.limitTimer, deadline) != B_NO_ERROR))
   {
      EndSessionNow(session, SESSION_END_OUT_OF_MEMORY, nullptr);
   }
}

void MessageServer::RefreshAll(uint64 now)
{
   _refreshAllPending = false;
   ServerSession * next = nullptr;
   for (ServerSession * s = _allHead; s != nullptr; s = next)
   {
      next = s->_state.allNext;  // a refresh may end s, which unlinks it
      Refresh(s, now);
   }
}

// The detail of a time-out's log line: what did not happen, then for how long ("60 s", or
// "1.500 s" for a time that is not whole seconds).
static const char * TimeoutDetail(const char * what, uint64 micros, char * buf, size_t size)
{
   if (micros % 1000000 == 0) snprintf(buf, size, "%s%llu s", what, (unsigned long long) (micros / 1000000));
   else snprintf(buf, size, "%s%.3f s", what, (double) micros / 1000000.0);
   return buf;
}

void MessageServer::CheckSessionTimeouts(ServerSession * session, uint64 now)
{
   if (session->HasEnded()) return;
   // The clock never reads NORVEX_TIME_NEVER, so a limit that does not apply never runs out.
   const TimeoutDeadlines d = GetTimeoutDeadlines(session);
   char detail[96];
   if (now >= d.handshake)
   {
      EndSessionNow(session, SESSION_END_TLS_HANDSHAKE_TIMEOUT,
         TimeoutDetail("no TLS handshake within ", _handshakeTimeout, detail, sizeof(detail)));
   }
   else if (now >= d.stall)
   {
      EndSessionNow(session, SESSION_END_OUTPUT_STALLED,
         TimeoutDetail("no byte written for ", _stallLimit, detail, sizeof(detail)));
   }
   else if (now >= d.soft)
   {
      char limit[64];
      snprintf(limit, sizeof(limit), "more than %llu bytes or %lu messages queued for ",
         (unsigned long long) _softOutputBytes, (unsigned long) _softOutputMessages);
      EndSessionNow(session, SESSION_END_OUTPUT_LIMIT, TimeoutDetail(limit, _softOutputHold, detail, sizeof(detail)));
   }
   else if (now >= d.frame)
   {
      EndSessionNow(session, SESSION_END_FRAME_TIMEOUT,
         TimeoutDetail("a frame still unfinished after ", _frameTimeout, detail, sizeof(detail)));
   }
   else if (now >= d.idle)
   {
      EndSessionNow(
         session, SESSION_END_IDLE, TimeoutDetail("nothing moved for ", _idleTimeout, detail, sizeof(detail)));
   }
   else Refresh(session, now);
}

// ---- Ending ------------------------------------------------------------------------------

void MessageServer::LogSessionEnd(
   const ServerSession * session, SessionEndReason reason, const char * detail, uint64 now)
{
   char descriptionText[SESSION_DESCRIPTION_SIZE];
   const char * description = session->FormatDescription(descriptionText, sizeof(descriptionText));
   const char * name = GetSessionEndReasonName(reason);
   const bool hasDetail = (detail != nullptr) && (detail[0] != '\0');
   if (IsOrdinarySessionEnd(reason) || (reason == SESSION_END_CONNECTION_FAILED))
   {
      // The usual ends of conversations, and peers that vanish: no fault worth a warning.
      LogTime(LOG_DEBUG, "Session %s %s: %s%s%s%s; %lu sessions\n", description,
         IsOrdinarySessionEnd(reason) ? "closed" : "dropped", name, hasDetail ? " (" : "", hasDetail ? detail : "",
         hasDetail ? ")" : "", (unsigned long) _numSessions);
      return;
   }
   const int level =
      ((reason == SESSION_END_IDLE) || (reason == SESSION_END_PEER_CLOSED_MID_FRAME)) ? LOG_INFO : LOG_WARNING;
   _endLogs[reason].LogLine(now, level, "Session %s dropped: %s%s%s%s", description, name, hasDetail ? " (" : "",
      hasDetail ? detail : "", hasDetail ? ")" : "");
}

void MessageServer::EndSessionNow(ServerSession * session, SessionEndReason reason, const char * detail)
{
   SessionState & st = session->_state;
   if (st.endReason != SESSION_END_NONE) return;
   if (reason == SESSION_END_NONE) reason = SESSION_END_CLOSED_BY_PROGRAM;
   st.pendingEnd = SESSION_END_NONE;
   st.endReason = reason;
   const uint64 now = GetMonotonicMicros();

   (void) _poller->Remove(SessionSocket(st));  // watched since its start: only started sessions end
   _timers.Cancel(&st.limitTimer);
   _timers.Cancel(&st.userTimer);
   RemoveFromRunList(session);
   for (SessionWalk * w = _walks; w != nullptr; w = w->_nextWalk)
   {
      if (w->_next == session) w->_next = st.allNext;
   }
   if (st.allPrev != nullptr) st.allPrev->_state.allNext = st.allNext;
   else _allHead = st.allNext;
   if (st.allNext != nullptr) st.allNext->_state.allPrev = st.allPrev;
   st.allPrev = st.allNext = nullptr;
   _numSessions--;
   UncountSessionFrom(st.peerAddress);
   UpdateTotalOutput(-(int64) (st.outputBytes - st.sharedBytes), -(int32) st.outputMessages, now);
   st.sharedBytes = 0;
   st.outputBytes = 0;
   st.outputMessages = 0;

   LogSessionEnd(session, reason, detail, now);
   // A dropped peer is reset: output it did not take is thrown away instead of holding the
   // connection (and its buffers) open behind a window that never opens.
   if (!IsOrdinarySessionEnd(reason)) SetResetOnClose(SessionSocket(st));
   st.gateway->GetSessionDataIO()->DiscardBuffered();
   st.gateway->DiscardStaged();
   st.gateway->Shutdown();  // closes the connection now
   if (_tearingDown) st.server = nullptr;
   else if (IsStarted(st)) session->SessionEnded(reason);

   st.reapNext = _reapHead;
   _reapHead = session;
   if ((!_running) && (_openWalks == 0)) ReapEndedSessions();
}

void MessageServer::ReapEndedSessions()
{
   while (_reapHead != nullptr)
   {
      ServerSession * session = _reapHead;
      _reapHead = session->_state.reapNext;
      delete session;
   }
}

void MessageServer::EndAllSessions(SessionEndReason reason)
{
   while (_allHead != nullptr) EndSessionNow(_allHead, reason, nullptr);
   if ((!_running) && (_openWalks == 0)) ReapEndedSessions();
}

// ---- The loop ----------------------------------------------------------------------------

status_t MessageServer::PrepareToRun()
{
   if ((_listenSocket < 0) || (EnsurePoller() != B_NO_ERROR))
   {
      if (_listenSocket < 0) SetLastError(SERVER_ERROR_NOT_LISTENING, 0);
      LogTime(LOG_ERROR, "The server cannot run: it is not listening\n");
      return B_ERROR;
   }
   if (!_wakerAdded)
   {
      // Stop signals write into this loop's own wake pipe: no descriptor shared by all loops.
      if (AddStopSignalWaker(_wakePipe[1]) != B_NO_ERROR)
      {
         SetLastError(SERVER_ERROR_SETUP, 0);
         LogTime(LOG_ERROR, "The server cannot watch for stop signals: too many loops\n");
         return B_ERROR;
      }
      _wakerAdded = true;
   }
   _descriptorCap = 0;  // read the limit again: the program may have raised it
   (void) GetEffectiveMaxSessions();
   return B_NO_ERROR;
}

status_t MessageServer::Run()
{
   if (PrepareToRun() != B_NO_ERROR) return B_ERROR;
   _stopSignal = 0;
   status_t result = B_NO_ERROR;
   while ((_stopRequested == 0) && (result == B_NO_ERROR)) result = RunPass(NORVEX_TIME_NEVER);
   _stopRequested = 0;
   return result;
}

status_t MessageServer::RunOnce(uint64 maxWaitMicros)
{
   if (PrepareToRun() != B_NO_ERROR) return B_ERROR;
   const status_t result = RunPass(maxWaitMicros);
   _stopRequested = 0;
   return result;
}

int MessageServer::GetWaitDescriptor()
{
   if (EnsurePoller() != B_NO_ERROR) return -1;
   return _poller->GetEpollDescriptor();
}

uint64 MessageServer::GetWaitTimeout() const
{
   if ((_runHead != nullptr) || (_stopRequested != 0) || _tasksPending.load()) return 0;
   uint64 wakeAt = _timers.GetEarliestDueTime();
   if (_acceptsPausedUntil != 0) wakeAt = norvexMin(wakeAt, _acceptsPausedUntil);
   if (wakeAt == NORVEX_TIME_NEVER) return NORVEX_TIME_NEVER;
   const uint64 now = GetMonotonicMicros();
   return (wakeAt > now) ? (wakeAt - now) : 0;
}

void MessageServer::NoteStopSignal()
{
   // A stop outranks a hang-up taken with it: the loop reports the stop, and the hang-up is
   // acted on with it (a program that reloads on SIGHUP must not reload instead of stopping).
   const uint32 stops = GetStopRequestCount();
   const uint32 hangups = GetHangupCount();
   if ((stops == _stopsSeen) && (hangups == _hangupsSeen)) return;
   _stopSignal = (stops != _stopsSeen) ? GetCaughtStopSignal() : SIGHUP;
   _stopsSeen = stops;
   _hangupsSeen = hangups;
   _stopRequested = 1;
}

void MessageServer::ServeReadySessions(int32 ready, uint64 now, bool & acceptReady)
{
   for (int32 i = 0; i < ready; i++)
   {
      void * tag = _poller->GetEventTag((uint32) i);
      if (tag == &_listenTag) acceptReady = true;
      else if (tag == &_wakeTag) DrainWakePipe();
      else
      {
         ServerSession * session = static_cast<ServerSession *>(tag);
         // A session ended earlier in this pass is still among the events; it waits for
         // deletion until the pass is over.
         if (!session->HasEnded()) ServeSession(session, _poller->GetEventFlags((uint32) i), now);
      }
   }
}

status_t MessageServer::RunPass(uint64 maxWaitMicros)
{
   _running = true;
   status_t result = B_NO_ERROR;
   uint64 now = GetMonotonicMicros();
   RunPostedTasks();
   ServerTimer * due;
   while ((due = _timers.TakeDueTimer(now)) != nullptr) due->TimerFired(now);
   if (_refreshAllPending) RefreshAll(now);
   ReapEndedSessions();
   NoteStopSignal();
   if (_stopRequested == 0)
   {
      if ((_acceptsPausedUntil != 0) && (now >= _acceptsPausedUntil))
      {
         _acceptsPausedUntil = 0;
         (void) _poller->Modify(_listenSocket, READY_READ, &_listenTag);
      }
      const uint64 wait = norvexMin(GetWaitTimeout(), maxWaitMicros);
      const int32 ready = _poller->Wait(wait);
      if (ready < 0)
      {
         SetLastError(SERVER_ERROR_WAIT, errno);
         LogTime(LOG_ERROR, "Waiting for readiness failed: %s\n", strerror(errno));
         result = B_ERROR;
      }
      else
      {
         now = GetMonotonicMicros();
         _pass++;
         bool acceptReady = false;
         ServeReadySessions(ready, now, acceptReady);
         // Input first: what arrived while the ready sessions were served is served too before
         // the output queued for others (a fan-out's watchers) is written, so that each of them
         // gets more in one write. A few rounds at most, so the writes are not held up for long.
         for (uint32 round = 0; (round < INPUT_ROUNDS_PER_PASS) && (_runHead != nullptr); round++)
         {
            const int32 more = _poller->Wait(0);
            if (more <= 0) break;
            now = GetMonotonicMicros();
            _pass++;
            ServeReadySessions(more, now, acceptReady);
         }
         NoteStopSignal();
         RunPostedTasks();
         RunRunnableSessions(now);
         if (_shedPending) ShedTotalOutput();
         // Sessions first, then the newcomers, which are served from the next pass on.
         if (acceptReady && (_acceptsPausedUntil == 0)) AcceptConnections(now);
         if (_refreshAllPending) RefreshAll(now);
      }
   }
   _running = false;
   if (_openWalks == 0) ReapEndedSessions();
   return result;
}

// ---- Work handed over from other threads ------------------------------------------------

status_t MessageServer::Post(ServerTask * task)
{
   if (task == nullptr) return B_ERROR;
   if (_tasksLock.Lock() != B_NO_ERROR) return B_ERROR;
   task->_nextTask = nullptr;
   if (_tasksTail != nullptr) _tasksTail->_nextTask = task;
   else _tasksHead = task;
   _tasksTail = task;
   _tasksPending.store(true);
   (void) _tasksLock.Unlock();
   Wake();
   return B_NO_ERROR;
}

void MessageServer::Wake()
{
   const int fd = _wakeWriteEnd.load();
   const char byte = 'w';
   if ((fd >= 0) && (write(fd, &byte, 1) < 0))
   {}  // a full pipe already holds a wake-up
}

void MessageServer::RunPostedTasks()
{
   if (!_tasksPending.load()) return;
   if (_tasksLock.Lock() != B_NO_ERROR) return;
   ServerTask * task = _tasksHead;
   _tasksHead = _tasksTail = nullptr;
   _tasksPending.store(false);
   (void) _tasksLock.Unlock();
   while (task != nullptr)
   {
      ServerTask * next = task->_nextTask;
      task->RunTask(*this);
      delete task;
      task = next;
   }
}

void MessageServer::DropPostedTasks()
{
   (void) _tasksLock.Lock();
   ServerTask * task = _tasksHead;
   _tasksHead = _tasksTail = nullptr;
   _tasksPending.store(false);
   (void) _tasksLock.Unlock();
   while (task != nullptr)
   {
      ServerTask * next = task->_nextTask;
      delete task;
      task = next;
   }
}

// ---- Broadcast ---------------------------------------------------------------------------

Ref<Message> MessageServer::Preflatten(const Ref<Message> & message)
{
   if (message() == nullptr) return Ref<Message>();
   const uint8 * bytes;
   uint32 numBytes;
   if (message()->GetPreflattenedBytes(bytes, numBytes)) return message;  // flattened already
   PreflattenedMessage * flat = new (std::nothrow) PreflattenedMessage;
   if (flat == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("server/MessageServer");
      return Ref<Message>();
   }
   const Ref<Message> ref(flat);
   return (flat->SetFromMessage(*message()) == B_NO_ERROR) ? ref : Ref<Message>();
}

uint32 MessageServer::Broadcast(const Ref<Message> & message, ServerSession * const * sessions, uint32 numSessions)
{
   if (numSessions == 0) return 0;
   const Ref<Message> flat = Preflatten(message);
   if (flat() == nullptr)
   {
      SetLastError(SERVER_ERROR_OUT_OF_MEMORY, 0);
      return 0;
   }
   uint32 sent = 0;
   for (uint32 i = 0; i < numSessions; i++)
   {
      if (BroadcastTo(sessions[i], flat, sent == 0) == B_NO_ERROR) sent++;
   }
   return sent;
}

uint32 MessageServer::BroadcastToAll(const Ref<Message> & message)
{
   if (_allHead == nullptr) return 0;
   const Ref<Message> flat = Preflatten(message);
   if (flat() == nullptr)
   {
      SetLastError(SERVER_ERROR_OUT_OF_MEMORY, 0);
      return 0;
   }
   uint32 sent = 0;
   SessionWalk walk(*this);
   while (ServerSession * s = walk.Next()) sent += (BroadcastTo(s, flat, sent == 0) == B_NO_ERROR) ? 1 : 0;
   return sent;
}

status_t MessageServer::BroadcastTo(ServerSession * session, const Ref<Message> & flat, bool first)
{
   if ((session == nullptr) || (session->_state.server != this)) return B_ERROR;
   if (session->HasEnded())
   {
      SetLastError(SERVER_ERROR_SESSION_ENDED, 0);
      return B_ERROR;
   }
   return QueueOutput(session, flat, first);
}

// ---- Walking the sessions ---------------------------------------------------------------

SessionWalk::SessionWalk(MessageServer & server)
   : _server(server), _next(server._allHead), _previousWalk(nullptr), _nextWalk(server._walks)
{
   if (_nextWalk != nullptr) _nextWalk->_previousWalk = this;
   server._walks = this;
   server._openWalks++;
}

SessionWalk::~SessionWalk()
{
   if (_previousWalk != nullptr) _previousWalk->_nextWalk = _nextWalk;
   else _server._walks = _nextWalk;
   if (_nextWalk != nullptr) _nextWalk->_previousWalk = _previousWalk;
   if ((--_server._openWalks == 0) && (!_server._running)) _server.ReapEndedSessions();
}

ServerSession * SessionWalk::Next()
{
   ServerSession * session = _next;
   if (session != nullptr) _next = session->_state.allNext;
   return session;
}

// ---- Failures ----------------------------------------------------------------------------

const char * GetServerErrorName(ServerErrorCode code)
{
   switch (code)
   {
      case SERVER_OK: return "no error";
      case SERVER_ERROR_NOT_LISTENING: return "not listening";
      case SERVER_ERROR_LISTEN: return "could not listen";
      case SERVER_ERROR_BAD_ADDRESS: return "not an address";
      case SERVER_ERROR_SETUP: return "could not set up the loop";
      case SERVER_ERROR_WAIT: return "waiting failed";
      case SERVER_ERROR_OUT_OF_MEMORY: return "out of memory";
      case SERVER_ERROR_SESSION_ENDED: return "the session has ended";
      case SERVER_ERROR_OUTPUT_LIMIT: return "over the output limit";
      case SERVER_ERROR_TOO_LARGE: return "too large for a frame";
      default: return "unknown";
   }
}

String ServerError::GetText() const
{
   String text(GetServerErrorName(code));
   if (systemError != 0) text << ": " << strerror(systemError);
   return text;
}

void MessageServer::SetLastError(ServerErrorCode code, int systemError)
{
   _lastError.code = code;
   _lastError.systemError = systemError;
}

}  // namespace norvex
