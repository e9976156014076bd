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
// Beside both, the store's own floor: the records the first sync commits
// (every batch of its write-ahead log, keys and values, captured once from a
// sync run before the timed ones) written raw, batch for batch, into a new
// LevelDB opened with the engine's options; and the same with each batch's
// first key read before the batch is written, as the payload write reads the
// stored copy of every object. The gap between the apply and them is what the
// engine itself does per object beyond writing its records: reading the
// stored copies and its roots' checksum records, building the records, its
// upkeep in memory.
//
// The server makes and compresses the bulk payloads of an unchanged account
// once and keeps them, as a server that serves them as files would: that
// work falls on the fetch before the runs, and every run downloads, inflates,
// parses and applies them. It runs in a child process, so that the memory
// figures below are this process's own.
//
// Each run syncs or applies into a new folder; removing it is not timed.
// The sync, the floor and the raw writes (without and with the reads) run
// in turn, one round an iteration (--pairs=N; 9 below a million objects, 3
// from a million), and the figures are the medians of the rounds' ratios
// with their spread: a machine that drifts moves every side of a round
// alike. The timed runs start no thread beside the work.
// Their resident peak above what this process held when the run began (the
// server's cached payloads and the floor's replies are held before either
// starts) is read from the kernel's counters after each: what the sync or
// the apply holds at once, the open database's caches included. The peak of
// the heap in use (the bytes the program holds allocated, in every malloc
// arena and in mapped chunks) comes from one more sync and one more floor,
// run before the pairs, whose times are not reported: reading the heap
// takes every arena's lock, so a sampler beside the work stalls its
// allocations. What the resident peak holds beyond the heap in use is
// memory the allocator keeps for reuse, most of it in the arenas of the
// engine's threads.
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
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include "api.pb.h"
#include "benchmarks/ratios.h"
#include "desktop/win/application/deviceversion.h"
#include "desktop/win/application/windowsapi.h"
#include "syncer.pb.h"
#include "syncer/app/delegate.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/db.h"
#include "testing/fault_env.h"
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

// The batches a first sync committed, as its write-ahead log holds them.
struct CommittedRecords {
  std::vector<std::string> batches;
  int64_t records = 0;  // puts and deletes
  int64_t bytes = 0;    // of their keys and values
};

// A LevelDB batch's encoding: 8 bytes of sequence, 4 of count, then each
// record: a tag (1 put, 0 delete), the key and, for a put, the value, each
// preceded by its length as a varint. Into `batch`, which is cleared first,
// with the key of its first record into `first_key` when given; false on
// bytes that are not one.
bool DecodeBatch(const std::string& rep, leveldb::WriteBatch* batch, int64_t* records, int64_t* bytes,
                 leveldb::Slice* first_key = nullptr) {
  batch->Clear();
  size_t at = 12;
  auto length_prefixed = [&](leveldb::Slice* out) {
    uint32_t length = 0;
    for (int shift = 0; shift <= 28; shift += 7) {
      if (at >= rep.size()) return false;
      const uint8_t byte = static_cast<uint8_t>(rep[at++]);
      length |= static_cast<uint32_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) {
        if (rep.size() - at < length) return false;
        *out = leveldb::Slice(rep.data() + at, length);
        at += length;
        return true;
      }
    }
    return false;
  };
  if (rep.size() < at) return false;
  if (first_key) *first_key = leveldb::Slice();
  while (at < rep.size()) {
    const char tag = rep[at++];
    leveldb::Slice key, value;
    if (!length_prefixed(&key)) return false;
    if (first_key && first_key->empty()) *first_key = key;
    if (tag == 1) {
      if (!length_prefixed(&value)) return false;
      batch->Put(key, value);
    } else if (tag == 0) {
      batch->Delete(key);
    } else {
      return false;
    }
    if (records) ++*records;
    if (bytes) *bytes += static_cast<int64_t>(key.size() + value.size());
  }
  return true;
}

// The server, its workspace and the replies a first sync receives, made once,
// with the records a first sync commits.
struct Workspace {
  std::string root;
  ServerProcess server;
  int64_t objects = 0;
  proto::api::SyncerResponse first;
  std::vector<proto::api::SyncerResponse> bulk;
  CommittedRecords committed;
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
    if (bulk.empty()) {
      std::fprintf(stderr, "first_sync_benchmark: the first reply announced no bulk payload\n");
      return;
    }
    ok = CaptureCommitted();
  }

  // One first sync on an Env that keeps what reaches the write-ahead log.
  bool CaptureCommitted() {
    syncer::testing::FaultEnv env;
    env.set_keep_log_contents(true);
    const std::string folder = root + "/capture";
    std::ostringstream out, err;
    syncer::cli::Io io;
    io.out = &out;
    io.err = &err;
    io.store_env = &env;
    const int code = syncer::cli::Run({"sync", "--server", server.base_url(), "--token-file", root + "/token", "--data",
                                       folder, "--user", DemoUserId()},
                                      io);
    committed.batches = env.TakeLogContents();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    if (code != syncer::cli::kOk) {
      std::fprintf(stderr, "first_sync_benchmark: the capturing sync failed: %s\n", err.str().c_str());
      return false;
    }
    leveldb::WriteBatch batch;
    for (const std::string& rep : committed.batches) {
      if (!DecodeBatch(rep, &batch, &committed.records, &committed.bytes)) {
        std::fprintf(stderr, "first_sync_benchmark: a captured batch does not decode\n");
        return false;
      }
    }
    return true;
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
// in chunks of their own mapping. Reading it takes every arena's lock in
// turn and walks its bins, so it is never read while a timed run goes on.
double HeapInUseMiB() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1 << 20);
}

// Samples HeapInUseMiB every 5 ms from its construction to its destruction,
// on a thread of its own that it joins. It stalls the allocations of the
// work it watches: only the untimed heap runs start one.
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

// What one run of the sync or of the floor measured.
struct Measured {
  bool ok = false;
  std::string error;
  double seconds = 0;
  double resident_peak_above_start_mib = 0;
  double heap_peak_above_start_mib = 0;  // heap runs only
};

// Runs `work` (which says whether it succeeded, and why not) from a trimmed
// heap and a reset resident peak: its real time and its resident peak above
// what was resident when it began; with `sample_heap`, the heap's peak too,
// from a sampler that slows the work, so that such a run's time is not a
// figure. What the heap kept of earlier runs goes back first: else a run
// would reuse it unseen.
template <typename Work>
Measured Measure(bool sample_heap, const Work& work) {
  Measured measured;
  ::malloc_trim(0);
  const double start_mib = syncer::benchmarks::ResidentMiB();
  const double heap_start_mib = sample_heap ? HeapInUseMiB() : 0;
  syncer::benchmarks::ResetPeakResident();
  std::unique_ptr<HeapPeakSampler> sampler;
  if (sample_heap) sampler = std::make_unique<HeapPeakSampler>();
  const auto started = std::chrono::steady_clock::now();
  measured.ok = work(&measured.error);
  measured.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  measured.resident_peak_above_start_mib = syncer::benchmarks::PeakResidentMiB() - start_mib;
  if (sampler) measured.heap_peak_above_start_mib = sampler->peak() - heap_start_mib;
  return measured;
}

// One first sync as `syncer sync` runs it, into a new folder, removed after.
Measured Sync(const Workspace& workspace, int64_t n, bool sample_heap) {
  const std::string folder = NewFolder(workspace, n);
  Measured measured = Measure(sample_heap, [&](std::string* error) {
    std::ostringstream out;
    std::ostringstream err;
    syncer::cli::Io io;
    io.out = &out;
    io.err = &err;
    const int code = syncer::cli::Run({"sync", "--server", workspace.server.base_url(), "--token-file",
                                       workspace.root + "/token", "--data", folder, "--user", DemoUserId()},
                                      io);
    if (code != syncer::cli::kOk) *error = "sync failed: " + err.str();
    return code == syncer::cli::kOk;
  });
  RemoveFolder(folder);
  return measured;
}

// The floor: the same replies applied from memory to a new database, in a
// new folder, removed after.
Measured Floor(const Workspace& workspace, int64_t n, bool sample_heap) {
  const std::string folder = NewFolder(workspace, n);
  Measured measured = Measure(sample_heap, [&](std::string* error) {
    fs::create_directories(folder);
    syncer::Database database;
    bool applied = database.Open(DemoUserId(), folder, syncer::cli::Account::DatabaseServerUrl(), false, true, false,
                                 nullptr, nullptr);
    syncer::Changes first(syncer::Changes::NETWORK);
    applied = applied && database.ApplySyncerResponse(workspace.first, &first, syncer::Source::ZERO_PARTIAL);
    for (const proto::api::SyncerResponse& reply : workspace.bulk) {
      syncer::Changes changes(syncer::Changes::NETWORK);
      applied = applied && database.ApplySyncerResponse(reply, &changes, syncer::Source::BULK_PAYLOAD);
    }
    if (!applied) *error = "the replies did not apply";
    return applied;
  });
  RemoveFolder(folder);
  return measured;
}

// The store's floor: the captured batches written in order into a new
// LevelDB, opened as the engine opens its store, in a new folder, removed
// after. Each batch is decoded from its captured bytes as it is written, as
// the engine builds each of its own. With `read_first`, each batch's first
// key is read before the batch is written: the read of the stored copy that
// a payload write makes of every object before it writes it (its first
// record is the object's), which a first sync cannot leave out, since it may
// resume over what an earlier run stored.
Measured Raw(const Workspace& workspace, int64_t n, bool read_first) {
  const std::string folder = NewFolder(workspace, n);
  Measured measured = Measure(false, [&](std::string* error) {
    fs::create_directories(folder);
    syncer::db::Options options;
    syncer::Database::SetStoreOptions(&options, true);
    syncer::db::DB* opened = nullptr;
    const leveldb::Status status = syncer::db::DB::Open(options, folder + "/raw", &opened, syncer::db::DB::kLevelDB);
    std::unique_ptr<syncer::db::DB> db(opened);
    if (!status.ok()) {
      *error = "the raw store did not open: " + status.ToString();
      return false;
    }
    leveldb::WriteBatch batch;
    leveldb::Slice first_key;
    std::string stored;
    for (const std::string& rep : workspace.committed.batches) {
      if (!DecodeBatch(rep, &batch, nullptr, nullptr, &first_key)) {
        *error = "a raw batch did not decode";
        return false;
      }
      if (read_first && !first_key.empty()) db->Get(syncer::db::ReadOptions(), first_key, &stored);
      if (!db->Write(syncer::db::WriteOptions(), &batch).ok()) {
        *error = "a raw batch was not written";
        return false;
      }
    }
    return true;
  });
  RemoveFolder(folder);
  return measured;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The figures of the paired runs, for the lines printed after the table.
struct PairedFigures {
  int64_t objects = 0;
  int pairs = 0;
  std::vector<double> ratios;  // sync over floor, pair by pair
  std::vector<double> sync_each;
  std::vector<double> floor_each;
  std::vector<double> raw_each;
  std::vector<double> raw_read_each;
  double sync_seconds = 0;  // medians
  double floor_seconds = 0;
  double raw_seconds = 0;
  double raw_read_seconds = 0;
  double sync_resident_peak_mib = 0;  // the largest of the timed runs
  double floor_resident_peak_mib = 0;
  double raw_resident_peak_mib = 0;
  double sync_heap_peak_mib = 0;  // from the heap runs
  double floor_heap_peak_mib = 0;
};
PairedFigures paired;

// --pairs=N, read by main; without it 9 below a million objects (a pair
// takes a few seconds there, and the median of a few pairs still moves with
// a shared machine), 3 from a million (where a pair takes most of a minute).
int pair_count = 9;

// The first sync and its floor, run in turn (sync, floor, sync, floor ...)
// so that a drift of the machine falls on both sides of every pair alike:
// each iteration is one pair, and its time is the sync's. The ratio is taken
// pair by pair; its median and spread are the figures. Before the pairs, one
// sync and one floor with the heap sampled, whose times are not reported:
// their heap peaks are. The resident peaks are the timed runs' own (read
// from the kernel's counters, which the runs do not wait on).
void BM_FirstSync_PairedWithFloor(benchmark::State& state) {
  Workspace& workspace = Shared();
  if (!workspace.ok) {
    state.SkipWithError("no workspace");
    return;
  }
  paired = PairedFigures();
  paired.objects = workspace.objects;
  int64_t n = 0;
  // The heap runs go first: they also give the engine's threads their
  // arenas and the process its first touch of the heap, which the first
  // timed sync would otherwise pay alone.
  const Measured sync_heap = Sync(workspace, n++, true);
  const Measured floor_heap = Floor(workspace, n++, true);
  if (!sync_heap.ok || !floor_heap.ok) {
    state.SkipWithError((sync_heap.error + floor_heap.error).c_str());
    return;
  }
  std::vector<double> sync_seconds;
  std::vector<double> floor_seconds;
  for (auto _ : state) {
    const Measured sync = Sync(workspace, n++, false);
    if (!sync.ok) {
      state.SkipWithError(sync.error.c_str());
      return;
    }
    const Measured floor = Floor(workspace, n++, false);
    if (!floor.ok) {
      state.SkipWithError(floor.error.c_str());
      return;
    }
    const Measured raw = Raw(workspace, n++, false);
    const Measured raw_read = Raw(workspace, n++, true);
    if (!raw.ok || !raw_read.ok) {
      state.SkipWithError((raw.error + raw_read.error).c_str());
      return;
    }
    state.SetIterationTime(sync.seconds);
    sync_seconds.push_back(sync.seconds);
    floor_seconds.push_back(floor.seconds);
    paired.raw_each.push_back(raw.seconds);
    paired.raw_read_each.push_back(raw_read.seconds);
    paired.ratios.push_back(sync.seconds / floor.seconds);
    paired.sync_resident_peak_mib = std::max(paired.sync_resident_peak_mib, sync.resident_peak_above_start_mib);
    paired.floor_resident_peak_mib = std::max(paired.floor_resident_peak_mib, floor.resident_peak_above_start_mib);
    paired.raw_resident_peak_mib = std::max(paired.raw_resident_peak_mib, raw.resident_peak_above_start_mib);
  }
  paired.pairs = static_cast<int>(paired.ratios.size());
  paired.sync_each = sync_seconds;
  paired.floor_each = floor_seconds;
  paired.sync_seconds = Median(sync_seconds);
  paired.floor_seconds = Median(floor_seconds);
  paired.raw_seconds = Median(paired.raw_each);
  paired.raw_read_seconds = Median(paired.raw_read_each);
  paired.sync_heap_peak_mib = sync_heap.heap_peak_above_start_mib;
  paired.floor_heap_peak_mib = floor_heap.heap_peak_above_start_mib;

  const double objects = static_cast<double>(workspace.objects);
  state.SetItemsProcessed(state.iterations() * workspace.objects);
  state.counters["objects"] = objects;
  state.counters["ratio_median"] = Median(paired.ratios);
  state.counters["ratio_min"] = *std::min_element(paired.ratios.begin(), paired.ratios.end());
  state.counters["ratio_max"] = *std::max_element(paired.ratios.begin(), paired.ratios.end());
  state.counters["us_per_object"] = paired.sync_seconds * 1e6 / objects;
  state.counters["floor_us_per_object"] = paired.floor_seconds * 1e6 / objects;
  state.counters["peak_above_start_MiB"] = paired.sync_resident_peak_mib;
  state.counters["floor_peak_above_start_MiB"] = paired.floor_resident_peak_mib;
  state.counters["heap_peak_above_start_MiB"] = paired.sync_heap_peak_mib;
  state.counters["floor_heap_peak_above_start_MiB"] = paired.floor_heap_peak_mib;
  // The measure of "a few bulk payloads": how many there are and the
  // largest one's parse in memory.
  size_t largest = 0;
  for (const proto::api::SyncerResponse& reply : workspace.bulk) largest = std::max(largest, reply.SpaceUsedLong());
  state.counters["bulk_payloads"] = static_cast<double>(workspace.bulk.size());
  state.counters["largest_payload_parsed_MiB"] = static_cast<double>(largest) / (1 << 20);
}

// "median M.MMx, spread L.LL-G.GGx" of the ratios of `over` to `under`, pair
// by pair, with the goal when one is given.
void PrintRatios(const char* name, const std::vector<double>& over, const std::vector<double>& under, double goal) {
  std::vector<double> ratios;
  for (size_t i = 0; i < over.size(); ++i) ratios.push_back(over[i] / under[i]);
  const auto [least, most] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("  %s: median %.2fx, spread %.2f-%.2fx", name, Median(ratios), *least, *most);
  if (goal > 0) std::printf(" (goal: within %.1fx)", goal);
  std::printf("\n");
}

void PrintPaired() {
  if (paired.pairs == 0) return;
  const Workspace& workspace = Shared();
  const double objects = static_cast<double>(paired.objects);
  std::printf(
      "first sync against its floors, %d rounds of %lld objects (in turn: sync; apply from memory; raw: its "
      "records written; raw+read: the same, each batch's first key read before it):\n",
      paired.pairs, static_cast<long long>(paired.objects));
  std::printf(
      "  the sync commits %zu batches, %lld records (%.2f an object), %.1f MiB of keys and values (%.0f "
      "bytes an object)\n",
      workspace.committed.batches.size(), static_cast<long long>(workspace.committed.records),
      static_cast<double>(workspace.committed.records) / objects,
      static_cast<double>(workspace.committed.bytes) / (1 << 20),
      static_cast<double>(workspace.committed.bytes) / objects);
  std::printf("  round by round, sync s / apply s / raw s / raw+read s:");
  for (size_t i = 0; i < paired.ratios.size(); ++i) {
    std::printf(" %.3f/%.3f/%.3f/%.3f", paired.sync_each[i], paired.floor_each[i], paired.raw_each[i],
                paired.raw_read_each[i]);
  }
  std::printf("\n");
  PrintRatios("sync / apply", paired.sync_each, paired.floor_each, 1.5);
  PrintRatios("sync / raw", paired.sync_each, paired.raw_each, 2.0);
  PrintRatios("apply / raw", paired.floor_each, paired.raw_each, 0);
  PrintRatios("sync / raw+read", paired.sync_each, paired.raw_read_each, 0);
  PrintRatios("apply / raw+read", paired.floor_each, paired.raw_read_each, 0);
  std::printf(
      "  median time: sync %.3f s, apply %.3f s, raw %.3f s, raw+read %.3f s; per object: %.2f us, %.2f us, "
      "%.2f us, %.2f us\n",
      paired.sync_seconds, paired.floor_seconds, paired.raw_seconds, paired.raw_read_seconds,
      paired.sync_seconds * 1e6 / objects, paired.floor_seconds * 1e6 / objects, paired.raw_seconds * 1e6 / objects,
      paired.raw_read_seconds * 1e6 / objects);
  std::printf(
      "  heap in use at peak above start (runs of their own, sampled): sync %.1f MiB, floor %.1f MiB, "
      "%.1f MiB above the floor (goal: under 64 MiB)\n",
      paired.sync_heap_peak_mib, paired.floor_heap_peak_mib, paired.sync_heap_peak_mib - paired.floor_heap_peak_mib);
  std::printf("  resident peak above start (timed runs): sync %.1f MiB, apply %.1f MiB, raw %.1f MiB\n",
              paired.sync_resident_peak_mib, paired.floor_resident_peak_mib, paired.raw_resident_peak_mib);
}

}  // namespace

int main(int argc, char** argv) {
  workspace_objects = syncer::benchmarks::TakeObjectsFlag(&argc, argv, workspace_objects);
  pair_count =
      static_cast<int>(syncer::benchmarks::TakeCountFlag(&argc, argv, "--pairs", workspace_objects < 1000000 ? 9 : 3));
  syncer::Log::instance().AddChannel(std::make_shared<DroppedLog>());
  shared = new Workspace();
  benchmark::RegisterBenchmark("BM_FirstSync_PairedWithFloor", BM_FirstSync_PairedWithFloor)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(pair_count);
  const int exit_code =
      syncer::benchmarks::RunWithRatios(argc, argv, [](const syncer::benchmarks::Figures&) { PrintPaired(); });
  delete shared;
  return exit_code;
}
