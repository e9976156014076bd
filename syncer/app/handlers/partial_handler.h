// syncer::PartialHandler: inbox updates that a caller waits for.
//
// A partial update fetches from the server what changed for the user since
// the last one, in one or more replies, and writes each through the engine's
// network update path. The handler runs an update on a worker thread of its
// own and lets callers wait, with a time-out, until the first reply is
// written; the worker goes on fetching the rest after its waiters have
// returned. Callers that give the same user action id while an update runs
// (or before its end has been noticed) share that one update.
//
// At most one update fetches at a time: a caller with another user action
// id who comes while one runs joins it instead of starting a fetch beside it,
// and waits for the first reply to a request sent after its call; when the
// server's last page came before that, the worker fetches again from the
// stored checkpoint. A reply that is not written (a failed write) ends the
// update at once: its checkpoints stay before it, and the next update asks
// from there. A pass that has taken 100 pages and is still told more follows
// ends there with a log line; the worker starts the next pass from the
// stored checkpoint 60 s later. Meanwhile a caller who waits has one page
// fetched for it at once, from the stored checkpoint, so that it is answered
// within its own deadline: a server that never stops saying more follows
// costs 100 pages a minute and one page for each caller.
//
// Each caller's answer is its own: true when the reply it waits for was
// written, whatever a caller who gave up before it or a later page did.
//
// Threads: Await is called from any thread but the host's main thread,
// several at once; Start and Stop from the thread that starts and stops the
// engine. Every worker is owned here and joined: once its update has ended,
// by the next caller that leaves Await, and at the latest by Stop and the
// destructor. A worker takes only its own request's lock, never the
// handler's; the handler's lock is taken before a request's. Stop ends every
// update, wakes every waiter (each returns false) and returns only when no
// worker runs and no caller is inside Await; a send in progress ends when the
// API client returns, so the engine stops its client's requests first.
//
// Every wait reads the engine clock (syncer/core/runtime/time.h) and ends at
// the caller's deadline, however often it is woken before.
#ifndef SYNCER_APP_HANDLERS_PARTIAL_HANDLER_H_
#define SYNCER_APP_HANDLERS_PARTIAL_HANDLER_H_

#include <map>
#include <memory>
#include <string>
#include <thread>

#include "handlers.pb.h"
#include "syncer/app/handlers/waited_requests.h"
#include "syncer/core/runtime/mutex.h"
#include "syncer/core/runtime/thread_annotations.h"

namespace syncer {

class ApplicationInterface;
class Database;
class Metrics;

// One update: its worker's state and its waiters' condition. Made and owned
// by the PartialHandler, shared with the callers waiting on it.
class PartialHandlerRequest {
 public:
  PartialHandlerRequest(Database* database, ApplicationInterface* application, Metrics* metrics, bool user_initiated,
                        const std::string& user_action_id);
  PartialHandlerRequest(const PartialHandlerRequest&) = delete;
  PartialHandlerRequest& operator=(const PartialHandlerRequest&) = delete;
  // The worker must have been joined.
  ~PartialHandlerRequest();

  // The worker's body: sends, and writes each reply, until the server has
  // no more data for any waiter, a send fails, a reply is not written or
  // Stop asks it to end.
  void Run();
  // Takes a caller: one of the request's own user action id (`same_action`)
  // waits for the first reply, any other for the first reply to a request
  // sent after now, into `*wanted`. False, for another action, once the
  // worker has ended.
  bool Join(bool same_action, int* wanted);
  // Starts Run on the request's own thread; once only.
  void StartWorker();
  // Joins the worker; called once IsDone is true, or after Stop.
  void JoinWorker();

  // Waits at most `timeout` seconds for the reply to the `wanted`th request
  // (see Join) to be written. True when it has been; false when the worker
  // ended or was stopped first, or at the deadline, and at once for a
  // time-out of 0 or less unless that reply is already written.
  bool Wait(double timeout, int wanted);
  // Asks the worker to end and waits until it has; wakes the waiters.
  void Stop();
  bool IsDone();

 private:
  // Ends the update: wakes every waiter. The worker touches the request for
  // the last time here, in the same hold of the lock in which it decided to
  // end, so that no caller joins an update that has decided to end.
  void FinishLocked() REQUIRES(mutex_);

  Database* const database_;
  ApplicationInterface* const application_;
  Metrics* const metrics_;
  const bool user_initiated_;
  const std::string user_action_id_;
  std::thread worker_;

  Mutex mutex_;
  CondVar cond_{&mutex_};  // signalled when the first reply is written and when the update ends
  bool done_ GUARDED_BY(mutex_) = false;
  bool stop_ GUARDED_BY(mutex_) = false;
  // 1: waiting for the first reply; 2: the first reply is written and more
  // follow; 3: the last reply is written.
  int state_ GUARDED_BY(mutex_) = 1;
  // Requests sent, counted from 1; the number of the last one whose reply
  // was written; the highest number a caller waits for.
  int sends_ GUARDED_BY(mutex_) = 0;
  int written_ GUARDED_BY(mutex_) = 0;
  int wanted_ GUARDED_BY(mutex_) = 0;
  // Callers inside Wait whose reply is not written yet.
  int waiting_ GUARDED_BY(mutex_) = 0;
};

class PartialHandler {
 public:
  // All three outlive the handler.
  PartialHandler(Database* database, ApplicationInterface* application, Metrics* metrics);
  PartialHandler(const PartialHandler&) = delete;
  PartialHandler& operator=(const PartialHandler&) = delete;
  // Stops, so that no worker outlives the handler.
  ~PartialHandler();

  // Runs the update of `user_action_id`, or joins the one running (of that
  // id, else of any), and waits at most `timeout` seconds for the reply it
  // wants; see PartialHandlerRequest::Join and Wait. False at once, with a
  // warning, while stopped. `status` and the last argument are not used.
  bool Await(bool user_initiated, const std::string& user_action_id, proto::handlers::UpdateInbox_Status status,
             double timeout, int unused);

  // Accepts waits again after Stop. Records no "partial_v1_startup" metric of the
  // requests still waiting: Stop leaves none.
  void Start();
  // Refuses new waits, ends every update and waits for it, and waits for the
  // callers still inside Await.
  void Stop();

 private:
  Database* const database_;
  ApplicationInterface* const application_;
  Metrics* const metrics_;

  // By user action id; its lock is the handler's, taken before a request's.
  WaitedRequests<PartialHandlerRequest> requests_;
};

}  // namespace syncer

#endif  // SYNCER_APP_HANDLERS_PARTIAL_HANDLER_H_
