// The monotonic clock: microseconds that only go forward, unaffected by changes to the wall
// clock. Every time limit in the framework (timeouts, timers, deadlines) is on this clock.
//
// Threads: any thread.
#ifndef NORVEX_PLATFORM_MONOTONICCLOCK_H
#define NORVEX_PLATFORM_MONOTONICCLOCK_H

#include "norvex/support/Types.h"

namespace norvex {

// Microseconds since an arbitrary moment (the boot, on Linux); never goes back.
uint64 GetMonotonicMicros();

// A wait of timeoutMicros as a poll/epoll time-out: -1 (no limit) for NORVEX_TIME_NEVER, else
// whole milliseconds rounded up, so that a wait never ends just before its limit and spins,
// and at most INT_MAX.
inline int GetPollTimeoutMillis(uint64 timeoutMicros)
{
   if (timeoutMicros == NORVEX_TIME_NEVER) return -1;
   const uint64 millis = (timeoutMicros / 1000) + (((timeoutMicros % 1000) != 0) ? 1 : 0);
   return (millis > 0x7FFFFFFF) ? 0x7FFFFFFF : (int) millis;
}

}  // namespace norvex

#endif
