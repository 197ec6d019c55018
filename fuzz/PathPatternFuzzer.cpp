// nodeserver's path pattern matcher against a reference, over arbitrary patterns and paths.
#include "FuzzTarget.h"
#include "PatternCheck.h"

NORVEX_FUZZ_TARGET(fuzzcheck::CheckPathPattern)
