/*
 * Pins down the text, length, storage growth and failure behaviour of the string class. Capacity
 * includes the terminating zero byte: an unused string has 0, texts of up to seven characters fit
 * in 8 bytes inside the object, and longer ones go to the heap. Operations run in lambdas passed
 * to CountAllocations or CapturedStdout, so that memory requests and printed reports can be
 * compared exactly. Failure tests arm ScopedAllocationFailure inside the capture and then check
 * that the string kept its old state or that the result is empty.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "norvex/util/String.h"
#include "tests/support/AssertionRecorder.h"
#include "tests/support/CaptureStdout.h"
#include "tests/support/FailingAllocator.h"
#include "tests/support/FlatBytes.h"
#include "tests/support/LogText.h"

using namespace norvex;
using testsupport::Bytes;
using testsupport::CapturedStdout;
using testsupport::CountAllocations;
using testsupport::ScopedAllocationFailure;

namespace {

// Tells inline from heap storage by address: inline text starts within the bytes of the String
// object itself.
bool UsesInlineStorage(const String & s)
{
   const char * c = s.Cstr();
   const char * base = reinterpret_cast<const char *>(&s);
   return (c >= base) && (c < base + sizeof(s));
}

// Exactly one out-of-memory line at util/String, whatever its line number.
bool IsOneOutOfMemoryLine(const std::string & printed)
{
   // In the raw string, \n reaches the regex engine as an escape and matches a line feed.
   // regex_match must cover the whole output, so no line, a second line or other text gives false.
   static const std::regex line(R"(\[C\] ERROR--OUT OF MEMORY!  \(util/String:\d+\)\n)");
   return std::regex_match(testsupport::WithoutPreambleTimes(printed), line);
}

// Every line is an assertion report at util/String with this text; returns how many.
int AssertionLines(const std::string & printed, const std::string & text)
{
   // The text goes into the pattern unescaped, so callers must pass one without regex special
   // characters.
   const std::regex line("\\[C\\] ASSERTION FAILED: \\(util/String:\\d+\\) " + text + "\n");
   std::string rest = testsupport::WithoutPreambleTimes(printed);
   std::smatch m;
   int count = 0;
   // regex_search would skip over foreign text to find a later match. Requiring position 0 stops
   // the loop there instead, and the unread remainder then turns the result into -1.
   while (std::regex_search(rest, m, line) && (m.position() == 0))
   {
      count++;
      rest = m.suffix();
   }
   return rest.empty() ? count : -1;
}

// The visible state of a string. Including the capacity means that a failed operation which
// swapped the storage but kept the text still counts as a change.
struct Snapshot {
   std::string text;
   uint32 length, capacity;
   bool operator==(const Snapshot & o) const { return text == o.text && length == o.length && capacity == o.capacity; }
};
Snapshot Snap(const String & s)
{
   return Snapshot{s.Cstr(), s.Length(), s.GetCapacity()};
}

}  // namespace

TEST(String, EmptyStringsHoldNoStorage)
{
   // The lambda covers construction, copying and assignment together, so the single zero below
   // holds for all of them.
   const uint64_t allocations = CountAllocations([] {
      String fromNull(nullptr), fromEmpty(""), byDefault;
      String copied(fromEmpty);
      String assigned("x");
      assigned = copied;
      for (const String * s : {&fromNull, &fromEmpty, &byDefault, &copied})
      {
         EXPECT_EQ(0u, s->Length());
         EXPECT_EQ(0u, s->GetCapacity());
         ASSERT_NE(nullptr, s->Cstr());
         EXPECT_STREQ("", s->Cstr());
         EXPECT_STREQ("", (*s)());
      }
      // Checked apart from the others: it once held "x", and storage is kept when a string becomes
      // empty, so its capacity is not 0.
      EXPECT_EQ(0u, assigned.Length());
   });
   EXPECT_EQ(0u, allocations);
}

TEST(String, ShortTextsStayInlineAndTheFirstHeapBlockIsExact)
{
   String seven;
   EXPECT_EQ(0u, CountAllocations([&] { seven = "abcdefg"; }));
   EXPECT_TRUE(UsesInlineStorage(seven));
   // Seven characters and the terminator fill the inline bytes exactly.
   EXPECT_EQ(8u, seven.GetCapacity());

   String eight;
   EXPECT_EQ(1u, CountAllocations([&] { eight = "abcdefgh"; }));
   EXPECT_FALSE(UsesInlineStorage(eight));
   // The first heap block of a string without storage is not doubled: 8 characters + 1 terminator
   // = 9.
   EXPECT_EQ(9u, eight.GetCapacity());
   EXPECT_STREQ("abcdefgh", eight.Cstr());

   seven += 'h';
   // Growth from existing storage doubles the need: 7 + 1 + 1 = 9 bytes, so 18. Below, 3 + 6 + 1 =
   // 10 gives 20.
   EXPECT_EQ(18u, seven.GetCapacity());
   EXPECT_STREQ("abcdefgh", seven.Cstr());

   String abc("abc");
   abc += String("defghi");
   EXPECT_EQ(20u, abc.GetCapacity());
   EXPECT_STREQ("abcdefghi", abc.Cstr());
}

TEST(String, GrowthDoublesWhatIsAskedForAtEveryStep)
{
   String s;
   uint32 modelCapacity = 0;
   std::string expected;
   for (int i = 0; i < 200; i++)
   {
      // Present text, one new character and the terminator.
      const uint32 need = s.Length() + 2;
      // Follows the expected capacity independently of the string: 8 from the first character, 18
      // when the eighth needs 9 bytes, 38 when the eighteenth needs 19, then 78, 158 and 318. A
      // capacity that is large enough stays as it is.
      if (modelCapacity < need) modelCapacity = (modelCapacity == 0) ? (need <= 8 ? 8 : need) : need * 2;
      s += static_cast<char>('a' + i % 26);
      expected += static_cast<char>('a' + i % 26);
      // ASSERT rather than EXPECT, so the first mismatch ends the test instead of repeating for
      // the remaining characters.
      ASSERT_EQ(modelCapacity, s.GetCapacity()) << "after " << i + 1 << " characters";
      ASSERT_EQ(expected, s.Cstr());
      ASSERT_EQ(expected.size(), s.Length());
   }
}

TEST(String, StorageNeverShrinks)
{
   String s("a text well beyond eight bytes");
   const uint32 capacity = s.GetCapacity();
   s = "";
   EXPECT_EQ(0u, s.Length());
   EXPECT_STREQ("", s.Cstr());
   EXPECT_EQ(capacity, s.GetCapacity());
   // The temporary String("another") needs 7 + 1 = 8 bytes and stays inline, so it does not
   // disturb the count of zero.
   EXPECT_EQ(0u, CountAllocations([&] {
      s = "short";
      s = String("another");
      s = 'x';
      s = '\0';
   }));
   EXPECT_EQ(capacity, s.GetCapacity());
   EXPECT_EQ(0u, s.Length());
}

TEST(String, CharAssignment)
{
   String s("hello");
   s = 'q';
   EXPECT_STREQ("q", s.Cstr());
   EXPECT_EQ(1u, s.Length());
   // Assigning the zero character empties the string; it does not store a one-character text.
   s = '\0';
   EXPECT_EQ(0u, s.Length());
   EXPECT_STREQ("", s.Cstr());
}

TEST(String, EnsureBufferSizeRules)
{
   String s;
   // The size includes the terminator. A request for 0 succeeds without taking storage, and one
   // for 3 gets the full 8 inline bytes.
   EXPECT_EQ(B_NO_ERROR, s.EnsureBufferSize(0, true));
   EXPECT_EQ(0u, s.GetCapacity());
   EXPECT_EQ(B_NO_ERROR, s.EnsureBufferSize(3, true));
   EXPECT_EQ(8u, s.GetCapacity());
   EXPECT_STREQ("", s.Cstr());

   s = "abcdef";
   EXPECT_EQ(B_NO_ERROR, s.EnsureBufferSize(100, true));
   // The string already had 8 bytes, so the doubling rule applies: 100 asked for gives 200, and
   // 300 further down gives 600.
   EXPECT_EQ(200u, s.GetCapacity());
   EXPECT_STREQ("abcdef", s.Cstr());
   EXPECT_EQ(6u, s.Length());

   // Enough room already: nothing changes, whatever keepText says.
   EXPECT_EQ(B_NO_ERROR, s.EnsureBufferSize(150, false));
   EXPECT_STREQ("abcdef", s.Cstr());

   // Growth without keeping the text leaves a consistent empty string.
   EXPECT_EQ(B_NO_ERROR, s.EnsureBufferSize(300, false));
   EXPECT_EQ(600u, s.GetCapacity());
   EXPECT_EQ(0u, s.Length());
   EXPECT_STREQ("", s.Cstr());
}

TEST(String, OutOfMemoryLeavesTheStringExactlyAsItWas)
{
   // Static, because the lambdas in the table have to convert to plain function pointers and
   // therefore cannot capture a local.
   static const String longer("a much longer text than before");
   const struct {
      const char * name;
      void (*op)(String &);
   } cases[] = {
      {"assign text", [](String & s) { s = "a much longer text than before"; }},
      {"assign String", [](String & s) { s = longer; }},
      {"append char", [](String & s) { s += '!'; }},
      {"append String", [](String & s) { s += longer; }},
      {"stream text", [](String & s) { s << "0123456789"; }},
      {"stream int", [](String & s) { s << -1234567; }},
      {"reserve", [](String & s) { (void) s.EnsureBufferSize(1000, true); }},
   };
   int failuresSeen = 0;
   for (const auto & c : cases)
   {
      for (const char * start : {"", "abc", "abcdefg", "abcdefghij"})
      {
         // Built before the failure is armed, so the allocation that fails belongs to the
         // operation under test.
         String s(start);
         const Snapshot before = Snap(s);
         bool delivered = false;
         const std::string printed = CapturedStdout([&] {
            ScopedAllocationFailure fail(1);
            c.op(s);
            // Has to be read while the failure object is alive; it tells whether the operation
            // asked for memory at all.
            delivered = fail.Delivered();
         });
         if (!delivered)
         {
            // The operation fitted in the storage it had (or the inline bytes).
            EXPECT_EQ("", printed) << c.name << " '" << start << "'";
            continue;
         }
         failuresSeen++;
         EXPECT_TRUE(IsOneOutOfMemoryLine(printed)) << c.name << " '" << start << "': " << printed;
         EXPECT_TRUE(before == Snap(s)) << c.name << " '" << start << "'";
      }
   }
   // Guards against a loop that passes because nothing failed. Of the 7 x 4 = 28 pairs, 26 need a
   // new block; only adding '!' to "" and to "abc" fits in 8 bytes.
   EXPECT_GE(failuresSeen, 20);
}

TEST(String, ReservationFailureReturnsMinusOne)
{
   String s("abcdefghij");
   const Snapshot before = Snap(s);
   std::string printed = CapturedStdout([&] {
      ScopedAllocationFailure fail(1);
      EXPECT_EQ(B_ERROR, s.EnsureBufferSize(50, true));
   });
   EXPECT_TRUE(IsOneOutOfMemoryLine(printed)) << printed;
   EXPECT_TRUE(before == Snap(s));
}

TEST(String, DerivedOperationsGiveEmptyResultsOrNoChangeWhenMemoryRunsOut)
{
   const String source("0123456789abcdef");
   CapturedStdout([&] {
      {
         // The range holds 12 characters, which cannot stay inline, so building the result must
         // ask for memory.
         ScopedAllocationFailure fail(1);
         EXPECT_EQ(0u, source.Substring(2, 14).Length());
      }
      {
         ScopedAllocationFailure fail(2);  // the copy succeeds, the append fails
         EXPECT_EQ(0u, (source + String("xyz0123456789xyz")).Length());
      }
      {
         ScopedAllocationFailure fail(1);
         EXPECT_EQ(0u, source.ToUpperCase().Length());
      }
   });

   // Replace builds its result aside; a failure midway leaves the text whole.
   for (uint64_t n = 1; n <= 3; n++)
   {
      // The operands of Replace have one and three characters and stay inline, so the nth
      // allocation happens inside Replace. The result grows from 19 to 19 + 9 x 2 = 37 characters,
      // enough for at least three allocations.
      String s("a-b-c-d-e-f-g-h-i-j");
      const Snapshot before = Snap(s);
      std::string printed = CapturedStdout([&] {
         ScopedAllocationFailure fail(n);
         s.Replace(String("-"), String("+++"));
         EXPECT_TRUE(fail.Delivered()) << n;
      });
      EXPECT_TRUE(IsOneOutOfMemoryLine(printed)) << printed;
      EXPECT_TRUE(before == Snap(s)) << n << ": " << s.Cstr();
   }

   // Removal needs no memory at all.
   String t("a/b/c/defghijklmnop");
   // The last slash goes first, giving "a/b/cdefghijklmnop", then "mn". Both only move the tail
   // forward within the existing block.
   EXPECT_EQ(0u, CountAllocations([&] {
      t -= '/';
      t -= String("mn");
   }));
   EXPECT_STREQ("a/b/cdefghijklop", t.Cstr());
}

TEST(String, UnflattenReportsOutOfMemory)
{
   String s("old");
   const char text[] = "a text that needs a heap block";
   std::string printed = CapturedStdout([&] {
      ScopedAllocationFailure fail(1);
      // sizeof includes the terminator, which the flattened form requires. The error here
      // therefore comes from memory, not from malformed data.
      EXPECT_EQ(B_ERROR, s.Unflatten(reinterpret_cast<const uint8 *>(text), sizeof(text)));
   });
   EXPECT_TRUE(IsOneOutOfMemoryLine(printed)) << printed;
   EXPECT_STREQ("old", s.Cstr());
}

TEST(String, SetTextTakesCountedBytesAndKeepsStorage)
{
   const char bytes[] = "name\0garbage";
   String s;
   // The count decides where the text ends; the bytes after it are ignored and the terminator is
   // added.
   EXPECT_EQ(B_NO_ERROR, s.SetText(bytes, 4));
   EXPECT_STREQ("name", s.Cstr());
   EXPECT_EQ(4u, s.Length());
   EXPECT_EQ(B_NO_ERROR, s.SetText("na", 2));
   EXPECT_STREQ("na", s.Cstr());
   EXPECT_EQ(8u, s.GetCapacity());
   EXPECT_EQ(B_NO_ERROR, s.SetText(bytes, 0));
   EXPECT_EQ(0u, s.Length());

   String none;
   EXPECT_EQ(B_NO_ERROR, none.SetText("x", 0));
   EXPECT_EQ(0u, none.GetCapacity());  // the empty text takes no storage

   String kept("old");
   const char longText[] = "a text that needs a heap block";
   std::string printed = CapturedStdout([&] {
      ScopedAllocationFailure fail(1);
      // Minus one because SetText counts characters without the terminator.
      EXPECT_EQ(B_ERROR, kept.SetText(longText, sizeof(longText) - 1));
   });
   EXPECT_TRUE(IsOneOutOfMemoryLine(printed)) << printed;
   EXPECT_STREQ("old", kept.Cstr());
}

TEST(String, RemovingTheLastOccurrence)
{
   const struct {
      const char * text;
      const char * remove;
      bool isChar;
      const char * expected;
   } cases[] = {
      {"a/b/c", "/", true, "a/bc"},
      {"xyz", "q", true, "xyz"},
      {"", "q", true, ""},
      {"abca", "a", true, "abc"},
      {"abcabc", "bc", false, "abca"},
      {"xy", "xy", false, ""},
      {"xyz", "q", false, "xyz"},
      {"abc", "", false, "abc"},
      {"abc", "abcd", false, "abc"},
      {"aaaa", "aa", false, "aa"},
   };
   // Only the last match goes, once: "abcabc" minus "bc" is "abca", and "aaaa" minus "aa" is "aa".
   // An empty, missing or too long operand changes nothing.
   for (const auto & c : cases)
   {
      String s(c.text);
      if (c.isChar) s -= c.remove[0];
      else s -= String(c.remove);
      EXPECT_STREQ(c.expected, s.Cstr()) << "'" << c.text << "' -= '" << c.remove << "'";
      EXPECT_EQ(strlen(c.expected), s.Length());
   }
   String self("same");
   const String & alias = self;
   // The operand is the string being changed, so its text and length must not be relied on after
   // the removal has begun.
   self -= alias;
   EXPECT_EQ(0u, self.Length());
}

TEST(String, SearchesWithTheirFromPositions)
{
   const String abcabc("abcabc"), abc("abc"), empty;
   EXPECT_EQ(1, abcabc.IndexOf('b'));
   // The start position is inclusive and must lie inside the text, so 6 in a text of six
   // characters finds nothing.
   EXPECT_EQ(4, abcabc.IndexOf('b', 2));
   EXPECT_EQ(-1, abcabc.IndexOf('b', 6));
   EXPECT_EQ(-1, abcabc.IndexOf('z'));
   EXPECT_EQ(4, abcabc.LastIndexOf('b'));
   // For a character, the second argument is the lowest position accepted, not the place where a
   // backward search begins. With 4 the 'a' at 3 is too low, hence the -1 below.
   EXPECT_EQ(4, abcabc.LastIndexOf('b', 2));
   EXPECT_EQ(-1, abcabc.LastIndexOf('a', 4));
   EXPECT_EQ(5, abcabc.LastIndexOf('c', 5));
   EXPECT_EQ(-1, abcabc.LastIndexOf('c', 6));
   EXPECT_EQ(-1, empty.LastIndexOf('c'));

   EXPECT_EQ(0, abcabc.IndexOf(abc));
   EXPECT_EQ(3, abcabc.IndexOf(abc, 1));
   EXPECT_EQ(-1, abcabc.IndexOf(abc, 4));
   EXPECT_EQ(-1, abcabc.IndexOf(String("abcabcd")));
   EXPECT_EQ(2, abcabc.IndexOf(String("cab")));
   // An empty pattern is found at the start position itself, provided that position is inside the
   // text; 3 in "abc" is not.
   EXPECT_EQ(1, abc.IndexOf(empty, 1));
   EXPECT_EQ(-1, abc.IndexOf(empty, 3));
   EXPECT_EQ(-1, empty.IndexOf(empty, 1));
   EXPECT_EQ(-1, empty.IndexOf(empty));

   // For a string, the second argument limits the match from above, the reverse of the character
   // form: with 2 the match at 3 is out of reach and 0 is found.
   EXPECT_EQ(0, abcabc.LastIndexOf(abc, 2));
   EXPECT_EQ(3, abcabc.LastIndexOf(abc));
   EXPECT_EQ(3, abcabc.LastIndexOf(abc, 5));  // a match must fit before the end
   EXPECT_EQ(-1, abcabc.LastIndexOf(abc, 6));
   EXPECT_EQ(-1, abc.LastIndexOf(abcabc));
   EXPECT_EQ(0, abc.LastIndexOf(abc));
   // An empty pattern gives the last character's position, 3 - 1 = 2, even with a start position
   // of 100. An empty text has no such position and gives -1.
   EXPECT_EQ(2, abc.LastIndexOf(empty));
   EXPECT_EQ(-1, empty.LastIndexOf(empty));
   EXPECT_EQ(2, abc.LastIndexOf(empty, 100));
}

TEST(String, PrefixAndSuffixMatching)
{
   const String abc("abc"), empty;
   const struct {
      const char * text;
      const char * part;
      // A value of -1 selects the overload without an offset. An offset equal to the length is
      // valid for the empty part only; one beyond it fails even for that.
      int offset;
      bool starts;
   } starts[] = {
      {"abc", "", -1, true},
      {"", "", -1, true},
      {"abc", "ab", -1, true},
      {"abc", "abcd", -1, false},
      {"abc", "b", -1, false},
      {"abc", "c", 2, true},
      {"abc", "c", 3, false},
      {"abc", "bc", 1, true},
      {"abc", "", 3, true},
      {"abc", "", 4, false},
      {"abc", "bc", 2, false},
   };
   for (const auto & c : starts)
   {
      const String s(c.text), part(c.part);
      const bool got = (c.offset < 0) ? s.StartsWith(part) : s.StartsWith(part, c.offset);
      EXPECT_EQ(c.starts, got) << "'" << c.text << "' starts with '" << c.part << "' at " << c.offset;
   }
   EXPECT_TRUE(abc.EndsWith(empty));
   EXPECT_TRUE(empty.EndsWith(empty));
   EXPECT_TRUE(abc.EndsWith(String("bc")));
   EXPECT_TRUE(abc.EndsWith(abc));
   EXPECT_FALSE(abc.EndsWith(String("ab")));
   EXPECT_FALSE(abc.EndsWith(String("xabc")));
}

TEST(String, TrimRemovesOuterWhiteSpace)
{
   const struct {
      const char * text;
      const char * expected;
   } cases[] = {
      {" \tx y \n", "x y"},
      {"   ", ""},
      {"", ""},
      {"x", "x"},
      {" x", "x"},
      {"x ", "x"},
      {"\r\v\fab c\t", "ab c"},
   };
   for (const auto & c : cases)
   {
      // Only the ends are trimmed: the space in "x y" stays. Carriage return, vertical tab and
      // form feed count as white space too.
      String t = String(c.text).Trim();
      EXPECT_STREQ(c.expected, t.Cstr()) << "'" << c.text << "'";
      EXPECT_EQ(strlen(c.expected), t.Length());
   }
}

TEST(String, ReplaceDoesNotSearchInsertedText)
{
   const struct {
      const char *text, *pattern, *replacement, *expected;
   } cases[] = {
      {"aab", "ab", "b", "ab"},
      {"aaa", "aa", "x", "xa"},
      {"aaa", "a", "aa", "aaaaaa"},
      {"a/b/c", "/", " ", "a b c"},
      {"abc", "abc", "", ""},
      {"abcabc", "bc", "", "aa"},
      {"abc", "x", "y", "abc"},
      {"abc", "b", "b", "abc"},
      {"", "a", "b", ""},
      {"abc", "", "x", "abc"},  // an empty pattern changes nothing
      {"xabcx", "abc", "0123456789", "x0123456789x"},
   };
   // In "aab" the match at 1 becomes "b", giving "ab"; that new "ab" is not replaced again. In
   // "aaa" the first "aa" becomes "x", and the single 'a' left over does not match.
   for (const auto & c : cases)
   {
      String s(c.text);
      s.Replace(String(c.pattern), String(c.replacement));
      EXPECT_STREQ(c.expected, s.Cstr()) << "'" << c.text << "' '" << c.pattern << "' -> '" << c.replacement << "'";
      EXPECT_EQ(strlen(c.expected), s.Length());
   }
   String self("abc");
   // The pattern is the string being rewritten, so it must stay readable until the search is
   // finished.
   self.Replace(self, String("x"));
   EXPECT_STREQ("x", self.Cstr());
}

TEST(String, ReplaceCharacters)
{
   String s("/a/b//c");
   s.Replace('/', ' ');
   EXPECT_STREQ(" a b  c", s.Cstr());
   EXPECT_EQ(7u, s.Length());
   s.Replace('a', 'a');
   EXPECT_STREQ(" a b  c", s.Cstr());
   String none;
   // The terminator is not part of the text, so it is not replaced, and the empty string takes no
   // storage for the attempt.
   none.Replace('\0', 'x');
   EXPECT_EQ(0u, none.Length());
   EXPECT_EQ(0u, none.GetCapacity());
}

TEST(String, ComparisonAndEquality)
{
   const String a("a"), c("c"), ab("ab"), a2("a");
   EXPECT_TRUE(a == a2);
   EXPECT_TRUE(a == a);
   EXPECT_TRUE(a.Equals(a2));
   EXPECT_FALSE(a == ab);
   EXPECT_TRUE(a != c);
   EXPECT_TRUE(String() == String(""));
   // The raw strcmp result of the C library at run time, not reduced to -1, 0, 1.
   const std::string sa("a"), sc("c"), sab("ab");
   EXPECT_EQ(strcmp(sa.c_str(), sc.c_str()), a.CompareTo(c));
   EXPECT_EQ(strcmp(sc.c_str(), sab.c_str()), c.CompareTo(ab));
   EXPECT_LT(a.CompareTo(c), 0);
   EXPECT_EQ(0, a.CompareTo(a2));
   EXPECT_TRUE(a < c);
   // A prefix sorts before the longer text, while "c" sorts after "ab" because the first character
   // decides.
   EXPECT_TRUE(a < ab);
   EXPECT_TRUE(c > ab);
   EXPECT_TRUE(a <= a2);
   EXPECT_TRUE(a >= a2);
   EXPECT_FALSE(c <= ab);
   EXPECT_FALSE(a >= c);
}

TEST(String, NewStringsLeaveTheSourceUnchanged)
{
   const String s("MiXed"), t("Tail");
   EXPECT_STREQ("MiXedTail", s.Append(t).Cstr());
   EXPECT_STREQ("TailMiXed", s.Prepend(t).Cstr());
   EXPECT_STREQ("MiXedTail", (s + t).Cstr());
   EXPECT_STREQ("mixed", s.ToLowerCase().Cstr());
   EXPECT_STREQ("MIXED", s.ToUpperCase().Cstr());
   EXPECT_STREQ("Xed", s.Substring(2).Cstr());
   EXPECT_STREQ("iX", s.Substring(1, 3).Cstr());
   // Starting exactly at the end is a valid, empty range; only a start beyond it is reported.
   EXPECT_STREQ("", s.Substring(5).Cstr());
   EXPECT_STREQ("MiXed", s.Cstr());
   EXPECT_STREQ("", (String() + String()).Cstr());
}

TEST(String, SubstringReservesTheWholeResultOnce)
{
   const String s("0123456789abcdef");
   EXPECT_EQ(1u, CountAllocations([&] { EXPECT_STREQ("123456789ab", s.Substring(1, 12).Cstr()); }));
   // Positions 1 up to but not including 12 are 11 characters, plus the terminator.
   EXPECT_EQ(12u, s.Substring(1, 12).GetCapacity());
}

TEST(String, BadSubstringRangesAreReportedAndGiveEmptyStrings)
{
   const String s("abc");
   // Stays alive across both captures, so its count at the end is the sum 2 + 1 = 3.
   testsupport::AssertionRecorder recorder;
   std::string invalid = CapturedStdout([&] {
      // Here the end lies before the start, and below the start 4 lies past the length 3. Both get
      // the same text, whereas the range 1 to 4 is in order but ends too far and gets another.
      EXPECT_EQ(0u, s.Substring(2, 1).Length());
      EXPECT_EQ(0u, s.Substring(4).Length());
   });
   EXPECT_EQ(2, AssertionLines(invalid, "Invalid Substring range")) << invalid;
   std::string outOfBounds = CapturedStdout([&] { EXPECT_EQ(0u, s.Substring(1, 4).Length()); });
   EXPECT_EQ(1, AssertionLines(outOfBounds, "Index out of bounds")) << outOfBounds;
   EXPECT_EQ(3, recorder.Count());
   EXPECT_EQ("norvex assertion failure", recorder.Message());
}

TEST(String, IndexAccessAndItsBoundsCheck)
{
   String s("abc");
   s[1] = 'X';
   EXPECT_STREQ("aXc", s.Cstr());
   EXPECT_EQ('c', s.CharAt(2));
   const String & cs = s;
   EXPECT_EQ('a', cs[0]);

   testsupport::AssertionRecorder recorder;
   String empty;
   std::string printed = CapturedStdout([&] {
      // Position 3 holds the terminator and already counts as out of bounds.
      char & scratch = s[3];
      EXPECT_EQ('\0', scratch);
      scratch = 'Z';  // lands in a scratch byte, not after the text
      // Must read zero again although 'Z' was just written through the earlier reference, so one
      // bad write does not show up in the next bad read.
      EXPECT_EQ('\0', s[10]);
      EXPECT_EQ('\0', cs[3]);
      EXPECT_EQ('\0', s.CharAt(100));
      EXPECT_EQ('\0', empty.CharAt(0));
      empty[0] = 'q';
   });
   // One report for each of the six bad accesses; writing through the reference obtained earlier
   // adds none.
   EXPECT_EQ(6, AssertionLines(printed, "Index Out Of Bounds Exception")) << printed;
   EXPECT_EQ(6, recorder.Count());
   EXPECT_STREQ("aXc", s.Cstr());
   EXPECT_EQ(3u, s.Length());
   EXPECT_EQ(0u, empty.Length());
   EXPECT_EQ(0u, empty.GetCapacity());
}

TEST(String, StreamingAppendsFormattedValues)
{
   String s;
   // Floats get two decimals, booleans become words, and the null pointer adds nothing, which is
   // why "false" and "true" touch.
   s << String("x=") << -7 << " f=" << 2.5f << " " << false << static_cast<const char *>(nullptr) << true;
   EXPECT_STREQ("x=-7 f=2.50 falsetrue", s.Cstr());
   String big;
   // Close to the largest float: 39 digits, the point and two decimals make 42 characters, so the
   // formatting needs room for 43 bytes.
   big << 3.4e38f;
   EXPECT_STREQ("339999995214436424907732413799364296704.00", big.Cstr());
}

TEST(String, AppendingFromItself)
{
   String s("abcdefg");
   // Needs 7 + 7 + 1 = 15 bytes, more than the inline 8, so the source text sits in the storage
   // that is being replaced.
   s += s;
   EXPECT_STREQ("abcdefgabcdefg", s.Cstr());
   // Now 14 + 14 + 1 = 29 bytes fit in the 30 gained by doubling. The first copied character
   // overwrites the terminator of the source, so a copy that ran until it met a zero would not
   // stop.
   s << s.Cstr();
   EXPECT_STREQ("abcdefgabcdefgabcdefgabcdefg", s.Cstr());
   // The source is the last seven of the 28 characters and lies in the target's own buffer.
   s = s.Cstr() + 21;
   EXPECT_STREQ("abcdefg", s.Cstr());
   const String & alias = s;
   s = alias;
   EXPECT_STREQ("abcdefg", s.Cstr());
}

TEST(String, FlattenAndUnflatten)
{
   String hi("hi");
   EXPECT_EQ(3u, hi.FlattenedSize());
   EXPECT_EQ(TYPE_STRING, hi.TypeCode());
   EXPECT_FALSE(hi.IsFixedSize());
   // Filled with a nonzero value, so the final zero is known to have been written by Flatten.
   Bytes out(3, 0xAA);
   hi.Flatten(out.data());
   EXPECT_EQ((Bytes{'h', 'i', 0}), out);

   uint8 one = 0xAA;
   String().Flatten(&one);
   EXPECT_EQ(0, one);
   EXPECT_EQ(1u, String().FlattenedSize());

   const struct {
      Bytes bytes;
      status_t result;
      const char * text;
   } cases[] = {
      {{'h', 'i', 0}, B_NO_ERROR, "hi"},
      {{'h', 'i'}, B_ERROR, "old"},
      {{}, B_ERROR, "old"},
      {{'a', 0, 'b', 0}, B_NO_ERROR, "a"},
      {{0}, B_NO_ERROR, ""},
      {{0, 'x', 0}, B_NO_ERROR, ""},
      {{'x', 0, 'y'}, B_ERROR, "old"},
   };
   // The last byte must be zero, yet the text ends at the first zero: 'a', 0, 'b', 0 gives "a",
   // while 'x', 0, 'y' is refused. No bytes at all is an error, and errors keep "old".
   for (const auto & c : cases)
   {
      String s("old");
      EXPECT_EQ(c.result, s.Unflatten(c.bytes.data(), static_cast<uint32>(c.bytes.size()))) << c.text;
      EXPECT_STREQ(c.text, s.Cstr());
      EXPECT_EQ(strlen(c.text), s.Length());
   }
}

TEST(String, CopiesThroughTheFlattenableInterface)
{
   String a("copied text"), b("other");
   EXPECT_EQ(B_NO_ERROR, b.CopyFrom(a));
   EXPECT_STREQ("copied text", b.Cstr());
   Point p;
   // A Point is flattenable too but of another type, so copying fails in both directions and
   // leaves the text alone.
   EXPECT_EQ(B_ERROR, b.CopyFrom(p));
   EXPECT_EQ(B_ERROR, b.CopyTo(p));
   EXPECT_STREQ("copied text", b.Cstr());
}

TEST(String, ElfHashOfTexts)
{
   // Bytes count as unsigned values ("\xff" is 255, not -1).
   const struct {
      const char * text;
      uint32 hash;
   } cases[] = {
      {"", 0},
      {"a", 0x61},
      {"abc", 0x6783},
      {"abcdefgh", 0x089ABAA8u},
      {"\xff\xff", 0x10EFu},
      {"/node/path/with/many/segments", 0x06367573u},
   };
   // Each step shifts the hash left by four bits and adds the byte. For "abc": 0x61, then 0x610 +
   // 0x62 = 0x672, then 0x6720 + 0x63 = 0x6783. Bits that reach the top four are folded back into
   // the low part and cleared, which first happens at the 'g' of "abcdefgh".
   for (const auto & c : cases)
   {
      EXPECT_EQ(c.hash, CStringHashFunc(c.text)) << c.text;
      EXPECT_EQ(c.hash, String(c.text).HashCode()) << c.text;
   }
   std::string longText(1000, 'z');
   // The top four bits are clear after every step, so they stay zero however long the text is.
   EXPECT_EQ(0u, CStringHashFunc(longText.c_str()) & 0xF0000000u);
}

TEST(String, CStringCompareFuncIsStrcmp)
{
   const char * a = "apple";
   const char * b = "banana";
   const char * a2 = "apple";
   int cookie = 0;
   // The third argument has no influence on the result and may be null.
   EXPECT_EQ(strcmp(a, b), CStringCompareFunc(a, b, &cookie));
   EXPECT_EQ(strcmp(b, a), CStringCompareFunc(b, a, nullptr));
   EXPECT_EQ(0, CStringCompareFunc(a, a2, nullptr));
}
