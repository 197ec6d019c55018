/*
 * Keeps a tree of named nodes in memory, together with the payloads hung on them. A node is a
 * variable-length record in an arena of 4-byte units, its id is its unit offset, and siblings form
 * a ring that the parent enters at its last child. Lookups scan a small ring or probe one hash
 * index shared by the parents with many children, while payloads sit in side tables keyed by the
 * node's address, so a record must not move while its node lives. Adding makes its allocations
 * first and links afterwards. Removing unlinks a subtree at once but parks its records in limbo,
 * and Reclaim frees them when the walks that might still stand on them have ended. The nodes file
 * loader and the generator feed paths through the same adding code, under ceilings for nodes and
 * path bytes.
 */
#include "programs/nodeserver/NodeTree.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "norvex/log/SysLog.h"
#include "norvex/nodequery/NodeQuery.h"
#include "norvex/nodequery/PathPattern.h"

namespace norvex {

// Ids are 32 bits: the arena ends before unit 2^32.
static const uint64 ARENA_MAX_UNITS = 0xFFFFFFFFu;

// Reading nodes files: the block read at once, and how long one wait for input lasts before
// the stop check is asked again.
static const uint32 LOAD_BLOCK_BYTES = 64 * 1024;
static const int LOAD_WAIT_MILLIS = 50;
// Generated paths made between two questions to the stop check.
static const uint32 GENERATE_PATHS_PER_CHECK = 4096;

// The segment text starts right behind this header, so a change of its size shifts the text and
// changes what RecordUnits returns for a given length.
static_assert(sizeof(ServerNode) == 20, "a node record's header is five words");

// Record sizes in units: the free lists have one head per size.
static const uint32 MAX_RECORD_UNITS = (uint32) ((sizeof(ServerNode) + NODE_PATH_MAX_LENGTH + 1 + 3) / 4);

static uint32 RecordUnits(uint32 segmentLength)
{
   // Header, text and final NUL, rounded up to whole units: a segment of 3 bytes takes 20 + 3 + 1
   // = 24 bytes or 6 units, one of 4 bytes takes 25 and so 7 units. FreeRecord works the size out
   // again from the stored length, so both sides have to use this one formula.
   return (uint32) ((sizeof(ServerNode) + segmentLength + 1 + 3) / 4);
}

// FNV-1a of the segment, seeded with the parent, then mixed so that the low bits (the slot)
// depend on every input bit.
static uint32 ChildHash(uint32 parentId, const char * segment, uint32 length)
{
   // One index serves many parents, so the parent's id goes into the seed: equal names under
   // different parents then start from different hashes.
   uint32 h = 2166136261u ^ (parentId * 0x9E3779B1u);
   for (uint32 i = 0; i < length; i++)
   {
      h ^= (uint8) segment[i];
      h *= 16777619u;
   }
   h ^= h >> 16;
   h *= 0x85EBCA6Bu;
   h ^= h >> 13;
   h *= 0xC2B2AE35u;
   h ^= h >> 16;
   return h;
}

// ---- Node paths -------------------------------------------------------------------------

namespace {

// What a byte may be in a node path: 0 an ordinary one, 1 the separator, 2 a blank or control
// character, 3 a pattern character.
struct PathByteClasses {
   constexpr PathByteClasses() : classes()
   {
      // Bytes from 0x80 up come out as ordinary, so UTF-8 names pass. The separator gets its class
      // after the loop, which would leave it at 0.
      for (uint32 c = 0; c < 256; c++)
         classes[c] = ((c <= ' ') || (c == 0x7F))
            ? 2
            : (((c == '*') || (c == '?') || (c == '[') || (c == ']') || (c == '\\')) ? 3 : 0);
      classes[(uint8) '/'] = 1;
   }
   uint8 classes[256];
};
constexpr PathByteClasses kPathByteClasses;  // made by the compiler: no start-up order

}  // namespace

// Returns nullptr for a well-formed path, or else a phrase that completes a sentence such as "the
// node path is empty". The path "/" is refused as having an empty segment, so the root cannot be
// named by a path.
const char * GetNodePathProblem(const char * path, uint32 length)
{
   if (length == 0) return "is empty";
   // The text spells the limit out, so it has to change together with NODE_PATH_MAX_LENGTH.
   if (length > NODE_PATH_MAX_LENGTH) return "is longer than 4096 bytes";
   if (path[0] != '/') return "does not start with '/'";
   const uint8 * classes = kPathByteClasses.classes;
   for (uint32 i = 0; i < length; i++)
   {
      const uint8 k = classes[(uint8) path[i]];
      if (k == 0) continue;
      if (k == 1)
      {
         // In "/a//b" the separator at index 2 is followed by another one, and in "/a/" it is the
         // last byte; both are refused. The length test comes first so that path[i + 1] is not
         // read past the end.
         if ((i + 1 == length) || (path[i + 1] == '/')) return "has an empty segment";
      }
      else if (k == 2) return "contains a blank or a control character";
      else return "contains one of the pattern characters * ? [ ] \\";
   }
   return nullptr;
}

// ---- Records, arena and index -----------------------------------------------------------

NodeTree::NodeTree()
   : _chunks(nullptr), _numChunks(0), _chunkListSize(0), _arenaUsed(1), _freeHeads(nullptr), _freeRecords(0),
     _index(nullptr), _indexTags(nullptr), _indexSize(0), _indexUsed(0), _flatNodes(nullptr), _flatBlocks(nullptr),
     _flatSize(0), _flatUsed(0), _payloadBytes(0), _snapshots(0), _limboNodes(0), _changeNumber(0), _numNodes(0),
     _maxDepth(0), _maxPathLength(0), _maxNodes(NODE_TREE_DEFAULT_MAX_NODES),
     _maxPathBytes(NODE_TREE_DEFAULT_MAX_PATH_BYTES), _pathBytes(0), _stopCheck(nullptr), _stopContext(nullptr),
     _loadStopped(false)
{
   // Arena records keep their text right behind the header, and the root, which lives in the tree
   // object and not in the arena, needs the same layout. The arena starts at unit 1, which leaves
   // id 0 to mean the root in a parent link and "none" in child and free-list links.
   static_assert(offsetof(Root, segment) == sizeof(ServerNode), "the root's segment follows its header");
   memset(_root.segment, 0, sizeof(_root.segment));
}

NodeTree::~NodeTree()
{
   // This gives up the table's own reference and no more: a block that a SavedPayload still shares
   // lives on until that reference goes as well.
   for (uint32 i = 0; i < _flatSize; i++)
      if (_flatNodes[i] != nullptr) PayloadBytes::Release(_flatBlocks[i]);
   delete[] _flatNodes;
   delete[] _flatBlocks;
   // Records were built in place inside the chunks and their destructors are not run, so a record
   // must not come to own anything that needs one.
   for (uint32 i = 0; i < _numChunks; i++) delete[] _chunks[i];
   delete[] _chunks;
   delete[] _index;
   delete[] _indexTags;
   delete[] _freeHeads;
}

void NodeTree::SetCeilings(uint32 maxNodes, uint64 maxPathBytes)
{
   // Both ceilings are forced into the range from 1 to their hard limit. Nodes already in the tree
   // are not touched; a lower node ceiling just makes AddPathWith refuse new ones.
   _maxNodes = (maxNodes < 1) ? 1 : ((maxNodes > NODE_TREE_LIMIT_MAX_NODES) ? NODE_TREE_LIMIT_MAX_NODES : maxNodes);
   _maxPathBytes = (maxPathBytes < 1)
      ? 1
      : ((maxPathBytes > NODE_TREE_LIMIT_MAX_PATH_BYTES) ? NODE_TREE_LIMIT_MAX_PATH_BYTES : maxPathBytes);
}

void NodeTree::SetStopCheck(NodeLoadStopCheck check, void * context)
{
   _stopCheck = check;
   _stopContext = context;
}

// A record does not store its own id, so it is read from a neighbour's link: the last child's
// parent or, for a leaf, the previous sibling's next. An only child is its own previous sibling,
// which gives the right answer too.
uint32 NodeTree::IdOf(const ServerNode & node) const
{
   if (&node == &_root.node) return 0;
   if (node._lastChild != 0) return Resolve(node._lastChild)->_parent;
   return Resolve(node._prev)->_next;  // a live node is its previous sibling's next
}

// Returns the id of a blank record with room for a segment of this length, or 0 when memory or the
// 32-bit id range runs out. The caller must set _segmentLength before the record may go to
// FreeRecord.
uint32 NodeTree::AllocateRecord(uint32 length)
{
   const uint32 units = RecordUnits(length);
   if ((_freeHeads != nullptr) && (_freeHeads[units] != 0))
   {
      const uint32 id = _freeHeads[units];
      ServerNode * record = Resolve(id);
      // A free record uses _parent as the link to the next free one of its size. It has to be read
      // before the placement new below wipes it.
      _freeHeads[units] = record->_parent;
      _freeRecords--;
      new (record) ServerNode();
      return id;
   }
   uint64 at = _arenaUsed;
   // A record must lie within one chunk. With 3 units left and 6 needed, the 3 stay unused and the
   // record starts at the next chunk's first unit.
   if ((at & NODE_ARENA_CHUNK_MASK) + units > NODE_ARENA_CHUNK_UNITS)
      at = (at | NODE_ARENA_CHUNK_MASK) + 1;  // the next chunk
   if (at + units > ARENA_MAX_UNITS) return 0;
   const uint32 chunk = (uint32) (at >> NODE_ARENA_CHUNK_SHIFT);
   if (chunk >= _numChunks)
   {  // then chunk == _numChunks: the arena grows one chunk at a time
      if (_numChunks == _chunkListSize)
      {
         const uint32 size = (_chunkListSize == 0) ? 16 : (_chunkListSize * 2);
         uint32 ** list = new (std::nothrow) uint32 *[size];
         if (list == nullptr)
         {
            NORVEX_OUT_OF_MEMORY("nodeserver/NodeTree");
            return 0;
         }
         for (uint32 i = 0; i < _numChunks; i++) list[i] = _chunks[i];
         delete[] _chunks;
         _chunks = list;
         _chunkListSize = size;
      }
      uint32 * block = new (std::nothrow) uint32[NODE_ARENA_CHUNK_UNITS];
      if (block == nullptr)
      {
         NORVEX_OUT_OF_MEMORY("nodeserver/NodeTree");
         return 0;
      }
      _chunks[_numChunks++] = block;
   }
   // The end moves only after the chunk is there, so the failures above leave the arena as it was.
   _arenaUsed = at + units;
   new (_chunks[chunk] + (at & NODE_ARENA_CHUNK_MASK)) ServerNode();
   return (uint32) at;
}

// The record's links are lost here, so the caller must have read what it still needs from them.
void NodeTree::FreeRecord(uint32 id)
{
   ServerNode * record = Resolve(id);
   const uint32 units = RecordUnits(record->_segmentLength);
   // The last record of the arena gives its units straight back. Its chunk stays allocated, and
   // AllocateRecord uses it again when the end moves forward.
   if ((uint64) id + units == _arenaUsed)
   {
      _arenaUsed = id;
      return;
   }
   if (_freeHeads == nullptr)
   {
      // Heads are looked up by the unit count itself, with MAX_RECORD_UNITS included, hence the
      // one extra entry.
      _freeHeads = new (std::nothrow) uint32[MAX_RECORD_UNITS + 1];
      if (_freeHeads == nullptr)
      {
         NORVEX_OUT_OF_MEMORY("nodeserver/NodeTree");
         return;  // the record is lost to reuse, nothing worse
      }
      memset(_freeHeads, 0, (MAX_RECORD_UNITS + 1) * sizeof(uint32));
   }
   record->_flags = ServerNode::FLAG_FREE;
   record->_parent = _freeHeads[units];
   _freeHeads[units] = id;
   _freeRecords++;
}

// Makes room for this many further entries before they are inserted, since IndexInsert neither
// grows the index nor reports failure. The index is kept at most three quarters full, so a probe
// always meets an empty slot. At size 64 the limit is 48: with 40 used, 8 more fit and 9 more
// double it to 128. Sizes stay powers of two because slots are found with a mask.
status_t NodeTree::EnsureIndexRoom(uint32 entries)
{
   const uint64 needed = (uint64) _indexUsed + entries;
   uint64 size = (_indexSize < 64) ? 64 : _indexSize;
   while (needed > (size / 4) * 3) size *= 2;
   if (size == _indexSize) return B_NO_ERROR;

   // The next doubling after 0x80000000 would be 2^32, which _indexSize cannot hold, so it is
   // treated like a failed allocation.
   uint32 * slots = (size <= 0x80000000u) ? new (std::nothrow) uint32[size] : nullptr;
   uint8 * tags = (slots != nullptr) ? new (std::nothrow) uint8[size] : nullptr;
   if (tags == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("nodeserver/NodeTree");
      delete[] slots;
      return B_ERROR;
   }
   memset(slots, 0, (size_t) size * sizeof(uint32));
   // The old index is still whole at this point, and a failure above has changed nothing. The old
   // tags can go first because IndexInsert computes slot and tag anew from each record.
   uint32 * const old = _index;
   const uint32 oldSize = _indexSize;
   delete[] _indexTags;
   _index = slots;
   _indexTags = tags;
   _indexSize = (uint32) size;
   // IndexInsert counts each entry again as it goes in.
   _indexUsed = 0;
   for (uint32 i = 0; i < oldSize; i++)
   {
      if (old[i] != 0) IndexInsert(old[i]);
   }
   delete[] old;
   return B_NO_ERROR;
}

// Needs a free slot, made by EnsureIndexRoom, and the child's parent, length and segment already
// set, because they are what is hashed. It does not look for duplicates.
void NodeTree::IndexInsert(uint32 childId)
{
   const ServerNode * child = Resolve(childId);
   const uint32 mask = _indexSize - 1;
   const uint32 hash = ChildHash(child->_parent, child->GetSegment(), child->_segmentLength);
   uint32 slot = hash & mask;
   while (_index[slot] != 0) slot = (slot + 1) & mask;
   _index[slot] = childId;
   // The tag takes the hash's top eight bits while the slot comes from the low ones, so entries
   // crowded around one slot can still differ in their tags.
   _indexTags[slot] = (uint8) (hash >> 24);
   _indexUsed++;
}

void NodeTree::IndexRemove(uint32 childId)
{
   const uint32 mask = _indexSize - 1;
   const ServerNode * child = Resolve(childId);
   // The slot is found by hashing the record again, so its parent and segment must be as they were
   // when it was inserted.
   uint32 hole = ChildHash(child->_parent, child->GetSegment(), child->_segmentLength) & mask;
   while (_index[hole] != childId)
   {
      if (_index[hole] == 0) return;  // not entered (cannot happen; nothing to undo)
      hole = (hole + 1) & mask;
   }
   // Backward shift: every entry of the run behind the hole that may live in it moves up, so
   // that a search never stops early at an empty slot.
   uint32 slot = (hole + 1) & mask;
   while (_index[slot] != 0)
   {
      const ServerNode * c = Resolve(_index[slot]);
      const uint32 home = ChildHash(c->_parent, c->GetSegment(), c->_segmentLength) & mask;
      // An entry stays when its home slot lies after the hole, up to its own slot, going round the
      // end of the table. With the hole at 5 and the entry at 7, homes 6 and 7 stay and home 4 or
      // 5 moves up. In a table of 8 with the hole at 6 and the entry at 1, homes 7, 0 and 1 stay.
      const bool stays = (hole <= slot) ? ((home > hole) && (home <= slot)) : ((home > hole) || (home <= slot));
      if (!stays)
      {
         _index[hole] = _index[slot];
         _indexTags[hole] = _indexTags[slot];
         // The moved entry leaves a new hole behind, and the rest of the run is then judged
         // against that one.
         hole = slot;
      }
      slot = (slot + 1) & mask;
   }
   // The tag may stay stale, since lookups test the id first and stop at 0.
   _index[hole] = 0;
   _indexUsed--;
}

uint32 NodeTree::FindChildId(
   uint32 parentId, const ServerNode & parent, const char * segment, uint32 length, uint32 * optNumChildren) const
{
   // The count is filled in only when an unindexed parent was scanned to the end without a match.
   // LinkChild and the room estimate in AddPathWith need it in just that case, to see whether one
   // more child passes the scan limit.
   if (optNumChildren != nullptr) *optNumChildren = 0;
   if (parent._lastChild == 0) return 0;
   // The flag outlasts removals: RemoveSubtree takes entries out of the index but leaves the
   // parent marked, so later children go on being indexed even when few remain.
   if (parent._flags & ServerNode::FLAG_INDEXED)
   {
      const uint32 mask = _indexSize - 1;
      const uint32 hash = ChildHash(parentId, segment, length);
      const uint8 tag = (uint8) (hash >> 24);
      uint32 slot = hash & mask;
      for (uint32 id = _index[slot]; id != 0; id = _index[slot])
      {
         if (_indexTags[slot] == tag)
         {  // the record is looked at only when the tag agrees
            const ServerNode * c = Resolve(id);
            if ((c->_parent == parentId) && (c->_segmentLength == length) &&
               (memcmp(c->GetSegment(), segment, length) == 0))
               return id;
         }
         slot = (slot + 1) & mask;
      }
      return 0;
   }
   uint32 count = 0;
   uint32 id = Resolve(parent._lastChild)->_next;  // the first child
   while (true)
   {
      const ServerNode * c = Resolve(id);
      count++;
      if ((c->_segmentLength == length) && (memcmp(c->GetSegment(), segment, length) == 0)) return id;
      if (id == parent._lastChild) break;
      id = c->_next;
   }
   if (optNumChildren != nullptr) *optNumChildren = count;
   return 0;
}

// Appends the child as the new last one of the ring. It cannot report failure, so the index must
// have room already: one entry for an indexed parent, or one for each child when this one takes
// the parent past the scan limit.
void NodeTree::LinkChild(uint32 parentId, ServerNode & parent, uint32 childId, uint32 numChildrenBefore)
{
   ServerNode * child = Resolve(childId);
   child->_parent = parentId;
   // A single child forms a ring of one, pointing at itself both ways.
   if (parent._lastChild == 0) child->_next = child->_prev = childId;
   else
   {
      ServerNode * last = Resolve(parent._lastChild);
      ServerNode * first = Resolve(last->_next);
      child->_next = last->_next;
      child->_prev = parent._lastChild;
      last->_next = childId;
      first->_prev = childId;
   }
   parent._lastChild = childId;

   if (parent._flags & ServerNode::FLAG_INDEXED) IndexInsert(childId);
   else if (numChildrenBefore + 1 > NODE_SCAN_CHILDREN)
   {
      uint32 id = child->_next;  // the first child; the ring ends with the new one
      while (true)
      {
         // Passing the limit enters the older children as well, as none of them was indexed
         // before. If NODE_SCAN_CHILDREN were 8, the ninth child would bring in all nine.
         IndexInsert(id);
         if (id == childId) break;
         id = Resolve(id)->_next;
      }
      parent._flags |= ServerNode::FLAG_INDEXED;
   }
}

// ---- Adding -----------------------------------------------------------------------------

status_t NodeTree::AddNode(const char * path, const char ** optProblem, NodeAddRefusal * optRefusal)
{
   // Measuring stops one byte past the limit, which is enough for the path check to call the path
   // too long.
   return AddPath(path, (uint32) strnlen(path, NODE_PATH_MAX_LENGTH + 1), optProblem, optRefusal);
}

// Walks down to the deepest node that exists, then creates the missing rest of the path as one
// chain. newFlags go on each created node, newLeafFlags on the last one alone. A path that exists
// already is a success with outCreated 0, and newLeafFlags are not applied to it. Each refusal
// comes before the tree changes.
status_t NodeTree::AddPathWith(const char * path, uint32 length, uint16 newFlags, uint16 newLeafFlags,
   ServerNode ** outNode, uint32 * outCreated, const char ** optProblem, NodeAddRefusal * optRefusal)
{
   if (optProblem != nullptr) *optProblem = nullptr;
   if (outNode != nullptr) *outNode = nullptr;
   if (outCreated != nullptr) *outCreated = 0;
   const char * problem = GetNodePathProblem(path, length);
   if (problem != nullptr)
   {
      if (optProblem != nullptr) *optProblem = problem;
      if (optRefusal != nullptr) *optRefusal = NODE_ADD_MALFORMED;
      return B_ERROR;
   }
   const bool own = (newFlags & ServerNode::FLAG_OWN) != 0;

   // Down the part of the path that exists.
   uint32 nodeId = 0, depth = 0, numChildren = 0;
   ServerNode * node = &_root.node;
   uint32 begin = 1;
   while (begin < length)
   {
      uint32 end = begin;
      while ((end < length) && (path[end] != '/')) end++;
      const uint32 childId = FindChildId(nodeId, *node, path + begin, end - begin, &numChildren);
      // From here node is the deepest one that exists, begin the start of the first missing
      // segment, and numChildren the count from the failed scan of that node.
      if (childId == 0) break;
      nodeId = childId;
      node = Resolve(childId);
      // Own paths may not enter or end at a client's node. The test runs on each step down, so it
      // covers the whole existing part of the path.
      if (own && node->IsClient())
      {
         if (optRefusal != nullptr) *optRefusal = NODE_ADD_IN_A_HOME;
         return B_ERROR;
      }
      depth++;
      begin = end + 1;
   }
   // After the last segment begin is length + 1, so leaving the loop this way means that each
   // segment was found.
   if (begin >= length)
   {  // the node is there already
      // Own marks go up to the root, which is left out, so that each ancestor of an own node is
      // marked too.
      if (own)
         for (ServerNode * n = node; n != &_root.node; n = Resolve(n->_parent)) n->_flags |= ServerNode::FLAG_OWN;
      if (outNode != nullptr) *outNode = node;
      return B_NO_ERROR;
   }

   // One node, plus one for each separator still ahead: for "/a/b/c" with "/a" present, begin is
   // 3, one '/' follows, and 2 nodes are needed.
   uint32 newNodes = 1;
   for (uint32 i = begin; i < length; i++)
   {
      if (path[i] == '/') newNodes++;
   }
   if ((uint64) _numNodes + newNodes > _maxNodes)
   {
      if (optRefusal != nullptr) *optRefusal = NODE_ADD_OVER_CEILING;
      return B_ERROR;
   }

   // Every allocation comes first: the new chain is built apart and hung into the tree only
   // when nothing can fail any more, so a failure only has to give back its records.
   uint32 firstId = 0, previousId = 0;
   bool ok = true;
   for (uint32 b = begin; ok && (b < length);)
   {
      uint32 e = b;
      while ((e < length) && (path[e] != '/')) e++;
      const uint32 id = AllocateRecord(e - b);
      if (id == 0) ok = false;
      else
      {
         ServerNode * record = Resolve(id);
         // Set before anything else can fail, because FreeRecord finds the record's size from it.
         record->_segmentLength = (uint16) (e - b);
         record->_flags = newFlags;
         char * text = reinterpret_cast<char *>(record) + sizeof(ServerNode);
         memcpy(text, path + b, e - b);
         text[e - b] = '\0';
         if (previousId == 0) firstId = id;
         else
         {
            ServerNode * previous = Resolve(previousId);
            record->_parent = previousId;
            // Inside the new chain each node is an only child, so its ring is itself. The first
            // record gets its parent and ring from LinkChild.
            record->_next = record->_prev = id;
            previous->_lastChild = id;
         }
         previousId = id;
      }
      b = e + 1;
   }
   const bool indexed = (node->_flags & ServerNode::FLAG_INDEXED) != 0;
   // An indexed parent takes one entry, a parent passing the scan limit takes its old children and
   // the new one, and otherwise none. Nodes further down the chain have a single child each and
   // need no index.
   const uint32 entries = indexed ? 1 : ((numChildren + 1 > NODE_SCAN_CHILDREN) ? numChildren + 1 : 0);
   if (ok && (entries > 0)) ok = (EnsureIndexRoom(entries) == B_NO_ERROR);
   if (!ok)
   {
      // Last made first, so that records at the arena's end give their room back to it.
      for (uint32 id = previousId; id != 0;)
      {
         // The first record's parent link is not set yet, so the end of the chain is recognised by
         // its id.
         const uint32 parentId = (id == firstId) ? 0 : Resolve(id)->_parent;
         FreeRecord(id);
         id = parentId;
      }
      if (optRefusal != nullptr) *optRefusal = NODE_ADD_OUT_OF_MEMORY;
      return B_ERROR;
   }

   // The ancestors are marked only now, so that a refused path leaves their flags unchanged.
   if (own)
      for (ServerNode * n = node; n != &_root.node; n = Resolve(n->_parent)) n->_flags |= ServerNode::FLAG_OWN;
   LinkChild(nodeId, *node, firstId, numChildren);
   ServerNode * leaf = Resolve(previousId);
   leaf->_flags |= newLeafFlags;
   // The whole new chain is stamped, not just the leaf, so that WasChangedAfter tells a running
   // snapshot that each of these nodes is newer than its start.
   if (_snapshots > 0)
   {
      for (uint32 id = previousId;; id = Resolve(id)->_parent)
      {
         Stamp(*Resolve(id));
         if (id == firstId) break;
      }
   }
   _numNodes += newNodes;
   // Depth and path length are high-water marks; RemoveSubtree does not lower them.
   if (depth + newNodes > _maxDepth) _maxDepth = depth + newNodes;
   if (length > _maxPathLength) _maxPathLength = length;
   if (outNode != nullptr) *outNode = leaf;
   if (outCreated != nullptr) *outCreated = newNodes;
   return B_NO_ERROR;
}

status_t NodeTree::ChargePathBytes(uint64 count)
{
   // Comparing with the room left avoids an overflow for a huge count. It relies on _pathBytes not
   // being above _maxPathBytes.
   if (count > _maxPathBytes - _pathBytes) return B_ERROR;
   _pathBytes += count;
   return B_NO_ERROR;
}

// ---- Reading ----------------------------------------------------------------------------

const ServerNode * NodeTree::GetParent(const ServerNode & node) const
{
   return (&node == &_root.node) ? nullptr : Resolve(node._parent);
}

const ServerNode * NodeTree::GetChild(const ServerNode & parent, const char * segment, uint32 length) const
{
   if (parent._lastChild == 0) return nullptr;
   const uint32 id = FindChildId(IdOf(parent), parent, segment, length);
   return (id == 0) ? nullptr : Resolve(id);
}

// Returns nullptr for a malformed path as well as for a missing node, so "/" does not lead to the
// root.
const ServerNode * NodeTree::FindNode(const char * path) const
{
   const uint32 length = (uint32) strnlen(path, NODE_PATH_MAX_LENGTH + 1);
   if (GetNodePathProblem(path, length) != nullptr) return nullptr;
   const ServerNode * node = &_root.node;
   uint32 begin = 1;
   while ((node != nullptr) && (begin < length))
   {
      uint32 end = begin;
      while ((end < length) && (path[end] != '/')) end++;
      node = GetChild(*node, path + begin, end - begin);
      begin = end + 1;
   }
   return node;
}

// The count is not stored, so this walks the ring on each call and costs time in proportion to the
// children.
uint32 NodeTree::GetNumChildren(const ServerNode & node) const
{
   uint32 count = 0;
   for (const ServerNode * c = GetFirstChild(node); c != nullptr; c = GetNextSibling(*c)) count++;
   return count;
}

// Goes up twice: once to add up the length, once to fill the text from its end, because the parent
// links give the segments last first. For "/a/bc" the length is 5; "bc" goes to index 3, '/' to 2,
// "a" to 1 and '/' to 0. The root gives an empty string.
status_t NodeTree::GetPath(const ServerNode & node, String & outPath) const
{
   uint32 length = 0;
   for (const ServerNode * n = &node; n != &_root.node; n = Resolve(n->_parent)) length += 1 + n->_segmentLength;
   char * text = new (std::nothrow) char[length + 1];
   if (text == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("nodeserver/NodeTree");
      return B_ERROR;
   }
   text[length] = '\0';
   uint32 at = length;
   for (const ServerNode * n = &node; n != &_root.node; n = Resolve(n->_parent))
   {
      at -= n->_segmentLength;
      memcpy(text + at, n->GetSegment(), n->_segmentLength);
      text[--at] = '/';
   }
   outPath = text;
   // The assignment reports no failure of its own, so a shorter result is how a copy that ran out
   // of memory shows.
   const bool whole = (outPath.Length() == length);
   delete[] text;
   return whole ? B_NO_ERROR : B_ERROR;
}

// An empty payload reference removes what the node holds. The root takes no payload.
status_t NodeTree::SetPayload(const char * path, const Ref<Message> & payload)
{
   ServerNode * node = const_cast<ServerNode *>(FindNode(path));
   if ((node == nullptr) || (node == &_root.node)) return B_ERROR;
   return SetNodePayload(*node, payload);
}

// ---- Payloads ----------------------------------------------------------------------------

PayloadBytes * PayloadBytes::New(const uint8 * bytes, uint32 numBytes)
{
   // Header and bytes share one allocation, with the bytes right behind the header. The caller
   // takes over the new block's first reference.
   uint8 * area = new (std::nothrow) uint8[sizeof(PayloadBytes) + (size_t) numBytes];
   if (area == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("nodeserver/NodeTree");
      return nullptr;
   }
   PayloadBytes * block = new (area) PayloadBytes(numBytes);
   if (numBytes > 0) memcpy(area + sizeof(PayloadBytes), bytes, numBytes);
   return block;
}

PayloadBytes * PayloadBytes::NewFlattened(const Message & message)
{
   const uint32 numBytes = message.FlattenedSize();
   uint8 * area = new (std::nothrow) uint8[sizeof(PayloadBytes) + (size_t) numBytes];
   if (area == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("nodeserver/NodeTree");
      return nullptr;
   }
   PayloadBytes * block = new (area) PayloadBytes(numBytes);
   // Flattens straight into the block, which spares a second buffer and copy.
   message.Flatten(area + sizeof(PayloadBytes));
   return block;
}

// Drops one reference, and the last one frees the block. The memory was allocated as a uint8
// array, so the destructor is called by hand and the array form of delete is used.
void PayloadBytes::Release(PayloadBytes * block)
{
   if ((block == nullptr) || (--block->_references > 0)) return;
   block->~PayloadBytes();
   delete[] reinterpret_cast<uint8 *>(block);
}

uint32 NodeTree::NodeHash(const ServerNode & node)
{
   // Records lie on 4-byte bounds; the multiply spreads the address over the top bits.
   const uint64 a = (uint64) reinterpret_cast<uintptr_t>(&node) >> 2;
   return (uint32) ((a * 0x9E3779B97F4A7C15ull) >> 32);
}

// Returns _flatSize, which is no valid slot, when the node has no flat payload. The loop ends
// because PutFlatPayload keeps a quarter of the slots empty.
uint32 NodeTree::FindFlatSlot(const ServerNode & node) const
{
   if (_flatSize == 0) return _flatSize;
   const uint32 mask = _flatSize - 1;
   uint32 slot = NodeHash(node) & mask;
   while (_flatNodes[slot] != nullptr)
   {
      if (_flatNodes[slot] == &node) return slot;
      slot = (slot + 1) & mask;
   }
   return _flatSize;
}

// Stores the block without adding a reference; RestorePayload adds the table's one after success.
// When growing fails, the table is unchanged and the block still belongs to the caller.
status_t NodeTree::PutFlatPayload(const ServerNode & node, PayloadBytes * block)
{
   const uint32 found = FindFlatSlot(node);
   if (found < _flatSize)
   {
      PayloadBytes::Release(_flatBlocks[found]);
      _flatBlocks[found] = block;
      return B_NO_ERROR;
   }
   // A table of 16 holds 12 entries: the 13th gives 13 * 4 = 52 > 48 and doubles it. An empty
   // table fails the same test and starts at 16.
   if ((uint64) (_flatUsed + 1) * 4 > (uint64) _flatSize * 3)
   {
      const uint32 size = (_flatSize == 0) ? 16 : _flatSize * 2;
      const ServerNode ** nodes = new (std::nothrow) const ServerNode *[size];
      PayloadBytes ** blocks = (nodes != nullptr) ? new (std::nothrow) PayloadBytes *[size] : nullptr;
      if (blocks == nullptr)
      {
         NORVEX_OUT_OF_MEMORY("nodeserver/NodeTree");
         delete[] nodes;
         return B_ERROR;
      }
      // Only the node array needs clearing, as a block pointer has meaning just where its node is
      // set.
      for (uint32 i = 0; i < size; i++) nodes[i] = nullptr;
      const uint32 mask = size - 1;
      for (uint32 i = 0; i < _flatSize; i++)
      {
         if (_flatNodes[i] == nullptr) continue;
         uint32 slot = NodeHash(*_flatNodes[i]) & mask;
         while (nodes[slot] != nullptr) slot = (slot + 1) & mask;
         nodes[slot] = _flatNodes[i];
         blocks[slot] = _flatBlocks[i];
      }
      delete[] _flatNodes;
      delete[] _flatBlocks;
      _flatNodes = nodes;
      _flatBlocks = blocks;
      _flatSize = size;
   }
   const uint32 mask = _flatSize - 1;
   uint32 slot = NodeHash(node) & mask;
   while (_flatNodes[slot] != nullptr) slot = (slot + 1) & mask;
   _flatNodes[slot] = &node;
   _flatBlocks[slot] = block;
   _flatUsed++;
   return B_NO_ERROR;
}

void NodeTree::RemoveFlatPayload(const ServerNode & node)
{
   uint32 hole = FindFlatSlot(node);
   if (hole >= _flatSize) return;
   PayloadBytes::Release(_flatBlocks[hole]);
   _flatUsed--;
   // Backward shift, as in the child index: no search stops early at the hole.
   const uint32 mask = _flatSize - 1;
   uint32 slot = (hole + 1) & mask;
   while (_flatNodes[slot] != nullptr)
   {
      const uint32 home = NodeHash(*_flatNodes[slot]) & mask;
      // The same test as in IndexRemove, with the home slot taken from the node's address.
      const bool stays = (hole <= slot) ? ((home > hole) && (home <= slot)) : ((home > hole) || (home <= slot));
      if (!stays)
      {
         _flatNodes[hole] = _flatNodes[slot];
         _flatBlocks[hole] = _flatBlocks[slot];
         hole = slot;
      }
      slot = (slot + 1) & mask;
   }
   // The stale block pointer may stay, because a null node marks the slot as empty.
   _flatNodes[hole] = nullptr;
}

// Each payload setter ends here, apart from OverwritePayload. A SavedPayload holds bytes, a
// message or neither, and neither means that the payload is removed. The node's flags must agree
// with the table that holds its payload, since the readers choose the table by them. A failure
// leaves the old payload, the flags and the total as they were.
status_t NodeTree::RestorePayload(ServerNode & node, const SavedPayload & saved)
{
   // Measured first, because the size is read from the old payload, which the steps below replace.
   const uint64 before = GetPayloadSize(node);
   uint64 after = 0;
   if (saved.bytes.Get() != nullptr)
   {
      // The table's reference is added once it holds the block: a block it held already (the
      // same one put back) keeps the reference saved holds meanwhile.
      if (PutFlatPayload(node, saved.bytes.Get()) != B_NO_ERROR) return B_ERROR;
      saved.bytes.Get()->AddReference();
      // A message held before is dropped only after the new block is in place, so a failed
      // insertion does not cost the node its old payload.
      if (node.HasPayload() && (!IsPayloadFlat(node))) (void) _payloads.Remove(&node);
      node._flags |= (ServerNode::FLAG_PAYLOAD | ServerNode::FLAG_FLAT_PAYLOAD);
      after = saved.bytes.Get()->GetNumBytes();
   }
   else if (saved.message() != nullptr)
   {
      if (_payloads.Put(&node, saved.message) != B_NO_ERROR) return B_ERROR;
      if (IsPayloadFlat(node)) RemoveFlatPayload(node);
      node._flags |= ServerNode::FLAG_PAYLOAD;
      node._flags &= (uint16) ~ServerNode::FLAG_FLAT_PAYLOAD;
      // The size is asked of the message again when it leaves, so a message must keep its
      // flattened size while the tree holds it, or _payloadBytes drifts.
      after = saved.message()->FlattenedSize();
   }
   else
   {
      if (IsPayloadFlat(node)) RemoveFlatPayload(node);
      else if (node.HasPayload()) (void) _payloads.Remove(&node);
      node._flags &= (uint16) ~(ServerNode::FLAG_PAYLOAD | ServerNode::FLAG_FLAT_PAYLOAD);
   }
   // With a total of 1000, replacing a payload of 100 bytes by one of 40 gives 1000 - 100 + 40 =
   // 940.
   _payloadBytes = _payloadBytes - before + after;
   Stamp(node);
   return B_NO_ERROR;
}

// Gives the node's block when it may be rewritten in place: same size, and no reference but the
// table's. A block that a SavedPayload shares is refused, since writing to it would change the
// saved state too. On nullptr the caller has to set a new payload instead.
PayloadBytes * NodeTree::GetOverwritablePayload(const ServerNode & node, uint32 numBytes) const
{
   PayloadBytes * block = const_cast<PayloadBytes *>(GetPayloadBytes(node));
   return ((block != nullptr) && (block->_numBytes == numBytes) && (block->_references == 1)) ? block : nullptr;
}

// The block must come from GetOverwritablePayload for this same node, and bytes must hold as many
// bytes as the block. The size does not change, so neither the total nor the tables need an
// update.
void NodeTree::OverwritePayload(ServerNode & node, PayloadBytes & block, const uint8 * bytes)
{
   memcpy(reinterpret_cast<uint8 *>(&block + 1), bytes, block._numBytes);
   Stamp(node);
}

// Shares the payload instead of copying it. Passing the result to RestorePayload puts the same
// payload back, or removes the later one if the node had none.
SavedPayload NodeTree::SavePayload(const ServerNode & node) const
{
   SavedPayload saved;
   if (!node.HasPayload()) return saved;
   if (IsPayloadFlat(node))
   {
      PayloadBytes * block = const_cast<PayloadBytes *>(GetPayloadBytes(node));
      // This reference is the one that the PayloadRef takes over.
      if (block != nullptr) block->AddReference();
      saved.bytes = PayloadRef(block);
   }
   else saved.message = GetPayload(node);
   return saved;
}

status_t NodeTree::SetNodePayload(ServerNode & node, const Ref<Message> & payload)
{
   SavedPayload saved;
   saved.message = payload;
   return RestorePayload(node, saved);
}

status_t NodeTree::SetNodePayloadFlat(ServerNode & node, const Message & payload)
{
   SavedPayload saved;
   saved.bytes = PayloadRef(PayloadBytes::NewFlattened(payload));
   // A failed allocation must stop here, because RestorePayload would read an empty SavedPayload
   // as a request to remove the payload.
   if (saved.bytes.Get() == nullptr) return B_ERROR;
   return RestorePayload(node, saved);
}

status_t NodeTree::SetNodePayloadBytes(ServerNode & node, const uint8 * bytes, uint32 numBytes)
{
   SavedPayload saved;
   saved.bytes = PayloadRef(PayloadBytes::New(bytes, numBytes));
   if (saved.bytes.Get() == nullptr) return B_ERROR;
   return RestorePayload(node, saved);
}

// Answers for payloads kept as a Message only; a flat one gives an empty reference, and
// GetPayloadMessage is the call that handles both forms.
Ref<Message> NodeTree::GetPayload(const ServerNode & node) const
{
   if ((!node.HasPayload()) || IsPayloadFlat(node)) return Ref<Message>();
   const Ref<Message> * payload = _payloads.Get(&node);
   return (payload != nullptr) ? *payload : Ref<Message>();
}

const PayloadBytes * NodeTree::GetPayloadBytes(const ServerNode & node) const
{
   if ((!node.HasPayload()) || (!IsPayloadFlat(node))) return nullptr;
   const uint32 slot = FindFlatSlot(node);
   return (slot < _flatSize) ? _flatBlocks[slot] : nullptr;
}

// A flat payload is unflattened into a new Message on each call, so changing that copy does not
// change the tree. A payload kept as a Message is returned itself. Lack of memory, or bytes that
// do not unflatten, give an empty reference.
Ref<Message> NodeTree::GetPayloadMessage(const ServerNode & node) const
{
   const PayloadBytes * flat = GetPayloadBytes(node);
   if (flat == nullptr) return GetPayload(node);
   Ref<Message> copy = GetMessageFromPool(0);
   if ((copy() == nullptr) || (copy()->Unflatten(flat->GetBytes(), flat->GetNumBytes()) != B_NO_ERROR))
      return Ref<Message>();
   return copy;
}

uint32 NodeTree::GetPayloadSize(const ServerNode & node) const
{
   if (!node.HasPayload()) return 0;
   const PayloadBytes * flat = GetPayloadBytes(node);
   if (flat != nullptr) return flat->GetNumBytes();
   const Ref<Message> payload = GetPayload(node);
   return (payload() != nullptr) ? payload()->FlattenedSize() : 0;
}

// Counts the arena's chunks in full, used or not, with the chunk list, the child index and the
// free-list heads. Payloads and their tables are not included.
uint64 NodeTree::GetMemoryUsed() const
{
   return ((uint64) _numChunks * NODE_ARENA_CHUNK_UNITS * sizeof(uint32)) +
      ((uint64) _chunkListSize * sizeof(uint32 *)) + ((uint64) _indexSize * (sizeof(uint32) + sizeof(uint8))) +
      ((_freeHeads != nullptr) ? (MAX_RECORD_UNITS + 1) * sizeof(uint32) : 0);
}

// ---- Removing, walks and reclamation ----------------------------------------------------

void NodeTree::Stamp(const ServerNode & node)
{
   // A failed stamp could only let a snapshot list a node that changed after it began: the
   // watcher would see it twice. Memory that short ends the session soon anyway.
   if (_snapshots > 0) (void) _stamps.Put(&node, _changeNumber);
}

// Stamps are made only while a snapshot is open, so no stamp means no change noted. For token 7, a
// stamp of 8 is a later change while a stamp of 7 is not.
bool NodeTree::WasChangedAfter(const ServerNode & node, uint64 token) const
{
   const uint64 * stamp = _stamps.Get(&node);
   return (stamp != nullptr) && (*stamp > token);
}

// Visits the subtree without recursion, parents first, and marks each node gone, then cuts the top
// node out of its ring. The records stay readable in limbo, so walks already under way can follow
// their links. The root and nodes already gone are left alone.
void NodeTree::RemoveSubtree(ServerNode & node, NodeRemovedCallback callback, void * context)
{
   if ((&node == &_root.node) || node.IsGone()) return;
   // Must come before the unlinking below, since IdOf finds a leaf through its previous sibling.
   const uint32 rootId = IdOf(node);
   char path[NODE_PATH_MAX_LENGTH + 2];
   uint32 length = 0;
   {
      uint32 total = 0;
      for (const ServerNode * n = &node; n != &_root.node; n = Resolve(n->_parent)) total += 1 + n->_segmentLength;
      length = total;
      for (const ServerNode * n = &node; n != &_root.node; n = Resolve(n->_parent))
      {
         total -= n->_segmentLength;
         memcpy(path + total, n->GetSegment(), n->_segmentLength);
         path[--total] = '/';
      }
      path[length] = '\0';
   }

   // Parent before children, along the rings' raw links (gone flags do not matter here).
   uint32 count = 0;
   uint32 id = rootId;
   while (true)
   {
      ServerNode * n = Resolve(id);
      // Called before the node's payload, stamp and index entry go, so the callback can still read
      // the payload. The path buffer is reused for the next node, so a callback that wants to keep
      // the path has to copy it.
      if (callback != nullptr) callback(*n, path, length, context);
      count++;
      if (n->HasPayload())
      {
         // GetPayloadSize goes by the flags and tables, so it has to run before either is changed.
         _payloadBytes -= GetPayloadSize(*n);
         if (IsPayloadFlat(*n)) RemoveFlatPayload(*n);
         else (void) _payloads.Remove(n);
      }
      if (_stamps.GetNumItems() > 0) (void) _stamps.Remove(n);
      // The parent may be marked gone already, but it keeps its indexed flag, so its children's
      // entries are still found and taken out.
      if (Resolve(n->_parent)->_flags & ServerNode::FLAG_INDEXED) IndexRemove(id);
      n->_flags =
         (uint16) ((n->_flags | ServerNode::FLAG_GONE) & ~(ServerNode::FLAG_PAYLOAD | ServerNode::FLAG_FLAT_PAYLOAD));

      if (n->_lastChild != 0)
      {
         // Goes down to the first child and adds its segment to the path.
         id = Resolve(n->_lastChild)->_next;
         const ServerNode * c = Resolve(id);
         path[length] = '/';
         memcpy(path + length + 1, c->GetSegment(), c->_segmentLength);
         length += 1 + c->_segmentLength;
         path[length] = '\0';
         continue;
      }
      bool done = false;
      while (true)
      {
         // The top node is tested before any step sideways, so the walk does not stray to that
         // node's siblings.
         if (id == rootId)
         {
            done = true;
            break;
         }
         const ServerNode * c = Resolve(id);
         // Cuts the node's segment off again: from "/a/b" the length goes from 4 to 2, and the
         // sibling "c" then makes it "/a/c". After a last child the climb goes on from the parent.
         length -= 1 + c->_segmentLength;
         if (Resolve(c->_parent)->_lastChild != id)
         {
            id = c->_next;
            const ServerNode * s = Resolve(id);
            path[length] = '/';
            memcpy(path + length + 1, s->GetSegment(), s->_segmentLength);
            length += 1 + s->_segmentLength;
            path[length] = '\0';
            break;
         }
         id = c->_parent;
      }
      if (done) break;
   }

   // Out of the parent's ring; a walk standing on the node goes on to the sibling after it.
   ServerNode & parent = *Resolve(node._parent);
   // The node's own next link is kept when a sibling follows, and set to 0 when it was the last,
   // which is where a walk standing on it has to end.
   if (node._next == rootId)
   {  // the only child
      parent._lastChild = 0;
      node._next = 0;
   }
   else
   {
      Resolve(node._prev)->_next = node._next;
      Resolve(node._next)->_prev = node._prev;
      if (parent._lastChild == rootId)
      {
         parent._lastChild = node._prev;
         node._next = 0;
      }
   }
   _numNodes -= count;

   Removed removed;
   removed.id = rootId;
   // Entries are queued in the order of removal, so their change numbers do not decrease from head
   // to tail; Reclaim relies on that to stop at the first one it must keep.
   removed.change = _changeNumber;
   if (_limbo.AddTail(removed) == B_NO_ERROR) _limboNodes += count;
   // else: the records are lost to reuse, which is all that memory this short can cost
}

void NodeTree::Reclaim()
{
   // Walks are queued by token, so the first is the oldest. Without a walk the limit is the
   // largest number, and the whole limbo can go.
   const uint64 oldestWalk = (_walks.GetNumItems() > 0) ? _walks[0].token : (uint64) -1;
   // A subtree removed at change 5 waits while a walk with token 4 is open and goes once the
   // oldest token is 5 or more. A removal during a walk therefore has to carry a number above that
   // walk's token.
   while ((_limbo.GetNumItems() > 0) && (_limbo[0].change <= oldestWalk))
   {
      const uint32 rootId = _limbo[0].id;
      (void) _limbo.RemoveHead();
      // Children before parents, so that each record's links are read before it is freed.
      uint32 id = rootId;
      while (Resolve(id)->_lastChild != 0) id = Resolve(Resolve(id)->_lastChild)->_next;
      while (true)
      {
         // The top node was taken out of its ring earlier, so its sibling and parent links must
         // not be followed.
         if (id == rootId)
         {
            FreeRecord(id);
            _limboNodes--;
            break;
         }
         const ServerNode * c = Resolve(id);
         const uint32 parentId = c->_parent;
         const bool last = (Resolve(parentId)->_lastChild == id);
         const uint32 next = c->_next;
         FreeRecord(id);
         _limboNodes--;
         // After the last child the parent is next, and it is freed without going down again, as
         // its children are gone by then. Otherwise the walk moves to the sibling and down to its
         // first leaf.
         if (last) id = parentId;
         else
         {
            id = next;
            while (Resolve(id)->_lastChild != 0) id = Resolve(Resolve(id)->_lastChild)->_next;
         }
      }
   }
}

// Registers a walk under the current change number, which holds back the reclaiming of nodes
// removed later. After a failure nothing is registered, so there is nothing to end.
status_t NodeTree::AddWalk(uint64 & outToken)
{
   outToken = _changeNumber;
   const uint32 n = _walks.GetNumItems();
   // Walks begun at the same change number share one counted entry, which keeps the tokens in the
   // queue distinct.
   if ((n > 0) && (_walks[n - 1].token == outToken))
   {
      _walks[n - 1].count++;
      return B_NO_ERROR;
   }
   WalkCount w;
   w.token = outToken;
   w.count = 1;
   return _walks.AddTail(w);
}

void NodeTree::RemoveWalk(uint64 token)
{
   // Tokens only grow, so the queue is sorted: a binary search finds the walk's entry.
   uint32 low = 0, high = _walks.GetNumItems();
   while (low < high)
   {
      const uint32 mid = low + (high - low) / 2;
      if (_walks[mid].token < token) low = mid + 1;
      else high = mid;
   }
   // A token that is not open is ignored.
   if ((low >= _walks.GetNumItems()) || (_walks[low].token != token) || (_walks[low].count == 0)) return;
   // An entry that reaches zero behind an older walk waits in the queue. With tokens 3, 5 and 7,
   // ending 5 removes nothing; ending 3 then removes both, and 7 becomes the oldest for Reclaim.
   _walks[low].count--;
   while ((_walks.GetNumItems() > 0) && (_walks[0].count == 0)) (void) _walks.RemoveHead();
   Reclaim();
}

status_t NodeTree::BeginWalk(uint64 & outToken)
{
   return AddWalk(outToken);
}

void NodeTree::EndWalk(uint64 token)
{
   RemoveWalk(token);
}

// A snapshot is a walk that also turns stamping on. A failed begin does not count, so it must not
// be paired with EndSnapshot.
status_t NodeTree::BeginSnapshot(uint64 & outToken)
{
   if (AddWalk(outToken) != B_NO_ERROR) return B_ERROR;
   _snapshots++;
   return B_NO_ERROR;
}

void NodeTree::EndSnapshot(uint64 token)
{
   if (_snapshots > 0) _snapshots--;
   // The snapshots share the stamps, so they can be cleared only when the last one ends.
   if (_snapshots == 0) _stamps.Clear();
   RemoveWalk(token);
}

// ---- Loading ----------------------------------------------------------------------------

namespace {

enum { BLOCK_READ, BLOCK_END, BLOCK_ERROR, BLOCK_STOPPED };

// Reads the next block of fd, which was opened non-blocking. Waits in poll, a little at a
// time, so that the stop check is asked while a FIFO has no writer yet or a writer sends
// nothing; a signal that lands just before a wait delays the stop by one wait at most.
int ReadBlock(int fd, char * buffer, uint32 size, uint32 & outGot, NodeLoadStopCheck check, void * context)
{
   while (true)
   {
      struct pollfd p;
      p.fd = fd;
      p.events = POLLIN;
      p.revents = 0;
      const int ready = poll(&p, 1, LOAD_WAIT_MILLIS);
      // Asked after each wait, even when input is ready, so a stop takes effect during a steady
      // stream of data too.
      if ((check != nullptr) && check(context)) return BLOCK_STOPPED;
      if (ready < 0)
      {
         if (errno == EINTR) continue;
         return BLOCK_ERROR;
      }
      if (ready == 0) continue;  // nothing yet
      const ssize_t got = read(fd, buffer, size);
      if (got > 0)
      {
         outGot = (uint32) got;
         return BLOCK_READ;
      }
      if (got == 0) return BLOCK_END;
      // Being ready was no promise: when the read finds nothing after all, go back to waiting.
      if ((errno == EINTR) || (errno == EAGAIN) || (errno == EWOULDBLOCK)) continue;
      return BLOCK_ERROR;
   }
}

}  // namespace

// Reads one path per line, optionally followed by a value. Malformed lines, and those inside a
// client's home, are logged and skipped, while a read error, lack of memory, a ceiling or a stop
// ends the load with an error. Nodes added up to then stay in the tree. _loadStopped tells a stop
// from a failure.
status_t NodeTree::LoadNodesFile(const char * fileName)
{
   _loadStopped = false;
   if (StopRequested())
   {
      _loadStopped = true;
      return B_ERROR;
   }
   // Non-blocking, so that opening a FIFO does not wait for its writer here (ReadBlock waits).
   int fd;
   while (((fd = open(fileName, O_RDONLY | O_NONBLOCK | O_CLOEXEC)) < 0) && (errno == EINTR))
   {}
   if (fd < 0)
   {
      LogTime(LOG_ERROR, "Could not open nodes file %s: %s\n", fileName, strerror(errno));
      return B_ERROR;
   }
   char * block = new (std::nothrow) char[LOAD_BLOCK_BYTES];
   if (block == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("nodeserver/NodeTree");
      close(fd);
      return B_ERROR;
   }

   uint32 lineNumber = 0, paths = 0, skipped = 0, unreported = 0;
   // Holds one byte more than the longest path, plus the NUL, so that a path one byte too long is
   // still seen as too long.
   char line[NODE_PATH_MAX_LENGTH + 2];
   uint32 length = 0, dropped = 0;  // of the line being read: bytes kept, bytes beyond the buffer
   bool sawNul = false;

   // Ends the line read so far: 0, or -1 (logged) when memory runs out or the ceiling of nodes
   // would be passed.
   auto endLine = [&]() -> status_t {
      lineNumber++;
      line[length] = '\0';
      const uint32 lineDropped = dropped;
      const bool lineSawNul = sawNul;
      const uint32 lineLength = length;
      // The state is reset before any of the early returns, so the next line starts clean whatever
      // becomes of this one.
      length = dropped = 0;
      sawNul = false;

      // Trim surrounding white space (a file with CR LF line ends reads as well).
      const char * text = line;
      uint32 n = lineLength;
      while ((n > 0) && ((*text == ' ') || (*text == '\t') || (*text == '\r')))
      {
         text++;
         n--;
      }
      // When bytes were dropped, the buffer does not end where the line did, so blanks there are
      // not trailing ones.
      if (lineDropped == 0)
      {
         while ((n > 0) && ((text[n - 1] == ' ') || (text[n - 1] == '\t') || (text[n - 1] == '\r'))) n--;
      }
      if ((n == 0) && (lineDropped == 0)) return B_NO_ERROR;  // blank
      // With n at 0 this reads the NUL put behind the kept bytes. Comments are let go before the
      // length and NUL checks, so they may be of any length.
      if (text[0] == '#') return B_NO_ERROR;  // comment

      const char * problem = nullptr;
      if (lineSawNul) problem = "contains a blank or a control character";
      else if ((lineDropped > 0) || (n > NODE_PATH_MAX_LENGTH)) problem = "is longer than 4096 bytes";
      else
      {
         // The path ends at the first blank; what follows the blanks after it is the value.
         uint32 pathLength = 0;
         while ((pathLength < n) && (text[pathLength] != ' ') && (text[pathLength] != '\t')) pathLength++;
         // For "/a/b  hello world" the path length is 4 and valueAt is 6, so the value is "hello
         // world", inner blank included.
         uint32 valueAt = pathLength;
         while ((valueAt < n) && ((text[valueAt] == ' ') || (text[valueAt] == '\t'))) valueAt++;
         NodeAddRefusal refusal = NODE_ADD_MALFORMED;
         ServerNode * added = nullptr;
         // This call clears problem first and sets it again for a malformed path only; the other
         // refusals are told apart below. A path that is there already succeeds and counts again,
         // and a value on the later line replaces the earlier one.
         if (AddPathWith(text, pathLength, ServerNode::FLAG_OWN, 0, &added, nullptr, &problem, &refusal) == B_NO_ERROR)
         {
            paths++;
            if (valueAt < n)
            {
               line[(text - line) + n] = '\0';  // the trimmed end (the line holds no NUL)
               Ref<Message> payload = GetMessageFromPool(0);
               if ((payload() == nullptr) || (payload()->AddString(HUB_VALUE_FIELD, text + valueAt) != B_NO_ERROR) ||
                  (SetNodePayloadFlat(*added, *payload()) != B_NO_ERROR))
               {
                  LogTime(LOG_ERROR, "Out of memory while loading nodes file %s (line %lu)\n", fileName,
                     (unsigned long) lineNumber);
                  return B_ERROR;
               }
            }
         }
         else if (refusal == NODE_ADD_IN_A_HOME)
         {
            problem = "lies in a client's home";
         }
         else if (refusal == NODE_ADD_OVER_CEILING)
         {
            LogTime(LOG_ERROR, "%s line %lu: the tree would pass its ceiling of %lu nodes (see --max-nodes)\n",
               fileName, (unsigned long) lineNumber, (unsigned long) _maxNodes);
            return B_ERROR;
         }
         else if (refusal == NODE_ADD_OUT_OF_MEMORY)
         {
            LogTime(LOG_ERROR, "Out of memory while loading nodes file %s (line %lu)\n", fileName,
               (unsigned long) lineNumber);
            return B_ERROR;
         }
      }
      if (problem != nullptr)
      {
         skipped++;
         // Caps the log output for a file with many bad lines; the rest are counted and reported
         // in one line at the end.
         if (skipped <= NODES_FILE_REPORTED_LINES)
         {
            LogTime(LOG_WARNING, "%s line %lu: the node path %s; line skipped\n", fileName, (unsigned long) lineNumber,
               problem);
         }
         else unreported++;
      }
      return B_NO_ERROR;
   };

   status_t ret = B_NO_ERROR;
   bool atEnd = false;
   while ((!atEnd) && (ret == B_NO_ERROR))
   {
      uint32 got = 0;
      const int r = ReadBlock(fd, block, LOAD_BLOCK_BYTES, got, _stopCheck, _stopContext);
      if (r == BLOCK_STOPPED)
      {
         _loadStopped = true;
         ret = B_ERROR;
         break;
      }
      if (r == BLOCK_ERROR)
      {
         LogTime(LOG_ERROR, "Could not read nodes file %s: %s\n", fileName, strerror(errno));
         ret = B_ERROR;
         break;
      }
      if (r == BLOCK_END)
      {
         atEnd = true;
         if ((length > 0) || (dropped > 0) || sawNul) ret = endLine();  // a last line without a line end
         break;
      }

      // Every byte read counts against the ceiling, so a file that never ends is stopped too.
      const uint64 room = _maxPathBytes - _pathBytes;
      // With room for 100 bytes and 250 read, the first 100 are still parsed, and then the load
      // stops with an error. Comments, blank lines and line ends count too, and the total carries
      // over from one load to the next.
      const uint32 usable = (got > room) ? (uint32) room : got;
      _pathBytes += usable;
      for (uint32 i = 0; (i < usable) && (ret == B_NO_ERROR); i++)
      {
         const char c = block[i];
         if (c == '\n') ret = endLine();
         else
         {
            if (c == '\0') sawNul = true;
            if (length < sizeof(line) - 1) line[length++] = c;
            else dropped++;
         }
      }
      if ((ret == B_NO_ERROR) && (usable < got))
      {
         // The line cut off by the ceiling has not been counted by endLine yet, hence the + 1.
         LogTime(LOG_ERROR, "%s line %lu: the tree would pass its ceiling of %llu path bytes (see --max-path-bytes)\n",
            fileName, (unsigned long) (lineNumber + 1), (unsigned long long) _maxPathBytes);
         ret = B_ERROR;
      }
   }
   delete[] block;
   close(fd);

   if ((unreported > 0) && (!_loadStopped))
   {
      LogTime(LOG_WARNING, "%s: %lu more malformed lines skipped (only the first %lu are reported one by one)\n",
         fileName, (unsigned long) unreported, (unsigned long) NODES_FILE_REPORTED_LINES);
   }
   if (ret == B_NO_ERROR)
   {
      LogTime(LOG_INFO, "Loaded %s: %lu node paths, %lu lines skipped\n", fileName, (unsigned long) paths,
         (unsigned long) skipped);
   }
   return ret;
}

// Writes the decimal digits of value at out; returns how many.
static uint32 WriteDecimal(char * out, uint32 value)
{
   // Ten digits are enough for the largest uint32, 4294967295.
   char digits[10];
   uint32 n = 0;
   // Tested at the end, so that 0 still gives one digit. The digits come lowest first (207 as 7,
   // 0, 2) and are turned round below; no NUL is written.
   do {
      digits[n++] = (char) ('0' + (value % 10));
      value /= 10;
   } while (value > 0);
   for (uint32 i = 0; i < n; i++) out[i] = digits[n - 1 - i];
   return n;
}

// Adds "/host0/node0", "/host0/node1" and so on. Hosts come into being only as parents of their
// nodes, so with nodesPerHost 0 nothing is made. Nodes added before a stop or a failure stay.
status_t NodeTree::GenerateNodes(uint32 hosts, uint32 nodesPerHost)
{
   _loadStopped = StopRequested();
   if (_loadStopped) return B_ERROR;
   // The child index sized once for what will be indexed, instead of regrown on the way.
   const uint64 indexed = ((hosts > NODE_SCAN_CHILDREN) ? hosts : 0) +
      ((nodesPerHost > NODE_SCAN_CHILDREN) ? (uint64) hosts * nodesPerHost : 0);
   // Room is reserved only when the result fits the node ceiling, which also keeps the cast to 32
   // bits exact. If NODE_SCAN_CHILDREN were 8, 100 hosts with 50 nodes each would reserve 100 +
   // 5000 = 5100 entries, and with 5 nodes each just 100.
   if ((indexed > 0) && ((uint64) _numNodes + hosts + ((uint64) hosts * nodesPerHost) <= _maxNodes) &&
      (EnsureIndexRoom((uint32) indexed) != B_NO_ERROR))
   {
      LogTime(LOG_ERROR, "Out of memory while generating nodes\n");
      return B_ERROR;
   }
   // The longest path is 5 + 10 + 5 + 10 = 30 bytes and the NUL.
   char path[64];
   uint32 sinceCheck = 0;
   for (uint32 i = 0; i < hosts; i++)
   {
      memcpy(path, "/host", 5);
      const uint32 hostLength = 5 + WriteDecimal(path + 5, i);
      // The host part and "/node" stay in the buffer for the whole inner loop; just the last
      // number is written anew.
      memcpy(path + hostLength, "/node", 5);
      for (uint32 j = 0; j < nodesPerHost; j++)
      {
         if (++sinceCheck >= GENERATE_PATHS_PER_CHECK)
         {
            sinceCheck = 0;
            if (StopRequested())
            {
               _loadStopped = true;
               return B_ERROR;
            }
         }
         const uint32 length = hostLength + 5 + WriteDecimal(path + hostLength + 5, j);
         path[length] = '\0';
         // Charged like a line of a nodes file with its line end: "/host0/node0" costs 12 + 1 =
         // 13.
         if (ChargePathBytes(length + 1) != B_NO_ERROR)
         {
            LogTime(LOG_ERROR,
               "Generating %s: the tree would pass its ceiling of %llu path bytes (see --max-path-bytes)\n", path,
               (unsigned long long) _maxPathBytes);
            return B_ERROR;
         }
         NodeAddRefusal refusal = NODE_ADD_MALFORMED;
         if (AddPath(path, length, nullptr, &refusal) != B_NO_ERROR)
         {
            if (refusal == NODE_ADD_OVER_CEILING)
            {
               LogTime(LOG_ERROR, "Generating %s: the tree would pass its ceiling of %lu nodes (see --max-nodes)\n",
                  path, (unsigned long) _maxNodes);
            }
            else LogTime(LOG_ERROR, "Out of memory while generating nodes (at %s)\n", path);
            return B_ERROR;
         }
      }
   }
   return B_NO_ERROR;
}

}  // namespace norvex
