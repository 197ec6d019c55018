// The texts the hub modes print for server data: escaped plain text, --values payloads and
// JSON, compared byte for byte.
#include <gtest/gtest.h>

#include <math.h>

#include <string>

#include "norvex/message/Message.h"
#include "programs/nodepeek/NodeWatch.h"

using namespace norvex;

namespace {

// A line that reports failure fails the test but still gives its bytes back, so the caller's
// comparison runs as well.
std::string Text(const OutputLine & line)
{
   EXPECT_FALSE(line.Failed());
   return std::string(line.Bytes(), line.Length());
}

std::string Escaped(const std::string & s, bool quoted)
{
   OutputLine line;
   AppendEscapedText(s.data(), (uint32) s.size(), quoted, line);
   return Text(line);
}

std::string Json(const std::string & s)
{
   OutputLine line;
   AppendJsonString(s.data(), (uint32) s.size(), line);
   return Text(line);
}

std::string PayloadText(const Message & m)
{
   OutputLine line;
   AppendPayloadText(m, line);
   return Text(line);
}

std::string PayloadJson(const Message & m)
{
   OutputLine line;
   AppendPayloadJson(m, line);
   return Text(line);
}

// A payload with one field of each kind a node may carry.
Message EveryKind()
{
   // Built with EXPECT, because ASSERT needs a function that returns void. Both payload tests
   // expect the fields in the order they are added here.
   Message m(0);
   EXPECT_EQ(B_NO_ERROR, m.AddString("s", "a\"b/c\\"));
   EXPECT_EQ(B_NO_ERROR, m.AddInt32("i", -7));
   // This is 2^53 + 1, which a double cannot hold: a detour through one would print
   // 9007199254740992.
   EXPECT_EQ(B_NO_ERROR, m.AddInt64("l", 9007199254740993LL));
   // The same name twice makes one field of two values. The text form then adds brackets,
   // b=[5,-6], while a single value stands bare, i=-7; JSON uses an array for both.
   EXPECT_EQ(B_NO_ERROR, m.AddInt8("b", 5));
   EXPECT_EQ(B_NO_ERROR, m.AddInt8("b", -6));
   EXPECT_EQ(B_NO_ERROR, m.AddBool("t", true));
   // Must print as 0.1: widened to a double first, it would come out as 0.10000000149011612.
   EXPECT_EQ(B_NO_ERROR, m.AddFloat("f", 0.1f));
   EXPECT_EQ(B_NO_ERROR, m.AddDouble("d", 0.1));
   // JSON has no number for this, so that form gives null where the text form gives nan.
   EXPECT_EQ(B_NO_ERROR, m.AddDouble("n", NAN));
   EXPECT_EQ(B_NO_ERROR, m.AddPoint("p", Point(1.5f, -2)));
   EXPECT_EQ(B_NO_ERROR, m.AddRect("r", Rect(0, 1, 2, 3)));
   // The text form tells only the count, <3 bytes>, while JSON gives lowercase hex with its
   // leading zeros, 00ab7f.
   const uint8 raw[] = {0x00, 0xAB, 0x7F};
   EXPECT_EQ(B_NO_ERROR, m.AddDataAux("x", raw, sizeof(raw), TYPE_RAW, false));
   Message nested(0);
   EXPECT_EQ(B_NO_ERROR, nested.AddString("k", "v"));
   EXPECT_EQ(B_NO_ERROR, m.AddMessage("m", nested));
   return m;
}

}  // namespace

TEST(NodeOutputForm, PlainTextEscapesAsPathsDoButKeepsSlashesAndQuotes)
{
   // The quoted flag matters for the double quote: the same a"b stays as it is without the flag
   // and gets a backslash with it.
   const struct {
      std::string in;
      bool quoted;
      std::string out;
   } cases[] = {
      {"/web-01/memory", false, "/web-01/memory"},
      {"a\"b", false, "a\"b"},
      {"a\"b", true, "a\\\"b"},
      {"tab\there\x1b[2J", true, "tab\\x09here\\x1B[2J"},
      {"back\\slash", true, "back\\\\slash"},
      {std::string("nul\0x", 5), false, "nul\\x00x"},
      {"//", false, "//"},
      {"", true, ""},
      {"gr\xC3\xBC\xC3\x9F/x", false, "gr\xC3\xBC\xC3\x9F/x"},
      {"long path with no escapes at all, longer than a word/and more", false,
         "long path with no escapes at all, longer than a word/and more"},
   };
   for (const auto & c : cases) EXPECT_EQ(c.out, Escaped(c.in, c.quoted)) << c.in;
}

TEST(NodeOutputForm, JsonStringsAreValidAndInert)
{
   const struct {
      std::string in;
      std::string out;
   } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01\x1f\x7f\0", 4), "\"\\u0001\\u001F\\u007F\\u0000\""},
      {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", "\"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"c1 \xC2\x85 \xC2\x9B", "\"c1 \\u0085 \\u009B\""},  // NEL and CSI
      {"bidi \xE2\x80\xAE \xE2\x81\xA6 ls \xE2\x80\xA8", "\"bidi \\u202E \\u2066 ls \\u2028\""},
      {"bad \xFF \xC3 \xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80",
         "\"bad \\uFFFD \\uFFFD \\uFFFD\\uFFFD "
         "\\uFFFD\\uFFFD\\uFFFD \\uFFFD\\uFFFD\\uFFFD\\uFFFD\""},
      {"cut \xE2\x82", "\"cut \\uFFFD\\uFFFD\""},
      {"", "\"\""},
   };
   for (const auto & c : cases) EXPECT_EQ(c.out, Json(c.in)) << c.in;
}

TEST(NodeOutputForm, PayloadTextShowsEachFieldInOrder)
{
   EXPECT_EQ("s=\"a\\\"b/c\\\\\" i=-7 l=9007199254740993 b=[5,-6] t=true f=0.1 d=0.1 n=nan p=(1.5,-2) r=(0,1,2,3) "
             "x=<3 bytes> m={k=\"v\"}",
      PayloadText(EveryKind()));
   EXPECT_EQ("", PayloadText(Message(0)));

   Message name(0);
   ASSERT_EQ(B_NO_ERROR, name.AddString("we\x1bird", "v\n"));
   EXPECT_EQ("we\\x1Bird=\"v\\x0A\"", PayloadText(name));
}

TEST(NodeOutputForm, PayloadJsonGivesEachFieldItsTypeAndValues)
{
   EXPECT_EQ("{\"s\":{\"type\":\"string\",\"values\":[\"a\\\"b/c\\\\\"]},"
             "\"i\":{\"type\":\"int32\",\"values\":[-7]},"
             "\"l\":{\"type\":\"int64\",\"values\":[9007199254740993]},"
             "\"b\":{\"type\":\"int8\",\"values\":[5,-6]},"
             "\"t\":{\"type\":\"bool\",\"values\":[true]},"
             "\"f\":{\"type\":\"float\",\"values\":[0.1]},"
             "\"d\":{\"type\":\"double\",\"values\":[0.1]},"
             "\"n\":{\"type\":\"double\",\"values\":[null]},"
             "\"p\":{\"type\":\"point\",\"values\":[[1.5,-2]]},"
             "\"r\":{\"type\":\"rect\",\"values\":[[0,1,2,3]]},"
             "\"x\":{\"type\":\"raw\",\"values\":[\"00ab7f\"]},"
             "\"m\":{\"type\":\"message\",\"values\":[{\"k\":{\"type\":\"string\",\"values\":[\"v\"]}}]}}",
      PayloadJson(EveryKind()));
   EXPECT_EQ("{}", PayloadJson(Message(0)));
}

TEST(NodeOutputForm, DeepNestingIsCutAtEightLevels)
{
   Message inner(0);
   ASSERT_EQ(B_NO_ERROR, inner.AddInt32("v", 1));
   // Each turn wraps the last message in a new one, so v ends up ten levels below the message
   // printed.
   for (int i = 0; i < 10; i++)
   {
      Message outer(0);
      ASSERT_EQ(B_NO_ERROR, outer.AddMessage("m", inner));
      inner = outer;
   }
   // The printed message has no braces of its own. Seven nested ones open with {m=, the eighth
   // shows as {...}, and the two below it, v included, are left out.
   std::string text = "m=";
   std::string json;
   for (int i = 0; i < 7; i++) text += "{m=";
   text += "{...}";
   for (int i = 0; i < 7; i++) text += "}";
   EXPECT_EQ(text, PayloadText(inner));
   const std::string out = PayloadJson(inner);
   // JSON puts an empty object at the cut level, which is still a valid value there.
   EXPECT_NE(std::string::npos, out.find("\"values\":[{}]")) << out;
   EXPECT_EQ(std::string::npos, out.find("\"v\"")) << out;
}
