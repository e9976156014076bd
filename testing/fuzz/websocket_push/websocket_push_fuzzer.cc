// libFuzzer target for what a host's websocket hands the engine: frames as
// the server pushes them (serialised SyncerResponse records: changed objects,
// relayed presence and transient sections) given to the account bridge's
// UpdateFromWebsocket, with and without notify, between reports of a dropped
// socket (WebsocketDisconnected). The input's form is in push_inputs.h; the
// seed corpus is real pushes of the reference server, captured by
// websocket_push_make_seeds.
//
// A target of its own rather than a step of the window-engine one: a push
// goes through the account bridge alone (no page message, no loop, no
// server), so an input costs a store copy and a bridge start and no loop
// passes or server exchanges, and every input is about the push: some 40
// inputs a second in the ASan tree on a busy machine.
//
// Every input starts from the same replica: the account's store (a copy, in
// LevelDB's memory env) holding the workspace of the window bridge target,
// synced, with one local edit not yet uploaded (the thread's title), the
// engine clock at one moment and its loops not started.
//
// Beyond the sanitizers' checks it aborts when
// - a push or report the account's host receives is not a message the page
//   can read, or carries an answer, or a host text is not UTF-8;
// - the signed-in user's own transient sections reach the page;
// - a push handed in without notify raises a desktop notification;
// - the local edit is lost: the thread no longer holds its title, dirty, as
//   no server data may overwrite a field the user changed (an input that
//   removes the thread's group with a tombstone excepted);
// - the store's indexes, dirty markers or checksum records disagree with its
//   objects.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <leveldb/env.h>
#include <leveldb/helpers/memenv.h>

#include "api.pb.h"
#include "bridge.pb.h"
#include "desktop/win/application/applicationbridge.h"
#include "desktop/win/application/deviceversion.h"
#include "syncer.pb.h"
#include "syncer/app/application.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/utf8.h"
#include "syncer/core/store/changes.h"
#include "testing/account_host.h"  // ApplicationBridgePeer
#include "testing/bridge_host.h"
#include "testing/fuzz/websocket_push/push_inputs.h"
#include "testing/fuzz/window_bridge/page_inputs.h"
#include "testing/index_check.h"
#include "testing/manual_clock.h"

namespace syncer::fuzz {
namespace {

namespace fs = std::filesystem;

constexpr char kToken[] = "t0ken";
constexpr char kLocalTitle[] = "Renamed here, not uploaded yet";
constexpr int64_t kStart = 1700000000000000;
constexpr char kNowhere[] = "http://127.0.0.1:9";

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "websocket_push_fuzzer: %s\n", what.c_str());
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

// The host's websocket thread: UpdateFromWebsocket refuses the main one.
void OffMain(const std::function<void()>& call) { std::thread(call).join(); }

// The account bridge over a store, its engine never started (nothing reaches
// a server), and what its callbacks received.
class Account {
 public:
  Account(leveldb::Env* env, const std::string& folder) {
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
    const ApplicationBridge::InitStatus status = bridge_.Initialize(
        folder, std::string(kUserId), std::string(kToken), std::string("push-fuzz/1.0"), std::string("Linux 6.1"), 4321,
        std::nullopt, std::string(kNowhere), std::string(kNowhere), std::string(kNowhere), std::string("127.0.0.1"));
    if (status != ApplicationBridge::OK) Fail("the account did not start: status " + std::to_string(status));
    if (!bridge_.InitializeIndexes()) Fail("the account's indexes did not build");
  }
  ~Account() { bridge_.Destroy(); }

  ApplicationBridge* bridge() { return &bridge_; }
  testing::HostCalls* calls() { return &calls_; }
  Database* database() { return ApplicationBridgePeer::database(&bridge_); }
  Application* application() { return ApplicationBridgePeer::application(&bridge_); }

 private:
  ApplicationBridge bridge_;
  testing::HostCalls calls_;
};

class Fixture {
 public:
  Fixture();
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void Run(const std::vector<PushEvent>& events);

 private:
  testing::ManualClock clock_{kStart};
  const fs::path root_;
  const std::string folder_;
  // The synced store with its local edit.
  std::unique_ptr<leveldb::Env> template_env_;
};

Fixture::Fixture()
    : root_(fs::temp_directory_path() / ("websocket_push_fuzzer." + std::to_string(::getpid()))),
      folder_((root_ / "account").string()) {
  Log::instance().AddChannel(std::make_shared<QuietChannel>());
  ApplicationBridge::SetMainThread();
  DeviceVersion::Init("9.8.7", 65, "Linux 6.1", "Box 9 Pro");
  fs::remove_all(root_);
  fs::create_directories(folder_);
  template_env_.reset(leveldb::NewMemEnv(leveldb::Env::Default()));
  Account account(template_env_.get(), folder_);
  proto::api::SyncerResponse first;
  *first.mutable_payloads() = StorePayload();
  first.mutable_payloads()->set_min_updated_usec(5);
  first.mutable_payloads()->set_update_checkpoint_usec(5);
  first.mutable_payloads()->set_backlog_updated_usec(5);
  bool applied = false;
  OffMain([&] { applied = account.application()->UpdateFromNetwork(first, Source::ZERO_PARTIAL); });
  if (!applied) Fail("the workspace did not apply");
  Thread thread;
  if (!account.database()->LoadObject(kThreadId, &thread, false)) Fail("the workspace holds no thread");
  thread.set_title(kLocalTitle);
  thread.add_dirty(Thread::kTitleFieldNumber);
  Changes local(Changes::LOCAL);
  if (!account.database()->SaveObjects({&thread}, &local)) Fail("the local edit was not saved");
}

void Fixture::Run(const std::vector<PushEvent>& events) {
  clock_.Set(kStart);
  std::unique_ptr<leveldb::Env> env(leveldb::NewMemEnv(leveldb::Env::Default()));
  if (!CopyFiles(template_env_.get(), env.get(), folder_)) Fail("the store could not be copied");
  Account account(env.get(), folder_);
  bool tombstoned = false;
  OffMain([&] {
    for (const PushEvent& event : events) {
      if (event.kind == PushEvent::kDisconnect) {
        account.bridge()->WebsocketDisconnected();
        continue;
      }
      proto::api::SyncerResponse parsed;
      if (parsed.ParseFromString(event.bytes) && parsed.group_tombstones_size() > 0) tombstoned = true;
      const size_t notifications = account.calls()->calls("Notification").size();
      account.bridge()->UpdateFromWebsocket(event.bytes, event.kind == PushEvent::kNotify);
      if (event.kind == PushEvent::kListen && account.calls()->calls("Notification").size() != notifications) {
        Fail("a push handed in without notify raised a notification");
      }
    }
  });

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
    if (page.push.op() == proto::bridge::ToJs::RECEIVE_TRANSIENT_SECTIONS &&
        page.push.receive_transient_sections().user_id() == kUserId) {
      Fail("the signed-in user's own transient sections reached the page");
    }
  }
  if (!tombstoned) {
    Thread thread;
    if (!account.database()->LoadObject(kThreadId, &thread, false)) Fail("the thread with a local edit is gone");
    bool dirty = false;
    for (int field : thread.dirty()) dirty = dirty || field == Thread::kTitleFieldNumber;
    if (thread.title() != kLocalTitle || !dirty) {
      Fail("the local edit of the thread's title is lost: it reads '" + thread.title() + "'" +
           (dirty ? "" : ", not dirty"));
    }
  }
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
  syncer::fuzz::fixture->Run(syncer::fuzz::DecodePushInput(data, size));
  return 0;
}
