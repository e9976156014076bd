#include "testing/convergence.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>
#include <google/protobuf/message_lite.h>

#include "api.pb.h"
#include "desktop/win/application/deviceversion.h"
#include "desktop/win/application/windowsapi.h"
#include "handlers.pb.h"
#include "handlers_enum.pb.h"
#include "syncer.pb.h"
#include "syncer/app/application.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/object_header.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/type.h"
#include "syncer/core/types/registry.h"
#include "testing/application_testing.h"
#include "testing/loop_testing.h"
#include "testing/manual_clock.h"
#include "testing/recording_delegate.h"
#include "testing/reference_server/reference_server.h"
#include "testing/replica_compare.h"
#include "testing/seeded_workspace.h"
#include "testing/test_database.h"

namespace syncer::testing {
namespace {

using PbMessage = google::protobuf::Message;
namespace handlers = proto::handlers;

constexpr int64_t kSecond = 1000000;
constexpr int64_t kStartUsec = 1700000000000000;
constexpr char kServerLabel[] = "https://api.workspace.example";
// A wait on a loop or a device; long, for sanitizer builds on a busy
// machine. Only a run that hangs reaches it.
constexpr auto kDeadline = std::chrono::seconds(120);

const SeededWorkspace kWorkspace("cvgA", ' ');
const std::string kUser = kWorkspace.user_id();

using Objects = ComparableObjects;

Objects ServerObjects(ReferenceServer* server) {
  Payload payload;
  if (!server->ReadObjects(kUser, &payload)) return Objects();
  return ComparableObjectsOf(payload);
}

// One device: its folder, and while open its database, API client and
// application, started as the host starts them.
class Device {
 public:
  Device(int index, std::string folder) : index_(index), folder_(std::move(folder)) {}
  ~Device() { Close(); }

  int index() const { return index_; }
  bool open() const { return application_ != nullptr; }
  Application* application() { return application_.get(); }
  Database* database() { return database_.get(); }
  std::string token() const { return "device-token-" + std::to_string(index_); }

  bool Open(const std::string& url, std::string* error) {
    Close();
    std::error_code ignored;
    std::filesystem::create_directories(folder_, ignored);
    database_ = std::make_unique<Database>();
    if (!database_->Open(kUser, folder_, kServerLabel, false, true, false, nullptr, nullptr)) {
      *error = "device " + std::to_string(index_) + ": the database did not open";
      database_.reset();
      return false;
    }
    host_ = std::make_unique<RecordingDelegate>();
    api_ = std::make_unique<WindowsAPI>(host_.get(), url, token(), url, "convergence test", kUser);
    application_ =
        std::make_unique<Application>(api_.get(), database_.get(), host_.get(), folder_ + "/resources", false);
    application_->StartUpdating(false);
    return true;
  }

  // As a restart of the host: the engine stops and goes, then the database.
  void Close() {
    application_.reset();
    api_.reset();
    host_.reset();
    database_.reset();
  }

  bool Call(handlers::Handler handler, const google::protobuf::MessageLite& request,
            google::protobuf::MessageLite* response) {
    std::string serialized;
    Changes changes(Changes::LOCAL);
    if (!application_->handlers()->Call(handler, request.SerializeAsString(), &serialized, &changes, false)) {
      return false;
    }
    return response == nullptr || response->ParseFromString(serialized);
  }

  Objects Held() {
    Objects objects;
    database_->storage()->ForEachObject([&](const Type&, const leveldb::Slice& id,
                                            const PbMessage& object) { objects[id.ToString()] = Comparable(object); },
                                        "");
    return objects;
  }

  // The objects with fields left to upload, with their dirty and pending
  // lists, for a failure's report.
  std::string Unsent() {
    std::string out;
    database_->storage()->ForEachObject(
        [&](const Type&, const leveldb::Slice& id, const PbMessage& object) {
          const int dirty = header::ListSize(object, header::kDirty);
          const int pending = header::ListSize(object, header::kPending);
          if (dirty + pending == 0) return;
          std::string lists;
          for (const char* name : {"dirty", "pending"}) {
            const google::protobuf::FieldDescriptor* field = object.GetDescriptor()->FindFieldByName(name);
            lists += std::string(" ") + name + " [";
            for (int i = 0; field && i < object.GetReflection()->FieldSize(object, field); ++i) {
              lists += (i ? " " : "") + std::to_string(object.GetReflection()->GetRepeatedInt32(object, field, i));
            }
            lists += "]";
          }
          out += " " + id.ToString() + lists + ";";
        },
        "");
    return out.empty() ? " none" : out;
  }

  // The live placements of a thread, as this replica holds them.
  std::vector<FolderObject> Placements(const std::string& thread_id) {
    std::vector<FolderObject> out;
    database_->storage()->ReadType(proto::id::FOLDER_OBJECT, [&](const leveldb::Slice&, const PbMessage& object) {
      FolderObject placement;
      placement.CopyFrom(object);
      if (!placement.deleted() && placement.object_id() == thread_id) out.push_back(placement);
    });
    return out;
  }

 private:
  const int index_;
  const std::string folder_;
  std::unique_ptr<RecordingDelegate> host_;
  std::unique_ptr<WindowsAPI> api_;
  std::unique_ptr<Database> database_;
  std::unique_ptr<Application> application_;
};

// A field the run edits: who may edit it, its seeded value and the values
// of the edits acknowledged so far, in order, each with its device.
struct Target {
  int owner = -1;  // the one device that edits it; -1: any device
  std::string seeded;
  std::vector<std::pair<int, std::string>> acknowledged;
};

class Run {
 public:
  explicit Run(const ConvergenceOptions& options) : options_(options), random_(options.seed) {}

  ConvergenceOutcome Go() {
    static const bool described = [] {
      DeviceVersion::Init("1.0", 1, "Linux", "convergence test");
      return true;
    }();
    (void)described;
    const std::string root = NewTestPath();
    std::filesystem::create_directories(root);
    ReferenceServer::Options server_options;
    server_options.data_dir = root + "/server";
    server_options.page_size = options_.page_size;
    server_ = std::make_unique<ReferenceServer>(server_options);
    std::string error;
    if (!server_->Start(&error) || !server_->AddAccount(kUser, &error)) return Fail("the server: " + error);
    for (int d = 0; d < options_.devices; ++d) {
      devices_.push_back(std::make_unique<Device>(d, root + "/device" + std::to_string(d)));
      if (!server_->AddToken(kUser, devices_.back()->token(), &error)) return Fail("the server: " + error);
    }
    if (!server_->Seed(kUser, kWorkspace.Seed(kStartUsec), &error)) return Fail("seeding the server: " + error);
    MakeTargets();

    // A first sync of every device before the faults begin, so that every
    // device has something to edit.
    for (auto& device : devices_) {
      if (!device->Open(server_->base_url(), &error)) return Fail(error);
      // The first page, then the rest of them.
      if (!device->application()->UpdateInbox(false)) return Fail(Name(*device) + ": the first sync failed");
      for (int page = 0; page < 10; ++page) device->application()->UpdateInbox(false);
    }
    RandomFaults random;
    random.seed = options_.seed;
    random.probability = options_.fault_probability;
    // Delays come after the request was handled: a delay before it would let
    // an upload that its device gave up on (by stopping) land after the
    // upload that replaced it, which no client sequence check here refuses.
    random.faults = {Fault::Status(500),    Fault::Status(503),
                     Fault::Drop(),         Fault::Status(500).After(),
                     Fault::Drop().After(), Fault::Delay(std::chrono::milliseconds(5)).After()};
    server_->faults()->SetRandom(random);

    for (int step = 0; step < options_.steps; ++step) Step();

    outcome_.faults = server_->faults()->applied();
    server_->faults()->Clear();
    Quiet();
    if (outcome_.ok()) CheckEdits();
    for (auto& device : devices_) device->Close();
    server_->Stop();
    std::error_code ignored;
    if (outcome_.ok()) std::filesystem::remove_all(root, ignored);
    if (!outcome_.ok()) outcome_.failures.push_back("the devices' and the server's folders are kept in " + root);
    return outcome_;
  }

 private:
  ConvergenceOutcome Fail(const std::string& failure) {
    outcome_.failures.push_back(failure);
    return outcome_;
  }
  static std::string Name(const Device& device) { return "device " + std::to_string(device.index()); }

  int Draw(int n) { return static_cast<int>(random_() % static_cast<uint64_t>(n)); }

  void MakeTargets() {
    // Every (devices + 1)th target is shared; the others go round the devices.
    int next = 0;
    const auto owner = [&] {
      const int slot = next++ % (options_.devices + 1);
      return slot == options_.devices ? -1 : slot;
    };
    for (const auto& [key, seeded] : kWorkspace.EditedFields()) targets_[key] = {owner(), seeded, {}};
  }

  // A target that `device` may edit, of those whose key starts with `kind`;
  // empty when there is none.
  std::string PickTarget(const std::string& kind, int device) {
    const std::vector<std::string> keys = EditableKeys(targets_, kind, device);
    return keys.empty() ? std::string() : keys[Draw(static_cast<int>(keys.size()))];
  }

  void Acknowledge(bool acknowledged, int device, const std::string& key, const std::string& value) {
    if (!acknowledged) {
      ++outcome_.refused;
      return;
    }
    ++outcome_.acknowledged;
    if (!key.empty()) targets_[key].acknowledged.emplace_back(device, value);
  }

  std::string NewText(int device) {
    return "d" + std::to_string(device) + " edit " + std::to_string(++edits_) + " of seed " +
           std::to_string(options_.seed);
  }

  void Step() {
    Device& device = *devices_[Draw(options_.devices)];
    const int d = device.index();
    if (!device.open()) {
      std::string error;
      if (!device.Open(server_->base_url(), &error)) outcome_.failures.push_back(error);
      return;
    }
    const int kind = Draw(100);
    if (kind < 14) {
      // A message sent to an edited thread.
      handlers::SendMessage_Request request;
      const std::string text = NewText(d);
      const std::string thread_id = kWorkspace.ThreadId(Draw(SeededWorkspace::kEditedThreads));
      request.mutable_message()->set_thread_id(thread_id);
      request.mutable_message()->set_text(text);
      handlers::SendMessage_Response response;
      const bool done = device.Call(handlers::SEND_MESSAGE, request, &response);
      Acknowledge(done, d, "", text);
      if (done) sent_[text] = thread_id;
    } else if (kind < 24) {
      const std::string key = PickTarget("text ", d);
      if (key.empty()) return;
      handlers::UpdateMessage_Request request;
      const std::string text = NewText(d);
      request.set_message_id(SeededWorkspace::FieldId(key));
      request.mutable_message()->set_text(text);
      Acknowledge(device.Call(handlers::UPDATE_MESSAGE, request, nullptr), d, key, text);
    } else if (kind < 28) {
      handlers::DeleteMessage_Request request;
      const std::string id = kWorkspace.MessageId(Draw(SeededWorkspace::kEditedThreads), 2);
      request.set_message_id(id);
      const bool done = device.Call(handlers::DELETE_MESSAGE, request, nullptr);
      Acknowledge(done, d, "", "");
      if (done) deleted_.insert(id);
    } else if (kind < 40) {
      const std::string key = PickTarget("checked ", d);
      if (key.empty()) return;
      handlers::ToggleSectionCheckedState_Request request;
      const bool checked = Draw(2) == 1;
      request.set_section_id(SeededWorkspace::FieldId(key));
      request.set_checked(checked);
      Acknowledge(device.Call(handlers::TOGGLE_SECTION_CHECKED_STATE, request, nullptr), d, key, checked ? "1" : "0");
    } else if (kind < 48) {
      const std::string key = PickTarget("title " + kWorkspace.Id(proto::id::THREAD, ""), d);
      if (key.empty()) return;
      handlers::UpdateThread_Request request;
      const std::string title = NewText(d);
      request.set_thread_id(SeededWorkspace::FieldId(key));
      request.set_title(title);
      Acknowledge(device.Call(handlers::UPDATE_THREAD, request, nullptr), d, key, title);
    } else if (kind < 54) {
      const std::string key = PickTarget("title " + kWorkspace.Id(proto::id::FOLDER, ""), d);
      if (key.empty()) return;
      handlers::UpdateFolder_Request request;
      const std::string title = NewText(d);
      request.set_folder_id(SeededWorkspace::FieldId(key));
      request.set_title(title);
      Acknowledge(device.Call(handlers::UPDATE_FOLDER, request, nullptr), d, key, title);
    } else if (kind < 59) {
      MoveAtOnce();
    } else if (kind < 62) {
      const std::string key = PickTarget("folder of ", d);
      if (key.empty()) return;
      const std::vector<FolderObject> placements = device.Placements(SeededWorkspace::FieldId(key));
      if (placements.empty()) return;
      handlers::MoveFolderObject_Request request;
      const std::string folder_id = kWorkspace.FolderId(Draw(SeededWorkspace::kFolders));
      request.set_folder_object_id(placements[Draw(static_cast<int>(placements.size()))].id());
      request.set_new_folder_id(folder_id);
      Acknowledge(device.Call(handlers::MOVE_FOLDER_OBJECT, request, nullptr), d, key, folder_id);
    } else if (kind < 64) {
      handlers::DeleteThread_Request request;
      const std::string id = kWorkspace.ThreadId(SeededWorkspace::kEditedThreads +
                                                 Draw(SeededWorkspace::kThreads - SeededWorkspace::kEditedThreads));
      request.set_thread_id(id);
      const bool done = device.Call(handlers::DELETE_THREAD, request, nullptr);
      Acknowledge(done, d, "", "");
      if (done) deleted_.insert(id);
    } else if (kind < 80) {
      ++outcome_.updates;
      device.application()->UpdateInbox(false);
    } else if (kind < 86) {
      ++outcome_.restarts;
      device.Close();
      if (Draw(2) == 0) {
        std::string error;
        if (!device.Open(server_->base_url(), &error)) outcome_.failures.push_back(error);
      }
    } else {
      // Time passes: uploads that failed come due again, and the checksum
      // loop's passes.
      clock_.Advance((1 + Draw(30)) * kSecond);
    }
  }

  // One thread that every device edits, moved by each open device into a
  // folder of its own drawing, or every device into the same one (the same
  // move made twice), one call after the other with nothing synced in
  // between: each moves the placement it holds, which another device's move
  // may already have taken out on the server.
  void MoveAtOnce() {
    std::vector<std::string> shared;
    for (const std::string& key : EditableKeys(targets_, "folder of ", -1)) shared.push_back(key);
    if (shared.empty()) return;
    const std::string key = shared[Draw(static_cast<int>(shared.size()))];
    const std::string thread_id = SeededWorkspace::FieldId(key);
    const int same_folder = Draw(2) == 0 ? Draw(SeededWorkspace::kFolders) : -1;
    for (const std::unique_ptr<Device>& device : devices_) {
      if (!device->open()) continue;
      const std::vector<FolderObject> placements = device->Placements(thread_id);
      if (placements.empty()) continue;
      handlers::MoveFolderObject_Request request;
      const std::string folder_id =
          kWorkspace.FolderId(same_folder >= 0 ? same_folder : Draw(SeededWorkspace::kFolders));
      request.set_folder_object_id(placements[Draw(static_cast<int>(placements.size()))].id());
      request.set_new_folder_id(folder_id);
      Acknowledge(device->Call(handlers::MOVE_FOLDER_OBJECT, request, nullptr), device->index(), key, folder_id);
    }
  }

  // Until nothing of the device is left to upload: whenever its upload loop
  // sleeps, the clock moves to its next pass.
  bool Settle(Device* device) {
    Loop* loop = ApplicationPeer::FindLoop(device->application(), "SavePayloadsLoop");
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
      int64_t next = 0;
      bool blocked = false;
      if (!LoopPeer::AwaitAsleepAndRead(loop, &next, &blocked)) {
        outcome_.failures.push_back(Name(*device) + ": the upload loop never went to sleep");
        return false;
      }
      // Read after the loop's state: a pass that starts in between has made
      // the device no cleaner than the reading says.
      if (!device->database()->IsDirty()) return true;
      if (std::chrono::steady_clock::now() > deadline) {
        // A pass that came due and never ran is the loop's wait gone past
        // what it was for, not an upload that failed.
        const bool due = next != 0 && next <= clock_.Now();
        outcome_.failures.push_back(Name(*device) + ": edits are still waiting to be uploaded at the deadline" +
                                    (due ? " (a pass is due and the loop sleeps on)" : "") +
                                    "; objects with fields to upload:" + device->Unsent());
        return false;
      }
      if (next == 0) {
        // The dirty check came after the reading: an edit saved since would
        // have asked for a pass, so a loop that still sleeps without one is
        // stuck.
        int64_t again = 0;
        if (!LoopPeer::AwaitAsleepAndRead(loop, &again, &blocked)) continue;
        if (again != 0) continue;
        outcome_.failures.push_back(Name(*device) + ": edits wait to be uploaded and no upload is planned" +
                                    (blocked ? " (the back-off block stands)" : "") +
                                    "; objects with fields to upload:" + device->Unsent());
        return false;
      }
      if (next > clock_.Now()) {
        clock_.Set(next);
      } else {
        // Due, and the loop thread has yet to wake for it.
        std::this_thread::yield();
      }
    }
  }

  // Runs passes of the device's checksum loop, each as its schedule comes
  // due: the exchange that finds a copy the updates passed by and repairs it.
  // An update that reaches a device while its own edit of the object is in
  // flight is passed by, and the older reply to that edit lands after it;
  // only this exchange brings such a copy up to the server's.
  bool RunChecksumPasses(Device* device, int passes) {
    Loop* loop = ApplicationPeer::FindLoop(device->application(), "ChecksumLoop");
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    for (int pass = 0; pass < passes; ++pass) {
      int64_t next = 0;
      bool blocked = false;
      if (!LoopPeer::AwaitAsleepAndRead(loop, &next, &blocked)) {
        outcome_.failures.push_back(Name(*device) + ": the checksum loop never went to sleep");
        return false;
      }
      if (next == 0) return true;
      const int64_t due = std::max(next, clock_.Now());
      clock_.Set(due);
      // Done when the loop sleeps again with a later pass planned (or none).
      for (;;) {
        if (!LoopPeer::AwaitAsleepAndRead(loop, &next, &blocked)) {
          outcome_.failures.push_back(Name(*device) + ": the checksum loop never went to sleep");
          return false;
        }
        if (next == 0 || next > due) break;
        if (std::chrono::steady_clock::now() > deadline) {
          outcome_.failures.push_back(Name(*device) + ": a checksum pass did not run by the deadline");
          return false;
        }
        std::this_thread::yield();
      }
    }
    return true;
  }

  void Quiet() {
    std::string error;
    for (auto& device : devices_) {
      if (!device->open() && !device->Open(server_->base_url(), &error)) {
        outcome_.failures.push_back(error);
        return;
      }
    }
    constexpr int kRounds = 10;
    constexpr int kUpdatesPerRound = 40;
    // A root found changed is challenged in one pass and repaired in the next.
    constexpr int kChecksumPassesPerRound = 3;
    std::vector<std::string> last;
    for (int round = 1; round <= kRounds; ++round) {
      outcome_.quiet_rounds = round;
      for (auto& device : devices_) {
        if (!Settle(device.get())) return;
      }
      last.clear();
      const Objects on_server = ServerObjects(server_.get());
      for (auto& device : devices_) {
        std::vector<std::string> differences;
        for (int update = 0; update <= kUpdatesPerRound; ++update) {
          differences = Differences(on_server, device->Held(), 5);
          if (differences.empty() || update == kUpdatesPerRound) break;
          device->application()->UpdateInbox(false);
        }
        for (const std::string& line : differences) last.push_back(Name(*device) + ": " + line);
        // A checksum exchange before the next round's comparison.
        if (!differences.empty() && !RunChecksumPasses(device.get(), kChecksumPassesPerRound)) return;
      }
      // Updates may have brought nothing to upload; a round that ends with
      // every replica equal to the server and nothing dirty is the end.
      bool dirty = false;
      for (auto& device : devices_) dirty = dirty || device->database()->IsDirty();
      if (last.empty() && !dirty && ServerObjects(server_.get()) == on_server) return;
    }
    outcome_.failures.push_back("the replicas did not converge in " + std::to_string(kRounds) + " rounds:");
    for (const std::string& line : last) outcome_.failures.push_back("  " + line);
  }

  template <typename Object>
  bool Read(const std::string& id, Object* out) {
    if (server_->ReadObject(kUser, id, out)) return true;
    outcome_.failures.push_back(id + " is not on the server");
    return false;
  }

  void CheckEdits() {
    Payload payload;
    server_->ReadObjects(kUser, &payload);
    // Each acknowledged send: once on the server, in its thread, not deleted.
    std::map<std::string, std::vector<const Message*>> by_text;
    for (const Message& message : payload.messages()) by_text[message.text()].push_back(&message);
    for (const auto& [text, thread_id] : sent_) {
      const std::vector<const Message*>& found = by_text[text];
      if (found.size() != 1) {
        outcome_.failures.push_back("the message \"" + text + "\" is on the server " + std::to_string(found.size()) +
                                    " times");
      } else if (found[0]->deleted() || found[0]->thread_id() != thread_id) {
        outcome_.failures.push_back("the message \"" + text + "\" is on the server as {" +
                                    found[0]->ShortDebugString() + "}");
      }
    }
    for (const std::string& id : deleted_) {
      Thread thread;
      Message message;
      const bool deleted = ID::Type(id) == proto::id::THREAD ? Read(id, &thread) && thread.deleted()
                                                             : Read(id, &message) && message.deleted();
      if (!deleted) outcome_.failures.push_back(id + " was deleted and is not deleted on the server");
    }
    CheckPlacements(payload);
    for (const auto& [key, target] : targets_) {
      std::set<std::string> values;
      const std::string id = SeededWorkspace::FieldId(key);
      if (key.rfind("folder of ", 0) == 0) {
        for (const FolderObject& placement : payload.folder_objects()) {
          if (!placement.deleted() && placement.object_id() == id) values.insert(placement.folder_id());
        }
      } else if (ID::Type(id) == proto::id::THREAD) {
        Thread thread;
        if (Read(id, &thread)) values.insert(thread.title());
      } else if (ID::Type(id) == proto::id::FOLDER) {
        Folder folder;
        if (Read(id, &folder)) values.insert(folder.title());
      } else if (ID::Type(id) == proto::id::MESSAGE) {
        Message message;
        if (Read(id, &message)) values.insert(message.text());
      } else {
        Section section;
        if (Read(id, &section)) values.insert(section.attributes().checked() ? "1" : "0");
      }
      std::string shown;
      for (const std::string& value : values) shown += (shown.empty() ? "\"" : ", \"") + value + "\"";
      if (target.owner >= 0) {
        // One editor: its last acknowledged value, and only that.
        const std::string expected = target.acknowledged.empty() ? target.seeded : target.acknowledged.back().second;
        if (values != std::set<std::string>{expected}) {
          std::string history;
          for (const auto& [device, value] : target.acknowledged) history += " \"" + value + "\"";
          outcome_.failures.push_back(key + " (edited by device " + std::to_string(target.owner) + " alone) is " +
                                      (shown.empty() ? "absent" : shown) + " on the server, not \"" + expected +
                                      "\"; its acknowledged edits:" + (history.empty() ? " none" : history));
        }
        continue;
      }
      std::set<std::string> allowed;
      for (const auto& [device, value] : target.acknowledged) allowed.insert(value);
      if (target.acknowledged.empty()) allowed.insert(target.seeded);
      // A thread moved by several devices at once may be placed by more than
      // one of them; each placement is one that a device asked for, and at
      // least one is left.
      for (const std::string& value : values) {
        if (!allowed.count(value)) {
          outcome_.failures.push_back(key + " (edited by several devices) is " + shown +
                                      " on the server, which no acknowledged edit wrote");
          break;
        }
      }
      if (values.empty()) {
        outcome_.failures.push_back(key + (key.rfind("folder of ", 0) == 0 ? " is in no folder" : " is absent") +
                                    " on the server");
      }
    }
  }

  // A thread is placed in a folder once at most, on the server and on every
  // device, and a thread the run moves keeps what its seeded placement
  // carries besides where it is, whichever placement holds it now.
  void CheckPlacements(const Payload& payload) {
    for (int t = 0; t < SeededWorkspace::kThreads; ++t) {
      const std::string thread_id = kWorkspace.ThreadId(t);
      std::vector<FolderObject> on_server;
      for (const FolderObject& placement : payload.folder_objects()) {
        if (!placement.deleted() && placement.object_id() == thread_id) on_server.push_back(placement);
      }
      CountPerFolder(thread_id, "the server", on_server);
      for (auto& device : devices_) CountPerFolder(thread_id, Name(*device), device->Placements(thread_id));
      if (t >= SeededWorkspace::kEditedThreads) continue;
      for (const FolderObject& placement : on_server) {
        if (SeededWorkspace::KeepsPlacementFields(t, placement)) continue;
        outcome_.failures.push_back(thread_id + " is placed in " + placement.folder_id() + " on the server as {" +
                                    placement.ShortDebugString() + "}, without its seeded placement's fields");
      }
    }
  }
  void CountPerFolder(const std::string& thread_id, const std::string& where,
                      const std::vector<FolderObject>& placements) {
    std::map<std::string, int> per_folder;
    for (const FolderObject& placement : placements) ++per_folder[placement.folder_id()];
    for (const auto& [folder_id, count] : per_folder) {
      if (count == 1) continue;
      outcome_.failures.push_back(thread_id + " is placed " + std::to_string(count) + " times in " + folder_id +
                                  " on " + where);
    }
  }

  const ConvergenceOptions options_;
  std::mt19937_64 random_;
  ManualClock clock_{kStartUsec};
  ConvergenceOutcome outcome_;
  std::unique_ptr<ReferenceServer> server_;
  // After the server: they go first, their applications stopped, before it.
  std::vector<std::unique_ptr<Device>> devices_;
  std::map<std::string, Target> targets_;
  // The text of each acknowledged send, with its thread.
  std::map<std::string, std::string> sent_;
  std::set<std::string> deleted_;
  int edits_ = 0;
};

}  // namespace

ConvergenceOutcome RunConvergence(const ConvergenceOptions& options) { return Run(options).Go(); }

std::string DescribeFailure(const ConvergenceOptions& options, const ConvergenceOutcome& outcome) {
  std::ostringstream out;
  out << "seed " << options.seed << " (replay with SYNCER_CONVERGENCE_SEED=" << options.seed << "), "
      << outcome.acknowledged << " edits acknowledged, " << outcome.restarts << " restarts, " << outcome.faults
      << " faults:";
  for (const std::string& line : outcome.failures) out << "\n  " << line;
  return out.str();
}

std::vector<uint64_t> ConvergenceSeeds(int count) {
  if (const char* seed = std::getenv("SYNCER_CONVERGENCE_SEED")) return {std::strtoull(seed, nullptr, 10)};
  std::vector<uint64_t> seeds;
  for (int seed = 1; seed <= count; ++seed) seeds.push_back(static_cast<uint64_t>(seed));
  return seeds;
}

}  // namespace syncer::testing
