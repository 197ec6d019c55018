/*
 * Tests Hashtable through its public calls: lookup, iteration order, growth, sorting, moving,
 * copying, and what live iterators return while the table changes under them. Fill and Keys set up
 * a table and read its order back, RemainingKeys and RemainingValues show where an iterator
 * stands, and CountAllocations reveals inner events such as a new bucket array or a chained entry.
 * Several tests depend on the exact bucket counts, so their keys are chosen by remainder. The last
 * part runs random operations against a model made of standard containers, and makes single
 * allocations fail one after another during Put.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "norvex/util/Hashtable.h"
#include "norvex/util/RefCount.h"
#include "norvex/util/String.h"
#include "tests/support/CaptureStdout.h"
#include "tests/support/FailingAllocator.h"

using namespace norvex;
using testsupport::CapturedStdout;
using testsupport::CountAllocations;
using testsupport::ScopedAllocationFailure;

namespace {

// int32 keys hash to themselves, so tests choose which keys share a bucket: with 11 buckets,
// k and k + 11 collide; with 23, k and k + 23.
typedef Hashtable<int32, int32> IntTable;
typedef IntTable::IteratorType IntIterator;

// Reads the iterator to its end, so a second call returns nothing. The value cursor is separate
// and stays where it was, which lets a test check both on one iterator.
std::vector<int32> RemainingKeys(IntIterator & it)
{
   std::vector<int32> keys;
   for (const int32 * k; (k = it.GetNextKey()) != nullptr;) keys.push_back(*k);
   return keys;
}

std::vector<int32> RemainingValues(IntIterator & it)
{
   std::vector<int32> values;
   for (int32 v; it.GetNextValue(v) == B_NO_ERROR;) values.push_back(v);
   return values;
}

// Works on an iterator of its own, so calling it between steps does not disturb the iterators
// under test.
template <class T> std::vector<int32> Keys(const T & table, bool backwards = false)
{
   auto it = table.GetIterator(backwards);
   std::vector<int32> keys;
   for (const int32 * k; (k = it.GetNextKey()) != nullptr;) keys.push_back(*k);
   return keys;
}

// A table holding keys in this order, each with the value key * 10.
void Fill(IntTable & t, const std::vector<int32> & keys)
{
   // A failed ASSERT in a helper ends only the helper; the calling test goes on with a partly
   // filled table.
   for (int32 k : keys) ASSERT_EQ(B_NO_ERROR, t.Put(k, k * 10));
}

// Whether putting key needs a chained entry (its bucket is taken). The key is removed again.
bool Collides(IntTable & t, int32 key)
{
   // The key must be absent, or the Remove below would take out a real entry, and the table must
   // be below its threshold with its buckets already made, as a growth or a first array would also
   // count as one allocation.
   const uint64_t allocations = CountAllocations([&] { EXPECT_EQ(B_NO_ERROR, t.Put(key, 0)); });
   EXPECT_EQ(B_NO_ERROR, t.Remove(key));
   return allocations == 1;
}

const std::regex kOutOfMemoryLine(R"(\[C \d\d/\d\d \d\d:\d\d:\d\d\] ERROR--OUT OF MEMORY!  \(util/Hashtable:\d+\)\n)");

int CompareInts(const int32 & a, const int32 & b, void * cookie)
{
   if (cookie) (*static_cast<int *>(cookie))++;
   return (a < b) ? -1 : ((a > b) ? 1 : 0);
}

// Orders values by their tens only, so 21 and 25 compare equal.
int CompareTens(const int32 & a, const int32 & b, void *)
{
   return CompareInts(a / 10, b / 10, nullptr);
}

}  // namespace

TEST(Hashtable, FreshTableFindsNothingAndAllocatesNothing)
{
   // The whole life of the table and an iterator runs inside the count, so even a bucket array
   // that is freed again would show.
   const uint64_t allocations = CountAllocations([] {
      IntTable t;
      int32 out = 7;
      EXPECT_EQ(0u, t.GetNumItems());
      EXPECT_EQ(nullptr, t.Get(1));
      EXPECT_EQ(B_ERROR, t.Get(1, out));
      EXPECT_FALSE(t.ContainsKey(1));
      EXPECT_EQ(B_ERROR, t.Remove(1));
      EXPECT_EQ(B_ERROR, t.Remove(1, out));
      EXPECT_EQ(B_ERROR, t.MoveToBefore(1, 2));
      EXPECT_EQ(B_ERROR, t.Sort());
      // Failed lookups and removals must leave the output argument alone.
      EXPECT_EQ(7, out);
      IntIterator it = t.GetIterator();
      EXPECT_EQ(nullptr, it.PeekNextKey());
      EXPECT_EQ(nullptr, it.GetNextValue());
      t.Clear();
   });
   EXPECT_EQ(0u, allocations);

   IntIterator empty;
   EXPECT_EQ(nullptr, empty.GetNextKey());
   int32 k = 3;
   EXPECT_EQ(B_ERROR, empty.GetNextKey(k));
   EXPECT_EQ(B_ERROR, empty.PeekNextValue(k));
   EXPECT_EQ(3, k);
}

TEST(Hashtable, GrowsWhenANewKeyArrivesAtTheThreshold)
{
   // Sequential keys never collide here, so every allocation after the first bucket array is
   // a growth: 11 buckets (threshold 8), 23 (17), 47 (35), 97 (72), 197.
   IntTable t;
   std::vector<uint32> growAt;
   for (int32 k = 0; k < 100; k++)
   {
      // Records the item count the Put leads to. The thresholds are three quarters of the bucket
      // count, rounded down: 11 gives 8, so the ninth item grows the table; 23 gives 17, so the
      // eighteenth does; 47 and 97 give 35 and 72.
      if (CountAllocations([&] { ASSERT_EQ(B_NO_ERROR, t.Put(k, k)); }) > 0) growAt.push_back(k + 1);
      ASSERT_EQ(uint32(k + 1), t.GetNumItems());
   }
   EXPECT_EQ((std::vector<uint32>{1, 9, 18, 36, 73}), growAt);
   for (int32 k = 0; k < 100; k++) ASSERT_EQ(k, *t.Get(k));
   std::vector<int32> expected;
   for (int32 k = 0; k < 100; k++) expected.push_back(k);
   EXPECT_EQ(expected, Keys(t));
}

TEST(Hashtable, EightKeysKeepElevenBucketsAndTheNinthMovesToTwentyThree)
{
   IntTable t;
   Fill(t, {0, 1, 2, 3, 4, 5, 6});
   // With seven keys the trial key is the eighth item, which still fits under the threshold of 8,
   // so the one allocation is a chained entry.
   EXPECT_TRUE(Collides(t, 11));  // 11 buckets: 11 shares bucket 0
   Fill(t, {7});
   EXPECT_EQ(0u, CountAllocations([&] { ASSERT_EQ(B_NO_ERROR, t.Put(3, 33)); }));  // replace at the threshold
   EXPECT_EQ(8u, t.GetNumItems());
   EXPECT_EQ(1u, CountAllocations([&] { ASSERT_EQ(B_NO_ERROR, t.Put(8, 80)); }));  // the new array only
   // 22 would share bucket 0 of 11 but has bucket 22 to itself among 23; 11 likewise gets bucket
   // 11, while 23 now falls on key 0.
   EXPECT_FALSE(Collides(t, 22));  // 23 buckets now
   EXPECT_FALSE(Collides(t, 11));
   EXPECT_TRUE(Collides(t, 23));
   EXPECT_EQ((std::vector<int32>{0, 1, 2, 3, 4, 5, 6, 7, 8}), Keys(t));
   EXPECT_EQ(33, *t.Get(3));
}

TEST(Hashtable, NextPrimeIsTheFirstOddNumberWithoutSmallOddDivisors)
{
   // 1 is accepted although it is not a prime; 25 and 27 have small odd divisors, so starting at
   // 25 gives 29. Above 4294967291 no 32-bit number qualifies, and the answer is 0 instead of a
   // small number reached by wrapping round.
   const struct {
      uint32 start, expected;
   } cases[] = {
      {22, 23},
      {23, 23},
      {46, 47},
      {1, 1},
      {9, 11},
      {0, 1},
      {2, 3},
      {94, 97},
      {15, 17},
      {25, 29},
      {49, 53},
      {4294967290u, 4294967291u},
      {4294967292u, 0},
   };
   IntTable t;
   for (const auto & c : cases) EXPECT_EQ(c.expected, t.NextPrime(c.start)) << "start " << c.start;
}

TEST(Hashtable, IterationFollowsFirstInsertion)
{
   IntTable t;
   Fill(t, {5, 3, 9, 1, 7});
   EXPECT_EQ((std::vector<int32>{5, 3, 9, 1, 7}), Keys(t));
   EXPECT_EQ((std::vector<int32>{7, 1, 9, 3, 5}), Keys(t, true));

   bool replaced = false;
   int32 old = 0;
   // Replacing hands back the old value 90 and sets the flag, but leaves key 9 in third place.
   ASSERT_EQ(B_NO_ERROR, t.Put(9, 99, old, &replaced));
   EXPECT_TRUE(replaced);
   EXPECT_EQ(90, old);
   EXPECT_EQ((std::vector<int32>{5, 3, 9, 1, 7}), Keys(t));
   ASSERT_EQ(B_NO_ERROR, t.Put(2, 20, old, &replaced));
   EXPECT_FALSE(replaced);

   ASSERT_EQ(B_NO_ERROR, t.Remove(3, old));
   EXPECT_EQ(30, old);
   // A key that was removed and put again counts as new and goes to the end.
   ASSERT_EQ(B_NO_ERROR, t.Put(3, 31));
   EXPECT_EQ((std::vector<int32>{5, 9, 1, 7, 2, 3}), Keys(t));
   EXPECT_EQ(6u, t.GetNumItems());

   IntIterator it = t.GetIterator();
   EXPECT_EQ((std::vector<int32>{50, 99, 10, 70, 20, 31}), RemainingValues(it));
   const IntTable & ct = t;
   EXPECT_EQ(99, *ct.Get(9));
}

TEST(Hashtable, RemovingFromABucketKeepsTheOtherEntriesAndTheirOrder)
{
   // 0, 11, 22 share bucket 0: 0 in the slot, then 22 and 11 chained behind it.
   const struct {
      const char * what;
      std::vector<int32> removals;
      std::vector<int32> left;
   } cases[] = {
      {"chained entry", {11}, {0, 5, 22}},
      {"slot with successor", {0}, {11, 5, 22}},
      {"slot, then the relocated entry", {0, 22}, {11, 5}},
      {"whole bucket", {22, 0, 11}, {5}},
   };
   for (const auto & c : cases)
   {
      IntTable t;
      Fill(t, {0, 11, 5, 22});
      // Removing the slot's own key pulls the next chained entry into the slot. In the third case
      // 0 goes, 22 moves up, and removing 22 then brings up 11, while the iteration order of the
      // rest must not change.
      for (int32 k : c.removals) ASSERT_EQ(B_NO_ERROR, t.Remove(k)) << c.what;
      EXPECT_EQ(c.left, Keys(t)) << c.what;
      EXPECT_EQ(c.left.size(), t.GetNumItems()) << c.what;
      for (int32 k : {0, 11, 5, 22})
      {
         const bool present = std::find(c.left.begin(), c.left.end(), k) != c.left.end();
         EXPECT_EQ(present, t.ContainsKey(k)) << c.what << " key " << k;
         if (present)
         {
            EXPECT_EQ(k * 10, *t.Get(k)) << c.what;
         }
      }
      EXPECT_EQ(B_ERROR, t.Remove(c.removals[0])) << c.what;
      Fill(t, {c.removals[0]});
      EXPECT_EQ(c.removals[0], Keys(t).back()) << c.what;
   }
}

TEST(Hashtable, RemovingTheNextEntryDuringIterationContinuesWithTheOneAfterIt)
{
   IntTable t;
   Fill(t, {1, 2, 3, 4, 5, 6});
   IntIterator forward = t.GetIterator();
   IntIterator backward = t.GetIterator(true);
   EXPECT_EQ(1, *forward.GetNextKey());
   EXPECT_EQ(6, *backward.GetNextKey());
   // Removing an entry moves each cursor resting on it one step in its own direction: forward goes
   // from 2 to 3, backward from 5 to 4 and, after 4 goes too, to 3. That leaves 3 and 6 in the
   // table.
   ASSERT_EQ(B_NO_ERROR, t.Remove(2));  // forward's next
   ASSERT_EQ(B_NO_ERROR, t.Remove(5));  // backward's next
   ASSERT_EQ(B_NO_ERROR, t.Remove(1));  // already passed: no effect
   ASSERT_EQ(B_NO_ERROR, t.Remove(4));  // backward's next again; forward never sees it
   EXPECT_EQ((std::vector<int32>{3, 6}), RemainingKeys(forward));
   EXPECT_EQ((std::vector<int32>{3}), RemainingKeys(backward));

   // Removing each key as it is returned empties the table.
   IntTable u;
   Fill(u, {10, 21, 32, 43, 54, 65, 76, 87, 98, 109, 120});
   IntIterator it = u.GetIterator();
   std::vector<int32> seen;
   // k is a copy, which stays valid after its entry is removed; a pointer from GetNextKey would
   // not.
   for (int32 k; it.GetNextKey(k) == B_NO_ERROR;)
   {
      seen.push_back(k);
      ASSERT_EQ(B_NO_ERROR, u.Remove(k));
   }
   EXPECT_EQ(11u, seen.size());
   EXPECT_EQ(0u, u.GetNumItems());
}

TEST(Hashtable, ARelocatedEntryIsStillReturnedNext)
{
   // Order 0, 5, 11 with 11 chained behind the slot of 0.
   IntTable t;
   Fill(t, {0, 5, 11});
   IntIterator it = t.GetIterator();
   EXPECT_EQ(0, *it.GetNextKey());
   EXPECT_EQ(0, *it.GetNextValue());
   EXPECT_EQ(5, *it.GetNextKey());  // key cursor at 11, value cursor at 5
   int32 * valueOf11 = t.Get(11);
   ASSERT_EQ(B_NO_ERROR, t.Remove(0));  // 11 moves into the slot
   // Only the addresses are compared. A pointer from Get may stop being valid when another key of
   // the same bucket is removed, since the entry can move.
   EXPECT_NE(valueOf11, t.Get(11));
   EXPECT_EQ((std::vector<int32>{11}), RemainingKeys(it));
   EXPECT_EQ((std::vector<int32>{50, 110}), RemainingValues(it));

   // The iterator's next entry is the slot itself, with its successor right behind it.
   IntTable u;
   Fill(u, {0, 11, 5});
   IntIterator at = u.GetIterator();
   // Both cursors rest on 0. They must step to 11, and then follow 11 as it moves into the slot
   // that 0 has left.
   ASSERT_EQ(B_NO_ERROR, u.Remove(0));
   EXPECT_EQ((std::vector<int32>{11, 5}), RemainingKeys(at));
   EXPECT_EQ((std::vector<int32>{110, 50}), RemainingValues(at));
}

TEST(Hashtable, GrowthDuringIterationNeitherRepeatsNorSkips)
{
   IntTable t;
   Fill(t, {0, 11, 22, 3, 4, 5, 6, 7});  // a chain in bucket 0 of 11
   IntIterator forward = t.GetIterator();
   IntIterator backward = t.GetIterator(true);
   IntIterator done = t.GetIterator();
   // The cursors stop at different places: forward has 3 as its next key and the value of 5 as its
   // next value, backward has key 5 next, and done has run out.
   for (int i = 0; i < 3; i++) forward.GetNextKey();
   for (int i = 0; i < 5; i++) forward.GetNextValue();
   for (int i = 0; i < 2; i++) backward.GetNextKey();
   while (done.GetNextKey())
   {}

   // One allocation is enough, as 0, 11 and 22 each get a bucket of their own among 23. Key 8
   // joins at the tail, so forward meets it, backward has already passed that end, and done stays
   // finished.
   EXPECT_EQ(1u, CountAllocations([&] { ASSERT_EQ(B_NO_ERROR, t.Put(8, 80)); }));  // grows to 23
   EXPECT_EQ((std::vector<int32>{3, 4, 5, 6, 7, 8}), RemainingKeys(forward));
   EXPECT_EQ((std::vector<int32>{50, 60, 70, 80}), RemainingValues(forward));
   EXPECT_EQ((std::vector<int32>{5, 4, 3, 22, 11, 0}), RemainingKeys(backward));
   EXPECT_EQ(nullptr, done.PeekNextKey());
   EXPECT_EQ((std::vector<int32>{0, 11, 22, 3, 4, 5, 6, 7, 8}), Keys(t));
   for (int32 k : {0, 11, 22, 3, 8}) EXPECT_EQ(k * 10, *t.Get(k));
}

TEST(Hashtable, ClearDetachesIteratorsAndKeepsTheBuckets)
{
   IntTable t;
   Fill(t, {0, 11, 1, 2});
   IntIterator it = t.GetIterator();
   it.GetNextKey();
   IntIterator copy(it);
   t.Clear();
   EXPECT_EQ(0u, t.GetNumItems());
   EXPECT_EQ(nullptr, it.PeekNextKey());
   EXPECT_EQ(nullptr, copy.GetNextValue());
   EXPECT_FALSE(t.ContainsKey(0));
   EXPECT_EQ(0u, CountAllocations([&] { Fill(t, {3, 4}); }));
   EXPECT_EQ(nullptr, it.GetNextKey());  // still detached
   EXPECT_EQ((std::vector<int32>{3, 4}), Keys(t));
   // The chain of bucket 0 was taken apart too: its keys go back in any order.
   Fill(t, {22, 0, 11});
   EXPECT_EQ((std::vector<int32>{3, 4, 22, 0, 11}), Keys(t));
   for (int32 k : {22, 0, 11}) EXPECT_EQ(k * 10, *t.Get(k));

   IntTable empty;
   IntIterator onEmpty = empty.GetIterator();
   empty.Clear();  // nothing to do: stays registered
   Fill(empty, {1});
   EXPECT_EQ(nullptr, onEmpty.PeekNextKey());  // it started with nothing
}

TEST(Hashtable, IteratorsAndTheirCopiesAdvanceIndependently)
{
   IntTable t;
   Fill(t, {1, 2, 3, 4});
   IntIterator a = t.GetIterator();
   IntIterator b = t.GetIterator();
   a.GetNextKey();
   a.GetNextKey();
   EXPECT_EQ(1, *b.GetNextKey());
   IntIterator c(a);  // at 3, registered on its own
   IntIterator d;
   d = b;  // at 2
   // 3 is the next key of both a and its copy c, so both must move on to 4; b and d are still at 2
   // and simply miss 3.
   ASSERT_EQ(B_NO_ERROR, t.Remove(3));
   EXPECT_EQ((std::vector<int32>{4}), RemainingKeys(a));
   EXPECT_EQ((std::vector<int32>{4}), RemainingKeys(c));
   EXPECT_EQ((std::vector<int32>{2, 4}), RemainingKeys(b));
   EXPECT_EQ((std::vector<int32>{2, 4}), RemainingKeys(d));

   // Re-pointing an iterator at another table unregisters it from the first.
   IntTable other;
   Fill(other, {7, 8});
   IntIterator e = t.GetIterator();
   e = other.GetIterator(true);
   // Key 1 is where e started in the first table. If e were still registered there, this removal
   // could disturb its walk through other.
   ASSERT_EQ(B_NO_ERROR, t.Remove(1));
   EXPECT_EQ((std::vector<int32>{8, 7}), RemainingKeys(e));

   int32 value = 0;
   IntIterator f = t.GetIterator();
   EXPECT_EQ(B_NO_ERROR, f.PeekNextValue(value));
   EXPECT_EQ(20, value);
   *f.PeekNextValue() = 21;  // values are writable through it
   EXPECT_EQ(21, *t.Get(2));
}

TEST(Hashtable, IteratorOutlivingItsTableYieldsNothing)
{
   IntIterator it;
   {
      IntTable t;
      Fill(t, {1, 2});
      // The table ends before the iterator and must detach it on the way, or the call below would
      // read freed memory.
      it = t.GetIterator();
   }
   EXPECT_EQ(nullptr, it.GetNextKey());
}

TEST(Hashtable, MovesRelinkTheIterationOrder)
{
   const struct {
      bool before;
      int32 moving, anchor;
      status_t result;
      std::vector<int32> order;
   } cases[] = {
      {true, 5, 2, B_NO_ERROR, {1, 5, 2, 3, 4}},
      {true, 1, 2, B_NO_ERROR, {1, 2, 3, 4, 5}},  // already there
      {true, 3, 1, B_NO_ERROR, {3, 1, 2, 4, 5}},
      {true, 2, 2, B_ERROR, {1, 2, 3, 4, 5}},
      {true, 9, 2, B_ERROR, {1, 2, 3, 4, 5}},
      {true, 2, 9, B_ERROR, {1, 2, 3, 4, 5}},
      {false, 1, 5, B_NO_ERROR, {2, 3, 4, 5, 1}},
      {false, 3, 2, B_NO_ERROR, {1, 2, 3, 4, 5}},  // already there
      {false, 5, 1, B_NO_ERROR, {1, 5, 2, 3, 4}},
      {false, 4, 4, B_ERROR, {1, 2, 3, 4, 5}},
   };
   for (const auto & c : cases)
   {
      IntTable t;
      Fill(t, {1, 2, 3, 4, 5});
      const status_t r = c.before ? t.MoveToBefore(c.moving, c.anchor) : t.MoveToBehind(c.moving, c.anchor);
      EXPECT_EQ(c.result, r) << c.moving << (c.before ? " before " : " behind ") << c.anchor;
      EXPECT_EQ(c.order, Keys(t)) << c.moving << (c.before ? " before " : " behind ") << c.anchor;
      // The backward walk checks the links in the other direction; a move that relinked only one
      // direction would pass the line above.
      const std::vector<int32> backwards = Keys(t, true);
      EXPECT_EQ(c.order, std::vector<int32>(backwards.rbegin(), backwards.rend()));
   }

   // An iterator about to return the moved entry skips past it first.
   IntTable t;
   Fill(t, {1, 2, 3, 4});
   IntIterator it = t.GetIterator();
   it.GetNextKey();
   // The cursor goes from 2 to 3 before the move, and since 2 now lies ahead at the tail, it is
   // still returned, once.
   ASSERT_EQ(B_NO_ERROR, t.MoveToBehind(2, 4));
   EXPECT_EQ((std::vector<int32>{3, 4, 2}), RemainingKeys(it));
}

TEST(Hashtable, AutoSortByValuePlacesNewEntriesAndMovesReplacedOnes)
{
   IntTable t;
   int calls = 0;
   t.SetValueCompareFunction(CompareTens);
   t.SetCompareCookie(&calls);
   t.SetAutoSortMode(AUTOSORT_BY_VALUE, false);
   ASSERT_EQ(B_NO_ERROR, t.Put(1, 30));
   ASSERT_EQ(B_NO_ERROR, t.Put(2, 10));
   ASSERT_EQ(B_NO_ERROR, t.Put(3, 20));
   ASSERT_EQ(B_NO_ERROR, t.Put(4, 25));  // equal to 20: after it
   ASSERT_EQ(B_NO_ERROR, t.Put(5, 15));  // equal to 10: after it
   EXPECT_EQ((std::vector<int32>{2, 5, 3, 4, 1}), Keys(t));

   ASSERT_EQ(B_NO_ERROR, t.Put(1, 0));  // tail to head
   EXPECT_EQ((std::vector<int32>{1, 2, 5, 3, 4}), Keys(t));
   // Value 29 counts as 20: key 2 passes 5 with its 15 and stops before 3 and 4, whose tens are
   // equal. A new entry, in contrast, goes after its equals.
   ASSERT_EQ(B_NO_ERROR, t.Put(2, 29));  // moves behind the last entry it exceeds
   EXPECT_EQ((std::vector<int32>{1, 5, 2, 3, 4}), Keys(t));
   ASSERT_EQ(B_NO_ERROR, t.Put(2, 21));  // equal to its neighbours' tens: stays
   EXPECT_EQ((std::vector<int32>{1, 5, 2, 3, 4}), Keys(t));
   ASSERT_EQ(B_NO_ERROR, t.Put(5, 99));
   EXPECT_EQ((std::vector<int32>{1, 2, 3, 4, 5}), Keys(t));
   EXPECT_EQ(0, calls);  // CompareTens ignores the cookie

   // The cookie reaches the compare function.
   IntTable u;
   u.SetValueCompareFunction(CompareInts);
   u.SetCompareCookie(&calls);
   u.SetAutoSortMode(AUTOSORT_BY_VALUE, false);
   Fill(u, {3, 1, 2});
   EXPECT_GT(calls, 0);
   EXPECT_EQ((std::vector<int32>{1, 2, 3}), Keys(u));
}

TEST(Hashtable, AutoSortByKeyKeepsNewKeysInOrderAcrossGrowth)
{
   IntTable t;
   t.SetKeyCompareFunction(CompareInts);
   t.SetValueCompareFunction(CompareInts);  // ignored in this mode
   t.SetAutoSortMode(AUTOSORT_BY_KEY, false);
   std::vector<int32> keys = {40, 7, 13, 99, 1, 56, 23, 8, 77, 64, 5, 31, 2, 18, 90, 44, 3, 70, 11};
   // The values run against the keys, so ordering by value would give the reverse. Nineteen keys
   // cause growth at the ninth and the eighteenth.
   for (int32 k : keys) ASSERT_EQ(B_NO_ERROR, t.Put(k, 100 - k));
   std::sort(keys.begin(), keys.end());
   EXPECT_EQ(keys, Keys(t));
   ASSERT_EQ(B_NO_ERROR, t.Put(40, -5));  // replacing never moves by key
   EXPECT_EQ(keys, Keys(t));
}

TEST(Hashtable, SortOrdersTheListAndReversesEqualEntries)
{
   IntTable t;
   Fill(t, {1, 2, 3, 4, 5, 6});
   for (int32 k : {1, 2, 3, 4, 5, 6}) t.Put(k, (k % 2) ? 20 : 10);  // odd keys 20, even 10
   EXPECT_EQ(B_ERROR, t.Sort());
   EXPECT_EQ((std::vector<int32>{1, 2, 3, 4, 5, 6}), Keys(t));

   IntIterator it = t.GetIterator();
   it.GetNextKey();  // next is 2
   t.SetValueCompareFunction(CompareInts);
   // Keys 2, 4, 6 hold 10 and 1, 3, 5 hold 20. The entries with 10 come first and each group comes
   // out reversed, so callers cannot count on a stable sort.
   ASSERT_EQ(B_NO_ERROR, t.Sort());
   EXPECT_EQ((std::vector<int32>{6, 4, 2, 5, 3, 1}), Keys(t));
   EXPECT_EQ((std::vector<int32>{2, 5, 3, 1}), RemainingKeys(it));  // same entry, new order
   ASSERT_EQ(B_NO_ERROR, t.Sort());  // equals reverse again
   EXPECT_EQ((std::vector<int32>{2, 4, 6, 1, 3, 5}), Keys(t));

   // In key mode only the key function counts; SetAutoSortMode can sort at once.
   t.SetKeyCompareFunction(CompareInts);
   // The values are still in place, and sorting by them would give another order, so 1 to 6 shows
   // that the key function was used.
   t.SetAutoSortMode(AUTOSORT_BY_KEY, true);
   EXPECT_EQ((std::vector<int32>{1, 2, 3, 4, 5, 6}), Keys(t));
   t.SetAutoSortMode(AUTOSORT_OFF, false);
   ASSERT_EQ(B_NO_ERROR, t.Sort());  // both set: the value function wins
   EXPECT_EQ((std::vector<int32>{6, 4, 2, 5, 3, 1}), Keys(t));
   // A key function is still set, but in value mode it does not stand in.
   t.SetValueCompareFunction(nullptr);
   t.SetAutoSortMode(AUTOSORT_BY_VALUE, false);
   EXPECT_EQ(B_ERROR, t.Sort());  // by value, without a value function
}

TEST(Hashtable, SwapContentsExchangesEntriesAndIteratorsFollowThem)
{
   // b is made with other sizing than a, so the swap must exchange the sizing as well as the
   // entries.
   IntTable a, b(3, 1.0f);
   Fill(a, {1, 2, 3});
   Fill(b, {7});
   IntIterator onA = a.GetIterator();
   onA.GetNextKey();
   a.SwapContents(b);
   EXPECT_EQ((std::vector<int32>{7}), Keys(a));
   EXPECT_EQ((std::vector<int32>{1, 2, 3}), Keys(b));
   // If onA were still registered with a, removing 2 from b would leave it on an entry that is
   // gone.
   ASSERT_EQ(B_NO_ERROR, b.Remove(2));  // onA now walks b
   EXPECT_EQ((std::vector<int32>{3}), RemainingKeys(onA));
   Fill(a, {8, 9, 10});  // a grows by b's old sizing: 3 buckets
   EXPECT_EQ((std::vector<int32>{7, 8, 9, 10}), Keys(a));
}

TEST(Hashtable, CopiesAreDeepAndKeepTheOrder)
{
   IntTable t;
   // 5, 16 and 27 share bucket 5 of 11, so a copy has to rebuild a chain and also keep the order,
   // which the move has made different from insertion order.
   Fill(t, {5, 16, 27, 1});
   t.MoveToBefore(1, 5);
   IntTable copy(t);
   EXPECT_EQ((std::vector<int32>{1, 5, 16, 27}), Keys(copy));
   t.Remove(16);
   EXPECT_EQ(160, *copy.Get(16));
   IntTable assigned;
   assigned.SetKeyCompareFunction(CompareInts);
   assigned.SetAutoSortMode(AUTOSORT_BY_KEY, false);  // replaced by copy's settings, not applied
   Fill(assigned, {99});
   assigned = copy;
   EXPECT_EQ((std::vector<int32>{1, 5, 16, 27}), Keys(assigned));
   IntTable & alias = assigned;
   assigned = alias;
   EXPECT_EQ(4u, assigned.GetNumItems());
   EXPECT_EQ(AUTOSORT_OFF, assigned.GetAutoSortMode());
}

TEST(Hashtable, OutOfMemoryLeavesContentsOrderAndIteratorsAsTheyWere)
{
   // Keys 0 and 23 share no bucket of 11 but share one of 23, so growth needs a chained entry.
   const struct {
      const char * where;
      std::vector<int32> keys;
      int32 newKey;
      // Counts allocations from 1. A growing Put allocates the new bucket array first and the
      // chained entry second, so 1 and 2 reach the two stages.
      uint64_t failAt;
   } cases[] = {
      {"first bucket array", {}, 1, 1},
      {"chained entry", {0, 1}, 11, 1},
      {"bucket array of the grown table", {0, 23, 2, 3, 4, 5, 6, 7}, 8, 1},
      {"chained entry of the grown table", {0, 23, 2, 3, 4, 5, 6, 7}, 8, 2},
   };
   for (const auto & c : cases)
   {
      IntTable t;
      Fill(t, c.keys);
      IntIterator it = t.GetIterator();
      if (!c.keys.empty()) it.GetNextKey();
      const std::vector<int32> before = Keys(t);
      ScopedAllocationFailure fail(c.failAt);
      status_t result = B_NO_ERROR;
      const std::string printed = CapturedStdout([&] { result = t.Put(c.newKey, 1); });
      EXPECT_TRUE(fail.Delivered()) << c.where;
      EXPECT_EQ(B_ERROR, result) << c.where;
      EXPECT_TRUE(std::regex_match(printed, kOutOfMemoryLine)) << c.where << ": " << printed;
      // A growth that fails half-way must be dropped whole, with the old array still in use.
      EXPECT_EQ(before, Keys(t)) << c.where;
      EXPECT_EQ(c.keys.size(), t.GetNumItems()) << c.where;
      EXPECT_FALSE(t.ContainsKey(c.newKey)) << c.where;
      for (int32 k : c.keys) EXPECT_EQ(k * 10, *t.Get(k)) << c.where;

      ASSERT_EQ(B_NO_ERROR, t.Put(c.newKey, 1)) << c.where;
      // The iterator was at the second entry; on the empty table it started with nothing.
      std::vector<int32> expected;
      if (!before.empty())
      {
         expected.assign(before.begin() + 1, before.end());
         expected.push_back(c.newKey);
      }
      EXPECT_EQ(expected, RemainingKeys(it)) << c.where;
   }
}

TEST(Hashtable, PutWithAKeyAndValueFromTheSameTableSurvivesGrowth)
{
   Hashtable<String, String> t;
   for (int i = 0; i < 8; i++)
      ASSERT_EQ(B_NO_ERROR, t.Put(String("key number ") << i, String("a value long enough ") << i));
   auto it = t.GetIterator();
   const String * key = it.GetNextKey();
   // Eight entries are at the threshold, so this Put grows the table while its second argument
   // refers to a value in the old array. The value must be read before that array is released.
   ASSERT_EQ(B_NO_ERROR, t.Put(String(*key) << "b", *t.Get(*key)));  // grows: the value moves
   EXPECT_STREQ("a value long enough 0", t.Get(String("key number 0b"))->Cstr());
}

TEST(Hashtable, KeyTypesHashAsTheirUsersExpect)
{
   HashFunctor<String> stringHash;
   EXPECT_EQ(0x6783u, stringHash(String("abc")));
   EXPECT_EQ(0u, stringHash(String()));
   Hashtable<String, int32> names;
   names.Put(String("alpha"), 1);
   names.Put(String("beta"), 2);
   EXPECT_EQ(2, *names.Get(String("beta")));
   EXPECT_EQ(nullptr, names.Get(String("gamma")));

   struct Counted : public RefCountable {};
   Counted * object = new Counted;
   Ref<Counted> first(object), second(object);
   HashFunctor<Ref<Counted>> refHash;
   // A Ref hashes by the address of its object, cut to 32 bits, so two handles on one object are
   // the same key.
   EXPECT_EQ((uint32) (uintptr_t) object, refHash(first));
   EXPECT_EQ(first.HashCode(), refHash(second));
   {
      Hashtable<Ref<Counted>, bool> registry;
      ASSERT_EQ(B_NO_ERROR, registry.Put(first, true));
      ASSERT_EQ(B_NO_ERROR, registry.Put(second, true));  // the same object: the same key
      EXPECT_EQ(1u, registry.GetNumItems());
      // first and second hold two references; the table adds one for its stored key, and the
      // second Put adds none.
      EXPECT_EQ(3, object->GetRefCount());
      ASSERT_EQ(B_NO_ERROR, registry.Remove(second));
      EXPECT_EQ(2, object->GetRefCount());  // released at once
      registry.Put(first, true);
   }
   EXPECT_EQ(2, object->GetRefCount());

   int a = 0, b = 0;
   Hashtable<int *, bool> pointers;
   HashFunctor<int *> pointerHash;
   EXPECT_EQ((uint32) (uintptr_t) &a, pointerHash(&a));
   pointers.Put(&a, true);
   EXPECT_TRUE(pointers.ContainsKey(&a));
   EXPECT_FALSE(pointers.ContainsKey(&b));

   // C texts hash by their text; with CStringCompareFunc equal texts are one key.
   Hashtable<const char *, int32> texts;
   texts.SetKeyCompareFunction(CStringCompareFunc);
   char copy[] = "hello";
   texts.Put("hello", 5);
   // copy has another address than the literal. The text hash finds the bucket, and the compare
   // function accepts the key there.
   EXPECT_EQ(5, *texts.Get(copy));
   EXPECT_EQ(0x6783u, HashFunctor<const char *>()("abc"));
}

namespace {

// Hashes that spread keys, and hashes that pile them into a few buckets (long chains, frequent
// relocation on removal).
struct SpreadHash {
   uint32 operator()(int32 k) const { return uint32(k) * 2654435761u; }
};
struct PileHash {
   uint32 operator()(int32 k) const { return uint32(k) % 5; }
};

// Checks a table against a model of its contents, its iteration order and the cursors of some
// live iterators, over random puts, removals, moves, clears and iterator steps.
template <class H> void RunRandomComparison(uint32 seed)
{
   typedef Hashtable<int32, int32, H> Table;
   typedef HashtableIterator<int32, int32, H> Iterator;
   struct ModelIterator {
      bool backwards = false;
      bool hasKey = false, hasValue = false;
      // Both are keys: value names the entry whose value comes next and is looked up in contents.
      // They mean something only while their has flag is set.
      int32 key = 0, value = 0;
   };

   // The engine gives the same sequence for a seed everywhere, so a reported step can be repeated.
   std::mt19937 rng(seed);
   Table table;
   std::map<int32, int32> contents;
   std::list<int32> order;
   // Maps a key to its node in order. Inserting into or erasing from a std::list leaves iterators
   // to other nodes valid, so an entry here needs updating only when its own key moves.
   std::map<int32, std::list<int32>::iterator> place;
   const int kIterators = 4;
   Iterator its[kIterators];
   ModelIterator models[kIterators];

   // Moves a cursor from k to its neighbour, or clears has at the end. k is passed by value
   // because callers also pass the same variable as at. k must still be linked in order.
   auto step = [&](bool backwards, int32 k, bool & has, int32 & at) {
      auto p = place[k];
      if (backwards)
      {
         if (p == order.begin()) has = false;
         else at = *std::prev(p);
      }
      else
      {
         ++p;
         if (p == order.end()) has = false;
         else at = *p;
      }
   };
   // What the table does to cursors on an entry that leaves (or moves within) the order.
   auto unlinking = [&](int32 k) {
      for (ModelIterator & m : models)
      {
         if (m.hasKey && m.key == k) step(m.backwards, k, m.hasKey, m.key);
         if (m.hasValue && m.value == k) step(m.backwards, k, m.hasValue, m.value);
      }
   };
   auto erase = [&](int32 k) {
      // Must come first: step needs the neighbours of k, which are lost once the node is erased.
      unlinking(k);
      order.erase(place[k]);
      place.erase(k);
      contents.erase(k);
   };

   for (int n = 0; n < 6000; n++)
   {
      // Of 100 numbers, 40 put, 22 remove, 5 move, 21 step an iterator, 6 start a new one and 5
      // copy one. The last clears the table one time in four, so about 15 times in 6000 steps.
      const int op = int(rng() % 100);
      const int32 k = int32(rng() % 300);
      const int32 v = int32(rng() % 100000);
      if (op < 40)
      {
         ASSERT_EQ(B_NO_ERROR, table.Put(k, v));
         if (contents.count(k) == 0)
         {
            order.push_back(k);
            place[k] = std::prev(order.end());
         }
         contents[k] = v;
      }
      else if (op < 62)
      {
         int32 out = -1;
         const bool present = contents.count(k) > 0;
         ASSERT_EQ(present ? B_NO_ERROR : B_ERROR, table.Remove(k, out));
         if (present)
         {
            ASSERT_EQ(contents[k], out);
            erase(k);
         }
      }
      else if (op < 67)
      {
         const int32 anchor = int32(rng() % 300);
         const bool before = (rng() % 2) == 0;
         const bool valid = contents.count(k) && contents.count(anchor) && (k != anchor);
         ASSERT_EQ(
            valid ? B_NO_ERROR : B_ERROR, before ? table.MoveToBefore(k, anchor) : table.MoveToBehind(k, anchor));
         if (valid)
         {
            auto p = place[k];
            auto a = place[anchor];
            // An entry already at the wanted place is not relinked, and cursors on it stay.
            // Stepping them here as for a real move would make the model differ from the table.
            const bool inPlace = before ? (std::next(p) == a) : (std::next(a) == p);
            if (!inPlace)
            {
               unlinking(k);
               order.erase(p);
               place[k] = order.insert(before ? a : std::next(a), k);
            }
         }
      }
      else if (op < 88)
      {
         const int i = int(rng() % kIterators);
         ModelIterator & m = models[i];
         if (rng() % 2)
         {
            const int32 * got = its[i].GetNextKey();
            ASSERT_EQ(m.hasKey, got != nullptr) << "step " << n;
            if (m.hasKey)
            {
               ASSERT_EQ(m.key, *got) << "step " << n;
               step(m.backwards, m.key, m.hasKey, m.key);
            }
         }
         else
         {
            const int32 * got = its[i].GetNextValue();
            ASSERT_EQ(m.hasValue, got != nullptr) << "step " << n;
            if (m.hasValue)
            {
               ASSERT_EQ(contents[m.value], *got) << "step " << n;
               step(m.backwards, m.value, m.hasValue, m.value);
            }
         }
      }
      else if (op < 94)
      {
         const int i = int(rng() % kIterators);
         const bool backwards = (rng() % 2) == 0;
         its[i] = table.GetIterator(backwards);
         models[i] = ModelIterator();
         models[i].backwards = backwards;
         // On an empty table both flags stay false, and puts that come later do not bring the
         // iterator to life.
         if (!order.empty())
         {
            models[i].hasKey = models[i].hasValue = true;
            models[i].key = models[i].value = backwards ? order.back() : order.front();
         }
      }
      else if (op < 99)
      {
         const int from = int(rng() % kIterators), to = int(rng() % kIterators);
         its[to] = its[from];
         models[to] = models[from];
      }
      else if (rng() % 4 == 0)
      {
         table.Clear();
         for (ModelIterator & m : models) m = ModelIterator();  // detached: nothing more
         contents.clear();
         order.clear();
         place.clear();
      }

      // The size is checked after each operation; the full order and all 300 keys, absent ones
      // included, are checked at n = 0, 50 and so on up to 5950, which is 120 times a run.
      ASSERT_EQ(contents.size(), table.GetNumItems()) << "step " << n;
      if (n % 50 == 0)
      {
         std::vector<int32> expected(order.begin(), order.end());
         auto it = table.GetIterator();
         std::vector<int32> got;
         for (int32 key; it.GetNextKey(key) == B_NO_ERROR;) got.push_back(key);
         ASSERT_EQ(expected, got) << "step " << n;
         for (int32 key = 0; key < 300; key++)
         {
            const int32 * value = table.Get(key);
            ASSERT_EQ(contents.count(key) > 0, value != nullptr) << "key " << key;
            if (value)
            {
               ASSERT_EQ(contents[key], *value) << "key " << key;
            }
         }
      }
   }
}

}  // namespace

TEST(Hashtable, RandomOperationsWithLiveIteratorsMatchAModel)
{
   for (uint32 seed : {1u, 2u, 3u})
   {
      // Names the seed in failures. An ASSERT in the helper ends only that run, so the later ones
      // still take place.
      SCOPED_TRACE(seed);
      RunRandomComparison<SpreadHash>(seed);
      RunRandomComparison<PileHash>(seed);
   }
}

TEST(Hashtable, PutNeverKeepsAKeyOrValueWhoseCopyRanOutOfMemory)
{
   // Long texts make the copies allocate, so the failures can hit them. The String arguments are
   // built here, outside the failing scope, so that their own allocations are not counted.
   const String key("a key longer than the inline storage");
   const String value("a value longer than the inline storage, too");
   const String replacedKey("replaced");
   // Each round fails a later allocation. When n is beyond what the two puts allocate, both
   // succeed, and the checks below accept either result.
   for (uint64_t n = 1; n < 20; n++)
   {
      Hashtable<String, String> table;
      ASSERT_EQ(B_NO_ERROR, table.Put("short", "v"));
      ASSERT_EQ(B_NO_ERROR, table.Put("replaced", "old"));
      status_t added, replaced;
      {
         testsupport::ScopedAllocationFailure fail(n);
         added = table.Put(key, value);
         replaced = table.Put(replacedKey, value);
      }
      SCOPED_TRACE("failing allocation " + std::to_string(n));
      // A Put that reports failure must leave the key out, not stored with an empty or cut value.
      const String * got = table.Get(key);
      if (added == B_NO_ERROR)
      {
         ASSERT_NE(nullptr, got);
         EXPECT_EQ(value, *got);
      }
      else EXPECT_EQ(nullptr, got);
      EXPECT_EQ((added == B_NO_ERROR) ? 3u : 2u, table.GetNumItems());
      // After a failed replacement the old value must still be there in full.
      EXPECT_EQ((replaced == B_NO_ERROR) ? value : String("old"), *table.Get("replaced"));
      EXPECT_EQ(String("v"), *table.Get("short"));
   }
}
