#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzz/Seeds.h"
#include "norvex/iogateway/MessageIOGateway.h"
#include "norvex/iogateway/PreflattenedMessage.h"
#include "norvex/message/MessageView.h"
#include "norvex/nodequery/PathPattern.h"
#include "norvex/support/TypeCodes.h"
#include "programs/nodeserver/ClientSession.h"
#include "programs/nodeserver/Hub.h"
#include "tests/support/CaptureStdout.h"
#include "tests/support/FailingAllocator.h"
#include "tests/support/FrameBytes.h"
#include "tests/support/MemoryDataIO.h"
#include "tests/support/ServerHarness.h"

using namespace norvex;

namespace {

// What a message the session handed out holds: a result carries its fields in its flattened
// bytes (a PreflattenedMessage), which are read back into a Message; a sync reply is itself.
Ref<Message> Contents(const Ref<Message> & m)
{
   const PreflattenedMessage * flat = dynamic_cast<const PreflattenedMessage *>(m());
   if (flat == nullptr) return m;
   Ref<Message> c = GetMessageFromPool(0);
   EXPECT_EQ(B_NO_ERROR, c()->Unflatten(flat->GetFlattenedBytes(), flat->GetNumFlattenedBytes()));
   EXPECT_EQ(m()->what, c()->what);
   return c;
}

// The names of the message fields of what the session handed out, in order.
std::vector<std::string> NodeNames(const Ref<Message> & m)
{
   std::vector<std::string> names;
   const Ref<Message> contents = Contents(m);
   MessageFieldNameIterator it = contents()->GetFieldNameIterator(TYPE_MESSAGE);
   for (const char * name = it.GetNextFieldName(); name != nullptr; name = it.GetNextFieldName()) names.push_back(name);
   return names;
}

Ref<Message> Query(const std::vector<std::string> & patterns)
{
   Ref<Message> q = GetMessageFromPool(QUERY_WHAT);
   for (const auto & p : patterns) EXPECT_EQ(B_NO_ERROR, q()->AddString(QUERY_PATTERN_FIELD, p.c_str()));
   return q;
}

Ref<Message> Sync()
{
   return GetMessageFromPool(SYNC_REQUEST_WHAT);
}

// What a session sends, message by message, until it has no work left.
struct Answer {
   std::vector<uint32> whats;  // in order
   std::vector<std::vector<std::string>> names;  // the message-field names of each message
   int calls = 0;  // ProduceNextMessage calls it took
   uint64 totalWork = 0;  // the work of all of them
   std::vector<std::string> AllNames() const
   {
      std::vector<std::string> all;
      for (const auto & n : names) all.insert(all.end(), n.begin(), n.end());
      return all;
   }
};

// The most one call can be charged: the budget, then the last piece of work begun before it
// ran out (at most a node added to a result with the longest path, or a pattern started).
static const uint32 kMostWorkPerCall =
   SESSION_WORK_PER_CALL + SESSION_RESULT_NODE_COST + NODE_PATH_MAX_LENGTH + SESSION_VISIT_COST;

// Drains the session; with checkWork, also checks that no call did more than kMostWorkPerCall.
Answer Drain(ClientSession & session, bool checkWork = false)
{
   Answer a;
   while (session.HasWork() && (a.calls < 1000000))
   {
      Ref<Message> m;
      EXPECT_EQ(B_NO_ERROR, session.ProduceNextMessage(m));
      a.calls++;
      if (checkWork)
      {
         EXPECT_LE(session.GetWorkOfLastCall(), kMostWorkPerCall) << "call " << a.calls;
      }
      a.totalWork += session.GetWorkOfLastCall();
      if (m() == nullptr) continue;
      a.whats.push_back(m()->what);
      a.names.push_back(NodeNames(m));
   }
   return a;
}

class ClientSessionTest : public testing::Test {
protected:
   void SetUp() override
   {
      for (const char * p : {"/web-01/cpu", "/web-01/memory", "/web-02/cpu", "/db/disk", "/db/memory", "/db/pg/wal"})
      {
         ASSERT_EQ(B_NO_ERROR, tree.AddNode(p));
      }
   }
   NodeTree tree;
};

}  // namespace

TEST_F(ClientSessionTest, AnswersAQueryThenItsSyncRequest)
{
   ClientSession s(tree);
   EXPECT_FALSE(s.HasWork());
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(Query({"/*/*"})));
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(Sync()));
   const Answer a = Drain(s);
   EXPECT_EQ((std::vector<uint32>{QUERY_RESULT_WHAT, SYNC_REPLY_WHAT}), a.whats);
   EXPECT_EQ(
      (std::vector<std::string>{"/web-01/cpu", "/web-01/memory", "/web-02/cpu", "/db/disk", "/db/memory", "/db/pg"}),
      a.names[0]);
   EXPECT_TRUE(a.names[1].empty());
}

TEST_F(ClientSessionTest, ResultFieldsHoldTheNodesPayloads)
{
   // A node without a payload is sent with an empty message.
   Ref<Message> own(new Message(77));
   ASSERT_EQ(B_NO_ERROR, own()->AddInt32("value", 5));
   ASSERT_EQ(B_NO_ERROR, tree.SetPayload("/db/memory", own));
   ClientSession s(tree);
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(Query({"/db/*"})));
   Ref<Message> handedOut;
   ASSERT_EQ(B_NO_ERROR, s.ProduceNextMessage(handedOut));
   ASSERT_NE(nullptr, handedOut());
   const Ref<Message> result = Contents(handedOut);
   EXPECT_EQ(3u, result()->CountNames(TYPE_ANY));
   Ref<Message> disk, memory, pg;
   ASSERT_EQ(B_NO_ERROR, result()->FindMessage("/db/disk", 0, disk));
   ASSERT_EQ(B_NO_ERROR, result()->FindMessage("/db/memory", 0, memory));
   ASSERT_EQ(B_NO_ERROR, result()->FindMessage("/db/pg", 0, pg));
   EXPECT_EQ(77u, memory()->what);
   EXPECT_EQ(testsupport::Flat(*own()), testsupport::Flat(*memory()));
   EXPECT_TRUE(disk()->IsEmpty());
   EXPECT_EQ(0u, disk()->what);
   EXPECT_TRUE(pg()->IsEmpty());
   EXPECT_EQ(0u, pg()->what);
}

TEST_F(ClientSessionTest, PatternsSelectByDepthWildcardsAndLiterals)
{
   const struct {
      std::vector<std::string> patterns;
      std::vector<std::string> names;
   } cases[] = {
      {{"/*/memory"}, {"/web-01/memory", "/db/memory"}}, {{"/web-0?/c*"}, {"/web-01/cpu", "/web-02/cpu"}},
      {{"/[!w]*/*"}, {"/db/disk", "/db/memory", "/db/pg"}}, {{"/*"}, {"/web-01", "/web-02", "/db"}},
      {{"/*/*/*"}, {"/db/pg/wal"}}, {{"/db/pg/wal"}, {"/db/pg/wal"}}, {{"/db/nothing"}, {}},
      {{"/*/*/*/*"}, {}},  // deeper than the tree
      {{"*/*"}, {}},  // no pattern
      {{""}, {}}, {{"/db/"}, {}},  // an empty segment names nothing
      {{"/db", "/web-02/*"}, {"/db", "/web-02/cpu"}},  // every pattern, in order
      {{}, {}},  // no pattern field at all
   };
   for (const auto & c : cases)
   {
      ClientSession s(tree);
      ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(Query(c.patterns)));
      ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(Sync()));
      const Answer a = Drain(s);
      EXPECT_EQ(c.names, a.AllNames()) << (c.patterns.empty() ? "(none)" : c.patterns[0]);
      ASSERT_FALSE(a.whats.empty());
      EXPECT_EQ(SYNC_REPLY_WHAT, a.whats.back());
      EXPECT_EQ(c.names.empty() ? 1u : 2u, a.whats.size());
   }
}

TEST_F(ClientSessionTest, SyncReplyIsTheRequestWithItsFieldsAndComesInOrder)
{
   ClientSession s(tree);
   Ref<Message> sync1 = Sync();
   ASSERT_EQ(B_NO_ERROR, sync1()->AddString("tag", "first"));
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(sync1));
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(Query({"/db/*"})));
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(Sync()));

   Ref<Message> m;
   ASSERT_EQ(B_NO_ERROR, s.ProduceNextMessage(m));
   EXPECT_EQ(sync1(), m());
   EXPECT_EQ((uint32) SYNC_REPLY_WHAT, m()->what);
   const char * tag = nullptr;
   ASSERT_EQ(B_NO_ERROR, m()->FindString("tag", 0, &tag));
   EXPECT_STREQ("first", tag);

   const Answer rest = Drain(s);
   EXPECT_EQ((std::vector<uint32>{QUERY_RESULT_WHAT, SYNC_REPLY_WHAT}), rest.whats);
}

namespace {

std::string Word(uint32 w)
{
   std::string b(4, '\0');
   WriteLE32(&b[0], w);
   return b;
}

// One entry of a flattened message; name and data are given whole (a name's zero byte too).
std::string RawEntry(const std::string & name, uint32 typeCode, const std::string & data)
{
   return Word((uint32) name.size()) + name + Word(typeCode) + Word((uint32) data.size()) + data;
}

}  // namespace

// Taken as its bytes, a sync request comes back as exactly those bytes with only the what code
// changed: what Unflatten would lose (a NUL inside a name or a string, the bytes after a
// string item and after the last entry, the earlier entries of a repeated name) stays.
TEST_F(ClientSessionTest, SyncReplyTakenAsBytesIsThoseBytesWithOnlyTheWhatCodeChanged)
{
   const std::string stringBlock = Word(1) + Word(6) + std::string("ab\0cd\0", 6) + "after";
   const std::vector<std::string> entries = {
      RawEntry(std::string("ta\0g\0", 5), TYPE_INT32, Word(7)),
      RawEntry(std::string("s\0", 2), TYPE_STRING, stringBlock),
      RawEntry(std::string("n\0", 2), TYPE_INT32, Word(1) + Word(2)),
      RawEntry(std::string("n\0", 2), TYPE_INT32, Word(3)),
   };
   std::string request = Word(MESSAGE_FORMAT_VERSION) + Word(SYNC_REQUEST_WHAT) + Word((uint32) entries.size());
   for (const std::string & e : entries) request += e;
   request += "trailing";

   MessageViewReader reader;
   MessageView view;
   ASSERT_EQ(B_NO_ERROR, reader.Read(reinterpret_cast<const uint8 *>(request.data()), (uint32) request.size(), view));
   ClientSession s(tree);
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingRequest(view));
   request[0] ^= 0x55;  // the session kept a copy: what the bytes become afterwards is no matter
   request[0] ^= 0x55;

   // Requests taken as bytes are answered in order, queries as ever.
   Message query(QUERY_WHAT);
   ASSERT_EQ(B_NO_ERROR, query.AddString(QUERY_PATTERN_FIELD, "/db/*"));
   const std::string queryBytes = testsupport::Flat(query);
   ASSERT_EQ(
      B_NO_ERROR, reader.Read(reinterpret_cast<const uint8 *>(queryBytes.data()), (uint32) queryBytes.size(), view));
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingRequest(view));
   ASSERT_EQ(B_NO_ERROR, reader.Read(reinterpret_cast<const uint8 *>(request.data()), (uint32) request.size(), view));
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingRequest(view));
   const std::string other = testsupport::Flat(Message(0x12345678));
   ASSERT_EQ(B_NO_ERROR, reader.Read(reinterpret_cast<const uint8 *>(other.data()), (uint32) other.size(), view));
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingRequest(view));  // an unknown request: an error reply
   EXPECT_EQ(4u, s.GetNumPendingRequests());

   std::string expected = request;
   WriteLE32(&expected[4], SYNC_REPLY_WHAT);
   std::vector<uint32> whats;
   std::vector<std::string> replies;
   while (s.HasWork())
   {
      Ref<Message> m;
      ASSERT_EQ(B_NO_ERROR, s.ProduceNextMessage(m));
      if (m() == nullptr) continue;
      whats.push_back(m()->what);
      if (m()->what != SYNC_REPLY_WHAT) continue;
      const uint8 * bytes = nullptr;
      uint32 numBytes = 0;
      ASSERT_TRUE(m()->GetPreflattenedBytes(bytes, numBytes));
      replies.emplace_back(reinterpret_cast<const char *>(bytes), numBytes);
   }
   EXPECT_EQ((std::vector<uint32>{SYNC_REPLY_WHAT, QUERY_RESULT_WHAT, SYNC_REPLY_WHAT, HUB_ERROR_WHAT}), whats);
   ASSERT_EQ(2u, replies.size());
   EXPECT_EQ(expected, replies[0]);
   EXPECT_EQ(expected, replies[1]);

   // And it goes out as that frame, byte for byte.
   ClientSession again(tree);
   ASSERT_EQ(B_NO_ERROR, reader.Read(reinterpret_cast<const uint8 *>(request.data()), (uint32) request.size(), view));
   ASSERT_EQ(B_NO_ERROR, again.HandleIncomingRequest(view));
   Ref<Message> reply;
   ASSERT_EQ(B_NO_ERROR, again.ProduceNextMessage(reply));
   testsupport::MemoryDataIO * io = new testsupport::MemoryDataIO;
   MessageIOGateway gateway;
   gateway.SetDataIO(Ref<DataIO>(io));
   ASSERT_EQ(B_NO_ERROR, gateway.AddOutgoingMessage(reply));
   EXPECT_GT(gateway.DoOutput(), 0);
   EXPECT_EQ(testsupport::Frame(expected), io->Output());
}

TEST_F(ClientSessionTest, OtherMessagesGetAnErrorReplyInTheirTurn)
{
   ClientSession s(tree);
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(GetMessageFromPool(0x12345678)));
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(GetMessageFromPool(QUERY_RESULT_WHAT)));
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(Ref<Message>()));  // nothing at all: dropped
   // A session without a hub takes none of the hub's requests either.
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(GetMessageFromPool(HUB_STATUS_WHAT)));
   for (const uint32 what : {0x12345678u, QUERY_RESULT_WHAT, HUB_STATUS_WHAT})
   {
      Ref<Message> m;
      ASSERT_EQ(B_NO_ERROR, s.ProduceNextMessage(m));
      ASSERT_NE(nullptr, m());
      EXPECT_EQ(HUB_ERROR_WHAT, m()->what);
      int32 code = 0, unknown = 0;
      EXPECT_EQ(B_NO_ERROR, m()->FindInt32(HUB_ERROR_FIELD, 0, code));
      EXPECT_EQ(HUB_ERROR_UNKNOWN_REQUEST, code);
      EXPECT_EQ(B_NO_ERROR, m()->FindInt32(HUB_REQUEST_WHAT_FIELD, 0, unknown));
      EXPECT_EQ(what, (uint32) unknown);
   }
   EXPECT_FALSE(s.HasWork());

   // A pattern field of another type is no pattern.
   Ref<Message> q = GetMessageFromPool(QUERY_WHAT);
   ASSERT_EQ(B_NO_ERROR, q()->AddInt32(QUERY_PATTERN_FIELD, 5));
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(q));
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(Sync()));
   EXPECT_EQ((std::vector<uint32>{SYNC_REPLY_WHAT}), Drain(s).whats);
}

TEST(ClientSession, LargeAnswersComeInBoundedPiecesInTreeOrder)
{
   NodeTree tree;
   ASSERT_EQ(B_NO_ERROR, tree.GenerateNodes(7, 300));
   ClientSession s(tree);
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(Query({"/*/*"})));
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(Sync()));
   const Answer a = Drain(s);

   EXPECT_EQ(e2e::GeneratedPaths(7, 300), a.AllNames());
   ASSERT_EQ(10u, a.whats.size());  // 2100 nodes in pieces of 256, then the reply
   for (size_t i = 0; i < 8; i++) EXPECT_EQ(SESSION_MAX_NODES_PER_RESULT, a.names[i].size()) << i;
   EXPECT_EQ(2100u % SESSION_MAX_NODES_PER_RESULT, a.names[8].size());
}

TEST(ClientSession, LongPathsFillAResultByBytes)
{
   NodeTree tree;
   const std::string segment(1000, 'x');
   for (int i = 0; i < 100; i++) ASSERT_EQ(B_NO_ERROR, tree.AddNode(("/h/" + segment + std::to_string(i)).c_str()));
   ClientSession s(tree);
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(Query({"/h/*"})));
   const Answer a = Drain(s);
   EXPECT_EQ(100u, a.AllNames().size());
   for (const auto & names : a.names) EXPECT_LE(names.size(), 33u);  // 32 KB of about 1 KB entries
   EXPECT_GE(a.names.size(), 4u);
}

TEST(ClientSession, EachCallDoesABoundedShareOfWork)
{
   NodeTree tree;
   ASSERT_EQ(B_NO_ERROR, tree.GenerateNodes(1000, 100));
   ClientSession s(tree);
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(Query({"/*/nothing-like-this*"})));
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(Sync()));
   const Answer a = Drain(s, true);
   const uint64 total = a.totalWork;
   const int calls = a.calls;
   EXPECT_EQ((std::vector<uint32>{SYNC_REPLY_WHAT}), a.whats);
   // 101000 nodes looked at: every call but the last one spends the budget, and no more than
   // the budget and one piece of work.
   EXPECT_GE(total, 101000u * SESSION_VISIT_COST);
   EXPECT_GE(total, (uint64) (calls - 1) * SESSION_WORK_PER_CALL);
   EXPECT_LT(total, (uint64) calls * SESSION_WORK_PER_CALL);
}

TEST(ClientSession, ALongMatchIsSplitAcrossCallsAndGivesTheSameAnswer)
{
   // Names of 4,000 characters against a segment of 2,000: millions of matcher steps per name,
   // many calls' budgets each. Half the names end in 'b' and match, the others do not.
   NodeTree tree;
   const std::string name(4000, 'a');
   std::vector<std::string> matching;
   for (int i = 0; i < 20; i++)
   {
      const std::string path = "/h" + std::to_string(i) + "/" + name + ((i % 2 == 0) ? "b" : "c");
      ASSERT_EQ(B_NO_ERROR, tree.AddNode(path.c_str()));
      if (i % 2 == 0) matching.push_back(path);
   }
   const std::string pattern = "/*/*" + std::string(2000, 'a') + "b";
   PathPattern reference;
   ASSERT_EQ(B_NO_ERROR, reference.SetPattern(pattern.data(), (uint32) pattern.size()));

   ClientSession s(tree);
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(Query({pattern})));
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(Sync()));
   const Answer a = Drain(s, true);
   const uint64 total = a.totalWork;
   const int calls = a.calls;
   EXPECT_EQ(matching, a.AllNames());
   ASSERT_FALSE(a.whats.empty());
   EXPECT_EQ(SYNC_REPLY_WHAT, a.whats.back());
   // About (4001 - 2001) x 2001 steps a name: far more than one call may do.
   EXPECT_GT(total, 20u * 2000u * 2000u);
   EXPECT_GE(calls, (int) (total / SESSION_WORK_PER_CALL));
   for (const std::string & path : matching) EXPECT_TRUE(reference.Matches(path.c_str()));
}

TEST_F(ClientSessionTest, StopsWantingRequestsWhileManyWait)
{
   ClientSession s(tree);
   for (uint32 i = 0; i < SESSION_MAX_PENDING_REQUESTS; i++)
   {
      EXPECT_TRUE(s.WantsMoreRequests());
      ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(Sync()));
   }
   EXPECT_FALSE(s.WantsMoreRequests());
   Ref<Message> m;
   ASSERT_EQ(B_NO_ERROR, s.ProduceNextMessage(m));
   EXPECT_TRUE(s.WantsMoreRequests());
}

namespace {

// The bytes of the result a Message would make of the nodes named, in order, each with its
// payload from the tree or an empty message: what the session's results must be.
std::string ResultOf(const NodeTree & tree, const std::vector<std::string> & nodes)
{
   Message m(QUERY_RESULT_WHAT);
   for (const std::string & path : nodes)
   {
      const ServerNode * node = tree.FindNode(path.c_str());
      EXPECT_NE(nullptr, node) << path;
      if (node == nullptr) continue;
      const Ref<Message> payload = tree.GetPayload(*node);
      EXPECT_EQ(B_NO_ERROR, m.AddMessage(path.c_str(), (payload() != nullptr) ? payload : Ref<Message>(new Message)));
   }
   return testsupport::Flat(m);
}

// The flattened bytes of each result the session hands out until it has no work left.
std::vector<std::string> ResultBytes(ClientSession & s)
{
   std::vector<std::string> results;
   for (int calls = 0; s.HasWork() && (calls < 1000000); calls++)
   {
      Ref<Message> m;
      EXPECT_EQ(B_NO_ERROR, s.ProduceNextMessage(m));
      if ((m() == nullptr) || (m()->what != QUERY_RESULT_WHAT)) continue;
      const PreflattenedMessage * flat = dynamic_cast<const PreflattenedMessage *>(m());
      EXPECT_NE(nullptr, flat);
      if (flat != nullptr)
         results.push_back(
            std::string(reinterpret_cast<const char *>(flat->GetFlattenedBytes()), flat->GetNumFlattenedBytes()));
   }
   return results;
}

}  // namespace

TEST_F(ClientSessionTest, ResultsAreTheBytesOfTheMessagesOfTheirNodes)
{
   ASSERT_EQ(B_NO_ERROR, tree.SetPayload("/db/memory", fuzzseeds::EveryTypeMessage(77, 2)));
   Ref<Message> note(new Message(5));
   ASSERT_EQ(B_NO_ERROR, note()->AddString("note", "busy"));
   ASSERT_EQ(B_NO_ERROR, tree.SetPayload("/web-01/cpu", note));
   ASSERT_EQ(B_NO_ERROR, tree.SetPayload("/db/pg/wal", fuzzseeds::NestedChain(20)));

   typedef std::vector<std::vector<std::string>> Results;
   const struct {
      std::vector<std::string> patterns;
      Results results;
   } cases[] = {
      {{"/*/*"}, {{"/web-01/cpu", "/web-01/memory", "/web-02/cpu", "/db/disk", "/db/memory", "/db/pg"}}},
      {{"/*/*/*", "/db/memory"}, {{"/db/pg/wal", "/db/memory"}}},
      // A node matched again right after itself joins its own field, as Message's Add does.
      {{"/db/memory", "/db/memory"}, {{"/db/memory", "/db/memory"}}},
      {{"/*", "/db"}, {{"/web-01", "/web-02", "/db", "/db"}}},
      // Matched again after other nodes: a result names it once, so it opens the next result.
      {{"/db", "/web-02/cpu", "/db"}, {{"/db", "/web-02/cpu"}, {"/db"}}},
      {{"/db/*", "/*/memory", "/db/pg/*"},
         {{"/db/disk", "/db/memory", "/db/pg", "/web-01/memory"}, {"/db/memory", "/db/pg/wal"}}},
   };
   for (const auto & c : cases)
   {
      ClientSession s(tree);
      ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(Query(c.patterns)));
      const std::vector<std::string> got = ResultBytes(s);
      ASSERT_EQ(c.results.size(), got.size()) << c.patterns[0];
      for (size_t i = 0; i < got.size(); i++)
         EXPECT_TRUE(ResultOf(tree, c.results[i]) == got[i]) << c.patterns[0] << ", result " << i;
   }
}

TEST(ClientSession, ResultsOfALargeAnswerAreTheBytesOfTheirMessages)
{
   NodeTree tree;
   ASSERT_EQ(B_NO_ERROR, tree.GenerateNodes(7, 300));
   const std::string segment(1000, 'x');
   for (int i = 0; i < 40; i++) ASSERT_EQ(B_NO_ERROR, tree.AddNode(("/h/" + segment + std::to_string(i)).c_str()));
   ClientSession s(tree);
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(Query({"/*/*"})));
   ClientSession names(tree);
   ASSERT_EQ(B_NO_ERROR, names.HandleIncomingMessage(Query({"/*/*"})));
   const Answer a = Drain(names);
   const std::vector<std::string> got = ResultBytes(s);
   ASSERT_EQ(a.names.size(), got.size());
   EXPECT_GE(got.size(), 10u);  // pieces by nodes, then by bytes
   for (size_t i = 0; i < got.size(); i++)
   {
      EXPECT_TRUE(ResultOf(tree, a.names[i]) == got[i]) << "result " << i;
      EXPECT_LE(got[i].size(), SESSION_MAX_RESULT_BYTES + 12 + 1024 + 16) << "result " << i;
   }
}

// Once the shared pools and the gateway are warm, a listing is written, queued and sent with
// no allocation per result or per node: it allocates what compiling its pattern does, no more.
TEST(ClientSession, AWarmSessionWritesAndSendsResultsWithoutAllocating)
{
   PathPattern pattern;
   const uint64_t patternAllocations = testsupport::CountAllocations([&] { (void) pattern.SetPattern("/*/*", 4); });
   EXPECT_LE(patternAllocations, 4u);

   NodeTree tree;
   ASSERT_EQ(B_NO_ERROR, tree.GenerateNodes(40, 1000));
   ClientSession s(tree);
   MessageIOGateway gateway;
   testsupport::MemoryDataIO * io = new testsupport::MemoryDataIO;
   gateway.SetDataIO(Ref<DataIO>(io));
   const Ref<Message> query = Query({"/*/*"});
   uint32 results = 0;
   const auto listing = [&] {
      (void) s.HandleIncomingMessage(query);
      for (int calls = 0; s.HasWork() && (calls < 1000000); calls++)
      {
         Ref<Message> m;
         if (s.ProduceNextMessage(m) != B_NO_ERROR) break;
         if (m() == nullptr) continue;
         results++;
         if (gateway.AddOutgoingMessage(m) != B_NO_ERROR) break;
         m.Reset();
         while (gateway.HasBytesToOutput() && (gateway.DoOutput() > 0))
         {}
      }
   };
   listing();
   listing();
   ASSERT_EQ(2 * 157u, results);  // 40,000 nodes in pieces of 256
   results = 0;
   const size_t sentBefore = io->Output().size();
   EXPECT_EQ(patternAllocations, testsupport::CountAllocations(listing));
   EXPECT_EQ(157u, results);

   // What was sent is the listing.
   MessageIOGateway reader;
   testsupport::MemoryDataIO * in = new testsupport::MemoryDataIO;
   reader.SetDataIO(Ref<DataIO>(in));
   in->Feed(io->Output().substr(sentBefore));
   while (reader.DoInput() > 0)
   {}
   uint32 nodes = 0;
   Ref<Message> m;
   while (reader.GetNextIncomingMessage(m) == B_NO_ERROR) nodes += m()->CountNames(TYPE_MESSAGE);
   EXPECT_EQ(40000u, nodes);
}

// Out of memory at any step of writing a result ends the session's work with -1, never with
// a wrong result, and leaks nothing (the sanitizer run checks).
TEST_F(ClientSessionTest, RunningOutOfMemoryWhileWritingIsReported)
{
   ASSERT_EQ(B_NO_ERROR, tree.SetPayload("/db/memory", fuzzseeds::EveryTypeMessage(77, 1)));
   const std::vector<std::string> expected = {
      "/web-01/cpu", "/web-01/memory", "/web-02/cpu", "/db/disk", "/db/memory", "/db/pg"};
   bool failed = false;
   for (uint64_t n = 1; n < 200; n++)
   {
      ClientSession s(tree);
      ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(Query({"/*/*"})));
      std::vector<Ref<Message>> handedOut;
      bool refused = false;
      bool delivered = false;
      const std::string printed = testsupport::CapturedStdout([&] {
         testsupport::ScopedAllocationFailure failure(n);
         while (s.HasWork() && !refused)
         {
            Ref<Message> m;
            if (s.ProduceNextMessage(m) != B_NO_ERROR) refused = true;
            else if (m() != nullptr) handedOut.push_back(m);
         }
         delivered = failure.Delivered();
      });
      std::vector<std::string> names;
      for (const Ref<Message> & m : handedOut)
      {
         const std::vector<std::string> more = NodeNames(m);
         names.insert(names.end(), more.begin(), more.end());
      }
      if (!delivered)
      {
         EXPECT_FALSE(refused);
         EXPECT_EQ(expected, names);
         break;
      }
      failed = failed || refused;
      if (!refused) EXPECT_EQ(expected, names) << "failing allocation " << n;
      else EXPECT_NE(std::string::npos, printed.find("OUT OF MEMORY")) << "failing allocation " << n << ": " << printed;
   }
   EXPECT_TRUE(failed);
}

namespace {

class QuietHubClient : public HubClient {
public:
   status_t SendEvent(const Ref<Message> &) override { return B_NO_ERROR; }
};

// Reads bytes into a view and hands it to the session.
void TakeAsBytes(ClientSession & s, MessageViewReader & reader, const std::string & bytes)
{
   MessageView view;
   ASSERT_EQ(B_NO_ERROR, reader.Read(reinterpret_cast<const uint8 *>(bytes.data()), (uint32) bytes.size(), view));
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingRequest(view));
}

// The bytes of every answer the session hands out until it has no work left.
std::vector<std::string> AnswerBytes(ClientSession & s)
{
   std::vector<std::string> out;
   for (int calls = 0; s.HasWork() && (calls < 100000); calls++)
   {
      Ref<Message> m;
      EXPECT_EQ(B_NO_ERROR, s.ProduceNextMessage(m));
      if (m() != nullptr) out.push_back(testsupport::Flat(*Contents(m)()));
   }
   return out;
}

}  // namespace

// A set taken as its bytes keeps each payload as Flatten writes what Unflatten makes of it, so
// what Unflatten would drop (a NUL inside a name, bytes after a string item or after the last
// entry, the earlier entries of a repeated name) is dropped: the tree and the reply are exactly
// those of the same request taken as a Message.
TEST_F(ClientSessionTest, SetTakenAsBytesKeepsWhatTheSameMessageWould)
{
   const std::string stringBlock = Word(1) + Word(6) + std::string("ab\0cd\0", 6) + "after";
   std::string payload = Word(MESSAGE_FORMAT_VERSION) + Word(77) + Word(4);
   payload += RawEntry(std::string("ta\0g\0", 5), TYPE_INT32, Word(7));
   payload += RawEntry(std::string("s\0", 2), TYPE_STRING, stringBlock);
   payload += RawEntry(std::string("n\0", 2), TYPE_INT32, Word(1) + Word(2));
   payload += RawEntry(std::string("n\0", 2), TYPE_INT32, Word(3));
   payload += "trailing";
   std::string request = Word(MESSAGE_FORMAT_VERSION) + Word(HUB_SET_WHAT) + Word(3);
   request += RawEntry(std::string("!Rid\0", 5), TYPE_INT32, Word(41));
   request += RawEntry(std::string("a/b\0", 4), TYPE_MESSAGE, Word((uint32) payload.size()) + payload);
   request += RawEntry(std::string("c\0", 2), TYPE_MESSAGE, Word((uint32) payload.size()) + payload);

   Message asMessage;
   ASSERT_EQ(B_NO_ERROR, asMessage.Unflatten(reinterpret_cast<const uint8 *>(request.data()), (uint32) request.size()));
   Message unflattened;
   ASSERT_EQ(
      B_NO_ERROR, unflattened.Unflatten(reinterpret_cast<const uint8 *>(payload.data()), (uint32) payload.size()));
   const std::string canonical = testsupport::Flat(unflattened);
   ASSERT_NE(canonical, payload);

   std::vector<std::string> replies[2];
   std::vector<std::string> trees[2];
   for (int asBytes = 0; asBytes < 2; asBytes++)
   {
      NodeTree own;
      Hub hub(own);
      QuietHubClient client;
      client.SetIdentity("10.1.2.3", 9);
      ClientSession s(hub, client);
      MessageViewReader reader;
      if (asBytes) TakeAsBytes(s, reader, request);
      else ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(Ref<Message>(new Message(asMessage))));
      replies[asBytes] = AnswerBytes(s);
      for (const char * path : {"/10.1.2.3/9/a/b", "/10.1.2.3/9/c"})
      {
         const ServerNode * node = own.FindNode(path);
         ASSERT_NE(nullptr, node) << path;
         const PayloadBytes * held = own.GetPayloadBytes(*node);
         ASSERT_NE(nullptr, held) << path;
         trees[asBytes].emplace_back(reinterpret_cast<const char *>(held->GetBytes()), held->GetNumBytes());
         EXPECT_EQ(canonical, trees[asBytes].back()) << path;
      }
      EXPECT_EQ(2 * canonical.size(), own.GetPayloadBytes());
   }
   EXPECT_EQ(trees[0], trees[1]);
   ASSERT_EQ(1u, replies[1].size());
   EXPECT_EQ(replies[0], replies[1]);
   Message ok(HUB_OK_WHAT);
   ASSERT_EQ(B_NO_ERROR, ok.AddInt32(HUB_REQUEST_ID_FIELD, 41));
   ASSERT_EQ(B_NO_ERROR, ok.AddString(HUB_HOME_FIELD, "/10.1.2.3/9"));
   EXPECT_EQ(testsupport::Flat(ok), replies[1][0]);
}

// A set taken as its bytes is applied when nothing waits before it, and otherwise in its turn:
// a query before it does not see its node, and every answer comes in the order of the requests.
TEST_F(ClientSessionTest, SetsTakenAsBytesAreAnsweredInTheirTurn)
{
   NodeTree own;
   ASSERT_EQ(B_NO_ERROR, own.AddNode("/srv/x"));
   Hub hub(own);
   QuietHubClient client;
   client.SetIdentity("10.1.2.3", 9);
   ClientSession s(hub, client);
   MessageViewReader reader;
   auto set = [](const char * name, int32 id) {
      Message m(HUB_SET_WHAT);
      EXPECT_EQ(B_NO_ERROR, m.AddInt32(HUB_REQUEST_ID_FIELD, id));
      EXPECT_EQ(B_NO_ERROR, m.AddMessage(name, Ref<Message>(new Message(5))));
      return testsupport::Flat(m);
   };
   Message query(QUERY_WHAT);
   ASSERT_EQ(B_NO_ERROR, query.AddString(QUERY_PATTERN_FIELD, "/*/*/*"));
   const std::string sync = testsupport::Flat(Message(SYNC_REQUEST_WHAT));

   TakeAsBytes(s, reader, set("first", 1));  // nothing waits: applied at once
   EXPECT_NE(nullptr, own.FindNode("/10.1.2.3/9/first"));
   TakeAsBytes(s, reader, sync);
   TakeAsBytes(s, reader, set("second", 2));  // only answers wait: applied at once
   EXPECT_NE(nullptr, own.FindNode("/10.1.2.3/9/second"));
   TakeAsBytes(s, reader, testsupport::Flat(query));
   TakeAsBytes(s, reader, set("third", 3));  // behind the query: in its turn
   EXPECT_EQ(nullptr, own.FindNode("/10.1.2.3/9/third"));
   TakeAsBytes(s, reader, sync);
   EXPECT_EQ(6u, s.GetNumPendingRequests());

   std::vector<uint32> whats;
   std::vector<int32> ids;
   std::vector<std::string> listed;
   for (int calls = 0; s.HasWork() && (calls < 100000); calls++)
   {
      Ref<Message> m;
      ASSERT_EQ(B_NO_ERROR, s.ProduceNextMessage(m));
      if (m() == nullptr) continue;
      const Ref<Message> c = Contents(m);
      whats.push_back(c()->what);
      int32 id = 0;
      if (c()->FindInt32(HUB_REQUEST_ID_FIELD, 0, id) == B_NO_ERROR) ids.push_back(id);
      if (c()->what == QUERY_RESULT_WHAT) e2e::AppendResultNames(*c(), listed);
   }
   EXPECT_EQ(
      (std::vector<uint32>{HUB_OK_WHAT, SYNC_REPLY_WHAT, HUB_OK_WHAT, QUERY_RESULT_WHAT, HUB_OK_WHAT, SYNC_REPLY_WHAT}),
      whats);
   EXPECT_EQ((std::vector<int32>{1, 2, 3}), ids);
   EXPECT_EQ((std::vector<std::string>{"/10.1.2.3/9/first", "/10.1.2.3/9/second"}), listed);
   EXPECT_NE(nullptr, own.FindNode("/10.1.2.3/9/third"));
}

// A node given a payload of its own payload's size keeps its block, written over; any other
// set replaces the block; and a set refused leaves the old bytes, even one that could have
// been written over.
TEST_F(ClientSessionTest, ASetOfTheSameSizeWritesOverThePayloadOnlyWhenNothingCanFail)
{
   NodeTree own;
   Hub hub(own);
   QuietHubClient client;
   client.SetIdentity("10.1.2.3", 9);
   ClientSession s(hub, client);
   MessageViewReader reader;
   auto set = [&](const std::vector<std::pair<const char *, const char *>> & nodes) {
      Message m(HUB_SET_WHAT);
      for (const auto & n : nodes)
      {
         Ref<Message> p(new Message(0));
         EXPECT_EQ(B_NO_ERROR, p()->AddString(HUB_VALUE_FIELD, n.second));
         EXPECT_EQ(B_NO_ERROR, m.AddMessage(n.first, p));
      }
      TakeAsBytes(s, reader, testsupport::Flat(m));
      const std::vector<std::string> answers = AnswerBytes(s);
      EXPECT_EQ(1u, answers.size());
      return (answers.size() == 1) ? ReadLE32(answers[0].data() + 4) : 0u;
   };
   auto value = [&](const char * path) {
      const ServerNode * node = own.FindNode(path);
      if (node == nullptr) return std::string("(none)");
      const Ref<Message> p = own.GetPayloadMessage(*node);
      const char * v = "";
      return std::string((p()->FindString(HUB_VALUE_FIELD, 0, &v) == B_NO_ERROR) ? v : "(no value)");
   };
   EXPECT_EQ(HUB_OK_WHAT, set({{"k", "aaaa"}, {"j", "x"}}));
   const ServerNode * k = own.FindNode("/10.1.2.3/9/k");
   ASSERT_NE(nullptr, k);
   const PayloadBytes * block = own.GetPayloadBytes(*k);
   EXPECT_EQ(HUB_OK_WHAT, set({{"k", "bbbb"}}));
   EXPECT_EQ(block, own.GetPayloadBytes(*k));  // written over
   EXPECT_EQ("bbbb", value("/10.1.2.3/9/k"));
   EXPECT_EQ(HUB_OK_WHAT, set({{"k", "cc"}}));  // another size: a block of its own
   EXPECT_EQ("cc", value("/10.1.2.3/9/k"));
   const uint64 bytes = own.GetPayloadBytes();

   // Over the node quota (lowered below what the client holds): refused, nothing changed.
   HubQuotas quotas;
   quotas.maxClientNodes = 1;
   hub.SetQuotas(quotas);
   EXPECT_EQ(HUB_ERROR_WHAT, set({{"k", "dd"}}));
   EXPECT_EQ("cc", value("/10.1.2.3/9/k"));
   EXPECT_EQ(bytes, own.GetPayloadBytes());
}
