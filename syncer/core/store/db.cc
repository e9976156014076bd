/*
 * Forwards each operation to LevelDB with either the wrapper's own option record or a shared
 * default, and passes the resulting status through NoteStatus so that the failure listener hears
 * of damage. Open puts a DurableEnv under the database and keeps both in the DB. The bulk
 * operations walk a full scan fixed at one moment, so their own writes do not disturb the walk.
 * SnapshotScan builds prefix ranges on an iterator over its own snapshot, and its Valid check, not
 * the seek, decides where a range ends.
 */
#include "syncer/core/store/db.h"

#include <memory>
#include <utility>

#include <leveldb/env.h>

namespace syncer::db {

namespace {

constexpr int kMaxOpenFiles = 20;
constexpr int kBloomFilterBitsPerKey = 10;

const leveldb::Options& OptionsOrDefault(const Options& options) {
  return options.leveldb_options() ? *options.leveldb_options() : DefaultOptions();
}

const leveldb::ReadOptions& OptionsOrDefault(const ReadOptions& options) {
  return options.leveldb_options() ? *options.leveldb_options() : DefaultReadOptions();
}

// A WriteOptions holds no record, so each write ends up with the shared default.
const leveldb::WriteOptions& OptionsOrDefault(const WriteOptions& options) {
  return options.leveldb_options() ? *options.leveldb_options() : DefaultWriteOptions();
}

// Full-range scans read what was stored when they began and keep the block
// cache for the point reads and list scans that matter.
std::unique_ptr<leveldb::Iterator> NewFullScan(DB* db) {
  const Snapshot* snapshot = db->GetSnapshot();
  ReadOptions options;
  options.set_snapshot(snapshot);
  options.set_fill_cache(false);
  // LevelDB fixes the visible sequence number and pins the tables when it makes the iterator. The
  // snapshot must exist here, but not for the rest of the scan.
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(options));
  it->SeekToFirst();
  // The iterator keeps reading the state of that moment.
  db->ReleaseSnapshot(snapshot);
  return it;
}

}  // namespace

const leveldb::Options& DefaultOptions() {
  // Never freed, so the reference stays good even while other static objects are destroyed at
  // exit.
  static const leveldb::Options* const options = new leveldb::Options;
  return *options;
}

namespace {

// LevelDB's own default leaves checksums unverified. The shared default and each ReadOptions
// record both start here, so setting a snapshot or the cache flag cannot lose the check.
leveldb::ReadOptions* NewVerifyingReadOptions() {
  leveldb::ReadOptions* options = new leveldb::ReadOptions;
  options->verify_checksums = true;
  return options;
}

}  // namespace

const leveldb::ReadOptions& DefaultReadOptions() {
  static const leveldb::ReadOptions* const options = NewVerifyingReadOptions();
  return *options;
}

const leveldb::WriteOptions& DefaultWriteOptions() {
  static const leveldb::WriteOptions* const options = new leveldb::WriteOptions;
  return *options;
}

Options::~Options() {
  // The filter first: the record only points at it.
  filter_policy_.reset();
  options_.reset();
}

leveldb::Options* Options::mutable_options() {
  if (!options_) options_ = std::make_unique<leveldb::Options>();
  return options_.get();
}

void Options::set_create_if_missing(bool value) { mutable_options()->create_if_missing = value; }

void Options::set_max_open_files(int /*value*/) { mutable_options()->max_open_files = kMaxOpenFiles; }

void Options::set_bloom_filter_bits_per_key(int /*value*/) {
  leveldb::Options* options = mutable_options();
  // A second call frees the previous filter, so the record's pointer has to be renewed straight
  // after.
  filter_policy_.reset(leveldb::NewBloomFilterPolicy(kBloomFilterBitsPerKey));
  options->filter_policy = filter_policy_.get();
  bloom_filter_bits_per_key_ = kBloomFilterBitsPerKey;
}

void Options::set_write_buffer_size(size_t bytes) { mutable_options()->write_buffer_size = bytes; }

void Options::set_max_file_size(size_t bytes) { mutable_options()->max_file_size = bytes; }

void Options::set_env(leveldb::Env* env) { mutable_options()->env = env; }

void Options::set_info_log(leveldb::Logger* logger) { mutable_options()->info_log = logger; }

void Options::set_paranoid_checks(bool value) { mutable_options()->paranoid_checks = value; }

ReadOptions::~ReadOptions() = default;

leveldb::ReadOptions* ReadOptions::mutable_options() {
  if (!options_) options_.reset(NewVerifyingReadOptions());
  return options_.get();
}

void ReadOptions::set_snapshot(const Snapshot* snapshot) {
  // Null clears the snapshot, and reads then see the latest state.
  mutable_options()->snapshot = snapshot ? snapshot->snapshot : nullptr;
}

void ReadOptions::set_fill_cache(bool value) { mutable_options()->fill_cache = value; }

WriteOptions::~WriteOptions() = default;

leveldb::Status DB::Open(const Options& options, const std::string& path, DB** out, int engine) {
  *out = nullptr;
  if (engine == kRocksDB) return leveldb::Status::NotSupported("RocksDB not supported");
  if (engine != kLevelDB) return leveldb::Status::NotSupported("Unknown DB type");
  // A copy, so that the Env can be exchanged without changing the caller's options. The filter
  // pointer in it still leads to the caller's filter.
  leveldb::Options durable = OptionsOrDefault(options);
  auto env = std::make_unique<DurableEnv>(durable.env);
  durable.env = env.get();
  leveldb::DB* db = nullptr;
  leveldb::Status status = leveldb::DB::Open(durable, path, &db);
  if (!status.ok()) return status;
  *out = new DB(std::move(env), db);
  return leveldb::Status::OK();
}

// Members go in reverse order of declaration, so db_ closes while env_ still exists.
DB::~DB() = default;

leveldb::Status DB::Put(const WriteOptions& options, const leveldb::Slice& key, const leveldb::Slice& value) {
  // NoteStatus returns a reference to this temporary status, which lives until the return value
  // has been copied from it.
  return NoteStatus(db_->Put(OptionsOrDefault(options), key, value));
}

leveldb::Status DB::Get(const ReadOptions& options, const leveldb::Slice& key, std::string* value) {
  // LevelDB clears the string before it looks; a miss must leave it as it was.
  std::string found;
  leveldb::Status status = db_->Get(OptionsOrDefault(options), key, &found);
  if (status.ok()) value->swap(found);
  NoteStatus(status);
  return status;
}

leveldb::Status DB::Write(const WriteOptions& options, leveldb::WriteBatch* batch) {
  return NoteStatus(db_->Write(OptionsOrDefault(options), batch));
}

const leveldb::Status& DB::NoteStatus(const leveldb::Status& status) const {
  // A not-found status is an ordinary answer and does not reach the listener. The listener runs on
  // the calling thread, before the caller sees the status.
  if ((status.IsCorruption() || status.IsIOError()) && failure_listener_) failure_listener_(status);
  return status;
}

leveldb::Status DB::Sync() { return env_->SyncLogs(); }

leveldb::Iterator* DB::NewIterator(const ReadOptions& options) { return db_->NewIterator(OptionsOrDefault(options)); }

const Snapshot* DB::GetSnapshot() {
  const leveldb::Snapshot* snapshot = db_->GetSnapshot();
  if (!snapshot) return nullptr;
  return new Snapshot{snapshot};
}

void DB::ReleaseSnapshot(const Snapshot* snapshot) {
  if (!snapshot) return;
  db_->ReleaseSnapshot(snapshot->snapshot);
  delete snapshot;
}

leveldb::Status DB::DeleteAll() {
  std::unique_ptr<leveldb::Iterator> it = NewFullScan(this);
  for (; it->Valid(); it->Next()) {
    leveldb::Status status = db_->Delete(DefaultWriteOptions(), it->key());
    if (!status.ok()) return NoteStatus(status);
  }
  // A scan that broke off early has not deleted everything.
  return NoteStatus(it->status());
}

leveldb::Status DB::TransferFrom(DB* source) {
  // Emptying comes first, so keys that only this database had do not survive. A source that fails
  // later therefore leaves the old contents gone.
  leveldb::Status status = DeleteAll();
  if (!status.ok()) return status;
  std::unique_ptr<leveldb::Iterator> it = NewFullScan(source);
  WriteOptions options;
  leveldb::WriteBatch batch;
  for (; it->Valid(); it->Next()) {
    // The size is tested before an entry is added, so a batch passes the limit by one entry at
    // most. With 4 MiB values, two entries stay under 10,485,760 bytes, the third goes past it,
    // and the batch is written before the fourth.
    if (batch.ApproximateSize() > transfer_batch_limit_) {
      status = Write(options, &batch);
      if (!status.ok()) return status;
      batch.Clear();
    }
    batch.Put(it->key(), it->value());
  }
  // A source that could not be read to its end must not pass for a copy.
  if (!it->status().ok()) return source->NoteStatus(it->status());
  // Writes what remains below the limit, which for an empty source is a batch without entries.
  return Write(options, &batch);
}

ScopedSnapshot::ScopedSnapshot(DB* db, bool fill_cache) : db_(db), snapshot_(db->GetSnapshot()) {
  options_.set_snapshot(snapshot_);
  options_.set_fill_cache(fill_cache);
}

ScopedSnapshot::~ScopedSnapshot() { db_->ReleaseSnapshot(snapshot_); }

// The order of the members matters: the iterator is made from the snapshot's options, and is
// destroyed before the snapshot is released.
SnapshotScan::SnapshotScan(DB* db, bool fill_cache)
    : db_(db), snapshot_(db, fill_cache), it_(db->NewIterator(snapshot_.options())) {}

SnapshotScan::~SnapshotScan() { db_->NoteStatus(it_->status()); }

void SnapshotScan::Seek(const leveldb::Slice& prefix) {
  // Copied, because Valid compares against the prefix long after the caller's bytes may be gone.
  prefix_.assign(prefix.data(), prefix.size());
  it_->Seek(prefix);
}

void SnapshotScan::SeekLast(const leveldb::Slice& prefix) {
  prefix_.assign(prefix.data(), prefix.size());
  // The first key after every key of the prefix: the prefix without its
  // trailing 0xff bytes, its last byte one higher. None when the prefix is
  // all 0xff bytes or empty: then the prefix's keys run to the end.
  std::string after = prefix_;
  while (!after.empty() && static_cast<unsigned char>(after.back()) == 0xff) after.pop_back();
  if (after.empty()) {
    it_->SeekToLast();
    return;
  }
  // For "a/" this gives "a0", and for "b" followed by 0xff it gives "c".
  after.back() = static_cast<char>(static_cast<unsigned char>(after.back()) + 1);
  it_->Seek(after);
  if (it_->Valid()) {
    // With keys "a/2" and "a0", the seek for "a/" lands on "a0" and this steps back to "a/2". If
    // no key has the prefix, it lands on a smaller key or before the first, and Valid is false.
    it_->Prev();
  } else {
    it_->SeekToLast();
  }
}

leveldb::Status DestroyDB(const std::string& path, const Options& options) {
  // Runs on the options' own Env, since only Open puts a DurableEnv in between.
  return leveldb::DestroyDB(path, OptionsOrDefault(options));
}

leveldb::Status RepairDB(const std::string& path, const Options& options) {
  return leveldb::RepairDB(path, OptionsOrDefault(options));
}

}  // namespace syncer::db
