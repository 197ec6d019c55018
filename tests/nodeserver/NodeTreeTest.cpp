/*
 * Tests how a node tree is built from single paths, from a generator and from a text file, and
 * what is left behind when a path is refused or memory runs out. Many checks rest on the listing
 * order: Paths walks down from the root and puts a node before its children, so comparing two
 * lists verifies structure and order together. A path is taken whole or not at all, and a file
 * load skips malformed lines with a warning while it goes on with the rest.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "norvex/nodeserver/NodeTree.h"
#include "norvex/nodequery/PathPattern.h"
#include "support/CaptureStdout.h"
#include "support/FailingAllocator.h"
#include "support/LogText.h"

using namespace norvex;

namespace {

// Every node path in listing order (depth first, children in the order of adding).
void CollectPaths(const ServerNode & node, std::vector<std::string> & out)
{
   for (uint32 i = 0; i < node.GetNumChildren(); i++) {
      const ServerNode * child = node.GetChildAt(i);
      // Pushing the path before going down puts parents ahead of their children. The starting node
      // is not listed, so the root is absent from the lists compared below.
      out.push_back(child->GetPath().Cstr());
      CollectPaths(*child, out);
   }
}

std::vector<std::string> Paths(const NodeTree & tree)
{
   std::vector<std::string> out;
   CollectPaths(tree.GetRoot(), out);
   return out;
}

// A nodes file in a fresh temporary directory, removed with the object.
class TempFile {
public:
   explicit TempFile(const std::string & contents)
   {
      // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
      // pointer to a literal.
      char dir[] = "/tmp/nodetreeXXXXXX";
      _dir = mkdtemp(dir);
      _path = _dir + "/nodes.txt";
      FILE * f = fopen(_path.c_str(), "wb");
      // Writing by size keeps NUL bytes in the contents, which the nodes file test relies on.
      fwrite(contents.data(), 1, contents.size(), f);
      fclose(f);
   }
   ~TempFile()
   {
      // rmdir removes only empty directories, so the file has to go first.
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
   ASSERT_EQ(B_NO_ERROR, tree.AddNode("/b/x"));
   ASSERT_EQ(B_NO_ERROR, tree.AddNode("/a/y/z"));
   ASSERT_EQ(B_NO_ERROR, tree.AddNode("/b/w"));
   ASSERT_EQ(B_NO_ERROR, tree.AddNode("/b/x"));  // already there: nothing changes
   ASSERT_EQ(B_NO_ERROR, tree.AddNode("/a"));
   // The six are b, x, w, a, y and z; the root is not counted, and the two repeated paths add
   // nothing.
   EXPECT_EQ(6u, tree.GetNumNodes());
   EXPECT_EQ(3u, tree.GetMaxDepth());
   EXPECT_EQ((std::vector<std::string>{"/b", "/b/x", "/b/w", "/a", "/a/y", "/a/y/z"}), Paths(tree));

   const ServerNode * b = tree.GetRoot().GetChild("b");
   ASSERT_NE(nullptr, b);
   EXPECT_STREQ("b", b->GetName().Cstr());
   EXPECT_EQ(1u, b->GetDepth());
   ASSERT_NE(nullptr, b->GetPayload()());
   EXPECT_NE(b->GetPayload()(), b->GetChild("x")->GetPayload()());  // a payload per node
   EXPECT_EQ(nullptr, b->GetChild("y"));
   EXPECT_EQ(nullptr, tree.GetRoot().GetPayload()());
}

TEST(NodeTree, MalformedPathsAreNamedAndRefused)
{
   const std::string longest = "/" + std::string(NODE_PATH_MAX_LENGTH - 1, 'n');
   const std::string tooLong = longest + "n";
   const struct { std::string path; const char * problem; } cases[] = {
      {"/host/node", NULL},
      {"/a", NULL},
      {"/caf\xc3\xa9/x-y_z.1:2@3#4", NULL},
      {longest, NULL},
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
   for (const auto & c : cases) {
      const char * problem = GetNodePathProblem(c.path.data(), (uint32) c.path.size());
      EXPECT_STREQ(c.problem, problem) << c.path.substr(0, 20);

      NodeTree tree;
      // The marker text shows that AddNode writes the problem in both outcomes, setting null when
      // the path is accepted.
      const char * reported = "unset";
      EXPECT_EQ((c.problem == NULL) ? B_NO_ERROR : B_ERROR, tree.AddNode(c.path.c_str(), &reported));
      EXPECT_STREQ(c.problem, reported);
      if (c.problem != NULL) {
         // A refusal leaves nothing behind: for "/a//b" not even "/a" may remain.
         EXPECT_EQ(0u, tree.GetNumNodes());
      }
   }
}

TEST(NodeTree, OutOfMemoryLeavesTheTreeAsItWas)
{
   // Round n lets allocation number n fail. The rounds end when AddNode finishes before reaching
   // that number, so that the failure is not delivered.
   for (uint64_t n = 1; n < 200; n++) {
      NodeTree tree;
      ASSERT_EQ(B_NO_ERROR, tree.AddNode("/keep/me"));
      status_t ret;
      const char * problem = "unset";
      {
         // The inner scope ends the failure injection before the checks below, which allocate
         // memory themselves.
         testsupport::ScopedAllocationFailure fail(n);
         (void) testsupport::CapturedStdout([&] {  // the out-of-memory reports
            ret = tree.AddNode("/keep/a-long-segment-name/and-another-long-one/leaf", &problem);
         });
         if (!fail.Delivered()) {
            ASSERT_EQ(B_NO_ERROR, ret);
            EXPECT_EQ(5u, tree.GetNumNodes());
            break;  // every allocation has been failed once
         }
      }
      if (ret == B_NO_ERROR) continue;  // a failure the code could absorb
      // Null sets running out of memory apart from a malformed path, although both return an
      // error.
      EXPECT_EQ(nullptr, problem);
      EXPECT_EQ(2u, tree.GetNumNodes()) << "failing allocation " << n;
      EXPECT_EQ((std::vector<std::string>{"/keep", "/keep/me"}), Paths(tree)) << "failing allocation " << n;
      // and the tree still works
      ASSERT_EQ(B_NO_ERROR, tree.AddNode("/keep/a-long-segment-name/x"));
      EXPECT_EQ(4u, tree.GetNumNodes());
   }
}

TEST(NodeTree, GeneratedNodesComeHostByHost)
{
   NodeTree tree;
   ASSERT_EQ(B_NO_ERROR, tree.GenerateNodes(2, 3));
   EXPECT_EQ(8u, tree.GetNumNodes());
   EXPECT_EQ((std::vector<std::string>{"/host0", "/host0/node0", "/host0/node1", "/host0/node2", "/host1",
                                       "/host1/node0", "/host1/node1", "/host1/node2"}), Paths(tree));
}

TEST(NodeTree, NodesFileSkipsCommentsAndBlankLinesAndReportsMalformedOnes)
{
   // Blank and comment lines are passed over silently yet still advance the line numbers: the
   // first malformed line is number 7. Blanks around a path and a carriage return before the line
   // end are removed.
   TempFile file("# comment\n"
                 "/web/cpu\n"
                 "\n"
                 "   \t\n"
                 "  /web/memory  \r\n"
                 "   # indented comment\n"
                 "web/disk\n"
                 "/db//x\n"
                 "/db/has blank\n"
                 "/db/" + std::string(5000, 'x') + "\n"
                 "/db/ok\n" + std::string("/db/a\0b\n", 8) +
                 "/last/without-line-end");
   NodeTree tree;
   status_t ret = B_ERROR;
   const std::string out = testsupport::WithoutPreambleTimes(testsupport::CapturedStdout([&] {
      ret = tree.LoadNodesFile(file.Path().c_str());
   }));
   ASSERT_EQ(B_NO_ERROR, ret);
   const std::string & f = file.Path();
   EXPECT_EQ("[W] " + f + " line 7: the node path does not start with '/'; line skipped\n"
             "[W] " + f + " line 8: the node path has an empty segment; line skipped\n"
             "[W] " + f + " line 9: the node path contains a blank or a control character; line skipped\n"
             "[W] " + f + " line 10: the node path is longer than 4096 bytes; line skipped\n"
             "[W] " + f + " line 12: the node path contains a blank or a control character; line skipped\n"
             "[I] Loaded " + f + ": 4 node paths, 5 lines skipped\n", out);
   // Four loaded paths give seven nodes, because /web, /db and /last are created as ancestors.
   EXPECT_EQ((std::vector<std::string>{"/web", "/web/cpu", "/web/memory", "/db", "/db/ok", "/last",
                                       "/last/without-line-end"}), Paths(tree));
}

TEST(NodeTree, UnreadableNodesFileIsAnError)
{
   NodeTree tree;
   // Starts as success, so the error expected below must come from the call; the loads that should
   // succeed start from B_ERROR.
   status_t ret = B_NO_ERROR;
   const std::string out = testsupport::WithoutPreambleTimes(testsupport::CapturedStdout([&] {
      ret = tree.LoadNodesFile("/nonexistent/dir/nodes.txt");
   }));
   EXPECT_EQ(B_ERROR, ret);
   EXPECT_EQ("[E] Could not open nodes file /nonexistent/dir/nodes.txt: No such file or directory\n", out);
}

TEST(NodeTree, TheSampleTreeLoadsWithoutComplaint)
{
   NodeTree tree;
   status_t ret = B_ERROR;
   const std::string out = testsupport::WithoutPreambleTimes(testsupport::CapturedStdout([&] {
      ret = tree.LoadNodesFile(NORVEX_SOURCE_DIR "/examples/nodes.txt");
   }));
   ASSERT_EQ(B_NO_ERROR, ret);
   // The count belongs to the sample file: when paths are added there, the number here has to
   // follow. The pieces join into one text because NORVEX_SOURCE_DIR expands to a string literal.
   EXPECT_EQ("[I] Loaded " NORVEX_SOURCE_DIR "/examples/nodes.txt: 15 node paths, 0 lines skipped\n", out);
   EXPECT_EQ(2u, tree.GetMaxDepth());
}
