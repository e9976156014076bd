#include "testing/manual_clock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

namespace syncer::testing {

namespace {

// What a thread last read from a test clock, and from which.
struct Reading {
  const Clock* clock = nullptr;
  int64_t usec = 0;
};
thread_local Reading last_reading;

}  // namespace

class ManualClock::Installed : public Clock {
 public:
  explicit Installed(int64_t now_usec) : now_(now_usec) {}

  int64_t Now() override {
    std::lock_guard<std::mutex> hold(mutex_);
    last_reading = {this, now_};
    return now_;
  }

  void WaitFor(std::condition_variable_any* cv, WaitLock* lock, int64_t milliseconds,
               const std::atomic<uint64_t>& signals) override {
    // Read with `lock` held, before it is released: a signal given after this
    // moves the count.
    const uint64_t signals_seen = signals.load(std::memory_order_acquire);
    int64_t deadline;
    std::list<Waiter>::iterator self;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (retired_) {
        // The test has gone; whoever still waits here waits as under the
        // system clock.
        cv->wait_for(*lock, std::chrono::milliseconds(milliseconds));
        return;
      }
      // Measured from this thread's last reading of the clock, when that is
      // earlier: every timed wait reads the clock, works out what is left and
      // waits that long, and a test that moves the clock in between must not
      // push the wait's end out by its step. A wait that sleeps past the time
      // it was meant for is one that nothing may ever end, as the test moves
      // the clock only to what the sleepers say they wait for. An earlier end
      // is always allowed: the waiter tests its condition again.
      int64_t from = now_;
      if (last_reading.clock == this && last_reading.usec < from) from = last_reading.usec;
      deadline = from + milliseconds * 1000;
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
      std::lock_guard<std::mutex> hold(mutex_);
      if (retired_ || now_ >= deadline) break;
    }
    {
      std::lock_guard<std::mutex> hold(mutex_);
      waiting_.erase(self);
    }
    waiters_changed_.notify_all();
  }

  void Set(int64_t now_usec) {
    std::lock_guard<std::mutex> hold(mutex_);
    now_ = now_usec;
    WakeDue();
  }

  void Advance(int64_t usec) {
    std::lock_guard<std::mutex> hold(mutex_);
    now_ += usec;
    WakeDue();
  }

  bool AwaitWaiters(int count, std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> hold(mutex_);
    return waiters_changed_.wait_for(hold, within, [&] { return static_cast<int>(waiting_.size()) >= count; });
  }

  // Ends the waits in progress; later ones wait in real time.
  void Retire() {
    std::lock_guard<std::mutex> hold(mutex_);
    retired_ = true;
    for (const Waiter& waiter : waiting_) waiter.cv->notify_all();
  }

 private:
  struct Waiter {
    std::condition_variable_any* cv;
    int64_t deadline;
  };

  // Wakes the waiters whose deadline has come. Call with mutex_ held.
  void WakeDue() {
    for (const Waiter& waiter : waiting_) {
      if (waiter.deadline <= now_) waiter.cv->notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable waiters_changed_;
  int64_t now_;                // guarded by mutex_
  std::list<Waiter> waiting_;  // guarded by mutex_
  bool retired_ = false;       // guarded by mutex_
};

namespace {

// Every clock a test has installed, kept reachable so that leak checks see
// the deliberate keep for what it is.
std::mutex retired_mutex;
std::vector<Clock*>* retired = new std::vector<Clock*>;

}  // namespace

ManualClock::ManualClock(int64_t now_usec) : installed_(new Installed(now_usec)) {
  {
    std::lock_guard<std::mutex> hold(retired_mutex);
    retired->push_back(installed_);
  }
  SetClockForTesting(installed_);
}

ManualClock::~ManualClock() {
  SetClockForTesting(nullptr);
  installed_->Retire();
}

int64_t ManualClock::Now() { return installed_->Now(); }
void ManualClock::Set(int64_t now_usec) { installed_->Set(now_usec); }
void ManualClock::Advance(int64_t usec) { installed_->Advance(usec); }
bool ManualClock::AwaitWaiters(int count, std::chrono::milliseconds within) {
  return installed_->AwaitWaiters(count, within);
}

}  // namespace syncer::testing
