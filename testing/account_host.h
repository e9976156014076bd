// A test host for the account bridge: it plays the desktop host around one
// syncer::ApplicationBridge whose engine talks to the loopback test server.
//
// It owns, in this order, the test clock, a data folder of its own, the
// loopback server and the bridge; it sets the bridge's six callbacks and
// records each call (name and arguments) in arrival order, from whichever
// thread makes it, and tests wait for calls with a deadline. Initialize
// starts the account with every server URL pointing at the loopback server.
// OffMain runs a call on a thread other than the main thread, as the host
// does for the calls that block on the network. Window bridges made by
// Window are driven through a BridgeHost (testing/bridge_host.h) and shut
// down before the account is destroyed.
//
// The process's main thread is the thread that builds the first AccountHost.
#ifndef TESTING_ACCOUNT_HOST_H_
#define TESTING_ACCOUNT_HOST_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <leveldb/env.h>

#include "desktop/win/application/applicationbridge.h"
#include "syncer.pb.h"
#include "testing/bridge_host.h"
#include "testing/manual_clock.h"
#include "testing/test_server.h"

namespace syncer {

// Reaches what the account bridge owns, for tests.
struct ApplicationBridgePeer {
  // The Env the next Initialize opens the database on; null for the default.
  static void set_env(ApplicationBridge* bridge, leveldb::Env* env);
  static Database* database(ApplicationBridge* bridge);
  static Application* application(ApplicationBridge* bridge);
  static const Host* host(ApplicationBridge* bridge);
  static const std::string& presence_session_id(ApplicationBridge* bridge);
};

namespace testing {

class AccountHost {
 public:
  static constexpr char kUserId[] = "abcAEAself1";
  static constexpr char kToken[] = "t0ken";
  static constexpr int64_t kStart = 1700000000000000;

  AccountHost();
  AccountHost(const AccountHost&) = delete;
  AccountHost& operator=(const AccountHost&) = delete;
  ~AccountHost();  // windows shut down, the bridge destroyed, the folder removed

  ApplicationBridge* bridge() { return bridge_.get(); }
  TestServer* server() { return &server_; }
  ManualClock* clock() { return &clock_; }
  const std::string& data() const { return data_; }

  // Sets the optional upload-state callback, recorded as
  // "SavingPayloadsChanged" with "true" or "false"; before Initialize.
  void RecordSavingPayloads();
  // Initialize with the loopback server's URLs (unless `host_data`).
  ApplicationBridge::InitStatus Initialize(const std::optional<std::string>& host_data = std::nullopt);
  // Initialize, then InitializeIndexes; fails the test otherwise.
  void Start();
  // Runs `call` on a thread of its own and waits for it.
  static void OffMain(const std::function<void()>& call);

  // A window over the account, with the window host's callbacks set.
  BridgeHost* Window(intptr_t hWnd = 1);

  // A SyncerResponse carrying `payload`, serialised, as the websocket does.
  static std::string WebsocketMessage(const Payload& payload);

  // Every callback received so far, in order; or those named `name`.
  std::vector<HostCall> calls();
  std::vector<HostCall> calls(const std::string& name);
  void ClearCalls();
  bool AwaitCalls(const std::string& name, size_t count, std::chrono::seconds deadline = std::chrono::seconds(30));
  // The page messages of ToJsMessage (or of the named callback), each read.
  std::vector<PageMessage> PageMessages(const std::string& name = "ToJsMessage");
  // Runs `hook` inside the named callback, before the call is recorded.
  void OnCall(const std::string& name, std::function<void()> hook);

 private:
  void Record(const std::string& name, std::vector<std::string> args);

  ManualClock clock_{kStart};
  const std::string data_;
  TestServer server_;
  std::unique_ptr<ApplicationBridge> bridge_;
  std::vector<std::unique_ptr<BridgeHost>> windows_;

  HostCalls recorded_;
};

}  // namespace testing
}  // namespace syncer

#endif  // TESTING_ACCOUNT_HOST_H_
