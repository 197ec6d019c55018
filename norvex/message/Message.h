// Message: the framework's unit of communication, a 32-bit command code (what) and a set of
// named fields, each an array of values of one type.
//
// The fields live in a hash table from name to field array (message/AbstractDataArray.h), whose
// iteration order is the order in which the names were put: a new field comes last, and
// copying, flattening, printing and name iteration all keep that order. A message owns its
// arrays; plain values are copied with the message, while nested messages, byte buffers and
// tags are shared by counted reference. Messages are shared through Ref<Message> and usually
// come from the process-wide message pool (GetMessageFromPool), to which they return, emptied,
// when their last reference goes.
//
// The flattened form (all words unsigned 32-bit little-endian, no padding):
//   message := 'PM00' what entryCount entry*          (entryCount counts the entries written)
//   entry   := nameSize name typeCode dataSize data   (name: nameSize bytes, the last one 0)
// Pointer and tag fields are left out. Each field array writes its own data block.
//
// Threads: a message has no lock, and its const operations (finds, copies out, printing,
// flattening, name walks over a const message) write nothing in it or in the nested messages
// they reach, so any number of threads may run them at once on one message or on copies that
// share nested messages, while no thread changes those messages. Its reference count is atomic
// and the pools lock themselves, so the pool functions may be called from any thread.
#ifndef NORVEX_MESSAGE_MESSAGE_H
#define NORVEX_MESSAGE_MESSAGE_H

// First: the logging statics must be built before the message statics and outlive them.
#include "norvex/log/SysLog.h"

#include "norvex/message/AbstractDataArray.h"
#include "norvex/support/Flattenable.h"
#include "norvex/util/ByteBuffer.h"
#include "norvex/util/Hashtable.h"
#include "norvex/util/ObjectPool.h"
#include "norvex/util/RefCount.h"
#include "norvex/util/String.h"

namespace norvex {

// The version word of the flattened form ('PM00'); the only version this reader accepts.
static const uint32 MESSAGE_FORMAT_VERSION = 0x504D3030;

// How deeply messages read from bytes may nest. The outermost message is level 0; Unflatten
// rejects (-1) bytes holding a message nested deeper than this, so that bytes from a peer
// cannot drive the reader's recursion into a stack overflow. 100 levels is far beyond any
// realistic nesting and costs a few tens of kilobytes of stack.
static const uint32 MESSAGE_MAX_NESTING_DEPTH = 100;

class Message;

// The field table: name to array, keyed by the process's keyed hash of the name, so that a peer
// cannot choose names that share one bucket chain.
typedef Hashtable<String, AbstractDataArray *, KeyedHashFunctor<String>> MessageFieldTable;
typedef HashtableIterator<String, AbstractDataArray *, KeyedHashFunctor<String>> MessageFieldTableIterator;

// Walks the field names of one message in field order, optionally only those of one type.
// It must not outlive its message; the texts it hands out stay valid until the field table
// changes. One made from a const message (GetFieldNameIterator on a const Message) is a plain
// read of the message: it registers nothing, so any number of them may walk one message in
// several threads at once, and the message must not change while one walks it. One made from a
// message that is not const is registered with the field table as table iterators are, and
// survives changes to the message (a removed field it was about to report is skipped, Clear
// ends the walk).
class MessageFieldNameIterator {
public:
   // No message: reports no names.
   MessageFieldNameIterator();

   // Walks the table iterator's names; typeCode is TYPE_ANY or the type whose fields alone are
   // reported.
   MessageFieldNameIterator(const MessageFieldTableIterator & iter, uint32 typeCode);

   // The next name that passes the filter, which is then consumed; null when none is left.
   const char * GetNextFieldName();

   // The same name without consuming it (non-matching fields before it are skipped for good).
   const char * PeekNextFieldName() const;

   bool HasMoreFieldNames() const { return PeekNextFieldName() != nullptr; }

   // -1 when no name is left; else sets name to the next name (consumed or not) and 0.
   status_t GetNextFieldName(String & name);
   status_t PeekNextFieldName(String & name) const;

private:
   friend class Message;

   // A walk of table from its first field that registers nothing (the const form).
   MessageFieldNameIterator(const MessageFieldTable & table, uint32 typeCode);

   // The const walk: moves the cursor past fields the filter rejects.
   void SkipRejected() const;

   mutable MessageFieldTableIterator _iter;  // the registered walk; empty in the const form
   const MessageFieldTable * _table;  // the table of the const form, else null
   mutable void * _cursor;  // the const form's next field, or null
   uint32 _typeCode;
};

// The field names of a const message in field order, optionally of one type only, for a
// range-for: for (const char * name : msg.FieldNames()) ... It walks as the const form of
// MessageFieldNameIterator does (it registers nothing); the message must not change meanwhile.
class MessageFieldNames {
public:
   class Iterator {
   public:
      const char * operator*() const { return _name; }
      Iterator & operator++()
      {
         _name = _walk.GetNextFieldName();
         return *this;
      }
      bool operator==(const Iterator & rhs) const { return _name == rhs._name; }
      bool operator!=(const Iterator & rhs) const { return _name != rhs._name; }

   private:
      friend class MessageFieldNames;
      Iterator() : _name(nullptr) {}
      explicit Iterator(const MessageFieldNameIterator & walk) : _walk(walk), _name(_walk.GetNextFieldName()) {}

      MessageFieldNameIterator _walk;
      const char * _name;  // the current name; null at the end
   };

   Iterator begin() const { return Iterator(_walk); }
   Iterator end() const { return Iterator(); }

private:
   friend class Message;
   explicit MessageFieldNames(const MessageFieldNameIterator & walk) : _walk(walk) {}

   MessageFieldNameIterator _walk;
};

class Message : public FlatCountable {
public:
   // what 0 (or the given code), no fields; allocates nothing until the first field.
   Message();
   explicit Message(uint32 what);
   Message(const Message & copyMe);
   ~Message() override;

   // Copies what and a clone of every field, in field order. A field whose clone or insertion
   // fails (out of memory, reported) is left out and the copy goes on. rhs must not be kept
   // alive only by this message's own fields, which the copy drops first (FindMessage into a
   // Message copes with that case).
   Message & operator=(const Message & rhs);

   // ---- Flattenable ----
   bool IsFixedSize() const override { return false; }
   uint32 TypeCode() const override { return TYPE_MESSAGE; }

   // 12 + the sum over the flattenable fields of (12 + name length + 1 + data size).
   uint32 FlattenedSize() const override;

   // Writes exactly FlattenedSize() bytes at buffer, which the caller provides.
   void Flatten(uint8 * buffer) const override;

   // As Flatten, and returns the number of bytes written. Nested messages are sized as they
   // are written, so a caller that knows the buffer is large enough need not size them first.
   uint32 FlattenAndSize(uint8 * buffer) const;

   // Whether this message travels as bytes flattened beforehand (a PreflattenedMessage) rather
   // than from its fields; if so, outBytes and outNumBytes are set to those bytes (none yet: 0).
   // A gateway asks this instead of testing the message's type. A plain Message answers false.
   virtual bool GetPreflattenedBytes(const uint8 *& outBytes, uint32 & outNumBytes) const
   {
      (void) outBytes;
      (void) outNumBytes;
      return false;
   }

   // Replaces this message's contents with the message in the bytes: 0, or -1 when the bytes
   // are rejected. Every old field is gone either way. A rejected data block (or a nested
   // message that is rejected, or nested deeper than MESSAGE_MAX_NESTING_DEPTH) empties the
   // message again; any other rejection keeps the fields completed before the failing entry.
   // what takes the value read once the header's what word has been read, and is untouched
   // before that. Bytes after the last entry are ignored. Pointer, tag and TYPE_ANY entries
   // are refused.
   [[nodiscard]] status_t Unflatten(const uint8 * buffer, uint32 numBytes) override;

   // ---- Queries ----

   // -1 if there is no such field; else 0, and each non-null out pointer gets the field's type
   // code, number of values and whether its elements have a fixed size.
   status_t GetInfo(const String & name, uint32 * type, uint32 * count = nullptr, bool * fixedSize = nullptr) const;

   // The number of fields (TYPE_ANY) or of fields of the given type.
   uint32 CountNames(uint32 typeCode = TYPE_ANY) const;

   bool IsEmpty() const { return _entries.GetNumItems() == 0; }

   // The number of values of the field if it exists with that type (TYPE_ANY: any), else 0.
   uint32 GetNumValuesInName(const String & name, uint32 typeCode = TYPE_ANY) const;

   // The raw item size of a type: the in-memory size of its element, or 0 for the types whose
   // elements are kept as byte buffers of any size (every code without a class of its own,
   // TYPE_TAG, TYPE_RAW and TYPE_ANY included).
   uint32 GetElementSize(uint32 typeCode) const;

   // The field's array if it exists with that type (TYPE_ANY: any type), else null. The array
   // stays owned by the message.
   AbstractDataArray * GetArray(const String & name, uint32 typeCode) const;

   // The field's array if it exists with that type; null if the name has another type;
   // otherwise a new empty array of the class the code selects, put under the name (null,
   // with an out-of-memory report, when it cannot be made or put). TYPE_ANY never creates.
   AbstractDataArray * GetOrCreateArray(const String & name, uint32 typeCode);

   // An iterator over the names, in field order, starting before the first field. On a const
   // message it is a plain read that registers nothing; on any other, a registered walk that
   // survives changes to the message (see MessageFieldNameIterator).
   MessageFieldNameIterator GetFieldNameIterator(uint32 typeCode = TYPE_ANY) const;
   MessageFieldNameIterator GetFieldNameIterator(uint32 typeCode = TYPE_ANY);

   // The names for a range-for, in field order (TYPE_ANY: every field); a plain read.
   MessageFieldNames FieldNames(uint32 typeCode = TYPE_ANY) const;

   // ---- Typed values ----
   // Add appends to the field (creating it with the value's type); Prepend makes the value
   // position 0. Both give -1 when the name holds another type or memory runs out; a field
   // they had just created is then left behind, empty. Replace assigns position index; with
   // addIfMissing a missing field or an index past the end turns it into an Add. Find hands out
   // the value at index: -1 when the field is missing, of another type, or index is out of
   // range, and the out value is then untouched.

   [[nodiscard]] status_t AddString(const String & name, const String & value);
   [[nodiscard]] status_t AddInt8(const String & name, int8 value);
   [[nodiscard]] status_t AddInt16(const String & name, int16 value);
   [[nodiscard]] status_t AddInt32(const String & name, int32 value);
   [[nodiscard]] status_t AddInt64(const String & name, int64 value);
   [[nodiscard]] status_t AddBool(const String & name, bool value);
   [[nodiscard]] status_t AddFloat(const String & name, float value);
   [[nodiscard]] status_t AddDouble(const String & name, double value);
   [[nodiscard]] status_t AddPointer(const String & name, const void * value);
   [[nodiscard]] status_t AddPoint(const String & name, const Point & value);
   [[nodiscard]] status_t AddRect(const String & name, const Rect & value);
   // Null references are refused (-1) before any field is looked at; the object is shared.
   [[nodiscard]] status_t AddTag(const String & name, const Ref<RefCountable> & tag);
   [[nodiscard]] status_t AddMessage(const String & name, const Ref<Message> & msg);
   // Adds a pooled copy of msg (-1 when the pool has none).
   [[nodiscard]] status_t AddMessage(const String & name, const Message & msg);

   [[nodiscard]] status_t PrependString(const String & name, const String & value);
   [[nodiscard]] status_t PrependInt8(const String & name, int8 value);
   [[nodiscard]] status_t PrependInt16(const String & name, int16 value);
   [[nodiscard]] status_t PrependInt32(const String & name, int32 value);
   [[nodiscard]] status_t PrependInt64(const String & name, int64 value);
   [[nodiscard]] status_t PrependBool(const String & name, bool value);
   [[nodiscard]] status_t PrependFloat(const String & name, float value);
   [[nodiscard]] status_t PrependDouble(const String & name, double value);
   [[nodiscard]] status_t PrependPointer(const String & name, const void * value);
   [[nodiscard]] status_t PrependPoint(const String & name, const Point & value);
   [[nodiscard]] status_t PrependRect(const String & name, const Rect & value);
   [[nodiscard]] status_t PrependTag(const String & name, const Ref<RefCountable> & tag);
   [[nodiscard]] status_t PrependMessage(const String & name, const Ref<Message> & msg);
   [[nodiscard]] status_t PrependMessage(const String & name, const Message & msg);

   status_t ReplaceString(bool addIfMissing, const String & name, uint32 index, const String & value);
   status_t ReplaceInt8(bool addIfMissing, const String & name, uint32 index, int8 value);
   status_t ReplaceInt16(bool addIfMissing, const String & name, uint32 index, int16 value);
   status_t ReplaceInt32(bool addIfMissing, const String & name, uint32 index, int32 value);
   status_t ReplaceInt64(bool addIfMissing, const String & name, uint32 index, int64 value);
   status_t ReplaceBool(bool addIfMissing, const String & name, uint32 index, bool value);
   status_t ReplaceFloat(bool addIfMissing, const String & name, uint32 index, float value);
   status_t ReplaceDouble(bool addIfMissing, const String & name, uint32 index, double value);
   status_t ReplacePointer(bool addIfMissing, const String & name, uint32 index, const void * value);
   status_t ReplacePoint(bool addIfMissing, const String & name, uint32 index, const Point & value);
   status_t ReplaceRect(bool addIfMissing, const String & name, uint32 index, const Rect & value);
   status_t ReplaceTag(bool addIfMissing, const String & name, uint32 index, const Ref<RefCountable> & tag);
   status_t ReplaceMessage(bool addIfMissing, const String & name, uint32 index, const Ref<Message> & msg);
   status_t ReplaceMessage(bool addIfMissing, const String & name, uint32 index, const Message & msg);

   // The stored text, valid until the field next changes.
   status_t FindString(const String & name, uint32 index, const char ** value) const;
   status_t FindString(const String & name, uint32 index, String & value) const;
   status_t FindInt8(const String & name, uint32 index, int8 & value) const;
   status_t FindInt16(const String & name, uint32 index, int16 & value) const;
   status_t FindInt32(const String & name, uint32 index, int32 & value) const;
   status_t FindInt64(const String & name, uint32 index, int64 & value) const;
   status_t FindBool(const String & name, uint32 index, bool & value) const;
   status_t FindFloat(const String & name, uint32 index, float & value) const;
   status_t FindDouble(const String & name, uint32 index, double & value) const;
   status_t FindPointer(const String & name, uint32 index, void *& value) const;
   status_t FindPoint(const String & name, uint32 index, Point & value) const;
   status_t FindRect(const String & name, uint32 index, Rect & value) const;
   status_t FindTag(const String & name, uint32 index, Ref<RefCountable> & tag) const;
   // The stored reference (shared).
   status_t FindMessage(const String & name, uint32 index, Ref<Message> & msg) const;
   // A copy of the stored message (sharing its nested references); -1 for a null reference.
   status_t FindMessage(const String & name, uint32 index, Message & msg) const;

   // Copies numBytes bytes of the value at index of the field (name, typeCode) to dest: the
   // shared step of the fixed-size finds. -1 when the field or the value is missing.
   status_t FindDataItemAux(const String & name, uint32 index, uint32 typeCode, void * dest, uint32 numBytes) const;

   // ---- Raw element bytes and flattenable objects (message/MessageRaw.cpp) ----
   // A raw element of a fixed-size type is the in-memory value of that type, GetElementSize()
   // bytes (a bool element is one byte, non-zero for true). A TYPE_STRING element is a text
   // that ends at its first zero byte or after numBytes bytes, whichever comes first. Every
   // code whose element size is 0, except TYPE_TAG and TYPE_ANY, keeps its elements as byte
   // runs of any length: each is a pooled ByteBuffer in a field carrying the code. Tags have
   // no byte form, so the byte operations refuse TYPE_TAG.
   // A refused call (a bad size, a type the field does not hold, a name of another type)
   // returns -1 and creates no field.

   // Adds the elements in the numBytes bytes at data: numBytes / element size fixed-size
   // elements, or one variable-size element of all numBytes bytes. With prepend they go to
   // the front one after another, so a block of several ends reversed (its last element
   // becomes position 0). A null data adds zeros (default values, zero bytes). -1 for
   // numBytes 0 or not a multiple of the element size, or when memory runs out (a buffer that
   // cannot be had is reported); the elements added before a failure stay.
   [[nodiscard]] status_t AddDataAux(
      const String & name, const void * data, uint32 numBytes, uint32 typeCode, bool prepend);

   // Stores a pooled byte buffer holding object's flattened bytes in the field (name,
   // typeCode), which must be a code kept in byte buffers (-1 otherwise).
   [[nodiscard]] status_t AddFlatBuffer(const String & name, const Flattenable & object, uint32 typeCode, bool prepend);

   // Stores the reference itself (the object is shared, not copied) in the field (name,
   // typeCode), which must be a code kept in byte buffers. -1 for a null reference.
   [[nodiscard]] status_t AddFlatRef(
      const String & name, const Ref<FlatCountable> & object, uint32 typeCode, bool prepend);

   // Stores object by its own type code: a String, Point, Rect or Message as AddString,
   // AddPoint, AddRect or AddMessage (a pooled copy) do, any other code through
   // AddFlatBuffer. An object that claims one of those four codes without being of that class
   // is refused, as are codes of the other fixed-size types.
   [[nodiscard]] status_t AddFlat(const String & name, const Flattenable & object);
   [[nodiscard]] status_t PrependFlat(const String & name, const Flattenable & object);

   // Stores the shared reference by the object's type code: a Message as AddMessage does
   // (by reference), any code kept in byte buffers through AddFlatRef. -1 for a null
   // reference, for TYPE_STRING (strings are stored by value) and for fixed-size codes.
   [[nodiscard]] status_t AddFlat(const String & name, const Ref<FlatCountable> & object);
   [[nodiscard]] status_t PrependFlat(const String & name, const Ref<FlatCountable> & object);

   // Replaces position index by the object's type code: Point, String, Message and Rect
   // through their typed Replace; any code kept in byte buffers with a pooled buffer of the
   // object's flattened bytes. With addIfMissing a missing field or an index past the end
   // turns it into an add.
   status_t ReplaceFlat(bool addIfMissing, const String & name, uint32 index, const Flattenable & object);

   // Replaces position index of the field of the object's type code with the shared
   // reference: nested messages in a message field, anything else in a byte-buffer field. -1
   // for a null reference or a fixed-size code. With addIfMissing a missing field or an index
   // past the end turns it into AddFlat.
   status_t ReplaceFlat(bool addIfMissing, const String & name, uint32 index, const Ref<FlatCountable> & object);

   // Replaces positions index, index + 1, ... with the elements in the numBytes bytes at data
   // (split as AddDataAux splits them). With addIfMissing a missing field or an index past the
   // end turns it into AddDataAux. -1 for numBytes 0, a bad size, or a position past the end;
   // the replacements made before a failure stay.
   status_t ReplaceData(
      bool addIfMissing, const String & name, uint32 typeCode, uint32 index, const void * data, uint32 numBytes);

   // Replaces position index with one raw item, as the field array's ReplaceDataItem takes
   // it: the in-memory value of the element type, which for a string field is a String and
   // for a byte-buffer field a non-null Ref<FlatCountable>; numBytes is its size. With
   // addIfMissing a missing field or an index past the end adds that same item instead. -1
   // for a null data or a size that is not the item size.
   status_t ReplaceDataAux(
      bool addIfMissing, const String & name, uint32 index, void * data, uint32 numBytes, uint32 typeCode);

   // Hands object the value at index of the field name, whatever its type, provided object
   // accepts the field's type code: strings, messages and byte-buffer items through CopyTo,
   // points, rectangles and numbers as their flattened (little-endian) bytes. -1 for a
   // missing value, a null reference, a field of pointers or tags (no flattened form), or
   // when object refuses the bytes.
   status_t FindFlat(const String & name, uint32 index, Flattenable & object) const;

   // The shared reference at index of a byte-buffer or message field. -1 (and object
   // untouched) for any other field, a missing value or a null reference.
   status_t FindFlat(const String & name, uint32 index, Ref<FlatCountable> & object) const;

   // Points *data at the raw element at index of the field (name, typeCode) and, when numBytes
   // is not null, sets *numBytes to its size: the text of a string (length + 1), the bytes of
   // a byte-buffer item, or the in-memory value of a fixed-size one. A code of element size 0
   // (TYPE_ANY included) is answered only by a byte-buffer field, and only for an item that is
   // a ByteBuffer holding bytes. The address is valid until the field or the item changes.
   status_t FindData(
      const String & name, uint32 typeCode, uint32 index, const void ** data, uint32 * numBytes = nullptr) const;

   // As FindData, with a writable pointer. Byte buffers are shared by reference (with clones
   // of this message, for one), so writing into one changes it for every holder.
   status_t FindDataPointer(
      const String & name, uint32 typeCode, uint32 index, void ** data, uint32 * numBytes = nullptr) const;

   // ---- Whole fields ----

   // Removes the value at index; the field goes with its last value. -1 if there is no such
   // field or index is out of range.
   status_t RemoveData(const String & name, uint32 index = 0);

   // Removes the field and deletes its array; -1 if there is no such field.
   status_t RemoveName(const String & name);

   // Removes every field, in field order, releasing all their values (nested messages, byte
   // buffers, tags, text storage) at once. A few emptied arrays are kept for the next fields.
   void Clear();

   // Moves the field oldName to newName, as the last field; a field named newName is replaced.
   // -1 if there is no field oldName, or (out of memory) the name cannot be put, in which case
   // the message is unchanged. Renaming a field to its own name changes nothing.
   status_t Rename(const String & oldName, const String & newName);

   // Moves the field into target, as its last field, replacing target's field of that name.
   // -1 if there is no such field, or (out of memory) it cannot be put, in which case both
   // messages are unchanged. Moving into this message itself changes nothing.
   status_t MoveName(const String & name, Message & target);

   // Puts a clone of the field into target, as its last field, replacing target's field of
   // that name. -1 if there is no such field, or the clone or insertion runs out of memory
   // (target then unchanged). Copying into this message itself changes nothing.
   status_t CopyName(const String & name, Message & target) const;

   // Prints the message and its fields to standard output, each line indented by indentLevel
   // blanks; recurse: nested messages in full, three blanks deeper.
   void PrintToStream(bool recurse = true, int32 indentLevel = 0) const;

   // The command code; its meaning belongs to the application.
   uint32 what;

protected:
   // A Message destination or source is assigned; otherwise the Flattenable default.
   status_t CopyToImplementation(Flattenable & copyTo) const override;
   status_t CopyFromImplementation(const Flattenable & copyFrom) override;

private:
   friend class MessageFieldTableProbe;  // test-only: reads the field table's chain lengths

   // Puts array under name as the last field, deleting the array name held before. -1 (out of
   // memory) leaves the table unchanged and array with the caller.
   status_t PutFieldLast(const String & name, AbstractDataArray * array);

   [[nodiscard]] status_t AddItem(
      const String & name, uint32 typeCode, const void * item, uint32 numBytes, bool prepend);
   status_t ReplaceItem(
      bool addIfMissing, const String & name, uint32 index, uint32 typeCode, const void * item, uint32 numBytes);

   // GetOrCreateArray for a name given as its text (length bytes, no NUL among them) and its
   // hash in the field table, as a reader has it before any String is made of it; a new field
   // may take over the front array of replaced, and a chained table entry of spareEntries (see
   // ClearFieldsForReuse).
   AbstractDataArray * GetOrCreateArrayForText(const char * text, uint32 length, uint32 hash, uint32 typeCode,
      AbstractDataArray *& replaced, MessageFieldTable::SpareEntries & spareEntries);

   // A new empty array for a field of the type: the front of *replaced if it has that type
   // (replaced may be null), else a spare if there is one, else a new one; null (reported) when
   // memory runs out. The caller owns it.
   AbstractDataArray * NewFieldArray(uint32 typeCode, AbstractDataArray ** replaced);

   // Clear for Unflatten: every field goes and its values are released at once, as with Clear
   // (save the storage an array keeps out of sight for the field that replaces it:
   // AbstractDataArray::ClearForRefill), but each array that is then as small as a new one is
   // appended to replaced (in field order, linked like the spares) instead of being deleted,
   // and the table's chained entries go to spareEntries, so that the fields read next can take
   // them over: a message read again with the same layout makes and deletes no arrays and no
   // table entries, however many fields it has. Whatever is left goes through KeepSpares
   // (arrays) or is freed with spareEntries when the read ends.
   void ClearFieldsForReuse(AbstractDataArray *& replaced, MessageFieldTable::SpareEntries & spareEntries);

   // Unflatten's path for bytes of the message's own layout (entries that are, one for one and
   // in order, the message's fields: names and type codes, each size within the bytes), given
   // bytes of the right version and entry count: the arrays are refilled in place, and the end
   // is the general path's end (true, result set). False when an entry differs from its field;
   // the fields before it are then refilled, and the general path must read the bytes.
   // DropFieldsFrom removes the field of entry first and every later one.
   bool RefillInPlace(const uint8 * buffer, uint32 numBytes, status_t & result);
   void DropFieldsFrom(MessageFieldTable::HashtableEntry * first);

   // Takes the listed emptied arrays, dropping what each kept for a refill: the spares keep
   // them while there is room (the bound holds), the rest are deleted.
   void KeepSpares(AbstractDataArray * arrays);

   // Empties the table; keepSpares: emptied arrays go to the spares while there is room.
   void ClearFields(bool keepSpares);

   // An emptied array of the type from the spares (the caller owns it), or null.
   AbstractDataArray * TakeSpareArray(uint32 typeCode);

   // Emptied field arrays kept by Clear for the next fields, so that refilling a recycled
   // message with fields of the same types makes and deletes no arrays: a list through the
   // arrays, in the order of the fields they came from. Bounded: at most
   // MESSAGE_MAX_SPARE_ARRAYS, each without storage beyond its object (about a kilobyte in
   // all), so the idle messages of a pool hold little; enough for a typical record's fields.
   // Declared here, beside what, to fill its padding: a message stays small enough for the
   // allocator's fastest bins, which matters when thousands of nested messages come and go.
   uint32 _numSpareArrays;

   MessageFieldTable _entries;

   AbstractDataArray * _firstSpareArray;
};

// How many emptied field arrays a message keeps for its next fields (see Message::Clear).
static const uint32 MESSAGE_MAX_SPARE_ARRAYS = 8;

// ---- The shared pools and the empty message ----
// Process-wide; built before the static objects of any translation unit that includes this
// header and destroyed after them (and after, resp. before, the logging statics). Pooled
// objects come out empty: a message with what 0 (or the given code) and no fields, a buffer
// of the given bytes. At most 100 objects are kept idle in each pool.

ObjectPool<Message> & GetMessagePool();
ObjectPool<ByteBuffer> & GetByteBufferPool();

// The shared empty message (what 0, no fields); only to be read.
const Message & GetEmptyMessage();

// A pooled message with the given what code and no fields; null when none could be had.
Ref<Message> GetMessageFromPool(uint32 what = 0);

// A pooled copy of copyMe (what and a clone of every field); null when none could be had.
Ref<Message> GetMessageFromPool(const Message & copyMe);

// A pooled buffer set to numBytes bytes: copyBytes true gives new bytes, filled from data
// when it is not null; false adopts data (an array of at least numBytes bytes from new[], or
// null with 0) as the buffer's own. Null on failure.
Ref<ByteBuffer> GetByteBufferFromPool(uint32 numBytes = 0, const void * data = nullptr, bool copyBytes = true);

// A pooled buffer holding a copy of the bytes of copyMe (an empty one for an empty copyMe);
// null on failure.
Ref<ByteBuffer> GetByteBufferFromPool(const ByteBuffer & copyMe);

// True from the construction of the message statics until their destruction.
bool MessageStaticsAreAlive();

// Builds the message statics (the empty message, the message pool, the buffer pool, in that
// order) at the first initializer and destroys them at the last, in the reverse order.
class MessageStaticsInitializer {
public:
   MessageStaticsInitializer();
   ~MessageStaticsInitializer();
};
static MessageStaticsInitializer _messageStaticsInitializer;

}  // namespace norvex

#endif
