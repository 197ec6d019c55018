// The node conversation that nodepeek, nodeset and nodeserver speak over a message stream: a
// client sends node queries and sync requests; the server answers each query with result
// messages whose message fields are named by the matching node paths, and each sync request,
// once every result queued before it has been sent, with a sync reply. The hub requests (set,
// remove, watch, unwatch, status) are answered in the same order, each with one success or
// error reply; a watch's snapshot comes before its reply and its change events after it.
// docs/PROTOCOL.md describes every message. These codes and names are the contract between
// the programs and belong to none of them.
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

// The string field of a query that holds its node-path pattern(s); remove, watch and unwatch
// requests carry their patterns in it too.
static const char * const QUERY_PATTERN_FIELD = "!SnKy";

// ---- The hub's requests (client to server) ----

// Sets nodes under the client's home: one message field per node, named by its path (relative
// to the home, or absolute within it), holding its payload. Creates the home if need be.
static const uint32 HUB_SET_WHAT = 0x21506353;  // '!PcS'
// Removes the nodes (and everything under them) that the patterns of QUERY_PATTERN_FIELD
// match below the client's home.
static const uint32 HUB_REMOVE_WHAT = 0x21506352;  // '!PcR'
// Watches the patterns of QUERY_PATTERN_FIELD: snapshot, reply, then change events.
static const uint32 HUB_WATCH_WHAT = 0x21506357;  // '!PcW'
// Stops watching the patterns of QUERY_PATTERN_FIELD (every watch when the field is absent).
static const uint32 HUB_UNWATCH_WHAT = 0x21506355;  // '!PcU'
// Asks for the server's counters.
static const uint32 HUB_STATUS_WHAT = 0x21506354;  // '!PcT'

// ---- The hub's answers (server to client) ----

// The request was applied whole.
static const uint32 HUB_OK_WHAT = 0x2150724B;  // '!PrK'
// Nothing of the request was applied; HUB_ERROR_FIELD says why.
static const uint32 HUB_ERROR_WHAT = 0x21507245;  // '!PrE'
// A piece of a watch's snapshot: message fields named by node paths, as a query result.
static const uint32 HUB_SNAPSHOT_WHAT = 0x21507257;  // '!PrW'
// One node appeared, changed or went: HUB_EVENT_FIELD and one message field named by its path.
static const uint32 HUB_EVENT_WHAT = 0x21507243;  // '!PrC'

// ---- Fields (every name the protocol adds starts with '!', so none is a node path) ----

// int32, optional in every hub request: copied into the request's reply and snapshot pieces.
static const char * const HUB_REQUEST_ID_FIELD = "!Rid";
// string: the client's home path, in the replies to set and remove.
static const char * const HUB_HOME_FIELD = "!Hom";
// int32: what a request counted (nodes removed, nodes in a snapshot, watches ended).
static const char * const HUB_COUNT_FIELD = "!Cnt";
// int32, in an error reply: one of the HUB_ERROR_* codes.
static const char * const HUB_ERROR_FIELD = "!Err";
// string, in an error reply: one line saying why, for people.
static const char * const HUB_REASON_FIELD = "!Why";
// string, in an error reply: the path or pattern at fault, when one is.
static const char * const HUB_SUBJECT_FIELD = "!Pth";
// int32, in the error reply to an unknown request: its what code.
static const char * const HUB_REQUEST_WHAT_FIELD = "!Wht";
// int32, in an event: one of the HUB_EVENT_* kinds.
static const char * const HUB_EVENT_FIELD = "!Evt";
// string, in a payload: a node's text value (a nodes file's "PATH VALUE" line, nodeset's
// NAME=VALUE).
static const char * const HUB_VALUE_FIELD = "value";

// Kinds of events.
static const int32 HUB_EVENT_APPEARED = 1;  // a new node, with its payload
static const int32 HUB_EVENT_CHANGED = 2;  // a node's payload was replaced, with the new one
static const int32 HUB_EVENT_GONE = 3;  // the node is gone (its field holds an empty message)

// Error codes.
static const int32 HUB_ERROR_MALFORMED = 1;  // a field is missing, of the wrong type, or repeated
static const int32 HUB_ERROR_BAD_PATH = 2;  // a path or pattern is not well formed
static const int32 HUB_ERROR_NOT_YOURS = 3;  // a path or pattern lies outside the client's home
static const int32 HUB_ERROR_OVER_QUOTA = 4;  // the request would pass a quota or a ceiling
static const int32 HUB_ERROR_UNKNOWN_REQUEST = 5;  // no request has this what code
static const int32 HUB_ERROR_NO_SUCH_WATCH = 6;  // unwatch of a pattern the client does not watch
static const int32 HUB_ERROR_ALREADY_WATCHED = 7;  // watch of a pattern the client watches
static const int32 HUB_ERROR_OUT_OF_MEMORY = 8;  // the server ran out of memory for it

}  // namespace norvex

#endif
