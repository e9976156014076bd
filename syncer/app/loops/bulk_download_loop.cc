#include "syncer/app/loops/bulk_download_loop.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api.pb.h"
#include "syncer/app/api/api.h"
#include "syncer/app/api/api_windows_http.h"
#include "syncer/app/delegate.h"
#include "syncer/app/loops/checksum_loop.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/changes.h"

namespace syncer {

BulkDownloadLoop::BulkDownloadLoop(API* api, Database* database, Delegate* delegate, ChecksumLoop* checksum_loop)
    : api_(api), database_(database), delegate_(delegate), checksum_loop_(checksum_loop) {
  // What an earlier run was announced and did not get to.
  std::vector<std::string> recorded;
  database_->ReadPendingBulkPayloads(&recorded);
  Lock lock(&mutex_);
  QueueLocked(recorded);
}

void BulkDownloadLoop::QueueLocked(const std::vector<std::string>& recorded) {
  for (const std::string& url : recorded) {
    if (urls_.count(url)) continue;
    if (queue_.size() >= kMaxQueuedUrls) {
      left_out_ = true;
      return;
    }
    urls_.insert(url);
    queue_.push_back(url);
    ++added_;
  }
}

// The pass uses the members, which go before the base destructor runs.
BulkDownloadLoop::~BulkDownloadLoop() { Stop(); }

size_t BulkDownloadLoop::QueuedUrls() {
  Lock lock(&mutex_);
  return queue_.size() + (left_out_ ? 1 : 0);
}

size_t BulkDownloadLoop::AddedUrls() {
  Lock lock(&mutex_);
  return added_;
}

void BulkDownloadLoop::AddUrl(const std::string& url) {
  bool full = false;
  {
    Lock lock(&mutex_);
    if (urls_.count(url)) return;
    full = queue_.size() >= kMaxQueuedUrls;
    if (full) {
      left_out_ = true;
    } else {
      urls_.insert(url);
      queue_.push_back(url);
      ++added_;
    }
  }
  if (full) {
    // The database recorded it with the response that announced it.
    LOG(WARN) << "BULK Not queueing an announced payload yet: " << kMaxQueuedUrls
              << " are queued already; it is queued from the record once they are in";
    return;
  }
  ScheduleNow();
}

void BulkDownloadLoop::ExecuteUpdate() {
  bool refill = false;
  {
    Lock lock(&mutex_);
    refill = queue_.empty() && left_out_;
  }
  if (refill) {
    std::vector<std::string> recorded;
    if (!database_->ReadPendingBulkPayloads(&recorded)) {
      // They are still recorded: looked for again after a pause.
      LOG(ERROR) << "BULK Could not read the announced payloads left out of the queue";
      ScheduleAgain(kRefusedRetrySeconds);
      return;
    }
    Lock lock(&mutex_);
    left_out_ = false;
    QueueLocked(recorded);
  }

  std::string url;
  // The URL after it, fetched while this one is written.
  std::string next;
  {
    Lock lock(&mutex_);
    if (queue_.empty()) {
      prefetched_.reset();
      // Every payload is in: the checksum loop may check the replica again.
      checksum_loop_->Start();
      checksum_loop_->ScheduleNow();
      return;
    }
    url = queue_.front();
    if (queue_.size() > 1) next = queue_[1];
  }

  checksum_loop_->Stop();
  if (Stopping()) return;

  // A stop of the client between here and the end of the attempts, even
  // one lifted again at once, makes their failure not the URL's.
  const uint64_t stops_before = api_->StopCount();
  proto::api::SyncerResponse response;
  // The last pass fetched this URL as its next, with no stop of the client
  // since: that was the first attempt.
  std::unique_ptr<Prefetch> prefetched = std::move(prefetched_);
  const bool fetched_before = prefetched && prefetched->url == url && prefetched->stops == stops_before;
  bool downloaded = fetched_before && prefetched->downloaded;
  if (downloaded) response.mutable_payloads()->Swap(&prefetched->payload);
  prefetched.reset();
  if (!fetched_before) downloaded = api_->DownloadBulkPayload(url, response.mutable_payloads());
  if (!downloaded) {
    if (Stopping()) return;
    response.mutable_payloads()->Clear();
    downloaded = api_->DownloadBulkPayload(url, response.mutable_payloads());
    if (!downloaded && Stopping()) return;
  }
  if (!downloaded && (!api_->AcceptingRequests() || api_->StopCount() != stops_before)) {
    // The client refused or cut the calls: the owner is stopping the loops
    // and has not reached this one yet, or has stopped the client's requests
    // and lets this loop go on. The URL is not the server's fault.
    ScheduleAgain(kRefusedRetrySeconds);
    return;
  }
  if (!downloaded) {
    // Without its query, which may carry a signature.
    LOG(WARN) << "BULK Skipping after two attempts: " << UrlForLog(url);
    Finish(url, false);
    ScheduleAgain(0.0);
    return;
  }

  // The payloads downloaded in turn, each written while the one before is
  // made durable and finished on the finisher thread, and the next one is
  // fetched on the fetcher thread. The pass joins both before it ends, so
  // that a stop finds no thread of the loop running.
  std::thread finisher;
  // A payload was finished with the objects held apart left as they were.
  bool unsettled = false;
  while (true) {
    // The next payload is downloaded, inflated and parsed while this one is
    // written: the two take about as long, and the store's writes are one
    // thread's anyway.
    auto fetch = std::make_unique<Prefetch>();
    std::thread fetcher;
    if (!next.empty() && next != url) {
      fetch->url = next;
      fetch->stops = api_->StopCount();
      fetcher = std::thread(
          [this, fetch = fetch.get()] { fetch->downloaded = api_->DownloadBulkPayload(fetch->url, &fetch->payload); });
    }
    auto written = std::make_unique<Written>(url);
    written->written =
        database_->WriteSyncerResponse(response, &written->changes, Source::BULK_PAYLOAD, &written->covering);
    response.Clear();
    // The one before is finished first: the URLs leave the queue in order.
    if (finisher.joinable()) finisher.join();
    if (!written->written) {
      Complete(written.get(), false, false);
    } else {
      // Its sync covers what was committed before it began, this payload's
      // writes and not the next one's. A payload written after that sync
      // began may release a marker held apart that a power cut could still
      // take: only when none follows are the markers settled with it.
      const bool settle = fetch->url.empty();
      unsettled = !settle;
      finisher = std::thread([this, written = std::move(written), settle] {
        Complete(written.get(), database_->storage()->MakeDurable(&written->changes), settle);
      });
    }
    if (!fetcher.joinable()) break;
    fetcher.join();
    // A stopping loop keeps its queue, not the payload: the next start
    // fetches it again. One that could not be fetched, or whose download a
    // stop of the client came between, is the next pass's to try again.
    if (Stopping()) break;
    if (!fetch->downloaded || fetch->stops != api_->StopCount()) {
      prefetched_ = std::move(fetch);
      break;
    }
    url = fetch->url;
    response.mutable_payloads()->Swap(&fetch->payload);
    Lock lock(&mutex_);
    // Only passes take URLs out, and the one before may still be queued.
    const auto at = std::find(queue_.begin(), queue_.end(), url);
    CHECK(at != queue_.end());
    next = std::next(at) != queue_.end() ? *std::next(at) : std::string();
  }
  if (finisher.joinable()) finisher.join();
  if (unsettled) SettleHeldApart();
  ScheduleAgain(0.0);
}

void BulkDownloadLoop::Complete(Written* written, bool synced, bool settle_held_apart) {
  // Only once its objects are on the disk: its checkpoints, and its URL's
  // leaving the record, tell the server (and the next start) not to send it
  // again.
  const bool applied =
      written->written && synced &&
      database_->FinishSyncerResponse(written->covering, &written->changes, Source::BULK_PAYLOAD, settle_held_apart);
  if (applied) {
    written->changes.Log(Source::BULK_PAYLOAD);
    delegate_->ApplyChanges(&written->changes);
  }
  Finish(written->url, applied);
}

void BulkDownloadLoop::Finish(const std::string& url, bool applied) {
  // A process that ends before this fetches the payload again, which is
  // applied again to the same effect.
  database_->ForgetBulkPayload(url, applied);
  Lock lock(&mutex_);
  // Only passes take URLs out, and only the front one.
  CHECK(*queue_.begin() == url);
  queue_.pop_front();
  urls_.erase(url);
}

void BulkDownloadLoop::SettleHeldApart() {
  // What the last payloads' writes released is on the disk once this sync
  // has ended, and nothing has been written since.
  Changes changes(Changes::NETWORK);
  const proto::api::SyncerResponse nothing;
  if (!database_->storage()->MakeDurable(&changes) ||
      !database_->FinishSyncerResponse(nothing, &changes, Source::BULK_PAYLOAD, true)) {
    // Left for the next response applied, which settles them too.
    LOG(WARN) << "BULK Could not settle the objects held apart after the bulk payloads";
    return;
  }
  changes.Log(Source::BULK_PAYLOAD);
  delegate_->ApplyChanges(&changes);
}

}  // namespace syncer
