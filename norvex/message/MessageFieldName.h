// MessageFieldName: a field name handed to the flattened-form readers and writers
// (message/MessageView.h, message/MessageWriter.h) as a text and its length, so that a caller
// may pass a C string or a String alike and a String's length is not measured again.
//
// It only points at the text, which must outlive the call it is passed to. No state, any thread.
// Also the name hash those readers and writers share.
#ifndef NORVEX_MESSAGE_MESSAGEFIELDNAME_H
#define NORVEX_MESSAGE_MESSAGEFIELDNAME_H

#include <string.h>

#include "norvex/support/ByteOrder.h"
#include "norvex/support/Types.h"
#include "norvex/util/String.h"

namespace norvex {

class MessageFieldName {
public:
   // The text up to its NUL; a null text is the empty name.
   MessageFieldName(const char * text)
      : _text((text != nullptr) ? text : ""), _length((text != nullptr) ? (uint32) strlen(text) : 0), _mayHoldNul(false)
   {}

   // length bytes at text (not null); they should hold no NUL byte (writers refuse one).
   MessageFieldName(const char * text, uint32 length) : _text(text), _length(length), _mayHoldNul(true) {}

   // The String's text and all its Length() bytes (a String may hold a NUL byte).
   MessageFieldName(const String & name) : _text(name.Cstr()), _length(name.Length()), _mayHoldNul(true) {}

   const char * GetText() const { return _text; }
   uint32 GetLength() const { return _length; }

   // False when the length was measured up to the text's NUL, so that no NUL lies inside.
   bool MayHoldNul() const { return _mayHoldNul; }

private:
   const char * _text;
   uint32 _length;
   bool _mayHoldNul;
};

// The hash by which the flattened-form reader and writer compare field names: of the length
// bytes of text at p (no NUL among them). At least 8 bytes must be readable from p, however
// short the text: it is read in words of 8 bytes, the last one reaching back into the text (or,
// for a short text, past it), but only the text's bytes count. Not keyed: callers that take
// names from a peer must bound the work that colliding names can cause (MessageViewReader does).
inline uint32 HashMessageFieldName(const uint8 * p, uint32 length)
{
   const uint64 k = 0x9FB21C651E98DF25ULL;
   uint64 h = 0x2545F4914F6CDD1DULL ^ length;
   if (length < 8)
   {
      h = (h ^ (ReadLE64(p) & ((1ULL << (8 * length)) - 1))) * k;
   }
   else
   {
      for (uint32 i = 0; length - i > 8; i += 8)
      {
         h = (h ^ ReadLE64(p + i)) * k;
         h ^= h >> 29;
      }
      h = (h ^ ReadLE64(p + length - 8)) * k;  // the last 8 bytes, overlapping the word before
   }
   h ^= h >> 32;
   h *= 0xD6E8FEB86659FD93ULL;
   return (uint32) (h >> 32);
}

}  // namespace norvex

#endif
