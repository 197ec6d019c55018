// MessageIOGateway: the gateway that carries each Message as one frame on a byte stream, an
// 8-byte header (body length, encoding code) followed by the message's flattened bytes.
//
// Each direction keeps one frame area that holds the frame in progress, header first. DoOutput
// flattens a queued message once into the send area and writes it from there over as many
// calls as the stream needs; DoInput reads into the receive area no further than the end of the
// current frame, checks the header, and unflattens each complete body into a pooled message.
// The framing steps are virtual hooks, always reached through the virtual table, so a subclass
// may change the header or the recovery from bad input.
//
// Threads: like every gateway, one thread at a time.
#ifndef NORVEX_IOGATEWAY_MESSAGEIOGATEWAY_H
#define NORVEX_IOGATEWAY_MESSAGEIOGATEWAY_H

#include "norvex/iogateway/AbstractMessageIOGateway.h"

namespace norvex {

// The encoding code of plain flattened messages, 'Enc0'; on the wire 30 63 6E 45.
static const uint32 ENCODING_DEFAULT = 0x456E6330;

// The frame header: body length, then the encoding code, each a little-endian 32-bit word.
static const uint32 MESSAGE_FRAME_HEADER_SIZE = 8;

// The receive area grows with the bytes that actually arrive, never ahead of them by more than
// this much: a header alone cannot make the gateway allocate a large area.
static const uint32 MESSAGE_FRAME_RECEIVE_CHUNK = 64 * 1024;

class MessageIOGateway : public AbstractMessageIOGateway {
public:
   // The gateway accepts only frames whose header carries this encoding code and writes it
   // into every frame it sends.
   explicit MessageIOGateway(int32 encoding = (int32) ENCODING_DEFAULT);

   // Frees both frame areas; the base then releases the stream and the queued messages.
   ~MessageIOGateway() override;

   // Writes queued messages as frames, finishing a partly written frame before any later
   // message; with flush-on-empty, flushes the stream once when it finds the queue empty and
   // has written since the last flush (in this call, or in an earlier one that a byte limit
   // ended just as a frame ended, before it could see the queue empty). Returns the bytes
   // written; -1 when hosed, when the stream's Write fails (hosed then), or when no stream is
   // set while there is something to write (not hosed; nothing is lost).
   int32 DoOutput(uint32 maxBytes = NORVEX_NO_LIMIT) override;

   // Reads frames, never past the end of the current one, and queues each complete message.
   // A read failure or a frame it cannot accept hoses the gateway; the call then returns the
   // bytes read if it queued a message first (the next call returns -1), else -1. -1 without
   // hosing when no stream is set.
   int32 DoInput(uint32 maxBytes = NORVEX_NO_LIMIT) override;

   // False when hosed; else whether a frame is partly written or a message is queued.
   bool HasBytesToOutput() const override;

   // The number of body bytes the message's frame carries: its flattened size.
   virtual uint32 GetFlattenedMessageBodySize(const Message & message) const
   {
      const uint8 * bytes;
      uint32 numBytes;
      return message.GetPreflattenedBytes(bytes, numBytes) ? numBytes : message.FlattenedSize();
   }

   // Writes the header (body length, encoding code) at header and the flattened message at
   // body, which has room for GetFlattenedMessageBodySize(message) bytes. 0, or -1 to have the
   // message skipped. A PreflattenedMessage (iogateway/PreflattenedMessage.h) is written as the
   // bytes it holds, here and in GetFlattenedMessageBodySize.
   virtual status_t FlattenMessage(const Message & message, uint8 * header, uint8 * body) const;

   // Fills message from the bodySize bytes at body; -1 when the header does not announce
   // bodySize bytes in this gateway's encoding or the body does not unflatten.
   virtual status_t UnflattenMessage(
      Message & message, const uint8 * header, const uint8 * body, uint32 bodySize) const;

   // The header size in bytes: 8.
   virtual uint32 GetHeaderSize() const;

   // Stores the body length the header announces; -1 when its encoding code is not this
   // gateway's.
   virtual status_t GetBodySize(const uint8 * header, uint32 & outBodySize) const;

   // Asked about a header that GetBodySize refused; size holds the header size. 0 means the
   // header is dropped and a new one is read; this class refuses (-1), which hoses the gateway.
   virtual status_t RecoverFromInvalidHeader(const uint8 * header, uint32 & size) const;

   // Asked about a complete frame whose body did not unflatten. 0 means the frame is dropped;
   // this class refuses (-1), which hoses the gateway.
   virtual status_t RecoverFromInvalidMessage(const uint8 * frame, uint32 frameSize) const;

   // The encoding code given to the constructor.
   uint32 GetEncoding() const { return _encoding; }

   // The largest body a received frame may announce, in bytes (the header not counted). A
   // header announcing more hoses the gateway as soon as it is read, before any byte of the
   // body is read or buffered. NORVEX_NO_LIMIT, the default, accepts every body a frame can
   // carry (up to 0xFFFFFFF7 bytes). A limit set mid-frame applies from the next header.
   void SetMaxIncomingBodySize(uint32 maxBytes) { _maxIncomingBodySize = maxBytes; }
   uint32 GetMaxIncomingBodySize() const { return _maxIncomingBodySize; }

protected:
   // What became of a complete incoming frame handed to ReceiveFrame.
   enum FrameReceipt {
      FRAME_RECEIVED = 0,  // taken: it counts as a message appended by this DoInput call
      FRAME_INVALID,  // its body is not accepted: RecoverFromInvalidMessage decides
      FRAME_FAILED  // it could not be taken (out of memory): the gateway is hosed
   };

   // Takes the complete frame DoInput has just read: frameSize bytes at frame, the header
   // first. The bytes are the receive area's, valid only during the call. This class
   // unflattens the body into a pooled message (UnflattenMessage) and appends it to the
   // incoming queue; a subclass may hand the bytes elsewhere instead.
   virtual FrameReceipt ReceiveFrame(const uint8 * frame, uint32 frameSize);

private:
   // The frame in progress in one direction. The area is replaced only by a larger one.
   struct FrameBuffer {
      FrameBuffer() : bytes(nullptr), capacity(0), position(-1), length(0) {}

      uint8 * bytes;  // header first, then the body; null until first needed
      uint32 capacity;  // size of bytes
      // -1: no frame in progress; else the bytes of it written or read so far. 64 bits wide
      // because a frame may hold up to 2^32 - 1 bytes.
      int64 position;
      uint32 length;  // the frame's total size; while receiving the header, the header size
   };

   MessageIOGateway(const MessageIOGateway &);
   MessageIOGateway & operator=(const MessageIOGateway &);

   // Hoses the gateway and gives DoInput's result after a failure.
   int32 InputFailed(int32 total, bool appendedMessage);

   FrameBuffer _sendFrame;
   bool _flushOwed;  // bytes were written since the stream was last flushed
   FrameBuffer _receiveFrame;
   uint32 _encoding;
   uint32 _maxIncomingBodySize;
};

}  // namespace norvex

#endif
