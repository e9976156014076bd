// syncer::WaitedRequests: the registry of the requests that callers wait on,
// shared by the partial handler and the object loader.
//
// Each request runs on a worker thread of its own and is found by a key (a
// user action id, an object id): a caller that Enters with a key finds the
// running request of that key or starts a new one, waits on it without the
// registry's lock, and Leaves. A request whose worker has ended is dropped,
// and its worker joined, by the next caller that leaves and at the latest by
// Stop. Stop refuses new callers, asks every request to end, waits until no
// caller is between Enter and Leave, and returns with no request left: none
// can be added once the stopped flag is set, since Enter adds only under the
// lock and after reading the flag, and every request it asked to stop has
// ended when its Stop returned.
//
// `Request` has StartWorker (once, from Enter), Stop (asks the worker to end
// and waits until it has), IsDone and JoinWorker (after IsDone or Stop). The
// registry's lock is taken before a request's, never the other way round; a
// worker takes only its own request's lock.
//
// Threads: Enter and Leave from any thread, several at once; Start and Stop
// from the thread that starts and stops the engine. The destructor stops.
#ifndef SYNCER_APP_HANDLERS_WAITED_REQUESTS_H_
#define SYNCER_APP_HANDLERS_WAITED_REQUESTS_H_

#include <map>
#include <memory>
#include <string>

#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/mutex.h"
#include "syncer/core/runtime/thread_annotations.h"

namespace syncer {

template <typename Request>
class WaitedRequests {
 public:
  WaitedRequests() = default;
  WaitedRequests(const WaitedRequests&) = delete;
  WaitedRequests& operator=(const WaitedRequests&) = delete;
  ~WaitedRequests() { Stop(); }

  // The running request of `key`, or a new one made by `make()` and
  // started; null while stopped. A caller given a request must Leave once
  // it has done with it.
  template <typename Make>
  std::shared_ptr<Request> Enter(const std::string& key, Make make) {
    Lock lock(&mutex_);
    if (stopped_) return nullptr;
    ++in_flight_;
    std::shared_ptr<Request>& slot = requests_[key];
    if (!slot) {
      slot = make();
      slot->StartWorker();
    }
    return slot;
  }

  // As Enter, but a caller with a key of its own joins a running request of
  // another key rather than start one beside it: `join(request, same_key)`
  // says whether it takes the caller (always, for its own key's request).
  // So at most one request's worker runs that takes such callers.
  template <typename Make, typename Join>
  std::shared_ptr<Request> EnterOrJoin(const std::string& key, Make make, Join join) {
    Lock lock(&mutex_);
    if (stopped_) return nullptr;
    auto found = requests_.find(key);
    if (found != requests_.end() && join(*found->second, true)) {
      ++in_flight_;
      return found->second;
    }
    for (auto& [other, request] : requests_) {
      if (other != key && join(*request, false)) {
        ++in_flight_;
        return request;
      }
    }
    std::shared_ptr<Request>& slot = requests_[key];
    slot = make();
    slot->StartWorker();
    join(*slot, true);
    ++in_flight_;
    return slot;
  }

  // Ends what Enter began: wakes a waiting Stop and drops the requests whose
  // workers have ended.
  void Leave() {
    Lock lock(&mutex_);
    CHECK(in_flight_ > 0);
    --in_flight_;
    cond_.SignalAll();
    RemoveFinishedRequests();
  }

  // Accepts callers again after Stop.
  void Start() {
    Lock lock(&mutex_);
    stopped_ = false;
  }

  void Stop() {
    Lock lock(&mutex_);
    stopped_ = true;
    for (auto& [key, request] : requests_) request->Stop();
    // The lock is let go only inside this wait, with the flag set: a caller
    // let in now can only leave.
    while (in_flight_ != 0) cond_.Wait();
    RemoveFinishedRequests();
    CHECK(requests_.size() == 0);
  }

 private:
  void RemoveFinishedRequests() REQUIRES(mutex_) {
    for (auto it = requests_.begin(); it != requests_.end();) {
      if (!it->second->IsDone()) {
        ++it;
        continue;
      }
      // Its worker has marked itself done and only returns now.
      it->second->JoinWorker();
      it = requests_.erase(it);
    }
  }

  Mutex mutex_;
  CondVar cond_{&mutex_};  // signalled whenever a caller leaves
  std::map<std::string, std::shared_ptr<Request>> requests_ GUARDED_BY(mutex_);
  // Callers between Enter and Leave.
  int in_flight_ GUARDED_BY(mutex_) = 0;
  bool stopped_ GUARDED_BY(mutex_) = false;
};

}  // namespace syncer

#endif  // SYNCER_APP_HANDLERS_WAITED_REQUESTS_H_
