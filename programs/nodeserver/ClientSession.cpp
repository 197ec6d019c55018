#include "programs/nodeserver/ClientSession.h"

#include <string.h>

#include "norvex/iogateway/PreflattenedMessage.h"
#include "norvex/log/SysLog.h"
#include "norvex/message/MessageView.h"
#include "norvex/message/MessageWriter.h"
#include "programs/nodeserver/ResultPools.h"

namespace norvex {

ClientSession::ClientSession(const NodeTree & tree)
   : _tree(tree), _queryStarted(false), _patternIndex(0), _matching(nullptr), _path(nullptr), _pathSize(0),
     _writer(nullptr), _resultNodes(0), _pendingNode(nullptr), _pendingParentLength(0), _work(0),
     _payloadReader(nullptr), _payloadBytes(nullptr), _payloadCapacity(0)
{}

ClientSession::~ClientSession()
{
   ReleaseResultWriter(_writer);
   delete _payloadReader;
   delete[] _payloadBytes;
   delete[] _path;
}

status_t ClientSession::HandleIncomingMessage(const Ref<Message> & message)
{
   if (message() == nullptr) return B_NO_ERROR;
   const uint32 what = message()->what;
   if ((what != QUERY_WHAT) && (what != SYNC_REQUEST_WHAT)) return B_NO_ERROR;
   return _requests.AddTail(message);
}

status_t ClientSession::HandleIncomingRequest(const MessageView & request)
{
   const uint32 what = request.GetWhat();
   const uint8 * bytes = request.GetBytes();
   const uint32 numBytes = request.GetNumBytes();
   if (what == QUERY_WHAT)
   {
      Ref<Message> query = GetMessageFromPool(0);
      if (query() == nullptr) return B_ERROR;
      // The reader accepted the bytes, so Unflatten does too, unless memory runs out.
      if (query()->Unflatten(bytes, numBytes) != B_NO_ERROR) return B_ERROR;
      return HandleIncomingMessage(query);
   }
   if (what != SYNC_REQUEST_WHAT) return B_NO_ERROR;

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
   return _requests.AddTail(kept);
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

   const uint32 needed = _tree.GetMaxPathLength() + 1;
   if (_pathSize < needed)
   {
      delete[] _path;
      _pathSize = 0;
      _path = new (std::nothrow) char[needed];
      if (_path == nullptr)
      {
         NORVEX_OUT_OF_MEMORY("nodeserver/ClientSession");
         outOutOfMemory = true;
         return B_NO_ERROR;
      }
      _pathSize = needed;
   }
   const ServerNode & root = _tree.GetRoot();
   if (_walk.AddTail(WalkFrame(&root, _tree.GetFirstChild(root), 0)) != B_NO_ERROR) outOutOfMemory = true;
   return B_NO_ERROR;
}

// Copies the fields of view, in order, into the message the writer has open. The view shows
// what Unflatten would build, and the writer writes what Flatten writes for it, so the bytes
// come out as the ones the view was read from (a String holds no NUL, so a string's text is
// all of its item).
static status_t CopyFields(MessageWriter & writer, const MessageView & view)
{
   MessageViewFieldIterator it = view.GetFieldIterator();
   MessageViewField field;
   while (it.GetNextField(field) == B_NO_ERROR)
   {
      const MessageFieldName name(field.GetName());
      const uint32 type = field.GetTypeCode();
      const uint32 count = field.GetNumItems();
      if ((count == 0) && (writer.AddEmptyField(name, type) != B_NO_ERROR)) return B_ERROR;
      for (uint32 i = 0; i < count; i++)
      {
         status_t r = B_ERROR;
         switch (type)
         {
            case TYPE_BOOL: {
               bool v;
               r = (field.GetBool(i, v) == B_NO_ERROR) ? writer.AddBool(name, v) : B_ERROR;
               break;
            }
            case TYPE_INT8: {
               int8 v;
               r = (field.GetInt8(i, v) == B_NO_ERROR) ? writer.AddInt8(name, v) : B_ERROR;
               break;
            }
            case TYPE_INT16: {
               int16 v;
               r = (field.GetInt16(i, v) == B_NO_ERROR) ? writer.AddInt16(name, v) : B_ERROR;
               break;
            }
            case TYPE_INT32: {
               int32 v;
               r = (field.GetInt32(i, v) == B_NO_ERROR) ? writer.AddInt32(name, v) : B_ERROR;
               break;
            }
            case TYPE_INT64: {
               int64 v;
               r = (field.GetInt64(i, v) == B_NO_ERROR) ? writer.AddInt64(name, v) : B_ERROR;
               break;
            }
            case TYPE_FLOAT: {
               float v;
               r = (field.GetFloat(i, v) == B_NO_ERROR) ? writer.AddFloat(name, v) : B_ERROR;
               break;
            }
            case TYPE_DOUBLE: {
               double v;
               r = (field.GetDouble(i, v) == B_NO_ERROR) ? writer.AddDouble(name, v) : B_ERROR;
               break;
            }
            case TYPE_POINT: {
               Point v;
               r = (field.GetPoint(i, v) == B_NO_ERROR) ? writer.AddPoint(name, v) : B_ERROR;
               break;
            }
            case TYPE_RECT: {
               Rect v;
               r = (field.GetRect(i, v) == B_NO_ERROR) ? writer.AddRect(name, v) : B_ERROR;
               break;
            }
            case TYPE_STRING: {
               const char * text = nullptr;
               r = (field.GetString(i, &text) == B_NO_ERROR) ? writer.AddString(name, text) : B_ERROR;
               break;
            }
            case TYPE_MESSAGE: {
               MessageView nested;
               if ((field.GetMessage(i, nested) == B_NO_ERROR) &&
                  (writer.BeginMessage(name, nested.GetWhat()) == B_NO_ERROR) &&
                  (CopyFields(writer, nested) == B_NO_ERROR))
               {
                  r = writer.EndMessage();
               }
               break;
            }
            default: {  // every other code is kept in byte buffers
               const uint8 * data = nullptr;
               uint32 numBytes = 0;
               r = (field.GetData(i, &data, &numBytes) == B_NO_ERROR) ? writer.AddData(name, type, data, numBytes)
                                                                      : B_ERROR;
               break;
            }
         }
         if (r != B_NO_ERROR) return B_ERROR;
      }
   }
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
   if (CopyFields(*_writer, view) != B_NO_ERROR) return B_ERROR;
   return _writer->EndMessage();
}

status_t ClientSession::WriteNode(const ServerNode & node, uint32 length)
{
   const MessageFieldName name(_path, length);
   if (node.HasPayload())
   {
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
      if (_writer->StartMessage(QUERY_RESULT_WHAT) != B_NO_ERROR) return B_ERROR;
      _resultNodes = 0;
   }

   const uint32 length = parentLength + 1 + child.GetSegmentLength();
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

status_t ClientSession::ProduceNextMessage(Ref<Message> & outMessage)
{
   outMessage.Reset();
   _work = 0;

   while (_requests.GetNumItems() > 0)
   {
      Ref<Message> head = _requests[0];
      if (head()->what == SYNC_REQUEST_WHAT)
      {
         (void) _requests.RemoveHead();
         head()->what = SYNC_REPLY_WHAT;
         outMessage = head;
         return B_NO_ERROR;
      }

      bool outOfMemory = false;
      if (!_queryStarted)
      {
         _queryStarted = true;
         _patternIndex = 0;
         if (StartPattern(*head(), 0, outOfMemory) != B_NO_ERROR) _walk.Clear();
      }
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
            (void) _requests.RemoveHead();
            _queryStarted = false;
            _pattern.Clear();
            if (_writer != nullptr) return HandOutResult(outMessage);
            break;  // nothing matched at all: on to the next request
         }

         // The children of the frame on top are matched against segment number depth.
         WalkFrame & top = *_walk.TailPointer();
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
            bool full = false;
            if (AddToResult(parentLength, *child, full) != B_NO_ERROR) return B_ERROR;
            if (full) return HandOutResult(outMessage);
         }
         else if (child->HasChildren())
         {
            // Down one level: the child's path follows its parent's in the buffer.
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
