#include "syncer/app/loops/checksum_loop.h"

#include <iterator>
#include <set>
#include <utility>

#include "syncer/app/api/api.h"
#include "syncer/app/delegate.h"
#include "syncer/app/loops/backoff.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/changes.h"

namespace syncer {

ChecksumLoop::ChecksumLoop(API* api, Database* database, Delegate* delegate)
    : api_(api), database_(database), delegate_(delegate) {}

// The pass uses the members, which go before the base destructor runs.
ChecksumLoop::~ChecksumLoop() { Stop(); }

void ChecksumLoop::ClearFilterBase() {
  filter_base_checksum_ = 0;
  filter_base_request_.reset();
}

void ChecksumLoop::SetFilterBase(uint64_t checksum, const proto::api::ChecksumRequest& full_request) {
  filter_base_checksum_ = checksum;
  filter_base_request_ = std::make_unique<proto::api::ChecksumRequest>();
  *filter_base_request_->mutable_root_data() = full_request.root_data();
}

void ChecksumLoop::BuildFilteredRequest(const proto::api::ChecksumRequest& full_request,
                                        proto::api::ChecksumRequest* filtered) {
  *filtered = full_request;
  if (!filter_base_request_) return;
  filtered->clear_root_data();
  filtered->set_filter_base_checksum(filter_base_checksum_);

  std::map<std::string, const proto::api::RootData*> base;
  for (const proto::api::RootData& root : filter_base_request_->root_data()) base.emplace(root.root_id(), &root);
  std::set<std::string> present;
  for (const proto::api::RootData& root : full_request.root_data()) {
    present.insert(root.root_id());
    const auto found = base.find(root.root_id());
    // An absent receipt reads as one with the default signature, 0.
    if (found != base.end() && found->second->checksum() == root.checksum() &&
        found->second->receipt().signature() == root.receipt().signature()) {
      continue;
    }
    *filtered->add_root_data() = root;
  }
  for (const proto::api::RootData& root : filter_base_request_->root_data()) {
    if (!present.count(root.root_id())) filtered->add_remove_roots_from_filter_base(root.root_id());
  }
}

void ChecksumLoop::ExecuteUpdate() {
  // Every root with a stored root checksum, with its receipt. The walk over
  // a large replica is the longest part of a pass before its first call, so
  // it looks for a stop between roots rather than after the last.
  proto::api::ChecksumRequest full_request;
  if (!database_->checksum()->FillChecksumRequest(&full_request, [this] { return Stopping(); })) return;
  if (Stopping()) return;

  proto::api::ChecksumRequest filtered;
  BuildFilteredRequest(full_request, &filtered);
  proto::api::SyncerResponse filter_answer;
  if (!api_->ChecksumFilter(filtered, &filter_answer)) {
    ScheduleAgain(kRetrySeconds);
    return;
  }
  if (Stopping()) return;
  if (!filter_answer.filter_base_checksum_found()) {
    // The server does not know the base (or there was none): all roots.
    ClearFilterBase();
    filter_answer.Clear();
    if (!api_->ChecksumFilter(full_request, &filter_answer)) {
      ScheduleAgain(kRetrySeconds);
      return;
    }
  }
  if (Stopping()) return;
  if (filter_answer.next_filter_base_checksum() != 0) {
    SetFilterBase(filter_answer.next_filter_base_checksum(), full_request);
  }
  if (Stopping()) return;
  // Roots to destroy change the set the base stands for.
  if (!filter_answer.root_ids_to_destroy().empty()) ClearFilterBase();

  Changes filter_changes(Changes::NETWORK);
  if (database_->ApplySyncerResponse(filter_answer, &filter_changes, Source::CHECKSUM)) {
    delegate_->ApplyChanges(&filter_changes);
  }
  if (Stopping()) return;

  // The server's own choice, held at the floor: an answer without one, or
  // with a wrong one, must not make the loop spin.
  const double interval = ClampServerDelay(filter_answer.checksum_loop_schedule_seconds());
  if (filter_answer.root_ids_to_sync().empty()) {
    ScheduleAgain(interval);
    return;
  }
  if (Stopping()) return;

  // States the server has not named for too long are given up.
  const int64_t now = timestamp();
  google::protobuf::RepeatedPtrField<proto::api::LoadObjectState> kept;
  for (proto::api::LoadObjectState& state : load_object_states_) {
    const auto seen = load_object_state_seen_usec_.find(state.id());
    if (seen != load_object_state_seen_usec_.end() && now - seen->second <= kLoadObjectStateUsec) {
      *kept.Add() = std::move(state);
    }
  }
  load_object_states_.Swap(&kept);

  proto::api::ChecksumRequest checksum_request;
  database_->FillChecksumRequest(&checksum_request, filter_answer, load_object_states_);
  if (Stopping()) return;
  proto::api::SyncerResponse answer;
  if (!api_->Checksum(checksum_request, &answer)) {
    ScheduleAgain(kRetrySeconds);
    return;
  }
  if (Stopping()) return;

  Changes changes(Changes::NETWORK);
  if (database_->ApplySyncerResponse(answer, &changes, Source::CHECKSUM)) {
    changes.Log(Source::CHECKSUM);
    delegate_->ApplyChanges(&changes);
  }

  // The ids this answer settles: its own states replace earlier ones of them.
  std::set<std::string> mentioned;
  for (const proto::api::LoadObjectState& state : answer.load_object_states()) mentioned.insert(state.id());
  for (const std::string& id : answer.load_object_ids_to_delete()) mentioned.insert(id);
  for (const proto::api::RootData& root : answer.group_marker_updates()) mentioned.insert(root.root_id());

  const int64_t answered = timestamp();
  for (const proto::api::LoadObjectState& state : answer.load_object_states()) {
    load_object_state_seen_usec_[state.id()] = answered;
  }
  // A time older than a state is kept for guards nothing any more.
  for (auto it = load_object_state_seen_usec_.begin(); it != load_object_state_seen_usec_.end();) {
    it = answered - it->second > kLoadObjectStateUsec ? load_object_state_seen_usec_.erase(it) : std::next(it);
  }

  google::protobuf::RepeatedPtrField<proto::api::LoadObjectState> pending(answer.load_object_states());
  for (proto::api::LoadObjectState& state : load_object_states_) {
    if (!mentioned.count(state.id())) *pending.Add() = std::move(state);
  }
  load_object_states_.Swap(&pending);

  if (!Stopping()) ScheduleAgain(interval);
}

}  // namespace syncer
