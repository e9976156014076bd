#include "desktop/win/application/crash.h"

#include <csignal>

#include <gtest/gtest.h>

namespace {

TEST(CrashDeathTest, EachWayEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Crash::Abort(), ::testing::KilledBySignal(SIGABRT), "");
  // Under AddressSanitizer the fault is reported and turned into an exit code.
  EXPECT_DEATH(Crash::Segfault(), "");
  EXPECT_DEATH(Crash::CheckFail(), "crash.h:17\\] CHECK failed: false\n");
}

}  // namespace
