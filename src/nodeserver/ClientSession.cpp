#include "norvex/nodeserver/ClientSession.h"

#include <string.h>

#include "norvex/log/SysLog.h"

namespace norvex {

ClientSession::ClientSession(const NodeTree & tree)
   : _tree(tree), _queryStarted(false), _patternIndex(0), _resultNodes(0), _resultBytes(0)
{
}

status_t ClientSession::HandleIncomingMessage(const Ref<Message> & message)
{
   if (message() == NULL) return B_NO_ERROR;
   const uint32 what = message()->what;
   if ((what != QUERY_WHAT) && (what != SYNC_REQUEST_WHAT)) return B_NO_ERROR;
   return _requests.AddTail(message);
}

status_t ClientSession::StartPattern(const Message & query, uint32 index, bool & outOutOfMemory)
{
   outOutOfMemory = false;
   _walk.Clear();
   _literalSegments.Clear();
   _pattern.Clear();

   const char * text = NULL;
   if (query.FindString(QUERY_PATTERN_FIELD, index, &text) != B_NO_ERROR) return B_ERROR;

   const size_t length = strnlen(text, NODE_PATH_MAX_LENGTH + 1);
   if ((_pattern.SetPattern(text, (uint32) length) != B_NO_ERROR) || (_pattern.GetDepth() > _tree.GetMaxDepth())) {
      return B_NO_ERROR;  // no node can match: nothing to walk
   }

   for (uint32 d = 0; d < _pattern.GetDepth(); d++) {
      const char * literal = _pattern.GetLiteralSegment(d);
      String name(literal);
      // An empty literal segment can name no node: the pattern matches nothing.
      if ((literal != NULL) && (literal[0] == '\0')) return B_NO_ERROR;
      if ((literal != NULL) && (name.Length() != strlen(literal))) {
         outOutOfMemory = true;
         return B_NO_ERROR;
      }
      if (_literalSegments.AddTail(name) != B_NO_ERROR) {
         outOutOfMemory = true;
         return B_NO_ERROR;
      }
   }
   if (_walk.AddTail(WalkFrame(&_tree.GetRoot())) != B_NO_ERROR) outOutOfMemory = true;
   return B_NO_ERROR;
}

status_t ClientSession::AddToResult(const ServerNode & node, bool & outFull)
{
   if (_result() == NULL) {
      _result = GetMessageFromPool(QUERY_RESULT_WHAT);
      if (_result() == NULL) return B_ERROR;
      _resultNodes = 0;
      _resultBytes = 12;  // the message header
   }
   if (_result()->AddMessage(node.GetPath(), node.GetPayload()) != B_NO_ERROR) return B_ERROR;

   // An entry: name size, name and NUL, type code, data size; the data: size word and payload.
   _resultNodes++;
   _resultBytes += 12 + node.GetPath().Length() + 1 + 4 + node.GetPayload()()->FlattenedSize();
   outFull = (_resultNodes >= SESSION_MAX_NODES_PER_RESULT) || (_resultBytes >= SESSION_MAX_RESULT_BYTES);
   return B_NO_ERROR;
}

status_t ClientSession::ProduceNextMessage(Ref<Message> & outMessage)
{
   outMessage.Reset();
   uint32 visits = SESSION_NODE_VISITS_PER_CALL;

   while (_requests.GetNumItems() > 0) {
      Ref<Message> head = _requests[0];
      if (head()->what == SYNC_REQUEST_WHAT) {
         (void) _requests.RemoveHead();
         head()->what = SYNC_REPLY_WHAT;
         outMessage = head;
         return B_NO_ERROR;
      }

      bool outOfMemory = false;
      if (!_queryStarted) {
         _queryStarted = true;
         _patternIndex = 0;
         if (StartPattern(*head(), 0, outOfMemory) != B_NO_ERROR) _walk.Clear();
      }

      while (true) {
         if (outOfMemory) return B_ERROR;

         if (_walk.GetNumItems() == 0) {
            // This pattern is done; on to the next, or the query is answered.
            if (StartPattern(*head(), ++_patternIndex, outOfMemory) == B_NO_ERROR) continue;
            (void) _requests.RemoveHead();
            _queryStarted = false;
            _pattern.Clear();
            _literalSegments.Clear();
            if (_result() != NULL) {
               outMessage = _result;
               _result.Reset();
               return B_NO_ERROR;
            }
            break;  // nothing matched at all: on to the next request
         }

         if (visits == 0) return B_NO_ERROR;  // more next time

         // The children of the frame on top are matched against segment number depth.
         WalkFrame & top = *_walk.TailPointer();
         const uint32 depth = _walk.GetNumItems() - 1;
         const String & literal = *_literalSegments.GetItemPointer(depth);
         const ServerNode * child = NULL;
         if (literal.Length() > 0) {
            if (top.nextChild > 0) {
               (void) _walk.RemoveTail();
               continue;
            }
            top.nextChild = 1;
            visits--;
            child = top.node->GetChild(literal);
            if (child == NULL) continue;
         }
         else {
            if (top.nextChild >= top.node->GetNumChildren()) {
               (void) _walk.RemoveTail();
               continue;
            }
            child = top.node->GetChildAt(top.nextChild++);
            visits--;
            if (!_pattern.SegmentMatches(depth, child->GetName().Cstr(), child->GetName().Length())) continue;
         }

         if (depth + 1 == _pattern.GetDepth()) {
            bool full = false;
            if (AddToResult(*child, full) != B_NO_ERROR) return B_ERROR;
            if (full) {
               outMessage = _result;
               _result.Reset();
               return B_NO_ERROR;
            }
         }
         else if (child->GetNumChildren() > 0) {
            if (_walk.AddTail(WalkFrame(child)) != B_NO_ERROR) return B_ERROR;
         }
      }
   }
   return B_NO_ERROR;
}

}  // namespace norvex
