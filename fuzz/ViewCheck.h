// The check behind the message-view target: MessageViewReader against Message::Unflatten on the
// same bytes. Both must give the same verdict; on acceptance the view must show the message
// Unflatten built (what code, fields in order with names, types and counts, every value bit for
// bit, nested messages alike), every pointer it hands out must lie inside the bytes, and the
// view's content written again with a MessageWriter must give exactly the bytes Flatten gives
// for the unflattened message. A second reader that checks names by sorting only must agree
// with the first. Header-only, like FuzzChecks.h, so the tests use the very same comparison.
#ifndef NORVEX_FUZZ_VIEWCHECK_H
#define NORVEX_FUZZ_VIEWCHECK_H

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "FuzzChecks.h"
#include "norvex/message/Message.h"
#include "norvex/message/MessageView.h"
#include "norvex/message/MessageWriter.h"
#include "norvex/util/ByteBuffer.h"

namespace fuzzcheck {

// Whether [p, p + n) lies inside [begin, end).
inline bool Inside(const void * p, size_t n, const uint8_t * begin, const uint8_t * end)
{
   // The test against end comes before the subtraction, since a p past end would turn end - q into
   // a huge size_t. Comparing n with what is left also avoids forming p + n, which could overflow.
   // With 10 bytes and p at offset 8, n = 2 passes and n = 3 fails; p == end passes with n = 0.
   const uint8_t * q = static_cast<const uint8_t *>(p);
   return (q >= begin) && (q <= end) && (n <= (size_t) (end - q));
}

// Compares one value of a view's field with the same value of the message's array. why gets
// the reason of a difference.
inline bool SameViewValue(const norvex::MessageViewField & f, const norvex::AbstractDataArray & a, norvex::uint32 i,
   const uint8_t * begin, const uint8_t * end, const std::string & where, std::string & why);

// Compares the view with the message, field for field; why gets the first difference. Every
// pointer the view hands out must lie inside [begin, end), the bytes that were read.
inline bool SameViewAsMessage(const norvex::MessageView & v, const norvex::Message & m, const uint8_t * begin,
   const uint8_t * end, const std::string & where, std::string & why)
{
   using namespace norvex;
   if (!Inside(v.GetBytes(), v.GetNumBytes(), begin, end))
   {
      why = where + ": a view's bytes lie outside the input";
      return false;
   }
   if (v.GetWhat() != m.what)
   {
      why = where + ": what differs";
      return false;
   }
   // Comparing the counts first gives a clear reason early; the walk below still checks that the
   // sequences really end together.
   if (v.GetNumFields() != m.CountNames(TYPE_ANY))
   {
      why = where + ": the number of fields differs";
      return false;
   }
   if (v.GetNumFields(TYPE_MESSAGE) != m.CountNames(TYPE_MESSAGE))
   {
      why = where + ": the number of message fields differs";
      return false;
   }

   // Three walks run in step: whole fields of the view, names alone of the view, and names of the
   // message. The two view walks are also checked against each other.
   MessageViewFieldIterator fields = v.GetFieldIterator();
   MessageViewFieldIterator names = v.GetFieldIterator();
   MessageFieldNameIterator expected = m.GetFieldNameIterator(TYPE_ANY);
   MessageViewField f;
   uint32 position = 0;
   while (true)
   {
      // All three iterators advance before one is tested, so a walk that ends a field too early or
      // too late shows up in the same round. Only a common end counts as success.
      const char * name = expected.GetNextFieldName();
      const bool more = (fields.GetNextField(f) == B_NO_ERROR);
      uint32 nameLength = 0;
      const char * walkedName = names.GetNextFieldName(&nameLength);
      if ((name == nullptr) || !more || (walkedName == nullptr))
      {
         if ((name == nullptr) && !more && (walkedName == nullptr)) return true;
         why = where + ": the fields end at different places";
         return false;
      }
      const std::string field = where + "[" + name + "]";
      // The lengths are compared first, so memcmp stays within both names. A view name with a zero
      // byte inside would be longer than strlen reports and fail here. The last test demands the
      // terminating zero, because callers may use the name as a C string.
      if ((f.GetNameLength() != strlen(name)) || (memcmp(f.GetName(), name, f.GetNameLength()) != 0) ||
         (f.GetName()[f.GetNameLength()] != 0))
      {
         why = field + ": another name or order";
         return false;
      }
      // The pointers are compared, not the text: both walks must land on the very same bytes of
      // the input.
      if ((walkedName != f.GetName()) || (nameLength != f.GetNameLength()))
      {
         why = field + ": the name walk differs";
         return false;
      }
      // The extra byte takes in the terminating zero, which is handed out along with the name.
      if (!Inside(f.GetName(), f.GetNameLength() + 1, begin, end))
      {
         why = field + ": the name lies outside the input";
         return false;
      }
      const AbstractDataArray * a = m.GetArray(name, TYPE_ANY);
      if (f.GetTypeCode() != a->TypeCode())
      {
         why = field + ": type differs";
         return false;
      }
      if (f.GetNumItems() != a->GetNumItems())
      {
         why = field + ": count differs";
         return false;
      }
      // Finding by name gives the same field (checked for the first names: each find walks).
      if (position++ < 64)
      {
         MessageViewField found;
         // Comparing name pointers shows that the lookup reached this very field and not another
         // one with equal text.
         if ((v.GetField(MessageFieldName(name), TYPE_ANY, found) != B_NO_ERROR) || (found.GetName() != f.GetName()) ||
            (found.GetNumItems() != f.GetNumItems()) || (found.GetTypeCode() != f.GetTypeCode()))
         {
            why = field + ": not found by name as walked";
            return false;
         }
         // The probe type must differ from the field's own: an int8 field is asked for as int16,
         // every other field as int8. Here a successful find is the error.
         if ((v.GetField(MessageFieldName(name), (f.GetTypeCode() == TYPE_INT8) ? TYPE_INT16 : TYPE_INT8, found) ==
                B_NO_ERROR))
         {
            why = field + ": found under another type";
            return false;
         }
      }
      for (uint32 i = 0; i < a->GetNumItems(); i++)
      {
         if (!SameViewValue(f, *a, i, begin, end, field, why)) return false;
      }
      // The item count is the first index past the end, so this read has to fail. For an empty
      // field that is index 0.
      const uint8 * data = nullptr;
      uint32 size = 0;
      if (f.GetItemBytes(a->GetNumItems(), &data, &size) == B_NO_ERROR)
      {
         why = field + ": an item past the end";
         return false;
      }
   }
}

// Expects that the caller has matched the type codes and counts, as the casts below rely on the
// array's type alone. It and SameViewAsMessage call each other for nested messages, hence the
// declaration further up.
inline bool SameViewValue(const norvex::MessageViewField & f, const norvex::AbstractDataArray & a, norvex::uint32 i,
   const uint8_t * begin, const uint8_t * end, const std::string & where, std::string & why)
{
   using namespace norvex;
   const void * item = nullptr;
   if (a.FindDataItem(i, &item) != B_NO_ERROR)
   {
      why = where + ": the message lacks a value";
      return false;
   }
   // The raw bytes are checked for every type before the typed getter runs, so a misplaced item is
   // reported as such and not as a wrong value.
   const uint8 * raw = nullptr;
   uint32 rawSize = 0;
   if ((f.GetItemBytes(i, &raw, &rawSize) != B_NO_ERROR) || !Inside(raw, rawSize, begin, end))
   {
      why = where + ": an item's bytes are missing or lie outside the input";
      return false;
   }
   bool same = false;
   switch (a.TypeCode())
   {
      case TYPE_BOOL: {
         bool b = false;
         same = (f.GetBool(i, b) == B_NO_ERROR) && (b == *static_cast<const bool *>(item));
         break;
      }
      case TYPE_INT8: {
         int8 x = 0;
         same = (f.GetInt8(i, x) == B_NO_ERROR) && (memcmp(&x, item, sizeof(x)) == 0);
         break;
      }
      case TYPE_INT16: {
         int16 x = 0;
         same = (f.GetInt16(i, x) == B_NO_ERROR) && (memcmp(&x, item, sizeof(x)) == 0);
         break;
      }
      case TYPE_INT32: {
         int32 x = 0;
         same = (f.GetInt32(i, x) == B_NO_ERROR) && (memcmp(&x, item, sizeof(x)) == 0);
         break;
      }
      case TYPE_INT64: {
         int64 x = 0;
         same = (f.GetInt64(i, x) == B_NO_ERROR) && (memcmp(&x, item, sizeof(x)) == 0);
         break;
      }
      // memcmp compares the bits. With == a NaN would differ from itself and be reported as an
      // error, while 0.0 and -0.0 would wrongly pass as the same value.
      case TYPE_FLOAT: {
         float x = 0;
         same = (f.GetFloat(i, x) == B_NO_ERROR) && (memcmp(&x, item, sizeof(x)) == 0);
         break;
      }
      case TYPE_DOUBLE: {
         double x = 0;
         same = (f.GetDouble(i, x) == B_NO_ERROR) && (memcmp(&x, item, sizeof(x)) == 0);
         break;
      }
      // The coordinates are compared one by one, 4 bytes each and bit for bit, so the check does
      // not depend on how Point is laid out as a whole.
      case TYPE_POINT: {
         Point p;
         const Point & q = *static_cast<const Point *>(item);
         same = (f.GetPoint(i, p) == B_NO_ERROR) && (memcmp(&p[0], &q[0], 4) == 0) && (memcmp(&p[1], &q[1], 4) == 0);
         break;
      }
      case TYPE_RECT: {
         Rect r;
         const Rect & s = *static_cast<const Rect *>(item);
         same = (f.GetRect(i, r) == B_NO_ERROR);
         // Once same is false the && skips the remaining comparisons, so a failed GetRect is not
         // followed by a look at r.
         for (uint32 k = 0; k < 4; k++) same = same && (memcmp(&r[k], &s[k], 4) == 0);
         break;
      }
      // length + 1 covers the terminating zero in both the bounds check and the comparison. The
      // lengths must agree before memcmp runs, or it could read past the shorter text.
      case TYPE_STRING: {
         const String & s = *static_cast<const String *>(item);
         const char * text = nullptr;
         uint32 length = 0;
         same = (f.GetString(i, &text, &length) == B_NO_ERROR) && Inside(text, length + 1, begin, end) &&
            (length == s.Length()) && (memcmp(text, s.Cstr(), length + 1) == 0);
         break;
      }
      // Returns directly, so that the reason found deeper down is kept. The path grows with each
      // level: value 0 of field a in "view" is compared as "view[a]/0", and its field b as
      // "view[a]/0[b]". The bounds stay those of the whole input.
      case TYPE_MESSAGE: {
         const Message * nested = static_cast<const Ref<Message> *>(item)->GetItemPointer();
         MessageView view;
         if ((nested == nullptr) || (f.GetMessage(i, view) != B_NO_ERROR))
         {
            why = where + ": a nested message is missing";
            return false;
         }
         return SameViewAsMessage(view, *nested, begin, end, where + "/" + std::to_string(i), why);
      }
      // Every type code without a case of its own is expected to be held as a ByteBuffer; another
      // class makes the cast give null and counts as a difference. memcmp is skipped for size 0,
      // as it must not be given a null pointer even then.
      default: {
         const ByteBuffer * b =
            dynamic_cast<const ByteBuffer *>(static_cast<const Ref<FlatCountable> *>(item)->GetItemPointer());
         const uint8 * data = nullptr;
         uint32 size = 0;
         same = (b != nullptr) && (f.GetData(i, &data, &size) == B_NO_ERROR) && Inside(data, size, begin, end) &&
            (size == b->GetNumBytes()) && ((size == 0) || (memcmp(data, b->GetBuffer(), size) == 0));
         break;
      }
   }
   if (!same) why = where + ": value " + std::to_string(i) + " differs";
   return same;
}

// Writes the view's fields, values and nested messages into the writer's open message, as a
// Message holding them would be flattened.
inline norvex::status_t WriteViewFields(norvex::MessageWriter & w, const norvex::MessageView & v)
{
   using namespace norvex;
   // Fields are written in the view's order, since the result is later compared byte for byte and
   // another order would differ.
   MessageViewFieldIterator it = v.GetFieldIterator();
   MessageViewField f;
   while (it.GetNextField(f) == B_NO_ERROR)
   {
      const MessageFieldName name(f.GetName(), f.GetNameLength());
      const uint32 n = f.GetNumItems();
      // The loop below brings a field into the output through its values, so a field without
      // values needs this call or it would be lost.
      if (n == 0)
      {
         if (w.AddEmptyField(name, f.GetTypeCode()) != B_NO_ERROR) return B_ERROR;
         continue;
      }
      for (uint32 i = 0; i < n; i++)
      {
         // r starts as an error and changes only when a getter succeeds. A failed getter therefore
         // ends the writing, and the uninitialized x is never passed on.
         status_t r = B_ERROR;
         switch (f.GetTypeCode())
         {
            case TYPE_BOOL: {
               bool x;
               if (f.GetBool(i, x) == B_NO_ERROR) r = w.AddBool(name, x);
               break;
            }
            case TYPE_INT8: {
               int8 x;
               if (f.GetInt8(i, x) == B_NO_ERROR) r = w.AddInt8(name, x);
               break;
            }
            case TYPE_INT16: {
               int16 x;
               if (f.GetInt16(i, x) == B_NO_ERROR) r = w.AddInt16(name, x);
               break;
            }
            case TYPE_INT32: {
               int32 x;
               if (f.GetInt32(i, x) == B_NO_ERROR) r = w.AddInt32(name, x);
               break;
            }
            case TYPE_INT64: {
               int64 x;
               if (f.GetInt64(i, x) == B_NO_ERROR) r = w.AddInt64(name, x);
               break;
            }
            case TYPE_FLOAT: {
               float x;
               if (f.GetFloat(i, x) == B_NO_ERROR) r = w.AddFloat(name, x);
               break;
            }
            case TYPE_DOUBLE: {
               double x;
               if (f.GetDouble(i, x) == B_NO_ERROR) r = w.AddDouble(name, x);
               break;
            }
            case TYPE_POINT: {
               Point x;
               if (f.GetPoint(i, x) == B_NO_ERROR) r = w.AddPoint(name, x);
               break;
            }
            case TYPE_RECT: {
               Rect x;
               if (f.GetRect(i, x) == B_NO_ERROR) r = w.AddRect(name, x);
               break;
            }
            case TYPE_STRING: {
               const char * x;
               if (f.GetString(i, &x) == B_NO_ERROR) r = w.AddString(name, x);
               break;
            }
            // The nested message is opened in the same writer, filled by recursion and then
            // closed. After a failure it stays open, so the caller has to give up the writer's
            // content.
            case TYPE_MESSAGE: {
               MessageView nested;
               if ((f.GetMessage(i, nested) == B_NO_ERROR) && (w.BeginMessage(name, nested.GetWhat()) == B_NO_ERROR) &&
                  (WriteViewFields(w, nested) == B_NO_ERROR))
               {
                  r = w.EndMessage();
               }
               break;
            }
            // Other types are copied as raw bytes under the field's own type code.
            default: {
               const uint8 * data;
               uint32 size;
               if (f.GetData(i, &data, &size) == B_NO_ERROR) r = w.AddData(name, f.GetTypeCode(), data, size);
               break;
            }
         }
         if (r != B_NO_ERROR) return B_ERROR;
      }
   }
   return B_NO_ERROR;
}

// The differential check itself; see the file comment.
inline Outcome CheckMessageView(const uint8_t * data, size_t size)
{
   using namespace norvex;
   // The calls below take a uint32 size. Without this test a size of 0x100000001 would be cut to 1
   // and a different input would be checked.
   if (size > 0xFFFFFFFFu) return OUTCOME_REFUSED;
   // Unflatten and both readers get this same block, and the bounds checks measure against it, so
   // it has to live until the last comparison.
   const std::vector<uint8_t> bytes = Copy(data, size);
   const uint8_t * begin = bytes.data();
   const uint8_t * end = begin + size;

   Message m;
   const bool unflattened = (m.Unflatten(begin, (uint32) size) == B_NO_ERROR);
   MessageViewReader reader;
   MessageView view;
   const bool read = (reader.Read(begin, (uint32) size, view) == B_NO_ERROR);
   MessageViewReader sorter;
   sorter.SetSortAllNames(true);
   MessageView sorted;
   const bool readSorted = (sorter.Read(begin, (uint32) size, sorted) == B_NO_ERROR);
   // The verdicts are compared before any content, so the rest runs only when all three accepted
   // the bytes.
   if (read != unflattened)
      return Fail(
         unflattened ? "the reader refused bytes Unflatten accepts" : "the reader accepted bytes Unflatten refuses");
   if (readSorted != read) return Fail("checking names by sorting gave another verdict");
   if (!read)
   {
      // After a refusal the view must be empty, so that a caller who overlooks the status finds no
      // half-read fields.
      if ((view.GetNumBytes() != 0) || (view.GetNumFields() != 0)) return Fail("a refused read left a view");
      return OUTCOME_REFUSED;
   }

   std::string why;
   if (!SameViewAsMessage(view, m, begin, end, "view", why)) return Fail(why.c_str());
   if (!SameViewAsMessage(sorted, m, begin, end, "sorted view", why)) return Fail(why.c_str());

   MessageWriter w;
   if ((w.StartMessage(view.GetWhat()) != B_NO_ERROR) || (WriteViewFields(w, view) != B_NO_ERROR) ||
      (w.Finish() != B_NO_ERROR))
   {
      return Fail("the writer refused a view's content");
   }
   const std::vector<uint8_t> flat = Flat(m);
   // The sizes are compared first, which keeps memcmp within both buffers.
   if ((w.GetNumBytes() != flat.size()) || (memcmp(w.GetBytes(), flat.data(), flat.size()) != 0))
   {
      return Fail("the writer's bytes differ from Flatten's");
   }
   return OUTCOME_ACCEPTED;
}

}  // namespace fuzzcheck

#endif
