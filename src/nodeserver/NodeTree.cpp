/*
 * Builds and looks up a tree of named nodes, filled from single paths, a text file or a generated
 * grid. The file loader and the generator both feed AddNode, which checks the path, then walks
 * down from the root, looking up each segment and creating the nodes that are absent. Each parent
 * holds its children twice, in a list and in a name table, and the two must stay in step. The list
 * owns the nodes; the table only points at them.
 */
#include "norvex/nodeserver/NodeTree.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "norvex/log/SysLog.h"
#include "norvex/nodequery/PathPattern.h"

namespace norvex {

// ---- ServerNode -------------------------------------------------------------------------

ServerNode::ServerNode() : _depth(0), _childrenByName(NULL)
{
}

ServerNode::~ServerNode()
{
   // Deleting a child deletes its own children in turn, so this recurses once per level. A segment
   // takes at least two bytes of path, which limits the depth to 2048.
   for (uint32 i = 0; i < _children.GetNumItems(); i++) delete *_children.GetItemPointer(i);
   delete _childrenByName;
}

const ServerNode * ServerNode::GetChild(const String & name) const
{
   // A leaf has no table, so every lookup below it ends here.
   if (_childrenByName == NULL) return NULL;
   ServerNode * const * child = _childrenByName->Get(name);
   return (child != NULL) ? *child : NULL;
}

status_t ServerNode::AdoptChild(ServerNode * child)
{
   if (_childrenByName == NULL) {
      _childrenByName = new (std::nothrow) Hashtable<String, ServerNode *>();
      if (_childrenByName == NULL) {
         NORVEX_OUT_OF_MEMORY("nodeserver/NodeTree");
         return B_ERROR;
      }
   }
   if (_children.AddTail(child) != B_NO_ERROR) return B_ERROR;
   // If the table cannot take the child, the list entry is taken back, because a child present in
   // only one of them would be listed but never found. The caller still owns the child after a
   // failure.
   if (_childrenByName->Put(child->_name, child) != B_NO_ERROR) {
      (void) _children.RemoveTail();
      return B_ERROR;
   }
   return B_NO_ERROR;
}

void ServerNode::DropLastChild()
{
   ServerNode * last = NULL;
   // The name is read from the node after it leaves the list, so the caller must delete the node
   // only after this returns.
   if (_children.RemoveTail(last) == B_NO_ERROR) (void) _childrenByName->Remove(last->_name);
}

// ---- Node paths -------------------------------------------------------------------------

const char * GetNodePathProblem(const char * path, uint32 length)
{
   if (length == 0) return "is empty";
   if (length > NODE_PATH_MAX_LENGTH) return "is longer than 4096 bytes";
   if (path[0] != '/') return "does not start with '/'";
   for (uint32 i = 0; i < length; i++) {
      // Where char is signed, bytes above 127 would be negative and count as control characters;
      // the cast keeps them allowed.
      const uint8 c = (uint8) path[i];
      if (c == '/') {
         // The end-of-path test comes first, so path[i + 1] stays within length. It also rejects
         // "/" alone and a trailing slash.
         if ((i + 1 == length) || (path[i + 1] == '/')) return "has an empty segment";
      }
      else if ((c <= ' ') || (c == 0x7F)) return "contains a blank or a control character";
      else if ((c == '*') || (c == '?') || (c == '[') || (c == ']') || (c == '\\')) {
         return "contains one of the pattern characters * ? [ ] \\";
      }
   }
   return NULL;
}

// ---- NodeTree ---------------------------------------------------------------------------

status_t NodeTree::AddNode(const char * path, const char ** optProblem)
{
   if (optProblem != NULL) *optProblem = NULL;
   // One byte past the limit is enough to tell that a path is too long, without scanning the rest
   // of it.
   const uint32 length = (uint32) strnlen(path, NODE_PATH_MAX_LENGTH + 1);
   const char * problem = GetNodePathProblem(path, length);
   if (problem != NULL) {
      if (optProblem != NULL) *optProblem = problem;
      return B_ERROR;
   }

   // Walk down, creating what is missing. On failure the first node created here is taken
   // out of its parent and deleted with the chain below it, so the tree is as it was.
   ServerNode * node = &_root;
   ServerNode * firstNewParent = NULL;
   uint32 created = 0;
   uint32 begin = 1;
   // For "/a/b" (length 4), begin is 1 for "a", 3 for "b", then 5, which ends the loop.
   while (begin < length) {
      uint32 end = begin;
      while ((end < length) && (path[end] != '/')) end++;

      String name;
      bool ok = (name.EnsureBufferSize(end - begin + 1, false) == B_NO_ERROR);
      for (uint32 i = begin; ok && (i < end); i++) {
         name += path[i];
      }
      // Appending reports no status, so a failed append shows only as a short length.
      ok = ok && (name.Length() == end - begin);

      ServerNode * child = NULL;
      if (ok) child = const_cast<ServerNode *>(node->GetChild(name));
      if (ok && (child == NULL)) {
         child = new (std::nothrow) ServerNode();
         if (child == NULL) NORVEX_OUT_OF_MEMORY("nodeserver/NodeTree");
         else {
            child->_name = name;
            // The root's path is empty, so its children get "/" plus their name.
            child->_path = node->_path;
            child->_path += '/';
            child->_path += name;
            child->_depth = node->_depth + 1;
            child->_payload = Ref<Message>(new (std::nothrow) Message());
            if (child->_payload() == NULL) NORVEX_OUT_OF_MEMORY("nodeserver/NodeTree");
            const bool filled = (child->_name.Length() == name.Length())
               && (child->_path.Length() == node->_path.Length() + 1 + name.Length())
               && (child->_payload() != NULL);
            if ((!filled) || (node->AdoptChild(child) != B_NO_ERROR)) {
               delete child;
               child = NULL;
            }
            else {
               // Only the first new node needs remembering, since later ones hang below it. If /a
               // exists and adding /a/b/c fails at c, b is removed from a and deleted.
               if (created++ == 0) firstNewParent = node;
            }
         }
         ok = (child != NULL);
      }
      if (!ok) {
         if (firstNewParent != NULL) {
            ServerNode * first = *firstNewParent->_children.TailPointer();
            firstNewParent->DropLastChild();
            delete first;
         }
         return B_ERROR;
      }
      node = child;
      begin = end + 1;
   }

   // The totals change only after the whole path succeeded, so a rollback need not correct them.
   _numNodes += created;
   if (node->_depth > _maxDepth) _maxDepth = node->_depth;
   return B_NO_ERROR;
}

status_t NodeTree::LoadNodesFile(const char * fileName)
{
   FILE * f = fopen(fileName, "r");
   if (f == NULL) {
      LogTime(LOG_ERROR, "Could not open nodes file %s: %s\n", fileName, strerror(errno));
      return B_ERROR;
   }

   uint32 lineNumber = 0, paths = 0, skipped = 0;
   status_t ret = B_NO_ERROR;
   // Holds 4097 bytes and the terminator: a path of 4096 bytes plus a carriage return still fits.
   char line[NODE_PATH_MAX_LENGTH + 2];
   bool atEnd = false;
   while ((!atEnd) && (ret == B_NO_ERROR)) {
      // Read one line; bytes beyond the buffer are counted, not kept.
      uint32 length = 0, dropped = 0;
      bool sawNul = false;
      int c;
      while (((c = getc(f)) != EOF) && (c != '\n')) {
         if (c == 0) sawNul = true;
         if (length < sizeof(line) - 1) line[length++] = (char) c;
         else dropped++;
      }
      if (c == EOF) {
         atEnd = true;
         if (ferror(f)) {
            LogTime(LOG_ERROR, "Could not read nodes file %s: %s\n", fileName, strerror(errno));
            ret = B_ERROR;
            break;
         }
         if ((length == 0) && (dropped == 0)) break;  // no final line after the last line end
      }
      lineNumber++;
      line[length] = '\0';

      // Trim surrounding white space (a file with CR LF line ends reads as well).
      const char * text = line;
      uint32 n = length;
      while ((n > 0) && ((*text == ' ') || (*text == '\t') || (*text == '\r'))) {
         text++;
         n--;
      }
      // With bytes dropped, the end of the buffer is not the end of the line, so nothing is
      // trimmed there.
      if (dropped == 0) {
         while ((n > 0) && ((text[n - 1] == ' ') || (text[n - 1] == '\t') || (text[n - 1] == '\r'))) n--;
      }
      if ((n == 0) && (dropped == 0)) continue;  // blank
      if (text[0] == '#') continue;              // comment

      const char * problem = NULL;
      // AddNode stops at the first NUL and would otherwise add a shortened path.
      if (sawNul) problem = "contains a blank or a control character";
      else if ((dropped > 0) || (n > NODE_PATH_MAX_LENGTH)) problem = "is longer than 4096 bytes";
      else {
         line[(text - line) + n] = '\0';
         if (AddNode(text, &problem) == B_NO_ERROR) paths++;
         else {
            // A null problem after a failure means memory ran out, which ends the load; a
            // malformed line does not.
            if (problem == NULL) {
               LogTime(LOG_ERROR, "Out of memory while loading nodes file %s (line %lu)\n", fileName, (unsigned long) lineNumber);
               ret = B_ERROR;
            }
         }
      }
      if (problem != NULL) {
         LogTime(LOG_WARNING, "%s line %lu: the node path %s; line skipped\n", fileName, (unsigned long) lineNumber, problem);
         skipped++;
      }
   }
   fclose(f);

   if (ret == B_NO_ERROR) {
      LogTime(LOG_INFO, "Loaded %s: %lu node paths, %lu lines skipped\n", fileName,
              (unsigned long) paths, (unsigned long) skipped);
   }
   return ret;
}

status_t NodeTree::GenerateNodes(uint32 hosts, uint32 nodesPerHost)
{
   char path[64];
   for (uint32 i = 0; i < hosts; i++) {
      for (uint32 j = 0; j < nodesPerHost; j++) {
         // Two ten-digit numbers give at most 30 characters. These paths are well formed, so a
         // failure below can only be memory.
         snprintf(path, sizeof(path), "/host%lu/node%lu", (unsigned long) i, (unsigned long) j);
         if (AddNode(path) != B_NO_ERROR) {
            LogTime(LOG_ERROR, "Out of memory while generating nodes (at %s)\n", path);
            return B_ERROR;
         }
      }
   }
   return B_NO_ERROR;
}

}  // namespace norvex
