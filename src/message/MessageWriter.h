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
// The names of a message are checked pairwise while it has few (up to 16), then in a hash table
// kept per nesting level: linear in the number of fields, and nothing is allocated per field
// once the area and the tables have grown to the sizes a caller needs.
//
// A refused call (any -1) leaves the bytes and the writer's state exactly as they were, so a
// caller may go on or Clear. The area grows by doubling and is kept by Clear.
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

#include "norvex/message/MessageFieldName.h"
#include "norvex/support/Flattenable.h"
#include "norvex/support/TypeCodes.h"
#include "norvex/support/Types.h"
#include "norvex/util/String.h"

namespace norvex {

class MessageWriter {
public:
   // Empty, nothing allocated until the first message.
   MessageWriter();
   ~MessageWriter();

   // Drops every byte and any message in progress; the area is kept for the next messages.
   void Clear();

   // Starts a message with the what code behind the bytes already written (a writer may hold
   // several messages one after another). -1 while a message is in progress.
   status_t StartMessage(uint32 what);

   // As StartMessage, preceded by a frame header carrying encoding; Finish writes the body length.
   status_t StartFrame(uint32 what, uint32 encoding);

   // Completes the message (and its frame) begun by StartMessage or StartFrame. -1 when none is
   // in progress or a nested message is still open.
   status_t Finish();

   // Whether a message is in progress; its nesting level (0: the outermost message).
   bool IsWriting() const { return _numLevels > 0; }
   uint32 GetNestingLevel() const { return (_numLevels > 0) ? _numLevels - 1 : 0; }

   // ---- Fields of the innermost open message ----
   // Each appends one value to the field name (creating it as the last field when the name is
   // new). -1 when no message is in progress, or as the file comment says.
   status_t AddBool(const MessageFieldName & name, bool value);
   status_t AddInt8(const MessageFieldName & name, int8 value);
   status_t AddInt16(const MessageFieldName & name, int16 value);
   status_t AddInt32(const MessageFieldName & name, int32 value);
   status_t AddInt64(const MessageFieldName & name, int64 value);
   status_t AddFloat(const MessageFieldName & name, float value);
   status_t AddDouble(const MessageFieldName & name, double value);
   status_t AddPoint(const MessageFieldName & name, const Point & value);
   status_t AddRect(const MessageFieldName & name, const Rect & value);

   // The text up to its NUL (null: the empty text).
   status_t AddString(const MessageFieldName & name, const char * value);
   // The String's text and its NUL, all Length() bytes, as the string field writes it.
   status_t AddString(const MessageFieldName & name, const String & value);

   // One item of numBytes bytes (data may be null only with 0) in a field of a type kept in
   // byte buffers: TYPE_RAW or any code without a class of its own. -1 for other codes.
   status_t AddData(const MessageFieldName & name, uint32 typeCode, const void * data, uint32 numBytes);

   // A field with no values, of any type that is flattened. The name already present with
   // that type: nothing changes, 0.
   status_t AddEmptyField(const MessageFieldName & name, uint32 typeCode);

   // Opens a nested message with the what code as the next value of the TYPE_MESSAGE field
   // name; the calls that follow fill it until EndMessage. -1 when the nested message would
   // be deeper than MESSAGE_MAX_NESTING_DEPTH.
   status_t BeginMessage(const MessageFieldName & name, uint32 what = 0);

   // Closes the innermost nested message. -1 when only the outermost message is open.
   status_t EndMessage();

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

   // One name of an open message: where its text lies in the bytes, its length, its field's
   // type, and (once its message is hashed) its hash and its slot in the table.
   struct NameRecord {
      uint32 offset;
      uint32 length;
      uint32 typeCode;
      uint32 hash;
      uint32 slot;
   };

   // An open message and its open field. The Level of each nesting level is kept from one
   // message to the next, with its names table (used once a message has more than
   // SMALL_LEVEL_NAMES names), which a message empties as it closes by clearing the slots of
   // its own names: each level's table is all empty while no message there is hashed.
   struct Level {
      uint32 start;            // offset of the message's version word
      uint32 itemSizeOffset;   // the size word of its item in the parent's field (nested only)
      uint32 numEntries;
      uint32 firstName;        // its names in _names: [firstName, the next level's firstName)
      bool hashed;             // its names are in the table too
      uint64 nameFilter;       // one bit per name seen, for the pairwise check
      bool hasField;           // whether the message has an open field yet, and if so:
      bool fieldHasCount;      // its data block begins with a count word (strings, raw items)
      uint32 fieldTypeCode;
      uint32 fieldName;        // its index in _names
      uint32 fieldData;        // offset of its data block
      uint32 fieldCount;       // its values so far (the count word of strings and raw items)
      uint64 * slots;          // (hash << 32) | (name index + 1); 0 is empty
      uint32 slotCapacity;
   };

   enum { SMALL_LEVEL_NAMES = 16 };

   status_t Start(uint32 what, bool frame, uint32 encoding);
   // Makes room for extra more bytes (the area keeps its bytes). -1 on out of memory (reported)
   // or past 4 GiB in all.
   status_t Reserve(uint64 extra);
   // Opens the field name of the type in the innermost message, or finds it open already, with
   // valueBytes more bytes reserved behind it. -1 as the file comment says, nothing changed.
   status_t OpenField(const MessageFieldName & name, uint32 typeCode, uint32 valueBytes);
   // After the open field's data grew: its size word (and count word) are brought up to date.
   void FieldGrew(Level & level);
   // Whether the innermost message has the name; its index in _names then goes to index.
   bool FindName(const Level & level, const char * text, uint32 length, uint32 hash, uint32 & index) const;
   // Puts the record at _names[_numNames] into the level's check and counts it; -1 (nothing
   // counted) on out of memory.
   status_t AddName(Level & level);
   status_t GrowTable(Level & level, uint32 numNames);
   void InsertHashed(Level & level, uint32 index);
   // Appends one item (a size word and numBytes bytes) to the field name of the type.
   status_t AddItem(const MessageFieldName & name, uint32 typeCode, const void * data, uint32 numBytes);
   // Fills in the message's entry count and empties its names out of the check.
   void CloseLevel(Level & level, uint32 numNamesOfLevel);

   uint8 * _bytes;
   uint32 _numBytes;
   uint32 _capacity;

   Level * _levels;             // MESSAGE_MAX_NESTING_DEPTH + 1 of them, made at the first Start
   uint32 _numLevels;
   NameRecord * _names;
   uint32 _numNames;
   uint32 _nameCapacity;

   uint32 _frameStart;          // offset of the frame header, or NO_FRAME
   uint32 _lastMessage;         // offset and size of the last finished message, or none
   uint32 _lastMessageSize;
};

}  // namespace norvex

#endif
