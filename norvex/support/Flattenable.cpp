/*
 * Supplies the default copy between two flattenable objects and the byte forms of Point and Rect.
 * Both copy directions end in one helper, which asks the source for its size, has it flatten into
 * a scratch buffer and hands those bytes to the target's Unflatten. The target therefore needs no
 * knowledge of the source's class, only of its bytes.
 */
#include "norvex/support/Flattenable.h"

#include <new>
#include <stdio.h>

#include "norvex/log/SysLog.h"

namespace norvex {

// Values of up to this many flattened bytes are copied through a stack buffer.
static const uint32 _stackCopyBufferSize = 256;

// Flattens from and unflattens to from the bytes; shared by both default copy directions.
static status_t CopyThroughBuffer(const Flattenable & from, Flattenable & to)
{
   const uint32 size = from.FlattenedSize();
   uint8 stackBuffer[_stackCopyBufferSize];
   uint8 * buffer = stackBuffer;
   // A size of exactly 256 still fits the stack array; 257 goes to the heap.
   if (size > _stackCopyBufferSize)
   {
      buffer = new (std::nothrow) uint8[size];
      if (buffer == nullptr)
      {
         NORVEX_OUT_OF_MEMORY("support/Flattenable");
         return B_ERROR;
      }
   }
   from.Flatten(buffer);
   const status_t result = to.Unflatten(buffer, size);
   // Only a heap buffer differs from stackBuffer, and it is released whether or not Unflatten
   // succeeded.
   if (buffer != stackBuffer) delete[] buffer;
   return result;
}

status_t Flattenable::CopyToImplementation(Flattenable & copyTo) const
{
   return CopyThroughBuffer(*this, copyTo);
}

status_t Flattenable::CopyFromImplementation(const Flattenable & copyFrom)
{
   return CopyThroughBuffer(copyFrom, *this);
}

void Point::Flatten(uint8 * buffer) const
{
   WriteLEFloat(buffer, x());
   WriteLEFloat(buffer + 4, y());
}

status_t Point::Unflatten(const uint8 * buffer, uint32 size)
{
   // Checked before either value is assigned, so short input cannot leave a half-changed point.
   if (size < FlattenedSize()) return B_ERROR;
   x() = ReadLEFloat(buffer);
   y() = ReadLEFloat(buffer + 4);
   return B_NO_ERROR;
}

void Point::PrintToStream() const
{
   printf("Point: %f %f\n", static_cast<double>(x()), static_cast<double>(y()));
}

void Rect::Flatten(uint8 * buffer) const
{
   // Index order is left, top, right, bottom; index 3 lands at offset 12 and ends at byte 16.
   for (uint32 i = 0; i < 4; i++) WriteLEFloat(buffer + 4 * i, (*this)[i]);
}

status_t Rect::Unflatten(const uint8 * buffer, uint32 size)
{
   if (size < FlattenedSize()) return B_ERROR;
   for (uint32 i = 0; i < 4; i++) (*this)[i] = ReadLEFloat(buffer + 4 * i);
   return B_NO_ERROR;
}

void Rect::PrintToStream() const
{
   printf("Rect: leftTop=(%f,%f) rightBottom=(%f,%f)\n", static_cast<double>(left()), static_cast<double>(top()),
      static_cast<double>(right()), static_cast<double>(bottom()));
}

}  // namespace norvex
