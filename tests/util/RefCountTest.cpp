/*
 * Checks the counter and the handles that share objects carrying their own reference count. A
 * counting handle raises the count when it takes an item and lowers it when it lets go. The drop
 * to zero deletes the object, or passes it to the recycler stored in the handle. Counted and
 * RecordingRecycler make these two endings visible, by raising an int or by storing an address.
 * Both write to locals of the test, which are declared ahead of the handles because locals are
 * destroyed in reverse order.
 */
#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

#include "norvex/util/RefCount.h"

using namespace norvex;

namespace {

// Counts its own destructions.
class Counted : public RefCountable {
public:
   explicit Counted(int * deletions) : _deletions(deletions) {}
   // Overrides a virtual destructor, so deleting the object through a RefCountable pointer still
   // raises the int.
   ~Counted() override { (*_deletions)++; }

private:
   // Not owned, and written during destruction, so the int must outlive the object.
   int * _deletions;
};

// A sibling of Counted: both can sit in a GenericRef, but neither converts to the other.
class Other : public RefCountable {};

// Takes objects back instead of deleting them.
class RecordingRecycler : public AbstractObjectRecycler {
public:
   // Keeps the address only. The test that reads it must delete the object itself, or the object
   // leaks.
   void RecycleObject(void * obj) override { _recycled.push_back(obj); }
   std::vector<void *> _recycled;
};

}  // namespace

TEST(AtomicCounter, StartsAtZero)
{
   AtomicCounter c;
   // The result tells whether the new value is zero, not whether the call worked.
   EXPECT_FALSE(c.AtomicIncrement());  // 1
   EXPECT_TRUE(c.AtomicDecrement());  // back to 0
}

TEST(AtomicCounter, IncrementFromMinusOneAndDecrementFromOne)
{
   AtomicCounter c;
   // The count is signed. Going from 0 to -1 gives false, and -1 to 0 gives true, the same answer
   // as reaching zero from 1.
   EXPECT_FALSE(c.AtomicDecrement());  // -1
   EXPECT_TRUE(c.AtomicIncrement());  // back to 0
   EXPECT_FALSE(c.AtomicIncrement());  // 1
   EXPECT_TRUE(c.AtomicDecrement());  // 0
}

TEST(Ref, DefaultHandleIsEmptyCountingWithoutRecycler)
{
   Ref<Counted> r;
   EXPECT_EQ(nullptr, r());
   EXPECT_TRUE(r.IsRefCounting());
   EXPECT_EQ(nullptr, r.GetItemRecycler());
}

TEST(Ref, LastCountedHandleDeletesOnce)
{
   int deletions = 0;
   Counted * obj = new Counted(&deletions);
   // Creating an object counts nothing; the first counting handle makes it 1.
   EXPECT_EQ(0, obj->GetRefCount());
   {
      Ref<Counted> a(obj);
      EXPECT_EQ(1, obj->GetRefCount());
      {
         Ref<Counted> b(a);
         EXPECT_EQ(2, obj->GetRefCount());
         EXPECT_TRUE(a == b);
      }
      EXPECT_EQ(0, deletions);
      EXPECT_EQ(1, obj->GetRefCount());
   }
   EXPECT_EQ(1, deletions);
}

TEST(Ref, RecyclerTakesTheObjectInsteadOfDelete)
{
   int deletions = 0;
   RecordingRecycler recycler;
   Counted * obj = new Counted(&deletions);
   {
      Ref<Counted> a(obj, &recycler);
      // The copy takes over the recycler too. b dies first and a last, and the object is handed
      // over once, at the final release.
      Ref<Counted> b = a;
      EXPECT_EQ(&recycler, b.GetItemRecycler());
   }
   ASSERT_EQ(1u, recycler._recycled.size());
   EXPECT_EQ(obj, recycler._recycled[0]);
   EXPECT_EQ(0, deletions);
   EXPECT_EQ(0, obj->GetRefCount());  // starts its next use at zero
   delete obj;
}

TEST(Ref, RecyclerGetsTheWholeObjectThroughAGenericHandle)
{
   int deletions = 0;
   RecordingRecycler recycler;
   Counted * obj = new Counted(&deletions);
   {
      // The temporary handle counts 1 and its generic copy makes 2. The temporary dies at the end
      // of this statement, which leaves 1.
      GenericRef g = Ref<Counted>(obj, &recycler).GetGeneric();
      EXPECT_EQ(1, obj->GetRefCount());
   }
   ASSERT_EQ(1u, recycler._recycled.size());
   // The generic handle knows only the base type, yet the recycler must receive the start of the
   // whole Counted, because a void pointer carries no type to correct it later.
   EXPECT_EQ(static_cast<void *>(obj), recycler._recycled[0]);
   delete obj;
}

TEST(Ref, SelfAssignmentChangesNothing)
{
   int deletions = 0;
   Ref<Counted> a(new Counted(&deletions));
   Ref<Counted> & alias = a;
   // a holds the only count here. Releasing the old item before taking the new one would delete
   // the object that is being assigned.
   a = alias;
   EXPECT_EQ(1, a()->GetRefCount());
   EXPECT_EQ(0, deletions);
}

TEST(Ref, SameItemWithAnotherRecyclerOnlyReplacesTheRecycler)
{
   int deletions = 0;
   RecordingRecycler recycler;
   Counted * obj = new Counted(&deletions);
   Ref<Counted> a(obj);
   Ref<Counted> b(obj, &recycler);
   EXPECT_EQ(2, obj->GetRefCount());
   // Both handles already count obj, so the count stays 2 and only the recycler changes.
   a = b;
   EXPECT_EQ(2, obj->GetRefCount());
   EXPECT_EQ(&recycler, a.GetItemRecycler());
   // Takes the recycler out of both handles, so that the last release, in b.Reset(), deletes the
   // object instead of recycling it.
   a.SetRef(obj, nullptr, true);
   b.SetRef(obj, nullptr, true);
   a.Reset();
   b.Reset();
   EXPECT_EQ(1, deletions);
   EXPECT_TRUE(recycler._recycled.empty());
}

TEST(Ref, SwitchingCountingOffReleasesAndEmptiesSwitchingOnCountsAgain)
{
   int deletions = 0;
   Counted * obj = new Counted(&deletions);
   Ref<Counted> keeper(obj);
   Ref<Counted> r(obj);
   EXPECT_EQ(2, obj->GetRefCount());

   // Passing the item that is already held does not turn it into an uncounted pointer: the count
   // drops from 2 to 1 and the handle ends up empty.
   r.SetRef(obj, nullptr, false);
   EXPECT_EQ(nullptr, r());
   EXPECT_FALSE(r.IsRefCounting());
   EXPECT_EQ(1, obj->GetRefCount());

   keeper.SetRef(obj, nullptr, false);  // the last count: disposes of the object
   EXPECT_EQ(1, deletions);
   EXPECT_EQ(nullptr, keeper());

   int deletions2 = 0;
   Counted * obj2 = new Counted(&deletions2);
   // Unlike SetRef on a counting handle, construction with counting off does hold the item, at
   // count 0. Switching counting on below raises it to 1.
   Ref<Counted> plain(obj2, nullptr, false);
   EXPECT_EQ(0, obj2->GetRefCount());
   plain.SetRef(obj2, nullptr, true);
   EXPECT_EQ(obj2, plain());
   EXPECT_EQ(1, obj2->GetRefCount());
}

TEST(Ref, NonCountingHandleNeverTouchesTheCount)
{
   int deletions = 0;
   // Lives on the stack, so a handle that counted it down to zero would delete memory that never
   // came from new.
   Counted obj(&deletions);
   {
      Ref<Counted> a(&obj, nullptr, false);
      Ref<Counted> b(a);
      EXPECT_EQ(0, obj.GetRefCount());
      b.Reset();
      a = Ref<Counted>();
   }
   EXPECT_EQ(0, obj.GetRefCount());
   EXPECT_EQ(0, deletions);
}

TEST(Ref, OldItemIsReleasedBeforeTheNewOneIsCounted)
{
   int d1 = 0, d2 = 0;
   Ref<Counted> r(new Counted(&d1));
   r.SetRef(new Counted(&d2));
   EXPECT_EQ(1, d1);
   EXPECT_EQ(0, d2);
   EXPECT_EQ(1, r()->GetRefCount());
}

TEST(Ref, GenericConversions)
{
   int deletions = 0;
   Ref<Counted> typed(new Counted(&deletions));
   GenericRef generic = typed.GetGeneric();
   EXPECT_EQ(2, typed()->GetRefCount());

   // Converting back to the typed handle adds a count of its own: typed, generic and back make 3.
   Ref<Counted> back(generic, true);
   EXPECT_EQ(typed(), back());
   EXPECT_EQ(3, typed()->GetRefCount());

   // An empty generic handle keeps the old item and succeeds.
   EXPECT_EQ(B_NO_ERROR, back.SetFromGeneric(GenericRef()));
   EXPECT_EQ(typed(), back());

   // A generic handle on an unrelated type fails and keeps the old item.
   GenericRef other(new Other);
   EXPECT_EQ(B_ERROR, back.SetFromGeneric(other));
   EXPECT_EQ(typed(), back());

   // The converting constructor leaves the handle empty for a foreign type.
   Ref<Counted> none(other, true);
   EXPECT_EQ(nullptr, none());
}

TEST(Ref, HandlesToOneObjectAreEqualAndHashAlike)
{
   int deletions = 0;
   RecordingRecycler recycler;
   Counted * obj = new Counted(&deletions);
   Ref<Counted> a(obj);
   // Differs from a in recycler and counting mode. Equality and hash look only at the item's
   // address, of which the hash keeps the low 32 bits.
   Ref<Counted> b(obj, &recycler, false);
   EXPECT_TRUE(a == b);
   EXPECT_EQ(a.HashCode(), b.HashCode());
   EXPECT_EQ((uint32) (uintptr_t) obj, a.HashCode());
}

TEST(Ref, SwapContentsExchangesEverythingAndCountsNothing)
{
   int deletions = 0;
   RecordingRecycler recycler;
   Counted * x = new Counted(&deletions);
   Counted * y = new Counted(&deletions);
   // Holds the one real count on y, since b below only borrows it. It also deletes y at the end of
   // the test.
   Ref<Counted> keepY(y);
   {
      Ref<Counted> a(x, &recycler, true);
      Ref<Counted> b(y, nullptr, false);
      a.SwapContents(b);
      EXPECT_EQ(y, a());
      EXPECT_EQ(nullptr, a.GetItemRecycler());
      EXPECT_FALSE(a.IsRefCounting());
      EXPECT_EQ(x, b());
      EXPECT_EQ(&recycler, b.GetItemRecycler());
      EXPECT_TRUE(b.IsRefCounting());
      // Still 1 each: the count on x moved from a to b together with the counting flag, without
      // being raised or lowered.
      EXPECT_EQ(1, x->GetRefCount());
      EXPECT_EQ(1, y->GetRefCount());
   }
   // b held the counted handle to x and gave it to the recycler; a never counted y.
   EXPECT_EQ(std::vector<void *>({x}), recycler._recycled);
   EXPECT_EQ(1, y->GetRefCount());
   EXPECT_EQ(0, deletions);
   delete x;
}

TEST(Ref, PointerLikeAccessReachesTheItemAndTellsEmptyHandlesApart)
{
   int deletions = 0;
   Ref<Counted> empty;
   EXPECT_FALSE(empty);
   EXPECT_TRUE(!empty);
   Counted * obj = new Counted(&deletions);
   const Ref<Counted> held(obj);
   EXPECT_TRUE(held);
   EXPECT_EQ(obj, held.operator->());
   EXPECT_EQ(obj, &*held);
   // Access through the handle makes no extra handle, so the count stays 1.
   EXPECT_EQ(1, held->GetRefCount());
   EXPECT_EQ(1, (*held).GetRefCount());
   // Only explicit: a handle does not turn into a number or a bool by itself.
   static_assert(!std::is_convertible<Ref<Counted>, bool>::value, "operator bool is explicit");
   static_assert(!std::is_convertible<Ref<Counted>, int>::value, "no conversion to a number");
}
