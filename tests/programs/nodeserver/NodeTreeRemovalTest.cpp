// Removing nodes from a tree that paused walks are standing in, and reusing their records.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "programs/nodeserver/NodeTree.h"

using namespace norvex;

namespace {

// Lists the tree depth first, each parent before its children and siblings in the order
// GetNextSibling gives them. The root's own path is left out because a path is pushed only for a
// child. No walk token is taken, so the tree must not change while this runs.
std::vector<std::string> Paths(const NodeTree & tree)
{
   std::vector<std::string> out;
   std::vector<const ServerNode *> stack;
   // A std::function rather than auto, because the lambda calls itself and captures this variable
   // by reference.
   std::function<void(const ServerNode &)> walk = [&](const ServerNode & node) {
      for (const ServerNode * c = tree.GetFirstChild(node); c != nullptr; c = tree.GetNextSibling(*c))
      {
         String path;
         EXPECT_EQ(B_NO_ERROR, tree.GetPath(*c, path));
         out.push_back(path.Cstr());
         walk(*c);
      }
   };
   walk(tree.GetRoot());
   return out;
}

ServerNode * Add(NodeTree & tree, const std::string & path, uint16 flags = ServerNode::FLAG_CLIENT)
{
   ServerNode * node = nullptr;
   EXPECT_EQ(B_NO_ERROR, tree.AddPathWith(path.data(), (uint32) path.size(), flags, 0, &node, nullptr)) << path;
   return node;
}

// Null when the path is absent, so callers that dereference the result directly must know the node
// is live. The cast gives the mutable node that RemoveSubtree and the payload setters are called
// with.
ServerNode * Find(NodeTree & tree, const char * path)
{
   return const_cast<ServerNode *>(tree.FindNode(path));
}

struct Removal {
   std::vector<std::string> paths;
   // Static so that it can be passed as a plain callback; the Removal to fill arrives through
   // context. The path is copied by its length, so it need not be terminated or outlive the call.
   static void Note(const ServerNode &, const char * path, uint32 length, void * context)
   {
      static_cast<Removal *>(context)->paths.push_back(std::string(path, length));
   }
};

// A walk over one node's children that pauses after each, as a session's does.
struct PausedWalk {
   // The token is taken before the first child is read, so a record removed later is held while
   // _next may still point at it.
   PausedWalk(NodeTree & tree, const ServerNode & parent) : _tree(tree)
   {
      EXPECT_EQ(B_NO_ERROR, tree.BeginWalk(_token));
      _next = tree.GetFirstChild(parent);
   }
   // Ending the walk releases the records it held, so a test controls the moment of reclaim by
   // closing the scope.
   ~PausedWalk() { _tree.EndWalk(_token); }
   // The next live child's segment, or "" at the end.
   std::string Step()
   {
      while ((_next != nullptr) && _next->IsGone()) _next = _tree.GetNextSibling(*_next);
      if (_next == nullptr) return "";
      const std::string ret = _next->GetSegment();
      // Advancing before returning leaves _next on a child not yet reported. That child may be
      // removed during the pause, and the loop above then steps over it through its sibling link,
      // which must still be usable.
      _next = _tree.GetNextSibling(*_next);
      return ret;
   }
   NodeTree & _tree;
   uint64 _token;
   const ServerNode * _next;
};

}  // namespace

TEST(NodeTreeRemoval, ASubtreeGoesParentFirstWithItsPayloadsAndCounts)
{
   NodeTree tree;
   // Missing parents are created too, so these three paths make six nodes: /h, /h/a, /h/a/x,
   // /h/a/y, /h/a/y/z and /h/b. Removing /h/a takes four of them and leaves two.
   for (const char * p : {"/h/a/x", "/h/a/y/z", "/h/b"}) Add(tree, p);
   Ref<Message> payload(new Message(7));
   ASSERT_EQ(B_NO_ERROR, payload()->AddInt32("n", 1));
   ASSERT_EQ(B_NO_ERROR, tree.SetPayload("/h/a/y", payload));
   EXPECT_EQ(payload()->FlattenedSize(), tree.GetPayloadBytes());

   Removal removal;
   tree.BeginChange();
   tree.RemoveSubtree(*Find(tree, "/h/a"), Removal::Note, &removal);
   tree.EndChange();
   EXPECT_EQ((std::vector<std::string>{"/h/a", "/h/a/x", "/h/a/y", "/h/a/y/z"}), removal.paths);
   EXPECT_EQ((std::vector<std::string>{"/h", "/h/b"}), Paths(tree));
   EXPECT_EQ(2u, tree.GetNumNodes());
   EXPECT_EQ(0u, tree.GetPayloadBytes());
   EXPECT_EQ(nullptr, tree.FindNode("/h/a/x"));
   // no walk held them: reclaimed at once
   EXPECT_EQ(0u, tree.GetNumRecordsAwaitingReclaim());
   // and a path removed can come back
   Add(tree, "/h/a/x");
   // /h/a is created anew, so it now follows /h/b instead of regaining its old place.
   EXPECT_EQ((std::vector<std::string>{"/h", "/h/b", "/h/a", "/h/a/x"}), Paths(tree));
}

TEST(NodeTreeRemoval, APausedWalkGoesOnPastRemovedSiblingsAndKeepsTheirRecords)
{
   // Small rings and indexed ones; the walk stands on each position in turn while the node it
   // stands on, the one after it, or the last one goes.
   for (const uint32 children : {3u, 5u, NODE_SCAN_CHILDREN + 20})
   {
      for (uint32 standAt = 0; standAt < children; standAt++)
      {
         for (const int victim : {0, 1, 2})
         {
            NodeTree tree;
            std::vector<std::string> names;
            for (uint32 i = 0; i < children; i++)
            {
               names.push_back("c" + std::to_string(i));
               Add(tree, "/p/" + names.back());
            }
            std::vector<std::string> seen;
            {
               PausedWalk walk(tree, *Find(tree, "/p"));
               for (uint32 i = 0; i < standAt; i++) seen.push_back(walk.Step());
               // the walk's next is names[standAt]
               const uint32 gone = (victim == 0) ? standAt : ((victim == 1) ? standAt + 1 : children - 1);
               if (gone < children)
               {
                  tree.BeginChange();
                  tree.RemoveSubtree(*Find(tree, ("/p/" + names[gone]).c_str()), nullptr, nullptr);
                  tree.EndChange();
                  EXPECT_EQ(1u, tree.GetNumRecordsAwaitingReclaim());
                  // The removed index is never below standAt, so the walk has not reported it yet.
                  // Erasing it leaves names as exactly what the finished walk should have seen.
                  names.erase(names.begin() + gone);
               }
               // a node added now goes to the ring's end: the walk may meet it
               for (std::string s = walk.Step(); !s.empty(); s = walk.Step()) seen.push_back(s);
            }
            // The walk's scope has closed, so its token no longer holds the removed record.
            EXPECT_EQ(0u, tree.GetNumRecordsAwaitingReclaim());
            EXPECT_EQ(names, seen) << children << " children, at " << standAt << ", victim " << victim;
            for (const std::string & n : names) EXPECT_NE(nullptr, tree.FindNode(("/p/" + n).c_str())) << n;
         }
      }
   }
}

TEST(NodeTreeRemoval, AWalkBegunAfterARemovalDoesNotHoldItsRecords)
{
   NodeTree tree;
   Add(tree, "/p/a");
   Add(tree, "/p/b");
   uint64 early = 0, late = 0;
   ASSERT_EQ(B_NO_ERROR, tree.BeginWalk(early));
   tree.BeginChange();
   tree.RemoveSubtree(*Find(tree, "/p/a"), nullptr, nullptr);
   tree.EndChange();
   ASSERT_EQ(B_NO_ERROR, tree.BeginWalk(late));
   // The record is held by the early walk, which was open when the node was removed.
   EXPECT_EQ(1u, tree.GetNumRecordsAwaitingReclaim());
   tree.EndWalk(early);
   EXPECT_EQ(0u, tree.GetNumRecordsAwaitingReclaim());  // the late walk cannot reach it
   tree.EndWalk(late);
}

TEST(NodeTreeRemoval, ChurnReusesRecordsAndTheIndexStaysExact)
{
   // An indexed parent whose children come and go: every lookup finds exactly the live ones,
   // and once warm the tree allocates nothing more.
   NodeTree tree;
   const uint32 width = 300;
   for (uint32 i = 0; i < width; i++) Add(tree, "/h/n" + std::to_string(i));
   uint64 warm = 0;
   uint32 seed = 12345;
   for (uint32 round = 0; round < 20000; round++)
   {
      // Unsigned arithmetic wraps modulo 2^32, and the fixed seed makes each run repeat the same
      // sequence.
      seed = seed * 1103515245u + 12345u;
      // The low bits of such a generator repeat quickly, so eight are dropped. The first round
      // gives seed 3554416254, shifted to 13884438, and modulo 300 that is 138: n138 is live, so
      // it is removed.
      const uint32 i = (seed >> 8) % width;
      const std::string path = "/h/n" + std::to_string(i);
      ServerNode * node = Find(tree, path.c_str());
      tree.BeginChange();
      // Each round toggles one name: a live node goes, an absent one returns.
      if (node != nullptr) tree.RemoveSubtree(*node, nullptr, nullptr);
      else Add(tree, path);
      tree.EndChange();
      if (round == 2000) warm = tree.GetMemoryUsed();
   }
   EXPECT_EQ(warm, tree.GetMemoryUsed());
   uint32 live = 0;
   for (uint32 i = 0; i < width; i++)
   {
      const std::string path = "/h/n" + std::to_string(i);
      const ServerNode * node = tree.FindNode(path.c_str());
      if (node == nullptr) continue;
      live++;
      EXPECT_FALSE(node->IsGone());
      EXPECT_STREQ(("n" + std::to_string(i)).c_str(), node->GetSegment());
   }
   // The extra one is /h itself; the root is not counted.
   EXPECT_EQ(live + 1, tree.GetNumNodes());
   EXPECT_EQ(live + 1, Paths(tree).size());
}

TEST(NodeTreeRemoval, ASnapshotSeesWhatChangedAfterItBegan)
{
   NodeTree tree;
   ServerNode * old = Add(tree, "/h/old");
   tree.BeginChange();
   uint64 token = 0;
   ASSERT_EQ(B_NO_ERROR, tree.BeginSnapshot(token));
   EXPECT_FALSE(tree.WasChangedAfter(*old, token));
   tree.BeginChange();
   ServerNode * fresh = Add(tree, "/h/new");
   Ref<Message> payload(new Message(1));
   ASSERT_EQ(B_NO_ERROR, tree.SetPayload("/h/old", payload));
   tree.EndChange();
   EXPECT_TRUE(tree.WasChangedAfter(*fresh, token));
   // The old node was in place before the snapshot; a new payload alone is enough to mark it
   // changed.
   EXPECT_TRUE(tree.WasChangedAfter(*old, token));
   tree.EndSnapshot(token);
}

TEST(NodeTreeRemoval, OwnPathsDoNotEnterAHome)
{
   NodeTree tree;
   ServerNode * home = nullptr;
   uint32 created = 0;
   // 11 is the length of the path. The flags in the fourth argument reach the end node but not the
   // parent created on the way, as the checks below show.
   ASSERT_EQ(B_NO_ERROR,
      tree.AddPathWith("/10.0.0.1/1", 11, 0, ServerNode::FLAG_CLIENT | ServerNode::FLAG_HOME, &home, &created));
   EXPECT_EQ(2u, created);
   EXPECT_TRUE(home->IsHome());
   EXPECT_FALSE(tree.FindNode("/10.0.0.1")->IsClient());
   // Starts as a different reason, so the check below proves that AddNode wrote the refusal.
   NodeAddRefusal refusal = NODE_ADD_MALFORMED;
   EXPECT_EQ(B_ERROR, tree.AddNode("/10.0.0.1/1/x", nullptr, &refusal));
   EXPECT_EQ(NODE_ADD_IN_A_HOME, refusal);
   EXPECT_EQ(B_NO_ERROR, tree.AddNode("/10.0.0.1/other"));
   EXPECT_TRUE(tree.FindNode("/10.0.0.1")->IsOwn());
}

TEST(NodeTreeRemoval, FlatPayloadsStayWithTheirNodesThroughChurn)
{
   // Nodes come and go with payloads of their own: every live node reads back exactly its own
   // bytes (the payload table's removals must not strand an entry), the byte count stays exact,
   // and a payload saved before its node went stays readable.
   NodeTree tree;
   const uint32 width = 200;
   // The bytes depend on both node and round, so a stale or swapped payload shows up. The name's
   // length varies from 0 to 36, for example 3 for node 40, which makes blocks of differing sizes.
   auto payloadOf = [](uint32 i, uint32 round) {
      Message m(i);
      EXPECT_EQ(B_NO_ERROR, m.AddInt32("round", (int32) round));
      EXPECT_EQ(B_NO_ERROR, m.AddString("name", std::string(i % 37, 'x').c_str()));
      std::string bytes(m.FlattenedSize(), '\0');
      m.Flatten(reinterpret_cast<uint8 *>(&bytes[0]));
      return bytes;
   };
   // The expected bytes by node number. An empty string means the node is absent, which is
   // unambiguous because a flattened message is never empty.
   std::vector<std::string> held(width);
   uint32 seed = 777;
   SavedPayload kept;
   std::string keptBytes;
   for (uint32 round = 0; round < 20000; round++)
   {
      seed = seed * 1103515245u + 12345u;
      const uint32 i = (seed >> 8) % width;
      const std::string path = "/h/n" + std::to_string(i);
      ServerNode * node = Find(tree, path.c_str());
      tree.BeginChange();
      // The top bit of the seed decides: a live node is removed when it is set and otherwise gets
      // a new payload. An absent node is added whatever the bit.
      if ((node != nullptr) && (seed & 0x80000000u))
      {
         // Done once, at the first removal, and before RemoveSubtree while the node still has its
         // payload. The expected bytes are copied before held[i] is cleared.
         if (kept.bytes.Get() == nullptr)
         {
            kept = tree.SavePayload(*node);
            keptBytes = held[i];
         }
         tree.RemoveSubtree(*node, nullptr, nullptr);
         held[i].clear();
      }
      else
      {
         if (node == nullptr) node = Add(tree, path);
         const std::string bytes = payloadOf(i, round);
         ASSERT_EQ(B_NO_ERROR,
            tree.SetNodePayloadBytes(*node, reinterpret_cast<const uint8 *>(bytes.data()), (uint32) bytes.size()));
         held[i] = bytes;
      }
      tree.EndChange();
   }
   uint64 total = 0;
   for (uint32 i = 0; i < width; i++)
   {
      const std::string path = "/h/n" + std::to_string(i);
      const ServerNode * node = tree.FindNode(path.c_str());
      // Checks both directions: no removed node is still found, and no live one is lost.
      ASSERT_EQ(held[i].empty(), node == nullptr) << path;
      if (node == nullptr) continue;
      const PayloadBytes * p = tree.GetPayloadBytes(*node);
      ASSERT_NE(nullptr, p) << path;
      EXPECT_EQ(held[i], std::string(reinterpret_cast<const char *>(p->GetBytes()), p->GetNumBytes())) << path;
      EXPECT_EQ(nullptr, tree.GetPayload(*node)()) << path;  // held flat, not as a Message
      total += held[i].size();
   }
   EXPECT_EQ(total, tree.GetPayloadBytes());
   ASSERT_NE(nullptr, kept.bytes.Get());
   // The saved node was removed long ago and its name may have been added again with other bytes;
   // the saved block must still hold the old ones.
   EXPECT_EQ(keptBytes,
      std::string(reinterpret_cast<const char *>(kept.bytes.Get()->GetBytes()), kept.bytes.Get()->GetNumBytes()));

   // A payload put back is the same block; one of the other kind replaces it whole.
   ServerNode * node = Add(tree, "/h/back");
   ASSERT_EQ(B_NO_ERROR, tree.SetNodePayloadFlat(*node, Message(5)));
   const SavedPayload before = tree.SavePayload(*node);
   ASSERT_EQ(B_NO_ERROR, tree.SetNodePayload(*node, Ref<Message>(new Message(6))));
   EXPECT_EQ(nullptr, tree.GetPayloadBytes(*node));
   ASSERT_EQ(B_NO_ERROR, tree.RestorePayload(*node, before));
   // Compares pointers, not contents, so a restore that copied the bytes would fail.
   EXPECT_EQ(before.bytes.Get(), tree.GetPayloadBytes(*node));
   EXPECT_EQ(5u, tree.GetPayloadMessage(*node)()->what);
   // Only the restored payload is counted on top of the total; the one it replaced must have been
   // subtracted.
   EXPECT_EQ(total + Message(5).FlattenedSize(), tree.GetPayloadBytes());
   // An empty SavedPayload stands for having no payload, so restoring it clears the node and
   // brings the count back to the total.
   ASSERT_EQ(B_NO_ERROR, tree.RestorePayload(*node, SavedPayload()));
   EXPECT_FALSE(node->HasPayload());
   EXPECT_EQ(total, tree.GetPayloadBytes());
}
