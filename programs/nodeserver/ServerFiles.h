// The files nodeserver writes for scripts: the port file and the pid file.
//
// Both are written the same way: the number goes into a temporary file created beside the
// final name (exclusively, so nothing planted at that name is ever opened, followed or
// overwritten), which is then renamed into place, so a reader never sees a partial number and
// a link at the final name is replaced, not followed. The pid file is also held: the server
// keeps a lock on it while it serves, a second server given the same pid file refuses to start
// while the first one lives, and at the end the file is removed only if it is still the one
// this server wrote.
//
// Threads: one; these touch only the file system and their own descriptor.
#ifndef NODESERVER_SERVERFILES_H
#define NODESERVER_SERVERFILES_H

#include <sys/types.h>

#include "norvex/support/Types.h"
#include "norvex/util/String.h"

namespace norvex {

// Writes the value as decimal text and a line end to fileName as described above; what names
// the file in the error line ("port file"). 0, or -1 (logged) with fileName as it was and no
// temporary file left behind.
status_t WriteNumberFile(const char * fileName, uint64 value, const char * what);

// WriteNumberFile for the port listened on.
status_t WritePortFile(const char * fileName, uint16 port);

// A pid file this process holds from Take until RemoveIfOurs or destruction.
class PidFile {
public:
   PidFile();
   // Lets go of the lock; the file stays.
   ~PidFile();

   // Whether fileName can be taken: 0 when nothing is there or a regular file no live server
   // holds (one left behind by a server that died); -1 (logged) when it is not a regular file
   // (a link, a FIFO, a directory) or another server holds it, whose pid the line names.
   static status_t CheckAvailable(const char * fileName);

   // Checks as CheckAvailable does, then writes pid as WriteNumberFile does, holding the lock
   // on the new file from before it appears under its name. 0, or -1 (logged) with nothing
   // held and fileName as it was. Precondition: nothing is held yet.
   status_t Take(const char * fileName, uint64 pid);

   // Removes the file if the name still leads to the file Take wrote (another server may have
   // replaced it since), then lets go of the lock. Nothing when nothing is held.
   void RemoveIfOurs();

   bool IsHeld() const { return _fd >= 0; }

private:
   PidFile(const PidFile &) = delete;
   PidFile & operator=(const PidFile &) = delete;

   void Release();

   String _fileName;
   int _fd;  // the written file, locked; -1 when nothing is held
};

}  // namespace norvex

#endif
