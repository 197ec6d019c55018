// The daemon helpers fork, so each case runs them in a child of the test. The detached
// grandchild writes what it sees into a report file, which appears complete (by rename) once
// it is written, and then leaves with _exit: it must never run the rest of the suite.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "norvex/net/DaemonHelpers.h"
#include "norvex/platform/Snooze.h"

using namespace norvex;

namespace {

std::string ReadFile(const std::string & path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

void WriteFile(const std::string & path, const std::string & text)
{
   std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool FileExists(const std::string & path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0;
}

// A fresh directory for one case, with the report's path inside it.
class DaemonHelpersTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      char dir[] = "/tmp/norvex-daemon-XXXXXX";
      ASSERT_NE(nullptr, mkdtemp(dir));
      _dir = dir;
      _report = _dir + "/report";
      _callerOut = _dir + "/caller-stdout";
      _callerErr = _dir + "/caller-stderr";
   }
   void TearDown() override
   {
      const std::string cmd = "rm -rf '" + _dir + "'";
      if (system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << _dir;
   }

   // Forks a child that runs body and leaves with _exit(its result). Returns the child's
   // exit status, or -1 if it did not exit normally.
   template <class F> int RunInChild(F body)
   {
      fflush(nullptr);
      const pid_t pid = fork();
      if (pid == 0) _exit(body());
      int status = 0;
      if ((pid < 0) || (waitpid(pid, &status, 0) != pid) || (WIFEXITED(status) == false)) return -1;
      return WEXITSTATUS(status);
   }

   // Runs SpawnDaemonProcess(outputFile, createIfMissing) in a child, after prepare (when
   // given). The caller side leaves with 0 if the call succeeded, 1 if not; the detached side
   // reports. Returns the caller side's exit status.
   int SpawnInChild(
      const std::string & outputFile, bool createIfMissing, const std::function<void()> & prepare = nullptr)
   {
      return RunInChild([&]() -> int {
         if (prepare) prepare();
         const int callerPid = getpid();
         bool isParent = false;
         const status_t ret = SpawnDaemonProcess(isParent, nullptr, outputFile.c_str(), createIfMissing);
         if (isParent) return (ret == B_NO_ERROR) ? 0 : 1;
         ReportAndExit(ret, isParent, callerPid);
      });
   }

   // Runs BecomeDaemonProcess(NULL, NULL, false) in a child whose standard output and error
   // are the files _callerOut and _callerErr, after beforeDetaching (when given). Returns the
   // caller's exit status; the detached copy reports.
   int BecomeDaemonInChild(const std::function<void()> & beforeDetaching = nullptr)
   {
      return RunInChild([&]() -> int {
         RedirectCallerOutputs();
         const int callerPid = getpid();
         if (beforeDetaching) beforeDetaching();
         const status_t ret = BecomeDaemonProcess(nullptr, nullptr, false);
         ReportAndExit(ret, -1, callerPid);  // only the detached copy gets here
      });
   }

   // Called in the detached process: records what it sees, then leaves without returning.
   [[noreturn]] void ReportAndExit(status_t ret, int isParent, int callerPid)
   {
      fflush(stdout);  // anything logged so far goes ahead of the writes below
      std::map<std::string, std::string> r;
      r["ret"] = std::to_string(ret);
      r["isParent"] = std::to_string(isParent);
      r["notCaller"] = std::to_string(getpid() != callerPid);
      r["sessionLeader"] = std::to_string(getsid(0) == getpid());
      char c;
      r["stdinRead"] = std::to_string(read(STDIN_FILENO, &c, 1));
      const mode_t mask = umask(022);
      r["umask"] = std::to_string(mask);
      struct sigaction sa;
      sigaction(SIGHUP, nullptr, &sa);
      r["hupIgnored"] = std::to_string(sa.sa_handler == SIG_IGN);
      char cwd[512];
      r["cwd"] = getcwd(cwd, sizeof(cwd)) ? cwd : "?";
      // Unbuffered writes, so their order in a shared output file is known.
      r["wroteOut"] = std::to_string(write(STDOUT_FILENO, "out+", 4));
      r["wroteErr"] = std::to_string(write(STDERR_FILENO, "err+", 4));

      std::string text;
      for (const auto & kv : r) text += kv.first + "=" + kv.second + "\n";
      WriteFile(_report + ".tmp", text);
      rename((_report + ".tmp").c_str(), _report.c_str());
      _exit(0);
   }

   // Waits (up to about ten seconds) for the detached process's report.
   std::map<std::string, std::string> AwaitReport()
   {
      std::map<std::string, std::string> r;
      for (int i = 0; (i < 1000) && (FileExists(_report) == false); i++) snooze(10000);
      std::istringstream in(ReadFile(_report));
      std::string line;
      while (std::getline(in, line))
      {
         const size_t eq = line.find('=');
         if (eq != std::string::npos) r[line.substr(0, eq)] = line.substr(eq + 1);
      }
      return r;
   }

   // Points a standard descriptor of the calling (child) process at a file.
   static void RedirectTo(int target, const std::string & path)
   {
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, target);
      close(fd);
   }

   // Points the calling (child) process's standard output and error at _callerOut and _callerErr.
   void RedirectCallerOutputs()
   {
      RedirectTo(STDOUT_FILENO, _callerOut);
      RedirectTo(STDERR_FILENO, _callerErr);
   }

   void ExpectDetached(std::map<std::string, std::string> & r)
   {
      EXPECT_EQ("0", r["ret"]);
      EXPECT_EQ("0", r["isParent"]);
      EXPECT_EQ("1", r["notCaller"]);
      EXPECT_EQ("0", r["sessionLeader"]);
      EXPECT_EQ("0", r["stdinRead"]) << "standard input is not at end of file";
      EXPECT_EQ("0", r["umask"]);
      EXPECT_EQ("1", r["hupIgnored"]);
   }

   std::string _dir;
   std::string _report;
   std::string _callerOut, _callerErr;  // the calling process's outputs, where a case sets them
};

}  // namespace

TEST_F(DaemonHelpersTest, BecomeDaemonEndsTheCallerAndDetachesACopy)
{
   EXPECT_EQ(0, BecomeDaemonInChild()) << "the calling process should have exited with status 0";

   std::map<std::string, std::string> r = AwaitReport();
   ASSERT_FALSE(r.empty()) << "no report from the detached process";
   EXPECT_EQ("0", r["ret"]);
   EXPECT_EQ("1", r["notCaller"]);
   EXPECT_EQ("0", r["sessionLeader"]);
   EXPECT_EQ("0", r["stdinRead"]);
   EXPECT_EQ("0", r["umask"]);
   EXPECT_EQ("1", r["hupIgnored"]);
   // Standard output and standard error are still the caller's.
   EXPECT_EQ("out+", ReadFile(_callerOut));
   EXPECT_EQ("err+", ReadFile(_callerErr));
}

TEST_F(DaemonHelpersTest, TextPrintedBeforeDetachingAppearsOnce)
{
   // Standard output on a file is fully buffered, so the line is still in stdio's buffer when
   // the helper forks; each of the three processes holds a copy unless the helper flushes it.
   EXPECT_EQ(0, BecomeDaemonInChild([] { printf("printed before detaching\n"); }));

   std::map<std::string, std::string> r = AwaitReport();
   ASSERT_FALSE(r.empty()) << "no report from the detached process";
   EXPECT_EQ("0", r["ret"]);
   EXPECT_EQ("printed before detaching\nout+", ReadFile(_callerOut));
}

TEST_F(DaemonHelpersTest, SpawnReturnsInBothAndAppendsToAnExistingFile)
{
   const std::string output = _dir + "/output";
   WriteFile(output, "0123456789abcdefTAIL");
   const std::string work = _dir + "/work";
   ASSERT_EQ(0, mkdir(work.c_str(), 0755));

   const int status = RunInChild([&]() -> int {
      const int callerPid = getpid();
      bool isParent = false;
      const status_t ret = SpawnDaemonProcess(isParent, work.c_str(), output.c_str(), false);
      // The intermediate child has been reaped: the caller has no child left, not even a zombie.
      if (isParent) return ((ret == B_NO_ERROR) && (waitpid(-1, nullptr, WNOHANG) == -1) && (errno == ECHILD)) ? 0 : 1;
      ReportAndExit(ret, isParent, callerPid);
   });
   EXPECT_EQ(0, status) << "SpawnDaemonProcess did not return 0 with outIsParent true in the caller";

   std::map<std::string, std::string> r = AwaitReport();
   ASSERT_FALSE(r.empty()) << "no report from the detached process";
   ExpectDetached(r);
   EXPECT_EQ(work, r["cwd"]);
   // Standard output and standard error share the file, behind what it held.
   EXPECT_EQ("0123456789abcdefTAILout+err+", ReadFile(output));
}

TEST_F(DaemonHelpersTest, EachRunAppendsWhetherOrNotItMayCreateTheFile)
{
   // A daemon restarted on the log of its earlier runs keeps that log whole.
   const std::string output = _dir + "/output";
   WriteFile(output, "earlier\n");
   for (bool createIfMissing : {true, false})
   {
      unlink(_report.c_str());
      EXPECT_EQ(0, SpawnInChild(output, createIfMissing));
      EXPECT_FALSE(AwaitReport().empty()) << "no report from the detached process";
   }
   EXPECT_EQ("earlier\nout+err+out+err+", ReadFile(output));
}

TEST_F(DaemonHelpersTest, MissingOutputFileIsReportedAndLeftUncreated)
{
   const std::string missing = _dir + "/missing.txt";
   const int status = SpawnInChild(missing, false, [&] { RedirectCallerOutputs(); });
   EXPECT_EQ(0, status);

   std::map<std::string, std::string> r = AwaitReport();
   ASSERT_FALSE(r.empty()) << "no report from the detached process";
   ExpectDetached(r);
   EXPECT_FALSE(FileExists(missing));
   // The error line on the standard output the daemon inherited, then its own writes there.
   const std::string out = ReadFile(_callerOut);
   const std::regex expected("\\[E \\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\] BecomeDaemonProcess\\(\\):  Couldn't open " +
      missing + " to redirect stdout, stderr\nout\\+");
   EXPECT_TRUE(std::regex_match(out, expected)) << "printed: '" << out << "'";
   EXPECT_EQ("err+", ReadFile(_callerErr));
}

TEST_F(DaemonHelpersTest, CreatedOutputFileIsReadableByAllAndWritableByItsOwner)
{
   const std::string created = _dir + "/created.log";
   const int status = SpawnInChild(created, true);
   EXPECT_EQ(0, status);

   std::map<std::string, std::string> r = AwaitReport();
   ASSERT_FALSE(r.empty()) << "no report from the detached process";
   ExpectDetached(r);
   struct stat st;
   ASSERT_EQ(0, stat(created.c_str(), &st));
   EXPECT_EQ(0644, (int) (st.st_mode & 07777));
   EXPECT_EQ("out+err+", ReadFile(created));
}

TEST(Snooze64, SleepsAndReturnsTheStatus)
{
   EXPECT_EQ(B_NO_ERROR, Snooze64(0));
   EXPECT_EQ(B_NO_ERROR, Snooze64(1000));
}
