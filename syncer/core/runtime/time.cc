/*
 * Reads the time through an atomically swappable clock, the system clock unless a test installs
 * another.
 */
#include "syncer/core/runtime/time.h"

#include <atomic>
#include <chrono>

#include "platform/system_time.h"

namespace syncer {

namespace {

// Microseconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochInFileTimeMicros = 11644473600000000LL;

class SystemClock : public Clock {
 public:
  int64_t Now() override { return FileTimeToTimestamp(platform::GetSystemTimeAsFileTime()); }

  void WaitFor(std::condition_variable_any* cv, WaitLock* lock, int64_t milliseconds,
               const std::atomic<uint64_t>&) override {
    // Waiting on the lock itself makes the condition variable call its unlock and lock. The signal
    // count goes unused here.
    cv->wait_for(*lock, std::chrono::milliseconds(milliseconds));
  }
};

SystemClock system_clock;
std::atomic<Clock*> installed_clock{&system_clock};

}  // namespace

int64_t FileTimeToTimestamp(uint64_t file_time) {
  // Dividing first, while unsigned, brings any input within int64_t range: 116444736000000000
  // becomes 11644473600000000, and the subtraction leaves 0.
  return static_cast<int64_t>(file_time / 10) - kUnixEpochInFileTimeMicros;
}

int64_t timestamp() { return CurrentClock()->Now(); }

void SetClockForTesting(Clock* clock) {
  installed_clock.store(clock != nullptr ? clock : &system_clock, std::memory_order_release);
}

Clock* CurrentClock() { return installed_clock.load(std::memory_order_acquire); }

}  // namespace syncer
