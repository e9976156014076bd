// The host runtime's stand-ins: the thread pool, the count of calls in
// flight and the main-thread marker.
#include "desktop/win/application/threadpool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/win/application/countdownevent.h"
#include "desktop/win/application/mainthread.h"

namespace syncer {
namespace {

constexpr auto kDeadline = std::chrono::seconds(30);

// A gate that work items wait at until the test opens it.
class Gate {
 public:
  void Arrive() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    ASSERT_TRUE(changed_.wait_for(lock, kDeadline, [this] { return open_; })) << "the gate was never opened";
  }
  bool AwaitArrivals(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return arrived_ >= count; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;  // guarded by mutex_
  bool open_ = false;
};

TEST(ThreadPoolTest, RunsItemsOnSeveralWorkersAtOnce) {
  Gate gate;
  std::atomic<int> on_workers{0};
  {
    ThreadPool pool(4, 16);
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(pool.Queue([&] {
        if (pool.IsWorkerThread()) ++on_workers;
        gate.Arrive();
      }));
    }
    // All four wait at the gate together: each runs on a worker of its own.
    EXPECT_TRUE(gate.AwaitArrivals(4));
    EXPECT_FALSE(pool.IsWorkerThread());
    gate.Open();
  }
  EXPECT_EQ(on_workers, 4);
}

TEST(ThreadPoolTest, RefusesItemsBeyondItsCapacity) {
  Gate gate;
  std::atomic<int> ran{0};
  {
    ThreadPool pool(1, 2);
    ASSERT_TRUE(pool.Queue([&] {
      gate.Arrive();
      ++ran;
    }));
    ASSERT_TRUE(gate.AwaitArrivals(1));  // the worker is busy; the queue is empty
    EXPECT_TRUE(pool.Queue([&] { ++ran; }));
    EXPECT_TRUE(pool.Queue([&] { ++ran; }));
    EXPECT_FALSE(pool.Queue([&] { ran += 100; }));
    gate.Open();
  }
  EXPECT_EQ(ran, 3);
}

TEST(ThreadPoolTest, DestructionRunsWhatWasQueuedAndJoins) {
  Gate gate;
  std::vector<int> order;
  std::mutex order_mutex;
  {
    ThreadPool pool(1, 8);
    ASSERT_TRUE(pool.Queue([&] { gate.Arrive(); }));
    ASSERT_TRUE(gate.AwaitArrivals(1));
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(pool.Queue([&, i] {
        std::lock_guard<std::mutex> lock(order_mutex);
        order.push_back(i);
      }));
    }
    gate.Open();
  }
  // Queued order, one worker: every item ran before the destructor returned.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Calls that follow each other's answers, from several threads at once and
// from inside items: each item is queued while the workers are going idle,
// polling or asleep, and a wake-up lost on any of those roads leaves a caller
// waiting past its deadline.
TEST(ThreadPoolTest, WakesAnIdleWorkerForEveryItemQueuedAfterTheLastAnswer) {
  constexpr int kCallers = 3;
  constexpr int kRounds = 300;
  ThreadPool pool(2, 8);
  std::mutex mutex;
  std::condition_variable answered;
  int answers[kCallers] = {};  // guarded by mutex
  auto answer = [&](int caller) {
    std::lock_guard<std::mutex> lock(mutex);
    ++answers[caller];
    answered.notify_all();
  };
  std::vector<std::thread> callers;
  std::atomic<int> missed{0};
  for (int caller = 0; caller < kCallers; ++caller) {
    callers.emplace_back([&, caller] {
      for (int round = 0; round < kRounds; ++round) {
        // Odd rounds answer from a second item that the first one queues.
        const bool ok = round % 2 == 0 ? pool.Queue([&, caller] { answer(caller); }) : pool.Queue([&, caller] {
          if (!pool.Queue([&, caller] { answer(caller); })) ++missed;
        });
        if (!ok) ++missed;
        std::unique_lock<std::mutex> lock(mutex);
        if (!answered.wait_for(lock, kDeadline, [&] { return answers[caller] > round; })) {
          ++missed;
          return;
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(missed, 0);
  for (int caller = 0; caller < kCallers; ++caller) EXPECT_EQ(answers[caller], kRounds) << "caller " << caller;
}
TEST(CountdownEventTest, CountsCallsAndStaysClosedAtZero) {
  CountdownEvent count;
  EXPECT_EQ(count.count(), 1);
  EXPECT_TRUE(count.TryAdd());
  EXPECT_TRUE(count.TryAdd());
  EXPECT_EQ(count.count(), 3);
  EXPECT_TRUE(count.Signal());
  EXPECT_TRUE(count.Signal());
  EXPECT_TRUE(count.Signal());
  EXPECT_EQ(count.count(), 0);
  // Closed for good: no call gets in, and the count never goes below zero.
  EXPECT_FALSE(count.TryAdd());
  EXPECT_FALSE(count.Signal());
  EXPECT_EQ(count.count(), 0);
  count.Wait();
}

TEST(CountdownEventTest, WaitReturnsOnlyOnceTheLastCallEnded) {
  CountdownEvent count;
  ASSERT_TRUE(count.TryAdd());
  std::atomic<bool> call_ended{false};
  std::atomic<bool> waited{false};
  ASSERT_TRUE(count.Signal());  // the owner's share: the call in flight remains
  std::thread waiter([&] {
    count.Wait();
    waited = true;
    EXPECT_TRUE(call_ended) << "Wait returned while a call was in flight";
  });
  EXPECT_FALSE(waited);
  call_ended = true;
  ASSERT_TRUE(count.Signal());
  waiter.join();
  EXPECT_TRUE(waited);
}

TEST(MainThreadTest, OnlyTheMarkedThreadIsTheMainThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each death test starts a fresh process, so the marker is not yet set; the
  // marker is set only in those processes, never in this one, where other
  // suites of this binary set it once for themselves.
  EXPECT_DEATH(IsMainThread(), "CHECK failed: main_thread_");
  EXPECT_DEATH(
      {
        SetMainThread();
        SetMainThread();
      },
      "CHECK failed: !once");
  EXPECT_EXIT(
      {
        SetMainThread();
        const bool on_main = IsMainThread();
        bool on_pool = true;
        {
          ThreadPool pool(1, 1);
          if (!pool.Queue([&] { on_pool = IsMainThread(); })) std::_Exit(2);
        }
        bool on_thread = true;
        std::thread([&] { on_thread = IsMainThread(); }).join();
        std::_Exit(on_main && !on_pool && !on_thread ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace syncer
