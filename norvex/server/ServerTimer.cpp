/*
 * Keeps timers in an array-backed binary min-heap ordered by due time, with the earliest in slot
 * 0. A timer records its own slot, so Schedule and Cancel reach it without a search. TakeDueTimer
 * hands out one due timer per call, already unscheduled. The heap holds plain pointers and owns no
 * timer, so each destructor breaks the link from its side.
 */
#include "norvex/server/ServerTimer.h"

namespace norvex {

ServerTimer::~ServerTimer()
{
   if (_heap != nullptr) _heap->Cancel(this);
}

TimerHeap::~TimerHeap()
{
   for (uint32 i = 0; i < _timers.GetNumItems(); i++)
   {
      _timers[i]->_heap = nullptr;
      _timers[i]->_due = NORVEX_TIME_NEVER;
   }
}

// Slot and index change together; if they disagreed, Cancel would remove the wrong timer.
void TimerHeap::Place(uint32 index, ServerTimer * timer)
{
   _timers[index] = timer;
   timer->_heapIndex = index;
}

void TimerHeap::SiftUp(uint32 index)
{
   ServerTimer * moving = _timers[index];
   while (index > 0)
   {
      const uint32 parent = (index - 1) / 2;
      if (_timers[parent]->_due <= moving->_due) break;
      Place(index, _timers[parent]);
      index = parent;
   }
   Place(index, moving);
}

void TimerHeap::SiftDown(uint32 index)
{
   const uint32 count = _timers.GetNumItems();
   ServerTimer * moving = _timers[index];
   while (true)
   {
      const uint32 left = (2 * index) + 1;
      if (left >= count) break;
      uint32 child = left;
      if ((left + 1 < count) && (_timers[left + 1]->_due < _timers[left]->_due)) child = left + 1;
      if (moving->_due <= _timers[child]->_due) break;
      Place(index, _timers[child]);
      index = child;
   }
   Place(index, moving);
}

void TimerHeap::RemoveAt(uint32 index)
{
   ServerTimer * removed = _timers[index];
   removed->_heap = nullptr;
   removed->_due = NORVEX_TIME_NEVER;
   ServerTimer * last = nullptr;
   (void) _timers.RemoveTail(last);
   if (last == removed) return;  // it was the last slot
   Place(index, last);
   // The last timer may come from another branch, so it can be due before its new parent. With due
   // times 1, 10, 2, 11, 12, 3, 4, removing slot 3 puts 4 under 10, and SiftUp then swaps them.
   SiftDown(index);
   SiftUp(last->_heapIndex);
}

status_t TimerHeap::Schedule(ServerTimer * timer, uint64 due)
{
   if (timer == nullptr) return B_ERROR;
   if ((timer->_heap != nullptr) && (timer->_heap != this)) return B_ERROR;
   if (due == NORVEX_TIME_NEVER)
   {
      Cancel(timer);
      return B_NO_ERROR;
   }
   if (timer->_heap == this)
   {
      const uint64 old = timer->_due;
      timer->_due = due;
      if (due < old) SiftUp(timer->_heapIndex);
      else if (due > old) SiftDown(timer->_heapIndex);
      return B_NO_ERROR;
   }
   // The timer's fields change only after the append succeeds, so a failure leaves it unscheduled.
   if (_timers.AddTail(timer) != B_NO_ERROR) return B_ERROR;
   timer->_heap = this;
   timer->_due = due;
   timer->_heapIndex = _timers.GetNumItems() - 1;
   SiftUp(timer->_heapIndex);
   return B_NO_ERROR;
}

void TimerHeap::Cancel(ServerTimer * timer)
{
   if ((timer != nullptr) && (timer->_heap == this)) RemoveAt(timer->_heapIndex);
}

ServerTimer * TimerHeap::TakeDueTimer(uint64 now)
{
   if ((_timers.GetNumItems() == 0) || (_timers[0]->_due > now)) return nullptr;
   ServerTimer * due = _timers[0];
   RemoveAt(0);
   return due;
}

}  // namespace norvex
