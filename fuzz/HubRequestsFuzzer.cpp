// The hub's requests (set, remove, watch, unwatch, status and the rest) from two clients over a
// small tree that also holds server nodes.
#include "FuzzTarget.h"
#include "HubCheck.h"

NORVEX_FUZZ_TARGET(fuzzcheck::CheckHubRequests)
