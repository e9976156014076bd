#include "tools/syncer/cli.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <utility>

#include "autocomplete.pb.h"
#include "desktop/win/application/deviceversion.h"
#include "desktop/win/application/logchannels.h"
#include "handlers.pb.h"
#include "id.pb.h"
#include "syncer.pb.h"
#include "syncer/app/api/api_windows_http.h"
#include "syncer/app/loops/backoff.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/mutex.h"
#include "syncer/core/runtime/random.h"
#include "syncer/core/runtime/time.h"
#include "testing/reference_server/reference_server.h"
#include "tools/syncer/account.h"
#include "tools/syncer/handler_json.h"
#include "tools/syncer/workspace.h"

namespace syncer::cli {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Each command's line of the usage, and what its --help adds.
struct CommandHelp {
  const char* usage;
  const char* details;
};
constexpr CommandHelp kSyncHelp = {
    "syncer sync --server URL --token-file FILE --data DIR [--user ID] [--timeout SECONDS]",
    "Signs in to the server at URL with the token in FILE and syncs the account's\n"
    "local replica in DIR until the server has nothing more and every local edit\n"
    "is uploaded. --user names the account on the first sync into DIR; later\n"
    "syncs remember it. --timeout: at most this many seconds (300). --verbose: the\n"
    "engine's log on standard error instead of in DIR/syncer.log.\n"};
constexpr CommandHelp kCallHelp = {"syncer call --data DIR HANDLER [JSON]",
                                   "One handler request, its message in protobuf's JSON form, to the local\n"
                                   "replica in DIR; prints the response as JSON. Edits reach the server with the\n"
                                   "next sync. --verbose: the engine's log on standard error.\n"};
constexpr CommandHelp kServeHelp = {"syncer serve --data DIR [--port N]",
                                    "The reference server alone, its store in DIR; its first start seeds the demo\n"
                                    "account and writes its token to DIR/token. Runs until interrupted.\n"
                                    "--verbose: the log on standard error.\n"};
constexpr CommandHelp kDemoHelp = {"syncer demo [--keep]",
                                   "The reference server in-process, two devices of one account synced into two\n"
                                   "temporary folders, an edit on one arriving on the other, a local search.\n"
                                   "--keep keeps the folders. --verbose: the engine's log on standard error.\n"};

std::string UsageText() {
  std::string text = "usage:\n";
  for (const CommandHelp* help : {&kSyncHelp, &kCallHelp, &kServeHelp, &kDemoHelp}) {
    text += std::string("  ") + help->usage + "\n";
  }
  return text;
}
// In a data folder: the account that `sync` signed in, for later runs.
constexpr char kAccountFile[] = "account";
// In a server's folder: the token of the seeded account.
constexpr char kTokenFile[] = "token";
constexpr int kDefaultTimeoutSeconds = 300;

double Seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }
std::string Millis(Clock::duration elapsed) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(1) << std::chrono::duration<double, std::milli>(elapsed).count() << " ms";
  return out.str();
}

// ---- The engine's log: kept out of the terminal. Every record goes to the
// channel set for the command (a file in the data folder), or to standard
// error with --verbose, or nowhere.
class LogSink : public Log::Channel {
 public:
  void AddMessage(const LogMessage& record) override {
    Lock lock(&mutex_);
    if (target_) target_->AddMessage(record);
  }
  void set_target(std::shared_ptr<Log::Channel> target) {
    Lock lock(&mutex_);
    target_ = std::move(target);
  }

 private:
  Mutex mutex_;
  std::shared_ptr<Log::Channel> target_ GUARDED_BY(mutex_);
};

LogSink* InstallLog() {
  // Registered before the engine's first record, so that the log adds no
  // standard-error channel of its own.
  static LogSink* const sink = [] {
    auto shared = std::make_shared<LogSink>();
    LogSink* raw = shared.get();
    Log::instance().AddChannel(std::move(shared));
    return raw;
  }();
  return sink;
}

void DescribeDevice() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (DeviceVersion::Instance() == nullptr) DeviceVersion::Init("1.0", 1, "Linux", "syncer command line");
  });
}

// ---- Arguments.
struct Arguments {
  std::map<std::string, std::string> options;
  std::set<std::string> switches;
  std::vector<std::string> positional;
  // --help (or -h) came where an option could: the command's help is
  // printed, whatever else the line holds.
  bool help = false;
};

// Options take a value ("--name VALUE" or "--name=VALUE"); switches none.
bool ParseArguments(const std::vector<std::string>& args, size_t first, const std::set<std::string>& options,
                    const std::set<std::string>& switches, Arguments* out, std::string* error) {
  std::string first_error;
  for (size_t i = first; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      out->help = true;
      return true;
    }
    if (!first_error.empty()) continue;
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      out->positional.push_back(arg);
      continue;
    }
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    const size_t equals = name.find('=');
    if (equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    if (switches.count(name) && !value) {
      out->switches.insert(name);
    } else if (options.count(name)) {
      if (!value) {
        if (i + 1 >= args.size()) {
          first_error = "--" + name + " needs a value";
          continue;
        }
        value = args[++i];
      }
      out->options[name] = *value;
    } else {
      first_error = "unknown option --" + name;
    }
  }
  if (first_error.empty()) return true;
  *error = first_error;
  return false;
}

int Usage(const Io& io, const std::string& error) {
  *io.err << "syncer: " << error << "\n" << UsageText();
  return kUsage;
}

int Help(const Io& io, const CommandHelp& help) {
  *io.out << "usage: " << help.usage << "\n" << help.details;
  return kOk;
}

int Fail(const Io& io, int code, const std::string& error) {
  *io.err << "syncer: " << error << "\n";
  return code;
}

std::string Trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  const size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

bool ReadFile(const std::string& path, std::string* out, std::string* error) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    *error = path + " is a folder";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path + ": " + std::generic_category().message(errno);
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    *error = "cannot read " + path;
    return false;
  }
  *out = text.str();
  return true;
}

// Writes `text` to `path` readable and writable by its owner only.
bool WritePrivateFile(const std::string& path, const std::string& text, std::string* error) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) {
      *error = "cannot write " + temporary;
      return false;
    }
    chmod(temporary.c_str(), S_IRUSR | S_IWUSR);
    out << text;
    if (!out.flush()) {
      *error = "cannot write " + temporary;
      return false;
    }
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
  if (ec) {
    *error = "cannot write " + path + ": " + ec.message();
    return false;
  }
  return true;
}

// A user's replica is that user's alone, as ssh and browsers keep their
// profile folders: a data folder that others may enter (one made before the
// program made its folders private, or by hand) is said on standard error.
void WarnIfShared(const Io& io, const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || (info.st_mode & (S_IRWXG | S_IRWXO)) == 0) return;
  std::ostringstream mode;
  mode << std::oct << std::setw(4) << std::setfill('0') << (info.st_mode & 07777);
  *io.err << "syncer: other users can read the data folder " << path << " (mode " << mode.str() << "); chmod 700 "
          << path << " keeps it private\n";
}

// Creates the folder (and its parents) when missing, for its owner only.
bool MakeDataFolder(const Io& io, const std::string& path, std::string* error) {
  if (path.empty()) {
    *error = "the data folder is empty";
    return false;
  }
  std::error_code ec;
  const bool existed = fs::is_directory(path, ec);
  fs::create_directories(path, ec);
  if (ec || !fs::is_directory(path)) {
    *error = "cannot create the data folder " + path + (ec ? ": " + ec.message() : ": not a folder");
    return false;
  }
  if (existed) {
    WarnIfShared(io, path);
  } else if (chmod(path.c_str(), S_IRWXU) != 0) {
    *error = "cannot make the data folder " + path + " private: " + std::generic_category().message(errno);
    return false;
  }
  // The folder must take files: the database's lock, the log.
  const std::string probe = (fs::path(path) / ".syncer-probe").string();
  std::ofstream out(probe);
  if (!out) {
    *error = "cannot write in the data folder " + path;
    return false;
  }
  out.close();
  fs::remove(probe, ec);
  return true;
}

bool ValidUserId(const std::string& id) {
  return id.size() == 11 &&
         std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

void LogToFolder(const std::string& folder, bool verbose) {
  if (verbose) {
    InstallLog()->set_target(std::make_shared<StderrLogChannel>());
  } else if (folder.empty()) {
    InstallLog()->set_target(nullptr);
  } else {
    InstallLog()->set_target(std::make_shared<FileLogChannel>((fs::path(folder) / "syncer.log").string(), stderr));
  }
}

// What the page would show for an object the search found: its name or
// title and its kind.
std::string DisplayName(Account* account, const std::string& id) {
  switch (ID::Type(id)) {
    case proto::id::FOLDER: {
      Folder folder;
      if (account->LoadObject(id, &folder)) return "folder \"" + folder.title() + "\"";
      break;
    }
    case proto::id::USER: {
      User user;
      if (account->LoadObject(id, &user)) return "user \"" + user.name() + "\"";
      break;
    }
    case proto::id::WORKGROUP: {
      Workgroup workgroup;
      if (account->LoadObject(id, &workgroup)) return "workgroup \"" + workgroup.name() + "\"";
      break;
    }
    case proto::id::THREAD: {
      Thread thread;
      if (account->LoadObject(id, &thread)) return "thread \"" + thread.title() + "\"";
      break;
    }
    default:
      break;
  }
  return id;
}

// ---- The progress line: redrawn in place on a terminal, never elsewhere.
class Progress {
 public:
  Progress(const Io& io, const std::string& label) : io_(io), label_(label) {}
  ~Progress() { Clear(); }

  void Show(const AccountCounters& counters, size_t pending_bulk, size_t announced_bulk) {
    std::ostringstream line;
    line << counters.objects_applied << " objects applied, bulk payloads " << announced_bulk - pending_bulk << "/"
         << announced_bulk << ", uploads " << counters.uploads;
    Draw(line.str());
  }
  // While the server fails: what failed, in a few words, and when the next
  // attempt comes.
  void ShowRetry(const std::string& what, double seconds) {
    std::ostringstream line;
    line << what << ", trying again in " << seconds << " s";
    Draw(line.str());
  }
  void Clear() {
    if (!drawn_) return;
    *io_.err << "\r\033[K" << std::flush;
    drawn_ = false;
  }

 private:
  void Draw(const std::string& text) {
    if (!io_.terminal) return;
    *io_.err << "\r" << label_ << text << "\033[K" << std::flush;
    drawn_ = true;
  }

  const Io& io_;
  const std::string label_;
  bool drawn_ = false;
};

// After a failed inbox update, the next waits 1, 2, 4 ... and at most 30
// seconds; a success starts over. The engine's loops keep their own.
constexpr BackOff::Options kRetryBackOff = {1.0, 2.0, 30.0};

// scheme://host:port of an http or https URL, or empty.
std::string Origin(const std::string& url) {
  HttpUrl parts;
  int error = 0;
  if (!CrackHttpUrl(url, &parts, &error)) return "";
  return parts.scheme + "://" + parts.host + ":" + std::to_string(parts.port);
}

// What the user is told of a failed exchange with `server`: a few words for
// the progress line, and the whole of it.
struct Problem {
  std::string brief;
  std::string words;
  // libcurl's words, or the status with its reason.
  std::string detail;
  // A redirect: the server URL it points to.
  std::string redirect;
};

Problem Describe(const HttpFailure& failure, const std::string& server) {
  Problem problem;
  problem.detail = failure.text;
  auto with_text = [&](const std::string& brief) {
    problem.brief = brief;
    problem.words = failure.text.empty() ? brief : brief + " (" + failure.text + ")";
  };
  switch (failure.kind) {
    case HttpFailure::kConnectionRefused:
      with_text("connection refused");
      break;
    case HttpFailure::kCannotConnect:
      with_text("cannot connect");
      break;
    case HttpFailure::kNameNotResolved:
      with_text("name not resolved");
      break;
    case HttpFailure::kTimedOut:
      with_text("timed out");
      break;
    case HttpFailure::kCertificate:
      with_text("certificate not trusted");
      break;
    case HttpFailure::kRedirect: {
      // The URL the server names for the call, less the call's own path
      // when it keeps it: the server URL to use instead.
      problem.redirect = failure.location;
      if (failure.url.compare(0, server.size(), server) == 0) {
        const std::string call = failure.url.substr(server.size());
        if (!call.empty() && problem.redirect.size() > call.size() &&
            problem.redirect.compare(problem.redirect.size() - call.size(), call.size(), call) == 0) {
          problem.redirect.resize(problem.redirect.size() - call.size());
        }
      }
      problem.brief = "redirected to " + problem.redirect;
      problem.words = "the server redirects to " + problem.redirect + ": use that URL";
      break;
    }
    case HttpFailure::kStatus:
      problem.brief = "HTTP " + failure.text;
      problem.words = "the server answers HTTP " + failure.text;
      break;
    case HttpFailure::kBadReply:
      problem.brief = "a reply that does not parse";
      problem.words = "the server sent " + failure.text;
      break;
    case HttpFailure::kNone:
    case HttpFailure::kOther:
      with_text("the exchange failed");
      break;
  }
  return problem;
}

struct SyncResult {
  AccountCounters counters;
  size_t bulk_payloads = 0;
  double seconds = 0;
  // The last failure of the server's, while it has not been followed by a
  // success; empty otherwise.
  Problem problem;
  // The store's words for the write that failed (kLocalStore).
  std::string store_failure;
};

enum class SyncEnd {
  kDone,
  kSignedOut,
  // The timeout passed: with the server answering, or with no answer from it
  // at all.
  kTimedOut,
  kUnreachable,
  // Failures that trying again cannot mend.
  kUntrusted,
  kRedirected,
  // A write to the local replica failed (a full disk): said at once, as the
  // server did its part and trying again would only fetch the same again.
  kLocalStore,
};

// Runs the engine until an inbox update brings nothing, no announced bulk
// payload waits and nothing is left to upload, or until `timeout_seconds` on
// the engine clock have passed. A failed update is tried again after the
// back-off; what failed is printed once for each new kind of failure and
// stays on the progress line while the program tries again.
SyncEnd SyncUntilIdle(Account* account, const Io& io, const std::string& label, const std::string& server,
                      int64_t timeout_seconds, SyncResult* result) {
  const int64_t start = timestamp();
  const int64_t deadline = start + timeout_seconds * 1000000;
  Progress progress(io, label);
  BackOff back_off(kRetryBackOff);
  bool loops_started = false;
  // A reply came from the server, of whatever kind.
  bool reached = false;
  int64_t retry_at = 0;
  std::string printed;  // the kind of failure last printed (its brief)
  SyncEnd end = SyncEnd::kTimedOut;
  // Any of the engine's writes, an inbox update's or a loop's.
  const uint64_t write_failures = account->LastWriteFailure(&result->store_failure);
  auto write_failed = [&] { return account->LastWriteFailure(&result->store_failure) != write_failures; };
  while (timestamp() < deadline) {
    const AccountCounters before = account->counters();
    if (before.signed_out) {
      end = SyncEnd::kSignedOut;
      break;
    }
    if (write_failed()) {
      end = SyncEnd::kLocalStore;
      break;
    }
    // The bulk download loop applies what the server announced: inbox
    // updates wait for it, and the queue is looked at again as each payload
    // is reported applied, or soon after (the loop takes a payload off its
    // queue just after it reports it).
    if (account->PendingBulkPayloads() > 0) {
      progress.Show(before, account->PendingBulkPayloads(), account->AnnouncedBulkPayloads());
      account->WaitForActivity(before, std::chrono::milliseconds(10));
      continue;
    }
    // After a failure: the back-off, which activity does not cut short.
    if (const int64_t now = timestamp(); now < retry_at) {
      account->WaitForActivity(before, std::chrono::milliseconds((std::min(retry_at, deadline) - now + 999) / 1000));
      continue;
    }
    HttpFailure failure;
    const uint64_t failures_before = account->LastServerFailure(&failure);
    bool cut = false;
    const bool updated = account->UpdateInbox(deadline, &cut);
    if (cut) break;
    const AccountCounters after = account->counters();
    if (after.signed_out) {
      end = SyncEnd::kSignedOut;
      break;
    }
    if (write_failed()) {
      end = SyncEnd::kLocalStore;
      break;
    }
    Problem problem;
    if (!updated) {
      if (account->LastServerFailure(&failure) != failures_before) {
        problem = Describe(failure, server);
        if (failure.status != 0) reached = true;
        result->problem = problem;
        if (failure.kind == HttpFailure::kCertificate) {
          end = SyncEnd::kUntrusted;
          break;
        }
        if (failure.kind == HttpFailure::kRedirect && Origin(problem.redirect) != Origin(server)) {
          end = SyncEnd::kRedirected;
          break;
        }
      } else {
        problem.brief = "the inbox update failed";
        problem.words = problem.brief;
      }
    }
    // The loops start after the first update, as a host's start with an
    // inbox update does; an update of their own would follow a failed one
    // at once.
    if (!loops_started) {
      account->StartUpdating(/*update_inbox=*/false);
      loops_started = true;
    }
    if (!updated) {
      const double delay = back_off.NextAttemptDelay();
      retry_at = timestamp() + static_cast<int64_t>(delay * 1000000);
      LOG(INFO) << "SYNC The inbox update failed: " << problem.words << "; trying again in " << delay << " s";
      // Once for each kind of failure: libcurl's words for one kind differ
      // from attempt to attempt ("after 1 ms").
      if (problem.brief != printed) {
        progress.Clear();
        *io.err << "syncer: " << server << ": " << problem.words << "\n" << std::flush;
        printed = problem.brief;
      }
      progress.ShowRetry(problem.brief, delay);
      continue;
    }
    reached = true;
    back_off.Reset();
    retry_at = 0;
    printed.clear();
    result->problem = Problem();
    const size_t pending = account->PendingBulkPayloads();
    progress.Show(after, pending, account->AnnouncedBulkPayloads());
    const bool brought_nothing = after.updates_applied == before.updates_applied && pending == 0;
    if (brought_nothing && !after.saving && !account->IsDirty()) {
      end = SyncEnd::kDone;
      break;
    }
    // The update brought something: ask for the next page at once. Else
    // something runs on the engine's threads (a download, an upload): look
    // again when the engine reports, or a little later.
    if (!brought_nothing && pending == 0 && !after.saving) continue;
    account->WaitForActivity(after, std::chrono::milliseconds(1000));
  }
  if (end == SyncEnd::kTimedOut && !reached) end = SyncEnd::kUnreachable;
  progress.Clear();
  result->counters = account->counters();
  result->bulk_payloads = account->AnnouncedBulkPayloads();
  result->seconds = static_cast<double>(timestamp() - start) / 1e6;
  return end;
}

// A write to the replica in `folder` that the store refused, in its words.
std::string CannotWrite(const std::string& folder, const std::string& status) {
  return "the local replica in " + folder + " cannot be written" + (status.empty() ? "" : ": " + status);
}

// "1 upload", "2 uploads".
std::string Count(int64_t n, const std::string& noun) { return std::to_string(n) + " " + noun + (n == 1 ? "" : "s"); }

// The objects a replica holds (Account::CountObjects), for a summary line. A
// count that could not be read (-1) is said in words: a negative number would
// pass for a count.
std::string HeldObjects(int64_t count) {
  return count < 0 ? "the count of its objects could not be read" : std::to_string(count) + " objects";
}

std::string DescribeSync(const SyncResult& result) {
  std::ostringstream out;
  out << Count(result.counters.objects_applied, "object") << " and "
      << Count(result.counters.cell_rows_applied, "spreadsheet row") << " applied in "
      << Count(result.counters.updates_applied, "update") << ", "
      << Count(static_cast<int64_t>(result.bulk_payloads), "bulk payload") << ", "
      << Count(result.counters.uploads, "upload") << ", " << std::fixed << std::setprecision(2) << result.seconds
      << " s";
  return out.str();
}

// ---- sync
int Sync(const std::vector<std::string>& args, const Io& io) {
  Arguments arguments;
  std::string error;
  if (!ParseArguments(args, 1, {"server", "token-file", "data", "user", "timeout"}, {"verbose"}, &arguments, &error)) {
    return Usage(io, error);
  }
  if (arguments.help) return Help(io, kSyncHelp);
  if (!arguments.positional.empty()) return Usage(io, "unexpected argument " + arguments.positional[0]);
  for (const char* required : {"server", "token-file", "data"}) {
    if (!arguments.options.count(required)) return Usage(io, std::string("sync needs --") + required);
  }
  const std::string server = arguments.options["server"];
  if (!ValidServerUrl(server, &error)) return Fail(io, kBadUrl, "bad server URL '" + server + "': " + error);
  std::string token;
  if (!ReadFile(arguments.options["token-file"], &token, &error)) {
    return Fail(io, kUnreadableTokenFile, "unreadable token file: " + error);
  }
  token = Trim(token);
  if (token.empty() || token.find_first_of(" \t\r\n") != std::string::npos) {
    return Fail(io, kUnreadableTokenFile,
                "unreadable token file " + arguments.options["token-file"] + ": it must hold one token");
  }
  int timeout = kDefaultTimeoutSeconds;
  if (arguments.options.count("timeout")) {
    const std::string& text = arguments.options["timeout"];
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(text) == 0) {
      return Usage(io, "--timeout takes a number of seconds, not '" + text + "'");
    }
    timeout = std::stoi(text);
  }
  // Refused input leaves nothing behind: the folder is made last.
  const std::string data = arguments.options["data"];
  const std::string account_path = (fs::path(data) / kAccountFile).string();
  std::string user_id = arguments.options.count("user") ? arguments.options["user"] : "";
  std::string remembered;
  if (ReadFile(account_path, &remembered, &error)) remembered = Trim(remembered);
  if (user_id.empty()) user_id = remembered;
  if (user_id.empty()) return Usage(io, "the first sync into " + data + " needs --user ID");
  if (!ValidUserId(user_id)) return Usage(io, "--user takes an id of 11 letters or digits, not '" + user_id + "'");
  if (!remembered.empty() && remembered != user_id) {
    return Fail(io, kBadDataFolder, data + " holds the replica of " + remembered + ", not of " + user_id);
  }
  if (!MakeDataFolder(io, data, &error)) return Fail(io, kBadDataFolder, error);
  if (remembered.empty() && !WritePrivateFile(account_path, user_id + "\n", &error)) {
    return Fail(io, kBadDataFolder, error);
  }

  LogToFolder(data, arguments.switches.count("verbose") > 0);
  DescribeDevice();
  Account account;
  if (!account.Open(data, user_id, server, token, &error, io.store_env)) {
    return Fail(io, account.store_failed() ? kLocalStore : kFailed, error);
  }
  SyncResult result;
  const SyncEnd end = SyncUntilIdle(&account, io, "syncing: ", server, timeout, &result);
  const int64_t held = account.CountObjects();
  account.Close();
  const std::string log = (fs::path(data) / "syncer.log").string();
  switch (end) {
    case SyncEnd::kSignedOut:
      return Fail(io, kSignedOut, "the server refused the token in " + arguments.options["token-file"]);
    case SyncEnd::kUntrusted:
      return Fail(io, kUntrustedCertificate,
                  "the certificate of " + server + " is not trusted: " + result.problem.detail +
                      ". A server behind a private certificate authority is trusted once that authority is in the "
                      "system's certificate store");
    case SyncEnd::kRedirected:
      return Fail(io, kRedirected, server + ": " + result.problem.words);
    case SyncEnd::kLocalStore:
      return Fail(io, kLocalStore, CannotWrite(data, result.store_failure));
    case SyncEnd::kUnreachable:
      return Fail(io, kUnreachable,
                  "cannot reach " + server + " within " + std::to_string(timeout) + " s: " +
                      (result.problem.words.empty() ? "no reply" : result.problem.words) + " (see " + log + ")");
    case SyncEnd::kTimedOut:
      *io.out << "sync of " << user_id << " not finished after " << timeout << " s: " << DescribeSync(result) << "\n";
      return Fail(io, kFailed,
                  "the sync did not finish" + (result.problem.words.empty() ? "" : ": " + result.problem.words) +
                      " (see " + log + ")");
    case SyncEnd::kDone:
      break;
  }
  *io.out << "synced " << user_id << " from " << server << ": " << DescribeSync(result) << "\n"
          << "local replica: " << data << ", " << HeldObjects(held) << (held < 0 ? " (see " + log + ")" : "") << "\n";
  return kOk;
}

// ---- call
int Call(const std::vector<std::string>& args, const Io& io) {
  Arguments arguments;
  std::string error;
  if (!ParseArguments(args, 1, {"data"}, {"verbose"}, &arguments, &error)) return Usage(io, error);
  if (arguments.help) return Help(io, kCallHelp);
  if (!arguments.options.count("data")) return Usage(io, "call needs --data");
  if (arguments.positional.empty()) return Usage(io, "call needs a HANDLER");
  if (arguments.positional.size() > 2) return Usage(io, "unexpected argument " + arguments.positional[2]);
  const std::string data = arguments.options["data"];
  std::error_code ec;
  if (!fs::is_directory(data, ec)) return Fail(io, kBadDataFolder, "no data folder " + data);
  WarnIfShared(io, data);
  std::string user_id;
  if (!ReadFile((fs::path(data) / kAccountFile).string(), &user_id, &error) || !ValidUserId(Trim(user_id))) {
    return Fail(io, kNoAccount, data + " holds no synced account: run syncer sync first");
  }
  user_id = Trim(user_id);

  proto::handlers::Handler handler;
  if (!HandlerJson::FindHandler(arguments.positional[0], &handler)) {
    return Fail(io, kUnknownHandler, "unknown handler " + arguments.positional[0]);
  }
  HandlerJson json;
  std::string request;
  const std::string text = arguments.positional.size() > 1 ? arguments.positional[1] : "";
  if (!json.RequestToBinary(handler, text, &request, &error)) {
    return Fail(io, kBadJson, "the request is not JSON of " + arguments.positional[0] + ": " + error);
  }

  LogToFolder(data, arguments.switches.count("verbose") > 0);
  DescribeDevice();
  Account account;
  if (!account.Open(data, user_id, "", "", &error, io.store_env)) {
    return Fail(io, account.store_failed() ? kLocalStore : kFailed, error);
  }
  std::string response;
  const bool called = account.CallHandler(handler, request, &response, &error);
  std::string write_failure;
  const bool write_failed = account.LastWriteFailure(&write_failure) > 0;
  account.Close();
  if (write_failed) return Fail(io, kLocalStore, arguments.positional[0] + ": " + CannotWrite(data, write_failure));
  if (!called) return Fail(io, kFailed, arguments.positional[0] + ": " + error);
  std::string printed;
  int replaced = 0;
  if (!json.ResponseToJson(handler, response, &printed, &error, &replaced)) return Fail(io, kFailed, error);
  if (replaced > 0) {
    *io.err << "syncer: " << replaced << " string" << (replaced == 1 ? "" : "s")
            << " of the answer held bytes that are not UTF-8, shown as U+FFFD\n";
  }
  *io.out << printed << "\n";
  return kOk;
}

// ---- serve
int Serve(const std::vector<std::string>& args, const Io& io) {
  Arguments arguments;
  std::string error;
  if (!ParseArguments(args, 1, {"data", "port"}, {"verbose"}, &arguments, &error)) return Usage(io, error);
  if (arguments.help) return Help(io, kServeHelp);
  if (!arguments.positional.empty()) return Usage(io, "unexpected argument " + arguments.positional[0]);
  if (!arguments.options.count("data")) return Usage(io, "serve needs --data");
  int port = 0;
  if (arguments.options.count("port")) {
    const std::string& text = arguments.options["port"];
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(text) > 65535) {
      return Usage(io, "--port takes a number from 0 to 65535, not '" + text + "'");
    }
    port = std::stoi(text);
  }
  const std::string data = arguments.options["data"];
  if (!MakeDataFolder(io, data, &error)) return Fail(io, kBadDataFolder, error);
  LogToFolder(data, arguments.switches.count("verbose") > 0);

  testing::ReferenceServer::Options options;
  options.data_dir = (fs::path(data) / "store").string();
  options.port = port;
  testing::ReferenceServer server(options);
  if (!server.Start(&error)) return Fail(io, kFailed, "the server does not start: " + error);
  const std::string token_path = (fs::path(data) / kTokenFile).string();
  std::error_code ec;
  if (!fs::exists(token_path, ec)) {
    const std::string token = GenerateRandomHex();
    const Payload workspace = DemoWorkspace(WorkspaceShape());
    if (!server.AddAccount(DemoUserId(), &error) || !server.AddToken(DemoUserId(), token, &error) ||
        !server.Seed(DemoUserId(), workspace, &error) || !WritePrivateFile(token_path, token + "\n", &error)) {
      return Fail(io, kFailed, "the demo account cannot be seeded: " + error);
    }
    *io.out << "seeded account " << DemoUserId() << " with " << CountWorkspaceObjects(workspace) << " objects\n";
  }
  *io.out << "serving " << server.base_url() << " (store in " << options.data_dir << ")\n"
          << "sync with: syncer sync --server " << server.base_url() << " --user " << DemoUserId() << " --token-file "
          << token_path << " --data FOLDER\n"
          << std::flush;
  if (io.serving) io.serving(server.base_url());
  server.Stop();
  return kOk;
}

// ---- demo
int Demo(const std::vector<std::string>& args, const Io& io) {
  Arguments arguments;
  std::string error;
  if (!ParseArguments(args, 1, {}, {"keep", "verbose"}, &arguments, &error)) return Usage(io, error);
  if (arguments.help) return Help(io, kDemoHelp);
  if (!arguments.positional.empty()) return Usage(io, "unexpected argument " + arguments.positional[0]);
  const Clock::time_point start = Clock::now();
  std::error_code ec;
  // mkdtemp makes it for its owner only, under a name nobody could take first.
  std::string made = (fs::temp_directory_path(ec) / "syncer-demo-XXXXXX").string();
  if (ec || mkdtemp(made.data()) == nullptr) {
    return Fail(io, kBadDataFolder,
                "cannot make a temporary folder: " + (ec ? ec.message() : std::generic_category().message(errno)));
  }
  const fs::path root = made;
  const bool keep = arguments.switches.count("keep") > 0;
  struct Cleanup {
    fs::path root;
    bool keep;
    ~Cleanup() {
      std::error_code ignored;
      if (!keep) fs::remove_all(root, ignored);
    }
  } cleanup{root, keep};
  LogToFolder(root.string(), arguments.switches.count("verbose") > 0);
  DescribeDevice();

  // The server, and the account's workspace on it.
  testing::ReferenceServer::Options options;
  options.data_dir = (root / "server").string();
  testing::ReferenceServer server(options);
  if (!server.Start(&error)) return Fail(io, kFailed, "the server does not start: " + error);
  const std::string user_id = DemoUserId();
  const Payload workspace = DemoWorkspace(WorkspaceShape());
  const std::string tokens[2] = {GenerateRandomHex(), GenerateRandomHex()};
  if (!server.AddAccount(user_id, &error) || !server.AddToken(user_id, tokens[0], &error) ||
      !server.AddToken(user_id, tokens[1], &error) || !server.Seed(user_id, workspace, &error)) {
    return Fail(io, kFailed, "the workspace cannot be seeded: " + error);
  }
  int64_t cells = 0;
  for (const Payload_DocumentCellSections& sheet : workspace.document_cell_sections()) {
    cells += sheet.cell_sections_size();
  }
  *io.out << "reference server at " << server.base_url() << "\n"
          << "  account " << user_id << ": " << CountWorkspaceObjects(workspace)
          << " objects: " << workspace.threads_size() << " threads, " << workspace.messages_size() << " messages, "
          << workspace.documents_size() << " documents, " << workspace.sections_size() << " sections, " << cells
          << " cells, " << workspace.folders_size() << " folders, " << workspace.contacts_size() << " contacts, "
          << workspace.workgroups_size() << " workgroup with " << workspace.workgroup_members_size() << " members\n";

  // Two devices of the account, each synced into a folder of its own.
  const char* names[2] = {"A", "B"};
  Account devices[2];
  for (int i = 0; i < 2; ++i) {
    const std::string folder = (root / (std::string("device-") + names[i])).string();
    if (!MakeDataFolder(io, folder, &error) ||
        !WritePrivateFile((fs::path(folder) / kAccountFile).string(), user_id + "\n", &error)) {
      return Fail(io, kBadDataFolder, error);
    }
    if (!devices[i].Open(folder, user_id, server.base_url(), tokens[i], &error)) {
      return Fail(io, devices[i].store_failed() ? kLocalStore : kFailed, error);
    }
    SyncResult result;
    const SyncEnd end =
        SyncUntilIdle(&devices[i], io, std::string("device ") + names[i] + ": ", server.base_url(), 120, &result);
    if (end == SyncEnd::kLocalStore) return Fail(io, kLocalStore, CannotWrite(folder, result.store_failure));
    if (end != SyncEnd::kDone) return Fail(io, kFailed, std::string("device ") + names[i] + " did not sync");
    const int64_t held = devices[i].CountObjects();
    *io.out << "device " << names[i] << ": first sync into " << folder << ": " << DescribeSync(result) << ", "
            << HeldObjects(held) << (held < 0 ? "" : " held") << "\n";
  }

  // An edit on A through a handler call, as the page makes it.
  const std::string thread_id = DemoThreadId();
  const std::string text = "Moved the review to Thursday";
  HandlerJson json;
  std::string request;
  std::string response;
  const std::string request_json = "{\"message\": {\"thread_id\": \"" + thread_id + "\", \"text\": \"" + text + "\"}}";
  if (!json.RequestToBinary(proto::handlers::SEND_MESSAGE, request_json, &request, &error)) {
    return Fail(io, kFailed, error);
  }
  const Clock::time_point edit_start = Clock::now();
  if (!devices[0].CallHandler(proto::handlers::SEND_MESSAGE, request, &response, &error)) {
    return Fail(io, kFailed, "SEND_MESSAGE on device A: " + error);
  }
  proto::handlers::SendMessage_Response sent;
  sent.ParseFromString(response);
  const Clock::duration call_time = Clock::now() - edit_start;
  std::string printed;
  json.ResponseToJson(proto::handlers::SEND_MESSAGE, response, &printed, &error);
  *io.out << "device A: SEND_MESSAGE " << request_json << "\n"
          << "  answered " << printed << " in " << Millis(call_time) << "\n";

  // A uploads it; the server id replaces the temporary one.
  SyncResult upload;
  if (SyncUntilIdle(&devices[0], io, "device A: ", server.base_url(), 60, &upload) != SyncEnd::kDone) {
    return Fail(io, kFailed, "device A did not upload the edit");
  }
  Message uploaded;
  if (!devices[0].LoadObject(sent.message_id(), &uploaded)) {
    return Fail(io, kFailed, "device A lost the message it sent");
  }
  *io.out << "device A: uploaded as " << uploaded.id() << " after " << Millis(Clock::now() - edit_start) << "\n";

  // B finds it with its next inbox updates.
  const Clock::time_point arrival_deadline = Clock::now() + std::chrono::seconds(60);
  Message arrived;
  bool found = false;
  BackOff back_off(kRetryBackOff);
  while (!found && Clock::now() < arrival_deadline) {
    if (devices[1].UpdateInbox()) {
      back_off.Reset();
    } else {
      devices[1].WaitForActivity(devices[1].counters(),
                                 std::chrono::milliseconds(static_cast<int64_t>(back_off.NextAttemptDelay() * 1000)));
    }
    found = devices[1].LoadObject(uploaded.id(), &arrived);
  }
  if (!found || arrived.text() != text) return Fail(io, kFailed, "the edit did not arrive on device B");
  *io.out << "device B: received " << arrived.id() << " \"" << arrived.text() << "\" in "
          << DisplayName(&devices[1], arrived.thread_id()) << ", " << Millis(Clock::now() - edit_start)
          << " after the call\n";

  // A local search on B.
  proto::handlers::SearchAutocomplete_Request search;
  search.set_query("team");
  search.set_num_results(10);
  search.set_types(proto::autocomplete::USER | proto::autocomplete::FOLDER | proto::autocomplete::WORKGROUP |
                   proto::autocomplete::DOCUMENT_THREAD);
  search.set_search_server(false);
  const Clock::time_point search_start = Clock::now();
  if (!devices[1].CallHandler(proto::handlers::SEARCH_AUTOCOMPLETE, search.SerializeAsString(), &response, &error)) {
    return Fail(io, kFailed, "SEARCH_AUTOCOMPLETE on device B: " + error);
  }
  const Clock::duration search_time = Clock::now() - search_start;
  proto::handlers::SearchAutocomplete_Response results;
  results.ParseFromString(response);
  int entries = 0;
  std::ostringstream names_found;
  for (const auto& group : results.results().results()) {
    for (const auto& entry : group.entries()) {
      names_found << (entries++ ? ", " : "") << DisplayName(&devices[1], entry.id());
    }
  }
  *io.out << "device B: local search \"" << search.query() << "\": " << Count(entries, "result") << " in "
          << Millis(search_time) << (entries ? ": " : "") << names_found.str() << "\n";

  for (Account& device : devices) device.Close();
  server.Stop();
  *io.out << "done in " << std::fixed << std::setprecision(2) << Seconds(Clock::now() - start) << " s"
          << (keep ? ", folders kept in " + root.string() : "") << "\n";
  return found && entries > 0 ? kOk : kFailed;
}

}  // namespace

bool ValidServerUrl(const std::string& url, std::string* reason) {
  size_t at = 0;
  if (url.compare(0, 7, "http://") == 0) {
    at = 7;
  } else if (url.compare(0, 8, "https://") == 0) {
    at = 8;
  } else {
    *reason = "it must begin with http:// or https://";
    return false;
  }
  for (unsigned char c : url) {
    if (c <= ' ' || c >= 0x7f || c == '"' || c == '\'' || c == '\\' || c == '<' || c == '>') {
      *reason = "it holds a space, quote or control character";
      return false;
    }
  }
  const size_t end = url.find_first_of("/?#", at);
  const std::string authority = url.substr(at, end == std::string::npos ? std::string::npos : end - at);
  if (authority.find('@') != std::string::npos) {
    *reason = "it must not carry credentials";
    return false;
  }
  std::string host = authority;
  std::string port;
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos || close == 1) {
      *reason = "the IPv6 address is not closed";
      return false;
    }
    if (host.find_first_not_of("0123456789abcdefABCDEF:.", 1) != close) {
      *reason = "the IPv6 address holds other characters";
      return false;
    }
    const std::string rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') {
        *reason = "text follows the IPv6 address";
        return false;
      }
      port = rest.substr(1);
      if (port.empty()) {
        *reason = "the port is empty";
        return false;
      }
    }
    host = host.substr(0, close + 1);
  } else {
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
      port = host.substr(colon + 1);
      host.resize(colon);
      if (port.empty()) {
        *reason = "the port is empty";
        return false;
      }
    }
    if (host.empty()) {
      *reason = "it names no host";
      return false;
    }
    if (host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
            std::string::npos ||
        host.front() == '.' || host.front() == '-' || host.find("..") != std::string::npos) {
      *reason = "the host '" + host + "' is not a host name or address";
      return false;
    }
  }
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) < 1 ||
        std::stoi(port) > 65535) {
      *reason = "the port '" + port + "' is not a number from 1 to 65535";
      return false;
    }
  }
  if (end != std::string::npos && url[end] != '/') {
    *reason = "a server URL takes no query or fragment";
    return false;
  }
  return true;
}

int Run(const std::vector<std::string>& args, const Io& io) {
  InstallLog();
  // What the program makes is its user's alone: the data folders, the
  // replica's store (LevelDB makes its files with the default modes, and
  // makes more of them as it runs), the log, the server's store. The engine's
  // threads end before Run returns, and the mask with them.
  struct PrivateFiles {
    const mode_t previous = umask(S_IRWXG | S_IRWXO);
    ~PrivateFiles() { umask(previous); }
  } private_files;
  if (args.empty()) return Usage(io, "no command");
  const std::string& command = args[0];
  if (command == "sync") return Sync(args, io);
  if (command == "call") return Call(args, io);
  if (command == "serve") return Serve(args, io);
  if (command == "demo") return Demo(args, io);
  if (command == "help" || command == "--help" || command == "-h") {
    *io.out << UsageText();
    return kOk;
  }
  return Usage(io, "unknown command " + command);
}

}  // namespace syncer::cli
