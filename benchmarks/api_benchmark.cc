// A server call over loopback TCP: the API client (a worker thread, a fresh
// libcurl handle and connection per call, the reply parsed) against plain
// libcurl with a fresh handle per call, the same on a thread started for it,
// and one handle reused, whose kept connection is the floor. A thread started
// and waited for on a condition variable is the worker's own cost.
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "desktop/win/application/deviceversion.h"
#include "desktop/win/application/windowsapi.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/mutex.h"
#include "testing/test_server.h"

namespace {

class Discard : public syncer::Log::Channel {
 public:
  void AddMessage(const syncer::LogMessage&) override {}
};

// One server for the whole run, answering every PUT with an empty reply.
syncer::testing::TestServer& Server() {
  static syncer::testing::TestServer* server = [] {
    // The client logs a line per call; a channel keeps them off the terminal.
    syncer::Log::instance().AddChannel(std::make_shared<Discard>());
    DeviceVersion::Init("1.0", 1, "Linux", "bench");
    auto* s = new syncer::testing::TestServer();
    s->set_record_bodies(false);
    s->Script("/2/echo", {200, ""});
    return s;
  }();
  return *server;
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// The options the client sets, on a handle of the benchmark's own.
void SetUp(CURL* curl, const std::string& url, const std::string& body, curl_slist* headers) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
}

curl_slist* Headers() {
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer token");
  headers = curl_slist_append(headers, "Accept-Encoding: gzip");
  headers = curl_slist_append(headers, "Expect:");
  return curl_slist_append(headers, "Content-Type:");
}

void BM_WindowsApiPut(benchmark::State& state) {
  const std::string url = Server().base_url();
  syncer::WindowsAPI api(nullptr, url, "token", url, "bench", "user");
  const std::string body(state.range(0), 'b');
  for (auto _ : state) {
    proto::api::GenericResponse response;
    if (!api.ApiCall("echo", body, &response, false, nullptr)) state.SkipWithError("call failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_CurlFreshHandlePut(benchmark::State& state) {
  const std::string url = Server().base_url() + "/2/echo";
  const std::string body(state.range(0), 'b');
  curl_slist* headers = Headers();
  for (auto _ : state) {
    CURL* curl = curl_easy_init();
    SetUp(curl, url, body, headers);
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("perform failed");
    curl_easy_cleanup(curl);
  }
  curl_slist_free_all(headers);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The fresh handle's exchange on a thread started for it and joined: where
// the client's time beyond the plain exchange goes.
void BM_CurlFreshHandleOnNewThreadPut(benchmark::State& state) {
  const std::string url = Server().base_url() + "/2/echo";
  const std::string body(state.range(0), 'b');
  curl_slist* headers = Headers();
  for (auto _ : state) {
    CURLcode code = CURLE_OK;
    std::thread([&] {
      CURL* curl = curl_easy_init();
      SetUp(curl, url, body, headers);
      code = curl_easy_perform(curl);
      curl_easy_cleanup(curl);
    }).join();
    if (code != CURLE_OK) state.SkipWithError("perform failed");
  }
  curl_slist_free_all(headers);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_CurlReusedHandlePut(benchmark::State& state) {
  const std::string url = Server().base_url() + "/2/echo";
  const std::string body(state.range(0), 'b');
  curl_slist* headers = Headers();
  CURL* curl = curl_easy_init();
  SetUp(curl, url, body, headers);
  for (auto _ : state) {
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("perform failed");
  }
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// What HttpRequest adds to every exchange: a detached worker that stores a
// result and wakes the caller waiting on a condition variable.
void BM_WorkerHandoff(benchmark::State& state) {
  for (auto _ : state) {
    auto mutex = std::make_shared<syncer::Mutex>();
    auto signal = std::make_shared<syncer::CondVar>(mutex.get());
    auto done = std::make_shared<bool>(false);
    std::thread([mutex, signal, done] {
      syncer::Lock lock(mutex.get());
      *done = true;
      signal->SignalAll();
    }).detach();
    syncer::Lock lock(mutex.get());
    while (!*done) signal->Wait();
  }
}

BENCHMARK(BM_WindowsApiPut)->Arg(1 << 10)->Arg(100 << 10)->Arg(5 << 20)->UseRealTime();
BENCHMARK(BM_CurlFreshHandlePut)->Arg(1 << 10)->Arg(100 << 10)->Arg(5 << 20)->UseRealTime();
BENCHMARK(BM_CurlFreshHandleOnNewThreadPut)->Arg(1 << 10)->Arg(100 << 10)->Arg(5 << 20)->UseRealTime();
BENCHMARK(BM_CurlReusedHandlePut)->Arg(1 << 10)->Arg(100 << 10)->Arg(5 << 20)->UseRealTime();
BENCHMARK(BM_WorkerHandoff)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
