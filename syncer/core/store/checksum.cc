#include "syncer/core/store/checksum.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "syncer/core/runtime/decimal.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/type.h"
#include "syncer/core/store/write_pass.h"

namespace syncer {

namespace {

constexpr size_t kVerifyProgressStep = 100000;

// A section with no content of its own counts its checksum as zero.
bool IsAntimatterSection(const Type& type, const google::protobuf::Message& object) {
  if (type.type() != proto::id::SECTION) return false;
  const Section* section = dynamic_cast<const Section*>(&object);
  return section && section->is_antimatter_section();
}

// The object record {hash, source} into `out`, byte for byte as
// ChecksumValue serialises it: its only two fields, in field order, each
// present.
void ObjectRecordBytes(uint64_t hash, Source_Type source, std::string* out) {
  constexpr char kHashTag = (1 << 3) | 1;     // field 1, fixed64
  constexpr char kSourceTag = (11 << 3) | 0;  // field 11, varint
  char bytes[1 + 8 + 1 + 10];
  size_t size = 0;
  bytes[size++] = kHashTag;
  for (int shift = 0; shift < 64; shift += 8) bytes[size++] = static_cast<char>(hash >> shift);
  bytes[size++] = kSourceTag;
  // An enum goes as its int32 value, sign-extended.
  uint64_t number = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(source)));
  while (number >= 0x80) {
    bytes[size++] = static_cast<char>(number | 0x80);
    number >>= 7;
  }
  bytes[size++] = static_cast<char>(number);
  out->assign(bytes, size);
}

// The root record Update puts: the set flags, and `receipt` when the record
// keeps it.
ChecksumValue BuildRootRecord(const Storage::WriteState::RootRecord& record, const Receipt& receipt) {
  ChecksumValue built;
  if (record.deleted) built.set_deleted(true);
  if (record.guest) built.set_is_guest(true);
  if (record.receipt) *built.mutable_receipt() = receipt;
  return built;
}

// Collects the ids after `prefix` of every key under it, over one snapshot;
// `*read` false, logged, when the scan broke off on a read error.
std::vector<std::string> ScanIds(db::DB* db, const std::string& prefix, bool* read) {
  std::vector<std::string> ids;
  db::SnapshotScan scan(db);
  for (scan.Seek(prefix); scan.Valid(); scan.Next()) {
    ids.emplace_back(scan.key().data() + prefix.size(), scan.key().size() - prefix.size());
  }
  *read = scan.status().ok();
  if (!*read) LOG(ERROR) << "The scan of " << prefix << " broke off: " << scan.status().ToString();
  return ids;
}

bool ParseRecord(const leveldb::Slice& key, const std::string& value, ChecksumValue* out) {
  ChecksumValue parsed;
  if (!parsed.ParseFromString(value)) {
    LOG(ERROR) << "Stored checksum " << key.ToString() << " does not parse";
    return false;
  }
  out->Swap(&parsed);
  return true;
}

// A "checksum/apart/" key split into its root id and object id; false for a
// key of another form.
bool SplitHeldApartKey(const leveldb::Slice& key, std::string* root_id, std::string* id) {
  const leveldb::Slice prefix(kHeldApartPrefix);
  if (!key.starts_with(prefix)) return false;
  const std::string rest(key.data() + prefix.size(), key.size() - prefix.size());
  const size_t slash = rest.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == rest.size()) return false;
  *root_id = rest.substr(0, slash);
  *id = rest.substr(slash + 1);
  return true;
}

// A held-apart marker's value: the version passed by, then, when the copy
// here was held under the temporary id it was made under, a blank and that
// id. False for a value of another form.
bool ParseHeldApart(const std::string& value, int64_t* sequence, std::string* temp_id) {
  const size_t blank = value.find(' ');
  temp_id->clear();
  if (blank != std::string::npos) {
    *temp_id = value.substr(blank + 1);
    if (!ID::IsTempId(*temp_id)) return false;
  }
  return ParseInt64(value.substr(0, blank), sequence) && *sequence > 0;
}

std::string HeldApartValue(int64_t sequence, const std::string& temp_id) {
  return temp_id.empty() ? std::to_string(sequence) : std::to_string(sequence) + " " + temp_id;
}

// Reads, changes and writes one root record in a pass that waits for every
// other writer of it: a store pass when a store writes root records, or a
// pass over the bare database when none does. `change` fills the batch and
// returns false when there is nothing to write.
bool ChangeRootRecord(Storage* storage, db::DB* db, NetworkDelegate* delegate, Changes* changes,
                      const std::function<bool(leveldb::WriteBatch*)>& change) {
  if (storage) {
    WritePass pass(storage);
    return !change(pass.batch()) || pass.Commit(changes);
  }
  BareWritePass pass(db, delegate);
  return !change(pass.batch()) || pass.Commit(changes);
}

}  // namespace

bool Checksum::ReadRootRecord(const db::ReadOptions& options, const std::string& root_id, ChecksumValue* value) {
  const std::string key = RootChecksumKey(root_id);
  std::string stored;
  if (!db_->Get(options, key, &stored).ok()) return false;
  return ParseRecord(key, stored, value);
}

bool Checksum::Update(leveldb::WriteBatch* batch, const Type& type, const google::protobuf::Message& object,
                      Source_Type source) {
  const std::string id = type.id(object);
  const std::string root_id = type.root_id(object);
  const int64_t sequence = type.sequence(object);
  const uint64_t part_checksum = type.part_checksum(object);
  // Temporary ids never get this far: the write path keeps their checksums
  // out.
  CHECK(!ID::IsTempId(id));
  // What the server sent may lack what the records are keyed and compared by.
  if (id.empty() || root_id.empty() || sequence == 0) {
    LOG(ERROR) << "No checksum kept for '" << id << "': root id '" << root_id << "', sequence " << sequence;
    return false;
  }
  if (part_checksum == 0 && !IsAntimatterSection(type, object)) {
    LOG(ERROR) << "part_checksum for " << id << " is zero";
  }

  // The batch copies what it is given: one key and one value buffer a thread
  // serve every record.
  thread_local std::string key;
  thread_local std::string value;
  ObjectRecordBytes(part_checksum, source, &value);
  key.assign(kObjectChecksumPrefix).append(id);
  batch->Put(key, value);

  // The root's record as the database holds it: read for each object
  // outside a pass; inside one, read once and then kept as the pass's
  // commits leave it.
  Storage::WriteState* state = storage_ ? storage_->write_state() : nullptr;
  std::optional<Storage::WriteState::StoredRootRecord> outside_pass;
  auto [stored, unread] = state ? state->stored_root_record(root_id) : std::pair(&outside_pass.emplace(), true);
  if (unread) ReadStoredRootRecord(root_id, stored);
  // What the root's record says after this object: the root's own flags
  // when the object is the root (a deleted root stays deleted), and the
  // stored receipt unless the object is marked for a forced resync, which
  // must reach the server without one.
  const bool is_root = id == root_id;
  const Storage::WriteState::RootRecord record{
      is_root && (type.deleted(object) || stored->record.deleted),
      is_root && type.is_guest(object),
      stored->record.receipt && part_checksum != Type::kForcedResyncMark,
  };

  // Outside a pass every object puts the root's record and fresh marker.
  // Inside one, the record goes in where it differs from what the key
  // holds once the batch is written (the last record the batch puts, else
  // the stored one), and the marker with the batch's first record of the
  // root, unless a commit of the pass that wants it once has stored it.
  Storage::WriteState::RootRecord* put = state ? state->root_record_put(batch, root_id) : nullptr;
  const bool put_record = put ? *put != record : !(state && stored->plain && stored->record == record);
  const bool put_marker = !put && !(state && state->fresh_marker_once() && stored->fresh);
  if (put_record) {
    key.assign(kRootChecksumPrefix).append(root_id);
    BuildRootRecord(record, stored->receipt).SerializeToString(&value);
    batch->Put(key, value);
  }
  if (put_marker) {
    key.assign(kFreshRootPrefix).append(root_id);
    batch->Put(key, leveldb::Slice());
  }
  if (state && (put_record || put_marker)) state->set_root_record_put(batch, root_id, record);
  return true;
}

void Checksum::ReadStoredRootRecord(const std::string& root_id, Storage::WriteState::StoredRootRecord* stored) {
  ChecksumValue read;
  if (!ReadRootRecord(db::ReadOptions(), root_id, &read)) return;
  stored->record = {read.deleted(), read.is_guest(), read.has_receipt()};
  stored->receipt.Swap(read.mutable_receipt());
  // Update puts the flags that are set and the receipt: a record that holds
  // anything more (a flag stored false, a field Update never sets) is not
  // the one it puts for the same flags and receipt.
  read.clear_receipt();
  if (read.deleted()) read.clear_deleted();
  if (read.is_guest()) read.clear_is_guest();
  stored->plain = read.ByteSizeLong() == 0;
}

bool Checksum::Tombstone(leveldb::WriteBatch* batch, const Type& type, const google::protobuf::Message& object) {
  const std::string key = ObjectChecksumKey(type.id(object));
  std::string value;
  if (!db_->Get(db::ReadOptions(), key, &value).ok()) return false;
  batch->Delete(key);
  return true;
}

bool Checksum::MarkRootIdSafeToOpen(const std::string& root_id, leveldb::WriteBatch* batch) {
  // Root ids come from the page and the server; a temporary one has no
  // server root to be safe.
  if (ID::IsTempId(root_id)) {
    LOG(ERROR) << "Not marking temporary root " << root_id << " safe to open";
    return false;
  }
  batch->Put(SafeRootKey(root_id), leveldb::Slice());
  Lock lock(&safe_mutex_);
  safe_root_ids_.insert(root_id);
  return true;
}

bool Checksum::MarkRootIdSafeToOpen(const std::string& root_id) {
  if (ID::IsTempId(root_id)) {
    LOG(ERROR) << "Not marking temporary root " << root_id << " safe to open";
    return false;
  }
  {
    Lock lock(&safe_mutex_);
    if (safe_root_ids_.count(root_id)) return true;
  }
  BareWritePass pass(db_, network_delegate_);
  pass.batch()->Put(SafeRootKey(root_id), leveldb::Slice());
  if (!pass.Commit(nullptr)) return false;
  Lock lock(&safe_mutex_);
  safe_root_ids_.insert(root_id);
  return true;
}

bool Checksum::IsRootIdSafeToOpen(const std::string& root_id) {
  Lock lock(&safe_mutex_);
  return safe_root_ids_.count(root_id) > 0;
}

bool Checksum::LoadSafeRootIds() {
  bool read = false;
  std::vector<std::string> ids = ScanIds(db_, kSafeRootPrefix, &read);
  Lock lock(&safe_mutex_);
  safe_root_ids_.insert(ids.begin(), ids.end());
  return read;
}

bool Checksum::MarkFreshRootsSafeToOpen(Changes* changes) {
  // In a store pass when a store writes the markers: a pass may write a
  // root's marker once for all its commits (WriteState::set_fresh_marker_once).
  std::vector<std::string> ids;
  bool read = true;
  const bool ok = ChangeRootRecord(storage_, db_, network_delegate_, changes, [&](leveldb::WriteBatch* batch) {
    ids = ScanIds(db_, kFreshRootPrefix, &read);
    for (const std::string& id : ids) {
      batch->Delete(FreshRootKey(id));
      batch->Put(SafeRootKey(id), leveldb::Slice());
    }
    return !ids.empty();
  });
  if (!ok) return false;
  Lock lock(&safe_mutex_);
  safe_root_ids_.insert(ids.begin(), ids.end());
  return read;
}

bool Checksum::IsRootIdOpened(const std::string& root_id) {
  std::string value;
  return db_->Get(db::ReadOptions(), OpenedRootKey(root_id), &value).ok();
}

bool Checksum::MarkRootIdOpened(const std::string& root_id) {
  BareWritePass pass(db_, network_delegate_);
  pass.batch()->Put(OpenedRootKey(root_id), leveldb::Slice());
  return pass.Commit(nullptr);
}

void Checksum::SkipRootIds(const google::protobuf::RepeatedPtrField<std::string>& root_ids) {
  if (root_ids.empty()) return;
  Lock lock(&skip_mutex_);
  skipped_root_ids_.insert(root_ids.begin(), root_ids.end());
}

void Checksum::UnskipRootIds(const google::protobuf::RepeatedPtrField<std::string>& root_ids) {
  Lock lock(&skip_mutex_);
  for (const std::string& id : root_ids) skipped_root_ids_.erase(id);
}

bool Checksum::ForEachRootChecksum(
    const std::function<void(const std::string& root_id, const ChecksumValue& value)>& callback,
    const std::function<bool()>& stop) {
  std::set<std::string> skipped;
  {
    Lock lock(&skip_mutex_);
    skipped = skipped_root_ids_;
  }
  const std::string prefix = kRootChecksumPrefix;
  db::SnapshotScan scan(db_);
  for (scan.Seek(prefix); scan.Valid(); scan.Next()) {
    if (stop && stop()) return false;
    ChecksumValue record;
    if (!ParseRecord(scan.key(), scan.value().ToString(), &record)) continue;
    const std::string root_id(scan.key().data() + prefix.size(), scan.key().size() - prefix.size());
    if (!record.is_guest() && !skipped.count(root_id)) callback(root_id, record);
  }
  if (scan.status().ok()) return true;
  LOG(ERROR) << "The scan of the root checksums broke off: " << scan.status().ToString();
  return false;
}

bool Checksum::FillChecksumRequest(proto::api::ChecksumRequest* request, const std::function<bool()>& stop) {
  request->set_use_receipt(true);
  request->set_eliminate_checksums(true);
  return ForEachRootChecksum(
      [request](const std::string& root_id, const ChecksumValue& record) {
        proto::api::RootData* root_data = request->add_root_data();
        root_data->set_root_id(root_id);
        if (record.has_receipt()) *root_data->mutable_receipt() = record.receipt();
      },
      stop);
}

void Checksum::FillRootsToSync(proto::api::ChecksumRequest* request, const proto::api::SyncerResponse& response) {
  request->set_use_receipt(true);
  request->set_eliminate_checksums(true);
  const db::ScopedSnapshot snapshot(db_);
  for (const std::string& root_id : response.root_ids_to_sync()) {
    proto::api::RootData* root_data = request->add_root_data();
    root_data->set_root_id(root_id);
    ChecksumValue record;
    if (ReadRootRecord(snapshot.options(), root_id, &record) && record.has_receipt()) {
      *root_data->mutable_receipt() = record.receipt();
    }
  }
}

void Checksum::FillObjectRequest(const std::string& root_id, proto::api::ObjectRequest* request) {
  request->set_id(root_id);
  request->set_use_receipt(true);
  request->set_eliminate_checksums(true);
  ChecksumValue record;
  if (ReadRootRecord(db::ReadOptions(), root_id, &record) && record.has_receipt()) {
    *request->mutable_receipt() = record.receipt();
  }
}

bool Checksum::StoreReceipt(const proto::api::RootData& root_data, Changes* changes) {
  if (!root_data.has_receipt()) return true;
  // The record is read inside the pass, so that the one written is the one
  // read with the receipt added; the markers too, so that an object held
  // apart by a payload written meanwhile is seen.
  return ChangeRootRecord(storage_, db_, network_delegate_, changes, [&](leveldb::WriteBatch* batch) {
    const std::string held_apart = HeldApartKey(root_data.root_id(), "");
    db::SnapshotScan scan(db_);
    scan.Seek(held_apart);
    if (scan.Valid() && scan.key().starts_with(held_apart)) return false;
    // Whether an object is held apart is not known: no receipt, as for one.
    if (!scan.status().ok()) return false;
    ChecksumValue record;
    ReadRootRecord(db::ReadOptions(), root_data.root_id(), &record);
    *record.mutable_receipt() = root_data.receipt();
    batch->Put(RootChecksumKey(root_data.root_id()), record.SerializeAsString());
    return true;
  });
}

bool Checksum::HoldApart(leveldb::WriteBatch* batch, const std::string& root_id, const std::string& id,
                         int64_t sequence, const std::string& temp_id) {
  if (root_id.empty() || id.empty() || root_id.find('/') != std::string::npos || sequence <= 0) return false;
  if (!temp_id.empty() && !ID::IsTempId(temp_id)) return false;
  const std::string key = HeldApartKey(root_id, id);
  std::string held;
  int64_t standing = 0;
  std::string standing_temp_id;
  if (db_->Get(db::ReadOptions(), key, &held).ok() && ParseHeldApart(held, &standing, &standing_temp_id)) {
    if (standing >= sequence && (temp_id.empty() || temp_id == standing_temp_id)) return false;
    sequence = std::max(sequence, standing);
  }
  batch->Put(key, HeldApartValue(sequence, temp_id.empty() ? standing_temp_id : temp_id));
  return true;
}

bool Checksum::ReleaseHeldApart(leveldb::WriteBatch* batch, const std::string& root_id, const std::string& id,
                                int64_t below_sequence) {
  const std::string key = HeldApartKey(root_id, id);
  std::string held;
  if (!db_->Get(db::ReadOptions(), key, &held).ok()) return false;
  int64_t sequence = 0;
  std::string temp_id;
  // A malformed marker goes too; the next response would drop it anyway.
  if (ParseHeldApart(held, &sequence, &temp_id) && below_sequence > 0 && sequence >= below_sequence) return false;
  batch->Delete(key);
  return true;
}

bool Checksum::AnyHeldApart(const std::string& root_id) {
  const std::string prefix = HeldApartKey(root_id, "");
  db::SnapshotScan scan(db_);
  scan.Seek(prefix);
  // A marker that cannot be read may be there.
  return scan.Valid() || !scan.status().ok();
}

bool Checksum::SettleHeldApart(std::set<std::string>* apart, Changes* changes,
                               const std::set<std::string>& vouched_roots) {
  // Almost always there is none, and then no pass is taken. A marker put
  // after this look is one of another thread's payload, which settles it
  // itself; StoreReceipt looks again inside its own pass.
  {
    db::SnapshotScan scan(db_);
    scan.Seek(kHeldApartPrefix);
    if (!scan.status().ok()) {
      LOG(ERROR) << "Could not look for held-apart markers: " << scan.status().ToString();
      return false;
    }
    if (!scan.Valid() || !scan.key().starts_with(kHeldApartPrefix)) return true;
  }
  // Read and released in one pass: a payload that holds an object apart
  // again meanwhile waits for it, and its marker is not released unseen.
  return ChangeRootRecord(storage_, db_, network_delegate_, changes, [&](leveldb::WriteBatch* batch) {
    bool released = false;
    const auto release = [&](const leveldb::Slice& key) {
      batch->Delete(key);
      released = true;
    };
    db::SnapshotScan scan(db_);
    std::string value;
    for (scan.Seek(kHeldApartPrefix); scan.Valid(); scan.Next()) {
      std::string root_id, id, temp_id;
      int64_t sequence = 0;
      if (!SplitHeldApartKey(scan.key(), &root_id, &id) ||
          !ParseHeldApart(scan.value().ToString(), &sequence, &temp_id)) {
        LOG(ERROR) << "Dropping the malformed held-apart marker " << scan.key().ToString();
        release(scan.key());
        continue;
      }
      const Type& type = Type::Of(ID::Type(id));
      std::unique_ptr<google::protobuf::Message> held = type.New();
      const std::string key = held ? ObjectKey(id) : std::string();
      if (key.empty()) {
        // Nothing of that id can be stored here, so no copy can catch up.
        LOG(ERROR) << "Releasing the held-apart marker of " << id << " in " << root_id
                   << ": no object of its type can be stored here";
        release(scan.key());
        continue;
      }
      if (!storage_) {
        apart->insert(root_id);
        continue;
      }
      const leveldb::Status read = db_->Get(scan.options(), key, &value);
      if (read.ok()) {
        if (held->ParsePartialFromString(value) && type.sequence(*held) >= sequence) {
          release(scan.key());
        } else {
          apart->insert(root_id);
        }
        continue;
      }
      // Held while a read fails: whether the copy is there is not known.
      if (!read.IsNotFound() || !vouched_roots.count(root_id)) {
        apart->insert(root_id);
        continue;
      }
      // No copy under the id. A copy made here, under the temporary id it
      // was held for, whose edits wait for their upload's answer, may still
      // come back older than the version passed by: it stays held apart.
      if (!temp_id.empty()) {
        std::unique_ptr<google::protobuf::Message> made_here = type.New();
        const leveldb::Status made = db_->Get(scan.options(), ObjectKey(temp_id), &value);
        if ((!made.ok() && !made.IsNotFound()) ||
            (made.ok() &&
             (!made_here->ParsePartialFromString(value) || type.is_dirty(*made_here) || type.is_pending(*made_here)))) {
          apart->insert(root_id);
          continue;
        }
      }
      // The server vouched for the whole root without it: it is gone there.
      LOG(INFO) << "Releasing the held-apart marker of " << id << " in " << root_id
                << ": the root's checksum answer vouches for it without the object, which is not stored here";
      release(scan.key());
    }
    // The markers not reached stay as they are, their roots held apart by
    // them until a later look reads them.
    if (!scan.status().ok()) {
      LOG(ERROR) << "The scan of the held-apart markers broke off: " << scan.status().ToString();
    }
    return released;
  });
}

void Checksum::ClearReceipt(const std::string& root_id, Changes* changes) {
  ChangeRootRecord(storage_, db_, network_delegate_, changes, [&](leveldb::WriteBatch* batch) {
    ChecksumValue record;
    if (!ReadRootRecord(db::ReadOptions(), root_id, &record) || !record.has_receipt()) return false;
    record.clear_receipt();
    batch->Put(RootChecksumKey(root_id), record.SerializeAsString());
    return true;
  });
}

void Checksum::CopyRootReceipt(const std::string& root_id, Root* root) {
  ChecksumValue record;
  if (ReadRootRecord(db::ReadOptions(), root_id, &record) && record.has_receipt()) {
    *root->mutable_receipt() = record.receipt();
  }
}

void Checksum::ReadObjectChecksum(const std::string& id, ChecksumValue* value) {
  if (ID::IsCellSectionId(id)) return;
  const db::ScopedSnapshot snapshot(db_);
  const std::string key = ObjectChecksumKey(id);
  std::string stored;
  if (db_->Get(snapshot.options(), key, &stored).ok()) ParseRecord(key, stored, value);
}

void Checksum::ReadObjectHashes(const google::protobuf::RepeatedPtrField<std::string>& ids,
                                std::map<std::string, uint64_t>* hashes) {
  const db::ScopedSnapshot snapshot(db_);
  for (const std::string& id : ids) {
    if (ID::IsCellSectionId(id)) continue;
    const std::string key = ObjectChecksumKey(id);
    std::string stored;
    ChecksumValue record;
    if (db_->Get(snapshot.options(), key, &stored).ok() && ParseRecord(key, stored, &record)) {
      (*hashes)[id] = record.hash();
    }
  }
}

bool Checksum::Verify(Storage* storage, const std::string& id_prefix) {
  std::map<std::string, ChecksumValue> computed;
  const bool read = storage->ForEachObject(
      [&](const Type& type, const leveldb::Slice& id_slice, const google::protobuf::Message& object) {
        const std::string id = id_slice.ToString();
        if (ID::IsTempId(id)) return;
        const proto::id::Type id_type = ID::Type(id);
        if (id_type == proto::id::FOLDER_WORKGROUP || id_type == proto::id::ELEMENT_CONFIG) return;
        if (id_type == proto::id::CELL_SECTION) return;
        const uint64_t part_checksum = type.part_checksum(object);
        computed[id].set_hash(part_checksum);
        if (computed.size() % kVerifyProgressStep == 0) LOG(INFO) << "Read " << computed.size() << " objects...";
        if (part_checksum == 0 && !IsAntimatterSection(type, object)) {
          LOG(ERROR) << "Part checksum is 0 for " << id;
        }
      },
      id_prefix);
  LOG(INFO) << "Read " << computed.size() << " total objects";
  // Objects the read did not reach would all count as missing checksums.
  if (!read) return false;

  int examined = 0;
  int problems = 0;
  const std::string prefix = ObjectChecksumKey(id_prefix);
  {
    db::SnapshotScan scan(db_);
    for (scan.Seek(prefix); scan.Valid(); scan.Next()) {
      ++examined;
      const std::string id(scan.key().data() + sizeof(kObjectChecksumPrefix) - 1,
                           scan.key().size() - (sizeof(kObjectChecksumPrefix) - 1));
      ChecksumValue stored;
      if (!ParseRecord(scan.key(), scan.value().ToString(), &stored)) {
        ++problems;
        computed.erase(id);
        continue;
      }
      auto entry = computed.find(id);
      if (entry == computed.end()) {
        ++problems;
        LOG(WARN) << "Extra part checksum in storage with none computed for " << id << " " << stored.ShortDebugString();
        continue;
      }
      if (entry->second.hash() != stored.hash() || entry->second.sequence() != stored.sequence()) {
        ++problems;
        LOG(WARN) << "Mismatched part checksum for " << id << ": computed " << entry->second.ShortDebugString()
                  << " but found " << stored.ShortDebugString() << " in storage";
      }
      computed.erase(entry);
    }
    // Records not reached would all count as missing.
    if (!scan.status().ok()) {
      LOG(ERROR) << "The scan of the object checksums broke off: " << scan.status().ToString();
      return false;
    }
  }

  for (const auto& [id, value] : computed) {
    ++problems;
    LOG(WARN) << "Missing part checksum for " << id << ", computed " << value.ShortDebugString();
  }
  LOG(INFO) << "Examined " << examined << " part checksums";
  return problems == 0;
}

}  // namespace syncer
