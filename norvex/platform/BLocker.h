// BLocker: the platform's recursive lock. The thread that holds it may take it again; each
// successful Lock needs its own Unlock. Not copyable.
//
// Uncontended, taking and releasing it costs one compare-and-swap and one exchange on a state
// word, plus a look at the owner (so taking it again is one comparison and an increment). A
// thread that finds it held spins briefly, then sleeps on a condition variable until the
// holder's Unlock wakes it: the state word says whether anybody may be sleeping, so an
// uncontended Unlock never touches the sleeping side.
//
// Threads: any thread may Lock; only the holder may Unlock.
#ifndef NORVEX_PLATFORM_BLOCKER_H
#define NORVEX_PLATFORM_BLOCKER_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>

namespace norvex {

class BLocker {
public:
   BLocker();
   ~BLocker();

   // Blocks until the lock is held by the calling thread. Always true: the lock needs no
   // resource that could fail to be made (false would mean nothing is held).
   bool Lock()
   {
      const uintptr_t self = ThreadTag();
      if (_owner.load(std::memory_order_relaxed) == self)
      {
         _depth++;  // only the holder ever sees its own tag here
         return true;
      }
      uint32_t expected = 0;
      if (!_state.compare_exchange_strong(expected, HELD, std::memory_order_acquire, std::memory_order_relaxed))
         LockContended();
      _owner.store(self, std::memory_order_relaxed);
      _depth = 1;
      return true;
   }

   // Releases one level of holding. Precondition: the calling thread holds the lock (a call
   // from any other thread is ignored).
   void Unlock()
   {
      if (_owner.load(std::memory_order_relaxed) != ThreadTag()) return;
      if (--_depth > 0) return;
      _owner.store(0, std::memory_order_relaxed);
      if (_state.exchange(FREE, std::memory_order_release) == HELD_WITH_SLEEPERS) WakeOne();
   }

private:
   BLocker(const BLocker &) = delete;
   BLocker & operator=(const BLocker &) = delete;

   enum : uint32_t { FREE = 0, HELD = 1, HELD_WITH_SLEEPERS = 2 };

   // A number that tells the running thread from every other live thread: the address of a
   // thread-local byte. Never 0.
   static uintptr_t ThreadTag()
   {
      static thread_local char tag;
      return reinterpret_cast<uintptr_t>(&tag);
   }

   // Takes the lock when the fast path found it held.
   void LockContended();

   // Wakes one sleeping thread, if any.
   void WakeOne();

   std::atomic<uint32_t> _state;
   std::atomic<uintptr_t> _owner;  // the holder's tag, 0 when free
   uint32_t _depth;  // holding levels; read and written by the holder only
   pthread_mutex_t _sleepLock;  // guards the sleeping on _wakeUp
   pthread_cond_t _wakeUp;
};

}  // namespace norvex

#endif
