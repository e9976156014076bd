#include "tools/syncer/account.h"

#include <filesystem>
#include <utility>
#include <vector>

#include "bridge.pb.h"
#include "desktop/win/application/applicationbridge.h"
#include "desktop/win/application/nativebridge.h"
#include "desktop/win/application/threadpool.h"
#include "desktop/win/application/windowsapi.h"
#include "syncer/app/application.h"
#include "syncer/app/delegate.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/base64.h"
#include "syncer/core/store/changes.h"

namespace syncer::cli {
namespace {

constexpr char kAnswerPrefix[] = "platform.native.bridge.invokeResponseCallbackBinary(";
constexpr char kUserAgent[] = "syncer-cli/1.0";

bool DecodeBase64(const std::string& text, std::string* out) {
  out->assign(text.size(), '\0');
  const size_t n = Base64Decode(out->data(), out->size(), text.data(), text.size());
  if (n == kBase64DecodeError) return false;
  out->resize(n);
  return true;
}

// The answer a call text carries: its request id and the serialised
// FromJsResponse. False for a push or a text of another form.
bool ReadAnswer(const std::string& host_text, int32_t* request_id, std::string* response) {
  std::string call;
  if (!DecodeBase64(host_text, &call)) return false;
  const std::string prefix = kAnswerPrefix;
  if (call.compare(0, prefix.size(), prefix) != 0) return false;
  const size_t comma = call.find(",\"", prefix.size());
  if (comma == std::string::npos || call.size() < comma + 4 || call.compare(call.size() - 2, 2, "\")") != 0) {
    return false;
  }
  const std::string id = call.substr(prefix.size(), comma - prefix.size());
  if (id.empty() || id.size() > 9 || id.find_first_not_of("0123456789") != std::string::npos) return false;
  *request_id = std::stoi(id);
  return DecodeBase64(call.substr(comma + 2, call.size() - comma - 4), response);
}

int64_t CountRows(const ChangesData& data) {
  int64_t count = 0;
  for (const ChangesData::CellSections& cells : data.cell_sections()) count += cells.changed_rows_size();
  return count;
}

}  // namespace

// The host's side of the engine's reports: counted, and any waiter woken.
// Called from the engine's threads, several at once.
class Account::HostDelegate : public Delegate {
 public:
  void ApplyChanges(Changes* changes) override {
    if (changes->empty(true)) return;
    ChangesData data;
    changes->Serialize(&data, false);
    Lock lock(&mutex_);
    counters_.objects_applied += data.ids_size();
    counters_.cell_rows_applied += CountRows(data);
    ++counters_.updates_applied;
    activity_.SignalAll();
  }
  void ClientShouldSignOut(proto::api::SignOutReason_Code reason, const std::string& user_id) override {
    Lock lock(&mutex_);
    counters_.signed_out = true;
    activity_.SignalAll();
  }
  void SavingPayloadsChanged(bool saving_payloads) override {
    Lock lock(&mutex_);
    if (saving_payloads) ++counters_.uploads;
    counters_.saving = saving_payloads;
    activity_.SignalAll();
  }

  AccountCounters counters() {
    Lock lock(&mutex_);
    return counters_;
  }
  void Wait(const AccountCounters& before, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Lock lock(&mutex_);
    while (Same(before)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      activity_.WaitFor(left.count());
    }
  }

 private:
  bool Same(const AccountCounters& before) REQUIRES(mutex_) {
    return counters_.updates_applied == before.updates_applied && counters_.uploads == before.uploads &&
           counters_.signed_out == before.signed_out && counters_.saving == before.saving;
  }

  Mutex mutex_;
  CondVar activity_{&mutex_};
  AccountCounters counters_ GUARDED_BY(mutex_);
};

std::string Account::DatabaseServerUrl() { return ApplicationBridge::kProductionApiBaseUrl; }

Account::Account() = default;

Account::~Account() { Close(); }

bool Account::Open(const std::string& directory, const std::string& user_id, const std::string& server_url,
                   const std::string& token, std::string* error) {
  user_id_ = user_id;
  host_.set_api_base_url(server_url);
  host_.set_web_base_url(server_url);
  host_.set_cdn_base_url(server_url);
  database_ = std::make_unique<Database>();
  leveldb::Status status;
  if (!database_->Open(user_id, directory, DatabaseServerUrl(), false, true, false, &status, nullptr)) {
    *error = "the local replica in " + directory + " does not open: " + status.ToString();
    database_.reset();
    return false;
  }
  database_->EnableThumbnailParcels();
  Payload primed;
  if (!database_->InitializeObjects(&primed)) {
    *error = "the objects of the local replica in " + directory + " do not load";
    return false;
  }
  Changes changes(Changes::LOCAL);
  if (!database_->InitializeIndexes(primed, &changes)) {
    *error = "the indexes of the local replica in " + directory + " do not build";
    return false;
  }
  delegate_ = std::make_unique<HostDelegate>();
  Handlers* handlers = nullptr;
  if (!server_url.empty()) {
    api_ = std::make_unique<WindowsAPI>(delegate_.get(), server_url, token, server_url, kUserAgent, user_id);
    const std::string resources =
        std::filesystem::absolute(std::filesystem::path(directory) / (user_id + ".staticResources")).string();
    application_ = std::make_unique<Application>(api_.get(), database_.get(), delegate_.get(), resources, false);
    application_->SetNotificationSource(Source::NOTIFY);
    handlers = application_->handlers();
  } else {
    local_handlers_ = std::make_unique<Handlers>(database_.get(), nullptr);
    handlers = local_handlers_.get();
  }
  pool_ = std::make_unique<ThreadPool>(4, 64);
  bridge_ =
      std::make_unique<NativeBridge>(database_.get(), handlers, pool_.get(), "syncer-cli/0", "syncer-cli", 1, &host_);
  bridge_->ToJsMessage = [this](const std::string& text, bool) { OnToJs(text); };
  return true;
}

void Account::Close() {
  if (bridge_) bridge_->ShutDown();
  bridge_.reset();
  pool_.reset();
  if (application_) application_->StopUpdating(false, false);
  application_.reset();
  local_handlers_.reset();
  api_.reset();
  delegate_.reset();
  database_.reset();
}

void Account::StartUpdating() {
  if (application_) application_->StartUpdating(true);
}

bool Account::UpdateInbox() { return application_ && application_->UpdateInbox(true); }

size_t Account::PendingBulkPayloads() { return application_ ? application_->PendingBulkPayloads() : 0; }

size_t Account::AnnouncedBulkPayloads() { return application_ ? application_->AnnouncedBulkPayloads() : 0; }

bool Account::IsDirty() { return database_ && database_->IsDirty(); }

AccountCounters Account::counters() { return delegate_ ? delegate_->counters() : AccountCounters(); }

void Account::WaitForActivity(const AccountCounters& seen, std::chrono::milliseconds timeout) {
  if (delegate_) delegate_->Wait(seen, timeout);
}

void Account::OnToJs(const std::string& text) {
  int32_t request_id = 0;
  std::string response;
  if (!ReadAnswer(text, &request_id, &response)) return;  // a push: the program shows no page
  Lock lock(&mutex_);
  answers_[request_id] = std::move(response);
  answered_.SignalAll();
}

bool Account::CallHandler(proto::handlers::Handler handler, const std::string& request, std::string* response,
                          std::string* error, std::chrono::seconds deadline) {
  if (!bridge_) {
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
  bridge_->handleMessageBinaryWithCode(bytes, message.op());

  std::string answer;
  {
    const auto until = std::chrono::steady_clock::now() + deadline;
    Lock lock(&mutex_);
    while (answers_.count(request_id) == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        *error = "no answer from the handler";
        return false;
      }
      answered_.WaitFor(left.count());
    }
    answer = std::move(answers_[request_id]);
    answers_.erase(request_id);
  }
  proto::bridge::FromJsResponse parsed;
  if (!parsed.ParseFromString(answer)) {
    *error = "the answer does not parse";
    return false;
  }
  if (!parsed.has_call_handler() || !parsed.call_handler().success()) {
    *error = "the handler failed";
    return false;
  }
  *response = parsed.call_handler().response_binary();
  return true;
}

}  // namespace syncer::cli
