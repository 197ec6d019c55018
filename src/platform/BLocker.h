// BLocker: the platform's recursive lock. The thread that holds it may take it again; each
// successful Lock needs its own Unlock. Not copyable.
#ifndef NORVEX_PLATFORM_BLOCKER_H
#define NORVEX_PLATFORM_BLOCKER_H

#include <pthread.h>

namespace norvex {

class BLocker {
public:
   BLocker();
   ~BLocker();

   // Blocks until the lock is held. Returns false only if the lock is unusable
   // (its creation failed), in which case nothing is held.
   bool Lock();

   // Releases one level of holding. Precondition: the calling thread holds the lock.
   void Unlock();

private:
   BLocker(const BLocker &) = delete;
   BLocker & operator=(const BLocker &) = delete;

   pthread_mutex_t _mutex;
   bool _valid;
};

}  // namespace norvex

#endif
