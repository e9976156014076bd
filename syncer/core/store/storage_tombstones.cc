// Group tombstones: the server drops every object of one type under one root
// (or those below a sequence), or every row chunk of one thread. What the
// server never confirmed and what carries local edits stays.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "syncer/core/runtime/enum_values.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/checksum.h"
#include "syncer/core/store/chunks.h"
#include "syncer/core/store/db.h"
#include "syncer/core/store/index.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/local_indexes.h"
#include "syncer/core/store/object_header.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/type.h"
#include "syncer/core/store/write_pass.h"
#include "syncer/core/types/section.h"

namespace syncer {

namespace {

using google::protobuf::FieldDescriptor;
using PbMessage = google::protobuf::Message;
using proto::id::GroupTombstone;

// "id" for one, "first...last" for more.
std::string Summary(const std::vector<std::string>& ids) {
  if (ids.size() == 1) return ids.front();
  return ids.front() + "..." + ids.back();
}

void MarkDeleted(PbMessage* object) {
  const FieldDescriptor* field = object->GetDescriptor()->FindFieldByNumber(header::kDeleted);
  if (field && !field->is_repeated() && field->cpp_type() == FieldDescriptor::CPPTYPE_BOOL) {
    object->GetReflection()->SetBool(object, field, true);
  }
}

}  // namespace

bool Storage::Tombstone(const GroupTombstone& tombstone, Changes* changes) {
  // A type or kind of a newer build is left out of its field, which then
  // reads as a thread's type or as a tombstone below a sequence: a deletion
  // on a guess. What a tombstone would remove stays until the server says it
  // in words this build knows.
  if (HoldsUnknownEnumValue(tombstone, GroupTombstone::kGroupIdTypeFieldNumber)) {
    // Binary parsing leaves no number to name; the PbLite reader keeps it.
    LOG(ERROR) << "Refusing GroupTombstone of type "
               << (tombstone.has_group_id_type() ? std::to_string(tombstone.group_id_type()) : "(dropped)")
               << " for root " << tombstone.root_id() << ": a type this build does not know";
    return true;
  }
  if (HoldsUnknownEnumValue(tombstone, GroupTombstone::kTombstoneTypeFieldNumber)) {
    LOG(ERROR) << "Refusing GroupTombstone for root " << tombstone.root_id()
               << ": a kind of tombstone this build does not know";
    return true;
  }
  WritePass pass(this);
  const proto::id::Type type = tombstone.group_id_type();
  if (type == proto::id::CELL_SECTION) return TombstoneCellSections(&pass, tombstone, changes);
  const std::vector<std::string> ranges = RootCandidatePrefixes(type, tombstone.root_id());
  const Type& behaviour = Type::Of(type);
  std::unique_ptr<PbMessage> object = behaviour.New();
  if (ranges.empty() || !object) {
    // The server's type numbers are not ours to trust: one with no stored
    // objects here costs this tombstone, nothing else.
    LOG(ERROR) << "Refusing GroupTombstone of type " << static_cast<int>(type) << " for root " << tombstone.root_id()
               << ": no objects of that type are stored";
    return true;
  }

  const int64_t start_usec = timestamp();
  const std::string user_id = local_indexes_ ? local_indexes_->user_id() : std::string();
  Index index(db_);
  std::vector<std::string> removed;
  size_t kept_edits = 0;
  // Looked up once: there is almost never one.
  const bool held_apart = checksum_ && checksum_->AnyHeldApart(tombstone.root_id());
  bool committed = true;
  db::SnapshotScan scan(db_, false);
  for (const std::string& range : ranges) {
    for (scan.Seek(range); scan.Valid(); scan.Next()) {
      object->Clear();
      object->ParsePartialFromArray(scan.value().data(), static_cast<int>(scan.value().size()));
      // A disk that refused one deletion is not asked for the next: the
      // tombstone comes again, and what went stays gone.
      if (!TombstoneObject(&pass, tombstone, behaviour, scan.key(), object.get(), &index, user_id, held_apart, &removed,
                           &kept_edits, changes)) {
        committed = false;
        break;
      }
    }
    if (!committed) break;
    // A scan that broke off has not seen the whole group: what it removed
    // stays removed, and the caller keeps its place, to be sent the
    // tombstone again.
    if (!scan.status().ok()) {
      LOG(ERROR) << "TOMBSTONE The scan of " << range << " broke off: " << scan.status().ToString();
      committed = false;
      break;
    }
  }
  if (kept_edits > 0) {
    LOG(INFO) << "TOMBSTONE kept " << kept_edits << " with local edits of type " << static_cast<int>(type)
              << " for root " << tombstone.root_id();
  }
  if (removed.empty()) return committed;
  RefreshLocalIndexes({type}, changes);
  LOG(DATA) << "TOMBSTONE " << removed.size() << " (" << Summary(removed) << ")"
            << " in " << static_cast<double>(timestamp() - start_usec) / 1000 << "ms";
  return committed;
}

bool Storage::TombstoneObject(WritePass* pass, const GroupTombstone& tombstone, const Type& type,
                              const leveldb::Slice& key, PbMessage* object, Index* index, const std::string& user_id,
                              bool held_apart, std::vector<std::string>* removed, size_t* kept_edits,
                              Changes* changes) {
  if (type.root_id(*object) != tombstone.root_id()) return true;
  if (tombstone.tombstone_type() == GroupTombstone::MAX_SEQUENCE && type.sequence(*object) >= tombstone.sequence()) {
    return true;
  }
  // An edit the server has not seen goes out with the next upload; the
  // server's answer then decides about the object.
  if (type.is_dirty(*object) || type.is_pending(*object)) {
    ++*kept_edits;
    return true;
  }
  leveldb::WriteBatch batch;
  if (!checksum_ || !checksum_->Tombstone(&batch, type, *object)) return true;
  const std::string id = type.id(*object);
  type.UpdateIndexes(&batch, this, index, user_id, *object, true, changes);
  type.UpdateParcels(&batch, this, *object, true, changes);
  DeleteDereferencedParcels(&batch);
  batch.Delete(key);
  batch.Delete(DirtyKey(id));
  // A version passed by that the server dropped now cannot be caught up
  // with: the root is no longer held apart for it.
  if (held_apart) {
    checksum_->ReleaseHeldApart(
        &batch, tombstone.root_id(), id,
        tombstone.tombstone_type() == GroupTombstone::MAX_SEQUENCE ? std::max<int64_t>(tombstone.sequence(), 1) : 0);
  }
  if (!pass->CommitStep(&batch, changes)) return false;
  removed->push_back(id);
  if (!local_indexes_) return true;
  // The in-memory lists and the search index drop it as they drop any
  // deleted object.
  MarkDeleted(object);
  type.UpdateLocalIndexes(*object, this, local_indexes_, changes);
  return true;
}

bool Storage::TombstoneCellSections(WritePass* pass, const GroupTombstone& tombstone, Changes* changes) {
  if (tombstone.tombstone_type() != GroupTombstone::ALL) {
    LOG(ERROR) << "Received non-ALL GroupTombstone for cell sections";
    return true;
  }
  const std::string& thread_id = tombstone.root_id();
  const std::string prefix = ChunkPrefix(thread_id);
  const types::CellSection type;
  auto unsaved = [&](const Section& cell) { return type.is_dirty(cell) || type.is_pending(cell); };
  leveldb::WriteBatch batch;
  int count = 0;
  int kept_rows = 0;
  CellChunk chunk;
  db::SnapshotScan scan(db_, false);
  for (scan.Seek(prefix); scan.Valid(); scan.Next()) {
    const std::string row_id = scan.key().ToString().substr(prefix.size());
    chunk.Clear();
    chunk.ParsePartialFromArray(scan.value().data(), static_cast<int>(scan.value().size()));
    if (AnyCellSection(chunk, unsaved)) {
      // The cells edited here stay for their upload; the rest of the row
      // goes.
      for (CellChunk_Row& row : *chunk.mutable_rows()) {
        auto* cells = row.mutable_cells();
        for (int i = cells->size() - 1; i >= 0; --i) {
          if (!unsaved(cells->Get(i).cell_section())) cells->DeleteSubrange(i, 1);
        }
      }
      WriteCellChunk(thread_id, row_id, chunk, &batch, changes);
      ++kept_rows;
      continue;
    }
    ++count;
    batch.Delete(ChunkKey(thread_id, row_id));
    batch.Delete(DirtyChunkKey(thread_id, row_id));
  }
  if (!pass->CommitStep(&batch, changes)) return false;
  if (!scan.status().ok()) {
    LOG(ERROR) << "TOMBSTONE The scan of the rows of " << thread_id << " broke off: " << scan.status().ToString();
    return false;
  }
  if (count >= 1) LOG(DATA) << "TOMBSTONE " << count << " ROWS  (" << thread_id << ")";
  if (kept_rows >= 1) {
    LOG(INFO) << "TOMBSTONE kept the cells with local edits of " << kept_rows << " rows (" << thread_id << ")";
  }
  return true;
}

}  // namespace syncer
