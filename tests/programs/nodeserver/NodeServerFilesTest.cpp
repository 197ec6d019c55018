// The real nodeserver's port and pid files: nothing planted beside them is written through,
// a pid file that is no regular file or that a live server holds stops the start (status 1,
// one line naming why), and a server removes only the pid file it still holds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/ServerHarness.h"

using namespace e2e;

namespace {

const std::string kSampleTree = NORVEX_SOURCE_DIR "/examples/nodes.txt";
const char * const kPrecious = "precious\n";
const int kWaitMillis = 20000;  // hang guard of the waits here; no speed target

bool IsRegularFile(const std::string & path)
{
   struct stat st;
   return (lstat(path.c_str(), &st) == 0) && S_ISREG(st.st_mode);
}

void WriteText(const std::string & path, const std::string & text)
{
   FILE * f = fopen(path.c_str(), "w");
   ASSERT_NE(nullptr, f);
   fputs(text.c_str(), f);
   fclose(f);
}

// Waits (within the guard) until path is a regular file; a FIFO there is never opened.
bool WaitForRegularFile(const std::string & path, const testsupport::Program & program)
{
   const long long end = NowMillis() + kWaitMillis;
   while ((!IsRegularFile(path)) && program.Running() && (NowMillis() < end)) usleep(2000);
   return IsRegularFile(path);
}

}  // namespace

TEST(NodeServerFiles, NothingPlantedAtATemporaryNameIsWrittenThrough)
{
   // The server waits on a nodes FIFO while its pid is learnt and the traps are set at the
   // names earlier versions wrote through (the file's name, ".tmp" and the pid): a link to a
   // file of someone else's beside the port file, a FIFO beside the pid file.
   TempDir dir, elsewhere;
   const std::string nodes = dir.File("nodes"), portFile = dir.File("port"), pidFile = dir.File("pid");
   const std::string victim = elsewhere.File("victim");
   WriteText(victim, kPrecious);
   ASSERT_EQ(0, mkfifo(nodes.c_str(), 0600));
   testsupport::Program server;
   testsupport::ProgramOptions options;
   options.captureStderr = true;
   options.hangGuardMillis = kHangGuardMillis;
   const std::string output = dir.File("output.log");
   options.outputFile = output.c_str();
   ASSERT_TRUE(server.Start(
      {NODESERVER_PATH, "--nodes", nodes, "--port", "0", "--port-file", portFile, "--pid-file", pidFile}, options));
   const std::string suffix = ".tmp" + std::to_string(server.Pid());
   ASSERT_EQ(0, symlink(victim.c_str(), (portFile + suffix).c_str()));
   ASSERT_EQ(0, mkfifo((pidFile + suffix).c_str(), 0666));
   const int writer = open(nodes.c_str(), O_WRONLY | O_CLOEXEC);  // until the server opens it
   ASSERT_GE(writer, 0);
   ASSERT_EQ(5, write(writer, "/a/b\n", 5));
   close(writer);

   ASSERT_TRUE(WaitForRegularFile(portFile, server)) << ReadWholeFile(output);
   ASSERT_TRUE(WaitForRegularFile(pidFile, server)) << ReadWholeFile(output);
   EXPECT_EQ(std::to_string(server.Pid()) + "\n", ReadWholeFile(pidFile));
   const uint16_t port = (uint16_t) atoi(ReadWholeFile(portFile).c_str());
   EXPECT_EQ((std::vector<std::string>{" a b"}), ListedLines(RunNodePeek(port).out));
   EXPECT_EQ(kPrecious, ReadWholeFile(victim));
   kill(server.Pid(), SIGTERM);
   EXPECT_EQ(0, server.Wait());
   EXPECT_FALSE(FileExists(portFile));
   EXPECT_FALSE(FileExists(pidFile));
}

TEST(NodeServerFiles, APidFileThatIsNoRegularFileStopsTheStart)
{
   TempDir dir, elsewhere;
   const std::string victim = elsewhere.File("victim");
   WriteText(victim, kPrecious);
   const std::string link = dir.File("link"), fifo = dir.File("fifo");
   ASSERT_EQ(0, symlink(victim.c_str(), link.c_str()));
   ASSERT_EQ(0, mkfifo(fifo.c_str(), 0666));
   for (const std::string & pidFile : {link, fifo})
   {
      const std::string portFile = dir.File("port");
      const ProgramResult r = RunProgram(
         {NODESERVER_PATH, "--nodes", kSampleTree, "--port", "0", "--port-file", portFile, "--pid-file", pidFile});
      EXPECT_EQ(1, r.exitStatus) << pidFile;
      EXPECT_NE(
         std::string::npos, r.out.find("] Could not take the pid file " + pidFile + ": it is not a regular file\n"))
         << r.out;
      EXPECT_FALSE(FileExists(portFile)) << "it stopped before listening";
   }
   EXPECT_EQ(kPrecious, ReadWholeFile(victim));
   struct stat st;
   ASSERT_EQ(0, lstat(fifo.c_str(), &st));
   EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(NodeServerFiles, ASecondServerWithTheSamePidFileRefusesToStart)
{
   ServerProcess first;
   const std::string pidFile = first.Dir().File("pid");
   ASSERT_TRUE(first.Start({"--nodes", kSampleTree, "--pid-file", pidFile}));
   ASSERT_TRUE(FileExists(pidFile));
   const std::string firstPid = std::to_string(first.Pid()) + "\n";
   ASSERT_EQ(firstPid, ReadWholeFile(pidFile));
   const std::string firstPort = ReadWholeFile(first.PortFile());

   // In the foreground and as a daemon: the line comes to the terminal, before the tree is
   // loaded or any port file is written, and the first server's files stay as they were.
   for (const std::vector<std::string> & extra : {std::vector<std::string>{}, std::vector<std::string>{"--daemon"}})
   {
      std::vector<std::string> args = {NODESERVER_PATH, "--nodes", kSampleTree, "--port", "0", "--port-file",
         first.PortFile(), "--pid-file", pidFile};
      args.insert(args.end(), extra.begin(), extra.end());
      const ProgramResult second = RunProgram(args);
      EXPECT_EQ(1, second.exitStatus);
      EXPECT_NE(std::string::npos,
         second.out.find("] Could not take the pid file " + pidFile + ": another server (pid " +
            std::to_string(first.Pid()) + ") holds it\n"))
         << second.out;
      EXPECT_EQ(firstPid, ReadWholeFile(pidFile));
      EXPECT_EQ(firstPort, ReadWholeFile(first.PortFile()));
   }

   EXPECT_EQ(0, first.Stop(SIGTERM));
   EXPECT_FALSE(FileExists(pidFile));
}

TEST(NodeServerFiles, APidFileLeftByAServerThatDiedIsTakenAndOneReplacedIsLeftAlone)
{
   ServerProcess crashed;
   const std::string pidFile = crashed.Dir().File("pid");
   ASSERT_TRUE(crashed.Start({"--nodes", kSampleTree, "--pid-file", pidFile}));
   EXPECT_EQ(-1, crashed.Stop(SIGKILL));
   ASSERT_TRUE(FileExists(pidFile));  // nothing removed it

   ServerProcess next;
   ASSERT_TRUE(next.Start({"--nodes", kSampleTree, "--pid-file", pidFile}));
   EXPECT_EQ(std::to_string(next.Pid()) + "\n", ReadWholeFile(pidFile));
   // Someone puts another file in its place: at its end the server leaves that one be.
   const std::string other = crashed.Dir().File("other");
   WriteText(other, "12345\n");
   ASSERT_EQ(0, rename(other.c_str(), pidFile.c_str()));
   EXPECT_EQ(0, next.Stop(SIGTERM));
   EXPECT_EQ("12345\n", ReadWholeFile(pidFile));
}
