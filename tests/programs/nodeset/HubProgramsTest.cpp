// nodeset and nodepeek's hub modes end to end: the real programs against the real nodeserver
// (and, for an answer that never comes, the scripted peer). Every wait is for the line or the
// end it needs, under a hang guard.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/Ipv6Loopback.h"
#include "tests/support/LogText.h"
#include "tests/support/RefusedPort.h"
#include "tests/support/RunProgram.h"
#include "tests/support/ServerHarness.h"
#include "tests/support/TestCertificates.h"

using namespace e2e;

namespace {

const int kGuardMillis = 60000;  // hang guard only

testsupport::ProgramOptions Guarded()
{
   testsupport::ProgramOptions options;
   options.hangGuardMillis = kGuardMillis;
   options.captureStderr = true;
   return options;
}

// A nodeset process whose standard input is a pipe the test holds.
class NodeSet {
public:
   // Ends the input even when an assertion leaves the test early, so nodeset is told to stop
   // before _program is destroyed, which happens after this body.
   ~NodeSet() { EndInput(); }

   // Starts nodeset with args; false if it could not be started.
   bool Start(const std::vector<std::string> & args)
   {
      std::vector<std::string> all = {NODESET_PATH};
      all.insert(all.end(), args.begin(), args.end());
      // _input is filled with the test's end of the pipe. From here on this object owns that
      // descriptor and closes it in EndInput; as long as it is open and no signal comes, nodeset
      // goes on holding its nodes.
      return _program.StartWithInput(all, _input, Guarded());
   }

   std::string ReadLine() { return _program.ReadLine(); }
   // May be called more than once: _input is set to -1 after the close, so the destructor does not
   // close a descriptor number that the process may have given to something else meanwhile.
   void EndInput()
   {
      if (_input >= 0) close(_input);
      _input = -1;
   }
   void Signal(int signalNumber) { kill(_program.Pid(), signalNumber); }
   testsupport::ProgramResult Finish() { return _program.Finish(); }
   int Wait(int * optSignal = nullptr) { return _program.Wait(optSignal); }

private:
   testsupport::Program _program;
   int _input = -1;
};

// nodeset -q (and the options) on the server with the nodes; its home path, read from its
// first line.
std::string Publish(NodeSet & nodeset, uint16_t port, const std::vector<std::string> & nodes,
   const std::vector<std::string> & options = {})
{
   // With -q the line about connecting is left out, so the first line is the home path. A refused
   // set prints no home, so a path returned here also says that the server took the nodes; the
   // tests list them right afterwards without any further wait.
   std::vector<std::string> args = {"-q"};
   args.insert(args.end(), options.begin(), options.end());
   args.insert(args.end(), {"127.0.0.1", std::to_string(port)});
   args.insert(args.end(), nodes.begin(), nodes.end());
   if (!nodeset.Start(args)) return "";
   std::string line = nodeset.ReadLine();
   if (!line.empty() && (line.back() == '\n')) line.pop_back();
   return line;
}

// The listing line of a path: its slashes as blanks.
std::string Listed(const std::string & path)
{
   return AsListed({path})[0];
}

// Splits at the newlines and drops them: "a\nb\n" and "a\nb" both give a and b, and an empty text
// gives no lines. A last line that lacks its newline is therefore counted too.
std::vector<std::string> Lines(const std::string & text)
{
   std::vector<std::string> lines;
   size_t at = 0;
   for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(text.substr(at, end - at));
   if (at < text.size()) lines.push_back(text.substr(at));
   return lines;
}

// Reads until count lines have come or the output ends. In the second case the list is shorter
// than count, and the caller's comparison fails. Lines beyond count stay in the stream for the
// next call, so each call continues where the last one stopped.
std::vector<std::string> ReadLines(testsupport::Program & program, size_t count)
{
   std::vector<std::string> lines;
   while (lines.size() < count)
   {
      std::string line = program.ReadLine();
      if (line.empty()) break;
      line.pop_back();
      lines.push_back(line);
   }
   return lines;
}

std::vector<std::string> StartPeek(testsupport::Program & peek, uint16_t port, std::vector<std::string> options)
{
   std::vector<std::string> args = {NODEPEEK_PATH};
   args.insert(args.end(), options.begin(), options.end());
   args.insert(args.end(), {"127.0.0.1", std::to_string(port)});
   EXPECT_TRUE(peek.Start(args, Guarded()));
   return args;
}

}  // namespace

TEST(HubPrograms, PublishedNodesAreListedWatchedAndGoWithTheirPublisher)
{
   ServerProcess server;
   ASSERT_TRUE(server.Start({}));
   NodeSet a, b;
   const std::string homeA = Publish(a, server.Port(), {"svc/port=8080", "state=up"});
   const std::string homeB = Publish(b, server.Port(), {"state=down \"quoted\"", "flag"});
   ASSERT_EQ(0u, homeA.find("/127.0.0.1/")) << homeA;
   ASSERT_EQ(0u, homeB.find("/127.0.0.1/")) << homeB;
   ASSERT_NE(homeA, homeB);

   // Listed with their payloads; svc has none of its own, and flag an empty one.
   const ProgramResult values =
      RunProgram({NODEPEEK_PATH, "-q", "--values", "--pattern", "/*/*/*", "127.0.0.1", std::to_string(server.Port())});
   EXPECT_EQ(0, values.exitStatus) << values.err;
   EXPECT_EQ((std::vector<std::string>{Listed(homeA + "/svc"), Listed(homeA + "/state") + "  value=\"up\"",
                Listed(homeB + "/state") + "  value=\"down \\\"quoted\\\"\"", Listed(homeB + "/flag")}),
      Lines(values.out));

   testsupport::Program watch;
   StartPeek(watch, server.Port(), {"-q", "--watch", "--json", "--pattern", "/*/*/state"});
   // Nodes that exist when the watch begins are told as listed, and synced marks the end of them.
   // What comes after that is told as appeared or gone.
   EXPECT_EQ((std::vector<std::string>{"{\"event\":\"listed\",\"path\":\"" + homeA +
                   "/state\",\"payload\":{\"value\":{\"type\":\"string\",\"values\":[\"up\"]}}}",
                "{\"event\":\"listed\",\"path\":\"" + homeB +
                   "/state\",\"payload\":{\"value\":{\"type\":\"string\",\"values\":[\"down \\\"quoted\\\"\"]}}}",
                "{\"event\":\"synced\"}"}),
      ReadLines(watch, 3));
   testsupport::Program plainWatch;
   StartPeek(plainWatch, server.Port(), {"-q", "--watch", "--pattern", "/*/*/*"});
   // One line each for svc, state, state and flag. They have to be read here so that the next read
   // from this stream starts with the changes; plain output has no line for synced.
   EXPECT_EQ(4u, ReadLines(plainWatch, 4).size());

   // A publisher killed outright: its nodes go from the watch stream and from listings.
   b.Signal(SIGKILL);
   // One event only, as flag does not match this watch's pattern; a gone event has no payload.
   EXPECT_EQ((std::vector<std::string>{"{\"event\":\"gone\",\"path\":\"" + homeB + "/state\"}"}), ReadLines(watch, 1));
   EXPECT_EQ((std::vector<std::string>{"-" + Listed(homeB + "/state"), "-" + Listed(homeB + "/flag")}),
      ReadLines(plainWatch, 2));
   int signalNumber = 0;
   EXPECT_EQ(-1, b.Wait(&signalNumber));
   EXPECT_EQ(SIGKILL, signalNumber);
   // No --pattern here: the default reaches the homes themselves, so B's home must be gone as well
   // as its nodes.
   const ProgramResult after = RunProgram({NODEPEEK_PATH, "-q", "127.0.0.1", std::to_string(server.Port())});
   EXPECT_EQ(std::string::npos, after.out.find(Listed(homeB))) << after.out;

   // A new publisher appears; the first one's input ends and its nodes go, parent first.
   NodeSet c;
   const std::string homeC = Publish(c, server.Port(), {"state=new"});
   // The JSON watch is sent the same news, but its line is left unread until A is gone, so that
   // both events are checked in their order further down.
   EXPECT_EQ((std::vector<std::string>{"+" + Listed(homeC + "/state")}), ReadLines(plainWatch, 1));
   a.EndInput();
   EXPECT_EQ(0, a.Finish().exitStatus);
   EXPECT_EQ((std::vector<std::string>{"{\"event\":\"appeared\",\"path\":\"" + homeC +
                   "/state\",\"payload\":{\"value\":{\"type\":\"string\",\"values\":[\"new\"]}}}",
                "{\"event\":\"gone\",\"path\":\"" + homeA + "/state\"}"}),
      ReadLines(watch, 2));
   EXPECT_EQ((std::vector<std::string>{"-" + Listed(homeA + "/svc"), "-" + Listed(homeA + "/state")}),
      ReadLines(plainWatch, 2));

   // A watch stopped by a signal ends with 0; one whose server goes, with 1.
   kill(watch.Pid(), SIGTERM);
   const testsupport::ProgramResult stopped = watch.Finish();
   EXPECT_EQ(0, stopped.exitStatus) << stopped.err;
   EXPECT_EQ("", stopped.out);
   EXPECT_EQ(0, server.Stop());
   const testsupport::ProgramResult cut = plainWatch.Finish();
   EXPECT_EQ(1, cut.exitStatus);
   EXPECT_EQ("TCP connection was cut prematurely!\n", cut.err);
   // C's input is still open, so only the loss of the server can have ended it; that is why it
   // ends with 1 and not 0.
   const ProgramResult held = c.Finish();
   EXPECT_EQ(1, held.exitStatus);
   EXPECT_EQ("nodeset: the connection ended; the nodes are gone\n", held.err);
}

TEST(HubPrograms, NodeSetAndNodePeekReachTheHubByAnIpv6Literal)
{
   // The probe listens on ::1 itself; port 0 means that it could not, and the test is skipped on a
   // machine without IPv6 loopback.
   const testsupport::Ipv6LoopbackListener probe;
   if (probe.Port() == 0) GTEST_SKIP() << probe.WhyNot();
   ServerProcess server;
   ASSERT_TRUE(server.Start({"--bind", "::1"})) << server.Output();
   const std::string port = std::to_string(server.Port());
   NodeSet set;
   ASSERT_TRUE(set.Start({"::1", port, "state=up"}));
   EXPECT_EQ(
      "[I] nodeset: Connecting to [::1:" + port + "]: Connected!\n", testsupport::WithoutPreambleTimes(set.ReadLine()));
   std::string home = set.ReadLine();
   ASSERT_FALSE(home.empty());
   home.pop_back();
   ASSERT_EQ(0u, home.find("/::1/")) << home;

   testsupport::Program watch;
   ASSERT_TRUE(watch.Start({NODEPEEK_PATH, "-q", "--watch", "--pattern", "/*/*/*", "::1", port}, Guarded()));
   EXPECT_EQ((std::vector<std::string>{Listed(home + "/state")}), ReadLines(watch, 1));
   set.EndInput();
   EXPECT_EQ(0, set.Finish().exitStatus);
   EXPECT_EQ((std::vector<std::string>{"-" + Listed(home + "/state")}), ReadLines(watch, 1));
   kill(watch.Pid(), SIGTERM);
   EXPECT_EQ(0, watch.Finish().exitStatus);
   EXPECT_EQ(0, server.Stop(SIGTERM));
}

TEST(HubPrograms, ExitStatusesSayHowARunEnded)
{
   ServerProcess server;
   ASSERT_TRUE(server.Start({}));
   const std::string port = std::to_string(server.Port());

   // Refused by the server: nothing is held.
   NodeSet refused;
   // The second node makes the server refuse the set. ok=1 is well formed, yet it is not held
   // either: no home is printed and the listing below stays empty.
   ASSERT_TRUE(refused.Start({"-q", "127.0.0.1", port, "ok=1", "bad name=2"}));
   const ProgramResult r = refused.Finish();
   EXPECT_EQ(1, r.exitStatus);
   EXPECT_EQ(0u, r.err.find("nodeset: the server refused the set: ")) << r.err;
   EXPECT_EQ("", r.out);
   const ProgramResult listing = RunProgram({NODEPEEK_PATH, "-q", "--pattern", "/*/*/*", "127.0.0.1", port});
   EXPECT_EQ("", listing.out);

   // A stop signal ends the hold with 0, as the end of the input does.
   for (int signalNumber : {SIGTERM, SIGINT, 0})
   {
      NodeSet held;
      // Publish returns once the home has been printed, so the signal or the end of input meets a
      // nodeset that already holds its node. The 0 in the list stands for no signal.
      EXPECT_NE("", Publish(held, server.Port(), {"x"}));
      if (signalNumber != 0) held.Signal(signalNumber);
      else held.EndInput();
      EXPECT_EQ(0, held.Finish().exitStatus) << signalNumber;
   }

   // No connection: 10, with the connection line; the time limit: 4.
   testsupport::RefusedPort closed;
   NodeSet unreachable;
   ASSERT_TRUE(unreachable.Start({"127.0.0.1", std::to_string(closed.Port()), "x"}));
   const ProgramResult u = unreachable.Finish();
   EXPECT_EQ(10, u.exitStatus);
   // The line about connecting goes to standard output, also when the connection fails. Its time
   // differs from run to run, so WithoutPreambleTimes takes that out before the comparison.
   EXPECT_EQ("[I] nodeset: Connecting to [127.0.0.1:" + std::to_string(closed.Port()) + "]: Connection failed!\n",
      testsupport::WithoutPreambleTimes(u.out));

   testsupport::Program silent;  // takes the connection, never answers
   ASSERT_TRUE(silent.Start({SCRIPTED_PEER_PATH, "await-close"}, Guarded()));
   // substr(5) cuts "port " off and pop_back the newline: "port 4321\n" becomes "4321".
   std::string peerPort = silent.ReadLine().substr(5);  // "port N"
   if (!peerPort.empty()) peerPort.pop_back();
   NodeSet late;
   // The peer takes the connection, so this is not the failure that gives 10: the limit runs out
   // while nodeset waits for an answer, which gives 4.
   ASSERT_TRUE(late.Start({"-q", "-t", "0.2", "127.0.0.1", peerPort, "x"}));
   const ProgramResult t = late.Finish();
   EXPECT_EQ(4, t.exitStatus);
   EXPECT_EQ("nodeset: timed out after 0.2s!\n", t.err);
   EXPECT_EQ(0, silent.Finish().exitStatus);

   testsupport::Program watch;
   StartPeek(watch, server.Port(), {"-q", "--watch", "-t", "0.2"});
   const ProgramResult w = watch.Finish();
   EXPECT_EQ(4, w.exitStatus);
   EXPECT_EQ("nodepeek: timed out after 0.2s!\n", w.err);
   EXPECT_EQ("", w.out);  // nothing matches /*/* on an empty server

   // A watch the server refuses ends with 1 and says why.
   const ProgramResult bad = RunProgram({NODEPEEK_PATH, "-q", "--watch", "--pattern", "no-slash", "127.0.0.1", port});
   EXPECT_EQ(1, bad.exitStatus);
   EXPECT_EQ(0u, bad.err.find("nodepeek: the server refused the watch: ")) << bad.err;
}

TEST(HubPrograms, StatusPrintsTheCountersInTheServersOrder)
{
   ServerProcess server;
   ASSERT_TRUE(server.Start({}));
   NodeSet held;
   EXPECT_NE("", Publish(held, server.Port(), {"a=1", "b=2"}));
   const ProgramResult r = RunProgram({NODEPEEK_PATH, "-q", "--status", "127.0.0.1", std::to_string(server.Port())});
   EXPECT_EQ(0, r.exitStatus) << r.err;
   const std::vector<std::string> lines = Lines(r.out);
   ASSERT_GE(lines.size(), 4u) << r.out;
   // The two sessions are the nodeset that holds a and b and the nodepeek that asks; only one of
   // them counts among the homes. client_nodes is one more than the two nodes set, and the number
   // after nodes is left open.
   EXPECT_EQ("sessions 2", lines[0]);
   EXPECT_EQ("homes 1", lines[1]);
   EXPECT_EQ(0u, lines[2].find("nodes ")) << lines[2];
   EXPECT_EQ("client_nodes 3", lines[3]);

   const ProgramResult json =
      RunProgram({NODEPEEK_PATH, "-q", "--status", "--json", "127.0.0.1", std::to_string(server.Port())});
   EXPECT_EQ(0, json.exitStatus);
   EXPECT_EQ(0u, json.out.find("{\"sessions\":2,\"homes\":1,\"nodes\":")) << json.out;
   EXPECT_EQ(1u, Lines(json.out).size());
}

TEST(HubPrograms, RemovesFollowTheSetInOrder)
{
   ServerProcess server;
   ASSERT_TRUE(server.Start({}));
   const std::string port = std::to_string(server.Port());
   NodeSet held;
   // The set makes a, b1, b2, keep, keep/x and keep/y. The pattern b* then takes b1 and b2, and
   // keep/x takes only itself. Left are a, keep and keep/y, so the first listing shows a and keep,
   // and the deeper one keep/y alone. These removes have no leading slash and apply below the
   // home.
   const std::string home =
      Publish(held, server.Port(), {"a=1", "b1=2", "b2", "keep/x", "keep/y"}, {"--remove", "b*", "--remove", "keep/x"});
   ASSERT_EQ(0u, home.find("/127.0.0.1/")) << home;
   const ProgramResult listing = RunProgram({NODEPEEK_PATH, "-q", "--pattern", home + "/*", "127.0.0.1", port});
   EXPECT_EQ(Listed(home + "/a") + "\n" + Listed(home + "/keep") + "\n", listing.out);
   const ProgramResult deeper = RunProgram({NODEPEEK_PATH, "-q", "--pattern", home + "/*/*", "127.0.0.1", port});
   EXPECT_EQ(Listed(home + "/keep/y") + "\n", deeper.out);

   // A remove outside the home is refused, after the set went through: the run ends with 1
   // and the set's nodes go with it.
   NodeSet refused;
   // A path with a leading slash is taken from the root and not from the publisher's own home.
   // Nothing has to exist at that path for the remove to be refused.
   ASSERT_TRUE(refused.Start({"-q", "--remove", "/10.0.0.9/1/x", "127.0.0.1", port, "z=1"}));
   const ProgramResult r = refused.Finish();
   EXPECT_EQ(1, r.exitStatus);
   EXPECT_EQ(0u, r.err.find("nodeset: the server refused the remove: ")) << r.err;
   const ProgramResult after = RunProgram({NODEPEEK_PATH, "-q", "--pattern", "/*/*/z", "127.0.0.1", port});
   EXPECT_EQ("", after.out);
}

// nodeset over TLS, with certificates made at test time (as nodepeek's TLS tests make them).
class NodeSetTLS : public ::testing::Test {
protected:
   // The certificates are made once and shared by the tests of this suite. SetUp checks them
   // before each test, and a failure there keeps the test's body from running.
   static void SetUpTestSuite() { _certs = new testsupport::TestCertificates; }
   static void TearDownTestSuite()
   {
      delete _certs;
      _certs = nullptr;
   }
   void SetUp() override { ASSERT_TRUE(_certs->Ok()) << _certs->Error(); }

   static std::string Path(const char * name) { return _certs->Path(name); }
   // nodeserver's TLS options: its own pair, and the CA its clients must come from.
   static std::vector<std::string> ServerArgs(bool requireClients)
   {
      std::vector<std::string> args = {"--tls-cert", Path("server.pem"), "--tls-key", Path("server.key")};
      if (requireClients) args.insert(args.end(), {"--tls-client-ca", Path("ca.pem")});
      return args;
   }
   static std::vector<std::string> ClientPair()
   {
      return {"--ca", Path("ca.pem"), "--cert", Path("client.pem"), "--key", Path("client.key")};
   }

   static testsupport::TestCertificates * _certs;
};
testsupport::TestCertificates * NodeSetTLS::_certs = nullptr;

TEST_F(NodeSetTLS, PublishesOverMutualTLSUnderTheCertificatesNameAndNodePeekListsIt)
{
   ServerProcess server;
   ASSERT_TRUE(server.Start(ServerArgs(true)));
   const std::string port = std::to_string(server.Port());
   NodeSet held;
   std::vector<std::string> args = {"-q"};
   for (const std::string & a : ClientPair()) args.push_back(a);
   args.insert(args.end(), {"localhost", port, "svc/state=up"});
   ASSERT_TRUE(held.Start(args));
   std::string home = held.ReadLine();
   ASSERT_FALSE(home.empty());
   home.pop_back();
   // "client one": the blank is not safe in a path.
   ASSERT_EQ(0u, home.find("/client_one/")) << home;

   std::vector<std::string> peek = {NODEPEEK_PATH, "-q", "--tls"};
   for (const std::string & a : ClientPair()) peek.push_back(a);
   peek.insert(peek.end(), {"--pattern", "/*/*/*/*", "localhost", port});
   const ProgramResult listing = RunProgram(peek, Guarded());
   EXPECT_EQ(0, listing.exitStatus) << listing.err;
   EXPECT_EQ(Listed(home + "/svc/state") + "\n", listing.out);

   // Its input ends: the run ends as in plaintext.
   held.EndInput();
   const ProgramResult ended = held.Finish();
   EXPECT_EQ(0, ended.exitStatus) << ended.err;
   EXPECT_EQ("", ended.err);
   EXPECT_EQ(0, server.Stop(SIGTERM));
}

TEST_F(NodeSetTLS, AFailedVerificationOrARefusedClientEndsWithoutAConnectionAndNamesTheCause)
{
   // Each case lets one side refuse. In the first the client cannot trace the server's certificate
   // to ca2.pem, while the server asks for nothing; in the second the server's certificate passes,
   // but the client shows none of its own.
   const struct {
      const char * what;
      bool requireClients;
      std::vector<std::string> options;
      const char * cause;
   } cases[] = {
      {"a wrong CA", false, {"--ca", Path("ca2.pem")}, "certificate verify failed: unable to get local issuer"},
      {"no client certificate where one is required", true, {"--ca", Path("ca.pem")}, "certificate required"},
   };
   for (const auto & c : cases)
   {
      ServerProcess server;
      ASSERT_TRUE(server.Start(ServerArgs(c.requireClients))) << c.what;
      const std::string port = std::to_string(server.Port());
      // Run without -q, so the empty standard output below shows that not even a line about
      // connecting is printed when TLS fails. The exit status is 10, as for a refused connection,
      // but the cause goes to standard error in a single line.
      std::vector<std::string> args = {NODESET_PATH};
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.insert(args.end(), {"localhost", port, "state=up"});
      const ProgramResult r = RunProgram(args, Guarded());
      EXPECT_EQ(10, r.exitStatus) << c.what << ": " << r.err;
      EXPECT_EQ(0u, r.err.find("nodeset: TLS with [localhost:" + port + "] failed: ")) << c.what << ": " << r.err;
      EXPECT_NE(std::string::npos, r.err.find(c.cause)) << c.what << ": " << r.err;
      EXPECT_EQ(1u, Lines(r.err).size()) << c.what << ": " << r.err;
      EXPECT_EQ("", r.out) << c.what;
      EXPECT_EQ(0, server.Stop(SIGTERM)) << c.what;
   }
}
