#include "norvex/server/SessionGateway.h"

#include <errno.h>
#include <stdio.h>
#include <sys/socket.h>

#include "norvex/server/MessageCost.h"
#include "norvex/support/ByteOrder.h"

namespace norvex {

#ifdef MSG_NOSIGNAL
static const int SEND_FLAGS = MSG_NOSIGNAL;
#else
static const int SEND_FLAGS = 0;
#endif

// Counts beyond this would not fit the int32 results of the stream.
static const uint32 MAX_TRANSFER_SIZE = 0x7FFFFFFF;

static bool IsWouldBlock(int e)
{
   return (e == EAGAIN) || (e == EWOULDBLOCK) || (e == EINTR);
}

SessionDataIO::SessionDataIO(int socket)
   : TCPSocketDataIO(socket, false), _gateOpen(true), _inputEnded(false), _frameInProgress(false), _now(0),
     _frameStartedAt(0), _lastErrno(0)
{}

int32 SessionDataIO::Read(void * buffer, uint32 size)
{
   const int s = GetSelectSocket();
   if ((s < 0) || (size == 0)) return B_ERROR;
   if ((!_gateOpen) || _inputEnded) return 0;
   if (size > MAX_TRANSFER_SIZE) size = MAX_TRANSFER_SIZE;
   const ssize_t r = recv(s, buffer, size, 0);
   if (r > 0)
   {
      if (!_frameInProgress)
      {
         _frameInProgress = true;
         _frameStartedAt = _now;
      }
      return (int32) r;
   }
   if (r == 0)
   {
      _inputEnded = true;  // no more requests; answers can still go out
      return 0;
   }
   if (IsWouldBlock(errno)) return 0;
   _lastErrno = errno;
   return B_ERROR;
}

int32 SessionDataIO::Write(const void * buffer, uint32 size)
{
   const int s = GetSelectSocket();
   if ((s < 0) || (size == 0)) return B_ERROR;
   if (size > MAX_TRANSFER_SIZE) size = MAX_TRANSFER_SIZE;
   const ssize_t w = send(s, buffer, size, SEND_FLAGS);
   if (w >= 0) return (int32) w;
   if (IsWouldBlock(errno)) return 0;
   _lastErrno = errno;
   return B_ERROR;
}

void SessionGateway::SetSessionDataIO(SessionDataIO * io)
{
   _io = io;
   SetDataIO((io != nullptr) ? Ref<DataIO>(io) : Ref<DataIO>());
}

void SessionGateway::Refuse(SessionEndReason reason, const char * detail) const
{
   if (_refusal != SESSION_END_NONE) return;  // the first refusal is the one that counts
   _refusal = reason;
   _refusalDetail = detail;
}

status_t SessionGateway::GetBodySize(const uint8 * header, uint32 & outBodySize) const
{
   char detail[128];
   uint32 size = 0;
   if (MessageIOGateway::GetBodySize(header, size) != B_NO_ERROR)
   {
      snprintf(detail, sizeof(detail), "a frame of encoding 0x%08lx", (unsigned long) ReadLE32(header + 4));
      Refuse(SESSION_END_PROTOCOL_ERROR, detail);
      return B_ERROR;
   }
   const uint32 headerSize = GetHeaderSize();
   // The gateway's limit, or what a frame's length word can still carry beside the header.
   const uint32 allowed = norvexMin(GetMaxIncomingBodySize(), 0xFFFFFFFFu - headerSize);
   if (size > allowed)
   {
      snprintf(detail, sizeof(detail), "%lu bytes announced, at most %lu allowed", (unsigned long) size,
         (unsigned long) allowed);
      Refuse(SESSION_END_FRAME_TOO_LARGE, detail);
      // The gateway refuses it by its own limit as well; refusing here makes sure.
      return B_ERROR;
   }
   if (size + headerSize > _largestFrameReceived) _largestFrameReceived = size + headerSize;
   outBodySize = size;
   return B_NO_ERROR;
}

void SessionGateway::RefuseTooLarge() const
{
   char detail[96];
   snprintf(detail, sizeof(detail), "more than %lu fields and items", (unsigned long) _maxFieldsAndItems);
   Refuse(SESSION_END_REQUEST_TOO_LARGE, detail);
}

status_t SessionGateway::UnflattenMessage(
   Message & message, const uint8 * header, const uint8 * body, uint32 bodySize) const
{
   if (_io != nullptr) _io->FrameCompleted();
   bool weighed = false;
   if ((_maxFieldsAndItems != NORVEX_NO_LIMIT) && (_reader != nullptr) && (ReadLE32(header) == bodySize) &&
      (ReadLE32(header + 4) == GetEncoding()))
   {
      // Weighed from its bytes: a body too large is refused before any value is built. A body
      // the reader refuses goes on to Unflatten, which refuses it alike (or, should the reader
      // have run out of memory, reads it and weighs the message).
      MessageView view;
      if (_reader->Read(body, bodySize, view) == B_NO_ERROR)
      {
         if (CountFieldsAndItems(view, _maxFieldsAndItems) > _maxFieldsAndItems)
         {
            RefuseTooLarge();
            return B_ERROR;
         }
         weighed = true;
      }
   }
   if (MessageIOGateway::UnflattenMessage(message, header, body, bodySize) != B_NO_ERROR)
   {
      char detail[64];
      snprintf(detail, sizeof(detail), "a body of %lu bytes that is no message", (unsigned long) bodySize);
      Refuse(SESSION_END_PROTOCOL_ERROR, detail);
      return B_ERROR;
   }
   if ((!weighed) && (_maxFieldsAndItems != NORVEX_NO_LIMIT) &&
      (CountFieldsAndItems(message, _maxFieldsAndItems) > _maxFieldsAndItems))
   {
      message.Clear();  // let its memory go at once
      RefuseTooLarge();
      return B_ERROR;
   }
   if (_io != nullptr) _io->CloseReadGate();  // one message per DoInput call
   return B_NO_ERROR;
}

}  // namespace norvex
