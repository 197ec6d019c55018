#include "norvex/nodeserver/NodeServer.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include "norvex/io/TCPSocketDataIO.h"
#include "norvex/log/SysLog.h"
#include "norvex/net/SocketHelpers.h"
#include "norvex/server/StopSignals.h"

namespace norvex {

// Connections accepted in one pass, so that a flood of them cannot starve the clients.
static const uint32 ACCEPTS_PER_PASS = 64;
// Result rounds (produce up to the watermark, then write) given to one client in one pass.
static const uint32 OUTPUT_ROUNDS_PER_PASS = 8;
// How long accepting pauses after the system refused a descriptor (too many open files).
static const uint64 ACCEPT_PAUSE_MICROS = 100 * 1000;

status_t ServerGateway::GetBodySize(const uint8 * header, uint32 & outBodySize) const
{
   uint32 size = 0;
   if (MessageIOGateway::GetBodySize(header, size) != B_NO_ERROR) return B_ERROR;
   if (size > _maxBodySize) return B_ERROR;
   outBodySize = size;
   return B_NO_ERROR;
}

struct NodeServer::Client {
   Client(const NodeTree & tree, int s) : gateway(NODESERVER_MAX_REQUEST_BYTES), session(tree), socket(s), outputWaitingSince(0) {}

   ServerGateway gateway;
   ClientSession session;
   int socket;            // owned by the gateway's stream; kept for the descriptor sets
   String name;           // for log lines: "#7 (127.0.0.1)"
   uint64 outputWaitingSince;  // last progress while output waits; 0 when nothing waits
};

NodeServer::NodeServer(const NodeTree & tree)
   : _tree(tree), _listenSocket(-1), _port(0), _acceptPausedUntil(0), _lastRefusalWarning(0), _nextClientNumber(1),
     _stallLimit(NORVEX_TIME_NEVER)
{
}

NodeServer::~NodeServer()
{
   for (uint32 i = 0; i < _clients.GetNumItems(); i++) delete _clients[i];
   _clients.Clear();
   CloseSocket(_listenSocket);
}

status_t NodeServer::Listen(uint16 port)
{
   uint16 actual = 0;
   const int s = CreateAcceptingSocket(port, 1024, &actual, 0);  // room for a burst of connections
   if (s < 0) {
      LogTime(LOG_ERROR, "Could not listen on port %u: %s\n", (unsigned) port, strerror(errno));
      return B_ERROR;
   }
   // Accepting must not block when a connection vanishes between select and accept.
   if (SetSocketBlockingEnabled(s, false) != B_NO_ERROR) {
      LogTime(LOG_ERROR, "Could not make the listening socket non-blocking\n");
      CloseSocket(s);
      return B_ERROR;
   }
   if (s >= FD_SETSIZE) {
      LogTime(LOG_ERROR, "The listening socket's descriptor %i is beyond select's limit\n", s);
      CloseSocket(s);
      return B_ERROR;
   }
   CloseSocket(_listenSocket);
   _listenSocket = s;
   _port = actual;
   return B_NO_ERROR;
}

void NodeServer::AcceptNewClients(uint64 now)
{
   for (uint32 n = 0; n < ACCEPTS_PER_PASS; n++) {
      const int s = Accept(_listenSocket);
      if (s < 0) {
         const int e = errno;
         if ((e == EAGAIN) || (e == EWOULDBLOCK)) return;
         if ((e == EINTR) || (e == ECONNABORTED) || (e == EPROTO)) continue;
         // Out of descriptors or memory: the connection stays queued; try again a little later
         // instead of spinning on a listening socket that stays readable.
         LogTime(LOG_WARNING, "Could not accept a connection: %s; pausing accepts\n", strerror(e));
         _acceptPausedUntil = now + ACCEPT_PAUSE_MICROS;
         return;
      }
      if (s >= FD_SETSIZE) {
         // At most one warning a second, so that a flood of connections cannot flood the log.
         const bool warn = (_lastRefusalWarning == 0) || (now - _lastRefusalWarning >= 1000000);
         if (warn) _lastRefusalWarning = now;
         LogTime(warn ? LOG_WARNING : LOG_DEBUG, "Refused a connection: descriptor %i is beyond select's limit of %i\n", s, (int) FD_SETSIZE);
         CloseSocket(s);
         continue;
      }

      Client * c = new (std::nothrow) Client(_tree, s);
      TCPSocketDataIO * io = (c != NULL) ? new (std::nothrow) TCPSocketDataIO(s, false) : NULL;
      if (io == NULL) {
         NORVEX_OUT_OF_MEMORY("nodeserver/NodeServer");
         delete c;
         CloseSocket(s);
         continue;
      }
      c->gateway.SetDataIO(Ref<DataIO>(io));  // the stream owns the socket from here on
      if (_clients.AddTail(c) != B_NO_ERROR) {
         delete c;
         continue;
      }
      c->name << "#" << (int) _nextClientNumber++ << " (" << Inet_NtoA(GetPeerIPAddress(s)) << ")";
      LogTime(LOG_DEBUG, "Client %s connected; %lu clients\n", c->name.Cstr(), (unsigned long) _clients.GetNumItems());
   }
}

bool NodeServer::IsRunnable(const Client & c) const
{
   return c.session.HasWork() && (c.gateway.GetOutgoingMessageQueue().GetNumItems() < CLIENT_OUTGOING_WATERMARK);
}

uint64 NodeServer::GetStallLimit(const Client & c) const
{
   return (_stallLimit != NORVEX_TIME_NEVER) ? _stallLimit : c.gateway.GetOutputStallLimit();
}

bool NodeServer::ServeClient(Client & c, bool readable, uint64 now, const char * & outReason)
{
   if (readable) {
      const int32 got = c.gateway.DoInput(CLIENT_INPUT_BYTES_PER_PASS);
      // Complete messages are taken even when the same call met an error after them.
      Ref<Message> msg;
      while (c.gateway.GetNextIncomingMessage(msg) == B_NO_ERROR) {
         if (c.session.HandleIncomingMessage(msg) != B_NO_ERROR) {
            outReason = "out of memory for its requests";
            return false;
         }
      }
      if ((got < 0) || c.gateway.IsHosed()) {
         outReason = "the connection closed, failed, or carried a frame that was refused";
         return false;
      }
   }

   bool progressed = false;
   for (uint32 round = 0; round < OUTPUT_ROUNDS_PER_PASS; round++) {
      while (IsRunnable(c)) {
         Ref<Message> next;
         if (c.session.ProduceNextMessage(next) != B_NO_ERROR) {
            outReason = "out of memory for its answer";
            return false;
         }
         if (next() == NULL) break;  // this call's share of work is used up
         if (c.gateway.AddOutgoingMessage(next) != B_NO_ERROR) {
            outReason = "out of memory for its answer";
            return false;
         }
      }
      if (!c.gateway.HasBytesToOutput()) break;
      const int32 wrote = c.gateway.DoOutput(NORVEX_NO_LIMIT);
      if (wrote < 0) {
         outReason = "the connection failed while writing";
         return false;
      }
      if (wrote > 0) progressed = true;
      if (c.gateway.HasBytesToOutput()) break;  // the socket takes no more for now
   }

   // The stall clock runs from the last progress while output waits; the loop wakes up when
   // it runs out, so a stalled client is dropped even when nothing else happens.
   if (!c.gateway.HasBytesToOutput()) c.outputWaitingSince = 0;
   else if (progressed || (c.outputWaitingSince == 0)) c.outputWaitingSince = now;
   else {
      const uint64 limit = GetStallLimit(c);  // all ones: no limit
      if ((limit < NORVEX_TIME_NEVER / 2) && (now - c.outputWaitingSince > limit)) {
         outReason = "its output made no progress for longer than the stall limit";
         return false;
      }
   }
   return true;
}

void NodeServer::DropClient(Client * c, const char * reason)
{
   LogTime(LOG_DEBUG, "Client %s dropped: %s\n", c->name.Cstr(), reason);
   delete c;  // the gateway releases its stream, which closes the socket
}

status_t NodeServer::Run()
{
   const int stopSocket = GetStopSignalSocket();
   if ((_listenSocket < 0) || (stopSocket < 0) || (stopSocket >= FD_SETSIZE)) {
      LogTime(LOG_ERROR, "The server cannot run: not listening or no signal pipe\n");
      return B_ERROR;
   }

   while (true) {
      uint64 now = GetMonotonicMicros();
      fd_set readSet, writeSet;
      FD_ZERO(&readSet);
      FD_ZERO(&writeSet);
      int maxSocket = stopSocket;
      FD_SET(stopSocket, &readSet);
      const bool accepting = (_acceptPausedUntil <= now);
      if (accepting) {
         _acceptPausedUntil = 0;
         FD_SET(_listenSocket, &readSet);
         if (_listenSocket > maxSocket) maxSocket = _listenSocket;
      }

      bool runnable = false;
      uint64 wakeAt = (accepting) ? 0 : _acceptPausedUntil;  // 0: no deadline
      for (uint32 i = 0; i < _clients.GetNumItems(); i++) {
         const Client & c = *_clients[i];
         if (c.session.WantsMoreRequests()) FD_SET(c.socket, &readSet);
         if (c.gateway.HasBytesToOutput()) {
            FD_SET(c.socket, &writeSet);
            if (c.outputWaitingSince != 0) {
               const uint64 limit = GetStallLimit(c);  // all ones: no limit
               const uint64 deadline = c.outputWaitingSince + limit + 1;
               if ((limit < NORVEX_TIME_NEVER / 2) && ((wakeAt == 0) || (deadline < wakeAt))) wakeAt = deadline;
            }
         }
         if (IsRunnable(c)) runnable = true;
         if (c.socket > maxSocket) maxSocket = c.socket;
      }

      struct timeval timeout;
      struct timeval * timeoutPointer = NULL;
      if (runnable || (wakeAt != 0)) {
         const uint64 wait = runnable ? 0 : ((wakeAt > now) ? (wakeAt - now) : 0);
         timeout.tv_sec = (time_t) (wait / 1000000);
         timeout.tv_usec = (suseconds_t) (wait % 1000000);
         timeoutPointer = &timeout;
      }

      const int ready = select(maxSocket + 1, &readSet, &writeSet, NULL, timeoutPointer);
      if (ready < 0) {
         if (errno == EINTR) continue;  // the signal pipe tells whether to stop
         LogTime(LOG_ERROR, "select() failed: %s\n", strerror(errno));
         return B_ERROR;
      }
      now = GetMonotonicMicros();

      if (FD_ISSET(stopSocket, &readSet) && (TakeStopSignal() != 0)) {
         const int sig = GetCaughtStopSignal();
         LogTime(LOG_INFO, "Caught %s; stopping with %lu clients connected\n",
                 (sig == SIGINT) ? "SIGINT" : "SIGTERM", (unsigned long) _clients.GetNumItems());
         return B_NO_ERROR;
      }

      // Clients first, then the newcomers, which are served from the next pass on.
      uint32 kept = 0;
      const uint32 count = _clients.GetNumItems();
      for (uint32 i = 0; i < count; i++) {
         Client * c = _clients[i];
         const char * reason = NULL;
         if (ServeClient(*c, FD_ISSET(c->socket, &readSet) != 0, now, reason)) _clients[kept++] = c;
         else DropClient(c, reason);
      }
      while (_clients.GetNumItems() > kept) (void) _clients.RemoveTail();

      if (accepting && FD_ISSET(_listenSocket, &readSet)) AcceptNewClients(now);
   }
}

status_t WritePortFile(const char * fileName, uint16 port)
{
   String temp(fileName);
   temp << ".tmp" << (int) getpid();
   FILE * f = fopen(temp.Cstr(), "w");
   if (f == NULL) {
      LogTime(LOG_ERROR, "Could not write the port file %s: %s\n", temp.Cstr(), strerror(errno));
      return B_ERROR;
   }
   const bool written = (fprintf(f, "%u\n", (unsigned) port) > 0);
   const bool closed = (fclose(f) == 0);
   if ((!written) || (!closed) || (rename(temp.Cstr(), fileName) != 0)) {
      LogTime(LOG_ERROR, "Could not write the port file %s: %s\n", fileName, strerror(errno));
      (void) unlink(temp.Cstr());
      return B_ERROR;
   }
   return B_NO_ERROR;
}

}  // namespace norvex
