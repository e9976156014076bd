// Applying a server payload of 10,000 messages over 100 threads, each one a
// newer version of a stored message, against its floor and its peer, every
// store in a directory of its own on disk and none of them syncing a commit:
//
// - Storage::WritePayload: per object the stored copy read and compared, its
//   list entries replaced, its checksum and root records written, its
//   in-memory upkeep, one commit per object;
// - the floors, in LevelDB opened with the same options: the objects' bytes,
//   one Put per object; the same after a get and parse of the stored copy
//   of each (the read the store must make); and the very batches the store
//   commits for them (the object with its list entries, markers and checksum
//   records), taken from a scratch store, one Write per object;
// - SQLite in WAL mode (synchronous NORMAL, so that a commit does not wait
//   for the disk either): the objects in one table keyed by id, their list
//   entries and checksum records in tables of their own with indexes, one
//   transaction per object that reads the stored row first as the store does.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <sqlite3.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>
#include <leveldb/db.h>

#include "syncer/core/runtime/id.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/checksum.h"
#include "syncer/core/store/db.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/local_indexes.h"
#include "syncer/core/store/network_delegate.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/type.h"
#include "syncer/core/store/write_pass.h"

namespace {

using PbMessage = google::protobuf::Message;

constexpr int kThreads = 100;
constexpr int kMessagesPerThread = 100;
constexpr int kObjects = kThreads * kMessagesPerThread;
constexpr char kUserId[] = "abcAEAself1";

std::string Numbered(const char* prefix, int n, size_t width) {
  std::string digits = std::to_string(n);
  return prefix + std::string(width - digits.size(), '0') + digits;
}
std::string ThreadId(int t) { return Numbered("abcAAAt", t, 4); }
std::string MessageId(int t, int m) { return Numbered("abcADA", t * kMessagesPerThread + m, 5); }

// The payload in which every message has the given sequence.
syncer::Payload MakePayload(int64_t sequence) {
  syncer::Payload payload;
  for (int t = 0; t < kThreads; ++t) {
    for (int m = 0; m < kMessagesPerThread; ++m) {
      syncer::Message* message = payload.add_messages();
      message->set_id(MessageId(t, m));
      message->set_sequence(sequence);
      message->set_root_id(ThreadId(t));
      message->set_thread_id(ThreadId(t));
      message->set_part_checksum(static_cast<uint64_t>(sequence) * 1000003 + m);
      message->set_author_id("abcAEAauthr");
      message->set_created_usec(1600000000000000 + m * 1000);
      message->set_sent_sequence(m + 1);
      message->set_text("Version " + std::to_string(sequence) + " of a message of ordinary length, a sentence or two " +
                        "that a person writes in a thread.");
    }
  }
  return payload;
}

class QuietDelegate : public syncer::NetworkDelegate {
 public:
  void ScheduleSavePayloads(double) override {}
  void FetchParcels() override {}
  void ProcessPendingParcels() override {}
  void RecordMetric(const std::string&, const std::map<std::string, std::string>&) override {}
  void RecordMetric(const std::string&) override {}
};

// A directory of its own, removed with its contents at the end.
class Directory {
 public:
  explicit Directory(const std::string& name)
      : path_(std::filesystem::temp_directory_path() /
              ("payload-benchmark-" + name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~Directory() { std::filesystem::remove_all(path_); }
  std::string Join(const std::string& name) const { return (path_ / name).string(); }

 private:
  const std::filesystem::path path_;
};

syncer::db::Options* EngineOptions() {
  static syncer::db::Options* const options = [] {
    auto* o = new syncer::db::Options;
    o->set_create_if_missing(true);
    o->set_max_open_files(20);
    o->set_bloom_filter_bits_per_key(10);
    return o;
  }();
  return options;
}

void BM_WritePayload(benchmark::State& state) {
  Directory directory("store");
  syncer::db::DB* opened = nullptr;
  syncer::db::DB::Open(*EngineOptions(), directory.Join("db"), &opened, syncer::db::DB::kLevelDB);
  std::unique_ptr<syncer::db::DB> db(opened);
  syncer::Checksum checksum(db.get());
  syncer::LocalIndexes local_indexes(kUserId, proto::rollouts::RolloutState());
  syncer::Storage storage(db.get(), &checksum, &local_indexes, nullptr);
  QuietDelegate delegate;
  storage.set_network_delegate(&delegate);
  int64_t sequence = 1;
  {
    syncer::Changes changes(syncer::Changes::NETWORK);
    storage.WritePayload(MakePayload(sequence), &changes, syncer::Source::LISTEN);
  }
  syncer::Payload payload;
  for (auto _ : state) {
    // The payload is made, and the last one freed, outside the timing.
    state.PauseTiming();
    payload = MakePayload(++sequence);
    state.ResumeTiming();
    syncer::Changes changes(syncer::Changes::NETWORK);
    changes.set_cache_policy(syncer::Changes::CACHE_ALL_BUT_CLEAN_SECTIONS);
    if (!storage.WritePayload(payload, &changes, syncer::Source::LISTEN)) state.SkipWithError("a commit failed");
    benchmark::DoNotOptimize(changes.leveldb_write_error());
  }
  // Every object must have been applied each time.
  syncer::Message last;
  if (!storage.Read(MessageId(kThreads - 1, kMessagesPerThread - 1), &last, false) || last.sequence() != sequence) {
    state.SkipWithError("the payload was not applied");
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_WritePayload)->Unit(benchmark::kMillisecond);

// The payload's objects as the records a plain store would put: key, bytes.
void ObjectRecords(const syncer::Payload& payload, std::vector<std::pair<std::string, std::string>>* records) {
  records->clear();
  records->reserve(kObjects);
  for (const syncer::Message& message : payload.messages()) {
    records->emplace_back(syncer::ObjectKey(message.id()), message.SerializeAsString());
  }
}

void BM_RawLevelDBPutPerObject(benchmark::State& state) {
  Directory directory("raw");
  leveldb::DB* opened = nullptr;
  leveldb::DB::Open(*EngineOptions()->leveldb_options(), directory.Join("db"), &opened);
  std::unique_ptr<leveldb::DB> db(opened);
  int64_t sequence = 1;
  int64_t bytes = 0;
  std::vector<std::pair<std::string, std::string>> records;
  for (auto _ : state) {
    state.PauseTiming();
    const syncer::Payload payload = MakePayload(++sequence);
    ObjectRecords(payload, &records);
    state.ResumeTiming();
    for (const auto& [key, value] : records) {
      if (!db->Put(leveldb::WriteOptions(), key, value).ok()) state.SkipWithError("a put failed");
      bytes += static_cast<int64_t>(value.size());
    }
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_RawLevelDBPutPerObject)->Unit(benchmark::kMillisecond);

// The first floor with the read the payload's writer cannot leave out: each
// object's stored copy looked up and parsed, to compare its sequence, before
// the object's bytes are put. The database holds the payload before, as the
// store does.
void BM_RawLevelDBReadAndPutPerObject(benchmark::State& state) {
  Directory directory("raw-reads");
  leveldb::DB* opened = nullptr;
  leveldb::DB::Open(*EngineOptions()->leveldb_options(), directory.Join("db"), &opened);
  std::unique_ptr<leveldb::DB> db(opened);
  int64_t sequence = 1;
  const syncer::Payload first = MakePayload(sequence);
  for (const syncer::Message& message : first.messages()) {
    db->Put(leveldb::WriteOptions(), syncer::ObjectKey(message.id()), message.SerializeAsString());
  }
  int64_t bytes = 0;
  std::vector<std::pair<std::string, std::string>> records;
  std::string value;
  syncer::Message stored;
  for (auto _ : state) {
    state.PauseTiming();
    const syncer::Payload payload = MakePayload(++sequence);
    ObjectRecords(payload, &records);
    state.ResumeTiming();
    for (const auto& [key, record] : records) {
      if (!db->Get(leveldb::ReadOptions(), key, &value).ok() || !stored.ParseFromString(value) ||
          stored.sequence() >= sequence) {
        state.SkipWithError("a stored copy did not read back older");
      }
      if (!db->Put(leveldb::WriteOptions(), key, record).ok()) state.SkipWithError("a put failed");
      bytes += static_cast<int64_t>(record.size());
    }
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_RawLevelDBReadAndPutPerObject)->Unit(benchmark::kMillisecond);

// The batches a store builds for the payload of `sequence` over the store's
// copies of the payload before it, as the payload's writer builds them: the
// stored copy is replaced and the new one written with its upkeep. The store
// is left as it was.
std::vector<leveldb::WriteBatch> StoreBatches(syncer::Storage* storage, int64_t sequence) {
  const syncer::Payload payload = MakePayload(sequence);
  std::vector<leveldb::WriteBatch> batches(kObjects);
  syncer::WritePass pass(storage);
  for (int i = 0; i < kObjects; ++i) {
    const syncer::Message& message = payload.messages(i);
    const syncer::Type& type = syncer::Type::Of(syncer::ID::Type(message.id()));
    syncer::Message stored;
    storage->Read(message.id(), &stored, false);
    storage->OverwriteExisting(type, message, stored, &batches[i], nullptr);
    storage->WriteObject(type, message, &batches[i], nullptr, syncer::Source::LISTEN);
    storage->DeleteDereferencedParcels(&batches[i]);
  }
  return batches;
}

void BM_RawLevelDBStoreBatchPerObject(benchmark::State& state) {
  Directory directory("batches");
  syncer::db::DB* opened = nullptr;
  syncer::db::DB::Open(*EngineOptions(), directory.Join("scratch"), &opened, syncer::db::DB::kLevelDB);
  std::unique_ptr<syncer::db::DB> scratch(opened);
  syncer::Checksum checksum(scratch.get());
  syncer::LocalIndexes local_indexes(kUserId, proto::rollouts::RolloutState());
  syncer::Storage storage(scratch.get(), &checksum, &local_indexes, nullptr);
  leveldb::DB* raw_opened = nullptr;
  leveldb::DB::Open(*EngineOptions()->leveldb_options(), directory.Join("db"), &raw_opened);
  std::unique_ptr<leveldb::DB> db(raw_opened);
  {
    syncer::Changes changes(syncer::Changes::NETWORK);
    storage.WritePayload(MakePayload(1), &changes, syncer::Source::LISTEN);
  }
  for (leveldb::WriteBatch& batch : StoreBatches(&storage, 1)) db->Write(leveldb::WriteOptions(), &batch);
  int64_t sequence = 1;
  int64_t bytes = 0;
  std::vector<leveldb::WriteBatch> batches;
  for (auto _ : state) {
    state.PauseTiming();
    batches = StoreBatches(&storage, ++sequence);
    state.ResumeTiming();
    for (leveldb::WriteBatch& batch : batches) {
      if (!db->Write(leveldb::WriteOptions(), &batch).ok()) state.SkipWithError("a write failed");
    }
    state.PauseTiming();
    // The scratch store moves on with the raw one, so that the next batches
    // replace what this round wrote.
    for (leveldb::WriteBatch& batch : batches) {
      bytes += static_cast<int64_t>(batch.ApproximateSize());
      scratch->Write(syncer::db::WriteOptions(), &batch);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_RawLevelDBStoreBatchPerObject)->Unit(benchmark::kMillisecond);

// One prepared statement, reset after each use.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr); }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement& Text(int i, const std::string& text) {
    sqlite3_bind_text(statement_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Blob(int i, const std::string& blob) {
    sqlite3_bind_blob(statement_, i, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Int(int i, int64_t value) {
    sqlite3_bind_int64(statement_, i, value);
    return *this;
  }
  // Runs it to the end; the first row's first column, or -1.
  int64_t Run() {
    int64_t first = -1;
    int status;
    while ((status = sqlite3_step(statement_)) == SQLITE_ROW) {
      if (first < 0) first = sqlite3_column_int64(statement_, 0);
    }
    if (status != SQLITE_DONE) first = -2;
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    return first;
  }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

void BM_SQLiteWalTransactionPerObject(benchmark::State& state) {
  Directory directory("sqlite");
  sqlite3* db = nullptr;
  sqlite3_open(directory.Join("db.sqlite").c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL;"
               "PRAGMA synchronous=NORMAL;"
               "CREATE TABLE objects(id TEXT PRIMARY KEY, sequence INTEGER, data BLOB);"
               "CREATE TABLE list_entries(list TEXT, sort_key INTEGER, id TEXT, PRIMARY KEY(list, id));"
               "CREATE INDEX list_order ON list_entries(list, sort_key);"
               "CREATE TABLE object_checksums(id TEXT PRIMARY KEY, hash INTEGER, source INTEGER);"
               "CREATE TABLE root_checksums(root_id TEXT PRIMARY KEY, receipt BLOB, fresh INTEGER);",
               nullptr, nullptr, nullptr);
  {
    Statement begin(db, "BEGIN");
    Statement commit(db, "COMMIT");
    Statement read(db, "SELECT sequence FROM objects WHERE id = ?1");
    Statement put(db, "INSERT OR REPLACE INTO objects(id, sequence, data) VALUES(?1, ?2, ?3)");
    Statement unlist(db, "DELETE FROM list_entries WHERE list = ?1 AND id = ?2");
    Statement list(db, "INSERT OR REPLACE INTO list_entries(list, sort_key, id) VALUES(?1, ?2, ?3)");
    Statement checksum(db, "INSERT OR REPLACE INTO object_checksums(id, hash, source) VALUES(?1, ?2, 3)");
    Statement root(db,
                   "INSERT INTO root_checksums(root_id, fresh) VALUES(?1, 1) "
                   "ON CONFLICT(root_id) DO UPDATE SET fresh = 1");
    auto apply = [&](const syncer::Payload& payload) {
      int64_t bytes = 0;
      for (const syncer::Message& message : payload.messages()) {
        const std::string data = message.SerializeAsString();
        bytes += static_cast<int64_t>(data.size());
        begin.Run();
        const int64_t stored = read.Text(1, message.id()).Run();
        if (stored < message.sequence()) {
          const std::string list_name = "Message/" + message.thread_id();
          put.Text(1, message.id()).Int(2, message.sequence()).Blob(3, data).Run();
          unlist.Text(1, list_name).Text(2, message.id()).Run();
          list.Text(1, list_name).Int(2, message.created_usec()).Text(3, message.id()).Run();
          checksum.Text(1, message.id()).Int(2, static_cast<int64_t>(message.part_checksum())).Run();
          root.Text(1, message.root_id()).Run();
        }
        commit.Run();
      }
      return bytes;
    };
    int64_t sequence = 1;
    apply(MakePayload(sequence));
    int64_t bytes = 0;
    syncer::Payload payload;
    for (auto _ : state) {
      state.PauseTiming();
      payload = MakePayload(++sequence);
      state.ResumeTiming();
      bytes += apply(payload);
    }
    Statement check(db, "SELECT MIN(sequence) FROM objects");
    if (check.Run() != sequence) state.SkipWithError("the payload was not applied");
    state.SetItemsProcessed(state.iterations() * kObjects);
    state.SetBytesProcessed(bytes);
  }
  sqlite3_close(db);
}
BENCHMARK(BM_SQLiteWalTransactionPerObject)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
