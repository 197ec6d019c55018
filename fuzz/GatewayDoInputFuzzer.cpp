// MessageIOGateway::DoInput over a stream in memory; the first byte sets how it delivers.
#include "FuzzTarget.h"
#include "GatewayCheck.h"

NORVEX_FUZZ_TARGET(fuzzcheck::CheckGatewayDoInput)
