// Process set-up. A program of the framework creates one CompleteSetupSystem as the first
// local of main: it ignores the broken-pipe signal (a write to a closed connection then fails
// instead of killing the process) and publishes the recursive log lock, without which nothing
// can be logged. One per process is expected.
#ifndef NORVEX_SYSTEM_SETUPSYSTEM_H
#define NORVEX_SYSTEM_SETUPSYSTEM_H

#include "norvex/log/Mutex.h"

namespace norvex {

class SetupSystem {
public:
   SetupSystem() {}
   virtual ~SetupSystem() {}
};

// Owns the log lock and publishes it in _norvexLogLock for its lifetime.
class ThreadSetupSystem : public SetupSystem {
public:
   ThreadSetupSystem();
   ~ThreadSetupSystem() override;

private:
   Mutex _lock;
};

// Ignores the broken-pipe signal; the signal stays ignored after destruction.
class NetworkSetupSystem : public SetupSystem {
public:
   NetworkSetupSystem();
   ~NetworkSetupSystem() override;
};

// The network set-up, then the thread set-up; destroyed in the reverse order.
class CompleteSetupSystem : public SetupSystem {
public:
   CompleteSetupSystem() {}
   ~CompleteSetupSystem() override {}

private:
   NetworkSetupSystem _network;
   ThreadSetupSystem _thread;
};

}  // namespace norvex

#endif
