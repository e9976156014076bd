// Writing a server payload: objects root by root, spreadsheet cells row by
// row, fragment collections and parcels, each decision made under the lock
// in the same step that writes it, so that a local edit is never replaced by
// what the server sent.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "syncer/core/autocomplete/autocomplete.h"
#include "syncer/core/runtime/enum_values.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/checksum.h"
#include "syncer/core/store/db.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/local_indexes.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/type.h"
#include "syncer/core/store/write_pass.h"
#include "syncer/core/types/registry.h"
#include "syncer/core/types/section.h"

namespace syncer {

namespace {

using PbMessage = google::protobuf::Message;
using proto::fragments::CollectionData;
using proto::fragments::Fragment;
using proto::fragments::FragmentCollection;

// An object of the payload, with the behaviour object of its id's type.
struct PayloadObject {
  const std::string* id;
  const Type* type;
  const PbMessage* object;
};
// Objects of one root in payload order.
using RootGroup = std::vector<PayloadObject>;

bool HasObjects(const Payload& payload) {
  return !ForEachPayloadObject(payload, [](const std::string&, const Type&, const PbMessage&) { return false; });
}

// Whether the incoming version replaces the stored copy. Among equal
// sequences a different modality is a new version (a forced resync marks the
// stored copy with one), and with equal modalities only a higher overlay
// sequence is. A copy with local edits is never replaced here.
bool ReplacesStoredCopy(const Type& type, const PbMessage& incoming, const PbMessage& stored) {
  const int64_t sequence = type.sequence(incoming);
  const int64_t stored_sequence = type.sequence(stored);
  if (sequence < stored_sequence) return false;
  if (sequence == stored_sequence && type.modality(incoming) == type.modality(stored) &&
      type.overlay_sequence(incoming) <= type.overlay_sequence(stored)) {
    return false;
  }
  return !type.is_dirty(stored) && !type.is_pending(stored);
}

// A thread or folder the server asks to be opened even when its copy here
// is not replaced.
bool ForcesRootSafeToOpen(const Type& type, const PbMessage& incoming) {
  if (type.type() == proto::id::THREAD) {
    const auto* thread = dynamic_cast<const Thread*>(&incoming);
    return thread && thread->force_root_id_safe_to_open();
  }
  if (type.type() == proto::id::FOLDER) {
    const auto* folder = dynamic_cast<const Folder*>(&incoming);
    return folder && folder->force_root_id_safe_to_open();
  }
  return false;
}

// "fragment/" + collection [+ "/" + extra id]: without the ">/" that ends the
// collection part, as the collection's pruning has always matched it.
std::string FragmentCollectionPrefix(const FragmentCollection& collection) {
  std::string prefix = kFragmentPrefix + collection.id();
  if (!collection.collection_extra_id().empty()) prefix += "/" + collection.collection_extra_id();
  return prefix;
}

}  // namespace

bool Storage::WritePayload(const Payload& payload, Changes* changes, Source_Type source) {
  const bool has_objects = HasObjects(payload);
  if (!has_objects && payload.parcels().empty() && payload.document_cell_sections().empty() &&
      payload.fragment_collections().empty()) {
    return true;
  }

  // Objects, grouped by root and applied one root per locked pass.
  std::map<std::string, RootGroup> roots;
  // Objects of a root mostly follow each other in their list.
  std::string last_root_id;
  RootGroup* last_root = nullptr;
  ForEachPayloadObject(payload, [&](const std::string& id, const Type& type, const PbMessage& object) {
    // The list's class must be the id's: anything else would store one
    // class's bytes where readers expect another.
    if (ID::Type(id) != type.type()) {
      LOG(ERROR) << "Not applying '" << id << "' from the payload's list of type " << static_cast<int>(type.type());
      return true;
    }
    std::string root_id = type.root_id(object);
    if (!last_root || root_id != last_root_id) {
      last_root = &roots[root_id];
      last_root_id = std::move(root_id);
    }
    // The payload outlives the call, and with it the ids; the behaviour
    // object handed in lives for the visit only.
    last_root->push_back({&id, &Type::Of(type.type()), &object});
    return true;
  });
  // One batch and one message per class serve every object, each cleared
  // for the next: a payload's objects would otherwise allocate both anew.
  leveldb::WriteBatch object_batch;
  std::vector<std::pair<const google::protobuf::Descriptor*, std::unique_ptr<PbMessage>>> stored_copies;
  for (const auto& [root_id, objects] : roots) {
    WritePass pass(this);
    // The root's objects, one commit each, are one write of it.
    pass.state()->set_fresh_marker_once();
    std::set<proto::id::Type> types;
    // The objects of a list, one class, mostly follow each other.
    const Type* last_type = nullptr;
    std::unique_ptr<PbMessage>* stored = nullptr;
    for (const PayloadObject& object : objects) {
      if (object.type != last_type) {
        const google::protobuf::Descriptor* descriptor = object.object->GetDescriptor();
        stored = nullptr;
        for (auto& [known, copy] : stored_copies) {
          if (known == descriptor) stored = &copy;
        }
        if (!stored) stored = &stored_copies.emplace_back(descriptor, nullptr).second;
        last_type = object.type;
      }
      if (!WritePayloadObject(&pass, *object.id, *object.type, *object.object, &types, changes, source, &object_batch,
                              stored)) {
        return false;
      }
    }
    RefreshLocalIndexes(types, changes);
  }

  // Cells, into the chunks of their rows, when the row and the column are
  // stored here.
  std::map<std::string, bool> stored_sections;
  auto is_stored = [&](const std::string& id) {
    auto found = stored_sections.find(id);
    if (found == stored_sections.end()) {
      Section scratch;
      found = stored_sections.emplace(id, Read(id, &scratch, false)).first;
    }
    return found->second;
  };
  for (const Payload_DocumentCellSections& entry : payload.document_cell_sections()) {
    std::map<std::string, std::vector<const Section*>> rows;
    for (const Section& cell : entry.cell_sections()) {
      const auto& ids = cell.parents().ids();
      if (ids.size() < 2) {
        // Without its row and column the cell has no place in a chunk.
        LOG(ERROR) << "Dropping cell " << cell.id() << " of the payload: its parents name no row and column";
        continue;
      }
      if (is_stored(ids.Get(0)) && is_stored(ids.Get(1))) rows[ids.Get(0)].push_back(&cell);
    }
    if (rows.empty()) continue;
    WritePass pass(this);
    for (const auto& [row_id, cells] : rows) {
      if (!WritePayloadCellRow(&pass, entry.thread_id(), entry.document_id(), entry.spreadsheet_id(), row_id, cells,
                               changes)) {
        return false;
      }
    }
  }

  if (!payload.fragment_collections().empty()) {
    {
      WritePass pass(this);
      WriteFragmentCollections(payload.fragment_collections(), pass.batch());
      if (!pass.Commit(changes)) return false;
    }
    // Pruning reads what the first pass stored, so that it also drops the
    // fragments of this payload that its tombstone time rules out.
    WritePass pass(this);
    for (const FragmentCollection& collection : payload.fragment_collections()) {
      if (collection.id().empty()) continue;
      if (collection.tombstone_usec() > 0 || collection.deleted()) PruneFragmentCollection(collection, pass.batch());
    }
    if (!pass.Commit(changes)) return false;
  }

  if (payload.parcels().empty()) return true;
  WritePass pass(this);
  leveldb::WriteBatch* batch = pass.batch();
  for (const Parcel& parcel : payload.parcels()) {
    // A type of a newer build reads as a thumbnail, whose stored copy and
    // wanted download it would replace.
    if (HoldsUnknownEnumValue(parcel, Parcel::kTypeFieldNumber)) {
      LOG(WARN) << "Skipping a parcel of a type this build does not know, key " << parcel.key();
      continue;
    }
    DeleteParcelDownloads(batch, parcel.type(), parcel.key(), parcel.version());
    if (parcel.data().empty()) continue;
    if (parcel.type() == Parcel::ELEMENT_RESOURCE_MANIFEST) {
      if (SavePendingParcel(parcel, batch) && changes) changes->CountParcelType(parcel.type());
      // The loop looks at what is pending, whether or not this one was new.
      pass.state()->set_process_pending_parcels();
      continue;
    }
    const std::string key = ParcelKey(parcel.type(), parcel.key());
    if (key.empty()) continue;
    // The key carries the type and key.
    Parcel record = parcel;
    record.clear_type();
    record.clear_key();
    batch->Put(key, record.SerializePartialAsString());
    if (changes) changes->AddParcel(parcel);
  }
  return pass.Commit(changes);
}

bool Storage::WritePayloadObject(WritePass* pass, const std::string& id, const Type& type, const PbMessage& incoming,
                                 std::set<proto::id::Type>* types, Changes* changes, Source_Type source,
                                 leveldb::WriteBatch* batch, std::unique_ptr<PbMessage>* scratch) {
  if (*scratch) {
    (*scratch)->Clear();
  } else {
    scratch->reset(incoming.New());
  }
  PbMessage* stored = scratch->get();
  batch->Clear();

  bool apply = true;
  const PbMessage* replaced = nullptr;
  bool unparsed = false;
  // A newer version not taken because the copy here keeps local edits.
  bool passed_by = false;
  // The temporary id of the copy made here that holds them, when it is not
  // under the id yet.
  std::string held_under;
  if (Read(id, stored, false, &unparsed)) {
    apply = ReplacesStoredCopy(type, incoming, *stored);
    if (apply) OverwriteExisting(type, incoming, *stored, batch, changes);
    replaced = stored;
    passed_by = !apply && type.sequence(*stored) < type.sequence(incoming) &&
                (type.is_dirty(*stored) || type.is_pending(*stored));
  } else if (const std::string temp_id = type.temp_id(incoming); !temp_id.empty() && HasTempObject(temp_id)) {
    // The object was made here and its upload is not answered yet: the copy
    // under the temporary id holds edits the server has not seen. A clean
    // copy there stays until the reply moves it.
    stored->Clear();
    if (Read(temp_id, stored, false) && (type.is_dirty(*stored) || type.is_pending(*stored))) {
      apply = false;
      passed_by = true;
      held_under = temp_id;
    }
  }

  if (passed_by && checksum_ && !ID::IsTempId(id)) {
    // The reply to the local edits may bring an older version than this
    // one, and the update checkpoint moves past it: until the copy here
    // catches up, no receipt may vouch for the root. Stored before the
    // checkpoint moves, or the payload fails.
    leveldb::WriteBatch held;
    if (checksum_->HoldApart(&held, type.root_id(incoming), id, type.sequence(incoming), held_under) &&
        !pass->CommitStep(&held, changes)) {
      return false;
    }
  }

  if (!apply) {
    // The copy is not needed, but the server's word that its root is safe to
    // open is: the payload fails rather than move its checkpoints past a
    // marker that was not stored, and the marker is tried again with the
    // payload. A temporary id is refused with a log line: no write to retry.
    if (checksum_ && ForcesRootSafeToOpen(type, incoming) && !checksum_->MarkRootIdSafeToOpen(id) &&
        !ID::IsTempId(id)) {
      if (changes) changes->set_leveldb_write_error();
      return false;
    }
    return true;
  }
  // The copy under the id, if any, had its entries taken out just now; a
  // copy under the temporary id keeps entries of that id only. Bytes under
  // the id that do not parse leave its entries unknown.
  // A clean copy was read under the id, and a dirty key is stored exactly
  // while the copy under its id has local edits: there is none to delete.
  WriteObject(type, incoming, batch, changes, source, true, !unparsed, replaced, replaced != nullptr);
  DeleteDereferencedParcels(batch);
  types->insert(type.type());
  return pass->CommitStep(batch, changes);
}

bool Storage::WritePayloadCellRow(WritePass* pass, const std::string& thread_id, const std::string& document_id,
                                  const std::string& spreadsheet_id, const std::string& row_id,
                                  const std::vector<const Section*>& cells, Changes* changes) {
  leveldb::WriteBatch batch;
  bool changed = false;
  const types::CellSection type;
  // A row that cannot be merged (its entry names no thread, or the chunk
  // under its key is another row's) would be refused again whenever the
  // payload came again: its cells are dropped, and the other rows and the
  // rest of the payload still go in, with the checkpoints after them.
  if (!UpdateCellRow(
          thread_id, document_id, spreadsheet_id, row_id, cells, false,
          [&](const Section& incoming, Section* cell) {
            if (type.sequence(incoming) < type.sequence(*cell)) return;
            if (type.sequence(incoming) == type.sequence(*cell) && type.modality(incoming) == type.modality(*cell))
              return;
            if (type.is_dirty(*cell) || type.is_pending(*cell)) return;
            cell->CopyFrom(incoming);
            changed = true;
          },
          [&](const Section& incoming, Section* cell) {
            cell->CopyFrom(incoming);
            changed = true;
          },
          [&](CellChunk* chunk) {
            if (changed) WriteCellChunk(thread_id, row_id, *chunk, &batch, changes);
          })) {
    DropServerPart("cell row", row_id,
                   std::to_string(cells.size()) + " cells of thread '" + thread_id + "', document '" + document_id +
                       "' cannot be merged into the row's chunk");
    return true;
  }
  if (!changed) return true;
  return pass->CommitStep(&batch, changes);
}

bool Storage::WriteFragmentCollections(const google::protobuf::RepeatedPtrField<FragmentCollection>& collections,
                                       leveldb::WriteBatch* batch) {
  Autocomplete* autocomplete = local_indexes_ ? local_indexes_->autocomplete() : nullptr;
  for (const FragmentCollection& collection : collections) {
    // Its keys would be every collection's, and its pruning would take
    // their fragments.
    if (collection.id().empty()) {
      DropServerPart("fragment collection", "", std::to_string(collection.fragments_size()) + " fragments under no id");
      continue;
    }
    CollectionData data;
    data.set_fragment_collection_id(collection.id());
    data.set_updated_usec(collection.updated_usec());
    if (!collection.collection_extra_id().empty()) data.set_collection_extra_id(collection.collection_extra_id());
    batch->Put(FragmentCollectionKey(collection.id(), collection.collection_extra_id()),
               data.SerializePartialAsString());
    for (const Fragment& fragment : collection.fragments()) {
      const std::string key = FragmentKey(collection.id(), collection.collection_extra_id(), fragment.id());
      if (fragment.deleted()) {
        batch->Delete(key);
      } else {
        batch->Put(key, fragment.SerializePartialAsString());
      }
      // A deleted fragment leaves the index.
      if (autocomplete) autocomplete->AddFragment(fragment, collection.id());
    }
  }
  return true;
}

void Storage::PruneFragmentCollection(FragmentCollection collection, leveldb::WriteBatch* batch) {
  Autocomplete* autocomplete = local_indexes_ ? local_indexes_->autocomplete() : nullptr;
  const std::string prefix = FragmentCollectionPrefix(collection);
  db::SnapshotScan scan(db_);
  Fragment fragment;
  for (scan.Seek(prefix); scan.Valid(); scan.Next()) {
    fragment.Clear();
    fragment.ParsePartialFromArray(scan.value().data(), static_cast<int>(scan.value().size()));
    if (!collection.deleted() && fragment.updated_usec() >= collection.tombstone_usec()) continue;
    fragment.set_deleted(true);
    if (autocomplete) autocomplete->AddFragment(fragment, collection.id());
    batch->Delete(scan.key());
  }
  // What the scan did not reach is pruned by the collection's next update.
  if (!scan.status().ok()) LOG(ERROR) << "The scan of " << prefix << " broke off: " << scan.status().ToString();
  if (collection.deleted()) {
    batch->Delete(FragmentCollectionKey(collection.id(), collection.collection_extra_id()));
  }
}

}  // namespace syncer
