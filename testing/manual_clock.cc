#include "testing/manual_clock.h"

#include <chrono>

namespace syncer::testing {

ManualClock::ManualClock(int64_t now_usec) : now_(now_usec) { SetClockForTesting(this); }

ManualClock::~ManualClock() { SetClockForTesting(nullptr); }

int64_t ManualClock::Now() {
  std::lock_guard<std::mutex> hold(mutex_);
  return now_;
}

void ManualClock::WaitFor(std::condition_variable_any* cv, WaitLock* lock, int64_t milliseconds,
                          const std::atomic<uint64_t>& signals) {
  // Read with `lock` held, before it is released: a signal given after this
  // moves the count.
  const uint64_t signals_seen = signals.load(std::memory_order_acquire);
  int64_t deadline;
  std::list<Waiter>::iterator self;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    deadline = now_ + milliseconds * 1000;
    self = waiting_.insert(waiting_.end(), Waiter{cv, deadline});
  }
  waiters_changed_.notify_all();
  // A signal or an Advance ends the wait at once. The short real-time slice
  // covers an Advance that lands between registering and sleeping, whose
  // notification the sleeper would otherwise miss. Whether the wait was
  // signalled is read from the count, not from wait_for's result: a
  // notification that arrives as a slice runs out is reported as a time-out.
  for (;;) {
    cv->wait_for(*lock, std::chrono::milliseconds(5));
    if (signals.load(std::memory_order_acquire) != signals_seen) break;
    if (Now() >= deadline) break;
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    waiting_.erase(self);
  }
  waiters_changed_.notify_all();
}

void ManualClock::Set(int64_t now_usec) {
  std::lock_guard<std::mutex> hold(mutex_);
  now_ = now_usec;
  WakeDue();
}

void ManualClock::Advance(int64_t usec) {
  std::lock_guard<std::mutex> hold(mutex_);
  now_ += usec;
  WakeDue();
}

void ManualClock::WakeDue() {
  for (const Waiter& waiter : waiting_) {
    if (waiter.deadline <= now_) waiter.cv->notify_all();
  }
}

void ManualClock::AwaitWaiters(int count) {
  std::unique_lock<std::mutex> hold(mutex_);
  waiters_changed_.wait(hold, [&] { return static_cast<int>(waiting_.size()) >= count; });
}

}  // namespace syncer::testing
