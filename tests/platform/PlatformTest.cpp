#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "norvex/log/Mutex.h"
#include "norvex/platform/Atomic.h"
#include "norvex/platform/Debugger.h"
#include "norvex/platform/MonotonicClock.h"
#include "norvex/platform/Snooze.h"
#include "tests/support/AssertionRecorder.h"

using namespace norvex;

TEST(Platform, AtomicAddReturnsThePreviousValue)
{
   volatile int32 v = 5;
   EXPECT_EQ(5, atomic_add(&v, 3));
   EXPECT_EQ(8, atomic_add(&v, -10));
   EXPECT_EQ(-2, v);
}

TEST(Platform, AtomicAddIsAtomicAcrossThreads)
{
   volatile int32 v = 0;
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; t++)
      threads.emplace_back([&] {
         for (int i = 0; i < 100000; i++) atomic_add(&v, 1);
      });
   for (auto & t : threads) t.join();
   EXPECT_EQ(400000, v);
}

TEST(Platform, MutexIsRecursive)
{
   Mutex m;
   EXPECT_EQ(B_NO_ERROR, m.Lock());
   EXPECT_EQ(B_NO_ERROR, m.Lock());
   EXPECT_EQ(B_NO_ERROR, m.Unlock());
   EXPECT_EQ(B_NO_ERROR, m.Unlock());

   // Another thread can take it once both levels are released.
   bool taken = false;
   std::thread([&] {
      taken = (m.Lock() == B_NO_ERROR);
      if (taken) m.Unlock();
   }).join();
   EXPECT_TRUE(taken);
}

TEST(Platform, MutexExcludesUnderContentionAtEveryDepth)
{
   // Eight threads add to a plain counter, each addition under the lock taken twice; any lapse
   // of exclusion loses additions. Half of them nap now and then while holding it, so that the
   // others fall through the spin and sleep.
   Mutex m;
   long counter = 0;
   std::vector<std::thread> threads;
   for (int t = 0; t < 8; t++)
      threads.emplace_back([&m, &counter, t] {
         for (int i = 0; i < 20000; i++)
         {
            ASSERT_EQ(B_NO_ERROR, m.Lock());
            ASSERT_EQ(B_NO_ERROR, m.Lock());
            counter++;
            if (((t % 2) == 0) && ((i % 2000) == 0)) std::this_thread::sleep_for(std::chrono::microseconds(200));
            m.Unlock();
            counter++;
            m.Unlock();
         }
      });
   for (auto & t : threads) t.join();
   EXPECT_EQ(8L * 20000 * 2, counter);
}

TEST(Platform, AnUnlockFromAThreadThatDoesNotHoldTheMutexIsIgnored)
{
   Mutex m;
   ASSERT_EQ(B_NO_ERROR, m.Lock());
   std::atomic<bool> taken(false);
   std::thread other([&] {
      m.Unlock();  // not the holder: no effect
      ASSERT_EQ(B_NO_ERROR, m.Lock());
      taken = true;
      m.Unlock();
   });
   // Had the stray Unlock released the lock, the other thread would have it by now; a slow
   // machine can only make this check pass more easily.
   std::this_thread::sleep_for(std::chrono::milliseconds(50));
   EXPECT_FALSE(taken);
   m.Unlock();
   other.join();
   EXPECT_TRUE(taken);
}

TEST(Platform, SnoozeSleepsAtLeastTheAskedTime)
{
   EXPECT_EQ(B_NO_ERROR, snooze(0));
   EXPECT_EQ(B_NO_ERROR, snooze(-5));
   const auto start = std::chrono::steady_clock::now();
   EXPECT_EQ(B_NO_ERROR, snooze(2000));
   EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(2000));
}

TEST(Platform, PollTimeoutsRoundUpAndSaturate)
{
   const struct {
      uint64 micros;
      int millis;
   } cases[] = {
      {0, 0},
      {1, 1},
      {999, 1},
      {1000, 1},
      {1001, 2},
      {2500000, 2500},
      {(uint64) 0x7FFFFFFF * 1000, 0x7FFFFFFF},
      {(uint64) 0x7FFFFFFF * 1000 + 1, 0x7FFFFFFF},
      {NORVEX_TIME_NEVER - 1, 0x7FFFFFFF},  // no wrap past the top on the way up
      {NORVEX_TIME_NEVER, -1},
   };
   for (const auto & c : cases) EXPECT_EQ(c.millis, GetPollTimeoutMillis(c.micros)) << c.micros;
}

TEST(Platform, DebuggerHookIsReplaceableAndHarmlessByDefault)
{
   debugger("default hook does not stop an untraced process");
   {
      testsupport::AssertionRecorder recorder;
      debugger("seen");
      EXPECT_EQ(1, recorder.Count());
      EXPECT_EQ("seen", recorder.Message());
   }
   debugger("default again");
}
