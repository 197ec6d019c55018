// The message stream, as read and written here:
//
//    stream       := frame*                        (nothing between frames, nothing after)
//    frame        := header body
//    header       := bodyLength[4] encoding[4]     (8 bytes)
//    bodyLength   := uint32, little-endian         the bytes of body; the header is not counted
//    encoding     := uint32, little-endian         must equal the receiver's code;
//                                                  ENCODING_DEFAULT 'Enc0' is 30 63 6E 45
//    body         := a flattened Message           (bodyLength bytes; message/Message.h)
//
//    sizeof(frame) = 8 + bodyLength, which must fit in 32 bits: bodyLength <= 0xFFFFFFF7.
//
// A body length is a claim by the peer, not a fact: the receive area grows as the body's bytes
// actually arrive (MESSAGE_FRAME_RECEIVE_CHUNK), so a header alone never buys a large area.
#include "norvex/iogateway/MessageIOGateway.h"

#include <string.h>

#include "norvex/log/SysLog.h"
#include "norvex/support/Flattenable.h"

namespace norvex {

// Every count of one call must fit the int32 results of DoInput, DoOutput and the stream.
static const uint32 _maxBytesPerCall = 0x7FFFFFFF;

MessageIOGateway::MessageIOGateway(int32 encoding)
   : _flushOwed(false), _encoding((uint32) encoding), _maxIncomingBodySize(NORVEX_NO_LIMIT)
{}

MessageIOGateway::~MessageIOGateway()
{
   delete[] _sendFrame.bytes;
   delete[] _receiveFrame.bytes;
}

int32 MessageIOGateway::DoOutput(uint32 maxBytes)
{
   if (IsHosed()) return B_ERROR;

   DataIO * dataIO = GetDataIO();
   FrameBuffer & frame = _sendFrame;
   if (maxBytes > _maxBytesPerCall) maxBytes = _maxBytesPerCall;
   int32 total = 0;

   while (maxBytes > 0)
   {
      if (frame.position < 0)
      {
         Ref<Message> message;
         if (GetOutgoingMessageQueue().RemoveHead(message) != B_NO_ERROR)
         {
            if ((GetFlushOnEmpty()) && (_flushOwed) && (dataIO != nullptr))
            {
               dataIO->FlushOutput();
               _flushOwed = false;
            }
            return total;
         }
         if (message() == nullptr) continue;

         const uint32 headerSize = GetHeaderSize();
         const uint32 bodySize = GetFlattenedMessageBodySize(*message());
         if (bodySize > 0xFFFFFFFFu - headerSize) continue;  // no frame can hold it: skipped

         frame.length = headerSize + bodySize;
         if (EnsureBufferSize(&frame.bytes, &frame.capacity, frame.length, 0) != B_NO_ERROR)
         {
            SetHosed();
            return B_ERROR;
         }
         if (FlattenMessage(*message(), frame.bytes, frame.bytes + headerSize) != B_NO_ERROR) continue;
         frame.position = 0;
         // The frame holds the message's bytes now; the reference goes at the end of this block.
      }

      const uint32 position = (uint32) frame.position;
      if (position == frame.length)
      {
         frame.position = -1;  // an empty frame (only a subclass can make one): nothing to send
         continue;
      }
      if (dataIO == nullptr) return B_ERROR;  // the frame waits for a stream

      const uint32 n = norvexMin(frame.length - position, maxBytes);
      const int32 w = dataIO->Write(frame.bytes + position, n);
      if ((w < 0) || ((uint32) w > n))
      {
         SetHosed();
         return B_ERROR;
      }
      if (w > 0)
      {
         maxBytes -= (uint32) w;
         total += w;
         frame.position += w;
         _flushOwed = true;
      }
      if ((uint32) w < n) return total;  // the stream takes no more for now
      if ((uint32) frame.position == frame.length) frame.position = -1;
   }
   return total;
}

int32 MessageIOGateway::InputFailed(int32 total, bool appendedMessage)
{
   SetHosed();
   return appendedMessage ? total : B_ERROR;
}

int32 MessageIOGateway::DoInput(uint32 maxBytes)
{
   if (IsHosed()) return B_ERROR;

   DataIO * dataIO = GetDataIO();
   if (dataIO == nullptr) return B_ERROR;

   FrameBuffer & frame = _receiveFrame;
   if (maxBytes > _maxBytesPerCall) maxBytes = _maxBytesPerCall;
   int32 total = 0;
   bool appendedMessage = false;

   while (maxBytes > 0)
   {
      const uint32 headerSize = GetHeaderSize();
      if (headerSize == 0) return InputFailed(total, appendedMessage);  // nothing to frame by

      if (frame.position < 0)
      {
         frame.length = headerSize;
         if (EnsureBufferSize(&frame.bytes, &frame.capacity, frame.length, 0) != B_NO_ERROR)
         {
            return InputFailed(total, appendedMessage);
         }
         frame.position = 0;
      }

      // Room for the next bytes of this frame. The area grows only when it is full, by at most
      // the bytes already held or one chunk, whichever is more, and never past the frame.
      const uint32 position = (uint32) frame.position;
      if ((position == frame.capacity) && (position < frame.length))
      {
         uint64 wanted = (uint64) position * 2;
         if (wanted < (uint64) position + MESSAGE_FRAME_RECEIVE_CHUNK)
            wanted = (uint64) position + MESSAGE_FRAME_RECEIVE_CHUNK;
         if (wanted > frame.length) wanted = frame.length;
         if (EnsureBufferSize(&frame.bytes, &frame.capacity, (uint32) wanted, position) != B_NO_ERROR)
         {
            return InputFailed(total, appendedMessage);
         }
      }

      // Never past the end of the current frame: the next frame's bytes stay in the stream.
      const uint32 room = norvexMin(frame.length, frame.capacity) - position;
      const uint32 n = norvexMin(room, maxBytes);
      const int32 r = dataIO->Read(frame.bytes + position, n);
      if ((r < 0) || ((uint32) r > n)) return InputFailed(total, appendedMessage);
      if (r > 0)
      {
         frame.position += r;
         total += r;
         maxBytes -= (uint32) r;
      }
      if ((uint32) r < n) return total;  // the stream has nothing more for now

      if ((frame.length == headerSize) && ((uint32) frame.position == frame.length))
      {
         uint32 bodySize = 0;
         if (GetBodySize(frame.bytes, bodySize) != B_NO_ERROR)
         {
            uint32 size = headerSize;
            if (RecoverFromInvalidHeader(frame.bytes, size) != B_NO_ERROR) return InputFailed(total, appendedMessage);
            frame.position = -1;  // the subclass accepted the loss: start on a fresh header
            continue;
         }
         if ((bodySize > _maxIncomingBodySize) || (bodySize > 0xFFFFFFFFu - headerSize))
            return InputFailed(total, appendedMessage);
         frame.length = headerSize + bodySize;
      }

      if ((uint32) frame.position == frame.length)
      {
         const FrameReceipt receipt = ReceiveFrame(frame.bytes, frame.length);
         if (receipt == FRAME_INVALID)
         {
            if (RecoverFromInvalidMessage(frame.bytes, frame.length) != B_NO_ERROR)
               return InputFailed(total, appendedMessage);
            frame.position = -1;  // the frame is dropped
            return total;
         }
         if (receipt != FRAME_RECEIVED) return InputFailed(total, appendedMessage);
         appendedMessage = true;
         frame.position = -1;
      }
   }
   return total;
}

MessageIOGateway::FrameReceipt MessageIOGateway::ReceiveFrame(const uint8 * frame, uint32 frameSize)
{
   Ref<Message> message = GetMessageFromPool(0);
   if (message() == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("iogateway/MessageIOGateway");
      return FRAME_FAILED;
   }
   const uint32 headerSize = GetHeaderSize();
   if (UnflattenMessage(*message(), frame, frame + headerSize, frameSize - headerSize) != B_NO_ERROR)
      return FRAME_INVALID;
   return (GetIncomingMessageQueue().AddTail(message) == B_NO_ERROR) ? FRAME_RECEIVED : FRAME_FAILED;
}

bool MessageIOGateway::HasBytesToOutput() const
{
   if (IsHosed()) return false;
   return (_sendFrame.position >= 0) || (GetOutgoingMessageQueue().GetNumItems() > 0);
}

status_t MessageIOGateway::FlattenMessage(const Message & message, uint8 * header, uint8 * body) const
{
   const uint8 * bytes;
   uint32 numBytes;
   if (message.GetPreflattenedBytes(bytes, numBytes))
   {
      if (numBytes == 0) return B_ERROR;  // nothing was put in it: skipped
      memcpy(body, bytes, numBytes);
      WriteLE32(header, numBytes);
   }
   // The body's size comes from writing it: the message is not walked a second time to size it.
   else WriteLE32(header, message.FlattenAndSize(body));
   WriteLE32(header + 4, _encoding);
   return B_NO_ERROR;
}

status_t MessageIOGateway::UnflattenMessage(
   Message & message, const uint8 * header, const uint8 * body, uint32 bodySize) const
{
   if ((ReadLE32(header) != bodySize) || (ReadLE32(header + 4) != _encoding)) return B_ERROR;
   return message.Unflatten(body, bodySize);
}

uint32 MessageIOGateway::GetHeaderSize() const
{
   return MESSAGE_FRAME_HEADER_SIZE;
}

status_t MessageIOGateway::GetBodySize(const uint8 * header, uint32 & outBodySize) const
{
   if (ReadLE32(header + 4) != _encoding) return B_ERROR;
   outBodySize = ReadLE32(header);
   return B_NO_ERROR;
}

status_t MessageIOGateway::RecoverFromInvalidHeader(const uint8 * /*header*/, uint32 & /*size*/) const
{
   return B_ERROR;
}

status_t MessageIOGateway::RecoverFromInvalidMessage(const uint8 * /*frame*/, uint32 /*frameSize*/) const
{
   return B_ERROR;
}

}  // namespace norvex
