/*
 * Runs the store wrapper against real LevelDB databases and checks what callers rely on: refused
 * engines, values left alone on a miss, snapshot isolation, prefix bounds and the bulk operations.
 * FaultEnv sits under some of the databases to make file creation, log writes or table reads fail,
 * and to record the lengths of log records. Fill and Contents write and read whole databases
 * through the wrapper itself. Tests that inject a fault switch it off again before they look at
 * what the database holds.
 */
#include "syncer/core/store/db.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fault_env.h"
#include "testing/test_database.h"

namespace syncer::db {
namespace {

using syncer::testing::FaultEnv;
using syncer::testing::NewTestPath;
using syncer::testing::TestDatabase;

// Reads without a snapshot, so it shows the latest committed state. The map lets two databases be
// compared with one equality check.
std::map<std::string, std::string> Contents(DB* db) {
  std::map<std::string, std::string> contents;
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) contents[it->key().ToString()] = it->value().ToString();
  return contents;
}

void Fill(DB* db, int count, const std::string& prefix, size_t value_size) {
  WriteOptions options;
  for (int i = 0; i < count; ++i) {
    char key[32];
    // Six digits with leading zeros keep key order equal to number order, and make each "key"
    // entry 9 bytes long, which the transfer test's size sum counts on.
    snprintf(key, sizeof(key), "%s%06d", prefix.c_str(), i);
    // The fill letter repeats after 26 entries, so entry 26 holds 'a' again. A failed assertion
    // here leaves only this helper, not the test that called it.
    ASSERT_TRUE(db->Put(options, key, std::string(value_size, static_cast<char>('a' + i % 26))).ok());
  }
}

// The message is looked for only when the engine is refused.
struct EngineCase {
  int engine;
  bool opens;
  const char* message;
};

class EngineTest : public ::testing::TestWithParam<EngineCase> {};

TEST_P(EngineTest, OnlyLevelDBOpensAndRefusalsLeaveTheDiskAlone) {
  const EngineCase& c = GetParam();
  const std::string path = NewTestPath();
  Options options;
  options.set_create_if_missing(true);
  DB* out = reinterpret_cast<DB*>(&options);  // a stale value that Open must clear
  leveldb::Status status = DB::Open(options, path, &out, c.engine);
  std::unique_ptr<DB> db(out);
  if (c.opens) {
    ASSERT_TRUE(status.ok()) << status.ToString();
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(db->Put(WriteOptions(), "k", "v").ok());
  } else {
    EXPECT_TRUE(status.IsNotSupportedError());
    EXPECT_NE(status.ToString().find(c.message), std::string::npos) << status.ToString();
    EXPECT_EQ(out, nullptr);
    // Creation is allowed in these options, so a path that exists would show that LevelDB had been
    // reached before the refusal.
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // Closed first, because an open LevelDB database holds the lock that destroying it needs.
  db.reset();
  DestroyDB(path, options);
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineTest,
                         ::testing::Values(EngineCase{1, true, ""}, EngineCase{2, false, "RocksDB not supported"},
                                           EngineCase{0, false, "Unknown DB type"},
                                           EngineCase{3, false, "Unknown DB type"},
                                           EngineCase{-1, false, "Unknown DB type"}),
                         [](const ::testing::TestParamInfo<EngineCase>& info) {
                           // Test names cannot hold a minus sign, so engine -1 is named "Minus1".
                           const int engine = info.param.engine;
                           return (engine < 0 ? "Minus" : "") + std::to_string(engine < 0 ? -engine : engine);
                         });

TEST(OpenTest, MissingDirectoryWithoutCreateFails) {
  const std::string path = NewTestPath();
  Options options;
  options.set_create_if_missing(false);
  DB* out = nullptr;
  leveldb::Status status = DB::Open(options, path, &out, DB::kLevelDB);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(out, nullptr);
}

TEST(OpenTest, FailsWhenNoFileCanBeCreated) {
  FaultEnv env;
  env.set_fail_file_creation(true);
  const std::string path = NewTestPath();
  Options options;
  options.set_create_if_missing(true);
  options.set_env(&env);
  DB* out = nullptr;
  leveldb::Status status = DB::Open(options, path, &out, DB::kLevelDB);
  EXPECT_TRUE(status.IsIOError()) << status.ToString();
  EXPECT_EQ(out, nullptr);
  // The clean-up runs on the same env through the options, so the fault is lifted first.
  env.set_fail_file_creation(false);
  DestroyDB(path, options);
}

TEST(OptionsTest, NoRecordUntilASetterRunsAndTheFilterIsTheEngines) {
  Options plain;
  // A null record is what sends an operation to the shared defaults.
  EXPECT_EQ(plain.leveldb_options(), nullptr);
  EXPECT_EQ(plain.bloom_filter_bits_per_key(), -1);

  Options options;
  // Asks for 3 bits to show that the argument is ignored and 10 is reported.
  options.set_bloom_filter_bits_per_key(3);
  ASSERT_NE(options.leveldb_options(), nullptr);
  EXPECT_EQ(options.bloom_filter_bits_per_key(), 10);
  ASSERT_NE(options.leveldb_options()->filter_policy, nullptr);
  EXPECT_STREQ(options.leveldb_options()->filter_policy->Name(), "leveldb.BuiltinBloomFilter2");
  // Everything else keeps LevelDB's defaults.
  EXPECT_FALSE(options.leveldb_options()->create_if_missing);
  EXPECT_EQ(options.leveldb_options()->block_size, leveldb::Options().block_size);
}

TEST(ReadWriteTest, MissingKeyLeavesTheValueAlone) {
  TestDatabase test;
  // A preset text tells a value left alone from one that was cleared.
  std::string value = "untouched";
  EXPECT_TRUE(test.db()->Get(ReadOptions(), "absent", &value).IsNotFound());
  EXPECT_EQ(value, "untouched");

  // A stored empty value is a hit that empties the string, so only the status tells it from a
  // miss.
  ASSERT_TRUE(test.db()->Put(WriteOptions(), "present", "").ok());
  EXPECT_TRUE(test.db()->Get(ReadOptions(), "present", &value).ok());
  EXPECT_EQ(value, "");
}

TEST(ReadWriteTest, SnapshotReadsIgnoreLaterWrites) {
  TestDatabase test;
  DB* db = test.db();
  ASSERT_TRUE(db->Put(WriteOptions(), "a", "1").ok());
  const Snapshot* snapshot = db->GetSnapshot();
  ASSERT_NE(snapshot, nullptr);
  // One key is overwritten and one is new, so the snapshot has to hide both kinds of change.
  leveldb::WriteBatch batch;
  batch.Put("a", "2");
  batch.Put("b", "2");
  ASSERT_TRUE(db->Write(WriteOptions(), &batch).ok());

  ReadOptions at_snapshot;
  at_snapshot.set_snapshot(snapshot);
  std::string value;
  ASSERT_TRUE(db->Get(at_snapshot, "a", &value).ok());
  EXPECT_EQ(value, "1");
  EXPECT_TRUE(db->Get(at_snapshot, "b", &value).IsNotFound());
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(at_snapshot));
  int count = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next()) ++count;
  EXPECT_EQ(count, 1);
  // The iterator goes before the snapshot it reads from.
  it.reset();
  db->ReleaseSnapshot(snapshot);
  db->ReleaseSnapshot(nullptr);

  ASSERT_TRUE(db->Get(ReadOptions(), "a", &value).ok());
  EXPECT_EQ(value, "2");
}

// The scan's snapshot outlives writes made during it, covers a second range
// too, and no key outside the prefix comes through.
TEST(SnapshotScanTest, StaysInsideItsPrefixAndItsSnapshot) {
  TestDatabase test;
  DB* db = test.db();
  // The keys crowd the prefix "a/" from both sides: "a" is shorter, "a0" sorts right behind the
  // range because '0' follows '/', and "ab/1" shares only the first letter.
  for (const char* key : {"a", "a/1", "a/2", "a0", "ab/1", "b/1"}) ASSERT_TRUE(db->Put(WriteOptions(), key, key).ok());
  // The snapshot is taken here and not at the first Seek, so the three writes below stay unseen.
  SnapshotScan scan(db);
  ASSERT_TRUE(db->Put(WriteOptions(), "a/3", "late").ok());
  ASSERT_TRUE(db->Put(WriteOptions(), "a/1", "late").ok());
  ASSERT_TRUE(db->Put(WriteOptions(), "b/2", "late").ok());

  std::vector<std::string> seen;
  for (scan.Seek("a/"); scan.Valid(); scan.Next())
    seen.push_back(scan.key().ToString() + "=" + scan.value().ToString());
  // Key "a/1" still shows its old value, and "a/3" does not appear.
  EXPECT_EQ(seen, (std::vector<std::string>{"a/1=a/1", "a/2=a/2"}));
  EXPECT_TRUE(scan.status().ok());

  seen.clear();
  for (scan.Seek("b/"); scan.Valid(); scan.Next()) seen.push_back(scan.key().ToString());
  EXPECT_EQ(seen, std::vector<std::string>{"b/1"});
  std::string value;
  EXPECT_TRUE(db->Get(scan.options(), "b/2", &value).IsNotFound());

  scan.Seek("c/");
  EXPECT_FALSE(scan.Valid());
  seen.clear();
  // An empty prefix matches every key, which gives the six stored before the scan was made and
  // neither "a/3" nor "b/2".
  for (scan.Seek(""); scan.Valid(); scan.Next()) seen.push_back(scan.key().ToString());
  EXPECT_EQ(seen.size(), 6u);
}

// A backward walk from SeekLast sees the prefix's keys last first, at the
// scan's snapshot, wherever the prefix lies in the key order.
TEST(SnapshotScanTest, SeekLastWalksThePrefixBackward) {
  TestDatabase test;
  DB* db = test.db();
  const std::string ff = "\xff";
  for (const std::string& key : {std::string("a"), std::string("a/1"), std::string("a/2"), std::string("a0"),
                                 std::string("b/1"), ff + "/1", ff + ff, ff + ff + "x"}) {
    ASSERT_TRUE(db->Put(WriteOptions(), key, key).ok());
  }
  SnapshotScan scan(db);
  ASSERT_TRUE(db->Put(WriteOptions(), "a/3", "late").ok());
  // One scan serves all the cases, so each SeekLast must also work from wherever the walk before
  // it ended.
  auto walk = [&](const std::string& prefix) {
    std::vector<std::string> seen;
    for (scan.SeekLast(prefix); scan.Valid(); scan.Prev()) seen.push_back(scan.key().ToString());
    return seen;
  };
  // For "c/" the seek goes to "c0", lands on the first 0xff key and steps back to "b/1". That key
  // lacks the prefix, so the walk is empty. For "a/" it steps back from "a0" to "a/2", since "a/3"
  // is later than the snapshot.
  const struct {
    std::string prefix;
    std::vector<std::string> keys;
  } cases[] = {
      {"a/", {"a/2", "a/1"}},                     // a neighbour on each side
      {"b/", {"b/1"}},                            // the next key is another prefix's
      {"c/", {}},                                 // between two keys
      {"z", {}},                                  // past the last key but the 0xff ones
      {ff, {ff + ff + "x", ff + ff, ff + "/1"}},  // runs to the end of the store
      {ff + ff, {ff + ff + "x", ff + ff}},        // all 0xff bytes
      {"", {ff + ff + "x", ff + ff, ff + "/1", "b/1", "a0", "a/2", "a/1", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(walk(c.prefix), c.keys);
  }
  // The walks ended at the bounds of their ranges and not on a read error.
  EXPECT_TRUE(scan.status().ok());
}

TEST(SnapshotScanTest, ScopedSnapshotReadsIgnoreLaterWrites) {
  TestDatabase test;
  DB* db = test.db();
  ASSERT_TRUE(db->Put(WriteOptions(), "a", "1").ok());
  std::string value;
  {
    const ScopedSnapshot snapshot(db);
    ASSERT_TRUE(db->Put(WriteOptions(), "a", "2").ok());
    ASSERT_TRUE(db->Put(WriteOptions(), "b", "2").ok());
    ASSERT_TRUE(db->Get(snapshot.options(), "a", &value).ok());
    EXPECT_EQ(value, "1");
    EXPECT_TRUE(db->Get(snapshot.options(), "b", &value).IsNotFound());
  }
  ASSERT_TRUE(db->Get(ReadOptions(), "a", &value).ok());
  EXPECT_EQ(value, "2");
}

TEST(ReadWriteTest, FailedCommitAppliesNothing) {
  // Declared before the database, so that it is destroyed after it: the Env must outlive the
  // database running on it.
  FaultEnv env;
  TestDatabase test(&env);
  leveldb::WriteBatch batch;
  batch.Put("a", "1");
  batch.Put("b", "2");
  // LevelDB appends a batch to its log before applying it in memory, so a failed append must leave
  // neither key visible.
  env.set_fail_log_writes(true);
  EXPECT_TRUE(test.db()->Write(WriteOptions(), &batch).IsIOError());
  env.set_fail_log_writes(false);
  EXPECT_TRUE(Contents(test.db()).empty());
}

TEST(DeleteAllTest, EmptiesTheDatabase) {
  TestDatabase test;
  // An empty database is a success with nothing to delete.
  EXPECT_TRUE(test.db()->DeleteAll().ok());
  Fill(test.db(), 500, "key", 100);
  EXPECT_TRUE(test.db()->DeleteAll().ok());
  EXPECT_TRUE(Contents(test.db()).empty());
}

TEST(DeleteAllTest, StopsAtTheFirstFailedDelete) {
  FaultEnv env;
  TestDatabase test(&env);
  Fill(test.db(), 10, "key", 10);
  env.set_fail_log_writes(true);
  EXPECT_TRUE(test.db()->DeleteAll().IsIOError());
  env.set_fail_log_writes(false);
  // The very first delete fails, so all ten keys remain.
  EXPECT_EQ(Contents(test.db()).size(), 10u);
}

TEST(DeleteAllTest, ReportsAScanThatBreaksOff) {
  FaultEnv env;
  TestDatabase test(&env);
  Fill(test.db(), 100, "key", 100);
  // Reopening moves the keys from the log into a table file, where the
  // injected read failure finds them.
  ASSERT_TRUE(test.Reopen());
  env.set_fail_table_reads(true);
  leveldb::Status status = test.db()->DeleteAll();
  env.set_fail_table_reads(false);
  EXPECT_TRUE(status.IsIOError()) << status.ToString();
  // The scan fails before it yields a key, so nothing is deleted. Without the check of the
  // iterator's status, DeleteAll would report success here.
  EXPECT_EQ(Contents(test.db()).size(), 100u);
}

// Keys written after DeleteAll has begun are not in its snapshot and stay.
TEST(DeleteAllTest, KeysWrittenWhileItRunsStay) {
  FaultEnv env;
  TestDatabase test(&env);
  // Many keys keep the deleter busy long enough for the writes below to overlap with it.
  Fill(test.db(), 20000, "old", 8);
  // Drops the records of the fill, so that the next one recorded comes from a delete.
  env.ClearLogRecords();

  std::atomic<bool> done{false};
  std::thread deleter([&] {
    EXPECT_TRUE(test.db()->DeleteAll().ok());
    done = true;
  });
  // The first committed delete means the snapshot has been taken.
  while (env.log_records().empty()) std::this_thread::yield();
  std::vector<std::string> written;
  // The body runs before the flag is tested, so at least one key is written after the snapshot
  // even if the deleter has already finished.
  do {
    const std::string key = "new" + std::to_string(written.size());
    ASSERT_TRUE(test.db()->Put(WriteOptions(), key, "v").ok());
    written.push_back(key);
  } while (!done);
  deleter.join();

  const std::map<std::string, std::string> contents = Contents(test.db());
  // Equal counts, with each new key present, mean that no old key survived and no new one was
  // lost.
  EXPECT_EQ(contents.size(), written.size());
  for (const std::string& key : written) EXPECT_EQ(contents.count(key), 1u) << key;
}

TEST(TransferTest, EmptySourceEmptiesTheDestination) {
  TestDatabase source;
  TestDatabase destination;
  Fill(destination.db(), 5, "mine", 10);
  EXPECT_TRUE(destination.db()->TransferFrom(source.db()).ok());
  EXPECT_TRUE(Contents(destination.db()).empty());
}

// 100 entries of 256 KiB: 25 MiB, which must travel in several batches of at
// most the limit plus one entry, and arrive whole.
TEST(TransferTest, CopiesALargeDatabaseInBoundedBatches) {
  TestDatabase source;
  constexpr size_t kValueSize = 256 * 1024;
  constexpr int kEntries = 100;
  Fill(source.db(), kEntries, "key", kValueSize);
  // The empty key is a valid key and sorts first, so a copy that skipped the start of the scan
  // would miss it.
  ASSERT_TRUE(source.db()->Put(WriteOptions(), "", "empty key").ok());

  FaultEnv env;
  TestDatabase destination(&env);
  // These keys are absent from the source and must be gone after the transfer.
  Fill(destination.db(), 3, "only-here", 10);
  env.ClearLogRecords();
  ASSERT_TRUE(destination.db()->TransferFrom(source.db()).ok());

  EXPECT_EQ(Contents(destination.db()), Contents(source.db()));

  // The deletes of the old keys are small records; the batches are the big ones.
  std::vector<size_t> batches;
  for (size_t length : env.log_records()) {
    if (length > kValueSize) batches.push_back(length);
  }
  // An entry takes 262,158 bytes, as the length 262,144 needs three bytes in LevelDB's
  // variable-length form. With the 12-byte batch header, 39 entries make 10,224,174 bytes and 40
  // make 10,486,332, just past the limit of 10,485,760. The 12 bytes of the empty key's entry
  // change nothing, so the hundred entries travel as 40, 40 and 20.
  ASSERT_GE(batches.size(), 3u);
  // An entry in a batch: tag, key length, key, value length, value.
  const size_t entry = 1 + 1 + 9 + 3 + kValueSize;
  size_t total = 0;
  for (size_t i = 0; i < batches.size(); ++i) {
    total += batches[i];
    EXPECT_LE(batches[i], DB::kTransferBatchLimit + entry) << "batch " << i;
    // The last batch holds the remainder and may stay below the limit.
    if (i + 1 < batches.size()) {
      // Written as soon as it grew past the limit, not before.
      EXPECT_GT(batches[i], DB::kTransferBatchLimit) << "batch " << i;
      // Taking one entry away brings the batch back within the limit, so it was written at the
      // first chance.
      EXPECT_LE(batches[i] - entry, DB::kTransferBatchLimit) << "batch " << i;
    }
  }
  // Keys and lengths come on top of the values, so the sum must exceed the values alone.
  EXPECT_GT(total, kEntries * kValueSize);
}

TEST(TransferTest, StopsAtAFailedWrite) {
  TestDatabase source;
  Fill(source.db(), 3, "key", 10);
  FaultEnv env;
  TestDatabase destination(&env);
  env.set_fail_log_writes(true);
  // The destination is empty, so there is nothing to delete and the failure strikes the write of
  // the copied batch.
  EXPECT_TRUE(destination.db()->TransferFrom(source.db()).IsIOError());
  env.set_fail_log_writes(false);
  EXPECT_TRUE(Contents(destination.db()).empty());
}

TEST(TransferTest, ReportsASourceThatCannotBeReadToTheEnd) {
  FaultEnv env;
  TestDatabase source(&env);
  Fill(source.db(), 100, "key", 100);
  // Puts the keys into a table file, where the read fault can strike.
  ASSERT_TRUE(source.Reopen());
  // Runs without the faulty env, so the error can come only from the source.
  TestDatabase destination;
  env.set_fail_table_reads(true);
  leveldb::Status status = destination.db()->TransferFrom(source.db());
  env.set_fail_table_reads(false);
  EXPECT_TRUE(status.IsIOError()) << status.ToString();
}

TEST(DestroyRepairTest, RepairKeepsTheKeysAndDestroyRemovesTheDatabase) {
  const std::string path = NewTestPath();
  Options options;
  options.set_create_if_missing(true);
  DB* out = nullptr;
  ASSERT_TRUE(DB::Open(options, path, &out, DB::kLevelDB).ok());
  ASSERT_TRUE(out->Put(WriteOptions(), "k", "v").ok());
  // Repair needs the database closed, as it takes the same lock.
  delete out;

  EXPECT_TRUE(RepairDB(path, options).ok());
  ASSERT_TRUE(DB::Open(options, path, &out, DB::kLevelDB).ok());
  std::string value;
  EXPECT_TRUE(out->Get(ReadOptions(), "k", &value).ok());
  EXPECT_EQ(value, "v");
  delete out;

  // A wrapper without a LevelDB record destroys with LevelDB's defaults.
  EXPECT_TRUE(DestroyDB(path, Options()).ok());
  Options no_create;
  // Without leave to create, an open can succeed only if a database is still there, so its failure
  // shows that the destroy worked.
  no_create.set_create_if_missing(false);
  EXPECT_FALSE(DB::Open(no_create, path, &out, DB::kLevelDB).ok());
  // The pointer still held the address of the deleted database, so this shows that a failed open
  // clears it.
  EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace syncer::db
