// The four-character type codes: shared vocabulary of flattenable values, message fields and
// the wire format. A code is an unsigned 32-bit number whose four bytes, most significant
// first, spell four ASCII letters ('MSGG' is 0x4D534747). Constants only; no thread concerns.
#ifndef NORVEX_SUPPORT_TYPECODES_H
#define NORVEX_SUPPORT_TYPECODES_H

#include "norvex/support/Types.h"

namespace norvex {

// The code spelled by four characters, first character in the most significant byte.
constexpr uint32 MakeTypeCode(char a, char b, char c, char d)
{
   return (static_cast<uint32>(static_cast<uint8>(a)) << 24) | (static_cast<uint32>(static_cast<uint8>(b)) << 16) |
      (static_cast<uint32>(static_cast<uint8>(c)) << 8) | static_cast<uint32>(static_cast<uint8>(d));
}

constexpr uint32 TYPE_ANY = 0x414E5954;  // 'ANYT': wildcard in queries, never a field's type
constexpr uint32 TYPE_BOOL = 0x424F4F4C;  // 'BOOL'
constexpr uint32 TYPE_INT8 = 0x42595445;  // 'BYTE'
constexpr uint32 TYPE_INT16 = 0x53485254;  // 'SHRT'
constexpr uint32 TYPE_INT32 = 0x4C4F4E47;  // 'LONG'
constexpr uint32 TYPE_INT64 = 0x4C4C4E47;  // 'LLNG'
constexpr uint32 TYPE_FLOAT = 0x464C4F54;  // 'FLOT': IEEE 754 single
constexpr uint32 TYPE_DOUBLE = 0x44424C45;  // 'DBLE': IEEE 754 double
constexpr uint32 TYPE_POINTER = 0x504E5452;  // 'PNTR': untyped pointer, never written
constexpr uint32 TYPE_POINT = 0x42504E54;  // 'BPNT'
constexpr uint32 TYPE_RECT = 0x52454354;  // 'RECT'
constexpr uint32 TYPE_STRING = 0x43535452;  // 'CSTR'
constexpr uint32 TYPE_MESSAGE = 0x4D534747;  // 'MSGG'
constexpr uint32 TYPE_TAG = 0x4D544147;  // 'MTAG': in-process tags, never written
constexpr uint32 TYPE_RAW = 0x52415754;  // 'RAWT': raw bytes; also every ByteBuffer's code

static_assert(TYPE_MESSAGE == MakeTypeCode('M', 'S', 'G', 'G'), "type codes spell their letters");
static_assert(TYPE_RAW == MakeTypeCode('R', 'A', 'W', 'T'), "type codes spell their letters");

}  // namespace norvex

#endif
