// The object store's hot paths against their floor: the database wrapper's
// batch write and prefix scan against the same LevelDB calls made directly, on
// the same data in two databases opened alike; a type scan against a plain scan
// that parses each value; and the checksum upkeep of one object against the
// same reads and writes done by hand. Databases live in LevelDB's in-memory
// Env, so the disk's noise stays out of the comparison.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/helpers/memenv.h>
#include <leveldb/write_batch.h>

#include "syncer/core/store/checksum.h"
#include "syncer/core/store/db.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/types/message.h"

namespace {

constexpr int kBatches = 64;
constexpr int kPrefixes = 10;
constexpr int kPerPrefix = 10000;
constexpr int kValueSize = 200;

leveldb::Env* MemEnv() {
  static leveldb::Env* const env = leveldb::NewMemEnv(leveldb::Env::Default());
  return env;
}

// The engine's own open: create if missing, 20 files, bloom filter of 10.
class Databases {
 public:
  explicit Databases(const std::string& name) {
    options_.set_create_if_missing(true);
    options_.set_max_open_files(20);
    options_.set_bloom_filter_bits_per_key(10);
    options_.set_env(MemEnv());
    syncer::db::DB* wrapped = nullptr;
    syncer::db::DB::Open(options_, "/wrapped-" + name, &wrapped, syncer::db::DB::kLevelDB);
    wrapped_.reset(wrapped);
    leveldb::DB* raw = nullptr;
    leveldb::DB::Open(*options_.leveldb_options(), "/raw-" + name, &raw);
    raw_.reset(raw);
  }

  syncer::db::DB* wrapped() { return wrapped_.get(); }
  leveldb::DB* raw() { return raw_.get(); }

 private:
  syncer::db::Options options_;
  std::unique_ptr<syncer::db::DB> wrapped_;
  std::unique_ptr<leveldb::DB> raw_;
};

std::vector<leveldb::WriteBatch> MakeBatches(int entries) {
  std::vector<leveldb::WriteBatch> batches(kBatches);
  const std::string value(kValueSize, 'v');
  for (int b = 0; b < kBatches; ++b) {
    for (int e = 0; e < entries; ++e) {
      batches[b].Put("object/A/" + std::to_string(b) + "-" + std::to_string(e), value);
    }
  }
  return batches;
}

void BM_WriteBatchRaw(benchmark::State& state) {
  Databases databases("write-raw-" + std::to_string(state.range(0)));
  std::vector<leveldb::WriteBatch> batches = MakeBatches(state.range(0));
  const leveldb::WriteOptions options;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(databases.raw()->Write(options, &batches[i++ % kBatches]));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_WriteBatchWrapper(benchmark::State& state) {
  Databases databases("write-wrapped-" + std::to_string(state.range(0)));
  std::vector<leveldb::WriteBatch> batches = MakeBatches(state.range(0));
  const syncer::db::WriteOptions options;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(databases.wrapped()->Write(options, &batches[i++ % kBatches]));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Ten prefixes of 10,000 threads each, in both databases.
Databases* ScanDatabases() {
  static Databases* const databases = [] {
    auto* made = new Databases("scan");
    syncer::Thread thread;
    thread.set_sequence(12345);
    thread.set_url_slug(std::string(kValueSize, 's'));
    for (int p = 0; p < kPrefixes; ++p) {
      leveldb::WriteBatch batch;
      for (int i = 0; i < kPerPrefix; ++i) {
        char id[12];
        snprintf(id, sizeof(id), "%03dAA%06d", p, i);
        thread.set_id(id);
        // Type letters by prefix, so that one prefix is one type.
        const std::string key = std::string("object/") + static_cast<char>('A' + p) + "/" + id;
        batch.Put(key, thread.SerializeAsString());
      }
      made->wrapped()->Write(syncer::db::WriteOptions(), &batch);
      made->raw()->Write(leveldb::WriteOptions(), &batch);
    }
    // Both databases compact in the background; let them settle, so that
    // the two scans read tables of the same shape.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return made;
  }();
  return databases;
}

void BM_PrefixScanRaw(benchmark::State& state) {
  leveldb::DB* db = ScanDatabases()->raw();
  const std::string prefix = "object/C/";
  for (auto _ : state) {
    const leveldb::Snapshot* snapshot = db->GetSnapshot();
    leveldb::ReadOptions options;
    options.snapshot = snapshot;
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(options));
    size_t bytes = 0;
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) bytes += it->value().size();
    it.reset();
    db->ReleaseSnapshot(snapshot);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kPerPrefix);
}

void BM_PrefixScanWrapper(benchmark::State& state) {
  syncer::db::DB* db = ScanDatabases()->wrapped();
  const std::string prefix = "object/C/";
  for (auto _ : state) {
    const syncer::db::Snapshot* snapshot = db->GetSnapshot();
    syncer::db::ReadOptions options;
    options.set_snapshot(snapshot);
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(options));
    size_t bytes = 0;
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) bytes += it->value().size();
    it.reset();
    db->ReleaseSnapshot(snapshot);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kPerPrefix);
}

// The engine's one door to a snapshot and a prefix scan, over the wrapper.
void BM_PrefixScanSnapshotScan(benchmark::State& state) {
  syncer::db::DB* db = ScanDatabases()->wrapped();
  const std::string prefix = "object/C/";
  for (auto _ : state) {
    syncer::db::SnapshotScan scan(db);
    size_t bytes = 0;
    for (scan.Seek(prefix); scan.Valid(); scan.Next()) bytes += scan.value().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kPerPrefix);
}

// The floor of a type scan: the same scan parsing each value into one reused
// message.
void BM_TypeScanRawParse(benchmark::State& state) {
  leveldb::DB* db = ScanDatabases()->raw();
  const std::string prefix = "object/A/";
  syncer::Thread thread;
  for (auto _ : state) {
    const leveldb::Snapshot* snapshot = db->GetSnapshot();
    leveldb::ReadOptions options;
    options.snapshot = snapshot;
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(options));
    int64_t sum = 0;
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
      thread.Clear();
      thread.ParsePartialFromArray(it->value().data(), static_cast<int>(it->value().size()));
      sum += thread.sequence();
    }
    it.reset();
    db->ReleaseSnapshot(snapshot);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kPerPrefix);
}

void BM_TypeScanStorage(benchmark::State& state) {
  syncer::Storage storage(ScanDatabases()->wrapped(), nullptr, nullptr, nullptr);
  for (auto _ : state) {
    int64_t sum = 0;
    storage.ReadType(proto::id::THREAD, [&](const leveldb::Slice&, const google::protobuf::Message& message) {
      sum += static_cast<const syncer::Thread&>(message).sequence();
    });
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kPerPrefix);
}

// The floor of a walk over every stored object: the same scan of "object/"
// parsing each value into one reused message.
void BM_ObjectWalkRawParse(benchmark::State& state) {
  leveldb::DB* db = ScanDatabases()->raw();
  const std::string prefix = "object/";
  syncer::Thread thread;
  for (auto _ : state) {
    const leveldb::Snapshot* snapshot = db->GetSnapshot();
    leveldb::ReadOptions options;
    options.snapshot = snapshot;
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(options));
    int64_t sum = 0;
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
      thread.Clear();
      thread.ParsePartialFromArray(it->value().data(), static_cast<int>(it->value().size()));
      sum += thread.sequence();
    }
    it.reset();
    db->ReleaseSnapshot(snapshot);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kPrefixes * kPerPrefix);
}

// Every stored object with its behaviour object: ten type letters, of which
// three name no type with a class and are skipped.
void BM_ObjectWalkStorage(benchmark::State& state) {
  syncer::Storage storage(ScanDatabases()->wrapped(), nullptr, nullptr, nullptr);
  for (auto _ : state) {
    int64_t visited = 0;
    storage.ForEachObject(
        [&](const syncer::Type&, const leveldb::Slice&, const google::protobuf::Message&) { ++visited; }, "");
    benchmark::DoNotOptimize(visited);
  }
  state.SetItemsProcessed(state.iterations() * kPrefixes * kPerPrefix);
}

constexpr int kMessages = 1000;
const char kRootId[] = "abcAAAthrd1";

struct ChecksumFixture {
  ChecksumFixture() : databases("checksum"), checksum(databases.wrapped()) {
    syncer::ChecksumValue root;
    root.mutable_receipt()->set_version(3);
    root.mutable_receipt()->set_signature(0x1234);
    root.mutable_receipt()->mutable_receipt_data()->set_root_id(kRootId);
    databases.wrapped()->Put(syncer::db::WriteOptions(), syncer::RootChecksumKey(kRootId), root.SerializeAsString());
    for (int i = 0; i < kMessages; ++i) {
      syncer::Message message;
      char id[12];
      snprintf(id, sizeof(id), "abcADA%05d", i);
      message.set_id(id);
      message.set_root_id(kRootId);
      message.set_sequence(i + 1);
      message.set_part_checksum(0x9e3779b97f4a7c15ULL * (i + 1));
      messages.push_back(message);
    }
  }
  Databases databases;
  syncer::Checksum checksum;
  std::vector<syncer::Message> messages;
};

void BM_ChecksumUpdate(benchmark::State& state) {
  ChecksumFixture fixture;
  const syncer::types::Message type;
  leveldb::WriteBatch batch;
  size_t i = 0;
  for (auto _ : state) {
    if (i % kMessages == 0) batch.Clear();
    benchmark::DoNotOptimize(
        fixture.checksum.Update(&batch, type, fixture.messages[i++ % kMessages], syncer::Source::LISTEN));
  }
  state.SetItemsProcessed(state.iterations());
}

// The same records made by hand: one read of the root record and three puts.
void BM_ChecksumUpdateFloor(benchmark::State& state) {
  ChecksumFixture fixture;
  syncer::db::DB* db = fixture.databases.wrapped();
  leveldb::WriteBatch batch;
  size_t i = 0;
  for (auto _ : state) {
    if (i % kMessages == 0) batch.Clear();
    const syncer::Message& message = fixture.messages[i++ % kMessages];
    syncer::ChecksumValue object;
    object.set_hash(message.part_checksum());
    object.set_source(syncer::Source::LISTEN);
    batch.Put("checksum/object/" + message.id(), object.SerializeAsString());
    std::string stored;
    syncer::ChecksumValue root;
    if (db->Get(syncer::db::ReadOptions(), std::string("checksum/root/") + message.root_id(), &stored).ok()) {
      syncer::ChecksumValue old;
      old.ParseFromString(stored);
      *root.mutable_receipt() = old.receipt();
    }
    batch.Put("checksum/root/" + message.root_id(), root.SerializeAsString());
    batch.Put("checksum/fresh/" + message.root_id(), leveldb::Slice());
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_WriteBatchRaw)->Arg(100)->Arg(1000);
BENCHMARK(BM_WriteBatchWrapper)->Arg(100)->Arg(1000);
BENCHMARK(BM_PrefixScanRaw);
BENCHMARK(BM_PrefixScanWrapper);
BENCHMARK(BM_PrefixScanSnapshotScan);
BENCHMARK(BM_TypeScanRawParse);
BENCHMARK(BM_TypeScanStorage);
BENCHMARK(BM_ObjectWalkRawParse);
BENCHMARK(BM_ObjectWalkStorage);
BENCHMARK(BM_ChecksumUpdateFloor);
BENCHMARK(BM_ChecksumUpdate);

BENCHMARK_MAIN();
