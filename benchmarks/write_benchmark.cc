// Writing objects through the store against its floor: 10,000 threads with
// five messages each, in write passes of 100 objects, through
// Storage::WriteObject with all its upkeep (index entries, checksums, the
// in-memory lists and the autocomplete index, the change record), against
// raw LevelDB writes of the same serialised objects under the same keys in
// batches of the same size; a second floor also makes, before each batch, the
// reads a pass must make. Both sides write into a fresh database of LevelDB's
// in-memory Env opened alike, so the disk's noise stays out; a last group
// writes on the disk, for what syncing the logs LevelDB closes costs.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/helpers/memenv.h>
#include <leveldb/write_batch.h>

#include "benchmarks/ratios.h"
#include "rollouts.pb.h"
#include "syncer.pb.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/checksum.h"
#include "syncer/core/store/db.h"
#include "syncer/core/store/durable_env.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/local_indexes.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/type.h"
#include "syncer/core/store/write_pass.h"

namespace {

constexpr int kThreads = 10000;
constexpr int kMessagesPerThread = 5;
constexpr int kPassSize = 100;
constexpr char kUserId[] = "usrAEA00001";

leveldb::Env* MemEnv() {
  static leveldb::Env* const env = leveldb::NewMemEnv(leveldb::Env::Default());
  return env;
}

// The engine's own open: create if missing, 20 files, bloom filter of 10.
const syncer::db::Options& EngineOptions() {
  static syncer::db::Options* const options = [] {
    auto* made = new syncer::db::Options;
    made->set_create_if_missing(true);
    made->set_max_open_files(20);
    made->set_bloom_filter_bits_per_key(10);
    made->set_env(MemEnv());
    return made;
  }();
  return *options;
}

std::string Id(const char* prefix, char letter, int n) {
  char id[12];
  snprintf(id, sizeof(id), "%sA%c%06d", prefix, letter, n);
  return id;
}

// The objects in the order a server payload brings them: each thread, then
// its messages. `version` makes every object a newer copy of the last.
std::vector<std::unique_ptr<google::protobuf::Message>> MakeObjects(int version) {
  std::vector<std::unique_ptr<google::protobuf::Message>> objects;
  objects.reserve(kThreads * (1 + kMessagesPerThread));
  int message_number = 0;
  for (int t = 0; t < kThreads; ++t) {
    auto thread = std::make_unique<syncer::Thread>();
    thread->set_id(Id("thr", 'A', t));
    thread->set_sequence(version);
    thread->set_part_checksum(1000 + t);
    thread->mutable_inbox_record()->set_effective_title("Project notes " + std::to_string(t) + " for review");
    thread->set_inbox_position(1000000 + t * 10 + version);
    thread->set_created_usec(500000 + t);
    thread->set_updated_usec(900000 + t * 10 + version);
    thread->set_author_id(t % 3 == 0 ? kUserId : "usrAEA00002");
    thread->set_thread_class(t % 4 == 0 ? proto::threads::ThreadEnum::GROUP_CHAT
                                        : proto::threads::ThreadEnum::DOCUMENT);
    thread->set_unread_count(t % 2);
    thread->set_member_id(Id("mem", 'F', t));
    thread->set_starred(t % 5 == 0);
    proto::threads::WorkgroupEntity* entity = thread->add_workgroup_entities();
    entity->set_workgroup_id(Id("wgp", 'R', t % 20));
    entity->set_self_is_member(true);
    const std::string thread_id = thread->id();
    objects.push_back(std::move(thread));
    for (int m = 0; m < kMessagesPerThread; ++m, ++message_number) {
      auto message = std::make_unique<syncer::Message>();
      message->set_id(Id("msg", 'D', message_number));
      message->set_sequence(version);
      message->set_part_checksum(2000 + message_number);
      message->set_thread_id(thread_id);
      message->set_root_id(thread_id);
      message->set_author_id("usrAEA00002");
      message->set_created_usec(600000 + message_number * 10 + version);
      message->set_sent_sequence(m + 1);
      message->set_text("A message of about the length people write in a chat, number " +
                        std::to_string(message_number));
      if (m == kMessagesPerThread - 1) {
        // The last one replies to the first.
        message->mutable_annotation()->set_id(Id("msg", 'D', message_number - m));
        message->mutable_annotation()->set_is_last_for_annotation(true);
      }
      objects.push_back(std::move(message));
    }
  }
  return objects;
}

const std::vector<std::unique_ptr<google::protobuf::Message>>& Objects(int version) {
  static const auto* const first = new std::vector<std::unique_ptr<google::protobuf::Message>>(MakeObjects(1));
  static const auto* const second = new std::vector<std::unique_ptr<google::protobuf::Message>>(MakeObjects(2));
  return version == 1 ? *first : *second;
}

// What a store's pass does, cumulatively, to show where the time goes: the
// object and its index entries and dirty marker; reading the stored copy it
// replaces; the checksum records; the in-memory lists and the autocomplete
// index; the change record. kAll is the engine's own pass.
enum Parts { kIndexes = 0, kReads = 1, kChecksums = 2, kLocalIndexes = 3, kAll = 4 };

// The engine's open on the disk.
const syncer::db::Options& DiskOptions() {
  static syncer::db::Options* const options = [] {
    auto* made = new syncer::db::Options;
    made->set_create_if_missing(true);
    made->set_max_open_files(20);
    made->set_bloom_filter_bits_per_key(10);
    return made;
  }();
  return *options;
}

// A folder on the disk for a database of the run.
std::string DiskPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("write-benchmark-" + std::to_string(getpid()) + "-" + name))
      .string();
}

// A store with its services over a fresh database, as the engine opens one:
// in LevelDB's in-memory Env, or on the disk.
class Store {
 public:
  explicit Store(const std::string& name, int parts = kAll, bool on_disk = false)
      : name_(on_disk ? DiskPath(name) : "/write-" + name),
        parts_(parts),
        options_(on_disk ? DiskOptions() : EngineOptions()) {
    syncer::db::DB* db = nullptr;
    syncer::db::DB::Open(options_, name_, &db, syncer::db::DB::kLevelDB);
    db_.reset(db);
    if (parts_ >= kChecksums) checksum_ = std::make_unique<syncer::Checksum>(db_.get());
    if (parts_ >= kLocalIndexes) {
      local_indexes_ = std::make_unique<syncer::LocalIndexes>(kUserId, proto::rollouts::RolloutState());
    }
    storage_ = std::make_unique<syncer::Storage>(db_.get(), checksum_.get(), local_indexes_.get(), nullptr);
  }
  ~Store() {
    storage_.reset();
    db_.reset();
    syncer::db::DestroyDB(name_, options_);
  }

  // The objects in passes of kPassSize, each object replacing the copy stored
  // under its id, as the store's writers do.
  // With `batches`, a copy of every batch goes there before its commit.
  void WriteAll(const std::vector<std::unique_ptr<google::protobuf::Message>>& objects,
                std::vector<leveldb::WriteBatch>* batches = nullptr) {
    for (size_t begin = 0; begin < objects.size(); begin += kPassSize) {
      syncer::Changes record(syncer::Changes::NETWORK);
      syncer::Changes* changes = parts_ >= kAll ? &record : nullptr;
      std::set<proto::id::Type> types;
      {
        syncer::WritePass pass(storage_.get());
        for (size_t i = begin; i < objects.size() && i < begin + kPassSize; ++i) {
          const google::protobuf::Message& object = *objects[i];
          const syncer::Type& type = syncer::Type::Of(
              object.GetDescriptor() == syncer::Thread::descriptor() ? proto::id::THREAD : proto::id::MESSAGE);
          // Without the read, nothing tells what a stored copy left.
          bool read = false;
          const google::protobuf::Message* replaced = nullptr;
          if (parts_ >= kReads) {
            // As the store's writers do, one message per class is read into.
            std::unique_ptr<google::protobuf::Message>& existing =
                type.type() == proto::id::THREAD ? stored_thread_ : stored_message_;
            if (existing) {
              existing->Clear();
            } else {
              existing.reset(object.New());
            }
            bool unparsed = false;
            if (storage_->Read(type.id(object), existing.get(), false, &unparsed)) {
              storage_->OverwriteExisting(type, object, *existing, pass.batch(), changes);
              replaced = existing.get();
            }
            read = !unparsed;
          }
          if (read) {
            storage_->WriteObjectAfterRead(type, object, replaced, pass.batch(), changes, syncer::Source::LISTEN);
          } else {
            storage_->WriteObject(type, object, pass.batch(), changes, syncer::Source::LISTEN);
          }
          types.insert(type.type());
        }
        storage_->DeleteDereferencedParcels(pass.batch());
        if (batches) batches->push_back(*pass.batch());
        pass.Commit(changes);
      }
      storage_->RefreshLocalIndexes(types, changes);
      benchmark::DoNotOptimize(record.empty(false));
    }
  }

 private:
  const std::string name_;
  const int parts_;
  const syncer::db::Options& options_;
  std::unique_ptr<syncer::db::DB> db_;
  std::unique_ptr<syncer::Checksum> checksum_;
  std::unique_ptr<syncer::LocalIndexes> local_indexes_;
  std::unique_ptr<syncer::Storage> storage_;
  // The stored copies read, one message per class.
  std::unique_ptr<google::protobuf::Message> stored_thread_;
  std::unique_ptr<google::protobuf::Message> stored_message_;
};

int64_t ObjectCount() { return kThreads * (1 + kMessagesPerThread); }

// The floor: the same keys and serialised objects, the same batch sizes,
// written by LevelDB alone.
void BM_RawLevelDB(benchmark::State& state) {
  const auto& objects = Objects(1);
  std::vector<std::pair<std::string, std::string>> records;
  for (const auto& object : objects) {
    records.emplace_back(syncer::ObjectKey(syncer::Type::Get(*object)->id(*object)),
                         object->SerializePartialAsString());
  }
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = "/raw-" + std::to_string(run++);
    leveldb::DB* raw = nullptr;
    leveldb::DB::Open(*EngineOptions().leveldb_options(), name, &raw);
    state.ResumeTiming();
    for (size_t begin = 0; begin < records.size(); begin += kPassSize) {
      leveldb::WriteBatch batch;
      for (size_t i = begin; i < records.size() && i < begin + kPassSize; ++i) {
        batch.Put(records[i].first, records[i].second);
      }
      raw->Write(leveldb::WriteOptions(), &batch);
    }
    state.PauseTiming();
    delete raw;
    leveldb::DestroyDB(name, *EngineOptions().leveldb_options());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * ObjectCount());
}
BENCHMARK(BM_RawLevelDB)->Unit(benchmark::kMillisecond);

// The floor again, serialising each object in the pass as WriteObject does.
void BM_RawLevelDBSerialising(benchmark::State& state) {
  const auto& objects = Objects(1);
  std::vector<std::string> keys;
  for (const auto& object : objects) keys.push_back(syncer::ObjectKey(syncer::Type::Get(*object)->id(*object)));
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = "/raw-serialising-" + std::to_string(run++);
    leveldb::DB* raw = nullptr;
    leveldb::DB::Open(*EngineOptions().leveldb_options(), name, &raw);
    state.ResumeTiming();
    for (size_t begin = 0; begin < objects.size(); begin += kPassSize) {
      leveldb::WriteBatch batch;
      for (size_t i = begin; i < objects.size() && i < begin + kPassSize; ++i) {
        batch.Put(keys[i], objects[i]->SerializePartialAsString());
      }
      raw->Write(leveldb::WriteOptions(), &batch);
    }
    state.PauseTiming();
    delete raw;
    leveldb::DestroyDB(name, *EngineOptions().leveldb_options());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * ObjectCount());
}
BENCHMARK(BM_RawLevelDBSerialising)->Unit(benchmark::kMillisecond);

// The records the engine's passes commit for the same objects (the objects
// with their index entries, dirty markers and checksum records), written by
// LevelDB alone in the same batches: what the engine adds beyond the
// database's own work on them.
void BM_RawLevelDBSameRecords(benchmark::State& state) {
  std::vector<leveldb::WriteBatch> batches;
  Store("capture").WriteAll(Objects(1), &batches);
  size_t records = 0;
  for (const leveldb::WriteBatch& batch : batches) records += batch.ApproximateSize();
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = "/raw-same-" + std::to_string(run++);
    leveldb::DB* raw = nullptr;
    leveldb::DB::Open(*EngineOptions().leveldb_options(), name, &raw);
    state.ResumeTiming();
    for (leveldb::WriteBatch& batch : batches) raw->Write(leveldb::WriteOptions(), &batch);
    state.PauseTiming();
    delete raw;
    leveldb::DestroyDB(name, *EngineOptions().leveldb_options());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * ObjectCount());
  state.counters["batch_bytes"] = static_cast<double>(records);
}
BENCHMARK(BM_RawLevelDBSameRecords)->Unit(benchmark::kMillisecond);

// The floor with the reads a pass cannot leave out, before each batch is
// written: the stored copy of every object it writes (the one it replaces),
// the root checksum record of every root it writes into, and the signed-in
// user's membership of every thread, each looked up once per pass and parsed
// when found. The first floor stays beside it, without them.
void BM_RawLevelDBSameRecordsAndReads(benchmark::State& state) {
  const auto& objects = Objects(1);
  std::vector<leveldb::WriteBatch> batches;
  Store("capture-reads").WriteAll(objects, &batches);
  // By pass: the keys read, each with a message of what it holds.
  struct Read {
    std::string key;
    std::unique_ptr<google::protobuf::Message> into;
  };
  std::vector<std::vector<Read>> reads(batches.size());
  for (size_t begin = 0, pass = 0; begin < objects.size(); begin += kPassSize, ++pass) {
    std::set<std::string> roots;
    std::set<std::string> memberships;
    for (size_t i = begin; i < objects.size() && i < begin + kPassSize; ++i) {
      const google::protobuf::Message& object = *objects[i];
      const syncer::Type& type = syncer::Type::Of(
          object.GetDescriptor() == syncer::Thread::descriptor() ? proto::id::THREAD : proto::id::MESSAGE);
      reads[pass].push_back(
          {syncer::ObjectKey(type.id(object)), std::unique_ptr<google::protobuf::Message>(object.New())});
      if (roots.insert(type.root_id(object)).second) {
        reads[pass].push_back(
            {syncer::RootChecksumKey(type.root_id(object)), std::make_unique<syncer::ChecksumValue>()});
      }
      const auto* thread = dynamic_cast<const syncer::Thread*>(&object);
      if (thread && !thread->member_id().empty() && memberships.insert(thread->member_id()).second) {
        reads[pass].push_back({syncer::ObjectKey(thread->member_id()), std::make_unique<syncer::ThreadMember>()});
      }
    }
  }
  size_t read_count = 0;
  for (const auto& pass : reads) read_count += pass.size();
  int run = 0;
  std::string value;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = "/raw-same-reads-" + std::to_string(run++);
    leveldb::DB* raw = nullptr;
    leveldb::DB::Open(*EngineOptions().leveldb_options(), name, &raw);
    state.ResumeTiming();
    for (size_t pass = 0; pass < batches.size(); ++pass) {
      for (Read& read : reads[pass]) {
        if (raw->Get(leveldb::ReadOptions(), read.key, &value).ok()) {
          read.into->Clear();
          benchmark::DoNotOptimize(read.into->ParseFromString(value));
        }
      }
      raw->Write(leveldb::WriteOptions(), &batches[pass]);
    }
    state.PauseTiming();
    delete raw;
    leveldb::DestroyDB(name, *EngineOptions().leveldb_options());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * ObjectCount());
  state.counters["reads"] = static_cast<double>(read_count);
}
BENCHMARK(BM_RawLevelDBSameRecordsAndReads)->Unit(benchmark::kMillisecond);

// Every object new to the store; the argument is how much of a pass runs
// (Parts), kAll being the engine's own.
void BM_WriteObjectNew(benchmark::State& state) {
  const auto& objects = Objects(1);
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<Store>("new-" + std::to_string(run++), static_cast<int>(state.range(0)));
    state.ResumeTiming();
    store->WriteAll(objects);
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * ObjectCount());
}
BENCHMARK(BM_WriteObjectNew)->DenseRange(kIndexes, kAll)->ArgName("parts")->Unit(benchmark::kMillisecond);

// Every object replacing an older stored copy: each pass also reads the
// stored copies and takes their entries away.
void BM_WriteObjectReplace(benchmark::State& state) {
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<Store>("replace-" + std::to_string(run++));
    store->WriteAll(Objects(1));
    state.ResumeTiming();
    store->WriteAll(Objects(2));
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * ObjectCount());
}
BENCHMARK(BM_WriteObjectReplace)->Unit(benchmark::kMillisecond);

// ---- On the disk
//
// Server data is written unsynced, but the engine's databases run on a
// DurableEnv, which syncs each write-ahead log LevelDB closes when its
// memtable fills (and a new log's folder): what that costs the write of a
// first sync. The engine's pass on the disk, against the floor's same
// records written by LevelDB alone on the same disk, on its own Env and on a
// DurableEnv.

void BM_WriteObjectNewOnDisk(benchmark::State& state) {
  const auto& objects = Objects(1);
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<Store>("new-" + std::to_string(run++), kAll, true);
    state.ResumeTiming();
    store->WriteAll(objects);
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * ObjectCount());
}
BENCHMARK(BM_WriteObjectNewOnDisk)->Unit(benchmark::kMillisecond);

void RawSameRecordsOnDisk(benchmark::State& state, bool durable) {
  std::vector<leveldb::WriteBatch> batches;
  Store("capture-disk").WriteAll(Objects(1), &batches);
  leveldb::Options options = *DiskOptions().leveldb_options();
  syncer::db::DurableEnv durable_env(leveldb::Env::Default());
  if (durable) options.env = &durable_env;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = DiskPath("raw-same-" + std::to_string(run++));
    leveldb::DB* raw = nullptr;
    leveldb::DB::Open(options, name, &raw);
    state.ResumeTiming();
    for (leveldb::WriteBatch& batch : batches) raw->Write(leveldb::WriteOptions(), &batch);
    state.PauseTiming();
    delete raw;
    leveldb::DestroyDB(name, options);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * ObjectCount());
}
void BM_RawLevelDBSameRecordsOnDisk(benchmark::State& state) { RawSameRecordsOnDisk(state, false); }
void BM_RawLevelDBSameRecordsOnDiskDurable(benchmark::State& state) { RawSameRecordsOnDisk(state, true); }
BENCHMARK(BM_RawLevelDBSameRecordsOnDisk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawLevelDBSameRecordsOnDiskDurable)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return syncer::benchmarks::RunWithRatios(argc, argv, [](const syncer::benchmarks::Figures& figures) {
    figures.PrintRatio("BM_WriteObjectNew/parts:4", "BM_RawLevelDBSameRecords");
    figures.PrintRatio("BM_WriteObjectNew/parts:4", "BM_RawLevelDBSameRecordsAndReads");
    figures.PrintRatio("BM_WriteObjectNewOnDisk", "BM_RawLevelDBSameRecordsOnDiskDurable");
    figures.PrintRatio("BM_RawLevelDBSameRecordsOnDiskDurable", "BM_RawLevelDBSameRecordsOnDisk");
    figures.PrintRatio("BM_WriteObjectNewOnDisk", "BM_WriteObjectNew/parts:4");
    std::printf("load average: %.2f\n", syncer::benchmarks::LoadAverage());
  });
}
