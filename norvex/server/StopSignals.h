// SIGINT, SIGTERM and SIGHUP as a request to stop, seen by wait loops.
//
// InstallStopSignalHandlers makes a non-blocking pipe and handlers for the three signals that
// note the signal, count it, and write one byte into the pipe and into the wake descriptor of
// every loop registered with AddStopSignalWaker. A loop either keeps the pipe's read end among
// the descriptors it waits on, or (as MessageServer does, so that several loops of one process
// each see every signal) registers its own wake descriptor and compares the counts with those
// it last acted on; either way a signal that arrives at any moment, also just before the loop
// waits, wakes it. Long work outside the loop (loading data) can poll GetCaughtStopSignal.
//
// SIGINT and SIGTERM (stops) and SIGHUP (a hang-up, which a program may take for a stop or for
// something else, such as a reload) are noted apart, each kind with its own count, so that no
// signal hides another: a hang-up caught just after a stop, before anyone looked, leaves the
// stop to be seen. The handlers stay for the life of the process; a fork keeps them and the
// pipe, but a step that resets a signal's disposition (the daemon helpers ignore SIGHUP) needs
// another InstallStopSignalHandlers afterwards.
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

// Empties the pipe; returns GetCaughtStopSignal(), or SIGHUP when only hang-ups have been
// caught, or 0 when no signal has been.
int TakeStopSignal();

// The SIGINT or SIGTERM caught last, or 0 while neither has been, without touching the pipe.
// Hang-ups never change it, and once a stop has been caught it is never 0 again.
int GetCaughtStopSignal();

// How many SIGINT and SIGTERM were caught since the process started.
uint32 GetStopRequestCount();
// How many SIGHUP.
uint32 GetHangupCount();
// How many of the three together: a change shows that a signal came.
uint32 GetStopSignalCount();

// Has the handlers write a byte into fd (a non-blocking descriptor the caller owns, a loop's
// wake pipe) at each stop signal, until RemoveStopSignalWaker(fd), which must come before fd
// is closed. -1 when all STOP_SIGNAL_WAKERS places are taken. Safe from any thread.
static const uint32 STOP_SIGNAL_WAKERS = 32;
status_t AddStopSignalWaker(int fd);
void RemoveStopSignalWaker(int fd);

// "SIGINT", "SIGTERM" or "SIGHUP" for those signals, "a signal" for any other number.
const char * GetStopSignalName(int signalNumber);

}  // namespace norvex

#endif
