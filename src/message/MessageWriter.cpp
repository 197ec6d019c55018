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
#include "norvex/message/MessageWriter.h"

#include <new>
#include <string.h>

#include "norvex/log/SysLog.h"
#include "norvex/message/Message.h"

namespace norvex {

namespace {

const uint32 NO_OFFSET = 0xFFFFFFFFu;
const uint32 LEVEL_COUNT = MESSAGE_MAX_NESTING_DEPTH + 1;
const uint32 MIN_AREA = 256;

enum TypeClass { CLASS_NEVER, CLASS_FIXED, CLASS_STRING, CLASS_MESSAGE, CLASS_RAW };

TypeClass ClassOf(uint32 typeCode)
{
   switch (typeCode)
   {
      case TYPE_BOOL: case TYPE_INT8: case TYPE_INT16: case TYPE_INT32: case TYPE_INT64:
      case TYPE_FLOAT: case TYPE_DOUBLE: case TYPE_POINT: case TYPE_RECT:
         return CLASS_FIXED;
      case TYPE_STRING: return CLASS_STRING;
      case TYPE_MESSAGE: return CLASS_MESSAGE;
      case TYPE_POINTER: case TYPE_TAG: case TYPE_ANY: return CLASS_NEVER;
      default: return CLASS_RAW;
   }
}

// The bit of the pairwise check's filter for a name: two names with different bits differ.
inline uint64 FilterBit(const char * text, uint32 length)
{
   const uint32 mix = (length > 0) ? (length * 7 + (uint8) text[0] + (uint8) text[length - 1] * 3) : 0;
   return 1ULL << (mix & 63);
}

inline uint32 HashText(const char * text, uint32 length)
{
   uint32 measured;
   return HashMessageFieldNameText(reinterpret_cast<const uint8 *>(text), length, measured);
}

}  // namespace

MessageWriter::MessageWriter()
   : _bytes(NULL), _numBytes(0), _capacity(0), _levels(NULL), _numLevels(0), _names(NULL), _numNames(0), _nameCapacity(0),
     _frameStart(NO_OFFSET), _lastMessage(NO_OFFSET), _lastMessageSize(0)
{
}

MessageWriter::~MessageWriter()
{
   if (_levels != NULL)
   {
      for (uint32 i = 0; i < LEVEL_COUNT; i++) delete [] _levels[i].slots;
      delete [] _levels;
   }
   delete [] _names;
   delete [] _bytes;
}

void MessageWriter::Clear()
{
   // Messages left open leave their tables empty for the next ones.
   for (uint32 i = _numLevels; i > 0; i--) CloseLevel(_levels[i - 1], (i < _numLevels) ? _levels[i].firstName : _numNames);
   _numBytes = 0;
   _numLevels = 0;
   _numNames = 0;
   _frameStart = NO_OFFSET;
   _lastMessage = NO_OFFSET;
   _lastMessageSize = 0;
}

uint64 MessageWriter::GetScratchBytes() const
{
   uint64 bytes = (uint64) _capacity + (uint64) _nameCapacity * sizeof(NameRecord);
   if (_levels != NULL)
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
   if (fresh == NULL)
   {
      NORVEX_OUT_OF_MEMORY("message/MessageWriter");
      return B_ERROR;
   }
   if (_numBytes > 0) memcpy(fresh, _bytes, _numBytes);
   delete [] _bytes;
   _bytes = fresh;
   _capacity = (uint32) wanted;
   return B_NO_ERROR;
}

status_t MessageWriter::StartMessage(uint32 what)
{
   return Start(what, false, 0);
}

status_t MessageWriter::StartFrame(uint32 what, uint32 encoding)
{
   return Start(what, true, encoding);
}

status_t MessageWriter::Start(uint32 what, bool frame, uint32 encoding)
{
   if (_numLevels > 0) return B_ERROR;
   if (_levels == NULL)
   {
      _levels = new (std::nothrow) Level[LEVEL_COUNT];
      if (_levels == NULL)
      {
         NORVEX_OUT_OF_MEMORY("message/MessageWriter");
         return B_ERROR;
      }
      for (uint32 i = 0; i < LEVEL_COUNT; i++)
      {
         _levels[i].slots = NULL;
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

   Level & level = _levels[0];
   level.start = _numBytes;
   level.itemSizeOffset = NO_OFFSET;
   WriteLE32(_bytes + _numBytes, MESSAGE_FORMAT_VERSION);
   WriteLE32(_bytes + _numBytes + 4, what);
   WriteLE32(_bytes + _numBytes + 8, 0);
   _numBytes += 12;
   level.numEntries = 0;
   level.firstName = 0;
   _numNames = 0;
   level.hashed = false;
   level.nameFilter = 0;
   level.hasField = false;
   _numLevels = 1;
   return B_NO_ERROR;
}

void MessageWriter::CloseLevel(Level & level, uint32 end)
{
   WriteLE32(_bytes + level.start + 8, level.numEntries);
   if (level.hashed)
   {
      for (uint32 i = level.firstName; i < end; i++) level.slots[_names[i].slot] = 0;
      level.hashed = false;
   }
}

status_t MessageWriter::Finish()
{
   if (_numLevels != 1) return B_ERROR;
   Level & level = _levels[0];
   CloseLevel(level, _numNames);
   _numNames = 0;
   if (_frameStart != NO_OFFSET) WriteLE32(_bytes + _frameStart, _numBytes - (_frameStart + 8));
   _lastMessage = level.start;
   _lastMessageSize = _numBytes - level.start;
   _numLevels = 0;
   return B_NO_ERROR;
}

void MessageWriter::FieldGrew(Level & level)
{
   WriteLE32(_bytes + level.fieldData - 4, _numBytes - level.fieldData);
   if (level.fieldHasCount) WriteLE32(_bytes + level.fieldData, level.fieldCount);
}

bool MessageWriter::FindName(const Level & level, const char * text, uint32 length, uint32 hash, uint32 & index) const
{
   if (level.hashed)
   {
      const uint32 mask = level.slotCapacity - 1;
      for (uint32 position = hash & mask;; position = (position + 1) & mask)
      {
         const uint64 slot = level.slots[position];
         if (slot == 0) return false;
         if ((uint32) (slot >> 32) != hash) continue;
         const uint32 i = (uint32) slot - 1;
         const NameRecord & r = _names[i];
         if ((r.length == length) && (memcmp(_bytes + r.offset, text, length) == 0))
         {
            index = i;
            return true;
         }
      }
   }
   if ((level.nameFilter & FilterBit(text, length)) == 0) return false;
   for (uint32 i = level.firstName; i < _numNames; i++)
   {
      const NameRecord & r = _names[i];
      if ((r.length == length) && (memcmp(_bytes + r.offset, text, length) == 0))
      {
         index = i;
         return true;
      }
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

status_t MessageWriter::GrowTable(Level & level, uint32 numNames)
{
   // At most three quarters full.
   uint64 capacity = 32;
   while (capacity - (capacity / 4) < numNames) capacity *= 2;
   if (capacity <= level.slotCapacity) return B_NO_ERROR;
   uint64 * fresh = (capacity <= 0x80000000u) ? new (std::nothrow) uint64[(size_t) capacity] : NULL;
   if (fresh == NULL)
   {
      NORVEX_OUT_OF_MEMORY("message/MessageWriter");
      return B_ERROR;
   }
   memset(fresh, 0, (size_t) capacity * sizeof(uint64));
   delete [] level.slots;
   level.slots = fresh;
   level.slotCapacity = (uint32) capacity;
   if (level.hashed) for (uint32 i = level.firstName; i < _numNames; i++) InsertHashed(level, i);
   return B_NO_ERROR;
}

status_t MessageWriter::AddName(Level & level)
{
   const uint32 count = _numNames - level.firstName;
   NameRecord & r = _names[_numNames];
   if ((!level.hashed) && (count >= SMALL_LEVEL_NAMES))
   {
      // The message outgrows the pairwise check: its names move into the table.
      if (GrowTable(level, count + 1) != B_NO_ERROR) return B_ERROR;
      for (uint32 i = level.firstName; i < _numNames; i++)
      {
         _names[i].hash = HashText((const char *) _bytes + _names[i].offset, _names[i].length);
         InsertHashed(level, i);
      }
      level.hashed = true;
   }
   if (level.hashed)
   {
      if (GrowTable(level, count + 1) != B_NO_ERROR) return B_ERROR;
      r.hash = HashText((const char *) _bytes + r.offset, r.length);
      InsertHashed(level, _numNames);
   }
   else level.nameFilter |= FilterBit((const char *) _bytes + r.offset, r.length);
   _numNames++;
   return B_NO_ERROR;
}

status_t MessageWriter::OpenField(const MessageFieldName & name, uint32 typeCode, uint32 valueBytes)
{
   if (_numLevels == 0) return B_ERROR;
   Level & level = _levels[_numLevels - 1];
   const char * text = name.GetText();
   const uint32 length = name.GetLength();
   if (level.hasField)
   {
      const NameRecord & open = _names[level.fieldName];
      if ((open.length == length) && (memcmp(_bytes + open.offset, text, length) == 0))
      {
         if (level.fieldTypeCode != typeCode) return B_ERROR;
         return Reserve(valueBytes);
      }
   }

   // A new field, the last entry of the message. A NUL inside the name would end it early for
   // the reader, which could then see two fields under one name.
   if ((name.MayHoldNul()) && (memchr(text, 0, length) != NULL)) return B_ERROR;
   const uint32 hash = level.hashed ? HashText(text, length) : 0;
   uint32 existing;
   if (FindName(level, text, length, hash, existing)) return B_ERROR;

   const TypeClass typeClass = ClassOf(typeCode);
   const uint64 entryBytes = 4 + (uint64) length + 1 + 8 + (((typeClass == CLASS_STRING) || (typeClass == CLASS_RAW)) ? 4 : 0);
   if (Reserve(entryBytes + valueBytes) != B_NO_ERROR) return B_ERROR;
   if (_numNames == _nameCapacity)
   {
      uint64 wanted = (_nameCapacity < 16) ? 16 : (uint64) _nameCapacity * 2;
      if (wanted > 0xFFFFFFFFu) wanted = 0xFFFFFFFFu;
      NameRecord * fresh = (wanted > _nameCapacity) ? new (std::nothrow) NameRecord[(size_t) wanted] : NULL;
      if (fresh == NULL)
      {
         NORVEX_OUT_OF_MEMORY("message/MessageWriter");
         return B_ERROR;
      }
      if (_numNames > 0) memcpy(fresh, _names, _numNames * sizeof(NameRecord));
      delete [] _names;
      _names = fresh;
      _nameCapacity = (uint32) wanted;
   }
   // The entry goes in behind the bytes first (the name check reads the name from there), and
   // counts only once the name is in the check.
   uint8 * p = _bytes + _numBytes;
   WriteLE32(p, length + 1);
   memcpy(p + 4, text, length);
   p[4 + length] = 0;
   WriteLE32(p + 5 + length, typeCode);
   WriteLE32(p + 9 + length, 0);
   NameRecord & r = _names[_numNames];
   r.offset = _numBytes + 4;
   r.length = length;
   r.hash = hash;
   r.typeCode = typeCode;
   const uint32 index = _numNames;
   if (AddName(level) != B_NO_ERROR) return B_ERROR;
   _numBytes += 13 + length;
   level.hasField = true;
   level.fieldHasCount = (typeClass == CLASS_STRING) || (typeClass == CLASS_RAW);
   level.fieldTypeCode = typeCode;
   level.fieldName = index;
   level.fieldData = _numBytes;
   level.fieldCount = 0;
   if (level.fieldHasCount)
   {
      WriteLE32(_bytes + _numBytes, 0);
      _numBytes += 4;
      FieldGrew(level);
   }
   level.numEntries++;
   return B_NO_ERROR;
}

status_t MessageWriter::AddBool(const MessageFieldName & name, bool value)
{
   if (OpenField(name, TYPE_BOOL, 1) != B_NO_ERROR) return B_ERROR;
   _bytes[_numBytes++] = value ? 1 : 0;
   FieldGrew(_levels[_numLevels - 1]);
   return B_NO_ERROR;
}

status_t MessageWriter::AddInt8(const MessageFieldName & name, int8 value)
{
   if (OpenField(name, TYPE_INT8, 1) != B_NO_ERROR) return B_ERROR;
   _bytes[_numBytes++] = (uint8) value;
   FieldGrew(_levels[_numLevels - 1]);
   return B_NO_ERROR;
}

status_t MessageWriter::AddInt16(const MessageFieldName & name, int16 value)
{
   if (OpenField(name, TYPE_INT16, 2) != B_NO_ERROR) return B_ERROR;
   WriteLEInt16(_bytes + _numBytes, value);
   _numBytes += 2;
   FieldGrew(_levels[_numLevels - 1]);
   return B_NO_ERROR;
}

status_t MessageWriter::AddInt32(const MessageFieldName & name, int32 value)
{
   if (OpenField(name, TYPE_INT32, 4) != B_NO_ERROR) return B_ERROR;
   WriteLEInt32(_bytes + _numBytes, value);
   _numBytes += 4;
   FieldGrew(_levels[_numLevels - 1]);
   return B_NO_ERROR;
}

status_t MessageWriter::AddInt64(const MessageFieldName & name, int64 value)
{
   if (OpenField(name, TYPE_INT64, 8) != B_NO_ERROR) return B_ERROR;
   WriteLEInt64(_bytes + _numBytes, value);
   _numBytes += 8;
   FieldGrew(_levels[_numLevels - 1]);
   return B_NO_ERROR;
}

status_t MessageWriter::AddFloat(const MessageFieldName & name, float value)
{
   if (OpenField(name, TYPE_FLOAT, 4) != B_NO_ERROR) return B_ERROR;
   WriteLEFloat(_bytes + _numBytes, value);
   _numBytes += 4;
   FieldGrew(_levels[_numLevels - 1]);
   return B_NO_ERROR;
}

status_t MessageWriter::AddDouble(const MessageFieldName & name, double value)
{
   if (OpenField(name, TYPE_DOUBLE, 8) != B_NO_ERROR) return B_ERROR;
   WriteLEDouble(_bytes + _numBytes, value);
   _numBytes += 8;
   FieldGrew(_levels[_numLevels - 1]);
   return B_NO_ERROR;
}

status_t MessageWriter::AddPoint(const MessageFieldName & name, const Point & value)
{
   if (OpenField(name, TYPE_POINT, 8) != B_NO_ERROR) return B_ERROR;
   WriteLEFloat(_bytes + _numBytes, value.x());
   WriteLEFloat(_bytes + _numBytes + 4, value.y());
   _numBytes += 8;
   FieldGrew(_levels[_numLevels - 1]);
   return B_NO_ERROR;
}

status_t MessageWriter::AddRect(const MessageFieldName & name, const Rect & value)
{
   if (OpenField(name, TYPE_RECT, 16) != B_NO_ERROR) return B_ERROR;
   WriteLEFloat(_bytes + _numBytes, value.left());
   WriteLEFloat(_bytes + _numBytes + 4, value.top());
   WriteLEFloat(_bytes + _numBytes + 8, value.right());
   WriteLEFloat(_bytes + _numBytes + 12, value.bottom());
   _numBytes += 16;
   FieldGrew(_levels[_numLevels - 1]);
   return B_NO_ERROR;
}

status_t MessageWriter::AddString(const MessageFieldName & name, const char * value)
{
   if (value == NULL) value = "";
   return AddItem(name, TYPE_STRING, value, (uint32) strlen(value) + 1);
}

status_t MessageWriter::AddString(const MessageFieldName & name, const String & value)
{
   if (value.Length() == 0xFFFFFFFFu) return B_ERROR;
   return AddItem(name, TYPE_STRING, value.Cstr(), value.Length() + 1);  // the text and its NUL
}

status_t MessageWriter::AddData(const MessageFieldName & name, uint32 typeCode, const void * data, uint32 numBytes)
{
   if (ClassOf(typeCode) != CLASS_RAW) return B_ERROR;
   if ((data == NULL) && (numBytes > 0)) return B_ERROR;
   return AddItem(name, typeCode, data, numBytes);
}

status_t MessageWriter::AddItem(const MessageFieldName & name, uint32 typeCode, const void * data, uint32 numBytes)
{
   if (numBytes > 0xFFFFFFFFu - 4) return B_ERROR;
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
   if ((_numLevels == 0) || (ClassOf(typeCode) == CLASS_NEVER)) return B_ERROR;
   const Level & level = _levels[_numLevels - 1];
   const char * text = name.GetText();
   const uint32 length = name.GetLength();
   uint32 existing;
   if ((!name.MayHoldNul()) || (memchr(text, 0, length) == NULL))
   {
      if (FindName(level, text, length, level.hashed ? HashText(text, length) : 0, existing))
      {
         // As on a Message: the field is there already, and nothing changes.
         return (_names[existing].typeCode == typeCode) ? B_NO_ERROR : B_ERROR;
      }
   }
   return OpenField(name, typeCode, 0);
}

status_t MessageWriter::BeginMessage(const MessageFieldName & name, uint32 what)
{
   if (_numLevels > MESSAGE_MAX_NESTING_DEPTH) return B_ERROR;  // the new message would be too deep
   if (OpenField(name, TYPE_MESSAGE, 16) != B_NO_ERROR) return B_ERROR;
   Level & child = _levels[_numLevels];
   child.itemSizeOffset = _numBytes;
   child.start = _numBytes + 4;
   uint8 * p = _bytes + _numBytes;
   WriteLE32(p, 12);
   WriteLE32(p + 4, MESSAGE_FORMAT_VERSION);
   WriteLE32(p + 8, what);
   WriteLE32(p + 12, 0);
   _numBytes += 16;
   child.numEntries = 0;
   child.firstName = _numNames;
   child.hashed = false;
   child.nameFilter = 0;
   child.hasField = false;
   _numLevels++;
   FieldGrew(_levels[_numLevels - 2]);
   return B_NO_ERROR;
}

status_t MessageWriter::EndMessage()
{
   if (_numLevels < 2) return B_ERROR;
   Level & child = _levels[_numLevels - 1];
   CloseLevel(child, _numNames);
   _numNames = child.firstName;
   WriteLE32(_bytes + child.itemSizeOffset, _numBytes - child.start);
   _numLevels--;
   FieldGrew(_levels[_numLevels - 1]);
   return B_NO_ERROR;
}

}  // namespace norvex
