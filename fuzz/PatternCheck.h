// The check behind the path pattern target: nodeserver's matcher against a plain reference.
//
// The reference reads the same pattern language on its own (segments split at '/'; in a
// segment '*', '?', "[...]" sets with ranges, '!' or '^' negation, a leading ']' as a member, a
// reversed range holding nothing, an unclosed '[' as a plain character, '\' escaping the next
// character, inside a set as well) and matches by dynamic programming over (token, character),
// so it shares nothing with the matcher's greedy star walk. The two must agree on every path.
// Header-only, like FuzzChecks.h.
#ifndef NORVEX_FUZZ_PATTERNCHECK_H
#define NORVEX_FUZZ_PATTERNCHECK_H

#include <bitset>
#include <string>
#include <vector>

#include "FuzzChecks.h"
#include "norvex/nodequery/PathPattern.h"

namespace fuzzcheck {

struct RefToken {
   bool star;
   std::bitset<256> accepts;  // the characters one non-star token takes
};

// The tokens of one pattern segment, text[begin, end).
inline std::vector<RefToken> RefCompileSegment(const std::string & text, size_t begin, size_t end)
{
   std::vector<RefToken> tokens;
   size_t i = begin;
   while (i < end)
   {
      RefToken t{false, std::bitset<256>()};
      const unsigned char c = (unsigned char) text[i];
      if (c == '*')
      {
         t.star = true;
         i++;
      }
      else if (c == '?')
      {
         t.accepts.set();
         i++;
      }
      else if (c == '[')
      {
         // Find the closing ']' first: escapes and a leading ']' do not close.
         size_t k = i + 1;
         bool negate = false;
         if ((k < end) && ((text[k] == '!') || (text[k] == '^')))
         {
            negate = true;
            k++;
         }
         std::bitset<256> set;
         bool first = true, closed = false;
         while (k < end)
         {
            if ((text[k] == ']') && !first)
            {
               closed = true;
               break;
            }
            first = false;
            unsigned low = (unsigned char) text[k];
            if ((text[k] == '\\') && (k + 1 < end)) low = (unsigned char) text[++k];
            k++;
            unsigned high = low;
            if ((k + 1 < end) && (text[k] == '-') && (text[k + 1] != ']'))
            {
               k++;
               high = (unsigned char) text[k];
               if ((text[k] == '\\') && (k + 1 < end)) high = (unsigned char) text[++k];
               k++;
            }
            for (unsigned x = low; x <= high; x++) set.set(x);
         }
         if (closed)
         {
            t.accepts = negate ? ~set : set;
            i = k + 1;
         }
         else
         {
            t.accepts.set('[');
            i++;
         }
      }
      else
      {
         unsigned char ch = c;
         if ((c == '\\') && (i + 1 < end)) ch = (unsigned char) text[++i];
         t.accepts.set(ch);
         i++;
      }
      tokens.push_back(t);
   }
   return tokens;
}

// Whether name matches the tokens: can[j] tells whether the tokens so far match name[0, j).
inline bool RefSegmentMatches(const std::vector<RefToken> & tokens, const std::string & name)
{
   std::vector<char> can(name.size() + 1, 0);
   can[0] = 1;
   for (const RefToken & t : tokens)
   {
      std::vector<char> next(name.size() + 1, 0);
      if (t.star)
      {
         char any = 0;
         for (size_t j = 0; j <= name.size(); j++) next[j] = (any |= can[j]);
      }
      else
      {
         for (size_t j = 0; j < name.size(); j++) next[j + 1] = can[j] && t.accepts.test((unsigned char) name[j]);
      }
      can.swap(next);
   }
   return can[name.size()] != 0;
}

inline std::vector<std::string> SplitSegments(const std::string & path)
{
   std::vector<std::string> segments;
   size_t begin = 1;
   while (true)
   {
      const size_t slash = path.find('/', begin);
      segments.push_back(path.substr(begin, (slash == std::string::npos) ? std::string::npos : slash - begin));
      if (slash == std::string::npos) break;
      begin = slash + 1;
   }
   return segments;
}

// The input: the pattern, then (after a zero byte) paths separated by zero bytes. Every path
// is checked against the reference, and so are the pattern's own text, its literal segments
// and a few paths made from it. Accepted when the pattern compiles.
inline Outcome CheckPathPattern(const uint8_t * data, size_t size)
{
   const std::string input(reinterpret_cast<const char *>(data), size);
   const size_t nul = input.find('\0');
   const std::string patternText = input.substr(0, nul);
   std::vector<std::string> paths;
   if (nul != std::string::npos)
   {
      size_t begin = nul + 1;
      while (begin <= input.size())
      {
         const size_t next = input.find('\0', begin);
         paths.push_back(input.substr(begin, (next == std::string::npos) ? std::string::npos : next - begin));
         if (next == std::string::npos) break;
         begin = next + 1;
      }
   }

   norvex::PathPattern pattern;
   // A separate copy of exactly its length: the compiler must not read past it.
   const std::vector<uint8_t> text(patternText.begin(), patternText.end());
   const norvex::status_t r =
      pattern.SetPattern(reinterpret_cast<const char *>(text.data()), (norvex::uint32) text.size());
   const bool compiles =
      !patternText.empty() && (patternText[0] == '/') && (patternText.size() <= norvex::NODE_PATH_MAX_LENGTH);
   if ((r == norvex::B_NO_ERROR) != compiles) return Fail("pattern accepted or refused against its contract");
   if (r != norvex::B_NO_ERROR)
   {
      if (pattern.IsValid() || pattern.Matches("/") || pattern.Matches(patternText.c_str()))
         return Fail("a refused pattern matches");
      return OUTCOME_REFUSED;
   }

   const std::vector<std::string> segmentTexts = SplitSegments(patternText);
   if (pattern.GetDepth() != segmentTexts.size()) return Fail("pattern depth is not its number of segments");
   std::vector<std::vector<RefToken>> segments;
   size_t offset = 1;
   for (const std::string & seg : segmentTexts)
   {
      segments.push_back(RefCompileSegment(patternText, offset, offset + seg.size()));
      offset += seg.size() + 1;
   }

   paths.push_back(patternText);
   std::string literalPath;
   for (norvex::uint32 d = 0; d < pattern.GetDepth(); d++)
   {
      const char * literal = pattern.GetLiteralSegment(d);
      if (literal == nullptr)
      {
         literalPath += "/x";
         continue;
      }
      if (!pattern.SegmentMatches(d, literal, (norvex::uint32) strlen(literal)))
         return Fail("a literal segment does not match its own text");
      literalPath += std::string("/") + literal;
   }
   paths.push_back(literalPath);
   paths.push_back(literalPath + "/");

   for (const std::string & path : paths)
   {
      if (path.empty() || (path[0] != '/'))
      {
         if (pattern.Matches(path.c_str())) return Fail("a path without a leading slash matched");
         continue;
      }
      const std::vector<std::string> names = SplitSegments(path);
      // The reference's cost is tokens x characters; skip the few inputs where that is large.
      size_t cost = 0;
      for (size_t d = 0; (d < names.size()) && (d < segments.size()); d++)
         cost += (segments[d].size() + 1) * (names[d].size() + 1);
      if (cost > 4000000) continue;
      bool expected = (names.size() == segments.size());
      for (size_t d = 0; expected && (d < names.size()); d++) expected = RefSegmentMatches(segments[d], names[d]);
      if (pattern.Matches(path.c_str()) != expected) return Fail("matcher and reference disagree on a path");
      for (size_t d = 0; (d < names.size()) && (d < segments.size()); d++)
      {
         const bool seg = pattern.SegmentMatches((norvex::uint32) d, names[d].data(), (norvex::uint32) names[d].size());
         if (seg != RefSegmentMatches(segments[d], names[d]))
            return Fail("matcher and reference disagree on a segment");
         // Run in steps of a few at a time, the match must come to the same end.
         norvex::PathPattern::MatchProgress progress;
         int stepped = norvex::PathPattern::SEGMENT_UNDECIDED;
         const norvex::uint32 budget = 1 + (norvex::uint32)(names[d].size() % 5);
         while (stepped == norvex::PathPattern::SEGMENT_UNDECIDED)
         {
            norvex::uint32 steps = 0;
            stepped = pattern.ContinueSegmentMatch(
               (norvex::uint32) d, names[d].data(), (norvex::uint32) names[d].size(), progress, budget, steps);
            if ((steps == 0) || (steps > budget)) return Fail("a stepped match took no step or more than its budget");
         }
         if ((stepped == norvex::PathPattern::SEGMENT_MATCH) != seg)
            return Fail("a stepped match and a whole one disagree");
      }
   }
   if (pattern.SegmentMatches(pattern.GetDepth(), "x", 1)) return Fail("a segment past the pattern's depth matched");
   return OUTCOME_ACCEPTED;
}

}  // namespace fuzzcheck

#endif
