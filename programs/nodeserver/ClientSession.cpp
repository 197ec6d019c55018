#include "programs/nodeserver/ClientSession.h"

#include <string.h>

#include "norvex/iogateway/PreflattenedMessage.h"
#include "norvex/log/SysLog.h"
#include "norvex/message/MessageView.h"
#include "norvex/message/MessageWriter.h"
#include "programs/nodeserver/Hub.h"
#include "programs/nodeserver/HubReplies.h"
#include "programs/nodeserver/ResultPools.h"

namespace norvex {

ClientSession::ClientSession(const NodeTree & tree)
   : _tree(tree), _liveTree(nullptr), _hub(nullptr), _client(nullptr), _walkRegistered(false), _snapshot(false),
     _walkToken(0), _snapshotNodes(0), _hasRequestId(false), _requestId(0), _releaseDue(false), _queryStarted(false),
     _patternIndex(0), _matching(nullptr), _path(nullptr), _pathSize(0), _writer(nullptr), _resultNodes(0),
     _pendingNode(nullptr), _pendingParentLength(0), _work(0), _payloadReader(nullptr), _payloadBytes(nullptr),
     _payloadCapacity(0), _answered(0)
{}

ClientSession::ClientSession(Hub & hub, HubClient & client)
   : _tree(hub.GetTree()), _liveTree(&hub.GetTree()), _hub(&hub), _client(&client), _walkRegistered(false),
     _snapshot(false), _walkToken(0), _snapshotNodes(0), _hasRequestId(false), _requestId(0), _releaseDue(false),
     _queryStarted(false), _patternIndex(0), _matching(nullptr), _path(nullptr), _pathSize(0), _writer(nullptr),
     _resultNodes(0), _pendingNode(nullptr), _pendingParentLength(0), _work(0), _payloadReader(nullptr),
     _payloadBytes(nullptr), _payloadCapacity(0), _answered(0)
{}

ClientSession::~ClientSession()
{
   if (_walkRegistered)
   {
      if (_snapshot) _liveTree->EndSnapshot(_walkToken);
      else _liveTree->EndWalk(_walkToken);
   }
   ReleaseResultWriter(_writer);
   delete _payloadReader;
   delete[] _payloadBytes;
   delete[] _path;
}

status_t ClientSession::HandleIncomingMessage(const Ref<Message> & message)
{
   if (message() == nullptr) return B_NO_ERROR;
   return _requests.AddTail(message);
}

status_t ClientSession::HandleIncomingRequest(const MessageView & request)
{
   const uint32 what = request.GetWhat();
   const uint8 * bytes = request.GetBytes();
   const uint32 numBytes = request.GetNumBytes();
   if ((what == HUB_SET_WHAT) && (_hub != nullptr) && AllAnswered() && (_pendingMarker() == nullptr))
   {
      // Nothing waits before it, so applying it now is applying it in its turn: it is read
      // from its bytes as they are, and its reply waits, made, for its turn to go out.
      Ref<Message> reply;
      _hub->HandleSet(*_client, request, reply);
      _hub->CountRequest();
      if (reply() == nullptr) return B_ERROR;
      return AddAnswered(reply);
   }
   if (what != SYNC_REQUEST_WHAT)
   {
      // A query, a hub request or an unknown one (which gets its error reply in its turn).
      Ref<Message> message = GetMessageFromPool(0);
      if (message() == nullptr) return B_ERROR;
      // The reader accepted the bytes, so Unflatten does too, unless memory runs out.
      if (message()->Unflatten(bytes, numBytes) != B_NO_ERROR) return B_ERROR;
      return HandleIncomingMessage(message);
   }

   // The reply's bytes, made now: the request's, with the reply's what code.
   uint8 * replyBytes = new (std::nothrow) uint8[numBytes];
   PreflattenedMessage * reply = (replyBytes != nullptr) ? new (std::nothrow) PreflattenedMessage : nullptr;
   if (reply == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("nodeserver/ClientSession");
      delete[] replyBytes;
      return B_ERROR;
   }
   memcpy(replyBytes, bytes, numBytes);
   WriteLE32(replyBytes + 4, SYNC_REPLY_WHAT);
   const Ref<Message> kept(reply);
   const status_t set = reply->SetFlattenedBytes(replyBytes, numBytes);
   delete[] replyBytes;
   if (set != B_NO_ERROR) return B_ERROR;
   reply->what = SYNC_REQUEST_WHAT;  // it waits among the requests as the sync request it answers
   return AllAnswered() ? AddAnswered(kept) : _requests.AddTail(kept);
}

bool ClientSession::AllAnswered() const
{
   const uint32 n = _requests.GetNumItems();
   return (n < 32) && (_answered == ((1u << n) - 1));
}

status_t ClientSession::AddAnswered(const Ref<Message> & answer)
{
   const uint32 n = _requests.GetNumItems();
   if (_requests.AddTail(answer) != B_NO_ERROR) return B_ERROR;
   _answered |= (1u << n);  // AllAnswered held, so n is below 32
   return B_NO_ERROR;
}

void ClientSession::RemoveHead()
{
   (void) _requests.RemoveHead();
   _answered >>= 1;
}

status_t ClientSession::StartPattern(const Message & query, uint32 index, bool & outOutOfMemory)
{
   outOutOfMemory = false;
   _walk.Clear();
   _pattern.Clear();
   _matching = nullptr;
   _work += SESSION_VISIT_COST;

   const char * text = nullptr;
   if (query.FindString(QUERY_PATTERN_FIELD, index, &text) != B_NO_ERROR) return B_ERROR;

   const size_t length = strnlen(text, NODE_PATH_MAX_LENGTH + 1);
   _work += (uint32) length;
   if (_pattern.SetPattern(text, (uint32) length) != B_NO_ERROR)
   {
      // The text of a string holds no NUL, so a text of the right length that starts with '/'
      // is a pattern, and only running out of memory refuses it.
      outOutOfMemory = (length > 0) && (length <= NODE_PATH_MAX_LENGTH) && (text[0] == '/');
      return B_NO_ERROR;  // otherwise no node can match: nothing to walk
   }
   if (_pattern.GetDepth() > _tree.GetMaxDepth()) return B_NO_ERROR;
   for (uint32 d = 0; d < _pattern.GetDepth(); d++)
   {
      // An empty literal segment can name no node: the pattern matches nothing.
      const char * literal = _pattern.GetLiteralSegment(d);
      if ((literal != nullptr) && (literal[0] == '\0')) return B_NO_ERROR;
   }

   if (EnsurePathRoom(_tree.GetMaxPathLength() + 1) != B_NO_ERROR)
   {
      outOutOfMemory = true;
      return B_NO_ERROR;
   }
   const ServerNode & root = _tree.GetRoot();
   if (_walk.AddTail(WalkFrame(&root, _tree.GetFirstChild(root), 0)) != B_NO_ERROR) outOutOfMemory = true;
   return B_NO_ERROR;
}

status_t ClientSession::EnsurePathRoom(uint32 needed)
{
   if (_pathSize >= needed) return B_NO_ERROR;
   char * path = new (std::nothrow) char[needed];
   if (path == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("nodeserver/ClientSession");
      return B_ERROR;
   }
   if (_path != nullptr) memcpy(path, _path, _pathSize);
   delete[] _path;
   _path = path;
   _pathSize = needed;
   return B_NO_ERROR;
}

status_t ClientSession::WritePayload(const MessageFieldName & name, const Message & payload)
{
   // Payloads are rare (nodes from files and generated ones have none): the payload is
   // flattened and walked into the result field by field.
   const uint32 size = payload.FlattenedSize();
   if (size > _payloadCapacity)
   {
      delete[] _payloadBytes;
      _payloadCapacity = 0;
      _payloadBytes = new (std::nothrow) uint8[size];
      if (_payloadBytes == nullptr)
      {
         NORVEX_OUT_OF_MEMORY("nodeserver/ClientSession");
         return B_ERROR;
      }
      _payloadCapacity = size;
   }
   if (_payloadReader == nullptr)
   {
      _payloadReader = new (std::nothrow) MessageViewReader;
      if (_payloadReader == nullptr)
      {
         NORVEX_OUT_OF_MEMORY("nodeserver/ClientSession");
         return B_ERROR;
      }
   }
   payload.Flatten(_payloadBytes);
   MessageView view;
   if ((_payloadReader->Read(_payloadBytes, size, view) != B_NO_ERROR) ||
      (_writer->BeginMessage(name, view.GetWhat()) != B_NO_ERROR))
   {
      return B_ERROR;
   }
   if (CopyViewFields(*_writer, view) != B_NO_ERROR) return B_ERROR;
   return _writer->EndMessage();
}

status_t ClientSession::WriteNode(const ServerNode & node, uint32 length)
{
   const MessageFieldName name(_path, length);
   if (node.HasPayload())
   {
      const PayloadBytes * flat = _tree.GetPayloadBytes(node);
      if (flat != nullptr)
      {
         // Held as its bytes already: walked into the result as they are.
         if (_payloadReader == nullptr)
         {
            _payloadReader = new (std::nothrow) MessageViewReader;
            if (_payloadReader == nullptr)
            {
               NORVEX_OUT_OF_MEMORY("nodeserver/ClientSession");
               return B_ERROR;
            }
         }
         MessageView view;
         if ((_payloadReader->Read(flat->GetBytes(), flat->GetNumBytes(), view) != B_NO_ERROR) ||
            (_writer->BeginMessage(name, view.GetWhat()) != B_NO_ERROR) ||
            (CopyViewFields(*_writer, view) != B_NO_ERROR))
            return B_ERROR;
         return _writer->EndMessage();
      }
      const Ref<Message> payload = _tree.GetPayload(node);
      if (payload() != nullptr) return WritePayload(name, *payload());
   }
   // The common case: an empty nested message.
   if (_writer->BeginMessage(name, 0) != B_NO_ERROR) return B_ERROR;
   return _writer->EndMessage();
}

status_t ClientSession::AddToResult(uint32 parentLength, const ServerNode & child, bool & outFull)
{
   outFull = false;
   if (_writer == nullptr)
   {
      _writer = ObtainResultWriter();
      if (_writer == nullptr) return B_ERROR;
      if (_writer->StartMessage(_snapshot ? HUB_SNAPSHOT_WHAT : QUERY_RESULT_WHAT) != B_NO_ERROR) return B_ERROR;
      if (_snapshot && _hasRequestId &&
         (_writer->AddInt32(MessageFieldName(HUB_REQUEST_ID_FIELD), _requestId) != B_NO_ERROR))
         return B_ERROR;
      _resultNodes = 0;
   }

   const uint32 length = parentLength + 1 + child.GetSegmentLength();
   if (EnsurePathRoom(length + 1) != B_NO_ERROR) return B_ERROR;
   _path[parentLength] = '/';
   memcpy(_path + parentLength + 1, child.GetSegment(), child.GetSegmentLength());
   _path[length] = '\0';
   if (WriteNode(child, length) != B_NO_ERROR)
   {
      // A refused node leaves the result as it was. A result that already holds nodes may hold
      // this name: it goes out, and the node opens the next one. An empty result that cannot
      // take it means memory has run out.
      if (_resultNodes == 0) return B_ERROR;
      _pendingNode = &child;
      _pendingParentLength = parentLength;
      outFull = true;
      return B_NO_ERROR;
   }
   _work += SESSION_RESULT_NODE_COST + length;
   _resultNodes++;
   if (_snapshot) _snapshotNodes++;
   outFull = (_resultNodes >= SESSION_MAX_NODES_PER_RESULT) || (_writer->GetNumBytes() >= SESSION_MAX_RESULT_BYTES);
   return B_NO_ERROR;
}

status_t ClientSession::HandOutResult(Ref<Message> & outMessage)
{
   const status_t finished = _writer->Finish();
   if (finished == B_NO_ERROR) outMessage = NewResultMessage(*_writer);
   ReleaseResultWriter(_writer);
   _writer = nullptr;
   return ((finished == B_NO_ERROR) && (outMessage() != nullptr)) ? B_NO_ERROR : B_ERROR;
}

status_t ClientSession::AnswerAtOnce(const Message & request, Ref<Message> & outMessage)
{
   const uint32 what = request.what;
   if ((_hub != nullptr) && (what == HUB_SET_WHAT)) _hub->HandleSet(*_client, request, outMessage);
   else if ((_hub != nullptr) && (what == HUB_REMOVE_WHAT)) _hub->HandleRemove(*_client, request, outMessage);
   else if ((_hub != nullptr) && (what == HUB_UNWATCH_WHAT)) _hub->HandleUnwatch(*_client, request, outMessage);
   else if ((_hub != nullptr) && (what == HUB_STATUS_WHAT)) _hub->HandleStatus(*_client, request, outMessage);
   else outMessage = NewUnknownRequestReply(request);
   return (outMessage() != nullptr) ? B_NO_ERROR : B_ERROR;
}

status_t ClientSession::BeginRequest(const Message & request, Ref<Message> & outMessage, bool & outAnswered)
{
   outAnswered = false;
   _snapshot = (request.what == HUB_WATCH_WHAT);
   if (_snapshot)
   {
      if (_hub->StartWatch(*_client, request, outMessage) != B_NO_ERROR)
      {
         outAnswered = true;
         return (outMessage() != nullptr) ? B_NO_ERROR : B_ERROR;
      }
      _snapshotNodes = 0;
      if (GetHubRequestId(request, _hasRequestId, _requestId) != B_NO_ERROR) _hasRequestId = false;
      if (_liveTree->BeginSnapshot(_walkToken) != B_NO_ERROR) return B_ERROR;
      _walkRegistered = true;
   }
   else if (_liveTree != nullptr)
   {
      if (_liveTree->BeginWalk(_walkToken) != B_NO_ERROR) return B_ERROR;
      _walkRegistered = true;
   }
   return B_NO_ERROR;
}

status_t ClientSession::EndRequest(const Message & request)
{
   if (_walkRegistered)
   {
      _walkRegistered = false;
      if (_snapshot) _liveTree->EndSnapshot(_walkToken);
      else _liveTree->EndWalk(_walkToken);
   }
   if (_hub != nullptr) _hub->CountRequest();
   if (!_snapshot) return B_NO_ERROR;
   _snapshot = false;
   _pendingMarker = NewHubOkReply(request);
   if ((_pendingMarker() == nullptr) ||
      (_pendingMarker()->AddInt32(HUB_COUNT_FIELD, (int32) _snapshotNodes) != B_NO_ERROR))
      return B_ERROR;
   return B_NO_ERROR;
}

status_t ClientSession::ProduceNextMessage(Ref<Message> & outMessage)
{
   outMessage.Reset();
   _work = 0;

   if (_pendingMarker() != nullptr)
   {
      outMessage = _pendingMarker;
      _pendingMarker.Reset();
      _releaseDue = true;
      return B_NO_ERROR;
   }

   while (_requests.GetNumItems() > 0)
   {
      Ref<Message> head = _requests[0];
      if (_answered & 1)
      {
         // Answered on arrival: the answer goes out in its turn.
         RemoveHead();
         if (head()->what == SYNC_REQUEST_WHAT)
         {
            head()->what = SYNC_REPLY_WHAT;
            if (_hub != nullptr) _hub->CountRequest();
         }
         outMessage = head;
         return B_NO_ERROR;
      }
      const uint32 what = head()->what;
      if (what == SYNC_REQUEST_WHAT)
      {
         RemoveHead();
         head()->what = SYNC_REPLY_WHAT;
         outMessage = head;
         if (_hub != nullptr) _hub->CountRequest();
         return B_NO_ERROR;
      }
      if ((what != QUERY_WHAT) && ((what != HUB_WATCH_WHAT) || (_hub == nullptr)))
      {
         RemoveHead();
         if (_hub != nullptr) _hub->CountRequest();
         return AnswerAtOnce(*head(), outMessage);
      }

      bool outOfMemory = false;
      if (!_queryStarted)
      {
         bool answered = false;
         if (BeginRequest(*head(), outMessage, answered) != B_NO_ERROR) return B_ERROR;
         if (answered)
         {
            RemoveHead();
            _hub->CountRequest();
            return B_NO_ERROR;
         }
         _queryStarted = true;
         _patternIndex = 0;
         if (StartPattern(*head(), 0, outOfMemory) != B_NO_ERROR) _walk.Clear();
      }
      if ((_pendingNode != nullptr) && _pendingNode->IsGone()) _pendingNode = nullptr;
      if (_pendingNode != nullptr)
      {
         // The node the last result could not take opens this one.
         const ServerNode & node = *_pendingNode;
         _pendingNode = nullptr;
         bool full = false;
         if (AddToResult(_pendingParentLength, node, full) != B_NO_ERROR) return B_ERROR;
         if (full) return HandOutResult(outMessage);
      }

      while (true)
      {
         if (outOfMemory) return B_ERROR;
         if (_work >= SESSION_WORK_PER_CALL) return B_NO_ERROR;  // more next time

         if (_walk.GetNumItems() == 0)
         {
            // This pattern is done; on to the next, or the query is answered.
            if (StartPattern(*head(), ++_patternIndex, outOfMemory) == B_NO_ERROR) continue;
            RemoveHead();
            _queryStarted = false;
            _pattern.Clear();
            if (EndRequest(*head()) != B_NO_ERROR) return B_ERROR;
            if (_writer != nullptr) return HandOutResult(outMessage);
            if (_pendingMarker() != nullptr)
            {
               outMessage = _pendingMarker;
               _pendingMarker.Reset();
               _releaseDue = true;
               return B_NO_ERROR;
            }
            break;  // nothing matched at all: on to the next request
         }

         // The children of the frame on top are matched against segment number depth.
         WalkFrame & top = *_walk.TailPointer();
         if (top.node->IsGone())
         {  // removed while the walk was paused: nothing below it is left
            _matching = nullptr;
            (void) _walk.RemoveTail();
            continue;
         }
         const uint32 depth = _walk.GetNumItems() - 1;
         const char * literal = _pattern.GetLiteralSegment(depth);
         const ServerNode * child = nullptr;
         if (literal != nullptr)
         {
            if (top.looked)
            {
               (void) _walk.RemoveTail();
               continue;
            }
            top.looked = true;
            const uint32 literalLength = _pattern.GetLiteralSegmentLength(depth);
            _work += SESSION_VISIT_COST + literalLength;
            child = _tree.GetChild(*top.node, literal, literalLength);
            if (child == nullptr) continue;
         }
         else
         {
            if (_matching == nullptr)
            {
               if (top.next == nullptr)
               {
                  (void) _walk.RemoveTail();
                  continue;
               }
               _matching = top.next;
               top.next = _tree.GetNextSibling(*_matching);
               _progress.Reset();
               _work += SESSION_VISIT_COST;
            }
            if (_matching->IsGone())
            {
               _matching = nullptr;
               continue;
            }
            const uint32 allowed = (_work < SESSION_WORK_PER_CALL) ? (SESSION_WORK_PER_CALL - _work) : 1;
            uint32 steps = 0;
            const int matched = _pattern.ContinueSegmentMatch(
               depth, _matching->GetSegment(), _matching->GetSegmentLength(), _progress, allowed, steps);
            _work += steps;
            if (matched == PathPattern::SEGMENT_UNDECIDED) return B_NO_ERROR;  // the rest in the next call
            child = _matching;
            _matching = nullptr;
            if (matched == PathPattern::SEGMENT_NO_MATCH) continue;
         }

         const uint32 parentLength = top.pathLength;
         if (depth + 1 == _pattern.GetDepth())
         {
            // A snapshot leaves out what changed since its watch began: an event tells of it.
            if (_snapshot && _liveTree->WasChangedAfter(*child, _walkToken)) continue;
            bool full = false;
            if (AddToResult(parentLength, *child, full) != B_NO_ERROR) return B_ERROR;
            if (full) return HandOutResult(outMessage);
         }
         else if (child->HasChildren())
         {
            // Down one level: the child's path follows its parent's in the buffer.
            if (EnsurePathRoom(parentLength + 2 + child->GetSegmentLength()) != B_NO_ERROR) return B_ERROR;
            _path[parentLength] = '/';
            memcpy(_path + parentLength + 1, child->GetSegment(), child->GetSegmentLength());
            _work += child->GetSegmentLength();
            const WalkFrame below(child, _tree.GetFirstChild(*child), parentLength + 1 + child->GetSegmentLength());
            if (_walk.AddTail(below) != B_NO_ERROR) return B_ERROR;
         }
      }
   }
   return B_NO_ERROR;
}

}  // namespace norvex
