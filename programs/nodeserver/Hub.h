// The hub: what clients change in nodeserver's tree, and who hears of it.
//
// Every connected client is a HubClient. Its first set request makes its home,
// /<address>/<session number> (FormatHomeAddress gives the address segment), below which
// alone it may set and remove nodes; when it goes (ClientGone), its home and everything under
// it go as one change. A request is checked whole before anything is applied, and what can
// only fail while applying (a quota, a ceiling, memory) is undone, so that an error reply
// always means nothing changed. Every change of a node is matched against the watch index;
// for each node that some watch matches, one event message is built and flattened once, and
// the same bytes are queued for every client that watches it (once per client, whatever the
// number of its patterns that match).
//
// A client whose watch snapshot is being sent holds its events (HubClient::Hold) and gets them,
// in order, after the snapshot's marker (Release). DeliverEvent must not end the session
// there and then: the hub is in the middle of a change.
//
// Threads: one; the server's.
#ifndef NODESERVER_HUB_H
#define NODESERVER_HUB_H

#include "norvex/message/Message.h"
#include "norvex/message/MessageView.h"
#include "norvex/net/NetAddress.h"
#include "norvex/server/SessionEndReason.h"
#include "norvex/util/Queue.h"
#include "programs/nodeserver/NodeTree.h"
#include "programs/nodeserver/WatchIndex.h"

namespace norvex {

class Hub;
class MessageServer;
class MessageViewReader;
class MessageWriter;

// The defaults of the quotas.
static const uint32 HUB_DEFAULT_MAX_CLIENT_NODES = 1000;
static const uint64 HUB_DEFAULT_MAX_CLIENT_PAYLOAD_BYTES = 1024 * 1024;
static const uint32 HUB_DEFAULT_MAX_CLIENT_WATCHES = 100;
static const uint64 HUB_DEFAULT_MAX_PAYLOAD_BYTES = 256ull * 1024 * 1024;
// Events a client may hold back while its snapshot is being sent; past them it is dropped.
static const uint32 HUB_MAX_HELD_EVENTS = 65536;

// The address segment of a home: an IPv4 address in dotted decimal, an IPv6 one in its
// shortest text without brackets ("::1", "2001:db8::7"), which holds no '/' and so stays one
// segment. The one place a peer address becomes a segment.
String FormatHomeAddress(const NetAddress & address);

class HubClient {
public:
   // address: the home's address segment (FormatHomeAddress); number: the session number.
   HubClient()
      : _number(0), _homeWellFormed(false), _home(nullptr), _nodes(0), _payloadBytes(0), _watches(nullptr),
        _numWatches(0), _lastSerial(0), _holding(false), _heldOverflow(false), _gone(false)
   {}
   virtual ~HubClient();

   // Names the client; call before its first request.
   void SetIdentity(const String & address, uint32 sessionNumber);
   const String & GetHomePath() const { return _homePath; }
   bool HasHome() const { return _home != nullptr; }
   uint32 GetNumWatches() const { return _numWatches; }

   // Queue one event for the peer (the same message may be queued for many). Must not end the
   // session from inside; -1 when it cannot be queued (the event is then lost to this client,
   // which should be ended soon).
   virtual status_t SendEvent(const Ref<Message> & event) = 0;

   // From Hold until Release, events wait in the client instead of going out.
   void Hold() { _holding = true; }
   // Sends what waited, in order. -1 when more waited than HUB_MAX_HELD_EVENTS or a send
   // failed: the client has then missed events and should be ended.
   status_t Release();
   bool IsHolding() const { return _holding; }

private:
   friend class Hub;
   HubClient(const HubClient &) = delete;
   HubClient & operator=(const HubClient &) = delete;

   void Deliver(const Ref<Message> & event);

   String _address;
   uint32 _number;
   String _homePath;  // "/<address>/<number>"
   bool _homeWellFormed;  // _homePath is a well-formed node path
   ServerNode * _home;
   uint32 _nodes;  // below the home
   uint64 _payloadBytes;
   WatchEntry * _watches;  // owned, linked by clientNext
   uint32 _numWatches;
   uint64 _lastSerial;  // the last event queued for it, so that it gets each once
   bool _holding;
   bool _heldOverflow;
   bool _gone;
   Queue<Ref<Message>> _held;
};

// The quotas and ceilings of the hub (see docs/PROTOCOL.md, Quotas).
struct HubQuotas {
   HubQuotas()
      : maxClientNodes(HUB_DEFAULT_MAX_CLIENT_NODES), maxClientPayloadBytes(HUB_DEFAULT_MAX_CLIENT_PAYLOAD_BYTES),
        maxClientWatches(HUB_DEFAULT_MAX_CLIENT_WATCHES), maxPayloadBytes(HUB_DEFAULT_MAX_PAYLOAD_BYTES)
   {}
   uint32 maxClientNodes;
   uint64 maxClientPayloadBytes;
   uint32 maxClientWatches;
   uint64 maxPayloadBytes;
};

class Hub {
public:
   // The tree must outlive the hub.
   explicit Hub(NodeTree & tree);
   ~Hub();

   void SetQuotas(const HubQuotas & quotas) { _quotas = quotas; }
   const HubQuotas & GetQuotas() const { return _quotas; }
   // The server whose sessions and output the status reply counts (may stay null).
   void SetServer(const MessageServer * server) { _server = server; }
   NodeTree & GetTree() { return _tree; }

   // Each applies one request of client and sets outReply to its success or error reply (null
   // only when memory ran out for the reply itself).
   void HandleSet(HubClient & client, const Message & request, Ref<Message> & outReply);
   // The same for a set request given as a view of its bytes, which need not outlive the call:
   // nothing is unflattened, and each payload is written straight from the request's bytes.
   void HandleSet(HubClient & client, const MessageView & request, Ref<Message> & outReply);
   void HandleRemove(HubClient & client, const Message & request, Ref<Message> & outReply);
   void HandleUnwatch(HubClient & client, const Message & request, Ref<Message> & outReply);
   void HandleStatus(HubClient & client, const Message & request, Ref<Message> & outReply);

   // Checks a watch request and files its patterns, from which moment the client's events for
   // them are queued (held, so the caller then sends the snapshot, the marker and Release).
   // 0, or -1 with outError set to the error reply (nothing filed).
   status_t StartWatch(HubClient & client, const Message & request, Ref<Message> & outError);

   // The client has gone: its watches end, its home goes (one change; watchers told).
   void ClientGone(HubClient & client, SessionEndReason reason);

   // Makes the server's own nodes those of fresh (just loaded): own nodes not in fresh go, new
   // ones appear, values that differ change, all in one change. Nodes in homes stay. -1
   // (logged, nothing changed) when the result would pass the ceiling of nodes.
   status_t ApplyReload(const NodeTree & fresh);
   void CountReloadFailure() { _reloadFailures++; }

   // A request of any kind has been answered.
   void CountRequest() { _requests++; }

   // Counters (for tests and the status reply).
   uint32 GetNumHomes() const { return _homes; }
   uint32 GetNumWatches() const { return _index.GetNumEntries(); }
   uint64 GetNumEvents() const { return _events; }

private:
   Hub(const Hub &) = delete;
   Hub & operator=(const Hub &) = delete;

   struct Removal;
   static void NodeRemoved(const ServerNode & node, const char * path, uint32 length, void * context);
   // Queues the event for every client watching path, building it only if one does.
   void Notify(const ServerNode * node, const char * path, uint32 length, int32 kind);
   // Removes node's subtree in the current change, telling the watchers; returns nodes removed.
   uint32 Remove(ServerNode & node, HubClient * owner);
   void RemoveHome(HubClient & client);
   // Ends the client's watch entry (unfiled and freed).
   void DropWatch(HubClient & client, WatchEntry * entry);

   NodeTree & _tree;
   HubQuotas _quotas;
   const MessageServer * _server;
   WatchIndex _index;
   uint64 _serial;  // events built
   uint8 * _scratch;  // flattened events are built here
   uint32 _scratchSize;

   uint32 _homes;
   uint32 _clientNodes;  // homes included
   uint64 _requests;
   uint64 _changes;
   uint64 _events;
   uint64 _reloads;
   uint64 _reloadFailures;
   uint64 _drops[NUM_SESSION_END_REASONS];
   uint64 _startMicros;
   MessageViewReader * _reader;  // reads set requests given as Messages (made on first use)

   // What a set request's checks found and what undoes it, kept from one request to the next
   // (emptied after each) so that a warm hub's set allocates nothing but the payload.
   struct SetItem {
      uint32 pathAt;  // the absolute path, NUL-terminated, at _setPaths + pathAt
      uint32 pathLength;
      MessageView payload;  // in the request's bytes
   };
   struct SetUndo {
      ServerNode * node;
      uint32 created;
      bool overwritten;  // the payload was written over in place: nothing can undo it, or need to
      SavedPayload oldPayload;
   };
   // The node at the length bytes of path (segments separated by '/', well formed) below node,
   // or null when there is none.
   ServerNode * FindBelow(ServerNode & node, const char * path, uint32 length);
   // Makes _setPaths hold at least needed bytes, keeping what it holds. -1 on out of memory.
   status_t EnsureSetPathRoom(uint64 needed);
   Queue<SetItem> _setItems;
   Queue<SetUndo> _setUndo;
   char * _setPaths;
   uint32 _setPathsSize;
   MessageWriter * _setWriter;  // writes payloads and replies (made on first use)

   // The success reply to a set by the client of homePath (the writer is made). Null when
   // memory runs out.
   Ref<Message> NewSetReply(const String & homePath, bool hasId, int32 id);
   // The bytes of the last success reply to a set, for the home it names: the next one for
   // that home differs only in its id, the value of its first entry when it has one.
   enum { OK_REPLY_ID_AT = 12 + 4 + 5 + 4 + 4, OK_REPLY_MAX_BYTES = 64 + NODE_PATH_MAX_LENGTH };
   uint8 _okReply[OK_REPLY_MAX_BYTES];
   uint32 _okReplySize;  // 0: none kept
   bool _okReplyHasId;
   String _okReplyHome;
};

}  // namespace norvex

#endif
