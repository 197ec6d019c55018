#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "norvex/nodequery/NodeQuery.h"
#include "norvex/nodequery/PathPattern.h"
#include "programs/nodeserver/NodeTree.h"
#include "programs/nodeserver/ServerOptions.h"
#include "tests/support/CaptureStdout.h"
#include "tests/support/FailingAllocator.h"
#include "tests/support/LogText.h"

using namespace norvex;

namespace {

std::string PathOf(const NodeTree & tree, const ServerNode & node)
{
   String path;
   EXPECT_EQ(B_NO_ERROR, tree.GetPath(node, path));
   return path.Cstr();
}

// Every node path in listing order (depth first, children in the order of adding).
void CollectPaths(const NodeTree & tree, const ServerNode & node, std::vector<std::string> & out)
{
   for (const ServerNode * child = tree.GetFirstChild(node); child != nullptr; child = tree.GetNextSibling(*child))
   {
      out.push_back(PathOf(tree, *child));
      CollectPaths(tree, *child, out);
   }
}

std::vector<std::string> Paths(const NodeTree & tree)
{
   std::vector<std::string> out;
   CollectPaths(tree, tree.GetRoot(), out);
   return out;
}

const ServerNode * Child(const NodeTree & tree, const ServerNode & parent, const std::string & name)
{
   return tree.GetChild(parent, name.data(), (uint32) name.size());
}

// A nodes file in a fresh temporary directory, removed with the object.
class TempFile {
public:
   explicit TempFile(const std::string & contents)
   {
      char dir[] = "/tmp/nodetreeXXXXXX";
      _dir = mkdtemp(dir);
      _path = _dir + "/nodes.txt";
      FILE * f = fopen(_path.c_str(), "wb");
      fwrite(contents.data(), 1, contents.size(), f);
      fclose(f);
   }
   ~TempFile()
   {
      unlink(_path.c_str());
      rmdir(_dir.c_str());
   }
   const std::string & Path() const { return _path; }

private:
   std::string _dir;
   std::string _path;
};

}  // namespace

TEST(NodeTree, AddingAPathCreatesItsAncestorsOnce)
{
   NodeTree tree;
   EXPECT_EQ(0u, tree.GetNumNodes());
   EXPECT_EQ(0u, tree.GetMaxDepth());
   EXPECT_EQ(0u, tree.GetMemoryUsed());  // nothing is allocated before the first node
   ASSERT_EQ(B_NO_ERROR, tree.AddNode("/b/x"));
   ASSERT_EQ(B_NO_ERROR, tree.AddNode("/a/y/z"));
   ASSERT_EQ(B_NO_ERROR, tree.AddNode("/b/w"));
   ASSERT_EQ(B_NO_ERROR, tree.AddNode("/b/x"));  // already there: nothing changes
   ASSERT_EQ(B_NO_ERROR, tree.AddNode("/a"));
   EXPECT_EQ(6u, tree.GetNumNodes());
   EXPECT_EQ(3u, tree.GetMaxDepth());
   EXPECT_EQ(6u, tree.GetMaxPathLength());
   EXPECT_EQ((std::vector<std::string>{"/b", "/b/x", "/b/w", "/a", "/a/y", "/a/y/z"}), Paths(tree));

   const ServerNode & root = tree.GetRoot();
   const ServerNode * b = Child(tree, root, "b");
   ASSERT_NE(nullptr, b);
   EXPECT_STREQ("b", b->GetSegment());
   EXPECT_EQ(1u, b->GetSegmentLength());
   EXPECT_EQ(&root, tree.GetParent(*b));
   EXPECT_EQ(b, tree.GetParent(*Child(tree, *b, "w")));
   EXPECT_EQ(nullptr, tree.GetParent(root));
   EXPECT_EQ(2u, tree.GetNumChildren(*b));
   EXPECT_EQ(nullptr, Child(tree, *b, "y"));
   EXPECT_EQ(nullptr, Child(tree, *b, "xx"));
   EXPECT_EQ(nullptr, Child(tree, *Child(tree, *b, "x"), "x"));  // a leaf has no children
   EXPECT_EQ(tree.FindNode("/a/y/z"), Child(tree, *Child(tree, *Child(tree, root, "a"), "y"), "z"));
   EXPECT_EQ(nullptr, tree.FindNode("/a/y/z/q"));
   EXPECT_EQ(nullptr, tree.FindNode("/a//y"));
   EXPECT_STREQ("", root.GetSegment());
   EXPECT_EQ("", PathOf(tree, root));
}

TEST(NodeTree, ChildrenListInTheOrderOfAddingAcrossTheIndexThreshold)
{
   // Children are found by going round a ring up to NODE_SCAN_CHILDREN of them and through the
   // index beyond; both must find every child and keep the order, and the index must tell
   // the same name under two parents apart.
   for (uint32 count : {1u, NODE_SCAN_CHILDREN, NODE_SCAN_CHILDREN + 1, 200u})
   {
      NodeTree tree;
      std::vector<std::string> expected;
      for (uint32 i = 0; i < count; i++)
      {
         const std::string name = "c" + std::to_string((i * 7919) % 1000);  // not in sorted order
         for (const char * parent : {"/p", "/q"})
         {
            ASSERT_EQ(B_NO_ERROR, tree.AddNode((parent + ("/" + name)).c_str()));
         }
         expected.push_back(name);
      }
      for (const char * parent : {"/p", "/q"})
      {
         const ServerNode * p = tree.FindNode(parent);
         ASSERT_NE(nullptr, p);
         std::vector<std::string> listed;
         for (const ServerNode * c = tree.GetFirstChild(*p); c != nullptr; c = tree.GetNextSibling(*c))
            listed.push_back(c->GetSegment());
         EXPECT_EQ(expected, listed) << count;
         for (const std::string & name : expected)
         {
            const ServerNode * c = Child(tree, *p, name);
            ASSERT_NE(nullptr, c) << name;
            EXPECT_EQ(p, tree.GetParent(*c));
            EXPECT_EQ(std::string(parent) + "/" + name, PathOf(tree, *c));
         }
         EXPECT_EQ(nullptr, Child(tree, *p, "c1000"));
      }
      EXPECT_EQ(2 + 2 * count, tree.GetNumNodes());
   }
}

TEST(NodeTree, OnlyNodesGivenAPayloadCarryOne)
{
   NodeTree tree;
   ASSERT_EQ(B_NO_ERROR, tree.AddNode("/h/a"));
   ASSERT_EQ(B_NO_ERROR, tree.AddNode("/h/b"));
   for (const char * path : {"/h", "/h/a", "/h/b"})
   {
      EXPECT_FALSE(tree.FindNode(path)->HasPayload()) << path;
      EXPECT_EQ(nullptr, tree.GetPayload(*tree.FindNode(path))()) << path;
   }
   EXPECT_EQ(nullptr, tree.GetPayload(tree.GetRoot())());

   Ref<Message> payload(new Message(1234));
   ASSERT_EQ(B_NO_ERROR, tree.SetPayload("/h/b", payload));
   EXPECT_TRUE(tree.FindNode("/h/b")->HasPayload());
   EXPECT_EQ(payload(), tree.GetPayload(*tree.FindNode("/h/b"))());
   EXPECT_EQ(nullptr, tree.GetPayload(*tree.FindNode("/h/a"))());
   EXPECT_EQ(B_ERROR, tree.SetPayload("/h/c", payload));  // no such node
   ASSERT_EQ(B_NO_ERROR, tree.SetPayload("/h/b", Ref<Message>()));
   EXPECT_FALSE(tree.FindNode("/h/b")->HasPayload());
   EXPECT_EQ(nullptr, tree.GetPayload(*tree.FindNode("/h/b"))());
}

TEST(NodeTree, MalformedPathsAreNamedAndRefused)
{
   const std::string longest = "/" + std::string(NODE_PATH_MAX_LENGTH - 1, 'n');
   const std::string tooLong = longest + "n";
   const struct {
      std::string path;
      const char * problem;
   } cases[] = {
      {"/host/node", nullptr},
      {"/a", nullptr},
      {"/caf\xc3\xa9/x-y_z.1:2@3#4", nullptr},
      {longest, nullptr},
      {"", "is empty"},
      {"host/node", "does not start with '/'"},
      {"/", "has an empty segment"},
      {"/a//b", "has an empty segment"},
      {"/a/", "has an empty segment"},
      {"/a b", "contains a blank or a control character"},
      {"/a\tb", "contains a blank or a control character"},
      {"/a\x7f", "contains a blank or a control character"},
      {"/a*", "contains one of the pattern characters * ? [ ] \\"},
      {"/a?", "contains one of the pattern characters * ? [ ] \\"},
      {"/[a]", "contains one of the pattern characters * ? [ ] \\"},
      {"/a\\b", "contains one of the pattern characters * ? [ ] \\"},
      {tooLong, "is longer than 4096 bytes"},
   };
   for (const auto & c : cases)
   {
      const char * problem = GetNodePathProblem(c.path.data(), (uint32) c.path.size());
      EXPECT_STREQ(c.problem, problem) << c.path.substr(0, 20);

      NodeTree tree;
      const char * reported = "unset";
      NodeAddRefusal refusal = NODE_ADD_OUT_OF_MEMORY;
      EXPECT_EQ((c.problem == nullptr) ? B_NO_ERROR : B_ERROR, tree.AddNode(c.path.c_str(), &reported, &refusal));
      EXPECT_STREQ(c.problem, reported);
      if (c.problem != nullptr)
      {
         EXPECT_EQ(NODE_ADD_MALFORMED, refusal);
         EXPECT_EQ(0u, tree.GetNumNodes());
      }
   }
}

TEST(NodeTree, OutOfMemoryLeavesTheTreeAsItWas)
{
   // Each case makes the tree allocate in another place: the first arena chunk and the chunk
   // list, the index when a ninth child arrives, the index growing past three quarters.
   const struct {
      const char * what;
      uint32 children;
   } cases[] = {
      {"first node", 0},
      {"ninth child", NODE_SCAN_CHILDREN},
      {"index growth", 48},
   };
   for (const auto & c : cases)
   {
      for (uint64_t n = 1; n < 200; n++)
      {
         NodeTree tree;
         std::vector<std::string> before;
         for (uint32 i = 0; i < c.children; i++)
            ASSERT_EQ(B_NO_ERROR, tree.AddNode(("/keep/c" + std::to_string(i)).c_str()));
         before = Paths(tree);
         const uint32 nodesBefore = tree.GetNumNodes();
         status_t ret;
         const char * problem = "unset";
         NodeAddRefusal refusal = NODE_ADD_MALFORMED;
         {
            testsupport::ScopedAllocationFailure fail(n);
            (void) testsupport::CapturedStdout([&] {  // the out-of-memory reports
               ret = tree.AddNode("/keep/a-long-segment-name/and-another-long-one/leaf", &problem, &refusal);
            });
            if (!fail.Delivered())
            {
               ASSERT_EQ(B_NO_ERROR, ret) << c.what;
               EXPECT_EQ(nodesBefore + ((c.children == 0) ? 4u : 3u), tree.GetNumNodes()) << c.what;
               break;  // every allocation has been failed once
            }
         }
         if (ret == B_NO_ERROR) continue;  // a failure the code could absorb
         EXPECT_EQ(nullptr, problem);
         EXPECT_EQ(NODE_ADD_OUT_OF_MEMORY, refusal);
         EXPECT_EQ(nodesBefore, tree.GetNumNodes()) << c.what << ", failing allocation " << n;
         EXPECT_EQ(before, Paths(tree)) << c.what << ", failing allocation " << n;
         // and the tree still works
         ASSERT_EQ(B_NO_ERROR, tree.AddNode("/keep/a-long-segment-name/x"));
         ASSERT_EQ(B_NO_ERROR, tree.AddNode("/keep/another"));
         EXPECT_NE(nullptr, tree.FindNode("/keep/a-long-segment-name/x"));
         EXPECT_NE(nullptr, tree.FindNode("/keep/another"));
         for (const std::string & p : before) EXPECT_NE(nullptr, tree.FindNode(p.c_str())) << p;
      }
   }
}

TEST(NodeTree, GeneratedNodesComeHostByHost)
{
   NodeTree tree;
   ASSERT_EQ(B_NO_ERROR, tree.GenerateNodes(2, 3));
   EXPECT_EQ(8u, tree.GetNumNodes());
   EXPECT_EQ((std::vector<std::string>{"/host0", "/host0/node0", "/host0/node1", "/host0/node2", "/host1",
                "/host1/node0", "/host1/node1", "/host1/node2"}),
      Paths(tree));
}

TEST(NodeTree, NodesFileSkipsCommentsAndBlankLinesAndReportsMalformedOnes)
{
   TempFile file("# comment\n"
                 "/web/cpu\n"
                 "\n"
                 "   \t\n"
                 "  /web/memory  \r\n"
                 "   # indented comment\n"
                 "web/disk\n"
                 "/db//x\n"
                 "/db/has blank\n"
                 "/db/" +
      std::string(5000, 'x') +
      "\n"
      "/db/ok\n" +
      std::string("/db/a\0b\n", 8) + "/last/without-line-end");
   NodeTree tree;
   status_t ret = B_ERROR;
   const std::string out = testsupport::WithoutPreambleTimes(
      testsupport::CapturedStdout([&] { ret = tree.LoadNodesFile(file.Path().c_str()); }));
   ASSERT_EQ(B_NO_ERROR, ret);
   const std::string & f = file.Path();
   EXPECT_EQ("[W] " + f +
         " line 7: the node path does not start with '/'; line skipped\n"
         "[W] " +
         f +
         " line 8: the node path has an empty segment; line skipped\n"
         "[W] " +
         f +
         " line 10: the node path is longer than 4096 bytes; line skipped\n"
         "[W] " +
         f +
         " line 12: the node path contains a blank or a control character; line skipped\n"
         "[I] Loaded " +
         f + ": 5 node paths, 4 lines skipped\n",
      out);
   EXPECT_EQ((std::vector<std::string>{
                "/web", "/web/cpu", "/web/memory", "/db", "/db/has", "/db/ok", "/last", "/last/without-line-end"}),
      Paths(tree));
   // A blank ends the path; the rest of the line is the node's value.
   const ServerNode * has = tree.FindNode("/db/has");
   ASSERT_NE(nullptr, has);
   const char * value = nullptr;
   const Ref<Message> payload = tree.GetPayloadMessage(*has);
   ASSERT_NE(nullptr, payload());
   ASSERT_EQ(B_NO_ERROR, payload()->FindString(HUB_VALUE_FIELD, 0, &value));
   EXPECT_STREQ("blank", value);
   EXPECT_EQ(nullptr, tree.GetPayload(*tree.FindNode("/db/ok"))());
}

TEST(NodeTree, UnreadableNodesFileIsAnError)
{
   NodeTree tree;
   status_t ret = B_NO_ERROR;
   const std::string out = testsupport::WithoutPreambleTimes(
      testsupport::CapturedStdout([&] { ret = tree.LoadNodesFile("/nonexistent/dir/nodes.txt"); }));
   EXPECT_EQ(B_ERROR, ret);
   EXPECT_EQ("[E] Could not open nodes file /nonexistent/dir/nodes.txt: No such file or directory\n", out);
}

TEST(NodeTree, TheSampleTreeLoadsWithoutComplaint)
{
   NodeTree tree;
   status_t ret = B_ERROR;
   const std::string out = testsupport::WithoutPreambleTimes(
      testsupport::CapturedStdout([&] { ret = tree.LoadNodesFile(NORVEX_SOURCE_DIR "/examples/nodes.txt"); }));
   ASSERT_EQ(B_NO_ERROR, ret);
   EXPECT_EQ("[I] Loaded " NORVEX_SOURCE_DIR "/examples/nodes.txt: 15 node paths, 0 lines skipped\n", out);
   EXPECT_EQ(2u, tree.GetMaxDepth());
}

TEST(NodeTree, TheCeilingOfNodesCountsEveryNodeAPathMakes)
{
   NodeTree tree;
   tree.SetCeilings(5, NODE_TREE_DEFAULT_MAX_PATH_BYTES);
   EXPECT_EQ(5u, tree.GetMaxNodes());
   ASSERT_EQ(B_NO_ERROR, tree.AddNode("/a/b/c"));
   NodeAddRefusal refusal = NODE_ADD_MALFORMED;
   const char * problem = "unset";
   EXPECT_EQ(B_ERROR, tree.AddNode("/a/x/y/z", &problem, &refusal));  // three new: one too many
   EXPECT_EQ(NODE_ADD_OVER_CEILING, refusal);
   EXPECT_EQ(nullptr, problem);
   EXPECT_EQ((std::vector<std::string>{"/a", "/a/b", "/a/b/c"}), Paths(tree));
   ASSERT_EQ(B_NO_ERROR, tree.AddNode("/a/x/y"));  // exactly up to the ceiling
   ASSERT_EQ(B_NO_ERROR, tree.AddNode("/a/b"));  // nothing new: always fine
   EXPECT_EQ(B_ERROR, tree.AddNode("/q", nullptr, &refusal));
   EXPECT_EQ(NODE_ADD_OVER_CEILING, refusal);
   EXPECT_EQ(5u, tree.GetNumNodes());

   // Generation counts the hosts too, and stops at the node that would pass.
   NodeTree generated;
   generated.SetCeilings(7, NODE_TREE_DEFAULT_MAX_PATH_BYTES);
   status_t ret = B_NO_ERROR;
   const std::string out =
      testsupport::WithoutPreambleTimes(testsupport::CapturedStdout([&] { ret = generated.GenerateNodes(2, 3); }));
   EXPECT_EQ(B_ERROR, ret);
   EXPECT_FALSE(generated.WasLoadStopped());
   EXPECT_EQ("[E] Generating /host1/node2: the tree would pass its ceiling of 7 nodes (see --max-nodes)\n", out);
   EXPECT_EQ(7u, generated.GetNumNodes());
}

TEST(NodeTree, ThePathBytesCeilingCountsEveryByteTheLoadersTake)
{
   // A nodes file: every byte read, comment and line ends included, up to the ceiling exactly.
   const TempFile file("/a\n# c\n/b\n");  // 10 bytes
   for (uint64 ceiling : {10u, 9u, 3u, 2u})
   {
      NodeTree tree;
      tree.SetCeilings(NODE_TREE_DEFAULT_MAX_NODES, ceiling);
      status_t ret = B_NO_ERROR;
      const std::string out = testsupport::WithoutPreambleTimes(
         testsupport::CapturedStdout([&] { ret = tree.LoadNodesFile(file.Path().c_str()); }));
      if (ceiling == 10)
      {
         EXPECT_EQ(B_NO_ERROR, ret);
         EXPECT_EQ(10u, tree.GetPathBytes());
         EXPECT_EQ("[I] Loaded " + file.Path() + ": 2 node paths, 0 lines skipped\n", out);
         continue;
      }
      EXPECT_EQ(B_ERROR, ret) << ceiling;
      EXPECT_EQ(ceiling, tree.GetPathBytes());
      const std::string line = (ceiling >= 7) ? "3" : ((ceiling >= 3) ? "2" : "1");
      EXPECT_EQ("[E] " + file.Path() + " line " + line + ": the tree would pass its ceiling of " +
            std::to_string(ceiling) + " path bytes (see --max-path-bytes)\n",
         out);
      EXPECT_EQ((ceiling >= 3) ? 1u : 0u, tree.GetNumNodes()) << ceiling;
   }

   // Generation: each path and its line end; the count the command line checks agrees.
   for (const auto & size : std::vector<std::pair<uint32, uint32>>{{1, 1}, {2, 3}, {11, 10}, {101, 13}, {3, 1001}})
   {
      NodeTree tree;
      ASSERT_EQ(B_NO_ERROR, tree.GenerateNodes(size.first, size.second));
      EXPECT_EQ(GetGeneratedPathBytes(size.first, size.second), tree.GetPathBytes())
         << size.first << " x " << size.second;
      EXPECT_EQ(GetGeneratedNodeCount(size.first, size.second), tree.GetNumNodes())
         << size.first << " x " << size.second;
   }
   NodeTree tree;
   tree.SetCeilings(NODE_TREE_DEFAULT_MAX_NODES, 25);  // "/host0/node0\n" is 13 bytes
   const std::string out = testsupport::WithoutPreambleTimes(
      testsupport::CapturedStdout([&] { EXPECT_EQ(B_ERROR, tree.GenerateNodes(1, 2)); }));
   EXPECT_EQ(
      "[E] Generating /host0/node1: the tree would pass its ceiling of 25 path bytes (see --max-path-bytes)\n", out);
   EXPECT_EQ(2u, tree.GetNumNodes());
}

TEST(NodeTree, AFileThatNeverEndsMeetsThePathBytesCeiling)
{
   NodeTree tree;
   tree.SetCeilings(NODE_TREE_DEFAULT_MAX_NODES, 4 * 1024 * 1024);
   status_t ret = B_NO_ERROR;
   const std::string out =
      testsupport::WithoutPreambleTimes(testsupport::CapturedStdout([&] { ret = tree.LoadNodesFile("/dev/zero"); }));
   EXPECT_EQ(B_ERROR, ret);
   EXPECT_FALSE(tree.WasLoadStopped());
   EXPECT_EQ(
      "[E] /dev/zero line 1: the tree would pass its ceiling of 4194304 path bytes (see --max-path-bytes)\n", out);
   EXPECT_EQ(0u, tree.GetNumNodes());
}

namespace {

// A stop check that says stop from its n-th question on.
struct StopAfter {
   explicit StopAfter(int n) : remaining(n) {}
   static bool Check(void * context)
   {
      StopAfter * self = static_cast<StopAfter *>(context);
      self->asked++;
      return --self->remaining <= 0;
   }
   int remaining;
   int asked = 0;
};

}  // namespace

TEST(NodeTree, TheStopCheckEndsEveryKindOfLoad)
{
   char dir[] = "/tmp/nodetreeXXXXXX";
   ASSERT_NE(nullptr, mkdtemp(dir));
   const std::string fifo = std::string(dir) + "/fifo";
   ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));

   const struct {
      const char * what;
      std::function<status_t(NodeTree &)> load;
   } cases[] = {
      {"a file that never ends", [](NodeTree & t) { return t.LoadNodesFile("/dev/zero"); }},
      {"a FIFO without a writer", [&](NodeTree & t) { return t.LoadNodesFile(fifo.c_str()); }},
      {"a large generation", [](NodeTree & t) { return t.GenerateNodes(1000, 1000); }},
   };
   for (const auto & c : cases)
   {
      NodeTree tree;
      StopAfter stop(3);
      tree.SetStopCheck(StopAfter::Check, &stop);
      status_t ret = B_NO_ERROR;
      const std::string out = testsupport::CapturedStdout([&] { ret = c.load(tree); });
      EXPECT_EQ(B_ERROR, ret) << c.what;
      EXPECT_TRUE(tree.WasLoadStopped()) << c.what;
      EXPECT_EQ(3, stop.asked) << c.what;  // it stops when told, and at once
      EXPECT_EQ("", out) << c.what;  // a stop is the caller's to report

      // Asked to stop before it starts, a load does nothing at all.
      NodeTree idle;
      StopAfter now(1);
      idle.SetStopCheck(StopAfter::Check, &now);
      EXPECT_EQ(B_ERROR, c.load(idle)) << c.what;
      EXPECT_TRUE(idle.WasLoadStopped());
      EXPECT_EQ(0u, idle.GetNumNodes());
   }

   // A FIFO is read until its writer closes it; the stop check is asked meanwhile.
   NodeTree tree;
   StopAfter never(1000000);
   tree.SetStopCheck(StopAfter::Check, &never);
   std::thread writer([&] {
      usleep(100 * 1000);  // the reader waits for a writer first
      FILE * f = fopen(fifo.c_str(), "w");
      if (f == nullptr) return;
      fputs("/fifo/a\n", f);
      fflush(f);
      usleep(100 * 1000);
      fputs("/fifo/b\n/fifo/c", f);
      fclose(f);
   });
   status_t ret = B_ERROR;
   const std::string out =
      testsupport::WithoutPreambleTimes(testsupport::CapturedStdout([&] { ret = tree.LoadNodesFile(fifo.c_str()); }));
   writer.join();
   EXPECT_EQ(B_NO_ERROR, ret);
   EXPECT_FALSE(tree.WasLoadStopped());
   EXPECT_EQ("[I] Loaded " + fifo + ": 3 node paths, 0 lines skipped\n", out);
   EXPECT_EQ((std::vector<std::string>{"/fifo", "/fifo/a", "/fifo/b", "/fifo/c"}), Paths(tree));
   EXPECT_GT(never.asked, 1);
   unlink(fifo.c_str());
   rmdir(dir);
}

TEST(NodeTree, AfterAHundredMalformedLinesTheRestAreCountedInOneLine)
{
   std::string contents = "/good/0\n";
   for (int i = 0; i < 250; i++) contents += "bad" + std::to_string(i) + "\n";
   contents += "/good/1\n";
   const TempFile file(contents);
   NodeTree tree;
   status_t ret = B_ERROR;
   const std::string out = testsupport::WithoutPreambleTimes(
      testsupport::CapturedStdout([&] { ret = tree.LoadNodesFile(file.Path().c_str()); }));
   ASSERT_EQ(B_NO_ERROR, ret);
   std::string expected;
   for (uint32 line = 2; line < 2 + NODES_FILE_REPORTED_LINES; line++)
   {
      expected += "[W] " + file.Path() + " line " + std::to_string(line) +
         ": the node path does not start with '/'; line skipped\n";
   }
   expected +=
      "[W] " + file.Path() + ": 150 more malformed lines skipped (only the first 100 are reported one by one)\n";
   expected += "[I] Loaded " + file.Path() + ": 2 node paths, 250 lines skipped\n";
   EXPECT_EQ(expected, out);
   EXPECT_EQ(3u, tree.GetNumNodes());
}

TEST(NodeTree, MemoryIsLinearInPathBytesWhateverTheDepth)
{
   // A deep tree (lines of 4 KB, a segment of 7 characters every 8 bytes, so every line is a
   // chain of some 500 nodes) and a wide one (the same segments, two to a line, under a few
   // parents) of about the same path bytes. A tree that kept each node's path would need about
   // 250 times more for the deep one.
   std::string deep, wide;
   const int lines = 64, segmentsPerLine = 511;
   for (int l = 0; l < lines; l++)
   {
      std::string line = "/l" + std::to_string(100000 + l);
      for (int s = 0; s < segmentsPerLine - 1; s++) line += "/s" + std::to_string(100000 + s);
      deep += line + "\n";
   }
   for (int n = 0; wide.size() < deep.size(); n++)
      wide += "/w" + std::to_string(100000 + n % 64) + "/s" + std::to_string(100000 + n) + "\n";

   uint64 used[2];
   uint32 nodes[2];
   int k = 0;
   for (const std::string * contents : {&deep, &wide})
   {
      const TempFile file(*contents);
      NodeTree tree;
      status_t ret = B_ERROR;
      (void) testsupport::CapturedStdout([&] { ret = tree.LoadNodesFile(file.Path().c_str()); });
      ASSERT_EQ(B_NO_ERROR, ret);
      EXPECT_EQ(contents->size(), tree.GetPathBytes());
      used[k] = tree.GetMemoryUsed();
      nodes[k] = tree.GetNumNodes();
      k++;
   }
   EXPECT_EQ((uint32) (lines * segmentsPerLine), nodes[0]);
   const double deepPerByte = (double) used[0] / (double) deep.size();
   const double widePerByte = (double) used[1] / (double) wide.size();
   EXPECT_LT(deepPerByte, 4.0 * widePerByte) << used[0] << " bytes deep, " << used[1] << " bytes wide";
   EXPECT_LT(widePerByte, 4.0 * deepPerByte) << used[0] << " bytes deep, " << used[1] << " bytes wide";
   // and a few bytes per path byte, not hundreds
   EXPECT_LT(deepPerByte, 8.0);
   EXPECT_LT(widePerByte, 8.0);
}
