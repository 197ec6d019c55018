// Helpers for comparing log output whose preambles carry the current time.
#ifndef NORVEX_TESTS_LOGTEXT_H
#define NORVEX_TESTS_LOGTEXT_H

#include <regex>
#include <string>

namespace testsupport {

// Replaces the time in every standard preamble "[L MM/DD hh:mm:ss] " by "[L] ", so that
// texts can be compared exactly apart from the clock.
inline std::string WithoutPreambleTimes(const std::string & text)
{
   static const std::regex preamble("\\[(.) [0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\] ");
   return std::regex_replace(text, preamble, "[$1] ");
}

}  // namespace testsupport

#endif
