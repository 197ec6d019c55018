// Listed node paths print whole, every '/' as a blank, whatever their length: short ones, ones
// right at and around the lengths the client formats in one step or in one area, and very long
// ones;
// every byte value prints as documented; and a result read in place lists the names its
// Message would hold.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz/Seeds.h"

#include "norvex/message/Message.h"
#include "norvex/message/MessageView.h"
#include "norvex/net/SocketHelpers.h"
#include "programs/nodepeek/NodePeek.h"
#include "tests/support/CaptureStdout.h"
#include "tests/support/FrameBytes.h"

using namespace norvex;
using testsupport::Frame;

namespace {

TEST(NodePathListing, PathsOfEveryLengthPrintWholeWithBlanks)
{
   Message result(QUERY_RESULT_WHAT);
   std::string expected;
   for (size_t length :
      {2u, 254u, 255u, 256u, 257u, 1023u, 1024u, 1025u, 4095u, 4096u, 4097u, 5000u, 16383u, 16384u, 40000u, 3u})
   {
      std::string path;
      while (path.size() < length) path += (path.size() % 7 == 0) ? '/' : static_cast<char>('a' + path.size() % 26);
      ASSERT_EQ(B_NO_ERROR, result.AddMessage(path.c_str(), Message(0)));
      std::string line = path;
      for (char & c : line)
         if (c == '/') c = ' ';
      expected += line + "\n";
   }
   const std::string reply = Frame(result) + Frame(Message(SYNC_REPLY_WHAT));

   int near = -1, far = -1;
   ASSERT_EQ(B_NO_ERROR, CreateConnectedSocketPair(near, far, true));
   ASSERT_EQ((ssize_t) reply.size(), send(far, reply.data(), reply.size(), 0));
   NodeQueryEnd end = NODE_QUERY_CUT;
   const std::string output = testsupport::CapturedStdout([&] { end = RunNodeQuery(near, nullptr); });
   close(far);
   EXPECT_EQ(NODE_QUERY_SYNCED, end);
   EXPECT_EQ(expected, output);
}

}  // namespace

namespace {

// The line of a path as documented, byte by byte.
std::string DocumentedLine(const std::string & path)
{
   std::string line;
   for (unsigned char c : path)
   {
      char text[8];
      if (c == '/') snprintf(text, sizeof(text), " ");
      else if (c == '\\') snprintf(text, sizeof(text), "\\\\");
      else if ((c < 0x20) || (c == 0x7F)) snprintf(text, sizeof(text), "\\x%02X", c);
      else snprintf(text, sizeof(text), "%c", c);
      line += text;
   }
   return line + "\n";
}

}  // namespace

TEST(NodePathListing, EveryByteValuePrintsAsDocumented)
{
   // Each value alone, as a zero-copy reader would hand it on: a pointer and a length, so a
   // zero byte is one more control byte.
   std::string expected, printed;
   for (int c = 0; c < 256; c++) expected += DocumentedLine(std::string(1, (char) c));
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

// Paths are formatted a word at a time until a byte needs escaping: every byte value that is
// escaped or changed, and its neighbours on either side, at every place in paths as long as a
// few words, across each word's edge and in the last word (which overlaps the one before).
TEST(NodePathListing, ABytesTreatmentDoesNotDependOnWhereItStands)
{
   const char specials[] = {'\0', '\x01', '\x1F', ' ', '/', '.', '\\', '\x7E', '\x7F', '\x80', '\xFF'};
   std::string expected;
   const std::string printed = testsupport::CapturedStdout([&] {
      for (size_t length = 1; length <= 33; length++)
      {
         for (size_t at = 0; at < length; at++)
         {
            for (char special : specials)
            {
               std::string path;
               for (size_t i = 0; i < length; i++) path += (char) ((i % 5 == 0) ? '/' : 'a' + (int) (i % 26));
               path[at] = special;
               if (at + 3 < length) path[at + 3] = '\x1B';  // a second escape behind the first
               expected += DocumentedLine(path);
               EXPECT_EQ(B_NO_ERROR, PrintNodePath(path.data(), (uint32) path.size()));
            }
         }
      }
      EXPECT_EQ(B_NO_ERROR, FlushStandardOutput());
   });
   EXPECT_EQ(expected, printed);
}

// A result read from its bytes lists exactly the names of the message fields that the Message
// Unflatten builds from the same bytes would hold, in its field order: fields of other types
// left out, a name up to its first NUL, a repeated name once where it first came.
TEST(NodePathListing, AResultReadInPlaceListsTheNamesItsMessageWouldHold)
{
   using fuzzseeds::RawMessage;
   using fuzzseeds::Word;
   const std::string empty = Word(0x504D3030) + Word(0) + Word(0);
   const std::string item = Word((uint32) empty.size()) + empty;
   std::vector<fuzzseeds::RawEntry> repeats;
   for (int i = 0; i < 90; i++)
   {
      repeats.push_back({"/r/" + std::to_string(i % 70) + std::string(1, '\0'), TYPE_MESSAGE, item});
      if (i % 9 == 0)
         repeats.push_back(
            {"/s" + std::to_string(i) + std::string(1, '\0'), TYPE_STRING, Word(1) + Word(2) + std::string("v\0", 2)});
   }
   const std::string bodies[] = {
      testsupport::Flat(*fuzzseeds::QueryResult(40)()),
      testsupport::Flat(*fuzzseeds::EveryTypeMessage(QUERY_RESULT_WHAT, 2)()),
      RawMessage(QUERY_RESULT_WHAT,
         {{std::string("/a/b\0tail\0", 10), TYPE_MESSAGE, item},
            {std::string("/c\x1b[2J\0", 8), TYPE_MESSAGE, item + item}, {std::string("/e\0", 3), TYPE_INT32, Word(7)},
            {std::string("/d\0", 3), TYPE_MESSAGE, item}}),
      RawMessage(QUERY_RESULT_WHAT, repeats),
   };
   for (const std::string & body : bodies)
   {
      SCOPED_TRACE(&body - bodies);
      Message message;
      ASSERT_EQ(B_NO_ERROR, message.Unflatten(reinterpret_cast<const uint8 *>(body.data()), (uint32) body.size()));
      const std::string expected = testsupport::CapturedStdout([&] {
         const Message & m = message;
         MessageFieldNameIterator it = m.GetFieldNameIterator(TYPE_MESSAGE);
         for (const char * name = it.GetNextFieldName(); name != nullptr; name = it.GetNextFieldName())
            PrintNodePath(name, (uint32) strlen(name));
         FlushStandardOutput();
      });

      MessageViewReader reader;
      MessageView view;
      ASSERT_EQ(B_NO_ERROR, reader.Read(reinterpret_cast<const uint8 *>(body.data()), (uint32) body.size(), view));
      const std::string listed = testsupport::CapturedStdout([&] {
         EXPECT_EQ(B_NO_ERROR, ListQueryResult(view));
         EXPECT_EQ(B_NO_ERROR, FlushStandardOutput());
      });
      EXPECT_FALSE(expected.empty());
      EXPECT_EQ(expected, listed);
   }
}
