// The pulse tree: objects that are called back at times of their own choosing.
//
// Nodes form a tree (any number of children, at most one parent). A driver asks the root for
// the earliest wanted time with GetPulseTimeAux, waits until then, and runs what is due with
// PulseAux. Each node caches its own next time and the earliest time of its subtree; an
// invalidation climbs only until it meets an ancestor that is already invalid, so asking again
// costs in proportion to what changed. Times are on the driver's clock; PULSE_TIME_NEVER (all
// ones) means no callback is wanted and is later than every real time.
//
// The tree does not own its nodes: removing or clearing children never destroys them, and a
// destroyed node leaves its parent and orphans its children.
//
// Threads: a pulse tree, its callbacks and its driver belong to one thread.
#ifndef NORVEX_UTIL_PULSENODE_H
#define NORVEX_UTIL_PULSENODE_H

#include "norvex/support/Types.h"
#include "norvex/util/Hashtable.h"

namespace norvex {

static const uint64 PULSE_TIME_NEVER = NORVEX_TIME_NEVER;

class PulseNode {
public:
   // Detached, no children, nothing cached.
   PulseNode();

   // Leaves the parent (if any), then orphans every child; the children stay alive as roots.
   virtual ~PulseNode();

   // The time of this node's next wanted callback; previousTime is the value it returned last
   // time (PULSE_TIME_NEVER at first and after InvalidatePulseTime(true)). Never by default.
   virtual uint64 GetPulseTime(uint64 now, uint64 previousTime);

   // The callback; dueTime is the time this node asked for. Nothing by default.
   virtual void Pulse(uint64 now, uint64 dueTime);

   // Called on every node a pulse pass visits, due or not. Nothing by default.
   virtual void Tick(uint64 now);

   // Adds child, which must have no parent (remove it from its old parent first) and must not
   // be this node or one of its ancestors: either fault is reported as an assertion failure and
   // refused with -1. A null child, or lack of memory, gives -1 too; the tree is then unchanged.
   status_t PutPulseChild(PulseNode * child);

   // Detaches child, leaving it alive; -1 (nothing changed) if it is not a child of this node.
   status_t RemovePulseChild(PulseNode * child);

   // Detaches every child, leaving them alive.
   void ClearPulseChildren();

   // Marks this node's own time out of date, so the next GetPulseTimeAux asks GetPulseTime
   // again; forgetPrevious makes that call see PULSE_TIME_NEVER as its previous time. Does
   // nothing while the own time is already out of date.
   void InvalidatePulseTime(bool forgetPrevious);

   // Marks this node's subtree time and its ancestors' out of date.
   void InvalidateGroupPulseTime();

   // Brings this subtree's caches up to date and lowers earliest to the subtree's earliest
   // time. A node whose caches are valid answers without asking anyone.
   void GetPulseTimeAux(uint64 now, uint64 & earliest);

   // Runs this subtree's callbacks that are due at now, from the cached times: Tick, then this
   // node's Pulse if due, then the children in the order they were added. A callback may
   // remove children of the node being walked, itself included; a node must stay alive until
   // its own PulseAux returns.
   void PulseAux(uint64 now);

   // The parent, or null for a root or a detached node.
   PulseNode * GetPulseParent() const { return _parent; }

   uint32 GetNumPulseChildren() const { return _children.GetNumItems(); }

private:
   PulseNode(const PulseNode &) = delete;
   PulseNode & operator=(const PulseNode &) = delete;

   PulseNode * _parent;
   bool _subtreeTimeValid;
   uint64 _subtreePulseTime;
   bool _ownTimeValid;
   uint64 _ownPulseTime;
   Hashtable<PulseNode *, bool> _children;
};

}  // namespace norvex

#endif
