// MessageWriter: the bytes are Flatten's for the Message with the same fields in the same
// order, every refused call leaves the writer as it was, and nothing it writes is refused by
// Unflatten. The round trip over random messages is in RoundTripTest.cpp.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "fuzz/Seeds.h"
#include "fuzz/ViewCheck.h"
#include "norvex/message/Message.h"
#include "norvex/message/MessageWriter.h"
#include "tests/support/CaptureStdout.h"
#include "tests/support/FailingAllocator.h"
#include "tests/support/FrameBytes.h"
#include "tests/support/HexText.h"
#include "tests/support/LogText.h"
#include "tests/support/MessageWriting.h"

using namespace norvex;
using testsupport::Flat;
using testsupport::WrittenBytes;

namespace {

std::string Bytes(const MessageWriter & w)
{
   return std::string(reinterpret_cast<const char *>(w.GetBytes()), w.GetNumBytes());
}

std::string Hex(const std::string & bytes)
{
   return testsupport::ToHex(bytes);
}

// Whether Unflatten (and the reader, through the differential check) accept the bytes.
bool Accepted(const std::string & bytes)
{
   return fuzzcheck::CheckMessageView(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()) ==
      fuzzcheck::OUTCOME_ACCEPTED;
}

}  // namespace

TEST(MessageWriter, WritesTheKnownAnswers)
{
   MessageWriter w;
   ASSERT_EQ(B_NO_ERROR, w.StartMessage(1));
   ASSERT_EQ(B_NO_ERROR, w.Finish());
   EXPECT_EQ("30304D50"
             "01000000"
             "00000000",
      Hex(Bytes(w)));

   w.Clear();
   ASSERT_EQ(B_NO_ERROR, w.StartMessage(0));
   ASSERT_EQ(B_NO_ERROR, w.AddInt32("a", 5));
   ASSERT_EQ(B_NO_ERROR, w.Finish());
   EXPECT_EQ("30304D50"
             "00000000"
             "01000000"
             "02000000"
             "6100"
             "474E4F4C"
             "04000000"
             "05000000",
      Hex(Bytes(w)));

   w.Clear();
   ASSERT_EQ(B_NO_ERROR, w.StartMessage(0));
   ASSERT_EQ(B_NO_ERROR, w.BeginMessage("m", 0));
   ASSERT_EQ(B_NO_ERROR, w.EndMessage());
   ASSERT_EQ(B_NO_ERROR, w.Finish());
   EXPECT_EQ("30304D50"
             "00000000"
             "01000000"
             "02000000"
             "6D00"
             "4747534D"
             "10000000"
             "0C000000"
             "30304D50"
             "00000000"
             "00000000",
      Hex(Bytes(w)));

   // A frame: body length and encoding ahead of the same body.
   w.Clear();
   ASSERT_EQ(B_NO_ERROR, w.StartFrame(0, 0x456E6330));
   ASSERT_EQ(B_NO_ERROR, w.AddInt32("a", 5));
   ASSERT_EQ(B_NO_ERROR, w.Finish());
   EXPECT_EQ("1E000000"
             "30636E45"
             "30304D50"
             "00000000"
             "01000000"
             "02000000"
             "6100"
             "474E4F4C"
             "04000000"
             "05000000",
      Hex(Bytes(w)));
   const uint8 * body = nullptr;
   uint32 size = 0;
   ASSERT_EQ(B_NO_ERROR, w.GetLastMessage(&body, &size));
   EXPECT_EQ(w.GetBytes() + 8, body);
   EXPECT_EQ(30u, size);
}

TEST(MessageWriter, WritesFlattensBytesForEveryTypeNestedAndEmptyFields)
{
   MessageWriter w;
   for (int nesting = 0; nesting <= 3; nesting++)
   {
      const Ref<Message> m = fuzzseeds::EveryTypeMessage(100, nesting);
      const std::string written = WrittenBytes(w, *m());
      EXPECT_EQ(Hex(Flat(*m())), Hex(written)) << "nesting " << nesting;
      EXPECT_TRUE(Accepted(written));
   }
   // Several messages one after another, and a String value holding a NUL, as Flatten writes it.
   Message m(3);
   String withNul("axb");
   withNul[1] = '\0';
   EXPECT_EQ(B_NO_ERROR, m.AddString("s", withNul));
   EXPECT_EQ(B_NO_ERROR, m.AddString("s", ""));
   w.Clear();
   ASSERT_EQ(B_NO_ERROR, w.StartMessage(3));
   ASSERT_EQ(B_NO_ERROR, w.AddString("s", withNul));
   ASSERT_EQ(B_NO_ERROR, w.AddString("s", (const char *) nullptr));
   ASSERT_EQ(B_NO_ERROR, w.Finish());
   ASSERT_EQ(B_NO_ERROR, w.StartMessage(3));
   ASSERT_EQ(B_NO_ERROR, w.Finish());
   EXPECT_EQ(Hex(Flat(m) + Flat(Message(3))), Hex(Bytes(w)));
}

TEST(MessageWriter, RefusedCallsLeaveTheWriterAsItWas)
{
   typedef std::function<status_t(MessageWriter &)> Call;
   const struct {
      const char * fault;
      Call call;
   } refusals[] = {
      {"a name given again after another field", [](MessageWriter & w) { return w.AddInt32("a", 9); }},
      {"another type under the open field's name", [](MessageWriter & w) { return w.AddInt16("b", 9); }},
      {"another type under an earlier name", [](MessageWriter & w) { return w.AddString("a", "x"); }},
      {"an empty field of another type under an earlier name",
         [](MessageWriter & w) { return w.AddEmptyField("a", TYPE_BOOL); }},
      {"a nested message under an earlier name", [](MessageWriter & w) { return w.BeginMessage("a"); }},
      {"a NUL inside a name", [](MessageWriter & w) { return w.AddInt32(MessageFieldName("c\0d", 3), 1); }},
      {"a NUL inside a String name",
         [](MessageWriter & w) {
            String name("ex");
            name[1] = '\0';
            return w.AddInt8(name, 1);
         }},
      {"a pointer field", [](MessageWriter & w) { return w.AddEmptyField("p", TYPE_POINTER); }},
      {"a tag field", [](MessageWriter & w) { return w.AddEmptyField("t", TYPE_TAG); }},
      {"a TYPE_ANY field", [](MessageWriter & w) { return w.AddEmptyField("y", TYPE_ANY); }},
      {"raw data under a fixed-size type", [](MessageWriter & w) { return w.AddData("r", TYPE_INT32, "abcd", 4); }},
      {"raw data under the string type", [](MessageWriter & w) { return w.AddData("r", TYPE_STRING, "ab", 2); }},
      {"raw data under the message type", [](MessageWriter & w) { return w.AddData("r", TYPE_MESSAGE, "ab", 2); }},
      {"null raw data of some bytes", [](MessageWriter & w) { return w.AddData("r", TYPE_RAW, nullptr, 2); }},
      {"ending the outermost message as a nested one", [](MessageWriter & w) { return w.EndMessage(); }},
      {"starting a message while one is in progress", [](MessageWriter & w) { return w.StartMessage(1); }},
   };
   for (const auto & r : refusals)
   {
      MessageWriter w;
      ASSERT_EQ(B_NO_ERROR, w.StartMessage(7));
      ASSERT_EQ(B_NO_ERROR, w.AddInt32("a", 1));
      ASSERT_EQ(B_NO_ERROR, w.AddInt32("b", 2));
      const std::string before = Bytes(w);
      EXPECT_EQ(B_ERROR, r.call(w)) << r.fault;
      EXPECT_EQ(Hex(before), Hex(Bytes(w))) << r.fault;
      // The writer goes on as if the call had not been made.
      ASSERT_EQ(B_NO_ERROR, w.AddInt32("b", 3)) << r.fault;
      ASSERT_EQ(B_NO_ERROR, w.Finish()) << r.fault;
      Message m(7);
      EXPECT_EQ(B_NO_ERROR, m.AddInt32("a", 1));
      EXPECT_EQ(B_NO_ERROR, m.AddInt32("b", 2));
      EXPECT_EQ(B_NO_ERROR, m.AddInt32("b", 3));
      EXPECT_EQ(Hex(Flat(m)), Hex(Bytes(w))) << r.fault;
   }

   MessageWriter idle;
   EXPECT_EQ(B_ERROR, idle.AddInt32("a", 1)) << "no message in progress";
   EXPECT_EQ(B_ERROR, idle.BeginMessage("a"));
   EXPECT_EQ(B_ERROR, idle.Finish());
   const uint8 * bytes = nullptr;
   uint32 size = 0;
   EXPECT_EQ(B_ERROR, idle.GetLastMessage(&bytes, &size));
   ASSERT_EQ(B_NO_ERROR, idle.StartMessage(1));
   ASSERT_EQ(B_NO_ERROR, idle.BeginMessage("n"));
   EXPECT_EQ(B_ERROR, idle.Finish()) << "a nested message is still open";
   EXPECT_EQ(1u, idle.GetNestingLevel());
}

TEST(MessageWriter, AddsUnderTheOpenFieldAppendAndEmptyFieldsMergeAsOnAMessage)
{
   Message m(2);
   EXPECT_EQ(B_NO_ERROR, m.AddInt8("x", 1));
   EXPECT_EQ(B_NO_ERROR, m.AddInt8("x", 2));
   (void) m.GetOrCreateArray("e", TYPE_STRING);
   EXPECT_EQ(B_NO_ERROR, m.AddMessage("n", Message(5)));
   EXPECT_EQ(B_NO_ERROR, m.AddMessage("n", Message(6)));
   EXPECT_EQ(B_NO_ERROR, m.AddDataAux("raw", "ab", 2, TYPE_RAW, false));
   // Size 1 takes in the literal's NUL, so this item is one zero byte and not an item of no bytes.
   EXPECT_EQ(B_NO_ERROR, m.AddDataAux("raw", "", 1, TYPE_RAW, false));

   MessageWriter w;
   ASSERT_EQ(B_NO_ERROR, w.StartMessage(2));
   // Declaring x empty ahead of its first value, or again while it is open, adds no item and
   // starts no second field; x ends as 1, 2.
   ASSERT_EQ(B_NO_ERROR, w.AddEmptyField("x", TYPE_INT8));
   ASSERT_EQ(B_NO_ERROR, w.AddInt8("x", 1));
   ASSERT_EQ(B_NO_ERROR, w.AddEmptyField("x", TYPE_INT8));
   ASSERT_EQ(B_NO_ERROR, w.AddInt8("x", 2));
   ASSERT_EQ(B_NO_ERROR, w.AddEmptyField("e", TYPE_STRING));
   ASSERT_EQ(B_NO_ERROR, w.AddEmptyField("x", TYPE_INT8)) << "an earlier field of the same type: nothing changes";
   ASSERT_EQ(B_NO_ERROR, w.BeginMessage("n", 5));
   ASSERT_EQ(B_NO_ERROR, w.EndMessage());
   // n is still the open field after EndMessage, so the second message becomes its second item;
   // with another field in between, the call would be refused.
   ASSERT_EQ(B_NO_ERROR, w.BeginMessage("n", 6));
   ASSERT_EQ(B_NO_ERROR, w.EndMessage());
   ASSERT_EQ(B_NO_ERROR, w.AddData("raw", TYPE_RAW, "ab", 2));
   ASSERT_EQ(B_NO_ERROR, w.AddData("raw", TYPE_RAW, "", 1));
   ASSERT_EQ(B_NO_ERROR, w.Finish());
   EXPECT_EQ(Hex(Flat(m)), Hex(Bytes(w)));
}

TEST(MessageWriter, ManyNamesAreCheckedAtEveryLevel)
{
   // 10,000 nested messages named by paths, each with fields of its own beyond the pairwise
   // check now and then; every name given twice is refused wherever it comes.
   Message expected(0x21507232);
   MessageWriter w;
   ASSERT_EQ(B_NO_ERROR, w.StartMessage(0x21507232));
   for (int i = 0; i < 10000; i++)
   {
      const String path = String("/host") << (i % 100) << "/node" << i;
      Ref<Message> node = GetMessageFromPool(0);
      ASSERT_EQ(B_NO_ERROR, w.BeginMessage(path));
      const int numFields = ((i % 1000) == 0) ? 40 : (i % 3);
      for (int f = 0; f < numFields; f++)
      {
         const String name = String("f") << f;
         EXPECT_EQ(B_NO_ERROR, node()->AddInt32(name, f));
         ASSERT_EQ(B_NO_ERROR, w.AddInt32(name, f));
         if ((f % 7) == 6)
         {
            ASSERT_EQ(B_ERROR, w.AddInt32("f0", 0)) << "node " << i << " field " << f;
         }
      }
      ASSERT_EQ(B_NO_ERROR, w.EndMessage());
      EXPECT_EQ(B_NO_ERROR, expected.AddMessage(path, node));
      if ((i > 0) && ((i % 997) == 0))
      {
         ASSERT_EQ(B_ERROR, w.BeginMessage(String("/host0/node0"))) << "node " << i;
      }
   }
   ASSERT_EQ(B_ERROR, w.AddInt8(String("/host99/node9999"), 1));
   ASSERT_EQ(B_NO_ERROR, w.Finish());
   EXPECT_TRUE(Bytes(w) == Flat(expected));

   // Written again, the same bytes and no allocation: the area and the tables are warm.
   const std::string first = Bytes(w);
   w.Clear();
   std::vector<std::pair<std::string, Ref<Message>>> nodes;
   MessageFieldNameIterator it = expected.GetFieldNameIterator();
   for (const char * path = it.GetNextFieldName(); path != nullptr; path = it.GetNextFieldName())
   {
      Ref<Message> node;
      ASSERT_EQ(B_NO_ERROR, expected.FindMessage(path, 0, node));
      nodes.push_back(std::make_pair(std::string(path), node));
   }
   EXPECT_EQ(0u, testsupport::CountAllocations([&] {
      ASSERT_EQ(B_NO_ERROR, w.StartMessage(0x21507232));
      for (const auto & node : nodes)
      {
         ASSERT_EQ(B_NO_ERROR, w.BeginMessage(node.first.c_str()));
         ASSERT_EQ(B_NO_ERROR, testsupport::WriteMessageFields(w, *node.second()));
         ASSERT_EQ(B_NO_ERROR, w.EndMessage());
      }
      ASSERT_EQ(B_NO_ERROR, w.Finish());
   }));
   EXPECT_TRUE(Bytes(w) == first);
   EXPECT_LE(w.GetScratchBytes(), 4 * first.size());
}

namespace {

// The 40 names of set (0 or 1) as one message: 20 short ones and 20 paths of 12 bytes.
Message NamesMessage(int set)
{
   Message m(3);
   for (int i = 0; i < 20; i++)
   {
      EXPECT_EQ(B_NO_ERROR, m.AddInt32(String(set ? "g" : "f") << i, i));
      EXPECT_EQ(B_NO_ERROR, m.AddMessage(String("/host") << set << "/node" << (10 + i), GetMessageFromPool(0)));
   }
   return m;
}

// Writes NamesMessage(set)'s fields (short names by the general path, the paths by
// BeginMessage's), then gives some of them again, which must be refused.
bool WriteNames(MessageWriter & w, int set)
{
   for (int i = 0; i < 20; i++)
   {
      if ((w.AddInt32(String(set ? "g" : "f") << i, i) != B_NO_ERROR) ||
         (w.BeginMessage(String("/host") << set << "/node" << (10 + i)) != B_NO_ERROR) ||
         (w.EndMessage() != B_NO_ERROR))
         return false;
   }
   for (int i = 0; i < 20; i += 3)
   {
      if ((w.AddInt32(String(set ? "g" : "f") << i, i) != B_ERROR) ||
         (w.BeginMessage(String("/host") << set << "/node" << (10 + i)) != B_ERROR))
         return false;
   }
   return true;
}

}  // namespace

TEST(MessageWriter, EachMessageOfManyNamesChecksOnlyItsOwn)
{
   // Messages one after another with the same 40 names, so that each name lands where it
   // stood in the one before: every name is new to each message and refused when given again
   // in it, at the outermost level (after Clear) and nested (as siblings).
   MessageWriter w;
   const std::string one = Flat(NamesMessage(0));
   for (int k = 0; k < 600; k++)
   {
      w.Clear();
      ASSERT_EQ(B_NO_ERROR, w.StartMessage(3));
      ASSERT_TRUE(WriteNames(w, 0)) << "message " << k;
      ASSERT_EQ(B_NO_ERROR, w.Finish());
      ASSERT_TRUE(Bytes(w) == one) << "message " << k;
   }

   Message expected(4);
   w.Clear();
   ASSERT_EQ(B_NO_ERROR, w.StartMessage(4));
   for (int k = 0; k < 600; k++)
   {
      const String name = String("n") << k;
      ASSERT_EQ(B_NO_ERROR, expected.AddMessage(name, Ref<Message>(new Message(NamesMessage(0)))));
      ASSERT_EQ(B_NO_ERROR, w.BeginMessage(name, 3));
      ASSERT_TRUE(WriteNames(w, 0)) << "nested message " << k;
      ASSERT_EQ(B_NO_ERROR, w.EndMessage());
   }
   ASSERT_EQ(B_NO_ERROR, w.Finish());
   EXPECT_TRUE(Bytes(w) == Flat(expected));

   // One set of names, then between others messages of another set, then the first set again:
   // what the first message left in the tables never counts for the last, however many
   // messages came between (swept across the few hundred where a table's stamps run out).
   const std::string other = Flat(NamesMessage(1));
   for (int between = 240; between <= 270; between++)
   {
      SCOPED_TRACE(testing::Message() << between << " messages between");
      MessageWriter fresh;
      for (int k = 0; k <= between + 1; k++)
      {
         const int set = ((k == 0) || (k == between + 1)) ? 0 : 1;
         fresh.Clear();
         ASSERT_EQ(B_NO_ERROR, fresh.StartMessage(3));
         ASSERT_TRUE(WriteNames(fresh, set)) << "message " << k;
         ASSERT_EQ(B_NO_ERROR, fresh.Finish());
         ASSERT_TRUE(Bytes(fresh) == (set ? other : one)) << "message " << k;
      }
   }
}

TEST(MessageWriter, ClearLeavesNoNamesBehind)
{
   MessageWriter w;
   ASSERT_EQ(B_NO_ERROR, w.StartMessage(1));
   ASSERT_EQ(B_NO_ERROR, w.BeginMessage("n"));
   // Clear comes with a nested message open and 50 names on its level, so both the level and its
   // names have to go.
   for (int i = 0; i < 50; i++) ASSERT_EQ(B_NO_ERROR, w.AddInt32(String("f") << i, i));
   w.Clear();
   EXPECT_EQ(0u, w.GetNumBytes());
   EXPECT_FALSE(w.IsWriting());
   ASSERT_EQ(B_NO_ERROR, w.StartMessage(1));
   ASSERT_EQ(B_NO_ERROR, w.BeginMessage("n"));
   // A name left from before Clear would make one of these adds a repeat and have it refused.
   for (int i = 0; i < 50; i++) ASSERT_EQ(B_NO_ERROR, w.AddInt32(String("f") << i, i)) << i;
   ASSERT_EQ(B_NO_ERROR, w.EndMessage());
   ASSERT_EQ(B_NO_ERROR, w.Finish());
   EXPECT_TRUE(Accepted(Bytes(w)));
}

TEST(MessageWriter, NestingStopsWhereUnflattenStops)
{
   MessageWriter w;
   ASSERT_EQ(B_NO_ERROR, w.StartMessage(0));
   for (uint32 level = 1; level <= MESSAGE_MAX_NESTING_DEPTH; level++)
      ASSERT_EQ(B_NO_ERROR, w.BeginMessage("nested")) << level;
   EXPECT_EQ(MESSAGE_MAX_NESTING_DEPTH, w.GetNestingLevel());
   const std::string before = Bytes(w);
   EXPECT_EQ(B_ERROR, w.BeginMessage("deeper"));
   EXPECT_EQ(before, Bytes(w));
   ASSERT_EQ(B_NO_ERROR, w.AddEmptyField("empty", TYPE_MESSAGE));
   for (uint32 level = 1; level <= MESSAGE_MAX_NESTING_DEPTH; level++) ASSERT_EQ(B_NO_ERROR, w.EndMessage());
   ASSERT_EQ(B_NO_ERROR, w.Finish());
   EXPECT_TRUE(Accepted(Bytes(w)));
}

TEST(MessageWriter, OutOfMemoryRefusesOneCallAndTheWriterGoesOn)
{
   // A message that makes the writer grow everything it has: the area, the names, the levels
   // and the names tables of three levels. Each allocation fails in turn; the call it fails
   // must leave the bytes as they were, and the same call made again must go on from there.
   typedef std::function<status_t(MessageWriter &)> Call;
   std::vector<std::string> names;
   for (int i = 0; i < 100; i++) names.push_back("field number " + std::to_string(i));
   std::vector<Call> calls;
   calls.push_back([](MessageWriter & w) { return w.StartMessage(1); });
   for (int i = 0; i < 100; i++)
      calls.push_back([&names, i](MessageWriter & w) { return w.AddInt32(names[i].c_str(), i); });
   calls.push_back([](MessageWriter & w) { return w.BeginMessage("child", 2); });
   for (int i = 0; i < 30; i++)
      calls.push_back([&names, i](MessageWriter & w) { return w.AddString(names[i].c_str(), "text"); });
   calls.push_back([](MessageWriter & w) { return w.BeginMessage("grandchild", 3); });
   for (int i = 0; i < 20; i++)
      calls.push_back([&names, i](MessageWriter & w) { return w.AddData(names[i].c_str(), TYPE_RAW, "abc", 3); });
   calls.push_back([](MessageWriter & w) { return w.EndMessage(); });
   calls.push_back([](MessageWriter & w) { return w.EndMessage(); });
   calls.push_back([](MessageWriter & w) { return w.Finish(); });

   Message grandchild(3);
   for (int i = 0; i < 20; i++)
      ASSERT_EQ(B_NO_ERROR, grandchild.AddDataAux(names[i].c_str(), "abc", 3, TYPE_RAW, false));
   Message child(2);
   for (int i = 0; i < 30; i++) ASSERT_EQ(B_NO_ERROR, child.AddString(names[i].c_str(), "text"));
   EXPECT_EQ(B_NO_ERROR, child.AddMessage("grandchild", grandchild));
   Message expected(1);
   for (int i = 0; i < 100; i++) ASSERT_EQ(B_NO_ERROR, expected.AddInt32(names[i].c_str(), i));
   EXPECT_EQ(B_NO_ERROR, expected.AddMessage("child", child));
   const std::string expectedBytes = Flat(expected);

   bool failed = true;
   uint64_t n = 1;
   for (; failed; n++)
   {
      MessageWriter w;
      const std::string printed = testsupport::CapturedStdout([&] {
         testsupport::ScopedAllocationFailure failure(n);
         for (size_t c = 0; c < calls.size(); c++)
         {
            const std::string before = Bytes(w);
            if (calls[c](w) == B_NO_ERROR) continue;
            EXPECT_TRUE(failure.Delivered()) << "call " << c << " refused without a failure";
            EXPECT_TRUE(before == Bytes(w)) << "call " << c << " changed the bytes";
            EXPECT_EQ(B_NO_ERROR, calls[c](w)) << "call " << c << " made again";
         }
         failed = failure.Delivered();
      });
      EXPECT_TRUE(Bytes(w) == expectedBytes) << "failing allocation " << n;
      if (failed)
      {
         const std::regex line("\\[C\\] ERROR--OUT OF MEMORY!  \\(message/MessageWriter:\\d+\\)\n");
         EXPECT_TRUE(std::regex_match(testsupport::WithoutPreambleTimes(printed), line)) << printed;
      }
   }
   EXPECT_GT(n, 10u) << "the message should need a good number of allocations";
}

TEST(MessageWriter, ARefusedValueAddsNothingUnderOutOfMemory)
{
   MessageWriter w;
   ASSERT_EQ(B_NO_ERROR, w.StartMessage(1));
   ASSERT_EQ(B_NO_ERROR, w.AddString("s", "first"));
   const std::string before = Bytes(w);
   // Built before the failure is armed. At 100,000 characters it does not fit in what the writer
   // has for a short message, so the area must grow and the first allocation is the one refused.
   const std::string big(100000, 'x');
   testsupport::CapturedStdout([&] {
      testsupport::ScopedAllocationFailure failure(1);
      EXPECT_EQ(B_ERROR, w.AddString("s", big.c_str()));
      EXPECT_TRUE(failure.Delivered());
   });
   EXPECT_EQ(Hex(before), Hex(Bytes(w)));
   // s is still open, so the value goes in as item 1. If the refused string had already raised the
   // item count, the bytes would differ from those of m.
   ASSERT_EQ(B_NO_ERROR, w.AddString("s", "second"));
   ASSERT_EQ(B_NO_ERROR, w.Finish());
   Message m(1);
   EXPECT_EQ(B_NO_ERROR, m.AddString("s", "first"));
   EXPECT_EQ(B_NO_ERROR, m.AddString("s", "second"));
   EXPECT_EQ(Hex(Flat(m)), Hex(Bytes(w)));
}

TEST(MessageWriter, PromisedDistinctNamesWriteTheCheckedPathsBytes)
{
   // The same calls with and without the promise, at every level, from a fresh writer (the
   // area grows under the promise) and a warm one: the bytes are the same.
   const auto write = [](MessageWriter & w, bool promise) {
      w.Clear();
      ASSERT_EQ(B_NO_ERROR, w.StartMessage(0x21507232));
      if (promise)
      {
         ASSERT_EQ(B_NO_ERROR, w.PromiseDistinctNames());
      }
      for (int i = 0; i < 3000; i++)
      {
         const String path = String("/host") << (i % 100) << "/node" << i;  // names that may hold a NUL
         ASSERT_EQ(B_NO_ERROR, w.BeginMessage(path, (uint32) i));
         if (promise && ((i % 2) == 0))
         {
            ASSERT_EQ(B_NO_ERROR, w.PromiseDistinctNames());
         }
         for (int f = 0; f < (i % 40); f++)
         {
            const String name = String("f") << f;
            ASSERT_EQ(B_NO_ERROR, w.AddInt32(name, f));
            ASSERT_EQ(B_NO_ERROR, w.AddInt32(name, -f));  // more values of the open field
         }
         ASSERT_EQ(B_NO_ERROR, w.AddString(String("s"), "x"));
         ASSERT_EQ(B_NO_ERROR, w.AddString(String("s"), "yz"));
         ASSERT_EQ(B_NO_ERROR, w.AddData(String("r"), TYPE_RAW, "ab", 2));
         ASSERT_EQ(B_NO_ERROR, w.AddEmptyField(String(""), TYPE_INT64));
         ASSERT_EQ(B_NO_ERROR, w.EndMessage());
      }
      ASSERT_EQ(B_NO_ERROR, w.AddInt8("/last", 1));
      ASSERT_EQ(B_NO_ERROR, w.Finish());
   };
   MessageWriter checked, fresh;
   write(checked, false);
   write(fresh, true);
   const std::string expected = Bytes(checked);
   EXPECT_TRUE(Bytes(fresh) == expected);
   write(fresh, true);
   EXPECT_TRUE(Bytes(fresh) == expected);
   EXPECT_TRUE(Accepted(expected));
}

TEST(MessageWriter, APromiseOfDistinctNamesStillRefusesWhatUnflattenWould)
{
   MessageWriter w;
   EXPECT_EQ(B_ERROR, w.PromiseDistinctNames());  // no message
   ASSERT_EQ(B_NO_ERROR, w.StartMessage(1));
   ASSERT_EQ(B_NO_ERROR, w.AddInt32("a", 1));
   EXPECT_EQ(B_ERROR, w.PromiseDistinctNames());  // the message has a field already
   ASSERT_EQ(B_NO_ERROR, w.BeginMessage("m"));
   ASSERT_EQ(B_NO_ERROR, w.PromiseDistinctNames());
   const std::string before = Bytes(w);
   // A NUL inside a short name, inside a long one, and as the last byte of a long one.
   for (const auto & text :
      {std::make_pair("axb", 1), std::make_pair("abcdefghXijk", 8), std::make_pair("0123456789abcdeX", 15)})
   {
      String name(text.first);
      name[text.second] = '\0';
      SCOPED_TRACE(text.first);
      EXPECT_EQ(B_ERROR, w.AddInt32(name, 1));
      EXPECT_EQ(B_ERROR, w.BeginMessage(name));
      EXPECT_EQ(B_ERROR, w.AddData(name, TYPE_RAW, "x", 1));
      EXPECT_TRUE(Bytes(w) == before);
   }
   ASSERT_EQ(B_NO_ERROR, w.AddInt64(String("m2"), 0));
   EXPECT_EQ(B_ERROR, w.AddInt32(String("m2"), 0));  // the open field, of another type
   ASSERT_EQ(B_NO_ERROR, w.EndMessage());
   ASSERT_EQ(B_NO_ERROR, w.Finish());
   EXPECT_TRUE(Accepted(Bytes(w)));

   // A promise broken with the same type: two entries, which Unflatten merges into one field.
   w.Clear();
   ASSERT_EQ(B_NO_ERROR, w.StartMessage(2));
   ASSERT_EQ(B_NO_ERROR, w.PromiseDistinctNames());
   ASSERT_EQ(B_NO_ERROR, w.AddInt32(String("n"), 1));
   ASSERT_EQ(B_NO_ERROR, w.AddInt32(String("o"), 2));
   ASSERT_EQ(B_NO_ERROR, w.AddInt32(String("n"), 3));
   ASSERT_EQ(B_NO_ERROR, w.Finish());
   Message m;
   ASSERT_EQ(B_NO_ERROR, m.Unflatten(w.GetBytes(), w.GetNumBytes()));
   EXPECT_EQ(2u, m.CountNames());
   EXPECT_TRUE(Accepted(Bytes(w)));
}

TEST(MessageWriter, AMessageOfManyNamesRefusesANulAndANameItHasOnItsLeanPath)
{
   // Every type past the filter's names, on the lean path: Flatten's bytes.
   {
      MessageWriter fresh;
      Message m(8);
      const uint8 raw[] = {1, 2, 3};
      for (int i = 0; i < 20; i++) ASSERT_EQ(B_NO_ERROR, m.AddInt32(String("i") << i, i));
      for (int i = 0; i < 30; i++)
      {
         const String n = String("f") << i;
         switch (i % 6)
         {
            case 0:
               ASSERT_EQ(B_NO_ERROR, m.AddString(n, "a"));
               ASSERT_EQ(B_NO_ERROR, m.AddString(n, "bcdefghijk"));
               break;
            case 1: ASSERT_EQ(B_NO_ERROR, m.AddDataAux(n, raw, sizeof(raw), TYPE_RAW, false)); break;
            case 2:
               ASSERT_EQ(B_NO_ERROR, m.AddDouble(n, 0.25));
               ASSERT_EQ(B_NO_ERROR, m.AddDouble(n, -8));
               break;
            case 3: ASSERT_EQ(B_NO_ERROR, m.AddMessage(n, fuzzseeds::EveryTypeMessage(3, 1))); break;
            case 4: ASSERT_EQ(B_NO_ERROR, m.AddBool(n, true)); break;
            default: ASSERT_EQ(B_NO_ERROR, m.AddRect(n, Rect(1, 2, 3, 4))); break;
         }
      }
      EXPECT_EQ(Hex(Flat(m)), Hex(WrittenBytes(fresh, m)));
      EXPECT_EQ(Hex(Flat(m)), Hex(WrittenBytes(fresh, m)));  // warm
   }

   // Past the filter's names each new name takes the lean pass (copy, NUL check, one probe);
   // what it refuses leaves the bytes as they were, and the general path then says why.
   MessageWriter w;
   for (bool promised : {false, true})
   {
      SCOPED_TRACE(promised);
      w.Clear();
      ASSERT_EQ(B_NO_ERROR, w.StartMessage(9));
      if (promised)
      {
         ASSERT_EQ(B_NO_ERROR, w.PromiseDistinctNames());
      }
      for (int i = 0; i < 100; i++) ASSERT_EQ(B_NO_ERROR, w.AddInt32(String("name") << i, i));
      const std::string before = Bytes(w);
      for (const auto & text : {std::make_pair("axb", 1), std::make_pair("abcdefghXijk", 8),
              std::make_pair("0123456789abcdeX", 15), std::make_pair("Xbcdefgh", 0)})
      {
         String name(text.first);
         name[text.second] = '\0';
         EXPECT_EQ(B_ERROR, w.AddInt32(name, 1)) << text.first;
         EXPECT_EQ(B_ERROR, w.BeginMessage(name)) << text.first;
         EXPECT_TRUE(Bytes(w) == before);
      }
      if (!promised)
      {
         EXPECT_EQ(B_ERROR, w.AddInt32(String("name7"), 1));  // a name it has, even of its type
         EXPECT_EQ(B_ERROR, w.AddString(String("name50"), "x"));
         EXPECT_TRUE(Bytes(w) == before);
      }
      ASSERT_EQ(B_NO_ERROR, w.AddInt32(String("name99"), 100));  // the open field takes more
      ASSERT_EQ(B_NO_ERROR, w.Finish());
      EXPECT_TRUE(Accepted(Bytes(w)));
   }
}

TEST(MessageWriter, EveryNameIsFoundWhicheverPathRecordedIt)
{
   // 100 names of one length go in through the filter, the change to the table, the lean
   // pass and the general path (when the table grows); each is then found again, by a name of
   // either form, whatever length the name has (the hash and the lean passes read it in words
   // of 1 to 8 bytes). With or without the promise, a nested message under the open field's
   // name is its next value: Flatten's bytes.
   MessageWriter w;
   for (uint32 length : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 12u, 15u, 16u, 17u, 23u, 24u, 25u, 40u})
   {
      std::vector<std::string> names;
      for (uint32 i = 0; i < 101; i++)
      {
         // The index in base 250 (bytes 1 to 250) at the end, or at the start for odd lengths.
         std::string name(length, 'x');
         for (uint32 k = 0, v = i; (k < length) && (k < 2); k++, v /= 250)
            name[(length % 2 == 0) ? length - 1 - k : k] = (char) (1 + (v % 250));
         names.push_back(name);
      }
      const std::string last = names.back();
      names.pop_back();
      Message expected(5);
      for (const std::string & name : names) ASSERT_EQ(B_NO_ERROR, expected.AddInt32(name.c_str(), 1));
      ASSERT_EQ(B_NO_ERROR, expected.AddMessage(last.c_str(), GetMessageFromPool(6)));
      ASSERT_EQ(B_NO_ERROR, expected.AddMessage(last.c_str(), GetMessageFromPool(7)));
      for (bool promised : {false, true})
      {
         SCOPED_TRACE(testing::Message() << "length " << length << (promised ? ", promised" : ""));
         w.Clear();
         ASSERT_EQ(B_NO_ERROR, w.StartMessage(5));
         if (promised)
         {
            ASSERT_EQ(B_NO_ERROR, w.PromiseDistinctNames());
         }
         for (const std::string & name : names) ASSERT_EQ(B_NO_ERROR, w.AddInt32(String(name.c_str()), 1));
         if (!promised)
         {
            const std::string before = Bytes(w);
            for (const std::string & name : names)
            {
               EXPECT_EQ(B_ERROR, w.AddInt64(name.c_str(), 1));
               EXPECT_EQ(B_ERROR, w.BeginMessage(MessageFieldName(name.data(), (uint32) name.size())));
               EXPECT_EQ(B_NO_ERROR, w.AddEmptyField(String(name.c_str()), TYPE_INT32));
            }
            EXPECT_TRUE(Bytes(w) == before);
         }
         for (uint32 what : {6u, 7u})
         {
            ASSERT_EQ(B_NO_ERROR, w.BeginMessage(MessageFieldName(last.data(), (uint32) last.size()), what));
            ASSERT_EQ(B_NO_ERROR, w.EndMessage());
         }
         ASSERT_EQ(B_NO_ERROR, w.Finish());
         EXPECT_EQ(Hex(Flat(expected)), Hex(Bytes(w)));
      }
   }
}
