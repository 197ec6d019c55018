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
// message's entries (they are in the bytes, every size up to date); beyond that, its names are
// recorded in _names (a stack shared by the open messages, a nested message's names behind its
// parent's) and kept in the level's hash table with linear probing, at most three quarters full.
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

}  // namespace

uint8 * MessageWriter::NewLargeEntry(
   Level & level, const MessageFieldName & name, uint32 typeCode, uint32 blockBytes, uint32 count)
{
   const char * text = name.GetText();
   const uint32 length = name.GetLength();
   const uint32 header = 13 + length;
   if ((length > 0xFFFF) || ((uint64) _capacity - _numBytes < (uint64) header + blockBytes)) return nullptr;
   // A hashed message needs room for one more name in its records and its table.
   if ((level.hashed) &&
      ((_numNames >= _nameCapacity) || ((uint64) level.numEntries + 1 > level.slotCapacity - (level.slotCapacity / 4))))
   {
      return nullptr;
   }
   if ((level.numEntries > 0) && (ReadLE32(_bytes + level.fieldEntry) == length + 1) &&
      SameName(_bytes + level.fieldEntry + 4, text, length))
   {
      return nullptr;  // more values for the open field
   }

   uint8 * p = _bytes + _numBytes;
   WriteLE32(p, length + 1);
   uint8 * to = p + 4;
   uint64 zeros = 0;
   if (length >= 8)
   {
      // Word by word, the last word overlapping the one before: every byte of the text is
      // read once or twice and never one beyond it.
      for (uint32 i = 0; length - i > 8; i += 8)
      {
         const uint64 word = ReadLE64(text + i);
         zeros |= ZeroByteMask(word);
         WriteLE64(to + i, word);
      }
      const uint64 last = ReadLE64(text + length - 8);
      zeros |= ZeroByteMask(last);
      WriteLE64(to + length - 8, last);
   }
   else
   {
      for (uint32 i = 0; i < length; i++)
      {
         to[i] = (uint8) text[i];
         zeros |= (to[i] == 0);
      }
   }
   if ((zeros != 0) && name.MayHoldNul()) return nullptr;  // the general path refuses it
   to[length] = 0;
   WriteLE32(p + 5 + length, typeCode);
   WriteLE32(p + 9 + length, blockBytes);
   if (level.hashed)
   {
      // One probe finds the name (the general path then refuses it) or the slot it goes in.
      const uint32 hash = HashMessageFieldName(to, length);
      const uint32 mask = level.slotCapacity - 1;
      uint32 position = hash & mask;
      for (uint64 slot = level.slots[position]; slot != 0; slot = level.slots[position])
      {
         const NameRecord & other = _names[(uint32) slot - 1];
         if (((uint32) (slot >> 32) == hash) && (other.length == length) &&
            SameName(_bytes + other.offset, text, length))
            return nullptr;
         position = (position + 1) & mask;
      }
      NameRecord & r = _names[_numNames];
      r.offset = _numBytes + 4;
      r.length = length;
      r.typeCode = typeCode;
      r.hash = hash;
      r.slot = position;
      level.slots[position] = ((uint64) hash << 32) | (++_numNames);
   }
   level.numEntries++;
   level.fieldEntry = _numBytes;
   level.fieldData = _numBytes + header;
   level.fieldCount = count;
   _numBytes += header + blockBytes;
   if (count == 0) return p + header;
   WriteLE32(p + header, count);
   return p + header + 4;
}

bool MessageWriter::IsRawTypeCode(uint32 typeCode)
{
   return ClassOf(typeCode) == CLASS_RAW;
}

MessageWriter::MessageWriter()
   : _bytes(nullptr), _numBytes(0), _capacity(0), _levels(nullptr), _numLevels(0), _names(nullptr), _numNames(0),
     _nameCapacity(0), _frameStart(NO_OFFSET), _lastMessage(NO_OFFSET), _lastMessageSize(0)
{}

MessageWriter::~MessageWriter()
{
   if (_levels != nullptr)
   {
      for (uint32 i = 0; i < LEVEL_COUNT; i++) delete[] _levels[i].slots;
      delete[] _levels;
   }
   delete[] _names;
   delete[] _bytes;
}

void MessageWriter::CloseAllLevels()
{
   // Messages left open leave their tables empty for the next ones.
   for (uint32 i = _numLevels; i > 0; i--)
      if (_levels[i - 1].hashed) EmptyTable(_levels[i - 1]);
   _numLevels = 0;
}

uint64 MessageWriter::GetScratchBytes() const
{
   uint64 bytes = (uint64) _capacity + (uint64) _nameCapacity * sizeof(NameRecord);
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

status_t MessageWriter::Reserve(uint64 extra)
{
   if (extra <= (uint64) (_capacity - _numBytes)) return B_NO_ERROR;
   const uint64 needed = (uint64) _numBytes + extra;
   if (needed > 0xFFFFFFFFu) return B_ERROR;  // offsets and size words are 32 bits
   uint64 wanted = (uint64) _capacity * 2;
   if (wanted < MIN_AREA) wanted = MIN_AREA;
   if (wanted < needed) wanted = needed;
   if (wanted > 0xFFFFFFFFu) wanted = 0xFFFFFFFFu;
   uint8 * fresh = new (std::nothrow) uint8[(size_t) wanted];
   if (fresh == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("message/MessageWriter");
      return B_ERROR;
   }
   if (_numBytes > 0) memcpy(fresh, _bytes, _numBytes);
   delete[] _bytes;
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
   if (_numLevels > 0) return B_ERROR;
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
   WriteLE32(_bytes + level.fieldData - 4, _numBytes - level.fieldData);
   const uint8 * entry = _bytes + level.fieldEntry;
   const TypeClass typeClass = ClassOf(ReadLE32(entry + 4 + ReadLE32(entry)));
   if ((typeClass == CLASS_STRING) || (typeClass == CLASS_RAW)) WriteLE32(_bytes + level.fieldData, level.fieldCount);
}

uint32 MessageWriter::HashAt(uint32 offset, uint32 length) const
{
   // The name is followed in the area by its NUL, a type code and a size word at least.
   return HashMessageFieldName(_bytes + offset, length);
}

bool MessageWriter::FindName(
   const Level & level, const char * text, uint32 length, uint32 hash, uint32 & typeCode, uint32 & freeSlot) const
{
   if (level.hashed)
   {
      const uint32 mask = level.slotCapacity - 1;
      for (uint32 position = hash & mask;; position = (position + 1) & mask)
      {
         const uint64 slot = level.slots[position];
         if (slot == 0)
         {
            freeSlot = position;  // where the name goes in, unless the table grows first
            return false;
         }
         if ((uint32) (slot >> 32) != hash) continue;
         const NameRecord & r = _names[(uint32) slot - 1];
         if ((r.length == length) && SameName(_bytes + r.offset, text, length))
         {
            typeCode = r.typeCode;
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
      if ((nameSize == length + 1) && SameName(entry + 4, text, length))
      {
         typeCode = ReadLE32(typeAt);
         return true;
      }
      entry = typeAt + 8 + ReadLE32(typeAt + 4);
   }
   return false;
}

void MessageWriter::InsertHashed(Level & level, uint32 index)
{
   const uint32 mask = level.slotCapacity - 1;
   NameRecord & r = _names[index];
   uint32 position = r.hash & mask;
   while (level.slots[position] != 0) position = (position + 1) & mask;
   level.slots[position] = ((uint64) r.hash << 32) | (index + 1);
   r.slot = position;
}

void MessageWriter::EmptyTable(Level & level)
{
   for (uint32 i = level.firstName; i < _numNames; i++) level.slots[_names[i].slot] = 0;
   _numNames = level.firstName;
   level.hashed = false;
   level.fastLimit = SMALL_LEVEL_NAMES;
}

status_t MessageWriter::GrowTable(Level & level, uint32 numNames)
{
   uint64 capacity = 32;
   while (capacity - (capacity / 4) < numNames) capacity *= 2;  // at most three quarters full
   if (capacity <= level.slotCapacity) return B_NO_ERROR;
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
   if (level.hashed)
      for (uint32 i = level.firstName; i < _numNames; i++) InsertHashed(level, i);
   return B_NO_ERROR;
}

status_t MessageWriter::AddName(
   Level & level, uint32 offset, uint32 length, uint32 hash, uint32 typeCode, uint32 freeSlot)
{
   if ((!level.hashed) && (level.numEntries < SMALL_LEVEL_NAMES))
   {
      level.nameFilter |= FilterBit((const char *) _bytes + offset, length);
      return B_NO_ERROR;
   }

   // The message holds (or now outgrows) the most names the filter serves: every name of it
   // goes into _names and the table.
   const uint32 recorded = level.hashed ? _numNames - level.firstName : 0;
   const uint64 needed = (uint64) _numNames + (level.numEntries - recorded) + 1;
   if (needed > _nameCapacity)
   {
      uint64 wanted = (_nameCapacity < 64) ? 64 : (uint64) _nameCapacity * 2;
      if (wanted < needed) wanted = needed;
      NameRecord * fresh = (wanted <= 0xFFFFFFFFu) ? new (std::nothrow) NameRecord[(size_t) wanted] : nullptr;
      if (fresh == nullptr)
      {
         NORVEX_OUT_OF_MEMORY("message/MessageWriter");
         return B_ERROR;
      }
      if (_numNames > 0) memcpy(fresh, _names, _numNames * sizeof(NameRecord));
      delete[] _names;
      _names = fresh;
      _nameCapacity = (uint32) wanted;
   }
   bool placed = level.hashed;  // the probe found the free slot, unless the table now grows
   if ((uint64) level.numEntries + 1 > level.slotCapacity - (level.slotCapacity / 4))
   {
      if (GrowTable(level, level.numEntries + 1) != B_NO_ERROR) return B_ERROR;
      placed = false;
   }
   if (!level.hashed)
   {
      level.firstName = _numNames;
      const uint8 * entry = _bytes + level.start + 12;
      for (uint32 i = 0; i < level.numEntries; i++)
      {
         const uint32 nameSize = ReadLE32(entry);
         NameRecord & r = _names[_numNames];
         r.offset = (uint32) (entry + 4 - _bytes);
         r.length = nameSize - 1;
         r.typeCode = ReadLE32(entry + 4 + nameSize);
         r.hash = HashAt(r.offset, r.length);
         InsertHashed(level, _numNames++);
         entry += 12 + nameSize + ReadLE32(entry + 8 + nameSize);
      }
      level.hashed = true;
      level.fastLimit = 0;
      hash = HashAt(offset, length);
   }
   NameRecord & r = _names[_numNames];
   r.offset = offset;
   r.length = length;
   r.typeCode = typeCode;
   r.hash = hash;
   if (placed)
   {
      level.slots[freeSlot] = ((uint64) hash << 32) | (_numNames + 1);
      r.slot = freeSlot;
      _numNames++;
   }
   else InsertHashed(level, _numNames++);
   return B_NO_ERROR;
}

status_t MessageWriter::OpenField(
   const MessageFieldName & name, uint32 typeCode, uint32 valueBytes, bool * optFound, uint32 * optFoundTypeCode)
{
   if (_numLevels == 0) return B_ERROR;
   Level & level = _levels[_numLevels - 1];
   const char * text = name.GetText();
   const uint32 length = name.GetLength();
   if (level.numEntries > 0)
   {
      // The open field (the last entry) takes more values of its own type.
      const uint8 * open = _bytes + level.fieldEntry;
      const uint32 openNameSize = ReadLE32(open);
      if ((openNameSize == length + 1) && SameName(open + 4, text, length))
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
   uint8 * p = _bytes + _numBytes;
   WriteLE32(p, length + 1);
   memcpy(p + 4, text, length);
   p[4 + length] = 0;
   WriteLE32(p + 5 + length, typeCode);
   WriteLE32(p + 9 + length, 0);
   // A NUL inside the name would end it early for the reader, which could then see two fields
   // under one name.
   if ((name.MayHoldNul()) && HoldsNul(p + 4, length)) return B_ERROR;
   const uint32 hash = level.hashed ? HashAt(_numBytes + 4, length) : 0;
   uint32 existingTypeCode = 0;
   uint32 freeSlot = 0;
   if (level.distinct)
   {
      // Promised new (the open field's name was handled above): nothing to check or record.
   }
   else if ((level.hashed) && (_numNames < _nameCapacity) &&
      ((uint64) level.numEntries + 1 <= level.slotCapacity - (level.slotCapacity / 4)))
   {
      // A message of many names with room for one more in its table and records: one probe
      // finds the name or the slot it goes in.
      const uint32 mask = level.slotCapacity - 1;
      uint32 position = hash & mask;
      while (true)
      {
         const uint64 slot = level.slots[position];
         if (slot == 0) break;
         const NameRecord & other = _names[(uint32) slot - 1];
         if (((uint32) (slot >> 32) == hash) && (other.length == length) &&
            SameName(_bytes + other.offset, text, length))
         {
            if (optFound != nullptr)
            {
               *optFound = true;
               *optFoundTypeCode = other.typeCode;
            }
            return B_ERROR;
         }
         position = (position + 1) & mask;
      }
      NameRecord & r = _names[_numNames];
      r.offset = _numBytes + 4;
      r.length = length;
      r.typeCode = typeCode;
      r.hash = hash;
      r.slot = position;
      level.slots[position] = ((uint64) hash << 32) | (++_numNames);
   }
   else if (FindName(level, text, length, hash, existingTypeCode, freeSlot))
   {
      if (optFound != nullptr)
      {
         *optFound = true;
         *optFoundTypeCode = existingTypeCode;
      }
      return B_ERROR;
   }
   else if (AddName(level, _numBytes + 4, length, hash, typeCode, freeSlot) != B_NO_ERROR) return B_ERROR;

   level.numEntries++;
   level.fieldEntry = _numBytes;
   level.fieldData = _numBytes + (uint32) header;
   level.fieldCount = 0;
   _numBytes += (uint32) header;
   if (hasCount)
   {
      WriteLE32(_bytes + _numBytes, 0);
      _numBytes += 4;
      FieldGrew(level);
   }
   return B_NO_ERROR;
}

status_t MessageWriter::AddFixed(const MessageFieldName & name, uint32 typeCode, const uint8 * wire, uint32 size)
{
   if ((_numLevels > 0) && (_levels[_numLevels - 1].fastLimit == 0))
   {
      uint8 * p = NewLargeEntry(_levels[_numLevels - 1], name, typeCode, size, 0);
      if (p != nullptr)
      {
         memcpy(p, wire, size);
         return B_NO_ERROR;
      }
   }
   if (OpenField(name, typeCode, size) != B_NO_ERROR) return B_ERROR;
   memcpy(_bytes + _numBytes, wire, size);
   _numBytes += size;
   FieldGrew(_levels[_numLevels - 1]);
   return B_NO_ERROR;
}

status_t MessageWriter::AddItem(const MessageFieldName & name, uint32 typeCode, const void * data, uint32 numBytes)
{
   if (numBytes > 0xFFFFFFFFu - 4) return B_ERROR;
   if ((_numLevels > 0) && (_levels[_numLevels - 1].fastLimit == 0) && (numBytes <= 0xFFFFFFFFu - 8))
   {
      uint8 * p = NewLargeEntry(_levels[_numLevels - 1], name, typeCode, 8 + numBytes, 1);
      if (p != nullptr)
      {
         WriteLE32(p, numBytes);
         if (numBytes > 0) memcpy(p + 4, data, numBytes);
         return B_NO_ERROR;
      }
   }
   if (OpenField(name, typeCode, 4 + numBytes) != B_NO_ERROR) return B_ERROR;
   WriteLE32(_bytes + _numBytes, numBytes);
   if (numBytes > 0) memcpy(_bytes + _numBytes + 4, data, numBytes);
   _numBytes += 4 + numBytes;
   Level & level = _levels[_numLevels - 1];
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

status_t MessageWriter::BeginMessageSlow(const MessageFieldName & name, uint32 what)
{
   if (_numLevels > MESSAGE_MAX_NESTING_DEPTH) return B_ERROR;  // the new message would be too deep
   if ((_numLevels > 0) && (_levels[_numLevels - 1].fastLimit == 0))
   {
      uint8 * p = NewLargeEntry(_levels[_numLevels - 1], name, TYPE_MESSAGE, 16, 0);
      if (p != nullptr)
      {
         PushLevel(p, what);
         return B_NO_ERROR;
      }
   }
   if (OpenField(name, TYPE_MESSAGE, 16) != B_NO_ERROR) return B_ERROR;
   uint8 * item = _bytes + _numBytes;
   _numBytes += 16;  // the parent field's size word is written when the nested message ends
   PushLevel(item, what);
   return B_NO_ERROR;
}

}  // namespace norvex
