// The engine's locks.
//
// Mutex is re-entrant: the thread that holds it may lock it again and must
// unlock it as many times. A contending thread spins 1024 rounds before it
// blocks. Lock holds a Mutex for one scope on one thread. CondVar lets a thread
// sleep, with its Mutex released, until another thread signals a change made
// under that Mutex. Wait and WaitFor may return without a signal, so callers
// wait in a loop that re-tests their condition; a CondVar waiter must hold its
// Mutex exactly once, since only one level is released while it sleeps.
//
// Both carry Clang's thread-safety attributes (thread_annotations.h): Mutex is
// a capability, Lock a scoped one. The analysis sees each function on its own,
// so a re-entrant Lock is simply a Lock; where code runs with a Mutex held but
// cannot show it (a callback made under the lock), AssertHeld checks that the
// calling thread holds it and tells the analysis so.
#ifndef SYNCER_CORE_MUTEX_H_
#define SYNCER_CORE_MUTEX_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <thread>

#include "platform/critical_section.h"
#include "syncer/core/runtime/thread_annotations.h"

namespace syncer {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  // Must not be held.
  ~Mutex() = default;

  void Lock() ACQUIRE() {
    section_.Enter();
    if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void Unlock() RELEASE() {
    if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
    section_.Leave();
  }

  // Stops the process unless the calling thread holds the Mutex.
  void AssertHeld() const ASSERT_CAPABILITY(this);

  // The standard BasicLockable names, so that a condition variable can
  // release and retake the Mutex.
  void lock() ACQUIRE() { Lock(); }
  void unlock() RELEASE() { Unlock(); }

 private:
  platform::CriticalSection section_;
  // The holder, and how many times it holds the Mutex; depth_ is touched only
  // by the holder, owner_ read by any thread. A thread reads its own id there
  // only while it holds the Mutex.
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;
};

class SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(Mutex* mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_->Lock(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() RELEASE() { mutex_->Unlock(); }

 private:
  Mutex* const mutex_;
};

class CondVar {
 public:
  explicit CondVar(Mutex* mutex) : mutex_(mutex) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Both are called with the Mutex held and return with it held.
  void Wait() { cv_.wait(*mutex_); }
  // Returns at the latest once `milliseconds` have passed on the installed
  // clock (syncer/core/runtime/time.h).
  void WaitFor(int64_t milliseconds);

  void Signal() {
    signals_.fetch_add(1, std::memory_order_release);
    cv_.notify_one();
  }
  void SignalAll() {
    signals_.fetch_add(1, std::memory_order_release);
    cv_.notify_all();
  }

 private:
  std::condition_variable_any cv_;
  std::atomic<uint64_t> signals_{0};
  Mutex* const mutex_;
};

}  // namespace syncer

#endif  // SYNCER_CORE_MUTEX_H_
