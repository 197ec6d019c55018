// The parts of nodepeek: its command line (host, port and node name, each optional, in that
// order; later arguments are ignored) and the query stage that sends the node query and lists
// the answer.
//
// Threads: nodepeek runs on one thread; RunNodeQuery owns its gateway and stream for the whole
// call.
#ifndef NORVEX_CLIENT_NODEPEEK_H
#define NORVEX_CLIENT_NODEPEEK_H

#include "norvex/nodequery/NodeQuery.h"
#include "norvex/support/Types.h"

namespace norvex {

class String;

static const uint16 NODEPEEK_DEFAULT_PORT = NODE_QUERY_DEFAULT_PORT;

struct NodePeekArguments {
   const char * host;      // the first argument as typed, or "localhost"
   uint16 port;            // see ParseNodePeekPort
   const char * nodeName;  // the third argument, or null: every node
};

// The port of a port argument: the atoi value (leading blanks, a sign, digits up to the first
// other character; no digits give 0), 0 replaced by 2960, then its low 16 bits.
uint16 ParseNodePeekPort(const char * text);

// The usage text of nodepeek -h / --help, ending with a line end.
const char * GetNodePeekUsage();

// Whether the command line asks only for the usage text or the version: the first argument is
// exactly -h, --help or --version (a host never starts with '-', so no other call changes).
enum NodePeekInfoRequest { NODEPEEK_RUN = 0, NODEPEEK_HELP, NODEPEEK_VERSION };
NodePeekInfoRequest GetNodePeekInfoRequest(int argc, char ** argv);

// Reads argv as nodepeek does; the texts stay owned by argv.
NodePeekArguments ParseNodePeekArguments(int argc, char ** argv);

// The node-path pattern of a query: "/*/*" for a null nodeName, else "/*/" and the whole
// nodeName, whatever its length. -1 on out of memory (outPattern is then not to be used).
status_t MakeNodePathPattern(const char * nodeName, String & outPattern);

// How the query stage ended.
enum NodeQueryEnd {
   NODE_QUERY_SYNCED = 0,    // the sync reply arrived; every result before it was listed
   NODE_QUERY_CUT,           // a read or write failed: "TCP connection was cut prematurely!"
   NODE_QUERY_NOT_STARTED    // nothing was sent: see RunNodeQuery
};

// The query stage over a connected socket, which this call takes over and has closed by the
// time it returns, whatever the outcome. Sends the query for nodeName (null: every node) and a
// sync request, then waits in select until the sync reply has been drained or the connection
// fails, printing each node path of the results with '/' turned into blanks, one per line.
// Standard output is flushed before it returns. It does not start (logging an error line) when
// the socket is negative or too high a number for select's descriptor sets, or when memory
// for the stream, the gateway's messages or the pattern runs out.
NodeQueryEnd RunNodeQuery(int socket, const char * nodeName);

}  // namespace norvex

#endif
