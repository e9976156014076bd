/*
 * Compares derived records in the store with ones recomputed from its objects. For indexes and
 * checksums, the types' own update methods fill a scratch batch that is never written to the
 * database, and replaying it into a handler leaves a map of the expected records. That map is
 * compared with what is stored, then the stored keys are scanned for ones nothing accounts for.
 * Dirty markers need no batch: each object's own state is set against the set of marked ids.
 */
#include "testing/index_check.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <leveldb/write_batch.h>

#include "syncer.pb.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/checksum.h"
#include "syncer/core/store/db.h"
#include "syncer/core/store/index.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/type.h"

namespace syncer::testing {

namespace {

// The index records a batch ends with: the last put of each key, less the
// keys whose last record deletes them.
class IndexRecords : public leveldb::WriteBatch::Handler {
 public:
  // Replay follows the order of the batch, so a later put overwrites an earlier one. The slices
  // are copied because they point into the batch's memory.
  void Put(const leveldb::Slice& key, const leveldb::Slice& value) override {
    if (key.starts_with(kIndexPrefix)) entries_[key.ToString()] = value.ToString();
  }
  // Needs no prefix test: erasing a key that was never kept does nothing.
  void Delete(const leveldb::Slice& key) override { entries_.erase(key.ToString()); }

  const std::map<std::string, std::string>& entries() const { return entries_; }

 private:
  std::map<std::string, std::string> entries_;
};

// The checksum records a batch ends with, by key.
class ChecksumRecords : public leveldb::WriteBatch::Handler {
 public:
  void Put(const leveldb::Slice& key, const leveldb::Slice& value) override {
    if (key.starts_with(kObjectChecksumPrefix) || key.starts_with(kRootChecksumPrefix)) {
      entries_[key.ToString()] = value.ToString();
    }
  }
  void Delete(const leveldb::Slice& key) override { entries_.erase(key.ToString()); }

  const std::map<std::string, std::string>& entries() const { return entries_; }

 private:
  std::map<std::string, std::string> entries_;
};

}  // namespace

std::vector<std::string> IndexDifferences(Storage* storage, const std::string& user_id) {
  Index index(storage->db());
  leveldb::WriteBatch batch;
  Changes changes(Changes::LOCAL);
  storage->ForEachObject(
      [&](const Type& type, const leveldb::Slice&, const google::protobuf::Message& object) {
        // The change record is there only because the call takes one; it is dropped unread.
        type.UpdateIndexes(&batch, storage, &index, user_id, object, false, &changes);
      },
      std::string());
  IndexRecords expected;
  batch.Iterate(&expected);

  std::map<std::string, std::string> stored;
  db::SnapshotScan scan(storage->db());
  for (scan.Seek(kIndexPrefix); scan.Valid(); scan.Next()) stored[scan.key().ToString()] = scan.value().ToString();

  std::vector<std::string> differences;
  for (const auto& [key, value] : expected.entries()) {
    const auto found = stored.find(key);
    if (found == stored.end() || found->second != value) differences.push_back("missing " + key);
  }
  for (const auto& [key, value] : stored) {
    // Looks at the key alone, so an entry stored with a wrong value, already listed as missing, is
    // not listed again as stale.
    if (!expected.entries().count(key)) differences.push_back("stale " + key);
  }
  return differences;
}

std::vector<std::string> DirtyMarkerDifferences(Storage* storage) {
  std::set<std::string> markers;
  storage->ForEachDirtyObject(nullptr, [&](const leveldb::Slice& id) { markers.insert(id.ToString()); });
  std::vector<std::string> differences;
  storage->ForEachObject(
      [&](const Type& type, const leveldb::Slice& id_slice, const google::protobuf::Message& object) {
        // Cells carry their marks in their row's chunk.
        if (ID::IsCellSectionId(id_slice)) return;
        const std::string id = id_slice.ToString();
        // Either list is enough to need a marker; an object with both still needs just one.
        const bool waits = type.is_dirty(object) || type.is_pending(object);
        const bool marked = markers.count(id) > 0;
        if (waits && !marked) differences.push_back("unmarked " + id);
        if (!waits && marked) differences.push_back("marked " + id);
      },
      std::string());
  return differences;
}

std::vector<std::string> ChecksumDifferences(Storage* storage) {
  // What the write path would record for each stored copy the server
  // vouches for, over a scratch batch.
  Checksum checksum(storage->db());
  leveldb::WriteBatch batch;
  std::set<std::string> ids;
  storage->ForEachObject(
      [&](const Type& type, const leveldb::Slice& id_slice, const google::protobuf::Message& object) {
        // Returns before the id is noted, so an object checksum record under a cell section's id
        // would be reported as stale.
        if (ID::IsCellSectionId(id_slice)) return;
        // Noted before the next test on purpose: a locally edited object gives no expected record,
        // yet the one it keeps must not count as stale.
        ids.insert(id_slice.ToString());
        if (ID::IsTempId(id_slice) || type.is_dirty(object) || type.is_pending(object)) return;
        type.UpdateChecksum(&batch, object, &checksum, Source::UNKNOWN);
      },
      std::string());
  ChecksumRecords expected;
  batch.Iterate(&expected);

  std::vector<std::string> differences;
  for (const auto& [key, value] : expected.entries()) {
    std::string stored;
    // Any failed read lands here, not only an absent key.
    if (!storage->db()->Get(db::ReadOptions(), key, &stored).ok()) {
      differences.push_back("missing " + key);
      continue;
    }
    // A root's record is checked for presence only; its value is not compared.
    if (!key.starts_with(kObjectChecksumPrefix)) continue;
    // The source says which write came last, which a rebuild cannot know.
    ChecksumValue want, have;
    // Parsing comes first, so a record that does not parse counts as mismatched. Equal hashes with
    // different sources agree; a stored hash of 1001 against an expected 1002 does not.
    if (!want.ParseFromString(value) || !have.ParseFromString(stored) || want.hash() != have.hash()) {
      differences.push_back("mismatched " + key);
    }
  }
  // sizeof counts the array's terminating null, which keys do not contain: a two-letter prefix has
  // size 3, and 2 bytes are skipped to reach the id.
  const size_t prefix = sizeof(kObjectChecksumPrefix) - 1;
  db::SnapshotScan scan(storage->db());
  for (scan.Seek(kObjectChecksumPrefix); scan.Valid(); scan.Next()) {
    const std::string id(scan.key().data() + prefix, scan.key().size() - prefix);
    if (!ids.count(id)) differences.push_back("stale " + scan.key().ToString());
  }
  return differences;
}

}  // namespace syncer::testing
