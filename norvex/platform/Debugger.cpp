/*
 * Keeps one process-wide hook pointer that is never null, so debugger calls it unchecked. The
 * default hook looks for a tracer at each call, so a debugger attached mid-run is noticed.
 */
#include "norvex/platform/Debugger.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>

namespace norvex {

// True when a tracer (a debugger) is attached to this process.
static bool IsTraced()
{
   FILE * f = fopen("/proc/self/status", "r");
   if (f == nullptr) return false;
   char line[256];
   bool traced = false;
   while (fgets(line, sizeof(line), f))
   {
      if (strncmp(line, "TracerPid:", 10) == 0)
      {
         int pid = 0;
         // The kernel writes 0 here when nothing traces the process; a value that does not parse
         // counts as untraced.
         traced = (sscanf(line + 10, "%d", &pid) == 1) && (pid != 0);
         break;
      }
   }
   fclose(f);
   return traced;
}

static void DefaultDebuggerHook(const char * /*message*/)
{
   if (IsTraced()) raise(SIGTRAP);
}

static DebuggerHook _debuggerHook = DefaultDebuggerHook;

void debugger(const char * message)
{
   _debuggerHook(message);
}

DebuggerHook SetDebuggerHook(DebuggerHook hook)
{
   DebuggerHook old = _debuggerHook;
   _debuggerHook = (hook != nullptr) ? hook : DefaultDebuggerHook;
   return old;
}

}  // namespace norvex
