// Replaces the debugger hook for its lifetime and counts the assertion reports that reach it.
#ifndef NORVEX_TESTS_ASSERTIONRECORDER_H
#define NORVEX_TESTS_ASSERTIONRECORDER_H

#include <string>

#include "norvex/platform/Debugger.h"

namespace testsupport {

class AssertionRecorder {
public:
   AssertionRecorder() : _previous(norvex::SetDebuggerHook(Record))
   {
      Calls() = 0;
      LastMessage().clear();
   }
   ~AssertionRecorder() { norvex::SetDebuggerHook(_previous); }

   int Count() const { return Calls(); }
   const std::string & Message() const { return LastMessage(); }

private:
   static int & Calls()
   {
      static int calls = 0;
      return calls;
   }
   static std::string & LastMessage()
   {
      static std::string m;
      return m;
   }
   static void Record(const char * message)
   {
      Calls()++;
      LastMessage() = message;
   }

   norvex::DebuggerHook _previous;
};

}  // namespace testsupport

#endif
