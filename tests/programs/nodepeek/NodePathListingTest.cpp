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

// The length of the well-formed UTF-8 character at p (left bytes from p on), decoded into
// codePoint; 0 for a byte that starts none. Decoded in full and judged by its code point,
// unlike the client's table of lead and second bytes.
size_t CharacterLength(const unsigned char * p, size_t left, uint32_t & codePoint)
{
   const size_t length = (p[0] >= 0xF8) ? 0 : (p[0] >= 0xF0) ? 4 : (p[0] >= 0xE0) ? 3 : (p[0] >= 0xC0) ? 2 : 0;
   if ((length == 0) || (length > left)) return 0;
   codePoint = p[0] & (0x7F >> length);
   for (size_t k = 1; k < length; k++)
   {
      if ((p[k] & 0xC0) != 0x80) return 0;
      codePoint = (codePoint << 6) | (p[k] & 0x3F);
   }
   const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
   if ((codePoint < least[length]) || (codePoint > 0x10FFFF) || ((codePoint >= 0xD800) && (codePoint <= 0xDFFF)))
      return 0;
   return length;
}

// The line of a path as documented: '/' a blank, a backslash doubled, and \xHH for each byte
// below 0x20, 0x7F, each byte outside well-formed UTF-8, and each byte of a C1 control or of
// a bidirectional embedding, override or isolate.
std::string DocumentedLine(const std::string & path)
{
   std::string line;
   const unsigned char * bytes = reinterpret_cast<const unsigned char *>(path.data());
   for (size_t i = 0; i < path.size();)
   {
      const unsigned char c = bytes[i];
      char text[8];
      uint32_t codePoint = 0;
      const size_t length = (c < 0x80) ? 1 : CharacterLength(bytes + i, path.size() - i, codePoint);
      const bool unsafe = ((codePoint >= 0x80) && (codePoint <= 0x9F)) ||
         ((codePoint >= 0x202A) && (codePoint <= 0x202E)) || ((codePoint >= 0x2066) && (codePoint <= 0x2069));
      if ((c >= 0x80) && (length > 0) && (!unsafe))
      {
         line.append(path, i, length);
         i += length;
         continue;
      }
      for (size_t k = 0; k < ((length > 0) ? length : 1); k++, i++)
      {
         const unsigned char b = bytes[i];
         if (b == '/') snprintf(text, sizeof(text), " ");
         else if (b == '\\') snprintf(text, sizeof(text), "\\\\");
         else if ((b < 0x20) || (b >= 0x7F)) snprintf(text, sizeof(text), "\\x%02X", b);
         else snprintf(text, sizeof(text), "%c", b);
         line += text;
      }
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
   // Characters of several bytes too, whole, cut short, and unsafe: the word-at-a-time path
   // must leave every one of their bytes to the byte-at-a-time one.
   const std::vector<std::string> specials = {std::string(1, '\0'), "\x01", "\x1F", " ", "/", ".", "\\", "\x7E", "\x7F",
      "\x80", "\x9B", "\xFF", "\xC3\xA9", "\xC3", "\xC2\x9B", "\xE2\x80\xAE", "\xE2\x80", "\xF0\x9F\x98\x80",
      "\xF0\x9F\x98"};
   std::string expected;
   const std::string printed = testsupport::CapturedStdout([&] {
      for (size_t length = 1; length <= 33; length++)
      {
         for (size_t at = 0; at < length; at++)
         {
            for (const std::string & special : specials)
            {
               std::string path;
               for (size_t i = 0; i < length; i++) path += (char) ((i % 5 == 0) ? '/' : 'a' + (int) (i % 26));
               path.replace(at, 1, special);
               const size_t behind = at + special.size() + 2;  // a second escape behind the first
               if (behind < path.size()) path[behind] = '\x1B';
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

TEST(NodePathListing, UnicodeThatCouldActOnATerminalAndBytesOutsideUtf8AreEscapedByteByByte)
{
   const struct {
      const char * what;
      std::string path;
      std::string line;
   } cases[] = {
      {"a raw 8-bit CSI",
         "\x9B"
         "2J",
         "\\x9B2J"},
      {"CSI as a UTF-8 C1 control",
         "\xC2\x9B"
         "2J",
         "\\xC2\\x9B2J"},
      {"the first and last C1 controls", "\xC2\x80\xC2\x9F", "\\xC2\\x80\\xC2\\x9F"},
      {"no-break space, just past them", "\xC2\xA0", "\xC2\xA0"},
      {"a right-to-left override",
         "abc\xE2\x80\xAE"
         "fdp.exe",
         "abc\\xE2\\x80\\xAEfdp.exe"},
      {"the first embedding", "\xE2\x80\xAA", "\\xE2\\x80\\xAA"},
      {"U+2029 and U+202F, either side of them", "\xE2\x80\xA9\xE2\x80\xAF", "\xE2\x80\xA9\xE2\x80\xAF"},
      {"the first and last isolates", "\xE2\x81\xA6\xE2\x81\xA9", "\\xE2\\x81\\xA6\\xE2\\x81\\xA9"},
      {"U+2065 and U+206A, either side of them", "\xE2\x81\xA5\xE2\x81\xAA", "\xE2\x81\xA5\xE2\x81\xAA"},
      {"an overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
      {"an overlong form of three bytes", "\xE0\x80\xAF", "\\xE0\\x80\\xAF"},
      {"a surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"a lead byte no character has", "\xF5\x80", "\\xF5\\x80"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"a character of four bytes", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a character cut short by the end", "ab\xE2\x82", "ab\\xE2\\x82"},
      {"a character cut short by ASCII", "\xE2\x82/", "\\xE2\\x82 "},
      {"a stray continuation byte, then a character", "\x80\xC3\xA9", "\\x80\xC3\xA9"},
   };
   std::string expected;
   const std::string printed = testsupport::CapturedStdout([&] {
      for (const auto & c : cases)
      {
         expected += c.line + "\n";
         EXPECT_EQ(B_NO_ERROR, PrintNodePath(c.path.data(), (uint32) c.path.size())) << c.what;
      }
      EXPECT_EQ(B_NO_ERROR, FlushStandardOutput());
   });
   EXPECT_EQ(expected, printed);

   // A path too long to format in one area goes out in pieces, none of which cuts a
   // character in two, wherever the characters stand against the pieces' edges.
   for (size_t shift = 0; shift < 4; shift++)
   {
      std::string path = "/" + std::string(shift, 'a');
      while (path.size() < 6000) path += "\xF0\x9F\x98\x80";
      const std::string line = testsupport::CapturedStdout([&] {
         EXPECT_EQ(B_NO_ERROR, PrintNodePath(path.data(), (uint32) path.size()));
         EXPECT_EQ(B_NO_ERROR, FlushStandardOutput());
      });
      EXPECT_EQ(" " + path.substr(1) + "\n", line) << shift;
   }
}
