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
// Any thread may call Queue, a work item included.
#ifndef DESKTOP_WIN_APPLICATION_THREADPOOL_H_
#define DESKTOP_WIN_APPLICATION_THREADPOOL_H_

#include <cstddef>
#include <deque>
#include <functional>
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
  void Work();

  const size_t capacity_;
  Mutex mutex_;
  CondVar wake_;  // an item was queued, or the pool is stopping
  std::deque<std::function<void()>> items_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  // Made by the constructor and joined by the destructor; never changed in
  // between.
  std::vector<std::thread> workers_;
};

}  // namespace syncer

#endif  // DESKTOP_WIN_APPLICATION_THREADPOOL_H_
