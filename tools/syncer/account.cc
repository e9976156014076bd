/*
 * Drives one ApplicationBridge and turns what it calls back with into state that callers can read
 * or wait for. Text from the bridge arrives as Base64 around a script call. Pushes are unwrapped,
 * handed to the listener and, for inbox-style updates, counted, while answers are kept by request
 * id until CallHandler collects them. One mutex guards the counters, answers, listener and sender,
 * and one condition variable wakes every kind of waiter, so each waiter tests its own condition
 * again after a wake. Open must succeed before the other calls have an effect, and Close takes the
 * window down before the engine.
 */
#include "tools/syncer/account.h"

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "bridge.pb.h"
#include "desktop/win/application/applicationbridge.h"
#include "desktop/win/application/nativebridge.h"
#include "syncer.pb.h"
#include "syncer/app/api/api_windows_http.h"
#include "syncer/core/runtime/base64.h"
#include "syncer/core/runtime/time.h"

namespace syncer::cli {
namespace {

constexpr char kPushPrefix[] = "platform.native.bridge.handleToJsMessageBinary(\"";
constexpr char kAnswerPrefix[] = "platform.native.bridge.invokeResponseCallbackBinary(";
constexpr char kUserAgent[] = "syncer-cli/1.0";
constexpr char kSystemVersion[] = "syncer-cli";
constexpr int32_t kBuildNumber = 1;

// The buffer starts at the length of the text, which is enough because Base64 turns four
// characters into at most three bytes, and is then cut to what was decoded. On failure `out` is
// left holding zero bytes, so callers must look at the result first.
bool DecodeBase64(const char* text, size_t size, std::string* out) {
  out->assign(size, '\0');
  const size_t n = Base64Decode(out->data(), out->size(), text, size);
  if (n == kBase64DecodeError) return false;
  out->resize(n);
  return true;
}

bool DecodeBase64(const std::string& text, std::string* out) { return DecodeBase64(text.data(), text.size(), out); }

bool StartsWith(const std::string& text, const char* prefix, size_t size) { return text.compare(0, size, prefix) == 0; }

// The message a push's call text carries, serialised. False for an answer
// or a text of another form.
bool ReadPush(const std::string& call, std::string* message) {
  constexpr size_t kPrefixSize = sizeof(kPushPrefix) - 1;
  // The two extra characters are the closing quote and parenthesis. Checking the length here also
  // keeps the subtraction in the decode below from wrapping around.
  if (!StartsWith(call, kPushPrefix, kPrefixSize) || call.size() < kPrefixSize + 2 ||
      call.compare(call.size() - 2, 2, "\")") != 0) {
    return false;
  }
  return DecodeBase64(call.data() + kPrefixSize, call.size() - kPrefixSize - 2, message);
}

// The answer a call text carries: its request id and the serialised
// FromJsResponse. False for a push or a text of another form.
bool ReadAnswer(const std::string& call, int32_t* request_id, std::string* response) {
  constexpr size_t kPrefixSize = sizeof(kAnswerPrefix) - 1;
  if (!StartsWith(call, kAnswerPrefix, kPrefixSize)) return false;
  const size_t comma = call.find(",\"", kPrefixSize);
  // The four characters counted from the comma are the opening `,"` and the closing `")`. For a
  // call ending in `(7,"QUJD")` the payload starts two past the comma and its length is size -
  // comma - 4 = 4; an empty payload gives exactly 0.
  if (comma == std::string::npos || call.size() < comma + 4 || call.compare(call.size() - 2, 2, "\")") != 0) {
    return false;
  }
  const std::string id = call.substr(kPrefixSize, comma - kPrefixSize);
  // Nine digits reach at most 999999999, which fits an int32_t, so std::stoi cannot throw on what
  // passes here. Signs and spaces are refused too.
  if (id.empty() || id.size() > 9 || id.find_first_not_of("0123456789") != std::string::npos) return false;
  *request_id = std::stoi(id);
  return DecodeBase64(call.data() + comma + 2, call.size() - comma - 4, response);
}

using google::protobuf::internal::WireFormatLite;

// Walks the fields of one serialised message, calling `field` with the
// number and, for a length-delimited field, a stream limited to its bytes;
// other fields are skipped. False when the bytes are not a message.
template <typename Field>
bool ForEachField(google::protobuf::io::CodedInputStream* in, const Field& field) {
  while (true) {
    const uint32_t tag = in->ReadTag();
    // ReadTag gives 0 both at the end of the current limit and on bytes that are no tag;
    // ConsumedEntireMessage tells the two apart. In a nested walk the end is that of the nested
    // field, not of the whole buffer.
    if (tag == 0) return in->ConsumedEntireMessage();
    if (WireFormatLite::GetTagWireType(tag) != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      if (!WireFormatLite::SkipField(in, tag)) return false;
      continue;
    }
    uint32_t size = 0;
    if (!in->ReadVarint32(&size)) return false;
    const google::protobuf::io::CodedInputStream::Limit limit = in->PushLimit(static_cast<int>(size));
    // A false from the callback ends the walk and is passed up through every enclosing one, so a
    // callback that merely has no interest in a field must return true.
    if (!field(WireFormatLite::GetTagFieldNumber(tag), in)) return false;
    // A callback may leave its field unread or partly read. Skipping the rest puts the stream at
    // the next tag before the enclosing limit is restored.
    if (!in->Skip(in->BytesUntilLimit())) return false;
    in->PopLimit(limit);
  }
}

// The objects and spreadsheet rows of a page update message (a ToJs of
// UPDATE_FROM_NETWORK), counted in its wire form: the program shows counts
// only, and parsing would make a string of every id. False for another
// message or bytes that are not one.
bool CountChanges(const std::string& bytes, int64_t* objects, int64_t* rows) {
  using proto::bridge::ToJs;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  bool update = false;
  // Each lambda goes one level deeper, and its `number` belongs to the message at that level,
  // hiding the outer one. A changes field with three ids and one cell section of two changed rows
  // adds 3 to `objects` and 2 to `rows`. The totals are added to as the walk goes, so after a
  // false result they may hold a partial count and must not be used.
  const bool read = ForEachField(&in, [&](int number, google::protobuf::io::CodedInputStream* payload) {
    if (number != ToJs::kUpdateFromNetworkFieldNumber) return true;
    update = true;
    return ForEachField(payload, [&](int number, google::protobuf::io::CodedInputStream* changes) {
      if (number != proto::bridge::ToJs_UpdateFromNetwork::kChangesFieldNumber) return true;
      return ForEachField(changes, [&](int number, google::protobuf::io::CodedInputStream* entry) {
        if (number == ChangesData::kIdsFieldNumber) ++*objects;
        if (number != ChangesData::kCellSectionsFieldNumber) return true;
        return ForEachField(entry, [&](int number, google::protobuf::io::CodedInputStream*) {
          if (number == ChangesData::CellSections::kChangedRowsFieldNumber) ++*rows;
          return true;
        });
      });
    });
  });
  return read && update;
}

// The bridge refuses its blocking calls on the main thread, as a desktop
// host's UI thread must not wait for the network: they run on a thread of
// their own, which is joined before the call returns.
void OffMain(const std::function<void()>& call) { std::thread(call).join(); }

// What the host asked for on this thread, while it runs: the bridge reports
// the changes of an inbox update or of a pushed message on the thread that
// asked for it.
thread_local std::optional<ChangeSource> asked_on_thread;

struct AskedFor {
  // Saves what was set before, so that scopes can nest on one thread. As the variable is per
  // thread, the object has to be made on the thread that makes the bridge call: inside the
  // function given to OffMain, not around it.
  explicit AskedFor(ChangeSource source) : previous(asked_on_thread) { asked_on_thread = source; }
  ~AskedFor() { asked_on_thread = previous; }
  const std::optional<ChangeSource> previous;
};

// The upload loop tells the host when it starts and stops uploading on its
// own thread, which then reports the upload's reply.
thread_local bool upload_thread = false;

ChangeSource ReportingSource() {
  // A request made on this thread takes precedence over the upload mark, which stays set on a
  // thread once OnSavingPayloads has run there.
  if (asked_on_thread) return *asked_on_thread;
  return upload_thread ? ChangeSource::kUpload : ChangeSource::kLoops;
}

// A store that did not open, in words, with LevelDB's reason: its lock on
// the folder (a file named LOCK) is held by another process, or the disk
// refused (a full disk: "No space left on device").
std::string OpenFailure(const std::string& directory, const std::string& status) {
  const std::string replica = "the local replica in " + directory;
  if (status.empty()) return replica + " does not open";
  // Both parts are needed: LevelDB names the LOCK file also when it cannot create it, as on a full
  // disk, and only a refused lock puts the word "lock" before the path.
  if (status.find("lock ") != std::string::npos && status.find("LOCK: ") != std::string::npos) {
    return replica + " is in use by another process (another syncer on the same folder?): " + status;
  }
  return replica + " cannot be opened: " + status;
}

// The process's first account marks its thread as the host's main thread;
// the bridge starts accounts there only.
void MarkMainThread() {
  static std::once_flag once;
  // Later accounts leave the mark where it is, so opening one on another thread fails the
  // IsMainThread check in Open instead of moving the main thread.
  std::call_once(once, [] { ApplicationBridge::SetMainThread(); });
}

}  // namespace

const char* ChangeSourceName(ChangeSource source) {
  switch (source) {
    case ChangeSource::kLoops:
      return "loops";
    case ChangeSource::kUpload:
      return "upload";
    case ChangeSource::kInboxUpdate:
      return "inbox update";
    case ChangeSource::kPush:
      return "push";
    case ChangeSource::kCall:
      return "call";
  }
  // Reached only by a value outside the enumerators. With no default in the switch, a compiler can
  // warn when a new source is not given a name.
  return "?";
}

std::string Account::DatabaseServerUrl() { return ApplicationBridge::kProductionApiBaseUrl; }

Account::Account() = default;

Account::~Account() { Close(); }

// Failures do not return where they are found: they fill `error` and leave `window_` null, and the
// shared teardown near the end acts on that. After a failed open `bridge_` is null again, so the
// account counts as closed, while store_failed() and repair() still describe the attempt.
bool Account::Open(const std::string& directory, const std::string& user_id, const std::string& server_url,
                   const std::string& token, std::string* error, leveldb::Env* env) {
  MarkMainThread();
  if (!ApplicationBridge::IsMainThread()) {
    *error = "an account is opened on the thread that opened the program's first one";
    return false;
  }
  if (bridge_) {
    *error = "the account is open already";
    return false;
  }
  user_id_ = user_id;
  store_failed_ = false;
  repair_ = StoreRepair();
  bridge_ = std::make_unique<ApplicationBridge>();
  if (env != nullptr) bridge_->set_env(env);
  // The callbacks are set before Initialize, so that one made while it runs already has a
  // receiver. They capture `this`, so the account must outlive the bridge; Close, run by the
  // destructor too, sees to that.
  bridge_->ToJsMessageDelegate = [this](const std::string& text, const std::string&) { OnAccountMessage(text); };
  bridge_->SignOutDelegate = [this](bool) { OnSignOut(); };
  // The program shows no desktop notification, no linked account and no
  // unsaved-changes banner; write errors reach the log.
  bridge_->NotificationDelegate = [](const std::string&, const std::string&, const std::string&, const std::string&,
                                     const std::string&, const std::string&, int32_t) {};
  bridge_->UpdateLinkedAccountDelegate = [](const std::string&, const std::string&) {};
  bridge_->UpdateUnsavedChangesDelegate = [](const std::string&, const std::string&) {};
  bridge_->WarnDatabaseWriteErrorDelegate = [] {};
  bridge_->SavingPayloadsChangedDelegate = [this](bool saving) { OnSavingPayloads(saving); };

  const ApplicationBridge::InitStatus status =
      bridge_->Initialize(directory, user_id, token, std::string(kUserAgent), std::string(kSystemVersion), kBuildNumber,
                          std::nullopt, server_url, server_url, server_url, std::string(""));
  switch (status) {
    case ApplicationBridge::OK:
      break;
    case ApplicationBridge::IO_ERROR:
      store_failed_ = true;
      *error = OpenFailure(directory, bridge_->StoreOpenFailure());
      break;
    case ApplicationBridge::CORRUPT:
      store_failed_ = true;
      *error = "the local replica in " + directory +
               " is damaged, and could not be repaired: " + bridge_->StoreOpenFailure() +
               "; its files are left as they are, for the next start to repair";
      break;
    case ApplicationBridge::LOAD_ERROR: {
      // Damage the load meets is repaired on the way: what is left is a disk
      // that will not read the files now.
      store_failed_ = true;
      const std::string failure = bridge_->StoreFailure();
      *error = "the objects of the local replica in " + directory + " cannot be read" +
               (failure.empty() ? std::string() : ": " + failure) +
               "; once the disk reads them again, the same folder opens";
      break;
    }
    default:
      *error = "the account does not start (status " + std::to_string(status) + ")";
      break;
  }
  // Copied on success and failure alike, and before the teardown below, which destroys the bridge
  // that holds it.
  repair_ = bridge_->LastStoreRepair();
  std::string write_failure;
  // Indexes that fail to build are not by themselves a store failure. Only a recorded write error
  // sets `store_failed_` and adds the store's words to the reason.
  if (status == ApplicationBridge::OK && !bridge_->InitializeIndexes()) {
    *error = "the indexes of the local replica in " + directory + " do not build";
    if (bridge_->LastDatabaseWriteError(&write_failure) > 0) {
      store_failed_ = true;
      *error += ": the store cannot be written: " + write_failure;
    }
  } else if (status == ApplicationBridge::OK) {
    window_ = bridge_->CreateNativeBridge(0);
    if (!window_) *error = "the account has no window";
  }
  if (!window_) {
    bridge_->Destroy();
    bridge_.reset();
    return false;
  }
  window_->ToJsMessage = [this](const std::string& text, bool) { OnWindowMessage(text); };
  window_->UpdateWithHandlerChanges = [this](const std::string& text) { OnHandlerChanges(text); };
  window_->WebSocketMessage = [this](const std::string& frame) {
    WebsocketSender sender;
    {
      Lock lock(&mutex_);
      // The sender is copied under the lock and called without it, so a slow send does not hold up
      // the counters, and a sender that calls back into the account does not meet a lock its own
      // thread holds.
      sender = sender_;
    }
    if (sender) sender(frame);
  };
  // Without a server URL the open still succeeds, but StartUpdating and UpdateInbox then return
  // without touching the engine.
  started_ = !server_url.empty();
  return true;
}

// The order matters: the window goes first, so no handler call is left to use the bridge; the
// engine is stopped on another thread, as the bridge requires; only then is the bridge destroyed.
// The raw pointer stays valid in the lambda because OffMain joins before returning. A second call
// finds no bridge and does nothing.
void Account::Close() {
  if (!bridge_) return;
  if (window_) window_->ShutDown();
  window_.reset();
  ApplicationBridge* bridge = bridge_.get();
  OffMain([bridge] { bridge->StopUpdating(false, false); });
  bridge_->Destroy();
  bridge_.reset();
  started_ = false;
}

void Account::StartUpdating(bool update_inbox) {
  if (!started_) return;
  ApplicationBridge* bridge = bridge_.get();
  OffMain([bridge, update_inbox] {
    const AskedFor asked(ChangeSource::kInboxUpdate);
    bridge->StartUpdating(update_inbox);
  });
}

// Without a deadline the caller blocks until the bridge returns, and Interrupt does not cut that
// wait. With one, the update runs on its own thread while the caller waits on `changed_` for its
// end, the deadline or an interrupt.
bool Account::UpdateInbox(int64_t deadline_usec, bool* cut) {
  if (cut != nullptr) *cut = false;
  if (!started_) return false;
  ApplicationBridge* bridge = bridge_.get();
  if (deadline_usec == 0) {
    bool updated = false;
    OffMain([bridge, &updated] {
      const AskedFor asked(ChangeSource::kInboxUpdate);
      updated = bridge->UpdateInbox();
    });
    return updated;
  }
  // The update's end is told on the account's own condition variable, so
  // that Interrupt ends the wait too.
  bool finished = false;
  bool updated = false;
  std::thread update([&] {
    bool applied = false;
    {
      const AskedFor asked(ChangeSource::kInboxUpdate);
      applied = bridge->UpdateInbox();
    }
    Lock lock(&mutex_);
    updated = applied;
    finished = true;
    // The condition variable is shared with the counters and answers, so this also wakes waiters
    // that have nothing to do with the update; they test their condition and wait on.
    changed_.SignalAll();
  });
  bool late = false;
  {
    Lock lock(&mutex_);
    while (!finished && !interrupted_) {
      const int64_t left = deadline_usec - timestamp();
      if (left <= 0) break;
      // Microseconds are rounded up to milliseconds: 1500 left waits 2 ms, and 1 left waits 1 ms.
      // Rounding down would give 0 for the last stretch and make the loop spin until the deadline.
      changed_.WaitFor((left + 999) / 1000);
    }
    // Decided by `finished` alone, under the lock, so an update that ends just as the deadline
    // passes or an interrupt comes still counts as in time.
    late = !finished;
  }
  // Stopping the engine cuts the update's call, which then returns.
  if (late) OffMain([bridge] { bridge->StopUpdating(false, false); });
  // The thread refers to this function's locals, so it must be joined on every path. Once joined,
  // `updated` can be read without the lock. A late update yields false even if it was applied
  // while being stopped.
  update.join();
  if (late && cut != nullptr) *cut = true;
  return updated && !late;
}

// These queries pass through to the bridge and give a neutral value when the account is not open:
// 0, false or an empty string. A zero from them therefore does not prove that the account is open
// and well.
uint64_t Account::LastServerFailure(HttpFailure* failure) { return bridge_ ? bridge_->LastServerFailure(failure) : 0; }

uint64_t Account::LastWriteFailure(std::string* status) {
  return bridge_ ? bridge_->LastDatabaseWriteError(status) : 0;
}

size_t Account::PendingBulkPayloads() { return bridge_ ? bridge_->PendingBulkPayloads() : 0; }

size_t Account::AnnouncedBulkPayloads() { return bridge_ ? bridge_->AnnouncedBulkPayloads() : 0; }

bool Account::IsDirty() { return bridge_ && bridge_->DatabaseIsDirty(); }

std::string Account::StoreFailure() { return bridge_ ? bridge_->StoreFailure() : std::string(); }

bool Account::LoadObject(const std::string& id, google::protobuf::Message* object) {
  return bridge_ && bridge_->LoadObject(id, object);
}

int64_t Account::CountObjects() { return bridge_ ? bridge_->CountObjects() : 0; }

AccountCounters Account::counters() {
  Lock lock(&mutex_);
  return counters_;
}

// Object and row totals are left out because OnAccountMessage changes them only together with
// `updates_applied`. A new counter that should wake WaitForActivity has to be added here.
bool Account::SameCounters(const AccountCounters& seen) {
  return counters_.updates_applied == seen.updates_applied && counters_.uploads == seen.uploads &&
         counters_.signed_out == seen.signed_out && counters_.saving == seen.saving;
}

// `seen` should be a copy from counters() taken before the caller looked at the state. A change
// that falls between that copy and this call makes the counters differ, so the wait returns at
// once and the change is not missed.
void Account::WaitForActivity(const AccountCounters& seen, std::chrono::milliseconds timeout) {
  const int64_t deadline = timestamp() + static_cast<int64_t>(timeout.count()) * 1000;
  Lock lock(&mutex_);
  while (SameCounters(seen) && !interrupted_) {
    const int64_t left = deadline - timestamp();
    if (left <= 0) return;
    changed_.WaitFor((left + 999) / 1000);
  }
}

void Account::Interrupt() {
  Lock lock(&mutex_);
  // Nothing here sets this back to false, not even Close or another Open, so later waits on the
  // same account also end at once.
  interrupted_ = true;
  changed_.SignalAll();
}

bool Account::interrupted() {
  Lock lock(&mutex_);
  return interrupted_;
}

bool Account::UpdateFromWebsocket(const std::string& message, bool notify) {
  if (!bridge_) return false;
  // Set on the calling thread, so changes the bridge reports from within this call are labelled as
  // a push, even on a thread that has uploaded.
  const AskedFor asked(ChangeSource::kPush);
  return bridge_->UpdateFromWebsocket(message, notify);
}

void Account::WebsocketDisconnected() {
  if (!bridge_) return;
  const AskedFor asked(ChangeSource::kPush);
  bridge_->WebsocketDisconnected();
}

bool Account::SendPresence(const Session& session) {
  if (!window_) return false;
  proto::bridge::FromJs message;
  message.set_op(proto::bridge::FromJs::SEND_PRESENCE);
  {
    Lock lock(&mutex_);
    // Drawn from the same sequence as the ids of CallHandler, so an answer to this message cannot
    // be taken for the answer to a handler call.
    message.set_request_id(next_request_id_++);
  }
  *message.mutable_send_presence()->mutable_session() = session;
  std::string bytes;
  if (!message.SerializeToString(&bytes)) return false;
  window_->handleMessageBinaryWithCode(bytes, message.op());
  return true;
}

void Account::set_websocket_sender(WebsocketSender sender) {
  Lock lock(&mutex_);
  sender_ = std::move(sender);
}

void Account::set_listener(Listener listener) {
  Lock lock(&mutex_);
  listener_ = std::move(listener);
}

// The callback is copied out and run without the lock, so it may use the account freely. Replacing
// the listener does not stop a report already under way. With no listener set, the decoding and
// parsing are spared.
void Account::Report(ChangeSource source, const std::string& call) {
  std::function<void(ChangeSource, const proto::bridge::ToJs&)> report;
  {
    Lock lock(&mutex_);
    report = listener_.report;
  }
  if (!report) return;
  std::string bytes;
  proto::bridge::ToJs message;
  if (!ReadPush(call, &bytes) || !message.ParseFromString(bytes)) return;
  report(source, message);
}

void Account::OnAccountMessage(const std::string& text) {
  std::string call;
  if (!DecodeBase64(text, &call)) return;
  // The listener hears of the message before the counters move, so by the time WaitForActivity
  // wakes for an update, its report has been delivered. Pushes of another kind are reported here
  // as well but stop at the count below.
  Report(ReportingSource(), call);
  std::string bytes;
  int64_t objects = 0;
  int64_t rows = 0;
  if (!ReadPush(call, &bytes) || !CountChanges(bytes, &objects, &rows)) return;
  Lock lock(&mutex_);
  counters_.objects_applied += objects;
  counters_.cell_rows_applied += rows;
  ++counters_.updates_applied;
  changed_.SignalAll();
}

// Handler changes go to the listener only; they do not touch the counters, so they do not wake
// WaitForActivity.
void Account::OnHandlerChanges(const std::string& text) {
  std::string call;
  if (DecodeBase64(text, &call)) Report(ChangeSource::kCall, call);
}

void Account::OnSavingPayloads(bool saving) {
  upload_thread = true;
  Lock lock(&mutex_);
  // Counts only the step from idle to uploading: the calls true, true, false, true make two
  // uploads.
  if (saving && !counters_.saving) ++counters_.uploads;
  counters_.saving = saving;
  changed_.SignalAll();
}

void Account::OnSignOut() {
  std::function<void()> signed_out;
  {
    Lock lock(&mutex_);
    counters_.signed_out = true;
    changed_.SignalAll();
    // The flag and the copy of the callback are taken under one lock, and the callback runs after
    // it is released, so it sees `signed_out` set and may call counters() itself.
    signed_out = listener_.signed_out;
  }
  if (signed_out) signed_out();
}

void Account::OnWindowMessage(const std::string& text) {
  std::string call;
  int32_t request_id = 0;
  std::string response;
  if (!DecodeBase64(text, &call) || !ReadAnswer(call, &request_id, &response)) return;  // a push: no page is shown
  Lock lock(&mutex_);
  // Stored under the id that CallHandler put into its request, which is how concurrent calls each
  // find their own answer.
  answers_[request_id] = std::move(response);
  changed_.SignalAll();
}

bool Account::CallHandler(proto::handlers::Handler handler, const std::string& request, std::string* response,
                          std::string* error, std::chrono::seconds deadline) {
  if (!window_) {
    *error = "the account is not open";
    return false;
  }
  int32_t request_id = 0;
  {
    Lock lock(&mutex_);
    request_id = next_request_id_++;
  }
  proto::bridge::FromJs message;
  message.set_op(proto::bridge::FromJs::CALL_HANDLER);
  message.set_request_id(request_id);
  CallHandler_Request* call = message.mutable_call_handler();
  call->set_handler(handler);
  call->set_request_binary(request);
  std::string bytes;
  if (!message.SerializeToString(&bytes)) {
    *error = "the page message does not serialise";
    return false;
  }
  // Called without the lock, since OnWindowMessage needs it to store the answer. An answer that
  // comes before the wait below begins is already in the map, and the loop is then skipped.
  window_->handleMessageBinaryWithCode(bytes, message.op());

  std::string answer;
  {
    const auto until = std::chrono::steady_clock::now() + deadline;
    Lock lock(&mutex_);
    while (answers_.count(request_id) == 0) {
      // Truncated to whole milliseconds, so less than one left counts as expired. The time left is
      // computed anew on each turn, so wakes meant for other waiters do not lengthen the deadline.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        *error = "no answer from the handler";
        return false;
      }
      changed_.WaitFor(left.count());
    }
    answer = std::move(answers_[request_id]);
    // Each answer is collected once; without the erase, the map would grow by an entry for every
    // call.
    answers_.erase(request_id);
  }
  proto::bridge::FromJsResponse parsed;
  if (!parsed.ParseFromString(answer)) {
    *error = "the answer does not parse";
    return false;
  }
  // An answer can parse and still be of another kind or report a failure. `response` is written
  // only after both are ruled out, so on false it keeps what the caller had in it.
  if (!parsed.has_call_handler() || !parsed.call_handler().success()) {
    *error = "the handler failed";
    return false;
  }
  *response = parsed.call_handler().response_binary();
  return true;
}

}  // namespace syncer::cli
