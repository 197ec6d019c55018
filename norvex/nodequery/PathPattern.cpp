#include "norvex/nodequery/PathPattern.h"

#include <new>
#include <string.h>

#include "norvex/log/SysLog.h"

namespace norvex {

PathPattern::PathPattern()
   : _tokens(nullptr), _numTokens(0), _sets(nullptr), _numSets(0), _segments(nullptr), _numSegments(0),
     _literals(nullptr), _literalsUsed(0)
{}

PathPattern::~PathPattern()
{
   Clear();
}

void PathPattern::Clear()
{
   delete[] _tokens;
   delete[] _sets;
   delete[] _segments;
   delete[] _literals;
   _tokens = nullptr;
   _sets = nullptr;
   _segments = nullptr;
   _literals = nullptr;
   _numTokens = _numSets = _numSegments = _literalsUsed = 0;
}

status_t PathPattern::SetPattern(const char * text, uint32 length)
{
   Clear();
   if ((text == nullptr) || (length == 0) || (length > NODE_PATH_MAX_LENGTH) || (text[0] != '/')) return B_ERROR;
   if (memchr(text, 0, length) != nullptr) return B_ERROR;  // a name never holds NUL; a literal must not

   // Upper bounds: one token per byte, one set per '[', one segment per '/', and each
   // segment's literal text at most its bytes plus a terminator.
   uint32 slashes = 0, brackets = 0;
   for (uint32 i = 0; i < length; i++)
   {
      if (text[i] == '/') slashes++;
      else if (text[i] == '[') brackets++;
   }
   _tokens = new (std::nothrow) Token[length];
   _sets = (brackets > 0) ? new (std::nothrow) CharSet[brackets] : nullptr;
   _segments = new (std::nothrow) Segment[slashes];
   _literals = new (std::nothrow) char[length + slashes];
   if ((_tokens == nullptr) || ((brackets > 0) && (_sets == nullptr)) || (_segments == nullptr) ||
      (_literals == nullptr))
   {
      NORVEX_OUT_OF_MEMORY("nodequery/PathPattern");
      Clear();
      return B_ERROR;
   }

   uint32 begin = 1;  // just past a '/'
   while (true)
   {
      uint32 end = begin;
      while ((end < length) && (text[end] != '/')) end++;
      CompileSegment(text, begin, end);
      if (end >= length) break;
      begin = end + 1;
   }
   return B_NO_ERROR;
}

void PathPattern::CompileSegment(const char * text, uint32 begin, uint32 end)
{
   Segment & seg = _segments[_numSegments++];
   seg.firstToken = _numTokens;
   seg.numTokens = 0;
   seg.minLength = 0;
   seg.hasStar = false;
   const uint32 literalStart = _literalsUsed;
   bool literal = true;

   uint32 i = begin;
   while (i < end)
   {
      Token & t = _tokens[_numTokens];
      t.character = 0;
      t.setIndex = 0;
      const char c = text[i];
      if (c == '*')
      {
         i++;
         literal = false;
         seg.hasStar = true;
         // A run of stars matches what one star matches; keeping one bounds the tokens.
         if ((seg.numTokens > 0) && (_tokens[_numTokens - 1].kind == TOKEN_STAR)) continue;
         t.kind = TOKEN_STAR;
      }
      else if (c == '?')
      {
         i++;
         literal = false;
         t.kind = TOKEN_ANY;
      }
      else if (c == '[')
      {
         const uint32 after = ParseSet(text, i, end, _sets[_numSets]);
         if (after > 0)
         {
            i = after;
            literal = false;
            t.kind = TOKEN_SET;
            t.setIndex = _numSets++;
         }
         else
         {
            i++;
            t.kind = TOKEN_CHAR;
            t.character = (uint8) c;
         }
      }
      else
      {
         uint8 ch = (uint8) c;
         if ((c == '\\') && (i + 1 < end)) ch = (uint8) text[++i];  // a lone trailing '\' is itself
         i++;
         t.kind = TOKEN_CHAR;
         t.character = ch;
      }
      if (t.kind == TOKEN_CHAR) _literals[_literalsUsed++] = (char) t.character;
      if (t.kind != TOKEN_STAR) seg.minLength++;
      seg.numTokens++;
      _numTokens++;
   }

   seg.matchesAll = (seg.numTokens == 1) && seg.hasStar;
   if (literal)
   {
      seg.literalLength = _literalsUsed - literalStart;
      _literals[_literalsUsed++] = '\0';
      seg.literalOffset = (int32) literalStart;
   }
   else
   {
      _literalsUsed = literalStart;  // the characters collected are of no use
      seg.literalOffset = -1;
      seg.literalLength = 0;
   }
}

uint32 PathPattern::ParseSet(const char * text, uint32 begin, uint32 end, CharSet & outSet) const
{
   memset(outSet.bits, 0, sizeof(outSet.bits));
   uint32 k = begin + 1;
   bool negate = false;
   if ((k < end) && ((text[k] == '!') || (text[k] == '^')))
   {
      negate = true;
      k++;
   }
   bool first = true;
   while (k < end)
   {
      if ((text[k] == ']') && (!first))
      {
         if (negate)
         {
            for (uint32 w = 0; w < 8; w++) outSet.bits[w] = ~outSet.bits[w];
         }
         return k + 1;
      }
      first = false;

      uint32 low = (uint8) text[k];
      if ((text[k] == '\\') && (k + 1 < end)) low = (uint8) text[++k];
      k++;
      uint32 high = low;
      if ((k + 1 < end) && (text[k] == '-') && (text[k + 1] != ']'))
      {
         k++;
         high = (uint8) text[k];
         if ((text[k] == '\\') && (k + 1 < end)) high = (uint8) text[++k];
         k++;
      }
      // A reversed range such as z-a holds nothing.
      for (uint32 c = low; c <= high; c++) outSet.bits[c >> 5] |= (1u << (c & 31));
   }
   return 0;
}

bool PathPattern::TokenMatches(const Token & token, uint8 c) const
{
   switch (token.kind)
   {
      case TOKEN_CHAR: return token.character == c;
      case TOKEN_ANY: return true;
      case TOKEN_SET: return (_sets[token.setIndex].bits[c >> 5] & (1u << (c & 31))) != 0;
      default: return false;
   }
}

bool PathPattern::SegmentMatches(uint32 depth, const char * name, uint32 nameLength) const
{
   MatchProgress progress;
   uint32 steps = 0;
   return ContinueSegmentMatch(depth, name, nameLength, progress, 0xFFFFFFFF, steps) == SEGMENT_MATCH;
}

int PathPattern::ContinueSegmentMatch(
   uint32 depth, const char * name, uint32 nameLength, MatchProgress & p, uint32 maxSteps, uint32 & outSteps) const
{
   outSteps = 1;
   if (depth >= _numSegments) return SEGMENT_NO_MATCH;
   const Segment & seg = _segments[depth];
   if (seg.matchesAll) return SEGMENT_MATCH;
   if (!p.started)
   {
      if (nameLength < seg.minLength) return SEGMENT_NO_MATCH;
      if ((!seg.hasStar) && (nameLength != seg.minLength)) return SEGMENT_NO_MATCH;
      p.started = true;
   }

   const Token * tokens = _tokens + seg.firstToken;
   const uint32 numTokens = seg.numTokens;
   const uint8 * s = (const uint8 *) name;

   // Greedy match; on a mismatch only the last '*' is given one more character. The tokens
   // between two stars must match somewhere after the earlier one, so trying later places
   // for an earlier star can never help: at most nameLength restarts of at most numTokens
   // steps each.
   uint32 t = p.token, i = p.position;
   uint32 starToken = p.starToken, starName = p.starPosition;
   bool haveStar = p.haveStar;
   uint32 steps = 0;
   while (i < nameLength)
   {
      if (steps >= maxSteps)
      {
         p.token = t;
         p.position = i;
         p.starToken = starToken;
         p.starPosition = starName;
         p.haveStar = haveStar;
         outSteps = steps;
         return SEGMENT_UNDECIDED;
      }
      steps++;
      if ((t < numTokens) && (tokens[t].kind == TOKEN_STAR))
      {
         if (t + 1 == numTokens) break;  // a last '*' takes whatever is left
         haveStar = true;
         starToken = t++;
         starName = i;
      }
      else if ((t < numTokens) && TokenMatches(tokens[t], s[i]))
      {
         t++;
         i++;
      }
      else if (haveStar)
      {
         t = starToken + 1;
         i = ++starName;
      }
      else break;
   }
   if (steps > 0) outSteps = steps;
   if ((i < nameLength) && ((t >= numTokens) || (tokens[t].kind != TOKEN_STAR))) return SEGMENT_NO_MATCH;
   // A run of stars is one token, so at most one star is left to pass over here.
   while ((t < numTokens) && (tokens[t].kind == TOKEN_STAR)) t++;
   return (t == numTokens) ? SEGMENT_MATCH : SEGMENT_NO_MATCH;
}

const char * PathPattern::GetLiteralSegment(uint32 depth) const
{
   if ((depth >= _numSegments) || (_segments[depth].literalOffset < 0)) return nullptr;
   return _literals + _segments[depth].literalOffset;
}

uint32 PathPattern::GetLiteralSegmentLength(uint32 depth) const
{
   return (depth < _numSegments) ? _segments[depth].literalLength : 0;
}

bool PathPattern::Matches(const char * path) const
{
   if ((_numSegments == 0) || (path == nullptr) || (path[0] != '/')) return false;
   const char * p = path + 1;
   for (uint32 depth = 0; depth < _numSegments; depth++)
   {
      const char * slash = strchr(p, '/');
      const uint32 len = (uint32) ((slash != nullptr) ? (slash - p) : strlen(p));
      if (!SegmentMatches(depth, p, len)) return false;
      if (depth + 1 == _numSegments) return slash == nullptr;
      if (slash == nullptr) return false;
      p = slash + 1;
   }
   return false;
}

}  // namespace norvex
