// A test host for the window bridge: it plays the desktop host, the page and
// the host's UI thread around one syncer::NativeBridge.
//
// As the host it sets every callback of the bridge and records each call
// (name and arguments, absent texts as "<absent>") in arrival order, from
// whichever thread makes it; tests wait for calls with a deadline. It owns a
// UI thread with a queue of its own: page messages are handed to the bridge
// there, as the host does. As the page it builds FromJs messages and reads
// the call texts the bridge sends back (the host's Base64, the call, the
// message's Base64) into the messages they carry.
//
// The bridge serves a database the test owns, through handlers built without
// a sync engine, and runs loads and handler calls on a pool of the host's.
#ifndef TESTING_BRIDGE_HOST_H_
#define TESTING_BRIDGE_HOST_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge.pb.h"
#include "desktop/win/application/nativebridge.h"
#include "desktop/win/application/threadpool.h"
#include "syncer.pb.h"
#include "syncer/app/handlers/handlers.h"

namespace syncer::testing {

// One callback of the bridge as the host received it.
struct HostCall {
  std::string name;
  std::vector<std::string> args;
  bool on_ui_thread = false;
};

// The host's UI thread: runs posted tasks one at a time, in order.
class UiThread {
 public:
  UiThread();
  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;
  ~UiThread();  // runs what is queued, then joins

  void Post(std::function<void()> task);
  // Runs `task` on the UI thread and returns once it ran.
  void Run(const std::function<void()>& task);
  bool IsCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;  // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::thread thread_;
};

// What a call text carries, read as the page reads it.
struct PageMessage {
  bool answer = false;  // an answer to request_id, else a push
  int32_t request_id = 0;
  proto::bridge::ToJs push;
  proto::bridge::FromJsResponse response;
};
// False, with the reason in `error`, when `host_text` is not the Base64 of
// one of the two call forms around the Base64 of a complete message.
bool ReadCallText(const std::string& host_text, PageMessage* out, std::string* error);

// The calls a test host's callbacks received, in order, and the hooks a test
// runs inside them. Any thread may record; the hooks of a call run before it
// is recorded, so that a test that waits for the call sees what its hook did.
class HostCalls {
 public:
  void Record(const std::string& name, std::vector<std::string> args, bool on_ui_thread);

  std::vector<HostCall> calls();
  std::vector<HostCall> calls(const std::string& name);
  void Clear();
  // Waits until `count` calls named `name` have arrived; false at the deadline.
  bool Await(const std::string& name, size_t count, std::chrono::seconds deadline);
  // The call texts of the calls named `name`, each read; a text that does not
  // read fails the test.
  std::vector<PageMessage> PageMessages(const std::string& name);
  void OnCall(const std::string& name, std::function<void()> hook);

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<HostCall> calls_;                                       // guarded by mutex_
  std::vector<std::pair<std::string, std::function<void()>>> hooks_;  // guarded by mutex_
};
// The page's start-up options from the text InitOptions returns.
bool ReadInitOptions(const std::string& text, InitOptions* out);

class BridgeHost {
 public:
  static constexpr char kAbsent[] = "<absent>";
  static constexpr char kWindowSessionId[] = "presence-session/42";

  // `database` is open and outlives the host.
  BridgeHost(Database* database, const Host& host, size_t pool_threads = 4, size_t pool_capacity = 64);
  // Around a window bridge the account made: its database, handlers and pool
  // are the account's, and pool() and handlers() are null.
  explicit BridgeHost(std::unique_ptr<NativeBridge> bridge);
  BridgeHost(const BridgeHost&) = delete;
  BridgeHost& operator=(const BridgeHost&) = delete;
  ~BridgeHost();  // shuts the bridge down on the UI thread, then destroys it

  NativeBridge* bridge() { return bridge_.get(); }
  UiThread* ui() { return &ui_; }
  ThreadPool* pool() { return pool_.get(); }
  Handlers* handlers() { return handlers_.get(); }

  // The page sends `message` with its own op as the code.
  void Send(const proto::bridge::FromJs& message);
  // The page's bytes with the code the host read.
  void SendBytes(const std::string& bytes, int32_t code);
  // Shuts the bridge down on the UI thread, as the host does before it stops
  // the account; then destroys it when `destroy`.
  void ShutDown(bool destroy);
  // Waits until every work item queued on the host's pool before the call
  // has ended and the UI thread has run what was posted to it; false at the
  // deadline. A work item that queues another is waited for only when it
  // queued it before the last worker took up the wait. Only for a host that
  // owns its pool.
  bool Drain(std::chrono::milliseconds deadline);

  // Every callback received so far, in order.
  std::vector<HostCall> calls();
  std::vector<HostCall> calls(const std::string& name);
  void ClearCalls();
  // Waits until `count` calls named `name` have arrived; false at the deadline.
  bool AwaitCalls(const std::string& name, size_t count, std::chrono::seconds deadline = std::chrono::seconds(30));
  // The page messages sent through ToJsMessage and UpdateWithHandlerChanges,
  // each read; a text that does not read fails the test.
  std::vector<PageMessage> PageMessages(const std::string& name = "ToJsMessage");

  // What the host's Translate answers.
  void set_translation(const std::string& text) { translation_ = text; }
  // Unsets one callback, as a host that does not provide it.
  void Unset(const std::string& name);
  // Runs `hook` inside the named callback, before the call is recorded.
  void OnCall(const std::string& name, std::function<void()> hook);

 private:
  void Record(const std::string& name, std::vector<std::string> args);
  void SetCallbacks();

  Host host_;
  UiThread ui_;
  std::unique_ptr<ThreadPool> pool_;
  size_t pool_threads_ = 0;
  std::unique_ptr<Handlers> handlers_;
  std::unique_ptr<NativeBridge> bridge_;
  std::string translation_ = "Sans titre";

  HostCalls recorded_;
};

// A FromJs of `op` with `request_id`, its payload left to the caller.
proto::bridge::FromJs PageRequest(proto::bridge::FromJs::Op op, int32_t request_id = 0);

}  // namespace syncer::testing

#endif  // TESTING_BRIDGE_HOST_H_
