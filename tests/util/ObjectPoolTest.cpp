#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "norvex/util/ObjectPool.h"
#include "tests/support/CaptureStdout.h"
#include "tests/support/FailingAllocator.h"
#include "tests/support/LogText.h"

using namespace norvex;

namespace {

// A pooled object that counts its lives and deaths.
class Widget : public RefCountable {
public:
   Widget() : value(0) { Live()++; }
   ~Widget() override { Live()--; }
   static int & Live()
   {
      static int n = 0;
      return n;
   }
   int value;
};

// A second base ahead of RefCountable, so the counted base does not sit at the object's start.
struct Padding {
   // The virtual destructor and the 24 bytes give this base a size of its own, which pushes the
   // base listed after it to a higher address.
   virtual ~Padding() {}
   char bytes[24] = {};
};
// Not counted by Widget::Live, so the fixture's check says nothing about these objects.
class OffsetWidget : public Padding, public RefCountable {
public:
   int value = 0;
};

// Records every callback: which one, which object, which cookie.
struct CallbackLog {
   struct Call {
      char kind;
      Widget * obj;
      void * cookie;
   };
   std::vector<Call> calls;

   static void Init(Widget * w, void * cookie) { Self(cookie)->calls.push_back({'i', w, cookie}); }
   static void Recycle(Widget * w, void * cookie)
   {
      Self(cookie)->calls.push_back({'r', w, cookie});
      w->value = 0;
   }
   static CallbackLog * Self(void * cookie) { return static_cast<CallbackLog *>(cookie); }

   int Count(char kind) const
   {
      int n = 0;
      for (const Call & c : calls) n += (c.kind == kind);
      return n;
   }
};

class ObjectPoolTest : public testing::Test {
protected:
   // Starting from zero keeps a leak in one test from failing the next one as well.
   void SetUp() override { Widget::Live() = 0; }
   void TearDown() override { EXPECT_EQ(0, Widget::Live()) << "a test leaked or double-deleted widgets"; }
};

TEST_F(ObjectPoolTest, ObtainFromEmptyPoolMakesNewObjectAndRunsInit)
{
   // Declared before the pool and so destroyed after it, which keeps the cookie valid for the
   // pool's whole life.
   CallbackLog log;
   ObjectPool<Widget> pool(10, CallbackLog::Recycle, &log, CallbackLog::Init, &log);
   Widget * w = pool.ObtainObject();
   ASSERT_NE(nullptr, w);
   EXPECT_EQ(1, Widget::Live());
   ASSERT_EQ(1u, log.calls.size());
   EXPECT_EQ('i', log.calls[0].kind);
   EXPECT_EQ(w, log.calls[0].obj);
   // No Ref has taken the object yet, so the count is zero and the caller has to hand it back by
   // hand.
   EXPECT_EQ(0, w->GetRefCount());
   pool.ReleaseObject(w);
}

TEST_F(ObjectPoolTest, ReusesLastReleasedFirstAndRunsCallbacksEachTime)
{
   CallbackLog log;
   ObjectPool<Widget> pool(10, CallbackLog::Recycle, &log, CallbackLog::Init, &log);
   Widget * a = pool.ObtainObject();
   Widget * b = pool.ObtainObject();
   a->value = 1;
   pool.ReleaseObject(a);
   pool.ReleaseObject(b);
   EXPECT_EQ(2u, pool.GetNumIdleObjects());
   EXPECT_EQ(0, a->value) << "the recycle callback empties the object";

   EXPECT_EQ(b, pool.ObtainObject());
   EXPECT_EQ(a, pool.ObtainObject());
   EXPECT_EQ(0u, pool.GetNumIdleObjects());
   EXPECT_EQ(2, Widget::Live()) << "reuse makes nothing new";
   // Two obtains made a and b and two more reused them: four inits against the two recycles so
   // far.
   EXPECT_EQ(4, log.Count('i')) << "init runs on new and recycled objects alike";
   EXPECT_EQ(2, log.Count('r'));
   pool.ReleaseObject(a);
   pool.ReleaseObject(b);
}

TEST_F(ObjectPoolTest, MaximumIdleCountBoundsWhatIsKept)
{
   // Three objects are released each time: with 0 none is kept, with 2 the third is one too many.
   for (uint32 maxIdle : {0u, 2u})
   {
      // The log lies outside the inner block and the pool inside it, so the live count can be
      // checked after the pool has died.
      CallbackLog log;
      {
         ObjectPool<Widget> pool(maxIdle, CallbackLog::Recycle, &log);
         Widget * w[3];
         for (Widget *& p : w) p = pool.ObtainObject();
         for (Widget * p : w) pool.ReleaseObject(p);
         EXPECT_EQ(maxIdle, pool.GetNumIdleObjects());
         EXPECT_EQ((int) maxIdle, Widget::Live()) << "released beyond the maximum are deleted";
         // An ASSERT, because the next line reads entries 0 to 2 and fewer entries would put it
         // out of range.
         ASSERT_EQ(3, log.Count('r')) << "every released object is recycled first, kept or not";
         for (int i = 0; i < 3; i++) EXPECT_EQ(w[i], log.calls[i].obj);

         if (maxIdle == 2)
         {
            // The first two were kept: the most recent of them comes back first.
            EXPECT_EQ(w[1], pool.ObtainObject());
            EXPECT_EQ(w[0], pool.ObtainObject());
            // Both go back so that the pool still has two idle objects to delete when the block
            // ends.
            pool.ReleaseObject(w[0]);
            pool.ReleaseObject(w[1]);
         }
         else
         {
            Widget * fresh = pool.ObtainObject();
            EXPECT_EQ(1, Widget::Live()) << "with nothing idle, every obtain makes a new object";
            pool.ReleaseObject(fresh);
            EXPECT_EQ(0, Widget::Live());
         }
      }
      EXPECT_EQ(0, Widget::Live()) << "destroying the pool deletes its idle objects";
   }
}

TEST_F(ObjectPoolTest, ReleasingNullDoesNothing)
{
   CallbackLog log;
   ObjectPool<Widget> pool(10, CallbackLog::Recycle, &log, CallbackLog::Init, &log);
   pool.ReleaseObject(nullptr);
   pool.RecycleObject(nullptr);
   EXPECT_TRUE(log.calls.empty());
   EXPECT_EQ(0u, pool.GetNumIdleObjects());
}

TEST_F(ObjectPoolTest, CookiesGoToTheirOwnCallbacks)
{
   // The constructor takes the recycle pair first; each callback must see its own cookie.
   CallbackLog recycleLog, initLog;
   ObjectPool<Widget> pool(10, CallbackLog::Recycle, &recycleLog, CallbackLog::Init, &initLog);
   pool.ReleaseObject(pool.ObtainObject());
   ASSERT_EQ(1u, initLog.calls.size());
   ASSERT_EQ(1u, recycleLog.calls.size());
   // Swapped cookies would still leave one entry in each log, so the kind is what tells the two
   // cases apart.
   EXPECT_EQ('i', initLog.calls[0].kind);
   EXPECT_EQ('r', recycleLog.calls[0].kind);
}

TEST_F(ObjectPoolTest, DrainDeletesIdleObjectsAndLaterObtainMakesNew)
{
   ObjectPool<Widget> pool(10);
   EXPECT_EQ(B_NO_ERROR, pool.Drain()) << "draining an empty pool";

   Widget * a = pool.ObtainObject();
   Widget * b = pool.ObtainObject();
   pool.ReleaseObject(a);
   pool.ReleaseObject(b);
   EXPECT_EQ(2, Widget::Live());
   EXPECT_EQ(B_NO_ERROR, pool.Drain());
   EXPECT_EQ(0, Widget::Live());
   EXPECT_EQ(0u, pool.GetNumIdleObjects());

   // After the drain a and b point to deleted widgets; a gets a new one here before it is used
   // again.
   const uint64_t allocations = testsupport::CountAllocations([&] { a = pool.ObtainObject(); });
   EXPECT_EQ(1u, allocations) << "after a drain the next obtain allocates";
   pool.ReleaseObject(a);
}

TEST_F(ObjectPoolTest, ReuseCostsNoAllocation)
{
   ObjectPool<Widget> pool(10);
   for (int i = 0; i < 5; i++) pool.ReleaseObject(pool.ObtainObject());  // warm: list storage exists
   // The warm-up left one widget idle, and each of the 100 rounds takes it out and puts it back.
   const uint64_t allocations = testsupport::CountAllocations([&] {
      for (int i = 0; i < 100; i++) pool.ReleaseObject(pool.ObtainObject());
   });
   EXPECT_EQ(0u, allocations);
}

TEST_F(ObjectPoolTest, LastReferenceHandsTheObjectBackToThePool)
{
   CallbackLog log;
   ObjectPool<Widget> pool(10, CallbackLog::Recycle, &log);
   Widget * w = pool.ObtainObject();
   {
      // Naming the pool as manager turns the loss of the last reference into a release instead of
      // a delete. The count goes to 1 here, to 2 with the second handle, back to 1 and then to 0.
      Ref<Widget> first(w, &pool);
      {
         Ref<Widget> second = first;
         EXPECT_EQ(2, w->GetRefCount());
      }
      EXPECT_EQ(0u, pool.GetNumIdleObjects());
      EXPECT_TRUE(log.calls.empty());
   }
   EXPECT_EQ(1u, pool.GetNumIdleObjects());
   ASSERT_EQ(1u, log.calls.size());
   EXPECT_EQ(w, log.calls[0].obj);
   EXPECT_EQ(1, Widget::Live()) << "idle, not deleted";
   EXPECT_EQ(w, pool.ObtainObject()) << "and handed out again";
   // This time no Ref holds w, so it must be released by hand or TearDown would count it.
   pool.ReleaseObject(w);
}

TEST_F(ObjectPoolTest, GenericHandleWithCountedBaseNotFirstReturnsTheRightAddress)
{
   // The handle names RefCountable, which sits inside the object at an offset; the pool must
   // still get the object it handed out, not the address of the counted base.
   ObjectPool<OffsetWidget> pool(10);
   OffsetWidget * w = pool.ObtainObject();
   // Guards the setup: if both addresses were equal, a pool that mixed them up would pass
   // unnoticed.
   ASSERT_NE(static_cast<void *>(w), static_cast<void *>(static_cast<RefCountable *>(w)));
   {
      Ref<RefCountable> generic(w, &pool);
   }
   ASSERT_EQ(1u, pool.GetNumIdleObjects());
   EXPECT_EQ(w, pool.ObtainObject());
   pool.ReleaseObject(w);
}

TEST_F(ObjectPoolTest, GeneratorInterfaceObtainsFromThePool)
{
   ObjectPool<Widget> pool(10);
   Widget * w = pool.ObtainObject();
   pool.ReleaseObject(w);
   AbstractObjectManager & manager = pool;
   void * obj = manager.ObtainObjectGeneric();
   // The generic call returns void *, so the address must be that of the whole widget, the one
   // just released.
   EXPECT_EQ(static_cast<void *>(w), obj);
   manager.RecycleObject(obj);
   EXPECT_EQ(1u, pool.GetNumIdleObjects());
}

TEST_F(ObjectPoolTest, OutOfMemoryOnObtainIsReportedAndSkipsInit)
{
   CallbackLog log;
   ObjectPool<Widget> pool(10, nullptr, nullptr, CallbackLog::Init, &log);
   Widget * w = reinterpret_cast<Widget *>(1);
   const std::string out = testsupport::CapturedStdout([&] {
      testsupport::ScopedAllocationFailure fail(1);
      w = pool.ObtainObject();
   });
   EXPECT_EQ(nullptr, w);
   EXPECT_TRUE(log.calls.empty());
   EXPECT_TRUE(std::regex_match(testsupport::WithoutPreambleTimes(out),
      std::regex("\\[C\\] ERROR--OUT OF MEMORY!  \\(util/ObjectPool:[0-9]+\\)\n")))
      << out;
}

TEST_F(ObjectPoolTest, IdleListThatCannotGrowDeletesTheReleasedObject)
{
   // The limit of 10 is well above the four objects used, so only the failed allocation can turn
   // the fourth away.
   ObjectPool<Widget> pool(10);
   Widget * w[4];
   for (Widget *& p : w) p = pool.ObtainObject();
   for (int i = 0; i < 3; i++) pool.ReleaseObject(w[i]);  // fills the list's inline slots
   const std::string out = testsupport::CapturedStdout([&] {
      testsupport::ScopedAllocationFailure fail(1);
      pool.ReleaseObject(w[3]);  // the fourth needs heap storage, which fails
   });
   EXPECT_NE(std::string::npos, out.find("ERROR--OUT OF MEMORY!  (util/Queue:"));
   EXPECT_EQ(3u, pool.GetNumIdleObjects());
   EXPECT_EQ(3, Widget::Live()) << "the object that found no room was deleted";
}

// A recycle callback that releases another object into the same pool: the callbacks run
// outside the pool lock, so this must not deadlock or lose either object.
struct ReentrantRecycle {
   ObjectPool<Widget> * pool = nullptr;
   Widget * extra = nullptr;
   static void Recycle(Widget *, void * cookie)
   {
      ReentrantRecycle * self = static_cast<ReentrantRecycle *>(cookie);
      Widget * e = self->extra;
      self->extra = nullptr;
      if (e) self->pool->ReleaseObject(e);
   }
};

TEST_F(ObjectPoolTest, CallbacksMayUseTheSamePool)
{
   ReentrantRecycle r;
   ObjectPool<Widget> pool(10, ReentrantRecycle::Recycle, &r);
   // The pool takes the address of r when it is built, so r can learn the pool's address only
   // afterwards.
   r.pool = &pool;
   Widget * a = pool.ObtainObject();
   r.extra = pool.ObtainObject();
   Widget * extra = r.extra;
   // The callback for a releases extra, whose own callback finds nothing more to do, and extra
   // goes idle. Then a is added behind it, so a comes out first.
   pool.ReleaseObject(a);
   EXPECT_EQ(2u, pool.GetNumIdleObjects());
   EXPECT_EQ(a, pool.ObtainObject()) << "the extra went in during a's recycle callback, a after it";
   EXPECT_EQ(extra, pool.ObtainObject());
   pool.ReleaseObject(a);
   pool.ReleaseObject(extra);
}

}  // namespace
