// The IPv6 loopback for tests of clients: a listener on [::1] (made with the platform's calls,
// so a client's test does not depend on the server side's IPv6 support), and a host name that
// resolves to ::1 on this machine, if any does. Where the machine has no IPv6 loopback, or no
// such name, WhyNot() / the empty name say so and the test skips with that reason. One thread.
#ifndef NORVEX_TESTS_SUPPORT_IPV6LOOPBACK_H
#define NORVEX_TESTS_SUPPORT_IPV6LOOPBACK_H

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "norvex/support/Types.h"

namespace testsupport {

class Ipv6LoopbackListener {
public:
   Ipv6LoopbackListener() : _fd(socket(AF_INET6, SOCK_STREAM, 0)), _port(0)
   {
      if (_fd < 0)
      {
         _whyNot = std::string("no IPv6 sockets here: ") + strerror(errno);
         return;
      }
      struct sockaddr_in6 sa;
      memset(&sa, 0, sizeof(sa));
      sa.sin6_family = AF_INET6;
      sa.sin6_addr = in6addr_loopback;
      socklen_t len = sizeof(sa);
      if ((bind(_fd, (struct sockaddr *) &sa, sizeof(sa)) != 0) || (listen(_fd, 16) != 0) ||
         (getsockname(_fd, (struct sockaddr *) &sa, &len) != 0))
      {
         _whyNot = std::string("no IPv6 loopback (::1) on this machine: ") + strerror(errno);
         return;
      }
      _port = ntohs(sa.sin6_port);
   }
   ~Ipv6LoopbackListener()
   {
      if (_fd >= 0) close(_fd);
   }
   Ipv6LoopbackListener(const Ipv6LoopbackListener &) = delete;
   Ipv6LoopbackListener & operator=(const Ipv6LoopbackListener &) = delete;

   // 0 when there is no listener (WhyNot() tells why).
   norvex::uint16 Port() const { return _port; }
   const std::string & WhyNot() const { return _whyNot; }
   int Descriptor() const { return _fd; }

   // The next connection (blocking), or -1.
   int Accept() const { return accept(_fd, nullptr, nullptr); }

private:
   int _fd;
   norvex::uint16 _port;
   std::string _whyNot;
};

// A name the resolver gives ::1 for (and no IPv4 address, so that a client cannot reach an
// IPv4 listener by it instead), or "" when this machine has none.
inline std::string NameOfIpv6Loopback()
{
   for (const char * name : {"ip6-localhost", "ip6-loopback", "localhost6", "localhost6.localdomain6"})
   {
      struct addrinfo hints;
      memset(&hints, 0, sizeof(hints));
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      struct addrinfo * found = nullptr;
      if (getaddrinfo(name, nullptr, &hints, &found) != 0) continue;
      bool onlyLoopback = (found != nullptr);
      for (const struct addrinfo * a = found; a != nullptr; a = a->ai_next)
      {
         const bool v6Loopback = (a->ai_family == AF_INET6) &&
            IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const struct sockaddr_in6 *>(a->ai_addr)->sin6_addr);
         if (!v6Loopback) onlyLoopback = false;
      }
      freeaddrinfo(found);
      if (onlyLoopback) return name;
   }
   return "";
}

}  // namespace testsupport

#endif
