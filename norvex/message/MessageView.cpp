// The flattened form as the reader checks it, the same grammar Message::Unflatten reads:
//
//    message := version[4] what[4] entryCount[4] entry*entryCount     (bytes after: ignored)
//    entry   := nameSize[4] name[nameSize] typeCode[4] dataSize[4] data[dataSize]
//    name    := nameSize >= 1 bytes, the last one 0; the name is the text up to the first 0
//    data, by type code:
//       BOOL, INT8                 any size, one byte per value
//       INT16                      2n;   INT32, FLOAT 4n;   INT64, DOUBLE, POINT 8n;   RECT 16n
//       STRING                     count[4] (size[4] text[size])*count   size >= 1, last byte 0
//       MESSAGE                    (size[4] message[size])* up to the end of the block
//       POINTER, TAG, ANY          refused
//       any other code             count[4] (size[4] bytes[size])*count
//    Strings and raw items may be followed by bytes that carry nothing, as may a nested
//    message's last entry inside its item. A message nested deeper than
//    MESSAGE_MAX_NESTING_DEPTH (the outermost is level 0) is refused.
//
// Every word is read only after the bytes left have been seen to hold it, and every size is
// compared with the bytes left before it is used; each loop turn consumes at least 4 bytes or
// fails, so a count from the bytes bounds nothing but the turns. Nesting recurses once per
// level, at most MESSAGE_MAX_NESTING_DEPTH + 1 frames of a few words each.
//
// The name check. Unflatten refuses a name that comes again with another type, and merges one
// that comes again with the same type (the field keeps its first position and takes the later
// entry's values). So every message's names are compared:
// - A message of at most FILTER_MAX_NAMES names keeps a 64-bit filter while its entries are
//   checked, one bit per name from its first and last 8 bytes; names with different bits
//   differ, so when no two names share a bit the check is done. Otherwise its names are then
//   hashed and compared: pairwise when there are at most PAIRWISE_MAX_NAMES, else as below.
// - A larger message keeps each name's hash (4 bytes) and its entry's size (2 bytes) as the
//   name is read, in scratch lists, and sets the name's bit in a bitmap of at least 8 bits per
//   name, marking the bits set twice in a second one; a nested message's hashes and bitmaps go
//   behind its parent's and are dropped once the nested message is done, so the scratch never
//   holds more than the names on one path of the nesting. Every name whose bit no other name
//   set differs from all the others; once the entries are checked, only the others go into a
//   table with linear probing, at most three quarters full, their entries found from the kept
//   sizes (no walk that waits on each entry's words). The table grows with the distinct names
//   put in, not with the entries.
// The hash is not keyed, so names may be chosen to collide: a probe budget
// (PROBE_BUDGET_PER_NAME per name in the table) bounds the table's work, and a message that
// exhausts it is checked by sorting its entries instead (heapsort: O(n log n) comparisons
// whatever the names). A repeat found marks its entry in a map of one bit per 13 bytes of the
// Read (made at the first repeat), and each repeated name leaves one MessageViewRepeat pair
// (first entry, last entry); the pairs of the whole Read are sorted by entry once at the end,
// for the views' binary searches. A frame of one name repeated in every entry thus costs
// little more than its hashes and bitmaps, whatever the count.
#include "norvex/message/MessageView.h"

#include <new>
#include <string.h>

#include "norvex/log/SysLog.h"
#include "norvex/message/Message.h"

namespace norvex {

namespace {

const uint32 PAIRWISE_MAX_NAMES = 8;
const uint32 PROBE_BUDGET_PER_NAME = 8;

enum { HASH_CHECKED, HASH_REFUSED, HASH_GAVE_UP };

// In-place heapsort: O(n log n) comparisons in every case, no allocation, no recursion.
template <class T, class Less> void HeapSort(T * items, uint32 n, Less less)
{
   if (n < 2) return;
   const auto siftDown = [&](uint32 root, uint32 end) {
      while (true)
      {
         uint32 child = 2 * root + 1;
         if (child >= end) return;
         if ((child + 1 < end) && less(items[child], items[child + 1])) child++;
         if (!less(items[root], items[child])) return;
         const T t = items[root];
         items[root] = items[child];
         items[child] = t;
         root = child;
      }
   };
   for (uint32 i = n / 2; i > 0; i--) siftDown(i - 1, n);
   for (uint32 end = n - 1; end > 0; end--)
   {
      const T t = items[0];
      items[0] = items[end];
      items[end] = t;
      siftDown(0, end);
   }
}

// Makes room for needed items in a scratch array, keeping the first numToKeep; atOnce (0: none)
// is how many to make room for when it must grow and needed is fewer, so that an array whose
// most items one Read can need is known grows once in that Read, not by doubling: each growth
// holds the old array and the new one at once, and the freed ones stay in the process. The
// array starts as inlineArray (not to be freed) or null. -1 (reported) when memory runs out;
// the array is then as it was.
template <class T> status_t GrowScratch(
   T *& array, uint32 & capacity, uint64 needed, uint32 numToKeep, const T * inlineArray, uint64 atOnce = 0)
{
   if (needed <= capacity) return B_NO_ERROR;
   uint64 wanted = (atOnce > 0) ? atOnce : (uint64) capacity * 2;
   if (wanted < needed) wanted = needed;
   if (wanted > 0xFFFFFFFFu) wanted = needed;
   T * fresh = (wanted <= 0xFFFFFFFFu) ? new (std::nothrow) T[(size_t) wanted] : nullptr;
   if (fresh == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("message/MessageView");
      return B_ERROR;
   }
   if (numToKeep > 0) memcpy(fresh, array, numToKeep * sizeof(T));
   if (array != inlineArray) delete[] array;
   array = fresh;
   capacity = (uint32) wanted;
   return B_NO_ERROR;
}

// The lowest zero byte of w as a byte index, or 8 when it has none.
inline uint32 FirstZeroByte(uint64 w)
{
   const uint64 zeros = ZeroByteMask(w);
   return (zeros != 0) ? (uint32) (__builtin_ctzll(zeros) >> 3) : 8;
}

// The length of the name text at p, which ends at its first NUL or after maxLength bytes, and
// its first 8 bytes as a word, 0 past the text. available (at least maxLength + 1) is how many
// bytes may be read from p.
inline uint32 ScanNameText(const uint8 * p, uint32 maxLength, uint32 available, uint64 & key)
{
   if (available < 8)
   {
      uint32 n = 0;
      key = 0;
      while ((n < maxLength) && (p[n] != 0))
      {
         key |= (uint64) p[n] << (8 * n);
         n++;
      }
      return n;
   }
   // The name's NUL is at p[maxLength] at the latest, so a name of up to 7 bytes has its first
   // zero in the first word.
   const uint64 w = ReadLE64(p);
   const uint32 zero = FirstZeroByte(w);
   if (zero < 8)
   {
      key = w & ((1ULL << (8 * zero)) - 1);
      return zero;
   }
   key = w;
   uint32 i = 8;
   for (; maxLength - i >= 8; i += 8)
   {
      const uint32 z = FirstZeroByte(ReadLE64(p + i));
      if (z < 8) return i + z;
   }
   if (i == maxLength) return maxLength;
   // The last 1 to 7 bytes, read as the word that ends with them (its first bytes are checked).
   const uint32 t = maxLength - i;
   const uint32 z = FirstZeroByte(ReadLE64(p + maxLength - 8) | ((1ULL << (8 * (8 - t))) - 1));
   return (z < 8) ? maxLength - 8 + z : maxLength;
}

// A bit of a 64-bit filter for the name text of length bytes at p whose first 8 bytes are key:
// names with different bits differ. Long names are told apart by their last 8 bytes as well.
inline uint64 FilterBit(const uint8 * p, uint32 length, uint64 key)
{
   // Up to 8 bytes, the key alone tells texts apart (a shorter text has zeros where a longer
   // one has bytes, and no text holds a zero).
   uint64 h = key;
   if (length > 8) h ^= (ReadLE64(p + length - 8) + length) * 0xC2B2AE3D27D4EB4FULL;
   return 1ULL << ((h * 0x9E3779B97F4A7C15ULL) >> 58);
}

// The hash of a name's text as HashMessageFieldName gives it, for the declared bytes at p
// (the name size less its NUL); also sets nul when a NUL lies inside them, and then hashes the
// text up to it and sets length to its length (else to declared). The entry's 8 bytes after the
// name may be read.
inline uint32 HashNameText(const uint8 * p, uint32 declared, uint32 & length, bool & nul)
{
   const uint64 k = 0x9FB21C651E98DF25ULL;
   uint64 h = 0x2545F4914F6CDD1DULL ^ declared;
   uint64 zeros;
   if (declared < 8)
   {
      const uint64 mask = (1ULL << (8 * declared)) - 1;
      const uint64 w = ReadLE64(p);
      zeros = ZeroByteMask(w | ~mask);
      h = (h ^ (w & mask)) * k;
   }
   else
   {
      // The words before the last 8 bytes, then the last 8 bytes (overlapping the word before).
      const uint64 last = ReadLE64(p + declared - 8);
      zeros = ZeroByteMask(last);
      if (declared <= 16)
      {
         if (declared > 8)
         {
            const uint64 w = ReadLE64(p);
            zeros |= ZeroByteMask(w);
            h = (h ^ w) * k;
            h ^= h >> 29;
         }
      }
      else
      {
         for (uint32 i = 0; declared - i > 8; i += 8)
         {
            const uint64 w = ReadLE64(p + i);
            zeros |= ZeroByteMask(w);
            h = (h ^ w) * k;
            h ^= h >> 29;
         }
      }
      h = (h ^ last) * k;
   }
   if (zeros != 0)
   {
      nul = true;
      length = (uint32) strlen(reinterpret_cast<const char *>(p));  // the entry's NUL ends it
      return HashMessageFieldName(p, length);
   }
   length = declared;
   h ^= h >> 32;
   h *= 0xD6E8FEB86659FD93ULL;
   return (uint32) (h >> 32);
}

// The bit of a 64-bit filter for the name at p of declared bytes (its size less the NUL):
// names with different bits differ. Sets nul when a NUL lies inside the declared bytes (the
// bit is then that of the text up to it).
inline uint64 NameFilterBit(const uint8 * p, uint32 declared, bool & nul)
{
   uint64 h;
   if (declared < 8)
   {
      const uint64 mask = (1ULL << (8 * declared)) - 1;
      const uint64 w = ReadLE64(p);
      if (ZeroByteMask(w | ~mask) != 0)
      {
         nul = true;
         uint64 key;
         const uint32 length = ScanNameText(p, declared, declared + 9, key);
         return FilterBit(p, length, key);
      }
      // Up to 7 bytes the text alone tells names apart (a shorter one has zeros where a longer
      // one has bytes, and no text holds a zero).
      h = w & mask;
   }
   else
   {
      uint64 key;
      const uint32 length = ScanNameText(p, declared, declared + 9, key);
      if (length != declared) nul = true;
      return FilterBit(p, length, key);
   }
   return 1ULL << ((h * 0x9E3779B97F4A7C15ULL) >> 58);
}

// The element size of a type whose values have one, else 0: a table that the nine fixed-size
// codes reach by a multiplicative hash without colliding (a collision would send a type to
// the wrong check, which the differential tests over every type would show), so the reader's
// most frequent question costs a multiply and one compare instead of a chain of them.
struct FixedType {
   uint32 typeCode;
   uint32 elementSize;
};

const FixedType _fixedTypes[16] = {{0, 0}, {TYPE_INT16, 2}, {TYPE_RECT, 16}, {TYPE_FLOAT, 4}, {TYPE_DOUBLE, 8}, {0, 0},
   {TYPE_INT32, 4}, {0, 0}, {0, 0}, {TYPE_INT64, 8}, {TYPE_BOOL, 1}, {0, 0}, {0, 0}, {TYPE_INT8, 1}, {TYPE_POINT, 8},
   {0, 0}};

inline uint32 FixedElementSize(uint32 typeCode)
{
   const FixedType & t = _fixedTypes[(typeCode * 0xE3779B11U) >> 28];
   return (t.typeCode == typeCode) ? t.elementSize : 0;
}

// The repeat pair of the entry at offset entry, or null.
const MessageViewRepeat * FindRepeat(const MessageViewContext * context, uint32 entry)
{
   uint32 low = 0;
   uint32 high = context->numRepeats;
   while (low < high)
   {
      const uint32 middle = low + (high - low) / 2;
      const MessageViewRepeat & r = context->repeats[middle];
      if (r.entry == entry) return &r;
      if (r.entry < entry) low = middle + 1;
      else high = middle;
   }
   return nullptr;
}

// An entry's size as the reader keeps it: the size itself, or 0 for one of 64 kB or more (read
// from the entry then).
inline uint16 EntrySizeWord(uint32 size)
{
   return (size <= 0xFFFF) ? (uint16) size : 0;
}

// The entry after the one at entry (inside bytes already checked).
inline const uint8 * NextEntryAfter(const uint8 * entry)
{
   const uint8 * typeAt = entry + 4 + ReadLE32(entry);
   return typeAt + 8 + ReadLE32(typeAt + 4);
}

// The same from the entry's kept size (EntrySizeWord): no load from the entry, so that a walk
// over the kept sizes does not wait for each entry's words to reach the next.
inline const uint8 * NextEntryBySize(const uint8 * entry, uint16 size)
{
   return (size != 0) ? entry + size : NextEntryAfter(entry);
}

}  // namespace

// ---- MessageViewField -----------------------------------------------------------------------

const uint8 MessageViewField::_noFieldEntry[13] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

uint32 MessageViewField::GetNumItems() const
{
   if (_numItems != NOT_COUNTED) return _numItems;
   const uint32 typeCode = GetTypeCode();
   const uint32 dataSize = GetDataSize();
   const uint8 * data = GetData();
   const uint32 elementSize = FixedElementSize(typeCode);
   if (elementSize > 0) _numItems = dataSize / elementSize;
   else if (typeCode == TYPE_MESSAGE)
   {
      uint32 count = 0;
      for (uint32 offset = 0; offset < dataSize; offset += 4 + ReadLE32(data + offset)) count++;
      _numItems = count;
   }
   else _numItems = (dataSize >= 4) ? ReadLE32(data) : 0;  // strings and raw items: the count word, checked
   return _numItems;
}

const uint8 * MessageViewField::LaterVariableItem(uint32 index) const
{
   // A nested message's item is known to exist when its offset is inside the block; a string
   // or raw item when its index is below the count word. Nothing is counted beforehand.
   const uint8 * data = GetData();
   const uint32 dataSize = GetDataSize();
   const bool message = (GetTypeCode() == TYPE_MESSAGE);
   if ((!message) && ((dataSize < 4) || (index >= ReadLE32(data)))) return nullptr;
   if ((_cursorOffset == NOT_COUNTED) || (index < _cursorIndex))
   {
      _cursorIndex = 0;
      _cursorOffset = message ? 0 : 4;
   }
   while ((_cursorIndex < index) && (_cursorOffset < dataSize))
   {
      _cursorOffset += 4 + ReadLE32(data + _cursorOffset);
      _cursorIndex++;
   }
   return (_cursorOffset < dataSize) ? data + _cursorOffset : nullptr;
}

status_t MessageViewField::GetData(uint32 index, const uint8 ** data, uint32 * numBytes) const
{
   const uint32 typeCode = GetTypeCode();
   if ((typeCode == TYPE_STRING) || (typeCode == TYPE_MESSAGE) || (FixedElementSize(typeCode) > 0)) return B_ERROR;
   const uint8 * item = VariableItem(index);
   if (item == nullptr) return B_ERROR;
   *data = item + 4;
   *numBytes = ReadLE32(item);
   return B_NO_ERROR;
}

status_t MessageViewField::GetItemBytes(uint32 index, const uint8 ** data, uint32 * numBytes) const
{
   const uint32 typeCode = GetTypeCode();
   const uint32 elementSize = FixedElementSize(typeCode);
   if (elementSize > 0)
   {
      const uint8 * p = FixedItem(index, typeCode, elementSize);
      if (p == nullptr) return B_ERROR;
      *data = p;
      *numBytes = elementSize;
      return B_NO_ERROR;
   }
   const uint8 * item = VariableItem(index);
   if (item == nullptr) return B_ERROR;
   *data = item + 4;
   *numBytes = ReadLE32(item);
   return B_NO_ERROR;
}

// ---- MessageViewFieldIterator ---------------------------------------------------------------

const uint8 * MessageViewFieldIterator::NextEntryOfAny(const uint8 ** dataEntry)
{
   while (_numLeft > 0)
   {
      const uint8 * entry = _next;
      const uint8 * typeAt = entry + 4 + ReadLE32(entry);
      _next = typeAt + 8 + ReadLE32(typeAt + 4);
      _numLeft--;
      const uint32 offset = (uint32) (entry - _context->base);
      const uint32 bit = MessageViewEntryBit(offset);
      if ((_context->laterEntries != nullptr) && ((_context->laterEntries[bit >> 6] & (1ULL << (bit & 63))) != 0))
         continue;
      // A repeated name keeps its type, so the first entry's type code is the field's.
      if ((_typeCode != TYPE_ANY) && (ReadLE32(typeAt) != _typeCode)) continue;
      const MessageViewRepeat * r = (_context->numRepeats > 0) ? FindRepeat(_context, offset) : nullptr;
      *dataEntry = (r != nullptr) ? _context->base + r->values : entry;
      return entry;
   }
   return nullptr;
}

// ---- MessageView ----------------------------------------------------------------------------

uint32 MessageView::GetNumFields(uint32 typeCode) const
{
   if ((typeCode == TYPE_ANY) && ((_context == nullptr) || (_context->numRepeats == 0))) return _numEntries;
   MessageViewFieldIterator it = GetFieldIterator(typeCode);
   uint32 count = 0;
   while (it.GetNextFieldName() != nullptr) count++;
   return count;
}

status_t MessageView::FindField(MessageFieldName name, uint32 typeCode, MessageViewField & field) const
{
   if (_bytes == nullptr) return B_ERROR;
   const uint32 length = name.GetLength();
   const uint8 * entry = _bytes + 12;
   for (uint32 i = 0; i < _numEntries; i++, entry = NextEntryAfter(entry))
   {
      if ((MessageViewEntryNameLength(entry, (_context != nullptr) && _context->namesWithNul) != length) ||
         (memcmp(entry + 4, name.GetText(), length) != 0))
         continue;
      // The first entry of a name: a repeated name's values are those of its last entry.
      const uint8 * values = entry;
      if ((_context != nullptr) && (_context->numRepeats > 0))
      {
         const MessageViewRepeat * r = FindRepeat(_context, (uint32) (entry - _context->base));
         if (r != nullptr) values = _context->base + r->values;
      }
      if ((typeCode != TYPE_ANY) && (ReadLE32(entry + 4 + ReadLE32(entry)) != typeCode)) return B_ERROR;
      field.SetTo(entry, values, _context, (_context != nullptr) && _context->namesWithNul);
      if (_context->plainNames)
      {
         _nextIndex = i + 1;
         _nextEntry = NextEntryAfter(entry);
      }
      return B_NO_ERROR;
   }
   return B_ERROR;
}

// ---- MessageViewReader ----------------------------------------------------------------------

MessageViewReader::MessageViewReader()
   : _hashes(_inlineHashes), _sizes(_inlineSizes), _numHashes(0), _hashCapacity(INLINE_HASHES),
     _sizeCapacity(INLINE_HASHES), _slots(_inlineSlots), _slotCapacity(INLINE_SLOTS), _numSlots(0),
     _table(_inlineTable), _tableCapacity(INLINE_TABLE), _sorted(nullptr), _sortedCapacity(0), _later(nullptr),
     _laterCapacity(0), _laterReady(false), _repeats(nullptr), _numRepeats(0), _repeatCapacity(0),
     _numSortedNameChecks(0), _readBytes(0), _sortAllNames(false)
{}

MessageViewReader::~MessageViewReader()
{
   if (_hashes != _inlineHashes) delete[] _hashes;
   if (_sizes != _inlineSizes) delete[] _sizes;
   if (_slots != _inlineSlots) delete[] _slots;
   if (_table != _inlineTable) delete[] _table;
   delete[] _sorted;
   delete[] _later;
   delete[] _repeats;
}

uint64 MessageViewReader::GetScratchBytes() const
{
   uint64 bytes = (uint64) _repeatCapacity * sizeof(MessageViewRepeat) + (uint64) _sortedCapacity * sizeof(uint32) +
      (uint64) _laterCapacity * sizeof(uint64);
   if (_table != _inlineTable) bytes += (uint64) _tableCapacity * sizeof(NameSlot);
   if (_hashes != _inlineHashes) bytes += (uint64) _hashCapacity * sizeof(uint32);
   if (_sizes != _inlineSizes) bytes += (uint64) _sizeCapacity * sizeof(uint16);
   if (_slots != _inlineSlots) bytes += (uint64) _slotCapacity * sizeof(uint64);
   return bytes;
}

status_t MessageViewReader::Read(const uint8 * bytes, uint32 numBytes, MessageView & view)
{
   _numHashes = 0;
   _numRepeats = 0;
   _numSortedNameChecks = 0;
   _readBytes = numBytes;
   _laterReady = false;
   _context.base = bytes;
   _context.namesWithNul = false;
   _numSlots = 0;
   if (CheckMessage(bytes, numBytes, 0) != B_NO_ERROR)
   {
      view = MessageView();
      return B_ERROR;
   }
   if (_numRepeats > 1)
   {
      HeapSort(_repeats, _numRepeats,
         [](const MessageViewRepeat & a, const MessageViewRepeat & b) { return a.entry < b.entry; });
   }
   _context.repeats = _repeats;
   _context.numRepeats = _numRepeats;
   _context.laterEntries = (_numRepeats > 0) ? _later : nullptr;
   _context.plainNames = (!_context.namesWithNul) && (_numRepeats == 0);
   // A message of many names leaves its entries' sizes in _sizes, the outermost one's first.
   _context.topSizes = (_context.plainNames && (ReadLE32(bytes + 8) > FILTER_MAX_NAMES)) ? _sizes : nullptr;
   view = MessageView(bytes, numBytes, &_context);
   return B_NO_ERROR;
}

// The loop over a message's entries: each checked, and its name put in the filter (Large
// false: few names; result is then not 0 when two names share a bit) or hashed into _hashes and
// the bitmaps at firstSlot (result is then the number of names whose bit was set before them).
// One loop per kind, so that each keeps its state in registers.
template <bool Large> status_t MessageViewReader::CheckEntries(const uint8 * bytes, uint32 numBytes, uint32 level,
   uint32 entryCount, uint64 words, uint32 bitMask, uint32 firstSlot, uint64 & result, bool & nul)
{
   uint64 * seen = _slots + firstSlot;
   uint32 numAgain = 0;  // names whose bit was set before them
   uint64 filter = 0;
   uint64 collided = 0;  // not 0 once two names have shared a bit
   const bool nestedAllowed = (level < MESSAGE_MAX_NESTING_DEPTH);
   // The hashes in locals while the loop runs (stored back before a nested message's check,
   // which may move them and the bitmaps): the loop stays in registers.
   uint32 * hashes = _hashes;
   uint16 * sizes = _sizes;
   uint32 numHashes = _numHashes;
   uint32 offset = 12;
   for (uint32 i = 0; i < entryCount; i++)
   {
      // Every entry takes 13 bytes at least (size word, a one-byte name, type code, data size);
      // one that cannot have them is refused whichever of Unflatten's checks would see it first.
      const uint32 left = numBytes - offset;
      if (left < 13) return B_ERROR;
      const uint8 * entry = bytes + offset;
      const uint32 nameSize = ReadLE32(entry);
      // nameSize from 1 to left - 12 (the size word, type code and data size need 12): 0 wraps
      // round and fails the one test.
      if ((nameSize - 1 > left - 13) || (entry[3 + nameSize] != 0)) return B_ERROR;
      const uint8 * typeAt = entry + 4 + nameSize;
      const uint32 typeCode = ReadLE32(typeAt);
      const uint32 dataSize = ReadLE32(typeAt + 4);
      if (dataSize > left - 12 - nameSize) return B_ERROR;

      // The name, while its bytes are at hand (the entry has 8 bytes after it).
      if (!Large)
      {
         const uint64 bit = NameFilterBit(entry + 4, nameSize - 1, nul);
         collided |= (filter & bit);
         filter |= bit;
      }
      else
      {
         // The room was made above for every entry the bytes can hold, so this one has a place.
         uint32 length;
         const uint32 hash = HashNameText(entry + 4, nameSize - 1, length, nul);
         hashes[numHashes] = hash;
         sizes[numHashes++] = EntrySizeWord(12 + nameSize + dataSize);
         const uint32 b = hash & bitMask;
         const uint64 bit = 1ULL << (b & 63);
         const uint64 was = seen[b >> 6];
         const uint64 again = was & bit;
         seen[words + (b >> 6)] |= again;  // the second bitmap: bits set twice
         numAgain += (again != 0);
         seen[b >> 6] = was | bit;
      }

      if (typeCode == TYPE_MESSAGE)
      {
         // One nested message without entries (the commonest item of query results) is
         // checked here as CheckMessageBlock would check it.
         // The block's 16 bytes are known to be there only once its size says so.
         if ((dataSize == 16) && (ReadLE32(typeAt + 8) == 12) && (ReadLE32(typeAt + 12) == MESSAGE_FORMAT_VERSION) &&
            (ReadLE32(typeAt + 20) == 0))
         {
            if (!nestedAllowed) return B_ERROR;
         }
         else
         {
            if (Large) _numHashes = numHashes;
            if (CheckMessageBlock(typeAt + 8, dataSize, level) != B_NO_ERROR) return B_ERROR;
            if (Large)
            {
               hashes = _hashes;
               sizes = _sizes;
               seen = _slots + firstSlot;
            }
         }
      }
      else
      {
         // The fixed-size types here, the others in CheckBlock.
         const uint32 elementSize = FixedElementSize(typeCode);
         if (elementSize > 0)
         {
            if ((dataSize & (elementSize - 1)) != 0) return B_ERROR;  // element sizes are powers of 2
         }
         else if ((typeCode == TYPE_STRING) && (dataSize >= 9) && (ReadLE32(typeAt + 8) == 1))
         {
            // One string, the commonest string field, checked here as CheckBlock would check it.
            const uint32 size = ReadLE32(typeAt + 12);
            if ((size == 0) || (size > dataSize - 8) || (typeAt[15 + size] != 0)) return B_ERROR;
         }
         else
         {
            if (Large) _numHashes = numHashes;
            if (CheckBlock(typeCode, typeAt + 8, dataSize, level) != B_NO_ERROR) return B_ERROR;
            if (Large)
            {
               hashes = _hashes;
               sizes = _sizes;
               seen = _slots + firstSlot;
            }
         }
      }
      offset += 12 + nameSize + dataSize;
   }
   if (Large) _numHashes = numHashes;
   result = Large ? numAgain : collided;
   return B_NO_ERROR;
}

status_t MessageViewReader::CheckMessage(const uint8 * bytes, uint32 numBytes, uint32 level)
{
   if (level > MESSAGE_MAX_NESTING_DEPTH) return B_ERROR;
   if ((numBytes < 12) || (ReadLE32(bytes) != MESSAGE_FORMAT_VERSION)) return B_ERROR;
   const uint32 entryCount = ReadLE32(bytes + 8);
   const uint32 firstHash = _numHashes;
   // A message of few names is checked by a filter of its names; the others by their hashes,
   // kept as they come and put in a bitmap of at least 8 bits per name (the count decides, and
   // a false count is refused).
   const bool filtering = (entryCount <= FILTER_MAX_NAMES);
   uint64 words = 0;
   uint32 bitMask = 0;
   const uint32 firstSlot = _numSlots;
   if (!filtering)
   {
      // Room for every name the count claims, up to what the bytes left can hold.
      const uint64 most = (uint64) (numBytes - 12) / 13;
      const uint64 numNames = (entryCount < most) ? entryCount : most;
      if (GrowNames(_numHashes + numNames) != B_NO_ERROR) return B_ERROR;
      uint64 bits = 64;
      while (bits < numNames * 8) bits *= 2;
      words = bits / 64;
      bitMask = (uint32) (bits - 1);
      // Behind the bitmaps of the messages around this one.
      if (GrowScratch(_slots, _slotCapacity, firstSlot + 2 * words, firstSlot, _inlineSlots) != B_NO_ERROR)
         return B_ERROR;
      memset(_slots + firstSlot, 0, (size_t) (2 * words) * sizeof(uint64));
      _numSlots = firstSlot + (uint32) (2 * words);
   }
   // The entries, with the names' filter (few names) or hashes and bitmaps (many).
   bool nul = false;  // a name's text has ended before its last byte
   uint64 collided = 0;  // not 0 once two names have shared a filter bit
   uint32 numAgain = 0;  // names whose bitmap bit was set before them
   if ((filtering)
         ? (CheckEntries<false>(bytes, numBytes, level, entryCount, 0, 0, firstSlot, collided, nul) != B_NO_ERROR)
         : (CheckEntries<true>(bytes, numBytes, level, entryCount, words, bitMask, firstSlot, collided, nul) !=
              B_NO_ERROR))
      return B_ERROR;
   numAgain = (uint32) collided;
   if (nul) _context.namesWithNul = true;
   status_t ret = B_NO_ERROR;
   if (filtering)
   {
      if (!collided) return B_NO_ERROR;  // every name differs from the others
      // Two names share a filter bit: hash them all now (the entries are sound) and compare.
      if (GrowNames((uint64) _numHashes + entryCount) != B_NO_ERROR) return B_ERROR;
      const uint8 * entry = bytes + 12;
      for (uint32 i = 0; i < entryCount; i++, entry = NextEntryAfter(entry))
      {
         uint32 length;
         bool ignored = false;
         _hashes[_numHashes] = HashNameText(entry + 4, ReadLE32(entry) - 1, length, ignored);
         _sizes[_numHashes++] = EntrySizeWord((uint32) (NextEntryAfter(entry) - entry));
      }
      ret = CheckNames(bytes, firstHash, entryCount);
   }
   else if (entryCount > 1)
   {
      // Every name whose bit no other name set differs from all the others.
      const int hashed = (numAgain == 0) ? (int) HASH_CHECKED
         : _sortAllNames                 ? (int) HASH_GAVE_UP
                                         : HashNames(bytes, _hashes + firstHash, _sizes + firstHash, entryCount,
                                              _slots + firstSlot + words, bitMask, numAgain);
      if (hashed == HASH_REFUSED) ret = B_ERROR;
      else if (hashed == HASH_GAVE_UP) ret = SortNames(bytes, entryCount);
   }
   _numHashes = firstHash;
   _numSlots = firstSlot;
   return ret;
}

status_t MessageViewReader::GrowNames(uint64 needed)
{
   // Each array keeps the names of the messages around this one; the sizes are not larger
   // than the hashes, so a failure of the second leaves the first merely larger.
   if ((needed > _hashCapacity) &&
      (GrowScratch(_hashes, _hashCapacity, needed, _numHashes, _inlineHashes) != B_NO_ERROR))
      return B_ERROR;
   if ((needed > _sizeCapacity) && (GrowScratch(_sizes, _sizeCapacity, needed, _numHashes, _inlineSizes) != B_NO_ERROR))
      return B_ERROR;
   return B_NO_ERROR;
}

status_t MessageViewReader::CheckMessageBlock(const uint8 * data, uint32 dataSize, uint32 level)
{
   uint32 offset = 0;
   while (offset < dataSize)
   {
      if (dataSize - offset < 4) return B_ERROR;
      const uint32 size = ReadLE32(data + offset);
      offset += 4;
      if (size > dataSize - offset) return B_ERROR;
      // A nested message without entries (the commonest kind in query results) is checked here
      // as CheckMessage would check it.
      const uint8 * nested = data + offset;
      if ((size >= 12) && (ReadLE32(nested + 8) == 0) && (ReadLE32(nested) == MESSAGE_FORMAT_VERSION))
      {
         if (level + 1 > MESSAGE_MAX_NESTING_DEPTH) return B_ERROR;
      }
      else if (CheckMessage(nested, size, level + 1) != B_NO_ERROR) return B_ERROR;
      offset += size;
   }
   return B_NO_ERROR;
}

status_t MessageViewReader::CheckBlock(uint32 typeCode, const uint8 * data, uint32 dataSize, uint32 level)
{
   // The fixed-size types are checked by the caller.
   if (typeCode == TYPE_MESSAGE) return CheckMessageBlock(data, dataSize, level);
   if ((typeCode == TYPE_POINTER) || (typeCode == TYPE_TAG) || (typeCode == TYPE_ANY))
      return B_ERROR;  // Unflatten refuses them

   // Strings and raw items: a count word, then each item behind its size word.
   if (dataSize < 4) return B_ERROR;
   const uint32 count = ReadLE32(data);
   const bool isString = (typeCode == TYPE_STRING);
   uint32 offset = 4;
   for (uint32 i = 0; i < count; i++)
   {
      if (dataSize - offset < 4) return B_ERROR;
      const uint32 size = ReadLE32(data + offset);
      offset += 4;
      if (size > dataSize - offset) return B_ERROR;
      if ((isString) && ((size == 0) || (data[offset + size - 1] != 0))) return B_ERROR;
      offset += size;
   }
   return B_NO_ERROR;
}

bool MessageViewReader::SameName(uint32 a, uint32 b) const
{
   const uint8 * x = _context.base + a;
   const uint8 * y = _context.base + b;
   const uint32 length = MessageViewEntryNameLength(x, _context.namesWithNul);
   return (MessageViewEntryNameLength(y, _context.namesWithNul) == length) && (memcmp(x + 4, y + 4, length) == 0);
}

status_t MessageViewReader::NoteRepeat(uint32 first, uint32 later)
{
   const uint8 * a = _context.base + first;
   const uint8 * b = _context.base + later;
   if (ReadLE32(a + 4 + ReadLE32(a)) != ReadLE32(b + 4 + ReadLE32(b))) return B_ERROR;  // Unflatten refuses it
   if (!_laterReady)
   {
      // The first repeat of this Read: a map of the whole bytes, every entry unmarked.
      const uint64 words = MessageViewEntryBit(_readBytes) / 64 + 1;
      if (GrowScratch(_later, _laterCapacity, words, 0, (const uint64 *) nullptr) != B_NO_ERROR) return B_ERROR;
      memset(_later, 0, (size_t) words * sizeof(uint64));
      _laterReady = true;
   }
   const uint32 bit = MessageViewEntryBit(later);
   _later[bit >> 6] |= 1ULL << (bit & 63);
   return B_NO_ERROR;
}

status_t MessageViewReader::AddRepeat(uint32 first, uint32 last)
{
   if ((_numRepeats == _repeatCapacity) &&
      (GrowScratch(_repeats, _repeatCapacity, (uint64) _numRepeats + 1, _numRepeats,
          (const MessageViewRepeat *) nullptr) != B_NO_ERROR))
   {
      return B_ERROR;
   }
   MessageViewRepeat & r = _repeats[_numRepeats++];
   r.entry = first;
   r.values = last;
   return B_NO_ERROR;
}

status_t MessageViewReader::CheckNames(const uint8 * bytes, uint32 firstHash, uint32 numNames)
{
   if (numNames < 2) return B_NO_ERROR;
   const uint32 * hashes = _hashes + firstHash;
   if (numNames <= PAIRWISE_MAX_NAMES) return CheckNamesPairwise(bytes, hashes, numNames);
   if (_sortAllNames) return SortNames(bytes, numNames);
   // A bitmap of the hashes, behind those of the messages around this one, as for a large
   // message.
   uint64 bits = 64;
   while (bits < (uint64) numNames * 8) bits *= 2;
   const uint64 words = bits / 64;
   if (GrowScratch(_slots, _slotCapacity, _numSlots + 2 * words, _numSlots, _inlineSlots) != B_NO_ERROR) return B_ERROR;
   uint64 * seen = _slots + _numSlots;
   uint64 * twice = seen + words;
   memset(seen, 0, (size_t) (2 * words) * sizeof(uint64));
   const uint32 bitMask = (uint32) (bits - 1);
   uint32 numAgain = 0;
   for (uint32 j = 0; j < numNames; j++)
   {
      const uint32 b = hashes[j] & bitMask;
      const uint64 bit = 1ULL << (b & 63);
      const uint64 again = seen[b >> 6] & bit;
      twice[b >> 6] |= again;
      numAgain += (again != 0);
      seen[b >> 6] |= bit;
   }
   if (numAgain == 0) return B_NO_ERROR;
   const int hashed = HashNames(bytes, hashes, _sizes + firstHash, numNames, twice, bitMask, numAgain);
   if (hashed == HASH_REFUSED) return B_ERROR;
   if (hashed == HASH_GAVE_UP) return SortNames(bytes, numNames);
   return B_NO_ERROR;
}

status_t MessageViewReader::CheckNamesPairwise(const uint8 * bytes, const uint32 * hashes, uint32 numNames)
{
   uint32 entries[PAIRWISE_MAX_NAMES];
   uint32 lasts[PAIRWISE_MAX_NAMES];
   bool later[PAIRWISE_MAX_NAMES];
   const uint8 * entry = bytes + 12;
   for (uint32 j = 0; j < numNames; j++, entry = NextEntryAfter(entry))
   {
      entries[j] = (uint32) (entry - _context.base);
      lasts[j] = 0;
      later[j] = false;
      for (uint32 i = 0; i < j; i++)
      {
         // Only a name's first entry is compared with: the later ones are the same name.
         if ((later[i]) || (hashes[i] != hashes[j]) || (!SameName(entries[i], entries[j]))) continue;
         if (NoteRepeat(entries[i], entries[j]) != B_NO_ERROR) return B_ERROR;
         later[j] = true;
         lasts[i] = entries[j];
         break;
      }
   }
   for (uint32 i = 0; i < numNames; i++)
      if ((lasts[i] != 0) && (AddRepeat(entries[i], lasts[i]) != B_NO_ERROR)) return B_ERROR;
   return B_NO_ERROR;
}

int MessageViewReader::HashNames(const uint8 * bytes, const uint32 * hashes, const uint16 * sizes, uint32 numNames,
   const uint64 * twice, uint32 bitMask, uint32 numAgain)
{
   // The names on bits set twice (at most 2 * numAgain), in their order, so that the first
   // entry of a name is always met first. A slot holds a name's first entry; the table grows
   // with the names put in, not with the entries: the later entries of a name repeated a
   // million times need no slots. It starts as large as those names could need, or as the
   // room it already has (kept from earlier reads), whichever is smaller.
   uint32 capacity = 16;
   while ((capacity - (capacity / 4) < 2 * (uint64) numAgain) && (2 * capacity <= _tableCapacity)) capacity *= 2;
   memset(_table, 0, capacity * sizeof(NameSlot));
   uint32 inTable = 0;
   uint64 probes = 0;
   uint64 budget = 0;
   bool repeated = false;
   const uint8 * entry = bytes + 12;
   for (uint32 j = 0; j < numNames; entry = NextEntryBySize(entry, sizes[j]), j++)
   {
      const uint32 hash = hashes[j];
      const uint32 b = hash & bitMask;
      if ((twice[b >> 6] & (1ULL << (b & 63))) == 0) continue;
      budget += PROBE_BUDGET_PER_NAME;
      const uint32 offset = (uint32) (entry - _context.base);
      if (inTable + 1 > capacity - (capacity / 4))
      {
         if (GrowNameTable(capacity) != B_NO_ERROR) return HASH_REFUSED;
      }
      const uint32 mask = capacity - 1;
      uint32 position = hash & mask;
      while (true)
      {
         NameSlot & slot = _table[position];
         if (slot.first == 0)
         {
            slot.hash = hash;
            slot.first = offset + 1;
            inTable++;
            break;
         }
         if ((slot.hash == hash) && SameName(slot.first - 1, offset))
         {
            if (NoteRepeat(slot.first - 1, offset) != B_NO_ERROR) return HASH_REFUSED;
            slot.last = offset;
            repeated = true;
            break;
         }
         if (++probes > budget) return HASH_GAVE_UP;
         position = (position + 1) & mask;
      }
   }
   if (repeated)
   {
      for (uint32 i = 0; i < capacity; i++)
      {
         const NameSlot & slot = _table[i];
         if ((slot.last != 0) && (AddRepeat(slot.first - 1, slot.last) != B_NO_ERROR)) return HASH_REFUSED;
      }
   }
   return HASH_CHECKED;
}

status_t MessageViewReader::GrowNameTable(uint32 & capacity)
{
   const uint32 grown = capacity * 2;
   NameSlot * table = _table;
   if ((uint64) grown + capacity > _tableCapacity)
   {
      table = new (std::nothrow) NameSlot[grown];
      if (table == nullptr)
      {
         NORVEX_OUT_OF_MEMORY("message/MessageView");
         return B_ERROR;
      }
   }
   else
   {
      // Room enough: the slots in use move behind the grown table's place first.
      memcpy(_table + grown, _table, capacity * sizeof(NameSlot));
   }
   const NameSlot * old = (table == _table) ? _table + grown : _table;
   memset(table, 0, grown * sizeof(NameSlot));
   // Each name goes back to a free slot: none is equal to another.
   const uint32 mask = grown - 1;
   for (uint32 i = 0; i < capacity; i++)
   {
      if (old[i].first == 0) continue;
      uint32 position = old[i].hash & mask;
      while (table[position].first != 0) position = (position + 1) & mask;
      table[position] = old[i];
   }
   if (table != _table)
   {
      if (_table != _inlineTable) delete[] _table;
      _table = table;
      _tableCapacity = grown;
   }
   capacity = grown;
   return B_NO_ERROR;
}

status_t MessageViewReader::SortNames(const uint8 * bytes, uint32 numNames)
{
   _numSortedNameChecks++;
   // Repeats that hashing found before it gave up are found again, the same; it left no pairs.
   if (GrowScratch(_sorted, _sortedCapacity, numNames, 0, (const uint32 *) nullptr, MostRecords()) != B_NO_ERROR)
      return B_ERROR;
   const uint8 * entry = bytes + 12;
   for (uint32 j = 0; j < numNames; j++, entry = NextEntryAfter(entry)) _sorted[j] = (uint32) (entry - _context.base);
   const uint8 * base = _context.base;
   const bool withNul = _context.namesWithNul;
   HeapSort(_sorted, numNames, [base, withNul](uint32 a, uint32 b) {
      const uint32 length = MessageViewEntryNameLength(base + a, withNul);
      const uint32 otherLength = MessageViewEntryNameLength(base + b, withNul);
      if (length != otherLength) return length < otherLength;
      const int c = memcmp(base + a + 4, base + b + 4, length);
      if (c != 0) return c < 0;
      return a < b;  // a name's first entry leads its run
   });
   uint32 run = 0;
   for (uint32 i = 1; i <= numNames; i++)
   {
      if ((i < numNames) && SameName(_sorted[run], _sorted[i]))
      {
         if (NoteRepeat(_sorted[run], _sorted[i]) != B_NO_ERROR) return B_ERROR;
         continue;
      }
      // The run of one name ends: its last entry (the highest offset) holds the values.
      if ((i - 1 > run) && (AddRepeat(_sorted[run], _sorted[i - 1]) != B_NO_ERROR)) return B_ERROR;
      run = i;
   }
   return B_NO_ERROR;
}

}  // namespace norvex
