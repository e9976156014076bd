// `syncer sync --follow`: a host that stays running, as a desktop client
// does. After the first catch-up (catch_up.h) it
//  - holds the account's websocket, the server's push channel: it asks the
//    server where the socket is (the account's login record), opens it with
//    the account's token, and hands every message it carries to the account
//    bridge as the desktop host does (UpdateFromWebsocket), each as it comes;
//  - sends the window's presence through it as the socket opens, and hands
//    on what the window bridge sends (presence, transient sections);
//  - after a drop tells the bridge (WebsocketDisconnected), says so on
//    standard error, and connects again after 1, 2, 4 ... and at most 30
//    seconds (kRetryBackOff); once connected it catches up, with inbox
//    updates, what was written while it was away: first connected, then
//    caught up, so that nothing written in between is missed;
//  - lets the engine's loops run (uploads, checksums, bulk payloads, the
//    backlog);
//  - makes the `syncer call`s that reach it through its control socket
//    (control_socket.h) in its engine;
//  - prints one line per change applied, what and from where (Account::
//    ChangeSource), unless quiet.
// It ends on a stop signal (Io::stop_signals): the control socket closed
// once the call in progress is answered, a last upload of what waits (at
// most kStopUploadSeconds), the socket closed and the engine stopped in
// order; exit 0. Every call it answered is on disk by then, uploaded or
// not: what was not goes up with the next sync. It also ends when the
// server refuses the token, when a write to the replica fails, or when the
// first catch-up meets a failure that trying again cannot mend, with the
// exit codes of `sync`. A first catch-up that merely times out (a server
// out of reach) is said, and the follower goes on trying.
//
// Threads: Follow runs on the command's thread (the host's main thread),
// which waits for the stop and then stops the rest. A thread of the
// follower's runs the catch-ups and opens the socket; the websocket client's
// thread applies what the socket carries; the control socket's thread makes
// the calls; the engine reports on its own. Every one is joined, and the
// account closed, before Follow returns.
#ifndef TOOLS_SYNCER_FOLLOW_H_
#define TOOLS_SYNCER_FOLLOW_H_

#include <string>

#include "tools/syncer/account.h"
#include "tools/syncer/catch_up.h"
#include "tools/syncer/cli.h"

namespace syncer::cli {

// How long a stopping follower waits for the upload of what is dirty.
inline constexpr double kStopUploadSeconds = 5.0;

struct FollowOptions {
  SyncTarget target;
  std::string token;
  // No line per change.
  bool quiet = false;
};

// `account` is open with the target's server; Follow closes it. The exit
// code.
int Follow(const Io& io, Account* account, const FollowOptions& options);

}  // namespace syncer::cli

#endif  // TOOLS_SYNCER_FOLLOW_H_
