/*
 * Reports which of a set of descriptors are ready, through epoll once Initialize has opened it and
 * through poll otherwise. The choice rests on _epollFd being non-negative, so Initialize must come
 * before the first Add: entries added earlier sit in the poll table, which the epoll path does not
 * consult. Wait empties _events and refills it with a tag and READY_ flags per ready descriptor,
 * for the caller to read by index.
 */
#include "norvex/server/ReadinessPoller.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/epoll.h>
#endif

#include "norvex/log/SysLog.h"
#include "norvex/platform/MonotonicClock.h"

namespace norvex {

// Events taken from the kernel per epoll wait; more ready descriptors wait for the next one.
static const uint32 EPOLL_EVENTS_PER_WAIT = 1024;

ReadinessPoller::ReadinessPoller(Backend backend)
   : _backend(backend), _epollFd(-1), _numWatched(0), _epollEvents(nullptr), _pollFds(nullptr), _pollFdSlots(0)
{}

ReadinessPoller::~ReadinessPoller()
{
   if (_epollFd >= 0) close(_epollFd);
#ifdef __linux__
   // The cast restores the type used at allocation; delete[] through a void pointer is undefined.
   delete[] static_cast<struct epoll_event *>(_epollEvents);
#endif
   delete[] static_cast<struct pollfd *>(_pollFds);
}

status_t ReadinessPoller::Initialize()
{
#ifdef __linux__
   // With epoll already open, a second call allocates and opens nothing.
   if ((_backend == BACKEND_BEST) && (_epollFd < 0))
   {
      // Kept in a local until epoll_create1 succeeds, so a failure leaves both members unset.
      struct epoll_event * events = new (std::nothrow) struct epoll_event[EPOLL_EVENTS_PER_WAIT];
      if (events == nullptr)
      {
         NORVEX_OUT_OF_MEMORY("server/ReadinessPoller");
         return B_ERROR;
      }
      _epollFd = epoll_create1(EPOLL_CLOEXEC);
      if (_epollFd < 0)
      {
         LogTime(LOG_ERROR, "epoll_create1() failed: %s\n", strerror(errno));
         delete[] events;
         return B_ERROR;
      }
      _epollEvents = events;
   }
#endif
   return B_NO_ERROR;
}

#ifdef __linux__
// One epoll_ctl call; the event is filled in full (older kernels want one even for removal).
static status_t EpollControl(int epollFd, int operation, int fd, uint32 interest, void * tag)
{
   struct epoll_event e;
   memset(&e, 0, sizeof(e));
   e.events = ((interest & READY_READ) ? (uint32) EPOLLIN : 0) | ((interest & READY_WRITE) ? (uint32) EPOLLOUT : 0);
   // The tag is all that identifies the descriptor in a returned event. EPOLL_CTL_MOD replaces it
   // along with the mask, so Modify must pass it again.
   e.data.ptr = tag;
   return (epoll_ctl(epollFd, operation, fd, &e) == 0) ? B_NO_ERROR : B_ERROR;
}
#endif

static short ToPollEvents(uint32 interest)
{
   return (short) (((interest & READY_READ) ? POLLIN : 0) | ((interest & READY_WRITE) ? POLLOUT : 0));
}

status_t ReadinessPoller::Add(int fd, uint32 interest, void * tag)
{
   if (fd < 0) return B_ERROR;
#ifdef __linux__
   if (_epollFd >= 0)
   {
      if (EpollControl(_epollFd, EPOLL_CTL_ADD, fd, interest, tag) != B_NO_ERROR) return B_ERROR;
      _numWatched++;
      return B_NO_ERROR;
   }
#endif
   // Matches epoll, which refuses a descriptor it already watches.
   if (_pollIndex.ContainsKey(fd)) return B_ERROR;
   PollEntry entry;
   entry.fd = fd;
   entry.interest = interest;
   entry.tag = tag;
   if (_pollEntries.AddTail(entry) != B_NO_ERROR) return B_ERROR;
   // Table and index must agree, so an entry that cannot be indexed is taken back out.
   if (_pollIndex.Put(fd, _pollEntries.GetNumItems() - 1) != B_NO_ERROR)
   {
      (void) _pollEntries.RemoveTail();
      return B_ERROR;
   }
   _numWatched++;
   return B_NO_ERROR;
}

status_t ReadinessPoller::Modify(int fd, uint32 interest, void * tag)
{
#ifdef __linux__
   if (_epollFd >= 0) return EpollControl(_epollFd, EPOLL_CTL_MOD, fd, interest, tag);
#endif
   const uint32 * index = _pollIndex.Get(fd);
   if (index == nullptr) return B_ERROR;
   PollEntry & entry = _pollEntries[*index];
   entry.interest = interest;
   entry.tag = tag;
   return B_NO_ERROR;
}

status_t ReadinessPoller::Remove(int fd)
{
#ifdef __linux__
   if (_epollFd >= 0)
   {
      // The kernel forgets a descriptor once its last copy is closed; removal then fails and the
      // count stays up, hence Remove before close.
      if (EpollControl(_epollFd, EPOLL_CTL_DEL, fd, 0, nullptr) != B_NO_ERROR) return B_ERROR;
      _numWatched--;
      return B_NO_ERROR;
   }
#endif
   uint32 index = 0;
   if (_pollIndex.Remove(fd, index) != B_NO_ERROR) return B_ERROR;
   // The last entry takes the removed one's place, so the table stays dense.
   const uint32 last = _pollEntries.GetNumItems() - 1;
   // With descriptors 5, 7, 9, removing 5 gives index 0 and last 2: 9 moves to slot 0 and is
   // re-indexed. When the removed entry is itself the last, Put would bring its key back, so the
   // move is skipped.
   if (index != last)
   {
      _pollEntries[index] = _pollEntries[last];
      (void) _pollIndex.Put(_pollEntries[index].fd, index);  // replaces a value: needs no memory
   }
   (void) _pollEntries.RemoveTail();
   _numWatched--;
   return B_NO_ERROR;
}

int32 ReadinessPoller::Wait(uint64 timeoutMicros)
{
   _events.Clear();
   const int millis = GetPollTimeoutMillis(timeoutMicros);
#ifdef __linux__
   if (_epollFd >= 0) return WaitWithEpoll(millis);
#endif
   return WaitWithPoll(millis);
}

int32 ReadinessPoller::WaitWithEpoll(int timeoutMillis)
{
#ifdef __linux__
   struct epoll_event * ready = static_cast<struct epoll_event *>(_epollEvents);
   const int n = epoll_wait(_epollFd, ready, (int) EPOLL_EVENTS_PER_WAIT, timeoutMillis);
   // A signal counts as no events, so 0 can come before the time-out has passed.
   if (n < 0) return (errno == EINTR) ? 0 : -1;
   // Watching is level-triggered, so events dropped here are reported again while the descriptors
   // stay ready.
   if (_events.EnsureSize((uint32) n) != B_NO_ERROR) return -1;
   for (int i = 0; i < n; i++)
   {
      Event e;
      e.tag = ready[i].data.ptr;
      const uint32 k = ready[i].events;
      // Flags combine: EPOLLIN with EPOLLHUP gives 1 + 4 = 5, so remaining input can be read
      // before the hang-up is handled.
      e.flags = ((k & EPOLLIN) ? (uint32) READY_READ : 0) | ((k & EPOLLOUT) ? (uint32) READY_WRITE : 0) |
         ((k & (EPOLLERR | EPOLLHUP)) ? (uint32) READY_ERROR : 0);
      (void) _events.AddTail(e);  // room was made above
   }
   return n;
#else
   (void) timeoutMillis;
   return -1;
#endif
}

int32 ReadinessPoller::WaitWithPoll(int timeoutMillis)
{
   const uint32 count = _pollEntries.GetNumItems();
   if (count > _pollFdSlots)
   {
      struct pollfd * grown = new (std::nothrow) struct pollfd[count];
      if (grown == nullptr)
      {
         NORVEX_OUT_OF_MEMORY("server/ReadinessPoller");
         errno = ENOMEM;
         return -1;
      }
      // Nothing is copied over, because the loop below refills every slot in use.
      delete[] static_cast<struct pollfd *>(_pollFds);
      _pollFds = grown;
      _pollFdSlots = count;
   }
   struct pollfd * fds = static_cast<struct pollfd *>(_pollFds);
   for (uint32 i = 0; i < count; i++)
   {
      // Slot i mirrors entry i, which lets the result loop find the tag by position.
      fds[i].fd = _pollEntries[i].fd;
      fds[i].events = ToPollEvents(_pollEntries[i].interest);
      fds[i].revents = 0;
   }
   const int n = poll(fds, (nfds_t) count, timeoutMillis);
   if (n < 0) return (errno == EINTR) ? 0 : -1;
   if (_events.EnsureSize((uint32) n) != B_NO_ERROR) return -1;
   // poll returns how many slots have non-zero revents, so the scan stops at the last of them:
   // with n = 2 and hits in slots 3 and 10, slots from 11 on are not visited.
   for (uint32 i = 0; (i < count) && (_events.GetNumItems() < (uint32) n); i++)
   {
      const short k = fds[i].revents;
      if (k == 0) continue;
      Event e;
      e.tag = _pollEntries[i].tag;
      // POLLNVAL marks a descriptor that is not open; it comes back on every poll until Remove is
      // called.
      e.flags = ((k & POLLIN) ? (uint32) READY_READ : 0) | ((k & POLLOUT) ? (uint32) READY_WRITE : 0) |
         ((k & (POLLERR | POLLHUP | POLLNVAL)) ? (uint32) READY_ERROR : 0);
      (void) _events.AddTail(e);
   }
   return (int32) _events.GetNumItems();
}

}  // namespace norvex
