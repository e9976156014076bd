// The sync loops' two heavy passes against their floors, in one run, over the
// loopback test server:
//
// - One save-payloads pass of 1,000 dirty threads: the loop woken, the claim,
//   the request sent through the API client (compressed), the server's answer
//   merged, and the pass after it that finds nothing, against the same
//   request claimed from the database, compressed with zlib and sent with a
//   plain libcurl PUT, its answer parsed and applied with
//   Database::ApplySavePayloadsResponse by hand. The server answers both the
//   same way (every object back, one version newer).
// - One bulk payload of 10,000 threads: the URL queued, the payload fetched
//   and applied by the bulk download loop, and its pass that finds the queue
//   empty, against Database::ApplySyncerResponse of the same download
//   (API::DownloadBulkPayload) alone. Each iteration serves newer versions,
//   so that every object is written.
//
// The edits to upload and the payloads to serve are made between iterations,
// untimed. After the console table, each loop's time is printed over its
// floor's.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <zlib.h>

#include "api.pb.h"
#include "benchmarks/ratios.h"
#include "desktop/win/application/deviceversion.h"
#include "desktop/win/application/windowsapi.h"
#include "syncer.pb.h"
#include "syncer/app/delegate.h"
#include "syncer/app/loops/bulk_download_loop.h"
#include "syncer/app/loops/checksum_loop.h"
#include "syncer/app/loops/save_payloads_loop.h"
#include "syncer/app/metrics.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/changes.h"
#include "testing/loop_testing.h"
#include "testing/save_payloads_echo.h"
#include "testing/test_database.h"
#include "testing/test_server.h"

namespace {

constexpr int kDirtyObjects = 1000;
constexpr int kBulkObjects = 10000;
constexpr char kUserId[] = "abcAEAbench";
constexpr char kToken[] = "bench-token";

class Discard : public syncer::Log::Channel {
 public:
  void AddMessage(const syncer::LogMessage&) override {}
};

// A host that lets the benchmark wait, without spinning, for the loop to say
// that saving stopped: the pass after an upload found nothing more.
class Host : public syncer::Delegate {
 public:
  void ApplyChanges(syncer::Changes*) override {}
  void ClientShouldSignOut(proto::api::SignOutReason_Code, const std::string&) override {}
  void SavingPayloadsChanged(bool saving) override {
    if (saving) return;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ++stops_;
    }
    changed_.notify_all();
  }
  int stops() {
    std::lock_guard<std::mutex> hold(mutex_);
    return stops_;
  }
  bool AwaitStops(int count) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(60), [&] { return stops_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int stops_ = 0;  // guarded by mutex_
};

std::string ThreadId(int k) {
  const std::string digits = std::to_string(k);
  return "abcAAA" + std::string(5 - digits.size(), '0') + digits;
}

// The server, the client and an account's database, for the whole run.
struct World {
  World() : folder(syncer::testing::NewTestPath()) {
    // The client logs a line per call, and the store one per write of note.
    syncer::Log::instance().AddChannel(std::make_shared<Discard>());
    DeviceVersion::Init("1.0", 1, "Linux", "bench");
    server.set_record_bodies(false);
    server.Respond("/2/save-payloads", [](const syncer::testing::RecordedRequest& request) {
      return syncer::testing::Answer{200, syncer::testing::EchoSavePayloads(request.body)};
    });
    std::filesystem::create_directories(folder);
    if (!database.Open(kUserId, folder, "https://api.workspace.example", false, true, false, nullptr, nullptr)) {
      std::abort();
    }
  }
  ~World() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  const std::string folder;
  syncer::testing::TestServer server;
  Host host;
  syncer::Database database;
  syncer::WindowsAPI api{&host, server.base_url(), kToken, server.base_url(), "bench", kUserId};
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

// ---- Save-payloads pass

// The threads as the server sent them, once; then, before each pass, an edit
// of each title, as a handler saves it.
void Dirty(World& world, int round) {
  static bool seeded = false;
  if (!seeded) {
    seeded = true;
    proto::api::SyncerResponse response;
    for (int k = 0; k < kDirtyObjects; ++k) {
      syncer::Thread* thread = response.mutable_payloads()->add_threads();
      thread->set_id(ThreadId(k));
      thread->set_root_id(ThreadId(k));
      thread->set_sequence(1);
      thread->set_part_checksum(1000 + k);
      thread->set_title("from the server");
    }
    syncer::Changes changes(syncer::Changes::NETWORK);
    if (!world.database.ApplySyncerResponse(response, &changes, syncer::Source::PARTIAL)) std::abort();
  }
  std::vector<syncer::Thread> threads(kDirtyObjects);
  std::vector<const google::protobuf::Message*> edits;
  for (int k = 0; k < kDirtyObjects; ++k) {
    if (!world.database.storage()->Read(ThreadId(k), &threads[k], false)) std::abort();
    threads[k].set_title("edit " + std::to_string(round) + " of a title long enough to be a title");
    threads[k].add_dirty(syncer::Thread::kTitleFieldNumber);
    edits.push_back(&threads[k]);
  }
  syncer::Changes changes(syncer::Changes::LOCAL);
  if (!world.database.SaveObjects(edits, &changes)) std::abort();
}

void BM_SavePayloadsLoop_Pass(benchmark::State& state) {
  World& world = TheWorld();
  Host host;
  syncer::Metrics metrics;
  syncer::SavePayloadsLoop loop(&world.api, &world.database, &host, &metrics);
  loop.Start();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Dirty(world, ++round);
    state.ResumeTiming();
    const int stops = host.stops();
    if (!loop.ScheduleNow()) state.SkipWithError("the loop did not wake");
    // Done when the pass after the upload found nothing to send.
    if (!host.AwaitStops(stops + 1)) state.SkipWithError("the loop did not finish");
    state.PauseTiming();
    if (!syncer::LoopPeer::AwaitAsleep(&loop)) state.SkipWithError("the loop did not sleep");
    state.ResumeTiming();
  }
  if (world.database.IsDirty()) state.SkipWithError("edits were left unsent");
  loop.Stop();
  state.SetItemsProcessed(state.iterations() * kDirtyObjects);
}
BENCHMARK(BM_SavePayloadsLoop_Pass)->Unit(benchmark::kMillisecond)->UseRealTime();

size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

std::string Gzip(const std::string& data) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

void BM_Floor_SavePayloadsByHand(benchmark::State& state) {
  World& world = TheWorld();
  const std::string url = world.server.base_url() + "/2/save-payloads";
  curl_slist* headers = curl_slist_append(nullptr, (std::string("Authorization: Bearer ") + kToken).c_str());
  headers = curl_slist_append(headers, "Accept-Encoding: gzip");
  headers = curl_slist_append(headers, "Content-Encoding: gzip");
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "Content-Type:");
  int round = 1000000;
  for (auto _ : state) {
    state.PauseTiming();
    Dirty(world, ++round);
    state.ResumeTiming();
    proto::api::SavePayloadsRequest request;
    syncer::Changes claim(syncer::Changes::LOCAL);
    if (!world.database.GetSavePayloadsRequest(&request, &claim)) state.SkipWithError("nothing claimed");
    const std::string body = Gzip(world.api.Serialize(request));
    std::string reply;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("perform failed");
    curl_easy_cleanup(curl);
    proto::api::SyncerResponse response;
    if (!response.ParseFromString(reply)) state.SkipWithError("no answer");
    syncer::Changes changes(syncer::Changes::NETWORK);
    changes.set_cache_policy(syncer::Changes::CACHE_ALL_BUT_CLEAN_SECTIONS);
    if (!world.database.ApplySavePayloadsResponse(request, response, &changes)) state.SkipWithError("not applied");
  }
  curl_slist_free_all(headers);
  if (world.database.IsDirty()) state.SkipWithError("edits were left unsent");
  state.SetItemsProcessed(state.iterations() * kDirtyObjects);
}
BENCHMARK(BM_Floor_SavePayloadsByHand)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Bulk payload

// The version of the next bulk payload. One count for both sides and every
// repetition: a payload no newer than what is stored is compared and not
// written, and that is not the work measured here.
int NextBulkVersion() {
  static int version = 0;
  return ++version;
}

// A bulk payload of every thread at `version`, served at a path of its own.
std::string ServeBulk(World& world, int version) {
  syncer::Payload payload;
  for (int k = 0; k < kBulkObjects; ++k) {
    syncer::Thread* thread = payload.add_threads();
    thread->set_id("abcAAb" + ThreadId(k).substr(6));
    thread->set_root_id(thread->id());
    thread->set_sequence(version);
    thread->set_part_checksum(5000 + k);
    thread->set_title("bulk version " + std::to_string(version));
    thread->set_author_id("abcAEAother");
    thread->set_inbox_position(k);
  }
  const std::string path = "/bulk/" + std::to_string(version);
  world.server.ServeBulkPayload(path, payload.SerializeAsString(), kToken);
  return world.server.base_url() + path;
}

void BM_BulkDownloadLoop_Payload(benchmark::State& state) {
  World& world = TheWorld();
  Host host;
  syncer::ChecksumLoop checksum_loop(&world.api, &world.database, &host);
  syncer::BulkDownloadLoop loop(&world.api, &world.database, &host, &checksum_loop);
  loop.Start();
  int version = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The checksum pass the last empty queue started runs apart from this.
    checksum_loop.Stop();
    version = NextBulkVersion();
    const std::string url = ServeBulk(world, version);
    state.ResumeTiming();
    loop.AddUrl(url);
    // Done when the pass that found the queue empty has ended.
    if (!syncer::LoopPeer::AwaitAsleepUntil(&loop, 0)) state.SkipWithError("the loop did not finish");
  }
  loop.Stop();
  checksum_loop.Stop();
  syncer::Thread last;
  if (!world.database.storage()->Read("abcAAb00000", &last, false) || last.sequence() != version) {
    state.SkipWithError("the payload was not applied");
  }
  state.SetItemsProcessed(state.iterations() * kBulkObjects);
}
BENCHMARK(BM_BulkDownloadLoop_Payload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Floor_BulkDownloadAndApply(benchmark::State& state) {
  World& world = TheWorld();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string url = ServeBulk(world, NextBulkVersion());
    state.ResumeTiming();
    proto::api::SyncerResponse response;
    if (!world.api.DownloadBulkPayload(url, response.mutable_payloads())) state.SkipWithError("download failed");
    syncer::Changes changes(syncer::Changes::NETWORK);
    if (!world.database.ApplySyncerResponse(response, &changes, syncer::Source::BULK_PAYLOAD)) {
      state.SkipWithError("not applied");
    }
  }
  state.SetItemsProcessed(state.iterations() * kBulkObjects);
}
BENCHMARK(BM_Floor_BulkDownloadAndApply)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int exit_code = syncer::benchmarks::RunWithRatios(argc, argv, [](const syncer::benchmarks::Figures& figures) {
    figures.PrintRatio("BM_SavePayloadsLoop_Pass", "BM_Floor_SavePayloadsByHand", 1.5);
    figures.PrintRatio("BM_BulkDownloadLoop_Payload", "BM_Floor_BulkDownloadAndApply", 1.2);
  });
  return exit_code;
}
