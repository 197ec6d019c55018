// nodepeek against a hostile server: the real binary, as a process, facing lying headers,
// bodies whose counts lie, nesting past the reader's depth limit, bytes trickled one at a time,
// a server that never answers, and connections cut inside a frame. Every case ends as
// documented: what was complete is listed, and a broken conversation ends with "TCP connection
// was cut prematurely!" and exit status 1 (0 only when the sync reply came). The same cases run
// once more under valgrind's memcheck (no leak, no invalid access); a sanitizer build runs them
// under its sanitizer instead, through the plain table.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/HostilePeer.h"
#include "tests/support/LogText.h"
#include "tests/support/RunProgram.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/ServerHarness.h"

using namespace norvex;
using hostile::kCut;
using hostile::Peer;
using testsupport::ProgramResult;

namespace {

// A program started with its standard output and error on pipes.
class Spawned {
public:
   explicit Spawned(const std::vector<std::string> & args)
   {
      testsupport::ProgramOptions options;
      options.captureStderr = true;
      options.hangGuardMillis = hostile::kHangGuardMillis;
      _program.Start(args, options);
   }

   // Whether the program is still running (it is not reaped).
   bool Running() const { return _program.Running(); }

   // Collects all output (preamble times removed from standard output), then the exit status
   // (killing the program after the hang guard).
   ProgramResult Finish()
   {
      ProgramResult r = _program.Finish();
      r.out = testsupport::WithoutPreambleTimes(r.out);
      return r;
   }

private:
   testsupport::Program _program;
};

// The command that runs nodepeek under memcheck: any error or leak makes the status 99.
std::vector<std::string> Memcheck()
{
   return {"valgrind", "-q", "--error-exitcode=99", "--leak-check=full", "--show-leak-kinds=definite,indirect,possible",
      "--errors-for-leak-kinds=definite,indirect,possible"};
}

bool HaveValgrind()
{
   return system("valgrind --version >/dev/null 2>&1") == 0;
}

typedef std::function<bool(Peer &, const Spawned &)> Script;

struct Case {
   const char * name;
   Script script;
   std::string listing;  // what follows the connection line
};

Message Result(const std::vector<const char *> & nodes)
{
   Message m(QUERY_RESULT_WHAT);
   for (const char * n : nodes) EXPECT_EQ(B_NO_ERROR, m.AddMessage(n, Message(0)));
   return m;
}

// The client's query and sync request arrive first in every case.
Script AfterQuery(const std::function<bool(Peer &, const Spawned &)> & rest)
{
   return [rest](Peer & p, const Spawned & client) { return p.AwaitFrames(2) && rest(p, client); };
}

// Sends bytes and leaves the connection open: nodepeek must end the conversation itself.
Script SendAndStayOpen(const std::string & bytes)
{
   return AfterQuery([bytes](Peer & p, const Spawned &) { return p.Send(bytes) && p.AwaitClientClose(); });
}

Script SendAndClose(const std::string & bytes)
{
   return AfterQuery([bytes](Peer & p, const Spawned &) {
      const bool sent = p.Send(bytes);
      p.Close();
      return sent;
   });
}

std::vector<Case> Cases()
{
   const std::string result = hostile::Frame(Result({"/a/b", "/c/d"}));
   const std::string sync = hostile::Frame(Message(SYNC_REPLY_WHAT));
   return {
      {"header announcing 0xFFFFFFF8 bytes", SendAndStayOpen(hostile::Header(0xFFFFFFF8u)), kCut},
      {"header announcing the largest body that fits, then a close",
         SendAndClose(hostile::Header(0xFFFFFFF7u) + std::string(1000, 'x')), kCut},
      {"body claiming a million strings",
         SendAndStayOpen(hostile::Frame(hostile::MillionStringsBody(QUERY_RESULT_WHAT, "/a/b"))), kCut},
      {"nesting at the depth limit",
         SendAndStayOpen(hostile::Frame(hostile::NestedBody(QUERY_RESULT_WHAT, "/at/limit", 100)) + sync),
         " at limit\n"},
      {"nesting one level past the depth limit",
         SendAndStayOpen(hostile::Frame(hostile::NestedBody(QUERY_RESULT_WHAT, "/past/limit", 101)) + sync), kCut},
      {"nesting far past the depth limit",
         SendAndStayOpen(hostile::Frame(hostile::NestedBody(QUERY_RESULT_WHAT, "/far/past", 2000)) + sync), kCut},
      {"frames trickled one byte at a time", AfterQuery([result, sync](Peer & p, const Spawned &) {
          return p.Trickle(result + sync) && p.AwaitClientClose();
       }),
         " a b\n c d\n"},
      {"a server that never answers, then goes", AfterQuery([](Peer & p, const Spawned & client) {
          // nodepeek has no time-out of its own: it must still be waiting a second later.
          usleep(1000000);
          const bool stillWaiting = client.Running();
          p.Close();
          return stillWaiting;
       }),
         kCut},
      {"a close inside a header", SendAndClose(result.substr(0, 5)), kCut},
      {"a close inside a body", SendAndClose(result.substr(0, result.size() / 2)), kCut},
      {"a whole result, then a close inside the sync reply", SendAndClose(result + sync.substr(0, 10)),
         std::string(" a b\n c d\n") + kCut},
   };
}

// Runs every case with nodepeek started by prefix + nodepeek's own command line.
void RunCases(const std::vector<std::string> & prefix)
{
   for (const Case & c : Cases())
   {
      SCOPED_TRACE(c.name);
      Peer peer;
      ASSERT_NE(0, peer.Port());
      std::vector<std::string> args = prefix;
      args.insert(args.end(), {NODEPEEK_PATH, "127.0.0.1", std::to_string(peer.Port())});
      Spawned client(args);
      ASSERT_TRUE(peer.Accept());
      EXPECT_TRUE(c.script(peer, client));
      const ProgramResult r = client.Finish();
      const bool cut = hostile::EndsCut(c.listing);
      EXPECT_EQ(cut ? 1 : 0, r.exitStatus) << r.err;
      EXPECT_EQ("[I] nodepeek: Connecting to [127.0.0.1:" + std::to_string(peer.Port()) + "]: Connected!\n" + c.listing,
         r.out);
      EXPECT_EQ("", r.err);
   }
}

}  // namespace

TEST(HostileServer, NodePeekListsWhatWasCompleteAndFailsWhenTheAnswerBreaksOff)
{
   RunCases({});
}

TEST(HostileServer, UnderMemcheckNodePeekNeitherLeaksNorTouchesInvalidMemory)
{
   NORVEX_SKIP_UNDER_SANITIZER(
      "valgrind cannot run a sanitized nodepeek; the sanitizer watches the plain table's runs");
   if (!HaveValgrind()) GTEST_SKIP() << "valgrind is not installed";
   RunCases(Memcheck());

   // And a whole ordinary conversation with the real server.
   e2e::ServerProcess server;
   ASSERT_TRUE(server.Start({"--nodes", NORVEX_SOURCE_DIR "/examples/nodes.txt"}));
   std::vector<std::string> args = Memcheck();
   args.insert(args.end(), {NODEPEEK_PATH, "127.0.0.1", std::to_string(server.Port())});
   const ProgramResult r = Spawned(args).Finish();
   EXPECT_EQ(0, r.exitStatus) << r.err;
   EXPECT_EQ(e2e::AsListed(e2e::SampleLeafPaths()), e2e::ListedLines(r.out));
   EXPECT_EQ("", r.err);
}
