// MessageViewReader against Message::Unflatten over arbitrary bytes, and the writer against
// Flatten over whatever both accept.
#include "FuzzTarget.h"
#include "ViewCheck.h"

NORVEX_FUZZ_TARGET(fuzzcheck::CheckMessageView)
