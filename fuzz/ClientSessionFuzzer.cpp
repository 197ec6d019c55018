// nodeserver's handling of the messages a client sends, over a small fixed tree.
#include "FuzzTarget.h"
#include "SessionCheck.h"

NORVEX_FUZZ_TARGET(fuzzcheck::CheckClientSession)
