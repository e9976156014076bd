// The database's half of the exchange with the server: applying what the
// server sends, with the checkpoints it leaves behind, and filling every
// request of the sync loops from the replica.
//
// A checkpoint is a preference holding the decimal text of a microsecond
// time. One that cannot be read, or that holds no number, is never taken for
// "not set": a request without its checkpoint asks the server to start over,
// so the request is not filled (false) and the error is logged instead.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "syncer/core/database/database.h"
#include "syncer/core/runtime/decimal.h"
#include "syncer/core/runtime/enum_values.h"
#include "syncer/core/runtime/guarded.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/type.h"
#include "syncer/core/types/registry.h"

namespace syncer {

namespace {

// Sources whose responses may always move the update checkpoints; any other
// moves them only once the database has had server data.
bool IsAuthoritative(Source_Type source) {
  switch (source) {
    case Source::PARTIAL:
    case Source::USER_ACTION:
    case Source::LOAD_OBJECT:
    case Source::ZERO_PARTIAL:
      return true;
    default:
      return false;
  }
}

// The bulk payloads announced and not yet applied: the resources of a
// response, serialised. Every one announced is recorded, however many: the
// response's checkpoints pass what they hold, so one left out would be lost
// for good. (The download loop queues a bounded number at a time and takes
// the rest from here.)
constexpr char kPendingBulkPayloads[] = "bulk_payloads_pending";
// Set while a bulk payload that was given up is missing from the replica.
constexpr char kMissedBulkPayload[] = "bulk_payload_missed";

void AddFragmentCollections(google::protobuf::RepeatedPtrField<proto::fragments::CollectionData>* out,
                            Storage* storage) {
  std::vector<proto::fragments::CollectionData> collections;
  storage->ReadFragmentCollections(&collections);
  for (proto::fragments::CollectionData& collection : collections) *out->Add() = std::move(collection);
}

}  // namespace

bool Database::ReadCheckpoint(const std::string& name, std::optional<int64_t>* value) {
  value->reset();
  std::string text;
  if (!ReadPreference(name, &text)) return false;
  if (text.empty()) return true;
  int64_t number = 0;
  if (!ParseInt64(text, &number)) {
    LOG(ERROR) << "SYNCER The preference " << name << " holds \"" << text << "\", which is no number";
    return false;
  }
  *value = number;
  return true;
}

bool Database::StoreCheckpoint(const std::string& name, int64_t value) {
  if (preferences_->Set(name, std::to_string(value))) return true;
  LOG(ERROR) << "SYNCER Could not store the preference " << name;
  return false;
}

bool Database::ReadBulkPayloadRecord(proto::api::SyncerResponse* record) {
  record->Clear();
  if (!db_) return false;
  std::string value;
  if (!ReadPreference(kPendingBulkPayloads, &value)) return false;
  if (!record->ParseFromString(value)) {
    LOG(ERROR) << "SYNCER The record of pending bulk payloads does not parse; it starts over";
    record->Clear();
  }
  return true;
}

bool Database::RecordBulkPayloads(const proto::api::SyncerResponse& response) {
  // A kind of a newer build reads as a bulk payload once binary parsing has
  // left it out: its URL is no payload to download and apply.
  const auto is_payload = [](const proto::api::SyncerResource& resource) {
    return resource.type() == proto::api::SyncerResource::PAYLOADS &&
           !HoldsUnknownEnumValue(resource, proto::api::SyncerResource::kTypeFieldNumber);
  };
  bool announced = false;
  for (const proto::api::SyncerResource& resource : response.resources()) {
    announced = announced || is_payload(resource);
  }
  if (!announced) return true;
  Lock lock(&mutex_);
  proto::api::SyncerResponse record;
  if (!ReadBulkPayloadRecord(&record)) return false;
  std::set<std::string> recorded;
  for (const proto::api::SyncerResource& resource : record.resources()) recorded.insert(resource.url());
  bool added = false;
  for (const proto::api::SyncerResource& resource : response.resources()) {
    if (!is_payload(resource) || !recorded.insert(resource.url()).second) continue;
    *record.add_resources() = resource;
    added = true;
  }
  if (added && !preferences_->Set(kPendingBulkPayloads, record.SerializeAsString())) {
    LOG(ERROR) << "SYNCER Could not record the announced bulk payloads";
    return false;
  }
  // Only a full fetch is answered in bulk: what a payload given up held
  // comes again.
  return EndBulkPayloadMiss();
}

bool Database::ReadBulkPayloadMissed(bool* missed) {
  std::string value;
  if (!ReadPreference(kMissedBulkPayload, &value)) return false;
  *missed = !value.empty();
  return true;
}

bool Database::EndBulkPayloadMiss() {
  bool missed = false;
  if (!ReadBulkPayloadMissed(&missed)) return false;
  if (!missed) return true;
  if (preferences_->Set(kMissedBulkPayload, "")) return true;
  LOG(ERROR) << "SYNCER Could not store that the replica has what a given-up bulk payload held";
  return false;
}

bool Database::ReadPendingBulkPayloads(std::vector<std::string>* urls) {
  urls->clear();
  Lock lock(&mutex_);
  proto::api::SyncerResponse record;
  if (!ReadBulkPayloadRecord(&record)) return false;
  for (const proto::api::SyncerResource& resource : record.resources()) urls->push_back(resource.url());
  return true;
}

bool Database::ForgetBulkPayload(const std::string& url, bool applied) {
  // The miss first: a process that ends between the two fetches the payload
  // again, and everything too.
  if (!applied) {
    LOG(WARN) << "SYNCER A bulk payload was given up: the next update asks for everything again";
    if (!preferences_ || !preferences_->Set(kMissedBulkPayload, "1")) {
      LOG(ERROR) << "SYNCER Could not store that a bulk payload was given up";
      return false;
    }
  }
  Lock lock(&mutex_);
  proto::api::SyncerResponse record;
  if (!ReadBulkPayloadRecord(&record)) return false;
  google::protobuf::RepeatedPtrField<proto::api::SyncerResource>* resources = record.mutable_resources();
  const int before = resources->size();
  for (int i = resources->size() - 1; i >= 0; --i) {
    if (resources->Get(i).url() == url) resources->DeleteSubrange(i, 1);
  }
  if (resources->size() == before) return true;
  if (preferences_->Set(kPendingBulkPayloads, record.SerializeAsString())) return true;
  // Not the URL: its query may carry a signature.
  LOG(ERROR) << "SYNCER Could not forget a bulk payload that is done with";
  return false;
}

bool Database::ApplySyncerResponse(const proto::api::SyncerResponse& response, Changes* changes, Source_Type source) {
  return Guarded("SYNCER Applying a server response", [&] {
    if (!WriteResponse(response, changes, source)) return false;
    // Stored on the disk, too: the server's data is not synced as it is
    // written, and a write that is not synced may reach the disk after a
    // later one, or never. What follows (checkpoints, receipts, and what a
    // caller records once this returns, such as a bulk payload done with)
    // tells the server what not to send again, so it may only reach the disk
    // after the data it covers.
    if (!storage_->MakeDurable(changes)) return false;
    return FinishResponse(response.payloads(), response.group_marker_updates(), changes, source, true);
  });
}

bool Database::WriteSyncerResponse(const proto::api::SyncerResponse& response, Changes* changes, Source_Type source,
                                   proto::api::SyncerResponse* covering) {
  return Guarded("SYNCER Writing a server response", [&] {
    covering->Clear();
    if (!WriteResponse(response, changes, source)) return false;
    // What the second half reads: the checkpoints, and the group markers.
    const Payload& payload = response.payloads();
    Payload* const checkpoints = covering->mutable_payloads();
    if (payload.has_backlog_updated_usec()) checkpoints->set_backlog_updated_usec(payload.backlog_updated_usec());
    if (payload.has_min_updated_usec()) checkpoints->set_min_updated_usec(payload.min_updated_usec());
    if (payload.has_update_checkpoint_usec()) {
      checkpoints->set_update_checkpoint_usec(payload.update_checkpoint_usec());
    }
    *covering->mutable_group_marker_updates() = response.group_marker_updates();
    return true;
  });
}

bool Database::FinishSyncerResponse(const proto::api::SyncerResponse& covering, Changes* changes, Source_Type source,
                                    bool settle_held_apart) {
  return Guarded("SYNCER Finishing a server response", [&] {
    return FinishResponse(covering.payloads(), covering.group_marker_updates(), changes, source, settle_held_apart);
  });
}

bool Database::WriteResponse(const proto::api::SyncerResponse& response, Changes* changes, Source_Type source) {
  // Before anything of it is applied: its checkpoints count on the
  // payloads it announces.
  if (!RecordBulkPayloads(response)) return false;
  if (!response.root_ids_to_destroy().empty()) checksum_->SkipRootIds(response.root_ids_to_destroy());
  if (!response.root_ids_to_sync().empty()) checksum_->UnskipRootIds(response.root_ids_to_sync());

  // The default instance stands in for an absent payload.
  const Payload& payload = response.payloads();
  if (source == Source::ZERO_PARTIAL) {
    // Only the first time is kept; one that cannot be read may be there.
    std::string first;
    if (ReadPreference("zero_partial_usec", &first) && first.empty()) {
      // Only reported in metrics: a failed write does not fail the response.
      StoreCheckpoint("zero_partial_usec", timestamp());
    }
  }
  if (payload.sessions_size() > 0 || payload.presence_updates_size() > 0) {
    presence_->Update(payload.sessions(), payload.presence_updates(), changes);
  }
  if (payload.has_rollout_state()) preferences_->SetRolloutState(payload.rollout_state(), changes);
  // A deletion the disk refused keeps the checkpoints where they were, as
  // a payload's failed write does, or the server would not send it again.
  for (const proto::id::GroupTombstone& tombstone : response.group_tombstones()) {
    if (!storage_->Tombstone(tombstone, changes)) return false;
  }

  // The checkpoints move only past objects that are stored: the backlog's
  // too, or the next backlog fetch would start after objects never stored.
  return storage_->WritePayload(payload, changes, source);
}

bool Database::FinishResponse(const Payload& payload,
                              const google::protobuf::RepeatedPtrField<proto::api::RootData>& group_markers,
                              Changes* changes, Source_Type source, bool settle_held_apart) {
  bool ok = true;
  if (payload.has_backlog_updated_usec()) {
    ok = StoreCheckpoint("backlog_updated_usec", payload.backlog_updated_usec()) && ok;
  }
  // A source that is not authoritative moves them only on a database known
  // to have had server data: moved on a new one, they would make the next
  // partial fetch skip what came before them. When that cannot be read,
  // they stay where they are and the response reports the failure.
  const auto may_move = [&] {
    if (IsAuthoritative(source)) return true;
    bool empty = true;
    if (!ReadEmpty(&empty)) ok = false;
    return !empty;
  };
  if (payload.has_min_updated_usec() && may_move()) {
    ok = StoreCheckpoint("min_updated_usec", payload.min_updated_usec()) && ok;
  }
  if (payload.has_update_checkpoint_usec() && may_move()) {
    ok = StoreCheckpoint("update_checkpoint_usec", payload.update_checkpoint_usec()) && ok;
  }
  // The answer of a full fetch: it had everything a given-up payload held.
  if (source == Source::ZERO_PARTIAL) ok = EndBulkPayloadMiss() && ok;
  // A receipt vouches for every object of its root, at the server's
  // versions. A root with an object whose newer version a write passed by
  // (this payload's or an earlier one's), because the copy here kept local
  // edits, is not held as the server holds it until that copy catches up:
  // the reply to those edits may be older than what was passed by. Such a
  // root keeps no receipt, neither this response's nor one stored before,
  // so that the checksum exchange looks at it again.
  // A checksum answer's receipt vouches for the whole root as the server
  // holds it: an object held apart that it came without, and that is not
  // stored here, is gone on the server.
  std::set<std::string> vouched;
  if (source == Source::CHECKSUM) {
    for (const proto::api::RootData& root_data : group_markers) {
      if (root_data.has_receipt()) vouched.insert(root_data.root_id());
    }
  }
  if (settle_held_apart) {
    std::set<std::string> apart;
    ok = checksum_->SettleHeldApart(&apart, changes, vouched) && ok;
    for (const std::string& root_id : apart) checksum_->ClearReceipt(root_id, changes);
  }
  // A root with an object held apart takes no receipt whether settled or
  // not: StoreReceipt looks for its markers itself.
  for (const proto::api::RootData& root_data : group_markers) {
    ok = checksum_->StoreReceipt(root_data, changes) && ok;
  }
  return ok;
}

bool Database::ApplySavePayloadsResponse(const proto::api::SavePayloadsRequest& request,
                                         const proto::api::SyncerResponse& response, Changes* changes,
                                         std::set<std::string>* not_taken) {
  return Guarded("SYNCER Applying a save-payloads reply", [&] {
    if (response.payloads().has_rollout_state()) {
      preferences_->SetRolloutState(response.payloads().rollout_state(), changes);
    }
    return storage_->SavePayloads(request.payloads(), response.payloads(), changes, not_taken);
  });
}

bool Database::GetSavePayloadsRequest(proto::api::SavePayloadsRequest* request, Changes* changes,
                                      UnsavedChanges* /*unsaved*/) {
  return GetSavePayloadsRequest(request, changes, static_cast<bool*>(nullptr));
}

bool Database::GetSavePayloadsRequest(proto::api::SavePayloadsRequest* request, Changes* changes, bool* read_failed) {
  if (read_failed) *read_failed = false;
  return Guarded("SYNCER Claiming the dirty objects", [&] {
    Payload* payload = request->mutable_payloads();
    std::string client_id;
    int64_t client_sequence = 0;
    if (!storage_->ClaimDirtyObjects(payload, &client_id, &client_sequence, changes, read_failed)) return false;
    request->set_client_sequence_id(client_id);
    request->set_client_sequence(client_sequence);
    request->set_compress_request(true);

    std::set<std::string> thread_ids;
    ForEachPayloadObject(*payload, [&](const std::string&, const Type& type, const google::protobuf::Message& object) {
      const std::string root_id = type.root_id(object);
      if (ID::Type(root_id) == proto::id::THREAD) thread_ids.insert(root_id);
      return true;
    });
    for (const FolderObject& entry : payload->folder_objects()) {
      if (entry.object_type() == proto::folders::FolderObjectEnum::THREAD) thread_ids.insert(entry.object_id());
    }
    for (const Payload_DocumentCellSections& cells : payload->document_cell_sections()) {
      thread_ids.insert(cells.thread_id());
    }
    for (const std::string& thread_id : thread_ids) {
      Thread thread;
      if (!storage_->Read(thread_id, &thread, false) || !thread.has_secret_path()) continue;
      proto::api::SavePayloadsRequest_SecretPath* path = request->add_secret_paths();
      path->set_thread_id(thread.id());
      path->set_secret_path(thread.secret_path());
    }
    return true;
  });
}

bool Database::FillPartialRequest(proto::api::PartialRequest* request) {
  std::optional<int64_t> min_updated;
  bool missed = false;
  if (!ReadCheckpoint("min_updated_usec", &min_updated) || !ReadBulkPayloadMissed(&missed)) return false;
  if (min_updated && !missed) request->set_min_updated_usec(*min_updated);
  request->set_use_recipe3(true);
  AddFragmentCollections(request->mutable_fragment_collection_data(), storage_.get());
  return true;
}

bool Database::FillUpdateRequest(proto::api::UpdateRequest* request) {
  std::optional<int64_t> checkpoint, version;
  bool missed = false;
  if (!ReadCheckpoint("update_checkpoint_usec", &checkpoint) ||
      !ReadCheckpoint("update_checkpoint_version", &version) || !ReadBulkPayloadMissed(&missed)) {
    return false;
  }
  if (checkpoint && !missed) request->set_checkpoint_usec(*checkpoint);
  if (version) request->set_checkpoint_version(static_cast<int32_t>(*version));
  AddFragmentCollections(request->mutable_fragment_collection_data(), storage_.get());
  return true;
}

bool Database::FillBacklogRequest(proto::api::BacklogRequest* request) {
  std::optional<int64_t> backlog_updated;
  if (!ReadCheckpoint("backlog_updated_usec", &backlog_updated)) return false;
  request->set_use_element_index(true);
  if (backlog_updated) request->set_backlog_updated_usec(*backlog_updated);
  return true;
}

bool Database::FillRestoreVersionRequest(proto::api::RestoreVersionRequest* request, const std::string& message_id) {
  std::optional<int64_t> min_updated;
  if (!ReadCheckpoint("min_updated_usec", &min_updated)) return false;
  if (min_updated) request->set_min_updated_usec(*min_updated);
  request->set_message_id(message_id);
  request->set_revert_to_previous(true);
  Message message;
  Thread thread;
  if (storage_->Read(message_id, &message, false) && storage_->Read(message.thread_id(), &thread, false) &&
      thread.has_secret_path()) {
    request->set_secret_path(thread.secret_path());
  }
  return true;
}

bool Database::FillGetParcelsRequest(proto::api::GetParcelsRequest* request) {
  return FillGetParcelsRequest(request, std::numeric_limits<size_t>::max());
}

bool Database::FillGetParcelsRequest(proto::api::GetParcelsRequest* request, size_t max_parcels) {
  const bool found = storage_->ReadDownloadParcels(request->mutable_parcels(), max_parcels);
  for (const Parcel& parcel : request->parcels()) {
    if (parcel.type() != Parcel::THUMBNAIL) continue;
    Document document;
    Thread thread;
    if (!storage_->Read(parcel.key(), &document, true) || !storage_->Read(document.thread_id(), &thread, true) ||
        !thread.is_guest()) {
      continue;
    }
    proto::api::GetParcelsRequest_SecretPath* path = request->add_secret_paths();
    path->set_thread_id(thread.id());
    path->set_secret_path(thread.secret_path());
  }
  return found;
}

void Database::FillChecksumRequest(proto::api::ChecksumRequest* request,
                                   const proto::api::SyncerResponse& last_response,
                                   const google::protobuf::RepeatedPtrField<proto::api::LoadObjectState>& states) {
  checksum_->FillRootsToSync(request, last_response);
  if (states.empty()) return;
  std::map<std::string, proto::api::RootData*> roots;
  for (proto::api::RootData& root_data : *request->mutable_root_data()) roots.emplace(root_data.root_id(), &root_data);
  for (const proto::api::LoadObjectState& state : states) {
    const auto found = roots.find(state.id());
    if (found == roots.end()) continue;
    proto::api::RootData* root_data = found->second;
    FillElementData(state.id(), state.challenge_ids(), root_data->mutable_element_data());
    root_data->set_user_action_id(state.user_action_id());
    // The server's number plus one, in 32 bits: at the top of the range it
    // wraps around instead of overflowing, which the server's value must
    // never be able to make undefined.
    root_data->set_user_action_sequence(static_cast<int32_t>(static_cast<uint32_t>(state.user_action_sequence()) + 1u));
  }
}

void Database::FillElementData(const std::string& root_id,
                               const google::protobuf::RepeatedPtrField<std::string>& object_ids,
                               google::protobuf::RepeatedPtrField<proto::api::ElementData>* out) {
  std::map<std::string, std::set<std::string>> cells_by_row;
  for (const std::string& id : object_ids) {
    if (ID::IsCellSectionId(id)) cells_by_row[ID::GetRowId(id)].insert(id);
  }
  std::map<std::string, uint64_t> hashes;
  checksum_->ReadObjectHashes(object_ids, &hashes);
  for (const auto& [id, hash] : hashes) {
    proto::api::ElementData* element = out->Add();
    element->set_id(id);
    element->set_part_checksum(hash);
  }
  for (const auto& [row_id, cell_ids] : cells_by_row) {
    CellChunk chunk;
    if (!storage_->ReadChunk(&chunk, false, root_id, row_id)) continue;
    for (const CellChunk_Row& row : chunk.rows()) {
      for (const CellChunk_Cell& cell : row.cells()) {
        if (!cell_ids.count(cell.cell_section().id())) continue;
        proto::api::ElementData* element = out->Add();
        element->set_id(cell.cell_section().id());
        element->set_part_checksum(cell.cell_section().part_checksum());
      }
    }
  }
}

bool Database::ReadDirty(bool* dirty) {
  bool seen = false;
  if (!storage_->ForEachDirtyObject(nullptr, [&](const leveldb::Slice&) { seen = true; })) return false;
  if (!seen &&
      !storage_->ForEachDirtyChunk(nullptr, [&](const leveldb::Slice&, const leveldb::Slice&) { seen = true; })) {
    return false;
  }
  *dirty = seen;
  return true;
}

bool Database::IsDirty() {
  bool dirty = true;
  ReadDirty(&dirty);
  return dirty;
}

bool Database::SaveObject(const google::protobuf::Message* object, Changes* changes) {
  return storage_->SaveObject(object, changes);
}

bool Database::SaveObjects(const std::vector<const google::protobuf::Message*>& objects, Changes* changes) {
  return storage_->SaveObjects(objects, changes);
}

bool Database::UnclaimDirtyObjects() { return storage_->UnclaimDirtyObjects(); }

bool Database::ReadPendingParcels(std::vector<Parcel>* out) { return storage_->ReadPendingParcels(out); }

bool Database::ReadElementResourceManifestParcels(std::vector<Parcel>* out) {
  return storage_->ReadElementResourceManifestParcels(out);
}

bool Database::SaveParcel(const Parcel& parcel, Changes* changes) { return storage_->SaveParcel(parcel, changes); }

bool Database::IsRootIdSafeToOpen(const std::string& root_id) { return checksum_->IsRootIdSafeToOpen(root_id); }

bool Database::MarkRootIdSafeToOpen(const std::string& root_id) { return checksum_->MarkRootIdSafeToOpen(root_id); }

void Database::ClearReceipt(const std::string& root_id, Changes* changes) { checksum_->ClearReceipt(root_id, changes); }

}  // namespace syncer
