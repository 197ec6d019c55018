// server_rate: the load generator of bench/server_vs_redis.sh, for nodeserver's side.
//
//    server_rate --port P [--connections 50] [--pipeline 16] [--seconds 5] [--mode sync|query]
//                [--pattern /*/*] [--ca FILE]
//    server_rate --port P --idle N [--ask [--resp]]
//
// Rate mode keeps `pipeline` requests in flight on each connection (a sync request, or a node
// query followed by a sync request, counted as one request, as redis-benchmark counts one
// KEYS) and prints the requests answered per second after a one-second warm-up. It is built
// to cost as little as redis-benchmark does per request: one thread, epoll, requests
// flattened once, answers counted from their frame headers and what codes, never unflattened.
// With --ca each connection speaks TLS (TLSSocketDataIO, the server verified against the CAs
// in FILE and the address 127.0.0.1), handshakes done before the clock starts, as
// redis-benchmark --tls does; requests are written in one Write per batch and answers read
// in chunks of 256 KB, as over a plain socket.
// Idle mode opens N connections (from 127.0.0.2 up, 1000 per source address), with --ask
// sends one sync request on each (with --resp a RESP PING, for redis-server) and waits for
// every reply, prints "ready" and holds them until its standard input closes; the script reads
// the server's memory meanwhile.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "norvex/io/TLSSocketDataIO.h"
#include "norvex/message/Message.h"
#include "norvex/nodequery/NodeQuery.h"
#include "norvex/support/ByteOrder.h"
#include "norvex/system/SetupSystem.h"

using namespace norvex;

namespace {

double Now()
{
   struct timespec t;
   clock_gettime(CLOCK_MONOTONIC, &t);
   return (double) t.tv_sec + (double) t.tv_nsec / 1e9;
}

std::string Frame(const Message & m)
{
   std::string bytes(8 + m.FlattenedSize(), '\0');
   uint8 * p = (uint8 *) &bytes[0];
   m.Flatten(p + 8);
   WriteLE32(p, m.FlattenedSize());
   WriteLE32(p + 4, 0x456E6330);  // 'Enc0'
   return bytes;
}

int ConnectTo(uint16_t port, uint32_t source)
{
   const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (s < 0) return -1;
   const int on = 1;
   (void) setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
   struct sockaddr_in sa;
   memset(&sa, 0, sizeof(sa));
   sa.sin_family = AF_INET;
   if (source != 0)
   {
      sa.sin_addr.s_addr = htonl(source);
      if (bind(s, (struct sockaddr *) &sa, sizeof(sa)) != 0)
      {
         close(s);
         return -1;
      }
   }
   sa.sin_port = htons(port);
   sa.sin_addr.s_addr = htonl(0x7F000001);
   if (connect(s, (struct sockaddr *) &sa, sizeof(sa)) != 0)
   {
      close(s);
      return -1;
   }
   return s;
}

struct Connection {
   int socket = -1;
   Ref<TLSSocketDataIO> tls;  // null: plaintext
   std::string in;  // bytes of an unfinished frame
   std::string out;  // requests not yet taken by the socket
   bool wantsWrite = false;
};

// Sends what out holds; 0, or -1 when the connection failed.
int Flush(int epoll, Connection & c)
{
   if (c.tls())
   {
      c.tls->FlushOutput();
      while (!c.out.empty())
      {
         const int32 w = c.tls->Write(c.out.data(), (uint32) c.out.size());
         if (w < 0) return -1;
         if (w == 0) break;
         c.out.erase(0, (size_t) w);
      }
   }
   while ((!c.tls()) && (!c.out.empty()))
   {
      const ssize_t w = send(c.socket, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (w < 0)
      {
         if ((errno == EAGAIN) || (errno == EINTR)) break;
         return -1;
      }
      c.out.erase(0, (size_t) w);
   }
   const bool wants = (!c.out.empty()) || (c.tls() && c.tls->WantsWritable());
   if (wants != c.wantsWrite)
   {
      struct epoll_event ev;
      ev.events = EPOLLIN | (wants ? (uint32_t) EPOLLOUT : 0u);
      ev.data.ptr = &c;
      (void) epoll_ctl(epoll, EPOLL_CTL_MOD, c.socket, &ev);
      c.wantsWrite = wants;
   }
   return 0;
}

// Reads what the socket has and counts the sync replies in it; -1 when the connection ended.
int ReadReplies(Connection & c, uint64_t & replies)
{
   static char buf[256 * 1024];
   for (;;)
   {
      ssize_t r;
      if (c.tls())
      {
         r = c.tls->Read(buf, sizeof(buf));
         if (r < 0) return -1;
         if (r == 0) return 0;
      }
      else
      {
         r = recv(c.socket, buf, sizeof(buf), 0);
         if (r == 0) return -1;
         if (r < 0) return ((errno == EAGAIN) || (errno == EINTR)) ? 0 : -1;
      }
      c.in.append(buf, (size_t) r);
      size_t at = 0;
      while (c.in.size() - at >= 16)
      {
         const uint8 * h = (const uint8 *) c.in.data() + at;
         const uint32 body = ReadLE32(h);
         if (c.in.size() - at < 8 + (size_t) body) break;
         if (ReadLE32(h + 12) == SYNC_REPLY_WHAT) replies++;
         at += 8 + body;
      }
      c.in.erase(0, at);
      if ((size_t) r < sizeof(buf)) return 0;
   }
}

int RunRate(
   uint16_t port, int connections, int pipeline, double seconds, const std::string & request, const TLSContextRef & tls)
{
   const int epoll = epoll_create1(EPOLL_CLOEXEC);
   std::vector<Connection> conns((size_t) connections);
   for (Connection & c : conns)
   {
      if (tls())
      {
         String error;
         c.tls = ConnectTLS(tls, "127.0.0.1", port, 10000000, error);
         if (!c.tls())
         {
            fprintf(stderr, "server_rate: TLS failed: %s\n", error.Cstr());
            return 1;
         }
         c.socket = c.tls->GetSelectSocket();
      }
      else c.socket = ConnectTo(port, 0);
      if (c.socket < 0)
      {
         fprintf(stderr, "server_rate: cannot connect: %s\n", strerror(errno));
         return 1;
      }
      (void) fcntl(c.socket, F_SETFL, O_NONBLOCK);
      struct epoll_event ev;
      ev.events = EPOLLIN;
      ev.data.ptr = &c;
      (void) epoll_ctl(epoll, EPOLL_CTL_ADD, c.socket, &ev);
      for (int i = 0; i < pipeline; i++) c.out += request;
      if (Flush(epoll, c) != 0) return 1;
   }
   uint64_t replies = 0, countedFrom = 0;
   const double start = Now();
   double measureFrom = 0;
   struct epoll_event events[256];
   for (;;)
   {
      const double now = Now();
      if ((measureFrom == 0) && (now - start >= 1.0))
      {
         measureFrom = now;
         countedFrom = replies;
      }
      if ((measureFrom != 0) && (now - measureFrom >= seconds)) break;
      const int n = epoll_wait(epoll, events, 256, 100);
      for (int i = 0; i < n; i++)
      {
         Connection & c = *(Connection *) events[i].data.ptr;
         if (events[i].events & EPOLLIN)
         {
            const uint64_t before = replies;
            if (ReadReplies(c, replies) != 0)
            {
               fprintf(stderr, "server_rate: the server closed a connection\n");
               return 1;
            }
            for (uint64_t k = before; k < replies; k++) c.out += request;
         }
         if (Flush(epoll, c) != 0) return 1;
      }
   }
   const double elapsed = Now() - measureFrom;
   printf("%.0f\n", (double) (replies - countedFrom) / elapsed);
   return 0;
}

int RunIdle(uint16_t port, int count, bool ask, bool resp, const std::string & request)
{
   std::vector<int> sockets;
   for (int i = 0; i < count; i++)
   {
      const int s = ConnectTo(port, 0x7F000002 + (uint32_t) (i / 1000));
      if (s < 0)
      {
         fprintf(stderr, "server_rate: connection %d failed: %s\n", i, strerror(errno));
         return 1;
      }
      sockets.push_back(s);
   }
   if (ask)
   {
      for (int s : sockets)
      {
         if (send(s, request.data(), request.size(), MSG_NOSIGNAL) != (ssize_t) request.size()) return 1;
      }
      for (int s : sockets)
      {
         if (resp)
         {
            char pong[16];
            if (recv(s, pong, sizeof(pong), 0) <= 0) return 1;  // "+PONG\r\n" arrives in one piece
            continue;
         }
         Connection c;
         c.socket = s;
         uint64_t replies = 0;
         while (replies == 0)
         {
            if (ReadReplies(c, replies) != 0) return 1;
         }
      }
   }
   printf("ready\n");
   fflush(stdout);
   char b;
   while (read(0, &b, 1) > 0)
   {}
   for (int s : sockets) close(s);
   return 0;
}

}  // namespace

int main(int argc, char ** argv)
{
   CompleteSetupSystem css;
   uint16_t port = 0;
   int connections = 50, pipeline = 16, idle = 0;
   double seconds = 5;
   bool ask = false, resp = false;
   std::string mode = "sync", pattern = "/*/*", ca;
   for (int i = 1; i < argc; i++)
   {
      const std::string a = argv[i];
      const char * v = (i + 1 < argc) ? argv[i + 1] : "";
      if (a == "--port") port = (uint16_t) atoi(v), i++;
      else if (a == "--connections") connections = atoi(v), i++;
      else if (a == "--pipeline") pipeline = atoi(v), i++;
      else if (a == "--seconds") seconds = atof(v), i++;
      else if (a == "--mode") mode = v, i++;
      else if (a == "--pattern") pattern = v, i++;
      else if (a == "--idle") idle = atoi(v), i++;
      else if (a == "--ca") ca = v, i++;
      else if (a == "--ask") ask = true;
      else if (a == "--resp") resp = true;
      else
      {
         fprintf(stderr, "server_rate: unknown argument %s\n", a.c_str());
         return 2;
      }
   }
   Message sync(SYNC_REQUEST_WHAT), query(QUERY_WHAT);
   if (query.AddString(QUERY_PATTERN_FIELD, pattern.c_str()) != B_NO_ERROR) return 1;
   const std::string request = (mode == "query") ? Frame(query) + Frame(sync) : Frame(sync);
   if (idle > 0) return RunIdle(port, idle, ask, resp, resp ? std::string("*1\r\n$4\r\nPING\r\n") : Frame(sync));
   TLSContextRef tls;
   if (!ca.empty())
   {
      String error;
      tls = TLSContext::CreateClient(ca.c_str(), nullptr, nullptr, error);
      if (!tls())
      {
         fprintf(stderr, "server_rate: %s\n", error.Cstr());
         return 1;
      }
   }
   return RunRate(port, connections, pipeline, seconds, request, tls);
}
