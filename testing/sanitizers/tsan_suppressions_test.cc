// The TSan suppressions file hides races inside uninstrumented system
// libraries only. This test races on purpose in our own code and expects the
// child process to be reported and stopped, with the suppressions of
// scripts/test.sh in force; outside a ThreadSanitizer build it skips.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SYNCER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define SYNCER_TSAN 1
#endif

namespace {

// Written by two threads without synchronisation; volatile keeps the
// compiler from folding the stores.
volatile int racy_counter = 0;

void RaceOnPurpose() {
  // Neither thread's store happens before the other's: a race whatever the
  // scheduling, so the report does not depend on timing.
  std::thread a([] { racy_counter = racy_counter + 1; });
  std::thread b([] { racy_counter = racy_counter + 1; });
  a.join();
  b.join();
}

TEST(TsanSuppressionsTest, RaceInOurCodeIsStillReported) {
#ifndef SYNCER_TSAN
  GTEST_SKIP() << "not a ThreadSanitizer build";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // TSan exits with 66 after a report, or at once with halt_on_error=1.
  EXPECT_EXIT(RaceOnPurpose(), ::testing::ExitedWithCode(66), "ThreadSanitizer: data race");
#endif
}

}  // namespace
