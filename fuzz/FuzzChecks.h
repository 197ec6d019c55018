// The checks behind the fuzz targets: each feeds one input to one parser of outside bytes and
// tests what must hold afterwards. Faults of memory, undefined behaviour and leaks are caught by
// the sanitizers the targets are built with; a check returns OUTCOME_BROKEN (after saying why on
// standard error) when the parser's result breaks its contract, and otherwise tells whether the
// parser accepted the input (every seed must be accepted) or refused it.
//
// Header-only, so that the fuzz targets and the regression test (which replays kept inputs
// under `make test`) run exactly the same code. Threads: one caller at a time.
#ifndef NORVEX_FUZZ_FUZZCHECKS_H
#define NORVEX_FUZZ_FUZZCHECKS_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "norvex/message/Message.h"
#include "norvex/util/String.h"

namespace fuzzcheck {

enum Outcome { OUTCOME_BROKEN, OUTCOME_REFUSED, OUTCOME_ACCEPTED };

inline Outcome Fail(const char * what)
{
   fprintf(stderr, "fuzz check failed: %s\n", what);
   return OUTCOME_BROKEN;
}

// The bytes of an input in storage of their own, exactly as long as the input, so that a read
// past the end is seen by the address sanitizer.
inline std::vector<uint8_t> Copy(const uint8_t * data, size_t size)
{
   return std::vector<uint8_t>(data, data + size);
}

// String::Unflatten: malformed text is refused and leaves the old text; well-formed text is
// taken up to its first NUL and flattens back to exactly that text and one NUL.
inline Outcome CheckStringUnflatten(const uint8_t * data, size_t size)
{
   if (size > 0xFFFFFFFFu) return OUTCOME_REFUSED;
   const std::vector<uint8_t> bytes = Copy(data, size);
   norvex::String s("before");
   const norvex::status_t r = s.Unflatten(bytes.data(), (norvex::uint32) size);
   const bool wellFormed = (size > 0) && (bytes[size - 1] == 0);
   if (!wellFormed)
   {
      if (r != norvex::B_ERROR) return Fail("malformed string text accepted");
      if (strcmp(s.Cstr(), "before") != 0) return Fail("refused string text changed the string");
      return OUTCOME_REFUSED;
   }
   if (r != norvex::B_NO_ERROR) return Fail("well-formed string text refused");
   const size_t expected = strlen(reinterpret_cast<const char *>(bytes.data()));
   if ((s.Length() != expected) || (memcmp(s.Cstr(), bytes.data(), expected) != 0))
      return Fail("string text differs from its bytes");
   std::vector<uint8_t> flat(s.FlattenedSize());
   if (flat.size() != expected + 1) return Fail("string flattened size is not length + 1");
   s.Flatten(flat.data());
   if ((memcmp(flat.data(), bytes.data(), expected) != 0) || (flat[expected] != 0))
      return Fail("string flattens to other bytes");
   return OUTCOME_ACCEPTED;
}

// The flattened form of anything flattenable, in storage of its own.
inline std::vector<uint8_t> Flat(const norvex::Flattenable & f)
{
   std::vector<uint8_t> bytes(f.FlattenedSize());
   f.Flatten(bytes.data());
   return bytes;
}

// Message::Unflatten: refused bytes leave a message that can still be sized, flattened,
// printed and copied, and none of its old fields. Accepted bytes give a message whose flattened
// form is no longer than the bytes it came from, reads back, and flattens again to the very same
// bytes.
inline Outcome CheckMessageUnflatten(const uint8_t * data, size_t size)
{
   if (size > 0xFFFFFFFFu) return OUTCOME_REFUSED;
   const std::vector<uint8_t> bytes = Copy(data, size);
   norvex::Message m(7);
   // A pointer field can never be read from bytes, so none may be there afterwards.
   if (m.AddPointer("old field", &m) != norvex::B_NO_ERROR) return Fail("no memory for the test message");
   const norvex::status_t r = m.Unflatten(bytes.data(), (norvex::uint32) size);
   if (m.CountNames(norvex::TYPE_POINTER) != 0) return Fail("a field from before the read survived it");
   const std::vector<uint8_t> flat = Flat(m);
   m.PrintToStream(true, 0);
   const norvex::Message copy(m);
   if (Flat(copy) != flat) return Fail("a copy of a message flattens differently");
   if (r != norvex::B_NO_ERROR) return OUTCOME_REFUSED;

   // Read again into the message that holds what they gave, the bytes find their own layout
   // there and are read in place: the message must end the same.
   if ((m.Unflatten(bytes.data(), (norvex::uint32) size) != norvex::B_NO_ERROR) || (Flat(m) != flat))
   {
      return Fail("bytes read again into a message of their layout read differently");
   }
   if (flat.size() > size) return Fail("an accepted message flattens to more bytes than it was read from");
   norvex::Message again;
   if (again.Unflatten(flat.data(), (norvex::uint32) flat.size()) != norvex::B_NO_ERROR)
   {
      return Fail("a flattened message does not read back");
   }
   if (again.what != m.what) return Fail("what code changed on the way back");
   if (Flat(again) != flat) return Fail("a message read back flattens to other bytes");
   return OUTCOME_ACCEPTED;
}

// The type codes the field-array target picks from: every code with a class of its own, the
// raw code and one without a class (the byte-buffer array carrying it).
static const norvex::uint32 kArrayTypeCodes[] = {
   norvex::TYPE_BOOL,
   norvex::TYPE_INT8,
   norvex::TYPE_INT16,
   norvex::TYPE_INT32,
   norvex::TYPE_INT64,
   norvex::TYPE_FLOAT,
   norvex::TYPE_DOUBLE,
   norvex::TYPE_POINTER,
   norvex::TYPE_POINT,
   norvex::TYPE_RECT,
   norvex::TYPE_STRING,
   norvex::TYPE_MESSAGE,
   norvex::TYPE_TAG,
   norvex::TYPE_RAW,
   0x41424344 /* 'ABCD' */,
};
static const size_t kNumArrayTypeCodes = sizeof(kArrayTypeCodes) / sizeof(kArrayTypeCodes[0]);

// Whether the data block of the type must read back byte for byte: every fixed-size layout
// but bool, whose reader takes any non-zero byte as true.
inline bool BlockIsExact(norvex::uint32 typeCode)
{
   switch (typeCode)
   {
      case norvex::TYPE_INT8:
      case norvex::TYPE_INT16:
      case norvex::TYPE_INT32:
      case norvex::TYPE_INT64:
      case norvex::TYPE_FLOAT:
      case norvex::TYPE_DOUBLE:
      case norvex::TYPE_POINT:
      case norvex::TYPE_RECT: return true;
      default: return false;
   }
}

// A field array's Unflatten: the first byte of the input picks the type code (modulo the table
// above), the rest is the data block. Whatever the outcome the array can be sized, printed,
// cloned and (if flattenable) flattened; an accepted block flattens to no more bytes than it
// was read from (exactly the same bytes for the exact layouts), reads back into a fresh array of
// the same type and flattens again to the same bytes.
inline Outcome CheckFieldArrayUnflatten(const uint8_t * data, size_t size)
{
   if ((size == 0) || (size > 0xFFFFFFFFu)) return OUTCOME_REFUSED;
   const norvex::uint32 typeCode = kArrayTypeCodes[data[0] % kNumArrayTypeCodes];
   const std::vector<uint8_t> block = Copy(data + 1, size - 1);
   norvex::Message holder;
   norvex::AbstractDataArray * array = holder.GetOrCreateArray("f", typeCode);
   if (array == nullptr) return Fail("no field array for a type code");
   if (array->TypeCode() != typeCode) return Fail("field array carries another type code");
   const norvex::status_t r = array->Unflatten(block.data(), (norvex::uint32) block.size());
   array->PrintToStream(true, 1);
   for (norvex::uint32 i = 0; i < array->GetNumItems(); i++) (void) array->GetItemSize(i);
   norvex::AbstractDataArray * clone = array->Clone();
   if (clone == nullptr) return Fail("no memory for a clone");
   const bool sameCount = (clone->GetNumItems() == array->GetNumItems());
   delete clone;
   if (!sameCount) return Fail("a clone holds another number of values");
   if (!array->IsFlattenable())
   {
      if (r == norvex::B_NO_ERROR) return Fail("a field array that is never written accepted a block");
      return OUTCOME_REFUSED;
   }
   const std::vector<uint8_t> flat = Flat(*array);
   if (r != norvex::B_NO_ERROR) return OUTCOME_REFUSED;

   if (flat.size() > block.size()) return Fail("an accepted block flattens to more bytes than it was read from");
   if (BlockIsExact(typeCode) && (flat != block)) return Fail("a fixed-size block does not flatten back to itself");
   norvex::Message other;
   norvex::AbstractDataArray * again = other.GetOrCreateArray("f", typeCode);
   if (again == nullptr) return Fail("no field array for a type code");
   if (again->Unflatten(flat.data(), (norvex::uint32) flat.size()) != norvex::B_NO_ERROR)
   {
      return Fail("a flattened block does not read back");
   }
   if (again->GetNumItems() != array->GetNumItems()) return Fail("a block read back holds another number of values");
   if (Flat(*again) != flat) return Fail("a block read back flattens to other bytes");
   return OUTCOME_ACCEPTED;
}

}  // namespace fuzzcheck

#endif
