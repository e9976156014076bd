// Account: one signed-in account of the command-line host, driven through
// the account bridge (syncer::ApplicationBridge) as the desktop host drives
// it: the bridge's callbacks set, Initialize and InitializeIndexes on the
// program's main thread, one window bridge for the handler calls, the
// engine's control calls on threads of their own (the bridge refuses them on
// the main thread, as they block on the network), and at the end the window
// shut down, the engine stopped and the bridge destroyed.
//
// What the program shows of a sync it learns from the bridge's callbacks
// (the page's update messages, counted; the upload state; a sign-out) and
// queries (bulk payloads pending, edits waiting for upload).
//
// Without a server URL the engine is made but never started: handler calls
// serve the local replica, nothing reaches a server, and what a call changes
// stays dirty for the next sync.
//
// A host that stays running (the follower, follow.h) also feeds the account
// what its websocket carries (UpdateFromWebsocket, WebsocketDisconnected),
// sends the window's presence through it (SendPresence, with the sender it
// sets), and hears of every report of changes with where it came from
// (set_report_listener).
//
// Threads: Open, Close and the destructor belong to the thread that first
// ran an account of the process (the host's main thread). UpdateFromWebsocket
// runs on any other thread, as the bridge refuses it on the main thread. The
// rest may be used from any thread while the account is open: the bridge
// calls back from the engine's threads, and the host's own threads (a
// follower's, a control socket's) make calls and updates of their own. Waits
// read the engine clock (syncer/core/runtime/time.h). CallHandler hands the
// page's message to the window bridge on the calling thread and waits for the
// answer, which a pool thread sends.
#ifndef TOOLS_SYNCER_ACCOUNT_H_
#define TOOLS_SYNCER_ACCOUNT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "handlers_enum.pb.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/mutex.h"
#include "syncer/core/runtime/thread_annotations.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace leveldb {
class Env;
}  // namespace leveldb

namespace proto::bridge {
class ToJs;
}  // namespace proto::bridge

namespace syncer {
class ApplicationBridge;
struct HttpFailure;
class NativeBridge;
class Session;
}  // namespace syncer

namespace syncer::cli {

// What the host has been told so far, counted.
struct AccountCounters {
  // Objects in the changes the engine reported, and spreadsheet rows whose
  // cells changed.
  int64_t objects_applied = 0;
  int64_t cell_rows_applied = 0;
  // Reports of changes that held anything.
  int64_t updates_applied = 0;
  // Uploads the upload loop began, and whether it is uploading now.
  int64_t uploads = 0;
  bool saving = false;
  // The server refused the token: the engine asked for a sign-out.
  bool signed_out = false;
};

// Where a report of changes came from, as far as the host can tell. What the
// host asked for itself (an inbox update, a pushed message, a handler call)
// is known by the thread that reports it; the engine's loops report on
// threads of their own, the upload loop's known by its upload reports.
enum class ChangeSource {
  kLoops,        // a loop of the engine's: checksum repairs, bulk payloads, the backlog
  kUpload,       // the reply to an upload of this replica's edits
  kInboxUpdate,  // an inbox update the host asked for
  kPush,         // a message the websocket carried, or the socket's end
  kCall,         // a handler call through the window
};

// "push", "inbox update": the word that opens a host's line of the change.
const char* ChangeSourceName(ChangeSource source);

class Account {
 public:
  // What a host that stays running hears of, on the thread that reports,
  // without the account's lock.
  struct Listener {
    // Each message the page would be sent of changes: the account's updates
    // (UPDATE_FROM_NETWORK, RECEIVE_TRANSIENT_SECTIONS) and the window's
    // handler changes (UPDATE_FROM_HANDLER), parsed.
    std::function<void(ChangeSource source, const proto::bridge::ToJs& message)> report;
    // The engine asked for a sign-out: the server refused the token.
    std::function<void()> signed_out;
  };
  // Sends one websocket frame of the window's (a serialised Session).
  using WebsocketSender = std::function<void(const std::string& frame)>;

  // Names the database, so that it does not move when the servers do: the
  // account bridge's, so that both open the same replica in a folder.
  static std::string DatabaseServerUrl();

  Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;
  ~Account();

  // Opens or creates the database of `user_id` under `directory` and starts
  // the account; with a `server_url` (and `token`) its engine talks to that
  // server. False, with the reason, when the database does not open, its
  // objects do not load or its indexes do not build; store_failed() then
  // tells whether the store itself failed (a full disk, a folder another
  // process holds), and the reason gives the store's words. Once per
  // account. `env`, for tests: the LevelDB Env the store is opened on.
  bool Open(const std::string& directory, const std::string& user_id, const std::string& server_url,
            const std::string& token, std::string* error, leveldb::Env* env = nullptr);
  bool store_failed() const { return store_failed_; }
  // What the open found of damage to the store and did about it
  // (ApplicationBridge::LastStoreRepair); empty when it opened whole.
  const StoreRepair& repair() const { return repair_; }
  // Tears the account down; also done by the destructor.
  void Close();

  // The engine's loops, with one inbox update first unless the caller makes
  // its own (UpdateInbox). Needs a server.
  void StartUpdating(bool update_inbox = true);
  // One inbox update; true when it was applied. With a deadline (engine
  // clock, microseconds since the epoch), an update that still waits for the
  // server then, or once the account is interrupted, is cut: the engine's
  // loops and calls are stopped, and `*cut` (when not null) is set.
  bool UpdateInbox(int64_t deadline_usec = 0, bool* cut = nullptr);
  // How many of the engine's server exchanges have failed, and the last of
  // them into `failure` (ApplicationBridge::LastServerFailure).
  uint64_t LastServerFailure(HttpFailure* failure);
  // The same of the engine's writes to the store, with the store's words
  // (ApplicationBridge::LastDatabaseWriteError).
  uint64_t LastWriteFailure(std::string* status);
  // Announced bulk payloads not yet applied, and all announced.
  size_t PendingBulkPayloads();
  size_t AnnouncedBulkPayloads();
  // Local edits wait for upload (or the markers cannot be read, which may
  // hold them).
  bool IsDirty();
  // The first read or write of the store that failed since Open, in the
  // store's words (ApplicationBridge::StoreFailure); empty while none.
  std::string StoreFailure();

  // The stored object `id` (a temporary id followed) into `object`; false
  // when it is not stored.
  bool LoadObject(const std::string& id, google::protobuf::Message* object);
  // The objects the replica holds, cell sections included; -1, logged, when
  // the store could not be read to the end.
  int64_t CountObjects();

  // One handler call through the window bridge, as the page makes it: the
  // request and response in the binary form. False, with the reason, when
  // the handler failed or no answer came within `deadline`.
  bool CallHandler(proto::handlers::Handler handler, const std::string& request, std::string* response,
                   std::string* error, std::chrono::seconds deadline = std::chrono::seconds(60));

  AccountCounters counters();
  // Returns once the counters differ from `seen` (the engine reported
  // something since), or after `timeout` on the engine clock, or at once
  // once the account is interrupted.
  void WaitForActivity(const AccountCounters& seen, std::chrono::milliseconds timeout);

  // Ends what the account's callers wait for, now and from now on: waits
  // return at once, and an inbox update with a deadline is cut as at its
  // deadline. For a host that is stopping, from any thread.
  void Interrupt();
  bool interrupted();

  // ---- The websocket, for a host that holds one.
  // One message the websocket carried (a serialised SyncerResponse),
  // applied; false when it does not parse or the engine refuses it. Not on
  // the main thread.
  bool UpdateFromWebsocket(const std::string& message, bool notify);
  // The websocket dropped: the presence it brought is forgotten.
  void WebsocketDisconnected();
  // The window's presence, as the page sends it, through the sender; false
  // when the account is not open.
  bool SendPresence(const Session& session);
  void set_websocket_sender(WebsocketSender sender);
  void set_listener(Listener listener);

  const std::string& user_id() const { return user_id_; }

 private:
  // The bridge's ToJsMessage: the page's update messages, counted.
  void OnAccountMessage(const std::string& text);
  // The window bridge's ToJsMessage: keeps the answers to this account's
  // calls.
  void OnWindowMessage(const std::string& text);
  // The window bridge's UpdateWithHandlerChanges.
  void OnHandlerChanges(const std::string& text);
  void OnSavingPayloads(bool saving);
  void OnSignOut();
  // Hands a page message's call text (Base64) to the listener, if any.
  void Report(ChangeSource source, const std::string& text);
  bool SameCounters(const AccountCounters& seen) REQUIRES(mutex_);

  std::string user_id_;
  std::unique_ptr<ApplicationBridge> bridge_;
  std::unique_ptr<NativeBridge> window_;
  bool started_ = false;  // the engine has a server to talk to
  bool store_failed_ = false;
  StoreRepair repair_;

  Mutex mutex_;
  CondVar changed_{&mutex_};
  AccountCounters counters_ GUARDED_BY(mutex_);
  int32_t next_request_id_ GUARDED_BY(mutex_) = 1;
  bool interrupted_ GUARDED_BY(mutex_) = false;
  Listener listener_ GUARDED_BY(mutex_);
  WebsocketSender sender_ GUARDED_BY(mutex_);
  // The page's answers by request id: serialised FromJsResponse messages.
  std::map<int32_t, std::string> answers_ GUARDED_BY(mutex_);
};

}  // namespace syncer::cli

#endif  // TOOLS_SYNCER_ACCOUNT_H_
