// nodeserver's network side: one listening socket, one MessageIOGateway per client, one loop.
//
// Run waits in select on the listening socket, the stop-signal pipe and every client. A client
// is read while its session wants more requests, and written while its gateway has bytes; its
// session is asked for the next result only while fewer than CLIENT_OUTGOING_WATERMARK
// messages wait in the gateway, so answers are produced as fast as the client takes them and
// no faster. Every socket is non-blocking and each pass gives every client a bounded share, so
// a stalled client costs the others nothing. A client whose gateway refuses a frame, whose
// connection closes or fails, or whose output makes no progress for longer than the stall
// limit (by default its stream's output stall limit) is dropped (its socket closed) and the others go on.
//
// select can only watch descriptors below FD_SETSIZE; a connection that arrives on a higher
// one is closed at once with a warning (on a usual host that is after about 1000 clients).
//
// Threads: one; everything here runs on the thread that calls Run.
#ifndef NORVEX_NODESERVER_NODESERVER_H
#define NORVEX_NODESERVER_NODESERVER_H

#include "norvex/iogateway/MessageIOGateway.h"
#include "norvex/nodeserver/ClientSession.h"
#include "norvex/nodeserver/NodeTree.h"
#include "norvex/server/MonotonicClock.h"
#include "norvex/util/Queue.h"
#include "norvex/util/String.h"

namespace norvex {

// The largest request frame body a client may send; a larger one gets the client dropped
// before its bytes are buffered.
static const uint32 NODESERVER_MAX_REQUEST_BYTES = 64 * 1024;
// Result messages queued in a client's gateway at most (the frame being written not counted).
static const uint32 CLIENT_OUTGOING_WATERMARK = 2;
// Bytes read from one client in one pass.
static const uint32 CLIENT_INPUT_BYTES_PER_PASS = 16 * 1024;

// A MessageIOGateway that refuses frames whose body is larger than a limit.
class ServerGateway : public MessageIOGateway {
public:
   explicit ServerGateway(uint32 maxBodySize) : _maxBodySize(maxBodySize) {}
   virtual status_t GetBodySize(const uint8 * header, uint32 & outBodySize) const;

private:
   uint32 _maxBodySize;
};

class NodeServer {
public:
   // The tree must outlive the server.
   explicit NodeServer(const NodeTree & tree);
   // Drops every client and closes the listening socket.
   ~NodeServer();

   // Listens on all interfaces on port (0: the system chooses). 0, or -1 (logged).
   status_t Listen(uint16 port);
   // The port listened on, 0 before Listen.
   uint16 GetPort() const { return _port; }

   // Serves until a stop signal arrives (InstallStopSignalHandlers must have been called).
   // Returns 0 after a stop signal, -1 (logged) when waiting fails for another reason.
   status_t Run();

   uint32 GetNumClients() const { return _clients.GetNumItems(); }

   // How long a client's output may make no progress before the client is dropped, in
   // microseconds; NORVEX_TIME_NEVER (the default) means its stream's GetOutputStallLimit().
   void SetOutputStallLimit(uint64 micros) { _stallLimit = micros; }

private:
   NodeServer(const NodeServer &) = delete;
   NodeServer & operator=(const NodeServer &) = delete;

   struct Client;

   void AcceptNewClients(uint64 now);
   // Reads, answers and writes for one client; false when it is to be dropped (outReason set).
   bool ServeClient(Client & client, bool readable, uint64 now, const char * & outReason);
   void DropClient(Client * client, const char * reason);
   // Whether the client has answers to produce and room in its gateway for them.
   bool IsRunnable(const Client & client) const;
   // The stall limit that applies to the client; all ones for none.
   uint64 GetStallLimit(const Client & client) const;

   const NodeTree & _tree;
   int _listenSocket;
   uint16 _port;
   uint64 _acceptPausedUntil;  // monotonic microseconds; 0 when accepting
   uint64 _lastRefusalWarning; // when a refused connection was last logged as a warning
   uint32 _nextClientNumber;
   uint64 _stallLimit;
   Queue<Client *> _clients;
};

// Writes the port as decimal text and a line end to fileName, through a temporary file that
// is renamed into place, so that a reader never sees a partial number. 0, or -1 (logged).
status_t WritePortFile(const char * fileName, uint16 port);

}  // namespace norvex

#endif
