// The field arrays of plain numbers, booleans and pointers.
//
// PrimitiveTypeDataArray<T> flattens its values one after another, each in its little-endian
// wire form (no count, no padding), and prints each through the class's printf format. The
// eight classes below give the type code and the per-value conversions; BoolDataArray writes
// one byte per value by itself, and PointerDataArray is never flattened into a message.
//
// Threads: one owner, no lock (see AbstractDataArray).
#ifndef NORVEX_MESSAGE_PRIMITIVEDATAARRAYS_H
#define NORVEX_MESSAGE_PRIMITIVEDATAARRAYS_H

#include "norvex/message/FixedSizeDataArray.h"

namespace norvex {

template <class T> class PrimitiveTypeDataArray : public FixedSizeDataArray<T> {
public:
   PrimitiveTypeDataArray() {}
   ~PrimitiveTypeDataArray() override {}

   // n values times the element size.
   uint32 FlattenedSize() const override;

   // Writes every value in its wire form, position 0 first.
   void Flatten(uint8 * buffer) const override;

   // Empties the array, then reads numBytes / sizeof(T) values. -1 if numBytes is not a
   // multiple of the element size or memory runs out; the array then holds the values read
   // so far.
   [[nodiscard]] status_t Unflatten(const uint8 * buffer, uint32 numBytes) override;

   // One line per value: "    i. [text]", the text made by GetFormatString.
   void PrintToStream(bool recurse, int32 indentLevel) const override;

   // Block of as many values as the array holds, which live inside it: each is overwritten.
   bool RefillInPlace(const uint8 * buffer, uint32 numBytes, status_t & result) override;

   // Writes the wire form of *source at dest; dest need not be aligned.
   virtual void ConvertToNetworkByteOrder(void * dest, const void * source) const = 0;

   // Reads one value from its wire form at source (need not be aligned) into *dest.
   virtual void ConvertFromNetworkByteOrder(void * dest, const void * source) const = 0;

   // The printf format of one value (narrower values are widened to int, float to double).
   virtual const char * GetFormatString() const = 0;

protected:
   // Writes every value with write(dest, value), position 0 first, and returns the bytes
   // written: what the concrete arrays' Flatten and FlattenAndSize do without a call per value.
   template <class W> uint32 WriteValues(uint8 * buffer, W write) const
   {
      const uint32 n = this->_data.GetNumItems();
      for (uint32 i = 0; i < n; i++) write(buffer + (i * sizeof(T)), this->ItemAt(i));
      return n * static_cast<uint32>(sizeof(T));
   }
};

class BoolDataArray : public PrimitiveTypeDataArray<bool> {
public:
   uint32 TypeCode() const override { return TYPE_BOOL; }
   AbstractDataArray * Clone() const override;

   // One byte per value: 1 for true, 0 for false.
   uint32 FlattenedSize() const override;
   void Flatten(uint8 * buffer) const override;
   uint32 FlattenAndSize(uint8 * buffer) const override;
   uint32 FlattenEntry(uint8 * buffer) const override;
   uint32 FlattenedEntrySize() const override { return 8 + GetNumItems(); }
   // Each byte gives one value, true when it is not 0. -1 only when memory runs out.
   [[nodiscard]] status_t Unflatten(const uint8 * buffer, uint32 numBytes) override;
   bool RefillInPlace(const uint8 * buffer, uint32 numBytes, status_t & result) override;

   // Never used, since the array flattens by itself: each reports an assertion failure.
   void ConvertToNetworkByteOrder(void * dest, const void * source) const override;
   void ConvertFromNetworkByteOrder(void * dest, const void * source) const override;
   const char * GetFormatString() const override { return "%i"; }
};

class Int8DataArray : public PrimitiveTypeDataArray<int8> {
public:
   uint32 TypeCode() const override { return TYPE_INT8; }
   AbstractDataArray * Clone() const override;
   void Flatten(uint8 * buffer) const override;
   uint32 FlattenAndSize(uint8 * buffer) const override;
   uint32 FlattenEntry(uint8 * buffer) const override;
   uint32 FlattenedEntrySize() const override { return 8 + GetNumItems() * static_cast<uint32>(sizeof(int8)); }
   void ConvertToNetworkByteOrder(void * dest, const void * source) const override;
   void ConvertFromNetworkByteOrder(void * dest, const void * source) const override;
   const char * GetFormatString() const override { return "%i"; }
};

class Int16DataArray : public PrimitiveTypeDataArray<int16> {
public:
   uint32 TypeCode() const override { return TYPE_INT16; }
   AbstractDataArray * Clone() const override;
   void Flatten(uint8 * buffer) const override;
   uint32 FlattenAndSize(uint8 * buffer) const override;
   uint32 FlattenEntry(uint8 * buffer) const override;
   uint32 FlattenedEntrySize() const override { return 8 + GetNumItems() * static_cast<uint32>(sizeof(int16)); }
   void ConvertToNetworkByteOrder(void * dest, const void * source) const override;
   void ConvertFromNetworkByteOrder(void * dest, const void * source) const override;
   const char * GetFormatString() const override { return "%i"; }
};

class Int32DataArray : public PrimitiveTypeDataArray<int32> {
public:
   uint32 TypeCode() const override { return TYPE_INT32; }
   AbstractDataArray * Clone() const override;
   void Flatten(uint8 * buffer) const override;
   uint32 FlattenAndSize(uint8 * buffer) const override;
   uint32 FlattenEntry(uint8 * buffer) const override;
   uint32 FlattenedEntrySize() const override { return 8 + GetNumItems() * static_cast<uint32>(sizeof(int32)); }
   void ConvertToNetworkByteOrder(void * dest, const void * source) const override;
   void ConvertFromNetworkByteOrder(void * dest, const void * source) const override;
   const char * GetFormatString() const override { return "%li"; }
};

class Int64DataArray : public PrimitiveTypeDataArray<int64> {
public:
   uint32 TypeCode() const override { return TYPE_INT64; }
   AbstractDataArray * Clone() const override;
   void Flatten(uint8 * buffer) const override;
   uint32 FlattenAndSize(uint8 * buffer) const override;
   uint32 FlattenEntry(uint8 * buffer) const override;
   uint32 FlattenedEntrySize() const override { return 8 + GetNumItems() * static_cast<uint32>(sizeof(int64)); }
   void ConvertToNetworkByteOrder(void * dest, const void * source) const override;
   void ConvertFromNetworkByteOrder(void * dest, const void * source) const override;
   const char * GetFormatString() const override { return "%Li"; }
};

class FloatDataArray : public PrimitiveTypeDataArray<float> {
public:
   uint32 TypeCode() const override { return TYPE_FLOAT; }
   AbstractDataArray * Clone() const override;
   void Flatten(uint8 * buffer) const override;
   uint32 FlattenAndSize(uint8 * buffer) const override;
   uint32 FlattenEntry(uint8 * buffer) const override;
   uint32 FlattenedEntrySize() const override { return 8 + GetNumItems() * static_cast<uint32>(sizeof(float)); }
   void ConvertToNetworkByteOrder(void * dest, const void * source) const override;
   void ConvertFromNetworkByteOrder(void * dest, const void * source) const override;
   const char * GetFormatString() const override { return "%f"; }
};

class DoubleDataArray : public PrimitiveTypeDataArray<double> {
public:
   uint32 TypeCode() const override { return TYPE_DOUBLE; }
   AbstractDataArray * Clone() const override;
   void Flatten(uint8 * buffer) const override;
   uint32 FlattenAndSize(uint8 * buffer) const override;
   uint32 FlattenEntry(uint8 * buffer) const override;
   uint32 FlattenedEntrySize() const override { return 8 + GetNumItems() * static_cast<uint32>(sizeof(double)); }
   void ConvertToNetworkByteOrder(void * dest, const void * source) const override;
   void ConvertFromNetworkByteOrder(void * dest, const void * source) const override;
   const char * GetFormatString() const override { return "%lf"; }
};

// In-process pointers: a Message never writes them, and refuses to read them, since a pointer
// from another process (or another build) means nothing here.
class PointerDataArray : public PrimitiveTypeDataArray<void *> {
public:
   uint32 TypeCode() const override { return TYPE_POINTER; }
   AbstractDataArray * Clone() const override;
   bool IsFlattenable() const override { return false; }
   // Empties the array and returns -1: pointers cannot be read from bytes.
   [[nodiscard]] status_t Unflatten(const uint8 * buffer, uint32 numBytes) override;
   // Never: Unflatten refuses every block.
   bool RefillInPlace(const uint8 *, uint32, status_t &) override { return false; }
   // The pointer's bytes unchanged.
   void ConvertToNetworkByteOrder(void * dest, const void * source) const override;
   void ConvertFromNetworkByteOrder(void * dest, const void * source) const override;
   const char * GetFormatString() const override { return "%p"; }
};

}  // namespace norvex

#endif
