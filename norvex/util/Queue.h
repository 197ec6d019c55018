// Queue<T>: the framework's double-ended sequence.
//
// The items live in a ring of slots: the first three slots are inside the object, so a queue of
// up to three items never touches the heap; beyond that the ring moves to a heap array of twice
// the needed size (8, 18, 38, ...), never smaller than the size hint. Storage only grows; a slot
// that an item leaves is reset to a default T at once, so removed references and text storage
// are released immediately. T must be default-constructible, copyable and assignable.
//
// Threads: none inside; a queue belongs to one thread at a time.
#ifndef NORVEX_UTIL_QUEUE_H
#define NORVEX_UTIL_QUEUE_H

#include <new>
#include <stddef.h>

#include "norvex/log/SysLog.h"
#include "norvex/support/Types.h"
#include "norvex/util/ContainerItems.h"

namespace norvex {

template <class T> class Queue {
public:
   // No storage and no items. No array made later is smaller than initialSlots.
   explicit Queue(uint32 initialSlots = 3)
      : _items(nullptr), _slotCount(0), _itemCount(0), _headIndex(0), _tailIndex(0), _initialSlots(initialSlots)
   {}

   // A copy of rhs's items with rhs's size hint. Out of memory leaves a shortened copy (logged).
   Queue(const Queue & rhs)
      : _items(nullptr), _slotCount(0), _itemCount(0), _headIndex(0), _tailIndex(0), _initialSlots(rhs._initialSlots)
   {
      *this = rhs;
   }

   virtual ~Queue()
   {
      if ((_items != nullptr) && (_items != _inlineItems)) delete[] _items;
   }

   // Replaces the contents with copies of rhs's items, in order. Out of memory stops the copy
   // early, leaving an empty or shortened queue (logged).
   Queue & operator=(const Queue & rhs)
   {
      if (this != &rhs)
      {
         Clear();
         if (EnsureSize(rhs.GetNumItems()) == B_NO_ERROR)
         {
            for (uint32 i = 0; i < rhs.GetNumItems(); i++)
            {
               if (AddTail(*rhs.GetItemPointer(i)) != B_NO_ERROR) break;
            }
         }
      }
      return *this;
   }

   // Append / prepend a copy of item (or a default T). -1 on out of memory, queue unchanged.
   // item may be an item of this queue, even when the add makes the ring grow.
   status_t AddTail(const T & item)
   {
      if (NeedsGrowth()) return AddAfterGrowth(item, true);
      const uint32 oldHead = _headIndex, oldTail = _tailIndex;
      if (_itemCount == 0) _headIndex = _tailIndex = 0;
      else _tailIndex = NextIndex(_tailIndex);
      return StoreAdded(_tailIndex, item, oldHead, oldTail);
   }
   status_t AddTail() { return AddTail(T()); }

   // Appends item's value by moving it (norvexMoveItem): a counted reference moves without a
   // count change, a String without a copy. item is left with some valid value (the slot's
   // former one, a default T for a new slot) for the caller to drop. Precondition: item is not
   // an item of this queue. -1 on out of memory, with the queue and item unchanged.
   status_t AddTailMoved(T & item)
   {
      if ((NeedsGrowth()) && (EnsureSize(_itemCount + 1) != B_NO_ERROR)) return B_ERROR;
      if (_itemCount == 0) _headIndex = _tailIndex = 0;
      else _tailIndex = NextIndex(_tailIndex);
      norvexMoveItem(_items[_tailIndex], item);
      _itemCount++;
      return B_NO_ERROR;
   }

   status_t AddHead(const T & item)
   {
      if (NeedsGrowth()) return AddAfterGrowth(item, false);
      const uint32 oldHead = _headIndex, oldTail = _tailIndex;
      if (_itemCount == 0) _headIndex = _tailIndex = 0;
      else _headIndex = PrevIndex(_headIndex);
      return StoreAdded(_headIndex, item, oldHead, oldTail);
   }
   status_t AddHead() { return AddHead(T()); }

   // Remove the first / last item; -1 if the queue is empty. The vacated slot is reset at once.
   status_t RemoveHead()
   {
      if (_itemCount == 0) return B_ERROR;
      const uint32 slot = _headIndex;
      _headIndex = NextIndex(_headIndex);
      _itemCount--;
      norvexResetToDefault(_items[slot]);
      return B_NO_ERROR;
   }

   status_t RemoveTail()
   {
      if (_itemCount == 0) return B_ERROR;
      const uint32 slot = _tailIndex;
      _tailIndex = PrevIndex(_tailIndex);
      _itemCount--;
      norvexResetToDefault(_items[slot]);
      return B_NO_ERROR;
   }

   // As above, copying the item into outItem first; outItem is untouched on -1.
   status_t RemoveHead(T & outItem)
   {
      if (_itemCount == 0) return B_ERROR;
      outItem = _items[_headIndex];
      return RemoveHead();
   }

   status_t RemoveTail(T & outItem)
   {
      if (_itemCount == 0) return B_ERROR;
      outItem = _items[_tailIndex];
      return RemoveTail();
   }

   // Removes the item at position index (0 is the head); only the later items move, one slot
   // towards the head. -1 if index is not below GetNumItems().
   status_t RemoveItemAt(uint32 index)
   {
      if (index >= _itemCount) return B_ERROR;
      if (index == 0) return RemoveHead();
      uint32 slot = InternalizeIndex(index);
      while (slot != _tailIndex)
      {
         const uint32 next = NextIndex(slot);
         norvexMoveItem(_items[slot], _items[next]);
         slot = next;
      }
      return RemoveTail();
   }

   // Copies the item at index into outItem; -1 (outItem untouched) if index is out of range.
   status_t GetItemAt(uint32 index, T & outItem) const
   {
      if (index >= _itemCount) return B_ERROR;
      outItem = _items[InternalizeIndex(index)];
      return B_NO_ERROR;
   }

   // Assigns item to the item at index; -1 if index is out of range.
   status_t ReplaceItemAt(uint32 index, const T & item)
   {
      if (index >= _itemCount) return B_ERROR;
      T & slot = _items[InternalizeIndex(index)];
      slot = item;
      // A copy that fell short left the old value (String keeps it); report the failure.
      return norvexIsWholeCopy(slot, item) ? B_NO_ERROR : B_ERROR;
   }

   // Address of the item at index, valid until the queue next grows or the item moves.
   // Callers keep index below GetNumItems(); outside that range the result is null.
   T * GetItemPointer(uint32 index) const { return (index < _itemCount) ? &_items[InternalizeIndex(index)] : nullptr; }

   // Address of the last item, or null when the queue is empty.
   T * TailPointer() const { return (_itemCount > 0) ? &_items[_tailIndex] : nullptr; }

   // The item at index. index must be below GetNumItems(): otherwise the fault is reported as an
   // assertion and the result is a default T (for the writable form, a scratch item that belongs
   // to no queue and is reset at each such report).
   T & operator[](uint32 index)
   {
      if (index >= _itemCount)
      {
         NORVEX_ASSERTION_FAILED("util/Queue", "Invalid index to Queue::[]");
         static thread_local T _scratch;
         _scratch = T();
         return _scratch;
      }
      return _items[InternalizeIndex(index)];
   }

   T operator[](uint32 index) const
   {
      if (index >= _itemCount)
      {
         NORVEX_ASSERTION_FAILED("util/Queue", "Invalid index to Queue::[]");
         return T();
      }
      return _items[InternalizeIndex(index)];
   }

   uint32 GetNumItems() const { return _itemCount; }

   // Removes every item, from the tail; the storage stays.
   void Clear()
   {
      while (RemoveTail() == B_NO_ERROR)
      {}
   }

   // Whether the items live in the three slots inside the object (no heap array was ever made).
   bool IsInInlineSlots() const { return (_items == nullptr) || (_items == _inlineItems); }

   // As Clear; then, for a queue that never left its three inline slots, rebuilds those slots
   // so that whatever storage their former items kept (a String's heap block, say) goes too.
   // True when the queue holds no storage beyond the object afterwards, false for a queue
   // with a heap array (which stays).
   bool ClearToInlineSlots()
   {
      Clear();
      if ((_items != nullptr) && (_items != _inlineItems)) return false;
      for (uint32 i = 0; i < 3; i++)
      {
         _inlineItems[i].~T();
         new (&_inlineItems[i]) T();
      }
      return true;
   }

   // Makes sure the ring has at least minSlots slots (growing to twice minSlots, at least the
   // size hint). -1 on out of memory, with the queue unchanged.
   status_t EnsureSize(uint32 minSlots)
   {
      if ((_items != nullptr) && (_slotCount >= minSlots)) return B_NO_ERROR;

      // Twice the request must fit the slot counter; a larger request cannot be met anyway.
      if (minSlots > 0x7FFFFFFFu)
      {
         NORVEX_OUT_OF_MEMORY("util/Queue");
         return B_ERROR;
      }
      uint32 newSlotCount = (minSlots <= 3) ? 3 : (minSlots * 2);
      if (newSlotCount < _initialSlots) newSlotCount = _initialSlots;

      T * newItems;
      if ((_items == _inlineItems) || (newSlotCount > 3))
      {
         newItems = new (std::nothrow) T[newSlotCount];
         if (newItems == nullptr)
         {
            NORVEX_OUT_OF_MEMORY("util/Queue");
            return B_ERROR;
         }
      }
      else
      {
         newItems = _inlineItems;
         newSlotCount = 3;
      }

      if (_itemCount > 0)
      {
         for (uint32 i = 0; i < _itemCount; i++) norvexMoveItem(newItems[i], _items[InternalizeIndex(i)]);
         _headIndex = 0;
         _tailIndex = _itemCount - 1;
      }

      if (_items == _inlineItems)
      {
         for (uint32 i = 0; i < 3; i++) norvexResetToDefault(_inlineItems[i]);
      }
      else if (_items != nullptr) delete[] _items;

      _items = newItems;
      _slotCount = newSlotCount;
      return B_NO_ERROR;
   }

private:
   bool NeedsGrowth() const { return (_items == nullptr) || (_itemCount + 1 > _slotCount); }

   // The add paths for a full ring: item is a private copy here, so it survives the move of
   // the items it may have been taken from.
   status_t AddAfterGrowth(const T & item, bool atTail)
   {
      const T copy(item);  // item may be one of ours, and growth moves every item
      if (!norvexIsWholeCopy(copy, item)) return B_ERROR;
      if (EnsureSize(_itemCount + 1) != B_NO_ERROR) return B_ERROR;
      return atTail ? AddTail(copy) : AddHead(copy);
   }

   // Copies item into the slot an add has just claimed. A copy that fell short (out of memory
   // inside the item's own copy, already reported) is not kept: the slot and the indices go
   // back as they were and the add fails.
   status_t StoreAdded(uint32 slot, const T & item, uint32 oldHead, uint32 oldTail)
   {
      _items[slot] = item;
      if (!norvexIsWholeCopy(_items[slot], item))
      {
         norvexResetToDefault(_items[slot]);
         _headIndex = oldHead;
         _tailIndex = oldTail;
         return B_ERROR;
      }
      _itemCount++;
      return B_NO_ERROR;
   }

   uint32 NextIndex(uint32 slot) const { return (slot >= _slotCount - 1) ? 0 : (slot + 1); }
   uint32 PrevIndex(uint32 slot) const { return (slot == 0) ? (_slotCount - 1) : (slot - 1); }
   // Every caller passes an index below _itemCount, so the sum is below twice the slot count and
   // one subtraction wraps it: no division per item.
   uint32 InternalizeIndex(uint32 index) const
   {
      const uint32 slot = index + _headIndex;
      return (slot >= _slotCount) ? (slot - _slotCount) : slot;
   }

   T _inlineItems[3];
   T * _items;
   uint32 _slotCount;
   uint32 _itemCount;
   uint32 _headIndex;
   uint32 _tailIndex;
   uint32 _initialSlots;
};

}  // namespace norvex

#endif
