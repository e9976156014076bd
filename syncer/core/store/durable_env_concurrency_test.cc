// Syncs made from several threads at once, each after writes of its own, as
// handler calls make them on the host's pool: the calls that come while one
// sync runs share the next, and each must still cover its caller's writes.
// A power cut at disk events spread over the run, then what survived.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "syncer/core/store/db.h"
#include "testing/fault_env.h"
#include "testing/test_database.h"

namespace syncer::db {
namespace {

using syncer::testing::FaultEnv;
using syncer::testing::NewTestPath;

TEST(DurableEnvConcurrencyTest, EveryCallersSyncCoversItsOwnWritesWhenSyncsAreShared) {
  constexpr int kThreads = 4;
  constexpr int kWrites = 12;
  FaultEnv env;
  const std::string path = NewTestPath();
  Options options;
  options.set_create_if_missing(true);
  options.set_env(&env);
  // Cuts spread over a run of about kThreads * kWrites syncs, and one after
  // it.
  for (int cut = 0; cut <= kThreads * kWrites + 8; cut += 5) {
    SCOPED_TRACE("power cut at disk event " + std::to_string(cut));
    DestroyDB(path, options);
    DB* opened = nullptr;
    ASSERT_TRUE(DB::Open(options, path, &opened, DB::kLevelDB).ok());
    std::unique_ptr<DB> db(opened);
    env.CutPowerAfter(cut);
    std::mutex mutex;
    std::vector<std::string> answered;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kWrites; ++i) {
          const std::string key = "edit/" + std::to_string(t) + "/" + std::to_string(i);
          if (!db->Put(WriteOptions(), key, key).ok() || !db->Sync().ok() || env.power_cut()) continue;
          std::lock_guard<std::mutex> hold(mutex);
          answered.push_back(key);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    env.CutPower();
    db.reset();
    ASSERT_TRUE(env.RestoreAfterPowerCut().ok());

    ASSERT_TRUE(DB::Open(options, path, &opened, DB::kLevelDB).ok());
    db.reset(opened);
    std::string value;
    for (const std::string& key : answered) {
      EXPECT_TRUE(db->Get(ReadOptions(), key, &value).ok()) << key << " was answered and is lost";
    }
  }
  DestroyDB(path, options);
  std::filesystem::remove_all(path);
}

// A sync that runs while another thread's commit is still on its way into
// the log (the bulk download loop syncs one payload while it writes the
// next) cannot cover that commit: the commit's own sync, after it returned,
// must still reach the disk, and not take itself for covered by the sync
// that came before its bytes did.
TEST(DurableEnvConcurrencyTest, ASyncThatBeganWhileACommitWasInItsLogWriteDoesNotCoverIt) {
  FaultEnv env;
  const std::string path = NewTestPath();
  Options options;
  options.set_create_if_missing(true);
  options.set_env(&env);
  DB* opened = nullptr;
  ASSERT_TRUE(DB::Open(options, path, &opened, DB::kLevelDB).ok());
  std::unique_ptr<DB> db(opened);
  ASSERT_TRUE(db->Put(WriteOptions(), "before", "1").ok());
  ASSERT_TRUE(db->Sync().ok());

  // The commit is held with its record appended to the log, before the
  // flush that puts it in the file.
  env.set_hold_log_flushes(true);
  bool written = false;
  std::thread writer([&] { written = db->Put(WriteOptions(), "held", "2").ok(); });
  ASSERT_TRUE(env.AwaitHeldLogFlush());
  // Another caller's sync, while the commit is held in its log write.
  EXPECT_TRUE(db->Sync().ok());
  env.set_hold_log_flushes(false);
  writer.join();
  ASSERT_TRUE(written);
  // The commit's own sync, as a caller makes it once its write returned.
  ASSERT_TRUE(db->Sync().ok());

  env.CutPower();
  db.reset();
  ASSERT_TRUE(env.RestoreAfterPowerCut().ok());
  ASSERT_TRUE(DB::Open(options, path, &opened, DB::kLevelDB).ok());
  db.reset(opened);
  std::string value;
  EXPECT_TRUE(db->Get(ReadOptions(), "before", &value).ok());
  EXPECT_TRUE(db->Get(ReadOptions(), "held", &value).ok()) << "a commit synced after it returned is lost";
  db.reset();
  DestroyDB(path, options);
  std::filesystem::remove_all(path);
}

}  // namespace
}  // namespace syncer::db
