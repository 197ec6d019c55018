// nodeserver over TLS with MessageClient as the client (certificates made at test time), and
// the node name a client's certificate gives its home.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "norvex/client/MessageClient.h"
#include "norvex/nodequery/NodeQuery.h"
#include "programs/nodeserver/NodeServer.h"
#include "tests/support/ServerHarness.h"
#include "tests/support/TestCertificates.h"

using namespace e2e;
using namespace norvex;
using testsupport::TestCertificates;

namespace {

const std::string kSampleTree = NORVEX_SOURCE_DIR "/examples/nodes.txt";
// Equals 60 s. Each connect or wait gets the whole budget anew, so a test with several waits can
// outlast it.
const uint64 kGenerousMicros = 60000000;  // a hang guard, no speed target

// One set of certificates serves the whole suite: made before the first test, deleted after the
// last, and only read in between, so tests must not change the files. Servers and clients take
// their files from that set, which is why the clients' ca.pem can vouch for the servers'
// certificates.
class NodeServerTLS : public ::testing::Test {
protected:
   static void SetUpTestSuite() { _certs = new TestCertificates; }
   static void TearDownTestSuite()
   {
      delete _certs;
      _certs = nullptr;
   }
   // A fatal failure here makes GoogleTest skip the test body, so tests and helpers use the paths
   // without checking again.
   void SetUp() override { ASSERT_TRUE(_certs->Ok()) << _certs->Error(); }

   static std::string P(const std::string & name) { return _certs->Path(name.c_str()); }
   // The base name cert picks a matching pair, so "server" gives server.pem and server.key. With
   // requireClients the server also gets ca.pem as the authority that clients' certificates must
   // come from.
   static bool StartServer(ServerProcess & server, const std::string & cert, bool requireClients)
   {
      std::vector<std::string> args = {
         "--nodes", kSampleTree, "--tls-cert", P(cert + ".pem"), "--tls-key", P(cert + ".key")};
      if (requireClients)
      {
         args.push_back("--tls-client-ca");
         args.push_back(P("ca.pem"));
      }
      return server.Start(args);
   }
   // A null name gives a client that checks the server against ca.pem but has no certificate of
   // its own to show. The temporary path strings live until the CreateClient call has returned, so
   // their c_str() pointers hold for the call. A failure is reported with EXPECT, as ASSERT cannot
   // be used in a function that returns a value; the caller then gets the empty reference.
   static TLSContextRef Client(const char * name)
   {
      String error;
      TLSContextRef c = TLSContext::CreateClient(P("ca.pem").c_str(),
         (name != nullptr) ? P(std::string(name) + ".pem").c_str() : nullptr,
         (name != nullptr) ? P(std::string(name) + ".key").c_str() : nullptr, error);
      EXPECT_TRUE(c) << error.Cstr();
      return c;
   }

   static TestCertificates * _certs;
};
TestCertificates * NodeServerTLS::_certs = nullptr;

// A sync request tagged with text, and whether its reply came back with the tag.
bool SyncRoundTrip(MessageClient & client, const char * tag)
{
   Ref<Message> sync = GetMessageFromPool(SYNC_REQUEST_WHAT);
   if ((!sync) || (sync()->AddString("tag", tag) != B_NO_ERROR)) return false;
   Ref<Message> reply;
   // A failure here leaves its reason in the client, which callers print or check through
   // GetLastFailure and GetLastFailureText.
   if (client.SendAndWaitForReply(sync, SYNC_REPLY_WHAT, reply, kGenerousMicros) != B_NO_ERROR) return false;
   const char * back = nullptr;
   // The lookup must succeed before strcmp runs, as back is still null otherwise.
   return (reply()->FindString("tag", 0, &back) == B_NO_ERROR) && (strcmp(back, tag) == 0);
}

}  // namespace

TEST_F(NodeServerTLS, MessageClientIsServedOverTLSAndMutualTLS)
{
   // The first round has no client certificate on either side; the second makes the server demand
   // one and the client present it.
   for (const bool mutual : {false, true})
   {
      ServerProcess server;
      ASSERT_TRUE(StartServer(server, "server", mutual));
      MessageClient client;
      ASSERT_EQ(B_NO_ERROR,
         client.ConnectTLS(Client(mutual ? "client" : nullptr), "localhost", server.Port(), kGenerousMicros))
         << client.GetLastFailureText();
      EXPECT_TRUE(client.IsTLS());
      EXPECT_TRUE(SyncRoundTrip(client, "over TLS")) << client.GetLastFailureText();
      // The listing too, as in plaintext.
      Ref<Message> query = GetMessageFromPool(QUERY_WHAT);
      ASSERT_EQ(B_NO_ERROR, query()->AddString(QUERY_PATTERN_FIELD, "/queue-01/*"));
      ASSERT_EQ(B_NO_ERROR, client.SendMessage(query));
      Ref<Message> result;
      ASSERT_EQ(B_NO_ERROR, client.WaitForReply(QUERY_RESULT_WHAT, result, kGenerousMicros))
         << client.GetLastFailureText();
      std::vector<std::string> names;
      AppendResultNames(*result(), names);
      // Compares the order as well as the names: broker comes before backlog, so the result is not
      // sorted by name.
      EXPECT_EQ((std::vector<std::string>{"/queue-01/broker", "/queue-01/backlog"}), names);
      EXPECT_EQ(0, server.Stop(SIGTERM));
   }
}

TEST_F(NodeServerTLS, MessageClientSaysWhyTLSFailed)
{
   ServerProcess other;
   // This certificate does not carry the name "localhost" that the client asks for; the text
   // expected below pins the failure to the name.
   ASSERT_TRUE(StartServer(other, "other", false));
   MessageClient client;
   EXPECT_EQ(B_ERROR, client.ConnectTLS(Client(nullptr), "localhost", other.Port(), kGenerousMicros));
   EXPECT_EQ(CLIENT_FAILURE_TLS_FAILED, client.GetLastFailure());
   EXPECT_STREQ(
      "TLS failed: TLS handshake failed: certificate verify failed: hostname mismatch", client.GetLastFailureText());
   EXPECT_FALSE(client.IsConnected());

   String error;
   TLSContextRef serverContext =
      TLSContext::CreateServer(P("server.pem").c_str(), P("server.key").c_str(), nullptr, error);
   ASSERT_TRUE(serverContext) << error.Cstr();
   // The same client object is used again after its failed attempt. Both attempts return B_ERROR,
   // so only the text shows that this one was refused for the kind of context.
   EXPECT_EQ(B_ERROR, client.ConnectTLS(serverContext, "localhost", other.Port(), kGenerousMicros));
   EXPECT_STREQ("TLS failed: a client TLS context is needed", client.GetLastFailureText());
   EXPECT_EQ(0, other.Stop(SIGTERM));

   // Without a certificate where one is required, TLS 1.3 says so on the first read.
   ServerProcess strict;
   ASSERT_TRUE(StartServer(strict, "server", true));
   // Connecting succeeds because a TLS 1.3 client finishes its side of the handshake before the
   // server has judged its certificate. The refusal therefore surfaces in the round trip below, as
   // a disconnection and not as CLIENT_FAILURE_TLS_FAILED.
   ASSERT_EQ(B_NO_ERROR, client.ConnectTLS(Client(nullptr), "localhost", strict.Port(), kGenerousMicros));
   EXPECT_FALSE(SyncRoundTrip(client, "refused"));
   EXPECT_EQ(CLIENT_FAILURE_DISCONNECTED, client.GetLastFailure());
   EXPECT_NE(nullptr, strstr(client.GetLastFailureText(), "certificate required")) << client.GetLastFailureText();
   EXPECT_EQ(0, strict.Stop(SIGTERM));
}

TEST_F(NodeServerTLS, AHandshakeThatNeverEndsIsDroppedAtItsLimitWhileOthersAreServed)
{
   ServerProcess server;
   // Started directly, since StartServer has no way to pass the handshake limit, here 1 s.
   ASSERT_TRUE(server.Start({"--nodes", kSampleTree, "--tls-cert", P("server.pem"), "--tls-key", P("server.key"),
      "--tls-handshake-timeout", "1"}));
   TestClient silent;  // connects and never says a word
   ASSERT_TRUE(silent.Connect(server.Port()));
   MessageClient bystander;
   ASSERT_EQ(B_NO_ERROR, bystander.ConnectTLS(Client(nullptr), "localhost", server.Port(), kGenerousMicros))
      << bystander.GetLastFailureText();
   EXPECT_TRUE(SyncRoundTrip(bystander, "while one is silent"));
   EXPECT_TRUE(silent.WaitForServerClose());
   // The bystander finished its handshake, so the limit that ended the silent connection must not
   // touch it.
   EXPECT_TRUE(SyncRoundTrip(bystander, "after"));
   EXPECT_EQ(0, server.Stop(SIGTERM));
   EXPECT_NE(std::string::npos, server.Output().find("dropped: TLS handshake timed out (no TLS handshake within 1 s)"))
      << server.Output();
}

// With client certificates required, the hub names a client's home after its certificate,
// not its address, and lists what it publishes there.
TEST_F(NodeServerTLS, AVerifiedClientsHomeIsNamedAfterItsCertificate)
{
   ServerProcess server;
   ASSERT_TRUE(StartServer(server, "server", true));
   MessageClient client;
   ASSERT_EQ(B_NO_ERROR, client.ConnectTLS(Client("client"), "localhost", server.Port(), kGenerousMicros))
      << client.GetLastFailureText();
   Ref<Message> set = GetMessageFromPool(HUB_SET_WHAT);
   // An empty Message is enough: the test looks only at the name of the node it creates, "status"
   // under the client's home.
   ASSERT_EQ(B_NO_ERROR, set()->AddMessage("status", GetMessageFromPool(0)));
   Ref<Message> reply;
   ASSERT_EQ(B_NO_ERROR, client.SendAndWaitForReply(set, HUB_OK_WHAT, reply, kGenerousMicros))
      << client.GetLastFailureText();
   const char * home = nullptr;
   ASSERT_EQ(B_NO_ERROR, reply()->FindString(HUB_HOME_FIELD, 0, &home));
   // The 12 characters are the two slashes and the ten of "client_one", the space having become an
   // underscore. Matching the closing slash too rules out a longer first segment such as
   // "client_one2".
   EXPECT_EQ(0, strncmp(home, "/client_one/", 12)) << home;  // the common name "client one"

   Ref<Message> query = GetMessageFromPool(QUERY_WHAT);
   // The star stands for exactly the home's second segment, so the match below also shows that the
   // home is two segments deep.
   ASSERT_EQ(B_NO_ERROR, query()->AddString(QUERY_PATTERN_FIELD, "/client_one/*/status"));
   ASSERT_EQ(B_NO_ERROR, client.SendMessage(query));
   Ref<Message> result;
   ASSERT_EQ(B_NO_ERROR, client.WaitForReply(QUERY_RESULT_WHAT, result, kGenerousMicros))
      << client.GetLastFailureText();
   std::vector<std::string> names;
   AppendResultNames(*result(), names);
   EXPECT_EQ((std::vector<std::string>{std::string(home) + "/status"}), names);
   EXPECT_EQ(0, server.Stop(SIGTERM));
}

TEST(CertificateNodeName, IsOneNodeNameThatMatchesOnlyItself)
{
   // A common name wins over alternative names; without one, the first alternative name is used
   // with its type prefix, and with neither the result is empty. Each slash, wildcard character,
   // bracket, backslash or space becomes one underscore, so "?[" gives two, while colons and dots
   // stay. The backslash literal holds two backslashes, hence two underscores.
   const struct {
      const char * commonName;
      std::vector<const char *> altNames;
      const char * name;
   } cases[] = {
      {"client one", {"email:one@example.org"}, "client_one"},
      {"a/b*c?[d]", {}, "a_b_c__d_"},
      {"back\\\\slash", {}, "back__slash"},  // as the identity holds it: escaped already
      {"", {"DNS:host.example", "IP:10.0.0.1"}, "DNS:host.example"},
      {"", {"URI:urn:x/y"}, "URI:urn:x_y"},
      {"", {}, ""},
   };
   for (const auto & c : cases)
   {
      TLSPeerIdentity id;
      id.commonName = c.commonName;
      for (const char * alt : c.altNames) ASSERT_EQ(B_NO_ERROR, id.subjectAltNames.AddTail(String(alt)));
      EXPECT_STREQ(c.name, GetCertificateNodeName(id).Cstr()) << c.commonName;
   }
}
