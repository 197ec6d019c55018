#include "tests/support/ChildProcess.h"

#include "tests/support/RunProgram.h"

namespace testsupport {

ChildResult RunInChild(const std::function<void()> & body)
{
   Program child;
   if (!child.StartBody(body)) return ChildResult{-1, std::string()};
   ProgramResult r = child.Finish();
   return ChildResult{r.exitStatus, r.out};
}

}  // namespace testsupport
