// Flattenable: the interface of every value that can turn itself into a flat run of bytes and
// back (strings, messages, byte buffers, field arrays, Point and Rect).
//
// Each object carries a four-character type code (support/TypeCodes.h). The default copy
// operations work between any two flattenable objects by flattening one into a scratch buffer
// (256 bytes on the stack, the heap beyond that) and unflattening the other from it. This file
// also holds the small helpers flatten code uses: bounded block reads and writes at a moving
// offset, Tuple, the unaligned copy helpers, norvexMin, and (through support/ByteOrder.h) the
// little-endian word readers and writers.
//
// Threads: no shared state; a Flattenable belongs to one thread at a time.
#ifndef NORVEX_SUPPORT_FLATTENABLE_H
#define NORVEX_SUPPORT_FLATTENABLE_H

#include <string.h>

#include "norvex/support/ByteOrder.h"
#include "norvex/support/TypeCodes.h"
#include "norvex/support/Types.h"

namespace norvex {

class Flattenable {
public:
   Flattenable() {}
   virtual ~Flattenable() {}

   // True when every object of the class flattens to the same number of bytes.
   virtual bool IsFixedSize() const = 0;

   // The four-character type code of the flattened form.
   virtual uint32 TypeCode() const = 0;

   // The number of bytes Flatten writes.
   virtual uint32 FlattenedSize() const = 0;

   // Writes the flattened form; buffer has room for FlattenedSize() bytes.
   virtual void Flatten(uint8 * buffer) const = 0;

   // Whether data of type code may be unflattened into this object. The default accepts
   // TYPE_RAW and this object's own TypeCode().
   virtual bool AllowsTypeCode(uint32 code) const { return code == TYPE_RAW || code == TypeCode(); }

   // Restores the object from size bytes at buffer. -1 for data it cannot accept; what is left
   // behind then is each class's own contract.
   [[nodiscard]] virtual status_t Unflatten(const uint8 * buffer, uint32 size) = 0;

   // Copies this object into copyTo, which has accepted our type code: 0, or -1 (and copyTo as
   // it was) when the buffer cannot be had. copyTo's Unflatten result is passed on.
   status_t CopyTo(Flattenable & copyTo) const
   {
      if (&copyTo == this) return B_NO_ERROR;
      return copyTo.AllowsTypeCode(TypeCode()) ? CopyToImplementation(copyTo) : B_ERROR;
   }

   // Makes this object a copy of copyFrom: -1 when our AllowsTypeCode rejects its type code
   // (nothing changes), otherwise the result of CopyFromImplementation.
   status_t CopyFrom(const Flattenable & copyFrom)
   {
      if (&copyFrom == this) return B_NO_ERROR;
      return AllowsTypeCode(copyFrom.TypeCode()) ? CopyFromImplementation(copyFrom) : B_ERROR;
   }

   // Copies blockSize bytes from source at *readOffset into dest and advances *readOffset.
   // Returns -1 and changes nothing when the block would run past sourceLen (an offset
   // already past the end fails too).
   static status_t ReadData(const uint8 * source, uint32 sourceLen, uint32 * readOffset, void * dest, uint32 blockSize)
   {
      if ((*readOffset > sourceLen) || (blockSize > sourceLen - *readOffset)) return B_ERROR;
      if (blockSize > 0) memcpy(dest, source + *readOffset, blockSize);
      *readOffset += blockSize;
      return B_NO_ERROR;
   }

   // Copies blockSize bytes from source to dest at *writeOffset and advances *writeOffset.
   // No bounds test: the caller sized dest from FlattenedSize().
   static void WriteData(uint8 * dest, uint32 * writeOffset, const void * source, uint32 blockSize)
   {
      if (blockSize > 0) memcpy(dest + *writeOffset, source, blockSize);
      *writeOffset += blockSize;
   }

protected:
   // Flattens this object and unflattens copyTo from the bytes. -1 (logged at
   // support/Flattenable) when a buffer beyond 256 bytes cannot be allocated.
   virtual status_t CopyToImplementation(Flattenable & copyTo) const;

   // The mirror image: flattens copyFrom and unflattens this object from the bytes.
   virtual status_t CopyFromImplementation(const Flattenable & copyFrom);

protected:
   Flattenable(const Flattenable &) {}
   Flattenable & operator=(const Flattenable &) { return *this; }
};

// The smaller of a and b; b when they are equal.
template <typename T> inline const T & norvexMin(const T & a, const T & b)
{
   return (a < b) ? a : b;
}

// Copies sizeof(T) bytes from source, which need not be aligned, into dest (host order).
template <typename T> inline void norvexCopyIn(T & dest, const void * source)
{
   memcpy(&dest, source, sizeof(T));
}

// Copies the bytes of source to dest, which need not be aligned (host order).
template <typename T> inline void norvexCopyOut(void * dest, const T & source)
{
   memcpy(dest, &source, sizeof(T));
}

// A fixed array of N values of type T; a new one holds N zeros.
template <int N, typename T> class Tuple {
public:
   Tuple() { Reset(); }

   // Sets every value to zero.
   void Reset()
   {
      for (int i = 0; i < N; i++) _items[i] = T();
   }

   // The value at index; index must be below N (not checked).
   T & operator[](uint32 index) { return _items[index]; }
   const T & operator[](uint32 index) const { return _items[index]; }

private:
   T _items[N];
};

// A point (x, y), flattened as two little-endian floats: x at offset 0, y at offset 4.
class Point : public Flattenable, public Tuple<2, float> {
public:
   Point() {}
   Point(float ax, float ay)
   {
      x() = ax;
      y() = ay;
   }

   float x() const { return (*this)[0]; }
   float & x() { return (*this)[0]; }
   float y() const { return (*this)[1]; }
   float & y() { return (*this)[1]; }

   // Prints "Point: %f %f\n" to standard output.
   void PrintToStream() const;

   bool IsFixedSize() const override { return true; }
   uint32 TypeCode() const override { return TYPE_POINT; }
   uint32 FlattenedSize() const override { return 8; }
   void Flatten(uint8 * buffer) const override;
   // -1 and the point unchanged when size is below 8; bytes past the first 8 are ignored.
   [[nodiscard]] status_t Unflatten(const uint8 * buffer, uint32 size) override;
};

// A rectangle: left, top, right, bottom; a new one is 0, 0, -1, -1. Flattened as four
// little-endian floats in that order at offsets 0, 4, 8, 12.
class Rect : public Flattenable, public Tuple<4, float> {
public:
   Rect() { Set(0.0f, 0.0f, -1.0f, -1.0f); }
   Rect(float l, float t, float r, float b) { Set(l, t, r, b); }

   void Set(float l, float t, float r, float b)
   {
      left() = l;
      top() = t;
      right() = r;
      bottom() = b;
   }

   float left() const { return (*this)[0]; }
   float & left() { return (*this)[0]; }
   float top() const { return (*this)[1]; }
   float & top() { return (*this)[1]; }
   float right() const { return (*this)[2]; }
   float & right() { return (*this)[2]; }
   float bottom() const { return (*this)[3]; }
   float & bottom() { return (*this)[3]; }

   // Prints "Rect: leftTop=(%f,%f) rightBottom=(%f,%f)\n" to standard output.
   void PrintToStream() const;

   bool IsFixedSize() const override { return true; }
   uint32 TypeCode() const override { return TYPE_RECT; }
   uint32 FlattenedSize() const override { return 16; }
   void Flatten(uint8 * buffer) const override;
   // -1 and the rectangle unchanged when size is below 16.
   [[nodiscard]] status_t Unflatten(const uint8 * buffer, uint32 size) override;
};

}  // namespace norvex

#endif
