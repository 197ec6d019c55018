/*
 * Joins the monotonic clock's seconds and nanoseconds into whole microseconds, rounding down: 2 s
 * and 1,999 ns give 2,000,001.
 */
#include "norvex/platform/MonotonicClock.h"

#include <time.h>

namespace norvex {

uint64 GetMonotonicMicros()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return ((uint64) ts.tv_sec * 1000000) + ((uint64) ts.tv_nsec / 1000);
}

}  // namespace norvex
