// debugger: the hook an assertion report calls after it has been logged.
//
// The default hook stops the process in its debugger (SIGTRAP) only when one is attached,
// and does nothing otherwise, so a reported assertion never ends a normal run. Tests replace
// the hook to see that an assertion was reported.
#ifndef NORVEX_PLATFORM_DEBUGGER_H
#define NORVEX_PLATFORM_DEBUGGER_H

namespace norvex {

typedef void (*DebuggerHook)(const char * message);

// Calls the installed hook with the message.
void debugger(const char * message);

// Installs a hook (null restores the default) and returns the one it replaces.
DebuggerHook SetDebuggerHook(DebuggerHook hook);

}  // namespace norvex

#endif
