#include "syncer/core/runtime/mutex.h"

#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/time.h"

namespace syncer {

namespace {

constexpr int kSpinCount = 1024;

// What the clock releases and retakes around a timed wait: the CondVar's
// Mutex, one level of it.
class MutexWaitLock final : public Clock::WaitLock {
 public:
  explicit MutexWaitLock(Mutex* mutex) : mutex_(mutex) {}

  void lock() override ACQUIRE(mutex_) { mutex_->Lock(); }
  void unlock() override RELEASE(mutex_) { mutex_->Unlock(); }

 private:
  Mutex* const mutex_;
};

}  // namespace

Mutex::Mutex() : section_(kSpinCount) {}

void Mutex::AssertHeld() const { CHECK(owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()); }

void CondVar::WaitFor(int64_t milliseconds) {
  MutexWaitLock lock(mutex_);
  CurrentClock()->WaitFor(&cv_, &lock, milliseconds, signals_);
}

}  // namespace syncer
