/*
 * Runs a real ApplicationBridge against a loopback server and turns its callbacks into a list that
 * tests can read. The constructor creates the data folder and sets the delegates before the
 * account starts; each one converts its arguments to strings and passes them to Record, which
 * stores them in recorded_. Initialize or Start then opens the account, and Window adds window
 * bridges on top of it. The destructor takes these apart in the reverse order.
 */
#include "testing/account_host.h"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "api.pb.h"
#include "desktop/win/application/deviceversion.h"
#include "testing/test_database.h"

namespace syncer {

void ApplicationBridgePeer::set_env(ApplicationBridge* bridge, leveldb::Env* env) { bridge->env_ = env; }
// The pointers returned here still belong to the bridge and are null while it holds no such
// object.
Database* ApplicationBridgePeer::database(ApplicationBridge* bridge) { return bridge->database_.get(); }
Application* ApplicationBridgePeer::application(ApplicationBridge* bridge) { return bridge->application_.get(); }
const Host* ApplicationBridgePeer::host(ApplicationBridge* bridge) { return bridge->host_.get(); }
const std::string& ApplicationBridgePeer::presence_session_id(ApplicationBridge* bridge) {
  return bridge->presence_session_id_;
}

namespace testing {
namespace {

std::string Flag(bool value) { return value ? "true" : "false"; }

}  // namespace

AccountHost::AccountHost() : data_(NewTestPath()), bridge_(std::make_unique<ApplicationBridge>()) {
  static std::once_flag once;
  // These settings apply to the whole process, so hosts created later leave them as they are.
  std::call_once(once, [] {
    ApplicationBridge::SetMainThread();
    DeviceVersion::Init("9.8.7", 65, "Linux 6.1", "Box 9 Pro");
  });
  std::filesystem::create_directories(data_);
  bridge_->ToJsMessageDelegate = [this](const std::string& message, const std::string& user_id) {
    Record("ToJsMessage", {message, user_id});
  };
  bridge_->SignOutDelegate = [this](bool delete_database) { Record("SignOut", {Flag(delete_database)}); };
  bridge_->NotificationDelegate = [this](const std::string& object_id, const std::string& message_id,
                                         const std::string& title, const std::string& text, const std::string& img,
                                         const std::string& recipient_id, int32_t timeout_ms) {
    Record("Notification", {object_id, message_id, title, text, img, recipient_id, std::to_string(timeout_ms)});
  };
  bridge_->UpdateLinkedAccountDelegate = [this](const std::string& message, const std::string& user_id) {
    Record("UpdateLinkedAccount", {message, user_id});
  };
  bridge_->UpdateUnsavedChangesDelegate = [this](const std::string& message, const std::string& user_id) {
    Record("UpdateUnsavedChanges", {message, user_id});
  };
  bridge_->WarnDatabaseWriteErrorDelegate = [this] { Record("WarnDatabaseWriteError", {}); };
}

// The order matters. Windows go before the bridge that created them, and the bridge goes before
// the folder it was given for its data. The explicit reset also keeps recorded_ alive while the
// bridge shuts down: it is declared after bridge_, so default destruction would remove it first,
// and a late callback would then write to a destroyed object.
AccountHost::~AccountHost() {
  windows_.clear();
  bridge_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(data_, ignored);
}

void AccountHost::RecordSavingPayloads() {
  bridge_->SavingPayloadsChangedDelegate = [this](bool saving) { Record("SavingPayloadsChanged", {Flag(saving)}); };
}

ApplicationBridge::InitStatus AccountHost::Initialize(const std::optional<std::string>& host_data) {
  const std::string url = server_.base_url();
  return bridge_->Initialize(data_, std::string(kUserId), std::string(kToken), std::string("engine/1.0"),
                             std::string("Linux 6.1"), 4321, host_data, url, url, url, std::string("127.0.0.1"));
}

// A failed ASSERT returns only from this function, so the calling test carries on unless it checks
// for fatal failures.
void AccountHost::Start() {
  ASSERT_EQ(Initialize(), ApplicationBridge::OK);
  ASSERT_TRUE(bridge_->InitializeIndexes());
}

// Joining before returning keeps everything that the call captured by reference valid while it
// runs.
void AccountHost::OffMain(const std::function<void()>& call) { std::thread(call).join(); }

// Returns null when the bridge creates no window bridge. Otherwise the host keeps ownership, and
// the pointer stays valid as more windows are added, because the vector holds pointers and not the
// objects themselves.
BridgeHost* AccountHost::Window(intptr_t hWnd) {
  std::unique_ptr<NativeBridge> bridge = bridge_->CreateNativeBridge(hWnd);
  if (!bridge) return nullptr;
  windows_.push_back(std::make_unique<BridgeHost>(std::move(bridge)));
  return windows_.back().get();
}

std::string AccountHost::WebsocketMessage(const Payload& payload) {
  proto::api::SyncerResponse response;
  *response.mutable_payloads() = payload;
  return response.SerializeAsString();
}

void AccountHost::Record(const std::string& name, std::vector<std::string> args) {
  recorded_.Record(name, std::move(args), false);
}

void AccountHost::ClearCalls() { recorded_.Clear(); }
std::vector<HostCall> AccountHost::calls() { return recorded_.calls(); }
std::vector<HostCall> AccountHost::calls(const std::string& name) { return recorded_.calls(name); }
// A missed deadline is only returned, not reported as a test failure, so callers have to check the
// result.
bool AccountHost::AwaitCalls(const std::string& name, size_t count, std::chrono::seconds deadline) {
  return recorded_.Await(name, count, deadline);
}
std::vector<PageMessage> AccountHost::PageMessages(const std::string& name) { return recorded_.PageMessages(name); }
void AccountHost::OnCall(const std::string& name, std::function<void()> hook) {
  recorded_.OnCall(name, std::move(hook));
}

}  // namespace testing
}  // namespace syncer
