/*
 * Checks the delay floor and the retry schedule against tables of cases, then the fatal checks on
 * their arguments. Results are compared with exact equality, which works because the expected
 * values are either returned unchanged or exact in binary, such as 13.5 and 20.25.
 */
#include "syncer/app/loops/backoff.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace syncer {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

TEST(ClampServerDelayTest, ADelayFromTheServerNeverFallsBelowTheFloor) {
  struct Case {
    double seconds;
    double minimum;
    double expected;
  };
  const Case cases[] = {
      // The default floor of 1 second.
      {-5, kMinServerDelaySeconds, 1},
      {static_cast<double>(std::numeric_limits<int32_t>::min()), kMinServerDelaySeconds, 1},
      {0, kMinServerDelaySeconds, 1},
      {0.999, kMinServerDelaySeconds, 1},
      {kNaN, kMinServerDelaySeconds, 1},
      {-kInfinity, kMinServerDelaySeconds, 1},
      {1, kMinServerDelaySeconds, 1},
      {1.5, kMinServerDelaySeconds, 1.5},
      {3600, kMinServerDelaySeconds, 3600},
      // Long delays are the server's to choose; the framework holds any.
      {static_cast<double>(std::numeric_limits<int32_t>::max()), kMinServerDelaySeconds, 2147483647.0},
      {kInfinity, kMinServerDelaySeconds, kInfinity},
      // A loop's own minimum.
      {5, 20, 20},
      {kNaN, 20, 20},
      {20, 20, 20},
      {60, 20, 60},
      {0.2, 0.5, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seconds << " with minimum " << c.minimum);
    EXPECT_EQ(ClampServerDelay(c.seconds, c.minimum), c.expected);
  }
  // Leaves the second argument out, unlike the table's calls, so the default floor itself is
  // covered.
  EXPECT_EQ(ClampServerDelay(0), 1);
}

TEST(BackOffTest, EachScheduleGrowsToItsCeilingAndStartsOverAfterReset) {
  struct Case {
    const char* name;
    BackOff::Options options;
    std::vector<double> delays;  // after the first, second, ... failure
  };
  // The options are the initial delay, the multiplier and the ceiling, in that order. With {1, 3,
  // 10} the delays go 1, 3, 9, then min(27, 10) = 10.
  const Case cases[] = {
      {"doubling from 2 to a ceiling of 60", {2, 2, 60}, {2, 4, 8, 16, 32, 60, 60, 60}},
      {"a constant retry", {20, 1, 20}, {20, 20, 20, 20}},
      {"tripling, cut at the ceiling", {1, 3, 10}, {1, 3, 9, 10, 10}},
      {"a ceiling below the first delay caps it", {60, 2, 30}, {30, 30, 30}},
      {"no delay at all", {0, 2, 60}, {0, 0, 0}},
      {"a fractional multiplier", {4, 1.5, 100}, {4, 6, 9, 13.5, 20.25}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackOff backoff(c.options);
    // The second round reuses the same object, so it passes only if Reset brings back the first
    // delay after the schedule has grown.
    for (int round = 0; round < 2; ++round) {
      for (double expected : c.delays) EXPECT_EQ(backoff.NextAttemptDelay(), expected);
      backoff.Reset();
    }
  }
  // Many failures stay at the ceiling, without overflow.
  BackOff backoff({2, 10, 60});
  // Without the cap, 2 * 10^n would exceed the largest double after about 308 steps; here the
  // stored value goes 2, 20, 60 and stays there.
  for (int i = 0; i < 10000; ++i) backoff.NextAttemptDelay();
  EXPECT_EQ(backoff.NextAttemptDelay(), 60);
}

TEST(BackOffDeathTest, OptionsAndFloorsOutsideTheirRangeAreFatal) {
  // This style runs the test binary anew for each death check, so the child does not inherit a
  // forked copy of a multithreaded process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(BackOff({-1, 2, 60}), "CHECK failed");
  EXPECT_DEATH(BackOff({kNaN, 2, 60}), "CHECK failed");
  EXPECT_DEATH(BackOff({1, 0.5, 60}), "CHECK failed");
  EXPECT_DEATH(BackOff({1, kInfinity, 60}), "CHECK failed");
  EXPECT_DEATH(BackOff({1, 2, kNaN}), "CHECK failed");
  EXPECT_DEATH(ClampServerDelay(5, 0), "CHECK failed: minimum_seconds > 0");
  // NaN compares false with 0 and so fails the first check, while infinity passes it and is caught
  // by the second.
  EXPECT_DEATH(ClampServerDelay(5, kNaN), "CHECK failed: minimum_seconds > 0");
  EXPECT_DEATH(ClampServerDelay(5, kInfinity), "CHECK failed: std::isfinite\\(minimum_seconds\\)");
}

}  // namespace
}  // namespace syncer
