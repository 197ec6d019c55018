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
      : _text((text != NULL) ? text : ""), _length((text != NULL) ? (uint32) strlen(text) : 0), _mayHoldNul(false) {}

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

// The hash by which the flattened-form reader and writer compare field names: of the text at
// p, which ends at its first NUL byte or after maxLength bytes, whichever comes first; that
// text's length goes to length. The same text always hashes alike (whatever follows its NUL),
// the same on every host. Not keyed: callers that take names from a peer must bound the work
// that colliding names can cause (MessageViewReader does).
inline uint32 HashMessageFieldNameText(const uint8 * p, uint32 maxLength, uint32 & length)
{
   // Eight bytes at a time while none of them is a NUL; the rest (at most 7) one by one.
   uint64 h = 0x2545F4914F6CDD1DULL;
   uint32 i = 0;
   while (maxLength - i >= 8)
   {
      const uint64 w = ReadLE64(p + i);
      if (((w - 0x0101010101010101ULL) & ~w & 0x8080808080808080ULL) != 0) break;
      h = (h ^ w) * 0x9FB21C651E98DF25ULL;
      h ^= h >> 29;
      i += 8;
   }
   uint64 tail = 0;
   uint32 shift = 0;
   while ((i < maxLength) && (p[i] != 0))
   {
      tail |= (uint64) p[i] << shift;
      shift += 8;
      i++;
   }
   length = i;
   h = (h ^ tail ^ ((uint64) i << 56)) * 0x9FB21C651E98DF25ULL;
   h = (h ^ (h >> 29)) * 0xD6E8FEB86659FD93ULL;
   return (uint32) (h >> 32);
}

}  // namespace norvex

#endif
