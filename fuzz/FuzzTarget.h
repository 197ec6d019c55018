// What every fuzz target shares: the process set-up a program of the framework needs before
// anything logs, and standard output sent to /dev/null (the code under test may print; the
// fuzzer reports on standard error). Include once per target, then define the entry point with
// NORVEX_FUZZ_TARGET(check).
#ifndef NORVEX_FUZZ_FUZZTARGET_H
#define NORVEX_FUZZ_FUZZTARGET_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <new>

#include "norvex/system/SetupSystem.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
   // Lives to the end of the process, as main's set-up object would.
   static norvex::CompleteSetupSystem * setup = new (std::nothrow) norvex::CompleteSetupSystem;
   if (setup == nullptr) abort();
   if (freopen("/dev/null", "w", stdout) == nullptr) abort();
   return 0;
}

// A check that fails is a finding: abort, so the fuzzer keeps the input.
#define NORVEX_FUZZ_TARGET(check)                                                                                      \
   extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)                                            \
   {                                                                                                                   \
      if ((check) (data, size) == fuzzcheck::OUTCOME_BROKEN) abort();                                                  \
      return 0;                                                                                                        \
   }

#endif
