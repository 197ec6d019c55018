#include "programs/nodeserver/ResultPools.h"

#include <new>

#include "norvex/iogateway/PreflattenedMessage.h"
#include "norvex/message/MessageView.h"
#include "norvex/util/ObjectPool.h"

namespace norvex {

// A message whose area has grown past the bound gives it up as it goes back to the pool.
static void TrimResultMessage(PreflattenedMessage * message, void * /*cookie*/)
{
   if (message->GetAreaSize() > RESULT_POOL_MAX_AREA_BYTES) message->ReleaseFlattenedBytes();
}

// Each pool is built in storage of its own on first use and never destroyed (see the header).
static ObjectPool<MessageWriter> & WriterPool()
{
   alignas(ObjectPool<MessageWriter>) static unsigned char storage[sizeof(ObjectPool<MessageWriter>)];
   static ObjectPool<MessageWriter> * const pool = new (storage) ObjectPool<MessageWriter>(RESULT_POOL_IDLE_WRITERS);
   return *pool;
}

static ObjectPool<PreflattenedMessage> & MessagePool()
{
   alignas(ObjectPool<PreflattenedMessage>) static unsigned char storage[sizeof(ObjectPool<PreflattenedMessage>)];
   static ObjectPool<PreflattenedMessage> * const pool =
      new (storage) ObjectPool<PreflattenedMessage>(RESULT_POOL_IDLE_MESSAGES, TrimResultMessage);
   return *pool;
}

MessageWriter * ObtainResultWriter()
{
   return WriterPool().ObtainObject();  // reports running out of memory itself
}

void ReleaseResultWriter(MessageWriter * writer)
{
   if (writer == nullptr) return;
   if (writer->GetScratchBytes() > RESULT_POOL_MAX_WRITER_BYTES)
   {
      delete writer;
      return;
   }
   writer->Clear();
   WriterPool().ReleaseObject(writer);
}

Ref<Message> NewResultMessage(const MessageWriter & writer)
{
   const uint8 * bytes = nullptr;
   uint32 numBytes = 0;
   if (writer.GetLastMessage(&bytes, &numBytes) != B_NO_ERROR) return Ref<Message>();
   return NewResultMessage(bytes, numBytes);
}

Ref<Message> NewResultMessage(const uint8 * bytes, uint32 numBytes)
{
   ObjectPool<PreflattenedMessage> & pool = MessagePool();
   PreflattenedMessage * message = pool.ObtainObject();
   if (message == nullptr) return Ref<Message>();
   const Ref<Message> ref(message, &pool);
   if (message->SetFlattenedBytes(bytes, numBytes) != B_NO_ERROR) return Ref<Message>();
   return ref;
}

status_t CopyViewFields(MessageWriter & writer, const MessageView & view)
{
   MessageViewFieldIterator it = view.GetFieldIterator();
   MessageViewField field;
   while (it.GetNextField(field) == B_NO_ERROR)
   {
      const MessageFieldName name(field.GetName());
      const uint32 type = field.GetTypeCode();
      const uint32 count = field.GetNumItems();
      if ((count == 0) && (writer.AddEmptyField(name, type) != B_NO_ERROR)) return B_ERROR;
      for (uint32 i = 0; i < count; i++)
      {
         status_t r = B_ERROR;
         switch (type)
         {
            case TYPE_BOOL: {
               bool v;
               r = (field.GetBool(i, v) == B_NO_ERROR) ? writer.AddBool(name, v) : B_ERROR;
               break;
            }
            case TYPE_INT8: {
               int8 v;
               r = (field.GetInt8(i, v) == B_NO_ERROR) ? writer.AddInt8(name, v) : B_ERROR;
               break;
            }
            case TYPE_INT16: {
               int16 v;
               r = (field.GetInt16(i, v) == B_NO_ERROR) ? writer.AddInt16(name, v) : B_ERROR;
               break;
            }
            case TYPE_INT32: {
               int32 v;
               r = (field.GetInt32(i, v) == B_NO_ERROR) ? writer.AddInt32(name, v) : B_ERROR;
               break;
            }
            case TYPE_INT64: {
               int64 v;
               r = (field.GetInt64(i, v) == B_NO_ERROR) ? writer.AddInt64(name, v) : B_ERROR;
               break;
            }
            case TYPE_FLOAT: {
               float v;
               r = (field.GetFloat(i, v) == B_NO_ERROR) ? writer.AddFloat(name, v) : B_ERROR;
               break;
            }
            case TYPE_DOUBLE: {
               double v;
               r = (field.GetDouble(i, v) == B_NO_ERROR) ? writer.AddDouble(name, v) : B_ERROR;
               break;
            }
            case TYPE_POINT: {
               Point v;
               r = (field.GetPoint(i, v) == B_NO_ERROR) ? writer.AddPoint(name, v) : B_ERROR;
               break;
            }
            case TYPE_RECT: {
               Rect v;
               r = (field.GetRect(i, v) == B_NO_ERROR) ? writer.AddRect(name, v) : B_ERROR;
               break;
            }
            case TYPE_STRING: {
               const char * text = nullptr;
               r = (field.GetString(i, &text) == B_NO_ERROR) ? writer.AddString(name, text) : B_ERROR;
               break;
            }
            case TYPE_MESSAGE: {
               MessageView nested;
               if ((field.GetMessage(i, nested) == B_NO_ERROR) &&
                  (writer.BeginMessage(name, nested.GetWhat()) == B_NO_ERROR) &&
                  (CopyViewFields(writer, nested) == B_NO_ERROR))
               {
                  r = writer.EndMessage();
               }
               break;
            }
            default: {  // every other code is kept in byte buffers
               const uint8 * data = nullptr;
               uint32 numBytes = 0;
               r = (field.GetData(i, &data, &numBytes) == B_NO_ERROR) ? writer.AddData(name, type, data, numBytes)
                                                                      : B_ERROR;
               break;
            }
         }
         if (r != B_NO_ERROR) return B_ERROR;
      }
   }
   return B_NO_ERROR;
}

}  // namespace norvex
