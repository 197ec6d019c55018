// MessageIOGateway::DoInput over a stream in memory; the first byte sets how it delivers.
#include "GatewayCheck.h"
#include "FuzzTarget.h"

NORVEX_FUZZ_TARGET(fuzzcheck::CheckGatewayDoInput)
