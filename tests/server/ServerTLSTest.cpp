// The server core over TLS: sessions served through the handshake, the peer's certificate
// identity, and each way a connection fails before it becomes a session (a plaintext peer, a
// client without a certificate, a handshake that never ends), each dropped with its reason
// while a bystander is served.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "norvex/io/TLSSocketDataIO.h"
#include "norvex/iogateway/MessageIOGateway.h"
#include "norvex/iogateway/PreflattenedMessage.h"
#include "norvex/net/SocketHelpers.h"
#include "norvex/server/SessionGateway.h"
#include "norvex/support/TypeCodes.h"
#include "tests/server/TestSessions.h"
#include "tests/support/TestCertificates.h"

using namespace norvex;
using namespace servertest;
using testsupport::TestCertificates;

namespace {

class ServerTLSTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { _certs = new TestCertificates; }
   static void TearDownTestSuite()
   {
      delete _certs;
      _certs = nullptr;
   }
   void SetUp() override { ASSERT_TRUE(_certs->Ok()) << _certs->Error(); }

   static std::string Path(const std::string & name) { return _certs->Path(name.c_str()); }
   static TLSContextRef ServerContext(const char * clientCA)
   {
      String error;
      const std::string ca = (clientCA != nullptr) ? Path(clientCA) : std::string();
      TLSContextRef c = TLSContext::CreateServer(
         Path("server.pem").c_str(), Path("server.key").c_str(), (clientCA != nullptr) ? ca.c_str() : nullptr, error);
      EXPECT_TRUE(c) << error.Cstr();
      return c;
   }
   static TLSContextRef ClientContext(const char * name)
   {
      String error;
      const std::string cert = (name != nullptr) ? Path(std::string(name) + ".pem") : std::string();
      const std::string key = (name != nullptr) ? Path(std::string(name) + ".key") : std::string();
      TLSContextRef c = TLSContext::CreateClient(Path("ca.pem").c_str(), (name != nullptr) ? cert.c_str() : nullptr,
         (name != nullptr) ? key.c_str() : nullptr, error);
      EXPECT_TRUE(c) << error.Cstr();
      return c;
   }

   static TestCertificates * _certs;
};
TestCertificates * ServerTLSTest::_certs = nullptr;

// A connected loopback socket, blocking, or -1; with a receive buffer of about
// receiveBuffer bytes when that is not 0.
int ConnectLoopback(uint16 port, int receiveBuffer = 0)
{
   const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (s < 0) return -1;
   if (receiveBuffer > 0)
   {
      EXPECT_EQ(0, setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer)));
   }
   struct sockaddr_in a;
   memset(&a, 0, sizeof(a));
   a.sin_family = AF_INET;
   a.sin_port = htons(port);
   a.sin_addr.s_addr = htonl(0x7F000001);
   if (connect(s, (struct sockaddr *) &a, sizeof(a)) != 0)
   {
      close(s);
      return -1;
   }
   return s;
}

// A TLS client that moves its bytes only when pumped, so the loop and it share the thread.
class TLSClient {
public:
   TLSClient(uint16 port, const TLSContextRef & context, int receiveBuffer = 0)
   {
      const int s = ConnectLoopback(port, receiveBuffer);
      EXPECT_GE(s, 0);
      _io = new TLSSocketDataIO(context, s, "localhost", NORVEX_TIME_NEVER);
      _gateway.SetDataIO(Ref<DataIO>(_io));
   }
   void Send(const Ref<Message> & m) { (void) _gateway.AddOutgoingMessage(m); }
   // The handshake and the requests, reading nothing of the answers; false once failed.
   bool PumpOut()
   {
      _io->FlushOutput();
      if (_gateway.HasBytesToOutput() && (_gateway.DoOutput() < 0)) _failed = true;
      return !_failed;
   }
   // One step each way; false once the stream has failed or closed.
   bool Pump()
   {
      if (_failed) return false;
      _io->FlushOutput();
      if (_gateway.HasBytesToOutput() && (_gateway.DoOutput() < 0)) _failed = true;
      if ((!_failed) && (_gateway.DoInput() < 0)) _failed = true;
      Ref<Message> m;
      while (_gateway.GetNextIncomingMessage(m) == B_NO_ERROR) received.push_back(m);
      return !_failed;
   }
   const TLSSocketDataIO & Stream() const { return *_io; }
   std::vector<Ref<Message>> received;

private:
   MessageIOGateway _gateway;
   TLSSocketDataIO * _io;  // owned by the gateway
   bool _failed = false;
};

// An echo session that notes its peer's common name when it starts.
class IdentitySession : public EchoSession {
public:
   IdentitySession(Record & r, std::vector<std::string> & names) : EchoSession(r), _names(names) {}
   void SessionStarted() override
   {
      TLSPeerIdentity id;
      _names.push_back(IsTLS() ? ((GetPeerIdentity(id) == B_NO_ERROR) ? id.commonName.Cstr() : "(none)") : "(plain)");
   }

private:
   std::vector<std::string> & _names;
};

// Answer i of ShapesSession: what code i, field "i", and a blob of one of the sizes the core
// writes differently (none, a small body, one above the size copied beside its header, one of
// a listing's size, one larger than the write area), as a Message or a PreflattenedMessage.
const uint32 kShapeSizes[] = {0, 100, 600, 3000, 11500, 70000, 150000};
const uint32 kNumShapes = sizeof(kShapeSizes) / sizeof(kShapeSizes[0]);

Ref<Message> Shaped(uint32 i)
{
   Ref<Message> m = GetMessageFromPool(i);
   EXPECT_EQ(B_NO_ERROR, m()->AddInt32("i", (int32) i));
   const uint32 size = kShapeSizes[i % kNumShapes];
   std::string blob(size, '\0');
   for (uint32 k = 0; k < size; k++) blob[k] = (char) (i * 31 + k * 7);
   if (size > 0)
   {
      EXPECT_EQ(B_NO_ERROR, m()->AddDataAux("blob", blob.data(), size, TYPE_RAW, false));
   }
   if (i % 2 == 0) return m;
   PreflattenedMessage * flat = new PreflattenedMessage;
   Ref<Message> ret(flat);
   EXPECT_EQ(B_NO_ERROR, flat->SetFromMessage(*m()));
   return ret;
}

bool IsShaped(const Message & m, uint32 i)
{
   int32 value = -1;
   if ((m.what != i) || (m.FindInt32("i", 0, value) != B_NO_ERROR) || (value != (int32) i)) return false;
   const uint32 size = kShapeSizes[i % kNumShapes];
   const void * data = nullptr;
   uint32 got = 0;
   if (size == 0) return m.FindData("blob", TYPE_RAW, 0, &data, &got) != B_NO_ERROR;
   if ((m.FindData("blob", TYPE_RAW, 0, &data, &got) != B_NO_ERROR) || (got != size)) return false;
   for (uint32 k = 0; k < size; k++)
   {
      if (static_cast<const char *>(data)[k] != (char) (i * 31 + k * 7)) return false;
   }
   return true;
}

// Answers a request with Shaped messages, produced as room allows, until it has made `limit`.
class ShapesSession : public EchoSession {
public:
   explicit ShapesSession(Record & r) : EchoSession(r) {}
   void MessageReceived(const Ref<Message> &) override { _asked = true; }
   bool HasMoreToSend() const override { return _asked && (_next < _limit); }
   void OutputDrained() override
   {
      while (HasMoreToSend() && HasRoomToSend()) ASSERT_EQ(B_NO_ERROR, SendMessage(Shaped(_next++)));
   }
   // Ends the answer `more` messages from now; returns how many it will have made then.
   uint32 StopAfter(uint32 more)
   {
      _limit = _next + more;
      return _limit;
   }

private:
   bool _asked = false;
   uint32 _next = 0;
   uint32 _limit = 0xFFFFFFFF;
};

}  // namespace

// The core packs a TLS session's frames into the write area and hands the stream an area at a
// time; a reader that takes little at a time keeps the socket full, so records wait in the
// stream, staged frames wait in the gateway and frames larger than the area go out in pieces.
// Every answer arrives whole and in order.
TEST_F(ServerTLSTest, AnswersOfEveryShapeReachASlowReaderWholeAndInOrder)
{
   Record r;
   TestServer server;
   ShapesSession * session = nullptr;
   server.factory = [&] { return session = new ShapesSession(r); };
   server.SetSessionOutputLimits(2, 1024 * 1024);  // a hub's mark: frames are staged to make room
   ASSERT_EQ(B_NO_ERROR, server.SetTLSContext(ServerContext(nullptr)));
   ASSERT_EQ(B_NO_ERROR, server.Listen(0, LOCALHOST_IP));

   TLSClient client(server.GetPort(), ClientContext(nullptr), 4096);
   client.Send(Numbered(0));
   // Output still waiting between passes waits for the socket: the client reads nothing until
   // the session has no room left for that reason.
   ASSERT_TRUE(RunUntil(server, [&] {
      return (!client.PumpOut()) ||
         ((session != nullptr) && (session->GetNumOutgoingBytes() > 0) && (!session->HasRoomToSend()));
   })) << client.Stream().GetErrorText().Cstr();
   const uint32 count = session->StopAfter(2 * kNumShapes);  // every shape again, as both kinds
   ASSERT_TRUE(RunUntil(server, [&] { return (!client.Pump()) || (client.received.size() >= count); }))
      << client.Stream().GetErrorText().Cstr();
   ASSERT_EQ(count, client.received.size());
   for (uint32 i = 0; i < count; i++) EXPECT_TRUE(IsShaped(*client.received[i](), i)) << "answer " << i;
   EXPECT_TRUE(r.ends.empty());
}

// The gateway of a TLS session alone, against a client stream in the same thread: frames
// staged while the stream still holds output of its own are kept behind it (behind a frame
// larger than the write area, half written, when the socket filled during one), and every
// frame arrives whole and in order.
TEST_F(ServerTLSTest, AGatewayOnAFullTLSStreamKeepsWhatItStagedInOrder)
{
   for (const uint32 fillerShape : {3u, 6u})  // the socket fills with frames of 3,000 or 150,000 bytes
   {
      SCOPED_TRACE(fillerShape);
      int a = -1, b = -1;
      ASSERT_EQ(B_NO_ERROR, CreateConnectedSocketPair(a, b, false));
      TLSSocketDataIO * serverStream = new TLSSocketDataIO(ServerContext(nullptr), b, nullptr);
      TLSSocketDataIO * clientStream = new TLSSocketDataIO(ClientContext(nullptr), a, "localhost");
      MessageIOGateway client;
      client.SetDataIO(Ref<DataIO>(clientStream));
      std::unique_ptr<SessionAreas> areas(new SessionAreas);
      SessionGateway server;
      SessionDataIO * io = new SessionDataIO(Ref<DataIO>(serverStream), areas.get());
      server.SetSessionDataIO(io);
      io->SetTLSStream(serverStream);
      for (uint32 i = 0; (i < 100000) && !(serverStream->IsHandshakeComplete() && clientStream->IsHandshakeComplete());
           i++)
      {
         ASSERT_EQ(B_NO_ERROR, clientStream->DoHandshake()) << clientStream->GetErrorText().Cstr();
         ASSERT_EQ(B_NO_ERROR, serverStream->DoHandshake()) << serverStream->GetErrorText().Cstr();
      }
      ASSERT_TRUE(serverStream->IsHandshakeComplete());

      std::vector<uint32> sent;  // the Shaped indexes, in order
      const auto queue = [&](uint32 i) {
         sent.push_back(i);
         return server.AddOutgoingMessage(Shaped(i));
      };
      // Until the socket is full and the stream keeps the rest of a batch.
      for (uint32 i = fillerShape; !serverStream->WantsWritable(); i += kNumShapes)
      {
         ASSERT_LT(sent.size(), 10000u) << "the socket never filled";
         ASSERT_EQ(B_NO_ERROR, queue(i));
         ASSERT_GE(server.DoOutput(), 0);
      }
      // Staged now, refused by the stream, kept by the gateway; then every shape behind them.
      for (uint32 i = 0; i < 5; i++) ASSERT_EQ(B_NO_ERROR, queue(i));  // those the area holds
      EXPECT_EQ(5u, server.StageQueued());
      EXPECT_EQ(0, server.DoOutput());
      EXPECT_TRUE(server.HasBytesToOutput());
      for (uint32 i = 5; i < 5 + 2 * kNumShapes; i++) ASSERT_EQ(B_NO_ERROR, queue(i));

      size_t received = 0;
      for (uint32 round = 0; (round < 1000000) && (received < sent.size()); round++)
      {
         server.GetDataIO()->FlushOutput();
         ASSERT_GE(server.DoOutput(), 0);
         ASSERT_GE(client.DoInput(), 0) << clientStream->GetErrorText().Cstr();
         Ref<Message> m;
         while ((client.GetNextIncomingMessage(m) == B_NO_ERROR) && (received < sent.size()))
         {
            EXPECT_TRUE(IsShaped(*m(), sent[received])) << "frame " << received;
            received++;
         }
      }
      EXPECT_EQ(sent.size(), received);
      EXPECT_FALSE(server.HasBytesToOutput());
      server.SetSessionDataIO(nullptr);
   }
}

TEST_F(ServerTLSTest, SessionsAreServedOverTLSAndKnowTheirPeersCertificate)
{
   Record r;
   std::vector<std::string> names;
   TestServer server;
   server.factory = [&] { return new IdentitySession(r, names); };
   EXPECT_EQ(B_ERROR, server.SetTLSContext(ClientContext(nullptr)));  // not a server's
   ASSERT_EQ(B_NO_ERROR, server.SetTLSContext(ServerContext("ca.pem")));
   ASSERT_EQ(B_NO_ERROR, server.Listen(0, LOCALHOST_IP));

   TLSClient client(server.GetPort(), ClientContext("client"));
   for (uint32 i = 0; i < 50; i++) client.Send(Numbered(i));
   ASSERT_TRUE(RunUntil(server, [&] { return (!client.Pump()) || (client.received.size() == 50); }));
   for (uint32 i = 0; i < 50; i++)
   {
      int32 value = -1;
      EXPECT_EQ(B_NO_ERROR, client.received[i]()->FindInt32("i", 0, value));
      EXPECT_EQ((int32) i, value);
   }
   EXPECT_EQ((std::vector<std::string>{"client one"}), names);
}

TEST_F(ServerTLSTest, APeerThatFailsItsHandshakeIsDroppedWithTheReasonWhileOthersAreServed)
{
   Record r;
   std::vector<std::string> names;
   TestServer server;
   server.factory = [&] { return new IdentitySession(r, names); };
   ASSERT_EQ(B_NO_ERROR, server.SetTLSContext(ServerContext("ca.pem")));
   server.SetTLSHandshakeTimeout(300 * kMillis);  // short, for the peer that never speaks
   ASSERT_EQ(B_NO_ERROR, server.Listen(0, LOCALHOST_IP));
   testsupport::LogLines log;

   // A plaintext client, a TLS client without a certificate, one that never says a word.
   TestClient plain;
   ASSERT_TRUE(plain.Connect(server.GetPort()));
   plain.Send(Numbered(1));
   ASSERT_TRUE(plain.Flush());
   TLSClient anonymous(server.GetPort(), ClientContext(nullptr));
   const int silent = ConnectLoopback(server.GetPort());
   ASSERT_GE(silent, 0);
   TLSClient bystander(server.GetPort(), ClientContext("client"));
   bystander.Send(Numbered(7));

   const auto closed = [](int s) {
      char c;
      const ssize_t n = recv(s, &c, 1, MSG_DONTWAIT);
      return (n == 0) || ((n < 0) && (errno != EAGAIN) && (errno != EWOULDBLOCK));
   };
   bool silentClosed = false;
   ASSERT_TRUE(RunUntil(server, [&] {
      bystander.Pump();
      anonymous.Pump();
      silentClosed = silentClosed || closed(silent);
      return silentClosed && closed(plain.Socket()) && (!anonymous.Pump()) && (bystander.received.size() == 1);
   }));
   close(silent);
   EXPECT_NE(std::string::npos, std::string(anonymous.Stream().GetErrorText().Cstr()).find("certificate required"))
      << anonymous.Stream().GetErrorText().Cstr();
   EXPECT_EQ(2u, log.Count("dropped: TLS handshake failed ("));
   EXPECT_EQ(1u, log.Count("dropped: TLS handshake timed out (no TLS handshake within 0.300 s)"));
   // None of them became a session; the bystander did.
   EXPECT_EQ((std::vector<std::string>{"client one"}), names);
   EXPECT_TRUE(r.ends.empty());
   EXPECT_EQ(1u, server.GetNumSessions());
}
