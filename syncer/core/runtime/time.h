// The engine's time base: wall-clock microseconds since the Unix epoch.
//
// timestamp() and CondVar::WaitFor read the installed Clock. Production uses the
// system clock; tests install a clock they can set and advance
// (testing/manual_clock.h), which also wakes the timed waits it makes due.
// timestamp() may be called from any thread.
#ifndef SYNCER_CORE_TIME_H_
#define SYNCER_CORE_TIME_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>

namespace syncer {

// Microseconds since 1970-01-01 00:00:00 UTC. Follows the wall clock, so it is
// not monotonic.
int64_t timestamp();

// A system time given as 100-nanosecond units since 1601-01-01 UTC, as
// microseconds since the Unix epoch; sub-microsecond units are cut off.
int64_t FileTimeToTimestamp(uint64_t file_time);

class Clock {
 public:
  // The lock a timed wait releases while it sleeps and holds again when it
  // returns. The clock knows no lock type of its own, so that the locks
  // (syncer/core/runtime/mutex.h) can build their timed wait on it.
  class WaitLock {
   public:
    virtual void lock() = 0;
    virtual void unlock() = 0;

   protected:
    ~WaitLock() = default;
  };

  virtual ~Clock() = default;

  virtual int64_t Now() = 0;

  // With `lock` held: releases it, sleeps on `cv` until signalled or until
  // `milliseconds` have passed on this clock, and returns with it held again.
  // `signals` counts the signals given to `cv`: a wait whose count has moved
  // was signalled, even when the notification itself was lost to a time-out
  // that fired at the same moment. May return early; callers re-test their
  // condition.
  virtual void WaitFor(std::condition_variable_any* cv, WaitLock* lock, int64_t milliseconds,
                       const std::atomic<uint64_t>& signals) = 0;
};

// Replaces the clock behind timestamp() and timed waits; nullptr restores the
// system clock. The caller keeps ownership and keeps the clock alive while
// installed. For tests only.
void SetClockForTesting(Clock* clock);

// The clock currently installed.
Clock* CurrentClock();

}  // namespace syncer

#endif  // SYNCER_CORE_TIME_H_
