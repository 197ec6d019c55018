/*
 * Constructors change process-wide state; destruction withdraws only the log lock pointer.
 */
#include "norvex/system/SetupSystem.h"

#include <signal.h>

#include "norvex/log/SysLog.h"

namespace norvex {

ThreadSetupSystem::ThreadSetupSystem()
{
   _norvexLogLock = &_lock;
}

ThreadSetupSystem::~ThreadSetupSystem()
{
   // Runs before the _lock member is destroyed.
   _norvexLogLock = nullptr;
}

NetworkSetupSystem::NetworkSetupSystem()
{
   signal(SIGPIPE, SIG_IGN);
}

NetworkSetupSystem::~NetworkSetupSystem() {}

}  // namespace norvex
