#include "norvex/util/String.h"

#include <ctype.h>
#include <new>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "norvex/log/SysLog.h"

namespace norvex {

const char String::_emptyText[1] = {'\0'};

String::String(const char * str) : _chars(nullptr), _capacity(0), _length(0)
{
   _inlineChars[0] = '\0';
   *this = str;
}

String::String(const String & other) : Flattenable(), _chars(nullptr), _capacity(0), _length(0)
{
   _inlineChars[0] = '\0';
   *this = other;
}

// Out of line on purpose: inlined, g++ 12 takes the shared empty text for the only storage a
// string may have and warns about callers' strcmp of Cstr() (-Wstring-compare).
String::~String()
{
   if ((_chars != nullptr) && (_chars != _inlineChars)) delete[] _chars;
}

status_t String::EnsureBufferSize(uint32 newSize, bool keepText)
{
   if (newSize == 0) return B_NO_ERROR;
   if ((_chars != nullptr) && (_capacity >= newSize)) return B_NO_ERROR;

   // The first storage is exact; later growth doubles what was asked for (unless doubling
   // would not fit in 32 bits).
   uint32 newCapacity = newSize;
   if ((_chars != nullptr) && (newSize <= UINT32_MAX / 2)) newCapacity = newSize * 2;

   char * newChars;
   if (newSize <= sizeof(_inlineChars))
   {
      // Only reached while there is no storage yet: any storage holds at least 8 bytes.
      newChars = _inlineChars;
      newCapacity = sizeof(_inlineChars);
   }
   else
   {
      // Zero-filled, so the bytes past the text are always defined.
      newChars = new (std::nothrow) char[newCapacity]();
      if (newChars == nullptr)
      {
         NORVEX_OUT_OF_MEMORY("util/String");
         return B_ERROR;
      }
   }

   if (keepText && (_chars != nullptr) && (_chars != newChars))
   {
      memcpy(newChars, _chars, _length);
      newChars[_length] = '\0';
   }
   else
   {
      // Without the old text the new storage starts empty, so the string is never left
      // with a length that its bytes do not back.
      newChars[0] = '\0';
      _length = 0;
   }

   if ((_chars != nullptr) && (_chars != _inlineChars)) delete[] _chars;
   _chars = newChars;
   _capacity = newCapacity;
   return B_NO_ERROR;
}

status_t String::AssignBytesGrowing(const char * bytes, uint32 count)
{
   if (count == UINT32_MAX)
   {
      NORVEX_OUT_OF_MEMORY("util/String");
      return B_ERROR;
   }
   // Bytes inside our own storage always fit in it, so they survive the call below.
   if (EnsureBufferSize(count + 1, false) != B_NO_ERROR) return B_ERROR;
   memmove(_chars, bytes, count);
   _chars[count] = '\0';
   _length = count;
   return B_NO_ERROR;
}

status_t String::AppendBytes(const char * bytes, uint32 count)
{
   if (count == 0) return B_NO_ERROR;
   if (count > UINT32_MAX - 1 - _length)
   {
      NORVEX_OUT_OF_MEMORY("util/String");
      return B_ERROR;
   }

   // Growth may free the storage the bytes come from: remember where they sat in it.
   const uintptr_t at = reinterpret_cast<uintptr_t>(bytes);
   const uintptr_t base = reinterpret_cast<uintptr_t>(_chars);
   const bool fromSelf = (_chars != nullptr) && (at >= base) && (at < base + _capacity);
   const uintptr_t offset = at - base;

   if (EnsureBufferSize(_length + count + 1, true) != B_NO_ERROR) return B_ERROR;
   if (fromSelf) bytes = _chars + offset;
   memmove(_chars + _length, bytes, count);
   _length += count;
   _chars[_length] = '\0';
   return B_NO_ERROR;
}

String & String::operator=(const char * str)
{
   if ((str == nullptr) || (str[0] == '\0')) MakeEmpty();
   else (void) AssignBytes(str, static_cast<uint32>(strlen(str)));
   return *this;
}

void String::SwapWithInline(String & other)
{
   if (&other == this) return;
   // A text kept inline lives in its own object, so the inline bytes swap too and each pointer
   // that pointed at its own inline storage points at the new owner's.
   const bool thisInline = (_chars == _inlineChars), otherInline = (other._chars == other._inlineChars);
   char inlineBytes[sizeof(_inlineChars)];
   memcpy(inlineBytes, _inlineChars, sizeof(inlineBytes));
   memcpy(_inlineChars, other._inlineChars, sizeof(inlineBytes));
   memcpy(other._inlineChars, inlineBytes, sizeof(inlineBytes));
   char * const chars = _chars;
   _chars = otherInline ? _inlineChars : other._chars;
   other._chars = thisInline ? other._inlineChars : chars;
   const uint32 capacity = _capacity, length = _length;
   _capacity = other._capacity;
   _length = other._length;
   other._capacity = capacity;
   other._length = length;
}

String & String::operator=(char c)
{
   if (c == '\0') MakeEmpty();
   else (void) AssignBytes(&c, 1);
   return *this;
}

String & String::operator+=(char c)
{
   (void) AppendBytes(&c, 1);
   return *this;
}

String & String::operator+=(const String & other)
{
   (void) AppendBytes(other._chars, other._length);
   return *this;
}

// Removal never needs more room, so both forms work in place and cannot fail.
String & String::operator-=(char c)
{
   const int32 i = LastIndexOf(c);
   if (i >= 0)
   {
      memmove(_chars + i, _chars + i + 1, _length - i);  // the NUL moves too
      _length--;
   }
   return *this;
}

String & String::operator-=(const String & other)
{
   if (*this == other)
   {
      MakeEmpty();
      return *this;
   }
   const int32 i = LastIndexOf(other);
   if ((i >= 0) && (other._length > 0))
   {
      const uint32 n = other._length;
      memmove(_chars + i, _chars + i + n, _length - i - n + 1);
      _length -= n;
   }
   return *this;
}

String & String::operator<<(const char * s)
{
   if (s != nullptr) (void) AppendBytes(s, static_cast<uint32>(strlen(s)));
   return *this;
}

String & String::operator<<(int value)
{
   char buf[32];
   snprintf(buf, sizeof(buf), "%d", value);
   return *this << buf;
}

String & String::operator<<(float value)
{
   char buf[64];  // the largest float takes 39 digits before the point
   snprintf(buf, sizeof(buf), "%.2f", static_cast<double>(value));
   return *this << buf;
}

String & String::operator<<(bool value)
{
   return *this << (value ? "true" : "false");
}

bool String::verifyIndex(uint32 index) const
{
   if (index < _length) return true;
   NORVEX_ASSERTION_FAILED("util/String", "Index Out Of Bounds Exception");
   return false;
}

char & String::operator[](uint32 index)
{
   if (verifyIndex(index)) return _chars[index];
   // A bad index gets a scratch byte, so neither the text nor memory beyond it is touched.
   static thread_local char scratch;
   scratch = '\0';
   return scratch;
}

char String::operator[](uint32 index) const
{
   return verifyIndex(index) ? _chars[index] : '\0';
}

char String::CharAt(uint32 index) const
{
   return verifyIndex(index) ? _chars[index] : '\0';
}

bool String::operator==(const String & other) const
{
   if (_length != other._length) return false;
   if (&other == this) return true;
   return memcmp(Cstr(), other.Cstr(), _length) == 0;
}

bool String::operator<(const String & other) const
{
   return strcmp(Cstr(), other.Cstr()) < 0;
}
bool String::operator>(const String & other) const
{
   return strcmp(Cstr(), other.Cstr()) > 0;
}
bool String::operator<=(const String & other) const
{
   return strcmp(Cstr(), other.Cstr()) <= 0;
}
bool String::operator>=(const String & other) const
{
   return strcmp(Cstr(), other.Cstr()) >= 0;
}
int String::CompareTo(const String & other) const
{
   return strcmp(Cstr(), other.Cstr());
}

bool String::StartsWith(const String & prefix) const
{
   return (prefix._length <= _length) && StartsWith(prefix, 0);
}

bool String::StartsWith(const String & prefix, uint32 offset) const
{
   if (static_cast<uint64>(offset) + prefix._length > _length) return false;
   return memcmp(Cstr() + offset, prefix.Cstr(), prefix._length) == 0;
}

bool String::EndsWith(const String & suffix) const
{
   if (suffix._length > _length) return false;
   return memcmp(Cstr() + (_length - suffix._length), suffix.Cstr(), suffix._length) == 0;
}

String String::Append(const String & other) const
{
   return *this + other;
}

String String::Prepend(const String & other) const
{
   return other + *this;
}

String String::Substring(uint32 begin) const
{
   return Substring(begin, _length);
}

String String::Substring(uint32 begin, uint32 end) const
{
   String result;
   if (begin > end)
   {
      NORVEX_ASSERTION_FAILED("util/String", "Invalid Substring range");
      return result;
   }
   if (end > _length)
   {
      NORVEX_ASSERTION_FAILED("util/String", "Index out of bounds");
      return result;
   }
   // One exact reservation, then the characters go in without further growth.
   if (result.EnsureBufferSize(end - begin + 1, true) == B_NO_ERROR)
      (void) result.AppendBytes(Cstr() + begin, end - begin);
   return result;
}

String String::ToLowerCase() const
{
   String result(*this);
   for (uint32 i = 0; i < result._length; i++)
      result._chars[i] = static_cast<char>(tolower(static_cast<unsigned char>(result._chars[i])));
   return result;
}

String String::ToUpperCase() const
{
   String result(*this);
   for (uint32 i = 0; i < result._length; i++)
      result._chars[i] = static_cast<char>(toupper(static_cast<unsigned char>(result._chars[i])));
   return result;
}

String String::Trim() const
{
   const int64 length = _length;
   int64 first = 0;
   while ((first < length) && isspace(static_cast<unsigned char>(_chars[first]))) first++;
   int64 last = length - 1;
   while ((last > first) && isspace(static_cast<unsigned char>(_chars[last]))) last--;
   return Substring(static_cast<uint32>(first), static_cast<uint32>(last + 1));
}

int32 String::IndexOf(char c, uint32 from) const
{
   for (uint32 i = from; i < _length; i++)
      if (_chars[i] == c) return static_cast<int32>(i);
   return -1;
}

int32 String::IndexOf(const String & pattern, uint32 from) const
{
   if (from >= _length) return -1;
   if (pattern._length > _length) return -1;
   const uint32 lastStart = _length - pattern._length;
   for (uint32 i = from; i <= lastStart; i++)
   {
      if (memcmp(_chars + i, pattern.Cstr(), pattern._length) == 0) return static_cast<int32>(i);
   }
   return -1;
}

int32 String::LastIndexOf(char c, uint32 from) const
{
   for (uint32 i = _length; i > from; i--)
      if (_chars[i - 1] == c) return static_cast<int32>(i - 1);
   return -1;
}

int32 String::LastIndexOf(const String & pattern) const
{
   if (pattern._length > _length) return -1;
   return LastIndexOf(pattern, _length - pattern._length);
}

int32 String::LastIndexOf(const String & pattern, uint32 from) const
{
   if (pattern._length == 0) return static_cast<int32>(_length) - 1;
   if (from >= _length) return -1;
   for (int64 i = from; i >= 0; i--)
   {
      // A match must end inside the text; no byte past the terminator is compared.
      if ((i + pattern._length <= _length) && (memcmp(_chars + i, pattern._chars, pattern._length) == 0))
         return static_cast<int32>(i);
   }
   return -1;
}

void String::Replace(char oldChar, char newChar)
{
   if ((_chars == nullptr) || (oldChar == newChar)) return;
   for (uint32 i = 0; i < _length; i++)
      if (_chars[i] == oldChar) _chars[i] = newChar;
}

void String::Replace(const String & pattern, const String & replacement)
{
   // An empty pattern would match everywhere without advancing: it changes nothing.
   if ((pattern == replacement) || (pattern._length == 0)) return;

   int32 found = IndexOf(pattern, 0);
   if (found < 0) return;

   // The result is built aside and assigned only when every piece made it, so running out of
   // memory midway leaves the string as it was.
   String result;
   uint32 pos = 0;
   while (found >= 0)
   {
      if ((result.AppendBytes(_chars + pos, found - pos) != B_NO_ERROR) ||
         (result.AppendBytes(replacement._chars, replacement._length) != B_NO_ERROR))
         return;
      pos = found + pattern._length;
      found = IndexOf(pattern, pos);
   }
   if (result.AppendBytes(_chars + pos, _length - pos) != B_NO_ERROR) return;
   *this = result;
}

uint32 String::HashCode() const
{
   return CStringHashFunc(Cstr());
}

void String::Flatten(uint8 * buffer) const
{
   memcpy(buffer, Cstr(), _length + 1);
}

status_t String::Unflatten(const uint8 * buffer, uint32 size)
{
   if ((size == 0) || (buffer[size - 1] != '\0')) return B_ERROR;
   const char * text = reinterpret_cast<const char *>(buffer);
   const uint32 length = static_cast<uint32>(strlen(text));  // bounded by the NUL just checked
   if (length == 0)
   {
      MakeEmpty();
      return B_NO_ERROR;
   }
   return AssignBytes(text, length);
}

String operator+(const String & a, const String & b)
{
   String result(a);
   result += b;
   // A piece that did not make it gives an empty result rather than a wrong text.
   if (result.Length() != a.Length() + b.Length()) return String();
   return result;
}

uint32 CStringHashFunc(const char * str)
{
   uint32 h = 0;
   if (str == nullptr) return h;
   for (const unsigned char * p = reinterpret_cast<const unsigned char *>(str); *p != '\0'; p++)
   {
      h = (h << 4) + *p;
      const uint32 g = h & 0xF0000000u;
      if (g != 0) h ^= (g >> 24);
      h &= ~g;
   }
   return h;
}

int CStringCompareFunc(const char * const & a, const char * const & b, void * /*cookie*/)
{
   return strcmp(a ? a : "", b ? b : "");
}

}  // namespace norvex
