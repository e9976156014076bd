#include "desktop/win/application/nativebridge.h"

#include <sstream>
#include <utility>

#include "api.pb.h"
#include "desktop/win/application/countdownevent.h"
#include "desktop/win/application/hosttext.h"
#include "desktop/win/application/threadpool.h"
#include "handlers.pb.h"
#include "http_common.pb.h"
#include "syncer/app/application.h"
#include "syncer/app/editor.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/core/autocomplete/autocomplete.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/base64.h"
#include "syncer/core/runtime/enum_values.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/random.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/local_indexes.h"
#include "syncer/core/store/preferences.h"
#include "syncer/core/store/type.h"

namespace syncer {

using proto::bridge::FromJs;
using proto::bridge::FromJsResponse;
using proto::bridge::ToJs;

// One row of the dispatch table: the op, whether it runs on the pool (where
// the entry's `code` decides) and otherwise the action run on the calling
// thread with the whole message.
struct NativeBridge::Route {
  int32_t op;
  bool pool;
  void (NativeBridge::*action)(const FromJs& message);
};

namespace {

constexpr char kLoadDataItem[] = "LoadDataThreadMethodBinary";
constexpr char kCallHandlerItem[] = "CallHandlerThreadMethodBinary";

// The count of the bridge whose counted call the thread is running, if any:
// a host callback made from that call that asks the bridge to shut down would
// wait for its own call.
thread_local const CountdownEvent* running_call_of = nullptr;

// Marks the thread as inside a counted call for one scope, and lowers the
// count when the counted step ends, also by an exception thrown from a host
// callback, which then passes on to whoever called the bridge.
class CountedCall {
 public:
  explicit CountedCall(CountdownEvent* count) : count_(count), outer_(running_call_of) { running_call_of = count; }
  CountedCall(const CountedCall&) = delete;
  CountedCall& operator=(const CountedCall&) = delete;
  ~CountedCall() {
    running_call_of = outer_;
    count_->Signal();
  }

 private:
  CountdownEvent* const count_;
  const CountdownEvent* const outer_;
};

// The Base64 of the whole call text, as the host's callbacks receive it.
bool HostCallText(std::string* text) {
  modp_b64_encode(text);
  return true;
}

HostText AbsentWhenEmpty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Parses the page's message in the binary form; false when the bytes do
// not parse or leave a required field unset (an op outside the page's
// schema is such a field). What the schema does not declare stays among each
// payload's unknown fields, where an enum value of a newer build is found.
bool ParsePageMessage(const std::string& bytes, FromJs* message) {
  return message->ParsePartialFromString(bytes) && message->IsInitialized();
}

// A new GUID in the usual text form: 32 lower-case hex digits in groups of
// 8, 4, 4, 4 and 12 joined by "-".
std::string NewGuid() {
  const std::string hex = GenerateRandomHex();
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

// The text the host's ExportToFile receives for a file type; nullptr for a
// type the host cannot export.
const char* ExportTypeText(int type) {
  switch (type) {
    case proto::bridge::PDF:
      return "pdf";
    case proto::bridge::DOCX:
      return "docx";
    case proto::bridge::HTML:
      return "html";
    case proto::bridge::XLSX:
      return "xlsx";
    case proto::bridge::CSV:
      return "csv";
    default:
      return nullptr;
  }
}

}  // namespace

NativeBridge::NativeBridge(Database* database, Handlers* handlers, ThreadPool* pool,
                           const std::string& window_session_id, const std::string& system_version,
                           int32_t build_number, Host* host)
    : database_(database),
      handlers_(handlers),
      pool_(pool),
      thread_count_(std::make_shared<CountdownEvent>(1)),
      window_session_id_(window_session_id),
      system_version_(system_version),
      build_number_(build_number),
      host_(host) {}

NativeBridge::~NativeBridge() {
  ShutDown();
  application_ = nullptr;
  database_ = nullptr;
}

const NativeBridge::Route* NativeBridge::FindRoute(int32_t op) {
  // Every op the bridge handles, one row each; an op without a row is
  // logged as unhandled.
  static constexpr Route kRoutes[] = {
      {FromJs::LOCAL_HISTORY_STATE_CHANGE, false, &NativeBridge::OnLocalHistoryStateChange},
      {FromJs::OPEN_LINK, false, &NativeBridge::OnOpenLink},
      {FromJs::SET_OPEN_MOLE_OBJECT_IDS, false, &NativeBridge::OnSetOpenMoleObjectIds},
      {FromJs::SEND_TRANSIENT_SECTIONS, false, &NativeBridge::OnSendTransientSections},
      {FromJs::SIGN_OUT, false, &NativeBridge::OnSignOut},
      {FromJs::LOAD_DATA, true, nullptr},
      {FromJs::CALL_HANDLER, true, nullptr},
      {FromJs::SET_ACTIVE_DOCUMENT_EDITOR, false, &NativeBridge::OnSetActiveDocumentEditor},
      {FromJs::SET_FOREGROUND_OBJECT, false, &NativeBridge::OnSetForegroundObject},
      {FromJs::SEND_PRESENCE, false, &NativeBridge::OnSendPresence},
      {FromJs::EXPORT_TO_FILE, false, &NativeBridge::OnExportToFile},
      {FromJs::IMPORT_FILE, false, &NativeBridge::OnImportFile},
      {FromJs::OPEN_OBJECT_IN_NEW_WINDOW, false, &NativeBridge::OnOpenObjectInNewWindow},
      {FromJs::PRINT_DOCUMENT, false, &NativeBridge::OnPrintDocument},
      {FromJs::DOWNLOAD_FILE, false, &NativeBridge::OnDownloadFile},
      {FromJs::SWITCH_ACCOUNT, false, &NativeBridge::OnSwitchAccount},
      {FromJs::PASTE, false, &NativeBridge::OnPaste},
  };
  for (const Route& route : kRoutes) {
    if (route.op == op) return &route;
  }
  return nullptr;
}

void NativeBridge::handleMessageBinaryWithCode(const std::string& binary, int32_t code) {
  if (!thread_count_->TryAdd()) {
    LOG(WARN) << "NativeBridge has shut down. Cancelling handleMessageBinaryWithCode call.";
    return;
  }
  CountedCall counted(thread_count_.get());
  doHandleMessageBinaryWithCode(binary, code);
}

void NativeBridge::ShutDown() {
  if (running_call_of == thread_count_.get()) {
    LOG(ERROR) << "BRIDGE ShutDown refused: called from within one of the bridge's own calls, which it would wait for";
    return;
  }
  if (shut_down_) return;
  shut_down_ = true;
  thread_count_->Signal();
  thread_count_->Wait();
}

void NativeBridge::jsInitialized() {
  if (Initialize) Initialize();
}

std::string NativeBridge::FromJsOpName(int32_t code) { return std::to_string(code); }

void NativeBridge::doHandleMessageBinaryWithCode(const std::string& binary, int32_t code) {
  const Route* route = FindRoute(code);
  if (route && route->pool) {
    QueueWorkItem(binary, code);
    return;
  }
  FromJs message;
  if (!ParsePageMessage(binary, &message)) {
    LOG(ERROR) << "Could not parse binary-encoded bridge message";
    return;
  }
  doHandleMessageWithCode(message);
}

void NativeBridge::doHandleMessageWithCode(const FromJs& message) {
  const Route* route = FindRoute(message.op());
  // Loads and handler calls come here only when the host's code was another
  // op than the message's: they are not run on the calling thread.
  if (!route || route->pool) {
    LOG(WARN) << "BRIDGE Unhandled bridge operation " << static_cast<int>(message.op());
    return;
  }
  (this->*route->action)(message);
}

void NativeBridge::QueueWorkItem(const std::string& binary, int32_t code) {
  const bool load = code == FromJs::LOAD_DATA;
  // The item holds the count, not the bridge, until it knows the bridge is
  // still open: after ShutDown the bridge may already be gone.
  std::shared_ptr<CountdownEvent> count = thread_count_;
  NativeBridge* bridge = this;
  bool queued = pool_->Queue([count, bridge, binary, load] {
    if (!count->TryAdd()) {
      LOG(WARN) << "NativeBridge has shut down. Cancelling " << (load ? kLoadDataItem : kCallHandlerItem) << " call.";
      return;
    }
    CountedCall counted(count.get());
    if (load) {
      bridge->LoadDataThreadMethodBinary(binary);
    } else {
      bridge->CallHandlerThreadMethodBinary(binary);
    }
  });
  if (!queued) {
    LOG(ERROR) << "BRIDGE The thread pool is full. Dropping " << (load ? kLoadDataItem : kCallHandlerItem) << " call.";
  }
}

void NativeBridge::Respond(int32_t request_id, const FromJsResponse& response) {
  if (!ToJsMessage) return;
  std::string text;
  if (!Editor::GetJavaScriptBinary(request_id, response, &text)) return;
  HostCallText(&text);
  ToJsMessage(text, false);
}

void NativeBridge::SendToJs(const ToJs& message, bool blocking) {
  if (!ToJsMessage) return;
  std::string text;
  if (!Editor::GetJavaScriptBinary(message, &text)) return;
  HostCallText(&text);
  ToJsMessage(text, blocking);
}

// ---- Ops that go straight to a host callback.

void NativeBridge::OnLocalHistoryStateChange(const FromJs& message) {
  if (!LocalHistoryStateChange) return;
  const FromJs::LocalHistoryStateChange& state = message.local_history_state_change();
  LocalHistoryStateChange(state.can_undo(), state.can_redo());
}

void NativeBridge::OnOpenLink(const FromJs& message) {
  if (OpenLink) OpenLink(FromUtf8(message.open_link().url()));
}

void NativeBridge::OnSetOpenMoleObjectIds(const FromJs& message) {
  if (!SetOpenMoleObjectIds) return;
  std::vector<std::string> ids;
  for (const std::string& id : message.set_open_mole_object_ids().object_ids()) ids.push_back(FromUtf8(id));
  SetOpenMoleObjectIds(ids);
}

void NativeBridge::OnSignOut(const FromJs& message) {
  // Without a host to sign out, the account stays as it is: its last upload
  // stops the engine, which no one would start again.
  if (!SignOut) return;
  if (before_sign_out_) before_sign_out_();
  SignOut(true);
}

void NativeBridge::OnSetActiveDocumentEditor(const FromJs& message) {
  if (SetEditorDocument) {
    SetEditorDocument(FromUtf8Optional(AbsentWhenEmpty(message.set_active_document_editor().document_id())));
  }
}

void NativeBridge::OnSetForegroundObject(const FromJs& message) {
  if (!SetForegroundObject) return;
  const FromJs::SetForegroundObject& object = message.set_foreground_object();
  SetForegroundObject(FromUtf8(object.id()), FromUtf8Optional(AbsentWhenEmpty(object.title())), object.can_go_back(),
                      object.can_go_forward());
}

void NativeBridge::OnPaste(const FromJs& message) {
  if (Paste) Paste();
}

// ---- Presence and transient sections, out through the host's websocket.

void NativeBridge::OnSendPresence(const FromJs& message) {
  Session session = message.send_presence().session();
  session.set_user_id(database_->user_id());
  session.set_session_id(window_session_id_);
  session.set_device(proto::http::Device::WINDOWS);
  session.set_now(timestamp() / 1000);
  if (WebSocketMessage) WebSocketMessage(session.SerializePartialAsString());
}

void NativeBridge::OnSendTransientSections(const FromJs& message) {
  const FromJs::SendTransientSections& sections = message.send_transient_sections();
  Session session;
  if (sections.has_transient_sections()) {
    *session.mutable_transient_sections() = sections.transient_sections();
  } else {
    session.set_transient_sections_packet(sections.packet());
  }
  if (WebSocketMessage) WebSocketMessage(session.SerializePartialAsString());
}

// ---- Loads and handler calls.

void NativeBridge::LoadDataThreadMethodBinary(const std::string& bytes) {
  FromJs message;
  if (!ParsePageMessage(bytes, &message)) return;
  LoadData(message.request_id(), message.load_data());
}

void NativeBridge::CallHandlerThreadMethodBinary(const std::string& bytes) {
  FromJs message;
  if (!ParsePageMessage(bytes, &message)) return;
  CallHandler(message.request_id(), message.call_handler());
}

void NativeBridge::LoadData(int32_t request_id, const LoadData_Request& load) {
  proto::handlers::LoadData_Request request;
  *request.mutable_load_data_request() = load;
  request.mutable_load_data_request()->set_binary_pbs(true);
  proto::handlers::LoadData_Response response;
  Changes changes(Changes::LOCAL);
  handlers_->LoadData(request, &response, &changes);
  FromJsResponse answer;
  answer.mutable_load_data()->Swap(response.mutable_load_data_response());
  Respond(request_id, answer);
}

void NativeBridge::CallHandler(int32_t request_id, const CallHandler_Request& call) {
  // A handler value of a newer build is left out of the field, which then
  // reads as STAR (0): no handler runs for a call that names none this build
  // knows, and the page learns that the call failed.
  if (!call.has_handler() || HoldsUnknownEnumValue(call, CallHandler_Request::kHandlerFieldNumber)) {
    LOG(ERROR) << "BRIDGE CALL_HANDLER refused: the call names no handler this build knows";
    Respond(request_id, FromJsResponse());
    return;
  }
  std::string serialized;
  Changes changes(Changes::LOCAL);
  changes.set_cache_policy(Changes::CACHE_ALL_BUT_CLEAN_SECTIONS);
  const bool success = handlers_->Call(call.handler(), call.request_binary(), &serialized, &changes, false);

  // What the call changed reaches the page and the host before the answer,
  // whether the call succeeded or not.
  if (UpdateWithHandlerChanges && !changes.empty(false)) {
    ToJs push;
    push.set_op(ToJs::UPDATE_FROM_HANDLER);
    changes.SerializeForJs(push.mutable_update_from_handler()->mutable_changes());
    std::string text;
    if (Editor::GetJavaScriptBinary(push, &text)) {
      HostCallText(&text);
      UpdateWithHandlerChanges(text);
    }
  }
  if (UpdateLinkedAccount && changes.unread_count_changed()) {
    std::string text;
    if (GetLinkedAccountUpdateMessage(database_, false, &text)) UpdateLinkedAccount(text, database_->user_id());
  }
  if (WarnDatabaseWriteError && changes.leveldb_write_error()) WarnDatabaseWriteError();

  FromJsResponse answer;
  if (success) {
    CallHandler_Response* response = answer.mutable_call_handler();
    response->set_success(true);
    response->set_response_binary(std::move(serialized));
    changes.SerializeForJs(response->mutable_changes());
  }
  Respond(request_id, answer);
}

// ---- Window, file and navigation requests.

NativeBridge::TitleResult NativeBridge::DocumentTitle(const std::string& document_id, std::string* title) {
  Document document;
  if (!database_->LoadObject(document_id, &document, true)) return TitleResult::NO_DOCUMENT;
  if (document.has_title()) {
    *title = document.title();
    return TitleResult::TITLED;
  }
  if (!Translate) {
    LOG(ERROR) << "BRIDGE Translate is not set: an untitled document cannot be titled";
    return TitleResult::NO_TRANSLATE;
  }
  *title = Translate("Untitled");
  return TitleResult::TITLED;
}

void NativeBridge::OnExportToFile(const FromJs& message) {
  const int32_t request_id = message.request_id();
  const FromJs::ExportToFile& payload = message.export_to_file();
  const char* type = ExportTypeText(payload.file_type());
  // A type of a newer build is left out of the field, which then reads as PDF.
  if (WireHoldsUnknownEnumValue(payload.unknown_fields(), FromJs::ExportToFile::kFileTypeFieldNumber,
                                proto::bridge::ExportFileType_IsValid)) {
    type = nullptr;
  }
  if (!type) {
    ExportedToFile(request_id, false);
    return;
  }
  // The host's export reads the server's copy: pending edits go up first.
  if (application_) application_->SavePayloads();
  if (ID::IsTempId(payload.document_id())) {
    ExportedToFile(request_id, false);
    return;
  }
  std::string title;
  switch (DocumentTitle(payload.document_id(), &title)) {
    case TitleResult::NO_DOCUMENT:
      return;  // the request stays unanswered
    case TitleResult::NO_TRANSLATE:
      ExportedToFile(request_id, false);
      return;
    case TitleResult::TITLED:
      break;
  }
  if (ExportToFile) {
    ExportToFile(request_id, FromUtf8(title), type, FromUtf8(payload.document_id()), FromUtf8(payload.secret_path()),
                 FromUtf8(payload.table_id()), FromUtf8(payload.document_html()), FromUtf8(payload.print_options()),
                 FromUtf8(payload.print_options_binary()), FromUtf8(payload.blob_ids()));
  }
}

void NativeBridge::OnPrintDocument(const FromJs& message) {
  const int32_t request_id = message.request_id();
  const FromJs::PrintDocument& payload = message.print_document();
  if (application_) application_->SavePayloads();
  if (ID::IsTempId(payload.document_id())) {
    PrintedDocument(request_id, false);
    return;
  }
  std::string title;
  switch (DocumentTitle(payload.document_id(), &title)) {
    case TitleResult::NO_DOCUMENT:
      return;
    case TitleResult::NO_TRANSLATE:
      PrintedDocument(request_id, false);
      return;
    case TitleResult::TITLED:
      break;
  }
  // The host names the print job after the title: no path separators.
  std::string job_title;
  for (char c : title) {
    if (c != '/' && c != '\\') job_title += c;
  }
  if (PrintDocument) {
    PrintDocument(request_id, FromUtf8(job_title), FromUtf8(payload.document_id()), FromUtf8(payload.secret_path()),
                  FromUtf8(payload.document_html()), FromUtf8(payload.print_options()),
                  FromUtf8(payload.print_options_binary()), FromUtf8(payload.blob_ids()));
  }
}

void NativeBridge::OnImportFile(const FromJs& message) {
  if (ImportFile) ImportFile(message.request_id(), FromUtf8(message.import_file().folder_id()));
}

void NativeBridge::OnDownloadFile(const FromJs& message) {
  if (!DownloadFile) return;
  const FromJs::DownloadFile& payload = message.download_file();
  HostText secret_path;
  if (payload.has_secret_path()) secret_path = FromUtf8(payload.secret_path());
  DownloadFile(FromUtf8(payload.thread_id()), secret_path, FromUtf8(payload.file().hash()),
               FromUtf8(payload.file().name()));
}

void NativeBridge::OnOpenObjectInNewWindow(const FromJs& message) {
  const FromJs::OpenObjectInNewWindow& payload = message.open_object_in_new_window();
  std::string object_id;
  HostText secret_path;
  if (!payload.object_id().empty()) {
    object_id = payload.object_id();
    secret_path = AbsentWhenEmpty(payload.secret_path());
  } else if (!payload.secret_path().empty()) {
    Autocomplete* autocomplete = database_->autocomplete();
    if (!autocomplete || !autocomplete->GetIdForSecretPath(payload.secret_path(), &object_id)) {
      // The path is a credential of its own: it stays out of the log.
      LOG(ERROR) << "Unknown secret path ";
      return;
    }
    secret_path = payload.secret_path();
  } else {
    LOG(ERROR) << "OPEN_OBJECT_IN_NEW_WINDOW with no parameter";
    return;
  }
  if (OpenWindow) OpenWindow(FromUtf8(object_id), FromUtf8Optional(secret_path));
}

void NativeBridge::OnSwitchAccount(const FromJs& message) {
  if (!SwitchAccount) return;
  const FromJs::SwitchAccount& payload = message.switch_account();
  HostText multi_account_id;
  User self;
  if (database_->LoadObject(database_->user_id(), &self, true) && self.has_multi_account_id()) {
    multi_account_id = self.multi_account_id();
  }
  HostText email;
  HostText company_id;
  User user;
  if (database_->LoadObject(payload.user_id(), &user, true)) {
    if (user.emails_size() > 0) email = user.emails(0).address();
    if (user.has_company_data() && user.company_data().has_id()) company_id = user.company_data().id();
  }
  SwitchAccount(FromUtf8(payload.user_id()), FromUtf8Optional(email), FromUtf8Optional(company_id),
                FromUtf8Optional(multi_account_id));
}

void NativeBridge::ExportedToFile(int32_t request_id, bool success) {
  FromJsResponse answer;
  answer.mutable_export_to_file()->set_success(success);
  Respond(request_id, answer);
}

void NativeBridge::PrintedDocument(int32_t request_id, bool success) {
  FromJsResponse answer;
  answer.mutable_print_document()->set_success(success);
  Respond(request_id, answer);
}

void NativeBridge::ImportedFile(int32_t request_id, const std::optional<std::string>& fetch_bytes, bool error) {
  FromJsResponse answer;
  if (fetch_bytes) {
    proto::api::ImportFileResponse response;
    // What parsed before a failure counts.
    (void)response.ParseFromString(*fetch_bytes);
    if (response.show_failure_message()) {
      answer.mutable_import_file()->set_error_message(response.failure_message());
    } else if (request_id == -1) {
      // An import the page did not ask for: the new thread opens in a window.
      if (application_) application_->UpdateFromNetwork(response.syncer_response(), Source::PARTIAL);
      if (OpenWindow) OpenWindow(FromUtf8(response.thread_id()), std::string());
      return;
    } else {
      if (application_) application_->UpdateFromNetwork(response.syncer_response(), Source::PARTIAL);
      answer.mutable_import_file()->set_thread_id(response.thread_id());
    }
  }
  if (error) answer.mutable_import_file()->set_error_message(kImportConnectionError);
  Respond(request_id, answer);
}

// ---- Start-up data and pushes the host starts.

std::string NativeBridge::InitOptions(const HostText& object_id, const HostText& secret_path, bool open_signals_on_load,
                                      bool open_mole_on_load, bool open_copy_template_dialog_on_load,
                                      const HostText& open_thread_source) {
  syncer::InitOptions options;
  options.set_user_id(database_->user_id());
  options.set_random_seed(NewGuid());
  options.set_show_signals_on_load(open_signals_on_load);
  options.set_open_mole_on_load(open_mole_on_load);
  options.set_open_copy_template_dialog_on_load(open_copy_template_dialog_on_load);
  if (open_thread_source) options.set_open_thread_source(*open_thread_source);
  database_->preferences()->GetRolloutState(options.mutable_rollout_state());
  InitOptions_Environment* environment = options.mutable_environment();
  environment->set_type(InitOptions_Environment::DESKTOP_NATIVE);
  environment->set_device_type(proto::http::Device::WINDOWS);
  environment->set_system_version(system_version_);
  environment->set_build_auto_increment(build_number_);
  UrlPrefixes* prefixes = options.mutable_url_prefixes();
  prefixes->set_server_web_prefix(host_->web_base_url());
  prefixes->set_server_resource_prefix(host_->api_base_url());
  prefixes->set_cdn_prefix(host_->cdn_base_url() + "/");
  *options.mutable_host() = *host_;
  FillSeedData(&options, object_id, secret_path);
  std::ostringstream text;
  if (!Editor::OutputBinary(options, text)) return "";
  return text.str();
}

void NativeBridge::FillSeedData(syncer::InitOptions* options, const HostText& object_id, const HostText& secret_path) {
  const std::string& user_id = database_->user_id();
  LoadData_Request seed;
  seed.set_binary_pbs(true);
  seed.add_object_ids(user_id);
  seed.add_bulk_loads()->set_type(LoadData_Request_BulkLoad::INBOX);
  LoadData_Request_BulkLoad* sidebar = seed.add_bulk_loads();
  sidebar->set_type(LoadData_Request_BulkLoad::SIDEBAR);
  sidebar->set_arg0(user_id);

  std::string initial_id;
  if (object_id) {
    if (!object_id->empty()) {
      initial_id = *object_id;
      // A temporary id that the server has replaced opens as the server's.
      std::unique_ptr<Type> type = Type::Get(initial_id);
      std::unique_ptr<google::protobuf::Message> object = type->New();
      if (object && database_->LoadObject(initial_id, object.get(), true)) initial_id = type->id(*object);
    }
  } else if (secret_path) {
    Autocomplete* autocomplete = database_->autocomplete();
    if (!autocomplete || !autocomplete->GetIdForSecretPath(*secret_path, &initial_id)) initial_id.clear();
  }

  if (!initial_id.empty()) {
    options->set_initial_object_id(initial_id);
    if (!ID::IsNavigationId(initial_id)) seed.add_object_ids(initial_id);
    auto add_thread_load = [&seed](const std::string& thread_id, const std::string& arg1) {
      LoadData_Request_BulkLoad* load = seed.add_bulk_loads();
      load->set_type(LoadData_Request_BulkLoad::THREAD);
      load->set_arg0(thread_id);
      if (!arg1.empty()) load->set_arg1(arg1);
    };
    switch (ID::Type(initial_id)) {
      case proto::id::THREAD:
        add_thread_load(initial_id, "");
        break;
      case proto::id::DOCUMENT: {
        Document document;
        if (database_->LoadObject(initial_id, &document, true)) add_thread_load(document.thread_id(), "");
        break;
      }
      case proto::id::SECTION: {
        Section section;
        if (database_->LoadObject(initial_id, &section, true)) add_thread_load(section.thread_id(), "");
        break;
      }
      case proto::id::MESSAGE: {
        Message chat_message;
        if (database_->LoadObject(initial_id, &chat_message, true)) {
          add_thread_load(chat_message.thread_id(), initial_id);
        }
        break;
      }
      case proto::id::FOLDER: {
        LoadData_Request_BulkLoad* load = seed.add_bulk_loads();
        load->set_type(LoadData_Request_BulkLoad::FOLDER);
        load->set_arg0(initial_id);
        break;
      }
      case proto::id::CELL_SECTION: {
        const std::string row_id = ID::GetRowId(initial_id);
        Section section;
        if (database_->LoadObject(row_id, &section, true)) {
          add_thread_load(section.thread_id(), "");
          LoadData_Request_CellSectionLoad* cells = seed.add_cell_section_loads();
          cells->set_document_id(section.document_id());
          cells->set_thread_id(section.thread_id());
          cells->add_row_ids(row_id);
        }
        break;
      }
      default:
        break;
    }
  }
  if (secret_path) options->set_initial_object_secret_path(*secret_path);

  proto::handlers::LoadData_Request request;
  *request.mutable_load_data_request() = seed;
  proto::handlers::LoadData_Response response;
  Changes changes(Changes::LOCAL);
  if (!handlers_->LoadData(request, &response, &changes)) return;
  options->mutable_seed_data_request()->MergeFrom(seed);
  options->mutable_seed_data()->MergeFrom(response.load_data_response());
}

bool NativeBridge::InvokeOp(const std::string& name, int32_t op, bool blocking) {
  // The page's parser drops an op its schema lacks, which leaves the message
  // without its required op: nothing the page could read.
  if (!ToJs::Op_IsValid(op)) {
    LOG(ERROR) << "BRIDGE InvokeOp " << name << " with an op the page does not know: " << op;
    return false;
  }
  ToJs message;
  message.set_op(static_cast<ToJs::Op>(op));
  SendToJs(message, blocking);
  return true;
}

void NativeBridge::InvokeJsKeyboardShortcut(const HostText& key, int mods) {
  if (!key) {
    LOG(ERROR) << "BRIDGE InvokeJsKeyboardShortcut without a key";
    return;
  }
  ToJs message;
  message.set_op(ToJs::INVOKE_KEYBOARD_SHORTCUT);
  message.mutable_invoke_keyboard_shortcut()->set_key(*key);
  message.mutable_invoke_keyboard_shortcut()->set_modifiers(static_cast<uint32_t>(mods) & (SHIFT | ALT | META | CTRL));
  SendToJs(message, false);
}

void NativeBridge::FocusMessage(const HostText& message_id) {
  if (!message_id) {
    LOG(ERROR) << "BRIDGE FocusMessage without a message id";
    return;
  }
  ToJs message;
  message.set_op(ToJs::FOCUS_MESSAGE);
  message.mutable_focus_message()->set_message_id(*message_id);
  SendToJs(message, false);
}

void NativeBridge::OpenChatMole(const HostText& thread_id, const HostText& message_id) {
  if (!thread_id) {
    LOG(ERROR) << "BRIDGE OpenChatMole without a thread id";
    return;
  }
  ToJs message;
  message.set_op(ToJs::OPEN_CHAT_MOLE);
  message.mutable_open_chat_mole()->set_thread_id(*thread_id);
  if (message_id) message.mutable_open_chat_mole()->set_message_id(*message_id);
  SendToJs(message, false);
}

bool NativeBridge::GetLinkedAccountUpdateMessage(Database* database, bool clear, std::string* jsMessage) {
  ToJs message;
  message.set_op(ToJs::UPDATE_LINKED_ACCOUNT_DATA);
  LinkedAccountData* data =
      message.mutable_update_linked_account_data()->mutable_changes()->mutable_data()->add_linked_account_data();
  data->set_user_id(database->user_id());
  data->set_data_usec(timestamp());
  data->set_unseen_signals_count(clear ? 0 : database->local_indexes()->SignalsNumUnseen());
  jsMessage->clear();
  if (!Editor::GetJavaScriptBinary(message, jsMessage)) return false;
  HostCallText(jsMessage);
  return true;
}

}  // namespace syncer
