// snooze: the platform's microsecond sleep.
#ifndef NORVEX_PLATFORM_SNOOZE_H
#define NORVEX_PLATFORM_SNOOZE_H

#include "norvex/support/Types.h"

namespace norvex {

// Suspends the calling thread for at least the given number of microseconds; a count of
// zero or less returns at once. Returns 0, or -1 if the sleep could not be performed.
status_t snooze(int64 microseconds);

}  // namespace norvex

#endif
