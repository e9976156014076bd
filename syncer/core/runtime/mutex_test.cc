#include "syncer/core/runtime/mutex.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "testing/manual_clock.h"

namespace syncer {
namespace {

using std::chrono::milliseconds;

// Raw locking that the thread-safety analysis does not follow: re-entry in one
// function, and a lock taken in one call and let go in another.
void LockTwice(Mutex* mutex) NO_THREAD_SAFETY_ANALYSIS {
  mutex->Lock();
  mutex->Lock();
}
void LockOnce(Mutex* mutex) NO_THREAD_SAFETY_ANALYSIS { mutex->Lock(); }
void UnlockOnce(Mutex* mutex) NO_THREAD_SAFETY_ANALYSIS { mutex->Unlock(); }

TEST(MutexTest, OwnerMayLockAgainAndMustUnlockAsOften) {
  Mutex mutex;
  std::atomic<bool> acquired{false};
  LockTwice(&mutex);
  std::thread other([&] {
    Lock lock(&mutex);
    acquired = true;
  });
  UnlockOnce(&mutex);
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(acquired) << "another thread got the lock while it was held once more";
  UnlockOnce(&mutex);
  other.join();
  EXPECT_TRUE(acquired);
}

TEST(MutexTest, AssertHeldPassesOnlyOnTheHoldingThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Mutex mutex;
  {
    Lock lock(&mutex);
    mutex.AssertHeld();
    LockOnce(&mutex);  // re-entered and left again: still held
    UnlockOnce(&mutex);
    mutex.AssertHeld();
  }
  EXPECT_DEATH(mutex.AssertHeld(), "CHECK failed");

  // Held by another thread is not held by this one.
  std::promise<void> held, done;
  std::thread holder([&] {
    Lock lock(&mutex);
    held.set_value();
    done.get_future().wait();
  });
  held.get_future().wait();
  EXPECT_DEATH(mutex.AssertHeld(), "CHECK failed");
  done.set_value();
  holder.join();
}

TEST(CondVarTest, TimedWaitReturnsWithTheLockHeld) {
  Mutex mutex;
  CondVar cv(&mutex);
  std::atomic<bool> acquired{false};
  mutex.Lock();
  cv.WaitFor(10);
  std::thread other([&] {
    Lock lock(&mutex);
    acquired = true;
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(acquired);
  mutex.Unlock();
  other.join();
  EXPECT_TRUE(acquired);
}

TEST(CondVarTest, SignalWakesAWaiter) {
  Mutex mutex;
  CondVar cv(&mutex);
  bool ready = false;
  std::thread signaller([&] {
    Lock lock(&mutex);
    ready = true;
    cv.Signal();
  });
  {
    Lock lock(&mutex);
    while (!ready) cv.Wait();
  }
  signaller.join();
  EXPECT_TRUE(ready);
}

TEST(CondVarTest, TestClockDecidesWhenTimedWaitsEnd) {
  testing::ManualClock clock(0);
  Mutex mutex;
  CondVar cv(&mutex);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    Lock lock(&mutex);
    const int64_t deadline = timestamp() + 60 * 1000000LL;
    while (timestamp() < deadline) cv.WaitFor(60 * 1000);
    done = true;
  });
  EXPECT_TRUE(clock.AwaitWaiters(1));
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_FALSE(done) << "real time ended a wait on the test clock";
  clock.Advance(30 * 1000000LL);
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_FALSE(done) << "the wait ended before its deadline";
  clock.Advance(30 * 1000000LL);
  waiter.join();
  EXPECT_TRUE(done);
}

// A test that waits for a sleeper that never comes is told so, in real time,
// rather than left waiting for CTest's time-out.
TEST(CondVarTest, AWaitForSleepersOnTheTestClockHasADeadline) {
  testing::ManualClock clock(0);
  EXPECT_FALSE(clock.AwaitWaiters(1, milliseconds(20)));
  Mutex mutex;
  CondVar cv(&mutex);
  bool ready = false;
  std::thread waiter([&] {
    Lock lock(&mutex);
    while (!ready) cv.WaitFor(3600 * 1000);
  });
  EXPECT_TRUE(clock.AwaitWaiters(1));
  EXPECT_FALSE(clock.AwaitWaiters(2, milliseconds(20)));
  {
    Lock lock(&mutex);
    ready = true;
    cv.SignalAll();
  }
  waiter.join();
}

// A waiter reads the clock and works out how long to wait; the test moves
// the clock past that before the wait begins. The wait ends at once: counted
// from the clock's time at the wait it would end a step later, a time the
// test, which moves the clock only to what its sleepers wait for, may never
// come to.
TEST(CondVarTest, AWaitIsCountedFromTheWaitersReadingOfTheTestClock) {
  testing::ManualClock clock(0);
  Mutex mutex;
  CondVar cv(&mutex);
  std::promise<void> read;
  std::promise<void> moved;
  std::promise<void> waited;
  std::thread waiter([&] {
    Lock lock(&mutex);
    // Due one second after the reading, at 1 s.
    EXPECT_EQ(timestamp(), 0);
    read.set_value();
    moved.get_future().wait();
    cv.WaitFor(1000);
    waited.set_value();
  });
  read.get_future().wait();
  clock.Set(60 * 1000000LL);
  moved.set_value();
  EXPECT_EQ(waited.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the wait was pushed out by the clock's step";
  // Releases a waiter that the fault holds.
  clock.Advance(3600 * 1000000LL);
  waiter.join();
}

TEST(CondVarTest, SignalEndsAWaitOnTheTestClock) {
  testing::ManualClock clock(0);
  Mutex mutex;
  CondVar cv(&mutex);
  bool ready = false;
  std::thread waiter([&] {
    Lock lock(&mutex);
    while (!ready) cv.WaitFor(3600 * 1000);
  });
  EXPECT_TRUE(clock.AwaitWaiters(1));
  {
    Lock lock(&mutex);
    ready = true;
    cv.SignalAll();
  }
  waiter.join();
  EXPECT_EQ(timestamp(), 0);
}

// A signal that races the waiter going to sleep, or the end of one of the
// test clock's real-time slices, must still end the wait: the test clock
// never reaches the deadline here, so a lost signal would hang the waiter.
TEST(CondVarTest, ASignalRacingTheSleepIsNotLost) {
  testing::ManualClock clock(0);
  for (int round = 0; round < 50; ++round) {
    Mutex mutex;
    CondVar cv(&mutex);
    std::thread waiter([&] {
      Lock lock(&mutex);
      cv.WaitFor(3600 * 1000);
    });
    EXPECT_TRUE(clock.AwaitWaiters(1));
    // Without the mutex: the waiter may still be on its way to sleep.
    cv.SignalAll();
    waiter.join();
  }
  EXPECT_EQ(timestamp(), 0);
}

}  // namespace
}  // namespace syncer
