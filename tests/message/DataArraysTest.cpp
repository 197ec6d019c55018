// The field arrays on their own: item operations, data blocks byte for byte, readers of
// malformed blocks, clones and print formats.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "norvex/message/FlatObjectDataArrays.h"
#include "norvex/message/PrimitiveDataArrays.h"
#include "norvex/message/RefDataArrays.h"
#include "tests/support/AssertionRecorder.h"
#include "tests/support/CaptureStdout.h"
#include "tests/support/FailingAllocator.h"
#include "tests/support/FlatBytes.h"
#include "tests/support/LogText.h"

using namespace norvex;
using testsupport::Bytes;
using testsupport::CapturedStdout;
using testsupport::CountAllocations;
using testsupport::FlattenOf;
using testsupport::ScopedAllocationFailure;
using testsupport::UnflattenFrom;

namespace {

// Passes the address of v and its size, so T must be exactly the array's element type. Only the
// size can be checked behind this call, which is why callers write int32(1) or Ref<FlatCountable>
// explicitly: a plain int given to an Int16DataArray is refused, but a different type of equal
// size would go unnoticed.
template <class T> status_t Add(AbstractDataArray & a, const T & v)
{
   return a.AddDataItem(&v, sizeof(v));
}

// Returns the reference as Ref<FlatCountable>, not as a reference to ByteBuffer, because that is
// the element type ByteBufferDataArray stores and Add hands over raw elements.
Ref<FlatCountable> BufferOf(const Bytes & b)
{
   return Ref<FlatCountable>(new ByteBuffer(static_cast<uint32>(b.size()), b.data(), true));
}

// Matches the whole text, so a second report or any other output fails. The line number is left
// open, which lets the reporting source file change; location goes into the pattern unescaped and
// must hold no regex metacharacters.
bool IsOneOutOfMemoryLine(const std::string & printed, const std::string & location)
{
   const std::regex line("\\[C\\] ERROR--OUT OF MEMORY!  \\(" + location + ":\\d+\\)\n");
   return std::regex_match(testsupport::WithoutPreambleTimes(printed), line);
}

}  // namespace

// ---- Item operations ----------------------------------------------------------------------

TEST(FieldArrayItems, AddChecksTheElementSizeAndANullItemAddsADefault)
{
   Int16DataArray a;
   const int32 wide = 5;
   // The size given is that of the value, 4, while the array holds 2-byte items; the call is
   // refused before anything is added.
   EXPECT_EQ(B_ERROR, a.AddDataItem(&wide, 4));
   EXPECT_EQ(0u, a.GetNumItems());
   EXPECT_EQ(B_NO_ERROR, a.AddDataItem(nullptr, 2));
   ASSERT_EQ(1u, a.GetNumItems());
   EXPECT_EQ(0, a.ItemAt(0));

   StringDataArray s;
   EXPECT_EQ(B_NO_ERROR, s.AddDataItem(nullptr, sizeof(String)));
   EXPECT_STREQ("", s.ItemAt(0).Cstr());

   RectDataArray r;
   EXPECT_EQ(B_NO_ERROR, r.PrependDataItem(nullptr, sizeof(Rect)));
   // The default is the element's own default value, not zeroed memory: a default Rect has its
   // right edge at -1.
   EXPECT_EQ(-1.0f, r.ItemAt(0).right());
}

TEST(FieldArrayItems, PrependFindReplaceRemoveAndIndexChecks)
{
   Int32DataArray a;
   for (int32 v : {1, 2, 3, 4}) ASSERT_EQ(B_NO_ERROR, a.PrependDataItem(&v, 4));  // 4 3 2 1
   const void * p = nullptr;
   ASSERT_EQ(B_NO_ERROR, a.FindDataItem(1, &p));
   // Prepending 1, 2, 3, 4 leaves 4 3 2 1, so index 1 holds 3. FindDataItem hands out the address
   // of the element inside the array, not a copy.
   EXPECT_EQ(3, *static_cast<const int32 *>(p));
   EXPECT_EQ(B_ERROR, a.FindDataItem(4, &p));

   const int32 nine = 9;
   EXPECT_EQ(B_NO_ERROR, a.ReplaceDataItem(0, &nine, 4));
   EXPECT_EQ(B_ERROR, a.ReplaceDataItem(4, &nine, 4));
   EXPECT_EQ(B_ERROR, a.ReplaceDataItem(0, &nine, 2));
   // Unlike an added item, a replacement must be given: null does not stand for the default here,
   // and the earlier 9 stays.
   EXPECT_EQ(B_ERROR, a.ReplaceDataItem(0, nullptr, 4));
   EXPECT_EQ(9, a.ItemAt(0));

   EXPECT_EQ(B_NO_ERROR, a.RemoveDataItem(1));
   EXPECT_EQ(B_ERROR, a.RemoveDataItem(3));
   // Replacing gave 9 3 2 1 and removing index 1 gave 9 2 1, which is why removing index 3 just
   // above fails. Three int32 values make 12 bytes.
   EXPECT_EQ(Bytes({9, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0}), FlattenOf(a));
}

// p points into the array's own storage, which growing replaces. The new item must still get the
// old value, although its source moves during the call; the long text makes a lost or shared heap
// buffer show up.
TEST(FieldArrayItems, AddingAnItemOfTheArrayItselfSurvivesGrowth)
{
   StringDataArray a;
   for (const char * t : {"first value, long enough for the heap", "b", "c"}) ASSERT_EQ(B_NO_ERROR, Add(a, String(t)));
   const void * p = nullptr;
   ASSERT_EQ(B_NO_ERROR, a.FindDataItem(0, &p));
   ASSERT_EQ(B_NO_ERROR, a.AddDataItem(p, sizeof(String)));  // the fourth item moves the ring
   EXPECT_STREQ("first value, long enough for the heap", a.ItemAt(3).Cstr());
}

TEST(FieldArrayItems, SizesAndFlags)
{
   // One array with what it should report about itself. size is the size of the element in memory,
   // as AddDataItem expects it, not its flattened size: a String counts as sizeof(String) whatever
   // its text.
   struct Row {
      AbstractDataArray * a;
      uint32 code;
      uint32 size;
      bool fixed;
      bool flattenable;
   };
   BoolDataArray b;
   Int8DataArray i8;
   Int16DataArray i16;
   Int32DataArray i32;
   Int64DataArray i64;
   FloatDataArray f;
   DoubleDataArray d;
   PointerDataArray p;
   PointDataArray pt;
   RectDataArray r;
   StringDataArray s;
   ByteBufferDataArray raw(TYPE_RAW);
   // Any type code can be given to a ByteBufferDataArray, and the array reports that code as its
   // own.
   ByteBufferDataArray other(0x41424344);
   MessageDataArray m;
   TagDataArray t;
   const Row rows[] = {
      {&b, TYPE_BOOL, 1, true, true},
      {&i8, TYPE_INT8, 1, true, true},
      {&i16, TYPE_INT16, 2, true, true},
      {&i32, TYPE_INT32, 4, true, true},
      {&i64, TYPE_INT64, 8, true, true},
      {&f, TYPE_FLOAT, 4, true, true},
      {&d, TYPE_DOUBLE, 8, true, true},
      {&p, TYPE_POINTER, sizeof(void *), true, false},
      {&pt, TYPE_POINT, sizeof(Point), true, true},
      {&r, TYPE_RECT, sizeof(Rect), true, true},
      {&s, TYPE_STRING, sizeof(String), false, true},
      {&raw, TYPE_RAW, sizeof(Ref<FlatCountable>), false, true},
      {&other, 0x41424344, sizeof(Ref<FlatCountable>), false, true},
      {&m, TYPE_MESSAGE, sizeof(Ref<Message>), false, true},
      {&t, TYPE_TAG, sizeof(Ref<RefCountable>), true, false},
   };
   for (const Row & row : rows)
   {
      SCOPED_TRACE(row.code);
      EXPECT_EQ(row.code, row.a->TypeCode());
      EXPECT_EQ(row.fixed, row.a->ElementsAreFixedSize());
      EXPECT_EQ(row.flattenable, row.a->IsFlattenable());
      // False even where the elements have a fixed size, since the array as a whole grows with its
      // items.
      EXPECT_FALSE(row.a->IsFixedSize());
      // The raw item size is the in-memory element size: a wrong size is refused.
      EXPECT_EQ(B_ERROR, row.a->AddDataItem(nullptr, row.size + 1));
      // The null item adds a default to each array; the GetItemSize checks after the loop read
      // these single items.
      EXPECT_EQ(B_NO_ERROR, row.a->AddDataItem(nullptr, row.size));
      EXPECT_EQ(1u, row.a->GetNumItems());
   }
   EXPECT_EQ(1u, s.GetItemSize(0));  // the empty string flattens to its NUL
   EXPECT_EQ(0u, raw.GetItemSize(0));  // a null reference
   // An index out of range gives 0 just as a null reference does, so a size of 0 does not prove
   // that the item exists.
   EXPECT_EQ(0u, s.GetItemSize(7));  // out of range
   EXPECT_EQ(8u, i64.GetItemSize(0));
}

// ---- Data blocks --------------------------------------------------------------------------

TEST(FieldArrayBlocks, PrimitiveValuesAreLittleEndian)
{
   // Fixed-size values stand one after another with no count word, so the reader gets the count
   // from the block's length: 8 bytes are two int32 values. -2 is 0xFFFFFFFE, written as FE FF FF
   // FF.
   Int32DataArray i32;
   Add(i32, int32(1));
   Add(i32, int32(-2));
   EXPECT_EQ(8u, i32.FlattenedSize());
   EXPECT_EQ(Bytes({0x01, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}), FlattenOf(i32));

   Int8DataArray i8;
   Add(i8, int8(-1));
   EXPECT_EQ(Bytes({0xFF}), FlattenOf(i8));
   Int16DataArray i16;
   Add(i16, int16(0x0102));
   EXPECT_EQ(Bytes({0x02, 0x01}), FlattenOf(i16));
   Int64DataArray i64;
   Add(i64, int64(0x0102030405060708LL));
   EXPECT_EQ(Bytes({8, 7, 6, 5, 4, 3, 2, 1}), FlattenOf(i64));
   FloatDataArray f;
   Add(f, 1.0f);
   // 1.0f has the bits 0x3F800000 and is written lowest byte first, like the integers; -2.0 below
   // is 0xC000000000000000.
   EXPECT_EQ(Bytes({0, 0, 0x80, 0x3F}), FlattenOf(f));
   DoubleDataArray d;
   Add(d, -2.0);
   EXPECT_EQ(Bytes({0, 0, 0, 0, 0, 0, 0, 0xC0}), FlattenOf(d));
}

TEST(FieldArrayBlocks, PrimitiveReadRejectsAPartialValueAndLeavesTheArrayEmpty)
{
   Int32DataArray a;
   Add(a, int32(42));
   // 7 bytes are one int32 and 3 left over. The whole block is refused, the complete first value
   // included, and the old 42 is gone as well.
   EXPECT_EQ(B_ERROR, UnflattenFrom(a, Bytes(7, 0)));
   EXPECT_EQ(0u, a.GetNumItems());

   ASSERT_EQ(B_NO_ERROR, UnflattenFrom(a, Bytes({0x05, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F})));
   ASSERT_EQ(2u, a.GetNumItems());
   EXPECT_EQ(5, a.ItemAt(0));
   EXPECT_EQ(0x7FFFFFFF, a.ItemAt(1));

   DoubleDataArray d;
   ASSERT_EQ(B_NO_ERROR, UnflattenFrom(d, Bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F})));
   EXPECT_EQ(1.0, d.ItemAt(0));
   // An empty block is valid and means no items, so the 1.0 read just before is cleared.
   EXPECT_EQ(B_NO_ERROR, UnflattenFrom(d, Bytes()));
   EXPECT_EQ(0u, d.GetNumItems());
}

// Reading normalises: the byte 0x02 becomes true and is written back as 0x01, so a block does not
// always come back byte for byte.
TEST(FieldArrayBlocks, BoolsAreOneByteEachAndAnyNonZeroByteIsTrue)
{
   BoolDataArray b;
   ASSERT_EQ(B_NO_ERROR, UnflattenFrom(b, Bytes({0x00, 0x02, 0x01})));
   ASSERT_EQ(3u, b.GetNumItems());
   EXPECT_FALSE(b.ItemAt(0));
   EXPECT_TRUE(b.ItemAt(1));
   EXPECT_TRUE(b.ItemAt(2));
   EXPECT_EQ(Bytes({0x00, 0x01, 0x01}), FlattenOf(b));
}

// A direct call of the conversion raises one assertion and prints its report; the recorder counts
// the first and CapturedStdout holds the second.
TEST(FieldArrayBlocks, BoolConversionsAreGuarded)
{
   testsupport::AssertionRecorder recorder;
   BoolDataArray b;
   bool v = true;
   uint8 wire = 0;
   const std::string printed = CapturedStdout([&] { b.ConvertToNetworkByteOrder(&wire, &v); });
   EXPECT_EQ(1, recorder.Count());
   EXPECT_NE(std::string::npos, printed.find("BoolDataArray::ConvertToNetworkByteOrder should never be called"));
}

TEST(FieldArrayBlocks, PointsAndRectsUseTheirFlattenedForm)
{
   PointDataArray p;
   Add(p, Point(1.0f, -2.5f));
   EXPECT_EQ(8u, p.FlattenedSize());
   // Two floats, x then y: -2.5f is 0xC0200000, so its bytes are 00 00 20 C0.
   EXPECT_EQ(Bytes({0, 0, 0x80, 0x3F, 0, 0, 0x20, 0xC0}), FlattenOf(p));

   RectDataArray r;
   Add(r, Rect());
   EXPECT_EQ(Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xBF, 0, 0, 0x80, 0xBF}), FlattenOf(r));

   PointDataArray back;
   // 12 bytes would be one and a half points.
   EXPECT_EQ(B_ERROR, UnflattenFrom(back, Bytes(12, 0)));  // not a multiple of 8
   ASSERT_EQ(B_NO_ERROR, UnflattenFrom(back, FlattenOf(p)));
   EXPECT_EQ(1.0f, back.ItemAt(0).x());
   EXPECT_EQ(-2.5f, back.ItemAt(0).y());
}

// Strings vary in size, so the block starts with a count word and each text follows its own byte
// count, which includes the zero byte. For "a" and "" that is 4 + (4 + 2) + (4 + 1) = 15 bytes.
TEST(FieldArrayBlocks, StringsHaveACountAndSizedTexts)
{
   StringDataArray s;
   Add(s, String("a"));
   Add(s, String(""));
   const Bytes expected = {0x02, 0, 0, 0, 0x02, 0, 0, 0, 0x61, 0x00, 0x01, 0, 0, 0, 0x00};
   EXPECT_EQ(15u, s.FlattenedSize());
   EXPECT_EQ(expected, FlattenOf(s));

   StringDataArray back;
   Bytes withTrailer = expected;
   withTrailer.push_back(0x99);  // bytes after the last string are ignored
   ASSERT_EQ(B_NO_ERROR, UnflattenFrom(back, withTrailer));
   ASSERT_EQ(2u, back.GetNumItems());
   EXPECT_STREQ("a", back.ItemAt(0).Cstr());
   EXPECT_STREQ("", back.ItemAt(1).Cstr());
}

// The old content is dropped in each case, even when the count word itself is cut short, but
// strings read completely before the fault stay. In the second case two strings are claimed and
// one is there, so "a" is kept and the result is still B_ERROR. Callers must therefore check the
// status and not the number of items.
TEST(FieldArrayBlocks, MalformedStringBlocksAreRejectedKeepingWhatWasRead)
{
   struct Case {
      const char * fault;
      Bytes block;
      uint32 kept;
   };
   const Case cases[] = {
      {"no count word", {0x01, 0, 0}, 0},
      {"count larger than the strings present", {0x02, 0, 0, 0, 0x02, 0, 0, 0, 'a', 0}, 1},
      {"byte count of zero", {0x01, 0, 0, 0, 0x00, 0, 0, 0, 0x00}, 0},
      {"text without its zero byte", {0x01, 0, 0, 0, 0x02, 0, 0, 0, 'a', 'b'}, 0},
      {"byte count past the end", {0x01, 0, 0, 0, 0x03, 0, 0, 0, 'a', 0}, 0},
      {"byte count word cut short", {0x01, 0, 0, 0, 0x02, 0}, 0},
   };
   for (const Case & c : cases)
   {
      SCOPED_TRACE(c.fault);
      StringDataArray s;
      Add(s, String("old"));
      EXPECT_EQ(B_ERROR, UnflattenFrom(s, c.block));
      EXPECT_EQ(c.kept, s.GetNumItems());
   }
}

// The count word 0x000F4240 claims a million strings, but 16 bytes follow it. A string takes at
// least 5 bytes, a byte count and a zero byte, so room for 3 is enough. Reading takes both "x"
// strings and fails at the third, whose byte count is 0. The texts are kept short because long
// ones would need heap memory of their own and spoil the allocation count.
TEST(FieldArrayBlocks, AHugeStringCountReservesOnlyWhatTheBytesCanHold)
{
   Bytes block = {0x40, 0x42, 0x0F, 0x00};  // 1,000,000 strings claimed
   for (int i = 0; i < 2; i++) block.insert(block.end(), {0x02, 0, 0, 0, 'x', 0});
   block.resize(20, 0);  // then a byte count of 0
   StringDataArray s;
   const uint64_t allocations = CountAllocations([&] { EXPECT_EQ(B_ERROR, UnflattenFrom(s, block)); });
   EXPECT_EQ(2u, s.GetNumItems());
   EXPECT_LE(allocations, 1u);  // at most one reservation, for at most 16 / 5 strings
}

// The layout is that of strings, except that an item has no zero byte, so a size of 0 is valid: 4
// + (4 + 3) + (4 + 0) = 15 bytes. An empty buffer is an item and comes back as one with no bytes,
// unlike a null reference, which is not written.
TEST(FieldArrayBlocks, ByteBuffersHaveACountAndSizedItems)
{
   ByteBufferDataArray a(TYPE_RAW);
   Add(a, BufferOf({1, 2, 3}));
   Add(a, BufferOf({}));
   const Bytes expected = {0x02, 0, 0, 0, 0x03, 0, 0, 0, 1, 2, 3, 0x00, 0, 0, 0};
   EXPECT_EQ(15u, a.FlattenedSize());
   EXPECT_EQ(expected, FlattenOf(a));
   EXPECT_EQ(3u, a.GetItemSize(0));

   ByteBufferDataArray back(TYPE_RAW);
   ASSERT_EQ(B_NO_ERROR, UnflattenFrom(back, expected));
   ASSERT_EQ(2u, back.GetNumItems());
   const ByteBuffer * first = dynamic_cast<const ByteBuffer *>(back.ItemAt(0)());
   ASSERT_NE(nullptr, first);
   EXPECT_EQ(Bytes({1, 2, 3}), Bytes(first->GetBuffer(), first->GetBuffer() + 3));
   const ByteBuffer * second = dynamic_cast<const ByteBuffer *>(back.ItemAt(1)());
   ASSERT_NE(nullptr, second);
   EXPECT_EQ(0u, second->GetNumBytes());
   // Items read back come from the buffer pool.
   EXPECT_EQ(static_cast<AbstractObjectRecycler *>(&GetByteBufferPool()), back.ItemAt(0).GetItemRecycler());
}

// The block keeps the bytes of the item and not its class: an empty Message goes in and a
// ByteBuffer with the message's 12 bytes comes out. To get the message back, a reader would have
// to unflatten those bytes.
TEST(FieldArrayBlocks, AnyFlattenableItemIsWrittenAsItsFlattenedBytesAndReadBackAsABuffer)
{
   ByteBufferDataArray a(0x58595A57);
   Ref<FlatCountable> msg(new Message(7));
   Add(a, msg);
   ByteBufferDataArray back(0x58595A57);
   ASSERT_EQ(B_NO_ERROR, UnflattenFrom(back, FlattenOf(a)));
   const ByteBuffer * item = dynamic_cast<const ByteBuffer *>(back.ItemAt(0)());
   ASSERT_NE(nullptr, item);
   EXPECT_EQ(12u, item->GetNumBytes());
}

// Size and Flatten must skip the same items, as the first sizes the buffer that the second fills.
// Of three items one is written, so the count word says 1 and the size is 4 + 4 + 1 = 9. A
// MessageDataArray has no count word, so with a lone null reference nothing at all is left.
TEST(FieldArrayBlocks, NullReferencesAreLeftOutBySizeAndFlattenAlike)
{
   ByteBufferDataArray a(TYPE_RAW);
   a.AddDataItem(nullptr, sizeof(Ref<FlatCountable>));
   Add(a, BufferOf({9}));
   a.AddDataItem(nullptr, sizeof(Ref<FlatCountable>));
   EXPECT_EQ(9u, a.FlattenedSize());
   EXPECT_EQ(Bytes({0x01, 0, 0, 0, 0x01, 0, 0, 0, 9}), FlattenOf(a));

   MessageDataArray m;
   m.AddDataItem(nullptr, sizeof(Ref<Message>));
   EXPECT_EQ(0u, m.FlattenedSize());
   EXPECT_EQ(Bytes(), FlattenOf(m));
}

TEST(FieldArrayBlocks, MalformedRawBlocksAreRejected)
{
   struct Case {
      const char * fault;
      Bytes block;
      uint32 kept;
   };
   // As with strings, a fault keeps the items read before it: the second block holds one of the
   // two items it claims.
   const Case cases[] = {
      {"no count word", {0x01, 0}, 0},
      {"count larger than the items present", {0x02, 0, 0, 0, 0x01, 0, 0, 0, 7}, 1},
      {"item size past the end", {0x01, 0, 0, 0, 0x05, 0, 0, 0, 7}, 0},
      {"item size word cut short", {0x01, 0, 0, 0, 0x05, 0}, 0},
   };
   for (const Case & c : cases)
   {
      SCOPED_TRACE(c.fault);
      ByteBufferDataArray a(TYPE_RAW);
      EXPECT_EQ(B_ERROR, UnflattenFrom(a, c.block));
      EXPECT_EQ(c.kept, a.GetNumItems());
   }
   ByteBufferDataArray a(TYPE_RAW);
   EXPECT_EQ(B_NO_ERROR, UnflattenFrom(a, Bytes({0x01, 0, 0, 0, 0x01, 0, 0, 0, 7, 0xAA, 0xBB})));
   EXPECT_EQ(1u, a.GetNumItems());  // trailing bytes ignored
}

// Each message follows a size word, and the block ends where its bytes end, so an empty block is
// valid here, while a raw or string block needs its count word. The empty message takes 12 bytes,
// hence the 0x0C in front and 16 bytes in all.
TEST(FieldArrayBlocks, NestedMessagesHaveNoCount)
{
   MessageDataArray m;
   EXPECT_EQ(0u, m.FlattenedSize());
   EXPECT_EQ(B_NO_ERROR, UnflattenFrom(m, Bytes()));
   EXPECT_EQ(0u, m.GetNumItems());

   Add(m, Ref<Message>(new Message(0x01020304)));
   const Bytes expected = {0x0C, 0, 0, 0, 0x30, 0x30, 0x4D, 0x50, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0};
   EXPECT_EQ(expected, FlattenOf(m));

   MessageDataArray back;
   ASSERT_EQ(B_NO_ERROR, UnflattenFrom(back, expected));
   ASSERT_EQ(1u, back.GetNumItems());
   EXPECT_EQ(0x01020304u, back.ItemAt(0)()->what);
   EXPECT_EQ(static_cast<AbstractObjectRecycler *>(&GetMessagePool()), back.ItemAt(0).GetItemRecycler());

   // The first two fail on the size word: it is incomplete, or claims 13 bytes where 4 follow. In
   // the third the size fits the 4 bytes, so the refusal comes from reading the message itself.
   const Bytes faults[] = {
      {0x0C, 0, 0},  // size word cut short
      {0x0D, 0, 0, 0, 0x30, 0x30, 0x4D, 0x50},  // size past the end
      {0x04, 0, 0, 0, 0x30, 0x30, 0x4D, 0x51},  // nested message rejected
   };
   for (const Bytes & f : faults) EXPECT_EQ(B_ERROR, UnflattenFrom(back, f));
}

// The size is 0 although the array holds a tag, so a caller that sizes by it has nothing to write.
// Calling Flatten all the same raises one assertion; reading fails and leaves the array empty.
TEST(FieldArrayBlocks, TagsAreNeitherWrittenNorRead)
{
   TagDataArray t;
   Add(t, Ref<RefCountable>(new RefCountable));
   EXPECT_EQ(0u, t.FlattenedSize());
   EXPECT_EQ(B_ERROR, UnflattenFrom(t, Bytes({1, 2, 3, 4})));
   EXPECT_EQ(0u, t.GetNumItems());

   testsupport::AssertionRecorder recorder;
   uint8 byte = 0;
   const std::string printed = CapturedStdout([&] { t.Flatten(&byte); });
   EXPECT_EQ(1, recorder.Count());
   EXPECT_NE(
      std::string::npos, printed.find("norvex::Message::TagDataArray:Flatten()  This method should never be called!"));

   PointerDataArray p;
   void * ptr = &p;
   Add(p, ptr);
   // The block has the exact size of one pointer and is still refused, and the pointer already
   // held is dropped: an address means nothing outside the process that wrote it.
   EXPECT_EQ(B_ERROR, UnflattenFrom(p, Bytes(sizeof(void *), 0)));
   EXPECT_EQ(0u, p.GetNumItems());
}

// ---- Clones -------------------------------------------------------------------------------

TEST(FieldArrayClone, CopiesValuesAndSharesReferences)
{
   StringDataArray s;
   Add(s, String("a long text that lives on the heap"));
   AbstractDataArray * sc = s.Clone();
   ASSERT_NE(nullptr, sc);
   EXPECT_EQ(FlattenOf(s), FlattenOf(*sc));
   delete sc;

   ByteBufferDataArray b(0x11223344);
   Ref<FlatCountable> buf = BufferOf({1});
   Add(b, buf);
   AbstractDataArray * bc = b.Clone();
   ASSERT_NE(nullptr, bc);
   EXPECT_EQ(0x11223344u, bc->TypeCode());
   EXPECT_EQ(buf(), static_cast<ByteBufferDataArray *>(bc)->ItemAt(0)());
   // One reference is buf, one the item in b and one the item in the clone, which points to the
   // same object; deleting the clone gives back its own, leaving 2.
   EXPECT_EQ(3, buf()->GetRefCount());
   delete bc;
   EXPECT_EQ(2, buf()->GetRefCount());

   RectDataArray r;
   Add(r, Rect(1, 2, 3, 4));
   AbstractDataArray * rc = r.Clone();
   ASSERT_NE(nullptr, rc);
   EXPECT_EQ(TYPE_RECT, rc->TypeCode());
   EXPECT_EQ(FlattenOf(r), FlattenOf(*rc));
   delete rc;
}

// The number given to ScopedAllocationFailure picks the allocation that fails. The first is the
// clone object itself; the second is storage for its content. Either way Clone returns null, and
// the location in the report tells which step failed. The source is filled beforehand, outside the
// failing scope, so its own allocations are not counted.
TEST(FieldArrayClone, OutOfMemoryGivesNullWithAReport)
{
   Int32DataArray a;
   Add(a, int32(1));
   std::string printed = CapturedStdout([&] {
      ScopedAllocationFailure fail(1);
      EXPECT_EQ(nullptr, a.Clone());
   });
   EXPECT_TRUE(IsOneOutOfMemoryLine(printed, "message/Message")) << printed;

   // A copy of the values that comes out short is no clone either.
   for (int i = 0; i < 4; i++) Add(a, int32(i));
   printed = CapturedStdout([&] {
      ScopedAllocationFailure fail(2);  // the clone's heap ring
      EXPECT_EQ(nullptr, a.Clone());
   });
   EXPECT_TRUE(IsOneOutOfMemoryLine(printed, "util/Queue")) << printed;

   StringDataArray s;
   // A single item needs no heap ring in the clone, so the second allocation is the one for this
   // long text.
   Add(s, String("a text long enough to need the heap"));
   printed = CapturedStdout([&] {
      ScopedAllocationFailure fail(2);  // the copy of the text
      EXPECT_EQ(nullptr, s.Clone());
   });
   EXPECT_TRUE(IsOneOutOfMemoryLine(printed, "util/String")) << printed;
}

// ---- Print formats ------------------------------------------------------------------------

TEST(FieldArrayPrint, PrimitiveValues)
{
   Int32DataArray i32;
   Add(i32, int32(7));
   // Items are printed four columns in from the indent given, here 2 + 4 = 6 spaces; a negative
   // indent counts as 0.
   EXPECT_EQ("      0. [7]\n", CapturedStdout([&] { i32.PrintToStream(false, 2); }));

   BoolDataArray b;
   Add(b, true);
   Add(b, false);
   Int8DataArray i8;
   Add(i8, int8(-8));
   Int16DataArray i16;
   Add(i16, int16(-16));
   Int64DataArray i64;
   Add(i64, int64(-1234567890123LL));
   FloatDataArray f;
   Add(f, 1.5f);
   DoubleDataArray d;
   Add(d, -0.25);
   EXPECT_EQ("    0. [1]\n    1. [0]\n", CapturedStdout([&] { b.PrintToStream(false, 0); }));
   EXPECT_EQ("    0. [-8]\n", CapturedStdout([&] { i8.PrintToStream(false, 0); }));
   EXPECT_EQ("    0. [-16]\n", CapturedStdout([&] { i16.PrintToStream(false, 0); }));
   EXPECT_EQ("    0. [-1234567890123]\n", CapturedStdout([&] { i64.PrintToStream(false, 0); }));
   EXPECT_EQ("    0. [1.500000]\n", CapturedStdout([&] { f.PrintToStream(false, 0); }));
   EXPECT_EQ("    0. [-0.250000]\n", CapturedStdout([&] { d.PrintToStream(false, 0); }));
   EXPECT_EQ("    0. [-0.250000]\n", CapturedStdout([&] { d.PrintToStream(false, -5); }));  // no negative indent

   PointerDataArray p;
   void * ptr = reinterpret_cast<void *>(0x1234);
   Add(p, ptr);
   char expected[64];
   // The text of %p differs between platforms, so the expected line is built with the same
   // conversion.
   snprintf(expected, sizeof(expected), "    0. [%p]\n", ptr);
   EXPECT_EQ(expected, CapturedStdout([&] { p.PrintToStream(false, 0); }));
}

TEST(FieldArrayPrint, AHugeDoubleIsPrintedWhole)
{
   DoubleDataArray d;
   Add(d, -1.7976931348623157e308);
   // The value is the lowest finite double: a sign, 309 digits, a point and 6 decimals make 317
   // characters, which 400 holds with the zero byte.
   char whole[400];
   snprintf(whole, sizeof(whole), "%lf", -1.7976931348623157e308);
   EXPECT_EQ(std::string("    0. [") + whole + "]\n", CapturedStdout([&] { d.PrintToStream(false, 0); }));
}

TEST(FieldArrayPrint, StringsPointsRectsAndTags)
{
   StringDataArray s;
   Add(s, String("hello"));
   EXPECT_EQ("    0. [hello]\n", CapturedStdout([&] { s.PrintToStream(false, 0); }));

   PointDataArray p;
   Add(p, Point(1.0f, 2.0f));
   EXPECT_EQ("        0. Point: 1.000000 2.000000\n", CapturedStdout([&] { p.PrintToStream(false, 4); }));

   RectDataArray r;
   Add(r, Rect());
   EXPECT_EQ("    0. Rect: leftTop=(0.000000,0.000000) rightBottom=(-1.000000,-1.000000)\n",
      CapturedStdout([&] { r.PrintToStream(false, 0); }));

   TagDataArray t;
   Ref<RefCountable> tag(new RefCountable);
   Add(t, tag);
   char expected[64];
   snprintf(expected, sizeof(expected), "    0. %p\n", static_cast<void *>(tag()));
   EXPECT_EQ(expected, CapturedStdout([&] { t.PrintToStream(false, 0); }));
}

// Printing 12 bytes shows ten and then "...", while exactly ten are shown without it. An empty
// buffer has no byte list but keeps the space after its size. Null references are printed and
// numbered, although Flatten leaves them out, so the printed indexes match those of ItemAt.
TEST(FieldArrayPrint, ByteBuffersShowAtMostTenBytes)
{
   ByteBufferDataArray a(TYPE_RAW);
   Add(a, BufferOf({0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0xff}));
   Add(a, BufferOf({0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0xab}));
   Add(a, BufferOf({}));
   a.AddDataItem(nullptr, sizeof(Ref<FlatCountable>));
   Add(a, Ref<FlatCountable>(new Message(1)));  // another flattenable: its flattened bytes
   EXPECT_EQ("    0. [flattenedSize=12] [00 01 02 03 04 05 06 07 08 09 ...]\n"
             "    1. [flattenedSize=10] [10 11 12 13 14 15 16 17 18 ab]\n"
             "    2. [flattenedSize=0] \n"
             "    3. [NULL]\n"
             "    4. [flattenedSize=12] [30 30 4d 50 01 00 00 00 00 00 ...]\n",
      CapturedStdout([&] { a.PrintToStream(false, 0); }));
}

// The inner message takes 30 bytes: 12 for the header, 4 + 2 for the name "x" with its length and
// zero byte, 4 for the type, 4 for the data size and 4 for the int32. Without recursion each
// message gets a one-line summary; with it the full message follows, indented further, before the
// next item.
TEST(FieldArrayPrint, NestedMessagesWithAndWithoutRecursion)
{
   MessageDataArray m;
   Ref<Message> inner(new Message(0x41424344));
   EXPECT_EQ(B_NO_ERROR, inner()->AddInt32("x", 1));
   Add(m, inner);
   m.AddDataItem(nullptr, sizeof(Ref<Message>));
   EXPECT_EQ("      0. [what='ABCD' (1094861636/0x41424344), flattenedSize=30, numFields=1]\n"
             "      1. [NULL]\n",
      CapturedStdout([&] { m.PrintToStream(false, 2); }));

   char self[64];
   // The recursive print shows the address of the message, which changes from run to run, so it is
   // taken from inner, the same object the array refers to.
   snprintf(self, sizeof(self), "%p", static_cast<void *>(inner()));
   EXPECT_EQ("      0. [what='ABCD' (1094861636/0x41424344), flattenedSize=30, numFields=1]\n"
             "     Message:  this=" +
         std::string(self) +
         ", what='ABCD' (1094861636/0x41424344), entryCount=1, flatSize=30\n"
         "       Entry: Name=[x], GetNumItems()=1, TypeCode()='LONG' (1280265799) flatSize=4\n"
         "         0. [1]\n"
         "      1. [NULL]\n",
      CapturedStdout([&] { m.PrintToStream(true, 2); }));
}
