// SIGINT, SIGTERM and SIGHUP as a request to stop, seen by a wait loop.
//
// InstallStopSignalHandlers makes a non-blocking pipe and handlers for the three signals that
// note the signal and write one byte into the pipe. A loop keeps the pipe's read end among the
// descriptors it waits on (MessageServer::Run does), so a signal that arrives at any moment,
// also just before the loop waits, wakes it. Long work outside the loop (loading data) can poll
// GetCaughtStopSignal. The handlers stay for the life of the process; a fork keeps them and
// the pipe, but a step that resets a signal's disposition (the daemon helpers ignore SIGHUP)
// needs another InstallStopSignalHandlers afterwards.
//
// Threads: install from the main thread, before serving. The handlers are async-signal-safe.
#ifndef NORVEX_SERVER_STOPSIGNALS_H
#define NORVEX_SERVER_STOPSIGNALS_H

#include "norvex/support/Types.h"

namespace norvex {

// 0, or -1 (logged) when the pipe or the handlers cannot be set up. The pipe is made once; a
// later call installs the handlers again (for a signal whose disposition was reset since).
status_t InstallStopSignalHandlers();

// The pipe's read end to wait on, or -1 before installation.
int GetStopSignalSocket();

// Empties the pipe; returns the last stop signal caught (SIGINT, SIGTERM or SIGHUP), or 0.
int TakeStopSignal();

// The signal caught last, or 0, without touching the pipe.
int GetCaughtStopSignal();

// "SIGINT", "SIGTERM" or "SIGHUP" for those signals, "a signal" for any other number.
const char * GetStopSignalName(int signalNumber);

}  // namespace norvex

#endif
