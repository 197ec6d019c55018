// nodeserver while it loads its tree: stop signals end a load that never ends (a file such as
// /dev/zero, a FIFO without a writer) with status 0 and no port file; the port file appears
// only once the tree is loaded; the tree's ceilings end start-up with a clear error.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/LogText.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/ServerHarness.h"

using namespace e2e;

namespace {

const std::string kSampleTree = NORVEX_SOURCE_DIR "/examples/nodes.txt";

// A nodeserver started without waiting for its port file, its output in a file.
class LoadingServer {
public:
   bool Start(const std::vector<std::string> & extraArgs)
   {
      std::vector<std::string> args = {NODESERVER_PATH, "--port", "0", "--port-file", PortFile()};
      args.insert(args.end(), extraArgs.begin(), extraArgs.end());
      _outputFile = _dir.File("output.log");
      testsupport::ProgramOptions options;
      options.outputFile = _outputFile.c_str();
      options.captureStderr = true;
      options.hangGuardMillis = kHangGuardMillis;
      return _program.Start(args, options);
   }

   std::string PortFile() const { return _dir.File("port"); }
   std::string Output() const { return testsupport::WithoutPreambleTimes(ReadWholeFile(_outputFile)); }
   bool Running() const { return _program.Running(); }
   pid_t Pid() const { return _program.Pid(); }
   int Wait() { return _program.Wait(); }
   const TempDir & Dir() const { return _dir; }

private:
   TempDir _dir;
   std::string _outputFile;
   testsupport::Program _program;  // after _dir: the server ends before its directory goes
};

// Sends the signal and returns the exit status; outMillis receives how long the end took.
int StopAndTime(LoadingServer & server, int signalNumber, long long & outMillis)
{
   const long long start = NowMillis();
   kill(server.Pid(), signalNumber);
   const int status = server.Wait();
   outMillis = NowMillis() - start;
   return status;
}

// Whether process pid holds path open. nodeserver opens its nodes files only after it has set
// up its stop signals, so an open file shows that a signal is now a stop request.
bool HoldsOpen(pid_t pid, const std::string & path)
{
   const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
   DIR * dir = opendir(fds.c_str());
   if (dir == nullptr) return false;
   bool found = false;
   while (struct dirent * entry = readdir(dir))
   {
      char target[4096];
      const ssize_t n = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof(target) - 1);
      if ((n > 0) && (std::string(target, n) == path)) found = true;
   }
   closedir(dir);
   return found;
}

}  // namespace

TEST(NodeServerLoading, AStopSignalEndsALoadThatNeverEndsWithStatusZero)
{
   // ThreadSanitizer's runtime holds back a signal that lands outside an intercepted call and
   // now and then never hands it to the program's handler; a load from /dev/zero runs outside
   // such calls most of the time, so the one signal this test sends is lost now and then. (A
   // program of a few lines with no part of this library, reading /dev/zero until its handler
   // sets a flag, loses a signal in some hundreds the same way when built with it, and none
   // without.)
   NORVEX_SKIP_UNDER_THREAD_SANITIZER(
      "its runtime now and then loses a signal that lands while the program runs outside an intercepted call");
   // A file that never ends (with the highest path-bytes ceiling, so that only the signal can
   // end the load in time) under each stop signal, and a FIFO that no writer ever opens.
   const struct {
      const char * source;
      int signalNumber;
   } cases[] = {
      {"/dev/zero", SIGTERM},
      {"/dev/zero", SIGINT},
      {"fifo", SIGTERM},
   };
   for (const auto & c : cases)
   {
      LoadingServer server;
      std::string source = c.source;
      if (source == "fifo")
      {
         source = server.Dir().File("nodes.fifo");
         ASSERT_EQ(0, mkfifo(source.c_str(), 0600));
      }
      const char * name = StopSignalName(c.signalNumber);
      ASSERT_TRUE(server.Start({"--nodes", source, "--max-path-bytes", "4294967295"}));
      ASSERT_TRUE(WaitUntil([&] { return HoldsOpen(server.Pid(), source) || !server.Running(); }));
      ASSERT_TRUE(server.Running()) << server.Output();
      EXPECT_FALSE(FileExists(server.PortFile()));

      long long millis = 0;
      EXPECT_EQ(0, StopAndTime(server, c.signalNumber, millis)) << c.source << ", " << name;
      EXPECT_LT(millis, 3000) << c.source << ", " << name;  // a fraction of a second; generous for a loaded machine
      EXPECT_EQ(std::string("[I] Caught ") + name + " while loading the tree; stopping\n[I] nodeserver stopped\n",
         server.Output());
      EXPECT_FALSE(FileExists(server.PortFile()));
   }
}

TEST(NodeServerLoading, AHangupAtTheHeelsOfAStopSignalDoesNotCancelTheStop)
{
   // A FIFO that no writer opens keeps the first load, or a reload after SIGHUP, going until
   // a stop; SIGTERM and SIGHUP then arrive together (the hang-up's handler may well run last).
   for (const bool reload : {false, true})
   {
      LoadingServer server;
      const std::string fifo = server.Dir().File("nodes.fifo");
      const std::string nodes = server.Dir().File("nodes.txt");
      const std::string pidFile = server.Dir().File("pid");
      ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
      {
         std::ofstream(nodes) << "/a/b\n";
      }
      ASSERT_TRUE(server.Start({"--nodes", reload ? nodes : fifo, "--pid-file", pidFile}));
      const std::string pidLine = std::to_string(server.Pid()) + "\n";
      if (reload)
      {
         ASSERT_TRUE(WaitUntil([&] { return (ReadWholeFile(pidFile) == pidLine) || !server.Running(); }));
         ASSERT_TRUE(server.Running()) << server.Output();
         ASSERT_EQ(0, rename(fifo.c_str(), nodes.c_str()));
         ASSERT_EQ(0, kill(server.Pid(), SIGHUP));
      }
      const std::string loading = reload ? nodes : fifo;
      ASSERT_TRUE(WaitUntil([&] { return HoldsOpen(server.Pid(), loading) || !server.Running(); }));
      ASSERT_TRUE(server.Running()) << server.Output();

      ASSERT_TRUE(SendSignalsTogether(server.Pid(), {SIGTERM, SIGHUP}));
      EXPECT_EQ(0, server.Wait()) << (reload ? "reload" : "first load");
      const std::string out = server.Output();
      if (reload)
      {
         EXPECT_NE(std::string::npos,
            out.find("[I] Caught SIGHUP; reloading the nodes files\n[I] Caught SIGTERM; stopping with 0 clients "
                     "connected\n[I] nodeserver stopped\n"))
            << out;
      }
      else EXPECT_EQ("[I] Caught SIGTERM while loading the tree; stopping\n[I] nodeserver stopped\n", out);
      EXPECT_FALSE(FileExists(server.PortFile()));
      EXPECT_FALSE(FileExists(pidFile));
   }
}

TEST(NodeServerLoading, ThePortFileAppearsOnlyOnceTheTreeIsLoaded)
{
   LoadingServer server;
   const std::string fifo = server.Dir().File("nodes.fifo");
   ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
   ASSERT_TRUE(server.Start({"--nodes", fifo}));

   // Open the writing end once the server has opened its reading end.
   int writer = -1;
   const long long end = NowMillis() + kHangGuardMillis;
   while ((writer < 0) && server.Running() && (NowMillis() < end))
   {
      writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer < 0) usleep(2000);
   }
   ASSERT_GE(writer, 0);
   const std::string first = "/fifo/a\n/fifo/b\n";
   ASSERT_EQ((ssize_t) first.size(), write(writer, first.data(), first.size()));

   // Half a tree: the server reads on, but neither listens nor names a port yet.
   usleep(300 * 1000);
   EXPECT_TRUE(server.Running());
   EXPECT_FALSE(FileExists(server.PortFile()));
   EXPECT_EQ(std::string::npos, server.Output().find("listening")) << server.Output();

   const std::string rest = "/fifo/c\n";
   ASSERT_EQ((ssize_t) rest.size(), write(writer, rest.data(), rest.size()));
   close(writer);
   while ((!FileExists(server.PortFile())) && server.Running() && (NowMillis() < end)) usleep(2000);
   ASSERT_TRUE(FileExists(server.PortFile())) << server.Output();
   const uint16_t port = (uint16_t) atoi(ReadWholeFile(server.PortFile()).c_str());
   EXPECT_EQ((std::vector<std::string>{" fifo a", " fifo b", " fifo c"}), ListedLines(RunNodePeek(port).out));

   const std::string out = server.Output();
   const size_t loaded = out.find("[I] Loaded " + fifo + ": 3 node paths, 0 lines skipped\n");
   ASSERT_NE(std::string::npos, loaded) << out;
   EXPECT_LT(loaded, out.find("nodeserver listening on port " + std::to_string(port))) << out;
   long long millis = 0;
   EXPECT_EQ(0, StopAndTime(server, SIGTERM, millis));
   EXPECT_FALSE(FileExists(server.PortFile()));
}

TEST(NodeServerLoading, TheCeilingsEndStartUpWithAClearError)
{
   // Found while loading: exit status 1, the error names the place and the option.
   const struct {
      std::vector<std::string> args;
      std::string error;
   } loading[] = {
      {{"--nodes", kSampleTree, "--max-nodes", "5"},
         ": the tree would pass its ceiling of 5 nodes (see --max-nodes)\n"},
      {{"--nodes", "/dev/zero", "--max-path-bytes", "1000000"},
         "[E] /dev/zero line 1: the tree would pass its ceiling of 1000000 path bytes (see --max-path-bytes)\n"},
      {{"--nodes", kSampleTree, "--generate", "10", "10", "--max-nodes", "120"},  // 21 sample nodes, then 11 a host
         "[E] Generating /host9/node0: the tree would pass its ceiling of 120 nodes (see --max-nodes)\n"},
   };
   for (const auto & c : loading)
   {
      LoadingServer server;
      ASSERT_TRUE(server.Start(c.args));
      EXPECT_EQ(1, server.Wait()) << c.args[1];
      EXPECT_NE(std::string::npos, server.Output().find(c.error)) << server.Output();
      EXPECT_FALSE(FileExists(server.PortFile()));
   }

   // A generation too large by itself is a bad command line.
   const ProgramResult r = RunProgram({NODESERVER_PATH, "--generate", "1000", "10000", "--port", "0"});
   EXPECT_EQ(2, r.exitStatus);
   EXPECT_EQ("nodeserver: --generate: 10001000 nodes (hosts included) would pass the ceiling of 10000000 nodes (see "
             "--max-nodes)\n",
      r.err);
   EXPECT_EQ("", r.out);
}
