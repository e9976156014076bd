// A deterministic sequence of store writes for the killed-writer tests, and
// the check of a database reopened after its writer was killed partway
// through it.
//
// The sequence, drawn from a seed, mixes the roads into the store: server
// payloads applied as the sync engine applies a fetched update (several
// threads and messages, with a checkpoint), local edits saved as a handler
// saves them (threads and messages with dirty lists), and the claims of the
// dirty objects for an upload (whose reply never comes). Every value a batch
// writes is its own (titles and texts name the batch), so a stored object
// tells which batch wrote it. The workload also keeps, in memory, what the
// store must hold after each batch, by the store's rules: a server copy
// replaces a stored one only while that carries no local edit (no dirty or
// pending list), a local edit always replaces it, and a claim moves every
// dirty list to the pending list.
//
// Nothing here is thread-safe; each process runs its own copy.
#ifndef TESTING_CRASH_WORKLOAD_H_
#define TESTING_CRASH_WORKLOAD_H_

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "syncer.pb.h"
#include "syncer/core/database/database.h"
#include "testing/crash_child.h"

namespace syncer::testing {

// The account and server the writer and the checker open.
inline constexpr char kCrashUserId[] = "abcAEAcrash";
inline constexpr char kCrashServer[] = "https://api.workspace.example";

struct CrashBatch {
  enum Kind {
    kPayload,    // server copies applied as a fetched update
    kLocalEdit,  // objects saved as a handler saves them
    kClaim,      // the dirty objects claimed for an upload
  };
  int number = 0;  // from 1
  Kind kind = kPayload;
  // The objects in the order they are written; no id twice. None for a
  // claim.
  std::vector<std::shared_ptr<google::protobuf::Message>> objects;
  // A claim finds objects with local edits to send.
  bool claims = false;
  // The payload's update checkpoint; 0 for a local edit (and for a payload
  // sent without one).
  int64_t checkpoint = 0;
};

class CrashWorkload {
 public:
  explicit CrashWorkload(uint64_t seed);
  CrashWorkload(const CrashWorkload&) = delete;
  CrashWorkload& operator=(const CrashWorkload&) = delete;

  // Draws the next batch and applies it to expected().
  const CrashBatch& Next();
  // Writes the batch through the database's public surface; true when the
  // write reported success (for a claim: claimed exactly when there was
  // something to claim).
  static bool Write(Database* database, const CrashBatch& batch);

  // What the store must hold, by id, after the batches drawn so far.
  const std::map<std::string, std::shared_ptr<google::protobuf::Message>>& expected() const { return expected_; }
  // The update checkpoint of the last payload drawn (0 before the first).
  int64_t checkpoint() const { return checkpoint_; }

 private:
  std::shared_ptr<google::protobuf::Message> ServerObject(const std::string& id, int number, int index);
  std::shared_ptr<google::protobuf::Message> LocalEdit(const std::string& id, int number, int index);

  std::mt19937_64 random_;
  CrashBatch batch_;
  int64_t sequence_ = 0;
  int64_t checkpoint_ = 0;
  std::map<std::string, std::shared_ptr<google::protobuf::Message>> expected_;
};

// What a reopened database holds against the workload of `seed` after
// `acknowledged` batches whose writes reported success, the next one possibly
// in flight when the writer died.
struct CrashReport {
  // Objects at neither the value the acknowledged batches left nor the one
  // the batch in flight gives (missing ones included): a lost write.
  int lost = 0;
  // Objects stored that no batch wrote.
  int unexpected = 0;
  // The local edit or claim in flight stored in part: each is one commit.
  bool half_written = false;
  // The payload in flight stored in part. Payloads are committed object by
  // object, so this is allowed as long as the checkpoint stays behind.
  bool partial_payload = false;
  // The update checkpoint is neither the last acknowledged payload's nor that
  // of a payload in flight stored whole.
  bool checkpoint_wrong = false;
  bool open_failed = false;
  // The start-up load, run after the other checks, failed or did not load
  // exactly the threads stored.
  bool startup_failed = false;
  // Lines of the index, dirty-marker and checksum checks.
  std::vector<std::string> index_differences;
  std::vector<std::string> dirty_differences;
  std::vector<std::string> checksum_differences;
  // A line for each finding, for the failure message.
  std::vector<std::string> details;

  // No loss and nothing inconsistent (a partial payload is allowed).
  bool ok() const {
    return lost == 0 && unexpected == 0 && !half_written && !checkpoint_wrong && !open_failed && !startup_failed &&
           index_differences.empty() && dirty_differences.empty() && checksum_differences.empty();
  }
};

// Opens the database in `data_folder` and checks it.
CrashReport CheckCrashedDatabase(const std::string& data_folder, uint64_t seed, int acknowledged);

// One run of the killed-writer loop: the writer program `writer`
// (testing/crash_writer.cc) writes the seed's `batches` batches into a fresh
// data folder and is killed once it has acknowledged `kill_after` of them
// (the whole workload runs when it is `batches`); then the folder is checked
// and removed. Each wait on the writer gives up after `deadline_ms`.
struct CrashTrial {
  int kill_after = 0;
  WriterRun run;
  CrashReport report;
};
CrashTrial RunCrashTrial(const std::string& writer, uint64_t seed, int batches, int kill_after, int deadline_ms);
// The kill point the seed gives: 0 to `batches`, evenly.
int CrashKillPoint(uint64_t seed, int batches);

}  // namespace syncer::testing

#endif  // TESTING_CRASH_WORKLOAD_H_
