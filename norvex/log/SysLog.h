// The process-wide logging facility.
//
// A message has a level; it goes to the two built-in sinks (console and log file, each with a
// threshold: a message passes when its level is <= the threshold) and then to every callback of
// the registry, which receives every message whatever its level. LogTime writes the standard
// preamble "[L MM/DD hh:mm:ss] " to the built-in sinks ahead of the text; Log continues a line.
//
// Threads: everything here runs under one recursive log lock, published through
// _norvexLogLock by ThreadSetupSystem (client/SetupSystem.h). Sinks and callbacks are called
// with it held and may log again. Taking the lock while none is published ends the process
// with exit status 10.
#ifndef NORVEX_LOG_SYSLOG_H
#define NORVEX_LOG_SYSLOG_H

#include <stdarg.h>
#include <stdio.h>

#include "norvex/log/Mutex.h"
#include "norvex/support/Types.h"
#include "norvex/util/RefCount.h"

namespace norvex {

enum { LOG_NONE = 0, LOG_CRITICAL, LOG_ERROR, LOG_WARNING, LOG_INFO, LOG_DEBUG, LOG_TRACE, NUM_LOG_LEVELS };

// A log sink. Log gets the message time (seconds since the epoch), its level, a printf-style
// format and its arguments; a sink formats them itself (a fresh copy of the list each call).
class LogCallback : public RefCountable {
public:
   LogCallback() {}
   ~LogCallback() override {}
   virtual void Log(long when, int logLevel, const char * format, va_list argList) = 0;
   virtual void Flush() = 0;
};

// Prints passing messages to standard output, flushing it after each message whose format
// ends with a line end, so that a finished line is never held back; threshold LOG_INFO at first.
class DefaultConsoleLogger : public LogCallback {
public:
   DefaultConsoleLogger() : _consoleLogLevel(LOG_INFO), _writeError(0) {}
   void Log(long when, int logLevel, const char * format, va_list argList) override;
   void Flush() override;

   int _consoleLogLevel;
   int _writeError;  // why its first failed write to standard output failed (errno), or 0

private:
   void NoteWriteError();
};

// Writes passing messages to a file named after the time of the first passing message
// ("MMDDhhmm.log" in the current directory), flushing after each write. Threshold LOG_NONE at
// first. The file, once open, stays open until the process ends; a failed open is retried at
// the next passing message.
class DefaultFileLogger : public LogCallback {
public:
   DefaultFileLogger() : _fileLogLevel(LOG_NONE), _logFile(nullptr) {}
   void Log(long when, int logLevel, const char * format, va_list argList) override;
   void Flush() override;

   int _fileLogLevel;
   FILE * _logFile;
};

// The published log lock, or null. Owned by ThreadSetupSystem.
extern Mutex * _norvexLogLock;

// Takes the log lock: 0, or -1 if the platform lock fails. With no lock published, prints a
// request to create a CompleteSetupSystem and exits with status 10.
status_t LockLog();
// Releases the log lock; only after a LockLog that returned 0.
status_t UnlockLog();

// "None" ... "Trace", or "???" outside 0..6.
const char * GetLogLevelName(int logLevel);
// The level whose keyword ("none" ... "trace") equals the text exactly, or -1.
int ParseLogLevelKeyword(const char * keyword);

int GetFileLogLevel();
int GetConsoleLogLevel();
// Why the console sink's first failed write to standard output failed (an errno value, EIO
// when the C library gave none), or 0. A program that checks ferror(stdout) learns from it the
// cause of a failure that happened while a log line was being written.
int GetConsoleLogWriteError();
// The larger of the two thresholds.
int GetMaxLogLevel();
// Store the threshold as given (any int) and log the change at LOG_INFO. -1 if the lock fails.
status_t SetFileLogLevel(int logLevel);
status_t SetConsoleLogLevel(int logLevel);

// Writes "[L MM/DD hh:mm:ss] " for the level and local time into buf (at least 20 bytes).
void GetStandardLogLinePreamble(char * buf, int logLevel, long when);

// A line with the standard preamble. -1 if the lock cannot be taken.
status_t LogTime(int logLevel, const char * format, ...) __attribute__((format(printf, 2, 3)));
// Text without a preamble, to continue a line. -1 if the lock cannot be taken.
status_t Log(int logLevel, const char * format, ...) __attribute__((format(printf, 2, 3)));
// Flushes every registered callback (not the built-in sinks). -1 if the lock cannot be taken.
status_t LogFlush();

// ---- The callback registry --------------------------------------------------------------
// Registered callbacks receive every message (whatever its level) after the built-in sinks,
// and LogFlush flushes them. The registry holds a counted reference to each: a callback stays
// alive while registered, and leaving the registry may delete it. Handles to the same object
// are one entry. All three take the log lock, so a callback may call them from its own Log or
// Flush; a walk in progress carries on safely.

// Registers the callback (an empty handle is held but never called). 0, or -1 when the
// registry cannot grow or the lock cannot be taken.
status_t PutLogCallback(Ref<LogCallback> callback);

// Unregisters the callback: 0, or -1 if it was not registered or the lock cannot be taken.
status_t RemoveLogCallback(Ref<LogCallback> callback);

// Unregisters every callback: 0, or -1 (nothing changed) if the lock cannot be taken.
status_t ClearLogCallbacks();

// A callback that reassembles the formatted text into whole lines and hands each one, without
// its line end, to LogLine, with the time and level of the call that delivered the line end.
// Pending text (at most 2047 characters) waits for its line end or for Flush. More pending text
// than that ends the process with "LogLineCallback: buffer overflow detected!!!" on standard
// output and exit status 10. Text logged from inside LogLine is not fed back into this callback
// (the other sinks still get it): feeding it back would break the line being handed on and
// could loop for ever; a Flush from inside LogLine is ignored likewise.
// Threads: called only under the log lock, which guards the buffer too.
class LogLineCallback : public LogCallback {
public:
   LogLineCallback();
   ~LogLineCallback() override;

   void Log(long when, int logLevel, const char * format, va_list argList) override;

   // Hands on the pending text, if any, with the time and level of the latest Log call.
   void Flush() override;

protected:
   // One line of text, without its line end; valid only during the call.
   virtual void LogLine(long when, int logLevel, const char * line) = 0;

private:
   LogLineCallback(const LogLineCallback &) = delete;
   LogLineCallback & operator=(const LogLineCallback &) = delete;

   // Calls LogLine with the reentry guard up.
   void HandOn(long when, int logLevel, const char * line);

   enum { LINE_BUFFER_SIZE = 2048 };  // pending text plus its terminator

   long _lastLogWhen;
   int _lastLogLevel;
   char * _writeTo;  // the terminator of the pending text
   char _buf[LINE_BUFFER_SIZE];
   bool _inLogLine;
};

// The out-of-memory report: "ERROR--OUT OF MEMORY!  (location:line)" at LOG_CRITICAL.
// The location is the file's path below the source root without extension, e.g. "util/Queue".
void LogOutOfMemory(const char * location, int line);

// The assertion report: "ASSERTION FAILED: (location:line) message" at LOG_CRITICAL, then the
// debugger hook with "norvex assertion failure". The caller carries on with a safe result.
void LogAssertionFailure(const char * location, int line, const char * message);

// Constructs the logging unit's statics (the callback registry, the console sink, the file
// sink, in that order) before the first object of any translation unit that includes this
// header, and destroys them after the last one. Every unit whose statics log or hold logging
// objects includes this header, so they are built after and destroyed before the logging unit.
class LogStaticsInitializer {
public:
   LogStaticsInitializer();
   ~LogStaticsInitializer();
};
static LogStaticsInitializer _logStaticsInitializer;

// True from the construction of the logging statics until their destruction.
bool LogStaticsAreAlive();

}  // namespace norvex

#define NORVEX_OUT_OF_MEMORY(location) ::norvex::LogOutOfMemory(location, __LINE__)
#define NORVEX_ASSERTION_FAILED(location, message) ::norvex::LogAssertionFailure(location, __LINE__, message)

#endif
