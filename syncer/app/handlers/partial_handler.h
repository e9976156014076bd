// syncer::PartialHandler: inbox updates that a caller waits for.
//
// A partial update fetches from the server what changed for the user since
// the last one, in one or more replies, and writes each through the engine's
// network update path. The handler runs each update on a worker thread of its
// own, one per user action id, and lets callers wait, with a time-out, until
// the first reply is written; the worker goes on fetching the rest after its
// waiters have returned. Callers that give the same user action id while an
// update runs (or before its end has been noticed) share that one update.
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
  // no more data, a send fails or Stop asks it to end.
  void Run();
  // Starts Run on the request's own thread; once only.
  void StartWorker();
  // Joins the worker; called once IsDone is true, or after Stop.
  void JoinWorker();

  // Waits at most `timeout` seconds for the first reply to be written. True
  // when it has been and no waiter's time-out, failure or stop has marked
  // the update failed; false at once for a time-out of 0 or less unless the
  // first reply is already written.
  bool Wait(double timeout);
  // Asks the worker to end and waits until it has; wakes the waiters.
  void Stop();
  bool IsDone();

 private:
  // Ends the update: wakes every waiter.
  void Finish();

  Database* const database_;
  ApplicationInterface* const application_;
  Metrics* const metrics_;
  const bool user_initiated_;
  const std::string user_action_id_;
  std::thread worker_;

  Mutex mutex_;
  CondVar cond_{&mutex_};  // signalled when the first reply is written and when the update ends
  bool done_ GUARDED_BY(mutex_) = false;
  bool failed_ GUARDED_BY(mutex_) = false;
  bool stop_ GUARDED_BY(mutex_) = false;
  // 1: waiting for the first reply; 2: the first reply is written and more
  // follow; 3: the last reply is written.
  int state_ GUARDED_BY(mutex_) = 1;
};

class PartialHandler {
 public:
  // All three outlive the handler.
  PartialHandler(Database* database, ApplicationInterface* application, Metrics* metrics);
  PartialHandler(const PartialHandler&) = delete;
  PartialHandler& operator=(const PartialHandler&) = delete;
  // Stops, so that no worker outlives the handler.
  ~PartialHandler();

  // Runs the update of `user_action_id`, or joins the one running, and waits
  // at most `timeout` seconds for its first reply; see
  // PartialHandlerRequest::Wait. False at once, with a warning, while
  // stopped. `status` and the last argument are not used.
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
