#include <gtest/gtest.h>

#include <math.h>
#include <string>
#include <vector>

#include "norvex/support/Flattenable.h"
#include "tests/support/CaptureStdout.h"
#include "tests/support/FailingAllocator.h"
#include "tests/support/FlatBytes.h"
#include "tests/support/LogText.h"

using namespace norvex;
using testsupport::Bytes;
using testsupport::CapturedStdout;

namespace {

// Sizes the buffer to exactly FlattenedSize, with no guard byte, so that whole results can be
// compared with a literal.
template <class F> Bytes Flattened(const F & f)
{
   Bytes out(f.FlattenedSize());
   f.Flatten(out.data());
   return out;
}

// A flattenable of any size and type code that counts its flattens and remembers what it was
// last unflattened from.
class Blob : public Flattenable {
public:
   Blob(uint32 code, uint32 size, bool accept = true) : _code(code), _bytes(size), _accept(accept)
   {
      for (uint32 i = 0; i < size; i++) _bytes[i] = static_cast<uint8>(i * 7 + 1);
   }
   bool IsFixedSize() const override { return false; }
   uint32 TypeCode() const override { return _code; }
   uint32 FlattenedSize() const override { return static_cast<uint32>(_bytes.size()); }
   void Flatten(uint8 * buffer) const override
   {
      _flattens++;
      if (!_bytes.empty()) memcpy(buffer, _bytes.data(), _bytes.size());
   }
   status_t Unflatten(const uint8 * buffer, uint32 size) override
   {
      _unflattens++;
      if (!_accept) return B_ERROR;
      _bytes.assign(buffer, buffer + size);
      return B_NO_ERROR;
   }

   uint32 _code;
   Bytes _bytes;
   bool _accept;
   // Mutable because Flatten is const and still has to count its calls.
   mutable int _flattens = 0;
   int _unflattens = 0;
};

}  // namespace

TEST(ByteOrder, WordsAreWrittenLeastSignificantByteFirst)
{
   uint8 b[8];
   WriteLE32(b, 0x04030201u);
   EXPECT_EQ((Bytes{0x01, 0x02, 0x03, 0x04}), Bytes(b, b + 4));
   // TYPE_MESSAGE is 0x4D534747, the letters M S G G from the top byte down, so in memory the two
   // G bytes (0x47) come first and M (0x4D) last.
   WriteLE32(b, TYPE_MESSAGE);
   EXPECT_EQ((Bytes{0x47, 0x47, 0x53, 0x4D}), Bytes(b, b + 4));
   WriteLE16(b, 0xBEEF);
   EXPECT_EQ((Bytes{0xEF, 0xBE}), Bytes(b, b + 2));
   WriteLE64(b, 0x0807060504030201ull);
   EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 6, 7, 8}), Bytes(b, b + 8));
   WriteLEInt32(b, -2);
   EXPECT_EQ((Bytes{0xFE, 0xFF, 0xFF, 0xFF}), Bytes(b, b + 4));
   // -1.0f has the bit pattern 0xBF800000, which puts the sign and exponent bytes at the end.
   WriteLEFloat(b, -1.0f);
   EXPECT_EQ((Bytes{0x00, 0x00, 0x80, 0xBF}), Bytes(b, b + 4));
   WriteLEDouble(b, 1.0);
   EXPECT_EQ((Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}), Bytes(b, b + 8));
}

TEST(ByteOrder, ReadersInvertWritersAtUnalignedAddresses)
{
   uint8 raw[16];
   uint8 * odd = raw + 1;
   const uint8 word[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
   memcpy(odd, word, sizeof(word));
   EXPECT_EQ(0x0201u, ReadLE16(odd));
   EXPECT_EQ(0x04030201u, ReadLE32(odd));
   EXPECT_EQ(0x8807060504030201ull, ReadLE64(odd));
   EXPECT_EQ(static_cast<int64>(0x8807060504030201ull), ReadLEInt64(odd));

   const int16 s16[] = {0, 1, -1, 32767, -32768};
   for (int16 v : s16)
   {
      WriteLEInt16(odd, v);
      EXPECT_EQ(v, ReadLEInt16(odd));
   }
   const int32 s32[] = {0, 1, -1, 2147483647, -2147483647 - 1};
   for (int32 v : s32)
   {
      WriteLEInt32(odd, v);
      EXPECT_EQ(v, ReadLEInt32(odd));
   }
   const int64 s64[] = {0, -1, 9223372036854775807LL, -9223372036854775807LL - 1};
   for (int64 v : s64)
   {
      WriteLEInt64(odd, v);
      EXPECT_EQ(v, ReadLEInt64(odd));
   }
   const float f[] = {0.0f, -0.0f, 1.5f, -2.5e-38f, 3.4e38f, INFINITY};
   for (float v : f)
   {
      WriteLEFloat(odd, v);
      const float r = ReadLEFloat(odd);
      EXPECT_EQ(0, memcmp(&v, &r, 4)) << v;  // bit for bit: -0.0 keeps its sign
   }
   const double d[] = {0.0, -1.0, 1e-300, 1.7e308};
   for (double v : d)
   {
      WriteLEDouble(odd, v);
      EXPECT_EQ(v, ReadLEDouble(odd));
   }
   WriteLEFloat(odd, NAN);
   EXPECT_TRUE(isnan(ReadLEFloat(odd)));
}

TEST(TypeCodes, CodesSpellTheirLettersMostSignificantFirst)
{
   const struct {
      uint32 code;
      const char * letters;
   } cases[] = {
      {TYPE_ANY, "ANYT"},
      {TYPE_BOOL, "BOOL"},
      {TYPE_INT8, "BYTE"},
      {TYPE_INT16, "SHRT"},
      {TYPE_INT32, "LONG"},
      {TYPE_INT64, "LLNG"},
      {TYPE_FLOAT, "FLOT"},
      {TYPE_DOUBLE, "DBLE"},
      {TYPE_POINTER, "PNTR"},
      {TYPE_POINT, "BPNT"},
      {TYPE_RECT, "RECT"},
      {TYPE_STRING, "CSTR"},
      {TYPE_MESSAGE, "MSGG"},
      {TYPE_TAG, "MTAG"},
      {TYPE_RAW, "RAWT"},
   };
   for (const auto & c : cases)
   {
      const char * l = c.letters;
      EXPECT_EQ(MakeTypeCode(l[0], l[1], l[2], l[3]), c.code) << l;
   }
   EXPECT_EQ(0x4D534747u, TYPE_MESSAGE);
   EXPECT_EQ(0x52415754u, TYPE_RAW);
}

TEST(Point, FlattensXThenYAsLittleEndianFloats)
{
   Point p;
   EXPECT_EQ(Bytes(8, 0), Flattened(p));
   p.x() = 1.0f;
   p.y() = -2.5f;
   EXPECT_EQ((Bytes{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0}), Flattened(p));
   EXPECT_TRUE(p.IsFixedSize());
   EXPECT_EQ(TYPE_POINT, p.TypeCode());
   EXPECT_EQ(8u, p.FlattenedSize());
}

TEST(Point, UnflattenNeedsEightBytesAndIgnoresTheRest)
{
   // The four trailing 0xFF bytes would turn a coordinate into NaN if they were read as part of
   // the point.
   const Bytes twelve = {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF};
   Point p(3.0f, 4.0f);
   // One byte short must fail before either coordinate is written, so the 3 and 4 given at
   // construction are still there.
   EXPECT_EQ(B_ERROR, p.Unflatten(twelve.data(), 7));
   EXPECT_EQ(3.0f, p.x());
   EXPECT_EQ(4.0f, p.y());
   EXPECT_EQ(B_NO_ERROR, p.Unflatten(twelve.data(), 12));
   EXPECT_EQ(1.0f, p.x());
   EXPECT_EQ(-2.5f, p.y());
}

TEST(Rect, NewRectIsZeroZeroMinusOneMinusOne)
{
   Rect r;
   EXPECT_EQ((Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x80, 0xBF, 0x00, 0x00, 0x80, 0xBF}), Flattened(r));
   EXPECT_EQ(0.0f, r.left());
   EXPECT_EQ(-1.0f, r.bottom());
   EXPECT_EQ(TYPE_RECT, r.TypeCode());
   EXPECT_TRUE(r.IsFixedSize());
}

TEST(Rect, SetOrderAndRoundTrip)
{
   Rect r;
   r.Set(1.0f, 2.0f, 3.0f, -2.5f);
   EXPECT_EQ(1.0f, r[0]);
   EXPECT_EQ(2.0f, r[1]);
   EXPECT_EQ(3.0f, r[2]);
   EXPECT_EQ(-2.5f, r[3]);
   const Bytes flat = Flattened(r);
   EXPECT_EQ(
      (Bytes{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x40, 0x40, 0x00, 0x00, 0x20, 0xC0}), flat);

   Rect back;
   EXPECT_EQ(B_ERROR, back.Unflatten(flat.data(), 15));
   EXPECT_EQ(-1.0f, back.right());
   EXPECT_EQ(B_NO_ERROR, back.Unflatten(flat.data(), 16));
   EXPECT_EQ(Flattened(r), Flattened(back));
}

TEST(PointAndRect, PrintToStreamTexts)
{
   Point p(1.5f, -2.0f);
   EXPECT_EQ("Point: 1.500000 -2.000000\n", CapturedStdout([&] { p.PrintToStream(); }));
   Rect r;
   EXPECT_EQ("Rect: leftTop=(0.000000,0.000000) rightBottom=(-1.000000,-1.000000)\n",
      CapturedStdout([&] { r.PrintToStream(); }));
}

TEST(PointAndRect, AssignmentCopiesEveryComponent)
{
   Point p(1.0f, 2.0f), q;
   q = p;
   EXPECT_EQ(2.0f, q.y());
   Rect r(1, 2, 3, 4), s;
   s = r;
   EXPECT_EQ(Flattened(r), Flattened(s));
}

TEST(Flattenable, DefaultAllowsOwnTypeAndRaw)
{
   Point p;
   EXPECT_TRUE(p.AllowsTypeCode(TYPE_POINT));
   EXPECT_TRUE(p.AllowsTypeCode(TYPE_RAW));
   EXPECT_FALSE(p.AllowsTypeCode(TYPE_RECT));
   // TYPE_ANY is no wildcard here: the default accepts the object's own code and TYPE_RAW.
   EXPECT_FALSE(p.AllowsTypeCode(TYPE_ANY));
}

TEST(Flattenable, CopyBetweenMismatchedTypesFailsAndChangesNothing)
{
   Point p(1.0f, 2.0f);
   Rect r(5, 6, 7, 8);
   // Compared as bytes afterwards, so a change to any of the four components would be noticed
   // after both failed copies.
   const Bytes before = Flattened(r);
   EXPECT_EQ(B_ERROR, r.CopyFrom(p));
   EXPECT_EQ(B_ERROR, p.CopyTo(r));
   EXPECT_EQ(before, Flattened(r));
}

TEST(Flattenable, CopyBetweenSameTypesGoesThroughTheBytes)
{
   Point a(1.0f, 2.0f), b, c;
   EXPECT_EQ(B_NO_ERROR, b.CopyFrom(a));
   EXPECT_EQ(2.0f, b.y());
   EXPECT_EQ(B_NO_ERROR, a.CopyTo(c));
   EXPECT_EQ(1.0f, c.x());
}

TEST(Flattenable, CopyFromRawDataUnflattensTheRawBytes)
{
   // What decides is the type code that the source reports, not its class: a Blob reporting
   // TYPE_RAW is accepted by a Point.
   Blob raw(TYPE_RAW, 8);
   raw._bytes = {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0};
   Point p;
   EXPECT_EQ(B_NO_ERROR, p.CopyFrom(raw));
   EXPECT_EQ(1.0f, p.x());
   EXPECT_EQ(-2.5f, p.y());

   // The raw type passes the type check, so the failure comes from Point::Unflatten, which needs
   // eight bytes; x keeps its value from the first copy.
   Blob shortRaw(TYPE_RAW, 7);
   EXPECT_EQ(B_ERROR, p.CopyFrom(shortRaw));
   EXPECT_EQ(1.0f, p.x());
}

TEST(Flattenable, CopyToTheSameObjectDoesNotFlatten)
{
   Blob b(TYPE_RAW, 4);
   EXPECT_EQ(B_NO_ERROR, b.CopyTo(b));
   EXPECT_EQ(B_NO_ERROR, b.CopyFrom(b));
   // Zero counts prove that copying onto itself succeeds without doing any work, rather than by
   // rewriting equal bytes.
   EXPECT_EQ(0, b._flattens);
   EXPECT_EQ(0, b._unflattens);
}

TEST(Flattenable, CopyPassesOnTheUnflattenResult)
{
   Blob source(TYPE_RAW, 4);
   Blob refusing(TYPE_RAW, 0, false);
   EXPECT_EQ(B_ERROR, source.CopyTo(refusing));
   // A count of one shows that the error came from Unflatten itself and not from an earlier type
   // check.
   EXPECT_EQ(1, refusing._unflattens);
}

TEST(Flattenable, CopiesUpTo256BytesUseNoHeapAndLargerOnesUseExactlyOneBlock)
{
   for (uint32 size : {0u, 1u, 255u, 256u, 257u, 4000u})
   {
      Blob from(TYPE_RAW, size), to(TYPE_RAW, 0), back(TYPE_RAW, 0);
      const uint64_t allocations = testsupport::CountAllocations([&] {
         EXPECT_EQ(B_NO_ERROR, from.CopyTo(to));
         EXPECT_EQ(B_NO_ERROR, back.CopyFrom(from));
      });
      EXPECT_EQ(size > 256 ? 2u : 0u, allocations) << size;
      EXPECT_EQ(from._bytes, to._bytes) << size;
      EXPECT_EQ(from._bytes, back._bytes) << size;
   }
}

TEST(Flattenable, OutOfMemoryInACopyIsReportedAndLeavesTheDestination)
{
   for (int direction = 0; direction < 2; direction++)
   {
      Blob from(TYPE_RAW, 300), to(TYPE_RAW, 3);
      const Bytes before = to._bytes;
      std::string printed = CapturedStdout([&] {
         testsupport::ScopedAllocationFailure fail(1);
         EXPECT_EQ(B_ERROR, direction ? to.CopyFrom(from) : from.CopyTo(to));
         EXPECT_TRUE(fail.Delivered());
      });
      printed = testsupport::WithoutPreambleTimes(printed);
      EXPECT_EQ(0u, printed.find("[C] ERROR--OUT OF MEMORY!  (support/Flattenable:")) << printed;
      EXPECT_EQ(')', printed[printed.size() - 2]);
      EXPECT_EQ(0, to._unflattens);
      EXPECT_EQ(before, to._bytes);
   }
}

TEST(Flattenable, ReadDataChecksTheBlockFitsBeforeReading)
{
   const uint8 source[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
   const struct {
      uint32 length, offset, block;
      bool ok;
   } cases[] = {
      {10, 6, 4, true},
      {9, 6, 4, false},
      {10, 10, 0, true},
      {10, 11, 0, false},
      {10, 0xFFFFFFFFu, 4, false},
      {10, 4, 0xFFFFFFFEu, false},
      {0, 0, 0, true},
      {4, 0, 4, true},
   };
   for (const auto & c : cases)
   {
      uint8 dest[4] = {0xAA, 0xAA, 0xAA, 0xAA};
      uint32 offset = c.offset;
      const status_t expected = c.ok ? B_NO_ERROR : B_ERROR;
      EXPECT_EQ(expected, Flattenable::ReadData(source, c.length, &offset, dest, c.block))
         << c.length << " " << c.offset << " " << c.block;
      if (c.ok)
      {
         EXPECT_EQ(c.offset + c.block, offset);
         if (c.block == 4)
         {
            EXPECT_EQ(0, memcmp(dest, source + c.offset, 4));
         }
      }
      else
      {
         EXPECT_EQ(c.offset, offset);
         EXPECT_EQ(0xAA, dest[0]);
      }
   }
}

TEST(Flattenable, WriteDataAppendsAtTheOffset)
{
   uint8 dest[8] = {};
   uint32 offset = 0;
   const uint32 a = 0x11111111u, b = 0x22222222u;
   Flattenable::WriteData(dest, &offset, &a, 4);
   // Only three of the four bytes are taken, so the offset ends at 4 + 3 = 7 and the eighth byte
   // stays zero.
   Flattenable::WriteData(dest, &offset, &b, 3);
   EXPECT_EQ(7u, offset);
   EXPECT_EQ((Bytes{0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0}), Bytes(dest, dest + 8));
}

TEST(Helpers, NorvexMinReturnsTheSecondWhenEqual)
{
   const int a = 3, b = 3, c = 2;
   // Addresses are compared because equal values cannot tell which argument was returned; this
   // also needs norvexMin to return a reference and not a copy.
   EXPECT_EQ(&b, &norvexMin(a, b));
   EXPECT_EQ(&c, &norvexMin(a, c));
   EXPECT_EQ(&c, &norvexMin(c, a));
}

TEST(Helpers, CopyInAndOutWorkAtUnalignedAddresses)
{
   uint8 raw[12] = {};
   const double d = 1234.5;
   // The double fills raw[3] to raw[10], so raw[2] and raw[11] act as guards on either side.
   norvexCopyOut(raw + 3, d);
   double back = 0;
   norvexCopyIn(back, raw + 3);
   EXPECT_EQ(d, back);
   EXPECT_EQ(0, raw[2]);
   EXPECT_EQ(0, raw[11]);
}

TEST(Helpers, TupleStartsZeroAndResets)
{
   Tuple<4, float> t;
   for (uint32 i = 0; i < 4; i++) EXPECT_EQ(0.0f, t[i]);
   t[2] = 5.0f;
   Tuple<4, float> u;
   u = t;
   EXPECT_EQ(5.0f, u[2]);
   u.Reset();
   EXPECT_EQ(0.0f, u[2]);
   // Reading through a const reference exercises the const form of the index operator, and shows
   // that resetting u left t alone.
   const Tuple<4, float> & ct = t;
   EXPECT_EQ(5.0f, ct[2]);
}
