#include <gtest/gtest.h>

#include <string.h>

#include <regex>

#include "norvex/iogateway/AbstractMessageIOGateway.h"
#include "tests/support/CaptureStdout.h"
#include "tests/support/FailingAllocator.h"
#include "tests/support/LogText.h"
#include "tests/support/MemoryDataIO.h"

using namespace norvex;

namespace {

// The smallest gateway: no framing, but the protected helpers in reach.
class BareGateway : public AbstractMessageIOGateway {
public:
   int32 DoOutput(uint32) override { return 0; }
   int32 DoInput(uint32) override { return 0; }
   bool HasBytesToOutput() const override { return false; }

   using AbstractMessageIOGateway::EnsureBufferSize;
   using AbstractMessageIOGateway::SetHosed;
};

}  // namespace

TEST(AbstractMessageIOGateway, NewGatewayIsHealthyAndEmpty)
{
   BareGateway g;
   EXPECT_FALSE(g.IsHosed());
   EXPECT_TRUE(g.GetFlushOnEmpty());
   EXPECT_TRUE(g.IsReadyForInput());
   EXPECT_FALSE(g.HasIncomingMessagesReady());
   EXPECT_EQ(nullptr, g.GetDataIO());
   // The limit is asked of the stream, and without one the gateway answers that output never
   // counts as stalled.
   EXPECT_EQ(NORVEX_TIME_NEVER, g.GetOutputStallLimit());
   EXPECT_EQ(0u, g.GetOutgoingMessageQueue().GetNumItems());
   g.Shutdown();  // no stream: nothing happens
}

TEST(AbstractMessageIOGateway, QueuesKeepOrderAndAcceptNullReferences)
{
   BareGateway g;
   Ref<Message> a = GetMessageFromPool(1), b = GetMessageFromPool(2);
   EXPECT_EQ(B_NO_ERROR, g.AddOutgoingMessage(a));
   // A null reference takes a slot of its own here; it is not filtered out when it is queued.
   EXPECT_EQ(B_NO_ERROR, g.AddOutgoingMessage(Ref<Message>()));
   EXPECT_EQ(B_NO_ERROR, g.AddOutgoingMessage(b));
   ASSERT_EQ(3u, g.GetOutgoingMessageQueue().GetNumItems());
   EXPECT_EQ(a(), g.GetOutgoingMessageQueue()[0]());
   EXPECT_EQ(nullptr, g.GetOutgoingMessageQueue()[1]());
   EXPECT_EQ(b(), g.GetOutgoingMessageQueue()[2]());

   ASSERT_EQ(B_NO_ERROR, g.GetIncomingMessageQueue().AddTail(b));
   ASSERT_EQ(B_NO_ERROR, g.GetIncomingMessageQueue().AddTail(a));
   EXPECT_TRUE(g.HasIncomingMessagesReady());
   Ref<Message> out;
   ASSERT_EQ(B_NO_ERROR, g.GetNextIncomingMessage(out));
   EXPECT_EQ(b(), out());
   ASSERT_EQ(B_NO_ERROR, g.GetNextIncomingMessage(out));
   EXPECT_EQ(a(), out());
   EXPECT_FALSE(g.HasIncomingMessagesReady());
   EXPECT_EQ(B_ERROR, g.GetNextIncomingMessage(out));
   EXPECT_EQ(a(), out()) << "an empty queue leaves the argument as it was";
}

TEST(AbstractMessageIOGateway, HosedGatewayRefusesOutgoingMessagesButKeepsIncoming)
{
   BareGateway g;
   Ref<Message> m = GetMessageFromPool(7);
   ASSERT_EQ(B_NO_ERROR, g.AddOutgoingMessage(m));
   ASSERT_EQ(B_NO_ERROR, g.GetIncomingMessageQueue().AddTail(m));
   // Being hosed closes only the way in for outgoing messages. What was queued before stays in
   // both queues, and received messages can still be fetched.
   g.SetHosed();
   EXPECT_TRUE(g.IsHosed());
   EXPECT_EQ(B_ERROR, g.AddOutgoingMessage(m));
   EXPECT_EQ(1u, g.GetOutgoingMessageQueue().GetNumItems());
   Ref<Message> out;
   EXPECT_EQ(B_NO_ERROR, g.GetNextIncomingMessage(out));
   EXPECT_EQ(m(), out());
}

TEST(AbstractMessageIOGateway, StreamIsSharedReplacedAndReleased)
{
   testsupport::MemoryDataIO * first = new testsupport::MemoryDataIO;
   testsupport::MemoryDataIO * second = new testsupport::MemoryDataIO;
   // These references keep both streams alive after the gateway lets go, so the raw pointers stay
   // valid and the counts can be read.
   Ref<DataIO> keepFirst(first), keepSecond(second);
   Ref<Message> queued = GetMessageFromPool(3);
   {
      BareGateway g;
      g.SetDataIO(keepFirst);
      EXPECT_EQ(first, g.GetDataIO());
      // One count is keepFirst and the other the gateway's own reference.
      EXPECT_EQ(2, first->GetRefCount());
      g.Shutdown();
      EXPECT_EQ(1, first->ShutdownCount());
      EXPECT_EQ(first, g.GetDataIO()) << "Shutdown keeps the reference";

      g.SetDataIO(keepSecond);
      EXPECT_EQ(1, first->GetRefCount());
      EXPECT_EQ(2, second->GetRefCount());
      ASSERT_EQ(B_NO_ERROR, g.AddOutgoingMessage(queued));
      ASSERT_EQ(B_NO_ERROR, g.GetIncomingMessageQueue().AddTail(queued));
      // The local reference and one entry in each queue make three; destroying the gateway drops
      // the latter two.
      EXPECT_EQ(3, queued()->GetRefCount());
   }
   EXPECT_EQ(1, second->GetRefCount());
   EXPECT_EQ(1, queued()->GetRefCount());
}

TEST(AbstractMessageIOGateway, OutputStallLimitComesFromTheStream)
{
   class SlowStream : public testsupport::MemoryDataIO {
   public:
      uint64 GetOutputStallLimit() const override { return 1234; }
   };
   BareGateway g;
   g.SetDataIO(Ref<DataIO>(new SlowStream));
   EXPECT_EQ(1234u, g.GetOutputStallLimit());
}

TEST(AbstractMessageIOGateway, EnsureBufferSizeGrowsExactlyAndKeepsTheCopiedPrefix)
{
   BareGateway g;
   uint8 * buffer = nullptr;
   uint32 capacity = 0;
   ASSERT_EQ(B_NO_ERROR, g.EnsureBufferSize(&buffer, &capacity, 8, 0));
   ASSERT_NE(nullptr, buffer);
   EXPECT_EQ(8u, capacity);
   memcpy(buffer, "ABCDEFGH", 8);

   uint8 * const first = buffer;
   for (uint32 smaller : {8u, 5u, 0u})
   {
      EXPECT_EQ(0u, testsupport::CountAllocations([&] {
         EXPECT_EQ(B_NO_ERROR, g.EnsureBufferSize(&buffer, &capacity, smaller, 8));
      }));
      EXPECT_EQ(first, buffer);
      EXPECT_EQ(8u, capacity);
   }

   ASSERT_EQ(B_NO_ERROR, g.EnsureBufferSize(&buffer, &capacity, 20, 8));
   EXPECT_EQ(20u, capacity);
   EXPECT_EQ(0, memcmp(buffer, "ABCDEFGH", 8));
   delete[] buffer;
}

TEST(AbstractMessageIOGateway, EnsureBufferSizeOutOfMemoryLeavesTheBufferAsItWas)
{
   BareGateway g;
   uint8 * buffer = nullptr;
   uint32 capacity = 0;
   ASSERT_EQ(B_NO_ERROR, g.EnsureBufferSize(&buffer, &capacity, 4, 0));
   memcpy(buffer, "WXYZ", 4);
   uint8 * const before = buffer;

   status_t result = B_NO_ERROR;
   const std::string printed = testsupport::CapturedStdout([&] {
      testsupport::ScopedAllocationFailure fail(1);
      result = g.EnsureBufferSize(&buffer, &capacity, 100, 4);
   });
   EXPECT_EQ(B_ERROR, result);
   EXPECT_EQ(before, buffer);
   EXPECT_EQ(4u, capacity);
   EXPECT_EQ(0, memcmp(buffer, "WXYZ", 4));
   EXPECT_TRUE(std::regex_match(testsupport::WithoutPreambleTimes(printed),
      std::regex("\\[C\\] ERROR--OUT OF MEMORY!  \\(iogateway/AbstractMessageIOGateway:[0-9]+\\)\n")))
      << printed;
   delete[] buffer;
}
