/*
 * Formats each line into a bounded buffer, then picks its level from the lines already logged at
 * their own level in the current interval. The demoted count outlives the interval, so the next
 * line within budget can report it.
 */
#include "norvex/server/LogRateLimiter.h"

#include <stdarg.h>
#include <stdio.h>

#include "norvex/log/SysLog.h"

namespace norvex {

LogRateLimiter::LogRateLimiter(uint32 linesPerInterval, uint64 intervalMicros)
   : _linesPerInterval(linesPerInterval), _intervalMicros(intervalMicros), _intervalStart(0), _linesInInterval(0),
     _demoted(0)
{}

void LogRateLimiter::LogLine(uint64 now, int level, const char * format, ...)
{
   // An interval begins with its first line, not on a fixed grid: with the defaults, a line at
   // 700,000 opens one lasting until 1,700,000. A clock reading before the start opens a new one
   // too.
   if ((_linesInInterval == 0) || (now - _intervalStart >= _intervalMicros) || (now < _intervalStart))
   {
      _intervalStart = now;
      _linesInInterval = 0;
   }
   const bool withinBudget = (_linesInInterval < _linesPerInterval);

   char text[512];
   va_list args;
   va_start(args, format);
   (void) vsnprintf(text, sizeof(text), format, args);  // a longer line is cut, never overrun
   va_end(args);

   if (!withinBudget)
   {
      _demoted++;
      LogTime(LOG_DEBUG, "%s\n", text);
      return;
   }
   _linesInInterval++;
   if (_demoted > 0)
   {
      LogTime(level, "%s (and %lu more like it, logged at debug level)\n", text, (unsigned long) _demoted);
      _demoted = 0;
   }
   else LogTime(level, "%s\n", text);
}

}  // namespace norvex
