// The tree of nodes that nodeserver serves.
//
// Layout. A node is a record in the tree's arena: a 20-byte header (its parent, its next and
// previous siblings, its last child, its segment's length, flags) followed by its own segment
// and a NUL, rounded up to 4 bytes; "/host7/node12" costs its two records (28 bytes each) and
// nothing else. No node stores its path: a walk from the root builds the paths as it goes down
// (GetPath does it for one node), so memory grows with the bytes of the segments, never with
// depth. A record is named by a 32-bit id, its offset in the arena in 4-byte units; the arena is
// a list of 256 KB chunks and a record never spans two. Id 0 is the root (and "none" in the
// links).
//
// Children. A node's children form a doubly linked ring in the order they were added: the node
// names its last child, each child its next and previous sibling, and the last child's next
// sibling is the first. Listing follows the ring, so the listing order is the order of adding.
// A node with up to NODE_SCAN_CHILDREN children is searched by going round its ring; when it
// gets more, its children are also entered in the tree's one child index, an open-addressing
// table of ids keyed by (parent, segment) with linear probing, at most three quarters full,
// with a byte of each entry's hash beside it so that a search looks at the records of few
// entries but its own. A chain of single children (a deep tree) costs no index at all.
//
// Removal and paused walks. RemoveSubtree unlinks a node from its parent's ring in constant
// time (and its subtree's entries from the index) and marks it and everything under it gone;
// the records stay where they are, links intact, until no walk that began before the removal
// is still going (BeginWalk / EndWalk), so a session paused in the middle of a walk may hold
// pointers to any node and go on: a gone node's children are gone too, and a gone node's next
// sibling is the one it had when it was unlinked (null when it was the last), which leads back
// into the live ring or to its end. Removed records are then reclaimed onto free lists by
// record size, and the next records of that size come from there, so churn does not grow the
// arena. A walk learns nothing of nodes added behind it and may or may not meet nodes added
// ahead of it.
//
// Changes and stamps. BeginChange opens a numbered change (a set, a removal, a departed
// client, a reload); while a snapshot is running (BeginSnapshot) every node added or given a
// payload is stamped with the number of the change, so that a snapshot can leave out what
// changed after it began (WasChangedAfter): its watcher hears of those as events instead.
//
// Payloads. A node may carry a payload: held as its flattened bytes (SetNodePayloadFlat,
// SetNodePayloadBytes: what clients and nodes files give), in a PayloadBytes block, or as a
// Message (SetNodePayload). Nodes from nodes files without a value and from GenerateNodes carry
// none, and for them every getter gives nothing: whoever shows a node to a client decides what
// stands for "no payload" (ClientSession sends an empty message). Payloads live in tables beside
// the records, so a node without one costs nothing; a flat one costs its block and one slot of an
// open-addressing table (a pointer to the node and one to the block). A payload must not change
// once it is given to the tree.
//
// Kinds of nodes. The loaders make the server's own nodes (IsOwn); the hub makes homes
// (IsHome) and the nodes clients publish in them (IsClient, homes included), and the address
// nodes above homes (neither). A server's own path never passes through a client's node.
//
// Ceilings. A tree holds at most GetMaxNodes() nodes (the root not counted; every node that
// adding a path creates counts, ancestors too) and its loaders take at most GetMaxPathBytes()
// bytes of node paths: every byte read from a nodes file (comments, blank lines and line ends
// included, so that a file that never ends, such as /dev/zero, is stopped too), and for
// GenerateNodes each path's length plus one for its line end. Memory is linear in both.
//
// Node paths: '/' followed by one or more segments separated by '/', at most
// NODE_PATH_MAX_LENGTH bytes. A segment is one or more bytes, none of them a control
// character, a blank, or one of the pattern characters * ? [ ] \ (so every node can be named
// literally in a pattern, and nodepeek's listing, which prints '/' as a blank, stays
// unambiguous). Bytes above 127 are allowed.
//
// Threads: one thread at a time.
#ifndef NODESERVER_NODETREE_H
#define NODESERVER_NODETREE_H

#include "norvex/message/Message.h"
#include "norvex/util/Hashtable.h"
#include "norvex/util/Queue.h"
#include "norvex/util/String.h"

namespace norvex {

// The ceilings a tree starts with.
static const uint32 NODE_TREE_DEFAULT_MAX_NODES = 10000000;
static const uint64 NODE_TREE_DEFAULT_MAX_PATH_BYTES = 1024 * 1024 * 1024;
// The highest ceilings a tree accepts: with them the arena stays within what 32-bit ids in
// 4-byte units can address (16 GB).
static const uint32 NODE_TREE_LIMIT_MAX_NODES = 400000000;
static const uint64 NODE_TREE_LIMIT_MAX_PATH_BYTES = 4294967295u;
// Arena chunks: 2^16 units of 4 bytes (256 KB), so an id splits into chunk and offset by a
// shift, and a record of the longest segment (16 + 4095 + 1 bytes) fits many times over.
static const uint32 NODE_ARENA_CHUNK_SHIFT = 16;
static const uint32 NODE_ARENA_CHUNK_UNITS = 1u << NODE_ARENA_CHUNK_SHIFT;
static const uint32 NODE_ARENA_CHUNK_MASK = NODE_ARENA_CHUNK_UNITS - 1;
// Children a node may have before they are entered in the child index.
static const uint32 NODE_SCAN_CHILDREN = 8;
// Malformed lines of one nodes file that are reported one by one; the rest are counted.
static const uint32 NODES_FILE_REPORTED_LINES = 100;

// A payload held as its flattened bytes: one heap block with a reference count and the size in
// front of the bytes, shared by whoever holds a PayloadRef to it (the tree, an undo record, a
// tree being reloaded). The bytes are one flattened message as Message::Flatten writes it (the
// maker vouches for that); they change only while the tree alone holds the block
// (NodeTree::OverwritePayload), never under another holder. Threads: the count is not atomic; a block belongs
// to the thread of its tree.
class PayloadBytes {
public:
   // A block holding a copy of the numBytes bytes at bytes, counted once (the caller's). Null
   // when memory runs out (reported).
   static PayloadBytes * New(const uint8 * bytes, uint32 numBytes);
   // A block holding message flattened. Null when memory runs out (reported).
   static PayloadBytes * NewFlattened(const Message & message);

   const uint8 * GetBytes() const { return reinterpret_cast<const uint8 *>(this + 1); }
   uint32 GetNumBytes() const { return _numBytes; }

   void AddReference() { _references++; }
   uint32 GetNumReferences() const { return _references; }
   // Drops one reference (null is ignored); the last one frees the block.
   static void Release(PayloadBytes * block);

private:
   friend class NodeTree;
   PayloadBytes(uint32 numBytes) : _references(1), _numBytes(numBytes) {}
   PayloadBytes(const PayloadBytes &) = delete;
   PayloadBytes & operator=(const PayloadBytes &) = delete;

   uint32 _references;
   uint32 _numBytes;  // the bytes follow
};

// A counted reference to a PayloadBytes block (or to none).
class PayloadRef {
public:
   PayloadRef() : _block(nullptr) {}
   // Takes over the caller's reference to block.
   explicit PayloadRef(PayloadBytes * block) : _block(block) {}
   PayloadRef(const PayloadRef & rhs) : _block(rhs._block)
   {
      if (_block != nullptr) _block->AddReference();
   }
   ~PayloadRef() { PayloadBytes::Release(_block); }
   PayloadRef & operator=(const PayloadRef & rhs)
   {
      if (rhs._block != nullptr) rhs._block->AddReference();
      PayloadBytes::Release(_block);
      _block = rhs._block;
      return *this;
   }
   PayloadBytes * Get() const { return _block; }

private:
   PayloadBytes * _block;
};

// A node's payload as it was, of either kind, for putting back (RestorePayload).
struct SavedPayload {
   Ref<Message> message;
   PayloadRef bytes;
};

class ServerNode {
public:
   // The node's own path segment, NUL-terminated ("" for the root); it lives as long as the record.
   const char * GetSegment() const { return reinterpret_cast<const char *>(this) + sizeof(ServerNode); }
   uint32 GetSegmentLength() const { return _segmentLength; }
   bool HasChildren() const { return _lastChild != 0; }
   bool HasPayload() const { return (_flags & FLAG_PAYLOAD) != 0; }
   // Removed; the record stays readable until no walk that began before the removal goes on.
   bool IsGone() const { return (_flags & FLAG_GONE) != 0; }
   bool IsOwn() const { return (_flags & FLAG_OWN) != 0; }
   bool IsClient() const { return (_flags & FLAG_CLIENT) != 0; }
   bool IsHome() const { return (_flags & FLAG_HOME) != 0; }

   enum {
      FLAG_INDEXED = 1,
      FLAG_PAYLOAD = 2,
      FLAG_GONE = 4,
      FLAG_OWN = 8,  // made by a loader: one of the server's own nodes
      FLAG_CLIENT = 16,  // in a client's home, or a home
      FLAG_HOME = 32,
      FLAG_FREE = 64,  // reclaimed, on a free list
      FLAG_FLAT_PAYLOAD = 128  // the payload is held as its flattened bytes (a PayloadBytes block)
   };

private:
   friend class NodeTree;
   ServerNode() : _parent(0), _next(0), _prev(0), _lastChild(0), _segmentLength(0), _flags(0) {}
   ServerNode(const ServerNode &) = delete;
   ServerNode & operator=(const ServerNode &) = delete;

   uint32 _parent;  // id of the parent (0, the root, also for the root itself); a free record: the next free
   uint32 _next;  // id of the next sibling in the parent's ring (gone and unlinked: see the top)
   uint32 _prev;  // id of the previous sibling
   uint32 _lastChild;  // id of the last child added, or 0 for none
   uint16 _segmentLength;
   uint16 _flags;
   // the segment's bytes and a NUL follow the header
};

// Asked now and then while a tree loads (with the context it was set with); true stops the load.
typedef bool (*NodeLoadStopCheck)(void * context);

// Called by RemoveSubtree for each node it removes, parent before children, with the node's
// path (length bytes, NUL-terminated), before the node is marked gone and its payload dropped.
typedef void (*NodeRemovedCallback)(const ServerNode & node, const char * path, uint32 length, void * context);

// Why AddNode refused a path.
enum NodeAddRefusal {
   NODE_ADD_MALFORMED = 1,  // the path is no node path (see GetNodePathProblem)
   NODE_ADD_OVER_CEILING,  // the new nodes would pass the tree's ceiling of nodes
   NODE_ADD_OUT_OF_MEMORY,
   NODE_ADD_IN_A_HOME  // a server's own path that passes through a client's node
};

class NodeTree {
public:
   // An empty tree with the default ceilings; it allocates nothing until its first node.
   NodeTree();
   ~NodeTree();

   // Sets the ceilings (clamped to 1 .. NODE_TREE_LIMIT_*); they apply to what is added from
   // then on, the nodes already held stay.
   void SetCeilings(uint32 maxNodes, uint64 maxPathBytes);
   uint32 GetMaxNodes() const { return _maxNodes; }
   uint64 GetMaxPathBytes() const { return _maxPathBytes; }

   // LoadNodesFile and GenerateNodes call check(context) every few milliseconds of work and
   // while they wait for input; when it returns true they stop (see WasLoadStopped). A null
   // check (the default) never stops them.
   void SetStopCheck(NodeLoadStopCheck check, void * context);

   // Adds the node at path (NUL-terminated) and its missing ancestors as the server's own; an
   // existing path changes nothing. Returns 0, or -1 with *optRefusal (if given) saying why: a
   // malformed path (*optProblem, if given, then describes it), the ceiling of nodes, out of
   // memory, or a path through a client's node. After -1 the tree is as it was. Charges no path
   // bytes (the loaders do).
   status_t AddNode(const char * path, const char ** optProblem = nullptr, NodeAddRefusal * optRefusal = nullptr);

   // Adds the absolute path (length bytes, no NUL needed). The nodes it makes get newFlags
   // (0, ServerNode::FLAG_OWN or FLAG_CLIENT), and the node at the path, when it is new,
   // newLeafFlags too. With FLAG_OWN, existing nodes on the way become own as well, and a
   // client's node on the way refuses the path (NODE_ADD_IN_A_HOME). *outNode (if given)
   // receives the node at the path, *outCreated (if given) how many nodes were made (the last
   // ones of the path; 0 when it was there). -1 as for AddNode; the tree is then as it was.
   status_t AddPathWith(const char * path, uint32 length, uint16 newFlags, uint16 newLeafFlags, ServerNode ** outNode,
      uint32 * outCreated, const char ** optProblem = nullptr, NodeAddRefusal * optRefusal = nullptr);

   // Adds the paths of a nodes file: one path a line, optionally followed by blanks and a value
   // that becomes the node's payload (what 0, the string field HUB_VALUE_FIELD); white space
   // around a line is ignored, and so are blank lines and lines whose first other character is
   // '#'. A malformed line is logged as a warning with its line number and skipped; after
   // NODES_FILE_REPORTED_LINES such warnings the rest are only counted, in one warning at the
   // end. Returns 0, or -1 (logged) when the file cannot be opened or read, memory runs out, a
   // ceiling would be passed, or the stop check asked to stop (not logged; WasLoadStopped()
   // then tells); the nodes added so far stay. A FIFO is waited on until its writer closes it.
   status_t LoadNodesFile(const char * fileName);

   // Adds /host<i>/node<j> for i below hosts and j below nodesPerHost, hosts first (so the
   // listing order is /host0/node0, /host0/node1, ...). -1 as for LoadNodesFile.
   status_t GenerateNodes(uint32 hosts, uint32 nodesPerHost);

   // Whether the last LoadNodesFile or GenerateNodes ended because the stop check said so.
   bool WasLoadStopped() const { return _loadStopped; }

   const ServerNode & GetRoot() const { return _root.node; }
   ServerNode & GetRoot() { return _root.node; }
   // The first child of node in the order of adding, or null when it has none.
   const ServerNode * GetFirstChild(const ServerNode & node) const
   {
      return (node._lastChild == 0) ? nullptr : Resolve(Resolve(node._lastChild)->_next);
   }
   // The sibling added after child, or null when child is its parent's last (or the root). For
   // a gone child whose parent is not gone: the sibling it had when it was removed, which may be
   // gone too (skip it the same way).
   const ServerNode * GetNextSibling(const ServerNode & child) const
   {
      if (&child == &_root.node) return nullptr;
      if (child._flags & ServerNode::FLAG_GONE) return (child._next == 0) ? nullptr : Resolve(child._next);
      return (Resolve(Resolve(child._parent)->_lastChild) == &child) ? nullptr : Resolve(child._next);
   }
   // The parent of node, or null for the root.
   const ServerNode * GetParent(const ServerNode & node) const;
   // The child of parent whose segment is the length bytes at segment, or null.
   const ServerNode * GetChild(const ServerNode & parent, const char * segment, uint32 length) const;
   ServerNode * GetChild(ServerNode & parent, const char * segment, uint32 length)
   {
      return const_cast<ServerNode *>(static_cast<const NodeTree *>(this)->GetChild(parent, segment, length));
   }
   // The node at path (NUL-terminated), or null when there is none.
   const ServerNode * FindNode(const char * path) const;
   // Children of node, counted along its ring (so in time proportional to their number).
   uint32 GetNumChildren(const ServerNode & node) const;
   // Sets outPath to the path of node ("" for the root). -1 when memory runs out.
   status_t GetPath(const ServerNode & node, String & outPath) const;

   // Gives the node at path the payload (null removes it), held as that Message. -1 when there
   // is no such node or memory runs out; the node then keeps what it had.
   status_t SetPayload(const char * path, const Ref<Message> & payload);
   // The same for a node of this tree (not the root, not gone).
   status_t SetNodePayload(ServerNode & node, const Ref<Message> & payload);
   // Gives node a copy of payload held as its flattened bytes: a few dozen bytes where a
   // Message object costs a kilobyte or more, so that what clients and nodes files give is
   // kept compactly. -1 when memory runs out; the node then keeps what it had.
   status_t SetNodePayloadFlat(ServerNode & node, const Message & payload);
   // The same with the flattened bytes given: a copy of the numBytes bytes at bytes, which the
   // caller vouches are what Message::Flatten writes for the payload.
   status_t SetNodePayloadBytes(ServerNode & node, const uint8 * bytes, uint32 numBytes);
   // The block of node's flat payload when it holds numBytes bytes and nothing but the tree
   // holds it, so that new bytes of that size may be written over it (OverwritePayload);
   // otherwise null.
   PayloadBytes * GetOverwritablePayload(const ServerNode & node, uint32 numBytes) const;
   // Writes the bytes (as many as the block holds; what Flatten writes for the new payload)
   // over node's payload, the block GetOverwritablePayload gave for it just now. It cannot fail.
   void OverwritePayload(ServerNode & node, PayloadBytes & block, const uint8 * bytes);
   // What the node holds now, for RestorePayload.
   SavedPayload SavePayload(const ServerNode & node) const;
   // Gives node what SavePayload gave for it (or another node, of this or another tree). -1
   // when memory runs out; the node then keeps what it had. Putting back what the node held
   // before one change of its payload needs no memory: the tables held it.
   status_t RestorePayload(ServerNode & node, const SavedPayload & saved);
   // The payload when it is held as a Message (SetNodePayload), else a null reference.
   Ref<Message> GetPayload(const ServerNode & node) const;
   bool IsPayloadFlat(const ServerNode & node) const { return (node._flags & ServerNode::FLAG_FLAT_PAYLOAD) != 0; }
   // The block of a payload held flat, or null (no payload, or one held as a Message).
   const PayloadBytes * GetPayloadBytes(const ServerNode & node) const;
   // The payload as a Message with its fields (for a flat one a fresh copy from the pool), or
   // a null reference when it has none or memory runs out.
   Ref<Message> GetPayloadMessage(const ServerNode & node) const;
   // The flattened size of the node's payload (0 without one).
   uint32 GetPayloadSize(const ServerNode & node) const;
   // Flattened bytes of every payload held.
   uint64 GetPayloadBytes() const { return _payloadBytes; }

   // Removes node (not the root) and everything under it: callback (if given) is called for
   // each, then each is unlinked or marked gone, its payload dropped; the records are reclaimed
   // once no walk begun before this change goes on. Own nodes may be removed only while the
   // subtree holds no client's node (the caller keeps to that).
   void RemoveSubtree(ServerNode & node, NodeRemovedCallback callback, void * context);
   // Marks node (not gone) as no longer one of the server's own nodes.
   void ClearOwn(ServerNode & node) { node._flags &= (uint16) ~ServerNode::FLAG_OWN; }

   // Opens the next change; every add, payload and removal until the next call belongs to it.
   // Returns its number (from 1 on).
   uint64 BeginChange() { return ++_changeNumber; }
   uint64 GetChangeNumber() const { return _changeNumber; }
   // Reclaims what no walk can reach any more; call when a change is done.
   void EndChange() { Reclaim(); }

   // A walk that may pause between calls registers for its duration: records it may hold are
   // not reclaimed until EndWalk with the token BeginWalk returned (the current change number).
   // -1 from BeginWalk when memory runs out (then no walk may pause).
   status_t BeginWalk(uint64 & outToken);
   void EndWalk(uint64 token);
   // A snapshot is a walk that also needs stamps (see the top). EndSnapshot pairs with it.
   status_t BeginSnapshot(uint64 & outToken);
   void EndSnapshot(uint64 token);
   // Whether node was added or given a payload after change number token (valid for the
   // tokens of snapshots still running).
   bool WasChangedAfter(const ServerNode & node, uint64 token) const;

   // Nodes in the tree, the root not counted (gone ones not counted).
   uint32 GetNumNodes() const { return _numNodes; }
   // The depth of the deepest node (0 for an empty tree; never lowered by removals).
   uint32 GetMaxDepth() const { return _maxDepth; }
   // The length of the longest node path (0 for an empty tree; never lowered by removals).
   uint32 GetMaxPathLength() const { return _maxPathLength; }
   // Path bytes the loaders have taken so far (see the ceilings above).
   uint64 GetPathBytes() const { return _pathBytes; }
   // Bytes of memory the tree holds for its nodes: arena chunks, the chunk list, the child
   // index and the free lists' heads (payload messages not counted).
   uint64 GetMemoryUsed() const;
   // Records removed and not yet reclaimed, and records on the free lists (for tests).
   uint32 GetNumRecordsAwaitingReclaim() const { return _limboNodes; }
   uint32 GetNumFreeRecords() const { return _freeRecords; }

private:
   NodeTree(const NodeTree &) = delete;
   NodeTree & operator=(const NodeTree &) = delete;

   // The record of id, which must be 0 (the root) or an id the arena handed out.
   ServerNode * Resolve(uint32 id)
   {
      return (id == 0)
         ? &_root.node
         : reinterpret_cast<ServerNode *>(_chunks[id >> NODE_ARENA_CHUNK_SHIFT] + (id & NODE_ARENA_CHUNK_MASK));
   }
   const ServerNode * Resolve(uint32 id) const
   {
      return (id == 0)
         ? &_root.node
         : reinterpret_cast<const ServerNode *>(_chunks[id >> NODE_ARENA_CHUNK_SHIFT] + (id & NODE_ARENA_CHUNK_MASK));
   }
   // The id of node, which must be the root or have children (its last child names it) or a
   // parent (its parent's ring holds it).
   uint32 IdOf(const ServerNode & node) const;
   // The id of parent's child of that segment, or 0; *optNumChildren receives the number of
   // children gone round when the parent is not indexed.
   uint32 FindChildId(uint32 parentId, const ServerNode & parent, const char * segment, uint32 length,
      uint32 * optNumChildren = nullptr) const;

   // Room for a record with a segment of length bytes (from the free lists first): its id, or 0
   // when memory runs out or the arena's ids are used up. Does not link it anywhere.
   uint32 AllocateRecord(uint32 length);
   // Gives a record back: to the arena when it is the last one handed out, else to a free list.
   void FreeRecord(uint32 id);
   status_t EnsureIndexRoom(uint32 entries);
   void IndexInsert(uint32 childId);
   void IndexRemove(uint32 childId);
   // Appends childId to parent's ring (and the index); the index has room for what it needs.
   void LinkChild(uint32 parentId, ServerNode & parent, uint32 childId, uint32 numChildrenBefore);

   // The path (length bytes, no NUL needed) added as own without charging path bytes.
   status_t AddPath(const char * path, uint32 length, const char ** optProblem, NodeAddRefusal * optRefusal)
   {
      return AddPathWith(path, length, ServerNode::FLAG_OWN, 0, nullptr, nullptr, optProblem, optRefusal);
   }
   // Charges count bytes; -1 (nothing charged) when that would pass the ceiling.
   status_t ChargePathBytes(uint64 count);
   bool StopRequested() const { return (_stopCheck != nullptr) && _stopCheck(_stopContext); }
   void Stamp(const ServerNode & node);
   status_t AddWalk(uint64 & outToken);
   void RemoveWalk(uint64 token);
   void Reclaim();

   struct Root {
      ServerNode node;
      char segment[4];  // right behind node: the root's empty segment
   };
   Root _root;

   uint32 ** _chunks;  // arena chunks of NODE_ARENA_CHUNK_UNITS 4-byte units
   uint32 _numChunks;
   uint32 _chunkListSize;  // slots in _chunks
   uint64 _arenaUsed;  // units handed out, chunk tails skipped included (unit 0 unused)
   uint32 * _freeHeads;  // per record size in units: the first free record, 0 for none (lazily made)
   uint32 _freeRecords;

   uint32 * _index;  // child ids, 0 for an empty slot
   uint8 * _indexTags;  // per slot: the top byte of its entry's hash
   uint32 _indexSize;  // slots: 0 or a power of two
   uint32 _indexUsed;

   // The flat payloads: an open-addressing table (linear probing, at most three quarters
   // full) of nodes and the blocks they hold, each holding one reference.
   status_t PutFlatPayload(const ServerNode & node, PayloadBytes * block);
   void RemoveFlatPayload(const ServerNode & node);
   uint32 FindFlatSlot(const ServerNode & node) const;
   static uint32 NodeHash(const ServerNode & node);
   const ServerNode ** _flatNodes;  // null for an empty slot
   PayloadBytes ** _flatBlocks;
   uint32 _flatSize;  // slots: 0 or a power of two
   uint32 _flatUsed;
   // Payloads held as Messages (rare: SetNodePayload).
   Hashtable<const ServerNode *, Ref<Message>> _payloads;
   uint64 _payloadBytes;

   // Walks going on, by the change number they began at (ascending), and how many of each.
   struct WalkCount {
      uint64 token;
      uint32 count;
   };
   Queue<WalkCount> _walks;
   uint32 _snapshots;  // snapshots going on
   Hashtable<const ServerNode *, uint64> _stamps;  // while snapshots go on: change of last add or set
   // Removed subtrees awaiting reclamation, oldest first: the root's id and the change.
   struct Removed {
      uint32 id;
      uint64 change;
   };
   Queue<Removed> _limbo;
   uint32 _limboNodes;
   uint64 _changeNumber;

   uint32 _numNodes;
   uint32 _maxDepth;
   uint32 _maxPathLength;
   uint32 _maxNodes;
   uint64 _maxPathBytes;
   uint64 _pathBytes;

   NodeLoadStopCheck _stopCheck;
   void * _stopContext;
   bool _loadStopped;
};

// Null when the length bytes at path form a well-formed node path; otherwise a short
// description of the first fault found, such as "has an empty segment".
const char * GetNodePathProblem(const char * path, uint32 length);

}  // namespace norvex

#endif
