#include "syncer/app/loops/save_payloads_loop.h"

#include <map>
#include <set>

#include "syncer/app/api/api.h"
#include "syncer/app/delegate.h"
#include "syncer/app/metrics.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/types/registry.h"

namespace syncer {

namespace {

// 2, 4, 8, 16, 32, then 60 seconds.
BackOff::Options FailureBackOff() {
  BackOff::Options options;
  options.initial_seconds = 2.0;
  options.multiplier = 2.0;
  options.max_seconds = 60.0;
  return options;
}

// The objects and cells an upload carried.
size_t CountUploaded(const proto::api::SavePayloadsRequest& request) {
  size_t count = 0;
  ForEachPayloadObject(request.payloads(), [&](const std::string&, const Type&, const google::protobuf::Message&) {
    ++count;
    return true;
  });
  for (const Payload_DocumentCellSections& cells : request.payloads().document_cell_sections()) {
    count += static_cast<size_t>(cells.cell_sections_size());
  }
  return count;
}

// The part of `request` whose ids are among `ids`: what a reply did not take.
proto::api::SavePayloadsRequest NotTakenPart(const proto::api::SavePayloadsRequest& request,
                                             const std::set<std::string>& ids) {
  proto::api::SavePayloadsRequest part;
  Payload* payload = part.mutable_payloads();
  ForEachPayloadObject(request.payloads(),
                       [&](const std::string& id, const Type&, const google::protobuf::Message& object) {
                         if (!ids.count(id)) return true;
                         google::protobuf::Message* copy = AddObjectToPayload(payload, id);
                         if (copy && copy->GetDescriptor() == object.GetDescriptor()) {
                           copy->CopyFrom(object);
                         } else if (copy) {
                           RemoveLastObjectFromPayload(payload, copy);
                         }
                         return true;
                       });
  for (const Payload_DocumentCellSections& cells : request.payloads().document_cell_sections()) {
    Payload_DocumentCellSections* kept = nullptr;
    for (const Section& cell : cells.cell_sections()) {
      if (!ids.count(cell.id())) continue;
      if (!kept) {
        kept = payload->add_document_cell_sections();
        *kept = cells;
        kept->clear_cell_sections();
      }
      *kept->add_cell_sections() = cell;
    }
  }
  return part;
}

}  // namespace

SavePayloadsLoop::SavePayloadsLoop(API* api, Database* database, Delegate* delegate, Metrics* metrics)
    : api_(api), database_(database), delegate_(delegate), metrics_(metrics), back_off_(FailureBackOff()) {}

// The pass uses the members, which go before the base destructor runs.
SavePayloadsLoop::~SavePayloadsLoop() { Stop(); }

void SavePayloadsLoop::ResetState() {
  failure_count_ = 0;
  back_off_.Reset();
  // No upload of this loop is in flight before its first pass, so a pending
  // field list now is a claim whose reply never came: a process killed
  // mid-upload. Cells that wait for a reply are not claimed again, so they
  // would wait for good.
  if (!database_->UnclaimDirtyObjects()) LOG(ERROR) << "SAVE Could not put back the claim of an earlier upload";
}

void SavePayloadsLoop::SetSavingPayloads(bool saving) {
  if (saving_payloads_ == saving) return;
  saving_payloads_ = saving;
  delegate_->SavingPayloadsChanged(saving);
}

void SavePayloadsLoop::ExecuteUpdate() {
  proto::api::SavePayloadsRequest request;
  Changes claim_changes(Changes::LOCAL);
  bool read_failed = false;
  if (!database_->GetSavePayloadsRequest(&request, &claim_changes, &read_failed)) {
    if (read_failed) {
      // The edits are there, only not readable now: they stay dirty, and the
      // next look backs off as a failed upload does, without counting as one.
      LOG(ERROR) << "SAVE Could not read the edits to upload";
      ScheduleAgainNotBefore(back_off_.NextAttemptDelay());
      return;
    }
    SetSavingPayloads(false);
    // So that the host can warn about the write that failed.
    if (claim_changes.leveldb_write_error()) delegate_->ApplyChanges(&claim_changes);
    // Refused while the not-before block of an earlier failure stands, which
    // also refuses every local save's request for an upload: the next look
    // is then stored under the block, or the loop would sleep with the edits
    // to come (or the ones a failed claim left dirty) until the next start.
    if (!ScheduleAgain(kIdleSeconds)) ScheduleAgainNotBefore(kIdleSeconds);
    return;
  }
  SetSavingPayloads(true);

  proto::api::SyncerResponse response;
  int status_code = 0;
  const bool sent = api_->SavePayloads(request, &response, &status_code);
  // A reply that comes while the loop is being stopped is not applied: the
  // owner may be about to tear down what the changes would reach.
  if (!sent || Stopping()) {
    Failed(request, status_code);
    return;
  }

  Changes changes(Changes::NETWORK);
  changes.set_cache_policy(Changes::CACHE_ALL_BUT_CLEAN_SECTIONS);
  // An answer that could not be merged is not sent for again: what it left
  // claimed goes out with a later claim, or after the next start.
  std::set<std::string> not_taken;
  const bool applied = database_->ApplySavePayloadsResponse(request, response, &changes, &not_taken);
  if (applied || changes.leveldb_write_error()) delegate_->ApplyChanges(&changes);
  changes.Log(Source::SAVE_PAYLOADS);
  if (!not_taken.empty()) {
    // What the server took is merged, but what it did not is dirty again:
    // sent again at once, it would go out again and again, as fast as the
    // server answers. It counts as a failed upload instead.
    const proto::api::SavePayloadsRequest part = NotTakenPart(request, not_taken);
    LOG(WARN) << "SAVE The reply did not take " << CountUploaded(part) << " of the " << CountUploaded(request)
              << " objects and cells sent; they go out again after the back-off";
    CountFailure(part, status_code);
    return;
  }

  if (failure_count_ >= kReportUnsavedAfter) delegate_->UpdateUnsavedChanges(UnsavedChanges());
  failure_count_ = 0;
  back_off_.Reset();
  ClearNotBefore();
  // What became dirty meanwhile goes out at once.
  ScheduleAgain(0.0);
}

void SavePayloadsLoop::Failed(const proto::api::SavePayloadsRequest& request, int status_code) {
  // Every claimed field goes back to the dirty state: sent again later,
  // whether or not the server has it.
  if (!database_->UnclaimDirtyObjects()) LOG(ERROR) << "SAVE Could not put back the claim of the upload";
  if (Stopping()) SetSavingPayloads(false);
  metrics_->Record("save_payloads_error", {{"status_code", std::to_string(status_code)}});
  CountFailure(request, status_code);
}

void SavePayloadsLoop::CountFailure(const proto::api::SavePayloadsRequest& unsaved_part, int status_code) {
  ++failure_count_;
  if (failure_count_ >= kReportUnsavedAfter) {
    UnsavedChanges unsaved;
    CollectUnsavedChanges(unsaved_part, &unsaved);
    unsaved.set_most_recent_response_status_code(status_code);
    delegate_->UpdateUnsavedChanges(unsaved);
  }
  ScheduleAgainNotBefore(back_off_.NextAttemptDelay());
}

void SavePayloadsLoop::CollectUnsavedChanges(const proto::api::SavePayloadsRequest& request, UnsavedChanges* unsaved) {
  std::map<std::string, std::set<std::string>> ids_by_thread;
  ForEachPayloadObject(request.payloads(),
                       [&](const std::string& id, const Type& type, const google::protobuf::Message& object) {
                         const proto::id::Type id_type = ID::Type(id);
                         if (id_type == proto::id::SECTION || (id_type == proto::id::MESSAGE && ID::IsTempId(id))) {
                           ids_by_thread[type.root_id(object)].insert(id);
                         }
                         return true;
                       });
  for (const Payload_DocumentCellSections& cells : request.payloads().document_cell_sections()) {
    for (const Section& cell : cells.cell_sections()) ids_by_thread[cells.thread_id()].insert(cell.id());
  }
  for (const auto& [thread_id, ids] : ids_by_thread) {
    Thread thread;
    if (!database_->storage()->Read(thread_id, &thread, true) || thread.deleted()) continue;
    UnsavedChanges_UnsavedChange* change = unsaved->add_unsaved_changes();
    change->set_thread_id(thread_id);
    for (const std::string& id : ids) {
      switch (ID::Type(id)) {
        case proto::id::SECTION:
          change->add_section_ids(id);
          break;
        case proto::id::MESSAGE:
          change->add_message_ids(id);
          break;
        case proto::id::CELL_SECTION:
          change->add_cell_section_ids(id);
          break;
        default:
          break;
      }
    }
  }
}

}  // namespace syncer
