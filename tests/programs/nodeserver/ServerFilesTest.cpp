// nodeserver's port and pid files: written through a temporary file of their own, never
// through whatever someone planted beside them; the pid file refused when it is no regular
// file, held while taken, and removed only while it is still the one written.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "programs/nodeserver/ServerFiles.h"
#include "tests/support/LogLines.h"
#include "tests/support/ServerHarness.h"

using namespace norvex;
using e2e::ReadWholeFile;
using e2e::TempDir;
using testsupport::LogLines;

namespace {

const char * const kPrecious = "precious\n";

// The names in a directory, sorted, without "." and "..".
std::vector<std::string> NamesIn(const std::string & dir)
{
   std::vector<std::string> names;
   DIR * d = opendir(dir.c_str());
   if (d == nullptr) return names;
   while (const struct dirent * e = readdir(d))
   {
      const std::string name = e->d_name;
      if ((name != ".") && (name != "..")) names.push_back(name);
   }
   closedir(d);
   std::sort(names.begin(), names.end());
   return names;
}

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

}  // namespace

TEST(ServerFiles, NumberFilesNeverWriteThroughWhatIsPlantedBesideThem)
{
   // What an attacker could plant: at the temporary name earlier versions used (the file's name,
   // ".tmp" and the pid), and at the file's own name.
   enum Plant { LINK_AT_OLD_TEMPORARY, FIFO_AT_OLD_TEMPORARY, LINK_AT_THE_NAME };
   for (Plant plant : {LINK_AT_OLD_TEMPORARY, FIFO_AT_OLD_TEMPORARY, LINK_AT_THE_NAME})
   {
      SCOPED_TRACE(plant);
      TempDir dir, elsewhere;
      const std::string file = dir.File("port"), victim = elsewhere.File("victim");
      const std::string planted = (plant == LINK_AT_THE_NAME) ? file : file + ".tmp" + std::to_string(getpid());
      WriteText(victim, kPrecious);
      int reader = -1;  // keeps a FIFO from blocking a writer that would open it
      if (plant == FIFO_AT_OLD_TEMPORARY)
      {
         ASSERT_EQ(0, mkfifo(planted.c_str(), 0666));
         reader = open(planted.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(reader, 0);
      }
      else ASSERT_EQ(0, symlink(victim.c_str(), planted.c_str()));

      ASSERT_EQ(B_NO_ERROR, WritePortFile(file.c_str(), 4321));
      ASSERT_TRUE(IsRegularFile(file));  // a FIFO here would block the reading below
      EXPECT_EQ("4321\n", ReadWholeFile(file));
      EXPECT_EQ(kPrecious, ReadWholeFile(victim));
      // Nothing else is left behind: the plant (unless it was the name itself) and the file.
      std::vector<std::string> expected = {"port"};
      if (plant != LINK_AT_THE_NAME) expected.push_back(planted.substr(planted.rfind('/') + 1));
      EXPECT_EQ(expected, NamesIn(dir.File("")));
      if (reader >= 0)
      {
         char byte;
         EXPECT_LE(read(reader, &byte, 1), 0) << "a byte was written into the FIFO";
         close(reader);
      }
   }

   // A name that cannot be written leaves nothing behind either.
   TempDir dir;
   ASSERT_EQ(0, mkdir(dir.File("port").c_str(), 0755));
   LogLines log;
   EXPECT_EQ(B_ERROR, WritePortFile(dir.File("port").c_str(), 1));
   log.Stop();
   EXPECT_EQ(1u, log.Count("E Could not write the port file " + dir.File("port") + ": Is a directory"));
   EXPECT_EQ((std::vector<std::string>{"port"}), NamesIn(dir.File("")));
}

TEST(ServerFiles, APidFileThatIsNoRegularFileIsRefusedUntouched)
{
   TempDir dir, elsewhere;
   const std::string victim = elsewhere.File("victim");
   WriteText(victim, kPrecious);
   const std::string link = dir.File("link"), fifo = dir.File("fifo"), folder = dir.File("folder");
   ASSERT_EQ(0, symlink(victim.c_str(), link.c_str()));
   ASSERT_EQ(0, mkfifo(fifo.c_str(), 0666));
   ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
   for (const std::string & path : {link, fifo, folder})
   {
      LogLines log;
      EXPECT_EQ(B_ERROR, PidFile::CheckAvailable(path.c_str())) << path;
      PidFile pidFile;
      EXPECT_EQ(B_ERROR, pidFile.Take(path.c_str(), 77)) << path;
      EXPECT_FALSE(pidFile.IsHeld());
      log.Stop();
      EXPECT_EQ(2u, log.Count("E Could not take the pid file " + path + ": it is not a regular file")) << path;
   }
   EXPECT_EQ(kPrecious, ReadWholeFile(victim));
   EXPECT_EQ((std::vector<std::string>{"fifo", "folder", "link"}), NamesIn(dir.File("")));
}

TEST(ServerFiles, APidFileIsHeldWhileTakenAndRemovedOnlyWhileOurs)
{
   TempDir dir;
   const std::string path = dir.File("pid");
   EXPECT_EQ(B_NO_ERROR, PidFile::CheckAvailable(path.c_str())) << "nothing there";
   WriteText(path, "999\n");  // left by a server that died
   EXPECT_EQ(B_NO_ERROR, PidFile::CheckAvailable(path.c_str())) << "a file nobody holds";

   PidFile first;
   ASSERT_EQ(B_NO_ERROR, first.Take(path.c_str(), 111));
   EXPECT_TRUE(first.IsHeld());
   EXPECT_EQ("111\n", ReadWholeFile(path));
   {
      LogLines log;
      EXPECT_EQ(B_ERROR, PidFile::CheckAvailable(path.c_str()));
      PidFile second;
      EXPECT_EQ(B_ERROR, second.Take(path.c_str(), 222));
      EXPECT_FALSE(second.IsHeld());
      log.Stop();
      EXPECT_EQ(2u, log.Count("E Could not take the pid file " + path + ": another server (pid 111) holds it"));
   }
   EXPECT_EQ("111\n", ReadWholeFile(path));
   EXPECT_EQ((std::vector<std::string>{"pid"}), NamesIn(dir.File("")));

   // Replaced behind its back (by hand, or by a server that found it unlocked): left alone.
   WriteText(dir.File("other"), "333\n");
   ASSERT_EQ(0, rename(dir.File("other").c_str(), path.c_str()));
   first.RemoveIfOurs();
   EXPECT_FALSE(first.IsHeld());
   EXPECT_EQ("333\n", ReadWholeFile(path));

   // Still its own: removed, and the lock goes with it.
   PidFile third;
   ASSERT_EQ(B_NO_ERROR, third.Take(path.c_str(), 444));
   third.RemoveIfOurs();
   EXPECT_FALSE(e2e::FileExists(path));
   PidFile fourth;
   EXPECT_EQ(B_NO_ERROR, fourth.Take(path.c_str(), 555));
}
