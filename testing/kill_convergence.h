// The killed-devices convergence run: devices of one account, each a process
// of its own hosting the engine over its own data folder
// (testing/kill_device.cc), against the reference sync server in a process
// of its own over its LevelDB store (testing/kill_server.cc), with every
// device and the server killed with SIGKILL at seeded moments and started
// again on the same folder.
//
// The driver (this run) owns every process it starts: it kills each by its
// pid and reaps it, and everything listens on 127.0.0.1 and ephemeral ports.
// The devices reach the server through a relay of the driver's
// (testing/loopback_relay.h), whose port stays while the server restarts on
// a new one, which it reports on its output.
//
// A seed draws the busy period: each step sends a device an edit (a message
// sent, edited or deleted; a section checked; a thread renamed, moved or
// deleted; a folder made or renamed), or every device that is up a move of
// one thread into folders of their own, or all into the same one, at about
// the same time, or an inbox update, or lets a little real time pass, while
// the server fails requests at random from the same seed; a few more devices
// join with empty folders along the way. At seeded
// steps a kill comes, aimed at a moment:
//   between calls       a device idle between two edits;
//   in a call           a device sent an edit, killed before it answered;
//   after an edit       a device frozen at its first, second or third write
//                       after an edit (the edit's save, the upload's claim,
//                       the reply);
//   upload unanswered   the server has stored an upload and holds its reply,
//                       or holds the upload on its way and stores it a few
//                       steps later (after the device sent it again, say);
//   upload applied      the reply is being applied: frozen at a seeded write;
//   update page         an inbox update's page is being applied;
//   checksum repair     a checksum reply (a challenge or a repair) is being
//                       applied;
//   bulk payload        a joining device's first sync, killed while its bulk
//                       payload is held, or frozen as it applies it;
//   start-up            a device frozen at a seeded write while it opens
//                       (recovering its log) or syncs at its start;
//   the server          plainly, or while it holds the reply to an upload it
//                       has stored.
// Each edit a device answered is acknowledged: the driver records it as it
// reads the answer, outside the device. An edit whose device was killed
// before it answered is in doubt: it may or may not have been made. So is a
// message's edit or deletion that its handler refused: it writes the message
// before the upkeep of its annotation, which fails when the message's thread
// is not stored yet. Any other refused edit must not have been made.
//
// Then the quiet period: the faults end, every process is up, and rounds of
// uploads, inbox updates and checksum passes run until every device holds
// what the server holds. What is checked:
//  - every device holds the same objects as the server, compared as the
//    in-process convergence run compares them (testing/replica_compare.h);
//  - no acknowledged edit is lost: each message sent is on the server
//    exactly once, in its thread and not deleted; each deletion holds; each
//    folder made is there once, in its parent; each field one device edits
//    holds its last acknowledged value (or a value in doubt that came after
//    it); a field several devices edit holds one of their values; an edit
//    in doubt is on the server at most once;
//  - a thread is placed in a folder once at most, and each placement of a
//    thread the run moves carries what its seeded placement carried besides
//    where it is (visibility, link data, created time, access level);
//  - every device start opened its account (no reopen failure, no wipe),
//    and no process died of anything but the driver's kills.
// A failed run prints its seed, how to replay it and its log of kills.
//
// Devices report how long each start took them to catch up: from the start
// of the process until it held every object at the version the server held
// when it started, with no bulk payload pending and what it held unsent
// uploaded.
//
// Threads: RunKillConvergence runs on its caller's thread and starts one
// thread of its own (the relay), joined before it returns; several runs may
// go at once on threads of their own. It ignores SIGPIPE for the process, as
// it writes to children that may have been killed.
#ifndef TESTING_KILL_CONVERGENCE_H_
#define TESTING_KILL_CONVERGENCE_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace syncer::testing {

struct KillOptions {
  uint64_t seed = 1;
  // Devices at the start, and devices that join with an empty folder during
  // the busy period.
  int devices = 3;
  int joining = 1;
  // Steps of the busy period, and kills among them (devices' and the
  // server's).
  int steps = 200;
  int kills = 20;
  // The chance that a request of the busy period gets a fault.
  double fault_probability = 0.1;
  // How many times faster than real time the devices' engine clock runs.
  int clock_scale = 20;
  // The two programs.
  std::string device_program;
  std::string server_program;
  // Where the run's folders go (a new folder under it); empty: the system's
  // temporary folder. A run that failed keeps its folder, with the log of
  // every process it started.
  std::string work_dir;
};

struct KillOutcome {
  // Empty when the run converged and lost nothing.
  std::vector<std::string> failures;
  // The acknowledged edits the server does not hold as they were
  // acknowledged, each described; also among the failures.
  std::vector<std::string> losses;
  int acknowledged = 0;  // edits a device answered as made
  int in_doubt = 0;      // edits whose device was killed before it answered
  int refused = 0;       // edits a device answered as failed or not made
  // The refused edits by kind of edit and answer ("move skip": nothing to
  // move; "text no absent": the handler failed, and the device did not hold
  // the message; "text no held": it did).
  std::map<std::string, int> refused_by_kind;
  int updates = 0;  // inbox updates asked for in the busy period
  int device_kills = 0;
  int server_kills = 0;
  // Kills by what they were aimed at.
  std::map<std::string, int> kills_by_aim;
  // Device starts that did not open the account, or a process that died
  // of something other than a kill.
  int reopen_failures = 0;
  int device_starts = 0;
  // Milliseconds from a device's start to its catching up, one per start
  // that caught up before it was killed.
  std::vector<int64_t> catch_up_ms;
  int quiet_rounds = 0;
  // What the run did to its processes, in order, for its replay.
  std::vector<std::string> events;
  // The run's folder, when it was kept.
  std::string kept;
  bool ok() const { return failures.empty(); }
};

KillOutcome RunKillConvergence(const KillOptions& options);

// What a failed run prints: its seed, how to replay it, each failure, and
// the run's log of kills and restarts.
std::string DescribeKillFailure(const KillOptions& options, const KillOutcome& outcome);

// The seeds a run covers: the one in SYNCER_KILL_SEED when it is set,
// otherwise `count` seeds from 1.
std::vector<uint64_t> KillSeeds(int count);

}  // namespace syncer::testing

#endif  // TESTING_KILL_CONVERGENCE_H_
