// The tree of nodes that nodeserver serves.
//
// Every node but the root has a name (one path segment), its full path ("/host/node") and a
// Message payload of its own. A node keeps its children in a Queue, in the order they were
// added, which is the order in which queries list them, and, once it has any, a Hashtable from
// name to child for lookups. Adding a path creates the missing ancestors too, so every prefix
// of a node's path is a node. The tree owns its nodes and only grows; nodes never move, so
// pointers to them stay valid for the tree's lifetime.
//
// Node paths: '/' followed by one or more segments separated by '/', at most
// NODE_PATH_MAX_LENGTH bytes. A segment is one or more bytes, none of them a control
// character, a blank, or one of the pattern characters * ? [ ] \ (so every node can be named
// literally in a pattern, and nodepeek's listing, which prints '/' as a blank, stays
// unambiguous). Bytes above 127 are allowed.
//
// Threads: one thread at a time; the server builds the tree before serving and then only reads.
#ifndef NORVEX_NODESERVER_NODETREE_H
#define NORVEX_NODESERVER_NODETREE_H

#include "norvex/message/Message.h"
#include "norvex/util/Hashtable.h"
#include "norvex/util/Queue.h"
#include "norvex/util/String.h"

namespace norvex {

class ServerNode {
public:
   // The root: no name, the empty path, no payload.
   ServerNode();
   ~ServerNode();

   const String & GetName() const { return _name; }
   const String & GetPath() const { return _path; }
   // The payload; null only for the root.
   const Ref<Message> & GetPayload() const { return _payload; }
   // Segments below the root: 0 for the root, 1 for /a, 2 for /a/b.
   uint32 GetDepth() const { return _depth; }

   uint32 GetNumChildren() const { return _children.GetNumItems(); }
   // The child at index (in the order of adding); requires index below GetNumChildren().
   const ServerNode * GetChildAt(uint32 index) const { return *_children.GetItemPointer(index); }
   // The child of that name, or null.
   const ServerNode * GetChild(const String & name) const;

private:
   friend class NodeTree;
   ServerNode(const ServerNode &) = delete;
   ServerNode & operator=(const ServerNode &) = delete;

   // Adds child as the last child. -1 on out of memory, leaving this node as it was.
   status_t AdoptChild(ServerNode * child);
   // Removes the last child (the one just adopted) without deleting it.
   void DropLastChild();

   String _name;
   String _path;
   Ref<Message> _payload;
   uint32 _depth;
   Queue<ServerNode *> _children;
   Hashtable<String, ServerNode *> * _childrenByName;  // made with the first child
};

class NodeTree {
public:
   NodeTree() : _numNodes(0), _maxDepth(0) {}

   // Adds the node at path (NUL-terminated) and its missing ancestors; an existing path
   // changes nothing. Returns 0, or -1 when the path is malformed (see the file comment;
   // then *optProblem, if given, describes why) or memory runs out (*optProblem null); after
   // -1 the tree is as it was.
   status_t AddNode(const char * path, const char ** optProblem = NULL);

   // Adds the paths of a nodes file: one path a line; white space around a path is ignored,
   // and so are blank lines and lines whose first other character is '#'. A malformed line
   // is logged as a warning with its line number and skipped. Returns -1 (logged) when the
   // file cannot be opened or read, or memory runs out; the nodes added so far stay.
   status_t LoadNodesFile(const char * fileName);

   // Adds /host<i>/node<j> for i below hosts and j below nodesPerHost, hosts first (so the
   // listing order is /host0/node0, /host0/node1, ...). -1 (logged) when memory runs out.
   status_t GenerateNodes(uint32 hosts, uint32 nodesPerHost);

   const ServerNode & GetRoot() const { return _root; }
   // Nodes in the tree, the root not counted.
   uint32 GetNumNodes() const { return _numNodes; }
   // The depth of the deepest node (0 for an empty tree).
   uint32 GetMaxDepth() const { return _maxDepth; }

private:
   NodeTree(const NodeTree &) = delete;
   NodeTree & operator=(const NodeTree &) = delete;

   ServerNode _root;
   uint32 _numNodes;
   uint32 _maxDepth;
};

// Null when the length bytes at path form a well-formed node path; otherwise a short
// description of the first fault found, such as "has an empty segment".
const char * GetNodePathProblem(const char * path, uint32 length);

}  // namespace norvex

#endif
