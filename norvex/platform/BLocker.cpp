#include "norvex/platform/BLocker.h"

namespace norvex {

BLocker::BLocker() : _state(FREE), _owner(0), _depth(0)
{
   // Statically initialised: nothing to allocate, so nothing can fail.
   _sleepLock = PTHREAD_MUTEX_INITIALIZER;
   _wakeUp = PTHREAD_COND_INITIALIZER;
}

BLocker::~BLocker()
{
   (void) pthread_cond_destroy(&_wakeUp);
   (void) pthread_mutex_destroy(&_sleepLock);
}

static inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
   __builtin_ia32_pause();
#endif
}

void BLocker::LockContended()
{
   // The framework's locks are held for a few instructions (one pool list operation), so a
   // short spin usually finds the lock free without a trip through the kernel.
   for (int i = 0; i < 64; i++)
   {
      CpuRelax();
      uint32_t expected = FREE;
      if ((_state.load(std::memory_order_relaxed) == FREE) &&
         (_state.compare_exchange_weak(expected, HELD, std::memory_order_acquire, std::memory_order_relaxed)))
         return;
   }

   // Sleep. Marking the state HELD_WITH_SLEEPERS while holding _sleepLock means the holder's
   // Unlock, which sees that mark, cannot signal before this thread waits: it needs _sleepLock
   // to signal. Taking the lock this way leaves the mark on, so the next Unlock wakes the next
   // sleeper, if there is one (a spare wake-up when there is none is harmless).
   (void) pthread_mutex_lock(&_sleepLock);
   while (_state.exchange(HELD_WITH_SLEEPERS, std::memory_order_acquire) != FREE)
      (void) pthread_cond_wait(&_wakeUp, &_sleepLock);
   (void) pthread_mutex_unlock(&_sleepLock);
}

void BLocker::WakeOne()
{
   (void) pthread_mutex_lock(&_sleepLock);
   (void) pthread_cond_signal(&_wakeUp);
   (void) pthread_mutex_unlock(&_sleepLock);
}

}  // namespace norvex
