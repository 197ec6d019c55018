// NodeClient: a client of the node hub (nodeserver). It publishes nodes under the session's
// home, removes them, watches patterns and asks for the server's counters.
//
// Built on one MessageClient. Every request is answered by the server, in the order sent,
// with success or an error that says why; the client keeps the requests it is owed answers
// for in order and matches each answer to the oldest. Watch events (the snapshot of a new
// watch, its end, then each change) arrive between the answers and go to the event handler
// when one is set, else to the client's event queue (GetNextEvent).
//
// Two ways to use it:
//   blocking     SetNode, SetNodes, RemoveNodes, Watch, Unwatch, GetStatus each send one
//                request and wait, at most timeoutMicros, for its answer; events that arrive
//                meanwhile are delivered. WaitForEvents waits for the next event.
//   non-blocking SendSetNodes and the other Send calls queue a request and return at once;
//                the program waits on GetSocket() in its own loop (for writing too while
//                WantsToWrite()) and calls Pump() whenever the socket is ready, which moves
//                what it can without waiting and delivers answers (to the RequestAnswered
//                callback) and events.
// The two may be mixed: a blocking call delivers the answers of earlier Send calls too.
//
//    NodeClient client;
//    if ((client.Connect("localhost", 2960, 5000000) == B_NO_ERROR)
//        && (client.SetNode("status", payload, 5000000) == B_NO_ERROR))
//       printf("published under %s\n", client.GetHomePath()());
//
// Threads: one thread at a time. Handlers are called from the call that delivers (a blocking
// call or Pump) and must not delete the client; they may send further requests.
#ifndef NORVEX_CLIENT_NODECLIENT_H
#define NORVEX_CLIENT_NODECLIENT_H

#include "norvex/client/MessageClient.h"
#include "norvex/message/Message.h"
#include "norvex/util/Queue.h"
#include "norvex/util/String.h"

namespace norvex {

enum NodeEventType {
   NODE_EVENT_LISTED = 0,  // part of a new watch's snapshot: the node matches now
   NODE_EVENT_SYNCED,  // a watch's snapshot is complete; its changes follow (no path)
   NODE_EVENT_APPEARED,  // a new node
   NODE_EVENT_CHANGED,  // a node's payload was replaced
   NODE_EVENT_GONE  // the node went
};

// One node event of a watch. A client should take LISTED, APPEARED and CHANGED alike as
// "this node now exists with this payload": a node that changes while its watch's snapshot is
// being sent comes after the snapshot as a change, and a GONE may name a node never listed.
struct NodeEvent {
   NodeEventType type = NODE_EVENT_LISTED;
   String path;  // the node's full path ("/127.0.0.1/3/port"); empty for NODE_EVENT_SYNCED
   Ref<Message> payload;  // the node's payload (an empty message for GONE); null for SYNCED
};

// The requests a NodeClient sends.
enum NodeRequestType {
   NODE_REQUEST_SET = 0,
   NODE_REQUEST_REMOVE,
   NODE_REQUEST_WATCH,
   NODE_REQUEST_UNWATCH,
   NODE_REQUEST_STATUS,
   NODE_REQUEST_QUERY,  // a node query and its sync request
   NODE_REQUEST_SYNC  // a sync request alone
};

// How often a client that only holds its session (its nodes, its watches) should send
// something (SendSyncRequest), so that a server's idle timeout does not take it for a silent
// peer and drop it: well below nodeserver's shortest sensible --idle-timeout.
static const uint64 NODE_CLIENT_KEEPALIVE_MICROS = 20ull * 1000000;

// How a request ended, as RequestAnswered and GetLastError tell it.
struct NodeRequestResult {
   NodeRequestType type = NODE_REQUEST_SET;
   uint32 id = 0;  // as the Send call gave it
   status_t status = B_NO_ERROR;  // B_NO_ERROR: the server applied it whole
   String error;  // when refused: the server's reason ("bad path", "over quota", ...), never empty
   Ref<Message> reply;  // the server's answer as it came (NODE_REQUEST_STATUS: the counters)
};

// Receives events and answers; set with SetHandler. The default of each does nothing, so a
// program overrides what it needs.
class NodeClientHandler {
public:
   virtual ~NodeClientHandler() {}

   // One event of a watch, in the order the server applied the changes.
   virtual void NodeEventReceived(const NodeEvent & /*event*/) {}

   // The answer of a request sent with a Send call (blocking calls return theirs instead).
   virtual void RequestAnswered(const NodeRequestResult & /*result*/) {}

   // One result message of a query: its message fields are named by node paths and hold
   // their payloads. The query's end is its answer (RequestAnswered, or Query's return).
   virtual void QueryResultReceived(const Message & /*result*/) {}
};

class NodeClient {
public:
   NodeClient();
   ~NodeClient();

   // Connects as MessageClient::Connect does (nothing is logged); 0, or -1 with nothing left
   // open.
   [[nodiscard]] status_t Connect(const char * hostName, uint16 port, uint64 timeoutMicros);

   // Takes over a connected socket, whatever the result (it is closed on a failure).
   [[nodiscard]] status_t Adopt(int connectedSocket);

   // Takes over a TLS client stream whose handshake is done, as MessageClient::AdoptTLS does;
   // the connection is then as one ConnectTLS made (later failures carry the TLS cause). 0, or
   // -1 with the stream shut down.
   [[nodiscard]] status_t AdoptTLS(const Ref<TLSSocketDataIO> & stream);

   // Connects and speaks TLS as MessageClient::ConnectTLS does (nothing is logged; the
   // server's certificate is always verified against context's CAs and hostName, and the
   // handshake ends within the same time limit). 0, or -1 with nothing left open,
   // GetLastFailure() telling why (CLIENT_FAILURE_TLS_FAILED, CLIENT_FAILURE_TIMED_OUT, or a
   // failure of Connect's) and GetLastError() the transport's reason without its name ("TLS
   // handshake failed: certificate verify failed: ...", "Connection refused"). A server that
   // refuses the client's certificate may say so only on the first read under TLS 1.3: the
   // first request then fails as disconnected, its GetLastError() "disconnected: " and the
   // TLS cause.
   [[nodiscard]] status_t ConnectTLS(
      const Ref<TLSContext> & context, const char * hostName, uint16 port, uint64 timeoutMicros);

   // Closes the connection. The server drops the home and every node under it; requests still
   // owed an answer are forgotten, and queued events dropped.
   void Disconnect();

   bool IsConnected() const { return _client.IsConnected(); }
   // Whether the open connection speaks TLS.
   bool IsTLS() const { return _client.IsTLS(); }

   // The session's home ("/127.0.0.1/7"), under which its nodes live, as the answer of the
   // first set or remove told it; empty before (the server makes the home at the first set).
   const String & GetHomePath() const { return _home; }

   // ---- Blocking requests: 0 once the server has applied the request, -1 otherwise ----
   // After -1, GetLastError() says why: the server's reason, or "timed out", "disconnected",
   // "out of memory", "not connected", "malformed answer". A time-out leaves the connection
   // usable; the answer, when it comes, is then delivered to RequestAnswered. What arrived
   // behind the answer is delivered before the call returns; the answer stands even when the
   // connection ended behind it (see IsConnected).

   // Sets one node, relativePath below the home ("web/status"), to payload (a copy is sent;
   // null: an empty payload).
   status_t SetNode(const char * relativePath, const Ref<Message> & payload, uint64 timeoutMicros);

   // Sets several nodes as one request: each field of nodes of type TYPE_MESSAGE names a path
   // below the home and holds its payload (fields of other types are not sent). Applied whole
   // or not at all; no field at all only makes the home.
   status_t SetNodes(const Message & nodes, uint64 timeoutMicros);

   // Removes the nodes under the home that match pattern (relative to the home).
   status_t RemoveNodes(const char * pattern, uint64 timeoutMicros);

   // Watches the nodes whose full paths match pattern ("/*/*"): returns once the snapshot
   // (NODE_EVENT_LISTED events) and its NODE_EVENT_SYNCED have been delivered.
   status_t Watch(const char * pattern, uint64 timeoutMicros);

   // Stops the watch of pattern (as given to Watch; null: every watch); no event of it follows
   // the answer.
   status_t Unwatch(const char * pattern, uint64 timeoutMicros);

   // Sends a node query for pattern and a sync request, and returns at the sync reply, every
   // result before it having gone to QueryResultReceived (dropped without a handler).
   status_t Query(const char * pattern, uint64 timeoutMicros);

   // The server's counters, one field per counter in the server's order.
   status_t GetStatus(Ref<Message> & outCounters, uint64 timeoutMicros);

   // Waits at most timeoutMicros (0: no waiting) until at least one event has been
   // delivered; delivers every event that has come. -1 on a time-out or a lost connection
   // with no event delivered (a connection lost behind delivered events: IsConnected()).
   status_t WaitForEvents(uint64 timeoutMicros);

   // The reason of the last failed call.
   const String & GetLastError() const { return _lastError; }

   // Why the last failed call failed, as the transport tells it (CLIENT_FAILURE_NONE when the
   // server refused the request).
   MessageClientFailure GetLastFailure() const { return _lastFailure; }

   // ---- Non-blocking requests: queue and return; the answer goes to RequestAnswered ----
   // Each gives 0 and the request's id in optOutId (a connection's first request is 1), or -1 (not connected, out of memory, a
   // request that cannot be built) with nothing queued.

   status_t SendSetNodes(const Message & nodes, uint32 * optOutId = nullptr);
   status_t SendRemoveNodes(const char * pattern, uint32 * optOutId = nullptr);
   status_t SendWatch(const char * pattern, uint32 * optOutId = nullptr);
   status_t SendUnwatch(const char * pattern, uint32 * optOutId = nullptr);
   status_t SendStatusRequest(uint32 * optOutId = nullptr);
   status_t SendQuery(const char * pattern, uint32 * optOutId = nullptr);
   // A sync request: answered once everything asked before has been answered; costs the
   // server next to nothing, so it also serves to keep an idle session alive.
   status_t SendSyncRequest(uint32 * optOutId = nullptr);

   // The descriptor to wait on, or -1 when not connected. It changes only with a new
   // connection.
   int GetSocket() const;

   // Whether queued bytes wait to be written (wait for writability too), a TLS record the
   // socket did not take among them.
   bool WantsToWrite() const;

   // Moves what it can without waiting and delivers what has come, including input a TLS
   // stream took from the socket already (no wait on the socket would report it). -1 once the
   // connection is lost (the client is disconnected; what came before the end has been
   // delivered).
   status_t Pump();

   // ---- Events ----

   // The handler for events and answers, or null (the default): events then queue up for
   // GetNextEvent, and answers of Send calls are dropped. Not owned.
   void SetHandler(NodeClientHandler * optHandler) { _handler = optHandler; }

   // The oldest queued event; -1 when none is queued.
   status_t GetNextEvent(NodeEvent & outEvent);

   uint32 GetNumQueuedEvents() const { return _events.GetNumItems(); }

   // The largest frame accepted from the server (default 16 MB); a larger one drops the
   // connection. Applies to the connection open now and to later ones.
   void SetMaxIncomingBodySize(uint32 maxBytes) { _client.SetMaxIncomingBodySize(maxBytes); }

private:
   NodeClient(const NodeClient &) = delete;
   NodeClient & operator=(const NodeClient &) = delete;

   struct Pending {
      NodeRequestType type;
      uint32 id;
   };

   // Queues request (and for a query, the sync request behind it) as the newest owed an answer.
   status_t QueueRequest(NodeRequestType type, const Ref<Message> & request, uint32 * optOutId);
   status_t SendPatterns(NodeRequestType type, uint32 what, const char * optPattern, uint32 * optOutId);
   // A pooled request message with the what code and, for a hub request, the next id; null
   // on out of memory.
   Ref<Message> NewRequest(uint32 what) const;
   // Whether the oldest request owed an answer is of this type.
   bool OldestIs(NodeRequestType type) const;
   // The answer of the oldest pending request.
   status_t Answer(const Ref<Message> & answer);
   status_t Fail(const char * reason, MessageClientFailure failure);
   status_t FailFromTransport();
   // Handles one message from the server: an event, or the answer of the oldest request.
   // -1 for an answer the client cannot make sense of (the connection is then dropped).
   status_t Handle(const Ref<Message> & message);
   void Deliver(const NodeEvent & event);
   // Waits for the answer of the request with id (just sent); it is kept in _waitResult.
   status_t Await(uint32 id, uint64 deadline);

   MessageClient _client;
   NodeClientHandler * _handler;
   Queue<Pending> _pending;
   Queue<NodeEvent> _events;
   String _home;
   String _lastError;
   MessageClientFailure _lastFailure;
   uint32 _nextId;
   uint32 _waitingFor;  // the id a blocking call waits for; 0: none
   bool _waitAnswered;
   NodeRequestResult _waitResult;
   uint32 _eventsDelivered;
   bool _overTLS;  // the connection was made by ConnectTLS (kept past the transport's own end)
};

}  // namespace norvex

#endif
