// The shared message and buffer pools, the empty message, and the lifetime of these statics
// relative to the logging statics and to the statics of units that use them.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "norvex/message/Message.h"
#include "tests/support/CaptureStdout.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FailingAllocator.h"

using namespace norvex;
using testsupport::CapturedStdout;
using testsupport::ScopedAllocationFailure;

namespace {

// A static of a unit that includes Message.h: the message statics must exist for all of its
// life, so that it may hold pooled objects until the end.
struct PoolUsingStatic {
   // Runs before main, when no test can report a failure yet, so the state is stored for a later
   // test. Members are initialized in the order of their declaration, so both flags are taken
   // before the pool is first used.
   PoolUsingStatic()
      : logAlive(LogStaticsAreAlive()), messagesAlive(MessageStaticsAreAlive()), held(GetMessageFromPool(42))
   {}
   ~PoolUsingStatic()
   {
      // By now the tests are over and gtest reports nothing more, so a wrong order is made visible
      // through the exit status. _exit stops at once, without running further destructors.
      if (!MessageStaticsAreAlive())
      {
         fprintf(stderr, "message statics were destroyed before a unit that uses them\n");
         _exit(1);
      }
      held.Reset();  // back into the pool, which must still be there
   }
   bool logAlive;
   bool messagesAlive;
   Ref<Message> held;
};

// The child process of the teardown test runs this destructor too when it calls exit, so a wrong
// order there would turn its status into 1.
PoolUsingStatic _poolUsingStatic;

// Reports, when it is destroyed, whether the logging statics were still alive.
class TeardownWitness : public RefCountable {
public:
   ~TeardownWitness() override
   {
      printf("witness destroyed: logging %s, message statics %s\n", LogStaticsAreAlive() ? "alive" : "gone",
         MessageStaticsAreAlive() ? "alive" : "gone");
      // Flushed here so that the line reaches the parent whatever happens in the rest of the
      // teardown.
      fflush(stdout);
   }
};

}  // namespace

TEST(MessageStatics, AreBuiltAfterLoggingAndBeforeTheUnitsThatUseThem)
{
   EXPECT_TRUE(_poolUsingStatic.logAlive);
   EXPECT_TRUE(_poolUsingStatic.messagesAlive);
   ASSERT_NE(nullptr, _poolUsingStatic.held());
   EXPECT_EQ(42u, _poolUsingStatic.held()->what);
}

TEST(MessageStatics, AreDestroyedAtExitBeforeTheLoggingStatics)
{
   // The empty message goes last of the message statics; an object that only it holds is
   // destroyed exactly then.
   const testsupport::ChildResult child = testsupport::RunInChild([] {
      // The empty message is shared and otherwise constant; it is changed only in the child, so
      // the other tests still find it empty.
      Message & empty = const_cast<Message &>(GetEmptyMessage());
      // The temporary Ref ends with this statement, which leaves the empty message as the only
      // holder. Status 2 tells a failed setup from the status 1 of PoolUsingStatic.
      if (empty.AddTag("witness", Ref<RefCountable>(new TeardownWitness)) != B_NO_ERROR) _exit(2);
      exit(0);  // runs the static destructors
   });
   EXPECT_EQ(0, child.exitStatus);
   // "Gone" is expected for the message statics because the empty message is destroyed last among
   // them; "alive" shows that logging outlasts even that one.
   EXPECT_EQ("witness destroyed: logging alive, message statics gone\n", child.output);
}

TEST(MessagePool, AMessageComesBackClearedAndIsReusedFirst)
{
   Ref<Message> m = GetMessageFromPool(7);
   ASSERT_NE(nullptr, m());
   EXPECT_EQ(7u, m()->what);
   EXPECT_TRUE(m()->IsEmpty());
   EXPECT_EQ(static_cast<AbstractObjectRecycler *>(&GetMessagePool()), m.GetItemRecycler());
   EXPECT_EQ(B_NO_ERROR, m()->AddInt32("x", 1));
   EXPECT_EQ(B_NO_ERROR, m()->AddMessage("nested", Message(3)));
   // Kept for comparing addresses only. After Reset the object belongs to the pool and must not be
   // used through this pointer.
   Message * const object = m();
   m.Reset();

   Ref<Message> again = GetMessageFromPool(0);
   // The message returned last is handed out first, and it carries neither the field, the nested
   // message nor the what of its earlier use.
   EXPECT_EQ(object, again());
   EXPECT_EQ(0u, again()->what);
   EXPECT_TRUE(again()->IsEmpty());
}

TEST(MessagePool, KeepsAtMostOneHundredIdle)
{
   // Emptied first, so that the idle counts below do not depend on what earlier tests gave back.
   ASSERT_EQ(B_NO_ERROR, GetMessagePool().Drain());
   std::vector<Ref<Message>> held;
   for (int i = 0; i < 101; i++) held.push_back(GetMessageFromPool(i));
   EXPECT_EQ(0u, GetMessagePool().GetNumIdleObjects());
   // All 101 messages are released here, but the pool keeps 100 of them and lets one go.
   held.clear();
   EXPECT_EQ(100u, GetMessagePool().GetNumIdleObjects());

   // Warm: a hundred messages cost no allocation, the hundred-and-first one.
   const uint64_t allocations = testsupport::CountAllocations([&] {
      // The vector kept its capacity through clear(), so push_back allocates nothing and the count
      // is that of the messages alone.
      for (int i = 0; i < 101; i++) held.push_back(GetMessageFromPool(i));
   });
   EXPECT_EQ(1u, allocations);
   held.clear();
}

TEST(MessagePool, CopiesArePooledAndShareNestedMessages)
{
   Message original(5);
   Ref<Message> nested(new Message(6));
   EXPECT_EQ(B_NO_ERROR, original.AddMessage("n", nested));
   EXPECT_EQ(B_NO_ERROR, original.AddString("s", "text"));
   Ref<Message> copy = GetMessageFromPool(original);
   ASSERT_NE(nullptr, copy());
   EXPECT_EQ(5u, copy()->what);
   EXPECT_EQ(2u, copy()->CountNames());
   Ref<Message> found;
   ASSERT_EQ(B_NO_ERROR, copy()->FindMessage("n", 0, found));
   // The copy holds the same nested object, not a copy of it, so a change to the nested message
   // would be seen through both.
   EXPECT_EQ(nested(), found());
   EXPECT_EQ(static_cast<AbstractObjectRecycler *>(&GetMessagePool()), copy.GetItemRecycler());
}

TEST(MessagePool, OutOfMemoryGivesNull)
{
   // With an idle message in the pool, the request would be served without an allocation and the
   // failure would never strike.
   ASSERT_EQ(B_NO_ERROR, GetMessagePool().Drain());
   const std::string printed = CapturedStdout([] {
      ScopedAllocationFailure fail(1);
      EXPECT_EQ(nullptr, GetMessageFromPool(1)());
   });
   EXPECT_NE(std::string::npos, printed.find("ERROR--OUT OF MEMORY!  (util/ObjectPool:")) << printed;
}

TEST(MessagePool, TheEmptyMessageIsEmpty)
{
   EXPECT_EQ(0u, GetEmptyMessage().what);
   EXPECT_EQ(0u, GetEmptyMessage().CountNames(TYPE_ANY));
   EXPECT_EQ(&GetEmptyMessage(), &GetEmptyMessage());
}

TEST(BufferPool, BuffersOfTheAskedSize)
{
   Ref<ByteBuffer> four = GetByteBufferFromPool(4, nullptr, true);
   ASSERT_NE(nullptr, four());
   EXPECT_EQ(4u, four()->GetNumBytes());
   EXPECT_NE(nullptr, four()->GetBuffer());
   EXPECT_EQ(static_cast<AbstractObjectRecycler *>(&GetByteBufferPool()), four.GetItemRecycler());

   // A size of zero still gives a buffer object; a null Ref is kept for failure, so callers can
   // tell the two apart.
   Ref<ByteBuffer> none = GetByteBufferFromPool(0, nullptr, true);
   ASSERT_NE(nullptr, none());
   EXPECT_EQ(0u, none()->GetNumBytes());

   const uint8 bytes[] = {9, 8, 7};
   Ref<ByteBuffer> filled = GetByteBufferFromPool(3, bytes, true);
   ASSERT_NE(nullptr, filled());
   EXPECT_EQ(0, memcmp(bytes, filled()->GetBuffer(), 3));
   EXPECT_NE(bytes, filled()->GetBuffer());

   // With false as the last argument the buffer takes over this array instead of copying it, so
   // the test does not delete it.
   uint8 * adopted = new uint8[2]{1, 2};
   Ref<ByteBuffer> owner = GetByteBufferFromPool(2, adopted, false);
   ASSERT_NE(nullptr, owner());
   EXPECT_EQ(adopted, owner()->GetBuffer());
}

TEST(BufferPool, CopiesOfBuffers)
{
   const ByteBuffer empty;
   Ref<ByteBuffer> emptyCopy = GetByteBufferFromPool(empty);
   ASSERT_NE(nullptr, emptyCopy());
   EXPECT_EQ(0u, emptyCopy()->GetNumBytes());

   const ByteBuffer source(3, "abc", true);
   Ref<ByteBuffer> copy = GetByteBufferFromPool(source);
   ASSERT_NE(nullptr, copy());
   ASSERT_EQ(3u, copy()->GetNumBytes());
   EXPECT_EQ(0, memcmp("abc", copy()->GetBuffer(), 3));
   // Unlike nested messages, the bytes of a buffer are copied, so the two can be changed
   // independently.
   EXPECT_NE(source.GetBuffer(), copy()->GetBuffer());
}

TEST(BufferPool, ABufferComesBackWithoutItsBytes)
{
   ASSERT_EQ(B_NO_ERROR, GetByteBufferPool().Drain());
   Ref<ByteBuffer> b = GetByteBufferFromPool(64, nullptr, true);
   ByteBuffer * const object = b();
   b.Reset();
   // Taken directly, without a Ref, so nothing gives it back by itself; the ReleaseObject call at
   // the end has to.
   ByteBuffer * idle = GetByteBufferPool().ObtainObject();
   EXPECT_EQ(object, idle);
   EXPECT_EQ(0u, idle->GetNumBytes());
   EXPECT_EQ(nullptr, idle->GetBuffer());
   GetByteBufferPool().ReleaseObject(idle);
}

TEST(BufferPool, FailedBytesGiveNullAndReturnTheBufferToThePool)
{
   ASSERT_EQ(B_NO_ERROR, GetByteBufferPool().Drain());
   // Puts exactly one idle buffer into the drained pool, so the next request needs an allocation
   // only for its bytes.
   Ref<ByteBuffer> warm = GetByteBufferFromPool(0, nullptr, true);
   warm.Reset();
   ASSERT_EQ(1u, GetByteBufferPool().GetNumIdleObjects());

   std::string printed = CapturedStdout([] {
      ScopedAllocationFailure fail(1);  // the bytes: the buffer object itself is recycled
      EXPECT_EQ(nullptr, GetByteBufferFromPool(100, nullptr, true)());
   });
   EXPECT_NE(std::string::npos, printed.find("ERROR--OUT OF MEMORY!  (util/ByteBuffer:")) << printed;
   // Back at one: the buffer object taken for the failed request was returned and not lost.
   EXPECT_EQ(1u, GetByteBufferPool().GetNumIdleObjects());

   // Made before the failure is armed, so the first allocation to fail is the one for the copy's
   // bytes.
   const ByteBuffer source(100, nullptr, true);
   printed = CapturedStdout([&] {
      ScopedAllocationFailure fail(1);
      EXPECT_EQ(nullptr, GetByteBufferFromPool(source)());
   });
   EXPECT_NE(std::string::npos, printed.find("ERROR--OUT OF MEMORY!  (util/ByteBuffer:")) << printed;
   EXPECT_EQ(1u, GetByteBufferPool().GetNumIdleObjects());
}
