// The device process of the killed-devices convergence run
// (testing/kill_convergence.h): one device of the run's account, hosted as
// the desktop host hosts it. It starts the account bridge over its data
// folder (Initialize and InitializeIndexes on its main thread, one window
// bridge, StartUpdating with an inbox update off the main thread), makes the
// edits the driver asks for as the page makes them (handler calls through
// the window bridge), and lets the engine's loops sync on their own. Its
// engine clock runs `scale` times faster than real time, on one timeline
// that every device of the run shares, so that the loops' delays and
// back-offs (seconds to a minute) pass in a fraction of a second.
//
//   syncer_kill_device <data folder> <API base URL> <token> <user id> <clock origin usec> <steady origin ns>
//                      <scale> [--freeze-at N] [--catch-up FILE]
//
// The driver talks to it over its standard input and output, a line each.
// Commands, each answered with its number once done (a driver waits for the
// answer before it sends the next, but for "arm"):
//   op N KIND ARGS...   one edit through a handler call: "ok N [id]" once the
//                       call returned true, "no N held|absent" when it
//                       failed (the object it edits stored or not), "skip N"
//                       when there was nothing to edit. KIND and ARGS:
//                       send THREAD TEXT, text MESSAGE TEXT, delmsg MESSAGE,
//                       check SECTION 0|1, title THREAD TEXT, ftitle FOLDER
//                       TEXT, move THREAD FOLDER, delthread THREAD, mkfolder
//                       PARENT TITLE (answered with the new folder's id).
//   update N            one inbox update: "did N 0|1".
//   settle N            until nothing is left to upload and no bulk payload
//                       is pending: "settled N 1", or "settled N 0" at the
//                       deadline.
//   sync N              inbox updates until one moves the checkpoint no
//                       further: "synced N 0|1".
//   checksum N          one pass of the checksum loop, at once: "checked N".
//   dump N PATH         every stored object into PATH, a serialised Payload:
//                       "dumped N 1", or "dumped N 0" when it was not
//                       written.
//   arm K               the K-th write of the database from now freezes the
//                       process (below); taken at once, even while a command
//                       runs: "armed".
//   quit                stops the engine as the host does and exits 0.
// Unasked it says "ready MS" once the account is open (MS milliseconds after
// the process began), "caught-up MS" once it holds what the server held when
// it started and has uploaded what it held unsent then (below), and
// "frozen" as it freezes. An end of its input is a quit.
//
// Freezing: the K-th flush of the database's write-ahead log after "arm K"
// says "frozen" and stops the whole process with SIGSTOP before the flush, so
// that the driver can kill it with SIGKILL at that exact point: the batches
// before it committed, that one not. With --freeze-at the count starts with
// the process, and while the account opens the flushes and syncs of every
// file of the database count too (recovering the log after a kill writes
// tables and a manifest).
//
// Catching up: FILE lists "ID SEQUENCE" lines, the server's objects when the
// device started. The device has caught up once it holds each at that
// sequence or a later one (a temporary id followed), no bulk payload is
// pending, and, when it started with edits unsent, an upload pass has found
// nothing more to send.
//
// Exits 0 after a quit, 1 when the account does not open (after saying
// "open-failed" and why), 2 on wrong arguments.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>
#include <leveldb/env.h>

#include "bridge.pb.h"
#include "desktop/win/application/applicationbridge.h"
#include "desktop/win/application/deviceversion.h"
#include "desktop/win/application/nativebridge.h"
#include "folders_common.pb.h"
#include "handlers.pb.h"
#include "handlers_enum.pb.h"
#include "syncer.pb.h"
#include "syncer/app/application.h"
#include "syncer/app/loops/loop.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/preferences.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/type.h"
#include "syncer/core/types/registry.h"
#include "testing/account_host.h"  // ApplicationBridgePeer
#include "testing/application_testing.h"
#include "testing/bridge_host.h"
#include "testing/line_pipe.h"
#include "testing/loop_testing.h"

namespace {

namespace handlers = proto::handlers;
using PbMessage = google::protobuf::Message;
using syncer::testing::Words;

constexpr char kUserAgent[] = "kill-device/1.0";
constexpr char kSystemVersion[] = "Linux";
constexpr int32_t kBuildNumber = 1;
// A wait of a command on the engine: long, for sanitizer builds on a busy
// machine. Only a device that cannot get on reaches it.
constexpr auto kDeadline = std::chrono::seconds(120);
// How often a wait for the engine looks again when no report of the host's
// callbacks wakes it first.
constexpr auto kLookAgain = std::chrono::milliseconds(5);
// Inbox updates one sync makes at most.
constexpr int kMaxUpdates = 200;

std::chrono::steady_clock::time_point process_start;

int64_t MillisecondsSinceStart() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - process_start)
      .count();
}

// Reports to the driver: whole lines straight to the pipe, from any thread.
std::mutex say_mutex;
void Say(const std::string& line) {
  std::lock_guard<std::mutex> hold(say_mutex);
  syncer::testing::WriteLine(STDOUT_FILENO, line);
}

// The engine clock: `scale` times real time, on the timeline every device of
// the run shares (the driver's steady clock origin, which all processes of
// the machine read alike).
class ScaledClock : public syncer::Clock {
 public:
  ScaledClock(int64_t origin_usec, int64_t steady_origin_ns, int64_t scale)
      : origin_usec_(origin_usec), steady_origin_ns_(steady_origin_ns), scale_(scale) {}

  int64_t Now() override {
    const int64_t steady_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    return origin_usec_ + (steady_ns - steady_origin_ns_) / 1000 * scale_;
  }

  void WaitFor(std::condition_variable_any* cv, WaitLock* lock, int64_t milliseconds,
               const std::atomic<uint64_t>&) override {
    constexpr int64_t kLongest = int64_t{1} << 40;  // milliseconds: a wait that only a signal ends
    const int64_t real_usec = std::min(milliseconds, kLongest) * 1000 / scale_;
    cv->wait_for(*lock, std::chrono::microseconds(real_usec));
  }

 private:
  const int64_t origin_usec_;
  const int64_t steady_origin_ns_;
  const int64_t scale_;
};

// The database's Env: every write-ahead log flush is counted, and the one
// the driver aimed at freezes the process before it is made. While the
// database opens, the flushes and syncs of every file count (the tables and
// the manifest that recovering the log writes), so that a start can be
// frozen in the middle of its recovery.
class FreezeEnv : public leveldb::EnvWrapper {
 public:
  FreezeEnv() : leveldb::EnvWrapper(leveldb::Env::Default()) {}

  void Arm(int count) { left_.store(count); }
  void set_every_file(bool every_file) { every_file_.store(every_file); }

  leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** result) override {
    return Wrap(name, target()->NewWritableFile(name, result), result);
  }
  leveldb::Status NewAppendableFile(const std::string& name, leveldb::WritableFile** result) override {
    return Wrap(name, target()->NewAppendableFile(name, result), result);
  }

 private:
  class File : public leveldb::WritableFile {
   public:
    File(FreezeEnv* env, leveldb::WritableFile* target, bool log) : env_(env), target_(target), log_(log) {}
    leveldb::Status Append(const leveldb::Slice& data) override { return target_->Append(data); }
    leveldb::Status Close() override { return target_->Close(); }
    // A record reaches the file at its flush: what is appended before it
    // stays in the process, and goes with it.
    leveldb::Status Flush() override {
      if (log_ || env_->every_file_.load()) env_->BeforeWrite();
      return target_->Flush();
    }
    leveldb::Status Sync() override {
      if (!log_ && env_->every_file_.load()) env_->BeforeWrite();
      return target_->Sync();
    }

   private:
    FreezeEnv* const env_;
    const std::unique_ptr<leveldb::WritableFile> target_;
    const bool log_;
  };

  leveldb::Status Wrap(const std::string& name, leveldb::Status status, leveldb::WritableFile** result) {
    if (!status.ok()) return status;
    const std::string suffix = ".log";
    const bool log =
        name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    *result = new File(this, *result, log);
    return status;
  }

  void BeforeWrite() {
    int left = left_.load();
    while (left > 0 && !left_.compare_exchange_weak(left, left - 1)) {
    }
    if (left != 1) return;
    Say("frozen");
    raise(SIGSTOP);
  }

  std::atomic<int> left_{0};
  std::atomic<bool> every_file_{false};
};

// The blocking control calls of the bridge run off its main thread.
void OffMain(const std::function<void()>& call) { std::thread(call).join(); }

class Device {
 public:
  Device(std::string folder, std::string url, std::string token, std::string user_id,
         std::map<std::string, int64_t> catch_up)
      : folder_(std::move(folder)),
        url_(std::move(url)),
        token_(std::move(token)),
        user_id_(std::move(user_id)),
        catch_up_(std::move(catch_up)) {}

  FreezeEnv* env() { return &env_; }

  // On the main thread. False, with the reason said, when the account does
  // not open.
  bool Open() {
    syncer::ApplicationBridge::SetMainThread();
    bridge_ = std::make_unique<syncer::ApplicationBridge>();
    syncer::ApplicationBridgePeer::set_env(bridge_.get(), &env_);
    bridge_->ToJsMessageDelegate = [this](const std::string&, const std::string&) { Wake(); };
    bridge_->SignOutDelegate = [](bool) { Say("signed-out"); };
    bridge_->NotificationDelegate = [](const std::string&, const std::string&, const std::string&, const std::string&,
                                       const std::string&, const std::string&, int32_t) {};
    bridge_->UpdateLinkedAccountDelegate = [](const std::string&, const std::string&) {};
    bridge_->UpdateUnsavedChangesDelegate = [](const std::string&, const std::string&) {};
    bridge_->WarnDatabaseWriteErrorDelegate = [] { Say("write-error"); };
    bridge_->SavingPayloadsChangedDelegate = [this](bool saving) {
      {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!saving) ++upload_rounds_;
      }
      Wake();
    };
    const syncer::ApplicationBridge::InitStatus status =
        bridge_->Initialize(folder_, user_id_, token_, std::string(kUserAgent), std::string(kSystemVersion),
                            kBuildNumber, std::nullopt, url_, url_, url_, std::string("127.0.0.1"));
    if (status != syncer::ApplicationBridge::OK) {
      Say("open-failed Initialize returned " + std::to_string(status));
      return false;
    }
    if (!bridge_->InitializeIndexes()) {
      Say("open-failed the indexes do not build");
      return false;
    }
    window_ = bridge_->CreateNativeBridge(1);
    if (!window_) {
      Say("open-failed no window");
      return false;
    }
    window_->ToJsMessage = [this](const std::string& text, bool) { OnWindowMessage(text); };
    dirty_at_start_ = bridge_->DatabaseIsDirty();
    return true;
  }

  // The host's start-up on a thread of its own: StartUpdating with an inbox
  // update, then inbox updates until the replica holds what the server held
  // when the device started, and the report once it has caught up.
  void StartSyncing() {
    starter_ = std::thread([this] { CatchUp(); });
  }

  // On the main thread: the window shut down, the engine stopped, the
  // bridge destroyed.
  void Close() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      quitting_ = true;
    }
    Wake();
    if (starter_.joinable()) starter_.join();
    if (window_) window_->ShutDown();
    window_.reset();
    if (bridge_) {
      syncer::ApplicationBridge* bridge = bridge_.get();
      OffMain([bridge] { bridge->StopUpdating(false, false); });
      bridge_->Destroy();
    }
    bridge_.reset();
  }

  // One command of the driver, on the main thread.
  void Run(const std::vector<std::string>& words) {
    const std::string& command = words[0];
    const std::string n = words.size() > 1 ? words[1] : "0";
    if (command == "op" && words.size() >= 3) {
      std::string answer;
      const char* result = Edit(words, &answer);
      Say(std::string(result) + " " + n + (answer.empty() ? "" : " " + answer));
    } else if (command == "update") {
      Say("did " + n + " " + (UpdateInbox() ? "1" : "0"));
    } else if (command == "settle") {
      Say("settled " + n + " " + (Settle() ? "1" : "0"));
    } else if (command == "sync") {
      Say("synced " + n + " " + (Sync() ? "1" : "0"));
    } else if (command == "checksum") {
      ChecksumPass();
      Say("checked " + n);
    } else if (command == "dump" && words.size() == 3) {
      Say("dumped " + n + " " + (Dump(words[2]) ? "1" : "0"));
    } else {
      Say("unknown " + n);
    }
  }

 private:
  syncer::Database* database() { return syncer::ApplicationBridgePeer::database(bridge_.get()); }
  syncer::Application* application() { return syncer::ApplicationBridgePeer::application(bridge_.get()); }

  void Wake() {
    std::lock_guard<std::mutex> hold(mutex_);
    changed_.notify_all();
  }
  // Until the next report of the host's callbacks, or a little while.
  void AwaitChange() {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, kLookAgain);
  }
  bool quitting() {
    std::lock_guard<std::mutex> hold(mutex_);
    return quitting_;
  }

  // ---- Handler calls, as the page makes them.
  void OnWindowMessage(const std::string& text) {
    syncer::testing::PageMessage message;
    std::string error;
    if (!syncer::testing::ReadCallText(text, &message, &error) || !message.answer) return;  // a push: no page
    std::lock_guard<std::mutex> hold(mutex_);
    answers_[message.request_id] = message.response;
    changed_.notify_all();
  }

  bool Call(handlers::Handler handler, const google::protobuf::MessageLite& request,
            google::protobuf::MessageLite* response) {
    int32_t request_id = 0;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      request_id = next_request_id_++;
    }
    proto::bridge::FromJs message;
    message.set_op(proto::bridge::FromJs::CALL_HANDLER);
    message.set_request_id(request_id);
    message.mutable_call_handler()->set_handler(handler);
    message.mutable_call_handler()->set_request_binary(request.SerializeAsString());
    window_->handleMessageBinaryWithCode(message.SerializeAsString(), message.op());
    proto::bridge::FromJsResponse answer;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      if (!changed_.wait_for(hold, kDeadline, [&] { return answers_.count(request_id) > 0; })) return false;
      answer = answers_[request_id];
      answers_.erase(request_id);
    }
    if (!answer.has_call_handler() || !answer.call_handler().success()) return false;
    return response == nullptr || response->ParseFromString(answer.call_handler().response_binary());
  }

  // The placements of a thread this replica holds, by id.
  std::vector<std::string> Placements(const std::string& thread_id) {
    std::vector<std::string> ids;
    database()->storage()->ReadType(proto::id::FOLDER_OBJECT, [&](const leveldb::Slice&, const PbMessage& object) {
      syncer::FolderObject placement;
      placement.CopyFrom(object);
      if (!placement.deleted() && placement.object_id() == thread_id) ids.push_back(placement.id());
    });
    return ids;
  }

  const char* Edit(const std::vector<std::string>& words, std::string* answer) {
    const std::string& kind = words[2];
    const auto arg = [&](size_t i) { return words.size() > 3 + i ? words[3 + i] : std::string(); };
    bool done = false;
    if (kind == "send") {
      handlers::SendMessage_Request request;
      request.mutable_message()->set_thread_id(arg(0));
      request.mutable_message()->set_text(arg(1));
      handlers::SendMessage_Response response;
      done = Call(handlers::SEND_MESSAGE, request, &response);
    } else if (kind == "text") {
      handlers::UpdateMessage_Request request;
      request.set_message_id(arg(0));
      request.mutable_message()->set_text(arg(1));
      done = Call(handlers::UPDATE_MESSAGE, request, nullptr);
    } else if (kind == "delmsg") {
      handlers::DeleteMessage_Request request;
      request.set_message_id(arg(0));
      done = Call(handlers::DELETE_MESSAGE, request, nullptr);
    } else if (kind == "check") {
      handlers::ToggleSectionCheckedState_Request request;
      request.set_section_id(arg(0));
      request.set_checked(arg(1) == "1");
      done = Call(handlers::TOGGLE_SECTION_CHECKED_STATE, request, nullptr);
    } else if (kind == "title") {
      handlers::UpdateThread_Request request;
      request.set_thread_id(arg(0));
      request.set_title(arg(1));
      done = Call(handlers::UPDATE_THREAD, request, nullptr);
    } else if (kind == "ftitle") {
      handlers::UpdateFolder_Request request;
      request.set_folder_id(arg(0));
      request.set_title(arg(1));
      done = Call(handlers::UPDATE_FOLDER, request, nullptr);
    } else if (kind == "move") {
      const std::vector<std::string> placements = Placements(arg(0));
      if (placements.empty()) return "skip";
      handlers::MoveFolderObject_Request request;
      request.set_folder_object_id(placements.front());
      request.set_new_folder_id(arg(1));
      done = Call(handlers::MOVE_FOLDER_OBJECT, request, nullptr);
    } else if (kind == "delthread") {
      handlers::DeleteThread_Request request;
      request.set_thread_id(arg(0));
      done = Call(handlers::DELETE_THREAD, request, nullptr);
    } else if (kind == "mkfolder") {
      handlers::CreateChildFolder_Request request;
      request.set_parent_id(arg(0));
      request.set_title(arg(1));
      handlers::CreateChildFolder_Response response;
      done = Call(handlers::CREATE_CHILD_FOLDER, request, &response);
      if (done) *answer = response.folder_id();
    } else {
      return "unknown";
    }
    if (done) return "ok";
    // Why, as far as the driver can tell: an edit of an object this replica
    // does not hold (yet) fails as it should.
    *answer = Holds(arg(0)) ? "held" : "absent";
    return "no";
  }

  bool Holds(const std::string& id) {
    if (id.size() < 5) return false;
    std::unique_ptr<PbMessage> object = syncer::Type::Of(syncer::ID::Type(id)).New();
    return object && bridge_->LoadObject(id, object.get());
  }

  // ---- Syncing.
  bool UpdateInbox() {
    bool updated = false;
    syncer::ApplicationBridge* bridge = bridge_.get();
    OffMain([bridge, &updated] { updated = bridge->UpdateInbox(); });
    return updated;
  }

  int64_t Checkpoint() {
    const std::string value = database()->preferences()->Get("min_updated_usec");
    return value.empty() ? 0 : std::strtoll(value.c_str(), nullptr, 10);
  }

  bool Sync() {
    for (int update = 0; update < kMaxUpdates; ++update) {
      const int64_t before = Checkpoint();
      if (!UpdateInbox()) return false;
      if (Checkpoint() == before) return true;
    }
    return false;
  }

  bool Settle() {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      if (bridge_->PendingBulkPayloads() == 0 && !bridge_->DatabaseIsDirty()) return true;
      AwaitChange();
    }
    return false;
  }

  // Runs a pass of the checksum loop now and waits until it is over.
  void ChecksumPass() {
    syncer::Loop* loop = syncer::ApplicationPeer::FindLoop(application(), "ChecksumLoop");
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    int64_t next = 0;
    bool blocked = false;
    while (std::chrono::steady_clock::now() < deadline) {
      // Asked for while asleep between passes; refused while a pass runs
      // or the bulk-download loop has it stopped.
      if (!syncer::LoopPeer::AwaitAsleepAndRead(loop, &next, &blocked)) continue;
      const int64_t asked = syncer::timestamp();
      if (!loop->ScheduleNow()) continue;
      // Over once the loop sleeps again with a later pass planned, or none.
      while (std::chrono::steady_clock::now() < deadline) {
        if (!syncer::LoopPeer::AwaitAsleepAndRead(loop, &next, &blocked)) continue;
        if (next == 0 || next > asked) return;
        AwaitChange();
      }
    }
  }

  bool Dump(const std::string& path) {
    syncer::Payload payload;
    database()->storage()->ForEachObject(
        [&](const syncer::Type&, const leveldb::Slice& id, const PbMessage& object) {
          if (PbMessage* copy = syncer::AddObjectToPayload(&payload, id)) copy->CopyFrom(object);
        },
        "");
    const std::string temporary = path + ".part";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      if (!payload.SerializeToOstream(&out)) return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
  }

  // Whether the replica holds every object of the catch-up list at its
  // listed sequence or a later one. Those found so far are not looked at
  // again: a stored sequence only grows.
  bool HoldsCatchUpList() {
    for (; held_up_to_ != catch_up_.end(); ++held_up_to_) {
      const auto& [id, sequence] = *held_up_to_;
      const syncer::Type& type = syncer::Type::Of(syncer::ID::Type(id));
      std::unique_ptr<PbMessage> object = type.New();
      if (!object || !bridge_->LoadObject(id, object.get()) || type.sequence(*object) < sequence) return false;
    }
    return true;
  }

  void CatchUp() {
    syncer::ApplicationBridge* bridge = bridge_.get();
    bridge->StartUpdating(true);
    int64_t server_version = 0;
    for (const auto& [id, sequence] : catch_up_) server_version = std::max(server_version, sequence);
    while (!quitting()) {
      bool uploaded = false;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        uploaded = !dirty_at_start_ || upload_rounds_ > 0;
      }
      if (uploaded && bridge->PendingBulkPayloads() == 0 && HoldsCatchUpList()) {
        Say("caught-up " + std::to_string(MillisecondsSinceStart()));
        return;
      }
      // Pages the server has that this replica has not asked for: a host
      // catching up at its start asks on until it has them.
      if (Checkpoint() < server_version && !bridge->UpdateInbox()) {
        // The server is down, or failed: again two seconds later on the
        // engine clock.
        std::unique_lock<std::mutex> hold(mutex_);
        const int64_t until = syncer::timestamp() + 2000000;
        while (!quitting_ && syncer::timestamp() < until) changed_.wait_for(hold, kLookAgain);
        continue;
      }
      AwaitChange();
    }
  }

  const std::string folder_;
  const std::string url_;
  const std::string token_;
  const std::string user_id_;
  const std::map<std::string, int64_t> catch_up_;
  // The first of them not yet found held; the catch-up thread's own.
  std::map<std::string, int64_t>::const_iterator held_up_to_ = catch_up_.begin();
  FreezeEnv env_;
  std::unique_ptr<syncer::ApplicationBridge> bridge_;
  std::unique_ptr<syncer::NativeBridge> window_;
  bool dirty_at_start_ = false;
  std::thread starter_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool quitting_ = false;                                     // guarded by mutex_
  int64_t upload_rounds_ = 0;                                 // guarded by mutex_
  int32_t next_request_id_ = 1;                               // guarded by mutex_
  std::map<int32_t, proto::bridge::FromJsResponse> answers_;  // guarded by mutex_
};

bool ReadCatchUpList(const std::string& path, std::map<std::string, int64_t>* out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string id;
  int64_t sequence = 0;
  while (in >> id >> sequence) (*out)[id] = sequence;
  return in.eof();
}

}  // namespace

int main(int argc, char** argv) {
  process_start = std::chrono::steady_clock::now();
  // Killed with its driver, whichever way the driver goes.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc < 8 || argc % 2 != 0) {
    std::cerr << "usage: syncer_kill_device <data folder> <API base URL> <token> <user id> <clock origin usec> "
                 "<steady origin ns> <scale> [--freeze-at N] [--catch-up FILE]"
              << std::endl;
    return 2;
  }
  const int64_t origin_usec = std::strtoll(argv[5], nullptr, 10);
  const int64_t steady_origin_ns = std::strtoll(argv[6], nullptr, 10);
  const int64_t scale = std::strtoll(argv[7], nullptr, 10);
  if (origin_usec <= 0 || scale <= 0) return 2;
  int freeze_at = 0;
  std::map<std::string, int64_t> catch_up;
  for (int i = 8; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--freeze-at") {
      freeze_at = std::atoi(argv[i + 1]);
    } else if (option == "--catch-up") {
      if (!ReadCatchUpList(argv[i + 1], &catch_up)) {
        std::cerr << "cannot read " << argv[i + 1] << std::endl;
        return 2;
      }
    } else {
      return 2;
    }
  }

  ScaledClock clock(origin_usec, steady_origin_ns, scale);
  syncer::SetClockForTesting(&clock);
  DeviceVersion::Init("1.0", kBuildNumber, kSystemVersion, "kill device");

  Device device(argv[1], argv[2], argv[3], argv[4], std::move(catch_up));
  if (freeze_at > 0) {
    device.env()->set_every_file(true);
    device.env()->Arm(freeze_at);
  }
  const bool opened = device.Open();
  device.env()->set_every_file(false);
  if (!opened) {
    device.Close();
    return 1;
  }
  Say("ready " + std::to_string(MillisecondsSinceStart()));
  device.StartSyncing();

  // Commands come in on a thread of their own, so that an "arm" is taken
  // while the main thread runs a command; the rest run here, in order.
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::vector<std::string>> commands;  // guarded by mutex; empty words: the end
  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::vector<std::string> words = Words(line);
      if (words.empty()) continue;
      if (words[0] == "arm" && words.size() == 2) {
        device.env()->Arm(std::atoi(words[1].c_str()));
        Say("armed");
        continue;
      }
      const bool quit = words[0] == "quit";
      {
        std::lock_guard<std::mutex> hold(mutex);
        commands.push_back(quit ? std::vector<std::string>() : std::move(words));
      }
      arrived.notify_all();
      if (quit) return;
    }
    {
      std::lock_guard<std::mutex> hold(mutex);
      commands.emplace_back();
    }
    arrived.notify_all();
  });
  for (;;) {
    std::vector<std::string> words;
    {
      std::unique_lock<std::mutex> hold(mutex);
      arrived.wait(hold, [&] { return !commands.empty(); });
      words = std::move(commands.front());
      commands.pop_front();
    }
    if (words.empty()) break;
    device.Run(words);
  }
  device.Close();
  reader.join();
  return 0;
}
