// syncer::ObjectLoader: single objects loaded from the server while a caller
// waits for a stage of the load.
//
// When the page opens an object the store does not hold yet, the loader
// loads it with the "load-object" endpoint on a worker thread of its own, one
// worker per object id, writes every reply through the engine's network
// update path, and lets callers wait, with a time-out, until the load has
// reached the stage they ask for (1 started, 2 a first reply written with more
// to follow, 3 the last reply written). The worker goes on until the server
// has sent everything, also after its waiters have returned; a retryable
// server error is retried once, at once. A reply that is not written (a
// failed write) ends the load failed: the next page's checkpoints and
// receipts would pass it. A pass that has taken 100 pages and is still told
// more follow ends there with a log line, and the load goes on from the
// stored receipt 60 s later, so that a server that never stops saying more
// follows costs 100 pages a minute.
//
// Threads: Await is called from the host's pool threads, several at once;
// Start and Stop from the thread that starts and stops the engine. Every
// worker is owned here and joined: once its load has ended, by the next
// caller that leaves Await, and at the latest by Stop and the destructor. A
// worker takes only its own request's lock; the loader's lock is taken
// before a request's. Stop ends every load, wakes every waiter (each returns
// false) and returns only when no worker runs and no caller is inside Await;
// a send in progress ends when the API client returns, so the engine stops
// its client's requests first.
//
// Every wait reads the engine clock and ends at the caller's deadline,
// however often it is woken before (a stage reached short of the one it
// waits for, say).
#ifndef SYNCER_APP_HANDLERS_OBJECT_LOADER_H_
#define SYNCER_APP_HANDLERS_OBJECT_LOADER_H_

#include <map>
#include <memory>
#include <string>
#include <thread>

#include "handlers.pb.h"
#include "syncer/app/handlers/waited_requests.h"
#include "syncer/core/runtime/mutex.h"
#include "syncer/core/runtime/thread_annotations.h"
#include "syncer/core/store/changes.h"

namespace syncer {

class ApplicationInterface;
class Database;
class Metrics;

// One load: its worker's state and its waiters' condition. Made and owned by
// the ObjectLoader, shared with the callers waiting on it.
class ObjectLoaderRequest {
 public:
  ObjectLoaderRequest(Database* database, ApplicationInterface* application, Metrics* metrics,
                      const std::string& user_action_id, const std::string& id, const std::string& secret_path);
  ObjectLoaderRequest(const ObjectLoaderRequest&) = delete;
  ObjectLoaderRequest& operator=(const ObjectLoaderRequest&) = delete;
  // The worker must have been joined.
  ~ObjectLoaderRequest();

  // The worker's body: one exchange after the other until the last reply is
  // written, a send fails, a reply is not written, the server refuses for
  // good, a retryable error comes a second time or Stop asks it to end.
  void Run();
  // Starts Run on the request's own thread; once only.
  void StartWorker();
  // Joins the worker; called once IsDone is true, or after Stop.
  void JoinWorker();

  // Waits at most `timeout` seconds until the load reaches `stage`. True
  // when it has and nothing has marked the load failed.
  bool Wait(double timeout, int stage);
  // What the load has produced so far: the latest reply's id and
  // request_access (or the final error's message), and the changes of the
  // latest written reply.
  void CopyResult(proto::handlers::LoadObject_Response* response, Changes* changes);
  // Asks the worker to end and waits until it has; wakes the waiters.
  void Stop();
  bool IsDone();

 private:
  void Finish();

  Database* const database_;
  ApplicationInterface* const application_;
  Metrics* const metrics_;
  const std::string user_action_id_;
  const std::string id_;
  const std::string secret_path_;
  const int max_retries_ = 1;
  std::thread worker_;

  Mutex mutex_;
  CondVar cond_{&mutex_};  // signalled when stage 2 is reached and when the load ends
  int retries_ GUARDED_BY(mutex_) = 0;
  bool done_ GUARDED_BY(mutex_) = false;
  bool failed_ GUARDED_BY(mutex_) = false;
  bool stop_ GUARDED_BY(mutex_) = false;
  int stage_ GUARDED_BY(mutex_) = 1;
  proto::handlers::LoadObject_Response response_ GUARDED_BY(mutex_);
  // The changes of the latest written reply; null before the first.
  std::unique_ptr<Changes> changes_ GUARDED_BY(mutex_);
};

class ObjectLoader {
 public:
  // All three outlive the loader.
  ObjectLoader(Database* database, ApplicationInterface* application, Metrics* metrics);
  ObjectLoader(const ObjectLoader&) = delete;
  ObjectLoader& operator=(const ObjectLoader&) = delete;
  // Stops, so that no worker outlives the loader.
  ~ObjectLoader();

  // Runs the load of `id`, or joins the one running (whose user action id
  // and secret path stay the first caller's), waits at most `timeout`
  // seconds until it reaches `stage`, and then, when both are given, copies
  // what it has produced into `response` and `changes`. True when the stage
  // was reached and the load is not marked failed; false at once while
  // stopped. The last argument is not used.
  bool Await(const std::string& user_action_id, const std::string& id, const std::string& secret_path,
             proto::handlers::LoadObject_Stage stage, proto::handlers::LoadObject_Response* response, Changes* changes,
             double timeout, int unused);

  // Accepts waits again after Stop. Records no "load_object_startup" metric of the
  // requests still waiting: Stop leaves none.
  void Start();
  // Refuses new waits, ends every load and waits for it, and waits for the
  // callers still inside Await.
  void Stop();

 private:
  Database* const database_;
  ApplicationInterface* const application_;
  Metrics* const metrics_;

  // By object id; its lock is the loader's, taken before a request's.
  WaitedRequests<ObjectLoaderRequest> requests_;
};

}  // namespace syncer

#endif  // SYNCER_APP_HANDLERS_OBJECT_LOADER_H_
