// FixedSizeDataArray<T>: the field array that holds its values by value in a Queue<T>.
//
// It implements every item operation of AbstractDataArray for one element type T; the raw
// item size is sizeof(T). The values live in a queue with three inline slots, so a field of up
// to three values needs no storage beyond the array object. The type code, the flattened form,
// Clone and printing are left to the classes built on it.
//
// Threads: one owner, no lock (see AbstractDataArray).
#ifndef NORVEX_MESSAGE_FIXEDSIZEDATAARRAY_H
#define NORVEX_MESSAGE_FIXEDSIZEDATAARRAY_H

#include <new>

#include "norvex/log/SysLog.h"
#include "norvex/message/AbstractDataArray.h"
#include "norvex/util/Queue.h"

namespace norvex {

template <class T> class FixedSizeDataArray : public AbstractDataArray {
public:
   FixedSizeDataArray() : _data(3) {}
   ~FixedSizeDataArray() override {}

   status_t AddDataItem(const void * item, uint32 numBytes) override
   {
      if (numBytes != sizeof(T)) return B_ERROR;
      // The queue copes with an item that lives inside this very array.
      return (item != nullptr) ? _data.AddTail(*static_cast<const T *>(item)) : _data.AddTail();
   }

   status_t PrependDataItem(const void * item, uint32 numBytes) override
   {
      if (numBytes != sizeof(T)) return B_ERROR;
      return (item != nullptr) ? _data.AddHead(*static_cast<const T *>(item)) : _data.AddHead();
   }

   status_t RemoveDataItem(uint32 index) override { return _data.RemoveItemAt(index); }

   void Clear() override { _data.Clear(); }

   bool ClearToNew() override { return _data.ClearToInlineSlots(); }

   status_t FindDataItem(uint32 index, const void ** setDataLoc) const override
   {
      if (index >= _data.GetNumItems()) return B_ERROR;
      *setDataLoc = _data.GetItemPointer(index);
      return B_NO_ERROR;
   }

   status_t ReplaceDataItem(uint32 index, const void * data, uint32 numBytes) override
   {
      if ((data == nullptr) || (numBytes != sizeof(T))) return B_ERROR;
      return _data.ReplaceItemAt(index, *static_cast<const T *>(data));
   }

   uint32 GetItemSize(uint32 /*index*/) const override { return sizeof(T); }
   uint32 GetNumItems() const final { return _data.GetNumItems(); }
   bool ElementsAreFixedSize() const override { return true; }
   bool IsFlattenable() const override { return true; }

   // The value at index, which must be below GetNumItems(); not checked.
   const T & ItemAt(uint32 index) const { return *_data.GetItemPointer(index); }
   T & ItemAt(uint32 index) { return *_data.GetItemPointer(index); }

protected:
   // Whether the values still live inside the array object (see Queue::IsInInlineSlots), as
   // in an array ClearToNew leaves as small as a new one.
   bool FitsInlineSlots() const { return _data.IsInInlineSlots(); }

   Queue<T> _data;
};

// The shared body of every Clone: a new A assigned from source. Null, with an out-of-memory
// report, when the object cannot be allocated; null as well when the copy of the values came
// out short (the queue has reported its failure), so a clone is always complete.
template <class A> AbstractDataArray * CloneDataArray(const A & source, A * fresh)
{
   if (fresh == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("message/Message");
      return nullptr;
   }
   *fresh = source;
   if (fresh->GetNumItems() != source.GetNumItems())
   {
      delete fresh;
      return nullptr;
   }
   return fresh;
}

}  // namespace norvex

#endif
