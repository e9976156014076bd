// syncer::UpdaterImpl: the updater of the sync engine (see updater.h).
//
// Fetches run on one update thread at a time: a fetch sends "update" ("zero-
// update" while the database holds no update checkpoint), applies every reply
// through Application::UpdateFromNetwork and asks again while the server says
// more data follows. Every Update call made while the thread fetches is
// served by its next fetch, which starts once the running one has ended, so a
// burst of calls costs one fetch and fetches never run side by side.
//
// A fetch ends, false for its callers, at the first reply that is not
// applied (a failed write): the checkpoints stay before it. The server keeps
// a continuation per request and answers an identical request with the page
// after the last it sent whole, so the page is kept and the next fetch
// writes it again before it asks anything; so is a page that came while a
// pause waited for the fetch. (A kept page lives in memory only: an updater
// made anew asks from the stored checkpoint, which a server that keeps its
// continuation across a restart of the client answers with the page after.)
// A fetch that has taken 100 pages and is still told more follows ends its
// pass with a log line; the same thread goes on from the stored checkpoint
// 60 s later, or at once for a call made meanwhile that waits for its
// outcome, and its callers get the outcome of the fetch that reaches the
// server's last page, or time out. A server that never stops saying more
// follows thus costs 100 pages a minute and a pass for each waiting call.
//
// Threads: any thread may call Update, Resume and Pause, Update from several
// at once. mutex_ guards every field and is never held while the server, the
// database, the application or the metrics queue is called; every wait is on
// cond_ (timed waits on the engine clock) and every change a waiter waits for
// is followed by a wake of all. The updater owns its threads: one that has
// ended is joined by the next Update call or by Pause, and Pause (which the
// destructor runs) returns only once every update thread has been joined. A
// caller whose time-out passed leaves no result behind.
#ifndef SYNCER_APP_UPDATER_IMPL_H_
#define SYNCER_APP_UPDATER_IMPL_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "syncer/app/updater.h"
#include "syncer/core/runtime/mutex.h"
#include "syncer/core/runtime/thread_annotations.h"

namespace proto::api {
class SyncerResponse;
}  // namespace proto::api

namespace syncer {

class Application;
class Metrics;

class UpdaterImpl : public Updater {
 public:
  // Both must outlive the updater.
  UpdaterImpl(Application* application, Metrics* metrics);
  ~UpdaterImpl() override;

  void Resume() override;
  void Pause() override;
  bool Update(const std::map<std::string, std::string>& requests, float timeout_seconds) override;

  // Tests: results kept for callers, update threads not yet joined, and
  // whether a pause waits for the update threads.
  size_t KeptResultsForTesting();
  size_t ThreadsForTesting();
  bool PausingForTesting();

 private:
  enum class FetchEnd {
    kComplete,  // the server's last page came; `*applied` says whether it went in
    kFailed,    // a call failed, a page was not applied, or a pause came
    kCut,       // the page bound was reached with more to come
  };
  // The body of the update thread: fetches while calls are queued or a cut
  // pass is to be continued.
  void UpdateThreadMain();
  // One fetch, its pages included, without mutex_.
  FetchEnd Fetch(bool* applied);
  // Waits on cond_ until `usec` on the engine clock, or a wake.
  void WaitUntil(int64_t usec) REQUIRES(mutex_);
  // The calling update thread has ended its work: its handle moves to the
  // threads to join.
  void RetireCurrentThread() REQUIRES(mutex_);
  // Joins the update threads that have ended, outside mutex_.
  void JoinEnded();
  // A call queued since the running fetch took its batch still waits for
  // its outcome.
  bool CallWaitsLocked() REQUIRES(mutex_);
  // Keeps a page received whole and not applied, for the next fetch.
  void KeepPage(proto::api::SyncerResponse page);

  Mutex mutex_;
  CondVar cond_{&mutex_};

  Application* const application_;
  Metrics* const metrics_;

  int32_t resume_waiters_ GUARDED_BY(mutex_) = 0;    // Resume calls waiting for a pause to end
  bool pausing_ GUARDED_BY(mutex_) = false;          // a pause waits for the update threads
  bool paused_ GUARDED_BY(mutex_) = false;           // Update refuses
  bool shutting_down_ GUARDED_BY(mutex_) = false;    // the destructor runs; Resume leaves it paused
  std::set<int32_t> queued_ids_ GUARDED_BY(mutex_);  // calls no update thread has taken yet
  int32_t update_threads_ GUARDED_BY(mutex_) = 0;    // threads started and not ended: 0 or 1
  int32_t next_id_ GUARDED_BY(mutex_) = 0;
  // Calls still waiting for their outcome; a thread writes results only for
  // these, so a caller that gave up leaves nothing behind.
  std::set<int32_t> waiting_ids_ GUARDED_BY(mutex_);
  std::map<int32_t, bool> results_ GUARDED_BY(mutex_);
  // Update threads that run, and those that have ended and are to be joined.
  std::list<std::thread> threads_ GUARDED_BY(mutex_);
  std::vector<std::thread> ended_ GUARDED_BY(mutex_);
  // A page received whole and not applied; the next fetch writes it first.
  std::unique_ptr<proto::api::SyncerResponse> kept_page_ GUARDED_BY(mutex_);
};

}  // namespace syncer

#endif  // SYNCER_APP_UPDATER_IMPL_H_
