#include "programs/nodeserver/ServerFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "norvex/log/SysLog.h"
#include "norvex/platform/MonotonicClock.h"

namespace norvex {

// Readable by all, as scripts expect of these files; the umask applies as usual.
static const mode_t NUMBER_FILE_MODE = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;
// Temporary names tried before giving up: a name that is taken (planted, or left over) is
// passed by, never opened.
static const int TEMPORARY_NAME_TRIES = 16;

static status_t WriteAll(int fd, const char * text, size_t length)
{
   while (length > 0)
   {
      const ssize_t n = write(fd, text, length);
      if (n < 0)
      {
         if (errno == EINTR) continue;
         return B_ERROR;
      }
      text += n;
      length -= (size_t) n;
   }
   return B_NO_ERROR;
}

// Creates a new file beside fileName holding value and a line end. Returns its descriptor,
// still open, with its name in outTempName; or -1 with errno set and nothing left behind.
static int CreateNumberFile(const char * fileName, uint64 value, String & outTempName)
{
   static uint32 _created = 0;
   for (int i = 0; i < TEMPORARY_NAME_TRIES; i++)
   {
      char suffix[64];
      snprintf(suffix, sizeof(suffix), ".tmp%ld.%llx", (long) getpid(),
         (unsigned long long) (GetMonotonicMicros() ^ ((uint64) ++_created << 40)));
      String temp(fileName);
      temp += suffix;
      // O_EXCL refuses any name that exists, a link or a FIFO included; O_NOFOLLOW says so twice.
      const int fd = open(temp.Cstr(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, NUMBER_FILE_MODE);
      if (fd < 0)
      {
         if (errno == EEXIST) continue;
         return -1;
      }
      char text[32];
      const int length = snprintf(text, sizeof(text), "%llu\n", (unsigned long long) value);
      if (WriteAll(fd, text, (size_t) length) != B_NO_ERROR)
      {
         const int e = errno;
         (void) close(fd);
         (void) unlink(temp.Cstr());
         errno = e;
         return -1;
      }
      outTempName = temp;
      return fd;
   }
   errno = EEXIST;
   return -1;
}

static void LogWriteFailure(const char * what, const char * fileName, int e)
{
   LogTime(LOG_ERROR, "Could not write the %s %s: %s\n", what, fileName, strerror(e));
}

status_t WriteNumberFile(const char * fileName, uint64 value, const char * what)
{
   String temp;
   const int fd = CreateNumberFile(fileName, value, temp);
   if (fd < 0)
   {
      LogWriteFailure(what, fileName, errno);
      return B_ERROR;
   }
   if ((close(fd) != 0) || (rename(temp.Cstr(), fileName) != 0))
   {
      LogWriteFailure(what, fileName, errno);
      (void) unlink(temp.Cstr());
      return B_ERROR;
   }
   return B_NO_ERROR;
}

status_t WritePortFile(const char * fileName, uint16 port)
{
   return WriteNumberFile(fileName, port, "port file");
}

PidFile::PidFile() : _fd(-1) {}

PidFile::~PidFile()
{
   Release();
}

void PidFile::Release()
{
   if (_fd >= 0) (void) close(_fd);  // the lock goes with the descriptor
   _fd = -1;
}

status_t PidFile::CheckAvailable(const char * fileName)
{
   struct stat st;
   if (lstat(fileName, &st) != 0) return B_NO_ERROR;  // nothing there (or nothing we may see)
   if (!S_ISREG(st.st_mode))
   {
      LogTime(LOG_ERROR, "Could not take the pid file %s: it is not a regular file\n", fileName);
      return B_ERROR;
   }
   // Not blocking, and not through a link, should the name have changed since.
   const int fd = open(fileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
   if (fd < 0)
   {
      if (errno == ENOENT) return B_NO_ERROR;
      LogTime(LOG_ERROR, "Could not take the pid file %s: %s\n", fileName,
         (errno == ELOOP) ? "it is not a regular file" : strerror(errno));
      return B_ERROR;
   }
   if ((fstat(fd, &st) != 0) || (!S_ISREG(st.st_mode)))
   {
      (void) close(fd);
      LogTime(LOG_ERROR, "Could not take the pid file %s: it is not a regular file\n", fileName);
      return B_ERROR;
   }
   // A file system without locks can tell nothing: then the file counts as available.
   if ((flock(fd, LOCK_SH | LOCK_NB) != 0) && (errno == EWOULDBLOCK))
   {
      // The holder wrote its pid before it took the name; anything else is shown as unknown.
      char text[24];
      const ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
      size_t digits = 0;
      while ((n > 0) && (digits < (size_t) n) && (text[digits] >= '0') && (text[digits] <= '9')) digits++;
      text[digits] = '\0';
      (void) close(fd);
      LogTime(LOG_ERROR, "Could not take the pid file %s: another server (pid %s) holds it\n", fileName,
         (digits > 0) ? text : "unknown");
      return B_ERROR;
   }
   (void) close(fd);
   return B_NO_ERROR;
}

status_t PidFile::Take(const char * fileName, uint64 pid)
{
   if (CheckAvailable(fileName) != B_NO_ERROR) return B_ERROR;
   String temp;
   const int fd = CreateNumberFile(fileName, pid, temp);
   if (fd < 0)
   {
      LogWriteFailure("pid file", fileName, errno);
      return B_ERROR;
   }
   // Locked before it has the name, so that no other server ever finds it unlocked there.
   (void) flock(fd, LOCK_EX | LOCK_NB);
   if (rename(temp.Cstr(), fileName) != 0)
   {
      LogWriteFailure("pid file", fileName, errno);
      (void) close(fd);
      (void) unlink(temp.Cstr());
      return B_ERROR;
   }
   _fileName = fileName;
   _fd = fd;
   return B_NO_ERROR;
}

void PidFile::RemoveIfOurs()
{
   if (_fd < 0) return;
   struct stat mine, named;
   if ((fstat(_fd, &mine) == 0) && (lstat(_fileName.Cstr(), &named) == 0) && (mine.st_dev == named.st_dev) &&
      (mine.st_ino == named.st_ino))
   {
      (void) unlink(_fileName.Cstr());
   }
   Release();
}

}  // namespace norvex
