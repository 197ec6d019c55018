// NodeClient against a scripted hub: the test holds the server's end of a connected socket
// pair, writes the answers a case needs before the client asks (answers match by order and
// id, and the client's ids start at 1), and reads back exactly what the client sent.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "norvex/client/NodeClient.h"
#include "norvex/io/TLSContext.h"
#include "norvex/io/TLSSocketDataIO.h"
#include "norvex/net/SocketHelpers.h"
#include "norvex/nodequery/NodeQuery.h"
#include "norvex/platform/MonotonicClock.h"
#include "tests/support/FailingAllocator.h"
#include "tests/support/FrameBytes.h"
#include "tests/support/TestCertificates.h"

using namespace norvex;
using testsupport::Frame;

namespace {

const uint64 kGuardMicros = 60ull * 1000000;  // hang guard only

Ref<Message> ValuePayload(const char * value)
{
   Ref<Message> m = GetMessageFromPool(0);
   EXPECT_EQ(B_NO_ERROR, m()->AddString(HUB_VALUE_FIELD, value));
   return m;
}

Message Answer(uint32 what, int32 id)
{
   Message m(what);
   EXPECT_EQ(B_NO_ERROR, m.AddInt32(HUB_REQUEST_ID_FIELD, id));
   return m;
}

Message Refusal(int32 id, int32 code, const char * why)
{
   Message m = Answer(HUB_ERROR_WHAT, id);
   EXPECT_EQ(B_NO_ERROR, m.AddInt32(HUB_ERROR_FIELD, code));
   EXPECT_EQ(B_NO_ERROR, m.AddString(HUB_REASON_FIELD, why));
   return m;
}

Message Event(int32 kind, const char * path, const Ref<Message> & payload)
{
   Message m(HUB_EVENT_WHAT);
   EXPECT_EQ(B_NO_ERROR, m.AddInt32(HUB_EVENT_FIELD, kind));
   EXPECT_EQ(B_NO_ERROR, m.AddMessage(path, payload));
   return m;
}

// An event's type, path and value field, as one text ("appeared /a/b 1", "synced").
std::string Describe(const NodeEvent & e)
{
   static const char * names[] = {"listed", "synced", "appeared", "changed", "gone"};
   std::string text = names[e.type];
   if (e.type == NODE_EVENT_SYNCED) return text + ((e.payload() == nullptr) ? "" : " payload?");
   text += " " + std::string(e.path());
   const char * value = nullptr;
   if ((e.payload() != nullptr) && (e.payload()->FindString(HUB_VALUE_FIELD, 0, &value) == B_NO_ERROR))
      text += " " + std::string(value);
   if (e.payload() == nullptr) text += " null";
   return text;
}

// Collects what a client delivers.
class Recorder : public NodeClientHandler {
public:
   void NodeEventReceived(const NodeEvent & e) override { events.push_back(Describe(e)); }
   void RequestAnswered(const NodeRequestResult & r) override
   {
      answers.push_back(
         std::to_string(r.id) + ((r.status == B_NO_ERROR) ? " ok" : " refused: " + std::string(r.error())));
   }
   void QueryResultReceived(const Message & result) override
   {
      for (const char * name : result.FieldNames(TYPE_MESSAGE)) results.push_back(name);
   }
   std::vector<std::string> events, answers, results;
};

class NodeClientTest : public ::testing::Test {
protected:
   // Also called again by a test, for a fresh connection.
   void SetUp() override
   {
      TearDown();
      _sent.clear();
      int clientEnd = -1;
      ASSERT_EQ(B_NO_ERROR, CreateConnectedSocketPair(clientEnd, _peer, true));
      ASSERT_EQ(B_NO_ERROR, _client.Adopt(clientEnd));
   }
   void TearDown() override
   {
      if (_peer >= 0) close(_peer);
      _peer = -1;
   }

   // The scripted server writes bytes (answers, events) for the client to find.
   void Script(const std::string & bytes)
   {
      ASSERT_EQ((ssize_t) bytes.size(), send(_peer, bytes.data(), bytes.size(), 0));
   }
   void Script(const Message & m) { Script(Frame(m)); }

   // The server's end closes.
   void Hangup()
   {
      close(_peer);
      _peer = -1;
   }

   // The next frame the client sent, whole, as bytes (empty after the guard).
   std::string NextSent()
   {
      while (true)
      {
         if (_sent.size() >= 8)
         {
            const size_t size = 8 + (size_t) ReadLE32(_sent.data());
            if (_sent.size() >= size)
            {
               const std::string frame = _sent.substr(0, size);
               _sent.erase(0, size);
               return frame;
            }
         }
         struct pollfd p = {_peer, POLLIN, 0};
         if (poll(&p, 1, 60000) <= 0) return std::string();
         char buf[4096];
         const ssize_t n = recv(_peer, buf, sizeof(buf), 0);
         if (n <= 0) return std::string();
         _sent.append(buf, (size_t) n);
      }
   }

   NodeClient _client;
   int _peer = -1;
   std::string _sent;
};

}  // namespace

TEST_F(NodeClientTest, SetSendsTheDocumentedRequestAndLearnsTheHome)
{
   Message reply = Answer(HUB_OK_WHAT, 1);
   ASSERT_EQ(B_NO_ERROR, reply.AddString(HUB_HOME_FIELD, "/127.0.0.1/3"));
   Script(reply);
   EXPECT_STREQ("", _client.GetHomePath()());
   ASSERT_EQ(B_NO_ERROR, _client.SetNode("port", ValuePayload("8080"), kGuardMicros)) << _client.GetLastError()();
   EXPECT_STREQ("/127.0.0.1/3", _client.GetHomePath()());

   Message expected = Answer(HUB_SET_WHAT, 1);
   ASSERT_EQ(B_NO_ERROR, expected.AddMessage("port", ValuePayload("8080")));
   EXPECT_EQ(Frame(expected), NextSent());
}

TEST_F(NodeClientTest, EachRequestIsSentAsDocumented)
{
   // A server answers only what was asked: each answer is scripted just before its call.
   Message nodes(0);
   ASSERT_EQ(B_NO_ERROR, nodes.AddMessage("a", ValuePayload("1")));
   ASSERT_EQ(B_NO_ERROR, nodes.AddString("!Rid", "not a node"));  // only message fields are nodes
   ASSERT_EQ(B_NO_ERROR, nodes.AddMessage("b/c", GetMessageFromPool(0)));
   Script(Answer(HUB_OK_WHAT, 1));
   ASSERT_EQ(B_NO_ERROR, _client.SetNodes(nodes, kGuardMicros));
   Script(Answer(HUB_OK_WHAT, 2));
   ASSERT_EQ(B_NO_ERROR, _client.RemoveNodes("svc/*", kGuardMicros));
   Script(Answer(HUB_OK_WHAT, 3));
   ASSERT_EQ(B_NO_ERROR, _client.Watch("/*/*/port", kGuardMicros));
   Script(Answer(HUB_OK_WHAT, 4));
   ASSERT_EQ(B_NO_ERROR, _client.Unwatch(nullptr, kGuardMicros));
   Ref<Message> counters;
   Script(Answer(HUB_OK_WHAT, 5));
   ASSERT_EQ(B_NO_ERROR, _client.GetStatus(counters, kGuardMicros));

   Message set = Answer(HUB_SET_WHAT, 1);
   ASSERT_EQ(B_NO_ERROR, set.AddMessage("a", ValuePayload("1")));
   ASSERT_EQ(B_NO_ERROR, set.AddMessage("b/c", GetMessageFromPool(0)));
   Message remove = Answer(HUB_REMOVE_WHAT, 2);
   ASSERT_EQ(B_NO_ERROR, remove.AddString(QUERY_PATTERN_FIELD, "svc/*"));
   Message watch = Answer(HUB_WATCH_WHAT, 3);
   ASSERT_EQ(B_NO_ERROR, watch.AddString(QUERY_PATTERN_FIELD, "/*/*/port"));
   for (const Message & m : {set, remove, watch, Answer(HUB_UNWATCH_WHAT, 4), Answer(HUB_STATUS_WHAT, 5)})
   {
      EXPECT_EQ(Frame(m), NextSent()) << std::hex << m.what;
   }
}

TEST_F(NodeClientTest, WatchDeliversSnapshotMarkerAndChangesInOrder)
{
   Recorder recorder;
   _client.SetHandler(&recorder);
   Message piece = Answer(HUB_SNAPSHOT_WHAT, 1);
   ASSERT_EQ(B_NO_ERROR, piece.AddMessage("/10.0.0.1/1/port", ValuePayload("80")));
   ASSERT_EQ(B_NO_ERROR, piece.AddMessage("/10.0.0.2/4/port", GetMessageFromPool(0)));
   Message marker = Answer(HUB_OK_WHAT, 1);
   ASSERT_EQ(B_NO_ERROR, marker.AddInt32(HUB_COUNT_FIELD, 2));
   // The marker, and a change behind it in the same read: the call returns with both.
   Script(Frame(piece) + Frame(marker) + Frame(Event(HUB_EVENT_CHANGED, "/10.0.0.1/1/port", ValuePayload("81"))));
   ASSERT_EQ(B_NO_ERROR, _client.Watch("/*/*/port", kGuardMicros));
   EXPECT_EQ((std::vector<std::string>{
                "listed /10.0.0.1/1/port 80", "listed /10.0.0.2/4/port", "synced", "changed /10.0.0.1/1/port 81"}),
      recorder.events);

   Script(Event(HUB_EVENT_APPEARED, "/10.0.0.3/1/port", ValuePayload("1")));
   Script(Event(HUB_EVENT_GONE, "/10.0.0.2/4/port", GetMessageFromPool(0)));
   recorder.events.clear();
   while (recorder.events.size() < 2) ASSERT_EQ(B_NO_ERROR, _client.WaitForEvents(kGuardMicros));
   EXPECT_EQ((std::vector<std::string>{"appeared /10.0.0.3/1/port 1", "gone /10.0.0.2/4/port"}), recorder.events);
   EXPECT_TRUE(recorder.answers.empty());  // the blocking call took its own answer
}

TEST_F(NodeClientTest, WithoutAHandlerEventsQueueUp)
{
   Script(Event(HUB_EVENT_APPEARED, "/h/1/a", ValuePayload("x")));
   Script(Event(HUB_EVENT_GONE, "/h/1/a", GetMessageFromPool(0)));
   while (_client.GetNumQueuedEvents() < 2) ASSERT_EQ(B_NO_ERROR, _client.WaitForEvents(kGuardMicros));
   NodeEvent e;
   ASSERT_EQ(B_NO_ERROR, _client.GetNextEvent(e));
   EXPECT_EQ("appeared /h/1/a x", Describe(e));
   ASSERT_EQ(B_NO_ERROR, _client.GetNextEvent(e));
   EXPECT_EQ("gone /h/1/a", Describe(e));
   EXPECT_EQ(B_ERROR, _client.GetNextEvent(e));
}

TEST_F(NodeClientTest, RefusalsCarryTheServersReasonAndApplyNothing)
{
   Script(Refusal(1, HUB_ERROR_NOT_YOURS, "the path lies outside the client's home"));
   EXPECT_EQ(B_ERROR, _client.SetNode("/10.0.0.9/1/x", Ref<Message>(), kGuardMicros));
   EXPECT_STREQ("the path lies outside the client's home", _client.GetLastError()());
   EXPECT_EQ(CLIENT_FAILURE_NONE, _client.GetLastFailure());
   EXPECT_STREQ("", _client.GetHomePath()());

   // Without a reason the code is named; a refused watch delivers no marker.
   Recorder recorder;
   _client.SetHandler(&recorder);
   Message bare = Answer(HUB_ERROR_WHAT, 2);
   ASSERT_EQ(B_NO_ERROR, bare.AddInt32(HUB_ERROR_FIELD, HUB_ERROR_ALREADY_WATCHED));
   Script(bare);
   EXPECT_EQ(B_ERROR, _client.Watch("/*", kGuardMicros));
   EXPECT_STREQ("error 7", _client.GetLastError()());
   EXPECT_TRUE(recorder.events.empty());
   EXPECT_TRUE(_client.IsConnected());

   // An empty reason is none: the code is named, or, without one, the refusal.
   Script(Refusal(3, HUB_ERROR_ALREADY_WATCHED, ""));
   EXPECT_EQ(B_ERROR, _client.Watch("/*", kGuardMicros));
   EXPECT_STREQ("error 7", _client.GetLastError()());
   Message empty = Answer(HUB_ERROR_WHAT, 4);
   ASSERT_EQ(B_NO_ERROR, empty.AddString(HUB_REASON_FIELD, ""));
   Script(empty);
   EXPECT_EQ(B_ERROR, _client.Watch("/*", kGuardMicros));
   EXPECT_STREQ("refused", _client.GetLastError()());
}

TEST_F(NodeClientTest, SendCallsAreAnsweredThroughPumpInOrder)
{
   Recorder recorder;
   _client.SetHandler(&recorder);
   uint32 first = 0, second = 0, third = 0;
   ASSERT_EQ(B_NO_ERROR, _client.SendWatch("/*", &first));
   ASSERT_EQ(B_NO_ERROR, _client.SendRemoveNodes("x", &second));
   ASSERT_EQ(B_NO_ERROR, _client.SendQuery("/*/*", &third));
   uint32 keepAlive = 0;
   ASSERT_EQ(B_NO_ERROR, _client.SendSyncRequest(&keepAlive));
   EXPECT_EQ(4u, keepAlive);
   EXPECT_EQ((std::vector<uint32>{1, 2, 3}), (std::vector<uint32>{first, second, third}));
   EXPECT_TRUE(_client.WantsToWrite() || (_client.GetSocket() >= 0));

   Message result(QUERY_RESULT_WHAT);
   ASSERT_EQ(B_NO_ERROR, result.AddMessage("/h/n", GetMessageFromPool(0)));
   Script(Frame(Answer(HUB_OK_WHAT, 1)) + Frame(Refusal(2, HUB_ERROR_BAD_PATH, "bad path")) + Frame(result) +
      Frame(Message(SYNC_REPLY_WHAT)) + Frame(Message(SYNC_REPLY_WHAT)));
   // A loop of the program's own, waiting on the descriptor.
   while (recorder.answers.size() < 4)
   {
      struct pollfd p = {_client.GetSocket(), (short) (POLLIN | (_client.WantsToWrite() ? POLLOUT : 0)), 0};
      ASSERT_GT(poll(&p, 1, 60000), 0);
      ASSERT_EQ(B_NO_ERROR, _client.Pump());
   }
   EXPECT_EQ((std::vector<std::string>{"1 ok", "2 refused: bad path", "3 ok", "4 ok"}), recorder.answers);
   EXPECT_EQ((std::vector<std::string>{"synced"}), recorder.events);
   EXPECT_EQ((std::vector<std::string>{"/h/n"}), recorder.results);

   // The query went with its sync request behind it.
   NextSent();
   NextSent();
   Message query(QUERY_WHAT);
   ASSERT_EQ(B_NO_ERROR, query.AddString(QUERY_PATTERN_FIELD, "/*/*"));
   EXPECT_EQ(Frame(query), NextSent());
   EXPECT_EQ(Frame(Message(SYNC_REQUEST_WHAT)), NextSent());
   EXPECT_EQ(Frame(Message(SYNC_REQUEST_WHAT)), NextSent());  // the sync request alone
}

TEST_F(NodeClientTest, AnswersThatFitNoRequestDropTheConnection)
{
   // Each row: what the server sends while the client waits for the answer of request 1.
   const struct {
      const char * fault;
      std::string bytes;
   } cases[] = {
      {"wrong id", Frame(Answer(HUB_OK_WHAT, 2))},
      {"no id", Frame(Message(HUB_OK_WHAT))},
      {"a sync reply for a set", Frame(Message(SYNC_REPLY_WHAT))},
      {"a snapshot for a set", Frame(Answer(HUB_SNAPSHOT_WHAT, 1))},
      {"an event of kind 0", Frame(Event(0, "/a", GetMessageFromPool(0)))},
      {"an event of an unknown kind", Frame(Event(9, "/a", GetMessageFromPool(0)))},
      // A node field is named by a full path; an empty name would pass for SYNCED's.
      {"an event named by an empty path", Frame(Event(HUB_EVENT_APPEARED, "", GetMessageFromPool(0)))},
      {"an event named by a relative path", Frame(Event(HUB_EVENT_GONE, "a/b", GetMessageFromPool(0)))},
   };
   for (const auto & c : cases)
   {
      SetUp();
      Script(c.bytes);
      EXPECT_EQ(B_ERROR, _client.SetNode("a", Ref<Message>(), kGuardMicros)) << c.fault;
      EXPECT_STREQ("malformed answer", _client.GetLastError()()) << c.fault;
      EXPECT_FALSE(_client.IsConnected()) << c.fault;
      TearDown();
   }

   // A snapshot piece of another request than the watch waiting for it, or naming a node by
   // no full path.
   for (const char * name : {"/a", "", "a"})
   {
      SetUp();
      Recorder recorder;
      _client.SetHandler(&recorder);
      Message piece = Answer(HUB_SNAPSHOT_WHAT, (name[0] == '/') ? 9 : 1);
      ASSERT_EQ(B_NO_ERROR, piece.AddMessage(name, GetMessageFromPool(0)));
      Script(piece);
      EXPECT_EQ(B_ERROR, _client.Watch("/*", kGuardMicros)) << name;
      EXPECT_STREQ("malformed answer", _client.GetLastError()()) << name;
      EXPECT_TRUE(recorder.events.empty()) << name;
      TearDown();
   }

   // An event must name exactly one node holding one message.
   for (int variant = 0; variant < 3; variant++)
   {
      SetUp();
      Message bad(HUB_EVENT_WHAT);
      ASSERT_EQ(B_NO_ERROR, bad.AddInt32(HUB_EVENT_FIELD, HUB_EVENT_APPEARED));
      status_t made = B_NO_ERROR;
      if (variant == 0) made = bad.AddString("/a", "text, not a payload");
      if (variant >= 1) made = bad.AddMessage("/a", GetMessageFromPool(0));
      if ((made == B_NO_ERROR) && (variant == 1)) made = bad.AddMessage("/a", GetMessageFromPool(0));  // two payloads
      if ((made == B_NO_ERROR) && (variant == 2)) made = bad.AddMessage("/b", GetMessageFromPool(0));  // two nodes
      ASSERT_EQ(B_NO_ERROR, made);
      Script(bad);
      EXPECT_EQ(B_ERROR, _client.WaitForEvents(kGuardMicros)) << variant;
      EXPECT_FALSE(_client.IsConnected()) << variant;
      TearDown();
   }
}

TEST_F(NodeClientTest, TimeOutsKeepTheConnectionAndALostOneIsSaid)
{
   EXPECT_EQ(B_ERROR, _client.SetNode("a", Ref<Message>(), 0));
   EXPECT_EQ(CLIENT_FAILURE_TIMED_OUT, _client.GetLastFailure());
   EXPECT_TRUE(_client.IsConnected());
   // The late answer goes to the handler, as a Send call's would.
   Recorder recorder;
   _client.SetHandler(&recorder);
   Script(Answer(HUB_OK_WHAT, 1));
   Script(Answer(HUB_OK_WHAT, 2));
   ASSERT_EQ(B_NO_ERROR, _client.RemoveNodes("a", kGuardMicros));
   EXPECT_EQ((std::vector<std::string>{"1 ok"}), recorder.answers);

   // Events that came before the end are still delivered; the client is disconnected then.
   Script(Event(HUB_EVENT_GONE, "/a", GetMessageFromPool(0)));
   Hangup();
   EXPECT_EQ(B_NO_ERROR, _client.WaitForEvents(kGuardMicros));
   EXPECT_EQ((std::vector<std::string>{"gone /a"}), recorder.events);
   EXPECT_FALSE(_client.IsConnected());
   EXPECT_EQ(B_ERROR, _client.WaitForEvents(kGuardMicros));
   EXPECT_EQ(CLIENT_FAILURE_NOT_CONNECTED, _client.GetLastFailure());
   EXPECT_EQ(-1, _client.GetSocket());
   EXPECT_EQ(B_ERROR, _client.SendStatusRequest());
   EXPECT_STREQ("not connected", _client.GetLastError()());
}

TEST_F(NodeClientTest, StatusHandsOutTheCountersAlone)
{
   Message reply = Answer(HUB_OK_WHAT, 1);
   ASSERT_EQ(B_NO_ERROR, reply.AddInt64("sessions", 2));
   ASSERT_EQ(B_NO_ERROR, reply.AddInt64("nodes", 40));
   Script(reply);
   Ref<Message> counters;
   ASSERT_EQ(B_NO_ERROR, _client.GetStatus(counters, kGuardMicros));
   ASSERT_NE(nullptr, counters());
   std::string names;
   for (const char * name : counters()->FieldNames()) names += std::string(name) + " ";
   EXPECT_EQ("sessions nodes ", names);
   int64 nodes = 0;
   EXPECT_EQ(B_NO_ERROR, counters()->FindInt64("nodes", 0, nodes));
   EXPECT_EQ(40, nodes);
}

TEST_F(NodeClientTest, AnAnswerStandsWhenTheConnectionEndsBehindIt)
{
   Recorder recorder;
   _client.SetHandler(&recorder);
   Message reply = Answer(HUB_OK_WHAT, 1);
   ASSERT_EQ(B_NO_ERROR, reply.AddString(HUB_HOME_FIELD, "/h/1"));
   Script(Frame(reply) + Frame(Event(HUB_EVENT_APPEARED, "/h/1/a", ValuePayload("1"))));
   Hangup();
   EXPECT_EQ(B_NO_ERROR, _client.SetNode("a", ValuePayload("1"), kGuardMicros));
   EXPECT_EQ((std::vector<std::string>{"appeared /h/1/a 1"}), recorder.events);  // delivered behind it
   EXPECT_FALSE(_client.IsConnected());
   EXPECT_EQ(-1, _client.GetSocket());
}

TEST_F(NodeClientTest, OutOfMemoryAtAnyAllocationIsSurvivedAndSaid)
{
   Message piece = Answer(HUB_SNAPSHOT_WHAT, 1);
   ASSERT_EQ(B_NO_ERROR, piece.AddMessage("/h/1/a", ValuePayload("1")));
   const std::string answers = Frame(piece) + Frame(Answer(HUB_OK_WHAT, 1));
   bool sawAllFine = false;
   for (uint64_t n = 1; (n < 5000) && !sawAllFine; n++)
   {
      SetUp();
      Recorder recorder;
      _client.SetHandler(&recorder);
      Script(answers);
      status_t result;
      bool delivered;
      {
         testsupport::ScopedAllocationFailure failure(n);
         result = _client.Watch("/*/*/*", kGuardMicros);
         delivered = failure.Delivered();
      }
      if (result != B_NO_ERROR)
      {
         EXPECT_STRNE("", _client.GetLastError()()) << n;
      }
      if (delivered) continue;
      sawAllFine = true;
      EXPECT_EQ(B_NO_ERROR, result);
      EXPECT_EQ((std::vector<std::string>{"listed /h/1/a 1", "synced"}), recorder.events);
   }
   EXPECT_TRUE(sawAllFine);
}

// A NodeClient over a TLS stream whose other end the test drives itself.
class NodeClientTLS : public ::testing::Test {
protected:
   static void SetUpTestSuite() { _certs = new testsupport::TestCertificates; }
   static void TearDownTestSuite()
   {
      delete _certs;
      _certs = nullptr;
   }

   // Both streams over a loopback pair, their handshakes done.
   void SetUp() override
   {
      ASSERT_TRUE(_certs->Ok()) << _certs->Error();
      String error;
      const TLSContextRef serverContext = TLSContext::CreateServer(
         _certs->Path("server.pem").c_str(), _certs->Path("server.key").c_str(), nullptr, error);
      ASSERT_TRUE(serverContext) << error.Cstr();
      const TLSContextRef clientContext =
         TLSContext::CreateClient(_certs->Path("ca.pem").c_str(), nullptr, nullptr, error);
      ASSERT_TRUE(clientContext) << error.Cstr();
      int clientEnd = -1, serverEnd = -1;
      ASSERT_EQ(B_NO_ERROR, CreateConnectedSocketPair(clientEnd, serverEnd, false));
      _client.SetRef(new TLSSocketDataIO(clientContext, clientEnd, "localhost"));
      _server.SetRef(new TLSSocketDataIO(serverContext, serverEnd, nullptr));
      const uint64 limit = GetMonotonicMicros() + kGuardMicros;
      while ((!_client->IsHandshakeComplete() || !_server->IsHandshakeComplete()) && (GetMonotonicMicros() < limit))
      {
         ASSERT_EQ(B_NO_ERROR, _client->DoHandshake()) << _client->GetErrorText().Cstr();
         ASSERT_EQ(B_NO_ERROR, _server->DoHandshake()) << _server->GetErrorText().Cstr();
         struct pollfd p[2] = {{clientEnd, POLLIN, 0}, {serverEnd, POLLIN, 0}};
         (void) poll(p, 2, 100);
      }
      ASSERT_TRUE(_client->IsHandshakeComplete() && _server->IsHandshakeComplete());
   }
   void TearDown() override
   {
      if (_server() != nullptr) _server->Shutdown();
   }

   static testsupport::TestCertificates * _certs;
   Ref<TLSSocketDataIO> _client, _server;
};
testsupport::TestCertificates * NodeClientTLS::_certs = nullptr;

// Over TLS a read that stops at its limit inside a record leaves the record's rest decrypted
// in the stream while the socket is empty: Pump must take it, or a program waiting on the
// socket sleeps on an answer that has come. The server writes a 66,000-byte answer in records
// of 1,000 bytes, all before the client reads, so the client's first read of 64 KB ends
// inside the last record, with the answer not yet whole.
TEST_F(NodeClientTLS, PumpTakesWhatTheTLSStreamHoldsAlready)
{
   NodeClient nodeClient;
   Recorder recorder;
   nodeClient.SetHandler(&recorder);
   ASSERT_EQ(B_NO_ERROR, nodeClient.AdoptTLS(_client));
   EXPECT_TRUE(nodeClient.IsTLS());
   ASSERT_EQ(B_NO_ERROR, nodeClient.SendSyncRequest());

   // The sync reply, carrying raw bytes that bring its frame to 66,000 bytes.
   const size_t frameSize = 66000;
   std::string blob(1000, 'b');
   Message reply(SYNC_REPLY_WHAT);
   ASSERT_EQ(B_NO_ERROR, reply.AddDataAux("r", blob.data(), (uint32) blob.size(), TYPE_RAW, false));
   blob.resize(blob.size() + frameSize - Frame(reply).size(), 'b');
   Message big(SYNC_REPLY_WHAT);
   ASSERT_EQ(B_NO_ERROR, big.AddDataAux("r", blob.data(), (uint32) blob.size(), TYPE_RAW, false));
   const std::string frame = Frame(big);
   ASSERT_EQ(frameSize, frame.size());
   const uint64 limit = GetMonotonicMicros() + kGuardMicros;
   for (size_t at = 0; at < frame.size(); at += 1000)
   {
      ASSERT_EQ(1000, _server->Write(frame.data() + at, 1000));
      while (_server->WantsWritable() && (GetMonotonicMicros() < limit)) _server->FlushOutput();
   }
   _server->FlushOutput();

   // A program's own loop, waiting on the descriptor; without the fix it waits in vain.
   while (recorder.answers.empty())
   {
      struct pollfd p = {nodeClient.GetSocket(), (short) (POLLIN | (nodeClient.WantsToWrite() ? POLLOUT : 0)), 0};
      ASSERT_GT(poll(&p, 1, 20000), 0) << "the answer is in the TLS stream, unread";
      ASSERT_EQ(B_NO_ERROR, nodeClient.Pump()) << nodeClient.GetLastError()();
   }
   EXPECT_EQ((std::vector<std::string>{"1 ok"}), recorder.answers);
}

// A TLS record the socket did not take counts as written for the gateway, but is output still
// waiting: a program that waits for writability only while WantsToWrite() says so must be told,
// or the request sits in the stream until the server speaks. The server reads nothing until the
// socket is full and the last request sent is the one held; then every request must reach it.
TEST_F(NodeClientTLS, ARecordHeldByAFullSocketIsOutputToWaitFor)
{
   int size = 4096;
   ASSERT_EQ(0, setsockopt(_client->GetSelectSocket(), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)));
   ASSERT_EQ(0, setsockopt(_server->GetSelectSocket(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)));
   NodeClient nodeClient;
   ASSERT_EQ(B_NO_ERROR, nodeClient.AdoptTLS(_client));
   uint32 sent = 0;
   while (!_client->WantsWritable())
   {
      ASSERT_LT(sent, 1000000u) << "the socket never filled";
      ASSERT_EQ(B_NO_ERROR, nodeClient.SendSyncRequest());
      sent++;
      ASSERT_EQ(B_NO_ERROR, nodeClient.Pump());
   }
   EXPECT_TRUE(nodeClient.WantsToWrite());

   // The server reads now; the client's own loop, which waits as WantsToWrite() says, must
   // finish the held record.
   const std::string request = Frame(Message(SYNC_REQUEST_WHAT));
   uint64 received = 0;
   const uint64 expected = (uint64) sent * request.size();
   const uint64 limit = GetMonotonicMicros() + kGuardMicros;
   while ((received < expected) && (GetMonotonicMicros() < limit))
   {
      char buf[65536];
      const int32 got = _server->Read(buf, sizeof(buf));
      ASSERT_GE(got, 0) << _server->GetErrorText().Cstr();
      received += (uint64) got;
      if ((received >= expected) || _server->HasBufferedInput()) continue;
      struct pollfd p[2] = {{nodeClient.GetSocket(), (short) (POLLIN | (nodeClient.WantsToWrite() ? POLLOUT : 0)), 0},
         {_server->GetSelectSocket(), POLLIN, 0}};
      ASSERT_GT(poll(p, 2, 20000), 0) << "a request is held in the client's TLS stream";
      if (p[0].revents != 0)
      {
         ASSERT_EQ(B_NO_ERROR, nodeClient.Pump());
      }
   }
   EXPECT_EQ(expected, received);
}
