// A counter that calls in flight raise and lower, and that one owner closes
// and waits on: the bridge's count of page calls in flight.
//
// It starts at 1, the owner's own share. TryAdd raises the count unless it has
// reached zero; Signal lowers it; Wait blocks until it is zero. Once zero, the
// count stays zero: every later TryAdd fails. Any thread; Wait may be called
// by several threads.
#ifndef DESKTOP_WIN_APPLICATION_COUNTDOWNEVENT_H_
#define DESKTOP_WIN_APPLICATION_COUNTDOWNEVENT_H_

#include <cstdint>

#include "syncer/core/runtime/mutex.h"

namespace syncer {

class CountdownEvent {
 public:
  explicit CountdownEvent(int64_t initial = 1) : zero_(&mutex_), count_(initial) {}
  CountdownEvent(const CountdownEvent&) = delete;
  CountdownEvent& operator=(const CountdownEvent&) = delete;

  // Raises the count by one; false, with nothing changed, once it is zero.
  bool TryAdd() {
    Lock lock(&mutex_);
    if (count_ == 0) return false;
    ++count_;
    return true;
  }
  // Lowers the count by one; false, with nothing changed, when it is zero
  // already.
  bool Signal() {
    Lock lock(&mutex_);
    if (count_ == 0) return false;
    if (--count_ == 0) zero_.SignalAll();
    return true;
  }
  void Wait() {
    Lock lock(&mutex_);
    while (count_ != 0) zero_.Wait();
  }
  int64_t count() {
    Lock lock(&mutex_);
    return count_;
  }

 private:
  Mutex mutex_;
  CondVar zero_;  // the count reached zero
  int64_t count_ GUARDED_BY(mutex_);
};

}  // namespace syncer

#endif  // DESKTOP_WIN_APPLICATION_COUNTDOWNEVENT_H_
