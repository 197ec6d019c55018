#include "norvex/log/SysLog.h"

#include <errno.h>
#include <new>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "norvex/platform/Debugger.h"
#include "norvex/util/Hashtable.h"

namespace norvex {

Mutex * _norvexLogLock = nullptr;

static const char * const _logLevelNames[] = {
   "None", "Critical Errors Only", "Errors Only", "Warnings and Errors Only", "Informational", "Debug", "Trace"};

static const char * const _logLevelKeywords[] = {"none", "critical", "errors", "warnings", "info", "debug", "trace"};

// ---- The logging statics ----------------------------------------------------------------
// Built in raw storage by the first LogStaticsInitializer and torn down by the last one, so
// their lifetime brackets every translation unit that includes SysLog.h.

static int _logStaticsCount = 0;
alignas(DefaultConsoleLogger) static unsigned char _dclStorage[sizeof(DefaultConsoleLogger)];
alignas(DefaultFileLogger) static unsigned char _dflStorage[sizeof(DefaultFileLogger)];
static inline DefaultConsoleLogger & _dcl()
{
   return *std::launder(reinterpret_cast<DefaultConsoleLogger *>(_dclStorage));
}
static inline DefaultFileLogger & _dfl()
{
   return *std::launder(reinterpret_cast<DefaultFileLogger *>(_dflStorage));
}

// The callback registry: created before the built-in sinks, destroyed after them. Walks and
// changes run under the log lock.
typedef Hashtable<Ref<LogCallback>, bool> LogCallbackTable;
alignas(LogCallbackTable) static unsigned char _logCallbacksStorage[sizeof(LogCallbackTable)];
static inline LogCallbackTable & _logCallbacks()
{
   return *std::launder(reinterpret_cast<LogCallbackTable *>(_logCallbacksStorage));
}

static void LogToSink(LogCallback & sink, long when, int logLevel, const char * format, va_list argList);

static void ConstructLogCallbacks()
{
   new (&_logCallbacksStorage) LogCallbackTable(11, 0.75f);
}

// Releases the registry's references one entry at a time, each after the table has finished
// its removal: a callback's destructor may log, and so walk the registry again.
static void EmptyLogCallbacks()
{
   while (_logCallbacks().GetNumItems() > 0)
   {
      Ref<LogCallback> callback;
      {
         HashtableIterator<Ref<LogCallback>, bool> it = _logCallbacks().GetIterator(false);
         if (it.GetNextKey(callback) != B_NO_ERROR) break;
      }
      if (_logCallbacks().Remove(callback) != B_NO_ERROR) break;
   }
}

static void DestroyLogCallbacks()
{
   EmptyLogCallbacks();
   _logCallbacks().~LogCallbackTable();
}

// Each callback is held by a handle of our own while it runs, so one that unregisters itself
// from inside its Log or Flush lives until its call has returned.
static void LogToCallbacks(long when, int logLevel, const char * format, va_list argList)
{
   if ((!LogStaticsAreAlive()) || (_logCallbacks().GetNumItems() == 0)) return;
   HashtableIterator<Ref<LogCallback>, bool> it = _logCallbacks().GetIterator(false);
   Ref<LogCallback> callback;
   while (it.GetNextKey(callback) == B_NO_ERROR)
   {
      if (callback()) LogToSink(*callback(), when, logLevel, format, argList);
   }
}

static void FlushLogCallbacks()
{
   if ((!LogStaticsAreAlive()) || (_logCallbacks().GetNumItems() == 0)) return;
   HashtableIterator<Ref<LogCallback>, bool> it = _logCallbacks().GetIterator(false);
   Ref<LogCallback> callback;
   while (it.GetNextKey(callback) == B_NO_ERROR)
   {
      if (callback()) callback()->Flush();
   }
}

LogStaticsInitializer::LogStaticsInitializer()
{
   if (_logStaticsCount++ == 0)
   {
      ConstructLogCallbacks();
      new (&_dclStorage) DefaultConsoleLogger;
      new (&_dflStorage) DefaultFileLogger;
   }
}

LogStaticsInitializer::~LogStaticsInitializer()
{
   if (--_logStaticsCount == 0)
   {
      _dfl().~DefaultFileLogger();
      _dcl().~DefaultConsoleLogger();
      DestroyLogCallbacks();
   }
}

bool LogStaticsAreAlive()
{
   return _logStaticsCount > 0;
}

// ---- The lock ---------------------------------------------------------------------------

status_t LockLog()
{
   if (_norvexLogLock == nullptr)
   {
      printf("Please instantiate a CompleteSetupSystem object on the stack before doing any logging (at beginning of "
             "main() is preferred)");
      exit(10);
   }
   return _norvexLogLock->Lock();
}

status_t UnlockLog()
{
   return _norvexLogLock->Unlock();
}

// ---- Levels and thresholds --------------------------------------------------------------

const char * GetLogLevelName(int logLevel)
{
   return ((logLevel >= 0) && (logLevel < NUM_LOG_LEVELS)) ? _logLevelNames[logLevel] : "???";
}

int ParseLogLevelKeyword(const char * keyword)
{
   for (int i = 0; i < NUM_LOG_LEVELS; i++)
      if (strcmp(keyword, _logLevelKeywords[i]) == 0) return i;
   return -1;
}

// Reads a threshold under the lock; a failed lock still yields the value.
static int ReadThreshold(const int & threshold)
{
   const bool locked = (LockLog() == B_NO_ERROR);
   const int ret = threshold;
   if (locked) UnlockLog();
   return ret;
}

int GetFileLogLevel()
{
   return ReadThreshold(_dfl()._fileLogLevel);
}
int GetConsoleLogLevel()
{
   return ReadThreshold(_dcl()._consoleLogLevel);
}

int GetConsoleLogWriteError()
{
   return ReadThreshold(_dcl()._writeError);
}

int GetMaxLogLevel()
{
   const bool locked = (LockLog() == B_NO_ERROR);
   const int ret = (_dfl()._fileLogLevel >= _dcl()._consoleLogLevel) ? _dfl()._fileLogLevel : _dcl()._consoleLogLevel;
   if (locked) UnlockLog();
   return ret;
}

status_t SetFileLogLevel(int logLevel)
{
   if (LockLog() != B_NO_ERROR) return B_ERROR;
   _dfl()._fileLogLevel = logLevel;
   LogTime(LOG_INFO, "File logging level set to: %s\n", GetLogLevelName(logLevel));
   UnlockLog();
   return B_NO_ERROR;
}

status_t SetConsoleLogLevel(int logLevel)
{
   if (LockLog() != B_NO_ERROR) return B_ERROR;
   _dcl()._consoleLogLevel = logLevel;
   LogTime(LOG_INFO, "Console logging level set to: %s\n", GetLogLevelName(logLevel));
   UnlockLog();
   return B_NO_ERROR;
}

// ---- Dispatch ---------------------------------------------------------------------------

// Breaks a time down into local calendar time; zeros if the C library cannot.
// Precondition: the log lock is held (localtime's result is shared).
static struct tm LocalCalendarTime(long when)
{
   time_t t = (time_t) when;
   struct tm * lt = localtime(&t);
   struct tm ret;
   if (lt) ret = *lt;
   else memset(&ret, 0, sizeof(ret));
   return ret;
}

void GetStandardLogLinePreamble(char * buf, int logLevel, long when)
{
   const struct tm lt = LocalCalendarTime(when);
   // Calendar fields are in range, so the text is 19 characters; the copy bound is a guard.
   char text[64];
   snprintf(text, sizeof(text), "[%c %02i/%02i %02i:%02i:%02i] ", GetLogLevelName(logLevel)[0], lt.tm_mon + 1,
      lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
   const size_t len = strnlen(text, 19);
   memcpy(buf, text, len);
   buf[len] = '\0';
}

// Hands the text to one sink with its own copy of the argument list.
static void LogToSink(LogCallback & sink, long when, int logLevel, const char * format, va_list argList)
{
   va_list copy;
   va_copy(copy, argList);
   sink.Log(when, logLevel, format, copy);
   va_end(copy);
}

// Precondition: the log lock is held. The preamble, when given, goes to the built-in sinks
// only, ahead of the text; the callbacks get the bare text. It is made only when one of those
// sinks takes the level (its calendar time costs more than the rest of a dropped line).
static void Dispatch(int logLevel, const char * format, va_list argList, bool withPreamble)
{
   const long when = (long) time(nullptr);
   if ((withPreamble) && ((logLevel <= _dcl()._consoleLogLevel) || (logLevel <= _dfl()._fileLogLevel)))
   {
      char preamble[128];
      GetStandardLogLinePreamble(preamble, logLevel, when);
      LogToSink(_dfl(), when, logLevel, preamble, argList);
      LogToSink(_dcl(), when, logLevel, preamble, argList);
   }
   LogToSink(_dfl(), when, logLevel, format, argList);
   LogToSink(_dcl(), when, logLevel, format, argList);
   LogToCallbacks(when, logLevel, format, argList);
}

status_t LogTime(int logLevel, const char * format, ...)
{
   if (LockLog() != B_NO_ERROR) return B_ERROR;
   va_list argList;
   va_start(argList, format);
   Dispatch(logLevel, format, argList, true);
   va_end(argList);
   UnlockLog();
   return B_NO_ERROR;
}

status_t Log(int logLevel, const char * format, ...)
{
   if (LockLog() != B_NO_ERROR) return B_ERROR;
   va_list argList;
   va_start(argList, format);
   Dispatch(logLevel, format, argList, false);
   va_end(argList);
   UnlockLog();
   return B_NO_ERROR;
}

status_t LogFlush()
{
   if (LockLog() != B_NO_ERROR) return B_ERROR;
   FlushLogCallbacks();
   UnlockLog();
   return B_NO_ERROR;
}

// ---- Built-in sinks ---------------------------------------------------------------------

void DefaultConsoleLogger::Log(long /*when*/, int logLevel, const char * format, va_list argList)
{
   if (logLevel > _consoleLogLevel) return;
   const int callersErrno = errno;  // a log line leaves errno as it found it
   errno = 0;
   if (vprintf(format, argList) < 0) NoteWriteError();
   // Out as soon as it is whole, also when standard output is a file or a pipe (which stdio
   // holds back until its buffer fills), so that no line is late or lost to a kill. Every line
   // of the framework ends with its format; the pieces of a line assembled by Log go out with
   // its end, in one write.
   const size_t length = strlen(format);
   if ((length > 0) && (format[length - 1] == '\n') && (fflush(stdout) != 0)) NoteWriteError();
   errno = callersErrno;
}

void DefaultConsoleLogger::NoteWriteError()
{
   if (_writeError == 0) _writeError = (errno != 0) ? errno : EIO;
}

void DefaultConsoleLogger::Flush()
{
   fflush(stdout);
}

void DefaultFileLogger::Log(long when, int logLevel, const char * format, va_list argList)
{
   if (logLevel > _fileLogLevel) return;
   if (_logFile == nullptr)
   {
      const struct tm lt = LocalCalendarTime(when);
      char fileName[64];
      snprintf(fileName, sizeof(fileName), "%02i%02i%02i%02i.log", lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min);
      _logFile = fopen(fileName, "w");
      // Runs under the same recursive lock and finds the file already open.
      if (_logFile) LogTime(LOG_INFO, "Created log file %s\n", fileName);
   }
   if (_logFile)
   {
      vfprintf(_logFile, format, argList);
      Flush();
   }
}

void DefaultFileLogger::Flush()
{
   if (_logFile) fflush(_logFile);
}

// ---- The callback registry --------------------------------------------------------------

status_t PutLogCallback(Ref<LogCallback> callback)
{
   if (LockLog() != B_NO_ERROR) return B_ERROR;
   const status_t ret = LogStaticsAreAlive() ? _logCallbacks().Put(callback, true) : B_ERROR;
   UnlockLog();
   return ret;
}

status_t RemoveLogCallback(Ref<LogCallback> callback)
{
   if (LockLog() != B_NO_ERROR) return B_ERROR;
   // The argument still counts the callback, so the table's release never deletes it here.
   const status_t ret = LogStaticsAreAlive() ? _logCallbacks().Remove(callback) : B_ERROR;
   UnlockLog();
   return ret;
}

status_t ClearLogCallbacks()
{
   if (LockLog() != B_NO_ERROR) return B_ERROR;
   if (LogStaticsAreAlive()) EmptyLogCallbacks();
   UnlockLog();
   return B_NO_ERROR;
}

// ---- LogLineCallback --------------------------------------------------------------------

LogLineCallback::LogLineCallback() : _lastLogWhen(0), _lastLogLevel(LOG_NONE), _writeTo(_buf), _inLogLine(false)
{
   _buf[0] = '\0';
}

LogLineCallback::~LogLineCallback()
{
   // Pending text that was never flushed is dropped.
}

void LogLineCallback::HandOn(long when, int logLevel, const char * line)
{
   _inLogLine = true;
   LogLine(when, logLevel, line);
   _inLogLine = false;
}

void LogLineCallback::Log(long when, int logLevel, const char * format, va_list argList)
{
   if (_inLogLine) return;  // text logged by our own LogLine (see the class comment)

   // Formats behind the pending text, bounded by the room left, so nothing lands past the
   // buffer; text that does not fit ends the process.
   const size_t room = sizeof(_buf) - (size_t) (_writeTo - _buf);  // at least 1: the terminator
   const int len = vsnprintf(_writeTo, room, format, argList);
   if (len < 0) *_writeTo = '\0';  // a conversion the C library could not do adds nothing
   else if ((size_t) len >= room)
   {
      printf("LogLineCallback: buffer overflow detected!!!");
      exit(10);
   }
   else _writeTo += len;

   // Hands on every complete line. The scan is bounded by the text's length, not by a
   // terminator, so a zero byte from a %c conversion cannot hide the line ends behind it.
   char * lineStart = _buf;
   char * lineEnd;
   while ((lineEnd = static_cast<char *>(memchr(lineStart, '\n', (size_t) (_writeTo - lineStart)))) != nullptr)
   {
      *lineEnd = '\0';
      HandOn(when, logLevel, lineStart);
      lineStart = lineEnd + 1;
   }
   if (lineStart > _buf)
   {
      const size_t rest = (size_t) (_writeTo - lineStart);
      memmove(_buf, lineStart, rest + 1);  // with its terminator
      _writeTo = _buf + rest;
   }

   _lastLogWhen = when;
   _lastLogLevel = logLevel;
}

void LogLineCallback::Flush()
{
   if ((_inLogLine) || (_writeTo == _buf)) return;
   HandOn(_lastLogWhen, _lastLogLevel, _buf);
   _writeTo = _buf;
   _buf[0] = '\0';
}

// ---- Shared reports ---------------------------------------------------------------------

void LogOutOfMemory(const char * location, int line)
{
   LogTime(LOG_CRITICAL, "ERROR--OUT OF MEMORY!  (%s:%i)\n", location, line);
}

void LogAssertionFailure(const char * location, int line, const char * message)
{
   LogTime(LOG_CRITICAL, "ASSERTION FAILED: (%s:%i) %s\n", location, line, message);
   debugger("norvex assertion failure");
}

}  // namespace norvex
