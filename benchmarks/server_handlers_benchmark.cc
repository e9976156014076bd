// The handlers that search and reach the server, against their floors, in
// one run:
//
// - Handlers::Call of SEARCH_AUTOCOMPLETE (local part only) over an index of
//   100,000 people, against Autocomplete::FindMatches alone with the same
//   query, kinds, limit and thread query: the dispatch, the request's parse
//   and the response's serialisation are the handler's own cost.
// - Handlers::Call of CHECK_FOLDER_MEMBER_LIMIT, a forwarding handler, over
//   the loopback test server, against the same exchange made with the API
//   client directly (the same request, the reply parsed): the copies in and
//   out and the dispatch are the handler's own cost.
//
// The people are added to the database's autocomplete index as a network
// update would add them. After the console table, each engine figure is
// printed over its floor (medians, when the run has repetitions). On a busy
// machine, run the figures interleaved:
//   --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "api.pb.h"
#include "autocomplete.pb.h"
#include "benchmarks/ratios.h"
#include "desktop/win/application/deviceversion.h"
#include "desktop/win/application/windowsapi.h"
#include "handlers.pb.h"
#include "syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/core/autocomplete/autocomplete.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/mutex.h"
#include "syncer/core/store/changes.h"
#include "testing/engine_testing.h"
#include "testing/test_database.h"
#include "testing/test_server.h"

namespace {

constexpr char kUserId[] = "abcAEAself1";
constexpr char kServer[] = "https://api.workspace.example";
constexpr int kPeople = 100000;
constexpr char kQuery[] = "ann";
constexpr int kLimit = 10;
constexpr int kKinds = proto::autocomplete::USER;

class Discard : public syncer::Log::Channel {
 public:
  void AddMessage(const syncer::LogMessage&) override {}
};

// The account, its index of people, the loopback server, the API client and
// the handlers over a stand-in for the engine; made once for the run.
struct Setup {
  Setup() : folder(syncer::testing::NewTestPath()) {
    // The client logs a line per call; a channel keeps them off the terminal.
    syncer::Log::instance().AddChannel(std::make_shared<Discard>());
    DeviceVersion::Init("1.0", 1, "Linux", "bench");
    std::filesystem::create_directories(folder);
    database = std::make_unique<syncer::Database>();
    if (!database->Open(kUserId, folder, kServer, false, true, false, nullptr, nullptr)) {
      std::fprintf(stderr, "the benchmark's database did not open\n");
      std::abort();
    }
    static const char* const kFirst[] = {"Ann", "Anna", "Annette", "Bob", "Carla", "Dmitri", "Eve", "Farid"};
    static const char* const kLast[] = {"Smith", "Annis", "Jones", "Okafor", "Lee", "Novak", "Garcia"};
    syncer::Autocomplete* autocomplete = database->autocomplete();
    {
      syncer::Lock lock(autocomplete->mutex());
      for (int i = 0; i < kPeople; ++i) {
        syncer::User user;
        char id[16];
        std::snprintf(id, sizeof id, "abcAEA%05d", i);
        user.set_id(id);
        user.set_name(std::string(kFirst[i % 8]) + " " + kLast[(i / 8) % 7] + " " + std::to_string(i));
        autocomplete->AddUser(user, kKinds, (i % 97) / 97.0);
      }
    }
    server.set_record_bodies(false);
    proto::api::CheckFolderMemberLimitResponse reply;
    reply.mutable_alert_user_error()->set_error(proto::users::AlertUserError::HIT_MEMBER_CAP);
    server.Script("/2/check-folder-member-limit", {200, reply.SerializeAsString()});
    api =
        std::make_unique<syncer::WindowsAPI>(nullptr, server.base_url(), "token", server.base_url(), "bench", kUserId);
    application = std::make_unique<syncer::testing::TestApplication>(database.get(), api.get());
    handlers = std::make_unique<syncer::Handlers>(database.get(), application.get());
  }

  const std::string folder;
  std::unique_ptr<syncer::Database> database;
  syncer::testing::TestServer server;
  std::unique_ptr<syncer::WindowsAPI> api;
  std::unique_ptr<syncer::testing::TestApplication> application;
  std::unique_ptr<syncer::Handlers> handlers;
};

Setup& Get() {
  static Setup* setup = new Setup();
  return *setup;
}

void BM_Call_SearchAutocomplete(benchmark::State& state) {
  Setup& setup = Get();
  proto::handlers::SearchAutocomplete_Request request;
  request.set_query(kQuery);
  request.set_types(kKinds);
  request.set_num_results(kLimit);
  const std::string bytes = request.SerializeAsString();
  for (auto _ : state) {
    syncer::Changes changes(syncer::Changes::LOCAL);
    std::string response;
    if (!setup.handlers->Call(proto::handlers::SEARCH_AUTOCOMPLETE, bytes, &response, &changes, false)) {
      state.SkipWithError("call failed");
    }
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_Call_SearchAutocomplete)->Unit(benchmark::kMicrosecond);

void BM_Floor_FindMatches(benchmark::State& state) {
  Setup& setup = Get();
  const proto::threads::ThreadQuery thread_query;
  const std::vector<int> match_types;
  for (auto _ : state) {
    proto::autocomplete::Results results;
    setup.database->autocomplete()->FindMatches(kQuery, &results, kKinds, kLimit, &thread_query, &match_types);
    if (results.results_size() == 0) state.SkipWithError("nothing found");
    benchmark::DoNotOptimize(results);
  }
}
BENCHMARK(BM_Floor_FindMatches)->Unit(benchmark::kMicrosecond);

void BM_Call_CheckFolderMemberLimit(benchmark::State& state) {
  Setup& setup = Get();
  proto::handlers::CheckFolderMemberLimit_Request request;
  request.set_folder_id("abcAFAfold01");
  const std::string bytes = request.SerializeAsString();
  for (auto _ : state) {
    syncer::Changes changes(syncer::Changes::LOCAL);
    std::string response;
    if (!setup.handlers->Call(proto::handlers::CHECK_FOLDER_MEMBER_LIMIT, bytes, &response, &changes, false)) {
      state.SkipWithError("call failed");
    }
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_Call_CheckFolderMemberLimit)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Floor_ApiCheckFolderMemberLimit(benchmark::State& state) {
  Setup& setup = Get();
  proto::api::CheckFolderMemberLimitRequest request;
  request.set_folder_id("abcAFAfold01");
  for (auto _ : state) {
    proto::api::CheckFolderMemberLimitResponse reply;
    if (!setup.api->CheckFolderMemberLimit(request, &reply)) state.SkipWithError("call failed");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_Floor_ApiCheckFolderMemberLimit)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int exit_code = syncer::benchmarks::RunWithRatios(argc, argv, [](const syncer::benchmarks::Figures& figures) {
    figures.PrintRatio("BM_Call_SearchAutocomplete", "BM_Floor_FindMatches", 1.2);
    figures.PrintRatio("BM_Call_CheckFolderMemberLimit", "BM_Floor_ApiCheckFolderMemberLimit", 1.2);
  });
  std::error_code ignored;
  std::filesystem::remove_all(Get().folder, ignored);
  return exit_code;
}
