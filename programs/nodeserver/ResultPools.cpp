/*
 * Lends writers and messages to sessions from two process-wide pools, copies message views into a
 * writer, and tells whether flattened bytes can be kept as they are. A result is filled in a
 * writer from ObtainResultWriter and closed there, then NewResultMessage copies its bytes into a
 * pooled message, after which the writer can go back. IsPlainFlattenedMessage reads raw bytes
 * without touching either pool; where it says no, CopyViewFields is the way to write the same
 * fields anew.
 */
#include "programs/nodeserver/ResultPools.h"

#include <new>
#include <string.h>

#include "norvex/iogateway/PreflattenedMessage.h"
#include "norvex/message/MessageView.h"
#include "norvex/support/ByteOrder.h"
#include "norvex/support/TypeCodes.h"
#include "norvex/util/ObjectPool.h"

namespace norvex {

// A message whose area has grown past the bound gives it up as it goes back to the pool.
static void TrimResultMessage(PreflattenedMessage * message, void * /*cookie*/)
{
   // An area of exactly 65536 bytes is kept, one byte more is freed, so 16 idle messages hold at
   // most 1 MiB of areas.
   if (message->GetAreaSize() > RESULT_POOL_MAX_AREA_BYTES) message->ReleaseFlattenedBytes();
}

// Each pool is built in storage of its own on first use and never destroyed (see the header).
static ObjectPool<MessageWriter> & WriterPool()
{
   // A raw byte array has no destructor to run at exit, so the pool built in it outlives the other
   // statics. The initialization of the static pointer runs once even when several threads make
   // the first call together.
   alignas(ObjectPool<MessageWriter>) static unsigned char storage[sizeof(ObjectPool<MessageWriter>)];
   static ObjectPool<MessageWriter> * const pool = new (storage) ObjectPool<MessageWriter>(RESULT_POOL_IDLE_WRITERS);
   return *pool;
}

static ObjectPool<PreflattenedMessage> & MessagePool()
{
   alignas(ObjectPool<PreflattenedMessage>) static unsigned char storage[sizeof(ObjectPool<PreflattenedMessage>)];
   // Messages come back whenever their last reference goes, so their size bound has to be a hook
   // of the pool. Writers come back only through ReleaseResultWriter, which checks theirs itself.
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
   // Cleared before the release, because another thread may obtain the writer as soon as the pool
   // has it, and ObtainResultWriter does no clearing.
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
   // The reference takes charge before the bytes are set, so the failure return below sends the
   // message back to the pool without a release of its own.
   const Ref<Message> ref(message, &pool);
   if (message->SetFlattenedBytes(bytes, numBytes) != B_NO_ERROR) return Ref<Message>();
   return ref;
}

// Writes fields only: the caller opens and ends the outer message. A field of three int32 items
// becomes three AddInt32 calls under one name. The first failure stops the copy, with the earlier
// fields already written.
status_t CopyViewFields(MessageWriter & writer, const MessageView & view)
{
   MessageViewFieldIterator it = view.GetFieldIterator();
   MessageViewField field;
   while (it.GetNextField(field) == B_NO_ERROR)
   {
      const MessageFieldName name(field.GetName());
      const uint32 type = field.GetTypeCode();
      const uint32 count = field.GetNumItems();
      // With no items the loop below never runs, so without this call the field's name and type
      // would be lost.
      if ((count == 0) && (writer.AddEmptyField(name, type) != B_NO_ERROR)) return B_ERROR;
      for (uint32 i = 0; i < count; i++)
      {
         // Stays an error unless a case replaces it, which is how a nested message that fails part
         // way is reported.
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
               // Each nesting level recurses once, and BeginMessage refusing a level that is too
               // deep also ends the recursion. EndMessage is reached only after the whole nested
               // copy; on failure the nested message stays open in the writer.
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

// Walks the entries once with at as the cursor, which never passes numBytes. Sizes are therefore
// compared with numBytes - at, which cannot wrap; at + nameSize could: 16 + 0xFFFFFFFF comes to 15
// in 32 bits and would look in range.
bool IsPlainFlattenedMessage(const uint8 * bytes, uint32 numBytes)
{
   // Bounds the arrays on the stack and the search for duplicates, which takes at most 28
   // comparisons for 8 names.
   enum { MAX_NAMES = 8 };
   if ((numBytes < 12) || (ReadLE32(bytes) != MESSAGE_FORMAT_VERSION)) return false;
   const uint32 numEntries = ReadLE32(bytes + 8);
   if (numEntries > MAX_NAMES) return false;
   const uint8 * names[MAX_NAMES];
   uint32 nameSizes[MAX_NAMES];
   uint32 at = 12;
   for (uint32 e = 0; e < numEntries; e++)
   {
      if (numBytes - at < 4) return false;
      const uint32 nameSize = ReadLE32(bytes + at);
      at += 4;
      if ((nameSize == 0) || (nameSize > numBytes - at)) return false;
      const uint8 * name = bytes + at;
      // The first NUL must be the last byte: "abc" with size 4 passes, while "ab" followed by two
      // NULs is refused. A name with no NUL gives null from memchr, which differs too.
      if (memchr(name, 0, nameSize) != name + nameSize - 1) return false;  // one NUL, the last byte
      for (uint32 k = 0; k < e; k++)
         if ((nameSizes[k] == nameSize) && (memcmp(names[k], name, nameSize) == 0)) return false;
      names[e] = name;
      nameSizes[e] = nameSize;
      at += nameSize;
      if (numBytes - at < 8) return false;
      const uint32 type = ReadLE32(bytes + at);
      const uint32 dataSize = ReadLE32(bytes + at + 4);
      at += 8;
      if ((dataSize == 0) || (dataSize > numBytes - at)) return false;
      const uint8 * data = bytes + at;
      at += dataSize;
      switch (type)
      {
         case TYPE_INT8: break;
         case TYPE_BOOL:
            for (uint32 i = 0; i < dataSize; i++)
               if (data[i] > 1) return false;
            break;
         case TYPE_INT16:
            if (dataSize % 2 != 0) return false;
            break;
         case TYPE_INT32:
            if (dataSize % 4 != 0) return false;
            break;
         case TYPE_INT64:
            if (dataSize % 8 != 0) return false;
            break;
         case TYPE_STRING: {
            // A count, then each item's size and its text with one NUL, the last byte.
            if (dataSize < 4) return false;
            // The count needs no upper limit: each item takes at least 5 bytes, so a count too
            // large for the data fails a size check below.
            const uint32 count = ReadLE32(data);
            if (count == 0) return false;
            uint32 in = 4;
            for (uint32 i = 0; i < count; i++)
            {
               if (dataSize - in < 4) return false;
               const uint32 itemSize = ReadLE32(data + in);
               in += 4;
               if ((itemSize == 0) || (itemSize > dataSize - in)) return false;
               if (memchr(data + in, 0, itemSize) != data + in + itemSize - 1) return false;
               in += itemSize;
            }
            // One string "hi" takes 4 + 4 + 3 = 11 bytes; a dataSize of 12 would leave a stray
            // byte and is refused.
            if (in != dataSize) return false;
            break;
         }
         // Floats, points, rects, nested messages and unknown codes all end here, however well
         // formed.
         default: return false;
      }
   }
   // One int32 under the name "id" ends at 12 + 4 + 3 + 8 + 4 = 31, so 32 bytes are refused. With
   // no entries only exactly 12 bytes pass.
   return at == numBytes;
}

}  // namespace norvex
