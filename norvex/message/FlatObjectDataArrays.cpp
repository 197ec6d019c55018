#include "norvex/message/FlatObjectDataArrays.h"

#include <stdio.h>

namespace norvex {

// ---- FixedSizeFlatObjectArray<T> ----------------------------------------------------------

template <class T> FixedSizeFlatObjectArray<T>::FixedSizeFlatObjectArray()
{
   const T prototype;
   _typeCode = prototype.TypeCode();
   _flatItemSize = prototype.FlattenedSize();
}

template <class T> uint32 FixedSizeFlatObjectArray<T>::FlattenedSize() const
{
   return this->GetNumItems() * _flatItemSize;
}

template <class T> void FixedSizeFlatObjectArray<T>::Flatten(uint8 * buffer) const
{
   // The values are held by value, so each is a T itself: its Flatten is called directly.
   const uint32 n = this->GetNumItems();
   for (uint32 i = 0; i < n; i++) this->ItemAt(i).T::Flatten(buffer + (i * _flatItemSize));
}

template <class T> uint32 FixedSizeFlatObjectArray<T>::FlattenAndSize(uint8 * buffer) const
{
   FixedSizeFlatObjectArray<T>::Flatten(buffer);
   return this->GetNumItems() * _flatItemSize;
}

template <class T> uint32 FixedSizeFlatObjectArray<T>::FlattenEntry(uint8 * buffer) const
{
   return this->WriteEntryHead(buffer, _typeCode, FixedSizeFlatObjectArray<T>::FlattenAndSize(buffer + 8));
}

template <class T> status_t FixedSizeFlatObjectArray<T>::Unflatten(const uint8 * buffer, uint32 numBytes)
{
   this->Clear();
   if ((numBytes % _flatItemSize) != 0) return B_ERROR;
   const uint32 n = numBytes / _flatItemSize;
   if ((n > 0) && (this->_data.EnsureSize(n) != B_NO_ERROR)) return B_ERROR;
   for (uint32 i = 0; i < n; i++)
   {
      T value;
      if (value.Unflatten(buffer + (i * _flatItemSize), _flatItemSize) != B_NO_ERROR) return B_ERROR;
      if (this->_data.AddTail(value) != B_NO_ERROR) return B_ERROR;
   }
   return B_NO_ERROR;
}

template <class T>
bool FixedSizeFlatObjectArray<T>::RefillInPlace(const uint8 * buffer, uint32 numBytes, status_t & result)
{
   const uint32 n = this->GetNumItems();
   if ((numBytes != n * _flatItemSize) || (!this->FitsInlineSlots())) return false;
   result = B_NO_ERROR;
   for (uint32 i = 0; (i < n) && (result == B_NO_ERROR); i++)
      result = this->ItemAt(i).T::Unflatten(buffer + (i * _flatItemSize), _flatItemSize);
   return true;
}

template <class T> AbstractDataArray * FixedSizeFlatObjectArray<T>::Clone() const
{
   return CloneDataArray(*this, new (std::nothrow) FixedSizeFlatObjectArray<T>);
}

template <class T> void FixedSizeFlatObjectArray<T>::PrintToStream(bool /*recurse*/, int32 indentLevel) const
{
   const uint32 n = this->GetNumItems();
   for (uint32 i = 0; i < n; i++)
   {
      DoIndents(IndentBlanks(indentLevel));
      printf("    %lu. ", static_cast<unsigned long>(i));
      this->ItemAt(i).PrintToStream();
   }
}

template class FixedSizeFlatObjectArray<Point>;
template class FixedSizeFlatObjectArray<Rect>;

// ---- VariableSizeFlatObjectArray<T> -------------------------------------------------------
//
// block := count:uint32 (size:uint32 bytes[size])*count

// The fewest bytes one value takes in the block: its size word and at least one byte.
static const uint32 MIN_VARIABLE_ITEM_BYTES = 5;

template <class T> uint32 VariableSizeFlatObjectArray<T>::FlattenedSize() const
{
   uint32 sum = 4;
   const uint32 n = this->GetNumItems();
   for (uint32 i = 0; i < n; i++) sum += 4 + this->ItemAt(i).T::FlattenedSize();  // held by value: a T
   return sum;
}

template <class T> void VariableSizeFlatObjectArray<T>::Flatten(uint8 * buffer) const
{
   (void) VariableSizeFlatObjectArray<T>::FlattenAndSize(buffer);
}

template <class T> uint32 VariableSizeFlatObjectArray<T>::FlattenAndSize(uint8 * buffer) const
{
   const uint32 n = this->GetNumItems();
   WriteLE32(buffer, n);
   uint32 offset = 4;
   for (uint32 i = 0; i < n; i++)
   {
      const T & item = this->ItemAt(i);
      const uint32 itemSize = item.T::FlattenedSize();  // held by value: a T
      WriteLE32(buffer + offset, itemSize);
      offset += 4;
      item.T::Flatten(buffer + offset);
      offset += itemSize;
   }
   return offset;
}

template <class T> bool VariableSizeFlatObjectArray<T>::ClearForRefill()
{
   // Only a heap block is worth keeping (a String's inline storage is 8 bytes).
   T * first = this->_data.GetItemPointer(0);
   if ((first != nullptr) && (first->GetCapacity() > 8)) norvexMoveItem(_kept, *first);
   return this->ClearToNew();
}

template <class T> status_t VariableSizeFlatObjectArray<T>::Unflatten(const uint8 * buffer, uint32 numBytes)
{
   // Whatever ClearForRefill kept is used below or freed on the way out.
   struct DropKeptOnExit {
      T & kept;
      ~DropKeptOnExit()
      {
         if (kept.GetCapacity() != 0) norvexResetToDefault(kept);
      }
   } dropKept = {_kept};
   this->Clear();
   if (numBytes < 4) return B_ERROR;
   const uint32 count = ReadLE32(buffer);
   uint32 offset = 4;

   // Never reserve more than the remaining bytes could possibly hold.
   const uint32 mostThatFit = (numBytes - offset) / MIN_VARIABLE_ITEM_BYTES;
   const uint32 reserve = (count < mostThatFit) ? count : mostThatFit;
   if ((reserve > 0) && (this->_data.EnsureSize(reserve) != B_NO_ERROR)) return B_ERROR;

   for (uint32 i = 0; i < count; i++)
   {
      if (numBytes - offset < 4) return B_ERROR;
      const uint32 itemSize = ReadLE32(buffer + offset);
      offset += 4;
      if ((itemSize == 0) || (itemSize > numBytes - offset)) return B_ERROR;
      if (this->_data.AddTail() != B_NO_ERROR) return B_ERROR;
      T * value = this->_data.TailPointer();
      // A text of itemSize - 1 characters gets a block of itemSize bytes when it is new: the
      // kept block of that size serves as well (a NUL inside the text makes it shorter, and a
      // block that is then too large is dropped again, so the value is as a fresh one).
      const bool reuse = (_kept.GetCapacity() == itemSize);
      if (reuse) norvexMoveItem(*value, _kept);
      if (value->Unflatten(buffer + offset, itemSize) != B_NO_ERROR)
      {
         (void) this->_data.RemoveTail();  // the array keeps only the values actually read
         return B_ERROR;
      }
      if ((reuse) && (value->Length() + 1 != itemSize))
      {
         norvexResetToDefault(*value);
         if (value->Unflatten(buffer + offset, itemSize) != B_NO_ERROR)
         {
            (void) this->_data.RemoveTail();
            return B_ERROR;
         }
      }
      offset += itemSize;
   }
   return B_NO_ERROR;
}

template <class T>
bool VariableSizeFlatObjectArray<T>::RefillInPlace(const uint8 * buffer, uint32 numBytes, status_t & result)
{
   if ((this->GetNumItems() != 1) || (!this->FitsInlineSlots()) || (_kept.GetCapacity() != 0) || (numBytes < 8) ||
      (ReadLE32(buffer) != 1))
      return false;
   const uint32 itemSize = ReadLE32(buffer + 4);
   if ((itemSize == 0) || (itemSize > numBytes - 8)) return false;
   T & value = this->ItemAt(0);
   const uint8 * bytes = buffer + 8;
   // The storage ClearForRefill keeps (a heap block) serves when it is the block a fresh value
   // gets; a NUL inside the text makes the text shorter, and then the fresh value's storage is
   // the one it gets, as in Unflatten.
   if ((value.GetCapacity() > 8) && (value.GetCapacity() == itemSize))
   {
      result = value.Unflatten(bytes, itemSize);
      if ((result != B_NO_ERROR) || (value.Length() + 1 == itemSize)) return true;
   }
   norvexResetToDefault(value);
   result = value.Unflatten(bytes, itemSize);
   return true;
}

template <class T> uint32 VariableSizeFlatObjectArray<T>::GetItemSize(uint32 index) const
{
   return (index < this->GetNumItems()) ? this->ItemAt(index).FlattenedSize() : 0;
}

template class VariableSizeFlatObjectArray<String>;

// ---- StringDataArray ----------------------------------------------------------------------

AbstractDataArray * StringDataArray::Clone() const
{
   // A text that cannot be copied is refused by the queue, which the shared body sees as a
   // short copy.
   return CloneDataArray(*this, new (std::nothrow) StringDataArray);
}

uint32 StringDataArray::FlattenEntry(uint8 * buffer) const
{
   return WriteEntryHead(buffer, TYPE_STRING, VariableSizeFlatObjectArray<String>::FlattenAndSize(buffer + 8));
}

uint32 StringDataArray::FlattenedEntrySize() const
{
   return 8 + VariableSizeFlatObjectArray<String>::FlattenedSize();
}

void StringDataArray::PrintToStream(bool /*recurse*/, int32 indentLevel) const
{
   const uint32 n = GetNumItems();
   for (uint32 i = 0; i < n; i++)
   {
      DoIndents(IndentBlanks(indentLevel));
      printf("    %lu. [%s]\n", static_cast<unsigned long>(i), ItemAt(i).Cstr());
   }
}

}  // namespace norvex
