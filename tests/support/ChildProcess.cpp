#include "support/ChildProcess.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

ChildResult RunInChild(const std::function<void()> & body)
{
   ChildResult ret = {-1, std::string()};
   int fds[2];
   if (pipe(fds) != 0) return ret;
   fflush(stdout);
   fflush(stderr);
   const pid_t pid = fork();
   if (pid < 0) return ret;
   if (pid == 0)
   {
      close(fds[0]);
      dup2(fds[1], STDOUT_FILENO);
      close(fds[1]);
      body();
      fflush(stdout);
      _exit(0);
   }
   close(fds[1]);
   char buf[4096];
   ssize_t n;
   while ((n = read(fds[0], buf, sizeof(buf))) > 0) ret.output.append(buf, (size_t) n);
   close(fds[0]);
   int status = 0;
   if ((waitpid(pid, &status, 0) == pid) && (WIFEXITED(status))) ret.exitStatus = WEXITSTATUS(status);
   return ret;
}

}  // namespace testsupport
