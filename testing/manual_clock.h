// A clock for tests: it stands still until the test sets or advances it.
//
// Constructing a ManualClock installs it behind syncer::timestamp() and every
// CondVar::WaitFor; destroying it restores the system clock. A timed wait made
// under it ends when the clock is advanced past its deadline (or when it is
// signalled), however much real time passes. Any thread may read or advance it.
#ifndef TESTING_MANUAL_CLOCK_H_
#define TESTING_MANUAL_CLOCK_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

#include "syncer/core/time.h"

namespace syncer::testing {

class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t now_usec = 0);
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;
  ~ManualClock() override;

  int64_t Now() override;
  void WaitFor(std::condition_variable_any* cv, WaitLock* lock, int64_t milliseconds,
               const std::atomic<uint64_t>& signals) override;

  // Both wake the timed waits that come due.
  void Set(int64_t now_usec);
  void Advance(int64_t usec);

  // Blocks until at least `count` threads are inside a timed wait: lets a test
  // know that a worker has gone to sleep before it advances the clock.
  void AwaitWaiters(int count);

 private:
  std::mutex mutex_;
  std::condition_variable waiters_changed_;
  int64_t now_;  // guarded by mutex_
  struct Waiter {
    std::condition_variable_any* cv;
    int64_t deadline;
  };
  // Wakes the waiters whose deadline has come. Call with mutex_ held.
  void WakeDue();

  std::list<Waiter> waiting_;  // guarded by mutex_
};

}  // namespace syncer::testing

#endif  // TESTING_MANUAL_CLOCK_H_
