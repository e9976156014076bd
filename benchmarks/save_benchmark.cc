// The store's roads of local edits against their floors, on databases in
// LevelDB's in-memory Env opened alike (but for the last pair):
//
// - saving 10,000 small edits (sections whose text changed) through
//   Storage::SaveObjects in lists of 100, against writing the very batches the
//   store committed, copied once, straight into LevelDB, and against the same
//   batches after a get and parse of each edit's stored copy, the read the
//   store must make to replace it;
// - claiming 10,000 dirty sections for upload against a raw scan of the
//   dirty markers with a get of each object, and against the same scan that
//   also does the claim's rewrite by hand (parse, move the dirty list to
//   pending, serialise, one batch);
// - the same saves on the disk, each list made durable as a handler call
//   makes it, against the floor's batches in synced LevelDB writes, and both
//   without the sync.
//
// After the console table, each engine figure is printed over its floor.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/helpers/memenv.h>
#include <leveldb/write_batch.h>

#include "benchmarks/ratios.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/checksum.h"
#include "syncer/core/store/db.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/local_indexes.h"
#include "syncer/core/store/network_delegate.h"
#include "syncer/core/store/presence.h"
#include "syncer/core/store/storage.h"

namespace {

using PbMessage = google::protobuf::Message;

constexpr int kEdits = 10000;
constexpr int kPerSave = 100;
constexpr char kUserId[] = "abcAEAself1";
constexpr char kThreadId[] = "abcAAAthrd1";
constexpr char kDocumentId[] = "abcABAdocum";

leveldb::Env* MemEnv() {
  static leveldb::Env* const env = leveldb::NewMemEnv(leveldb::Env::Default());
  return env;
}

// The sync engine as the store sees it; scheduling costs it nothing here.
class QuietDelegate : public syncer::NetworkDelegate {
 public:
  void ScheduleSavePayloads(double) override {}
  void FetchParcels() override {}
  void ProcessPendingParcels() override {}
  void RecordMetric(const std::string&, const std::map<std::string, std::string>&) override {}
  void RecordMetric(const std::string&) override {}
};

// A store over its database with the database's services, beside a raw
// LevelDB database opened with the same options; in memory, or on the disk
// in folders of their own that go with them.
class Stores {
 public:
  explicit Stores(const std::string& name, bool on_disk = false)
      : folder_(on_disk ? (std::filesystem::temp_directory_path() /
                           ("save-benchmark-" + std::to_string(getpid()) + "-" + name))
                              .string()
                        : "") {
    options_.set_create_if_missing(true);
    options_.set_max_open_files(20);
    options_.set_bloom_filter_bits_per_key(10);
    if (!on_disk) options_.set_env(MemEnv());
    if (on_disk) std::filesystem::create_directories(folder_);
    syncer::db::DB* wrapped = nullptr;
    syncer::db::DB::Open(options_, folder_ + "/store-" + name, &wrapped, syncer::db::DB::kLevelDB);
    wrapped_.reset(wrapped);
    leveldb::DB* raw = nullptr;
    leveldb::DB::Open(*options_.leveldb_options(), folder_ + "/raw-" + name, &raw);
    raw_.reset(raw);
    checksum_ = std::make_unique<syncer::Checksum>(wrapped_.get());
    local_indexes_ = std::make_unique<syncer::LocalIndexes>(kUserId, proto::rollouts::RolloutState());
    presence_ = std::make_unique<syncer::Presence>(kUserId);
    storage_ =
        std::make_unique<syncer::Storage>(wrapped_.get(), checksum_.get(), local_indexes_.get(), presence_.get());
    storage_->set_network_delegate(&delegate_);
  }

  ~Stores() {
    storage_.reset();
    raw_.reset();
    wrapped_.reset();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  syncer::Storage* storage() { return storage_.get(); }
  syncer::db::DB* wrapped() { return wrapped_.get(); }
  leveldb::DB* raw() { return raw_.get(); }

 private:
  const std::string folder_;  // empty in memory
  syncer::db::Options options_;
  std::unique_ptr<syncer::db::DB> wrapped_;
  std::unique_ptr<leveldb::DB> raw_;
  std::unique_ptr<syncer::Checksum> checksum_;
  std::unique_ptr<syncer::LocalIndexes> local_indexes_;
  std::unique_ptr<syncer::Presence> presence_;
  QuietDelegate delegate_;
  std::unique_ptr<syncer::Storage> storage_;
};

// A section of the document after its text was typed into: dirty in the
// content field.
syncer::Section MakeEdit(int i, int round) {
  syncer::Section section;
  char id[12];
  snprintf(id, sizeof(id), "abcACA%05d", i);
  section.set_id(id);
  section.set_sequence(1000 + i);
  section.set_thread_id(kThreadId);
  section.set_document_id(kDocumentId);
  section.set_root_id(kThreadId);
  section.set_position("p" + std::to_string(100000 + i));
  section.mutable_content()->mutable_text()->set_text("The quick brown fox jumps over the lazy dog, round " +
                                                      std::to_string(round));
  section.set_merged_state(syncer::MergedState::LOCAL);
  section.set_updated_usec(1700000000000000 + round);
  section.add_dirty(12);
  return section;
}

std::vector<syncer::Section> MakeEdits(int round) {
  std::vector<syncer::Section> edits;
  edits.reserve(kEdits);
  for (int i = 0; i < kEdits; ++i) edits.push_back(MakeEdit(i, round));
  return edits;
}

std::vector<std::vector<const PbMessage*>> Lists(const std::vector<syncer::Section>& edits) {
  std::vector<std::vector<const PbMessage*>> lists(kEdits / kPerSave);
  for (int i = 0; i < kEdits; ++i) lists[i / kPerSave].push_back(&edits[i]);
  return lists;
}

// ---- saving

void BM_SaveObjects(benchmark::State& state) {
  Stores stores("save");
  const std::vector<syncer::Section> edits = MakeEdits(0);
  const std::vector<std::vector<const PbMessage*>> lists = Lists(edits);
  // Every timed save replaces a stored copy, as an edit does.
  for (const auto& list : lists) stores.storage()->SaveObjects(list, nullptr);
  for (auto _ : state) {
    for (const auto& list : lists) {
      syncer::Changes changes(syncer::Changes::LOCAL);
      benchmark::DoNotOptimize(stores.storage()->SaveObjects(list, &changes));
    }
  }
  state.SetItemsProcessed(state.iterations() * kEdits);
}

// The floor: the batches the store committed for the same edits, taken from
// one pass over a scratch store, written as they are.
void BM_SaveObjectsRawBatches(benchmark::State& state) {
  Stores stores("save-raw");
  const std::vector<syncer::Section> edits = MakeEdits(0);
  const std::vector<std::vector<const PbMessage*>> lists = Lists(edits);
  for (const auto& list : lists) stores.storage()->SaveObjects(list, nullptr);
  std::vector<leveldb::WriteBatch> batches(lists.size());
  size_t bytes = 0;
  for (size_t i = 0; i < lists.size(); ++i) {
    stores.storage()->DoSaveObjects(lists[i], {}, &batches[i], nullptr);
    bytes += batches[i].ApproximateSize();
  }
  for (auto& batch : batches) stores.raw()->Write(leveldb::WriteOptions(), &batch);
  const leveldb::WriteOptions options;
  for (auto _ : state) {
    for (auto& batch : batches) benchmark::DoNotOptimize(stores.raw()->Write(options, &batch));
  }
  state.SetItemsProcessed(state.iterations() * kEdits);
  state.counters["batch_bytes_per_edit"] = static_cast<double>(bytes) / kEdits;
}

// The floor with the reads the store cannot leave out: each edit's stored
// copy, which the save replaces, looked up and parsed before the batches are
// written. The first floor stays beside it, without them.
void BM_SaveObjectsRawBatchesAndReads(benchmark::State& state) {
  Stores stores("save-raw-reads");
  const std::vector<syncer::Section> edits = MakeEdits(0);
  const std::vector<std::vector<const PbMessage*>> lists = Lists(edits);
  for (const auto& list : lists) stores.storage()->SaveObjects(list, nullptr);
  std::vector<leveldb::WriteBatch> batches(lists.size());
  for (size_t i = 0; i < lists.size(); ++i) stores.storage()->DoSaveObjects(lists[i], {}, &batches[i], nullptr);
  for (auto& batch : batches) stores.raw()->Write(leveldb::WriteOptions(), &batch);
  std::vector<std::string> keys;
  keys.reserve(edits.size());
  for (const syncer::Section& edit : edits) keys.push_back(syncer::ObjectKey(edit.id()));
  const leveldb::WriteOptions options;
  const leveldb::ReadOptions read_options;
  std::string value;
  syncer::Section stored;
  for (auto _ : state) {
    for (size_t i = 0; i < batches.size(); ++i) {
      for (size_t e = i * kPerSave; e < (i + 1) * kPerSave; ++e) {
        if (!stores.raw()->Get(read_options, keys[e], &value).ok() || !stored.ParseFromString(value)) {
          state.SkipWithError("a stored copy did not read back");
        }
      }
      benchmark::DoNotOptimize(stores.raw()->Write(options, &batches[i]));
    }
  }
  state.SetItemsProcessed(state.iterations() * kEdits);
}

// ---- saving on the disk, durably
//
// The same saves into a database on the disk, each list made durable before
// the next as a handler call makes its save (Storage::MakeDurable after it),
// against the floor's same batches written by LevelDB with synced writes on
// the same disk; and both without the sync, for what it costs.

void SaveOnDisk(benchmark::State& state, bool sync) {
  Stores stores(sync ? "save-disk-synced" : "save-disk", true);
  const std::vector<syncer::Section> edits = MakeEdits(0);
  const std::vector<std::vector<const PbMessage*>> lists = Lists(edits);
  for (const auto& list : lists) stores.storage()->SaveObjects(list, nullptr);
  for (auto _ : state) {
    for (const auto& list : lists) {
      syncer::Changes changes(syncer::Changes::LOCAL);
      if (!stores.storage()->SaveObjects(list, &changes) || (sync && !stores.storage()->MakeDurable(&changes))) {
        state.SkipWithError("a save failed");
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kEdits);
}
void BM_SaveObjectsOnDisk_Synced(benchmark::State& state) { SaveOnDisk(state, true); }
void BM_SaveObjectsOnDisk_Unsynced(benchmark::State& state) { SaveOnDisk(state, false); }

void FloorOnDisk(benchmark::State& state, bool sync) {
  Stores stores(sync ? "save-disk-raw-synced" : "save-disk-raw", true);
  const std::vector<syncer::Section> edits = MakeEdits(0);
  const std::vector<std::vector<const PbMessage*>> lists = Lists(edits);
  for (const auto& list : lists) stores.storage()->SaveObjects(list, nullptr);
  std::vector<leveldb::WriteBatch> batches(lists.size());
  for (size_t i = 0; i < lists.size(); ++i) stores.storage()->DoSaveObjects(lists[i], {}, &batches[i], nullptr);
  for (auto& batch : batches) stores.raw()->Write(leveldb::WriteOptions(), &batch);
  leveldb::WriteOptions options;
  options.sync = sync;
  for (auto _ : state) {
    for (auto& batch : batches) {
      if (!stores.raw()->Write(options, &batch).ok()) state.SkipWithError("a write failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kEdits);
}
void BM_SaveObjectsRawBatchesOnDisk_Synced(benchmark::State& state) { FloorOnDisk(state, true); }
void BM_SaveObjectsRawBatchesOnDisk_Unsynced(benchmark::State& state) { FloorOnDisk(state, false); }

// ---- claiming

// Both databases hold the 10,000 edits with their markers, claimed once, so
// that every timed claim sends them again (pending, no reply yet) and
// rewrites them alike.
Stores* ClaimStores() {
  static Stores* const stores = [] {
    auto* made = new Stores("claim");
    const std::vector<syncer::Section> edits = MakeEdits(0);
    for (const auto& list : Lists(edits)) made->storage()->SaveObjects(list, nullptr);
    leveldb::WriteBatch batch;
    for (const syncer::Section& edit : edits) {
      batch.Put(syncer::ObjectKey(edit.id()), edit.SerializeAsString());
      batch.Put(syncer::DirtyKey(edit.id()), leveldb::Slice());
    }
    made->raw()->Write(leveldb::WriteOptions(), &batch);
    syncer::Payload payload;
    std::string client_id;
    int64_t sequence = 0;
    made->storage()->ClaimDirtyObjects(&payload, &client_id, &sequence, nullptr);
    return made;
  }();
  return stores;
}

void BM_ClaimDirtyObjects(benchmark::State& state) {
  syncer::Storage* storage = ClaimStores()->storage();
  for (auto _ : state) {
    syncer::Payload payload;
    std::string client_id;
    int64_t sequence = 0;
    syncer::Changes changes(syncer::Changes::LOCAL);
    benchmark::DoNotOptimize(storage->ClaimDirtyObjects(&payload, &client_id, &sequence, &changes));
    if (payload.sections_size() != kEdits) state.SkipWithError("the claim did not send every edit");
  }
  state.SetItemsProcessed(state.iterations() * kEdits);
}

// The floor the goal is set against: the dirty markers scanned over a
// snapshot and each object read.
void BM_ClaimFloorScanAndGets(benchmark::State& state) {
  leveldb::DB* db = ClaimStores()->raw();
  const std::string prefix = syncer::kDirtyPrefix;
  for (auto _ : state) {
    const leveldb::Snapshot* snapshot = db->GetSnapshot();
    leveldb::ReadOptions options;
    options.snapshot = snapshot;
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(options));
    size_t bytes = 0;
    std::string value;
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
      leveldb::Slice id = it->key();
      id.remove_prefix(prefix.size());
      db->Get(options, syncer::ObjectKey(id), &value);
      bytes += value.size();
    }
    it.reset();
    db->ReleaseSnapshot(snapshot);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kEdits);
}

// The same scan and gets with the claim's work done by hand in generated
// code: each object parsed into the upload, its lists moved in a copy that is
// serialised into one batch, and the batch written.
void BM_ClaimFloorByHand(benchmark::State& state) {
  leveldb::DB* db = ClaimStores()->raw();
  const std::string prefix = syncer::kDirtyPrefix;
  for (auto _ : state) {
    syncer::Payload payload;
    leveldb::WriteBatch batch;
    const leveldb::Snapshot* snapshot = db->GetSnapshot();
    leveldb::ReadOptions options;
    options.snapshot = snapshot;
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(options));
    std::string value;
    syncer::Section stored;
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
      leveldb::Slice id = it->key();
      id.remove_prefix(prefix.size());
      const std::string key = syncer::ObjectKey(id);
      if (!db->Get(options, key, &value).ok()) continue;
      syncer::Section* sent = payload.add_sections();
      sent->ParseFromString(value);
      stored = *sent;
      for (int field : stored.dirty()) {
        if (std::find(stored.pending().begin(), stored.pending().end(), field) == stored.pending().end()) {
          stored.add_pending(field);
        }
      }
      stored.clear_dirty();
      batch.Put(key, stored.SerializeAsString());
    }
    it.reset();
    db->ReleaseSnapshot(snapshot);
    db->Write(leveldb::WriteOptions(), &batch);
    benchmark::DoNotOptimize(payload.sections_size());
  }
  state.SetItemsProcessed(state.iterations() * kEdits);
}

}  // namespace

BENCHMARK(BM_SaveObjects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveObjectsRawBatches)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveObjectsRawBatchesAndReads)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveObjectsOnDisk_Synced)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveObjectsRawBatchesOnDisk_Synced)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveObjectsOnDisk_Unsynced)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveObjectsRawBatchesOnDisk_Unsynced)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClaimDirtyObjects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClaimFloorScanAndGets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClaimFloorByHand)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  return syncer::benchmarks::RunWithRatios(argc, argv, [](const syncer::benchmarks::Figures& figures) {
    figures.PrintRatio("BM_SaveObjects", "BM_SaveObjectsRawBatches");
    figures.PrintRatio("BM_SaveObjects", "BM_SaveObjectsRawBatchesAndReads");
    figures.PrintRatio("BM_SaveObjectsOnDisk_Synced", "BM_SaveObjectsRawBatchesOnDisk_Synced");
    figures.PrintRatio("BM_SaveObjectsOnDisk_Unsynced", "BM_SaveObjectsRawBatchesOnDisk_Unsynced");
    figures.PrintRatio("BM_SaveObjectsOnDisk_Synced", "BM_SaveObjectsOnDisk_Unsynced");
    figures.PrintRatio("BM_SaveObjectsRawBatchesOnDisk_Synced", "BM_SaveObjectsRawBatchesOnDisk_Unsynced");
    figures.PrintRatio("BM_ClaimDirtyObjects", "BM_ClaimFloorScanAndGets");
    figures.PrintRatio("BM_ClaimDirtyObjects", "BM_ClaimFloorByHand");
    std::printf("load average: %.2f\n", syncer::benchmarks::LoadAverage());
  });
}
