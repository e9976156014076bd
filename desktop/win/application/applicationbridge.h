// ApplicationBridge: the facade through which the desktop host drives the
// engine of one signed-in account. The host makes one per account and keeps
// it while the account is signed in.
//
// It owns the account's host record, database, engine (syncer::Application),
// API client, the delegate that turns the engine's reports into the six host
// callbacks below (and the optional seventh, the upload state), and the
// thread pool that runs the window bridges' loads and handler calls.
// Initialize creates them, Destroy releases them, engine first; window
// bridges made by CreateNativeBridge borrow them and must be shut down
// before Destroy.
//
// Calling order: SetMainThread on the host's UI thread and InitializeLogging,
// once per process each; the six callbacks set; Initialize on the UI thread;
// when it returns OK, InitializeIndexes, then CreateNativeBridge for each
// window and the control calls; at the end each window bridge shut down,
// StopUpdating and Destroy. Initialize may follow Destroy again.
//
// Threads: Initialize and HasUnseenSignals run on the main thread only;
// StartUpdating, StartBackgroundUpdating, UpdateInbox and UpdateFromWebsocket
// on any other thread, as they block on the network; the rest on any thread.
// The callbacks are called from whichever thread reports (loop threads,
// update threads, pool threads, the host's websocket thread), possibly at the
// same time. A callback may call back into the bridge, but a control call
// (StopUpdating, StartBackgroundUpdating, Destroy) made from inside a callback
// the engine made, or from a pool thread, would wait for the very thread it
// runs on: it is refused with a log line instead. Destroy must not overlap
// any other call into this bridge, its window bridges or the engine.
//
// Sign-out from the page (op 62, which a window bridge handles on the thread
// that hands it the page's message: the host's UI thread) holds that thread
// while edits wait for upload. The engine's loops are stopped first, each
// cutting the request it has in flight; then what is dirty goes up in one
// last upload, awaited for at most kSignOutUploadSeconds (10 s) on the engine
// clock and cut after that; what stays unsaved is reported through
// UpdateUnsavedChanges; only then does the window's SignOut(true) run. The
// host's UI cannot redraw in that time. The engine stays stopped: a host that
// keeps the account after all calls StartUpdating again. With nothing dirty,
// SignOut(true) follows at once and the engine runs on.
//
// Host texts are UTF-8; a HostText may be absent, which a required argument
// refuses with a log line (Initialize then returns OTHER). Texts of the store
// and the server that a query returns are valid UTF-8: an ill-formed
// sequence in them becomes U+FFFD (hosttext.h).
#ifndef DESKTOP_WIN_APPLICATION_APPLICATIONBRIDGE_H_
#define DESKTOP_WIN_APPLICATION_APPLICATIONBRIDGE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "desktop/win/application/nativebridge.h"
#include "syncer.pb.h"
#include "syncer/core/database/database.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace leveldb {
class Env;
}  // namespace leveldb

namespace syncer {

class Application;
class Database;
class Delegate;
struct HttpFailure;
class ThreadPool;
class WindowsAPI;

class ApplicationBridge {
 public:
  // What Initialize returns, and what the bridge holds afterwards. A store
  // that cannot be opened and a missing argument or callback are statuses
  // too (IO_ERROR, OTHER): the host gets a value to act on, never a stopped
  // process or an exception.
  enum InitStatus : int32_t {
    // Started: InitializeIndexes next. The store may have been repaired or
    // rebuilt on the way: LastStoreRepair() says what was found, kept and
    // lost, for the host to tell its user.
    OK = 0,
    // The store is damaged, and could not be repaired or rebuilt (the disk
    // refused the new store, say). Logged; StoreOpenFailure() says what was
    // found and why the repair failed. Only the host record was made; the
    // damaged files are left where they were, and Initialize may be called
    // again once the cause is gone.
    CORRUPT = 1,
    // The store could not be opened: a full or read-only disk, a folder that
    // another process holds, a file that cannot be created. Logged. Only the
    // host record was made, which the next Initialize replaces; it may be
    // called again at once or once the cause is gone.
    IO_ERROR = 2,
    // The store opened, but its objects could not be loaded. The database
    // stays open until Destroy, which must come before another Initialize.
    LOAD_ERROR = 3,
    // Logged, naming the argument or callback. An absent required text: the
    // call changed nothing, and may be made again. An unset host callback
    // (one of the six; SavingPayloadsChangedDelegate may stay unset): the
    // store is open and loaded, nothing else was made, and Destroy must come
    // before another Initialize.
    OTHER = 4,
    // The host record does not parse, or is present but empty. Only the
    // host record was made; Initialize may be called again.
    HOST_READ_ERROR = 5,
  };

  // ---- Host callbacks. Set before Initialize, which captures them; they stay
  // callable until Destroy. Texts are valid during the call only.
  using ToJsMessage = std::function<void(const std::string& messagePbLiteBase64, const std::string& userId)>;
  using SignOut = std::function<void(bool deleteDatabase)>;
  // The six texts are Base64 of their UTF-8 bytes.
  using Notification = std::function<void(const std::string& objectId, const std::string& messageId,
                                          const std::string& title, const std::string& text, const std::string& img,
                                          const std::string& recipientId, int32_t timeoutMs)>;
  using UpdateLinkedAccount = std::function<void(const std::string& messagePbLiteBase64, const std::string& userId)>;
  using UpdateUnsavedChanges = std::function<void(const std::string& messagePbLiteBase64, const std::string& userId)>;
  using WarnDatabaseWriteError = std::function<void()>;
  // Whether the engine is uploading local edits now: true when an upload
  // begins, false once nothing is left to send (or the uploads stop). A host
  // that shows sync progress or waits for its edits to reach the server sets
  // it; the other six must be set, this one may stay unset.
  using SavingPayloadsChanged = std::function<void(bool savingPayloads)>;

  ToJsMessage ToJsMessageDelegate;
  SignOut SignOutDelegate;
  Notification NotificationDelegate;
  UpdateLinkedAccount UpdateLinkedAccountDelegate;
  UpdateUnsavedChanges UpdateUnsavedChangesDelegate;
  WarnDatabaseWriteError WarnDatabaseWriteErrorDelegate;
  SavingPayloadsChanged SavingPayloadsChangedDelegate;  // optional

  ApplicationBridge();
  ApplicationBridge(const ApplicationBridge&) = delete;
  ApplicationBridge& operator=(const ApplicationBridge&) = delete;
  ~ApplicationBridge();  // Destroy

  // ---- Start-up and teardown.

  // Opens the account's database under `directory` and makes the engine.
  // `host_data` is a serialised Host record; when absent, the record holds
  // the four URLs given here. A present but empty or unreadable record gives
  // HOST_READ_ERROR. Main thread only.
  InitStatus Initialize(const HostText& directory, const HostText& user_id, const HostText& session_token,
                        const HostText& user_agent, const HostText& system_version, int32_t build_number,
                        const std::optional<std::string>& host_data, const HostText& api_base_url,
                        const HostText& web_base_url, const HostText& cdn_base_url, const HostText& elements_base_host);
  // Builds the local indexes from the objects Initialize loaded; once, after
  // Initialize returned OK. False otherwise.
  bool InitializeIndexes();
  std::string GetElementResourcesDirectory();
  // A window bridge over this account; `hWnd` names the window in its
  // presence session id. Null before Initialize returned OK.
  std::unique_ptr<NativeBridge> CreateNativeBridge(intptr_t hWnd);
  bool DatabaseIsEmpty();
  // True while local edits wait for upload: dirty objects or dirty cell
  // chunks are stored; also when the markers cannot be read, which may hold
  // them.
  bool DatabaseIsDirty();
  // Releases the engine, API client, delegate, pool, database and host
  // record, in that order. A second call does nothing.
  void Destroy();

  // ---- Engine control and websocket input.

  // Starts, or starts again, the engine's loops, its partial handler and its
  // object loader. The start-up metrics "partial_v1_startup" and
  // "load_object_startup", which a start would record for partial updates or
  // object loads left waiting from before, are never recorded: stopping ends
  // and drops every one of them, so a start finds none.
  void StartUpdating(bool update_inbox);
  void StartBackgroundUpdating();
  bool UpdateInbox();
  void StopUpdating(bool continue_saving_payloads, bool continue_background_loops);
  // `message` is a serialised SyncerResponse the websocket carried: applied
  // to the store, then its transient sections, sessions and presence sent to
  // the page. False when it does not parse or the engine refuses it.
  bool UpdateFromWebsocket(const std::optional<std::string>& message, bool notify);
  void WebsocketDisconnected();
  // The bulk payloads that server replies announced since Initialize, and
  // those of them not yet applied (or given up): a first sync is done with
  // its bulk payloads when the second is 0. 0 before Initialize.
  size_t AnnouncedBulkPayloads();
  size_t PendingBulkPayloads();
  // How many of the engine's server exchanges have failed since Initialize,
  // and the last of them into `failure` (0 while none has, or before
  // Initialize; `failure` then untouched): the inbox updates and the
  // loops' calls, not the uploads, which have a client of their own. For a
  // host that tells its user why a sync does not go on.
  uint64_t LastServerFailure(HttpFailure* failure);
  // The same of the store: how many of the engine's database writes have
  // failed since Initialize, and LevelDB's words for the last of them into
  // `status` (0 while none has, or before Initialize). StoreOpenFailure: why
  // the last Initialize that returned IO_ERROR could not open the store, in
  // LevelDB's words ("IO error: ...: No space left on device", a lock that
  // another process holds); empty after any other outcome. For a host that
  // tells its user the failure is on this machine, not the server's.
  uint64_t LastDatabaseWriteError(std::string* status);
  const std::string& StoreOpenFailure() const { return store_open_failure_; }
  // What the last Initialize found of damage to the store and did about it:
  // repaired in place, or rebuilt with the edits waiting for upload kept
  // (the next sync fetches the rest, the kept edits winning over the
  // server's copies), and what could not be read, named. Empty when the store
  // opened whole; Describe() gives one line of words for the user.
  const syncer::StoreRepair& LastStoreRepair() const { return store_repair_; }
  // The first read or write of the store that failed since Initialize, in
  // LevelDB's words; empty while none. "Corruption: ..." is damage: the
  // reads that met it failed, and the next Initialize reads the whole store
  // and rescues its edits; "IO error: ..." a disk that refused. For a host
  // that tells its user the failure is this machine's, not the server's.
  std::string StoreFailure();
  // Before Initialize: the LevelDB Env the store is opened on, which must
  // outlive the bridge; none, LevelDB's own. For tests of a host's failure
  // paths (a full disk).
  void set_env(leveldb::Env* env) { env_ = env; }

  // ---- Account, element and utility queries.
  std::string GetLinkedAccountInitializationData(bool clear);
  HostText GetCompanyName();
  HostText GetCompanyId();
  bool HasUnseenSignals();  // main thread only
  bool ShouldOpenObjectInMole(const HostText& object_id);
  bool ImportIsRestricted(const HostText& object_id);
  bool ExportIsRestricted(const HostText& object_id);
  std::string GetElementResourceFilePath(const HostText& element_config_id, const HostText& version,
                                         const HostText& path);
  // (html, csp), or absent when a key is missing, the frame type unknown or
  // the handler failed.
  std::optional<std::pair<std::string, std::string>> GetElementFrame(const std::map<std::string, HostText>& params);
  std::map<std::string, std::string> GetHostDictionary();
  // The stored object `object_id` (a temporary id followed to its server
  // id) into `object`, a message of the object's type; false when it is not
  // stored. For a host that shows what it synced.
  bool LoadObject(const HostText& object_id, google::protobuf::Message* object);
  // How many objects the replica holds, cell sections included, counted
  // from the store's keys without parsing the objects (Storage::CountObjects).
  // -1, with a log line, when the store cannot be read to the end; 0 before
  // Initialize opened the store.
  int64_t CountObjects();
  static bool WipeDatabase(const HostText& user_id, const HostText& directory);
  // The path of a new temporary file holding the diagnostics report; empty
  // when it cannot be written.
  static std::string GenerateDiagnostic();

  // The Base64 of the call text of an unsaved-changes update for the page.
  static bool GetUpdateUnsavedChangesMessage(const UnsavedChanges* unsaved_changes, std::string* js_message);

  // ---- Process-wide.
  static void SetMainThread();
  static bool IsMainThread();
  static void InitializeLogging();
  static void Log(int32_t level, const HostText& file, int32_t line, const HostText& function, const HostText& message);

  // The host API base URL that names the database folder, whatever servers
  // the host record lists.
  static const char kProductionApiBaseUrl[];
  // How long, on the engine clock, sign-out waits for its last upload: the
  // longest the host's UI thread is held by a page's sign-out (see above).
  static constexpr double kSignOutUploadSeconds = 10.0;

 private:
  friend struct ApplicationBridgePeer;  // tests
  class BridgeDelegate;

  // Whether a control call here would wait for the thread it runs on;
  // logs `what` when it would.
  bool RefuseControlCall(const char* what);
  // Destroy's work: the owned objects released in order.
  void Release();
  void SendToJs(const proto::bridge::ToJs& message);
  // The page asked to sign out: one bounded upload of what is dirty, and a
  // report of what stays unsaved, before the host is asked to delete.
  void UploadBeforeSignOut();

  std::unique_ptr<Database> database_;
  std::unique_ptr<Application> application_;
  std::unique_ptr<BridgeDelegate> delegate_;
  std::unique_ptr<WindowsAPI> api_;
  std::unique_ptr<Payload> primed_objects_;
  std::unique_ptr<ThreadPool> pool_;
  std::string directory_;
  std::string user_id_;
  std::string presence_session_id_;
  std::string system_version_;
  int32_t build_number_ = 0;
  std::unique_ptr<Host> host_;
  leveldb::Env* env_ = nullptr;  // the database's, when a test gives one
  std::string store_open_failure_;
  syncer::StoreRepair store_repair_;
};

}  // namespace syncer

#endif  // DESKTOP_WIN_APPLICATION_APPLICATIONBRIDGE_H_
