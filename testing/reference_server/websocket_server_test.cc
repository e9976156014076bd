// The reference server's websockets against the host's websocket client over
// real loopback sockets: pushes of uploads, the relay of presence and
// transient sections, refused upgrades, and a server that stops under its
// clients. Devices are the engine's own database and API client, driven by
// hand (ServerDevice), so that a push is applied as the engine applies one.
//
// A socket's frames come in the order the server sent them, and the server
// sends every push and relay from one thread, in the order they were made:
// so "this socket's first frame is the later push" shows that it got none
// of the earlier ones, without waiting for something not to happen.
#include "testing/reference_server/websocket_server.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "api.pb.h"
#include "desktop/win/application/deviceversion.h"
#include "desktop/win/application/websocket_client.h"
#include "syncer.pb.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/changes.h"
#include "testing/reference_server/reference_server.h"
#include "testing/reference_server/server_device.h"

namespace syncer::testing {
namespace {

constexpr char kUser[] = "abcAEAself1";
constexpr char kOtherUser[] = "xyzAEAother";
constexpr char kTokenA[] = "device-a-token";
constexpr char kTokenB[] = "device-b-token";
constexpr char kOtherToken[] = "other-account-token";
constexpr char kOtherTokenB[] = "other-account-token-b";
constexpr char kExpiredToken[] = "expired-token";
constexpr char kThread[] = "abcAAAthrd1";
constexpr char kOtherThread[] = "xyzAAAthrd1";
// Long enough for any honest wait, short enough that a broken test fails
// well inside the test runner's time-out.
constexpr auto kDeadline = std::chrono::seconds(30);

class DescribedDevice : public ::testing::Environment {
 public:
  void SetUp() override { DeviceVersion::Init("3.7.1", 4711, "Linux 6.1", "Box 9 Pro"); }
};
const auto* const kDevice = ::testing::AddGlobalTestEnvironment(new DescribedDevice);

Payload Workspace(const std::string& user_id, const std::string& thread_id) {
  Payload payload;
  Thread* thread = payload.add_threads();
  thread->set_id(thread_id);
  thread->set_title("Plans");
  User* user = payload.add_users();
  user->set_id(user_id);
  user->set_name("Self");
  return payload;
}

// A host's socket: the client, and what it was handed.
class Socket {
 public:
  Socket()
      : client_({[this](std::string frame) {
                   std::lock_guard<std::mutex> hold(mutex_);
                   frames_.push_back(std::move(frame));
                   changed_.notify_all();
                 },
                 [this](const std::string& reason) {
                   std::lock_guard<std::mutex> hold(mutex_);
                   drops_.push_back(reason);
                   changed_.notify_all();
                 }}) {}

  WebsocketClient* client() { return &client_; }

  bool Connect(const std::string& url, const std::string& token) {
    std::string error;
    const bool open = client_.Connect(url, token, &error);
    EXPECT_TRUE(open) << error;
    return open;
  }
  // The next frame, parsed; false when none came in time.
  bool Next(proto::api::SyncerResponse* response) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!changed_.wait_for(hold, kDeadline, [&] { return !frames_.empty(); })) return false;
    const std::string frame = std::move(frames_.front());
    frames_.pop_front();
    return response->ParseFromString(frame);
  }
  // The reason of the first drop; empty when none came in time.
  std::string AwaitDrop() {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, kDeadline, [&] { return !drops_.empty(); });
    return drops_.empty() ? std::string() : drops_.front();
  }
  size_t drops() {
    std::lock_guard<std::mutex> hold(mutex_);
    return drops_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> frames_;  // guarded by mutex_
  std::vector<std::string> drops_;  // guarded by mutex_
  WebsocketClient client_;          // last: its thread stops first
};

class WebsocketServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.Start(&error)) << error;
    ASSERT_TRUE(server_.AddAccount(kUser, &error)) << error;
    ASSERT_TRUE(server_.AddToken(kUser, kTokenA, &error)) << error;
    ASSERT_TRUE(server_.AddToken(kUser, kTokenB, &error)) << error;
    ASSERT_TRUE(server_.AddToken(kUser, kExpiredToken, &error)) << error;
    ASSERT_TRUE(server_.ExpireToken(kExpiredToken));
    ASSERT_TRUE(server_.AddAccount(kOtherUser, &error)) << error;
    ASSERT_TRUE(server_.AddToken(kOtherUser, kOtherToken, &error)) << error;
    ASSERT_TRUE(server_.AddToken(kOtherUser, kOtherTokenB, &error)) << error;
    ASSERT_TRUE(server_.Seed(kUser, Workspace(kUser, kThread), &error)) << error;
    ASSERT_TRUE(server_.Seed(kOtherUser, Workspace(kOtherUser, kOtherThread), &error)) << error;
  }

  std::unique_ptr<ServerDevice> SyncedDevice(const std::string& token, const std::string& user_id = kUser) {
    auto device = std::make_unique<ServerDevice>(&server_, token, user_id);
    EXPECT_TRUE(device->opened());
    EXPECT_GT(device->SyncInbox(), 0);
    return device;
  }

  // A local rename of the thread, uploaded as the save-payloads loop does.
  void RenameAndUpload(ServerDevice* device, const std::string& thread_id, const std::string& title) {
    Thread thread = device->Stored<Thread>(thread_id);
    ASSERT_EQ(thread.id(), thread_id);
    thread.set_title(title);
    thread.add_dirty(Thread::kTitleFieldNumber);
    Changes local(Changes::LOCAL);
    ASSERT_TRUE(device->database()->SaveObjects({&thread}, &local));
    int status = 0;
    ASSERT_TRUE(device->Upload(&status));
    ASSERT_EQ(status, 200);
  }

  ReferenceServer server_;
};

// Where the device's next inbox update starts.
int64_t Checkpoint(ServerDevice* device) {
  proto::api::PartialRequest request;
  EXPECT_TRUE(device->database()->FillPartialRequest(&request));
  return request.min_updated_usec();
}

TEST_F(WebsocketServerTest, AnUploadIsPushedToTheAccountsOtherSocketsAndNotToTheUploaderOrAnotherAccount) {
  auto a = SyncedDevice(kTokenA);
  auto b = SyncedDevice(kTokenB);
  auto other = SyncedDevice(kOtherToken, kOtherUser);
  Socket socket_a, socket_b, socket_other;
  ASSERT_TRUE(socket_a.Connect(server_.websocket_url(kUser), kTokenA));
  ASSERT_TRUE(socket_b.Connect(server_.websocket_url(kUser), kTokenB));
  ASSERT_TRUE(socket_other.Connect(server_.websocket_url(kOtherUser), kOtherTokenB));
  ASSERT_TRUE(server_.AwaitWebsocketSessions(kUser, 2));
  ASSERT_TRUE(server_.AwaitWebsocketSessions(kOtherUser, 1));
  const int64_t checkpoint = Checkpoint(b.get());
  ASSERT_GT(checkpoint, 0);

  RenameAndUpload(a.get(), kThread, "Renamed on A");
  Thread held;
  ASSERT_TRUE(server_.ReadObject(kUser, kThread, &held));

  // B hears of it: the thread as the server holds it, and nothing that
  // would move B's checkpoints or certify its copy of the root.
  proto::api::SyncerResponse pushed;
  ASSERT_TRUE(socket_b.Next(&pushed));
  ASSERT_EQ(pushed.payloads().threads_size(), 1);
  EXPECT_EQ(pushed.payloads().threads(0).title(), "Renamed on A");
  EXPECT_EQ(pushed.payloads().threads(0).sequence(), held.sequence());
  EXPECT_FALSE(pushed.payloads().has_min_updated_usec());
  EXPECT_FALSE(pushed.payloads().has_update_checkpoint_usec());
  EXPECT_FALSE(pushed.payloads().has_backlog_updated_usec());
  EXPECT_EQ(pushed.group_marker_updates_size(), 0);
  EXPECT_FALSE(pushed.more_data());

  // Applied as the host hands it in, without a request of B's own.
  const int64_t partials = server_.request_count("partial");
  ASSERT_TRUE(b->Apply(pushed, Source::LISTEN));
  const Thread on_b = b->Stored<Thread>(kThread);
  EXPECT_EQ(on_b.title(), "Renamed on A");
  EXPECT_EQ(on_b.sequence(), held.sequence());
  EXPECT_EQ(on_b.dirty_size(), 0);
  EXPECT_EQ(Checkpoint(b.get()), checkpoint);
  EXPECT_EQ(server_.request_count("partial"), partials);

  // B's upload goes to A, whose first frame it is: A never got its own.
  RenameAndUpload(b.get(), kThread, "Renamed on B");
  proto::api::SyncerResponse on_a;
  ASSERT_TRUE(socket_a.Next(&on_a));
  ASSERT_EQ(on_a.payloads().threads_size(), 1);
  EXPECT_EQ(on_a.payloads().threads(0).title(), "Renamed on B");
  // The other account's socket first hears of its own account's upload.
  RenameAndUpload(other.get(), kOtherThread, "The other account's");
  proto::api::SyncerResponse on_other;
  ASSERT_TRUE(socket_other.Next(&on_other));
  ASSERT_EQ(on_other.payloads().threads_size(), 1);
  EXPECT_EQ(on_other.payloads().threads(0).id(), kOtherThread);
  EXPECT_EQ(on_other.payloads().threads(0).title(), "The other account's");
}

TEST_F(WebsocketServerTest, AnUploadThatChangesNothingPushesNothingAndANewObjectArrivesUnderItsServerId) {
  auto a = SyncedDevice(kTokenA);
  auto b = SyncedDevice(kTokenB);
  Socket socket_b;
  ASSERT_TRUE(socket_b.Connect(server_.websocket_url(kUser), kTokenB));
  ASSERT_TRUE(server_.AwaitWebsocketSessions(kUser, 1));

  // The title as the server holds it already: no new version, no push.
  RenameAndUpload(a.get(), kThread, "Plans");
  // A message made on A, under a temporary id.
  const std::string temp_id = ID::NewTempId(proto::id::MESSAGE);
  Message created;
  created.set_id(temp_id);
  created.set_root_id(kThread);
  created.set_thread_id(kThread);
  created.set_author_id(kUser);
  created.set_text("written on A");
  created.add_dirty(1);
  Changes local(Changes::LOCAL);
  ASSERT_TRUE(a->database()->SaveObjects({&created}, &local));
  ASSERT_TRUE(a->Upload());
  const std::string server_id = a->Stored<Message>(temp_id).id();
  ASSERT_EQ(server_id.size(), 11u);

  proto::api::SyncerResponse pushed;
  ASSERT_TRUE(socket_b.Next(&pushed));
  EXPECT_EQ(pushed.payloads().threads_size(), 0);
  ASSERT_EQ(pushed.payloads().messages_size(), 1);
  EXPECT_EQ(pushed.payloads().messages(0).id(), server_id);
  ASSERT_TRUE(b->Apply(pushed, Source::NOTIFY));
  EXPECT_EQ(b->Stored<Message>(server_id).text(), "written on A");
}

// A document's new title is the server's to take into its thread's inbox
// record: the account's other sockets hear of the document and of the
// thread's new version with the record, in the same push.
TEST_F(WebsocketServerTest, ADocumentsNewTitleIsPushedWithItsThreadsDerivedInboxRecord) {
  const std::string document_id = "abcABAdocu1";
  Payload seed;
  Thread* seeded_thread = seed.add_threads();
  ASSERT_TRUE(server_.ReadObject(kUser, kThread, seeded_thread));
  seeded_thread->set_document_id(document_id);
  Document* seeded = seed.add_documents();
  seeded->set_id(document_id);
  seeded->set_root_id(kThread);
  seeded->set_thread_id(kThread);
  seeded->set_title("Plans");
  std::string error;
  ASSERT_TRUE(server_.Seed(kUser, seed, &error)) << error;
  auto a = SyncedDevice(kTokenA);
  auto b = SyncedDevice(kTokenB);
  Socket socket_b;
  ASSERT_TRUE(socket_b.Connect(server_.websocket_url(kUser), kTokenB));
  ASSERT_TRUE(server_.AwaitWebsocketSessions(kUser, 1));

  // As UPDATE_DOCUMENT writes it: the document dirty, the thread's record
  // in the same write but clean.
  Document document = a->Stored<Document>(document_id);
  document.set_title("Budget 2027");
  document.add_dirty(Document::kTitleFieldNumber);
  Thread thread = a->Stored<Thread>(kThread);
  thread.mutable_inbox_record()->set_effective_title("Budget 2027");
  Changes local(Changes::LOCAL);
  ASSERT_TRUE(a->database()->SaveObjects({&document, &thread}, &local));
  ASSERT_TRUE(a->Upload());
  Thread held;
  ASSERT_TRUE(server_.ReadObject(kUser, kThread, &held));
  ASSERT_EQ(held.inbox_record().effective_title(), "Budget 2027");

  proto::api::SyncerResponse pushed;
  ASSERT_TRUE(socket_b.Next(&pushed));
  ASSERT_EQ(pushed.payloads().documents_size(), 1);
  EXPECT_EQ(pushed.payloads().documents(0).title(), "Budget 2027");
  ASSERT_EQ(pushed.payloads().threads_size(), 1);
  EXPECT_EQ(pushed.payloads().threads(0).sequence(), held.sequence());
  EXPECT_EQ(pushed.payloads().threads(0).inbox_record().effective_title(), "Budget 2027");
  ASSERT_TRUE(b->Apply(pushed, Source::LISTEN));
  EXPECT_EQ(b->Stored<Thread>(kThread).sequence(), held.sequence());
  EXPECT_EQ(b->Stored<Thread>(kThread).inbox_record().effective_title(), "Budget 2027");
}

TEST_F(WebsocketServerTest, WhatASocketMissedWhileItWasDownComesWithTheNextUpdateAfterThePush) {
  auto a = SyncedDevice(kTokenA);
  auto b = SyncedDevice(kTokenB);
  // B's socket is down while A renames the thread.
  RenameAndUpload(a.get(), kThread, "Missed by B's socket");
  Socket socket_b;
  ASSERT_TRUE(socket_b.Connect(server_.websocket_url(kUser), kTokenB));
  ASSERT_TRUE(server_.AwaitWebsocketSessions(kUser, 1));
  // Then a new message, which B hears of.
  Message created;
  created.set_id(ID::NewTempId(proto::id::MESSAGE));
  created.set_root_id(kThread);
  created.set_thread_id(kThread);
  created.set_author_id(kUser);
  created.set_text("heard by B");
  created.add_dirty(1);
  Changes local(Changes::LOCAL);
  ASSERT_TRUE(a->database()->SaveObjects({&created}, &local));
  ASSERT_TRUE(a->Upload());

  proto::api::SyncerResponse pushed;
  ASSERT_TRUE(socket_b.Next(&pushed));
  EXPECT_EQ(pushed.payloads().threads_size(), 0);
  ASSERT_EQ(pushed.payloads().messages_size(), 1);
  ASSERT_TRUE(b->Apply(pushed, Source::LISTEN));
  // Had the push carried a checkpoint, B's next update would start after
  // the rename and never bring it.
  EXPECT_EQ(b->Stored<Thread>(kThread).title(), "Plans");
  EXPECT_GT(b->SyncInbox(), 0);
  EXPECT_EQ(b->Stored<Thread>(kThread).title(), "Missed by B's socket");
  Payload held;
  ASSERT_TRUE(server_.ReadObjects(kUser, &held));
  ASSERT_EQ(held.messages_size(), 1);
  EXPECT_EQ(b->Stored<Message>(held.messages(0).id()).sequence(), held.messages(0).sequence());
}

TEST_F(WebsocketServerTest, PresenceAndTransientSectionsGoToTheAccountsOtherSockets) {
  Socket socket_a, socket_b, socket_other;
  ASSERT_TRUE(socket_a.Connect(server_.websocket_url(kUser), kTokenA));
  ASSERT_TRUE(socket_b.Connect(server_.websocket_url(kUser), kTokenB));
  ASSERT_TRUE(socket_other.Connect(server_.websocket_url(kOtherUser), kOtherToken));
  ASSERT_TRUE(server_.AwaitWebsocketSessions(kUser, 2));
  ASSERT_TRUE(server_.AwaitWebsocketSessions(kOtherUser, 1));

  // Presence from A's window, claiming to be someone else.
  Session presence;
  presence.set_user_id(kOtherUser);
  presence.set_session_id("session-a/1");
  presence.set_thread_id(kThread);
  presence.set_active(true);
  presence.set_now(1234);
  const int64_t before_ms = timestamp() / 1000;
  ASSERT_TRUE(socket_a.client()->Send(presence.SerializeAsString()));
  proto::api::SyncerResponse relayed;
  ASSERT_TRUE(socket_b.Next(&relayed));
  const int64_t after_ms = timestamp() / 1000;
  ASSERT_EQ(relayed.payloads().sessions_size(), 1);
  const Session& got = relayed.payloads().sessions(0);
  EXPECT_EQ(got.user_id(), kUser);
  EXPECT_EQ(got.session_id(), "session-a/1");
  EXPECT_EQ(got.thread_id(), kThread);
  EXPECT_TRUE(got.active());
  EXPECT_EQ(got.now(), 1234);
  EXPECT_GE(got.server_now(), before_ms);
  EXPECT_LE(got.server_now(), after_ms);
  EXPECT_FALSE(relayed.payloads().has_transient_sections());

  // Frames to drop, the socket staying open: bytes that are no Session, and
  // transient sections that name another user.
  ASSERT_TRUE(socket_a.client()->Send(std::string("\xff\xff\xff", 3)));
  Session impostor;
  impostor.mutable_transient_sections()->set_user_id(kOtherUser);
  impostor.mutable_transient_sections()->set_document_id("abcABAdocu01");
  ASSERT_TRUE(socket_a.client()->Send(impostor.SerializeAsString()));
  // Transient sections as the window bridge sends them, and as a packet.
  Session sections;
  sections.mutable_transient_sections()->set_session_id("session-a/1");
  sections.mutable_transient_sections()->set_document_id("abcABAdocu01");
  ASSERT_TRUE(socket_a.client()->Send(sections.SerializeAsString()));
  TransientSections packed;
  packed.set_document_id("abcABAdocu02");
  std::string packet;
  ASSERT_TRUE(packed.SerializePartialToPbLiteString(&packet));
  Session as_packet;
  as_packet.set_transient_sections_packet(packet);
  ASSERT_TRUE(socket_a.client()->Send(as_packet.SerializeAsString()));

  ASSERT_TRUE(socket_b.Next(&relayed));
  ASSERT_TRUE(relayed.payloads().has_transient_sections());
  EXPECT_EQ(relayed.payloads().transient_sections().document_id(), "abcABAdocu01");
  EXPECT_EQ(relayed.payloads().transient_sections().session_id(), "session-a/1");
  EXPECT_EQ(relayed.payloads().sessions_size(), 0);
  ASSERT_TRUE(socket_b.Next(&relayed));
  EXPECT_EQ(relayed.payloads().transient_sections().document_id(), "abcABAdocu02");

  // B's presence is A's first frame: A heard none of its own; and the other
  // account's socket first hears of its own account.
  Session from_b;
  from_b.set_session_id("session-b/1");
  ASSERT_TRUE(socket_b.client()->Send(from_b.SerializeAsString()));
  ASSERT_TRUE(socket_a.Next(&relayed));
  ASSERT_EQ(relayed.payloads().sessions_size(), 1);
  EXPECT_EQ(relayed.payloads().sessions(0).session_id(), "session-b/1");
  Socket second_other;
  ASSERT_TRUE(second_other.Connect(server_.websocket_url(kOtherUser), kOtherToken));
  ASSERT_TRUE(server_.AwaitWebsocketSessions(kOtherUser, 2));
  Session from_other;
  from_other.set_session_id("session-other/1");
  ASSERT_TRUE(second_other.client()->Send(from_other.SerializeAsString()));
  ASSERT_TRUE(socket_other.Next(&relayed));
  ASSERT_EQ(relayed.payloads().sessions_size(), 1);
  EXPECT_EQ(relayed.payloads().sessions(0).user_id(), kOtherUser);
  EXPECT_EQ(relayed.payloads().sessions(0).session_id(), "session-other/1");
}

TEST_F(WebsocketServerTest, AnUpgradeWithoutAValidTokenOfTheAccountIsRefused) {
  const std::string url = server_.websocket_url(kUser);
  const std::string base = url.substr(0, url.find("/2/"));
  struct Case {
    const char* name;
    std::string url;
    std::string token;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"another account's token", url, kOtherToken, 401, "HTTP 401: OAuth token is invalid or expired"},
      {"an unknown token", url, "no-such-token", 401, "HTTP 401: OAuth token is invalid or expired"},
      {"no token", url, "", 401, "HTTP 401: OAuth token is invalid or expired"},
      {"an expired token", url, kExpiredToken, 401, "HTTP 401: OAuth token is invalid or expired (simple expiration)"},
      {"no account in the path", base + "/2/websocket/", kTokenA, 404, "HTTP 404: no socket at /2/websocket/"},
      {"another path", base + "/2/partial", kTokenA, 404, "HTTP 404: no socket at /2/partial"},
  };
  int64_t upgrades = server_.request_count("websocket");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Socket socket;
    std::string error;
    int status = 0;
    EXPECT_FALSE(socket.client()->Connect(c.url, c.token, &error, &status));
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(socket.client()->open());
    EXPECT_FALSE(socket.client()->Send("x"));
    if (c.status == 401) EXPECT_EQ(server_.request_count("websocket"), ++upgrades);
  }
  EXPECT_EQ(server_.websocket_sessions(kUser), 0);
  // The account's own token opens it.
  Socket socket;
  ASSERT_TRUE(socket.Connect(url, kTokenA));
  EXPECT_TRUE(server_.AwaitWebsocketSessions(kUser, 1));
}

TEST_F(WebsocketServerTest, TheLoginRecordNamesTheAccountsSocket) {
  // As a host asks for it: through the API client, with the device's token.
  ServerDevice device(&server_, kTokenB, kUser);
  proto::api::DeprecatedLoginRequest request;
  proto::api::LoginResponse login;
  int status = 0;
  ASSERT_TRUE(device.api()->ApiCall("login", device.api()->Serialize(request), &login, false, &status));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(login.user_id(), kUser);
  EXPECT_EQ(login.websocket_url(), server_.websocket_url(kUser));
  EXPECT_EQ(login.websocket_url().rfind("ws://127.0.0.1:", 0), 0u);
  EXPECT_EQ(login.host().api_base_url(), server_.base_url());
  Socket socket;
  EXPECT_TRUE(socket.Connect(login.websocket_url(), kTokenB));

  ServerDevice stranger(&server_, "no-such-token", kUser);
  EXPECT_FALSE(stranger.api()->ApiCall("login", stranger.api()->Serialize(request), &login, false, &status));
  EXPECT_EQ(status, 401);
}

TEST_F(WebsocketServerTest, AServerThatStopsUnderItsClientsIsReportedAsADropAndAClosedClientIsNot) {
  Socket kept, closed;
  ASSERT_TRUE(kept.Connect(server_.websocket_url(kUser), kTokenA));
  ASSERT_TRUE(closed.Connect(server_.websocket_url(kUser), kTokenB));
  ASSERT_TRUE(server_.AwaitWebsocketSessions(kUser, 2));
  // Closed by its owner: the server sees it go, the owner is told nothing.
  closed.client()->Close();
  EXPECT_FALSE(closed.client()->open());
  ASSERT_TRUE(server_.AwaitWebsocketSessions(kUser, 1));
  EXPECT_EQ(closed.drops(), 0u);

  server_.Stop();
  EXPECT_EQ(kept.AwaitDrop(), "the server closed the socket (1001 the server is stopping)");
  EXPECT_FALSE(kept.client()->open());
  EXPECT_FALSE(kept.client()->Send("x"));
  EXPECT_EQ(kept.drops(), 1u);

  // Started again (on another port), the login record's new URL opens.
  std::string error;
  ASSERT_TRUE(server_.Start(&error)) << error;
  ASSERT_TRUE(kept.Connect(server_.websocket_url(kUser), kTokenA));
  EXPECT_TRUE(kept.client()->open());
  ASSERT_TRUE(server_.AwaitWebsocketSessions(kUser, 1));
}

TEST_F(WebsocketServerTest, AClientThatCannotConnectSaysWhy) {
  // A port that is bound but not listening refuses connections.
  const int bound = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(bound, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string refused_port = std::to_string(ntohs(address.sin_port));

  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"http://127.0.0.1:80/", "not a ws:// URL: 'http://127.0.0.1:80/'"},
      {"ws://:80/x", "no host in 'ws://:80/x'"},
      {"ws://127.0.0.1:0/x", "bad port '0' in 'ws://127.0.0.1:0/x'"},
      {"ws://127.0.0.1:99999/x", "bad port '99999' in 'ws://127.0.0.1:99999/x'"},
      {"ws://[::1/x", "no closing ']' in 'ws://[::1/x'"},
      {"ws://127.0.0.1:" + refused_port + "/2/websocket/" + kUser,
       "cannot connect to 127.0.0.1 port " + refused_port + ": Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Socket socket;
    std::string error;
    int status = -1;
    EXPECT_FALSE(socket.client()->Connect(c.url, kTokenA, &error, &status));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(socket.drops(), 0u);
  }
  ::close(bound);
}

}  // namespace
}  // namespace syncer::testing
