// PreflattenedMessage: a message that travels as bytes flattened beforehand (by a MessageWriter,
// typically), so that a gateway sends those bytes as the body of its frame, in order among the
// ordinary messages of its outgoing queue, without a Message ever holding the fields.
//
// It is a Message only so that it can wait in that queue: to everything but MessageIOGateway
// (which recognises it through GetPreflattenedBytes when it sizes and writes a frame) it is an
// empty message with the what
// code of its bytes. Copying it, nesting it in another message, flattening or printing it see
// that empty message, never the bytes; a gateway subclass that replaces FlattenMessage must
// recognise it itself.
//
// Threads: like a Message, one thread at a time; it may be handed to a gateway of another
// thread once its bytes are set.
#ifndef NORVEX_IOGATEWAY_PREFLATTENEDMESSAGE_H
#define NORVEX_IOGATEWAY_PREFLATTENEDMESSAGE_H

#include "norvex/message/Message.h"
#include "norvex/message/MessageWriter.h"

namespace norvex {

class PreflattenedMessage : public Message {
public:
   // No bytes yet: a gateway skips it.
   PreflattenedMessage();
   ~PreflattenedMessage() override;

   // Holds a copy of the numBytes bytes at bytes, which the caller vouches are one flattened
   // message (such as a MessageWriter's); what takes its what code. -1 when fewer than 12
   // bytes are given or the version word is not MESSAGE_FORMAT_VERSION, or on out of memory
   // (reported); the message is then as it was. The copy goes into the area the message holds
   // already when the bytes fit it, so that a message kept in a pool carries message after
   // message without allocating; otherwise into a new area of the next power of two, which
   // bytes of about the same size will fit next time. The area is kept until
   // ReleaseFlattenedBytes or the message goes: whoever pools these bounds what they keep.
   status_t SetFlattenedBytes(const uint8 * bytes, uint32 numBytes);

   // Holds message flattened (flattened once, straight into the area, which is made exactly
   // that size when the one held is smaller; the message itself is not kept): what takes its
   // what code. -1 on out of memory (reported); the message is then
   // as it was.
   status_t SetFromMessage(const Message & message);

   // The bytes held (null and 0 before any were set).
   const uint8 * GetFlattenedBytes() const { return _bytes; }
   uint32 GetNumFlattenedBytes() const { return _numBytes; }

   // True, with the bytes held (null and 0 before any were set).
   bool GetPreflattenedBytes(const uint8 *& outBytes, uint32 & outNumBytes) const override
   {
      outBytes = _bytes;
      outNumBytes = _numBytes;
      return true;
   }

   // The size of the area that holds them (0 without one).
   uint32 GetAreaSize() const { return _areaSize; }

   // Drops the bytes and frees their area: the message is as new, and a gateway skips it.
   void ReleaseFlattenedBytes();

private:
   PreflattenedMessage(const PreflattenedMessage &);
   PreflattenedMessage & operator=(const PreflattenedMessage &);

   uint8 * _bytes;
   uint32 _numBytes;
   uint32 _areaSize;
};

// A new PreflattenedMessage holding a copy of the message the writer last finished (its body,
// without a frame header), for AddOutgoingMessage. Null when the writer has finished none or
// memory runs out (reported).
Ref<Message> NewPreflattenedMessage(const MessageWriter & writer);

}  // namespace norvex

#endif
