/*
 * Feeds queries and sync requests to a session over a node tree and checks the messages it gives
 * back. HandleIncomingMessage takes a request in; ProduceNextMessage then does a limited amount of
 * work per call and may return success with a null message, so the drain helpers keep calling
 * while HasWork is true. Requests are answered in the order they came, and a sync reply therefore
 * marks the end of the answers before it. The helpers record results as node paths, taken from the
 * names of the message fields, and one of them also adds up the work that the calls report.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "norvex/nodeserver/ClientSession.h"
#include "norvex/nodequery/PathPattern.h"
#include "norvex/support/TypeCodes.h"

using namespace norvex;

namespace {

// Several patterns become several values of one field in the same message. An empty list leaves
// the field out altogether, which is a case of its own in the tests.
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
   // whats and names run in parallel: entry i of both describes message i, and a sync reply adds
   // an empty name list.
   std::vector<uint32> whats;                   // in order
   std::vector<std::vector<std::string>> names;  // the message-field names of each message
   std::vector<std::string> AllNames() const
   {
      std::vector<std::string> all;
      for (const auto & n : names) all.insert(all.end(), n.begin(), n.end());
      return all;
   }
};

Answer Drain(ClientSession & session)
{
   Answer a;
   // The cap on calls ends the loop if HasWork stays true without progress.
   for (int calls = 0; session.HasWork() && (calls < 1000000); calls++) {
      Ref<Message> m;
      EXPECT_EQ(B_NO_ERROR, session.ProduceNextMessage(m));
      // A null message with success means that this call's share of work ran out before a message
      // was ready; the next call goes on from there.
      if (m() == NULL) continue;
      a.whats.push_back(m()->what);
      std::vector<std::string> names;
      MessageFieldNameIterator it = m()->GetFieldNameIterator(TYPE_MESSAGE);
      const char * name;
      while ((name = it.GetNextFieldName()) != NULL) names.push_back(name);
      a.names.push_back(names);
   }
   return a;
}

class ClientSessionTest : public testing::Test {
protected:
   void SetUp() override
   {
      // The tests expect nodes in the order of this list. "/db/pg" is not listed but arises as the
      // parent of "/db/pg/wal", which is why depth-two queries return it.
      for (const char * p : {"/web-01/cpu", "/web-01/memory", "/web-02/cpu", "/db/disk", "/db/memory", "/db/pg/wal"}) {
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
   EXPECT_EQ((std::vector<std::string>{"/web-01/cpu", "/web-01/memory", "/web-02/cpu", "/db/disk", "/db/memory", "/db/pg"}),
             a.names[0]);
   EXPECT_TRUE(a.names[1].empty());
}

TEST_F(ClientSessionTest, ResultFieldsHoldTheNodesPayloads)
{
   // A node without a payload is sent with an empty message, one for all of them.
   Ref<Message> own(new Message(77));
   ASSERT_EQ(B_NO_ERROR, own()->AddInt32("value", 5));
   ASSERT_EQ(B_NO_ERROR, tree.SetPayload("/db/memory", own));
   ClientSession s(tree);
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(Query({"/db/*"})));
   Ref<Message> result;
   ASSERT_EQ(B_NO_ERROR, s.ProduceNextMessage(result));
   ASSERT_NE(nullptr, result());
   EXPECT_EQ(3u, result()->CountNames(TYPE_ANY));
   Ref<Message> disk, memory, pg;
   ASSERT_EQ(B_NO_ERROR, result()->FindMessage("/db/disk", 0, disk));
   ASSERT_EQ(B_NO_ERROR, result()->FindMessage("/db/memory", 0, memory));
   ASSERT_EQ(B_NO_ERROR, result()->FindMessage("/db/pg", 0, pg));
   // Compares addresses: the result refers to the node's payload message itself and holds no copy
   // of it.
   EXPECT_EQ(own(), memory());
   EXPECT_TRUE(disk()->IsEmpty());
   EXPECT_EQ(disk(), pg());
}

TEST_F(ClientSessionTest, PatternsSelectByDepthWildcardsAndLiterals)
{
   const struct { std::vector<std::string> patterns; std::vector<std::string> names; } cases[] = {
      {{"/*/memory"}, {"/web-01/memory", "/db/memory"}},
      {{"/web-0?/c*"}, {"/web-01/cpu", "/web-02/cpu"}},
      {{"/[!w]*/*"}, {"/db/disk", "/db/memory", "/db/pg"}},
      {{"/*"}, {"/web-01", "/web-02", "/db"}},
      {{"/*/*/*"}, {"/db/pg/wal"}},
      {{"/db/pg/wal"}, {"/db/pg/wal"}},
      {{"/db/nothing"}, {}},
      {{"/*/*/*/*"}, {}},     // deeper than the tree
      {{"*/*"}, {}},          // no pattern
      {{""}, {}},
      {{"/db/"}, {}},         // an empty segment names nothing
      {{"/db", "/web-02/*"}, {"/db", "/web-02/cpu"}},  // every pattern, in order
      {{}, {}},               // no pattern field at all
   };
   for (const auto & c : cases) {
      ClientSession s(tree);
      ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(Query(c.patterns)));
      ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(Sync()));
      const Answer a = Drain(s);
      EXPECT_EQ(c.names, a.AllNames()) << (c.patterns.empty() ? "(none)" : c.patterns[0]);
      ASSERT_FALSE(a.whats.empty());
      EXPECT_EQ(SYNC_REPLY_WHAT, a.whats.back());
      // A query without a match sends no result message at all, leaving the sync reply alone. With
      // matches, these small answers fit one result, even when two patterns contribute to it.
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
   // Both sides are addresses: the request message comes back as the reply with its what changed,
   // so a caller still holding sync1 sees that change too.
   EXPECT_EQ(sync1(), m());
   EXPECT_EQ((uint32) SYNC_REPLY_WHAT, m()->what);
   const char * tag = NULL;
   ASSERT_EQ(B_NO_ERROR, m()->FindString("tag", 0, &tag));
   EXPECT_STREQ("first", tag);

   const Answer rest = Drain(s);
   EXPECT_EQ((std::vector<uint32>{QUERY_RESULT_WHAT, SYNC_REPLY_WHAT}), rest.whats);
}

TEST_F(ClientSessionTest, OtherMessagesAreIgnored)
{
   ClientSession s(tree);
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(GetMessageFromPool(0x12345678)));
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(GetMessageFromPool(QUERY_RESULT_WHAT)));
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(Ref<Message>()));
   EXPECT_FALSE(s.HasWork());

   // A pattern field of another type is no pattern.
   Ref<Message> q = GetMessageFromPool(QUERY_WHAT);
   ASSERT_EQ(B_NO_ERROR, q()->AddInt32(QUERY_PATTERN_FIELD, 5));
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(q));
   // The sync shows that the query above leaves no trace: its reply comes out with no result
   // before it.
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

   std::vector<std::string> expected;
   for (int h = 0; h < 7; h++)
      for (int n = 0; n < 300; n++) expected.push_back("/host" + std::to_string(h) + "/node" + std::to_string(n));
   EXPECT_EQ(expected, a.AllNames());
   // 2100 is 8 times 256 plus 52, so eight full results, one of 52 nodes and the reply make ten
   // messages.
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
   // Three results of at most 33 names hold 99, so 100 nodes need a fourth. No sync request was
   // sent, so the messages counted here are results alone.
   EXPECT_GE(a.names.size(), 4u);
}

// The most one call can be charged: the budget, then the last piece of work begun before it
// ran out (at most a node added to a result with the longest path, or a pattern started).
static const uint32 kMostWorkPerCall = SESSION_WORK_PER_CALL + SESSION_RESULT_NODE_COST + NODE_PATH_MAX_LENGTH + SESSION_VISIT_COST;

// Drains the session like Drain, checking the work of every call; returns the number of calls.
int DrainCheckingWork(ClientSession & s, Answer & outAnswer, uint64 & outTotalWork)
{
   int calls = 0;
   // The total is reset here, but messages are appended to outAnswer, so the caller passes an
   // empty one.
   outTotalWork = 0;
   while (s.HasWork() && (calls < 1000000)) {
      Ref<Message> m;
      EXPECT_EQ(B_NO_ERROR, s.ProduceNextMessage(m));
      calls++;
      EXPECT_LE(s.GetWorkOfLastCall(), kMostWorkPerCall) << "call " << calls;
      outTotalWork += s.GetWorkOfLastCall();
      // Work is checked and summed before this skip, because calls that spend their budget on
      // searching may have no message to show for it.
      if (m() == NULL) continue;
      outAnswer.whats.push_back(m()->what);
      std::vector<std::string> names;
      MessageFieldNameIterator it = m()->GetFieldNameIterator(TYPE_MESSAGE);
      for (const char * name = it.GetNextFieldName(); name != NULL; name = it.GetNextFieldName()) names.push_back(name);
      outAnswer.names.push_back(names);
   }
   return calls;
}

TEST(ClientSession, EachCallDoesABoundedShareOfWork)
{
   NodeTree tree;
   // 1000 hosts with 100 nodes each make 101000 nodes, hosts included. No name fits the pattern
   // below, so the search yields nothing to send until the sync reply.
   ASSERT_EQ(B_NO_ERROR, tree.GenerateNodes(1000, 100));
   ClientSession s(tree);
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(Query({"/*/nothing-like-this*"})));
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(Sync()));
   Answer a;
   uint64 total = 0;
   const int calls = DrainCheckingWork(s, a, total);
   EXPECT_EQ((std::vector<uint32>{SYNC_REPLY_WHAT}), a.whats);
   // 101000 nodes looked at: every call but the last one spends the budget, and no more than
   // the budget and one piece of work.
   EXPECT_GE(total, 101000u * SESSION_VISIT_COST);
   EXPECT_GE(total, (uint64) (calls - 1) * SESSION_WORK_PER_CALL);
   // Holds as long as the overshoots of all calls together are smaller than what the last call
   // leaves unspent.
   EXPECT_LT(total, (uint64) calls * SESSION_WORK_PER_CALL);
}

TEST(ClientSession, ALongMatchIsSplitAcrossCallsAndGivesTheSameAnswer)
{
   // Names of 4,000 characters against a segment of 2,000: millions of matcher steps per name,
   // many calls' budgets each. Half the names end in 'b' and match, the others do not.
   NodeTree tree;
   const std::string name(4000, 'a');
   std::vector<std::string> matching;
   for (int i = 0; i < 20; i++) {
      // The names differ only in their last character, so a refusal comes after the long run of
      // a's has been compared and costs millions of steps too. The longest path has 4006 bytes,
      // which is still within the path limit.
      const std::string path = "/h" + std::to_string(i) + "/" + name + ((i % 2 == 0) ? "b" : "c");
      ASSERT_EQ(B_NO_ERROR, tree.AddNode(path.c_str()));
      if (i % 2 == 0) matching.push_back(path);
   }
   const std::string pattern = "/*/*" + std::string(2000, 'a') + "b";
   PathPattern reference;
   // Compiled apart from the session, it confirms at the end that an unsplit match accepts the
   // paths the session returned.
   ASSERT_EQ(B_NO_ERROR, reference.SetPattern(pattern.data(), (uint32) pattern.size()));

   ClientSession s(tree);
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(Query({pattern})));
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(Sync()));
   Answer a;
   uint64 total = 0;
   const int calls = DrainCheckingWork(s, a, total);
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
   // Wanting is checked before the request is added, so the session must still say yes with one
   // place left and no once the limit is reached.
   for (uint32 i = 0; i < SESSION_MAX_PENDING_REQUESTS; i++) {
      EXPECT_TRUE(s.WantsMoreRequests());
      ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(Sync()));
   }
   EXPECT_FALSE(s.WantsMoreRequests());
   Ref<Message> m;
   // One sync needs one call, and its answer frees one place, which is enough to want requests
   // again.
   ASSERT_EQ(B_NO_ERROR, s.ProduceNextMessage(m));
   EXPECT_TRUE(s.WantsMoreRequests());
}
