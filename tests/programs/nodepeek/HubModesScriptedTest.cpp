// nodepeek's hub modes against the scripted peer: answers that fit no request, lying frames and
// a peer that goes mid-stream end the run with status 1 and one line, after the lines that
// came before; nothing crashes, nothing past the fault is printed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "norvex/message/Message.h"
#include "norvex/nodequery/NodeQuery.h"
#include "tests/support/FrameBytes.h"
#include "tests/support/HexText.h"
#include "tests/support/RunProgram.h"

using namespace norvex;
using testsupport::Frame;
using testsupport::Header;
using testsupport::ToHex;

namespace {

// Both the scripted peer and nodepeek run with these options, so the tests can compare nodepeek's
// standard error exactly.
testsupport::ProgramOptions Guarded()
{
   testsupport::ProgramOptions options;
   options.hangGuardMillis = 60000;  // hang guard only
   options.captureStderr = true;
   return options;
}

// Runs nodepeek -q with options against the peer, which waits for the first request, sends
// bytes and then closes.
testsupport::ProgramResult Converse(const std::vector<std::string> & options, const std::string & bytes)
{
   testsupport::Program peer;
   // The peer holds its bytes back until a whole request frame is in, so nodepeek always gets to
   // ask before the answer or the close reaches it.
   std::vector<std::string> steps = {SCRIPTED_PEER_PATH, "await-frame"};
   if (!bytes.empty()) steps.push_back("send:" + ToHex(bytes));
   steps.push_back("close");
   EXPECT_TRUE(peer.Start(steps, Guarded()));
   // The peer must be running first, because its port is known only from this line: "port 4321"
   // and its line end lose five characters in front here and the last one below, leaving "4321".
   std::string port = peer.ReadLine().substr(5);  // "port N"
   if (!port.empty()) port.pop_back();
   std::vector<std::string> args = {NODEPEEK_PATH, "-q"};
   args.insert(args.end(), options.begin(), options.end());
   args.insert(args.end(), {"127.0.0.1", port});
   const testsupport::ProgramResult r = testsupport::RunProgram(args, Guarded());
   EXPECT_EQ(0, peer.Finish().exitStatus);
   return r;
}

// The id ties a reply to a request. The tests use 1 for the run's first request, and other ids for
// replies that fit none.
Message Reply(uint32 what, int32 id)
{
   Message m(what);
   EXPECT_EQ(B_NO_ERROR, m.AddInt32(HUB_REQUEST_ID_FIELD, id));
   return m;
}

// The kind goes in unchecked, so a test can also build an event with a kind nodepeek does not
// know.
Message Event(int32 kind, const char * path)
{
   Message m(HUB_EVENT_WHAT);
   EXPECT_EQ(B_NO_ERROR, m.AddInt32(HUB_EVENT_FIELD, kind));
   Message payload(0);
   EXPECT_EQ(B_NO_ERROR, payload.AddString(HUB_VALUE_FIELD, "v"));
   EXPECT_EQ(B_NO_ERROR, m.AddMessage(path, payload));
   return m;
}

const char * const kCut = "TCP connection was cut prematurely!\n";

}  // namespace

TEST(HubModesScripted, AFaultInTheStreamEndsTheWatchAfterTheLinesBeforeIt)
{
   Message snapshot = Reply(HUB_SNAPSHOT_WHAT, 1);
   // The node name holds a raw escape byte. The listing must show it as the four characters \x1B,
   // so that a name cannot drive the terminal.
   ASSERT_EQ(B_NO_ERROR, snapshot.AddMessage("/h/1/a\x1b[2J", Message(0)));
   // The snapshot and the OK with the same id complete the first listing; whatever follows in a
   // case is read as part of the running watch.
   const std::string synced = Frame(snapshot) + Frame(Reply(HUB_OK_WHAT, 1));
   const std::string listed = " h 1 a\\x1B[2J\n";
   // Each case breaks one thing. The foreign encoding has a body of the announced 12 bytes, so
   // only its encoding word is wrong; the frame past 16 MB is a header announcing 16777217 bytes
   // with no body behind it. Only the case without the synced prefix expects no listing.
   const struct {
      const char * fault;
      std::string bytes;
      std::string out;
   } cases[] = {
      {"the server goes", synced + Frame(Event(HUB_EVENT_CHANGED, "/h/1/a")), listed + "+ h 1 a\n"},
      {"an event of no kind", synced + Frame(Event(7, "/h/1/b")), listed},
      {"a reply nothing asked for", synced + Frame(Reply(HUB_OK_WHAT, 2)), listed},
      {"a reply of another id", Frame(Reply(HUB_OK_WHAT, 5)), ""},
      {"a foreign encoding", synced + Header(12, 0x12345678) + std::string(12, '\0'), listed},
      {"a body that is no message", synced + Header(12) + std::string(12, 'x'), listed},
      {"a frame past 16 MB", synced + Header(16 * 1024 * 1024 + 1), listed},
      {"a header cut short", synced + Header(12).substr(0, 5), listed},
   };
   for (const auto & c : cases)
   {
      const testsupport::ProgramResult r = Converse({"--watch", "--pattern", "/*/*/*"}, c.bytes);
      EXPECT_EQ(1, r.exitStatus) << c.fault;
      EXPECT_EQ(c.out, r.out) << c.fault;
      EXPECT_EQ(kCut, r.err) << c.fault;
   }
}

TEST(HubModesScripted, RefusalsAndCutAnswersOfTheOneShotModes)
{
   Message refusal = Reply(HUB_ERROR_WHAT, 1);
   ASSERT_EQ(B_NO_ERROR, refusal.AddInt32(HUB_ERROR_FIELD, HUB_ERROR_BAD_PATH));
   ASSERT_EQ(B_NO_ERROR, refusal.AddString(HUB_REASON_FIELD, "no\nsuch"));
   testsupport::ProgramResult r = Converse({"--watch"}, Frame(refusal));
   EXPECT_EQ(1, r.exitStatus);
   EXPECT_EQ("nodepeek: the server refused the watch: no\\x0Asuch\n", r.err);

   // This refusal carries no reason field, so the message falls back to the word "refused".
   r = Converse({"--status"}, Frame(Reply(HUB_ERROR_WHAT, 1)));
   EXPECT_EQ(1, r.exitStatus);
   EXPECT_EQ("nodepeek: the server refused the status request: refused\n", r.err);

   // A query answered in part, with payloads, then cut.
   Message result(QUERY_RESULT_WHAT);
   Message payload(0);
   ASSERT_EQ(B_NO_ERROR, payload.AddInt32("n", 3));
   ASSERT_EQ(B_NO_ERROR, result.AddMessage("/h/x", payload));
   // The node is complete and gets printed, but the close comes before any sync reply, so the
   // status is still 1.
   r = Converse({"--values"}, Frame(result));
   EXPECT_EQ(1, r.exitStatus);
   EXPECT_EQ(" h x  n=3\n", r.out);
   EXPECT_EQ(kCut, r.err);

   // The same result followed by the sync reply counts as a whole answer: status 0 and nothing on
   // standard error.
   r = Converse({"--json"}, Frame(result) + Frame(Message(SYNC_REPLY_WHAT)));
   EXPECT_EQ(0, r.exitStatus);
   EXPECT_EQ("{\"path\":\"/h/x\",\"payload\":{\"n\":{\"type\":\"int32\",\"values\":[3]}}}\n", r.out);
   EXPECT_EQ("", r.err);
}
