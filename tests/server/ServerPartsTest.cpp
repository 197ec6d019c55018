// The server core's parts on their own: the timer heap, the log rate limiter, the count of
// fields and items that bounds a request (and the session gateway that weighs requests with
// it), and running out of descriptors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <map>
#include <random>
#include <vector>

#include "fuzz/Seeds.h"
#include "norvex/server/MessageCost.h"
#include "norvex/server/ServerTimer.h"
#include "norvex/server/SessionGateway.h"
#include "tests/server/TestSessions.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FailingAllocator.h"
#include "tests/support/FrameBytes.h"
#include "tests/support/LogLines.h"
#include "tests/support/MemoryDataIO.h"

using namespace norvex;

namespace {

struct Noted : public ServerTimer {
   void TimerFired(uint64) override {}
};

}  // namespace

TEST(TimerHeap, HandsOutTimersInDueOrderThroughMovesAndCancels)
{
   std::mt19937 random(7);
   const int kTimers = 300;
   std::vector<Noted> timers(kTimers);
   std::map<ServerTimer *, uint64> expected;  // what should be scheduled, and when
   TimerHeap heap;
   for (int step = 0; step < 5000; step++)
   {
      Noted & t = timers[random() % kTimers];
      if (random() % 4 == 0)
      {
         heap.Cancel(&t);
         expected.erase(&t);
      }
      else
      {
         const uint64 due = 1 + random() % 1000;
         ASSERT_EQ(B_NO_ERROR, heap.Schedule(&t, due));
         expected[&t] = due;
      }
      ASSERT_EQ(expected.size(), heap.GetNumScheduled());
   }
   for (auto & e : expected) EXPECT_EQ(e.second, e.first->GetDueTime());
   EXPECT_EQ(nullptr, heap.TakeDueTimer(0));
   uint64 last = 0;
   size_t taken = 0;
   while (ServerTimer * t = heap.TakeDueTimer(NORVEX_TIME_NEVER - 1))
   {
      EXPECT_LE(last, expected[t]);
      last = expected[t];
      EXPECT_FALSE(t->IsScheduled());
      taken++;
   }
   EXPECT_EQ(expected.size(), taken);
   EXPECT_EQ(NORVEX_TIME_NEVER, heap.GetEarliestDueTime());
}

TEST(TimerHeap, TimersAndHeapsLetGoOfEachOther)
{
   TimerHeap a, b;
   Noted t;
   ASSERT_EQ(B_NO_ERROR, a.Schedule(&t, 5));
   EXPECT_EQ(B_ERROR, b.Schedule(&t, 3));  // on one heap at a time
   ASSERT_EQ(B_NO_ERROR, a.Schedule(&t, NORVEX_TIME_NEVER));  // never: cancelled
   EXPECT_FALSE(t.IsScheduled());
   {
      Noted gone;
      ASSERT_EQ(B_NO_ERROR, a.Schedule(&gone, 1));
      ASSERT_EQ(B_NO_ERROR, a.Schedule(&t, 2));
   }  // a destroyed timer leaves its heap
   EXPECT_EQ(1u, a.GetNumScheduled());
   EXPECT_EQ(2u, a.GetEarliestDueTime());
   {
      TimerHeap c;
      a.Cancel(&t);
      ASSERT_EQ(B_NO_ERROR, c.Schedule(&t, 9));
   }  // a destroyed heap unschedules its timers
   EXPECT_FALSE(t.IsScheduled());
   EXPECT_EQ(B_NO_ERROR, b.Schedule(&t, 3));
}

TEST(LogRateLimiter, KeepsItsBudgetAndTellsWhatWentToDebug)
{
   testsupport::LogLines log;
   LogRateLimiter limiter(3, 1000000);
   for (int i = 0; i < 7; i++) limiter.LogLine(5000000 + i, LOG_WARNING, "line %d", i);
   EXPECT_EQ(4u, limiter.GetNumDemoted());
   limiter.LogLine(6000000, LOG_WARNING, "line %d", 7);  // the next second: a budget again
   limiter.LogLine(6000001, LOG_WARNING, "line %d", 8);
   log.Stop();
   for (int i : {0, 1, 2, 8}) EXPECT_EQ(1u, log.Count("W line " + std::to_string(i))) << i;
   for (int i : {3, 4, 5, 6}) EXPECT_EQ(1u, log.Count("D line " + std::to_string(i))) << i;
   EXPECT_EQ(1u, log.Count("W line 7 (and 4 more like it, logged at debug level)"));
   EXPECT_EQ(0u, limiter.GetNumDemoted());
}

TEST(MessageCost, CountsFieldsAndItemsOfNestedMessagesAndStopsEarly)
{
   Message empty;
   EXPECT_EQ(0u, CountFieldsAndItems(empty));
   Message m(1);
   for (int i = 0; i < 4; i++) ASSERT_EQ(B_NO_ERROR, m.AddInt32("n", i));  // 1 + 4
   ASSERT_EQ(B_NO_ERROR, m.AddString("s", "x"));  // 1 + 1
   Ref<Message> inner = GetMessageFromPool(2);
   ASSERT_EQ(B_NO_ERROR, inner()->AddDataAux("raw", "ab", 2, TYPE_RAW, false));  // 1 + 1
   ASSERT_EQ(B_NO_ERROR, inner()->AddDataAux("raw", "cd", 2, TYPE_RAW, false));  //     + 1
   ASSERT_EQ(B_NO_ERROR, m.AddMessage("m", inner));  // 1 + 1, and inner's 3
   ASSERT_EQ(B_NO_ERROR, m.AddMessage("m", inner));  //     + 1, and inner's 3
   EXPECT_EQ(5u + 2u + 3u + 3u + 3u, CountFieldsAndItems(m));
   EXPECT_EQ(16u, CountFieldsAndItems(m, 16));
   EXPECT_GT(CountFieldsAndItems(m, 3), 3u);
   EXPECT_LT(CountFieldsAndItems(m, 3), 16u);  // it stopped counting
}

// The count from a view of the bytes is the count of the Message they unflatten to, the early
// stop included.
TEST(MessageCost, CountsAViewOfTheBytesAsTheMessageTheyMake)
{
   Message m(1);
   for (int i = 0; i < 4; i++) ASSERT_EQ(B_NO_ERROR, m.AddInt32("n", i));
   ASSERT_EQ(B_NO_ERROR, m.AddString("s", "x"));
   Ref<Message> inner = GetMessageFromPool(2);
   ASSERT_EQ(B_NO_ERROR, inner()->AddDataAux("raw", "ab", 2, TYPE_RAW, false));
   ASSERT_EQ(B_NO_ERROR, inner()->AddDataAux("raw", "cd", 2, TYPE_RAW, false));
   ASSERT_EQ(B_NO_ERROR, m.AddMessage("m", inner));
   ASSERT_EQ(B_NO_ERROR, m.AddMessage("m", inner));
   (void) m.GetOrCreateArray("none", TYPE_MESSAGE);

   const std::vector<std::pair<const char *, Ref<Message>>> messages = {
      {"mixed", Ref<Message>(new Message(m))},
      {"empty", GetMessageFromPool(0)},
      {"every type", fuzzseeds::EveryTypeMessage(3, 3)},
      {"query result", fuzzseeds::QueryResult(300)},
      {"deep", fuzzseeds::NestedChain(90)},
   };
   MessageViewReader reader;
   for (const auto & entry : messages)
   {
      const std::string bytes = testsupport::Flat(*entry.second());
      Message read;
      ASSERT_EQ(B_NO_ERROR, read.Unflatten(reinterpret_cast<const uint8 *>(bytes.data()), (uint32) bytes.size()));
      MessageView view;
      ASSERT_EQ(B_NO_ERROR, reader.Read(reinterpret_cast<const uint8 *>(bytes.data()), (uint32) bytes.size(), view));
      const uint32 all = CountFieldsAndItems(read);
      EXPECT_EQ(all, CountFieldsAndItems(view)) << entry.first;
      for (uint32 stop : {0u, 1u, 3u, all / 2, all - 1, all})
      {
         if (stop > all) continue;
         EXPECT_EQ(CountFieldsAndItems(read, stop), CountFieldsAndItems(view, stop))
            << entry.first << ", stop " << stop;
      }
   }
}

namespace {

// A session gateway without a socket, reading frames from memory, whose requests may hold at
// most 256 fields and items.
struct WeighingGateway {
   explicit WeighingGateway(MessageViewReader * reader) : io(new testsupport::MemoryDataIO)
   {
      gateway.SetMaxFieldsAndItems(256);
      gateway.SetRequestReader(reader);
      gateway.SetDataIO(Ref<DataIO>(io));
   }
   SessionGateway gateway;
   testsupport::MemoryDataIO * io;
};

}  // namespace

// A request is weighed from its bytes: one of 16,000 empty byte runs is refused without one of
// them being built, where unflattening it first builds them; the verdicts, the reason and its
// detail are the same either way.
TEST(SessionGateway, WeighsARequestFromItsBytesBeforeBuildingIt)
{
   MessageViewReader reader;
   const struct {
      uint32 items;
      bool accepted;
   } cases[] = {{255, true}, {256, false}, {16000, false}};
   for (const auto & c : cases)
   {
      for (bool withReader : {true, false})
      {
         WeighingGateway g(withReader ? &reader : nullptr);
         g.io->Feed(testsupport::EmptyRawItemsFrame(SYNC_REQUEST_WHAT, c.items));
         int32 got = 0;
         const uint64_t allocations = testsupport::CountAllocations([&] { got = g.gateway.DoInput(); });
         const std::string what =
            std::to_string(c.items) + (withReader ? " items, weighed from the bytes" : " items, unflattened first");
         if (c.accepted)
         {
            EXPECT_GT(got, 0) << what;
            Ref<Message> m;
            ASSERT_EQ(B_NO_ERROR, g.gateway.GetNextIncomingMessage(m)) << what;
            EXPECT_EQ(c.items, m()->GetNumValuesInName("r")) << what;
            EXPECT_EQ(SESSION_END_NONE, g.gateway.GetRefusal()) << what;
            continue;
         }
         EXPECT_LT(got, 0) << what;
         EXPECT_FALSE(g.gateway.HasIncomingMessagesReady()) << what;
         EXPECT_EQ(SESSION_END_REQUEST_TOO_LARGE, g.gateway.GetRefusal()) << what;
         EXPECT_STREQ("more than 256 fields and items", g.gateway.GetRefusalDetail().Cstr()) << what;
         // Weighed: the frame's areas and the refusal's detail, whatever the count.
         if (withReader) EXPECT_LE(allocations, 4u) << what;
         else EXPECT_GE(allocations, (uint64_t) c.items / 2) << what;  // byte runs, bar those the pool holds
      }
   }

   // A body that is no message is refused as before, reader or not.
   for (bool withReader : {true, false})
   {
      WeighingGateway g(withReader ? &reader : nullptr);
      std::string frame = testsupport::EmptyRawItemsFrame(SYNC_REQUEST_WHAT, 3);
      norvex::WriteLE32(&frame[8 + 12 + 4 + 2 + 4], 4 * 3);  // the raw block is shorter than its items
      g.io->Feed(frame);
      EXPECT_LT(g.gateway.DoInput(), 0);
      EXPECT_EQ(SESSION_END_PROTOCOL_ERROR, g.gateway.GetRefusal());
      EXPECT_EQ("a body of " + std::to_string(frame.size() - 8) + " bytes that is no message",
         std::string(g.gateway.GetRefusalDetail().Cstr()));
   }
}

namespace {

// A body whose name "r" comes entries times, each entry a raw block of itemsPerEntry empty
// byte runs, and once more with a single run: Unflatten builds every entry's runs, and the
// Message it leaves holds one field of one run.
std::string RepeatedRawBody(uint32 entries, uint32 itemsPerEntry)
{
   const auto word = [](uint32 w) {
      std::string b(4, '\0');
      norvex::WriteLE32(&b[0], w);
      return b;
   };
   const auto entry = [&](uint32 items) {
      return word(2) + std::string("r", 2) + word(TYPE_RAW) + word(4 + 4 * items) + word(items) +
         std::string(4 * (size_t) items, '\0');
   };
   std::string body = word(MESSAGE_FORMAT_VERSION) + word(SYNC_REQUEST_WHAT) + word(entries + 1);
   for (uint32 e = 0; e < entries; e++) body += entry(itemsPerEntry);
   return body + entry(1);
}

}  // namespace

// A request whose repeated name builds some 262,000 byte runs is weighed at all of them, not
// at the two of the Message it leaves behind, and refused before any of them is built.
TEST(MessageCost, ARepeatedNameCountsEveryEntryUnflattenBuilds)
{
   const std::string body = RepeatedRawBody(64, 4096);
   const uint8 * bytes = reinterpret_cast<const uint8 *>(body.data());
   MessageViewReader reader;
   MessageView view;
   ASSERT_EQ(B_NO_ERROR, reader.Read(bytes, (uint32) body.size(), view));
   const uint32 built = 65 + (64 * 4096 + 1);  // an entry each, and every run
   EXPECT_EQ(built, CountFieldsAndItems(view));
   EXPECT_GT(CountFieldsAndItems(view, 256), 256u);
   Message m;
   ASSERT_EQ(B_NO_ERROR, m.Unflatten(bytes, (uint32) body.size()));
   EXPECT_EQ(2u, CountFieldsAndItems(m));  // what is left is no measure of what was built

   // A repeated name inside a nested message counts alike.
   Message outer(1);
   ASSERT_EQ(B_NO_ERROR, outer.AddMessage("m", Message(2)));
   std::string nested = testsupport::Flat(outer);
   const std::string inner = RepeatedRawBody(3, 10);
   // Replace the nested empty message (its 12 bytes at the end) by the repeated one.
   nested.resize(nested.size() - 12);
   norvex::WriteLE32(&nested[nested.size() - 8], (uint32) inner.size() + 4);  // the block's size
   norvex::WriteLE32(&nested[nested.size() - 4], (uint32) inner.size());  // the item's size
   nested += inner;
   ASSERT_EQ(B_NO_ERROR, reader.Read(reinterpret_cast<const uint8 *>(nested.data()), (uint32) nested.size(), view));
   EXPECT_EQ(2u + 4u + (30u + 1u), CountFieldsAndItems(view));

   WeighingGateway g(&reader);
   g.io->Feed(testsupport::Frame(body));
   int32 got = 0;
   const uint64_t allocations = testsupport::CountAllocations([&] { got = g.gateway.DoInput(); });
   EXPECT_LT(got, 0);
   EXPECT_EQ(SESSION_END_REQUEST_TOO_LARGE, g.gateway.GetRefusal());
   EXPECT_LE(allocations, 40u) << "runs were built before the request was weighed";
}

#if defined(__SANITIZE_ADDRESS__)
#define NORVEX_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NORVEX_TEST_SANITIZED 1
#endif
#endif

TEST(MessageServerDescriptors, RunningOutRefusesTheConnectionAndServingGoesOn)
{
#ifdef NORVEX_TEST_SANITIZED
   GTEST_SKIP() << "the sanitizers check objects through descriptors of their own, which this test uses up";
#endif
   const testsupport::ChildResult r = testsupport::RunInChild([] {
      struct rlimit rl = {128, 128};
      if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(3);
      servertest::Record record;
      servertest::TestServer server;
      server.factory = [&] { return new servertest::EchoSession(record); };
      if (server.Listen(0, LOCALHOST_IP) != B_NO_ERROR) _exit(4);
      // Fill the descriptor table, as a program might, leaving no room for a session.
      std::vector<int> filler;
      for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
      close(filler.back());  // one for the client's own socket
      filler.pop_back();
      servertest::TestClient refused;
      if (!refused.Connect(server.GetPort())) _exit(5);
      servertest::RunFor(server, 100);
      if (refused.Pump()) _exit(6);  // reset at once, not left queued
      close(filler.back());  // room for one session again
      filler.pop_back();
      close(filler.back());  // and for the client
      filler.pop_back();
      servertest::TestClient served;
      if (!served.Connect(server.GetPort())) _exit(7);
      served.KeepReceivedMessages();
      served.Send(GetMessageFromPool(3));
      if (!servertest::RunUntil(server, [&] {
             served.Pump();
             return served.Received().size() == 1;
          }))
      {
         _exit(8);
      }
      printf("served\n");
   });
   EXPECT_EQ(0, r.exitStatus) << r.output;
   EXPECT_NE(std::string::npos, r.output.find("Out of descriptors: a connection was refused")) << r.output;
   EXPECT_NE(std::string::npos, r.output.find("served\n")) << r.output;
}
