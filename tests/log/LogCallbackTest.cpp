/*
 * Checks how the logger hands messages to registered callbacks, and how LogLineCallback turns
 * message fragments into whole lines. The registry is shared by the whole process, so the
 * LogCallbackTest fixture empties it before and after each of its tests. RecordingCallback stores
 * what it receives and then runs an optional hook, which lets a test change the registry or log
 * again from inside a dispatch. LineRecorder is mostly driven directly through Feed, without the
 * registry. Hooks are plain function pointers that cannot capture, so what they need beyond the
 * callback itself sits in file-scope variables. Cases that end the process or open the log file
 * run in a child process.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "norvex/log/SysLog.h"
#include "tests/support/CaptureStdout.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FailingAllocator.h"
#include "tests/support/LogText.h"

using namespace norvex;
using testsupport::CapturedStdout;
using testsupport::WithoutPreambleTimes;

namespace {

struct Record {
   long when;
   int level;
   std::string text;
   bool operator==(const Record & r) const { return (when == r.when) && (level == r.level) && (text == r.text); }
};
std::ostream & operator<<(std::ostream & os, const Record & r)
{
   return os << "{" << r.when << "," << r.level << ",\"" << r.text << "\"}";
}
typedef std::vector<Record> Records;

// Records the formatted text of every message and counts flushes and its own deletion.
class RecordingCallback : public LogCallback {
public:
   explicit RecordingCallback(int * deletions = nullptr) : _deletions(deletions) {}
   // Can run while Log is still on the stack if a hook drops the last reference. inLog is true
   // only while the hook runs, so finding it set here means the object died too early.
   ~RecordingCallback() override
   {
      if (_deletions) (*_deletions)++;
      if (inLog) deletedDuringLog = true;
   }
   // Formats at once, because argList is usable only during this call. Text beyond 511 characters
   // is cut off by the buffer size. The record is stored before the hook runs, so a hook that
   // removes this callback or clears the registry does not lose the message.
   void Log(long when, int logLevel, const char * format, va_list argList) override
   {
      char buf[512];
      vsnprintf(buf, sizeof(buf), format, argList);
      records.push_back({when, logLevel, buf});
      inLog = true;
      if (onLog) onLog(this);
      inLog = false;
   }
   void Flush() override { flushes++; }

   std::vector<std::string> Texts() const
   {
      std::vector<std::string> ret;
      for (const Record & r : records) ret.push_back(r.text);
      return ret;
   }

   Records records;
   int flushes = 0;
   bool inLog = false;
   // Runs inside Log, after the record is stored; null means no hook. It may change the registry,
   // but something must keep this object alive until it returns, because Log writes inLog
   // afterwards.
   void (*onLog)(RecordingCallback * self) = nullptr;
   // Static so that a test can still read it after the object is gone. It stays set once raised,
   // so a test that relies on it has to reset it first.
   static bool deletedDuringLog;

private:
   // Points to a counter owned by the test, which must outlive this object; null turns counting
   // off.
   int * _deletions;
};
bool RecordingCallback::deletedDuringLog = false;

typedef std::vector<std::string> Texts;

class LogCallbackTest : public testing::Test {
protected:
   // A callback left over from another test would receive this test's messages and upset its
   // reference counts, so the registry is emptied on both sides.
   void SetUp() override { ASSERT_EQ(B_NO_ERROR, ClearLogCallbacks()); }
   void TearDown() override { EXPECT_EQ(B_NO_ERROR, ClearLogCallbacks()); }

   // Logs without showing anything on the console (what reaches the callbacks is unchanged).
   static void Quietly(const std::function<void()> & f) { (void) CapturedStdout(f); }
};

TEST_F(LogCallbackTest, CallbacksGetTheBareTextOfEveryLevelInRegistrationOrder)
{
   Ref<RecordingCallback> a(new RecordingCallback), b(new RecordingCallback);
   ASSERT_EQ(B_NO_ERROR, PutLogCallback(Ref<LogCallback>(a())));
   ASSERT_EQ(B_NO_ERROR, PutLogCallback(Ref<LogCallback>(b())));

   // The two clock readings bracket the calls. Times are whole seconds, so all of them may be
   // equal and the comparisons below must allow equality.
   const long before = (long) time(nullptr);
   const std::string console = CapturedStdout([] {
      LogTime(LOG_TRACE, "trace %d\n", 6);  // below the console threshold: callbacks only
      LogTime(LOG_WARNING, "warn %s\n", "w");
      Log(LOG_INFO, "cont");
   });
   const long after = (long) time(nullptr);
   // Log writes no preamble, so "cont" follows the warning bare, while LogTime puts "[W] " in
   // front. The trace line is absent here but present in the callbacks' records.
   EXPECT_EQ("[W] warn w\ncont", WithoutPreambleTimes(console));
   for (RecordingCallback * cb : {a(), b()})
   {
      ASSERT_EQ(3u, cb->records.size());
      EXPECT_EQ(Texts({"trace 6\n", "warn w\n", "cont"}), cb->Texts()) << "no preamble for callbacks";
      EXPECT_EQ(LOG_TRACE, cb->records[0].level);
      EXPECT_EQ(LOG_WARNING, cb->records[1].level);
      EXPECT_EQ(LOG_INFO, cb->records[2].level);
      for (const Record & r : cb->records)
      {
         EXPECT_GE(r.when, before);
         EXPECT_LE(r.when, after);
      }
   }
}

// Notes which callback ran, so the walk order can be seen.
std::vector<RecordingCallback *> _callOrder;
void NoteCall(RecordingCallback * self)
{
   _callOrder.push_back(self);
}

TEST_F(LogCallbackTest, WalkFollowsRegistrationOrder)
{
   std::vector<Ref<RecordingCallback>> cbs;
   for (int i = 0; i < 12; i++)  // enough to make the registry grow
   {
      cbs.push_back(Ref<RecordingCallback>(new RecordingCallback));
      cbs.back()()->onLog = NoteCall;
      ASSERT_EQ(B_NO_ERROR, PutLogCallback(Ref<LogCallback>(cbs.back()())));
   }
   // The vector is file-scope and keeps its pointers after a test ends, so a repeated run would
   // otherwise start with stale entries.
   _callOrder.clear();
   Quietly([] { LogTime(LOG_DEBUG, "x\n"); });
   ASSERT_EQ(12u, _callOrder.size());
   for (int i = 0; i < 12; i++) EXPECT_EQ(cbs[i](), _callOrder[i]);
}

TEST_F(LogCallbackTest, SameObjectThroughTwoHandlesIsOneEntry)
{
   RecordingCallback * cb = new RecordingCallback;
   // Both handles count references on the same object, so the registry has to compare the objects
   // pointed to, not the handles.
   Ref<LogCallback> first(cb), second(cb);
   ASSERT_EQ(B_NO_ERROR, PutLogCallback(first));
   ASSERT_EQ(B_NO_ERROR, PutLogCallback(second));
   // Three is first, second and one for the registry. A second entry would make it four.
   EXPECT_EQ(3, cb->GetRefCount()) << "the registry holds one reference";
   Quietly([] { LogTime(LOG_DEBUG, "once\n"); });
   EXPECT_EQ(Texts({"once\n"}), cb->Texts());
   EXPECT_EQ(B_NO_ERROR, RemoveLogCallback(second));
   EXPECT_EQ(B_ERROR, RemoveLogCallback(first)) << "there was only one entry";
   // Only first and second are left; the failed removal must not release anything.
   EXPECT_EQ(2, cb->GetRefCount());
}

// An empty handle takes up an entry like any other: it can be added, it is skipped by logging and
// flushing, and it can be removed exactly once.
TEST_F(LogCallbackTest, EmptyHandleIsHeldButNeverCalled)
{
   Ref<RecordingCallback> cb(new RecordingCallback);
   ASSERT_EQ(B_NO_ERROR, PutLogCallback(Ref<LogCallback>()));
   ASSERT_EQ(B_NO_ERROR, PutLogCallback(Ref<LogCallback>(cb())));
   Quietly([] { LogTime(LOG_DEBUG, "skip the empty one\n"); });
   EXPECT_EQ(B_NO_ERROR, LogFlush());
   EXPECT_EQ(1u, cb()->records.size());
   EXPECT_EQ(1, cb()->flushes);
   EXPECT_EQ(B_NO_ERROR, RemoveLogCallback(Ref<LogCallback>()));
   EXPECT_EQ(B_ERROR, RemoveLogCallback(Ref<LogCallback>()));
}

TEST_F(LogCallbackTest, RegistryReferenceIsReleasedOnRemoveAndClear)
{
   int deletions = 0;
   // The temporary handle dies at the end of this statement, so the deletion is already counted
   // when the next line checks it.
   EXPECT_EQ(B_ERROR, RemoveLogCallback(Ref<LogCallback>(new RecordingCallback(&deletions)))) << "never registered";
   EXPECT_EQ(1, deletions) << "the temporary handle was the only one";

   deletions = 0;
   RecordingCallback * removed = new RecordingCallback(&deletions);
   ASSERT_EQ(B_NO_ERROR, PutLogCallback(Ref<LogCallback>(removed)));
   // The handle passed in is gone, so the registry's reference is the only one and the raw pointer
   // is valid just as long as the entry exists.
   EXPECT_EQ(1, removed->GetRefCount());
   EXPECT_EQ(0, deletions);
   // The temporary handle raises the count from 1 to 2, the registry's release brings it back to
   // 1, and the end of the statement deletes the object.
   EXPECT_EQ(B_NO_ERROR, RemoveLogCallback(Ref<LogCallback>(removed)));
   EXPECT_EQ(1, deletions) << "deleted once the registry and the removing handle are gone";

   deletions = 0;
   Ref<RecordingCallback> kept(new RecordingCallback(&deletions));
   // Both callbacks share one counter: clearing must raise it to 1 for this one, while the other
   // survives through kept.
   ASSERT_EQ(B_NO_ERROR, PutLogCallback(Ref<LogCallback>(new RecordingCallback(&deletions))));
   ASSERT_EQ(B_NO_ERROR, PutLogCallback(Ref<LogCallback>(kept())));
   EXPECT_EQ(2, kept()->GetRefCount());
   EXPECT_EQ(B_NO_ERROR, ClearLogCallbacks());
   EXPECT_EQ(1, deletions) << "the one only the registry held";
   EXPECT_EQ(1, kept()->GetRefCount());
   Quietly([] { LogTime(LOG_DEBUG, "nobody listens\n"); });
   EXPECT_TRUE(kept()->records.empty());
   EXPECT_EQ(B_NO_ERROR, ClearLogCallbacks());
}

TEST_F(LogCallbackTest, LogFlushFlushesEveryCallbackOnce)
{
   Ref<RecordingCallback> a(new RecordingCallback), b(new RecordingCallback);
   EXPECT_EQ(B_NO_ERROR, LogFlush()) << "an empty registry";
   PutLogCallback(Ref<LogCallback>(a()));
   PutLogCallback(Ref<LogCallback>(b()));
   EXPECT_EQ(B_NO_ERROR, LogFlush());
   EXPECT_EQ(1, a()->flushes);
   EXPECT_EQ(1, b()->flushes);
   EXPECT_TRUE(a()->records.empty());
}

void RemoveSelf(RecordingCallback * self)
{
   // The temporary handle ends here, so after this call only a reference held by the code that is
   // calling Log can keep the object alive.
   RemoveLogCallback(Ref<LogCallback>(self));
}

TEST_F(LogCallbackTest, CallbackMayRemoveItselfInsideItsLog)
{
   int deletions = 0;
   // The flag is static and would carry over a true from an earlier run.
   RecordingCallback::deletedDuringLog = false;
   RecordingCallback * self = new RecordingCallback(&deletions);
   self->onLog = RemoveSelf;
   Ref<RecordingCallback> after(new RecordingCallback);
   PutLogCallback(Ref<LogCallback>(self));
   PutLogCallback(Ref<LogCallback>(after()));
   // Here the registry holds the sole reference to self, and the hook removes it in the middle of
   // the walk. From this statement on self must not be used, as the object has been deleted.
   Quietly([] { LogTime(LOG_DEBUG, "bye\n"); });
   EXPECT_EQ(1, deletions) << "the registry held the only reference";
   EXPECT_FALSE(RecordingCallback::deletedDuringLog) << "it lives until its own Log has returned";
   EXPECT_EQ(Texts({"bye\n"}), after()->Texts()) << "the walk goes on to the next callback";
   Quietly([] { LogTime(LOG_DEBUG, "again\n"); });
   EXPECT_EQ(2u, after()->records.size());
}

// File-scope because RegisterLate receives only the callback that is running.
Ref<RecordingCallback> _late;
void RegisterLate(RecordingCallback * self)
{
   // Unhooks itself first, so the second message does not repeat the registry changes. Clearing
   // then drops both entries, and adding them again leaves self before _late. self outlives the
   // clearing because the test holds its own reference.
   self->onLog = nullptr;
   PutLogCallback(Ref<LogCallback>(_late()));
   ClearLogCallbacks();  // and empties the registry under the walk
   PutLogCallback(Ref<LogCallback>(self));
   PutLogCallback(Ref<LogCallback>(_late()));
}

TEST_F(LogCallbackTest, CallbackMayChangeTheRegistryInsideItsLog)
{
   _late = Ref<RecordingCallback>(new RecordingCallback);
   Ref<RecordingCallback> first(new RecordingCallback);
   first()->onLog = RegisterLate;
   PutLogCallback(Ref<LogCallback>(first()));
   Quietly([] { LogTime(LOG_DEBUG, "one\n"); });
   Quietly([] { LogTime(LOG_DEBUG, "two\n"); });
   EXPECT_EQ(Texts({"one\n", "two\n"}), first()->Texts());
   ASSERT_FALSE(_late()->records.empty());
   // Looks only at the last record, so the test leaves open whether a callback added during a walk
   // already gets the message being walked.
   EXPECT_EQ("two\n", _late()->records.back().text);
   // Releases the registry's reference before the file-scope one, so the object is deleted here
   // and not during static destruction.
   ClearLogCallbacks();
   _late.Reset();
}

// Logs from its destructor, as a sink that reports its own shutdown might.
class LoggingOnDeletion : public LogCallback {
public:
   ~LoggingOnDeletion() override { LogTime(LOG_DEBUG, "callback gone\n"); }
   void Log(long, int, const char *, va_list) override {}
   void Flush() override {}
};

// Clearing deletes callbacks whose destructors log, so the logger is entered again while the
// registry is being emptied. The first deletion still finds the witness and the second comes after
// the witness was removed, which is why exactly one text is expected.
TEST_F(LogCallbackTest, ClearingIsSafeWhenADeletedCallbackLogs)
{
   Ref<RecordingCallback> witness(new RecordingCallback);
   PutLogCallback(Ref<LogCallback>(new LoggingOnDeletion));
   PutLogCallback(Ref<LogCallback>(witness()));
   PutLogCallback(Ref<LogCallback>(new LoggingOnDeletion));
   Quietly([] { EXPECT_EQ(B_NO_ERROR, ClearLogCallbacks()); });
   EXPECT_EQ(Texts({"callback gone\n"}), witness()->Texts())
      << "the first deletion logs while the witness is still registered";
   Quietly([] { LogTime(LOG_DEBUG, "after\n"); });
   EXPECT_EQ(1u, witness()->records.size()) << "the registry is empty";
}

TEST_F(LogCallbackTest, RegistryThatCannotGrowRefusesTheCallback)
{
   // Keep registering until an addition needs memory; that one fails and is not registered.
   std::vector<Ref<RecordingCallback>> cbs;
   status_t ret = B_NO_ERROR;
   std::string out;
   for (int i = 0; (i < 100) && (ret == B_NO_ERROR); i++)
   {
      cbs.push_back(Ref<RecordingCallback>(new RecordingCallback));
      // Made outside the failing scope, so that only the registration itself meets the allocation
      // failure.
      Ref<LogCallback> handle(cbs.back()());
      out = CapturedStdout([&] {
         testsupport::ScopedAllocationFailure fail(1);
         ret = PutLogCallback(handle);
      });
   }
   // The loop stops at the first refusal, which makes cbs.back() the refused callback. If 100
   // additions went through, ret would still be B_NO_ERROR and fail here.
   ASSERT_EQ(B_ERROR, ret);
   EXPECT_NE(std::string::npos, out.find("ERROR--OUT OF MEMORY!  (util/Hashtable:")) << out;
   EXPECT_EQ(1, cbs.back()()->GetRefCount()) << "the refused callback is not held";
   EXPECT_EQ(B_ERROR, RemoveLogCallback(Ref<LogCallback>(cbs.back()())));
   // Needs at least one earlier success: had the very first addition been refused, front() and
   // back() would be the same unregistered object.
   EXPECT_EQ(B_NO_ERROR, RemoveLogCallback(Ref<LogCallback>(cbs.front()())));
}

// ---- LogLineCallback ----------------------------------------------------------------------

class LineRecorder : public LogLineCallback {
public:
   Records lines;
   // Runs after the line is stored, so the hook already sees it counted in lines.
   void (*onLine)(LineRecorder * self) = nullptr;

protected:
   void LogLine(long when, int logLevel, const char * line) override
   {
      lines.push_back({when, logLevel, line});
      if (onLine) onLine(this);
   }
};

// Hands one message to a callback as the dispatcher does.
void Feed(LogCallback & cb, long when, int level, const char * format, ...) __attribute__((format(printf, 4, 5)));
// Bypasses the registry and the console, which lets a test choose the time and level and see
// LogLineCallback on its own.
void Feed(LogCallback & cb, long when, int level, const char * format, ...)
{
   va_list args;
   va_start(args, format);
   cb.Log(when, level, format, args);
   va_end(args);
}

// Text waits until a line end arrives, and the line then carries the time and level of that call.
// "ab" waits from call 1; call 2 completes "abc" and leaves "de"; call 3 completes "def", and its
// second line end yields an empty line.
TEST(LogLineCallback, ReassemblesLinesWithTheCallThatEndedThem)
{
   LineRecorder r;
   Feed(r, 1, LOG_INFO, "a%s", "b");
   EXPECT_TRUE(r.lines.empty());
   Feed(r, 2, LOG_WARNING, "c\nde");
   Feed(r, 3, LOG_ERROR, "f\n\n");
   EXPECT_EQ(Records({{2, LOG_WARNING, "abc"}, {3, LOG_ERROR, "def"}, {3, LOG_ERROR, ""}}), r.lines);
   r.Flush();
   EXPECT_EQ(3u, r.lines.size()) << "nothing was pending";
}

// Flush has no time or level of its own, so the unfinished line goes out with those of the message
// that left it, here 5 and LOG_DEBUG. A second Flush must find nothing.
TEST(LogLineCallback, FlushHandsOnPendingTextOnce)
{
   LineRecorder r;
   Feed(r, 5, LOG_DEBUG, "pending %d", 42);
   EXPECT_TRUE(r.lines.empty());
   r.Flush();
   EXPECT_EQ(Records({{5, LOG_DEBUG, "pending 42"}}), r.lines);
   r.Flush();
   EXPECT_EQ(1u, r.lines.size());
   Feed(r, 6, LOG_INFO, "next\n");
   EXPECT_EQ((Record{6, LOG_INFO, "next"}), r.lines.back()) << "the flushed text is gone";
}

TEST(LogLineCallback, HoldsUpTo2047PendingCharacters)
{
   const std::string full(2047, 'a');
   LineRecorder r;
   Feed(r, 1, LOG_INFO, "%s", full.c_str());
   r.Flush();
   ASSERT_EQ(1u, r.lines.size());
   EXPECT_EQ(full, r.lines[0].text);

   // 2046 characters and a line end also fit, in pieces or at once.
   const std::string most(2046, 'b');
   Feed(r, 2, LOG_INFO, "%s", most.substr(0, 1000).c_str());
   // The line end counts towards the limit until the line is handed on: 1000 + 1046 + 1 makes
   // 2047.
   Feed(r, 3, LOG_INFO, "%s\n", most.substr(1000).c_str());
   ASSERT_EQ(2u, r.lines.size());
   EXPECT_EQ((Record{3, LOG_INFO, most}), r.lines[1]);
}

TEST(LogLineCallback, ZeroByteInTheTextDoesNotHideLaterLineEnds)
{
   LineRecorder r;
   // The formatted text is 'a', a zero byte, "b\nc\n". The search for line ends has to go by
   // length, since stopping at the zero byte would lose "c". The 'b' behind the zero byte does not
   // show in the first line.
   Feed(r, 1, LOG_INFO, "a%cb\nc\n", 0);
   ASSERT_EQ(2u, r.lines.size());
   EXPECT_EQ("a", r.lines[0].text) << "a line is a C string: it ends at the zero byte";
   EXPECT_EQ("c", r.lines[1].text);
}

// Logs each line it gets, as a sink that reports what it does might.
void LogEachLine(LineRecorder * self)
{
   LogTime(LOG_INFO, "got %zu\n", self->lines.size());
}

TEST_F(LogCallbackTest, LineCallbackThatLogsIsNotFedItsOwnText)
{
   Ref<LineRecorder> r(new LineRecorder);
   r()->onLine = LogEachLine;
   PutLogCallback(Ref<LogCallback>(r()));
   const std::string console = CapturedStdout([] {
      LogTime(LOG_INFO, "one\ntwo\n");
      // Would push out any of the callback's own text still pending, so it could not go unnoticed
      // in the lines compared below.
      LogFlush();
   });
   EXPECT_EQ(Texts({"one", "two"}), [&] {
      Texts t;
      for (const Record & l : r()->lines) t.push_back(l.text);
      return t;
   }());
   // The whole message is on the console before the callbacks see it, so both "got" lines follow
   // "two". They reach the console but do not come back as lines, which would otherwise recurse
   // without end.
   EXPECT_EQ("[I] one\ntwo\n[I] got 1\n[I] got 2\n", WithoutPreambleTimes(console));
}

// Overflow ends the process; a canary behind the object shows nothing was written past it.
struct GuardedRecorder {
   // Must stay in front of the canary, so that a write running off the end of the recorder lands
   // in the 'Z' bytes.
   LineRecorder recorder;
   char canary[256];
};
// An atexit handler takes no arguments, so the object is passed to ReportCanary through this
// pointer.
GuardedRecorder * _guarded = nullptr;

void ReportCanary()
{
   bool intact = true;
   for (char c : _guarded->canary) intact = intact && (c == 'Z');
   printf(intact ? "|canary intact" : "|canary damaged");
}

TEST(LogLineCallback, OverflowExitsWithStatus10AndWritesNothingPastTheBuffer)
{
   struct Case {
      size_t first, second;
   };
   // Each pair goes past 2047: by one character in two pieces (2047 + 1), by one in a single
   // message (2048), and well past it in two pieces (2100). A first of 0 skips the first message.
   const Case cases[] = {{2047, 1}, {0, 2048}, {1500, 600}};
   for (const Case & c : cases)
   {
      const testsupport::ChildResult res = testsupport::RunInChild([&] {
         // Never deleted, because ReportCanary reads it while the child exits.
         _guarded = new GuardedRecorder;
         memset(_guarded->canary, 'Z', sizeof(_guarded->canary));
         atexit(ReportCanary);
         if (c.first > 0) Feed(_guarded->recorder, 1, LOG_INFO, "%s", std::string(c.first, 'a').c_str());
         Feed(_guarded->recorder, 2, LOG_INFO, "%s", std::string(c.second, 'b').c_str());
         // Reached only if the overflow did not end the process; the extra text would then break
         // the output comparison.
         printf("|survived");
      });
      EXPECT_EQ(10, res.exitStatus) << c.first << "+" << c.second;
      EXPECT_EQ("LogLineCallback: buffer overflow detected!!!|canary intact", res.output);
   }
}

// ---- Order as seen by a callback -----------------------------------------------------------

std::string ReadFile(const std::string & path)
{
   std::ifstream in(path);
   std::stringstream ss;
   // A file that cannot be opened gives an empty string, so the caller's comparison reports the
   // problem.
   ss << in.rdbuf();
   return ss.str();
}

// ---- threads ----

// Every thread logs through the one lock: lines from several threads reach the console and the
// callbacks whole, each once and in each thread's order, while other threads register and
// drop callbacks and change the console threshold.
TEST_F(LogCallbackTest, LinesFromManyThreadsArriveWholeWhileCallbacksComeAndGo)
{
   const int kLoggers = 4, kLines = 2000;
   Ref<LineRecorder> lines(new LineRecorder);
   ASSERT_EQ(B_NO_ERROR, PutLogCallback(Ref<LogCallback>(lines())));

   // Both helper threads loop until this reaches zero, so registrations and threshold changes go
   // on until the last logger is done.
   std::atomic<int> loggersLeft(kLoggers);
   std::atomic<int> transients(0);
   std::atomic<int> thresholdMoves(0);
   const std::string console = CapturedStdout([&] {
      std::vector<std::thread> threads;
      for (int t = 0; t < kLoggers; t++)
         threads.emplace_back([&, t] {
            // The loggers start once a callback has come and the threshold has moved, so that
            // however the threads are scheduled, their lines overlap both.
            while ((transients.load() == 0) || (thresholdMoves.load() == 0)) std::this_thread::yield();
            for (int i = 0; i < kLines; i++) LogTime(LOG_DEBUG, "t%d n%d\n", t, i);
            loggersLeft--;
         });
      // Callbacks that come and go: each is deleted by this thread's last reference.
      threads.emplace_back([&] {
         while (loggersLeft > 0)
         {
            Ref<RecordingCallback> cb(new RecordingCallback);
            if (PutLogCallback(Ref<LogCallback>(cb())) == B_NO_ERROR) transients++;
            EXPECT_EQ(B_NO_ERROR, LogFlush());
            EXPECT_EQ(B_NO_ERROR, RemoveLogCallback(Ref<LogCallback>(cb())));
         }
      });
      // The console threshold moves between letting the loggers' lines through and not.
      threads.emplace_back([&] {
         for (int i = 0; loggersLeft > 0; i++)
         {
            // Starts with LOG_DEBUG at i = 0 and alternates. Each change also logs a line, which
            // the checks below must accept among the loggers' lines.
            EXPECT_EQ(B_NO_ERROR, SetConsoleLogLevel(((i % 2) == 0) ? LOG_DEBUG : LOG_INFO));
            EXPECT_LE(LOG_INFO, GetMaxLogLevel());
            thresholdMoves++;
         }
      });
      for (std::thread & t : threads) t.join();
      // The last move may have left LOG_DEBUG in force, and the threshold outlives the test.
      // Setting it inside the capture keeps its own line off the real console.
      SetConsoleLogLevel(LOG_INFO);
   });
   EXPECT_GT(transients.load(), 0);

   std::vector<int> next(kLoggers, 0);
   int others = 0;
   for (const Record & r : lines()->lines)
   {
      int t = -1, i = -1;
      char rest;
      // A result of 2 means nothing follows the second number: "t1 n20" gives 2, while "t1 n20x"
      // also fills rest and gives 3. The range check on t protects the index into next.
      if ((sscanf(r.text.c_str(), "t%d n%d%c", &t, &i, &rest) == 2) && (t >= 0) && (t < kLoggers))
      {
         EXPECT_EQ(LOG_DEBUG, r.level);
         EXPECT_EQ(next[t], i) << "thread " << t << "'s lines out of order, lost or repeated";
         // Continues from the number just seen, so one lost line is reported once and not again
         // for all later ones.
         next[t] = i + 1;
      }
      else if (r.text.rfind("Console logging level set to: ", 0) == 0) others++;
      else ADD_FAILURE() << "a line that no thread logged: '" << r.text << "'";
   }
   for (int t = 0; t < kLoggers; t++) EXPECT_EQ(kLines, next[t]) << "thread " << t;
   EXPECT_GT(others, 0);

   // On the console each line keeps its preamble: preamble and text go out under one hold.
   std::istringstream in(WithoutPreambleTimes(console));
   std::string line;
   while (std::getline(in, line))
   {
      int t = -1, i = -1;
      char rest;
      // Only the form is checked, not the count, because lines logged while the threshold was
      // LOG_INFO are rightly missing here.
      const bool logger = (sscanf(line.c_str(), "[D] t%d n%d%c", &t, &i, &rest) == 2);
      const bool level = (line.rfind("[I] Console logging level set to: ", 0) == 0);
      if (!(logger || level)) ADD_FAILURE() << "a broken console line: '" << line << "'";
   }
}

TEST(LogCallbackOrder, FirstFileMessageReachesCallbacksAfterTheCreatedFileLine)
{
   char tmpl[] = "/tmp/norvex-logcb-XXXXXX";
   ASSERT_NE(nullptr, mkdtemp(tmpl));
   const std::string dir = tmpl;
   std::string fileName;

   const testsupport::ChildResult res = testsupport::RunInChild([&] {
      // Raise the file threshold from a directory that is gone, so the set-level line cannot
      // open the file; the first message to open it is then the warning below.
      char gone[] = "/tmp/norvex-logcb-gone-XXXXXX";
      // Leaves the child in a working directory that no longer exists, where no file can be
      // created. The exit codes 3 and 4 tell a failed setup from a failed check.
      if ((mkdtemp(gone) == nullptr) || (chdir(gone) != 0) || (rmdir(gone) != 0)) _exit(3);
      SetFileLogLevel(LOG_DEBUG);
      if (chdir(dir.c_str()) != 0) _exit(4);

      Ref<RecordingCallback> cb(new RecordingCallback);
      PutLogCallback(Ref<LogCallback>(cb()));
      // The bars split the output into the threshold line, the console text of the warning, and
      // the records the callback kept.
      printf("|");
      LogTime(LOG_WARNING, "x\n");
      printf("|");
      for (const Record & r : cb()->records) printf("%d:%s", r.level, r.text.c_str());
      ClearLogCallbacks();
   });
   ASSERT_EQ(0, res.exitStatus) << res.output;

   DIR * d = opendir(dir.c_str());
   ASSERT_NE(nullptr, d);
   while (struct dirent * e = readdir(d))
   {
      if (std::string(e->d_name).find(".log") != std::string::npos) fileName = e->d_name;
   }
   closedir(d);
   ASSERT_FALSE(fileName.empty());
   const std::string fileText = ReadFile(dir + "/" + fileName);
   // The contents have been read by now, and rmdir removes only an empty directory, so the file
   // has to go first.
   unlink((dir + "/" + fileName).c_str());
   rmdir(dir.c_str());

   const std::string lines = "[I] Created log file " + fileName + "\n[W] x\n";
   EXPECT_EQ(lines, WithoutPreambleTimes(fileText));
   // The callback sees the created-file line first, as 4 for LOG_INFO, and then the warning as 3,
   // in the same order as the console and the file.
   EXPECT_EQ(
      "[I] File logging level set to: Debug\n|" + lines + "|" + "4:Created log file " + fileName + "\n" + "3:x\n",
      WithoutPreambleTimes(res.output));
}

}  // namespace
