// A replica caught up with its server: inbox updates asked for until the
// server has nothing more, every announced bulk payload applied and every
// local edit uploaded, with the server's failures retried after a growing
// delay and told on standard error. `sync` is one catch-up; `demo` runs one
// per device. And the words of its summary line.
//
// Threads: SyncUntilIdle runs on the command's thread; it starts the
// account's loops, which run on the engine's threads until the account is
// closed.
#ifndef TOOLS_SYNCER_CATCH_UP_H_
#define TOOLS_SYNCER_CATCH_UP_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "syncer/app/loops/backoff.h"
#include "tools/syncer/account.h"
#include "tools/syncer/cli.h"
#include "tools/syncer/problems.h"

namespace syncer::cli {

// After a failed inbox update, the next waits 1, 2, 4 ... and at most 30
// seconds; a success starts over. The engine's loops keep their own.
inline constexpr BackOff::Options kRetryBackOff = {1.0, 2.0, 30.0};

struct SyncResult {
  AccountCounters counters;
  size_t bulk_payloads = 0;
  double seconds = 0;
  // The last failure of the server's, while it has not been followed by a
  // success; empty otherwise.
  Problem problem;
  // The store's words for the write that failed (kLocalStore).
  std::string store_failure;
  // The store's words for a read that failed (kLocalStore): the edits
  // waiting for upload may be among what it could not read, so the sync
  // cannot say that it is done.
  std::string store_read_failure;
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
  // A write to the local replica failed (a full disk), or a read of it
  // (damage, a disk that refuses): said at once, as the server did its part
  // and trying again would only fetch the same again.
  kLocalStore,
  // The account was interrupted (Account::Interrupt): the host is stopping.
  kStopped,
};

// What a sync was asked to do, for the words of its end.
struct SyncTarget {
  std::string server;
  std::string token_file;
  std::string data;
  std::string user_id;
  int64_t timeout_seconds = 0;
};

// Runs the engine until an inbox update brings nothing, no announced bulk
// payload waits and nothing is left to upload, or until `timeout_seconds` on
// the engine clock have passed, or until the account is interrupted. A failed update is tried again after the
// back-off; what failed is printed once for each new kind of failure and
// stays on the progress line while the program tries again.
SyncEnd SyncUntilIdle(Account* account, const Io& io, const std::string& label, const std::string& server,
                      int64_t timeout_seconds, SyncResult* result);

// A catch-up that did not end in kDone, told on standard error (one that
// timed out with its summary on standard output first); its exit code.
int SyncFailure(const Io& io, SyncEnd end, const SyncResult& result, const SyncTarget& target);

// "1 upload", "2 uploads".
std::string Count(int64_t n, const std::string& noun);

// The objects a replica holds (Account::CountObjects), for a summary line. A
// count that could not be read (-1) is said in words: a negative number would
// pass for a count.
std::string HeldObjects(int64_t count);

// What a catch-up did: objects, rows, updates, bulk payloads, uploads, time.
std::string DescribeSync(const SyncResult& result);

}  // namespace syncer::cli

#endif  // TOOLS_SYNCER_CATCH_UP_H_
