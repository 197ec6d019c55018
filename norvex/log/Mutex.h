// Mutex: the framework's lock, one recursive platform lock and nothing else. The thread that
// holds it may take it again; each successful Lock needs its own Unlock. Not copyable.
#ifndef NORVEX_LOG_MUTEX_H
#define NORVEX_LOG_MUTEX_H

#include "norvex/platform/BLocker.h"
#include "norvex/support/Types.h"

namespace norvex {

class Mutex {
public:
   Mutex() {}
   ~Mutex() {}

   // 0 once the lock is held; -1 if the platform lock cannot be taken.
   status_t Lock() const { return _locker.Lock() ? B_NO_ERROR : B_ERROR; }

   // Releases one level of holding; always 0. Only after a Lock that returned 0.
   status_t Unlock() const
   {
      _locker.Unlock();
      return B_NO_ERROR;
   }

private:
   Mutex(const Mutex &) = delete;
   Mutex & operator=(const Mutex &) = delete;

   mutable BLocker _locker;
};

}  // namespace norvex

#endif
