// nodeserver's command line.
//
// Options are words of their own, each value in the next argument ("--port 0"). Value options
// given twice take the later value; --nodes may be given several times and its files are
// loaded in order. Everything is checked before the server starts, so that a bad command line
// ends it with one line of error text and exit status 2 (NODESERVER_EXIT_USAGE); that includes
// a --generate that alone would pass the tree's ceilings (whichever place they are given in).
//
// Threads: none; parsing touches only its arguments.
#ifndef NODESERVER_SERVEROPTIONS_H
#define NODESERVER_SERVEROPTIONS_H

#include "norvex/io/TLSContext.h"
#include "norvex/net/NetAddress.h"
#include "norvex/nodequery/NodeQuery.h"
#include "norvex/support/Types.h"
#include "norvex/util/Queue.h"
#include "norvex/util/String.h"
#include "programs/nodeserver/NodeTree.h"

namespace norvex {

static const uint16 NODESERVER_DEFAULT_PORT = NODE_QUERY_DEFAULT_PORT;
// The defaults of the limits the command line can change.
static const uint32 NODESERVER_DEFAULT_IDLE_TIMEOUT_SECONDS = 300;
static const uint32 NODESERVER_DEFAULT_FRAME_TIMEOUT_SECONDS = 30;
// How long a client's TLS handshake may take from its accept (the TLS stream's own default).
static const uint32 NODESERVER_DEFAULT_TLS_HANDSHAKE_TIMEOUT_SECONDS = 10;
static const uint32 NODESERVER_DEFAULT_STALL_LIMIT_SECONDS = 60;
static const uint32 NODESERVER_DEFAULT_MAX_CLIENTS = 16384;
static const uint32 NODESERVER_DEFAULT_MAX_CLIENTS_PER_ADDRESS = 1024;

// Exit statuses: 0 after a clean stop (also on SIGINT or SIGTERM, while loading too),
// after --help and after --version; 1 when the server cannot start (nodes file unreadable, a
// ceiling of the tree reached, port unavailable, out of memory); 2 for a bad command line.
enum {
   NODESERVER_EXIT_OK = 0,
   NODESERVER_EXIT_FAILURE = 1,
   NODESERVER_EXIT_USAGE = 2,
};

struct NodeServerOptions {
   NodeServerOptions();

   bool help;
   bool version;
   uint16 port;
   NetAddress bindAddress;  // 127.0.0.1 by default; 0.0.0.0 or :: (both families) for every interface
   const char * portFile;  // or null; texts stay owned by argv
   const char * pidFile;  // or null
   Queue<const char *> nodesFiles;
   uint32 generateHosts;  // 0 and 0 when --generate was not given
   uint32 generateNodes;
   bool daemon;
   const char * outputFile;  // or null; only with daemon
   int consoleLevel;  // a log level, or -1 to leave the threshold as it is
   int fileLevel;  // the same for the log file
   uint32 stallLimitSeconds;  // from 1 on
   uint32 idleTimeoutSeconds;  // 0: never
   uint32 frameTimeoutSeconds;  // 0: never
   uint32 maxClients;  // from 1 on
   uint32 maxClientsPerAddress;  // from 1 on
   uint32 maxNodes;  // the tree's ceilings (see NodeTree.h)
   uint64 maxPathBytes;
   uint32 maxClientNodes;  // the hub's quotas (see Hub.h)
   uint64 maxClientPayloadBytes;
   uint32 maxClientWatches;
   uint64 maxPayloadBytes;
   const char * tlsCertFile;  // or null (then no TLS, and the two below are null too)
   const char * tlsKeyFile;  // or null; set exactly when tlsCertFile is
   const char * tlsClientCAFile;  // or null; only with tlsCertFile
   uint32 tlsHandshakeTimeoutSeconds;  // at least 1; applies with tlsCertFile
};

// The nodes and the path bytes (NodeTree's measure: each path and its line end) that
// GenerateNodes(hosts, nodesPerHost) makes in an empty tree, hosts included.
uint64 GetGeneratedNodeCount(uint32 hosts, uint32 nodesPerHost);
uint64 GetGeneratedPathBytes(uint32 hosts, uint32 nodesPerHost);

// Reads argv[1 .. argc-1] into outOptions. Returns 0, or -1 with a one-line description (no
// program name, no line end) in outError. After --help or --version the rest is not looked at.
status_t ParseNodeServerOptions(int argc, char ** argv, NodeServerOptions & outOptions, String & outError);

// The server's TLS context from --tls-cert, --tls-key and --tls-client-ca: 0 and an empty
// outContext when they were not given; 0 and the context when every file loads; -1 with one
// line naming the option, the file and the cause in outError otherwise (a key file others
// may read is refused). For after a successful ParseNodeServerOptions; a failure here is a
// failure to start (exit status 1), the files being read only now.
status_t CreateNodeServerTLSContext(const NodeServerOptions & options, TLSContextRef & outContext, String & outError);

// The text --help prints, line ends included.
const char * GetNodeServerUsage();

// The line --version prints, its line end included.
const char * GetNodeServerVersionLine();

}  // namespace norvex

#endif
