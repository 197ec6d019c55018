// MessageWriter: writes a flattened message (message/Message.h gives the grammar) field by
// field straight into a growing byte area, nested messages included, without sizing anything
// first. The bytes are exactly those Message::Flatten writes for a Message holding the same
// fields, with the same values, added in the same order.
//
// Each size and count word is written as a placeholder and filled in when what it measures is
// complete, so the writer keeps only the open messages (one per nesting level) and each one's
// open field, the last one added. Adding a value under the open field's name appends it to
// that field, as Message's Add does. Every other name already in the message is refused (-1):
// its entry is closed and later entries follow it, so the value could not be placed where
// Flatten would put it; AddEmptyField of such a name with its own type changes nothing and
// succeeds, as on a Message. A name of another type, a name holding a NUL byte, the types that
// are never flattened (pointer, tag, TYPE_ANY), and nesting deeper than
// MESSAGE_MAX_NESTING_DEPTH are refused too, so the writer never writes bytes Unflatten refuses.
// The names of a message are checked by a 64-bit filter while it has few (up to 16; a filter
// hit is settled by walking its entries), then in a hash table kept per nesting level (24 bits
// of a name's hash and its entry's offset; text is compared only when those agree): linear in the
// number of fields, and nothing is allocated per field once the area and the tables have grown
// to the sizes a caller needs.
//
// A refused call (any -1) leaves the bytes and the writer's state exactly as they were, so a
// caller may go on or Clear. The area grows by doubling and is kept by Clear.
//
// Speed: the common case, a new name in a message of few names with room in the area, is
// written by a short inline path (for literal names the compiler knows the length); a new name
// in a message of many names (or promised distinct) by one lean call, the name copied, checked
// for a NUL and hashed in one pass, or by BeginMessage inline when it has 8 to 16 bytes (the
// paths of a long answer); everything else goes through the general path in the .cpp. The
// writer's hash is not keyed: a caller writing names a peer chose into one message of many
// names should bound how many it writes, as colliding names make each check walk the others.
//
// A frame (the gateway's 8-byte header, body length and encoding code, little-endian, then the
// flattened message as body) is written the same way, StartFrame instead of StartMessage.
//
// Usage:
//    MessageWriter w;
//    w.StartMessage(RESULT_WHAT);
//    w.BeginMessage("/host/node", 0);    // a nested message in the field "/host/node"
//    w.AddInt32("size", 42);
//    w.EndMessage();
//    w.Finish();                          // w.GetBytes(), w.GetNumBytes(): the message
//
// Threads: a writer belongs to one thread at a time.
#ifndef NORVEX_MESSAGE_MESSAGEWRITER_H
#define NORVEX_MESSAGE_MESSAGEWRITER_H

#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "norvex/message/Message.h"
#include "norvex/message/MessageFieldName.h"
#include "norvex/support/Flattenable.h"
#include "norvex/support/TypeCodes.h"
#include "norvex/support/Types.h"
#include "norvex/util/String.h"

// The short paths are meant to be inlined at every call, where a literal name's length is a
// constant and the copies of name and value become a few moves.
#if defined(__GNUC__)
#define NORVEX_WRITER_INLINE __attribute__((always_inline))
#define NORVEX_WRITER_NOINLINE __attribute__((noinline))
#else
#define NORVEX_WRITER_INLINE
#define NORVEX_WRITER_NOINLINE
#endif

namespace norvex {

namespace detail {

// MessageWriter's own name hash, for its tables only: each word of the name (as the writer's
// copy of it reads them) mixed by one multiply; the high half of the last product is the hash,
// and its top bits, which every bit of every word reaches, pick the slot.
inline uint64 WriterHashSeed(uint32 length)
{
   return length;  // (a constant mixed in would change no bit the multiplies do not reach)
}
inline uint64 WriterMixWord(uint64 h, uint64 word)
{
   return (h ^ word) * 0x9FB21C651E98DF25ULL;
}
inline uint32 WriterHashEnd(uint64 h)
{
   return (uint32) (h >> 32);
}

}  // namespace detail

class MessageWriter {
public:
   // Empty, nothing allocated until the first message.
   MessageWriter();
   ~MessageWriter();

   // Drops every byte and any message in progress; the area is kept for the next messages.
   NORVEX_WRITER_INLINE void Clear()
   {
      if (_top != &_idle) CloseAllLevels();
      _numBytes = 0;
      _frameStart = NO_OFFSET;
      _lastMessage = NO_OFFSET;
      _lastMessageSize = 0;
   }

   // Starts a message with the what code behind the bytes already written (a writer may hold
   // several messages one after another). -1 while a message is in progress.
   NORVEX_WRITER_INLINE status_t StartMessage(uint32 what)
   {
      if ((_top != &_idle) || (_levels == nullptr) || (_capacity - _numBytes < 12)) return Start(what, false, 0);
      _frameStart = NO_OFFSET;
      OpenOutermost(what);
      return B_NO_ERROR;
   }

   // As StartMessage, preceded by a frame header carrying encoding; Finish writes the body length.
   status_t StartFrame(uint32 what, uint32 encoding);

   // Completes the message (and its frame) begun by StartMessage or StartFrame. -1 when none is
   // in progress or a nested message is still open.
   NORVEX_WRITER_INLINE status_t Finish()
   {
      if (_top != _levels) return B_ERROR;
      Level & level = _levels[0];
      WriteLE32(_bytes + level.start + 8, level.numEntries);
      if (_frameStart != NO_OFFSET) WriteLE32(_bytes + _frameStart, _numBytes - (_frameStart + 8));
      _lastMessage = level.start;
      _lastMessageSize = _numBytes - level.start;
      _top = &_idle;
      return B_NO_ERROR;
   }

   // Whether a message is in progress; its nesting level (0: the outermost message).
   bool IsWriting() const { return _top != &_idle; }
   uint32 GetNestingLevel() const { return _top->depth; }

   // ---- Fields of the innermost open message ----
   // Each appends one value to the field name (creating it as the last field when the name is
   // new). -1 when no message is in progress, or as the file comment says. A new name in a
   // message of few names takes a short inline path; every other case the general one.
   [[nodiscard]] NORVEX_WRITER_INLINE status_t AddBool(const MessageFieldName & name, bool value)
   {
      return AddWord<1>(name, TYPE_BOOL, value ? 1 : 0);
   }
   [[nodiscard]] NORVEX_WRITER_INLINE status_t AddInt8(const MessageFieldName & name, int8 value)
   {
      return AddWord<1>(name, TYPE_INT8, (uint8) value);
   }
   [[nodiscard]] NORVEX_WRITER_INLINE status_t AddInt16(const MessageFieldName & name, int16 value)
   {
      return AddWord<2>(name, TYPE_INT16, (uint16) value);
   }
   [[nodiscard]] NORVEX_WRITER_INLINE status_t AddInt32(const MessageFieldName & name, int32 value)
   {
      return AddWord<4>(name, TYPE_INT32, (uint32) value);
   }
   [[nodiscard]] NORVEX_WRITER_INLINE status_t AddInt64(const MessageFieldName & name, int64 value)
   {
      return AddWord<8>(name, TYPE_INT64, (uint64) value);
   }
   [[nodiscard]] NORVEX_WRITER_INLINE status_t AddFloat(const MessageFieldName & name, float value)
   {
      return AddWord<4>(name, TYPE_FLOAT, FloatBits(value));
   }
   [[nodiscard]] NORVEX_WRITER_INLINE status_t AddDouble(const MessageFieldName & name, double value)
   {
      uint64 bits;
      memcpy(&bits, &value, sizeof(bits));
      return AddWord<8>(name, TYPE_DOUBLE, bits);
   }
   [[nodiscard]] NORVEX_WRITER_INLINE status_t AddPoint(const MessageFieldName & name, const Point & value)
   {
      return AddWord<8>(name, TYPE_POINT, FloatBits(value.x()) | ((uint64) FloatBits(value.y()) << 32));
   }
   [[nodiscard]] NORVEX_WRITER_INLINE status_t AddRect(const MessageFieldName & name, const Rect & value)
   {
      uint8 v[16];
      WriteLEFloat(v, value.left());
      WriteLEFloat(v + 4, value.top());
      WriteLEFloat(v + 8, value.right());
      WriteLEFloat(v + 12, value.bottom());
      uint8 * p = NewEntry(name, TYPE_RECT, 16, 0);
      if (p == nullptr) return AddFixed(name, TYPE_RECT, v, 16);
      memcpy(p, v, 16);
      return B_NO_ERROR;
   }

   // The text up to its NUL (null: the empty text).
   [[nodiscard]] NORVEX_WRITER_INLINE status_t AddString(const MessageFieldName & name, const char * value)
   {
      if (value == nullptr) value = "";
      return AddOneItem(name, TYPE_STRING, value, (uint32) strlen(value) + 1);
   }

   // The String's text and its NUL, all Length() bytes, as the string field writes it.
   [[nodiscard]] NORVEX_WRITER_INLINE status_t AddString(const MessageFieldName & name, const String & value)
   {
      if (value.Length() == 0xFFFFFFFFu) return B_ERROR;
      return AddOneItem(name, TYPE_STRING, value.Cstr(), value.Length() + 1);
   }

   // One item of numBytes bytes (data may be null only with 0) in a field of a type kept in
   // byte buffers: TYPE_RAW or any code without a class of its own. -1 for other codes.
   [[nodiscard]] NORVEX_WRITER_INLINE status_t AddData(
      const MessageFieldName & name, uint32 typeCode, const void * data, uint32 numBytes)
   {
      if (!IsRawTypeCode(typeCode)) return B_ERROR;
      if ((data == nullptr) && (numBytes > 0)) return B_ERROR;
      return AddOneItem(name, typeCode, data, numBytes);
   }

   // The caller promises that every name it adds to the innermost message from here on to its
   // end differs from every other name of that message (more values under the open field's
   // name are still appended to it). The writer then checks no name of that message: a new
   // name costs its copy and nothing else, whatever the number of names. A promise broken
   // anyway writes a second entry of the name, which Unflatten merges into the first when the
   // types agree and refuses when they differ. Nested messages opened later are checked as
   // usual unless promised too. -1 when no message is open or the innermost one has fields.
   NORVEX_WRITER_INLINE status_t PromiseDistinctNames()
   {
      if ((_top == &_idle) || (_top->numEntries > 0)) return B_ERROR;
      _top->mode = MODE_DISTINCT;
      _top->nameFilter = ~0ULL;  // its names take the lean call, never the short path
      return B_NO_ERROR;
   }

   // A field with no values, of any type that is flattened. The name already present with
   // that type: nothing changes, 0.
   [[nodiscard]] status_t AddEmptyField(const MessageFieldName & name, uint32 typeCode);

   // Opens a nested message with the what code as the next value of the TYPE_MESSAGE field
   // name; the calls that follow fill it until EndMessage. -1 when the nested message would
   // be deeper than MESSAGE_MAX_NESTING_DEPTH.
   [[nodiscard]] NORVEX_WRITER_INLINE status_t BeginMessage(const MessageFieldName & name, uint32 what = 0)
   {
      // No deeper than MESSAGE_MAX_NESTING_DEPTH: the new message's level is at most that.
      uint8 * p = nullptr;
      if (_top->depth < MESSAGE_MAX_NESTING_DEPTH)
      {
         p = NewSmallEntry(name, TYPE_MESSAGE, 16, 0);
         if (p == nullptr) p = NewMidEntry(name, TYPE_MESSAGE, 16);
         if (p == nullptr) p = NewLargeEntry(name, TYPE_MESSAGE, 16, 0);
      }
      if (p == nullptr) return BeginMessageSlow(name, what);
      PushLevel(p, what, NO_OFFSET);  // a new field, whose data block starts with the item
      return B_NO_ERROR;
   }

   // Closes the innermost nested message. -1 when only the outermost message is open.
   NORVEX_WRITER_INLINE status_t EndMessage()
   {
      Level * child = _top;
      if (child->endWork != 0) return B_ERROR;  // the outermost message, or none (_idle)
      Level * parent = child - 1;
      uint8 * bytes = _bytes;
      const uint32 end = _numBytes;
      const uint32 start = child->start;
      const uint32 numEntries = child->numEntries;
      const uint32 data = child->parentData;
      _top = parent;
      WriteLE32(bytes + start + 8, numEntries);
      WriteLE32(bytes + start - 4, end - start);
      WriteLE32(bytes + data - 4, end - data);
      return B_NO_ERROR;
   }

   // ---- The bytes ----
   // Everything written since the last Clear, valid until the writer next changes. While a
   // message is in progress its size and count words are not all filled in yet.
   const uint8 * GetBytes() const { return _bytes; }
   uint32 GetNumBytes() const { return _numBytes; }

   // The flattened message (without its frame header) that the last Finish completed: 0, or
   // -1 when none was completed since the last Clear.
   status_t GetLastMessage(const uint8 ** bytes, uint32 * numBytes) const;

   // The bytes of storage held beyond the writer object itself.
   uint64 GetScratchBytes() const;

private:
   MessageWriter(const MessageWriter &);
   MessageWriter & operator=(const MessageWriter &);

   // How a message's names are checked: by its filter (few names), by its table (many), or not
   // at all (promised distinct).
   enum { MODE_FILTER, MODE_HASHED, MODE_DISTINCT };

   // An open message and its open field. The Level of each nesting level is kept from one
   // message to the next, with its names table, whose slots count only when they carry the
   // level's epoch: each message hashed at the level takes a new one, so that none is cleared.
   // (The fields the short path stores are apart, so that it stores each on its own; those a
   // new level clears are together.)
   struct Level {
      uint64 nameFilter;  // MODE_FILTER: one bit per name, see FilterBit; all bits in the other modes
      uint32 numEntries;  // its fields, each of its own name; the last one is open
      uint32 mode;  // MODE_FILTER, MODE_HASHED or MODE_DISTINCT
      uint32 endWork;  // not 0 when EndMessage must refuse: depth 0 (and _idle)
      uint32 fieldEntry;  // the open field's entry (its name, type code and size words; FieldData)
      uint32 start;  // offset of the message's version word
      uint32 depth;  // its nesting level, 0 for the outermost message (and _idle)
      uint32 parentData;  // nested: the data block of the parent's field it is a value of
      uint32 fieldCount;  // its values so far (strings and raw items: their count word)
      uint32 slotCapacity;  // a power of 2, or 0
      uint32 slotShift;  // a hash's slot is its top bits: hash >> slotShift
      uint32 nameLimit;  // MODE_HASHED: the most names its table takes (three quarters full)
      uint64 epochBits;  // the epoch of its hashed message (1 to 255) in the top byte
      uint64 * slots;  // see SlotTag; a slot of another epoch is empty
   };

   // The offset of the open field's data block, behind its entry's name and words.
   uint32 FieldData(const Level & level) const { return level.fieldEntry + 12 + ReadLE32(_bytes + level.fieldEntry); }

   // Messages of up to this many names are checked by their filter and, on a hit, by walking
   // their entries; beyond it by hashing.
   enum { SMALL_LEVEL_NAMES = 16 };

   // The bit of a message's filter for a name: names with different bits differ.
   static uint64 FilterBit(const char * text, uint32 length)
   {
      if (length == 0) return 1;
      const uint32 mix = ((length << 24) ^ ((uint32) (uint8) text[0] << 16) ^ ((uint32) (uint8) text[length / 2] << 8) ^
                            (uint8) text[length - 1]) *
         0x9E3779B1u;
      return 1ULL << (mix >> 26);
   }

   static bool IsRawTypeCode(uint32 typeCode);

   // A slot is (epoch << 56) | (the hash's low 24 bits << 32) | the offset of the name's entry.
   // SlotTag of a slot XORed with the level's epochBits gives back the hash's 24 bits when the
   // slot is of the level's epoch, and more than SLOT_TAG_MASK when it is empty.
   enum { SLOT_TAG_MASK = 0xFFFFFF };
   static uint32 SlotTag(uint64 slot, uint64 epochBits) { return (uint32) ((slot ^ epochBits) >> 32); }
   static uint64 SlotOf(uint64 epochBits, uint32 hash, uint32 offset)
   {
      return epochBits | ((uint64) (hash & SLOT_TAG_MASK) << 32) | offset;
   }

   // The short path: a new name (as far as the filter can tell) in a message of few names,
   // with room in the area for it. Writes the entry with a data block of blockBytes, whose
   // count word (when count is not 0) holds count, opens it and returns where the block's
   // values go (behind the count word); null when another path must be taken, nothing changed.
   // Every load comes before the first store: the stores go through byte pointers, after which
   // the compiler would have to load the writer's fields again.
   NORVEX_WRITER_INLINE uint8 * NewSmallEntry(
      const MessageFieldName & name, uint32 typeCode, uint32 blockBytes, uint32 count)
   {
      Level * level = _top;  // when no message is open, _idle: every filter bit set
      const char * text = name.GetText();
      const uint32 length = name.GetLength();
      if ((name.MayHoldNul()) || (length > 0xFFFF)) return nullptr;
      // Every name of the message is in its filter, the open field's too: a name that is not
      // is new, and one that is (even the open field's) takes another path. The other modes
      // have every bit set.
      const uint64 bit = FilterBit(text, length);
      const uint64 filter = level->nameFilter;
      const uint32 numEntries = level->numEntries;
      const uint32 at = _numBytes;
      const uint32 header = 13 + length;
      if (((filter & bit) != 0) || (numEntries >= SMALL_LEVEL_NAMES) || (_capacity - at < header + blockBytes))
         return nullptr;

      uint8 * p = _bytes + at;
      level->nameFilter = filter | bit;
      level->numEntries = numEntries + 1;
      level->fieldEntry = at;
      if (count != 0) level->fieldCount = count;  // only strings and raw items read it
      _numBytes = at + header + blockBytes;
      WriteLE32(p, length + 1);
      memcpy(p + 4, text, length);
      p[4 + length] = 0;
      WriteLE32(p + 5 + length, typeCode);
      WriteLE32(p + 9 + length, blockBytes);
      if (count == 0) return p + header;
      WriteLE32(p + header, count);
      return p + header + 4;
   }

   // NewSmallEntry for a message the short path does not serve, by a call of its own per mode
   // that calls nothing, so that the inline path stays as short as it is: the name is copied,
   // checked for a NUL and (hashed) hashed in one pass, then (hashed) looked for and recorded
   // with one probe. Null when the general path must do it (no message, a message of few
   // names, the open field's name, a name the message has, a NUL, no room in the area or the
   // tables), nothing changed.
   NORVEX_WRITER_INLINE uint8 * NewLargeEntry(
      const MessageFieldName & name, uint32 typeCode, uint32 blockBytes, uint32 count)
   {
      if (_top->mode == MODE_DISTINCT) return NewDistinctEntry(name, typeCode, blockBytes, count);
      if (_top->mode == MODE_HASHED) return NewHashedEntry(name, typeCode, blockBytes, count);
      return nullptr;
   }
   uint8 * NewDistinctEntry(MessageFieldName name, uint32 typeCode, uint32 blockBytes, uint32 count);
   uint8 * NewHashedEntry(MessageFieldName name, uint32 typeCode, uint32 blockBytes, uint32 count);
   // Their paths for names of any length (the calls above serve 8 to 16 bytes themselves).
   NORVEX_WRITER_NOINLINE uint8 * NewDistinctEntryAny(
      MessageFieldName name, uint32 typeCode, uint32 blockBytes, uint32 count);
   NORVEX_WRITER_NOINLINE uint8 * NewHashedEntryAny(
      MessageFieldName name, uint32 typeCode, uint32 blockBytes, uint32 count);
   template <bool MidLength>
   uint8 * DistinctEntry(MessageFieldName name, uint32 typeCode, uint32 blockBytes, uint32 count);
   template <bool MidLength>
   uint8 * HashedEntry(MessageFieldName name, uint32 typeCode, uint32 blockBytes, uint32 count);
   // Their common end: the entry at p (its name copied) written around the name and opened.
   uint8 * OpenNewEntry(Level & level, uint8 * p, uint32 length, uint32 typeCode, uint32 blockBytes, uint32 count);

   // The lean passes inline, for a name of 8 to 16 bytes (two words, the second overlapping
   // the first) in a message of many names (NewHashedMidEntry) or one promised distinct names
   // (NewDistinctMidEntry), an entry without a count word: taken by BeginMessage, whose nested
   // messages under paths make the long answers. Null as NewLargeEntry.
   NORVEX_WRITER_INLINE uint8 * NewMidEntry(const MessageFieldName & name, uint32 typeCode, uint32 blockBytes)
   {
      const uint32 mode = _top->mode;
      if (mode == MODE_DISTINCT) return NewDistinctMidEntry(name, typeCode, blockBytes);
      if (mode == MODE_HASHED) return NewHashedMidEntry(name, typeCode, blockBytes);
      return nullptr;
   }

   // The name's words, when it has 8 to 16 bytes and room in the area for its entry and
   // blockBytes, else false.
   NORVEX_WRITER_INLINE bool MidName(const MessageFieldName & name, uint32 blockBytes, uint64 & first, uint64 & last)
   {
      const uint32 length = name.GetLength();
      if ((length - 8 > 8) || (_capacity - _numBytes < 13 + length + blockBytes)) return false;
      const uint8 * text = reinterpret_cast<const uint8 *>(name.GetText());
      first = ReadLE64(text);
      last = ReadLE64(text + length - 8);
      if (!name.MayHoldNul()) return true;
#if defined(__SSE2__)
      // One compare of both words against zero bytes: fewer instructions than two word masks.
      const __m128i words = _mm_set_epi64x((long long) last, (long long) first);
      return _mm_movemask_epi8(_mm_cmpeq_epi8(words, _mm_setzero_si128())) == 0;
#else
      return (ZeroByteMask(first) | ZeroByteMask(last)) == 0;
#endif
   }

   // Opens the entry of a name of 8 to 16 bytes (its words first and last) at the end of the
   // bytes, of blockBytes with no count word, and returns where the block goes.
   NORVEX_WRITER_INLINE uint8 * OpenMidEntry(
      Level * level, uint32 length, uint64 first, uint64 last, uint32 typeCode, uint32 blockBytes)
   {
      const uint32 at = _numBytes;
      const uint32 header = 13 + length;
      const uint32 numEntries = level->numEntries;
      uint8 * p = _bytes + at;
      WriteLE32(p, length + 1);
      WriteLE64(p + 4, first);
      WriteLE64(p + length - 4, last);
      p[4 + length] = 0;
      WriteLE32(p + 5 + length, typeCode);
      WriteLE32(p + 9 + length, blockBytes);
      level->numEntries = numEntries + 1;  // (after the bytes, as PushLevel says)
      level->fieldEntry = at;
      _numBytes = at + header + blockBytes;
      return p + header;
   }

   NORVEX_WRITER_INLINE uint8 * NewDistinctMidEntry(const MessageFieldName & name, uint32 typeCode, uint32 blockBytes)
   {
      uint64 first, last;
      if (!MidName(name, blockBytes, first, last)) return nullptr;
      Level * level = _top;
      const uint32 length = name.GetLength();
      if (level->numEntries > 0)
      {
         // Only the open field's name is looked for: the general path appends its values.
         const uint8 * open = _bytes + level->fieldEntry;
         if ((ReadLE32(open) == length + 1) && (ReadLE64(open + 4) == first) && (ReadLE64(open + length - 4) == last))
            return nullptr;
      }
      return OpenMidEntry(level, length, first, last, typeCode, blockBytes);
   }

   NORVEX_WRITER_INLINE uint8 * NewHashedMidEntry(const MessageFieldName & name, uint32 typeCode, uint32 blockBytes)
   {
      uint64 first, last;
      Level * level = _top;
      const uint32 numEntries = level->numEntries;
      if ((numEntries >= level->nameLimit) || (!MidName(name, blockBytes, first, last))) return nullptr;
      const uint32 length = name.GetLength();
      const uint32 hash = detail::WriterHashEnd(
         detail::WriterMixWord(detail::WriterMixWord(detail::WriterHashSeed(length), first), last));
      uint64 * slots = level->slots;
      const uint32 mask = level->slotCapacity - 1;
      const uint64 key = SlotOf(level->epochBits, hash, 0);
      uint32 position = hash >> level->slotShift;
      const uint32 at = _numBytes;
      uint8 * p = _bytes + at;
      // The name goes behind the bytes first, uncounted until its entry opens: the words need
      // no register while the table is probed, and a hit compares the copy.
      WriteLE32(p, length + 1);
      WriteLE64(p + 4, first);
      WriteLE64(p + length - 4, last);
      // One probe finds the name (the general path then appends or refuses) or its slot.
      for (;;)
      {
         const uint64 slot = slots[position];
         const uint64 differ = (slot ^ key) >> 32;  // 0: the same tag; above the mask: empty
         if (differ > SLOT_TAG_MASK) break;
         if ((differ == 0) && SameMidName(_bytes + (uint32) slot, p, length)) return nullptr;
         position = (position + 1) & mask;
      }
      p[4 + length] = 0;
      WriteLE32(p + 5 + length, typeCode);
      WriteLE32(p + 9 + length, blockBytes);
      slots[position] = key | at;
      level->numEntries = numEntries + 1;  // (after the bytes, as PushLevel says)
      level->fieldEntry = at;
      _numBytes = at + 13 + length + blockBytes;
      return p + 13 + length;
   }

   // Whether the entries at a and b have the same name of 8 to 16 bytes (length).
   static bool SameMidName(const uint8 * a, const uint8 * b, uint32 length)
   {
      return (ReadLE32(a) == length + 1) && (ReadLE64(a + 4) == ReadLE64(b + 4)) &&
         (ReadLE64(a + length - 4) == ReadLE64(b + length - 4));
   }

   // NewSmallEntry, else NewLargeEntry.
   NORVEX_WRITER_INLINE uint8 * NewEntry(
      const MessageFieldName & name, uint32 typeCode, uint32 blockBytes, uint32 count)
   {
      uint8 * p = NewSmallEntry(name, typeCode, blockBytes, count);
      return (p != nullptr) ? p : NewLargeEntry(name, typeCode, blockBytes, count);
   }

   static uint32 FloatBits(float value)
   {
      uint32 bits;
      memcpy(&bits, &value, sizeof(bits));
      return bits;
   }

   // A value of N (1, 2, 4 or 8) bytes, the low ones of wire, little-endian, by the short path
   // or the general one. The value stays in a register on the short path: the general path
   // (AddFixedWord) is the one that lays it out in memory.
   template <uint32 N>
   NORVEX_WRITER_INLINE status_t AddWord(const MessageFieldName & name, uint32 typeCode, uint64 wire)
   {
      uint8 * p = NewEntry(name, typeCode, N, 0);
      if (p == nullptr) return AddFixedWord(name, typeCode, wire, N);
      if (N == 1) *p = (uint8) wire;
      if (N == 2) WriteLE16(p, (uint16) wire);
      if (N == 4) WriteLE32(p, (uint32) wire);
      if (N == 8) WriteLE64(p, wire);
      return B_NO_ERROR;
   }

   // One string or raw item (its size word and numBytes bytes), by the short path or the
   // general one.
   NORVEX_WRITER_INLINE status_t AddOneItem(
      const MessageFieldName & name, uint32 typeCode, const void * data, uint32 numBytes)
   {
      uint8 * p = (numBytes <= 0xFFFF) ? NewSmallEntry(name, typeCode, 8 + numBytes, 1) : nullptr;
      if ((p == nullptr) && (numBytes <= 0xFFFFFFFFu - 8)) p = NewLargeEntry(name, typeCode, 8 + numBytes, 1);
      if (p == nullptr) return AddItem(name, typeCode, data, numBytes);
      WriteLE32(p, numBytes);
      if (numBytes > 0) memcpy(p + 4, data, numBytes);
      return B_NO_ERROR;
   }

   // Opens the nested message whose item starts at item (its size word, then the header
   // placeholder), as the innermost message; parentData: where the open field's data block of
   // the message it is nested in starts (NO_OFFSET: at item).
   // The item is the last 16 bytes. The bytes are written before the level, so that what the
   // level holds stays known to the compiler for the calls inlined behind (EndMessage).
   NORVEX_WRITER_INLINE void PushLevel(uint8 * item, uint32 what, uint32 parentData)
   {
      Level * child = _top + 1;
      const uint32 itemAt = _numBytes - 16;
      WriteLE32(item, 12);
      WriteLE32(item + 4, MESSAGE_FORMAT_VERSION);
      WriteLE32(item + 8, what);
      WriteLE32(item + 12, 0);
      child->start = itemAt + 4;
      child->parentData = (parentData == NO_OFFSET) ? itemAt : parentData;
      child->numEntries = 0;
      child->mode = MODE_FILTER;
      child->endWork = 0;
      child->nameFilter = 0;
      _top = child;
   }

   // Writes the outermost message's header at the end of the bytes (room for it is there)
   // and opens it.
   NORVEX_WRITER_INLINE void OpenOutermost(uint32 what)
   {
      Level & level = _levels[0];
      const uint32 at = _numBytes;
      uint8 * p = _bytes + at;
      level.start = at;
      level.numEntries = 0;
      level.mode = MODE_FILTER;
      level.endWork = 1;
      level.nameFilter = 0;
      _numBytes = at + 12;
      _top = _levels;
      WriteLE32(p, MESSAGE_FORMAT_VERSION);
      WriteLE32(p + 4, what);
      WriteLE32(p + 8, 0);
   }

   // Closes the open messages.
   void CloseAllLevels()
   {
      _top = &_idle;
   }

   // The general paths.
   status_t Start(uint32 what, bool frame, uint32 encoding);
   // (The name goes by value, in two registers, so that the inline paths never lay it out in
   // memory for a call they rarely make.)
   status_t AddFixed(MessageFieldName name, uint32 typeCode, const uint8 * wire, uint32 size);
   status_t AddFixedWord(MessageFieldName name, uint32 typeCode, uint64 wire, uint32 size);
   status_t AddItem(MessageFieldName name, uint32 typeCode, const void * data, uint32 numBytes);
   status_t BeginMessageSlow(MessageFieldName name, uint32 what);
   // Makes room for extra more bytes (the area keeps its bytes). -1 on out of memory (reported)
   // or past 4 GiB in all.
   status_t Reserve(uint64 extra);
   // Opens the field name of the type in the innermost message, or finds it open already, with
   // valueBytes more bytes reserved behind it. -1 as the file comment says, nothing changed;
   // when that is because an earlier field has the name, *optFound is set and its type code
   // goes to *optFoundTypeCode.
   status_t OpenField(MessageFieldName name, uint32 typeCode, uint32 valueBytes, bool * optFound = nullptr,
      uint32 * optFoundTypeCode = nullptr);
   // After the open field's data grew: its size word (and count word) are brought up to date.
   void FieldGrew(Level & level);
   // Whether the innermost message has the name (hash: its hash, when the message is hashed);
   // its field's type code then goes to typeCode.
   bool FindName(const Level & level, const char * text, uint32 length, uint32 hash, uint32 & typeCode) const;
   // Adds the name of the entry at entryOffset (not yet counted; hash: its hash, when the level
   // is hashed) to the level's check; -1 (nothing changed) on out of memory.
   status_t AddName(Level & level, uint32 entryOffset, uint32 length, uint32 hash);
   // Makes room in the level's table for numNames names of the level (hashed: its slots move).
   status_t GrowTable(Level & level, uint32 numNames);
   // Puts the names of the level's entries into its table, under a new epoch.
   void HashAllNames(Level & level);

   uint8 * _bytes;  // on a cache line, within _block
   uint8 * _block;  // owned: the area's allocation
   uint32 _numBytes;
   uint32 _capacity;

   Level * _levels;  // MESSAGE_MAX_NESTING_DEPTH + 1 of them, made at the first Start
   Level * _top;  // the innermost open message, or _idle
   Level _idle;  // no message open: all its filter bits set, so that the short path refuses at once

   enum { NO_OFFSET = 0xFFFFFFFFu };
   uint32 _frameStart;  // offset of the frame header, or NO_OFFSET
   uint32 _lastMessage;  // offset and size of the last finished message, or none
   uint32 _lastMessageSize;
};

}  // namespace norvex

#endif
