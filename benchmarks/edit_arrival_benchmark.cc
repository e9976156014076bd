// An edit's way from one device of an account to another: the time from the
// handler call on device A (a thread renamed through UPDATE_THREAD, as the
// page makes it) until device B holds the new title. Both devices are the
// `syncer` program's accounts (the account bridge driven as the desktop host
// drives it) over the reference server in-process on a loopback port, with
// the real clock and no websocket: nothing pushes the edit to B.
//
//   BM_EditArrival_DefaultLoops  B's engine alone brings it, with every loop
//                                at its default schedule: A's save-payloads
//                                loop uploads it, and B's checksum loop, at
//                                the interval the server gives it, finds the
//                                thread changed and fetches it.
//   BM_EditArrival_InboxPoll     B's host polls instead, one inbox update
//                                after another: the least a websocket-less
//                                poll can take.
//
// The first takes minutes and runs few iterations. B's checksum pass that
// first sees the thread changed gets a challenge for it; the pass after
// answers it and brings the rename. As each edit is made just after one of
// B's passes (the first after B's first sync, which wakes the loop, the
// others after the pass that brought the last), the figure is the longest
// wait, two intervals; an edit at a random moment waits one to two. The counters
// are the requests of both devices per edit. Between iterations, untimed,
// A's upload is let finish.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>

#include "benchmarks/ratios.h"
#include "desktop/win/application/deviceversion.h"
#include "handlers.pb.h"
#include "handlers_enum.pb.h"
#include "syncer.pb.h"
#include "syncer/core/runtime/log.h"
#include "testing/reference_server/reference_server.h"
#include "testing/test_database.h"
#include "tools/syncer/account.h"
#include "tools/syncer/workspace.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using syncer::cli::Account;
using syncer::cli::AccountCounters;

// Far beyond what the default schedule takes, so that a broken run ends
// with an error instead of hanging.
constexpr auto kArrivalDeadline = std::chrono::seconds(600);
constexpr auto kSyncDeadline = std::chrono::seconds(120);

// Keeps the engine's log off the console table: registered before the first
// record, so that the log adds no standard-error channel of its own.
class DroppedLog : public syncer::Log::Channel {
 public:
  void AddMessage(const syncer::LogMessage&) override {}
};

// Inbox updates until one brings nothing and nothing waits for upload or
// download; the loops keep running. False after the deadline.
bool SyncUntilIdle(Account* account) {
  const Clock::time_point deadline = Clock::now() + kSyncDeadline;
  while (Clock::now() < deadline) {
    const AccountCounters before = account->counters();
    if (before.signed_out) return false;
    if (account->PendingBulkPayloads() > 0 || before.saving || account->IsDirty()) {
      account->WaitForActivity(before, std::chrono::milliseconds(100));
      continue;
    }
    const bool updated = account->UpdateInbox();
    const AccountCounters after = account->counters();
    if (updated && after.updates_applied == before.updates_applied && account->PendingBulkPayloads() == 0 &&
        !after.saving && !account->IsDirty()) {
      return true;
    }
    if (!updated) account->WaitForActivity(after, std::chrono::milliseconds(100));
  }
  return false;
}

// The server, its workspace, and the two devices, each synced once and
// left updating.
struct Devices {
  std::string root;
  std::unique_ptr<syncer::testing::ReferenceServer> server;
  Account a;
  Account b;
  std::string thread_id;
  int64_t renames = 0;
  bool ok = false;

  Devices() {
    root = syncer::testing::NewTestPath();
    fs::create_directories(root);
    if (DeviceVersion::Instance() == nullptr) DeviceVersion::Init("1.0", 1, "Linux", "benchmark");
    syncer::testing::ReferenceServer::Options options;
    options.data_dir = root + "/server";
    server = std::make_unique<syncer::testing::ReferenceServer>(options);
    const std::string user_id = syncer::cli::DemoUserId();
    std::string error;
    if (!server->Start(&error) || !server->AddAccount(user_id, &error) ||
        !server->AddToken(user_id, "device-a", &error) || !server->AddToken(user_id, "device-b", &error) ||
        !server->Seed(user_id, syncer::cli::DemoWorkspace(syncer::cli::WorkspaceShape()), &error)) {
      std::fprintf(stderr, "edit_arrival_benchmark: %s\n", error.c_str());
      return;
    }
    thread_id = syncer::cli::DemoThreadId();
    for (auto [account, name] : {std::pair{&a, "a"}, std::pair{&b, "b"}}) {
      const std::string folder = root + "/device-" + name;
      fs::create_directories(folder);
      if (!account->Open(folder, user_id, server->base_url(), std::string("device-") + name, &error)) {
        std::fprintf(stderr, "edit_arrival_benchmark: device %s: %s\n", name, error.c_str());
        return;
      }
      account->StartUpdating();
      if (!SyncUntilIdle(account)) {
        std::fprintf(stderr, "edit_arrival_benchmark: device %s did not sync\n", name);
        return;
      }
    }
    syncer::Thread thread;
    ok = b.LoadObject(thread_id, &thread);
    if (!ok) std::fprintf(stderr, "edit_arrival_benchmark: device b holds no thread %s\n", thread_id.c_str());
  }
  ~Devices() {
    a.Close();
    b.Close();
    server.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  bool Rename(const std::string& title, std::string* error) {
    proto::handlers::UpdateThread_Request request;
    request.set_thread_id(thread_id);
    request.set_title(title);
    std::string response;
    return a.CallHandler(proto::handlers::UPDATE_THREAD, request.SerializeAsString(), &response, error);
  }

  bool BHolds(const std::string& title) {
    syncer::Thread thread;
    return b.LoadObject(thread_id, &thread) && thread.title() == title;
  }

  // Until A has nothing left to upload; false after the deadline.
  bool AwaitUploaded() {
    const Clock::time_point deadline = Clock::now() + kSyncDeadline;
    while (Clock::now() < deadline) {
      const AccountCounters seen = a.counters();
      if (!seen.saving && !a.IsDirty()) return true;
      a.WaitForActivity(seen, std::chrono::milliseconds(100));
    }
    return false;
  }
};

Devices* shared = nullptr;  // made by the first benchmark that runs

Devices& Shared() {
  if (shared == nullptr) shared = new Devices();
  return *shared;
}

// One rename per iteration, timed until B holds it. `poll` makes B's host
// ask for an inbox update again and again; without it B's host only waits
// for what the engine reports, checking B's copy at each report.
void RunEditArrival(benchmark::State& state, bool poll) {
  Devices& devices = Shared();
  if (!devices.ok) {
    state.SkipWithError("no devices");
    return;
  }
  syncer::testing::ReferenceServer* server = devices.server.get();
  const int64_t filters = server->request_count("checksum-filter");
  const int64_t checksums = server->request_count("checksum");
  const int64_t partials = server->request_count("partial");
  for (auto _ : state) {
    const std::string title = "Renamed on A, " + std::to_string(++devices.renames);
    std::string error;
    if (!devices.Rename(title, &error)) {
      state.SkipWithError(("UPDATE_THREAD on A: " + error).c_str());
      break;
    }
    const Clock::time_point deadline = Clock::now() + kArrivalDeadline;
    bool arrived = false;
    while (!arrived && Clock::now() < deadline) {
      // Taken before the look, so that a report between the look and the
      // wait ends the wait at once.
      const AccountCounters seen = devices.b.counters();
      arrived = devices.BHolds(title);
      if (arrived) break;
      if (poll) {
        devices.b.UpdateInbox();
      } else {
        devices.b.WaitForActivity(seen, std::chrono::seconds(1));
      }
    }
    state.PauseTiming();
    if (!arrived) {
      state.SkipWithError("the rename did not reach device b");
      break;
    }
    if (!devices.AwaitUploaded()) {
      state.SkipWithError("device a did not finish its upload");
      break;
    }
    state.ResumeTiming();
  }
  // What carried the edits: the requests of both devices' checksum loops and
  // inbox updates, per edit.
  const auto per_edit = [&](int64_t count) { return benchmark::Counter(count, benchmark::Counter::kAvgIterations); };
  state.counters["checksum_filter"] = per_edit(server->request_count("checksum-filter") - filters);
  state.counters["checksum"] = per_edit(server->request_count("checksum") - checksums);
  state.counters["partial"] = per_edit(server->request_count("partial") - partials);
}

void BM_EditArrival_DefaultLoops(benchmark::State& state) { RunEditArrival(state, false); }
BENCHMARK(BM_EditArrival_DefaultLoops)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_EditArrival_InboxPoll(benchmark::State& state) { RunEditArrival(state, true); }
BENCHMARK(BM_EditArrival_InboxPoll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  syncer::Log::instance().AddChannel(std::make_shared<DroppedLog>());
  const int exit_code = syncer::benchmarks::RunWithRatios(argc, argv, [](const syncer::benchmarks::Figures& figures) {
    figures.PrintRatio("BM_EditArrival_DefaultLoops", "BM_EditArrival_InboxPoll");
  });
  delete shared;
  return exit_code;
}
