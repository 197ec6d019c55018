// LogRateLimiter: a budget of log lines per interval for one kind of repeated line.
//
// A server facing a flood (connections refused, sessions dropped by the hundred) must still
// log every event, but its warnings must not flood the console. Each line given to a limiter
// is logged once: at the level asked for while the interval's budget lasts, at LOG_DEBUG
// beyond it. The first line that gets the asked level again tells how many went to the debug
// level meanwhile.
//
// Threads: one thread at a time per limiter (logging itself takes the log lock).
#ifndef NORVEX_SERVER_LOGRATELIMITER_H
#define NORVEX_SERVER_LOGRATELIMITER_H

#include "norvex/support/Types.h"

namespace norvex {

class LogRateLimiter {
public:
   // At most linesPerInterval lines per intervalMicros at the asked level.
   explicit LogRateLimiter(uint32 linesPerInterval = 5, uint64 intervalMicros = 1000000);

   // Logs one line (format without its line end; printf-style) with the standard preamble,
   // at level or, beyond the budget, at LOG_DEBUG. now is on the core's clock.
   void LogLine(uint64 now, int level, const char * format, ...) __attribute__((format(printf, 4, 5)));

   // Lines sent to LOG_DEBUG since the last one logged at its own level.
   uint32 GetNumDemoted() const { return _demoted; }

private:
   uint32 _linesPerInterval;
   uint64 _intervalMicros;
   uint64 _intervalStart;
   uint32 _linesInInterval;
   uint32 _demoted;
};

}  // namespace norvex

#endif
