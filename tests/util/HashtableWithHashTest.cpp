// Lookup and insertion with a hash computed once (HashOf, GetWithHash, PutWithHash, and
// PutNewWithHash after a miss) act as Get and Put do: across growth, on present keys, in order,
// and with the same out-of-memory result; so do the lookup by a matching function and the
// insertion of a key made in place.
#include "norvex/util/Hashtable.h"

#include "tests/support/CaptureStdout.h"
#include "tests/support/FailingAllocator.h"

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
      EXPECT_EQ(nullptr, viaHash.GetWithHash(key, h));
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
      ASSERT_TRUE((ka != nullptr) && (kb != nullptr));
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
   EXPECT_EQ(nullptr, t.GetWithHash(key, t.HashOf(key)));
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

// Keys given as counted bytes, as a reader holds them before it makes a String.
bool SameText(const String & key, const char * text)
{
   return key == String(text);
}

TEST(HashtableWithHash, KeysMadeInPlaceAndFoundByTheirBytesActAsPutAndGet)
{
   Hashtable<String, int> viaBytes, plain;
   for (int i = 0; i < 100; i++)
   {
      const std::string text = "/host" + std::to_string(i % 7) + "/node" + std::to_string(i);
      const uint32 h = viaBytes.HashOf(text.c_str());
      auto matches = [&text](const String & key) { return SameText(key, text.c_str()); };
      EXPECT_EQ(nullptr, viaBytes.GetMatchingWithHash(h, matches));
      ASSERT_EQ(B_NO_ERROR,
         viaBytes.EmplaceNewWithHash(
            h, [&text](String & key) { return key.SetText(text.data(), static_cast<uint32>(text.size())); }, i));
      ASSERT_EQ(B_NO_ERROR, plain.Put(text.c_str(), i));
      int * found = viaBytes.GetMatchingWithHash(h, matches);
      ASSERT_NE(nullptr, found);
      EXPECT_EQ(i, *found);
   }
   HashtableIterator<String, int> a = viaBytes.GetIterator(), b = plain.GetIterator();
   for (const String * k; (k = b.GetNextKey()) != nullptr;)
   {
      EXPECT_EQ(*k, *a.GetNextKey());
      EXPECT_EQ(*plain.Get(*k), *viaBytes.Get(*k));
   }
   EXPECT_EQ(nullptr, a.GetNextKey());
   // A hash that matches but a function that refuses finds nothing.
   EXPECT_EQ(
      nullptr, viaBytes.GetMatchingWithHash(viaBytes.HashOf("/host0/node0"), [](const String &) { return false; }));
}

TEST(HashtableWithHash, AKeyThatCannotBeMadeTakesItsEntryBackOut)
{
   Hashtable<int32, int> t;
   ASSERT_EQ(B_NO_ERROR, t.Put(0, 0));
   // 11 would be chained behind 0; 1 has a bucket of its own. Both refusals leave no trace.
   for (int32 key : {11, 1})
   {
      EXPECT_EQ(B_ERROR,
         t.EmplaceNewWithHash(
            t.HashOf(key), [](int32 &) { return B_ERROR; }, 5));
      EXPECT_FALSE(t.ContainsKey(key));
      EXPECT_EQ(1u, t.GetNumItems());
   }
   ASSERT_EQ(B_NO_ERROR,
      t.EmplaceNewWithHash(
         t.HashOf(11),
         [](int32 & k) {
            k = 11;
            return B_NO_ERROR;
         },
         7));
   EXPECT_EQ(7, *t.Get(11));
   EXPECT_EQ(0, *t.Get(0));
}

TEST(HashtableWithHash, EntriesKeptByAClearAreUsedAgainAndTheRestFreed)
{
   // 0, 11, 22 and 33 share a bucket of the 11: three chained entries, with long keys.
   typedef Hashtable<int32, String> Table;
   Table t;
   const String longText("a value long enough for a heap block of its own");
   for (int32 k : {0, 11, 22, 33}) ASSERT_EQ(B_NO_ERROR, t.Put(k, longText));
   Table::IteratorType it = t.GetIterator();
   {
      Table::SpareEntries spares;
      t.ClearKeepingEntries(spares);
      EXPECT_EQ(0u, t.GetNumItems());
      EXPECT_EQ(nullptr, it.GetNextKey());  // detached, as by Clear
      EXPECT_FALSE(t.ContainsKey(11));
      // Two chained keys again: their entries come from the spares, nothing is allocated.
      EXPECT_EQ(0u, testsupport::CountAllocations([&] {
         for (int32 k : {44, 0, 55})
            ASSERT_EQ(B_NO_ERROR,
               t.EmplaceNewWithHash(
                  t.HashOf(k),
                  [k](int32 & key) {
                     key = k;
                     return B_NO_ERROR;
                  },
                  String(), &spares));
      }));
      EXPECT_EQ((std::vector<int32>{44, 0, 55}), [&] {
         std::vector<int32> keys;
         Table::IteratorType walk = t.GetIterator();
         for (const int32 * k; (k = walk.GetNextKey()) != nullptr;) keys.push_back(*k);
         return keys;
      }());
      for (int32 k : {44, 0, 55}) EXPECT_EQ(0u, t.Get(k)->Length());
   }  // the one spare left is freed here (the sanitizer builds see a leak otherwise)
   ASSERT_EQ(B_NO_ERROR, t.Put(66, longText));
   EXPECT_EQ(4u, t.GetNumItems());
}

}  // namespace
