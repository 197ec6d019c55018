// nodepeek end to end: the real binary against the scripted peer, which sends exactly the frames
// each case needs and hands back every byte the client sent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "norvex/message/Message.h"
#include "norvex/support/Flattenable.h"
#include "programs/nodepeek/NodePeek.h"
#include "tests/support/FrameBytes.h"
#include "tests/support/HexText.h"
#include "tests/support/HostilePeer.h"
#include "tests/support/LogText.h"
#include "tests/support/RunProgram.h"
#include "tests/support/ServerHarness.h"

using namespace norvex;
using hostile::EndsCut;
using hostile::kCut;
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

std::string SyncReply()
{
   return Frame(Message(SYNC_REPLY_WHAT));
}

// The query and sync request as nodepeek must send them with no node name, spelt out.
const char * kDefaultQueryHex = "2B000000 30636E45 30304D50 35635021 01000000 06000000 21536E4B7900 52545343 0D000000"
                                " 01000000 05000000 2F2A2F2A00"
                                " 0C000000 30636E45 30304D50 39635021 00000000";

struct Outcome {
   int exitStatus;
   std::string output;  // nodepeek's standard output, preamble times removed
   std::string err;  // its standard error, unless it went to the output file
   std::string received;  // every byte nodepeek sent
   std::string connectLine;
   long long millis;  // how long nodepeek ran
};

// How nodepeek is run against the peer.
struct Client {
   std::vector<std::string> options;  // before the host
   const char * nodeName = nullptr;  // the third argument, when given
   const char * outputFile = nullptr;
   int stdoutDescriptor = -1;  // see testsupport::ProgramOptions
};

// Runs nodepeek as client says against the peer playing steps.
Outcome Converse(const std::vector<std::string> & steps, const Client & client)
{
   Outcome o = {-1, std::string(), std::string(), std::string(), std::string(), 0};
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

   std::vector<std::string> clientArgs = {NODEPEEK_PATH};
   clientArgs.insert(clientArgs.end(), client.options.begin(), client.options.end());
   clientArgs.insert(clientArgs.end(), {"127.0.0.1", port});
   if (client.nodeName != nullptr) clientArgs.push_back(client.nodeName);
   testsupport::ProgramOptions options = Guarded(client.outputFile);
   options.captureStderr = (client.outputFile == nullptr);
   options.stdoutDescriptor = client.stdoutDescriptor;
   const long long start = e2e::NowMillis();
   const testsupport::ProgramResult run = testsupport::RunProgram(clientArgs, options);
   o.millis = e2e::NowMillis() - start;
   o.exitStatus = run.exitStatus;
   o.output = testsupport::WithoutPreambleTimes(
      (client.outputFile != nullptr) ? e2e::ReadWholeFile(client.outputFile) : run.out);
   o.err = run.err;

   const testsupport::ProgramResult peerEnd = peer.Finish();
   const std::string & report = peerEnd.out;
   EXPECT_EQ(0, peerEnd.exitStatus) << report;
   EXPECT_EQ(0u, report.find("received ")) << report;
   if (report.size() > 10) o.received = FromHex(report.substr(9, report.size() - 10).c_str());
   o.connectLine = "[I] nodepeek: Connecting to [127.0.0.1:" + port + "]: Connected!\n";
   return o;
}

// Runs nodepeek (with nodeName as third argument when given) against the peer playing steps.
Outcome Converse(
   const std::vector<std::string> & steps, const char * nodeName = nullptr, const char * outputFile = nullptr)
{
   Client client;
   client.nodeName = nodeName;
   client.outputFile = outputFile;
   return Converse(steps, client);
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
      {"sync reply first, results later",
         {"await-query", "send:" + ToHex(sync), "await-close", "send:" + ToHex(result)}, ""},
      {"sync reply, then the peer closes", {"await-query", "send:" + ToHex(result + sync), "close"}, " x y\n"},
      {"close without reply", {"await-query", "close"}, kCut},
      {"foreign encoding code", {"await-query", "send:" + ToHex(foreign)}, kCut},
      {"body that does not unflatten", {"await-query", "send:" + ToHex(garbage)}, kCut},
      {"result, then a foreign frame in one write", {"await-query", "send:" + ToHex(result + foreign)},
         std::string(" x y\n") + kCut},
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
   const char * expected = "2D000000 30636E45 30304D50 35635021 01000000 06000000 21536E4B7900 52545343 0F000000"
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
   const Outcome o =
      Converse({"await-query", "send:" + ToHex(Frame(Result(QUERY_RESULT_WHAT, names)) + SyncReply())}, nullptr, path);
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

   const std::string connectLine =
      "[I] nodepeek: Connecting to [127.0.0.1:" + std::to_string(peer.Port()) + "]: Connected!\n";
   const struct {
      std::vector<const char *> nodes;
      std::vector<std::string> lines;
   } passes[] = {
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

namespace {

// A pipe whose ends the child does not inherit unless they become its standard output, so
// that closing the read end here leaves the pipe without any reader.
struct Pipe {
   Pipe()
   {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) == 0)
      {
         readEnd = fds[0];
         writeEnd = fds[1];
      }
   }
   ~Pipe()
   {
      CloseRead();
      if (writeEnd >= 0) close(writeEnd);
   }
   void CloseRead()
   {
      if (readEnd >= 0) close(readEnd);
      readEnd = -1;
   }
   int readEnd = -1;
   int writeEnd = -1;
};

}  // namespace

TEST(NodePeek, ControlBytesInANameAreEscapedSoEachLineIsOneNode)
{
   const std::vector<const char *> names = {
      "/title\x1B]0;owned\x07/x",
      "/cr\rlf\n/y",
      "/tab\tdel\x7F",
      "/utf8/caf\xC3\xA9\xE2\x9C\x93",
      "/back\\slash\\x41",
   };
   const std::string listing = " title\\x1B]0;owned\\x07 x\n"
                               " cr\\x0Dlf\\x0A y\n"
                               " tab\\x09del\\x7F\n"
                               " utf8 caf\xC3\xA9\xE2\x9C\x93\n"
                               " back\\\\slash\\\\x41\n";
   const Outcome o = Converse({"await-query", "send:" + ToHex(Frame(Result(QUERY_RESULT_WHAT, names)) + SyncReply())});
   EXPECT_EQ(0, o.exitStatus);
   EXPECT_EQ(o.connectLine + listing, o.output);
}

TEST(NodePeek, NamesThatCouldSpoofWhatTheOperatorSeesAreEscaped)
{
   // 8-bit and UTF-8 C1 controls, bidirectional overrides and isolates, and bytes that are no
   // UTF-8 (Latin-1 text) are escaped byte by byte; other UTF-8 prints as it is.
   const std::vector<const char *> names = {
      "/csi/\x9B"
      "31mred",
      "/c1/\xC2\x9B"
      "31mred",
      "/bidi/invoice\xE2\x80\xAE"
      "fdp.exe",
      "/isolate/\xE2\x81\xA6x\xE2\x81\xA9",
      "/latin1/caf\xE9",
      "/utf8/caf\xC3\xA9\xF0\x9F\x98\x80",
   };
   const std::string listing = " csi \\x9B31mred\n"
                               " c1 \\xC2\\x9B31mred\n"
                               " bidi invoice\\xE2\\x80\\xAEfdp.exe\n"
                               " isolate \\xE2\\x81\\xA6x\\xE2\\x81\\xA9\n"
                               " latin1 caf\\xE9\n"
                               " utf8 caf\xC3\xA9\xF0\x9F\x98\x80\n";
   const Outcome o = Converse({"await-query", "send:" + ToHex(Frame(Result(QUERY_RESULT_WHAT, names)) + SyncReply())});
   EXPECT_EQ(0, o.exitStatus);
   EXPECT_EQ(o.connectLine + listing, o.output);
}

TEST(NodePeek, OptionsChooseThePatternAndTheLogLinesButNeverTheBytesOfTheQuery)
{
   const std::string answer = "send:" + ToHex(Frame(Result(QUERY_RESULT_WHAT, {"/h/n"})) + SyncReply());
   const struct {
      std::vector<std::string> options;
      const char * nodeName;
      std::string pattern;  // sent
      bool connectLine;  // shown before the listing
   } cases[] = {
      {{"--pattern", "/*"}, nullptr, "/*", true},
      {{"--pattern=/a/[bc]?/*"}, nullptr, "/a/[bc]?/*", true},
      {{"-q", "--pattern", ""}, nullptr, "", false},
      {{"--quiet"}, nullptr, "/*/*", false},
      {{"-t", "30", "--"}, "foo", "/*/foo", true},
      {{"--timeout=0.5", "-q", "--pattern", "/*/-x"}, nullptr, "/*/-x", false},
   };
   for (const auto & c : cases)
   {
      std::string trace;
      for (const std::string & option : c.options) trace += "'" + option + "' ";
      SCOPED_TRACE(trace);
      Client client;
      client.options = c.options;
      client.nodeName = c.nodeName;
      const Outcome o = Converse({"await-query", answer}, client);
      EXPECT_EQ(0, o.exitStatus);
      EXPECT_EQ((c.connectLine ? o.connectLine : std::string()) + " h n\n", o.output);
      EXPECT_EQ("", o.err);
      EXPECT_EQ(ToHex(hostile::QueryFrames(c.pattern)), ToHex(o.received));
   }
}

TEST(NodePeek, QuietSendsTheLinesAboutAFailureToStandardError)
{
   Client quiet;
   quiet.options = {"-q"};
   const Outcome o =
      Converse({"await-query", "send:" + ToHex(Frame(Result(QUERY_RESULT_WHAT, {"/x/y"}))), "close"}, quiet);
   EXPECT_EQ(1, o.exitStatus);
   EXPECT_EQ(" x y\n", o.output);
   EXPECT_EQ("TCP connection was cut prematurely!\n", o.err);
}

TEST(NodePeek, ATimeLimitEndsAnAnswerThatNeverComes)
{
   // The peer reads the query and says nothing until nodepeek has gone.
   const struct {
      std::vector<std::string> options;
      std::string timedOut;
      bool quiet;
      long long limitMillis;
   } cases[] = {
      {{"--timeout", "1"}, "nodepeek: timed out after 1s!\n", false, 1000},
      {{"-q", "-t", "0.25"}, "nodepeek: timed out after 0.25s!\n", true, 250},
   };
   for (const auto & c : cases)
   {
      SCOPED_TRACE(c.timedOut);
      Client client;
      client.options = c.options;
      const Outcome o = Converse({"await-query"}, client);
      EXPECT_EQ(4, o.exitStatus);
      EXPECT_GE(o.millis, c.limitMillis) << "gave up before its time";
      EXPECT_EQ(c.quiet ? "" : o.connectLine + "[E] " + c.timedOut, o.output);
      EXPECT_EQ(c.quiet ? c.timedOut : "", o.err);
      EXPECT_EQ(ToHex(FromHex(kDefaultQueryHex)), ToHex(o.received));
   }
}

TEST(NodePeek, AFailedStandardOutputEndsTheRunAtOnceWithStatus3)
{
   // Only a result, never the sync reply: nodepeek must stop because it cannot write.
   const std::string result = "send:" + ToHex(Frame(Result(QUERY_RESULT_WHAT, {"/x/y"})));
   const std::string diskFull = "nodepeek: cannot write to standard output: No space left on device\n";
   const struct {
      const char * name;
      bool devFull;  // else a pipe that nobody reads
      bool quiet;
      std::vector<std::string> steps;
      std::string received;  // a failed connection line ends the run before the query is sent
      std::string err;  // a reader that has gone is no error to report
   } cases[] = {
      {"/dev/full", true, false, {}, "", diskFull},
      {"/dev/full, quiet", true, true, {"await-query", result}, FromHex(kDefaultQueryHex), diskFull},
      {"closed pipe", false, false, {}, "", ""},
      {"closed pipe, quiet", false, true, {"await-query", result}, FromHex(kDefaultQueryHex), ""},
   };
   for (const auto & c : cases)
   {
      SCOPED_TRACE(c.name);
      Pipe pipe;
      pipe.CloseRead();
      const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
      ASSERT_GE(full, 0);
      Client client;
      if (c.quiet) client.options = {"-q"};
      client.stdoutDescriptor = c.devFull ? full : pipe.writeEnd;
      const Outcome o = Converse(c.steps, client);
      close(full);
      EXPECT_EQ(3, o.exitStatus);
      EXPECT_EQ(c.err, o.err);
      EXPECT_EQ(ToHex(c.received), ToHex(o.received));
   }
}

TEST(NodePeek, AReaderThatLeavesEndsTheListingQuietly)
{
   // As `nodepeek | head -2` would: the reader takes two lines and goes; the next pass of the
   // listing cannot be written, and nodepeek stops at once instead of reading the answer on.
   hostile::Peer peer;
   ASSERT_NE(0, peer.Port());
   Pipe pipe;
   testsupport::ProgramOptions options = Guarded();
   options.captureStderr = true;
   options.stdoutDescriptor = pipe.writeEnd;
   testsupport::Program client;
   ASSERT_TRUE(client.Start({NODEPEEK_PATH, "127.0.0.1", std::to_string(peer.Port())}, options));
   ASSERT_TRUE(peer.Accept());
   ASSERT_TRUE(peer.AwaitFrames(2));

   ASSERT_TRUE(peer.Send(Frame(Result(QUERY_RESULT_WHAT, {"/a/b"}))));
   EXPECT_EQ("[I] nodepeek: Connecting to [127.0.0.1:" + std::to_string(peer.Port()) + "]: Connected!\n",
      testsupport::WithoutPreambleTimes(testsupport::ReadLineFrom(pipe.readEnd, kWaitMillis)));
   EXPECT_EQ(" a b\n", testsupport::ReadLineFrom(pipe.readEnd, kWaitMillis));
   pipe.CloseRead();

   ASSERT_TRUE(peer.Send(Frame(Result(QUERY_RESULT_WHAT, {"/c/d"}))));
   EXPECT_TRUE(peer.AwaitClientClose()) << "nodepeek went on reading without a reader";
   const testsupport::ProgramResult end = client.Finish();
   EXPECT_EQ(3, end.exitStatus);
   EXPECT_EQ("", end.err);
}

TEST(NodePeek, AReaderThatLeavesBeforeTheTimeLimitMakesTheEndAnOutputFailure)
{
   // The listener takes the query and says nothing; the reader goes while nodepeek waits, so
   // the line about the time limit cannot be written, and that is what the status reports.
   hostile::Peer peer;
   ASSERT_NE(0, peer.Port());
   Pipe pipe;
   testsupport::ProgramOptions options = Guarded();
   options.captureStderr = true;
   options.stdoutDescriptor = pipe.writeEnd;
   testsupport::Program client;
   ASSERT_TRUE(client.Start({NODEPEEK_PATH, "-t", "2", "127.0.0.1", std::to_string(peer.Port())}, options));
   ASSERT_TRUE(peer.Accept());
   ASSERT_TRUE(peer.AwaitFrames(2));  // past the connection line, waiting for the answer
   pipe.CloseRead();
   const testsupport::ProgramResult end = client.Finish();
   EXPECT_EQ(3, end.exitStatus);
   EXPECT_EQ("", end.err);
}
