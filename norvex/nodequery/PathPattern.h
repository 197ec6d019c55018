// A node-path pattern with shell-style wildcards, as nodeserver's clients send them.
//
// A pattern is an absolute path, "/seg/seg/...", and matches exactly the paths of its depth
// whose every segment matches the pattern segment at the same depth. In a segment, '*' matches
// any run of characters (none included), '?' any one character, "[...]" one character of a set
// (single characters and ranges such as a-z; '!' or '^' right after '[' negates the set; a ']'
// right after that is a member; a '[' without a closing ']' is a plain character), and '\'
// makes the next character literal. '/' always separates segments: nothing matches it.
//
// SetPattern compiles each segment once into tokens, every set into a 256-bit map, and keeps
// all of it with the pattern's text in one heap block (a pattern is held per watch, so its
// size is the hub's memory per watch). Matching
// a name costs at most (name length) x (tokens) steps and backtracks only to the last '*':
// polynomial for any pattern, never exponential. That is still millions of steps for a long
// name against a long segment, so a match can also be run a bounded number of steps at a time
// (ContinueSegmentMatch) and resumed where it stopped. Pattern and name are read by length,
// never past their ends. A pattern comes from the network and is untrusted.
//
// Threads: a pattern belongs to one thread at a time; matching only reads it.
#ifndef NORVEX_NODEQUERY_PATHPATTERN_H
#define NORVEX_NODEQUERY_PATHPATTERN_H

#include "norvex/support/Types.h"

namespace norvex {

// The longest node path nodeserver holds, and the longest pattern it compiles, in bytes.
static const uint32 NODE_PATH_MAX_LENGTH = 4096;

class PathPattern {
public:
   PathPattern();
   ~PathPattern();

   // Compiles the length bytes at text (no terminator needed). Returns 0, or -1 when the text
   // is no pattern (empty, not starting with '/', longer than NODE_PATH_MAX_LENGTH, holding a
   // NUL byte) or memory runs out; after -1 the pattern matches nothing.
   status_t SetPattern(const char * text, uint32 length);

   // Whether SetPattern takes the text, memory permitting: it tells a text that is no pattern
   // from a failed allocation.
   static bool IsWellFormed(const char * text, uint32 length);

   // Forgets the pattern; it then matches nothing.
   void Clear();

   bool IsValid() const { return _numSegments > 0; }

   // The number of segments; a valid pattern has at least one.
   uint32 GetDepth() const { return _numSegments; }

   // Whether the name (nameLength bytes) matches segment number depth (0 is the first);
   // false for a depth not below GetDepth().
   bool SegmentMatches(uint32 depth, const char * name, uint32 nameLength) const;

   // Where a match of one name against one segment stands between two calls of
   // ContinueSegmentMatch. A new (or Reset) progress starts a match from the beginning.
   struct MatchProgress {
      MatchProgress() { Reset(); }
      void Reset()
      {
         token = position = starToken = starPosition = 0;
         haveStar = started = false;
      }
      uint32 token, position, starToken, starPosition;
      bool haveStar, started;
   };
   enum { SEGMENT_NO_MATCH = 0, SEGMENT_MATCH, SEGMENT_UNDECIDED };

   // Goes on with the match of the name against segment number depth from ioProgress, for at
   // most maxSteps steps (a step: one name byte against one token, or one retry after the last
   // '*'; maxSteps from 1 on). Returns SEGMENT_MATCH or SEGMENT_NO_MATCH when decided, else
   // SEGMENT_UNDECIDED with ioProgress saved for the next call, which must pass the same depth,
   // name and length. outSteps receives the steps taken (at most maxSteps, at least 1).
   int ContinueSegmentMatch(uint32 depth, const char * name, uint32 nameLength, MatchProgress & ioProgress,
      uint32 maxSteps, uint32 & outSteps) const;

   // The text the pattern was compiled from (NUL-terminated, owned by the pattern until it
   // changes), and its length; "" and 0 for no pattern.
   const char * GetText() const
   {
      return (_block != nullptr) ? reinterpret_cast<const char *>(_block + _textOffset) : "";
   }
   uint32 GetTextLength() const { return _textLength; }

   // The text segment number depth stands for when it has no wildcard (escapes resolved,
   // NUL-terminated, owned by the pattern until it changes), else null.
   const char * GetLiteralSegment(uint32 depth) const;
   // The length of that text; 0 for a segment with wildcards or past the depth.
   uint32 GetLiteralSegmentLength(uint32 depth) const;

   // Whether the whole path (NUL-terminated) matches: the same depth, every segment matching.
   bool Matches(const char * path) const;

private:
   PathPattern(const PathPattern &) = delete;
   PathPattern & operator=(const PathPattern &) = delete;

   enum { TOKEN_CHAR, TOKEN_ANY, TOKEN_STAR, TOKEN_SET };

   // Sizes are bounded by NODE_PATH_MAX_LENGTH, so 16 bits hold every count and offset
   // below; it keeps a token at 4 bytes and a segment at 12.
   struct Token {
      uint8 kind;
      uint8 character;  // TOKEN_CHAR
      uint16 setIndex;  // TOKEN_SET
   };

   struct CharSet {
      uint32 bits[8];
   };

   struct Segment {
      uint16 firstToken;
      uint16 numTokens;
      uint16 minLength;  // characters a name needs at least: every token but '*' takes one
      uint16 literalOffset;  // into the literals, or NO_LITERAL when the segment has wildcards
      uint16 literalLength;
      bool hasStar;
      bool matchesAll;  // the segment is one '*'
   };
   enum { NO_LITERAL = 0xFFFF };

   // The block: the sets, the segments, the tokens, the text and its NUL, then the literal
   // texts, each NUL-terminated. Sets come first, so that every part is aligned as it needs.
   CharSet * Sets() const { return reinterpret_cast<CharSet *>(_block); }
   Segment * Segments() const { return reinterpret_cast<Segment *>(_block + _numSets * sizeof(CharSet)); }
   Token * Tokens() const { return reinterpret_cast<Token *>(_block + _tokensOffset); }
   char * Literals() const { return reinterpret_cast<char *>(_block + _textOffset + _textLength + 1); }

   void CompileSegment(
      const char * text, uint32 begin, uint32 end, uint32 & ioNumTokens, uint32 & ioNumSets, uint32 & ioLiteralsUsed);
   // Parses a set whose '[' is at text[begin]; returns the index after its ']', or 0 when
   // it is not closed before end (then the '[' is a plain character).
   uint32 ParseSet(const char * text, uint32 begin, uint32 end, CharSet & outSet) const;
   bool TokenMatches(const Token & token, uint8 c) const;

   uint8 * _block;
   uint32 _tokensOffset;
   uint32 _textOffset;
   uint16 _numSets;  // the sets the block has room for (one per '['), used or not
   uint16 _numSegments;
   uint16 _textLength;
};

}  // namespace norvex

#endif
