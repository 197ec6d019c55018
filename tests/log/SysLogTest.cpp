/*
 * Checks the logging calls by what reaches standard output. Text checks run a lambda under
 * CapturedStdout, cut each preamble down to its level letter with WithoutPreambleTimes, and
 * compare the whole text, so an extra or missing line fails too. The console threshold is shared
 * by the whole process, so the tests that change it use SysLogTest, which puts the saved value
 * back. Cases that kill the process, redirect its output or take away the log lock go through
 * RunInChild.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "norvex/log/SysLog.h"
#include "tests/support/AssertionRecorder.h"
#include "tests/support/CaptureStdout.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogText.h"

using namespace norvex;
using testsupport::CapturedStdout;
using testsupport::WithoutPreambleTimes;

namespace {

// Restores the console threshold after a test changes it.
class SysLogTest : public testing::Test {
protected:
   void SetUp() override { _saved = GetConsoleLogLevel(); }
   // SetConsoleLogLevel logs a line of its own when the new threshold admits LOG_INFO, so the
   // restore is captured to keep that line out of the test program's output.
   void TearDown() override
   {
      (void) CapturedStdout([&] { SetConsoleLogLevel(_saved); });
   }
   int _saved;
};

}  // namespace

TEST(LogLevels, NamesKeywordsAndLetters)
{
   const struct {
      int level;
      const char * name;
      const char * keyword;
   } table[] = {
      {LOG_NONE, "None", "none"},
      {LOG_CRITICAL, "Critical Errors Only", "critical"},
      {LOG_ERROR, "Errors Only", "errors"},
      {LOG_WARNING, "Warnings and Errors Only", "warnings"},
      {LOG_INFO, "Informational", "info"},
      {LOG_DEBUG, "Debug", "debug"},
      {LOG_TRACE, "Trace", "trace"},
   };
   // Counts 0 to 6 beside the rows, so -1 and 7 below are the nearest values outside the range.
   int value = 0;
   for (const auto & row : table)
   {
      EXPECT_EQ(value++, row.level);
      EXPECT_STREQ(row.name, GetLogLevelName(row.level));
      EXPECT_EQ(row.level, ParseLogLevelKeyword(row.keyword));
   }
   EXPECT_STREQ("???", GetLogLevelName(-1));
   EXPECT_STREQ("???", GetLogLevelName(7));
   // Keywords match whole and case-sensitively: a prefix, an empty text or a trailing space gives
   // -1.
   for (const char * bad : {"INFO", "Info", "inf", "", "info "}) EXPECT_EQ(-1, ParseLogLevelKeyword(bad)) << bad;
}

TEST(LogLevels, PreambleForAFixedTime)
{
   const char * oldTz = getenv("TZ");
   // Copied because setenv may change or free the text that getenv returned.
   const std::string savedTz = oldTz ? oldTz : "";
   setenv("TZ", "UTC", 1);
   tzset();

   struct tm when = {};
   when.tm_year = 2024 - 1900;
   when.tm_mon = 2;  // March
   when.tm_mday = 3;
   when.tm_hour = 14;
   when.tm_min = 5;
   when.tm_sec = 9;
   const long t = (long) timegm(&when);

   char buf[128];
   GetStandardLogLinePreamble(buf, LOG_WARNING, t);
   EXPECT_STREQ("[W 03/03 14:05:09] ", buf);
   GetStandardLogLinePreamble(buf, 7, t);
   EXPECT_STREQ("[? 03/03 14:05:09] ", buf);
   // 3 March is day 63 of the leap year 2024; 300 days later is day 363, 28 December.
   GetStandardLogLinePreamble(buf, LOG_NONE, t + 86400 * 300);
   EXPECT_STREQ("[N 12/28 14:05:09] ", buf);

   if (oldTz) setenv("TZ", savedTz.c_str(), 1);
   else unsetenv("TZ");
   tzset();
}

TEST_F(SysLogTest, ConsoleShowsWhatPassesItsThreshold)
{
   const std::string out = CapturedStdout([] {
      LogTime(LOG_CRITICAL, "c %i\n", 1);
      LogTime(LOG_INFO, "i %s\n", "two");
      LogTime(LOG_DEBUG, "hidden\n");
      LogTime(LOG_TRACE, "hidden\n");
   });
   EXPECT_EQ("[C] c 1\n[I] i two\n", WithoutPreambleTimes(out));
}

TEST_F(SysLogTest, LogContinuesALineWithoutPreamble)
{
   const std::string out = CapturedStdout([] {
      Log(LOG_INFO, "a");
      Log(LOG_INFO, "b\n");
   });
   EXPECT_EQ("ab\n", out);
}

// The new threshold is in force before the setter logs at LOG_INFO (4): LOG_ERROR (2) hides the
// setter's own line, LOG_DEBUG (5) shows it.
TEST_F(SysLogTest, SettersLogTheirOwnLineThroughTheNewThreshold)
{
   std::string out = CapturedStdout([] { EXPECT_EQ(B_NO_ERROR, SetConsoleLogLevel(LOG_ERROR)); });
   EXPECT_EQ("", out);
   EXPECT_EQ(LOG_ERROR, GetConsoleLogLevel());

   out = CapturedStdout([] { EXPECT_EQ(B_NO_ERROR, SetConsoleLogLevel(LOG_DEBUG)); });
   EXPECT_EQ("[I] Console logging level set to: Debug\n", WithoutPreambleTimes(out));

   out = CapturedStdout([] { LogTime(LOG_DEBUG, "now shown\n"); });
   EXPECT_EQ("[D] now shown\n", WithoutPreambleTimes(out));
}

// Nothing is clamped: with -3 even level 0 is above the threshold and stays hidden, while with 42
// the unnamed level 7 passes and gets the letter '?'.
TEST_F(SysLogTest, OutOfRangeThresholdsAreStoredAsGiven)
{
   std::string out = CapturedStdout([] { SetConsoleLogLevel(-3); });
   EXPECT_EQ(-3, GetConsoleLogLevel());
   EXPECT_EQ("", out);
   out = CapturedStdout([] { LogTime(LOG_NONE, "none passes a negative threshold\n"); });
   EXPECT_EQ("", out);

   out = CapturedStdout([] { SetConsoleLogLevel(42); });
   EXPECT_EQ("[I] Console logging level set to: ???\n", WithoutPreambleTimes(out));
   out = CapturedStdout([] { LogTime(7, "level 7\n"); });
   EXPECT_EQ("[?] level 7\n", WithoutPreambleTimes(out));
}

TEST_F(SysLogTest, MaxLogLevelIsTheLargerThreshold)
{
   EXPECT_EQ(LOG_NONE, GetFileLogLevel());
   EXPECT_EQ(LOG_INFO, GetConsoleLogLevel());
   EXPECT_EQ(LOG_INFO, GetMaxLogLevel());
   (void) CapturedStdout([] { SetConsoleLogLevel(LOG_NONE); });
   EXPECT_EQ(LOG_NONE, GetMaxLogLevel());
}

TEST_F(SysLogTest, SharedReportsHaveTheirExactTexts)
{
   testsupport::AssertionRecorder recorder;
   std::string out = CapturedStdout([] {
      LogOutOfMemory("util/Queue", 42);
      NORVEX_ASSERTION_FAILED("util/String", "Index Out Of Bounds Exception");
   });
   EXPECT_EQ(1, recorder.Count());
   EXPECT_EQ("norvex assertion failure", recorder.Message());
   // Must yield the line of NORVEX_ASSERTION_FAILED above, which reports its own line number;
   // moving either statement means changing the 4.
   const int line = __LINE__ - 4;
   EXPECT_EQ("[C] ERROR--OUT OF MEMORY!  (util/Queue:42)\n[C] ASSERTION FAILED: (util/String:" + std::to_string(line) +
         ") Index Out Of Bounds Exception\n",
      WithoutPreambleTimes(out));
}

TEST(ConsoleSink, EachFinishedLineIsWrittenAtOnceWhenOutputIsBuffered)
{
   // Standard output a pipe that stdio buffers fully, and the process killed before it exits:
   // every finished line is out, a line assembled by Log with it, and the unfinished one not yet.
   const testsupport::ChildResult r = testsupport::RunInChild([] {
      // With 64 KiB of full buffering, these few bytes leave the process only if the sink flushes
      // them, and SIGKILL prevents the flush stdio does at a normal exit.
      setvbuf(stdout, nullptr, _IOFBF, 64 * 1024);
      LogTime(LOG_INFO, "a whole line\n");
      LogTime(LOG_WARNING, "%s: in two parts: ", "x");
      Log(LOG_WARNING, "done\n");
      LogTime(LOG_INFO, "not ended yet");
      kill(getpid(), SIGKILL);
   });
   EXPECT_EQ(-1, r.exitStatus);
   EXPECT_EQ("[I] a whole line\n[W] x: in two parts: done\n", testsupport::WithoutPreambleTimes(r.output));

   // A line that cannot be written (its reader gone) leaves its reason with the sink, and the
   // caller's errno as it was; the status tells what the child saw.
   const testsupport::ChildResult gone = testsupport::RunInChild([] {
      // Without this, writing to a pipe that has no reader would kill the child; ignored, the
      // write fails with EPIPE. Closing fds[0] removes the last reader.
      signal(SIGPIPE, SIG_IGN);
      int fds[2];
      if ((pipe(fds) != 0) || (dup2(fds[1], STDOUT_FILENO) < 0)) _exit(3);
      close(fds[0]);
      const int before = GetConsoleLogWriteError();
      // A marker that a write to a broken pipe does not set, so finding it afterwards shows that
      // errno was put back.
      errno = EDOM;
      LogTime(LOG_INFO, "nobody reads this\n");
      _exit(((before == 0) && (errno == EDOM) && (GetConsoleLogWriteError() == EPIPE)) ? 0 : 1);
   });
   EXPECT_EQ(0, gone.exitStatus);
}

TEST(LogLock, LoggingWithoutAPublishedLockExitsWithStatus10)
{
   const char * expected = "Please instantiate a CompleteSetupSystem object on the stack before doing any logging (at "
                           "beginning of main() is preferred)";
   const std::function<void()> bodies[] = {
      [] { LogTime(LOG_INFO, "never\n"); },
      [] { Log(LOG_INFO, "never\n"); },
      [] { LogFlush(); },
      [] { (void) GetConsoleLogLevel(); },
      [] { SetFileLogLevel(LOG_DEBUG); },
   };
   for (const auto & body : bodies)
   {
      const testsupport::ChildResult r = testsupport::RunInChild([&] {
         // Cleared in the child, so the parent's lock stays in place for later tests.
         _norvexLogLock = nullptr;
         body();
      });
      EXPECT_EQ(10, r.exitStatus);
      EXPECT_EQ(expected, r.output);
   }
}
