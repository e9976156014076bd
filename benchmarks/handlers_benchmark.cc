// The handlers' dispatch and a thread's bulk load against their floors, in one
// run:
//
// - Handlers::Call of IS_SAFE_TO_OPEN for a stored thread without a document
//   (the request parsed, the thread read, the safe-to-open set asked, a metric
//   queued, the answer serialised), in the binary and the PbLite form, against
//   the same request parsed, the thread's key read with one LevelDB Get and
//   parsed, and the answer serialised by hand.
// - Handlers::Call of LOAD_DATA for a document thread's bulk load (2,000
//   sections of which 100 are spreadsheet rows with their cells, 1,000
//   messages, members, a folder entry, signals), against the same gets and
//   prefix scans made with LevelDB directly, each value parsed into the same
//   lists of a response, which is then serialised.
// - Handlers::Call of UPDATE_FOLDER renaming a folder in a database on the
//   disk, which answers only once the rename is durable, against the same
//   call with syncs that never reach the disk, and against the rename's
//   records written by LevelDB alone, synced and not; one caller and four.
//
// The account is written once, through the engine's own path for server data
// (Database::ApplySyncerResponse), into LevelDB's in-memory Env; the floor's
// database holds a copy of every key, and both are compacted whole before they
// are read, so that both read through the same levels. After the console
// table, each engine figure is printed over its floor (medians, when the run
// has repetitions). On a busy machine, run the figures interleaved:
//   --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
#include <algorithm>
#include <chrono>
#include <cstdint>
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
#include <leveldb/filter_policy.h>
#include <leveldb/helpers/memenv.h>
#include <leveldb/iterator.h>
#include <leveldb/write_batch.h>

#include "api.pb.h"
#include "benchmarks/ratios.h"
#include "handlers.pb.h"
#include "section.pb.h"
#include "syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/lite_message.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/db.h"
#include "syncer/core/store/keys.h"

namespace {

constexpr char kUserId[] = "abcAEAself1";
constexpr char kServer[] = "https://api.workspace.example";
constexpr char kDataFolder[] = "/handlers-benchmark";
constexpr char kFloorFolder[] = "/handlers-benchmark-floor";
constexpr char kChat[] = "abcAAchat01";
constexpr char kThread[] = "abcAAthrd01";
constexpr char kDocument[] = "abcABdocu01";
constexpr char kTable[] = "abcACtable1";
constexpr char kFolder[] = "abcAOfold01";
constexpr int kSections = 2000;
constexpr int kRows = 100;
constexpr int kColumns = 4;
constexpr int kMessages = 1000;
constexpr int kMembers = 5;
constexpr int kSignals = 5;
constexpr int64_t kBaseUsec = 1700000000000000;

leveldb::Env* MemEnv() {
  static leveldb::Env* const env = leveldb::NewMemEnv(leveldb::Env::Default());
  return env;
}

// A server id of the type: "abcA", its letter, then `tag` and `n` in digits.
std::string Id(proto::id::Type type, const char* tag, int n) {
  char tail[8];
  std::snprintf(tail, sizeof tail, "%.2s%04d", tag, n);
  return std::string("abcA") + syncer::ID::CharFromType(type) + tail;
}

template <typename T>
T* Header(T* object, const std::string& id, int64_t sequence = 1) {
  object->set_id(id);
  object->set_sequence(sequence);
  object->set_root_id(kThread);
  object->set_part_checksum(0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(sequence + id.size()));
  return object;
}

std::string Text(int n) {
  return "The quarterly plan, item " + std::to_string(n) + ", with notes for the team review.";
}

// The account: a chat thread without a document, and the document thread.
std::vector<syncer::Payload> AccountPayloads() {
  std::vector<syncer::Payload> payloads(2);
  syncer::Payload& objects = payloads[0];
  Header(objects.add_threads(), kChat)->set_root_id(kChat);
  syncer::Thread* thread = Header(objects.add_threads(), kThread);
  thread->set_title("Quarterly plan");
  thread->set_document_id(kDocument);
  thread->set_inbox_position(kBaseUsec);
  syncer::Document* document = Header(objects.add_documents(), kDocument);
  document->set_thread_id(kThread);
  document->set_title("Quarterly plan");
  document->set_has_10x_format(true);
  document->mutable_miniapp_mode()->set_type(proto::threads::MiniAppMode::SPREADSHEET);

  const auto section = [&](const std::string& id, proto::section::Section::Type type, const std::string& path) {
    syncer::Section* made = Header(objects.add_sections(), id);
    made->set_thread_id(kThread);
    made->set_document_id(kDocument);
    made->set_type(type);
    made->set_position_path(path);
    return made;
  };
  char path[16];
  section(kTable, proto::section::Section::TABLE_BODY_TYPE, "0")
      ->mutable_content()
      ->mutable_table_body()
      ->set_tab_position("a");
  std::vector<std::string> columns;
  for (int c = 0; c < kColumns; ++c) {
    columns.push_back(Id(proto::id::SECTION, "co", c));
    std::snprintf(path, sizeof path, "0-0%02d", c);
    section(columns.back(), proto::section::Section::TEXT_TYPE, path)->mutable_parents()->set_container_id(kTable);
  }
  std::vector<std::string> rows;
  for (int r = 0; r < kRows; ++r) {
    rows.push_back(Id(proto::id::SECTION, "ro", r));
    std::snprintf(path, sizeof path, "0-1%03d", r);
    section(rows.back(), proto::section::Section::TABLE_ROW_TYPE, path)->mutable_parents()->set_container_id(kTable);
  }
  for (int s = 1 + kColumns + kRows; s < kSections; ++s) {
    std::snprintf(path, sizeof path, "%05d", s);
    section(Id(proto::id::SECTION, "tx", s), proto::section::Section::TEXT_TYPE, path)->set_alt_rtml(Text(s));
  }
  for (int m = 0; m < kMessages; ++m) {
    syncer::Message* message = Header(objects.add_messages(), Id(proto::id::MESSAGE, "ms", m));
    message->set_thread_id(kThread);
    message->set_author_id(kUserId);
    message->set_created_usec(kBaseUsec + m);
    message->set_sent_sequence(m + 1);
    message->set_text(Text(m));
  }
  for (int m = 0; m < kMembers; ++m) {
    syncer::ThreadMember* member = Header(objects.add_thread_members(), Id(proto::id::THREAD_MEMBER, "tm", m));
    member->set_thread_id(kThread);
    member->set_user_id(m == 0 ? kUserId : Id(proto::id::USER, "us", m));
    if (m > 0) Header(objects.add_users(), member->user_id())->set_name("Member " + std::to_string(m));
  }
  Header(objects.add_folders(), kFolder)->set_root_id(kFolder);
  syncer::FolderObject* entry = Header(objects.add_folder_objects(), Id(proto::id::FOLDER_OBJECT, "fo", 0));
  entry->set_root_id(kFolder);
  entry->set_folder_id(kFolder);
  entry->set_object_id(kThread);
  entry->set_position("m");
  for (int s = 0; s < kSignals; ++s) {
    syncer::Signal* signal = Header(objects.add_signals(), Id(proto::id::SIGNAL, "sg", s));
    signal->set_thread_id(kThread);
    signal->set_display_usec(kBaseUsec + s);
  }

  // The cells, once their rows and columns are stored.
  syncer::Payload_DocumentCellSections* cells = payloads[1].add_document_cell_sections();
  cells->set_thread_id(kThread);
  cells->set_document_id(kDocument);
  cells->set_spreadsheet_id(kTable);
  for (const std::string& row : rows) {
    for (const std::string& column : columns) {
      syncer::Section* cell = cells->add_cell_sections();
      cell->set_id("s:" + row + ";" + column);
      cell->set_sequence(1);
      cell->mutable_parents()->add_ids(row);
      cell->mutable_parents()->add_ids(column);
      cell->set_alt_rtml("42");
    }
  }
  return payloads;
}

std::unique_ptr<syncer::Database> OpenDatabase() {
  auto database = std::make_unique<syncer::Database>();
  database->set_env(MemEnv());
  if (!database->Open(kUserId, kDataFolder, kServer, false, true, false, nullptr, nullptr)) {
    std::fprintf(stderr, "the benchmark's database did not open\n");
    std::abort();
  }
  return database;
}

// LevelDB opened as the engine opens it, on the in-memory Env.
std::unique_ptr<leveldb::DB> OpenRaw(const std::string& path) {
  static const leveldb::FilterPolicy* const filter = leveldb::NewBloomFilterPolicy(10);
  leveldb::Options options;
  options.create_if_missing = true;
  options.max_open_files = 20;
  options.filter_policy = filter;
  options.env = MemEnv();
  leveldb::DB* opened = nullptr;
  if (!leveldb::DB::Open(options, path, &opened).ok()) {
    std::fprintf(stderr, "%s did not open\n", path.c_str());
    std::abort();
  }
  return std::unique_ptr<leveldb::DB>(opened);
}

// Records are made and kept as ever, but written nowhere: a host registers
// channels of its own, and the terminal's speed is not the engine's.
class QuietChannel : public syncer::Log::Channel {
 public:
  void AddMessage(const syncer::LogMessage&) override {}
};

// The account written once, through the engine, and its copy for the floor.
struct Fixture {
  Fixture() {
    syncer::Log::instance().AddChannel(std::make_shared<QuietChannel>());
    std::string engine_path;
    {
      std::unique_ptr<syncer::Database> writing = OpenDatabase();
      for (const syncer::Payload& payload : AccountPayloads()) {
        proto::api::SyncerResponse response;
        *response.mutable_payloads() = payload;
        syncer::Changes changes(syncer::Changes::NETWORK);
        if (!writing->ApplySyncerResponse(response, &changes, syncer::Source::PARTIAL)) std::abort();
      }
      if (!writing->MarkRootIdSafeToOpen(kThread)) std::abort();
      engine_path = std::string(kDataFolder) + "/" + kUserId + ".2.0";
    }
    {
      // The first start runs the one-time upgrades, which write; the later
      // starts, the one measured among them, do not.
      std::unique_ptr<syncer::Database> first_start = OpenDatabase();
      syncer::Payload startup;
      if (!first_start->InitializeObjects(&startup)) std::abort();
    }
    // Both compacted whole, so that both read through the same levels.
    {
      std::unique_ptr<leveldb::DB> engine = OpenRaw(engine_path);
      engine->CompactRange(nullptr, nullptr);
      std::unique_ptr<leveldb::DB> copy = OpenRaw(kFloorFolder);
      std::unique_ptr<leveldb::Iterator> it(engine->NewIterator(leveldb::ReadOptions()));
      for (it->SeekToFirst(); it->Valid(); it->Next()) {
        if (!copy->Put(leveldb::WriteOptions(), it->key(), it->value()).ok()) std::abort();
      }
      copy->CompactRange(nullptr, nullptr);
    }
    // Started as the host starts it: the start-up load brings, among the rest,
    // the roots marked safe to open.
    database = OpenDatabase();
    syncer::Payload startup;
    if (!database->InitializeObjects(&startup)) std::abort();
    floor = OpenRaw(kFloorFolder);
    handlers = std::make_unique<syncer::Handlers>(database.get(), nullptr);
  }
  std::unique_ptr<syncer::Database> database;
  std::unique_ptr<leveldb::DB> floor;
  std::unique_ptr<syncer::Handlers> handlers;
};

Fixture& Account() {
  static Fixture* const fixture = new Fixture;
  return *fixture;
}

// ---- One read.

std::string SafeToOpenRequest(bool pblite) {
  proto::handlers::IsSafeToOpen_Request request;
  request.set_object_id(kChat);
  std::string bytes;
  if (pblite) {
    request.SerializePartialToPbLiteString(&bytes);
  } else {
    request.SerializeToString(&bytes);
  }
  return bytes;
}

void CallSafeToOpen(benchmark::State& state, bool pblite) {
  Fixture& account = Account();
  const std::string request = SafeToOpenRequest(pblite);
  syncer::Changes changes(syncer::Changes::LOCAL);
  for (auto _ : state) {
    std::string response;
    if (!account.handlers->Call(proto::handlers::IS_SAFE_TO_OPEN, request, &response, &changes, pblite)) std::abort();
    benchmark::DoNotOptimize(response);
  }
}
void BM_Call_IsSafeToOpen_Binary(benchmark::State& state) { CallSafeToOpen(state, false); }
void BM_Call_IsSafeToOpen_PbLite(benchmark::State& state) { CallSafeToOpen(state, true); }
BENCHMARK(BM_Call_IsSafeToOpen_Binary);
BENCHMARK(BM_Call_IsSafeToOpen_PbLite);

void FloorOneGet(benchmark::State& state, bool pblite) {
  Fixture& account = Account();
  const std::string request_bytes = SafeToOpenRequest(pblite);
  for (auto _ : state) {
    proto::handlers::IsSafeToOpen_Request request;
    const bool parsed = pblite ? request.ParsePartialFromPbLiteString(request_bytes)
                               : syncer::ParseLiteMessage(request_bytes, &request);
    if (!parsed) std::abort();
    std::string value;
    syncer::Thread thread;
    if (!account.floor->Get(leveldb::ReadOptions(), syncer::ObjectKey(request.object_id()), &value).ok() ||
        !thread.ParseFromString(value)) {
      std::abort();
    }
    proto::handlers::IsSafeToOpen_Response response;
    response.set_safe_to_open(thread.is_guest());
    std::string out;
    if (pblite) {
      response.SerializePartialToPbLiteString(&out);
    } else {
      response.SerializeToString(&out);
    }
    benchmark::DoNotOptimize(out);
  }
}
void BM_Floor_OneGet_Binary(benchmark::State& state) { FloorOneGet(state, false); }
void BM_Floor_OneGet_PbLite(benchmark::State& state) { FloorOneGet(state, true); }
BENCHMARK(BM_Floor_OneGet_Binary);
BENCHMARK(BM_Floor_OneGet_PbLite);

// ---- A thread's bulk load.

void BM_Call_LoadThread(benchmark::State& state) {
  Fixture& account = Account();
  proto::handlers::LoadData_Request load;
  syncer::LoadData_Request_BulkLoad* bulk = load.mutable_load_data_request()->add_bulk_loads();
  bulk->set_type(syncer::LoadData_Request_BulkLoad::THREAD);
  bulk->set_arg0(kThread);
  const std::string request = load.SerializeAsString();
  syncer::Changes changes(syncer::Changes::LOCAL);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string response;
    if (!account.handlers->Call(proto::handlers::LOAD_DATA, request, &response, &changes, false)) std::abort();
    bytes = response.size();
    benchmark::DoNotOptimize(response);
  }
  state.counters["response_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Call_LoadThread)->Unit(benchmark::kMillisecond);

// The ids of a list, as LevelDB holds its entries.
std::vector<std::string> ScanList(leveldb::DB* db, const std::string& name) {
  std::vector<std::string> ids;
  const std::string prefix = syncer::IndexListPrefix(name);
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
  for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next())
    ids.push_back(it->value().ToString());
  return ids;
}

bool GetInto(leveldb::DB* db, const std::string& id, google::protobuf::Message* out) {
  std::string value;
  return db->Get(leveldb::ReadOptions(), syncer::ObjectKey(id), &value).ok() && out->ParseFromString(value);
}

void AddIndex(syncer::LoadData_Response* response, const std::string& name, const std::vector<std::string>& ids) {
  syncer::LoadData_Response_Index* index = response->add_indexes();
  index->set_name(name);
  for (const std::string& id : ids) index->add_entries()->set_object_id(id);
}

void BM_Floor_LoadThread(benchmark::State& state) {
  Fixture& account = Account();
  leveldb::DB* db = account.floor.get();
  const std::string thread_id = kThread;
  for (auto _ : state) {
    proto::handlers::LoadData_Response answer;
    syncer::LoadData_Response* response = answer.mutable_load_data_response();
    syncer::Payload* payload = response->mutable_objects();
    syncer::Thread* thread = payload->add_threads();
    GetInto(db, thread_id, thread);
    GetInto(db, thread->document_id(), payload->add_documents());
    const std::vector<std::string> sections = ScanList(db, "Section/" + thread->document_id());
    AddIndex(response, "Section/" + thread->document_id(), sections);
    AddIndex(response, "ThreadRecordView/" + thread_id, ScanList(db, "ThreadRecordView/" + thread_id));
    std::vector<std::string> rows;
    for (const std::string& id : sections) {
      syncer::Section* section = payload->add_sections();
      GetInto(db, id, section);
      if (section->type() == proto::section::Section::TABLE_ROW_TYPE && rows.size() < kRows) rows.push_back(id);
    }
    syncer::Payload_DocumentCellSections* cells = payload->add_document_cell_sections();
    cells->set_thread_id(thread_id);
    cells->set_document_id(thread->document_id());
    cells->set_spreadsheet_id(kTable);
    for (const std::string& row : rows) {
      std::string value;
      syncer::CellChunk chunk;
      if (!db->Get(leveldb::ReadOptions(), syncer::ChunkKey(thread_id, row), &value).ok() ||
          !chunk.ParseFromString(value)) {
        continue;
      }
      for (const auto& chunk_row : chunk.rows()) {
        for (const auto& cell : chunk_row.cells()) *cells->add_cell_sections() = cell.cell_section();
      }
    }
    const std::vector<std::string> messages = ScanList(db, "Message/" + thread_id);
    AddIndex(response, "Message/" + thread_id, messages);
    for (size_t i = messages.size(); i-- > messages.size() - 30;) GetInto(db, messages[i], payload->add_messages());
    const std::vector<std::string> members = ScanList(db, "ThreadMember/" + thread_id);
    AddIndex(response, "ThreadMember/" + thread_id, members);
    for (const std::string& id : members) {
      syncer::ThreadMember* member = payload->add_thread_members();
      GetInto(db, id, member);
      if (member->user_id() != kUserId) GetInto(db, member->user_id(), payload->add_users());
    }
    const std::vector<std::string> entries = ScanList(db, "FolderObject/object/" + thread_id);
    AddIndex(response, "FolderObject/object/" + thread_id, entries);
    for (const std::string& id : entries) {
      syncer::FolderObject* entry = payload->add_folder_objects();
      GetInto(db, id, entry);
      GetInto(db, entry->folder_id(), payload->add_folders());
    }
    AddIndex(response, "Signal/thread/" + thread_id, ScanList(db, "Signal/thread/" + thread_id));
    std::string out;
    answer.SerializePartialToString(&out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Floor_LoadThread)->Unit(benchmark::kMillisecond);

// ---- A local edit on disk: answered only once it is durable.
//
// UPDATE_FOLDER renaming a folder, each caller its own folder, in a database
// on the disk, with the sync every call that writes waits for, and the same
// calls over an Env whose files' syncs do nothing (the same code, the fsync
// left out); against the floor: the same records (the folder and its dirty
// marker) written with one LevelDB write, synced and not, on the same disk.
// Each reports the median and 99th percentile of one call (of one caller,
// averaged over the callers), and the 4-caller runs show how calls that end
// at the same time share a sync. Between two calls, untimed, the folder's
// dirty list is cleared, as its upload would clear it.

// LevelDB's Env, with syncs that flush but never reach the disk.
class NoSyncEnv : public leveldb::EnvWrapper {
 public:
  NoSyncEnv() : leveldb::EnvWrapper(leveldb::Env::Default()) {}
  leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** result) override {
    leveldb::Status status = target()->NewWritableFile(name, result);
    if (status.ok()) *result = new File(*result);
    return status;
  }
  leveldb::Status NewAppendableFile(const std::string& name, leveldb::WritableFile** result) override {
    leveldb::Status status = target()->NewAppendableFile(name, result);
    if (status.ok()) *result = new File(*result);
    return status;
  }

 private:
  class File : public leveldb::WritableFile {
   public:
    explicit File(leveldb::WritableFile* target) : target_(target) {}
    leveldb::Status Append(const leveldb::Slice& data) override { return target_->Append(data); }
    leveldb::Status Close() override { return target_->Close(); }
    leveldb::Status Flush() override { return target_->Flush(); }
    leveldb::Status Sync() override { return target_->Flush(); }

   private:
    const std::unique_ptr<leveldb::WritableFile> target_;
  };
};

constexpr int kEditCallers = 4;

std::string DiskFolder(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("handlers-benchmark-" + std::to_string(getpid()) + "-" + name))
      .string();
}

std::string EditedFolder(int caller) { return Id(proto::id::FOLDER, "ed", caller); }

// An account of a user and one folder per caller, in a folder on the disk.
struct DiskAccount {
  explicit DiskAccount(bool sync) : folder(DiskFolder(sync ? "synced" : "unsynced")) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    database = std::make_unique<syncer::Database>();
    if (!sync) database->set_env(&no_sync);
    if (!database->Open(kUserId, folder, kServer, false, true, false, nullptr, nullptr)) std::abort();
    proto::api::SyncerResponse response;
    Header(response.mutable_payloads()->add_users(), kUserId)->set_root_id(kUserId);
    for (int caller = 0; caller < kEditCallers; ++caller) {
      syncer::Folder* edited = Header(response.mutable_payloads()->add_folders(), EditedFolder(caller));
      edited->set_root_id(edited->id());
      edited->set_title("Plans");
    }
    syncer::Changes changes(syncer::Changes::NETWORK);
    if (!database->ApplySyncerResponse(response, &changes, syncer::Source::PARTIAL)) std::abort();
    handlers = std::make_unique<syncer::Handlers>(database.get(), nullptr);
  }
  ~DiskAccount() {
    handlers.reset();
    database.reset();
    std::filesystem::remove_all(folder);
  }
  const std::string folder;
  NoSyncEnv no_sync;
  std::unique_ptr<syncer::Database> database;
  std::unique_ptr<syncer::Handlers> handlers;
};

DiskAccount& Disk(bool sync) {
  static DiskAccount* const synced = new DiskAccount(true);
  static DiskAccount* const unsynced = new DiskAccount(false);
  return sync ? *synced : *unsynced;
}

// Each iteration's time is taken by hand, for the percentiles.
class Latencies {
 public:
  void Add(std::chrono::steady_clock::duration took) {
    seconds_.push_back(std::chrono::duration<double>(took).count());
  }
  void Report(benchmark::State& state) {
    if (seconds_.empty()) return;
    std::sort(seconds_.begin(), seconds_.end());
    const auto at = [&](double q) { return seconds_[static_cast<size_t>(q * (seconds_.size() - 1))] * 1e6; };
    state.counters["p50_us"] = benchmark::Counter(at(0.5), benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
  }

 private:
  std::vector<double> seconds_;
};

void CallRename(benchmark::State& state, bool sync) {
  DiskAccount& account = Disk(sync);
  const std::string folder = EditedFolder(state.thread_index());
  std::string requests[2];
  for (int i = 0; i < 2; ++i) {
    proto::handlers::UpdateFolder_Request request;
    request.set_folder_id(folder);
    request.set_title(i == 0 ? "Plans for the spring" : "Plans for the autumn");
    requests[i] = request.SerializeAsString();
  }
  Latencies latencies;
  int n = 0;
  for (auto _ : state) {
    syncer::Changes changes(syncer::Changes::LOCAL);
    std::string response;
    const auto start = std::chrono::steady_clock::now();
    const bool ok =
        account.handlers->Call(proto::handlers::UPDATE_FOLDER, requests[n++ % 2], &response, &changes, false);
    const auto took = std::chrono::steady_clock::now() - start;
    if (!ok) state.SkipWithError("the rename failed");
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    latencies.Add(took);
    // Untimed: the folder as an upload and its reply would leave it, so that
    // its dirty list, which takes a number per edit until then, stays short.
    syncer::Folder stored;
    if (!account.database->storage()->Read(folder, &stored, false)) state.SkipWithError("the folder is gone");
    stored.clear_dirty();
    account.database->storage()->SaveObject(&stored, nullptr);
  }
  latencies.Report(state);
}
void BM_Call_RenameFolder_Synced(benchmark::State& state) { CallRename(state, true); }
void BM_Call_RenameFolder_Unsynced(benchmark::State& state) { CallRename(state, false); }
void BM_Call_RenameFolder_Synced_4Callers(benchmark::State& state) { CallRename(state, true); }
void BM_Call_RenameFolder_Unsynced_4Callers(benchmark::State& state) { CallRename(state, false); }
BENCHMARK(BM_Call_RenameFolder_Synced)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Call_RenameFolder_Unsynced)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Call_RenameFolder_Synced_4Callers)->Threads(kEditCallers)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Call_RenameFolder_Unsynced_4Callers)->Threads(kEditCallers)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor: the rename's records (the folder as the call stores it, and its
// dirty marker) in one LevelDB write, on the same disk, as LevelDB is opened
// by the engine but on its own Env.
struct DiskFloor {
  DiskFloor() : folder(DiskFolder("floor")) {
    std::filesystem::remove_all(folder);
    options.create_if_missing = true;
    options.max_open_files = 20;
    options.filter_policy = leveldb::NewBloomFilterPolicy(10);
    leveldb::DB* opened = nullptr;
    if (!leveldb::DB::Open(options, folder, &opened).ok()) std::abort();
    db.reset(opened);
    // What one rename stores, taken from the engine's own database.
    syncer::Folder stored;
    if (!Disk(true).database->storage()->Read(EditedFolder(0), &stored, false)) std::abort();
    stored.set_title("Plans for the spring");
    stored.add_dirty(syncer::Folder::kTitleFieldNumber);
    for (int caller = 0; caller < kEditCallers; ++caller) {
      stored.set_id(EditedFolder(caller));
      records.push_back({syncer::ObjectKey(stored.id()), stored.SerializeAsString(), syncer::DirtyKey(stored.id())});
    }
  }
  ~DiskFloor() {
    db.reset();
    delete options.filter_policy;
    std::filesystem::remove_all(folder);
  }
  struct Record {
    std::string key;
    std::string value;
    std::string dirty_key;
  };
  const std::string folder;
  leveldb::Options options;
  std::unique_ptr<leveldb::DB> db;
  std::vector<Record> records;
};

DiskFloor& Floor() {
  static DiskFloor* const floor = new DiskFloor;
  return *floor;
}

void FloorRename(benchmark::State& state, bool sync) {
  DiskFloor& floor = Floor();
  const DiskFloor::Record& record = floor.records[state.thread_index()];
  leveldb::WriteOptions options;
  options.sync = sync;
  Latencies latencies;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    leveldb::WriteBatch batch;
    batch.Put(record.key, record.value);
    batch.Put(record.dirty_key, leveldb::Slice());
    const bool ok = floor.db->Write(options, &batch).ok();
    const auto took = std::chrono::steady_clock::now() - start;
    if (!ok) state.SkipWithError("the write failed");
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    latencies.Add(took);
  }
  latencies.Report(state);
}
void BM_Floor_RenameRecords_Synced(benchmark::State& state) { FloorRename(state, true); }
void BM_Floor_RenameRecords_Unsynced(benchmark::State& state) { FloorRename(state, false); }
void BM_Floor_RenameRecords_Synced_4Callers(benchmark::State& state) { FloorRename(state, true); }
BENCHMARK(BM_Floor_RenameRecords_Synced)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Floor_RenameRecords_Unsynced)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Floor_RenameRecords_Synced_4Callers)->Threads(kEditCallers)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const int exit_code = syncer::benchmarks::RunWithRatios(argc, argv, [](const syncer::benchmarks::Figures& figures) {
    figures.PrintRatio("BM_Call_IsSafeToOpen_Binary", "BM_Floor_OneGet_Binary");
    figures.PrintRatio("BM_Call_IsSafeToOpen_PbLite", "BM_Floor_OneGet_PbLite");
    figures.PrintRatio("BM_Call_LoadThread", "BM_Floor_LoadThread");
    figures.PrintRatio("BM_Call_RenameFolder_Synced", "BM_Floor_RenameRecords_Synced");
    figures.PrintRatio("BM_Call_RenameFolder_Unsynced", "BM_Floor_RenameRecords_Unsynced");
    figures.PrintRatio("BM_Call_RenameFolder_Synced", "BM_Call_RenameFolder_Unsynced");
    figures.PrintRatio("BM_Floor_RenameRecords_Synced", "BM_Floor_RenameRecords_Unsynced");
    figures.PrintRatio("BM_Call_RenameFolder_Synced_4Callers", "BM_Floor_RenameRecords_Synced_4Callers");
    std::printf("load average: %.2f\n", syncer::benchmarks::LoadAverage());
  });
  // The accounts on the disk stay open to the end: their folders go now.
  for (const char* name : {"synced", "unsynced", "floor"}) std::filesystem::remove_all(DiskFolder(name));
  return exit_code;
}
