// NativeBridge: one window's facade between the desktop host and the engine.
//
// The host hands every message of the window's page to
// handleMessageBinaryWithCode. The bridge parses it as a
// proto::bridge::FromJs, looks its op up in one dispatch table and runs the
// op's action: a host callback, an operation of the bridge, or, for the bulk
// loads (op 63) and handler calls (op 86), a work item on the host's thread
// pool that calls the handlers and answers the page. Answers and pushes leave
// as JavaScript call texts, Base64-encoded once more, through ToJsMessage
// (UpdateWithHandlerChanges for the changes of a handler call).
//
// Threads: the host calls handleMessageBinaryWithCode on its UI thread; every
// op but 63 and 86 runs, and calls the host back, there. Loads and handler
// calls run on pool threads, several at once, and call ToJsMessage,
// UpdateWithHandlerChanges, UpdateLinkedAccount and WarnDatabaseWriteError
// from them, so the host's callbacks must accept calls from any thread. The
// callbacks are set before the first page message and not changed while the
// bridge is open. The bridge takes no lock: its count of calls in flight is
// the only state calls change, and the database and handlers guard their own.
//
// Lifetime: every counted call (a page message on its calling thread, each
// pool work item) holds the count up while it runs. ShutDown drops the
// bridge's own share and waits for the count to reach zero; every later call
// is refused with a log line, and so is a work item queued before ShutDown
// that starts after it, which touches nothing of the bridge but the count,
// shared with the item, so the bridge may be destroyed as soon as ShutDown
// returns. The destructor shuts the bridge down when the host did not.
//
// Host texts are UTF-8. A text parameter that may carry no value at all is a
// HostText, which the host tells apart from empty text. The page's texts, and
// those of the store and the server, reach the callbacks as valid UTF-8: an
// ill-formed sequence in them becomes U+FFFD (hosttext.h).
//
// A handler call that names no handler this build knows (none at all, or a
// value of a newer build, which binary parsing leaves out so that the field
// would read as STAR) runs no handler and is answered as failed; an export
// of a file type this build does not know fails at once.
#ifndef DESKTOP_WIN_APPLICATION_NATIVEBRIDGE_H_
#define DESKTOP_WIN_APPLICATION_NATIVEBRIDGE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge.pb.h"
#include "syncer.pb.h"

namespace syncer {

class Application;
class CountdownEvent;
class Database;
class Handlers;
class ThreadPool;

using HostText = std::optional<std::string>;

class NativeBridge {
 public:
  // The host's modifier flags; the page's modifier bits have the same values.
  enum Modifiers { NONE = 0, SHIFT = 1, ALT = 2, META = 4, CTRL = 8 };

  using InitializeDelegate = std::function<void()>;
  using WebSocketMessageDelegate = std::function<void(const std::string& payload)>;
  using ToJsMessageDelegate = std::function<void(const std::string& pbliteBase64, bool blocking)>;
  using SignOutDelegate = std::function<void(bool deleteDatabase)>;
  using SetForegroundObjectDelegate =
      std::function<void(const HostText& id, const HostText& title, bool canGoBack, bool canGoForward)>;
  using SetOpenMoleObjectIdsDelegate = std::function<void(const std::vector<std::string>& objectIds)>;
  using SetEditorDocumentDelegate = std::function<void(const HostText& id)>;
  using LocalHistoryStateChangeDelegate = std::function<void(bool canUndo, bool canRedo)>;
  using OpenLinkDelegate = std::function<void(const std::string& url)>;
  using ExportToFileDelegate = std::function<void(
      int32_t requestId, const std::string& title, const std::string& fileType, const std::string& documentId,
      const std::string& secretPath, const std::string& tableId, const std::string& documentHtml,
      const std::string& printOptions, const std::string& printOptionsBinary, const std::string& blobIds)>;
  using PrintDocumentDelegate = std::function<void(int32_t requestId, const std::string& title,
                                                   const std::string& documentId, const std::string& secretPath,
                                                   const std::string& documentHtml, const std::string& printOptions,
                                                   const std::string& printOptionsBinary, const std::string& blobIds)>;
  using ImportFileDelegate = std::function<void(int32_t requestId, const std::string& folderId)>;
  using DownloadFileDelegate = std::function<void(const std::string& threadId, const HostText& secretPath,
                                                  const std::string& hash, const std::string& fileName)>;
  using OpenWindowDelegate = std::function<void(const std::string& objectId, const HostText& secretPath)>;
  using TranslateDelegate = std::function<std::string(const std::string& message)>;
  using UpdateWithHandlerChangesDelegate = std::function<void(const std::string& js)>;
  using SwitchAccountDelegate = std::function<void(const std::string& userId, const HostText& email,
                                                   const HostText& companyId, const HostText& multiAccountIdToSet)>;
  using PasteDelegate = std::function<void()>;
  using UpdateLinkedAccountDelegate =
      std::function<void(const std::string& messagePbLiteBase64, const std::string& userId)>;
  using WarnDatabaseWriteErrorDelegate = std::function<void()>;

  // `database`, `handlers`, `pool` and `host` belong to the account and
  // outlive the bridge. `pool` is the host runtime's pool that runs loads and
  // handler calls.
  NativeBridge(Database* database, Handlers* handlers, ThreadPool* pool, const std::string& window_session_id,
               const std::string& system_version, int32_t build_number, Host* host);
  NativeBridge(const NativeBridge&) = delete;
  NativeBridge& operator=(const NativeBridge&) = delete;
  ~NativeBridge();

  // The entry of every page message: `binary` is a serialised FromJs, `code`
  // its op as the host read it.
  void handleMessageBinaryWithCode(const std::string& binary, int32_t code);
  // Ends the acceptance of page messages and waits for the calls in flight.
  // Once per bridge; a second call returns at once. Refused, with a log line,
  // from a host callback made by one of the bridge's own calls, which it
  // would wait for.
  void ShutDown();
  // The page has started.
  void jsInitialized();

  static std::string FromJsOpName(int32_t code);

  // Pushes `message` to the page through ToJsMessage.
  void SendToJs(const proto::bridge::ToJs& message, bool blocking);

  // ---- The host's completions of export, print and import.
  void ExportedToFile(int32_t request_id, bool success);
  void PrintedDocument(int32_t request_id, bool success);
  // `fetch_bytes` is the server's serialised ImportFileResponse to the upload,
  // or absent; `error` that the upload did not reach the server. Applies the
  // reply on the calling thread; request id -1 opens the new thread in a
  // window instead of answering the page.
  void ImportedFile(int32_t request_id, const std::optional<std::string>& fetch_bytes, bool error);
  // What the page shows for an import that did not reach the server.
  static constexpr char kImportConnectionError[] =
      "We could not connect to Plix. There may be a problem with your network connection, or there may be a "
      "temporary error with the service.";

  // ---- Start-up data and pushes the host starts.

  // The page's start-up options: the quoted Base64 of a serialised
  // InitOptions, with seed data loaded from the local store. Empty when the
  // options cannot be serialised. Runs the load on the calling thread.
  std::string InitOptions(const HostText& object_id, const HostText& secret_path, bool open_signals_on_load,
                          bool open_mole_on_load, bool open_copy_template_dialog_on_load,
                          const HostText& open_thread_source);
  // A ToJs of `op` without payload. False, with a log line and nothing sent,
  // for an op the page's schema does not know; true otherwise, even when
  // nothing could be sent. `name` is the host's name for the op.
  bool InvokeOp(const std::string& name, int32_t op, bool blocking = false);
  // Each refuses an absent required text with a log line and sends nothing.
  void InvokeJsKeyboardShortcut(const HostText& key, int mods);
  void FocusMessage(const HostText& message_id);
  void OpenChatMole(const HostText& thread_id, const HostText& message_id);

  // Writes the Base64 of the call text of a linked-account update for the
  // database's user into `jsMessage`: the unseen-signal count, or 0 with
  // `clear`. False when the text cannot be built.
  static bool GetLinkedAccountUpdateMessage(Database* database, bool clear, std::string* jsMessage);

  // ---- Host callbacks; each may be left unset.
  InitializeDelegate Initialize;
  WebSocketMessageDelegate WebSocketMessage;
  ToJsMessageDelegate ToJsMessage;
  // The page's sign-out, on the thread that handed it in, once the account's
  // last upload of unsaved edits is done or cut (ApplicationBridge: at most
  // kSignOutUploadSeconds).
  SignOutDelegate SignOut;
  SetForegroundObjectDelegate SetForegroundObject;
  SetOpenMoleObjectIdsDelegate SetOpenMoleObjectIds;
  SetEditorDocumentDelegate SetEditorDocument;
  LocalHistoryStateChangeDelegate LocalHistoryStateChange;
  OpenLinkDelegate OpenLink;
  ExportToFileDelegate ExportToFile;
  PrintDocumentDelegate PrintDocument;
  ImportFileDelegate ImportFile;
  DownloadFileDelegate DownloadFile;
  OpenWindowDelegate OpenWindow;
  // Needed for export and print titles of untitled documents; without it such
  // a request is answered as failed, with a log line.
  TranslateDelegate Translate;
  UpdateWithHandlerChangesDelegate UpdateWithHandlerChanges;
  SwitchAccountDelegate SwitchAccount;
  PasteDelegate Paste;
  UpdateLinkedAccountDelegate UpdateLinkedAccount;
  WarnDatabaseWriteErrorDelegate WarnDatabaseWriteError;

 private:
  // Fills in the engine and the sign-out preparation of its window bridges.
  friend class ApplicationBridge;

  struct Route;
  static const Route* FindRoute(int32_t op);

  void doHandleMessageBinaryWithCode(const std::string& binary, int32_t code);
  void doHandleMessageWithCode(const proto::bridge::FromJs& message);
  // Queues a load (op 63) or handler call (op 86) on the pool.
  void QueueWorkItem(const std::string& binary, int32_t code);
  void Respond(int32_t request_id, const proto::bridge::FromJsResponse& response);

  // ---- The actions of the dispatch table.
  void OnLocalHistoryStateChange(const proto::bridge::FromJs& message);
  void OnOpenLink(const proto::bridge::FromJs& message);
  void OnSetOpenMoleObjectIds(const proto::bridge::FromJs& message);
  void OnSendTransientSections(const proto::bridge::FromJs& message);
  void OnSignOut(const proto::bridge::FromJs& message);
  void OnSetActiveDocumentEditor(const proto::bridge::FromJs& message);
  void OnSetForegroundObject(const proto::bridge::FromJs& message);
  void OnSendPresence(const proto::bridge::FromJs& message);
  void OnExportToFile(const proto::bridge::FromJs& message);
  void OnImportFile(const proto::bridge::FromJs& message);
  void OnOpenObjectInNewWindow(const proto::bridge::FromJs& message);
  void OnPrintDocument(const proto::bridge::FromJs& message);
  void OnDownloadFile(const proto::bridge::FromJs& message);
  void OnSwitchAccount(const proto::bridge::FromJs& message);
  void OnPaste(const proto::bridge::FromJs& message);

  // ---- Loads and handler calls, on a pool thread. The two entries run with
  // the count raised by their work item.
  void LoadDataThreadMethodBinary(const std::string& bytes);
  void CallHandlerThreadMethodBinary(const std::string& bytes);
  void LoadData(int32_t request_id, const LoadData_Request& load);
  void CallHandler(int32_t request_id, const CallHandler_Request& call);

  // The title of an export or print: the document's title field when it is
  // set, even empty, else the translated "Untitled". Translate unset when it
  // is needed is logged.
  enum class TitleResult { TITLED, NO_DOCUMENT, NO_TRANSLATE };
  TitleResult DocumentTitle(const std::string& document_id, std::string* title);
  void FillSeedData(syncer::InitOptions* options, const HostText& object_id, const HostText& secret_path);

  Database* database_;
  // The sync engine, set by the account's start-up once the engine exists;
  // null until then. The bridge does not own it. The steps that ask the engine
  // for an upload or apply a server reply (export, print, imports) join here.
  Application* application_ = nullptr;
  // Run on the host's thread before the page's sign-out reaches SignOut: the
  // account's last upload, and the report of what it could not save, so
  // that the host can warn before it deletes the database. Unset without an
  // account.
  std::function<void()> before_sign_out_;
  // The handlers that serve loads and handler calls.
  Handlers* const handlers_;
  ThreadPool* const pool_;
  // Counted calls in flight, shared with the queued work items so that an
  // item that starts after ShutDown can refuse itself without the bridge.
  const std::shared_ptr<CountdownEvent> thread_count_;
  bool shut_down_ = false;  // the host's thread only
  const std::string window_session_id_;
  const std::string system_version_;
  const int32_t build_number_;
  Host* const host_;
};

}  // namespace syncer

#endif  // DESKTOP_WIN_APPLICATION_NATIVEBRIDGE_H_
