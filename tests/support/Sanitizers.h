// Which sanitizer a test build runs under, whether memory figures hold, and a skip for the few
// tests that cannot run under one (a limit on the address space, which the sanitizers' shadow memory exceeds; valgrind,
// which cannot run a sanitized program). Header only; any thread.
#ifndef NORVEX_TESTS_SANITIZERS_H
#define NORVEX_TESTS_SANITIZERS_H

#include <gtest/gtest.h>

// gcc names the sanitizer in a macro of its own; clang answers __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define NORVEX_TEST_SANITIZER "AddressSanitizer"
#elif defined(__SANITIZE_THREAD__)
#define NORVEX_TEST_SANITIZER "ThreadSanitizer"
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NORVEX_TEST_SANITIZER "AddressSanitizer"
#elif __has_feature(thread_sanitizer)
#define NORVEX_TEST_SANITIZER "ThreadSanitizer"
#endif
#endif

namespace testsupport {

// The sanitizer this build runs under ("AddressSanitizer", "ThreadSanitizer"), or null.
#ifdef NORVEX_TEST_SANITIZER
constexpr const char * kSanitizer = NORVEX_TEST_SANITIZER;
#else
constexpr const char * kSanitizer = nullptr;
#endif

// Whether a process's resident memory means what the program holds: under a sanitizer it also
// counts the shadow memory and the quarantine of freed blocks, so bounds on it are not checked.
constexpr bool kResidentMemoryIsTheProgramsOwn = (kSanitizer == nullptr);

// Whether this build runs under ThreadSanitizer.
constexpr bool kUnderThreadSanitizer = (kSanitizer != nullptr) && (kSanitizer[0] == 'T');  // "ThreadSanitizer"

}  // namespace testsupport

// Ends the calling test as skipped when condition holds under a sanitizer, with a line naming
// the test, the sanitizer and the reason ("Suite.Test not run under ThreadSanitizer: reason").
#define NORVEX_SKIP_UNDER_SANITIZER_IF(condition, reason)                                                              \
   do {                                                                                                                \
      if ((::testsupport::kSanitizer != nullptr) && (condition))                                                       \
      {                                                                                                                \
         const ::testing::TestInfo * info_ = ::testing::UnitTest::GetInstance()->current_test_info();                  \
         GTEST_SKIP() << info_->test_suite_name() << "." << info_->name() << " not run under "                         \
                      << ::testsupport::kSanitizer << ": " << reason;                                                  \
      }                                                                                                                \
   } while (0)

// Ends the calling test as skipped under any sanitizer.
#define NORVEX_SKIP_UNDER_SANITIZER(reason) NORVEX_SKIP_UNDER_SANITIZER_IF(true, reason)

// Ends the calling test as skipped under ThreadSanitizer only.
#define NORVEX_SKIP_UNDER_THREAD_SANITIZER(reason)                                                                     \
   NORVEX_SKIP_UNDER_SANITIZER_IF(::testsupport::kUnderThreadSanitizer, reason)

#endif
