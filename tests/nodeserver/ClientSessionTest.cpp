#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "norvex/nodeserver/ClientSession.h"
#include "norvex/support/TypeCodes.h"

using namespace norvex;

namespace {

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
   for (int calls = 0; session.HasWork() && (calls < 1000000); calls++) {
      Ref<Message> m;
      EXPECT_EQ(B_NO_ERROR, session.ProduceNextMessage(m));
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
   ClientSession s(tree);
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(Query({"/db/disk"})));
   Ref<Message> result;
   ASSERT_EQ(B_NO_ERROR, s.ProduceNextMessage(result));
   ASSERT_NE(nullptr, result());
   Ref<Message> payload;
   ASSERT_EQ(B_NO_ERROR, result()->FindMessage("/db/disk", 0, payload));
   EXPECT_EQ(tree.GetRoot().GetChild("db")->GetChild("disk")->GetPayload()(), payload());
   EXPECT_EQ(1u, result()->CountNames(TYPE_ANY));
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
   ASSERT_EQ(B_NO_ERROR, tree.GenerateNodes(100, 100));
   ClientSession s(tree);
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(Query({"/*/nothing-like-this*"})));
   ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(Sync()));
   int emptyCalls = 0;
   Ref<Message> m;
   while (true) {
      ASSERT_EQ(B_NO_ERROR, s.ProduceNextMessage(m));
      if (m() != NULL) break;
      emptyCalls++;
      ASSERT_TRUE(s.HasWork());
   }
   EXPECT_EQ((uint32) SYNC_REPLY_WHAT, m()->what);
   EXPECT_FALSE(s.HasWork());
   // 10100 nodes visited, SESSION_NODE_VISITS_PER_CALL at a time.
   EXPECT_EQ((int) (10100 / SESSION_NODE_VISITS_PER_CALL), emptyCalls);
}

TEST_F(ClientSessionTest, StopsWantingRequestsWhileManyWait)
{
   ClientSession s(tree);
   for (uint32 i = 0; i < SESSION_MAX_PENDING_REQUESTS; i++) {
      EXPECT_TRUE(s.WantsMoreRequests());
      ASSERT_EQ(B_NO_ERROR, s.HandleIncomingMessage(Sync()));
   }
   EXPECT_FALSE(s.WantsMoreRequests());
   Ref<Message> m;
   ASSERT_EQ(B_NO_ERROR, s.ProduceNextMessage(m));
   EXPECT_TRUE(s.WantsMoreRequests());
}
