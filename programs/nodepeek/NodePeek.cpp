#include "programs/nodepeek/NodePeek.h"

#include <errno.h>
#include <new>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>

#include "norvex/io/TCPSocketDataIO.h"
#include "norvex/iogateway/MessageViewIOGateway.h"
#include "norvex/log/SysLog.h"
#include "norvex/message/Message.h"
#include "norvex/message/MessageView.h"
#include "norvex/net/SocketHelpers.h"
#include "norvex/platform/MonotonicClock.h"
#include "norvex/util/String.h"
#include "programs/nodepeek/NodeWatch.h"

namespace norvex {

// ---- Command line -----------------------------------------------------------------------

uint16 ParseNodePeekPort(const char * text)
{
   int value = atoi(text);
   if (value == 0) value = NODEPEEK_DEFAULT_PORT;
   return (uint16) (((unsigned int) value) & 0xFFFF);
}

const char * GetNodePeekUsage()
{
   return "usage: nodepeek [OPTIONS] [host [port [name]]]\n"
          "       nodepeek -h | --help | --version\n"
          "\n"
          "Asks a message server which nodes it holds and prints their paths, one a line,\n"
          "with each '/' turned into a blank. Stops at the server's sync reply.\n"
          "\n"
          "  host   IPv4 or IPv6 address, or host name (default: localhost)\n"
          "  port   TCP port (default: 2960; 0 or text without digits also means 2960)\n"
          "  name   list only the nodes /*/name instead of every node /*/*\n"
          "\n"
          "Options, only before the host (-- ends them):\n"
          "  -t, --timeout SECONDS  give up when connecting and answering take longer\n"
          "                         (a number above 0; fractions allowed)\n"
          "  --pattern PATTERN      send PATTERN instead of /*/* or /*/name\n"
          "                         (/* lists the hosts)\n"
          "  -q, --quiet            only the listing on standard output; the lines\n"
          "                         about a failure go to standard error\n"
          "  --watch                list, then print a line per change: '+' and the\n"
          "                         line of a node that appears or changes, '-' and the\n"
          "                         line of one that goes; runs until SIGINT or SIGTERM\n"
          "  --values               add each node's payload to its line\n"
          "  --json                 one JSON object a line: path, payload, event\n"
          "                         (and, as with -q, nothing else on standard output)\n"
          "  --status               print the server's counters, one 'name value' a line\n"
          "  --tls                  speak TLS, verifying the server's certificate against\n"
          "                         the system's CAs and the host name\n"
          "  --ca FILE              trust the CAs in FILE instead (implies --tls)\n"
          "  --cert FILE, --key FILE  the client's certificate and key (implies --tls)\n"
          "  -h, --help             print this text\n"
          "  --version              print the version\n"
          "\n"
          "Control bytes of a path print as \\xHH (two hex digits), a backslash as \\\\.\n"
          "\n"
          "Exit status: 0 the listing is complete (--watch: stopped by a signal); 1 the\n"
          "answer ended before the sync reply, or the query could not start (--watch: the\n"
          "connection ended); 2 a bad command line; 3 standard output could not be\n"
          "written; 4 the time limit ran out; 10 no connection was made (also when TLS\n"
          "verification failed, or the server refused the certificate).\n"
          "\n"
          "Example: nodepeek localhost 2960 disk\n";
}

NodePeekArguments ParseNodePeekArguments(int argc, char ** argv)
{
   NodePeekArguments args;
   args.host = (argc > 1) ? argv[1] : "localhost";
   args.port = (argc > 2) ? ParseNodePeekPort(argv[2]) : NODEPEEK_DEFAULT_PORT;
   args.nodeName = (argc > 3) ? argv[3] : nullptr;
   return args;
}

status_t ParseTimeoutSeconds(const char * text, uint64 & outMicros)
{
   uint64 seconds = 0, micros = 0;
   uint32 digits = 0;
   const char * p = text;
   for (; (*p >= '0') && (*p <= '9'); p++, digits++)
   {
      seconds = (seconds * 10) + (uint64) (*p - '0');
      if (seconds > NODEPEEK_MAX_TIMEOUT_SECONDS) return B_ERROR;
   }
   if (*p == '.')
   {
      uint64 scale = 100000;
      for (p++; (*p >= '0') && (*p <= '9'); p++, digits++, scale /= 10) micros += scale * (uint64) (*p - '0');
   }
   if ((*p != '\0') || (digits == 0)) return B_ERROR;
   outMicros = (seconds * 1000000) + micros;
   return (outMicros > 0) ? B_NO_ERROR : B_ERROR;
}

// Whether the option part of arg (its first nameLength bytes) is one of the names (either
// may be null).
static bool OptionIs(const char * arg, size_t nameLength, const char * shortName, const char * longName)
{
   const char * names[] = {shortName, longName};
   for (const char * name : names)
   {
      if ((name != nullptr) && (strlen(name) == nameLength) && (strncmp(arg, name, nameLength) == 0)) return true;
   }
   return false;
}

bool IsClientTLSFlag(const char * arg, size_t nameLength)
{
   return OptionIs(arg, nameLength, nullptr, "--tls");
}

bool IsClientTLSFileOption(const char * arg, size_t nameLength)
{
   return OptionIs(arg, nameLength, nullptr, "--ca") || OptionIs(arg, nameLength, nullptr, "--cert") ||
      OptionIs(arg, nameLength, nullptr, "--key");
}

void SetClientTLSOption(const char * arg, size_t nameLength, const char * value, ClientTLSOptions & options)
{
   options.tls = true;
   if (!IsClientTLSFileOption(arg, nameLength)) return;
   const char *& file = OptionIs(arg, nameLength, nullptr, "--ca")
      ? options.caFile
      : (OptionIs(arg, nameLength, nullptr, "--cert") ? options.certFile : options.keyFile);
   file = value;
}

const char * GetClientTLSOptionsProblem(const ClientTLSOptions & options)
{
   if ((options.certFile == nullptr) == (options.keyFile == nullptr)) return nullptr;
   return (options.certFile != nullptr) ? "--cert needs --key" : "--key needs --cert";
}

TLSContextRef MakeClientTLSContext(const ClientTLSOptions & options, const char * programName)
{
   String error;
   TLSContextRef context = TLSContext::CreateClient(options.caFile, options.certFile, options.keyFile, error);
   if (!context)
   {
      fprintf(stderr, "%s: %s\n", programName, error.Cstr());
      fflush(stderr);
   }
   return context;
}

void ReportClientTLSFailure(const char * programName, const char * peerText, const char * cause)
{
   (void) FlushStandardOutput();  // what came before goes first, where both go to one place
   fprintf(stderr, "%s: TLS with [%s] failed: %s\n", programName, peerText, cause);
   fflush(stderr);
}

// Makes the command line a bad one, with the line "nodepeek: PROBLEM 'ARGUMENT'HINT" (the
// argument, when given, is its first argumentLength bytes, and no more than 64 of them).
static NodePeekCommandLine & BadCommandLine(NodePeekCommandLine & commandLine, const char * problem,
   const char * optArgument = nullptr, size_t argumentLength = 0, const char * hint = "")
{
   commandLine.command = NODEPEEK_BAD_COMMAND_LINE;
   // A long argument is shown cut short: the line says which one it is, not all of it.
   const int shown = (int) ((argumentLength < 64) ? argumentLength : 64);
   const bool quoted = (optArgument != nullptr);
   snprintf(commandLine.problem, sizeof(commandLine.problem), "nodepeek: %s%s%.*s%s%s\n", problem, quoted ? " '" : "",
      shown, quoted ? optArgument : "", quoted ? "'" : "", hint);
   return commandLine;
}

NodePeekCommandLine ParseNodePeekCommandLine(int argc, char ** argv)
{
   NodePeekCommandLine cl;
   cl.command = NODEPEEK_RUN;
   cl.problem[0] = '\0';

   int next = 1;
   if ((argc > 1) && (argv[1][0] == '-'))
   {
      for (; (next < argc) && (argv[next][0] == '-'); next++)
      {
         const char * arg = argv[next];
         if (strcmp(arg, "--") == 0)
         {
            next++;
            break;
         }
         // A long option may carry its value as --name=VALUE.
         const char * equals = (strncmp(arg, "--", 2) == 0) ? strchr(arg, '=') : nullptr;
         const size_t nameLength = (equals != nullptr) ? (size_t) (equals - arg) : strlen(arg);
         const bool takesValue = OptionIs(arg, nameLength, "-t", "--timeout") ||
            OptionIs(arg, nameLength, nullptr, "--pattern") || IsClientTLSFileOption(arg, nameLength);
         const bool isFlag = OptionIs(arg, nameLength, "-h", "--help") ||
            OptionIs(arg, nameLength, nullptr, "--version") || OptionIs(arg, nameLength, "-q", "--quiet") ||
            OptionIs(arg, nameLength, nullptr, "--watch") || OptionIs(arg, nameLength, nullptr, "--values") ||
            OptionIs(arg, nameLength, nullptr, "--json") || OptionIs(arg, nameLength, nullptr, "--status") ||
            IsClientTLSFlag(arg, nameLength);
         if ((takesValue == false) && (isFlag == false))
         {
            return BadCommandLine(cl, "unknown option", arg, strlen(arg), " (nodepeek --help lists the options)");
         }
         if (isFlag && (equals != nullptr)) return BadCommandLine(cl, "option", arg, nameLength, " takes no value");

         const char * value = nullptr;
         if (takesValue)
         {
            if (equals != nullptr) value = equals + 1;
            else if (next + 1 < argc) value = argv[++next];
            else return BadCommandLine(cl, "option", arg, nameLength, " needs a value");
         }

         if (OptionIs(arg, nameLength, "-h", "--help"))
         {
            cl.command = NODEPEEK_HELP;
            return cl;
         }
         if (OptionIs(arg, nameLength, nullptr, "--version"))
         {
            cl.command = NODEPEEK_VERSION;
            return cl;
         }
         if (OptionIs(arg, nameLength, "-q", "--quiet")) cl.options.quiet = true;
         else if (OptionIs(arg, nameLength, nullptr, "--watch")) cl.options.watch = true;
         else if (OptionIs(arg, nameLength, nullptr, "--values")) cl.options.values = true;
         else if (OptionIs(arg, nameLength, nullptr, "--json")) cl.options.json = cl.options.quiet = true;
         else if (OptionIs(arg, nameLength, nullptr, "--status")) cl.options.status = true;
         else if (OptionIs(arg, nameLength, nullptr, "--pattern")) cl.options.pattern = value;
         else if (IsClientTLSFlag(arg, nameLength) || IsClientTLSFileOption(arg, nameLength))
         {
            SetClientTLSOption(arg, nameLength, value, cl.options);
         }
         else if (ParseTimeoutSeconds(value, cl.options.timeoutMicros) != B_NO_ERROR)
         {
            return BadCommandLine(cl, "bad number of seconds", value, strlen(value), " (a number above 0 is needed)");
         }
      }
   }

   const char * tlsProblem = GetClientTLSOptionsProblem(cl.options);
   if (tlsProblem != nullptr) return BadCommandLine(cl, tlsProblem);

   // The positional arguments, read as if they came first.
   cl.arguments = ParseNodePeekArguments(argc - next + 1, argv + next - 1);
   if ((cl.options.pattern != nullptr) && (cl.arguments.nodeName != nullptr))
   {
      return BadCommandLine(cl, "give either --pattern or a node name, not both");
   }
   const NodePeekOptions & o = cl.options;
   if (o.status && (o.watch || o.values || (o.pattern != nullptr) || (cl.arguments.nodeName != nullptr)))
   {
      return BadCommandLine(cl, "--status takes no --watch, --values, --pattern or node name");
   }
   return cl;
}

status_t MakeNodePathPattern(const char * nodeName, String & outPattern)
{
   // Built in a String, not a fixed buffer, so a name of any length is sent whole.
   const char * prefix = (nodeName != nullptr) ? "/*/" : "/*/*";
   outPattern = prefix;
   if (nodeName != nullptr) outPattern += String(nodeName);
   const size_t expected = strlen(prefix) + ((nodeName != nullptr) ? strlen(nodeName) : 0);
   return (outPattern.Length() == expected) ? B_NO_ERROR : B_ERROR;
}

// ---- Time limit -------------------------------------------------------------------------

NodePeekDeadline::NodePeekDeadline(uint64 limitMicros) : _limitMicros(limitMicros), _startMicros(GetMonotonicMicros())
{}

uint64 NodePeekDeadline::GetRemainingMicros() const
{
   if (_limitMicros == NORVEX_TIME_NEVER) return NORVEX_TIME_NEVER;
   const uint64 elapsed = GetMonotonicMicros() - _startMicros;
   return (elapsed < _limitMicros) ? (_limitMicros - elapsed) : 0;
}

void NodePeekDeadline::LogExpiry(const char * programName) const
{
   // The limit as it was given: whole seconds, then the fraction without trailing zeros.
   char fraction[8] = "";
   uint32 micros = (uint32) (_limitMicros % 1000000);
   if (micros > 0)
   {
      int digits = 6;
      while ((micros % 10) == 0)
      {
         micros /= 10;
         digits--;
      }
      snprintf(fraction, sizeof(fraction), ".%0*u", digits, (unsigned int) micros);
   }
   LogTime(LOG_ERROR, "%s: timed out after %llu%ss!\n", programName, (unsigned long long) (_limitMicros / 1000000),
      fraction);
}

// ---- Printing ---------------------------------------------------------------------------

// The error number of standard output's first failure; 0 while it has not failed.
static int _outputError = 0;

// Notes a failure of standard output (EIO when the platform gave no reason) and gives -1.
static status_t OutputFailed(int error)
{
   if (_outputError == 0) _outputError = (error != 0) ? error : EIO;
   return B_ERROR;
}

// How a path's bytes are written: a plain byte as _byteTreatments.as gives it (itself, or a
// blank for '/'), a byte of 0x80 or more as the UTF-8 it starts (or not) decides, the others
// escaped.
enum { BYTE_PLAIN = 0, BYTE_DOUBLED, BYTE_AS_HEX, BYTE_NON_ASCII };

struct ByteTreatments {
   constexpr ByteTreatments() : of(), as()
   {
      for (int c = 0; c < 256; c++)
      {
         // Raw, a control byte could move the terminal's cursor, change its title or forge a
         // line; a backslash is doubled so that every backslash of a line starts an escape.
         of[c] = (c >= 0x80)              ? BYTE_NON_ASCII
            : (c == '\\')                 ? BYTE_DOUBLED
            : ((c < 0x20) || (c == 0x7F)) ? BYTE_AS_HEX
                                          : BYTE_PLAIN;
         as[c] = (c == '/') ? ' ' : (char) c;
      }
   }
   uint8 of[256];
   char as[256];
};

static constexpr ByteTreatments _byteTreatments;

static const uint64 _lowBits = 0x0101010101010101ULL;
static const uint64 _highBits = 0x8080808080808080ULL;
static const uint64 _lowSeven = 0x7F7F7F7F7F7F7F7FULL;

// The bytes of word equal to b: the high bit of each such byte set, all other bits clear.
static inline uint64 BytesEqualTo(uint64 word, uint8 b)
{
   const uint64 t = word ^ (_lowBits * b);
   return ~(((t & _lowSeven) + _lowSeven) | t) & _highBits;  // no carry crosses a byte
}

// The bytes of word that are not written as they are, or may not be: below 0x20, 0x7F, the
// backslash and every byte of 0x80 or more (as BytesEqualTo).
static inline uint64 BytesToEscape(uint64 word)
{
   const uint64 belowBlank = ~(((word & _lowSeven) + (_lowBits * 0x60)) | word) & _highBits;
   return belowBlank | (word & _highBits) | BytesEqualTo(word, 0x7F) | BytesEqualTo(word, '\\');
}

// The length (2 to 4) of the well-formed UTF-8 sequence that the byte at p, 0x80 or more,
// starts within the left bytes from p on; 0 when it starts none: a continuation byte, a lead
// byte without the bytes its sequence needs, an overlong form, a surrogate, or a code point
// beyond U+10FFFF.
static uint32 GetUtf8SequenceLength(const uint8 * p, uint32 left)
{
   const uint8 c = p[0];
   uint32 length = 0;
   uint8 low = 0x80, high = 0xBF;  // what the second byte may be
   if ((c >= 0xC2) && (c <= 0xDF)) length = 2;
   else if ((c >= 0xE0) && (c <= 0xEF))
   {
      length = 3;
      if (c == 0xE0) low = 0xA0;  // shorter forms are overlong
      else if (c == 0xED) high = 0x9F;  // beyond are the surrogates
   }
   else if ((c >= 0xF0) && (c <= 0xF4))
   {
      length = 4;
      if (c == 0xF0) low = 0x90;
      else if (c == 0xF4) high = 0x8F;  // beyond is past U+10FFFF
   }
   if ((length == 0) || (left < length) || (p[1] < low) || (p[1] > high)) return 0;
   for (uint32 k = 2; k < length; k++)
   {
      if ((p[k] & 0xC0) != 0x80) return 0;
   }
   return length;
}

// Whether a well-formed sequence is a character that acts on a terminal or on the order in
// which it shows text, and so could hide or spoof what an operator reads: a C1 control
// (U+0080 to U+009F, 0x9B among them being CSI) or a bidirectional embedding, override or
// isolate (U+202A to U+202E, U+2066 to U+2069).
static bool IsUnsafeCharacter(const uint8 * p, uint32 length)
{
   if (length == 2) return (p[0] == 0xC2) && (p[1] <= 0x9F);
   if ((length != 3) || (p[0] != 0xE2)) return false;
   return ((p[1] == 0x80) && (p[2] >= 0xAA) && (p[2] <= 0xAE)) || ((p[1] == 0x81) && (p[2] >= 0xA6) && (p[2] <= 0xA9));
}

static char * WriteHexEscape(uint8 c, char * out)
{
   static const char hex[] = "0123456789ABCDEF";
   out[0] = '\\';
   out[1] = 'x';
   out[2] = hex[c >> 4];
   out[3] = hex[c & 0x0F];
   return out + 4;
}

char * FormatPathBytes(const char * path, uint32 count, char * out)
{
   // Nearly every path has nothing to escape: it goes a word at a time, each '/' made a blank,
   // the last word overlapping the one before, until a word holds a byte to escape.
   uint32 i = 0;
   if (count >= 8)
   {
      for (;; i += 8)
      {
         const uint32 at = (count - i >= 8) ? i : count - 8;
         uint64 word;
         memcpy(&word, path + at, sizeof(word));
         if (BytesToEscape(word) != 0) break;  // bytes before i are written, one for one
         word ^= (BytesEqualTo(word, '/') >> 7) * (uint64) ('/' ^ ' ');
         memcpy(out + at, &word, sizeof(word));
         if (at + 8 == count) return out + count;
      }
      out += i;
   }

   while (i < count)
   {
      const uint8 c = (uint8) path[i];
      const uint8 treatment = _byteTreatments.of[c];
      if (treatment == BYTE_PLAIN) *out++ = _byteTreatments.as[c];  // nearly every byte: tested first
      else if (treatment == BYTE_DOUBLED)
      {
         out[0] = out[1] = '\\';
         out += 2;
      }
      else if (treatment == BYTE_AS_HEX) out = WriteHexEscape(c, out);
      else
      {
         // Well-formed UTF-8 goes out as it is, unless it is an unsafe character; each byte of
         // that, and each byte that is not part of well-formed UTF-8, is escaped.
         const uint8 * sequence = reinterpret_cast<const uint8 *>(path + i);
         const uint32 length = GetUtf8SequenceLength(sequence, count - i);
         if ((length > 0) && (!IsUnsafeCharacter(sequence, length)))
         {
            memcpy(out, sequence, length);
            out += length;
         }
         else
         {
            for (uint32 k = 0; k < ((length > 0) ? length : 1); k++) out = WriteHexEscape(sequence[k], out);
         }
         i += (length > 0) ? length : 1;
         continue;
      }
      i++;
   }
   return out;
}

// Hands bytes to standard output; -1 (noted) when that fails. Only the write that failed sets
// errno then, so it needs no clearing before.
static status_t PutOut(const char * bytes, size_t count)
{
   if (count == 0) return B_NO_ERROR;
   return (fwrite(bytes, 1, count, stdout) == count) ? B_NO_ERROR : OutputFailed(errno);
}

// Lines of paths formatted into one area and handed to standard output when it is full and by
// Flush: one call into stdio for many lines rather than one per byte.
class LineBatch {
public:
   LineBatch() : _used(0) {}

   // Adds the line of one path; -1 when standard output failed.
   status_t Add(const char * path, uint32 length)
   {
      if ((4 * (uint64) length) + 1 > sizeof(_bytes) - _used)
      {
         if (Flush() != B_NO_ERROR) return B_ERROR;
         // A path too long for the whole area goes out in pieces until the rest fits. A piece
         // ends before a UTF-8 continuation byte only if it must, so that no character is cut
         // in two (its halves would be escaped as bytes outside UTF-8).
         while ((4 * (uint64) length) + 1 > sizeof(_bytes))
         {
            uint32 piece = PIECE_BYTES;
            while ((piece > PIECE_BYTES - 3) && ((((uint8) path[piece]) & 0xC0) == 0x80)) piece--;
            const char * end = FormatPathBytes(path, piece, _bytes);
            if (PutOut(_bytes, (size_t) (end - _bytes)) != B_NO_ERROR) return B_ERROR;
            path += piece;
            length -= piece;
         }
      }
      char * end = FormatPathBytes(path, length, _bytes + _used);
      *end++ = '\n';
      _used = (size_t) (end - _bytes);
      return B_NO_ERROR;
   }

   // Hands the lines added so far to standard output; -1 when that fails.
   status_t Flush()
   {
      const size_t used = _used;
      _used = 0;
      return PutOut(_bytes, used);
   }

private:
   enum { AREA_BYTES = 16384, PIECE_BYTES = 1024 };

   char _bytes[AREA_BYTES];
   size_t _used;
};

status_t PrintNodePath(const char * name, uint32 length)
{
   if (_outputError != 0) return B_ERROR;
   LineBatch line;
   if (line.Add(name, length) != B_NO_ERROR) return B_ERROR;
   return line.Flush();
}

status_t ListQueryResult(const MessageView & result)
{
   if (_outputError != 0) return B_ERROR;
   LineBatch lines;
   MessageViewFieldIterator it = result.GetFieldIterator(TYPE_MESSAGE);
   uint32 length = 0;
   for (const char * name = it.GetNextFieldName(&length); name != nullptr; name = it.GetNextFieldName(&length))
   {
      if (lines.Add(name, length) != B_NO_ERROR) return B_ERROR;
   }
   return lines.Flush();
}

status_t FlushStandardOutput()
{
   if (_outputError != 0) return B_ERROR;
   errno = 0;
   if (fflush(stdout) != 0) return OutputFailed(errno);
   // A write that failed earlier (a log line, which the console sink writes out at once)
   // leaves the error flag behind, and the sink keeps its reason.
   return (ferror(stdout) == 0) ? B_NO_ERROR : OutputFailed(GetConsoleLogWriteError());
}

void ReportStandardOutputFailure(const char * programName)
{
   if ((_outputError != 0) && (_outputError != EPIPE))
   {
      fprintf(stderr, "%s: cannot write to standard output: %s\n", programName, strerror(_outputError));
   }
}

// ---- Query stage ------------------------------------------------------------------------

// The pattern to send: optPattern as it is, or else the pattern of nodeName. -1 on out of
// memory.
static status_t MakeQueryPattern(const char * nodeName, const char * optPattern, String & outPattern)
{
   if (optPattern == nullptr) return MakeNodePathPattern(nodeName, outPattern);
   outPattern = optPattern;
   return (outPattern.Length() == strlen(optPattern)) ? B_NO_ERROR : B_ERROR;
}

// Queues the query for pattern and the sync request behind it; -1 if either cannot be made.
static status_t QueueQuery(AbstractMessageIOGateway & gateway, const String & pattern)
{
   Ref<Message> query = GetMessageFromPool(QUERY_WHAT);
   Ref<Message> sync = GetMessageFromPool(SYNC_REQUEST_WHAT);
   if ((query() == nullptr) || (sync() == nullptr)) return B_ERROR;
   if (query()->AddString(QUERY_PATTERN_FIELD, pattern) != B_NO_ERROR) return B_ERROR;

   // A String copy that runs out of memory cannot say so; make sure the field holds the
   // whole pattern rather than send a query for something else.
   const char * stored = nullptr;
   if ((query()->FindString(QUERY_PATTERN_FIELD, 0, &stored) != B_NO_ERROR) || (strcmp(stored, pattern.Cstr()) != 0))
   {
      return B_ERROR;
   }
   if (gateway.AddOutgoingMessage(query) != B_NO_ERROR) return B_ERROR;
   return gateway.AddOutgoingMessage(sync);
}

// Takes the messages the query stage's gateway receives, one pass of the loop at a time: lists
// the results as they arrive and notes the sync reply. In a pass that also writes, the names
// are held instead (their bytes, behind a length word) and listed by EndPass, which the loop
// reaches only when neither the read nor the write failed. What is held is no more than the
// bytes received in the pass (a name's entry takes at least 13 of them); the area is kept.
class ResultLister : public MessageViewReceiver {
public:
   ResultLister()
      : _held(nullptr), _heldBytes(0), _heldCapacity(0), _holding(false), _sawResult(false), _sawSyncReply(false)
   {}
   ~ResultLister() override { delete[] _held; }

   // Starts a pass; holding tells whether it writes too.
   void BeginPass(bool holding)
   {
      _holding = holding;
      _heldBytes = 0;
      _sawResult = false;
   }

   // Called by the gateway for each message it has read. A failed write of the listing is
   // left for EndPass to report; -1 only when memory to hold names runs out, which the
   // gateway treats as a frame it cannot take (as a message it could not fill).
   status_t MessageViewReceived(const MessageView & message) override
   {
      const uint32 what = message.GetWhat();
      if (what == QUERY_RESULT_WHAT)
      {
         _sawResult = true;
         if (_holding) return HoldNames(message);
         (void) ListQueryResult(message);  // a failure is remembered by the printing
      }
      else if (what == SYNC_REPLY_WHAT) _sawSyncReply = true;
      return B_NO_ERROR;
   }

   // Ends a pass that did not fail: lists what was held. -1 when standard output has failed,
   // in this pass or before.
   status_t EndPass()
   {
      if (_outputError != 0) return B_ERROR;
      LineBatch lines;
      for (uint64 at = 0; at < _heldBytes;)
      {
         const uint32 length = ReadLE32(_held + at);
         if (lines.Add(reinterpret_cast<const char *>(_held + at + 4), length) != B_NO_ERROR) return B_ERROR;
         at += 4 + (uint64) length;
      }
      _heldBytes = 0;
      return lines.Flush();
   }

   // Whether a result came in this pass (even one without message fields).
   bool SawResult() const { return _sawResult; }

   bool SawSyncReply() const { return _sawSyncReply; }

private:
   ResultLister(const ResultLister &);
   ResultLister & operator=(const ResultLister &);

   status_t HoldNames(const MessageView & result)
   {
      MessageViewFieldIterator it = result.GetFieldIterator(TYPE_MESSAGE);
      uint32 length = 0;
      for (const char * name = it.GetNextFieldName(&length); name != nullptr; name = it.GetNextFieldName(&length))
      {
         if (MakeRoom(4 + (uint64) length) != B_NO_ERROR) return B_ERROR;
         WriteLE32(_held + _heldBytes, length);
         memcpy(_held + _heldBytes + 4, name, length);
         _heldBytes += 4 + (uint64) length;
      }
      return B_NO_ERROR;
   }

   // Room for more bytes behind the held ones; the area doubles. -1 on out of memory.
   status_t MakeRoom(uint64 more)
   {
      if (_heldBytes + more <= _heldCapacity) return B_NO_ERROR;
      uint64 capacity = (_heldCapacity > 0) ? _heldCapacity * 2 : 4096;
      if (capacity < _heldBytes + more) capacity = _heldBytes + more;
      uint8 * area = (capacity <= (uint64) SIZE_MAX) ? new (std::nothrow) uint8[(size_t) capacity] : nullptr;
      if (area == nullptr)
      {
         NORVEX_OUT_OF_MEMORY("nodepeek/NodePeek");
         return B_ERROR;
      }
      if (_heldBytes > 0) memcpy(area, _held, (size_t) _heldBytes);
      delete[] _held;
      _held = area;
      _heldCapacity = capacity;
      return B_NO_ERROR;
   }

   uint8 * _held;
   uint64 _heldBytes;
   uint64 _heldCapacity;
   bool _holding;
   bool _sawResult;
   bool _sawSyncReply;
};

NodeQueryEnd RunNodeQuery(int sock, const char * nodeName)
{
   return RunNodeQuery(sock, nodeName, NodePeekOptions(), NodePeekDeadline(NORVEX_TIME_NEVER));
}

// The query stage over stream (owned by gateway's caller; its select socket checked); tls is
// the same stream when it is a TLS one, for the causes of its failures, shown with peerText.
static NodeQueryEnd RunQueryOver(ResultLister & lister, MessageViewIOGateway & gateway, DataIO & stream,
   const TLSSocketDataIO * tls, const char * peerText, const char * nodeName, const NodePeekOptions & options,
   const NodePeekDeadline & deadline, bool & outRefused)
{
   outRefused = false;
   const int sock = stream.GetSelectSocket();
   String pattern;
   if ((MakeQueryPattern(nodeName, options.pattern, pattern) != B_NO_ERROR) ||
      (QueueQuery(gateway, pattern) != B_NO_ERROR))
   {
      // Sending only part of the conversation would end in an empty listing that looks like
      // a real answer.
      LogTime(LOG_ERROR, "nodepeek: could not start the query!\n");
      return NODE_QUERY_NOT_STARTED;
   }

   FILE * const problems = options.quiet ? stderr : stdout;
   NodeQueryEnd end = NODE_QUERY_SYNCED;
   bool answered = false;  // a byte of the answer has come
   bool keepGoing = true;
   while (keepGoing)
   {
      const uint64 left = deadline.GetRemainingMicros();
      if (left == 0)
      {
         end = NODE_QUERY_TIMED_OUT;
         break;
      }
      // Input a TLS stream has taken from the socket already is read without waiting.
      const bool buffered = stream.HasBufferedInput();
      struct timeval wait;
      wait.tv_sec = buffered ? 0 : (time_t) (left / 1000000);
      wait.tv_usec = buffered ? 0 : (suseconds_t) (left % 1000000);

      fd_set readSet;
      fd_set writeSet;
      FD_ZERO(&readSet);
      FD_ZERO(&writeSet);
      FD_SET(sock, &readSet);
      if (stream.WantsWritable() || (gateway.HasBytesToOutput() && (!stream.IsWriteWaitingForInput())))
      {
         FD_SET(sock, &writeSet);
      }

      bool printed = false;
      if (select(sock + 1, &readSet, &writeSet, nullptr,
             ((left == NORVEX_TIME_NEVER) && (!buffered)) ? nullptr : &wait) < 0)
      {
         // The sets are tested as select left them; the non-blocking stream finds nothing.
         fprintf(problems, "nodepeek: select() failed!\n");
         printed = true;
      }

      // The results a pass reads are listed as they arrive, unless the pass writes too: a
      // failed write then drops them, so until it is known they are held.
      const bool reading = FD_ISSET(sock, &readSet) || buffered;
      const bool writing = FD_ISSET(sock, &writeSet);
      lister.BeginPass(writing);
      bool failed = false;
      if (writing && stream.WantsWritable()) stream.FlushOutput();
      // A bounded read: a server that keeps the socket full still lets the deadline be seen
      // between passes, and a pass that holds names holds no more than this much.
      if (reading)
      {
         const int32 got = gateway.DoInput(NODEPEEK_READ_BYTES_PER_PASS);
         if (got < 0) failed = true;
         else if (got > 0) answered = true;
      }
      if (writing && (gateway.DoOutput(NORVEX_NO_LIMIT) < 0)) failed = true;
      if (failed)
      {
         end = NODE_QUERY_CUT;
         outRefused = (tls != nullptr) && (!answered);  // refused before a word of the answer
         if (!outRefused) LogTime(LOG_ERROR, "TCP connection was cut prematurely!\n");
         if ((tls != nullptr) && (tls->GetErrorText().Length() > 0))
         {
            ReportClientTLSFailure("nodepeek", peerText, tls->GetErrorText().Cstr());
         }
         break;
      }

      // A listing may wait a long time for its sync reply: lines already read are shown now,
      // also when standard output is a pipe or a file. A reader that has gone, or a full
      // disk, ends the run at once instead of after the whole answer.
      if (lister.SawResult()) printed = true;
      if ((lister.EndPass() != B_NO_ERROR) || (printed && (FlushStandardOutput() != B_NO_ERROR)))
      {
         return NODE_QUERY_OUTPUT_FAILED;
      }
      if (lister.SawSyncReply()) keepGoing = false;
   }
   if (FlushStandardOutput() != B_NO_ERROR) return NODE_QUERY_OUTPUT_FAILED;
   return end;
}

NodeQueryEnd RunNodeQuery(
   int sock, const char * nodeName, const NodePeekOptions & options, const NodePeekDeadline & deadline)
{
   // fd_set holds only descriptors below FD_SETSIZE; setting a higher one writes past the set.
   if ((sock < 0) || (sock >= FD_SETSIZE))
   {
      LogTime(LOG_ERROR, "nodepeek: socket %i cannot be watched by select()!\n", sock);
      CloseSocket(sock);
      return NODE_QUERY_NOT_STARTED;
   }

   ResultLister lister;
   MessageViewIOGateway gateway(&lister, ENCODING_DEFAULT);
   TCPSocketDataIO * stream = new (std::nothrow) TCPSocketDataIO(sock, false);
   if (stream == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("nodepeek/NodePeek");
      LogTime(LOG_ERROR, "nodepeek: could not start the query!\n");
      CloseSocket(sock);
      return NODE_QUERY_NOT_STARTED;
   }
   gateway.SetDataIO(Ref<DataIO>(stream));  // from here on the stream owns the socket
   bool refused = false;
   return RunQueryOver(lister, gateway, *stream, nullptr, nullptr, nodeName, options, deadline, refused);
}

NodeQueryEnd RunNodeQuery(const Ref<TLSSocketDataIO> & stream, const char * peerText, const char * nodeName,
   const NodePeekOptions & options, const NodePeekDeadline & deadline, bool & outRefused)
{
   outRefused = false;
   const int sock = (stream() != nullptr) ? stream()->GetSelectSocket() : -1;
   if ((sock < 0) || (sock >= FD_SETSIZE))
   {
      LogTime(LOG_ERROR, "nodepeek: socket %i cannot be watched by select()!\n", sock);
      if (stream() != nullptr) stream()->Shutdown();
      return NODE_QUERY_NOT_STARTED;
   }
   ResultLister lister;
   MessageViewIOGateway gateway(&lister, ENCODING_DEFAULT);
   gateway.SetDataIO(Ref<DataIO>(stream()));
   const NodeQueryEnd end =
      RunQueryOver(lister, gateway, *stream(), stream(), peerText, nodeName, options, deadline, outRefused);
   stream()->Shutdown();
   return end;
}

// ---- The run ----------------------------------------------------------------------------

// Writes the lines the console would show to standard error, without their preamble.
class StandardErrorLogger : public LogCallback {
public:
   void Log(long /*when*/, int logLevel, const char * format, va_list argList) override
   {
      if ((logLevel > LOG_NONE) && (logLevel <= LOG_INFO)) vfprintf(stderr, format, argList);
   }
   void Flush() override { fflush(stderr); }
};

status_t SendConsoleLogToStandardError()
{
   SetConsoleLogLevel(LOG_NONE);  // the change is logged at LOG_INFO, which no sink shows now
   StandardErrorLogger * logger = new (std::nothrow) StandardErrorLogger;
   if (logger == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("nodepeek/NodePeek");
      return B_ERROR;
   }
   return PutLogCallback(Ref<LogCallback>(logger));
}

int StartNodePeekTLS(const TLSContextRef & context, int s, const char * peer, const char * host,
   const NodePeekDeadline & deadline, Ref<TLSSocketDataIO> & outStream)
{
   const uint64 left = deadline.GetRemainingMicros();
   TLSSocketDataIO * io =
      new (std::nothrow) TLSSocketDataIO(context, s, host, norvexMin(left, TLS_DEFAULT_HANDSHAKE_LIMIT_MICROS));
   if (io == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("nodepeek/NodePeek");
      CloseSocket(s);
      LogTime(LOG_ERROR, "nodepeek: could not start the query!\n");
      return NODEPEEK_EXIT_INCOMPLETE;
   }
   Ref<TLSSocketDataIO> stream(io);  // owns the socket from here on
   if ((io->GetInitStatus() == B_NO_ERROR) && (CompleteTLSHandshake(*io) == B_NO_ERROR))
   {
      outStream = stream;
      return -1;
   }
   if (deadline.GetRemainingMicros() == 0)
   {
      deadline.LogExpiry();
      return NODEPEEK_EXIT_TIMED_OUT;
   }
   ReportClientTLSFailure("nodepeek", peer, io->GetErrorText().Cstr());
   return NODEPEEK_EXIT_NO_CONNECTION;
}

int RunNodePeek(const NodePeekCommandLine & commandLine)
{
   const NodePeekOptions & options = commandLine.options;
   const NodePeekArguments & args = commandLine.arguments;
   if (options.quiet) (void) SendConsoleLogToStandardError();
   const NodePeekDeadline deadline(options.timeoutMicros);

   // The TLS files are read before anything is sent: a bad one is a run without a connection.
   TLSContextRef tlsContext;
   if (options.tls)
   {
      tlsContext = MakeClientTLSContext(options, "nodepeek");
      if (!tlsContext) return NODEPEEK_EXIT_NO_CONNECTION;
   }

   // Connecting reports the attempt in the log (quiet: only a failure); an unresolvable host
   // logs nothing. Without a connection there is nothing to do: the reason goes to standard
   // error as one line of its own, so that standard output stays as it always was, unless the
   // time ran out, which the log says.
   ConnectFailureInfo failure;
   const int s =
      ConnectToHost(args.host, args.port, "nodepeek", options.quiet, deadline.GetRemainingMicros(), &failure);
   if (s < 0)
   {
      if (failure.timedOut)
      {
         deadline.LogExpiry();
         return NODEPEEK_EXIT_TIMED_OUT;
      }
      (void) FlushStandardOutput();  // the connection line first, where both go to one place
      if (failure.unresolved) fprintf(stderr, "nodepeek: cannot resolve host '%s': %s\n", args.host, failure.reason);
      else
      {
         fprintf(
            stderr, "nodepeek: cannot connect to [%s:%u]: %s\n", args.host, (unsigned int) args.port, failure.reason);
      }
      fflush(stderr);
      return NODEPEEK_EXIT_NO_CONNECTION;
   }

   char peer[160];  // as TLS failures name the server
   snprintf(peer, sizeof(peer), "%.120s:%u", args.host, (unsigned int) args.port);
   if (NodePeekUsesHubMode(options)) return RunNodePeekHubMode(s, commandLine, deadline, tlsContext, peer);

   // The connection line is written first: if it cannot be, nothing is sent.
   NodeQueryEnd end = NODE_QUERY_OUTPUT_FAILED;
   if (FlushStandardOutput() != B_NO_ERROR) CloseSocket(s);
   else if (!tlsContext) end = RunNodeQuery(s, args.nodeName, options, deadline);
   else
   {
      Ref<TLSSocketDataIO> stream;
      const int status = StartNodePeekTLS(tlsContext, s, peer, args.host, deadline, stream);
      if (status >= 0) return status;
      bool refused = false;
      end = RunNodeQuery(stream, peer, args.nodeName, options, deadline, refused);
      if (refused && (end == NODE_QUERY_CUT)) return NODEPEEK_EXIT_NO_CONNECTION;
   }

   // A line about the end may itself fail to be written; then that is what the run reports.
   if (end == NODE_QUERY_TIMED_OUT) deadline.LogExpiry();
   if (FlushStandardOutput() != B_NO_ERROR) end = NODE_QUERY_OUTPUT_FAILED;
   switch (end)
   {
      case NODE_QUERY_SYNCED: return NODEPEEK_EXIT_COMPLETE;
      case NODE_QUERY_TIMED_OUT: return NODEPEEK_EXIT_TIMED_OUT;
      case NODE_QUERY_OUTPUT_FAILED: ReportStandardOutputFailure(); return NODEPEEK_EXIT_OUTPUT_FAILED;
      case NODE_QUERY_CUT:
      case NODE_QUERY_NOT_STARTED: break;
   }
   return NODEPEEK_EXIT_INCOMPLETE;
}

}  // namespace norvex
