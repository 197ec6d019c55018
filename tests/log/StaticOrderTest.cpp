// A unit whose statics use logging: they must be constructed after the logging statics and
// destroyed before them, whatever the link order.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include "norvex/log/SysLog.h"

using namespace norvex;

namespace {

struct LoggingStatic {
   LoggingStatic() : aliveAtConstruction(LogStaticsAreAlive()) {}
   ~LoggingStatic()
   {
      if (!LogStaticsAreAlive())
      {
         fprintf(stderr, "logging statics were destroyed before a unit that uses them\n");
         _exit(1);
      }
   }
   bool aliveAtConstruction;
};

LoggingStatic _loggingStatic;

}  // namespace

TEST(StaticOrder, LoggingStaticsAreBuiltBeforeUnitsThatIncludeThem)
{
   EXPECT_TRUE(_loggingStatic.aliveAtConstruction);
}
