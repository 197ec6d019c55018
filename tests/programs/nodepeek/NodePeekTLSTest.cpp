// nodepeek over TLS against the real nodeserver, with certificates made at test time: the
// listing as in plaintext, mutual TLS, and each way it fails, each naming its cause; the hub
// modes (--watch, --values, --json, --status) over TLS, beside nodeset over TLS.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/LogText.h"
#include "tests/support/ServerHarness.h"
#include "tests/support/TestCertificates.h"

using namespace e2e;
using testsupport::TestCertificates;

namespace {

// Runs the real client binaries as child processes against a nodeserver that the test starts, then
// judges them by exit status, standard output and standard error. One set of certificates, shared
// by the whole suite, supplies the PEM paths; one helper turns a choice of certificate into the
// server's arguments, another runs a client to its end and hands back what it printed. Where
// several clients must live at once, they are started as running programs and read line by line,
// so the order of the steps matters there. A client needs the server's port, so the server has to
// be started first.
const std::string kSampleTree = NORVEX_SOURCE_DIR "/examples/nodes.txt";

class NodePeekTLS : public ::testing::Test {
protected:
   // One set serves all tests of the suite, so a test must leave its files as they are. Whether
   // making them worked is not checked here but in SetUp.
   static void SetUpTestSuite() { _certs = new TestCertificates; }
   static void TearDownTestSuite()
   {
      delete _certs;
      _certs = nullptr;
   }
   // A fatal failure in SetUp makes googletest skip the test body, so no test runs with
   // certificates that were not made.
   void SetUp() override { ASSERT_TRUE(_certs->Ok()) << _certs->Error(); }

   // name.pem / name.key as a pair of options.
   static std::vector<std::string> Pair(const char * certOption, const char * keyOption, const std::string & name)
   {
      // Pair("--cert", "--key", "client") gives --cert, the path of client.pem, --key, the path of
      // client.key.
      return {certOption, _certs->Path((name + ".pem").c_str()), keyOption, _certs->Path((name + ".key").c_str())};
   }
   // With an empty cert the server speaks plaintext and requireClients has no effect, since the
   // function returns before looking at it. ServerArgs("server", true) gives eight arguments: the
   // node file, the certificate, its key and the CA for client certificates, each after its
   // option.
   static std::vector<std::string> ServerArgs(const std::string & cert, bool requireClients)
   {
      std::vector<std::string> args = {"--nodes", kSampleTree};
      if (cert.empty()) return args;
      for (const std::string & a : Pair("--tls-cert", "--tls-key", cert)) args.push_back(a);
      if (requireClients)
      {
         args.push_back("--tls-client-ca");
         args.push_back(_certs->Path("ca.pem"));
      }
      return args;
   }
   // nodepeek with options, then localhost and the port.
   static testsupport::ProgramResult Peek(const std::vector<std::string> & options, uint16_t port)
   {
      std::vector<std::string> args = {NODEPEEK_PATH};
      args.insert(args.end(), options.begin(), options.end());
      // The host is given by name because the certificate is checked against it, and because the
      // failure prefix that the tests look for prints it as given.
      args.push_back("localhost");
      args.push_back(std::to_string(port));
      testsupport::ProgramOptions o;
      // Kept apart from standard output, so that a test can demand an empty error text or find the
      // cause in it.
      o.captureStderr = true;
      o.hangGuardMillis = kHangGuardMillis;
      return testsupport::RunProgram(args, o);
   }
   static std::string Path(const char * name) { return _certs->Path(name); }
   // The client's own pair with the CA that trusts the server: mutual TLS.
   static std::vector<std::string> ClientPair()
   {
      return {"--ca", Path("ca.pem"), "--cert", Path("client.pem"), "--key", Path("client.key")};
   }

   // Set only between SetUpTestSuite and TearDownTestSuite. The static helpers go through it, so
   // they may be called from test bodies but not from initializers of globals.
   static TestCertificates * _certs;
};
TestCertificates * NodePeekTLS::_certs = nullptr;

// For programs that run beside the test. The guard also bounds a NextLine that waits for output
// which never comes.
testsupport::ProgramOptions Guarded()
{
   testsupport::ProgramOptions o;
   o.captureStderr = true;
   o.hangGuardMillis = kHangGuardMillis;
   return o;
}

// The next line of a running program, without its line end ("" at its end or the guard).
std::string NextLine(testsupport::Program & program)
{
   // A blank line comes back as "" too, so callers can't tell it from the end; the tests here
   // always expect a line with text.
   std::string line = program.ReadLine();
   if (!line.empty() && (line.back() == '\n')) line.pop_back();
   return line;
}

// Keeps just the listed nodes, one per line, so that runs against servers on different ports can
// be compared.
std::string Listing(const std::string & out)
{
   std::string listing;
   for (const auto & line : ListedLines(out)) listing += line + "\n";
   return listing;
}

}  // namespace

TEST_F(NodePeekTLS, ListsOverTLSAndMutualTLSAsInPlaintext)
{
   ServerProcess plain;
   ASSERT_TRUE(plain.Start(ServerArgs("", false)));
   const testsupport::ProgramResult expected = Peek({}, plain.Port());
   // Fatal, because this listing is the yardstick for each TLS case below.
   ASSERT_EQ(0, expected.exitStatus);

   // The first two rows differ only in --tls: --ca alone must already turn TLS on, and naming both
   // must change nothing.
   const struct {
      bool requireClients;
      std::vector<std::string> options;
   } cases[] = {
      {false, {"--ca", Path("ca.pem")}},
      {false, {"--tls", "--ca", Path("ca.pem")}},
      {true, {"--ca", Path("ca.pem"), "--cert", Path("client.pem"), "--key", Path("client.key")}},
   };
   for (const auto & c : cases)
   {
      ServerProcess server;
      ASSERT_TRUE(server.Start(ServerArgs("server", c.requireClients)));
      const testsupport::ProgramResult r = Peek(c.options, server.Port());
      EXPECT_EQ(0, r.exitStatus) << r.err;
      EXPECT_EQ("", r.err);
      EXPECT_EQ(Listing(expected.out), Listing(r.out));
      EXPECT_EQ(0, server.Stop(SIGTERM));
   }
}

TEST_F(NodePeekTLS, EachFailureEndsWithoutAConnectionAndNamesItsCause)
{
   // Client and server would agree but for the one thing each row names. In the last two rows it
   // is the server that refuses, so the cause is the alert it sends back to the client.
   const struct {
      const char * what;
      const char * serverCert;  // "" for a plaintext server
      bool requireClients;
      std::vector<std::string> options;
      const char * cause;  // in nodepeek's standard error
   } cases[] = {
      {"a TLS client against a plaintext port", "", false, {"--ca", Path("ca.pem")}, "TLS handshake failed"},
      {"a wrong CA", "server", false, {"--ca", Path("ca2.pem")},
         "certificate verify failed: unable to get local issuer"},
      {"an expired certificate", "expired", false, {"--ca", Path("ca.pem")}, "certificate has expired"},
      {"a host name mismatch", "other", false, {"--ca", Path("ca.pem")}, "hostname mismatch"},
      {"the system's CAs against a test CA", "server", false, {"--tls"}, "certificate verify failed"},
      {"no client certificate where one is required", "server", true, {"--ca", Path("ca.pem")}, "certificate required"},
      {"a client certificate from another CA", "server", true,
         {"--ca", Path("ca.pem"), "--cert", Path("client2.pem"), "--key", Path("client2.key")}, "unknown ca"},
   };
   for (const auto & c : cases)
   {
      ServerProcess server;
      ASSERT_TRUE(server.Start(ServerArgs(c.serverCert, c.requireClients))) << c.what;
      const testsupport::ProgramResult r = Peek(c.options, server.Port());
      // Status 10 sets a TLS failure apart from the 1 of a connection that was merely cut.
      EXPECT_EQ(10, r.exitStatus) << c.what;
      const std::string prefix = "nodepeek: TLS with [localhost:" + std::to_string(server.Port()) + "] failed: ";
      // Position 0 means that the error text starts with the prefix and no other line comes before
      // it.
      EXPECT_EQ(0u, r.err.find(prefix)) << c.what << ": " << r.err;
      EXPECT_NE(std::string::npos, r.err.find(c.cause)) << c.what << ": " << r.err;
      EXPECT_EQ(std::string::npos, r.out.find("cut prematurely")) << c.what;
      EXPECT_EQ(0, server.Stop(SIGTERM)) << c.what;
   }
}

TEST_F(NodePeekTLS, APlaintextClientAgainstTheTLSPortIsDroppedWithTheCauseInTheServersLog)
{
   ServerProcess server;
   ASSERT_TRUE(server.Start(ServerArgs("server", false)));
   const testsupport::ProgramResult r = Peek({}, server.Port());
   // Without TLS options the client knows nothing of a handshake; it just sees its connection
   // close, hence 1 and not 10.
   EXPECT_EQ(1, r.exitStatus);
   EXPECT_NE(
      std::string::npos, testsupport::WithoutPreambleTimes(r.out).find("[E] TCP connection was cut prematurely!\n"))
      << r.out;
   // Stopped before its output is searched, so that the log is complete by then.
   EXPECT_EQ(0, server.Stop(SIGTERM));
   EXPECT_NE(std::string::npos, server.Output().find("dropped: TLS handshake failed (")) << server.Output();
   EXPECT_NE(std::string::npos, server.Output().find("the peer does not speak TLS")) << server.Output();
}

TEST_F(NodePeekTLS, BadTLSOptionsAndFilesAreRefusedBeforeConnecting)
{
   // Wrong usage ends with 2 and its whole line is compared; a file that can't be loaded ends with
   // 10, and only its name is looked for.
   const struct {
      std::vector<std::string> options;
      int status;
      const char * err;
   } cases[] = {
      {{"--cert", Path("client.pem")}, 2, "nodepeek: --cert needs --key\n"},
      {{"--key", Path("client.key")}, 2, "nodepeek: --key needs --cert\n"},
      {{"--tls=yes"}, 2, "nodepeek: option '--tls' takes no value\n"},
      {{"--ca", Path("no-such.pem")}, 10, "no-such.pem"},
   };
   for (const auto & c : cases)
   {
      // Port 1: nothing listens there, and nothing must try to connect.
      const testsupport::ProgramResult r = Peek(c.options, 1);
      EXPECT_EQ(c.status, r.exitStatus) << c.err;
      EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
      EXPECT_EQ(std::string::npos, r.out.find("Connecting")) << r.out;
   }
}

TEST_F(NodePeekTLS, HubModesSpeakMutualTLSAndAWatchSeesANodeSetOverTLS)
{
   ServerProcess server;
   ASSERT_TRUE(server.Start(ServerArgs("server", true)));
   const std::string port = std::to_string(server.Port());
   std::vector<std::string> mutual = ClientPair();

   testsupport::Program watch;
   std::vector<std::string> watchArgs = {NODEPEEK_PATH, "--watch", "--json"};
   watchArgs.insert(watchArgs.end(), mutual.begin(), mutual.end());
   watchArgs.insert(watchArgs.end(), {"--pattern", "/*/*/state", "localhost", port});
   ASSERT_TRUE(watch.Start(watchArgs, Guarded()));
   // The publisher must not start before this line: the watch is then past its initial state, and
   // the node has to arrive as a live event.
   ASSERT_EQ("{\"event\":\"synced\"}", NextLine(watch));  // nothing matches yet

   testsupport::Program nodeset;
   std::vector<std::string> setArgs = {NODESET_PATH, "-q"};
   setArgs.insert(setArgs.end(), mutual.begin(), mutual.end());
   setArgs.insert(setArgs.end(), {"localhost", port, "state=up"});
   int input = -1;
   // input receives the writing end of nodeset's standard input. While it stays open the publisher
   // keeps its session, and with it the node that the checks below rely on.
   ASSERT_TRUE(nodeset.StartWithInput(setArgs, input, Guarded()));
   const std::string home = NextLine(nodeset);
   ASSERT_EQ(0u, home.find("/client_one/")) << home;  // named after its certificate
   // If home were "/client_one/5", the watch would report "/client_one/5/state", which has the
   // three levels that its pattern asks for.
   EXPECT_EQ("{\"event\":\"appeared\",\"path\":\"" + home +
         "/state\",\"payload\":{\"value\":{\"type\":\"string\",\"values\":[\"up\"]}}}",
      NextLine(watch));

   // The watch, the publisher and this one: no session has ended yet that the count could lag.
   std::vector<std::string> status = {"-q", "--status"};
   status.insert(status.end(), mutual.begin(), mutual.end());
   const testsupport::ProgramResult counters = Peek(status, server.Port());
   EXPECT_EQ(0, counters.exitStatus) << counters.err;
   // Only the first two lines are pinned; other counters may follow them.
   EXPECT_EQ(0u, counters.out.find("sessions 3\nhomes 1\n")) << counters.out;
   EXPECT_EQ("", counters.err);

   std::vector<std::string> values = {"-q", "--values", "--pattern", "/*/*/state"};
   values.insert(values.end(), mutual.begin(), mutual.end());
   const testsupport::ProgramResult listed = Peek(values, server.Port());
   EXPECT_EQ(0, listed.exitStatus) << listed.err;
   // Comparing the whole output also shows that -q leaves out the connection line.
   EXPECT_EQ(AsListed({home + "/state"})[0] + "  value=\"up\"\n", listed.out);
   EXPECT_EQ("", listed.err);

   // The publisher's input ends: its node goes from the watch, which a signal then stops.
   close(input);
   EXPECT_EQ(0, nodeset.Finish().exitStatus);
   EXPECT_EQ("{\"event\":\"gone\",\"path\":\"" + home + "/state\"}", NextLine(watch));
   // The watch doesn't end by itself, so the signal has to come before Finish, which waits for the
   // exit.
   kill(watch.Pid(), SIGTERM);
   const testsupport::ProgramResult stopped = watch.Finish();
   EXPECT_EQ(0, stopped.exitStatus) << stopped.err;
   // Holds what NextLine has not yet taken, so an empty text means that no further event was
   // printed.
   EXPECT_EQ("", stopped.out);
   EXPECT_EQ("", stopped.err);
   EXPECT_EQ(0, server.Stop(SIGTERM));
}

TEST_F(NodePeekTLS, AHubModeWhoseVerificationFailsEndsWithoutAConnectionAndNamesTheCause)
{
   // The hub modes must fail just as the plain listing does, with the same status and prefix, even
   // where --json is asked for.
   const struct {
      const char * what;
      bool requireClients;
      std::vector<std::string> options;
      const char * cause;
   } cases[] = {
      {"--watch with a wrong CA", false, {"--watch", "--ca", Path("ca2.pem")},
         "certificate verify failed: unable to get local issuer"},
      {"--status with a wrong CA", false, {"--status", "--json", "--ca", Path("ca2.pem")},
         "certificate verify failed: unable to get local issuer"},
      // Under TLS 1.3 the server says so only after the client's handshake is done.
      {"--values without a client certificate where one is required", true, {"--values", "--ca", Path("ca.pem")},
         "certificate required"},
   };
   for (const auto & c : cases)
   {
      ServerProcess server;
      ASSERT_TRUE(server.Start(ServerArgs("server", c.requireClients))) << c.what;
      const testsupport::ProgramResult r = Peek(c.options, server.Port());
      EXPECT_EQ(10, r.exitStatus) << c.what;
      const std::string prefix = "nodepeek: TLS with [localhost:" + std::to_string(server.Port()) + "] failed: ";
      EXPECT_EQ(0u, r.err.find(prefix)) << c.what << ": " << r.err;
      EXPECT_NE(std::string::npos, r.err.find(c.cause)) << c.what << ": " << r.err;
      // The first line end must be the last character, so there is exactly one line. An empty text
      // would pass this check alone, as size() - 1 wraps round to npos; the prefix check above
      // rules that out.
      EXPECT_EQ(r.err.size() - 1, r.err.find('\n')) << c.what << ": one line: " << r.err;
      EXPECT_EQ(std::string::npos, r.out.find("cut prematurely")) << c.what;
      EXPECT_EQ(0, server.Stop(SIGTERM)) << c.what;
   }
}
