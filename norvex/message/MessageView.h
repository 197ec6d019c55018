// MessageView: a read-only view over the bytes of one flattened message (message/Message.h
// gives the grammar), and the reader that checks the bytes before any view is handed out.
//
// MessageViewReader::Read walks the bytes once, up front, and accepts exactly the bytes that
// Message::Unflatten accepts: the same version, nesting limit (MESSAGE_MAX_NESTING_DEPTH),
// sizes and counts checked against the bytes left, the same block layouts per type code, the
// same refusal of pointer, tag and TYPE_ANY entries and of a name repeated with another type,
// and bytes after the last entry (of a message, a string or a raw block) ignored alike. Once a
// view exists the structure is known to be sound, so walking it checks nothing again and no
// pointer or size it hands out can leave the bytes. Nothing is copied and nothing allocated
// per message: the reader keeps a scratch area for its name check (reused from one Read to the
// next, never larger than a small multiple of the largest message read; none at all for
// messages of a few dozen names), and views are plain values.
//
// A view shows what Unflatten would have built: the what code, the fields in field order with
// their names, type codes and value counts, and every value. Names and string values are the
// text up to the first NUL, as String reads them. A name repeated with the same type (which
// Unflatten merges into one field) is shown as one field, at the position of its first entry,
// holding the values of its last entry; the later entries are not walked. Nested messages are
// views of their own bytes.
//
// Lifetime: a view, its fields and the views nested in them point into the bytes and into the
// reader; they are valid while the bytes stay unchanged and until the reader reads again or is
// destroyed. Threads: a reader and its views belong to one thread at a time.
//
// Usage:
//    MessageViewReader reader;                    // kept, so that it stops allocating
//    MessageView msg;
//    if (reader.Read(bytes, numBytes, msg) != B_NO_ERROR) return B_ERROR;  // Unflatten's verdict
//    MessageViewFieldIterator it = msg.GetFieldIterator(TYPE_MESSAGE);
//    uint32 length;
//    for (const char * name = it.GetNextFieldName(&length); name != NULL; name = it.GetNextFieldName(&length)) ...
//    int32 size;
//    if (msg.FindInt32("size", 0, size) == B_NO_ERROR) ...
#ifndef NORVEX_MESSAGE_MESSAGEVIEW_H
#define NORVEX_MESSAGE_MESSAGEVIEW_H

#include <string.h>

#include "norvex/message/MessageFieldName.h"
#include "norvex/support/ByteOrder.h"
#include "norvex/support/Flattenable.h"
#include "norvex/support/TypeCodes.h"
#include "norvex/support/Types.h"

namespace norvex {

class MessageView;

// An entry of a repeated name: the offset of the entry from the start of the bytes, and the
// offset of the entry whose values the field holds, or MESSAGE_VIEW_SKIP_ENTRY for an entry
// that the walk passes over (a later entry of the name).
struct MessageViewRepeat {
   uint32 entry;
   uint32 values;
};

static const uint32 MESSAGE_VIEW_SKIP_ENTRY = 0xFFFFFFFFu;

// A name of a message the reader checked: its entry's offset from the start of the bytes and
// its hash. Eight bytes, less than the smallest entry (13): the records of a frame's names
// never take more memory than the frame. The text's length is read from the entry.
struct MessageViewName {
   uint32 entry;
   uint32 hash;
};

// What a reader learnt about the bytes of its last Read that views need to show them: where
// they start, whether any name holds a NUL before its last byte, and the entries of repeated
// names (rare: never in bytes that Flatten or MessageWriter wrote). Owned by the reader.
struct MessageViewContext {
   MessageViewContext()
      : base(nullptr), repeats(nullptr), numRepeats(0), topNames(nullptr), topOffsets(nullptr), namesWithNul(false)
   {}

   const uint8 * base;  // the bytes given to Read
   const MessageViewRepeat * repeats;  // sorted by entry
   uint32 numRepeats;
   // The names of the outermost message in field order, when the reader kept them (a message
   // of many names): its walk then reads them from here instead of going from entry to entry.
   const MessageViewName * topNames;
   // The same for an outermost message of few names: its entries' offsets from base.
   const uint32 * topOffsets;
   bool namesWithNul;
};

// The length of the name text of an entry the reader checked: its size word less the NUL, or
// the text up to its first NUL when the bytes hold a name with a NUL before its last byte.
inline uint32 MessageViewEntryNameLength(const uint8 * entry, bool namesWithNul)
{
   return namesWithNul ? (uint32) strlen(reinterpret_cast<const char *>(entry + 4)) : ReadLE32(entry) - 1;
}

// One field of a view: name, type code, value count and the values. Get* give the value at
// index: -1 (and the out value untouched) when the field is of another type or index is not
// below GetNumItems(). Reading the values of a string, raw or message field in increasing order
// costs O(1) each (the field remembers where it stopped); going back starts from the front.
// The fixed-size getters are inline: a walk that reads every value does no call per value.
class MessageViewField {
public:
   // No field: the empty name, type 0, no values.
   MessageViewField();

   // The name: the text up to its first NUL, inside the bytes (NUL-terminated there).
   const char * GetName() const { return reinterpret_cast<const char *>(_nameEntry + 4); }
   uint32 GetNameLength() const { return _nameLength; }

   // Whether the field's name is name (inline: with a literal name the comparison is a few
   // instructions, so a visit may dispatch on the names as it walks).
   bool HasName(const MessageFieldName & name) const
   {
      return (name.GetLength() == _nameLength) && (memcmp(GetName(), name.GetText(), name.GetLength()) == 0);
   }

   uint32 GetTypeCode() const { return ReadLE32(_typeAt); }

   // The number of values, as the field array Unflatten fills would hold.
   uint32 GetNumItems() const;

   status_t GetBool(uint32 index, bool & value) const { return GetFixed(index, TYPE_BOOL, 1, ReadBool, value); }
   status_t GetInt8(uint32 index, int8 & value) const { return GetFixed(index, TYPE_INT8, 1, ReadInt8, value); }
   status_t GetInt16(uint32 index, int16 & value) const { return GetFixed(index, TYPE_INT16, 2, ReadLEInt16, value); }
   status_t GetInt32(uint32 index, int32 & value) const { return GetFixed(index, TYPE_INT32, 4, ReadLEInt32, value); }
   status_t GetInt64(uint32 index, int64 & value) const { return GetFixed(index, TYPE_INT64, 8, ReadLEInt64, value); }
   status_t GetFloat(uint32 index, float & value) const { return GetFixed(index, TYPE_FLOAT, 4, ReadLEFloat, value); }
   status_t GetDouble(uint32 index, double & value) const
   {
      return GetFixed(index, TYPE_DOUBLE, 8, ReadLEDouble, value);
   }
   status_t GetPoint(uint32 index, Point & value) const { return GetFixed(index, TYPE_POINT, 8, ReadPoint, value); }
   status_t GetRect(uint32 index, Rect & value) const { return GetFixed(index, TYPE_RECT, 16, ReadRect, value); }

   // The text (NUL-terminated inside the bytes) and, when optLength is not null, its length.
   status_t GetString(uint32 index, const char ** text, uint32 * optLength = nullptr) const
   {
      if (GetTypeCode() != TYPE_STRING) return B_ERROR;
      const uint8 * item = VariableItem(index);
      if (item == nullptr) return B_ERROR;
      *text = reinterpret_cast<const char *>(item + 4);
      if (optLength != nullptr) *optLength = (uint32) strlen(*text);  // the item's last byte is a NUL
      return B_NO_ERROR;
   }

   // The bytes of one item of a type kept in byte buffers (TYPE_RAW and every code without a
   // class of its own). An item of 0 bytes gives a pointer that must not be read.
   status_t GetData(uint32 index, const uint8 ** data, uint32 * numBytes) const;

   // A view of the nested message at index of a TYPE_MESSAGE field.
   inline status_t GetMessage(uint32 index, MessageView & message) const;

   // The item's bytes as they lie in the data block, whatever the type: a fixed-size value in
   // its little-endian form, a string's text and NUL, a raw item, a nested message.
   status_t GetItemBytes(uint32 index, const uint8 ** data, uint32 * numBytes) const;

private:
   friend class MessageView;
   friend class MessageViewFieldIterator;

   // The field whose name is at entry and whose type and values are those of dataEntry.
   void SetTo(const uint8 * entry, const uint8 * dataEntry, const MessageViewContext * context, bool namesWithNul)
   {
      _nameEntry = entry;
      _nameLength = MessageViewEntryNameLength(entry, namesWithNul);
      _typeAt = dataEntry + 4 + ReadLE32(dataEntry);
      _context = context;
      _numItems = NOT_COUNTED;
      _cursorOffset = NOT_COUNTED;
   }

   // As SetTo, for an entry whose name's length and type code's place are known.
   void SetKnown(const uint8 * entry, uint32 nameLength, const uint8 * typeAt, const MessageViewContext * context)
   {
      _nameEntry = entry;
      _nameLength = nameLength;
      _typeAt = typeAt;
      _context = context;
      _numItems = NOT_COUNTED;
      _cursorOffset = NOT_COUNTED;
   }

   const uint8 * GetData() const { return _typeAt + 8; }
   uint32 GetDataSize() const { return ReadLE32(_typeAt + 4); }

   // The shared body of the fixed-size getters: read converts the item's wire form.
   template <class T, class R>
   status_t GetFixed(uint32 index, uint32 typeCode, uint32 elementSize, R read, T & value) const
   {
      const uint8 * p = FixedItem(index, typeCode, elementSize);
      if (p == nullptr) return B_ERROR;
      value = read(p);
      return B_NO_ERROR;
   }

   static bool ReadBool(const void * p) { return *static_cast<const uint8 *>(p) != 0; }
   static int8 ReadInt8(const void * p) { return (int8) * static_cast<const uint8 *>(p); }
   static Point ReadPoint(const void * p)
   {
      const uint8 * q = static_cast<const uint8 *>(p);
      return Point(ReadLEFloat(q), ReadLEFloat(q + 4));
   }
   static Rect ReadRect(const void * p)
   {
      const uint8 * q = static_cast<const uint8 *>(p);
      return Rect(ReadLEFloat(q), ReadLEFloat(q + 4), ReadLEFloat(q + 8), ReadLEFloat(q + 12));
   }

   // The bytes of item index of a fixed-size field of the given type and element size, or null.
   // The block's size is a multiple of the element size (the reader saw to it).
   const uint8 * FixedItem(uint32 index, uint32 typeCode, uint32 elementSize) const
   {
      if ((ReadLE32(_typeAt) != typeCode) || ((uint64) index * elementSize >= GetDataSize())) return nullptr;
      return GetData() + (index * elementSize);
   }

   // Where item index of a string, raw or message field starts (its size word), or null. The
   // first item is found inline; the others by walking from where the last search stopped.
   const uint8 * VariableItem(uint32 index) const
   {
      if (index > 0) return LaterVariableItem(index);
      const uint32 dataSize = GetDataSize();
      if (ReadLE32(_typeAt) == TYPE_MESSAGE) return (dataSize > 0) ? GetData() : nullptr;
      return ((dataSize >= 4) && (ReadLE32(GetData()) > 0)) ? GetData() + 4 : nullptr;
   }
   const uint8 * LaterVariableItem(uint32 index) const;

   enum { NOT_COUNTED = 0xFFFFFFFFu };

   const uint8 * _nameEntry;  // the entry of the name (the field's first)
   uint32 _nameLength;
   const uint8 * _typeAt;  // the type code word of the entry of the values (the last)
   const MessageViewContext * _context;
   mutable uint32 _numItems;  // counted on first request
   mutable uint32 _cursorIndex;  // the last variable-size item found, and its offset in the
   mutable uint32 _cursorOffset;  // data block (NOT_COUNTED: none yet)
};

// Walks the fields of a view in field order, optionally only those of one type. It must not
// outlive the view's bytes or reader.
class MessageViewFieldIterator {
public:
   // No fields.
   MessageViewFieldIterator()
      : _next(nullptr), _names(nullptr), _offsets(nullptr), _numLeft(0), _typeCode(TYPE_ANY), _context(nullptr),
        _repeats(false), _namesWithNul(false)
   {}

   // The next field that passes the filter, consumed: 0, or -1 when none is left.
   status_t GetNextField(MessageViewField & field)
   {
      if (_offsets != nullptr)
      {
         // The entries' places are known: each is reached without reading the one before.
         while (_numLeft > 0)
         {
            _numLeft--;
            const uint8 * entry = _context->base + *_offsets++;
            if ((_typeCode != TYPE_ANY) && (ReadLE32(entry + 4 + ReadLE32(entry)) != _typeCode)) continue;
            field.SetTo(entry, entry, _context, _namesWithNul);
            return B_NO_ERROR;
         }
         return B_ERROR;
      }
      if ((_names != nullptr) && (!_namesWithNul))
      {
         // The recorded names: each entry's place and its name's length are known, so the
         // type code's place is too; nothing has to be read to reach the next field.
         while (_numLeft > 0)
         {
            const MessageViewName & r = *_names++;
            _numLeft--;
            const uint8 * entry = _context->base + r.entry;
            const uint32 length = ReadLE32(entry) - 1;
            const uint8 * typeAt = entry + 5 + length;
            if ((_typeCode != TYPE_ANY) && (ReadLE32(typeAt) != _typeCode)) continue;
            field.SetKnown(entry, length, typeAt, _context);
            return B_NO_ERROR;
         }
         return B_ERROR;
      }
      const uint8 * values = nullptr;
      const uint8 * entry = NextEntry(&values);
      if (entry == nullptr) return B_ERROR;
      field.SetTo(entry, values, _context, _namesWithNul);
      return B_NO_ERROR;
   }

   // The next field's name alone, consumed (and its length in optLength when not null); null
   // when none is left.
   const char * GetNextFieldName(uint32 * optLength = nullptr)
   {
      const uint8 * values = nullptr;
      const uint8 * entry = NextEntry(&values);
      if (entry == nullptr) return nullptr;
      const char * name = reinterpret_cast<const char *>(entry + 4);
      if (optLength != nullptr) *optLength = MessageViewEntryNameLength(entry, _namesWithNul);
      return name;
   }

private:
   friend class MessageView;
   MessageViewFieldIterator(const uint8 * first, const MessageViewName * names, const uint32 * offsets,
      uint32 numEntries, uint32 typeCode, const MessageViewContext * context)
      : _next(first), _names(names), _offsets(offsets), _numLeft(numEntries), _typeCode(typeCode), _context(context),
        _repeats((context != nullptr) && (context->numRepeats > 0)),
        _namesWithNul((context != nullptr) && context->namesWithNul)
   {}

   // The next entry that passes the filter and is not a later entry of a repeated name, with
   // the entry whose values the field holds in dataEntry; null when none is left. Inline for
   // the usual bytes, without repeated names.
   const uint8 * NextEntry(const uint8 ** dataEntry)
   {
      while ((_offsets != nullptr) && (_numLeft > 0))
      {
         const uint8 * entry = _context->base + *_offsets++;
         _numLeft--;
         if ((_typeCode != TYPE_ANY) && (ReadLE32(entry + 4 + ReadLE32(entry)) != _typeCode)) continue;
         *dataEntry = entry;
         return entry;
      }
      if (_offsets != nullptr) return nullptr;
      if (_names != nullptr)
      {
         // The recorded names: each entry's place is known, no walk from one to the next.
         while (_numLeft > 0)
         {
            const MessageViewName & r = *_names++;
            const uint8 * entry = _context->base + r.entry;
            _numLeft--;
            const uint8 * typeAt = entry + 4 + ReadLE32(entry);
            if ((_typeCode != TYPE_ANY) && (ReadLE32(typeAt) != _typeCode)) continue;
            *dataEntry = entry;
            return entry;
         }
         return nullptr;
      }
      if (_repeats) return NextEntryWithRepeats(dataEntry);
      while (_numLeft > 0)
      {
         const uint8 * entry = _next;
         const uint8 * typeAt = entry + 4 + ReadLE32(entry);
         _next = typeAt + 8 + ReadLE32(typeAt + 4);
         _numLeft--;
         if ((_typeCode != TYPE_ANY) && (ReadLE32(typeAt) != _typeCode)) continue;
         *dataEntry = entry;
         return entry;
      }
      return nullptr;
   }

   const uint8 * NextEntryWithRepeats(const uint8 ** dataEntry);

   const uint8 * _next;
   const MessageViewName * _names;  // the outermost message's recorded names, or null
   const uint32 * _offsets;  // or its entries' offsets, or null
   uint32 _numLeft;
   uint32 _typeCode;
   const MessageViewContext * _context;
   bool _repeats;  // the bytes hold repeated names (rare): the slower walk
   bool _namesWithNul;  // some name holds a NUL before its last byte (rare)
};

class MessageView {
public:
   // No message: what 0, no fields, no bytes.
   MessageView() : _bytes(nullptr), _numBytes(0), _numEntries(0), _context(nullptr) {}

   // The message's bytes: all that was read (a nested message: its whole item), including
   // any bytes after the last entry, which carry nothing.
   const uint8 * GetBytes() const { return _bytes; }
   uint32 GetNumBytes() const { return _numBytes; }

   uint32 GetWhat() const { return (_bytes != nullptr) ? ReadLE32(_bytes + 4) : 0; }

   // The number of fields (TYPE_ANY) or of fields of the type, as Message::CountNames counts.
   uint32 GetNumFields(uint32 typeCode = TYPE_ANY) const;

   // A walk of the fields (TYPE_ANY) or of those of the type, in field order.
   MessageViewFieldIterator GetFieldIterator(uint32 typeCode = TYPE_ANY) const
   {
      const bool top = (_context != nullptr) && (_bytes == _context->base);
      return MessageViewFieldIterator((_bytes != nullptr) ? _bytes + 12 : nullptr, top ? _context->topNames : nullptr,
         top ? _context->topOffsets : nullptr, _numEntries, typeCode, _context);
   }

   // The field of that name if it has the type (TYPE_ANY: any): 0 and field set, else -1 and
   // field untouched. Looks through the entries in order: O(fields).
   status_t GetField(const MessageFieldName & name, uint32 typeCode, MessageViewField & field) const;

   // The value at index of the field name, as MessageViewField's Get* give it: -1 when the
   // field is missing, of another type, or index is out of range (the out value untouched).
   status_t FindBool(const MessageFieldName & name, uint32 index, bool & value) const;
   status_t FindInt8(const MessageFieldName & name, uint32 index, int8 & value) const;
   status_t FindInt16(const MessageFieldName & name, uint32 index, int16 & value) const;
   status_t FindInt32(const MessageFieldName & name, uint32 index, int32 & value) const;
   status_t FindInt64(const MessageFieldName & name, uint32 index, int64 & value) const;
   status_t FindFloat(const MessageFieldName & name, uint32 index, float & value) const;
   status_t FindDouble(const MessageFieldName & name, uint32 index, double & value) const;
   status_t FindPoint(const MessageFieldName & name, uint32 index, Point & value) const;
   status_t FindRect(const MessageFieldName & name, uint32 index, Rect & value) const;
   status_t FindString(
      const MessageFieldName & name, uint32 index, const char ** text, uint32 * optLength = nullptr) const;
   status_t FindData(
      const MessageFieldName & name, uint32 typeCode, uint32 index, const uint8 ** data, uint32 * numBytes) const;
   status_t FindMessage(const MessageFieldName & name, uint32 index, MessageView & message) const;

private:
   friend class MessageViewReader;
   friend class MessageViewField;

   MessageView(const uint8 * bytes, uint32 numBytes, const MessageViewContext * context)
      : _bytes(bytes), _numBytes(numBytes), _numEntries(ReadLE32(bytes + 8)), _context(context)
   {}

   const uint8 * _bytes;
   uint32 _numBytes;
   uint32 _numEntries;
   const MessageViewContext * _context;
};

inline status_t MessageViewField::GetMessage(uint32 index, MessageView & message) const
{
   if (GetTypeCode() != TYPE_MESSAGE) return B_ERROR;
   const uint8 * item = VariableItem(index);
   if (item == nullptr) return B_ERROR;
   message = MessageView(item + 4, ReadLE32(item), _context);
   return B_NO_ERROR;
}

// Checks flattened messages and hands out views of the ones Message::Unflatten would accept.
// Keep one reader and reuse it: its scratch area then stops growing once it has seen the
// largest message, and Read allocates nothing.
class MessageViewReader {
public:
   MessageViewReader();
   ~MessageViewReader();

   // Checks the numBytes bytes at bytes (null only with 0) as Unflatten reads them: 0 when
   // Unflatten would accept them, and view shows the message; -1 when it would refuse them,
   // or when the scratch area cannot grow (reported as out of memory), and view is then empty.
   // Views from an earlier Read are no longer valid afterwards, whatever the result.
   [[nodiscard]] status_t Read(const uint8 * bytes, uint32 numBytes, MessageView & view);

   // The bytes of scratch storage held beyond the reader object itself.
   uint64 GetScratchBytes() const;

   // How many messages of the last Read had their names checked by sorting them, because
   // their hashes collided too often to check them in the hash table (see the .cpp).
   uint32 GetNumSortedNameChecks() const { return _numSortedNameChecks; }

   // For tests: when on, every message's names are checked by sorting, never by hashing.
   void SetSortAllNames(bool sortAll) { _sortAllNames = sortAll; }

private:
   typedef MessageViewName NameRecord;

   MessageViewReader(const MessageViewReader &);
   MessageViewReader & operator=(const MessageViewReader &);

   status_t CheckMessage(const uint8 * bytes, uint32 numBytes, uint32 level);
   status_t CheckBlock(uint32 typeCode, const uint8 * data, uint32 dataSize, uint32 level);
   status_t CheckMessageBlock(const uint8 * data, uint32 dataSize, uint32 level);
   // Compares the names of one message; sorted tells whether that reordered them.
   status_t CheckNames(uint32 firstRecord, uint32 numNames, bool & sorted);
   int HashNames(NameRecord * names, uint32 numNames, bool & repeated);
   status_t SortNames(NameRecord * names, uint32 numNames, bool & repeated);
   // Doubles the hash table behind the bitmap of words words and puts back the names of the
   // first numSeen it holds; -1 (reported) on out of memory.
   status_t GrowNameTable(const NameRecord * names, uint32 numSeen, uint64 words, uint32 bitMask, uint32 & capacity);
   status_t LinkRepeat(NameRecord * names, uint32 first, uint32 repeat);
   // The text's length of a recorded name.
   uint32 NameLength(const NameRecord & r) const
   {
      return MessageViewEntryNameLength(_context.base + r.entry, _context.namesWithNul);
   }
   // The link of the name at index i of the message being compared (see the .cpp).
   uint32 LinkOf(uint32 i) const;
   status_t RecordRepeats(const NameRecord * names, uint32 numNames);
   bool SameName(const NameRecord & a, const NameRecord & b) const;
   uint32 EntryTypeCode(const NameRecord & r) const;

   // A message of at most FILTER_MAX_NAMES names has them checked by a filter (see the .cpp);
   // the outermost one keeps its entries' offsets in _topOffsets.
   enum { INLINE_NAMES = 64, INLINE_SLOTS = 64, FILTER_MAX_NAMES = 32 };

   MessageViewContext _context;
   NameRecord * _names;  // the names of the messages being checked, outermost first
   uint32 _numNames;
   uint32 _nameCapacity;
   uint64 * _slots;  // the hash table of one message's names
   uint32 _slotCapacity;
   // How the names of the message being compared repeat, one word per name from _linksFirst,
   // made only once a repeat is found (_linksReady).
   uint32 * _links;
   uint32 _linkCapacity;
   uint32 _linksFirst;
   bool _linksReady;
   MessageViewRepeat * _repeats;
   uint32 _numRepeats;
   uint32 _repeatCapacity;
   uint32 _numSortedNameChecks;
   uint32 _readBytes;  // the size of the bytes of this Read
   // The most names (or repeats) those bytes can hold: each stands for an entry of its own,
   // which takes 13 bytes at least.
   uint64 MostRecords() const { return (uint64) _readBytes / 13 + 1; }
   bool _sortAllNames;
   bool _topNamesInOrder;  // the outermost message's names are in _names, in field order
   uint32 _topOffsets[FILTER_MAX_NAMES];  // the entries of a small outermost message
   NameRecord _inlineNames[INLINE_NAMES];
   uint64 _inlineSlots[INLINE_SLOTS];
};

}  // namespace norvex

#endif
