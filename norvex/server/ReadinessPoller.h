// ReadinessPoller: waits until any of many descriptors can be read or written.
//
// On Linux it is built on epoll (level-triggered), so a wait costs in proportion to the
// descriptors that are ready, not to those watched; elsewhere, or when asked for, on poll,
// which scans every watched descriptor per wait. Each watched descriptor carries an interest
// (read, write, both or neither) and a tag that is handed back with its events. Errors and
// hang-ups are reported whatever the interest, as READY_ERROR.
//
// Threads: one thread at a time.
#ifndef NORVEX_SERVER_READINESSPOLLER_H
#define NORVEX_SERVER_READINESSPOLLER_H

#include "norvex/support/Types.h"
#include "norvex/util/Hashtable.h"
#include "norvex/util/Queue.h"

namespace norvex {

enum {
   READY_READ = 1,  // data (or the end of input) can be read
   READY_WRITE = 2,  // bytes can be written
   READY_ERROR = 4  // an error or a hang-up is pending (reported whatever the interest)
};

class ReadinessPoller {
public:
   enum Backend {
      BACKEND_BEST,  // epoll where there is one, else poll
      BACKEND_POLL  // poll, everywhere (for tests of the fallback)
   };

   explicit ReadinessPoller(Backend backend = BACKEND_BEST);
   // Closes the epoll descriptor; the watched descriptors are not touched.
   ~ReadinessPoller();

   // Readies the backend; 0, or -1 (logged) when the platform refuses. Call once, before Add.
   status_t Initialize();

   // Starts watching fd (not watched yet) for interest (READY_READ and/or READY_WRITE; 0
   // watches only errors). -1 when the platform refuses or memory runs out; nothing changes.
   status_t Add(int fd, uint32 interest, void * tag);

   // Changes the interest of a watched fd. -1 when fd is not watched or the platform refuses.
   status_t Modify(int fd, uint32 interest, void * tag);

   // Stops watching fd (call before closing it). -1 when fd is not watched.
   status_t Remove(int fd);

   // Waits up to timeoutMicros (NORVEX_TIME_NEVER: no limit; rounded up to milliseconds) for
   // readiness. Returns the number of events now readable with GetEventTag / GetEventFlags,
   // 0 after the time-out or an interrupting signal, -1 (errno set) on failure. The events
   // stay valid until the next Wait; a descriptor removed since is still among them.
   int32 Wait(uint64 timeoutMicros);

   void * GetEventTag(uint32 index) const { return _events[index].tag; }
   uint32 GetEventFlags(uint32 index) const { return _events[index].flags; }

   // Descriptors watched.
   uint32 GetNumWatched() const { return _numWatched; }

   // Whether epoll is in use.
   bool UsesEpoll() const { return _epollFd >= 0; }
   // The epoll descriptor, readable while any watched descriptor is ready; -1 without epoll.
   int GetEpollDescriptor() const { return _epollFd; }

private:
   ReadinessPoller(const ReadinessPoller &) = delete;
   ReadinessPoller & operator=(const ReadinessPoller &) = delete;

   struct Event {
      Event() : tag(nullptr), flags(0) {}
      void * tag;
      uint32 flags;
   };
   struct PollEntry {
      PollEntry() : fd(-1), interest(0), tag(nullptr) {}
      int fd;
      uint32 interest;
      void * tag;
   };

   int32 WaitWithEpoll(int timeoutMillis);
   int32 WaitWithPoll(int timeoutMillis);

   Backend _backend;
   int _epollFd;
   uint32 _numWatched;
   Queue<Event> _events;
   // The poll backend's table, and each descriptor's index in it.
   Queue<PollEntry> _pollEntries;
   Hashtable<int, uint32> _pollIndex;
   void * _epollEvents;  // struct epoll_event[], for the kernel to fill
   void * _pollFds;  // struct pollfd[_pollFdSlots], rebuilt for each poll
   uint32 _pollFdSlots;
};

}  // namespace norvex

#endif
