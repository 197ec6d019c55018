// The round-trip property of the flattened form: for random messages with fields of every
// type, empty fields, nesting and awkward names, Unflatten(Flatten(m)) gives back m field for
// field (names, order, types, counts, every value bit for bit; pointer fields are left out),
// and flattening the result gives the very same bytes. The generator's seed is fixed, so a
// failure repeats; the iteration that failed is named in the message.
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "fuzz/ViewCheck.h"
#include "norvex/message/AbstractDataArray.h"
#include "norvex/message/Message.h"
#include "norvex/message/MessageView.h"
#include "norvex/message/MessageWriter.h"
#include "norvex/util/ByteBuffer.h"
#include "tests/support/MessageWriting.h"

using namespace norvex;

namespace {

// RandomMessages builds a message through the ordinary Add calls, Flat turns it into bytes, and
// Unflatten reads those bytes into a second message. SameMessage walks the fields of both and
// hands each value to SameValue, which calls SameMessage again for a nested message. The first
// test checks this loop, the second cuts the bytes short, and the third sends them through a view
// reader and compares them with a writer's output. Each test has one generator, so adding,
// dropping or moving a draw changes every message after it.
const uint32 kOtherCode = 0x51525354;  // 'QRST': a code without a class of its own

// Make draws an entry by index, so listing a type twice would double its share. A type without a
// case of its own in AddValue and SameValue is treated there as a byte buffer, as TYPE_RAW and
// kOtherCode are. TYPE_POINTER has a case only in AddValue, because SameMessage skips pointer
// fields before it compares values.
const uint32 kFieldTypes[] = {
   TYPE_BOOL,
   TYPE_INT8,
   TYPE_INT16,
   TYPE_INT32,
   TYPE_INT64,
   TYPE_FLOAT,
   TYPE_DOUBLE,
   TYPE_POINT,
   TYPE_RECT,
   TYPE_STRING,
   TYPE_RAW,
   kOtherCode,
   TYPE_MESSAGE,
   TYPE_POINTER,
};

class RandomMessages {
public:
   explicit RandomMessages(uint32 seed) : _rng(seed) {}

   // Gives 0 to n - 1; n must not be 0.
   uint32 Below(uint32 n) { return (uint32) (_rng() % n); }
   uint32 Word() { return (uint32) _rng(); }

   // Bytes 1..255 (no NUL), '/' and blanks among them.
   std::string Text(uint32 maxLength)
   {
      std::string s;
      const uint32 length = Below(maxLength + 1);
      // 1 + Below(255) runs from 1 to 255. A NUL would cut the text short, since names and values
      // are passed on as C strings.
      for (uint32 i = 0; i < length; i++) s += (char) (1 + Below(255));
      return s;
   }

   float Float()
   {
      // Any bit pattern, NaNs and infinities included: the form must carry the bits.
      const uint32 bits = Word();
      float f;
      // The bits are copied, not converted, so that a NaN's payload and the sign of a zero reach
      // the message as drawn.
      memcpy(&f, &bits, sizeof(f));
      return f;
   }

   double Double()
   {
      const uint64 bits = ((uint64) Word() << 32) | Word();
      double d;
      memcpy(&d, &bits, sizeof(d));
      return d;
   }

   // depth is how many levels of nested messages may still go below this one: Make(3) can nest
   // three deep, and Make(0) has no message fields. The Ref is null if the pool gives no message,
   // which the tests assert against.
   Ref<Message> Make(uint32 depth)
   {
      Ref<Message> ref = GetMessageFromPool(Word());
      if (ref() == nullptr) return ref;
      Message & m = *ref();
      std::set<std::string> names;
      // Up to 8 attempts, not 8 fields: an empty or repeated name uses up its turn.
      const uint32 numFields = Below(9);
      for (uint32 f = 0; f < numFields; f++)
      {
         std::string name = Text(12);
         // A repeated name is dropped so that each field keeps the one type and value count drawn
         // for it.
         if (name.empty() || !names.insert(name).second) continue;
         uint32 type = kFieldTypes[Below(sizeof(kFieldTypes) / sizeof(kFieldTypes[0]))];
         // This must come before AddValue, which calls Make(depth - 1): with depth 0 the unsigned
         // subtraction would wrap to 4294967295 and the nesting would lose its limit.
         if ((type == TYPE_MESSAGE) && (depth == 0)) type = TYPE_INT32;
         const uint32 numValues = Below(5);  // 0: an empty field
         // The array is made before any value is added, so that a field with numValues 0 still
         // exists, with its type and no values.
         if (m.GetOrCreateArray(name.c_str(), type) == nullptr) continue;
         for (uint32 v = 0; v < numValues; v++) EXPECT_EQ(B_NO_ERROR, AddValue(m, name.c_str(), type, depth));
      }
      return ref;
   }

private:
   status_t AddValue(Message & m, const char * name, uint32 type, uint32 depth)
   {
      switch (type)
      {
         case TYPE_BOOL: return m.AddBool(name, Below(2) != 0);
         case TYPE_INT8: return m.AddInt8(name, (int8) Word());
         case TYPE_INT16: return m.AddInt16(name, (int16) Word());
         case TYPE_INT32: return m.AddInt32(name, (int32) Word());
         case TYPE_INT64: return m.AddInt64(name, (int64) (((uint64) Word() << 32) | Word()));
         case TYPE_FLOAT: return m.AddFloat(name, Float());
         case TYPE_DOUBLE: return m.AddDouble(name, Double());
         case TYPE_POINT: return m.AddPoint(name, Point(Float(), Float()));
         case TYPE_RECT: return m.AddRect(name, Rect(Float(), Float(), Float(), Float()));
         case TYPE_STRING: return m.AddString(name, Text(20).c_str());
         case TYPE_MESSAGE: return m.AddMessage(name, Make(depth - 1));
         // Any address will do, as the comparison leaves pointer fields out.
         case TYPE_POINTER: return m.AddPointer(name, &m);
         // An item of 0 to 10 random bytes. The array takes a Ref to the buffer, so AddDataItem is
         // given the address and size of the Ref, not of the bytes. A missing array or item comes
         // back as B_ERROR, which the EXPECT_EQ in Make reports.
         default: {
            std::vector<uint8> bytes(Below(11));
            for (uint8 & b : bytes) b = (uint8) Word();
            Ref<ByteBuffer> buffer = GetByteBufferFromPool((uint32) bytes.size(), bytes.data());
            Ref<FlatCountable> item(buffer.GetGeneric(), true);
            AbstractDataArray * array = m.GetArray(name, type);
            return ((array != nullptr) && (item() != nullptr)) ? array->AddDataItem(&item, sizeof(item)) : B_ERROR;
         }
      }
   }

   std::mt19937 _rng;
};

std::vector<uint8> Flat(const Message & m)
{
   // Flatten is given no length, so the vector must have its full size beforehand.
   std::vector<uint8> bytes(m.FlattenedSize());
   m.Flatten(bytes.data());
   return bytes;
}

// The raw bytes of the value at index of a fixed-size array.
const void * ItemAt(const AbstractDataArray * a, uint32 index)
{
   const void * item = nullptr;
   return (a->FindDataItem(index, &item) == B_NO_ERROR) ? item : nullptr;
}

::testing::AssertionResult SameMessage(const Message & expected, const Message & actual, const std::string & where);

::testing::AssertionResult SameValue(
   uint32 type, const AbstractDataArray * e, const AbstractDataArray * a, uint32 i, const std::string & where)
{
   // The casts below trust type for both sides, so the caller must have found the type codes equal
   // first.
   const void * ev = ItemAt(e, i);
   const void * av = ItemAt(a, i);
   if ((ev == nullptr) || (av == nullptr)) return ::testing::AssertionFailure() << where << ": value missing";
   switch (type)
   {
      case TYPE_BOOL:
         if (*(const bool *) ev == *(const bool *) av) return ::testing::AssertionSuccess();
         break;
      case TYPE_INT8:
      case TYPE_INT16:
      case TYPE_INT32:
      case TYPE_INT64:
      case TYPE_FLOAT:
      case TYPE_DOUBLE:
         // Bits are compared because == would be wrong both ways: a NaN never equals itself, and
         // 0.0 equals -0.0 although their bytes differ.
         if (memcmp(ev, av, e->GetItemSize(i)) == 0) return ::testing::AssertionSuccess();
         break;
      case TYPE_POINT: {
         const Point & p = *(const Point *) ev;
         const Point & q = *(const Point *) av;
         // Each coordinate is compared by its own 4 bytes, for the same reason as the plain
         // floats.
         if ((memcmp(&p[0], &q[0], 4) == 0) && (memcmp(&p[1], &q[1], 4) == 0)) return ::testing::AssertionSuccess();
         break;
      }
      case TYPE_RECT: {
         const Rect & r = *(const Rect *) ev;
         const Rect & s = *(const Rect *) av;
         bool same = true;
         for (uint32 k = 0; k < 4; k++) same = same && (memcmp(&r[k], &s[k], 4) == 0);
         if (same) return ::testing::AssertionSuccess();
         break;
      }
      case TYPE_STRING:
         if (*(const String *) ev == *(const String *) av) return ::testing::AssertionSuccess();
         break;
      case TYPE_MESSAGE: {
         const Message * em = ((const Ref<Message> *) ev)->GetItemPointer();
         const Message * am = ((const Ref<Message> *) av)->GetItemPointer();
         if ((em == nullptr) || (am == nullptr))
            return ::testing::AssertionFailure() << where << ": null nested message";
         // The path grows with each level: "iteration 5[a]/1[b]" is field b in the second value of
         // field a.
         return SameMessage(*em, *am, where + "/" + std::to_string(i));
      }
      default: {
         const FlatCountable * eb = ((const Ref<FlatCountable> *) ev)->GetItemPointer();
         // The expected item is only asked to flatten itself, but the one read back must really be
         // a ByteBuffer; the cast gives null for any other class.
         const ByteBuffer * ab = dynamic_cast<const ByteBuffer *>(((const Ref<FlatCountable> *) av)->GetItemPointer());
         if ((eb == nullptr) || (ab == nullptr))
            return ::testing::AssertionFailure() << where << ": raw item is not a byte buffer";
         std::vector<uint8> bytes(eb->FlattenedSize());
         eb->Flatten(bytes.data());
         // Empty items match on size alone, which keeps memcmp away from pointers that may be
         // null.
         if ((ab->GetNumBytes() == bytes.size()) &&
            ((bytes.empty()) || (memcmp(ab->GetBuffer(), bytes.data(), bytes.size()) == 0)))
         {
            return ::testing::AssertionSuccess();
         }
         break;
      }
   }
   return ::testing::AssertionFailure() << where << ": value " << i << " differs";
}

// Field for field: the same names in the same order (pointer fields of expected left out),
// types, counts and values.
::testing::AssertionResult SameMessage(const Message & expected, const Message & actual, const std::string & where)
{
   if (expected.what != actual.what) return ::testing::AssertionFailure() << where << ": what differs";
   if (actual.CountNames(TYPE_POINTER) != 0)
      return ::testing::AssertionFailure() << where << ": a pointer field was read";
   MessageFieldNameIterator ei = expected.GetFieldNameIterator(TYPE_ANY);
   MessageFieldNameIterator ai = actual.GetFieldNameIterator(TYPE_ANY);
   while (true)
   {
      // Pointer fields are passed over on this side only. Those at the end are skipped too, so
      // both iterators run out together when the rest matches.
      const char * en = ei.GetNextFieldName();
      while ((en != nullptr) && (expected.GetArray(en, TYPE_POINTER) != nullptr)) en = ei.GetNextFieldName();
      const char * an = ai.GetNextFieldName();
      if ((en == nullptr) || (an == nullptr))
      {
         // At least one name is null here, so they are equal only when both lists have ended.
         if (en == an) return ::testing::AssertionSuccess();
         return ::testing::AssertionFailure() << where << ": field " << (en ? en : an) << " only on one side";
      }
      const std::string field = where + "[" + en + "]";
      if (strcmp(en, an) != 0) return ::testing::AssertionFailure() << field << ": other name or order (" << an << ")";
      const AbstractDataArray * e = expected.GetArray(en, TYPE_ANY);
      const AbstractDataArray * a = actual.GetArray(an, TYPE_ANY);
      // Type and count are settled before the loop: SameValue casts by the type, and one count
      // bounds the index for both arrays.
      if (e->TypeCode() != a->TypeCode()) return ::testing::AssertionFailure() << field << ": type differs";
      if (e->GetNumItems() != a->GetNumItems()) return ::testing::AssertionFailure() << field << ": count differs";
      for (uint32 i = 0; i < e->GetNumItems(); i++)
      {
         ::testing::AssertionResult r = SameValue(e->TypeCode(), e, a, i, field);
         if (!r) return r;
      }
   }
}

}  // namespace

TEST(FlattenedRoundTrip, RandomMessagesComeBackFieldForFieldAndFlattenToTheSameBytes)
{
   RandomMessages random(20261222);
   const int kIterations = 10000;
   // These count top-level fields only. About 4 attempts a message, 12 in 13 with a name, make
   // some 36,900 fields in 10,000 messages; 1 in 14 is a message field (about 2,600) and 1 in 5 is
   // empty (about 7,400), so the limits at the end leave room.
   uint32 typesSeen = 0, nestedSeen = 0, emptySeen = 0;
   for (int iteration = 0; iteration < kIterations; iteration++)
   {
      Ref<Message> m = random.Make(3);
      ASSERT_NE(nullptr, m());
      const std::vector<uint8> bytes = Flat(*m());
      ASSERT_EQ(m()->FlattenedSize(), bytes.size());
      // Starts with a what of its own, so that an Unflatten which failed to set it would show up
      // in SameMessage.
      Message back(12345);
      ASSERT_EQ(B_NO_ERROR, back.Unflatten(bytes.data(), (uint32) bytes.size())) << "iteration " << iteration;
      ASSERT_TRUE(SameMessage(*m(), back, "iteration " + std::to_string(iteration)));
      ASSERT_EQ(bytes, Flat(back)) << "iteration " << iteration;
      typesSeen += m()->CountNames(TYPE_ANY);
      nestedSeen += m()->CountNames(TYPE_MESSAGE);
      MessageFieldNameIterator it = m()->GetFieldNameIterator(TYPE_ANY);
      for (const char * n = it.GetNextFieldName(); n != nullptr; n = it.GetNextFieldName())
      {
         if (m()->GetNumValuesInName(n) == 0) emptySeen++;
      }
   }
   // The generator did reach the cases the property is about.
   EXPECT_GT(nestedSeen, 2000u);
   EXPECT_GT(emptySeen, 2000u);
   EXPECT_GT(typesSeen, 30000u);
}

TEST(FlattenedRoundTrip, EveryTruncationOfARandomMessageIsRefused)
{
   RandomMessages random(7);
   for (int iteration = 0; iteration < 50; iteration++)
   {
      Ref<Message> m = random.Make(2);
      ASSERT_NE(nullptr, m());
      const std::vector<uint8> bytes = Flat(*m());
      // Every field counts: any shorter prefix lacks a word or a block the header promised.
      for (size_t cut = 0; cut < bytes.size(); cut++)
      {
         // A new message for each cut, so nothing left by one refused read can affect the next.
         Message back;
         // The prefix is copied into a vector of just cut bytes, so the bytes cut off do not
         // follow it in memory. Cut 0 gives an empty vector, whose data() may be null.
         const std::vector<uint8> prefix(bytes.begin(), bytes.begin() + cut);
         EXPECT_EQ(B_ERROR, back.Unflatten(prefix.data(), (uint32) cut)) << "iteration " << iteration << " cut " << cut;
      }
   }
}

TEST(FlattenedRoundTrip, AViewOfRandomMessagesShowsThemAndTheWriterWritesTheirBytes)
{
   // The seed, depth and number of iterations are those of the first test, so an iteration number
   // names the same message in both.
   RandomMessages random(20261222);
   // The reader and the writer are kept for all iterations, so anything carried over from one
   // message to the next would show as a difference.
   MessageViewReader reader;
   MessageWriter w;
   for (int iteration = 0; iteration < 10000; iteration++)
   {
      Ref<Message> m = random.Make(3);
      ASSERT_NE(nullptr, m());
      const std::vector<uint8> bytes = Flat(*m());
      // The view is compared with this message and not with m, since m may hold pointer fields
      // that the bytes do not carry.
      Message back;
      ASSERT_EQ(B_NO_ERROR, back.Unflatten(bytes.data(), (uint32) bytes.size()));
      ASSERT_TRUE(SameMessage(*m(), back, "iteration " + std::to_string(iteration)));  // back is m, pointers aside
      MessageView view;
      ASSERT_EQ(B_NO_ERROR, reader.Read(bytes.data(), (uint32) bytes.size(), view)) << "iteration " << iteration;
      std::string why;
      ASSERT_TRUE(fuzzcheck::SameViewAsMessage(view, back, bytes.data(), bytes.data() + bytes.size(), "view", why))
         << "iteration " << iteration << ": " << why;
      // The same fields written by the writer, value by value: Flatten's bytes.
      ASSERT_TRUE(std::string(bytes.begin(), bytes.end()) == testsupport::WrittenBytes(w, *m()))
         << "iteration " << iteration;
   }
}
