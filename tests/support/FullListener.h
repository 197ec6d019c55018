// A loopback listener that takes no more connections: it listens with the smallest backlog and
// never accepts, and its queue is filled at construction until one more attempt stays pending.
// While the object lives, a further connection attempt to Port() neither completes nor is
// refused (the system drops its handshake), which lets a test see a connect time out. One
// thread.
#ifndef NORVEX_TESTS_FULLLISTENER_H
#define NORVEX_TESTS_FULLLISTENER_H

#include <poll.h>

#include <vector>

#include "norvex/net/SocketHelpers.h"
#include "norvex/support/Types.h"

namespace testsupport {

class FullListener {
public:
   FullListener() : _listener(norvex::CreateAcceptingSocket(0, 0, &_port, norvex::LOCALHOST_IP)), _full(false)
   {
      // Each filler either completes (the queue had room) or stays pending: then it is full.
      for (int i = 0; (_listener >= 0) && (i < 16) && (_full == false); i++)
      {
         bool ready = false;
         const int s = norvex::ConnectAsync(norvex::LOCALHOST_IP, _port, ready);
         if (s < 0) break;
         _fillers.push_back(s);
         if (ready) continue;
         struct pollfd p = {s, POLLOUT, 0};
         _full = (poll(&p, 1, 500) == 0);
      }
   }
   ~FullListener()
   {
      for (int s : _fillers) norvex::CloseSocket(s);
      norvex::CloseSocket(_listener);
   }
   FullListener(const FullListener &) = delete;
   FullListener & operator=(const FullListener &) = delete;

   // Whether a connection attempt was seen to stay pending.
   bool IsFull() const { return _full; }
   norvex::uint16 Port() const { return _port; }

private:
   norvex::uint16 _port = 0;
   int _listener;
   bool _full;
   std::vector<int> _fillers;
};

}  // namespace testsupport

#endif
