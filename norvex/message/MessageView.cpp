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
//   recorded and compared as below.
// - A larger message records each name as it is read (entry offset, text length, hash) in a
//   scratch list; a nested message's records go behind its parent's and are dropped once the
//   nested message is done, so the list never holds more than the names on one path of the
//   nesting. The names are compared pairwise when there are at most PAIRWISE_MAX_NAMES;
//   otherwise a bitmap of at least 8 bits per name, one bit per hash, settles every name whose
//   bit no other name set, and only the others go into a hash table with linear probing, at
//   most three quarters full.
// The hash is not keyed, so names may be chosen to collide: a probe budget
// (PROBE_BUDGET_PER_NAME per name in the table) bounds the table's work, and a message that
// exhausts it is checked by sorting its names instead (heapsort: O(n log n) comparisons
// whatever the names). Each repeat found is kept as a MessageViewRepeat pair; the pairs of the
// whole Read are sorted by entry once at the end, for the views' binary searches.
//
// The outermost message's entry offsets stay after the check (its records, or _topOffsets for
// a small one) unless it has repeated names, so that its walk reads where each entry is
// instead of going from one entry to the next.
#include "norvex/message/MessageView.h"

#include <new>
#include <string.h>

#include "norvex/log/SysLog.h"
#include "norvex/message/Message.h"

namespace norvex {

namespace {

const uint32 NO_LINK = 0xFFFFFFFFu;  // a name not repeated (so far)
const uint32 REPEAT_LINK = 0xFFFFFFFEu;  // a later entry of a name; the first entry's link
   // holds the index of the last one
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

// The entry after the one at entry (inside bytes already checked).
inline const uint8 * NextEntryAfter(const uint8 * entry)
{
   const uint8 * typeAt = entry + 4 + ReadLE32(entry);
   return typeAt + 8 + ReadLE32(typeAt + 4);
}

}  // namespace

// ---- MessageViewField -----------------------------------------------------------------------

// The entry of the field that is none: the empty name, type code 0, an empty block.
static const uint8 _noFieldEntry[13] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

MessageViewField::MessageViewField()
   : _nameEntry(_noFieldEntry), _nameLength(0), _typeAt(_noFieldEntry + 5), _context(nullptr), _numItems(0),
     _cursorIndex(0), _cursorOffset(NOT_COUNTED)
{}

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

const uint8 * MessageViewFieldIterator::NextEntryWithRepeats(const uint8 ** dataEntry)
{
   while (_numLeft > 0)
   {
      const uint8 * entry = _next;
      const uint8 * typeAt = entry + 4 + ReadLE32(entry);
      _next = typeAt + 8 + ReadLE32(typeAt + 4);
      _numLeft--;
      const uint8 * values = entry;
      const MessageViewRepeat * r = FindRepeat(_context, (uint32) (entry - _context->base));
      if (r != nullptr)
      {
         if (r->values == MESSAGE_VIEW_SKIP_ENTRY) continue;
         values = _context->base + r->values;
      }
      // A repeated name keeps its type, so the first entry's type code is the field's.
      if ((_typeCode != TYPE_ANY) && (ReadLE32(typeAt) != _typeCode)) continue;
      *dataEntry = values;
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

status_t MessageView::GetField(const MessageFieldName & name, uint32 typeCode, MessageViewField & field) const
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
      return B_NO_ERROR;
   }
   return B_ERROR;
}

// The shared step of the typed finds: the field of that name and type, then its getter.
template <class T> static status_t FindValue(const MessageView & view, const MessageFieldName & name, uint32 typeCode,
   status_t (MessageViewField::*get)(uint32, T &) const, uint32 index, T & value)
{
   MessageViewField f;
   return (view.GetField(name, typeCode, f) == B_NO_ERROR) ? (f.*get)(index, value) : B_ERROR;
}

status_t MessageView::FindBool(const MessageFieldName & name, uint32 index, bool & value) const
{
   return FindValue(*this, name, TYPE_BOOL, &MessageViewField::GetBool, index, value);
}
status_t MessageView::FindInt8(const MessageFieldName & name, uint32 index, int8 & value) const
{
   return FindValue(*this, name, TYPE_INT8, &MessageViewField::GetInt8, index, value);
}
status_t MessageView::FindInt16(const MessageFieldName & name, uint32 index, int16 & value) const
{
   return FindValue(*this, name, TYPE_INT16, &MessageViewField::GetInt16, index, value);
}
status_t MessageView::FindInt32(const MessageFieldName & name, uint32 index, int32 & value) const
{
   return FindValue(*this, name, TYPE_INT32, &MessageViewField::GetInt32, index, value);
}
status_t MessageView::FindInt64(const MessageFieldName & name, uint32 index, int64 & value) const
{
   return FindValue(*this, name, TYPE_INT64, &MessageViewField::GetInt64, index, value);
}
status_t MessageView::FindFloat(const MessageFieldName & name, uint32 index, float & value) const
{
   return FindValue(*this, name, TYPE_FLOAT, &MessageViewField::GetFloat, index, value);
}
status_t MessageView::FindDouble(const MessageFieldName & name, uint32 index, double & value) const
{
   return FindValue(*this, name, TYPE_DOUBLE, &MessageViewField::GetDouble, index, value);
}
status_t MessageView::FindPoint(const MessageFieldName & name, uint32 index, Point & value) const
{
   return FindValue(*this, name, TYPE_POINT, &MessageViewField::GetPoint, index, value);
}
status_t MessageView::FindRect(const MessageFieldName & name, uint32 index, Rect & value) const
{
   return FindValue(*this, name, TYPE_RECT, &MessageViewField::GetRect, index, value);
}
status_t MessageView::FindMessage(const MessageFieldName & name, uint32 index, MessageView & message) const
{
   return FindValue(*this, name, TYPE_MESSAGE, &MessageViewField::GetMessage, index, message);
}

status_t MessageView::FindString(
   const MessageFieldName & name, uint32 index, const char ** text, uint32 * optLength) const
{
   MessageViewField f;
   return (GetField(name, TYPE_STRING, f) == B_NO_ERROR) ? f.GetString(index, text, optLength) : B_ERROR;
}

status_t MessageView::FindData(
   const MessageFieldName & name, uint32 typeCode, uint32 index, const uint8 ** data, uint32 * numBytes) const
{
   MessageViewField f;
   return (GetField(name, typeCode, f) == B_NO_ERROR) ? f.GetData(index, data, numBytes) : B_ERROR;
}

// ---- MessageViewReader ----------------------------------------------------------------------

MessageViewReader::MessageViewReader()
   : _names(_inlineNames), _numNames(0), _nameCapacity(INLINE_NAMES), _slots(_inlineSlots), _slotCapacity(INLINE_SLOTS),
     _links(nullptr), _linkCapacity(0), _linksFirst(0), _linksReady(false), _repeats(nullptr), _numRepeats(0),
     _repeatCapacity(0), _numSortedNameChecks(0), _readBytes(0), _sortAllNames(false), _topNamesInOrder(false)
{}

MessageViewReader::~MessageViewReader()
{
   if (_names != _inlineNames) delete[] _names;
   if (_slots != _inlineSlots) delete[] _slots;
   delete[] _links;
   delete[] _repeats;
}

uint64 MessageViewReader::GetScratchBytes() const
{
   uint64 bytes = (uint64) _repeatCapacity * sizeof(MessageViewRepeat) + (uint64) _linkCapacity * sizeof(uint32);
   if (_names != _inlineNames) bytes += (uint64) _nameCapacity * sizeof(NameRecord);
   if (_slots != _inlineSlots) bytes += (uint64) _slotCapacity * sizeof(uint64);
   return bytes;
}

status_t MessageViewReader::Read(const uint8 * bytes, uint32 numBytes, MessageView & view)
{
   _numNames = 0;
   _numRepeats = 0;
   _numSortedNameChecks = 0;
   _readBytes = numBytes;
   _context.base = bytes;
   _context.namesWithNul = false;
   _context.topOffsets = nullptr;
   _topNamesInOrder = false;
   if (CheckMessage(bytes, numBytes, 0) != B_NO_ERROR)
   {
      view = MessageView();
      return B_ERROR;
   }
   // A walk with repeated names skips some entries: it goes from entry to entry.
   _context.topNames = ((_topNamesInOrder) && (_numRepeats == 0)) ? _names : nullptr;
   if (_numRepeats > 0) _context.topOffsets = nullptr;
   if (_numRepeats > 1)
   {
      HeapSort(_repeats, _numRepeats,
         [](const MessageViewRepeat & a, const MessageViewRepeat & b) { return a.entry < b.entry; });
   }
   _context.repeats = _repeats;
   _context.numRepeats = _numRepeats;
   view = MessageView(bytes, numBytes, &_context);
   return B_NO_ERROR;
}

status_t MessageViewReader::CheckMessage(const uint8 * bytes, uint32 numBytes, uint32 level)
{
   if (level > MESSAGE_MAX_NESTING_DEPTH) return B_ERROR;
   if ((numBytes < 12) || (ReadLE32(bytes) != MESSAGE_FORMAT_VERSION)) return B_ERROR;
   const uint32 entryCount = ReadLE32(bytes + 8);
   const uint32 firstName = _numNames;
   const uint32 start = (uint32) (bytes - _context.base);
   // A message of few names is checked by a filter of its names; the others by their records,
   // hashed as they come (the count decides, and a false count is refused). The outermost
   // message keeps its entries' places either way (a small one in _topOffsets), so that its
   // walk reads them instead of going from one entry to the next.
   const bool filtering = (entryCount <= FILTER_MAX_NAMES);
   const bool recording = !filtering;
   uint32 * topOffsets = ((level == 0) && filtering) ? _topOffsets : nullptr;
   uint64 filter = 0;
   uint64 collided = 0;  // not 0 once two names have shared a bit
   uint32 nulInNames = 0;  // not 0 once a name's text has ended before its last byte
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

      uint64 key;
      const uint32 length = ScanNameText(entry + 4, nameSize - 1, left - 4, key);
      nulInNames |= (length ^ (nameSize - 1));
      if (recording)
      {
         if ((_numNames == _nameCapacity) &&
            (GrowScratch(_names, _nameCapacity, (uint64) _numNames + 1, _numNames, _inlineNames, MostRecords()) !=
               B_NO_ERROR))
         {
            return B_ERROR;
         }
         // Hashed while the name's bytes are at hand (the entry has 8 bytes after its name).
         NameRecord & r = _names[_numNames++];
         r.entry = start + offset;
         r.hash = HashMessageFieldName(entry + 4, length);
      }
      else
      {
         if (topOffsets != nullptr) topOffsets[i] = offset;
         const uint64 bit = FilterBit(entry + 4, length, key);
         collided |= (filter & bit);
         filter |= bit;
      }

      const uint8 * typeAt = entry + 4 + nameSize;
      const uint32 typeCode = ReadLE32(typeAt);
      const uint32 dataSize = ReadLE32(typeAt + 4);
      if (dataSize > left - 12 - nameSize) return B_ERROR;
      // The fixed-size types here, the others in CheckBlock.
      const uint32 elementSize = FixedElementSize(typeCode);
      if (elementSize > 0)
      {
         if ((dataSize & (elementSize - 1)) != 0) return B_ERROR;  // element sizes are powers of 2
      }
      else if (typeCode == TYPE_MESSAGE)
      {
         if (CheckMessageBlock(typeAt + 8, dataSize, level) != B_NO_ERROR) return B_ERROR;
      }
      else if ((typeCode == TYPE_STRING) && (dataSize >= 9) && (ReadLE32(typeAt + 8) == 1))
      {
         // One string, the commonest string field, checked here as CheckBlock would check it.
         const uint32 size = ReadLE32(typeAt + 12);
         if ((size == 0) || (size > dataSize - 8) || (typeAt[15 + size] != 0)) return B_ERROR;
      }
      else if (CheckBlock(typeCode, typeAt + 8, dataSize, level) != B_NO_ERROR) return B_ERROR;
      offset += 12 + nameSize + dataSize;
   }
   if (nulInNames != 0) _context.namesWithNul = true;
   if (topOffsets != nullptr) _context.topOffsets = topOffsets;
   if ((filtering) && (!collided)) return B_NO_ERROR;  // every name differs from the others
   if (!recording)
   {
      // Two names share a filter bit: record them all now (the entries are sound) and compare.
      if (GrowScratch(_names, _nameCapacity, (uint64) _numNames + entryCount, _numNames, _inlineNames, MostRecords()) !=
         B_NO_ERROR)
         return B_ERROR;
      const uint8 * entry = bytes + 12;
      for (uint32 i = 0; i < entryCount; i++)
      {
         const uint32 nameSize = ReadLE32(entry);
         NameRecord & r = _names[_numNames++];
         r.entry = (uint32) (entry - _context.base);
         uint64 key;
         const uint32 length = ScanNameText(entry + 4, nameSize - 1, nameSize + 8, key);
         r.hash = HashMessageFieldName(entry + 4, length);
         entry = NextEntryAfter(entry);
      }
   }
   bool sorted = false;
   const status_t ret = CheckNames(firstName, entryCount, sorted);
   // The names stay where they are until the next message's overwrite them: the outermost
   // message's, checked last, stay for its walk unless sorting reordered them.
   if (level == 0) _topNamesInOrder = (recording) && (!sorted);
   _numNames = firstName;
   return ret;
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

bool MessageViewReader::SameName(const NameRecord & a, const NameRecord & b) const
{
   if (a.hash != b.hash) return false;
   const uint32 length = NameLength(a);
   return (NameLength(b) == length) && (memcmp(_context.base + a.entry + 4, _context.base + b.entry + 4, length) == 0);
}

uint32 MessageViewReader::EntryTypeCode(const NameRecord & r) const
{
   const uint8 * entry = _context.base + r.entry;
   return ReadLE32(entry + 4 + ReadLE32(entry));
}

status_t MessageViewReader::LinkRepeat(NameRecord * names, uint32 first, uint32 repeat)
{
   if (EntryTypeCode(names[first]) != EntryTypeCode(names[repeat])) return B_ERROR;  // Unflatten refuses it
   if (!_linksReady)
   {
      // The first repeat of the message: every name of it starts unlinked.
      if (GrowScratch(_links, _linkCapacity, _numNames, 0, (const uint32 *) nullptr, MostRecords()) != B_NO_ERROR)
         return B_ERROR;
      for (uint32 i = _linksFirst; i < _numNames; i++) _links[i] = NO_LINK;
      _linksReady = true;
   }
   _links[_linksFirst + repeat] = REPEAT_LINK;
   _links[_linksFirst + first] = repeat;  // the last repeat seen so far: its values are the field's
   return B_NO_ERROR;
}

uint32 MessageViewReader::LinkOf(uint32 i) const
{
   return _linksReady ? _links[_linksFirst + i] : NO_LINK;
}

status_t MessageViewReader::CheckNames(uint32 firstRecord, uint32 numNames, bool & sorted)
{
   if (numNames < 2) return B_NO_ERROR;
   NameRecord * names = _names + firstRecord;
   _linksFirst = firstRecord;
   _linksReady = false;
   bool repeated = false;
   if (numNames <= PAIRWISE_MAX_NAMES)
   {
      for (uint32 j = 1; j < numNames; j++)
      {
         for (uint32 i = 0; i < j; i++)
         {
            if (!SameName(names[i], names[j])) continue;
            if (LinkRepeat(names, i, j) != B_NO_ERROR) return B_ERROR;
            repeated = true;
            break;  // i is the name's first entry
         }
      }
   }
   else
   {
      const int hashed = _sortAllNames ? (int) HASH_GAVE_UP : HashNames(names, numNames, repeated);
      if (hashed == HASH_REFUSED) return B_ERROR;
      if (hashed == HASH_GAVE_UP)
      {
         sorted = true;
         if (SortNames(names, numNames, repeated) != B_NO_ERROR) return B_ERROR;
      }
   }
   return repeated ? RecordRepeats(names, numNames) : B_NO_ERROR;
}

int MessageViewReader::HashNames(NameRecord * names, uint32 numNames, bool & repeated)
{
   // First a bitmap of at least 8 bits per name, one bit per hash: a name whose bit nobody
   // else set differs from every other, and most names are such. Only the names on bits set
   // twice go into the hash table, which is then small.
   uint64 bits = 64;
   while (bits < (uint64) numNames * 8) bits *= 2;
   const uint64 words = bits / 64;
   if (GrowScratch(_slots, _slotCapacity, 2 * words, 0, _inlineSlots) != B_NO_ERROR) return HASH_REFUSED;
   uint64 * seen = _slots;
   uint64 * twice = _slots + words;
   memset(_slots, 0, (size_t) (2 * words) * sizeof(uint64));
   const uint32 bitMask = (uint32) (bits - 1);
   uint32 numCandidates = 0;
   for (uint32 j = 0; j < numNames; j++)
   {
      const uint32 b = names[j].hash & bitMask;
      const uint64 bit = 1ULL << (b & 63);
      if ((seen[b >> 6] & bit) != 0)
      {
         numCandidates += ((twice[b >> 6] & bit) == 0) ? 2 : 1;
         twice[b >> 6] |= bit;
      }
      else seen[b >> 6] |= bit;
   }
   if (numCandidates == 0) return HASH_CHECKED;

   // A slot holds the name's hash (high word) and its index + 1 (low word); 0 is empty. Only a
   // name's first entry is in the table; names go in in their order, so the first entry of a
   // name is always met first. The table grows with the names put in, not with the candidates:
   // the later entries of a name repeated a million times need no slots.
   // It starts as large as the candidates could need, or as the room the scratch area already
   // has behind the bitmap (kept from earlier reads), whichever is smaller.
   uint32 capacity = 16;
   while (capacity - (capacity / 4) < numCandidates) capacity *= 2;
   while ((capacity > 16) && (2 * words + capacity > _slotCapacity)) capacity /= 2;
   if (GrowScratch(_slots, _slotCapacity, 2 * words + capacity, (uint32) (2 * words), _inlineSlots) != B_NO_ERROR)
      return HASH_REFUSED;
   uint64 * table = _slots + 2 * words;
   memset(table, 0, capacity * sizeof(uint64));
   uint32 inTable = 0;
   const uint64 budget = (uint64) numCandidates * PROBE_BUDGET_PER_NAME;
   uint64 probes = 0;
   for (uint32 j = 0; j < numNames; j++)
   {
      const uint32 hash = names[j].hash;
      const uint32 b = hash & bitMask;
      if ((_slots[words + (b >> 6)] & (1ULL << (b & 63))) == 0) continue;
      if (inTable + 1 > capacity - (capacity / 4))
      {
         if (GrowNameTable(names, j, words, bitMask, capacity) != B_NO_ERROR) return HASH_REFUSED;
         table = _slots + 2 * words;
      }
      const uint32 mask = capacity - 1;
      uint32 position = hash & mask;
      while (true)
      {
         const uint64 slot = table[position];
         if (slot == 0)
         {
            table[position] = ((uint64) hash << 32) | (j + 1);
            inTable++;
            break;
         }
         if ((uint32) (slot >> 32) == hash)
         {
            const uint32 first = (uint32) slot - 1;
            if (SameName(names[first], names[j]))
            {
               if (LinkRepeat(names, first, j) != B_NO_ERROR) return HASH_REFUSED;
               repeated = true;
               break;
            }
         }
         if (++probes > budget) return HASH_GAVE_UP;
         position = (position + 1) & mask;
      }
   }
   return HASH_CHECKED;
}

status_t MessageViewReader::GrowNameTable(
   const NameRecord * names, uint32 numSeen, uint64 words, uint32 bitMask, uint32 & capacity)
{
   const uint32 grown = (capacity == 0) ? 16 : capacity * 2;
   if (GrowScratch(_slots, _slotCapacity, 2 * words + grown, (uint32) (2 * words), _inlineSlots) != B_NO_ERROR)
      return B_ERROR;
   uint64 * table = _slots + 2 * words;
   const uint64 * twice = _slots + words;
   memset(table, 0, grown * sizeof(uint64));
   capacity = grown;
   // The names in the table so far: the candidates among the first numSeen that are not a
   // later entry of a name. Each goes to a free slot: none is equal to another.
   const uint32 mask = grown - 1;
   for (uint32 i = 0; i < numSeen; i++)
   {
      const uint32 hash = names[i].hash;
      const uint32 b = hash & bitMask;
      if (((twice[b >> 6] & (1ULL << (b & 63))) == 0) || (LinkOf(i) == REPEAT_LINK)) continue;
      uint32 position = hash & mask;
      while (table[position] != 0) position = (position + 1) & mask;
      table[position] = ((uint64) hash << 32) | (i + 1);
   }
   return B_NO_ERROR;
}

status_t MessageViewReader::SortNames(NameRecord * names, uint32 numNames, bool & repeated)
{
   _numSortedNameChecks++;
   repeated = false;
   _linksReady = false;  // the links found by hashing, if any, are found again below
   const uint8 * base = _context.base;
   HeapSort(names, numNames, [this, base](const NameRecord & a, const NameRecord & b) {
      const uint32 length = NameLength(a);
      const uint32 otherLength = NameLength(b);
      if (length != otherLength) return length < otherLength;
      const int c = memcmp(base + a.entry + 4, base + b.entry + 4, length);
      if (c != 0) return c < 0;
      return a.entry < b.entry;  // a name's first entry leads its run
   });
   uint32 run = 0;
   for (uint32 i = 1; i < numNames; i++)
   {
      if (!SameName(names[run], names[i]))
      {
         run = i;
         continue;
      }
      if (LinkRepeat(names, run, i) != B_NO_ERROR) return B_ERROR;
      repeated = true;
   }
   return B_NO_ERROR;
}

status_t MessageViewReader::RecordRepeats(const NameRecord * names, uint32 numNames)
{
   for (uint32 i = 0; i < numNames; i++)
   {
      const uint32 link = LinkOf(i);
      if (link == NO_LINK) continue;
      if ((_numRepeats == _repeatCapacity) &&
         (GrowScratch(_repeats, _repeatCapacity, (uint64) _numRepeats + 1, _numRepeats,
             (const MessageViewRepeat *) nullptr, MostRecords()) != B_NO_ERROR))
      {
         return B_ERROR;
      }
      MessageViewRepeat & r = _repeats[_numRepeats++];
      r.entry = names[i].entry;
      r.values = (link == REPEAT_LINK) ? MESSAGE_VIEW_SKIP_ENTRY : names[link].entry;
   }
   return B_NO_ERROR;
}

}  // namespace norvex
