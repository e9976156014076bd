// The application's two paths whose cost must not grow with the replica, in
// one run, against their floors:
//
// - StartUpdating then StopUpdating of an application over an account of
//   100,000 stored threads, against the same over an account with none: the
//   start must scan nothing, so the two should take about the same time.
//   The loops run against the loopback test server, which answers every call
//   with 404, so that each loop's first pass ends at once. The goal is also
//   absolute: under 50 ms. Timed twice: the stop at once after the start,
//   and the stop after the loops' first passes have ended.
// - UpdateFromNetwork of a reply of 10,000 threads, against
//   Database::ApplySyncerResponse of the same reply alone (into a record of
//   the same cache policy, which decides what the record copies). Each
//   iteration's reply carries newer versions, so that every object is written.
//
// The accounts are seeded and the replies built outside the timed parts.
// After the console table, each path's time is printed over its floor's.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "api.pb.h"
#include "benchmarks/ratios.h"
#include "desktop/win/application/deviceversion.h"
#include "desktop/win/application/windowsapi.h"
#include "syncer.pb.h"
#include "syncer/app/application.h"
#include "syncer/app/delegate.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/changes.h"
#include "testing/application_testing.h"
#include "testing/loop_testing.h"
#include "testing/test_database.h"
#include "testing/test_server.h"

namespace {

constexpr int kStoredObjects = 100000;
constexpr int kReplyObjects = 10000;
constexpr char kToken[] = "bench-token";

class Discard : public syncer::Log::Channel {
 public:
  void AddMessage(const syncer::LogMessage&) override {}
};

class Host : public syncer::Delegate {
 public:
  void ApplyChanges(syncer::Changes*) override {}
  void ClientShouldSignOut(proto::api::SignOutReason_Code, const std::string&) override {}
};

std::string ThreadId(const std::string& prefix, int k) {
  const std::string digits = std::to_string(k);
  return prefix + std::string(11 - prefix.size() - digits.size(), '0') + digits;
}

// A reply of `count` threads from `first` on, at `version`.
proto::api::SyncerResponse Threads(const std::string& prefix, int first, int count, int version) {
  proto::api::SyncerResponse response;
  for (int k = first; k < first + count; ++k) {
    syncer::Thread* thread = response.mutable_payloads()->add_threads();
    thread->set_id(ThreadId(prefix, k));
    thread->set_root_id(thread->id());
    thread->set_sequence(version);
    thread->set_part_checksum(1000 + k);
    thread->set_title("version " + std::to_string(version) + " of a title long enough to be one");
    thread->set_author_id("abcAEAother");
    thread->set_inbox_position(k);
  }
  return response;
}

// One account's database, the loopback server and the client.
struct Account {
  Account(const std::string& user_id, int stored) : user_id(user_id), folder(syncer::testing::NewTestPath()) {
    server.set_record_bodies(false);
    std::filesystem::create_directories(folder);
    if (!database.Open(user_id, folder, "https://api.workspace.example", false, true, false, nullptr, nullptr)) {
      std::abort();
    }
    for (int first = 0; first < stored; first += 10000) {
      syncer::Changes changes(syncer::Changes::NETWORK);
      if (!database.ApplySyncerResponse(Threads("abcAAA", first, 10000, 1), &changes, syncer::Source::PARTIAL)) {
        std::abort();
      }
    }
  }
  ~Account() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  const std::string user_id;
  const std::string folder;
  syncer::testing::TestServer server;
  Host host;
  syncer::Database database;
  syncer::WindowsAPI api{&host, server.base_url(), kToken, server.base_url(), "bench", user_id};
};

void Init() {
  static const bool done = [] {
    // The client logs a line per call, and the store one per write of note.
    syncer::Log::instance().AddChannel(std::make_shared<Discard>());
    DeviceVersion::Init("1.0", 1, "Linux", "bench");
    return true;
  }();
  (void)done;
}

// Made on first use, removed with their folders when the run ends. The
// network update and its floor write into accounts of their own, so that
// neither runs on a store the other has grown.
std::unique_ptr<Account> full_account;
std::unique_ptr<Account> empty_account;
std::unique_ptr<Account> update_account;
std::unique_ptr<Account> floor_account;

Account& Fresh(std::unique_ptr<Account>* account, const char* user_id) {
  Init();
  if (!*account) *account = std::make_unique<Account>(user_id, 0);
  return **account;
}

Account& Full() {
  Init();
  if (!full_account) full_account = std::make_unique<Account>("abcAEAfull1", kStoredObjects);
  return *full_account;
}

Account& Empty() {
  Init();
  if (!empty_account) empty_account = std::make_unique<Account>("abcAEAempty", 0);
  return *empty_account;
}

// With `settle`, the loops' first passes end between the start and the stop,
// untimed: what is timed is the application's own work and the loops'
// thread starts and stops. Without it the stop follows the start at once and
// waits for the passes it finds running, the checksum loop's included (its
// pass builds its request from every root of the store before it can notice
// the stop).
void StartStop(benchmark::State& state, Account& account, bool settle) {
  syncer::Application application(&account.api, &account.database, &account.host, account.folder + "/resources", false);
  for (auto _ : state) {
    application.StartUpdating(false);
    if (settle) {
      state.PauseTiming();
      // The bulk-download loop's first pass starts the checksum loop, which
      // the application does not wake: it goes last.
      std::vector<syncer::Loop*> loops = syncer::ApplicationPeer::Loops(&application);
      std::rotate(loops.begin(), loops.begin() + 1, loops.end());
      for (syncer::Loop* loop : loops) {
        if (syncer::LoopPeer::Running(loop) && !syncer::LoopPeer::AwaitAsleep(loop)) {
          state.SkipWithError("a loop did not settle");
        }
      }
      state.ResumeTiming();
    }
    application.StopUpdating(false, false);
  }
}

void BM_Application_StartStop_100000(benchmark::State& state) { StartStop(state, Full(), false); }
BENCHMARK(BM_Application_StartStop_100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Floor_StartStop_Empty(benchmark::State& state) { StartStop(state, Empty(), false); }
BENCHMARK(BM_Floor_StartStop_Empty)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Application_StartStopSettled_100000(benchmark::State& state) { StartStop(state, Full(), true); }
BENCHMARK(BM_Application_StartStopSettled_100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Floor_StartStopSettled_Empty(benchmark::State& state) { StartStop(state, Empty(), true); }
BENCHMARK(BM_Floor_StartStopSettled_Empty)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Application_UpdateFromNetwork(benchmark::State& state) {
  Account& account = Fresh(&update_account, "abcAEAupdt1");
  syncer::Application application(&account.api, &account.database, &account.host, account.folder + "/resources", false);
  int version = 1;
  for (auto _ : state) {
    state.PauseTiming();
    const proto::api::SyncerResponse reply = Threads("abcAAu", 0, kReplyObjects, ++version);
    state.ResumeTiming();
    if (!application.UpdateFromNetwork(reply, syncer::Source::PARTIAL)) state.SkipWithError("not applied");
  }
  state.SetItemsProcessed(state.iterations() * kReplyObjects);
}
BENCHMARK(BM_Application_UpdateFromNetwork)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Floor_ApplySyncerResponse(benchmark::State& state) {
  Account& account = Fresh(&floor_account, "abcAEAfloor");
  int version = 1;
  for (auto _ : state) {
    state.PauseTiming();
    const proto::api::SyncerResponse reply = Threads("abcAAf", 0, kReplyObjects, ++version);
    state.ResumeTiming();
    syncer::Changes changes(syncer::Changes::NETWORK);
    changes.set_cache_policy(syncer::Changes::CACHE_ALL_BUT_CLEAN_SECTIONS);
    if (!account.database.ApplySyncerResponse(reply, &changes, syncer::Source::PARTIAL)) {
      state.SkipWithError("not applied");
    }
  }
  state.SetItemsProcessed(state.iterations() * kReplyObjects);
}
BENCHMARK(BM_Floor_ApplySyncerResponse)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int exit_code = syncer::benchmarks::RunWithRatios(argc, argv, [](const syncer::benchmarks::Figures& figures) {
    for (const char* name : {"StartStop", "StartStopSettled"}) {
      const std::string engine = std::string("BM_Application_") + name + "_100000";
      figures.PrintRatio(engine, std::string("BM_Floor_") + name + "_Empty");
      const double nanoseconds = figures.Nanoseconds(engine);
      if (nanoseconds > 0) std::printf("%s: %.4g ms (goal: under 50 ms)\n", engine.c_str(), nanoseconds / 1e6);
    }
    figures.PrintRatio("BM_Application_UpdateFromNetwork", "BM_Floor_ApplySyncerResponse", 1.1);
  });
  full_account.reset();
  empty_account.reset();
  update_account.reset();
  floor_account.reset();
  return exit_code;
}
