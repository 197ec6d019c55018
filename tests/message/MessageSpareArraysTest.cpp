// A cleared message keeps a few emptied field arrays and refills from them: what a refill
// allocates, that a kept array comes back empty and of the asked type, the bound on what is
// kept, that clearing still releases every value, and out-of-memory reporting around it.
#include "norvex/message/Message.h"

#include "tests/support/CaptureStdout.h"
#include "tests/support/FailingAllocator.h"
#include "tests/support/LogText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

using namespace norvex;
using testsupport::CapturedStdout;
using testsupport::CountAllocations;
using testsupport::ScopedAllocationFailure;

namespace {

const char * const LONG_TEXT = "a text long enough to need a heap block of its own, surely";

bool IsOneOutOfMemoryLine(const std::string & printed, const std::string & location)
{
   const std::regex line("\\[C\\] ERROR--OUT OF MEMORY!  \\(" + location + ":\\d+\\)\n");
   return std::regex_match(testsupport::WithoutPreambleTimes(printed), line);
}

const char * const RECORD_NAMES[] = {"count", "stamp", "ratio", "good", "name", "where", "child"};

// A record with one field of each common type, under RECORD_NAMES.
void FillRecord(Message & m, const String & text)
{
   ASSERT_EQ(B_NO_ERROR, m.AddInt32("count", 42));
   ASSERT_EQ(B_NO_ERROR, m.AddInt64("stamp", 1234567890123LL));
   ASSERT_EQ(B_NO_ERROR, m.AddDouble("ratio", 0.5));
   ASSERT_EQ(B_NO_ERROR, m.AddBool("good", true));
   ASSERT_EQ(B_NO_ERROR, m.AddString("name", text));
   ASSERT_EQ(B_NO_ERROR, m.AddPoint("where", Point(1.5f, -2.5f)));
   ASSERT_EQ(B_NO_ERROR, m.AddMessage("child", GetMessageFromPool(7)));
}

// What refilling a cleared field table of a new message's size with the record's names costs:
// one chained entry per name whose bucket is taken (the keyed hash decides which, once per
// process). That is the table's cost, not the arrays'.
uint64_t ChainedEntries(const std::vector<String> & names, uint32 sizedFor)
{
   MessageFieldTable table(11, 0.75f);
   EXPECT_EQ(B_NO_ERROR, table.EnsureSize(sizedFor));
   for (const String & n : names) EXPECT_EQ(B_NO_ERROR, table.Put(n, nullptr));
   table.Clear();
   return CountAllocations([&] {
      for (const String & n : names) EXPECT_EQ(B_NO_ERROR, table.Put(n, nullptr));
   });
}

uint64_t ChainedEntries()
{
   return ChainedEntries(std::vector<String>(std::begin(RECORD_NAMES), std::end(RECORD_NAMES)), 0);
}

std::vector<uint8> Flat(const Message & m)
{
   std::vector<uint8> bytes(m.FlattenedSize());
   m.Flatten(bytes.data());
   return bytes;
}

TEST(MessageSpareArrays, ARefilledRecordAllocatesOnlyItsValuesOwnStorage)
{
   const String shortText("short"), longText(LONG_TEXT);
   Message m(1);
   FillRecord(m, shortText);
   const std::vector<uint8> bytes = Flat(m);
   m.Clear();
   // The nested message comes from the warm pool, the short text is inline: only the table's
   // chained entries are new.
   const uint64_t chained = ChainedEntries();
   EXPECT_EQ(chained, CountAllocations([&] { FillRecord(m, shortText); }));
   EXPECT_EQ(bytes, Flat(m));

   m.Clear();
   EXPECT_EQ(chained,
      CountAllocations([&] { ASSERT_EQ(B_NO_ERROR, m.Unflatten(bytes.data(), static_cast<uint32>(bytes.size()))); }));
   EXPECT_EQ(bytes, Flat(m));

   // A long text needs its block: the one the previous text had was released by Clear.
   m.Clear();
   FillRecord(m, longText);
   m.Clear();
   EXPECT_EQ(chained + 1, CountAllocations([&] { FillRecord(m, longText); }));
}

TEST(MessageSpareArrays, AReusedArrayStartsEmptyAndOfTheAskedType)
{
   Message m;
   for (int i = 0; i < 3; i++) ASSERT_EQ(B_NO_ERROR, m.AddString("s", LONG_TEXT));
   ASSERT_EQ(B_NO_ERROR, m.AddInt32("i", 5));
   ASSERT_EQ(B_NO_ERROR, m.AddInt32("i", 6));
   m.Clear();

   // In another order, under other names: each field holds only what was added now.
   ASSERT_EQ(B_NO_ERROR, m.AddInt32("x", 9));
   ASSERT_EQ(B_NO_ERROR, m.AddString("y", "new"));
   ASSERT_EQ(B_NO_ERROR, m.AddFloat("z", 1.0f));  // no spare of this type: a new array
   uint32 type = 0, count = 0;
   ASSERT_EQ(B_NO_ERROR, m.GetInfo("x", &type, &count));
   EXPECT_EQ(TYPE_INT32, type);
   EXPECT_EQ(1u, count);
   ASSERT_EQ(B_NO_ERROR, m.GetInfo("y", &type, &count));
   EXPECT_EQ(TYPE_STRING, type);
   EXPECT_EQ(1u, count);
   const char * s = nullptr;
   ASSERT_EQ(B_NO_ERROR, m.FindString("y", 0, &s));
   EXPECT_STREQ("new", s);

   Message fresh;
   ASSERT_EQ(B_NO_ERROR, fresh.AddInt32("x", 9));
   ASSERT_EQ(B_NO_ERROR, fresh.AddString("y", "new"));
   ASSERT_EQ(B_NO_ERROR, fresh.AddFloat("z", 1.0f));
   EXPECT_EQ(Flat(fresh), Flat(m));

   // A byte-buffer array is only reused for its own type code.
   m.Clear();
   ASSERT_EQ(B_NO_ERROR, m.AddDataAux("a", "1", 1, TYPE_RAW, false));
   m.Clear();
   ASSERT_EQ(B_NO_ERROR, m.AddDataAux("b", "2", 1, 0x41424344, false));
   ASSERT_EQ(B_NO_ERROR, m.GetInfo("b", &type, &count));
   EXPECT_EQ(0x41424344u, type);
   EXPECT_EQ(1u, count);
}

// How many allocations refilling names with int32 fields costs after the message held them
// with the given type: the table keeps its buckets, so only arrays and chained entries count.
uint64_t RefillAllocations(uint32 fieldCount, bool sameType)
{
   Message m;
   std::vector<String> names;
   for (uint32 i = 0; i < fieldCount; i++) names.push_back(String("field") << static_cast<int32>(i));
   for (const String & n : names) (void) (sameType ? m.AddInt32(n, 1) : m.AddDouble(n, 1.0));
   m.Clear();
   return CountAllocations([&] {
      for (const String & n : names) EXPECT_EQ(B_NO_ERROR, m.AddInt32(n, 2));
   });
}

TEST(MessageSpareArrays, AtMostTheBoundIsKept)
{
   // Twenty fields: only MESSAGE_MAX_SPARE_ARRAYS arrays are kept, so twelve are made again.
   EXPECT_EQ(RefillAllocations(20, false), RefillAllocations(20, true) + MESSAGE_MAX_SPARE_ARRAYS);

   // An array whose values outgrew the inline slots is not kept.
   Message m;
   for (int i = 0; i < 10; i++) ASSERT_EQ(B_NO_ERROR, m.AddInt32("many", i));
   m.Clear();
   EXPECT_EQ(1u, CountAllocations([&] { ASSERT_EQ(B_NO_ERROR, m.AddInt32("one", 1)); }));
}

// A message of count int32 fields f0, f1, ... in flattened form.
std::vector<uint8> ManyFields(uint32 count, bool strings)
{
   Message m(5);
   for (uint32 i = 0; i < count; i++)
   {
      const String name = String("f") << static_cast<int32>(i);
      EXPECT_EQ(B_NO_ERROR, strings ? m.AddString(name, "v") : m.AddInt32(name, static_cast<int32>(i)));
   }
   return Flat(m);
}

TEST(MessageSpareArrays, ReadingTheSameLayoutAgainTakesOverEveryArrayAndEntry)
{
   // Read into a message that holds the same 100 fields (short names, kept inline), every
   // array and every chained table entry is taken over: nothing is allocated. Read into one
   // that was cleared first, only the bounded spares are there to take over.
   const std::vector<uint8> bytes = ManyFields(100, false);
   std::vector<String> names;
   for (int32 i = 0; i < 100; i++) names.push_back(String("f") << i);
   const uint64_t chained = ChainedEntries(names, 100);
   Message m;
   ASSERT_EQ(B_NO_ERROR, m.Unflatten(bytes.data(), static_cast<uint32>(bytes.size())));
   EXPECT_EQ(0u,
      CountAllocations([&] { ASSERT_EQ(B_NO_ERROR, m.Unflatten(bytes.data(), static_cast<uint32>(bytes.size()))); }));
   EXPECT_EQ(bytes, Flat(m));
   m.Clear();
   EXPECT_EQ(100u - MESSAGE_MAX_SPARE_ARRAYS + chained,
      CountAllocations([&] { ASSERT_EQ(B_NO_ERROR, m.Unflatten(bytes.data(), static_cast<uint32>(bytes.size()))); }));
   EXPECT_EQ(bytes, Flat(m));

   // A read with no fields leaves all 100 arrays and the entries over: the spares keep their
   // bound, no more, and the entries go.
   const std::vector<uint8> none = Flat(Message(5));
   ASSERT_EQ(B_NO_ERROR, m.Unflatten(none.data(), static_cast<uint32>(none.size())));
   EXPECT_EQ(100u - MESSAGE_MAX_SPARE_ARRAYS + chained,
      CountAllocations([&] { ASSERT_EQ(B_NO_ERROR, m.Unflatten(bytes.data(), static_cast<uint32>(bytes.size()))); }));
}

TEST(MessageSpareArrays, OtherLayoutsAndRejectedBytesReadAsBefore)
{
   const std::vector<uint8> ints = ManyFields(30, false), strings = ManyFields(30, true);
   Message m;
   // Each layout in the place of the other, and of a shorter and a longer one of its own kind.
   for (const std::vector<uint8> * bytes : {&ints, &strings, &ints, &strings, &strings})
   {
      ASSERT_EQ(B_NO_ERROR, m.Unflatten(bytes->data(), static_cast<uint32>(bytes->size())));
      EXPECT_EQ(*bytes, Flat(m));
   }
   const std::vector<uint8> few = ManyFields(3, false);
   ASSERT_EQ(B_NO_ERROR, m.Unflatten(few.data(), static_cast<uint32>(few.size())));
   EXPECT_EQ(few, Flat(m));
   // A read that is rejected half-way leaves what such a read leaves, and the next one works.
   ASSERT_EQ(B_NO_ERROR, m.Unflatten(ints.data(), static_cast<uint32>(ints.size())));
   EXPECT_EQ(B_ERROR, m.Unflatten(strings.data(), static_cast<uint32>(strings.size() / 2)));
   EXPECT_LT(m.CountNames(TYPE_STRING), 30u);
   EXPECT_EQ(0u, m.CountNames(TYPE_INT32));
   ASSERT_EQ(B_NO_ERROR, m.Unflatten(ints.data(), static_cast<uint32>(ints.size())));
   EXPECT_EQ(ints, Flat(m));
}

// The text value at index 0 of the field.
const String * TextOf(const Message & m, const char * name)
{
   const AbstractDataArray * array = m.GetArray(name, TYPE_STRING);
   const void * value = nullptr;
   return ((array != nullptr) && (array->FindDataItem(0, &value) == B_NO_ERROR)) ? static_cast<const String *>(value)
                                                                                 : nullptr;
}

// A long text and a nested message, flattened.
std::vector<uint8> TextAndChild(const char * text, uint32 childWhat)
{
   Message m(1);
   Ref<Message> child = GetMessageFromPool(childWhat);
   EXPECT_EQ(B_NO_ERROR, child()->AddInt32("v", static_cast<int32>(childWhat)));
   EXPECT_EQ(B_NO_ERROR, m.AddString("t", text));
   EXPECT_EQ(B_NO_ERROR, m.AddMessage("child", child));
   return Flat(m);
}

TEST(MessageSpareArrays, ReadingInPlaceReusesOnlyWhatNobodyElseCanSee)
{
   const std::string longText(LONG_TEXT);
   const std::vector<uint8> bytes = TextAndChild(LONG_TEXT, 7);
   Message m;
   ASSERT_EQ(B_NO_ERROR, m.Unflatten(bytes.data(), static_cast<uint32>(bytes.size())));
   // The same record again: the text's block and the nested message serve again.
   EXPECT_EQ(0u,
      CountAllocations([&] { ASSERT_EQ(B_NO_ERROR, m.Unflatten(bytes.data(), static_cast<uint32>(bytes.size()))); }));
   EXPECT_EQ(bytes, Flat(m));
   ASSERT_NE(nullptr, TextOf(m, "t"));
   EXPECT_EQ(longText.size() + 1, TextOf(m, "t")->GetCapacity());

   // A nested message somebody still holds stays theirs, untouched; the field gets another.
   Ref<Message> held;
   ASSERT_EQ(B_NO_ERROR, m.FindMessage("child", 0, held));
   const std::vector<uint8> other = TextAndChild(LONG_TEXT, 9);
   ASSERT_EQ(B_NO_ERROR, m.Unflatten(other.data(), static_cast<uint32>(other.size())));
   EXPECT_EQ(other, Flat(m));
   EXPECT_EQ(7u, held()->what);
   int32 v = 0;
   ASSERT_EQ(B_NO_ERROR, held()->FindInt32("v", 0, v));
   EXPECT_EQ(7, v);
   EXPECT_EQ(1, held()->GetRefCount());

   // A text of another length, or one that a NUL inside its bytes makes shorter, gets the
   // block a fresh value gets.
   const std::string shorter = longText.substr(0, longText.size() - 1);
   const std::vector<uint8> shorterBytes = TextAndChild(shorter.c_str(), 7);
   ASSERT_EQ(B_NO_ERROR, m.Unflatten(shorterBytes.data(), static_cast<uint32>(shorterBytes.size())));
   EXPECT_EQ(shorter.size() + 1, TextOf(m, "t")->GetCapacity());
   for (uint32 cut : {20u, 3u})
   {
      ASSERT_EQ(B_NO_ERROR, m.Unflatten(bytes.data(), static_cast<uint32>(bytes.size())));
      std::vector<uint8> cutBytes = bytes;
      const auto at = std::search(cutBytes.begin(), cutBytes.end(), longText.begin(), longText.end());
      ASSERT_NE(cutBytes.end(), at);
      at[cut] = 0;
      ASSERT_EQ(B_NO_ERROR, m.Unflatten(cutBytes.data(), static_cast<uint32>(cutBytes.size())));
      const String * t = TextOf(m, "t");
      ASSERT_NE(nullptr, t);
      EXPECT_EQ(longText.substr(0, cut), t->Cstr());
      EXPECT_EQ((cut + 1 <= 8) ? 8u : cut + 1, t->GetCapacity()) << cut;
   }

   // A read without those fields lets the nested message go back to the pool at once.
   ASSERT_EQ(B_NO_ERROR, m.Unflatten(bytes.data(), static_cast<uint32>(bytes.size())));
   const uint32 idle = GetMessagePool().GetNumIdleObjects();
   ASSERT_LT(idle, 100u);
   const std::vector<uint8> none = Flat(Message(5));
   ASSERT_EQ(B_NO_ERROR, m.Unflatten(none.data(), static_cast<uint32>(none.size())));
   EXPECT_EQ(idle + 1, GetMessagePool().GetNumIdleObjects());
}

TEST(MessageSpareArrays, ClearStillReleasesEveryValueAtOnce)
{
   Ref<Message> nested = GetMessageFromPool(3);
   Ref<ByteBuffer> buffer = GetByteBufferFromPool(4, "abcd");
   const Ref<FlatCountable> flat(buffer.GetGeneric(), true);
   Message m;
   ASSERT_EQ(B_NO_ERROR, m.AddMessage("m", nested));
   ASSERT_EQ(B_NO_ERROR, m.AddFlatRef("b", flat, TYPE_RAW, false));
   EXPECT_EQ(2, nested()->GetRefCount());
   EXPECT_EQ(3, buffer()->GetRefCount());
   m.Clear();
   EXPECT_EQ(1, nested()->GetRefCount());
   EXPECT_EQ(2, buffer()->GetRefCount());
}

TEST(MessageSpareArrays, OutOfMemoryIsReportedWhereANewArrayIsStillNeeded)
{
   Message m;
   ASSERT_EQ(B_NO_ERROR, m.AddInt32("a", 1));
   m.Clear();

   // No spare of this type: making the array fails and nothing is added.
   std::string printed = CapturedStdout([&] {
      ScopedAllocationFailure fail(1);
      EXPECT_EQ(B_ERROR, m.AddInt64("b", 1));
   });
   EXPECT_TRUE(IsOneOutOfMemoryLine(printed, "message/Message")) << printed;
   EXPECT_TRUE(m.IsEmpty());

   // The spare int32 array is still there: this add allocates nothing and succeeds.
   EXPECT_EQ(0u, CountAllocations([&] { EXPECT_EQ(B_NO_ERROR, m.AddInt32("a", 2)); }));
   int32 value = 0;
   ASSERT_EQ(B_NO_ERROR, m.FindInt32("a", 0, value));
   EXPECT_EQ(2, value);
}

}  // namespace

// A message of every kind of field, one of them (many values) in a ring grown past a new
// array's, which a refill replaces with a small array.
Message LayoutRecord()
{
   Message m(0x4C41594F);
   FillRecord(m, LONG_TEXT);
   for (int32 i = 0; i < 100; i++) EXPECT_EQ(B_NO_ERROR, m.AddInt32("many", i));
   EXPECT_EQ(B_NO_ERROR, m.AddDataAux("raw", "ab", 2, TYPE_RAW, false));
   EXPECT_EQ(B_NO_ERROR, m.AddString("texts", "x"));
   EXPECT_EQ(B_NO_ERROR, m.AddString("texts", ""));
   Ref<Message> child = GetMessageFromPool(3);
   EXPECT_EQ(B_NO_ERROR, child()->AddString("inner", LONG_TEXT));
   EXPECT_EQ(B_NO_ERROR, m.AddMessage("nested", child));
   return m;
}

// The fields of m in order, each flattened alone: what a prefix of a message is compared by.
std::vector<std::vector<uint8>> FieldsOf(const Message & m)
{
   std::vector<std::vector<uint8>> fields;
   MessageFieldNameIterator it = m.GetFieldNameIterator();
   for (const char * name = it.GetNextFieldName(); name != nullptr; name = it.GetNextFieldName())
   {
      Message one;
      EXPECT_EQ(B_NO_ERROR, m.CopyName(name, one));
      fields.push_back(Flat(one));
   }
   return fields;
}

TEST(MessageSpareArrays, BytesOfTheMessagesOwnLayoutReadAsIntoAFreshMessage)
{
   // A message that holds the layout of the bytes refills its arrays in place; every variant
   // of the bytes (each byte flipped: names, type codes, sizes, values; every prefix) ends in
   // it exactly as in a fresh message, accepted or refused.
   const Message record = LayoutRecord();
   const std::vector<uint8> bytes = Flat(record);
   std::vector<std::vector<uint8>> variants;
   for (size_t i = 0; i < bytes.size(); i++)
   {
      variants.push_back(bytes);
      variants.back()[i] ^= 0xFF;
      variants.push_back(std::vector<uint8>(bytes.begin(), bytes.begin() + i));
   }
   variants.push_back(bytes);
   size_t accepted = 0;
   for (size_t v = 0; v < variants.size(); v++)
   {
      SCOPED_TRACE(v);
      const std::vector<uint8> & b = variants[v];
      Message fresh(record.what), reused;
      ASSERT_EQ(B_NO_ERROR, reused.Unflatten(bytes.data(), static_cast<uint32>(bytes.size())));
      const status_t r = fresh.Unflatten(b.data(), static_cast<uint32>(b.size()));
      EXPECT_EQ(r, reused.Unflatten(b.data(), static_cast<uint32>(b.size())));
      EXPECT_EQ(fresh.what, reused.what);
      EXPECT_TRUE(Flat(fresh) == Flat(reused));
      accepted += (r == B_NO_ERROR);
   }
   EXPECT_GT(accepted, 1u);

   // A message made with a name holding a NUL has a field that no bytes can name: bytes that
   // hold that name read as the text before the NUL, there as in a fresh message.
   for (const auto & text :
      {std::make_pair("nXl", 1), std::make_pair("abcdefghijXlmnop", 10), std::make_pair("abcdefghijklmnoX", 15)})
   {
      String name(text.first);
      name[text.second] = '\0';
      Message withNul(5), fresh(5);
      ASSERT_EQ(B_NO_ERROR, withNul.AddInt32(name, 1));
      const std::vector<uint8> b = Flat(withNul);
      ASSERT_EQ(B_NO_ERROR, fresh.Unflatten(b.data(), static_cast<uint32>(b.size())));
      ASSERT_EQ(B_NO_ERROR, withNul.Unflatten(b.data(), static_cast<uint32>(b.size())));
      EXPECT_TRUE(Flat(fresh) == Flat(withNul)) << text.first;
      int32 value = 0;
      EXPECT_EQ(B_NO_ERROR, withNul.FindInt32(String(text.first).Substring(0, text.second), 0, value));
      EXPECT_EQ(1, value);
   }

   // Out of memory where the grown ring's field needs its new array: the fields before it
   // stay, that one and the later ones go, as in the general path.
   const std::vector<std::vector<uint8>> fields = FieldsOf(record);
   size_t failures = 0;
   for (uint64_t n = 1; n < 64; n++)
   {
      Message reused;
      ASSERT_EQ(B_NO_ERROR, reused.Unflatten(bytes.data(), static_cast<uint32>(bytes.size())));
      status_t r;
      bool delivered;
      CapturedStdout([&] {
         ScopedAllocationFailure failure(n);
         r = reused.Unflatten(bytes.data(), static_cast<uint32>(bytes.size()));
         delivered = failure.Delivered();
      });
      if (!delivered)
      {
         EXPECT_EQ(B_NO_ERROR, r);
         EXPECT_TRUE(Flat(reused) == bytes);
         break;
      }
      failures++;
      const std::vector<std::vector<uint8>> kept = FieldsOf(reused);
      if (r == B_NO_ERROR)
      {
         EXPECT_TRUE(Flat(reused) == bytes);
         continue;
      }
      ASSERT_LT(kept.size(), fields.size());
      for (size_t i = 0; i < kept.size(); i++) EXPECT_TRUE(kept[i] == fields[i]) << "field " << i;
   }
   EXPECT_GT(failures, 0u);
}

TEST(MessageSpareArrays, AFieldOfNestedMessagesReadAgainWithOtherCountsReadsAsFresh)
{
   // A field of 0, 1 or 2 nested messages read again from bytes holding 0, 1 or 2 (the field's
   // nested message is read where it lies only from one to one), whole, with the first nested
   // message claiming a byte more than its block holds, or with a bad version word.
   auto bytesWith = [](uint32 count, uint32 firstWhat) {
      Message m(4);
      AbstractDataArray * field = m.GetOrCreateArray("m", TYPE_MESSAGE);
      EXPECT_NE(nullptr, field);
      for (uint32 i = 0; i < count; i++)
      {
         Ref<Message> nested = GetMessageFromPool(firstWhat + i);
         EXPECT_EQ(B_NO_ERROR, nested()->AddInt32("v", static_cast<int32>(firstWhat + i)));
         EXPECT_EQ(B_NO_ERROR, field->AddDataItem(&nested, sizeof(nested)));
      }
      EXPECT_EQ(B_NO_ERROR, m.AddInt8("after", 1));
      return Flat(m);
   };
   const uint32 firstSizeWord = 12 + 4 + 2 + 8;  // header, "m" and its NUL, type and size
   for (uint32 before = 0; before <= 2; before++)
      for (uint32 after = 0; after <= 2; after++)
         for (uint32 damage : {0u, firstSizeWord, firstSizeWord + 4})
         {
            if ((damage != 0) && (after == 0)) continue;
            SCOPED_TRACE(testing::Message() << before << " then " << after << ", damage at " << damage);
            const std::vector<uint8> first = bytesWith(before, 10);
            std::vector<uint8> second = bytesWith(after, 20);
            if (damage != 0) second[damage] = static_cast<uint8>(second[damage] + 1);
            Message reused, fresh;
            ASSERT_EQ(B_NO_ERROR, reused.Unflatten(first.data(), static_cast<uint32>(first.size())));
            // With a size that claims too much, somebody else still holds the nested message: it stays
            // theirs.
            Ref<Message> held;
            const bool holding = (before == 1) && (damage == firstSizeWord);
            if (holding)
            {
               ASSERT_EQ(B_NO_ERROR, reused.FindMessage("m", 0, held));
            }
            const status_t r = fresh.Unflatten(second.data(), static_cast<uint32>(second.size()));
            EXPECT_EQ(r, reused.Unflatten(second.data(), static_cast<uint32>(second.size())));
            EXPECT_EQ(fresh.what, reused.what);
            EXPECT_TRUE(Flat(fresh) == Flat(reused));
            if (holding)
            {
               int32 v = 0;
               EXPECT_EQ(B_NO_ERROR, held()->FindInt32("v", 0, v));
               EXPECT_EQ(10, v);
               EXPECT_EQ(10u, held()->what);
            }
         }
}

TEST(MessageSpareArrays, EveryTypeReadAgainWithAnyCountReadsAsFresh)
{
   // A field of 1, 2 or 4 values (4 grows the ring out of the array) read again from bytes
   // holding 0 (no such field) to 4 other values, or with its data block a byte short: values,
   // result and (for texts) each value's storage as in a fresh message. The texts go from short
   // to long, long to shorter, and to one of the same length.
   const std::function<status_t(Message &, uint32)> adders[] = {
      [](Message & m, uint32 k) { return m.AddBool("f", (k % 2) == 0); },
      [](Message & m, uint32 k) { return m.AddInt8("f", static_cast<int8>(k)); },
      [](Message & m, uint32 k) { return m.AddInt16("f", static_cast<int16>(1000 + k)); },
      [](Message & m, uint32 k) { return m.AddInt32("f", static_cast<int32>(100000 + k)); },
      [](Message & m, uint32 k) { return m.AddInt64("f", 10000000000LL + k); },
      [](Message & m, uint32 k) { return m.AddFloat("f", 0.5f + static_cast<float>(k)); },
      [](Message & m, uint32 k) { return m.AddDouble("f", 0.25 + k); },
      [](Message & m, uint32 k) { return m.AddPoint("f", Point(static_cast<float>(k), 2)); },
      [](Message & m, uint32 k) { return m.AddRect("f", Rect(1, 2, 3, static_cast<float>(k))); },
      [](Message & m, uint32 k) {
         const char * const texts[] = {"short", "a text of twenty-one", LONG_TEXT, "a text of twenty-one"};
         return m.AddString("f", texts[k % 4]);
      },
   };
   auto bytesWith = [](const std::function<status_t(Message &, uint32)> & add, uint32 count, uint32 first) {
      Message m(6);
      for (uint32 k = 0; k < count; k++) EXPECT_EQ(B_NO_ERROR, add(m, first + k));
      EXPECT_EQ(B_NO_ERROR, m.AddInt8("after", 1));
      return Flat(m);
   };
   const std::pair<uint32, uint32> starts[] = {{0, 1}, {2, 1}, {1, 3}};  // of the values before and after
   for (size_t type = 0; type < std::size(adders); type++)
      for (const auto & start : starts)
         for (uint32 before : {1u, 2u, 4u})
            for (uint32 after = 0; after <= 4; after++)
               for (bool cut : {false, true})
               {
                  SCOPED_TRACE(testing::Message() << "type " << type << ", from " << start.first << ": " << before
                                                  << " then " << after << (cut ? ", cut" : ""));
                  const std::vector<uint8> first = bytesWith(adders[type], before, start.first);
                  std::vector<uint8> second = bytesWith(adders[type], after, start.second);
                  if (cut) second[12 + 4 + 2 + 4] = static_cast<uint8>(second[12 + 4 + 2 + 4] - 1);
                  Message reused, fresh;
                  ASSERT_EQ(B_NO_ERROR, reused.Unflatten(first.data(), static_cast<uint32>(first.size())));
                  const status_t r = fresh.Unflatten(second.data(), static_cast<uint32>(second.size()));
                  EXPECT_EQ(r, reused.Unflatten(second.data(), static_cast<uint32>(second.size())));
                  EXPECT_TRUE(Flat(fresh) == Flat(reused));
                  const AbstractDataArray * a = fresh.GetArray("f", TYPE_STRING);
                  const AbstractDataArray * b = reused.GetArray("f", TYPE_STRING);
                  ASSERT_EQ(a == nullptr, b == nullptr);
                  for (uint32 i = 0; (a != nullptr) && (i < a->GetNumItems()); i++)
                  {
                     const void * x = nullptr;
                     const void * y = nullptr;
                     ASSERT_EQ(B_NO_ERROR, a->FindDataItem(i, &x));
                     ASSERT_EQ(B_NO_ERROR, b->FindDataItem(i, &y));
                     EXPECT_EQ(
                        static_cast<const String *>(x)->GetCapacity(), static_cast<const String *>(y)->GetCapacity())
                        << i;
                  }
               }
}
