// A first sync of a 100,000-object workspace (--objects=N for another size)
// from the reference server, as
// the `syncer sync` command runs it (the account built, the engine started,
// inbox updates until the server has nothing more, the announced bulk
// payloads downloaded and applied by the bulk download loop, the account
// torn down), against its floor: the same replies (the first inbox reply and
// every bulk payload it announces, fetched once before the runs) applied to
// a new database with Database::ApplySyncerResponse from memory. The gap is
// what the HTTP exchanges, the loops and the host's bookkeeping add.
//
// The server makes and compresses the bulk payloads of an unchanged account
// once and keeps them, as a server that serves them as files would: that
// work falls on the fetch before the runs, and every run downloads, inflates,
// parses and applies them. It runs in a child process, so that the memory
// figures below are this process's own.
//
// Each iteration syncs into a new folder; making and removing it is not
// timed. Both report, as counters, the time per object and the peak of this
// process's resident memory above what it held when the iteration began (the
// server's cached payloads and the floor's replies are held before either
// starts): what the sync or the apply holds at once, the open database's
// caches included. Beside it, the peak of the heap in use (the bytes the
// program holds allocated, in every malloc arena and in mapped chunks,
// sampled every few milliseconds) above the same start: what the resident
// peak holds beyond it is memory the allocator keeps for reuse, most of it
// in the arenas of the engine's threads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "api.pb.h"
#include "benchmarks/ratios.h"
#include "desktop/win/application/deviceversion.h"
#include "desktop/win/application/windowsapi.h"
#include "syncer.pb.h"
#include "syncer/app/delegate.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/changes.h"
#include "testing/reference_server/reference_server.h"
#include "testing/test_database.h"
#include "tools/syncer/account.h"
#include "tools/syncer/cli.h"
#include "tools/syncer/workspace.h"

namespace {

namespace fs = std::filesystem;
using syncer::cli::DemoUserId;

constexpr char kToken[] = "bench-token";

// --objects, read by main before the first benchmark runs.
int64_t workspace_objects = 100000;

// Keeps the engine's log off the console table: registered before the first
// record, so that the log adds no standard-error channel of its own.
class DroppedLog : public syncer::Log::Channel {
 public:
  void AddMessage(const syncer::LogMessage&) override {}
};

class QuietDelegate : public syncer::Delegate {
 public:
  void ApplyChanges(syncer::Changes*) override {}
  void ClientShouldSignOut(proto::api::SignOutReason_Code, const std::string&) override {}
};

// The reference server in a child process of its own, forked before this
// process starts any thread, so that this process's memory is the sync's
// alone: the server's cache, its parse of the requests and its replies are
// not counted. The child seeds the workspace, says its port and object count
// on a pipe, and serves until its input pipe closes.
class ServerProcess {
 public:
  bool Start(const std::string& root, std::string* error) {
    int ready[2];
    int hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) {
      *error = "no pipe";
      return false;
    }
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) {
      *error = "no fork";
      return false;
    }
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      _exit(Serve(root, ready[1], hold[0]));
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    FILE* in = ::fdopen(ready[0], "r");
    int port = 0;
    long long objects = 0;
    const bool said = std::fscanf(in, "%d %lld", &port, &objects) == 2;
    std::fclose(in);
    if (!said || port <= 0) {
      *error = "the server process did not start";
      return false;
    }
    base_url_ = "http://127.0.0.1:" + std::to_string(port);
    objects_ = objects;
    return true;
  }
  ~ServerProcess() { Stop(); }
  // Ends the child and waits for it.
  void Stop() {
    if (pid_ <= 0) return;
    ::close(hold_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  const std::string& base_url() const { return base_url_; }
  int64_t objects() const { return objects_; }

 private:
  static int Serve(const std::string& root, int ready, int hold) {
    syncer::cli::WorkspaceShape shape;
    // 14 objects a thread: the thread, its document, 5 sections, 6 messages
    // and its folder placement.
    shape.threads = static_cast<int>((workspace_objects + 13) / 14);
    shape.messages_per_thread = 6;
    shape.sections_per_document = 5;
    int64_t objects = 0;
    syncer::testing::ReferenceServer::Options options;
    options.data_dir = root + "/server";
    syncer::testing::ReferenceServer server(options);
    std::string error;
    {
      const syncer::Payload payload = syncer::cli::DemoWorkspace(shape);
      objects = syncer::cli::CountWorkspaceObjects(payload);
      if (!server.Start(&error) || !server.AddAccount(DemoUserId(), &error) ||
          !server.AddToken(DemoUserId(), kToken, &error) || !server.Seed(DemoUserId(), payload, &error)) {
        std::fprintf(stderr, "first_sync_benchmark: %s\n", error.c_str());
        return 1;
      }
    }
    const std::string said = std::to_string(server.port()) + " " + std::to_string(objects) + "\n";
    if (::write(ready, said.data(), said.size()) != static_cast<ssize_t>(said.size())) return 1;
    ::close(ready);
    char byte;
    while (::read(hold, &byte, 1) > 0) {
    }
    return 0;
  }

  pid_t pid_ = -1;
  int hold_ = -1;
  std::string base_url_;
  int64_t objects_ = 0;
};

// The server, its workspace and the replies a first sync receives, made once.
struct Workspace {
  std::string root;
  ServerProcess server;
  int64_t objects = 0;
  proto::api::SyncerResponse first;
  std::vector<proto::api::SyncerResponse> bulk;
  bool ok = false;

  Workspace() {
    root = syncer::testing::NewTestPath();
    fs::create_directories(root);
    std::string error;
    if (!server.Start(root, &error)) {
      std::fprintf(stderr, "first_sync_benchmark: %s\n", error.c_str());
      return;
    }
    objects = server.objects();
    std::ofstream(root + "/token") << kToken;

    // The replies, fetched as the engine fetches them.
    if (DeviceVersion::Instance() == nullptr) DeviceVersion::Init("1.0", 1, "Linux", "benchmark");
    QuietDelegate delegate;
    syncer::WindowsAPI api(&delegate, server.base_url(), kToken, server.base_url(), "bench/1.0", DemoUserId());
    proto::api::PartialRequest request;
    if (!api.ZeroPartial(request, &first)) return;
    for (const proto::api::SyncerResource& resource : first.resources()) {
      proto::api::SyncerResponse payload_reply;
      if (!api.DownloadBulkPayload(resource.url(), payload_reply.mutable_payloads())) return;
      bulk.push_back(std::move(payload_reply));
    }
    ok = !bulk.empty();
    if (!ok) std::fprintf(stderr, "first_sync_benchmark: the first reply announced no bulk payload\n");
  }
  ~Workspace() {
    server.Stop();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

// Made before the benchmarks run, while this process has no thread.
Workspace* shared = nullptr;  // made by the first benchmark that runs

Workspace& Shared() { return *shared; }

std::string NewFolder(const Workspace& workspace, int64_t n) { return workspace.root + "/run-" + std::to_string(n); }

void RemoveFolder(const std::string& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// The bytes the heap has handed out and not taken back, in every arena and
// in chunks of their own mapping.
double HeapInUseMiB() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1 << 20);
}

// Samples HeapInUseMiB every 5 ms from its construction to its destruction,
// on a thread of its own that it joins.
class HeapPeakSampler {
 public:
  HeapPeakSampler() : peak_(HeapInUseMiB()), thread_([this] { Run(); }) {}
  ~HeapPeakSampler() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  // The peak so far.
  double peak() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::max(peak_, HeapInUseMiB());
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
      peak_ = std::max(peak_, HeapInUseMiB());
      wake_.wait_for(lock, std::chrono::milliseconds(5));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  double peak_;
  std::thread thread_;
};

void SetCounters(benchmark::State& state, const Workspace& workspace, double peak_above_start) {
  state.SetItemsProcessed(state.iterations() * workspace.objects);
  state.counters["objects"] = static_cast<double>(workspace.objects);
  state.counters["us_per_object"] =
      benchmark::Counter(static_cast<double>(state.iterations() * workspace.objects) / 1e6,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["peak_above_start_MiB"] = peak_above_start;
}

// The counters of the heap, with the measure of "a few bulk payloads": how
// many there are and the largest one's parse in memory.
void SetHeapCounters(benchmark::State& state, const Workspace& workspace, double heap_peak_above_start) {
  state.counters["heap_peak_above_start_MiB"] = heap_peak_above_start;
  size_t largest = 0;
  for (const proto::api::SyncerResponse& reply : workspace.bulk) largest = std::max(largest, reply.SpaceUsedLong());
  state.counters["bulk_payloads"] = static_cast<double>(workspace.bulk.size());
  state.counters["largest_payload_parsed_MiB"] = static_cast<double>(largest) / (1 << 20);
}

void BM_FirstSync_SyncerCommand(benchmark::State& state) {
  Workspace& workspace = Shared();
  if (!workspace.ok) {
    state.SkipWithError("no workspace");
    return;
  }
  int64_t n = 0;
  double peak_above_start = 0;
  double heap_peak_above_start = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // What the heap kept of earlier iterations goes back first: else the
    // sync would reuse it unseen.
    ::malloc_trim(0);
    const double start_mib = syncer::benchmarks::ResidentMiB();
    const double heap_start_mib = HeapInUseMiB();
    syncer::benchmarks::ResetPeakResident();
    auto sampler = std::make_unique<HeapPeakSampler>();
    state.ResumeTiming();
    const std::string folder = NewFolder(workspace, n++);
    std::ostringstream out;
    std::ostringstream err;
    syncer::cli::Io io;
    io.out = &out;
    io.err = &err;
    const int code = syncer::cli::Run({"sync", "--server", workspace.server.base_url(), "--token-file",
                                       workspace.root + "/token", "--data", folder, "--user", DemoUserId()},
                                      io);
    state.PauseTiming();
    peak_above_start = std::max(peak_above_start, syncer::benchmarks::PeakResidentMiB() - start_mib);
    heap_peak_above_start = std::max(heap_peak_above_start, sampler->peak() - heap_start_mib);
    sampler.reset();
    if (code != syncer::cli::kOk) {
      state.SkipWithError(("sync failed: " + err.str()).c_str());
      RemoveFolder(folder);
      break;
    }
    RemoveFolder(folder);
    state.ResumeTiming();
  }
  SetCounters(state, workspace, peak_above_start);
  SetHeapCounters(state, workspace, heap_peak_above_start);
}
BENCHMARK(BM_FirstSync_SyncerCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Floor_ApplyFromMemory(benchmark::State& state) {
  Workspace& workspace = Shared();
  if (!workspace.ok) {
    state.SkipWithError("no workspace");
    return;
  }
  int64_t n = 0;
  double peak_above_start = 0;
  double heap_peak_above_start = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // What the heap kept of earlier iterations goes back first: else the
    // sync would reuse it unseen.
    ::malloc_trim(0);
    const double start_mib = syncer::benchmarks::ResidentMiB();
    syncer::benchmarks::ResetPeakResident();
    state.ResumeTiming();
    const double heap_start_mib = HeapInUseMiB();
    auto sampler = std::make_unique<HeapPeakSampler>();
    const std::string folder = NewFolder(workspace, 1000 + n++);
    fs::create_directories(folder);
    bool applied = true;
    {
      syncer::Database database;
      applied = database.Open(DemoUserId(), folder, syncer::cli::Account::DatabaseServerUrl(), false, true, false,
                              nullptr, nullptr);
      syncer::Changes first(syncer::Changes::NETWORK);
      applied = applied && database.ApplySyncerResponse(workspace.first, &first, syncer::Source::ZERO_PARTIAL);
      for (const proto::api::SyncerResponse& reply : workspace.bulk) {
        syncer::Changes changes(syncer::Changes::NETWORK);
        applied = applied && database.ApplySyncerResponse(reply, &changes, syncer::Source::BULK_PAYLOAD);
      }
    }
    state.PauseTiming();
    peak_above_start = std::max(peak_above_start, syncer::benchmarks::PeakResidentMiB() - start_mib);
    heap_peak_above_start = std::max(heap_peak_above_start, sampler->peak() - heap_start_mib);
    sampler.reset();
    RemoveFolder(folder);
    if (!applied) {
      state.SkipWithError("the replies did not apply");
      break;
    }
    state.ResumeTiming();
  }
  SetCounters(state, workspace, peak_above_start);
  SetHeapCounters(state, workspace, heap_peak_above_start);
}
BENCHMARK(BM_Floor_ApplyFromMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  workspace_objects = syncer::benchmarks::TakeObjectsFlag(&argc, argv, workspace_objects);
  syncer::Log::instance().AddChannel(std::make_shared<DroppedLog>());
  shared = new Workspace();
  const int exit_code = syncer::benchmarks::RunWithRatios(argc, argv, [](const syncer::benchmarks::Figures& figures) {
    figures.PrintRatio("BM_FirstSync_SyncerCommand", "BM_Floor_ApplyFromMemory", 1.5);
  });
  delete shared;
  return exit_code;
}
