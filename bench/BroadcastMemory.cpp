// broadcast_memory: what one message broadcast to many sessions costs the server's heap.
//
//    broadcast_memory [--sessions 1000]
//
// A server on the core with that many sessions whose peers never read gets one message of
// 1 KB, then one of 1 MB, through BroadcastToAll. The heap in use (glibc's mallinfo2) is read
// before each broadcast, right after it (every session holds the message queued) and after
// the loop has written what the sockets take (each session then holds the rest of a frame
// half written, or nothing when the kernel took it all). Printed: the growth, and the growth
// beyond the one copy the broadcast makes, divided by the sessions: what each session costs.
#include <malloc.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "norvex/net/SocketHelpers.h"
#include "norvex/server/MessageServer.h"
#include "norvex/system/SetupSystem.h"

using namespace norvex;

namespace {

class Quiet : public ServerSession {
public:
   void MessageReceived(const Ref<Message> &) override {}
};

class Server : public MessageServer {
public:
   ServerSession * CreateSession(uint32) override { return new (std::nothrow) Quiet; }
   ~Server() override { EndAllSessions(); }
};

long long HeapInUse()
{
   const struct mallinfo2 m = mallinfo2();
   return (long long) (m.uordblks + m.hblkhd);
}

void Measure(Server & server, uint32 bodyBytes, int sessions)
{
   Ref<Message> m = GetMessageFromPool(1);
   if (m()->AddString("t", std::string(bodyBytes, 'b').c_str()) != B_NO_ERROR) exit(1);
   const long long message = (long long) m()->FlattenedSize();
   const long long before = HeapInUse();
   const uint32 sent = server.BroadcastToAll(m);
   const long long queued = HeapInUse();  // the message given is still held by this caller
   for (int i = 0; i < 50; i++) (void) server.RunOnce(1000);
   const long long written = HeapInUse();
   m.Reset();
   printf("%8lld-byte message to %u sessions: +%lld B queued (%.1f B per session beyond the message), "
          "+%lld B once written as far as the sockets take (%.1f B per session); %llu B still queued\n",
      message, (unsigned) sent, queued - before, (double) (queued - before - message) / sessions, written - before,
      (double) (written - before - message) / sessions, (unsigned long long) server.GetTotalOutputBytes());
}

}  // namespace

int main(int argc, char ** argv)
{
   CompleteSetupSystem css;
   int sessions = 1000;
   if ((argc == 3) && (strcmp(argv[1], "--sessions") == 0)) sessions = atoi(argv[2]);
   (void) RaiseDescriptorLimit((uint32) (2 * sessions + 100));
   Server server;
   server.SetOutputStallLimit(NORVEX_TIME_NEVER);
   server.SetMaxSessionsPerAddress((uint32) sessions);
   if (server.Listen(0, LOCALHOST_IP) != B_NO_ERROR) return 1;
   std::vector<int> peers;
   for (int i = 0; i < sessions; i++)
   {
      const int s = socket(AF_INET, SOCK_STREAM, 0);
      struct sockaddr_in sa;
      memset(&sa, 0, sizeof(sa));
      sa.sin_family = AF_INET;
      sa.sin_port = htons(server.GetPort());
      sa.sin_addr.s_addr = htonl(LOCALHOST_IP);
      // A small window, so that the kernel takes little of what the server writes.
      const int small = 4096;
      (void) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
      if ((s < 0) || (connect(s, (struct sockaddr *) &sa, sizeof(sa)) != 0)) return 1;
      peers.push_back(s);
      if (i % 64 == 63) (void) server.RunOnce(0);
   }
   while (server.GetNumSessions() < (uint32) sessions) (void) server.RunOnce(1000);
   for (int i = 0; i < 20; i++) (void) server.RunOnce(0);
   Measure(server, 1024, sessions);
   Measure(server, 1024 * 1024, sessions);
   for (int s : peers) close(s);
   return 0;
}
