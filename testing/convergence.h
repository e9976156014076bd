// The convergence run: several devices of one account, each a real
// syncer::Application over a database in a folder of its own, against the
// reference sync server (testing/reference_server), in one process.
//
// A seed draws everything: each step picks a device and what it does (a
// handler call that sends, edits or deletes a message, checks a section off,
// renames a thread or a folder, moves a thread to another folder, deletes a
// thread; every open device moving one thread into folders of their own, or
// all into the same one, one call after the other; an inbox update; a
// restart, which destroys the application and the database and opens them
// again on the same folder; or a step of the test clock), while the
// server's fault plan fails, drops and delays requests at random from the
// same seed. Then comes the quiet period: no more faults,
// every device open, the clock stepped until nothing is left to upload, and
// inbox updates until each replica holds what the server holds, with passes
// of the checksum exchange for a replica that the updates leave apart (an
// update that reaches a device while its own edit of the object is in flight
// is passed by, and the older reply to that edit lands after it).
//
// What is checked then:
//  - every device holds the same objects as the server, compared by their
//    server-side content: the fields a client keeps for itself (numbered 200
//    and up), the dirty and pending lists and the temporary id and merged
//    state are left out of both sides;
//  - no acknowledged edit is lost: each message sent (a handler call that
//    returned true) is on the server exactly once and not deleted, each
//    message or thread deleted is deleted there, and each field that only
//    one device edits (a title, a message text, a section's check mark, the
//    folder a thread is placed in) holds that device's last acknowledged
//    value; a field several devices edit holds one of their acknowledged
//    values, or its seeded value when no edit of it was acknowledged (a
//    thread moved by several devices is in one folder at least, each one
//    that a device asked for);
//  - a thread is placed in a folder once at most, on the server and on every
//    device, and each placement of a thread the run moves carries what its
//    seeded placement carried besides where it is (visibility, link data,
//    created time, access level).
//
// Threads: RunConvergence runs on the caller's thread, which is the only one
// that calls the handlers and moves the clock; each application's loops run
// on threads of their own, and the server answers on its own. Waits on the
// loops end at deadlines of real time. The run installs a test clock
// (testing/manual_clock.h) for its duration: nothing else may hold one.
#ifndef TESTING_CONVERGENCE_H_
#define TESTING_CONVERGENCE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace syncer::testing {

struct ConvergenceOptions {
  uint64_t seed = 1;
  int devices = 3;
  // Steps before the quiet period.
  int steps = 200;
  // The chance that a request of the busy period gets a fault.
  double fault_probability = 0.25;
  // Objects in one page of the server's changes: small, so that updates
  // come in several pages.
  int page_size = 25;
};

struct ConvergenceOutcome {
  // Empty when the run converged and lost nothing.
  std::vector<std::string> failures;
  int acknowledged = 0;  // handler calls that returned true
  int refused = 0;       // handler calls that returned false
  int restarts = 0;
  int updates = 0;       // inbox updates asked for in the busy period
  int64_t faults = 0;    // faults the server dealt
  int quiet_rounds = 0;  // rounds of the quiet period until convergence
  bool ok() const { return failures.empty(); }
};

ConvergenceOutcome RunConvergence(const ConvergenceOptions& options);

// What a failed run prints: its seed, how to replay it, and each failure.
std::string DescribeFailure(const ConvergenceOptions& options, const ConvergenceOutcome& outcome);

// The seeds a run covers: the one in SYNCER_CONVERGENCE_SEED when it is set,
// otherwise `count` seeds from 1.
std::vector<uint64_t> ConvergenceSeeds(int count);

}  // namespace syncer::testing

#endif  // TESTING_CONVERGENCE_H_
