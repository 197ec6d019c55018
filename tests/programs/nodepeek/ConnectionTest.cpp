// The real nodepeek binary's connection stage, run as a separate process against loopback ports.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "norvex/net/SocketHelpers.h"
#include "norvex/support/Version.h"
#include "programs/nodepeek/NodePeek.h"
#include "tests/support/FrameBytes.h"
#include "tests/support/FullListener.h"
#include "tests/support/Ipv6Loopback.h"
#include "tests/support/RefusedPort.h"
#include "tests/support/RunProgram.h"

using namespace norvex;
using testsupport::ProgramResult;
using testsupport::RefusedPort;

namespace {

// Runs nodepeek with the given arguments to its end (standard error captured only when asked).
ProgramResult RunNodePeek(const std::vector<std::string> & args, bool captureStderr = false)
{
   std::vector<std::string> argv = {NODEPEEK_PATH};
   argv.insert(argv.end(), args.begin(), args.end());
   testsupport::ProgramOptions options;
   options.captureStderr = captureStderr;
   options.hangGuardMillis = 120000;
   return testsupport::RunProgram(argv, options);
}

// Whether a connection is waiting on the listening socket (none is accepted).
bool ConnectionWaiting(int listener)
{
   struct pollfd p = {listener, POLLIN, 0};
   return poll(&p, 1, 0) > 0;
}

const std::string kPreamble = "\\[I \\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\] ";

std::string ConnectionLine(const std::string & host, const std::string & port, const std::string & outcome)
{
   return kPreamble + "nodepeek: Connecting to \\[" + std::regex_replace(host, std::regex("\\."), "\\.") + ":" + port +
      "\\]: " + outcome + "\n";
}

}  // namespace

// Standard output is the connection line alone, as it always was; the reason is one line of
// its own on standard error.
TEST(NodePeekConnection, RefusedPortEndsWithStatus10AfterTheFailureLineAndTheReason)
{
   RefusedPort refused;
   ASSERT_NE(0, refused.Port());
   const std::string port = std::to_string(refused.Port());
   const ProgramResult r = RunNodePeek({"127.0.0.1", port}, true);
   EXPECT_EQ(10, r.exitStatus);
   EXPECT_TRUE(std::regex_match(r.out, std::regex(ConnectionLine("127.0.0.1", port, "Connection failed!"))))
      << "printed: '" << r.out << "'";
   EXPECT_EQ("nodepeek: cannot connect to [127.0.0.1:" + port + "]: Connection refused\n", r.err);
}

TEST(NodePeekConnection, QuietShowsOnlyAFailedConnectionAndOnStandardError)
{
   RefusedPort refused;
   ASSERT_NE(0, refused.Port());
   const std::string port = std::to_string(refused.Port());
   const ProgramResult r = RunNodePeek({"-q", "127.0.0.1", port}, true);
   EXPECT_EQ(10, r.exitStatus);
   EXPECT_EQ("", r.out);
   EXPECT_EQ("nodepeek: connect() to [127.0.0.1:" + port + "] failed!\n" +
         "nodepeek: cannot connect to [127.0.0.1:" + port + "]: Connection refused\n",
      r.err);
}

TEST(NodePeekConnection, ATimeLimitBoundsAConnectionThatIsNeverTaken)
{
   testsupport::FullListener full;
   ASSERT_TRUE(full.IsFull());
   const std::string port = std::to_string(full.Port());
   const ProgramResult r = RunNodePeek({"-t", "0.5", "127.0.0.1", port});
   EXPECT_EQ(4, r.exitStatus);
   EXPECT_TRUE(std::regex_match(r.out,
      std::regex(ConnectionLine("127.0.0.1", port, "Connection failed!") +
         "\\[E \\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\] "
         "nodepeek: timed out after 0\\.5s!\n")))
      << "printed: '" << r.out << "'";
}

TEST(NodePeekConnection, UnresolvableHostEndsWithStatus10AndNoOutputButTheReason)
{
   // Too long a label to be put into a query: the lookup fails without asking any resolver.
   const std::string host = std::string(70, 'x') + ".invalid";
   struct addrinfo hints;
   memset(&hints, 0, sizeof(hints));
   hints.ai_family = AF_UNSPEC;
   hints.ai_socktype = SOCK_STREAM;
   struct addrinfo * found = nullptr;
   const int lookup = getaddrinfo(host.c_str(), nullptr, &hints, &found);
   ASSERT_NE(0, lookup);
   ASSERT_NE(EAI_SYSTEM, lookup);
   for (bool quiet : {false, true})
   {
      std::vector<std::string> args = {host, "2960"};
      if (quiet) args.insert(args.begin(), "-q");
      const ProgramResult r = RunNodePeek(args, true);
      EXPECT_EQ(10, r.exitStatus);
      EXPECT_EQ("", r.out);
      EXPECT_EQ("nodepeek: cannot resolve host '" + host + "': " + gai_strerror(lookup) + "\n", r.err);
   }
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
      const ProgramResult r = RunNodePeek({host, port, "somenode", "ignored"});
      hangUp.join();
      EXPECT_EQ(1, r.exitStatus) << host;
      EXPECT_TRUE(std::regex_match(r.out,
         std::regex(ConnectionLine(host, port, "Connected!") +
            "\\[E \\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\] "
            "TCP connection was cut prematurely!\n")))
         << "printed: '" << r.out << "'";
   }
   CloseSocket(listener);
}

namespace {

// nodepeek against an IPv6 server reached by host: it connects, asks, and ends at the sync
// reply, the connection line showing the host as typed.
void ExpectListingFromIpv6Server(const testsupport::Ipv6LoopbackListener & listener, const std::string & host)
{
   const std::string port = std::to_string(listener.Port());
   // The server's side: the query and the sync request in (51 and 20 bytes for /*/*), a result
   // and the sync reply out.
   std::thread serve([&listener] {
      const int conn = listener.Accept();
      if (conn < 0) return;
      std::string in;
      char buf[256];
      while (in.size() < 51 + 20)
      {
         const ssize_t n = recv(conn, buf, sizeof(buf), 0);
         if (n <= 0) break;
         in.append(buf, (size_t) n);
      }
      Message result(QUERY_RESULT_WHAT);
      (void) result.AddMessage("/v6/node", Message(0));
      const std::string out = testsupport::Frame(result) + testsupport::Frame(Message(SYNC_REPLY_WHAT));
      (void) send(conn, out.data(), out.size(), MSG_NOSIGNAL);
      while (recv(conn, buf, sizeof(buf), 0) > 0)
      {}
      close(conn);
   });
   const ProgramResult r = RunNodePeek({host, port}, true);
   serve.join();
   EXPECT_EQ(0, r.exitStatus) << r.err;
   EXPECT_TRUE(std::regex_match(r.out, std::regex(ConnectionLine(host, port, "Connected!") + " v6 node\n")))
      << "printed: '" << r.out << "'";
   EXPECT_EQ("", r.err);
}

}  // namespace

TEST(NodePeekConnection, ReachesAnIpv6ServerByLiteral)
{
   testsupport::Ipv6LoopbackListener listener;
   if (listener.Port() == 0) GTEST_SKIP() << listener.WhyNot();
   ExpectListingFromIpv6Server(listener, "::1");
}

TEST(NodePeekConnection, ReachesAnIpv6ServerByName)
{
   testsupport::Ipv6LoopbackListener listener;
   if (listener.Port() == 0) GTEST_SKIP() << listener.WhyNot();
   const std::string name = testsupport::NameOfIpv6Loopback();
   if (name.empty()) GTEST_SKIP() << "no host name resolves to ::1 alone on this machine";
   ExpectListingFromIpv6Server(listener, name);
}

TEST(NodePeekConnection, LineShowsThePortTheArgumentsMeanAndStatusMatchesTheOutcome)
{
   // Whatever listens on these ports (nothing, usually) decides the outcome; the line and the
   // exit status must agree with each other either way.
   const struct {
      std::vector<std::string> args;
      std::string host, port;
   } cases[] = {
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
      ASSERT_TRUE((r.exitStatus == 0) || (r.exitStatus == 1) || (r.exitStatus == 10)) << r.exitStatus;
      // A server that does listen there answers the query too (whole or not): only the first
      // line is ours.
      const std::string outcome = (r.exitStatus != 10) ? "Connected!" : "Connection failed!";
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
   EXPECT_EQ(10, late.exitStatus);
   EXPECT_EQ(std::string::npos, late.out.find("usage:"));
}

TEST(NodePeekCommandLine, ABadOptionEndsWithStatus2AndOneLineBeforeAnythingIsSent)
{
   uint16 listenPort = 0;
   const int listener = CreateAcceptingSocket(0, 5, &listenPort, LOCALHOST_IP);
   ASSERT_GE(listener, 0);
   const std::string port = std::to_string(listenPort);
   const std::string hint = " (nodepeek --help lists the options)\n";
   const std::string longOption = "--" + std::string(100, 'x');
   const struct {
      std::vector<std::string> options;
      std::string err;
   } cases[] = {
      {{"-x"}, "nodepeek: unknown option '-x'" + hint},
      {{"-"}, "nodepeek: unknown option '-'" + hint},
      {{"--Pattern", "/*"}, "nodepeek: unknown option '--Pattern'" + hint},
      {{"-qt", "1"}, "nodepeek: unknown option '-qt'" + hint},
      {{"-q", longOption}, "nodepeek: unknown option '" + longOption.substr(0, 64) + "'" + hint},
      {{"--quiet=yes"}, "nodepeek: option '--quiet' takes no value\n"},
      {{"-t", "0"}, "nodepeek: bad number of seconds '0' (a number above 0 is needed)\n"},
      {{"--timeout=0.0000001"}, "nodepeek: bad number of seconds '0.0000001' (a number above 0 is needed)\n"},
      {{"-t", "-1"}, "nodepeek: bad number of seconds '-1' (a number above 0 is needed)\n"},
      {{"--timeout", "1.5x"}, "nodepeek: bad number of seconds '1.5x' (a number above 0 is needed)\n"},
      {{"-t", "1000000000"}, "nodepeek: bad number of seconds '1000000000' (a number above 0 is needed)\n"},
      {{"--timeout="}, "nodepeek: bad number of seconds '' (a number above 0 is needed)\n"},
      {{"-t", "."}, "nodepeek: bad number of seconds '.' (a number above 0 is needed)\n"},
   };
   for (const auto & c : cases)
   {
      std::vector<std::string> args = c.options;
      args.insert(args.end(), {"127.0.0.1", port});
      SCOPED_TRACE(c.err);
      const ProgramResult r = RunNodePeek(args, true);
      EXPECT_EQ(2, r.exitStatus);
      EXPECT_EQ("", r.out);
      EXPECT_EQ(c.err, r.err);
      EXPECT_FALSE(ConnectionWaiting(listener)) << "nodepeek connected";
   }
   // A pattern and a node name ask for two different things.
   const ProgramResult both = RunNodePeek({"--pattern", "/*", "127.0.0.1", port, "name"}, true);
   EXPECT_EQ(2, both.exitStatus);
   EXPECT_EQ("nodepeek: give either --pattern or a node name, not both\n", both.err);
   EXPECT_FALSE(ConnectionWaiting(listener)) << "nodepeek connected";
   CloseSocket(listener);
}

TEST(NodePeekCommandLine, HelpAmongTheOptionsAndHelpThatCannotBeWritten)
{
   const ProgramResult r = RunNodePeek({"-q", "-t", "5", "--help", "--unknown"});
   EXPECT_EQ(0, r.exitStatus);
   EXPECT_EQ(GetNodePeekUsage(), r.out);

   testsupport::ProgramOptions options;
   options.captureStderr = true;
   options.hangGuardMillis = 120000;
   options.stdoutDescriptor = open("/dev/full", O_WRONLY | O_CLOEXEC);
   ASSERT_GE(options.stdoutDescriptor, 0);
   const ProgramResult full = testsupport::RunProgram({NODEPEEK_PATH, "--help"}, options);
   close(options.stdoutDescriptor);
   EXPECT_EQ(3, full.exitStatus);
   EXPECT_EQ("nodepeek: cannot write to standard output: No space left on device\n", full.err);
}
