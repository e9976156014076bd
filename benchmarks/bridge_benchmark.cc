// A handler call through the window bridge against the same call made on
// Handlers::Call alone, in one run.
//
// Through the bridge: the page's FromJs (op 86) handed to
// handleMessageBinaryWithCode, queued on the pool, parsed there, the handler
// run with a fresh change record, the answer built as a FromJsResponse, its
// call text made and Base64-encoded for the host, and the host's ToJsMessage
// callback reached, which wakes the benchmark thread. The floor: Call of the
// same handler and request on the calling thread. Two handlers: DATABASE_IS_DIRTY
// (a few preference reads) and the page's bulk load of a thread with 300
// messages through LOAD_DATA, where the answer's size weighs.
//
// Beside them, the page's start-up options with seed data for an inbox of 500
// threads against the seed's bulk load alone.
//
// After the console table, each bridge figure is printed over its floor.
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "benchmarks/ratios.h"
#include "bridge.pb.h"
#include "desktop/win/application/nativebridge.h"
#include "desktop/win/application/threadpool.h"
#include "handlers.pb.h"
#include "syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/changes.h"

namespace {

constexpr char kUserId[] = "abcAEAself1";
constexpr char kServer[] = "https://api.workspace.example";
constexpr char kThread[] = "abcAAthrd01";

struct Account {
  Account() : folder(std::filesystem::temp_directory_path() / ("bridge-benchmark-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(folder);
    database = std::make_unique<syncer::Database>();
    if (!database->Open(kUserId, folder, kServer, false, true, false, nullptr, nullptr)) std::abort();
    proto::api::SyncerResponse response;
    syncer::Payload* payload = response.mutable_payloads();
    syncer::User* user = payload->add_users();
    user->set_id(kUserId);
    user->set_sequence(1);
    syncer::Thread* thread = payload->add_threads();
    thread->set_id(kThread);
    thread->set_sequence(1);
    thread->set_root_id(kThread);
    for (int i = 0; i < 300; ++i) {
      syncer::Message* message = payload->add_messages();
      char id[16];
      std::snprintf(id, sizeof(id), "abcADm%05d", i);
      message->set_id(id);
      message->set_sequence(1);
      message->set_root_id(kThread);
      message->set_thread_id(kThread);
      message->set_text("A message of ordinary length, said in the thread, number " + std::to_string(i));
    }
    // The inbox: 500 threads.
    for (int i = 0; i < 500; ++i) {
      syncer::Thread* inbox = payload->add_threads();
      char id[16];
      std::snprintf(id, sizeof(id), "abcAAi%05d", i);
      inbox->set_id(id);
      inbox->set_sequence(1);
      inbox->set_root_id(id);
      inbox->set_inbox_position(1000 + i);
      inbox->set_thread_class(proto::threads::ThreadEnum::GROUP_CHAT);
    }
    syncer::Changes changes(syncer::Changes::NETWORK);
    if (!database->ApplySyncerResponse(response, &changes, syncer::Source::PARTIAL)) std::abort();
    handlers = std::make_unique<syncer::Handlers>(database.get(), nullptr);
    pool = std::make_unique<syncer::ThreadPool>(4, 64);
    bridge = std::make_unique<syncer::NativeBridge>(database.get(), handlers.get(), pool.get(), "s/1", "v", 1, &host);
    bridge->ToJsMessage = [this](const std::string&, bool) {
      std::lock_guard<std::mutex> lock(mutex);
      ++answers;
      answered.notify_all();
    };
  }
  ~Account() {
    bridge.reset();
    pool.reset();
    handlers.reset();
    database.reset();
    std::filesystem::remove_all(folder);
  }

  const std::filesystem::path folder;
  syncer::Host host;
  std::unique_ptr<syncer::Database> database;
  std::unique_ptr<syncer::Handlers> handlers;
  std::unique_ptr<syncer::ThreadPool> pool;
  std::unique_ptr<syncer::NativeBridge> bridge;
  std::mutex mutex;
  std::condition_variable answered;
  long answers = 0;  // guarded by mutex
};

// Made by the first benchmark that needs it; main destroys it, which removes
// its data folder.
std::unique_ptr<Account> the_account;

Account& TheAccount() {
  if (!the_account) the_account = std::make_unique<Account>();
  return *the_account;
}

std::string Request(proto::handlers::Handler handler) {
  if (handler == proto::handlers::LOAD_DATA) {
    proto::handlers::LoadData_Request request;
    syncer::LoadData_Request_BulkLoad* load = request.mutable_load_data_request()->add_bulk_loads();
    load->set_type(syncer::LoadData_Request_BulkLoad::THREAD);
    load->set_arg0(kThread);
    request.mutable_load_data_request()->set_binary_pbs(true);
    return request.SerializeAsString();
  }
  return proto::handlers::DatabaseIsDirty_Request().SerializeAsString();
}

void BM_HandlersCall(benchmark::State& state) {
  Account& account = TheAccount();
  const auto handler = static_cast<proto::handlers::Handler>(state.range(0));
  const std::string request = Request(handler);
  for (auto _ : state) {
    std::string response;
    syncer::Changes changes(syncer::Changes::LOCAL);
    changes.set_cache_policy(syncer::Changes::CACHE_ALL_BUT_CLEAN_SECTIONS);
    if (!account.handlers->Call(handler, request, &response, &changes, false)) state.SkipWithError("call failed");
    benchmark::DoNotOptimize(response);
  }
}

void BM_BridgeCall(benchmark::State& state) {
  Account& account = TheAccount();
  const auto handler = static_cast<proto::handlers::Handler>(state.range(0));
  proto::bridge::FromJs message;
  message.set_op(proto::bridge::FromJs::CALL_HANDLER);
  message.set_request_id(7);
  message.mutable_call_handler()->set_handler(handler);
  message.mutable_call_handler()->set_request_binary(Request(handler));
  const std::string bytes = message.SerializeAsString();
  for (auto _ : state) {
    long before;
    {
      std::lock_guard<std::mutex> lock(account.mutex);
      before = account.answers;
    }
    account.bridge->handleMessageBinaryWithCode(bytes, proto::bridge::FromJs::CALL_HANDLER);
    std::unique_lock<std::mutex> lock(account.mutex);
    account.answered.wait(lock, [&] { return account.answers > before; });
  }
}

// The page's start-up options with their seed data (the user, the inbox of
// 500 threads and the sidebar), against the seed's bulk load alone.
syncer::LoadData_Request SeedRequest() {
  syncer::LoadData_Request seed;
  seed.set_binary_pbs(true);
  seed.add_object_ids(kUserId);
  seed.add_bulk_loads()->set_type(syncer::LoadData_Request_BulkLoad::INBOX);
  syncer::LoadData_Request_BulkLoad* sidebar = seed.add_bulk_loads();
  sidebar->set_type(syncer::LoadData_Request_BulkLoad::SIDEBAR);
  sidebar->set_arg0(kUserId);
  return seed;
}

void BM_SeedLoad(benchmark::State& state) {
  Account& account = TheAccount();
  proto::handlers::LoadData_Request request;
  *request.mutable_load_data_request() = SeedRequest();
  for (auto _ : state) {
    proto::handlers::LoadData_Response response;
    syncer::Changes changes(syncer::Changes::LOCAL);
    if (!account.handlers->LoadData(request, &response, &changes)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(response);
  }
}

void BM_InitOptions(benchmark::State& state) {
  Account& account = TheAccount();
  size_t size = 0;
  for (auto _ : state) {
    std::string options = account.bridge->InitOptions(std::nullopt, std::nullopt, false, false, false, std::nullopt);
    size = options.size();
    benchmark::DoNotOptimize(options);
  }
  state.counters["bytes"] = static_cast<double>(size);
}

BENCHMARK(BM_SeedLoad);
BENCHMARK(BM_InitOptions);
BENCHMARK(BM_HandlersCall)->Arg(proto::handlers::DATABASE_IS_DIRTY)->Arg(proto::handlers::LOAD_DATA);
BENCHMARK(BM_BridgeCall)->Arg(proto::handlers::DATABASE_IS_DIRTY)->Arg(proto::handlers::LOAD_DATA);

}  // namespace

int main(int argc, char** argv) {
  // The loads' log lines would otherwise go to standard error, in the
  // figures of both sides.
  class Discard : public syncer::Log::Channel {
    void AddMessage(const syncer::LogMessage&) override {}
  };
  syncer::Log::instance().AddChannel(std::make_shared<Discard>());
  const int exit_code = syncer::benchmarks::RunWithRatios(argc, argv, [](const syncer::benchmarks::Figures& figures) {
    figures.PrintRatio("BM_InitOptions", "BM_SeedLoad", 2);
    for (const int handler : {proto::handlers::DATABASE_IS_DIRTY, proto::handlers::LOAD_DATA}) {
      const std::string arg = "/" + std::to_string(handler);
      figures.PrintRatio("BM_BridgeCall" + arg, "BM_HandlersCall" + arg, 1.5);
    }
  });
  the_account.reset();
  return exit_code;
}
