#include "norvex/server/MessageCost.h"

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

// The same for a view.
static bool AddFieldsAndItems(const MessageView & view, uint32 stopAbove, uint64 & total)
{
   MessageViewFieldIterator it = view.GetFieldIterator();
   MessageViewField field;
   while (it.GetNextField(field) == B_NO_ERROR)
   {
      const uint32 count = field.GetNumItems();
      total += 1 + (uint64) count;
      if (total > stopAbove) return false;
      if (field.GetTypeCode() != TYPE_MESSAGE) continue;
      for (uint32 i = 0; i < count; i++)
      {
         MessageView nested;
         if ((field.GetMessage(i, nested) == B_NO_ERROR) && (!AddFieldsAndItems(nested, stopAbove, total)))
            return false;
      }
   }
   return true;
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
