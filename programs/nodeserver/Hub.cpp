/*
 * Carries out clients' requests on one shared node tree and tells watching clients what changed. A
 * client's nodes live below its home, "/address/number", which its first successful set makes.
 * Each request is checked before the tree is touched; edits then run between the tree's
 * BeginChange and EndChange, and a set that fails partway is undone. Changes go through Notify,
 * which looks up the path in the watch index and hands one shared event to each matching client.
 * That client sends it at once, or queues it while on hold until Release. A reload merges a
 * freshly read tree into the live one by the same means.
 */
#include "programs/nodeserver/Hub.h"

#include <stdio.h>
#include <string.h>

#include "norvex/iogateway/PreflattenedMessage.h"
#include "norvex/log/SysLog.h"
#include "norvex/message/MessageView.h"
#include "norvex/message/MessageWriter.h"
#include "norvex/net/SocketHelpers.h"
#include "norvex/nodequery/NodeQuery.h"
#include "norvex/platform/MonotonicClock.h"
#include "norvex/server/MessageServer.h"
#include "norvex/support/TypeCodes.h"
#include "programs/nodeserver/HubReplies.h"
#include "programs/nodeserver/ResultPools.h"

namespace norvex {

String FormatHomeAddress(const NetAddress & address)
{
   return address.ToString();
}

// ---- HubClient ----------------------------------------------------------------------------

HubClient::~HubClient()
{
   // Frees the list without touching the hub's index. DropWatch takes an entry out of the index
   // before deleting it, so a client that has been through ClientGone arrives here with an empty
   // list.
   while (_watches != nullptr)
   {
      WatchEntry * next = _watches->clientNext;
      delete _watches;
      _watches = next;
   }
}

// Address "a" and number 7 give the home path "/a/7". Whether that path is well formed is worked
// out once here, so that HandleSet need only check what a request adds behind it.
void HubClient::SetIdentity(const String & address, uint32 sessionNumber)
{
   _address = address;
   _number = sessionNumber;
   char number[16];
   snprintf(number, sizeof(number), "%lu", (unsigned long) sessionNumber);
   _homePath = "/";
   _homePath << address << "/" << number;
   _homeWellFormed = (GetNodePathProblem(_homePath.Cstr(), _homePath.Length()) == nullptr);
}

// During a hold, an event that finds the queue full or cannot be queued is lost here. Only the
// flag remembers it, and Release turns that flag into an error. Outside a hold the result of
// sending is not looked at.
void HubClient::Deliver(const Ref<Message> & event)
{
   if (_holding)
   {
      if ((_held.GetNumItems() >= HUB_MAX_HELD_EVENTS) || (_held.AddTail(event) != B_NO_ERROR)) _heldOverflow = true;
   }
   else (void) SendEvent(event);
}

// Ends the hold and sends the queued events in the order they came. After an overflow or a failed
// send the rest are still taken off the queue but not sent, so B_ERROR means the client has missed
// events. The overflow flag is cleared so that the next hold starts afresh.
status_t HubClient::Release()
{
   _holding = false;
   status_t ret = _heldOverflow ? B_ERROR : B_NO_ERROR;
   _heldOverflow = false;
   Ref<Message> event;
   while (_held.RemoveHead(event) == B_NO_ERROR)
   {
      if ((ret == B_NO_ERROR) && (SendEvent(event) != B_NO_ERROR)) ret = B_ERROR;
   }
   _held.ClearToInlineSlots();
   return ret;
}

// ---- Helpers ------------------------------------------------------------------------------

namespace {

// Whether text names something strictly below home: home's path, a '/', and more.
bool IsBelowHome(const char * text, const String & home)
{
   // Once strncmp has matched the whole of home, text is known to have that many characters, so
   // the next one can be read. The test for '/' keeps home "/a/7" from claiming "/a/70/x", and the
   // last test refuses "/a/7/", which names nothing below the home.
   return (strncmp(text, home.Cstr(), home.Length()) == 0) && (text[home.Length()] == '/') &&
      (text[home.Length() + 1] != '\0');
}

// The absolute form of a path or pattern that a client gave relative to its home or absolute.
// 0, or -1 when an absolute one lies outside the home.
status_t AbsoluteInHome(const char * text, const String & home, String & outPath)
{
   if (text[0] == '/')
   {
      if (!IsBelowHome(text, home)) return B_ERROR;
      outPath = text;
      return B_NO_ERROR;
   }
   outPath = home;
   outPath << "/" << text;
   return B_NO_ERROR;
}

// The number of segments of a well-formed node path.
uint32 DepthOf(const char * path, uint32 length)
{
   // Each segment has one '/' in front of it, so counting slashes counts segments: "/a/7/x" has 3.
   uint32 depth = 0;
   for (uint32 i = 0; i < length; i++)
      if (path[i] == '/') depth++;
   return depth;
}

bool SameMessage(const Ref<Message> & a, const Ref<Message> & b)
{
   // A missing message equals only another missing one. Otherwise the flattened forms are
   // compared, sizes first, with both written into the two halves of one buffer.
   if ((a() == nullptr) || (b() == nullptr)) return a() == b();
   const uint32 size = a()->FlattenedSize();
   if (size != b()->FlattenedSize()) return false;
   uint8 * bytes = new (std::nothrow) uint8[2 * (size_t) size];
   if (bytes == nullptr) return false;  // reported as a change: harmless
   a()->Flatten(bytes);
   b()->Flatten(bytes + size);
   const bool same = (memcmp(bytes, bytes + size, size) == 0);
   delete[] bytes;
   return same;
}

// Whether node of tree a and node of tree b carry the same payload (or both none).
bool SamePayload(const NodeTree & a, const ServerNode & an, const NodeTree & b, const ServerNode & bn)
{
   // Bytes are compared directly when both trees hold them. If either side has none, both payloads
   // are fetched as messages instead, which also covers nodes without a payload.
   const PayloadBytes * x = a.GetPayloadBytes(an);
   const PayloadBytes * y = b.GetPayloadBytes(bn);
   if ((x != nullptr) && (y != nullptr))
      return (x->GetNumBytes() == y->GetNumBytes()) && (memcmp(x->GetBytes(), y->GetBytes(), x->GetNumBytes()) == 0);
   return SameMessage(a.GetPayloadMessage(an), b.GetPayloadMessage(bn));
}

// Patterns of a request's QUERY_PATTERN_FIELD: the number of strings, or -1 when the field is
// there in another type, or absent while required.
int32 CountPatterns(const Message & request, bool required)
{
   // Callers rely on this check: after a positive result, indexes 0 to count - 1 of the field are
   // strings, which is why they ignore the status of FindString.
   uint32 type = 0, count = 0;
   if (request.GetInfo(QUERY_PATTERN_FIELD, &type, &count) != B_NO_ERROR) return required ? -1 : 0;
   if ((type != TYPE_STRING) || (count == 0)) return -1;
   return (int32) count;
}

}  // namespace

// ---- Hub ----------------------------------------------------------------------------------

Hub::Hub(NodeTree & tree)
   : _tree(tree), _server(nullptr), _serial(0), _scratch(nullptr), _scratchSize(0), _homes(0), _clientNodes(0),
     _requests(0), _changes(0), _events(0), _reloads(0), _reloadFailures(0), _startMicros(GetMonotonicMicros()),
     _reader(nullptr), _setPaths(nullptr), _setPathsSize(0), _setWriter(nullptr), _okReplySize(0), _okReplyHasId(false)
{
   for (uint32 i = 0; i < NUM_SESSION_END_REASONS; i++) _drops[i] = 0;
}

Hub::~Hub()
{
   // The reader, the writer and the path buffer are made by the first set that needs them, so they
   // may still be null here, which delete accepts.
   delete _reader;
   delete _setWriter;
   delete[] _setPaths;
   delete[] _scratch;
}

// The event of one change, built and flattened once (through the scratch area, grown as
// needed) into a message every watcher's queue can share. -1 when memory runs out.
static status_t BuildEvent(const NodeTree & tree, const ServerNode * node, const char * path, int32 kind,
   uint8 *& scratch, uint32 & scratchSize, Ref<Message> & outEvent)
{
   // An event holds its kind and, in a field named after the node's path, the payload. A node that
   // is gone or has no payload is given an empty message, so the path field is there in either
   // case.
   Ref<Message> event = GetMessageFromPool(HUB_EVENT_WHAT);
   Ref<Message> payload;
   if ((kind != HUB_EVENT_GONE) && (node != nullptr)) payload = tree.GetPayloadMessage(*node);
   if (payload() == nullptr) payload = GetMessageFromPool(0);
   PreflattenedMessage * flat = new (std::nothrow) PreflattenedMessage;
   // The reference takes ownership of flat before anything is checked, so the early returns below
   // free it.
   Ref<Message> shared(flat);
   if ((event() == nullptr) || (payload() == nullptr) || (flat == nullptr) ||
      (event()->AddInt32(HUB_EVENT_FIELD, kind) != B_NO_ERROR) ||
      (event()->AddMessage(String(path), payload) != B_NO_ERROR))
      return B_ERROR;
   const uint32 size = event()->FlattenedSize();
   if (size > scratchSize)
   {
      // The old area is given up before the new one is asked for. Its size is set to 0 in between,
      // so a failed allocation leaves a null pointer with size 0 and the next event simply tries
      // again.
      delete[] scratch;
      scratchSize = 0;
      scratch = new (std::nothrow) uint8[size];
      if (scratch == nullptr) return B_ERROR;
      scratchSize = size;
   }
   event()->Flatten(scratch);
   if (flat->SetFlattenedBytes(scratch, size) != B_NO_ERROR) return B_ERROR;
   outEvent = shared;
   return B_NO_ERROR;
}

// Queues one event to each client that has a matching watch. Each call takes a new serial number
// and stamps it on the clients it reaches, so a client whose watches "x*" and "*y" both match gets
// the event once. The node's payload is read during this call, so callers must have put the new
// value in place first.
void Hub::Notify(const ServerNode * node, const char * path, uint32 length, int32 kind)
{
   if (_index.GetNumEntries() == 0) return;
   _serial++;
   const uint64 serial = _serial;
   // Built at the first watcher it is for, queued to each as it is found: delivering queues
   // only (a session never ends from inside it), so the index is not changed meanwhile.
   Ref<Message> shared;
   bool failed = false;
   _index.ForEachMatch(path, length, [&](WatchEntry & entry) {
      HubClient * c = entry.client;
      if (failed || c->_gone || (c->_lastSerial == serial)) return;
      c->_lastSerial = serial;
      // Building waits for the first match, so a change that no watch matches costs only the index
      // lookup.
      if ((shared() == nullptr) && (BuildEvent(_tree, node, path, kind, _scratch, _scratchSize, shared) != B_NO_ERROR))
      {
         NORVEX_OUT_OF_MEMORY("nodeserver/Hub");
         failed = true;  // the watchers miss this event; memory this short drops them soon
         return;
      }
      c->Deliver(shared);
      _events++;
   });
}

// What NodeRemoved needs to know, passed through the tree's untyped context pointer. The owner is
// null when the nodes belong to no client whose totals must be kept.
struct Hub::Removal {
   Hub * hub;
   HubClient * owner;
   uint32 count;
};

// Called by the tree for each node that RemoveSubtree takes away. It reverses the counting done in
// HandleSet: the home counts among the hub's client nodes but not towards the client's own node
// total, so it is left out of the owner's figures here too.
void Hub::NodeRemoved(const ServerNode & node, const char * path, uint32 length, void * context)
{
   Removal & r = *static_cast<Removal *>(context);
   r.count++;
   Hub & hub = *r.hub;
   if (node.IsClient())
   {
      hub._clientNodes--;
      if ((r.owner != nullptr) && (!node.IsHome()))
      {
         r.owner->_nodes--;
         r.owner->_payloadBytes -= hub._tree.GetPayloadSize(node);
      }
   }
   hub.Notify(&node, path, length, HUB_EVENT_GONE);
}

// Removes node and what lies below it, keeps the totals right and tells the watchers. It returns
// how many nodes went. It opens no change of its own, so call it between BeginChange and
// EndChange. HandleSet's undo calls the tree directly instead, since its nodes were neither
// counted nor announced.
uint32 Hub::Remove(ServerNode & node, HubClient * owner)
{
   Removal r;
   r.hub = this;
   r.owner = owner;
   r.count = 0;
   _tree.RemoveSubtree(node, NodeRemoved, &r);
   return r.count;
}

void Hub::RemoveHome(HubClient & client)
{
   ServerNode * home = client._home;
   if (home == nullptr) return;
   // The parent must be looked up while the home is still in the tree, because it is examined
   // after the home has gone.
   ServerNode * address = const_cast<ServerNode *>(_tree.GetParent(*home));
   _tree.BeginChange();
   (void) Remove(*home, &client);
   // NodeRemoved has already taken the nodes off the client's totals. Clearing them along with the
   // home pointer lets a later set start from nothing and make a new home.
   client._home = nullptr;
   client._nodes = 0;
   client._payloadBytes = 0;
   _homes--;
   // The address node goes with its last home, unless it is one of the server's own.
   if ((address != nullptr) && (address != &_tree.GetRoot()) && (!address->IsOwn()) && (!address->IsGone()) &&
      (!address->HasChildren()))
      (void) Remove(*address, nullptr);
   _changes++;
   _tree.EndChange();
}

void Hub::DropWatch(HubClient & client, WatchEntry * entry)
{
   // Walks the links rather than the entries, so the first entry of the list is unlinked the same
   // way as a later one. An entry that is not in this client's list is left alone.
   WatchEntry ** link = &client._watches;
   while ((*link != nullptr) && (*link != entry)) link = &(*link)->clientNext;
   if (*link == nullptr) return;
   *link = entry->clientNext;
   client._numWatches--;
   // The entry must leave the index before it is deleted, or Notify would follow a pointer to
   // freed memory.
   _index.Remove(*entry);
   delete entry;
}

// May be called more than once: only the first call counts the reason and cleans up. The client is
// marked gone and its watches are dropped before its home is removed, so it is not sent the events
// of its own home disappearing, while other watchers are.
void Hub::ClientGone(HubClient & client, SessionEndReason reason)
{
   if (client._gone) return;
   client._gone = true;
   if ((reason > SESSION_END_NONE) && (reason < NUM_SESSION_END_REASONS)) _drops[reason]++;
   while (client._watches != nullptr) DropWatch(client, client._watches);
   RemoveHome(client);
}

void Hub::HandleSet(HubClient & client, const Message & request, Ref<Message> & outReply)
{
   // Read as the bytes it would come in as: one implementation of the checks for both forms.
   const uint32 size = request.FlattenedSize();
   uint8 * bytes = new (std::nothrow) uint8[size];
   if ((bytes == nullptr) || ((_reader == nullptr) && ((_reader = new (std::nothrow) MessageViewReader) == nullptr)))
   {
      NORVEX_OUT_OF_MEMORY("nodeserver/Hub");
      delete[] bytes;
      outReply = NewHubErrorReply(request, HUB_ERROR_OUT_OF_MEMORY, "out of memory");
      return;
   }
   // The view is read from these bytes, so they are freed only after the other HandleSet has
   // returned.
   request.Flatten(bytes);
   MessageView view;
   if (_reader->Read(bytes, size, view) == B_NO_ERROR) HandleSet(client, view, outReply);
   else outReply = NewHubErrorReply(request, HUB_ERROR_MALFORMED, "the request is nested too deeply");
   delete[] bytes;
}

// Works in four steps: check the whole request, apply it while recording how to undo it, compare
// the outcome with the quotas, then either undo or count and announce it. The client therefore
// gets all of its nodes set or none. Counters and events wait for the last step, so a refused
// request leaves no trace in them.
void Hub::HandleSet(HubClient & client, const MessageView & request, Ref<Message> & outReply)
{
   bool hasId = false;
   int32 id = 0;
   if (GetHubRequestId(request, hasId, id) != B_NO_ERROR)
   {
      outReply = NewHubErrorReply(false, 0, HUB_ERROR_MALFORMED, "the request id (!Rid) must be one int32");
      return;
   }

   // Everything that can be checked is checked before anything changes. The absolute paths
   // are written one after the other into _setPaths (a request's paths are bounded by its size).
   Queue<SetItem> & items = _setItems;
   Queue<SetUndo> & undo = _setUndo;
   items.Clear();
   undo.Clear();
   uint32 pathsUsed = 0;
   const String & homePath = client._homePath;
   MessageViewFieldIterator it = request.GetFieldIterator();
   MessageViewField field;
   while (it.GetNextField(field) == B_NO_ERROR)
   {
      const char * name = field.GetName();
      if (name[0] == '!') continue;  // the protocol's own fields
      if ((field.GetTypeCode() != TYPE_MESSAGE) || (field.GetNumItems() != 1))
      {
         outReply = NewHubErrorReply(
            hasId, id, HUB_ERROR_MALFORMED, "a node's field must hold one message, the node's payload", name);
         return;
      }
      const uint32 nameLength = field.GetNameLength();
      const bool absolute = (name[0] == '/');
      // Strictly below the home is required, so a client cannot give its home node a payload by
      // naming it.
      if (absolute && (!IsBelowHome(name, homePath)))
      {
         outReply = NewHubErrorReply(hasId, id, HUB_ERROR_NOT_YOURS, "the path lies outside the client's home", name);
         return;
      }
      SetItem item;
      // A position is kept rather than a pointer because a later field may make the buffer move.
      // With home "/a/7", the names "x" and "y/z" give "/a/7/x" at 0 with length 6 and "/a/7/y/z"
      // at 7 with length 8, each followed by a zero byte.
      item.pathAt = pathsUsed;
      item.pathLength = absolute ? nameLength : homePath.Length() + 1 + nameLength;
      if (EnsureSetPathRoom((uint64) pathsUsed + item.pathLength + 1) != B_NO_ERROR)
      {
         outReply = NewHubErrorReply(hasId, id, HUB_ERROR_OUT_OF_MEMORY, "out of memory");
         return;
      }
      char * path = _setPaths + pathsUsed;
      if (absolute) memcpy(path, name, nameLength);
      else
      {
         memcpy(path, homePath.Cstr(), homePath.Length());
         path[homePath.Length()] = '/';
         memcpy(path + homePath.Length() + 1, name, nameLength);
      }
      path[item.pathLength] = '\0';
      pathsUsed += item.pathLength + 1;
      // The home is a well-formed path: only what follows it can be at fault.
      const char * problem = ((item.pathLength <= NODE_PATH_MAX_LENGTH) && client._homeWellFormed)
         ? GetNodePathProblem(path + homePath.Length(), item.pathLength - homePath.Length())
         : GetNodePathProblem(path, item.pathLength);
      // For "/a/7/x" only "/x" was checked, which is a path in its own right. A path over the
      // length limit is checked whole, as its tail alone could be short enough to pass.
      if (problem != nullptr)
      {
         String why("the node path ");
         why << problem;
         outReply = NewHubErrorReply(hasId, id, HUB_ERROR_BAD_PATH, why.Cstr(), name);
         return;
      }
      if ((field.GetMessage(0, item.payload) != B_NO_ERROR) || (items.AddTail(item) != B_NO_ERROR))
      {
         outReply = NewHubErrorReply(hasId, id, HUB_ERROR_OUT_OF_MEMORY, "out of memory");
         return;
      }
   }
   // Payloads are kept as Flatten writes them, written here from what the request holds.
   if ((_setWriter == nullptr) && ((_setWriter = new (std::nothrow) MessageWriter) == nullptr))
   {
      NORVEX_OUT_OF_MEMORY("nodeserver/Hub");
      outReply = NewHubErrorReply(hasId, id, HUB_ERROR_OUT_OF_MEMORY, "out of memory");
      return;
   }
   MessageWriter * writer = _setWriter;

   int32 failCode = 0;
   String failWhy;
   // Turns the tree's refusal into the error code and text of the reply. A refusal other than the
   // ceiling is reported as out of memory.
   auto refusalError = [&](NodeAddRefusal refusal) {
      if (refusal == NODE_ADD_OVER_CEILING)
      {
         failCode = HUB_ERROR_OVER_QUOTA;
         char text[128];
         snprintf(text, sizeof(text), "the tree's ceiling of %lu nodes (see --max-nodes)",
            (unsigned long) _tree.GetMaxNodes());
         failWhy = text;
      }
      else
      {
         failCode = HUB_ERROR_OUT_OF_MEMORY;
         failWhy = "out of memory";
      }
   };

   // From here there is no early return: both the undo and the success path below reach EndChange.
   // Errors set failCode, which stops the loop and leads to the undo.
   _tree.BeginChange();
   ServerNode * home = client._home;
   uint32 homeCreated = 0;
   if (home == nullptr)
   {
      NodeAddRefusal refusal = NODE_ADD_MALFORMED;
      if (_tree.AddPathWith(client._homePath.Cstr(), client._homePath.Length(), 0,
             ServerNode::FLAG_CLIENT | ServerNode::FLAG_HOME, &home, &homeCreated, nullptr, &refusal) != B_NO_ERROR)
         refusalError(refusal);
      else if (homeCreated == 0)
      {
         // The path was there already although this client has no home, so the node is not the
         // client's to use. With homeCreated at 0, the undo leaves it in place.
         home = nullptr;
         failCode = HUB_ERROR_NOT_YOURS;
         failWhy = "the home's path is one of the server's own nodes";
      }
   }

   // Every path lies below the home: a node there already is found from the home down.
   const uint32 homeLength = homePath.Length();
   uint32 newNodes = 0;
   int64 payloadDelta = 0;
   for (uint32 i = 0; (failCode == 0) && (i < items.GetNumItems()); i++)
   {
      const SetItem & item = items[i];
      const char * path = _setPaths + item.pathAt;
      SetUndo u;
      NodeAddRefusal refusal = NODE_ADD_MALFORMED;
      // The text after the home's '/' is looked up first, and AddPathWith is called only when
      // nothing is found. If a request names one node twice, as "x" and "/a/7/x", the second finds
      // the node the first one made and replaces its payload.
      u.node = (home != nullptr) ? FindBelow(*home, path + homeLength + 1, item.pathLength - homeLength - 1) : nullptr;
      u.created = 0;
      if ((u.node == nullptr) &&
         (_tree.AddPathWith(
             path, item.pathLength, ServerNode::FLAG_CLIENT, 0, &u.node, &u.created, nullptr, &refusal) != B_NO_ERROR))
      {
         refusalError(refusal);
         break;
      }
      // Bytes that are as Flatten writes them already are kept as they are.
      const uint8 * payload = item.payload.GetBytes();
      uint32 payloadSize = item.payload.GetNumBytes();
      bool written = IsPlainFlattenedMessage(payload, payloadSize);
      if (!written)
      {
         // The one writer serves each payload in turn, and payload then points at what it wrote.
         // The tree must be given those bytes before the next round clears the writer.
         writer->Clear();
         written = (writer->StartMessage(item.payload.GetWhat()) == B_NO_ERROR) &&
            (CopyViewFields(*writer, item.payload) == B_NO_ERROR) && (writer->Finish() == B_NO_ERROR) &&
            (writer->GetLastMessage(&payload, &payloadSize) == B_NO_ERROR);
      }
      // One node that is there already, given a payload of its own payload's size: when
      // nothing else holds the old bytes they are written over, as nothing after this can fail
      // (no node is made, no byte count grows, the client is within its node quota).
      PayloadBytes * overwritable = (written && (items.GetNumItems() == 1) && (u.created == 0) && (homeCreated == 0) &&
                                       ((uint64) client._nodes <= _quotas.maxClientNodes))
         ? _tree.GetOverwritablePayload(*u.node, payloadSize)
         : nullptr;
      // Overwritten bytes cannot be brought back, so nothing may fail afterwards. The quota checks
      // below cannot: no node is added to a client within its node quota, and equal sizes make the
      // payload change 0, while the byte checks need it above 0. Recording the undo entry can
      // still fail, but that comes before the overwriting.
      u.overwritten = (overwritable != nullptr);
      if (!u.overwritten) u.oldPayload = _tree.SavePayload(*u.node);
      const PayloadBytes * oldBytes = u.oldPayload.bytes.Get();
      const int64 before = u.overwritten
         ? (int64) payloadSize
         : ((oldBytes != nullptr) ? (int64) oldBytes->GetNumBytes() : (int64) _tree.GetPayloadSize(*u.node));
      if (undo.AddTail(u) != B_NO_ERROR)
      {
         // The entry did not get into the undo list, so the nodes just made are removed here. For
         // "/a/7/x/y/z" with 3 nodes made, two steps up from z reach x, the topmost new one, and
         // removing it takes the others along.
         if (u.created > 0)
         {
            ServerNode * top = u.node;
            for (uint32 k = 1; k < u.created; k++) top = const_cast<ServerNode *>(_tree.GetParent(*top));
            _tree.RemoveSubtree(*top, nullptr, nullptr);
         }
         refusalError(NODE_ADD_OUT_OF_MEMORY);
         break;
      }
      newNodes += u.created;
      // The undo entry is already recorded, so if storing the payload fails, the loop below also
      // puts this node right.
      if (overwritable != nullptr) _tree.OverwritePayload(*u.node, *overwritable, payload);
      else if ((!written) || (_tree.SetNodePayloadBytes(*u.node, payload, payloadSize) != B_NO_ERROR))
      {
         refusalError(NODE_ADD_OUT_OF_MEMORY);
         break;
      }
      // A new node given 10 bytes and then, by the same request, 30 adds 10 and then 20, so the
      // sum is the 30 it ends up with.
      payloadDelta += (int64) payloadSize - before;
   }
   if (failCode == 0)
   {
      char text[160];
      // Checked after applying, because only then is it known how many nodes were made and how the
      // sizes changed. The client's totals do not yet include this request, so its share is added,
      // whereas the tree's own byte count already does.
      if ((uint64) client._nodes + newNodes > _quotas.maxClientNodes)
      {
         snprintf(text, sizeof(text), "the client's quota of %lu nodes (see --max-client-nodes)",
            (unsigned long) _quotas.maxClientNodes);
         failCode = HUB_ERROR_OVER_QUOTA;
         failWhy = text;
      }
      else if ((payloadDelta > 0) &&
         ((int64) client._payloadBytes + payloadDelta > (int64) _quotas.maxClientPayloadBytes))
      {
         // Only growth is refused. With a quota of 1000 and 990 in use, replacing 50 bytes by 70
         // would give 1010 and fails, while replacing 70 by 50 passes, even for a client that is
         // over its quota.
         snprintf(text, sizeof(text), "the client's quota of %llu payload bytes (see --max-client-payload-bytes)",
            (unsigned long long) _quotas.maxClientPayloadBytes);
         failCode = HUB_ERROR_OVER_QUOTA;
         failWhy = text;
      }
      else if ((payloadDelta > 0) && (_tree.GetPayloadBytes() > _quotas.maxPayloadBytes))
      {
         snprintf(text, sizeof(text), "the server's ceiling of %llu payload bytes (see --max-payload-bytes)",
            (unsigned long long) _quotas.maxPayloadBytes);
         failCode = HUB_ERROR_OVER_QUOTA;
         failWhy = text;
      }
   }

   if (failCode != 0)
   {
      // Undone last first, so that each step finds the tree as it left it.
      for (uint32 i = undo.GetNumItems(); i > 0; i--)
      {
         // A node this request made is removed together with its payload, and a node that was
         // there before gets its saved payload back. Going backwards matters when one node was set
         // twice: its second payload is undone before the node itself goes.
         SetUndo & u = undo[i - 1];
         if (u.created > 0)
         {
            ServerNode * top = u.node;
            for (uint32 k = 1; k < u.created; k++) top = const_cast<ServerNode *>(_tree.GetParent(*top));
            _tree.RemoveSubtree(*top, nullptr, nullptr);
         }
         else if (!u.overwritten)
            (void) _tree.RestorePayload(*u.node, u.oldPayload);  // needs no memory: the tables held it
      }
      // The home goes last, since the nodes undone above hung below it. An address node made along
      // with it is the top of what is removed.
      if (homeCreated > 0)
      {
         ServerNode * top = home;
         for (uint32 k = 1; k < homeCreated; k++) top = const_cast<ServerNode *>(_tree.GetParent(*top));
         _tree.RemoveSubtree(*top, nullptr, nullptr);
      }
      _tree.EndChange();
      undo.Clear();
      outReply = NewHubErrorReply(hasId, id, failCode, failWhy.Cstr());
      return;
   }

   // Applied: count it, then tell the watchers, made nodes ancestors first.
   if (homeCreated > 0)
   {
      // homeCreated is 2 when the address node was made as well, but only the home counts as a
      // client node.
      client._home = home;
      _homes++;
      _clientNodes++;
   }
   client._nodes += newNodes;
   // The sum is done signed because a request that shrinks payloads has a negative change.
   client._payloadBytes = (uint64) ((int64) client._payloadBytes + payloadDelta);
   _clientNodes += newNodes;
   _changes++;
   char prefix[NODE_PATH_MAX_LENGTH + 2];
   // Announces each node made along one path, from the topmost down. For "/a/7/x/y" with 2 made,
   // the depth is 4 and k runs from 3 to 4: first "/a/7/x" with the node one level above the leaf,
   // then the whole path with the leaf itself.
   auto notifyMade = [&](ServerNode * leaf, const char * path, uint32 pathLength, uint32 created) {
      const uint32 depth = DepthOf(path, pathLength);
      for (uint32 k = depth - created + 1; k <= depth; k++)
      {
         // the prefix of k segments, and its node: depth - k levels above leaf
         uint32 length = 0, seen = 0;
         while ((length < pathLength) && ((path[length] != '/') || (seen++ < k))) length++;
         memcpy(prefix, path, length);
         prefix[length] = '\0';
         const ServerNode * n = leaf;
         for (uint32 up = k; up < depth; up++) n = _tree.GetParent(*n);
         Notify(n, prefix, length, HUB_EVENT_APPEARED);
      }
   };
   if (homeCreated > 0) notifyMade(home, client._homePath.Cstr(), client._homePath.Length(), homeCreated);
   // A successful run adds one undo entry for each item, so index i means the same node in both
   // lists. A node set twice is announced as appeared and then changed, both times with its final
   // payload, since events are built only now. A payload equal to the old one still counts as a
   // change.
   for (uint32 i = 0; i < undo.GetNumItems(); i++)
   {
      const SetUndo & u = undo[i];
      const char * path = _setPaths + items[i].pathAt;
      if (u.created > 0) notifyMade(u.node, path, items[i].pathLength, u.created);
      else Notify(u.node, path, items[i].pathLength, HUB_EVENT_CHANGED);
   }
   _tree.EndChange();
   undo.Clear();  // the payloads it kept go now

   outReply = NewSetReply(homePath, hasId, id);
}

// Uses _setWriter, which HandleSet has made by the time it calls this. An empty reference comes
// back when the reply cannot be written; the set itself has been applied by then and stays.
Ref<Message> Hub::NewSetReply(const String & homePath, bool hasId, int32 id)
{
   // The success reply differs from the last one made for the same home only in its id: that
   // one's bytes are used again with the id written in.
   if ((_okReplySize > 0) && (hasId == _okReplyHasId) && (homePath == _okReplyHome))
   {
      // Only the four bytes of the id are replaced. The cached reply must agree on whether there
      // is an id at all, because the field's presence changes the layout.
      if (hasId) WriteLE32(_okReply + OK_REPLY_ID_AT, (uint32) id);
      return NewResultMessage(_okReply, _okReplySize);
   }
   MessageWriter & writer = *_setWriter;
   writer.Clear();
   const uint8 * bytes = nullptr;
   uint32 numBytes = 0;
   if ((writer.StartMessage(HUB_OK_WHAT) != B_NO_ERROR) ||
      (hasId && (writer.AddInt32(MessageFieldName(HUB_REQUEST_ID_FIELD), id) != B_NO_ERROR)) ||
      (writer.AddString(MessageFieldName(HUB_HOME_FIELD), homePath.Cstr()) != B_NO_ERROR) ||
      (writer.Finish() != B_NO_ERROR) || (writer.GetLastMessage(&bytes, &numBytes) != B_NO_ERROR))
      return Ref<Message>();
   // Kept when the id lies where the layout puts it (the first entry's value), as it must.
   _okReplySize = 0;
   if ((numBytes <= sizeof(_okReply)) &&
      ((!hasId) ||
         ((numBytes >= OK_REPLY_ID_AT + 4) && (ReadLE32(bytes + OK_REPLY_ID_AT) == (uint32) id) &&
            (memcmp(bytes + 16, HUB_REQUEST_ID_FIELD, 5) == 0))))
   {
      memcpy(_okReply, bytes, numBytes);
      _okReplySize = numBytes;
      _okReplyHasId = hasId;
      _okReplyHome = homePath;
   }
   return NewResultMessage(bytes, numBytes);
}

// Makes room for needed bytes in total, doubling from 256: an empty buffer asked for 600 goes
// through 512 to 1024. What was written is copied, as earlier paths of the same request lie there,
// but pointers into the old buffer no longer hold. On failure the old buffer stays as it was.
// Sizes beyond 32 bits are refused because the size is stored in 32.
status_t Hub::EnsureSetPathRoom(uint64 needed)
{
   if (needed <= _setPathsSize) return B_NO_ERROR;
   uint64 size = (_setPathsSize == 0) ? 256 : (uint64) _setPathsSize * 2;
   while (size < needed) size *= 2;
   if (size > 0xFFFFFFFFull) return B_ERROR;
   char * paths = new (std::nothrow) char[size];
   if (paths == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("nodeserver/Hub");
      return B_ERROR;
   }
   if (_setPaths != nullptr) memcpy(paths, _setPaths, _setPathsSize);
   delete[] _setPaths;
   _setPaths = paths;
   _setPathsSize = (uint32) size;
   return B_NO_ERROR;
}

// Follows path, written without a leading '/', one segment at a time: "x/yy" looks up the ranges 0
// to 1 and 2 to 4. A missing segment gives null, and an empty path gives node itself.
ServerNode * Hub::FindBelow(ServerNode & node, const char * path, uint32 length)
{
   ServerNode * n = &node;
   uint32 begin = 0;
   while ((n != nullptr) && (begin < length))
   {
      uint32 end = begin;
      while ((end < length) && (path[end] != '/')) end++;
      n = _tree.GetChild(*n, path + begin, end - begin);
      begin = end + 1;
   }
   return n;
}

// Collects the nodes below node (at depth, its path's segments) that pattern matches at its
// own depth.
static status_t CollectMatches(
   const NodeTree & tree, const ServerNode & node, uint32 depth, const PathPattern & pattern, Queue<ServerNode *> & out)
{
   for (const ServerNode * c = tree.GetFirstChild(node); c != nullptr; c = tree.GetNextSibling(*c))
   {
      if (!pattern.SegmentMatches(depth, c->GetSegment(), c->GetSegmentLength())) continue;
      if (depth + 1 == pattern.GetDepth())
      {
         if (out.AddTail(const_cast<ServerNode *>(c)) != B_NO_ERROR) return B_ERROR;
      }
      else if (CollectMatches(tree, *c, depth + 1, pattern, out) != B_NO_ERROR) return B_ERROR;
   }
   return B_NO_ERROR;
}

void Hub::HandleRemove(HubClient & client, const Message & request, Ref<Message> & outReply)
{
   bool hasId = false;
   int32 id = 0;
   if (GetHubRequestId(request, hasId, id) != B_NO_ERROR)
   {
      outReply = NewHubErrorReply(request, HUB_ERROR_MALFORMED, "the request id (!Rid) must be one int32");
      return;
   }
   const int32 numPatterns = CountPatterns(request, true);
   if (numPatterns < 0)
   {
      outReply = NewHubErrorReply(request, HUB_ERROR_MALFORMED, "the patterns (!SnKy) must be one or more strings");
      return;
   }
   // Every pattern is resolved and parsed before anything is removed, so one bad pattern refuses
   // the request with the tree unchanged.
   PathPattern * patterns = new (std::nothrow) PathPattern[numPatterns];
   if (patterns == nullptr)
   {
      outReply = NewHubErrorReply(request, HUB_ERROR_OUT_OF_MEMORY, "out of memory");
      return;
   }
   for (int32 i = 0; i < numPatterns; i++)
   {
      const char * text = nullptr;
      (void) request.FindString(QUERY_PATTERN_FIELD, i, &text);
      String absolute;
      if (AbsoluteInHome(text, client._homePath, absolute) != B_NO_ERROR)
      {
         delete[] patterns;
         outReply = NewHubErrorReply(request, HUB_ERROR_NOT_YOURS, "the pattern lies outside the client's home", text);
         return;
      }
      if (patterns[i].SetPattern(absolute.Cstr(), absolute.Length()) != B_NO_ERROR)
      {
         delete[] patterns;
         outReply = NewHubErrorReply(request, HUB_ERROR_BAD_PATH, "not a pattern", text);
         return;
      }
   }

   uint32 removed = 0;
   // A client that has no home yet has nothing to remove and gets an ok reply with a count of 0.
   if (client._home != nullptr)
   {
      Queue<ServerNode *> matched;
      bool ok = true;
      for (int32 i = 0; ok && (i < numPatterns); i++)
      {
         // The home is two segments deep, so only a longer pattern can name something below it.
         if (patterns[i].GetDepth() > 2)
            ok = (CollectMatches(_tree, *client._home, 2, patterns[i], matched) == B_NO_ERROR);
      }
      if (!ok)
      {
         delete[] patterns;
         outReply = NewHubErrorReply(request, HUB_ERROR_OUT_OF_MEMORY, "out of memory");
         return;
      }
      // Removal starts only after the matches of all patterns have been collected, because
      // removing nodes during the walk would disturb the sibling links it follows, and running out
      // of memory while collecting must leave the tree untouched.
      _tree.BeginChange();
      for (uint32 i = 0; i < matched.GetNumItems(); i++)
      {
         // The patterns "x" and "x/y" can match a node and its child. Removing x takes y along and
         // counts 2, and y is then found to be gone and skipped.
         if (!matched[i]->IsGone()) removed += Remove(*matched[i], &client);
      }
      if (removed > 0) _changes++;
      _tree.EndChange();
   }
   delete[] patterns;

   // The removal stands even if the reply cannot be built; outReply is then left empty.
   outReply = NewHubOkReply(request);
   if ((outReply() != nullptr) &&
      ((outReply()->AddString(HUB_HOME_FIELD, client._homePath) != B_NO_ERROR) ||
         (outReply()->AddInt32(HUB_COUNT_FIELD, (int32) removed) != B_NO_ERROR)))
      outReply.Reset();
}

void Hub::HandleUnwatch(HubClient & client, const Message & request, Ref<Message> & outReply)
{
   bool hasId = false;
   int32 id = 0;
   if (GetHubRequestId(request, hasId, id) != B_NO_ERROR)
   {
      outReply = NewHubErrorReply(request, HUB_ERROR_MALFORMED, "the request id (!Rid) must be one int32");
      return;
   }
   const int32 numPatterns = CountPatterns(request, false);
   if (numPatterns < 0)
   {
      outReply = NewHubErrorReply(request, HUB_ERROR_MALFORMED, "the patterns (!SnKy) must be strings");
      return;
   }
   uint32 ended = 0;
   if (numPatterns == 0)
   {
      // Without any pattern, all of the client's watches end.
      while (client._watches != nullptr)
      {
         DropWatch(client, client._watches);
         ended++;
      }
   }
   else
   {
      // A first pass only looks, so a pattern that is not watched refuses the request before any
      // watch has ended. Patterns are compared as text, exactly as they were given when the watch
      // was started.
      for (int32 i = 0; i < numPatterns; i++)
      {
         const char * text = nullptr;
         (void) request.FindString(QUERY_PATTERN_FIELD, i, &text);
         WatchEntry * e = client._watches;
         while ((e != nullptr) && (strcmp(e->pattern.GetText(), text) != 0)) e = e->clientNext;
         if (e == nullptr)
         {
            outReply =
               NewHubErrorReply(request, HUB_ERROR_NO_SUCH_WATCH, "the client does not watch this pattern", text);
            return;
         }
      }
      for (int32 i = 0; i < numPatterns; i++)
      {
         const char * text = nullptr;
         (void) request.FindString(QUERY_PATTERN_FIELD, i, &text);
         WatchEntry * e = client._watches;
         while ((e != nullptr) && (strcmp(e->pattern.GetText(), text) != 0)) e = e->clientNext;
         if (e == nullptr) continue;  // named twice
         DropWatch(client, e);
         ended++;
      }
   }
   outReply = NewHubOkReply(request);
   if ((outReply() != nullptr) && (outReply()->AddInt32(HUB_COUNT_FIELD, (int32) ended) != B_NO_ERROR))
      outReply.Reset();
}

// Starts a watch for every pattern of the request or for none. On success the client is put on
// hold, so events that match from now on are queued until Release is called; on failure outError
// has the reply and the client is unchanged.
status_t Hub::StartWatch(HubClient & client, const Message & request, Ref<Message> & outError)
{
   bool hasId = false;
   int32 id = 0;
   if (GetHubRequestId(request, hasId, id) != B_NO_ERROR)
   {
      outError = NewHubErrorReply(request, HUB_ERROR_MALFORMED, "the request id (!Rid) must be one int32");
      return B_ERROR;
   }
   const int32 numPatterns = CountPatterns(request, true);
   if (numPatterns < 0)
   {
      outError = NewHubErrorReply(request, HUB_ERROR_MALFORMED, "the patterns (!SnKy) must be one or more strings");
      return B_ERROR;
   }
   // The sum is made in 64 bits so that it cannot wrap. With a quota of 10 and 8 watches, a
   // request for 3 more is refused as a whole.
   if ((uint64) client._numWatches + numPatterns > _quotas.maxClientWatches)
   {
      char text[128];
      snprintf(text, sizeof(text), "the client's quota of %lu watches (see --max-client-watches)",
         (unsigned long) _quotas.maxClientWatches);
      outError = NewHubErrorReply(request, HUB_ERROR_OVER_QUOTA, text);
      return B_ERROR;
   }

   WatchEntry * added = nullptr;  // linked by clientNext until all are good
   // Deletes the entries gathered so far. None of them may be in the index at that point.
   auto discard = [&added]() {
      while (added != nullptr)
      {
         WatchEntry * next = added->clientNext;
         delete added;
         added = next;
      }
   };
   for (int32 i = 0; i < numPatterns; i++)
   {
      const char * text = nullptr;
      (void) request.FindString(QUERY_PATTERN_FIELD, i, &text);
      // Looking one byte past the limit is enough to tell that a text is too long, without
      // measuring all of it.
      const uint32 length = (uint32) strnlen(text, WATCH_PATTERN_MAX_LENGTH + 1);
      if (length > WATCH_PATTERN_MAX_LENGTH)
      {
         discard();
         outError = NewHubErrorReply(request, HUB_ERROR_BAD_PATH, "a watch pattern may have at most 256 bytes", text);
         return B_ERROR;
      }
      bool watched = false;
      for (const WatchEntry * e = client._watches; (e != nullptr) && (!watched); e = e->clientNext)
         watched = (strcmp(e->pattern.GetText(), text) == 0);
      // The entries of this request are searched too, so a pattern given twice in one request is
      // refused like one watched before.
      for (const WatchEntry * e = added; (e != nullptr) && (!watched); e = e->clientNext)
         watched = (strcmp(e->pattern.GetText(), text) == 0);
      if (watched)
      {
         discard();
         outError =
            NewHubErrorReply(request, HUB_ERROR_ALREADY_WATCHED, "the client watches this pattern already", text);
         return B_ERROR;
      }
      WatchEntry * entry = new (std::nothrow) WatchEntry;
      if (entry == nullptr)
      {
         discard();
         outError = NewHubErrorReply(request, HUB_ERROR_OUT_OF_MEMORY, "out of memory");
         return B_ERROR;
      }
      // Linked in before the pattern is set, so that discard also frees this entry if setting it
      // fails.
      entry->clientNext = added;
      added = entry;
      entry->client = &client;
      if (entry->pattern.SetPattern(text, length) != B_NO_ERROR)
      {
         discard();
         // SetPattern fails alike for a bad pattern and for lack of memory; checking the text
         // again tells which error to report.
         outError = PathPattern::IsWellFormed(text, length)
            ? NewHubErrorReply(request, HUB_ERROR_OUT_OF_MEMORY, "out of memory")
            : NewHubErrorReply(request, HUB_ERROR_BAD_PATH, "not a pattern", text);
         return B_ERROR;
      }
   }
   for (WatchEntry * e = added; e != nullptr; e = e->clientNext)
   {
      if (_index.Add(*e) != B_NO_ERROR)
      {
         // The entries ahead of e in the list are in the index and must come out before discard
         // deletes them; e itself was not added.
         for (WatchEntry * f = added; f != e; f = f->clientNext) _index.Remove(*f);
         discard();
         outError = NewHubErrorReply(request, HUB_ERROR_OUT_OF_MEMORY, "out of memory");
         return B_ERROR;
      }
   }
   // Nothing can fail from here on. The entries change lists by their links alone, so the ones in
   // the index stay where they are, and next is read before the link is overwritten.
   while (added != nullptr)
   {
      WatchEntry * next = added->clientNext;
      added->clientNext = client._watches;
      client._watches = added;
      client._numWatches++;
      added = next;
   }
   client.Hold();
   return B_NO_ERROR;
}

void Hub::HandleStatus(HubClient & /*client*/, const Message & request, Ref<Message> & outReply)
{
   bool hasId = false;
   int32 id = 0;
   if (GetHubRequestId(request, hasId, id) != B_NO_ERROR)
   {
      outReply = NewHubErrorReply(request, HUB_ERROR_MALFORMED, "the request id (!Rid) must be one int32");
      return;
   }
   outReply = NewHubOkReply(request);
   Message * r = outReply();
   if (r == nullptr) return;
   bool ok = true;
   // The first failure makes the later calls do nothing, and the reply is dropped at the end, so a
   // client does not get a status with fields left out.
   auto add = [&](const char * name, uint64 value) {
      if (ok) ok = (r->AddInt64(name, (int64) value) == B_NO_ERROR);
   };
   add("sessions", (_server != nullptr) ? _server->GetNumSessions() : 0);
   add("homes", _homes);
   add("nodes", _tree.GetNumNodes());
   add("client_nodes", _clientNodes);
   add("watches", _index.GetNumEntries());
   add("payload_bytes", _tree.GetPayloadBytes());
   add("tree_bytes", _tree.GetMemoryUsed());
   add("output_bytes", (_server != nullptr) ? _server->GetTotalOutputBytes() : 0);
   add("requests", _requests);  // this one included: counted as it is taken up
   add("changes", _changes);
   add("events", _events);
   add("reloads", _reloads);
   add("reload_failures", _reloadFailures);
   add("uptime_seconds", (GetMonotonicMicros() - _startMicros) / 1000000);
   for (uint32 i = SESSION_END_NONE + 1; i < NUM_SESSION_END_REASONS; i++)
   {
      const SessionEndReason reason = (SessionEndReason) i;
      // ClientGone counts these endings as well, but they are not reported here. For the others, a
      // reason named "x y" becomes the field "drops_x_y".
      if (IsOrdinarySessionEnd(reason) || (reason == SESSION_END_TOO_MANY_SESSIONS) ||
         (reason == SESSION_END_TOO_MANY_FROM_ADDRESS))
         continue;
      String name("drops_");
      name << GetSessionEndReasonName(reason);
      name.Replace(' ', '_');
      add(name.Cstr(), _drops[i]);
   }
   if (!ok) outReply.Reset();
}

// ---- Reload -------------------------------------------------------------------------------

namespace {

// Calls visit(node, path, length) for every node below node, parents first (pre) or children
// first (post); path holds the node's path.
template <class Visit> void WalkTree(
   const NodeTree & tree, const ServerNode & node, char * path, uint32 length, bool parentsFirst, Visit & visit)
{
   // One buffer serves the whole walk: each level writes its segment behind the parent's path and
   // cuts it off again afterwards. The caller's buffer must therefore hold the longest path in the
   // tree, and visit must copy the path if it wants to keep it.
   for (const ServerNode * c = tree.GetFirstChild(node); c != nullptr;)
   {
      const ServerNode * next = tree.GetNextSibling(*c);  // before visit, which may remove c
      const uint32 childLength = length + 1 + c->GetSegmentLength();
      path[length] = '/';
      memcpy(path + length + 1, c->GetSegment(), c->GetSegmentLength());
      path[childLength] = '\0';
      if (parentsFirst) visit(*c, path, childLength);
      // A client's node is visited but not entered, so a reload's walk stops at each home and does
      // not go through what clients have put there.
      if (!c->IsClient()) WalkTree(tree, *c, path, childLength, parentsFirst, visit);
      if (!parentsFirst)
      {
         path[childLength] = '\0';
         visit(*c, path, childLength);
      }
      path[length] = '\0';
      c = next;
   }
}

}  // namespace

// Makes the server's own nodes match fresh and leaves the clients' nodes alone. Passing the
// ceiling is found out first and refuses the reload with nothing changed. Running out of memory
// later does not undo what was done: the walk goes on with the remaining nodes and B_ERROR is
// returned at the end.
status_t Hub::ApplyReload(const NodeTree & fresh)
{
   char path[NODE_PATH_MAX_LENGTH + 2];
   path[0] = '\0';

   // Count first: the nodes that would be added must fit under the ceiling (counted before the
   // removals, so a reload never needs more room than the ceiling gives).
   uint64 toAdd = 0;
   auto count = [&](const ServerNode &, const char * p, uint32) {
      if (_tree.FindNode(p) == nullptr) toAdd++;
   };
   WalkTree(fresh, fresh.GetRoot(), path, 0, true, count);
   // With 95 nodes, a ceiling of 100 and 8 to add, the reload is refused even if it would also
   // remove 5.
   if ((uint64) _tree.GetNumNodes() + toAdd > _tree.GetMaxNodes())
   {
      LogTime(LOG_ERROR, "Reload refused: the tree would pass its ceiling of %lu nodes (see --max-nodes)\n",
         (unsigned long) _tree.GetMaxNodes());
      return B_ERROR;
   }

   _tree.BeginChange();
   uint32 removed = 0, added = 0, changed = 0;
   // Own nodes no file names any more go, children first; one that still has children (a home
   // below it, say) stays as an ordinary node.
   Queue<ServerNode *> stale;
   bool ok = true;
   // Nodes are only gathered here and removed after the walk, which needs the tree to hold still.
   auto collect = [&](const ServerNode & n, const char * p, uint32) {
      if (n.IsOwn() && (fresh.FindNode(p) == nullptr) && (stale.AddTail(const_cast<ServerNode *>(&n)) != B_NO_ERROR))
         ok = false;
   };
   WalkTree(_tree, _tree.GetRoot(), path, 0, false, collect);
   for (uint32 i = 0; i < stale.GetNumItems(); i++)
   {
      ServerNode & n = *stale[i];
      if (n.IsGone()) continue;
      // Children stand before their parents in the list, so if "/s/x" and "/s" are both stale, x
      // goes first and "/s" is empty when its turn comes. A node kept for a home below it loses
      // its own mark here, which lets RemoveHome take it away with the last home.
      if (n.HasChildren()) _tree.ClearOwn(n);
      else removed += Remove(n, nullptr);
   }

   // New nodes appear and changed values change, parents first.
   auto apply = [&](const ServerNode & f, const char * p, uint32 length) {
      // The saved form that HandleSet uses for undoing serves here to carry a value from one tree
      // to the other.
      const SavedPayload value = fresh.SavePayload(f);
      ServerNode * node = nullptr;
      uint32 created = 0;
      NodeAddRefusal refusal = NODE_ADD_MALFORMED;
      if (_tree.AddPathWith(p, length, ServerNode::FLAG_OWN, 0, &node, &created, nullptr, &refusal) != B_NO_ERROR)
      {
         // A path that falls inside a client's home is passed over and does not count as a
         // failure.
         if (refusal != NODE_ADD_IN_A_HOME) ok = false;
         return;
      }
      // Values that are the same are left alone, so a reload of unchanged files sends no events.
      const bool differs = !SamePayload(_tree, *node, fresh, f);
      if (differs && (_tree.RestorePayload(*node, value) != B_NO_ERROR))
      {
         ok = false;
         return;
      }
      // The value is in place by now, so the event carries it. Since parents are handled first, a
      // node's ancestors have had their own turn and their own event before it.
      if (created > 0)
      {
         added += created;
         Notify(node, p, length, HUB_EVENT_APPEARED);
      }
      else if (differs)
      {
         changed++;
         Notify(node, p, length, HUB_EVENT_CHANGED);
      }
   };
   path[0] = '\0';
   WalkTree(fresh, fresh.GetRoot(), path, 0, true, apply);
   // Counted also when the reload was applied only in part.
   _changes++;
   _reloads++;
   _tree.EndChange();
   LogTime(ok ? LOG_INFO : LOG_ERROR,
      "Reloaded the nodes files%s: %lu nodes added, %lu removed, %lu changed; %lu nodes\n",
      ok ? "" : " in part (out of memory)", (unsigned long) added, (unsigned long) removed, (unsigned long) changed,
      (unsigned long) _tree.GetNumNodes());
   return ok ? B_NO_ERROR : B_ERROR;
}

}  // namespace norvex
