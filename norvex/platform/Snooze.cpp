#include "norvex/platform/Snooze.h"

#include <errno.h>
#include <time.h>

namespace norvex {

status_t snooze(int64 microseconds)
{
   if (microseconds <= 0) return B_NO_ERROR;
   struct timespec left;
   left.tv_sec = (time_t) (microseconds / 1000000);
   left.tv_nsec = (long) ((microseconds % 1000000) * 1000);
   // A signal cuts nanosleep short; carry on with the time that was left.
   while (nanosleep(&left, &left) != 0)
   {
      if (errno != EINTR) return B_ERROR;
   }
   return B_NO_ERROR;
}

}  // namespace norvex
