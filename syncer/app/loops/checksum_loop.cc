#include "syncer/app/loops/checksum_loop.h"

#include <iterator>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/field_mask.pb.h>
#include <google/protobuf/util/field_mask_util.h>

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

namespace {

// Whether the roots ascend by id, each once: the order of the stored records
// a full request is made from.
bool AscendingRoots(const google::protobuf::RepeatedPtrField<proto::api::RootData>& roots) {
  for (int i = 1; i < roots.size(); ++i) {
    if (!(roots[i - 1].root_id() < roots[i].root_id())) return false;
  }
  return true;
}

// An absent receipt reads as one with the default signature, 0.
bool SameRoot(const proto::api::RootData& base, const proto::api::RootData& root) {
  return base.checksum() == root.checksum() && base.receipt().signature() == root.receipt().signature();
}

// Every field of `from` but its roots, into the cleared `to`: a copy of the
// whole request would copy every root only to drop it.
void CopyAllButRoots(const proto::api::ChecksumRequest& from, proto::api::ChecksumRequest* to) {
  static const google::protobuf::FieldMask* const kFields = [] {
    auto* fields = new google::protobuf::FieldMask();
    const google::protobuf::Descriptor* descriptor = proto::api::ChecksumRequest::descriptor();
    for (int i = 0; i < descriptor->field_count(); ++i) {
      const google::protobuf::FieldDescriptor* field = descriptor->field(i);
      if (field->number() != proto::api::ChecksumRequest::kRootDataFieldNumber) fields->add_paths(field->name());
    }
    return fields;
  }();
  to->Clear();
  google::protobuf::util::FieldMaskUtil::MergeMessageTo(from, *kFields,
                                                        google::protobuf::util::FieldMaskUtil::MergeOptions(), to);
}

// Blocks that grow to a megabyte: a full request of many roots is made in
// few of them (the default stops at 8 KiB).
std::unique_ptr<google::protobuf::Arena> NewRequestArena() {
  google::protobuf::ArenaOptions options;
  options.start_block_size = 64 << 10;
  options.max_block_size = 1 << 20;
  return std::make_unique<google::protobuf::Arena>(options);
}

}  // namespace

void ChecksumLoop::ClearFilterBase() {
  filter_base_checksum_ = 0;
  filter_base_request_ = nullptr;
  filter_base_arena_.reset();
}

void ChecksumLoop::SetFilterBase(uint64_t checksum, const proto::api::ChecksumRequest& full_request) {
  filter_base_checksum_ = checksum;
  auto arena = NewRequestArena();
  filter_base_request_ = google::protobuf::Arena::CreateMessage<proto::api::ChecksumRequest>(arena.get());
  filter_base_arena_ = std::move(arena);
  *filter_base_request_->mutable_root_data() = full_request.root_data();
}

void ChecksumLoop::BuildFilteredRequest(const proto::api::ChecksumRequest& full_request,
                                        proto::api::ChecksumRequest* filtered) {
  BuildFilteredRequest(full_request, filtered, nullptr);
}

bool ChecksumLoop::BuildFilteredRequest(const proto::api::ChecksumRequest& full_request,
                                        proto::api::ChecksumRequest* filtered, const std::function<bool()>& stop) {
  if (!filter_base_request_) {
    *filtered = full_request;
    return true;
  }
  CopyAllButRoots(full_request, filtered);
  filtered->set_filter_base_checksum(filter_base_checksum_);
  const google::protobuf::RepeatedPtrField<proto::api::RootData>& base = filter_base_request_->root_data();
  const google::protobuf::RepeatedPtrField<proto::api::RootData>& roots = full_request.root_data();
  auto stopped = [&stop](int i) { return i % kStopCheckRoots == 0 && stop && stop(); };

  if (AscendingRoots(base) && AscendingRoots(roots)) {
    // Both in one order: one walk over the two, with nothing allocated but
    // what goes out.
    int b = 0;
    for (int i = 0; i < roots.size(); ++i) {
      if (stopped(i)) return false;
      const proto::api::RootData& root = roots[i];
      for (; b < base.size() && base[b].root_id() < root.root_id(); ++b) {
        filtered->add_remove_roots_from_filter_base(base[b].root_id());
      }
      if (b < base.size() && base[b].root_id() == root.root_id() && SameRoot(base[b++], root)) continue;
      *filtered->add_root_data() = root;
    }
    for (; b < base.size(); ++b) filtered->add_remove_roots_from_filter_base(base[b].root_id());
    return true;
  }

  // A root named twice in the base stands for its first entry.
  std::unordered_map<std::string_view, const proto::api::RootData*> by_id;
  by_id.reserve(base.size());
  for (int i = 0; i < base.size(); ++i) {
    if (stopped(i)) return false;
    by_id.emplace(base[i].root_id(), &base[i]);
  }
  std::unordered_set<std::string_view> present;
  present.reserve(roots.size());
  for (int i = 0; i < roots.size(); ++i) {
    if (stopped(i)) return false;
    const proto::api::RootData& root = roots[i];
    present.insert(root.root_id());
    const auto found = by_id.find(root.root_id());
    if (found != by_id.end() && SameRoot(*found->second, root)) continue;
    *filtered->add_root_data() = root;
  }
  for (int i = 0; i < base.size(); ++i) {
    if (stopped(i)) return false;
    if (!present.count(base[i].root_id())) filtered->add_remove_roots_from_filter_base(base[i].root_id());
  }
  return true;
}

void ChecksumLoop::ExecuteUpdate() {
  // Every root with a stored root checksum, with its receipt. The walk over
  // a large replica is the longest part of a pass before its first call, so
  // it looks for a stop between roots rather than after the last.
  std::unique_ptr<google::protobuf::Arena> arena = NewRequestArena();
  proto::api::ChecksumRequest& full_request =
      *google::protobuf::Arena::CreateMessage<proto::api::ChecksumRequest>(arena.get());
  if (!database_->checksum()->FillChecksumRequest(&full_request, [this] { return Stopping(); })) return;
  if (Stopping()) return;

  // Without a base the difference is the full request, which goes as it is.
  proto::api::ChecksumRequest filtered;
  if (filter_base_request_ && !BuildFilteredRequest(full_request, &filtered, [this] { return Stopping(); })) return;
  if (Stopping()) return;
  proto::api::SyncerResponse filter_answer;
  if (!api_->ChecksumFilter(filter_base_request_ ? filtered : full_request, &filter_answer)) {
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
    // The full request is not needed past this point: it becomes the base,
    // arena and all, where SetFilterBase would copy it.
    filter_base_checksum_ = filter_answer.next_filter_base_checksum();
    filter_base_request_ = &full_request;
    filter_base_arena_ = std::move(arena);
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
