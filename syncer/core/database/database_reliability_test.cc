// What a writer of server payloads, local edits and upload claims killed
// with SIGKILL leaves behind: every batch whose write returned true is there
// whole after the reopen, a local edit or claim in flight is there wholly or
// not at all, a payload in flight leaves the checkpoint
// behind unless it is stored whole, the index entries, dirty markers and
// checksum records agree with the objects, and the start-up load finds every
// stored thread.
//
// The writer is a second process (testing/crash_writer.cc); the kill point is
// drawn from the seed as a count of acknowledged batches, so no clock decides
// an outcome. Where between two reports the kill lands is up to the
// scheduler, and every place it can land must pass.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <leveldb/write_batch.h>

#include "syncer.pb.h"
#include "syncer/core/database/database.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/db.h"
#include "syncer/core/store/keys.h"
#include "testing/crash_child.h"
#include "testing/crash_workload.h"
#include "testing/test_database.h"

namespace syncer {
namespace {

using testing::CheckCrashedDatabase;
using testing::CrashBatch;
using testing::CrashReport;
using testing::CrashTrial;
using testing::CrashWorkload;

constexpr int kBatches = 40;
// A wait on the writer; long, for sanitizer builds on a busy machine. Only a
// writer that hangs reaches it.
constexpr int kDeadlineMs = 60000;

std::string Details(const CrashReport& report) {
  std::string text;
  for (const std::string& line : report.details) text += "\n  " + line;
  return text;
}

// SYNCER_CRASH_SEED=<n> runs that seed alone; SYNCER_CRASH_RUNS=<n> runs
// seeds 1 to n (200 when unset).
TEST(DatabaseReliabilityTest, NothingAcknowledgedIsLostWhereverTheWriterIsKilled) {
  std::vector<uint64_t> seeds;
  if (const char* seed = std::getenv("SYNCER_CRASH_SEED")) {
    seeds.push_back(std::strtoull(seed, nullptr, 10));
  } else {
    const char* runs = std::getenv("SYNCER_CRASH_RUNS");
    const uint64_t count = runs ? std::strtoull(runs, nullptr, 10) : 200;
    for (uint64_t seed = 1; seed <= count; ++seed) seeds.push_back(seed);
  }
  int killed = 0;
  int partial_payloads = 0;
  for (uint64_t seed : seeds) {
    const CrashTrial trial = testing::RunCrashTrial(SYNCER_CRASH_WRITER, seed, kBatches,
                                                    testing::CrashKillPoint(seed, kBatches), kDeadlineMs);
    const std::string rerun = "seed " + std::to_string(seed) +
                              " (rerun with SYNCER_CRASH_SEED=" + std::to_string(seed) + "), killed after " +
                              std::to_string(trial.kill_after) + " acknowledged batches";
    ASSERT_TRUE(trial.run.error.empty()) << rerun << ": " << trial.run.error;
    ASSERT_GE(trial.run.acknowledged, trial.kill_after) << rerun;
    EXPECT_TRUE(trial.report.ok()) << rerun << ", " << trial.run.acknowledged
                                   << " acknowledged:" << Details(trial.report);
    if (!trial.run.finished) ++killed;
    if (trial.report.partial_payload) ++partial_payloads;
  }
  std::cout << seeds.size() << " runs, " << killed << " killed before the last batch, " << partial_payloads
            << " with a payload in flight stored in part" << std::endl;
}

// The check finds what a lost or torn write leaves. Each case has the writer
// write the first batches of a seed's workload to the end, then damages the
// store as a faulty write path would, or writes part of the next batch, and
// the check must tell.
class WrittenStore {
 public:
  explicit WrittenStore(int batches) {
    std::filesystem::create_directories(data_);
    run_ = testing::RunAndKillWriter(SYNCER_CRASH_WRITER, data_, kSeed, batches, batches, kDeadlineMs, std::string());
  }
  WrittenStore(const WrittenStore&) = delete;
  WrittenStore& operator=(const WrittenStore&) = delete;
  ~WrittenStore() {
    std::error_code ignored;
    std::filesystem::remove_all(data_, ignored);
  }

  const testing::WriterRun& run() const { return run_; }

  // Runs `damage` on the open database, closes it, and checks it as if the
  // writer had been killed after `acknowledged` batches.
  CrashReport CheckAfter(int acknowledged, const std::function<void(Database*)>& damage) {
    {
      Database database;
      EXPECT_TRUE(
          database.Open(testing::kCrashUserId, data_, testing::kCrashServer, false, false, false, nullptr, nullptr));
      if (database.storage()) damage(&database);
    }
    return CheckCrashedDatabase(data_, kSeed, acknowledged);
  }

  static constexpr uint64_t kSeed = 7;

 private:
  const std::string data_ = testing::NewTestPath();
  testing::WriterRun run_;
};

void DeleteFirst(Database* database, const std::string& prefix) {
  db::DB* db = database->storage()->db();
  std::string key;
  {
    db::SnapshotScan scan(db);
    scan.Seek(prefix);
    ASSERT_TRUE(scan.Valid()) << "nothing under " << prefix;
    key = scan.key().ToString();
  }
  leveldb::WriteBatch batch;
  batch.Delete(key);
  ASSERT_TRUE(db->Write(db::WriteOptions(), &batch).ok());
}

// The first batch after `after` of the seed's workload that is a local edit
// (or a payload) whose first object and at least one other are stored by it
// (a payload's object may lose to a local edit).
int FindBatch(CrashBatch::Kind kind, int after) {
  CrashWorkload workload(WrittenStore::kSeed);
  for (;;) {
    const CrashBatch& batch = workload.Next();
    std::vector<bool> stored;
    for (const auto& object : batch.objects) {
      bool found = false;
      for (const auto& [id, expected] : workload.expected()) found = found || expected == object;
      stored.push_back(found);
    }
    if (batch.number > after && batch.kind == kind && stored.size() >= 2 && stored[0] &&
        std::count(stored.begin(), stored.end(), true) >= 2) {
      return batch.number;
    }
  }
}

// Batch `number` of the seed's workload, with only `keep` of its objects
// (all when 0) and, for a payload, with or without its checkpoint, written
// through the database as the writer writes it.
void WritePart(Database* database, int number, size_t keep, bool with_checkpoint) {
  CrashWorkload workload(WrittenStore::kSeed);
  CrashBatch batch;
  for (int k = 0; k < number; ++k) batch = workload.Next();
  if (keep > 0) batch.objects.resize(keep);
  if (!with_checkpoint) batch.checkpoint = 0;
  ASSERT_TRUE(CrashWorkload::Write(database, batch));
}

TEST(CrashCheckTest, NamesEveryDamage) {
  struct Case {
    const char* name;
    std::function<void(Database*)> damage;
    std::function<bool(const CrashReport&)> found;
  };
  const std::vector<Case> cases = {
      {"an acknowledged object lost", [](Database* d) { DeleteFirst(d, kObjectPrefix); },
       [](const CrashReport& r) { return r.lost > 0; }},
      {"an index entry lost", [](Database* d) { DeleteFirst(d, kIndexPrefix); },
       [](const CrashReport& r) { return !r.index_differences.empty(); }},
      {"a dirty marker lost", [](Database* d) { DeleteFirst(d, DirtyKey(std::string())); },
       [](const CrashReport& r) { return !r.dirty_differences.empty(); }},
      {"a checksum record lost", [](Database* d) { DeleteFirst(d, kObjectChecksumPrefix); },
       [](const CrashReport& r) { return !r.checksum_differences.empty(); }},
      {"the checkpoint moved past the data",
       [](Database* d) { ASSERT_TRUE(d->preferences()->Set("update_checkpoint_usec", "99999999")); },
       [](const CrashReport& r) { return r.checkpoint_wrong; }},
      {"an object no batch wrote",
       [](Database* d) {
         Thread thread;
         thread.set_id("abcAAz00001");
         thread.set_root_id(thread.id());
         thread.add_dirty(Thread::kTitleFieldNumber);
         Changes changes(Changes::LOCAL);
         ASSERT_TRUE(d->SaveObject(&thread, &changes));
       },
       [](const CrashReport& r) { return r.unexpected > 0; }},
  };
  WrittenStore written(kBatches);
  ASSERT_TRUE(written.run().error.empty()) << written.run().error;
  ASSERT_TRUE(written.run().finished);
  ASSERT_EQ(written.run().acknowledged, kBatches);
  const CrashReport clean = written.CheckAfter(kBatches, [](Database*) {});
  EXPECT_TRUE(clean.ok()) << Details(clean);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WrittenStore store(kBatches);
    ASSERT_TRUE(store.run().error.empty()) << store.run().error;
    const CrashReport report = store.CheckAfter(kBatches, c.damage);
    EXPECT_FALSE(report.ok());
    EXPECT_TRUE(c.found(report)) << Details(report);
  }
}

// The batch in flight: a local edit is one commit, so part of one is a torn
// write; a payload goes object by object, so part of one is allowed while the
// checkpoint stays behind.
TEST(CrashCheckTest, TellsABatchInFlightStoredInPartFromOneStoredWhole) {
  const int local = FindBatch(CrashBatch::kLocalEdit, 1);
  const int payload = FindBatch(CrashBatch::kPayload, 1);
  struct Case {
    const char* name;
    int number;
    size_t keep;  // of the batch's objects; 0 for all
    bool with_checkpoint;
    bool ok, half_written, partial_payload, checkpoint_wrong;
  };
  const Case cases[] = {
      {"a whole local edit", local, 0, false, true, false, false, false},
      {"part of a local edit", local, 1, false, false, true, false, false},
      {"a whole payload", payload, 0, true, true, false, false, false},
      {"a whole payload before its checkpoint", payload, 0, false, true, false, false, false},
      {"part of a payload before its checkpoint", payload, 1, false, true, false, true, false},
      {"part of a payload with its checkpoint", payload, 1, true, false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WrittenStore store(c.number - 1);
    ASSERT_TRUE(store.run().error.empty()) << store.run().error;
    const CrashReport report =
        store.CheckAfter(c.number - 1, [&](Database* d) { WritePart(d, c.number, c.keep, c.with_checkpoint); });
    EXPECT_EQ(report.ok(), c.ok) << Details(report);
    EXPECT_EQ(report.half_written, c.half_written) << Details(report);
    EXPECT_EQ(report.partial_payload, c.partial_payload) << Details(report);
    EXPECT_EQ(report.checkpoint_wrong, c.checkpoint_wrong) << Details(report);
  }
}

}  // namespace
}  // namespace syncer
