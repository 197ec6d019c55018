#include "norvex/server/MessageCost.h"

#include "norvex/support/ByteOrder.h"
#include "norvex/support/TypeCodes.h"

namespace norvex {

// Adds message's count to total; false once total has passed stopAbove.
static bool AddFieldsAndItems(const Message & message, uint32 stopAbove, uint64 & total)
{
   MessageFieldNameIterator it = message.GetFieldNameIterator(TYPE_ANY);
   const char * name;
   while ((name = it.GetNextFieldName()) != nullptr)
   {
      uint32 type = 0, count = 0;
      const String fieldName(name);
      if (message.GetInfo(fieldName, &type, &count) != B_NO_ERROR) continue;
      total += 1 + (uint64) count;
      if (total > stopAbove) return false;
      if (type != TYPE_MESSAGE) continue;
      for (uint32 i = 0; i < count; i++)
      {
         Ref<Message> nested;
         if ((message.FindMessage(fieldName, i, nested) == B_NO_ERROR) && (nested() != nullptr) &&
            (!AddFieldsAndItems(*nested(), stopAbove, total)))
         {
            return false;
         }
      }
   }
   return true;
}

// The bytes of one value of a fixed-size type on the wire, or 0 for the other types.
static uint32 WireElementSize(uint32 typeCode)
{
   switch (typeCode)
   {
      case TYPE_BOOL:
      case TYPE_INT8: return 1;
      case TYPE_INT16: return 2;
      case TYPE_INT32:
      case TYPE_FLOAT: return 4;
      case TYPE_INT64:
      case TYPE_DOUBLE:
      case TYPE_POINT: return 8;
      case TYPE_RECT: return 16;
      default: return 0;
   }
}

// The same for the bytes a view shows, entry by entry: Unflatten builds the values of every
// entry, a repeated name's earlier and later ones too (each replaces the one before), so each
// entry counts, though the view shows only one field for the name. The reader has checked the
// bytes (message/MessageView.cpp gives the grammar), so every size read here lies inside them.
static bool AddEntriesAndItems(const uint8 * bytes, uint32 stopAbove, uint64 & total)
{
   const uint32 numEntries = ReadLE32(bytes + 8);
   const uint8 * entry = bytes + 12;
   for (uint32 e = 0; e < numEntries; e++)
   {
      const uint8 * typeAt = entry + 4 + ReadLE32(entry);
      const uint32 typeCode = ReadLE32(typeAt);
      const uint32 dataSize = ReadLE32(typeAt + 4);
      const uint8 * data = typeAt + 8;
      entry = data + dataSize;

      // Counted as the Message walk counts (the entry and its values, then what the nested
      // messages hold), so both stop at the same point.
      const uint32 elementSize = WireElementSize(typeCode);
      uint64 count = 0;
      if (typeCode == TYPE_MESSAGE)
      {
         for (uint32 offset = 0; offset < dataSize; offset += 4 + ReadLE32(data + offset)) count++;
      }
      else if (elementSize > 0) count = dataSize / elementSize;
      else count = (dataSize >= 4) ? ReadLE32(data) : 0;  // strings and raw items: the count word
      total += 1 + count;
      if (total > stopAbove) return false;
      if (typeCode != TYPE_MESSAGE) continue;
      for (uint32 offset = 0; offset < dataSize; offset += 4 + ReadLE32(data + offset))
      {
         if (!AddEntriesAndItems(data + offset + 4, stopAbove, total)) return false;
      }
   }
   return true;
}

static bool AddFieldsAndItems(const MessageView & view, uint32 stopAbove, uint64 & total)
{
   return (view.GetBytes() == nullptr) || AddEntriesAndItems(view.GetBytes(), stopAbove, total);
}

template <class M> static uint32 CountOf(const M & message, uint32 stopAbove)
{
   uint64 total = 0;
   (void) AddFieldsAndItems(message, stopAbove, total);
   return (total > NORVEX_NO_LIMIT) ? NORVEX_NO_LIMIT : (uint32) total;
}

uint32 CountFieldsAndItems(const Message & message, uint32 stopAbove)
{
   return CountOf(message, stopAbove);
}

uint32 CountFieldsAndItems(const MessageView & view, uint32 stopAbove)
{
   return CountOf(view, stopAbove);
}

}  // namespace norvex
