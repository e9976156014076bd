/*
 * Runs one account's sync engine: the constructor wires loops, stores and handlers to a shared API
 * client, a separate upload client, the database and the delegate, and the start and stop calls
 * switch them on and off in a fixed order. Server replies go from UpdateInbox or another caller
 * through UpdateFromNetwork into the database, and from there to the delegate and the
 * bulk-download queue. In the other direction, database writes call back through the network
 * delegate methods, which wake a loop or queue a metric. The start and stop calls can be repeated
 * in turn, since stopping ends with both clients accepting requests again.
 */
#include "syncer/app/application.h"

#include <utility>

#include "id.pb.h"
#include "syncer/app/api/api.h"
#include "syncer/app/delegate.h"
#include "syncer/app/element_resource_store.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/partial_handler.h"
#include "syncer/app/loops/backlog_loop.h"
#include "syncer/app/loops/bulk_download_loop.h"
#include "syncer/app/loops/checksum_loop.h"
#include "syncer/app/loops/loop.h"
#include "syncer/app/loops/metrics_loop.h"
#include "syncer/app/loops/parcels_loop.h"
#include "syncer/app/loops/pending_parcels_loop.h"
#include "syncer/app/loops/save_payloads_loop.h"
#include "syncer/app/metrics.h"
#include "syncer/app/updater.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/enum_values.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/random.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/checksum.h"
#include "syncer/core/store/preferences.h"

namespace syncer {

namespace {

// The inbox update through the updater and through the partial handler,
// and the wait between the backlog loop's start and its first pass.
constexpr float kUpdaterInboxTimeoutSeconds = 15.0f;
constexpr double kPartialHandlerTimeoutSeconds = 60.0;
constexpr double kBacklogFirstPassSeconds = 60.0;

// The length an id must have before ApplyFromNetwork reads a type from it or marks it. The empty
// id passed by the shorter UpdateFromNetwork forms has length 0, so it skips that step.
constexpr size_t kServerIdLength = 11;

}  // namespace

// The order of construction matters because members receive raw pointers to one another: the
// metrics queue comes before the upload and metrics loops, the checksum loop before the
// bulk-download loop that wakes it, and the element resource store before the pending-parcels
// loop.
Application::Application(API* api, Database* database, Delegate* delegate,
                         const std::string& element_resources_directory, bool inbox_via_updater)
    : api_(api),
      database_(database),
      delegate_(delegate),
      inbox_via_updater_(inbox_via_updater),
      save_api_(api->Copy()),
      notification_source_(Source::LISTEN) {
  metrics_ = std::make_unique<Metrics>();
  element_resource_store_ = std::make_unique<ElementResourceStore>(database_, element_resources_directory);
  checksum_loop_ = std::make_unique<ChecksumLoop>(api_, database_, delegate_);
  save_payloads_loop_ = std::make_unique<SavePayloadsLoop>(save_api_.get(), database_, delegate_, metrics_.get());
  metrics_loop_ = std::make_unique<MetricsLoop>(api_, metrics_.get());
  bulk_download_loop_ = std::make_unique<BulkDownloadLoop>(api_, database_, delegate_, checksum_loop_.get());
  parcels_loop_ = std::make_unique<ParcelsLoop>(api_, database_, delegate_);
  pending_parcels_loop_ =
      std::make_unique<PendingParcelsLoop>(api_, database_, delegate_, element_resource_store_.get());
  backlog_loop_ = std::make_unique<BacklogLoop>(api_, database_, delegate_);
  partial_handler_ = std::make_unique<PartialHandler>(database_, this, metrics_.get());
  updater_ = Updater::Create(this, metrics_.get());
  // Set only once the loops and the metrics queue exist: from here on a database write may call
  // ScheduleSavePayloads, FetchParcels or RecordMetric, which use those members without a null
  // check.
  database_->SetNetworkDelegate(this);
  handlers_ = std::make_unique<Handlers>(database_, this);
}

// With both flags false, StopUpdating takes the branches that stop the upload, backlog,
// bulk-download and parcel loops too. The delegate is cleared after that, so writes made by a loop
// finishing its last pass still find a complete object.
Application::~Application() {
  StopUpdating(false, false);
  // The database outlives the engine: from here on its writes wake nothing.
  database_->SetNetworkDelegate(nullptr);
}

// The observer hears the name before the action, on the calling thread, so a recorded sequence
// shows the order in which steps began, not when they ended.
void Application::Step(const std::string& step) {
  if (step_observer_) step_observer_(step);
}

void Application::StartLoop(Loop* loop) {
  Step("Start " + loop->Name());
  loop->Start();
}

void Application::StopLoop(Loop* loop) {
  Step("Stop " + loop->Name());
  loop->Stop();
}

void Application::ScheduleLoopNow(Loop* loop) {
  Step("ScheduleNow " + loop->Name());
  loop->ScheduleNow();
}

void Application::ScheduleLoop(Loop* loop, double seconds) {
  Step("Schedule " + loop->Name());
  loop->Schedule(seconds);
}

// Uploads come first, so local changes need not wait for the inbox update, which can block. The
// partial handler and the updater are both running before UpdateInbox, because either of them may
// be what it waits on.
void Application::StartUpdating(bool update_inbox) {
  StartLoop(save_payloads_loop_.get());
  ScheduleLoopNow(save_payloads_loop_.get());
  StopLoop(backlog_loop_.get());
  Step("Start PartialHandler");
  partial_handler_->Start();
  Step("Resume Updater");
  updater_->Resume();
  if (update_inbox) {
    Step("UpdateInbox");
    // The result is dropped on purpose of the sequence: a failed or timed-out inbox update, for
    // example while offline, still lets the remaining loops start.
    UpdateInbox(false);
  }
  // Not woken: the bulk-download loop wakes it once no payload is queued.
  StartLoop(checksum_loop_.get());
  Step("Start ObjectLoader");
  handlers_->StartObjectLoader();
  StartLoop(metrics_loop_.get());
  StartLoop(parcels_loop_.get());
  StartLoop(pending_parcels_loop_.get());
  StartLoop(bulk_download_loop_.get());
  ScheduleLoopNow(bulk_download_loop_.get());
  ScheduleLoopNow(parcels_loop_.get());
  ScheduleLoopNow(pending_parcels_loop_.get());
  ScheduleLoopNow(metrics_loop_.get());
}

// Neither the partial handler nor the updater is started here, so without a window new server data
// comes in through the backlog loop's passes.
void Application::StartBackgroundUpdating() {
  StartLoop(save_payloads_loop_.get());
  StartLoop(backlog_loop_.get());
  ScheduleLoop(backlog_loop_.get(), kBacklogFirstPassSeconds);
  ScheduleLoopNow(save_payloads_loop_.get());
}

// Works in three stages: cancel requests on the shared client and stop its loops, settle the
// upload loop, then stop the partial handler and pause the updater. The two flags are independent;
// with (true, false), uploads go on while the bulk-download, parcel and backlog loops end.
void Application::StopUpdating(bool continue_saving_payloads, bool continue_background_loops) {
  // Loops blocked in a request of the shared client return at once; the
  // upload loop has a client of its own.
  Step("StopAcceptingRequests API");
  api_->StopAcceptingRequests();
  StopLoop(checksum_loop_.get());
  Step("Stop ObjectLoader");
  handlers_->StopObjectLoader();
  if (continue_background_loops) {
    StartLoop(backlog_loop_.get());
    ScheduleLoop(backlog_loop_.get(), kBacklogFirstPassSeconds);
  } else {
    StopLoop(bulk_download_loop_.get());
    // A pass of the bulk-download loop that found its queue empty since the
    // stop above has started the checksum loop again; none can now.
    StopLoop(checksum_loop_.get());
    StopLoop(parcels_loop_.get());
    StopLoop(pending_parcels_loop_.get());
    StopLoop(backlog_loop_.get());
  }
  StopLoop(metrics_loop_.get());
  Step("ResumeAcceptingRequests API");
  // Follows the loop stops, since a loop still in its pass could otherwise send a new request and
  // prolong the wait. It has to happen even on a full stop, because the client belongs to the host
  // and is used again at the next start.
  api_->ResumeAcceptingRequests();
  if (continue_saving_payloads) {
    Step("ScheduleSavePayloads");
    ScheduleSavePayloads(0.0);
  } else {
    Step("StopAcceptingRequests SaveAPI");
    // The same pattern as for the shared client: refuse requests so a blocked upload returns, wait
    // for the loop to end, then accept requests again for a later start.
    save_api_->StopAcceptingRequests();
    StopLoop(save_payloads_loop_.get());
    Step("ResumeAcceptingRequests SaveAPI");
    save_api_->ResumeAcceptingRequests();
  }
  Step("Stop PartialHandler");
  partial_handler_->Stop();
  Step("Pause Updater");
  updater_->Pause();
}

// Picks one of three routes: the updater, the partial handler, or a request made here. The rollout
// state is read on each call, so a change to it takes effect with the next inbox update. The
// updater route does not pass on `user_initiated`.
bool Application::UpdateInbox(bool user_initiated) {
  if (inbox_via_updater_) return updater_->Update({}, kUpdaterInboxTimeoutSeconds);
  proto::rollouts::RolloutState rollouts;
  database_->preferences()->GetRolloutState(&rollouts);
  if (rollouts.partial_eventual_sync()) {
    return partial_handler_->Await(user_initiated, GenerateRandomHex(), proto::handlers::UpdateInbox_Status_STATUS_1,
                                   kPartialHandlerTimeoutSeconds, 0);
  }
  proto::api::PartialRequest request;
  if (!database_->FillPartialRequest(&request)) return false;
  request.set_user_initiated(user_initiated);
  proto::api::SyncerResponse response;
  // A zero minimum time means there is no point to continue from, so the zero-partial request is
  // used. For example, 0 goes to ZeroPartial and is applied as ZERO_PARTIAL, while 1 goes to
  // Partial and is applied as PARTIAL.
  if (request.min_updated_usec() > 0) {
    if (!api_->Partial(request, &response)) return false;
    return UpdateFromNetwork(response, Source::PARTIAL);
  }
  if (!api_->ZeroPartial(request, &response)) return false;
  return UpdateFromNetwork(response, Source::ZERO_PARTIAL);
}

size_t Application::PendingBulkPayloads() { return bulk_download_loop_->QueuedUrls(); }

// Together with PendingBulkPayloads this gives progress: with 40 announced and 10 pending, 30 are
// applied or given up.
size_t Application::AnnouncedBulkPayloads() { return bulk_download_loop_->AddedUrls(); }

bool Application::UpdateFromNetwork(const proto::api::SyncerResponse& response, Source_Type source) {
  return UpdateFromNetwork(response, source, std::string());
}

// The record of changes lives on this call's stack, so the pointer the delegate receives is valid
// only until ApplyChanges returns.
bool Application::UpdateFromNetwork(const proto::api::SyncerResponse& response, Source_Type source,
                                    const std::string& object_id) {
  Changes changes(Changes::NETWORK);
  changes.set_cache_policy(Changes::CACHE_ALL_BUT_CLEAN_SECTIONS);
  return UpdateFromNetwork(response, source, object_id, &changes);
}

bool Application::UpdateFromNetwork(const proto::api::SyncerResponse& response, Source_Type source,
                                    const std::string& object_id, Changes* changes) {
  const bool applied = ApplyFromNetwork(response, source, object_id, changes);
  if (network_update_observer_) network_update_observer_(response, source, object_id, applied);
  return applied;
}

// The order is store, mark, tell, queue: objects are in the database and the root is marked before
// the delegate hears of the changes, so a page that reacts at once finds both in place.
bool Application::ApplyFromNetwork(const proto::api::SyncerResponse& response, Source_Type source,
                                   const std::string& object_id, Changes* changes) {
  // A reply whose write failed leaves its checkpoints where they were, so
  // the next request asks for it again; until then the page hears nothing
  // of what of it was stored. A part that can never be stored does not fail
  // the reply: the store drops it and says so.
  if (!database_->ApplySyncerResponse(response, changes, source)) return false;

  if (object_id.size() == kServerIdLength) {
    const proto::id::Type type = ID::Type(object_id);
    if (type == proto::id::THREAD || type == proto::id::FOLDER) {
      (void)database_->checksum()->MarkRootIdSafeToOpen(object_id);
    } else if (type == proto::id::DOCUMENT) {
      Document document;
      // The document is read after the reply was applied, so one that arrived in this very reply
      // can be found. If it cannot be loaded, or its thread id has another length, nothing is
      // marked and the update still succeeds.
      if (database_->LoadObject(object_id, &document, true) && document.thread_id().size() == kServerIdLength) {
        (void)database_->checksum()->MarkRootIdSafeToOpen(document.thread_id());
      }
    }
  }

  changes->Log(source);
  delegate_->ApplyChanges(changes);

  if (response.resources_size() > 0) {
    LOG(INFO) << "BULK Server sent " << response.resources_size() << " bulk payloads to download";
    for (const proto::api::SyncerResource& resource : response.resources()) {
      // A kind of a newer build reads as a bulk payload once binary parsing
      // has left it out: its URL is no payload to download and apply.
      if (HoldsUnknownEnumValue(resource, proto::api::SyncerResource::kTypeFieldNumber)) {
        LOG(WARN) << "BULK Skipping a resource of a kind this build does not know";
        continue;
      }
      if (resource.type() == proto::api::SyncerResource::PAYLOADS) bulk_download_loop_->AddUrl(resource.url());
    }
  }

  // Replies from other sources are applied but raise no notification. With the source still
  // LISTEN, a PARTIAL reply carrying two notifications updates the page and shows neither.
  if (source == notification_source_.load() && response.payloads().notifications_size() > 0) {
    delegate_->ShowNotifications(response.payloads().notifications());
    LOG(DATA) << Source_Type_Name(source) << ": " << response.payloads().notifications_size() << " NOTIFICATION";
  }
  return true;
}

void Application::SetNotificationSource(Source_Type source) { notification_source_ = source; }

void Application::SavePayloads() { ScheduleSavePayloads(0.0); }

bool Application::GetResourceFilePath(const std::string& element_config_id, const std::string& version,
                                      const std::string& path, std::string* out) {
  return element_resource_store_->GetLocalResourcePath(element_config_id, version, path, out);
}

// Applies the reply itself instead of going through UpdateFromNetwork, so the delegate gets the
// changes but the update observer is not told. When any step fails, `*changed` keeps the value the
// caller gave it.
bool Application::FetchBacklog(const std::string& object_id, int* changed) {
  proto::api::BacklogRequest request;
  if (!database_->FillBacklogRequest(&request)) return false;
  if (!object_id.empty()) request.set_object_id(object_id);
  proto::api::SyncerResponse response;
  if (!api_->Backlog(request, &response)) return false;
  Changes changes(Changes::NETWORK);
  if (!database_->ApplySyncerResponse(response, &changes, Source::BACKLOG)) return false;
  changes.Log(Source::BACKLOG);
  delegate_->ApplyChanges(&changes);
  if (changed) {
    ChangesData data;
    changes.SerializeForJs(&data);
    *changed = data.ids_size();
  }
  return true;
}

void Application::SendMetrics() { metrics_loop_->ScheduleNow(); }

void Application::ForceChecksum() { checksum_loop_->ScheduleNow(); }

void Application::GetElementResourceHashes(const std::string& element_config_id,
                                           std::map<std::string, std::string>* hashes) {
  // Cleared first so that entries left in a reused map are not taken for this element's.
  hashes->clear();
  element_resource_store_->GetHashes(element_config_id, hashes);
}

bool Application::HasElementResourceFile(const std::string& element_config_id, const std::string& hash) {
  return element_resource_store_->HasFile(element_config_id, hash);
}

bool Application::GetLocalElementResourcePath(const std::string& element_config_id, const std::string& version,
                                              const std::string& path, std::string* out) {
  return element_resource_store_->GetLocalResourcePath(element_config_id, version, path, out);
}

void Application::ScheduleSavePayloads(double delay_seconds) { save_payloads_loop_->Schedule(delay_seconds); }

void Application::FetchParcels() { parcels_loop_->ScheduleNow(); }

void Application::ProcessPendingParcels() { pending_parcels_loop_->ScheduleNow(); }

// A failed write is counted even when it comes without a text; the remembered text is then empty
// instead of keeping an older failure's words. The lock is released before the metric is queued,
// so the two locks are never held together.
void Application::RecordMetric(const std::string& name, const std::map<std::string, std::string>& arguments) {
  if (name == kDatabaseWriteErrorMetric) {
    const auto text = arguments.find(kDatabaseWriteErrorText);
    Lock lock(&write_error_mutex_);
    ++write_errors_;
    last_write_error_ = text == arguments.end() ? std::string() : text->second;
  }
  metrics_->Record(name, arguments);
}

// Count and text are read under one lock, so they belong to the same failure. The count never goes
// back: a host that saw 3 and now reads 4 knows of one new failure.
uint64_t Application::LastDatabaseWriteError(std::string* status) {
  Lock lock(&write_error_mutex_);
  if (write_errors_ > 0) *status = last_write_error_;
  return write_errors_;
}

// This form goes straight to the queue and leaves the write-error count alone, whatever the name.
void Application::RecordMetric(const std::string& name) { metrics_->Record(name); }

}  // namespace syncer
