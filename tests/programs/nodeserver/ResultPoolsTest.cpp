// Helpers nodeserver writes with: whether bytes can be kept as Flatten would write them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzz/Seeds.h"
#include "norvex/message/Message.h"
#include "programs/nodeserver/ResultPools.h"
#include "tests/support/FrameBytes.h"

using namespace norvex;

namespace {

bool IsPlain(const std::string & bytes)
{
   return IsPlainFlattenedMessage(reinterpret_cast<const uint8 *>(bytes.data()), (uint32) bytes.size());
}

// What Flatten writes for what Unflatten makes of bytes ("" when Unflatten refuses them).
std::string Canonical(const std::string & bytes)
{
   Message m;
   if (m.Unflatten(reinterpret_cast<const uint8 *>(bytes.data()), (uint32) bytes.size()) != B_NO_ERROR) return "";
   return testsupport::Flat(m);
}

std::string Word(uint32 w)
{
   std::string b(4, '\0');
   WriteLE32(&b[0], w);
   return b;
}

std::string Entry(const std::string & name, uint32 typeCode, const std::string & data)
{
   return Word((uint32) name.size()) + name + Word(typeCode) + Word((uint32) data.size()) + data;
}

std::string MessageOf(const std::vector<std::string> & entries, const std::string & tail = "")
{
   std::string m = Word(MESSAGE_FORMAT_VERSION) + Word(7) + Word((uint32) entries.size());
   for (const std::string & e : entries) m += e;
   return m + tail;
}

}  // namespace

TEST(ResultPools, PlainMessagesAreRecognisedAndAreWhatFlattenWrites)
{
   Message plain(42);
   ASSERT_EQ(B_NO_ERROR, plain.AddString("value", "up"));
   ASSERT_EQ(B_NO_ERROR, plain.AddString("value", ""));
   ASSERT_EQ(B_NO_ERROR, plain.AddInt32("port", 8080));
   ASSERT_EQ(B_NO_ERROR, plain.AddInt64("big", -1));
   ASSERT_EQ(B_NO_ERROR, plain.AddInt16("small", 3));
   ASSERT_EQ(B_NO_ERROR, plain.AddInt8("tiny", 4));
   ASSERT_EQ(B_NO_ERROR, plain.AddBool("on", true));
   ASSERT_EQ(B_NO_ERROR, plain.AddBool("on", false));
   const std::string bytes = testsupport::Flat(plain);
   EXPECT_TRUE(IsPlain(bytes));
   EXPECT_EQ(bytes, Canonical(bytes));
   EXPECT_TRUE(IsPlain(testsupport::Flat(Message(5))));  // no fields at all

   // Bytes Flatten would not write as they are, and kinds the quick look leaves to the writer.
   const std::string one = Word(1) + Word(3) + std::string("ab\0", 3);
   const struct {
      const char * what;
      std::string bytes;
   } cases[] = {
      {"bytes after the last entry", MessageOf({Entry(std::string("s\0", 2), TYPE_STRING, one)}, "x")},
      {"bytes after a string item", MessageOf({Entry(std::string("s\0", 2), TYPE_STRING, one + "x")})},
      {"a NUL inside a string item",
         MessageOf({Entry(std::string("s\0", 2), TYPE_STRING, Word(1) + Word(3) + std::string("a\0b", 3))})},
      {"a NUL inside a name", MessageOf({Entry(std::string("a\0b\0", 4), TYPE_INT32, Word(1))})},
      {"a repeated name",
         MessageOf(
            {Entry(std::string("n\0", 2), TYPE_INT32, Word(1)), Entry(std::string("n\0", 2), TYPE_INT32, Word(2))})},
      {"a bool that is neither 0 nor 1", MessageOf({Entry(std::string("b\0", 2), TYPE_BOOL, std::string(1, '\2'))})},
      {"a field without values", MessageOf({Entry(std::string("n\0", 2), TYPE_INT32, "")})},
      {"a string field counted empty", MessageOf({Entry(std::string("s\0", 2), TYPE_STRING, Word(0))})},
      {"a nested message", testsupport::Flat(*fuzzseeds::EveryTypeMessage(3, 1)())},
      {"too few entries counted", MessageOf({Entry(std::string("s\0", 2), TYPE_STRING, one)}).replace(8, 4, Word(0))},
   };
   for (const auto & c : cases) EXPECT_FALSE(IsPlain(c.bytes)) << c.what;
}

TEST(ResultPools, WhatThePlainLookAcceptsIsAlwaysWhatFlattenWrites)
{
   // Every byte of plain messages changed in turn, and random changes on top: whatever the
   // quick look calls plain, Unflatten takes and Flatten writes back byte for byte.
   Message m(9);
   ASSERT_EQ(B_NO_ERROR, m.AddString("value", "vvvv"));
   ASSERT_EQ(B_NO_ERROR, m.AddString("value", "w"));
   ASSERT_EQ(B_NO_ERROR, m.AddInt32("n", 1));
   ASSERT_EQ(B_NO_ERROR, m.AddInt16("h", 2));
   ASSERT_EQ(B_NO_ERROR, m.AddBool("b", true));
   const std::string base = testsupport::Flat(m);
   uint32 seed = 99, plain = 0;
   for (uint32 round = 0; round < 40000; round++)
   {
      std::string bytes = base;
      const uint32 changes = 1 + (round % 3);
      for (uint32 c = 0; c < changes; c++)
      {
         seed = seed * 1103515245u + 12345u;
         const uint32 at = (seed >> 8) % bytes.size();
         seed = seed * 1103515245u + 12345u;
         const uint32 kind = (seed >> 12) % 4;
         if (kind == 0) bytes[at] = (char) (seed >> 20);
         else if (kind == 1) bytes[at] = (char) (bytes[at] + 1);
         else if (kind == 2) bytes[at] = '\0';
         else bytes.erase(at, 1);
      }
      if (!IsPlain(bytes)) continue;
      plain++;
      ASSERT_EQ(bytes, Canonical(bytes)) << "round " << round;
   }
   EXPECT_GT(plain, 100u);  // the changes reached the accepting side too
}
