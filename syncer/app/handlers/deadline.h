// Waits that end at a caller's deadline on the engine clock.
//
// A caller that waits "at most N seconds" for a condition may be woken many
// times before it holds (another stage reached, a spurious wake-up): each
// sleep must then last only the time left, never the whole N again. The
// waiters loop as
//
//   const int64_t deadline = DeadlineAfter(timeout);
//   while (!condition) {
//     const int64_t left = MillisecondsLeft(deadline);
//     if (left == 0) break;
//     cond_.WaitFor(left);
//   }
//
// Stateless; any thread. Internal to the handlers.
#ifndef SYNCER_APP_HANDLERS_DEADLINE_H_
#define SYNCER_APP_HANDLERS_DEADLINE_H_

#include <algorithm>
#include <cstdint>

#include "syncer/core/runtime/time.h"

namespace syncer {

// The engine-clock time `seconds` from now; a time-out of 0 or less (or not
// a number) is now, and one beyond a year is a year.
inline int64_t DeadlineAfter(double seconds) {
  constexpr double kMaxSeconds = 365.0 * 24 * 3600;
  const int64_t now = timestamp();
  if (!(seconds > 0)) return now;
  return now + static_cast<int64_t>(std::min(seconds, kMaxSeconds) * 1000000);
}

// The milliseconds from now to `deadline`, rounded up; 0 once it is reached.
inline int64_t MillisecondsLeft(int64_t deadline) {
  const int64_t left = deadline - timestamp();
  return left <= 0 ? 0 : (left + 999) / 1000;
}

}  // namespace syncer

#endif  // SYNCER_APP_HANDLERS_DEADLINE_H_
