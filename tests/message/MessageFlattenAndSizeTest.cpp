// FlattenAndSize writes what Flatten writes, no byte more, and returns FlattenedSize(), also
// for nested messages sized while they are written and fields left out of the bytes.
#include "norvex/message/Message.h"

#include <gtest/gtest.h>

#include <vector>

using namespace norvex;

namespace {

Ref<Message> Nested(uint32 depth)
{
   Ref<Message> m = GetMessageFromPool(depth);
   EXPECT_EQ(B_NO_ERROR, m()->AddInt32("depth", static_cast<int32>(depth)));
   EXPECT_EQ(B_NO_ERROR, m()->AddPointer("skipped", &depth));  // pointers have no bytes
   EXPECT_EQ(B_NO_ERROR, m()->AddString("text", "a nested text of some length"));
   if (depth > 0)
   {
      for (int i = 0; i < 3; i++) EXPECT_EQ(B_NO_ERROR, m()->AddMessage("child", Nested(depth - 1)));
      EXPECT_EQ(B_NO_ERROR, m()->AddMessage("empty", GetMessageFromPool()));
   }
   return m;
}

TEST(MessageFlattenAndSize, WritesExactlyWhatFlattenWritesAndReturnsItsSize)
{
   const Ref<Message> cases[] = {GetMessageFromPool(5), Nested(0), Nested(3)};
   for (const Ref<Message> & msg : cases)
   {
      const uint32 size = msg()->FlattenedSize();
      std::vector<uint8> viaFlatten(size + 16, 0xA5), viaSize(size + 16, 0xA5);
      msg()->Flatten(viaFlatten.data());
      EXPECT_EQ(size, msg()->FlattenAndSize(viaSize.data()));
      EXPECT_EQ(viaFlatten, viaSize);
      for (uint32 i = size; i < size + 16; i++) ASSERT_EQ(0xA5, viaSize[i]) << "written past the end at " << i;

      Message back;
      ASSERT_EQ(B_NO_ERROR, back.Unflatten(viaSize.data(), size));
      EXPECT_EQ(size, back.FlattenedSize());  // the pointer field had no bytes to lose
   }
}

}  // namespace
