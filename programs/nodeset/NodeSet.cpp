/*
 * Turns the argument vector into a NodeSetCommandLine, then carries that out as one blocking,
 * single-threaded run against a node hub. Parsing copies no argument text: host, patterns and node
 * arguments remain pointers into argv, which must outlive the run. The run connects (plain or
 * TLS), sends one set request followed by the removes in order, prints the home path and then sits
 * in a poll loop. A single deadline covers connecting and the requests, while the hold afterwards
 * has no limit. A failed step ends the run with its own exit status, so later steps can rely on
 * the earlier ones having succeeded.
 */
#include "programs/nodeset/NodeSet.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "norvex/client/NodeClient.h"
#include "norvex/log/SysLog.h"
#include "norvex/net/SocketHelpers.h"
#include "norvex/nodequery/NodeQuery.h"
#include "norvex/platform/MonotonicClock.h"
#include "norvex/server/StopSignals.h"
#include "programs/nodepeek/NodePeek.h"
#include "programs/nodepeek/NodeWatch.h"

namespace norvex {

// ---- Command line -----------------------------------------------------------------------

const char * GetNodeSetUsage()
{
   // The limit of 16 removes and the port 2960 are plain text here, so a change to
   // NODESET_MAX_REMOVES or the default port has to be repeated by hand.
   return "usage: nodeset [OPTIONS] [host [port]] NAME[=VALUE]...\n"
          "       nodeset -h | --help | --version\n"
          "\n"
          "Publishes the nodes NAME (with the text VALUE as payload) under this session's\n"
          "home on a node hub, prints the home path, and keeps the session, so the nodes\n"
          "live, until standard input ends or SIGINT, SIGTERM or SIGHUP comes; then they go.\n"
          "\n"
          "  host   IPv4 or IPv6 address (such as ::1), or host name (default:\n"
          "         localhost); the first argument is the host when it holds no '='\n"
          "         and more follow\n"
          "  port   TCP port (default: 2960); the argument after the host is the port\n"
          "         when it is all digits and more follow\n"
          "  NAME   a path below the home, such as status or web/load\n"
          "\n"
          "Options, only before the host (-- ends them):\n"
          "  -t, --timeout SECONDS  give up when connecting and setting take longer\n"
          "                         (a number above 0; fractions allowed)\n"
          "  --remove PATTERN       after setting, remove the nodes below the home that\n"
          "                         match PATTERN (may be given up to 16 times)\n"
          "  -q, --quiet            only the home path on standard output; the lines\n"
          "                         about a failure go to standard error\n"
          "  --tls                  speak TLS, verifying the server's certificate against\n"
          "                         the system's CAs and the host name\n"
          "  --ca FILE              trust the CAs in FILE instead (implies --tls)\n"
          "  --cert FILE, --key FILE  the client's certificate and key (implies --tls)\n"
          "  -h, --help             print this text\n"
          "  --version              print the version\n"
          "\n"
          "Exit status: 0 the nodes were held until standard input ended or a signal;\n"
          "1 the server refused a request, or the connection ended; 2 a bad command\n"
          "line; 3 standard output could not be written; 4 the time limit ran out;\n"
          "10 no connection was made (also when TLS verification failed, or the server\n"
          "refused the certificate).\n"
          "\n"
          "Example: tail -f /dev/null | nodeset localhost 2960 web/status=up &\n";
}

// Makes the command line a bad one, with the line "nodeset: PROBLEM 'ARGUMENT'HINT" (the
// argument, when given, is its first argumentLength bytes, and no more than 64 of them).
static NodeSetCommandLine & BadCommandLine(NodeSetCommandLine & cl, const char * problem,
   const char * optArgument = nullptr, size_t argumentLength = 0, const char * hint = "")
{
   cl.command = NODESET_BAD_COMMAND_LINE;
   // The length is capped before the cast because the precision of %.*s is an int. The argument
   // need not end at that length: for --quiet=1 the caller passes 7, and the message quotes just
   // --quiet.
   const int shown = (int) ((argumentLength < 64) ? argumentLength : 64);
   const bool quoted = (optArgument != nullptr);
   // Without an argument the precision is 0 and the text empty, so a null pointer never reaches
   // the format. snprintf cuts whatever does not fit in cl.problem.
   snprintf(cl.problem, sizeof(cl.problem), "nodeset: %s%s%.*s%s%s\n", problem, quoted ? " '" : "", shown,
      quoted ? optArgument : "", quoted ? "'" : "", hint);
   return cl;
}

static bool IsAllDigits(const char * text)
{
   // Empty text is no number. An empty argument after the host therefore stays among the nodes,
   // where the name check refuses it.
   if (*text == '\0') return false;
   for (; *text != '\0'; text++)
   {
      if ((*text < '0') || (*text > '9')) return false;
   }
   return true;
}

// Works in one pass over the options, then splits what is left by count and content. The first
// problem found is the one reported.
NodeSetCommandLine ParseNodeSetCommandLine(int argc, char ** argv)
{
   NodeSetCommandLine cl;
   cl.port = NODE_QUERY_DEFAULT_PORT;
   int next = 1;
   // A lone "-" also enters this loop and is refused as an unknown option. After "--" a node name
   // may start with '-'.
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
      // For --timeout=5 the name is the 9 bytes before '=' and the value is "5". Short options are
      // not split, so -t=5 is looked up whole and is unknown.
      const size_t nameLength = (equals != nullptr) ? (size_t) (equals - arg) : strlen(arg);
      const auto is = [&](const char * name) {
         // The lengths are compared first because arg may go on past the name with =VALUE, and a
         // mere prefix of an option must not match.
         return (strlen(name) == nameLength) && (strncmp(arg, name, nameLength) == 0);
      };
      const bool takesValue = is("-t") || is("--timeout") || is("--remove") || IsClientTLSFileOption(arg, nameLength);
      const bool isFlag =
         is("-h") || is("--help") || is("--version") || is("-q") || is("--quiet") || IsClientTLSFlag(arg, nameLength);
      if ((!takesValue) && (!isFlag))
         return BadCommandLine(cl, "unknown option", arg, strlen(arg), " (nodeset --help lists the options)");
      if (isFlag && (equals != nullptr)) return BadCommandLine(cl, "option", arg, nameLength, " takes no value");
      const char * value = nullptr;
      if (takesValue)
      {
         // In the separate form the next argument is consumed whatever it looks like: --remove
         // --quiet takes "--quiet" as the pattern. The extra step of next keeps the loop from
         // reading the value as an option.
         if (equals != nullptr) value = equals + 1;
         else if (next + 1 < argc) value = argv[++next];
         else return BadCommandLine(cl, "option", arg, nameLength, " needs a value");
      }

      if (is("-h") || is("--help"))
      {
         // Returns at once, so later arguments and the combination of TLS options go unchecked,
         // whereas a bad option before this one has already been reported.
         cl.command = NODESET_HELP;
         return cl;
      }
      if (is("--version"))
      {
         cl.command = NODESET_VERSION;
         return cl;
      }
      if (is("-q") || is("--quiet")) cl.quiet = true;
      else if (IsClientTLSFlag(arg, nameLength) || IsClientTLSFileOption(arg, nameLength))
      {
         SetClientTLSOption(arg, nameLength, value, cl.tls);
      }
      else if (is("--remove"))
      {
         // Tested before storing, since removes is a fixed array.
         if (cl.numRemoves >= NODESET_MAX_REMOVES) return BadCommandLine(cl, "too many --remove options");
         cl.removes[cl.numRemoves++] = value;
      }
      else if (ParseTimeoutSeconds(value, cl.timeoutMicros) != B_NO_ERROR)
      {
         return BadCommandLine(cl, "bad number of seconds", value, strlen(value), " (a number above 0 is needed)");
      }
   }

   // Checked after the loop, because the TLS options may come in any order and can be judged
   // together only when all have been read.
   const char * tlsProblem = GetClientTLSOptionsProblem(cl.tls);
   if (tlsProblem != nullptr) return BadCommandLine(cl, tlsProblem);

   char ** positional = argv + next;
   int count = argc - next;
   // Something must always be left over as a node. With "web-01 2961" the count is 2, so web-01
   // becomes the host. The count is then 1, so 2961 is a node name and not a port.
   if ((count > 1) && (strchr(positional[0], '=') == nullptr))
   {
      cl.host = positional[0];
      positional++;
      count--;
      if ((count > 1) && IsAllDigits(positional[0]))
      {
         cl.port = ParseNodePeekPort(positional[0]);
         positional++;
         count--;
      }
   }
   if (count == 0) return BadCommandLine(cl, "no node to set (nodeset --help shows how)");
   for (int i = 0; i < count; i++)
   {
      // Runs after the host and port are taken off, so it looks at node arguments alone. "=up"
      // would otherwise become a field with an empty name.
      if ((positional[i][0] == '\0') || (positional[i][0] == '='))
         return BadCommandLine(cl, "no name in", positional[i], strlen(positional[i]));
   }
   cl.nodes = positional;
   cl.numNodes = count;
   return cl;
}

// ---- The run ----------------------------------------------------------------------------

const char * const NODESET_VALUE_FIELD = HUB_VALUE_FIELD;

// The set request's nodes: each NAME[=VALUE] as a field named NAME holding a payload with
// VALUE in its value field (none without '='); a NAME given twice takes its last value.
static status_t MakeNodes(const NodeSetCommandLine & cl, Message & outNodes)
{
   for (int i = 0; i < cl.numNodes; i++)
   {
      const char * arg = cl.nodes[i];
      const char * equals = strchr(arg, '=');
      String name;
      // The split is at the first '=': web/status=up gives the 10-byte name web/status, and a=b=c
      // gives the name a with the value b=c.
      if (name.SetText(arg, (uint32) ((equals != nullptr) ? (equals - arg) : strlen(arg))) != B_NO_ERROR)
         return B_ERROR;
      Message payload(0);
      if ((equals != nullptr) && (payload.AddString(NODESET_VALUE_FIELD, String(equals + 1)) != B_NO_ERROR))
         return B_ERROR;
      // Replacing at index 0 instead of adding keeps one payload per name when a name is repeated.
      if (outNodes.ReplaceMessage(true, name, 0, payload) != B_NO_ERROR) return B_ERROR;
   }
   return B_NO_ERROR;
}

// Writes one line and flushes; -1 when standard output failed (which is then reported).
static status_t PrintLineNow(const OutputLine & line)
{
   // stdout may buffer, so a full disk or a closed pipe may show only at the flush. The line
   // counts as written only once that has succeeded too.
   if ((fwrite(line.Bytes(), 1, line.Length(), stdout) != line.Length()) || (fputc('\n', stdout) == EOF) ||
      (FlushStandardOutput() != B_NO_ERROR))
   {
      (void) FlushStandardOutput();  // notes why, if the write did not
      ReportStandardOutputFailure("nodeset");
      return B_ERROR;
   }
   return B_NO_ERROR;
}

// How the hold ended.
enum HoldEnd { HOLD_INPUT_ENDED = 0, HOLD_STOPPED, HOLD_CUT };

// Waits until standard input ends (its bytes are read and dropped), a stop signal comes or the
// connection ends.
static HoldEnd Hold(NodeClient & client)
{
   uint64 keepAliveAt = GetMonotonicMicros() + NODE_CLIENT_KEEPALIVE_MICROS;
   while (true)
   {
      // Looked at before poll on each pass, so a signal still pending when the hold begins ends it
      // without a wait.
      if (TakeStopSignal() != 0) return HOLD_STOPPED;
      if (!client.IsConnected()) return HOLD_CUT;
      // A session that holds its nodes in silence would be taken for a dead peer by the
      // server's idle timeout; a sync request now and then tells it otherwise.
      const uint64 now = GetMonotonicMicros();
      // The next time is moved on only when the request was accepted; otherwise it is tried again
      // on the next pass.
      if ((now >= keepAliveAt) && (client.SendSyncRequest() == B_NO_ERROR))
         keepAliveAt = now + NODE_CLIENT_KEEPALIVE_MICROS;
      // The times are unsigned: once keepAliveAt has passed, a plain subtraction would wrap to a
      // huge wait instead of 0.
      const uint64 wait = (keepAliveAt > now) ? keepAliveAt - now : 0;
      struct pollfd fds[3];
      fds[0].fd = client.GetSocket();
      // POLLOUT is asked for only with output waiting. An idle socket is nearly always writable,
      // and poll would return at once over and over.
      fds[0].events = (short) (POLLIN | (client.WantsToWrite() ? POLLOUT : 0));
      // This entry only wakes poll; its result is not tested below, because TakeStopSignal at the
      // top of the loop picks the signal up.
      fds[1].fd = GetStopSignalSocket();
      fds[1].events = POLLIN;
      fds[2].fd = STDIN_FILENO;
      fds[2].events = POLLIN;
      // A poll that fails with EINTR may leave revents unwritten, and the tests below still read
      // them.
      for (struct pollfd & p : fds) p.revents = 0;
      const int ready = poll(fds, 3, GetPollTimeoutMillis(wait));
      if ((ready < 0) && (errno != EINTR)) return HOLD_CUT;
      // Tests for any event, not just POLLIN, so that a hang-up or socket error also reaches Pump.
      if ((fds[0].revents != 0) && (client.Pump() != B_NO_ERROR)) return HOLD_CUT;
      if (fds[2].revents != 0)
      {
         char buf[4096];
         const ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
         // A closed pipe can report a hang-up without POLLIN; the read then returns 0. An
         // interrupted or momentarily empty read is not the end, but other read errors count as
         // one.
         if ((n == 0) || ((n < 0) && (errno != EINTR) && (errno != EAGAIN))) return HOLD_INPUT_ENDED;
      }
   }
}

int RunNodeSet(const NodeSetCommandLine & cl)
{
   // Has to come before the first log line, or connection messages would mix with the home path on
   // standard output.
   if (cl.quiet) (void) SendConsoleLogToStandardError();
   // One deadline for the whole run: with --timeout 5 and 2 seconds spent connecting, the set and
   // the removes share the remaining 3.
   const NodePeekDeadline deadline(cl.timeoutMicros);

   NodeClient client;
   char peer[160];
   // At most 120 bytes of host, a colon, five digits and the end byte make 127, which fits in
   // peer.
   snprintf(peer, sizeof(peer), "%.120s:%u", cl.host, (unsigned int) cl.port);
   if (cl.tls.tls)
   {
      // The TLS files are read before anything is sent: a bad one is a run without a connection.
      const TLSContextRef context = MakeClientTLSContext(cl.tls, "nodeset");
      if (!context) return NODESET_EXIT_NO_CONNECTION;
      if (client.ConnectTLS(context, cl.host, cl.port, deadline.GetRemainingMicros()) != B_NO_ERROR)
      {
         switch (client.GetLastFailure())
         {
            case CLIENT_FAILURE_TIMED_OUT: deadline.LogExpiry("nodeset"); return NODESET_EXIT_TIMED_OUT;
            case CLIENT_FAILURE_TLS_FAILED: ReportClientTLSFailure("nodeset", peer, client.GetLastError()()); break;
            default:
               fprintf(stderr, "nodeset: cannot connect to [%s]: %s\n", peer, client.GetLastError()());
               fflush(stderr);
               break;
         }
         return NODESET_EXIT_NO_CONNECTION;
      }
   }
   else
   {
      // As nodepeek: the attempt is logged (quiet: only a failure); without a connection there
      // is nothing of our own to say unless the time ran out.
      bool timedOut = false;
      const int s = ConnectWithTimeout(cl.host, cl.port, "nodeset", cl.quiet, deadline.GetRemainingMicros(), &timedOut);
      if (s < 0)
      {
         if (!timedOut) return NODESET_EXIT_NO_CONNECTION;
         deadline.LogExpiry("nodeset");
         return NODESET_EXIT_TIMED_OUT;
      }
      // Unwritable output is found here, before any node has been published.
      if (FlushStandardOutput() != B_NO_ERROR)
      {
         // No client has adopted the socket yet, so it must be closed by hand.
         CloseSocket(s);
         ReportStandardOutputFailure("nodeset");
         return NODESET_EXIT_OUTPUT_FAILED;
      }
      if (client.Adopt(s) != B_NO_ERROR)
      {
         LogTime(LOG_ERROR, "nodeset: could not send the nodes!\n");
         return NODESET_EXIT_FAILED;
      }
   }

   Message nodes;
   // The handlers go in before the first request, so that a stop signal can end the hold in an
   // orderly way once nodes exist.
   if ((InstallStopSignalHandlers() != B_NO_ERROR) || (MakeNodes(cl, nodes) != B_NO_ERROR))
   {
      LogTime(LOG_ERROR, "nodeset: could not send the nodes!\n");
      return NODESET_EXIT_FAILED;
   }

   // One request at a time, each answered within what is left of the time limit.
   for (int i = -1; i < cl.numRemoves; i++)
   {
      const bool isSet = (i < 0);
      const uint64 left = deadline.GetRemainingMicros();
      if (((isSet ? client.SetNodes(nodes, left) : client.RemoveNodes(cl.removes[i], left))) == B_NO_ERROR) continue;
      switch (client.GetLastFailure())
      {
         case CLIENT_FAILURE_TIMED_OUT: deadline.LogExpiry("nodeset"); return NODESET_EXIT_TIMED_OUT;
         // The request failed but the connection did not, which means that the server answered
         // with a refusal.
         case CLIENT_FAILURE_NONE: {
            // The server's reason, escaped as every text from it is.
            OutputLine reason;
            AppendEscapedText(client.GetLastError()(), client.GetLastError().Length(), false, reason);
            // The line is kept by length, while the %s below needs an end byte.
            reason.Append('\0');
            LogTime(LOG_ERROR, "nodeset: the server refused the %s: %s\n", isSet ? "set" : "remove",
               reason.Failed() ? "" : reason.Bytes());
            return NODESET_EXIT_FAILED;
         }
         case CLIENT_FAILURE_DISCONNECTED:
            // Under TLS 1.3 a server that refuses the client's certificate says so only now,
            // before any answer: as nodepeek, that is a TLS failure, not a cut connection.
            if (isSet && cl.tls.tls)
            {
               const char * cause = client.GetLastError()();
               static const char disconnected[] = "disconnected: ";
               // sizeof counts the end byte, hence the - 1: 14 bytes are compared and skipped, and
               // the report names the bare cause.
               if (strncmp(cause, disconnected, sizeof(disconnected) - 1) == 0) cause += sizeof(disconnected) - 1;
               ReportClientTLSFailure("nodeset", peer, cause);
               return NODESET_EXIT_NO_CONNECTION;
            }
            LogTime(LOG_ERROR, "TCP connection was cut prematurely!\n");
            return NODESET_EXIT_FAILED;
         default: LogTime(LOG_ERROR, "TCP connection was cut prematurely!\n"); return NODESET_EXIT_FAILED;
      }
   }

   OutputLine home;
   AppendEscapedText(client.GetHomePath()(), client.GetHomePath().Length(), false, home);
   // Printed only after the set and all removes succeeded, so whoever reads the path can take it
   // as the sign that the nodes are in place.
   if (home.Failed() || (PrintLineNow(home) != B_NO_ERROR)) return NODESET_EXIT_OUTPUT_FAILED;

   // End of input and a stop signal are both normal ends with status 0; a lost connection is the
   // one failure of the hold.
   if (Hold(client) == HOLD_CUT)
   {
      LogTime(LOG_ERROR, "nodeset: the connection ended; the nodes are gone\n");
      return NODESET_EXIT_FAILED;
   }
   return NODESET_EXIT_DONE;
}

}  // namespace norvex
