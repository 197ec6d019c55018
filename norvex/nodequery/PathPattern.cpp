/*
 * Turns a wildcard path into token lists and character sets inside one heap block, then walks
 * those tokens against names. SetPattern measures the text, allocates the block and records the
 * offsets the accessors compute from, and only then runs CompileSegment on each stretch between
 * slashes, with ParseSet filling the sets. Running counts pass by reference from one segment to
 * the next, so the segments share one token array, one set array and one literal area. Matches
 * splits a path at its slashes and has each part decided through SegmentMatches, which is
 * ContinueSegmentMatch with a fresh progress and a huge step limit.
 */
#include "norvex/nodequery/PathPattern.h"

#include <new>
#include <string.h>

#include "norvex/log/SysLog.h"

namespace norvex {

PathPattern::PathPattern()
   : _block(nullptr), _tokensOffset(0), _textOffset(0), _numSets(0), _numSegments(0), _textLength(0)
{}

PathPattern::~PathPattern()
{
   Clear();
}

// With _numSegments at 0, matching and literal lookups return before they touch the block, so the
// null _block is never dereferenced.
void PathPattern::Clear()
{
   delete[] _block;
   _block = nullptr;
   _tokensOffset = _textOffset = 0;
   _numSets = _numSegments = _textLength = 0;
}

// The length limit is also what lets SetPattern and CompileSegment narrow their counts and offsets
// to 16 bits.
bool PathPattern::IsWellFormed(const char * text, uint32 length)
{
   if ((text == nullptr) || (length == 0) || (length > NODE_PATH_MAX_LENGTH) || (text[0] != '/')) return false;
   return memchr(text, 0, length) == nullptr;  // a name never holds NUL; a literal must not
}

status_t PathPattern::SetPattern(const char * text, uint32 length)
{
   // The old pattern goes first, so a rejected text leaves no pattern rather than the previous
   // one. It also frees the old text, so the argument must not point into this pattern's own
   // GetText().
   Clear();
   if (!IsWellFormed(text, length)) return B_ERROR;

   // Upper bounds: one set per '[', one segment per '/', one token per other byte, and the
   // literal texts at most the segments' bytes plus a terminator each: length in all.
   uint32 slashes = 0, brackets = 0;
   for (uint32 i = 0; i < length; i++)
   {
      if (text[i] == '/') slashes++;
      else if (text[i] == '[') brackets++;
   }
   const uint32 tokensOffset = brackets * (uint32) sizeof(CharSet) + slashes * (uint32) sizeof(Segment);
   const uint32 textOffset = tokensOffset + (length - slashes) * (uint32) sizeof(Token);
   const uint32 size = textOffset + (length + 1) + length;
   _block = new (std::nothrow) uint8[size];
   if (_block == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("nodequery/PathPattern");
      return B_ERROR;
   }
   _tokensOffset = tokensOffset;
   _textOffset = textOffset;
   // Segments() is computed from _numSets and Literals() from _textLength, so both must hold their
   // final values before the first CompileSegment.
   _numSets = (uint16) brackets;
   _textLength = (uint16) length;
   memcpy(_block + textOffset, text, length);
   _block[textOffset + length] = '\0';

   uint32 numTokens = 0, numSets = 0, literalsUsed = 0;
   uint32 begin = 1;  // just past a '/'
   while (true)
   {
      uint32 end = begin;
      while ((end < length) && (text[end] != '/')) end++;
      // An empty stretch still makes a segment: "/" compiles to one with no tokens, and "/a/" to
      // two, the second matching only an empty name.
      CompileSegment(text, begin, end, numTokens, numSets, literalsUsed);
      if (end >= length) break;
      begin = end + 1;
   }
   return B_NO_ERROR;
}

void PathPattern::CompileSegment(
   const char * text, uint32 begin, uint32 end, uint32 & ioNumTokens, uint32 & ioNumSets, uint32 & ioLiteralsUsed)
{
   Token * const tokens = Tokens();
   char * const literals = Literals();
   Segment & seg = Segments()[_numSegments++];
   seg.firstToken = (uint16) ioNumTokens;
   seg.numTokens = 0;
   seg.minLength = 0;
   seg.hasStar = false;
   const uint32 literalStart = ioLiteralsUsed;
   bool literal = true;

   uint32 i = begin;
   while (i < end)
   {
      Token & t = tokens[ioNumTokens];
      t.character = 0;
      t.setIndex = 0;
      const char c = text[i];
      if (c == '*')
      {
         i++;
         literal = false;
         // Set before the run check below, whose continue leaves the token slot uncounted for the
         // next token to reuse.
         seg.hasStar = true;
         // A run of stars matches what one star matches; keeping one bounds the tokens.
         if ((seg.numTokens > 0) && (tokens[ioNumTokens - 1].kind == TOKEN_STAR)) continue;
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
         // The set is built in the next free slot, which is claimed only on success; ParseSet
         // clears it again for the next '['.
         const uint32 after = ParseSet(text, i, end, Sets()[ioNumSets]);
         if (after > 0)
         {
            i = after;
            literal = false;
            t.kind = TOKEN_SET;
            t.setIndex = (uint16) ioNumSets++;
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
      if (t.kind == TOKEN_CHAR) literals[ioLiteralsUsed++] = (char) t.character;
      if (t.kind != TOKEN_STAR) seg.minLength++;
      seg.numTokens++;
      ioNumTokens++;
   }

   seg.matchesAll = (seg.numTokens == 1) && seg.hasStar;
   if (literal)
   {
      // Taken before the terminator is added, so the length leaves the NUL out.
      seg.literalLength = (uint16) (ioLiteralsUsed - literalStart);
      literals[ioLiteralsUsed++] = '\0';
      seg.literalOffset = (uint16) literalStart;
   }
   else
   {
      ioLiteralsUsed = literalStart;  // the characters collected are of no use
      seg.literalOffset = NO_LITERAL;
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
      // A ']' in first place falls through as a member: "[]a]" holds ']' and 'a', while "[]" is
      // never closed.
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
      // A '-' just before the ']' is no range, so "[a-]" holds 'a' and '-'.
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
      case TOKEN_SET: return (Sets()[token.setIndex].bits[c >> 5] & (1u << (c & 31))) != 0;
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
   const Segment & seg = Segments()[depth];
   if (seg.matchesAll) return SEGMENT_MATCH;
   // The length checks run once per match; a resumed call skips them and continues from the saved
   // indexes.
   if (!p.started)
   {
      if (nameLength < seg.minLength) return SEGMENT_NO_MATCH;
      if ((!seg.hasStar) && (nameLength != seg.minLength)) return SEGMENT_NO_MATCH;
      p.started = true;
   }

   const Token * tokens = Tokens() + seg.firstToken;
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
         // Matching "a*bc" against "abbc", the 'c' fails on the second 'b'; the star then takes
         // the first 'b' and "bc" is tried from index 2, which succeeds.
         t = starToken + 1;
         i = ++starName;
      }
      else break;
   }
   if (steps > 0) outSteps = steps;
   // Name bytes may be left over only when the loop stopped at a final '*'. If the name ran out
   // first, retrying the star would leave even fewer bytes for the remaining tokens.
   if ((i < nameLength) && ((t >= numTokens) || (tokens[t].kind != TOKEN_STAR))) return SEGMENT_NO_MATCH;
   // A run of stars is one token, so at most one star is left to pass over here.
   while ((t < numTokens) && (tokens[t].kind == TOKEN_STAR)) t++;
   return (t == numTokens) ? SEGMENT_MATCH : SEGMENT_NO_MATCH;
}

// An empty segment gives "" and one with wildcards gives null; both have length 0, so only the
// pointer tells them apart.
const char * PathPattern::GetLiteralSegment(uint32 depth) const
{
   if ((depth >= _numSegments) || (Segments()[depth].literalOffset == NO_LITERAL)) return nullptr;
   return Literals() + Segments()[depth].literalOffset;
}

uint32 PathPattern::GetLiteralSegmentLength(uint32 depth) const
{
   return (depth < _numSegments) ? Segments()[depth].literalLength : 0;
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
      // At the last pattern segment the path must end too: "/a" does not match "/a/b", nor "/a/",
      // whose second segment is empty.
      if (depth + 1 == _numSegments) return slash == nullptr;
      if (slash == nullptr) return false;
      p = slash + 1;
   }
   return false;
}

}  // namespace norvex
