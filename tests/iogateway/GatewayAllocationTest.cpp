// The allocation promise of the gateway: once warm (frame areas grown, queues and pools
// stocked), a stream of messages sent and received through two gateways on a loopback pair
// allocates nothing per frame besides the received messages' own contents.
#include "norvex/io/TCPSocketDataIO.h"
#include "norvex/iogateway/MessageIOGateway.h"
#include "norvex/message/Message.h"
#include "norvex/net/SocketHelpers.h"

#include "tests/support/FailingAllocator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace norvex;
using testsupport::CountAllocations;

namespace {

class GatewayAllocation : public ::testing::Test {
protected:
   void SetUp() override
   {
      int a, b;
      ASSERT_EQ(B_NO_ERROR, CreateConnectedSocketPair(a, b, false));
      _sender.SetDataIO(Ref<DataIO>(new TCPSocketDataIO(a, false)));
      _receiver.SetDataIO(Ref<DataIO>(new TCPSocketDataIO(b, false)));
   }

   // Sends one message and pumps both ends until it has arrived; the received message is
   // dropped at once (back to the pool). The pump is bounded so a fault cannot hang the test.
   void Trip(const Ref<Message> & msg)
   {
      ASSERT_EQ(B_NO_ERROR, _sender.AddOutgoingMessage(msg));
      for (int turns = 0; _receiver.HasIncomingMessagesReady() == false; turns++)
      {
         ASSERT_LT(turns, 10000000);
         ASSERT_GE(_sender.DoOutput(), 0);
         ASSERT_GE(_receiver.DoInput(), 0);
      }
      Ref<Message> received;
      ASSERT_EQ(B_NO_ERROR, _receiver.GetNextIncomingMessage(received));
      ASSERT_EQ(msg()->what, received()->what);
   }

   // Allocations made by sending each of the messages once, after a warm-up trip of each.
   uint64_t StreamAllocations(const std::vector<Ref<Message>> & messages)
   {
      for (const Ref<Message> & msg : messages) Trip(msg);
      return CountAllocations([&] {
         for (const Ref<Message> & msg : messages) Trip(msg);
      });
   }

   MessageIOGateway _sender;
   MessageIOGateway _receiver;
};

TEST_F(GatewayAllocation, MessagesWithoutFieldsTravelWithoutTheHeap)
{
   std::vector<Ref<Message>> messages;
   for (uint32 i = 0; i < 50; i++) messages.push_back(GetMessageFromPool(i));
   EXPECT_EQ(0u, StreamAllocations(messages));
}

// Messages of many sizes, up to frames larger than the receive area's growth step: each
// frame costs exactly what unflattening its message into a recycled pooled message costs.
TEST_F(GatewayAllocation, AWarmGatewayAddsNothingToTheMessagesOwnAllocations)
{
   std::vector<Ref<Message>> messages;
   for (uint32 size : {0u, 10u, 1000u, 70000u, 200000u, 3u})
   {
      Ref<Message> msg = GetMessageFromPool(size);
      ASSERT_EQ(B_NO_ERROR, msg()->AddString("payload", std::string(size, 'x').c_str()));
      ASSERT_EQ(B_NO_ERROR, msg()->AddInt32("size", static_cast<int32>(size)));
      messages.push_back(msg);
   }

   // A recycled message keeps its field table's buckets, so warm the target up first.
   uint64_t contents = 0;
   {
      Ref<Message> target = GetMessageFromPool();
      for (int pass = 0; pass < 2; pass++)
      {
         contents = 0;
         for (const Ref<Message> & msg : messages)
         {
            std::vector<uint8> bytes(msg()->FlattenedSize());
            msg()->Flatten(bytes.data());
            contents += CountAllocations([&] {
               ASSERT_EQ(B_NO_ERROR, target()->Unflatten(bytes.data(), static_cast<uint32>(bytes.size())));
               target()->Clear();
            });
         }
      }
   }
   EXPECT_GT(contents, 0u);
   EXPECT_EQ(contents, StreamAllocations(messages));
}

}  // namespace
