// Counted flattenable objects and the raw byte buffer.
//
// FlatCountable joins the framework's two object roles: shared through counted Ref handles
// (RefCountable) and able to flatten itself (Flattenable). ByteBuffer is the simplest one: an
// owned, resizable run of raw bytes whose flattened form is the bytes themselves. It keeps its
// bytes in one heap array (null exactly when the size is 0) and replaces or resizes it whole.
//
// Threads: a buffer belongs to one thread at a time; only its reference count is atomic.
#ifndef NORVEX_UTIL_BYTEBUFFER_H
#define NORVEX_UTIL_BYTEBUFFER_H

#include "norvex/support/Flattenable.h"
#include "norvex/support/Types.h"
#include "norvex/util/RefCount.h"

namespace norvex {

// A counted object that can flatten itself. Adds nothing to its two bases.
class FlatCountable : public RefCountable, public Flattenable {
public:
   FlatCountable() {}
   ~FlatCountable() override {}
};

class ByteBuffer : public FlatCountable {
public:
   // Starts empty, then SetBuffer(numBytes, buffer, copyBuffer); a failure leaves the buffer
   // empty (check GetNumBytes).
   explicit ByteBuffer(uint32 numBytes = 0, const void * buffer = nullptr, bool copyBuffer = true);

   // A copy of rhs's bytes; empty if they cannot be had.
   ByteBuffer(const ByteBuffer & rhs);

   ~ByteBuffer() override;

   // Copies rhs's bytes. If they cannot be had the buffer is left empty, never half-copied.
   // Assigning a buffer to itself changes nothing.
   ByteBuffer & operator=(const ByteBuffer & rhs);

   // Replaces the contents with numBytes bytes.
   // copyBuffer true: a new array, filled from buffer when it is not null (unspecified bytes
   //   otherwise); buffer may point into this buffer's own bytes. -1 on lack of memory, leaving
   //   the buffer empty.
   // copyBuffer false: adopts buffer, which must be a new[]-allocated byte array of at least
   //   numBytes bytes that the caller no longer releases. Adopting a null pointer with a
   //   non-zero size is refused with -1 (the buffer is left empty); an array adopted with size
   //   0 is released at once, so the data stays null exactly when the size is 0.
   status_t SetBuffer(uint32 numBytes, const void * buffer, bool copyBuffer);

   // Resizes to newNumBytes. With retainData the first min(old, new) bytes are kept; other bytes
   // are unspecified. The same size changes nothing. -1 on lack of memory, with the buffer as it
   // was.
   status_t SetNumBytes(uint32 newNumBytes, bool retainData);

   // Releases the bytes, leaving the buffer empty.
   void Clear();

   uint32 GetNumBytes() const { return _numBytes; }

   // The bytes, or null when the buffer is empty. Valid until the buffer is next changed.
   uint8 * GetBuffer() const { return _buffer; }
   uint8 * operator()() const { return _buffer; }

   // Flattenable: the flattened form is the raw bytes, of type TYPE_RAW.
   bool IsFixedSize() const override { return false; }
   uint32 TypeCode() const override { return TYPE_RAW; }
   uint32 FlattenedSize() const override { return _numBytes; }
   void Flatten(uint8 * buffer) const override;

   // Raw bytes of any kind are welcome.
   bool AllowsTypeCode(uint32 /*code*/) const override { return true; }

   // Copies the bytes; -1 only on lack of memory (the buffer is then empty).
   [[nodiscard]] status_t Unflatten(const uint8 * buf, uint32 size) override;

protected:
   // Hands this buffer's bytes to copyTo's Unflatten.
   status_t CopyToImplementation(Flattenable & copyTo) const override;

   // Becomes copyFrom's flattened bytes; -1 on lack of memory (the buffer is then unchanged).
   status_t CopyFromImplementation(const Flattenable & copyFrom) override;

private:
   uint8 * _buffer;
   uint32 _numBytes;
};

}  // namespace norvex

#endif
