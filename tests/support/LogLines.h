// Collects the lines the log sends, whatever their level, for tests of log output. One thread.
#ifndef NORVEX_TESTS_LOGLINES_H
#define NORVEX_TESTS_LOGLINES_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "norvex/log/SysLog.h"

namespace testsupport {

// Registers itself at construction and keeps each line as "L text" (L the level's letter, as
// in the preamble) until Stop or destruction.
class LogLines {
public:
   LogLines() : _sink(new Sink) { EXPECT_EQ(norvex::B_NO_ERROR, norvex::PutLogCallback(_sink)); }
   ~LogLines() { Stop(); }
   void Stop() { (void) norvex::RemoveLogCallback(_sink); }
   size_t Count(const std::string & part) const
   {
      size_t n = 0;
      for (const auto & l : Sink::Of(_sink).lines) n += (l.find(part) != std::string::npos) ? 1 : 0;
      return n;
   }

private:
   struct Sink : public norvex::LogLineCallback {
      static const Sink & Of(const norvex::Ref<norvex::LogCallback> & r) { return *static_cast<const Sink *>(r()); }
      void LogLine(long, int level, const char * line) override
      {
         lines.push_back(std::string(1, "NCEWIDT"[level % 7]) + " " + line);
      }
      std::vector<std::string> lines;
   };
   norvex::Ref<norvex::LogCallback> _sink;
};

}  // namespace testsupport

#endif
