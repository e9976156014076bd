// The base of every background loop of the sync engine.
//
// A Loop owns one thread. The thread sleeps until the scheduled time, runs one
// pass of the loop's work (ExecuteUpdate) and sleeps again. A pass chooses the
// time of the next pass itself, with ScheduleAgain, or ScheduleAgainNotBefore
// for a back-off; other threads wake a loop by giving it an earlier time
// (Schedule, ScheduleNow). A pass that schedules nothing leaves the loop
// asleep until another thread wakes it. Times are microseconds of the engine
// clock (syncer::timestamp()); delays are seconds.
//
// The scheduling operations and their precedence:
//   Schedule(s)        only while running and not stopping, and not blocked:
//                      stores now + s when nothing is stored or the new time
//                      is strictly earlier; during a pass, at the pass's end.
//   ScheduleAgain(s)   the same, but at once also during a pass.
//   ScheduleAgainNotBefore(s)
//                      while running and not stopping, also during a pass and
//                      when blocked: stores now + s, earlier or later than the
//                      stored time, and blocks Schedule and ScheduleAgain.
//   ScheduleNow()      while running and not stopping, also when blocked:
//                      stores now (during a pass, at the pass's end); false
//                      when it did nothing.
//   ClearNotBefore()   lifts the block, at any time.
// A wake-up from another thread (Schedule, ScheduleNow) that arrives while
// a pass runs is remembered and takes effect when the pass ends, as if it
// had come just after it: the earlier of its time and the one the pass
// stored wins, and a Schedule is refused when the pass leaves the not-before
// block standing. Dropped, it would leave an edit saved meanwhile, or an
// upload asked for ahead of an export, to whatever later time the pass chose.
// A stop asked during the pass drops it. Any other call that takes no effect
// is not remembered. A negative or NaN delay is a fatal error of the caller
// even when the call would take no effect; delays that a server chose go
// through ClampServerDelay (syncer/app/loops/backoff.h) first.
//
// Stop keeps the stored time and the block: after the next Start the loop
// runs at that time, at once when it has passed. ResetState runs before the
// first pass of every thread.
//
// Threads: Start, Stop, Schedule, ScheduleNow and ClearNotBefore may be called
// from any thread, Stop from any but the loop's own (a fatal error: it would
// wait for itself). ScheduleAgain, ScheduleAgainNotBefore and Stopping are
// meant for the pass, but are safe anywhere while the loop runs; Stopping on a
// loop that does not run is fatal. ExecuteUpdate and ResetState run on the
// loop thread without mutex_. The operations take mutex_ last and call only
// the clock (and, in Start, the thread's creation) under it, so callers may
// hold their own locks while they schedule a loop. A wake-up signals the loop
// thread just after mutex_ is let go, so no call may race the loop's
// destruction.
//
// Lifetime: Stop joins the thread, and so does the destructor, but a
// subclass's members are gone before the base destructor runs; a subclass
// whose pass uses its members calls Stop in its own destructor, and the owner
// stops every loop, and ends every call into it, before it deletes it.
#ifndef SYNCER_APP_LOOPS_LOOP_H_
#define SYNCER_APP_LOOPS_LOOP_H_

#include <cstdint>
#include <string>
#include <thread>

#include "syncer/core/runtime/mutex.h"
#include "syncer/core/runtime/thread_annotations.h"

namespace syncer {

class Loop {
 public:
  Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  // Stops the loop (see Lifetime above).
  virtual ~Loop();

 protected:
  // One pass of the loop's work, on the loop thread.
  virtual void ExecuteUpdate() = 0;
  // Runs on the loop thread before the first pass of every thread start.
  virtual void ResetState() {}

 public:
  // The class name, for log lines.
  virtual std::string Name() const = 0;

  // Starts the thread unless the loop runs, is being started or is being
  // stopped; returns once the thread runs. A thread that cannot be made is
  // logged and leaves the loop stopped.
  void Start();
  // Asks the thread to leave, lets a pass in progress finish, joins the
  // thread and makes the loop startable again. No effect on a loop that does
  // not run.
  void Stop();

  void Schedule(double seconds);
  // True when it stored the time. A pass that has stored no time yet is
  // refused only while the loop is stopping or the not-before block stands.
  bool ScheduleAgain(double seconds);
  void ScheduleAgainNotBefore(double seconds);
  bool ScheduleNow();
  void ClearNotBefore();

  // Inside a pass: whether Stop is waiting for it to end.
  bool Stopping();

 private:
  friend struct LoopPeer;  // tests

  // The loop thread's body.
  void Run();
  // Returns with mutex_ held once the stored time is due (true, with the clock
  // reading that found it due in `*now`) or a stop is asked (false). Call
  // with mutex_ held.
  bool WaitUntilDue(int64_t* now) REQUIRES(mutex_);
  // Stores `new_time` when nothing is stored or it is strictly earlier; true
  // when it did. Call with mutex_ held.
  bool StoreEarlier(int64_t new_time) REQUIRES(mutex_);
  // At the end of a pass: takes the wake-ups that came during it, as they
  // would be taken now. Call with mutex_ held.
  void TakeWakeUpsOfPass() REQUIRES(mutex_);

  Mutex mutex_;
  CondVar started_{&mutex_};  // signalled once the thread has set running_
  CondVar wake_{&mutex_};     // signalled when a time is stored or a stop asked
  CondVar stopped_{&mutex_};  // signalled to all when the thread leaves Run

  bool running_ GUARDED_BY(mutex_) = false;          // the thread is inside Run
  uint64_t thread_starts_ GUARDED_BY(mutex_) = 0;    // threads that have entered Run
  bool starting_ GUARDED_BY(mutex_) = false;         // Start waits for a new thread
  bool stopping_ GUARDED_BY(mutex_) = false;         // Stop waits for the thread to leave
  bool in_loop_ GUARDED_BY(mutex_) = false;          // a pass runs
  int64_t scheduled_time_ GUARDED_BY(mutex_) = 0;    // the next pass; 0: none
  bool schedule_allowed_ GUARDED_BY(mutex_) = true;  // false: the not-before block stands
  // The wake-ups that came during the pass in progress, for its end: the
  // earliest time a Schedule asked for (0: none), and whether a ScheduleNow
  // came.
  int64_t woken_for_ GUARDED_BY(mutex_) = 0;
  bool woken_now_ GUARDED_BY(mutex_) = false;
  std::thread thread_ GUARDED_BY(mutex_);  // joined by Stop
};

}  // namespace syncer

#endif  // SYNCER_APP_LOOPS_LOOP_H_
