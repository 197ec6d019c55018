// The Message operations on raw element bytes and on flattenable objects.
//
// Three kinds of field take part: fixed-size fields (numbers, bools, pointers, points,
// rectangles, nested-message references), whose raw element is the in-memory value; string
// fields, whose raw element is a text; and byte-buffer fields (every code without a class of
// its own), whose items are references to flattenable objects, usually pooled ByteBuffers.
// Every operation here checks which kind of array it is about to hand an item to before it
// hands it over, so that a reference is never stored as (or read from) a value of another
// type and a value never as a reference.
// First: its counted initializer builds the logging statics before the message statics.
#include "norvex/log/SysLog.h"

#include "norvex/message/Message.h"

#include <string.h>

#include "norvex/message/FlatObjectDataArrays.h"
#include "norvex/message/PrimitiveDataArrays.h"
#include "norvex/message/RefDataArrays.h"

namespace norvex {

// ---- Helpers ------------------------------------------------------------------------------

// True when fields of typeCode are ByteBufferDataArrays (GetOrCreateArray's choice for every
// code of element size 0 but the tag and wildcard codes).
static bool KeepsByteBuffers(const Message & msg, uint32 typeCode)
{
   return (msg.GetElementSize(typeCode) == 0) && (typeCode != TYPE_TAG) && (typeCode != TYPE_ANY);
}

static ByteBufferDataArray * AsByteBufferArray(AbstractDataArray * array)
{
   return dynamic_cast<ByteBufferDataArray *>(array);
}

static const ByteBufferDataArray * AsByteBufferArray(const AbstractDataArray * array)
{
   return dynamic_cast<const ByteBufferDataArray *>(array);
}

// A counted Ref<FlatCountable> on the same buffer, recycler and counting flag.
static Ref<FlatCountable> AsFlatRef(const Ref<ByteBuffer> & buf)
{
   return Ref<FlatCountable>(buf(), buf.GetItemRecycler(), buf.IsRefCounting());
}

// A String of the text at data, which ends at its first zero byte or after maxBytes bytes
// (never read beyond); a null data gives the empty string. -1 when memory runs out.
static status_t BoundedText(const void * data, uint32 maxBytes, String & out)
{
   out = "";
   if (data == nullptr) return B_NO_ERROR;
   const char * text = static_cast<const char *>(data);
   if (memchr(text, '\0', maxBytes) != nullptr)
   {
      out = text;
      return (out.Length() == strlen(text)) ? B_NO_ERROR : B_ERROR;
   }
   if ((maxBytes == 0xFFFFFFFF) || (out.EnsureBufferSize(maxBytes + 1, false) != B_NO_ERROR)) return B_ERROR;
   for (uint32 i = 0; i < maxBytes; i++) out += text[i];  // room reserved: no allocation
   return (out.Length() == maxBytes) ? B_NO_ERROR : B_ERROR;
}

// Scratch room for one primitive element: the caller's bytes may sit at any address, and a
// bool must be a proper bool before an array copies it.
union ElementScratch {
   bool b;
   int64 i64;
   double d;
   void * p;
   uint8 bytes[8];
};

// The item pointer to hand an array for the fixed-size element at bytes (size bytes long,
// the element size of typeCode): null for no bytes (a default value); for primitive types an
// aligned copy in scratch, a bool made from "byte not 0"; otherwise the caller's own object.
static const void * FixedElementItem(uint32 typeCode, const uint8 * bytes, uint32 size, ElementScratch & scratch)
{
   if (bytes == nullptr) return nullptr;
   switch (typeCode)
   {
      case TYPE_BOOL: scratch.b = (bytes[0] != 0); return &scratch.b;
      case TYPE_INT8:
      case TYPE_INT16:
      case TYPE_INT32:
      case TYPE_INT64:
      case TYPE_FLOAT:
      case TYPE_DOUBLE:
      case TYPE_POINTER:
         if (size > sizeof(scratch.bytes)) return bytes;  // not reached: all are 8 bytes or less
         memcpy(scratch.bytes, bytes, size);
         return scratch.bytes;
      default: return bytes;
   }
}

// A pooled buffer holding the size bytes at bytes, or zeros when bytes is null (so that no
// unwritten memory is ever stored or sent). Null, with an out-of-memory report, when none can
// be had.
static Ref<ByteBuffer> ElementBuffer(const uint8 * bytes, uint32 size)
{
   Ref<ByteBuffer> buf = GetByteBufferFromPool(size, bytes, true);
   if (buf() == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("message/Message");
      return buf;
   }
   if ((bytes == nullptr) && (buf()->GetBuffer() != nullptr)) memset(buf()->GetBuffer(), 0, size);
   return buf;
}

// How AddDataAux and ReplaceData split a block: the element size, or numBytes itself for the
// codes kept in byte buffers. 0 when the block cannot be split (numBytes 0, not a multiple of
// the element size, or a code with no raw elements).
static uint32 RawElementSize(const Message & msg, uint32 typeCode, uint32 numBytes)
{
   if (numBytes == 0) return 0;
   const uint32 s = msg.GetElementSize(typeCode);
   if (s == 0) return KeepsByteBuffers(msg, typeCode) ? numBytes : 0;
   return ((numBytes % s) == 0) ? s : 0;
}

// ---- Adding -------------------------------------------------------------------------------

status_t Message::AddDataAux(const String & name, const void * data, uint32 numBytes, uint32 typeCode, bool prepend)
{
   if (numBytes == 0) return B_ERROR;
   if (typeCode == TYPE_STRING)
   {
      String text;
      if (BoundedText(data, numBytes, text) != B_NO_ERROR) return B_ERROR;
      return prepend ? PrependString(name, text) : AddString(name, text);
   }

   const uint32 s = RawElementSize(*this, typeCode, numBytes);
   if (s == 0) return B_ERROR;
   AbstractDataArray * array = GetOrCreateArray(name, typeCode);
   if (array == nullptr) return B_ERROR;
   const bool variable = KeepsByteBuffers(*this, typeCode);
   if ((variable) && (AsByteBufferArray(array) == nullptr)) return B_ERROR;

   const uint8 * bytes = static_cast<const uint8 *>(data);
   const uint32 count = numBytes / s;
   for (uint32 k = 0; k < count; k++)
   {
      const uint8 * element = (bytes != nullptr) ? (bytes + static_cast<size_t>(k) * s) : nullptr;
      status_t ret;
      if (variable)
      {
         Ref<ByteBuffer> buf = ElementBuffer(element, s);
         if (buf() == nullptr) return B_ERROR;
         const Ref<FlatCountable> item = AsFlatRef(buf);
         ret = prepend ? array->PrependDataItem(&item, sizeof(item)) : array->AddDataItem(&item, sizeof(item));
      }
      else
      {
         ElementScratch scratch;
         const void * item = FixedElementItem(typeCode, element, s, scratch);
         ret = prepend ? array->PrependDataItem(item, s) : array->AddDataItem(item, s);
      }
      if (ret != B_NO_ERROR) return B_ERROR;
   }
   return B_NO_ERROR;
}

status_t Message::AddFlatBuffer(const String & name, const Flattenable & object, uint32 typeCode, bool prepend)
{
   // Only a byte-buffer field may hold a buffer; a fixed-size field would take the reference
   // for a value of its own type.
   if (!KeepsByteBuffers(*this, typeCode)) return B_ERROR;
   Ref<ByteBuffer> buf = GetByteBufferFromPool(object.FlattenedSize(), nullptr, true);
   if ((buf() == nullptr) || (buf()->CopyFrom(object) != B_NO_ERROR)) return B_ERROR;
   return AddFlatRef(name, AsFlatRef(buf), typeCode, prepend);
}

status_t Message::AddFlatRef(const String & name, const Ref<FlatCountable> & object, uint32 typeCode, bool prepend)
{
   // A null item carries no value (it would vanish from the flattened form).
   if ((object() == nullptr) || (!KeepsByteBuffers(*this, typeCode))) return B_ERROR;
   AbstractDataArray * array = GetOrCreateArray(name, typeCode);
   if ((array == nullptr) || (AsByteBufferArray(array) == nullptr)) return B_ERROR;
   return prepend ? array->PrependDataItem(&object, sizeof(object)) : array->AddDataItem(&object, sizeof(object));
}

// The by-value add or prepend of AddFlat and PrependFlat.
static status_t AddFlatValue(Message & msg, const String & name, const Flattenable & object, bool prepend)
{
   switch (object.TypeCode())
   {
      case TYPE_STRING: {
         const String * s = dynamic_cast<const String *>(&object);
         if (s == nullptr) return B_ERROR;
         return prepend ? msg.PrependString(name, *s) : msg.AddString(name, *s);
      }
      case TYPE_MESSAGE: {
         const Message * m = dynamic_cast<const Message *>(&object);
         if (m == nullptr) return B_ERROR;
         return prepend ? msg.PrependMessage(name, *m) : msg.AddMessage(name, *m);
      }
      // A point or rectangle field holds values: store the value, as AddPoint/AddRect do.
      case TYPE_POINT: {
         const Point * p = dynamic_cast<const Point *>(&object);
         if (p == nullptr) return B_ERROR;
         return prepend ? msg.PrependPoint(name, *p) : msg.AddPoint(name, *p);
      }
      case TYPE_RECT: {
         const Rect * r = dynamic_cast<const Rect *>(&object);
         if (r == nullptr) return B_ERROR;
         return prepend ? msg.PrependRect(name, *r) : msg.AddRect(name, *r);
      }
      default: return msg.AddFlatBuffer(name, object, object.TypeCode(), prepend);
   }
}

// The by-reference add or prepend of AddFlat and PrependFlat.
static status_t AddFlatShared(Message & msg, const String & name, const Ref<FlatCountable> & object, bool prepend)
{
   if (object() == nullptr) return B_ERROR;
   const uint32 code = object()->TypeCode();
   if (code == TYPE_STRING) return B_ERROR;  // strings are stored by value only
   if (code == TYPE_MESSAGE)
   {
      const Ref<Message> m(object.GetGeneric(), true);
      if (m() == nullptr) return B_ERROR;  // claims the code without being a Message
      return prepend ? msg.PrependMessage(name, m) : msg.AddMessage(name, m);
   }
   return msg.AddFlatRef(name, object, code, prepend);
}

status_t Message::AddFlat(const String & name, const Flattenable & object)
{
   return AddFlatValue(*this, name, object, false);
}
status_t Message::PrependFlat(const String & name, const Flattenable & object)
{
   return AddFlatValue(*this, name, object, true);
}
status_t Message::AddFlat(const String & name, const Ref<FlatCountable> & object)
{
   return AddFlatShared(*this, name, object, false);
}
status_t Message::PrependFlat(const String & name, const Ref<FlatCountable> & object)
{
   return AddFlatShared(*this, name, object, true);
}

// ---- Replacing ----------------------------------------------------------------------------

status_t Message::ReplaceFlat(bool addIfMissing, const String & name, uint32 index, const Flattenable & object)
{
   const uint32 code = object.TypeCode();
   switch (code)
   {
      case TYPE_POINT: {
         const Point * p = dynamic_cast<const Point *>(&object);
         return (p != nullptr) ? ReplacePoint(addIfMissing, name, index, *p) : B_ERROR;
      }
      case TYPE_STRING: {
         const String * s = dynamic_cast<const String *>(&object);
         return (s != nullptr) ? ReplaceString(addIfMissing, name, index, *s) : B_ERROR;
      }
      case TYPE_MESSAGE: {
         const Message * m = dynamic_cast<const Message *>(&object);
         return (m != nullptr) ? ReplaceMessage(addIfMissing, name, index, *m) : B_ERROR;
      }
      case TYPE_RECT: {
         const Rect * r = dynamic_cast<const Rect *>(&object);
         return (r != nullptr) ? ReplaceRect(addIfMissing, name, index, *r) : B_ERROR;
      }
      default: break;
   }

   if (!KeepsByteBuffers(*this, code)) return B_ERROR;
   Ref<ByteBuffer> buf = GetByteBufferFromPool(object.FlattenedSize(), nullptr, true);
   if ((buf() == nullptr) || (buf()->CopyFrom(object) != B_NO_ERROR)) return B_ERROR;
   Ref<FlatCountable> item = AsFlatRef(buf);

   const AbstractDataArray * array = GetArray(name, code);
   if ((addIfMissing) && ((array == nullptr) || (index >= array->GetNumItems())))
      return AddFlatRef(name, item, code, false);
   return ReplaceDataAux(false, name, index, &item, sizeof(item), code);
}

status_t Message::ReplaceFlat(bool addIfMissing, const String & name, uint32 index, const Ref<FlatCountable> & object)
{
   if (object() == nullptr) return B_ERROR;
   const uint32 code = object()->TypeCode();
   AbstractDataArray * array = GetArray(name, code);
   if ((addIfMissing) && ((array == nullptr) || (index >= array->GetNumItems()))) return AddFlat(name, object);
   if (array == nullptr) return B_ERROR;

   if (code == TYPE_MESSAGE)
   {
      const Ref<Message> m(object.GetGeneric(), true);
      return (m() != nullptr) ? ReplaceMessage(addIfMissing, name, index, m) : B_ERROR;
   }
   // A field of fixed-size values (strings, points, ...) cannot hold a reference.
   if ((GetElementSize(code) != 0) || (AsByteBufferArray(array) == nullptr)) return B_ERROR;
   return array->ReplaceDataItem(index, &object, sizeof(object));
}

status_t Message::ReplaceData(
   bool addIfMissing, const String & name, uint32 typeCode, uint32 index, const void * data, uint32 numBytes)
{
   if (numBytes == 0) return B_ERROR;
   if (typeCode == TYPE_STRING)
   {
      String text;
      if (BoundedText(data, numBytes, text) != B_NO_ERROR) return B_ERROR;
      return ReplaceString(addIfMissing, name, index, text);
   }

   AbstractDataArray * array = GetArray(name, typeCode);
   if ((addIfMissing) && ((array == nullptr) || (index >= array->GetNumItems())))
      return AddDataAux(name, data, numBytes, typeCode, false);
   if (array == nullptr) return B_ERROR;

   const uint32 s = RawElementSize(*this, typeCode, numBytes);
   if (s == 0) return B_ERROR;
   const bool variable = KeepsByteBuffers(*this, typeCode);
   if ((variable) && (AsByteBufferArray(array) == nullptr)) return B_ERROR;

   const uint8 * bytes = static_cast<const uint8 *>(data);
   const uint32 count = numBytes / s;
   for (uint32 k = 0; k < count; k++)
   {
      // Positions past the end fail; computed wide so that index + k cannot wrap round to 0.
      const uint64 position = static_cast<uint64>(index) + k;
      if (position >= array->GetNumItems()) return B_ERROR;
      const uint8 * element = (bytes != nullptr) ? (bytes + static_cast<size_t>(k) * s) : nullptr;
      status_t ret;
      if (variable)
      {
         Ref<ByteBuffer> buf = ElementBuffer(element, s);
         if (buf() == nullptr) return B_ERROR;
         const Ref<FlatCountable> item = AsFlatRef(buf);
         ret = array->ReplaceDataItem(static_cast<uint32>(position), &item, sizeof(item));
      }
      else
      {
         ElementScratch scratch;
         const void * item = FixedElementItem(typeCode, element, s, scratch);
         ret = array->ReplaceDataItem(static_cast<uint32>(position), item, s);
      }
      if (ret != B_NO_ERROR) return B_ERROR;
   }
   return B_NO_ERROR;
}

status_t Message::ReplaceDataAux(
   bool addIfMissing, const String & name, uint32 index, void * data, uint32 numBytes, uint32 typeCode)
{
   // No field has the wildcard type: an item cannot be put into "whatever field this is".
   if (typeCode == TYPE_ANY) return B_ERROR;
   AbstractDataArray * array = GetArray(name, typeCode);
   const bool add = (addIfMissing) && ((array == nullptr) || (index >= array->GetNumItems()));
   if (((!add) && (array == nullptr)) || (data == nullptr)) return B_ERROR;

   // One raw item, read the same way whether it replaces or is added.
   if (KeepsByteBuffers(*this, typeCode))
   {
      if (numBytes != sizeof(Ref<FlatCountable>)) return B_ERROR;
      const Ref<FlatCountable> & item = *static_cast<const Ref<FlatCountable> *>(data);
      if (add) return AddFlatRef(name, item, typeCode, false);
      if ((item() == nullptr) || (AsByteBufferArray(array) == nullptr)) return B_ERROR;
      return array->ReplaceDataItem(index, &item, sizeof(item));
   }
   if (add)
   {
      // Check the size before the field is created, so that a refused item leaves none.
      const uint32 itemSize =
         (typeCode == TYPE_TAG) ? static_cast<uint32>(sizeof(Ref<RefCountable>)) : GetElementSize(typeCode);
      if ((itemSize == 0) || (numBytes != itemSize)) return B_ERROR;
      return AddItem(name, typeCode, data, numBytes, false);
   }
   return array->ReplaceDataItem(index, data, numBytes);
}

// ---- Finding ------------------------------------------------------------------------------

// Writes the flattened form of the value at index of a point, rectangle or primitive array
// (whose IsFlattenable is true) to dest, which has room for 16 bytes, and sets length. False
// for any other array.
template <class A>
static bool PrimitiveWireForm(const AbstractDataArray * array, uint32 index, uint8 * dest, uint32 & length)
{
   const A * typed = dynamic_cast<const A *>(array);
   if (typed == nullptr) return false;
   typed->ConvertToNetworkByteOrder(dest, &typed->ItemAt(index));
   length = static_cast<uint32>(sizeof(typed->ItemAt(index)));
   return true;
}

template <class A>
static bool FlatObjectForm(const AbstractDataArray * array, uint32 index, uint8 * dest, uint32 & length)
{
   const A * typed = dynamic_cast<const A *>(array);
   if (typed == nullptr) return false;
   length = typed->ItemAt(index).FlattenedSize();
   typed->ItemAt(index).Flatten(dest);
   return true;
}

static bool FlattenedElement(const AbstractDataArray * array, uint32 index, uint8 * dest, uint32 & length)
{
   if (const BoolDataArray * bools = dynamic_cast<const BoolDataArray *>(array))
   {
      dest[0] = bools->ItemAt(index) ? 1 : 0;
      length = 1;
      return true;
   }
   return FlatObjectForm<PointDataArray>(array, index, dest, length) ||
      FlatObjectForm<RectDataArray>(array, index, dest, length) ||
      PrimitiveWireForm<Int8DataArray>(array, index, dest, length) ||
      PrimitiveWireForm<Int16DataArray>(array, index, dest, length) ||
      PrimitiveWireForm<Int32DataArray>(array, index, dest, length) ||
      PrimitiveWireForm<Int64DataArray>(array, index, dest, length) ||
      PrimitiveWireForm<FloatDataArray>(array, index, dest, length) ||
      PrimitiveWireForm<DoubleDataArray>(array, index, dest, length);
}

status_t Message::FindFlat(const String & name, uint32 index, Flattenable & object) const
{
   const AbstractDataArray * array = GetArray(name, TYPE_ANY);
   if ((array == nullptr) || (index >= array->GetNumItems())) return B_ERROR;
   const uint32 code = array->TypeCode();
   if (!object.AllowsTypeCode(code)) return B_ERROR;

   if (code == TYPE_STRING)
   {
      const StringDataArray * strings = dynamic_cast<const StringDataArray *>(array);
      return (strings != nullptr) ? strings->ItemAt(index).CopyTo(object) : B_ERROR;
   }
   // The references are held while they are copied: object may be this message, whose
   // Unflatten or assignment first drops the field that holds them.
   if (code == TYPE_MESSAGE)
   {
      const MessageDataArray * msgs = dynamic_cast<const MessageDataArray *>(array);
      if (msgs == nullptr) return B_ERROR;
      const Ref<Message> keep(msgs->ItemAt(index));
      return (keep() != nullptr) ? keep()->CopyTo(object) : B_ERROR;
   }
   if (const ByteBufferDataArray * buffers = AsByteBufferArray(array))
   {
      const Ref<FlatCountable> keep(buffers->ItemAt(index));
      return (keep() != nullptr) ? keep()->CopyTo(object) : B_ERROR;
   }

   // Pointers and tags have no flattened form.
   if (!array->IsFlattenable()) return B_ERROR;
   uint8 flat[16];
   uint32 length = 0;
   if (!FlattenedElement(array, index, flat, length)) return B_ERROR;
   return object.Unflatten(flat, length);
}

status_t Message::FindFlat(const String & name, uint32 index, Ref<FlatCountable> & object) const
{
   const AbstractDataArray * array = GetArray(name, TYPE_ANY);
   if ((array == nullptr) || (index >= array->GetNumItems())) return B_ERROR;
   if (const ByteBufferDataArray * buffers = AsByteBufferArray(array))
   {
      const Ref<FlatCountable> & item = buffers->ItemAt(index);
      if (item() == nullptr) return B_ERROR;
      object = item;
      return B_NO_ERROR;
   }
   if (const MessageDataArray * msgs = dynamic_cast<const MessageDataArray *>(array))
   {
      const Ref<Message> & item = msgs->ItemAt(index);
      if (item() == nullptr) return B_ERROR;
      return object.SetFromGeneric(item.GetGeneric());
   }
   return B_ERROR;
}

status_t Message::FindData(
   const String & name, uint32 typeCode, uint32 index, const void ** data, uint32 * numBytes) const
{
   const AbstractDataArray * array = GetArray(name, typeCode);
   if (array == nullptr) return B_ERROR;
   const void * item = nullptr;
   if (array->FindDataItem(index, &item) != B_NO_ERROR) return B_ERROR;

   if (typeCode == TYPE_STRING)
   {
      const String * s = static_cast<const String *>(item);
      *data = s->Cstr();
      if (numBytes != nullptr) *numBytes = s->FlattenedSize();
      return B_NO_ERROR;
   }
   const uint32 s = GetElementSize(typeCode);
   if (s == 0)
   {
      // Only a byte-buffer field holds references to flattenable objects; the values of any
      // other field (TYPE_ANY finds them all) must not be read as one.
      if (AsByteBufferArray(array) == nullptr) return B_ERROR;
      const ByteBuffer * buf = dynamic_cast<const ByteBuffer *>((*static_cast<const Ref<FlatCountable> *>(item))());
      if ((buf == nullptr) || (buf->GetBuffer() == nullptr)) return B_ERROR;
      *data = buf->GetBuffer();
      if (numBytes != nullptr) *numBytes = buf->GetNumBytes();
      return B_NO_ERROR;
   }
   *data = item;
   if (numBytes != nullptr) *numBytes = s;
   return B_NO_ERROR;
}

status_t Message::FindDataPointer(
   const String & name, uint32 typeCode, uint32 index, void ** data, uint32 * numBytes) const
{
   const void * found = nullptr;
   if (FindData(name, typeCode, index, &found, numBytes) != B_NO_ERROR) return B_ERROR;
   *data = const_cast<void *>(found);
   return B_NO_ERROR;
}

}  // namespace norvex
