// The node conversation that nodepeek and nodeserver speak over a message stream: a client
// sends node queries and sync requests; the server answers each query with result messages
// whose message fields are named by the matching node paths, and each sync request, once
// every result queued before it has been sent, with a sync reply. These codes and names are
// the contract between the two programs and belong to neither.
#ifndef NORVEX_NODEQUERY_NODEQUERY_H
#define NORVEX_NODEQUERY_NODEQUERY_H

#include "norvex/support/Types.h"

namespace norvex {

// The TCP port both programs use when none is given.
static const uint16 NODE_QUERY_DEFAULT_PORT = 2960;

static const uint32 QUERY_WHAT = 0x21506335;  // '!Pc5': node query
static const uint32 SYNC_REQUEST_WHAT = 0x21506339;  // '!Pc9': sync request
static const uint32 QUERY_RESULT_WHAT = 0x21507232;  // '!Pr2': message fields named by node paths
static const uint32 SYNC_REPLY_WHAT = 0x21507235;  // '!Pr5': every result before it has been sent

// The string field of a query that holds its node-path pattern(s).
static const char * const QUERY_PATTERN_FIELD = "!SnKy";

}  // namespace norvex

#endif
