// The parts of nodeset: its command line, and the run that publishes nodes under the
// session's home on a node hub and holds the session (so the nodes live) until standard input
// ends or a stop signal comes.
//
// Command line: options, then the positional arguments [host [port]] NAME[=VALUE]... . The
// first positional argument is the host when it holds no '=' and others follow it; the one
// after the host is the port when it is all digits and others follow it. So "nodeset a=1"
// and "nodeset ready" publish on localhost, "nodeset web-01 ready" and "nodeset web-01 2961
// ready up=1" name a host (and a port).
//
// Threads: one.
#ifndef NODESET_NODESET_H
#define NODESET_NODESET_H

#include "norvex/support/Types.h"
#include "programs/nodepeek/NodePeek.h"

namespace norvex {

// nodeset's exit statuses; the numbers are nodepeek's.
enum {
   NODESET_EXIT_DONE = 0,  // the nodes were set and held until standard input ended or a stop signal
   NODESET_EXIT_FAILED = 1,  // the server refused a request, or the connection ended
   NODESET_EXIT_USAGE = 2,  // a bad command line; nothing was sent
   NODESET_EXIT_OUTPUT_FAILED = 3,  // standard output could not be written
   NODESET_EXIT_TIMED_OUT = 4,  // the time limit ran out (connecting, setting or removing)
   NODESET_EXIT_NO_CONNECTION = 10  // no connection could be made
};

// The most --remove options one command line may give.
static const int NODESET_MAX_REMOVES = 16;

enum NodeSetCommand { NODESET_RUN = 0, NODESET_HELP, NODESET_VERSION, NODESET_BAD_COMMAND_LINE };

struct NodeSetCommandLine {
   NodeSetCommand command = NODESET_RUN;
   uint64 timeoutMicros = NORVEX_TIME_NEVER;  // -t / --timeout: bounds connecting and the requests
   bool quiet = false;  // -q / --quiet
   const char * removes[NODESET_MAX_REMOVES] = {};  // --remove PATTERN, in order
   int numRemoves = 0;
   ClientTLSOptions tls;  // --tls, --ca, --cert, --key: as nodepeek's
   const char * host = "localhost";
   uint16 port = 0;  // as nodepeek reads a port argument; 2960 when none is given
   char ** nodes = nullptr;  // the NAME[=VALUE] arguments (in argv)
   int numNodes = 0;
   char problem[200] = "";  // NODESET_BAD_COMMAND_LINE: the line for standard error, with its line end
};

// The usage text of nodeset -h / --help, ending with a line end.
const char * GetNodeSetUsage();

// Reads the whole command line: options first (-- ends them, as does the first argument that
// does not start with '-'), then the positional arguments as the header describes; at least
// one NAME is needed. The texts stay owned by argv.
NodeSetCommandLine ParseNodeSetCommandLine(int argc, char ** argv);

// The field of a payload that holds a NAME=VALUE's value, as a string (the field the hub keeps
// a nodes file's values in too). A NAME without a value gets an empty payload.
extern const char * const NODESET_VALUE_FIELD;

// The whole run for a command line of NODESET_RUN: connect, set the nodes, send the removes,
// print the home path, hold until standard input ends or SIGINT, SIGTERM or SIGHUP, and return
// the exit status, having logged its reason. With TLS the connection is made without a log
// line; a context that cannot be made ("nodeset: --ca: ..."), a connection not made
// ("nodeset: cannot connect to [HOST:PORT]: REASON"), a failed handshake or a server that
// refuses the client's certificate ("nodeset: TLS with [HOST:PORT] failed: CAUSE") is one
// line on standard error and NODESET_EXIT_NO_CONNECTION. The caller ends the process at once
// for NODESET_EXIT_NO_CONNECTION.
int RunNodeSet(const NodeSetCommandLine & commandLine);

}  // namespace norvex

#endif
