// Lookup and insertion with a hash computed once (HashOf, GetWithHash, PutWithHash, and
// PutNewWithHash after a miss) act as Get and Put do: across growth, on present keys, in order,
// and with the same out-of-memory result.
#include "norvex/util/Hashtable.h"

#include "support/CaptureStdout.h"
#include "support/FailingAllocator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace norvex;
using testsupport::ScopedAllocationFailure;

namespace {

TEST(HashtableWithHash, ActsAsGetAndPutThroughGrowthAndReplacement)
{
   Hashtable<String, int> viaHash, plain;
   for (int i = 0; i < 200; i++)
   {
      const String key = String("/host") << (i % 50) << "/node" << i;
      const uint32 h = viaHash.HashOf(key);
      EXPECT_EQ(CStringHashFunc(key.Cstr()), h);
      EXPECT_EQ(NULL, viaHash.GetWithHash(key, h));
      // Half the keys go in as known-absent ones, which skips the second lookup.
      ASSERT_EQ(B_NO_ERROR, (i % 2) ? viaHash.PutWithHash(key, h, i) : viaHash.PutNewWithHash(key, h, i));
      ASSERT_EQ(B_NO_ERROR, plain.Put(key, i));
   }
   // Replacing keeps the place.
   const String first("/host0/node0");
   ASSERT_EQ(B_NO_ERROR, viaHash.PutWithHash(first, viaHash.HashOf(first), -1));
   ASSERT_EQ(B_NO_ERROR, plain.Put(first, -1));

   ASSERT_EQ(plain.GetNumItems(), viaHash.GetNumItems());
   HashtableIterator<String, int> a = viaHash.GetIterator(), b = plain.GetIterator();
   for (uint32 i = 0; i < plain.GetNumItems(); i++)
   {
      const String * ka = a.GetNextKey();
      const String * kb = b.GetNextKey();
      ASSERT_TRUE((ka != NULL) && (kb != NULL));
      EXPECT_EQ(*kb, *ka);
      EXPECT_EQ(*b.GetNextValue(), *a.GetNextValue());
      int * found = viaHash.GetWithHash(*ka, viaHash.HashOf(*ka));
      ASSERT_NE(nullptr, found);
      EXPECT_EQ(*plain.Get(*kb), *found);
   }
}

TEST(HashtableWithHash, OutOfMemoryLeavesTheTableAsItWas)
{
   Hashtable<String, int> t;
   const String key("key");
   const std::string printed = testsupport::CapturedStdout([&] {
      ScopedAllocationFailure fail(1);  // the first bucket array
      EXPECT_EQ(B_ERROR, t.PutWithHash(key, t.HashOf(key), 1));
   });
   EXPECT_NE(std::string::npos, printed.find("ERROR--OUT OF MEMORY!  (util/Hashtable:")) << printed;
   EXPECT_EQ(0u, t.GetNumItems());
   EXPECT_EQ(NULL, t.GetWithHash(key, t.HashOf(key)));
   ASSERT_EQ(B_NO_ERROR, t.PutWithHash(key, t.HashOf(key), 2));
   EXPECT_EQ(2, *t.Get(key));

   // A new key that needs a chained entry: 0 and 11 share a bucket of the 11.
   Hashtable<int32, int> chained;
   ASSERT_EQ(B_NO_ERROR, chained.PutNewWithHash(0, chained.HashOf(0), 0));
   const std::string printed2 = testsupport::CapturedStdout([&] {
      ScopedAllocationFailure fail(1);
      EXPECT_EQ(B_ERROR, chained.PutNewWithHash(11, chained.HashOf(11), 11));
   });
   EXPECT_NE(std::string::npos, printed2.find("ERROR--OUT OF MEMORY!  (util/Hashtable:")) << printed2;
   EXPECT_EQ(1u, chained.GetNumItems());
   EXPECT_FALSE(chained.ContainsKey(11));
   EXPECT_EQ(0, *chained.Get(0));
}

}  // namespace
