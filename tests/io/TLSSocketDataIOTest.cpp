// TLS streams over loopback socket pairs (and, for ConnectTLS, a real listener), driven in one
// loop the way an event loop would drive them: wait for what the streams ask for, then call
// FlushOutput, DoInput and DoOutput. Certificates are made at test time (TestCertificates).
#include <gtest/gtest.h>

#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "norvex/io/TCPSocketDataIO.h"
#include "norvex/io/TLSContext.h"
#include "norvex/io/TLSSocketDataIO.h"
#include "norvex/iogateway/MessageIOGateway.h"
#include "norvex/message/Message.h"
#include "norvex/net/SocketHelpers.h"
#include "norvex/platform/MonotonicClock.h"
#include "norvex/support/Flattenable.h"
#include "norvex/support/TypeCodes.h"
#include "tests/support/FailingAllocator.h"
#include "tests/support/LogLines.h"
#include "tests/support/TestCertificates.h"

using namespace norvex;
using testsupport::TestCertificates;

namespace {

// Every wait below ends at the event it needs; this bounds a test that would otherwise hang.
const uint64 kGenerousMicros = 20000000;

TestCertificates * _certs = nullptr;

std::string CertPath(const char * name)
{
   return _certs->Path(name);
}

// A server context with name.pem / name.key, optionally requiring clients from clientCA.
TLSContextRef ServerContext(const char * name = "server", const char * clientCA = nullptr)
{
   String error;
   const std::string cert = CertPath(name) + ".pem", key = CertPath(name) + ".key";
   const std::string ca = (clientCA != nullptr) ? CertPath(clientCA) : std::string();
   TLSContextRef ret =
      TLSContext::CreateServer(cert.c_str(), key.c_str(), (clientCA != nullptr) ? ca.c_str() : nullptr, error);
   EXPECT_TRUE(ret) << error.Cstr();
   return ret;
}

// A client context trusting ca, optionally presenting name.pem / name.key.
TLSContextRef ClientContext(const char * ca = "ca.pem", const char * name = nullptr)
{
   String error;
   const std::string caPath = CertPath(ca);
   const std::string cert = (name != nullptr) ? CertPath(name) + ".pem" : std::string();
   const std::string key = (name != nullptr) ? CertPath(name) + ".key" : std::string();
   TLSContextRef ret = TLSContext::CreateClient(
      caPath.c_str(), (name != nullptr) ? cert.c_str() : nullptr, (name != nullptr) ? key.c_str() : nullptr, error);
   EXPECT_TRUE(ret) << error.Cstr();
   return ret;
}

bool HasFailed(const TLSSocketDataIO & io)
{
   return io.GetErrorText().Length() > 0;
}

short EventsFor(const DataIO & io, bool haveOutput)
{
   short events = POLLIN;
   if ((io.WantsWritable()) || ((haveOutput) && (!io.IsWriteWaitingForInput()))) events |= POLLOUT;
   return events;
}

// Waits until one of the streams' sockets is ready as the streams ask (or holds input already),
// at most 100 ms, so that a loop around it also sees deadlines pass.
void WaitForStreams(const std::vector<const DataIO *> & ios, const std::vector<bool> & haveOutput)
{
   std::vector<struct pollfd> fds;
   for (size_t i = 0; i < ios.size(); i++)
   {
      if (ios[i]->HasBufferedInput()) return;
      if (ios[i]->GetSelectSocket() < 0) continue;
      struct pollfd p;
      p.fd = ios[i]->GetSelectSocket();
      p.events = EventsFor(*ios[i], haveOutput[i]);
      p.revents = 0;
      fds.push_back(p);
   }
   if (!fds.empty()) (void) poll(fds.data(), fds.size(), 100);
}

// Two streams over a connected loopback pair: a client (verifying host) and a server.
struct StreamPair {
   Ref<TLSSocketDataIO> client, server;
};

StreamPair MakePair(const TLSContextRef & serverContext, const TLSContextRef & clientContext,
   const char * host = "localhost", uint64 serverHandshakeLimit = TLS_DEFAULT_HANDSHAKE_LIMIT_MICROS)
{
   StreamPair ret;
   int a = -1, b = -1;
   EXPECT_EQ(B_NO_ERROR, CreateConnectedSocketPair(a, b, false));
   ret.client.SetRef(new TLSSocketDataIO(clientContext, a, host));
   ret.server.SetRef(new TLSSocketDataIO(serverContext, b, nullptr, serverHandshakeLimit));
   EXPECT_EQ(B_NO_ERROR, ret.client->GetInitStatus()) << ret.client->GetErrorText().Cstr();
   EXPECT_EQ(B_NO_ERROR, ret.server->GetInitStatus()) << ret.server->GetErrorText().Cstr();
   return ret;
}

// Drives both handshakes; a stream that fails is shut down, as a server drops a session, so
// that its peer sees the end. A side whose handshake is done keeps reading, so that an alert
// sent after its handshake (a TLS 1.3 server refusing the client's certificate) reaches it.
// Returns once both are complete, or both have failed, or the generous limit has passed.
void Settle(StreamPair & p, bool untilBothFailed)
{
   const uint64 limit = GetMonotonicMicros() + kGenerousMicros;
   while (GetMonotonicMicros() < limit)
   {
      for (TLSSocketDataIO * io : {p.client(), p.server()})
      {
         if (HasFailed(*io)) continue;
         if (io->IsHandshakeComplete())
         {
            if (!untilBothFailed) continue;
            char c;
            if (io->Read(&c, 1) > 0) ADD_FAILURE() << "application data during a failed handshake";
         }
         else (void) io->DoHandshake();
         if (HasFailed(*io)) io->Shutdown();
      }
      const bool clientDone = HasFailed(*p.client) || ((!untilBothFailed) && p.client->IsHandshakeComplete());
      const bool serverDone = HasFailed(*p.server) || ((!untilBothFailed) && p.server->IsHandshakeComplete());
      if ((clientDone) && (serverDone)) return;
      WaitForStreams({p.client(), p.server()}, {false, false});
   }
}

// A gateway on each end of a stream pair, driven as an event loop drives sessions.
struct GatewayPair {
   MessageIOGateway client, server;

   GatewayPair(const DataIORef & clientIO, const DataIORef & serverIO)
   {
      client.SetDataIO(clientIO);
      server.SetDataIO(serverIO);
   }

   // One round: every stream flushes, reads and writes; false once a gateway is hosed.
   bool Step()
   {
      for (MessageIOGateway * g : {&client, &server})
      {
         g->GetDataIO()->FlushOutput();
         if ((g->DoInput() < 0) || (g->DoOutput() < 0)) return false;
      }
      return true;
   }

   // Runs as a strict event loop runs: a stream is served only when its socket is ready the way
   // the stream asked (or it holds input), and the wait has no short time-out, so a readiness
   // answer that is wrong stalls the exchange and fails it. Until done() or a failure; the
   // result of done().
   template <class F> bool RunUntil(F done)
   {
      bool ready[2] = {false, false};  // even the first step waits for what the streams ask
      MessageIOGateway * gateways[2] = {&client, &server};
      const uint64 limit = GetMonotonicMicros() + kGenerousMicros;
      while (true)
      {
         for (int i = 0; i < 2; i++)
         {
            if (!ready[i]) continue;
            gateways[i]->GetDataIO()->FlushOutput();
            if ((gateways[i]->DoInput() < 0) || (gateways[i]->DoOutput() < 0)) return false;
         }
         if (done()) return true;

         struct pollfd fds[2];
         int timeout = GetPollTimeoutMillis(limit - norvexMin(limit, GetMonotonicMicros()));
         for (int i = 0; i < 2; i++)
         {
            const DataIO & io = *gateways[i]->GetDataIO();
            if (io.HasBufferedInput()) timeout = 0;
            fds[i].fd = io.GetSelectSocket();
            fds[i].events = EventsFor(io, gateways[i]->HasBytesToOutput());
            fds[i].revents = 0;
         }
         const int n = poll(fds, 2, timeout);
         if ((n == 0) && (timeout > 0))
         {
            ADD_FAILURE() << "the exchange stalled: no stream was ready as it asked";
            return false;
         }
         for (int i = 0; i < 2; i++)
         {
            ready[i] = (fds[i].revents != 0) || (gateways[i]->GetDataIO()->HasBufferedInput());
         }
      }
   }
};

Ref<Message> MessageWithBlob(uint32 what, uint32 blobSize, char fill)
{
   Ref<Message> m = GetMessageFromPool(what);
   std::string blob(blobSize, fill);
   for (uint32 i = 0; i < blobSize; i++) blob[i] = (char) (fill + (i % 7));
   EXPECT_EQ(B_NO_ERROR, m->AddString("name", "value"));
   if (blobSize > 0)
   {
      EXPECT_EQ(B_NO_ERROR, m->AddDataAux("blob", blob.data(), blobSize, TYPE_RAW, false));
   }
   return m;
}

// Whether m is what MessageWithBlob(what, blobSize, fill) made.
bool IsBlobMessage(const Message & m, uint32 what, uint32 blobSize, char fill)
{
   if (m.what != what) return false;
   String name;
   if ((m.FindString("name", 0, name) != B_NO_ERROR) || (name != "value")) return false;
   if (blobSize == 0) return true;
   const void * data = nullptr;
   uint32 size = 0;
   if ((m.FindData("blob", TYPE_RAW, 0, &data, &size) != B_NO_ERROR) || (size != blobSize)) return false;
   const char * bytes = static_cast<const char *>(data);
   for (uint32 i = 0; i < blobSize; i++)
   {
      if (bytes[i] != (char) (fill + (i % 7))) return false;
   }
   return true;
}

class TLSStreamTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      _certs = new TestCertificates();
      ASSERT_TRUE(_certs->Ok()) << _certs->Error();
   }
   static void TearDownTestSuite()
   {
      delete _certs;
      _certs = nullptr;
   }
};

}  // namespace

TEST_F(TLSStreamTest, HandshakeThenFramedMessagesBothWays)
{
   StreamPair p = MakePair(ServerContext(), ClientContext());
   // A client speaks first; a server waits, and has nothing to write before the client's hello.
   EXPECT_TRUE(p.client->WantsWritable());
   EXPECT_FALSE(p.server->WantsWritable());
   EXPECT_TRUE(p.server->IsWriteWaitingForInput());
   GatewayPair g{DataIORef(p.client()), DataIORef(p.server())};
   // Small and large (many records, more than the socket buffers hold) in both directions.
   const uint32 sizes[] = {0, 100, 70000, 6000000};
   for (uint32 i = 0; i < 4; i++)
      ASSERT_EQ(B_NO_ERROR, g.client.AddOutgoingMessage(MessageWithBlob(100 + i, sizes[i], 'a')));
   for (uint32 i = 0; i < 4; i++)
      ASSERT_EQ(B_NO_ERROR, g.server.AddOutgoingMessage(MessageWithBlob(200 + i, sizes[i], 'k')));

   std::vector<Ref<Message>> atClient, atServer;
   const bool done = g.RunUntil([&]() {
      Ref<Message> m;
      while (g.client.GetNextIncomingMessage(m) == B_NO_ERROR) atClient.push_back(m);
      while (g.server.GetNextIncomingMessage(m) == B_NO_ERROR) atServer.push_back(m);
      return (atClient.size() == 4) && (atServer.size() == 4);
   });
   ASSERT_TRUE(done) << "client: " << p.client->GetErrorText().Cstr() << " server: " << p.server->GetErrorText().Cstr();
   for (uint32 i = 0; i < 4; i++)
   {
      EXPECT_TRUE(IsBlobMessage(*atServer[i], 100 + i, sizes[i], 'a')) << i;
      EXPECT_TRUE(IsBlobMessage(*atClient[i], 200 + i, sizes[i], 'k')) << i;
   }
   EXPECT_STREQ("TLSv1.3", p.client->GetProtocolVersion());
   EXPECT_EQ(NORVEX_TIME_NEVER, p.server->GetHandshakeDeadline());
   EXPECT_FALSE(p.client->WantsWritable());
}

TEST_F(TLSStreamTest, EachSideReadsThePeersCertificateIdentity)
{
   StreamPair p = MakePair(ServerContext("server", "ca.pem"), ClientContext("ca.pem", "client"));
   Settle(p, false);
   ASSERT_TRUE(p.client->IsHandshakeComplete()) << p.client->GetErrorText().Cstr();
   ASSERT_TRUE(p.server->IsHandshakeComplete()) << p.server->GetErrorText().Cstr();

   TLSPeerIdentity ofServer, ofClient;
   ASSERT_EQ(B_NO_ERROR, p.client->GetPeerIdentity(ofServer));
   EXPECT_STREQ("CN=localhost", ofServer.subject.Cstr());
   EXPECT_STREQ("localhost", ofServer.commonName.Cstr());
   ASSERT_EQ(2u, ofServer.subjectAltNames.GetNumItems());
   EXPECT_STREQ("DNS:localhost", ofServer.subjectAltNames[0].Cstr());
   EXPECT_STREQ("IP:127.0.0.1", ofServer.subjectAltNames[1].Cstr());

   ASSERT_EQ(B_NO_ERROR, p.server->GetPeerIdentity(ofClient));
   EXPECT_STREQ("CN=client one,O=norvex", ofClient.subject.Cstr());
   EXPECT_STREQ("client one", ofClient.commonName.Cstr());
   ASSERT_EQ(3u, ofClient.subjectAltNames.GetNumItems());
   EXPECT_STREQ("email:one@example.org", ofClient.subjectAltNames[0].Cstr());
   EXPECT_STREQ("URI:urn:norvex:one", ofClient.subjectAltNames[1].Cstr());
   EXPECT_STREQ("other", ofClient.subjectAltNames[2].Cstr());  // a registered ID
}

// Names are the peer's bytes: whatever they hold comes out as printable ASCII.
TEST_F(TLSStreamTest, APeersNameWithAnyBytesComesOutPrintable)
{
   StreamPair p = MakePair(ServerContext("server", "ca.pem"), ClientContext("ca.pem", "utf8"));
   Settle(p, false);
   ASSERT_TRUE(p.server->IsHandshakeComplete()) << p.server->GetErrorText().Cstr();
   TLSPeerIdentity identity;
   ASSERT_EQ(B_NO_ERROR, p.server->GetPeerIdentity(identity));
   EXPECT_STREQ("cl\\xc3\\xafent, \"two\"", identity.commonName.Cstr());
   EXPECT_STREQ("CN=cl\\C3\\AFent\\, \\\"two\\\"", identity.subject.Cstr());
   EXPECT_EQ(0u, identity.subjectAltNames.GetNumItems());
}

TEST_F(TLSStreamTest, AServerThatAsksForNoCertificateHasNoPeerIdentity)
{
   StreamPair p = MakePair(ServerContext(), ClientContext("ca.pem", "client"));
   TLSPeerIdentity identity;
   EXPECT_EQ(B_ERROR, p.server->GetPeerIdentity(identity));  // before the handshake
   Settle(p, false);
   ASSERT_TRUE(p.server->IsHandshakeComplete());
   EXPECT_EQ(B_ERROR, p.server->GetPeerIdentity(identity));
}

TEST_F(TLSStreamTest, AnAddressIsVerifiedAgainstTheCertificatesIPNames)
{
   StreamPair p = MakePair(ServerContext(), ClientContext(), "127.0.0.1");
   Settle(p, false);
   EXPECT_TRUE(p.client->IsHandshakeComplete()) << p.client->GetErrorText().Cstr();
}

// The fault report: each failure ends on both sides with a line that names the cause.
TEST_F(TLSStreamTest, EachVerificationFailureNamesItsCause)
{
   struct Case {
      const char * what;
      const char * serverCert;
      const char * clientCA;  // required client certificates' CA, or null
      const char * trustedCA;
      const char * clientCert;  // or null
      const char * host;
      const char * clientSays;
      const char * serverSays;
   } cases[] = {
      {"wrong CA", "server", nullptr, "ca2.pem", nullptr, "localhost",
         "TLS handshake failed: certificate verify failed: unable to get local issuer certificate", "unknown ca"},
      {"expired", "expired", nullptr, "ca.pem", nullptr, "localhost",
         "TLS handshake failed: certificate verify failed: certificate has expired", "certificate expired"},
      {"host name mismatch", "other", nullptr, "ca.pem", nullptr, "localhost",
         "TLS handshake failed: certificate verify failed: hostname mismatch", "bad certificate"},
      {"address mismatch", "server", nullptr, "ca.pem", nullptr, "127.0.0.2",
         "TLS handshake failed: certificate verify failed: IP address mismatch", "bad certificate"},
      {"no client certificate", "server", "ca.pem", "ca.pem", nullptr, "localhost",
         "(the server requires a client certificate)", "peer did not return a certificate (no client certificate)"},
      {"client certificate from another CA", "server", "ca.pem", "ca.pem", "client2", "localhost",
         "(the peer does not trust our certificate's CA)",
         "TLS handshake failed: certificate verify failed: unable to get local issuer certificate"},
   };
   for (const Case & c : cases)
   {
      SCOPED_TRACE(c.what);
      StreamPair p =
         MakePair(ServerContext(c.serverCert, c.clientCA), ClientContext(c.trustedCA, c.clientCert), c.host);
      Settle(p, true);
      EXPECT_NE(nullptr, strstr(p.client->GetErrorText().Cstr(), c.clientSays)) << p.client->GetErrorText().Cstr();
      EXPECT_NE(nullptr, strstr(p.server->GetErrorText().Cstr(), c.serverSays)) << p.server->GetErrorText().Cstr();
      // A failed stream stays failed: every later call says so without touching the socket.
      char buf[4];
      EXPECT_EQ(-1, p.client->Read(buf, sizeof(buf)));
      EXPECT_EQ(-1, p.client->Write("x", 1));
      EXPECT_EQ(B_ERROR, p.client->DoHandshake());
   }
}

// The peer speaks the plain framed protocol: a TLS server (a plaintext client sends it a
// frame) and a TLS client (the plaintext server either answers with a frame or hangs up).
TEST_F(TLSStreamTest, APlaintextPeerIsNamedAsOne)
{
   const std::string frame = std::string("\x0c\x00\x00\x00", 4) + "0cnE" + "PM00 what?";
   {
      SCOPED_TRACE("plaintext client against a TLS server");
      int a = -1, b = -1;
      ASSERT_EQ(B_NO_ERROR, CreateConnectedSocketPair(a, b, false));
      TLSSocketDataIO server(ServerContext(), b, nullptr);
      ASSERT_EQ((ssize_t) frame.size(), send(a, frame.data(), frame.size(), 0));
      char buf[16];
      const uint64 limit = GetMonotonicMicros() + kGenerousMicros;
      while ((server.Read(buf, sizeof(buf)) == 0) && (GetMonotonicMicros() < limit)) WaitForStreams({&server}, {false});
      EXPECT_NE(nullptr, strstr(server.GetErrorText().Cstr(), "(the peer does not speak TLS)"))
         << server.GetErrorText().Cstr();
      CloseSocket(a);
   }
   for (const bool answers : {true, false})
   {
      SCOPED_TRACE(answers ? "plaintext server answers" : "plaintext server hangs up");
      int a = -1, b = -1;
      ASSERT_EQ(B_NO_ERROR, CreateConnectedSocketPair(a, b, false));
      TLSSocketDataIO client(ClientContext(), a, "localhost");
      // The client's hello goes out; the plaintext peer takes it for a bad frame.
      ASSERT_EQ(B_NO_ERROR, client.DoHandshake());
      if (answers) ASSERT_EQ((ssize_t) frame.size(), send(b, frame.data(), frame.size(), 0));
      else CloseSocket(b);
      const uint64 limit = GetMonotonicMicros() + kGenerousMicros;
      while ((client.DoHandshake() == B_NO_ERROR) && (GetMonotonicMicros() < limit)) WaitForStreams({&client}, {false});
      EXPECT_NE(nullptr,
         strstr(client.GetErrorText().Cstr(), answers ? "(the peer does not speak TLS)" : "(does the peer speak TLS?)"))
         << client.GetErrorText().Cstr();
      if (answers) CloseSocket(b);
   }
}

TEST_F(TLSStreamTest, AHandshakeThatNeverEndsFailsAtItsDeadline)
{
   int a = -1, b = -1;
   ASSERT_EQ(B_NO_ERROR, CreateConnectedSocketPair(a, b, false));
   TLSSocketDataIO server(ServerContext(), b, nullptr, 200000);
   const uint64 deadline = server.GetHandshakeDeadline();
   ASSERT_NE(NORVEX_TIME_NEVER, deadline);
   ASSERT_EQ(B_NO_ERROR, server.DoHandshake());  // nothing has come yet: under way

   // A peer that sends one byte of a hello and then nothing: wake at the deadline and call.
   ASSERT_EQ(1, send(a, "\x16", 1, 0));
   const uint64 limit = GetMonotonicMicros() + kGenerousMicros;
   while ((server.DoHandshake() == B_NO_ERROR) && (GetMonotonicMicros() < limit))
   {
      const uint64 now = GetMonotonicMicros();
      struct pollfd pfd = {server.GetSelectSocket(), POLLIN, 0};
      (void) poll(&pfd, 1, GetPollTimeoutMillis((deadline > now) ? deadline - now : 0));
   }
   EXPECT_GE(GetMonotonicMicros(), deadline);  // it failed at the deadline, not before
   char buf[8];
   EXPECT_EQ(-1, server.Read(buf, sizeof(buf)));
   EXPECT_STREQ("TLS handshake not completed within 200 ms (does the peer speak TLS?)", server.GetErrorText().Cstr());
   CloseSocket(a);
}

// A relay between the two streams passes one byte at a time each way: every record arrives
// in pieces, and the handshake and the frames still come through whole.
TEST_F(TLSStreamTest, BytesOneAtATimeStillMakeRecordsAndFrames)
{
   int clientSide = -1, relayA = -1, relayB = -1, serverSide = -1;
   ASSERT_EQ(B_NO_ERROR, CreateConnectedSocketPair(clientSide, relayA, false));
   ASSERT_EQ(B_NO_ERROR, CreateConnectedSocketPair(relayB, serverSide, false));
   DataIORef clientIO(new TLSSocketDataIO(ClientContext(), clientSide, "localhost"));
   DataIORef serverIO(new TLSSocketDataIO(ServerContext(), serverSide, nullptr));
   GatewayPair g(clientIO, serverIO);
   ASSERT_EQ(B_NO_ERROR, g.client.AddOutgoingMessage(MessageWithBlob(7, 300, 'q')));
   ASSERT_EQ(B_NO_ERROR, g.server.AddOutgoingMessage(MessageWithBlob(8, 300, 'r')));

   std::string aToB, bToA;  // bytes taken from one end, not yet given to the other
   Ref<Message> atClient, atServer;
   const uint64 limit = GetMonotonicMicros() + kGenerousMicros;
   while (((!atClient) || (!atServer)) && (GetMonotonicMicros() < limit))
   {
      ASSERT_TRUE(g.Step());
      char c;
      if ((aToB.empty()) && (recv(relayA, &c, 1, 0) == 1)) aToB += c;
      if ((bToA.empty()) && (recv(relayB, &c, 1, 0) == 1)) bToA += c;
      if ((!aToB.empty()) && (send(relayB, aToB.data(), 1, 0) == 1)) aToB.clear();
      if ((!bToA.empty()) && (send(relayA, bToA.data(), 1, 0) == 1)) bToA.clear();
      if (!atClient) (void) g.client.GetNextIncomingMessage(atClient);
      if (!atServer) (void) g.server.GetNextIncomingMessage(atServer);
   }
   ASSERT_TRUE(atServer);
   ASSERT_TRUE(atClient);
   EXPECT_TRUE(IsBlobMessage(*atServer, 7, 300, 'q'));
   EXPECT_TRUE(IsBlobMessage(*atClient, 8, 300, 'r'));
   CloseSocket(relayA);
   CloseSocket(relayB);
}

// Input already decrypted is invisible to a wait on the socket; the stream says it holds it.
TEST_F(TLSStreamTest, DecryptedInputLeftOverIsReported)
{
   StreamPair p = MakePair(ServerContext(), ClientContext());
   Settle(p, false);
   ASSERT_TRUE(p.client->IsHandshakeComplete());
   const std::string text(100, 'z');
   ASSERT_EQ(100, p.client->Write(text.data(), 100));
   p.client->FlushOutput();

   char buf[100];
   int32 got = 0;
   const uint64 limit = GetMonotonicMicros() + kGenerousMicros;
   while ((got == 0) && (GetMonotonicMicros() < limit))
   {
      got = p.server->Read(buf, 10);
      if (got == 0) WaitForStreams({p.server()}, {false});
   }
   ASSERT_EQ(10, got);
   EXPECT_TRUE(p.server->HasBufferedInput());
   struct pollfd pfd = {p.server->GetSelectSocket(), POLLIN, 0};
   EXPECT_EQ(0, poll(&pfd, 1, 0));  // the socket itself has nothing more to say
   EXPECT_EQ(90, p.server->Read(buf, sizeof(buf)));
   EXPECT_FALSE(p.server->HasBufferedInput());
}

// A client's first request may come in one receive with the end of its handshake: the server
// takes both, and must say it holds the request, since the socket no longer shows it.
TEST_F(TLSStreamTest, ARequestThatCameWithTheHandshakeIsNotSleptOn)
{
   StreamPair p = MakePair(ServerContext(), ClientContext());
   const uint64 limit = GetMonotonicMicros() + kGenerousMicros;
   while ((!HasFailed(*p.client)) && (GetMonotonicMicros() < limit))
   {
      (void) p.client->DoHandshake();
      if (p.client->IsHandshakeComplete()) break;
      (void) p.server->DoHandshake();
      WaitForStreams({p.client(), p.server()}, {false, false});
   }
   ASSERT_TRUE(p.client->IsHandshakeComplete()) << p.client->GetErrorText().Cstr();
   ASSERT_FALSE(p.server->IsHandshakeComplete());  // the client's last flight is still on its way
   ASSERT_EQ(5, p.client->Write("hello", 5));
   p.client->FlushOutput();  // as the gateway does: no waiting for the Finished to be acknowledged

   ASSERT_EQ(B_NO_ERROR, p.server->DoHandshake());
   ASSERT_TRUE(p.server->IsHandshakeComplete());
   struct pollfd pfd = {p.server->GetSelectSocket(), POLLIN, 0};
   const bool socketShowsIt = (poll(&pfd, 1, 0) == 1);
   EXPECT_TRUE((socketShowsIt) || (p.server->HasBufferedInput()));
   char buf[16];
   EXPECT_EQ(5, p.server->Read(buf, sizeof(buf)));
   EXPECT_FALSE(p.server->HasBufferedInput());
}

// A gateway takes a short count for "nothing more now": one call moves every record the
// socket can give or take, not one record a call.
TEST_F(TLSStreamTest, OneCallMovesManyRecords)
{
   StreamPair p = MakePair(ServerContext(), ClientContext());
   Settle(p, false);
   ASSERT_TRUE(p.server->IsHandshakeComplete());
   const std::string text(40000, 'w');  // three records
   ASSERT_EQ(40000, p.server->Write(text.data(), 40000));
   for (int i = 0; i < 3; i++) ASSERT_EQ(100, p.server->Write(text.data(), 100));  // three more

   std::string got;
   char buf[65536];
   const uint64 limit = GetMonotonicMicros() + kGenerousMicros;
   int32 r = 0;
   while ((r == 0) && (GetMonotonicMicros() < limit))
   {
      WaitForStreams({p.client()}, {false});
      r = p.client->Read(buf, sizeof(buf));
   }
   // Loopback delivers every send at once: all six records are there for the first read.
   EXPECT_EQ(40300, r) << p.client->GetErrorText().Cstr();
}

// A write that finds the socket full keeps its record: the bytes count as taken, the stream
// asks for writability until the record is out, and nothing is lost or doubled.
TEST_F(TLSStreamTest, ARecordHeldByAFullSocketIsFinishedLater)
{
   StreamPair p = MakePair(ServerContext(), ClientContext());
   Settle(p, false);
   ASSERT_TRUE(p.client->IsHandshakeComplete());

   std::string sent;
   char chunk[16384];
   for (uint32 round = 0; !p.client->WantsWritable(); round++)
   {
      ASSERT_LT(round, 100000u) << "the socket never filled";
      for (uint32 i = 0; i < sizeof(chunk); i++) chunk[i] = (char) ('a' + ((sent.size() + i) % 23));
      const int32 w = p.client->Write(chunk, sizeof(chunk));
      ASSERT_GT(w, 0);
      sent.append(chunk, (size_t) w);
   }
   EXPECT_EQ(0, p.client->Write("x", 1));  // nothing more is taken while the record waits

   std::string received;
   char buf[65536];
   const uint64 limit = GetMonotonicMicros() + kGenerousMicros;
   while ((received.size() < sent.size()) && (GetMonotonicMicros() < limit))
   {
      const int32 r = p.server->Read(buf, sizeof(buf));
      ASSERT_GE(r, 0) << p.server->GetErrorText().Cstr();
      received.append(buf, (size_t) r);
      p.client->FlushOutput();
      if (r == 0) WaitForStreams({p.client(), p.server()}, {false, false});
   }
   EXPECT_FALSE(p.client->WantsWritable());
   EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes";
}

// Out of memory: the context is not made (and what OpenSSL holds is freed), and a record that
// cannot be kept fails the stream rather than lose bytes silently.
TEST_F(TLSStreamTest, OutOfMemoryFailsCleanly)
{
   const std::string cert = CertPath("server.pem"), key = CertPath("server.key");
   testsupport::LogLines log;
   {
      testsupport::ScopedAllocationFailure failure(1);
      String error;
      EXPECT_FALSE(TLSContext::CreateServer(cert.c_str(), key.c_str(), nullptr, error));
      EXPECT_TRUE(failure.Delivered());
      EXPECT_STREQ("out of memory", error.Cstr());
   }
   EXPECT_EQ(1u, log.Count("ERROR--OUT OF MEMORY!  (io/TLSContext:"));

   StreamPair p = MakePair(ServerContext(), ClientContext());
   Settle(p, false);
   ASSERT_TRUE(p.client->IsHandshakeComplete());
   char chunk[16384];
   memset(chunk, 'm', sizeof(chunk));
   int32 w = 0;
   {
      // The copy of the first record the socket cannot take is the stream's only allocation.
      testsupport::ScopedAllocationFailure failure(1);
      for (uint32 round = 0; round < 100000; round++)
      {
         w = p.client->Write(chunk, sizeof(chunk));
         if (w != (int32) sizeof(chunk)) break;
      }
      EXPECT_TRUE(failure.Delivered());
   }
   EXPECT_EQ(-1, w);
   EXPECT_EQ(1u, log.Count("ERROR--OUT OF MEMORY!  (io/TLSSocketDataIO:"));
   EXPECT_STREQ("out of memory", p.client->GetErrorText().Cstr());
   EXPECT_EQ(-1, p.client->Write(chunk, 1));
   EXPECT_FALSE(p.client->WantsWritable());
}

TEST_F(TLSStreamTest, ThePeersCloseIsAFailedRead)
{
   StreamPair p = MakePair(ServerContext(), ClientContext());
   Settle(p, false);
   ASSERT_TRUE(p.server->IsHandshakeComplete());
   p.client->Shutdown();  // sends close_notify
   char buf[8];
   int32 r = 0;
   const uint64 limit = GetMonotonicMicros() + kGenerousMicros;
   while ((r == 0) && (GetMonotonicMicros() < limit))
   {
      r = p.server->Read(buf, sizeof(buf));
      if (r == 0) WaitForStreams({p.server()}, {false});
   }
   EXPECT_EQ(-1, r);
   EXPECT_STREQ("the peer closed the TLS connection", p.server->GetErrorText().Cstr());
   EXPECT_EQ(-1, p.client->GetSelectSocket());
   EXPECT_STREQ("the stream was shut down", p.client->GetErrorText().Cstr());
   EXPECT_EQ(-1, p.client->Write("x", 1));
   p.client->Shutdown();  // a second time: nothing
}

// A stream may be shut down while its thread ends, by an object that outlives the thread's
// other thread-local state (or, on the main thread, by a static destroyed at exit): its
// close_notify must still go out whole, and nothing it writes may land in freed memory.
struct ClosingAtThreadExit {
   ~ClosingAtThreadExit()
   {
      if (stream()) stream->Shutdown();
   }
   Ref<TLSSocketDataIO> stream;
};

TEST_F(TLSStreamTest, AStreamShutDownAsItsThreadEndsStillSendsItsClose)
{
   StreamPair p = MakePair(ServerContext(), ClientContext());
   std::thread closing([&p] {
      // Made here, before the stream first writes, so it is destroyed after what the writes made.
      static thread_local ClosingAtThreadExit holder;
      holder.stream = p.client;
      p.client.Reset();
      StreamPair both = {holder.stream, p.server};
      Settle(both, false);
      EXPECT_TRUE(holder.stream->IsHandshakeComplete());
   });
   closing.join();
   ASSERT_TRUE(p.server->IsHandshakeComplete());
   char buf[8];
   int32 r = 0;
   const uint64 limit = GetMonotonicMicros() + kGenerousMicros;
   while ((r == 0) && (GetMonotonicMicros() < limit))
   {
      r = p.server->Read(buf, sizeof(buf));
      if (r == 0) WaitForStreams({p.server()}, {false});
   }
   EXPECT_EQ(-1, r);
   EXPECT_STREQ("the peer closed the TLS connection", p.server->GetErrorText().Cstr());
}

TEST_F(TLSStreamTest, AStreamThatCannotBeSetUpSaysWhy)
{
   int a = -1, b = -1;
   ASSERT_EQ(B_NO_ERROR, CreateConnectedSocketPair(a, b, false));
   TLSSocketDataIO noHost(ClientContext(), a, nullptr);  // takes a and closes it
   EXPECT_EQ(B_ERROR, noHost.GetInitStatus());
   EXPECT_STREQ("a TLS client needs the server's host name to verify its certificate", noHost.GetErrorText().Cstr());
   EXPECT_EQ(-1, noHost.GetSelectSocket());
   char buf[4];
   EXPECT_EQ(-1, noHost.Read(buf, sizeof(buf)));

   TLSSocketDataIO noContext(TLSContextRef(), b, nullptr);
   EXPECT_EQ(B_ERROR, noContext.GetInitStatus());
   EXPECT_STREQ("no TLS context", noContext.GetErrorText().Cstr());
   EXPECT_EQ(-1, noContext.GetSelectSocket());
}

// Loading: every bad file is refused with its name and the cause.
TEST_F(TLSStreamTest, ContextsRefuseBadFilesNamingThem)
{
   const std::string cert = CertPath("server.pem"), key = CertPath("server.key"), ca = CertPath("ca.pem");
   const std::string otherKey = CertPath("other.key");
   const std::string openKey = CertPath("open.key");
   {  // a copy of the key that everyone may read
      ASSERT_EQ(0, system(("cp " + key + " " + openKey + " && chmod 644 " + openKey).c_str()));
   }
   const std::string missing = _certs->Folder() + "/missing.pem";
   struct Case {
      const char * what;
      std::string cert, key, clientCA;
      std::string expected;
   } cases[] = {
      {"missing certificate", missing, key, "", "certificate file '" + missing + "': No such file or directory"},
      {"missing key", cert, missing, "", "key file '" + missing + "': No such file or directory"},
      {"key readable by others", cert, openKey, "",
         "key file '" + openKey + "' is readable by others than its owner (mode 0644): chmod 600 it"},
      {"key of another certificate", cert, otherKey, "",
         "key file '" + otherKey + "' does not belong to the certificate in '" + cert + "'"},
      {"a key where the certificate belongs", key, key, "", "certificate file '" + key + "': "},
      {"missing client CA", cert, key, missing, "CA file '" + missing + "': No such file or directory"},
      {"a key where the client CA belongs", cert, key, key, "CA file '" + key + "': "},
   };
   for (const Case & c : cases)
   {
      SCOPED_TRACE(c.what);
      String error;
      EXPECT_FALSE(TLSContext::CreateServer(
         c.cert.c_str(), c.key.c_str(), c.clientCA.empty() ? nullptr : c.clientCA.c_str(), error));
      EXPECT_EQ(0u, std::string(error.Cstr()).find(c.expected)) << error.Cstr();
   }

   String error;
   EXPECT_FALSE(TLSContext::CreateClient(ca.c_str(), cert.c_str(), nullptr, error));
   EXPECT_STREQ("a client certificate needs its key, and a key its certificate", error.Cstr());
   EXPECT_FALSE(TLSContext::CreateClient(ca.c_str(), cert.c_str(), openKey.c_str(), error));
   EXPECT_EQ(0u, std::string(error.Cstr()).find("key file '" + openKey + "' is readable by others")) << error.Cstr();
   EXPECT_FALSE(TLSContext::CreateServer(cert.c_str(), nullptr, nullptr, error));
   EXPECT_STREQ("a TLS server needs a certificate file and a key file", error.Cstr());

   EXPECT_EQ(B_NO_ERROR, CheckPrivateKeyFile(key.c_str(), error));
   EXPECT_EQ(B_ERROR, CheckPrivateKeyFile(openKey.c_str(), error));
   ASSERT_EQ(0, chmod(openKey.c_str(), 0640));  // group read is as bad
   EXPECT_EQ(B_ERROR, CheckPrivateKeyFile(openKey.c_str(), error));
   EXPECT_EQ(0u,
      std::string(error.Cstr()).find("key file '" + openKey + "' is readable by others than its owner (mode 0640)"));
   EXPECT_EQ(B_ERROR, CheckPrivateKeyFile(_certs->Folder().c_str(), error));
   EXPECT_EQ("key file '" + _certs->Folder() + "': not a regular file", std::string(error.Cstr()));

   // The system's trust store loads without a CA file (it may be empty; it is never skipped).
   EXPECT_TRUE(TLSContext::CreateClient(nullptr, nullptr, nullptr, error)) << error.Cstr();
}

TEST(TLSPrintableText, EveryByteComesOutAsPrintableASCII)
{
   const struct {
      std::string in, out;
   } cases[] = {
      {"", ""},
      {"CN=plain text,O=x", "CN=plain text,O=x"},
      {"back\\slash", "back\\\\slash"},
      {std::string("nul\0in", 6), "nul\\x00in"},
      {"line\nend\r\t", "line\\x0aend\\x0d\\x09"},
      {"\x7f\x80\xff", "\\x7f\\x80\\xff"},
      {"caf\xc3\xa9", "caf\\xc3\\xa9"},  // UTF-8 is bytes too
      {"~ ", "~ "},
   };
   for (const auto & c : cases)
   {
      String out("prefix:");
      AppendPrintableText(out, c.in.data(), (uint32) c.in.size());
      EXPECT_EQ("prefix:" + c.out, std::string(out.Cstr()));
   }
}

// The blocking way in, against a real listener served by a thread of its own.
TEST_F(TLSStreamTest, ConnectTLSVerifiesWithinItsTimeLimit)
{
   uint16 port = 0;
   const int listener = CreateAcceptingSocket(0, 8, &port, LOCALHOST_IP);
   ASSERT_GE(listener, 0);
   // The first connection meets a certificate for other.example only, the second the right one.
   TLSContextRef serverContexts[] = {ServerContext("other"), ServerContext("server")};

   // Each connection: handshake, then echo one byte.
   std::thread server([&]() {
      for (const TLSContextRef & context : serverContexts)
      {
         const int s = Accept(listener);
         if (s < 0) return;
         TLSSocketDataIO io(context, s, nullptr);
         const uint64 limit = GetMonotonicMicros() + kGenerousMicros;
         char c;
         int32 r = 0;
         while ((r == 0) && (GetMonotonicMicros() < limit))
         {
            r = io.Read(&c, 1);
            if (r == 0) WaitForStreams({&io}, {false});
         }
         if (r == 1) (void) io.Write(&c, 1);
      }
   });

   String error;
   EXPECT_FALSE(ConnectTLS(ClientContext(), "localhost", port, kGenerousMicros, error));
   EXPECT_STREQ("TLS handshake failed: certificate verify failed: hostname mismatch", error.Cstr());

   Ref<TLSSocketDataIO> io = ConnectTLS(ClientContext(), "localhost", port, kGenerousMicros, error);
   ASSERT_TRUE(io) << error.Cstr();
   EXPECT_TRUE(io->IsHandshakeComplete());
   ASSERT_EQ(1, io->Write("!", 1));
   char c = 0;
   int32 r = 0;
   const uint64 limit = GetMonotonicMicros() + kGenerousMicros;
   while ((r == 0) && (GetMonotonicMicros() < limit))
   {
      r = io->Read(&c, 1);
      if (r == 0) WaitForStreams({io()}, {false});
   }
   EXPECT_EQ(1, r);
   EXPECT_EQ('!', c);
   server.join();

   // Nobody listens any more.
   CloseSocket(listener);
   EXPECT_FALSE(ConnectTLS(ClientContext(), "127.0.0.1", port, kGenerousMicros, error));
   EXPECT_EQ("cannot connect to 127.0.0.1:" + std::to_string(port), std::string(error.Cstr()));
}
