// The loop that downloads the bulk payloads a server response announces.
//
// AddUrl queues each announced URL once and wakes the loop. A pass takes the
// URL at the front of the queue, stops the checksum loop (which never runs
// while bulk payloads come in), downloads the payload, trying a second time
// at once when the first attempt fails, applies it to the database and hands
// the changes to the host; then the URL leaves the queue, also when both
// attempts failed (logged) or the payload could not be applied, and the next
// pass follows at once. A pass that finds the queue empty starts the checksum
// loop again and wakes it, and schedules nothing.
//
// While a payload is applied, a thread of the pass downloads, inflates and
// parses the next queued one, which the same pass then applies: a first
// sync's payloads come in at the pace of the store's writes rather than that
// of the writes and the downloads added up. One it could not fetch counts as
// the first attempt of the next pass; a stop of the API client since makes
// the next pass fetch it anew, and a stopping loop drops it (its URL stays
// queued). The pass joins that thread before it ends.
//
// Nor does the disk's sync of a payload's objects stand between two
// payloads: once the next payload is in, the pass goes on with it (a pass
// takes a run of payloads, each written while the fetcher thread gets the
// one after it), writing it while a finisher thread makes the one before
// durable and only then stores that one's checkpoints and group markers,
// hands its changes to the host and takes its URL out. No checkpoint, and no
// URL's leaving the record, can reach the disk ahead of the objects it
// covers; a process that ends before finishes nothing of the payload, whose
// URL is still recorded and fetched again. The finisher of a payload waits
// for the one before, so that the URLs leave in order, and the pass joins
// it before it ends. A payload after whose sync began another was written
// does not settle the objects held apart (that payload may have released a
// marker that a power cut could still take): the run ends with a sync and
// the settling then. The run ends at a stop, or with a next payload that
// could not be fetched (the next pass tries it again) or none queued.
//
// It must never lose a queued URL to a stop, nor to the end of the process.
// The queue lives as long as the loop object: a URL still queued when the
// loop stops (one cut by the stop included) is downloaded after the next
// start. So is one whose attempts the API client refused or cut: its owner
// stops accepting calls before it stops the loops (or before it lets this
// one run on and accepts calls again), and a pass whose attempts a stop came
// between keeps its URL and looks again after a minute. The database records
// every announced URL before the response that announced it moves a
// checkpoint past what the payload holds, and a URL leaves the record only
// once its pass is done with it; a new loop starts with the recorded URLs
// queued, so that a process killed before it fetched them fetches them when
// it runs again. A payload given up (its downloads failed twice, or it could
// not be applied) leaves the replica without what the checkpoints have moved
// past: the database has the next update ask for everything again. The
// queue holds at most kMaxQueuedUrls URLs, so that announcements cannot grow
// it without end; a URL already queued is not queued twice. One announced
// while the queue is full is left out with a log line but stays in the
// database's record, which holds every announced URL: once the queue has run
// dry, the loop queues what the record still holds, before it takes the
// queue for empty.
//
// Threads: AddUrl may be called from any thread (those that apply server
// responses); the pass runs on the loop thread, and hands a payload's changes
// to the delegate on the pass's finisher thread. mutex_ guards the queue and
// is never held during a download, while a payload is applied or while the
// host is called; it is taken before the checksum loop's own lock (the pass
// starts and wakes that loop under it) and never while stopping it. The API
// client, the database, the delegate and the checksum loop must outlive this
// loop.
#ifndef SYNCER_APP_LOOPS_BULK_DOWNLOAD_LOOP_H_
#define SYNCER_APP_LOOPS_BULK_DOWNLOAD_LOOP_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api.pb.h"
#include "syncer.pb.h"
#include "syncer/app/loops/loop.h"
#include "syncer/core/runtime/mutex.h"
#include "syncer/core/runtime/thread_annotations.h"
#include "syncer/core/store/changes.h"

namespace syncer {

class API;
class ChecksumLoop;
class Database;
class Delegate;

class BulkDownloadLoop : public Loop {
 public:
  static constexpr size_t kMaxQueuedUrls = 1000;
  // After attempts the API client refused.
  static constexpr double kRefusedRetrySeconds = 60.0;

  // Queues the URLs the database recorded and has not forgotten.
  BulkDownloadLoop(API* api, Database* database, Delegate* delegate, ChecksumLoop* checksum_loop);
  ~BulkDownloadLoop() override;

  std::string Name() const override { return "BulkDownloadLoop"; }

  // Queues `url` unless it is queued already or the queue is full (it is
  // then queued from the database's record later), then wakes the loop.
  void AddUrl(const std::string& url);
  // The URLs queued, the one a pass is downloading or applying included, and
  // one more while some wait in the record: 0 once every announced payload
  // has been applied or given up.
  size_t QueuedUrls();
  // The URLs queued since the loop was made, those it started with
  // included.
  size_t AddedUrls();

 protected:
  void ExecuteUpdate() override;

 private:
  // A payload written and not yet finished: its checkpoints and group
  // markers, and the changes that go to the delegate once it is.
  struct Written {
    explicit Written(std::string url) : url(std::move(url)), changes(Changes::NETWORK) {}
    std::string url;
    bool written = false;
    proto::api::SyncerResponse covering;
    Changes changes;
  };

  // Takes `url`, the front of the queue, out of it and out of the
  // database's record, applied or given up.
  void Finish(const std::string& url, bool applied);
  // Finishes a written payload whose writes `synced` made durable (it is
  // given up otherwise), hands its changes to the delegate and takes its URL
  // out; `settle_held_apart` false when a payload may be written after that
  // sync began.
  void Complete(Written* written, bool synced, bool settle_held_apart);
  // Settles the objects held apart, which the last payloads finished left
  // as they were.
  void SettleHeldApart();
  // Queues the URLs of `recorded` not queued yet, up to the bound; notes
  // that some were left out when the queue is full.
  void QueueLocked(const std::vector<std::string>& recorded) REQUIRES(mutex_);

  // A payload the last pass downloaded for this one, with the API client's
  // stop count when it began.
  struct Prefetch {
    std::string url;
    uint64_t stops = 0;
    bool downloaded = false;
    Payload payload;
  };

  API* const api_;
  Database* const database_;
  Delegate* const delegate_;
  ChecksumLoop* const checksum_loop_;

  Mutex mutex_;
  std::set<std::string> urls_ GUARDED_BY(mutex_);     // those in queue_
  std::deque<std::string> queue_ GUARDED_BY(mutex_);  // first in, first out
  size_t added_ GUARDED_BY(mutex_) = 0;
  // Announced URLs wait in the record that the queue had no room for.
  bool left_out_ GUARDED_BY(mutex_) = false;
  // The loop thread's alone, between its passes.
  std::unique_ptr<Prefetch> prefetched_;
};

}  // namespace syncer

#endif  // SYNCER_APP_LOOPS_BULK_DOWNLOAD_LOOP_H_
