// ServerTimer and TimerHeap: callbacks at chosen times, for the server core's loop.
//
// A ServerTimer is an object a program derives from; scheduled on a TimerHeap with a due time,
// it is called back (TimerFired) once the loop that drives the heap reaches that time, and is
// then unscheduled: a periodic timer schedules itself again from its callback. The heap is an
// indexed binary min-heap, so scheduling, moving and cancelling a timer cost O(log n) and
// finding the earliest costs O(1), however many timers are scheduled (the core keeps one per
// session for its timeouts). Times are on the core's clock (platform/MonotonicClock.h).
//
// A timer belongs to at most one heap at a time. Destroying a scheduled timer cancels it;
// destroying a heap unschedules every timer still on it.
//
// Threads: a heap and its timers belong to one thread.
#ifndef NORVEX_SERVER_SERVERTIMER_H
#define NORVEX_SERVER_SERVERTIMER_H

#include "norvex/support/Types.h"
#include "norvex/util/Queue.h"

namespace norvex {

class TimerHeap;

class ServerTimer {
public:
   ServerTimer() : _due(NORVEX_TIME_NEVER), _heapIndex(0), _heap(nullptr) {}
   // Cancels the timer if it is scheduled.
   virtual ~ServerTimer();

   // Called once the due time has come; the timer is no longer scheduled then and may be
   // scheduled again from here. now is the loop's clock reading, at or after the due time.
   virtual void TimerFired(uint64 now) = 0;

   bool IsScheduled() const { return _heap != nullptr; }
   // The time it is due, or NORVEX_TIME_NEVER when not scheduled.
   uint64 GetDueTime() const { return _due; }

private:
   friend class TimerHeap;
   ServerTimer(const ServerTimer &) = delete;
   ServerTimer & operator=(const ServerTimer &) = delete;

   uint64 _due;
   uint32 _heapIndex;  // its slot in _heap's array while scheduled
   TimerHeap * _heap;
};

class TimerHeap {
public:
   TimerHeap() {}
   // Unschedules every timer still on the heap (none of them is called).
   ~TimerHeap();

   // Schedules timer for due, or moves it there if it is scheduled here already. A timer
   // scheduled on another heap is refused. -1 also when memory runs out; the timer is then
   // not scheduled. due NORVEX_TIME_NEVER is the same as Cancel.
   status_t Schedule(ServerTimer * timer, uint64 due);

   // Unschedules timer if it is scheduled on this heap; otherwise nothing.
   void Cancel(ServerTimer * timer);

   // The earliest due time, or NORVEX_TIME_NEVER when nothing is scheduled.
   uint64 GetEarliestDueTime() const { return (_timers.GetNumItems() > 0) ? _timers[0]->_due : NORVEX_TIME_NEVER; }

   // Unschedules and returns the earliest timer if it is due at now, else null. The caller
   // then calls its TimerFired.
   ServerTimer * TakeDueTimer(uint64 now);

   uint32 GetNumScheduled() const { return _timers.GetNumItems(); }

private:
   TimerHeap(const TimerHeap &) = delete;
   TimerHeap & operator=(const TimerHeap &) = delete;

   void Place(uint32 index, ServerTimer * timer);
   void SiftUp(uint32 index);
   void SiftDown(uint32 index);
   void RemoveAt(uint32 index);

   Queue<ServerTimer *> _timers;  // heap order: each due time <= its children's
};

}  // namespace norvex

#endif
