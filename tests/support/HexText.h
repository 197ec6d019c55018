// Bytes as hexadecimal text and back, for test programs that pass bytes on command lines and
// in reports, and for readable byte comparisons. Header only, no state; any thread.
#ifndef NORVEX_TESTS_HEXTEXT_H
#define NORVEX_TESTS_HEXTEXT_H

#include <string>

namespace testsupport {

// Two upper-case digits per byte, nothing between them.
inline std::string ToHex(const std::string & bytes)
{
   static const char digits[] = "0123456789ABCDEF";
   std::string hex;
   for (unsigned char c : bytes)
   {
      hex += digits[c >> 4];
      hex += digits[c & 0x0F];
   }
   return hex;
}

// The bytes of hex, spaces ignored, digits of either case. On an odd number of digits or a
// character that is no digit, returns an empty string and sets optError (when given) to
// "odd hex length" or "bad hex digit"; otherwise leaves optError alone.
inline std::string FromHex(const char * hex, const char ** optError = nullptr)
{
   std::string digits;
   for (const char * h = hex; *h != '\0'; h++)
   {
      if (*h != ' ') digits += *h;
   }
   std::string bytes;
   const char * error = ((digits.size() % 2) != 0) ? "odd hex length" : nullptr;
   for (size_t i = 0; (error == nullptr) && (i < digits.size()); i++)
   {
      const char c = digits[i];
      const int value = ((c >= '0') && (c <= '9')) ? c - '0'
         : ((c >= 'A') && (c <= 'F'))              ? c - 'A' + 10
         : ((c >= 'a') && (c <= 'f'))              ? c - 'a' + 10
                                                   : -1;
      if (value < 0) error = "bad hex digit";
      else if ((i % 2) == 0) bytes += (char) (value << 4);
      else bytes.back() = (char) (bytes.back() | value);
   }
   if (error != nullptr)
   {
      if (optError != nullptr) *optError = error;
      return std::string();
   }
   return bytes;
}

}  // namespace testsupport

#endif
