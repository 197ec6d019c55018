// The field arrays' Unflatten over arbitrary bytes; the first byte picks the type code.
#include "FuzzChecks.h"
#include "FuzzTarget.h"

NORVEX_FUZZ_TARGET(fuzzcheck::CheckFieldArrayUnflatten)
