#include "norvex/util/PulseNode.h"

#include "norvex/log/SysLog.h"

namespace norvex {

PulseNode::PulseNode()
   : _parent(nullptr), _subtreeTimeValid(false), _subtreePulseTime(PULSE_TIME_NEVER), _ownTimeValid(false),
     _ownPulseTime(PULSE_TIME_NEVER), _children(11, 0.75f)
{
   // empty
}

PulseNode::~PulseNode()
{
   if (_parent) (void) _parent->RemovePulseChild(this);
   ClearPulseChildren();
}

uint64 PulseNode::GetPulseTime(uint64 /*now*/, uint64 /*previousTime*/)
{
   return PULSE_TIME_NEVER;
}
void PulseNode::Pulse(uint64 /*now*/, uint64 /*dueTime*/)
{ /* empty */
}
void PulseNode::Tick(uint64 /*now*/)
{ /* empty */
}

status_t PulseNode::PutPulseChild(PulseNode * child)
{
   if (child == nullptr) return B_ERROR;
   if (child->_parent)
   {
      NORVEX_ASSERTION_FAILED("util/PulseNode", "PulseNode::PutPulseChild(): new child already has a parent!\n");
      return B_ERROR;
   }
   // A node that is this one or above it would make the tree a cycle, which every walk would
   // follow for ever.
   for (const PulseNode * n = this; n != nullptr; n = n->_parent)
   {
      if (n == child)
      {
         NORVEX_ASSERTION_FAILED(
            "util/PulseNode", "PulseNode::PutPulseChild(): new child is this node or one of its ancestors!\n");
         return B_ERROR;
      }
   }
   if (_children.Put(child, true) != B_NO_ERROR) return B_ERROR;
   InvalidateGroupPulseTime();
   child->_parent = this;
   return B_NO_ERROR;
}

status_t PulseNode::RemovePulseChild(PulseNode * child)
{
   if (_children.Remove(child) != B_NO_ERROR) return B_ERROR;
   InvalidateGroupPulseTime();
   child->_parent = nullptr;
   return B_NO_ERROR;
}

void PulseNode::ClearPulseChildren()
{
   if (_children.GetNumItems() == 0) return;
   InvalidateGroupPulseTime();
   HashtableIterator<PulseNode *, bool> it = _children.GetIterator(false);
   PulseNode * child;
   while (it.GetNextKey(child) == B_NO_ERROR) child->_parent = nullptr;
   _children.Clear();
}

void PulseNode::InvalidatePulseTime(bool forgetPrevious)
{
   if (!_ownTimeValid) return;
   _ownTimeValid = false;
   if (forgetPrevious) _ownPulseTime = PULSE_TIME_NEVER;
   InvalidateGroupPulseTime();
}

void PulseNode::InvalidateGroupPulseTime()
{
   // Every ancestor of an invalid node is invalid already, so the climb stops at the first one.
   for (PulseNode * n = this; (n != nullptr) && (n->_subtreeTimeValid); n = n->_parent) n->_subtreeTimeValid = false;
}

void PulseNode::GetPulseTimeAux(uint64 now, uint64 & earliest)
{
   if (!_ownTimeValid)
   {
      _ownPulseTime = GetPulseTime(now, _ownPulseTime);
      _ownTimeValid = true;
   }
   if (!_subtreeTimeValid)
   {
      _subtreePulseTime = _ownPulseTime;
      if (_children.GetNumItems() > 0)
      {
         HashtableIterator<PulseNode *, bool> it = _children.GetIterator(false);
         PulseNode * child;
         while (it.GetNextKey(child) == B_NO_ERROR) child->GetPulseTimeAux(now, _subtreePulseTime);
      }
      _subtreeTimeValid = true;
   }
   if (_subtreePulseTime < earliest) earliest = _subtreePulseTime;
}

void PulseNode::PulseAux(uint64 now)
{
   Tick(now);
   // PULSE_TIME_NEVER is no time at all: it is never due, whatever the driver passes as now.
   if ((_subtreePulseTime > now) || (_subtreePulseTime == PULSE_TIME_NEVER)) return;
   if ((_ownPulseTime <= now) && (_ownPulseTime != PULSE_TIME_NEVER))
   {
      Pulse(now, _ownPulseTime);
      InvalidatePulseTime(false);
   }
   if (_children.GetNumItems() > 0)
   {
      // A registered iterator: a callback may remove any child, the one being visited included.
      HashtableIterator<PulseNode *, bool> it = _children.GetIterator(false);
      PulseNode * child;
      while (it.GetNextKey(child) == B_NO_ERROR) child->PulseAux(now);
   }
}

}  // namespace norvex
