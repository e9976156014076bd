// The store's family of local document snapshots: the snapshots themselves
// under their document and time, one metadata entry per snapshot under its
// time alone (so that a scan of the entries visits every document's
// snapshots oldest first), and the stored total of their sizes.
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <leveldb/iterator.h>

#include "syncer/core/runtime/decimal.h"
#include "syncer/core/runtime/guarded.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/network_delegate.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/write_pass.h"

namespace syncer {

namespace {

constexpr size_t kTimeSize = 8;

// A key of the snapshot family: the prefix, a document id and its '/', then
// the time.
bool IsSnapshotKey(const leveldb::Slice& key) {
  return key.size() >= std::strlen(kLocalDocumentSnapshotPrefix) + 2 + kTimeSize;
}

// The time in the last 8 bytes of a snapshot or metadata key. Taken from the
// end, so that a document id holding a '/' cannot shift it.
int64_t KeyTime(const leveldb::Slice& key) {
  return static_cast<int64_t>(
      DecodeUint64Key(std::string(key.data() + key.size() - kTimeSize, kTimeSize), /*descending=*/false));
}

// The stored total: the decimal text of a size, which is never negative.
// Anything else is unreadable, and the caller counts the snapshots again.
bool ParseTotal(const std::string& text, int64_t* total) {
  int64_t value = 0;
  if (!ParseInt64(text, &value) || value < 0) return false;
  *total = value;
  return true;
}

// The time for a new snapshot: now, or just after the newest one stored when
// that is not earlier, so that two saves in one microsecond (or after the
// clock went back) get keys of their own, which still sort in the order of
// the saves. Call with the storage lock held.
int64_t NewSnapshotTime(db::DB* db) {
  int64_t time = timestamp();
  const std::string prefix = kLocalDocumentSnapshotMetadataPrefix;
  // The first key after the family: its prefix with the final '/' raised.
  std::string after = prefix;
  after.back() = '/' + 1;
  const db::ReadOptions options;
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(options));
  it->Seek(after);
  if (it->Valid()) {
    it->Prev();
  } else {
    it->SeekToLast();
  }
  if (it->Valid() && it->key().starts_with(prefix) && it->key().size() == prefix.size() + kTimeSize) {
    const int64_t newest = KeyTime(it->key());
    if (newest >= time) time = newest + 1;
  }
  // The clock alone then: two snapshots may share a time, and the later
  // replaces the earlier.
  if (!db->NoteStatus(it->status()).ok()) {
    LOG(ERROR) << "Could not read the newest snapshot time: " << it->status().ToString();
  }
  return time;
}

void Record(NetworkDelegate* delegate, const char* name, const std::map<std::string, std::string>& arguments) {
  if (delegate) delegate->RecordMetric(name, arguments);
}

}  // namespace

bool Storage::SaveLocalDocumentSnapshot(const std::string& document_id, const LocalDocumentSnapshot& snapshot,
                                        std::string snapshot_ms, Changes* changes) {
  return Guarded("Saving a local document snapshot", [&] {
    std::string value;
    snapshot.SerializePartialToString(&value);
    const int64_t size = static_cast<int64_t>(value.size());
    const int64_t budget = snapshot_storage_capacity_;
    NetworkDelegate* const delegate = network_delegate_;
    if (size > budget) {
      LOG(WARN) << "Did not save local document snapshot since snapshot size (" << size
                << ") is greater than storage capacity (" << budget << ").";
      Record(delegate, "local_document_snapshot_save_error",
             {{"error", "snapshot too big"},
              {"snapshot_ms", snapshot_ms},
              {"snapshot_size", std::to_string(size)},
              {"storage_capacity", std::to_string(budget)}});
      return false;
    }

    // Held from the reading of the total to the commit, across the rebuild's
    // own pass: a save in between would add to the same total, and one of
    // the two sizes would be lost from it.
    Lock lock(&mutex_);
    int64_t current = 0;
    std::string stored;
    const leveldb::Status read = db_->Get(db::ReadOptions(), kLocalDocumentSnapshotStorageSizeKey, &stored);
    if (!read.ok() || !ParseTotal(stored, &current) || current > std::numeric_limits<int64_t>::max() - size) {
      if (read.ok()) LOG(WARN) << "The stored size of the local document snapshots is no size: " << stored;
      Record(delegate, "local_document_snapshot_save_info",
             {{"info", "unable to get storage size. generating metadata."},
              {"document_id", document_id},
              {"snapshot_ms", snapshot_ms},
              {"snapshot_size", std::to_string(size)}});
      int64_t rebuilt = 0;
      if (!RebuildLocalDocumentSnapshotMetadata(&rebuilt, changes)) {
        LOG(ERROR) << "Error generating local document snapshots metadata.";
        Record(delegate, "local_document_snapshot_save_error",
               {{"error", "unable to generate metadata"},
                {"snapshot_ms", snapshot_ms},
                {"storage_size", std::to_string(rebuilt)}});
        return false;
      }
      current = rebuilt;
    }

    // The save's own pass takes the lock once more, in a function of its
    // own: the thread-safety analysis follows one lock of a Mutex per
    // function, and the re-entry is safe (the write state is the pass's).
    const auto write = [&] {
      WritePass pass(this);
      int64_t total = current + size;
      if (total > budget) {
        const int64_t before = total;
        total = EvictLocalDocumentSnapshots(pass.batch(), total);
        Record(delegate, "local_document_snapshot_save_info",
               {{"info", "storage clean"},
                {"from_size", std::to_string(before)},
                {"to_size", std::to_string(total)},
                {"snapshot_ms", snapshot_ms}});
      }
      const int64_t time = NewSnapshotTime(db_);
      const std::string key = LocalDocumentSnapshotKey(document_id, time);
      LocalDocumentSnapshotMetadata metadata;
      metadata.set_snapshot_key(key);
      metadata.set_snapshot_size(size);
      pass.batch()->Put(key, value);
      pass.batch()->Put(LocalDocumentSnapshotMetadataKey(time), metadata.SerializeAsString());
      pass.batch()->Put(kLocalDocumentSnapshotStorageSizeKey, std::to_string(total));
      Record(delegate, "local_document_snapshot_save_info",
             {{"info", "snapshot save"},
              {"document_id", document_id},
              {"snapshot_ms", snapshot_ms},
              {"snapshot_timestamp", std::to_string(time)},
              {"snapshot_size", std::to_string(size)},
              {"storage_size", std::to_string(total)},
              {"storage_capacity", std::to_string(budget)}});
      return pass.Commit(changes);
    };
    return write();
  });
}

void Storage::ReadLocalDocumentSnapshots(const std::string& document_id, LocalDocumentSnapshots* out) {
  Guarded("Reading local document snapshots", [&] {
    const std::string prefix = LocalDocumentSnapshotPrefix(document_id);
    db::SnapshotScan scan(db_, /*fill_cache=*/false);
    for (scan.Seek(prefix); scan.Valid(); scan.Next()) {
      // The prefix also covers a document whose id goes on with a '/'.
      if (scan.key().size() != prefix.size() + kTimeSize) continue;
      LocalDocumentSnapshot* snapshot = out->add_snapshots();
      if (!ParseStored(scan.key(), scan.value(), snapshot)) {
        out->mutable_snapshots()->RemoveLast();
        continue;
      }
      snapshot->set_snapshot_time_usec(KeyTime(scan.key()));
    }
    if (!scan.status().ok()) {
      LOG(ERROR) << "The scan of the local document snapshots of " << document_id
                 << " broke off: " << scan.status().ToString();
    }
    return true;
  });
}

bool Storage::PurgeLocalDocumentSnapshots() {
  return Guarded("Purging local document snapshots", [&] {
    WritePass pass(this);
    db::SnapshotScan scan(db_, /*fill_cache=*/false);
    std::set<std::string> purged;
    for (scan.Seek(kLocalDocumentSnapshotMetadataPrefix); scan.Valid(); scan.Next()) {
      LocalDocumentSnapshotMetadata metadata;
      // A value that does not parse is used as far as it was read.
      metadata.ParsePartialFromArray(scan.value().data(), static_cast<int>(scan.value().size()));
      if (!metadata.snapshot_key().empty()) {
        pass.batch()->Delete(metadata.snapshot_key());
        purged.insert(metadata.snapshot_key());
      }
      pass.batch()->Delete(scan.key());
    }
    if (!scan.status().ok()) {
      LOG(ERROR) << "The scan of the local document snapshot metadata broke off: " << scan.status().ToString();
      return false;
    }
    // The total goes on counting only what stays, so that later saves do not
    // evict for room the purge already freed. A database that never had a
    // total keeps having none: its first save counts its snapshots.
    std::string stored;
    if (db_->Get(scan.options(), kLocalDocumentSnapshotStorageSizeKey, &stored).ok()) {
      int64_t remaining = 0;
      for (scan.Seek(kLocalDocumentSnapshotPrefix); scan.Valid(); scan.Next()) {
        if (IsSnapshotKey(scan.key()) && purged.count(scan.key().ToString()) == 0) {
          remaining += static_cast<int64_t>(scan.value().size());
        }
      }
      if (!scan.status().ok()) {
        LOG(ERROR) << "The scan of the local document snapshots broke off: " << scan.status().ToString();
        return false;
      }
      pass.batch()->Put(kLocalDocumentSnapshotStorageSizeKey, std::to_string(remaining));
    }
    return pass.Commit(nullptr);
  });
}

bool Storage::RebuildLocalDocumentSnapshotMetadata(int64_t* total, Changes* changes) {
  *total = 0;
  return Guarded("Rebuilding the local document snapshot metadata", [&] {
    WritePass pass(this);
    db::SnapshotScan scan(db_, /*fill_cache=*/false);
    for (scan.Seek(kLocalDocumentSnapshotPrefix); scan.Valid(); scan.Next()) {
      if (!IsSnapshotKey(scan.key())) continue;
      *total += static_cast<int64_t>(scan.value().size());
      LocalDocumentSnapshotMetadata metadata;
      metadata.set_snapshot_key(scan.key().ToString());
      metadata.set_snapshot_size(static_cast<int64_t>(scan.value().size()));
      pass.batch()->Put(LocalDocumentSnapshotMetadataKey(KeyTime(scan.key())), metadata.SerializeAsString());
    }
    // A scan cut short by a read error would store a total that is too small.
    if (!scan.status().ok()) {
      LOG(ERROR) << "Could not read the local document snapshots: " << scan.status().ToString();
      return false;
    }
    pass.batch()->Put(kLocalDocumentSnapshotStorageSizeKey, std::to_string(*total));
    return pass.Commit(changes);
  });
}

int64_t Storage::EvictLocalDocumentSnapshots(leveldb::WriteBatch* batch, int64_t total) {
  db::SnapshotScan scan(db_, /*fill_cache=*/false);
  for (scan.Seek(kLocalDocumentSnapshotMetadataPrefix); scan.Valid() && total > snapshot_storage_capacity_;
       scan.Next()) {
    LocalDocumentSnapshotMetadata metadata;
    // A value that does not parse is used as far as it was read.
    metadata.ParsePartialFromArray(scan.value().data(), static_cast<int>(scan.value().size()));
    if (!metadata.snapshot_key().empty()) batch->Delete(metadata.snapshot_key());
    batch->Delete(scan.key());
    total -= metadata.snapshot_size();
  }
  if (!scan.status().ok()) {
    LOG(ERROR) << "The scan of the local document snapshot metadata broke off: " << scan.status().ToString();
  }
  return total;
}

}  // namespace syncer
