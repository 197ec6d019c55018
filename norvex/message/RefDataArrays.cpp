#include "norvex/message/RefDataArrays.h"

#include <stdio.h>

namespace norvex {

// ---- FlatCountableRefDataArray<R> ---------------------------------------------------------
//
// block := [count:uint32] (size:uint32 bytes[size])*     (count: non-null items only)

template <class R> uint32 FlatCountableRefDataArray<R>::FlattenedSize() const
{
   uint32 sum = ShouldWriteNumItems() ? 4 : 0;
   const uint32 n = this->GetNumItems();
   for (uint32 i = 0; i < n; i++)
   {
      const R & item = this->ItemAt(i);
      if (item() != nullptr) sum += 4 + item()->FlattenedSize();
   }
   return sum;
}

template <class R> void FlatCountableRefDataArray<R>::Flatten(uint8 * buffer) const
{
   const uint32 n = this->GetNumItems();
   uint32 offset = 0;
   if (ShouldWriteNumItems())
   {
      uint32 count = 0;
      for (uint32 i = 0; i < n; i++)
         if (this->ItemAt(i)() != nullptr) count++;
      WriteLE32(buffer, count);
      offset = 4;
   }
   for (uint32 i = 0; i < n; i++)
   {
      const R & item = this->ItemAt(i);
      if (item() == nullptr) continue;
      const uint32 itemSize = item()->FlattenedSize();
      WriteLE32(buffer + offset, itemSize);
      offset += 4;
      item()->Flatten(buffer + offset);
      offset += itemSize;
   }
}

template <class R> uint32 FlatCountableRefDataArray<R>::GetItemSize(uint32 index) const
{
   if (index >= this->GetNumItems()) return 0;
   const R & item = this->ItemAt(index);
   return (item() != nullptr) ? item()->FlattenedSize() : 0;
}

uint32 MessageDataArray::FlattenAndSize(uint8 * buffer) const
{
   const uint32 n = GetNumItems();
   uint32 offset = 0;
   for (uint32 i = 0; i < n; i++)
   {
      const Message * msg = ItemAt(i)();
      if (msg == nullptr) continue;
      const uint32 itemSize = msg->FlattenAndSize(buffer + offset + 4);
      WriteLE32(buffer + offset, itemSize);
      offset += 4 + itemSize;
   }
   return offset;
}

uint32 MessageDataArray::FlattenEntry(uint8 * buffer) const
{
   return WriteEntryHead(buffer, TYPE_MESSAGE, MessageDataArray::FlattenAndSize(buffer + 8));
}

uint32 MessageDataArray::FlattenedEntrySize() const
{
   // As FlattenedSize: no count word, and each nested message sized by its own FlattenedSize.
   uint32 sum = 8;
   const uint32 n = GetNumItems();
   for (uint32 i = 0; i < n; i++)
   {
      const Message * msg = ItemAt(i)();
      if (msg != nullptr) sum += 4 + msg->FlattenedSize();
   }
   return sum;
}

template class FlatCountableRefDataArray<Ref<FlatCountable>>;
template class FlatCountableRefDataArray<Ref<Message>>;

// ---- ByteBufferDataArray ------------------------------------------------------------------

status_t ByteBufferDataArray::Unflatten(const uint8 * buffer, uint32 numBytes)
{
   Clear();
   if (numBytes < 4) return B_ERROR;
   const uint32 count = ReadLE32(buffer);
   uint32 offset = 4;
   // The count is not trusted for any reservation: each item needs its own 4-byte size word,
   // so the loop ends at the bytes' end whatever the count claims.
   for (uint32 i = 0; i < count; i++)
   {
      if (numBytes - offset < 4) return B_ERROR;
      const uint32 itemSize = ReadLE32(buffer + offset);
      offset += 4;
      if (itemSize > numBytes - offset) return B_ERROR;
      Ref<ByteBuffer> buf = GetByteBufferFromPool(itemSize, buffer + offset, true);
      if (buf() == nullptr) return B_ERROR;
      Ref<FlatCountable> item(buf(), buf.GetItemRecycler(), buf.IsRefCounting());
      if (_data.AddTailMoved(item) != B_NO_ERROR) return B_ERROR;
      offset += itemSize;
   }
   return B_NO_ERROR;
}

AbstractDataArray * ByteBufferDataArray::Clone() const
{
   return CloneDataArray(*this, new (std::nothrow) ByteBufferDataArray(_typeCode));
}

// The most bytes of one item that a print shows.
static const uint32 MAX_BYTES_SHOWN = 10;

void ByteBufferDataArray::PrintToStream(bool /*recurse*/, int32 indentLevel) const
{
   const uint32 n = GetNumItems();
   for (uint32 i = 0; i < n; i++)
   {
      DoIndents(IndentBlanks(indentLevel));
      printf("    %lu. ", static_cast<unsigned long>(i));

      // A ByteBuffer shows its own bytes; any other object shows its flattened bytes.
      const FlatCountable * item = ItemAt(i)();
      const ByteBuffer * shown = nullptr;
      ByteBuffer flattened;
      if (item != nullptr)
      {
         shown = dynamic_cast<const ByteBuffer *>(item);
         if (shown == nullptr)
         {
            if ((flattened.SetNumBytes(item->FlattenedSize(), false) == B_NO_ERROR) &&
               (flattened.GetBuffer() != nullptr))
            {
               item->Flatten(flattened.GetBuffer());
               shown = &flattened;
            }
         }
      }

      if (shown == nullptr) printf("[NULL]");
      else
      {
         const uint32 numBytes = shown->GetNumBytes();
         printf("[flattenedSize=%lu] ", static_cast<unsigned long>(numBytes));
         if (numBytes > 0)
         {
            const uint8 * bytes = shown->GetBuffer();
            const uint32 m = norvexMin(numBytes, MAX_BYTES_SHOWN);
            printf("[");
            for (uint32 j = 0; j < m; j++)
               printf("%02x%s", static_cast<unsigned int>(bytes[j]), (j < m - 1) ? " " : "");
            if (numBytes > MAX_BYTES_SHOWN) printf(" ...");
            printf("]");
         }
      }
      printf("\n");
   }
}

// ---- MessageDataArray ---------------------------------------------------------------------

bool MessageDataArray::IsReusable(const Ref<Message> & ref)
{
   return (ref() != nullptr) && (ref.IsRefCounting()) && (ref.GetItemRecycler() == &GetMessagePool()) &&
      (ref()->GetRefCount() == 1);
}

bool MessageDataArray::ClearForRefill()
{
   Ref<Message> * first = _data.GetItemPointer(0);
   if ((first != nullptr) && (IsReusable(*first))) _kept.SwapContents(*first);
   return ClearToNew();
}

bool MessageDataArray::RefillInPlace(const uint8 * buffer, uint32 numBytes, status_t & result)
{
   // The array as ClearForRefill leaves it, one message kept and nothing else, is an array in
   // its inline slots holding that message: exactly this one, still in its slot. A block of
   // exactly one message is read into it as Unflatten reads its first message into the kept one.
   if ((GetNumItems() != 1) || (numBytes < 4) || (ReadLE32(buffer) != numBytes - 4) || (_kept() != nullptr))
      return false;
   Ref<Message> & only = *_data.GetItemPointer(0);
   if (!IsReusable(only) || (!FitsInlineSlots())) return false;
   Message * msg = only();
   msg->what = 0;
   result = msg->Unflatten(buffer + 4, numBytes - 4);
   return true;
}

status_t MessageDataArray::Unflatten(const uint8 * buffer, uint32 numBytes)
{
   // Whatever ClearForRefill kept is read into below or released on the way out.
   Ref<Message> kept;
   kept.SwapContents(_kept);
   Clear();
   uint32 offset = 0;
   while (offset < numBytes)
   {
      if (numBytes - offset < 4) return B_ERROR;
      const uint32 msgSize = ReadLE32(buffer + offset);
      offset += 4;
      if (msgSize > numBytes - offset) return B_ERROR;
      // The kept message is as one from the pool: nobody else sees it, and its read below
      // replaces its fields and what code.
      Ref<Message> msg;
      if (kept() != nullptr)
      {
         msg.SwapContents(kept);
         msg()->what = 0;
      }
      else
      {
         Ref<Message> fresh = GetMessageFromPool(0);
         msg.SwapContents(fresh);
      }
      if (msg() == nullptr) return B_ERROR;
      if (msg()->Unflatten(buffer + offset, msgSize) != B_NO_ERROR) return B_ERROR;
      if (_data.AddTailMoved(msg) != B_NO_ERROR) return B_ERROR;  // no count up and down
      offset += msgSize;
   }
   return B_NO_ERROR;
}

AbstractDataArray * MessageDataArray::Clone() const
{
   return CloneDataArray(*this, new (std::nothrow) MessageDataArray);
}

void MessageDataArray::PrintToStream(bool recurse, int32 indentLevel) const
{
   const uint32 n = GetNumItems();
   for (uint32 i = 0; i < n; i++)
   {
      DoIndents(IndentBlanks(indentLevel));
      printf("    %lu. ", static_cast<unsigned long>(i));
      const void * data;
      if (FindDataItem(i, &data) != B_NO_ERROR)
      {
         printf("[<Error!>]\n");
         continue;
      }
      const Message * msg = static_cast<const Ref<Message> *>(data)->GetItemPointer();
      if (msg == nullptr)
      {
         printf("[NULL]\n");
         continue;
      }
      char whatText[5];
      TypeCodeToText(msg->what, whatText);
      printf("[what='%s' (%li/0x%lx), flattenedSize=%lu, numFields=%lu]\n", whatText,
         static_cast<long>(static_cast<int32>(msg->what)), static_cast<unsigned long>(msg->what),
         static_cast<unsigned long>(GetItemSize(i)), static_cast<unsigned long>(msg->CountNames(TYPE_ANY)));
      if (recurse) msg->PrintToStream(recurse, indentLevel + 3);
   }
}

// ---- TagDataArray -------------------------------------------------------------------------

void TagDataArray::Flatten(uint8 *) const
{
   NORVEX_ASSERTION_FAILED(
      "message/RefDataArrays", "norvex::Message::TagDataArray:Flatten()  This method should never be called!");
}

status_t TagDataArray::Unflatten(const uint8 *, uint32)
{
   Clear();
   return B_ERROR;
}

AbstractDataArray * TagDataArray::Clone() const
{
   return CloneDataArray(*this, new (std::nothrow) TagDataArray);
}

void TagDataArray::PrintToStream(bool /*recurse*/, int32 indentLevel) const
{
   const uint32 n = GetNumItems();
   for (uint32 i = 0; i < n; i++)
   {
      DoIndents(IndentBlanks(indentLevel));
      printf("    %lu. %p\n", static_cast<unsigned long>(i), static_cast<const void *>(ItemAt(i)()));
   }
}

}  // namespace norvex
