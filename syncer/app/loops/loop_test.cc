#include "syncer/app/loops/loop.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/loop_testing.h"
#include "testing/manual_clock.h"

namespace syncer {
namespace {

using syncer::testing::ManualClock;
using syncer::testing::RecordingLoop;

constexpr int64_t kStart = 1700000000000000;  // microseconds, in 2023
constexpr int64_t kSecond = 1000000;

class LoopTest : public ::testing::Test {
 protected:
  // Started, with its thread asleep and nothing scheduled.
  void StartAsleep(Loop* loop) {
    loop->Start();
    ASSERT_TRUE(LoopPeer::AwaitAsleepUntil(loop, 0));
  }

  ManualClock clock_{kStart};  // outlives every loop of a test
};

enum class Op { kSchedule, kScheduleAgain, kScheduleAgainNotBefore, kScheduleNow, kClearNotBefore, kAdvance };

struct Step {
  Op op;
  double seconds = 0;  // the delay, or how far kAdvance moves the clock
};

// Takes one step on `loop` from the test's thread.
void Apply(Loop* loop, const Step& step, ManualClock* clock) {
  switch (step.op) {
    case Op::kSchedule:
      loop->Schedule(step.seconds);
      break;
    case Op::kScheduleAgain:
      loop->ScheduleAgain(step.seconds);
      break;
    case Op::kScheduleAgainNotBefore:
      loop->ScheduleAgainNotBefore(step.seconds);
      break;
    case Op::kScheduleNow:
      EXPECT_TRUE(loop->ScheduleNow());
      break;
    case Op::kClearNotBefore:
      loop->ClearNotBefore();
      break;
    case Op::kAdvance:
      clock->Advance(static_cast<int64_t>(step.seconds * kSecond));
      break;
  }
}

struct PrecedenceCase {
  const char* name;
  std::vector<Step> steps;
  // When the next pass is due, in microseconds after kStart; none when unset.
  std::optional<int64_t> due_after_start;
  bool blocked;
};

// Each case runs on a waiting loop that has nothing scheduled; the loop's
// passes schedule nothing, so the first pass shows the stored time.
TEST_F(LoopTest, TheSchedulingOperationsFollowTheirPrecedence) {
  const PrecedenceCase cases[] = {
      {"Schedule(0) runs a pass at once", {{Op::kSchedule, 0}}, 0, false},
      {"a later Schedule leaves the earlier time", {{Op::kSchedule, 5}, {Op::kSchedule, 30}}, 5 * kSecond, false},
      {"an earlier Schedule moves the time", {{Op::kSchedule, 30}, {Op::kSchedule, 5}}, 5 * kSecond, false},
      {"an equal time keeps the first",
       {{Op::kSchedule, 5}, {Op::kAdvance, 1}, {Op::kSchedule, 4}},
       5 * kSecond,
       false},
      {"a time between milliseconds is kept to the microsecond", {{Op::kSchedule, 0.0105}}, 10500, false},
      {"ScheduleAgain follows the same rule",
       {{Op::kScheduleAgain, 30}, {Op::kScheduleAgain, 5}, {Op::kScheduleAgain, 10}},
       5 * kSecond,
       false},
      {"a not-before time replaces an earlier one",
       {{Op::kSchedule, 5}, {Op::kScheduleAgainNotBefore, 60}},
       60 * kSecond,
       true},
      {"a not-before time replaces a later one",
       {{Op::kSchedule, 90}, {Op::kScheduleAgainNotBefore, 60}},
       60 * kSecond,
       true},
      {"the block refuses Schedule and ScheduleAgain",
       {{Op::kScheduleAgainNotBefore, 60}, {Op::kSchedule, 0}, {Op::kScheduleAgain, 0}},
       60 * kSecond,
       true},
      {"a second not-before time replaces the first",
       {{Op::kScheduleAgainNotBefore, 60}, {Op::kScheduleAgainNotBefore, 120}},
       120 * kSecond,
       true},
      {"ScheduleNow passes the block", {{Op::kScheduleAgainNotBefore, 60}, {Op::kScheduleNow}}, 0, true},
      {"ClearNotBefore lets Schedule work again",
       {{Op::kScheduleAgainNotBefore, 60}, {Op::kClearNotBefore}, {Op::kSchedule, 5}},
       5 * kSecond,
       false},
      {"ClearNotBefore stores no time", {{Op::kClearNotBefore}}, std::nullopt, false},
      {"ClearNotBefore keeps the blocked time",
       {{Op::kScheduleAgainNotBefore, 60}, {Op::kClearNotBefore}, {Op::kSchedule, 90}},
       60 * kSecond,
       false},
  };
  for (const PrecedenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.Set(kStart);
    RecordingLoop loop;
    StartAsleep(&loop);
    for (const Step& step : c.steps) Apply(&loop, step, &clock_);
    EXPECT_EQ(LoopPeer::NotBeforeBlocked(&loop), c.blocked);
    if (!c.due_after_start) {
      EXPECT_EQ(LoopPeer::ScheduledTime(&loop), 0);
      EXPECT_TRUE(loop.passes().empty());
      continue;
    }
    const int64_t due = kStart + *c.due_after_start;
    if (due > clock_.Now()) {
      // Not due, so the loop cannot have run it yet.
      EXPECT_EQ(LoopPeer::ScheduledTime(&loop), due);
      EXPECT_TRUE(loop.passes().empty());
      clock_.Set(due);
    }
    ASSERT_TRUE(loop.AwaitPasses(1));
    EXPECT_EQ(loop.passes()[0].start_usec, std::max(due, clock_.Now()));
    ASSERT_TRUE(LoopPeer::AwaitAsleepUntil(&loop, 0));
    EXPECT_EQ(loop.passes().size(), 1u);
  }
}

TEST_F(LoopTest, AFarDelayIsStoredAsTheLastTimeThereIs) {
  RecordingLoop loop;
  StartAsleep(&loop);
  loop.Schedule(1e300);
  EXPECT_EQ(LoopPeer::ScheduledTime(&loop), std::numeric_limits<int64_t>::max());
  loop.ScheduleAgain(std::numeric_limits<double>::infinity());
  EXPECT_EQ(LoopPeer::ScheduledTime(&loop), std::numeric_limits<int64_t>::max());
  // The thread sleeps through it in bounded waits and still takes a nearer
  // time.
  clock_.Advance(400LL * 24 * 3600 * kSecond);
  ASSERT_TRUE(LoopPeer::AwaitAsleep(&loop));
  EXPECT_TRUE(loop.passes().empty());
  loop.Schedule(5);
  clock_.Advance(5 * kSecond);
  ASSERT_TRUE(loop.AwaitPasses(1));
}

// What each operation does while the loop is stopped and while a stop waits
// for a pass: everything is refused, and a wake-up that came during that
// pass goes with it. A refused request is not remembered.
TEST_F(LoopTest, WakeUpsAreRefusedWhileStoppedAndDuringAStop) {
  RecordingLoop loop;
  EXPECT_FALSE(loop.ScheduleNow());
  loop.Schedule(0);
  loop.ScheduleAgain(0);
  loop.ScheduleAgainNotBefore(0);
  EXPECT_EQ(LoopPeer::ScheduledTime(&loop), 0);
  EXPECT_FALSE(LoopPeer::NotBeforeBlocked(&loop));
  StartAsleep(&loop);
  EXPECT_TRUE(loop.passes().empty());

  // During a stop: the stop waits for the held pass, and nothing is stored.
  loop.HoldPasses(true);
  ASSERT_TRUE(loop.ScheduleNow());
  ASSERT_TRUE(loop.AwaitHeld());
  EXPECT_TRUE(loop.ScheduleNow());
  loop.Schedule(0);
  std::thread stopper([&] { loop.Stop(); });
  ASSERT_TRUE(LoopPeer::AwaitStopping(&loop));
  EXPECT_FALSE(loop.ScheduleNow());
  loop.Schedule(0);
  loop.ScheduleAgain(0);
  loop.ScheduleAgainNotBefore(0);
  EXPECT_EQ(LoopPeer::ScheduledTime(&loop), 0);
  EXPECT_FALSE(LoopPeer::NotBeforeBlocked(&loop));
  loop.ReleasePass();
  stopper.join();
  EXPECT_EQ(LoopPeer::ScheduledTime(&loop), 0);

  // Nothing was remembered for the next thread.
  loop.HoldPasses(false);
  StartAsleep(&loop);
  EXPECT_EQ(loop.passes().size(), 1u);
  EXPECT_FALSE(loop.hold_timed_out());
}

struct WakeUpDuringAPassCase {
  const char* name;
  std::vector<Step> before;  // on the waiting loop, before the pass
  std::vector<Step> pass;    // what the pass itself does
  std::vector<Step> during;  // from another thread while the pass runs
  // When the next pass is due, in seconds after kStart; none when unset.
  std::optional<double> due;
  bool blocked;
};

// A wake-up from another thread while a pass runs (a local save asking for
// an upload, an export asking for one at once) takes effect as the pass
// ends, as if it had come just after it: the earlier of its time and the
// pass's own wins, and a not-before block that stands then refuses a
// Schedule, not a ScheduleNow.
TEST_F(LoopTest, AWakeUpDuringAPassTakesEffectWhenThePassEnds) {
  const WakeUpDuringAPassCase cases[] = {
      {"a Schedule", {}, {}, {{Op::kSchedule, 5}}, 5, false},
      {"a ScheduleNow", {}, {}, {{Op::kScheduleNow}}, 0, false},
      {"the earliest of several", {}, {}, {{Op::kSchedule, 30}, {Op::kSchedule, 5}, {Op::kSchedule, 20}}, 5, false},
      {"the pass's own earlier time", {}, {{Op::kScheduleAgain, 10}}, {{Op::kSchedule, 30}}, 10, false},
      {"a wake-up earlier than the pass's time", {}, {{Op::kScheduleAgain, 60}}, {{Op::kSchedule, 5}}, 5, false},
      {"a Schedule against a not-before time the pass sets",
       {},
       {{Op::kScheduleAgainNotBefore, 60}},
       {{Op::kSchedule, 0}},
       60,
       true},
      {"a ScheduleNow against a not-before time the pass sets",
       {},
       {{Op::kScheduleAgainNotBefore, 60}},
       {{Op::kScheduleNow}},
       0,
       true},
      {"a Schedule under a block that stands", {{Op::kScheduleAgainNotBefore, 60}}, {}, {{Op::kSchedule, 5}}, {}, true},
      {"a Schedule after the pass lifted the block",
       {{Op::kScheduleAgainNotBefore, 60}},
       {{Op::kClearNotBefore}},
       {{Op::kSchedule, 5}},
       5,
       false},
  };
  for (const WakeUpDuringAPassCase& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.Set(kStart);
    RecordingLoop loop;
    loop.set_action([&](RecordingLoop* self, int index) {
      if (index != 0) return;
      for (const Step& step : c.pass) Apply(self, step, &clock_);
    });
    loop.HoldPasses(true);
    StartAsleep(&loop);
    for (const Step& step : c.before) Apply(&loop, step, &clock_);
    ASSERT_TRUE(loop.ScheduleNow());
    ASSERT_TRUE(loop.AwaitHeld());
    for (const Step& step : c.during) Apply(&loop, step, &clock_);
    loop.HoldPasses(false);
    loop.ReleasePass();

    if (!c.due) {
      ASSERT_TRUE(LoopPeer::AwaitAsleepUntil(&loop, 0));
      EXPECT_EQ(LoopPeer::NotBeforeBlocked(&loop), c.blocked);
      EXPECT_EQ(loop.passes().size(), 1u);
      continue;
    }
    const int64_t due = kStart + static_cast<int64_t>(*c.due * kSecond);
    if (due > kStart) {
      ASSERT_TRUE(LoopPeer::AwaitAsleepUntil(&loop, due));
      EXPECT_EQ(LoopPeer::NotBeforeBlocked(&loop), c.blocked);
      EXPECT_EQ(loop.passes().size(), 1u);
      clock_.Set(due);
    }
    ASSERT_TRUE(loop.AwaitPasses(2));
    EXPECT_EQ(loop.passes()[1].start_usec, due);
    ASSERT_TRUE(LoopPeer::AwaitAsleep(&loop));
    EXPECT_EQ(LoopPeer::NotBeforeBlocked(&loop), c.blocked);
    EXPECT_FALSE(loop.hold_timed_out());
  }
}

TEST_F(LoopTest, APassThatSchedulesNothingSleepsUntilWoken) {
  RecordingLoop loop;
  StartAsleep(&loop);
  ASSERT_TRUE(loop.ScheduleNow());
  ASSERT_TRUE(loop.AwaitPasses(1));
  ASSERT_TRUE(LoopPeer::AwaitAsleepUntil(&loop, 0));
  // A day goes by without a pass: nothing is stored that could come due.
  clock_.Advance(24 * 3600 * kSecond);
  ASSERT_TRUE(LoopPeer::AwaitAsleepUntil(&loop, 0));
  EXPECT_EQ(loop.passes().size(), 1u);

  ASSERT_TRUE(loop.ScheduleNow());
  ASSERT_TRUE(loop.AwaitPasses(2));
  EXPECT_EQ(loop.passes()[1].start_usec, kStart + 24 * 3600 * kSecond);
}

TEST_F(LoopTest, APassThatSchedulesAgainRunsAgainThatLongAfterTheCall) {
  RecordingLoop loop;
  loop.set_action([this](RecordingLoop* self, int index) {
    if (index != 0) return;
    // The pass takes 2 seconds before it schedules the next one.
    clock_.Advance(2 * kSecond);
    self->ScheduleAgain(10);
  });
  StartAsleep(&loop);
  ASSERT_TRUE(loop.ScheduleNow());
  const int64_t due = kStart + 12 * kSecond;
  ASSERT_TRUE(LoopPeer::AwaitAsleepUntil(&loop, due));
  clock_.Set(due - 1);
  EXPECT_EQ(loop.passes().size(), 1u);
  clock_.Set(due);
  ASSERT_TRUE(loop.AwaitPasses(2));
  EXPECT_EQ(loop.passes()[1].start_usec, due);
}

TEST_F(LoopTest, StopDuringAPassReturnsAfterThePass) {
  RecordingLoop loop;
  loop.HoldPasses(true);
  StartAsleep(&loop);
  ASSERT_TRUE(loop.ScheduleNow());
  ASSERT_TRUE(loop.AwaitHeld());

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    loop.Stop();
    stopped = true;
  });
  ASSERT_TRUE(LoopPeer::AwaitStopping(&loop));
  // The thread is still inside its pass, so Stop cannot have returned.
  EXPECT_FALSE(stopped);
  EXPECT_EQ(loop.ended(), 0u);
  loop.ReleasePass();
  stopper.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(loop.ended(), 1u);
  EXPECT_FALSE(loop.hold_timed_out());
  // Stopped: wake-ups are refused again.
  EXPECT_FALSE(loop.ScheduleNow());
}

TEST_F(LoopTest, StopThenStartRunsResetStateAgain) {
  RecordingLoop loop;
  StartAsleep(&loop);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(loop.ScheduleNow());
    ASSERT_TRUE(loop.AwaitPasses(i + 1));
    ASSERT_TRUE(LoopPeer::AwaitAsleepUntil(&loop, 0));
  }
  loop.Stop();
  EXPECT_EQ(loop.resets(), 1);
  StartAsleep(&loop);
  // Not before the first pass of the thread.
  EXPECT_EQ(loop.resets(), 1);
  ASSERT_TRUE(loop.ScheduleNow());
  ASSERT_TRUE(loop.AwaitPasses(3));
  const std::vector<RecordingLoop::Pass> passes = loop.passes();
  EXPECT_EQ(passes[0].resets_before, 1);
  EXPECT_EQ(passes[1].resets_before, 1);
  EXPECT_EQ(passes[2].resets_before, 2);
}

TEST_F(LoopTest, ATimeStoredBeforeStopRunsAtOnceAfterTheNextStart) {
  RecordingLoop loop;
  StartAsleep(&loop);
  loop.Schedule(30);
  loop.Stop();
  EXPECT_EQ(LoopPeer::ScheduledTime(&loop), kStart + 30 * kSecond);
  clock_.Advance(60 * kSecond);
  loop.Start();
  ASSERT_TRUE(loop.AwaitPasses(1));
  EXPECT_EQ(loop.passes()[0].start_usec, kStart + 60 * kSecond);
}

TEST_F(LoopTest, ATimeAndABlockStoredBeforeStopOutliveIt) {
  RecordingLoop loop;
  StartAsleep(&loop);
  loop.ScheduleAgainNotBefore(60);
  loop.Stop();
  loop.Start();
  ASSERT_TRUE(LoopPeer::AwaitAsleepUntil(&loop, kStart + 60 * kSecond));
  loop.Schedule(0);
  EXPECT_EQ(LoopPeer::ScheduledTime(&loop), kStart + 60 * kSecond);
  EXPECT_TRUE(LoopPeer::NotBeforeBlocked(&loop));
  clock_.Advance(60 * kSecond);
  ASSERT_TRUE(loop.AwaitPasses(1));
  EXPECT_EQ(loop.passes()[0].start_usec, kStart + 60 * kSecond);
}

TEST_F(LoopTest, StartAndStopTwiceAreNoOpsAndEveryStartGetsAFreshThread) {
  RecordingLoop loop;
  loop.Stop();
  for (int i = 0; i < 20; ++i) {
    loop.Start();
    loop.Start();
    ASSERT_TRUE(loop.ScheduleNow());
    ASSERT_TRUE(loop.AwaitPasses(i + 1));
    loop.Stop();
    loop.Stop();
  }
  EXPECT_EQ(loop.resets(), 20);
  EXPECT_EQ(loop.ended(), 20u);
}

// Wake-ups, starts and stops from several threads at once: passes never
// overlap, every pass follows a reset of its thread, and the loop ends
// stopped.
TEST_F(LoopTest, CallsFromManyThreadsAtOnceKeepOnePassAtATime) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  RecordingLoop loop;
  loop.set_action([&](RecordingLoop*, int) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    inside.fetch_sub(1);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&loop, t] {
      for (int i = 0; i < 300; ++i) {
        switch ((i + t) % 5) {
          case 0:
            loop.Start();
            break;
          case 1:
            loop.ScheduleNow();
            break;
          case 2:
            loop.Schedule(0);
            break;
          case 3:
            loop.ClearNotBefore();
            break;
          case 4:
            if (i % 25 == 4) loop.Stop();
            break;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  loop.Stop();
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(loop.ScheduleNow());
  for (const RecordingLoop::Pass& pass : loop.passes()) EXPECT_GE(pass.resets_before, 1);
}

// A Stop may take the lock between a new thread's start and the wake-up of
// the Start that made it, and end that thread before Start sees it run:
// neither call may hang, the ended thread is joined, and the loop starts
// again afterwards.
TEST_F(LoopTest, AStopBetweenAThreadsStartAndItsStartersWakeUpEndsNeitherInAHang) {
  RecordingLoop loop;
  std::atomic<bool> starting{true};
  std::vector<std::thread> stoppers;
  for (int t = 0; t < 3; ++t) {
    stoppers.emplace_back([&] {
      while (starting) loop.Stop();
    });
  }
  for (int i = 0; i < 3000; ++i) loop.Start();
  starting = false;
  for (std::thread& stopper : stoppers) stopper.join();
  loop.Stop();
  loop.Start();
  EXPECT_TRUE(loop.ScheduleNow());
  EXPECT_TRUE(loop.AwaitPasses(1));
  loop.Stop();
}

using LoopDeathTest = LoopTest;

TEST_F(LoopDeathTest, BrokenPreconditionsOfTheCallersAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RecordingLoop loop;
  // Even on a stopped loop, where the call would have no effect.
  EXPECT_DEATH(loop.Schedule(-1), "CHECK failed: seconds >= 0");
  EXPECT_DEATH(loop.ScheduleAgain(std::nan("")), "CHECK failed: seconds >= 0");
  EXPECT_DEATH(loop.ScheduleAgainNotBefore(-0.5), "CHECK failed: seconds >= 0");
  EXPECT_DEATH(loop.Stopping(), "CHECK failed: running_");
  EXPECT_DEATH(
      {
        RecordingLoop self_stopping;
        self_stopping.set_action([](RecordingLoop* self, int) { self->Stop(); });
        self_stopping.Start();
        self_stopping.ScheduleNow();
        self_stopping.AwaitPasses(2);
      },
      "CHECK failed: thread_.get_id\\(\\) != std::this_thread::get_id\\(\\)");
}

}  // namespace
}  // namespace syncer
