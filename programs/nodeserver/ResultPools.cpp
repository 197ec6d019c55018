#include "programs/nodeserver/ResultPools.h"

#include <new>

#include "norvex/iogateway/PreflattenedMessage.h"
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
   ObjectPool<PreflattenedMessage> & pool = MessagePool();
   PreflattenedMessage * message = pool.ObtainObject();
   if (message == nullptr) return Ref<Message>();
   const Ref<Message> ref(message, &pool);
   if (message->SetFlattenedBytes(bytes, numBytes) != B_NO_ERROR) return Ref<Message>();
   return ref;
}

}  // namespace norvex
