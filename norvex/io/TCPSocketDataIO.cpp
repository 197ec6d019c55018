#include "norvex/io/TCPSocketDataIO.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include "norvex/net/SocketHelpers.h"

namespace norvex {

static const uint64 TCP_OUTPUT_STALL_LIMIT = 1200000000ull;  // 20 minutes

// The platform calls return an int count: a larger request could come back as a byte count
// that does not fit, which would read as a failure after the bytes had moved.
static const uint32 MAX_TRANSFER_SIZE = 0x7FFFFFFF;

TCPSocketDataIO::TCPSocketDataIO(int socket, bool blocking)
   : _socket(socket), _blocking(false), _outputStallLimit(TCP_OUTPUT_STALL_LIMIT)
{
   if ((SetBlockingIOEnabled(blocking) != B_NO_ERROR) && (_socket >= 0))
   {
      // The mode stayed as it was: follow it. Unreadable flags count as non-blocking, the
      // reading under which a would-block result is never mistaken for a dead connection.
      const int flags = fcntl(_socket, F_GETFL, 0);
      _blocking = (flags >= 0) && ((flags & O_NONBLOCK) == 0);
   }
}

TCPSocketDataIO::~TCPSocketDataIO()
{
   if (_socket >= 0) Shutdown();
}

// A request for zero bytes is answered -1 (what the platform's 0 would be mapped to) without
// touching the socket: some stacks make a zero-byte receive on a blocking socket wait for data.
int32 TCPSocketDataIO::Read(void * buffer, uint32 size)
{
   if ((_socket < 0) || (size == 0)) return -1;
   if (size > MAX_TRANSFER_SIZE) size = MAX_TRANSFER_SIZE;
   return CalculateReturnValue((int) recv(_socket, buffer, size, 0));
}

int32 TCPSocketDataIO::Write(const void * buffer, uint32 size)
{
   if ((_socket < 0) || (size == 0)) return -1;
   if (size > MAX_TRANSFER_SIZE) size = MAX_TRANSFER_SIZE;
   return CalculateReturnValue((int) send(_socket, buffer, size, 0));
}

status_t TCPSocketDataIO::Seek(int64 /*offset*/, int /*whence*/)
{
   return B_ERROR;
}

void TCPSocketDataIO::FlushOutput()
{
   (void) SetNaglesAlgorithmEnabled(false);
   (void) SetNaglesAlgorithmEnabled(true);
}

void TCPSocketDataIO::Shutdown()
{
   if (_socket < 0) return;
   (void) shutdown(_socket, SHUT_RDWR);
   CloseSocket(_socket);
   _socket = -1;
}

status_t TCPSocketDataIO::SetBlockingIOEnabled(bool enabled)
{
   if (_socket < 0) return B_ERROR;
   const status_t ret = SetSocketBlockingEnabled(_socket, enabled);
   if (ret == B_NO_ERROR) _blocking = enabled;
   return ret;
}

status_t TCPSocketDataIO::SetNaglesAlgorithmEnabled(bool enabled)
{
   if (_socket < 0) return B_ERROR;
   const int noDelay = enabled ? 0 : 1;
   if (setsockopt(_socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay)) != 0)
   {
      perror("TCPSocketDataIO:SetNaglesAlgorithmEnabled(): setsockopt() failed!");
      return B_ERROR;
   }
   return B_NO_ERROR;
}

int32 TCPSocketDataIO::CalculateReturnValue(int platformResult) const
{
   // A receive of 0 bytes means the peer has closed the connection.
   const int32 candidate = (platformResult == 0) ? -1 : (int32) platformResult;
   const bool wouldBlock = (errno == EWOULDBLOCK) || (errno == EAGAIN);
   if (_blocking) return candidate;
   return ((platformResult < 0) && wouldBlock) ? 0 : candidate;
}

}  // namespace norvex
