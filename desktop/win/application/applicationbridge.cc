#include "desktop/win/application/applicationbridge.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include <google/protobuf/arena.h>
#include <google/protobuf/message.h>
#include <leveldb/slice.h>

#include "api.pb.h"
#include "bridge.pb.h"
#include "desktop/win/application/diagnostic.h"
#include "desktop/win/application/hosttext.h"
#include "desktop/win/application/logchannels.h"
#include "desktop/win/application/mainthread.h"
#include "desktop/win/application/threadpool.h"
#include "desktop/win/application/windowsapi.h"
#include "handlers.pb.h"
#include "platform/heap.h"
#include "syncer/app/application.h"
#include "syncer/app/delegate.h"
#include "syncer/app/editor.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/loops/save_payloads_loop.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/base64.h"
#include "syncer/core/runtime/enum_values.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/mutex.h"
#include "syncer/core/runtime/random.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/db.h"
#include "syncer/core/store/local_indexes.h"
#include "syncer/core/store/presence.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/type.h"
#include "syncer/core/types/registry.h"

namespace syncer {

using proto::bridge::ToJs;

const char ApplicationBridge::kProductionApiBaseUrl[] = "https://api.plix.example.com/";

namespace {

// Threads of the pool that runs the window bridges' loads and handler calls,
// and how many items may wait for one.
constexpr size_t kPoolThreads = 4;
constexpr size_t kPoolCapacity = 256;

// How deep the calling thread is inside host callbacks the engine made. A
// control call from there would wait for the loop, update or handler work
// that made the callback, that is for itself.
thread_local int engine_callback_depth = 0;

class EngineCallbackScope {
 public:
  EngineCallbackScope() { ++engine_callback_depth; }
  EngineCallbackScope(const EngineCallbackScope&) = delete;
  EngineCallbackScope& operator=(const EngineCallbackScope&) = delete;
  ~EngineCallbackScope() { --engine_callback_depth; }
};

std::string Base64Of(const std::string& bytes) {
  std::string text = bytes;
  modp_b64_encode(&text);
  return text;
}

// The call text of a push, Base64-encoded once more for the host.
bool HostPushText(const ToJs& message, std::string* text) {
  text->clear();
  if (!Editor::GetJavaScriptBinary(message, text)) return false;
  modp_b64_encode(text);
  return true;
}

// 36 characters: 32 lower-case hex digits in groups of 8-4-4-4-12, a random
// (version 4) GUID.
std::string NewGuid() {
  std::string hex = GenerateRandomHex();
  hex[12] = '4';
  static const char kVariant[] = "89ab";
  hex[16] = kVariant[GenerateRandomUint32(3)];
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

double ElapsedMs(int64_t start_usec) { return static_cast<double>(timestamp() - start_usec) / 1000.0; }

// The value split at every ",", empty pieces included.
void AppendSplit(const std::string& value, google::protobuf::RepeatedPtrField<std::string>* out) {
  size_t start = 0;
  while (true) {
    const size_t comma = value.find(',', start);
    if (comma == std::string::npos) {
      out->Add(value.substr(start));
      return;
    }
    out->Add(value.substr(start, comma - start));
    start = comma + 1;
  }
}

bool IsRestricted(Database* database, const HostText& object_id, bool import) {
  if (!object_id) return false;
  if (ID::Type(*object_id) != proto::id::COMPANY) return true;
  Company company;
  if (!database->LoadObject(*object_id, &company, true)) return true;
  return import ? !company.allow_file_import() : !company.allow_file_export();
}

// What waits for upload in the store now, as a request would carry it, read
// without claiming anything: every object a dirty marker names, and every
// cell section with a dirty or pending list in a chunk a dirty-chunk marker
// names. Both marker scans see one snapshot. An object or chunk that is gone
// or does not parse is left out, as a claim leaves it out.
proto::api::SavePayloadsRequest DirtyObjectsRequest(Storage* storage) {
  proto::api::SavePayloadsRequest request;
  Payload* payload = request.mutable_payloads();
  db::DB* db = storage->db();
  const std::unique_ptr<const db::Snapshot, std::function<void(const db::Snapshot*)>> snapshot(
      db->GetSnapshot(), [db](const db::Snapshot* taken) { db->ReleaseSnapshot(taken); });
  storage->ForEachDirtyObject(snapshot.get(), [&](const leveldb::Slice& id) {
    google::protobuf::Message* object = AddObjectToPayload(payload, id);
    if (object && !storage->Read(id, object, false)) RemoveLastObjectFromPayload(payload, object);
  });
  storage->ForEachDirtyChunk(snapshot.get(), [&](const leveldb::Slice& thread_id, const leveldb::Slice& row_id) {
    CellChunk chunk;
    if (!storage->ReadChunk(&chunk, false, thread_id, row_id)) return;
    Payload_DocumentCellSections* entry = nullptr;
    for (const CellChunk_Row& row : chunk.rows()) {
      for (const CellChunk_Cell& cell : row.cells()) {
        if (!cell.has_cell_section()) continue;
        const Section& section = cell.cell_section();
        if (section.dirty().empty() && section.pending().empty()) continue;
        if (!entry) {
          entry = payload->add_document_cell_sections();
          entry->set_document_id(chunk.document_id());
          entry->set_thread_id(chunk.thread_id());
        }
        *entry->add_cell_sections() = section;
      }
    }
  });
  return request;
}

}  // namespace

// ---- The delegate: the engine's reports turned into the host's callbacks.
//
// It keeps no state beyond what Initialize captured, so its calls may run at
// once on several threads. Every callback runs inside an EngineCallbackScope.
class ApplicationBridge::BridgeDelegate : public Delegate {
 public:
  BridgeDelegate(ApplicationBridge::ToJsMessage to_js_message, ApplicationBridge::SignOut sign_out,
                 ApplicationBridge::Notification show_notification,
                 ApplicationBridge::UpdateLinkedAccount update_linked_account,
                 ApplicationBridge::UpdateUnsavedChanges update_unsaved_changes,
                 ApplicationBridge::WarnDatabaseWriteError warn_database_error,
                 ApplicationBridge::SavingPayloadsChanged saving_payloads_changed, Database* database)
      : to_js_message_(std::move(to_js_message)),
        sign_out_(std::move(sign_out)),
        show_notification_(std::move(show_notification)),
        update_linked_account_(std::move(update_linked_account)),
        update_unsaved_changes_(std::move(update_unsaved_changes)),
        warn_database_error_(std::move(warn_database_error)),
        saving_payloads_changed_(std::move(saving_payloads_changed)),
        database_(database) {}

  void ApplyChanges(Changes* changes) override {
    if (changes->empty(true)) return;
    EngineCallbackScope scope;
    // On the record's arena the message refers to the record's copies of the
    // objects instead of copying each one again; it goes with the record.
    ToJs on_heap;
    google::protobuf::Arena* arena = changes->arena();
    ToJs& message = arena ? *google::protobuf::Arena::CreateMessage<ToJs>(arena) : on_heap;
    message.set_op(ToJs::UPDATE_FROM_NETWORK);
    changes->SerializeForJs(message.mutable_update_from_network()->mutable_changes());
    std::string text;
    if (HostPushText(message, &text)) to_js_message_(text, database_->user_id());
    if (changes->unread_count_changed() && NativeBridge::GetLinkedAccountUpdateMessage(database_, false, &text)) {
      update_linked_account_(text, database_->user_id());
    }
    if (changes->leveldb_write_error()) warn_database_error_();
  }

  void ClientShouldSignOut(proto::api::SignOutReason_Code reason, const std::string& user_id) override {
    EngineCallbackScope scope;
    sign_out_(reason == proto::api::SignOutReason::INVALID_TOKEN);
  }

  void ShowNotifications(const google::protobuf::RepeatedPtrField<syncer::Notification>& notifications) override {
    EngineCallbackScope scope;
    for (const syncer::Notification& notification : notifications) {
      // A kind of a newer server reads as MESSAGE once binary parsing has
      // left it out; the host is not asked to show what this build cannot
      // tell apart.
      if (HoldsUnknownEnumValue(notification, syncer::Notification::kTypeFieldNumber)) {
        LOG(WARN) << "APPLICATION Skipping a notification of a kind this build does not know";
        continue;
      }
      if (notification.type() != syncer::Notification::MESSAGE) continue;
      if (notification.title().empty() || notification.body().empty()) continue;
      show_notification_(Base64Of(notification.object_id()), Base64Of(notification.message().message_id()),
                         Base64Of(notification.title()), Base64Of(notification.body()),
                         Base64Of(notification.picture_hash()), Base64Of(notification.recipient_id()),
                         notification.timeout_ms());
    }
  }

  void UpdateUnsavedChanges(const UnsavedChanges& status) override {
    std::string text;
    if (!ApplicationBridge::GetUpdateUnsavedChangesMessage(&status, &text)) return;
    EngineCallbackScope scope;
    update_unsaved_changes_(text, database_->user_id());
  }

  void SavingPayloadsChanged(bool saving_payloads) override {
    if (!saving_payloads_changed_) return;
    EngineCallbackScope scope;
    saving_payloads_changed_(saving_payloads);
  }

 private:
  const ApplicationBridge::ToJsMessage to_js_message_;
  const ApplicationBridge::SignOut sign_out_;
  const ApplicationBridge::Notification show_notification_;
  const ApplicationBridge::UpdateLinkedAccount update_linked_account_;
  const ApplicationBridge::UpdateUnsavedChanges update_unsaved_changes_;
  const ApplicationBridge::WarnDatabaseWriteError warn_database_error_;
  const ApplicationBridge::SavingPayloadsChanged saving_payloads_changed_;  // may be empty
  Database* const database_;
};

ApplicationBridge::ApplicationBridge() = default;

// Not refused from an engine thread as Destroy is: the members must go in
// order whatever thread deletes the bridge.
ApplicationBridge::~ApplicationBridge() { Release(); }

// ---- Start-up and teardown.

ApplicationBridge::InitStatus ApplicationBridge::Initialize(const HostText& directory, const HostText& user_id,
                                                            const HostText& session_token, const HostText& user_agent,
                                                            const HostText& system_version, int32_t build_number,
                                                            const std::optional<std::string>& host_data,
                                                            const HostText& api_base_url, const HostText& web_base_url,
                                                            const HostText& cdn_base_url,
                                                            const HostText& elements_base_host) {
  const int64_t start = timestamp();
  CHECK(IsMainThread());
  CHECK(!database_);
  store_open_failure_.clear();
  store_repair_ = syncer::StoreRepair();
  const std::pair<const char*, const HostText*> required[] = {{"directory", &directory},
                                                              {"user_id", &user_id},
                                                              {"session_token", &session_token},
                                                              {"user_agent", &user_agent},
                                                              {"system_version", &system_version}};
  for (const auto& [name, text] : required) {
    if (!*text) {
      LOG(ERROR) << "APPLICATION Initialize: the argument " << name << " is absent";
      return OTHER;
    }
  }
  if (!host_data) {
    const std::pair<const char*, const HostText*> urls[] = {{"api_base_url", &api_base_url},
                                                            {"web_base_url", &web_base_url},
                                                            {"cdn_base_url", &cdn_base_url},
                                                            {"elements_base_host", &elements_base_host}};
    for (const auto& [name, text] : urls) {
      if (!*text) {
        LOG(ERROR) << "APPLICATION Initialize: the argument " << name << " is absent";
        return OTHER;
      }
    }
  }

  directory_ = *directory;
  user_id_ = *user_id;
  system_version_ = *system_version;
  build_number_ = build_number;
  presence_session_id_ = NewGuid();

  host_ = std::make_unique<Host>();
  if (host_data) {
    // An empty record is no record: the host meant to send one and did not.
    if (host_data->empty()) {
      LOG(ERROR) << "APPLICATION Initialize: the host record is empty";
      return HOST_READ_ERROR;
    }
    if (!host_->ParseFromString(*host_data)) return HOST_READ_ERROR;
  } else {
    host_->set_api_base_url(*api_base_url);
    host_->set_web_base_url(*web_base_url);
    host_->set_cdn_base_url(*cdn_base_url);
    host_->set_elements_base_host(*elements_base_host);
  }

  database_ = std::make_unique<Database>();
  if (env_) database_->set_env(env_);
  // A store that cannot be opened (a full or read-only disk, a folder another
  // process holds) is the host's to report, not a reason to end the process;
  // the bridge goes back to new, so that a later Initialize may try again.
  leveldb::Status open_status;
  leveldb::Status repair_status;
  if (!database_->Open(user_id_, directory_, kProductionApiBaseUrl, false, true, true, &open_status, &repair_status)) {
    // Damage that could not be mended is told apart from a disk that
    // refuses: the files are damaged, and the words say how.
    const bool damaged = open_status.IsCorruption();
    LOG(ERROR) << "APPLICATION Initialize: the database could not be opened" << (damaged ? ": it is damaged" : "");
    if (!open_status.ok()) store_open_failure_ = open_status.ToString();
    if (damaged && !repair_status.ok()) store_open_failure_ += "; the repair failed: " + repair_status.ToString();
    store_repair_ = database_->store_repair();
    database_.reset();
    return damaged ? CORRUPT : IO_ERROR;
  }
  store_repair_ = database_->store_repair();
  database_->EnableThumbnailParcels();

  primed_objects_ = std::make_unique<Payload>();
  const bool loaded = database_->InitializeObjects(primed_objects_.get());
  // The load rebuilds a store whose objects it finds damaged.
  store_repair_ = database_->store_repair();
  if (!store_repair_.empty()) LOG(ERROR) << "APPLICATION Initialize: " << store_repair_.Describe();
  if (!loaded) return LOAD_ERROR;

  const std::pair<const char*, bool> callbacks[] = {
      {"ToJsMessageDelegate", static_cast<bool>(ToJsMessageDelegate)},
      {"SignOutDelegate", static_cast<bool>(SignOutDelegate)},
      {"NotificationDelegate", static_cast<bool>(NotificationDelegate)},
      {"UpdateLinkedAccountDelegate", static_cast<bool>(UpdateLinkedAccountDelegate)},
      {"UpdateUnsavedChangesDelegate", static_cast<bool>(UpdateUnsavedChangesDelegate)},
      {"WarnDatabaseWriteErrorDelegate", static_cast<bool>(WarnDatabaseWriteErrorDelegate)}};
  for (const auto& [name, set] : callbacks) {
    if (!set) {
      LOG(ERROR) << "APPLICATION Initialize: the host callback " << name << " is not set";
      return OTHER;
    }
  }
  delegate_ = std::make_unique<BridgeDelegate>(
      ToJsMessageDelegate, SignOutDelegate, NotificationDelegate, UpdateLinkedAccountDelegate,
      UpdateUnsavedChangesDelegate, WarnDatabaseWriteErrorDelegate, SavingPayloadsChangedDelegate, database_.get());
  api_ = std::make_unique<WindowsAPI>(delegate_.get(), host_->api_base_url(), *session_token, host_->cdn_base_url(),
                                      *user_agent, user_id_);
  application_ = std::make_unique<Application>(api_.get(), database_.get(), delegate_.get(),
                                               GetElementResourcesDirectory(), false);
  application_->SetNotificationSource(Source::NOTIFY);
  pool_ = std::make_unique<ThreadPool>(kPoolThreads, kPoolCapacity);
  LOG(INFO) << "APPLICATION Initialized in " << ElapsedMs(start) << "ms";
  return OK;
}

bool ApplicationBridge::InitializeIndexes() {
  // Only the objects of a successful start-up can be indexed, and only once.
  if (!primed_objects_ || !application_) {
    LOG(ERROR) << "APPLICATION InitializeIndexes: no start-up objects to index";
    return false;
  }
  const int64_t start = timestamp();
  Changes changes(Changes::LOCAL);
  const bool result = database_->InitializeIndexes(*primed_objects_, &changes);
  primed_objects_.reset();
  // The heap would keep the start-up objects' pages for the life of the
  // account: as much again as the indexes built from them.
  platform::CompactHeap();
  LOG(INFO) << "APPLICATION Loaded indexes in " << ElapsedMs(start) << "ms";
  return result;
}

std::string ApplicationBridge::GetElementResourcesDirectory() {
  std::error_code error;
  const std::filesystem::path joined = std::filesystem::path(directory_) / (user_id_ + ".staticResources");
  const std::filesystem::path absolute = std::filesystem::absolute(joined, error);
  return (error ? joined : absolute).string();
}

std::unique_ptr<NativeBridge> ApplicationBridge::CreateNativeBridge(intptr_t hWnd) {
  if (!application_) {
    LOG(ERROR) << "APPLICATION CreateNativeBridge: the account is not started";
    return nullptr;
  }
  const std::string window_session_id = presence_session_id_ + "/" + std::to_string(static_cast<int64_t>(hWnd));
  auto bridge = std::make_unique<NativeBridge>(database_.get(), application_->handlers(), pool_.get(),
                                               window_session_id, system_version_, build_number_, host_.get());
  bridge->application_ = application_.get();
  bridge->before_sign_out_ = [this] { UploadBeforeSignOut(); };
  return bridge;
}

bool ApplicationBridge::DatabaseIsEmpty() { return database_ && database_->Empty(); }

bool ApplicationBridge::DatabaseIsDirty() { return database_ && database_->IsDirty(); }

std::string ApplicationBridge::StoreFailure() { return database_ ? database_->failure_seen() : std::string(); }

void ApplicationBridge::Destroy() {
  if (RefuseControlCall("Destroy")) return;
  Release();
}

void ApplicationBridge::Release() {
  // The engine's destructor stops every loop, which may still report to the
  // delegate and write the database; the pool's items reach the handlers the
  // engine owns, so the pool goes first.
  pool_.reset();
  application_.reset();
  api_.reset();
  delegate_.reset();
  primed_objects_.reset();
  database_.reset();
  host_.reset();
}

// ---- Engine control and websocket input.

bool ApplicationBridge::RefuseControlCall(const char* what) {
  const bool on_pool = pool_ && pool_->IsWorkerThread();
  if (engine_callback_depth == 0 && !on_pool) return false;
  LOG(ERROR) << "APPLICATION " << what << " refused: called from a thread of the engine, whose work it would wait for";
  return true;
}

void ApplicationBridge::SendToJs(const ToJs& message) {
  std::string text;
  if (!HostPushText(message, &text)) return;
  if (!ToJsMessageDelegate) {
    LOG(ERROR) << "APPLICATION ToJsMessageDelegate is not set: a message for the page is dropped";
    return;
  }
  EngineCallbackScope scope;
  ToJsMessageDelegate(text, database_->user_id());
}

void ApplicationBridge::StartUpdating(bool update_inbox) {
  CHECK(!IsMainThread());
  if (!application_) return;
  application_->StartUpdating(update_inbox);
}

void ApplicationBridge::StartBackgroundUpdating() {
  CHECK(!IsMainThread());
  if (!application_ || RefuseControlCall("StartBackgroundUpdating")) return;
  application_->StartBackgroundUpdating();
}

bool ApplicationBridge::UpdateInbox() {
  CHECK(!IsMainThread());
  if (!application_) return false;
  return application_->UpdateInbox(false);
}

void ApplicationBridge::StopUpdating(bool continue_saving_payloads, bool continue_background_loops) {
  if (IsMainThread()) LOG(WARN) << "StopUpdating called on the main thread.";
  if (!application_ || RefuseControlCall("StopUpdating")) return;
  application_->StopUpdating(continue_saving_payloads, continue_background_loops);
}

bool ApplicationBridge::UpdateFromWebsocket(const std::optional<std::string>& message, bool notify) {
  CHECK(!IsMainThread());
  if (!message) {
    LOG(ERROR) << "APPLICATION UpdateFromWebsocket: the message is absent";
    return false;
  }
  if (message->empty()) return true;
  if (!application_) return false;
  proto::api::SyncerResponse response;
  if (!response.ParseFromString(*message)) return false;
  if (!application_->UpdateFromNetwork(response, notify ? Source::NOTIFY : Source::LISTEN)) return false;

  const Payload& payload = response.payloads();
  if (payload.has_transient_sections() &&
      (!payload.transient_sections().has_user_id() || payload.transient_sections().user_id() != database_->user_id())) {
    ToJs sections;
    sections.set_op(ToJs::RECEIVE_TRANSIENT_SECTIONS);
    *sections.mutable_receive_transient_sections() = payload.transient_sections();
    SendToJs(sections);
  }
  if (payload.sessions_size() > 0 || payload.presence_updates_size() > 0) {
    ToJs presence;
    presence.set_op(ToJs::UPDATE_FROM_NETWORK);
    Payload* data = presence.mutable_update_from_network()->mutable_changes()->mutable_data();
    *data->mutable_sessions() = payload.sessions();
    *data->mutable_presence_updates() = payload.presence_updates();
    SendToJs(presence);
  }
  return true;
}

void ApplicationBridge::WebsocketDisconnected() {
  if (!database_ || !database_->presence()) return;
  Changes changes(Changes::LOCAL);
  database_->presence()->ClearSessions(&changes);
  if (changes.empty(false)) return;
  ToJs message;
  message.set_op(ToJs::UPDATE_FROM_NETWORK);
  changes.SerializeForJs(message.mutable_update_from_network()->mutable_changes());
  SendToJs(message);
}

size_t ApplicationBridge::AnnouncedBulkPayloads() { return application_ ? application_->AnnouncedBulkPayloads() : 0; }

size_t ApplicationBridge::PendingBulkPayloads() { return application_ ? application_->PendingBulkPayloads() : 0; }

uint64_t ApplicationBridge::LastServerFailure(HttpFailure* failure) { return api_ ? api_->LastFailure(failure) : 0; }

uint64_t ApplicationBridge::LastDatabaseWriteError(std::string* status) {
  return application_ ? application_->LastDatabaseWriteError(status) : 0;
}

void ApplicationBridge::UploadBeforeSignOut() {
  if (!application_ || !database_->IsDirty()) return;
  // Every loop stops, the upload loop with its request in flight cut, so
  // that the attempt below is the only claim on the dirty objects. The
  // account is signing out; should the host keep it, StartUpdating resumes.
  application_->StopUpdating(false, false);
  if (!database_->IsDirty()) return;

  proto::api::SavePayloadsRequest request;
  Changes claim(Changes::LOCAL);
  int status_code = 0;
  bool sent = false;
  proto::api::SyncerResponse response;
  const bool claimed = database_->GetSavePayloadsRequest(&request, &claim);
  // So that the host can warn about a claim that could not be written.
  if (claim.leveldb_write_error()) delegate_->ApplyChanges(&claim);
  if (claimed) {
    // A client of its own, so that cutting it at the deadline cuts nothing
    // else.
    const std::unique_ptr<API> upload_api = api_->Copy();
    Mutex mutex;
    CondVar finished(&mutex);
    bool done = false;
    std::thread uploader([&] {
      int code = 0;
      const bool ok = upload_api->SavePayloads(request, &response, &code);
      Lock lock(&mutex);
      sent = ok;
      status_code = code;
      done = true;
      finished.SignalAll();
    });
    {
      const int64_t deadline = timestamp() + static_cast<int64_t>(kSignOutUploadSeconds * 1e6);
      Lock lock(&mutex);
      while (!done) {
        const int64_t left_usec = deadline - timestamp();
        if (left_usec <= 0) break;
        finished.WaitFor((left_usec + 999) / 1000);
      }
    }
    // Cuts the request when it is still held; a no-op once it answered.
    upload_api->StopAcceptingRequests();
    uploader.join();
  }

  if (sent) {
    Changes changes(Changes::NETWORK);
    changes.set_cache_policy(Changes::CACHE_ALL_BUT_CLEAN_SECTIONS);
    const bool applied = database_->ApplySavePayloadsResponse(request, response, &changes);
    if (applied || changes.leveldb_write_error()) delegate_->ApplyChanges(&changes);
  } else if (claimed) {
    if (!database_->UnclaimDirtyObjects()) LOG(ERROR) << "APPLICATION Could not put back the claim of the upload";
  }
  if (sent && !database_->IsDirty()) return;

  LOG(WARN) << "APPLICATION Signing out with unsaved changes (status " << status_code << ")";
  // Named from the store, not from the request: a claim that failed may hold
  // nothing or less than is dirty, the objects of an answered request are
  // saved, and edits made during the upload, or left dirty by its answer, are
  // in no request. A record short of an object tells the host that it is
  // saved, just before the host may delete the database.
  UnsavedChanges unsaved;
  SavePayloadsLoop(api_.get(), database_.get(), delegate_.get(), application_->metrics())
      .CollectUnsavedChanges(DirtyObjectsRequest(database_->storage()), &unsaved);
  unsaved.set_most_recent_response_status_code(status_code);
  delegate_->UpdateUnsavedChanges(unsaved);
}

// ---- Account, element and utility queries.

std::string ApplicationBridge::GetLinkedAccountInitializationData(bool clear) {
  std::string text;
  if (!database_ || !NativeBridge::GetLinkedAccountUpdateMessage(database_.get(), clear, &text)) return "";
  return text;
}

HostText ApplicationBridge::GetCompanyName() {
  User user;
  if (!database_ || !database_->LoadObject(database_->user_id(), &user, true)) return std::nullopt;
  if (!user.has_company_data() || !user.company_data().has_name()) return std::nullopt;
  return FromUtf8(user.company_data().name());
}

HostText ApplicationBridge::GetCompanyId() {
  User user;
  if (!database_ || !database_->LoadObject(database_->user_id(), &user, true)) return std::nullopt;
  if (!user.has_company_data() || !user.company_data().has_id()) return std::nullopt;
  return FromUtf8(user.company_data().id());
}

bool ApplicationBridge::HasUnseenSignals() {
  CHECK(IsMainThread());
  return database_ && database_->local_indexes()->SignalsNumUnseen() > 0;
}

bool ApplicationBridge::ShouldOpenObjectInMole(const HostText& object_id) {
  if (!object_id) {
    LOG(ERROR) << "APPLICATION ShouldOpenObjectInMole: the object id is absent";
    return false;
  }
  if (!database_ || ID::Type(*object_id) != proto::id::THREAD) return false;
  Thread thread;
  if (!database_->LoadObject(*object_id, &thread, true)) return false;
  return thread.thread_class() == proto::threads::ThreadEnum::TWO_PERSON_CHAT ||
         thread.thread_class() == proto::threads::ThreadEnum::GROUP_CHAT;
}

bool ApplicationBridge::ImportIsRestricted(const HostText& object_id) {
  return database_ ? IsRestricted(database_.get(), object_id, true) : object_id.has_value();
}

bool ApplicationBridge::ExportIsRestricted(const HostText& object_id) {
  return database_ ? IsRestricted(database_.get(), object_id, false) : object_id.has_value();
}

std::string ApplicationBridge::GetElementResourceFilePath(const HostText& element_config_id, const HostText& version,
                                                          const HostText& path) {
  if (!element_config_id || !version || !path) {
    LOG(ERROR) << "APPLICATION GetElementResourceFilePath: an argument is absent";
    return "";
  }
  std::string out;
  if (!application_ || !application_->GetResourceFilePath(*element_config_id, *version, *path, &out)) return "";
  return out;
}

std::optional<std::pair<std::string, std::string>> ApplicationBridge::GetElementFrame(
    const std::map<std::string, HostText>& params) {
  using Request = proto::handlers::GetElementFrame_Request;
  Request request;
  // Finds `key`; with `value_required`, also its value. Logs what is missing.
  auto find = [&params](const char* key, bool value_required, const HostText** out) {
    const auto it = params.find(key);
    if (it == params.end() || (value_required && !it->second)) {
      LOG(ERROR) << "APPLICATION GetElementFrame: the parameter " << key << " is missing";
      return false;
    }
    *out = &it->second;
    return true;
  };
  const HostText* value = nullptr;
  if (!find("element_config_id", true, &value)) return std::nullopt;
  request.set_element_config_id(**value);
  if (!find("dev_base_href", false, &value)) return std::nullopt;
  if (*value) request.set_dev_base_href(**value);
  if (!find("elements_js_url", true, &value)) return std::nullopt;
  request.set_elements_js_url(**value);
  if (!find("elements_ancillary_js_url", true, &value)) return std::nullopt;
  request.set_elements_ancillary_js_url(**value);
  if (!find("elements_css_url", true, &value)) return std::nullopt;
  request.set_elements_css_url(**value);
  if (!find("cdn_base_url", true, &value)) return std::nullopt;
  request.set_cdn_base_url(**value);
  if (!find("base_href", true, &value)) return std::nullopt;
  request.set_base_href(**value);
  if (!find("img_src", true, &value)) return std::nullopt;
  AppendSplit(**value, request.mutable_img_src());
  if (const auto language = params.find("language"); language != params.end()) {
    if (!language->second) {
      LOG(ERROR) << "APPLICATION GetElementFrame: the parameter language has no value";
      return std::nullopt;
    }
    if (!language->second->empty()) request.add_language_codes(*language->second);
  }
  if (!find("extra_domains", false, &value)) return std::nullopt;
  if (*value) AppendSplit(**value, request.mutable_extra_domains());
  if (!find("frame_type", false, &value)) return std::nullopt;
  if (*value && **value == "controller-frame") {
    request.set_frame_type(Request::CONTROLLER_FRAME);
  } else if (*value && **value == "view-frame") {
    request.set_frame_type(Request::VIEW_FRAME);
  } else {
    return std::nullopt;
  }

  if (!application_) return std::nullopt;
  proto::handlers::GetElementFrame_Response response;
  Changes changes(Changes::LOCAL);
  if (!application_->handlers()->GetElementFrame(request, &response, &changes)) return std::nullopt;
  return std::make_pair(FromUtf8(response.html()), FromUtf8(response.csp()));
}

std::map<std::string, std::string> ApplicationBridge::GetHostDictionary() {
  const Host empty;
  const Host& host = host_ ? *host_ : empty;
  return {{"api_base_url", host.api_base_url()},
          {"web_base_url", host.web_base_url()},
          {"cdn_base_url", host.cdn_base_url()},
          {"elements_base_host", host.elements_base_host()}};
}

bool ApplicationBridge::LoadObject(const HostText& object_id, google::protobuf::Message* object) {
  if (!object_id) {
    LOG(ERROR) << "APPLICATION LoadObject: the object id is absent";
    return false;
  }
  return database_ && database_->LoadObject(*object_id, object, true);
}

int64_t ApplicationBridge::CountObjects() {
  if (!database_) return 0;
  int64_t count = 0;
  // What was counted before the scan broke off would pass for the replica.
  if (!database_->storage()->CountObjects(&count)) {
    LOG(ERROR) << "APPLICATION CountObjects: the store could not be read";
    return -1;
  }
  return count;
}

bool ApplicationBridge::WipeDatabase(const HostText& user_id, const HostText& directory) {
  if (!user_id || !directory) {
    LOG(ERROR) << "APPLICATION WipeDatabase: an argument is absent";
    return false;
  }
  return Database::WipeDatabase(*user_id, *directory, kProductionApiBaseUrl);
}

std::string ApplicationBridge::GenerateDiagnostic() {
  std::error_code error;
  std::string pattern = (std::filesystem::temp_directory_path(error) / "diagnostic-XXXXXX").string();
  if (error) return "";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) return "";
  std::FILE* report = fdopen(fd, "w");
  if (!report) {
    close(fd);
    return "";
  }
  diagnostic::GenerateDiagnostic(report);
  std::fclose(report);
  return name.data();
}

bool ApplicationBridge::GetUpdateUnsavedChangesMessage(const UnsavedChanges* unsaved_changes, std::string* js_message) {
  ToJs message;
  message.set_op(ToJs::UPDATE_UNSAVED_CHANGES);
  *message.mutable_update_unsaved_changes()->mutable_unsaved_changes() = *unsaved_changes;
  return HostPushText(message, js_message);
}

// ---- Process-wide.

void ApplicationBridge::SetMainThread() { syncer::SetMainThread(); }

bool ApplicationBridge::IsMainThread() { return syncer::IsMainThread(); }

void ApplicationBridge::InitializeLogging() {
  static bool once = false;
  if (once) return;
  once = true;
  syncer::Log::instance().AddChannel(std::make_shared<CLRLogChannel>());
  syncer::Log::instance().AddChannel(std::make_shared<FileLogChannel>());
}

void ApplicationBridge::Log(int32_t level, const HostText& file, int32_t line, const HostText& function,
                            const HostText& message) {
  LogMessage record;
  // A level the host made up is shown as an error rather than dropped.
  record.set_level(LogMessage::Level_IsValid(level) ? static_cast<LogMessage::Level>(level) : LogMessage::ERROR);
  record.set_file(file.value_or(""));
  record.set_line(line);
  record.set_function(function.value_or(""));
  record.set_message(message.value_or(""));
  record.set_time(timestamp());
  syncer::Log::instance().AddMessage(record);
}

}  // namespace syncer
