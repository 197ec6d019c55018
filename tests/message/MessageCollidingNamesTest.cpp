// Field names built to share one value of the ELF hash do not share a bucket chain in a
// message's field table, however the message is filled; the unkeyed table still chains them all.
#include "norvex/message/Message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/CollidingNames.h"

namespace norvex {

// The test-only reader of a message's field table.
class MessageFieldTableProbe {
public:
   static uint32 LongestChain(const Message & msg) { return msg._entries.GetLongestChainLength(); }
};

}  // namespace norvex

using namespace norvex;

namespace {

using testsupport::ElfCollidingNames;

// At most this many names in one chain: with the keyed hash and the table at most three
// quarters full, a chain this long among 2,048 names would take odds far below one in 10^9.
const uint32 SHORT_CHAIN = 16;

TEST(MessageCollidingNames, TheNamesCollideInTheElfHashAndChainInAnUnkeyedTable)
{
   const std::vector<std::string> names = ElfCollidingNames(11);
   ASSERT_EQ(2048u, names.size());
   Hashtable<String, int> unkeyed;
   for (const std::string & n : names)
   {
      ASSERT_EQ(CStringHashFunc(names[0].c_str()), CStringHashFunc(n.c_str())) << n;
      ASSERT_EQ(B_NO_ERROR, unkeyed.Put(n.c_str(), 0));
   }
   EXPECT_EQ(2048u, unkeyed.GetLongestChainLength());
}

TEST(MessageCollidingNames, FieldsAddedOrReadFromBytesKeepShortChainsAndTheirOrder)
{
   const std::vector<std::string> names = ElfCollidingNames(11);
   Message added(1);
   for (size_t i = 0; i < names.size(); i++)
      ASSERT_EQ(B_NO_ERROR, added.AddInt32(names[i].c_str(), static_cast<int32>(i)));
   EXPECT_LE(MessageFieldTableProbe::LongestChain(added), SHORT_CHAIN);

   std::vector<uint8> bytes(added.FlattenedSize());
   added.Flatten(bytes.data());
   Message read;
   ASSERT_EQ(B_NO_ERROR, read.Unflatten(bytes.data(), static_cast<uint32>(bytes.size())));
   EXPECT_LE(MessageFieldTableProbe::LongestChain(read), SHORT_CHAIN);

   // Nothing else changes: every name is found with its value, in insertion order.
   for (const Message * m : {&added, &read})
   {
      MessageFieldNameIterator it = m->GetFieldNameIterator();
      for (size_t i = 0; i < names.size(); i++)
      {
         const char * name = it.GetNextFieldName();
         ASSERT_NE(nullptr, name);
         EXPECT_EQ(names[i], name);
         int32 value = -1;
         EXPECT_EQ(B_NO_ERROR, m->FindInt32(names[i].c_str(), 0, value));
         EXPECT_EQ(static_cast<int32>(i), value);
      }
      EXPECT_EQ(nullptr, it.GetNextFieldName());
   }
}

}  // namespace
