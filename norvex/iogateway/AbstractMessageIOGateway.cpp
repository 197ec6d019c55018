#include "norvex/iogateway/AbstractMessageIOGateway.h"

#include <new>
#include <string.h>

#include "norvex/log/SysLog.h"

namespace norvex {

AbstractMessageIOGateway::AbstractMessageIOGateway()
   : _outgoingMessages(3), _incomingMessages(3), _hosed(false), _flushOnEmpty(true)
{}

// The members go in reverse order of declaration: the stream's reference first, then the
// queued messages, then the bases.
AbstractMessageIOGateway::~AbstractMessageIOGateway() {}

bool AbstractMessageIOGateway::IsReadyForInput() const
{
   return true;
}

uint64 AbstractMessageIOGateway::GetOutputStallLimit() const
{
   return _dataIO() ? _dataIO()->GetOutputStallLimit() : NORVEX_TIME_NEVER;
}

void AbstractMessageIOGateway::Shutdown()
{
   if (_dataIO()) _dataIO()->Shutdown();
}

status_t AbstractMessageIOGateway::AddOutgoingMessage(const Ref<Message> & message)
{
   if (_hosed) return B_ERROR;
   return _outgoingMessages.AddTail(message);
}

status_t AbstractMessageIOGateway::GetNextIncomingMessage(Ref<Message> & outMessage)
{
   return _incomingMessages.RemoveHead(outMessage);
}

status_t AbstractMessageIOGateway::EnsureBufferSize(
   uint8 ** buffer, uint32 * capacity, uint32 desiredSize, uint32 copySize)
{
   if ((*buffer != nullptr) && (*capacity >= desiredSize)) return B_NO_ERROR;

   // Exactly the size asked for: callers that want growth room ask for it themselves.
   uint8 * area = new (std::nothrow) uint8[desiredSize];
   if (area == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("iogateway/AbstractMessageIOGateway");
      return B_ERROR;
   }
   if (copySize > 0) memcpy(area, *buffer, copySize);
   delete[] * buffer;
   *buffer = area;
   *capacity = desiredSize;
   return B_NO_ERROR;
}

}  // namespace norvex
