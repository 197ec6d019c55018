// The allocation promise of Message: a new message allocates nothing until its first field,
// whether made on the stack, copied, or taken from a warm pool, and whatever is asked of it
// while it is empty.
#include "norvex/message/Message.h"

#include "tests/support/FailingAllocator.h"

#include <string>

#include <gtest/gtest.h>

using namespace norvex;
using testsupport::CountAllocations;

namespace {

// Everything a reader may ask of a message that has no fields yet.
void QueryEmpty(const Message & msg)
{
   int32 i32;
   const char * text;
   Ref<Message> nested;
   EXPECT_TRUE(msg.IsEmpty());
   EXPECT_EQ(0u, msg.CountNames(TYPE_ANY));
   EXPECT_EQ(0u, msg.CountNames(TYPE_MESSAGE));
   EXPECT_EQ(0u, msg.GetNumValuesInName("count"));
   EXPECT_EQ(nullptr, msg.GetArray("count", TYPE_ANY));
   EXPECT_EQ(B_ERROR, msg.GetInfo("count", nullptr));
   EXPECT_EQ(B_ERROR, msg.FindInt32("count", 0, i32));
   EXPECT_EQ(B_ERROR, msg.FindString("name", 0, &text));
   EXPECT_EQ(B_ERROR, msg.FindMessage("child", 0, nested));
   MessageFieldNameIterator it = msg.GetFieldNameIterator(TYPE_ANY);
   EXPECT_EQ(nullptr, it.GetNextFieldName());
   EXPECT_EQ(12u, msg.FlattenedSize());
   uint8 flat[12];
   msg.Flatten(flat);
}

TEST(MessageAllocation, ANewMessageAllocatesNothingUntilItsFirstField)
{
   const uint64_t allocations = CountAllocations([] {
      Message byDefault;
      Message withWhat(7);
      Message copied(withWhat);
      Message assigned;
      assigned = copied;
      for (const Message * m : {&byDefault, &withWhat, &copied, &assigned}) QueryEmpty(*m);
      EXPECT_EQ(7u, assigned.what);
   });
   EXPECT_EQ(0u, allocations);

   Message msg;
   EXPECT_GT(CountAllocations([&] { ASSERT_EQ(B_NO_ERROR, msg.AddInt32("count", 1)); }), 0u);
}

TEST(MessageAllocation, EmptyMessageBytesUnflattenWithoutTheHeap)
{
   const uint8 bytes[12] = {0x30, 0x30, 0x4D, 0x50, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
   Message msg;
   EXPECT_EQ(0u, CountAllocations([&] { ASSERT_EQ(B_NO_ERROR, msg.Unflatten(bytes, sizeof(bytes))); }));
   EXPECT_EQ(1u, msg.what);
}

TEST(MessageAllocation, AWarmPoolHandsOutMessagesWithoutTheHeap)
{
   {
      Ref<Message> warm = GetMessageFromPool(1);  // makes sure one message is idle
      ASSERT_NE(nullptr, warm());
   }
   const uint64_t allocations = CountAllocations([] {
      for (int i = 0; i < 10; i++)
      {
         Ref<Message> msg = GetMessageFromPool(static_cast<uint32>(i));
         ASSERT_NE(nullptr, msg());
         QueryEmpty(*msg());
      }
   });
   EXPECT_EQ(0u, allocations);
}

}  // namespace

TEST(MessageAllocation, AClaimedEntryCountSizesNothingTheBytesCannotHold)
{
   // 25 bytes: the header claiming 2^24 entries, then one entry of the least size (an empty
   // name, an int8 block of no bytes). Sized by the claim, the field table would take gigabytes.
   const auto word = [](uint32 w) {
      std::string b(4, '\0');
      WriteLE32(&b[0], w);
      return b;
   };
   const std::string body = word(MESSAGE_FORMAT_VERSION) + word(0) + word(1u << 24) + word(1) + std::string(1, '\0') +
      word(TYPE_INT8) + word(0);
   ASSERT_EQ(25u, body.size());
   Message msg;
   testsupport::RefuseAllocationsOver(1024 * 1024);
   const uint64_t before = testsupport::NothrowBytesRequested();
   const status_t result = msg.Unflatten(reinterpret_cast<const uint8 *>(body.data()), (uint32) body.size());
   const uint64_t asked = testsupport::NothrowBytesRequested() - before;
   testsupport::RefuseAllocationsOver(0);
   EXPECT_EQ(B_ERROR, result);  // the second entry is missing
   EXPECT_LT(asked, 64u * 1024);
}
