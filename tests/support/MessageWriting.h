// Writes a Message's fields with a MessageWriter, value by value in field order, as a program
// that builds its message with the writer instead would: the bytes must then be the Message's
// Flatten. Pointer and tag fields, which Flatten leaves out, are left out. Header only; one
// thread.
#ifndef NORVEX_TESTS_MESSAGEWRITING_H
#define NORVEX_TESTS_MESSAGEWRITING_H

#include <string>
#include <vector>

#include "norvex/message/Message.h"
#include "norvex/message/MessageWriter.h"
#include "norvex/util/ByteBuffer.h"

namespace testsupport {

// -1 as soon as the writer refuses a call.
inline norvex::status_t WriteMessageFields(norvex::MessageWriter & w, const norvex::Message & m)
{
   using namespace norvex;
   MessageFieldNameIterator it = m.GetFieldNameIterator(TYPE_ANY);
   for (const char * name = it.GetNextFieldName(); name != nullptr; name = it.GetNextFieldName())
   {
      const AbstractDataArray * a = m.GetArray(name, TYPE_ANY);
      const uint32 type = a->TypeCode();
      if (!a->IsFlattenable()) continue;
      if (a->GetNumItems() == 0)
      {
         if (w.AddEmptyField(name, type) != B_NO_ERROR) return B_ERROR;
         continue;
      }
      for (uint32 i = 0; i < a->GetNumItems(); i++)
      {
         const void * item = nullptr;
         if (a->FindDataItem(i, &item) != B_NO_ERROR) return B_ERROR;
         status_t r = B_ERROR;
         switch (type)
         {
            case TYPE_BOOL: r = w.AddBool(name, *static_cast<const bool *>(item)); break;
            case TYPE_INT8: r = w.AddInt8(name, *static_cast<const int8 *>(item)); break;
            case TYPE_INT16: r = w.AddInt16(name, *static_cast<const int16 *>(item)); break;
            case TYPE_INT32: r = w.AddInt32(name, *static_cast<const int32 *>(item)); break;
            case TYPE_INT64: r = w.AddInt64(name, *static_cast<const int64 *>(item)); break;
            case TYPE_FLOAT: r = w.AddFloat(name, *static_cast<const float *>(item)); break;
            case TYPE_DOUBLE: r = w.AddDouble(name, *static_cast<const double *>(item)); break;
            case TYPE_POINT: r = w.AddPoint(name, *static_cast<const Point *>(item)); break;
            case TYPE_RECT: r = w.AddRect(name, *static_cast<const Rect *>(item)); break;
            case TYPE_STRING: r = w.AddString(name, *static_cast<const String *>(item)); break;
            case TYPE_MESSAGE: {
               const Message * nested = static_cast<const Ref<Message> *>(item)->GetItemPointer();
               if ((nested != nullptr) && (w.BeginMessage(name, nested->what) == B_NO_ERROR) &&
                  (WriteMessageFields(w, *nested) == B_NO_ERROR))
               {
                  r = w.EndMessage();
               }
               break;
            }
            default: {
               // A byte-buffer item: its flattened bytes, as the array writes them (in storage
               // the failing allocator leaves alone).
               const FlatCountable * object = static_cast<const Ref<FlatCountable> *>(item)->GetItemPointer();
               if (object == nullptr) return B_ERROR;
               std::vector<uint8> bytes(object->FlattenedSize());
               if (!bytes.empty()) object->Flatten(bytes.data());
               r = w.AddData(name, type, bytes.data(), (uint32) bytes.size());
               break;
            }
         }
         if (r != B_NO_ERROR) return B_ERROR;
      }
   }
   return B_NO_ERROR;
}

// The message's bytes as the writer writes them, or an empty string when it refuses a call.
inline std::string WrittenBytes(norvex::MessageWriter & w, const norvex::Message & m)
{
   w.Clear();
   if ((w.StartMessage(m.what) != norvex::B_NO_ERROR) || (WriteMessageFields(w, m) != norvex::B_NO_ERROR) ||
      (w.Finish() != norvex::B_NO_ERROR))
   {
      return std::string();
   }
   return std::string(reinterpret_cast<const char *>(w.GetBytes()), w.GetNumBytes());
}

}  // namespace testsupport

#endif
