// One client's conversation with nodeserver, apart from its socket.
//
// The session keeps the client's query and sync requests in arrival order and answers them in
// that order. A query's answer (the nodes matching each of its "!SnKy" patterns, in tree order)
// is produced piece by piece: each call of ProduceNextMessage does at most about
// SESSION_WORK_PER_CALL units of work and hands out at most one result message of bounded
// size, so the server asks for the next piece only when the client's connection has taken the
// previous ones, the memory held for one client stays at a few result messages however many
// nodes match, and no pattern holds up the server's other clients for long. A unit is one step
// of the pattern matcher (one name byte against one pattern token); looking at a node, starting
// a pattern and adding a node to a result are charged in the same unit. One long name against
// one long pattern segment can take millions of steps, so a match that runs out of budget is
// suspended and goes on in the next call. The walk keeps the path of the node it stands on in
// a buffer (the tree stores only segments), so a result names each node by its whole path.
// A sync request is answered when it reaches the head, which is after every result of the
// requests before it; the reply is the request itself with its what code changed, so a
// client's own fields come back with it. Taken as its bytes (HandleIncomingRequest), a sync
// request is kept as those bytes, and the reply is them exactly, with only the what code
// changed; taken as a Message, the reply holds what that Message holds (Unflatten keeps a
// name and a string only up to a NUL, drops the bytes after a string item, and keeps only
// the last entry of a repeated name).
//
// With a hub (the second constructor), the hub's requests are answered in their turn too:
// set, remove, unwatch and status by the hub at once; a watch by filing its patterns with the
// hub (the client's events are held from then on), walking them as a query's (the pieces are
// watch snapshots, and a node that changed after the watch began is left out: its event
// follows), then the success reply as the marker, after which the caller releases the held
// events (TakeReleaseDue). A set taken as its bytes (HandleIncomingRequest) while every request
// before it is answered already is applied there and then, read from its bytes, and its reply
// waits in its place; behind an unanswered request it waits as a Message for its turn. A
// message with any other what code gets an error reply. Nodes may
// go while a walk is paused: the walk is registered with the tree (BeginWalk), so what it
// holds stays readable, and it skips what is gone.
//
// Results are written, node by node, straight into flattened bytes with a MessageWriter (one
// field of TYPE_MESSAGE per node, named by its path, holding the node's payload or, for a node
// without one, an empty message), and handed out as PreflattenedMessages: the bytes are those
// Message::Flatten gives for a Message holding the same fields, and a gateway sends them as
// they are. The writer is lent by the shared pools (nodeserver/ResultPools.h) while a result
// is being filled, and the messages come from there too, so a session holds neither between
// results and a warm server allocates nothing per result. A name is written once per result:
// a node that a later pattern of the same query matches again, after other nodes, starts the
// next result (one matched again right after itself joins its own field, as Message's Add
// would have it).
//
// Threads: one thread at a time; the tree (and the hub) must outlive the session.
#ifndef NODESERVER_CLIENTSESSION_H
#define NODESERVER_CLIENTSESSION_H

#include "norvex/message/Message.h"
#include "norvex/message/MessageFieldName.h"
#include "norvex/nodequery/NodeQuery.h"
#include "norvex/nodequery/PathPattern.h"
#include "norvex/util/Queue.h"
#include "programs/nodeserver/NodeTree.h"

namespace norvex {

class Hub;
class HubClient;
class MessageView;
class MessageViewReader;
class MessageWriter;

// Limits of one piece of work. A result is handed out once it holds this many nodes or its
// flattened size has reached the byte limit (plus at most one node more).
static const uint32 SESSION_MAX_NODES_PER_RESULT = 256;
static const uint32 SESSION_MAX_RESULT_BYTES = 32 * 1024;
// The work one call may do, in matcher steps; a call stops at the first unit of work past it.
static const uint32 SESSION_WORK_PER_CALL = 256 * 1024;
// What else is charged: looking at a node (or looking a literal segment up, or starting a
// pattern, each plus a unit per byte of the name or pattern), and adding a node to a result
// (plus a unit per byte of its path).
static const uint32 SESSION_VISIT_COST = 16;
static const uint32 SESSION_RESULT_NODE_COST = 256;
// Requests kept waiting; the server stops reading from a client that has this many.
static const uint32 SESSION_MAX_PENDING_REQUESTS = 16;

class ClientSession {
public:
   // A session that only reads tree, which must not change while it lives; the hub's requests
   // get error replies (unknown request).
   explicit ClientSession(const NodeTree & tree);
   // A session of client on the hub's tree, which may change between any two calls.
   ClientSession(Hub & hub, HubClient & client);
   ~ClientSession();

   // Takes one message from the client into the queue of requests (a null one is dropped).
   // Returns -1 only when memory runs out (the message is dropped).
   status_t HandleIncomingMessage(const Ref<Message> & message);

   // Takes one request as the bytes it came in, a view the server's reader checked (the bytes
   // need not outlive the call): a sync request is kept as a copy of them, so that its reply is
   // those bytes with only the what code changed; a set with nothing unanswered before it is
   // applied from them (see the top); a query is unflattened (its walk reads the patterns from
   // a Message), and so is anything else, which is then taken as HandleIncomingMessage takes
   // it. -1 only when memory runs out.
   status_t HandleIncomingRequest(const MessageView & request);

   // Whether the requests waiting are below SESSION_MAX_PENDING_REQUESTS.
   bool WantsMoreRequests() const { return _requests.GetNumItems() < SESSION_MAX_PENDING_REQUESTS; }

   // Whether a request is waiting to be answered (or partly answered).
   bool HasWork() const { return (_requests.GetNumItems() > 0) || (_pendingMarker() != nullptr); }

   // Whether the message last produced was a watch's marker, after which the client's held
   // events are to be released (true once per marker).
   bool TakeReleaseDue()
   {
      const bool ret = _releaseDue;
      _releaseDue = false;
      return ret;
   }

   // Works on the oldest request. Sets outMessage to the next message for the client, or to
   // null when the bounded work of this call produced none yet (call again while HasWork()).
   // A result is a PreflattenedMessage: its fields are in its flattened bytes (an empty
   // Message to everything but a gateway); a sync reply is the request itself (for one taken
   // as bytes, a PreflattenedMessage of them). Returns -1
   // when memory runs out; the session should then be dropped.
   status_t ProduceNextMessage(Ref<Message> & outMessage);

   // Requests waiting, the one being answered included (for tests and diagnostics).
   uint32 GetNumPendingRequests() const { return _requests.GetNumItems(); }

   // The units of work the last ProduceNextMessage call was charged (for tests and diagnostics).
   uint32 GetWorkOfLastCall() const { return _work; }

private:
   ClientSession(const ClientSession &) = delete;
   ClientSession & operator=(const ClientSession &) = delete;

   struct WalkFrame {
      WalkFrame() : node(nullptr), next(nullptr), pathLength(0), looked(false) {}
      WalkFrame(const ServerNode * n, const ServerNode * first, uint32 length)
         : node(n), next(first), pathLength(length), looked(false)
      {}
      const ServerNode * node;  // the node whose children are being visited
      const ServerNode * next;  // the next child to visit (wildcard segment); null when done
      uint32 pathLength;  // bytes of node's path at the start of _path
      bool looked;  // literal segment: the child has been looked up
   };

   // Compiles pattern number index of the head query and readies the walk. -1 when the query
   // has no such pattern; 0 otherwise (with an empty walk for a pattern that matches nothing).
   status_t StartPattern(const Message & query, uint32 index, bool & outOutOfMemory);
   // Adds child (whose parent's path is the first parentLength bytes of _path) to the result
   // being written, opening one if none is; sets outFull when it should be handed out. When
   // the result cannot take the node (its name is in it already), the node becomes
   // _pendingNode, for the next result, and outFull is set. -1 when memory runs out.
   status_t AddToResult(uint32 parentLength, const ServerNode & child, bool & outFull);
   // Writes the node's field (its path is the length bytes at _path) into the open result.
   status_t WriteNode(const ServerNode & node, uint32 length);
   // Writes payload as the next nested message of the field name. -1 when memory runs out or
   // the writer refuses the name (the result is then as it was), or when it refuses what lies
   // inside the payload (a payload too deep to nest here: the result is then beyond repair).
   status_t WritePayload(const MessageFieldName & name, const Message & payload);
   // Finishes the open result and hands it out (its writer goes back to the pool). -1 when
   // memory runs out.
   status_t HandOutResult(Ref<Message> & outMessage);
   // Answers a request the hub handles at once (or an unknown one); -1 when memory runs out.
   status_t AnswerAtOnce(const Message & request, Ref<Message> & outMessage);
   // Begins the head query or watch; -1 when memory runs out. outAnswered: a watch that was
   // refused, its error reply in outMessage.
   status_t BeginRequest(const Message & request, Ref<Message> & outMessage, bool & outAnswered);
   // The head query or watch is done: its walk is unregistered; a watch's marker is made.
   status_t EndRequest(const Message & request);
   // Makes _path hold at least needed bytes, keeping what it holds. -1 when memory runs out.
   status_t EnsurePathRoom(uint32 needed);

   // Whether every request waiting has its answer made already (none, or sets applied and
   // sync requests taken on arrival), so that one arriving now may be answered at once.
   bool AllAnswered() const;
   // Queues an answer made on arrival behind the answered ones (AllAnswered() holds).
   status_t AddAnswered(const Ref<Message> & answer);
   // Drops the head of _requests.
   void RemoveHead();

   const NodeTree & _tree;
   NodeTree * _liveTree;  // with a hub: the same tree, which changes
   Hub * _hub;
   HubClient * _client;
   Queue<Ref<Message>> _requests;

   // The walk of the head request, as registered with the live tree.
   bool _walkRegistered;
   bool _snapshot;  // the head request is a watch
   uint64 _walkToken;
   uint32 _snapshotNodes;
   bool _hasRequestId;
   int32 _requestId;
   Ref<Message> _pendingMarker;  // a watch's marker, due after its last snapshot piece
   bool _releaseDue;

   // State of the query at the head of _requests.
   bool _queryStarted;
   uint32 _patternIndex;
   PathPattern _pattern;
   Queue<WalkFrame> _walk;
   const ServerNode * _matching;  // the child whose match was suspended, or null
   PathPattern::MatchProgress _progress;  // how far that match has come
   char * _path;  // the walk's path, room for the tree's longest
   uint32 _pathSize;

   MessageWriter * _writer;  // lent while a result is open, else null
   uint32 _resultNodes;
   const ServerNode * _pendingNode;  // the next result's first node, or null
   uint32 _pendingParentLength;
   uint32 _work;  // charged in the current (or last) call

   // For nodes with payloads (made when the first one is met): the payload's flattened bytes
   // and the reader that walks them into the result.
   MessageViewReader * _payloadReader;
   uint8 * _payloadBytes;
   uint32 _payloadCapacity;

   // Bit i: request i from the head of _requests is answered already, its answer in its place.
   uint32 _answered;
};

}  // namespace norvex

#endif
