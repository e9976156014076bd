// `syncer sync`: one catch-up of a replica with its server (catch_up.h), its
// summary, and an exit code for each way it can end; with --follow, the
// catch-up and then the following host (follow.h).
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "tools/syncer/account.h"
#include "tools/syncer/arguments.h"
#include "tools/syncer/catch_up.h"
#include "tools/syncer/commands.h"
#include "tools/syncer/data_folder.h"
#include "tools/syncer/follow.h"
#include "tools/syncer/log_setup.h"
#include "tools/syncer/problems.h"

namespace syncer::cli {
namespace {

namespace fs = std::filesystem;

// Used when --timeout is absent. The help text below states the same number, so the two change
// together.
constexpr int kDefaultTimeoutSeconds = 300;

}  // namespace

const CommandHelp kSyncHelp = {
    "syncer sync --server URL --token-file FILE --data DIR [--user ID] [--timeout SECONDS] [--follow [--quiet]]",
    "Signs in to the server at URL with the token in FILE and syncs the account's\n"
    "local replica in DIR until the server has nothing more and every local edit\n"
    "is uploaded. --user names the account on the first sync into DIR; later\n"
    "syncs remember it. --timeout: at most this many seconds (300; with --follow,\n"
    "for the first sync). --verbose: the engine's log on standard error instead\n"
    "of in DIR/syncer.log.\n"
    "--follow: then keeps running, the engine's loops with it: holds the server's\n"
    "push channel (a websocket) and applies what it pushes at once, printing one\n"
    "line per change applied (--quiet: none), connects again after a drop and\n"
    "catches up; `syncer call --data DIR` meanwhile runs in this engine. Ends on\n"
    "SIGINT or SIGTERM, after a last upload of what is waiting (at most 5 s).\n"};

// Checks the command line, the URL, the token file and the account's identity in that order, and a
// refusal returns at once. Only then does it make the folder, open the account and either hand it
// to Follow or run a single SyncUntilIdle, whose end becomes a summary or a failure.
int Sync(const std::vector<std::string>& args, const Io& io) {
  Arguments arguments;
  std::string error;
  if (!ParseArguments(args, 1, {"server", "token-file", "data", "user", "timeout"}, {"verbose", "follow", "quiet"},
                      &arguments, &error)) {
    return Usage(io, error);
  }
  if (arguments.help) return Help(io, kSyncHelp);
  if (!arguments.positional.empty()) return Usage(io, "unexpected argument " + arguments.positional[0]);
  const bool follow = arguments.switches.count("follow") > 0;
  if (arguments.switches.count("quiet") && !follow) return Usage(io, "--quiet goes with --follow");
  // Only the first one missing is named: with none of the three given, the message asks for
  // --server.
  for (const char* required : {"server", "token-file", "data"}) {
    if (!arguments.options.count(required)) return Usage(io, std::string("sync needs --") + required);
  }
  const std::string server = arguments.options["server"];
  if (!ValidServerUrl(server, &error)) return Fail(io, kBadUrl, "bad server URL '" + server + "': " + error);
  std::string token;
  if (!ReadFile(arguments.options["token-file"], &token, &error)) {
    return Fail(io, kUnreadableTokenFile, "unreadable token file: " + error);
  }
  // `serve` ends its token files with a newline, which the whitespace test below would otherwise
  // refuse.
  token = Trim(token);
  // Whitespace left inside the text means more than one word, such as "abc def".
  if (token.empty() || token.find_first_of(" \t\r\n") != std::string::npos) {
    return Fail(io, kUnreadableTokenFile,
                "unreadable token file " + arguments.options["token-file"] + ": it must hold one token");
  }
  int timeout = kDefaultTimeoutSeconds;
  if (arguments.options.count("timeout")) {
    const std::string& text = arguments.options["timeout"];
    // At most six digits reach std::stoi, so 999999 is the longest timeout. Zero is refused in
    // each spelling, "000" as well.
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
  bool account_file = false;
  // A failed read has two outcomes: with `account_file` set the command ends, otherwise it goes on
  // as a first sync into the folder.
  if (!ReadAccountFile(data, &remembered, &account_file, &error)) {
    // An empty value is what marks a first sync further down: it makes --user necessary and has
    // the account file written.
    remembered.clear();
    // A file that names no account is not overwritten: the replica beside it
    // may be another's.
    if (account_file) return Fail(io, kBadDataFolder, error + ": remove it, or write the account's id in it");
  }
  // A given --user is kept here and compared with the remembered id below, so it can confirm the
  // folder's account but not change it.
  if (user_id.empty()) user_id = remembered;
  if (user_id.empty()) return Usage(io, "the first sync into " + data + " needs --user ID");
  // Covers an id that came from the account file too, not only one typed after --user.
  if (!ValidUserId(user_id)) return Usage(io, "--user takes an id of 11 letters or digits, not '" + user_id + "'");
  if (!remembered.empty() && remembered != user_id) {
    return Fail(io, kBadDataFolder, data + " holds the replica of " + remembered + ", not of " + user_id);
  }
  // Runs whether or not an account file was found, so a folder without one still has its replica
  // checked before anything is written.
  if (!CheckReplicaOwner(data, user_id, &error)) return Fail(io, kBadDataFolder, error);
  if (!MakeDataFolder(io, data, &error)) return Fail(io, kBadDataFolder, error);
  // Written on a first sync only, and before the account is opened: if the sync then fails, the
  // next run already knows the account and needs no --user.
  if (remembered.empty() && !WritePrivateFile(account_path, user_id + "\n", &error)) {
    return Fail(io, kBadDataFolder, error);
  }

  LogToFolder(data, arguments.switches.count("verbose") > 0);
  DescribeDevice();
  Account account;
  // A failure here is told apart by its exit code: kLocalStore when the store was the cause,
  // kFailed for the rest.
  if (!account.Open(data, user_id, server, token, &error, io.store_env)) {
    return Fail(io, account.store_failed() ? kLocalStore : kFailed, error);
  }
  // Damage the open found and mended is said first; edits it lost make the
  // sync end on a local failure once it has done the rest.
  const StoreRepair repair = account.repair();
  if (!repair.empty()) *io.err << "syncer: " << RepairWords(data, repair) << "\n";
  const SyncTarget target = {server, arguments.options["token-file"], data, user_id, timeout};
  // Follow borrows the account, which stays owned by this call until Follow returns, and its exit
  // code becomes the command's. The summary below belongs to the single sync.
  if (follow) {
    FollowOptions options;
    options.target = target;
    options.token = token;
    options.quiet = arguments.switches.count("quiet") > 0;
    return Follow(io, &account, options);
  }
  SyncResult result;
  const SyncEnd end = SyncUntilIdle(&account, io, "syncing: ", server, timeout, &result);
  // Counted while the account is still open, and printed after Close. A negative count makes the
  // last line point to the log.
  const int64_t held = account.CountObjects();
  account.Close();
  const std::string log = (fs::path(data) / "syncer.log").string();
  // Comes before the look at lost edits, so when a sync both fails and has lost edits, the exit
  // code is that of the failure.
  if (end != SyncEnd::kDone) return SyncFailure(io, end, result, target);
  // Never "synced" while edits that were waiting for upload are gone.
  if (repair.lost.empty()) {
    *io.out << "synced " << user_id << " from " << server << ": " << DescribeSync(result) << "\n";
  } else {
    *io.out << "sync of " << user_id << " from " << server << " done, but edits were lost: " << DescribeSync(result)
            << "\n";
  }
  *io.out << "local replica: " << data << ", " << HeldObjects(held) << (held < 0 ? " (see " + log + ")" : "") << "\n";
  // The sync itself is done and its summary printed, yet the command must not return kOk: a script
  // that reads only the exit code would take the lost edits for uploaded.
  if (!repair.lost.empty()) {
    return Fail(io, kLocalStore, "edits the damage of the local replica in " + data + " lost did not reach the server");
  }
  return kOk;
}

}  // namespace syncer::cli
