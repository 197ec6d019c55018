/*
 * Checks what ByteBuffer promises about its bytes, its size and who owns its array, and what is
 * left after an allocation fails. BytesOf and FlattenedBytes turn a buffer or another Flattenable
 * into Bytes, so that the tests compare whole contents. The out-of-memory tests share one pattern:
 * a ScopedAllocationFailure lives only inside a CapturedStdout lambda, and the buffer is examined
 * after it ends. The outcome differs by call: SetNumBytes and CopyFrom keep the old bytes, while
 * SetBuffer with copy and assignment leave the buffer empty.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "norvex/support/TypeCodes.h"
#include "norvex/util/ByteBuffer.h"
#include "norvex/util/String.h"
#include "tests/support/CaptureStdout.h"
#include "tests/support/FailingAllocator.h"
#include "tests/support/FlatBytes.h"
#include "tests/support/LogText.h"

using namespace norvex;
using testsupport::Bytes;
using testsupport::CapturedStdout;
using testsupport::ScopedAllocationFailure;

namespace {

Bytes BytesOf(const ByteBuffer & b)
{
   return (b.GetNumBytes() == 0) ? Bytes() : Bytes(b.GetBuffer(), b.GetBuffer() + b.GetNumBytes());
}

// Flatten is skipped for size 0, where data() may be null.
Bytes FlattenedBytes(const Flattenable & f)
{
   Bytes ret(f.FlattenedSize());
   if (!ret.empty()) f.Flatten(ret.data());
   return ret;
}

// True when the text is exactly one out-of-memory report from util/ByteBuffer.
bool IsByteBufferOutOfMemoryLine(const std::string & out)
{
   // The source line number is left open, but regex_match needs the whole text to fit, so a second
   // report or extra output fails.
   static const std::regex line("\\[C\\] ERROR--OUT OF MEMORY!  \\(util/ByteBuffer:[0-9]+\\)\n");
   return std::regex_match(testsupport::WithoutPreambleTimes(out), line);
}

const uint8 kOneToFour[] = {1, 2, 3, 4};

TEST(ByteBuffer, NewEmptyBufferHasNoDataAndFlattensToNothing)
{
   ByteBuffer b;
   EXPECT_EQ(0u, b.GetNumBytes());
   EXPECT_EQ(nullptr, b.GetBuffer());
   EXPECT_EQ(nullptr, b());
   EXPECT_EQ(0u, b.FlattenedSize());
   EXPECT_FALSE(b.IsFixedSize());
   EXPECT_EQ(TYPE_RAW, b.TypeCode());
   // Flattening an empty buffer must leave the caller's memory alone: the four nines stay.
   uint8 guard[4] = {9, 9, 9, 9};
   b.Flatten(guard);
   EXPECT_EQ(Bytes(4, 9), Bytes(guard, guard + 4));
   EXPECT_EQ(0u, testsupport::CountAllocations([] { ByteBuffer e; }));
}

TEST(ByteBuffer, ConstructorCopiesOrSizes)
{
   ByteBuffer copied(4, kOneToFour, true);
   EXPECT_EQ(Bytes({1, 2, 3, 4}), BytesOf(copied));
   EXPECT_NE(kOneToFour, copied.GetBuffer());
   EXPECT_EQ(Bytes({1, 2, 3, 4}), FlattenedBytes(copied));

   // A null source with the copy flag gives an array of that size; only its size and presence are
   // checked, as its bytes are unspecified.
   ByteBuffer sized(5, nullptr, true);
   EXPECT_EQ(5u, sized.GetNumBytes());
   EXPECT_NE(nullptr, sized.GetBuffer());
}

TEST(ByteBuffer, SetNumBytesResizesKeepingWhatIsAskedFor)
{
   struct Case {
      uint32 newSize;
      bool retain;
      Bytes expectPrefix;
   };
   const Case cases[] = {
      {2, true, {1, 2}},
      {6, true, {1, 2, 3, 4}},  // followed by two unspecified bytes
      {4, false, {1, 2, 3, 4}},  // same size: nothing changes, even without retain
      {4, true, {1, 2, 3, 4}},
   };
   for (const Case & c : cases)
   {
      ByteBuffer b(4, kOneToFour, true);
      const uint8 * before = b.GetBuffer();
      ASSERT_EQ(B_NO_ERROR, b.SetNumBytes(c.newSize, c.retain));
      ASSERT_EQ(c.newSize, b.GetNumBytes());
      EXPECT_EQ(c.expectPrefix, Bytes(b.GetBuffer(), b.GetBuffer() + c.expectPrefix.size())) << "to " << c.newSize;
      if (c.newSize == 4)
      {
         EXPECT_EQ(before, b.GetBuffer()) << "same size keeps the very array";
      }
   }

   ByteBuffer b(4, kOneToFour, true);
   // Size 0 gives up the array even with retain set, and the buffer can be sized again from there.
   EXPECT_EQ(B_NO_ERROR, b.SetNumBytes(0, true));
   EXPECT_EQ(0u, b.GetNumBytes());
   EXPECT_EQ(nullptr, b.GetBuffer());
   EXPECT_EQ(B_NO_ERROR, b.SetNumBytes(3, false));
   EXPECT_EQ(3u, b.GetNumBytes());
}

TEST(ByteBuffer, SetNumBytesOutOfMemoryLeavesBufferAsItWas)
{
   ByteBuffer b(4, kOneToFour, true);
   const uint8 * before = b.GetBuffer();
   status_t ret = B_NO_ERROR;
   const std::string out = CapturedStdout([&] {
      // The first allocation after this line fails, and the scope ends with the lambda, before the
      // checks below allocate anything.
      ScopedAllocationFailure fail(1);
      ret = b.SetNumBytes(8, true);
   });
   EXPECT_EQ(B_ERROR, ret);
   EXPECT_TRUE(IsByteBufferOutOfMemoryLine(out)) << out;
   EXPECT_EQ(before, b.GetBuffer());
   EXPECT_EQ(Bytes({1, 2, 3, 4}), BytesOf(b));
}

TEST(ByteBuffer, SetBufferWithCopyReplacesTheBytes)
{
   ByteBuffer b(2, kOneToFour, true);
   ASSERT_EQ(B_NO_ERROR, b.SetBuffer(4, kOneToFour, true));
   EXPECT_EQ(Bytes({1, 2, 3, 4}), BytesOf(b));
   ASSERT_EQ(B_NO_ERROR, b.SetBuffer(3, nullptr, true));
   EXPECT_EQ(3u, b.GetNumBytes()) << "a null source gives the size with unspecified bytes";
   ASSERT_EQ(B_NO_ERROR, b.SetBuffer(0, kOneToFour, true));
   EXPECT_EQ(nullptr, b.GetBuffer());
}

TEST(ByteBuffer, SetBufferMayCopyFromItsOwnBytes)
{
   // The source lies inside the array that is being replaced: it must be read before release.
   const uint8 eight[] = {1, 2, 3, 4, 5, 6, 7, 8};
   ByteBuffer b(8, eight, true);
   // Offset 4 of the eight bytes holds the value 5, so three bytes from there are 5, 6, 7.
   ASSERT_EQ(B_NO_ERROR, b.SetBuffer(3, b.GetBuffer() + 4, true));
   EXPECT_EQ(Bytes({5, 6, 7}), BytesOf(b));

   ByteBuffer whole(4, kOneToFour, true);
   ASSERT_EQ(B_NO_ERROR, whole.Unflatten(whole.GetBuffer(), whole.GetNumBytes()));
   EXPECT_EQ(Bytes({1, 2, 3, 4}), BytesOf(whole));
}

TEST(ByteBuffer, SetBufferWithCopyOutOfMemoryLeavesBufferEmpty)
{
   // Whether the source is foreign or the buffer's own bytes, a failed copy leaves size 0 and null
   // data, not the old four bytes.
   for (bool ownBytes : {false, true})
   {
      ByteBuffer b(4, kOneToFour, true);
      const uint8 * source = ownBytes ? b.GetBuffer() + 1 : kOneToFour;
      status_t ret = B_NO_ERROR;
      const std::string out = CapturedStdout([&] {
         ScopedAllocationFailure fail(1);
         ret = b.SetBuffer(3, source, true);
      });
      EXPECT_EQ(B_ERROR, ret);
      EXPECT_TRUE(IsByteBufferOutOfMemoryLine(out)) << out;
      EXPECT_EQ(0u, b.GetNumBytes());
      EXPECT_EQ(nullptr, b.GetBuffer());
   }
}

TEST(ByteBuffer, SetBufferWithoutCopyAdoptsTheArray)
{
   uint8 * mine = new uint8[3]{7, 8, 9};
   ByteBuffer b;
   // mine was allocated before counting began, so 0 means that the buffer took the pointer itself
   // and made no copy.
   const uint64_t allocations =
      testsupport::CountAllocations([&] { EXPECT_EQ(B_NO_ERROR, b.SetBuffer(3, mine, false)); });
   EXPECT_EQ(0u, allocations);
   EXPECT_EQ(mine, b.GetBuffer());
   EXPECT_EQ(Bytes({7, 8, 9}), BytesOf(b));
   b.Clear();  // releases the adopted array (the sanitizer build checks it is freed exactly once)
   EXPECT_EQ(nullptr, b.GetBuffer());

   ByteBuffer owner;
   ASSERT_EQ(B_NO_ERROR, owner.SetBuffer(2, new uint8[2]{1, 2}, false));  // released by the destructor
}

TEST(ByteBuffer, AdoptingEdgeCasesKeepDataNullExactlyWhenEmpty)
{
   ByteBuffer b(4, kOneToFour, true);
   // The refused call still drops the old four bytes.
   EXPECT_EQ(B_ERROR, b.SetBuffer(5, nullptr, false)) << "no array to adopt for five bytes";
   EXPECT_EQ(0u, b.GetNumBytes());
   EXPECT_EQ(nullptr, b.GetBuffer());

   EXPECT_EQ(B_NO_ERROR, b.SetBuffer(0, nullptr, false));
   EXPECT_EQ(nullptr, b.GetBuffer());

   // An array adopted with size 0 is released at once (the sanitizer build would see a leak).
   EXPECT_EQ(B_NO_ERROR, b.SetBuffer(0, new uint8[4], false));
   EXPECT_EQ(nullptr, b.GetBuffer());
   EXPECT_EQ(0u, b.GetNumBytes());

   // Adopting the array the buffer already owns keeps it (no release of what is adopted).
   ByteBuffer own(4, kOneToFour, true);
   uint8 * data = own.GetBuffer();
   // Adopting its own array with size 2 only shortens the recorded size: the pointer stays and the
   // first two bytes remain.
   EXPECT_EQ(B_NO_ERROR, own.SetBuffer(2, data, false));
   EXPECT_EQ(data, own.GetBuffer());
   EXPECT_EQ(Bytes({1, 2}), BytesOf(own));
}

TEST(ByteBuffer, UnflattenCopiesAnyLength)
{
   for (uint32 len : {0u, 1u, 4u, 1000u})
   {
      Bytes src(len);
      // The cast keeps the low byte: i = 37 gives 259, stored as 3.
      for (uint32 i = 0; i < len; i++) src[i] = (uint8) (i * 7);
      // Starting from three bytes, the lengths cover emptying, shrinking and growing.
      ByteBuffer b(3, nullptr, true);
      ASSERT_EQ(B_NO_ERROR, b.Unflatten(src.data(), len));
      EXPECT_EQ(src, BytesOf(b));
   }
}

TEST(ByteBuffer, AllowsEveryTypeCode)
{
   ByteBuffer b;
   for (uint32 code : {TYPE_RAW, TYPE_POINT, TYPE_MESSAGE, TYPE_STRING, 0u, 0xFFFFFFFFu})
      EXPECT_TRUE(b.AllowsTypeCode(code)) << code;
}

TEST(ByteBuffer, CopyingFlattenablesInAndOut)
{
   Point p(1.0f, -2.5f);
   ByteBuffer b;
   ASSERT_EQ(B_NO_ERROR, b.CopyFrom(p));
   // x comes before y, each as a little-endian IEEE float: 1.0f is 0x3F800000 and -2.5f is
   // 0xC0200000.
   EXPECT_EQ(Bytes({0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0}), BytesOf(b));

   Point back;
   ASSERT_EQ(B_NO_ERROR, back.CopyFrom(b));
   EXPECT_EQ(1.0f, back.x());
   EXPECT_EQ(-2.5f, back.y());

   // One byte short of the eight a Point needs; the temporary from BytesOf lives until the
   // constructor has copied from it.
   ByteBuffer seven(7, BytesOf(b).data(), true);
   Point untouched(3.0f, 4.0f);
   EXPECT_EQ(B_ERROR, untouched.CopyFrom(seven));
   EXPECT_EQ(3.0f, untouched.x());

   // Any type flattens in: a rectangle, a string.
   Rect r;
   ASSERT_EQ(B_NO_ERROR, b.CopyFrom(r));
   EXPECT_EQ(FlattenedBytes(r), BytesOf(b));
   String s("hey");
   ASSERT_EQ(B_NO_ERROR, b.CopyFrom(s));
   EXPECT_EQ(FlattenedBytes(s), BytesOf(b));

   // And a buffer copies into another buffer through CopyTo.
   ByteBuffer other;
   ASSERT_EQ(B_NO_ERROR, b.CopyTo(other));
   EXPECT_EQ(BytesOf(b), BytesOf(other));
}

TEST(ByteBuffer, CopyFromOutOfMemoryLeavesBufferAsItWas)
{
   ByteBuffer b(4, kOneToFour, true);
   Point p(1.0f, 2.0f);
   status_t ret = B_NO_ERROR;
   const std::string out = CapturedStdout([&] {
      // A Point flattens to 8 bytes, more than the 4 held, so CopyFrom needs a new array. The old
      // one may be released only once that allocation has succeeded.
      ScopedAllocationFailure fail(1);
      ret = b.CopyFrom(p);
   });
   EXPECT_EQ(B_ERROR, ret);
   EXPECT_TRUE(IsByteBufferOutOfMemoryLine(out)) << out;
   EXPECT_EQ(Bytes({1, 2, 3, 4}), BytesOf(b));
}

TEST(ByteBuffer, AssignmentCopiesAndNeverLeavesAHalfCopy)
{
   ByteBuffer src(4, kOneToFour, true);
   ByteBuffer dst(2, nullptr, true);
   dst = src;
   EXPECT_EQ(Bytes({1, 2, 3, 4}), BytesOf(dst));
   EXPECT_NE(src.GetBuffer(), dst.GetBuffer());

   const uint8 * before = src.GetBuffer();
   ByteBuffer & alias = src;
   // Self-assignment must keep the same array; releasing it before copying would destroy the
   // source.
   src = alias;
   EXPECT_EQ(before, src.GetBuffer());
   EXPECT_EQ(Bytes({1, 2, 3, 4}), BytesOf(src));

   ByteBuffer copy(src);
   EXPECT_EQ(Bytes({1, 2, 3, 4}), BytesOf(copy));
   EXPECT_NE(src.GetBuffer(), copy.GetBuffer());
   EXPECT_EQ(0, copy.GetRefCount()) << "a copy starts with no holders of its own";

   ByteBuffer target(3, kOneToFour, true);
   const std::string out = CapturedStdout([&] {
      // src has 4 bytes and target 3, so the assignment must allocate. After the failure target is
      // empty instead of holding its old three bytes.
      ScopedAllocationFailure fail(1);
      target = src;
   });
   EXPECT_TRUE(IsByteBufferOutOfMemoryLine(out)) << out;
   EXPECT_EQ(0u, target.GetNumBytes());
   EXPECT_EQ(nullptr, target.GetBuffer());
}

TEST(ByteBuffer, ConstructorOutOfMemoryGivesEmptyBuffer)
{
   ByteBuffer * b = nullptr;
   // The object is built in local storage so that the failing first allocation is its byte array;
   // with a plain new it would be the object itself.
   alignas(ByteBuffer) uint8 storage[sizeof(ByteBuffer)];
   (void) CapturedStdout([&] {
      ScopedAllocationFailure fail(1);
      b = new (storage) ByteBuffer(4, kOneToFour, true);
   });
   EXPECT_EQ(0u, b->GetNumBytes());
   EXPECT_EQ(nullptr, b->GetBuffer());
   // Placement new has no matching delete, so the destructor is called by hand.
   b->~ByteBuffer();
}

TEST(ByteBuffer, HeldThroughCountedHandles)
{
   Ref<FlatCountable> flat(new ByteBuffer(4, kOneToFour, true));
   Ref<ByteBuffer> typed(flat.GetGeneric(), true);
   ASSERT_NE(nullptr, typed());
   // Both handles share one count although their types differ: flat and typed each hold the buffer
   // once.
   EXPECT_EQ(2, typed()->GetRefCount());
   EXPECT_EQ(4u, flat()->FlattenedSize());
}

}  // namespace
