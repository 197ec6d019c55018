// DataIO: the framework's abstract byte stream.
//
// Gateways read and write bytes only through this interface and know the transport only by the
// descriptor it offers for readiness waiting. Streams are reference-counted and shared through
// Ref<DataIO>; the last reference deletes the stream, which releases its resource.
//
// Threads: a stream has no lock; one thread at a time uses it.
#ifndef NORVEX_IO_DATAIO_H
#define NORVEX_IO_DATAIO_H

#include "norvex/support/Types.h"
#include "norvex/util/RefCount.h"

namespace norvex {

class DataIO : public RefCountable {
public:
   DataIO() {}
   ~DataIO() override {}

   // Bytes read into buffer (at most size), 0 if nothing could be read without waiting,
   // negative on failure or when the peer has closed the stream.
   virtual int32 Read(void * buffer, uint32 size) = 0;

   // Bytes written from buffer (at most size), 0 if nothing could be written without waiting,
   // negative on failure.
   virtual int32 Write(const void * buffer, uint32 size) = 0;

   // Moves the stream position (whence as for fseek); 0 or -1.
   virtual status_t Seek(int64 offset, int whence) = 0;

   // How long, in microseconds, output may stall before the stream counts as dead.
   virtual uint64 GetOutputStallLimit() const { return NORVEX_TIME_NEVER; }

   // Pushes out any output the stream is holding back.
   virtual void FlushOutput() = 0;

   // Ends the stream and releases its resource; afterwards Read and Write fail.
   virtual void Shutdown() = 0;

   // The descriptor to wait on for readiness, negative if there is none.
   virtual int GetSelectSocket() const = 0;

   // The time at which a given byte of the last read arrived, where a stream records that;
   // -1 by default (not supported).
   virtual status_t GetReadByteTimeStamp(int32 /*whichByte*/, uint64 & /*outStamp*/) const { return B_ERROR; }

   // Readiness beyond the caller's own wishes, for streams with a protocol of their own between
   // the gateway and the socket (TLS). An event loop waits for the descriptor to be readable
   // always, and writable when WantsWritable() is true, or when it has bytes to write and
   // IsWriteWaitingForInput() is false. After any wake-up, or while HasBufferedInput() is true,
   // it calls FlushOutput() and reads (and writes) as usual. A plain socket stream keeps the
   // defaults: it never needs more than the caller asks for.

   // True when the stream itself must write before it can go on (a handshake step, a record
   // held back by a full socket, a read that must answer the peer).
   virtual bool WantsWritable() const { return false; }

   // True when Write cannot move anything until the peer has sent more (a handshake waiting
   // for its answer): waiting for writability would wake the loop with nothing to do.
   virtual bool IsWriteWaitingForInput() const { return false; }

   // True when the stream holds input already taken from the descriptor, which a wait on the
   // descriptor would not report: read it without waiting.
   virtual bool HasBufferedInput() const { return false; }
};

typedef Ref<DataIO> DataIORef;

}  // namespace norvex

#endif
