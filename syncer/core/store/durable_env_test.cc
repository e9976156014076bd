#include "syncer/core/store/durable_env.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "syncer/core/store/db.h"
#include "testing/fault_env.h"
#include "testing/test_database.h"

namespace syncer::db {
namespace {

using syncer::testing::FaultEnv;
using syncer::testing::NewTestPath;
using ::testing::ElementsAreArray;

std::string BaseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// A record appended as LevelDB's log writer appends one: then flushed.
void AppendRecord(leveldb::WritableFile* log) {
  EXPECT_TRUE(log->Append("record").ok());
  EXPECT_TRUE(log->Flush().ok());
}

// LevelDB's Env with every sync, close, rename, folder sync and sync of a
// file's data by name recorded, in order, by file name; a folder sync fails
// while `fail_folder_syncs` is set, a sync by name while `fail_data_syncs`
// is.
class RecordingEnv : public leveldb::EnvWrapper, public DiskSync {
 public:
  RecordingEnv() : leveldb::EnvWrapper(leveldb::Env::Default()) {}

  leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** result) override {
    leveldb::Status status = target()->NewWritableFile(name, result);
    if (status.ok()) *result = new File(this, BaseName(name), *result);
    return status;
  }
  leveldb::Status RenameFile(const std::string& from, const std::string& to) override {
    Record("rename " + BaseName(from) + " " + BaseName(to));
    return target()->RenameFile(from, to);
  }
  leveldb::Status SyncFolder(const std::string& folder) override {
    Record("folder sync " + BaseName(folder));
    return fail_folder_syncs ? leveldb::Status::IOError(folder, "refused") : leveldb::Status::OK();
  }
  leveldb::Status SyncFile(const std::string& path) override {
    Record("data sync " + BaseName(path));
    return fail_data_syncs ? leveldb::Status::IOError(path, "refused") : leveldb::Status::OK();
  }

  std::vector<std::string> TakeEvents() {
    std::lock_guard<std::mutex> hold(mutex_);
    return std::move(events_);
  }

  bool fail_folder_syncs = false;
  bool fail_data_syncs = false;

 private:
  class File : public leveldb::WritableFile {
   public:
    File(RecordingEnv* env, std::string name, leveldb::WritableFile* target)
        : env_(env), name_(std::move(name)), target_(target) {}
    leveldb::Status Append(const leveldb::Slice& data) override { return target_->Append(data); }
    leveldb::Status Flush() override { return target_->Flush(); }
    leveldb::Status Sync() override {
      env_->Record("sync " + name_);
      return target_->Sync();
    }
    leveldb::Status Close() override {
      env_->Record("close " + name_);
      return target_->Close();
    }

   private:
    RecordingEnv* const env_;
    const std::string name_;
    const std::unique_ptr<leveldb::WritableFile> target_;
  };

  void Record(const std::string& event) {
    std::lock_guard<std::mutex> hold(mutex_);
    events_.push_back(event);
  }

  std::mutex mutex_;
  std::vector<std::string> events_;
};

class DurableEnvTest : public ::testing::Test {
 protected:
  DurableEnvTest() : folder_(NewTestPath()), durable_(&recording_) { std::filesystem::create_directories(folder_); }
  ~DurableEnvTest() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::unique_ptr<leveldb::WritableFile> Make(const std::string& name) {
    leveldb::WritableFile* file = nullptr;
    EXPECT_TRUE(durable_.NewWritableFile(folder_ + "/" + name, &file).ok());
    return std::unique_ptr<leveldb::WritableFile>(file);
  }

  const std::string folder_;
  RecordingEnv recording_;
  DurableEnv durable_;
};

// What DurableEnv adds to LevelDB's own calls, file by file: the syncs that
// make what is durable a prefix of what was committed.
TEST_F(DurableEnvTest, ALogIsDurableBeforeItIsClosedAndItsNameBeforeItsRecords) {
  const std::string folder = BaseName(folder_);
  struct Case {
    std::string name;
    std::function<void()> run;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"a new log's first sync syncs its folder first, later ones do not",
       [&] {
         auto log = Make("000003.log");
         AppendRecord(log.get());
         log->Sync();
         AppendRecord(log.get());
         log->Sync();
         log->Close();
       },
       {"folder sync " + folder, "sync 000003.log", "sync 000003.log", "sync 000003.log", "close 000003.log"}},
      {"a log closed unsynced, as LevelDB leaves one when its memtable fills, is synced first",
       [&] {
         auto log = Make("000004.log");
         AppendRecord(log.get());
         log->Close();
       },
       {"folder sync " + folder, "sync 000004.log", "close 000004.log"}},
      {"a log deleted unclosed, as LevelDB leaves its last one, is synced and closed",
       [&] {
         auto log = Make("000005.log");
         AppendRecord(log.get());
       },
       {"folder sync " + folder, "sync 000005.log", "close 000005.log"}},
      {"a table and a manifest are LevelDB's to sync",
       [&] {
         auto table = Make("000006.ldb");
         table->Append("block");
         table->Close();
         auto manifest = Make("MANIFEST-000007");
         manifest->Append("edit");
         manifest->Sync();
         manifest->Close();
       },
       {"close 000006.ldb", "sync MANIFEST-000007", "close MANIFEST-000007"}},
      {"a rename is followed by a sync of the folder it went to",
       [&] {
         Make("000008.dbtmp")->Close();
         EXPECT_TRUE(durable_.RenameFile(folder_ + "/000008.dbtmp", folder_ + "/CURRENT").ok());
       },
       {"close 000008.dbtmp", "rename 000008.dbtmp CURRENT", "folder sync " + folder}},
      {"SyncLogs syncs an open log's data by its name, beside its file, naming a new log first, "
       "and nothing when nothing was appended since",
       [&] {
         auto log = Make("000009.log");
         AppendRecord(log.get());
         EXPECT_TRUE(durable_.SyncLogs().ok());
         AppendRecord(log.get());
         EXPECT_TRUE(durable_.SyncLogs().ok());
         EXPECT_TRUE(durable_.SyncLogs().ok());
         log->Close();
         // No log is open: nothing to sync.
         EXPECT_TRUE(durable_.SyncLogs().ok());
       },
       {"folder sync " + folder, "data sync 000009.log", "data sync 000009.log", "sync 000009.log",
        "close 000009.log"}},
      {"SyncLogs syncs both logs while LevelDB has two open, the one it is closing and the next",
       [&] {
         auto closing = Make("000010.log");
         AppendRecord(closing.get());
         auto next = Make("000011.log");
         AppendRecord(next.get());
         EXPECT_TRUE(durable_.SyncLogs().ok());
         closing->Close();
         next->Close();
       },
       {"folder sync " + folder, "data sync 000010.log", "folder sync " + folder, "data sync 000011.log",
        "sync 000010.log", "close 000010.log", "sync 000011.log", "close 000011.log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
    EXPECT_THAT(recording_.TakeEvents(), ElementsAreArray(c.events));
  }
}

TEST_F(DurableEnvTest, AFolderThatCannotBeSyncedFailsTheLogsSyncItsCloseAndTheRename) {
  recording_.fail_folder_syncs = true;
  auto log = Make("000003.log");
  AppendRecord(log.get());
  EXPECT_FALSE(log->Sync().ok());
  // LevelDB holds a failed close as its background error: no write after it
  // is taken.
  EXPECT_FALSE(log->Close().ok());
  // The file is closed all the same.
  EXPECT_THAT(recording_.TakeEvents(),
              ElementsAreArray(std::vector<std::string>{"folder sync " + BaseName(folder_),
                                                        "folder sync " + BaseName(folder_), "close 000003.log"}));
  Make("000004.dbtmp")->Close();
  EXPECT_FALSE(durable_.RenameFile(folder_ + "/000004.dbtmp", folder_ + "/CURRENT").ok());
  EXPECT_TRUE(std::filesystem::exists(folder_ + "/CURRENT"));
}

// A sync that failed may have lost what was committed before it: no later
// sync may say otherwise, whether it failed in SyncLogs or in the closing
// of a log.
TEST_F(DurableEnvTest, OnceASyncHasFailedEverySyncLogsFails) {
  auto log = Make("000003.log");
  AppendRecord(log.get());
  recording_.fail_data_syncs = true;
  EXPECT_FALSE(durable_.SyncLogs().ok());
  recording_.fail_data_syncs = false;
  EXPECT_FALSE(durable_.SyncLogs().ok());
  log->Close();

  DurableEnv other(&recording_);
  leveldb::WritableFile* file = nullptr;
  ASSERT_TRUE(other.NewWritableFile(folder_ + "/000004.log", &file).ok());
  std::unique_ptr<leveldb::WritableFile> closing(file);
  EXPECT_TRUE(other.SyncLogs().ok());
  recording_.fail_folder_syncs = true;
  ASSERT_TRUE(other.NewWritableFile(folder_ + "/000005.log", &file).ok());
  std::unique_ptr<leveldb::WritableFile> next(file);
  // The new log's name cannot be made durable: its close fails, and so does
  // every sync after it.
  EXPECT_FALSE(next->Close().ok());
  recording_.fail_folder_syncs = false;
  EXPECT_FALSE(other.SyncLogs().ok());
  EXPECT_TRUE(closing->Close().ok());
}

TEST(DurableEnvFoldersTest, LevelDBsEnvFsyncsTheFolderAndAnotherKindOfEnvHasNoneToSync) {
  const std::string folder = NewTestPath();
  std::filesystem::create_directories(folder);
  DurableEnv on_disk(leveldb::Env::Default());
  EXPECT_TRUE(on_disk.SyncFolder(folder).ok());
  const leveldb::Status missing = on_disk.SyncFolder(folder + "/missing");
  EXPECT_TRUE(missing.IsIOError()) << missing.ToString();
  std::filesystem::remove_all(folder);

  // An Env of its own kind (the benchmarks' in-memory one) may have no
  // folders at all: a sync of one is nothing.
  leveldb::EnvWrapper other(leveldb::Env::Default());
  DurableEnv over_other(&other);
  EXPECT_TRUE(over_other.SyncFolder(folder + "/missing").ok());
}

// A power cut at each disk event in turn, SQLite's way, of a run that writes
// as the engine does: local edits, each made durable with Sync before it is
// answered, and server data, which is not synced but for the Sync before the
// checkpoint that covers it, itself not synced. Enough server data that
// LevelDB's memtable fills between two writes of one round and it goes on in
// a new log, with its compaction held so that the closed log is all that
// holds the round's first write. After each cut the database must open with every answered edit,
// and a checkpoint must never be there without the data before it: the
// server would not send that data again.
TEST(DurablePowerCutTest, AnsweredWritesAndCheckpointsSurviveOnlyWithWhatCameBeforeThemAcrossLogs) {
  constexpr int kRounds = 5;
  // Four of them fill LevelDB's 4 MiB memtable.
  const std::string data(1 << 20, 'd');
  FaultEnv env;
  const std::string path = NewTestPath();
  Options options;
  options.set_create_if_missing(true);
  options.set_env(&env);
  const auto open = [&](std::unique_ptr<DB>* db) {
    DB* opened = nullptr;
    const leveldb::Status status = DB::Open(options, path, &opened, DB::kLevelDB);
    db->reset(opened);
    return status;
  };

  bool cut_during_the_run = true;
  bool cut_after_the_switch = false;
  for (int cut = 0; cut_during_the_run; ++cut) {
    SCOPED_TRACE("power cut at disk event " + std::to_string(cut));
    DestroyDB(path, options);
    std::unique_ptr<DB> db;
    ASSERT_TRUE(open(&db).ok());
    env.set_hold_table_files(true);
    env.CutPowerAfter(cut);
    std::vector<int> answered;
    for (int round = 1; round <= kRounds; ++round) {
      const std::string n = std::to_string(round);
      if (db->Put(WriteOptions(), "edit/" + n, n).ok() && db->Sync().ok() && !env.power_cut()) {
        answered.push_back(round);
      }
      // Two writes, so that the fourth round's second one finds the
      // memtable full and goes to a new log while its first is not synced.
      db->Put(WriteOptions(), "data/" + n, data);
      db->Put(WriteOptions(), "data/" + n + "/end", n);
      if (db->Sync().ok()) db->Put(WriteOptions(), "checkpoint", n);
    }
    cut_during_the_run = env.power_cut();
    // The last run's cut comes right after its last write.
    if (!cut_during_the_run) env.CutPower();
    SCOPED_TRACE(cut_during_the_run ? "the cut fell on the " + env.power_cut_at() : "the cut came after the run");
    // The held compaction keeps the log the memtable filled.
    int logs = 0;
    for (const auto& file : std::filesystem::directory_iterator(path)) logs += file.path().extension() == ".log";
    const bool switched = logs > 1;
    cut_after_the_switch = cut_after_the_switch || (switched && cut_during_the_run);
    env.set_hold_table_files(false);
    db.reset();
    ASSERT_TRUE(env.RestoreAfterPowerCut().ok());

    const leveldb::Status reopened = open(&db);
    ASSERT_TRUE(reopened.ok()) << reopened.ToString();
    std::string value;
    for (int round : answered) {
      EXPECT_TRUE(db->Get(ReadOptions(), "edit/" + std::to_string(round), &value).ok())
          << "answered edit " << round << " is lost";
    }
    if (db->Get(ReadOptions(), "checkpoint", &value).ok()) {
      const int checkpoint = std::stoi(value);
      for (int round = 1; round <= checkpoint; ++round) {
        EXPECT_TRUE(db->Get(ReadOptions(), "data/" + std::to_string(round), &value).ok() && value == data &&
                    db->Get(ReadOptions(), "data/" + std::to_string(round) + "/end", &value).ok())
            << "checkpoint " << checkpoint << " survived without the data of round " << round;
      }
    }
    db.reset();
  }
  // The runs covered the cut that matters: after LevelDB went on in a new
  // log, while the old one was all that held the data before the switch.
  EXPECT_TRUE(cut_after_the_switch);
  DestroyDB(path, options);
  std::filesystem::remove_all(path);
}

}  // namespace
}  // namespace syncer::db
