/*
 * Wraps a recursive pthread mutex behind a flag that is set only when creation succeeded and is
 * checked before each later use.
 */
#include "norvex/platform/BLocker.h"

namespace norvex {

BLocker::BLocker() : _valid(false)
{
   pthread_mutexattr_t attr;
   if (pthread_mutexattr_init(&attr) != 0) return;
   if ((pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0) &&
       (pthread_mutex_init(&_mutex, &attr) == 0)) _valid = true;
   // The mutex keeps working after its attributes are destroyed.
   pthread_mutexattr_destroy(&attr);
}

BLocker::~BLocker()
{
   if (_valid) pthread_mutex_destroy(&_mutex);
}

bool BLocker::Lock()
{
   return (_valid) && (pthread_mutex_lock(&_mutex) == 0);
}

void BLocker::Unlock()
{
   if (_valid) pthread_mutex_unlock(&_mutex);
}

}  // namespace norvex
