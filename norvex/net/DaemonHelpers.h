// Daemon and sleep helpers for server-style programs.
//
// SpawnDaemonProcess detaches a copy of the running program from its terminal and session by
// the double fork (the intermediate child starts a new session and exits at once, so the
// grandchild is no session leader and can never regain a controlling terminal) and returns in
// both the caller and the detached copy. BecomeDaemonProcess does the same and ends the caller.
// Snooze64 sleeps.
//
// Threads: call the daemon helpers early, while the program has one thread: a fork copies only
// the calling thread. The error report of a failed output file needs the log lock to exist.
#ifndef NORVEX_NET_DAEMONHELPERS_H
#define NORVEX_NET_DAEMONHELPERS_H

#include "norvex/support/Types.h"

namespace norvex {

// Returns 0 in the calling process (outIsParent true) and in the detached grandchild
// (outIsParent false); -1 if a fork fails (in the caller when the first one fails, outIsParent
// untouched; in the intermediate child when the second one does). The grandchild ignores
// hang-ups, has umask 0, works in newDirectory when that is given and can be entered, reads
// /dev/null on standard input and, when outputFile is given and can be opened, appends standard
// output and standard error to it: an existing file keeps its bytes. createIfMissing lets
// the call create the file, with mode 0644. A file that cannot be opened is reported in the log
// at LOG_ERROR and the standard outputs stay as they were; the call still succeeds.
status_t SpawnDaemonProcess(
   bool & outIsParent, const char * newDirectory, const char * outputFile, bool createIfMissing);

// As SpawnDaemonProcess, but the calling process exits with status 0 on success, so 0 is
// returned only in the detached process; -1 in whichever process met a failed fork.
status_t BecomeDaemonProcess(const char * newDirectory, const char * outputFile, bool createIfMissing);

// Suspends the calling thread for the given number of microseconds (counts beyond the
// platform's signed range sleep for the longest time it can express). 0 or -1.
status_t Snooze64(uint64 microseconds);

}  // namespace norvex

#endif
