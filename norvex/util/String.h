// String: the framework's text value, a NUL-terminated byte string that owns its storage and
// knows its length.
//
// Storage is one of three things: none at all (the empty string that never held text; Cstr()
// then yields a shared read-only empty text), the 8 bytes inside the object (texts of up to 7
// characters), or a heap block the string owns. The first storage is exact (or the inline
// bytes); every later growth takes twice what was asked for. Storage never shrinks: a shorter
// or empty text keeps it. Characters are plain bytes; there is no notion of an encoding.
// A String is also a Flattenable of type TYPE_STRING: its text followed by a NUL.
//
// Threads: a String belongs to one thread at a time; the shared empty text is never written.
#ifndef NORVEX_UTIL_STRING_H
#define NORVEX_UTIL_STRING_H

#include <new>
#include <string.h>

#include "norvex/support/Flattenable.h"
#include "norvex/support/Types.h"

namespace norvex {

class String : public Flattenable {
public:
   // The empty string, without storage; or the text of str (null or "" gives the empty string).
   String() : _chars(nullptr), _capacity(0), _length(0) { _inlineChars[0] = '\0'; }
   String(const char * str);
   String(const String & other);
   ~String() override;

   // Assignment keeps the storage when it is big enough. Out of memory: reported at
   // util/String and the string is left exactly as it was.
   String & operator=(const char * str);
   String & operator=(const String & other)
   {
      if (&other != this)
      {
         if (other._length == 0) MakeEmpty();
         else (void) AssignBytes(other._chars, other._length);
      }
      return *this;
   }

   // Exchanges the texts of the two strings without allocating.
   void SwapContents(String & other)
   {
      // Heap blocks (or no storage) change hands with the pointers; inline text moves its bytes.
      if ((_chars == _inlineChars) || (other._chars == other._inlineChars)) return SwapWithInline(other);
      char * const chars = _chars;
      const uint32 capacity = _capacity, length = _length;
      _chars = other._chars;
      _capacity = other._capacity;
      _length = other._length;
      other._chars = chars;
      other._capacity = capacity;
      other._length = length;
   }
   // The one-character text c; NUL empties the string.
   String & operator=(char c);

   // Appending; out of memory leaves the string as it was.
   String & operator+=(char c);
   String & operator+=(const String & other);
   // Removes the last occurrence of c, if any.
   String & operator-=(char c);
   // Removes the last occurrence of other, if any; a string equal to other becomes empty.
   String & operator-=(const String & other);

   String & operator<<(const String & s) { return (*this += s); }
   // A null pointer appends nothing.
   String & operator<<(const char * s);
   // "%d".
   String & operator<<(int value);
   // "%.2f" of the value widened to double.
   String & operator<<(float value);
   // "true" or "false".
   String & operator<<(bool value);

   // The text; never null.
   const char * Cstr() const { return _chars ? _chars : _emptyText; }
   const char * operator()() const { return Cstr(); }

   uint32 Length() const { return _length; }

   // Size in bytes of the current storage: 0 without storage, 8 inline, else the block size.
   uint32 GetCapacity() const { return _capacity; }

   // Makes the text the length bytes at bytes, none of which may be NUL (a length of 0 gives
   // the empty string). The storage is kept when it is big enough. 0, or -1 when memory runs
   // out (reported at util/String), the string then as it was.
   status_t SetText(const char * bytes, uint32 length)
   {
      if (length == 0)
      {
         MakeEmpty();
         return B_NO_ERROR;
      }
      return AssignBytes(bytes, length);
   }

   // Makes room for newSize bytes, terminator included: 0, or -1 when memory runs out (reported
   // at util/String; storage, capacity, length and text stay as they were). When growth
   // happens with keepText false the string is left empty in its new storage.
   status_t EnsureBufferSize(uint32 newSize, bool keepText);

   // The character at index, which must be below Length(). An index out of range is reported
   // as an assertion; reading then gives NUL and writing goes to a scratch byte, never to
   // memory outside the storage.
   char & operator[](uint32 index);
   char operator[](uint32 index) const;
   char CharAt(uint32 index) const;

   // Byte-for-byte equality (lengths first, then identity, then the bytes).
   bool operator==(const String & other) const;
   bool operator!=(const String & other) const { return !(*this == other); }
   bool Equals(const String & other) const { return *this == other; }
   // Ordering by strcmp of the two texts.
   bool operator<(const String & other) const;
   bool operator>(const String & other) const;
   bool operator<=(const String & other) const;
   bool operator>=(const String & other) const;
   // The strcmp result itself (negative, 0 or positive).
   int CompareTo(const String & other) const;

   bool StartsWith(const String & prefix) const;
   // False when offset + prefix length exceeds Length(), even for an empty prefix.
   bool StartsWith(const String & prefix, uint32 offset) const;
   bool EndsWith(const String & suffix) const;

   // New strings; this one is unchanged. When memory runs out the result is empty.
   String Append(const String & other) const;
   String Prepend(const String & other) const;
   String Substring(uint32 begin) const;
   // Characters begin .. end-1; requires begin <= end <= Length() (asserted; the result of a
   // bad range is empty).
   String Substring(uint32 begin, uint32 end) const;
   String ToLowerCase() const;
   String ToUpperCase() const;
   // Without leading and trailing white space (isspace).
   String Trim() const;

   // Searches: -1 when nothing is found. The character forms of LastIndexOf look at positions
   // from and after; the String form searches backwards starting at from.
   int32 IndexOf(char c) const { return IndexOf(c, 0); }
   int32 IndexOf(char c, uint32 from) const;
   int32 IndexOf(const String & pattern) const { return IndexOf(pattern, 0); }
   int32 IndexOf(const String & pattern, uint32 from) const;
   int32 LastIndexOf(char c) const { return LastIndexOf(c, 0); }
   int32 LastIndexOf(char c, uint32 from) const;
   int32 LastIndexOf(const String & pattern) const;
   int32 LastIndexOf(const String & pattern, uint32 from) const;

   // Every oldChar becomes newChar; the length does not change.
   void Replace(char oldChar, char newChar);
   // Every non-overlapping occurrence of pattern, left to right, becomes replacement; inserted
   // text is not searched again. An empty pattern changes nothing. Out of memory leaves the
   // string as it was.
   void Replace(const String & pattern, const String & replacement);

   // CStringHashFunc of the text.
   uint32 HashCode() const;

   bool IsFixedSize() const override { return false; }
   uint32 TypeCode() const override { return TYPE_STRING; }
   // Length() + 1: the text and its NUL.
   uint32 FlattenedSize() const override { return _length + 1; }
   void Flatten(uint8 * buffer) const override;
   // -1 and the string unchanged when size is 0, the last byte is not NUL, or memory runs out;
   // otherwise the text up to the first NUL.
   [[nodiscard]] status_t Unflatten(const uint8 * buffer, uint32 size) override;

private:
   // True when index is below Length(); otherwise reports the assertion and returns false.
   bool verifyIndex(uint32 index) const;
   // Makes the text the count bytes at bytes (which may lie inside this string's own storage).
   // -1 leaves the string as it was. Text that fits the storage is copied here; the rest
   // goes through AssignBytesGrowing.
   status_t AssignBytes(const char * bytes, uint32 count)
   {
      if ((_chars == nullptr) || (count >= _capacity)) return AssignBytesGrowing(bytes, count);
      memmove(_chars, bytes, count);
      _chars[count] = '\0';
      _length = count;
      return B_NO_ERROR;
   }
   status_t AssignBytesGrowing(const char * bytes, uint32 count);
   // SwapContents when either string keeps its text inline.
   void SwapWithInline(String & other);
   // Appends the count bytes at bytes (which may lie inside this string's own storage) and a
   // NUL. -1 leaves the string as it was.
   status_t AppendBytes(const char * bytes, uint32 count);
   // Sets the length to 0 and, with storage, writes NUL at position 0.
   void MakeEmpty()
   {
      if (_chars != nullptr) _chars[0] = '\0';
      _length = 0;
   }

   static const char _emptyText[1];

   char _inlineChars[8];
   char * _chars;
   uint32 _capacity;
   uint32 _length;
};

// a followed by b (empty when memory runs out).
String operator+(const String & a, const String & b);

// The container item operations (util/ContainerItems.h) for strings. A slot a string leaves
// lets its heap storage go (assignment would keep it: storage never shrinks); a copy is whole
// when it has the original's length (assignment cannot report running out of memory); a move
// swaps the texts, so it never allocates and never fails.
inline void norvexResetToDefault(String & slot)
{
   slot.~String();
   new (&slot) String();
}
inline bool norvexIsWholeCopy(const String & copy, const String & original)
{
   return copy.Length() == original.Length();
}
inline void norvexMoveItem(String & dest, String & src)
{
   dest.SwapContents(src);
}

// The ELF hash of the bytes of str up to its NUL: "" is 0, "abc" is 0x6783.
uint32 CStringHashFunc(const char * str);

// strcmp(a, b); the cookie is ignored. The shape of a hash-table key compare function.
int CStringCompareFunc(const char * const & a, const char * const & b, void * cookie);

}  // namespace norvex

#endif
