// The watched patterns of every client of the hub, indexed so that a change of one node is
// matched against the few patterns that can match it, not against all of them.
//
// A pattern matches only paths of its own depth. A pattern with a segment free of wildcards is
// filed under its deepest such segment: the key is (depth, segment number, the segment's
// bytes), hashed, in one table of buckets. A pattern without one is filed under its depth
// alone. A path of depth d is then looked up under d, and under (d, i, segment i) for each of
// its d segments: d + 1 table lookups, and each pattern found is matched whole before it is
// reported (so a hash collision costs a match, never a wrong report). Buckets are intrusive
// lists of the entries, so adding and removing one costs a lookup and a few links.
//
// Threads: one thread at a time.
#ifndef NODESERVER_WATCHINDEX_H
#define NODESERVER_WATCHINDEX_H

#include <string.h>

#include "norvex/nodequery/PathPattern.h"
#include "norvex/util/Hashtable.h"
#include "norvex/util/String.h"

namespace norvex {

class HubClient;

// The longest watch pattern the hub takes, in bytes: matching a change against a pattern
// costs up to its length times the path's, and that is paid for every change it is looked at.
static const uint32 WATCH_PATTERN_MAX_LENGTH = 256;

// One watched pattern of one client. Made and owned by whoever adds it (the hub).
class WatchEntry {
public:
   WatchEntry() : client(nullptr), clientNext(nullptr), _bucketPrev(nullptr), _bucketNext(nullptr) {}

   // The pattern compiled from the client's text, which it keeps (PathPattern::GetText).
   PathPattern pattern;
   HubClient * client;
   WatchEntry * clientNext;  // the client's next watch (the hub's list)

private:
   friend class WatchIndex;
   WatchEntry(const WatchEntry &) = delete;
   WatchEntry & operator=(const WatchEntry &) = delete;

   // The entry's bucket key is not kept: Remove derives it from the pattern again, which
   // cannot have changed while the entry is filed.
   WatchEntry * _bucketPrev;
   WatchEntry * _bucketNext;
};

class WatchIndex {
public:
   WatchIndex() : _numEntries(0), _lastCandidates(0) {}

   // Files entry, whose pattern must be valid and must not change until it is removed. -1 when memory runs out (nothing filed).
   status_t Add(WatchEntry & entry);
   // Takes a filed entry out again.
   void Remove(WatchEntry & entry);

   uint32 GetNumEntries() const { return _numEntries; }
   // The patterns the last ForEachMatch matched whole, a run of one text counted once (for
   // tests and diagnostics).
   uint32 GetLastCandidates() const { return _lastCandidates; }

   // Calls found(entry) for each filed entry whose pattern matches the absolute path (length
   // bytes, NUL-terminated, a well-formed node path). found must not add or remove entries.
   template <class Found> void ForEachMatch(const char * path, uint32 length, Found found) const
   {
      _lastCandidates = 0;
      if (_numEntries == 0) return;
      uint32 depth = 0;
      for (uint32 i = 0; i < length; i++)
         if (path[i] == '/') depth++;
      Visit(WildKey(depth), path, found);
      uint32 begin = 1, index = 0;
      while (begin <= length)
      {
         uint32 end = begin;
         while ((end < length) && (path[end] != '/')) end++;
         Visit(SegmentKey(depth, index, path + begin, end - begin), path, found);
         index++;
         begin = end + 1;
      }
   }

private:
   WatchIndex(const WatchIndex &) = delete;
   WatchIndex & operator=(const WatchIndex &) = delete;

   static uint64 WildKey(uint32 depth);
   static uint64 SegmentKey(uint32 depth, uint32 index, const char * segment, uint32 length);
   static uint64 KeyOf(const PathPattern & pattern);

   template <class Found> void Visit(uint64 key, const char * path, Found & found) const
   {
      WatchEntry * const * head = _buckets.Get(key);
      if (head == nullptr) return;
      // Add files each entry at its bucket's head, so entries of one text filed one after
      // another lie together, and one match serves each such run: many clients watching the
      // same pattern cost a comparison of its text each, not a match each.
      const WatchEntry * matched = nullptr;
      bool matches = false;
      for (WatchEntry * e = *head; e != nullptr; e = e->_bucketNext)
      {
         if ((matched == nullptr) || !SameText(*matched, *e))
         {
            _lastCandidates++;
            matches = e->pattern.Matches(path);
            matched = e;
         }
         if (matches) found(*e);
      }
   }

   // Compared a word at a time, inline (texts are short, and a call costs more than this);
   // reads only the n bytes of each.
   static bool SameText(const WatchEntry & a, const WatchEntry & b)
   {
      const uint32 n = a.pattern.GetTextLength();
      if (n != b.pattern.GetTextLength()) return false;
      const char * x = a.pattern.GetText();
      const char * y = b.pattern.GetText();
      if (n < 8) return memcmp(x, y, n) == 0;
      uint64 u, v;
      for (uint32 i = 0; n - i > 8; i += 8)
      {
         memcpy(&u, x + i, 8);
         memcpy(&v, y + i, 8);
         if (u != v) return false;
      }
      memcpy(&u, x + n - 8, 8);
      memcpy(&v, y + n - 8, 8);
      return u == v;
   }

   Hashtable<uint64, WatchEntry *> _buckets;  // key: the head of its entries
   uint32 _numEntries;
   mutable uint32 _lastCandidates;
};

}  // namespace norvex

#endif
