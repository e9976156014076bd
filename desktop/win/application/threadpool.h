// The host runtime's thread pool, as the bridge uses it: a fixed set of worker
// threads that run queued work items in the order they were queued, several
// at a time.
//
// The queue is bounded: Queue refuses an item when it is full or once the pool
// is stopping, and the caller decides what a refused item means. The pool owns
// its threads; the destructor refuses new items, lets the workers finish every
// item already queued, and joins them. A work item must therefore not wait for
// the pool's own destruction.
//
// A worker with nothing to run waits on a wake-up of its own, and Queue wakes
// the worker that went idle last, outside the lock: none when every worker is
// busy (a busy worker takes the next item itself), and a steady stream of
// calls keeps landing on the same warm thread. A worker that has just finished
// an item first polls its wake-up for a short while, yielding its core, before
// it sleeps: the page's calls come in bursts, and an item that finds its
// worker still polling costs neither a system call nor a scheduler wake-up.
//
// Any thread may call Queue, a work item included.
#ifndef DESKTOP_WIN_APPLICATION_THREADPOOL_H_
#define DESKTOP_WIN_APPLICATION_THREADPOOL_H_

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "syncer/core/runtime/mutex.h"

namespace syncer {

class ThreadPool {
 public:
  // `threads` and `capacity` are at least 1.
  ThreadPool(size_t threads, size_t capacity);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

  // False, and `item` dropped unrun, when `capacity` items wait already or
  // the pool is being destroyed.
  bool Queue(std::function<void()> item);

  // Whether the calling thread is one of this pool's workers.
  bool IsWorkerThread() const;

 private:
  struct Worker {
    // Set, and notified, once for each time another thread took the worker
    // off idle_: that thread owes it exactly that one wake-up. The worker
    // clears it when it wakes.
    std::atomic<bool> woken{false};
    std::thread thread;
  };

  void Work(Worker* self);
  static void Wake(Worker* worker);
  static void AwaitWake(Worker* worker);

  const size_t capacity_;
  Mutex mutex_;
  std::deque<std::function<void()>> items_ GUARDED_BY(mutex_);
  // The workers asleep, or about to sleep, on their wake-up; the one that
  // went idle last is at the back.
  std::vector<Worker*> idle_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  // Made by the constructor and joined by the destructor; never changed in
  // between.
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace syncer

#endif  // DESKTOP_WIN_APPLICATION_THREADPOOL_H_
