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
   virtual ~FixedSizeFlatObjectArray() {}

   virtual uint32 TypeCode() const { return _typeCode; }

   // n values times the flattened size of one value.
   virtual uint32 FlattenedSize() const;
   virtual void Flatten(uint8 * buffer) const;

   // Empties the array, then reads one value from each slice of the flattened size. -1 if
   // numBytes is not a multiple of it or memory runs out; the values read so far remain.
   [[nodiscard]] virtual status_t Unflatten(const uint8 * buffer, uint32 numBytes);

   virtual AbstractDataArray * Clone() const;

   // One line per value: "    i. " and then the value's own PrintToStream line.
   virtual void PrintToStream(bool recurse, int32 indentLevel) const;

private:
   uint32 _typeCode;
   uint32 _flatItemSize;
};

template <class T> class VariableSizeFlatObjectArray : public FixedSizeDataArray<T> {
public:
   VariableSizeFlatObjectArray() {}
   virtual ~VariableSizeFlatObjectArray() {}

   // 4 + the sum over the values of (4 + the value's flattened size).
   virtual uint32 FlattenedSize() const;

   // uint32 n, then per value: uint32 byte count and the value's flattened bytes.
   virtual void Flatten(uint8 * buffer) const;

   // Empties the array, then reads the layout above. -1 when a count word is missing, a byte
   // count is 0 or larger than the bytes that remain, a value is malformed, or memory runs
   // out; the values read so far remain. Bytes after the last value are ignored. Room is
   // reserved for no more values than the remaining bytes can hold.
   [[nodiscard]] virtual status_t Unflatten(const uint8 * buffer, uint32 numBytes);

   // The value's flattened size (0 for an index out of range).
   virtual uint32 GetItemSize(uint32 index) const;
   virtual bool ElementsAreFixedSize() const { return false; }

   // Keeps the first value's heap block: the next Unflatten puts its first value in it when a
   // fresh value would get a block of exactly that size, and frees it otherwise.
   virtual bool ClearForRefill();
   virtual void DropKept() { norvexResetToDefault(_kept); }

protected:
   // The storage ClearForRefill kept (T = String); empty at every other time.
   T _kept;
};

class StringDataArray : public VariableSizeFlatObjectArray<String> {
public:
   virtual uint32 TypeCode() const { return TYPE_STRING; }
   virtual AbstractDataArray * Clone() const;

   // One line per value: "    i. [text]".
   virtual void PrintToStream(bool recurse, int32 indentLevel) const;
};

typedef FixedSizeFlatObjectArray<Point> PointDataArray;
typedef FixedSizeFlatObjectArray<Rect> RectDataArray;

}  // namespace norvex

#endif
