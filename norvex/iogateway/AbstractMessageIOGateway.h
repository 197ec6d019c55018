// AbstractMessageIOGateway: the base of every gateway, an object that sits on one byte stream
// and turns it into two queues of messages.
//
// The owner queues outgoing messages with AddOutgoingMessage and calls DoOutput when the stream
// can take bytes; it calls DoInput when the stream has bytes and then takes the complete
// messages with GetNextIncomingMessage. How messages become bytes and back is the subclass's
// business (MessageIOGateway frames them). This base holds the two queues of counted message
// references, the shared stream, the hosed flag that marks a gateway broken for good, the
// flush-on-empty setting, and a buffer-growing routine for subclasses.
//
// Threads: no locking; a gateway, its stream and its queues belong to one thread at a time.
#ifndef NORVEX_IOGATEWAY_ABSTRACTMESSAGEIOGATEWAY_H
#define NORVEX_IOGATEWAY_ABSTRACTMESSAGEIOGATEWAY_H

#include "norvex/io/DataIO.h"
#include "norvex/message/Message.h"
#include "norvex/support/Types.h"
#include "norvex/util/PulseNode.h"
#include "norvex/util/Queue.h"
#include "norvex/util/RefCount.h"

namespace norvex {

class AbstractMessageIOGateway : public RefCountable, public PulseNode {
public:
   // Not hosed, flush-on-empty on, no stream, both queues empty.
   AbstractMessageIOGateway();

   // Releases the stream, then the references in both queues.
   ~AbstractMessageIOGateway() override;

   // Moves at most maxBytes bytes of queued outgoing messages to the stream (all ones: no
   // limit). Returns the bytes written, or -1 when the gateway is or becomes hosed.
   virtual int32 DoOutput(uint32 maxBytes = NORVEX_NO_LIMIT) = 0;

   // Reads at most maxBytes bytes from the stream (all ones: no limit) and appends every
   // message that becomes complete to the incoming queue. Returns the bytes read, or -1 when
   // the gateway is hosed.
   virtual int32 DoInput(uint32 maxBytes = NORVEX_NO_LIMIT) = 0;

   // Whether the owner should offer input; this base always says yes.
   virtual bool IsReadyForInput() const;

   // Whether DoOutput would have anything to write.
   virtual bool HasBytesToOutput() const = 0;

   // The stream's stall limit in microseconds, or all ones (no limit) without a stream.
   virtual uint64 GetOutputStallLimit() const;

   // Shuts the stream down (the reference is kept); nothing without a stream.
   virtual void Shutdown();

   // Queues message for sending; a null reference is accepted and skipped when sending.
   // -1 when hosed (nothing queued) or when the queue cannot grow.
   status_t AddOutgoingMessage(const Ref<Message> & message);

   // Moves the first incoming message into outMessage; -1 and outMessage untouched when there
   // is none.
   status_t GetNextIncomingMessage(Ref<Message> & outMessage);

   bool HasIncomingMessagesReady() const { return _incomingMessages.GetNumItems() > 0; }

   // The gateway now holds dataIO; the reference to the previous stream is released.
   void SetDataIO(Ref<DataIO> dataIO) { _dataIO = dataIO; }

   // The held stream, or null.
   DataIO * GetDataIO() const { return _dataIO(); }

   Queue<Ref<Message>> & GetOutgoingMessageQueue() { return _outgoingMessages; }
   const Queue<Ref<Message>> & GetOutgoingMessageQueue() const { return _outgoingMessages; }
   Queue<Ref<Message>> & GetIncomingMessageQueue() { return _incomingMessages; }

   // When on, DoOutput asks the stream to flush once it has written bytes and found the
   // outgoing queue empty.
   void SetFlushOnEmpty(bool enabled) { _flushOnEmpty = enabled; }
   bool GetFlushOnEmpty() const { return _flushOnEmpty; }

   // True once the gateway has failed; it never recovers.
   bool IsHosed() const { return _hosed; }

protected:
   // Marks the gateway failed for good.
   void SetHosed() { _hosed = true; }

   // Makes *buffer point to at least desiredSize bytes. When it must grow, it allocates exactly
   // desiredSize bytes, copies the first copySize bytes of the old area (the caller guarantees
   // the old area holds them), frees the old area and updates *buffer and *capacity. Returns 0,
   // or -1 on out of memory with *buffer and *capacity unchanged. Areas are freed with
   // delete [].
   status_t EnsureBufferSize(uint8 ** buffer, uint32 * capacity, uint32 desiredSize, uint32 copySize);

private:
   AbstractMessageIOGateway(const AbstractMessageIOGateway &);
   AbstractMessageIOGateway & operator=(const AbstractMessageIOGateway &);

   Queue<Ref<Message>> _outgoingMessages;
   Queue<Ref<Message>> _incomingMessages;
   Ref<DataIO> _dataIO;
   bool _hosed;
   bool _flushOnEmpty;
};

}  // namespace norvex

#endif
