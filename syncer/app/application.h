// syncer::Application: the sync engine of one signed-in account.
//
// It owns the seven background loops (uploads, checksum repair, metrics, bulk
// payload downloads, parcel fetches, element resource manifests, the
// background backlog), the metrics queue, the element resource store, the
// partial handler, the updater and the handlers (with their object loader),
// and starts and stops them in one fixed order when the host starts or stops
// updating. Every server reply that carries objects enters the replica
// through UpdateFromNetwork. It is the network delegate of
// the database, of its store and of its checksum store from construction to
// destruction: their writes wake its loops and queue its metrics.
//
// The host builds it on an open database and destroys it before the
// database; the API client and the delegate must outlive it too. The
// constructor starts no thread. The destructor stops updating (saving and
// background loops included), takes itself back from the database and only
// then lets its members go, so a save made after it is gone calls nothing.
//
// Threads: the application has one lock of its own, around the record of the
// last failed database write, under which nothing else is taken. Each step of the start and
// stop sequences locks only the object it acts on, so overlapping calls
// interleave step by step; StopUpdating blocks until the stopped loops have
// ended their pass, and cancels the shared API client's requests first so
// that the wait is short. StartUpdating and UpdateInbox block on the server
// and belong on the host's worker threads; StopUpdating may come from any
// thread but a loop's own. UpdateFromNetwork runs on its caller's thread, on
// several at once. The network delegate operations come from any thread that
// writes the store, perhaps with the storage lock held, and take only the
// lock of the loop or the metrics queue they hand the call to, and that
// record's.
#ifndef SYNCER_APP_APPLICATION_H_
#define SYNCER_APP_APPLICATION_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "api.pb.h"
#include "syncer.pb.h"
#include "syncer/app/handlers/application_interface.h"
#include "syncer/core/runtime/mutex.h"
#include "syncer/core/runtime/thread_annotations.h"
#include "syncer/core/store/network_delegate.h"

namespace syncer {

class API;
class BacklogLoop;
class BulkDownloadLoop;
class Changes;
class ChecksumLoop;
class Database;
class Delegate;
class ElementResourceStore;
class Handlers;
class Loop;
class Metrics;
class MetricsLoop;
class ParcelsLoop;
class PartialHandler;
class PendingParcelsLoop;
class SavePayloadsLoop;
class Updater;

class Application : public NetworkDelegate, public ApplicationInterface {
 public:
  // `element_resources_directory` is the account's folder for element
  // resource files. With `inbox_via_updater` inbox updates share the
  // updater's fetches; the desktop host passes false.
  Application(API* api, Database* database, Delegate* delegate, const std::string& element_resources_directory,
              bool inbox_via_updater);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  ~Application() override;

  // Starts the loops of an open window: uploads at once, the checksum,
  // metrics, parcel and bulk-download loops, the updater; the backlog loop
  // stops. With `update_inbox` one inbox update runs on the calling thread
  // before the checksum loop starts.
  void StartUpdating(bool update_inbox);
  // Uploads and the backlog loop (its first pass a minute later) while no
  // window is open.
  void StartBackgroundUpdating();
  // Stops what StartUpdating started. With `continue_saving_payloads` the
  // upload loop stays and is asked for an upload at once; with
  // `continue_background_loops` the bulk-download and parcel loops stay and
  // the backlog loop runs a minute later.
  void StopUpdating(bool continue_saving_payloads, bool continue_background_loops);

  // One update of the inbox from the server: through the updater, or one
  // partial (zero-partial before the first) fetch applied here. True when
  // the update was applied.
  bool UpdateInbox(bool user_initiated) override;

  // Applies a server reply through the database and tells the host: the
  // changes, the bulk payloads it announces (queued for download) and, for
  // the notification source, its notifications. An 11-character
  // `object_id` of a thread or folder (or of a document, by its thread) is
  // marked safe to open. False, with nothing handed on, when the database
  // cannot apply the reply; the forms without `changes` use a record of
  // their own.
  bool UpdateFromNetwork(const proto::api::SyncerResponse& response, Source_Type source) override;
  bool UpdateFromNetwork(const proto::api::SyncerResponse& response, Source_Type source, const std::string& object_id);
  bool UpdateFromNetwork(const proto::api::SyncerResponse& response, Source_Type source, const std::string& object_id,
                         Changes* changes) override;

  // Updates of `source` raise desktop notifications from now on (LISTEN at
  // first).
  void SetNotificationSource(Source_Type source);
  // Asks for an upload at once.
  void SavePayloads();
  // As ElementResourceStore::GetLocalResourcePath.
  bool GetResourceFilePath(const std::string& element_config_id, const std::string& version, const std::string& path,
                           std::string* out);

  // The announced bulk payloads not yet applied (or given up), and those
  // queued since the application was made, for a host that shows the
  // progress of a first sync.
  size_t PendingBulkPayloads();
  size_t AnnouncedBulkPayloads();

  // Fetches the backlog (of `object_id` when not empty) and applies it;
  // `*changed`, when given, receives the number of objects changed.
  bool FetchBacklog(const std::string& object_id, int* changed);
  // How many database writes have failed since the application was made
  // (each one the store reports with its metric), and the store's words for
  // the last of them into `status`, untouched while none has. For a host that
  // tells its user a failure is on this machine (a full disk), not the
  // server's.
  uint64_t LastDatabaseWriteError(std::string* status);
  // Wake the metrics and the checksum loop.
  void SendMetrics();
  void ForceChecksum();

  Handlers* handlers() const { return handlers_.get(); }
  Database* database() const { return database_; }

  // ---- ApplicationInterface
  API* api() override { return api_; }
  Metrics* metrics() override { return metrics_.get(); }
  void GetElementResourceHashes(const std::string& element_config_id,
                                std::map<std::string, std::string>* hashes) override;
  bool HasElementResourceFile(const std::string& element_config_id, const std::string& hash) override;
  bool GetLocalElementResourcePath(const std::string& element_config_id, const std::string& version,
                                   const std::string& path, std::string* out) override;

  // ---- NetworkDelegate
  void ScheduleSavePayloads(double delay_seconds) override;
  void FetchParcels() override;
  void ProcessPendingParcels() override;
  void RecordMetric(const std::string& name, const std::map<std::string, std::string>& arguments) override;
  void RecordMetric(const std::string& name) override;

 private:
  friend struct ApplicationPeer;  // tests

  // The steps of the start and stop sequences: each names what it acts on,
  // to the step observer when one is set, then acts.
  void Step(const std::string& step);
  void StartLoop(Loop* loop);
  void StopLoop(Loop* loop);
  void ScheduleLoopNow(Loop* loop);
  void ScheduleLoop(Loop* loop, double seconds);
  // UpdateFromNetwork's work, without telling the observer.
  bool ApplyFromNetwork(const proto::api::SyncerResponse& response, Source_Type source, const std::string& object_id,
                        Changes* changes);

  API* const api_;
  Database* const database_;
  Delegate* const delegate_;
  const bool inbox_via_updater_;
  // The upload loop's own client, so that stopping the shared client's
  // requests never cuts an upload that is to go on.
  std::unique_ptr<API> save_api_;
  std::unique_ptr<Metrics> metrics_;
  // Made last, as they call back into every other member; they go after the
  // loops, which are stopped by then.
  std::unique_ptr<Handlers> handlers_;
  std::unique_ptr<ElementResourceStore> element_resource_store_;
  std::unique_ptr<ChecksumLoop> checksum_loop_;
  std::unique_ptr<SavePayloadsLoop> save_payloads_loop_;
  std::unique_ptr<MetricsLoop> metrics_loop_;
  std::unique_ptr<BulkDownloadLoop> bulk_download_loop_;
  std::unique_ptr<ParcelsLoop> parcels_loop_;
  std::unique_ptr<PendingParcelsLoop> pending_parcels_loop_;
  std::unique_ptr<BacklogLoop> backlog_loop_;
  // Waits for partial updates when the rollout asks inbox updates to go
  // through it.
  std::unique_ptr<PartialHandler> partial_handler_;
  std::unique_ptr<Updater> updater_;
  // Written by the host's threads, read by every UpdateFromNetwork.
  std::atomic<Source_Type> notification_source_;
  Mutex write_error_mutex_;
  uint64_t write_errors_ GUARDED_BY(write_error_mutex_) = 0;
  std::string last_write_error_ GUARDED_BY(write_error_mutex_);

  // Tests: told each step of the start and stop sequences. Set before the
  // first of them and never again.
  std::function<void(const std::string& step)> step_observer_;
  // Tests: told each reply UpdateFromNetwork was handed, on its caller's
  // thread once the reply is applied or refused (with whether the database
  // applied it). Set before the first update and never again.
  std::function<void(const proto::api::SyncerResponse& response, Source_Type source, const std::string& object_id,
                     bool applied)>
      network_update_observer_;
};

}  // namespace syncer

#endif  // SYNCER_APP_APPLICATION_H_
