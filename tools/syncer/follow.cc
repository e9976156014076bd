#include "tools/syncer/follow.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <iomanip>
#include <memory>
#include <optional>
#include <ostream>
#include <poll.h>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "api.pb.h"
#include "bridge.pb.h"
#include "desktop/win/application/websocket_client.h"
#include "http_common.pb.h"
#include "id.pb.h"
#include "syncer.pb.h"
#include "syncer/app/api/api_windows_http.h"
#include "syncer/app/loops/backoff.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/mutex.h"
#include "syncer/core/runtime/thread_annotations.h"
#include "syncer/core/runtime/time.h"
#include "tools/syncer/control_socket.h"
#include "tools/syncer/problems.h"

namespace syncer::cli {
namespace {

// The program shows no desktop notification: what its socket carries is
// applied as the listening kind (LISTEN), which raises none.
constexpr bool kNotify = false;
constexpr char kUserAgent[] = "syncer-cli/1.0";
// Objects named in a line; the rest are counted.
constexpr size_t kNamedObjects = 3;
// Characters of a title or text shown in a line.
constexpr size_t kShownText = 40;
// An inbox update of a catch-up that waits longer is cut.
constexpr int64_t kCatchUpUpdateUsec = 10 * 60 * 1000000LL;

// Text from the server or the page, for a terminal: control characters
// (an escape sequence would rewrite the user's screen) become '?', and a
// long text is cut, at a character's start.
std::string Shown(const std::string& text) {
  std::string out;
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool starts_character = (c & 0xc0) != 0x80;
    if (starts_character && ++characters > kShownText) return out + "...";
    out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
  }
  return out;
}

// "thread", "thread member": the kind of an object, by its id.
std::string KindOf(const std::string& id) {
  std::string name = proto::id::Type_Name(ID::Type(id));
  if (name.empty()) return "object";
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return c == '_' ? ' ' : static_cast<char>(std::tolower(c)); });
  return name;
}

// An object of a report, as the line names it: its kind, id, and title or
// text when the report carries the object.
std::string NameOf(const std::string& id, const Payload& data) {
  std::string name = KindOf(id) + " " + id;
  for (const Thread& thread : data.threads()) {
    if (thread.id() == id && !thread.title().empty()) return name + " \"" + Shown(thread.title()) + "\"";
  }
  for (const Message& message : data.messages()) {
    if (message.id() == id && !message.text().empty()) return name + " \"" + Shown(message.text()) + "\"";
  }
  for (const Folder& folder : data.folders()) {
    if (folder.id() == id && !folder.title().empty()) return name + " \"" + Shown(folder.title()) + "\"";
  }
  return name;
}

std::string DescribeSession(const Session& session) {
  std::string text = "presence of " + Shown(session.user_id()) + " (session " + Shown(session.session_id()) + ", " +
                     proto::http::Device::Type_Name(session.device());
  if (session.active()) text += ", active";
  if (!session.thread_id().empty()) text += ", in " + Shown(session.thread_id());
  return text + ")";
}

// What one report of changes holds, in words; empty for nothing to tell.
std::string DescribeChanges(const ChangesData& changes) {
  std::vector<std::string> parts;
  if (changes.ids_size() > 0) {
    std::ostringstream objects;
    if (changes.ids_size() > 1) objects << changes.ids_size() << " objects: ";
    const size_t named = std::min<size_t>(kNamedObjects, changes.ids_size());
    for (size_t i = 0; i < named; ++i) objects << (i ? ", " : "") << NameOf(changes.ids(i), changes.data());
    if (static_cast<size_t>(changes.ids_size()) > named) objects << " and " << changes.ids_size() - named << " more";
    parts.push_back(objects.str());
  }
  int rows = 0;
  for (const ChangesData::CellSections& sheet : changes.cell_sections()) rows += sheet.changed_rows_size();
  if (rows > 0) parts.push_back(Count(rows, "spreadsheet row"));
  if (changes.temp_ids_size() > 0) {
    parts.push_back(
        Shown(changes.temp_ids(0).temp_id()) + " is " + Shown(changes.temp_ids(0).real_id()) +
        (changes.temp_ids_size() > 1 ? " (and " + std::to_string(changes.temp_ids_size() - 1) + " more)" : ""));
  }
  for (const Session& session : changes.data().sessions()) parts.push_back(DescribeSession(session));
  for (const UserPresence& presence : changes.data().presence_updates()) {
    parts.push_back("presence of " + Shown(presence.user_id()) + " (last active " +
                    std::to_string(presence.last_active()) + ")");
  }
  if (changes.presence_ids_size() > 0) {
    parts.push_back("presence of " + Count(changes.presence_ids_size(), "session") + " forgotten");
  }
  if (changes.leveldb_write_error()) parts.push_back("a write to the replica failed");
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) text += (i ? "; " : "") + parts[i];
  return text;
}

// A page message of changes, as the follower's line: "push: thread ...".
std::string DescribeReport(ChangeSource source, const proto::bridge::ToJs& message) {
  using proto::bridge::ToJs;
  std::string what;
  switch (message.op()) {
    case ToJs::UPDATE_FROM_NETWORK:
      what = DescribeChanges(message.update_from_network().changes());
      break;
    case ToJs::UPDATE_FROM_HANDLER:
      what = DescribeChanges(message.update_from_handler().changes());
      break;
    case ToJs::RECEIVE_TRANSIENT_SECTIONS: {
      const TransientSections& sections = message.receive_transient_sections();
      what = "transient sections of " + (sections.user_id().empty() ? "a user" : Shown(sections.user_id())) +
             (sections.document_id().empty() ? "" : " in " + Shown(sections.document_id()));
      break;
    }
    default:
      break;
  }
  if (what.empty()) return "";
  return std::string(ChangeSourceName(source)) + ": " + what;
}

bool ReportsWriteError(const proto::bridge::ToJs& message) {
  return (message.has_update_from_network() && message.update_from_network().changes().leveldb_write_error()) ||
         (message.has_update_from_handler() && message.update_from_handler().changes().leveldb_write_error());
}

class Follower {
 public:
  Follower(const Io& io, Account* account, const FollowOptions& options)
      : io_(io),
        account_(account),
        options_(options),
        client_({[this](std::string frame) { OnFrame(std::move(frame)); },
                 [this](const std::string& reason) { OnDrop(reason); }}),
        control_([this](proto::handlers::Handler handler, const std::string& request) {
          return RunCall(handler, request);
        }) {}
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  int Run();

 private:
  // The follower's thread: the first catch-up, then the socket's
  // connections, until the follower stops.
  void Follow();
  // Asks the server for the account's login record, which names its
  // websocket. False with why; `*refused` when the server refused the
  // token. A stop cuts the exchange.
  bool AskForSocket(std::string* url, Problem* problem, bool* refused);
  // Opens the socket; false with why. `*refused` when the token was.
  bool Connect(std::string* url, Problem* problem, bool* refused);
  // Inbox updates until one brings nothing; false when one fails (why in
  // `*problem`) or the follower stops.
  bool CatchUp(Problem* problem);
  // Waits `seconds` on the engine clock, or until the follower stops.
  void Pause(double seconds);
  bool stopping();

  // The websocket client's callbacks, on its thread.
  void OnFrame(std::string frame);
  void OnDrop(const std::string& reason);
  // The account's reports, on the engine's threads.
  void OnReport(ChangeSource source, const proto::bridge::ToJs& message);
  ControlAnswer RunCall(proto::handlers::Handler handler, const std::string& request);

  // Ends the follower with the words and code of a sync that ended so
  // (SyncFailure); the first end told is kept.
  void End(SyncEnd end, const SyncResult& result);
  void Print(const std::string& line);
  void Tell(const std::string& line);
  void FinalUpload();

  const Io& io_;
  Account* const account_;
  const FollowOptions options_;
  WebsocketClient client_;
  ControlServer control_;
  std::thread thread_;
  int wake_[2] = {-1, -1};  // a byte on it: the follower ended on its own

  Mutex mutex_;
  CondVar changed_{&mutex_};
  bool stopping_ GUARDED_BY(mutex_) = false;
  // The login exchange in flight, for a stop to cut.
  std::shared_ptr<HttpRequest> login_ GUARDED_BY(mutex_);
  bool dropped_ GUARDED_BY(mutex_) = false;
  std::string drop_reason_ GUARDED_BY(mutex_);
  std::optional<SyncEnd> end_ GUARDED_BY(mutex_);
  SyncResult end_result_ GUARDED_BY(mutex_);
  // Lines are printed once the first catch-up is done.
  bool following_ GUARDED_BY(mutex_) = false;
  int64_t changes_ GUARDED_BY(mutex_) = 0;

  // Orders the lines of every thread.
  Mutex output_mutex_;
};

int Follower::Run() {
  const int stop_fd = io_.stop_signals ? io_.stop_signals() : -1;
  if (pipe2(wake_, O_CLOEXEC) != 0) return Fail(io_, kFailed, "cannot make a pipe");
  const int64_t start = timestamp();
  Account::Listener listener;
  listener.report = [this](ChangeSource source, const proto::bridge::ToJs& message) { OnReport(source, message); };
  listener.signed_out = [this] { End(SyncEnd::kSignedOut, SyncResult()); };
  account_->set_listener(std::move(listener));
  account_->set_websocket_sender([this](const std::string& frame) { client_.Send(frame); });
  std::string error;
  const std::string& data = options_.target.data;
  // Open while the first catch-up runs: the replica is this process's from
  // the start.
  if (!control_.Start(data, &error)) Tell("calls on " + data + " cannot reach this follower: " + error);
  thread_ = std::thread([this] { Follow(); });

  bool signalled = false;
  while (true) {
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int ready = poll(fds, stop_fd >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      LOG(ERROR) << "FOLLOW Cannot wait for the stop: " << std::strerror(errno);
      break;
    }
    if (fds[0].revents != 0) break;
    if (stop_fd >= 0 && fds[1].revents != 0) {
      signalled = true;
      break;
    }
  }
  LOG(INFO) << "FOLLOW Stopping" << (signalled ? " on a signal" : "");
  // The call in progress is answered; then no new edit comes.
  control_.Stop();
  std::optional<SyncEnd> end;
  {
    Lock lock(&mutex_);
    end = end_;
  }
  if (!end) FinalUpload();
  std::shared_ptr<HttpRequest> login;
  {
    Lock lock(&mutex_);
    stopping_ = true;
    changed_.SignalAll();
    login = login_;
  }
  if (login) login->Cancel();
  account_->Interrupt();
  thread_.join();
  SyncResult result;
  int64_t changes = 0;
  {
    Lock lock(&mutex_);
    end = end_;
    result = end_result_;
    changes = changes_;
  }
  const AccountCounters counters = account_->counters();
  const int64_t held = account_->CountObjects();
  account_->Close();
  account_->set_listener(Account::Listener());
  account_->set_websocket_sender(nullptr);
  close(wake_[0]);
  close(wake_[1]);
  std::ostringstream summary;
  summary << "stopped following " << options_.target.user_id << " after " << std::fixed << std::setprecision(1)
          << static_cast<double>(timestamp() - start) / 1e6 << " s: " << Count(changes, "change")
          << " applied while following, " << Count(counters.uploads, "upload") << "; local replica: " << data << ", "
          << HeldObjects(held);
  Print(summary.str());
  if (end && *end != SyncEnd::kStopped) return SyncFailure(io_, *end, result, options_.target);
  return kOk;
}

void Follower::Follow() {
  const SyncTarget& target = options_.target;
  SyncResult result;
  const SyncEnd first = SyncUntilIdle(account_, io_, "syncing: ", target.server, target.timeout_seconds, &result);
  switch (first) {
    case SyncEnd::kDone:
      Print("synced " + target.user_id + " from " + target.server + ": " + DescribeSync(result));
      break;
    case SyncEnd::kStopped:
      return;
    case SyncEnd::kTimedOut:
    case SyncEnd::kUnreachable:
      Tell("the first sync did not finish within " + std::to_string(target.timeout_seconds) + " s" +
           (result.problem.words.empty() ? "" : ": " + result.problem.words) +
           "; following goes on, and catches up once the server answers");
      // An update cut at the timeout stopped the loops, or came before they
      // started.
      account_->StartUpdating(/*update_inbox=*/false);
      break;
    default:
      End(first, result);
      return;
  }
  {
    Lock lock(&mutex_);
    following_ = true;
  }
  BackOff back_off(kRetryBackOff);
  std::string told;  // the kind of failure last told (its brief)
  bool connected_before = false;
  while (!stopping()) {
    std::string url;
    Problem problem;
    bool refused = false;
    bool caught_up = false;
    const bool connected = Connect(&url, &problem, &refused);
    if (refused) {
      End(SyncEnd::kSignedOut, SyncResult());
      break;
    }
    if (connected) {
      Session presence;
      presence.set_active(true);
      account_->SendPresence(presence);
      caught_up = CatchUp(&problem);
      if (stopping()) break;
    }
    if (caught_up) {
      Print((connected_before ? "connected again to " + url + ", caught up"
                              : "following " + target.user_id + " through " + url));
      back_off.Reset();
      told.clear();
      connected_before = true;
      std::string reason;
      {
        Lock lock(&mutex_);
        while (!stopping_ && !dropped_ && !end_) changed_.Wait();
        if (stopping_ || end_) break;
        reason = drop_reason_;
      }
      problem.brief = "the push channel dropped";
      problem.words = "the push channel dropped: " + reason;
    } else if (connected) {
      // The socket is open but what it missed could not be fetched: it
      // starts over, so that it never follows with a gap.
      client_.Close();
    }
    if (connected) account_->WebsocketDisconnected();
    const double delay = back_off.NextAttemptDelay();
    LOG(INFO) << "FOLLOW " << problem.words << "; connecting again in " << delay << " s";
    if (problem.brief != told) {
      std::ostringstream line;
      line << problem.words << "; connecting again in " << delay << " s";
      Tell(line.str());
      told = problem.brief;
    }
    Pause(delay);
  }
  client_.Close();
}

bool Follower::AskForSocket(std::string* url, Problem* problem, bool* refused) {
  *refused = false;
  const std::string& server = options_.target.server;
  proto::api::DeprecatedLoginRequest request;
  std::shared_ptr<HttpRequest> exchange =
      HttpRequest::Create("PUT", server + "/2/login", kUserAgent, "Authorization: Bearer " + options_.token + "\r\n",
                          request.SerializeAsString());
  {
    Lock lock(&mutex_);
    if (stopping_) return false;
    login_ = exchange;
  }
  std::string reply;
  int status = 0;
  const bool answered = exchange->Execute(&reply, &status);
  {
    Lock lock(&mutex_);
    login_.reset();
  }
  if (!answered) {
    *refused = status == 401;
    *problem = Describe(exchange->failure(), server);
    return false;
  }
  proto::api::LoginResponse login;
  if (!login.ParseFromString(reply) || login.websocket_url().empty()) {
    problem->brief = "no push channel";
    problem->words = "the server's login record names no websocket";
    return false;
  }
  *url = login.websocket_url();
  return true;
}

bool Follower::Connect(std::string* url, Problem* problem, bool* refused) {
  const std::string& server = options_.target.server;
  if (!AskForSocket(url, problem, refused)) {
    problem->words = "the push channel of " + server + ": " + problem->words;
    return false;
  }
  {
    Lock lock(&mutex_);
    dropped_ = false;
  }
  std::string error;
  int status = 0;
  if (!client_.Connect(*url, options_.token, &error, &status)) {
    *refused = status == 401;
    problem->brief = status != 0 ? "HTTP " + std::to_string(status) : "no push channel";
    problem->words = "the push channel " + *url + " does not open: " + error;
    return false;
  }
  LOG(INFO) << "FOLLOW Connected to " << *url;
  return true;
}

bool Follower::CatchUp(Problem* problem) {
  while (!stopping()) {
    const AccountCounters before = account_->counters();
    HttpFailure failure;
    const uint64_t failures = account_->LastServerFailure(&failure);
    bool cut = false;
    const bool updated = account_->UpdateInbox(timestamp() + kCatchUpUpdateUsec, &cut);
    if (cut) return false;
    if (!updated) {
      if (account_->LastServerFailure(&failure) != failures) {
        *problem = Describe(failure, options_.target.server);
      } else {
        problem->brief = "the inbox update failed";
        problem->words = problem->brief;
      }
      problem->words = "catching up: " + problem->words;
      return false;
    }
    // Announced bulk payloads are applied by the engine's loop; the next
    // update waits for them.
    while (account_->PendingBulkPayloads() > 0 && !stopping()) {
      account_->WaitForActivity(account_->counters(), std::chrono::milliseconds(100));
    }
    if (account_->counters().updates_applied == before.updates_applied) return true;
  }
  return false;
}

void Follower::Pause(double seconds) {
  const int64_t until = timestamp() + static_cast<int64_t>(seconds * 1e6);
  Lock lock(&mutex_);
  while (!stopping_) {
    const int64_t left = until - timestamp();
    if (left <= 0) return;
    changed_.WaitFor((left + 999) / 1000);
  }
}

bool Follower::stopping() {
  Lock lock(&mutex_);
  return stopping_ || end_.has_value();
}

void Follower::OnFrame(std::string frame) {
  if (!account_->UpdateFromWebsocket(frame, kNotify)) {
    LOG(WARN) << "FOLLOW A pushed message of " << frame.size() << " bytes that does not apply was dropped";
    Tell("a pushed message did not apply and was dropped (see the log)");
  }
}

void Follower::OnDrop(const std::string& reason) {
  LOG(INFO) << "FOLLOW The push channel dropped: " << reason;
  Lock lock(&mutex_);
  dropped_ = true;
  drop_reason_ = reason;
  changed_.SignalAll();
}

void Follower::OnReport(ChangeSource source, const proto::bridge::ToJs& message) {
  if (ReportsWriteError(message)) {
    SyncResult result;
    account_->LastWriteFailure(&result.store_failure);
    End(SyncEnd::kLocalStore, result);
  }
  const std::string line = DescribeReport(source, message);
  if (line.empty()) return;
  {
    Lock lock(&mutex_);
    if (!following_) return;
    ++changes_;
  }
  if (!options_.quiet) Print(line);
}

ControlAnswer Follower::RunCall(proto::handlers::Handler handler, const std::string& request) {
  std::string status;
  const uint64_t failures = account_->LastWriteFailure(&status);
  ControlAnswer answer;
  const bool called = account_->CallHandler(handler, request, &answer.response, &answer.error);
  if (account_->LastWriteFailure(&status) != failures) {
    answer.outcome = ControlAnswer::kStoreFailed;
    answer.error = status;
  } else {
    answer.outcome = called ? ControlAnswer::kAnswered : ControlAnswer::kHandlerFailed;
  }
  LOG(INFO) << "FOLLOW Call of " << proto::handlers::Handler_Name(handler) << ": outcome "
            << static_cast<int>(answer.outcome);
  return answer;
}

void Follower::End(SyncEnd end, const SyncResult& result) {
  {
    Lock lock(&mutex_);
    if (end_) return;
    end_ = end;
    end_result_ = result;
    changed_.SignalAll();
  }
  const char byte = 1;
  while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

void Follower::Print(const std::string& line) {
  Lock lock(&output_mutex_);
  *io_.out << line << "\n" << std::flush;
}

void Follower::Tell(const std::string& line) {
  Lock lock(&output_mutex_);
  *io_.err << "syncer: " << line << "\n" << std::flush;
}

void Follower::FinalUpload() {
  const int64_t deadline = timestamp() + static_cast<int64_t>(kStopUploadSeconds * 1e6);
  while (true) {
    const AccountCounters seen = account_->counters();
    if (!seen.saving && !account_->IsDirty()) return;
    const int64_t left = deadline - timestamp();
    if (left <= 0) break;
    account_->WaitForActivity(seen, std::chrono::milliseconds((left + 999) / 1000));
  }
  Tell("edits in " + options_.target.data + " still wait for upload: they go up with the next sync");
}

}  // namespace

int Follow(const Io& io, Account* account, const FollowOptions& options) {
  Follower follower(io, account, options);
  return follower.Run();
}

}  // namespace syncer::cli
