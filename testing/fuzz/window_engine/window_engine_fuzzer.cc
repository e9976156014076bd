// libFuzzer target for the window bridge with the sync engine behind it: the
// account bridge (the engine and its loops, the API client, the thread pool
// of the windows' loads and handler calls) over a store in LevelDB's memory
// env, one window bridge over it driven through the test host, and the
// reference sync server on a loopback port, started once per process. An
// input (engine_inputs.h) mixes the page's messages with moves of the
// engine clock, which run the loops' passes against the server, renames
// made on the server by another device, and a restart of the engine after a
// sign-out; so exports and prints with edits pending, the loops' uploads
// and updates and their pushes to the page, and sign-out with and without
// edits pending are reached.
//
// Every input starts from the same state: the engine clock at one moment,
// the server restored to what it held after the account's first sync, the
// store a copy of the one that sync left, the engine's random source seeded.
// The engine's threads all end with each input (the window shut down, the
// engine stopped, the account destroyed), so nothing of one input runs into
// the next. What still varies is the order in which the engine's threads
// meet (the loops run side by side, as do the pool's calls).
//
// Beyond the sanitizers' checks it aborts when
// - the engine does not start on the copied store, or its work does not end
//   within a deadline of real time (a load or call unanswered, a loop that
//   does not go back to sleep with nothing due);
// - the window's host calls break the window bridge target's rules
//   (testing/fuzz/window_bridge/page_checks.h), or a push or report of the
//   account (its ToJsMessage, UpdateUnsavedChanges, UpdateLinkedAccount) is
//   not a push the page can read, or a host text is not UTF-8;
// - once the engine has stopped, an object a handler call acknowledged as
//   changed is neither still dirty nor on the server as the replica holds it
//   (the server may hold a newer version, made by another device);
// - the store's indexes, dirty markers or checksum records disagree with its
//   objects.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <google/protobuf/message.h>
#include <leveldb/env.h>
#include <leveldb/helpers/memenv.h>

#include "bridge.pb.h"
#include "desktop/win/application/applicationbridge.h"
#include "desktop/win/application/deviceversion.h"
#include "syncer.pb.h"
#include "syncer/app/application.h"
#include "syncer/app/loops/loop.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/random.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/runtime/utf8.h"
#include "syncer/core/store/object_header.h"
#include "syncer/core/store/type.h"
#include "testing/account_host.h"  // ApplicationBridgePeer
#include "testing/application_testing.h"
#include "testing/bridge_host.h"
#include "testing/fuzz/window_bridge/page_checks.h"
#include "testing/fuzz/window_bridge/page_inputs.h"
#include "testing/fuzz/window_engine/engine_inputs.h"
#include "testing/index_check.h"
#include "testing/loop_testing.h"
#include "testing/manual_clock.h"
#include "testing/reference_server/reference_server.h"
#include "testing/reference_server/server_store.h"

namespace syncer::fuzz {
namespace {

namespace fs = std::filesystem;
using proto::bridge::FromJs;

constexpr char kToken[] = "t0ken";
constexpr int64_t kStart = 1700000000000000;
// The longest the engine's work may take, in real time, before the input
// counts as a hang.
constexpr auto kDeadline = std::chrono::seconds(30);

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "window_engine_fuzzer: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// Keeps the engine's log quiet, but for the line a failed CHECK writes
// before it aborts.
class QuietChannel : public Log::Channel {
 public:
  void AddMessage(const LogMessage& record) override {
    if (record.message().rfind("CHECK failed", 0) == 0) std::fprintf(stderr, "%s\n", record.message().c_str());
  }
};

// Every file under `folder`, copied from one memory env to another.
bool CopyFiles(leveldb::Env* from, leveldb::Env* to, const std::string& folder) {
  std::vector<std::string> names;
  if (!from->GetChildren(folder, &names).ok()) return false;
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    std::string contents;
    if (!leveldb::ReadFileToString(from, path, &contents).ok()) return false;
    if (!leveldb::WriteStringToFile(to, contents, path).ok()) return false;
  }
  return !names.empty();
}

// The blocking control calls of the account run off its main thread, as
// the host makes them.
void OffMain(const std::function<void()>& call) { std::thread(call).join(); }

bool ParsesAsPageMessage(const std::string& bytes, FromJs* message) {
  return message->ParsePartialFromString(bytes) && message->IsInitialized();
}

// One input's account: the account bridge over a store, its window and what
// the account's own callbacks received.
class Account {
 public:
  Account(leveldb::Env* env, const std::string& folder, const std::string& url) {
    bridge_.ToJsMessageDelegate = [this](const std::string& text, const std::string&) {
      calls_.Record("ToJsMessage", {text}, false);
    };
    bridge_.SignOutDelegate = [this](bool remove) { calls_.Record("SignOut", {remove ? "true" : "false"}, false); };
    bridge_.NotificationDelegate = [this](const std::string& object_id, const std::string& message_id,
                                          const std::string& title, const std::string& text, const std::string& img,
                                          const std::string& recipient_id, int32_t) {
      calls_.Record("Notification", {object_id, message_id, title, text, img, recipient_id}, false);
    };
    bridge_.UpdateLinkedAccountDelegate = [this](const std::string& text, const std::string&) {
      calls_.Record("UpdateLinkedAccount", {text}, false);
    };
    bridge_.UpdateUnsavedChangesDelegate = [this](const std::string& text, const std::string&) {
      calls_.Record("UpdateUnsavedChanges", {text}, false);
    };
    bridge_.WarnDatabaseWriteErrorDelegate = [this] { calls_.Record("WarnDatabaseWriteError", {}, false); };
    ApplicationBridgePeer::set_env(&bridge_, env);
    const ApplicationBridge::InitStatus status =
        bridge_.Initialize(folder, std::string(kUserId), std::string(kToken), std::string("engine-fuzz/1.0"),
                           std::string("Linux 6.1"), 4321, std::nullopt, url, url, url, std::string("127.0.0.1"));
    if (status != ApplicationBridge::OK) Fail("the account did not start: status " + std::to_string(status));
    if (!bridge_.InitializeIndexes()) Fail("the account's indexes did not build");
    std::unique_ptr<NativeBridge> window = bridge_.CreateNativeBridge(1);
    if (!window) Fail("the account made no window");
    window_ = std::make_unique<testing::BridgeHost>(std::move(window));
  }
  // Stops what still runs; the checks have been made by then.
  ~Account() { Close(); }

  ApplicationBridge* bridge() { return &bridge_; }
  testing::BridgeHost* window() { return window_.get(); }
  testing::HostCalls* calls() { return &calls_; }
  Database* database() { return ApplicationBridgePeer::database(&bridge_); }
  Application* application() { return ApplicationBridgePeer::application(&bridge_); }

  void StartUpdating(bool update_inbox) {
    OffMain([this, update_inbox] { bridge_.StartUpdating(update_inbox); });
  }
  // The window shut down, then the engine stopped: no loop, update or pool
  // thread runs after it, and the store stays open to be read.
  void Stop() {
    if (window_) window_->ShutDown(false);
    OffMain([this] { bridge_.StopUpdating(false, false); });
  }
  void Close() {
    Stop();
    window_.reset();
    bridge_.Destroy();
  }

 private:
  ApplicationBridge bridge_;
  testing::HostCalls calls_;
  std::unique_ptr<testing::BridgeHost> window_;
};

// Until every load and handler call that must be answered has been; false at
// the deadline.
bool AwaitAnswers(testing::BridgeHost* window, const Expected& expected) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    const std::vector<testing::HostCall> calls = window->calls("ToJsMessage");
    if (AllAnswered(calls, expected)) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    window->AwaitCalls("ToJsMessage", calls.size() + 1, std::chrono::seconds(1));
  }
}

// Until every running loop sleeps with nothing due now, seen so twice in a
// row: a pass that ends during one look may have woken a loop looked at
// before it, which the next look finds due. False at the deadline.
bool AwaitLoopsAsleep(Application* application) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  int quiet_looks = 0;
  while (quiet_looks < 2) {
    if (std::chrono::steady_clock::now() > until) return false;
    bool quiet = true;
    for (Loop* loop : ApplicationPeer::Loops(application)) {
      if (!LoopPeer::Running(loop)) continue;
      int64_t next = 0;
      bool blocked = false;
      if (!LoopPeer::AwaitAsleepAndRead(loop, &next, &blocked)) {
        if (LoopPeer::Running(loop)) return false;
        continue;  // stopped meanwhile
      }
      if (next != 0 && next <= timestamp() && !blocked) quiet = false;
    }
    quiet_looks = quiet ? quiet_looks + 1 : 0;
    if (!quiet) std::this_thread::yield();
  }
  return true;
}

bool IsDirty(const google::protobuf::Message& object) {
  return header::ListSize(object, header::kDirty) > 0 || header::ListSize(object, header::kPending) > 0;
}

class Fixture {
 public:
  Fixture();
  ~Fixture() {
    server_.Stop();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void Run(const std::vector<EngineStep>& steps);

 private:
  void Rename(EngineStep::Kind kind, const std::string& text);
  void CheckAcknowledged(Account* account, const std::set<std::string>& ids);

  testing::ManualClock clock_{kStart};
  const fs::path root_;
  const std::string folder_;
  testing::ReferenceServer server_;
  std::map<std::string, std::string> server_state_;
  // The store after the account's first sync.
  std::unique_ptr<leveldb::Env> template_env_;
};

Fixture::Fixture()
    : root_(fs::temp_directory_path() / ("window_engine_fuzzer." + std::to_string(::getpid()))),
      folder_((root_ / "account").string()) {
  Log::instance().AddChannel(std::make_shared<QuietChannel>());
  ApplicationBridge::SetMainThread();
  DeviceVersion::Init("9.8.7", 65, "Linux 6.1", "Box 9 Pro");
  fs::remove_all(root_);
  fs::create_directories(folder_);
  std::string error;
  if (!server_.Start(&error) || !server_.AddAccount(kUserId, &error) || !server_.AddToken(kUserId, kToken, &error) ||
      !server_.Seed(kUserId, StorePayload(), &error)) {
    Fail("the server did not start: " + error);
  }
  if (!server_.SaveState(&server_state_)) Fail("the server's state could not be read");
  template_env_.reset(leveldb::NewMemEnv(leveldb::Env::Default()));
  {
    Account account(template_env_.get(), folder_, server_.base_url());
    account.StartUpdating(true);
    if (!AwaitLoopsAsleep(account.application())) Fail("the first sync did not settle");
    account.Close();
  }
  // The server as the first sync left it, so that each input's start finds
  // the replica caught up.
  if (!server_.SaveState(&server_state_)) Fail("the server's state could not be read");
  Thread thread;
  std::unique_ptr<leveldb::Env> env(leveldb::NewMemEnv(leveldb::Env::Default()));
  if (!CopyFiles(template_env_.get(), env.get(), folder_)) Fail("the first sync left no store");
  Account account(env.get(), folder_, server_.base_url());
  if (!account.database()->LoadObject(kThreadId, &thread, false)) Fail("the first sync did not bring the thread");
}

void Fixture::Rename(EngineStep::Kind kind, const std::string& text) {
  const std::string title = ReplaceInvalidUtf8(text);
  Payload payload;
  if (kind == EngineStep::kServerThreadTitle) {
    Thread* thread = payload.add_threads();
    if (!server_.ReadObject(kUserId, kThreadId, thread)) Fail("the server lost the thread");
    thread->set_title(title);
  } else {
    Folder* folder = payload.add_folders();
    if (!server_.ReadObject(kUserId, kFolderId, folder)) Fail("the server lost the folder");
    folder->set_title(title);
  }
  std::string error;
  if (!server_.Seed(kUserId, payload, &error)) Fail("the server refused a rename: " + error);
}

void Fixture::CheckAcknowledged(Account* account, const std::set<std::string>& ids) {
  for (const std::string& id : ids) {
    if (id.size() < 5) continue;  // no object's id
    std::unique_ptr<google::protobuf::Message> local(Type::Of(ID::Type(id)).New());
    if (!local || !account->database()->LoadObject(id, local.get(), true)) continue;  // removed since
    if (IsDirty(*local)) continue;
    const std::string stored_id = header::ReadString(*local, header::kId);
    std::unique_ptr<google::protobuf::Message> remote(local->New());
    if (!server_.ReadObject(kUserId, stored_id, remote.get())) {
      Fail("an acknowledged edit of " + id + " is neither dirty nor on the server");
    }
    const int64_t local_version = header::ReadInt64(*local, header::kSequence);
    const int64_t server_version = header::ReadInt64(*remote, header::kSequence);
    if (server_version > local_version) continue;  // another device wrote it since
    if (server_version < local_version) {
      Fail("the replica holds " + id + " at version " + std::to_string(local_version) + ", past the server's " +
           std::to_string(server_version));
    }
    if (!testing::ServerStore::SameContent(*local, *remote)) {
      Fail("an acknowledged edit of " + id + " is not dirty and differs from the server's copy at version " +
           std::to_string(server_version));
    }
  }
}

void Fixture::Run(const std::vector<EngineStep>& steps) {
  clock_.Set(kStart);
  SeedRandomForTesting(1);
  if (!server_.RestoreState(server_state_)) Fail("the server's state could not be restored");
  std::unique_ptr<leveldb::Env> env(leveldb::NewMemEnv(leveldb::Env::Default()));
  if (!CopyFiles(template_env_.get(), env.get(), folder_)) Fail("the store could not be copied");
  Account account(env.get(), folder_, server_.base_url());
  account.StartUpdating(true);
  testing::BridgeHost* window = account.window();
  Expected expected;
  // Between the engine's steps the page's work so far is awaited, so that
  // each step meets it done.
  auto settle = [&] {
    if (!AwaitAnswers(window, expected)) Fail("a load or handler call was not answered in time");
    if (!AwaitLoopsAsleep(account.application())) Fail("the loops did not go back to sleep");
  };
  settle();
  for (const EngineStep& step : steps) {
    switch (step.kind) {
      case EngineStep::kPage: {
        std::string bytes = step.page.bytes;
        int32_t code = step.page.code;
        if (step.page.form == PageRecord::kPbLite) {
          FromJs read;
          if (!read.ParsePartialFromPbLiteString(step.page.bytes)) break;
          bytes = read.SerializePartialAsString();
          code = read.op();
        }
        FromJs message;
        const bool parsed = ParsesAsPageMessage(bytes, &message);
        if (step.page.form == PageRecord::kBinaryOwnOp && message.has_op()) code = message.op();
        if (parsed) Expect(message, code, &expected);
        window->SendBytes(bytes, code);
        break;
      }
      case EngineStep::kAdvance:
        settle();
        clock_.Advance(int64_t{step.seconds} * 1000000);
        settle();
        break;
      case EngineStep::kServerThreadTitle:
      case EngineStep::kServerFolderTitle:
        settle();
        Rename(step.kind, step.text);
        break;
      case EngineStep::kResume:
        settle();
        account.StartUpdating(false);
        settle();
        break;
    }
  }
  settle();
  account.Stop();

  std::vector<testing::PageMessage> answers;
  const std::string wrong = CheckCalls(window->calls(), expected, true, &answers);
  if (!wrong.empty()) Fail(wrong);
  for (const testing::HostCall& call : account.calls()->calls()) {
    for (const std::string& arg : call.args) {
      if (!IsValidUtf8(arg)) Fail("the account's " + call.name + " received a text that is not UTF-8");
    }
    if (call.name != "ToJsMessage" && call.name != "UpdateUnsavedChanges" && call.name != "UpdateLinkedAccount") {
      continue;
    }
    testing::PageMessage page;
    std::string error;
    if (!testing::ReadCallText(call.args.at(0), &page, &error)) Fail("the account's " + call.name + ": " + error);
    if (page.answer) Fail("the account's " + call.name + " carried an answer");
  }
  std::set<std::string> acknowledged;
  for (const testing::PageMessage& answer : answers) {
    if (!answer.response.call_handler().success()) continue;
    const ChangesData& changes = answer.response.call_handler().changes();
    acknowledged.insert(changes.ids().begin(), changes.ids().end());
  }
  CheckAcknowledged(&account, acknowledged);
  Storage* storage = account.database()->storage();
  for (const std::string& line : testing::IndexDifferences(storage, kUserId)) Fail("index: " + line);
  for (const std::string& line : testing::DirtyMarkerDifferences(storage)) Fail("dirty marker: " + line);
  for (const std::string& line : testing::ChecksumDifferences(storage)) Fail("checksum: " + line);
}

Fixture* fixture = nullptr;

}  // namespace
}  // namespace syncer::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  syncer::fuzz::fixture = new syncer::fuzz::Fixture();
  std::atexit([] { delete syncer::fuzz::fixture; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  syncer::fuzz::fixture->Run(syncer::fuzz::DecodeEngineInput(data, size));
  return 0;
}
