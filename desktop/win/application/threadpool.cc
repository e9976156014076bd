#include "desktop/win/application/threadpool.h"

#include <utility>

#include "syncer/core/runtime/log.h"

namespace syncer {

namespace {

// How many times an idle worker polls its wake-up, yielding between polls,
// before it sleeps. A poll with a yield costs well under a microsecond, so
// this covers the round trip of a host that answers a call and sends the next
// one, and no more.
constexpr int kPollsBeforeSleep = 64;

}  // namespace

ThreadPool::ThreadPool(size_t threads, size_t capacity) : capacity_(capacity) {
  CHECK(threads > 0 && capacity > 0);
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
  // Started only once every Worker exists: IsWorkerThread reads the list.
  for (const std::unique_ptr<Worker>& worker : workers_) {
    Worker* self = worker.get();
    self->thread = std::thread([this, self] { Work(self); });
  }
}

ThreadPool::~ThreadPool() {
  std::vector<Worker*> sleeping;
  {
    Lock lock(&mutex_);
    stopping_ = true;
    sleeping.swap(idle_);
  }
  for (Worker* worker : sleeping) Wake(worker);
  for (const std::unique_ptr<Worker>& worker : workers_) worker->thread.join();
}

bool ThreadPool::Queue(std::function<void()> item) {
  Worker* sleeper = nullptr;
  {
    Lock lock(&mutex_);
    if (stopping_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    if (!idle_.empty()) {
      sleeper = idle_.back();
      idle_.pop_back();
    }
  }
  // Outside the lock, so that the worker does not wake only to wait for it.
  if (sleeper) Wake(sleeper);
  return true;
}

void ThreadPool::Wake(Worker* worker) {
  worker->woken.store(true, std::memory_order_release);
  // A system call only when the worker is asleep on it.
  worker->woken.notify_one();
}

void ThreadPool::AwaitWake(Worker* worker) {
  for (int i = 0; i < kPollsBeforeSleep && !worker->woken.load(std::memory_order_acquire); ++i) {
    std::this_thread::yield();
  }
  worker->woken.wait(false, std::memory_order_acquire);
  worker->woken.store(false, std::memory_order_relaxed);
}

bool ThreadPool::IsWorkerThread() const {
  const std::thread::id self = std::this_thread::get_id();
  for (const std::unique_ptr<Worker>& worker : workers_) {
    if (worker->thread.get_id() == self) return true;
  }
  return false;
}

void ThreadPool::Work(Worker* self) {
  for (;;) {
    std::function<void()> item;
    {
      Lock lock(&mutex_);
      if (!items_.empty()) {
        item = std::move(items_.front());
        items_.pop_front();
      } else if (stopping_) {
        // Stopping still drains what was queued: each item decides for
        // itself whether it may still run (the bridge's items refuse after
        // ShutDown).
        return;
      } else {
        idle_.push_back(self);
      }
    }
    if (item) {
      item();
    } else {
      AwaitWake(self);
    }
  }
}

}  // namespace syncer
