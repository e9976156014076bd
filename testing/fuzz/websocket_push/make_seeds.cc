// Writes the seed corpus of the websocket push fuzz target (push_inputs.h)
// into the folder given: real frames of the reference server, captured on a
// socket of the target's account while another device of it uploads edits
// of the target's workspace and a third socket sends presence and transient
// sections; each alone, then together with reports of a dropped socket.
//   websocket_push_make_seeds testing/fuzz/websocket_push/corpus
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api.pb.h"
#include "desktop/win/application/deviceversion.h"
#include "desktop/win/application/websocket_client.h"
#include "syncer.pb.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/store/changes.h"
#include "testing/fuzz/websocket_push/push_inputs.h"
#include "testing/fuzz/window_bridge/page_inputs.h"
#include "testing/reference_server/reference_server.h"
#include "testing/reference_server/server_device.h"

namespace syncer::fuzz {
namespace {

constexpr char kUploader[] = "uploader-token";
constexpr char kListener[] = "listener-token";
constexpr char kPresence[] = "presence-token";
// The fuzz target's engine clock, in milliseconds: presence of that moment
// is fresh there.
constexpr int64_t kNowMs = 1700000000000;

// The frames one socket received, in order.
class Capture {
 public:
  Capture()
      : client_({[this](std::string frame) {
                   std::lock_guard<std::mutex> hold(mutex_);
                   frames_.push_back(std::move(frame));
                   changed_.notify_all();
                 },
                 nullptr}) {}
  WebsocketClient* client() { return &client_; }
  // The next frame; empty when none came within the deadline.
  std::string Next() {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!changed_.wait_for(hold, std::chrono::seconds(30), [&] { return !frames_.empty(); })) return std::string();
    std::string frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> frames_;  // guarded by mutex_
  WebsocketClient client_;
};

bool Fail(const std::string& what) {
  std::fprintf(stderr, "websocket_push_make_seeds: %s\n", what.c_str());
  return false;
}

bool Upload(testing::ServerDevice* device, google::protobuf::Message* object) {
  Changes local(Changes::LOCAL);
  return device->database()->SaveObjects({object}, &local) && device->Upload();
}

bool MakeSeeds(std::vector<std::pair<std::string, std::string>>* seeds) {
  DeviceVersion::Init("9.8.7", 65, "Linux 6.1", "Box 9 Pro");
  testing::ReferenceServer server;
  std::string error;
  if (!server.Start(&error) || !server.AddAccount(kUserId, &error) || !server.AddToken(kUserId, kUploader, &error) ||
      !server.AddToken(kUserId, kListener, &error) || !server.AddToken(kUserId, kPresence, &error) ||
      !server.Seed(kUserId, StorePayload(), &error)) {
    return Fail("the server did not start: " + error);
  }
  testing::ServerDevice uploader(&server, kUploader, kUserId);
  if (!uploader.opened() || uploader.SyncInbox() <= 0) return Fail("the uploading device did not sync");
  Capture listener, presence;
  if (!listener.client()->Connect(server.websocket_url(kUserId), kListener, &error) ||
      !presence.client()->Connect(server.websocket_url(kUserId), kPresence, &error) ||
      !server.AwaitWebsocketSessions(kUserId, 2)) {
    return Fail("the sockets did not open: " + error);
  }

  std::vector<std::pair<std::string, std::string>> frames;
  const auto capture = [&](const std::string& name) {
    std::string frame = listener.Next();
    if (frame.empty()) return Fail("no frame for " + name);
    frames.emplace_back(name, std::move(frame));
    return true;
  };
  // Uploads: a rename of the thread, a new message in it, a rename of the
  // folder and of the document.
  Thread thread = uploader.Stored<Thread>(kThreadId);
  thread.set_title("Renamed on another device");
  thread.add_dirty(Thread::kTitleFieldNumber);
  if (!Upload(&uploader, &thread) || !capture("push_thread_title")) return false;
  Message message;
  message.set_id(ID::NewTempId(proto::id::MESSAGE));
  message.set_root_id(kThreadId);
  message.set_thread_id(kThreadId);
  message.set_author_id(kOtherUserId);
  message.set_text("Written on another device");
  message.add_dirty(1);
  if (!Upload(&uploader, &message) || !capture("push_new_message")) return false;
  Folder folder = uploader.Stored<Folder>(kFolderId);
  folder.set_title("Planning, renamed");
  folder.add_dirty(Folder::kTitleFieldNumber);
  if (!Upload(&uploader, &folder) || !capture("push_folder_title")) return false;
  Document document = uploader.Stored<Document>(kDocumentId);
  document.set_title("Notes, renamed");
  document.add_dirty(Document::kTitleFieldNumber);
  if (!Upload(&uploader, &document) || !capture("push_document_title")) return false;

  // Relays: a window's presence, transient sections as the window bridge
  // sends them (no user id), and the user's own (which the page must not
  // get back).
  Session window;
  window.set_session_id("window-session/42");
  window.set_thread_id(kThreadId);
  window.set_document_id(kDocumentId);
  window.set_active(true);
  window.set_editing(true);
  window.set_device(proto::http::Device::WINDOWS);
  window.set_now(kNowMs);
  if (!presence.client()->Send(window.SerializeAsString()) || !capture("relay_presence")) return false;
  Session sections;
  sections.mutable_transient_sections()->set_session_id("window-session/42");
  sections.mutable_transient_sections()->set_document_id(kDocumentId);
  sections.mutable_transient_sections()->set_thread_id(kThreadId);
  if (!presence.client()->Send(sections.SerializeAsString()) || !capture("relay_transient_sections")) return false;
  Session own = sections;
  own.mutable_transient_sections()->set_user_id(kUserId);
  if (!presence.client()->Send(own.SerializeAsString()) || !capture("relay_own_transient_sections")) return false;
  server.Stop();

  std::vector<PushEvent> all;
  for (const auto& [name, frame] : frames) {
    seeds->emplace_back(name, EncodePushInput({{PushEvent::kListen, frame}}));
    seeds->emplace_back(name + "_notify", EncodePushInput({{PushEvent::kNotify, frame}}));
    if (all.size() + 1 < kMaxEvents) all.push_back({PushEvent::kListen, frame});
  }
  seeds->emplace_back("all_in_order", EncodePushInput(all));
  const std::string& presence_frame = frames[4].second;
  seeds->emplace_back("presence_then_drop_then_presence", EncodePushInput({{PushEvent::kListen, presence_frame},
                                                                           {PushEvent::kDisconnect, ""},
                                                                           {PushEvent::kDisconnect, ""},
                                                                           {PushEvent::kNotify, presence_frame}}));
  seeds->emplace_back("empty_and_garbage", EncodePushInput({{PushEvent::kListen, ""}, {PushEvent::kListen, "\xff"}}));
  return true;
}

}  // namespace
}  // namespace syncer::fuzz

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  std::vector<std::pair<std::string, std::string>> seeds;
  if (!syncer::fuzz::MakeSeeds(&seeds)) return 1;
  for (const auto& [name, bytes] : seeds) {
    std::ofstream out(std::string(argv[1]) + "/" + name, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.good()) {
      std::fprintf(stderr, "could not write %s\n", name.c_str());
      return 1;
    }
  }
  std::printf("%zu seeds\n", seeds.size());
  return 0;
}
