#include "tools/syncer/catch_up.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iomanip>
#include <ostream>
#include <sstream>

#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/time.h"
#include "tools/syncer/progress.h"

namespace syncer::cli {
namespace {

namespace fs = std::filesystem;

}  // namespace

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
  const std::string read_failure = account->StoreFailure();
  auto write_failed = [&] {
    if (account->LastWriteFailure(&result->store_failure) != write_failures) return true;
    // A read the store refused: what waits for upload may be what it could
    // not read, and the sync must not end as done.
    const std::string failure = account->StoreFailure();
    if (failure.empty() || failure == read_failure) return false;
    result->store_read_failure = failure;
    return true;
  };
  while (timestamp() < deadline) {
    if (account->interrupted()) {
      end = SyncEnd::kStopped;
      break;
    }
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
    if (cut) {
      if (account->interrupted()) end = SyncEnd::kStopped;
      break;
    }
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

int SyncFailure(const Io& io, SyncEnd end, const SyncResult& result, const SyncTarget& target) {
  const std::string log = (fs::path(target.data) / "syncer.log").string();
  switch (end) {
    case SyncEnd::kSignedOut:
      return Fail(io, kSignedOut, "the server refused the token in " + target.token_file);
    case SyncEnd::kUntrusted:
      return Fail(io, kUntrustedCertificate,
                  "the certificate of " + target.server + " is not trusted: " + result.problem.detail +
                      ". A server behind a private certificate authority is trusted once that authority is in the "
                      "system's certificate store");
    case SyncEnd::kRedirected:
      return Fail(io, kRedirected, target.server + ": " + result.problem.words);
    case SyncEnd::kLocalStore:
      if (!result.store_read_failure.empty()) {
        return Fail(io, kLocalStore, CannotRead(target.data, result.store_read_failure));
      }
      return Fail(io, kLocalStore, CannotWrite(target.data, result.store_failure));
    case SyncEnd::kUnreachable:
      return Fail(io, kUnreachable,
                  "cannot reach " + target.server + " within " + std::to_string(target.timeout_seconds) + " s: " +
                      (result.problem.words.empty() ? "no reply" : result.problem.words) + " (see " + log + ")");
    case SyncEnd::kTimedOut:
      *io.out << "sync of " << target.user_id << " not finished after " << target.timeout_seconds
              << " s: " << DescribeSync(result) << "\n";
      return Fail(io, kFailed,
                  "the sync did not finish" + (result.problem.words.empty() ? "" : ": " + result.problem.words) +
                      " (see " + log + ")");
    case SyncEnd::kStopped:
      return Fail(io, kFailed, "the sync was stopped");
    case SyncEnd::kDone:
      break;
  }
  return kOk;
}

std::string Count(int64_t n, const std::string& noun) { return std::to_string(n) + " " + noun + (n == 1 ? "" : "s"); }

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

}  // namespace syncer::cli
