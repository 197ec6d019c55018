/*
 * Turns caught signals into atomic counters plus wake-up bytes, because a signal handler may do
 * little more than touch lock-free atomics and call write. Installation first builds the pipe and
 * then points three signals at one handler; from then on the handler is the sole writer of the
 * counters and the other functions only read them. Nothing resets a counter or the noted stop, so
 * several loops can each compare against their own remembered values. The waker table is changed
 * under a mutex, which the handler never takes.
 */
#include "norvex/server/StopSignals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "norvex/log/Mutex.h"
#include "norvex/log/SysLog.h"

namespace norvex {

static int _stopPipe[2] = {-1, -1};
// Each kind apart: a hang-up must never overwrite a stop no one has looked at yet. The handler
// sets the signal number before it counts, so a reader that sees a count change sees it too.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<uint32>::is_always_lock_free,
   "the signal handler may only touch lock-free atomics");
static std::atomic<int> _caughtStop(0);
static std::atomic<uint32> _stopCount(0);
static std::atomic<uint32> _hangupCount(0);
// The wake descriptors of the registered loops; -1 marks a free place. Lock-free, so that the
// handler may read them at any moment.
static std::atomic<int> _wakers[STOP_SIGNAL_WAKERS] = {};
// The table starts as zeros, and 0 is a valid descriptor, so the handler must skip it until every
// place holds -1.
static std::atomic<bool> _wakersReady(false);
static Mutex _wakersLock;

static void StopSignalHandler(int signalNumber)
{
   // The write calls below may change errno, and the interrupted code may be about to read it.
   const int savedErrno = errno;
   if (signalNumber == SIGHUP) _hangupCount.fetch_add(1);
   else
   {
      _caughtStop.store(signalNumber);
      _stopCount.fetch_add(1);
   }
   const char byte = 's';
   // A full pipe already holds a wake-up; the byte may be dropped.
   if ((_stopPipe[1] >= 0) && (write(_stopPipe[1], &byte, 1) < 0))
   {}
   if (_wakersReady.load())
   {
      for (uint32 i = 0; i < STOP_SIGNAL_WAKERS; i++)
      {
         const int fd = _wakers[i].load();
         if ((fd >= 0) && (write(fd, &byte, 1) < 0))
         {}
      }
   }
   errno = savedErrno;
}

uint32 GetStopRequestCount()
{
   return _stopCount.load();
}

uint32 GetHangupCount()
{
   return _hangupCount.load();
}

uint32 GetStopSignalCount()
{
   return _stopCount.load() + _hangupCount.load();
}

status_t AddStopSignalWaker(int fd)
{
   if (fd < 0) return B_ERROR;
   status_t result = B_ERROR;
   (void) _wakersLock.Lock();
   if (!_wakersReady.load())
   {
      for (uint32 i = 0; i < STOP_SIGNAL_WAKERS; i++) _wakers[i].store(-1);
      // Set only after the loop above, so a handler that sees true finds no leftover zeros.
      _wakersReady.store(true);
   }
   for (uint32 i = 0; i < STOP_SIGNAL_WAKERS; i++)
   {
      if (_wakers[i].load() < 0)
      {
         _wakers[i].store(fd);
         result = B_NO_ERROR;
         break;
      }
   }
   (void) _wakersLock.Unlock();
   return result;
}

void RemoveStopSignalWaker(int fd)
{
   if (fd < 0) return;
   (void) _wakersLock.Lock();
   if (_wakersReady.load())
   {
      for (uint32 i = 0; i < STOP_SIGNAL_WAKERS; i++)
      {
         // Goes through the whole table, so a descriptor that was added twice loses both places.
         if (_wakers[i].load() == fd) _wakers[i].store(-1);
      }
   }
   (void) _wakersLock.Unlock();
}

static status_t MakeNonBlockingCloseOnExec(int fd)
{
   const int flags = fcntl(fd, F_GETFL);
   if ((flags < 0) || (fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)) return B_ERROR;
   return (fcntl(fd, F_SETFD, FD_CLOEXEC) == 0) ? B_NO_ERROR : B_ERROR;
}

static status_t InstallHandlers()
{
   struct sigaction action;
   memset(&action, 0, sizeof(action));
   action.sa_handler = StopSignalHandler;
   // Nothing extra is blocked, so a different one of the three signals may interrupt the handler;
   // the atomic counters still lose no count.
   sigemptyset(&action.sa_mask);
   action.sa_flags = 0;  // no SA_RESTART: a blocking call sees EINTR as well
   if ((sigaction(SIGINT, &action, nullptr) != 0) || (sigaction(SIGTERM, &action, nullptr) != 0) ||
      (sigaction(SIGHUP, &action, nullptr) != 0))
   {
      LogTime(LOG_ERROR, "Could not install the signal handlers: %s\n", strerror(errno));
      return B_ERROR;
   }
   return B_NO_ERROR;
}

status_t InstallStopSignalHandlers()
{
   if (_stopPipe[0] < 0)
   {
      int fds[2];
      if (pipe(fds) != 0)
      {
         LogTime(LOG_ERROR, "Could not create the signal pipe: %s\n", strerror(errno));
         return B_ERROR;
      }
      if ((MakeNonBlockingCloseOnExec(fds[0]) != B_NO_ERROR) || (MakeNonBlockingCloseOnExec(fds[1]) != B_NO_ERROR))
      {
         LogTime(LOG_ERROR, "Could not set up the signal pipe: %s\n", strerror(errno));
         close(fds[0]);
         close(fds[1]);
         return B_ERROR;
      }
      // Stored only once both ends are set up: after a failure the pair stays at -1 and a later
      // call tries again.
      _stopPipe[0] = fds[0];
      _stopPipe[1] = fds[1];
   }
   return InstallHandlers();
}

int GetStopSignalSocket()
{
   return _stopPipe[0];
}

int TakeStopSignal()
{
   char buf[64];
   if (_stopPipe[0] >= 0)
   {
      // Ends when the empty pipe makes read fail; this relies on the non-blocking read end.
      while (read(_stopPipe[0], buf, sizeof(buf)) > 0)
      {}
   }
   // Read after draining: a signal that lands in between leaves its byte behind and wakes the next
   // wait. SIGTERM followed by SIGHUP gives SIGTERM here; SIGHUP alone gives SIGHUP.
   const int stop = _caughtStop.load();
   return ((stop == 0) && (_hangupCount.load() != 0)) ? SIGHUP : stop;
}

int GetCaughtStopSignal()
{
   return _caughtStop.load();
}

const char * GetStopSignalName(int signalNumber)
{
   switch (signalNumber)
   {
      case SIGINT: return "SIGINT";
      case SIGTERM: return "SIGTERM";
      case SIGHUP: return "SIGHUP";
      default: return "a signal";
   }
}

}  // namespace norvex
