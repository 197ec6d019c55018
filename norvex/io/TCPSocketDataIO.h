// TCPSocketDataIO: a DataIO over a connected TCP socket.
//
// It owns the socket it is given, runs it in blocking or non-blocking mode, maps the platform's
// send and receive results onto the DataIO convention (bytes moved; 0 for "try again later",
// non-blocking mode only; -1 for a closed or failed connection) and forces out held-back output
// by toggling Nagle's algorithm. Shutdown, or the destructor, shuts the socket down and closes it.
//
// Threads: no lock; one thread at a time. Results depend on the calling thread's errno.
#ifndef NORVEX_IO_TCPSOCKETDATAIO_H
#define NORVEX_IO_TCPSOCKETDATAIO_H

#include "norvex/io/DataIO.h"

namespace norvex {

class TCPSocketDataIO : public DataIO {
public:
   // Takes ownership of socket (which may be negative: the stream is then closed from the
   // start) and tries to put it into the given mode. If that fails the socket's mode is
   // unchanged and the stream follows the mode the descriptor really has.
   TCPSocketDataIO(int socket, bool blocking);
   ~TCPSocketDataIO() override;

   // -1 once shut down; otherwise the platform's receive (send) result, mapped as described
   // above. A request for zero bytes returns -1 at once (a count of 0 would read as a closed
   // peer); callers never ask for zero bytes.
   int32 Read(void * buffer, uint32 size) override;
   int32 Write(const void * buffer, uint32 size) override;

   // Sockets have no position: always -1.
   status_t Seek(int64 offset, int whence) override;

   // 1,200,000,000 microseconds (20 minutes).
   uint64 GetOutputStallLimit() const override { return _outputStallLimit; }

   // Switches Nagle's algorithm off and on again, so the stack sends what it holds back now;
   // the socket ends as it was, with the algorithm on.
   void FlushOutput() override;

   // Shuts the socket down both ways and closes it; later calls do nothing.
   void Shutdown() override;

   int GetSelectSocket() const override { return _socket; }

   // 0, or -1 when shut down or when the platform refuses; the stream's mode changes only on 0.
   status_t SetBlockingIOEnabled(bool enabled);

   // Sets TCP no-delay to the opposite of enabled. -1 when shut down; -1 and a perror-style
   // line on standard error when the platform refuses.
   status_t SetNaglesAlgorithmEnabled(bool enabled);

   // The DataIO result for a platform send/receive result, given the current mode and errno.
   int32 CalculateReturnValue(int platformResult) const;

   bool IsBlockingIOEnabled() const { return _blocking; }

private:
   TCPSocketDataIO(const TCPSocketDataIO &);
   TCPSocketDataIO & operator=(const TCPSocketDataIO &);

   int _socket;
   bool _blocking;
   uint64 _outputStallLimit;
};

}  // namespace norvex

#endif
