#include "syncer/app/updater.h"

#include <memory>
#include <system_error>
#include <utility>

#include "api.pb.h"
#include "syncer.pb.h"
#include "syncer/app/api/api.h"
#include "syncer/app/application.h"
#include "syncer/app/metrics.h"
#include "syncer/app/updater_impl.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/time.h"

namespace syncer {

namespace {

// A fetch that has asked for this many pages and is still told more data
// follows ends its pass there: a server that never stops saying so would
// otherwise keep the thread fetching as fast as it answers.
constexpr int kMaxPagesPerPass = 100;
// After such a pass, the fetch goes on from its stored checkpoint this much
// later, whatever is asked meanwhile.
constexpr int64_t kCutPassPauseUsec = 60 * 1000000LL;

}  // namespace

std::unique_ptr<Updater> Updater::Create(Application* application, Metrics* metrics) {
  return std::make_unique<UpdaterImpl>(application, metrics);
}

UpdaterImpl::UpdaterImpl(Application* application, Metrics* metrics) : application_(application), metrics_(metrics) {}

UpdaterImpl::~UpdaterImpl() {
  {
    Lock lock(&mutex_);
    shutting_down_ = true;
  }
  Pause();
  Lock lock(&mutex_);
  while (resume_waiters_ > 0 || pausing_) cond_.Wait();
}

void UpdaterImpl::WaitUntil(int64_t usec) {
  const double seconds = static_cast<double>(usec - timestamp()) / 1000000.0;
  if (seconds > 0) cond_.WaitFor(static_cast<uint32_t>(seconds * 1000.0));
}

void UpdaterImpl::RetireCurrentThread() {
  const std::thread::id self = std::this_thread::get_id();
  for (auto it = threads_.begin(); it != threads_.end(); ++it) {
    if (it->get_id() == self) {
      ended_.push_back(std::move(*it));
      threads_.erase(it);
      return;
    }
  }
}

void UpdaterImpl::JoinEnded() {
  std::vector<std::thread> ended;
  {
    Lock lock(&mutex_);
    ended.swap(ended_);
  }
  // Each has let go of mutex_ for the last time and only returns.
  for (std::thread& thread : ended) thread.join();
}

void UpdaterImpl::Resume() {
  Lock lock(&mutex_);
  if (!paused_ && !pausing_ && !shutting_down_) return;
  ++resume_waiters_;
  while (pausing_) cond_.Wait();
  if (!shutting_down_) paused_ = false;
  --resume_waiters_;
  cond_.SignalAll();
}

void UpdaterImpl::Pause() {
  {
    Lock lock(&mutex_);
    if (!paused_) {
      pausing_ = true;
      // The update thread may be waiting out the pause after a cut pass.
      cond_.SignalAll();
      while (update_threads_ > 0) cond_.Wait();
      pausing_ = false;
      paused_ = true;
      cond_.SignalAll();
    }
  }
  // Every update thread has ended: none runs once Pause returns.
  JoinEnded();
}

bool UpdaterImpl::Update(const std::map<std::string, std::string>& requests, float timeout_seconds) {
  (void)requests;
  const int64_t deadline =
      static_cast<int64_t>(static_cast<double>(timestamp()) + static_cast<double>(timeout_seconds) * 1000000.0);
  JoinEnded();

  Lock lock(&mutex_);
  if (pausing_ || paused_) return false;
  const int32_t id = next_id_++;
  // One update thread at most: a call made while it fetches (or waits out
  // a cut pass) is served by its next fetch, so however often the host
  // asks, fetches never run side by side.
  if (update_threads_ == 0) {
    try {
      threads_.emplace_back([this] { UpdateThreadMain(); });
    } catch (const std::system_error& e) {
      LOG(ERROR) << "The updater could not start a thread: " << e.what();
      return false;
    }
    ++update_threads_;
  }
  queued_ids_.insert(id);
  waiting_ids_.insert(id);
  // The update thread may be waiting out the pause after a cut pass, which
  // a call that waits for its outcome ends.
  cond_.SignalAll();

  while (!results_.count(id) && timestamp() < deadline) WaitUntil(deadline);

  bool outcome = false;
  auto it = results_.find(id);
  if (it != results_.end()) {
    outcome = it->second;
    results_.erase(it);
  }
  waiting_ids_.erase(id);
  return outcome;
}

void UpdaterImpl::UpdateThreadMain() {
  // The calls the running fetch serves; a cut pass carries them on to the
  // fetch that continues it.
  std::set<int32_t> batch;
  bool continuing = false;
  for (;;) {
    {
      Lock lock(&mutex_);
      if (continuing) {
        // A call made since the cut that waits for its outcome starts the
        // next pass at once: it is answered within its own deadline, and
        // each such call costs at most one pass.
        const int64_t until = timestamp() + kCutPassPauseUsec;
        while (!pausing_ && timestamp() < until && !CallWaitsLocked()) WaitUntil(until);
      }
      batch.merge(queued_ids_);
      queued_ids_.clear();
      if (pausing_ || (batch.empty() && !continuing)) {
        for (int32_t id : batch) {
          if (waiting_ids_.count(id)) results_[id] = false;
        }
        --update_threads_;
        RetireCurrentThread();
        cond_.SignalAll();
        return;
      }
    }

    bool applied = false;
    const FetchEnd end = Fetch(&applied);

    Lock lock(&mutex_);
    continuing = end == FetchEnd::kCut;
    if (!continuing) {
      for (int32_t id : batch) {
        if (waiting_ids_.count(id)) results_[id] = end == FetchEnd::kComplete && applied;
      }
      batch.clear();
    }
    cond_.SignalAll();
  }
}

bool UpdaterImpl::CallWaitsLocked() {
  for (int32_t id : queued_ids_) {
    if (waiting_ids_.count(id)) return true;
  }
  return false;
}

void UpdaterImpl::KeepPage(proto::api::SyncerResponse page) {
  Lock lock(&mutex_);
  kept_page_ = std::make_unique<proto::api::SyncerResponse>(std::move(page));
}

UpdaterImpl::FetchEnd UpdaterImpl::Fetch(bool* applied) {
  *applied = false;
  std::unique_ptr<proto::api::SyncerResponse> kept;
  {
    Lock lock(&mutex_);
    kept = std::move(kept_page_);
  }
  if (kept) {
    // The server went on past this page when it sent it whole: an identical
    // request is answered with the page after it. It is written before
    // anything is asked, or the next page's checkpoint would pass it.
    if (!application_->UpdateFromNetwork(*kept, Source::PARTIAL)) {
      LOG(WARN) << "UPDATER The page kept from an earlier fetch was not applied again; the fetch ends there";
      KeepPage(std::move(*kept));
      metrics_->Record("update_failure");
      return FetchEnd::kFailed;
    }
  }
  // Filled once: every pass of a fetch that the server continues asks again
  // with the same request.
  proto::api::UpdateRequest request;
  // A checkpoint that cannot be read is not a missing one: asking for
  // everything again would be the wrong answer to a failed read.
  if (!application_->database()->FillUpdateRequest(&request)) {
    metrics_->Record("update_failure");
    return FetchEnd::kFailed;
  }
  API* api = application_->api();
  for (int pages = 1;; ++pages) {
    proto::api::SyncerResponse response;
    const bool called =
        request.checkpoint_usec() > 0 ? api->Update(request, &response) : api->ZeroUpdate(request, &response);
    if (!called) {
      metrics_->Record("update_failure");
      return FetchEnd::kFailed;
    }
    {
      Lock lock(&mutex_);
      // A pause waits for this fetch: the reply is not applied now, but
      // kept for the next fetch, since the server has gone on past it.
      if (pausing_) {
        kept_page_ = std::make_unique<proto::api::SyncerResponse>(std::move(response));
        return FetchEnd::kFailed;
      }
    }
    if (!application_->UpdateFromNetwork(response, Source::PARTIAL)) {
      // The page was not stored (a failed write), so its checkpoints did not
      // move, and the next page's would pass it: the fetch ends here. The
      // page came whole and the server has gone on past it, so it is kept
      // and written again first by the next fetch.
      LOG(WARN) << "UPDATER Page " << pages << " of the update was not applied; the fetch ends there and the "
                << "next writes it again first";
      KeepPage(std::move(response));
      metrics_->Record("update_failure");
      return FetchEnd::kFailed;
    }
    if (!response.more_data()) {
      metrics_->Record("update_complete");
      *applied = true;
      return FetchEnd::kComplete;
    }
    if (pages >= kMaxPagesPerPass) {
      LOG(WARN) << "UPDATER The server still has more after " << pages << " pages; the update goes on from its "
                << "checkpoint in " << kCutPassPauseUsec / 1000000 << " s, or at once for a call that waits";
      return FetchEnd::kCut;
    }
  }
}

size_t UpdaterImpl::KeptResultsForTesting() {
  Lock lock(&mutex_);
  return results_.size();
}

bool UpdaterImpl::PausingForTesting() {
  Lock lock(&mutex_);
  return pausing_;
}

size_t UpdaterImpl::ThreadsForTesting() {
  Lock lock(&mutex_);
  return threads_.size() + ended_.size();
}

}  // namespace syncer
