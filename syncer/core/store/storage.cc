/*
 * Reads the local database's records into protobuf messages, singly by key or by scanning a
 * prefix, and keeps the state of the write in progress. Cells are not records of their own but sit
 * inside chunk records, so Read refuses them and the passes over the whole database scan the
 * chunks separately. One WriteState at a time registers with the Storage; it holds what belongs to
 * each batch still being filled and has to be told of each commit, or its copy of the stored root
 * records goes out of date.
 */
#include "syncer/core/store/storage.h"

#include <array>
#include <memory>

#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/checksum.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/network_delegate.h"
#include "syncer/core/store/type.h"
#include "syncer/core/types/registry.h"
#include "syncer/core/types/section.h"
#include "syncer/core/types/sets.h"

namespace syncer {

namespace {

using PbMessage = google::protobuf::Message;

// The root checksum records a write state keeps at most.
constexpr size_t kMaxRootRecordsKept = 1024;

}  // namespace

Storage::Storage(db::DB* db, Checksum* checksum, LocalIndexes* local_indexes, Presence* presence)
    : Storage(db, checksum, local_indexes, presence, kDefaultSnapshotStorageCapacity) {}

Storage::Storage(db::DB* db, Checksum* checksum, LocalIndexes* local_indexes, Presence* presence,
                 int64_t snapshot_storage_capacity)
    : db_(db),
      checksum_(checksum),
      local_indexes_(local_indexes),
      presence_(presence),
      snapshot_storage_capacity_(snapshot_storage_capacity) {
  if (checksum_) checksum_->set_storage(this);
}

Storage::~Storage() {
  // `checksum` must outlive this Storage, as it is called here; after that it holds no pointer to
  // a destroyed object.
  if (checksum_) checksum_->set_storage(nullptr);
}

// Accepts a value that lacks required fields. The parse clears `out` first, so a message may be
// reused from one record to the next; after a failure its content is not to be used.
bool Storage::ParseStored(const leveldb::Slice& key, const leveldb::Slice& value, PbMessage* out) {
  if (out->ParsePartialFromArray(value.data(), static_cast<int>(value.size()))) return true;
  LOG(ERROR) << "Stored value of " << key.ToString() << " does not parse as " << out->GetDescriptor()->full_name();
  return false;
}

bool Storage::Read(const leveldb::Slice& id, PbMessage* out, bool follow_temp_id) {
  return Read(id, out, follow_temp_id, nullptr);
}

// False covers an id that can't be read this way, a missing record and a value that does not
// parse. `unparsed` singles out the last, for the record under `id` itself, so a caller need not
// take a damaged record for an absent one; a failure under the server's id does not set it.
bool Storage::Read(const leveldb::Slice& id, PbMessage* out, bool follow_temp_id, bool* unparsed) {
  if (unparsed) *unparsed = false;
  if (ID::IsNavigationId(id)) return false;
  const proto::id::Type type = ID::Type(id);
  if (type == proto::id::CELL_SECTION) {
    LOG(WARN) << "Cell " << id.ToString() << " should not be read directly.";
    return false;
  }
  if (!proto::id::Type_IsValid(type)) {
    LOG(ERROR) << "Attempt to read an invalid object ID '" << id.ToString() << "'";
    return false;
  }
  // One key buffer a thread: a pass reads the stored copy of every object
  // it writes.
  thread_local std::string key;
  if (!SetObjectKey(type, id, &key)) return false;
  const db::ReadOptions options;
  std::string value;
  if (db_->Get(options, key, &value).ok()) {
    if (ParseStored(key, value, out)) return true;
    // A stored but damaged copy ends the read here; the server's id is tried just when the first
    // lookup yields no value.
    if (unparsed) *unparsed = true;
    return false;
  }
  if (!follow_temp_id || !ID::IsTempId(id)) return false;
  std::string server_id;
  if (!db_->Get(options, TempIdKey(id), &server_id).ok()) return false;
  const std::string server_key = ObjectKey(server_id);
  if (server_key.empty() || !db_->Get(options, server_key, &value).ok()) return false;
  return ParseStored(server_key, value, out);
}

// With temporary ids T and R mapped to server ids S and Q, the keys are tried in the order T/R,
// S/Q, S/R. A temporary thread without a mapping fails at once, while a row without one still
// leaves S/R to try.
bool Storage::ReadChunk(PbMessage* out, bool follow_temp_id, const leveldb::Slice& thread_id,
                        const leveldb::Slice& row_id) {
  const db::ReadOptions options;
  std::string key = ChunkKey(thread_id, row_id);
  std::string value;
  if (db_->Get(options, key, &value).ok()) return ParseStored(key, value, out);
  if (!follow_temp_id) return false;

  std::string server_thread_id;
  bool found_thread = false;
  if (ID::IsTempId(thread_id)) {
    if (!db_->Get(options, TempIdKey(thread_id), &server_thread_id).ok()) return false;
    found_thread = true;
  }
  std::string server_row_id;
  bool found_row = false;
  if (ID::IsTempId(row_id)) {
    leveldb::Status status = db_->Get(options, TempIdKey(row_id), &server_row_id);
    if (status.ok()) {
      found_row = true;
    } else if (!status.IsNotFound()) {
      return false;
    }
  }
  if (found_row) {
    key = ChunkKey(found_thread ? leveldb::Slice(server_thread_id) : thread_id, server_row_id);
    if (db_->Get(options, key, &value).ok()) return ParseStored(key, value, out);
  }
  if (found_thread) {
    key = ChunkKey(server_thread_id, row_id);
    if (db_->Get(options, key, &value).ok()) return ParseStored(key, value, out);
  }
  return false;
}

bool Storage::HasTempObject(const leveldb::Slice& temp_id) {
  if (!ID::IsTempId(temp_id)) return false;
  const proto::id::Type type = ID::Type(temp_id);
  if (type < 0 || type >= 62) return false;
  const std::string key = ObjectKey(type, temp_id);
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(db::ReadOptions()));
  it->Seek(key);
  // Seek stops at the first key at or after the one asked for, so a neighbour has to be told apart
  // from a hit.
  if (it->Valid()) return it->key() == leveldb::Slice(key);
  if (!db_->NoteStatus(it->status()).ok()) {
    LOG(ERROR) << "Could not look for " << temp_id.ToString() << ": " << it->status().ToString();
  }
  return false;
}

bool Storage::ReadParcel(Parcel_Type type, Parcel* out, const leveldb::Slice& key) {
  const std::string data_key = ParcelKey(type, key);
  if (data_key.empty()) return false;
  db::ReadOptions options;
  // The blocks read here are not added to the block cache, so reading parcels does not push others
  // out of it.
  options.set_fill_cache(false);
  std::string value;
  if (!db_->Get(options, data_key, &value).ok()) return false;
  if (!ParseStored(data_key, value, out)) return false;
  // The stored record does not carry them.
  out->set_type(type);
  out->set_key(key.data(), key.size());
  return true;
}

// Unlike ReadParcel, leaves type and key as the stored record has them.
bool Storage::ReadPendingParcel(Parcel_Type type, const leveldb::Slice& key, Parcel* out) {
  const std::string pending_key = ParcelPendingKey(type, key);
  if (pending_key.empty()) return false;
  db::ReadOptions options;
  options.set_fill_cache(false);
  std::string value;
  if (!db_->Get(options, pending_key, &value).ok()) return false;
  return ParseStored(pending_key, value, out);
}

namespace {

// The key prefix of a type's objects and one empty message to parse them
// into; false, logged, for cell sections and types without a message class.
bool PrepareTypeScan(proto::id::Type type, std::string* prefix, std::unique_ptr<PbMessage>* message) {
  if (type == proto::id::CELL_SECTION) {
    LOG(WARN) << "Not implemented for cell sections";
    return false;
  }
  *prefix = ObjectKey(type, leveldb::Slice());
  if (prefix->empty()) return false;
  *message = Type::Of(type).New();
  if (!*message) {
    LOG(WARN) << "No message class for type " << static_cast<int>(type);
    return false;
  }
  return true;
}

// A scan that broke off on a read error looks like one that reached the end
// of its range: only the iterator's status tells them apart.
bool ScanEnded(const db::SnapshotScan& scan, proto::id::Type type) {
  if (scan.status().ok()) return true;
  LOG(ERROR) << "The scan of the objects of type " << static_cast<int>(type)
             << " broke off: " << scan.status().ToString();
  return false;
}

}  // namespace

// True also for a type that can't be scanned: there is nothing to read. False means the scan broke
// off, after the callback has already seen the objects before the break. The message is reused and
// `id` points into the scan's current key, so a callback has to copy what it keeps.
bool Storage::ReadType(proto::id::Type type, const TypeCallback& callback) {
  std::string prefix;
  std::unique_ptr<PbMessage> message;
  if (!PrepareTypeScan(type, &prefix, &message)) return true;
  db::SnapshotScan scan(db_);
  for (scan.Seek(prefix); scan.Valid(); scan.Next()) {
    if (!ParseStored(scan.key(), scan.value(), message.get())) continue;
    leveldb::Slice id = scan.key();
    id.remove_prefix(prefix.size());
    callback(id, *message);
  }
  return ScanEnded(scan, type);
}

// Appends to `payload`; a scan that breaks off returns false and leaves the objects loaded so far
// in it.
bool Storage::LoadType(proto::id::Type type, Payload* payload) {
  std::string prefix;
  std::unique_ptr<PbMessage> message;
  if (!PrepareTypeScan(type, &prefix, &message)) return true;
  db::SnapshotScan scan(db_);
  for (scan.Seek(prefix); scan.Valid(); scan.Next()) {
    leveldb::Slice id = scan.key();
    id.remove_prefix(prefix.size());
    // The id picks the payload list, so it must be of the scanned type.
    if (ID::Type(id) != type) {
      LOG(ERROR) << "Object " << id.ToString() << " is stored under the prefix of type " << static_cast<int>(type);
      continue;
    }
    // Parsed where it is kept: handing over a parsed message would swap it
    // in field by field through reflection, which costs more than the parse.
    PbMessage* added = AddObjectToPayload(payload, id);
    if (!added) {
      // A type without a payload list loads nothing, but a bad value is
      // still reported.
      ParseStored(scan.key(), scan.value(), message.get());
      continue;
    }
    // The entry just added is the last of its list, so a value that does not parse can be taken
    // back out without leaving a half-filled object behind.
    if (!ParseStored(scan.key(), scan.value(), added)) RemoveLastObjectFromPayload(payload, added);
  }
  return ScanEnded(scan, type);
}

// Visits the objects first, then the cells inside the chunks. `id_prefix` works differently in
// each: for objects it is compared with the object id, for cells with the thread id that begins
// the rest of the chunk key. False can follow after callbacks have run.
bool Storage::ForEachObject(const ObjectCallback& callback, const std::string& id_prefix) {
  db::SnapshotScan scan(db_);
  for (scan.Seek(kObjectPrefix); scan.Valid(); scan.Next()) {
    leveldb::Slice id = scan.key();
    if (id.size() < kObjectIdOffset) continue;
    id.remove_prefix(kObjectIdOffset);
    // The type comes before the id in the key, so the prefix can't narrow the scan and each id is
    // compared.
    if (!id.starts_with(id_prefix)) continue;
    const Type& type = Type::Of(ID::Type(id));
    std::unique_ptr<PbMessage> message = type.New();
    if (!message) continue;
    // Stricter than ParseStored: a message that lacks required fields is skipped here.
    if (!message->ParseFromArray(scan.value().data(), static_cast<int>(scan.value().size()))) {
      LOG(WARN) << "Skipping " << scan.key().ToString() << ": it does not parse completely";
      continue;
    }
    callback(type, id, *message);
  }
  if (!scan.status().ok()) {
    LOG(ERROR) << "The scan of every object broke off: " << scan.status().ToString();
    return false;
  }

  const types::CellSection cell_type;
  for (scan.Seek(kChunkPrefix + id_prefix); scan.Valid(); scan.Next()) {
    leveldb::Slice rest = scan.key();
    rest.remove_prefix(sizeof(kChunkPrefix) - 1);
    const std::string thread_id(rest.data(), FindChunkSeparatorIndex(rest));
    CellChunk chunk;
    if (!ParseStored(scan.key(), scan.value(), &chunk)) continue;
    for (const CellChunk_Row& row : chunk.rows()) {
      for (const CellChunk_Cell& cell : row.cells()) {
        Section section = cell.cell_section();
        section.set_thread_id(thread_id);
        callback(cell_type, section.id(), section);
      }
    }
  }
  if (!scan.status().ok()) {
    LOG(ERROR) << "The scan of the cell chunks broke off: " << scan.status().ToString();
    return false;
  }
  return true;
}

// Counts objects by key, without parsing them, so one that ForEachObject skips as unparsable is
// still counted. Cells need their chunk parsed. After a false return `count` holds what was seen
// before the break.
bool Storage::CountObjects(int64_t* count) {
  *count = 0;
  // Whether each type number has a message class (1) or not (0), looked up
  // once per type: -1 until then.
  std::array<int8_t, 256> has_class;
  has_class.fill(-1);
  db::SnapshotScan scan(db_);
  for (scan.Seek(kObjectPrefix); scan.Valid(); scan.Next()) {
    leveldb::Slice id = scan.key();
    if (id.size() < kObjectIdOffset) continue;
    id.remove_prefix(kObjectIdOffset);
    const proto::id::Type type = ID::Type(id);
    int8_t& known = has_class[static_cast<uint8_t>(type)];
    if (known < 0) known = Type::Of(type).New() ? 1 : 0;
    if (known) ++*count;
  }
  if (!scan.status().ok()) {
    LOG(ERROR) << "The count of every object broke off: " << scan.status().ToString();
    return false;
  }
  for (scan.Seek(kChunkPrefix); scan.Valid(); scan.Next()) {
    CellChunk chunk;
    if (!ParseStored(scan.key(), scan.value(), &chunk)) continue;
    for (const CellChunk_Row& row : chunk.rows()) *count += row.cells_size();
  }
  if (!scan.status().ok()) {
    LOG(ERROR) << "The count of the cell chunks broke off: " << scan.status().ToString();
    return false;
  }
  return true;
}

// Holds mutex_ for the whole scan. Results are keyed by the full database key and added to what
// `out` already holds; deleted fragments are left out, and after a false return `out` may be
// incomplete.
bool Storage::ReadFragments(const std::string& prefix, std::map<std::string, proto::fragments::Fragment>* out) {
  Lock lock(&mutex_);
  db::SnapshotScan scan(db_);
  for (scan.Seek(prefix); scan.Valid(); scan.Next()) {
    proto::fragments::Fragment fragment;
    if (!ParseStored(scan.key(), scan.value(), &fragment)) continue;
    if (!fragment.deleted()) (*out)[scan.key().ToString()] = std::move(fragment);
  }
  if (!scan.status().ok()) {
    LOG(ERROR) << "The scan of the fragments broke off: " << scan.status().ToString();
    return false;
  }
  return true;
}

bool Storage::ReadAllFragments(std::map<std::string, proto::fragments::Fragment>* out) {
  return ReadFragments(kFragmentPrefix, out);
}

// Returns whether a stored collection was read, not whether the scan succeeded. `out` gets those
// first, then each default name not among them with an update time of 0; with nothing stored, just
// the defaults are added and the result is false.
bool Storage::ReadFragmentCollections(std::vector<proto::fragments::CollectionData>* out) {
  Lock lock(&mutex_);
  std::set<std::string> stored;
  {
    db::SnapshotScan scan(db_);
    for (scan.Seek(kFragmentCollectionPrefix); scan.Valid(); scan.Next()) {
      proto::fragments::CollectionData collection;
      if (!ParseStored(scan.key(), scan.value(), &collection)) continue;
      stored.insert(collection.fragment_collection_id());
      out->push_back(std::move(collection));
    }
    // The defaults then stand in for the collections not read, and a fetch
    // of theirs starts over: more is fetched, nothing is lost.
    if (!scan.status().ok()) {
      LOG(ERROR) << "The scan of the fragment collections broke off: " << scan.status().ToString();
    }
  }
  for (const std::string& name : DEFAULT_FRAGMENT_COLLECTIONS_) {
    if (stored.count(name)) continue;
    proto::fragments::CollectionData collection;
    collection.set_fragment_collection_id(name);
    collection.set_updated_usec(0);
    out->push_back(std::move(collection));
  }
  return !stored.empty();
}

Storage::WriteState::WriteState(Storage* storage) : storage_(storage) {
  // A second WriteState on the same Storage ends the process; the first has to be destroyed before
  // another is made.
  CHECK(storage_->write_state_ == NULL);
  storage_->write_state_ = this;
}

Storage::WriteState::~WriteState() {
  CHECK(storage_->write_state_ == this);
  if (!dereferenced_parcels_.empty()) {
    LOG(ERROR) << dereferenced_parcels_.size() << " dereferenced parcels remaining in WriteState object when deleted.";
  }
  // The requests gathered during the write go out once, at its end, while this object is still
  // registered as write_state_. Without a delegate they are dropped.
  NetworkDelegate* delegate = storage_->network_delegate();
  if (fetch_parcels_ && delegate) delegate->FetchParcels();
  if (process_pending_parcels_ && delegate) delegate->ProcessPendingParcels();
  storage_->write_state_ = nullptr;
}

// Has to run before the batch is written. A batch applies its operations in order, so a deletion
// added last wins over an earlier put of the same key. The held entry is then erased, so a second
// call for the batch adds nothing.
void Storage::WriteState::FlushIndexRemovals(leveldb::WriteBatch* batch) {
  auto held = index_removals_.find(batch);
  if (held == index_removals_.end()) return;
  for (const std::string& key : held->second) batch->Delete(key);
  index_removals_.erase(held);
}

// To be called after a batch is written, with the outcome. After a failure the copies of the root
// records are all dropped, as they may no longer match the database; after a success the batch's
// own records become the copy.
void Storage::WriteState::Committed(const leveldb::WriteBatch* batch, bool ok) {
  memberships_read_.clear();
  if (!ok) {
    stored_root_records_.clear();
    root_records_put_.clear();
    return;
  }
  auto committed = root_records_put_.find(batch);
  if (committed != root_records_put_.end()) {
    for (const auto& [root_id, record] : committed->second) {
      StoredRootRecord& stored = stored_root_records_[root_id];
      stored.record = record;
      stored.plain = stored.fresh = true;
    }
    // Erased before the loop below, which would otherwise throw out the roots just taken over.
    // Example: batch A put R1, batch B put R2 and is still open; when A commits, R1 stays copied
    // and R2 is forgotten. Had B put R1 too, R1 would be forgotten as well.
    root_records_put_.erase(committed);
  }
  // A batch's address may be taken by the next one, so nothing put outlives
  // a commit: the roots of another batch still being filled are read again
  // after it.
  for (const auto& [other, records] : root_records_put_) {
    for (const auto& [root_id, record] : records) stored_root_records_.erase(root_id);
  }
  root_records_put_.clear();
  // A pass over a whole type writes a root per object: the copy stays the
  // size of a payload's roots.
  if (stored_root_records_.size() > kMaxRootRecordsKept) stored_root_records_.clear();
}

// Turns the status into a bool; a failure is also logged, sent as a metric and marked in
// `changes`. Both pointers may be null.
bool Storage::CheckWriteStatus(const leveldb::Status& status, Changes* changes, NetworkDelegate* delegate) {
  if (status.ok()) return true;
  const std::string text = status.ToString();
  LOG(ERROR) << "DB write error: " << text;
  if (delegate) delegate->RecordMetric(kDatabaseWriteErrorMetric, {{kDatabaseWriteErrorText, text}});
  if (changes) changes->set_leveldb_write_error();
  return false;
}

bool Storage::CheckWriteStatus(const leveldb::Status& status, Changes* changes) {
  return CheckWriteStatus(status, changes, network_delegate_);
}

bool Storage::MakeDurable(Changes* changes) {
  if (!db_) return true;
  return CheckWriteStatus(db_->Sync(), changes);
}

// Reports the drop and nothing more: leaving the part out is up to the caller.
void Storage::DropServerPart(const std::string& part, const std::string& id, const std::string& reason) {
  LOG(WARN) << "Dropping the server's " << part << " '" << id << "': " << reason;
  NetworkDelegate* delegate = network_delegate_;
  if (delegate) delegate->RecordMetric("server_payload_part_dropped", {{"part", part}, {"id", id}, {"reason", reason}});
}

}  // namespace syncer
