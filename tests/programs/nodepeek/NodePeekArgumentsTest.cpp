/*
 * Checks how nodepeek's command line becomes settings, at three depths: the port text alone, the
 * positional host, port and node name, and the whole line with its options. Tables pair the words
 * typed with the fields or the error text expected. Options are read first, and the first word
 * that is not one makes the rest positional, under the same port rule. Host, pattern and node name
 * come back as plain pointers, so the tests keep the argument texts alive while they look at the
 * result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "programs/nodepeek/NodePeek.h"

using namespace norvex;

TEST(NodePeekArguments, PortTextFollowsAtoiThenZeroThenLow16Bits)
{
   // The order of the steps shows at 65536: it is not zero when the default is chosen, so it ends
   // as port 0, not 2960. 70000 keeps its low 16 bits, 70000 - 65536 = 4464. Text with no number
   // at its start reads as 0 and so gives 2960.
   const struct {
      const char * text;
      uint16 port;
   } cases[] = {
      {"2960", 2960},
      {"0", 2960},
      {"abc", 2960},
      {"", 2960},
      {"70000", 4464},
      {"-1", 65535},
      {"65536", 0},
      {"2961xyz", 2961},
      {"  80", 80},
      {"+81", 81},
   };
   for (const auto & c : cases) EXPECT_EQ(c.port, ParseNodePeekPort(c.text)) << "text '" << c.text << "'";
}

TEST(NodePeekArguments, DefaultsAndExtraArguments)
{
   char prog[] = "nodepeek", host[] = "10.0.0.1", port[] = "1234", name[] = "foo", extra[] = "bar";
   char * none[] = {prog};
   NodePeekArguments a = ParseNodePeekArguments(1, none);
   EXPECT_STREQ("localhost", a.host);
   EXPECT_EQ(2960, a.port);
   EXPECT_EQ(nullptr, a.nodeName);

   // One word more than is used: host, port and name must come out as if bar were not there.
   char * all[] = {prog, host, port, name, extra};
   a = ParseNodePeekArguments(5, all);
   EXPECT_STREQ("10.0.0.1", a.host);
   EXPECT_EQ(1234, a.port);
   EXPECT_STREQ("foo", a.nodeName);
}

namespace {

// Parses "nodepeek" followed by args; the texts live as long as args.
NodePeekCommandLine Parse(std::vector<std::string> & args)
{
   // The array goes away on return but the strings it points into do not, so args must outlive the
   // result. An empty argument works too, as &a[0] is then its terminating zero.
   std::vector<char *> argv = {const_cast<char *>("nodepeek")};
   for (std::string & a : args) argv.push_back(&a[0]);
   return ParseNodePeekCommandLine((int) argv.size(), argv.data());
}

std::string Text(const char * text)
{
   // Lets EXPECT_EQ compare contents, not addresses, and keeps null apart from empty: --pattern=
   // gives an empty pattern, no --pattern gives null.
   return (text != nullptr) ? text : "(null)";
}

}  // namespace

TEST(NodePeekCommandLine, OptionsComeFirstAndThePositionalArgumentsFollowAsEver)
{
   const uint64 never = NORVEX_TIME_NEVER;
   // In the second row h ends the options, so -q is the port text, which holds no number and gives
   // 2960. Timeouts are seconds turned into microseconds: 1.5 gives 1500000, and digits past the
   // sixth decimal are dropped, not rounded, so 999999999.99999999 gives 999999999999999. A
   // repeated timeout replaces the earlier one, and --pattern takes the next word even if it looks
   // like an option.
   const struct {
      std::vector<std::string> args;
      uint64 timeoutMicros;
      const char * pattern;
      bool quiet;
      const char * host;
      uint16 port;
      const char * nodeName;
   } cases[] = {
      {{}, never, nullptr, false, "localhost", 2960, nullptr},
      {{"h", "-q", "-t"}, never, nullptr, false, "h", 2960, "-t"},  // no option first: none at all
      {{"-q", "h", "-1", "n"}, never, nullptr, true, "h", 65535, "n"},
      {{"--quiet", "--", "-h", "80"}, never, nullptr, true, "-h", 80, nullptr},
      {{"--"}, never, nullptr, false, "localhost", 2960, nullptr},
      {{"-t", "1.5", "h"}, 1500000, nullptr, false, "h", 2960, nullptr},
      {{"--timeout=0.000001"}, 1, nullptr, false, "localhost", 2960, nullptr},
      {{"-t", "2."}, 2000000, nullptr, false, "localhost", 2960, nullptr},
      {{"-t", ".25"}, 250000, nullptr, false, "localhost", 2960, nullptr},
      {{"-t", "007"}, 7000000, nullptr, false, "localhost", 2960, nullptr},
      {{"-t", "999999999.99999999"}, 999999999999999ull, nullptr, false, "localhost", 2960, nullptr},
      {{"-t", "5", "--timeout", "7"}, 7000000, nullptr, false, "localhost", 2960, nullptr},
      {{"--pattern", "/*", "h", "1"}, never, "/*", false, "h", 1, nullptr},
      {{"--pattern", "-q"}, never, "-q", false, "localhost", 2960, nullptr},
      {{"--pattern="}, never, "", false, "localhost", 2960, nullptr},
      {{"--pattern=a=b"}, never, "a=b", false, "localhost", 2960, nullptr},
   };
   for (const auto & c : cases)
   {
      // A copy, since Parse needs strings it can point to as writable; it must stay in scope until
      // the last check on cl.
      std::vector<std::string> args = c.args;
      std::string trace;
      for (const std::string & a : args) trace += "'" + a + "' ";
      SCOPED_TRACE(trace);
      const NodePeekCommandLine cl = Parse(args);
      ASSERT_EQ(NODEPEEK_RUN, cl.command) << cl.problem;
      EXPECT_EQ(c.timeoutMicros, cl.options.timeoutMicros);
      EXPECT_EQ(Text(c.pattern), Text(cl.options.pattern));
      EXPECT_EQ(c.quiet, cl.options.quiet);
      EXPECT_STREQ(c.host, cl.arguments.host);
      EXPECT_EQ(c.port, cl.arguments.port);
      EXPECT_EQ(Text(c.nodeName), Text(cl.arguments.nodeName));
   }
}

TEST(NodePeekCommandLine, HelpVersionAndMissingValuesEndTheReading)
{
   // Words are judged from left to right and the first that settles the outcome wins: --help
   // before --bogus gives help, --bogus before --help gives the error.
   const struct {
      std::vector<std::string> args;
      NodePeekCommand command;
      std::string problem;
   } cases[] = {
      {{"-h"}, NODEPEEK_HELP, ""}, {{"-q", "--help", "--bogus"}, NODEPEEK_HELP, ""},
      {{"--version", "-t", "0"}, NODEPEEK_VERSION, ""},
      {{"--bogus", "--help"}, NODEPEEK_BAD_COMMAND_LINE,
         "nodepeek: unknown option '--bogus' (nodepeek --help lists the options)\n"},
      {{"-t"}, NODEPEEK_BAD_COMMAND_LINE, "nodepeek: option '-t' needs a value\n"},
      {{"-q", "--pattern"}, NODEPEEK_BAD_COMMAND_LINE, "nodepeek: option '--pattern' needs a value\n"},
      {{"h", "--help"}, NODEPEEK_RUN, ""},  // a host first: the rest is positional
   };
   for (const auto & c : cases)
   {
      std::vector<std::string> args = c.args;
      const NodePeekCommandLine cl = Parse(args);
      EXPECT_EQ(c.command, cl.command) << c.args[0];
      EXPECT_EQ(c.problem, cl.problem) << c.args[0];
   }
}

TEST(NodePeekCommandLine, HubModesAreFlagsThatTheStatusModeStandsApartFrom)
{
   const struct {
      std::vector<std::string> args;
      bool watch, values, json, status, quiet;
      std::string problem;
   } cases[] = {
      {{"--watch", "h", "1", "n"}, true, false, false, false, false, ""},
      {{"--values", "--json", "--watch"}, true, true, true, false, true, ""},  // --json is quiet
      {{"--status", "-q", "h"}, false, false, false, true, true, ""},
      {{"--status", "--json"}, false, false, true, true, true, ""},
      {{"h", "--watch"}, false, false, false, false, false, ""},  // a host first: positional as ever
      {{"--watch=1"}, false, false, false, false, false, "nodepeek: option '--watch' takes no value\n"},
      {{"--status", "h", "1", "n"}, false, false, false, true, false,
         "nodepeek: --status takes no --watch, --values, --pattern or node name\n"},
      {{"--status", "--pattern", "/*"}, false, false, false, true, false,
         "nodepeek: --status takes no --watch, --values, --pattern or node name\n"},
      {{"--status", "--watch"}, true, false, false, true, false,
         "nodepeek: --status takes no --watch, --values, --pattern or node name\n"},
      // Every mode speaks TLS when asked to.
      {{"--tls", "--values"}, false, true, false, false, false, ""},
      {{"--ca", "ca.pem", "--watch"}, true, false, false, false, false, ""},
      {{"--status", "--cert", "c.pem", "--key", "c.key"}, false, false, false, true, false, ""},
   };
   for (const auto & c : cases)
   {
      std::vector<std::string> args = c.args;
      const NodePeekCommandLine cl = Parse(args);
      EXPECT_EQ(c.problem, cl.problem) << c.args[0];
      EXPECT_EQ(c.problem.empty() ? NODEPEEK_RUN : NODEPEEK_BAD_COMMAND_LINE, cl.command) << c.args[0];
      // The flags of a refused line are not compared, so watch in the row of --status with --watch
      // has no effect.
      if (!c.problem.empty()) continue;
      EXPECT_EQ(c.watch, cl.options.watch) << c.args[0];
      EXPECT_EQ(c.values, cl.options.values) << c.args[0];
      EXPECT_EQ(c.json, cl.options.json) << c.args[0];
      EXPECT_EQ(c.status, cl.options.status) << c.args[0];
      EXPECT_EQ(c.quiet, cl.options.quiet) << c.args[0];
      EXPECT_EQ(c.watch || c.values || c.json || c.status, NodePeekUsesHubMode(cl.options)) << c.args[0];
      bool tls = false;
      // The table has no column for TLS. The expected value comes from the words themselves:
      // --tls, --ca or --cert is each enough to turn it on.
      for (const std::string & a : c.args) tls = tls || (a == "--tls") || (a == "--ca") || (a == "--cert");
      EXPECT_EQ(tls, cl.options.tls) << c.args[0];
   }
}
