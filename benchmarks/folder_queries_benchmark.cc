// The folder queries against their floors, over one account database on
// disk, filled once per run through the sync engine's own path for server
// data (Database::ApplySyncerResponse):
//
// - GET_MOVE_TARGET_FOLDERS through Handlers::Call, over 5,000 folders that
//   the search offers (standard, personal and trash, recent and old), moving
//   a thread; against the floor of the same 5,000 folders read with plain
//   LevelDB Gets from the same database and parsed;
// - FOLDER_CONTAINED_THREAD_COUNT through Handlers::Call, over a folder tree
//   of 10,000 placements (100 subfolders in two levels, 9,900 threads);
//   against the floor of the same walk made with plain LevelDB: a prefix scan
//   of each visited folder's placement list, a Get and a parse of each
//   placement and of each placed folder.
//
// The account also holds a background workspace of 100,000 objects
// (--objects=N for another size), whose threads lie in folders of their own:
// the queries' time at two sizes says whether their cost grows with the
// replica.
//
// Each query's time over its floor is printed at the end of the run (the
// medians, with --benchmark_repetitions).
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <unordered_set>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/iterator.h>

#include "api.pb.h"
#include "benchmarks/background.h"
#include "benchmarks/ratios.h"
#include "folders_common.pb.h"
#include "handlers.pb.h"
#include "syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/order.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/db.h"
#include "syncer/core/store/keys.h"

namespace {

constexpr char kUserId[] = "abcAEAself1";
constexpr char kServer[] = "https://api.workspace.example";
constexpr int64_t kBaseUsec = 1700000000000000;

// --objects, read by main before the first benchmark runs; and what the
// background holds once applied.
int64_t background_objects = 100000;
int64_t stored_objects = 0;

constexpr int kMoveTargetFolders = 5000;
// The tree: the top folder, kBranches children, each with kLeavesPerBranch
// children; the threads are spread over all of them.
constexpr int kBranches = 20;
constexpr int kLeavesPerBranch = 4;
constexpr int kTreeFolders = kBranches + kBranches * kLeavesPerBranch;  // placed folders
constexpr int kPlacements = 10000;
constexpr int kTreeThreads = kPlacements - kTreeFolders;
static_assert(kTreeFolders == 100);

// A server-form id of the type: "abcA", the type's letter, a letter and five
// digits.
std::string Id(proto::id::Type type, char group, int n) {
  std::string digits = std::to_string(n);
  return std::string("abcA") + syncer::ID::CharFromType(type) + group + std::string(5 - digits.size(), '0') + digits;
}

template <typename T>
T* ServerCopy(T* object, const std::string& id, const std::string& root_id) {
  object->set_id(id);
  object->set_sequence(1);
  object->set_root_id(root_id);
  object->set_part_checksum(0x9e3779b97f4a7c15ULL ^ std::hash<std::string>()(id));
  return object;
}

// Log lines at WARN and above go to standard error; the rest is dropped.
class WarningsChannel : public syncer::Log::Channel {
 public:
  void AddMessage(const syncer::LogMessage& record) override {
    if (record.level() >= static_cast<int>(syncer::LogLevel::WARN)) stderr_.AddMessage(record);
  }

 private:
  syncer::StderrLogChannel stderr_;
};

class Account {
 public:
  Account() : directory_(std::filesystem::temp_directory_path() / ("folder-queries-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(directory_);
    database_ = std::make_unique<syncer::Database>();
    if (!database_->Open(kUserId, directory_.string(), kServer, false, true, false, nullptr, nullptr)) {
      std::fprintf(stderr, "the account database did not open\n");
      std::abort();
    }
    Fill();
    if (!syncer::benchmarks::ApplyBackground(database_.get(), background_objects, &stored_objects)) {
      std::fprintf(stderr, "the background workspace was not applied\n");
      std::abort();
    }
    handlers_ = std::make_unique<syncer::Handlers>(database_.get(), nullptr);
  }
  ~Account() {
    handlers_.reset();
    database_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  syncer::Database* database() { return database_.get(); }
  syncer::Handlers* handlers() { return handlers_.get(); }
  const std::vector<std::string>& move_target_ids() const { return move_target_ids_; }
  const std::string& top() const { return top_; }

 private:
  void Apply(const syncer::Payload& payload) {
    proto::api::SyncerResponse response;
    *response.mutable_payloads() = payload;
    syncer::Changes changes(syncer::Changes::NETWORK);
    if (!database_->ApplySyncerResponse(response, &changes, syncer::Source::PARTIAL)) {
      std::fprintf(stderr, "a payload was not applied\n");
      std::abort();
    }
  }

  void Fill() {
    std::mt19937 random(26);
    // Payloads of a few thousand objects, as the server sends them.
    syncer::Payload payload;
    int in_payload = 0;
    auto flush = [&](bool always) {
      if (always || ++in_payload >= 2000) {
        Apply(payload);
        payload.Clear();
        in_payload = 0;
      }
    };

    // The move targets: every hundredth a trash or personal folder, the rest
    // standard, of every age and affinity.
    for (int n = 0; n < kMoveTargetFolders; ++n) {
      const std::string id = Id(proto::id::FOLDER, 'M', n);
      syncer::Folder* folder = ServerCopy(payload.add_folders(), id, id);
      folder->set_title("Projects " + std::to_string(n));
      folder->set_full_path(id);
      folder->set_folder_class(n % 100 == 0   ? proto::folders::FolderEnum::TRASH
                               : n % 100 == 1 ? proto::folders::FolderEnum::PERSONAL
                                              : proto::folders::FolderEnum::STANDARD);
      folder->set_updated_usec(kBaseUsec + static_cast<int64_t>(random() % 1000000) * 60000000LL);
      folder->set_affinity(static_cast<double>(random() % 1000) / 100.0);
      move_target_ids_.push_back(id);
      flush(false);
    }

    // The tree, with the threads' placements spread over its folders.
    top_ = Id(proto::id::FOLDER, 'T', 0);
    std::vector<std::pair<std::string, std::string>> folders;  // id, path
    ServerCopy(payload.add_folders(), top_, top_)->set_full_path(top_);
    folders.emplace_back(top_, top_);
    int placement = 0;
    std::map<std::string, std::string> last_position;
    auto place = [&](const std::string& folder_id, const std::string& object_id,
                     proto::folders::FolderObjectEnum::Type type) {
      syncer::FolderObject* entry =
          ServerCopy(payload.add_folder_objects(), Id(proto::id::FOLDER_OBJECT, 'P', placement++), folder_id);
      entry->set_folder_id(folder_id);
      entry->set_object_id(object_id);
      entry->set_object_type(type);
      std::string& position = last_position[folder_id];
      position = syncer::Order::Generate(position, "");
      entry->set_position(position);
    };
    for (int b = 0; b < kBranches; ++b) {
      const std::string branch = Id(proto::id::FOLDER, 'B', b);
      syncer::Folder* folder = ServerCopy(payload.add_folders(), branch, top_);
      folder->set_parent_id(top_);
      folder->set_full_path(top_ + "," + branch);
      folders.emplace_back(branch, folder->full_path());
      place(top_, branch, proto::folders::FolderObjectEnum::FOLDER);
      for (int l = 0; l < kLeavesPerBranch; ++l) {
        const std::string leaf = Id(proto::id::FOLDER, 'L', b * kLeavesPerBranch + l);
        syncer::Folder* child = ServerCopy(payload.add_folders(), leaf, top_);
        child->set_parent_id(branch);
        child->set_full_path(top_ + "," + branch + "," + leaf);
        folders.emplace_back(leaf, child->full_path());
        place(branch, leaf, proto::folders::FolderObjectEnum::FOLDER);
      }
    }
    for (int t = 0; t < kTreeThreads; ++t) {
      place(folders[random() % folders.size()].first, Id(proto::id::THREAD, 'T', t),
            proto::folders::FolderObjectEnum::THREAD);
      flush(false);
    }
    flush(true);
  }

  const std::filesystem::path directory_;
  std::unique_ptr<syncer::Database> database_;
  std::unique_ptr<syncer::Handlers> handlers_;
  std::vector<std::string> move_target_ids_;
  std::string top_;
};

std::unique_ptr<Account> account;

Account* TheAccount() {
  if (!account) account = std::make_unique<Account>();
  return account.get();
}

// One call as the host bridge makes it.
std::string CallHandler(proto::handlers::Handler handler, const std::string& request) {
  syncer::Changes changes(syncer::Changes::LOCAL);
  std::string response;
  if (!TheAccount()->handlers()->Call(handler, request, &response, &changes, false)) {
    std::fprintf(stderr, "the call failed\n");
    std::abort();
  }
  return response;
}

void BM_Engine_MoveTargetFolders(benchmark::State& state) {
  TheAccount();
  proto::handlers::GetMoveTargetFolders_Request request;
  request.set_object_id(Id(proto::id::THREAD, 'X', 1));
  const std::string bytes = request.SerializeAsString();
  std::string response;
  for (auto _ : state) {
    response = CallHandler(proto::handlers::GET_MOVE_TARGET_FOLDERS, bytes);
    benchmark::DoNotOptimize(response);
  }
  proto::handlers::GetMoveTargetFolders_Response parsed;
  if (!parsed.ParseFromString(response) || parsed.folder_ids_size() != kMoveTargetFolders) {
    state.SkipWithError("not every folder was offered");
  }
  state.SetItemsProcessed(state.iterations() * kMoveTargetFolders);
  state.counters["stored_objects"] = static_cast<double>(stored_objects);
}
BENCHMARK(BM_Engine_MoveTargetFolders)->MinTime(2.0)->Unit(benchmark::kMillisecond);

// The 5,000 folders read and parsed with plain LevelDB.
void BM_Floor_ReadMoveTargets(benchmark::State& state) {
  syncer::db::DB* db = TheAccount()->database()->storage()->db();
  std::vector<std::string> keys;
  for (const std::string& id : TheAccount()->move_target_ids()) keys.push_back(syncer::ObjectKey(id));
  double sum = 0;
  for (auto _ : state) {
    std::string value;
    for (const std::string& key : keys) {
      syncer::Folder folder;
      if (!db->Get(syncer::db::ReadOptions(), key, &value).ok() || !folder.ParseFromString(value)) {
        state.SkipWithError("a folder is missing");
        return;
      }
      sum += folder.affinity();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kMoveTargetFolders);
  state.counters["stored_objects"] = static_cast<double>(stored_objects);
}
BENCHMARK(BM_Floor_ReadMoveTargets)->MinTime(2.0)->Unit(benchmark::kMillisecond);

void BM_Engine_ContainedThreadCount(benchmark::State& state) {
  TheAccount();
  proto::handlers::FolderContainedThreadCount_Request request;
  request.set_folder_id(TheAccount()->top());
  const std::string bytes = request.SerializeAsString();
  std::string response;
  for (auto _ : state) {
    response = CallHandler(proto::handlers::FOLDER_CONTAINED_THREAD_COUNT, bytes);
    benchmark::DoNotOptimize(response);
  }
  proto::handlers::FolderContainedThreadCount_Response parsed;
  if (!parsed.ParseFromString(response) || parsed.thread_count() != kTreeThreads) {
    state.SkipWithError("not every thread was counted");
  }
  state.SetItemsProcessed(state.iterations() * kPlacements);
  state.counters["stored_objects"] = static_cast<double>(stored_objects);
}
BENCHMARK(BM_Engine_ContainedThreadCount)->MinTime(2.0)->Unit(benchmark::kMillisecond);

// The same walk with plain LevelDB: each folder's placement list scanned,
// each placement and each placed folder read and parsed.
void BM_Floor_ScanTree(benchmark::State& state) {
  syncer::db::DB* db = TheAccount()->database()->storage()->db();
  int count = 0;
  for (auto _ : state) {
    count = 0;
    std::deque<std::string> queue = {TheAccount()->top()};
    std::unordered_set<std::string> entered = {TheAccount()->top()};
    std::string value;
    while (!queue.empty()) {
      const std::string folder_id = std::move(queue.front());
      queue.pop_front();
      const std::string prefix = syncer::IndexListPrefix("FolderObject/folder/" + folder_id);
      std::vector<std::string> placements;
      {
        std::unique_ptr<leveldb::Iterator> it(db->NewIterator(syncer::db::ReadOptions()));
        for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
          placements.push_back(it->value().ToString());
        }
      }
      for (const std::string& id : placements) {
        syncer::FolderObject placement;
        if (!db->Get(syncer::db::ReadOptions(), syncer::ObjectKey(id), &value).ok() ||
            !placement.ParseFromString(value)) {
          continue;
        }
        if (placement.object_type() == proto::folders::FolderObjectEnum::THREAD) {
          ++count;
        } else if (placement.object_type() == proto::folders::FolderObjectEnum::FOLDER) {
          syncer::Folder folder;
          if (db->Get(syncer::db::ReadOptions(), syncer::ObjectKey(placement.object_id()), &value).ok() &&
              folder.ParseFromString(value) && folder.parent_id() == folder_id &&
              entered.insert(placement.object_id()).second) {
            queue.push_back(placement.object_id());
          }
        }
      }
    }
    benchmark::DoNotOptimize(count);
  }
  if (count != kTreeThreads) state.SkipWithError("not every thread was counted");
  state.SetItemsProcessed(state.iterations() * kPlacements);
  state.counters["stored_objects"] = static_cast<double>(stored_objects);
}
BENCHMARK(BM_Floor_ScanTree)->MinTime(2.0)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  background_objects = syncer::benchmarks::TakeObjectsFlag(&argc, argv, background_objects);
  syncer::Log::instance().AddChannel(std::make_shared<WarningsChannel>());
  const int exit_code = syncer::benchmarks::RunWithRatios(argc, argv, [](const syncer::benchmarks::Figures& figures) {
    figures.PrintRatio("BM_Engine_MoveTargetFolders", "BM_Floor_ReadMoveTargets", 2);
    figures.PrintRatio("BM_Engine_ContainedThreadCount", "BM_Floor_ScanTree", 2);
  });
  account.reset();
  return exit_code;
}
