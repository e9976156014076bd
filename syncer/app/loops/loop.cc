#include "syncer/app/loops/loop.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/time.h"

namespace syncer {

namespace {

constexpr double kUsecPerSecond = 1000000.0;
// The longest single sleep. A later time is waited for in several, so that no
// wait's deadline overflows the clock's arithmetic.
constexpr int64_t kMaxWaitMilliseconds = 24LL * 60 * 60 * 1000;
// 2^63: the first sum an int64 cannot hold.
constexpr double kBeyondLastTime = 9223372036854775808.0;

// Now plus `seconds`, cut to whole microseconds. A time too far ahead to be
// held is the last one there is: never, in practice.
int64_t TimeAfter(double seconds) {
  const double sum = static_cast<double>(timestamp()) + seconds * kUsecPerSecond;
  if (sum >= kBeyondLastTime) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(sum);
}

}  // namespace

Loop::Loop() = default;

Loop::~Loop() { Stop(); }

void Loop::Start() {
  bool made = false;
  std::string failure;
  {
    Lock lock(&mutex_);
    if (running_ || starting_ || stopping_) return;
    // Every thread that left Run was joined by the Stop that asked it to.
    CHECK(!thread_.joinable());
    starting_ = true;
    const uint64_t starts = thread_starts_;
    try {
      thread_ = std::thread([this] { Run(); });
      made = true;
    } catch (const std::system_error& e) {
      failure = e.what();
    }
    if (made) {
      // Waits for the thread to have begun, not for it to run now: a Stop
      // may take mutex_ between the thread's signal and this wake-up and
      // end the thread, which would leave this wait without an end.
      while (thread_starts_ == starts) started_.Wait();
      // That Stop could not join a thread being started: it is done here.
      if (!running_) thread_.join();
    }
    starting_ = false;
  }
  // Logged without mutex_, which is taken last.
  if (!made) LOG(ERROR) << "LOOP " << Name() << " could not start its thread: " << failure;
}

void Loop::Stop() {
  Lock lock(&mutex_);
  CHECK(thread_.get_id() != std::this_thread::get_id());
  // Asked again on every round: a Start that came in between the thread's
  // leaving and this call's waking has made a new thread, which is stopped
  // too.
  while (running_) {
    stopping_ = true;
    wake_.Signal();
    stopped_.Wait();
  }
  // A thread being started is not stopped (the loop did not run), and one
  // that another Stop has joined is gone.
  if (!starting_ && thread_.joinable()) thread_.join();
  CHECK(!in_loop_);
  stopping_ = false;
}

// The wake-ups below signal the loop thread after letting go of mutex_: a
// thread woken while the caller still holds it would only block on it again.

void Loop::Schedule(double seconds) {
  CHECK(seconds >= 0);
  bool stored;
  {
    Lock lock(&mutex_);
    if (!running_ || stopping_ || !schedule_allowed_) return;
    const int64_t new_time = TimeAfter(seconds);
    if (in_loop_) {
      // Kept for the end of the pass, which has no time stored yet that
      // this could be compared with.
      CHECK(new_time > 0);
      if (woken_for_ == 0 || new_time < woken_for_) woken_for_ = new_time;
      return;
    }
    stored = StoreEarlier(new_time);
  }
  if (stored) wake_.Signal();
}

bool Loop::ScheduleAgain(double seconds) {
  CHECK(seconds >= 0);
  bool stored;
  {
    Lock lock(&mutex_);
    stored = running_ && !stopping_ && schedule_allowed_ && StoreEarlier(TimeAfter(seconds));
  }
  if (stored) wake_.Signal();
  return stored;
}

void Loop::ScheduleAgainNotBefore(double seconds) {
  CHECK(seconds >= 0);
  {
    Lock lock(&mutex_);
    if (!running_ || stopping_) return;
    const int64_t new_time = TimeAfter(seconds);
    CHECK(new_time > 0);
    scheduled_time_ = new_time;
    schedule_allowed_ = false;
  }
  wake_.Signal();
}

bool Loop::ScheduleNow() {
  {
    Lock lock(&mutex_);
    if (!running_ || stopping_) return false;
    if (in_loop_) {
      woken_now_ = true;
      return true;
    }
    const int64_t new_time = timestamp();
    CHECK(new_time > 0);
    scheduled_time_ = new_time;
  }
  wake_.Signal();
  return true;
}

void Loop::ClearNotBefore() {
  Lock lock(&mutex_);
  schedule_allowed_ = true;
}

bool Loop::Stopping() {
  Lock lock(&mutex_);
  CHECK(running_);
  return stopping_;
}

bool Loop::StoreEarlier(int64_t new_time) {
  CHECK(new_time > 0);
  if (scheduled_time_ != 0 && new_time >= scheduled_time_) return false;
  scheduled_time_ = new_time;
  return true;
}

void Loop::TakeWakeUpsOfPass() {
  const int64_t woken_for = woken_for_;
  const bool woken_now = woken_now_;
  woken_for_ = 0;
  woken_now_ = false;
  // A stop asked meanwhile refuses them, as it refuses every call.
  if (stopping_) return;
  if (woken_now) {
    const int64_t new_time = timestamp();
    CHECK(new_time > 0);
    scheduled_time_ = new_time;
    return;
  }
  // A block the pass left standing refuses the Schedule, as it would now.
  if (woken_for != 0 && schedule_allowed_) StoreEarlier(woken_for);
}

bool Loop::WaitUntilDue(int64_t* now) {
  for (;;) {
    if (stopping_) return false;
    *now = timestamp();
    if (scheduled_time_ != 0 && scheduled_time_ <= *now) return true;
    if (scheduled_time_ == 0) {
      wake_.Wait();
    } else {
      // Cut to whole milliseconds: a remainder under one is waited out by
      // waits of 0 that return at once, so the pass never starts early.
      const double remaining = (static_cast<double>(scheduled_time_) - static_cast<double>(*now)) / kUsecPerSecond;
      wake_.WaitFor(std::min(static_cast<int64_t>(remaining * 1000), kMaxWaitMilliseconds));
    }
  }
}

void Loop::Run() {
  mutex_.Lock();
  CHECK(!running_);
  running_ = true;
  ++thread_starts_;
  started_.Signal();
  int passes = 0;
  int64_t now = 0;
  while (WaitUntilDue(&now)) {
    // Checked against the reading that found the time due: the wall clock
    // may have been set back since.
    CHECK(scheduled_time_ != 0);
    CHECK(scheduled_time_ <= now);
    scheduled_time_ = 0;
    in_loop_ = true;
    mutex_.Unlock();
    if (passes == 0) ResetState();
    ++passes;
    ExecuteUpdate();
    mutex_.Lock();
    in_loop_ = false;
    TakeWakeUpsOfPass();
  }
  running_ = false;
  stopped_.SignalAll();
  mutex_.Unlock();
}

}  // namespace syncer
