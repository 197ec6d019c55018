// One client's conversation with nodeserver, apart from its socket.
//
// The session keeps the client's query and sync requests in arrival order and answers them in
// that order. A query's answer (the nodes matching each of its "!SnKy" patterns, in tree order)
// is produced piece by piece: each call of ProduceNextMessage visits a bounded number of nodes
// and hands out at most one result message of bounded size, so the server asks for the next
// piece only when the client's connection has taken the previous ones, and the memory held for
// one client stays at a few result messages however many nodes match. A sync request is
// answered when it reaches the head, which is after every result of the requests before it;
// the reply is the request itself with its what code changed, so a client's own fields come
// back with it. Messages with other what codes are dropped.
//
// Threads: one thread at a time; the tree is only read and must outlive the session.
#ifndef NORVEX_NODESERVER_CLIENTSESSION_H
#define NORVEX_NODESERVER_CLIENTSESSION_H

#include "norvex/message/Message.h"
#include "norvex/nodeserver/NodeTree.h"
#include "norvex/nodequery/NodeQuery.h"
#include "norvex/nodequery/PathPattern.h"
#include "norvex/util/Queue.h"
#include "norvex/util/String.h"

namespace norvex {

// Limits of one piece of work. A result is handed out once it holds this many nodes or its
// flattened size has reached the byte limit (plus at most one node more).
static const uint32 SESSION_MAX_NODES_PER_RESULT = 256;
static const uint32 SESSION_MAX_RESULT_BYTES = 32 * 1024;
static const uint32 SESSION_NODE_VISITS_PER_CALL = 4096;
// Requests kept waiting; the server stops reading from a client that has this many.
static const uint32 SESSION_MAX_PENDING_REQUESTS = 16;

class ClientSession {
public:
   explicit ClientSession(const NodeTree & tree);
   ~ClientSession() {}

   // Takes one message from the client: a query or sync request joins the queue of requests,
   // anything else is dropped. Returns -1 only when memory runs out (the message is dropped).
   status_t HandleIncomingMessage(const Ref<Message> & message);

   // Whether the requests waiting are below SESSION_MAX_PENDING_REQUESTS.
   bool WantsMoreRequests() const { return _requests.GetNumItems() < SESSION_MAX_PENDING_REQUESTS; }

   // Whether a request is waiting to be answered (or partly answered).
   bool HasWork() const { return _requests.GetNumItems() > 0; }

   // Works on the oldest request. Sets outMessage to the next message for the client, or to
   // null when the bounded work of this call produced none yet (call again while HasWork()).
   // Returns -1 when memory runs out; the session should then be dropped.
   status_t ProduceNextMessage(Ref<Message> & outMessage);

   // Requests waiting, the one being answered included (for tests and diagnostics).
   uint32 GetNumPendingRequests() const { return _requests.GetNumItems(); }

private:
   ClientSession(const ClientSession &) = delete;
   ClientSession & operator=(const ClientSession &) = delete;

   struct WalkFrame {
      WalkFrame() : node(NULL), nextChild(0) {}
      WalkFrame(const ServerNode * n) : node(n), nextChild(0) {}
      const ServerNode * node;  // the node whose children are being visited
      uint32 nextChild;         // index of the next child to visit
   };

   // Compiles pattern number index of the head query and readies the walk. -1 when the query
   // has no such pattern; 0 otherwise (with an empty walk for a pattern that matches nothing).
   status_t StartPattern(const Message & query, uint32 index, bool & outOutOfMemory);
   // Adds node to the result being assembled; sets outFull when it should be handed out.
   status_t AddToResult(const ServerNode & node, bool & outFull);

   const NodeTree & _tree;
   Queue<Ref<Message>> _requests;

   // State of the query at the head of _requests.
   bool _queryStarted;
   uint32 _patternIndex;
   PathPattern _pattern;
   Queue<String> _literalSegments;  // per depth: the literal name, or empty for a wildcard
   Queue<WalkFrame> _walk;

   Ref<Message> _result;
   uint32 _resultNodes;
   uint32 _resultBytes;
};

}  // namespace norvex

#endif
