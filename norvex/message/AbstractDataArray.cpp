/*
 * Helpers for the printed dumps of messages and field arrays, writing straight to standard output
 * or into the caller's buffer.
 */
#include "norvex/message/AbstractDataArray.h"

#include <stdio.h>

namespace norvex {

void DoIndents(uint32 count)
{
   for (uint32 i = 0; i < count; i++) putchar(' ');
}

void TypeCodeToText(uint32 code, char * text)
{
   // Shifting makes the result independent of the machine's byte order: 0x41424344 gives "ABCD".
   text[0] = static_cast<char>(code >> 24);
   text[1] = static_cast<char>(code >> 16);
   text[2] = static_cast<char>(code >> 8);
   text[3] = static_cast<char>(code);
   text[4] = '\0';
}

}  // namespace norvex
