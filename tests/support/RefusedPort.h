// A loopback port that refuses connections: a TCP socket bound to 127.0.0.1 on a port the
// system chose but never listening, so connecting to it is refused and nothing else can take
// the port while the object lives. Port() is 0 when the socket could not be set up. One thread.
#ifndef NORVEX_TESTS_REFUSEDPORT_H
#define NORVEX_TESTS_REFUSEDPORT_H

#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "norvex/net/SocketHelpers.h"
#include "norvex/support/Types.h"

namespace testsupport {

class RefusedPort {
public:
   RefusedPort() : _fd(socket(AF_INET, SOCK_STREAM, 0)), _port(0)
   {
      struct sockaddr_in sa;
      memset(&sa, 0, sizeof(sa));
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(norvex::LOCALHOST_IP);
      socklen_t len = sizeof(sa);
      if ((_fd >= 0) && (bind(_fd, (struct sockaddr *) &sa, sizeof(sa)) == 0) &&
         (getsockname(_fd, (struct sockaddr *) &sa, &len) == 0))
         _port = ntohs(sa.sin_port);
   }
   ~RefusedPort() { norvex::CloseSocket(_fd); }
   RefusedPort(const RefusedPort &) = delete;
   RefusedPort & operator=(const RefusedPort &) = delete;

   norvex::uint16 Port() const { return _port; }

private:
   int _fd;
   norvex::uint16 _port;
};

}  // namespace testsupport

#endif
