#include "desktop/win/application/threadpool.h"

#include <utility>

#include "syncer/core/runtime/log.h"

namespace syncer {

ThreadPool::ThreadPool(size_t threads, size_t capacity) : capacity_(capacity), wake_(&mutex_) {
  CHECK(threads > 0 && capacity > 0);
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
}

ThreadPool::~ThreadPool() {
  {
    Lock lock(&mutex_);
    stopping_ = true;
    wake_.SignalAll();
  }
  for (std::thread& worker : workers_) worker.join();
}

bool ThreadPool::Queue(std::function<void()> item) {
  Lock lock(&mutex_);
  if (stopping_ || items_.size() >= capacity_) return false;
  items_.push_back(std::move(item));
  wake_.Signal();
  return true;
}

bool ThreadPool::IsWorkerThread() const {
  const std::thread::id self = std::this_thread::get_id();
  for (const std::thread& worker : workers_) {
    if (worker.get_id() == self) return true;
  }
  return false;
}

void ThreadPool::Work() {
  for (;;) {
    std::function<void()> item;
    {
      Lock lock(&mutex_);
      while (items_.empty() && !stopping_) wake_.Wait();
      // Stopping still drains what was queued: each item decides for itself
      // whether it may still run (the bridge's items refuse after ShutDown).
      if (items_.empty()) return;
      item = std::move(items_.front());
      items_.pop_front();
    }
    item();
  }
}

}  // namespace syncer
