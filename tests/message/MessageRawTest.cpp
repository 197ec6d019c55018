// Message operations on raw element bytes and on flattenable objects: adds and prepends of
// byte blocks, byte-buffer fields for codes without a class, flattenable objects stored by
// value or shared, replacing, finding, and round trips of all of it through the flattened form.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "norvex/message/Message.h"
#include "norvex/message/RefDataArrays.h"
#include "tests/support/CaptureStdout.h"
#include "tests/support/FailingAllocator.h"
#include "tests/support/FlatBytes.h"
#include "tests/support/LogText.h"

using namespace norvex;
using testsupport::Bytes;
using testsupport::CapturedStdout;
using testsupport::ScopedAllocationFailure;

namespace {

// Neither code belongs to a framework class, so a field of this type holds byte buffers. All four
// letters of this one are equal, so its flattened bytes read the same in either byte order.
const uint32 CODE_ZZZZ = MakeTypeCode('Z', 'Z', 'Z', 'Z');
const uint32 CODE_BLOB = MakeTypeCode('B', 'L', 'O', 'B');

// Writes the low byte first whatever the host's byte order, because each shift works on the value
// and the cast keeps only the lowest eight bits: 0x04030201 gives 1, 2, 3, 4.
Bytes LE32(uint32 v)
{
   return Bytes{uint8(v), uint8(v >> 8), uint8(v >> 16), uint8(v >> 24)};
}

// Joins the parts in the order given, so an expected block can be spelled out piece by piece, for
// example a count, then a length, then the item's bytes.
Bytes Cat(std::initializer_list<Bytes> parts)
{
   Bytes all;
   for (const Bytes & p : parts) all.insert(all.end(), p.begin(), p.end());
   return all;
}

// Four bytes per value with no count or length in front, which is how a fixed-size field flattens.
// The tests use the same bytes as raw input to AddDataAux and ReplaceData.
Bytes Int32Block(std::initializer_list<int32> values)
{
   Bytes b;
   for (int32 v : values) b = Cat({b, LE32(uint32(v))});
   return b;
}

// The data block the field would be flattened with.
Bytes Block(const Message & m, const char * name)
{
   // TYPE_ANY lets the lookup succeed whatever the field's type is, so callers check the type
   // separately through TypeOf.
   const AbstractDataArray * a = m.GetArray(name, TYPE_ANY);
   // A missing field yields one marker byte instead of an empty vector, so it cannot be mistaken
   // for a field whose block is empty, and the comparison fails instead of dereferencing null.
   if (a == nullptr) return Bytes{0xEE};
   Bytes b(a->FlattenedSize());
   a->Flatten(b.data());
   return b;
}

// Flattened bytes serve as the measure of equality for rectangles and messages throughout these
// tests. The buffer is sized from FlattenedSize() first, since Flatten is given no length and
// relies on the room being there.
Bytes Flat(const Flattenable & f)
{
   Bytes b(f.FlattenedSize());
   f.Flatten(b.data());
   return b;
}

// Gives 0 when GetInfo fails, so a missing field compares unequal to each of the type codes
// tested.
uint32 TypeOf(const Message & m, const char * name)
{
   uint32 type = 0;
   return (m.GetInfo(name, &type) == B_NO_ERROR) ? type : 0;
}

// Copies the bytes out at once, because FindData hands back a pointer instead of filling a
// caller's block. A failed lookup gives the same 0xEE marker as Block.
Bytes FoundData(const Message & m, const char * name, uint32 code, uint32 index)
{
   const void * data = nullptr;
   uint32 n = 0;
   if (m.FindData(name, code, index, &data, &n) != B_NO_ERROR) return Bytes{0xEE};
   const uint8 * p = static_cast<const uint8 *>(data);
   return Bytes(p, p + n);
}

// Changes only the static type of the reference, by way of its generic form. The result refers to
// the same buffer object, which the pointer comparisons on shared references depend on.
Ref<FlatCountable> Counted(const Ref<ByteBuffer> & b)
{
   return Ref<FlatCountable>(b.GetGeneric(), true);
}

Ref<FlatCountable> BufferOf(const Bytes & bytes)
{
   return Counted(GetByteBufferFromPool(uint32(bytes.size()), bytes.data(), true));
}

// A flattenable value of a code without a class of its own: three bytes.
class Triple : public Flattenable {
public:
   // The defaults let a plain "Triple t;" serve as the target of FindFlat, which fills in an
   // object that already exists.
   explicit Triple(uint8 a = 0, uint8 b = 0, uint8 c = 0) : _b{a, b, c} {}
   bool IsFixedSize() const override { return true; }
   uint32 TypeCode() const override { return CODE_ZZZZ; }
   uint32 FlattenedSize() const override { return 3; }
   void Flatten(uint8 * buffer) const override { memcpy(buffer, _b, 3); }
   // Accepts exactly three bytes and leaves _b as it was on any other size, so a successful
   // FindFlat into a Triple also shows that the stored length was right.
   status_t Unflatten(const uint8 * buffer, uint32 size) override
   {
      if (size != 3) return B_ERROR;
      memcpy(_b, buffer, 3);
      return B_NO_ERROR;
   }
   uint8 _b[3];
};

// A flattenable object that claims a code of the framework's own without being of its class.
class Impostor : public FlatCountable {
public:
   // The code is chosen per object, so one class can pose as a point, a string, a message or a
   // type of its own. Refusals must therefore come from checking the object's real class, not its
   // TypeCode().
   explicit Impostor(uint32 code) : _code(code) {}
   bool IsFixedSize() const override { return true; }
   uint32 TypeCode() const override { return _code; }
   // 16 bytes is also the flattened size of a Rect, so for TYPE_RECT the size alone does not give
   // the impostor away.
   uint32 FlattenedSize() const override { return 16; }
   void Flatten(uint8 * buffer) const override { memset(buffer, 0x11, 16); }
   // Reading back always fails. A flattened Impostor can still be recovered after a round trip,
   // but only as the plain bytes 0x11 that it wrote.
   status_t Unflatten(const uint8 *, uint32) override { return B_ERROR; }
   uint32 _code;
};

// Builds one pattern for the whole output: one line per location, in the given order, with any
// line number. regex_match must consume everything, so a missing, extra or reordered report fails.
// The locations go into the pattern unescaped, so they must stay free of regex special characters.
bool IsOutOfMemoryLines(const std::string & printed, const std::vector<std::string> & locations)
{
   std::string pattern;
   for (const std::string & loc : locations) pattern += "\\[C\\] ERROR--OUT OF MEMORY!  \\(" + loc + ":\\d+\\)\n";
   return std::regex_match(testsupport::WithoutPreambleTimes(printed), std::regex(pattern));
}

}  // namespace

// ---- AddDataAux ---------------------------------------------------------------------------

TEST(MessageAddDataAux, BlocksSplitByElementSize)
{
   // nullData is separate from data because a null pointer with a non-zero numBytes is a case of
   // its own: it asks for zero-filled elements.
   struct Row {
      const char * label;
      uint32 code;
      bool nullData;
      Bytes data;
      uint32 numBytes;  // 0xFFFF: data.size()
      bool prepend;
      status_t expect;
      Bytes block;  // the field's flattened data block; empty: no field at all
   };
   const Bytes five{1, 2, 3, 4, 5};
   // Two block layouts appear below. Fixed-size types flatten to their bare elements. Strings and
   // byte buffers flatten to an item count, then a length and the bytes of each item, so five raw
   // bytes become 4 + 4 + 5 = 13. A prepended block is pushed to the front element by element,
   // which turns 1, 2, 3 into 3, 2, 1.
   const std::vector<Row> rows = {
      {"three int32 prepended end reversed", TYPE_INT32, false, Int32Block({1, 2, 3}), 0xFFFF, true, B_NO_ERROR,
         Int32Block({3, 2, 1})},
      {"three int32 appended keep order", TYPE_INT32, false, Int32Block({1, 2, 3}), 0xFFFF, false, B_NO_ERROR,
         Int32Block({1, 2, 3})},
      {"6 bytes of int32 are refused", TYPE_INT32, false, Bytes(6, 7), 0xFFFF, false, B_ERROR, {}},
      {"8 bytes of int32 add two", TYPE_INT32, false, Int32Block({-1, 9}), 0xFFFF, false, B_NO_ERROR,
         Int32Block({-1, 9})},
      {"null data adds zeros", TYPE_INT32, true, {}, 8, false, B_NO_ERROR, Int32Block({0, 0})},
      {"no bytes are refused", TYPE_INT32, false, Int32Block({1}), 0, false, B_ERROR, {}},
      {"bool bytes: any non-zero is true", TYPE_BOOL, false, Bytes{0, 2, 1, 0xFF}, 0xFFFF, false, B_NO_ERROR,
         Bytes{0, 1, 1, 1}},
      {"int16 pair", TYPE_INT16, false, Bytes{1, 0, 0xFE, 0xFF}, 0xFFFF, false, B_NO_ERROR, Bytes{1, 0, 0xFE, 0xFF}},
      {"unknown code: one buffer of all 5 bytes", CODE_ZZZZ, false, five, 0xFFFF, false, B_NO_ERROR,
         Cat({LE32(1), LE32(5), five})},
      {"unknown code prepended: still one buffer", CODE_ZZZZ, false, five, 0xFFFF, true, B_NO_ERROR,
         Cat({LE32(1), LE32(5), five})},
      {"unknown code without data: zero bytes", CODE_ZZZZ, true, {}, 3, false, B_NO_ERROR,
         Cat({LE32(1), LE32(3), Bytes(3, 0)})},
      {"TYPE_RAW is such a code", TYPE_RAW, false, five, 0xFFFF, false, B_NO_ERROR, Cat({LE32(1), LE32(5), five})},
      {"tags have no byte form", TYPE_TAG, false, five, 0xFFFF, false, B_ERROR, {}},
      {"the wildcard is no field type", TYPE_ANY, false, five, 0xFFFF, false, B_ERROR, {}},
      {"a text ends at its zero byte", TYPE_STRING, false, Bytes{'h', 'i', 0, 'x'}, 0xFFFF, false, B_NO_ERROR,
         Cat({LE32(1), LE32(3), Bytes{'h', 'i', 0}})},
      {"a text ends after numBytes", TYPE_STRING, false, Bytes{'h', 'e', 'l', 'l', 'o'}, 3, false, B_NO_ERROR,
         Cat({LE32(1), LE32(4), Bytes{'h', 'e', 'l', 0}})},
      {"a null text is empty", TYPE_STRING, true, {}, 1, false, B_NO_ERROR, Cat({LE32(1), LE32(1), Bytes{0}})},
   };
   for (const Row & r : rows)
   {
      SCOPED_TRACE(r.label);
      // One byte in, so that the elements sit at odd addresses.
      Bytes storage(1);
      // The spare first byte also keeps storage from being empty, so storage.data() + 1 stays a
      // valid pointer for rows that have no data.
      storage.insert(storage.end(), r.data.begin(), r.data.end());
      const void * data = r.nullData ? nullptr : storage.data() + 1;
      const uint32 numBytes = (r.numBytes == 0xFFFF) ? uint32(r.data.size()) : r.numBytes;

      // Each row gets a fresh message, so no field from an earlier row can cause or hide a type
      // clash.
      Message m;
      EXPECT_EQ(r.expect, m.AddDataAux("f", data, numBytes, r.code, r.prepend));
      // A refused add must not leave an empty field behind, so the whole message is checked and
      // not just the name "f".
      if (r.block.empty())
      {
         EXPECT_TRUE(m.IsEmpty());
         continue;
      }
      EXPECT_EQ(r.code, TypeOf(m, "f"));
      EXPECT_EQ(r.block, Block(m, "f"));
   }
}

// Each AddDataAux call with an unknown code makes one item, so two calls give two items of
// different lengths, 5 and 2, and the field cannot count as fixed-size.
TEST(MessageAddDataAux, UnknownCodeBytesComeBackFromFindData)
{
   Message m;
   const uint8 five[5] = {9, 8, 7, 6, 5};
   ASSERT_EQ(B_NO_ERROR, m.AddDataAux("blob", five, 5, CODE_ZZZZ, false));
   ASSERT_EQ(B_NO_ERROR, m.AddDataAux("blob", five + 1, 2, CODE_ZZZZ, false));
   uint32 type = 0, count = 0;
   // Starts as true so that the check for false below proves that GetInfo wrote the value.
   bool fixed = true;
   ASSERT_EQ(B_NO_ERROR, m.GetInfo("blob", &type, &count, &fixed));
   EXPECT_EQ(CODE_ZZZZ, type);
   EXPECT_EQ(2u, count);
   EXPECT_FALSE(fixed);
   EXPECT_EQ(Bytes(five, five + 5), FoundData(m, "blob", CODE_ZZZZ, 0));
   // The second item was taken from five + 1 with a length of 2, so it holds 8 and 7.
   EXPECT_EQ(Bytes(five + 1, five + 3), FoundData(m, "blob", CODE_ZZZZ, 1));
   // The bytes were copied: the caller's block is not referred to.
   const void * data = nullptr;
   ASSERT_EQ(B_NO_ERROR, m.FindData("blob", CODE_ZZZZ, 0, &data));
   EXPECT_NE(static_cast<const void *>(five), data);
   // Another code, or a position past the end, finds nothing.
   EXPECT_EQ(B_ERROR, m.FindData("blob", TYPE_RAW, 0, &data));
   EXPECT_EQ(B_ERROR, m.FindData("blob", CODE_ZZZZ, 2, &data));
}

// Four bytes are a valid size for a float and for a byte buffer, and "t" with its zero is a valid
// text. The clash with the existing int32 field is thus the only ground for refusal.
TEST(MessageAddDataAux, ANameOfAnotherTypeIsLeftAlone)
{
   Message m;
   ASSERT_EQ(B_NO_ERROR, m.AddInt32("x", 4));
   const uint8 bytes[4] = {1, 2, 3, 4};
   EXPECT_EQ(B_ERROR, m.AddDataAux("x", bytes, 4, CODE_ZZZZ, false));
   EXPECT_EQ(B_ERROR, m.AddDataAux("x", bytes, 4, TYPE_FLOAT, false));
   EXPECT_EQ(B_ERROR, m.AddDataAux("x", "t", 2, TYPE_STRING, false));
   EXPECT_EQ(Int32Block({4}), Block(m, "x"));
}

// For types that are stored as objects, the byte block is read as an array of those C++ objects,
// not as their flattened form. numBytes must therefore be a multiple of the object's size in
// memory.
TEST(MessageAddDataAux, ObjectElementsAreTheCallersValues)
{
   Message m;
   Point pts[2];
   pts[0].x() = 1.0f;
   pts[1].y() = -2.5f;
   // With prepend set, pts[0] goes in first and pts[1] is then put before it, so position 0 holds
   // the point with y = -2.5.
   ASSERT_EQ(B_NO_ERROR, m.AddDataAux("p", pts, sizeof(pts), TYPE_POINT, true));
   Point found;
   ASSERT_EQ(B_NO_ERROR, m.FindPoint("p", 0, found));
   EXPECT_EQ(-2.5f, found.y());
   ASSERT_EQ(B_NO_ERROR, m.FindPoint("p", 1, found));
   EXPECT_EQ(1.0f, found.x());

   // Nested-message references are counted, not copied.
   Ref<Message> nested = GetMessageFromPool(7);
   ASSERT_EQ(B_NO_ERROR, m.AddDataAux("m", &nested, sizeof(nested), TYPE_MESSAGE, false));
   Ref<Message> back;
   ASSERT_EQ(B_NO_ERROR, m.FindMessage("m", 0, back));
   EXPECT_EQ(nested(), back());
   // The three references are nested, back and the one held by the field. A copied message would
   // have left this count at 1.
   EXPECT_EQ(3, nested()->GetRefCount());
}

// Adding a block is not all or nothing: elements go in one at a time, and those stored before a
// failure stay. A caller that gets B_ERROR cannot assume the field is unchanged.
TEST(MessageAddDataAux, AFailureKeepsTheElementsAlreadyAdded)
{
   Message m;
   // This value takes the first of the three slots, so 1 and 2 still fit and 3 is the element that
   // triggers the growth.
   ASSERT_EQ(B_NO_ERROR, m.AddInt32("x", 0));
   const Bytes five = Int32Block({1, 2, 3, 4, 5});
   // Three values fit in the array's own slots; the fourth needs the queue to grow.
   const std::string printed = CapturedStdout([&] {
      // The failure object lives only inside the lambda, so the checks that follow it run with
      // allocation working again.
      ScopedAllocationFailure fail(1);
      EXPECT_EQ(B_ERROR, m.AddDataAux("x", five.data(), 20, TYPE_INT32, false));
   });
   EXPECT_TRUE(IsOutOfMemoryLines(printed, {"util/Queue"})) << printed;
   EXPECT_EQ(Int32Block({0, 1, 2}), Block(m, "x"));
}

// One failed allocation is reported twice, first where the bytes were wanted and then by the
// message code that wanted the buffer. The expected locations are listed in that order.
TEST(MessageAddDataAux, APooledBufferThatCannotBeHadIsReportedAtMessage)
{
   Message m;
   const uint8 bytes[3] = {1, 2, 3};
   // Creates the field beforehand, so that the later add does not need to allocate the field
   // itself and the injected failure hits the buffer.
   ASSERT_EQ(B_NO_ERROR, m.AddDataAux("b", bytes, 3, CODE_ZZZZ, false));
   {
      // Taking a buffer and dropping it at the closing brace returns it to the pool. Without this
      // the failing allocation could be the buffer object and not its bytes, and the reported
      // location would differ.
      Ref<ByteBuffer> warm = GetByteBufferFromPool();
   }  // one idle buffer: only its bytes are new

   std::string printed = CapturedStdout([&] {
      ScopedAllocationFailure fail(1);
      EXPECT_EQ(B_ERROR, m.AddDataAux("b", bytes, 3, CODE_ZZZZ, false));
   });
   EXPECT_TRUE(IsOutOfMemoryLines(printed, {"util/ByteBuffer", "message/Message"})) << printed;
   // The failed add must not have left an empty or null item in the field.
   EXPECT_EQ(1u, m.GetNumValuesInName("b"));

   // ReplaceData makes its buffers the same way.
   {
      Ref<ByteBuffer> warm = GetByteBufferFromPool();
   }
   printed = CapturedStdout([&] {
      ScopedAllocationFailure fail(1);
      EXPECT_EQ(B_ERROR, m.ReplaceData(false, "b", CODE_ZZZZ, 0, "xy", 2));
   });
   EXPECT_TRUE(IsOutOfMemoryLines(printed, {"util/ByteBuffer", "message/Message"})) << printed;
   // The replacement buffer is made before the old item is given up, so a failed replace leaves
   // the old bytes readable.
   EXPECT_EQ(Bytes({1, 2, 3}), FoundData(m, "b", CODE_ZZZZ, 0));
}

// ---- Flattenable objects: AddFlat, PrependFlat, AddFlatBuffer, AddFlatRef ------------------

TEST(MessageAddFlat, ValuesGoToTheFieldOfTheirType)
{
   Message m;
   Point p;
   p.x() = 3.0f;
   Rect r;
   r.Set(1, 2, 3, 4);
   Message inner(42);
   ASSERT_EQ(B_NO_ERROR, inner.AddInt32("i", 1));

   EXPECT_EQ(B_NO_ERROR, m.AddFlat("p", p));
   // Changing p after it was added shows that AddFlat took the value: position 1 below must still
   // hold 3, while the prepended 4 comes first.
   p.x() = 4.0f;
   EXPECT_EQ(B_NO_ERROR, m.PrependFlat("p", p));
   EXPECT_EQ(B_NO_ERROR, m.AddFlat("r", r));
   EXPECT_EQ(B_NO_ERROR, m.AddFlat("s", String("one")));
   EXPECT_EQ(B_NO_ERROR, m.PrependFlat("s", String("zero")));
   EXPECT_EQ(B_NO_ERROR, m.AddFlat("m", inner));
   EXPECT_EQ(B_NO_ERROR, m.AddFlat("t", Triple(7, 8, 9)));
   EXPECT_EQ(B_NO_ERROR, m.PrependFlat("t", Triple(1, 2, 3)));

   // Points and rectangles are stored as values, as AddPoint and AddRect store them.
   EXPECT_EQ(TYPE_POINT, TypeOf(m, "p"));
   Point found;
   ASSERT_EQ(B_NO_ERROR, m.FindPoint("p", 0, found));
   EXPECT_EQ(4.0f, found.x());
   ASSERT_EQ(B_NO_ERROR, m.FindPoint("p", 1, found));
   EXPECT_EQ(3.0f, found.x());
   EXPECT_EQ(TYPE_RECT, TypeOf(m, "r"));
   EXPECT_EQ(Flat(r), Block(m, "r"));

   String s;
   ASSERT_EQ(B_NO_ERROR, m.FindString("s", 0, s));
   EXPECT_STREQ("zero", s.Cstr());

   // A message is stored as a pooled copy.
   Ref<Message> stored;
   ASSERT_EQ(B_NO_ERROR, m.FindMessage("m", 0, stored));
   // A different address but the same what code and field count: the message was copied, so later
   // changes to inner do not reach the stored one.
   EXPECT_NE(&inner, stored());
   EXPECT_EQ(42u, stored()->what);
   EXPECT_EQ(1u, stored()->CountNames());

   // Any other code: a byte buffer of the flattened bytes, in a field of that code.
   EXPECT_EQ(CODE_ZZZZ, TypeOf(m, "t"));
   // The prepended triple comes first: a count of 2, then length 3 with 1, 2, 3, then length 3
   // with 7, 8, 9.
   EXPECT_EQ(Cat({LE32(2), LE32(3), Bytes{1, 2, 3}, LE32(3), Bytes{7, 8, 9}}), Block(m, "t"));
}

// Fields of strings, points, numbers and messages each read their elements as one particular C++
// type. A byte-buffer reference stored there would later be read as that type, so each of these
// calls must be refused before anything is stored.
TEST(MessageAddFlat, NoReferenceIsEverStoredAsAValue)
{
   // Each of these would put a byte-buffer reference where a value of another type lives.
   Message m;
   const Rect r;
   const Point p;
   const Impostor fakePoint(TYPE_POINT), fakeRect(TYPE_RECT), fakeString(TYPE_STRING), fakeMessage(TYPE_MESSAGE),
      fakeInt64(TYPE_INT64), fakeTag(TYPE_TAG);
   EXPECT_EQ(B_ERROR, m.AddFlat("a", fakePoint));
   EXPECT_EQ(B_ERROR, m.PrependFlat("a", fakeRect));
   EXPECT_EQ(B_ERROR, m.AddFlat("a", fakeString));
   EXPECT_EQ(B_ERROR, m.AddFlat("a", fakeMessage));
   EXPECT_EQ(B_ERROR, m.AddFlat("a", fakeInt64));
   EXPECT_EQ(B_ERROR, m.AddFlat("a", fakeTag));
   // AddFlatBuffer stores flattened bytes whatever the object is, so even a real Rect with its own
   // code is refused here. The typed AddFlat is the way to store it as a value.
   EXPECT_EQ(B_ERROR, m.AddFlatBuffer("a", r, TYPE_RECT, false));
   EXPECT_EQ(B_ERROR, m.AddFlatBuffer("a", p, TYPE_POINT, true));
   EXPECT_EQ(B_ERROR, m.AddFlatBuffer("a", p, TYPE_DOUBLE, false));
   EXPECT_EQ(B_ERROR, m.AddFlatBuffer("a", p, TYPE_STRING, false));
   EXPECT_EQ(B_ERROR, m.AddFlatBuffer("a", p, TYPE_MESSAGE, false));
   EXPECT_EQ(B_ERROR, m.AddFlatBuffer("a", p, TYPE_ANY, false));
   // A genuine byte buffer, so the refusals in the loop come from the code alone; the same kind of
   // reference is accepted below for TYPE_RAW and for codes without a class.
   const Ref<FlatCountable> buf = BufferOf({1, 2});
   for (uint32 code : {TYPE_INT64, TYPE_POINTER, TYPE_RECT, TYPE_POINT, TYPE_STRING, TYPE_MESSAGE, TYPE_TAG, TYPE_ANY})
      EXPECT_EQ(B_ERROR, m.AddFlatRef("a", buf, code, false)) << code;
   // All the attempts above used the same new name, so this also shows that none of them left an
   // empty field behind.
   EXPECT_TRUE(m.IsEmpty());

   // In an existing point field the refusal leaves the values alone.
   ASSERT_EQ(B_NO_ERROR, m.AddPoint("pt", p));
   EXPECT_EQ(B_ERROR, m.AddFlatBuffer("pt", r, TYPE_POINT, false));
   EXPECT_EQ(B_ERROR, m.AddFlat("pt", fakePoint));
   // Still the single point added above: the refused calls neither appended to the field nor
   // removed from it.
   EXPECT_EQ(1u, m.GetNumValuesInName("pt"));
}

// AddFlat with a reference takes the field's type from the object's own TypeCode(), while
// AddFlatRef takes it from the caller. One buffer can thus sit in a TYPE_RAW field and a 'ZZZZ'
// field at once, and a change to it would be seen through both.
TEST(MessageAddFlat, ReferencesAreSharedNotCopied)
{
   Message m;
   const Ref<FlatCountable> raw = BufferOf({1, 2, 3});
   const Ref<FlatCountable> blob(new Impostor(CODE_BLOB));
   EXPECT_EQ(B_NO_ERROR, m.AddFlat("raw", raw));
   EXPECT_EQ(B_NO_ERROR, m.PrependFlat("blob", blob));
   EXPECT_EQ(B_NO_ERROR, m.AddFlatRef("other", raw, CODE_ZZZZ, false));
   EXPECT_EQ(TYPE_RAW, TypeOf(m, "raw"));
   EXPECT_EQ(CODE_BLOB, TypeOf(m, "blob"));
   EXPECT_EQ(CODE_ZZZZ, TypeOf(m, "other"));
   Ref<FlatCountable> found;
   ASSERT_EQ(B_NO_ERROR, m.FindFlat("raw", 0, found));
   EXPECT_EQ(raw(), found());
   ASSERT_EQ(B_NO_ERROR, m.FindFlat("other", 0, found));
   EXPECT_EQ(raw(), found());
   ASSERT_EQ(B_NO_ERROR, m.FindFlat("blob", 0, found));
   EXPECT_EQ(blob(), found());

   // A message reference goes to a message field, by reference.
   Ref<Message> inner = GetMessageFromPool(5);
   EXPECT_EQ(B_NO_ERROR, m.AddFlat("m", Ref<FlatCountable>(inner.GetGeneric(), true)));
   Ref<Message> back;
   ASSERT_EQ(B_NO_ERROR, m.FindMessage("m", 0, back));
   EXPECT_EQ(inner(), back());
}

// A null reference has no object to ask for a type code and is refused even when the code is
// passed in. The impostors show that a reference is checked as strictly as a value.
TEST(MessageAddFlat, RefusedReferences)
{
   Message m;
   EXPECT_EQ(B_ERROR, m.AddFlat("a", Ref<FlatCountable>()));
   EXPECT_EQ(B_ERROR, m.PrependFlat("a", Ref<FlatCountable>()));
   EXPECT_EQ(B_ERROR, m.AddFlatRef("a", Ref<FlatCountable>(), CODE_ZZZZ, false));
   for (uint32 code : {TYPE_STRING, TYPE_MESSAGE, TYPE_POINT, TYPE_RECT, TYPE_INT32, TYPE_TAG})
      EXPECT_EQ(B_ERROR, m.AddFlat("a", Ref<FlatCountable>(new Impostor(code)))) << code;
   EXPECT_TRUE(m.IsEmpty());
}

// ---- Replacing ----------------------------------------------------------------------------

TEST(MessageReplaceData, ReplacesConsecutivePositions)
{
   Message m;
   const Bytes three = Int32Block({1, 2, 3});
   ASSERT_EQ(B_NO_ERROR, m.AddDataAux("x", three.data(), 12, TYPE_INT32, false));
   const Bytes two = Int32Block({20, 30});
   // The 8 bytes are two int32 values, so positions 1 and 2 are both replaced by this one call.
   EXPECT_EQ(B_NO_ERROR, m.ReplaceData(false, "x", TYPE_INT32, 1, two.data(), 8));
   EXPECT_EQ(Int32Block({1, 20, 30}), Block(m, "x"));

   // Running past the end fails there and keeps what was replaced before.
   EXPECT_EQ(B_ERROR, m.ReplaceData(false, "x", TYPE_INT32, 2, two.data(), 8));
   // 20 reached position 2, then 30 had no position 3 to go to. The first write is not undone.
   EXPECT_EQ(Int32Block({1, 20, 20}), Block(m, "x"));
   // A position near the top of the range must not wrap round to position 0.
   EXPECT_EQ(B_ERROR, m.ReplaceData(false, "x", TYPE_INT32, 0xFFFFFFFF, two.data(), 8));
   // In uint32 arithmetic 0xFFFFFFFF + 1 is 0, so with a wrapped index the second value, 30, would
   // have overwritten the 1 at the front.
   EXPECT_EQ(Int32Block({1, 20, 20}), Block(m, "x"));

   // Bad sizes, other types and missing fields change nothing.
   EXPECT_EQ(B_ERROR, m.ReplaceData(false, "x", TYPE_INT32, 0, two.data(), 6));
   EXPECT_EQ(B_ERROR, m.ReplaceData(false, "x", TYPE_INT32, 0, two.data(), 0));
   EXPECT_EQ(B_ERROR, m.ReplaceData(false, "x", TYPE_FLOAT, 0, two.data(), 4));
   EXPECT_EQ(B_ERROR, m.ReplaceData(false, "x", TYPE_ANY, 0, two.data(), 4));
   EXPECT_EQ(B_ERROR, m.ReplaceData(false, "y", TYPE_INT32, 0, two.data(), 4));
   // Unlike AddDataAux, which reads null data as zeros, replacing int32 values needs real data.
   EXPECT_EQ(B_ERROR, m.ReplaceData(false, "x", TYPE_INT32, 0, nullptr, 4));
   EXPECT_EQ(Int32Block({1, 20, 20}), Block(m, "x"));

   // With addIfMissing a missing field or a position past the end adds.
   EXPECT_EQ(B_NO_ERROR, m.ReplaceData(true, "x", TYPE_INT32, 3, two.data(), 8));
   // Position 3 was just past the end of the three values, so both 20 and 30 were added at the
   // back.
   EXPECT_EQ(Int32Block({1, 20, 20, 20, 30}), Block(m, "x"));
   EXPECT_EQ(B_NO_ERROR, m.ReplaceData(true, "y", TYPE_INT32, 9, two.data(), 4));
   // The requested position 9 is not kept and no gap is filled: the value becomes the first
   // element of the new field.
   EXPECT_EQ(Int32Block({20}), Block(m, "y"));
}

// Replacing follows the conversion rules of adding: bool bytes become 0 or 1, a text is cut after
// numBytes, and byte-buffer items take the whole block as one item.
TEST(MessageReplaceData, OtherElementKinds)
{
   Message m;
   ASSERT_EQ(B_NO_ERROR, m.AddDataAux("b", "\1\1", 2, TYPE_BOOL, false));
   // The embedded zero would end a C string, so the length of 2 is passed explicitly. The 7 is
   // stored as 1.
   EXPECT_EQ(B_NO_ERROR, m.ReplaceData(false, "b", TYPE_BOOL, 0, "\0\7", 2));
   EXPECT_EQ(Bytes({0, 1}), Block(m, "b"));

   ASSERT_EQ(B_NO_ERROR, m.AddString("s", "old"));
   EXPECT_EQ(B_NO_ERROR, m.ReplaceData(false, "s", TYPE_STRING, 0, "new!", 3));
   const char * text = nullptr;
   ASSERT_EQ(B_NO_ERROR, m.FindString("s", 0, &text));
   EXPECT_STREQ("new", text);

   // A byte-buffer item is replaced by a new buffer: the old one, shared elsewhere, is kept.
   const Ref<FlatCountable> old = BufferOf({1, 2, 3});
   ASSERT_EQ(B_NO_ERROR, m.AddFlatRef("z", old, CODE_ZZZZ, false));
   EXPECT_EQ(B_NO_ERROR, m.ReplaceData(false, "z", CODE_ZZZZ, 0, "abcd", 4));
   EXPECT_EQ(Bytes({'a', 'b', 'c', 'd'}), FoundData(m, "z", CODE_ZZZZ, 0));
   // The old buffer still has its 3 bytes although the field now holds 4. Writing into it in place
   // would have changed it for the other holder as well.
   EXPECT_EQ(3u, old()->FlattenedSize());
   // For a byte-buffer item, null data means a new buffer of that many zero bytes and not a
   // refusal.
   EXPECT_EQ(B_NO_ERROR, m.ReplaceData(false, "z", CODE_ZZZZ, 0, nullptr, 2));
   EXPECT_EQ(Bytes({0, 0}), FoundData(m, "z", CODE_ZZZZ, 0));

   // Tags have no byte form.
   ASSERT_EQ(B_NO_ERROR, m.AddTag("t", Ref<RefCountable>(new RefCountable)));
   EXPECT_EQ(B_ERROR, m.ReplaceData(false, "t", TYPE_TAG, 0, "abcd", 4));
}

TEST(MessageReplaceFlat, CreatesAByteBufferFieldForACodeWithoutAClass)
{
   Message m;
   EXPECT_EQ(B_NO_ERROR, m.ReplaceFlat(true, "t", 0, Triple(4, 5, 6)));
   EXPECT_EQ(CODE_ZZZZ, TypeOf(m, "t"));
   EXPECT_EQ(Cat({LE32(1), LE32(3), Bytes{4, 5, 6}}), Block(m, "t"));

   // An existing position is replaced with a new buffer; without addIfMissing nothing is added.
   EXPECT_EQ(B_NO_ERROR, m.ReplaceFlat(false, "t", 0, Triple(7, 7, 7)));
   EXPECT_EQ(B_ERROR, m.ReplaceFlat(false, "t", 1, Triple(8, 8, 8)));
   EXPECT_EQ(B_ERROR, m.ReplaceFlat(false, "u", 0, Triple(8, 8, 8)));
   EXPECT_EQ(Cat({LE32(1), LE32(3), Bytes{7, 7, 7}}), Block(m, "t"));
   // Position 5 lies past the only item, so the triple is appended and ends up at position 1.
   EXPECT_EQ(B_NO_ERROR, m.ReplaceFlat(true, "t", 5, Triple(9, 9, 9)));
   EXPECT_EQ(2u, m.GetNumValuesInName("t"));
}

// ReplaceFlat on an object of a known class must end up in a field of typed values, not of
// flattened bytes. Otherwise FindPoint or FindString could not read what it stored.
TEST(MessageReplaceFlat, ValuesGoThroughTheirTypedReplace)
{
   Message m;
   Point p;
   p.x() = 2.0f;
   Rect r;
   r.Set(5, 6, 7, 8);
   Message inner(3);
   EXPECT_EQ(B_NO_ERROR, m.ReplaceFlat(true, "p", 0, p));
   EXPECT_EQ(B_NO_ERROR, m.ReplaceFlat(true, "r", 0, r));
   EXPECT_EQ(B_NO_ERROR, m.ReplaceFlat(true, "s", 0, String("a")));
   EXPECT_EQ(B_NO_ERROR, m.ReplaceFlat(true, "m", 0, inner));
   p.x() = 9.0f;
   EXPECT_EQ(B_NO_ERROR, m.ReplaceFlat(false, "p", 0, p));
   EXPECT_EQ(B_NO_ERROR, m.ReplaceFlat(false, "s", 0, String("b")));
   EXPECT_EQ(TYPE_POINT, TypeOf(m, "p"));
   EXPECT_EQ(Flat(p), Block(m, "p"));
   EXPECT_EQ(Flat(r), Block(m, "r"));
   // A stored text includes its zero byte, so "b" has length 2.
   EXPECT_EQ(Cat({LE32(1), LE32(2), Bytes{'b', 0}}), Block(m, "s"));
   Ref<Message> found;
   ASSERT_EQ(B_NO_ERROR, m.FindMessage("m", 0, found));
   EXPECT_EQ(3u, found()->what);

   // Objects that only claim those codes, or codes of other fixed-size types, are refused.
   const uint32 fields = m.CountNames();
   for (uint32 code : {TYPE_POINT, TYPE_RECT, TYPE_STRING, TYPE_MESSAGE, TYPE_INT32, TYPE_TAG})
   {
      // Tried on an existing point field and on a new name, because replacing and adding are
      // separate outcomes and both must check the object's class.
      EXPECT_EQ(B_ERROR, m.ReplaceFlat(true, "p", 0, Impostor(code))) << code;
      EXPECT_EQ(B_ERROR, m.ReplaceFlat(true, "new", 0, Impostor(code))) << code;
   }
   EXPECT_EQ(fields, m.CountNames());
   EXPECT_EQ(Flat(p), Block(m, "p"));
}

// The reference form puts the given object itself in the field, so success is checked by comparing
// addresses and not bytes.
TEST(MessageReplaceFlat, ReferenceForm)
{
   Message m;
   const Ref<FlatCountable> a = BufferOf({1}), b = BufferOf({2, 2});
   EXPECT_EQ(B_ERROR, m.ReplaceFlat(true, "raw", 0, Ref<FlatCountable>()));
   // The same call succeeds on the next line once addIfMissing is true, so the missing field is
   // the only reason for this refusal.
   EXPECT_EQ(B_ERROR, m.ReplaceFlat(false, "raw", 0, a));
   EXPECT_EQ(B_NO_ERROR, m.ReplaceFlat(true, "raw", 0, a));
   EXPECT_EQ(B_NO_ERROR, m.ReplaceFlat(false, "raw", 0, b));
   // A null reference does not clear or remove the item; the field keeps b.
   EXPECT_EQ(B_ERROR, m.ReplaceFlat(false, "raw", 0, Ref<FlatCountable>()));
   Ref<FlatCountable> found;
   ASSERT_EQ(B_NO_ERROR, m.FindFlat("raw", 0, found));
   EXPECT_EQ(b(), found());
   EXPECT_EQ(1u, m.GetNumValuesInName("raw"));

   // Messages are replaced in message fields, by reference.
   Ref<Message> m1 = GetMessageFromPool(1), m2 = GetMessageFromPool(2);
   EXPECT_EQ(B_NO_ERROR, m.ReplaceFlat(true, "m", 0, Ref<FlatCountable>(m1.GetGeneric(), true)));
   EXPECT_EQ(B_NO_ERROR, m.ReplaceFlat(false, "m", 0, Ref<FlatCountable>(m2.GetGeneric(), true)));
   Ref<Message> back;
   ASSERT_EQ(B_NO_ERROR, m.FindMessage("m", 0, back));
   EXPECT_EQ(m2(), back());

   // A reference never lands in a field of values, even when the names and codes line up.
   ASSERT_EQ(B_NO_ERROR, m.AddString("s", "x"));
   ASSERT_EQ(B_NO_ERROR, m.AddRect("r", Rect()));
   EXPECT_EQ(B_ERROR, m.ReplaceFlat(false, "s", 0, Ref<FlatCountable>(new Impostor(TYPE_STRING))));
   EXPECT_EQ(B_ERROR, m.ReplaceFlat(true, "r", 0, Ref<FlatCountable>(new Impostor(TYPE_RECT))));
   EXPECT_EQ(B_ERROR, m.ReplaceFlat(false, "m", 0, Ref<FlatCountable>(new Impostor(TYPE_MESSAGE))));
   EXPECT_EQ(Flat(Rect()), Block(m, "r"));
   ASSERT_EQ(B_NO_ERROR, m.FindMessage("m", 0, back));
   EXPECT_EQ(m2(), back());
}

// ReplaceDataAux takes a pointer to one element as the field holds it: a reference for byte
// buffers, a String for texts, the plain value for numbers. This differs from ReplaceData, which
// takes raw bytes or characters.
TEST(MessageReplaceDataAux, OneRawItemReadTheSameWayWhenAdded)
{
   Message m;
   // A byte-buffer item is a reference, whether it replaces or is added.
   Ref<FlatCountable> a = BufferOf({1, 2}), b = BufferOf({3});
   // The size is that of the reference, not of the two bytes in the buffer it refers to.
   EXPECT_EQ(B_NO_ERROR, m.ReplaceDataAux(true, "z", 0, &a, sizeof(a), CODE_ZZZZ));
   EXPECT_EQ(B_NO_ERROR, m.ReplaceDataAux(false, "z", 0, &b, sizeof(b), CODE_ZZZZ));
   Ref<FlatCountable> found;
   ASSERT_EQ(B_NO_ERROR, m.FindFlat("z", 0, found));
   EXPECT_EQ(b(), found());
   Ref<FlatCountable> none;
   EXPECT_EQ(B_ERROR, m.ReplaceDataAux(false, "z", 0, &none, sizeof(none), CODE_ZZZZ));
   EXPECT_EQ(B_ERROR, m.ReplaceDataAux(true, "z2", 0, &none, sizeof(none), CODE_ZZZZ));
   // The reference is valid here, but 3 is not the size of a reference, so the item is refused
   // before it can be read as one.
   EXPECT_EQ(B_ERROR, m.ReplaceDataAux(true, "z2", 0, &a, 3, CODE_ZZZZ));

   // A string item is a String, whether it replaces or is added.
   String s1("first"), s2("second");
   EXPECT_EQ(B_NO_ERROR, m.ReplaceDataAux(true, "s", 0, &s1, sizeof(s1), TYPE_STRING));
   EXPECT_EQ(B_NO_ERROR, m.ReplaceDataAux(true, "s", 1, &s2, sizeof(s2), TYPE_STRING));
   // Position 1 was filled by adding and position 0 is now replaced, so both hold "second" through
   // different paths.
   EXPECT_EQ(B_NO_ERROR, m.ReplaceDataAux(false, "s", 0, &s2, sizeof(s2), TYPE_STRING));
   String t;
   ASSERT_EQ(B_NO_ERROR, m.FindString("s", 1, t));
   EXPECT_STREQ("second", t.Cstr());

   // Fixed-size values.
   int32 v = 5;
   EXPECT_EQ(B_NO_ERROR, m.ReplaceDataAux(true, "i", 0, &v, sizeof(v), TYPE_INT32));
   v = 6;
   EXPECT_EQ(B_NO_ERROR, m.ReplaceDataAux(false, "i", 0, &v, sizeof(v), TYPE_INT32));
   EXPECT_EQ(Int32Block({6}), Block(m, "i"));

   // Refused: no item, a wrong size, the wildcard; none of them creates a field.
   const uint32 fields = m.CountNames();
   EXPECT_EQ(B_ERROR, m.ReplaceDataAux(true, "n", 0, nullptr, 4, TYPE_INT32));
   EXPECT_EQ(B_ERROR, m.ReplaceDataAux(true, "n", 0, &v, 2, TYPE_INT32));
   EXPECT_EQ(B_ERROR, m.ReplaceDataAux(true, "n", 0, &v, 4, TYPE_ANY));
   // The wildcard is refused even though "i" exists and the size would fit.
   EXPECT_EQ(B_ERROR, m.ReplaceDataAux(false, "i", 0, &v, 4, TYPE_ANY));
   EXPECT_EQ(fields, m.CountNames());
}

// ---- Finding ------------------------------------------------------------------------------

TEST(MessageFindFlat, FixedSizeValuesAreHandedOverInTheirFlattenedForm)
{
   // The values are picked so that each byte order shows: 1.0f is 0x3F800000 and -2.5f is
   // 0xC0200000, both written low byte first. The default Rect gives two zeros followed by two
   // values of -1.0f, 0xBF800000.
   Message m;
   Point p;
   p.x() = 1.0f;
   p.y() = -2.5f;
   Rect r;
   ASSERT_EQ(B_NO_ERROR, m.AddPoint("p", p));
   ASSERT_EQ(B_NO_ERROR, m.AddRect("r", r));
   ASSERT_EQ(B_NO_ERROR, m.AddInt32("i", 0x04030201));
   ASSERT_EQ(B_NO_ERROR, m.AddDouble("d", 1.0));
   ASSERT_EQ(B_NO_ERROR, m.AddBool("b", true));
   ASSERT_EQ(B_NO_ERROR, m.AddInt16("h", -2));

   struct Row {
      const char * name;
      Bytes bytes;
   };
   const std::vector<Row> rows = {
      {"p", Bytes{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0}},
      {"r", Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x80, 0xBF, 0x00, 0x00, 0x80, 0xBF}},
      {"i", Bytes{1, 2, 3, 4}},
      {"d", Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"b", Bytes{1}},
      {"h", Bytes{0xFE, 0xFF}},
   };
   for (const Row & row : rows)
   {
      SCOPED_TRACE(row.name);
      // A ByteBuffer serves as the target for every row, since it takes the flattened bytes of any
      // field that has them.
      ByteBuffer out;
      ASSERT_EQ(B_NO_ERROR, m.FindFlat(row.name, 0, out));
      EXPECT_EQ(row.bytes, Bytes(out.GetBuffer(), out.GetBuffer() + out.GetNumBytes()));
   }

   // A point target gets the point itself.
   Point q;
   ASSERT_EQ(B_NO_ERROR, m.FindFlat("p", 0, q));
   EXPECT_EQ(1.0f, q.x());
   EXPECT_EQ(-2.5f, q.y());
   // Targets that do not take the field's type, and positions past the end, get nothing.
   Rect rr;
   EXPECT_EQ(B_ERROR, m.FindFlat("p", 0, rr));
   // An int32 and a Point have different type codes, so q is not filled from the number's bytes.
   EXPECT_EQ(B_ERROR, m.FindFlat("i", 0, q));
   ByteBuffer out;
   EXPECT_EQ(B_ERROR, m.FindFlat("p", 1, out));
   EXPECT_EQ(B_ERROR, m.FindFlat("none", 0, out));
}

// The value form of FindFlat works on the caller's own object: strings and messages are copied
// into it, and byte-buffer items are unflattened into it when the target accepts the field's type.
TEST(MessageFindFlat, ObjectsAreCopiedIntoTheTarget)
{
   Message m;
   ASSERT_EQ(B_NO_ERROR, m.AddString("s", "hey"));
   Message inner(9);
   ASSERT_EQ(B_NO_ERROR, inner.AddInt32("i", 1));
   ASSERT_EQ(B_NO_ERROR, m.AddMessage("m", inner));
   ASSERT_EQ(B_NO_ERROR, m.AddFlat("t", Triple(1, 2, 3)));
   Point p;
   p.x() = 6.0f;
   ASSERT_EQ(B_NO_ERROR, m.AddFlatBuffer("raw", p, TYPE_RAW, false));

   String s;
   ASSERT_EQ(B_NO_ERROR, m.FindFlat("s", 0, s));
   EXPECT_STREQ("hey", s.Cstr());
   ByteBuffer text;
   ASSERT_EQ(B_NO_ERROR, m.FindFlat("s", 0, text));
   // The flattened text carries its zero byte, so "hey" gives four bytes.
   EXPECT_EQ(Bytes({'h', 'e', 'y', 0}), Bytes(text.GetBuffer(), text.GetBuffer() + 4));

   Message copy;
   ASSERT_EQ(B_NO_ERROR, m.FindFlat("m", 0, copy));
   EXPECT_EQ(9u, copy.what);
   EXPECT_EQ(Flat(inner), Flat(copy));
   ByteBuffer flat;
   ASSERT_EQ(B_NO_ERROR, m.FindFlat("m", 0, flat));
   EXPECT_EQ(Flat(inner), Bytes(flat.GetBuffer(), flat.GetBuffer() + flat.GetNumBytes()));

   Triple t;
   ASSERT_EQ(B_NO_ERROR, m.FindFlat("t", 0, t));
   EXPECT_EQ(Bytes({1, 2, 3}), Bytes(t._b, t._b + 3));

   // A raw field hands its bytes to any target: here the point they came from.
   Point q;
   ASSERT_EQ(B_NO_ERROR, m.FindFlat("raw", 0, q));
   EXPECT_EQ(6.0f, q.x());
   EXPECT_EQ(B_ERROR, m.FindFlat("t", 0, q));  // a 'ZZZZ' field is no point's
}

// A pointer only has meaning inside this process, and a tag is just a counted object with no way
// to write itself as bytes. Both are refused instead of producing something that cannot be read
// back.
TEST(MessageFindFlat, FieldsWithoutAFlattenedFormGiveNothing)
{
   Message m;
   ASSERT_EQ(B_NO_ERROR, m.AddPointer("ptr", &m));
   ASSERT_EQ(B_NO_ERROR, m.AddTag("tag", Ref<RefCountable>(new RefCountable)));
   ByteBuffer out;
   EXPECT_EQ(B_ERROR, m.FindFlat("ptr", 0, out));
   EXPECT_EQ(B_ERROR, m.FindFlat("tag", 0, out));
   // The refusals must also leave the target alone.
   EXPECT_EQ(0u, out.GetNumBytes());
   Ref<FlatCountable> ref;
   EXPECT_EQ(B_ERROR, m.FindFlat("tag", 0, ref));
}

// Filling a message replaces all its fields, including the one being read. If the field held the
// last reference to the source, it would be destroyed halfway through the copy.
TEST(MessageFindFlat, ATargetThatIsTheMessageItselfIsSafe)
{
   // The stored objects must outlive the target's emptying of itself.
   Message inner(77);
   ASSERT_EQ(B_NO_ERROR, inner.AddInt32("i", 5));

   Message m;
   ASSERT_EQ(B_NO_ERROR, m.AddFlatBuffer("raw", inner, TYPE_RAW, false));
   ASSERT_EQ(B_NO_ERROR, m.FindFlat("raw", 0, m));
   // The message now equals inner completely: what is 77, "i" is there and the "raw" field is
   // gone.
   EXPECT_EQ(Flat(inner), Flat(m));

   Message n;
   ASSERT_EQ(B_NO_ERROR, n.AddMessage("m", inner));
   ASSERT_EQ(B_NO_ERROR, n.FindFlat("m", 0, n));
   EXPECT_EQ(Flat(inner), Flat(n));
}

// The reference form can only hand out objects that the field already holds as counted references.
// Numbers and strings are values inside their arrays, so there is nothing to share.
TEST(MessageFindFlat, ReferenceForm)
{
   Message m;
   Ref<Message> inner = GetMessageFromPool(4);
   ASSERT_EQ(B_NO_ERROR, m.AddMessage("m", inner));
   ASSERT_EQ(B_NO_ERROR, m.AddInt32("i", 1));
   ASSERT_EQ(B_NO_ERROR, m.AddString("s", "x"));
   Ref<FlatCountable> out;
   ASSERT_EQ(B_NO_ERROR, m.FindFlat("m", 0, out));
   EXPECT_EQ(static_cast<FlatCountable *>(inner()), out());
   // Keeps the earlier result so that the check after the three failures can show that out was not
   // reset.
   const Ref<FlatCountable> before = out;
   EXPECT_EQ(B_ERROR, m.FindFlat("i", 0, out));
   EXPECT_EQ(B_ERROR, m.FindFlat("s", 0, out));
   EXPECT_EQ(B_ERROR, m.FindFlat("m", 1, out));
   EXPECT_EQ(before(), out());

   // A null reference in a message field (the raw add of no bytes puts one there) is no value.
   Message n;
   ASSERT_EQ(B_NO_ERROR, n.AddDataAux("m", nullptr, sizeof(Ref<Message>), TYPE_MESSAGE, false));
   EXPECT_EQ(B_ERROR, n.FindFlat("m", 0, out));
   EXPECT_EQ(before(), out());
   Message target;
   // The value form must notice the null as well; it has no message to copy from.
   EXPECT_EQ(B_ERROR, n.FindFlat("m", 0, target));
}

// FindData points at the element's content, not at its holder: the number itself, the characters
// of a String, or the bytes inside a ByteBuffer.
TEST(MessageFindData, ElementsOfEveryKind)
{
   Message m;
   ASSERT_EQ(B_NO_ERROR, m.AddInt32("i", 7));
   ASSERT_EQ(B_NO_ERROR, m.AddString("s", "abc"));
   ASSERT_EQ(B_NO_ERROR, m.AddDataAux("z", "\1\2", 2, CODE_ZZZZ, false));
   ASSERT_EQ(B_NO_ERROR, m.AddFlatRef("blob", Ref<FlatCountable>(new Impostor(CODE_BLOB)), CODE_BLOB, false));

   const void * data = nullptr;
   uint32 n = 0;
   ASSERT_EQ(B_NO_ERROR, m.FindData("i", TYPE_INT32, 0, &data, &n));
   EXPECT_EQ(4u, n);
   EXPECT_EQ(7, *static_cast<const int32 *>(data));
   ASSERT_EQ(B_NO_ERROR, m.FindData("s", TYPE_STRING, 0, &data, &n));
   // Three characters and the zero byte are counted.
   EXPECT_EQ(4u, n);
   EXPECT_STREQ("abc", static_cast<const char *>(data));
   ASSERT_EQ(B_NO_ERROR, m.FindData("i", TYPE_INT32, 0, &data, nullptr));  // the count is optional

   // TYPE_ANY (element size 0) is answered by byte-buffer fields only: a value of any other
   // field is never read as a reference.
   EXPECT_EQ(Bytes({1, 2}), FoundData(m, "z", TYPE_ANY, 0));
   EXPECT_EQ(B_ERROR, m.FindData("i", TYPE_ANY, 0, &data, &n));
   EXPECT_EQ(B_ERROR, m.FindData("s", TYPE_ANY, 0, &data, &n));
   // A byte-buffer item that is not a ByteBuffer has no bytes to point at.
   EXPECT_EQ(B_ERROR, m.FindData("blob", CODE_BLOB, 0, &data, &n));

   // The writable form writes into the stored buffer.
   void * writable = nullptr;
   ASSERT_EQ(B_NO_ERROR, m.FindDataPointer("z", CODE_ZZZZ, 0, &writable, &n));
   // The pointer leads to the stored bytes and not to a copy, so this write is seen by the next
   // lookup. Anyone else sharing the buffer would see it too.
   static_cast<uint8 *>(writable)[1] = 9;
   EXPECT_EQ(Bytes({1, 9}), FoundData(m, "z", CODE_ZZZZ, 0));
   EXPECT_EQ(B_ERROR, m.FindDataPointer("z", CODE_ZZZZ, 1, &writable, &n));
}

// An item of length 0 is legal in the flattened form and counts as a value, yet there is no
// address to give for it. FindData therefore fails while FindFlat succeeds with an empty result.
TEST(MessageFindData, AnEmptyItemReadFromBytesHasNoBytesToPointAt)
{
   // In order: format version, what code, one field, a name of 2 bytes with its zero, the type
   // code, then 8 bytes of data made of an item count of 1 and an item length of 0.
   const Bytes flat = Cat({LE32(MESSAGE_FORMAT_VERSION), LE32(0), LE32(1), LE32(2), Bytes{'z', 0}, LE32(CODE_ZZZZ),
      LE32(8), LE32(1), LE32(0)});
   Message m;
   ASSERT_EQ(B_NO_ERROR, m.Unflatten(flat.data(), uint32(flat.size())));
   ASSERT_EQ(1u, m.GetNumValuesInName("z", CODE_ZZZZ));
   const void * data = nullptr;
   EXPECT_EQ(B_ERROR, m.FindData("z", CODE_ZZZZ, 0, &data));
   // Filled beforehand, so that a size of 0 afterwards proves FindFlat emptied it.
   ByteBuffer out(3, "abc");
   ASSERT_EQ(B_NO_ERROR, m.FindFlat("z", 0, out));
   EXPECT_EQ(0u, out.GetNumBytes());
}

// ---- Round trips --------------------------------------------------------------------------

TEST(MessageRawRoundTrip, FieldsWrittenRawComeBackWithTheSameBytes)
{
   Message m(0x1234);
   const Bytes ints = Int32Block({1, 2, 3});
   // Prepending leaves 3, 2, 1. The replace from position 1 further down turns this into 3, 20,
   // 30, so the round trip also covers the order and the later change.
   ASSERT_EQ(B_NO_ERROR, m.AddDataAux("ints", ints.data(), 12, TYPE_INT32, true));
   ASSERT_EQ(B_NO_ERROR, m.AddDataAux("bools", "\0\5", 2, TYPE_BOOL, false));
   // Nine bytes are the eight characters and the zero.
   ASSERT_EQ(B_NO_ERROR, m.AddDataAux("text", "raw text", 9, TYPE_STRING, false));
   ASSERT_EQ(B_NO_ERROR, m.AddDataAux("z", "\1\2\3\4\5", 5, CODE_ZZZZ, false));
   // Prepended, so the single byte 6 becomes item 0 and the five-byte item moves to position 1.
   ASSERT_EQ(B_NO_ERROR, m.AddDataAux("z", "\6", 1, CODE_ZZZZ, true));
   Point p;
   p.y() = 8.0f;
   Rect r;
   r.Set(1, 2, 3, 4);
   ASSERT_EQ(B_NO_ERROR, m.AddFlat("pt", p));
   ASSERT_EQ(B_NO_ERROR, m.PrependFlat("rc", r));
   ASSERT_EQ(B_NO_ERROR, m.AddFlat("tri", Triple(7, 8, 9)));
   ASSERT_EQ(B_NO_ERROR, m.AddFlatBuffer("ptraw", p, TYPE_RAW, false));
   ASSERT_EQ(B_NO_ERROR, m.AddFlat("blob", Ref<FlatCountable>(new Impostor(CODE_BLOB))));
   Message inner(5);
   // A byte-buffer field one level down checks that nested messages go through the same reading
   // path.
   ASSERT_EQ(B_NO_ERROR, inner.AddDataAux("deep", "\7\7", 2, CODE_ZZZZ, false));
   ASSERT_EQ(B_NO_ERROR, m.AddFlat("msg", inner));
   const Bytes two = Int32Block({20, 30});
   ASSERT_EQ(B_NO_ERROR, m.ReplaceData(false, "ints", TYPE_INT32, 1, two.data(), 8));
   ASSERT_EQ(B_NO_ERROR, m.ReplaceFlat(false, "tri", 0, Triple(4, 5, 6)));

   const Bytes flat = Flat(m);
   Message back;
   ASSERT_EQ(B_NO_ERROR, back.Unflatten(flat.data(), uint32(flat.size())));
   // Flattening again must give identical bytes, which covers field order, type codes and lengths
   // in one comparison, also for fields not looked at individually below.
   EXPECT_EQ(flat, Flat(back));
   EXPECT_EQ(0x1234u, back.what);

   EXPECT_EQ(Int32Block({3, 20, 30}), Block(back, "ints"));
   EXPECT_EQ(Bytes({0, 1}), Block(back, "bools"));
   EXPECT_EQ(Bytes({6}), FoundData(back, "z", CODE_ZZZZ, 0));
   EXPECT_EQ(Bytes({1, 2, 3, 4, 5}), FoundData(back, "z", CODE_ZZZZ, 1));
   const char * text = nullptr;
   ASSERT_EQ(B_NO_ERROR, back.FindString("text", 0, &text));
   EXPECT_STREQ("raw text", text);
   Point q;
   ASSERT_EQ(B_NO_ERROR, back.FindPoint("pt", 0, q));
   EXPECT_EQ(8.0f, q.y());
   // "ptraw" comes back as a TYPE_RAW buffer and not as a point, so it is read with FindFlat,
   // which turns the bytes into one.
   ASSERT_EQ(B_NO_ERROR, back.FindFlat("ptraw", 0, q));
   EXPECT_EQ(8.0f, q.y());
   Rect rr;
   ASSERT_EQ(B_NO_ERROR, back.FindRect("rc", 0, rr));
   EXPECT_EQ(Flat(r), Flat(rr));
   Triple t;
   ASSERT_EQ(B_NO_ERROR, back.FindFlat("tri", 0, t));
   EXPECT_EQ(Bytes({4, 5, 6}), Bytes(t._b, t._b + 3));
   // Whatever class wrote a byte-buffer item, it is read back as plain bytes.
   EXPECT_EQ(Bytes(16, 0x11), FoundData(back, "blob", CODE_BLOB, 0));
   Ref<Message> nested;
   ASSERT_EQ(B_NO_ERROR, back.FindMessage("msg", 0, nested));
   EXPECT_EQ(Bytes({7, 7}), FoundData(*nested(), "deep", CODE_ZZZZ, 0));
}

// Pins the flattened layout byte by byte. The round trip above would not notice a change made to
// both writing and reading, but data stored earlier would no longer be readable.
TEST(MessageRawRoundTrip, ExactBytesOfAByteBufferField)
{
   Message m;
   ASSERT_EQ(B_NO_ERROR, m.AddDataAux("z", "\1\2\3\4\5", 5, CODE_ZZZZ, false));
   // The field's data length of 13 is made up of 4 bytes for the item count, 4 for the item length
   // and the 5 data bytes.
   const Bytes expected = Cat({LE32(MESSAGE_FORMAT_VERSION), LE32(0), LE32(1), LE32(2), Bytes{'z', 0}, LE32(CODE_ZZZZ),
      LE32(13), LE32(1), LE32(5), Bytes{1, 2, 3, 4, 5}});
   EXPECT_EQ(expected, Flat(m));
   EXPECT_EQ(Bytes({0x5A, 0x5A, 0x5A, 0x5A}), LE32(CODE_ZZZZ));
}
