// nodeserver as a live hub, end to end: clients publish under their homes, watchers hear of
// every change, a client's nodes go with it, errors change nothing, SIGHUP reloads.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/HubTester.h"
#include "tests/support/LogText.h"

using namespace e2e;
using norvex::Message;
using norvex::Ref;

namespace {

// Drives a real server process over its sockets and checks what clients see from the outside. Each
// test starts its own server, sends it requests through one or more clients and compares the
// replies, snapshots, events and listings with exact expected values before stopping it and
// expecting exit status 0. Events() keeps growing through a test, so the number given to
// WaitForEvents is a running total and not the number of new events. A reply to Call marks a point
// in that client's stream, and several tests use it to tell what came before a request was
// answered.
const std::string kSampleTree = NORVEX_SOURCE_DIR "/examples/nodes.txt";

// The null check comes first, so a call that brought no reply counts as a failure and is not
// dereferenced. An error reply gives false too.
bool IsOk(const Ref<Message> & reply)
{
   return (reply() != nullptr) && (reply()->what == norvex::HUB_OK_WHAT);
}

// Replaces the whole content of path. The stream closes on return, so the text has left the
// program before a caller signals the server to read it.
void WriteFile(const std::string & path, const std::string & text)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out << text;
}

// Pumps a client until the server's log holds text (bounded by the hang guard).
bool WaitForLog(const ServerProcess & server, const std::string & text)
{
   // Looks through all of the output at each turn, so a line logged before the call is found as
   // well. The 5 ms sleep keeps the loop from spinning.
   const long long end = NowMillis() + kHangGuardMillis;
   while (NowMillis() < end)
   {
      if (server.Output().find(text) != std::string::npos) return true;
      usleep(5000);
   }
   return false;
}

}  // namespace

TEST(Hub, PublishedNodesAreListedWatchedAndGoWithTheirClient)
{
   ServerProcess server;
   ASSERT_TRUE(server.Start({"--nodes", kSampleTree}));
   HubTester watcher;
   ASSERT_TRUE(watcher.Connect(server.Port()));
   const Ref<Message> marker = watcher.Call(PatternRequest(norvex::HUB_WATCH_WHAT, {"/*/*/*"}));
   ASSERT_TRUE(IsOk(marker));
   // Starts at -1 so that a field left unset cannot pass for the expected 0. A count of 0 shows
   // that nothing lies at depth 3 before the publisher sets its nodes, so every later event comes
   // from the publisher.
   norvex::int32 count = -1;
   EXPECT_EQ(norvex::B_NO_ERROR, marker()->FindInt32(norvex::HUB_COUNT_FIELD, 0, count));
   EXPECT_EQ(0, count);

   HubTester publisher;
   ASSERT_TRUE(publisher.Connect(server.Port()));
   // Paths without a leading slash land under the sender's home. Setting svc/state also makes its
   // parent svc, which has no payload of its own.
   const Ref<Message> set = publisher.Call(SetRequest({{"port", "8080"}, {"svc/state", "up"}}));
   ASSERT_TRUE(IsOk(set));
   const std::string home = HomeOf(set);
   ASSERT_EQ(0u, home.find("/127.0.0.1/")) << home;

   // Listed by nodepeek like any node; the home among the hosts' nodes.
   EXPECT_EQ((std::vector<std::string>{home + "/port", home + "/svc"}), ListPaths(server.Port(), "/*/*/*"));
   // The watcher is connected from the same address but has set nothing, and only one home is
   // listed: connecting alone does not make one.
   const std::vector<std::string> two = ListPaths(server.Port(), "/127.0.0.1/*");
   EXPECT_EQ((std::vector<std::string>{home}), two);
   // A query's results carry the payloads as they were set.
   HubTester reader;
   ASSERT_TRUE(reader.Connect(server.Port()));
   reader.SendQuery(home + "/*");
   ASSERT_TRUE(reader.WaitForSyncReplies(1));
   std::vector<std::string> values;
   // Results may be spread over several messages, so all of them are searched. Each payload is
   // filed under the node's full path, and the sync reply is skipped by its what code.
   for (const Ref<Message> & m : reader.Received())
   {
      if (m()->what != norvex::QUERY_RESULT_WHAT) continue;
      for (const std::string & path : {home + "/port", home + "/svc"})
      {
         Ref<Message> payload;
         if (m()->FindMessage(path.c_str(), 0, payload) == norvex::B_NO_ERROR) values.push_back(ValueOf(*payload()));
      }
   }
   // The second value is empty because svc exists only as the parent of svc/state.
   EXPECT_EQ((std::vector<std::string>{"8080", ""}), values);

   // The watcher heard of the nodes at depth 3 only, ancestors first.
   ASSERT_TRUE(watcher.WaitForEvents(2));
   EXPECT_EQ((std::vector<HubEvent>{
                {norvex::HUB_EVENT_APPEARED, home + "/port", "8080"}, {norvex::HUB_EVENT_APPEARED, home + "/svc", ""}}),
      watcher.Events());

   // A change, then the publisher's connection closes without goodbye: everything goes.
   ASSERT_TRUE(IsOk(publisher.Call(SetRequest({{"port", "9090"}}))));
   publisher.Close();
   // Five in total: the two appearances already seen, one change of port, and two nodes gone. The
   // end of svc/state brings no event, as it lies at depth 4 and the pattern matches depth 3.
   ASSERT_TRUE(watcher.WaitForEvents(5));
   EXPECT_EQ((std::vector<HubEvent>{{norvex::HUB_EVENT_APPEARED, home + "/port", "8080"},
                {norvex::HUB_EVENT_APPEARED, home + "/svc", ""}, {norvex::HUB_EVENT_CHANGED, home + "/port", "9090"},
                {norvex::HUB_EVENT_GONE, home + "/port", ""}, {norvex::HUB_EVENT_GONE, home + "/svc", ""}}),
      watcher.Events());
   EXPECT_TRUE(ListPaths(server.Port(), "/*/*/*").empty());
   EXPECT_TRUE(ListPaths(server.Port(), "/127.0.0.1").empty());  // the address node went with its last home
   // The server's own tree must come through the publisher's stay unchanged, so a full listing
   // equals the sample file's again.
   EXPECT_EQ(AsListed(SampleLeafPaths()), ListedLines(RunNodePeek(server.Port()).out));
   EXPECT_EQ(0, server.Stop(SIGTERM));
}

TEST(Hub, AKilledPublishersNodesGoFromListingsAndWatchStreams)
{
   ServerProcess server;
   ASSERT_TRUE(server.Start({"--nodes", kSampleTree}));
   HubTester watcher;
   ASSERT_TRUE(watcher.Connect(server.Port()));
   // One pattern for each of depths 1 to 3, so the address node, the home and the node inside it
   // are all reported.
   ASSERT_TRUE(IsOk(watcher.Call(PatternRequest(norvex::HUB_WATCH_WHAT, {"/*", "/*/*", "/*/*/*"}))));

   int ready[2];
   ASSERT_EQ(0, pipe(ready));
   // The publisher lives in a process of its own so that SIGKILL can end it with no cleanup; the
   // kernel alone closes its connection.
   const pid_t child = fork();
   ASSERT_GE(child, 0);
   if (child == 0)
   {
      close(ready[0]);
      HubTester publisher;
      // The child reports through a byte in the pipe and not through an assertion: a failed ASSERT
      // would return from the test body and let the child run on as a second copy of the test
      // program.
      const bool ok = publisher.Connect(server.Port()) && IsOk(publisher.Call(SetRequest({{"alive", "yes"}})));
      const char byte = ok ? 'y' : 'n';
      if (write(ready[1], &byte, 1) != 1)
      {}
      while (true) pause();
   }
   // With the parent's write end closed, a child that dies before writing makes the read return 0
   // and the test fail; otherwise the read would block forever.
   close(ready[1]);
   char byte = 0;
   ASSERT_EQ(1, read(ready[0], &byte, 1));
   close(ready[0]);
   ASSERT_EQ('y', byte);
   ASSERT_TRUE(watcher.WaitForEvents(3));  // the address node, the home, alive
   // Ancestors are announced first, so index 0 is the address node, 1 the home and 2 the node
   // alive.
   const std::string home = watcher.Events()[1].path;
   EXPECT_EQ((std::vector<std::string>{home + "/alive"}), ListPaths(server.Port(), "/*/*/*"));

   ASSERT_EQ(0, kill(child, SIGKILL));
   // Reaps the child, which also ensures the process has ended before the events of its end are
   // awaited.
   ASSERT_EQ(child, waitpid(child, nullptr, 0));
   ASSERT_TRUE(watcher.WaitForEvents(6));
   const std::vector<HubEvent> & e = watcher.Events();
   // The home is announced before the node inside it, and the address node last, since it stays
   // until its last home has gone.
   EXPECT_EQ((HubEvent{norvex::HUB_EVENT_GONE, home, ""}), e[3]);
   EXPECT_EQ((HubEvent{norvex::HUB_EVENT_GONE, home + "/alive", ""}), e[4]);
   EXPECT_EQ((HubEvent{norvex::HUB_EVENT_GONE, "/127.0.0.1", ""}), e[5]);
   EXPECT_TRUE(ListPaths(server.Port(), "/*/*/*").empty());
   EXPECT_EQ(0, server.Stop(SIGTERM));
}

TEST(Hub, EveryErrorReplySaysWhyAndChangesNothing)
{
   ServerProcess server;
   // The limits are small so that a single request can pass each of them while the set-up below
   // still fits.
   ASSERT_TRUE(server.Start({"--nodes", kSampleTree, "--max-client-nodes", "3", "--max-client-payload-bytes", "200",
      "--max-client-watches", "2"}));
   HubTester c;
   ASSERT_TRUE(c.Connect(server.Port()));
   const Ref<Message> first = c.Call(SetRequest({{"kept", "1"}}));
   ASSERT_TRUE(IsOk(first));
   const std::string home = HomeOf(first);
   // This watch uses one of the two allowed. It starts after kept was set, so any event it brings
   // before the end of the cases means that a refused request was applied.
   ASSERT_TRUE(IsOk(c.Call(PatternRequest(norvex::HUB_WATCH_WHAT, {"/*/*/*"}))));

   auto withField = [](Ref<Message> m, const char * name, norvex::int32 value) {
      (void) m()->AddInt32(name, value);
      return m;
   };
   // The set itself is a good one, so only the type of the request id can be the reason for
   // refusal.
   auto badRid = [] {
      Ref<Message> m = SetRequest({{"x", "1"}});
      (void) m()->AddString(norvex::HUB_REQUEST_ID_FIELD, "seven");
      return m;
   };
   const struct {
      const char * what;
      std::function<Ref<Message>()> request;
      norvex::int32 code;
      bool numbered;  // the reply carries the request id (a malformed id is not copied)
   } cases[] = {
      {"an empty segment",
         [] {
            return SetRequest({{"a//b", "1"}});
         },
         norvex::HUB_ERROR_BAD_PATH, true},
      {"a pattern character",
         [] {
            return SetRequest({{"a*", "1"}});
         },
         norvex::HUB_ERROR_BAD_PATH, true},
      {"another's home",
         [] {
            // A leading slash makes the path absolute. This one has the shape of a home, but under
            // another address.
            return SetRequest({{"/10.0.0.9/1/x", "1"}});
         },
         norvex::HUB_ERROR_NOT_YOURS, true},
      {"a server's node",
         [] {
            return SetRequest({{"/web-01/memory", "1"}});
         },
         norvex::HUB_ERROR_NOT_YOURS, true},
      {"a node field of another type",
         [&] { return withField(norvex::GetMessageFromPool(norvex::HUB_SET_WHAT), "x", 5); },
         norvex::HUB_ERROR_MALFORMED, true},
      {"a request id of another type", badRid, norvex::HUB_ERROR_MALFORMED, false},
      {"one node too many",
         [] {
            // With kept already there, these make four nodes against a limit of three, even before
            // the home is counted.
            return SetRequest({{"a", "1"}, {"b", "1"}, {"c", "1"}});
         },
         norvex::HUB_ERROR_OVER_QUOTA, true},
      {"too many payload bytes",
         [] {
            return SetRequest({{"big", std::string(300, 'v')}});
         },
         norvex::HUB_ERROR_OVER_QUOTA, true},
      {"a good node and a bad one",
         [] {
            // The good node comes first, so a server that applied nodes as it checked them would
            // leave fine behind for the listing after the loop to show.
            return SetRequest({{"fine", "1"}, {"bad/", "1"}});
         },
         norvex::HUB_ERROR_BAD_PATH, true},
      {"a remove without patterns", [] { return norvex::GetMessageFromPool(norvex::HUB_REMOVE_WHAT); },
         norvex::HUB_ERROR_MALFORMED, true},
      {"a remove outside the home", [] { return PatternRequest(norvex::HUB_REMOVE_WHAT, {"/web-01/*"}); },
         norvex::HUB_ERROR_NOT_YOURS, true},
      {"a remove of a bad pattern and a good one",
         [] {
            // The first pattern is relative and matches kept; the second reaches beyond the home.
            // The whole request must fail, so kept has to survive.
            return PatternRequest(norvex::HUB_REMOVE_WHAT, {"kept", "/*/*/*"});
         },
         norvex::HUB_ERROR_NOT_YOURS, true},
      {"a watch of no pattern", [] { return PatternRequest(norvex::HUB_WATCH_WHAT, {"no-slash"}); },
         norvex::HUB_ERROR_BAD_PATH, true},
      {"a watch of a pattern watched", [] { return PatternRequest(norvex::HUB_WATCH_WHAT, {"/*/*/*"}); },
         norvex::HUB_ERROR_ALREADY_WATCHED, true},
      {"watches past the quota",
         [] {
            // One watch is in force, so two more would make three against a limit of two.
            return PatternRequest(norvex::HUB_WATCH_WHAT, {"/a", "/b"});
         },
         norvex::HUB_ERROR_OVER_QUOTA, true},
      {"an unwatch of a pattern not watched",
         [] {
            // The first pattern is watched and the second is not. The first must stay in force,
            // which the change event at the end of the test confirms.
            return PatternRequest(norvex::HUB_UNWATCH_WHAT, {"/*/*/*", "/nope"});
         },
         norvex::HUB_ERROR_NO_SUCH_WATCH, true},
      {"an unknown what code", [] { return norvex::GetMessageFromPool(0x12345678); }, norvex::HUB_ERROR_UNKNOWN_REQUEST,
         true},
   };
   for (const auto & t : cases)
   {
      const Ref<Message> request = t.request();
      Ref<Message> reply;
      if (t.numbered) reply = c.Call(request);
      else
      {
         // No id of ours to match: the reply is the next hub answer.
         c.Send(request);
         // The sync request follows the bad one on the same connection, so once its reply is in,
         // the error reply has come too.
         c.Send(norvex::GetMessageFromPool(norvex::SYNC_REQUEST_WHAT));
         ASSERT_TRUE(c.WaitForSyncReplies(c.SyncReplies() + 1));
         // Goes on to the last error in the list, so one kept from an earlier case is not taken
         // for this one.
         for (const Ref<Message> & m : c.Received())
            if (m()->what == norvex::HUB_ERROR_WHAT) reply = m;
      }
      ASSERT_NE(nullptr, reply()) << t.what;
      EXPECT_EQ(t.code, ErrorCode(reply)) << t.what;
      const char * why = nullptr;
      EXPECT_EQ(norvex::B_NO_ERROR, reply()->FindString(norvex::HUB_REASON_FIELD, 0, &why)) << t.what;
      EXPECT_GT(strlen(why), 5u) << t.what;
      EXPECT_EQ(t.numbered, (reply()->GetInfo(norvex::HUB_REQUEST_ID_FIELD, nullptr) == norvex::B_NO_ERROR)) << t.what;
   }
   // Nothing of any of them was applied: no node, no payload, no watch, no event.
   EXPECT_EQ((std::vector<std::string>{home + "/kept"}), ListPaths(server.Port(), "/*/*/*"));
   // A fresh client is needed for a snapshot: c already watches this pattern, and a second watch
   // of it would be refused.
   HubTester other;
   ASSERT_TRUE(other.Connect(server.Port()));
   ASSERT_TRUE(IsOk(other.Call(PatternRequest(norvex::HUB_WATCH_WHAT, {"/*/*/*"}))));
   EXPECT_EQ((std::vector<std::string>{home + "/kept"}), other.Snapshot());
   EXPECT_TRUE(c.Events().empty());
   // and the watch that was refused as a duplicate is the one still in force
   ASSERT_TRUE(IsOk(c.Call(SetRequest({{"kept", "2"}}))));
   ASSERT_TRUE(c.WaitForEvents(1));
   EXPECT_EQ((HubEvent{norvex::HUB_EVENT_CHANGED, home + "/kept", "2"}), c.Events()[0]);
   EXPECT_EQ(0, server.Stop(SIGTERM));
}

TEST(Hub, ASnapshotComesBeforeItsMarkerAndEventsAfterIt)
{
   ServerProcess server;
   ASSERT_TRUE(server.Start({"--nodes", kSampleTree}));
   HubTester watcher;
   ASSERT_TRUE(watcher.Connect(server.Port()));
   // The question mark stands for one character, so web-01 and web-02 match and cache-01 does not.
   const Ref<Message> marker = watcher.Call(PatternRequest(norvex::HUB_WATCH_WHAT, {"/web-0?/*"}));
   ASSERT_TRUE(IsOk(marker));
   EXPECT_EQ((std::vector<std::string>{"/web-01/http-server", "/web-01/cpu-load", "/web-01/memory",
                "/web-02/http-server", "/web-02/cpu-load", "/web-02/memory"}),
      watcher.Snapshot());
   EXPECT_EQ((std::vector<norvex::uint32>{norvex::HUB_SNAPSHOT_WHAT, norvex::HUB_OK_WHAT}), watcher.Order());

   // Its own set: the event comes before the set's reply. An unwatch ends the events.
   ASSERT_TRUE(IsOk(watcher.Call(PatternRequest(norvex::HUB_WATCH_WHAT, {"/*/*/mine"}))));
   ASSERT_TRUE(IsOk(watcher.Call(SetRequest({{"mine", "1"}}))));
   // The last entry is the reply to the set, so the event must stand just before it.
   EXPECT_EQ(norvex::HUB_EVENT_WHAT, watcher.Order()[watcher.Order().size() - 2]);
   ASSERT_EQ(1u, watcher.Events().size());
   ASSERT_TRUE(IsOk(watcher.Call(PatternRequest(norvex::HUB_UNWATCH_WHAT, {"/*/*/mine"}))));
   // A new value would bring a change event if the watch still held. The status call after it
   // gives a late event one more round trip to arrive.
   ASSERT_TRUE(IsOk(watcher.Call(SetRequest({{"mine", "2"}}))));
   ASSERT_TRUE(IsOk(watcher.Call(norvex::GetMessageFromPool(norvex::HUB_STATUS_WHAT))));
   EXPECT_EQ(1u, watcher.Events().size());
   EXPECT_EQ(0, server.Stop(SIGTERM));
}

TEST(Hub, StatusCountsTheHub)
{
   ServerProcess server;
   ASSERT_TRUE(server.Start({"--nodes", kSampleTree}));
   HubTester c;
   ASSERT_TRUE(c.Connect(server.Port()));
   ASSERT_TRUE(IsOk(c.Call(SetRequest({{"a", "1"}, {"b/c", "2"}}))));
   ASSERT_TRUE(IsOk(c.Call(PatternRequest(norvex::HUB_WATCH_WHAT, {"/*"}))));
   const Ref<Message> status = c.Call(norvex::GetMessageFromPool(norvex::HUB_STATUS_WHAT));
   ASSERT_TRUE(IsOk(status));
   // The -1 keeps a missing counter from passing for a real 0, as with drops_output_stalled.
   auto counter = [&](const char * name) {
      norvex::int64 v = -1;
      EXPECT_EQ(norvex::B_NO_ERROR, status()->FindInt64(name, 0, v)) << name;
      return v;
   };
   EXPECT_EQ(1, counter("sessions"));
   EXPECT_EQ(1, counter("homes"));
   EXPECT_EQ(4, counter("client_nodes"));  // the home, a, b and b/c; the address node is no client's
   EXPECT_EQ(1, counter("watches"));
   // The set, the watch and the status request itself, which is counted before its reply is made.
   EXPECT_EQ(3, counter("requests"));
   EXPECT_EQ(0, counter("drops_output_stalled"));
   EXPECT_GT(counter("payload_bytes"), 0);
   // The client accounts for only five nodes, its four and the address node, so a total above 20
   // must include the server's own tree.
   EXPECT_GT(counter("nodes"), 20);
   EXPECT_EQ(0, server.Stop(SIGTERM));
}

TEST(Hub, AWatcherThatNeverReadsDoesNotStopABystander)
{
   ServerProcess server;
   ASSERT_TRUE(server.Start({"--nodes", kSampleTree}));
   TestClient stuck;  // watches everything, then never reads again
   ASSERT_TRUE(stuck.Connect(server.Port(), 4096));
   stuck.Send(PatternRequest(norvex::HUB_WATCH_WHAT, {"/*/*/*"}));
   // Pushes the watch request out, as nothing pumps this client afterwards.
   ASSERT_TRUE(stuck.Flush());
   HubTester publisher;
   ASSERT_TRUE(publisher.Connect(server.Port()));
   HubTester bystander;
   ASSERT_TRUE(bystander.Connect(server.Port()));
   // Each set makes a 40 KB event for the stuck watcher; past its backlog it is dropped.
   const std::string big(40000, 'x');
   for (int i = 0; i < 400; i++)
   {
      // The number at the end makes each value differ from the last, so each set after the first
      // is a change. Together the 400 sets produce about 16 MB of events for the stuck watcher.
      ASSERT_TRUE(IsOk(publisher.Call(SetRequest({{"blob", big + std::to_string(i)}})))) << i;
      if (i % 50 == 0)
      {
         bystander.SendQuery("/web-01/*");
         ASSERT_TRUE(bystander.WaitForSyncReplies(bystander.SyncReplies() + 1)) << i;
      }
   }
   // Shows that the backlog limit was really reached; without this the loop could also pass with
   // the events merely piling up.
   EXPECT_TRUE(WaitForLog(server, "its watch events fell too far behind; dropping it"));
   EXPECT_TRUE(IsOk(bystander.Call(norvex::GetMessageFromPool(norvex::HUB_STATUS_WHAT))));
   EXPECT_EQ(0, server.Stop(SIGTERM));
}

TEST(Hub, ChurnUnderPausedWalksKeepsEveryAnswerWhole)
{
   // Slow readers stand in the middle of walks over the homes while the nodes under them come
   // and go; every answer must end with its sync reply and name only well-formed paths.
   ServerProcess server;
   // The ten batches make 10 x 60 x 2 = 1200 nodes, a parent and a leaf each, plus the home, which
   // fits under 2000.
   ASSERT_TRUE(server.Start({"--generate", "20", "20", "--max-client-nodes", "2000"}));
   HubTester publisher;
   ASSERT_TRUE(publisher.Connect(server.Port()));
   // Ten batches of sixty nodes with a leaf each (a request holds at most 256 fields and values).
   auto batch = [](int b) {
      std::vector<std::pair<std::string, std::string>> nodes;
      for (int i = 0; i < 60; i++) nodes.push_back({"b" + std::to_string(b) + "n" + std::to_string(i) + "/leaf", "v"});
      return SetRequest(nodes);
   };
   for (int b = 0; b < 10; b++) ASSERT_TRUE(IsOk(publisher.Call(batch(b))));
   HubTester watcher;
   ASSERT_TRUE(watcher.Connect(server.Port(), 4096));
   // Sent without waiting for the answer, so the snapshot is still under way when the churn
   // begins.
   watcher.Send(PatternRequest(norvex::HUB_WATCH_WHAT, {"/*/*/*/*"}));
   std::vector<std::unique_ptr<TestClient>> readers;
   for (int r = 0; r < 4; r++)
   {
      readers.emplace_back(new TestClient);
      ASSERT_TRUE(readers.back()->Connect(server.Port(), 4096));
      // Under a home, b3n7 lies at depth 3 and its leaf at depth 4, so the even readers walk the
      // parents and the odd ones the leaves.
      readers.back()->SendQuery((r % 2) ? "/*/*/*/*" : "/*/*/*");
      ASSERT_TRUE(readers.back()->Flush());
   }
   for (int round = 0; round < 30; round++)
   {
      const int b = round % 10;
      // Removing before setting makes the nodes really go and come back, and keeps the client
      // within its quota. Over 30 rounds each of the ten batches goes through this three times.
      ASSERT_TRUE(IsOk(publisher.Call(PatternRequest(norvex::HUB_REMOVE_WHAT, {"b" + std::to_string(b) + "n*"}))));
      ASSERT_TRUE(IsOk(publisher.Call(batch(b))));
      for (auto & r : readers) (void) r->Pump();  // a little at a time
      (void) watcher.Pump();
   }
   for (auto & r : readers)
   {
      ASSERT_TRUE(r->WaitForSyncReplies(1));
      // What a walk meets depends on when the churn passes it, so no exact list can be expected
      // here, only names that start as paths do.
      for (const std::string & name : r->Names()) EXPECT_EQ('/', name[0]) << name;
   }
   // The status reply lies behind whatever the watcher has not yet read, so getting it shows that
   // its stream held together to the end.
   ASSERT_TRUE(watcher.Call(norvex::GetMessageFromPool(norvex::HUB_STATUS_WHAT))());
   EXPECT_TRUE(server.IsAlive());
   EXPECT_EQ(0, server.Stop(SIGTERM));
}

TEST(Hub, SighupReloadsTheNodesFilesAndABadFileLeavesTheTree)
{
   TempDir dir;
   const std::string nodes = dir.File("nodes.txt");
   WriteFile(nodes, "/svc/a one\n/svc/b\n/old/x\n");
   ServerProcess server;
   ASSERT_TRUE(server.Start({"--nodes", nodes}));
   HubTester watcher;
   ASSERT_TRUE(watcher.Connect(server.Port()));
   ASSERT_TRUE(IsOk(watcher.Call(PatternRequest(norvex::HUB_WATCH_WHAT, {"/*/*"}))));
   EXPECT_EQ((std::vector<std::string>{"/svc/a", "/svc/b", "/old/x"}), watcher.Snapshot());

   // Against the first file, a has a new value, b is the same, old/x is missing and new/y is
   // added. That makes three events, with none for b.
   WriteFile(nodes, "/svc/a two\n/svc/b\n/new/y\n");
   ASSERT_EQ(0, kill(server.Pid(), SIGHUP));
   ASSERT_TRUE(watcher.WaitForEvents(3));
   // A reload reports removals first, then changes, then additions. The nodes /old and /new bring
   // no events, as they lie at depth 1 and the pattern matches depth 2.
   EXPECT_EQ((std::vector<HubEvent>{{norvex::HUB_EVENT_GONE, "/old/x", ""},
                {norvex::HUB_EVENT_CHANGED, "/svc/a", "two"}, {norvex::HUB_EVENT_APPEARED, "/new/y", ""}}),
      watcher.Events());
   EXPECT_EQ((std::vector<std::string>{"/svc/a", "/svc/b", "/new/y"}), ListPaths(server.Port(), "/*/*"));

   // A file that is gone: logged, and the tree stays as it was.
   ASSERT_EQ(0, unlink(nodes.c_str()));
   ASSERT_EQ(0, kill(server.Pid(), SIGHUP));
   // The log line shows that the reload has been tried, so the listing after it cannot run too
   // early.
   EXPECT_TRUE(WaitForLog(server, "Reload failed; the tree stays as it was"));
   EXPECT_EQ((std::vector<std::string>{"/svc/a", "/svc/b", "/new/y"}), ListPaths(server.Port(), "/*/*"));
   EXPECT_EQ(3u, watcher.Events().size());
   EXPECT_EQ(0, server.Stop(SIGTERM));
   // Read after Stop, since the server logs this line only on its way out.
   EXPECT_NE(std::string::npos, server.Output().find("Caught SIGTERM; stopping"));
}
