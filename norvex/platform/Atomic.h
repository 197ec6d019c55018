// atomic_add: the platform's atomic add on a 32-bit integer in memory.
#ifndef NORVEX_PLATFORM_ATOMIC_H
#define NORVEX_PLATFORM_ATOMIC_H

#include "norvex/support/Types.h"

namespace norvex {

// Adds addValue to *value atomically (sequentially consistent) and returns the value held before.
inline int32 atomic_add(volatile int32 * value, int32 addValue)
{
   return __atomic_fetch_add(value, addValue, __ATOMIC_SEQ_CST);
}

}  // namespace norvex

#endif
