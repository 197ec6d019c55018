/*
 * Keeps one flattened message in a heap area the object owns and reuses. Both setters replace the
 * contents, allocate only when the area is too small, and update what to match; releasing returns
 * to the empty state. The factory copies a writer's last message through the same setter.
 */
#include "norvex/iogateway/PreflattenedMessage.h"

#include <new>
#include <string.h>

#include "norvex/log/SysLog.h"

namespace norvex {

PreflattenedMessage::PreflattenedMessage() : _bytes(nullptr), _numBytes(0), _areaSize(0) {}

PreflattenedMessage::~PreflattenedMessage()
{
   delete[] _bytes;
}

// The area a new copy of numBytes bytes gets: the next power of two (at least 64 bytes), or
// just numBytes beyond 2 GiB.
static uint32 AreaSizeFor(uint32 numBytes)
{
   // Doubling past 2 GiB would wrap size to 0 and the loop would never end.
   if (numBytes > 0x80000000u) return numBytes;
   // 64 bytes get 64, 65 get 128.
   uint32 size = 64;
   while (size < numBytes) size *= 2;
   return size;
}

status_t PreflattenedMessage::SetFlattenedBytes(const uint8 * bytes, uint32 numBytes)
{
   // The minimum keeps both word reads, at offsets 0 and 4, in range.
   if ((numBytes < 12) || (ReadLE32(bytes) != MESSAGE_FORMAT_VERSION)) return B_ERROR;
   if (numBytes <= _areaSize)
   {
      // memmove, since bytes may point into this very area.
      memmove(_bytes, bytes, numBytes);
   }
   else
   {
      const uint32 areaSize = AreaSizeFor(numBytes);
      uint8 * area = new (std::nothrow) uint8[areaSize];
      if (area == nullptr)
      {
         NORVEX_OUT_OF_MEMORY("iogateway/PreflattenedMessage");
         return B_ERROR;
      }
      memcpy(area, bytes, numBytes);
      // Freed only after the allocation succeeded, so the failure return leaves the held message
      // intact.
      delete[] _bytes;
      _bytes = area;
      _areaSize = areaSize;
   }
   _numBytes = numBytes;
   what = ReadLE32(_bytes + 4);
   return B_NO_ERROR;
}

status_t PreflattenedMessage::SetFromMessage(const Message & message)
{
   const uint32 numBytes = message.FlattenedSize();
   if (numBytes > _areaSize)
   {
      // Exactly the size: such a message is typically made once and shared (a broadcast).
      const uint32 areaSize = numBytes;
      uint8 * area = new (std::nothrow) uint8[areaSize];
      if (area == nullptr)
      {
         NORVEX_OUT_OF_MEMORY("iogateway/PreflattenedMessage");
         return B_ERROR;
      }
      // Nothing is carried over, as FlattenAndSize writes the contents afresh.
      delete[] _bytes;
      _bytes = area;
      _areaSize = areaSize;
   }
   _numBytes = message.FlattenAndSize(_bytes);
   what = message.what;
   return B_NO_ERROR;
}

void PreflattenedMessage::ReleaseFlattenedBytes()
{
   delete[] _bytes;
   _bytes = nullptr;
   _numBytes = 0;
   _areaSize = 0;
   what = 0;
}

Ref<Message> NewPreflattenedMessage(const MessageWriter & writer)
{
   const uint8 * bytes = nullptr;
   uint32 numBytes = 0;
   if (writer.GetLastMessage(&bytes, &numBytes) != B_NO_ERROR) return Ref<Message>();
   PreflattenedMessage * message = new (std::nothrow) PreflattenedMessage;
   if (message == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("iogateway/PreflattenedMessage");
      return Ref<Message>();
   }
   // Holds the object from here on, so a failed copy below frees it on return.
   const Ref<Message> ref(message);
   if (message->SetFlattenedBytes(bytes, numBytes) != B_NO_ERROR) return Ref<Message>();
   return ref;
}

}  // namespace norvex
