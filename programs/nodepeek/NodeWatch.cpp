#include "programs/nodepeek/NodeWatch.h"

#include <errno.h>
#include <math.h>
#include <new>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "norvex/client/NodeClient.h"
#include "norvex/log/SysLog.h"
#include "norvex/message/Message.h"
#include "norvex/net/SocketHelpers.h"
#include "norvex/platform/MonotonicClock.h"
#include "norvex/server/StopSignals.h"
#include "programs/nodepeek/NodePeek.h"

namespace norvex {

// ---- Output lines -----------------------------------------------------------------------

char * OutputLine::Reserve(uint32 count)
{
   if (_failed) return nullptr;
   if ((uint64) _length + count > _capacity)
   {
      uint64 capacity = (_capacity > 0) ? (uint64) _capacity * 2 : 256;
      if (capacity < (uint64) _length + count) capacity = (uint64) _length + count;
      char * bytes = (capacity < 0xFFFFFFFFu) ? new (std::nothrow) char[(size_t) capacity] : nullptr;
      if (bytes == nullptr)
      {
         NORVEX_OUT_OF_MEMORY("nodepeek/NodeWatch");
         _failed = true;
         return nullptr;
      }
      if (_length > 0) memcpy(bytes, _bytes, _length);
      delete[] _bytes;
      _bytes = bytes;
      _capacity = (uint32) capacity;
   }
   return _bytes + _length;
}

void OutputLine::Append(const char * bytes, uint32 count)
{
   char * to = Reserve(count);
   if (to == nullptr) return;
   if (count > 0) memcpy(to, bytes, count);
   _length += count;
}

void OutputLine::Append(const char * text)
{
   Append(text, (uint32) strlen(text));
}

// ---- Plain text -------------------------------------------------------------------------

void AppendEscapedText(const char * text, uint32 length, bool quoted, OutputLine & out)
{
   // The path formatter makes each '/' a blank; handing it the text between the slashes
   // (and quotes) keeps its escaping and leaves those bytes to be written here. No byte of a
   // UTF-8 sequence is a slash or a quote, so no sequence is cut.
   uint32 start = 0;
   for (uint32 i = 0; i <= length; i++)
   {
      const bool end = (i == length);
      if ((!end) && (text[i] != '/') && ((!quoted) || (text[i] != '"'))) continue;
      const uint32 piece = i - start;
      if (piece > 0)
      {
         if ((uint64) piece * 4 > 0xFFFFFFFFu) return;
         char * to = out.Reserve(piece * 4);
         if (to == nullptr) return;
         out.Commit(FormatPathBytes(text + start, piece, to));
      }
      if (!end)
      {
         if (text[i] == '"') out.Append("\\\"", 2);
         else out.Append('/');
      }
      start = i + 1;
   }
}

// The shortest decimal form of value (a float when isFloat) that reads back the same.
static void FormatReal(double value, bool isFloat, char * out, size_t size)
{
   for (int digits = 1; digits <= 17; digits++)
   {
      snprintf(out, size, "%.*g", digits, value);
      const double back = strtod(out, nullptr);
      if (isFloat ? ((float) back == (float) value) : (back == value)) return;
   }
}

// The levels of nested messages printed; a deeper one is shown as its braces alone.
static const int _maxNesting = 8;

// The name of each type both printers know, or null.
static const char * TypeName(uint32 type)
{
   switch (type)
   {
      case TYPE_BOOL: return "bool";
      case TYPE_INT8: return "int8";
      case TYPE_INT16: return "int16";
      case TYPE_INT32: return "int32";
      case TYPE_INT64: return "int64";
      case TYPE_FLOAT: return "float";
      case TYPE_DOUBLE: return "double";
      case TYPE_STRING: return "string";
      case TYPE_POINT: return "point";
      case TYPE_RECT: return "rect";
      case TYPE_MESSAGE: return "message";
      case TYPE_RAW: return "raw";
      default: return nullptr;
   }
}

// The number at index of a numeric field as text; false for another type or a missing value.
static bool FormatNumber(const Message & m, const String & name, uint32 type, uint32 index, char * out, size_t size)
{
   long long integer = 0;
   switch (type)
   {
      case TYPE_BOOL: {
         bool b = false;
         if (m.FindBool(name, index, b) != B_NO_ERROR) return false;
         snprintf(out, size, "%s", b ? "true" : "false");
         return true;
      }
      case TYPE_INT8: {
         int8 v = 0;
         if (m.FindInt8(name, index, v) != B_NO_ERROR) return false;
         integer = v;
         break;
      }
      case TYPE_INT16: {
         int16 v = 0;
         if (m.FindInt16(name, index, v) != B_NO_ERROR) return false;
         integer = v;
         break;
      }
      case TYPE_INT32: {
         int32 v = 0;
         if (m.FindInt32(name, index, v) != B_NO_ERROR) return false;
         integer = v;
         break;
      }
      case TYPE_INT64: {
         int64 v = 0;
         if (m.FindInt64(name, index, v) != B_NO_ERROR) return false;
         integer = v;
         break;
      }
      case TYPE_FLOAT: {
         float v = 0;
         if (m.FindFloat(name, index, v) != B_NO_ERROR) return false;
         FormatReal(v, true, out, size);
         return true;
      }
      case TYPE_DOUBLE: {
         double v = 0;
         if (m.FindDouble(name, index, v) != B_NO_ERROR) return false;
         FormatReal(v, false, out, size);
         return true;
      }
      default: return false;
   }
   snprintf(out, size, "%lld", integer);
   return true;
}

static bool IsRealType(uint32 type)
{
   return (type == TYPE_FLOAT) || (type == TYPE_DOUBLE);
}

// The bytes of value index of a field of another kind (raw bytes, an unknown code); false
// when the message holds none.
static bool FindBytes(
   const Message & m, const String & name, uint32 type, uint32 index, const uint8 *& outBytes, uint32 & outCount)
{
   const void * data = nullptr;
   uint32 count = 0;
   if (m.FindData(name, type, index, &data, &count) != B_NO_ERROR) return false;
   outBytes = static_cast<const uint8 *>(data);
   outCount = count;
   return true;
}

static void AppendPayloadTextAt(const Message & payload, OutputLine & out, int depth);

// One value of a field as --values prints it.
static void AppendValueText(
   const Message & m, const String & name, uint32 type, uint32 index, OutputLine & out, int depth)
{
   char number[64];
   if (FormatNumber(m, name, type, index, number, sizeof(number)))
   {
      out.Append(number);
      return;
   }
   switch (type)
   {
      case TYPE_STRING: {
         const char * text = nullptr;
         if (m.FindString(name, index, &text) != B_NO_ERROR) break;
         out.Append('"');
         AppendEscapedText(text, (uint32) strlen(text), true, out);
         out.Append('"');
         return;
      }
      case TYPE_POINT:
      case TYPE_RECT: {
         Point p;
         Rect r;
         const bool isPoint = (type == TYPE_POINT);
         if ((isPoint ? m.FindPoint(name, index, p) : m.FindRect(name, index, r)) != B_NO_ERROR) break;
         const float values[4] = {isPoint ? p.x() : r[0], isPoint ? p.y() : r[1], r[2], r[3]};
         out.Append('(');
         for (int i = 0; i < (isPoint ? 2 : 4); i++)
         {
            if (i > 0) out.Append(',');
            FormatReal(values[i], true, number, sizeof(number));
            out.Append(number);
         }
         out.Append(')');
         return;
      }
      case TYPE_MESSAGE: {
         Ref<Message> nested;
         if ((m.FindMessage(name, index, nested) != B_NO_ERROR) || (nested() == nullptr)) break;
         out.Append('{');
         if (depth + 1 < _maxNesting) AppendPayloadTextAt(*nested(), out, depth + 1);
         else out.Append("...");
         out.Append('}');
         return;
      }
      default: {
         const uint8 * bytes = nullptr;
         uint32 count = 0;
         if (!FindBytes(m, name, type, index, bytes, count)) break;
         snprintf(number, sizeof(number), "<%lu bytes>", (unsigned long) count);
         out.Append(number);
         return;
      }
   }
   out.Append("?");
}

static void AppendPayloadTextAt(const Message & payload, OutputLine & out, int depth)
{
   bool first = true;
   for (const char * nameText : payload.FieldNames())
   {
      const String name(nameText);
      uint32 type = 0, count = 0;
      if (payload.GetInfo(name, &type, &count) != B_NO_ERROR) continue;
      if (!first) out.Append(' ');
      first = false;
      AppendEscapedText(nameText, (uint32) strlen(nameText), false, out);
      out.Append('=');
      if (count != 1) out.Append('[');
      for (uint32 i = 0; i < count; i++)
      {
         if (i > 0) out.Append(',');
         AppendValueText(payload, name, type, i, out, depth);
      }
      if (count != 1) out.Append(']');
   }
}

void AppendPayloadText(const Message & payload, OutputLine & out)
{
   AppendPayloadTextAt(payload, out, 0);
}

// ---- JSON -------------------------------------------------------------------------------

// The length of the valid UTF-8 sequence at text (length bytes left), and its code point;
// 0 when the byte there starts none (a stray continuation byte, an overlong or surrogate
// form, a sequence cut short).
static uint32 DecodeUtf8(const uint8 * text, uint32 length, uint32 & outCode)
{
   const uint8 c = text[0];
   uint32 need = 0, code = 0, least = 0;
   if (c < 0x80)
   {
      outCode = c;
      return 1;
   }
   if ((c & 0xE0) == 0xC0) need = 1, code = c & 0x1F, least = 0x80;
   else if ((c & 0xF0) == 0xE0) need = 2, code = c & 0x0F, least = 0x800;
   else if ((c & 0xF8) == 0xF0) need = 3, code = c & 0x07, least = 0x10000;
   else return 0;
   if (length <= need) return 0;
   for (uint32 i = 1; i <= need; i++)
   {
      if ((text[i] & 0xC0) != 0x80) return 0;
      code = (code << 6) | (text[i] & 0x3F);
   }
   if ((code < least) || (code > 0x10FFFF) || ((code >= 0xD800) && (code <= 0xDFFF))) return 0;
   outCode = code;
   return need + 1;
}

// Whether a code point is written as \uXXXX: the controls, DEL, C1, the line and paragraph
// separators and the bidi controls that reorder what a terminal shows.
static bool JsonEscapesCode(uint32 code)
{
   return (code < 0x20) || ((code >= 0x7F) && (code <= 0x9F)) || (code == 0x2028) || (code == 0x2029) ||
      ((code >= 0x202A) && (code <= 0x202E)) || ((code >= 0x2066) && (code <= 0x2069));
}

void AppendJsonString(const char * text, uint32 length, OutputLine & out)
{
   const uint8 * bytes = reinterpret_cast<const uint8 *>(text);
   out.Append('"');
   uint32 plain = 0;  // bytes from here on are copied as they are, in one go
   for (uint32 i = 0; i < length;)
   {
      uint32 code = 0;
      const uint32 n = DecodeUtf8(bytes + i, length - i, code);
      const bool special = (n == 0) || (code == '"') || (code == '\\') || JsonEscapesCode(code);
      if (!special)
      {
         i += n;
         continue;
      }
      out.Append(text + plain, i - plain);
      char escape[8];
      switch (code)
      {
         case '"': out.Append("\\\""); break;
         case '\\': out.Append("\\\\"); break;
         case '\n': out.Append("\\n"); break;
         case '\r': out.Append("\\r"); break;
         case '\t': out.Append("\\t"); break;
         case '\b': out.Append("\\b"); break;
         case '\f': out.Append("\\f"); break;
         default:
            snprintf(escape, sizeof(escape), "\\u%04X", (unsigned int) ((n == 0) ? 0xFFFD : code));
            out.Append(escape);
            break;
      }
      i += (n == 0) ? 1 : n;
      plain = i;
   }
   out.Append(text + plain, length - plain);
   out.Append('"');
}

static void AppendPayloadJsonAt(const Message & payload, OutputLine & out, int depth);

// One value of a field as JSON.
static void AppendValueJson(
   const Message & m, const String & name, uint32 type, uint32 index, OutputLine & out, int depth)
{
   char number[64];
   if (FormatNumber(m, name, type, index, number, sizeof(number)))
   {
      // JSON has no form for an infinity or a NaN.
      const bool finite = (!IsRealType(type)) || isfinite(strtod(number, nullptr));
      out.Append(finite ? number : "null");
      return;
   }
   switch (type)
   {
      case TYPE_STRING: {
         const char * text = nullptr;
         if (m.FindString(name, index, &text) != B_NO_ERROR) break;
         AppendJsonString(text, (uint32) strlen(text), out);
         return;
      }
      case TYPE_POINT:
      case TYPE_RECT: {
         Point p;
         Rect r;
         const bool isPoint = (type == TYPE_POINT);
         if ((isPoint ? m.FindPoint(name, index, p) : m.FindRect(name, index, r)) != B_NO_ERROR) break;
         const float values[4] = {isPoint ? p.x() : r[0], isPoint ? p.y() : r[1], r[2], r[3]};
         out.Append('[');
         for (int i = 0; i < (isPoint ? 2 : 4); i++)
         {
            if (i > 0) out.Append(',');
            FormatReal(values[i], true, number, sizeof(number));
            out.Append(isfinite(values[i]) ? number : "null");
         }
         out.Append(']');
         return;
      }
      case TYPE_MESSAGE: {
         Ref<Message> nested;
         if ((m.FindMessage(name, index, nested) != B_NO_ERROR) || (nested() == nullptr)) break;
         if (depth + 1 < _maxNesting) AppendPayloadJsonAt(*nested(), out, depth + 1);
         else out.Append("{}");
         return;
      }
      default: {
         const uint8 * bytes = nullptr;
         uint32 count = 0;
         if (!FindBytes(m, name, type, index, bytes, count)) break;
         static const char hex[] = "0123456789abcdef";
         out.Append('"');
         char * to = out.Reserve(count * 2);
         if (to == nullptr) return;
         for (uint32 i = 0; i < count; i++)
         {
            *to++ = hex[bytes[i] >> 4];
            *to++ = hex[bytes[i] & 0x0F];
         }
         out.Commit(to);
         out.Append('"');
         return;
      }
   }
   out.Append("null");
}

static void AppendPayloadJsonAt(const Message & payload, OutputLine & out, int depth)
{
   out.Append('{');
   bool first = true;
   for (const char * nameText : payload.FieldNames())
   {
      const String name(nameText);
      uint32 type = 0, count = 0;
      if (payload.GetInfo(name, &type, &count) != B_NO_ERROR) continue;
      if (!first) out.Append(',');
      first = false;
      AppendJsonString(nameText, (uint32) strlen(nameText), out);
      out.Append(":{\"type\":");
      const char * typeName = TypeName(type);
      char code[5];
      if (typeName == nullptr)
      {
         for (int i = 0; i < 4; i++) code[i] = (char) (type >> (24 - 8 * i));
         code[4] = '\0';
      }
      AppendJsonString(
         (typeName != nullptr) ? typeName : code, (uint32) strlen((typeName != nullptr) ? typeName : code), out);
      out.Append(",\"values\":[");
      for (uint32 i = 0; i < count; i++)
      {
         if (i > 0) out.Append(',');
         AppendValueJson(payload, name, type, i, out, depth);
      }
      out.Append("]}");
   }
   out.Append('}');
}

void AppendPayloadJson(const Message & payload, OutputLine & out)
{
   AppendPayloadJsonAt(payload, out, 0);
}

// ---- The run ----------------------------------------------------------------------------

// Prints what the client delivers, a line at a time, as the modes ask; notes the end of the
// conversation it waits for.
class HubModePrinter : public NodeClientHandler {
public:
   explicit HubModePrinter(const NodePeekOptions & options)
      : _options(options), _heard(false), _answered(false), _refused(false)
   {}

   void NodeEventReceived(const NodeEvent & event) override
   {
      _heard = true;
      switch (event.type)
      {
         case NODE_EVENT_LISTED: PrintNode(nullptr, "listed", event.path, event.payload()); break;
         case NODE_EVENT_APPEARED: PrintNode("+", "appeared", event.path, event.payload()); break;
         case NODE_EVENT_CHANGED: PrintNode("+", "changed", event.path, event.payload()); break;
         case NODE_EVENT_GONE: PrintNode("-", "gone", event.path, nullptr); break;
         case NODE_EVENT_SYNCED:
            if (_options.json) PrintLine("{\"event\":\"synced\"}", 18);
            break;
      }
   }

   void QueryResultReceived(const Message & result) override
   {
      _heard = true;
      for (const char * name : result.FieldNames(TYPE_MESSAGE))
      {
         Ref<Message> payload;
         (void) result.FindMessage(String(name), 0, payload);
         PrintNode(nullptr, nullptr, String(name), payload());
      }
   }

   void RequestAnswered(const NodeRequestResult & result) override
   {
      _heard = true;
      if (result.type == NODE_REQUEST_SYNC) return;  // a keep-alive
      _answered = true;
      _refused = (result.status != B_NO_ERROR);
      _error = result.error;
      if ((result.status == B_NO_ERROR) && (result.type == NODE_REQUEST_STATUS) && (result.reply() != nullptr))
      {
         PrintCounters(*result.reply());
      }
   }

   // Whether any message of the server's has been delivered.
   bool Heard() const { return _heard; }
   bool Answered() const { return _answered; }
   bool Refused() const { return _refused; }
   const String & Error() const { return _error; }

private:
   // One node's line: the marker ("+", "-") before the listing line, or the JSON object with
   // the event's name (in watch mode) and the payload (when there is one to show).
   void PrintNode(const char * optMarker, const char * optEvent, const String & path, const Message * optPayload)
   {
      _line.Clear();
      if (_options.json)
      {
         _line.Append('{');
         if (_options.watch && (optEvent != nullptr))
         {
            _line.Append("\"event\":\"");
            _line.Append(optEvent);
            _line.Append("\",");
         }
         _line.Append("\"path\":");
         AppendJsonString(path(), path.Length(), _line);
         if (optPayload != nullptr)
         {
            _line.Append(",\"payload\":");
            AppendPayloadJson(*optPayload, _line);
         }
         _line.Append('}');
      }
      else
      {
         if (optMarker != nullptr) _line.Append(optMarker);
         char * to = _line.Reserve(path.Length() * 4);
         if (to != nullptr) _line.Commit(FormatPathBytes(path(), path.Length(), to));
         if (_options.values && (optPayload != nullptr) && (!optPayload->IsEmpty()))
         {
            _line.Append("  ");
            AppendPayloadText(*optPayload, _line);
         }
      }
      if (!_line.Failed()) PrintLine(_line.Bytes(), _line.Length());
   }

   // The counters, one "name value" a line (--json: one object).
   void PrintCounters(const Message & counters)
   {
      if (_options.json)
      {
         // One object, each counter a member holding its number.
         _line.Clear();
         _line.Append('{');
         bool first = true;
         for (const char * name : counters.FieldNames())
         {
            uint32 type = 0;
            if (counters.GetInfo(String(name), &type) != B_NO_ERROR) continue;
            if (!first) _line.Append(',');
            first = false;
            AppendJsonString(name, (uint32) strlen(name), _line);
            _line.Append(':');
            AppendValueJson(counters, String(name), type, 0, _line, 0);
         }
         _line.Append('}');
         if (!_line.Failed()) PrintLine(_line.Bytes(), _line.Length());
         return;
      }
      for (const char * name : counters.FieldNames())
      {
         _line.Clear();
         AppendEscapedText(name, (uint32) strlen(name), false, _line);
         _line.Append(' ');
         // A counter is one int64; anything else is shown as --values shows a field's value.
         int64 value = 0;
         char number[32];
         if (counters.FindInt64(String(name), 0, value) == B_NO_ERROR)
         {
            snprintf(number, sizeof(number), "%lld", (long long) value);
            _line.Append(number);
         }
         else
         {
            Message one;
            if (counters.CopyName(String(name), one) == B_NO_ERROR) AppendPayloadText(one, _line);
         }
         if (!_line.Failed()) PrintLine(_line.Bytes(), _line.Length());
      }
   }

   // Hands a line and its line end to stdio; a failure is found by the next flush.
   static void PrintLine(const char * bytes, uint32 length)
   {
      if (fwrite(bytes, 1, length, stdout) == length) (void) fputc('\n', stdout);
   }

   const NodePeekOptions & _options;
   OutputLine _line;
   bool _heard;
   bool _answered;
   bool _refused;
   String _error;
};

// How the wait of a hub mode ended.
enum HubWaitEnd { HUB_WAIT_ANSWERED = 0, HUB_WAIT_STOPPED, HUB_WAIT_TIMED_OUT, HUB_WAIT_CUT, HUB_WAIT_OUTPUT_FAILED };

// Pumps the client until the printer has its answer (untilAnswered), a stop signal comes (only
// when the stop signals were installed), the deadline passes or the connection ends, flushing
// standard output after each pass.
static HubWaitEnd Serve(
   NodeClient & client, const HubModePrinter & printer, bool untilAnswered, const NodePeekDeadline & deadline)
{
   const int stopSocket = GetStopSignalSocket();
   uint64 keepAliveAt = GetMonotonicMicros() + NODE_CLIENT_KEEPALIVE_MICROS;
   while (true)
   {
      if (untilAnswered && printer.Answered()) return HUB_WAIT_ANSWERED;
      if (!client.IsConnected()) return HUB_WAIT_CUT;  // also when it went behind the answer
      if ((stopSocket >= 0) && (TakeStopSignal() != 0)) return HUB_WAIT_STOPPED;
      uint64 left = deadline.GetRemainingMicros();
      if (left == 0) return HUB_WAIT_TIMED_OUT;
      // A watch that sees no change for a long time still sends now and then, so that the
      // server's idle timeout does not drop it.
      if (!untilAnswered)
      {
         const uint64 now = GetMonotonicMicros();
         if ((now >= keepAliveAt) && (client.SendSyncRequest() == B_NO_ERROR))
         {
            keepAliveAt = now + NODE_CLIENT_KEEPALIVE_MICROS;
         }
         if (keepAliveAt - now < left) left = (keepAliveAt > now) ? keepAliveAt - now : 0;
      }

      struct pollfd fds[2];
      fds[0].fd = client.GetSocket();
      fds[0].events = (short) (POLLIN | (client.WantsToWrite() ? POLLOUT : 0));
      fds[0].revents = 0;
      fds[1].fd = stopSocket;
      fds[1].events = POLLIN;
      fds[1].revents = 0;
      const int ready =
         poll(fds, (stopSocket >= 0) ? 2 : 1, (left == NORVEX_TIME_NEVER) ? -1 : GetPollTimeoutMillis(left));
      if ((ready < 0) && (errno != EINTR)) return HUB_WAIT_CUT;
      const bool cut = (fds[0].revents != 0) && (client.Pump() != B_NO_ERROR);
      if (FlushStandardOutput() != B_NO_ERROR) return HUB_WAIT_OUTPUT_FAILED;
      if (cut) return (untilAnswered && printer.Answered()) ? HUB_WAIT_ANSWERED : HUB_WAIT_CUT;
   }
}

int RunNodePeekHubMode(int s, const NodePeekCommandLine & commandLine, const NodePeekDeadline & deadline,
   const TLSContextRef & optTLSContext, const char * peerText)
{
   const NodePeekOptions & options = commandLine.options;
   // The connection line is written first: if it cannot be, nothing is sent.
   if (FlushStandardOutput() != B_NO_ERROR)
   {
      CloseSocket(s);
      ReportStandardOutputFailure();
      return NODEPEEK_EXIT_OUTPUT_FAILED;
   }
   // Kept beyond the client's own hold on it, for the cause of a failure after the client let go.
   Ref<TLSSocketDataIO> tls;
   if (optTLSContext)
   {
      const int status = StartNodePeekTLS(optTLSContext, s, peerText, commandLine.arguments.host, deadline, tls);
      if (status >= 0) return status;
   }
   // A watch runs until it is stopped; a stop signal is then its normal end.
   if (options.watch && (InstallStopSignalHandlers() != B_NO_ERROR)) return NODEPEEK_EXIT_INCOMPLETE;

   NodeClient client;
   HubModePrinter printer(options);
   client.SetHandler(&printer);
   String pattern;
   status_t sent = tls ? client.AdoptTLS(tls) : client.Adopt(s);
   if ((sent == B_NO_ERROR) && (!options.status))
   {
      if (options.pattern != nullptr) pattern = options.pattern;
      else sent = MakeNodePathPattern(commandLine.arguments.nodeName, pattern);
      if ((sent == B_NO_ERROR) && (options.pattern != nullptr) && (pattern.Length() != strlen(options.pattern)))
         sent = B_ERROR;
   }
   if (sent == B_NO_ERROR)
   {
      if (options.status) sent = client.SendStatusRequest();
      else sent = options.watch ? client.SendWatch(pattern()) : client.SendQuery(pattern());
   }
   if (sent != B_NO_ERROR)
   {
      LogTime(LOG_ERROR, "nodepeek: could not start the query!\n");
      return NODEPEEK_EXIT_INCOMPLETE;
   }

   HubWaitEnd end = Serve(client, printer, true, deadline);
   if ((end == HUB_WAIT_CUT) && tls && (!printer.Heard()))
   {
      // Under TLS 1.3 a server that refuses the client's certificate says so only now.
      if (tls->GetErrorText().Length() > 0) ReportClientTLSFailure("nodepeek", peerText, tls->GetErrorText().Cstr());
      return NODEPEEK_EXIT_NO_CONNECTION;
   }
   if ((end == HUB_WAIT_ANSWERED) && printer.Refused())
   {
      LogTime(LOG_ERROR, "nodepeek: the server refused the %s: ",
         options.status ? "status request" : (options.watch ? "watch" : "query"));
      OutputLine reason;
      AppendEscapedText(printer.Error()(), printer.Error().Length(), false, reason);
      reason.Append('\n');
      reason.Append('\0');
      Log(LOG_ERROR, "%s", reason.Failed() ? "\n" : reason.Bytes());
      return (FlushStandardOutput() == B_NO_ERROR) ? NODEPEEK_EXIT_INCOMPLETE : NODEPEEK_EXIT_OUTPUT_FAILED;
   }
   if ((end == HUB_WAIT_ANSWERED) && options.watch) end = Serve(client, printer, false, deadline);

   switch (end)
   {
      case HUB_WAIT_ANSWERED:
      case HUB_WAIT_STOPPED: break;
      case HUB_WAIT_TIMED_OUT: deadline.LogExpiry(); break;
      case HUB_WAIT_CUT:
         LogTime(LOG_ERROR, "TCP connection was cut prematurely!\n");
         if (tls && (tls->GetErrorText().Length() > 0))
         {
            ReportClientTLSFailure("nodepeek", peerText, tls->GetErrorText().Cstr());
         }
         break;
      case HUB_WAIT_OUTPUT_FAILED: ReportStandardOutputFailure(); return NODEPEEK_EXIT_OUTPUT_FAILED;
   }
   if (FlushStandardOutput() != B_NO_ERROR)
   {
      ReportStandardOutputFailure();
      return NODEPEEK_EXIT_OUTPUT_FAILED;
   }
   switch (end)
   {
      case HUB_WAIT_TIMED_OUT: return NODEPEEK_EXIT_TIMED_OUT;
      case HUB_WAIT_CUT: return NODEPEEK_EXIT_INCOMPLETE;
      default: return NODEPEEK_EXIT_COMPLETE;
   }
}

}  // namespace norvex
