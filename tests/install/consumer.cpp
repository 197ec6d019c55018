// A program outside the project, built against an installed norvex.
#include <norvex/client/SetupSystem.h>
#include "log/SysLog.h"

int main()
{
   norvex::CompleteSetupSystem css;
   return (norvex::LogTime(norvex::LOG_INFO, "consumer built against the installed norvex\n") == norvex::B_NO_ERROR) ? 0 : 1;
}
