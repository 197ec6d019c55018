// MessageViewReader and MessageView: the reader's verdict is Unflatten's on every input, and an
// accepted view shows what Unflatten builds. Most cases run through the fuzz target's own
// differential check (fuzz/ViewCheck.h), which compares verdicts, every field and value, the
// pointers handed out, and the writer's rewrite against Flatten.
#include <gtest/gtest.h>

#include <string.h>

#include <regex>
#include <string>
#include <vector>

#include "fuzz/Seeds.h"
#include "fuzz/ViewCheck.h"
#include "norvex/message/Message.h"
#include "norvex/message/MessageView.h"
#include "tests/support/CaptureStdout.h"
#include "tests/support/FailingAllocator.h"
#include "tests/support/FrameBytes.h"
#include "tests/support/HexText.h"
#include "tests/support/LogText.h"

using namespace norvex;
using fuzzcheck::CheckMessageView;
using fuzzcheck::OUTCOME_ACCEPTED;
using fuzzcheck::OUTCOME_REFUSED;
using fuzzseeds::RawMessage;
using fuzzseeds::Word;
using testsupport::Flat;

namespace {

// The differential check's outcome for the bytes (kept in storage of their own).
fuzzcheck::Outcome Check(const std::string & bytes)
{
   // The size is passed explicitly, so bytes that are empty or hold zeros reach the check whole
   // instead of ending at the first zero.
   return CheckMessageView(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

// Reads bytes that must be accepted; they stay alive in the caller's string.
MessageView Read(MessageViewReader & reader, const std::string & bytes)
{
   MessageView view;
   // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so can't be
   // used in a function that returns one. A refused read therefore doesn't stop the calling test,
   // which goes on with whatever view the reader left.
   EXPECT_EQ(B_NO_ERROR, reader.Read(reinterpret_cast<const uint8 *>(bytes.data()), (uint32) bytes.size(), view));
   return view;
}

// The 30-byte message: what 0, one int32 field "a" holding 5.
const char * const kInt32Message = "30304D50 00000000 01000000 02000000 6100 474E4F4C 04000000 05000000";

// Names on the wire carry their terminating NUL and count it in their size. The length argument is
// what keeps that NUL: built from the bare literal, the string would be just "n", which is the
// missing-NUL fault the refusal test makes on purpose.
const std::string kName = std::string("n\0", 2);

// One case of a table. The text is printed when the case fails; in the table of accepted inputs it
// names the oddity and not a fault. The bytes are a std::string because most cases contain zeros.
struct Payload {
   const char * fault;
   std::string bytes;
};

}  // namespace

TEST(MessageView, ShowsTheKnownAnswerMessage)
{
   // The layout, by offset: version word 0-3, what 4-7, entry count 8-11, name size 12-15 (2, for
   // "a" and its NUL), name 16-17, type code 18-21, data size 22-25 (4), data 26-29 (5). Words are
   // little-endian, so 05000000 is 5.
   const std::string bytes = testsupport::FromHex(kInt32Message);
   MessageViewReader reader;
   const MessageView view = Read(reader, bytes);
   EXPECT_EQ(0u, view.GetWhat());
   EXPECT_EQ(1u, view.GetNumFields());
   MessageViewField f;
   ASSERT_EQ(B_NO_ERROR, view.GetField("a", TYPE_ANY, f));
   EXPECT_STREQ("a", f.GetName());
   // The length leaves out the NUL, although the name's size on the wire is 2.
   EXPECT_EQ(1u, f.GetNameLength());
   EXPECT_EQ(TYPE_INT32, f.GetTypeCode());
   EXPECT_EQ(1u, f.GetNumItems());
   int32 value = 0;
   EXPECT_EQ(B_NO_ERROR, view.FindInt32("a", 0, value));
   EXPECT_EQ(5, value);
   EXPECT_EQ(OUTCOME_ACCEPTED, Check(bytes));
}

// The differential check compares the view with Unflatten, so a mistake common to both would pass
// it. The typed finds below guard against that by comparing with literal values.
TEST(MessageView, ShowsEveryTypeNestedAsUnflattenBuildsIt)
{
   const std::string bytes = Flat(*fuzzseeds::EveryTypeMessage(100, 3)());
   EXPECT_EQ(OUTCOME_ACCEPTED, Check(bytes));

   // The typed finds, one per type, against the values the seed message holds.
   MessageViewReader reader;
   const MessageView view = Read(reader, bytes);
   EXPECT_EQ(100u, view.GetWhat());
   bool b = false;
   int8 i8 = 0;
   int16 i16 = 0;
   int64 i64 = 0;
   float f = 0;
   double d = 0;
   Point p;
   Rect r;
   const char * text = nullptr;
   uint32 length = 0;
   const uint8 * data = nullptr;
   uint32 size = 0;
   MessageView child;
   EXPECT_EQ(B_NO_ERROR, view.FindBool("bool", 0, b));
   EXPECT_TRUE(b);
   EXPECT_EQ(B_NO_ERROR, view.FindInt8("int8", 0, i8));
   EXPECT_EQ(-128, i8);
   EXPECT_EQ(B_NO_ERROR, view.FindInt16("int16", 1, i16));
   EXPECT_EQ(12345, i16);
   EXPECT_EQ(B_NO_ERROR, view.FindInt64("int64", 1, i64));
   EXPECT_EQ(0x0123456789ABCDEFLL, i64);
   EXPECT_EQ(B_NO_ERROR, view.FindFloat("float", 0, f));
   EXPECT_EQ(1.5f, f);
   EXPECT_EQ(B_NO_ERROR, view.FindDouble("double", 1, d));
   EXPECT_EQ(-1e300, d);
   EXPECT_EQ(B_NO_ERROR, view.FindPoint("point", 0, p));
   EXPECT_EQ(-2.0f, p.y());
   EXPECT_EQ(B_NO_ERROR, view.FindRect("rect", 0, r));
   EXPECT_EQ(4.0f, r.bottom());
   EXPECT_EQ(B_NO_ERROR, view.FindString("string", 1, &text, &length));
   EXPECT_STREQ("hello", text);
   EXPECT_EQ(5u, length);
   EXPECT_EQ(B_NO_ERROR, view.FindData("raw", TYPE_RAW, 0, &data, &size));
   EXPECT_EQ(3u, size);
   EXPECT_EQ(3, data[2]);
   EXPECT_EQ(B_NO_ERROR, view.FindMessage("child", 0, child));
   EXPECT_EQ(101u, child.GetWhat());
   // The view searched is also the one written to, so the find has to be done with its own fields
   // before it stores the result over them.
   EXPECT_EQ(B_NO_ERROR, child.FindMessage("child", 1, child));
   EXPECT_EQ(0u, child.GetNumFields());
   EXPECT_EQ(B_ERROR, view.FindMessage("child", 2, child));
   int32 i32 = 0;
   EXPECT_EQ(B_ERROR, view.FindInt32("pointer", 0, i32)) << "pointer fields are never in the bytes";
}

// The differential check must report a refusal for each input, so a case also fails if Unflatten
// starts accepting it. The view itself is looked at once, at the end.
TEST(MessageView, RefusesWhatUnflattenRefusesNamedForTheFault)
{
   // The cases cut and patch these 30 bytes by offset: a cut at 6 falls inside the what word, 11
   // inside the entry count, 14 inside the name size and 20 inside the type code. Keeping 22 bytes
   // stops right before the data size. Changing the message's name or value type moves these
   // offsets.
   const std::string good = testsupport::FromHex(kInt32Message);
   const std::string one = Word(1);
   // A message without fields is just its 12-byte header, hence the Word(12) in front of it where
   // the nested size should be right.
   const std::string nested = Flat(Message(3));
   // The subtlest case is the string whose size reaches into the next entry. Its block holds a
   // count of 1, a size of 6 and only "a" with its NUL. Six bytes from there are 'a', 0 and the
   // next entry's name size, 02 00 00 00, so the last one is 0. A reader that looked only for the
   // closing NUL would accept it; the size has to be compared with the end of the block first.
   const Payload payloads[] = {
      {"empty input", ""},
      {"version word is not PM00",
         testsupport::FromHex("31304D50 00000000 01000000 02000000 6100 474E4F4C 04000000 05000000")},
      {"header ends before the what word", good.substr(0, 6)},
      {"header ends before the entry count", good.substr(0, 11)},
      {"entry count promises a missing entry", RawMessage(0, {{kName, TYPE_INT32, one}}).replace(8, 4, Word(2))},
      {"name size word cut short", good.substr(0, 14)},
      {"name size is zero", RawMessage(0, {{"", TYPE_INT32, one}})},
      {"name size runs past the end", good.substr(0, 12) + Word(200) + good.substr(16)},
      {"name lacks its NUL", RawMessage(0, {{"ab", TYPE_INT32, one}})},
      {"type code cut short", good.substr(0, 20)},
      {"data size runs past the end",
         testsupport::FromHex("30304D50 00000000 01000000 02000000 6100 474E4F4C 08000000 05000000")},
      {"int32 block is not a multiple of 4", good.substr(0, 22) + Word(3) + "abc"},
      {"int16 block of odd size", RawMessage(0, {{kName, TYPE_INT16, "abc"}})},
      {"int64 block of 4 bytes", RawMessage(0, {{kName, TYPE_INT64, one}})},
      {"double block of 12 bytes", RawMessage(0, {{kName, TYPE_DOUBLE, one + one + one}})},
      {"float block of 2 bytes", RawMessage(0, {{kName, TYPE_FLOAT, "ab"}})},
      {"point block of 4 bytes", RawMessage(0, {{kName, TYPE_POINT, one}})},
      {"rect block of 12 bytes", RawMessage(0, {{kName, TYPE_RECT, one + one + one}})},
      {"pointer entry", RawMessage(0, {{kName, TYPE_POINTER, one + one}})},
      {"empty pointer entry", RawMessage(0, {{kName, TYPE_POINTER, ""}})},
      {"tag entry", RawMessage(0, {{kName, TYPE_TAG, ""}})},
      {"TYPE_ANY entry", RawMessage(0, {{kName, TYPE_ANY, ""}})},
      {"name repeated with another type", RawMessage(0, {{kName, TYPE_INT32, one}, {kName, TYPE_BOOL, "x"}})},
      {"name repeated with another type after a NUL inside",
         RawMessage(0, {{kName, TYPE_INT32, one}, {std::string("n\0x\0", 4), TYPE_INT8, "x"}})},
      {"string block without a count word", RawMessage(0, {{kName, TYPE_STRING, "ab"}})},
      {"string item of zero bytes", RawMessage(0, {{kName, TYPE_STRING, one + Word(0)}})},
      {"string item without its NUL", RawMessage(0, {{kName, TYPE_STRING, one + Word(2) + "ab"}})},
      {"string count promises a missing item",
         RawMessage(0, {{kName, TYPE_STRING, Word(2) + Word(2) + std::string("a\0", 2)}})},
      {"string size runs past the block", RawMessage(0, {{kName, TYPE_STRING, one + Word(9) + std::string("a\0", 2)}})},
      {"one string's size runs past its block to a 0 byte in the next entry",
         RawMessage(0,
            {{kName, TYPE_STRING, one + Word(6) + std::string("a\0", 2)}, {std::string("b\0", 2), TYPE_INT32, one}})},
      {"raw block without a count word", RawMessage(0, {{kName, TYPE_RAW, "ab"}})},
      {"raw item size runs past the block", RawMessage(0, {{kName, TYPE_RAW, one + Word(3) + "ab"}})},
      {"raw size word cut short", RawMessage(0, {{kName, 0x41424344, one + "ab"}})},
      {"nested size word cut short", RawMessage(0, {{kName, TYPE_MESSAGE, "ab"}})},
      {"nested size runs past the block", RawMessage(0, {{kName, TYPE_MESSAGE, Word(40) + nested}})},
      {"nested message refused", RawMessage(0, {{kName, TYPE_MESSAGE, Word(12) + "PM00" + nested.substr(4)}})},
      {"nested message of zero bytes", RawMessage(0, {{kName, TYPE_MESSAGE, Word(0)}})},
      {"name without its NUL after a good nested message",
         RawMessage(0, {{kName, TYPE_MESSAGE, Word(12) + nested}, {"b", TYPE_INT32, one}})},
   };
   // EXPECT lets the loop run on, so one run lists every case that fails, by its text.
   for (const Payload & p : payloads) EXPECT_EQ(OUTCOME_REFUSED, Check(p.bytes)) << p.fault;

   MessageViewReader reader;
   // The view is filled by a good read first. Otherwise the checks below would also pass for a
   // reader that leaves the view untouched on a refusal.
   MessageView view = Read(reader, good);
   // Index 1 is the wrong version word. Whatever stands at that place in the table must be a
   // refused input.
   EXPECT_EQ(B_ERROR,
      reader.Read(reinterpret_cast<const uint8 *>(payloads[1].bytes.data()), (uint32) payloads[1].bytes.size(), view));
   EXPECT_EQ(0u, view.GetNumBytes()) << "a refused read leaves an empty view";
   EXPECT_EQ(0u, view.GetNumFields());
}

// Input of these kinds must be taken just as Unflatten takes it: a stricter reader would turn away
// messages that Unflatten still reads.
TEST(MessageView, AcceptsWhatUnflattenAcceptsThoughNoWriterProducesIt)
{
   const std::string one = Word(1);
   // The tail counts as part of the nested message: the size word in front of it says 16, 12 for
   // the header and 4 for the tail. The spare bytes thus lie inside the item, not after it in the
   // block.
   const std::string nestedWithTail = Flat(Message(3)) + "tail";
   // Names end at their first NUL when they are compared, so "ab", NUL, "cd", NUL and plain "ab"
   // with its NUL are the same name. Both entries here are int32, which makes them a repeat to
   // merge; with different types the message would be refused, as in the table of the test above.
   const Payload payloads[] = {
      {"bytes after the last entry", testsupport::FromHex(kInt32Message) + "garbage"},
      {"entry count 0 and bytes after the header", RawMessage(9, {}, "ignored")},
      {"empty name", RawMessage(0, {{std::string(1, '\0'), TYPE_INT32, one}})},
      {"NUL inside a name", RawMessage(0, {{std::string("ab\0cd\0", 6), TYPE_INT32, one}})},
      {"one name written twice over a NUL",
         RawMessage(0, {{std::string("ab\0cd\0", 6), TYPE_INT32, one}, {std::string("ab\0", 3), TYPE_INT32, Word(7)}})},
      {"NUL inside a string", RawMessage(0, {{kName, TYPE_STRING, one + Word(4) + std::string("a\0b\0", 4)}})},
      {"bytes after the last string",
         RawMessage(0, {{kName, TYPE_STRING, one + Word(2) + std::string("a\0", 2) + "zz"}})},
      {"string count 0", RawMessage(0, {{kName, TYPE_STRING, Word(0)}})},
      {"raw item of zero bytes", RawMessage(0, {{kName, TYPE_RAW, one + Word(0)}})},
      {"bytes after the last raw item", RawMessage(0, {{kName, 0x41424344, one + Word(1) + "q" + "zzz"}})},
      {"nested message with bytes after its last entry",
         RawMessage(0, {{kName, TYPE_MESSAGE, Word((uint32) nestedWithTail.size()) + nestedWithTail}})},
      {"empty message block", RawMessage(0, {{kName, TYPE_MESSAGE, ""}})},
      {"bool bytes other than 0 and 1", RawMessage(0, {{kName, TYPE_BOOL, "\x02\x00\xFF"}})},
      {"empty int32 block", RawMessage(0, {{kName, TYPE_INT32, ""}})},
      {"name repeated with the same type",
         RawMessage(0,
            {{kName, TYPE_INT32, one}, {std::string("b\0", 2), TYPE_INT8, "x"},
               {kName, TYPE_INT32, Word(2) + Word(3)}})},
      {"name repeated with an empty block last", RawMessage(0, {{kName, TYPE_INT32, one}, {kName, TYPE_INT32, ""}})},
      {"type code 0", RawMessage(0, {{kName, 0, Word(0)}})},
   };
   for (const Payload & p : payloads) EXPECT_EQ(OUTCOME_ACCEPTED, Check(p.bytes)) << p.fault;

   // A message of many names (checked through its records) with NULs inside some, and with
   // two wire names that Unflatten reads as one.
   std::vector<fuzzseeds::RawEntry> many;
   for (uint32 i = 0; i < 60; i++)
   {
      std::string name = "name-" + std::to_string(i) + std::string(1, '\0');
      // Hits i = 3, 10, 17 and so on up to 59. The wire name goes on after its first NUL, but it
      // still reads as "name-3", "name-10" and so on, so all 60 names stay distinct.
      if ((i % 7) == 3) name += "after the NUL" + std::string(1, '\0');
      many.push_back({name, TYPE_INT32, Word(i)});
   }
   // Entry 3 was written with text after its NUL, so the two differ on the wire and are one name
   // when read. That makes 61 entries but 60 fields, and the later value, 99, replaces the 3.
   many.push_back({"name-3" + std::string(1, '\0'), TYPE_INT32, Word(99)});
   const std::string bytes = RawMessage(6, many);
   EXPECT_EQ(OUTCOME_ACCEPTED, Check(bytes));
   MessageViewReader reader;
   const MessageView view = Read(reader, bytes);
   EXPECT_EQ(60u, view.GetNumFields());
   int32 value = 0;
   EXPECT_EQ(B_NO_ERROR, view.FindInt32("name-3", 0, value));
   EXPECT_EQ(99, value);
}

TEST(MessageView, NestingIsLimitedAsUnflattenLimitsIt)
{
   // NestedChain(d): the innermost message is at level d (the outermost is 0).
   EXPECT_EQ(OUTCOME_ACCEPTED, Check(Flat(*fuzzseeds::NestedChain((int) MESSAGE_MAX_NESTING_DEPTH)())));
   // One level past the limit. Together with the check above, this pins the boundary from both
   // sides, so counting levels from 1 instead of 0 would fail one of the two.
   EXPECT_EQ(OUTCOME_REFUSED, Check(Flat(*fuzzseeds::NestedChain((int) MESSAGE_MAX_NESTING_DEPTH + 1)())));

   // At the deepest level a message field may exist as long as it holds no message.
   Ref<Message> chain = fuzzseeds::NestedChain((int) MESSAGE_MAX_NESTING_DEPTH);
   // Goes down one level per pass and stops at the message that has no "nested" field, which is
   // the one at the deepest allowed level.
   Message * innermost = chain();
   Ref<Message> next;
   while (innermost->FindMessage("nested", 0, next) == B_NO_ERROR) innermost = next();
   // Creates the field without adding an item. A reader that refused on the type code alone at
   // this depth, and not on entering an item, would fail the check below.
   ASSERT_NE(nullptr, innermost->GetOrCreateArray("empty", TYPE_MESSAGE));
   EXPECT_EQ(OUTCOME_ACCEPTED, Check(Flat(*chain())));
}

TEST(MessageView, EveryPrefixGetsUnflattensVerdict)
{
   std::vector<std::string> messages;
   // Has to be the first element: the last loop takes messages[0] as the one whose prefixes must
   // all be refused. The seeds after it may carry spare bytes, so some of their prefixes can be
   // valid messages.
   messages.push_back(Flat(*fuzzseeds::EveryTypeMessage(7, 2)()));
   for (const fuzzseeds::Seed & seed : fuzzseeds::MessageViewSeeds())
      messages.push_back(std::string(seed.bytes.begin(), seed.bytes.end()));
   for (const std::string & bytes : messages)
   {
      for (size_t cut = 0; cut < bytes.size(); cut++)
      {
         // Either verdict will do for a prefix here as long as the reader and Unflatten agree.
         // ASSERT stops at the first disagreement, since one mistake could otherwise be reported
         // for a great many cuts.
         ASSERT_NE(fuzzcheck::OUTCOME_BROKEN, Check(bytes.substr(0, cut))) << "cut " << cut << " of " << bytes.size();
      }
   }
   // Flatten's bytes carry nothing spare: every shorter prefix is refused.
   const std::string & flat = messages[0];
   for (size_t cut = 0; cut < flat.size(); cut++)
      EXPECT_EQ(OUTCOME_REFUSED, Check(flat.substr(0, cut))) << "cut " << cut;
}

TEST(MessageView, ARepeatedNameIsOneFieldAtItsFirstPlaceWithItsLastValues)
{
   const std::string xName = std::string("x\0", 2);
   // The same rule one level down: the second entry replaces the first, so "x" holds 'b' and 'c'.
   const std::string inner = RawMessage(4, {{xName, TYPE_INT8, "a"}, {xName, TYPE_INT8, "bc"}});
   // Five entries, three fields. The first, third and fifth all read as "a", the third in spite of
   // the text after its NUL. The field keeps the first entry's place, ahead of "m" and "z", and
   // takes the fifth entry's values 4, 5 and 6.
   const std::string bytes = RawMessage(1,
      {{std::string("a\0", 2), TYPE_INT32, Word(1)},
         {std::string("m\0", 2), TYPE_MESSAGE, Word((uint32) inner.size()) + inner},
         {std::string("a\0tail\0", 7), TYPE_INT32, Word(2) + Word(3)}, {std::string("z\0", 2), TYPE_BOOL, "\x01"},
         {std::string("a\0", 2), TYPE_INT32, Word(4) + Word(5) + Word(6)}});
   ASSERT_EQ(OUTCOME_ACCEPTED, Check(bytes));

   MessageViewReader reader;
   const MessageView view = Read(reader, bytes);
   EXPECT_EQ(3u, view.GetNumFields());
   MessageViewFieldIterator it = view.GetFieldIterator();
   const char * const order[] = {"a", "m", "z"};
   for (const char * name : order) EXPECT_STREQ(name, it.GetNextFieldName());
   EXPECT_EQ(nullptr, it.GetNextFieldName());

   MessageViewField a;
   ASSERT_EQ(B_NO_ERROR, view.GetField("a", TYPE_INT32, a));
   // Replaced, not appended: joining the three blocks would give 1 + 2 + 3 = 6 items.
   EXPECT_EQ(3u, a.GetNumItems());
   int32 value = 0;
   EXPECT_EQ(B_NO_ERROR, a.GetInt32(2, value));
   EXPECT_EQ(6, value);
   MessageView m;
   ASSERT_EQ(B_NO_ERROR, view.FindMessage("m", 0, m));
   EXPECT_EQ(1u, m.GetNumFields());
   int8 x = 0;
   // Had the two blocks been joined into 'a', 'b', 'c', index 2 would exist and index 1 would be
   // 'b'.
   EXPECT_EQ(B_ERROR, m.FindInt8("x", 2, x));
   EXPECT_EQ(B_NO_ERROR, m.FindInt8("x", 1, x));
   EXPECT_EQ('c', x);
}

TEST(MessageView, NameHashDependsOnTheTextAlone)
{
   // Whatever lies after the text and wherever the text lies, its hash is the same; texts that
   // differ in any byte or in length hash apart (for these).
   std::string junk;
   // None of these 24 bytes is zero, so the hash can't find the end of the text by looking for a
   // NUL; it has to go by the length.
   for (int i = 0; i < 24; i++) junk += (char) (i * 37 + 1);
   for (uint32 length = 0; length <= 40; length++)
   {
      std::string text;
      // The remainder is at most 254, so each byte is 1 to 255 and the text never contains a zero.
      for (uint32 i = 0; i < length; i++) text += (char) (1 + ((i * 91 + length) % 255));
      // Each call to the hash in these tests leaves at least eight bytes of the buffer after the
      // text. Here they are zeros, below they are junk, and the result must not change.
      const std::string plain = text + std::string(8, '\0');
      const uint32 expected = HashMessageFieldName(reinterpret_cast<const uint8 *>(plain.data()), length);
      // Moves the text through eight neighbouring start positions, so that every alignment within
      // an eight-byte word occurs.
      for (uint32 shift = 0; shift < 8; shift++)
      {
         const std::string padded = std::string(shift, 'x') + text + junk;
         EXPECT_EQ(expected, HashMessageFieldName(reinterpret_cast<const uint8 *>(padded.data()) + shift, length))
            << length;
      }
      // For an empty text there is no last byte to change, and length - 1 would wrap around to a
      // huge uint32.
      if (length > 0)
      {
         std::string changed = plain;
         // Changes only the last byte, the one that careless handling of a text's leftover end
         // would miss.
         changed[length - 1] = (char) (changed[length - 1] + 1);
         EXPECT_NE(expected, HashMessageFieldName(reinterpret_cast<const uint8 *>(changed.data()), length)) << length;
         // The same bytes with the length one shorter, so the last byte must not count.
         EXPECT_NE(expected, HashMessageFieldName(reinterpret_cast<const uint8 *>(plain.data()), length - 1)) << length;
      }
   }
}

TEST(MessageView, NamesAreCheckedByHashingOrSortingWithTheSameResult)
{
   // Enough names for the hash table, with repeats spread through them.
   std::vector<fuzzseeds::RawEntry> entries;
   // 211 is prime, so i = 0 to 210 gives 211 different numbers, and from i = 211 on they start
   // over: 211 * 7 is 1477, which leaves 0, the same as i = 0. That makes 300 entries, 211 names
   // and 89 repeats.
   for (uint32 i = 0; i < 300; i++)
      entries.push_back({"name" + std::to_string((i * 7) % 211) + std::string(1, '\0'), TYPE_INT32, Word(i)});
   const std::string repeats = RawMessage(2, entries);
   EXPECT_EQ(OUTCOME_ACCEPTED, Check(repeats));  // both readers of the check, hashing and sorting

   MessageViewReader reader;
   EXPECT_EQ(211u, Read(reader, repeats).GetNumFields());
   // Repeats alone must not make the reader fall back to sorting; only the switch below does so
   // here.
   EXPECT_EQ(0u, reader.GetNumSortedNameChecks());
   reader.SetSortAllNames(true);
   EXPECT_EQ(211u, Read(reader, repeats).GetNumFields());
   EXPECT_EQ(1u, reader.GetNumSortedNameChecks());

   // "name5" is among the 211 int32 names, so an int8 entry of that name must be refused. This
   // shows that a clash of types is still caught when there are many names.
   entries.push_back({"name5" + std::string(1, '\0'), TYPE_INT8, "x"});
   EXPECT_EQ(OUTCOME_REFUSED, Check(RawMessage(2, entries)));
}

TEST(MessageView, ANameInEveryEntryIsOneFieldWithTheLastValues)
{
   // One name in every entry but one, as a hostile frame sends it: one field at the first
   // entry's place, with the last entry's values, whether the names are few or many, hashed or
   // sorted, and the reader holds less than the bytes.
   for (const uint32 numEntries : {20u, 5000u})
   {
      std::vector<fuzzseeds::RawEntry> entries;
      for (uint32 i = 0; i < numEntries; i++) entries.push_back({std::string(1, '\0'), TYPE_INT32, Word(i)});
      // Placed second so that the order of the walk tells the first place from the last: the empty
      // name comes before "b" only if the merged field stays where its first entry was.
      entries.insert(entries.begin() + 1, {std::string("b\0", 2), TYPE_INT8, "x"});
      const std::string bytes = RawMessage(7, entries);
      EXPECT_EQ(OUTCOME_ACCEPTED, Check(bytes)) << numEntries;
      for (const bool sortAll : {false, true})
      {
         SCOPED_TRACE(std::to_string(numEntries) + (sortAll ? " entries, sorted" : " entries, hashed"));
         MessageViewReader reader;
         reader.SetSortAllNames(sortAll);
         const MessageView view = Read(reader, bytes);
         EXPECT_EQ(2u, view.GetNumFields());
         MessageViewFieldIterator it = view.GetFieldIterator();
         EXPECT_STREQ("", it.GetNextFieldName());
         EXPECT_STREQ("b", it.GetNextFieldName());
         EXPECT_EQ(nullptr, it.GetNextFieldName());
         int32 value = -1;
         ASSERT_EQ(B_NO_ERROR, view.FindInt32("", 0, value));
         EXPECT_EQ((int32) (numEntries - 1), value);
         // Each repeated entry takes 17 bytes: name size 4, name 1, type 4, data size 4, data 4.
         // With the 12-byte header and the 15 bytes of "b", 5000 entries come to 85027 bytes, and
         // the scratch must stay below that.
         EXPECT_LT(reader.GetScratchBytes(), bytes.size()) << "a repeat costs a bit and a pair, not a record each";
      }
   }
}

TEST(MessageView, NamesChosenToCollideAreCheckedBySorting)
{
   // 400 distinct names whose hashes all start at the same slot of the table: hashing them
   // would take a quadratic number of probes.
   const uint32 kNames = 400;
   std::vector<fuzzseeds::RawEntry> entries;
   // The loop counts names kept, not names tried. If the hashes spread evenly, about one in 1024
   // fits, so it takes some 400,000 tries to collect 400.
   for (uint32 i = 0; entries.size() < kNames; i++)
   {
      const std::string text = "/flood/" + std::to_string(i);
      const std::string padded = text + std::string(8, '\0');
      // Keeps names whose hash has its low ten bits zero, which is slot 0 in a table of 1024. The
      // mask is tied to how the reader sizes its table and picks a slot: if that changes, these
      // names may no longer collide and the sorted check expected below may not happen.
      if ((HashMessageFieldName(reinterpret_cast<const uint8 *>(padded.data()), (uint32) text.size()) & 1023) != 0)
         continue;
      entries.push_back({text + std::string(1, '\0'), TYPE_MESSAGE, Word(12) + Flat(Message(0))});
   }
   // Pushing a reference to the vector's own element is allowed even when the push reallocates.
   // The 401st entry must add no field.
   entries.push_back(entries[kNames / 2]);  // and one repeat, merged
   const std::string bytes = RawMessage(3, entries);
   EXPECT_EQ(OUTCOME_ACCEPTED, Check(bytes));

   MessageViewReader reader;
   EXPECT_EQ(kNames, Read(reader, bytes).GetNumFields());
   // SetSortAllNames was not called, so the reader gave up hashing by its own decision, once for
   // its one read.
   EXPECT_EQ(1u, reader.GetNumSortedNameChecks());
}

TEST(MessageView, ItemsOutsideTheFieldOrOfAnotherTypeAreRefused)
{
   // The strings are chosen so that the item at each index has length index + 1 and starts with
   // 'x' + index, which lets the loop below check any order with one formula.
   Message m(1);
   EXPECT_EQ(B_NO_ERROR, m.AddInt32("i", 10));
   EXPECT_EQ(B_NO_ERROR, m.AddInt32("i", 11));
   EXPECT_EQ(B_NO_ERROR, m.AddString("s", "x"));
   EXPECT_EQ(B_NO_ERROR, m.AddString("s", "yy"));
   EXPECT_EQ(B_NO_ERROR, m.AddString("s", "zzz"));
   const std::string bytes = Flat(m);
   MessageViewReader reader;
   const MessageView view = Read(reader, bytes);

   MessageViewField i;
   ASSERT_EQ(B_NO_ERROR, view.GetField("i", TYPE_INT32, i));
   // Starts at -1, a value the field doesn't hold, to show that a failed get leaves the caller's
   // variable alone.
   int32 value = -1;
   int16 narrow = -1;
   EXPECT_EQ(B_ERROR, i.GetInt32(2, value));
   EXPECT_EQ(-1, value);
   // A get must match the field's type exactly: 10 would fit an int16, yet nothing is converted.
   EXPECT_EQ(B_ERROR, i.GetInt16(0, narrow));
   EXPECT_EQ(-1, narrow);
   EXPECT_EQ(B_ERROR, view.GetField("i", TYPE_STRING, i));
   EXPECT_EQ(B_ERROR, view.GetField("missing", TYPE_ANY, i));
   // An empty name is looked up like any other and doesn't mean "any field".
   EXPECT_EQ(B_ERROR, view.GetField("", TYPE_ANY, i));

   // Variable-size items in any order: going back starts over from the front.
   MessageViewField s;
   ASSERT_EQ(B_NO_ERROR, view.GetField("s", TYPE_ANY, s));
   const char * text = nullptr;
   uint32 length = 0;
   // Skips ahead to 2, goes back to 0, steps to 1, asks for 1 again and steps to 2, so each kind
   // of move from the last position is made.
   const uint32 order[] = {2, 0, 1, 1, 2};
   for (uint32 index : order)
   {
      ASSERT_EQ(B_NO_ERROR, s.GetString(index, &text, &length));
      EXPECT_EQ(index + 1, length);
      EXPECT_EQ((char) ('x' + index), text[0]);
   }
   EXPECT_EQ(B_ERROR, s.GetString(3, &text));
   const uint8 * data = nullptr;
   uint32 size = 0;
   EXPECT_EQ(B_ERROR, s.GetData(0, &data, &size)) << "strings are not raw items";
   ASSERT_EQ(B_NO_ERROR, s.GetItemBytes(1, &data, &size));
   // The raw bytes of a string item include its NUL, so "yy" is 3 bytes here while GetString gives
   // its length as 2. The comparison covers the NUL too.
   EXPECT_EQ(3u, size);
   EXPECT_EQ(0, memcmp(data, "yy", 3));

   // A view that holds nothing.
   const MessageView empty;
   EXPECT_EQ(0u, empty.GetWhat());
   EXPECT_EQ(0u, empty.GetNumFields());
   EXPECT_EQ(B_ERROR, empty.GetField("i", TYPE_ANY, i));
   EXPECT_EQ(nullptr, empty.GetFieldIterator().GetNextFieldName());
}

TEST(MessageView, FindsEachFieldByNameInAnyOrder)
{
   // A lookup tries the entry after the last one found first: whatever the order of the
   // lookups, and between lookups of names that are missing or of another type, each finds its
   // own field, in few names (the filter) and in many (the hashes).
   for (const uint32 numFields : {8u, 40u})
   {
      Message m(1);
      // The values tell the fields apart, so a find that lands on a neighbour shows up as a wrong
      // number.
      for (uint32 i = 0; i < numFields; i++)
         ASSERT_EQ(B_NO_ERROR, m.AddInt32(("f" + std::to_string(i)).c_str(), (int32) (100 + i)));
      const std::string bytes = Flat(m);
      MessageViewReader reader;
      const MessageView view = Read(reader, bytes);
      std::vector<uint32> order;
      // In this order the entry after the last one found is the right one from the second name on.
      // In the backward pass it is wrong each time, and the full lookup has to take over.
      for (uint32 i = 0; i < numFields; i++) order.push_back(i);  // in field order
      for (uint32 i = numFields; i > 0; i--) order.push_back(i - 1);  // backwards
      for (uint32 i = 0; i < numFields; i += 3) order.push_back(i);  // skipping some
      // Names run from f0 to f(numFields - 1), so this one doesn't exist. The two lookups after it
      // show that a miss doesn't spoil the ones that follow.
      order.push_back(numFields);  // missing
      order.push_back(0);
      order.push_back(1);
      for (const uint32 i : order)
      {
         SCOPED_TRACE(std::to_string(numFields) + " fields, f" + std::to_string(i));
         const std::string name = "f" + std::to_string(i);
         int32 value = -1;
         int16 narrow = -1;
         // A failed find of the wrong type comes before each proper one, so the proper find must
         // work whatever the failure did to the remembered place.
         EXPECT_EQ(B_ERROR, view.FindInt16(name.c_str(), 0, narrow)) << "another type";
         if (i == numFields)
         {
            EXPECT_EQ(B_ERROR, view.FindInt32(name.c_str(), 0, value));
            continue;
         }
         ASSERT_EQ(B_NO_ERROR, view.FindInt32(name.c_str(), 0, value));
         EXPECT_EQ((int32) (100 + i), value);
         EXPECT_EQ(B_ERROR, view.FindInt32(name.c_str(), 1, value)) << "one value only";
      }
      // A copy of the view looks up from its own place.
      MessageView copy = view;
      int32 value = -1;
      ASSERT_EQ(B_NO_ERROR, copy.FindInt32("f0", 0, value));
      EXPECT_EQ(100, value);
      // The last name this view found was f1, at the end of the order above, so f2 is the next
      // entry from its own place, even though the copy has looked up f0 in between.
      ASSERT_EQ(B_NO_ERROR, view.FindInt32("f2", 0, value));
      EXPECT_EQ(102, value);
   }
}

TEST(MessageView, FieldWalkFiltersByType)
{
   const std::string bytes = Flat(*fuzzseeds::EveryTypeMessage(5, 1)());
   MessageViewReader reader;
   const MessageView view = Read(reader, bytes);
   Message m;
   // The Message built from the same bytes supplies the expected counts and names, so the test
   // needs no list of what the seed contains.
   ASSERT_EQ(B_NO_ERROR, m.Unflatten(reinterpret_cast<const uint8 *>(bytes.data()), (uint32) bytes.size()));
   // TYPE_POINTER is here for the empty case: such fields are not in the bytes, so both sides must
   // count 0 and the walk must end at once.
   const uint32 types[] = {TYPE_INT32, TYPE_STRING, TYPE_MESSAGE, TYPE_RAW, TYPE_POINTER, 0x41424344};
   for (uint32 type : types)
   {
      EXPECT_EQ(m.CountNames(type), view.GetNumFields(type));
      MessageViewFieldIterator it = view.GetFieldIterator(type);
      MessageFieldNameIterator expected = m.GetFieldNameIterator(type);
      MessageViewField f;
      // The two iterators advance together. If the view gave a field too many, the expected name
      // would be null and the comparison would fail; if it stopped early, the check after the loop
      // would find a name left over.
      while (it.GetNextField(f) == B_NO_ERROR)
      {
         EXPECT_EQ(type, f.GetTypeCode());
         EXPECT_STREQ(expected.GetNextFieldName(), f.GetName());
      }
      EXPECT_EQ(nullptr, expected.GetNextFieldName());
   }
}

TEST(MessageView, AWarmReaderAllocatesNothingAndHoldsLittle)
{
   // Both messages are flattened before any counting starts, so that only the reads are measured.
   const std::string small = Flat(*fuzzseeds::EveryTypeMessage(1, 0)());
   const std::string large = Flat(*fuzzseeds::QueryResult(10000)());
   MessageViewReader reader;
   MessageView view;
   // This is the reader's very first read, so the zero is not owed to memory kept from an earlier
   // one.
   EXPECT_EQ(0u, testsupport::CountAllocations([&] { view = Read(reader, small); }));
   EXPECT_EQ(0u, reader.GetScratchBytes()) << "messages of few names need no scratch at all";
   (void) Read(reader, large);
   // Taken after the larger message, so it is the amount the reads below have to manage with.
   const uint64 scratch = reader.GetScratchBytes();
   EXPECT_GT(scratch, 0u);
   EXPECT_LE(scratch, 2 * large.size());
   // The small message in the middle matters: a reader that gave its scratch back after it would
   // have to allocate again for the second large one.
   EXPECT_EQ(0u, testsupport::CountAllocations([&] {
      view = Read(reader, large);
      view = Read(reader, small);
      view = Read(reader, large);
   }));
   EXPECT_EQ(scratch, reader.GetScratchBytes());
   EXPECT_EQ(10000u, view.GetNumFields(TYPE_MESSAGE));
}

TEST(MessageView, ScratchOutOfMemoryRefusesTheReadAndReportsIt)
{
   // 200 names are enough to need scratch memory. With few names the reader allocates nothing, so
   // there would be no allocation to fail.
   const std::string large = Flat(*fuzzseeds::QueryResult(200)());
   MessageViewReader reader;
   MessageView view;
   std::string printed = testsupport::CapturedStdout([&] {
      // The failure lasts only to the end of the lambda, so the matching of the output and the
      // final read can allocate as usual.
      testsupport::ScopedAllocationFailure failure(1);
      EXPECT_EQ(B_ERROR, reader.Read(reinterpret_cast<const uint8 *>(large.data()), (uint32) large.size(), view));
      // Shows that an allocation really was made to fail, so the B_ERROR above has the intended
      // cause.
      EXPECT_TRUE(failure.Delivered());
   });
   // The line number is left open so that edits to the reader's source don't break the test.
   // regex_match has to cover the whole output, so exactly one report may be printed and nothing
   // besides it.
   const std::regex line("\\[C\\] ERROR--OUT OF MEMORY!  \\(message/MessageView:\\d+\\)\n");
   EXPECT_TRUE(std::regex_match(testsupport::WithoutPreambleTimes(printed), line)) << printed;
   EXPECT_EQ(0u, view.GetNumBytes());
   // The same reader must work again once memory is available, with no trace of the failed read in
   // the result.
   EXPECT_EQ(200u, Read(reader, large).GetNumFields());
}
