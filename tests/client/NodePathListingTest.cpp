// Listed node paths print whole, every '/' as a blank, whatever their length: short ones, ones
// right at and around the length the client turns into a line in one step, and very long ones.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <stdio.h>

#include <string>

#include "norvex/client/NodePeek.h"
#include "norvex/message/Message.h"
#include "norvex/net/SocketHelpers.h"
#include "support/CaptureStdout.h"
#include "support/FrameBytes.h"

using namespace norvex;
using testsupport::Frame;

namespace {

TEST(NodePathListing, PathsOfEveryLengthPrintWholeWithBlanks)
{
   Message result(QUERY_RESULT_WHAT);
   std::string expected;
   for (size_t length : {2u, 254u, 255u, 256u, 257u, 5000u})
   {
      std::string path;
      while (path.size() < length) path += (path.size() % 7 == 0) ? '/' : static_cast<char>('a' + path.size() % 26);
      ASSERT_EQ(B_NO_ERROR, result.AddMessage(path.c_str(), Message(0)));
      std::string line = path;
      for (char & c : line) if (c == '/') c = ' ';
      expected += line + "\n";
   }
   const std::string reply = Frame(result) + Frame(Message(SYNC_REPLY_WHAT));

   int near = -1, far = -1;
   ASSERT_EQ(B_NO_ERROR, CreateConnectedSocketPair(near, far, true));
   ASSERT_EQ((ssize_t) reply.size(), send(far, reply.data(), reply.size(), 0));
   NodeQueryEnd end = NODE_QUERY_CUT;
   const std::string output = testsupport::CapturedStdout([&] { end = RunNodeQuery(near, NULL); });
   close(far);
   EXPECT_EQ(NODE_QUERY_SYNCED, end);
   EXPECT_EQ(expected, output);
}

}  // namespace

TEST(NodePathListing, EveryByteValuePrintsAsDocumented)
{
   // Each value alone, as a zero-copy reader would hand it on: a pointer and a length, so a
   // zero byte is one more control byte.
   std::string expected, printed;
   for (int c = 0; c < 256; c++)
   {
      char text[8];
      if (c == '/') snprintf(text, sizeof(text), " ");
      else if (c == '\\') snprintf(text, sizeof(text), "\\\\");
      else if ((c < 0x20) || (c == 0x7F)) snprintf(text, sizeof(text), "\\x%02X", c);
      else snprintf(text, sizeof(text), "%c", c);
      expected += std::string(text) + "\n";
   }
   printed = testsupport::CapturedStdout([] {
      for (int c = 0; c < 256; c++)
      {
         const char byte = (char) c;
         EXPECT_EQ(B_NO_ERROR, PrintNodePath(&byte, 1));
      }
      EXPECT_EQ(B_NO_ERROR, PrintNodePath("ignored", 0));
      EXPECT_EQ(B_NO_ERROR, FlushStandardOutput());
   });
   EXPECT_EQ(expected + "\n", printed);
}
