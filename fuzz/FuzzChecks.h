// The checks behind the fuzz targets: each feeds one input to one parser of outside bytes and
// tests what must hold afterwards. Faults of memory, undefined behaviour and leaks are caught by
// the sanitizers the targets are built with; a check returns OUTCOME_BROKEN (after saying why on
// standard error) when the parser's result breaks its contract, and otherwise tells whether the
// parser accepted the input (every seed must be accepted) or refused it.
//
// Header-only, so that the fuzz targets and the regression test (which replays kept inputs
// under `make test`) run exactly the same code. Threads: one caller at a time.
#ifndef NORVEX_FUZZ_FUZZCHECKS_H
#define NORVEX_FUZZ_FUZZCHECKS_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "util/String.h"

namespace fuzzcheck {

enum Outcome { OUTCOME_BROKEN, OUTCOME_REFUSED, OUTCOME_ACCEPTED };

inline Outcome Fail(const char * what)
{
   fprintf(stderr, "fuzz check failed: %s\n", what);
   return OUTCOME_BROKEN;
}

// The bytes of an input in storage of their own, exactly as long as the input, so that a read
// past the end is seen by the address sanitizer.
inline std::vector<uint8_t> Copy(const uint8_t * data, size_t size)
{
   return std::vector<uint8_t>(data, data + size);
}

// String::Unflatten: malformed text is refused and leaves the old text; well-formed text is
// taken up to its first NUL and flattens back to exactly that text and one NUL.
inline Outcome CheckStringUnflatten(const uint8_t * data, size_t size)
{
   if (size > 0xFFFFFFFFu) return OUTCOME_REFUSED;
   const std::vector<uint8_t> bytes = Copy(data, size);
   norvex::String s("before");
   const norvex::status_t r = s.Unflatten(bytes.data(), (norvex::uint32) size);
   const bool wellFormed = (size > 0) && (bytes[size - 1] == 0);
   if (!wellFormed) {
      if (r != norvex::B_ERROR) return Fail("malformed string text accepted");
      if (strcmp(s.Cstr(), "before") != 0) return Fail("refused string text changed the string");
      return OUTCOME_REFUSED;
   }
   if (r != norvex::B_NO_ERROR) return Fail("well-formed string text refused");
   const size_t expected = strlen(reinterpret_cast<const char *>(bytes.data()));
   if ((s.Length() != expected) || (memcmp(s.Cstr(), bytes.data(), expected) != 0)) return Fail("string text differs from its bytes");
   std::vector<uint8_t> flat(s.FlattenedSize());
   if (flat.size() != expected + 1) return Fail("string flattened size is not length + 1");
   s.Flatten(flat.data());
   if ((memcmp(flat.data(), bytes.data(), expected) != 0) || (flat[expected] != 0)) return Fail("string flattens to other bytes");
   return OUTCOME_ACCEPTED;
}

}  // namespace fuzzcheck

#endif
