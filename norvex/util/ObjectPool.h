// Object pools: recycling of objects of one type, so that objects that are made and dropped all
// the time cost no allocation once the pool is warm.
//
// A pool keeps released objects in an idle list (a Queue of pointers) and hands the most
// recently released one out first. Wrapping an obtained object in a Ref<T> whose recycler is
// the pool sends it back by itself when its last counted reference goes. Optional callbacks
// prepare an object on every obtain (init) and empty it on every release (recycle).
//
// Threads: any thread may obtain and release. Only the idle list is guarded, by the pool's own
// Mutex, held for one removal, one size test and append, or one drain. Callbacks, construction
// and deletion in ObtainObject and ReleaseObject run outside that lock, so a callback may use
// the same pool again. A pool must outlive every object it hands out and every handle whose
// recycler it is.
#ifndef NORVEX_UTIL_OBJECTPOOL_H
#define NORVEX_UTIL_OBJECTPOOL_H

#include <new>

#include "norvex/log/Mutex.h"
#include "norvex/log/SysLog.h"
#include "norvex/support/Types.h"
#include "norvex/util/Queue.h"
#include "norvex/util/RefCount.h"

namespace norvex {

// Something that hands out objects ready for use, without naming their type.
class AbstractObjectGenerator {
public:
   // An object ready for use, or null when none could be had. The caller owns it until it
   // gives it back to whoever made it.
   virtual void * ObtainObjectGeneric() = 0;

protected:
   // Objects are never deleted through this interface.
   ~AbstractObjectGenerator() {}
};

// Something that both hands out objects and takes them back.
class AbstractObjectManager : public AbstractObjectGenerator, public AbstractObjectRecycler {
protected:
   ~AbstractObjectManager() {}
};

// A pool of T, where T has a default constructor and a virtual destructor. The pool owns its
// idle objects; an obtained object belongs to the caller until it is released.
template <class T> class ObjectPool : public AbstractObjectManager {
public:
   // Called with the object and the cookie that was registered with the callback.
   typedef void (*ObjectCallback)(T * obj, void * cookie);

   // Keeps at most maxIdleCount released objects. The recycle pair comes before the init pair
   // here, though the pool stores the init pair first; either callback may be null.
   ObjectPool(uint32 maxIdleCount = 100, ObjectCallback recycleCallback = nullptr, void * recycleCookie = nullptr,
      ObjectCallback initCallback = nullptr, void * initCookie = nullptr)
      : _initCallback(initCallback), _initCookie(initCookie), _recycleCallback(recycleCallback),
        _recycleCookie(recycleCookie), _maxIdleCount(maxIdleCount)
   {
      // Nothing else: the idle list allocates nothing until the first release.
   }

   // Deletes every idle object. Objects still in use are not the pool's to delete.
   virtual ~ObjectPool() { (void) Drain(); }

   // The most recently released idle object, or a new one; the init callback runs on either,
   // outside the lock. Null (after an out-of-memory report) when a new object cannot be made;
   // the init callback is not called then.
   T * ObtainObject()
   {
      T * ret = nullptr;
      if (_lock.Lock() == B_NO_ERROR)
      {
         (void) _idleList.RemoveTail(ret);  // leaves ret null when the list is empty
         _lock.Unlock();
      }
      if (ret == nullptr) ret = new (std::nothrow) T;
      if (ret == nullptr)
      {
         NORVEX_OUT_OF_MEMORY("util/ObjectPool");
         return nullptr;
      }
      if (_initCallback) _initCallback(ret, _initCookie);
      return ret;
   }

   // Gives an object back. The recycle callback runs on every released object, before the lock
   // is taken; the object then stays idle if the list holds fewer than the maximum, and is
   // deleted (outside the lock) otherwise, or when the lock or the list's growth fails.
   // A null object is ignored. Precondition: obj came from this pool and is not idle already.
   void ReleaseObject(T * obj)
   {
      if (obj == nullptr) return;
      if (_recycleCallback) _recycleCallback(obj, _recycleCookie);

      bool kept = false;
      if (_lock.Lock() == B_NO_ERROR)
      {
         if ((_idleList.GetNumItems() < _maxIdleCount) && (_idleList.AddTail(obj) == B_NO_ERROR)) kept = true;
         _lock.Unlock();
      }
      if (!kept) delete obj;
   }

   // What a Ref<T> calls when its last count goes: the object's most-derived address, which is
   // the address of a T for every object this pool makes.
   void RecycleObject(void * obj) override { ReleaseObject(static_cast<T *>(obj)); }

   void * ObtainObjectGeneric() override { return ObtainObject(); }

   // Deletes every idle object, most recently released first, while holding the lock.
   // 0, or -1 (nothing deleted) if the lock cannot be taken.
   status_t Drain()
   {
      if (_lock.Lock() != B_NO_ERROR) return B_ERROR;
      for (uint32 i = _idleList.GetNumItems(); i > 0; i--)
      {
         T * obj = nullptr;
         if (_idleList.GetItemAt(i - 1, obj) == B_NO_ERROR) delete obj;  // delete of null is harmless
      }
      _idleList.Clear();
      _lock.Unlock();
      return B_NO_ERROR;
   }

   // The number of idle objects (a snapshot: other threads may change it at once).
   uint32 GetNumIdleObjects() const
   {
      const bool locked = (_lock.Lock() == B_NO_ERROR);
      const uint32 ret = _idleList.GetNumItems();
      if (locked) _lock.Unlock();
      return ret;
   }

   uint32 GetMaxIdleCount() const { return _maxIdleCount; }

private:
   ObjectPool(const ObjectPool &) = delete;
   ObjectPool & operator=(const ObjectPool &) = delete;

   Mutex _lock;
   ObjectCallback _initCallback;
   void * _initCookie;
   ObjectCallback _recycleCallback;
   void * _recycleCookie;
   Queue<T *> _idleList;
   uint32 _maxIdleCount;
};

}  // namespace norvex

#endif
