// The framework's one home for byte order.
//
// Everything norvex flattens is little-endian: integers least significant byte first, floats
// and doubles as their IEEE 754 bit patterns, least significant byte first. These readers and
// writers give the same bytes on any host whatever its own order (see below for how), and they
// work at any address (no alignment is assumed). Every flatten, unflatten and frame header uses
// them; no other file shuffles bytes.
//
// None of them checks bounds: the caller guarantees that the 2, 4 or 8 bytes at the pointer
// exist (readers of untrusted input check the bytes remaining first). Threads: pure functions.
#ifndef NORVEX_SUPPORT_BYTEORDER_H
#define NORVEX_SUPPORT_BYTEORDER_H

#include <string.h>

#include "norvex/support/Types.h"

namespace norvex {

// On a little-endian host the wire order is the host's own, and a word is moved with one
// unaligned copy (compilers make it a single load or store); elsewhere it is built and taken
// apart with explicit shifts. Both give the same bytes.
#if defined(__BYTE_ORDER__) && (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
#define NORVEX_HOST_IS_LITTLE_ENDIAN 1
#else
#define NORVEX_HOST_IS_LITTLE_ENDIAN 0
#endif

// Writes the 16-bit word at dest, low byte first.
inline void WriteLE16(void * dest, uint16 value)
{
#if NORVEX_HOST_IS_LITTLE_ENDIAN
   memcpy(dest, &value, sizeof(value));
#else
   uint8 * d = static_cast<uint8 *>(dest);
   d[0] = static_cast<uint8>(value);
   d[1] = static_cast<uint8>(value >> 8);
#endif
}

// Writes the 32-bit word at dest: 0x04030201 becomes the bytes 01 02 03 04.
inline void WriteLE32(void * dest, uint32 value)
{
#if NORVEX_HOST_IS_LITTLE_ENDIAN
   memcpy(dest, &value, sizeof(value));
#else
   uint8 * d = static_cast<uint8 *>(dest);
   d[0] = static_cast<uint8>(value);
   d[1] = static_cast<uint8>(value >> 8);
   d[2] = static_cast<uint8>(value >> 16);
   d[3] = static_cast<uint8>(value >> 24);
#endif
}

// Writes the 64-bit word at dest, low byte first.
inline void WriteLE64(void * dest, uint64 value)
{
#if NORVEX_HOST_IS_LITTLE_ENDIAN
   memcpy(dest, &value, sizeof(value));
#else
   uint8 * d = static_cast<uint8 *>(dest);
   for (int i = 0; i < 8; i++) d[i] = static_cast<uint8>(value >> (8 * i));
#endif
}

// Reads the 16-bit word stored low byte first at source.
inline uint16 ReadLE16(const void * source)
{
#if NORVEX_HOST_IS_LITTLE_ENDIAN
   uint16 value;
   memcpy(&value, source, sizeof(value));
   return value;
#else
   const uint8 * s = static_cast<const uint8 *>(source);
   return static_cast<uint16>(s[0] | (s[1] << 8));
#endif
}

// Reads the 32-bit word stored low byte first at source.
inline uint32 ReadLE32(const void * source)
{
#if NORVEX_HOST_IS_LITTLE_ENDIAN
   uint32 value;
   memcpy(&value, source, sizeof(value));
   return value;
#else
   const uint8 * s = static_cast<const uint8 *>(source);
   return static_cast<uint32>(s[0]) | (static_cast<uint32>(s[1]) << 8) | (static_cast<uint32>(s[2]) << 16) |
      (static_cast<uint32>(s[3]) << 24);
#endif
}

// Reads the 64-bit word stored low byte first at source.
inline uint64 ReadLE64(const void * source)
{
#if NORVEX_HOST_IS_LITTLE_ENDIAN
   uint64 value;
   memcpy(&value, source, sizeof(value));
   return value;
#else
   const uint8 * s = static_cast<const uint8 *>(source);
   uint64 value = 0;
   for (int i = 7; i >= 0; i--) value = (value << 8) | s[i];
   return value;
#endif
}

// For scanning texts a word at a time: non-zero when the word holds a zero byte; its lowest set
// bit is then the top bit of the first (lowest) zero byte, which for a word read with ReadLE64
// is the first in memory. Bits above that byte may be set falsely, never below it.
inline uint64 ZeroByteMask(uint64 w)
{
   return (w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull;
}

// Signed words travel as the two's-complement bit pattern of the same width.
inline void WriteLEInt16(void * dest, int16 value)
{
   WriteLE16(dest, static_cast<uint16>(value));
}
inline void WriteLEInt32(void * dest, int32 value)
{
   WriteLE32(dest, static_cast<uint32>(value));
}
inline void WriteLEInt64(void * dest, int64 value)
{
   WriteLE64(dest, static_cast<uint64>(value));
}
inline int16 ReadLEInt16(const void * source)
{
   return static_cast<int16>(ReadLE16(source));
}
inline int32 ReadLEInt32(const void * source)
{
   return static_cast<int32>(ReadLE32(source));
}
inline int64 ReadLEInt64(const void * source)
{
   return static_cast<int64>(ReadLE64(source));
}

// Floats and doubles travel as their IEEE 754 bit patterns; the bits are moved with memcpy,
// never through a cast of the pointer, so no aliasing rule is broken.
inline void WriteLEFloat(void * dest, float value)
{
   uint32 bits;
   memcpy(&bits, &value, sizeof(bits));
   WriteLE32(dest, bits);
}

inline float ReadLEFloat(const void * source)
{
   const uint32 bits = ReadLE32(source);
   float value;
   memcpy(&value, &bits, sizeof(value));
   return value;
}

inline void WriteLEDouble(void * dest, double value)
{
   uint64 bits;
   memcpy(&bits, &value, sizeof(bits));
   WriteLE64(dest, bits);
}

inline double ReadLEDouble(const void * source)
{
   const uint64 bits = ReadLE64(source);
   double value;
   memcpy(&value, &bits, sizeof(value));
   return value;
}

static_assert(sizeof(float) == 4 && sizeof(double) == 8, "floats must be IEEE 754 single and double");

}  // namespace norvex

#endif
