#include "programs/nodeserver/WatchIndex.h"

#include "norvex/util/KeyedHash.h"

namespace norvex {

// Keys of the two kinds never meet: a wildcard key has its top bit set, a segment key not.
uint64 WatchIndex::WildKey(uint32 depth)
{
   return 0x8000000000000000ull | depth;
}

uint64 WatchIndex::SegmentKey(uint32 depth, uint32 index, const char * segment, uint32 length)
{
   // A keyed hash, so that clients cannot choose segments that pile into one bucket; depth and
   // index go into the low bits, which the hash then mixes with the rest.
   const uint64 h = (uint64) KeyedHashOfBytes(segment, length);
   return ((h << 24) ^ ((uint64) depth << 12) ^ index) & 0x7FFFFFFFFFFFFFFFull;
}

uint64 WatchIndex::KeyOf(const PathPattern & pattern)
{
   for (uint32 d = pattern.GetDepth(); d > 0; d--)
   {
      const char * literal = pattern.GetLiteralSegment(d - 1);
      if (literal != nullptr)
         return SegmentKey(pattern.GetDepth(), d - 1, literal, pattern.GetLiteralSegmentLength(d - 1));
   }
   return WildKey(pattern.GetDepth());
}

status_t WatchIndex::Add(WatchEntry & entry)
{
   const uint64 key = KeyOf(entry.pattern);
   WatchEntry ** head = _buckets.Get(key);
   if (head == nullptr)
   {
      if (_buckets.Put(key, &entry) != B_NO_ERROR) return B_ERROR;
      entry._bucketPrev = entry._bucketNext = nullptr;
   }
   else
   {
      entry._bucketPrev = nullptr;
      entry._bucketNext = *head;
      (*head)->_bucketPrev = &entry;
      *head = &entry;
   }
   _numEntries++;
   return B_NO_ERROR;
}

void WatchIndex::Remove(WatchEntry & entry)
{
   if (entry._bucketPrev != nullptr) entry._bucketPrev->_bucketNext = entry._bucketNext;
   else
   {
      const uint64 key = KeyOf(entry.pattern);
      WatchEntry ** head = _buckets.Get(key);
      if ((head == nullptr) || (*head != &entry)) return;  // not filed
      if (entry._bucketNext != nullptr) *head = entry._bucketNext;
      else (void) _buckets.Remove(key);
   }
   if (entry._bucketNext != nullptr) entry._bucketNext->_bucketPrev = entry._bucketPrev;
   entry._bucketPrev = entry._bucketNext = nullptr;
   _numEntries--;
}

}  // namespace norvex
