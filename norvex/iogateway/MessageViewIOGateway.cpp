/*
 * Diverts each incoming frame's body to a receiver as a view, or leaves the frame to the base
 * class when none is set; header, body and receiver must accept it, in that order.
 */
#include "norvex/iogateway/MessageViewIOGateway.h"

namespace norvex {

MessageViewIOGateway::MessageViewIOGateway(MessageViewReceiver * receiver, int32 encoding)
   : MessageIOGateway(encoding), _receiver(receiver)
{}

MessageViewIOGateway::~MessageViewIOGateway() {}

MessageIOGateway::FrameReceipt MessageViewIOGateway::ReceiveFrame(const uint8 * frame, uint32 frameSize)
{
   if (_receiver == nullptr) return MessageIOGateway::ReceiveFrame(frame, frameSize);
   const uint32 headerSize = GetHeaderSize();
   // Unsigned: a frame shorter than its header would wrap this.
   const uint32 bodySize = frameSize - headerSize;
   // The checks UnflattenMessage makes of the header before it reads the body.
   if ((ReadLE32(frame) != bodySize) || (ReadLE32(frame + 4) != GetEncoding())) return FRAME_INVALID;
   MessageView view;
   if (_reader.Read(frame + headerSize, bodySize, view) != B_NO_ERROR) return FRAME_INVALID;
   return (_receiver->MessageViewReceived(view) == B_NO_ERROR) ? FRAME_RECEIVED : FRAME_INVALID;
}

}  // namespace norvex
