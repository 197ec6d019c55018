// The file sink keeps its file open for the life of the process, so every case runs in a child
// process inside its own temporary directory.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "norvex/log/SysLog.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogText.h"

using namespace norvex;
using testsupport::WithoutPreambleTimes;

namespace {

class LogFileTest : public testing::Test {
protected:
   void SetUp() override
   {
      char tmpl[] = "/tmp/norvex-logfile-XXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      _dir = tmpl;
   }
   void TearDown() override
   {
      // rmdir needs an empty directory, so the log files go first.
      for (const std::string & f : LogFiles()) unlink((_dir + "/" + f).c_str());
      rmdir(_dir.c_str());
   }

   std::vector<std::string> LogFiles() const
   {
      std::vector<std::string> ret;
      DIR * d = opendir(_dir.c_str());
      if (d == nullptr) return ret;
      while (struct dirent * e = readdir(d))
      {
         const std::string name = e->d_name;
         // The length test keeps size() - 4 from wrapping below zero for short names such as "..",
         // and it also leaves out a file called just ".log".
         if ((name.size() > 4) && (name.compare(name.size() - 4, 4, ".log") == 0)) ret.push_back(name);
      }
      closedir(d);
      return ret;
   }

   std::string Read(const std::string & name) const
   {
      std::ifstream in(_dir + "/" + name);
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
   }

   // The name the sink gives a file opened at time t.
   static std::string NameFor(time_t t)
   {
      // Local time down to the minute, with tm_mon counted from 0: 5 March, 14:07 gives
      // "03051407.log".
      struct tm lt;
      localtime_r(&t, &lt);
      char buf[32];
      snprintf(buf, sizeof(buf), "%02i%02i%02i%02i.log", lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min);
      return buf;
   }

   testsupport::ChildResult RunHere(const std::function<void()> & body)
   {
      return testsupport::RunInChild([&] {
         // Only the child changes directory, so the test process keeps its own. A failure shows up
         // as exit status 3.
         if (chdir(_dir.c_str()) != 0) _exit(3);
         body();
      });
   }

   std::string _dir;
};

}  // namespace

TEST_F(LogFileTest, AMessageAtLevelNonePassesTheDefaultThresholdAndCreatesTheFile)
{
   const time_t before = time(nullptr);
   const testsupport::ChildResult r = RunHere([] { LogTime(LOG_NONE, "zero %i\n", 0); });
   const time_t after = time(nullptr);
   ASSERT_EQ(0, r.exitStatus);

   const std::vector<std::string> files = LogFiles();
   ASSERT_EQ(1u, files.size());
   // The minute may turn between the two clock readings, so the name for either one is accepted.
   EXPECT_TRUE((files[0] == NameFor(before)) || (files[0] == NameFor(after))) << files[0];
   // The created-file line is at LOG_INFO: the console shows it, the file (threshold 0) does not.
   EXPECT_EQ("[N] zero 0\n", WithoutPreambleTimes(Read(files[0])));
   EXPECT_EQ("[I] Created log file " + files[0] + "\n[N] zero 0\n", WithoutPreambleTimes(r.output));
}

TEST_F(LogFileTest, RaisingTheThresholdOpensTheFileWithItsOwnLine)
{
   const testsupport::ChildResult r = RunHere([] {
      SetFileLogLevel(9);
      LogTime(LOG_TRACE, "trace reaches the file\n");
      Log(LOG_DEBUG, "so does %s\n", "debug");
   });
   ASSERT_EQ(0, r.exitStatus);
   const std::vector<std::string> files = LogFiles();
   ASSERT_EQ(1u, files.size());
   EXPECT_EQ("[I] Created log file " + files[0] +
         "\n[I] File logging level set to: ???\n"
         "[T] trace reaches the file\nso does debug\n",
      WithoutPreambleTimes(Read(files[0])));
   // Trace and debug are below the console's threshold, so only the two informational lines show
   // here.
   EXPECT_EQ(
      "[I] Created log file " + files[0] + "\n[I] File logging level set to: ???\n", WithoutPreambleTimes(r.output));
}

TEST_F(LogFileTest, CreatedLineComesCompleteBeforeTheFirstMessage)
{
   const testsupport::ChildResult r = RunHere([] {
      SetFileLogLevel(LOG_WARNING);  // its own line is informational: no file yet
      LogTime(LOG_WARNING, "x\n");
   });
   ASSERT_EQ(0, r.exitStatus);
   const std::vector<std::string> files = LogFiles();
   ASSERT_EQ(1u, files.size());
   // The created-file line is informational and the file takes only warnings and errors, so it
   // appears on the console alone.
   EXPECT_EQ("[W] x\n", WithoutPreambleTimes(Read(files[0])));
   EXPECT_EQ("[I] File logging level set to: Warnings and Errors Only\n[I] Created log file " + files[0] + "\n[W] x\n",
      WithoutPreambleTimes(r.output));
}

TEST_F(LogFileTest, AnExistingFileIsEmptied)
{
   const time_t now = time(nullptr);
   // Prepares the names for this minute and the next, so the child meets an existing file even if
   // the minute turns before it logs.
   for (time_t t : {now, now + 60})
   {
      std::ofstream(_dir + "/" + NameFor(t)) << "old contents that must go\n";
   }
   const testsupport::ChildResult r = RunHere([] { LogTime(LOG_NONE, "fresh\n"); });
   ASSERT_EQ(0, r.exitStatus);
   int fresh = 0;
   for (const std::string & f : LogFiles())
   {
      const std::string text = Read(f);
      // The file for the minute that was not used keeps its old contents and is passed over;
      // exactly one must have been emptied and rewritten.
      if (text.find("old contents") == std::string::npos)
      {
         EXPECT_EQ("[N] fresh\n", WithoutPreambleTimes(text));
         fresh++;
      }
   }
   EXPECT_EQ(1, fresh);
}
