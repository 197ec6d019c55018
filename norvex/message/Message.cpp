// First: its counted initializer builds the logging statics before the message statics below.
#include "norvex/log/SysLog.h"

#include "norvex/message/Message.h"

#include <new>
#include <stdio.h>
#include <string.h>

#include "norvex/message/FlatObjectDataArrays.h"
#include "norvex/message/PrimitiveDataArrays.h"
#include "norvex/message/RefDataArrays.h"

namespace norvex {

typedef MessageFieldTableIterator FieldIterator;

// ---- MessageFieldNameIterator -------------------------------------------------------------

MessageFieldNameIterator::MessageFieldNameIterator() : _table(nullptr), _cursor(nullptr), _typeCode(TYPE_ANY) {}

MessageFieldNameIterator::MessageFieldNameIterator(const FieldIterator & iter, uint32 typeCode)
   : _iter(iter), _table(nullptr), _cursor(nullptr), _typeCode(typeCode)
{}

MessageFieldNameIterator::MessageFieldNameIterator(const MessageFieldTable & table, uint32 typeCode)
   : _table(&table), _cursor(table._firstEntry), _typeCode(typeCode)
{}

void MessageFieldNameIterator::SkipRejected() const
{
   if (_typeCode == TYPE_ANY) return;
   while ((_cursor != nullptr) && ((*_table->GetValueFromCookie(_cursor))->TypeCode() != _typeCode))
      _table->IterateCookie(&_cursor, false);
}

const char * MessageFieldNameIterator::GetNextFieldName()
{
   if (_table != nullptr)
   {
      SkipRejected();
      const String * name = _table->GetKeyFromCookie(_cursor);
      if (name == nullptr) return nullptr;
      _table->IterateCookie(&_cursor, false);
      return name->Cstr();
   }
   if (_typeCode == TYPE_ANY)
   {
      const String * name = _iter.GetNextKey();
      return (name != nullptr) ? name->Cstr() : nullptr;
   }
   // The two cursors move together, so the name always belongs to the array just looked at.
   while (true)
   {
      AbstractDataArray * const * array = _iter.GetNextValue();
      if (array == nullptr) return nullptr;
      const String * name = _iter.GetNextKey();
      if ((*array)->TypeCode() == _typeCode) return (name != nullptr) ? name->Cstr() : nullptr;
   }
}

const char * MessageFieldNameIterator::PeekNextFieldName() const
{
   if (_table != nullptr)
   {
      SkipRejected();
      const String * name = _table->GetKeyFromCookie(_cursor);
      return (name != nullptr) ? name->Cstr() : nullptr;
   }
   if (_typeCode != TYPE_ANY)
   {
      while (true)
      {
         AbstractDataArray * const * array = _iter.PeekNextValue();
         if (array == nullptr) return nullptr;
         if ((*array)->TypeCode() == _typeCode) break;
         (void) _iter.GetNextValue();
         (void) _iter.GetNextKey();
      }
   }
   const String * name = _iter.PeekNextKey();
   return (name != nullptr) ? name->Cstr() : nullptr;
}

status_t MessageFieldNameIterator::GetNextFieldName(String & name)
{
   const char * next = GetNextFieldName();
   if (next == nullptr) return B_ERROR;
   name = next;
   return B_NO_ERROR;
}

status_t MessageFieldNameIterator::PeekNextFieldName(String & name) const
{
   const char * next = PeekNextFieldName();
   if (next == nullptr) return B_ERROR;
   name = next;
   return B_NO_ERROR;
}

// ---- Construction and copying -------------------------------------------------------------

Message::Message() : what(0), _numSpareArrays(0), _entries(11, 0.75f), _firstSpareArray(nullptr) {}

Message::Message(uint32 w) : what(w), _numSpareArrays(0), _entries(11, 0.75f), _firstSpareArray(nullptr) {}

Message::Message(const Message & copyMe)
   : FlatCountable(), what(0), _numSpareArrays(0), _entries(11, 0.75f), _firstSpareArray(nullptr)
{
   *this = copyMe;
}

Message::~Message()
{
   ClearFields(false);
   while (_firstSpareArray != nullptr)
   {
      AbstractDataArray * next = _firstSpareArray->_nextSpare;
      delete _firstSpareArray;
      _firstSpareArray = next;
   }
}

Message & Message::operator=(const Message & rhs)
{
   if (this == &rhs) return *this;
   Clear();
   what = rhs.what;
   // A plain read of rhs: it may be read by other threads at the same time.
   rhs._entries.VisitInOrder([this](const String & name, AbstractDataArray * array) {
      AbstractDataArray * clone = array->Clone();
      if (clone == nullptr) return;  // reported by Clone
      if (_entries.Put(name, clone) != B_NO_ERROR) delete clone;
   });
   return *this;
}

status_t Message::CopyToImplementation(Flattenable & copyTo) const
{
   Message * target = dynamic_cast<Message *>(&copyTo);
   if (target == nullptr) return Flattenable::CopyToImplementation(copyTo);
   *target = *this;
   return B_NO_ERROR;
}

status_t Message::CopyFromImplementation(const Flattenable & copyFrom)
{
   const Message * source = dynamic_cast<const Message *>(&copyFrom);
   if (source == nullptr) return Flattenable::CopyFromImplementation(copyFrom);
   *this = *source;
   return B_NO_ERROR;
}

// ---- The flattened form -------------------------------------------------------------------
//
// message := version:uint32 what:uint32 entryCount:uint32 entry*entryCount
// entry   := nameSize:uint32 name[nameSize] typeCode:uint32 dataSize:uint32 data[dataSize]
//
// All words little-endian; name ends with its one zero byte; data is the field array's block.

// How many Unflatten calls are under way on this thread: the nesting level of the message
// being read.
static thread_local uint32 _unflattenDepth = 0;

namespace {
class UnflattenLevel {
public:
   UnflattenLevel() { _unflattenDepth++; }
   ~UnflattenLevel() { _unflattenDepth--; }
};
}  // namespace

uint32 Message::FlattenedSize() const
{
   uint32 sum = 12;
   _entries.VisitInOrder([&sum](const String & name, AbstractDataArray * array) {
      const uint32 entrySize = array->FlattenedEntrySize();  // 0: left out
      if (entrySize != 0) sum += 4 + name.Length() + 1 + entrySize;
   });
   return sum;
}

void Message::Flatten(uint8 * buffer) const
{
   (void) FlattenAndSize(buffer);
}

// Copies a name's n bytes (its text and NUL), inline: names are short, and a call to memcpy
// costs more than the copy. Reads and writes only the n bytes.
static inline void CopyNameBytes(uint8 * to, const uint8 * from, uint32 n)
{
   if (n >= 8)
   {
      for (uint32 i = 0; n - i > 8; i += 8) WriteLE64(to + i, ReadLE64(from + i));
      WriteLE64(to + n - 8, ReadLE64(from + n - 8));
   }
   else if (n >= 4)
   {
      const uint32 head = ReadLE32(from);
      const uint32 tail = ReadLE32(from + n - 4);
      WriteLE32(to, head);
      WriteLE32(to + n - 4, tail);
   }
   else
      for (uint32 i = 0; i < n; i++) to[i] = from[i];
}

uint32 Message::FlattenAndSize(uint8 * buffer) const
{
   WriteLE32(buffer, MESSAGE_FORMAT_VERSION);
   WriteLE32(buffer + 4, what);

   // One walk: the entries are counted as they are written, and the count goes in at the end;
   // each data block is written first and its size word behind it.
   uint32 entryCount = 0;
   uint32 offset = 12;
   _entries.VisitInOrder([&](const String & name, AbstractDataArray * array) {
      const uint32 nameSize = name.Length() + 1;  // the text and its NUL, as String writes it
      uint8 * entry = buffer + offset;
      // The array writes its part behind the name in one call; a field left out writes nothing.
      const uint32 rest = array->FlattenEntry(entry + 4 + nameSize);
      if (rest == 0) return;
      WriteLE32(entry, nameSize);
      CopyNameBytes(entry + 4, reinterpret_cast<const uint8 *>(name.Cstr()), nameSize);
      offset += 4 + nameSize + rest;
      entryCount++;
   });
   WriteLE32(buffer + 8, entryCount);
   return offset;
}

// Whether the key's Length() bytes are at name, followed by a NUL, with no NUL among them (so
// that the name Unflatten reads there is the key). Compared a word at a time, each word read
// only within the key's text and within the name's bytes; wordReadable: 8 bytes may be read at
// name however short the name, which lets a short name be compared in one word too.
static bool IsNameOfKey(const uint8 * name, const String & key, bool wordReadable)
{
   const uint32 length = key.Length();
   const uint8 * text = reinterpret_cast<const uint8 *>(key.Cstr());
   if (name[length] != 0) return false;
   if ((length < 8) && (wordReadable) && (key.GetCapacity() >= 8))
   {
      // One word of each: the key's storage holds 8 bytes, and the caller has 8 at name.
      const uint64 mask = (1ULL << (8 * length)) - 1;
      const uint64 word = ReadLE64(text) & mask;
      return (word == (ReadLE64(name) & mask)) && (ZeroByteMask(word | ~mask) == 0);
   }
   if (length < 8)
   {
      for (uint32 i = 0; i < length; i++)
         if ((name[i] != text[i]) || (text[i] == 0)) return false;
      return true;
   }
   uint64 zeros = 0;
   for (uint32 i = 0; length - i > 8; i += 8)
   {
      const uint64 word = ReadLE64(text + i);
      if (word != ReadLE64(name + i)) return false;
      zeros |= ZeroByteMask(word);
   }
   const uint64 last = ReadLE64(text + length - 8);
   if (last != ReadLE64(name + length - 8)) return false;
   return (zeros | ZeroByteMask(last)) == 0;
}

bool Message::RefillInPlace(const uint8 * buffer, uint32 numBytes, status_t & result)
{
   // The caller has checked the version and that the bytes count as many entries as there are
   // fields. Each entry is checked against its field (name, type code, sizes within the bytes)
   // just before that field is read, in one walk; the first that differs sends the bytes to the
   // general path, which reads them all again, those refilled here included, as into a fresh
   // message: the same values, so the result is the general path's either way.
   const UnflattenLevel level;
   what = ReadLE32(buffer + 4);
   uint32 offset = 12;
   for (MessageFieldTable::HashtableEntry * e = _entries._firstEntry; e != nullptr; e = e->_iterNext)
   {
      if (numBytes - offset < 4) return false;
      const uint32 nameSize = ReadLE32(buffer + offset);
      offset += 4;
      if (nameSize > numBytes - offset) return false;
      // The name Unflatten would read is the text up to the first NUL: the key's bytes and a
      // NUL, and no NUL inside them.
      const String & key = e->_key;
      if ((nameSize != key.Length() + 1) || (!IsNameOfKey(buffer + offset, key, numBytes - offset >= 8))) return false;
      offset += nameSize;
      if (numBytes - offset < 8) return false;
      const uint32 dataSize = ReadLE32(buffer + offset + 4);
      AbstractDataArray * array = e->_value;
      if ((ReadLE32(buffer + offset) != array->TypeCode()) || (dataSize > numBytes - offset - 8)) return false;
      offset += 8;

      status_t refilled;
      if (array->RefillInPlace(buffer + offset, dataSize, refilled))
      {
         if (refilled != B_NO_ERROR)
         {
            Clear();
            result = B_ERROR;
            return true;
         }
         offset += dataSize;
         continue;
      }
      if (!array->ClearForRefill())
      {
         // As in the general path: only an array as small as a new one is read into again.
         AbstractDataArray * fresh = NewFieldArray(array->TypeCode(), nullptr);
         if (fresh == nullptr)
         {
            // Out of memory: the fields before this one stay, this one and the later ones go.
            DropFieldsFrom(e);
            result = B_ERROR;
            return true;
         }
         delete array;
         e->_value = array = fresh;
      }
      if (array->Unflatten(buffer + offset, dataSize) != B_NO_ERROR)
      {
         Clear();
         result = B_ERROR;
         return true;
      }
      offset += dataSize;
   }
   result = B_NO_ERROR;
   return true;
}

void Message::DropFieldsFrom(MessageFieldTable::HashtableEntry * first)
{
   uint32 keep = 0;
   for (const MessageFieldTable::HashtableEntry * e = _entries._firstEntry; e != first; e = e->_iterNext) keep++;
   while (_entries.GetNumItems() > keep)
   {
      MessageFieldTable::HashtableEntry * last = _entries._lastEntry;
      AbstractDataArray * array = last->_value;
      (void) _entries.Remove(last->_key);
      delete array;
   }
}

status_t Message::Unflatten(const uint8 * buffer, uint32 numBytes)
{
   // Bytes of the layout the message has (the same names and types in the same order, every
   // size within the bytes: a receiver reading the same kind of message again) refill the
   // arrays where they are, without emptying the field table and hashing each name again. The
   // result, whichever way it ends, is the general path's.
   if ((_unflattenDepth <= MESSAGE_MAX_NESTING_DEPTH) && (numBytes >= 12) &&
      (ReadLE32(buffer) == MESSAGE_FORMAT_VERSION))
   {
      // An empty message read into one without fields (the nested messages of a query
      // result): only the what code changes.
      if ((_entries.GetNumItems() == 0) && (ReadLE32(buffer + 8) == 0))
      {
         what = ReadLE32(buffer + 4);
         return B_NO_ERROR;
      }
      status_t result;
      if ((_entries.GetNumItems() > 0) && (ReadLE32(buffer + 8) == _entries.GetNumItems()) &&
         (RefillInPlace(buffer, numBytes, result)))
         return result;
   }

   // Every old field goes now, its values released at once; its emptied array waits for a
   // field read below that can take it over. Whatever is not taken over when the read ends,
   // whichever way it ends, joins the spares or is deleted.
   AbstractDataArray * replaced = nullptr;
   MessageFieldTable::SpareEntries spareEntries;  // the table's chained entries, likewise
   ClearFieldsForReuse(replaced, spareEntries);
   struct Leftovers {
      Message & msg;
      AbstractDataArray *& arrays;
      ~Leftovers() { msg.KeepSpares(arrays); }
   } leftovers = {*this, replaced};

   if (_unflattenDepth > MESSAGE_MAX_NESTING_DEPTH) return B_ERROR;
   const UnflattenLevel level;

   if ((numBytes < 4) || (ReadLE32(buffer) != MESSAGE_FORMAT_VERSION)) return B_ERROR;
   if (numBytes < 8) return B_ERROR;
   what = ReadLE32(buffer + 4);
   if (numBytes < 12) return B_ERROR;
   const uint32 entryCount = ReadLE32(buffer + 8);

   // Size the field table once for the entries the bytes can actually hold (each takes at least
   // 13 bytes: name size, a one-byte name, type code, data size), instead of growing it step by
   // step, each step re-inserting every field read so far. The table is empty here, so this
   // allocates nothing; should the table's first allocation fail later, the Put reports it.
   (void) _entries.EnsureSize(norvexMin(entryCount, (numBytes - 12) / 13));

   // Every step checks the bytes that remain before it reads; the entry count is not trusted
   // for anything but the number of loop turns, each of which consumes bytes or fails.
   uint32 offset = 12;
   for (uint32 i = 0; i < entryCount; i++)
   {
      if (numBytes - offset < 4) return B_ERROR;
      const uint32 nameSize = ReadLE32(buffer + offset);
      offset += 4;
      if (nameSize > numBytes - offset) return B_ERROR;
      // The name is the text up to its first NUL, and its bytes must end with one. It is hashed
      // and measured in one pass where it lies; a String is made of it only for a new field.
      const uint8 * nameBytes = buffer + offset;
      if ((nameSize == 0) || (nameBytes[nameSize - 1] != '\0')) return B_ERROR;
      uint32 nameLength;
      const uint32 nameHash = KeyedHashFunctor<String>::HashOfText(nameBytes, nameSize, &nameLength);
      offset += nameSize;

      if (numBytes - offset < 8) return B_ERROR;
      const uint32 typeCode = ReadLE32(buffer + offset);
      const uint32 dataSize = ReadLE32(buffer + offset + 4);
      offset += 8;
      if (dataSize > numBytes - offset) return B_ERROR;

      // Null for a name already holding another type, for TYPE_ANY, or out of memory.
      AbstractDataArray * array = GetOrCreateArrayForText(
         reinterpret_cast<const char *>(nameBytes), nameLength, nameHash, typeCode, replaced, spareEntries);
      if (array == nullptr) return B_ERROR;
      if (array->Unflatten(buffer + offset, dataSize) != B_NO_ERROR)
      {
         Clear();
         return B_ERROR;
      }
      offset += dataSize;
   }
   return B_NO_ERROR;
}

// ---- Queries ------------------------------------------------------------------------------

status_t Message::GetInfo(const String & name, uint32 * type, uint32 * count, bool * fixedSize) const
{
   const AbstractDataArray * array = GetArray(name, TYPE_ANY);
   if (array == nullptr) return B_ERROR;
   if (type != nullptr) *type = array->TypeCode();
   if (count != nullptr) *count = array->GetNumItems();
   if (fixedSize != nullptr) *fixedSize = array->ElementsAreFixedSize();
   return B_NO_ERROR;
}

uint32 Message::CountNames(uint32 typeCode) const
{
   if (typeCode == TYPE_ANY) return _entries.GetNumItems();
   uint32 count = 0;
   _entries.VisitInOrder([typeCode, &count](const String &, AbstractDataArray * array) {
      if (array->TypeCode() == typeCode) count++;
   });
   return count;
}

uint32 Message::GetNumValuesInName(const String & name, uint32 typeCode) const
{
   const AbstractDataArray * array = GetArray(name, typeCode);
   return (array != nullptr) ? array->GetNumItems() : 0;
}

uint32 Message::GetElementSize(uint32 typeCode) const
{
   switch (typeCode)
   {
      case TYPE_BOOL: return sizeof(bool);
      case TYPE_INT8: return sizeof(int8);
      case TYPE_INT16: return sizeof(int16);
      case TYPE_INT32: return sizeof(int32);
      case TYPE_FLOAT: return sizeof(float);
      case TYPE_POINTER: return sizeof(void *);
      case TYPE_INT64: return sizeof(int64);
      case TYPE_DOUBLE: return sizeof(double);
      case TYPE_POINT: return sizeof(Point);
      case TYPE_RECT: return sizeof(Rect);
      case TYPE_STRING: return sizeof(String);
      case TYPE_MESSAGE: return sizeof(Ref<Message>);
      default: return 0;
   }
}

AbstractDataArray * Message::GetArray(const String & name, uint32 typeCode) const
{
   AbstractDataArray * const * array = _entries.Get(name);
   if (array == nullptr) return nullptr;
   return ((typeCode == TYPE_ANY) || ((*array)->TypeCode() == typeCode)) ? *array : nullptr;
}

// A new empty array of the class the type code selects, or null.
static AbstractDataArray * NewDataArray(uint32 typeCode)
{
   switch (typeCode)
   {
      case TYPE_BOOL: return new (std::nothrow) BoolDataArray;
      case TYPE_INT8: return new (std::nothrow) Int8DataArray;
      case TYPE_INT16: return new (std::nothrow) Int16DataArray;
      case TYPE_INT32: return new (std::nothrow) Int32DataArray;
      case TYPE_INT64: return new (std::nothrow) Int64DataArray;
      case TYPE_FLOAT: return new (std::nothrow) FloatDataArray;
      case TYPE_DOUBLE: return new (std::nothrow) DoubleDataArray;
      case TYPE_POINTER: return new (std::nothrow) PointerDataArray;
      case TYPE_POINT: return new (std::nothrow) PointDataArray;
      case TYPE_RECT: return new (std::nothrow) RectDataArray;
      case TYPE_STRING: return new (std::nothrow) StringDataArray;
      case TYPE_MESSAGE: return new (std::nothrow) MessageDataArray;
      case TYPE_TAG: return new (std::nothrow) TagDataArray;
      default: return new (std::nothrow) ByteBufferDataArray(typeCode);
   }
}

AbstractDataArray * Message::NewFieldArray(uint32 typeCode, AbstractDataArray ** replaced)
{
   // A field read in the place of one of the same type takes over that field's array (only the
   // front one is looked at, so a layout that differs costs nothing to find out).
   if ((replaced != nullptr) && (*replaced != nullptr) && ((*replaced)->TypeCode() == typeCode))
   {
      AbstractDataArray * a = *replaced;
      *replaced = a->_nextSpare;
      a->_nextSpare = nullptr;
      return a;
   }
   AbstractDataArray * array = TakeSpareArray(typeCode);
   if (array == nullptr) array = NewDataArray(typeCode);
   if (array == nullptr) NORVEX_OUT_OF_MEMORY("message/Message");
   return array;
}

AbstractDataArray * Message::GetOrCreateArray(const String & name, uint32 typeCode)
{
   // TYPE_ANY is no field's type: it neither selects an existing field here nor makes one.
   if (typeCode == TYPE_ANY) return nullptr;
   const uint32 hash = _entries.HashOf(name);  // one hash for the lookup and the insertion
   AbstractDataArray * const * existing = _entries.GetWithHash(name, hash);
   if (existing != nullptr) return ((*existing)->TypeCode() == typeCode) ? *existing : nullptr;

   AbstractDataArray * array = NewFieldArray(typeCode, nullptr);
   if (array == nullptr) return nullptr;
   if (_entries.PutNewWithHash(name, hash, array) != B_NO_ERROR)  // absent: no second walk of the chain
   {
      delete array;
      return nullptr;
   }
   return array;
}

AbstractDataArray * Message::GetOrCreateArrayForText(const char * text, uint32 length, uint32 hash, uint32 typeCode,
   AbstractDataArray *& replaced, MessageFieldTable::SpareEntries & spareEntries)
{
   if (typeCode == TYPE_ANY) return nullptr;
   AbstractDataArray * const * existing = _entries.GetMatchingWithHash(hash, [text, length](const String & key) {
      return (key.Length() == length) && (memcmp(key.Cstr(), text, length) == 0);
   });
   if (existing != nullptr) return ((*existing)->TypeCode() == typeCode) ? *existing : nullptr;

   AbstractDataArray * array = NewFieldArray(typeCode, &replaced);
   if (array == nullptr) return nullptr;
   // The key is written straight into the new entry (whose storage a cleared table may still
   // have from an earlier name).
   if (_entries.EmplaceNewWithHash(
          hash, [text, length](String & key) { return key.SetText(text, length); }, array, &spareEntries) != B_NO_ERROR)
   {
      delete array;
      return nullptr;
   }
   return array;
}

MessageFieldNameIterator Message::GetFieldNameIterator(uint32 typeCode) const
{
   return MessageFieldNameIterator(_entries, typeCode);
}

MessageFieldNameIterator Message::GetFieldNameIterator(uint32 typeCode)
{
   return MessageFieldNameIterator(_entries.GetIterator(false), typeCode);
}

MessageFieldNames Message::FieldNames(uint32 typeCode) const
{
   return MessageFieldNames(MessageFieldNameIterator(_entries, typeCode));
}

// ---- Typed values -------------------------------------------------------------------------

status_t Message::AddItem(const String & name, uint32 typeCode, const void * item, uint32 numBytes, bool prepend)
{
   AbstractDataArray * array = GetOrCreateArray(name, typeCode);
   if (array == nullptr) return B_ERROR;
   return prepend ? array->PrependDataItem(item, numBytes) : array->AddDataItem(item, numBytes);
}

status_t Message::ReplaceItem(
   bool addIfMissing, const String & name, uint32 index, uint32 typeCode, const void * item, uint32 numBytes)
{
   AbstractDataArray * array = GetArray(name, typeCode);
   if ((addIfMissing) && ((array == nullptr) || (index >= array->GetNumItems())))
      return AddItem(name, typeCode, item, numBytes, false);
   return (array != nullptr) ? array->ReplaceDataItem(index, item, numBytes) : B_ERROR;
}

status_t Message::AddString(const String & name, const String & value)
{
   return AddItem(name, TYPE_STRING, &value, sizeof(value), false);
}
status_t Message::AddInt8(const String & name, int8 value)
{
   return AddItem(name, TYPE_INT8, &value, sizeof(value), false);
}
status_t Message::AddInt16(const String & name, int16 value)
{
   return AddItem(name, TYPE_INT16, &value, sizeof(value), false);
}
status_t Message::AddInt32(const String & name, int32 value)
{
   return AddItem(name, TYPE_INT32, &value, sizeof(value), false);
}
status_t Message::AddInt64(const String & name, int64 value)
{
   return AddItem(name, TYPE_INT64, &value, sizeof(value), false);
}
status_t Message::AddBool(const String & name, bool value)
{
   return AddItem(name, TYPE_BOOL, &value, sizeof(value), false);
}
status_t Message::AddFloat(const String & name, float value)
{
   return AddItem(name, TYPE_FLOAT, &value, sizeof(value), false);
}
status_t Message::AddDouble(const String & name, double value)
{
   return AddItem(name, TYPE_DOUBLE, &value, sizeof(value), false);
}
status_t Message::AddPointer(const String & name, const void * value)
{
   return AddItem(name, TYPE_POINTER, &value, sizeof(value), false);
}
status_t Message::AddPoint(const String & name, const Point & value)
{
   return AddItem(name, TYPE_POINT, &value, sizeof(value), false);
}
status_t Message::AddRect(const String & name, const Rect & value)
{
   return AddItem(name, TYPE_RECT, &value, sizeof(value), false);
}

status_t Message::AddTag(const String & name, const Ref<RefCountable> & tag)
{
   return (tag() != nullptr) ? AddItem(name, TYPE_TAG, &tag, sizeof(tag), false) : B_ERROR;
}

status_t Message::AddMessage(const String & name, const Ref<Message> & msg)
{
   return (msg() != nullptr) ? AddItem(name, TYPE_MESSAGE, &msg, sizeof(msg), false) : B_ERROR;
}

status_t Message::AddMessage(const String & name, const Message & msg)
{
   return AddMessage(name, GetMessageFromPool(msg));
}

status_t Message::PrependString(const String & name, const String & value)
{
   return AddItem(name, TYPE_STRING, &value, sizeof(value), true);
}
status_t Message::PrependInt8(const String & name, int8 value)
{
   return AddItem(name, TYPE_INT8, &value, sizeof(value), true);
}
status_t Message::PrependInt16(const String & name, int16 value)
{
   return AddItem(name, TYPE_INT16, &value, sizeof(value), true);
}
status_t Message::PrependInt32(const String & name, int32 value)
{
   return AddItem(name, TYPE_INT32, &value, sizeof(value), true);
}
status_t Message::PrependInt64(const String & name, int64 value)
{
   return AddItem(name, TYPE_INT64, &value, sizeof(value), true);
}
status_t Message::PrependBool(const String & name, bool value)
{
   return AddItem(name, TYPE_BOOL, &value, sizeof(value), true);
}
status_t Message::PrependFloat(const String & name, float value)
{
   return AddItem(name, TYPE_FLOAT, &value, sizeof(value), true);
}
status_t Message::PrependDouble(const String & name, double value)
{
   return AddItem(name, TYPE_DOUBLE, &value, sizeof(value), true);
}
status_t Message::PrependPointer(const String & name, const void * value)
{
   return AddItem(name, TYPE_POINTER, &value, sizeof(value), true);
}
status_t Message::PrependPoint(const String & name, const Point & value)
{
   return AddItem(name, TYPE_POINT, &value, sizeof(value), true);
}
status_t Message::PrependRect(const String & name, const Rect & value)
{
   return AddItem(name, TYPE_RECT, &value, sizeof(value), true);
}

status_t Message::PrependTag(const String & name, const Ref<RefCountable> & tag)
{
   return (tag() != nullptr) ? AddItem(name, TYPE_TAG, &tag, sizeof(tag), true) : B_ERROR;
}

status_t Message::PrependMessage(const String & name, const Ref<Message> & msg)
{
   return (msg() != nullptr) ? AddItem(name, TYPE_MESSAGE, &msg, sizeof(msg), true) : B_ERROR;
}

status_t Message::PrependMessage(const String & name, const Message & msg)
{
   return PrependMessage(name, GetMessageFromPool(msg));
}

status_t Message::ReplaceString(bool addIfMissing, const String & name, uint32 index, const String & value)
{
   return ReplaceItem(addIfMissing, name, index, TYPE_STRING, &value, sizeof(value));
}
status_t Message::ReplaceInt8(bool addIfMissing, const String & name, uint32 index, int8 value)
{
   return ReplaceItem(addIfMissing, name, index, TYPE_INT8, &value, sizeof(value));
}
status_t Message::ReplaceInt16(bool addIfMissing, const String & name, uint32 index, int16 value)
{
   return ReplaceItem(addIfMissing, name, index, TYPE_INT16, &value, sizeof(value));
}
status_t Message::ReplaceInt32(bool addIfMissing, const String & name, uint32 index, int32 value)
{
   return ReplaceItem(addIfMissing, name, index, TYPE_INT32, &value, sizeof(value));
}
status_t Message::ReplaceInt64(bool addIfMissing, const String & name, uint32 index, int64 value)
{
   return ReplaceItem(addIfMissing, name, index, TYPE_INT64, &value, sizeof(value));
}
status_t Message::ReplaceBool(bool addIfMissing, const String & name, uint32 index, bool value)
{
   return ReplaceItem(addIfMissing, name, index, TYPE_BOOL, &value, sizeof(value));
}
status_t Message::ReplaceFloat(bool addIfMissing, const String & name, uint32 index, float value)
{
   return ReplaceItem(addIfMissing, name, index, TYPE_FLOAT, &value, sizeof(value));
}
status_t Message::ReplaceDouble(bool addIfMissing, const String & name, uint32 index, double value)
{
   return ReplaceItem(addIfMissing, name, index, TYPE_DOUBLE, &value, sizeof(value));
}
status_t Message::ReplacePointer(bool addIfMissing, const String & name, uint32 index, const void * value)
{
   return ReplaceItem(addIfMissing, name, index, TYPE_POINTER, &value, sizeof(value));
}
status_t Message::ReplacePoint(bool addIfMissing, const String & name, uint32 index, const Point & value)
{
   return ReplaceItem(addIfMissing, name, index, TYPE_POINT, &value, sizeof(value));
}
status_t Message::ReplaceRect(bool addIfMissing, const String & name, uint32 index, const Rect & value)
{
   return ReplaceItem(addIfMissing, name, index, TYPE_RECT, &value, sizeof(value));
}

status_t Message::ReplaceTag(bool addIfMissing, const String & name, uint32 index, const Ref<RefCountable> & tag)
{
   return (tag() != nullptr) ? ReplaceItem(addIfMissing, name, index, TYPE_TAG, &tag, sizeof(tag)) : B_ERROR;
}

status_t Message::ReplaceMessage(bool addIfMissing, const String & name, uint32 index, const Ref<Message> & msg)
{
   return (msg() != nullptr) ? ReplaceItem(addIfMissing, name, index, TYPE_MESSAGE, &msg, sizeof(msg)) : B_ERROR;
}

status_t Message::ReplaceMessage(bool addIfMissing, const String & name, uint32 index, const Message & msg)
{
   return ReplaceMessage(addIfMissing, name, index, GetMessageFromPool(msg));
}

// The address of the value at index of the field (name, typeCode), or null.
static const void * FindValue(const Message & msg, const String & name, uint32 index, uint32 typeCode)
{
   const AbstractDataArray * array = msg.GetArray(name, typeCode);
   const void * data = nullptr;
   return ((array != nullptr) && (array->FindDataItem(index, &data) == B_NO_ERROR)) ? data : nullptr;
}

status_t Message::FindDataItemAux(
   const String & name, uint32 index, uint32 typeCode, void * dest, uint32 numBytes) const
{
   const AbstractDataArray * array = GetArray(name, typeCode);
   if (array == nullptr) return B_ERROR;
   const void * data;
   const status_t ret = array->FindDataItem(index, &data);
   if (ret != B_NO_ERROR) return ret;
   // Never read past the element.
   if ((!array->ElementsAreFixedSize()) || (numBytes > array->GetItemSize(index))) return B_ERROR;
   memcpy(dest, data, numBytes);
   return B_NO_ERROR;
}

status_t Message::FindString(const String & name, uint32 index, const char ** value) const
{
   const String * s = static_cast<const String *>(FindValue(*this, name, index, TYPE_STRING));
   if (s == nullptr) return B_ERROR;
   *value = s->Cstr();
   return B_NO_ERROR;
}

status_t Message::FindString(const String & name, uint32 index, String & value) const
{
   const String * s = static_cast<const String *>(FindValue(*this, name, index, TYPE_STRING));
   if (s == nullptr) return B_ERROR;
   value = *s;
   // A copy that ran out of memory (reported by String) is not a found value.
   return (value.Length() == s->Length()) ? B_NO_ERROR : B_ERROR;
}

status_t Message::FindInt8(const String & name, uint32 index, int8 & value) const
{
   return FindDataItemAux(name, index, TYPE_INT8, &value, sizeof(value));
}
status_t Message::FindInt16(const String & name, uint32 index, int16 & value) const
{
   return FindDataItemAux(name, index, TYPE_INT16, &value, sizeof(value));
}
status_t Message::FindInt32(const String & name, uint32 index, int32 & value) const
{
   return FindDataItemAux(name, index, TYPE_INT32, &value, sizeof(value));
}
status_t Message::FindInt64(const String & name, uint32 index, int64 & value) const
{
   return FindDataItemAux(name, index, TYPE_INT64, &value, sizeof(value));
}
status_t Message::FindBool(const String & name, uint32 index, bool & value) const
{
   return FindDataItemAux(name, index, TYPE_BOOL, &value, sizeof(value));
}
status_t Message::FindFloat(const String & name, uint32 index, float & value) const
{
   return FindDataItemAux(name, index, TYPE_FLOAT, &value, sizeof(value));
}
status_t Message::FindDouble(const String & name, uint32 index, double & value) const
{
   return FindDataItemAux(name, index, TYPE_DOUBLE, &value, sizeof(value));
}
status_t Message::FindPointer(const String & name, uint32 index, void *& value) const
{
   return FindDataItemAux(name, index, TYPE_POINTER, &value, sizeof(value));
}

status_t Message::FindPoint(const String & name, uint32 index, Point & value) const
{
   const Point * p = static_cast<const Point *>(FindValue(*this, name, index, TYPE_POINT));
   if (p == nullptr) return B_ERROR;
   value = *p;
   return B_NO_ERROR;
}

status_t Message::FindRect(const String & name, uint32 index, Rect & value) const
{
   const Rect * r = static_cast<const Rect *>(FindValue(*this, name, index, TYPE_RECT));
   if (r == nullptr) return B_ERROR;
   value = *r;
   return B_NO_ERROR;
}

status_t Message::FindTag(const String & name, uint32 index, Ref<RefCountable> & tag) const
{
   const Ref<RefCountable> * t = static_cast<const Ref<RefCountable> *>(FindValue(*this, name, index, TYPE_TAG));
   if (t == nullptr) return B_ERROR;
   tag = *t;
   return B_NO_ERROR;
}

status_t Message::FindMessage(const String & name, uint32 index, Ref<Message> & msg) const
{
   const Ref<Message> * m = static_cast<const Ref<Message> *>(FindValue(*this, name, index, TYPE_MESSAGE));
   if (m == nullptr) return B_ERROR;
   msg = *m;
   return B_NO_ERROR;
}

status_t Message::FindMessage(const String & name, uint32 index, Message & msg) const
{
   const Ref<Message> * m = static_cast<const Ref<Message> *>(FindValue(*this, name, index, TYPE_MESSAGE));
   if ((m == nullptr) || ((*m)() == nullptr)) return B_ERROR;
   // Hold the nested message while it is copied: msg may be this message itself, whose
   // assignment first drops the field that holds the nested message.
   const Ref<Message> keep(*m);
   msg = *keep();
   return B_NO_ERROR;
}

// ---- Whole fields -------------------------------------------------------------------------

status_t Message::RemoveData(const String & name, uint32 index)
{
   AbstractDataArray * array = GetArray(name, TYPE_ANY);
   if (array == nullptr) return B_ERROR;
   const status_t ret = array->RemoveDataItem(index);
   return (array->GetNumItems() == 0) ? RemoveName(name) : ret;
}

status_t Message::RemoveName(const String & name)
{
   AbstractDataArray * array = nullptr;
   if (_entries.Remove(name, array) != B_NO_ERROR) return B_ERROR;
   delete array;
   return B_NO_ERROR;
}

void Message::Clear()
{
   ClearFields(true);
}

void Message::ClearFields(bool keepSpares)
{
   if (_entries.GetNumItems() == 0) return;
   {
      // New spares go behind the ones already kept.
      AbstractDataArray ** tail = &_firstSpareArray;
      while (*tail != nullptr) tail = &(*tail)->_nextSpare;

      // The walk changes no entry (the table is emptied after it), so it needs no iterator.
      _entries.VisitInOrder([this, keepSpares, &tail](const String &, AbstractDataArray * a) {
         if ((keepSpares) && (_numSpareArrays < MESSAGE_MAX_SPARE_ARRAYS))
         {
            // Only an array that is now as small as a new one is kept.
            if (a->ClearToNew())
            {
               *tail = a;
               tail = &a->_nextSpare;
               _numSpareArrays++;
               return;
            }
         }
         delete a;
      });
   }
   _entries.Clear();
}

void Message::ClearFieldsForReuse(AbstractDataArray *& replaced, MessageFieldTable::SpareEntries & spareEntries)
{
   if (_entries.GetNumItems() == 0) return;
   AbstractDataArray ** tail = &replaced;
   _entries.VisitInOrder([&tail](const String &, AbstractDataArray * a) {
      if (a->ClearForRefill())
      {
         *tail = a;
         tail = &a->_nextSpare;
      }
      else delete a;
   });
   _entries.ClearKeepingEntries(spareEntries);
}

void Message::KeepSpares(AbstractDataArray * arrays)
{
   if (arrays == nullptr) return;
   AbstractDataArray ** tail = &_firstSpareArray;
   while (*tail != nullptr) tail = &(*tail)->_nextSpare;
   while (arrays != nullptr)
   {
      AbstractDataArray * a = arrays;
      arrays = a->_nextSpare;
      a->_nextSpare = nullptr;
      a->DropKept();  // a spare keeps nothing of the field it was
      if (_numSpareArrays < MESSAGE_MAX_SPARE_ARRAYS)
      {
         *tail = a;
         tail = &a->_nextSpare;
         _numSpareArrays++;
      }
      else delete a;
   }
}

AbstractDataArray * Message::TakeSpareArray(uint32 typeCode)
{
   // A message refilled with the fields it had finds each spare at the front.
   for (AbstractDataArray ** link = &_firstSpareArray; *link != nullptr; link = &(*link)->_nextSpare)
   {
      AbstractDataArray * a = *link;
      if (a->TypeCode() != typeCode) continue;
      *link = a->_nextSpare;
      a->_nextSpare = nullptr;
      _numSpareArrays--;
      return a;
   }
   return nullptr;
}

status_t Message::PutFieldLast(const String & name, AbstractDataArray * array)
{
   AbstractDataArray * const * existing = _entries.Get(name);
   if (existing == nullptr) return _entries.Put(name, array);  // a new key comes last

   // Replacing the value of a present key allocates nothing and cannot fail; the entry is then
   // moved behind the last one.
   AbstractDataArray * old = *existing;
   (void) _entries.Put(name, array);
   delete old;
   FieldIterator backwards = _entries.GetIterator(true);
   const String * last = backwards.PeekNextKey();
   if ((last != nullptr) && (*last != name)) (void) _entries.MoveToBehind(name, *last);
   return B_NO_ERROR;
}

status_t Message::Rename(const String & oldName, const String & newName)
{
   AbstractDataArray * array = GetArray(oldName, TYPE_ANY);
   if (array == nullptr) return B_ERROR;
   if (oldName == newName) return B_NO_ERROR;
   if (PutFieldLast(newName, array) != B_NO_ERROR) return B_ERROR;  // still under oldName
   (void) _entries.Remove(oldName);
   return B_NO_ERROR;
}

status_t Message::MoveName(const String & name, Message & target)
{
   AbstractDataArray * array = GetArray(name, TYPE_ANY);
   if (array == nullptr) return B_ERROR;
   if (&target == this) return B_NO_ERROR;
   if (target.PutFieldLast(name, array) != B_NO_ERROR) return B_ERROR;  // still ours
   (void) _entries.Remove(name);
   return B_NO_ERROR;
}

status_t Message::CopyName(const String & name, Message & target) const
{
   const AbstractDataArray * array = GetArray(name, TYPE_ANY);
   if (array == nullptr) return B_ERROR;
   if (&target == this) return B_NO_ERROR;
   AbstractDataArray * clone = array->Clone();
   if (clone == nullptr) return B_ERROR;
   if (target.PutFieldLast(name, clone) != B_NO_ERROR)
   {
      delete clone;
      return B_ERROR;
   }
   return B_NO_ERROR;
}

// ---- Printing -----------------------------------------------------------------------------

void Message::PrintToStream(bool recurse, int32 indentLevel) const
{
   char whatText[5];
   TypeCodeToText(what, whatText);
   DoIndents(IndentBlanks(indentLevel));
   printf("Message:  this=%p, what='%s' (%li/0x%lx), entryCount=%li, flatSize=%lu\n", static_cast<const void *>(this),
      whatText, static_cast<long>(static_cast<int32>(what)), static_cast<unsigned long>(what),
      static_cast<long>(CountNames(TYPE_ANY)), static_cast<unsigned long>(FlattenedSize()));

   _entries.VisitInOrder([recurse, indentLevel](const String & name, AbstractDataArray * array) {
      char typeText[5];
      TypeCodeToText(array->TypeCode(), typeText);
      DoIndents(IndentBlanks(indentLevel));
      printf("  Entry: Name=[%s], GetNumItems()=%li, TypeCode()='%s' (%li) flatSize=%lu\n", name.Cstr(),
         static_cast<long>(array->GetNumItems()), typeText, static_cast<long>(static_cast<int32>(array->TypeCode())),
         static_cast<unsigned long>(array->FlattenedSize()));
      array->PrintToStream(recurse, indentLevel);
   });
}

// ---- The shared pools and the empty message -----------------------------------------------
// Built in raw storage by the first MessageStaticsInitializer and torn down by the last one,
// so their lifetime brackets the static objects of every unit that includes Message.h; and
// since Message.h includes log/SysLog.h first, the logging statics bracket them in turn.

static void ClearMsgFunc(Message * msg, void *)
{
   msg->what = 0;
   msg->Clear();
}

static void ClearBufferFunc(ByteBuffer * buf, void *)
{
   buf->Clear();
}

static const uint32 MAX_IDLE_POOLED_OBJECTS = 100;

static int _messageStaticsCount = 0;
alignas(Message) static unsigned char _emptyMessageStorage[sizeof(Message)];
alignas(ObjectPool<Message>) static unsigned char _messagePoolStorage[sizeof(ObjectPool<Message>)];
alignas(ObjectPool<ByteBuffer>) static unsigned char _bufferPoolStorage[sizeof(ObjectPool<ByteBuffer>)];

static inline Message & _emptyMessage()
{
   return *std::launder(reinterpret_cast<Message *>(_emptyMessageStorage));
}
static inline ObjectPool<Message> & _messagePool()
{
   return *std::launder(reinterpret_cast<ObjectPool<Message> *>(_messagePoolStorage));
}
static inline ObjectPool<ByteBuffer> & _bufferPool()
{
   return *std::launder(reinterpret_cast<ObjectPool<ByteBuffer> *>(_bufferPoolStorage));
}

MessageStaticsInitializer::MessageStaticsInitializer()
{
   if (_messageStaticsCount++ == 0)
   {
      new (&_emptyMessageStorage) Message;
      new (&_messagePoolStorage) ObjectPool<Message>(MAX_IDLE_POOLED_OBJECTS, ClearMsgFunc, nullptr, nullptr, nullptr);
      new (&_bufferPoolStorage)
         ObjectPool<ByteBuffer>(MAX_IDLE_POOLED_OBJECTS, ClearBufferFunc, nullptr, nullptr, nullptr);
   }
}

MessageStaticsInitializer::~MessageStaticsInitializer()
{
   if (--_messageStaticsCount == 0)
   {
      _bufferPool().~ObjectPool<ByteBuffer>();
      _messagePool().~ObjectPool<Message>();
      _emptyMessage().~Message();
   }
}

bool MessageStaticsAreAlive()
{
   return _messageStaticsCount > 0;
}

ObjectPool<Message> & GetMessagePool()
{
   return _messagePool();
}
ObjectPool<ByteBuffer> & GetByteBufferPool()
{
   return _bufferPool();
}
const Message & GetEmptyMessage()
{
   return _emptyMessage();
}

Ref<Message> GetMessageFromPool(uint32 what)
{
   Ref<Message> ret(_messagePool().ObtainObject(), &_messagePool());
   if (ret() != nullptr) ret()->what = what;
   return ret;
}

Ref<Message> GetMessageFromPool(const Message & copyMe)
{
   Ref<Message> ret(_messagePool().ObtainObject(), &_messagePool());
   if (ret() != nullptr) *ret() = copyMe;
   return ret;
}

Ref<ByteBuffer> GetByteBufferFromPool(uint32 numBytes, const void * data, bool copyBytes)
{
   Ref<ByteBuffer> ret(_bufferPool().ObtainObject(), &_bufferPool());
   if ((ret() != nullptr) && (ret()->SetBuffer(numBytes, data, copyBytes) != B_NO_ERROR)) ret.Reset();
   return ret;
}

Ref<ByteBuffer> GetByteBufferFromPool(const ByteBuffer & copyMe)
{
   Ref<ByteBuffer> ret(_bufferPool().ObtainObject(), &_bufferPool());
   if (ret() != nullptr)
   {
      *ret() = copyMe;
      if ((copyMe.GetNumBytes() > 0) && (ret()->GetNumBytes() == 0)) ret.Reset();
   }
   return ret;
}

}  // namespace norvex
