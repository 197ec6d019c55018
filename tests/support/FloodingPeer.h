// A server that floods its one client: it accepts one connection on a free loopback port and
// sends the same bytes (whole frames) again and again, never reading, until the client goes.
// A client that reads without a bound per call never comes back from one read of it. The
// sending runs on a thread of its own, started by Start() once the client process has been
// forked; the destructor waits for it (the client's end of the connection must close).
#ifndef NORVEX_TESTS_SUPPORT_FLOODINGPEER_H
#define NORVEX_TESTS_SUPPORT_FLOODINGPEER_H

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "norvex/net/SocketHelpers.h"

namespace testsupport {

class FloodingPeer {
public:
   // repeated: the bytes sent over and over (sent in runs of about four megabytes).
   explicit FloodingPeer(const std::string & repeated) : _sent(0)
   {
      _listener = norvex::CreateAcceptingSocket(0, 5, &_port, norvex::LOCALHOST_IP);
      while (_chunk.size() < (4u << 20)) _chunk += repeated;
   }
   ~FloodingPeer()
   {
      if (_thread.joinable()) _thread.join();
      norvex::CloseSocket(_listener);
   }
   FloodingPeer(const FloodingPeer &) = delete;
   FloodingPeer & operator=(const FloodingPeer &) = delete;

   norvex::uint16 Port() const { return _port; }

   // Accepts the client (waiting at most hangGuardMillis) and floods it from a thread.
   void Start(int hangGuardMillis)
   {
      _thread = std::thread([this, hangGuardMillis] {
         struct pollfd p = {_listener, POLLIN, 0};
         if (poll(&p, 1, hangGuardMillis) <= 0) return;
         const int conn = accept(_listener, nullptr, nullptr);
         if (conn < 0) return;
         // Much in flight, so that the client's side of the connection never runs dry.
         const int bufferBytes = 8 << 20;
         (void) setsockopt(conn, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof(bufferBytes));
         while (true)
         {
            const ssize_t w = send(conn, _chunk.data(), _chunk.size(), MSG_NOSIGNAL);
            if (w <= 0) break;  // the client has gone
            _sent += (uint64_t) w;
         }
         close(conn);
      });
   }

   // Bytes sent so far.
   uint64_t Sent() const { return _sent; }

private:
   int _listener;
   norvex::uint16 _port = 0;
   std::string _chunk;
   std::thread _thread;
   std::atomic<uint64_t> _sent;
};

}  // namespace testsupport

#endif
