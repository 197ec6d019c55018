#include "norvex/net/DaemonHelpers.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "norvex/log/SysLog.h"
#include "norvex/platform/Snooze.h"

namespace norvex {

// A created output file is readable by all and writable by its owner, as a user expects of a
// log file; umask is 0 by then, so the mode is given in full here.
static const mode_t DAEMON_OUTPUT_FILE_MODE = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;

// Output still buffered in stdio would otherwise be written once more by every process that
// flushes its copy of the buffer (the intermediate child does so as it exits).
static pid_t ForkWithFlushedOutput()
{
   fflush(nullptr);
   return fork();
}

// Once duplicated where it is needed, an opened descriptor is closed unless it already is one
// of the standard three (as when the process started with some of them closed).
static void CloseSpareDescriptor(int fd)
{
   if (fd > STDERR_FILENO) (void) close(fd);
}

status_t SpawnDaemonProcess(
   bool & outIsParent, const char * newDirectory, const char * outputFile, bool createIfMissing)
{
   const pid_t child = ForkWithFlushedOutput();
   if (child < 0) return B_ERROR;
   if (child > 0)
   {
      // The intermediate child exits as soon as it has forked; reaping it here keeps it from
      // lingering as a zombie for as long as the caller runs.
      while ((waitpid(child, nullptr, 0) < 0) && (errno == EINTR))
      {}
      outIsParent = true;
      return B_NO_ERROR;
   }

   outIsParent = false;
   (void) setsid();
   signal(SIGHUP, SIG_IGN);

   const pid_t grandchild = ForkWithFlushedOutput();
   if (grandchild < 0) return B_ERROR;
   if (grandchild > 0) exit(0);

   if ((newDirectory) && (chdir(newDirectory) != 0))
   {
      // Not fatal: the daemon keeps the directory it was started in.
   }
   umask(0);

   const int nullFd = open("/dev/null", O_RDWR);
   if (nullFd >= 0)
   {
      (void) dup2(nullFd, STDIN_FILENO);
      CloseSpareDescriptor(nullFd);
   }

   if (outputFile)
   {
      // Appending: an existing file (the log of an earlier run) keeps its bytes, and each write
      // lands at the end even when another process writes to the file too.
      const int flags = O_WRONLY | O_APPEND | (createIfMissing ? O_CREAT : 0);
      const int outFd = open(outputFile, flags, DAEMON_OUTPUT_FILE_MODE);
      if (outFd < 0)
         LogTime(LOG_ERROR, "BecomeDaemonProcess():  Couldn't open %s to redirect stdout, stderr\n", outputFile);
      else
      {
         (void) dup2(outFd, STDOUT_FILENO);
         (void) dup2(outFd, STDERR_FILENO);
         CloseSpareDescriptor(outFd);
      }
   }
   return B_NO_ERROR;
}

status_t BecomeDaemonProcess(const char * newDirectory, const char * outputFile, bool createIfMissing)
{
   bool isParent = false;
   const status_t ret = SpawnDaemonProcess(isParent, newDirectory, outputFile, createIfMissing);
   if ((ret == B_NO_ERROR) && isParent) exit(0);
   return ret;
}

status_t Snooze64(uint64 microseconds)
{
   const uint64 longest = (uint64) INT64_MAX;
   return snooze((int64) ((microseconds > longest) ? longest : microseconds));
}

}  // namespace norvex
