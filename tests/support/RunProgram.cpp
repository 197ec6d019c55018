/*
 * Forks a child, wires its standard output and error to pipes, a file or a given descriptor, and
 * collects what it wrote and how it ended. The starting methods differ only in the code they hand
 * to Launch, which forks and runs it in the child. Finish then drains the pipes before it reaps
 * through Wait and WaitForExit. The pid and pipe ends are the shared state: a positive pid means a
 * child not yet reaped, and -1 marks a descriptor as absent.
 */
#include "tests/support/RunProgram.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace testsupport {

namespace {

long long NowMillis()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (long long) ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The deadline for a guard starting now; 0 when there is none.
long long DeadlineFor(int hangGuardMillis)
{
   return (hangGuardMillis > 0) ? NowMillis() + hangGuardMillis : 0;
}

// Milliseconds left for poll: -1 without a deadline, 0 once it has passed.
int PollMillis(long long deadline)
{
   if (deadline == 0) return -1;
   const long long left = deadline - NowMillis();
   return (left > 0) ? (int) left : 0;
}

}  // namespace

int WaitForExit(pid_t pid, int hangGuardMillis, int * optSignal, long * optPeakKilobytes)
{
   const long long deadline = DeadlineFor(hangGuardMillis);
   int status = 0;
   struct rusage usage;
   memset(&usage, 0, sizeof(usage));
   if (optPeakKilobytes != nullptr) *optPeakKilobytes = -1;
   while (true)
   {
      // wait4 reports the usage of this child alone (RUSAGE_CHILDREN would mix in the others).
      const pid_t r = wait4(pid, &status, (deadline != 0) ? WNOHANG : 0, &usage);
      // With WNOHANG, wait4 returns 0 while the child runs, which falls through to the deadline
      // check and the short sleep.
      if (r == pid) break;
      if ((r < 0) && (errno != EINTR)) return -1;
      if ((deadline != 0) && (NowMillis() > deadline))
      {
         kill(pid, SIGKILL);
         // SIGKILL cannot be caught, so this blocking wait collects the killed child and leaves no
         // zombie.
         waitpid(pid, &status, 0);
         return -1;
      }
      if (deadline != 0) usleep(2000);
   }
   if (optPeakKilobytes != nullptr) *optPeakKilobytes = usage.ru_maxrss;  // kB on Linux
   if (optSignal != nullptr) *optSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
   // A child that calls exit(3) gives 3 and signal 0; one ended by SIGKILL gives -1 and signal 9.
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Program::~Program()
{
   CloseDescriptors();
   if (_pid > 0)
   {
      kill(_pid, SIGKILL);
      waitpid(_pid, nullptr, 0);
   }
}

namespace {

// In a child: runs args (looked up in PATH when args[0] has no slash), or ends with 127.
[[noreturn]] void ExecArgs(const std::vector<std::string> & args)
{
   // The pointers refer to the strings in args, so args must outlive the exec; execvp needs the
   // closing null.
   std::vector<char *> argv;
   for (const std::string & a : args) argv.push_back(const_cast<char *>(a.c_str()));
   argv.push_back(nullptr);
   execvp(argv[0], argv.data());
   _exit(127);
}

}  // namespace

bool Program::Start(const std::vector<std::string> & args, const ProgramOptions & options)
{
   return Launch([&args] { ExecArgs(args); }, options);
}

bool Program::StartBody(const std::function<void()> & body, const ProgramOptions & options)
{
   return Launch(
      [&body] {
         body();
         // _exit does not flush stdio, so text the body printed would be lost without this.
         fflush(stdout);
         _exit(0);
      },
      options);
}

bool Program::StartWithInput(const std::vector<std::string> & args, int & outInput, const ProgramOptions & options)
{
   outInput = -1;
   int fds[2];
   // Close-on-exec removes the child's own copy of the writing end at exec; holding it, the child
   // would never see its input end. The copy dup2 makes on standard input does not inherit the
   // flag.
   if (pipe2(fds, O_CLOEXEC) != 0) return false;
   const bool started = Launch(
      [&] {
         dup2(fds[0], STDIN_FILENO);
         ExecArgs(args);
      },
      options);
   close(fds[0]);
   if (started) outInput = fds[1];
   else close(fds[1]);
   return started;
}

bool Program::Launch(const std::function<void()> & inChild, const ProgramOptions & options)
{
   if (_pid > 0) return false;
   _options = options;
   const bool toFile = (options.outputFile != nullptr);
   const bool toDescriptor = (!toFile) && (options.stdoutDescriptor >= 0);
   int out[2] = {-1, -1}, err[2] = {-1, -1};
   if ((!toFile) && (!toDescriptor) && (pipe(out) != 0)) return false;
   if ((!toFile) && (options.captureStderr) && (pipe(err) != 0))
   {
      if (out[0] >= 0) close(out[0]);
      if (out[1] >= 0) close(out[1]);
      return false;
   }
   // Text still buffered at the fork would be copied into the child and could be written twice.
   fflush(stdout);
   fflush(stderr);
   _pid = fork();
   if (_pid == 0)
   {
      for (const auto & v : options.environment) setenv(v.first.c_str(), v.second.c_str(), 1);
      if (toFile)
      {
         // Both streams share one open file and so one offset; neither overwrites the other's
         // text.
         const int fd = open(options.outputFile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
         dup2(fd, STDOUT_FILENO);
         if (options.captureStderr) dup2(fd, STDERR_FILENO);
         close(fd);
      }
      else
      {
         dup2(toDescriptor ? options.stdoutDescriptor : out[1], STDOUT_FILENO);
         if (options.captureStderr) dup2(err[1], STDERR_FILENO);
         for (int fd : {out[0], out[1], err[0], err[1]})
         {
            if (fd >= 0) close(fd);
         }
      }
      inChild();
      _exit(127);
   }
   // While the parent held a writing end, reading the pipe would never reach its end.
   if (out[1] >= 0) close(out[1]);
   if (err[1] >= 0) close(err[1]);
   _out = out[0];
   _err = err[0];
   if (_pid < 0)
   {
      CloseDescriptors();
      return false;
   }
   return true;
}

bool Program::Running() const
{
   if (_pid <= 0) return false;
   siginfo_t info;
   memset(&info, 0, sizeof(info));
   // WNOWAIT leaves an ended child to be reaped later; si_pid still 0 means that none has ended.
   return (waitid(P_PID, (id_t) _pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0) && (info.si_pid == 0);
}

std::string ReadLineFrom(int fd, int hangGuardMillis)
{
   std::string line;
   const long long deadline = DeadlineFor(hangGuardMillis);
   while (fd >= 0)
   {
      struct pollfd p = {fd, POLLIN, 0};
      const int ready = poll(&p, 1, PollMillis(deadline));
      if ((ready < 0) && (errno == EINTR)) continue;
      if (ready <= 0) break;
      char c;
      if (read(fd, &c, 1) != 1) break;
      line += c;
      if (c == '\n') break;
   }
   return line;
}

std::string Program::ReadLine()
{
   return ReadLineFrom(_out, _options.hangGuardMillis);
}

ProgramResult Program::Finish()
{
   ProgramResult result;
   // poll skips entries with a negative descriptor, so an absent pipe needs no special case.
   struct pollfd fds[2] = {{_out, POLLIN, 0}, {_err, POLLIN, 0}};
   std::string * sinks[2] = {&result.out, &result.err};
   int openCount = (_out >= 0) + (_err >= 0);
   const long long deadline = DeadlineFor(_options.hangGuardMillis);
   while (openCount > 0)
   {
      // Both pipes are watched together: a child blocked on a full error pipe would never end its
      // output.
      const int ready = poll(fds, 2, PollMillis(deadline));
      if ((ready < 0) && (errno == EINTR)) continue;
      if (ready <= 0) break;
      for (int i = 0; i < 2; i++)
      {
         if ((fds[i].fd < 0) || (fds[i].revents == 0)) continue;
         char buf[65536];
         const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
         if (n > 0) sinks[i]->append(buf, (size_t) n);
         else if ((n < 0) && (errno == EINTR)) continue;
         else
         {
            close(fds[i].fd);
            // Takes the entry out of later polls and keeps the loop below from closing it twice.
            fds[i].fd = -1;
            openCount--;
         }
      }
   }
   for (auto & f : fds)
   {
      if (f.fd >= 0) close(f.fd);
   }
   // The descriptors were closed through the local array, so the members must forget them before
   // the destructor runs.
   _out = _err = -1;
   result.exitStatus = Wait(nullptr, &result.peakKilobytes);
   return result;
}

int Program::Wait(int * optSignal, long * optPeakKilobytes)
{
   if (_pid <= 0) return -1;
   const int status = WaitForExit(_pid, _options.hangGuardMillis, optSignal, optPeakKilobytes);
   // Once reaped, the pid may be reused by the system; forgetting it keeps the destructor from
   // signalling another process.
   _pid = -1;
   return status;
}

void Program::CloseDescriptors()
{
   if (_out >= 0) close(_out);
   if (_err >= 0) close(_err);
   _out = _err = -1;
}

ProgramResult RunProgram(const std::vector<std::string> & args, const ProgramOptions & options)
{
   Program program;
   if (!program.Start(args, options)) return ProgramResult();
   return program.Finish();
}

}  // namespace testsupport
