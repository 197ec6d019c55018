// What the writer lays down, in the order it writes it (placeholders in brackets are filled in
// when what they measure is complete):
//
//    frame   := [bodyLength] encoding message                      (StartFrame only)
//    message := 'PM00' what [entryCount] entry*                    entryCount: at Finish / EndMessage
//    entry   := nameSize name NUL typeCode [dataSize] data         dataSize: after each value
//    data    := values                                             fixed-size types, bool 1 byte
//             | [count] (size bytes)*                              strings (text, NUL), raw items
//             | ([size] message)*                                  nested: size at EndMessage
//
// The open field is always the last entry of the innermost open message, and that message is
// always at the end of the bytes, so a value for it is appended where Flatten would have put
// it, and its size and count words are rewritten in place.
//
// The name check of one message: while it has at most SMALL_LEVEL_NAMES names, a 64-bit filter
// (one bit per name) tells most new names apart at once, and a hit is settled by walking the
// message's entries (they are in the bytes, every size up to date); beyond that, each name's
// hash (24 bits of it) and its entry's offset are kept in the level's table with linear
// probing, at most three quarters full. Each message hashed at a level stamps its slots with a
// new epoch of the level, so the slots of the messages before are empty without being cleared
// (the table is cleared once every 255 epochs); growing the table hashes the message's names
// again from its entries. A hit of the 24 bits is settled by comparing the entry's name in the
// bytes.
#include "norvex/message/MessageWriter.h"

#include <new>
#include <string.h>

#include "norvex/log/SysLog.h"

namespace norvex {

namespace {

const uint32 LEVEL_COUNT = MESSAGE_MAX_NESTING_DEPTH + 1;
const uint32 MIN_AREA = 256;

enum TypeClass { CLASS_NEVER, CLASS_FIXED, CLASS_STRING, CLASS_MESSAGE, CLASS_RAW };

TypeClass ClassOf(uint32 typeCode)
{
   switch (typeCode)
   {
      case TYPE_BOOL:
      case TYPE_INT8:
      case TYPE_INT16:
      case TYPE_INT32:
      case TYPE_INT64:
      case TYPE_FLOAT:
      case TYPE_DOUBLE:
      case TYPE_POINT:
      case TYPE_RECT: return CLASS_FIXED;
      case TYPE_STRING: return CLASS_STRING;
      case TYPE_MESSAGE: return CLASS_MESSAGE;
      case TYPE_POINTER:
      case TYPE_TAG:
      case TYPE_ANY: return CLASS_NEVER;
      default: return CLASS_RAW;
   }
}

// Whether the length bytes at p hold a NUL. At least 8 bytes may be read from p (the name's
// copy in the area is followed by its NUL, a type code and a size word).
inline bool HoldsNul(const uint8 * p, uint32 length)
{
   uint32 i = 0;
   for (; length - i >= 8; i += 8)
      if (ZeroByteMask(ReadLE64(p + i)) != 0) return true;
   if (i == length) return false;
   const uint32 t = length - i;  // 1 to 7 bytes left; the other bytes of the word count as not 0
   const uint64 w =
      (i >= 8) ? (ReadLE64(p + length - 8) | ((1ULL << (8 * (8 - t))) - 1)) : (ReadLE64(p) | (~0ULL << (8 * t)));
   return ZeroByteMask(w) != 0;
}

inline uint64 HashSeed(uint32 length)
{
   return detail::WriterHashSeed(length);
}

inline uint64 MixWord(uint64 h, uint64 word)
{
   return detail::WriterMixWord(h, word);
}

inline uint32 HashEnd(uint64 h)
{
   return detail::WriterHashEnd(h);
}

// The hash (detail::WriterHashSeed and the like) mixes the words a copy of the name
// reads anyway: for 8 bytes or more the words at 0, 8, ... and the last 8 bytes (overlapping
// the word before); for 4 to 7 the first and the last 4 bytes; for fewer the first, middle and
// last byte. Each word lies inside the name, and with the length they give back the text.
// The short name's word (fewer than 8 bytes), read at p.
inline uint64 ShortWord(const uint8 * p, uint32 length)
{
   if (length >= 4) return ReadLE32(p) | ((uint64) ReadLE32(p + length - 4) << 32);
   if (length == 0) return 0;
   return p[0] | ((uint32) p[length / 2] << 8) | ((uint32) p[length - 1] << 16);
}

// The hash of the length bytes at p.
uint32 NameHash(const uint8 * p, uint32 length)
{
   uint64 h = HashSeed(length);
   if (length < 8) return HashEnd(MixWord(h, ShortWord(p, length)));
   h = MixWord(h, ReadLE64(p));  // as CopyName reads them: the first word even when it is the last
   for (uint32 i = 8; length - i > 8; i += 8) h = MixWord(h, ReadLE64(p + i));
   return HashEnd(MixWord(h, ReadLE64(p + length - 8)));
}

// Copies the length bytes at from to to (neither overlapping the other), one pass that also
// tells whether a NUL was among them (*zeros not 0) and, when Hashed, returns NameHash of them.
template <bool Hashed> inline uint32 CopyName(uint8 * to, const uint8 * from, uint32 length, uint64 & zeros)
{
   uint64 h = HashSeed(length);
   if (length >= 8)
   {
      // Word by word, the last word overlapping the one before: every byte of the text is
      // read once or twice and never one beyond it.
      const uint64 first = ReadLE64(from);
      uint64 z = ZeroByteMask(first);
      if (Hashed) h = MixWord(h, first);
      WriteLE64(to, first);
      for (uint32 i = 8; length - i > 8; i += 8)
      {
         const uint64 word = ReadLE64(from + i);
         z |= ZeroByteMask(word);
         if (Hashed) h = MixWord(h, word);
         WriteLE64(to + i, word);
      }
      const uint64 last = ReadLE64(from + length - 8);
      z |= ZeroByteMask(last);
      WriteLE64(to + length - 8, last);
      zeros = z;
      return Hashed ? HashEnd(MixWord(h, last)) : 0;
   }
   uint64 word = 0;
   if (length >= 4)
   {
      const uint32 a = ReadLE32(from);
      const uint32 b = ReadLE32(from + length - 4);
      WriteLE32(to, a);
      WriteLE32(to + length - 4, b);
      word = a | ((uint64) b << 32);
      zeros = ZeroByteMask(word);
   }
   else if (length > 0)
   {
      const uint8 a = from[0], b = from[length / 2], c = from[length - 1];
      to[0] = a;
      to[length / 2] = b;
      to[length - 1] = c;
      word = a | ((uint32) b << 8) | ((uint32) c << 16);
      zeros = (a == 0) || (b == 0) || (c == 0);
   }
   else zeros = 0;
   return Hashed ? HashEnd(MixWord(h, word)) : 0;
}

// Whether the length bytes at a and at b are the same, compared a word at a time from both ends.
inline bool SameText(const uint8 * a, const uint8 * b, uint32 length)
{
   if (length >= 8)
   {
      if ((ReadLE64(a) != ReadLE64(b)) || (ReadLE64(a + length - 8) != ReadLE64(b + length - 8))) return false;
      // The words between, without a call: the lean passes stay leaf functions.
      for (uint32 i = 8; length - i > 8; i += 8)
         if (ReadLE64(a + i) != ReadLE64(b + i)) return false;
      return true;
   }
   return ShortWord(a, length) == ShortWord(b, length);
}

}  // namespace

NORVEX_WRITER_INLINE inline uint8 * MessageWriter::OpenNewEntry(
   Level & level, uint8 * p, uint32 length, uint32 typeCode, uint32 blockBytes, uint32 count)
{
   const uint32 at = (uint32) (p - _bytes);
   const uint32 header = 13 + length;
   level.numEntries++;
   level.fieldEntry = at;
   level.fieldCount = count;
   _numBytes = at + header + blockBytes;
   WriteLE32(p, length + 1);
   p[4 + length] = 0;
   WriteLE32(p + 5 + length, typeCode);
   WriteLE32(p + 9 + length, blockBytes);
   if (count == 0) return p + header;
   WriteLE32(p + header, count);
   return p + header + 4;
}

// Names of 8 to 16 bytes (most names) are two words, the second overlapping the first: the
// lean passes have a straight path for them (MidLength) and a general one, a call of its own,
// so that neither needs more registers than a leaf function has.
template <bool MidLength> NORVEX_WRITER_INLINE inline uint32 CopyNameOf(
   uint8 * to, const uint8 * text, uint32 length, uint64 & zeros, bool hashed)
{
   if (!MidLength) return hashed ? CopyName<true>(to, text, length, zeros) : CopyName<false>(to, text, length, zeros);
   const uint64 first = ReadLE64(text);
   const uint64 last = ReadLE64(text + length - 8);
   WriteLE64(to, first);
   WriteLE64(to + length - 8, last);
   zeros = ZeroByteMask(first) | ZeroByteMask(last);
   return hashed ? HashEnd(MixWord(MixWord(HashSeed(length), first), last)) : 0;
}

template <bool MidLength> NORVEX_WRITER_INLINE inline bool SameTextOf(const uint8 * a, const uint8 * b, uint32 length)
{
   if (!MidLength) return SameText(a, b, length);
   return (ReadLE64(a) == ReadLE64(b)) && (ReadLE64(a + length - 8) == ReadLE64(b + length - 8));
}

template <bool MidLength> NORVEX_WRITER_INLINE inline uint8 * MessageWriter::DistinctEntry(
   MessageFieldName name, uint32 typeCode, uint32 blockBytes, uint32 count)
{
   // The name is copied behind the bytes first (nothing counts it until the entry opens), then
   // compared with the open field's, whose values are appended: the only name looked for.
   const uint32 length = name.GetLength();
   const uint32 at = _numBytes;
   if ((uint64) _capacity - at < (uint64) 13 + length + blockBytes) return nullptr;
   uint8 * p = _bytes + at;
   uint64 zeros = 0;
   CopyNameOf<MidLength>(p + 4, reinterpret_cast<const uint8 *>(name.GetText()), length, zeros, false);
   if ((zeros != 0) && name.MayHoldNul()) return nullptr;  // the general path refuses it
   Level & level = *_top;
   if (level.numEntries > 0)
   {
      const uint8 * open = _bytes + level.fieldEntry;
      if ((ReadLE32(open) == length + 1) && SameTextOf<MidLength>(open + 4, p + 4, length)) return nullptr;
   }
   return OpenNewEntry(level, p, length, typeCode, blockBytes, count);
}

template <bool MidLength> NORVEX_WRITER_INLINE inline uint8 * MessageWriter::HashedEntry(
   MessageFieldName name, uint32 typeCode, uint32 blockBytes, uint32 count)
{
   Level & level = *_top;
   const uint32 length = name.GetLength();
   const uint32 at = _numBytes;
   if ((uint64) _capacity - at < (uint64) 13 + length + blockBytes) return nullptr;
   if (level.numEntries >= level.nameLimit) return nullptr;  // no room for one more in the table
   uint8 * p = _bytes + at;
   uint64 zeros = 0;
   const uint32 hash =
      CopyNameOf<MidLength>(p + 4, reinterpret_cast<const uint8 *>(name.GetText()), length, zeros, true);
   if ((zeros != 0) && name.MayHoldNul()) return nullptr;  // the general path refuses it
   // One probe finds the name (the open field's too: the general path appends or refuses) or
   // the slot it goes in.
   const uint32 mask = level.slotCapacity - 1;
   uint64 * slots = level.slots;
   const uint64 epochBits = level.epochBits;
   const uint32 tag = hash & SLOT_TAG_MASK;
   uint32 position = hash >> level.slotShift;
   for (uint64 slot = slots[position];; slot = slots[position])
   {
      const uint32 slotTag = SlotTag(slot, epochBits);
      if (slotTag > SLOT_TAG_MASK) break;  // empty
      if (slotTag == tag)
      {
         const uint8 * other = _bytes + (uint32) slot;
         if ((ReadLE32(other) == length + 1) && SameTextOf<MidLength>(other + 4, p + 4, length)) return nullptr;
      }
      position = (position + 1) & mask;
   }
   slots[position] = SlotOf(epochBits, hash, at);
   return OpenNewEntry(level, p, length, typeCode, blockBytes, count);
}

uint8 * MessageWriter::NewDistinctEntry(MessageFieldName name, uint32 typeCode, uint32 blockBytes, uint32 count)
{
   if (name.GetLength() - 8 > 8) return NewDistinctEntryAny(name, typeCode, blockBytes, count);
   return DistinctEntry<true>(name, typeCode, blockBytes, count);
}

uint8 * MessageWriter::NewDistinctEntryAny(MessageFieldName name, uint32 typeCode, uint32 blockBytes, uint32 count)
{
   return DistinctEntry<false>(name, typeCode, blockBytes, count);
}

uint8 * MessageWriter::NewHashedEntry(MessageFieldName name, uint32 typeCode, uint32 blockBytes, uint32 count)
{
   if (name.GetLength() - 8 > 8) return NewHashedEntryAny(name, typeCode, blockBytes, count);
   return HashedEntry<true>(name, typeCode, blockBytes, count);
}

uint8 * MessageWriter::NewHashedEntryAny(MessageFieldName name, uint32 typeCode, uint32 blockBytes, uint32 count)
{
   return HashedEntry<false>(name, typeCode, blockBytes, count);
}

bool MessageWriter::IsRawTypeCode(uint32 typeCode)
{
   return ClassOf(typeCode) == CLASS_RAW;
}

MessageWriter::MessageWriter()
   : _bytes(nullptr), _block(nullptr), _numBytes(0), _capacity(0), _levels(nullptr), _top(&_idle),
     _frameStart(NO_OFFSET), _lastMessage(NO_OFFSET), _lastMessageSize(0)
{
   memset(&_idle, 0, sizeof(_idle));
   _idle.nameFilter = ~0ULL;
   _idle.mode = MODE_FILTER;
   _idle.endWork = 1;
}

MessageWriter::~MessageWriter()
{
   if (_levels != nullptr)
   {
      for (uint32 i = 0; i < LEVEL_COUNT; i++) delete[] _levels[i].slots;
      delete[] _levels;
   }
   delete[] _block;
}

uint64 MessageWriter::GetScratchBytes() const
{
   uint64 bytes = _capacity;
   if (_levels != nullptr)
   {
      bytes += LEVEL_COUNT * sizeof(Level);
      for (uint32 i = 0; i < LEVEL_COUNT; i++) bytes += (uint64) _levels[i].slotCapacity * sizeof(uint64);
   }
   return bytes;
}

status_t MessageWriter::GetLastMessage(const uint8 ** bytes, uint32 * numBytes) const
{
   if (_lastMessage == NO_OFFSET) return B_ERROR;
   *bytes = _bytes + _lastMessage;
   *numBytes = _lastMessageSize;
   return B_NO_ERROR;
}

static const uint32 AREA_ALIGNMENT = 64;

status_t MessageWriter::Reserve(uint64 extra)
{
   if (extra <= (uint64) (_capacity - _numBytes)) return B_NO_ERROR;
   const uint64 needed = (uint64) _numBytes + extra;
   if (needed > 0xFFFFFFFFu) return B_ERROR;  // offsets and size words are 32 bits
   uint64 wanted = (uint64) _capacity * 2;
   if (wanted < MIN_AREA) wanted = MIN_AREA;
   if (wanted < needed) wanted = needed;
   if (wanted > 0xFFFFFFFFu) wanted = 0xFFFFFFFFu;
   // The area starts on a cache line: where a heap block happened to fall moved a small
   // message's time by a quarter, as its entries straddled lines or not.
   uint8 * block = new (std::nothrow) uint8[(size_t) wanted + AREA_ALIGNMENT - 1];
   if (block == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("message/MessageWriter");
      return B_ERROR;
   }
   uint8 * fresh = block + ((AREA_ALIGNMENT - ((uintptr_t) block % AREA_ALIGNMENT)) % AREA_ALIGNMENT);
   if (_numBytes > 0) memcpy(fresh, _bytes, _numBytes);
   delete[] _block;
   _block = block;
   _bytes = fresh;
   _capacity = (uint32) wanted;
   return B_NO_ERROR;
}

status_t MessageWriter::StartFrame(uint32 what, uint32 encoding)
{
   return Start(what, true, encoding);
}

status_t MessageWriter::Start(uint32 what, bool frame, uint32 encoding)
{
   if (_top != &_idle) return B_ERROR;
   if (_levels == nullptr)
   {
      _levels = new (std::nothrow) Level[LEVEL_COUNT];
      if (_levels == nullptr)
      {
         NORVEX_OUT_OF_MEMORY("message/MessageWriter");
         return B_ERROR;
      }
      for (uint32 i = 0; i < LEVEL_COUNT; i++)
      {
         _levels[i].slots = nullptr;
         _levels[i].slotCapacity = 0;
         _levels[i].nameLimit = 0;
         _levels[i].slotShift = 31;  // (no table yet: never probed)
         _levels[i].epochBits = 0;
         _levels[i].depth = i;
      }
   }
   if (Reserve(frame ? 20 : 12) != B_NO_ERROR) return B_ERROR;
   if (frame)
   {
      _frameStart = _numBytes;
      WriteLE32(_bytes + _numBytes, 0);
      WriteLE32(_bytes + _numBytes + 4, encoding);
      _numBytes += 8;
   }
   else _frameStart = NO_OFFSET;

   OpenOutermost(what);
   return B_NO_ERROR;
}

void MessageWriter::FieldGrew(Level & level)
{
   const uint32 data = FieldData(level);
   WriteLE32(_bytes + data - 4, _numBytes - data);
   const uint8 * entry = _bytes + level.fieldEntry;
   const TypeClass typeClass = ClassOf(ReadLE32(entry + 4 + ReadLE32(entry)));
   if ((typeClass == CLASS_STRING) || (typeClass == CLASS_RAW)) WriteLE32(_bytes + data, level.fieldCount);
}

bool MessageWriter::FindName(
   const Level & level, const char * text, uint32 length, uint32 hash, uint32 & typeCode) const
{
   const uint8 * name = reinterpret_cast<const uint8 *>(text);
   if (level.mode == MODE_HASHED)
   {
      const uint32 mask = level.slotCapacity - 1;
      for (uint32 position = hash >> level.slotShift;; position = (position + 1) & mask)
      {
         const uint64 slot = level.slots[position];
         const uint32 slotTag = SlotTag(slot, level.epochBits);
         if (slotTag > SLOT_TAG_MASK) return false;  // empty
         if (slotTag != (hash & SLOT_TAG_MASK)) continue;
         const uint8 * entry = _bytes + (uint32) slot;
         const uint32 nameSize = ReadLE32(entry);
         if ((nameSize == length + 1) && SameText(entry + 4, name, length))
         {
            typeCode = ReadLE32(entry + 4 + nameSize);
            return true;
         }
      }
   }
   if ((level.nameFilter & FilterBit(text, length)) == 0) return false;
   const uint8 * entry = _bytes + level.start + 12;
   for (uint32 i = 0; i < level.numEntries; i++)
   {
      const uint32 nameSize = ReadLE32(entry);
      const uint8 * typeAt = entry + 4 + nameSize;
      if ((nameSize == length + 1) && SameText(entry + 4, name, length))
      {
         typeCode = ReadLE32(typeAt);
         return true;
      }
      entry = typeAt + 8 + ReadLE32(typeAt + 4);
   }
   return false;
}

// The shift that takes a hash to a slot of a table of capacity slots (a power of 2): the
// hash's top bits, which every bit of the name reaches.
inline uint32 ShiftFor(uint64 capacity)
{
   uint32 shift = 32;
   for (uint64 c = capacity; c > 1; c /= 2) shift--;
   return shift;
}

void MessageWriter::HashAllNames(Level & level)
{
   // A new epoch empties every slot; after 255 of them the slots are cleared, so that no slot
   // of an old message carries the epoch again.
   uint64 epoch = (level.epochBits >> 56) + 1;
   if (epoch > 255)
   {
      memset(level.slots, 0, (size_t) level.slotCapacity * sizeof(uint64));
      epoch = 1;
   }
   level.epochBits = epoch << 56;
   const uint32 mask = level.slotCapacity - 1;
   const uint8 * entry = _bytes + level.start + 12;
   for (uint32 i = 0; i < level.numEntries; i++)
   {
      const uint32 nameSize = ReadLE32(entry);
      const uint32 h = NameHash(entry + 4, nameSize - 1);
      uint32 position = h >> level.slotShift;
      while (SlotTag(level.slots[position], level.epochBits) <= SLOT_TAG_MASK) position = (position + 1) & mask;
      level.slots[position] = SlotOf(level.epochBits, h, (uint32) (entry - _bytes));
      entry += 12 + nameSize + ReadLE32(entry + 8 + nameSize);
   }
}

status_t MessageWriter::GrowTable(Level & level, uint32 numNames)
{
   uint64 capacity = (level.slotCapacity > 32) ? level.slotCapacity : 32;
   while (capacity - (capacity / 4) < numNames) capacity *= 2;  // at most three quarters full
   if (capacity > level.slotCapacity)
   {
      uint64 * fresh = (capacity <= 0x80000000u) ? new (std::nothrow) uint64[(size_t) capacity] : nullptr;
      if (fresh == nullptr)
      {
         NORVEX_OUT_OF_MEMORY("message/MessageWriter");
         return B_ERROR;
      }
      memset(fresh, 0, (size_t) capacity * sizeof(uint64));
      delete[] level.slots;
      level.slots = fresh;
      level.slotCapacity = (uint32) capacity;
      level.slotShift = ShiftFor(capacity);
      if (level.mode == MODE_HASHED) HashAllNames(level);  // the slots move to the new table
   }
   level.nameLimit = (uint32) (capacity - (capacity / 4));
   return B_NO_ERROR;
}

status_t MessageWriter::AddName(Level & level, uint32 entryOffset, uint32 length, uint32 hash)
{
   if ((level.mode == MODE_FILTER) && (level.numEntries < SMALL_LEVEL_NAMES))
   {
      level.nameFilter |= FilterBit((const char *) _bytes + entryOffset + 4, length);
      return B_NO_ERROR;
   }

   // The message holds (or now outgrows) the most names the filter serves: every name of it
   // goes into the table.
   if (((level.mode != MODE_HASHED) || (level.numEntries >= level.nameLimit)) &&
      (GrowTable(level, level.numEntries + 1) != B_NO_ERROR))
      return B_ERROR;
   if (level.mode != MODE_HASHED)
   {
      HashAllNames(level);
      level.mode = MODE_HASHED;
      level.nameFilter = ~0ULL;
      hash = NameHash(_bytes + entryOffset + 4, length);
   }
   const uint32 mask = level.slotCapacity - 1;
   uint32 position = hash >> level.slotShift;
   while (SlotTag(level.slots[position], level.epochBits) <= SLOT_TAG_MASK) position = (position + 1) & mask;
   level.slots[position] = SlotOf(level.epochBits, hash, entryOffset);
   return B_NO_ERROR;
}

status_t MessageWriter::OpenField(
   MessageFieldName name, uint32 typeCode, uint32 valueBytes, bool * optFound, uint32 * optFoundTypeCode)
{
   if (_top == &_idle) return B_ERROR;
   Level & level = *_top;
   const char * text = name.GetText();
   const uint32 length = name.GetLength();
   if (level.numEntries > 0)
   {
      // The open field (the last entry) takes more values of its own type.
      const uint8 * open = _bytes + level.fieldEntry;
      const uint32 openNameSize = ReadLE32(open);
      if ((openNameSize == length + 1) && SameText(open + 4, reinterpret_cast<const uint8 *>(text), length))
      {
         if (ReadLE32(open + 4 + openNameSize) != typeCode) return B_ERROR;
         return Reserve(valueBytes);
      }
   }

   const TypeClass typeClass = ClassOf(typeCode);
   const bool hasCount = (typeClass == CLASS_STRING) || (typeClass == CLASS_RAW);
   const uint64 header = 13 + (uint64) length;
   if (Reserve(header + (hasCount ? 4 : 0) + valueBytes) != B_NO_ERROR) return B_ERROR;

   // The entry goes in behind the bytes first, uncounted: the name check hashes the name
   // there, and the entry counts only once its name is in the check.
   const uint32 at = _numBytes;
   uint8 * p = _bytes + at;
   WriteLE32(p, length + 1);
   memcpy(p + 4, text, length);
   p[4 + length] = 0;
   WriteLE32(p + 5 + length, typeCode);
   WriteLE32(p + 9 + length, 0);
   // A NUL inside the name would end it early for the reader, which could then see two fields
   // under one name.
   if ((name.MayHoldNul()) && HoldsNul(p + 4, length)) return B_ERROR;
   if (level.mode != MODE_DISTINCT)  // promised new (the open field's name was handled above)
   {
      const uint32 hash = (level.mode == MODE_HASHED) ? NameHash(p + 4, length) : 0;
      uint32 existingTypeCode = 0;
      if (FindName(level, text, length, hash, existingTypeCode))
      {
         if (optFound != nullptr)
         {
            *optFound = true;
            *optFoundTypeCode = existingTypeCode;
         }
         return B_ERROR;
      }
      if (AddName(level, at, length, hash) != B_NO_ERROR) return B_ERROR;
   }

   level.numEntries++;
   level.fieldEntry = at;
   level.fieldCount = 0;
   _numBytes = at + (uint32) header;
   if (hasCount)
   {
      WriteLE32(_bytes + _numBytes, 0);
      _numBytes += 4;
      FieldGrew(level);
   }
   return B_NO_ERROR;
}

status_t MessageWriter::AddFixedWord(MessageFieldName name, uint32 typeCode, uint64 wire, uint32 size)
{
   uint8 v[8];
   WriteLE64(v, wire);  // the low size bytes, little-endian
   return AddFixed(name, typeCode, v, size);
}

status_t MessageWriter::AddFixed(MessageFieldName name, uint32 typeCode, const uint8 * wire, uint32 size)
{
   if (OpenField(name, typeCode, size) != B_NO_ERROR) return B_ERROR;
   memcpy(_bytes + _numBytes, wire, size);
   _numBytes += size;
   FieldGrew(*_top);
   return B_NO_ERROR;
}

status_t MessageWriter::AddItem(MessageFieldName name, uint32 typeCode, const void * data, uint32 numBytes)
{
   if (numBytes > 0xFFFFFFFFu - 4) return B_ERROR;
   if (OpenField(name, typeCode, 4 + numBytes) != B_NO_ERROR) return B_ERROR;
   WriteLE32(_bytes + _numBytes, numBytes);
   if (numBytes > 0) memcpy(_bytes + _numBytes + 4, data, numBytes);
   _numBytes += 4 + numBytes;
   Level & level = *_top;
   level.fieldCount++;
   FieldGrew(level);
   return B_NO_ERROR;
}

status_t MessageWriter::AddEmptyField(const MessageFieldName & name, uint32 typeCode)
{
   if (ClassOf(typeCode) == CLASS_NEVER) return B_ERROR;
   bool found = false;
   uint32 foundTypeCode = 0;
   if (OpenField(name, typeCode, 0, &found, &foundTypeCode) == B_NO_ERROR) return B_NO_ERROR;
   // As on a Message: the field is there already with that type, and nothing changes.
   return ((found) && (foundTypeCode == typeCode)) ? B_NO_ERROR : B_ERROR;
}

status_t MessageWriter::BeginMessageSlow(MessageFieldName name, uint32 what)
{
   // The new message would be too deep (or there is none to nest it in).
   if ((_top == &_idle) || (_top->depth >= MESSAGE_MAX_NESTING_DEPTH)) return B_ERROR;
   if (OpenField(name, TYPE_MESSAGE, 16) != B_NO_ERROR) return B_ERROR;
   uint8 * item = _bytes + _numBytes;
   _numBytes += 16;  // the parent field's size word is written when the nested message ends
   PushLevel(item, what, FieldData(*_top));
   return B_NO_ERROR;
}

}  // namespace norvex
