// The query stage in-process, over a connected socket pair whose far end the test plays.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "norvex/client/NodePeek.h"
#include "norvex/message/Message.h"
#include "norvex/net/SocketHelpers.h"
#include "support/CaptureStdout.h"
#include "support/FailingAllocator.h"
#include "norvex/support/Flattenable.h"
#include "support/FrameBytes.h"
#include "support/LogText.h"
#include "norvex/util/String.h"

using namespace norvex;
using testsupport::Frame;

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
   const struct { const char * name; std::string pattern; } cases[] = {
      {nullptr, "/*/*"}, {"foo", "/*/foo"}, {"", "/*/"}, {"a/b", "/*/a/b"}, {longName.c_str(), "/*/" + longName},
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
         case NODE_QUERY_SYNCED:
         {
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
