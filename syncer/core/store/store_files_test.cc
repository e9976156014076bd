#include "syncer/core/store/store_files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <leveldb/write_batch.h>

#include "syncer/core/store/db.h"
#include "testing/fault_env.h"
#include "testing/store_damage.h"
#include "testing/test_database.h"

namespace syncer::db {
namespace {

using syncer::testing::StoreDamage;

std::string Key(int i) {
  std::string number = std::to_string(i);
  return "a/" + std::string(3 - number.size(), '0') + number;
}

// Long enough that the keys sit in the first half of a log record, and that
// 300 of them fill several table blocks.
std::string Value(const std::string& key) { return key + ":" + std::string(120, 'v') + key; }

// A store as the engine leaves one: older writes in a table, newer ones
// (three separate commits among them) still only in the write-ahead log; a
// model of what it holds beside it.
class StoreFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(); }

  // Into the open, empty test database; closes it.
  void Build() {
    for (int i = 0; i < 300; ++i) Put(Key(i), Value(Key(i)));
    Put("gone", "soon deleted");
    // The reopen moves the log into a table.
    ASSERT_TRUE(test_.Reopen());
    Put(Key(5), "newer");
    Delete(Key(10));
    Delete("gone");
    for (const char* key : {"dirty/b1", "dirty/b2", "dirty/b3"}) Put(key, Value(key));
    test_.Close();
  }

  void Put(const std::string& key, const std::string& value) {
    ASSERT_TRUE(test_.db()->Put(WriteOptions(), key, value).ok());
    model_[key] = value;
  }
  void Delete(const std::string& key) {
    leveldb::WriteBatch batch;
    batch.Delete(key);
    ASSERT_TRUE(test_.db()->Write(WriteOptions(), &batch).ok());
    model_[key] = std::nullopt;
  }

  StoreCheck Check() {
    StoreCheck check;
    leveldb::Status status;
    EXPECT_TRUE(CheckStore(leveldb::Env::Default(), test_.path(), &check, &status)) << status.ToString();
    return check;
  }

  // What the salvage reads of every key, every value kept.
  Salvage Read(leveldb::Env* env = leveldb::Env::Default()) {
    Salvage salvage;
    leveldb::Status status;
    EXPECT_TRUE(salvage.Read(
        env, test_.path(), [](const leveldb::Slice&) { return true; },
        [](const leveldb::Slice&, const leveldb::Slice&) { return true; }, &status))
        << status.ToString();
    return salvage;
  }

  // The keys whose newest version the salvage reads as the model holds it.
  std::vector<std::string> Unlike(const Salvage& salvage) {
    std::vector<std::string> unlike;
    for (const auto& [key, value] : model_) {
      const auto found = salvage.newest().find(key);
      const bool same = found == salvage.newest().end() ? false
                        : value                         ? !found->second.deleted && found->second.value == *value
                                                        : found->second.deleted;
      if (!same) unlike.push_back(key);
    }
    return unlike;
  }

  void Damage(StoreDamage damage, const std::string& key = "") {
    std::string error;
    ASSERT_TRUE(syncer::testing::DamageStore(test_.path(), damage, key, &error)) << error;
  }

  syncer::testing::TestDatabase test_;
  std::map<std::string, std::optional<std::string>> model_;
};

TEST_F(StoreFilesTest, AWholeStoreIsWholeAndItsNewestVersionsAreRead) {
  const StoreCheck check = Check();
  EXPECT_TRUE(check.has_store_files);
  EXPECT_EQ(check.current, StoreCheck::Current::kNamesManifest);
  EXPECT_TRUE(check.manifest_whole);
  EXPECT_TRUE(check.damage.empty());
  EXPECT_TRUE(check.cut_logs.empty());

  const Salvage salvage = Read();
  EXPECT_TRUE(salvage.damage().empty());
  EXPECT_EQ(Unlike(salvage), std::vector<std::string>{});
  EXPECT_EQ(salvage.tables_read(), 1);
  EXPECT_EQ(salvage.logs_read(), 1);
  EXPECT_FALSE(salvage.MayHaveHeld(Key(1)));
}

// What each damage leaves for the check before an open, and what the salvage
// still reads.
TEST_F(StoreFilesTest, EachDamageIsFoundAndWhatIsLeftIsRead) {
  struct Case {
    StoreDamage damage;
    const char* key;  // what the damage hits, when it is aimed
    StoreCheck::Current current;
    bool whole_manifest;      // a manifest that CURRENT may name again
    const char* check_words;  // in the check's damage, "" for none
    const char* cut_words;    // in its cut logs, "" for none
    std::vector<std::string> lost;
    const char* salvage_words;  // in the salvage's damage, "" for none
  };
  std::vector<std::string> table_keys;
  for (int i = 0; i < 300; ++i) {
    if (i != 5 && i != 10) table_keys.push_back(Key(i));
  }
  const std::string manifest = syncer::testing::CurrentManifest(test_.path());
  const std::vector<Case> cases = {
      {StoreDamage::kCurrentRemoved, "", StoreCheck::Current::kMissing, true, "", "", {}, ""},
      {StoreDamage::kCurrentGarbage, "", StoreCheck::Current::kGarbage, true, "", "", {}, ""},
      {StoreDamage::kManifestRemoved, "", StoreCheck::Current::kNamesMissing, false, "is missing", "", {}, ""},
      {StoreDamage::kManifestTruncated, "", StoreCheck::Current::kNamesManifest, false, "is cut short", "", {}, ""},
      {StoreDamage::kLogCut,
       "dirty/b3",
       StoreCheck::Current::kNamesManifest,
       false,
       "",
       "dirty/b3",
       {"dirty/b3"},
       "dirty/b3"},
      {StoreDamage::kLogFlipped,
       "dirty/b2",
       StoreCheck::Current::kNamesManifest,
       false,
       "dirty/b2",
       "",
       {"dirty/b2"},
       "dirty/b2"},
      {StoreDamage::kLogRemoved,
       "",
       StoreCheck::Current::kNamesManifest,
       false,
       "is missing (the store's write-ahead log)",
       "",
       {Key(5), Key(10), "dirty/b1", "dirty/b2", "dirty/b3", "gone"},
       "is missing (the store's write-ahead log)"},
      {StoreDamage::kTableRemoved, "", StoreCheck::Current::kNamesManifest, false, "is missing", "", table_keys,
       "(keys from a/000 to gone)"},
      {StoreDamage::kTableTruncated, "", StoreCheck::Current::kNamesManifest, false, "does not open", "", table_keys,
       "does not open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(syncer::testing::StoreDamageName(c.damage));
    // A store of its own for each case.
    std::filesystem::remove_all(test_.path());
    model_.clear();
    ASSERT_TRUE(test_.Reopen());
    Build();
    Damage(c.damage, c.key);
    const StoreCheck check = Check();
    EXPECT_TRUE(check.has_store_files);
    EXPECT_EQ(check.current, c.current);
    EXPECT_EQ(!check.whole_manifest.empty(), c.whole_manifest);
    if (c.whole_manifest) {
      EXPECT_EQ(check.whole_manifest, manifest);
    }
    const auto all_words = [](const std::vector<DamagedPart>& parts) {
      std::string words;
      for (const DamagedPart& part : parts) words += part.Describe() + "\n";
      return words;
    };
    EXPECT_EQ(check.damage.empty(), std::string(c.check_words).empty()) << all_words(check.damage);
    EXPECT_NE(all_words(check.damage).find(c.check_words), std::string::npos) << all_words(check.damage);
    EXPECT_EQ(check.cut_logs.empty(), std::string(c.cut_words).empty()) << all_words(check.cut_logs);
    EXPECT_NE(all_words(check.cut_logs).find(c.cut_words), std::string::npos) << all_words(check.cut_logs);

    const Salvage salvage = Read();
    EXPECT_EQ(Unlike(salvage), c.lost);
    EXPECT_EQ(salvage.damage().empty(), std::string(c.salvage_words).empty()) << all_words(salvage.damage());
    EXPECT_NE(all_words(salvage.damage()).find(c.salvage_words), std::string::npos) << all_words(salvage.damage());
    for (const std::string& key : c.lost) EXPECT_TRUE(salvage.MayHaveHeld(key)) << key;
  }
}

// A flipped block is no damage an open can see (the table's index is whole),
// but its keys cannot be read: they are named by the keys around them, and
// every other block of the table is read.
TEST_F(StoreFilesTest, AFlippedTableBlockIsNamedByTheKeysAroundIt) {
  Damage(StoreDamage::kTableFlipped, Key(150));
  const StoreCheck check = Check();
  EXPECT_TRUE(check.damage.empty());

  const Salvage salvage = Read();
  ASSERT_EQ(salvage.damage().size(), 1u);
  const DamagedPart& part = salvage.damage()[0];
  EXPECT_TRUE(part.keys_known);
  EXPECT_LT(part.low_key, Key(150));
  EXPECT_GT(part.high_key, Key(150));
  EXPECT_NE(part.what.find("Corruption"), std::string::npos) << part.what;
  const std::vector<std::string> lost = Unlike(salvage);
  ASSERT_FALSE(lost.empty());
  EXPECT_LT(lost.size(), 100u);
  for (const std::string& key : lost) {
    EXPECT_TRUE(part.MayHold(key)) << key;
    EXPECT_GE(key, part.low_key);
    EXPECT_LE(key, part.high_key);
  }
  EXPECT_TRUE(salvage.MayHaveHeld(Key(150)));
  EXPECT_FALSE(salvage.MayHaveHeld(Key(0)));
  EXPECT_FALSE(salvage.MayHaveHeld(Key(299)));
  EXPECT_FALSE(salvage.MayHaveHeld("dirty/b1"));
}

// A log torn as a disk that lost its power leaves one (bytes never written,
// read back as zeros, with later bytes after them): the writes from the tear
// on are no part of what came before, and are not read; CutLog ends the log
// there, keeping the cut bytes aside, and LevelDB then opens it with the
// writes before the tear only.
TEST_F(StoreFilesTest, ALogTornWhereItsBytesWereNeverWrittenIsCutThere) {
  const std::vector<std::string> logs = syncer::testing::StoreFiles(test_.path(), ".log");
  ASSERT_EQ(logs.size(), 1u);
  const std::string path = test_.path() + "/" + logs[0];
  const std::vector<syncer::testing::LogRecordSpan> records = syncer::testing::LogRecords(path);
  // The records of b1, b2 and b3 are the last three.
  ASSERT_GE(records.size(), 3u);
  const syncer::testing::LogRecordSpan torn = records[records.size() - 2];
  {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(torn.offset));
    const std::string zeros(7 + torn.payload, '\0');
    file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  const StoreCheck check = Check();
  EXPECT_TRUE(check.damage.empty());
  ASSERT_EQ(check.cut_logs.size(), 1u);
  EXPECT_EQ(check.cut_logs[0].cut_from, torn.offset);
  const Salvage salvage = Read();
  EXPECT_EQ(Unlike(salvage), (std::vector<std::string>{"dirty/b2", "dirty/b3"}));

  ASSERT_TRUE(CutLog(leveldb::Env::Default(), test_.path(), check.cut_logs[0]).ok());
  EXPECT_EQ(std::filesystem::file_size(path), torn.offset);
  EXPECT_TRUE(std::filesystem::exists(test_.path() + "/lost/" + logs[0] + ".cut-" + std::to_string(torn.offset)));
  EXPECT_TRUE(Check().cut_logs.empty());
  ASSERT_TRUE(test_.Reopen());
  std::string value;
  EXPECT_TRUE(test_.db()->Get(ReadOptions(), "dirty/b1", &value).ok());
  EXPECT_TRUE(test_.db()->Get(ReadOptions(), "dirty/b3", &value).IsNotFound());
}

// Two damaged blocks of one table are each found and named, and the blocks
// around them read.
TEST_F(StoreFilesTest, EachDamagedBlockOfATableIsNamed) {
  std::string table;
  uint64_t first = 0;
  uint64_t second = 0;
  ASSERT_TRUE(syncer::testing::FindTableBlock(test_.path(), Key(40), &table, &first));
  ASSERT_TRUE(syncer::testing::FindTableBlock(test_.path(), Key(250), &table, &second));
  ASSERT_NE(first, second);
  ASSERT_TRUE(syncer::testing::FlipBytes(test_.path() + "/" + table, first + 8));
  ASSERT_TRUE(syncer::testing::FlipBytes(test_.path() + "/" + table, second + 8));
  const Salvage salvage = Read();
  ASSERT_EQ(salvage.damage().size(), 2u);
  EXPECT_TRUE(salvage.damage()[0].MayHold(Key(40)));
  EXPECT_FALSE(salvage.damage()[0].MayHold(Key(250)));
  EXPECT_TRUE(salvage.damage()[1].MayHold(Key(250)));
  EXPECT_FALSE(salvage.MayHaveHeld(Key(150)));
  const std::vector<std::string> lost = Unlike(salvage);
  EXPECT_NE(std::find(lost.begin(), lost.end(), Key(40)), lost.end());
  EXPECT_NE(std::find(lost.begin(), lost.end(), Key(250)), lost.end());
  EXPECT_EQ(std::find(lost.begin(), lost.end(), Key(150)), lost.end());
}

// Only the values asked for are kept, and a kept older version that a newer
// one replaced is not what is read.
TEST_F(StoreFilesTest, OnlyFollowedKeysAreNotedAndOnlyKeptValuesHeld) {
  Salvage salvage;
  leveldb::Status status;
  ASSERT_TRUE(salvage.Read(
      leveldb::Env::Default(), test_.path(), [](const leveldb::Slice& key) { return key.starts_with("a/00"); },
      [](const leveldb::Slice&, const leveldb::Slice& value) { return value.starts_with("a/"); }, &status));
  EXPECT_EQ(salvage.newest().size(), 10u);
  const Salvage::Newest& replaced = salvage.newest().at(Key(5));
  EXPECT_FALSE(replaced.kept);  // its newest value is "newer", which was not kept
  EXPECT_TRUE(replaced.value.empty());
  EXPECT_TRUE(salvage.newest().at(Key(6)).kept);
  EXPECT_EQ(salvage.newest().at(Key(6)).value, Value(Key(6)));
}

// A table cut to nothing cannot even be mapped: that is damage, not a disk
// that fails.
TEST_F(StoreFilesTest, ATableCutToNothingIsDamageNotADiskFailure) {
  const std::vector<std::string> tables = syncer::testing::StoreFiles(test_.path(), ".ldb");
  ASSERT_EQ(tables.size(), 1u);
  ASSERT_TRUE(syncer::testing::CutFile(test_.path() + "/" + tables[0], 0));
  const StoreCheck check = Check();
  ASSERT_EQ(check.damage.size(), 1u);
  EXPECT_NE(check.damage[0].Describe().find("does not open"), std::string::npos) << check.damage[0].Describe();
  const Salvage salvage = Read();
  ASSERT_EQ(salvage.damage().size(), 1u);
  EXPECT_TRUE(salvage.MayHaveHeld(Key(7)));
}

// What a damaged part is said as goes to a terminal: bytes of keys that are
// not printable (the sort keys of index entries) are written as \xNN.
TEST(DamagedPartTest, ItsWordsHoldOnlyPrintableBytes) {
  DamagedPart part;
  part.file = "000007.ldb";
  part.what = "is missing";
  part.keys_known = true;
  part.low_key = std::string("index/Folder/affinity/\xff\x01#x", 26);
  part.high_key = "object/O/abc";
  EXPECT_EQ(part.Describe(), "000007.ldb is missing (keys from index/Folder/affinity/\\xff\\x01#x to object/O/abc)");
  EXPECT_TRUE(part.MayHold("index/z"));
  EXPECT_FALSE(part.MayHold("preference/a"));
  part.keys_known = false;
  EXPECT_TRUE(part.MayHold("preference/a"));
}

// A disk that fails is not a damaged store: the salvage stops with its words.
TEST_F(StoreFilesTest, ADiskThatFailsStopsTheSalvage) {
  syncer::testing::FaultEnv env;
  env.set_fail_table_reads(true);
  Salvage salvage;
  leveldb::Status status;
  EXPECT_FALSE(salvage.Read(
      &env, test_.path(), [](const leveldb::Slice&) { return true; },
      [](const leveldb::Slice&, const leveldb::Slice&) { return true; }, &status));
  EXPECT_TRUE(status.IsIOError()) << status.ToString();
}

TEST_F(StoreFilesTest, CurrentCanBeMadeToNameTheManifestAgain) {
  const std::string manifest = syncer::testing::CurrentManifest(test_.path());
  Damage(StoreDamage::kCurrentRemoved);
  StoreLock lock;
  ASSERT_TRUE(lock.Take(leveldb::Env::Default(), test_.path()).ok());
  ASSERT_TRUE(PointCurrentAt(leveldb::Env::Default(), test_.path(), manifest).ok());
  // Another taker of the lock is refused while it is held.
  StoreLock second;
  EXPECT_FALSE(second.Take(leveldb::Env::Default(), test_.path()).ok());
  lock.Release();
  EXPECT_EQ(syncer::testing::CurrentManifest(test_.path()), manifest);
  ASSERT_TRUE(test_.Reopen());
  std::string value;
  ASSERT_TRUE(test_.db()->Get(ReadOptions(), "dirty/b3", &value).ok());
  EXPECT_EQ(value, Value("dirty/b3"));
  ASSERT_TRUE(test_.db()->Get(ReadOptions(), Key(200), &value).ok());
}

}  // namespace
}  // namespace syncer::db
