#include "norvex/net/SocketHelpers.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "norvex/log/SysLog.h"
#include "norvex/platform/MonotonicClock.h"

namespace norvex {

static uint32 _customLocalhostIP = 0;

void SetLocalHostIPOverride(uint32 address)
{
   _customLocalhostIP = address;
}
uint32 GetLocalHostIPOverride()
{
   return _customLocalhostIP;
}

static uint32 ApplyLocalhostOverride(uint32 address)
{
   return ((address == LOCALHOST_IP) && (_customLocalhostIP != 0)) ? _customLocalhostIP : address;
}

static struct sockaddr_in MakeSocketAddress(uint32 address, uint16 port)
{
   struct sockaddr_in sa;
   memset(&sa, 0, sizeof(sa));
   sa.sin_family = AF_INET;
   sa.sin_port = htons(port);
   sa.sin_addr.s_addr = htonl(address);
   return sa;
}

// Room for "255.255.255.255" and its terminator.
enum { DOTTED_TEXT_SIZE = 16 };

static void FormatDottedAddress(uint32 address, char (&buf)[DOTTED_TEXT_SIZE])
{
   snprintf(buf, sizeof(buf), "%li.%li.%li.%li", (long) ((address >> 24) & 0xFF), (long) ((address >> 16) & 0xFF),
      (long) ((address >> 8) & 0xFF), (long) (address & 0xFF));
}

uint32 GetHostByName(const char * hostName)
{
   if (hostName == nullptr) return 0;

   uint32 address = 0;
   const in_addr_t dotted = inet_addr(hostName);
   if ((dotted != 0) && (dotted != INADDR_NONE)) address = ntohl(dotted);
   else
   {
      const struct hostent * he = gethostbyname(hostName);
      if ((he != nullptr) && (he->h_addrtype == AF_INET) && (he->h_length == (int) sizeof(in_addr_t)) &&
         (he->h_addr_list != nullptr) && (he->h_addr_list[0] != nullptr))
      {
         in_addr_t first;
         memcpy(&first, he->h_addr_list[0], sizeof(first));
         address = ntohl(first);
      }
   }
   return ApplyLocalhostOverride(address);
}

int Connect(const char * hostName, uint16 port, const char * logTitle, bool errorsOnly)
{
   return ConnectWithTimeout(hostName, port, logTitle, errorsOnly, NORVEX_TIME_NEVER, nullptr);
}

// The lines Connect logs about one attempt (see the header), in each mode. Keeps the shown
// host for the attempt's duration; not to be copied.
class ConnectReport {
public:
   ConnectReport(uint32 hostAddress, uint16 port, const char * logHostName, const char * logTitle, bool errorsOnly)
      : _host(logHostName), _port(port), _title(logTitle), _progress((logTitle != nullptr) && (errorsOnly == false)),
        _errorsOnly((logTitle != nullptr) && errorsOnly)
   {
      if (_host == nullptr)
      {
         FormatDottedAddress(hostAddress, _dotted);
         _host = _dotted;
      }
   }

   void Start() const
   {
      if (_progress == false) return;
      LogTime(LOG_INFO, "%s: Connecting to [%s:%u]: ", _title, _host, (unsigned int) _port);
      LogFlush();
   }

   void SocketFailed() const
   {
      if (_progress) Log(LOG_INFO, "socket() failed!\n");
      if (_errorsOnly) LogTime(LOG_INFO, "%s: socket() failed!\n", _title);
   }

   void Connected() const
   {
      if (_progress) Log(LOG_INFO, "Connected!\n");
   }

   void Failed() const
   {
      if (_progress) Log(LOG_INFO, "Connection failed!\n");
      if (_errorsOnly) LogTime(LOG_INFO, "%s: connect() to [%s:%u] failed!\n", _title, _host, (unsigned int) _port);
   }

private:
   ConnectReport(const ConnectReport &);
   ConnectReport & operator=(const ConnectReport &);

   char _dotted[DOTTED_TEXT_SIZE];
   const char * _host;
   uint16 _port;
   const char * _title;
   bool _progress;
   bool _errorsOnly;
};

// Waits until the connection under way on s is made (0) or has failed (-1, outErrno set),
// for at most maxMicros from startMicros; outTimedOut is set when the time ran out first.
static status_t AwaitConnection(int s, uint64 startMicros, uint64 maxMicros, bool & outTimedOut, int & outErrno)
{
   while (true)
   {
      const uint64 elapsed = GetMonotonicMicros() - startMicros;
      struct pollfd p;
      p.fd = s;
      p.events = POLLOUT;
      p.revents = 0;
      const int ready = poll(&p, 1, GetPollTimeoutMillis((elapsed < maxMicros) ? (maxMicros - elapsed) : 0));
      if (ready > 0) break;
      if ((ready < 0) && (errno != EINTR))
      {
         outErrno = errno;
         return B_ERROR;
      }
      if ((ready == 0) && (GetMonotonicMicros() - startMicros >= maxMicros))
      {
         outTimedOut = true;
         outErrno = ETIMEDOUT;
         return B_ERROR;
      }
   }
   int error = 0;
   socklen_t length = sizeof(error);
   if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
   outErrno = error;
   return (error == 0) ? B_NO_ERROR : B_ERROR;
}

// Connects s to the address within maxMicros from startMicros: a plain blocking connect
// without a limit, else a non-blocking one that is waited for, s ending in blocking mode
// either way. On failure outErrno holds the reason.
static status_t ConnectSocket(int s, const struct sockaddr * sa, socklen_t length, uint64 startMicros, uint64 maxMicros,
   bool & outTimedOut, int & outErrno)
{
   outErrno = 0;
   if (maxMicros == NORVEX_TIME_NEVER)
   {
      if (connect(s, sa, length) == 0) return B_NO_ERROR;
      outErrno = errno;
      return B_ERROR;
   }
   if (SetSocketBlockingEnabled(s, false) != B_NO_ERROR)
   {
      outErrno = errno;
      return B_ERROR;
   }
   bool connected = (connect(s, sa, length) == 0);
   if (!connected)
   {
      if (errno == EINPROGRESS)
         connected = (AwaitConnection(s, startMicros, maxMicros, outTimedOut, outErrno) == B_NO_ERROR);
      else outErrno = errno;
   }
   if (connected && (SetSocketBlockingEnabled(s, true) != B_NO_ERROR))
   {
      outErrno = errno;
      connected = false;
   }
   return connected ? B_NO_ERROR : B_ERROR;
}

// The addresses one connection attempt tries, in order.
struct ConnectTargets {
   struct sockaddr_storage addresses[CONNECT_MAX_ADDRESSES];
   socklen_t lengths[CONNECT_MAX_ADDRESSES];
   uint32 count;
};

// Appends an IPv4 target (the loopback override applied); 0 is no address and is skipped.
static void AddIPv4Target(ConnectTargets & targets, uint32 address, uint16 port)
{
   address = ApplyLocalhostOverride(address);
   if ((address == 0) || (targets.count >= CONNECT_MAX_ADDRESSES)) return;
   const struct sockaddr_in sa = MakeSocketAddress(address, port);
   memcpy(&targets.addresses[targets.count], &sa, sizeof(sa));
   targets.lengths[targets.count++] = sizeof(sa);
}

static void AddTarget(ConnectTargets & targets, const struct sockaddr * sa, socklen_t length, uint16 port)
{
   if (targets.count >= CONNECT_MAX_ADDRESSES) return;
   if ((sa->sa_family == AF_INET) && (length >= (socklen_t) sizeof(struct sockaddr_in)))
   {
      struct sockaddr_in v4;
      memcpy(&v4, sa, sizeof(v4));
      AddIPv4Target(targets, ntohl(v4.sin_addr.s_addr), port);
   }
   else if ((sa->sa_family == AF_INET6) && (length >= (socklen_t) sizeof(struct sockaddr_in6)))
   {
      struct sockaddr_in6 v6;
      memcpy(&v6, sa, sizeof(v6));
      if (IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr) && (_customLocalhostIP != 0))
      {
         AddIPv4Target(targets, LOCALHOST_IP, port);  // the override stands in for every loopback
         return;
      }
      v6.sin6_port = htons(port);
      memcpy(&targets.addresses[targets.count], &v6, sizeof(v6));
      targets.lengths[targets.count++] = sizeof(v6);
   }
}

static void SetFailureReason(ConnectFailureInfo * optFailure, const char * text)
{
   if (optFailure != nullptr) snprintf(optFailure->reason, sizeof(optFailure->reason), "%s", text);
}

// The addresses hostName stands for: a dotted IPv4 text as GetHostByName reads it, else
// whatever the resolver gives for either family (IPv6 literals included). -1 (optFailure
// filled in) when there is none.
static status_t ResolveTargets(
   const char * hostName, uint16 port, ConnectTargets & targets, ConnectFailureInfo * optFailure)
{
   targets.count = 0;
   if (hostName == nullptr)
   {
      if (optFailure != nullptr) optFailure->unresolved = true;
      SetFailureReason(optFailure, "no host name");
      return B_ERROR;
   }
   const in_addr_t dotted = inet_addr(hostName);
   if ((dotted != 0) && (dotted != INADDR_NONE))
   {
      AddIPv4Target(targets, ntohl(dotted), port);
      return B_NO_ERROR;
   }

   struct addrinfo hints;
   memset(&hints, 0, sizeof(hints));
   hints.ai_family = AF_UNSPEC;
   hints.ai_socktype = SOCK_STREAM;
   struct addrinfo * found = nullptr;
   const int result = getaddrinfo(hostName, nullptr, &hints, &found);
   if (result == 0)
   {
      for (const struct addrinfo * a = found; a != nullptr; a = a->ai_next)
      {
         if (a->ai_addr != nullptr) AddTarget(targets, a->ai_addr, a->ai_addrlen, port);
      }
      freeaddrinfo(found);
   }
   if (targets.count > 0) return B_NO_ERROR;

   if (optFailure != nullptr) optFailure->unresolved = true;
   if (result == 0) SetFailureReason(optFailure, "no address to connect to");
   else SetFailureReason(optFailure, (result == EAI_SYSTEM) ? strerror(errno) : gai_strerror(result));
   return B_ERROR;
}

// Tries each target in turn until one connects, all within maxMicros from start, logging
// through report. The socket, or -1 with optFailure filled in.
static int ConnectToTargets(const ConnectTargets & targets, uint64 start, uint64 maxMicros,
   const ConnectReport & report, ConnectFailureInfo * optFailure)
{
   report.Start();
   bool timedOut = false;
   bool socketFailed = false;
   int error = 0;
   for (uint32 i = 0; (i < targets.count) && (!timedOut); i++)
   {
      const struct sockaddr * sa = (const struct sockaddr *) &targets.addresses[i];
      const int s = socket(sa->sa_family, SOCK_STREAM, 0);
      if (s < 0)
      {
         socketFailed = true;
         error = errno;
         continue;
      }
      socketFailed = false;
      if (ConnectSocket(s, sa, targets.lengths[i], start, maxMicros, timedOut, error) == B_NO_ERROR)
      {
         report.Connected();
         return s;
      }
      CloseSocket(s);
   }

   if (socketFailed) report.SocketFailed();
   else report.Failed();
   if (optFailure != nullptr)
   {
      optFailure->timedOut = timedOut;
      optFailure->systemError = error;
      SetFailureReason(optFailure, (error != 0) ? strerror(error) : "no connection");
   }
   return -1;
}

int Connect(uint32 hostAddress, uint16 port, const char * logHostName, const char * logTitle, bool errorsOnly)
{
   return ConnectWithTimeout(hostAddress, port, logHostName, logTitle, errorsOnly, NORVEX_TIME_NEVER, nullptr);
}

int ConnectToHost(const char * hostName, uint16 port, const char * logTitle, bool errorsOnly, uint64 maxMicros,
   ConnectFailureInfo * optFailure)
{
   const uint64 start = GetMonotonicMicros();
   if (optFailure != nullptr) *optFailure = ConnectFailureInfo();
   ConnectTargets targets;
   if (ResolveTargets(hostName, port, targets, optFailure) != B_NO_ERROR) return -1;
   const ConnectReport report(0, port, hostName, logTitle, errorsOnly);
   return ConnectToTargets(targets, start, maxMicros, report, optFailure);
}

int ConnectWithTimeout(
   const char * hostName, uint16 port, const char * logTitle, bool errorsOnly, uint64 maxMicros, bool * optTimedOut)
{
   ConnectFailureInfo failure;
   const int s = ConnectToHost(hostName, port, logTitle, errorsOnly, maxMicros, &failure);
   if (optTimedOut != nullptr) *optTimedOut = (s < 0) && failure.timedOut;
   return s;
}

int ConnectToAddress(uint32 hostAddress, uint16 port, const char * logHostName, const char * logTitle, bool errorsOnly,
   uint64 maxMicros, ConnectFailureInfo * optFailure)
{
   const uint64 start = GetMonotonicMicros();
   if (optFailure != nullptr) *optFailure = ConnectFailureInfo();
   ConnectTargets targets;
   targets.count = 1;
   const struct sockaddr_in sa = MakeSocketAddress(hostAddress, port);
   memcpy(&targets.addresses[0], &sa, sizeof(sa));
   targets.lengths[0] = sizeof(sa);
   const ConnectReport report(hostAddress, port, logHostName, logTitle, errorsOnly);
   return ConnectToTargets(targets, start, maxMicros, report, optFailure);
}

int ConnectWithTimeout(uint32 hostAddress, uint16 port, const char * logHostName, const char * logTitle,
   bool errorsOnly, uint64 maxMicros, bool * optTimedOut)
{
   ConnectFailureInfo failure;
   const int s = ConnectToAddress(hostAddress, port, logHostName, logTitle, errorsOnly, maxMicros, &failure);
   if (optTimedOut != nullptr) *optTimedOut = (s < 0) && failure.timedOut;
   return s;
}

void CloseSocket(int socket)
{
   if (socket >= 0) (void) close(socket);
}

int CreateAcceptingSocket(uint16 port, int backlog, uint16 * outPort, uint32 localAddress)
{
   const struct sockaddr_in sa = MakeSocketAddress(localAddress, port);
   const int s = socket(AF_INET, SOCK_STREAM, 0);
   if (s < 0) return -1;

   // Lets a restarted server bind its port again while old connections linger in TIME_WAIT.
   const int reuse = 1;
   (void) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));

   if ((bind(s, (const struct sockaddr *) &sa, sizeof(sa)) == 0) && (listen(s, backlog) == 0))
   {
      if (outPort)
      {
         struct sockaddr_in bound;
         socklen_t len = sizeof(bound);
         *outPort = ((getsockname(s, (struct sockaddr *) &bound, &len) == 0) && (bound.sin_family == AF_INET))
            ? ntohs(bound.sin_port)
            : 0;
      }
      return s;
   }
   CloseSocket(s);
   return -1;
}

int Accept(int listeningSocket)
{
   if (listeningSocket < 0) return -1;
   struct sockaddr_in peer;
   socklen_t len = sizeof(peer);
   return accept(listeningSocket, (struct sockaddr *) &peer, &len);
}

int ConnectAsync(uint32 hostAddress, uint16 port, bool & outIsReady)
{
   const int s = socket(AF_INET, SOCK_STREAM, 0);
   if (s < 0) return -1;
   if (SetSocketBlockingEnabled(s, false) != B_NO_ERROR)
   {
      CloseSocket(s);
      return -1;
   }

   const struct sockaddr_in sa = MakeSocketAddress(hostAddress, port);
   const int result = connect(s, (const struct sockaddr *) &sa, sizeof(sa));
   if ((result == 0) || (errno == EINPROGRESS))
   {
      outIsReady = (result == 0);
      return s;
   }
   CloseSocket(s);
   return -1;
}

status_t FinalizeAsyncConnect(int socket)
{
   if (socket < 0) return B_ERROR;
   // A send of nothing succeeds only on an established connection.
   return (send(socket, nullptr, 0, 0) == 0) ? B_NO_ERROR : B_ERROR;
}

String Inet_NtoA(uint32 address)
{
   char buf[DOTTED_TEXT_SIZE];
   FormatDottedAddress(address, buf);
   return String(buf);
}

// The low 8 bits of the number that atoi would read at p: blanks, a sign, then decimal digits
// up to the first other character. Accumulating modulo 256 gives the same byte for every text
// atoi can represent and a defined one for the texts whose value would overflow an int.
static uint32 LowByteOfDecimal(const char * p)
{
   while ((*p == ' ') || (*p == '\t') || (*p == '\n') || (*p == '\v') || (*p == '\f') || (*p == '\r')) p++;
   bool negative = false;
   if ((*p == '+') || (*p == '-')) negative = (*p++ == '-');
   uint32 value = 0;
   for (; (*p >= '0') && (*p <= '9'); p++) value = (value * 10 + (uint32) (*p - '0')) & 0xFF;
   return (negative ? (0u - value) : value) & 0xFF;
}

uint32 Inet_AtoN(const char * text)
{
   if (text == nullptr) return 0;
   uint32 result = 0;
   int shift = 24;
   bool scanNow = true;
   for (const char * p = text; (shift >= 0) && (*p != '\0'); p++)
   {
      if (scanNow)
      {
         result |= LowByteOfDecimal(p) << shift;
         shift -= 8;
      }
      scanNow = (*p == '.');
   }
   return result;
}

uint32 GetPeerIPAddress(int socket)
{
   if (socket < 0) return 0;
   struct sockaddr_in peer;
   socklen_t len = sizeof(peer);
   if ((getpeername(socket, (struct sockaddr *) &peer, &len) != 0) || (peer.sin_family != AF_INET)) return 0;
   return ApplyLocalhostOverride(ntohl(peer.sin_addr.s_addr));
}

status_t SetSocketBlockingEnabled(int socket, bool enabled)
{
   if (socket < 0) return B_ERROR;
   const int flags = fcntl(socket, F_GETFL, 0);
   if (flags < 0) return B_ERROR;
   const int newFlags = enabled ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
   return (fcntl(socket, F_SETFL, newFlags) == 0) ? B_NO_ERROR : B_ERROR;
}

static bool SameEndpoint(const struct sockaddr_in & a, const struct sockaddr_in & b)
{
   return (a.sin_family == AF_INET) && (b.sin_family == AF_INET) && (a.sin_port == b.sin_port) &&
      (a.sin_addr.s_addr == b.sin_addr.s_addr);
}

// True if each socket's peer is the other's local end.
static bool AreEndsOfOneConnection(int a, int b)
{
   struct sockaddr_in aLocal, aPeer, bLocal, bPeer;
   socklen_t l1 = sizeof(aLocal), l2 = sizeof(aPeer), l3 = sizeof(bLocal), l4 = sizeof(bPeer);
   if ((getsockname(a, (struct sockaddr *) &aLocal, &l1) != 0) ||
      (getpeername(a, (struct sockaddr *) &aPeer, &l2) != 0) ||
      (getsockname(b, (struct sockaddr *) &bLocal, &l3) != 0) || (getpeername(b, (struct sockaddr *) &bPeer, &l4) != 0))
      return false;
   return SameEndpoint(aPeer, bLocal) && SameEndpoint(bPeer, aLocal);
}

status_t CreateConnectedSocketPair(int & socket1, int & socket2, bool blocking)
{
   socket1 = socket2 = -1;

   uint16 port = 0;
   const int listener = CreateAcceptingSocket(0, 1, &port, LOCALHOST_IP);
   if (listener < 0) return B_ERROR;

   const int connected = Connect(LOCALHOST_IP, port, nullptr, nullptr, true);
   if (connected < 0)
   {
      CloseSocket(listener);
      return B_ERROR;
   }

   const int accepted = Accept(listener);
   CloseSocket(listener);
   // Another local process may have connected to the listener first; the accepted socket must
   // be the peer of ours, or the pair would join us to a stranger.
   if ((accepted < 0) || (AreEndsOfOneConnection(accepted, connected) == false))
   {
      CloseSocket(accepted);
      CloseSocket(connected);
      return B_ERROR;
   }

   if ((SetSocketBlockingEnabled(accepted, blocking) != B_NO_ERROR) ||
      (SetSocketBlockingEnabled(connected, blocking) != B_NO_ERROR))
   {
      CloseSocket(connected);
      CloseSocket(accepted);
      return B_ERROR;
   }

   socket1 = accepted;
   socket2 = connected;
   return B_NO_ERROR;
}

// ---- Listening on either family ----

int CreateAcceptingSocket(uint16 port, int backlog, uint16 * outPort, const NetAddress & localAddress, bool dualStack)
{
   const bool both = localAddress.IsUnspecified() && (localAddress.IsIPv6() || dualStack);
   const bool v6 = localAddress.IsIPv6() || both;
   struct sockaddr_storage sa;
   const socklen_t size = localAddress.ToSocketAddress(port, sa, v6);
   const int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
   if (s < 0) return -1;
   const int reuse = 1;
   (void) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
   // Said outright, whatever the system's default: both families only on the wildcard.
   const int v6Only = both ? 0 : 1;
   if (v6 && (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof(v6Only)) != 0))
   {
      const int e = errno;
      CloseSocket(s);
      errno = e;
      return -1;
   }
   if ((bind(s, (const struct sockaddr *) &sa, size) == 0) && (listen(s, backlog) == 0))
   {
      if (outPort)
      {
         struct sockaddr_storage bound;
         socklen_t len = sizeof(bound);
         *outPort = 0;
         if (getsockname(s, (struct sockaddr *) &bound, &len) == 0)
         {
            if (bound.ss_family == AF_INET) *outPort = ntohs(((struct sockaddr_in *) &bound)->sin_port);
            else if (bound.ss_family == AF_INET6) *outPort = ntohs(((struct sockaddr_in6 *) &bound)->sin6_port);
         }
      }
      return s;
   }
   const int e = errno;
   CloseSocket(s);
   errno = e;
   return -1;
}

}  // namespace norvex
