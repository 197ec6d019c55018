// MessageViewIOGateway: a MessageIOGateway that hands each received frame's body, as a
// MessageView, to a receiver instead of unflattening it into a Message, so that a program can
// look at every received message as bytes.
//
// The body is checked by the gateway's MessageViewReader, which accepts exactly the bodies
// Message::Unflatten accepts; a frame whose header does not announce its body in this
// gateway's encoding, or whose body the reader refuses, ends the input as such a frame always
// does (RecoverFromInvalidMessage, which refuses, and the gateway is hosed). The view points
// into the gateway's receive area and its reader, valid only during the receiver's call; the
// area and the reader's scratch are kept from frame to frame, so once they have grown to the
// largest frame seen, receiving allocates nothing, and the memory held stays within a small
// multiple of that frame. Without a receiver the gateway queues Messages as MessageIOGateway
// does. Sending is MessageIOGateway's.
//
// Threads: like every gateway, one thread at a time; the receiver is called from DoInput.
#ifndef NORVEX_IOGATEWAY_MESSAGEVIEWIOGATEWAY_H
#define NORVEX_IOGATEWAY_MESSAGEVIEWIOGATEWAY_H

#include "norvex/iogateway/MessageIOGateway.h"
#include "norvex/message/MessageView.h"

namespace norvex {

// Takes the messages a MessageViewIOGateway receives, in the order their frames arrived.
class MessageViewReceiver {
public:
   virtual ~MessageViewReceiver() {}

   // Called from DoInput for each frame whose body the reader accepted; the view and its bytes
   // are valid until the call returns. 0 to go on; -1 treats the frame as one the gateway
   // cannot accept (RecoverFromInvalidMessage decides; the default hoses the gateway).
   virtual status_t MessageViewReceived(const MessageView & message) = 0;
};

class MessageViewIOGateway : public MessageIOGateway {
public:
   // receiver (may be null) is not owned and must outlive its use by DoInput.
   explicit MessageViewIOGateway(MessageViewReceiver * receiver = nullptr, int32 encoding = (int32) ENCODING_DEFAULT);
   ~MessageViewIOGateway() override;

   // The receiver of the frames read from now on; null: they are queued as Messages again.
   void SetMessageViewReceiver(MessageViewReceiver * receiver) { _receiver = receiver; }
   MessageViewReceiver * GetMessageViewReceiver() const { return _receiver; }

   // The reader that checks the bodies (its GetScratchBytes tells what it holds).
   const MessageViewReader & GetMessageViewReader() const { return _reader; }

protected:
   // With a receiver: checks the header as UnflattenMessage does, reads the body with the
   // reader and hands the view to the receiver. Without: MessageIOGateway's.
   FrameReceipt ReceiveFrame(const uint8 * frame, uint32 frameSize) override;

private:
   MessageViewReceiver * _receiver;
   MessageViewReader _reader;
};

}  // namespace norvex

#endif
