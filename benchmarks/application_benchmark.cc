// The application's two paths whose cost must not grow with the replica, in
// one run, against their floors:
//
// - StartUpdating then StopUpdating of an application over an account of
//   100,000 stored threads (--objects=N for another count; each thread is a
//   root with its checksum record), against the same over an account with
//   none: the
//   start must scan nothing, so the two should take about the same time.
//   The loops run against the loopback test server, which answers every call
//   with 404, so that each loop's first pass ends at once. The goal is also
//   absolute: under 50 ms. Timed twice: the stop at once after the start,
//   and the stop after the loops' first passes have ended.
// - UpdateFromNetwork of a reply of 10,000 threads, against
//   Database::ApplySyncerResponse of the same reply alone (into a record of
//   the same cache policy, which decides what the record copies). Each
//   iteration's reply carries newer versions, so that every object is written.
// - a pass of the checksum loop over the stored account (every root's
//   receipt gathered and sent against the filter base the server keeps, the
//   server answering that nothing needs repair), and an inbox update
//   (UpdateInbox: a partial call answered with 1,000 of the stored threads
//   at a newer version, applied); each against its time on a larger or
//   smaller account in another run;
// - a stop (StopUpdating) asked at a point of either, spread over its
//   length: how long the stop takes to return (goal: under 50 ms), and for
//   the inbox update how long the update takes to return after it.
//
// The accounts are seeded and the replies built outside the timed parts.
// After the console table, each path's time is printed over its floor's.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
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
#include "syncer/app/loops/loop.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/changes.h"
#include "testing/application_testing.h"
#include "testing/loop_testing.h"
#include "testing/test_database.h"
#include "testing/test_server.h"

namespace {

// --objects, read by main before the first benchmark runs.
int stored_threads = 100000;
constexpr int kReplyObjects = 10000;
constexpr int kInboxObjects = 1000;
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

// The prefix, then `k` in base-62 digits to 11 characters.
std::string ThreadId(const std::string& prefix, int k) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string tail(11 - prefix.size(), '0');
  for (size_t i = tail.size(); i-- > 0;) {
    tail[i] = kDigits[k % 62];
    k /= 62;
  }
  return prefix + tail;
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
      const int count = std::min(10000, stored - first);
      if (!database.ApplySyncerResponse(Threads("abcAAA", first, count, 1), &changes, syncer::Source::PARTIAL)) {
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
  if (!full_account) full_account = std::make_unique<Account>("abcAEAfull1", stored_threads);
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
// pass walks every root of the store to build its request, and looks for the
// stop between roots).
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

void BM_Application_StartStop_Full(benchmark::State& state) { StartStop(state, Full(), false); }
BENCHMARK(BM_Application_StartStop_Full)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Floor_StartStop_Empty(benchmark::State& state) { StartStop(state, Empty(), false); }
BENCHMARK(BM_Floor_StartStop_Empty)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Application_StartStopSettled_Full(benchmark::State& state) { StartStop(state, Full(), true); }
BENCHMARK(BM_Application_StartStopSettled_Full)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// ---- The checksum pass and the inbox update over the stored account, and a
// stop during either

double Milliseconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// The server's side of both: the filter base always known and nothing to
// repair, the next pass an hour away; and each inbox update answered with
// the first stored threads at the next version.
void ScriptServer(Account& account) {
  static bool scripted = false;
  if (scripted) return;
  scripted = true;
  proto::api::SyncerResponse filter_answer;
  filter_answer.set_filter_base_checksum_found(true);
  filter_answer.set_next_filter_base_checksum(7);
  filter_answer.set_checksum_loop_schedule_seconds(3600);
  syncer::testing::Answer answer;
  answer.body = filter_answer.SerializeAsString();
  account.server.Script("/2/checksum-filter", answer);
  auto inbox = [](const syncer::testing::RecordedRequest&) {
    static std::atomic<int> version{1};
    syncer::testing::Answer reply;
    reply.body = Threads("abcAAA", 0, kInboxObjects, ++version).SerializeAsString();
    return reply;
  };
  account.server.Respond("/2/partial", inbox);
  account.server.Respond("/2/zero-partial", inbox);
}

syncer::Loop* ChecksumLoopOf(syncer::Application* application) {
  return syncer::ApplicationPeer::FindLoop(application, "ChecksumLoop");
}

// Starts the stopped loop with a pass due now.
bool BeginPass(syncer::Loop* loop) {
  loop->Start();
  return loop->ScheduleNow();
}

// Until the pass begun at `begun` has ended: the loop asleep with its next
// pass the server's hour away.
bool AwaitPassEnd(syncer::Loop* loop, int64_t begun) {
  int64_t next = 0;
  bool blocked = false;
  while (syncer::LoopPeer::AwaitAsleepAndRead(loop, &next, &blocked)) {
    if (next > begun + 1800 * 1000000LL) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

void BM_ChecksumPass(benchmark::State& state) {
  Account& account = Full();
  ScriptServer(account);
  syncer::Application application(&account.api, &account.database, &account.host, account.folder + "/resources", false);
  syncer::Loop* loop = ChecksumLoopOf(&application);
  // The first pass makes the filter base every later one is sent against.
  if (!BeginPass(loop) || !AwaitPassEnd(loop, syncer::timestamp())) state.SkipWithError("the first pass did not end");
  for (auto _ : state) {
    const int64_t begun = syncer::timestamp();
    if (!loop->ScheduleNow() || !AwaitPassEnd(loop, begun)) state.SkipWithError("the pass did not end");
  }
  application.StopUpdating(false, false);
  state.counters["roots"] = stored_threads;
}
BENCHMARK(BM_ChecksumPass)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_InboxUpdate(benchmark::State& state) {
  Account& account = Full();
  ScriptServer(account);
  syncer::Application application(&account.api, &account.database, &account.host, account.folder + "/resources", false);
  for (auto _ : state) {
    if (!application.UpdateInbox(false)) state.SkipWithError("the inbox update failed");
  }
  state.SetItemsProcessed(state.iterations() * kInboxObjects);
  state.counters["stored_threads"] = stored_threads;
}
BENCHMARK(BM_InboxUpdate)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The stop's own time is the iteration's (manual time); the points of the
// stop step through the path's length, measured first, in tenths.
struct StopFigures {
  std::vector<double> stop_ms;
  std::vector<double> returned_ms;  // the inbox update's return after the stop

  void Report(benchmark::State& state) const {
    auto report = [&](const char* name, std::vector<double> values) {
      if (values.empty()) return;
      std::sort(values.begin(), values.end());
      state.counters[std::string(name) + "_median_ms"] = values[values.size() / 2];
      state.counters[std::string(name) + "_max_ms"] = values.back();
    };
    report("stop", stop_ms);
    report("returned", returned_ms);
  }
};

void BM_StopDuringChecksumPass(benchmark::State& state) {
  Account& account = Full();
  ScriptServer(account);
  syncer::Application application(&account.api, &account.database, &account.host, account.folder + "/resources", false);
  syncer::Loop* loop = ChecksumLoopOf(&application);
  auto started = std::chrono::steady_clock::now();
  if (!BeginPass(loop) || !AwaitPassEnd(loop, syncer::timestamp())) state.SkipWithError("the first pass did not end");
  started = std::chrono::steady_clock::now();
  if (!loop->ScheduleNow() || !AwaitPassEnd(loop, syncer::timestamp())) state.SkipWithError("the pass did not end");
  const double pass_ms = Milliseconds(started);
  application.StopUpdating(false, false);
  StopFigures figures;
  int n = 0;
  for (auto _ : state) {
    if (!BeginPass(loop)) state.SkipWithError("the pass did not begin");
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(pass_ms * (1 + n++ % 9) / 10));
    const auto stop = std::chrono::steady_clock::now();
    application.StopUpdating(false, false);
    figures.stop_ms.push_back(Milliseconds(stop));
    state.SetIterationTime(figures.stop_ms.back() / 1e3);
  }
  figures.Report(state);
  state.counters["pass_ms"] = pass_ms;
}
BENCHMARK(BM_StopDuringChecksumPass)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(27);

void BM_StopDuringInboxUpdate(benchmark::State& state) {
  Account& account = Full();
  ScriptServer(account);
  syncer::Application application(&account.api, &account.database, &account.host, account.folder + "/resources", false);
  auto started = std::chrono::steady_clock::now();
  if (!application.UpdateInbox(false)) state.SkipWithError("the inbox update failed");
  const double update_ms = Milliseconds(started);
  StopFigures figures;
  int n = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::chrono::steady_clock::time_point returned;
    std::thread update([&] {
      application.UpdateInbox(false);
      returned = std::chrono::steady_clock::now();
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(update_ms * (1 + n++ % 9) / 10));
    const auto stop = std::chrono::steady_clock::now();
    application.StopUpdating(false, false);
    figures.stop_ms.push_back(Milliseconds(stop));
    state.SetIterationTime(figures.stop_ms.back() / 1e3);
    update.join();
    // An update that ended before the stop counts as returned at once.
    figures.returned_ms.push_back(std::max(0.0, std::chrono::duration<double, std::milli>(returned - stop).count()));
  }
  figures.Report(state);
  state.counters["update_ms"] = update_ms;
}
BENCHMARK(BM_StopDuringInboxUpdate)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(27);

}  // namespace

int main(int argc, char** argv) {
  stored_threads = static_cast<int>(syncer::benchmarks::TakeObjectsFlag(&argc, argv, stored_threads));
  const int exit_code = syncer::benchmarks::RunWithRatios(argc, argv, [](const syncer::benchmarks::Figures& figures) {
    for (const char* name : {"StartStop", "StartStopSettled"}) {
      const std::string engine = std::string("BM_Application_") + name + "_Full";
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
