// The real nodepeek binary's connection stage, run as a separate process against loopback ports.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "norvex/client/NodePeek.h"
#include "norvex/net/SocketHelpers.h"
#include "support/RefusedPort.h"
#include "support/RunProgram.h"
#include "norvex/support/Version.h"

using namespace norvex;
using testsupport::ProgramResult;
using testsupport::RefusedPort;

namespace {

// Runs nodepeek with the given arguments to its end.
ProgramResult RunNodePeek(const std::vector<std::string> & args)
{
   std::vector<std::string> argv = {NODEPEEK_PATH};
   argv.insert(argv.end(), args.begin(), args.end());
   return testsupport::RunProgram(argv);
}

// Regex text, hence the escaped brackets. It matches a preamble such as "[I 03/14 09:26:53] ",
// trailing space included, whatever the time of the run.
const std::string kPreamble = "\\[I \\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\] ";

// Builds regex text for the whole line, newline included. Dots in host are escaped so that "127.1"
// matches only itself; port and outcome go in as they are and must hold no regex characters.
std::string ConnectionLine(const std::string & host, const std::string & port, const std::string & outcome)
{
   return kPreamble + "nodepeek: Connecting to \\[" + std::regex_replace(host, std::regex("\\."), "\\.") + ":" + port +
          "\\]: " + outcome + "\n";
}

}  // namespace

TEST(NodePeekConnection, RefusedPortEndsWithStatus10AfterTheFailureLine)
{
   RefusedPort refused;
   // nodepeek reads a port argument of 0 as 2960, so a zero here would test a different port from
   // the one meant to refuse.
   ASSERT_NE(0, refused.Port());
   const std::string port = std::to_string(refused.Port());
   const ProgramResult r = RunNodePeek({"127.0.0.1", port});
   EXPECT_EQ(10, r.exitStatus);
   // regex_match must cover the whole output, so any extra line fails the test too.
   EXPECT_TRUE(std::regex_match(r.out, std::regex(ConnectionLine("127.0.0.1", port, "Connection failed!"))))
      << "printed: '" << r.out << "'";
}

TEST(NodePeekConnection, UnresolvableHostEndsWithStatus10AndNoOutput)
{
   // Too long a label to be put into a query: the lookup fails without asking any resolver.
   const ProgramResult r = RunNodePeek({std::string(70, 'x') + ".invalid", "2960"});
   // The status is the one a refused port gives, but here not even the "Connecting to" line is
   // printed.
   EXPECT_EQ(10, r.exitStatus);
   EXPECT_EQ("", r.out);
}

TEST(NodePeekConnection, ListeningPortIsReportedConnectedWithTheHostAsTyped)
{
   uint16 listenPort = 0;
   const int listener = CreateAcceptingSocket(0, 5, &listenPort, LOCALHOST_IP);
   ASSERT_GE(listener, 0);
   const std::string port = std::to_string(listenPort);
   // "127.1" is a dotted form of the loopback address: used without lookup, shown unchanged.
   for (const char * host : {"127.0.0.1", "127.1", "localhost"})
   {
      // The listener hangs up at once, so the query stage ends with its error line: the
      // listing is not complete.
      std::thread hangUp([listener] { CloseSocket(Accept(listener)); });
      // RunNodePeek blocks until the program ends, so the accepting has to happen on the other
      // thread. The fourth argument is ignored without an error.
      const ProgramResult r = RunNodePeek({host, port, "somenode", "ignored"});
      // Joined before the next round, so that one thread at a time accepts on the listener and
      // none still uses it when it is closed below.
      hangUp.join();
      EXPECT_EQ(1, r.exitStatus) << host;
      EXPECT_TRUE(std::regex_match(r.out, std::regex(ConnectionLine(host, port, "Connected!") +
                                                        "\\[E \\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\] "
                                                        "TCP connection was cut prematurely!\n")))
         << "printed: '" << r.out << "'";
   }
   CloseSocket(listener);
}

// An argument that gives 0, such as "abc" or an empty one, becomes 2960. Other numbers are cut to
// 16 bits: 70000 - 65536 = 4464, and -1 gives 65535. The default is chosen before the cut, so
// 65536 ends as port 0 and not as 2960. Trailing text is dropped, as in "2961xyz".
TEST(NodePeekConnection, LineShowsThePortTheArgumentsMeanAndStatusMatchesTheOutcome)
{
   // Whatever listens on these ports (nothing, usually) decides the outcome; the line and the
   // exit status must agree with each other either way.
   const struct { std::vector<std::string> args; std::string host, port; } cases[] = {
      {{}, "localhost", "2960"},
      {{"127.0.0.1"}, "127.0.0.1", "2960"},
      {{"127.0.0.1", "0"}, "127.0.0.1", "2960"},
      {{"127.0.0.1", "abc"}, "127.0.0.1", "2960"},
      {{"127.0.0.1", ""}, "127.0.0.1", "2960"},
      {{"127.0.0.1", "70000"}, "127.0.0.1", "4464"},
      {{"127.0.0.1", "-1"}, "127.0.0.1", "65535"},
      {{"127.0.0.1", "2961xyz"}, "127.0.0.1", "2961"},
      {{"127.0.0.1", "65536"}, "127.0.0.1", "0"},
   };
   for (const auto & c : cases)
   {
      const ProgramResult r = RunNodePeek(c.args);
      SCOPED_TRACE("port argument '" + (c.args.size() > 1 ? c.args[1] : std::string("(none)")) + "'");
      // The code below takes every status but 10 as connected, so an unexpected one has to stop
      // the test here.
      ASSERT_TRUE((r.exitStatus == 0) || (r.exitStatus == 1) || (r.exitStatus == 10)) << r.exitStatus;
      // A server that does listen there answers the query too (whole or not): only the first
      // line is ours.
      const std::string outcome = (r.exitStatus != 10) ? "Connected!" : "Connection failed!";
      // [\s\S] also matches newlines, which a plain dot does not. After a failure nothing may
      // follow the first line.
      const std::string rest = (r.exitStatus != 10) ? "[\\s\\S]*" : "";
      EXPECT_TRUE(std::regex_match(r.out, std::regex(ConnectionLine(c.host, c.port, outcome) + rest)))
         << "printed: '" << r.out << "'";
   }
}

TEST(NodePeekCommandLine, HelpAndVersionPrintAndExitZeroWithoutConnecting)
{
   for (const char * flag : {"-h", "--help"})
   {
      const ProgramResult r = RunNodePeek({flag});
      EXPECT_EQ(0, r.exitStatus) << flag;
      EXPECT_EQ(GetNodePeekUsage(), r.out) << flag;
   }
   const ProgramResult v = RunNodePeek({"--version"});
   EXPECT_EQ(0, v.exitStatus);
   EXPECT_EQ(std::string("nodepeek (norvex) ") + NORVEX_VERSION_STRING + "\n", v.out);

   // Only the first argument can ask for them; elsewhere the words keep their usual meaning.
   const ProgramResult late = RunNodePeek({"127.0.0.1", "1", "--help"});
   // Here --help comes after the host and port, so it is taken as a node name, and the refused
   // port 1 decides the status.
   EXPECT_EQ(10, late.exitStatus);
   EXPECT_EQ(std::string::npos, late.out.find("usage:"));
}
