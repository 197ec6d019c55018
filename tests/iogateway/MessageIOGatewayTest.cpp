/*
 * Checks how MessageIOGateway turns queued messages into length-prefixed frames and received bytes
 * back into messages, mainly against an in-memory stream whose reads and writes a test can cut
 * short, fail or close. Messages enter through AddOutgoingMessage and leave by DoOutput; fed bytes
 * enter by DoInput and are taken from the incoming queue. Expected bytes come from kBody30 or from
 * the Frame and Header helpers. Later tests replace the framing hooks in subclasses, make
 * allocations fail, and join two gateways by a socket pair. A hosed gateway stays hosed, so loops
 * over bad input build a new gateway for each case.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "norvex/io/TCPSocketDataIO.h"
#include "norvex/iogateway/MessageIOGateway.h"
#include "norvex/net/SocketHelpers.h"
#include "norvex/support/Flattenable.h"
#include "tests/support/CaptureStdout.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FailingAllocator.h"
#include "tests/support/FrameBytes.h"
#include "tests/support/MemoryDataIO.h"
#include "tests/support/Sanitizers.h"

using namespace norvex;
using testsupport::Flat;
using testsupport::Frame;
using testsupport::Header;
using testsupport::MemoryDataIO;

namespace {

// Appends one char at a time, so zero bytes inside a frame are kept; building the string from a
// char pointer would stop at the first of them.
std::string Bytes(std::initializer_list<int> values)
{
   std::string s;
   for (int v : values) s += (char) v;
   return s;
}

// What code 0, one int32 field "a" holding 5: a 30-byte body.
const std::string kBody30 = Bytes({0x30, 0x30, 0x4D, 0x50, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0x61, 0, 0x47, 0x4E,
   0x4F, 0x4C, 4, 0, 0, 0, 5, 0, 0, 0});

// Flattens to exactly kBody30: 12 bytes of version, what code and entry count, then 4 for the name
// length, 2 for "a" with its zero byte, 4 for the type, 4 for the payload length and 4 for the
// value. With the 8-byte header that makes the 38 seen in many tests. EXPECT is used because
// ASSERT returns without a value, which a function returning a Ref cannot do.
Ref<Message> SmallMessage()
{
   Ref<Message> m = GetMessageFromPool(0);
   EXPECT_EQ(B_NO_ERROR, m()->AddInt32("a", 5));
   return m;
}

// The text passes through c_str(), so it must hold no zero byte: the field would end there.
Ref<Message> MessageWithText(uint32 what, const std::string & text)
{
   Ref<Message> m = GetMessageFromPool(what);
   EXPECT_EQ(B_NO_ERROR, m()->AddString("text", String(text.c_str())));
   return m;
}

// A gateway on an in-memory stream, with helpers so each test reads like a row.
class GatewayFixture : public ::testing::Test {
protected:
   GatewayFixture() : _io(new MemoryDataIO) { _gateway.SetDataIO(Ref<DataIO>(_io)); }

   void Feed(const std::string & bytes) { _io->Feed(bytes); }

   // The what code of the next incoming message, or -1 when there is none.
   int64 NextWhat()
   {
      Ref<Message> m;
      if (_gateway.GetNextIncomingMessage(m) != B_NO_ERROR) return -1;
      // A null reference in the queue gives -2, distinct from the -1 of an empty queue. The 64-bit
      // result keeps both clear of real what codes: 0xFFFFFFFF comes back as 4294967295, not -1.
      return (m() != nullptr) ? (int64) m()->what : -2;
   }

   uint32 Incoming() { return _gateway.GetIncomingMessageQueue().GetNumItems(); }

   MessageIOGateway _gateway;
   MemoryDataIO * _io;  // owned by the gateway's reference
};

}  // namespace

// ---- sending ----

TEST_F(GatewayFixture, FrameIsBodyLengthThenEnc0ThenTheFlattenedMessage)
{
   ASSERT_EQ(B_NO_ERROR, _gateway.AddOutgoingMessage(SmallMessage()));
   EXPECT_EQ(38, _gateway.DoOutput());
   // 0x1E is the body length 30 in little-endian order; the next four bytes are the encoding word
   // 0x456E6330, also low byte first. The length leaves out the header itself, so 8 + 30 gives the
   // 38 returned.
   EXPECT_EQ(Bytes({0x1E, 0, 0, 0, 0x30, 0x63, 0x6E, 0x45}) + kBody30, _io->Output());
   EXPECT_FALSE(_gateway.HasBytesToOutput());
}

// A message subclass of the application's own is still a message: it is sent from its fields.
class TaggedMessage : public Message {
public:
   TaggedMessage() : Message(0) {}
   int tag = 7;
};

// The extra member tag leaves no trace in the output: the expected bytes are those of a plain
// SmallMessage.
TEST_F(GatewayFixture, MessageSubclassIsSentFromItsFields)
{
   Ref<Message> m(new TaggedMessage);
   ASSERT_EQ(B_NO_ERROR, m()->AddInt32("a", 5));
   ASSERT_EQ(B_NO_ERROR, _gateway.AddOutgoingMessage(m));
   EXPECT_EQ(38, _gateway.DoOutput());
   EXPECT_EQ(Bytes({0x1E, 0, 0, 0, 0x30, 0x63, 0x6E, 0x45}) + kBody30, _io->Output());
}

TEST_F(GatewayFixture, QueuedMessagesGoBackToBackAndFlushOnceWhenTheQueueEmpties)
{
   for (bool flushOnEmpty : {true, false})
   {
      MessageIOGateway g;
      MemoryDataIO * io = new MemoryDataIO;
      g.SetDataIO(Ref<DataIO>(io));
      g.SetFlushOnEmpty(flushOnEmpty);
      Ref<Message> first = SmallMessage(), second = MessageWithText(9, "hello");
      ASSERT_EQ(B_NO_ERROR, g.AddOutgoingMessage(first));
      ASSERT_EQ(B_NO_ERROR, g.AddOutgoingMessage(second));
      // The test keeps its own references, so both messages can still be flattened here for
      // comparison after they have been queued.
      const std::string expected = Frame(*first()) + Frame(*second());
      EXPECT_EQ((int32) expected.size(), g.DoOutput());
      EXPECT_EQ(expected, io->Output());
      EXPECT_EQ(flushOnEmpty ? 1 : 0, io->FlushCount());
      EXPECT_EQ(0, g.DoOutput()) << "nothing left";
      EXPECT_EQ(flushOnEmpty ? 1 : 0, io->FlushCount()) << "no flush without writing";
   }
}

// Without the flush, a stream that holds back small writes (a TCP socket under Nagle's
// algorithm) keeps the last frame of a burst until the peer acknowledges the one before.
TEST(MessageIOGatewayFlushOnEmpty, StreamIsFlushedOnceAfterTheLastByteWhenTheQueueRunsEmpty)
{
   const uint32 kAll = 0xFFFFFFFF;
   const int64 kNoBudget = -1;
   // One DoOutput call: the limit passed to it, and how many bytes the stream accepts before it
   // stalls. The budget is 64 bits wide so that kNoBudget cannot be mistaken for a real 32-bit
   // count.
   struct Call {
      uint32 maxBytes;
      int64 writeBudget;
   };
   struct Case {
      const char * what;
      bool flushOnEmpty;
      std::vector<Call> calls;
      std::vector<size_t> flushedAt;  // the output the stream held at each flush
   };
   // Every case queues two 38-byte frames.
   const Case cases[] = {
      {"both frames in one call", true, {{kAll, kNoBudget}}, {76}},
      {"a later call with nothing to write", true, {{kAll, kNoBudget}, {kAll, kNoBudget}}, {76}},
      {"the stream stalls inside the second frame", true, {{kAll, 50}, {kAll, kNoBudget}}, {76}},
      {"a byte limit that ends at the first frame's end", true, {{38, kNoBudget}, {kAll, kNoBudget}}, {76}},
      // The limit ends the first call just as the last frame ends, before the queue is seen to
      // be empty: the flush that call owes is made by the next one, though it writes nothing.
      {"a byte limit that ends at the last frame's end", true, {{76, kNoBudget}, {kAll, kNoBudget}}, {76}},
      {"flush-on-empty switched off", false, {{kAll, kNoBudget}}, {}},
   };
   // Worked through for the stalling case: a budget of 50 lets out the first 38 bytes and 12 of
   // the second frame, so that call ends with 26 bytes owed and no flush. The second call, its
   // budget cleared, writes those 26 and flushes at byte 76.
   for (const Case & c : cases)
   {
      MessageIOGateway g;
      MemoryDataIO * io = new MemoryDataIO;
      g.SetDataIO(Ref<DataIO>(io));
      g.SetFlushOnEmpty(c.flushOnEmpty);
      ASSERT_EQ(B_NO_ERROR, g.AddOutgoingMessage(SmallMessage()));
      ASSERT_EQ(B_NO_ERROR, g.AddOutgoingMessage(SmallMessage()));
      for (const Call & call : c.calls)
      {
         if (call.writeBudget == kNoBudget) io->ClearWriteBudget();
         else io->SetWriteBudget((uint32) call.writeBudget);
         // Zero is allowed, because some cases make a call that has nothing left to write; -1
         // would be a failure.
         EXPECT_LE(0, g.DoOutput(call.maxBytes)) << c.what;
      }
      EXPECT_EQ(76u, io->Output().size()) << c.what;
      // Compares the number and the place of the flushes together: {76} allows one flush, after
      // the last byte, and an empty list allows none.
      EXPECT_EQ(c.flushedAt, io->FlushedAt()) << c.what;
   }
}

TEST_F(GatewayFixture, EmptyQueueWritesNothingAndDoesNotFlush)
{
   EXPECT_FALSE(_gateway.HasBytesToOutput());
   EXPECT_EQ(0, _gateway.DoOutput());
   EXPECT_EQ(0, _io->FlushCount());
   // Not even a request for zero bytes may reach the stream.
   EXPECT_TRUE(_io->WriteRequests().empty());
}

TEST_F(GatewayFixture, PartlyWrittenFrameIsFinishedBeforeAnyLaterMessage)
{
   Ref<Message> first = SmallMessage(), later = MessageWithText(2, "later");
   ASSERT_EQ(B_NO_ERROR, _gateway.AddOutgoingMessage(first));
   _io->SetWriteBudget(5);
   EXPECT_EQ(5, _gateway.DoOutput());
   EXPECT_TRUE(_gateway.HasBytesToOutput());
   EXPECT_EQ(0, _io->FlushCount());
   // A stream that accepts nothing is no error: the call returns 0 and the other 33 bytes stay
   // pending.
   EXPECT_EQ(0, _gateway.DoOutput()) << "the stream takes nothing now";

   ASSERT_EQ(B_NO_ERROR, _gateway.AddOutgoingMessage(later));
   _io->ClearWriteBudget();
   const std::string expected = Frame(*first()) + Frame(*later());
   EXPECT_EQ((int32) expected.size() - 5, _gateway.DoOutput());
   EXPECT_EQ(expected, _io->Output());
   // Entries 0 and 1 belong to the two calls made under the budget of 5. A request of 33, which is
   // 38 - 5, shows that the first frame resumes where it stopped and is not merged with the frame
   // queued since.
   EXPECT_EQ(33u, _io->WriteRequests()[2]) << "the rest of the first frame, in one request";
   EXPECT_EQ(1, _io->FlushCount());
}

TEST_F(GatewayFixture, ShortWritesOfAnySizeDeliverTheSameBytes)
{
   // The sizes cut the frames in different places: 1 splits everywhere, 5 and 7 end inside the
   // 8-byte header, and 37 stops one byte short of the first 38-byte frame.
   for (uint32 chunk : {1u, 5u, 7u, 37u})
   {
      MessageIOGateway g;
      MemoryDataIO * io = new MemoryDataIO;
      g.SetDataIO(Ref<DataIO>(io));
      io->SetWriteChunk(chunk);
      Ref<Message> a = SmallMessage(), b = MessageWithText(4, std::string(100, 'q'));
      ASSERT_EQ(B_NO_ERROR, g.AddOutgoingMessage(a));
      ASSERT_EQ(B_NO_ERROR, g.AddOutgoingMessage(b));
      const std::string expected = Frame(*a()) + Frame(*b());
      for (int calls = 0; (g.HasBytesToOutput()) && (calls < 1000); calls++)
      {
         const int32 w = g.DoOutput();
         EXPECT_GT(w, 0);
         // The bound is twice the chunk because a call may finish one frame and begin the next.
         // With chunk 37 the first call writes 37 bytes and stops; the second writes the one byte
         // left, which is not a short write, goes on, and stops after 37 bytes of the next frame,
         // 38 in total.
         EXPECT_LE(w, (int32) (2 * chunk)) << "a short write ends the call";
      }
      EXPECT_EQ(expected, io->Output()) << "chunk " << chunk;
      EXPECT_EQ(1, io->FlushCount());
   }
}

TEST_F(GatewayFixture, ByteLimitEndingExactlyAtAFrameLeavesTheQueueForLater)
{
   Ref<Message> a = SmallMessage(), b = SmallMessage();
   ASSERT_EQ(B_NO_ERROR, _gateway.AddOutgoingMessage(a));
   ASSERT_EQ(B_NO_ERROR, _gateway.AddOutgoingMessage(b));
   EXPECT_EQ(38, _gateway.DoOutput(38));
   // The first frame is out but the second message is still queued, so no flush is due. The
   // 10-byte call starts that second frame, and the last call sends its other 28 bytes and
   // flushes.
   EXPECT_EQ(0, _io->FlushCount());
   EXPECT_EQ(1u, _gateway.GetOutgoingMessageQueue().GetNumItems());
   EXPECT_EQ(10, _gateway.DoOutput(10));
   EXPECT_EQ(28, _gateway.DoOutput());
   EXPECT_EQ(1, _io->FlushCount());
}

// Null references are accepted into the queue and passed over when output is made. The trailing
// one must be used up by the same call, or HasBytesToOutput would still report work after the
// frame has gone.
TEST_F(GatewayFixture, NullReferencesAreSkipped)
{
   Ref<Message> m = SmallMessage();
   ASSERT_EQ(B_NO_ERROR, _gateway.AddOutgoingMessage(Ref<Message>()));
   ASSERT_EQ(B_NO_ERROR, _gateway.AddOutgoingMessage(m));
   ASSERT_EQ(B_NO_ERROR, _gateway.AddOutgoingMessage(Ref<Message>()));
   EXPECT_EQ(38, _gateway.DoOutput());
   EXPECT_EQ(Frame(*m()), _io->Output());
   EXPECT_FALSE(_gateway.HasBytesToOutput());
}

TEST_F(GatewayFixture, SentMessageIsReleasedOnceFlattened)
{
   Ref<Message> m = SmallMessage();
   ASSERT_EQ(B_NO_ERROR, _gateway.AddOutgoingMessage(m));
   _io->SetWriteBudget(3);
   EXPECT_EQ(3, _gateway.DoOutput());
   // The count of 1 is the local m: the gateway has dropped its own reference although 35 bytes of
   // the frame are still unsent.
   EXPECT_EQ(1, m()->GetRefCount()) << "the frame holds the bytes, not the message";
}

TEST_F(GatewayFixture, WriteFailureHosesTheGateway)
{
   Ref<Message> kept = SmallMessage();
   ASSERT_EQ(B_NO_ERROR, _gateway.GetIncomingMessageQueue().AddTail(kept));
   ASSERT_EQ(B_NO_ERROR, _gateway.AddOutgoingMessage(SmallMessage()));
   ASSERT_EQ(B_NO_ERROR, _gateway.AddOutgoingMessage(SmallMessage()));
   // A chunk of 10 leaves 28 bytes of the first frame unsent, so the failure strikes in mid-frame
   // with a second message still queued. HasBytesToOutput turns false regardless of both. The 0
   // expected from NextWhat at the end is the what code of kept, not a count.
   _io->SetWriteChunk(10);
   EXPECT_EQ(10, _gateway.DoOutput());
   _io->FailNextWrite();
   EXPECT_EQ(-1, _gateway.DoOutput());
   EXPECT_TRUE(_gateway.IsHosed());
   EXPECT_FALSE(_gateway.HasBytesToOutput());
   EXPECT_EQ(-1, _gateway.DoOutput());
   EXPECT_EQ(-1, _gateway.DoInput());
   EXPECT_EQ(B_ERROR, _gateway.AddOutgoingMessage(SmallMessage()));
   EXPECT_EQ(0, NextWhat()) << "messages already received stay retrievable";
}

// ---- receiving ----

TEST_F(GatewayFixture, FrameDeliveredOneBytePerCallIsQueuedByTheCallReadingItsLastByte)
{
   const std::string frame = Header(30) + kBody30;
   for (size_t i = 0; i < frame.size(); i++)
   {
      // Checked before the byte is fed, so the last pass confirms that 37 of the 38 bytes have
      // produced nothing.
      ASSERT_EQ(0u, Incoming()) << "byte " << i;
      Feed(frame.substr(i, 1));
      EXPECT_EQ(1, _gateway.DoInput()) << "byte " << i;
   }
   EXPECT_EQ(1u, Incoming());
   // An open stream with nothing to read gives 0, unlike the -1 of a closed one.
   EXPECT_EQ(0, _gateway.DoInput());
   EXPECT_EQ(0, NextWhat());
}

TEST_F(GatewayFixture, FirstFiveBytesThenTheRest)
{
   const std::string frame = Header(30) + kBody30;
   // Five bytes end inside the 8-byte header, so a partial header has to survive between calls.
   // The 33 that follow are its other 3 bytes and the 30-byte body.
   Feed(frame.substr(0, 5));
   EXPECT_EQ(5, _gateway.DoInput());
   EXPECT_EQ(0u, Incoming());
   Feed(frame.substr(5));
   EXPECT_EQ(33, _gateway.DoInput());
   EXPECT_EQ(0, NextWhat());
   EXPECT_FALSE(_gateway.IsHosed());
}

TEST_F(GatewayFixture, TwoFramesInOneReadAreQueuedInOrderAndNothingIsReadAhead)
{
   Ref<Message> second = GetMessageFromPool(77);
   Feed(Header(30) + kBody30 + Frame(*second()) + "xyz");
   // A message without fields has a 12-byte body, so the second frame takes 20 bytes. The 3 stray
   // bytes are read as the start of a third header, which neither yields a message nor counts as
   // an error.
   EXPECT_EQ(38 + 20 + 3, _gateway.DoInput());
   EXPECT_EQ(0, NextWhat());
   EXPECT_EQ(77, NextWhat());
   EXPECT_EQ(-1, NextWhat());
   // Header, body, header, body, then the next header: no request goes past a frame's end.
   EXPECT_EQ((std::vector<uint32>{8, 30, 8, 12, 8}), _io->ReadRequests());
}

TEST_F(GatewayFixture, ByteLimitBoundsTheReads)
{
   Feed(Header(30) + kBody30);
   EXPECT_EQ(10, _gateway.DoInput(10));
   // Header and body share the limit: 8 bytes, then 2 of the body's 30, which leaves 28 for the
   // next call.
   EXPECT_EQ((std::vector<uint32>{8, 2}), _io->ReadRequests());
   EXPECT_EQ(28, _gateway.DoInput());
   EXPECT_EQ(0, NextWhat());
}

TEST_F(GatewayFixture, ForeignEncodingCodeHosesTheGateway)
{
   const std::string foreignCodes[] = {
      Bytes({0x31, 0x63, 0x6E, 0x45}),  // 'Enc1'
      Bytes({0x45, 0x6E, 0x63, 0x30}),  // 'Enc0' in the wrong byte order
      Bytes({0, 0, 0, 0}),
   };
   for (const std::string & code : foreignCodes)
   {
      MessageIOGateway g;
      MemoryDataIO * io = new MemoryDataIO;
      g.SetDataIO(Ref<DataIO>(io));
      // Length and body are valid in each case, so the encoding word alone causes the refusal.
      io->Feed(Bytes({0x1E, 0, 0, 0}) + code + kBody30);
      EXPECT_EQ(-1, g.DoInput());
      EXPECT_TRUE(g.IsHosed());
      EXPECT_EQ(kBody30.size(), io->UnreadInput()) << "nothing is read beyond the header";
      EXPECT_EQ(-1, g.DoInput());
   }
}

TEST_F(GatewayFixture, FailureAfterACompleteMessageIsReportedByTheNextCall)
{
   Feed(Header(30) + kBody30 + Header(30, 0x456E6331) + kBody30);
   // The call has already completed a good frame, so it reports the bytes read, 38 plus the 8 of
   // the refused header, instead of -1. The gateway is hosed from that moment even so; a caller
   // that looks just at the return value learns of it one call later.
   EXPECT_EQ(46, _gateway.DoInput());
   EXPECT_TRUE(_gateway.IsHosed());
   EXPECT_EQ(0, NextWhat());
   EXPECT_EQ(-1, _gateway.DoInput());
}

TEST_F(GatewayFixture, CompleteFrameFollowedByThePeerClosing)
{
   Feed(Header(30) + kBody30);
   _io->CloseAfterInput();
   EXPECT_EQ(38, _gateway.DoInput());
   EXPECT_EQ(1u, Incoming());
   // The close is met by the next call, and the message received earlier can still be taken after
   // that failure.
   EXPECT_EQ(-1, _gateway.DoInput());
   EXPECT_EQ(0, NextWhat());
}

TEST_F(GatewayFixture, PeerClosingMidFrameHosesTheGateway)
{
   Feed((Header(30) + kBody30).substr(0, 20));
   _io->CloseAfterInput();
   // The 20 bytes are the header and 12 of the 30 body bytes.
   EXPECT_EQ(20, _gateway.DoInput()) << "the call stops when the stream has less than asked";
   EXPECT_EQ(-1, _gateway.DoInput());
   EXPECT_TRUE(_gateway.IsHosed());
   EXPECT_EQ(0u, Incoming());
}

TEST_F(GatewayFixture, BodyLengthWhoseFramePasses32BitsHosesAtOnce)
{
   // Header and body together must fit in 32 bits: 8 + 0xFFFFFFF8 is 2^32, which would wrap to 0.
   // One less, 0xFFFFFFF7, gives 0xFFFFFFFF and is still legal.
   for (uint32 bodyLength : {0xFFFFFFF8u, 0xFFFFFFF9u, 0xFFFFFFFFu})
   {
      MessageIOGateway g;
      MemoryDataIO * io = new MemoryDataIO;
      g.SetDataIO(Ref<DataIO>(io));
      io->Feed(Header(bodyLength) + kBody30);
      EXPECT_EQ(-1, g.DoInput()) << bodyLength;
      EXPECT_TRUE(g.IsHosed());
      EXPECT_EQ(kBody30.size(), io->UnreadInput());
   }
}

TEST_F(GatewayFixture, BodyLimitIsInclusiveAndRefusesFromTheHeader)
{
   EXPECT_EQ(NORVEX_NO_LIMIT, _gateway.GetMaxIncomingBodySize());  // no limit unless one is set
   const struct {
      uint32 limit;
      bool accepted;
   } cases[] = {
      {(uint32) kBody30.size(), true},
      {(uint32) kBody30.size() + 1, true},
      {(uint32) kBody30.size() - 1, false},
      {0, false},
   };
   // Two frames are fed, so an accepted limit must let 76 bytes through, while a refused one
   // leaves 76 - 8 = 68 unread. A limit of 0 refuses this body too; it does not mean unlimited.
   for (const auto & c : cases)
   {
      MessageIOGateway g;
      g.SetMaxIncomingBodySize(c.limit);
      EXPECT_EQ(c.limit, g.GetMaxIncomingBodySize());
      MemoryDataIO * io = new MemoryDataIO;
      g.SetDataIO(Ref<DataIO>(io));
      io->Feed(Frame(kBody30) + Frame(kBody30));
      if (c.accepted)
      {
         EXPECT_EQ((int32) (2 * (8 + kBody30.size())), g.DoInput()) << c.limit;
         EXPECT_EQ(2u, g.GetIncomingMessageQueue().GetNumItems());
      }
      else
      {
         EXPECT_EQ(-1, g.DoInput()) << c.limit;
         EXPECT_TRUE(g.IsHosed());
         // Nothing of the body was read: only the header left the stream.
         EXPECT_EQ(2 * (8 + kBody30.size()) - 8, io->UnreadInput());
      }
   }
}

TEST_F(GatewayFixture, BodiesThatDoNotUnflattenHoseTheGateway)
{
   // Every truncation of a valid body, the empty body included, under a header that matches it.
   for (uint32 length = 0; length < kBody30.size(); length++)
   {
      // Nothing is delivered ahead of the bad body, so the call returns -1 at once rather than a
      // byte count.
      MessageIOGateway g;
      MemoryDataIO * io = new MemoryDataIO;
      g.SetDataIO(Ref<DataIO>(io));
      io->Feed(Header(length) + kBody30.substr(0, length));
      EXPECT_EQ(-1, g.DoInput()) << "body length " << length;
      EXPECT_TRUE(g.IsHosed());
      EXPECT_EQ(0u, g.GetIncomingMessageQueue().GetNumItems());
   }
   Feed(Header(4) + "abcd");
   EXPECT_EQ(-1, _gateway.DoInput());
}

TEST_F(GatewayFixture, LargeFrameArrivingInPiecesIsAssembledIntact)
{
   Ref<Message> big = MessageWithText(5, std::string(300000, 'b') + "end");
   const std::string frame = Frame(*big());
   // A read yields at most 7001 bytes, so the body of over 300000 spans many calls and the gateway
   // has to carry its partly received frame from one to the next. The cap of 1000 calls keeps a
   // stalled gateway from looping forever.
   _io->SetReadChunk(7001);
   Feed(frame);
   int calls = 0;
   while ((Incoming() == 0) && (calls < 1000))
   {
      EXPECT_GT(_gateway.DoInput(), 0);
      calls++;
   }
   ASSERT_EQ(1u, Incoming());
   Ref<Message> got;
   ASSERT_EQ(B_NO_ERROR, _gateway.GetNextIncomingMessage(got));
   EXPECT_EQ(Flat(*big()), Flat(*got()));
}

TEST_F(GatewayFixture, AnnouncedBodyLengthDoesNotBuyAnAreaAheadOfItsBytes)
{
   NORVEX_SKIP_UNDER_SANITIZER("the sanitizer's shadow memory alone passes the address-space limit this test sets");
   // In a child whose address space cannot hold a 4 GiB area: a header announcing the largest
   // legal body must not make the gateway ask for one.
   const testsupport::ChildResult r = testsupport::RunInChild([] {
      struct rlimit limit;
      // 2 GiB, as both soft and hard limit. It covers the whole process, and a lowered hard limit
      // cannot be raised again without privilege, so it must not be set in the test process
      // itself.
      limit.rlim_cur = limit.rlim_max = (rlim_t) 1 << 31;
      if (setrlimit(RLIMIT_AS, &limit) != 0)
      {
         // This text makes the comparison in the parent fail, so a limit that could not be set
         // does not pass unnoticed.
         printf("no limit\n");
         return;
      }
      MessageIOGateway g;
      MemoryDataIO * io = new MemoryDataIO;
      g.SetDataIO(Ref<DataIO>(io));
      // With 100000 body bytes supplied, the expected result is 8 + 100000 and a gateway that
      // still waits for the rest. An area sized from the header could not be had under the limit.
      io->Feed(Header(0xFFFFFFF7u) + std::string(100000, 'x'));
      const int32 got = g.DoInput();
      printf("%i %s\n", (int) got, g.IsHosed() ? "hosed" : "healthy");
   });
   EXPECT_EQ(0, r.exitStatus);
   EXPECT_EQ("100008 healthy\n", r.output);
}

// ---- framing hooks ----

namespace {

// A gateway with its own 12-byte header: 'NVX1', body length, encoding code.
class MagicHeaderGateway : public MessageIOGateway {
public:
   // Has to agree with the offsets used in the overrides below: magic at 0, body length at 4,
   // encoding at 8, four bytes each. The usual 8 would leave no room for the last word.
   uint32 GetHeaderSize() const override { return 12; }

   status_t FlattenMessage(const Message & m, uint8 * header, uint8 * body) const override
   {
      memcpy(header, "NVX1", 4);
      WriteLE32(header + 4, m.FlattenedSize());
      WriteLE32(header + 8, GetEncoding());
      m.Flatten(body);
      return B_NO_ERROR;
   }

   status_t GetBodySize(const uint8 * header, uint32 & outBodySize) const override
   {
      // On a refusal outBodySize is left untouched, so the status has to be looked at first.
      if ((memcmp(header, "NVX1", 4) != 0) || (ReadLE32(header + 8) != GetEncoding())) return B_ERROR;
      outBodySize = ReadLE32(header + 4);
      return B_NO_ERROR;
   }

   status_t UnflattenMessage(Message & m, const uint8 *, const uint8 * body, uint32 bodySize) const override
   {
      return m.Unflatten(body, bodySize);
   }
};

// A gateway that shrugs off bad input, and refuses to frame messages with what code 99.
class ForgivingGateway : public MessageIOGateway {
public:
   // Returning B_NO_ERROR lets the gateway carry on. size is left as it came in, the full 8 bytes,
   // so the whole header is dropped. The hooks are const, which is why the two counters are
   // mutable.
   status_t RecoverFromInvalidHeader(const uint8 *, uint32 & size) const override
   {
      _headersDropped++;
      EXPECT_EQ(8u, size);
      return B_NO_ERROR;
   }

   // frameSize includes the header: a 4-byte body is recorded as 12.
   status_t RecoverFromInvalidMessage(const uint8 *, uint32 frameSize) const override
   {
      _framesDropped.push_back(frameSize);
      return B_NO_ERROR;
   }

   uint32 GetFlattenedMessageBodySize(const Message & m) const override
   {
      // 0xFFFFFFF9 plus the 8-byte header passes 32 bits, so no frame can be made. This brings
      // about the too-large case without building a message of 4 GiB.
      return (m.what == 99) ? 0xFFFFFFF9u : MessageIOGateway::GetFlattenedMessageBodySize(m);
   }

   mutable int _headersDropped = 0;
   mutable std::vector<uint32> _framesDropped;
};

}  // namespace

TEST(MessageIOGatewayHooks, SubclassHeaderIsUsedBothWays)
{
   MagicHeaderGateway sender, receiver;
   MemoryDataIO * out = new MemoryDataIO;
   MemoryDataIO * in = new MemoryDataIO;
   sender.SetDataIO(Ref<DataIO>(out));
   receiver.SetDataIO(Ref<DataIO>(in));
   Ref<Message> m = SmallMessage();
   ASSERT_EQ(B_NO_ERROR, sender.AddOutgoingMessage(m));
   EXPECT_EQ(42, sender.DoOutput());
   EXPECT_EQ(std::string("NVX1") + Bytes({0x1E, 0, 0, 0, 0x30, 0x63, 0x6E, 0x45}) + kBody30, out->Output());

   // Feeding single bytes makes the receiver gather its 12-byte header over many calls, so the
   // overridden size has to hold for partial reads as well.
   for (char c : out->Output())
   {
      in->Feed(std::string(1, c));
      EXPECT_EQ(1, receiver.DoInput());
   }
   ASSERT_EQ(1u, receiver.GetIncomingMessageQueue().GetNumItems());
   EXPECT_EQ(12u, in->ReadRequests()[0]) << "the header is read whole first";
}

TEST(MessageIOGatewayHooks, RecoveredHeaderIsDroppedAndReadingGoesOn)
{
   ForgivingGateway g;
   MemoryDataIO * io = new MemoryDataIO;
   g.SetDataIO(Ref<DataIO>(io));
   io->Feed(Header(30, 0x12345678) + Header(30) + kBody30);
   // The dropped bytes count towards the result, 8 + 38: after recovering from a header the same
   // call goes on to the good frame.
   EXPECT_EQ(46, g.DoInput());
   EXPECT_EQ(1, g._headersDropped);
   EXPECT_EQ(1u, g.GetIncomingMessageQueue().GetNumItems());
   EXPECT_FALSE(g.IsHosed());
}

TEST(MessageIOGatewayHooks, RecoveredMessageIsDroppedAndEndsTheCall)
{
   ForgivingGateway g;
   MemoryDataIO * io = new MemoryDataIO;
   g.SetDataIO(Ref<DataIO>(io));
   io->Feed(Header(4) + "abcd" + Header(30) + kBody30);
   // Unlike a dropped header, a dropped body ends the call: 8 + 4 bytes are reported and the good
   // frame waits for the next one.
   EXPECT_EQ(12, g.DoInput());
   EXPECT_EQ((std::vector<uint32>{12}), g._framesDropped);
   EXPECT_EQ(0u, g.GetIncomingMessageQueue().GetNumItems());
   EXPECT_EQ(38, g.DoInput());
   EXPECT_EQ(1u, g.GetIncomingMessageQueue().GetNumItems());
   EXPECT_FALSE(g.IsHosed());
}

TEST(MessageIOGatewayHooks, MessageTooLargeForAFrameIsSkipped)
{
   ForgivingGateway g;
   MemoryDataIO * io = new MemoryDataIO;
   g.SetDataIO(Ref<DataIO>(io));
   Ref<Message> huge = GetMessageFromPool(99), next = SmallMessage();
   ASSERT_EQ(B_NO_ERROR, g.AddOutgoingMessage(huge));
   ASSERT_EQ(B_NO_ERROR, g.AddOutgoingMessage(next));
   // The message that cannot be framed adds no bytes and does not end the call, which goes
   // straight on to the next one.
   EXPECT_EQ(38, g.DoOutput());
   EXPECT_EQ(Frame(*next()), io->Output());
   EXPECT_FALSE(g.IsHosed());
}

// ---- no stream, no memory ----

TEST(MessageIOGatewayWithoutStream, FailsWithoutHosingAndSendsOnceAStreamIsSet)
{
   // Having no stream is a passing state: DoOutput fails just when a message is waiting, and that
   // message stays queued until SetDataIO supplies a stream.
   MessageIOGateway g;
   EXPECT_EQ(-1, g.DoInput());
   EXPECT_EQ(0, g.DoOutput()) << "nothing to write";
   Ref<Message> m = SmallMessage();
   ASSERT_EQ(B_NO_ERROR, g.AddOutgoingMessage(m));
   EXPECT_EQ(-1, g.DoOutput());
   EXPECT_FALSE(g.IsHosed());
   EXPECT_TRUE(g.HasBytesToOutput());
   MemoryDataIO * io = new MemoryDataIO;
   g.SetDataIO(Ref<DataIO>(io));
   EXPECT_EQ(38, g.DoOutput());
   EXPECT_EQ(Frame(*m()), io->Output());
}

TEST(MessageIOGatewayOutOfMemory, EveryFailedAllocationEndsCleanly)
{
   // Built before an allocation is made to fail, so preparing the data is not what fails. The Ref
   // returned by MessageWithText lives to the end of this statement, long enough for Frame to read
   // through it.
   const std::string input = Header(30) + kBody30 + Frame(*MessageWithText(3, std::string(50, 't'))());
   // Fails allocation 1, then 2, and so on. Once n passes the number of allocations the two calls
   // make, no failure is delivered and the loop ends with each of them covered; 200 is a backstop.
   for (uint64_t n = 1; n < 200; n++)
   {
      // An ASSERT inside the lambda leaves just the lambda; delivered then keeps its false and
      // ends the loop.
      bool delivered = false;
      (void) testsupport::CapturedStdout([&] {
         MessageIOGateway g;
         MemoryDataIO * io = new MemoryDataIO;
         g.SetDataIO(Ref<DataIO>(io));
         io->Feed(input);
         Ref<Message> a = SmallMessage(), b = MessageWithText(8, "out");
         ASSERT_EQ(B_NO_ERROR, g.AddOutgoingMessage(a));
         ASSERT_EQ(B_NO_ERROR, g.AddOutgoingMessage(b));
         int32 in, out;
         {
            // The scope holds the two gateway calls alone, so the Frame calls in the checks below
            // allocate normally.
            testsupport::ScopedAllocationFailure fail(n);
            in = g.DoInput();
            out = g.DoOutput();
            delivered = fail.Delivered();
         }
         const uint32 queued = g.GetIncomingMessageQueue().GetNumItems();
         // A gateway that is not hosed must have lost nothing in either direction, whether the
         // failure was absorbed or never came.
         if (!g.IsHosed())
         {
            EXPECT_EQ((int32) input.size(), in);
            EXPECT_EQ(2u, queued);
            EXPECT_EQ((int32) (Frame(*a()) + Frame(*b())).size(), out);
         }
         else
         {
            EXPECT_EQ(in < 0, queued == 0) << "a failure reports -1 exactly when nothing was queued";
            EXPECT_EQ(-1, out);
            EXPECT_EQ(-1, g.DoInput());
         }
      });
      if (!delivered) break;
   }
}

// ---- over a real connection ----

TEST(MessageIOGatewayOverSockets, MessagesCrossAConnectionAndTheCloseIsSeen)
{
   int s1 = -1, s2 = -1;
   ASSERT_EQ(B_NO_ERROR, CreateConnectedSocketPair(s1, s2, false));
   MessageIOGateway sender, receiver;
   sender.SetDataIO(Ref<DataIO>(new TCPSocketDataIO(s1, false)));
   receiver.SetDataIO(Ref<DataIO>(new TCPSocketDataIO(s2, false)));

   // The 2000000-character message stands between two small ones, so order is tested across a
   // frame that takes many rounds.
   std::vector<Ref<Message>> sent = {
      SmallMessage(), MessageWithText(6, std::string(2000000, 'z')), GetMessageFromPool(11)};
   for (const Ref<Message> & m : sent) ASSERT_EQ(B_NO_ERROR, sender.AddOutgoingMessage(m));

   // Pump both ends: the large frame cannot fit the socket buffers at once.
   for (int rounds = 0; (receiver.GetIncomingMessageQueue().GetNumItems() < sent.size()) && (rounds < 100000); rounds++)
   {
      // One thread drives both ends, so neither call may block; 0 means no progress in this round
      // and is accepted.
      ASSERT_GE(sender.DoOutput(), 0);
      ASSERT_GE(receiver.DoInput(), 0);
   }
   ASSERT_EQ(sent.size(), receiver.GetIncomingMessageQueue().GetNumItems());
   for (const Ref<Message> & m : sent)
   {
      Ref<Message> got;
      ASSERT_EQ(B_NO_ERROR, receiver.GetNextIncomingMessage(got));
      EXPECT_EQ(Flat(*m()), Flat(*got()));
   }

   // The close may take a moment to arrive, so DoInput is repeated while it returns 0, with a
   // pause of a millisecond, for at most 1000 rounds.
   sender.Shutdown();
   int32 r = 0;
   for (int rounds = 0; (r == 0) && (rounds < 1000); rounds++)
   {
      r = receiver.DoInput();
      if (r == 0) usleep(1000);
   }
   EXPECT_EQ(-1, r);
   EXPECT_TRUE(receiver.IsHosed());
}
