// The query stage in-process, over a connected socket pair whose far end the test plays.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "norvex/message/Message.h"
#include "norvex/net/SocketHelpers.h"
#include "norvex/support/Flattenable.h"
#include "norvex/util/String.h"
#include "programs/nodepeek/NodePeek.h"
#include "tests/support/CaptureStdout.h"
#include "tests/support/FailingAllocator.h"
#include "tests/support/FrameBytes.h"
#include "tests/support/LogText.h"

using namespace norvex;
using testsupport::Frame;
using testsupport::Header;

namespace {

std::string QueryFrames(const char * pattern)
{
   Message query(QUERY_WHAT);
   EXPECT_EQ(B_NO_ERROR, query.AddString(QUERY_PATTERN_FIELD, String(pattern)));
   return Frame(query) + Frame(Message(SYNC_REQUEST_WHAT));
}

// Everything the far end can read now, and whether the near end has closed.
std::string Drain(int fd, bool & outClosed)
{
   std::string bytes;
   char buf[4096];
   outClosed = false;
   for (;;)
   {
      const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) bytes.append(buf, (size_t) n);
      else
      {
         outClosed = (n == 0) || (errno == ECONNRESET);
         return bytes;
      }
   }
}

// The lines of text that are not log lines.
std::string ListingOf(const std::string & output)
{
   std::string listing;
   size_t start = 0;
   while (start < output.size())
   {
      size_t end = output.find('\n', start);
      end = (end == std::string::npos) ? output.size() : end + 1;
      if (output[start] != '[') listing += output.substr(start, end - start);
      start = end;
   }
   return listing;
}

}  // namespace

TEST(NodePathPattern, NameOfAnyLengthIsAppendedWhole)
{
   const std::string longName(10000, 'L');
   const struct {
      const char * name;
      std::string pattern;
   } cases[] = {
      {nullptr, "/*/*"},
      {"foo", "/*/foo"},
      {"", "/*/"},
      {"a/b", "/*/a/b"},
      {longName.c_str(), "/*/" + longName},
   };
   for (const auto & c : cases)
   {
      String pattern("junk");
      ASSERT_EQ(B_NO_ERROR, MakeNodePathPattern(c.name, pattern));
      EXPECT_EQ(c.pattern, pattern.Cstr());
   }
}

TEST(NodeQuery, ListsResultsOverAConnectedSocket)
{
   int near = -1, far = -1;
   ASSERT_EQ(B_NO_ERROR, CreateConnectedSocketPair(near, far, true));
   Message result(QUERY_RESULT_WHAT);
   ASSERT_EQ(B_NO_ERROR, result.AddMessage("/x/y", Message(0)));
   ASSERT_EQ(B_NO_ERROR, result.AddString("/z", String("v")));
   const std::string reply = Frame(result) + Frame(Message(SYNC_REPLY_WHAT));
   ASSERT_EQ((ssize_t) reply.size(), send(far, reply.data(), reply.size(), 0));

   NodeQueryEnd end = NODE_QUERY_CUT;
   const std::string output = testsupport::CapturedStdout([&] { end = RunNodeQuery(near, "n"); });
   EXPECT_EQ(NODE_QUERY_SYNCED, end);
   EXPECT_EQ(" x y\n", output);
   bool closed = false;
   EXPECT_EQ(QueryFrames("/*/n"), Drain(far, closed));
   EXPECT_TRUE(closed);
   close(far);
}

TEST(NodeQuery, SocketNumberBeyondTheSelectSetsIsRefusedAndClosed)
{
   struct rlimit saved;
   ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
   const int high = FD_SETSIZE + 10;
   if (saved.rlim_max <= (rlim_t) high) GTEST_SKIP() << "descriptor limit too low to test";
   struct rlimit raised = saved;
   raised.rlim_cur = (rlim_t) high + 1;
   ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));

   int near = -1, far = -1;
   ASSERT_EQ(B_NO_ERROR, CreateConnectedSocketPair(near, far, true));
   ASSERT_EQ(high, dup2(near, high));
   close(near);

   NodeQueryEnd end = NODE_QUERY_SYNCED;
   const std::string output = testsupport::CapturedStdout([&] { end = RunNodeQuery(high, nullptr); });
   EXPECT_EQ(NODE_QUERY_NOT_STARTED, end);
   EXPECT_EQ("[E] nodepeek: socket " + std::to_string(high) + " cannot be watched by select()!\n",
      testsupport::WithoutPreambleTimes(output));
   EXPECT_EQ(-1, fcntl(high, F_GETFD));
   bool closed = false;
   EXPECT_EQ("", Drain(far, closed));
   EXPECT_TRUE(closed);
   close(far);
   setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(NodeQuery, EveryFailedAllocationEndsCleanly)
{
   Message result(QUERY_RESULT_WHAT);
   ASSERT_EQ(B_NO_ERROR, result.AddMessage("/a/long/node/path", Message(0)));
   const std::string reply = Frame(result) + Frame(Message(SYNC_REPLY_WHAT));
   const std::string name(40, 'q');
   const std::string query = QueryFrames(("/*/" + name).c_str());

   for (uint64_t n = 1; n < 300; n++)
   {
      SCOPED_TRACE(n);
      int near = -1, far = -1;
      ASSERT_EQ(B_NO_ERROR, CreateConnectedSocketPair(near, far, true));
      ASSERT_EQ((ssize_t) reply.size(), send(far, reply.data(), reply.size(), 0));

      NodeQueryEnd end = NODE_QUERY_SYNCED;
      bool delivered = false;
      const std::string output = testsupport::CapturedStdout([&] {
         testsupport::ScopedAllocationFailure fail(n);
         end = RunNodeQuery(near, name.c_str());
         delivered = fail.Delivered();
      });
      bool closed = false;
      const std::string sent = Drain(far, closed);
      close(far);
      EXPECT_TRUE(closed) << "the socket is closed whatever happened";
      switch (end)
      {
         case NODE_QUERY_SYNCED: {
            // One line for the one node, whole: a name that could not be copied is a failure,
            // never an empty field.
            EXPECT_EQ(" a long node path\n", ListingOf(output));
            EXPECT_EQ(query, sent);
            break;
         }
         case NODE_QUERY_NOT_STARTED:
            EXPECT_EQ("", sent) << "nothing, rather than part of the conversation";
            EXPECT_NE(std::string::npos, output.find("nodepeek: could not start the query!\n")) << output;
            break;
         case NODE_QUERY_CUT:
            EXPECT_NE(std::string::npos, output.find("TCP connection was cut prematurely!\n")) << output;
            break;
         case NODE_QUERY_TIMED_OUT:
         case NODE_QUERY_OUTPUT_FAILED:
            ADD_FAILURE() << "no time limit was set and standard output works: " << end;
            break;
      }
      if (!delivered) break;
   }
}

namespace {

// The far end's part: the bytes of the answer and when they go.
enum AnswerTiming {
   ANSWER_BEFORE_QUERY,  // all of it waits in the socket before the stage starts
   ANSWER_AFTER_QUERY  // sent in one piece once the query and sync request have arrived
};

struct StageRun {
   NodeQueryEnd end;
   std::string output;
   uint64_t allocations;  // made by the stage, counted when asked
};

// Runs the query stage against a far end that sends answer (then closes, when closeAfter).
StageRun RunStage(const std::string & answer, AnswerTiming timing, bool closeAfter, bool countAllocations = false)
{
   StageRun run = {NODE_QUERY_CUT, std::string(), 0};
   int near = -1, far = -1;
   EXPECT_EQ(B_NO_ERROR, CreateConnectedSocketPair(near, far, true));
   const std::string query = QueryFrames("/*/*");
   if (timing == ANSWER_BEFORE_QUERY)
   {
      EXPECT_EQ((ssize_t) answer.size(), send(far, answer.data(), answer.size(), 0));
      if (closeAfter) shutdown(far, SHUT_WR);
   }
   // The far end's thread allocates nothing of the framework's (std::string and std::thread
   // use the throwing operator new, which is not counted).
   std::thread farEnd([&] {
      if (timing != ANSWER_AFTER_QUERY) return;
      std::string received;
      char buf[4096];
      while (received.size() < query.size())
      {
         const ssize_t n = recv(far, buf, sizeof(buf), 0);
         if (n <= 0) return;
         received.append(buf, (size_t) n);
      }
      for (size_t sent = 0; sent < answer.size();)
      {
         const ssize_t n = send(far, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
         if (n <= 0) return;
         sent += (size_t) n;
      }
      if (closeAfter) shutdown(far, SHUT_WR);
   });
   run.output = testsupport::CapturedStdout([&] {
      if (countAllocations)
         run.allocations = testsupport::CountAllocations([&] { run.end = RunNodeQuery(near, nullptr); });
      else run.end = RunNodeQuery(near, nullptr);
   });
   farEnd.join();
   close(far);
   return run;
}

Message ResultOf(const std::vector<const char *> & paths)
{
   Message m(QUERY_RESULT_WHAT);
   for (const char * path : paths) EXPECT_EQ(B_NO_ERROR, m.AddMessage(path, Message(0)));
   return m;
}

}  // namespace

// Results read in the pass that sends the query are listed only once that pass has gone well,
// and a pass that fails lists nothing it read; results read later are listed as they arrive,
// and a failure after them is reported by the next read. Either way the listing is that of
// every received message queued first and then drained.
TEST(NodeQuery, APassListsItsResultsOnlyWhenItsReadAndWriteWorked)
{
   const std::string result = Frame(ResultOf({"/x/y", "/u/v"}));
   const std::string sync = Frame(Message(SYNC_REPLY_WHAT));
   const std::string foreign = Header(12, 0x456E6331) + testsupport::Flat(Message(1));
   const std::string cut = "[E] TCP connection was cut prematurely!\n";
   const struct {
      const char * name;
      std::string answer;
      AnswerTiming timing;
      bool closeAfter;
      NodeQueryEnd end;
      std::string output;
   } cases[] = {
      {"before the query: results and the sync reply", result + sync, ANSWER_BEFORE_QUERY, false, NODE_QUERY_SYNCED,
         " x y\n u v\n"},
      {"before the query: a result behind the sync reply", sync + result, ANSWER_BEFORE_QUERY, false, NODE_QUERY_SYNCED,
         " x y\n u v\n"},
      {"before the query: a result, then a close", result, ANSWER_BEFORE_QUERY, true, NODE_QUERY_CUT, cut},
      {"before the query: a result, then a foreign frame", result + foreign, ANSWER_BEFORE_QUERY, false, NODE_QUERY_CUT,
         cut},
      {"before the query: the sync reply, then a foreign frame", sync + foreign, ANSWER_BEFORE_QUERY, false,
         NODE_QUERY_CUT, cut},
      {"after the query: the sync reply, then a foreign frame", sync + foreign, ANSWER_AFTER_QUERY, false,
         NODE_QUERY_SYNCED, ""},
      {"after the query: a result, then a close", result, ANSWER_AFTER_QUERY, true, NODE_QUERY_CUT,
         " x y\n u v\n" + cut},
      {"after the query: a result, then a foreign frame", result + foreign, ANSWER_AFTER_QUERY, true, NODE_QUERY_CUT,
         " x y\n u v\n" + cut},
      {"after the query: a result behind the sync reply", sync + result, ANSWER_AFTER_QUERY, false, NODE_QUERY_SYNCED,
         " x y\n u v\n"},
   };
   for (const auto & c : cases)
   {
      SCOPED_TRACE(c.name);
      const StageRun run = RunStage(c.answer, c.timing, c.closeAfter);
      EXPECT_EQ(c.end, run.end);
      EXPECT_EQ(c.output, testsupport::WithoutPreambleTimes(run.output));
   }
}

// Once the frame area and the reader have grown to the largest frame, a received frame costs
// no allocation: an answer of a hundred times the frames costs exactly what a short one does.
TEST(NodeQuery, AnswersOfAnyLengthCostTheSameAllocations)
{
   // Frames of a few shapes, the largest among the first: results of one and of many paths,
   // one with a long path, and messages the listing passes over.
   std::vector<std::string> shapes;
   shapes.push_back(Frame(ResultOf({"/h/a"})));
   {
      Message many(QUERY_RESULT_WHAT);
      for (int i = 0; i < 300; i++)
         EXPECT_EQ(B_NO_ERROR, many.AddMessage(("/host/node" + std::to_string(i)).c_str(), Message(0)));
      EXPECT_EQ(B_NO_ERROR, many.AddString("/not/a/node", String("v")));
      shapes.push_back(Frame(many));
   }
   shapes.push_back(Frame(ResultOf({std::string(3000, 'p').c_str()})));
   shapes.push_back(Frame(Message(0x12345678)));
   shapes.push_back(Frame(ResultOf({})));

   auto answerOf = [&](size_t frames) {
      std::string answer;
      for (size_t i = 0; i < frames; i++) answer += shapes[i % shapes.size()];
      return answer + Frame(Message(SYNC_REPLY_WHAT));
   };
   const std::string shortAnswer = answerOf(shapes.size() * 2);
   const std::string longAnswer = answerOf(shapes.size() * 200);

   // The first runs stock the pools (a recycled query message keeps its field arrays) and
   // standard output's buffer.
   for (int i = 0; i < 2; i++) EXPECT_EQ(NODE_QUERY_SYNCED, RunStage(shortAnswer, ANSWER_AFTER_QUERY, false).end);
   const StageRun shortRun = RunStage(shortAnswer, ANSWER_AFTER_QUERY, false, true);
   const StageRun longRun = RunStage(longAnswer, ANSWER_AFTER_QUERY, false, true);
   ASSERT_EQ(NODE_QUERY_SYNCED, shortRun.end);
   ASSERT_EQ(NODE_QUERY_SYNCED, longRun.end);
   EXPECT_EQ(200 * 302, std::count(longRun.output.begin(), longRun.output.end(), '\n'));
   EXPECT_EQ(shortRun.allocations, longRun.allocations);
}
