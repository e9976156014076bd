// The store's claiming family: the scans over the dirty markers, the claim of
// what they name for upload with the client id and sequence of the request,
// and the way back after a failed send.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <leveldb/iterator.h>

#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/random.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/object_header.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/type.h"
#include "syncer/core/store/write_pass.h"
#include "syncer/core/types/registry.h"
#include "syncer/core/types/section.h"

namespace syncer {

namespace {

using google::protobuf::FieldDescriptor;
using PbMessage = google::protobuf::Message;

constexpr char kClientIdName[] = "client_id";
constexpr char kMaxClientSequenceName[] = "max_client_sequence";
// A claim that reserves puts the bound this far ahead, so that about every
// five minutes of clock time one claim writes it.
constexpr int64_t kReserveUsec = 300000000;
constexpr int64_t kUsecPerSecond = 1000000;

// Replaces each element of the ","-joined `path` that equals `old_id` by
// `new_id`; whether one did.
bool ReplacePathElement(std::string* path, const std::string& old_id, const std::string& new_id) {
  std::string rewritten;
  bool changed = false;
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(path->find(',', start), path->size());
    const std::string_view element(path->data() + start, end - start);
    if (element == old_id) {
      rewritten += new_id;
      changed = true;
    } else {
      rewritten += element;
    }
    if (end == path->size()) break;
    rewritten += ',';
    start = end + 1;
  }
  if (changed) *path = std::move(rewritten);
  return changed;
}

// Calls `visit` with the rest of every key under `prefix`, in key order, at
// `snapshot`, or at a snapshot of the scan's own when it is null. False,
// logged, when the scan broke off on a read error: `visit` has then seen only
// some of the keys.
template <typename Visit>
bool ScanMarkers(db::DB* db, const db::Snapshot* snapshot, const char* prefix, const Visit& visit) {
  const size_t prefix_size = std::strlen(prefix);
  leveldb::Status status;
  if (!snapshot) {
    db::SnapshotScan scan(db);
    for (scan.Seek(prefix); scan.Valid(); scan.Next()) {
      leveldb::Slice rest = scan.key();
      rest.remove_prefix(prefix_size);
      visit(rest);
    }
    status = scan.status();
  } else {
    db::ReadOptions options;
    options.set_snapshot(snapshot);
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(options));
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
      leveldb::Slice rest = it->key();
      rest.remove_prefix(prefix_size);
      visit(rest);
    }
    status = db->NoteStatus(it->status());
  }
  if (status.ok()) return true;
  LOG(ERROR) << "The scan of the dirty markers broke off: " << status.ToString();
  return false;
}

// The thread and row ids of the rest of a "dchunk/" key.
void SplitChunkMarker(const leveldb::Slice& rest, leveldb::Slice* thread_id, leveldb::Slice* row_id) {
  const size_t separator = static_cast<size_t>(FindChunkSeparatorIndex(rest));
  *thread_id = leveldb::Slice(rest.data(), separator);
  *row_id = separator < rest.size() ? leveldb::Slice(rest.data() + separator + 1, rest.size() - separator - 1)
                                    : leveldb::Slice();
}

// The object key a dirty marker's id names, or empty for ids that are never
// stored under one (cell sections, navigation ids, ids of no type).
std::string DirtyObjectKey(const leveldb::Slice& id) {
  if (ID::IsNavigationId(id)) return std::string();
  const proto::id::Type type = ID::Type(id);
  if (type == proto::id::CELL_SECTION || !proto::id::Type_IsValid(type)) return std::string();
  return ObjectKey(type, id);
}

// One empty message per class, reused from object to object of a scan.
class ScratchMessages {
 public:
  // An empty message of the class of `like`.
  PbMessage* Like(const PbMessage& like) {
    std::unique_ptr<PbMessage>& message = by_class_[like.GetDescriptor()];
    if (!message) message.reset(like.New());
    message->Clear();
    return message.get();
  }
  // An empty message of the type's class; null for a type without one.
  PbMessage* OfType(proto::id::Type type) {
    auto it = by_type_.find(type);
    if (it == by_type_.end()) it = by_type_.emplace(type, Type::Of(type).New()).first;
    if (!it->second) return nullptr;
    return Like(*it->second);
  }

 private:
  std::map<const google::protobuf::Descriptor*, std::unique_ptr<PbMessage>> by_class_;
  std::map<proto::id::Type, std::unique_ptr<PbMessage>> by_type_;
};

// The bound a stored "max_client_sequence" gives, when it is a decimal int64
// that leaves room for a reservation above it.
bool ParseStoredBound(const std::string& text, int64_t* bound) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() ||
      value >= std::numeric_limits<int64_t>::max() - kReserveUsec) {
    LOG(ERROR) << "Ignoring stored max_client_sequence '" << text << "'";
    return false;
  }
  *bound = value;
  return true;
}

}  // namespace

bool Storage::ClaimDirtyObjects(Payload* payload, std::string* client_id, int64_t* sequence, Changes* changes,
                                bool* read_failed) {
  if (read_failed) *read_failed = false;
  if (!payload || !client_id || !sequence) {
    LOG(ERROR) << "ClaimDirtyObjects needs a payload, a client id and a sequence to fill";
    return false;
  }
  // A read that fails now may work on the next try: the markers stay, and
  // the caller tries again later.
  const auto failed_read = [read_failed](const std::string& what, const leveldb::Status& status) {
    LOG(ERROR) << "Claiming nothing: could not read " << what << ": " << status.ToString();
    if (read_failed) *read_failed = true;
    return false;
  };
  WritePass pass(this);
  leveldb::WriteBatch* batch = pass.batch();
  bool claimed = false;
  bool write = false;
  std::string new_client_id = client_id_;
  int64_t new_bound = max_client_sequence_;
  {
    db::SnapshotScan scan(db_);
    ScratchMessages stored_copies;
    std::string value;
    for (scan.Seek(kDirtyPrefix); scan.Valid(); scan.Next()) {
      leveldb::Slice id = scan.key();
      id.remove_prefix(sizeof(kDirtyPrefix) - 1);
      write = true;
      const std::string key = DirtyObjectKey(id);
      PbMessage* sent = nullptr;
      const leveldb::Status read = key.empty() ? leveldb::Status::NotFound(id) : db_->Get(scan.options(), key, &value);
      if (!read.ok() && !read.IsNotFound()) return failed_read("dirty object " + id.ToString(), read);
      if (read.ok()) {
        sent = AddObjectToPayload(payload, id);
        if (sent && !sent->ParsePartialFromString(value)) {
          RemoveLastObjectFromPayload(payload, sent);
          sent = nullptr;
        }
      }
      if (!sent) {
        LOG(ERROR) << "ERROR Dirty ID " << id.ToString() << " no longer in database";
        batch->Delete(scan.key());
        continue;
      }
      claimed = true;
      // The store keeps the marker: the pending list is not empty now.
      // Into the cleared scratch copy: MergeFrom, unlike CopyFrom, does not
      // test whether one message holds the other, which costs a walk of the
      // whole object.
      PbMessage* stored = stored_copies.Like(*sent);
      stored->MergeFrom(*sent);
      MoveDirtyToPending(stored);
      batch->Put(key, stored->SerializePartialAsString());
      // The copy sent keeps both lists as they were stored, so that the
      // server learns which fields changed.
      ClearLocalFields(sent);
    }
    // A scan that broke off looks like one that reached the last marker:
    // the markers after the break would wait unsent while the claim said
    // nothing more was dirty.
    if (!scan.status().ok()) return failed_read("the dirty markers", scan.status());

    const types::CellSection cell_type;
    bool have_thread = false;
    std::string current_thread_id;
    Payload_DocumentCellSections* entry = nullptr;
    for (scan.Seek(kDirtyChunkPrefix); scan.Valid(); scan.Next()) {
      leveldb::Slice rest = scan.key();
      rest.remove_prefix(sizeof(kDirtyChunkPrefix) - 1);
      leveldb::Slice thread_id;
      leveldb::Slice row_id;
      SplitChunkMarker(rest, &thread_id, &row_id);
      const std::string chunk_key = ChunkKey(thread_id, row_id);
      CellChunk chunk;
      const leveldb::Status read = db_->Get(scan.options(), chunk_key, &value);
      if (!read.ok() && !read.IsNotFound()) {
        return failed_read("dirty chunk " + thread_id.ToString() + " " + row_id.ToString(), read);
      }
      if (!read.ok() || !chunk.ParsePartialFromString(value)) {
        LOG(ERROR) << "ERROR Dirty chunk " << thread_id.ToString() << " " << row_id.ToString()
                   << " no longer in database";
        batch->Delete(scan.key());
        write = true;
        continue;
      }
      // A thread's markers are adjacent, so each thread gets one entry.
      if (!have_thread || thread_id != leveldb::Slice(current_thread_id)) {
        have_thread = true;
        current_thread_id = thread_id.ToString();
        entry = payload->add_document_cell_sections();
        entry->set_document_id(chunk.document_id());
        entry->set_thread_id(chunk.thread_id());
      }
      bool chunk_changed = false;
      for (CellChunk_Row& row : *chunk.mutable_rows()) {
        for (CellChunk_Cell& cell : *row.mutable_cells()) {
          // Pending-only cells were sent before and wait for their reply.
          if (!cell.has_cell_section() || !cell_type.is_dirty(cell.cell_section())) continue;
          Section* sent = entry->add_cell_sections();
          *sent = cell.cell_section();
          MoveDirtyToPending(cell.mutable_cell_section());
          ClearLocalFields(sent);
          claimed = true;
          chunk_changed = true;
        }
      }
      if (chunk_changed) {
        batch->Put(chunk_key, chunk.SerializePartialAsString());
        write = true;
      }
    }
    if (!scan.status().ok()) return failed_read("the dirty chunk markers", scan.status());

    if (write) {
      int64_t next = std::max(client_sequence_ + 1, timestamp());
      *sequence = next;
      if (next >= max_client_sequence_) {
        if (new_client_id.empty()) {
          const leveldb::Status status = db_->Get(scan.options(), PreferenceKey(kClientIdName), &value);
          if (status.IsNotFound()) {
            // A new database: the stored bound, if any, is not ours.
            new_client_id = GenerateRandomHex();
            batch->Put(PreferenceKey(kClientIdName), new_client_id);
          } else if (!status.ok()) {
            LOG(ERROR) << "Could not read client_id: " << status.ToString();
            if (read_failed) *read_failed = true;
            return false;
          } else {
            new_client_id = value;
            const leveldb::Status bound_status =
                db_->Get(scan.options(), PreferenceKey(kMaxClientSequenceName), &value);
            int64_t stored_bound = 0;
            if (bound_status.ok()) {
              if (ParseStoredBound(value, &stored_bound)) {
                next = std::max(next, stored_bound + 1);
                *sequence = next;
              }
            } else if (!bound_status.IsNotFound()) {
              LOG(ERROR) << "Could not read max_client_sequence: " << bound_status.ToString();
              if (read_failed) *read_failed = true;
              return false;
            }
          }
        }
        // Five minutes ahead, rounded down to a whole second.
        new_bound = (next + kReserveUsec) / kUsecPerSecond * kUsecPerSecond;
        batch->Put(PreferenceKey(kMaxClientSequenceName), std::to_string(new_bound));
      }
      // Even when the write below fails, this sequence may have reached the
      // caller, so it is never handed out again.
      client_sequence_ = next;
    }
  }

  if (!write) return false;
  if (!pass.Commit(changes)) {
    LOG(ERROR) << "Could not write SavePayloads";
    return false;
  }
  client_id_ = new_client_id;
  max_client_sequence_ = new_bound;
  *client_id = client_id_;
  return claimed;
}

bool Storage::UnclaimDirtyObjects() {
  WritePass pass(this);
  leveldb::WriteBatch* batch = pass.batch();
  // What could be read goes back to dirty; what could not stays pending,
  // and the result says so.
  bool read_all = true;
  const auto readable = [&](const leveldb::Status& status, const std::string& what) {
    if (status.ok()) return true;
    if (!status.IsNotFound()) {
      LOG(ERROR) << "Could not put back the claim of " << what << ": " << status.ToString();
      read_all = false;
    }
    return false;
  };
  {
    db::SnapshotScan scan(db_);
    ScratchMessages objects;
    std::string value;
    for (scan.Seek(kDirtyPrefix); scan.Valid(); scan.Next()) {
      leveldb::Slice id = scan.key();
      id.remove_prefix(sizeof(kDirtyPrefix) - 1);
      // Stale markers wait for the next claim, which deletes them.
      const std::string key = DirtyObjectKey(id);
      if (key.empty() || !readable(db_->Get(scan.options(), key, &value), id.ToString())) continue;
      PbMessage* object = objects.OfType(ID::Type(id));
      if (!object || !object->ParsePartialFromString(value)) continue;
      if (MovePendingToDirty(object)) batch->Put(key, object->SerializePartialAsString());
    }
    readable(scan.status(), "the dirty markers");

    const types::CellSection cell_type;
    for (scan.Seek(kDirtyChunkPrefix); scan.Valid(); scan.Next()) {
      leveldb::Slice rest = scan.key();
      rest.remove_prefix(sizeof(kDirtyChunkPrefix) - 1);
      leveldb::Slice thread_id;
      leveldb::Slice row_id;
      SplitChunkMarker(rest, &thread_id, &row_id);
      const std::string chunk_key = ChunkKey(thread_id, row_id);
      CellChunk chunk;
      if (!readable(db_->Get(scan.options(), chunk_key, &value), chunk_key) || !chunk.ParsePartialFromString(value)) {
        continue;
      }
      bool changed = false;
      for (CellChunk_Row& row : *chunk.mutable_rows()) {
        for (CellChunk_Cell& cell : *row.mutable_cells()) {
          if (!cell.has_cell_section() || !cell_type.is_pending(cell.cell_section())) continue;
          if (MovePendingToDirty(cell.mutable_cell_section())) changed = true;
        }
      }
      if (changed) batch->Put(chunk_key, chunk.SerializePartialAsString());
    }
    readable(scan.status(), "the dirty chunk markers");
  }
  return pass.Commit(nullptr) && read_all;
}

bool Storage::ForEachDirtyObject(const db::Snapshot* snapshot, const DirtyObjectCallback& callback) {
  if (!callback) {
    LOG(ERROR) << "ForEachDirtyObject without a callback";
    return false;
  }
  return ScanMarkers(db_, snapshot, kDirtyPrefix, [&](const leveldb::Slice& id) { callback(id); });
}

bool Storage::ForEachDirtyChunk(const db::Snapshot* snapshot, const DirtyChunkCallback& callback) {
  if (!callback) {
    LOG(ERROR) << "ForEachDirtyChunk without a callback";
    return false;
  }
  return ScanMarkers(db_, snapshot, kDirtyChunkPrefix, [&](const leveldb::Slice& rest) {
    leveldb::Slice thread_id;
    leveldb::Slice row_id;
    SplitChunkMarker(rest, &thread_id, &row_id);
    callback(thread_id, row_id);
  });
}

void Storage::UpdateDirtyObject(const leveldb::Slice& id, const PbMessage& object, leveldb::WriteBatch* batch) {
  if (!batch) {
    LOG(ERROR) << "UpdateDirtyObject without a batch";
    return;
  }
  if (ID::Type(id) == proto::id::CELL_SECTION) {
    LOG(WARN) << "Did not save write to cell: " << id.ToString();
    return;
  }
  const std::string key = ObjectKey(id);
  if (key.empty()) return;
  batch->Put(key, object.SerializePartialAsString());
}

void Storage::ReplaceTempIdInDirtyChildren(leveldb::WriteBatch* batch, const std::string& old_id,
                                           const std::string& new_id, const std::set<proto::id::Type>& child_types,
                                           const std::vector<const char*>& field_names,
                                           const std::vector<const char*>& path_field_names) {
  if (!batch) {
    LOG(ERROR) << "ReplaceTempIdInDirtyChildren without a batch";
    return;
  }
  ForEachDirtyObject(nullptr, [&](const leveldb::Slice& id) {
    mutex_.AssertHeld();  // the caller's pass
    // Children with server ids were sent already, under the parent's server
    // id. The replaced object is no child of itself: it has just left its
    // temporary id, and rewriting it there would bring it back.
    if (!ID::IsTempId(id) || id == leveldb::Slice(old_id)) return;
    const proto::id::Type type = ID::Type(id);
    if (!child_types.count(type)) return;
    std::unique_ptr<PbMessage> child = Type::Of(type).New();
    if (!child || !Read(id, child.get(), false)) return;
    const google::protobuf::Reflection* reflection = child->GetReflection();
    bool changed = false;
    bool path_changed = false;
    for (const char* name : field_names) {
      if (!name) continue;
      const FieldDescriptor* field = child->GetDescriptor()->FindFieldByName(name);
      if (!field || field->is_repeated() || field->cpp_type() != FieldDescriptor::CPPTYPE_STRING) continue;
      if (reflection->GetString(*child, field) != old_id) continue;
      reflection->SetString(child.get(), field, new_id);
      changed = true;
    }
    for (const char* name : path_field_names) {
      if (!name) continue;
      const FieldDescriptor* field = child->GetDescriptor()->FindFieldByName(name);
      if (!field || field->is_repeated() || field->cpp_type() != FieldDescriptor::CPPTYPE_STRING) continue;
      std::string path = reflection->GetString(*child, field);
      if (ReplacePathElement(&path, old_id, new_id)) {
        reflection->SetString(child.get(), field, path);
        changed = true;
        path_changed = true;
      }
    }
    if (!changed) return;
    UpdateDirtyObject(id, *child, batch);
    // The search index files a folder under its path's first element. The
    // rewrite above is not the write that files it, so a child whose path
    // began with the replaced id is filed again here, not at its next edit.
    if (path_changed && local_indexes_) Type::Of(type).UpdateLocalIndexes(*child, this, local_indexes_, nullptr);
  });
}

}  // namespace syncer
