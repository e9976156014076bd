/*
 * Holds server-chosen delays at a floor and produces retry delays, the latter by storing just the
 * next delay to hand out, not a count of failures.
 */
#include "syncer/app/loops/backoff.h"

#include <algorithm>
#include <cmath>

#include "syncer/core/runtime/log.h"

namespace syncer {

double ClampServerDelay(double seconds, double minimum_seconds) {
  CHECK(minimum_seconds > 0);
  CHECK(std::isfinite(minimum_seconds));
  // Written so that NaN, which compares false, takes the floor.
  return seconds >= minimum_seconds ? seconds : minimum_seconds;
}

BackOff::BackOff(const Options& options) : options_(options), next_seconds_(0) {
  CHECK(options.initial_seconds >= 0 && std::isfinite(options.initial_seconds));
  CHECK(options.multiplier >= 1 && std::isfinite(options.multiplier));
  CHECK(options.max_seconds >= 0 && std::isfinite(options.max_seconds));
  Reset();
}

double BackOff::NextAttemptDelay() {
  const double delay = next_seconds_;
  // Capped at each step, so the stored value cannot outgrow the ceiling: with options 2, 2, 60 it
  // goes 2, 4, 8, 16, 32, then min(64, 60) = 60.
  next_seconds_ = std::min(next_seconds_ * options_.multiplier, options_.max_seconds);
  return delay;
}

void BackOff::Reset() { next_seconds_ = std::min(options_.initial_seconds, options_.max_seconds); }

}  // namespace syncer
