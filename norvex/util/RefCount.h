// Intrusive reference counting.
//
// A RefCountable carries an atomic count of the counted Ref<T> handles that hold it. When the
// last counted handle lets go, that handle disposes of the object: it hands it to the handle's
// AbstractObjectRecycler (an object pool) if it has one, or deletes it. A handle whose counting
// flag is false is a plain pointer with a handle's interface: it never touches the count.
//
// Threads: counts change only by atomic add, so handles to one object may be copied and
// destroyed in different threads; a single Ref object belongs to one thread at a time.
#ifndef NORVEX_UTIL_REFCOUNT_H
#define NORVEX_UTIL_REFCOUNT_H

#include <stddef.h>

#include "norvex/platform/Atomic.h"
#include "norvex/support/Types.h"

namespace norvex {

// A signed 32-bit counter, 0 after construction, changed only atomically.
class AtomicCounter {
public:
   AtomicCounter() : _count(0) {}

   // Adds 1; true if the new value is 0.
   bool AtomicIncrement() { return atomic_add(&_count, 1) == -1; }

   // Subtracts 1; true if the new value is 0.
   bool AtomicDecrement() { return atomic_add(&_count, -1) == 1; }

   // The current value (for tests and diagnostics; it may change at once in other threads).
   int32 GetCount() const { return __atomic_load_n(&_count, __ATOMIC_SEQ_CST); }

private:
   volatile int32 _count;
};

// Base of every counted object. A new object has count 0.
class RefCountable {
public:
   RefCountable() {}
   // A copy is a new object: it starts with no holders of its own.
   RefCountable(const RefCountable &) {}
   RefCountable & operator=(const RefCountable &) { return *this; }
   virtual ~RefCountable() {}

   bool IncrementRefCount() const { return _count.AtomicIncrement(); }

   // True exactly when this decrement brought the count to zero.
   bool DecrementRefCount() const { return _count.AtomicDecrement(); }

   int32 GetRefCount() const { return _count.GetCount(); }

private:
   mutable AtomicCounter _count;
};

// Takes back an object whose last counted reference has gone (ObjectPool implements it).
class AbstractObjectRecycler {
public:
   virtual void RecycleObject(void * obj) = 0;

protected:
   ~AbstractObjectRecycler() {}
};

template <class T> class Ref;
typedef Ref<RefCountable> GenericRef;

// A value handle on a RefCountable (or a class derived from it); see the file comment.
template <class T> class Ref {
public:
   // Empty: no item, no recycler, counting on.
   Ref() : _item(nullptr), _recycler(nullptr), _doRefCount(true) {}

   // Takes the item and counts it (when doRefCount is set and the item is not null).
   Ref(T * item, AbstractObjectRecycler * recycler = nullptr, bool doRefCount = true)
      : _item(item), _recycler(recycler), _doRefCount(doRefCount)
   {
      RefItem();
   }

   Ref(const Ref & rhs) : _item(nullptr), _recycler(nullptr), _doRefCount(true) { *this = rhs; }

   // Converts from the generic handle; an item that is not a T leaves this handle empty.
   // The bool only tells this constructor apart.
   Ref(const GenericRef & generic, bool /*junk*/) : _item(nullptr), _recycler(nullptr), _doRefCount(true)
   {
      (void) SetFromGeneric(generic);
   }

   ~Ref() { UnrefItem(); }

   Ref & operator=(const Ref & rhs)
   {
      if (this != &rhs) SetRef(rhs._item, rhs._recycler, rhs._doRefCount);
      return *this;
   }

   // Releases the current item (first) and takes the new one. Setting the current item again
   // only changes the recycler, or the counting flag: switching it off releases this handle's
   // count and empties the handle, switching it on counts the item once more.
   void SetRef(T * item, AbstractObjectRecycler * recycler = nullptr, bool doRefCount = true)
   {
      if (item == _item)
      {
         if (doRefCount != _doRefCount)
         {
            if (doRefCount)
            {
               _doRefCount = true;
               RefItem();
            }
            else
            {
               UnrefItem();
               _doRefCount = false;
            }
         }
         _recycler = recycler;
      }
      else
      {
         UnrefItem();
         _item = item;
         _recycler = recycler;
         _doRefCount = doRefCount;
         RefItem();
      }
   }

   // Empties the handle; the recycler and counting flag stay.
   void Reset() { UnrefItem(); }

   // Exchanges the two handles' items, recyclers and counting flags; no count changes.
   void SwapContents(Ref & other)
   {
      T * item = _item;
      _item = other._item;
      other._item = item;
      AbstractObjectRecycler * recycler = _recycler;
      _recycler = other._recycler;
      other._recycler = recycler;
      const bool doRefCount = _doRefCount;
      _doRefCount = other._doRefCount;
      other._doRefCount = doRefCount;
   }

   T * GetItemPointer() const { return _item; }
   T * operator()() const { return _item; }

   // Pointer-like access: ref->Method() and *ref reach the item, which must not be null;
   // if (ref) tells whether the handle holds one.
   T * operator->() const { return _item; }
   T & operator*() const { return *_item; }
   explicit operator bool() const { return _item != nullptr; }

   // Same item pointer; recyclers and flags are not compared.
   bool operator==(const Ref & rhs) const { return _item == rhs._item; }
   bool operator!=(const Ref & rhs) const { return _item != rhs._item; }

   AbstractObjectRecycler * GetItemRecycler() const { return _recycler; }
   bool IsRefCounting() const { return _doRefCount; }

   // A generic handle on the same item, recycler and flag (counting the item once more).
   GenericRef GetGeneric() const { return GenericRef(_item, _recycler, _doRefCount); }

   // Takes the generic handle's item if it is a T: 0 (an empty generic leaves this handle as it
   // was), or -1 when the item is of another type (this handle is left as it was).
   status_t SetFromGeneric(const GenericRef & generic)
   {
      RefCountable * item = generic.GetItemPointer();
      if (item == nullptr) return B_NO_ERROR;
      T * typed = dynamic_cast<T *>(item);
      if (typed == nullptr) return B_ERROR;
      SetRef(typed, generic.GetItemRecycler(), generic.IsRefCounting());
      return B_NO_ERROR;
   }

   // Hash code of a handle used as a key: the item's address as a 32-bit number.
   uint32 HashCode() const { return (uint32) (uintptr_t) _item; }

private:
   void RefItem()
   {
      if ((_doRefCount) && (_item != nullptr)) _item->IncrementRefCount();
   }

   void UnrefItem()
   {
      if (_item == nullptr) return;
      if ((_doRefCount) && (_item->DecrementRefCount()))
      {
         // The recycler gets the address of the whole object, whatever T names.
         if (_recycler != nullptr) _recycler->RecycleObject(dynamic_cast<void *>(_item));
         else delete _item;
      }
      _item = nullptr;
   }

   T * _item;
   AbstractObjectRecycler * _recycler;
   bool _doRefCount;
};

// The containers' move of an item (util/ContainerItems.h) for counted references: the handles
// swap, so the reference moves without touching the count.
template <class T> inline void norvexMoveItem(Ref<T> & dest, Ref<T> & src)
{
   dest.SwapContents(src);
}

}  // namespace norvex

#endif
