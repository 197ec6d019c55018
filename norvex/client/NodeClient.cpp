#include "norvex/client/NodeClient.h"

#include <stdio.h>
#include <string.h>

#include "norvex/log/SysLog.h"
#include "norvex/nodequery/NodeQuery.h"
#include "norvex/platform/MonotonicClock.h"

namespace norvex {

static uint64 DeadlineAfter(uint64 timeoutMicros)
{
   const uint64 now = GetMonotonicMicros();
   return (timeoutMicros > NORVEX_TIME_NEVER - now) ? NORVEX_TIME_NEVER : now + timeoutMicros;
}

static uint64 MicrosUntil(uint64 deadline)
{
   if (deadline == NORVEX_TIME_NEVER) return NORVEX_TIME_NEVER;
   const uint64 now = GetMonotonicMicros();
   return (deadline > now) ? (deadline - now) : 0;
}

NodeClient::NodeClient()
   : _handler(nullptr), _lastFailure(CLIENT_FAILURE_NONE), _nextId(1), _waitingFor(0), _waitAnswered(false),
     _eventsDelivered(0), _overTLS(false)
{
   _client.SetMaxIncomingBodySize(16 * 1024 * 1024);
}

NodeClient::~NodeClient()
{
   Disconnect();
}

void NodeClient::Disconnect()
{
   _client.Disconnect();
   _overTLS = false;
   _pending.Clear();
   _nextId = 1;  // each connection counts its own requests
   _events.Clear();
   _home = "";
}

status_t NodeClient::Fail(const char * reason, MessageClientFailure failure)
{
   _lastError = reason;
   _lastFailure = failure;
   return B_ERROR;
}

// The reason of the transport's last failure; a lost connection forgets what was owed.
status_t NodeClient::FailFromTransport()
{
   const MessageClientFailure failure = _client.GetLastFailure();
   switch (failure)
   {
      case CLIENT_FAILURE_TIMED_OUT: return Fail("timed out", failure);
      case CLIENT_FAILURE_OUT_OF_MEMORY: return Fail("out of memory", failure);
      case CLIENT_FAILURE_NOT_CONNECTED: return Fail("not connected", failure);
      case CLIENT_FAILURE_CONNECT_FAILED: return Fail("connection failed", failure);
      case CLIENT_FAILURE_TLS_FAILED: return Fail("TLS failed", failure);
      case CLIENT_FAILURE_DISCONNECTED:
      case CLIENT_FAILURE_NONE: break;
   }
   // Over TLS the transport's text carries the cause (a refused certificate, say), which a
   // program has no other way to learn; plaintext keeps the one word it always gave.
   const bool withCause = (failure == CLIENT_FAILURE_DISCONNECTED) && _overTLS;
   const String text(withCause ? _client.GetLastFailureText() : "disconnected");
   Disconnect();
   return Fail(text.Cstr(), CLIENT_FAILURE_DISCONNECTED);
}

status_t NodeClient::Connect(const char * hostName, uint16 port, uint64 timeoutMicros)
{
   Disconnect();
   if (_client.Connect(hostName, port, timeoutMicros) != B_NO_ERROR) return FailFromTransport();
   _lastFailure = CLIENT_FAILURE_NONE;
   return B_NO_ERROR;
}

status_t NodeClient::ConnectTLS(
   const Ref<TLSContext> & context, const char * hostName, uint16 port, uint64 timeoutMicros)
{
   Disconnect();
   if (_client.ConnectTLS(context, hostName, port, timeoutMicros) != B_NO_ERROR)
   {
      // The failure text is "NAME: REASON" (or the name alone); the reason is what says why.
      const MessageClientFailure failure = _client.GetLastFailure();
      const char * text = _client.GetLastFailureText();
      const size_t nameLength = strlen(GetMessageClientFailureName(failure));
      const bool hasReason = (strncmp(text, GetMessageClientFailureName(failure), nameLength) == 0) &&
         (strncmp(text + nameLength, ": ", 2) == 0);
      return Fail(hasReason ? text + nameLength + 2 : text, failure);
   }
   _overTLS = true;
   _lastFailure = CLIENT_FAILURE_NONE;
   return B_NO_ERROR;
}

status_t NodeClient::Adopt(int connectedSocket)
{
   Disconnect();
   if (_client.Adopt(connectedSocket) != B_NO_ERROR) return FailFromTransport();
   _lastFailure = CLIENT_FAILURE_NONE;
   return B_NO_ERROR;
}

status_t NodeClient::AdoptTLS(const Ref<TLSSocketDataIO> & stream)
{
   Disconnect();
   if (_client.AdoptTLS(stream) != B_NO_ERROR) return FailFromTransport();
   _overTLS = true;
   _lastFailure = CLIENT_FAILURE_NONE;
   return B_NO_ERROR;
}

int NodeClient::GetSocket() const
{
   const auto * gateway = _client.GetGateway();
   const DataIO * io = (gateway != nullptr) ? gateway->GetDataIO() : nullptr;
   return (io != nullptr) ? io->GetSelectSocket() : -1;
}

bool NodeClient::WantsToWrite() const
{
   const auto * gateway = _client.GetGateway();
   const DataIO * io = (gateway != nullptr) ? gateway->GetDataIO() : nullptr;
   if (io == nullptr) return false;
   // A TLS record the socket did not take counts as written for the gateway; queued bytes
   // that a TLS write can move only once input has come wait for reading, not for room.
   return io->WantsWritable() || (gateway->HasBytesToOutput() && (!io->IsWriteWaitingForInput()));
}

status_t NodeClient::GetNextEvent(NodeEvent & outEvent)
{
   return _events.RemoveHead(outEvent);
}

void NodeClient::Deliver(const NodeEvent & event)
{
   _eventsDelivered++;
   if (_handler != nullptr) _handler->NodeEventReceived(event);
   else if (_events.AddTail(event) != B_NO_ERROR) NORVEX_OUT_OF_MEMORY("client/NodeClient");
}

status_t NodeClient::QueueRequest(NodeRequestType type, const Ref<Message> & request, uint32 * optOutId)
{
   if (!_client.IsConnected()) return Fail("not connected", CLIENT_FAILURE_NOT_CONNECTED);
   if (request() == nullptr) return Fail("out of memory", CLIENT_FAILURE_OUT_OF_MEMORY);
   Pending pending;
   pending.type = type;
   pending.id = _nextId;
   Ref<Message> sync = (type == NODE_REQUEST_QUERY) ? GetMessageFromPool(SYNC_REQUEST_WHAT) : Ref<Message>();
   if ((type == NODE_REQUEST_QUERY) && (sync() == nullptr)) return Fail("out of memory", CLIENT_FAILURE_OUT_OF_MEMORY);
   if (_pending.AddTail(pending) != B_NO_ERROR) return Fail("out of memory", CLIENT_FAILURE_OUT_OF_MEMORY);
   // Of a query, the sync request's reply is the answer; both go, or the connection is lost.
   if ((_client.SendMessage(request) != B_NO_ERROR) ||
      ((sync() != nullptr) && (_client.SendMessage(sync) != B_NO_ERROR)))
   {
      (void) _pending.RemoveTail();
      return FailFromTransport();
   }
   _nextId = (_nextId == 0xFFFFFFFFu) ? 1 : _nextId + 1;  // 0 means "none" to a waiting call
   if (optOutId != nullptr) *optOutId = pending.id;
   return B_NO_ERROR;
}

status_t NodeClient::Pump()
{
   if (!_client.IsConnected()) return Fail("not connected", CLIENT_FAILURE_NOT_CONNECTED);
   while (true)
   {
      Ref<Message> next;
      if (_client.WaitForNextMessage(next, 0) != B_NO_ERROR)
      {
         if (_client.GetLastFailure() != CLIENT_FAILURE_TIMED_OUT) return FailFromTransport();
         // A read that stopped at its limit inside a record leaves the rest decrypted in the
         // TLS stream, with the socket empty: the caller's wait would never wake for it.
         const auto * gateway = _client.GetGateway();
         const DataIO * io = (gateway != nullptr) ? gateway->GetDataIO() : nullptr;
         if ((io == nullptr) || (!io->HasBufferedInput())) return B_NO_ERROR;  // nothing more has come
      }
      if (Handle(next) != B_NO_ERROR) return B_ERROR;
   }
}

status_t NodeClient::WaitForEvents(uint64 timeoutMicros)
{
   if (!_client.IsConnected()) return Fail("not connected", CLIENT_FAILURE_NOT_CONNECTED);
   const uint64 deadline = DeadlineAfter(timeoutMicros);
   const uint32 before = _eventsDelivered;
   while (true)
   {
      Ref<Message> next;
      // Once an event has come, only what is there already is taken.
      const uint64 wait = (_eventsDelivered != before) ? 0 : MicrosUntil(deadline);
      if (_client.WaitForNextMessage(next, wait) != B_NO_ERROR)
      {
         const bool delivered = (_eventsDelivered != before);
         const bool timedOut = (_client.GetLastFailure() == CLIENT_FAILURE_TIMED_OUT);
         if (delivered && timedOut) return B_NO_ERROR;
         (void) FailFromTransport();
         return delivered ? B_NO_ERROR : B_ERROR;
      }
      if (Handle(next) != B_NO_ERROR) return B_ERROR;
   }
}

status_t NodeClient::Await(uint32 id, uint64 deadline)
{
   _waitingFor = id;
   _waitAnswered = false;
   while (!_waitAnswered)
   {
      Ref<Message> next;
      if (_client.WaitForNextMessage(next, MicrosUntil(deadline)) != B_NO_ERROR)
      {
         _waitingFor = 0;
         return FailFromTransport();
      }
      if (Handle(next) != B_NO_ERROR)
      {
         _waitingFor = 0;
         return B_ERROR;
      }
   }
   _waitingFor = 0;
   // What has come behind the answer is delivered now: a program that waits on the socket
   // next would not be woken for messages already read. The answer stands even when the
   // connection ends behind it (IsConnected tells).
   (void) Pump();
   if (_waitResult.status == B_NO_ERROR)
   {
      _lastFailure = CLIENT_FAILURE_NONE;
      return B_NO_ERROR;
   }
   _lastError = _waitResult.error;
   _lastFailure = CLIENT_FAILURE_NONE;
   return B_ERROR;
}

// ---- Requests ---------------------------------------------------------------------------

Ref<Message> NodeClient::NewRequest(uint32 what) const
{
   Ref<Message> request = GetMessageFromPool(what);
   // The id goes with a hub request, first as the document shows it, so an answer that is
   // not the oldest request's is seen; a query has none (it is answered as ever).
   if ((request() != nullptr) && (what != QUERY_WHAT) &&
      (request()->AddInt32(HUB_REQUEST_ID_FIELD, (int32) _nextId) != B_NO_ERROR))
   {
      return Ref<Message>();
   }
   return request;
}

status_t NodeClient::SendSetNodes(const Message & nodes, uint32 * optOutId)
{
   Ref<Message> request = NewRequest(HUB_SET_WHAT);
   if (request() == nullptr) return Fail("out of memory", CLIENT_FAILURE_OUT_OF_MEMORY);
   // Only the node fields go: a field of nodes named like a protocol field would change the
   // request's meaning.
   for (const char * name : nodes.FieldNames(TYPE_MESSAGE))
   {
      if (nodes.CopyName(String(name), *request()) != B_NO_ERROR)
         return Fail("out of memory", CLIENT_FAILURE_OUT_OF_MEMORY);
   }
   return QueueRequest(NODE_REQUEST_SET, request, optOutId);
}

status_t NodeClient::SendPatterns(NodeRequestType type, uint32 what, const char * optPattern, uint32 * optOutId)
{
   Ref<Message> request = NewRequest(what);
   if (request() == nullptr) return Fail("out of memory", CLIENT_FAILURE_OUT_OF_MEMORY);
   if (optPattern != nullptr)
   {
      const String pattern(optPattern);
      // A String that could not copy the text says so only by its length.
      if ((pattern.Length() != strlen(optPattern)) ||
         (request()->AddString(QUERY_PATTERN_FIELD, pattern) != B_NO_ERROR))
      {
         return Fail("out of memory", CLIENT_FAILURE_OUT_OF_MEMORY);
      }
   }
   return QueueRequest(type, request, optOutId);
}

status_t NodeClient::SendRemoveNodes(const char * pattern, uint32 * optOutId)
{
   if (pattern == nullptr) return Fail("no pattern", CLIENT_FAILURE_NONE);
   return SendPatterns(NODE_REQUEST_REMOVE, HUB_REMOVE_WHAT, pattern, optOutId);
}

status_t NodeClient::SendWatch(const char * pattern, uint32 * optOutId)
{
   if (pattern == nullptr) return Fail("no pattern", CLIENT_FAILURE_NONE);
   return SendPatterns(NODE_REQUEST_WATCH, HUB_WATCH_WHAT, pattern, optOutId);
}

status_t NodeClient::SendUnwatch(const char * optPattern, uint32 * optOutId)
{
   return SendPatterns(NODE_REQUEST_UNWATCH, HUB_UNWATCH_WHAT, optPattern, optOutId);
}

status_t NodeClient::SendStatusRequest(uint32 * optOutId)
{
   return SendPatterns(NODE_REQUEST_STATUS, HUB_STATUS_WHAT, nullptr, optOutId);
}

status_t NodeClient::SendQuery(const char * pattern, uint32 * optOutId)
{
   if (pattern == nullptr) return Fail("no pattern", CLIENT_FAILURE_NONE);
   return SendPatterns(NODE_REQUEST_QUERY, QUERY_WHAT, pattern, optOutId);
}

status_t NodeClient::SendSyncRequest(uint32 * optOutId)
{
   return QueueRequest(NODE_REQUEST_SYNC, GetMessageFromPool(SYNC_REQUEST_WHAT), optOutId);
}

status_t NodeClient::SetNodes(const Message & nodes, uint64 timeoutMicros)
{
   const uint64 deadline = DeadlineAfter(timeoutMicros);
   uint32 id = 0;
   if (SendSetNodes(nodes, &id) != B_NO_ERROR) return B_ERROR;
   return Await(id, deadline);
}

status_t NodeClient::SetNode(const char * relativePath, const Ref<Message> & payload, uint64 timeoutMicros)
{
   const uint64 deadline = DeadlineAfter(timeoutMicros);
   if (relativePath == nullptr) return Fail("no path", CLIENT_FAILURE_NONE);
   Message nodes;
   const String path(relativePath);
   status_t made = (path.Length() == strlen(relativePath)) ? B_NO_ERROR : B_ERROR;
   if (made == B_NO_ERROR)
      made = (payload() != nullptr) ? nodes.AddMessage(path, *payload()) : nodes.AddMessage(path, Message());
   if (made != B_NO_ERROR) return Fail("out of memory", CLIENT_FAILURE_OUT_OF_MEMORY);
   uint32 id = 0;
   if (SendSetNodes(nodes, &id) != B_NO_ERROR) return B_ERROR;
   return Await(id, deadline);
}

status_t NodeClient::RemoveNodes(const char * pattern, uint64 timeoutMicros)
{
   const uint64 deadline = DeadlineAfter(timeoutMicros);
   uint32 id = 0;
   if (SendRemoveNodes(pattern, &id) != B_NO_ERROR) return B_ERROR;
   return Await(id, deadline);
}

status_t NodeClient::Watch(const char * pattern, uint64 timeoutMicros)
{
   const uint64 deadline = DeadlineAfter(timeoutMicros);
   uint32 id = 0;
   if (SendWatch(pattern, &id) != B_NO_ERROR) return B_ERROR;
   return Await(id, deadline);
}

status_t NodeClient::Unwatch(const char * optPattern, uint64 timeoutMicros)
{
   const uint64 deadline = DeadlineAfter(timeoutMicros);
   uint32 id = 0;
   if (SendUnwatch(optPattern, &id) != B_NO_ERROR) return B_ERROR;
   return Await(id, deadline);
}

status_t NodeClient::Query(const char * pattern, uint64 timeoutMicros)
{
   const uint64 deadline = DeadlineAfter(timeoutMicros);
   uint32 id = 0;
   if (SendQuery(pattern, &id) != B_NO_ERROR) return B_ERROR;
   return Await(id, deadline);
}

status_t NodeClient::GetStatus(Ref<Message> & outCounters, uint64 timeoutMicros)
{
   const uint64 deadline = DeadlineAfter(timeoutMicros);
   uint32 id = 0;
   if ((SendStatusRequest(&id) != B_NO_ERROR) || (Await(id, deadline) != B_NO_ERROR)) return B_ERROR;
   outCounters = _waitResult.reply;
   return B_NO_ERROR;
}

// ---- Answers and events -----------------------------------------------------------------

// The one message field of an event or the fields of a snapshot piece, as events; -1 when a
// field that is not the protocol's is not named by a full path (an empty name would pass for
// SYNCED's) or holds anything but one message.
static status_t ReadNodeField(const Message & m, const char * name, NodeEvent & outEvent)
{
   if (name[0] != '/') return B_ERROR;
   uint32 type = 0, count = 0;
   const String path(name);
   if ((m.GetInfo(path, &type, &count) != B_NO_ERROR) || (type != TYPE_MESSAGE) || (count != 1)) return B_ERROR;
   Ref<Message> payload;
   if ((m.FindMessage(path, 0, payload) != B_NO_ERROR) || (payload() == nullptr)) return B_ERROR;
   outEvent.path = path;
   outEvent.payload = payload;
   return B_NO_ERROR;
}

// Whether a field name is the protocol's, not a node's.
static bool IsProtocolField(const char * name)
{
   return name[0] == '!';
}

bool NodeClient::OldestIs(NodeRequestType type) const
{
   const Pending * oldest = (_pending.GetNumItems() > 0) ? _pending.GetItemPointer(0) : nullptr;
   return (oldest != nullptr) && (oldest->type == type);
}

status_t NodeClient::Handle(const Ref<Message> & message)
{
   if (message() == nullptr) return B_NO_ERROR;
   const Message & m = *message();
   switch (m.what)
   {
      case HUB_EVENT_WHAT: {
         int32 kind = 0;
         NodeEvent event;
         uint32 nodes = 0;
         for (const char * name : m.FieldNames())
         {
            if (IsProtocolField(name)) continue;
            if ((++nodes > 1) || (ReadNodeField(m, name, event) != B_NO_ERROR)) break;
         }
         const bool known = (m.FindInt32(HUB_EVENT_FIELD, 0, kind) == B_NO_ERROR) &&
            ((kind == HUB_EVENT_APPEARED) || (kind == HUB_EVENT_CHANGED) || (kind == HUB_EVENT_GONE));
         if ((!known) || (nodes != 1) || (event.payload() == nullptr))
         {
            Disconnect();
            return Fail("malformed answer", CLIENT_FAILURE_DISCONNECTED);
         }
         event.type = (kind == HUB_EVENT_APPEARED)
            ? NODE_EVENT_APPEARED
            : ((kind == HUB_EVENT_CHANGED) ? NODE_EVENT_CHANGED : NODE_EVENT_GONE);
         Deliver(event);
         return B_NO_ERROR;
      }
      case HUB_SNAPSHOT_WHAT: {
         // A snapshot piece belongs to the oldest request, a watch, and carries its id.
         int32 id = 0;
         if ((!OldestIs(NODE_REQUEST_WATCH)) || (m.FindInt32(HUB_REQUEST_ID_FIELD, 0, id) != B_NO_ERROR) ||
            ((uint32) id != _pending.GetItemPointer(0)->id))
         {
            break;
         }
         bool wellFormed = true;
         for (const char * name : m.FieldNames())
         {
            if (IsProtocolField(name)) continue;
            NodeEvent event;
            if (ReadNodeField(m, name, event) != B_NO_ERROR)
            {
               wellFormed = false;
               break;
            }
            event.type = NODE_EVENT_LISTED;
            Deliver(event);
         }
         if (wellFormed) return B_NO_ERROR;
         break;
      }
      case QUERY_RESULT_WHAT:
         if (!OldestIs(NODE_REQUEST_QUERY)) break;
         if (_handler != nullptr) _handler->QueryResultReceived(m);
         return B_NO_ERROR;
      case HUB_OK_WHAT:
      case HUB_ERROR_WHAT:
      case SYNC_REPLY_WHAT: return Answer(message);
      default: return B_NO_ERROR;  // room for later additions
   }
   Disconnect();
   return Fail("malformed answer", CLIENT_FAILURE_DISCONNECTED);
}

status_t NodeClient::Answer(const Ref<Message> & answer)
{
   const Message & m = *answer();
   Pending pending;
   int32 id = 0;
   const bool isSync = (m.what == SYNC_REPLY_WHAT);
   // An answer must be the oldest request's, of its kind and (a hub answer) with its id.
   bool fits = (_pending.RemoveHead(pending) == B_NO_ERROR) &&
      (isSync == ((pending.type == NODE_REQUEST_QUERY) || (pending.type == NODE_REQUEST_SYNC)));
   if (fits && (!isSync))
      fits = (m.FindInt32(HUB_REQUEST_ID_FIELD, 0, id) == B_NO_ERROR) && ((uint32) id == pending.id);
   if (!fits)
   {
      Disconnect();
      return Fail("malformed answer", CLIENT_FAILURE_DISCONNECTED);
   }

   NodeRequestResult result;
   result.type = pending.type;
   result.id = pending.id;
   result.reply = answer;
   if (m.what == HUB_ERROR_WHAT)
   {
      result.status = B_ERROR;
      const char * why = nullptr;
      int32 code = 0;
      // An empty reason says nothing: the code or the refusal itself is named instead.
      if ((m.FindString(HUB_REASON_FIELD, 0, &why) == B_NO_ERROR) && (why[0] != '\0')) result.error = why;
      else if (m.FindInt32(HUB_ERROR_FIELD, 0, code) == B_NO_ERROR)
      {
         char text[32];
         snprintf(text, sizeof(text), "error %li", (long) code);
         result.error = text;
      }
      else result.error = "refused";
   }
   else
   {
      const char * home = nullptr;
      if (m.FindString(HUB_HOME_FIELD, 0, &home) == B_NO_ERROR) _home = home;
      if (pending.type == NODE_REQUEST_STATUS)
      {
         // The counters without the protocol's own fields.
         Ref<Message> counters = GetMessageFromPool(0);
         if (counters() == nullptr)
         {
            NORVEX_OUT_OF_MEMORY("client/NodeClient");
            result.status = B_ERROR;
            result.error = "out of memory";
         }
         else
         {
            for (const char * name : m.FieldNames())
            {
               if ((!IsProtocolField(name)) && (m.CopyName(String(name), *counters()) != B_NO_ERROR))
               {
                  result.status = B_ERROR;
                  result.error = "out of memory";
               }
            }
            result.reply = counters;
         }
      }
   }

   // The marker: the snapshot is complete, the changes follow.
   if ((pending.type == NODE_REQUEST_WATCH) && (result.status == B_NO_ERROR))
   {
      NodeEvent synced;
      synced.type = NODE_EVENT_SYNCED;
      Deliver(synced);
   }
   if ((_waitingFor != 0) && (pending.id == _waitingFor))
   {
      _waitResult = result;
      _waitAnswered = true;
   }
   else if (_handler != nullptr) _handler->RequestAnswered(result);
   return B_NO_ERROR;
}

}  // namespace norvex
