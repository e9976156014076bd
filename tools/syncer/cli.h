// The `syncer` program: a command-line host of the engine.
//
//   syncer sync --server URL --token-file FILE --data DIR [--user ID] [--timeout S]
//       signs in and runs the engine until the server has nothing more and
//       every local edit is uploaded; a progress line on a terminal, then a
//       summary. The user id is remembered in DIR for later runs. A failed
//       exchange with the server is named in words on standard error and
//       tried again after a growing delay, until the timeout; a certificate
//       that is not trusted and a redirect to another server end the sync at
//       once.
//   syncer sync ... --follow [--quiet]
//       the same, and then the engine keeps running (follow.h): it holds the
//       server's push channel, applies what comes through it at once (a
//       line per change applied, unless --quiet), connects again after a
//       drop, and lets `syncer call` reach its engine, until SIGINT or
//       SIGTERM.
//   syncer call --data DIR HANDLER [JSON]
//       one handler request (its message in protobuf's JSON form) through
//       the window bridge to the local replica in DIR; prints the response
//       as JSON (bytes of its strings that are no UTF-8 as U+FFFD, with a
//       line on standard error that says so). While a follower holds DIR,
//       the call is made in its engine (control_socket.h) and an edit goes
//       to the server at once; otherwise edits stay dirty until the next
//       sync.
//   syncer serve --data DIR [--port N]
//       the reference server alone, its store in DIR; the first start seeds
//       the demo workspace and writes a token file for each of two devices.
//       Runs until interrupted.
//   syncer demo [--keep]
//       the reference server in-process with a seeded workspace, two devices
//       of one account synced into two temporary folders, an edit on one
//       pushed to the other, which follows the server's websocket, a local
//       search; prints what happened.
//
// `syncer CMD --help` prints the command's usage. Each kind of bad input has
// its own exit code (ExitCode), and a message on standard error that says
// what was wrong.
//
// What the program makes is its user's only: Run sets the process's file
// mode mask to 077 while it runs (and restores it), so that the data
// folders, the store's files, the log and the token files are the owner's
// alone; an existing data folder that others may read is said on standard
// error.
//
// Threads: Run belongs to one thread at a time; the engine it starts runs
// threads of its own and joins them before Run returns.
#ifndef TOOLS_SYNCER_CLI_H_
#define TOOLS_SYNCER_CLI_H_

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace leveldb {
class Env;
}  // namespace leveldb

namespace syncer::cli {

enum ExitCode {
  kOk = 0,
  // The work itself failed: no sign-in, a sync that did not finish, a
  // handler that failed, a server that did not start.
  kFailed = 1,
  // A command or option the program does not know, or a missing value.
  kUsage = 2,
  kBadUrl = 3,
  kUnreadableTokenFile = 4,
  kBadDataFolder = 5,
  kUnknownHandler = 6,
  kBadJson = 7,
  // The data folder holds no account that was synced.
  kNoAccount = 8,
  // The server refused the token.
  kSignedOut = 9,
  // No reply from the server within the timeout: the connection was refused,
  // the name did not resolve, or nothing answered.
  kUnreachable = 10,
  // The server's certificate is not trusted.
  kUntrustedCertificate = 11,
  // The server redirects to another server (scheme, host or port).
  kRedirected = 12,
  // The local replica cannot be opened or written: a full disk, a folder
  // another process holds (another syncer on it). The message gives the
  // store's reason; the server is not to blame.
  kLocalStore = 13,
};

struct Io {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // Whether the progress line is drawn (standard error is a terminal).
  bool terminal = false;
  // `serve` calls it once the server listens and stops the server when it
  // returns. The program waits for SIGINT or SIGTERM there.
  std::function<void(const std::string& base_url)> serving;
  // `sync --follow` calls it once, as it starts: from then on SIGINT and
  // SIGTERM make the descriptor it returns readable, and the follower
  // stops. Unset, or -1: it stops only on a failure it cannot mend.
  std::function<int()> stop_signals;
  // Tests: the LevelDB Env that `sync` and `call` open the replica on
  // (LevelDB's own when null), which must outlive Run.
  leveldb::Env* store_env = nullptr;
};

// `args` without the program's name.
int Run(const std::vector<std::string>& args, const Io& io);

// The URL checks of --server: "http" or "https", "://", a host of letters,
// digits, '.', '-' (or a bracketed IPv6 address), an optional port 1..65535,
// an optional path without spaces, quotes or control characters. False with
// the reason.
bool ValidServerUrl(const std::string& url, std::string* reason);

}  // namespace syncer::cli

#endif  // TOOLS_SYNCER_CLI_H_
