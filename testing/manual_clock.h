// A clock for tests: it stands still until the test sets or advances it.
//
// Constructing a ManualClock installs it behind syncer::timestamp() and every
// CondVar::WaitFor; destroying it restores the system clock. A timed wait made
// under it ends when the clock is advanced past its deadline (or when it is
// signalled), however much real time passes. The deadline is counted from the
// waiting thread's last reading of the clock, when that is earlier than the
// clock's time at the wait: the time the waiter worked its wait out from.
// Any thread may read or advance it.
//
// Threads the test does not join (the detached worker of an HTTP exchange,
// say) may still read the clock after the test has ended. What they read is
// therefore never freed: a destroyed ManualClock leaves its time behind,
// frozen, and its timed waits turn into waits of real time.
#ifndef TESTING_MANUAL_CLOCK_H_
#define TESTING_MANUAL_CLOCK_H_

#include <chrono>
#include <cstdint>

#include "syncer/core/runtime/time.h"

namespace syncer::testing {

class ManualClock {
 public:
  explicit ManualClock(int64_t now_usec = 0);
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;
  ~ManualClock();

  int64_t Now();

  // Both wake the timed waits that come due.
  void Set(int64_t now_usec);
  void Advance(int64_t usec);

  // Blocks until at least `count` threads are inside a timed wait: lets a test
  // know that a worker has gone to sleep before it advances the clock. False
  // when they are not within `within` of real time, so that a test whose
  // threads never get there fails instead of hanging.
  [[nodiscard]] bool AwaitWaiters(int count, std::chrono::milliseconds within = std::chrono::seconds(30));

 private:
  class Installed;
  Installed* const installed_;  // never freed (see above)
};

}  // namespace syncer::testing

#endif  // TESTING_MANUAL_CLOCK_H_
