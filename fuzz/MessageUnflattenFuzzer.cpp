// Message::Unflatten over arbitrary bytes.
#include "FuzzChecks.h"
#include "FuzzTarget.h"

NORVEX_FUZZ_TARGET(fuzzcheck::CheckMessageUnflatten)
