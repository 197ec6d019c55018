/*
 * Checks how a slash-separated wildcard pattern is compiled and then matched against node paths. A
 * pattern goes in through SetPattern with an explicit length; after that the object can be asked
 * about a whole path, about one segment by index, or about one segment in budgeted steps, with the
 * position kept between calls in a MatchProgress that the caller owns. A new SetPattern replaces
 * what the object held, even when it fails. Besides the answers, the tests pin down memory access
 * and the number of steps for patterns built to cause backtracking.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "norvex/nodequery/PathPattern.h"

using namespace norvex;

namespace {

// A refused pattern also gives false here, so a false row in a table cannot tell a refusal from a
// mismatch; the test of texts that are no pattern checks the status itself.
bool PatternMatches(const std::string & pattern, const char * path)
{
   PathPattern p;
   if (p.SetPattern(pattern.data(), (uint32) pattern.size()) != B_NO_ERROR) return false;
   return p.Matches(path);
}

}  // namespace

TEST(PathPattern, MatchesSegmentBySegmentAtItsOwnDepth)
{
   // Slashes split the pattern before brackets are read: "/a[/]b" becomes the segments "a[" and
   // "]b", whose brackets are then plain characters. In "*ab*ab" against "xabyabab" the first star
   // takes "x" and the second "yab", which leaves "ab" for the end. In "[a\-z]" the escaped hyphen
   // is a member and forms no range, so m is not in the set.
   const struct {
      const char * pattern;
      const char * path;
      bool matches;
   } cases[] = {
      // depth must be equal
      {"/*/*", "/a/b", true},
      {"/*/*", "/a", false},
      {"/*/*", "/a/b/c", false},
      {"/*", "/a", true},
      {"/a/*/c", "/a/b/c", true},
      {"/a/*/c", "/a/b/d", false},
      // literal segments
      {"/host1/cpu", "/host1/cpu", true},
      {"/host1/cpu", "/host1/cpux", false},
      {"/host1/cpu", "/host1/cp", false},
      {"/host1/cpu", "/Host1/cpu", false},
      // '*': any run, the empty one included, never across '/'
      {"/a*/x", "/a/x", true},
      {"/a*/x", "/abc/x", true},
      {"/a*/x", "/ba/x", false},
      {"/*c", "/abc", true},
      {"/*b*", "/abc", true},
      {"/a*b*c", "/aXbYc", true},
      {"/a*b*c", "/aXbY", false},
      {"/*a*a*a", "/aaa", true},
      {"/*a*a*a", "/aa", false},
      {"/*ab", "/aab", true},
      {"/*ab*ab", "/xabyabab", true},
      {"/**x", "/x", true},
      {"/*", "/a/b", false},
      // '?': exactly one character
      {"/?", "/a", true},
      {"/?", "/ab", false},
      {"/a?c", "/abc", true},
      {"/a?c", "/ac", false},
      {"/??*", "/a", false},
      {"/??*", "/ab", true},
      // sets and ranges, negation with '!' or '^'
      {"/[abc]", "/b", true},
      {"/[abc]", "/d", false},
      {"/[a-c]x", "/bx", true},
      {"/[a-c]x", "/dx", false},
      {"/[!a-c]", "/d", true},
      {"/[!a-c]", "/a", false},
      {"/[^a-c]", "/d", true},
      {"/[^a-c]", "/c", false},
      {"/[0-9][0-9]", "/42", true},
      {"/[]]", "/]", true},
      {"/[!]]", "/a", true},
      {"/[!]]", "/]", false},
      {"/[a-]", "/-", true},
      {"/[a-]", "/b", false},
      {"/[z-a]", "/m", false},
      {"/[\\]]", "/]", true},
      {"/[a\\-z]", "/-", true},
      {"/[a\\-z]", "/m", false},
      {"/node[1-3]/x", "/node2/x", true},
      // an unclosed '[' is a plain character
      {"/[", "/[", true},
      {"/[ab", "/[ab", true},
      {"/[ab", "/a", false},
      // '\' makes the next character literal; a trailing one is itself
      {"/a\\*", "/a*", true},
      {"/a\\*", "/ab", false},
      {"/a\\?", "/a?", true},
      {"/a\\", "/a\\", true},
      // '/' always separates segments, also inside brackets
      {"/a[/]b", "/a[/]b", true},
      {"/a[/]b", "/a/b", false},
      // empty segments match no real name
      {"/a//b", "/a/x/b", false},
      {"/a/", "/a/b", false},
      // bytes above 127 compare as themselves
      {"/[\xc3]?", "/\xc3\xa9", true},
      {"/caf\xc3\xa9", "/caf\xc3\xa9", true},
      {"/[!a]", "/\xff", true},
   };
   for (const auto & c : cases)
   {
      EXPECT_EQ(c.matches, PatternMatches(c.pattern, c.path)) << "pattern " << c.pattern << " path " << c.path;
   }
}

TEST(PathPattern, TextsThatAreNoPatternMatchNothing)
{
   const std::string tooLong = "/" + std::string(NODE_PATH_MAX_LENGTH, 'a');
   const std::string longest = "/" + std::string(NODE_PATH_MAX_LENGTH - 1, 'a');
   // Rows hold std::string because the one with an embedded NUL needs its length of 4; as a C
   // string it would end after "/a", a valid pattern.
   const struct {
      std::string text;
   } cases[] = {
      {""},
      {"a/b"},
      {"*/*"},
      {std::string("/a\0b", 4)},
      {tooLong},
   };
   for (const auto & c : cases)
   {
      PathPattern p;
      EXPECT_EQ(B_ERROR, p.SetPattern(c.text.data(), (uint32) c.text.size())) << c.text.substr(0, 10);
      EXPECT_FALSE(p.IsValid());
      EXPECT_EQ(0u, p.GetDepth());
      EXPECT_FALSE(p.Matches("/a"));
      EXPECT_FALSE(p.Matches("/a/b"));
   }
   PathPattern p;
   EXPECT_EQ(B_NO_ERROR, p.SetPattern(longest.data(), (uint32) longest.size()));
   EXPECT_TRUE(p.Matches(longest.c_str()));

   // A failed compile also forgets the previous pattern.
   EXPECT_EQ(B_NO_ERROR, p.SetPattern("/*", 2));
   EXPECT_EQ(B_ERROR, p.SetPattern("*", 1));
   EXPECT_FALSE(p.Matches("/a"));
}

TEST(PathPattern, LiteralSegmentsAreReportedWithEscapesResolved)
{
   PathPattern p;
   // The final slash opens a fifth segment, which is empty and still counts towards the depth.
   const char text[] = "/host\\*1/c?u/[ab]/plain/";
   ASSERT_EQ(B_NO_ERROR, p.SetPattern(text, (uint32) strlen(text)));
   ASSERT_EQ(5u, p.GetDepth());
   EXPECT_STREQ("host*1", p.GetLiteralSegment(0));
   // Null stands for a segment with wildcards or sets, while the empty literal at index 4 gives
   // "". Index 5, one past the end, gives null as well, so null alone does not prove that a
   // segment exists.
   EXPECT_EQ(nullptr, p.GetLiteralSegment(1));
   EXPECT_EQ(nullptr, p.GetLiteralSegment(2));
   EXPECT_STREQ("plain", p.GetLiteralSegment(3));
   EXPECT_STREQ("", p.GetLiteralSegment(4));
   EXPECT_EQ(nullptr, p.GetLiteralSegment(5));
   EXPECT_FALSE(p.SegmentMatches(5, "x", 1));
}

TEST(PathPattern, ReadsNeitherPatternNorNamePastTheirEnds)
{
   // Exactly sized heap blocks without terminators: an over-read is a sanitizer failure.
   const char * texts[] = {"/[", "/[!", "/[a-", "/[a\\", "/a\\", "/*[]", "/[^]", "/x*"};
   for (const char * t : texts)
   {
      const size_t n = strlen(t);
      char * exact = new char[n];
      memcpy(exact, t, n);
      PathPattern p;
      ASSERT_EQ(B_NO_ERROR, p.SetPattern(exact, (uint32) n)) << t;
      // Freeing the text before matching checks that the pattern keeps its own copy of what it
      // needs; a pointer kept into this block would be a use after free below.
      delete[] exact;
      char * name = new char[3];
      memcpy(name, "x[a", 3);
      (void) p.SegmentMatches(0, name, 3);
      (void) p.SegmentMatches(0, name, 1);
      (void) p.SegmentMatches(0, name, 0);
      delete[] name;
   }
}

TEST(PathPattern, HostilePatternsCostPolynomialTime)
{
   // With backtracking into every star these would take longer than the universe has left.
   std::string stars = "/";
   // The name of a's satisfies the thousand "*a" pairs in a huge number of ways and fails only at
   // the last b, so a matcher that retried them all would not finish.
   for (int i = 0; i < 1000; i++) stars += "*a";
   stars += "*b";
   const std::string name(NODE_PATH_MAX_LENGTH - 1, 'a');
   PathPattern p;
   ASSERT_EQ(B_NO_ERROR, p.SetPattern(stars.data(), (uint32) stars.size()));
   EXPECT_FALSE(p.SegmentMatches(0, name.data(), (uint32) name.size()));
   EXPECT_TRUE(p.SegmentMatches(0, (name + "b").data(), (uint32) name.size() + 1));

   std::string sets = "/";
   // Each pair needs one character other than b, so 800 pairs need at least 800 characters: 799
   // fail, 800 match with empty stars, and the stars take up the surplus of the longer name.
   for (int i = 0; i < 800; i++) sets += "*[!b]";
   ASSERT_EQ(B_NO_ERROR, p.SetPattern(sets.data(), (uint32) sets.size()));
   EXPECT_FALSE(p.SegmentMatches(0, name.data(), 799));
   EXPECT_TRUE(p.SegmentMatches(0, name.data(), 800));
   EXPECT_TRUE(p.SegmentMatches(0, name.data(), (uint32) name.size()));

   // Thousands of one-character segments: depth is checked before anything is matched.
   std::string deep;
   for (int i = 0; i < 2000; i++) deep += "/*";
   ASSERT_EQ(B_NO_ERROR, p.SetPattern(deep.data(), (uint32) deep.size()));
   EXPECT_EQ(2000u, p.GetDepth());
   EXPECT_FALSE(p.Matches("/a/b"));
}

TEST(PathPattern, AMatchRunInSmallStepsDecidesAsOneRunDoes)
{
   const struct {
      const char * segment;
      std::string name;
   } cases[] = {
      {"*", "anything"},
      {"a*b*c", "axxbyyc"},
      {"a*b*c", "axxbyyd"},
      {"*ab", "aaaaaaab"},
      {"*ab", "aaaaaaaa"},
      {"?x[a-c]*", "qxbzzz"},
      {"?x[a-c]*", "qxdzzz"},
      {"plain", "plain"},
      {"plain", "plainer"},
      {"*[!b]", "bbbbbbbb"},
      {"**z", "zzzz"},
      {"*a*a*a*b", std::string(60, 'a')},
      {"*a*a*a*b", std::string(60, 'a') + "b"},
      {"x", ""},
   };
   for (const auto & c : cases)
   {
      const std::string text = std::string("/") + c.segment;
      PathPattern p;
      ASSERT_EQ(B_NO_ERROR, p.SetPattern(text.data(), (uint32) text.size()));
      const bool whole = p.SegmentMatches(0, c.name.data(), (uint32) c.name.size());
      uint32 wholeSteps = 0;
      {
         // A fresh MatchProgress starts a match from the beginning. With the largest uint32 as
         // budget one call must decide, and its step count is the measure for the split runs.
         PathPattern::MatchProgress progress;
         EXPECT_EQ(whole ? PathPattern::SEGMENT_MATCH : PathPattern::SEGMENT_NO_MATCH,
            p.ContinueSegmentMatch(0, c.name.data(), (uint32) c.name.size(), progress, 0xFFFFFFFF, wholeSteps));
      }
      // Budget 1 stops the matcher after every single step, so the progress object must carry its
      // complete state.
      for (uint32 budget : {1u, 2u, 3u, 7u, 50u})
      {
         PathPattern::MatchProgress progress;
         uint32 total = 0, calls = 0;
         int result = PathPattern::SEGMENT_UNDECIDED;
         // The cap turns a matcher that stops advancing into a failed expectation instead of an
         // endless loop.
         while ((result == PathPattern::SEGMENT_UNDECIDED) && (calls < 100000))
         {
            uint32 steps = 0;
            result = p.ContinueSegmentMatch(0, c.name.data(), (uint32) c.name.size(), progress, budget, steps);
            EXPECT_GE(steps, 1u);
            EXPECT_LE(steps, budget);
            if (result == PathPattern::SEGMENT_UNDECIDED)
            {
               EXPECT_EQ(budget, steps);  // undecided only when the budget is spent
            }
            // If the whole run took 10 steps, budget 3 would give calls of 3, 3, 3 and 1 steps,
            // again 10 in sum. Work repeated after a pause would raise the sum.
            total += steps;
            calls++;
         }
         EXPECT_EQ(whole ? PathPattern::SEGMENT_MATCH : PathPattern::SEGMENT_NO_MATCH, result)
            << c.segment << " " << budget;
         EXPECT_EQ(wholeSteps, total) << c.segment << " " << budget;  // the same work, split
      }
   }

   // The step count is bounded by name length times tokens, however hostile the segment.
   std::string hostile = "/*" + std::string(2000, 'a') + "b";
   const std::string name(4000, 'a');
   PathPattern p;
   ASSERT_EQ(B_NO_ERROR, p.SetPattern(hostile.data(), (uint32) hostile.size()));
   PathPattern::MatchProgress progress;
   uint32 steps = 0;
   EXPECT_EQ(PathPattern::SEGMENT_NO_MATCH,
      p.ContinueSegmentMatch(0, name.data(), (uint32) name.size(), progress, 0xFFFFFFFF, steps));
   // The 2001 literal characters fit the 4000-character name at 2000 starting points, and at each
   // the 2000 a's agree before the b fails, which gives more than four million steps.
   EXPECT_GT(steps, 2000u * 2000u);
   // The upper bound is name length plus one, times token count plus one: 4001 times 2003, since
   // the star, 2000 a's and the b make 2002 tokens.
   EXPECT_LE(steps, 4001u * 2003u);
}
