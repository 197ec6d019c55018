#include "norvex/util/ByteBuffer.h"

#include <new>
#include <string.h>

#include "norvex/log/SysLog.h"

namespace norvex {

ByteBuffer::ByteBuffer(uint32 numBytes, const void * buffer, bool copyBuffer) : _buffer(nullptr), _numBytes(0)
{
   (void) SetBuffer(numBytes, buffer, copyBuffer);
}

ByteBuffer::ByteBuffer(const ByteBuffer & rhs) : FlatCountable(), _buffer(nullptr), _numBytes(0)
{
   *this = rhs;
}

ByteBuffer::~ByteBuffer()
{
   Clear();
}

ByteBuffer & ByteBuffer::operator=(const ByteBuffer & rhs)
{
   if ((this != &rhs) && (SetBuffer(rhs._numBytes, rhs._buffer, true) != B_NO_ERROR)) Clear();
   return *this;
}

// True when p points into the bytes this buffer holds now.
static bool PointsInto(const void * p, const uint8 * data, uint32 numBytes)
{
   if ((p == nullptr) || (data == nullptr)) return false;
   const uintptr_t a = (uintptr_t) p, lo = (uintptr_t) data;
   return (a >= lo) && (a - lo < numBytes);
}

status_t ByteBuffer::SetBuffer(uint32 numBytes, const void * buffer, bool copyBuffer)
{
   if (copyBuffer)
   {
      if (PointsInto(buffer, _buffer, _numBytes))
      {
         // The source is part of what we are about to release: copy it out first.
         uint8 * newBuffer = nullptr;
         if (numBytes > 0)
         {
            newBuffer = new (std::nothrow) uint8[numBytes];
            if (newBuffer == nullptr)
            {
               NORVEX_OUT_OF_MEMORY("util/ByteBuffer");
               Clear();
               return B_ERROR;
            }
            // The caller promised numBytes readable bytes at buffer; they lie in our array.
            memmove(newBuffer, buffer, numBytes);
         }
         Clear();
         _buffer = newBuffer;
         _numBytes = numBytes;
         return B_NO_ERROR;
      }

      Clear();
      if (SetNumBytes(numBytes, false) != B_NO_ERROR) return B_ERROR;
      if ((buffer != nullptr) && (_buffer != nullptr)) memcpy(_buffer, buffer, numBytes);
      return B_NO_ERROR;
   }

   // Adopting. The data must stay null exactly when the size is 0, and the array we already own
   // must not be released when it is the one being adopted.
   uint8 * adopted = static_cast<uint8 *>(const_cast<void *>(buffer));
   if (adopted == nullptr)
   {
      Clear();
      return (numBytes > 0) ? B_ERROR : B_NO_ERROR;  // no array to hold numBytes bytes
   }
   if (numBytes == 0)
   {
      if (adopted != _buffer) delete[] adopted;  // ours now; an empty buffer holds no array
      Clear();
      return B_NO_ERROR;
   }
   if (adopted != _buffer)
   {
      Clear();
      _buffer = adopted;
   }
   _numBytes = numBytes;
   return B_NO_ERROR;
}

status_t ByteBuffer::SetNumBytes(uint32 newNumBytes, bool retainData)
{
   if (newNumBytes == _numBytes) return B_NO_ERROR;

   uint8 * newBuffer = nullptr;
   if (newNumBytes > 0)
   {
      newBuffer = new (std::nothrow) uint8[newNumBytes];
      if (newBuffer == nullptr)
      {
         NORVEX_OUT_OF_MEMORY("util/ByteBuffer");
         return B_ERROR;
      }
      if ((retainData) && (_buffer != nullptr)) memcpy(newBuffer, _buffer, norvexMin(newNumBytes, _numBytes));
   }
   delete[] _buffer;
   _buffer = newBuffer;
   _numBytes = newNumBytes;
   return B_NO_ERROR;
}

void ByteBuffer::Clear()
{
   (void) SetNumBytes(0, false);
}

void ByteBuffer::Flatten(uint8 * buffer) const
{
   if (_numBytes > 0) memcpy(buffer, _buffer, _numBytes);
}

status_t ByteBuffer::Unflatten(const uint8 * buf, uint32 size)
{
   return SetBuffer(size, buf, true);
}

status_t ByteBuffer::CopyToImplementation(Flattenable & copyTo) const
{
   return copyTo.Unflatten(_buffer, _numBytes);
}

status_t ByteBuffer::CopyFromImplementation(const Flattenable & copyFrom)
{
   const uint32 size = copyFrom.FlattenedSize();
   if (SetNumBytes(size, false) != B_NO_ERROR) return B_ERROR;
   if (size > 0) copyFrom.Flatten(_buffer);
   return B_NO_ERROR;
}

}  // namespace norvex
