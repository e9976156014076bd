/*
 * Checks the 1601-to-1970 conversion by fixed values, the system clock against the standard
 * library, and the swap to a manual clock and back.
 */
#include "syncer/core/runtime/time.h"

#include <chrono>

#include <gtest/gtest.h>

#include "testing/manual_clock.h"

namespace syncer {
namespace {

TEST(TimeTest, FileTimeConversion) {
  struct {
    uint64_t file_time;
    int64_t usec;
  } cases[] = {
      {116444736000000000ULL, 0},                   // 1970-01-01 00:00:00
      {0, -11644473600000000LL},                    // 1601-01-01
      {116444736000000000ULL + 10000009, 1000000},  // 00:00:01.0000009: the 900 ns are cut off
  };
  for (const auto& c : cases) EXPECT_EQ(FileTimeToTimestamp(c.file_time), c.usec) << c.file_time;
}

TEST(TimeTest, SystemClockFollowsTheWallClock) {
  const int64_t wall =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The two readings are taken moments apart, so they may differ by up to a second.
  EXPECT_NEAR(static_cast<double>(timestamp()), static_cast<double>(wall), 1e6);
}

TEST(TimeTest, TestClockStandsStillUntilMoved) {
  {
    testing::ManualClock clock(5000);
    EXPECT_EQ(timestamp(), 5000);
    clock.Advance(250);
    EXPECT_EQ(timestamp(), 5250);
    // Time may also be set backwards, even before the epoch.
    clock.Set(-1);
    EXPECT_EQ(timestamp(), -1);
  }
  // The manual clock's scope has ended, so a present-day value shows the system clock is back.
  EXPECT_GT(timestamp(), 1600000000LL * 1000000);
}

}  // namespace
}  // namespace syncer
