/*
 * Answers the queued requests strictly from the head, walking the tree in steps that can pause and
 * go on in a later call. HandleIncomingMessage only queues; ProduceNextMessage does the work,
 * calling StartPattern for each pattern of the head query and AddToResult for each match. Whatever
 * must survive a pause is in members: the pattern index, the stack of frames in _walk, the node
 * being matched and the unfinished _result. Paths are built in place in _path, where each frame's
 * pathLength marks how much belongs to its node.
 */
#include "norvex/nodeserver/ClientSession.h"

#include <string.h>

#include "norvex/log/SysLog.h"

namespace norvex {

ClientSession::ClientSession(const NodeTree & tree)
   : _tree(tree), _queryStarted(false), _patternIndex(0), _matching(NULL), _path(NULL), _pathSize(0),
     _resultNodes(0), _resultBytes(0), _work(0)
{
}

ClientSession::~ClientSession()
{
   delete [] _path;
}

// Does not check how many requests wait: the caller stops reading on WantsMoreRequests, and
// messages already read may still take the queue past that limit.
status_t ClientSession::HandleIncomingMessage(const Ref<Message> & message)
{
   if (message() == NULL) return B_NO_ERROR;
   const uint32 what = message()->what;
   if ((what != QUERY_WHAT) && (what != SYNC_REQUEST_WHAT)) return B_NO_ERROR;
   return _requests.AddTail(message);
}

// Running out of memory is reported through outOutOfMemory with 0 returned, so the caller has to
// test the flag before it takes the empty walk for a finished pattern.
status_t ClientSession::StartPattern(const Message & query, uint32 index, bool & outOutOfMemory)
{
   outOutOfMemory = false;
   _walk.Clear();
   _pattern.Clear();
   _matching = NULL;
   // Charged even when nothing can match, so a query with a great many useless patterns still uses
   // up the call's work.
   _work += SESSION_VISIT_COST;

   const char * text = NULL;
   if (query.FindString(QUERY_PATTERN_FIELD, index, &text) != B_NO_ERROR) return B_ERROR;

   // Reads at most one byte past the limit: a huge text costs no more than that, and still shows
   // as too long.
   const size_t length = strnlen(text, NODE_PATH_MAX_LENGTH + 1);
   _work += (uint32) length;
   if ((_pattern.SetPattern(text, (uint32) length) != B_NO_ERROR) || (_pattern.GetDepth() > _tree.GetMaxDepth())) {
      return B_NO_ERROR;  // no node can match: nothing to walk
   }
   for (uint32 d = 0; d < _pattern.GetDepth(); d++) {
      // An empty literal segment can name no node: the pattern matches nothing.
      const char * literal = _pattern.GetLiteralSegment(d);
      if ((literal != NULL) && (literal[0] == '\0')) return B_NO_ERROR;
   }

   // The old bytes need no copying, as the walk was just emptied. _pathSize is zeroed first so
   // that a failed allocation leaves it agreeing with the null _path.
   const uint32 needed = _tree.GetMaxPathLength() + 1;
   if (_pathSize < needed) {
      delete [] _path;
      _pathSize = 0;
      _path = new (std::nothrow) char[needed];
      if (_path == NULL) {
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

// Appends child's path and payload to _result, creating it if the last one was handed out. Only
// the first parentLength bytes of _path are taken as given. With "/host" there (parentLength 5)
// and the segment "node", length is 5 + 1 + 4 = 10 and the name "/host/node".
status_t ClientSession::AddToResult(uint32 parentLength, const ServerNode & child, bool & outFull)
{
   if (_result() == NULL) {
      _result = GetMessageFromPool(QUERY_RESULT_WHAT);
      if (_result() == NULL) return B_ERROR;
      _resultNodes = 0;
      _resultBytes = 12;  // the message header
   }
   // One empty message, made at the first node without a payload, is shared by all such nodes, so
   // it must stay unmodified.
   if ((_emptyPayload() == NULL) && (!child.HasPayload())) {
      _emptyPayload = Ref<Message>(new (std::nothrow) Message());
      if (_emptyPayload() == NULL) {
         NORVEX_OUT_OF_MEMORY("nodeserver/ClientSession");
         return B_ERROR;
      }
   }
   const Ref<Message> own = child.HasPayload() ? _tree.GetPayload(child) : Ref<Message>();
   const Ref<Message> & payload = (own() != NULL) ? own : _emptyPayload;

   const uint32 length = parentLength + 1 + child.GetSegmentLength();
   _path[parentLength] = '/';
   memcpy(_path + parentLength + 1, child.GetSegment(), child.GetSegmentLength());
   _path[length] = '\0';
   _name = _path;
   if (_name.Length() != length) return B_ERROR;  // out of memory, reported by the string
   if (_result()->AddMessage(_name, payload) != B_NO_ERROR) return B_ERROR;
   _work += SESSION_RESULT_NODE_COST + length;

   // An entry: name size, name and NUL, type code, data size; the data: size word and payload.
   _resultNodes++;
   // For a name of 10 bytes and a payload of 12 this adds 12 + 10 + 1 + 4 + 12 = 39.
   _resultBytes += 12 + length + 1 + 4 + payload()->FlattenedSize();
   // Tested after adding, so a node bigger than the byte limit is still delivered.
   outFull = (_resultNodes >= SESSION_MAX_NODES_PER_RESULT) || (_resultBytes >= SESSION_MAX_RESULT_BYTES);
   return B_NO_ERROR;
}

status_t ClientSession::ProduceNextMessage(Ref<Message> & outMessage)
{
   outMessage.Reset();
   _work = 0;

   while (_requests.GetNumItems() > 0) {
      Ref<Message> head = _requests[0];
      if (head()->what == SYNC_REQUEST_WHAT) {
         (void) _requests.RemoveHead();
         head()->what = SYNC_REPLY_WHAT;
         outMessage = head;
         return B_NO_ERROR;
      }

      bool outOfMemory = false;
      // A query without a first pattern gets an empty walk, so the loop below asks for the next
      // pattern and, finding none, removes the request.
      if (!_queryStarted) {
         _queryStarted = true;
         _patternIndex = 0;
         if (StartPattern(*head(), 0, outOfMemory) != B_NO_ERROR) _walk.Clear();
      }

      while (true) {
         if (outOfMemory) return B_ERROR;
         // Tested between steps, so the last step may overshoot the limit. A partly filled _result
         // stays behind for the next call.
         if (_work >= SESSION_WORK_PER_CALL) return B_NO_ERROR;  // more next time

         if (_walk.GetNumItems() == 0) {
            // This pattern is done; on to the next, or the query is answered.
            if (StartPattern(*head(), ++_patternIndex, outOfMemory) == B_NO_ERROR) continue;
            (void) _requests.RemoveHead();
            _queryStarted = false;
            _pattern.Clear();
            // Matches of successive patterns gather in the same _result; what is left of it goes
            // out only here, after the last pattern.
            if (_result() != NULL) {
               outMessage = _result;
               _result.Reset();
               return B_NO_ERROR;
            }
            break;  // nothing matched at all: on to the next request
         }

         // The children of the frame on top are matched against segment number depth.
         WalkFrame & top = *_walk.TailPointer();
         // The root's frame alone gives depth 0, so its children are held against the pattern's
         // first segment.
         const uint32 depth = _walk.GetNumItems() - 1;
         const char * literal = _pattern.GetLiteralSegment(depth);
         const ServerNode * child = NULL;
         if (literal != NULL) {
            if (top.looked) {
               (void) _walk.RemoveTail();
               continue;
            }
            // Set before the lookup, so that whether or not the child exists, the next visit to
            // this frame removes it.
            top.looked = true;
            const uint32 literalLength = _pattern.GetLiteralSegmentLength(depth);
            _work += SESSION_VISIT_COST + literalLength;
            child = _tree.GetChild(*top.node, literal, literalLength);
            if (child == NULL) continue;
         }
         else {
            // Non-null means the previous call stopped inside this node's match; it then resumes
            // with _progress intact instead of taking the next sibling.
            if (_matching == NULL) {
               if (top.next == NULL) {
                  (void) _walk.RemoveTail();
                  continue;
               }
               _matching = top.next;
               // Advanced before matching, so the frame already points past this child when the
               // walk descends or pauses.
               top.next = _tree.GetNextSibling(*_matching);
               _progress.Reset();
               _work += SESSION_VISIT_COST;
            }
            // The visit cost just added may have reached the limit, where the subtraction would
            // give 0 or wrap around; at least 1 step is allowed instead.
            const uint32 allowed = (_work < SESSION_WORK_PER_CALL) ? (SESSION_WORK_PER_CALL - _work) : 1;
            uint32 steps = 0;
            const int matched = _pattern.ContinueSegmentMatch(depth, _matching->GetSegment(), _matching->GetSegmentLength(),
                                                              _progress, allowed, steps);
            _work += steps;
            if (matched == PathPattern::SEGMENT_UNDECIDED) return B_NO_ERROR;  // the rest in the next call
            child = _matching;
            _matching = NULL;
            if (matched == PathPattern::SEGMENT_NO_MATCH) continue;
         }

         const uint32 parentLength = top.pathLength;
         // A match of the last segment is not descended into, so the stack never grows deeper than
         // the pattern.
         if (depth + 1 == _pattern.GetDepth()) {
            bool full = false;
            if (AddToResult(parentLength, *child, full) != B_NO_ERROR) return B_ERROR;
            if (full) {
               outMessage = _result;
               _result.Reset();
               return B_NO_ERROR;
            }
         }
         else if (child->HasChildren()) {
            // Down one level: the child's path follows its parent's in the buffer.
            _path[parentLength] = '/';
            // Overwrites what an earlier sibling left behind parentLength. No NUL is needed yet;
            // AddToResult writes it when a name is complete.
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
