// The parts of nodepeek: its command line (options, then host, port and node name, each
// optional, in that order; later arguments are ignored), the query stage that sends the node
// query and lists the answer, the printing of node paths, and the whole run with its exit
// status.
//
// Threads: nodepeek runs on one thread; RunNodeQuery owns its gateway and stream for the whole
// call. The printing functions keep the state of standard output in file statics.
#ifndef NODEPEEK_NODEPEEK_H
#define NODEPEEK_NODEPEEK_H

#include <stddef.h>

#include "norvex/io/TLSSocketDataIO.h"
#include "norvex/nodequery/NodeQuery.h"
#include "norvex/support/Types.h"

namespace norvex {

class MessageView;
class String;

static const uint16 NODEPEEK_DEFAULT_PORT = NODE_QUERY_DEFAULT_PORT;

// nodepeek's exit statuses.
enum {
   NODEPEEK_EXIT_COMPLETE = 0,  // the sync reply arrived and every line was written
   NODEPEEK_EXIT_INCOMPLETE = 1,  // the answer ended before the sync reply, or the query could not start
   NODEPEEK_EXIT_USAGE = 2,  // a bad command line; nothing was sent
   NODEPEEK_EXIT_OUTPUT_FAILED = 3,  // standard output could not be written
   NODEPEEK_EXIT_TIMED_OUT = 4,  // the time limit ran out (connecting or answering)
   NODEPEEK_EXIT_NO_CONNECTION = 10  // no connection could be made
};

// The largest time limit, in whole seconds, that -t / --timeout accepts.
static const uint64 NODEPEEK_MAX_TIMEOUT_SECONDS = 999999999;

struct NodePeekArguments {
   const char * host;  // the first argument as typed, or "localhost"
   uint16 port;  // see ParseNodePeekPort
   const char * nodeName;  // the third argument, or null: every node
};

// The TLS options of the hub's client programs (nodepeek, nodeset): --tls speaks TLS,
// verifying the server against the system's trust store (or caFile) and the host name; --ca,
// --cert and --key imply it. Nothing turns verification off.
struct ClientTLSOptions {
   bool tls = false;  // --tls, or any of the files below
   const char * caFile = nullptr;  // --ca FILE (PEM): the CAs trusted instead of the system's
   const char * certFile = nullptr;  // --cert FILE (PEM), given with --key: the client's own
   const char * keyFile = nullptr;  // --key FILE (PEM, mode 0600 or stricter)
};

// Whether the option part of arg (its first nameLength bytes) is --tls, which takes no value.
bool IsClientTLSFlag(const char * arg, size_t nameLength);

// Whether the option part of arg (its first nameLength bytes) is --ca, --cert or --key, which
// take a value.
bool IsClientTLSFileOption(const char * arg, size_t nameLength);

// Applies one option for which IsClientTLSFlag or IsClientTLSFileOption holds (value: the
// file of a file option, else not looked at), setting tls in either case.
void SetClientTLSOption(const char * arg, size_t nameLength, const char * value, ClientTLSOptions & options);

// The problem of a whole command line's TLS options ("--cert needs --key", "--key needs
// --cert": the two come together or not at all), or null when there is none.
const char * GetClientTLSOptionsProblem(const ClientTLSOptions & options);

// The client context of options (options.tls set), its files read now; null when it cannot be
// made, with "PROGRAM: CAUSE" (the cause names the option and the file) on standard error.
TLSContextRef MakeClientTLSContext(const ClientTLSOptions & options, const char * programName);

// Reports a failed TLS connection on standard error as "PROGRAM: TLS with [PEER] failed:
// CAUSE" (PEER is "host:port"), after what standard output holds has been flushed.
void ReportClientTLSFailure(const char * programName, const char * peerText, const char * cause);

// The options, which come before the positional arguments. The TLS ones are ClientTLSOptions.
struct NodePeekOptions : ClientTLSOptions {
   uint64 timeoutMicros = NORVEX_TIME_NEVER;  // -t / --timeout; NORVEX_TIME_NEVER: no limit
   const char * pattern = nullptr;  // --pattern; null: the pattern of the node name
   bool quiet = false;  // -q / --quiet
   bool watch = false;  // --watch: list, then print each change until stopped
   bool values = false;  // --values: each node's payload on its line
   bool json = false;  // --json: one JSON object a line (sets quiet too)
   bool status = false;  // --status: the server's counters instead of a listing
};

// Whether the options ask for one of the hub's modes (NodeWatch.h) rather than the plain
// listing of the query stage.
inline bool NodePeekUsesHubMode(const NodePeekOptions & options)
{
   return options.watch || options.values || options.json || options.status;
}

enum NodePeekCommand { NODEPEEK_RUN = 0, NODEPEEK_HELP, NODEPEEK_VERSION, NODEPEEK_BAD_COMMAND_LINE };

struct NodePeekCommandLine {
   NodePeekCommand command;
   NodePeekOptions options;
   NodePeekArguments arguments;  // read from the first argument that is no option
   char problem[200];  // NODEPEEK_BAD_COMMAND_LINE: the line for standard error, with its line end
};

// The port of a port argument: the atoi value (leading blanks, a sign, digits up to the first
// other character; no digits give 0), 0 replaced by 2960, then its low 16 bits.
uint16 ParseNodePeekPort(const char * text);

// A time limit's text: a number of seconds above 0, digits, optionally a '.' and more digits
// (at least one digit in all; digits past the microseconds are dropped), no more than
// NODEPEEK_MAX_TIMEOUT_SECONDS. -1 for any other text (outMicros is then not to be used).
status_t ParseTimeoutSeconds(const char * text, uint64 & outMicros);

// The usage text of nodepeek -h / --help, ending with a line end.
const char * GetNodePeekUsage();

// Reads the positional arguments from argv[1] on; the texts stay owned by argv.
NodePeekArguments ParseNodePeekArguments(int argc, char ** argv);

// Reads the whole command line. Options are read only when the first argument starts with
// '-', so a command line without options means what it always did; they end at "--" or at
// the first argument that does not start with '-', and the positional arguments follow. -h /
// --help and --version end the reading at once; the first bad option or value makes the
// command NODEPEEK_BAD_COMMAND_LINE. The texts stay owned by argv.
NodePeekCommandLine ParseNodePeekCommandLine(int argc, char ** argv);

// The node-path pattern of a query: "/*/*" for a null nodeName, else "/*/" and the whole
// nodeName, whatever its length. -1 on out of memory (outPattern is then not to be used).
status_t MakeNodePathPattern(const char * nodeName, String & outPattern);

// A time limit on the monotonic clock, running from construction.
class NodePeekDeadline {
public:
   // limitMicros NORVEX_TIME_NEVER: no limit.
   explicit NodePeekDeadline(uint64 limitMicros);

   // The microseconds left: NORVEX_TIME_NEVER without a limit, 0 once the limit is reached.
   uint64 GetRemainingMicros() const;

   // Logs at LOG_ERROR the line that says the limit was reached, in the program's name.
   void LogExpiry(const char * programName = "nodepeek") const;

private:
   uint64 _limitMicros;
   uint64 _startMicros;
};

// Prints one node path as a line of its own on standard output: the length bytes at name
// (no terminator needed), each '/' as a blank, a backslash as \\, and as \xHH (two
// upper-case hex digits) each byte below 0x20, 0x7F, each byte that is not part of
// well-formed UTF-8 (0x80 to 0x9F alone among them) and each byte of a C1 control (C2 80 to
// C2 9F) or of a bidirectional embedding, override or isolate (U+202A to U+202E, U+2066 to
// U+2069); every other byte, other UTF-8 included, unchanged. -1 when standard output has
// failed (see FlushStandardOutput); nothing more should be printed then.
status_t PrintNodePath(const char * name, uint32 length);

// Formats count bytes of a path as PrintNodePath prints them, without the line end, into out,
// which has room for 4 bytes per byte (the longest escape); returns the end of what it wrote.
char * FormatPathBytes(const char * path, uint32 count, char * out);

// Lists one query result, read from its bytes: the line PrintNodePath prints for the name of
// each of its fields of type TYPE_MESSAGE, in field order (a name as Message would hold it: up
// to its first NUL), handed to stdio many lines at a time. -1 at the first failed write (the
// rest is not printed).
status_t ListQueryResult(const MessageView & result);

// Flushes standard output: 0, or -1 when the flush or any earlier write to it failed.
status_t FlushStandardOutput();

// After a failure of standard output: one line on standard error, in the program's name,
// that says why, unless the reader has gone (a closed pipe), which ends the run quietly.
void ReportStandardOutputFailure(const char * programName = "nodepeek");

// The most bytes one pass of the query stage reads from the socket.
static const uint32 NODEPEEK_READ_BYTES_PER_PASS = 256 * 1024;

// How the query stage ended.
enum NodeQueryEnd {
   NODE_QUERY_SYNCED = 0,  // the sync reply arrived; every result before it was listed and flushed
   NODE_QUERY_CUT,  // a read or write failed: "TCP connection was cut prematurely!"
   NODE_QUERY_NOT_STARTED,  // nothing was sent: see RunNodeQuery
   NODE_QUERY_TIMED_OUT,  // the deadline passed first (the stage logs nothing about it)
   NODE_QUERY_OUTPUT_FAILED  // standard output failed; the stage ended at once
};

// The query stage over a connected socket, which this call takes over and has closed by the
// time it returns, whatever the outcome. Sends the query for nodeName (null: every node) and a
// sync request, then waits in select until the sync reply has been drained or the connection
// fails (each pass reading at most NODEPEEK_READ_BYTES_PER_PASS bytes), printing each node path of the results with PrintNodePath, and flushing standard
// output after each pass that printed. It does not start (logging an error line) when the
// socket is negative or too high a number for select's descriptor sets, or when memory for the
// stream, the gateway's messages or the pattern runs out.
// Each received frame is read in place (MessageViewIOGateway): no Message is built for it, the
// memory held stays within a small multiple of the largest frame, and once the frame area and
// the reader have grown to the largest frame nothing is allocated per frame. A pass that also
// writes lists its results only once the write has worked (they are held as names until
// then), so a pass whose read or write fails lists nothing of what it read, as when every
// received message was queued first.
NodeQueryEnd RunNodeQuery(int socket, const char * nodeName);

// As above, with options.pattern (when set) sent instead of nodeName's pattern, and an end at
// the deadline. options.quiet sends the select failure text to standard error instead of
// standard output; options.timeoutMicros is not looked at (the deadline holds the limit).
NodeQueryEnd RunNodeQuery(
   int socket, const char * nodeName, const NodePeekOptions & options, const NodePeekDeadline & deadline);
// As above over a TLS stream whose handshake is done, instead of a socket; the stream is shut
// down by the time it returns. A failure of the stream before any byte of the answer has come
// is NODE_QUERY_CUT with outRefused set (the server refused the client: its certificate, or
// the lack of one) and no "cut" line; the cause goes to standard error either way, as
// "nodepeek: TLS with [PEER] failed: CAUSE" (PEER is peerText, "host:port").
NodeQueryEnd RunNodeQuery(const Ref<TLSSocketDataIO> & stream, const char * peerText, const char * nodeName,
   const NodePeekOptions & options, const NodePeekDeadline & deadline, bool & outRefused);

// Quiet mode's logging: the console sink shows nothing, and every line it would have shown
// (LOG_INFO and more severe) goes to standard error instead, without the preamble. -1 if the
// standard error sink cannot be registered (the console is silenced all the same).
status_t SendConsoleLogToStandardError();

// Runs the TLS handshake over the connected socket s (taken over whatever the outcome) with
// host's name verified, within the deadline and the stream's own limit. -1 with outStream
// ready; else the exit status, nothing left open and the reason logged (out of time:
// NODEPEEK_EXIT_TIMED_OUT) or on standard error ("nodepeek: TLS with [PEER] failed: CAUSE",
// PEER being peerText: NODEPEEK_EXIT_NO_CONNECTION).
int StartNodePeekTLS(const TLSContextRef & context, int s, const char * peerText, const char * host,
   const NodePeekDeadline & deadline, Ref<TLSSocketDataIO> & outStream);

// The whole run for a command line of NODEPEEK_RUN: connect (bounded by the time limit), run
// the query stage, and return the exit status (NODEPEEK_EXIT_*), having logged or printed its
// reason. A host that does not resolve, or a connection that fails before the time limit,
// adds one line on standard error ("nodepeek: cannot resolve host 'HOST': REASON",
// "nodepeek: cannot connect to [HOST:PORT]: REASON"); standard output is left as it was. With
// TLS, a context that cannot be made ("nodepeek: --ca: ...") or a handshake that fails
// ("nodepeek: TLS with [HOST:PORT] failed: CAUSE", the cause naming the verification result)
// ends the run the same way, with NODEPEEK_EXIT_NO_CONNECTION. The caller ends the process at once for NODEPEEK_EXIT_NO_CONNECTION.
int RunNodePeek(const NodePeekCommandLine & commandLine);

}  // namespace norvex

#endif
