#include "norvex/iogateway/PreflattenedMessage.h"

#include <new>
#include <string.h>

#include "norvex/log/SysLog.h"

namespace norvex {

PreflattenedMessage::PreflattenedMessage() : _bytes(NULL), _numBytes(0)
{
}

PreflattenedMessage::~PreflattenedMessage()
{
   delete [] _bytes;
}

status_t PreflattenedMessage::SetFlattenedBytes(const uint8 * bytes, uint32 numBytes)
{
   if ((numBytes < 12) || (ReadLE32(bytes) != MESSAGE_FORMAT_VERSION)) return B_ERROR;
   uint8 * copy = new (std::nothrow) uint8[numBytes];
   if (copy == NULL)
   {
      NORVEX_OUT_OF_MEMORY("iogateway/PreflattenedMessage");
      return B_ERROR;
   }
   memcpy(copy, bytes, numBytes);
   delete [] _bytes;
   _bytes = copy;
   _numBytes = numBytes;
   what = ReadLE32(bytes + 4);
   return B_NO_ERROR;
}

Ref<Message> NewPreflattenedMessage(const MessageWriter & writer)
{
   const uint8 * bytes = NULL;
   uint32 numBytes = 0;
   if (writer.GetLastMessage(&bytes, &numBytes) != B_NO_ERROR) return Ref<Message>();
   PreflattenedMessage * message = new (std::nothrow) PreflattenedMessage;
   if (message == NULL)
   {
      NORVEX_OUT_OF_MEMORY("iogateway/PreflattenedMessage");
      return Ref<Message>();
   }
   // The reference owns the new message before the copy is tried, so a failed copy frees it on
   // return.
   const Ref<Message> ref(message);
   if (message->SetFlattenedBytes(bytes, numBytes) != B_NO_ERROR) return Ref<Message>();
   return ref;
}

}  // namespace norvex
