// The engine's one door to its embedded key-value store.
//
// syncer::db wraps one open LevelDB database and LevelDB's three option
// records behind small classes of its own, picks the engine from a number given
// at open time (1 is LevelDB; 2 is reserved and refused, as is any other
// number), adds the two bulk operations LevelDB lacks (delete every key, copy a
// whole database into another) and binds LevelDB's destroy and repair calls to
// the wrapper's options. Keys and values are raw bytes; results are LevelDB's
// own Status.
//
// The wrapper adds no lock: LevelDB lets several threads use one database at
// once, and each iterator, snapshot and batch belongs to one caller. Reads over
// a snapshot go through ScopedSnapshot and SnapshotScan, which release what
// they took on every path. Callers
// serialise their writes themselves (the storage lock). The shared default
// records are made once, safely under concurrent first use, and are read-only.
// The wrapper never logs and never aborts.
//
// Reads verify the checksums of what they read from the files: a damaged
// block is a corruption status, never bytes taken for a value. A database
// told whom to tell (set_failure_listener) reports every corruption and I/O
// error its reads, scans and writes meet, so that its owner learns the files
// are damaged, or the disk refuses, wherever that is first seen.
//
// Durability: writes are not synced, so a power cut may take the last of
// them; what survives is always a prefix of what was committed, since the
// database runs on a DurableEnv (syncer/core/store/durable_env.h). Sync makes
// everything committed before it durable.
#ifndef SYNCER_CORE_DB_H_
#define SYNCER_CORE_DB_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/slice.h>
#include <leveldb/status.h>
#include <leveldb/write_batch.h>

#include "syncer/core/store/durable_env.h"

namespace syncer::db {

// LevelDB's defaults; what an operation uses when handed a wrapper that holds
// no LevelDB record.
const leveldb::Options& DefaultOptions();
// Checksums verified, block cache filled, no snapshot.
const leveldb::ReadOptions& DefaultReadOptions();
// Not synchronous.
const leveldb::WriteOptions& DefaultWriteOptions();

// Open options. Each setter first creates the LevelDB record, with LevelDB's
// defaults, when it is absent. The bloom filter is owned here, so the Options
// must outlive every database opened with it.
class Options {
 public:
  Options() = default;
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;
  virtual ~Options();

  void set_create_if_missing(bool value);
  // The engine keeps at most 20 files open, whatever the argument.
  void set_max_open_files(int value);
  // The engine's filter has 10 bits per key, whatever the argument.
  void set_bloom_filter_bits_per_key(int value);
  // The size the write-ahead log and its table in memory grow to before they
  // are written out as a table, and the size of the tables compactions write.
  void set_write_buffer_size(size_t bytes);
  void set_max_file_size(size_t bytes);
  // For tests: the Env the database runs on, for instance one that injects
  // faults. The Env must outlive the database.
  void set_env(leveldb::Env* env);
  // Where LevelDB writes its own reports instead of the LOG file in the
  // database folder; the repair of a damaged database hands them to the
  // engine's log this way. The logger must outlive every use of the options.
  void set_info_log(leveldb::Logger* logger);
  // LevelDB's paranoid checks: an open refuses a write-ahead log record that
  // fails its checksum instead of dropping it, and a compaction that meets a
  // damaged block stops every later write instead of carrying the damage on.
  void set_paranoid_checks(bool value);

  // The LevelDB record, or null while no setter has run.
  const leveldb::Options* leveldb_options() const { return options_.get(); }
  // -1 while no filter is set.
  int bloom_filter_bits_per_key() const { return bloom_filter_bits_per_key_; }

 private:
  leveldb::Options* mutable_options();

  std::unique_ptr<leveldb::Options> options_;
  int bloom_filter_bits_per_key_ = -1;
  std::unique_ptr<const leveldb::FilterPolicy> filter_policy_;
};

// A snapshot of one database, made by DB::GetSnapshot and freed by
// DB::ReleaseSnapshot.
struct Snapshot {
  const leveldb::Snapshot* snapshot;
};

// Checksums are verified, as in DefaultReadOptions.
class ReadOptions {
 public:
  ReadOptions() = default;
  ReadOptions(const ReadOptions&) = delete;
  ReadOptions& operator=(const ReadOptions&) = delete;
  virtual ~ReadOptions();

  void set_snapshot(const Snapshot* snapshot);
  // The engine only ever turns cache filling off, for full-range scans.
  void set_fill_cache(bool value);

  const leveldb::ReadOptions* leveldb_options() const { return options_.get(); }

 private:
  leveldb::ReadOptions* mutable_options();

  std::unique_ptr<leveldb::ReadOptions> options_;
};

// Every write of the engine is a non-synchronous LevelDB write, so there is
// nothing to set; DB::Sync makes them durable when that is needed.
class WriteOptions {
 public:
  WriteOptions() = default;
  WriteOptions(const WriteOptions&) = delete;
  WriteOptions& operator=(const WriteOptions&) = delete;
  virtual ~WriteOptions();

  const leveldb::WriteOptions* leveldb_options() const { return nullptr; }
};

class DB {
 public:
  // Engine numbers for Open.
  static constexpr int kLevelDB = 1;
  static constexpr int kRocksDB = 2;

  // The largest batch TransferFrom lets grow before it writes it out.
  static constexpr uint32_t kTransferBatchLimit = 10485760;

  // Sets *out to null, then opens the database at `path` with engine
  // `engine`. On success *out is a new DB that the caller owns, running on a
  // DurableEnv over the options' Env.
  static leveldb::Status Open(const Options& options, const std::string& path, DB** out, int engine);

  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  // Closes the database.
  virtual ~DB();

  leveldb::Status Put(const WriteOptions& options, const leveldb::Slice& key, const leveldb::Slice& value);
  // A missing key gives a not-found status and leaves *value untouched.
  leveldb::Status Get(const ReadOptions& options, const leveldb::Slice& key, std::string* value);
  // Applies the whole batch or none of it.
  leveldb::Status Write(const WriteOptions& options, leveldb::WriteBatch* batch);
  // Makes every write committed before the call durable
  // (DurableEnv::SyncLogs): no write waits behind it, and calls made at the
  // same time from several threads share one sync, so a caller should make
  // it outside its own locks. Once a sync has failed, every later one fails.
  leveldb::Status Sync();
  // The caller deletes the iterator, before the database, and passes a
  // status it ends with to NoteStatus.
  leveldb::Iterator* NewIterator(const ReadOptions& options);

  // Null when LevelDB gives no snapshot. Every snapshot must be released.
  const Snapshot* GetSnapshot();
  // Null is ignored.
  void ReleaseSnapshot(const Snapshot* snapshot);

  // Deletes every key that existed when it started, one by one; keys written
  // meanwhile stay. Stops at the first failure, leaving the keys before it
  // deleted.
  leveldb::Status DeleteAll();
  // Replaces this database's contents with a copy of `source`'s, written in
  // batches that grow to at most kTransferBatchLimit bytes plus one entry.
  // Stops at the first failure; what was written stays.
  leveldb::Status TransferFrom(DB* source);

  // Called with every corruption and I/O error status a read, scan or
  // write of this database meets (Get, Write and SnapshotScan pass theirs,
  // as must every user of NewIterator). Set once, before any other thread
  // uses the database; the listener is called from any thread, and must not
  // read or write this database.
  using FailureListener = std::function<void(const leveldb::Status& status)>;
  void set_failure_listener(FailureListener listener) { failure_listener_ = std::move(listener); }
  // Hands `status` to the listener when it is a corruption or an I/O error;
  // returns it.
  const leveldb::Status& NoteStatus(const leveldb::Status& status) const;

 private:
  DB(std::unique_ptr<DurableEnv> env, leveldb::DB* db) : env_(std::move(env)), db_(db) {}

  // Outlives the database that runs on it.
  const std::unique_ptr<DurableEnv> env_;
  const std::unique_ptr<leveldb::DB> db_;
  const uint32_t transfer_batch_limit_ = kTransferBatchLimit;
  FailureListener failure_listener_;
};

// One snapshot of a database, taken when this is made and released when it
// goes, on every path out of the caller's scope: reads made with options() see
// the database as it was when it was taken, so a batch written meanwhile is
// seen wholly or not at all. Belongs to one caller; the database must outlive
// it.
class ScopedSnapshot {
 public:
  // Fill-cache off suits full-range maintenance reads, which should not push
  // out what the point reads and list scans keep cached.
  explicit ScopedSnapshot(DB* db, bool fill_cache = true);
  ScopedSnapshot(const ScopedSnapshot&) = delete;
  ScopedSnapshot& operator=(const ScopedSnapshot&) = delete;
  ~ScopedSnapshot();

  const ReadOptions& options() const { return options_; }

 private:
  DB* const db_;
  const Snapshot* const snapshot_;
  ReadOptions options_;
};

// A scan of the keys that begin with a prefix, over a snapshot that the scan
// owns with its iterator. Seek positions it at the first key of the prefix
// (SeekLast at the last, for a backward walk), Valid is false from the first
// key without it; a later Seek starts another range over the same snapshot. The engine's every snapshot-and-scan
// goes through this, so that no early return can leak a snapshot. Belongs to
// one caller; the database must outlive it.
class SnapshotScan {
 public:
  explicit SnapshotScan(DB* db, bool fill_cache = true);
  SnapshotScan(const SnapshotScan&) = delete;
  SnapshotScan& operator=(const SnapshotScan&) = delete;
  // The iterator goes before the snapshot it reads; a failure it ended with
  // goes to the database's failure listener.
  ~SnapshotScan();

  void Seek(const leveldb::Slice& prefix);
  // Positions it at the last key of the prefix instead, for a walk with
  // Prev, which ends as Valid turns false before the prefix's first key.
  void SeekLast(const leveldb::Slice& prefix);
  bool Valid() const { return it_->Valid() && it_->key().starts_with(prefix_); }
  void Next() { it_->Next(); }
  void Prev() { it_->Prev(); }
  // Valid only while Valid() is true, until the next move.
  leveldb::Slice key() const { return it_->key(); }
  leveldb::Slice value() const { return it_->value(); }
  // Not OK when the scan broke off on a read error rather than at the end.
  leveldb::Status status() const { return it_->status(); }
  // Reads of single keys at the scan's snapshot.
  const ReadOptions& options() const { return snapshot_.options(); }

 private:
  DB* const db_;
  ScopedSnapshot snapshot_;
  const std::unique_ptr<leveldb::Iterator> it_;
  std::string prefix_;
};

// LevelDB's destroy and repair with the wrapper's LevelDB options, or
// DefaultOptions when it holds none.
leveldb::Status DestroyDB(const std::string& path, const Options& options);
leveldb::Status RepairDB(const std::string& path, const Options& options);

}  // namespace syncer::db

#endif  // SYNCER_CORE_DB_H_
