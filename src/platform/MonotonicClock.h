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

}  // namespace norvex

#endif
