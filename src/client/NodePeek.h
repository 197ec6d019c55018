// The command line of nodepeek: host, port and node name, each optional, in that order;
// later arguments are ignored.
#ifndef NORVEX_CLIENT_NODEPEEK_H
#define NORVEX_CLIENT_NODEPEEK_H

#include "support/Types.h"

namespace norvex {

static const uint16 NODEPEEK_DEFAULT_PORT = 2960;

struct NodePeekArguments {
   const char * host;      // the first argument as typed, or "localhost"
   uint16 port;            // see ParseNodePeekPort
   const char * nodeName;  // the third argument, or null: every node
};

// The port of a port argument: the atoi value (leading blanks, a sign, digits up to the first
// other character; no digits give 0), 0 replaced by 2960, then its low 16 bits.
uint16 ParseNodePeekPort(const char * text);

// Reads argv as nodepeek does; the texts stay owned by argv.
NodePeekArguments ParseNodePeekArguments(int argc, char ** argv);

}  // namespace norvex

#endif
