// The step server tests share: a client sends bytes the server must refuse, and a bystander
// connected throughout must still be answered. GoogleTest assertions; tests only.
#ifndef NORVEX_TESTS_SUPPORT_REFUSEDWHILESERVED_H
#define NORVEX_TESTS_SUPPORT_REFUSEDWHILESERVED_H

#include <gtest/gtest.h>

#include <string>

#include "tests/support/ServerHarness.h"

namespace e2e {

// One client sends bytes the server must refuse and must lose its connection for them; then the
// bystander, connected throughout, must still get its answer to pattern. Fatal failures end
// this helper only: call it inside ASSERT_NO_FATAL_FAILURE.
inline void ExpectRefusedWhileBystanderIsServed(
   uint16_t port, TestClient & bystander, const std::string & bytes, const char * what, const std::string & pattern)
{
   TestClient bad;
   ASSERT_TRUE(bad.Connect(port)) << what;
   ASSERT_TRUE(bad.SendRaw(bytes)) << what;
   EXPECT_TRUE(bad.WaitForServerClose()) << what;

   bystander.SendQuery(pattern);
   ASSERT_TRUE(bystander.WaitForSyncReplies(bystander.SyncReplies() + 1)) << what;
}

}  // namespace e2e

#endif
