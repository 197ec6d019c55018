// SIGINT, SIGTERM and SIGHUP as a request to stop, seen by a select loop.
//
// InstallStopSignalHandlers makes a non-blocking pipe and handlers for the three signals that
// note the signal and write one byte into the pipe. The loop keeps the pipe's read end in its
// read set, so a signal that arrives at any moment, also just before the loop waits, wakes it.
// The handlers stay for the life of the process; a fork keeps them and the pipe.
//
// Threads: install once, from the main thread, before serving.
#ifndef NORVEX_NODESERVER_STOPSIGNALS_H
#define NORVEX_NODESERVER_STOPSIGNALS_H

#include "norvex/support/Types.h"

namespace norvex {

// 0, or -1 (logged) when the pipe or the handlers cannot be set up. A second call does nothing.
status_t InstallStopSignalHandlers();

// The pipe's read end to wait on, or -1 before installation.
int GetStopSignalSocket();

// Empties the pipe; returns the last stop signal caught (SIGINT, SIGTERM or SIGHUP), or 0 for none.
int TakeStopSignal();

// The signal caught last, or 0, without touching the pipe.
int GetCaughtStopSignal();

}  // namespace norvex

#endif
