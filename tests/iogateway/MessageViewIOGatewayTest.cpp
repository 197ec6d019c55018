// MessageViewIOGateway hands each received body to its receiver as a view, and ends its input on
// exactly the frames MessageIOGateway ends it on; PreflattenedMessage bytes are sent in order
// among queued messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzz/Seeds.h"
#include "fuzz/ViewCheck.h"
#include "norvex/iogateway/MessageViewIOGateway.h"
#include "norvex/iogateway/PreflattenedMessage.h"
#include "norvex/message/MessageWriter.h"
#include "tests/support/CaptureStdout.h"
#include "tests/support/FailingAllocator.h"
#include "tests/support/FrameBytes.h"
#include "tests/support/MemoryDataIO.h"

using namespace norvex;
using testsupport::Flat;
using testsupport::Frame;
using testsupport::Header;
using testsupport::MemoryDataIO;

namespace {

// Keeps what each view showed: its what code, its field count and a copy of its bytes (the
// view itself is gone after the call). Refuses the message with what code refuseWhat.
class RecordingReceiver : public MessageViewReceiver {
public:
   // Records before it decides, so a refused message still shows up in whats. The bytes are copied
   // by length, since a flattened body contains zero bytes.
   status_t MessageViewReceived(const MessageView & message) override
   {
      whats.push_back(message.GetWhat());
      numFields.push_back(message.GetNumFields());
      bodies.push_back(std::string(reinterpret_cast<const char *>(message.GetBytes()), message.GetNumBytes()));
      return (message.GetWhat() == refuseWhat) ? B_ERROR : B_NO_ERROR;
   }

   std::vector<uint32> whats;
   std::vector<uint32> numFields;
   std::vector<std::string> bodies;
   // None of the tests here sends this what code, so nothing is refused until a test sets another.
   uint32 refuseWhat = 0xFFFFFFFFu;
};

// Counts the message fields of each view by walking their names, as a listing would.
class NameCounter : public MessageViewReceiver {
public:
   // Walks the names in place and keeps just a number, so it adds no allocations of its own to the
   // count taken in AWarmGatewayAllocatesNothingPerFrame. A null name ends the walk.
   status_t MessageViewReceived(const MessageView & message) override
   {
      MessageViewFieldIterator it = message.GetFieldIterator(TYPE_MESSAGE);
      while (it.GetNextFieldName() != nullptr) names++;
      return B_NO_ERROR;
   }
   // Adds up over the views received; it is not reset between them.
   uint64 names = 0;
};

// What a gateway made of a stream: every DoInput result until it failed (a bounded number of calls),
// the messages it delivered, and whether it ended hosed.
struct InputRun {
   std::vector<int32> results;
   std::vector<uint32> whats;
   bool hosed;
};

// Plays a whole stream through a gateway and then closes it, so a run is expected to end with -1
// long before 10000 calls are used up. A readChunk of 0 sets no bound on a read. receiver is the
// one the gateway was given, or null when its messages are to be found in the queue.
InputRun RunInput(MessageIOGateway & gateway, RecordingReceiver * receiver, const std::string & input, uint32 readChunk)
{
   MemoryDataIO * io = new MemoryDataIO;
   gateway.SetDataIO(Ref<DataIO>(io));
   io->Feed(input);
   io->SetReadChunk(readChunk);
   io->CloseAfterInput();
   InputRun run;
   for (int call = 0; call < 10000; call++)
   {
      const int32 r = gateway.DoInput();
      run.results.push_back(r);
      // The queue is emptied after each call, failed ones included, so messages completed before a
      // failure are still noted.
      Ref<Message> m;
      while (gateway.GetNextIncomingMessage(m) == B_NO_ERROR) run.whats.push_back(m()->what);
      if (r < 0) break;
   }
   // Appending the receiver's codes at the end keeps the order, because a gateway with a receiver
   // queues nothing.
   if (receiver != nullptr) run.whats.insert(run.whats.end(), receiver->whats.begin(), receiver->whats.end());
   run.hosed = gateway.IsHosed();
   return run;
}

std::string FrameOf(const Ref<Message> & m)
{
   return Frame(*m());
}

}  // namespace

TEST(MessageViewIOGateway, ReceivedFramesReachTheReceiverAsViewsInOrder)
{
   const Ref<Message> every = fuzzseeds::EveryTypeMessage(7, 2);
   const Ref<Message> result = fuzzseeds::QueryResult(40);
   const std::string stream = Frame(Message(1)) + FrameOf(every) + FrameOf(result);
   // Chunks of 1 and 13 break up headers and bodies, so a view must show the same bytes however
   // its body arrived; 0 leaves reads unbounded.
   for (uint32 chunk : {0u, 1u, 13u})
   {
      RecordingReceiver receiver;
      MessageViewIOGateway gateway(&receiver);
      MemoryDataIO * io = new MemoryDataIO;
      gateway.SetDataIO(Ref<DataIO>(io));
      io->Feed(stream);
      io->SetReadChunk(chunk);
      // A frame is handed over by the call that reads its last byte, so once no input is left
      // unread no further call is needed.
      for (int turns = 0; (io->UnreadInput() > 0) && (turns < 100000); turns++) ASSERT_GE(gateway.DoInput(), 0);
      EXPECT_FALSE(gateway.HasIncomingMessagesReady()) << "nothing is queued while a receiver takes the frames";
      ASSERT_EQ((std::vector<uint32>{1u, 7u, 0x21507232u}), receiver.whats) << "chunk " << chunk;
      EXPECT_EQ(40u, receiver.numFields[2]);
      // Each view showed the body exactly as Unflatten reads it.
      for (const std::string & body : receiver.bodies)
      {
         EXPECT_EQ(fuzzcheck::OUTCOME_ACCEPTED,
            fuzzcheck::CheckMessageView(reinterpret_cast<const uint8_t *>(body.data()), body.size()));
      }
      EXPECT_EQ(Flat(*every()), receiver.bodies[1]);
   }
}

TEST(MessageViewIOGateway, FramesThatEndTheInputEndItExactlyAsForMessages)
{
   const std::string good = Frame(Message(1));
   // RawMessage puts together bodies that the gateways must refuse. Names carry their terminating
   // zero, hence the explicit length of 2; without it the string would stop before that byte.
   const std::string pointer = fuzzseeds::RawMessage(2, {{std::string("p\0", 2), TYPE_POINTER, std::string(8, 'x')}});
   const std::string repeated = fuzzseeds::RawMessage(
      3, {{std::string("a\0", 2), TYPE_INT32, fuzzseeds::Word(1)}, {std::string("a\0", 2), TYPE_INT8, "x"}});
   // One level more than MESSAGE_MAX_NESTING_DEPTH, so this is the smallest excess.
   const std::string deep = Flat(*fuzzseeds::NestedChain((int) MESSAGE_MAX_NESTING_DEPTH + 1)());
   const struct {
      const char * fault;
      std::string stream;
   } cases[] = {
      {"a refused body after a good frame", good + Frame(pointer) + good},
      {"a refused body alone", Frame(pointer)},
      {"a name repeated with another type", good + Frame(repeated)},
      {"nesting too deep", Frame(deep) + good},
      {"an empty body", good + Header(0)},
      {"a foreign encoding", good + Header(12, 0x456E6331) + Flat(Message(1))},
      {"a truncated body, then the peer closes", good + Frame(Message(5)).substr(0, 15)},
      {"good frames, then the peer closes", good + good},
   };
   // The plain gateway is the yardstick, so no expected values are written down. Comparing the
   // result lists checks the byte count of each call, not just how the run ended. In the truncated
   // case 15 of 20 bytes follow the good frame: the header and 7 of the 12 body bytes.
   for (const auto & c : cases)
   {
      for (uint32 chunk : {0u, 7u})
      {
         MessageIOGateway plain;
         const InputRun expected = RunInput(plain, nullptr, c.stream, chunk);
         RecordingReceiver receiver;
         MessageViewIOGateway viewing(&receiver);
         const InputRun actual = RunInput(viewing, &receiver, c.stream, chunk);
         EXPECT_EQ(expected.results, actual.results) << c.fault << ", chunk " << chunk;
         EXPECT_EQ(expected.whats, actual.whats) << c.fault << ", chunk " << chunk;
         EXPECT_EQ(expected.hosed, actual.hosed) << c.fault;
         // True of the good frames as well, since RunInput closes the stream after its input.
         EXPECT_TRUE(actual.hosed) << c.fault;
      }
   }
}

TEST(MessageViewIOGateway, AReceiverThatRefusesAMessageHosesTheGateway)
{
   RecordingReceiver receiver;
   receiver.refuseWhat = 2;
   MessageViewIOGateway gateway(&receiver);
   const std::string stream = Frame(Message(1)) + Frame(Message(2)) + Frame(Message(3));
   const InputRun run = RunInput(gateway, &receiver, stream, 0);
   // Each frame is 8 + 12 = 20 bytes, so 40 takes in the refused one. Its what code is listed
   // because the receiver records first; 3 is missing because nothing is handed over after a
   // refusal.
   EXPECT_EQ((std::vector<int32>{40, -1}), run.results) << "the bytes up to the refused frame, then -1";
   EXPECT_EQ((std::vector<uint32>{1, 2}), run.whats);
   EXPECT_TRUE(run.hosed);
}

TEST(MessageViewIOGateway, WithoutAReceiverMessagesAreQueued)
{
   RecordingReceiver receiver;
   MessageViewIOGateway gateway;
   // With no receiver passed to RunInput, the codes can come from the queue alone. The receiver
   // set afterwards is checked through its getter; no more input is read by then.
   const InputRun run = RunInput(gateway, nullptr, Frame(Message(1)) + Frame(Message(2)), 0);
   EXPECT_EQ((std::vector<uint32>{1, 2}), run.whats);
   gateway.SetMessageViewReceiver(&receiver);
   EXPECT_EQ(&receiver, gateway.GetMessageViewReceiver());
}

TEST(MessageViewIOGateway, AWarmGatewayAllocatesNothingPerFrame)
{
   std::string batch;
   uint64 namesInBatch = 0;
   for (int i = 0; i < 50; i++)
   {
      // The sizes cycle through 256, 257 and 258 fields, so neighbouring frames differ in length.
      // A batch holds 50 * 256 + 17 * 1 + 16 * 2 = 12849 names.
      batch += FrameOf(fuzzseeds::QueryResult(256 + (i % 3)));
      namesInBatch += 256 + (i % 3);
   }
   NameCounter counter;
   MessageViewIOGateway gateway(&counter);
   MemoryDataIO * io = new MemoryDataIO;
   gateway.SetDataIO(Ref<DataIO>(io));
   io->Feed(batch);
   // The first batch lets the gateway and its reader acquire the memory they reuse. The second is
   // fed before counting starts, so storage the stream needs for it is not counted.
   ASSERT_GT(gateway.DoInput(), 0);
   io->Feed(batch);
   EXPECT_EQ(0u, testsupport::CountAllocations([&] { ASSERT_GT(gateway.DoInput(), 0); }));
   // Shows that both calls took in their whole batch; a call that stopped early could otherwise
   // reach a count of zero by doing less work.
   EXPECT_EQ(2 * namesInBatch, counter.names);
   // The bound follows the largest single body, that of 258 fields, and not the 100 frames that
   // went through.
   EXPECT_LE(gateway.GetMessageViewReader().GetScratchBytes(), 2 * Flat(*fuzzseeds::QueryResult(258)()).size());
}

TEST(MessageViewIOGateway, PreflattenedMessagesAreSentInOrderAmongMessages)
{
   // The reference message, built field by field; the writer then repeats the same steps. The
   // frames must be equal down to the nested message, whose what code is 0 although BeginMessage
   // is given none.
   Message second(2);
   EXPECT_EQ(B_NO_ERROR, second.AddString("text", "written"));
   EXPECT_EQ(B_NO_ERROR, second.AddMessage("/a/b", Message(0)));
   MessageWriter w;
   ASSERT_EQ(B_NO_ERROR, w.StartMessage(2));
   ASSERT_EQ(B_NO_ERROR, w.AddString("text", "written"));
   ASSERT_EQ(B_NO_ERROR, w.BeginMessage("/a/b"));
   ASSERT_EQ(B_NO_ERROR, w.EndMessage());
   ASSERT_EQ(B_NO_ERROR, w.Finish());
   const Ref<Message> preflattened = NewPreflattenedMessage(w);
   ASSERT_NE(nullptr, preflattened());
   EXPECT_EQ(2u, preflattened()->what);

   for (uint32 chunk : {0u, 5u})
   {
      MessageIOGateway gateway;
      MemoryDataIO * io = new MemoryDataIO;
      gateway.SetDataIO(Ref<DataIO>(io));
      io->SetWriteChunk(chunk);
      ASSERT_EQ(B_NO_ERROR, gateway.AddOutgoingMessage(GetMessageFromPool(1)));
      // The same reference is queued in both rounds, so sending must not use up or change its
      // bytes.
      ASSERT_EQ(B_NO_ERROR, gateway.AddOutgoingMessage(preflattened));
      ASSERT_EQ(B_NO_ERROR, gateway.AddOutgoingMessage(Ref<Message>(new PreflattenedMessage)));  // no bytes: skipped
      ASSERT_EQ(B_NO_ERROR, gateway.AddOutgoingMessage(GetMessageFromPool(3)));
      for (int turns = 0; gateway.HasBytesToOutput() && (turns < 1000); turns++) ASSERT_GE(gateway.DoOutput(), 0);
      EXPECT_EQ(Frame(Message(1)) + Frame(second) + Frame(Message(3)), io->Output()) << "chunk " << chunk;
   }
}

TEST(MessageViewIOGateway, AFrameTheWriterWritesIsTheFrameTheGatewaySends)
{
   MessageWriter w;
   // StartFrame includes the header, so the bytes copied below form a complete frame.
   // NewPreflattenedMessage has to leave that header out, since the gateway writes its own;
   // otherwise the output would carry two.
   ASSERT_EQ(B_NO_ERROR, w.StartFrame(0x21507232, ENCODING_DEFAULT));
   for (int i = 0; i < 300; i++)
   {
      // The index makes each name different, which gives the 300 names counted at the end.
      ASSERT_EQ(B_NO_ERROR, w.BeginMessage(String("/host/node") << i));
      ASSERT_EQ(B_NO_ERROR, w.AddInt32("size", i));
      ASSERT_EQ(B_NO_ERROR, w.EndMessage());
   }
   ASSERT_EQ(B_NO_ERROR, w.Finish());
   const std::string frame(reinterpret_cast<const char *>(w.GetBytes()), w.GetNumBytes());

   MessageIOGateway gateway;
   MemoryDataIO * io = new MemoryDataIO;
   gateway.SetDataIO(Ref<DataIO>(io));
   ASSERT_EQ(B_NO_ERROR, gateway.AddOutgoingMessage(NewPreflattenedMessage(w)));
   ASSERT_EQ((int32) frame.size(), gateway.DoOutput());
   // Comparing inside EXPECT_TRUE keeps a mismatch from printing two long binary strings, as
   // EXPECT_EQ would.
   EXPECT_TRUE(frame == io->Output());

   // And the receiving side reads it back as the message it is.
   NameCounter counter;
   MessageViewIOGateway receiver(&counter);
   MemoryDataIO * in = new MemoryDataIO;
   receiver.SetDataIO(Ref<DataIO>(in));
   in->Feed(frame);
   ASSERT_EQ((int32) frame.size(), receiver.DoInput());
   EXPECT_EQ(300u, counter.names);
}

TEST(MessageViewIOGateway, APreflattenedMessageThatCannotBeMadeIsReported)
{
   MessageWriter w;
   ASSERT_EQ(B_NO_ERROR, w.StartMessage(1));
   ASSERT_EQ(B_NO_ERROR, w.Finish());
   // Making the message takes at least two allocations, as Delivered confirms for n = 1 and n = 2,
   // and the loss of either gives a null reference. The writer is unaffected: the same w succeeds
   // after the loop.
   for (uint64_t n = 1; n <= 2; n++)
   {
      Ref<Message> m;
      const std::string printed = testsupport::CapturedStdout([&] {
         testsupport::ScopedAllocationFailure failure(n);
         m = NewPreflattenedMessage(w);
         EXPECT_TRUE(failure.Delivered());
      });
      EXPECT_EQ(nullptr, m()) << "failing allocation " << n;
      EXPECT_NE(std::string::npos, printed.find("ERROR--OUT OF MEMORY!  (iogateway/PreflattenedMessage:")) << printed;
   }
   EXPECT_NE(nullptr, NewPreflattenedMessage(w)());
}

// Bytes that fit the area a message holds go into it; larger ones get a new area of the next
// power of two; ReleaseFlattenedBytes frees it.
TEST(MessageViewIOGateway, APreflattenedMessageKeepsItsAreaForTheNextBytes)
{
   // The text lengths are chosen around powers of two, with a little added for the rest of the
   // body: 3000 lands between 2048 and 4096, 4000 still stays within 4096, and 5000 needs 8192.
   const auto bytesOf = [](uint32 what, size_t textLength) {
      Message m(what);
      EXPECT_EQ(B_NO_ERROR, m.AddString("text", std::string(textLength, 'x').c_str()));
      return Flat(m);
   };
   PreflattenedMessage m;
   const std::string first = bytesOf(1, 3000);
   ASSERT_EQ(B_NO_ERROR, m.SetFlattenedBytes(reinterpret_cast<const uint8 *>(first.data()), (uint32) first.size()));
   EXPECT_EQ(4096u, m.GetAreaSize());
   // The lengths go down, up and down again: if the area shrank after 10, then 4000 would need a
   // new one. Each body is built outside the counted call, so its own allocations do not matter.
   for (size_t length : {10u, 4000u, 0u})
   {
      const std::string next = bytesOf(2, length);
      EXPECT_EQ(0u, testsupport::CountAllocations([&] {
         ASSERT_EQ(B_NO_ERROR, m.SetFlattenedBytes(reinterpret_cast<const uint8 *>(next.data()), (uint32) next.size()));
      })) << length;
      EXPECT_TRUE(next == std::string(reinterpret_cast<const char *>(m.GetFlattenedBytes()), m.GetNumFlattenedBytes()));
      EXPECT_EQ(4096u, m.GetAreaSize());
   }
   const std::string larger = bytesOf(3, 5000);
   ASSERT_EQ(B_NO_ERROR, m.SetFlattenedBytes(reinterpret_cast<const uint8 *>(larger.data()), (uint32) larger.size()));
   EXPECT_EQ(8192u, m.GetAreaSize());
   EXPECT_EQ(3u, m.what);
   EXPECT_TRUE(larger == std::string(reinterpret_cast<const char *>(m.GetFlattenedBytes()), m.GetNumFlattenedBytes()));

   // A refused call leaves bytes and area as they were.
   EXPECT_EQ(B_ERROR, m.SetFlattenedBytes(reinterpret_cast<const uint8 *>("PM00"), 4));
   EXPECT_EQ(larger.size(), m.GetNumFlattenedBytes());
   EXPECT_EQ(8192u, m.GetAreaSize());

   // Releasing also sets what back to 0, so no trace of the old message is left.
   m.ReleaseFlattenedBytes();
   EXPECT_EQ(0u, m.GetNumFlattenedBytes());
   EXPECT_EQ(0u, m.GetAreaSize());
   EXPECT_EQ(nullptr, m.GetFlattenedBytes());
   EXPECT_EQ(0u, m.what);
}

TEST(MessageViewIOGateway, APreflattenedMessageIsAnEmptyMessageToAllButTheGateway)
{
   PreflattenedMessage m;
   EXPECT_EQ(0u, m.GetNumFlattenedBytes());
   EXPECT_EQ(B_ERROR, m.SetFlattenedBytes(reinterpret_cast<const uint8 *>("PM00"), 4));
   // Version and what words without the entry count are no message yet.
   const std::string empty = Flat(Message(1));
   // A body has at least 12 bytes: version, what code and entry count, four each. Lengths 8 to 11
   // cut into the count, and a refusal must leave the object empty.
   for (uint32 n = 8; n < 12; n++)
   {
      EXPECT_EQ(B_ERROR, m.SetFlattenedBytes(reinterpret_cast<const uint8 *>(empty.data()), n)) << n;
      EXPECT_EQ(0u, m.GetNumFlattenedBytes()) << n;
   }
   std::string foreign = Flat(Message(1));
   // Changes the first byte of the version word from 0x30. The length of 12 is right, so the
   // version alone causes the refusal.
   foreign[0] = 0x31;
   EXPECT_EQ(B_ERROR, m.SetFlattenedBytes(reinterpret_cast<const uint8 *>(foreign.data()), 12));
   Message source(9);
   EXPECT_EQ(B_NO_ERROR, source.AddInt32("a", 1));
   const std::string bytes = Flat(source);
   ASSERT_EQ(B_NO_ERROR, m.SetFlattenedBytes(reinterpret_cast<const uint8 *>(bytes.data()), (uint32) bytes.size()));
   EXPECT_EQ(9u, m.what);
   EXPECT_EQ(bytes.size(), m.GetNumFlattenedBytes());
   // The bytes carry a field "a", yet the object shows no names and flattens as a bare message
   // with what code 9. Code that looks for fields here finds none; the content is reached through
   // GetFlattenedBytes.
   EXPECT_EQ(0u, m.CountNames());
   EXPECT_EQ(Flat(Message(9)), Flat(m));

   MessageWriter none;
   EXPECT_EQ(nullptr, NewPreflattenedMessage(none)()) << "the writer finished no message";
}
