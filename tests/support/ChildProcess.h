// Runs a piece of a test in a forked child, for behaviour that ends the process (exit status
// 10 paths) or changes process-wide state that must not leak into the other tests.
#ifndef NORVEX_TESTS_CHILDPROCESS_H
#define NORVEX_TESTS_CHILDPROCESS_H

#include <functional>
#include <string>

namespace testsupport {

struct ChildResult {
   int exitStatus;  // the child's exit status, or -1 if it did not exit normally
   std::string output;  // everything it wrote to standard output
};

// Forks, runs body in the child with standard output captured, and ends the child with
// _exit(0) if body returns. Waits for the child.
ChildResult RunInChild(const std::function<void()> & body);

}  // namespace testsupport

#endif
