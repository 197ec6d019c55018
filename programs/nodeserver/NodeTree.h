// The tree of nodes that nodeserver serves.
//
// Layout. A node is a record in the tree's arena: a 16-byte header (its parent, its next
// sibling, its last child, its segment's length, flags) followed by its own segment and a NUL,
// rounded up to 4 bytes; "/host7/node12" costs its two records (24 bytes each) and nothing
// else. No node stores its path: a walk from the root builds the paths as it goes down (GetPath
// does it for one node), so memory grows with the bytes of the segments, never with depth. A
// record is named by a 32-bit id, its offset in the arena in 4-byte units; the arena is a list
// of 256 KB chunks, a record never spans two, and records never move or go away, so pointers
// to nodes stay valid for the tree's lifetime. Id 0 is the root (and "none" in the links).
//
// Children. A node's children form a ring in the order they were added: the node names its
// last child, each child its next sibling, and the last child's next sibling is the first.
// Listing follows the ring, so the listing order is the order of adding. A node with up to
// NODE_SCAN_CHILDREN children is searched by going round its ring; when it gets more, its
// children are also entered in the tree's one child index, an open-addressing table of ids
// keyed by (parent, segment), at most three quarters full, with a byte of each entry's hash
// beside it so that a search looks at the records of few entries but its own. A chain of
// single children (a deep tree) costs no index at all.
//
// Payloads. A node may carry a Message payload (SetPayload); nodes from nodes files and from
// GenerateNodes carry none, and for them GetPayload gives a null reference: whoever shows a
// node to a client decides what stands for "no payload" (ClientSession sends one shared empty
// message). Payloads live in a table beside the records, so a node without one costs nothing.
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
// Threads: one thread at a time; the server builds the tree before serving and then only reads.
#ifndef NODESERVER_NODETREE_H
#define NODESERVER_NODETREE_H

#include "norvex/message/Message.h"
#include "norvex/util/Hashtable.h"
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

class ServerNode {
public:
   // The node's own path segment, NUL-terminated ("" for the root); it lives as long as the tree.
   const char * GetSegment() const { return reinterpret_cast<const char *>(this) + sizeof(ServerNode); }
   uint32 GetSegmentLength() const { return _segmentLength; }
   bool HasChildren() const { return _lastChild != 0; }
   bool HasPayload() const { return (_flags & FLAG_PAYLOAD) != 0; }

private:
   friend class NodeTree;
   enum { FLAG_INDEXED = 1, FLAG_PAYLOAD = 2 };
   ServerNode() : _parent(0), _next(0), _lastChild(0), _segmentLength(0), _flags(0) {}
   ServerNode(const ServerNode &) = delete;
   ServerNode & operator=(const ServerNode &) = delete;

   uint32 _parent;  // id of the parent (0, the root, also for the root itself)
   uint32 _next;  // id of the next sibling in the parent's ring
   uint32 _lastChild;  // id of the last child added, or 0 for none
   uint16 _segmentLength;
   uint16 _flags;
   // the segment's bytes and a NUL follow the header
};

// Asked now and then while a tree loads (with the context it was set with); true stops the load.
typedef bool (*NodeLoadStopCheck)(void * context);

// Why AddNode refused a path.
enum NodeAddRefusal {
   NODE_ADD_MALFORMED = 1,  // the path is no node path (see GetNodePathProblem)
   NODE_ADD_OVER_CEILING,  // the new nodes would pass the tree's ceiling of nodes
   NODE_ADD_OUT_OF_MEMORY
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

   // Adds the node at path (NUL-terminated) and its missing ancestors; an existing path
   // changes nothing. Returns 0, or -1 with *optRefusal (if given) saying why: a malformed
   // path (*optProblem, if given, then describes it), the ceiling of nodes, or out of memory.
   // After -1 the tree is as it was. Charges no path bytes (the loaders do).
   status_t AddNode(const char * path, const char ** optProblem = nullptr, NodeAddRefusal * optRefusal = nullptr);

   // Adds the paths of a nodes file: one path a line; white space around a path is ignored,
   // and so are blank lines and lines whose first other character is '#'. A malformed line
   // is logged as a warning with its line number and skipped; after NODES_FILE_REPORTED_LINES
   // such warnings the rest are only counted, in one warning at the end. Returns 0, or -1
   // (logged) when the file cannot be opened or read, memory runs out, a ceiling would be
   // passed, or the stop check asked to stop (not logged; WasLoadStopped() then tells); the
   // nodes added so far stay. A FIFO is waited on until its writer closes it.
   status_t LoadNodesFile(const char * fileName);

   // Adds /host<i>/node<j> for i below hosts and j below nodesPerHost, hosts first (so the
   // listing order is /host0/node0, /host0/node1, ...). -1 as for LoadNodesFile.
   status_t GenerateNodes(uint32 hosts, uint32 nodesPerHost);

   // Whether the last LoadNodesFile or GenerateNodes ended because the stop check said so.
   bool WasLoadStopped() const { return _loadStopped; }

   const ServerNode & GetRoot() const { return _root.node; }
   // The first child of node in the order of adding, or null when it has none.
   const ServerNode * GetFirstChild(const ServerNode & node) const
   {
      return (node._lastChild == 0) ? nullptr : Resolve(Resolve(node._lastChild)->_next);
   }
   // The sibling added after child, or null when child is its parent's last (or the root).
   const ServerNode * GetNextSibling(const ServerNode & child) const
   {
      if (&child == &_root.node) return nullptr;
      return (Resolve(Resolve(child._parent)->_lastChild) == &child) ? nullptr : Resolve(child._next);
   }
   // The parent of node, or null for the root.
   const ServerNode * GetParent(const ServerNode & node) const;
   // The child of parent whose segment is the length bytes at segment, or null.
   const ServerNode * GetChild(const ServerNode & parent, const char * segment, uint32 length) const;
   // The node at path (NUL-terminated), or null when there is none.
   const ServerNode * FindNode(const char * path) const;
   // Children of node, counted along its ring (so in time proportional to their number).
   uint32 GetNumChildren(const ServerNode & node) const;
   // Sets outPath to the path of node ("" for the root). -1 when memory runs out.
   status_t GetPath(const ServerNode & node, String & outPath) const;

   // Gives the node at path the payload (null removes it). -1 when there is no such node or
   // memory runs out; the node then keeps what it had.
   status_t SetPayload(const char * path, const Ref<Message> & payload);
   // The node's payload, or a null reference when it has none.
   Ref<Message> GetPayload(const ServerNode & node) const;

   // Nodes in the tree, the root not counted.
   uint32 GetNumNodes() const { return _numNodes; }
   // The depth of the deepest node (0 for an empty tree).
   uint32 GetMaxDepth() const { return _maxDepth; }
   // The length of the longest node path (0 for an empty tree).
   uint32 GetMaxPathLength() const { return _maxPathLength; }
   // Path bytes the loaders have taken so far (see the ceilings above).
   uint64 GetPathBytes() const { return _pathBytes; }
   // Bytes of memory the tree holds for its nodes: arena chunks, the chunk list and the child
   // index (payload messages not counted).
   uint64 GetMemoryUsed() const;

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
   // The id of node, which must be the root or have children (its last child names it).
   uint32 IdOfParent(const ServerNode & node) const;
   // The id of parent's child of that segment, or 0; *optNumChildren receives the number of
   // children gone round when the parent is not indexed.
   uint32 FindChildId(uint32 parentId, const ServerNode & parent, const char * segment, uint32 length,
      uint32 * optNumChildren = nullptr) const;

   // Room for a record with a segment of length bytes: its id, or 0 when memory runs out or
   // the arena's ids are used up. Does not link it anywhere.
   uint32 AllocateRecord(uint32 length);
   status_t EnsureIndexRoom(uint32 entries);
   void IndexInsert(uint32 childId);
   // Appends childId to parent's ring (and the index); the index has room for what it needs.
   void LinkChild(uint32 parentId, ServerNode & parent, uint32 childId, uint32 numChildrenBefore);

   // The path (length bytes, no NUL needed) added without charging path bytes.
   status_t AddPath(const char * path, uint32 length, const char ** optProblem, NodeAddRefusal * optRefusal);
   // Charges count bytes; -1 (nothing charged) when that would pass the ceiling.
   status_t ChargePathBytes(uint64 count);
   bool StopRequested() const { return (_stopCheck != nullptr) && _stopCheck(_stopContext); }

   struct Root {
      ServerNode node;
      char segment[4];  // right behind node: the root's empty segment
   };
   Root _root;

   uint32 ** _chunks;  // arena chunks of NODE_ARENA_CHUNK_UNITS 4-byte units
   uint32 _numChunks;
   uint32 _chunkListSize;  // slots in _chunks
   uint64 _arenaUsed;  // units handed out, chunk tails skipped included (unit 0 unused)

   uint32 * _index;  // child ids, 0 for an empty slot
   uint8 * _indexTags;  // per slot: the top byte of its entry's hash
   uint32 _indexSize;  // slots: 0 or a power of two
   uint32 _indexUsed;

   Hashtable<const ServerNode *, Ref<Message>> _payloads;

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
