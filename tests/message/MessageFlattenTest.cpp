// The flattened message form: exact bytes, round trips, and every rejection of the reader with
// what it leaves of the message.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "norvex/message/Message.h"
#include "norvex/message/RefDataArrays.h"
#include "tests/support/CaptureStdout.h"
#include "tests/support/FailingAllocator.h"
#include "tests/support/FlatBytes.h"

using namespace norvex;
using testsupport::Bytes;
using testsupport::CapturedStdout;
using testsupport::FlattenOf;
using testsupport::ScopedAllocationFailure;
using testsupport::UnflattenFrom;

namespace {

// Builds flattened bytes by hand, word by word.
class Writer {
public:
   // Bytes go out lowest first by shifting, so the result does not depend on the byte order of the
   // host: 0x504D3030 becomes 30 30 4D 50.
   Writer & Word(uint32 w)
   {
      for (int i = 0; i < 4; i++) _bytes.push_back(static_cast<uint8>(w >> (8 * i)));
      return *this;
   }
   // Adds the bytes with no size word in front, so a caller can write a name or data block that
   // breaks the format.
   Writer & Raw(const Bytes & b)
   {
      _bytes.insert(_bytes.end(), b.begin(), b.end());
      return *this;
   }
   // The entry count is taken as given and never compared with the entries that follow. The
   // rejection tests use this to claim more entries than they write.
   Writer & Header(uint32 what, uint32 entryCount) { return Word(MESSAGE_FORMAT_VERSION).Word(what).Word(entryCount); }
   // One entry: name size, the name and its zero byte, type code, data size and data.
   Writer & Entry(const std::string & name, uint32 typeCode, const Bytes & data)
   {
      // The name size counts the closing zero byte, so "a" is written as size 2 and an empty name
      // as size 1.
      Word(static_cast<uint32>(name.size() + 1));
      _bytes.insert(_bytes.end(), name.begin(), name.end());
      _bytes.push_back(0);
      return Word(typeCode).Word(static_cast<uint32>(data.size())).Raw(data);
   }
   // The reference points into the Writer, which in most tests is a temporary. Copy the result, as
   // `const Bytes expected = ...` does; a reference kept past the full expression would dangle.
   const Bytes & Get() const { return _bytes; }

private:
   Bytes _bytes;
};

// Lists the names in the iterator's order, which the tests compare as field order. Only a null
// pointer ends the loop, so a field with an empty name is listed too.
std::vector<std::string> Names(const Message & m)
{
   std::vector<std::string> names;
   MessageFieldNameIterator it = m.GetFieldNameIterator();
   const char * n;
   while ((n = it.GetNextFieldName()) != nullptr) names.push_back(n);
   return names;
}

// The smallest message with one field: 12 header bytes, then 4 of name size, 2 of name, 4 of type
// code, 4 of data size and 4 of data. Several rejection tests copy it and change single bytes by
// offset, so its layout must stay as it is.
const Bytes _thirtyBytes = {0x30, 0x30, 0x4D, 0x50, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00,
   0x00, 0x61, 0x00, 0x47, 0x4E, 0x4F, 0x4C, 0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00};

// A message holding one field of every flattenable type, and nested messages three deep.
Message RichMessage()
{
   Message m(0x52494348);
   EXPECT_EQ(B_NO_ERROR, m.AddBool("bool", true));
   EXPECT_EQ(B_NO_ERROR, m.AddBool("bool", false));
   EXPECT_EQ(B_NO_ERROR, m.AddInt8("int8", -3));
   EXPECT_EQ(B_NO_ERROR, m.AddInt16("int16", 0x1234));
   EXPECT_EQ(B_NO_ERROR, m.AddInt32("int32", -100000));
   EXPECT_EQ(B_NO_ERROR, m.AddInt64("int64", 0x0102030405060708LL));
   EXPECT_EQ(B_NO_ERROR, m.AddFloat("float", 0.5f));
   EXPECT_EQ(B_NO_ERROR, m.AddDouble("double", -1e-300));
   EXPECT_EQ(B_NO_ERROR, m.AddPoint("point", Point(3, 4)));
   EXPECT_EQ(B_NO_ERROR, m.AddRect("rect", Rect(1, 2, 3, 4)));
   EXPECT_EQ(B_NO_ERROR, m.AddString("string", "hello"));
   EXPECT_EQ(B_NO_ERROR, m.AddString("string", ""));
   // A raw item is held as a reference to a buffer, so AddDataItem gets the address and size of
   // the Ref itself, not of the four bytes.
   Ref<FlatCountable> raw(new ByteBuffer(4, "\x01\x02\x03\x04", true));
   m.GetOrCreateArray("raw", TYPE_RAW)->AddDataItem(&raw, sizeof(raw));
   Message level3(3);
   EXPECT_EQ(B_NO_ERROR, level3.AddString("deepest", "bottom"));
   Message level2(2);
   EXPECT_EQ(B_NO_ERROR, level2.AddMessage("level3", level3));
   Message level1(1);
   EXPECT_EQ(B_NO_ERROR, level1.AddMessage("level2", level2));
   EXPECT_EQ(B_NO_ERROR, level1.AddInt32("sibling", 11));
   EXPECT_EQ(B_NO_ERROR, m.AddMessage("level1", level1));
   // Gives "level1" a second value, so that one field with several nested messages makes the round
   // trip as well.
   EXPECT_EQ(B_NO_ERROR, m.AddMessage("level1", Message(9)));
   // The two fields without bytes come last on purpose of the checks below: the names read back
   // are then a prefix of this message's names, which the allocation sweep relies on.
   EXPECT_EQ(B_NO_ERROR, m.AddPointer("pointer", &m));  // left out of the bytes
   EXPECT_EQ(B_NO_ERROR, m.AddTag("tag", Ref<RefCountable>(new RefCountable)));  // left out of the bytes
   return m;
}

// Bytes holding messages nested `levels` deep below the outermost one, each level a message
// with one field "m" holding the next; built in one pass, without a Message.
Bytes NestedBytes(uint32 levels)
{
   Bytes out;
   // Each level puts 30 bytes in front of the next one (16 of prefix, 2 of name, 12 of tail) and
   // the innermost message is a bare 12-byte header. Two levels therefore make 72 bytes, and
   // 100,000 levels 3,000,012.
   out.reserve(30u * levels + 12);
   for (uint32 i = 0; i < levels; i++)
   {
      // The size of everything inside level i is known before it is written, which is what allows
      // one pass without recursion. With two levels it is 42 for i = 0 and 12 for i = 1.
      const uint32 innerSize = 12 + 30 * (levels - i - 1);
      // Format version, a what of 0, one entry, and a name size of 2 for "m" and its zero byte.
      const uint32 prefix[] = {MESSAGE_FORMAT_VERSION, 0, 1, 2};
      for (uint32 word : prefix)
         for (int b = 0; b < 4; b++) out.push_back(static_cast<uint8>(word >> (8 * b)));
      out.push_back('m');
      out.push_back(0);
      // A nested message is preceded by its own size word inside the data block, so the data size
      // is 4 more than the inner size.
      const uint32 tail[] = {TYPE_MESSAGE, 4 + innerSize, innerSize};
      for (uint32 word : tail)
         for (int b = 0; b < 4; b++) out.push_back(static_cast<uint8>(word >> (8 * b)));
   }
   const uint32 innermost[] = {MESSAGE_FORMAT_VERSION, 0, 0};
   for (uint32 word : innermost)
      for (int b = 0; b < 4; b++) out.push_back(static_cast<uint8>(word >> (8 * b)));
   return out;
}

}  // namespace

// ---- Exact bytes --------------------------------------------------------------------------

TEST(MessageFlatten, EmptyMessageIsTheTwelveByteHeader)
{
   const Message m(1);
   const Bytes expected = {0x30, 0x30, 0x4D, 0x50, 0x01, 0, 0, 0, 0, 0, 0, 0};
   EXPECT_EQ(12u, m.FlattenedSize());
   EXPECT_EQ(expected, FlattenOf(m));

   // The target already holds a field and has another what, so the checks below show that a read
   // replaces the old content even when the bytes contain no entries.
   Message back;
   EXPECT_EQ(B_NO_ERROR, back.AddInt32("old", 1));
   ASSERT_EQ(B_NO_ERROR, UnflattenFrom(back, expected));
   EXPECT_EQ(1u, back.what);
   EXPECT_TRUE(back.IsEmpty());
}

TEST(MessageFlatten, OneInt32Field)
{
   Message m;
   EXPECT_EQ(B_NO_ERROR, m.AddInt32("a", 5));
   EXPECT_EQ(30u, m.FlattenedSize());
   EXPECT_EQ(_thirtyBytes, FlattenOf(m));
}

TEST(MessageFlatten, ANestedEmptyMessage)
{
   // The 42 bytes are 12 of header, 14 of name size, name, type code and data size, then a data
   // block of 16: the size word 12 and the nested 12-byte header.
   Message m;
   EXPECT_EQ(B_NO_ERROR, m.AddMessage("m", Message(0)));
   const Bytes expected = {0x30, 0x30, 0x4D, 0x50, 0, 0, 0, 0, 0x01, 0, 0, 0, 0x02, 0, 0, 0, 0x6D, 0x00, 0x47, 0x47,
      0x53, 0x4D, 0x10, 0, 0, 0, 0x0C, 0, 0, 0, 0x30, 0x30, 0x4D, 0x50, 0, 0, 0, 0, 0, 0, 0, 0};
   EXPECT_EQ(42u, m.FlattenedSize());
   EXPECT_EQ(expected, FlattenOf(m));
}

TEST(MessageFlatten, PointerAndTagFieldsAreLeftOutAndNotCounted)
{
   // The header's count must be 0 although the message has a field. A count that included the
   // skipped field would make a reader look for an entry that is not there.
   Message m(2);
   EXPECT_EQ(B_NO_ERROR, m.AddPointer("p", &m));
   EXPECT_EQ(Writer().Header(2, 0).Get(), FlattenOf(m));
   Message t(2);
   EXPECT_EQ(B_NO_ERROR, t.AddTag("t", Ref<RefCountable>(new RefCountable)));
   EXPECT_EQ(Writer().Header(2, 0).Get(), FlattenOf(t));

   // The new field comes after the skipped one, so the count must be 1 and the entry must start
   // right behind the header.
   EXPECT_EQ(B_NO_ERROR, m.AddInt8("x", 1));
   EXPECT_EQ(B_NO_ERROR, t.AddInt8("x", 1));
   const Bytes expected = Writer().Header(2, 1).Entry("x", TYPE_INT8, {0x01}).Get();
   EXPECT_EQ(expected, FlattenOf(m));
   EXPECT_EQ(expected, FlattenOf(t));
}

TEST(MessageFlatten, EmptyFieldsAreWrittenLikeAnyOther)
{
   Message m;
   m.GetOrCreateArray("i", TYPE_INT32);
   m.GetOrCreateArray("s", TYPE_STRING);
   m.GetOrCreateArray("m", TYPE_MESSAGE);
   m.GetOrCreateArray("r", TYPE_RAW);
   // How an empty field looks depends on its type. Strings and raw buffers start their data with
   // an item count, so they write a zero word, while int32 and message data have no count and take
   // no bytes at all.
   const Bytes expected = Writer()
                             .Header(0, 4)
                             .Entry("i", TYPE_INT32, {})
                             .Entry("s", TYPE_STRING, {0, 0, 0, 0})
                             .Entry("m", TYPE_MESSAGE, {})
                             .Entry("r", TYPE_RAW, {0, 0, 0, 0})
                             .Get();
   EXPECT_EQ(expected, FlattenOf(m));
   Message back;
   ASSERT_EQ(B_NO_ERROR, UnflattenFrom(back, expected));
   EXPECT_EQ(std::vector<std::string>({"i", "s", "m", "r"}), Names(back));
   EXPECT_EQ(expected, FlattenOf(back));
}

// Each type's entry, byte for byte, from a field whose two values wrap around its ring (the
// second was prepended), and FlattenAndSize's count of the bytes it wrote.
TEST(MessageFlatten, EveryTypeWritesItsExactEntryInValueOrder)
{
   // One row for one type: fill puts two values into the field "f", and data is the expected data
   // block alone. The loop below adds the name, type code and size around it.
   struct Case {
      const char * what;
      std::function<void(Message &)> fill;  // puts position 1 first, then prepends position 0
      uint32 typeCode;
      Bytes data;
   };
   const Bytes point0 = {0, 0, 0x80, 0x3F, 0, 0, 0, 0xC0};  // (1, -2)
   const Bytes point1 = {0, 0, 0x40, 0x40, 0, 0, 0x80, 0x40};  // (3, 4)
   // The bytes of the message `seven` below, written by hand; the two must be changed together.
   // They come to 27: 12 of header and 15 for the entry with its single data byte.
   const Bytes child = Writer().Header(7, 1).Entry("v", TYPE_INT8, {0x05}).Get();
   Bytes pointData = point0, messageData = {0x0C, 0, 0, 0, 0x30, 0x30, 0x4D, 0x50, 0x09, 0, 0, 0, 0, 0, 0, 0};
   pointData.insert(pointData.end(), point1.begin(), point1.end());
   // Only the low byte of the size word is taken from child, with three zero bytes after it, which
   // holds as long as child stays under 256 bytes.
   messageData.push_back(static_cast<uint8>(child.size()));
   messageData.insert(messageData.end(), {0, 0, 0});
   messageData.insert(messageData.end(), child.begin(), child.end());
   // A rect is written as its four floats in constructor order, so Rect(1, -2, 3, 4) has the bytes
   // of the two points one after the other.
   Bytes rectData = point0;
   rectData.insert(rectData.end(), point1.begin(), point1.end());
   // The copy is needed because a vector must not be given a range of its own elements to insert:
   // growing it could invalidate the iterators being read.
   const Bytes oneRect = rectData;
   rectData.insert(rectData.end(), oneRect.begin(), oneRect.end());
   Message seven(7);
   ASSERT_EQ(B_NO_ERROR, seven.AddInt8("v", 5));
   const Case cases[] = {
      {"bool",
         [](Message & m) {
            // An ASSERT that fails in here returns from the lambda only; the loop then carries on
            // with this case.
            ASSERT_EQ(B_NO_ERROR, m.AddBool("f", false));
            ASSERT_EQ(B_NO_ERROR, m.PrependBool("f", true));
         },
         TYPE_BOOL, {1, 0}},
      {"int8",
         [](Message & m) {
            // The value added first must come out last: -1 is prepended, so its byte 0xFF stands
            // before 0x02.
            ASSERT_EQ(B_NO_ERROR, m.AddInt8("f", 2));
            ASSERT_EQ(B_NO_ERROR, m.PrependInt8("f", -1));
         },
         TYPE_INT8, {0xFF, 0x02}},
      {"int16",
         [](Message & m) {
            ASSERT_EQ(B_NO_ERROR, m.AddInt16("f", 0x0304));
            ASSERT_EQ(B_NO_ERROR, m.PrependInt16("f", 0x0102));
         },
         TYPE_INT16, {0x02, 0x01, 0x04, 0x03}},
      {"int32",
         [](Message & m) {
            ASSERT_EQ(B_NO_ERROR, m.AddInt32("f", 0x05060708));
            ASSERT_EQ(B_NO_ERROR, m.PrependInt32("f", 0x01020304));
         },
         TYPE_INT32, {0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05}},
      {"int64",
         [](Message & m) {
            ASSERT_EQ(B_NO_ERROR, m.AddInt64("f", 2));
            ASSERT_EQ(B_NO_ERROR, m.PrependInt64("f", 0x0102030405060708LL));
         },
         TYPE_INT64, {8, 7, 6, 5, 4, 3, 2, 1, 2, 0, 0, 0, 0, 0, 0, 0}},
      {"float",
         [](Message & m) {
            ASSERT_EQ(B_NO_ERROR, m.AddFloat("f", -2.0f));
            ASSERT_EQ(B_NO_ERROR, m.PrependFloat("f", 1.0f));
         },
         TYPE_FLOAT, {0, 0, 0x80, 0x3F, 0, 0, 0, 0xC0}},
      {"double",
         [](Message & m) {
            ASSERT_EQ(B_NO_ERROR, m.AddDouble("f", -2.0));
            ASSERT_EQ(B_NO_ERROR, m.PrependDouble("f", 1.0));
         },
         TYPE_DOUBLE, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0xC0}},
      {"point",
         [](Message & m) {
            ASSERT_EQ(B_NO_ERROR, m.AddPoint("f", Point(3, 4)));
            ASSERT_EQ(B_NO_ERROR, m.PrependPoint("f", Point(1, -2)));
         },
         TYPE_POINT, pointData},
      {"rect",
         [](Message & m) {
            ASSERT_EQ(B_NO_ERROR, m.AddRect("f", Rect(1, -2, 3, 4)));
            ASSERT_EQ(B_NO_ERROR, m.PrependRect("f", Rect(1, -2, 3, 4)));
         },
         TYPE_RECT, rectData},
      {"string",
         [](Message & m) {
            // The data starts with the count 2. Each string then has a size that includes its zero
            // byte, so "a" takes size 2 and "bc" size 3, for 17 bytes in all.
            ASSERT_EQ(B_NO_ERROR, m.AddString("f", "bc"));
            ASSERT_EQ(B_NO_ERROR, m.PrependString("f", "a"));
         },
         TYPE_STRING, {2, 0, 0, 0, 2, 0, 0, 0, 'a', 0, 3, 0, 0, 0, 'b', 'c', 0}},
      {"message",
         [&seven](Message & m) {
            // Message items carry a size each but no count in front, unlike strings. The prepended
            // message is empty, so the block opens with size 12 and a bare header whose what is 9.
            ASSERT_EQ(B_NO_ERROR, m.AddMessage("f", seven));
            ASSERT_EQ(B_NO_ERROR, m.PrependMessage("f", Message(9)));
         },
         TYPE_MESSAGE, messageData},
      {"raw",
         [](Message & m) {
            // The last argument chooses the end: false appends and true prepends, so "x" is
            // written before "yz". Raw sizes count just the bytes given, with no zero byte added.
            ASSERT_EQ(B_NO_ERROR, m.AddDataAux("f", "yz", 2, TYPE_RAW, false));
            ASSERT_EQ(B_NO_ERROR, m.AddDataAux("f", "x", 1, TYPE_RAW, true));
         },
         TYPE_RAW, {2, 0, 0, 0, 1, 0, 0, 0, 'x', 2, 0, 0, 0, 'y', 'z'}},
   };
   for (const Case & c : cases)
   {
      SCOPED_TRACE(c.what);
      Message m(3);
      // Fields before and after "f" show that its entry starts and ends exactly where its
      // neighbours expect; a wrong size would shift "z".
      ASSERT_EQ(B_NO_ERROR, m.AddInt8("a", 1));
      c.fill(m);
      ASSERT_EQ(B_NO_ERROR, m.AddPointer("p", &m));  // left out, between two written fields
      ASSERT_EQ(B_NO_ERROR, m.AddInt8("z", 2));
      const Bytes expected = Writer()
                                .Header(3, 3)
                                .Entry("a", TYPE_INT8, {1})
                                .Entry("f", c.typeCode, c.data)
                                .Entry("z", TYPE_INT8, {2})
                                .Get();
      EXPECT_EQ(expected, FlattenOf(m));
      // Filling with 0xEE makes a skipped byte visible, since it would keep that value. The buffer
      // has one byte more than needed, which is dropped before the comparison.
      Bytes written(expected.size() + 1, 0xEE);
      EXPECT_EQ(expected.size(), m.FlattenAndSize(written.data()));
      written.pop_back();
      EXPECT_EQ(expected, written);
   }
}

// ---- Round trips --------------------------------------------------------------------------

TEST(MessageFlatten, RoundTripOfEveryTypeAndThreeLevelsOfNesting)
{
   const Message m = RichMessage();
   const Bytes bytes = FlattenOf(m);
   Message back;
   ASSERT_EQ(B_NO_ERROR, UnflattenFrom(back, bytes));
   // Comparing the rewritten bytes covers all values, types and nested messages at once; the
   // checks that follow confirm that the finders return the same values.
   EXPECT_EQ(bytes, FlattenOf(back));
   EXPECT_EQ(0x52494348u, back.what);
   EXPECT_EQ(std::vector<std::string>({"bool", "int8", "int16", "int32", "int64", "float", "double", "point", "rect",
                "string", "raw", "level1"}),
      Names(back));

   int64 i64 = 0;
   EXPECT_EQ(B_NO_ERROR, back.FindInt64("int64", 0, i64));
   EXPECT_EQ(0x0102030405060708LL, i64);
   double d = 0;
   EXPECT_EQ(B_NO_ERROR, back.FindDouble("double", 0, d));
   EXPECT_EQ(-1e-300, d);
   Rect r;
   EXPECT_EQ(B_NO_ERROR, back.FindRect("rect", 0, r));
   EXPECT_EQ(4.0f, r.bottom());
   // Starts as true, the opposite of the expected second value, so a call that left it untouched
   // would be noticed.
   bool b = true;
   EXPECT_EQ(B_NO_ERROR, back.FindBool("bool", 1, b));
   EXPECT_FALSE(b);

   // Each Ref keeps its nested message alive while the next level is looked up in it.
   Ref<Message> l1, l2, l3;
   ASSERT_EQ(B_NO_ERROR, back.FindMessage("level1", 0, l1));
   ASSERT_EQ(B_NO_ERROR, l1()->FindMessage("level2", 0, l2));
   ASSERT_EQ(B_NO_ERROR, l2()->FindMessage("level3", 0, l3));
   const char * deepest = nullptr;
   ASSERT_EQ(B_NO_ERROR, l3()->FindString("deepest", 0, &deepest));
   EXPECT_STREQ("bottom", deepest);
   EXPECT_EQ(3u, l3()->what);
   EXPECT_EQ(2u, back.GetNumValuesInName("level1"));
}

TEST(MessageFlatten, FieldOrderSurvives)
{
   // The names are neither in alphabetical order nor of one type, so sorting or grouping by type
   // while reading would change the list.
   Message m;
   EXPECT_EQ(B_NO_ERROR, m.AddInt32("z", 1));
   EXPECT_EQ(B_NO_ERROR, m.AddString("a", "x"));
   EXPECT_EQ(B_NO_ERROR, m.AddMessage("m", Message(4)));
   Message back;
   ASSERT_EQ(B_NO_ERROR, UnflattenFrom(back, FlattenOf(m)));
   EXPECT_EQ(std::vector<std::string>({"z", "a", "m"}), Names(back));
}

TEST(MessageFlatten, UnknownTypeCodesComeBackAsByteBufferFields)
{
   // The block is laid out like a raw field: the count 2, then size 3 with "abc" and size 1 with
   // "z". A field of a type the reader does not know is split into buffers on that layout.
   const Bytes data = {0x02, 0, 0, 0, 0x03, 0, 0, 0, 'a', 'b', 'c', 0x01, 0, 0, 0, 'z'};
   const Bytes bytes = Writer().Header(0, 1).Entry("u", 0x58595A21, data).Get();
   Message m;
   ASSERT_EQ(B_NO_ERROR, UnflattenFrom(m, bytes));
   AbstractDataArray * array = m.GetArray("u", 0x58595A21);
   ASSERT_NE(nullptr, dynamic_cast<ByteBufferDataArray *>(array));
   EXPECT_EQ(2u, array->GetNumItems());
   EXPECT_EQ(3u, array->GetItemSize(0));
   // The unknown type code must be kept with the field, or writing it again could not give the
   // same bytes.
   EXPECT_EQ(bytes, FlattenOf(m));
}

TEST(MessageFlatten, TrailingBytesAreIgnored)
{
   // The reader stops after the number of entries in the header, here one, so the five bytes
   // behind the entry are not looked at although the size passed includes them.
   Bytes bytes = _thirtyBytes;
   bytes.insert(bytes.end(), {0xDE, 0xAD, 0xBE, 0xEF, 0x00});
   Message m;
   ASSERT_EQ(B_NO_ERROR, UnflattenFrom(m, bytes));
   int32 v = 0;
   EXPECT_EQ(B_NO_ERROR, m.FindInt32("a", 0, v));
   EXPECT_EQ(5, v);
}

TEST(MessageFlatten, ARepeatedEntryReplacesTheValuesAndKeepsItsPlace)
{
   const Bytes bytes = Writer()
                          .Header(0, 3)
                          .Entry("a", TYPE_INT32, {1, 0, 0, 0, 2, 0, 0, 0})
                          .Entry("b", TYPE_INT8, {7})
                          .Entry("a", TYPE_INT32, {3, 0, 0, 0})
                          .Get();
   Message m;
   ASSERT_EQ(B_NO_ERROR, UnflattenFrom(m, bytes));
   EXPECT_EQ(std::vector<std::string>({"a", "b"}), Names(m));
   // The two values of the first "a" are gone, not joined by the third: one value remains, and "a"
   // still comes before "b". This holds for entries of the same type; a repeat with another type
   // is rejected.
   EXPECT_EQ(1u, m.GetNumValuesInName("a"));
}

TEST(MessageFlatten, ANameEndsAtItsFirstZeroByte)
{
   // "a", then "a\0zz" (the same name "a" with bytes behind its end), then "" and "\0b": the
   // names are compared by their text, not by their bytes.
   const Bytes bytes = Writer()
                          .Header(0, 4)
                          .Entry("a", TYPE_INT8, {1})
                          .Word(5)
                          .Raw({'a', 0, 'z', 'z', 0})
                          .Word(TYPE_INT8)
                          .Word(2)
                          .Raw({2, 3})
                          .Entry("", TYPE_INT8, {4})
                          .Word(3)
                          .Raw({0, 'b', 0})
                          .Word(TYPE_INT8)
                          .Word(1)
                          .Raw({5})
                          .Get();
   Message m;
   ASSERT_EQ(B_NO_ERROR, UnflattenFrom(m, bytes));
   EXPECT_EQ(std::vector<std::string>({"a", ""}), Names(m));
   // Two values, not three: the entry "a\0zz" replaced the single value of "a" with its own 2 and
   // 3.
   EXPECT_EQ(2u, m.GetNumValuesInName("a"));
   int8 v = 0;
   ASSERT_EQ(B_NO_ERROR, m.FindInt8("", 0, v));
   // The entry "\0b" counts as the empty name and replaced the 4 stored there with 5.
   EXPECT_EQ(5, v);
}

// ---- Rejections ---------------------------------------------------------------------------

TEST(MessageUnflatten, BadVersionKeepsTheOldWhatButNoFields)
{
   Bytes bytes = _thirtyBytes;
   // This is the low byte of the version word. The old fields are dropped even so, while the what
   // is assigned only once the version has been accepted, hence 77 below.
   bytes[0] = 0x31;
   Message m(77);
   EXPECT_EQ(B_NO_ERROR, m.AddInt32("old", 1));
   EXPECT_EQ(B_ERROR, UnflattenFrom(m, bytes));
   EXPECT_TRUE(m.IsEmpty());
   EXPECT_EQ(77u, m.what);
}

TEST(MessageUnflatten, DataSizePastTheEndKeepsTheWhatRead)
{
   Bytes bytes = _thirtyBytes;
   // Offset 22 is the low byte of the data size (12 + 4 + 2 + 4 bytes come before it). It now
   // claims 8 bytes where 4 remain. The header was already read, so the what changes from 77 to 0.
   bytes[22] = 0x08;
   Message m(77);
   EXPECT_EQ(B_ERROR, UnflattenFrom(m, bytes));
   EXPECT_TRUE(m.IsEmpty());
   EXPECT_EQ(0u, m.what);
}

TEST(MessageUnflatten, ARejectedDataBlockEmptiesTheMessage)
{
   Bytes bytes = _thirtyBytes;
   bytes[22] = 0x03;
   // Cut to 29 bytes so that the claimed 3 data bytes are exactly present. The size check passes,
   // and the rejection comes from the int32 data, which is not a whole number of 4-byte values.
   bytes.resize(29);
   Message m(77);
   EXPECT_EQ(B_ERROR, UnflattenFrom(m, bytes));
   EXPECT_TRUE(m.IsEmpty());
   EXPECT_EQ(0u, m.what);
}

TEST(MessageUnflatten, EveryShorterPrefixIsRejected)
{
   // The header's entry count asks for every entry, so no shorter prefix can pass for a complete
   // message, not even one that ends exactly between two entries.
   const Bytes bytes = FlattenOf(RichMessage());
   for (size_t n = 0; n < bytes.size(); n++)
   {
      Message m;
      ASSERT_EQ(B_ERROR, m.Unflatten(bytes.data(), static_cast<uint32>(n))) << "prefix of " << n << " bytes";
   }
}

TEST(MessageUnflatten, CorruptPayloadsAndWhatTheyLeave)
{
   // A sound first entry placed before the bad one. Whether "ok" is still there afterwards shows
   // how far the rejection reaches.
   const Bytes goodEntry = Writer().Entry("ok", TYPE_INT8, {1}).Get();
   // What must be left after a failed read: whatLeft is 99 when the bytes end before the what is
   // complete, and 5, the value in the bytes, once it has been read.
   struct Case {
      const char * fault;
      Bytes bytes;
      std::vector<std::string> fieldsLeft;
      uint32 whatLeft;
   };
   // Two outcomes follow the first entry. When the frame of an entry is refused (its name, type
   // code, sizes, or a type that cannot be used), the fields already read stay. When the entry's
   // data is refused, as for pointers, tags, malformed strings and bad nested messages, the
   // message is emptied.
   const Case cases[] = {
      {"HeaderCutInsideTheWhatWord", {0x30, 0x30, 0x4D, 0x50, 0x05, 0x00}, {}, 99},
      {"HeaderCutInsideTheEntryCount", {0x30, 0x30, 0x4D, 0x50, 0x05, 0, 0, 0, 0x01}, {}, 5},
      {"EntryCountLargerThanTheEntries", Writer().Header(5, 2).Raw(goodEntry).Get(), {"ok"}, 5},
      {"HugeEntryCountWithNoEntries", Writer().Header(5, 0xFFFFFFFF).Get(), {}, 5},
      {"NameSizeZero", Writer().Header(5, 2).Raw(goodEntry).Word(0).Word(TYPE_INT8).Word(0).Get(), {"ok"}, 5},
      {"NameWithoutItsZeroByte",
         Writer().Header(5, 2).Raw(goodEntry).Word(2).Raw({'a', 'b'}).Word(TYPE_INT8).Word(0).Get(), {"ok"}, 5},
      {"NameSizePastTheEnd", Writer().Header(5, 2).Raw(goodEntry).Word(50).Raw({'a', 0}).Get(), {"ok"}, 5},
      {"TypeCodeCutShort", Writer().Header(5, 2).Raw(goodEntry).Word(2).Raw({'a', 0, 0x47, 0x4E}).Get(), {"ok"}, 5},
      {"DataSizeCutShort", Writer().Header(5, 2).Raw(goodEntry).Word(2).Raw({'a', 0}).Word(TYPE_INT8).Raw({1}).Get(),
         {"ok"}, 5},
      {"OneNameWithTwoTypes", Writer().Header(5, 2).Raw(goodEntry).Entry("ok", TYPE_INT16, {1, 0}).Get(), {"ok"}, 5},
      {"AnyTypeEntry", Writer().Header(5, 2).Raw(goodEntry).Entry("any", TYPE_ANY, {}).Get(), {"ok"}, 5},
      {"PointerEntry", Writer().Header(5, 2).Raw(goodEntry).Entry("p", TYPE_POINTER, Bytes(sizeof(void *), 0)).Get(),
         {}, 5},
      {"TagEntry", Writer().Header(5, 2).Raw(goodEntry).Entry("t", TYPE_TAG, {}).Get(), {}, 5},
      {"MalformedStringBlock",
         Writer().Header(5, 2).Raw(goodEntry).Entry("s", TYPE_STRING, {1, 0, 0, 0, 1, 0, 0, 0, 'x'}).Get(), {}, 5},
      {"NestedMessageWithBadVersion",
         Writer()
            .Header(5, 2)
            .Raw(goodEntry)
            .Entry("m", TYPE_MESSAGE, Writer().Word(12).Word(0x50505050).Word(0).Word(0).Get())
            .Get(),
         {}, 5},
      {"NestedMessageSizePastItsBlock",
         Writer().Header(5, 2).Raw(goodEntry).Entry("m", TYPE_MESSAGE, Writer().Word(13).Header(0, 0).Get()).Get(), {},
         5},
   };
   for (const Case & c : cases)
   {
      SCOPED_TRACE(c.fault);
      Message m(99);
      // Must not appear in any of the results: the old fields are cleared before anything is read,
      // even if the header is incomplete.
      EXPECT_EQ(B_NO_ERROR, m.AddString("before", "gone"));
      EXPECT_EQ(B_ERROR, UnflattenFrom(m, c.bytes));
      EXPECT_EQ(c.fieldsLeft, Names(m));
      EXPECT_EQ(c.whatLeft, m.what);
   }
}

TEST(MessageUnflatten, EveryAllocationFailureIsARejection)
{
   const Message rich = RichMessage();
   const Bytes bytes = FlattenOf(rich);
   const std::vector<std::string> allNames = Names(rich);
   ASSERT_EQ(B_NO_ERROR, GetMessagePool().Drain());  // pooled objects must be made anew
   ASSERT_EQ(B_NO_ERROR, GetByteBufferPool().Drain());
   // Round n makes the nth allocation of the read fail. There is no upper bound; the loop ends
   // with the first round in which the read finishes before reaching its nth allocation.
   for (uint64_t n = 1;; n++)
   {
      Message m;
      bool delivered = false;
      status_t ret = B_NO_ERROR;
      const std::string printed = CapturedStdout([&] {
         ScopedAllocationFailure fail(n);
         ret = UnflattenFrom(m, bytes);
         // Asked while the scoped object still exists, and kept outside the lambda because the
         // object is gone when the lambda returns.
         delivered = fail.Delivered();
      });
      if (!delivered)
      {
         EXPECT_EQ(B_NO_ERROR, ret);
         // The sweep reached every kind of allocation of the reader: 19 when no two names
         // share a bucket under this process's hash key, one more for each chained entry.
         EXPECT_GE(n, 20u);
         break;
      }
      SCOPED_TRACE(n);
      EXPECT_EQ(B_ERROR, ret);
      EXPECT_NE(std::string::npos, printed.find("ERROR--OUT OF MEMORY!")) << printed;
      // What is left is the fields completed before the failing entry, or nothing.
      const std::vector<std::string> left = Names(m);
      // Must come before the next line, which would otherwise step past the end of allNames.
      ASSERT_LE(left.size(), allNames.size());
      EXPECT_EQ(std::vector<std::string>(allNames.begin(), allNames.begin() + left.size()), left);
   }
}

// ---- Nesting depth ------------------------------------------------------------------------

TEST(MessageUnflatten, RealisticNestingReadsFine)
{
   // The limit itself is still accepted. The list's elements must all have the same type for the
   // loop to compile, hence the u suffixes.
   for (uint32 levels : {0u, 1u, 10u, MESSAGE_MAX_NESTING_DEPTH})
   {
      SCOPED_TRACE(levels);
      const Bytes bytes = NestedBytes(levels);
      Message m;
      ASSERT_EQ(B_NO_ERROR, UnflattenFrom(m, bytes));
      EXPECT_EQ(bytes, FlattenOf(m));
   }
}

TEST(MessageUnflatten, NestingBeyondTheLimitIsRejected)
{
   // One level past the limit tests the exact boundary; the 100,000 levels stand for input so deep
   // that recursion without a limit could exhaust the stack.
   for (uint32 levels : {MESSAGE_MAX_NESTING_DEPTH + 1, 100000u})
   {
      SCOPED_TRACE(levels);
      Message m(5);
      EXPECT_EQ(B_NO_ERROR, m.AddInt8("old", 1));
      EXPECT_EQ(B_ERROR, UnflattenFrom(m, NestedBytes(levels)));
      // The refusal deep inside counts as refused data on each level above, so the outermost
      // message is emptied too. Its own header was read first, which is why the what is 0 and not
      // 5.
      EXPECT_TRUE(m.IsEmpty());
      EXPECT_EQ(0u, m.what);
   }
   // The limit is per read: a rejected read leaves nothing behind for the next one.
   Message m;
   EXPECT_EQ(B_NO_ERROR, UnflattenFrom(m, NestedBytes(MESSAGE_MAX_NESTING_DEPTH)));
}
