// nodepeek's hub modes: --watch (the listing, then a line per change), --values (each node's
// payload on its line), --json (one JSON object a line) and --status (the server's counters).
// They talk to the server through a NodeClient; the plain listing stays with RunNodeQuery.
//
// The line forms, which scripts may rely on:
//   listing line     the path as PrintNodePath prints it (" web-01 memory")
//   --values         the listing line, then, when the payload has fields, two blanks and the
//                    fields separated by blanks, each NAME=VALUE (see AppendPayloadText)
//   --watch          the snapshot's lines as above, then "+" and the line of a node that
//                    appears or changes, "-" and the line (without payload) of one that goes
//   --json           {"path":"/web-01/memory","payload":{FIELDS}} (see AppendPayloadJson);
//                    with --watch each object begins with "event": "listed" for the
//                    snapshot, then one {"event":"synced"} line, then "appeared",
//                    "changed" or "gone" (a gone node has no payload)
//   --status         NAME VALUE per counter, in the server's order (--json: one object,
//                    {"sessions":2,"homes":1,...})
// Every text from the server is escaped: in the plain lines as PrintNodePath escapes a path
// (slashes kept where a value or name is printed), in JSON as JSON requires.
//
// Threads: one, as the rest of nodepeek.
#ifndef NODEPEEK_NODEWATCH_H
#define NODEPEEK_NODEWATCH_H

#include "norvex/io/TLSContext.h"
#include "norvex/support/Types.h"

namespace norvex {

class Message;
class NodePeekDeadline;
struct NodePeekCommandLine;

// A line of output assembled in memory: text is appended, and a failed allocation is
// remembered rather than reported at each step (Failed()), so a caller builds the whole
// line and checks once. The area is kept between lines.
class OutputLine {
public:
   OutputLine() : _bytes(nullptr), _length(0), _capacity(0), _failed(false) {}
   ~OutputLine() { delete[] _bytes; }

   void Append(const char * bytes, uint32 count);
   void Append(const char * text);
   void Append(char c) { Append(&c, 1); }

   // Room for count more bytes at the end, to be written and then taken with Commit; null
   // (and Failed() from now on) when memory runs out.
   char * Reserve(uint32 count);
   void Commit(const char * end) { _length = (uint32) (end - _bytes); }

   // Empties the line and forgets a failure.
   void Clear()
   {
      _length = 0;
      _failed = false;
   }

   bool Failed() const { return _failed; }
   const char * Bytes() const { return _bytes; }
   uint32 Length() const { return _length; }

private:
   OutputLine(const OutputLine &) = delete;
   OutputLine & operator=(const OutputLine &) = delete;

   char * _bytes;
   uint32 _length;
   uint32 _capacity;
   bool _failed;
};

// Appends length bytes of server text as PrintNodePath escapes a path, but with each '/'
// kept; with quoted set, a '"' is written as \" as well (the text then stands between quotes
// unambiguously, since every backslash of it starts an escape).
void AppendEscapedText(const char * text, uint32 length, bool quoted, OutputLine & out);

// Appends the fields of payload in its field order as --values prints them: NAME=VALUE for a
// field of one value, NAME=[VALUE,VALUE] for more, separated by blanks. A string in double
// quotes (escaped as above), an integer in decimal, a float or double in the shortest form
// that reads back the same, a bool as true or false, a point (x,y), a rectangle (l,t,r,b), a
// nested message {FIELDS} (below 8 levels; deeper ones as {...}), raw bytes <N bytes>.
void AppendPayloadText(const Message & payload, OutputLine & out);

// Appends text as a JSON string, quotes included: '"', '\' and controls escaped (\n, \t and
// the like, others as \u00XX), as are DEL, the C1 controls, U+2028, U+2029 and the bidi
// controls (U+202A-U+202E, U+2066-U+2069), so no text can act on a terminal; each byte that
// is not part of valid UTF-8 becomes U+FFFD, so the line is always valid JSON.
void AppendJsonString(const char * text, uint32 length, OutputLine & out);

// Appends payload as a JSON object: one member per field, in field order, named by the field
// and holding {"type":TYPE,"values":[...]}. TYPE is bool, int8, int16, int32, int64, float,
// double, string, point, rect, message or raw (another code: its four characters, its values
// as raw bytes). A number is a JSON number (a float that is not finite: null), a point [x,y],
// a rectangle [l,t,r,b], a message a nested object of this form (below 8 levels; deeper: {}),
// raw bytes a string of lower-case hex digits.
void AppendPayloadJson(const Message & payload, OutputLine & out);

// The run of a hub mode (NodePeekUsesHubMode) over the connected socket s, which this call
// takes over and closes: the listing (with the payloads asked for), then for --watch the
// changes until a stop signal (SIGINT, SIGTERM, SIGHUP), the deadline, or the connection's
// end; for --status the counters. Returns nodepeek's exit status (NODEPEEK_EXIT_*), having
// logged or printed the reason.
// With optTLSContext the run speaks TLS as the plain listing does (StartNodePeekTLS; failures
// name peerText, "host:port"): a connection that fails before the server's first message
// came was refused (the client's certificate, or its lack), NODEPEEK_EXIT_NO_CONNECTION with
// the cause on standard error and no "cut" line; a later failure is a cut connection, its
// TLS cause on standard error behind the "cut" line.
int RunNodePeekHubMode(int s, const NodePeekCommandLine & commandLine, const NodePeekDeadline & deadline,
   const TLSContextRef & optTLSContext, const char * peerText);

}  // namespace norvex

#endif
