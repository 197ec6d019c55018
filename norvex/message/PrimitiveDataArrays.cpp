#include "norvex/message/PrimitiveDataArrays.h"

#include <stdio.h>
#include <string.h>

namespace norvex {

// Room for the "%lf" text of any double (DBL_MAX has 309 integer digits), so no value is
// printed cut short.
static const uint32 VALUE_TEXT_SIZE = 512;

// One value into text, widened as its format expects.
static void FormatValue(char * text, const char * format, bool v)
{
   snprintf(text, VALUE_TEXT_SIZE, format, v ? 1 : 0);
}
static void FormatValue(char * text, const char * format, int8 v)
{
   snprintf(text, VALUE_TEXT_SIZE, format, static_cast<int>(v));
}
static void FormatValue(char * text, const char * format, int16 v)
{
   snprintf(text, VALUE_TEXT_SIZE, format, static_cast<int>(v));
}
static void FormatValue(char * text, const char * format, int32 v)
{
   snprintf(text, VALUE_TEXT_SIZE, format, static_cast<long>(v));
}
static void FormatValue(char * text, const char * format, int64 v)
{
   snprintf(text, VALUE_TEXT_SIZE, format, static_cast<long long>(v));
}
static void FormatValue(char * text, const char * format, float v)
{
   snprintf(text, VALUE_TEXT_SIZE, format, static_cast<double>(v));
}
static void FormatValue(char * text, const char * format, double v)
{
   snprintf(text, VALUE_TEXT_SIZE, format, v);
}
static void FormatValue(char * text, const char * format, void * v)
{
   snprintf(text, VALUE_TEXT_SIZE, format, v);
}

// ---- PrimitiveTypeDataArray<T> ------------------------------------------------------------

template <class T> uint32 PrimitiveTypeDataArray<T>::FlattenedSize() const
{
   return this->GetNumItems() * static_cast<uint32>(sizeof(T));
}

template <class T> void PrimitiveTypeDataArray<T>::Flatten(uint8 * buffer) const
{
   const uint32 n = this->GetNumItems();
   for (uint32 i = 0; i < n; i++) ConvertToNetworkByteOrder(buffer + (i * sizeof(T)), &this->ItemAt(i));
}

template <class T> status_t PrimitiveTypeDataArray<T>::Unflatten(const uint8 * buffer, uint32 numBytes)
{
   this->Clear();
   if ((numBytes % sizeof(T)) != 0) return B_ERROR;
   const uint32 n = numBytes / static_cast<uint32>(sizeof(T));
   if ((n > 0) && (this->_data.EnsureSize(n) != B_NO_ERROR)) return B_ERROR;
   for (uint32 i = 0; i < n; i++)
   {
      T value;
      ConvertFromNetworkByteOrder(&value, buffer + (i * sizeof(T)));
      if (this->_data.AddTail(value) != B_NO_ERROR) return B_ERROR;
   }
   return B_NO_ERROR;
}

template <class T>
bool PrimitiveTypeDataArray<T>::RefillInPlace(const uint8 * buffer, uint32 numBytes, status_t & result)
{
   // Unflatten would leave exactly these values, in an array ClearForRefill kept as it is.
   const uint32 n = this->GetNumItems();
   if ((numBytes != n * static_cast<uint32>(sizeof(T))) || (!this->FitsInlineSlots())) return false;
   for (uint32 i = 0; i < n; i++) ConvertFromNetworkByteOrder(&this->ItemAt(i), buffer + (i * sizeof(T)));
   result = B_NO_ERROR;
   return true;
}

template <class T> void PrimitiveTypeDataArray<T>::PrintToStream(bool /*recurse*/, int32 indentLevel) const
{
   const uint32 n = this->GetNumItems();
   for (uint32 i = 0; i < n; i++)
   {
      char text[VALUE_TEXT_SIZE];
      FormatValue(text, GetFormatString(), this->ItemAt(i));
      DoIndents(IndentBlanks(indentLevel));
      printf("    %lu. [%s]\n", static_cast<unsigned long>(i), text);
   }
}

template class PrimitiveTypeDataArray<bool>;
template class PrimitiveTypeDataArray<int8>;
template class PrimitiveTypeDataArray<int16>;
template class PrimitiveTypeDataArray<int32>;
template class PrimitiveTypeDataArray<int64>;
template class PrimitiveTypeDataArray<float>;
template class PrimitiveTypeDataArray<double>;
template class PrimitiveTypeDataArray<void *>;

// ---- BoolDataArray ------------------------------------------------------------------------

AbstractDataArray * BoolDataArray::Clone() const
{
   return CloneDataArray(*this, new (std::nothrow) BoolDataArray);
}

uint32 BoolDataArray::FlattenedSize() const
{
   return GetNumItems();
}

void BoolDataArray::Flatten(uint8 * buffer) const
{
   (void) BoolDataArray::FlattenAndSize(buffer);
}

uint32 BoolDataArray::FlattenAndSize(uint8 * buffer) const
{
   return WriteValues(buffer, [](uint8 * dest, bool value) { *dest = value ? 1 : 0; });
}

uint32 BoolDataArray::FlattenEntry(uint8 * buffer) const
{
   return WriteEntryHead(buffer, TYPE_BOOL, BoolDataArray::FlattenAndSize(buffer + 8));
}

status_t BoolDataArray::Unflatten(const uint8 * buffer, uint32 numBytes)
{
   Clear();
   if ((numBytes > 0) && (_data.EnsureSize(numBytes) != B_NO_ERROR)) return B_ERROR;
   for (uint32 i = 0; i < numBytes; i++)
   {
      if (_data.AddTail(buffer[i] != 0) != B_NO_ERROR) return B_ERROR;
   }
   return B_NO_ERROR;
}

bool BoolDataArray::RefillInPlace(const uint8 * buffer, uint32 numBytes, status_t & result)
{
   const uint32 n = GetNumItems();
   if ((numBytes != n) || (!FitsInlineSlots())) return false;
   for (uint32 i = 0; i < n; i++) ItemAt(i) = (buffer[i] != 0);
   result = B_NO_ERROR;
   return true;
}

void BoolDataArray::ConvertToNetworkByteOrder(void *, const void *) const
{
   NORVEX_ASSERTION_FAILED(
      "message/PrimitiveDataArrays", "BoolDataArray::ConvertToNetworkByteOrder should never be called");
}

void BoolDataArray::ConvertFromNetworkByteOrder(void *, const void *) const
{
   NORVEX_ASSERTION_FAILED(
      "message/PrimitiveDataArrays", "BoolDataArray::ConvertFromNetworkByteOrder should never be called");
}

// ---- The numeric arrays -------------------------------------------------------------------
// Each conversion takes the host value with norvexCopyIn / gives it with norvexCopyOut and the
// wire form with the little-endian helpers, so neither side needs to be aligned.

AbstractDataArray * Int8DataArray::Clone() const
{
   return CloneDataArray(*this, new (std::nothrow) Int8DataArray);
}

void Int8DataArray::Flatten(uint8 * buffer) const
{
   (void) Int8DataArray::FlattenAndSize(buffer);
}

uint32 Int8DataArray::FlattenAndSize(uint8 * buffer) const
{
   return WriteValues(buffer, [](uint8 * dest, int8 value) { *dest = (uint8) value; });
}

uint32 Int8DataArray::FlattenEntry(uint8 * buffer) const
{
   return WriteEntryHead(buffer, TYPE_INT8, Int8DataArray::FlattenAndSize(buffer + 8));
}

void Int8DataArray::ConvertToNetworkByteOrder(void * dest, const void * source) const
{
   int8 v;
   norvexCopyIn(v, source);
   norvexCopyOut(dest, v);
}

void Int8DataArray::ConvertFromNetworkByteOrder(void * dest, const void * source) const
{
   int8 v;
   norvexCopyIn(v, source);
   norvexCopyOut(dest, v);
}

AbstractDataArray * Int16DataArray::Clone() const
{
   return CloneDataArray(*this, new (std::nothrow) Int16DataArray);
}

void Int16DataArray::Flatten(uint8 * buffer) const
{
   (void) Int16DataArray::FlattenAndSize(buffer);
}

uint32 Int16DataArray::FlattenAndSize(uint8 * buffer) const
{
   return WriteValues(buffer, WriteLEInt16);
}

uint32 Int16DataArray::FlattenEntry(uint8 * buffer) const
{
   return WriteEntryHead(buffer, TYPE_INT16, Int16DataArray::FlattenAndSize(buffer + 8));
}

void Int16DataArray::ConvertToNetworkByteOrder(void * dest, const void * source) const
{
   int16 v;
   norvexCopyIn(v, source);
   WriteLEInt16(dest, v);
}

void Int16DataArray::ConvertFromNetworkByteOrder(void * dest, const void * source) const
{
   norvexCopyOut(dest, ReadLEInt16(source));
}

AbstractDataArray * Int32DataArray::Clone() const
{
   return CloneDataArray(*this, new (std::nothrow) Int32DataArray);
}

void Int32DataArray::Flatten(uint8 * buffer) const
{
   (void) Int32DataArray::FlattenAndSize(buffer);
}

uint32 Int32DataArray::FlattenAndSize(uint8 * buffer) const
{
   return WriteValues(buffer, WriteLEInt32);
}

uint32 Int32DataArray::FlattenEntry(uint8 * buffer) const
{
   return WriteEntryHead(buffer, TYPE_INT32, Int32DataArray::FlattenAndSize(buffer + 8));
}

void Int32DataArray::ConvertToNetworkByteOrder(void * dest, const void * source) const
{
   int32 v;
   norvexCopyIn(v, source);
   WriteLEInt32(dest, v);
}

void Int32DataArray::ConvertFromNetworkByteOrder(void * dest, const void * source) const
{
   norvexCopyOut(dest, ReadLEInt32(source));
}

AbstractDataArray * Int64DataArray::Clone() const
{
   return CloneDataArray(*this, new (std::nothrow) Int64DataArray);
}

void Int64DataArray::Flatten(uint8 * buffer) const
{
   (void) Int64DataArray::FlattenAndSize(buffer);
}

uint32 Int64DataArray::FlattenAndSize(uint8 * buffer) const
{
   return WriteValues(buffer, WriteLEInt64);
}

uint32 Int64DataArray::FlattenEntry(uint8 * buffer) const
{
   return WriteEntryHead(buffer, TYPE_INT64, Int64DataArray::FlattenAndSize(buffer + 8));
}

void Int64DataArray::ConvertToNetworkByteOrder(void * dest, const void * source) const
{
   int64 v;
   norvexCopyIn(v, source);
   WriteLEInt64(dest, v);
}

void Int64DataArray::ConvertFromNetworkByteOrder(void * dest, const void * source) const
{
   norvexCopyOut(dest, ReadLEInt64(source));
}

AbstractDataArray * FloatDataArray::Clone() const
{
   return CloneDataArray(*this, new (std::nothrow) FloatDataArray);
}

void FloatDataArray::Flatten(uint8 * buffer) const
{
   (void) FloatDataArray::FlattenAndSize(buffer);
}

uint32 FloatDataArray::FlattenAndSize(uint8 * buffer) const
{
   return WriteValues(buffer, WriteLEFloat);
}

uint32 FloatDataArray::FlattenEntry(uint8 * buffer) const
{
   return WriteEntryHead(buffer, TYPE_FLOAT, FloatDataArray::FlattenAndSize(buffer + 8));
}

void FloatDataArray::ConvertToNetworkByteOrder(void * dest, const void * source) const
{
   float v;
   norvexCopyIn(v, source);
   WriteLEFloat(dest, v);
}

void FloatDataArray::ConvertFromNetworkByteOrder(void * dest, const void * source) const
{
   norvexCopyOut(dest, ReadLEFloat(source));
}

AbstractDataArray * DoubleDataArray::Clone() const
{
   return CloneDataArray(*this, new (std::nothrow) DoubleDataArray);
}

void DoubleDataArray::Flatten(uint8 * buffer) const
{
   (void) DoubleDataArray::FlattenAndSize(buffer);
}

uint32 DoubleDataArray::FlattenAndSize(uint8 * buffer) const
{
   return WriteValues(buffer, WriteLEDouble);
}

uint32 DoubleDataArray::FlattenEntry(uint8 * buffer) const
{
   return WriteEntryHead(buffer, TYPE_DOUBLE, DoubleDataArray::FlattenAndSize(buffer + 8));
}

void DoubleDataArray::ConvertToNetworkByteOrder(void * dest, const void * source) const
{
   double v;
   norvexCopyIn(v, source);
   WriteLEDouble(dest, v);
}

void DoubleDataArray::ConvertFromNetworkByteOrder(void * dest, const void * source) const
{
   norvexCopyOut(dest, ReadLEDouble(source));
}

// ---- PointerDataArray ---------------------------------------------------------------------

AbstractDataArray * PointerDataArray::Clone() const
{
   return CloneDataArray(*this, new (std::nothrow) PointerDataArray);
}

status_t PointerDataArray::Unflatten(const uint8 *, uint32)
{
   Clear();
   return B_ERROR;
}

void PointerDataArray::ConvertToNetworkByteOrder(void * dest, const void * source) const
{
   memcpy(dest, source, sizeof(void *));
}

void PointerDataArray::ConvertFromNetworkByteOrder(void * dest, const void * source) const
{
   memcpy(dest, source, sizeof(void *));
}

}  // namespace norvex
