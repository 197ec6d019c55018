// The field arrays of flattenable values held by value: points, rectangles and strings.
//
// FixedSizeFlatObjectArray<T> (T = Point or Rect) flattens its values one after another, each
// in its own fixed-size flattened form. VariableSizeFlatObjectArray<T> (T = String) writes a
// count word and then each value behind its own byte-count word; StringDataArray is its one
// class. Readers check every count against the bytes that remain before they use it.
//
// Threads: one owner, no lock (see AbstractDataArray).
#ifndef NORVEX_MESSAGE_FLATOBJECTDATAARRAYS_H
#define NORVEX_MESSAGE_FLATOBJECTDATAARRAYS_H

#include "norvex/message/FixedSizeDataArray.h"
#include "norvex/util/String.h"

namespace norvex {

template <class T> class FixedSizeFlatObjectArray : public FixedSizeDataArray<T> {
public:
   // The type code and the flattened size of one value come from a default-constructed T.
   FixedSizeFlatObjectArray();
   ~FixedSizeFlatObjectArray() override {}

   uint32 TypeCode() const override { return _typeCode; }

   // n values times the flattened size of one value.
   uint32 FlattenedSize() const override;
   void Flatten(uint8 * buffer) const override;
   uint32 FlattenAndSize(uint8 * buffer) const override;
   uint32 FlattenEntry(uint8 * buffer) const override;
   uint32 FlattenedEntrySize() const override { return 8 + this->GetNumItems() * _flatItemSize; }

   // Empties the array, then reads one value from each slice of the flattened size. -1 if
   // numBytes is not a multiple of it or memory runs out; the values read so far remain.
   [[nodiscard]] status_t Unflatten(const uint8 * buffer, uint32 numBytes) override;

   // Block of as many values as the array holds, which live inside it: each is overwritten.
   bool RefillInPlace(const uint8 * buffer, uint32 numBytes, status_t & result) override;

   AbstractDataArray * Clone() const override;

   // One line per value: "    i. " and then the value's own PrintToStream line.
   void PrintToStream(bool recurse, int32 indentLevel) const override;

private:
   uint32 _typeCode;
   uint32 _flatItemSize;
};

template <class T> class VariableSizeFlatObjectArray : public FixedSizeDataArray<T> {
public:
   VariableSizeFlatObjectArray() {}
   ~VariableSizeFlatObjectArray() override {}

   // 4 + the sum over the values of (4 + the value's flattened size).
   uint32 FlattenedSize() const override;

   // uint32 n, then per value: uint32 byte count and the value's flattened bytes.
   void Flatten(uint8 * buffer) const override;
   // As Flatten; each value is sized once, as it is written.
   uint32 FlattenAndSize(uint8 * buffer) const override;

   // Empties the array, then reads the layout above. -1 when a count word is missing, a byte
   // count is 0 or larger than the bytes that remain, a value is malformed, or memory runs
   // out; the values read so far remain. Bytes after the last value are ignored. Room is
   // reserved for no more values than the remaining bytes can hold.
   [[nodiscard]] status_t Unflatten(const uint8 * buffer, uint32 numBytes) override;

   // The value's flattened size (0 for an index out of range).
   uint32 GetItemSize(uint32 index) const override;
   bool ElementsAreFixedSize() const override { return false; }

   // Keeps the first value's heap block: the next Unflatten puts its first value in it when a
   // fresh value would get a block of exactly that size, and frees it otherwise.
   bool ClearForRefill() override;
   void DropKept() override { norvexResetToDefault(_kept); }

   // A block of one value into an array of one value that lives inside it: the value is read
   // into its own storage where ClearForRefill and Unflatten would have reused it (a heap block
   // of exactly the block's size, the text holding no NUL), else read as a fresh value.
   bool RefillInPlace(const uint8 * buffer, uint32 numBytes, status_t & result) override;

protected:
   // The storage ClearForRefill kept (T = String); empty at every other time.
   T _kept;
};

class StringDataArray : public VariableSizeFlatObjectArray<String> {
public:
   uint32 TypeCode() const override { return TYPE_STRING; }
   AbstractDataArray * Clone() const override;
   uint32 FlattenEntry(uint8 * buffer) const override;
   uint32 FlattenedEntrySize() const override;

   // One line per value: "    i. [text]".
   void PrintToStream(bool recurse, int32 indentLevel) const override;
};

typedef FixedSizeFlatObjectArray<Point> PointDataArray;
typedef FixedSizeFlatObjectArray<Rect> RectDataArray;

}  // namespace norvex

#endif
