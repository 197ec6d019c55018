// Hashtable<K, V, H>: the framework's associative container, with a defined iteration order and
// iterators that survive changes to the table.
//
// Design. Entries live in chained buckets: the first entry of each bucket is stored in the
// bucket array itself (marked valid), further entries of the same bucket are allocated one by
// one and chained behind it, so only collisions allocate. Independently of the buckets, every
// entry is linked into one doubly linked iteration list: new keys are appended (or put in
// sorted place when auto-sorting is on), replacing a value keeps the entry's place, and
// MoveToBefore / MoveToBehind / Sort relink it. Iteration follows this list, never the buckets.
//
// Iterators. Every HashtableIterator that walks a table is registered with it (newest first),
// and the table adjusts them whenever entries change:
//   - removal: an iterator whose next entry is removed (or moved) advances past it first, in its
//     own direction, so it continues with what would have come after it;
//   - relocation: removing a bucket's first entry moves its chain successor into the array
//     slot; iterators pointing at the successor are re-pointed to the slot, and the relocated
//     entry keeps its place in iteration order;
//   - growth: when a new key arrives at the threshold (bucket count times load factor), all
//     entries are re-inserted, in iteration order, into a bucket array of about twice the
//     size; the order is kept and every iterator continues at the same entry;
//   - Clear(): every iterator is detached and yields nothing afterwards.
// What it does not promise: addresses returned by Get() or by an iterator stay valid only until
// the table next changes (a new key may grow the table; a removal may relocate another entry of
// the same bucket). An iterator must not be used while its table is being destroyed; one that
// outlives its table is detached and yields nothing. Sorting is an insertion sort, quadratic in
// the entry count. Out of memory (the first bucket array, a chained entry, growth) makes Put
// fail with the contents, order and iterators as they were.
//
// Threads: none inside; a table and its iterators belong to one thread at a time. Registering
// an iterator changes the table's registration list even through a const table.
#ifndef NORVEX_UTIL_HASHTABLE_H
#define NORVEX_UTIL_HASHTABLE_H

#include <new>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "norvex/log/SysLog.h"
#include "norvex/support/Types.h"
#include "norvex/util/ContainerItems.h"
#include "norvex/util/KeyedHash.h"
#include "norvex/util/RefCount.h"
#include "norvex/util/String.h"

namespace norvex {

// Exchanges two values through a temporary copy.
template <class T> inline void norvexSwap(T & a, T & b)
{
   T tmp(a);
   a = b;
   b = tmp;
}

// The hash of a key: a stateless function object. The general form asks the key for its
// HashCode(); pointers and counted references hash by the address they hold.
template <class K> struct HashFunctor {
   uint32 operator()(const K & key) const { return key.HashCode(); }
};

template <class T> struct HashFunctor<T *> {
   uint32 operator()(T * key) const { return (uint32) (uintptr_t) key; }
};

template <class T> struct HashFunctor<Ref<T>> {
   uint32 operator()(const Ref<T> & key) const { return (uint32) (uintptr_t) key(); }
};

// Strings hash by their text. C-text keys do too (not by address), so that a table keyed by
// const char * with CStringCompareFunc as its key compare function finds equal texts.
template <> struct HashFunctor<String> {
   uint32 operator()(const String & key) const { return CStringHashFunc(key.Cstr()); }
};

template <> struct HashFunctor<const char *> {
   uint32 operator()(const char * key) const { return CStringHashFunc(key); }
};

template <> struct HashFunctor<char *> {
   uint32 operator()(const char * key) const { return CStringHashFunc(key); }
};

// The keyed hash of a text (util/KeyedHash.h), for tables whose keys come from outside: without
// the process key nobody can choose keys that share a bucket and make every insertion walk them
// all. A Message's field table uses it; HashFunctor<String> stays the ELF hash of the text.
// Equal texts hash alike within one process, differently from one process to the next.
template <class K> struct KeyedHashFunctor;

template <> struct KeyedHashFunctor<String> {
   uint32 operator()(const String & key) const { return KeyedHashOfBytes(key.Cstr(), key.Length()); }

   // The same hash for the text at bytes, which ends at its first NUL, measured in the same
   // pass (KeyedHashOfText): a reader can look a name up before making a String of it.
   static uint32 HashOfText(const uint8 * bytes, uint32 maxBytes, uint32 * length)
   {
      return KeyedHashOfText(bytes, maxBytes, length);
   }
};

template <> struct KeyedHashFunctor<const char *> {
   uint32 operator()(const char * key) const
   {
      return KeyedHashOfBytes(key, (key != nullptr) ? (uint32) strlen(key) : 0);
   }
};

// Integer keys hash by their value (64-bit ones fold their upper half in).
#define NORVEX_INTEGER_HASH_FUNCTOR(type)                                                                              \
   template <> struct HashFunctor<type> {                                                                              \
      uint32 operator()(type key) const { return (uint32) (((uint64) key) ^ (((uint64) key) >> 32)); }                 \
   };
NORVEX_INTEGER_HASH_FUNCTOR(char)
NORVEX_INTEGER_HASH_FUNCTOR(int8)
NORVEX_INTEGER_HASH_FUNCTOR(uint8)
NORVEX_INTEGER_HASH_FUNCTOR(int16)
NORVEX_INTEGER_HASH_FUNCTOR(uint16)
NORVEX_INTEGER_HASH_FUNCTOR(int32)
NORVEX_INTEGER_HASH_FUNCTOR(uint32)
NORVEX_INTEGER_HASH_FUNCTOR(int64)
NORVEX_INTEGER_HASH_FUNCTOR(uint64)
#undef NORVEX_INTEGER_HASH_FUNCTOR

// Auto-sort modes: where a new entry is put, and whether replacing a value moves its entry.
enum {
   AUTOSORT_OFF = 0,  // new entries are appended
   AUTOSORT_BY_KEY,  // new entries go to their place by the key compare function
   AUTOSORT_BY_VALUE  // by the value compare function, also when a value is replaced
};

class Message;
class MessageFieldNameIterator;

template <class K, class V, class H = HashFunctor<K>> class Hashtable;
template <class K, class V, class H = HashFunctor<K>> class HashtableIterator;

template <class K, class V, class H> class Hashtable {
   class HashtableEntry;  // below, with the other internals

public:
   // Compare functions return <0, 0 or >0 as a sorts before, equal to or after b. A key compare
   // function, when set, also decides key equality (0 means equal) among keys of equal hash.
   typedef int (*KeyCompareFunc)(const K & a, const K & b, void * cookie);
   typedef int (*ValueCompareFunc)(const V & a, const V & b, void * cookie);
   typedef HashtableIterator<K, V, H> IteratorType;

   // Allocates nothing yet. initialCapacity is the bucket count (at least 1); the table grows
   // when a new key arrives while it holds bucket count times loadFactor entries (truncated).
   // A load factor that is not a positive number is taken as 0.75.
   explicit Hashtable(uint32 initialCapacity = 11, float loadFactor = 0.75f)
      : _entryCount(0), _bucketCount((initialCapacity > 0) ? initialCapacity : 1), _growThreshold(0),
        _loadFactor((loadFactor > 0.0f) ? loadFactor : 0.75f), _buckets(nullptr), _firstEntry(nullptr),
        _lastEntry(nullptr), _keyCompareFunc(nullptr), _valueCompareFunc(nullptr), _compareCookie(nullptr),
        _firstIterator(nullptr), _autoSortMode(AUTOSORT_OFF)
   {
      _growThreshold = ComputeThreshold(_bucketCount, _loadFactor);
   }

   // A copy of rhs's entries in rhs's order, with its sizing, compare functions, cookie and
   // mode. Out of memory leaves a shortened copy (logged).
   Hashtable(const Hashtable & rhs)
      : _entryCount(0), _bucketCount(rhs._bucketCount), _growThreshold(rhs._growThreshold),
        _loadFactor(rhs._loadFactor), _buckets(nullptr), _firstEntry(nullptr), _lastEntry(nullptr),
        _keyCompareFunc(nullptr), _valueCompareFunc(nullptr), _compareCookie(nullptr), _firstIterator(nullptr),
        _autoSortMode(AUTOSORT_OFF)
   {
      CopyFrom(rhs);
   }

   // Replaces the contents with a copy of rhs's entries in rhs's order, and takes its compare
   // functions, cookie and mode; this table's sizing stays. Iterators on this table are
   // detached when it held entries, as by Clear(). Out of memory leaves a shortened copy.
   Hashtable & operator=(const Hashtable & rhs)
   {
      if (this != &rhs)
      {
         Clear();
         CopyFrom(rhs);
      }
      return *this;
   }

   // Frees every entry. Iterators still registered are detached first.
   ~Hashtable()
   {
      DetachIterators();
      Clear();
      delete[] _buckets;
   }

   uint32 GetNumItems() const { return _entryCount; }

   // Inserts key with value, or replaces the value of a present key (its place in the order
   // stays, unless auto-sorting by value moves it). -1 only when memory runs out; then the
   // contents, order and iterators are as they were. key and value may refer into this table.
   status_t Put(const K & key, const V & value)
   {
      return (PutAux(key, value, nullptr, nullptr) != nullptr) ? B_NO_ERROR : B_ERROR;
   }

   // As Put; also reports the previous value and whether there was one.
   status_t Put(const K & key, const V & value, V & outOldValue, bool * optReplaced = nullptr)
   {
      return (PutAux(key, value, &outOldValue, optReplaced) != nullptr) ? B_NO_ERROR : B_ERROR;
   }

   // The stored value, or null when the key is absent. Valid until the table next changes.
   V * Get(const K & key)
   {
      HashtableEntry * e = GetEntry(key, nullptr);
      return e ? &e->_value : nullptr;
   }
   const V * Get(const K & key) const
   {
      const HashtableEntry * e = GetEntry(key, nullptr);
      return e ? &e->_value : nullptr;
   }

   // Copies the stored value into outValue; -1 (outValue untouched) when the key is absent.
   status_t Get(const K & key, V & outValue) const
   {
      const HashtableEntry * e = GetEntry(key, nullptr);
      if (e == nullptr) return B_ERROR;
      outValue = e->_value;
      return B_NO_ERROR;
   }

   bool ContainsKey(const K & key) const { return GetEntry(key, nullptr) != nullptr; }

   // For a lookup that may be followed by an insertion of the same key: the key's hash, once,
   // then Get and Put given that hash (which must be HashOf(key)); they act as Get and Put.
   uint32 HashOf(const K & key) const { return _hashFunctor(key); }
   V * GetWithHash(const K & key, uint32 hash)
   {
      HashtableEntry * e = (_buckets == nullptr) ? nullptr : GetEntryWithHash(key, hash, nullptr);
      return e ? &e->_value : nullptr;
   }
   status_t PutWithHash(const K & key, uint32 hash, const V & value)
   {
      return (PutAuxWithHash(key, hash, value, nullptr, nullptr) != nullptr) ? B_NO_ERROR : B_ERROR;
   }

   // Inserts a key that is absent, given its hash, without looking for it again: for a caller
   // whose lookup has just missed (and that has not changed the table since). A new key comes
   // last (or in sorted place) exactly as with Put. Precondition: key is absent and hash is
   // HashOf(key). -1 only when memory runs out; the table is then as it was.
   status_t PutNewWithHash(const K & key, uint32 hash, const V & value)
   {
      return (PutNewAux(key, hash, value) != nullptr) ? B_NO_ERROR : B_ERROR;
   }

   // A lookup by something that is not a K (a text still in a buffer): the value of the entry
   // of this hash whose key matches(key) accepts, or null. matches decides equality (a key
   // compare function is not consulted); hash must be the one HashOf gives for such a key.
   template <class Matches> V * GetMatchingWithHash(uint32 hash, Matches matches)
   {
      if (_buckets == nullptr) return nullptr;
      HashtableEntry * e = &_buckets[hash % _bucketCount];
      if (!e->_valid) return nullptr;
      for (; e != nullptr; e = e->_bucketNext)
         if ((e->_hash == hash) && (matches(e->_key))) return &e->_value;
      return nullptr;
   }

   // Separately allocated entries that ClearKeepingEntries took out of a table, emptied (their
   // keys keep whatever storage they had), for EmplaceNewWithHash to use again instead of
   // allocating; whatever is left is freed with the list. Belongs to one thread; a list must
   // only be handed back to tables of its own type.
   class SpareEntries {
   public:
      SpareEntries() : _first(nullptr) {}
      ~SpareEntries()
      {
         while (_first != nullptr)
         {
            HashtableEntry * next = _first->_bucketNext;
            delete _first;
            _first = next;
         }
      }

   private:
      friend class Hashtable;
      SpareEntries(const SpareEntries &) = delete;
      SpareEntries & operator=(const SpareEntries &) = delete;

      HashtableEntry * _first;  // linked through _bucketNext
   };

   // As PutNewWithHash, but the key is made in the new entry by setKey(K & key), which returns
   // 0, or -1 when it runs out of memory (reported by it): no key is copied. setKey must not
   // read this table. A key that needs a chained entry takes one from spares first, when
   // given. -1 (the table as it was) when memory runs out.
   template <class SetKey>
   status_t EmplaceNewWithHash(uint32 hash, SetKey setKey, const V & value, SpareEntries * spares = nullptr)
   {
      if (!EnsureBuckets()) return B_ERROR;
      if (_entryCount >= _growThreshold)
      {
         const V valueCopy(value);  // growth frees the current entries; value may be in one
         if (GrowTable() != B_NO_ERROR) return B_ERROR;
         return (LinkNewEntry(hash, setKey, valueCopy, spares) != nullptr) ? B_NO_ERROR : B_ERROR;
      }
      return (LinkNewEntry(hash, setKey, value, spares) != nullptr) ? B_NO_ERROR : B_ERROR;
   }

   // Removes the key's entry; -1 when absent. Iterators about to return it move on past it.
   status_t Remove(const K & key) { return RemoveAux(key, nullptr); }

   // As Remove, copying the value out first.
   status_t Remove(const K & key, V & outValue) { return RemoveAux(key, &outValue); }

   // Removes every entry and detaches every iterator; the bucket array stays. Does nothing on
   // an empty table. Walks the entries, not the buckets, so it costs the entry count however
   // large the bucket array has grown.
   void Clear()
   {
      if (_entryCount == 0) return;
      DetachIterators();
      HashtableEntry * e = _firstEntry;
      while (e != nullptr)
      {
         HashtableEntry * next = e->_iterNext;
         if (IsBucketSlot(e)) e->Invalidate(K(), V());  // also clears its chain link
         else delete e;
         e = next;
      }
      _firstEntry = _lastEntry = nullptr;
      _entryCount = 0;
      CheckInvariants();
   }

   // As Clear, for a caller about to put a new set of keys (a reader replacing every entry):
   // the separately allocated entries are emptied and go to spares instead of being freed.
   void ClearKeepingEntries(SpareEntries & spares)
   {
      if (_entryCount == 0) return;
      DetachIterators();
      HashtableEntry * e = _firstEntry;
      while (e != nullptr)
      {
         HashtableEntry * next = e->_iterNext;
         e->Invalidate(K(), V());
         if (!IsBucketSlot(e))
         {
            e->_bucketNext = spares._first;
            spares._first = e;
         }
         e = next;
      }
      _firstEntry = _lastEntry = nullptr;
      _entryCount = 0;
      CheckInvariants();
   }

   // Makes room for numEntries entries, so that putting that many keys grows nothing on the
   // way: the bucket count takes the values growth would give it, in one step. An empty table
   // only raises its bucket count (its next Put allocates the larger array); a filled one grows
   // as a Put would. 0, or -1 on out of memory (reported) with the table as it was after the
   // growth steps that succeeded. The bucket count never shrinks.
   status_t EnsureSize(uint32 numEntries)
   {
      while (_growThreshold < numEntries)
      {
         if (_entryCount > 0)
         {
            if (GrowTable() != B_NO_ERROR) return B_ERROR;
            continue;
         }
         if (_bucketCount > 0x7FFFFFF0u)
         {
            NORVEX_OUT_OF_MEMORY("util/Hashtable");
            return B_ERROR;
         }
         delete[] _buckets;  // holds no entry
         _buckets = nullptr;
         _bucketCount = NextPrime(2 * _bucketCount);
         _growThreshold = ComputeThreshold(_bucketCount, _loadFactor);
      }
      return B_NO_ERROR;
   }

   // Diagnostics, for tests and benchmarks: the number of entries in the longest bucket chain
   // (0 when the table is empty). Walks every bucket.
   uint32 GetLongestChainLength() const
   {
      uint32 longest = 0;
      for (uint32 i = 0; (_buckets != nullptr) && (i < _bucketCount); i++)
      {
         uint32 length = 0;
         for (const HashtableEntry * e = &_buckets[i]; (e != nullptr) && (e->_valid); e = e->_bucketNext) length++;
         if (length > longest) longest = length;
      }
      return longest;
   }

   // A registered iterator at the first entry (or the last, walking backwards).
   IteratorType GetIterator(bool backwards = false) const
   {
      return IteratorType(*this, backwards ? _lastEntry : _firstEntry, backwards);
   }

   // Puts moving's entry right before (or right after) anchor's in iteration order. -1 if
   // either key is absent or both name the same entry. An iterator about to return the moved
   // entry moves on past it first.
   status_t MoveToBefore(const K & moving, const K & anchor)
   {
      return MoveEntryToBefore(GetEntry(moving, nullptr), GetEntry(anchor, nullptr));
   }
   status_t MoveToBehind(const K & moving, const K & anchor)
   {
      return MoveEntryToBehind(GetEntry(moving, nullptr), GetEntry(anchor, nullptr));
   }

   // Store a function or the cookie given to every compare call; nothing is re-sorted.
   void SetKeyCompareFunction(KeyCompareFunc func) { _keyCompareFunc = func; }
   void SetValueCompareFunction(ValueCompareFunc func) { _valueCompareFunc = func; }
   void SetCompareCookie(void * cookie) { _compareCookie = cookie; }

   // Stores the auto-sort mode (AUTOSORT_*) and sorts at once when sortNow is true.
   void SetAutoSortMode(int mode, bool sortNow)
   {
      _autoSortMode = mode;
      if (sortNow) (void) Sort();
   }
   int GetAutoSortMode() const { return _autoSortMode; }

   // Sorts the iteration list: by value if a value compare function is set (unless the mode is
   // AUTOSORT_BY_KEY), else by key (unless the mode is AUTOSORT_BY_VALUE). Entries that compare
   // equal end up in the reverse of their previous order. -1, nothing changed, when no usable
   // function is set. Iterators keep their entries and continue in the new order.
   status_t Sort()
   {
      return SortByAux((_autoSortMode != AUTOSORT_BY_VALUE) ? _keyCompareFunc : nullptr,
         (_autoSortMode != AUTOSORT_BY_KEY) ? _valueCompareFunc : nullptr, _compareCookie);
   }

   // Exchanges the whole contents and settings with other. Registered iterators follow the
   // entries they walk, so they are re-registered with the other table.
   void SwapContents(Hashtable & other)
   {
      if (&other == this) return;
      norvexSwap(_entryCount, other._entryCount);
      norvexSwap(_bucketCount, other._bucketCount);
      norvexSwap(_growThreshold, other._growThreshold);
      norvexSwap(_loadFactor, other._loadFactor);
      norvexSwap(_buckets, other._buckets);
      norvexSwap(_firstEntry, other._firstEntry);
      norvexSwap(_lastEntry, other._lastEntry);
      norvexSwap(_keyCompareFunc, other._keyCompareFunc);
      norvexSwap(_valueCompareFunc, other._valueCompareFunc);
      norvexSwap(_autoSortMode, other._autoSortMode);
      norvexSwap(_compareCookie, other._compareCookie);
      norvexSwap(_hashFunctor, other._hashFunctor);
      norvexSwap(_firstIterator, other._firstIterator);
      for (IteratorType * it = _firstIterator; it != nullptr; it = it->_nextIterator) it->_owner = this;
      for (IteratorType * it = other._firstIterator; it != nullptr; it = it->_nextIterator) it->_owner = &other;
      CheckInvariants();
      other.CheckInvariants();
   }

   // The first odd number at or above start with no odd divisor from 3 up to its square root
   // (1 counts): the bucket counts used for growth. 0 if there is none below 2^32.
   uint32 NextPrime(uint32 start) const
   {
      uint64 n = start;
      if ((n % 2) == 0) n++;
      while (n <= 0xFFFFFFFFull)
      {
         uint64 d = 3;
         while ((d * d <= n) && ((n % d) != 0)) d += 2;
         if (d * d > n) return (uint32) n;
         n += 2;
      }
      return 0;
   }

private:
   friend class HashtableIterator<K, V, H>;
   // Their const walks of a message's fields: VisitInOrder, and the cookie functions below
   // stepped by hand, neither of which registers anything with the table.
   friend class Message;
   friend class MessageFieldNameIterator;

   // Calls visit(key, value) for every entry in iteration order, without an iterator (so
   // without registering one): only for walks that cannot change the table, which visit must
   // not do either.
   template <class F> void VisitInOrder(F visit) const
   {
      for (const HashtableEntry * e = _firstEntry; e != nullptr; e = e->_iterNext) visit(e->_key, e->_value);
   }

   class HashtableEntry {
   public:
      HashtableEntry()
         : _hash(0), _key(), _value(), _bucketNext(nullptr), _iterPrev(nullptr), _iterNext(nullptr), _valid(false)
      {}
      ~HashtableEntry() {}

      // Sets key and value (normally empty ones) and clears the links and the valid mark.
      void Invalidate(const K & key, const V & value)
      {
         _key = key;
         _value = value;
         _bucketNext = _iterPrev = _iterNext = nullptr;
         _valid = false;
      }

      // Copies everything but the iteration links.
      HashtableEntry & operator=(const HashtableEntry & rhs)
      {
         _hash = rhs._hash;
         _key = rhs._key;
         _value = rhs._value;
         _bucketNext = rhs._bucketNext;
         _valid = rhs._valid;
         return *this;
      }

      uint32 _hash;
      K _key;
      V _value;
      HashtableEntry * _bucketNext;
      HashtableEntry * _iterPrev;
      HashtableEntry * _iterNext;
      bool _valid;

      HashtableEntry(const HashtableEntry &) = delete;
   };

   // Whether e lives inside the bucket array (a bucket's first entry) rather than in storage
   // of its own (a chained entry).
   bool IsBucketSlot(const HashtableEntry * e) const
   {
      const uintptr_t at = reinterpret_cast<uintptr_t>(e);
      const uintptr_t first = reinterpret_cast<uintptr_t>(_buckets);
      return (at >= first) && (at < first + (uintptr_t) _bucketCount * sizeof(HashtableEntry));
   }

   static uint32 ComputeThreshold(uint32 bucketCount, float loadFactor)
   {
      const float product = ((float) bucketCount) * loadFactor;
      return (product >= 4294967295.0f) ? 0xFFFFFFFFu : (uint32) product;
   }

   // Copies rhs's entries in order into this empty table (appending, so the order is rhs's
   // whatever the sort settings), then takes rhs's compare functions, cookie and mode.
   void CopyFrom(const Hashtable & rhs)
   {
      _keyCompareFunc = nullptr;
      _valueCompareFunc = nullptr;
      _autoSortMode = AUTOSORT_OFF;
      for (const HashtableEntry * e = rhs._firstEntry; e != nullptr; e = e->_iterNext)
      {
         if (PutAux(e->_key, e->_value, nullptr, nullptr) == nullptr) break;
      }
      _keyCompareFunc = rhs._keyCompareFunc;
      _valueCompareFunc = rhs._valueCompareFunc;
      _compareCookie = rhs._compareCookie;
      _autoSortMode = rhs._autoSortMode;
   }

   HashtableEntry * GetEntry(const K & key, HashtableEntry ** optPrev) const
   {
      return (_buckets == nullptr) ? nullptr : GetEntryWithHash(key, _hashFunctor(key), optPrev);
   }

   // GetEntry for a key whose hash h the caller has already computed (hashing a long text key
   // costs more than the lookup itself). Requires the bucket array.
   HashtableEntry * GetEntryWithHash(const K & key, uint32 h, HashtableEntry ** optPrev) const
   {
      HashtableEntry * e = &_buckets[h % _bucketCount];
      if (!e->_valid) return nullptr;
      HashtableEntry * prev = nullptr;
      while (e != nullptr)
      {
         if ((e->_hash == h) &&
            (_keyCompareFunc ? (_keyCompareFunc(e->_key, key, _compareCookie) == 0) : (e->_key == key)))
         {
            if (optPrev) *optPrev = prev;
            return e;
         }
         prev = e;
         e = e->_bucketNext;
      }
      return nullptr;
   }

   HashtableEntry * PutAux(const K & key, const V & value, V * optOldValue, bool * optReplaced)
   {
      return PutAuxWithHash(key, _hashFunctor(key), value, optOldValue, optReplaced);
   }

   // PutAux for a key whose hash h the caller has already computed.
   HashtableEntry * PutAuxWithHash(const K & key, uint32 h, const V & value, V * optOldValue, bool * optReplaced)
   {
      if (optReplaced) *optReplaced = false;
      if (!EnsureBuckets()) return nullptr;

      HashtableEntry * e = GetEntryWithHash(key, h, nullptr);
      if (e != nullptr)
      {
         if (optOldValue) *optOldValue = e->_value;
         if (optReplaced) *optReplaced = true;
         e->_value = value;
         if (!norvexIsWholeCopy(e->_value, value)) return nullptr;  // the old value stays
         if ((_autoSortMode == AUTOSORT_BY_VALUE) && (_valueCompareFunc != nullptr)) RestoreValueOrder(e);
         CheckInvariants();
         return e;
      }
      return PutNewAux(key, h, value);
   }

   // Inserts key, known to be absent, with hash h: grows first when the table is at its
   // threshold, then links a new entry. Null (table as it was) on out of memory.
   HashtableEntry * PutNewAux(const K & key, uint32 h, const V & value)
   {
      if (!EnsureBuckets()) return nullptr;
      if (_entryCount >= _growThreshold)
      {
         // Growth frees the current entries: key and value may be among them, so keep copies.
         const K keyCopy(key);
         const V valueCopy(value);
         if (GrowTable() != B_NO_ERROR) return nullptr;
         return LinkNewEntry(
            h, [&keyCopy](K & slotKey) { return CopyKey(slotKey, keyCopy); }, valueCopy, nullptr);
      }
      return LinkNewEntry(
         h, [&key](K & slotKey) { return CopyKey(slotKey, key); }, value, nullptr);
   }

   static status_t CopyKey(K & slotKey, const K & key)
   {
      slotKey = key;
      return norvexIsWholeCopy(slotKey, key) ? B_NO_ERROR : B_ERROR;
   }

   // The first Put allocates the bucket array. False (reported) when it cannot.
   bool EnsureBuckets()
   {
      if (_buckets != nullptr) return true;
      _buckets = new (std::nothrow) HashtableEntry[_bucketCount];
      if (_buckets != nullptr) return true;
      NORVEX_OUT_OF_MEMORY("util/Hashtable");
      return false;
   }

   // Links a new entry of hash h into its bucket (the slot itself when it is free, else a
   // chained entry right behind the slot: one of spares if given and not empty, else a new one)
   // and into the iteration list. setKey(K &) writes the key into the entry: 0, or -1 when it
   // ran out of memory (already reported), in which case the entry is taken back out.
   // Precondition: the bucket array exists and the table is below its growth threshold. Null
   // (table as it was) on out of memory.
   template <class SetKey>
   HashtableEntry * LinkNewEntry(uint32 h, SetKey setKey, const V & value, SpareEntries * spares)
   {
      HashtableEntry * slot = &_buckets[h % _bucketCount];
      HashtableEntry * added;
      if (!slot->_valid)
      {
         added = slot;
         added->_bucketNext = nullptr;
      }
      else
      {
         if ((spares != nullptr) && (spares->_first != nullptr))
         {
            added = spares->_first;
            spares->_first = added->_bucketNext;
         }
         else
         {
            added = new (std::nothrow) HashtableEntry;
            if (added == nullptr)
            {
               NORVEX_OUT_OF_MEMORY("util/Hashtable");
               return nullptr;
            }
         }
         added->_bucketNext = slot->_bucketNext;
         slot->_bucketNext = added;
      }
      added->_hash = h;
      const bool keyWhole = (setKey(added->_key) == B_NO_ERROR);
      added->_value = value;
      if ((!keyWhole) || (!norvexIsWholeCopy(added->_value, value)))
      {
         // Out of memory inside the copy (already reported): take the entry back out.
         added->_key = K();
         added->_value = V();
         if (added == slot) added->_bucketNext = nullptr;
         else
         {
            slot->_bucketNext = added->_bucketNext;
            delete added;
         }
         return nullptr;
      }
      added->_valid = true;

      // Without auto-sorting a new entry is appended: the common case, spelled out.
      if (_autoSortMode == AUTOSORT_OFF) InsertIterationEntry(added, _lastEntry);
      else
         InsertSortedIterationEntry(added, (_autoSortMode == AUTOSORT_BY_KEY) ? _keyCompareFunc : nullptr,
            (_autoSortMode == AUTOSORT_BY_VALUE) ? _valueCompareFunc : nullptr, _compareCookie);
      _entryCount++;
      CheckInvariants();
      return added;
   }

   // After a value was replaced under AUTOSORT_BY_VALUE: moves the entry towards the head past
   // every neighbour it compares below, or towards the tail past every one it compares above.
   void RestoreValueOrder(HashtableEntry * e)
   {
      if ((e->_iterPrev != nullptr) && (CompareValues(e, e->_iterPrev) < 0))
      {
         HashtableEntry * c = e->_iterPrev;
         while ((c->_iterPrev != nullptr) && (CompareValues(e, c->_iterPrev) < 0)) c = c->_iterPrev;
         (void) MoveEntryToBefore(e, c);
      }
      else if ((e->_iterNext != nullptr) && (CompareValues(e, e->_iterNext) > 0))
      {
         HashtableEntry * c = e->_iterNext;
         while ((c->_iterNext != nullptr) && (CompareValues(e, c->_iterNext) > 0)) c = c->_iterNext;
         (void) MoveEntryToBehind(e, c);
      }
   }

   int CompareValues(const HashtableEntry * a, const HashtableEntry * b) const
   {
      return CompareEntries(a, b, nullptr, _valueCompareFunc, _compareCookie);
   }

   status_t RemoveAux(const K & key, V * optValue)
   {
      HashtableEntry * prev = nullptr;
      HashtableEntry * e = GetEntry(key, &prev);
      if (e == nullptr) return B_ERROR;

      if (optValue) *optValue = e->_value;
      HashtableEntry * successor = e->_bucketNext;
      if (prev != nullptr)
      {
         // A separately allocated entry: unlink it from its chain.
         prev->_bucketNext = successor;
         RemoveIterationEntry(e);
         delete e;
      }
      else if (successor != nullptr)
      {
         // A bucket slot with a chain behind it: the successor moves into the slot, keeping
         // its place in iteration order and the iterators that point at it.
         RemoveIterationEntry(e);
         e->_iterPrev = successor->_iterPrev;
         e->_iterNext = successor->_iterNext;
         if (e->_iterPrev) e->_iterPrev->_iterNext = e;
         else _firstEntry = e;
         if (e->_iterNext) e->_iterNext->_iterPrev = e;
         else _lastEntry = e;
         *e = *successor;
         for (IteratorType * it = _firstIterator; it != nullptr; it = it->_nextIterator)
         {
            if (it->_nextKeyCookie == successor) it->_nextKeyCookie = e;
            if (it->_nextValueCookie == successor) it->_nextValueCookie = e;
         }
         delete successor;
      }
      else
      {
         RemoveIterationEntry(e);
         e->Invalidate(K(), V());
      }
      _entryCount--;
      CheckInvariants();
      return B_NO_ERROR;
   }

   // Re-inserts every entry, in iteration order, into a table of about twice the buckets, then
   // takes that table's storage. Iterators keep their entries (re-pointed to the copies). -1 on
   // out of memory, with this table untouched.
   status_t GrowTable()
   {
      const uint32 newBucketCount = (_bucketCount <= 0x7FFFFFF0u) ? NextPrime(2 * _bucketCount) : 0;
      if (newBucketCount == 0)
      {
         NORVEX_OUT_OF_MEMORY("util/Hashtable");
         return B_ERROR;
      }
      for (IteratorType * it = _firstIterator; it != nullptr; it = it->_nextIterator)
         it->_movedKeyEntry = it->_movedValueEntry = nullptr;

      Hashtable temp(newBucketCount, _loadFactor);
      temp._keyCompareFunc = _keyCompareFunc;
      temp._valueCompareFunc = _valueCompareFunc;
      temp._compareCookie = _compareCookie;

      // Appended in the current order, whatever the sort mode, so the order survives as it is.
      for (HashtableEntry * e = _firstEntry; e != nullptr; e = e->_iterNext)
      {
         if (temp.PutAux(e->_key, e->_value, nullptr, nullptr) == nullptr) return B_ERROR;
      }
      temp._autoSortMode = _autoSortMode;

      for (IteratorType * it = _firstIterator; it != nullptr; it = it->_nextIterator)
      {
         if (it->_nextKeyCookie)
            it->_movedKeyEntry = temp.GetEntry(static_cast<HashtableEntry *>(it->_nextKeyCookie)->_key, nullptr);
         if (it->_nextValueCookie)
            it->_movedValueEntry = temp.GetEntry(static_cast<HashtableEntry *>(it->_nextValueCookie)->_key, nullptr);
      }

      IteratorType * iterators = _firstIterator;
      _firstIterator = nullptr;
      SwapContents(temp);
      _firstIterator = iterators;
      for (IteratorType * it = _firstIterator; it != nullptr; it = it->_nextIterator)
      {
         it->_nextKeyCookie = it->_movedKeyEntry;
         it->_nextValueCookie = it->_movedValueEntry;
         it->_movedKeyEntry = it->_movedValueEntry = nullptr;
      }
      return B_NO_ERROR;  // temp now holds the old entries and frees them
   }

   int CompareEntries(const HashtableEntry * a, const HashtableEntry * b, KeyCompareFunc keyFunc,
      ValueCompareFunc valueFunc, void * cookie) const
   {
      if (valueFunc) return valueFunc(a->_value, b->_value, cookie);
      if (keyFunc) return keyFunc(a->_key, b->_key, cookie);
      return 0;
   }

   // Links entry after `after`, or at the head when after is null.
   void InsertIterationEntry(HashtableEntry * entry, HashtableEntry * after)
   {
      entry->_iterPrev = after;
      entry->_iterNext = after ? after->_iterNext : _firstEntry;
      if (entry->_iterPrev) entry->_iterPrev->_iterNext = entry;
      else _firstEntry = entry;
      if (entry->_iterNext) entry->_iterNext->_iterPrev = entry;
      else _lastEntry = entry;
   }

   // Links entry after every entry it does not compare below (appends without functions).
   void InsertSortedIterationEntry(
      HashtableEntry * entry, KeyCompareFunc keyFunc, ValueCompareFunc valueFunc, void * cookie)
   {
      HashtableEntry * after = _lastEntry;
      if ((_firstEntry != nullptr) && ((keyFunc != nullptr) || (valueFunc != nullptr)))
      {
         if (CompareEntries(entry, _firstEntry, keyFunc, valueFunc, cookie) < 0) after = nullptr;
         else if (CompareEntries(entry, _lastEntry, keyFunc, valueFunc, cookie) < 0)
         {
            HashtableEntry * e = _firstEntry->_iterNext;
            while ((e != _lastEntry) && (CompareEntries(entry, e, keyFunc, valueFunc, cookie) >= 0)) e = e->_iterNext;
            after = e->_iterPrev;
         }
      }
      InsertIterationEntry(entry, after);
   }

   // Unlinks entry from the iteration list; iterators about to return it advance first.
   void RemoveIterationEntry(HashtableEntry * entry)
   {
      for (IteratorType * it = _firstIterator; it != nullptr; it = it->_nextIterator)
      {
         if (it->_nextKeyCookie == entry) IterateCookie(&it->_nextKeyCookie, it->_backwards);
         if (it->_nextValueCookie == entry) IterateCookie(&it->_nextValueCookie, it->_backwards);
      }
      if (entry->_iterPrev) entry->_iterPrev->_iterNext = entry->_iterNext;
      else _firstEntry = entry->_iterNext;
      if (entry->_iterNext) entry->_iterNext->_iterPrev = entry->_iterPrev;
      else _lastEntry = entry->_iterPrev;
      entry->_iterPrev = entry->_iterNext = nullptr;
   }

   status_t MoveEntryToBefore(HashtableEntry * moving, HashtableEntry * anchor)
   {
      if ((moving == nullptr) || (anchor == nullptr) || (moving == anchor)) return B_ERROR;
      if (anchor->_iterPrev != moving)
      {
         RemoveIterationEntry(moving);
         InsertIterationEntry(moving, anchor->_iterPrev);
      }
      CheckInvariants();
      return B_NO_ERROR;
   }

   status_t MoveEntryToBehind(HashtableEntry * moving, HashtableEntry * anchor)
   {
      if ((moving == nullptr) || (anchor == nullptr) || (moving == anchor)) return B_ERROR;
      if (anchor->_iterNext != moving)
      {
         RemoveIterationEntry(moving);
         InsertIterationEntry(moving, anchor);
      }
      CheckInvariants();
      return B_NO_ERROR;
   }

   // Insertion sort: entries are stacked head first, then re-inserted from the top (the last
   // entry first), which reverses entries that compare equal.
   status_t SortByAux(KeyCompareFunc keyFunc, ValueCompareFunc valueFunc, void * cookie)
   {
      if ((keyFunc == nullptr) && (valueFunc == nullptr)) return B_ERROR;

      IteratorType * iterators = _firstIterator;
      _firstIterator = nullptr;

      HashtableEntry * stack = nullptr;
      while (_firstEntry != nullptr)
      {
         HashtableEntry * e = _firstEntry;
         _firstEntry = e->_iterNext;
         e->_iterPrev = nullptr;
         e->_iterNext = stack;
         stack = e;
      }
      _lastEntry = nullptr;
      while (stack != nullptr)
      {
         HashtableEntry * e = stack;
         stack = e->_iterNext;
         e->_iterNext = nullptr;
         InsertSortedIterationEntry(e, keyFunc, valueFunc, cookie);
      }

      _firstIterator = iterators;
      CheckInvariants();
      return B_NO_ERROR;
   }

   // Iterators are often locals: they unregister in their destructor, which g++ 12's dangling
   // pointer analysis does not follow.
#if defined(__GNUC__) && !defined(__clang__) && (__GNUC__ >= 12)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
   void RegisterIterator(IteratorType * it) const
   {
      it->_prevIterator = nullptr;
      it->_nextIterator = _firstIterator;
      if (_firstIterator) _firstIterator->_prevIterator = it;
      _firstIterator = it;
   }
#if defined(__GNUC__) && !defined(__clang__) && (__GNUC__ >= 12)
#pragma GCC diagnostic pop
#endif

   void UnregisterIterator(IteratorType * it) const
   {
      if (it->_prevIterator) it->_prevIterator->_nextIterator = it->_nextIterator;
      else _firstIterator = it->_nextIterator;
      if (it->_nextIterator) it->_nextIterator->_prevIterator = it->_prevIterator;
      it->_prevIterator = it->_nextIterator = nullptr;
   }

   // Assigns an empty iterator to every registered one: unregistered, nothing left to yield.
   void DetachIterators() const
   {
      while (_firstIterator != nullptr) *_firstIterator = IteratorType();
   }

   const K * GetKeyFromCookie(void * cookie) const
   {
      return cookie ? &static_cast<HashtableEntry *>(cookie)->_key : nullptr;
   }
   V * GetValueFromCookie(void * cookie) const
   {
      return cookie ? &static_cast<HashtableEntry *>(cookie)->_value : nullptr;
   }

   void IterateCookie(void ** cookie, bool backwards) const
   {
      HashtableEntry * e = static_cast<HashtableEntry *>(*cookie);
      if (e) *cookie = backwards ? e->_iterPrev : e->_iterNext;
   }

#ifdef NDEBUG
   void CheckInvariants() const {}
#else
   // Debug builds: the entry count matches the iteration list and the buckets, the list links
   // agree both ways, every entry sits in its hash's bucket, and the registration list is
   // consistent. Large tables (over 1024 entries or 4096 buckets) get only the cheap checks.
   void CheckInvariants() const
   {
      bool ok = ((_firstEntry == nullptr) == (_entryCount == 0)) && ((_lastEntry == nullptr) == (_entryCount == 0));
      if ((_firstEntry) && ((_firstEntry->_iterPrev != nullptr) || (_lastEntry->_iterNext != nullptr))) ok = false;
      if ((ok) && (_entryCount <= 1024) && (_bucketCount <= 4096))
      {
         uint32 listed = 0;
         for (const HashtableEntry * e = _firstEntry; (e != nullptr) && (ok); e = e->_iterNext)
         {
            listed++;
            if ((e->_iterNext ? e->_iterNext->_iterPrev : _lastEntry) != e) ok = false;
            if ((!e->_valid) || (listed > _entryCount)) ok = false;
         }
         uint32 bucketed = 0;
         for (uint32 i = 0; (_buckets != nullptr) && (i < _bucketCount); i++)
         {
            if (!_buckets[i]._valid)
            {
               if (_buckets[i]._bucketNext != nullptr) ok = false;
               continue;
            }
            for (const HashtableEntry * e = &_buckets[i]; e != nullptr; e = e->_bucketNext)
            {
               bucketed++;
               if (((e->_hash % _bucketCount) != i) || (!e->_valid)) ok = false;
            }
         }
         if ((listed != _entryCount) || (bucketed != _entryCount)) ok = false;
      }
      for (const IteratorType * it = _firstIterator; it != nullptr; it = it->_nextIterator)
      {
         if ((it->_owner != this) || ((it->_nextIterator) && (it->_nextIterator->_prevIterator != it))) ok = false;
      }
      if ((_firstIterator) && (_firstIterator->_prevIterator != nullptr)) ok = false;
      if (!ok) NORVEX_ASSERTION_FAILED("util/Hashtable", "Hashtable invariants violated");
   }
#endif

   uint32 _entryCount;
   uint32 _bucketCount;
   uint32 _growThreshold;
   float _loadFactor;
   HashtableEntry * _buckets;
   HashtableEntry * _firstEntry;
   HashtableEntry * _lastEntry;
   KeyCompareFunc _keyCompareFunc;
   ValueCompareFunc _valueCompareFunc;
   void * _compareCookie;
   mutable IteratorType * _firstIterator;
   int _autoSortMode;  // next to the (empty) hash functor: together they take one word
   H _hashFunctor;
};

// Walks a table's iteration list, forwards or backwards, with two independent cursors: one for
// keys (GetNextKey) and one for values (GetNextValue); callers wanting pairs call both once per
// step. While it has a table it is registered with it, and the table keeps its cursors valid
// through removal, relocation, growth and sorting (see Hashtable). The table must outlive any
// use of the iterator.
template <class K, class V, class H> class HashtableIterator {
public:
   // No table; yields nothing.
   HashtableIterator()
      : _movedKeyEntry(nullptr), _movedValueEntry(nullptr), _nextKeyCookie(nullptr), _nextValueCookie(nullptr),
        _backwards(false), _prevIterator(nullptr), _nextIterator(nullptr), _owner(nullptr)
   {}

   // Both cursors at startCookie (an entry of table, or null); registers with table.
   HashtableIterator(const Hashtable<K, V, H> & table, void * startCookie, bool backwards)
      : _movedKeyEntry(nullptr), _movedValueEntry(nullptr), _nextKeyCookie(startCookie), _nextValueCookie(startCookie),
        _backwards(backwards), _prevIterator(nullptr), _nextIterator(nullptr), _owner(&table)
   {
      _owner->RegisterIterator(this);
   }

   // A second registered iterator at the same position.
   HashtableIterator(const HashtableIterator & rhs)
      : _movedKeyEntry(nullptr), _movedValueEntry(nullptr), _nextKeyCookie(nullptr), _nextValueCookie(nullptr),
        _backwards(false), _prevIterator(nullptr), _nextIterator(nullptr), _owner(nullptr)
   {
      *this = rhs;
   }

   ~HashtableIterator()
   {
      if (_owner) _owner->UnregisterIterator(this);
   }

   // Takes rhs's table (re-registering when it differs), direction and cursors.
   HashtableIterator & operator=(const HashtableIterator & rhs)
   {
      if (_owner != rhs._owner)
      {
         if (_owner) _owner->UnregisterIterator(this);
         _owner = rhs._owner;
         if (_owner) _owner->RegisterIterator(this);
      }
      _backwards = rhs._backwards;
      _nextKeyCookie = rhs._nextKeyCookie;
      _nextValueCookie = rhs._nextValueCookie;
      return *this;
   }

   // The next key, or null when keys are exhausted. Valid until the table next changes.
   const K * PeekNextKey() const { return _owner ? _owner->GetKeyFromCookie(_nextKeyCookie) : nullptr; }

   // As PeekNextKey, and moves the key cursor on.
   const K * GetNextKey()
   {
      const K * key = PeekNextKey();
      if (key) _owner->IterateCookie(&_nextKeyCookie, _backwards);
      return key;
   }

   // Copies the next key and moves on; -1 (outKey untouched) when exhausted.
   status_t GetNextKey(K & outKey)
   {
      const K * key = GetNextKey();
      if (key == nullptr) return B_ERROR;
      outKey = *key;
      return B_NO_ERROR;
   }

   // The next value, or null; the value may be changed through the pointer.
   V * PeekNextValue() const { return _owner ? _owner->GetValueFromCookie(_nextValueCookie) : nullptr; }

   V * GetNextValue()
   {
      V * value = PeekNextValue();
      if (value) _owner->IterateCookie(&_nextValueCookie, _backwards);
      return value;
   }

   status_t GetNextValue(V & outValue)
   {
      V * value = GetNextValue();
      if (value == nullptr) return B_ERROR;
      outValue = *value;
      return B_NO_ERROR;
   }

   status_t PeekNextValue(V & outValue) const
   {
      V * value = PeekNextValue();
      if (value == nullptr) return B_ERROR;
      outValue = *value;
      return B_NO_ERROR;
   }

private:
   friend class Hashtable<K, V, H>;

   void * _movedKeyEntry;
   void * _movedValueEntry;
   void * _nextKeyCookie;
   void * _nextValueCookie;
   bool _backwards;
   HashtableIterator * _prevIterator;
   HashtableIterator * _nextIterator;
   const Hashtable<K, V, H> * _owner;
};

}  // namespace norvex

#endif
