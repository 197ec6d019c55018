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

// Waits until the connection under way on s is made (0) or has failed (-1), for at most
// maxMicros from startMicros; outTimedOut is set when the time ran out first.
static status_t AwaitConnection(int s, uint64 startMicros, uint64 maxMicros, bool & outTimedOut)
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
      if ((ready < 0) && (errno != EINTR)) return B_ERROR;
      if ((ready == 0) && (GetMonotonicMicros() - startMicros >= maxMicros))
      {
         outTimedOut = true;
         return B_ERROR;
      }
   }
   int error = 0;
   socklen_t length = sizeof(error);
   return ((getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0) && (error == 0)) ? B_NO_ERROR : B_ERROR;
}

// Connects s to sa within maxMicros from startMicros: a plain blocking connect without a
// limit, else a non-blocking one that is waited for, s ending in blocking mode either way.
static status_t ConnectSocket(
   int s, const struct sockaddr_in & sa, uint64 startMicros, uint64 maxMicros, bool & outTimedOut)
{
   if (maxMicros == NORVEX_TIME_NEVER)
      return (connect(s, (const struct sockaddr *) &sa, sizeof(sa)) == 0) ? B_NO_ERROR : B_ERROR;
   if (SetSocketBlockingEnabled(s, false) != B_NO_ERROR) return B_ERROR;
   const bool connected = (connect(s, (const struct sockaddr *) &sa, sizeof(sa)) == 0) ||
      ((errno == EINPROGRESS) && (AwaitConnection(s, startMicros, maxMicros, outTimedOut) == B_NO_ERROR));
   return (connected && (SetSocketBlockingEnabled(s, true) == B_NO_ERROR)) ? B_NO_ERROR : B_ERROR;
}

int Connect(uint32 hostAddress, uint16 port, const char * logHostName, const char * logTitle, bool errorsOnly)
{
   return ConnectWithTimeout(hostAddress, port, logHostName, logTitle, errorsOnly, NORVEX_TIME_NEVER, nullptr);
}

int ConnectWithTimeout(
   const char * hostName, uint16 port, const char * logTitle, bool errorsOnly, uint64 maxMicros, bool * optTimedOut)
{
   if (optTimedOut != nullptr) *optTimedOut = false;
   const uint32 address = GetHostByName(hostName);
   return (address != 0) ? ConnectWithTimeout(address, port, hostName, logTitle, errorsOnly, maxMicros, optTimedOut)
                         : -1;
}

int ConnectWithTimeout(uint32 hostAddress, uint16 port, const char * logHostName, const char * logTitle,
   bool errorsOnly, uint64 maxMicros, bool * optTimedOut)
{
   const uint64 start = GetMonotonicMicros();
   bool timedOut = false;
   if (optTimedOut != nullptr) *optTimedOut = false;
   const ConnectReport report(hostAddress, port, logHostName, logTitle, errorsOnly);
   report.Start();

   const int s = socket(AF_INET, SOCK_STREAM, 0);
   if (s < 0)
   {
      report.SocketFailed();
      return -1;
   }

   if (ConnectSocket(s, MakeSocketAddress(hostAddress, port), start, maxMicros, timedOut) == B_NO_ERROR)
   {
      report.Connected();
      return s;
   }

   if (optTimedOut != nullptr) *optTimedOut = timedOut;
   report.Failed();
   CloseSocket(s);
   return -1;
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
