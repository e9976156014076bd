/*
 * Runs a NativeBridge against a recording host for tests, with a UI thread of its own. Requests go
 * in through Send, which runs the bridge on that thread; the bridge's callbacks come out through
 * Record into a log that tests read, wait on or hook. Texts bound for the page are decoded back
 * into protobuf messages. Drain waits first for the pool and then for the UI thread, because pool
 * work may post to it. The bridge holds raw pointers to the pool and handlers, so it is destroyed
 * before the pool.
 */
#include "testing/bridge_host.h"

#include <utility>

#include <gtest/gtest.h>

#include "syncer/core/runtime/base64.h"

namespace syncer::testing {

// Hooks run before the call enters the log, so once Await sees a call, the hooks registered for it
// beforehand have finished.
void HostCalls::Record(const std::string& name, std::vector<std::string> args, bool on_ui_thread) {
  // Matching hooks are copied out and run with the mutex free. A hook can therefore read the log
  // or register another hook without deadlocking on mutex_.
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [hook_name, hook] : hooks_) {
      if (hook_name == name) hooks.push_back(hook);
    }
  }
  for (const auto& hook : hooks) hook();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({name, std::move(args), on_ui_thread});
  }
  arrived_.notify_all();
}

std::vector<HostCall> HostCalls::calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

// Filters a snapshot taken by calls(), so the matches can be moved out without touching the log.
std::vector<HostCall> HostCalls::calls(const std::string& name) {
  std::vector<HostCall> found;
  for (HostCall& call : calls()) {
    if (call.name == name) found.push_back(std::move(call));
  }
  return found;
}

// Forgets the calls but keeps the hooks, which go on firing.
void HostCalls::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

// Counts calls already in the log as well as new ones, from the last Clear on. With two "Paste"
// calls logged, a count of 2 returns at once and a count of 3 waits for one more. False means the
// deadline passed first.
bool HostCalls::Await(const std::string& name, size_t count, std::chrono::seconds deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, deadline, [&] {
    size_t n = 0;
    for (const HostCall& call : calls_) n += call.name == name;
    return n >= count;
  });
}

std::vector<PageMessage> HostCalls::PageMessages(const std::string& name) {
  std::vector<PageMessage> messages;
  for (const HostCall& call : calls(name)) {
    PageMessage message;
    std::string error;
    // A text that cannot be read fails the test but doesn't stop the loop; its message is still
    // appended, so result i stays matched to call i.
    EXPECT_TRUE(ReadCallText(call.args.at(0), &message, &error)) << name << ": " << error;
    messages.push_back(std::move(message));
  }
  return messages;
}

void HostCalls::OnCall(const std::string& name, std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hooks_.emplace_back(name, std::move(hook));
}
namespace {

// The push prefix already includes the opening quote of its Base64 argument. The answer prefix
// stops at the parenthesis, because an unquoted request id comes before the quoted argument.
constexpr char kPushPrefix[] = "platform.native.bridge.handleToJsMessageBinary(\"";
constexpr char kAnswerPrefix[] = "platform.native.bridge.invokeResponseCallbackBinary(";

bool DecodeBase64(const std::string& text, std::string* out) {
  // Decoded data is never longer than its Base64 text, so the text's size is room enough: 8
  // characters give at most 6 bytes. The resize below then trims the buffer to the length actually
  // written.
  out->assign(text.size(), '\0');
  size_t n = Base64Decode(out->data(), out->size(), text.data(), text.size());
  if (n == kBase64DecodeError) return false;
  out->resize(n);
  return true;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// An absent text is logged as kAbsent, which lets a log of plain strings show absence.
std::string Text(const HostText& text) { return text ? *text : BridgeHost::kAbsent; }
std::string Flag(bool value) { return value ? "true" : "false"; }

}  // namespace

// The thread takes one task at a time, in the order posted, and runs it with mutex_ released, so a
// task may itself call Post.
UiThread::UiThread()
    : thread_([this] {
        for (;;) {
          std::function<void()> task;
          {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            // Stopping alone doesn't end the loop: it returns only once the queue is empty, so
            // tasks posted before destruction still run.
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
          }
          task();
        }
      }) {}

// The join blocks until the remaining tasks are done, so the destructor must not run on this
// thread itself.
UiThread::~UiThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void UiThread::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_all();
}

void UiThread::Run(const std::function<void()>& task) {
  // On the UI thread the task runs in place; posting it and waiting would block the very thread
  // that has to run it.
  if (IsCurrent()) {
    task();
    return;
  }
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  Post([&] {
    task();
    // The notification is sent with done_mutex held. The waiter can't return, and so destroy these
    // stack variables, until the task has finished notifying.
    std::lock_guard<std::mutex> lock(done_mutex);
    done = true;
    done_cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(done_mutex);
  done_cv.wait(lock, [&] { return done; });
}

// Undoes two layers of Base64: the outer one yields a script call, and the quoted argument inside
// that call yields the serialized message. The prefix decides whether the bytes are parsed as a
// push or as an answer. On false, error says which layer failed and out may be partly filled.
bool ReadCallText(const std::string& host_text, PageMessage* out, std::string* error) {
  std::string call;
  if (!DecodeBase64(host_text, &call)) {
    *error = "the host text is not Base64";
    return false;
  }
  std::string encoded;
  if (StartsWith(call, kPushPrefix)) {
    out->answer = false;
    // sizeof counts the terminating null, so sizeof + 1 is the prefix length plus the two closing
    // characters. That is the shortest push, one with an empty argument, and the check keeps the
    // suffix from overlapping the prefix.
    if (call.size() < sizeof(kPushPrefix) + 1 || call.compare(call.size() - 2, 2, "\")") != 0) {
      *error = "the push does not end in \")";
      return false;
    }
    encoded = call.substr(sizeof(kPushPrefix) - 1, call.size() - (sizeof(kPushPrefix) - 1) - 2);
  } else if (StartsWith(call, kAnswerPrefix)) {
    out->answer = true;
    // The separator is sought after the prefix and splits the id from the argument. For an ending
    // of 7,"QUJD") the id is 7, and the argument starts two characters past the comma and leaves
    // out the last two, giving QUJD.
    size_t comma = call.find(",\"", sizeof(kAnswerPrefix) - 1);
    if (comma == std::string::npos || call.compare(call.size() - 2, 2, "\")") != 0) {
      *error = "the answer is not (<id>,\"<Base64>\")";
      return false;
    }
    const std::string id = call.substr(sizeof(kAnswerPrefix) - 1, comma - (sizeof(kAnswerPrefix) - 1));
    size_t used = 0;
    out->request_id = std::stoi(id, &used);
    // stoi stops at the first character that isn't part of the number, so 12x would read as 12;
    // comparing used (2) with the length (3) rejects it.
    if (used != id.size()) {
      *error = "the request id is not a number: " + id;
      return false;
    }
    encoded = call.substr(comma + 2, call.size() - comma - 4);
  } else {
    *error = "not a call text: " + call.substr(0, 60);
    return false;
  }
  std::string bytes;
  if (!DecodeBase64(encoded, &bytes)) {
    *error = "the message is not Base64";
    return false;
  }
  // The page's parser checks completeness.
  if (out->answer ? !out->response.ParseFromString(bytes) : !out->push.ParseFromString(bytes)) {
    *error = "the message does not parse";
    return false;
  }
  return true;
}

bool ReadInitOptions(const std::string& text, InitOptions* out) {
  // The length check matters for a lone quote, which is both the first and the last character.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  std::string bytes;
  if (!DecodeBase64(text.substr(1, text.size() - 2), &bytes)) return false;
  return out->ParseFromString(bytes);
}

proto::bridge::FromJs PageRequest(proto::bridge::FromJs::Op op, int32_t request_id) {
  proto::bridge::FromJs message;
  message.set_op(op);
  message.set_request_id(request_id);
  return message;
}

// The bridge gets raw pointers to the handlers, the pool and host_, so these have to exist before
// it and outlive it. The database is borrowed from the caller.
BridgeHost::BridgeHost(Database* database, const Host& host, size_t pool_threads, size_t pool_capacity)
    : host_(host),
      pool_(std::make_unique<ThreadPool>(pool_threads, pool_capacity)),
      pool_threads_(pool_threads),
      handlers_(std::make_unique<Handlers>(database, nullptr)),
      bridge_(std::make_unique<NativeBridge>(database, handlers_.get(), pool_.get(), kWindowSessionId, "Linux 6.1",
                                             4321, &host_)) {
  SetCallbacks();
}

// Takes a bridge built elsewhere and makes no pool, so Drain returns false on such a host.
BridgeHost::BridgeHost(std::unique_ptr<NativeBridge> bridge) : bridge_(std::move(bridge)) { SetCallbacks(); }

// The bridge goes first, on the UI thread, while the pool it points to still exists.
BridgeHost::~BridgeHost() {
  ShutDown(true);
  pool_.reset();
}

void BridgeHost::Send(const proto::bridge::FromJs& message) {
  // Partial serialization lets a test send a message that lacks required fields.
  SendBytes(message.SerializePartialAsString(), message.op());
}

// The code travels beside the bytes, so a test can pass one that disagrees with the message, or
// bytes that are no message at all. Returns once the bridge's handler has returned. The bridge
// must not have been destroyed by ShutDown(true).
void BridgeHost::SendBytes(const std::string& bytes, int32_t code) {
  NativeBridge* bridge = bridge_.get();
  ui_.Run([bridge, bytes, code] { bridge->handleMessageBinaryWithCode(bytes, code); });
}

// Without destroy the bridge object stays, shut down but still usable for calls, and a later
// ShutDown(true) shuts it down again before freeing it. Once it is gone, further calls do nothing.
void BridgeHost::ShutDown(bool destroy) {
  if (!bridge_) return;
  ui_.Run([this, destroy] {
    bridge_->ShutDown();
    if (destroy) bridge_.reset();
  });
}

// One deadline covers both phases, pool and UI thread. Called on the UI thread it can't succeed,
// since the marker posted at the end would wait behind the caller.
bool BridgeHost::Drain(std::chrono::milliseconds deadline) {
  if (!pool_) return false;
  const auto until = std::chrono::steady_clock::now() + deadline;
  // The pool starts its items in the order queued: once every worker holds
  // one of these barriers, every item queued before them has ended. The
  // barriers are freed however the wait ends, so that the pool can be
  // destroyed.
  struct Barrier {
    std::mutex mutex;
    std::condition_variable changed;
    size_t arrived = 0;
    size_t left = 0;
    bool released = false;
  };
  // Shared with the queued items, because after a failed drain some may start when this call has
  // already returned.
  auto barrier = std::make_shared<Barrier>();
  size_t queued = 0;
  for (; queued < pool_threads_; ++queued) {
    // A worker blocks inside its barrier, so it can't take a second one: with 4 workers, 4
    // arrivals mean that all 4 are held.
    bool ok = pool_->Queue([barrier] {
      std::unique_lock<std::mutex> lock(barrier->mutex);
      ++barrier->arrived;
      barrier->changed.notify_all();
      barrier->changed.wait(lock, [&] { return barrier->released; });
      ++barrier->left;
      barrier->changed.notify_all();
    });
    // A refused item means not every worker can be held, so the drain fails, but the barriers
    // already queued are still released below.
    if (!ok) break;
  }
  bool drained;
  {
    std::unique_lock<std::mutex> lock(barrier->mutex);
    drained = queued == pool_threads_ &&
              barrier->changed.wait_until(lock, until, [&] { return barrier->arrived == pool_threads_; });
    barrier->released = true;
    barrier->changed.notify_all();
    // The barriers that have started leave before the host goes on, so that
    // the next drain finds every worker free; those still queued run and
    // leave at once.
    if (drained) barrier->changed.wait(lock, [&] { return barrier->left == pool_threads_; });
  }
  if (!drained) return false;
  // Shared with the posted task, which may run after a wait that timed out.
  struct Posted {
    std::mutex mutex;
    std::condition_variable ran_cv;
    bool ran = false;
  };
  auto posted = std::make_shared<Posted>();
  // Tasks run in the order posted, so when this marker runs, the UI tasks posted by the drained
  // pool items have run too.
  ui_.Post([posted] {
    std::lock_guard<std::mutex> lock(posted->mutex);
    posted->ran = true;
    posted->ran_cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(posted->mutex);
  return posted->ran_cv.wait_until(lock, until, [&] { return posted->ran; });
}

void BridgeHost::Record(const std::string& name, std::vector<std::string> args) {
  // IsCurrent is asked here, on the thread that made the callback, so the log shows whether the
  // bridge called its host on the UI thread.
  recorded_.Record(name, std::move(args), ui_.IsCurrent());
}

void BridgeHost::ClearCalls() { recorded_.Clear(); }
std::vector<HostCall> BridgeHost::calls() { return recorded_.calls(); }
std::vector<HostCall> BridgeHost::calls(const std::string& name) { return recorded_.calls(name); }
bool BridgeHost::AwaitCalls(const std::string& name, size_t count, std::chrono::seconds deadline) {
  return recorded_.Await(name, count, deadline);
}
std::vector<PageMessage> BridgeHost::PageMessages(const std::string& name) { return recorded_.PageMessages(name); }
void BridgeHost::OnCall(const std::string& name, std::function<void()> hook) {
  recorded_.OnCall(name, std::move(hook));
}

// Leaves one callback empty, as on a host that doesn't provide it. An unknown name changes
// nothing. The assignment happens on the calling thread, not the UI thread, so the bridge must not
// be using that callback meanwhile.
void BridgeHost::Unset(const std::string& name) {
  NativeBridge* b = bridge_.get();
  if (name == "Initialize") b->Initialize = nullptr;
  if (name == "WebSocketMessage") b->WebSocketMessage = nullptr;
  if (name == "ToJsMessage") b->ToJsMessage = nullptr;
  if (name == "SignOut") b->SignOut = nullptr;
  if (name == "SetForegroundObject") b->SetForegroundObject = nullptr;
  if (name == "SetOpenMoleObjectIds") b->SetOpenMoleObjectIds = nullptr;
  if (name == "SetEditorDocument") b->SetEditorDocument = nullptr;
  if (name == "LocalHistoryStateChange") b->LocalHistoryStateChange = nullptr;
  if (name == "OpenLink") b->OpenLink = nullptr;
  if (name == "ExportToFile") b->ExportToFile = nullptr;
  if (name == "PrintDocument") b->PrintDocument = nullptr;
  if (name == "ImportFile") b->ImportFile = nullptr;
  if (name == "DownloadFile") b->DownloadFile = nullptr;
  if (name == "OpenWindow") b->OpenWindow = nullptr;
  if (name == "Translate") b->Translate = nullptr;
  if (name == "UpdateWithHandlerChanges") b->UpdateWithHandlerChanges = nullptr;
  if (name == "SwitchAccount") b->SwitchAccount = nullptr;
  if (name == "Paste") b->Paste = nullptr;
  if (name == "UpdateLinkedAccount") b->UpdateLinkedAccount = nullptr;
  if (name == "WarnDatabaseWriteError") b->WarnDatabaseWriteError = nullptr;
}

// Each callback logs its arguments as text in parameter order, so tests check them by position:
// SetForegroundObject with no id, title A, back true and forward false becomes kAbsent, A, true,
// false. The lambdas capture this, so the bridge must not call them after the host is gone.
void BridgeHost::SetCallbacks() {
  NativeBridge* b = bridge_.get();
  b->Initialize = [this] { Record("Initialize", {}); };
  b->WebSocketMessage = [this](const std::string& payload) { Record("WebSocketMessage", {payload}); };
  b->ToJsMessage = [this](const std::string& text, bool blocking) { Record("ToJsMessage", {text, Flag(blocking)}); };
  b->SignOut = [this](bool delete_database) { Record("SignOut", {Flag(delete_database)}); };
  b->SetForegroundObject = [this](const HostText& id, const HostText& title, bool back, bool forward) {
    Record("SetForegroundObject", {Text(id), Text(title), Flag(back), Flag(forward)});
  };
  // Each id becomes an argument of its own, so the argument count equals the list's length and an
  // empty list logs a call with none.
  b->SetOpenMoleObjectIds = [this](const std::vector<std::string>& ids) { Record("SetOpenMoleObjectIds", ids); };
  b->SetEditorDocument = [this](const HostText& id) { Record("SetEditorDocument", {Text(id)}); };
  b->LocalHistoryStateChange = [this](bool undo, bool redo) {
    Record("LocalHistoryStateChange", {Flag(undo), Flag(redo)});
  };
  b->OpenLink = [this](const std::string& url) { Record("OpenLink", {url}); };
  b->ExportToFile = [this](int32_t id, const std::string& title, const std::string& type, const std::string& document,
                           const std::string& secret, const std::string& table, const std::string& html,
                           const std::string& options, const std::string& options_binary, const std::string& blobs) {
    Record("ExportToFile",
           {std::to_string(id), title, type, document, secret, table, html, options, options_binary, blobs});
  };
  b->PrintDocument = [this](int32_t id, const std::string& title, const std::string& document,
                            const std::string& secret, const std::string& html, const std::string& options,
                            const std::string& options_binary, const std::string& blobs) {
    Record("PrintDocument", {std::to_string(id), title, document, secret, html, options, options_binary, blobs});
  };
  b->ImportFile = [this](int32_t id, const std::string& folder) { Record("ImportFile", {std::to_string(id), folder}); };
  b->DownloadFile = [this](const std::string& thread, const HostText& secret, const std::string& hash,
                           const std::string& name) {
    Record("DownloadFile", {thread, Text(secret), hash, name});
  };
  b->OpenWindow = [this](const std::string& id, const HostText& secret) { Record("OpenWindow", {id, Text(secret)}); };
  // Logs the text like the others but also has to return a result: the bridge receives whatever
  // translation_ holds at that moment, after any hooks for the call have run.
  b->Translate = [this](const std::string& text) {
    Record("Translate", {text});
    return translation_;
  };
  b->UpdateWithHandlerChanges = [this](const std::string& js) { Record("UpdateWithHandlerChanges", {js}); };
  b->SwitchAccount = [this](const std::string& user, const HostText& email, const HostText& company,
                            const HostText& multi) {
    Record("SwitchAccount", {user, Text(email), Text(company), Text(multi)});
  };
  b->Paste = [this] { Record("Paste", {}); };
  b->UpdateLinkedAccount = [this](const std::string& text, const std::string& user) {
    Record("UpdateLinkedAccount", {text, user});
  };
  b->WarnDatabaseWriteError = [this] { Record("WarnDatabaseWriteError", {}); };
}

}  // namespace syncer::testing
