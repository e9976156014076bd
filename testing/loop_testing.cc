#include "testing/loop_testing.h"

#include <chrono>
#include <thread>
#include <utility>

#include "syncer/core/runtime/time.h"

namespace syncer {

namespace {

// Long enough for any honest wait of a test, short enough that a broken one
// fails well inside the test runner's time-out.
constexpr auto kDeadline = std::chrono::seconds(60);

// Tests `condition` until it holds or the deadline passes. The states waited
// for here are a few instructions away from where the loop thread is when the
// test asks, and the loop offers no signal for them, so this retries, yielding.
template <typename Condition>
bool Await(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace

int64_t LoopPeer::ScheduledTime(Loop* loop) {
  Lock lock(&loop->mutex_);
  return loop->scheduled_time_;
}

bool LoopPeer::NotBeforeBlocked(Loop* loop) {
  Lock lock(&loop->mutex_);
  return !loop->schedule_allowed_;
}

bool LoopPeer::Running(Loop* loop) {
  Lock lock(&loop->mutex_);
  return loop->running_;
}

bool LoopPeer::AwaitAsleep(Loop* loop) {
  // With mutex_ taken here, a running thread outside a pass is inside its
  // wait: that is the only place where it lets go of mutex_.
  return Await([loop] {
    Lock lock(&loop->mutex_);
    return loop->running_ && !loop->in_loop_ && !loop->stopping_;
  });
}

bool LoopPeer::AwaitAsleepUntil(Loop* loop, int64_t usec) {
  return Await([loop, usec] {
    Lock lock(&loop->mutex_);
    return loop->running_ && !loop->in_loop_ && !loop->stopping_ && loop->scheduled_time_ == usec;
  });
}

bool LoopPeer::AwaitStopping(Loop* loop) {
  return Await([loop] {
    Lock lock(&loop->mutex_);
    return loop->stopping_;
  });
}

namespace testing {

RecordingLoop::~RecordingLoop() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  Stop();
}

void RecordingLoop::set_action(Action action) {
  std::lock_guard<std::mutex> hold(mutex_);
  action_ = std::move(action);
}

void RecordingLoop::HoldPasses(bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = hold;
}

void RecordingLoop::ReleasePass() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ++releases_;
  }
  changed_.notify_all();
}

bool RecordingLoop::AwaitPasses(size_t count) {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, kDeadline, [&] { return passes_.size() >= count; });
}

bool RecordingLoop::AwaitHeld() {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, kDeadline, [&] { return held_; });
}

std::vector<RecordingLoop::Pass> RecordingLoop::passes() {
  std::lock_guard<std::mutex> hold(mutex_);
  return passes_;
}

size_t RecordingLoop::ended() {
  std::lock_guard<std::mutex> hold(mutex_);
  return ended_;
}

int RecordingLoop::resets() {
  std::lock_guard<std::mutex> hold(mutex_);
  return resets_;
}

bool RecordingLoop::hold_timed_out() {
  std::lock_guard<std::mutex> hold(mutex_);
  return hold_timed_out_;
}

void RecordingLoop::ResetState() {
  std::lock_guard<std::mutex> hold(mutex_);
  ++resets_;
}

void RecordingLoop::ExecuteUpdate() {
  Action action;
  int index;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    index = static_cast<int>(passes_.size());
    passes_.push_back({timestamp(), resets_});
    action = action_;
  }
  changed_.notify_all();
  if (action) action(this, index);

  std::unique_lock<std::mutex> hold(mutex_);
  if (hold_ && !closing_) {
    held_ = true;
    changed_.notify_all();
    if (!changed_.wait_for(hold, kDeadline, [&] { return releases_ > 0 || closing_; })) hold_timed_out_ = true;
    if (releases_ > 0) --releases_;
    held_ = false;
  }
  ++ended_;
  changed_.notify_all();
}

}  // namespace testing
}  // namespace syncer
