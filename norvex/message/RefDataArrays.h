// The field arrays that hold counted references: byte buffers (and any other flattenable
// objects), nested messages, and in-process tags.
//
// An item of these arrays is the reference object itself (a Ref<FlatCountable>, Ref<Message>
// or Ref<RefCountable>): adding one adds a counted reference, and a clone shares the referenced
// objects. FlatCountableRefDataArray<R> writes, after an optional count word, each referenced
// object behind its own byte-count word. A null reference carries no value and is left out of
// the flattened form altogether, by FlattenedSize and Flatten alike (and by the count word), so
// that the two always agree. Reading takes nested messages and byte buffers from the shared
// pools. Tags are never flattened and cannot be read from bytes.
//
// Threads: one owner, no lock (see AbstractDataArray). The referenced objects are shared and
// follow their own rules.
#ifndef NORVEX_MESSAGE_REFDATAARRAYS_H
#define NORVEX_MESSAGE_REFDATAARRAYS_H

#include "norvex/message/FixedSizeDataArray.h"
#include "norvex/message/Message.h"
#include "norvex/util/ByteBuffer.h"

namespace norvex {

template <class R> class FlatCountableRefDataArray : public FixedSizeDataArray<R> {
public:
   explicit FlatCountableRefDataArray(uint32 typeCode) : _typeCode(typeCode) {}
   ~FlatCountableRefDataArray() override {}

   uint32 TypeCode() const override { return _typeCode; }

   // Per non-null item 4 + its flattened size, plus 4 for the count word when
   // ShouldWriteNumItems is true.
   uint32 FlattenedSize() const override;

   // The count word of non-null items (when ShouldWriteNumItems is true), then per non-null
   // item: uint32 byte count and the object's flattened bytes.
   void Flatten(uint8 * buffer) const override;

   // The referenced object's flattened size; 0 for a null reference or an index out of range.
   uint32 GetItemSize(uint32 index) const override;
   bool ElementsAreFixedSize() const override { return false; }

   // Whether the flattened form starts with a count word.
   virtual bool ShouldWriteNumItems() const { return true; }

protected:
   uint32 _typeCode;
};

// Items of any type code without a class of its own (TYPE_RAW among them). Read back, every
// item is a plain ByteBuffer from the buffer pool, whatever class wrote it.
class ByteBufferDataArray : public FlatCountableRefDataArray<Ref<FlatCountable>> {
public:
   explicit ByteBufferDataArray(uint32 typeCode) : FlatCountableRefDataArray<Ref<FlatCountable>>(typeCode) {}

   // Empties the array, then reads the count word and that many items. -1 when a word is
   // missing, a byte count is larger than the bytes that remain, or no pooled buffer can be
   // had; the items read so far remain. Bytes after the last item are ignored.
   [[nodiscard]] status_t Unflatten(const uint8 * buffer, uint32 numBytes) override;

   AbstractDataArray * Clone() const override;

   // One line per item: "    i. [flattenedSize=n] [b0 b1 ... b9 ...]" (at most ten bytes in
   // hex), or "[NULL]" for a null reference.
   void PrintToStream(bool recurse, int32 indentLevel) const override;
};

// Nested messages; no count word: the items follow one another to the end of the block.
class MessageDataArray : public FlatCountableRefDataArray<Ref<Message>> {
public:
   MessageDataArray() : FlatCountableRefDataArray<Ref<Message>>(TYPE_MESSAGE) {}

   // Empties the array, then reads nested messages (each from the message pool) until the
   // block ends. -1 when a byte count is missing or larger than the bytes that remain, a nested
   // message is rejected, or memory runs out; the messages read so far remain. An empty block
   // gives an empty array.
   [[nodiscard]] status_t Unflatten(const uint8 * buffer, uint32 numBytes) override;

   AbstractDataArray * Clone() const override;

   // One line per item with the nested message's what code, size and field count, followed
   // (when recurse is true) by the nested message itself, three blanks deeper.
   void PrintToStream(bool recurse, int32 indentLevel) const override;

   bool ShouldWriteNumItems() const override { return false; }

   // The layout Flatten writes, each nested message sized as it is written rather than before.
   void Flatten(uint8 * buffer) const override { (void) FlattenAndSize(buffer); }
   uint32 FlattenAndSize(uint8 * buffer) const override;
   uint32 FlattenEntry(uint8 * buffer) const override;
   uint32 FlattenedEntrySize() const override;

   // Keeps the first nested message when this array holds the only reference to it and it
   // came from the message pool: the next Unflatten reads its first message into it instead
   // of sending it back to the pool and taking one out again, and releases it if unused.
   bool ClearForRefill() override;
   void DropKept() override { _kept.Reset(); }

   // Takes the block of one nested message into the array's one nested message when that is
   // the message ClearForRefill would keep (the only reference, from the message pool), which
   // is where Unflatten would have read it.
   bool RefillInPlace(const uint8 * buffer, uint32 numBytes, status_t & result) override;

private:
   // Whether the message at ref is one ClearForRefill keeps for the next read.
   static bool IsReusable(const Ref<Message> & ref);

   // The message ClearForRefill kept; null at every other time.
   Ref<Message> _kept;
};

// In-process tags: references to any counted object, never flattened.
class TagDataArray : public FixedSizeDataArray<Ref<RefCountable>> {
public:
   uint32 TypeCode() const override { return TYPE_TAG; }
   uint32 FlattenedSize() const override { return 0; }

   // Never called by Message (IsFlattenable is false): reports an assertion failure and
   // writes nothing.
   void Flatten(uint8 * buffer) const override;

   // Empties the array and returns -1: tags cannot be read from bytes.
   [[nodiscard]] status_t Unflatten(const uint8 * buffer, uint32 numBytes) override;

   AbstractDataArray * Clone() const override;
   bool IsFlattenable() const override { return false; }

   // One line per item: "    i. address" of the referenced object (a null address for none).
   void PrintToStream(bool recurse, int32 indentLevel) const override;
};

}  // namespace norvex

#endif
