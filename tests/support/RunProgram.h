// Child processes for tests: a program, or a piece of the test itself, run in a forked child
// whose standard output (and, when asked, standard error) is collected through pipes or sent to
// a file. Every wait can carry a hang guard after which the child is killed with SIGKILL; the
// guard only keeps a broken child from hanging the suite and is no speed target.
//
// Built on fork, exec and poll. A Program belongs to one thread; forking while other threads
// of the test hold locks is the caller's risk, as with any fork.
#ifndef NORVEX_TESTS_RUNPROGRAM_H
#define NORVEX_TESTS_RUNPROGRAM_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct ProgramOptions {
   // Collect standard error as well; otherwise the child writes to the test's own.
   bool captureStderr = false;
   // When set, standard output (and a captured standard error) goes to this file, created or
   // truncated, instead of a pipe; the result's texts then stay empty.
   const char * outputFile = nullptr;
   // When not negative (and no outputFile is set), the child's standard output is this
   // descriptor, which stays the caller's; the result's out then stays empty.
   int stdoutDescriptor = -1;
   // Milliseconds for reading and for waiting, each; 0 waits as long as it takes.
   int hangGuardMillis = 0;
   // Variables set in the child's environment before it starts.
   std::vector<std::pair<std::string, std::string>> environment;
};

struct ProgramResult {
   int exitStatus = -1;  // -1 if it did not exit normally (signal, or killed after the guard)
   std::string out;  // all of standard output
   std::string err;  // all of standard error, when captured
   // The most resident memory the child ever held, in kB (-1 if unknown). A started program's
   // figure includes the pages it had as a fork of the test before its exec.
   long peakKilobytes = -1;
};

// Reaps pid and returns its exit status (-1 as above); optSignal, when given, receives the
// signal that ended it, or 0, and optPeakKilobytes the child's peak resident memory in kB (its
// own, not its children's), or -1. After hangGuardMillis (0: no limit) the child is killed first.
int WaitForExit(pid_t pid, int hangGuardMillis, int * optSignal = nullptr, long * optPeakKilobytes = nullptr);

// Reads fd up to and including the next line end, or to its end or the guard (0: no limit);
// one byte at a time, so nothing past the line is taken from fd.
std::string ReadLineFrom(int fd, int hangGuardMillis);

// One child process, started once. A child still running at destruction is killed and reaped.
class Program {
public:
   Program() {}
   ~Program();
   Program(const Program &) = delete;
   Program & operator=(const Program &) = delete;

   // Runs args[0] with the rest as its arguments (looked up in PATH when it has no slash).
   // False if the pipes or the fork could not be made; an exec failure ends the child with 127.
   bool Start(const std::vector<std::string> & args, const ProgramOptions & options = ProgramOptions());

   // Runs body in the child, which then ends with _exit(0) (after flushing stdout) if body
   // returns.
   bool StartBody(const std::function<void()> & body, const ProgramOptions & options = ProgramOptions());

   // Runs args as Start does, with standard input a pipe whose writing end goes to outInput
   // (close-on-exec, so no other child holds it): the child sees its input end when the caller
   // closes outInput. outInput is -1 when false is returned.
   bool StartWithInput(
      const std::vector<std::string> & args, int & outInput, const ProgramOptions & options = ProgramOptions());

   pid_t Pid() const { return _pid; }

   // Whether the child is still running; it is not reaped.
   bool Running() const;

   // Reads standard output up to and including the next line end, or to its end or the guard.
   std::string ReadLine();

   // Reads the pipes to their ends (within the guard), then reaps the child.
   ProgramResult Finish();

   // Reaps the child without reading (see WaitForExit); -1 when there is no child.
   int Wait(int * optSignal = nullptr, long * optPeakKilobytes = nullptr);

private:
   bool Launch(const std::function<void()> & inChild, const ProgramOptions & options);
   void CloseDescriptors();

   ProgramOptions _options;
   pid_t _pid = -1;
   int _out = -1;
   int _err = -1;
};

// Start, then Finish.
ProgramResult RunProgram(const std::vector<std::string> & args, const ProgramOptions & options = ProgramOptions());

}  // namespace testsupport

#endif
