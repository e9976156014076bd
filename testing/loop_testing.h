// Tools for tests of the loops (syncer/app/loops/).
//
// LoopPeer reads a loop's schedule under the loop's own lock and waits, with
// a deadline, for the loop thread to reach a state: asleep between passes
// (with a given next time), or asked to stop. A loop test drives time with
// ManualClock (testing/manual_clock.h) and uses these waits to know where the
// loop thread is before it advances the clock or asserts that no pass runs.
//
// RecordingLoop is a loop whose pass records its start (clock time, and how
// often ResetState had run by then), runs the test's action for that pass on
// the loop thread, and can be held open until the test releases it.
//
// Every wait here ends at a deadline of real time (false then), so a broken
// test fails instead of hanging; none of them sleeps. Any thread may call
// them.
#ifndef TESTING_LOOP_TESTING_H_
#define TESTING_LOOP_TESTING_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "syncer/app/loops/loop.h"

namespace syncer {

struct LoopPeer {
  // The time of the next pass; 0 when none is stored.
  static int64_t ScheduledTime(Loop* loop);
  // Whether the not-before block stands.
  static bool NotBeforeBlocked(Loop* loop);
  // Whether the loop's thread runs (between Start and the end of a Stop).
  static bool Running(Loop* loop);
  // Until the loop thread sleeps between passes: it runs, no pass is in
  // progress and no stop is asked. Past this point only a new time, its
  // stored time coming due or a stop wakes it.
  static bool AwaitAsleep(Loop* loop);
  // The same, and its next pass is due at `usec` (0: none is stored).
  static bool AwaitAsleepUntil(Loop* loop, int64_t usec);
  // Until a Stop waits for the loop thread to leave.
  static bool AwaitStopping(Loop* loop);
};

namespace testing {

class RecordingLoop : public Loop {
 public:
  struct Pass {
    int64_t start_usec;  // syncer::timestamp() as the pass began
    int resets_before;   // ResetState calls made before it
  };
  // Runs inside pass `index` (0 for the first of the loop's life), on the
  // loop thread, before any hold.
  using Action = std::function<void(RecordingLoop* loop, int index)>;

  RecordingLoop() = default;
  // Lets a held pass go and stops the loop.
  ~RecordingLoop() override;

  std::string Name() const override { return "RecordingLoop"; }

  // Call while the loop is stopped.
  void set_action(Action action);
  // While on, every pass waits after its action until ReleasePass.
  void HoldPasses(bool hold);
  // Lets the pass held now (or the next one to be held) end.
  void ReleasePass();

  // Until `count` passes have begun.
  bool AwaitPasses(size_t count);
  // Until a pass is held open.
  bool AwaitHeld();

  std::vector<Pass> passes();
  // Passes that have returned.
  size_t ended();
  int resets();
  // Whether a hold ran out at the deadline instead of being released.
  bool hold_timed_out();

 protected:
  void ExecuteUpdate() override;
  void ResetState() override;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Action action_;                // guarded by mutex_
  bool hold_ = false;            // guarded by mutex_
  bool held_ = false;            // guarded by mutex_; a pass waits for a release
  uint64_t releases_ = 0;        // guarded by mutex_
  bool closing_ = false;         // guarded by mutex_; the destructor runs
  bool hold_timed_out_ = false;  // guarded by mutex_
  std::vector<Pass> passes_;     // guarded by mutex_
  size_t ended_ = 0;             // guarded by mutex_
  int resets_ = 0;               // guarded by mutex_
};

}  // namespace testing
}  // namespace syncer

#endif  // TESTING_LOOP_TESTING_H_
