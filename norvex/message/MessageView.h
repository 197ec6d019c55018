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
// destroyed. Threads: a reader and its views belong to one thread at a time (a lookup by name
// moves a view's starting place, so not even a const view may be read by two threads at once).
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

// A repeated name: the offset of its first entry from the start of the bytes, and the offset
// of its last entry, whose values the field holds.
struct MessageViewRepeat {
   uint32 entry;
   uint32 values;
};

// Entries are at least 13 bytes apart (an entry nested in another starts 13 bytes after it at
// the least), so an entry's offset divided by 13 is a bit of its own in a map of the bytes.
inline uint32 MessageViewEntryBit(uint32 offset)
{
   return offset / 13;
}

// What a reader learnt about the bytes of its last Read that views need to show them: where
// they start, whether any name holds a NUL before its last byte, and the entries of repeated
// names (rare: never in bytes that Flatten or MessageWriter wrote). Owned by the reader.
struct MessageViewContext {
   MessageViewContext()
      : base(nullptr), repeats(nullptr), numRepeats(0), laterEntries(nullptr), topSizes(nullptr), namesWithNul(false),
        plainNames(true)
   {}

   const uint8 * base;  // the bytes given to Read
   const MessageViewRepeat * repeats;  // sorted by entry
   uint32 numRepeats;
   // With repeats: the later entries of repeated names, which a walk passes over, one bit per
   // entry (MessageViewEntryBit); null without.
   const uint64 * laterEntries;
   // For an outermost message of many plain names (plainNames), the sizes of its entries in
   // order (0: 64 kB or more, read from the entry): a walk reaches each entry without waiting on
   // the one before. Null otherwise.
   const uint16 * topSizes;
   bool namesWithNul;
   bool plainNames;  // neither names with a NUL nor repeated names: a name's length is its size word less one
};

// The length of the name text of an entry the reader checked: its size word less the NUL, or
// the text up to its first NUL when the bytes hold a name with a NUL before its last byte.
inline uint32 MessageViewEntryNameLength(const uint8 * entry, bool namesWithNul)
{
   return namesWithNul ? (uint32) strlen(reinterpret_cast<const char *>(entry + 4)) : ReadLE32(entry) - 1;
}

// Whether the n bytes at a and b are equal. Inline, and for a name shorter than 8 bytes a few
// loads whose sizes the compiler knows when n is a constant (a literal name): no call.
inline bool MessageViewSameBytes(const void * a, const void * b, uint32 n)
{
   if (n >= 8) return memcmp(a, b, n) == 0;
   const uint8 * p = static_cast<const uint8 *>(a);
   const uint8 * q = static_cast<const uint8 *>(b);
   uint32 diff = 0;
   if ((n & 4) != 0)
   {
      diff |= ReadLE32(p) ^ ReadLE32(q);
      p += 4;
      q += 4;
   }
   if ((n & 2) != 0)
   {
      diff |= (uint32) (ReadLE16(p) ^ ReadLE16(q));
      p += 2;
      q += 2;
   }
   if ((n & 1) != 0) diff |= (uint32) (*p ^ *q);
   return diff == 0;
}

// One field of a view: name, type code, value count and the values. Get* give the value at
// index: -1 (and the out value untouched) when the field is of another type or index is not
// below GetNumItems(). Reading the values of a string, raw or message field in increasing order
// costs O(1) each (the field remembers where it stopped); going back starts from the front.
// The fixed-size getters are inline: a walk that reads every value does no call per value.
class MessageViewField {
public:
   // No field: the empty name, type 0, no values.
   MessageViewField()
      : _nameEntry(_noFieldEntry), _nameLength(0), _typeAt(_noFieldEntry + 5), _context(nullptr), _numItems(0),
        _cursorIndex(0), _cursorOffset(NOT_COUNTED)
   {}

   // The name: the text up to its first NUL, inside the bytes (NUL-terminated there).
   const char * GetName() const { return reinterpret_cast<const char *>(_nameEntry + 4); }
   uint32 GetNameLength() const { return _nameLength; }

   // Whether the field's name is name (inline: with a literal name the comparison is a few
   // instructions, so a visit may dispatch on the names as it walks).
   bool HasName(const MessageFieldName & name) const
   {
      return (name.GetLength() == _nameLength) && MessageViewSameBytes(GetName(), name.GetText(), name.GetLength());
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

   // The entry of the field that is none: the empty name, type code 0, an empty block.
   static const uint8 _noFieldEntry[13];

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
      : _next(nullptr), _sizes(nullptr), _numLeft(0), _typeCode(TYPE_ANY), _context(nullptr), _plain(true)
   {}

   // The next field that passes the filter, consumed: 0, or -1 when none is left.
   status_t GetNextField(MessageViewField & field)
   {
      const uint8 * values = nullptr;
      const uint8 * entry = _plain ? NextEntry() : NextEntryOfAny(&values);
      if (entry == nullptr) return B_ERROR;
      if (_plain) field.SetKnown(entry, ReadLE32(entry) - 1, entry + 4 + ReadLE32(entry), _context);
      else field.SetTo(entry, values, _context, _context->namesWithNul);
      return B_NO_ERROR;
   }

   // The next field's name alone, consumed (and its length in optLength when not null); null
   // when none is left.
   const char * GetNextFieldName(uint32 * optLength = nullptr)
   {
      const uint8 * values = nullptr;
      const uint8 * entry = _plain ? NextEntry() : NextEntryOfAny(&values);
      if (entry == nullptr) return nullptr;
      if (optLength != nullptr) *optLength = MessageViewEntryNameLength(entry, !_plain && _context->namesWithNul);
      return reinterpret_cast<const char *>(entry + 4);
   }

private:
   friend class MessageView;
   MessageViewFieldIterator(
      const uint8 * first, const uint16 * sizes, uint32 numEntries, uint32 typeCode, const MessageViewContext * context)
      : _next(first), _sizes(sizes), _numLeft(numEntries), _typeCode(typeCode), _context(context),
        _plain((context == nullptr) || context->plainNames)
   {}

   // The next entry that passes the filter, in bytes of plain names (no NUL inside, none
   // repeated); null when none is left. Inline, its state in locals while it walks, stored back
   // once per field found.
   const uint8 * NextEntry()
   {
      const uint8 * entry = _next;
      const uint16 * sizes = _sizes;
      uint32 left = _numLeft;
      while (left > 0)
      {
         const uint8 * typeAt = entry + 4 + ReadLE32(entry);
         // With the reader's sizes of the entries, the next is found without waiting on this one.
         const uint32 size = (sizes != nullptr) ? *sizes++ : 0;
         const uint8 * next = (size != 0) ? entry + size : typeAt + 8 + ReadLE32(typeAt + 4);
         left--;
         if ((_typeCode == TYPE_ANY) || (ReadLE32(typeAt) == _typeCode))
         {
            _next = next;
            _sizes = sizes;
            _numLeft = left;
            return entry;
         }
         entry = next;
      }
      _next = entry;
      _sizes = sizes;
      _numLeft = 0;
      return nullptr;
   }

   // The same for any bytes: passes over the later entries of repeated names, and gives in
   // dataEntry the entry whose values the field holds.
   const uint8 * NextEntryOfAny(const uint8 ** dataEntry);

   const uint8 * _next;
   const uint16 * _sizes;  // the sizes of the entries from _next on (see MessageViewContext), or null
   uint32 _numLeft;
   uint32 _typeCode;
   const MessageViewContext * _context;
   bool _plain;  // the context's plainNames (the usual bytes): the inline walk
};

class MessageView {
public:
   // No message: what 0, no fields, no bytes.
   MessageView() : _bytes(nullptr), _numBytes(0), _numEntries(0), _context(nullptr), _nextEntry(nullptr), _nextIndex(0)
   {}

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
      return MessageViewFieldIterator((_bytes != nullptr) ? _bytes + 12 : nullptr, top ? _context->topSizes : nullptr,
         _numEntries, typeCode, _context);
   }

   // The field of that name if it has the type (TYPE_ANY: any): 0 and field set, else -1 and
   // field untouched. The entry after the one found last is tried first (a visit by name
   // mostly asks in field order: O(1) each), then the others in order: O(fields).
   status_t GetField(const MessageFieldName & name, uint32 typeCode, MessageViewField & field) const
   {
      if (_nextIndex < _numEntries)
      {
         const uint8 * entry = _nextEntry;
         const uint32 length = name.GetLength();
         if ((ReadLE32(entry) == length + 1) && MessageViewSameBytes(entry + 4, name.GetText(), length))
         {
            const uint8 * typeAt = entry + 5 + length;
            if ((typeCode != TYPE_ANY) && (ReadLE32(typeAt) != typeCode)) return B_ERROR;
            _nextIndex++;
            _nextEntry = typeAt + 8 + ReadLE32(typeAt + 4);
            field.SetKnown(entry, length, typeAt, _context);
            return B_NO_ERROR;
         }
      }
      return FindField(name, typeCode, field);
   }

   // The value at index of the field name, as MessageViewField's Get* give it: -1 when the
   // field is missing, of another type, or index is out of range (the out value untouched).
   status_t FindBool(const MessageFieldName & name, uint32 index, bool & value) const
   {
      return FindFixed(name, TYPE_BOOL, 1, index, MessageViewField::ReadBool, value);
   }
   status_t FindInt8(const MessageFieldName & name, uint32 index, int8 & value) const
   {
      return FindFixed(name, TYPE_INT8, 1, index, MessageViewField::ReadInt8, value);
   }
   status_t FindInt16(const MessageFieldName & name, uint32 index, int16 & value) const
   {
      return FindFixed(name, TYPE_INT16, 2, index, ReadLEInt16, value);
   }
   status_t FindInt32(const MessageFieldName & name, uint32 index, int32 & value) const
   {
      return FindFixed(name, TYPE_INT32, 4, index, ReadLEInt32, value);
   }
   status_t FindInt64(const MessageFieldName & name, uint32 index, int64 & value) const
   {
      return FindFixed(name, TYPE_INT64, 8, index, ReadLEInt64, value);
   }
   status_t FindFloat(const MessageFieldName & name, uint32 index, float & value) const
   {
      return FindFixed(name, TYPE_FLOAT, 4, index, ReadLEFloat, value);
   }
   status_t FindDouble(const MessageFieldName & name, uint32 index, double & value) const
   {
      return FindFixed(name, TYPE_DOUBLE, 8, index, ReadLEDouble, value);
   }
   status_t FindPoint(const MessageFieldName & name, uint32 index, Point & value) const
   {
      return FindFixed(name, TYPE_POINT, 8, index, MessageViewField::ReadPoint, value);
   }
   status_t FindRect(const MessageFieldName & name, uint32 index, Rect & value) const
   {
      return FindFixed(name, TYPE_RECT, 16, index, MessageViewField::ReadRect, value);
   }
   status_t FindString(
      const MessageFieldName & name, uint32 index, const char ** text, uint32 * optLength = nullptr) const
   {
      MessageViewField f;
      return (GetField(name, TYPE_STRING, f) == B_NO_ERROR) ? f.GetString(index, text, optLength) : B_ERROR;
   }
   status_t FindData(
      const MessageFieldName & name, uint32 typeCode, uint32 index, const uint8 ** data, uint32 * numBytes) const
   {
      MessageViewField f;
      return (GetField(name, typeCode, f) == B_NO_ERROR) ? f.GetData(index, data, numBytes) : B_ERROR;
   }
   inline status_t FindMessage(const MessageFieldName & name, uint32 index, MessageView & message) const;

private:
   friend class MessageViewReader;
   friend class MessageViewField;

   MessageView(const uint8 * bytes, uint32 numBytes, const MessageViewContext * context)
      : _bytes(bytes), _numBytes(numBytes), _numEntries(ReadLE32(bytes + 8)), _context(context), _nextEntry(bytes + 12),
        _nextIndex(context->plainNames ? 0 : _numEntries)
   {}

   // GetField's search from the first entry, once the entry after the last found is not it.
   status_t FindField(MessageFieldName name, uint32 typeCode, MessageViewField & field) const;

   // The type code word of the entry that holds the values of the field name, if the field
   // has the type; null otherwise. The same search as GetField's.
   const uint8 * FindValues(const MessageFieldName & name, uint32 typeCode) const
   {
      if (_nextIndex < _numEntries)
      {
         const uint8 * entry = _nextEntry;
         const uint32 length = name.GetLength();
         if ((ReadLE32(entry) == length + 1) && MessageViewSameBytes(entry + 4, name.GetText(), length))
         {
            const uint8 * typeAt = entry + 5 + length;
            if (ReadLE32(typeAt) != typeCode) return nullptr;
            _nextIndex++;
            _nextEntry = typeAt + 8 + ReadLE32(typeAt + 4);
            return typeAt;
         }
      }
      MessageViewField f;
      return (FindField(name, typeCode, f) == B_NO_ERROR) ? f._typeAt : nullptr;
   }

   // The shared body of the fixed-size finds: read converts the item's wire form.
   template <class T, class R> status_t FindFixed(
      const MessageFieldName & name, uint32 typeCode, uint32 elementSize, uint32 index, R read, T & value) const
   {
      const uint8 * typeAt = FindValues(name, typeCode);
      if ((typeAt == nullptr) || ((uint64) index * elementSize >= ReadLE32(typeAt + 4))) return B_ERROR;
      value = read(typeAt + 8 + index * elementSize);
      return B_NO_ERROR;
   }

   const uint8 * _bytes;
   uint32 _numBytes;
   uint32 _numEntries;
   const MessageViewContext * _context;
   // The entry after the one GetField found last, and its index (_numEntries: none, and always
   // when the bytes hold names with a NUL or repeated names, which the search must see).
   mutable const uint8 * _nextEntry;
   mutable uint32 _nextIndex;
};

inline status_t MessageViewField::GetMessage(uint32 index, MessageView & message) const
{
   if (GetTypeCode() != TYPE_MESSAGE) return B_ERROR;
   const uint8 * item = VariableItem(index);
   if (item == nullptr) return B_ERROR;
   message = MessageView(item + 4, ReadLE32(item), _context);
   return B_NO_ERROR;
}

inline status_t MessageView::FindMessage(const MessageFieldName & name, uint32 index, MessageView & message) const
{
   MessageViewField f;
   return (GetField(name, TYPE_MESSAGE, f) == B_NO_ERROR) ? f.GetMessage(index, message) : B_ERROR;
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
   // A slot of the table of names: a name's hash, its first entry's offset + 1 (0: an empty
   // slot) and its last entry's offset so far (0: the name has not come again).
   struct NameSlot {
      uint32 hash;
      uint32 first;
      uint32 last;
   };

   MessageViewReader(const MessageViewReader &);
   MessageViewReader & operator=(const MessageViewReader &);

   status_t CheckMessage(const uint8 * bytes, uint32 numBytes, uint32 level);
   template <bool Large> status_t CheckEntries(const uint8 * bytes, uint32 numBytes, uint32 level, uint32 entryCount,
      uint64 words, uint32 bitMask, uint32 firstSlot, uint64 & result, bool & nul);
   status_t CheckBlock(uint32 typeCode, const uint8 * data, uint32 dataSize, uint32 level);
   status_t CheckMessageBlock(const uint8 * data, uint32 dataSize, uint32 level);
   // Compares the names of the message at bytes, whose hashes are _hashes[firstHash...].
   status_t CheckNames(const uint8 * bytes, uint32 firstHash, uint32 numNames);
   status_t CheckNamesPairwise(const uint8 * bytes, const uint32 * hashes, uint32 numNames);
   // The names whose bits (in twice, of mask bitMask) were set twice go into the table.
   int HashNames(const uint8 * bytes, const uint32 * hashes, const uint16 * sizes, uint32 numNames,
      const uint64 * twice, uint32 bitMask, uint32 numAgain);
   // Makes room for needed names' hashes and sizes, keeping those of the messages around.
   status_t GrowNames(uint64 needed);
   status_t SortNames(const uint8 * bytes, uint32 numNames);
   // Doubles the table of names; -1 (reported) on out of memory.
   status_t GrowNameTable(uint32 & capacity);
   // The entry at offset later repeats the name whose first entry is at offset first: -1 when
   // its type differs (Unflatten refuses it), else it is marked as a later entry.
   status_t NoteRepeat(uint32 first, uint32 later);
   status_t AddRepeat(uint32 first, uint32 last);
   bool SameName(uint32 a, uint32 b) const;

   // A message of at most FILTER_MAX_NAMES names has them checked by a filter (see the .cpp).
   enum { INLINE_HASHES = 64, INLINE_SLOTS = 64, INLINE_TABLE = 16, FILTER_MAX_NAMES = 32 };

   MessageViewContext _context;
   uint32 * _hashes;  // the hashes of the names of the messages being checked, outermost first
   uint16 * _sizes;  // and their entries' sizes (0: 64 kB or more), for walks that do not wait on the bytes
   uint32 _numHashes;
   uint32 _hashCapacity;
   uint32 _sizeCapacity;
   uint64 * _slots;  // the bitmaps of the names' hashes of the messages being checked
   uint32 _slotCapacity;
   uint32 _numSlots;  // in use
   NameSlot * _table;  // the table of the names that share a bitmap bit (slots: a power of 2)
   uint32 _tableCapacity;
   uint32 * _sorted;  // the entries of a message whose names are checked by sorting
   uint32 _sortedCapacity;
   uint64 * _later;  // the map of later entries (MessageViewContext::laterEntries)
   uint32 _laterCapacity;
   bool _laterReady;  // cleared for this Read
   MessageViewRepeat * _repeats;
   uint32 _numRepeats;
   uint32 _repeatCapacity;
   uint32 _numSortedNameChecks;
   uint32 _readBytes;  // the size of the bytes of this Read
   // The most names (or repeats) those bytes can hold: each stands for an entry of its own,
   // which takes 13 bytes at least.
   uint64 MostRecords() const { return (uint64) _readBytes / 13 + 1; }
   bool _sortAllNames;
   uint32 _inlineHashes[INLINE_HASHES];
   uint16 _inlineSizes[INLINE_HASHES];
   uint64 _inlineSlots[INLINE_SLOTS];
   NameSlot _inlineTable[INLINE_TABLE];
};

}  // namespace norvex

#endif
