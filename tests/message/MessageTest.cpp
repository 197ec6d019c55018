// The Message container: typed values, whole fields, name iteration, copying and printing.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "norvex/message/Message.h"
#include "norvex/message/RefDataArrays.h"
#include "tests/support/CaptureStdout.h"
#include "tests/support/FailingAllocator.h"
#include "tests/support/LogText.h"

using namespace norvex;
using testsupport::CapturedStdout;
using testsupport::ScopedAllocationFailure;

namespace {

// The field names in field order.
std::vector<std::string> Names(const Message & m, uint32 typeCode = TYPE_ANY)
{
   // The iterator hands out a null pointer after the last matching name, which ends the loop. Each
   // name is copied into a std::string, so the result stays usable after the message changes or
   // goes away. A type filter that matches no field gives an empty vector.
   std::vector<std::string> names;
   MessageFieldNameIterator it = m.GetFieldNameIterator(typeCode);
   const char * n;
   while ((n = it.GetNextFieldName()) != nullptr) names.push_back(n);
   return names;
}

// Reads upward from index 0 until the first failing find, so the field's length need not be known.
// A missing field, a field of another type and a field without values all give an empty vector; a
// test that has to tell these apart needs CountNames or GetInfo as well.
std::vector<int32> Int32s(const Message & m, const char * name)
{
   std::vector<int32> values;
   int32 v;
   for (uint32 i = 0; m.FindInt32(name, i, v) == B_NO_ERROR; i++) values.push_back(v);
   return values;
}

// regex_match has to cover the whole text, so a second line, or other output before or after the
// report, makes this false. The location goes into the pattern as it stands and is followed by a
// colon and some line number: "util/Hashtable" matches wherever in that source the report was
// made, and tells the tests which allocation failed.
bool IsOneOutOfMemoryLine(const std::string & printed, const std::string & location)
{
   const std::regex line("\\[C\\] ERROR--OUT OF MEMORY!  \\(" + location + ":\\d+\\)\n");
   return std::regex_match(testsupport::WithoutPreambleTimes(printed), line);
}

// One row per value type: three distinct values (k = 0, 1, 2) and the typed operations on them.
struct TypeRow {
   // Goes into SCOPED_TRACE, so a failure inside the table loops says which type it belongs to.
   const char * label;
   // Compared with the type GetInfo reports, and used to skip the pairing of a type with itself,
   // so it has to differ from row to row.
   uint32 code;
   // The last argument is k, the number of the value to store. Passing k instead of a value lets
   // the tests handle all types through one signature and compare plain ints.
   std::function<status_t(Message &, const String &, int)> add;
   std::function<status_t(Message &, const String &, int)> prepend;
   // In order: whether a missing value may be added, the field name, the index to replace, and k.
   std::function<status_t(Message &, bool, const String &, uint32, int)> replace;
   // -1 when the find fails; else the k whose value was found (or -2 for none of them).
   std::function<int(const Message &, const String &, uint32)> find;
};

// WhichOf compares with ==, so this has to be declared before that template: ordinary name lookup
// for the operator happens where the template is defined, and the later lookup by argument type
// does not search this unnamed namespace. Comparing floats exactly is fine here, as the values are
// small whole numbers that are stored and read back without arithmetic.
bool operator==(const Point & a, const Point & b)
{
   return a.x() == b.x() && a.y() == b.y();
}
bool operator==(const Rect & a, const Rect & b)
{
   return a.left() == b.left() && a.top() == b.top() && a.right() == b.right() && a.bottom() == b.bottom();
}

// Returns the first match, so equal entries report the lower k: the bool row holds false, true,
// true, and a found true gives 1, not 2. The result -2 means a value was found that is none of the
// three, which the tests can tell from -1 for a failed find.
template <class T> int WhichOf(const T & found, const T (&values)[3])
{
   for (int k = 0; k < 3; k++)
      if (found == values[k]) return k;
   return -2;
}

// Three separate objects, so that a found reference can be traced back to its k. They live as long
// as the program, because the captureless lambdas of the tag row refer to them each time a row is
// used.
Ref<RefCountable> _tags[3] = {
   Ref<RefCountable>(new RefCountable), Ref<RefCountable>(new RefCountable), Ref<RefCountable>(new RefCountable)};
// These are stored by reference, so a find gives back one of these very objects. Tests should not
// change them: the message row shares them between all its uses. The codes 1 to 3 make them differ
// in content too.
Ref<Message> _msgs[3] = {Ref<Message>(new Message(1)), Ref<Message>(new Message(2)), Ref<Message>(new Message(3))};
// Only the addresses matter; the ints themselves are not read.
int _pointees[3];

// Builds one row by pasting Name onto Add, Prepend, Replace and Find, which is why T and Name are
// separate arguments (int8 and Int8). Each lambda sets up its own value array, so nothing is
// captured and a row can outlive this expression. A value may contain commas inside parentheses,
// as Point(1, 2) does, but a braced list would be split into several macro arguments. The variable
// found is read only after a successful find, as the number types leave it uninitialized.
#define SIMPLE_ROW(label, code, T, Name, v0, v1, v2)                                                                   \
   TypeRow                                                                                                             \
   {                                                                                                                   \
      label, code,                                                                                                     \
         [](Message & m, const String & n, int k) {                                                                    \
            const T vals[3] = {v0, v1, v2};                                                                            \
            return m.Add##Name(n, vals[k]);                                                                            \
         },                                                                                                            \
         [](Message & m, const String & n, int k) {                                                                    \
            const T vals[3] = {v0, v1, v2};                                                                            \
            return m.Prepend##Name(n, vals[k]);                                                                        \
         },                                                                                                            \
         [](Message & m, bool a, const String & n, uint32 i, int k) {                                                  \
            const T vals[3] = {v0, v1, v2};                                                                            \
            return m.Replace##Name(a, n, i, vals[k]);                                                                  \
         },                                                                                                            \
         [](const Message & m, const String & n, uint32 i) {                                                           \
            const T vals[3] = {v0, v1, v2};                                                                            \
            T found;                                                                                                   \
            return (m.Find##Name(n, i, found) == B_NO_ERROR) ? WhichOf(found, vals) : -1;                              \
         }                                                                                                             \
   }

// Makes a fresh table of thirteen rows per call. A row added here is taken up by both table tests,
// so it needs a type code of its own and has to fit their expectation of which types report a
// fixed size.
std::vector<TypeRow> AllTypes()
{
   // The values cover the edges of their types where that is easy: 127, 32767 and 2147483647 are
   // the largest int8, int16 and int32, and the strings are a short one, a long one and an empty
   // one. Apart from bool, the three values of a row differ, else WhichOf would report the wrong
   // k.
   return {
      SIMPLE_ROW(
         "string", TYPE_STRING, String, String, String("zero"), String("one, long enough for the heap"), String("")),
      SIMPLE_ROW("int8", TYPE_INT8, int8, Int8, 0, -1, 127),
      SIMPLE_ROW("int16", TYPE_INT16, int16, Int16, 0, -300, 32767),
      SIMPLE_ROW("int32", TYPE_INT32, int32, Int32, 0, -70000, 2147483647),
      SIMPLE_ROW("int64", TYPE_INT64, int64, Int64, 0, -5000000000LL, 9000000000000000000LL),
      SIMPLE_ROW("bool", TYPE_BOOL, bool, Bool, false, true, true),
      SIMPLE_ROW("float", TYPE_FLOAT, float, Float, 0.0f, -1.5f, 3.25f),
      SIMPLE_ROW("double", TYPE_DOUBLE, double, Double, 0.0, -1e100, 2.5),
      SIMPLE_ROW("point", TYPE_POINT, Point, Point, Point(), Point(1, 2), Point(-3, 4)),
      SIMPLE_ROW("rect", TYPE_RECT, Rect, Rect, Rect(), Rect(1, 2, 3, 4), Rect(5, 6, 7, 8)),
      TypeRow{"pointer", TYPE_POINTER,
         [](Message & m, const String & n, int k) { return m.AddPointer(n, &_pointees[k]); },
         [](Message & m, const String & n, int k) { return m.PrependPointer(n, &_pointees[k]); },
         [](Message & m, bool a, const String & n, uint32 i, int k) {
            return m.ReplacePointer(a, n, i, &_pointees[k]);
         },
         [](const Message & m, const String & n, uint32 i) {
            // WhichOf needs an array of the found type, here void *, while the candidates are
            // addresses of ints. The loop therefore compares by hand and keeps the same results:
            // -1 for a failed find, -2 for an unknown pointer.
            void * found;
            if (m.FindPointer(n, i, found) != B_NO_ERROR) return -1;
            for (int k = 0; k < 3; k++)
               if (found == &_pointees[k]) return k;
            return -2;
         }},
      TypeRow{"tag", TYPE_TAG, [](Message & m, const String & n, int k) { return m.AddTag(n, _tags[k]); },
         [](Message & m, const String & n, int k) { return m.PrependTag(n, _tags[k]); },
         [](Message & m, bool a, const String & n, uint32 i, int k) { return m.ReplaceTag(a, n, i, _tags[k]); },
         [](const Message & m, const String & n, uint32 i) {
            Ref<RefCountable> found;
            return (m.FindTag(n, i, found) == B_NO_ERROR) ? WhichOf(found, _tags) : -1;
         }},
      TypeRow{"message", TYPE_MESSAGE, [](Message & m, const String & n, int k) { return m.AddMessage(n, _msgs[k]); },
         [](Message & m, const String & n, int k) { return m.PrependMessage(n, _msgs[k]); },
         [](Message & m, bool a, const String & n, uint32 i, int k) { return m.ReplaceMessage(a, n, i, _msgs[k]); },
         [](const Message & m, const String & n, uint32 i) {
            Ref<Message> found;
            return (m.FindMessage(n, i, found) == B_NO_ERROR) ? WhichOf(found, _msgs) : -1;
         }},
   };
}

// The values at each position, as the k of the first equal value (bools have only two).
std::vector<int> Order(const TypeRow & row, const Message & m, const char * name)
{
   // A missing field counts zero values and gives an empty vector. A value that cannot be found or
   // recognized stays in the list as -1 or -2, so the comparison with the expected order fails
   // instead of hiding it.
   std::vector<int> order;
   for (uint32 i = 0; i < m.GetNumValuesInName(name); i++) order.push_back(row.find(m, name, i));
   return order;
}

// Translates the k values a test stored into those that Order can report. For bool, {2, 0, 1}
// becomes {1, 0, 1}, because values 1 and 2 are both true; other types keep their list. The list
// is taken by value, so the caller's is not changed.
std::vector<int> Expected(const TypeRow & row, std::vector<int> ks)
{
   if (row.code == TYPE_BOOL)
      for (int & k : ks)
         if (k == 2) k = 1;
   return ks;
}

}  // namespace

// ---- Typed values, as a table over every type ---------------------------------------------

TEST(MessageValues, AddPrependReplaceAndFindForEveryType)
{
   for (const TypeRow & row : AllTypes())
   {
      SCOPED_TRACE(row.label);
      // A new message per row keeps the field "f" of one type from meeting the values of the next,
      // which would be refused.
      Message m;
      ASSERT_EQ(B_NO_ERROR, row.add(m, "f", 0));
      uint32 type = 0, count = 0;
      bool fixed = false;
      ASSERT_EQ(B_NO_ERROR, m.GetInfo("f", &type, &count, &fixed));
      EXPECT_EQ(row.code, type);
      EXPECT_EQ(1u, count);
      // Strings and nested messages are the two types in the table whose values vary in size. Tags
      // and pointers count as fixed, although the tag's element size is given as 0 elsewhere.
      EXPECT_EQ(row.code != TYPE_STRING && row.code != TYPE_MESSAGE, fixed);
      EXPECT_EQ(0, row.find(m, "f", 0));
      // Index 1 is the first past the end and "g" does not exist. Both have to come back as a
      // failed find, -1, and not as an unrecognized value, -2.
      EXPECT_EQ(-1, row.find(m, "f", 1));
      EXPECT_EQ(-1, row.find(m, "g", 0));

      // Starting from {0}, the add gives {0, 1} and the prepend puts 2 in front: {2, 0, 1}.
      ASSERT_EQ(B_NO_ERROR, row.add(m, "f", 1));
      ASSERT_EQ(B_NO_ERROR, row.prepend(m, "f", 2));
      EXPECT_EQ(Expected(row, {2, 0, 1}), Order(row, m, "f"));

      // Index 1 holds 0 and becomes 1. Index 3 is one past the last of three values, so without
      // leave to add it is refused and the field stays {2, 1, 1}.
      EXPECT_EQ(B_NO_ERROR, row.replace(m, false, "f", 1, 1));
      EXPECT_EQ(B_ERROR, row.replace(m, false, "f", 3, 0));
      EXPECT_EQ(Expected(row, {2, 1, 1}), Order(row, m, "f"));
      EXPECT_EQ(B_NO_ERROR, row.replace(m, true, "f", 5, 0));  // past the end: appended
      EXPECT_EQ(Expected(row, {2, 1, 1, 0}), Order(row, m, "f"));

      // A refused replace must not leave an empty field behind, which GetArray would show as a
      // non-null array.
      EXPECT_EQ(B_ERROR, row.replace(m, false, "new", 0, 0));
      EXPECT_FALSE(m.GetArray("new", TYPE_ANY));
      EXPECT_EQ(B_NO_ERROR, row.replace(m, true, "new", 0, 0));
      EXPECT_EQ(std::vector<int>({0}), Order(row, m, "new"));
   }
}

TEST(MessageValues, AFieldNeverTakesValuesOfAnotherType)
{
   // Thirteen types with differing codes give 156 ordered pairs, so each two types meet both ways
   // round: once as the field's type and once as the refused value's.
   const std::vector<TypeRow> rows = AllTypes();
   for (const TypeRow & owner : rows)
   {
      for (const TypeRow & other : rows)
      {
         if (owner.code == other.code) continue;
         SCOPED_TRACE(std::string(owner.label) + " field, " + other.label + " value");
         Message m;
         ASSERT_EQ(B_NO_ERROR, owner.add(m, "x", 0));
         // The refused calls offer value 1 while the field holds value 0, so the checks below
         // would notice a value that was stored after all.
         EXPECT_EQ(B_ERROR, other.add(m, "x", 1));
         EXPECT_EQ(B_ERROR, other.prepend(m, "x", 1));
         EXPECT_EQ(B_ERROR, other.replace(m, false, "x", 0, 1));
         // Leave to add does not help here: the name is taken by another type, and the field is
         // neither extended nor replaced.
         EXPECT_EQ(B_ERROR, other.replace(m, true, "x", 0, 1));
         EXPECT_EQ(-1, other.find(m, "x", 0));
         uint32 type = 0, count = 0;
         ASSERT_EQ(B_NO_ERROR, m.GetInfo("x", &type, &count));
         EXPECT_EQ(owner.code, type);
         EXPECT_EQ(1u, count);
         EXPECT_EQ(0, owner.find(m, "x", 0));
         // The refused calls must not have made a second field either.
         EXPECT_EQ(1u, m.CountNames());
      }
   }
}

TEST(MessageValues, ANewMessageAllocatesNothingUntilItsFirstField)
{
   // Covers the destructor too, as the message lives and dies inside the counted call.
   EXPECT_EQ(0u, testsupport::CountAllocations([] { Message m(3); }));
   // The field's array and the table's buckets; three values live inside the array.
   EXPECT_EQ(2u, testsupport::CountAllocations([] {
      Message m;
      // Three is the most that fits: a fourth value would outgrow the inline slots and cost a
      // further allocation.
      for (int32 i = 0; i < 3; i++) EXPECT_EQ(B_NO_ERROR, m.AddInt32("x", i));
   }));
}

TEST(MessageValues, NullReferencesAreRefusedBeforeAnyFieldIsMade)
{
   Message m;
   // The calls that replace are given leave to add, so they would make the field if the null check
   // came after the lookup. IsEmpty at the end also rules out a field that was made and left
   // without values.
   EXPECT_EQ(B_ERROR, m.AddTag("t", Ref<RefCountable>()));
   EXPECT_EQ(B_ERROR, m.PrependTag("t", Ref<RefCountable>()));
   EXPECT_EQ(B_ERROR, m.ReplaceTag(true, "t", 0, Ref<RefCountable>()));
   EXPECT_EQ(B_ERROR, m.AddMessage("m", Ref<Message>()));
   EXPECT_EQ(B_ERROR, m.PrependMessage("m", Ref<Message>()));
   EXPECT_EQ(B_ERROR, m.ReplaceMessage(true, "m", 0, Ref<Message>()));
   EXPECT_TRUE(m.IsEmpty());
}

TEST(MessageValues, StoredMessagesAndTagsAreSharedWhileMessageCopiesArePooled)
{
   Message m;
   Ref<Message> inner(new Message(5));
   ASSERT_EQ(B_NO_ERROR, m.AddMessage("shared", inner));
   Ref<Message> found;
   ASSERT_EQ(B_NO_ERROR, m.FindMessage("shared", 0, found));
   // The same address shows that the reference was stored and the message not copied, so a change
   // made through inner is seen through m as well.
   EXPECT_EQ(inner(), found());

   Message value(6);
   EXPECT_EQ(B_NO_ERROR, value.AddInt32("v", 1));
   // This overload takes a plain Message, which has no reference to share, so its content is
   // copied into a message from the pool. The recycler checked below is what takes that copy back
   // when its last reference goes.
   ASSERT_EQ(B_NO_ERROR, m.AddMessage("copied", value));
   ASSERT_EQ(B_NO_ERROR, m.FindMessage("copied", 0, found));
   EXPECT_NE(&value, found());
   EXPECT_EQ(6u, found()->what);
   EXPECT_EQ(std::vector<int32>({1}), Int32s(*found(), "v"));
   EXPECT_EQ(static_cast<AbstractObjectRecycler *>(&GetMessagePool()), found.GetItemRecycler());

   Message copy;
   // With a Message as target the content is assigned to the caller's object, the code as well as
   // the fields, instead of handing out a reference to the stored one.
   ASSERT_EQ(B_NO_ERROR, m.FindMessage("copied", 0, copy));
   EXPECT_EQ(6u, copy.what);
   EXPECT_EQ(1u, copy.CountNames());
}

TEST(MessageValues, FindingANestedMessageIntoItsOwnParentIsSafe)
{
   Message m(1);
   Message inner(2);
   EXPECT_EQ(B_NO_ERROR, inner.AddString("s", "inside"));
   EXPECT_EQ(B_NO_ERROR, m.AddMessage("child", inner));  // the pooled copy is held by m alone
   // Assigning to m drops its field "child", and with it the only stored reference to the message
   // being copied. The find therefore has to hold a reference of its own until the copy is done;
   // without one the source would go back to the pool in the middle of being read.
   ASSERT_EQ(B_NO_ERROR, m.FindMessage("child", 0, m));
   EXPECT_EQ(2u, m.what);
   const char * s = nullptr;
   ASSERT_EQ(B_NO_ERROR, m.FindString("s", 0, &s));
   EXPECT_STREQ("inside", s);
}

TEST(MessageValues, StringsCanBeFoundAsTextOrCopy)
{
   Message m;
   EXPECT_EQ(B_NO_ERROR, m.AddString("s", "text"));
   const char * text = nullptr;
   ASSERT_EQ(B_NO_ERROR, m.FindString("s", 0, &text));
   EXPECT_STREQ("text", text);
   String copy("old");
   ASSERT_EQ(B_NO_ERROR, m.FindString("s", 0, copy));
   EXPECT_STREQ("text", copy.Cstr());
   // Index 1 is past the single value. A failed find leaves the target as it was, so a caller can
   // put a default there beforehand.
   EXPECT_EQ(B_ERROR, m.FindString("s", 1, copy));
   EXPECT_STREQ("text", copy.Cstr());
}

TEST(MessageValues, ReplaceWithAddIfMissingAppendsOnlyPastTheEnd)
{
   Message m;
   EXPECT_EQ(B_NO_ERROR, m.AddInt32("x", 1));
   EXPECT_EQ(B_NO_ERROR, m.AddInt32("x", 2));
   EXPECT_EQ(B_ERROR, m.ReplaceInt32(false, "x", 5, 9));
   EXPECT_EQ(std::vector<int32>({1, 2}), Int32s(m, "x"));
   // Index 5 is beyond the two values, so 9 lands at index 2: the gap is not filled and the given
   // index is not kept. For the missing field "y" below, index 3 likewise ends as its one value at
   // index 0.
   EXPECT_EQ(B_NO_ERROR, m.ReplaceInt32(true, "x", 5, 9));
   EXPECT_EQ(std::vector<int32>({1, 2, 9}), Int32s(m, "x"));
   EXPECT_EQ(B_NO_ERROR, m.ReplaceInt32(true, "x", 0, 7));
   EXPECT_EQ(std::vector<int32>({7, 2, 9}), Int32s(m, "x"));
   EXPECT_EQ(B_NO_ERROR, m.ReplaceInt32(true, "y", 3, 4));
   EXPECT_EQ(std::vector<int32>({4}), Int32s(m, "y"));
}

TEST(MessageValues, FieldArrayThatCannotBeMadeIsReported)
{
   Message m;
   // The first allocation of an add to a new message is the field's array, and the location in the
   // report confirms that this one failed. The failure is armed only inside the lambda, so the
   // checks after it can allocate normally.
   std::string printed = CapturedStdout([&] {
      ScopedAllocationFailure fail(1);
      EXPECT_EQ(B_ERROR, m.AddInt32("x", 1));
   });
   EXPECT_TRUE(IsOneOutOfMemoryLine(printed, "message/Message")) << printed;
   EXPECT_TRUE(m.IsEmpty());

   // The array is made but the table cannot take it: no field, and no leak.
   printed = CapturedStdout([&] {
      // The failed try above left neither an array nor buckets behind, so the count starts over:
      // allocation 1 is the array, allocation 2 the table's.
      ScopedAllocationFailure fail(2);
      EXPECT_EQ(B_ERROR, m.AddInt32("x", 1));
   });
   EXPECT_TRUE(IsOneOutOfMemoryLine(printed, "util/Hashtable")) << printed;
   EXPECT_TRUE(m.IsEmpty());

   // An add whose value cannot be stored leaves the new field behind, empty.
   const String longText("a text long enough to need the heap, and more");
   // longText is built before the failure is armed, so its own block is not counted. There is no
   // string array to reuse at this point either, which keeps the text's copy at number three.
   printed = CapturedStdout([&] {
      ScopedAllocationFailure fail(3);  // array, table, the copy of the text
      EXPECT_EQ(B_ERROR, m.AddString("s", longText));
   });
   EXPECT_TRUE(IsOneOutOfMemoryLine(printed, "util/String")) << printed;
   // A caller that gets B_ERROR from an add can therefore not conclude that the name is absent; it
   // has to look at the number of values.
   EXPECT_EQ(1u, m.CountNames());
   EXPECT_EQ(0u, m.GetNumValuesInName("s"));
}

// ---- Queries ------------------------------------------------------------------------------

TEST(MessageQueries, CountsSizesAndLookups)
{
   Message m;
   EXPECT_TRUE(m.IsEmpty());
   EXPECT_EQ(B_ERROR, m.GetInfo("a", nullptr));
   EXPECT_EQ(B_NO_ERROR, m.AddInt32("a", 1));
   EXPECT_EQ(B_NO_ERROR, m.AddInt32("a", 2));
   EXPECT_EQ(B_NO_ERROR, m.AddString("b", "x"));
   EXPECT_EQ(B_NO_ERROR, m.AddInt32("c", 3));
   EXPECT_FALSE(m.IsEmpty());
   EXPECT_EQ(3u, m.CountNames(TYPE_ANY));
   EXPECT_EQ(2u, m.CountNames(TYPE_INT32));
   EXPECT_EQ(0u, m.CountNames(TYPE_MESSAGE));
   EXPECT_EQ(2u, m.GetNumValuesInName("a"));
   EXPECT_EQ(2u, m.GetNumValuesInName("a", TYPE_INT32));
   // A type that does not match counts as no such field, so the result is 0 and not an error.
   EXPECT_EQ(0u, m.GetNumValuesInName("a", TYPE_STRING));
   EXPECT_EQ(0u, m.GetNumValuesInName("zz"));
   EXPECT_NE(nullptr, m.GetArray("b", TYPE_ANY));
   EXPECT_EQ(nullptr, m.GetArray("b", TYPE_INT32));
   // An existing field of the asked type is handed out as it is. With another type the call
   // returns null and leaves the field alone, as the unchanged count of three shows.
   EXPECT_EQ(m.GetArray("b", TYPE_STRING), m.GetOrCreateArray("b", TYPE_STRING));
   EXPECT_EQ(nullptr, m.GetOrCreateArray("b", TYPE_INT32));
   EXPECT_EQ(nullptr, m.GetOrCreateArray("b", TYPE_ANY));
   EXPECT_EQ(nullptr, m.GetOrCreateArray("new", TYPE_ANY));  // TYPE_ANY is no field's type
   EXPECT_EQ(3u, m.CountNames());

   // A code that no typed array claims gets a byte-buffer array, which remembers the code it was
   // made for.
   AbstractDataArray * other = m.GetOrCreateArray("o", 0x61626364);
   ASSERT_NE(nullptr, dynamic_cast<ByteBufferDataArray *>(other));
   EXPECT_EQ(0x61626364u, other->TypeCode());
}

TEST(MessageQueries, ElementSizes)
{
   // The message is empty, so the size depends on the code alone. For strings and messages it is
   // the size of the object held in memory, not of the flattened value. Tags, raw data, TYPE_ANY
   // and unknown codes give 0, so a caller must not divide by the result unchecked.
   const Message m;
   const struct {
      uint32 code;
      uint32 size;
   } rows[] = {
      {TYPE_BOOL, 1},
      {TYPE_INT8, 1},
      {TYPE_INT16, 2},
      {TYPE_INT32, 4},
      {TYPE_FLOAT, 4},
      {TYPE_POINTER, sizeof(void *)},
      {TYPE_INT64, 8},
      {TYPE_DOUBLE, 8},
      {TYPE_POINT, sizeof(Point)},
      {TYPE_RECT, sizeof(Rect)},
      {TYPE_STRING, sizeof(String)},
      {TYPE_MESSAGE, sizeof(Ref<Message>)},
      {TYPE_TAG, 0},
      {TYPE_RAW, 0},
      {TYPE_ANY, 0},
      {0x12345678, 0},
   };
   for (const auto & row : rows) EXPECT_EQ(row.size, m.GetElementSize(row.code)) << std::hex << row.code;
}

// ---- Whole fields -------------------------------------------------------------------------

TEST(MessageFields, RemoveDataTakesTheFieldWithItsLastValue)
{
   Message m;
   EXPECT_EQ(B_NO_ERROR, m.AddInt32("x", 1));
   EXPECT_EQ(B_NO_ERROR, m.AddInt32("x", 2));
   EXPECT_EQ(B_NO_ERROR, m.AddInt32("y", 3));
   // The field has two values, so 2 is the first index out of range; the refused call removes
   // nothing.
   EXPECT_EQ(B_ERROR, m.RemoveData("x", 2));
   EXPECT_EQ(B_NO_ERROR, m.RemoveData("x", 0));
   EXPECT_EQ(std::vector<int32>({2}), Int32s(m, "x"));
   // Takes the single value that is left, and the name goes with it. This is why the same call
   // fails two lines further on, where neither RemoveData nor RemoveName finds the field.
   EXPECT_EQ(B_NO_ERROR, m.RemoveData("x"));
   EXPECT_EQ(std::vector<std::string>({"y"}), Names(m));
   EXPECT_EQ(B_ERROR, m.RemoveData("x"));
   EXPECT_EQ(B_ERROR, m.RemoveName("x"));
   EXPECT_EQ(B_NO_ERROR, m.RemoveName("y"));
   EXPECT_TRUE(m.IsEmpty());
}

TEST(MessageFields, RenameReplacesTheTargetAndPutsTheFieldLast)
{
   Message m;
   EXPECT_EQ(B_NO_ERROR, m.AddInt32("a", 1));
   EXPECT_EQ(B_NO_ERROR, m.AddInt32("b", 2));
   EXPECT_EQ(B_NO_ERROR, m.AddInt32("c", 3));
   // The missing source is noticed before the target is touched: "a" is still there for the next
   // rename.
   EXPECT_EQ(B_ERROR, m.Rename("zz", "a"));
   // From a, b, c: the old "b" is dropped and the array of "a" is entered under that name at the
   // end, giving c, b with the value 1. The rename to the unused name "d" below moves its field to
   // the end in the same way.
   EXPECT_EQ(B_NO_ERROR, m.Rename("a", "b"));
   EXPECT_EQ(std::vector<std::string>({"c", "b"}), Names(m));
   EXPECT_EQ(std::vector<int32>({1}), Int32s(m, "b"));

   EXPECT_EQ(B_NO_ERROR, m.Rename("c", "d"));
   EXPECT_EQ(std::vector<std::string>({"b", "d"}), Names(m));
   EXPECT_EQ(std::vector<int32>({3}), Int32s(m, "d"));
}

TEST(MessageFields, RenamingAFieldToItsOwnNameChangesNothing)
{
   Message m;
   EXPECT_EQ(B_NO_ERROR, m.AddInt32("a", 1));
   EXPECT_EQ(B_NO_ERROR, m.AddInt32("b", 2));
   // Needs its own case: dropping the target first, as for other names, would destroy the very
   // field being renamed. The order stays too, although a rename otherwise puts the field last.
   EXPECT_EQ(B_NO_ERROR, m.Rename("a", "a"));
   EXPECT_EQ(std::vector<std::string>({"a", "b"}), Names(m));
   EXPECT_EQ(std::vector<int32>({1}), Int32s(m, "a"));
}

TEST(MessageFields, MoveNameTransfersTheArray)
{
   Message src, dst;
   EXPECT_EQ(B_NO_ERROR, src.AddInt32("a", 1));
   EXPECT_EQ(B_NO_ERROR, src.AddInt32("b", 2));
   EXPECT_EQ(B_NO_ERROR, dst.AddString("a", "old"));
   EXPECT_EQ(B_NO_ERROR, dst.AddInt32("z", 9));
   // Kept for comparison after the move: the same address in dst shows that the array itself
   // changed owner and its values were not copied.
   AbstractDataArray * array = src.GetArray("a", TYPE_ANY);
   EXPECT_EQ(B_ERROR, src.MoveName("nope", dst));
   // The target has a string field of the same name. It is replaced whole, type included, and the
   // moved field comes after "z".
   EXPECT_EQ(B_NO_ERROR, src.MoveName("a", dst));
   EXPECT_EQ(std::vector<std::string>({"b"}), Names(src));
   EXPECT_EQ(std::vector<std::string>({"z", "a"}), Names(dst));
   EXPECT_EQ(array, dst.GetArray("a", TYPE_INT32));

   EXPECT_EQ(B_NO_ERROR, src.MoveName("b", src));  // onto itself: nothing changes
   EXPECT_EQ(std::vector<int32>({2}), Int32s(src, "b"));
}

TEST(MessageFields, CopyNameClonesValuesAndSharesNestedMessages)
{
   Message src, dst;
   Ref<Message> nested(new Message(4));
   EXPECT_EQ(B_NO_ERROR, src.AddMessage("m", nested));
   EXPECT_EQ(B_NO_ERROR, src.AddInt32("i", 5));
   EXPECT_EQ(B_NO_ERROR, dst.AddInt32("m", 0));
   // The int32 field "m" of the target gives way to one of another type. Its clone is a new array,
   // but that array holds a reference to the same nested message.
   ASSERT_EQ(B_NO_ERROR, src.CopyName("m", dst));
   ASSERT_EQ(B_NO_ERROR, src.CopyName("i", dst));
   EXPECT_EQ(B_ERROR, src.CopyName("nope", dst));
   EXPECT_EQ(std::vector<std::string>({"m", "i"}), Names(src));
   EXPECT_EQ(std::vector<std::string>({"m", "i"}), Names(dst));
   Ref<Message> copied;
   ASSERT_EQ(B_NO_ERROR, dst.FindMessage("m", 0, copied));
   EXPECT_EQ(nested(), copied());
   EXPECT_NE(src.GetArray("i", TYPE_ANY), dst.GetArray("i", TYPE_ANY));

   // Copying a field onto its own message has to leave it as it is, not replace it while it is
   // being read.
   EXPECT_EQ(B_NO_ERROR, src.CopyName("i", src));
   EXPECT_EQ(std::vector<int32>({5}), Int32s(src, "i"));
}

TEST(MessageFields, FieldsSurviveWhenTheTableCannotGrow)
{
   // Eight fields fill the table to its growth threshold; the ninth name needs a bigger table.
   Message m, target;
   // A new message's table has 11 buckets and a load limit of 0.75, and 11 * 0.75 = 8.25: eight
   // entries fit and the ninth makes it grow.
   for (int i = 0; i < 8; i++) ASSERT_EQ(B_NO_ERROR, m.AddInt32(String("f") << i, i));
   for (int i = 0; i < 8; i++) ASSERT_EQ(B_NO_ERROR, target.AddInt32(String("t") << i, i));

   std::string printed = CapturedStdout([&] {
      ScopedAllocationFailure fail(1);
      // A rename ends with as many fields as before, yet it needs room for a ninth entry, because
      // the new name is entered before the old one is removed. That order is what lets the field
      // survive when the table cannot grow.
      EXPECT_EQ(B_ERROR, m.Rename("f0", "renamed"));
   });
   EXPECT_TRUE(IsOneOutOfMemoryLine(printed, "util/Hashtable")) << printed;
   EXPECT_EQ(std::vector<int32>({0}), Int32s(m, "f0"));
   EXPECT_EQ(8u, m.CountNames());

   printed = CapturedStdout([&] {
      ScopedAllocationFailure fail(1);
      // The table that has to grow is the target's. The source gives up its field only once the
      // target has taken it, so after the failure "f1" is still in m and the target still has its
      // eight.
      EXPECT_EQ(B_ERROR, m.MoveName("f1", target));
   });
   EXPECT_EQ(std::vector<int32>({1}), Int32s(m, "f1"));
   EXPECT_EQ(8u, target.CountNames());

   printed = CapturedStdout([&] {
      ScopedAllocationFailure fail(2);  // the clone, then the table
      EXPECT_EQ(B_ERROR, m.CopyName("f2", target));
   });
   EXPECT_EQ(8u, target.CountNames());
   // The same rename now works, which shows that the failed attempt left the table in order.
   EXPECT_EQ(B_NO_ERROR, m.Rename("f0", "renamed"));
   EXPECT_EQ("renamed", Names(m).back());
}

TEST(MessageFields, ClearEmptiesEverything)
{
   Message m(3);
   Ref<Message> nested(new Message);
   EXPECT_EQ(B_NO_ERROR, m.AddMessage("m", nested));
   EXPECT_EQ(B_NO_ERROR, m.AddString("s", "x"));
   // One reference is the test's and one the field's. After Clear only the first is left, although
   // a cleared message may keep the emptied array; the message's own code is not touched.
   EXPECT_EQ(2, nested()->GetRefCount());
   m.Clear();
   EXPECT_TRUE(m.IsEmpty());
   EXPECT_EQ(3u, m.what);
   EXPECT_EQ(1, nested()->GetRefCount());
}

// ---- Name iteration -----------------------------------------------------------------------

TEST(MessageIterator, FilteredIterationWithPeeks)
{
   Message m;
   EXPECT_EQ(B_NO_ERROR, m.AddInt32("a", 1));
   EXPECT_EQ(B_NO_ERROR, m.AddMessage("b", Message()));
   EXPECT_EQ(B_NO_ERROR, m.AddString("c", "x"));
   EXPECT_EQ(B_NO_ERROR, m.AddMessage("d", Message()));

   // The registered walk of a message that may change, and the plain read of a const one.
   const Message & readOnly = m;
   for (bool registered : {true, false})
   {
      SCOPED_TRACE(registered ? "registered walk" : "const walk");
      // The constness of the message picks the overload. Both return the same iterator type, so
      // one set of checks covers both ways of walking.
      MessageFieldNameIterator it =
         registered ? m.GetFieldNameIterator(TYPE_MESSAGE) : readOnly.GetFieldNameIterator(TYPE_MESSAGE);
      EXPECT_TRUE(it.HasMoreFieldNames());
      EXPECT_STREQ("b", it.PeekNextFieldName());
      EXPECT_STREQ("b", it.PeekNextFieldName());
      EXPECT_STREQ("b", it.GetNextFieldName());
      EXPECT_TRUE(it.HasMoreFieldNames());
      String name;
      // The form taking a String returns a status and copies the name out. It must not advance the
      // walk either: the copy made next and the original both still deliver "d".
      EXPECT_EQ(B_NO_ERROR, it.PeekNextFieldName(name));
      EXPECT_STREQ("d", name.Cstr());
      MessageFieldNameIterator copy(it);  // a copy walks on by itself
      EXPECT_EQ(B_NO_ERROR, it.GetNextFieldName(name));
      EXPECT_STREQ("d", name.Cstr());
      EXPECT_FALSE(it.HasMoreFieldNames());
      // The end is stable: asking again keeps failing, and the failing calls leave the name from
      // the last success in place.
      EXPECT_EQ(nullptr, it.GetNextFieldName());
      EXPECT_EQ(B_ERROR, it.GetNextFieldName(name));
      EXPECT_EQ(B_ERROR, it.PeekNextFieldName(name));
      EXPECT_STREQ("d", name.Cstr());
      EXPECT_STREQ("d", copy.GetNextFieldName());
      EXPECT_EQ(nullptr, copy.GetNextFieldName());

      // The two filtered iterators are still alive here, so several walks over one message have to
      // keep their positions apart.
      MessageFieldNameIterator all = registered ? m.GetFieldNameIterator() : readOnly.GetFieldNameIterator();
      EXPECT_STREQ("a", all.PeekNextFieldName());
      EXPECT_STREQ("a", all.GetNextFieldName());
      EXPECT_STREQ("b", all.GetNextFieldName());
   }

   EXPECT_EQ(std::vector<std::string>({"a", "b", "c", "d"}), Names(m));
   EXPECT_EQ(std::vector<std::string>({"a"}), Names(m, TYPE_INT32));
   EXPECT_EQ(std::vector<std::string>(), Names(m, TYPE_RECT));
}

TEST(MessageIterator, UnfilteredPeekDoesNotConsume)
{
   Message m;
   EXPECT_EQ(B_NO_ERROR, m.AddInt32("x", 1));
   EXPECT_EQ(B_NO_ERROR, m.AddInt32("y", 1));
   MessageFieldNameIterator it = m.GetFieldNameIterator();
   EXPECT_STREQ("x", it.PeekNextFieldName());
   EXPECT_STREQ("x", it.GetNextFieldName());
   EXPECT_STREQ("y", it.GetNextFieldName());
   EXPECT_FALSE(it.HasMoreFieldNames());

   // An iterator made without a message behaves like one that has reached its end.
   MessageFieldNameIterator none;
   EXPECT_FALSE(none.HasMoreFieldNames());
   EXPECT_EQ(nullptr, none.GetNextFieldName());
}

TEST(MessageIterator, RangeForOverTheNamesOfAConstMessage)
{
   Message m;
   for (const char * n : m.FieldNames()) ADD_FAILURE() << "an empty message has no names, not " << n;
   EXPECT_EQ(B_NO_ERROR, m.AddInt32("a", 1));
   EXPECT_EQ(B_NO_ERROR, m.AddMessage("b", Message()));
   EXPECT_EQ(B_NO_ERROR, m.AddString("c", "x"));
   EXPECT_EQ(B_NO_ERROR, m.AddMessage("d", Message()));
   std::vector<std::string> all, messages, rects;
   for (const char * n : m.FieldNames()) all.push_back(n);
   for (const char * n : m.FieldNames(TYPE_MESSAGE)) messages.push_back(n);
   // With no field of the type, begin has to equal end already, so the loop body does not run.
   for (const char * n : m.FieldNames(TYPE_RECT)) rects.push_back(n);
   EXPECT_EQ(std::vector<std::string>({"a", "b", "c", "d"}), all);
   EXPECT_EQ(std::vector<std::string>({"b", "d"}), messages);
   EXPECT_TRUE(rects.empty());
   // The range can be walked again, from the start.
   const MessageFieldNames names = m.FieldNames(TYPE_MESSAGE);
   EXPECT_STREQ("b", *names.begin());
   EXPECT_STREQ("b", *names.begin());
}

TEST(MessageIterator, ARegisteredWalkSkipsAFieldRemovedAheadOfIt)
{
   Message m;
   EXPECT_EQ(B_NO_ERROR, m.AddInt32("a", 1));
   EXPECT_EQ(B_NO_ERROR, m.AddInt32("b", 2));
   EXPECT_EQ(B_NO_ERROR, m.AddInt32("c", 3));
   MessageFieldNameIterator it = m.GetFieldNameIterator();  // m is not const: registered
   EXPECT_STREQ("a", it.GetNextFieldName());
   // The walk has delivered "a" and "b" is next. Removing "b" has to move the registered iterator
   // on, or its next step would use an entry that is gone.
   ASSERT_EQ(B_NO_ERROR, m.RemoveName("b"));
   EXPECT_STREQ("c", it.GetNextFieldName());
   EXPECT_EQ(nullptr, it.GetNextFieldName());
}

TEST(MessageIterator, AClearedMessageEndsTheWalk)
{
   Message m;
   EXPECT_EQ(B_NO_ERROR, m.AddInt32("x", 1));
   MessageFieldNameIterator it = m.GetFieldNameIterator();
   // The iterator was created while "x" existed. Clear has to detach it, so that the next call
   // reports the end and does not reach for the removed entry.
   m.Clear();
   EXPECT_EQ(nullptr, it.GetNextFieldName());
}

// ---- Copying ------------------------------------------------------------------------------

TEST(MessageCopy, AssignmentClonesFieldsInOrderAndSharesReferences)
{
   Message m(9);
   Ref<Message> nested(new Message(1));
   EXPECT_EQ(B_NO_ERROR, m.AddInt32("z", 1));
   EXPECT_EQ(B_NO_ERROR, m.AddMessage("a", nested));
   EXPECT_EQ(B_NO_ERROR, m.AddString("m", "text"));

   Message copy(m);
   EXPECT_EQ(9u, copy.what);
   // The names are in the order of adding, which here is not alphabetical, so a copy that sorted
   // them would be caught.
   EXPECT_EQ(std::vector<std::string>({"z", "a", "m"}), Names(copy));
   Ref<Message> found;
   copy.FindMessage("a", 0, found);
   EXPECT_EQ(nested(), found());
   // The int32 array was cloned, so the change stays in the copy, whereas a change to the nested
   // message would show in both.
   copy.ReplaceInt32(false, "z", 0, 5);
   EXPECT_EQ(std::vector<int32>({1}), Int32s(m, "z"));

   Message other(2);
   EXPECT_EQ(B_NO_ERROR, other.AddInt32("gone", 0));
   // Assignment replaces and does not merge: the field "gone" has to disappear.
   other = m;
   EXPECT_EQ(std::vector<std::string>({"z", "a", "m"}), Names(other));
   Message & same = other;
   // Clearing the target before copying would empty the source as well, so assignment to itself
   // has to be recognized first.
   other = same;  // assignment to itself
   EXPECT_EQ(std::vector<std::string>({"z", "a", "m"}), Names(other));
   EXPECT_EQ(9u, other.what);

   Message viaCopyFrom;
   EXPECT_EQ(B_NO_ERROR, viaCopyFrom.CopyFrom(m));
   EXPECT_EQ(std::vector<std::string>({"z", "a", "m"}), Names(viaCopyFrom));
}

TEST(MessageCopy, AFieldWhoseCloneFailsIsLeftOut)
{
   Message m;
   EXPECT_EQ(B_NO_ERROR, m.AddInt32("a", 1));
   EXPECT_EQ(B_NO_ERROR, m.AddInt32("b", 2));
   Message copy;
   const std::string printed = CapturedStdout([&] {
      // The clone of "a" fails and the copying goes on with "b". The assignment returns no status,
      // so the printed line and the missing field are the only signs of the loss; a caller that
      // cares has to compare the fields.
      ScopedAllocationFailure fail(1);  // the first clone
      copy = m;
   });
   EXPECT_TRUE(IsOneOutOfMemoryLine(printed, "message/Message")) << printed;
   EXPECT_EQ(std::vector<std::string>({"b"}), Names(copy));
}

// ---- Printing -----------------------------------------------------------------------------

TEST(MessagePrint, EveryTypeAndANestedMessage)
{
   Message m(0x54455354);  // 'TEST'
   static int pointee;
   Ref<RefCountable> tag(new RefCountable);
   Ref<Message> inner(new Message(0x494E4E52));  // 'INNR'
   EXPECT_EQ(B_NO_ERROR, inner()->AddInt32("x", 7));
   EXPECT_EQ(B_NO_ERROR, m.AddBool("b", true));
   EXPECT_EQ(B_NO_ERROR, m.AddInt8("i8", -8));
   EXPECT_EQ(B_NO_ERROR, m.AddInt16("i16", -16));
   EXPECT_EQ(B_NO_ERROR, m.AddInt32("i32", -32));
   EXPECT_EQ(B_NO_ERROR, m.AddInt64("i64", -64));
   EXPECT_EQ(B_NO_ERROR, m.AddFloat("f", 1.5f));
   EXPECT_EQ(B_NO_ERROR, m.AddDouble("d", 2.25));
   EXPECT_EQ(B_NO_ERROR, m.AddPointer("p", &pointee));
   EXPECT_EQ(B_NO_ERROR, m.AddPoint("pt", Point(1, 2)));
   EXPECT_EQ(B_NO_ERROR, m.AddRect("r", Rect(1, 2, 3, 4)));
   EXPECT_EQ(B_NO_ERROR, m.AddString("s", "hi"));
   EXPECT_EQ(B_NO_ERROR, m.AddTag("t", tag));
   const uint8 raw[] = {1, 2, 3};
   // A null item of the right size adds an empty entry, which the replace below then fills. The
   // size passed in both calls is that of the reference, not of the three bytes it leads to.
   ASSERT_EQ(B_NO_ERROR, m.GetOrCreateArray("raw", TYPE_RAW)->AddDataItem(nullptr, sizeof(Ref<FlatCountable>)));
   Ref<FlatCountable> buf(new ByteBuffer(3, raw, true));
   ASSERT_EQ(B_NO_ERROR, m.GetArray("raw", TYPE_RAW)->ReplaceDataItem(0, &buf, sizeof(buf)));
   EXPECT_EQ(B_NO_ERROR, m.AddMessage("m", inner));

   char self[32], innerSelf[32], pointer[32], tagAddress[32];
   // Addresses differ from run to run and the look of %p depends on the platform, so the expected
   // text is made with the same format.
   snprintf(self, sizeof(self), "%p", static_cast<const void *>(&m));
   snprintf(innerSelf, sizeof(innerSelf), "%p", static_cast<const void *>(inner()));
   snprintf(pointer, sizeof(pointer), "%p", static_cast<void *>(&pointee));
   snprintf(tagAddress, sizeof(tagAddress), "%p", static_cast<void *>(tag()));
   const std::string flatPart = std::string("Message:  this=") + self +
      ", what='TEST' (1413829460/0x54455354), entryCount=14, flatSize=298\n"
      "  Entry: Name=[b], GetNumItems()=1, TypeCode()='BOOL' (1112493900) flatSize=1\n"
      "    0. [1]\n"
      "  Entry: Name=[i8], GetNumItems()=1, TypeCode()='BYTE' (1113150533) flatSize=1\n"
      "    0. [-8]\n"
      "  Entry: Name=[i16], GetNumItems()=1, TypeCode()='SHRT' (1397248596) flatSize=2\n"
      "    0. [-16]\n"
      "  Entry: Name=[i32], GetNumItems()=1, TypeCode()='LONG' (1280265799) flatSize=4\n"
      "    0. [-32]\n"
      "  Entry: Name=[i64], GetNumItems()=1, TypeCode()='LLNG' (1280069191) flatSize=8\n"
      "    0. [-64]\n"
      "  Entry: Name=[f], GetNumItems()=1, TypeCode()='FLOT' (1179406164) flatSize=4\n"
      "    0. [1.500000]\n"
      "  Entry: Name=[d], GetNumItems()=1, TypeCode()='DBLE' (1145195589) flatSize=8\n"
      "    0. [2.250000]\n"
      "  Entry: Name=[p], GetNumItems()=1, TypeCode()='PNTR' (1347310674) flatSize=8\n"
      "    0. [" +
      pointer +
      "]\n"
      "  Entry: Name=[pt], GetNumItems()=1, TypeCode()='BPNT' (1112559188) flatSize=8\n"
      "    0. Point: 1.000000 2.000000\n"
      "  Entry: Name=[r], GetNumItems()=1, TypeCode()='RECT' (1380270932) flatSize=16\n"
      "    0. Rect: leftTop=(1.000000,2.000000) rightBottom=(3.000000,4.000000)\n"
      "  Entry: Name=[s], GetNumItems()=1, TypeCode()='CSTR' (1129534546) flatSize=11\n"
      "    0. [hi]\n"
      "  Entry: Name=[t], GetNumItems()=1, TypeCode()='MTAG' (1297367367) flatSize=0\n"
      "    0. " +
      tagAddress +
      "\n"
      "  Entry: Name=[raw], GetNumItems()=1, TypeCode()='RAWT' (1380013908) flatSize=11\n"
      "    0. [flattenedSize=3] [01 02 03]\n"
      "  Entry: Name=[m], GetNumItems()=1, TypeCode()='MSGG' (1297303367) flatSize=34\n"
      "    0. [what='INNR' (1229868626/0x494e4e52), flattenedSize=30, numFields=1]\n";
   // A nested message is printed in full after the lines of its parent, three columns further in;
   // its entries are indented by two more and their values by two again. The one-line summary of
   // the nested message in the parent's part stays in both modes.
   const std::string nestedPart = std::string("   Message:  this=") + innerSelf +
      ", what='INNR' (1229868626/0x494e4e52), entryCount=1, flatSize=30\n"
      "     Entry: Name=[x], GetNumItems()=1, TypeCode()='LONG' (1280265799) flatSize=4\n"
      "       0. [7]\n";
   EXPECT_EQ(flatPart, CapturedStdout([&] { m.PrintToStream(false, 0); }));
   EXPECT_EQ(flatPart + nestedPart, CapturedStdout([&] { m.PrintToStream(true, 0); }));
   // The pointer and tag fields are printed but not flattened. The other twelve take 13 bytes each
   // for name length, NUL, type and size (156), 22 for the names and 108 for the data; with the
   // header of 12 that makes 298. The nested message counts 34 of the data: its own 30 bytes and a
   // size word of 4.
   EXPECT_EQ(298u, m.FlattenedSize());
}

TEST(MessagePrint, WhatCodesPrintAsTextSignedAndHex)
{
   Message zero;
   char self[32];
   // The expected line begins with two spaces because the call passes an indent of 2. A code of 0
   // has no characters to show, so its quotes are empty, and 12 is the size of a header without
   // fields.
   snprintf(self, sizeof(self), "%p", static_cast<const void *>(&zero));
   EXPECT_EQ(std::string("  Message:  this=") + self + ", what='' (0/0x0), entryCount=0, flatSize=12\n",
      CapturedStdout([&] { zero.PrintToStream(true, 2); }));

   // The code is unsigned but its decimal form is printed signed, so 0xFFFFFFFE appears as -2. Its
   // four bytes go into the quotes unchanged, highest first, even though they are not printable.
   Message negative(0xFFFFFFFE);
   snprintf(self, sizeof(self), "%p", static_cast<const void *>(&negative));
   EXPECT_EQ(
      std::string("Message:  this=") + self + ", what='\xFF\xFF\xFF\xFE' (-2/0xfffffffe), entryCount=0, flatSize=12\n",
      CapturedStdout([&] { negative.PrintToStream(); }));
}
