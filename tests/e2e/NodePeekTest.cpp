// nodepeek end to end: the real binary against the scripted peer, which sends exactly the frames
// each case needs and hands back every byte the client sent.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e/HostilePeer.h"
#include "norvex/client/NodePeek.h"
#include "norvex/message/Message.h"
#include "norvex/support/Flattenable.h"
#include "support/FrameBytes.h"
#include "support/HexText.h"
#include "support/LogText.h"
#include "support/RunProgram.h"

using namespace norvex;
using testsupport::Frame;
using testsupport::FromHex;
using testsupport::Header;
using testsupport::ToHex;

namespace {

const int kWaitMillis = 20000;

// Every child runs under the same limit; a child still running after it is killed.
testsupport::ProgramOptions Guarded(const char * outputFile = nullptr)
{
   testsupport::ProgramOptions options;
   options.hangGuardMillis = kWaitMillis;
   options.outputFile = outputFile;
   return options;
}

std::string FileText(const char * path)
{
   std::ifstream in(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A message whose message fields (and one string field among them) are named by names.
Message Result(uint32 what, const std::vector<const char *> & messageFields)
{
   Message m(what);
   for (const char * name : messageFields)
   {
      EXPECT_EQ(B_NO_ERROR, m.AddMessage(name, Message(0)));
      EXPECT_EQ(B_NO_ERROR, m.AddString("/z", String("not a node")));
   }
   return m;
}

std::string SyncReply() { return Frame(Message(SYNC_REPLY_WHAT)); }

// The query and sync request as nodepeek must send them with no node name, spelt out.
const char * kDefaultQueryHex =
   "2B000000 30636E45 30304D50 35635021 01000000 06000000 21536E4B7900 52545343 0D000000"
   " 01000000 05000000 2F2A2F2A00"
   " 0C000000 30636E45 30304D50 39635021 00000000";

struct Outcome {
   int exitStatus;
   std::string output;    // nodepeek's standard output, preamble times removed
   std::string received;  // every byte nodepeek sent
   std::string connectLine;
};

// Runs nodepeek (with nodeName as third argument when given) against the peer playing steps.
Outcome Converse(const std::vector<std::string> & steps, const char * nodeName = nullptr,
            const char * outputFile = nullptr)
{
   Outcome o = {-1, std::string(), std::string(), std::string()};
   std::vector<std::string> peerArgs = {SCRIPTED_PEER_PATH};
   peerArgs.insert(peerArgs.end(), steps.begin(), steps.end());
   testsupport::Program peer;
   peer.Start(peerArgs, Guarded());
   const std::string portLine = peer.ReadLine();
   if ((portLine.compare(0, 5, "port ") != 0) || (portLine.size() < 7))
   {
      ADD_FAILURE() << "the scripted peer did not start: " << portLine;
      peer.Finish();
      return o;
   }
   const std::string port = portLine.substr(5, portLine.size() - 6);

   std::vector<std::string> clientArgs = {NODEPEEK_PATH, "127.0.0.1", port};
   if (nodeName != nullptr) clientArgs.push_back(nodeName);
   const testsupport::ProgramResult client = testsupport::RunProgram(clientArgs, Guarded(outputFile));
   o.exitStatus = client.exitStatus;
   o.output = testsupport::WithoutPreambleTimes((outputFile != nullptr) ? FileText(outputFile) : client.out);

   const testsupport::ProgramResult peerEnd = peer.Finish();
   const std::string & report = peerEnd.out;
   EXPECT_EQ(0, peerEnd.exitStatus) << report;
   EXPECT_EQ(0u, report.find("received ")) << report;
   if (report.size() > 10) o.received = FromHex(report.substr(9, report.size() - 10).c_str());
   o.connectLine = "[I] nodepeek: Connecting to [127.0.0.1:" + port + "]: Connected!\n";
   return o;
}

const char * const kCut = "[E] TCP connection was cut prematurely!\n";

// Whether a listing ends with the cut line: the answer was not complete.
bool EndsCut(const std::string & listing)
{
   const std::string cut = kCut;
   return (listing.size() >= cut.size()) && (listing.compare(listing.size() - cut.size(), cut.size(), cut) == 0);
}

}  // namespace

struct PeerCase {
   const char * name;
   std::vector<std::string> steps;
   std::string listing;  // what follows the connection line
};

TEST(NodePeek, ListsWhatEachConversationCalls)
{
   const std::string result = Frame(Result(QUERY_RESULT_WHAT, {"/x/y"}));
   const std::string twoNodes = Frame(Result(QUERY_RESULT_WHAT, {"/a/b", "/c"}));
   const std::string otherNode = Frame(Result(QUERY_RESULT_WHAT, {"/d/e/"}));
   Message stringsOnly(QUERY_RESULT_WHAT);
   ASSERT_EQ(B_NO_ERROR, stringsOnly.AddString("/s/t", String("v")));
   const std::string noNodes = Frame(stringsOnly);
   const std::string otherWhat = Frame(Result(QUERY_RESULT_WHAT + 1, {"/x/y"}));
   const std::string sync = SyncReply();
   const std::string foreign = Header(12, 0x456E6331) + Frame(Message(SYNC_REPLY_WHAT)).substr(8);
   const std::string garbage = Header(4, 0x456E6330) + "abcd";

   const PeerCase cases[] = {
      {"message field and string field", {"await-query", "send:" + ToHex(result), "send:" + ToHex(sync)}, " x y\n"},
      {"no message fields", {"await-query", "send:" + ToHex(noNodes + sync)}, ""},
      {"another what code", {"await-query", "send:" + ToHex(otherWhat + sync)}, ""},
      {"result, sync reply, result in one write", {"await-query", "send:" + ToHex(twoNodes + sync + otherNode)},
       " a b\n c\n d e \n"},
      {"sync reply first, results later", {"await-query", "send:" + ToHex(sync), "await-close", "send:" + ToHex(result)}, ""},
      {"sync reply, then the peer closes", {"await-query", "send:" + ToHex(result + sync), "close"}, " x y\n"},
      {"close without reply", {"await-query", "close"}, kCut},
      {"foreign encoding code", {"await-query", "send:" + ToHex(foreign)}, kCut},
      {"body that does not unflatten", {"await-query", "send:" + ToHex(garbage)}, kCut},
      {"result, then a foreign frame in one write", {"await-query", "send:" + ToHex(result + foreign)}, std::string(" x y\n") + kCut},
      {"frames split into single bytes", {"await-query", "bytewise:" + ToHex(result + sync)}, " x y\n"},
   };
   for (const PeerCase & c : cases)
   {
      SCOPED_TRACE(c.name);
      const Outcome o = Converse(c.steps);
      EXPECT_EQ(EndsCut(c.listing) ? 1 : 0, o.exitStatus);
      EXPECT_EQ(o.connectLine + c.listing, o.output);
      EXPECT_EQ(ToHex(FromHex(kDefaultQueryHex)), ToHex(o.received));
   }
}

TEST(NodePeek, SendsTheQueryForANodeNameByteForByte)
{
   const Outcome o = Converse({"await-query", "send:" + ToHex(SyncReply())}, "foo");
   EXPECT_EQ(0, o.exitStatus);
   EXPECT_EQ(o.connectLine, o.output);
   const char * expected =
      "2D000000 30636E45 30304D50 35635021 01000000 06000000 21536E4B7900 52545343 0F000000"
      " 01000000 07000000 2F2A2F666F6F00"
      " 0C000000 30636E45 30304D50 39635021 00000000";
   EXPECT_EQ(ToHex(FromHex(expected)), ToHex(o.received));
}

TEST(NodePeek, SendsALongNodeNameWhole)
{
   const std::string name(5000, 'n');
   const Outcome o = Converse({"await-query", "send:" + ToHex(SyncReply())}, name.c_str());
   EXPECT_EQ(0, o.exitStatus);
   Message query(QUERY_WHAT);
   ASSERT_EQ(B_NO_ERROR, query.AddString(QUERY_PATTERN_FIELD, String(("/*/" + name).c_str())));
   EXPECT_EQ(ToHex(Frame(query) + Frame(Message(SYNC_REQUEST_WHAT))), ToHex(o.received));
}

TEST(NodePeek, KeepsEveryLineWhenOutputIsAFile)
{
   std::vector<const char *> names;
   std::vector<std::string> storage;
   for (int i = 0; i < 500; i++) storage.push_back("/node/" + std::to_string(i));
   for (const std::string & s : storage) names.push_back(s.c_str());
   std::string expected;
   for (int i = 0; i < 500; i++) expected += " node " + std::to_string(i) + "\n";

   char path[] = "/tmp/nodepeek-outXXXXXX";
   const int fd = mkstemp(path);
   ASSERT_GE(fd, 0);
   close(fd);
   const Outcome o = Converse({"await-query", "send:" + ToHex(Frame(Result(QUERY_RESULT_WHAT, names)) + SyncReply())},
                         nullptr, path);
   unlink(path);
   EXPECT_EQ(0, o.exitStatus);
   EXPECT_EQ(o.connectLine + expected, o.output);
}

TEST(NodePeek, ShowsThePathsOfEachPassBeforeTheSyncReply)
{
   // A piped standard output is fully buffered: only a flush per printing pass lets a reader
   // (tee, a script) see the paths of a slow answer as they arrive rather than at its end.
   hostile::Peer peer;
   ASSERT_NE(0, peer.Port());
   testsupport::Program client;
   ASSERT_TRUE(client.Start({NODEPEEK_PATH, "127.0.0.1", std::to_string(peer.Port())}, Guarded()));
   ASSERT_TRUE(peer.Accept());
   ASSERT_TRUE(peer.AwaitFrames(2));

   const std::string connectLine = "[I] nodepeek: Connecting to [127.0.0.1:" + std::to_string(peer.Port()) + "]: Connected!\n";
   const struct { std::vector<const char *> nodes; std::vector<std::string> lines; } passes[] = {
      {{"/a/b", "/c/d"}, {connectLine, " a b\n", " c d\n"}},
      {{"/e/f"}, {" e f\n"}},
   };
   for (const auto & pass : passes)
   {
      ASSERT_TRUE(peer.Send(Frame(Result(QUERY_RESULT_WHAT, pass.nodes))));
      // Read while the sync reply is still unsent: every line must be there already.
      for (const std::string & line : pass.lines) ASSERT_EQ(line, testsupport::WithoutPreambleTimes(client.ReadLine()));
   }
   ASSERT_TRUE(peer.Send(SyncReply()));
   const testsupport::ProgramResult end = client.Finish();
   EXPECT_EQ(0, end.exitStatus);
   EXPECT_EQ("", end.out);
}
