// An edit's way from one device of an account to another: the time from the
// handler call on device A (a thread renamed through UPDATE_THREAD, as the
// page makes it) until device B holds the new title. Both devices are the
// `syncer` program's accounts (the account bridge driven as the desktop host
// drives it) over the reference server in-process on a loopback port, with
// the real clock.
//
//   BM_EditArrival_DefaultLoops  B's engine alone brings it, with every loop
//                                at its default schedule and no websocket:
//                                A's save-payloads loop uploads it, and B's
//                                checksum loop, at the interval the server
//                                gives it, finds the thread changed and
//                                fetches it.
//   BM_EditArrival_InboxPoll     B's host polls instead, one inbox update
//                                after another: the least a websocket-less
//                                poll can take.
//   BM_EditArrival_Push          both hosts follow, as `syncer sync --follow`
//                                does: each holds the account's websocket and
//                                hands what it carries to its bridge. A's
//                                upload is pushed to B as the server takes it.
//
// The first takes minutes and runs few iterations. B's checksum pass that
// first sees the thread changed gets a challenge for it; the pass after
// answers it and brings the rename. As each edit is made just after one of
// B's passes (the first after B's first sync, which wakes the loop, the
// others after the pass that brought the last), the figure is the longest
// wait, two intervals; an edit at a random moment waits one to two. The counters
// are the requests of both devices per edit. Between iterations, untimed,
// A's upload is let finish.
//
// The push road's own floor, measured with each of its edits: A's side of
// the same edit (from the call until A has applied its upload's reply: the
// call, the upload's exchange and the reply applied) plus B's apply of the
// very message the server pushed, from memory, on a third replica that holds
// what B held (device C, which follows nothing). Its table row is the mean
// of its edits; the counters give the median and 99th percentile of the road
// and of its floor, in milliseconds, and the line after the table the p99 of
// the road over the p99 of its floor (the goal: within 3x).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchmarks/ratios.h"
#include "bridge.pb.h"
#include "desktop/win/application/deviceversion.h"
#include "desktop/win/application/websocket_client.h"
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
  // Follows nothing and runs no loop: the push road's floor applies B's
  // pushed messages to it.
  Account c;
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
        !server->AddToken(user_id, "device-c", &error) ||
        !server->Seed(user_id, syncer::cli::DemoWorkspace(syncer::cli::WorkspaceShape()), &error)) {
      std::fprintf(stderr, "edit_arrival_benchmark: %s\n", error.c_str());
      return;
    }
    thread_id = syncer::cli::DemoThreadId();
    for (auto [account, name] : {std::pair{&a, "a"}, std::pair{&b, "b"}, std::pair{&c, "c"}}) {
      const std::string folder = root + "/device-" + name;
      fs::create_directories(folder);
      if (!account->Open(folder, user_id, server->base_url(), std::string("device-") + name, &error)) {
        std::fprintf(stderr, "edit_arrival_benchmark: device %s: %s\n", name, error.c_str());
        return;
      }
      if (account != &c) account->StartUpdating();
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
    c.Close();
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

// A host's hold of the account's websocket, as the follower holds it: each
// message the server pushes handed to the account's bridge on the client's
// thread; the last one kept for the floor.
class Following {
 public:
  explicit Following(Account* account)
      : account_(account), client_({[this](std::string frame) { OnFrame(std::move(frame)); }, nullptr}) {}
  bool Open(const std::string& url, const std::string& token, std::string* error) {
    return client_.Connect(url, token, error);
  }
  void Close() { client_.Close(); }
  std::string last_frame() {
    std::lock_guard<std::mutex> hold(mutex_);
    return last_frame_;
  }

 private:
  void OnFrame(std::string frame) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      last_frame_ = frame;
    }
    account_->UpdateFromWebsocket(frame, /*notify=*/false);
  }

  Account* const account_;
  syncer::WebsocketClient client_;
  std::mutex mutex_;
  std::string last_frame_;  // guarded by mutex_
};

// When A last applied an upload's reply that holds the thread, and how many
// it has applied.
class UploadClock {
 public:
  void Listen(Account* account, const std::string& thread_id) {
    Account::Listener listener;
    listener.report = [this, thread_id](syncer::cli::ChangeSource source, const proto::bridge::ToJs& message) {
      if (source != syncer::cli::ChangeSource::kUpload || !message.has_update_from_network()) return;
      const auto& ids = message.update_from_network().changes().ids();
      if (std::find(ids.begin(), ids.end(), thread_id) == ids.end()) return;
      std::lock_guard<std::mutex> hold(mutex_);
      ++count_;
      last_ = Clock::now();
      changed_.notify_all();
    };
    account->set_listener(std::move(listener));
  }
  int64_t count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return count_;
  }
  // The time of the reply after the first `count`; false after the deadline.
  bool Await(int64_t count, Clock::time_point* at) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!changed_.wait_for(hold, kSyncDeadline, [&] { return count_ > count; })) return false;
    *at = last_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int64_t count_ = 0;       // guarded by mutex_
  Clock::time_point last_;  // guarded by mutex_
};

double Milliseconds(Clock::duration elapsed) { return std::chrono::duration<double, std::milli>(elapsed).count(); }

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// The push road's p99 and its floor's, for the line after the table.
double push_p99_ms = 0;
double floor_p99_ms = 0;

void BM_EditArrival_Push(benchmark::State& state) {
  Devices& devices = Shared();
  if (!devices.ok) {
    state.SkipWithError("no devices");
    return;
  }
  syncer::testing::ReferenceServer* server = devices.server.get();
  const std::string user_id = syncer::cli::DemoUserId();
  Following a(&devices.a);
  Following b(&devices.b);
  std::string error;
  if (!a.Open(server->websocket_url(user_id), "device-a", &error) ||
      !b.Open(server->websocket_url(user_id), "device-b", &error) || !server->AwaitWebsocketSessions(user_id, 2)) {
    state.SkipWithError(("the websockets do not open: " + error).c_str());
    return;
  }
  UploadClock uploads;
  uploads.Listen(&devices.a, devices.thread_id);
  const int64_t partials = server->request_count("partial");
  const int64_t checksums = server->request_count("checksum");
  std::vector<double> road;
  std::vector<double> floor;
  for (auto _ : state) {
    const std::string title = "Renamed on A, " + std::to_string(++devices.renames);
    const int64_t uploaded = uploads.count();
    const Clock::time_point start = Clock::now();
    if (!devices.Rename(title, &error)) {
      state.SkipWithError(("UPDATE_THREAD on A: " + error).c_str());
      break;
    }
    const Clock::time_point deadline = start + kSyncDeadline;
    bool arrived = false;
    while (!arrived && Clock::now() < deadline) {
      const AccountCounters seen = devices.b.counters();
      arrived = devices.BHolds(title);
      if (!arrived) devices.b.WaitForActivity(seen, std::chrono::seconds(1));
    }
    const Clock::duration took = Clock::now() - start;
    if (!arrived) {
      state.SkipWithError("the rename did not reach device b");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    road.push_back(Milliseconds(took));
    // The floor of the same edit: A's side, then B's apply of what the
    // server pushed, from memory, on C (off the main thread, as the bridge
    // wants it).
    Clock::time_point replied;
    if (!uploads.Await(uploaded, &replied)) {
      state.SkipWithError("device a did not apply its upload's reply");
      break;
    }
    const std::string frame = b.last_frame();
    Clock::duration apply{};
    bool applied = false;
    std::thread([&] {
      const Clock::time_point apply_start = Clock::now();
      applied = devices.c.UpdateFromWebsocket(frame, /*notify=*/false);
      apply = Clock::now() - apply_start;
    }).join();
    if (!applied) {
      state.SkipWithError("device c refused the pushed message");
      break;
    }
    floor.push_back(Milliseconds(replied - start) + Milliseconds(apply));
    if (!devices.AwaitUploaded()) {
      state.SkipWithError("device a did not finish its upload");
      break;
    }
  }
  devices.a.set_listener(Account::Listener());
  a.Close();
  b.Close();
  state.counters["p50_ms"] = Percentile(road, 0.5);
  state.counters["p99_ms"] = push_p99_ms = Percentile(road, 0.99);
  state.counters["floor_p50_ms"] = Percentile(floor, 0.5);
  state.counters["floor_p99_ms"] = floor_p99_ms = Percentile(floor, 0.99);
  // Nothing but the push carried the edits.
  state.counters["partial"] = static_cast<double>(server->request_count("partial") - partials);
  state.counters["checksum"] = static_cast<double>(server->request_count("checksum") - checksums);
}

void BM_EditArrival_DefaultLoops(benchmark::State& state) { RunEditArrival(state, false); }
BENCHMARK(BM_EditArrival_DefaultLoops)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_EditArrival_InboxPoll(benchmark::State& state) { RunEditArrival(state, true); }
BENCHMARK(BM_EditArrival_InboxPoll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The table's time is the mean of the edits; the counters hold the spread.
BENCHMARK(BM_EditArrival_Push)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  syncer::Log::instance().AddChannel(std::make_shared<DroppedLog>());
  const int exit_code = syncer::benchmarks::RunWithRatios(argc, argv, [](const syncer::benchmarks::Figures& figures) {
    figures.PrintRatio("BM_EditArrival_DefaultLoops", "BM_EditArrival_InboxPoll");
    figures.PrintRatio("BM_EditArrival_InboxPoll", "BM_EditArrival_Push");
    if (floor_p99_ms > 0) {
      std::printf("BM_EditArrival_Push p99: %.2f ms against its floor's p99 %.2f ms: %.2fx (goal: within 3x)\n",
                  push_p99_ms, floor_p99_ms, push_p99_ms / floor_p99_ms);
    }
  });
  delete shared;
  return exit_code;
}
