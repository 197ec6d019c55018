// AbstractDataArray: the base of the field arrays that hold a Message's values.
//
// Every field of a Message is one array of values of one type. An array knows its type code,
// takes and hands out items through a raw interface (the address of one value and its size in
// bytes, which must be the in-memory size of the element type), clones itself, prints itself,
// and, as a Flattenable, turns its values into the data block of one entry of the flattened
// message and back. The concrete classes live in PrimitiveDataArrays.h, FlatObjectDataArrays.h
// and RefDataArrays.h; Message creates them by type code.
//
// Threads: an array has at most one owner (its Message) and no lock; it belongs to one thread
// at a time.
#ifndef NORVEX_MESSAGE_ABSTRACTDATAARRAY_H
#define NORVEX_MESSAGE_ABSTRACTDATAARRAY_H

#include "norvex/support/ByteOrder.h"
#include "norvex/support/Flattenable.h"
#include "norvex/support/Types.h"

namespace norvex {

class Message;

class AbstractDataArray : public Flattenable {
public:
   AbstractDataArray() : _nextSpare(nullptr) {}
   ~AbstractDataArray() override {}

   // An array's flattened size depends on its values.
   bool IsFixedSize() const override { return false; }

   // Appends a copy of the value at item, or a default value (0, false, null, an empty String,
   // a new Point or Rect, a null reference) when item is null. -1 unless numBytes is the
   // element size, or when the array cannot grow; the array is then unchanged.
   virtual status_t AddDataItem(const void * item, uint32 numBytes) = 0;

   // Removes the value at index; -1 if index is not below GetNumItems().
   virtual status_t RemoveDataItem(uint32 index) = 0;

   // As AddDataItem, but the value becomes position 0.
   virtual status_t PrependDataItem(const void * item, uint32 numBytes) = 0;

   // Removes every value.
   virtual void Clear() = 0;

   // Removes every value and releases the storage the values kept; true when the array is then
   // as small as a new one (a grown item ring stays, and the answer is false). A Message keeps
   // only such arrays as spares for its next fields.
   virtual bool ClearToNew()
   {
      Clear();
      return false;
   }

   // As ClearToNew, for a field that Message::Unflatten replaces: the array may keep its first
   // value's storage out of sight (a text's heap block; a nested message nobody else holds)
   // for its next Unflatten, which reuses it where a fresh value would get the same, or lets
   // it go. Message::Unflatten calls DropKept on every such array it does not read into, so
   // nothing is kept once it returns.
   virtual bool ClearForRefill() { return ClearToNew(); }

   // Releases what ClearForRefill kept, if anything.
   virtual void DropKept() {}

   // For Message::Unflatten reading a field into the array it already has: reads the data block
   // as ClearForRefill followed by Unflatten would (the same values, the same storage kept or
   // released) without emptying the array first, where the array can; then true, with result
   // set to what Unflatten would have returned (a failure may leave other values behind than
   // Unflatten's, which is why the caller then empties the message). False, with nothing
   // changed, when it cannot: the caller goes the ClearForRefill way.
   virtual bool RefillInPlace(const uint8 * buffer, uint32 numBytes, status_t & result)
   {
      (void) buffer;
      (void) numBytes;
      (void) result;
      return false;
   }

   // Points *setDataLoc at the value at index inside the array; the address stays valid until
   // the array next changes. -1 (and *setDataLoc untouched) if index is out of range.
   virtual status_t FindDataItem(uint32 index, const void ** setDataLoc) const = 0;

   // Assigns the value at data (not null) to position index. -1 unless numBytes is the element
   // size and index is below GetNumItems(); the array is then unchanged.
   virtual status_t ReplaceDataItem(uint32 index, const void * data, uint32 numBytes) = 0;

   // The element size; for strings the value's flattened size, for the reference arrays the
   // referenced object's flattened size (0 for a null reference).
   virtual uint32 GetItemSize(uint32 index) const = 0;

   virtual uint32 GetNumItems() const = 0;

   // False for the string, byte-buffer and message arrays, whose items vary in size.
   virtual bool ElementsAreFixedSize() const = 0;

   // A new array of the same class holding a copy of the values (references are shared, not
   // copied), owned by the caller; null when memory runs out (reported).
   virtual AbstractDataArray * Clone() const = 0;

   // Writes exactly what Flatten writes and returns its size, FlattenedSize(). Arrays whose
   // items must be walked to be sized (nested messages) size them while writing them.
   virtual uint32 FlattenAndSize(uint8 * buffer) const
   {
      const uint32 size = FlattenedSize();
      Flatten(buffer);
      return size;
   }

   // False for the pointer and tag arrays, which a Message leaves out of its flattened form.
   virtual bool IsFlattenable() const = 0;

   // The part of a message's flattened entry that follows the name, for a Message's walk of its
   // fields with one call per field: FlattenEntry writes the type code word, the data size word
   // and the data block at buffer and returns their size (8 + FlattenedSize()), and
   // FlattenedEntrySize returns that size without writing. Both give 0 for an array that
   // IsFlattenable says a message leaves out; FlattenEntry then writes nothing.
   virtual uint32 FlattenEntry(uint8 * buffer) const
   {
      if (!IsFlattenable()) return 0;
      return WriteEntryHead(buffer, TypeCode(), FlattenAndSize(buffer + 8));
   }
   virtual uint32 FlattenedEntrySize() const { return IsFlattenable() ? 8 + FlattenedSize() : 0; }

   // Prints one line per value to standard output, each starting with indentLevel blanks.
   // recurse: nested messages are printed in full as well.
   virtual void PrintToStream(bool recurse, int32 indentLevel) const = 0;

private:
   friend class Message;

   // The link of a Message's list of spare arrays (see Message::Clear); null otherwise. Not
   // copied: a copy of an array is never a spare.
   AbstractDataArray * _nextSpare;

protected:
   // Writes the type code and data size words of an entry whose data block is already at
   // buffer + 8; returns the entry's size past its name, 8 + dataSize.
   static uint32 WriteEntryHead(uint8 * buffer, uint32 typeCode, uint32 dataSize)
   {
      WriteLE32(buffer, typeCode);
      WriteLE32(buffer + 4, dataSize);
      return 8 + dataSize;
   }

   AbstractDataArray(const AbstractDataArray &) : Flattenable(), _nextSpare(nullptr) {}
   AbstractDataArray & operator=(const AbstractDataArray &) { return *this; }
};

// Prints count blanks to standard output.
void DoIndents(uint32 count);

// Writes the four characters of a type or what code, most significant byte first, and a NUL
// into text (5 bytes); a zero byte ends the text early.
void TypeCodeToText(uint32 code, char * text);

// The blanks of an indent level: a negative level indents nothing.
inline uint32 IndentBlanks(int32 indentLevel)
{
   return (indentLevel > 0) ? static_cast<uint32>(indentLevel) : 0;
}

}  // namespace norvex

#endif
