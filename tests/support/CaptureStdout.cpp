#include "tests/support/CaptureStdout.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace testsupport {

CaptureStdout::CaptureStdout() : _savedFd(-1), _captureFd(-1)
{
   fflush(stdout);
   char path[] = "/tmp/norvex-stdout-XXXXXX";
   _captureFd = mkstemp(path);
   if (_captureFd < 0) abort();
   unlink(path);
   _savedFd = dup(STDOUT_FILENO);
   dup2(_captureFd, STDOUT_FILENO);
}

CaptureStdout::~CaptureStdout()
{
   if (_savedFd >= 0) (void) Stop();
}

std::string CaptureStdout::Stop()
{
   std::string ret;
   if (_savedFd < 0) return ret;
   // Text still buffered by stdio must go out now, or it would reach the restored output.
   fflush(stdout);
   dup2(_savedFd, STDOUT_FILENO);
   close(_savedFd);
   _savedFd = -1;

   lseek(_captureFd, 0, SEEK_SET);
   char buf[4096];
   ssize_t n;
   while ((n = read(_captureFd, buf, sizeof(buf))) > 0) ret.append(buf, (size_t) n);
   close(_captureFd);
   _captureFd = -1;
   return ret;
}

}  // namespace testsupport
