// Captures what the process writes to standard output (stdio and the descriptor alike), for
// exact comparison of printed texts.
#ifndef NORVEX_TESTS_CAPTURESTDOUT_H
#define NORVEX_TESTS_CAPTURESTDOUT_H

#include <string>

namespace testsupport {

class CaptureStdout {
public:
   CaptureStdout();  // starts capturing
   ~CaptureStdout();  // stops, if Stop was not called

   // Stops capturing and returns everything written since the start.
   std::string Stop();

private:
   int _savedFd;
   int _captureFd;
};

// Runs f with standard output captured and returns what it printed.
template <class F> std::string CapturedStdout(F f)
{
   CaptureStdout capture;
   f();
   return capture.Stop();
}

}  // namespace testsupport

#endif
