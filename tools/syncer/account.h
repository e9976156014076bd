// Account: one signed-in account of the command-line host, built and torn
// down in the order the desktop host's account start-up uses: the database
// opened and its start-up objects loaded, the indexes built from them, the
// host's delegate, the API client, the sync engine (with NOTIFY as its
// notification source), and one window bridge whose handler calls run on a
// thread pool of the account's. Teardown goes the other way: the window
// bridge shut down, the engine stopped and destroyed, then the client, the
// delegate and the database.
//
// It is the program's only road into the engine, so that the account bridge
// of the host layer can take its place without touching the commands.
//
// Without a server URL the account serves its local replica only: handler
// calls run on handlers without an engine, nothing reaches a server, and
// what a call changes stays dirty for the next sync.
//
// Threads: Open, Close and the destructor belong to the thread that owns the
// account. The engine calls the delegate from its loop threads; the counters
// and WaitForActivity may be used from any thread. CallHandler hands the
// page's message to the bridge on the calling thread and waits for the
// answer, which a pool thread sends.
#ifndef TOOLS_SYNCER_ACCOUNT_H_
#define TOOLS_SYNCER_ACCOUNT_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "handlers_enum.pb.h"
#include "syncer.pb.h"
#include "syncer/core/runtime/mutex.h"
#include "syncer/core/runtime/thread_annotations.h"

namespace syncer {
class API;
class Application;
class Database;
class Delegate;
class Handlers;
class NativeBridge;
class ThreadPool;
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

class Account {
 public:
  // Names the database, so that it does not move when the servers do: the
  // account bridge's, so that both open the same replica in a folder.
  static std::string DatabaseServerUrl();

  Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;
  ~Account();

  // Opens or creates the database of `user_id` under `directory` and builds
  // the account; with a `server_url`, the API client (with `token`) and the
  // engine too. False, with the reason, when the database does not open or
  // its objects do not load. Once per account.
  bool Open(const std::string& directory, const std::string& user_id, const std::string& server_url,
            const std::string& token, std::string* error);
  // Tears the account down; also done by the destructor.
  void Close();

  // The engine's loops, with one inbox update first. Needs a server.
  void StartUpdating();
  // One inbox update; true when it was applied.
  bool UpdateInbox();
  // Announced bulk payloads not yet applied, and all announced; 0 without a
  // server.
  size_t PendingBulkPayloads();
  size_t AnnouncedBulkPayloads();
  // Local edits wait for upload.
  bool IsDirty();

  // One handler call through the window bridge, as the page makes it: the
  // request and response in the binary form. False, with the reason, when
  // the handler failed or no answer came within `deadline`.
  bool CallHandler(proto::handlers::Handler handler, const std::string& request, std::string* response,
                   std::string* error, std::chrono::seconds deadline = std::chrono::seconds(60));

  AccountCounters counters();
  // Returns once the counters differ from `seen` (the engine reported
  // something since), or after `timeout`.
  void WaitForActivity(const AccountCounters& seen, std::chrono::milliseconds timeout);

  Database* database() const { return database_.get(); }
  const std::string& user_id() const { return user_id_; }

 private:
  class HostDelegate;

  // The bridge's ToJsMessage: keeps the answers to this account's calls.
  void OnToJs(const std::string& text);

  std::string user_id_;
  Host host_;
  std::unique_ptr<Database> database_;
  std::unique_ptr<HostDelegate> delegate_;
  std::unique_ptr<API> api_;
  std::unique_ptr<Application> application_;
  // Without an engine, the window's handlers.
  std::unique_ptr<Handlers> local_handlers_;
  std::unique_ptr<ThreadPool> pool_;
  std::unique_ptr<NativeBridge> bridge_;

  Mutex mutex_;
  CondVar answered_{&mutex_};
  int32_t next_request_id_ GUARDED_BY(mutex_) = 1;
  // The page's answers by request id: serialised FromJsResponse messages.
  std::map<int32_t, std::string> answers_ GUARDED_BY(mutex_);
};

}  // namespace syncer::cli

#endif  // TOOLS_SYNCER_ACCOUNT_H_
