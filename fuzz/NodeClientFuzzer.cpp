// What the node client makes of a hub's replies (snapshot pieces, events, errors, status),
// over a real loopback connection.
#include "ClientCheck.h"
#include "FuzzTarget.h"

NORVEX_FUZZ_TARGET(fuzzcheck::CheckNodeClient)
