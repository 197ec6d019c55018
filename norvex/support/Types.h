// Integer words of the framework. Every width is exact on every host, so element sizes,
// the wire format and the raw item interface do not depend on the compiler's int or long.
#ifndef NORVEX_SUPPORT_TYPES_H
#define NORVEX_SUPPORT_TYPES_H

#include <stdint.h>

namespace norvex {

typedef uint8_t uint8;
typedef int8_t int8;
typedef uint16_t uint16;
typedef int16_t int16;
typedef uint32_t uint32;
typedef int32_t int32;
typedef uint64_t uint64;
typedef int64_t int64;

// Status results: 0 for success, -1 for failure; no other values exist.
typedef int32 status_t;
enum { B_NO_ERROR = 0, B_ERROR = -1 };

// All ones: "no limit" for byte counts, "never" for times in microseconds.
static const uint32 NORVEX_NO_LIMIT = 0xFFFFFFFFu;
static const uint64 NORVEX_TIME_NEVER = 0xFFFFFFFFFFFFFFFFull;

}  // namespace norvex

#endif
