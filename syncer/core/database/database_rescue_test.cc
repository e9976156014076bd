// The open of a damaged store: every kind of damage a disk, a crash or a
// backup tool does to a store's files, done to a replica that holds server
// data and three edits no server has yet. What each open keeps, says and
// moves aside.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api.pb.h"
#include "syncer.pb.h"
#include "syncer/core/database/database.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "testing/database_fixture.h"
#include "testing/log_capture.h"
#include "testing/store_damage.h"

namespace syncer {
namespace {

namespace fs = std::filesystem;
using syncer::testing::LogCapture;
using syncer::testing::StoreDamage;
using Outcome = StoreRepair::Outcome;

std::string Id(char letter, int n) {
  std::string tail = std::to_string(n);
  return std::string("abcA") + letter + std::string(6 - tail.size(), '0') + tail;
}

const std::string kThread = Id('A', 1);
const std::string kRenamed = Id('O', 1);
const std::string kMessage = "temp:D" + std::string(31, '1');
const std::string kNewFolder = "temp:O" + std::string(31, '2');

template <typename T>
T* Header(T* object, const std::string& id, int64_t sequence = 1) {
  object->set_id(id);
  object->set_sequence(sequence);
  object->set_part_checksum(1000 + sequence);
  return object;
}

class RescueTest : public syncer::testing::DatabaseFixture {
 protected:
  std::string Folder() const { return data_ + "/" + kUserId + ".2.0"; }

  // The server's data, in the store's tables; then three edits, each its own
  // commit, still in the write-ahead log: a new message, a folder renamed,
  // a new folder. With `flush`, the edits go into a table too, as the next
  // start puts them; with `more_edits`, that many new folders besides.
  void MakeReplica(bool flush = false, int more_edits = 0) {
    Payload payload;
    Header(payload.add_threads(), kThread)->set_title("Quarterly planning");
    for (int i = 1; i <= 60; ++i) {
      syncer::Folder* folder = Header(payload.add_folders(), Id('O', i));
      folder->set_title("Folder " + std::to_string(i) + " " + std::string(80, 'f'));
    }
    for (int i = 2; i <= 40; ++i) {
      Thread* thread = Header(payload.add_threads(), Id('A', i));
      thread->set_title("Thread " + std::to_string(i) + " " + std::string(80, 't'));
    }
    ASSERT_TRUE(Apply(payload));
    ASSERT_TRUE(database_->preferences()->Set("min_updated_usec", "1700000000000000"));
    Reopen();

    Message message;
    message.set_id(kMessage);
    message.set_thread_id(kThread);
    message.set_text("Moved the review to Thursday");
    message.add_dirty(1);
    ASSERT_TRUE(Save({&message}));
    syncer::Folder renamed = Stored<syncer::Folder>(kRenamed);
    ASSERT_EQ(renamed.id(), kRenamed);
    renamed.set_title("Renamed");
    renamed.add_dirty(syncer::Folder::kTitleFieldNumber);
    ASSERT_TRUE(Save({&renamed}));
    syncer::Folder made;
    made.set_id(kNewFolder);
    made.set_title("New folder");
    made.add_dirty(1);
    ASSERT_TRUE(Save({&made}));
    for (int i = 0; i < more_edits; ++i) {
      syncer::Folder more;
      const std::string tail = std::to_string(i);
      more.set_id("temp:O" + std::string(31 - tail.size(), '0') + tail);
      more.set_title("More " + tail);
      more.add_dirty(1);
      ASSERT_TRUE(Save({&more}));
    }
    if (flush) Reopen();
    database_.reset();
  }

  void Damage(StoreDamage damage, const std::string& key = "") {
    std::string error;
    ASSERT_TRUE(syncer::testing::DamageStore(Folder(), damage, key, &error)) << error;
  }

  // Which of the three edits the open store holds, dirty, as they were made.
  std::vector<std::string> Kept() {
    std::vector<std::string> kept;
    const Message message = Stored<Message>(kMessage);
    if (message.dirty_size() > 0 && message.text().rfind("Moved the review", 0) == 0) kept.push_back(kMessage);
    const syncer::Folder renamed = Stored<syncer::Folder>(kRenamed);
    if (renamed.dirty_size() > 0 && renamed.title() == "Renamed") kept.push_back(kRenamed);
    const syncer::Folder made = Stored<syncer::Folder>(kNewFolder);
    if (made.dirty_size() > 0 && made.title() == "New folder") kept.push_back(kNewFolder);
    return kept;
  }

  // The ids an upload's claim sends now.
  std::vector<std::string> Claimed() {
    proto::api::SavePayloadsRequest request;
    Changes changes(Changes::LOCAL);
    bool read_failed = false;
    database_->GetSavePayloadsRequest(&request, &changes, &read_failed);
    EXPECT_FALSE(read_failed);
    std::vector<std::string> ids;
    for (const Message& message : request.payloads().messages()) ids.push_back(message.id());
    for (const syncer::Folder& folder : request.payloads().folders()) ids.push_back(folder.id());
    return ids;
  }

  static std::string Words(const StoreRepair& repair) { return repair.Describe(); }
};

// Each damage of the table: what the open found, what it did, which edits it
// kept, and which it names lost. Every edit is kept or named.
TEST_F(RescueTest, EachDamageKeepsEveryEditItCanReadAndNamesTheOthers) {
  struct Case {
    StoreDamage damage;
    bool flushed;     // the edits in a table of their own, not in the log
    std::string key;  // what the damage aims at, when it does
    Outcome outcome;
    std::vector<std::string> kept;
    std::vector<std::string> named_lost;  // ids the lost edits name
    const char* words;                    // in what the repair says
  };
  const std::vector<std::string> all = {kMessage, kRenamed, kNewFolder};
  // clang-format off
  const std::vector<Case> cases = {
      {StoreDamage::kCurrentRemoved, false, "", Outcome::kRepaired, all, {}, "CURRENT is missing"},
      {StoreDamage::kCurrentRemoved, true, "", Outcome::kRepaired, all, {}, "CURRENT is missing"},
      {StoreDamage::kCurrentGarbage, false, "", Outcome::kRepaired, all, {}, "CURRENT names no manifest"},
      {StoreDamage::kCurrentGarbage, true, "", Outcome::kRepaired, all, {}, "CURRENT names no manifest"},
      {StoreDamage::kManifestRemoved, false, "", Outcome::kRepaired, all, {}, "is missing"},
      {StoreDamage::kManifestRemoved, true, "", Outcome::kRepaired, all, {}, "is missing"},
      {StoreDamage::kManifestTruncated, false, "", Outcome::kRepaired, all, {}, "is cut short"},
      {StoreDamage::kManifestTruncated, true, "", Outcome::kRepaired, all, {}, "is cut short"},
      {StoreDamage::kLogCut, false, "", Outcome::kRepaired, {kMessage, kRenamed}, {kNewFolder}, "is cut short"},
      {StoreDamage::kLogFlipped, false, DirtyKey(kRenamed), Outcome::kRebuilt, {kMessage, kNewFolder}, {kRenamed},
       "fail their checksum"},
      {StoreDamage::kLogRemoved, false, "", Outcome::kRebuilt, {}, {}, "lost: the writes in "},
      // The server's table: the edits are all in the log.
      {StoreDamage::kTableRemoved, false, "", Outcome::kRebuilt, all, {}, "is missing"},
      {StoreDamage::kTableTruncated, false, "", Outcome::kRebuilt, all, {}, "does not open"},
      // The table of the edits: they go with it, and are named by it.
      {StoreDamage::kTableRemoved, true, "", Outcome::kRebuilt, {}, {}, "lost: any edit whose marker was in "},
      {StoreDamage::kTableTruncated, true, "", Outcome::kRebuilt, {}, {}, "lost: any edit whose marker was in "},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(syncer::testing::StoreDamageName(c.damage)) + (c.flushed ? ", edits in a table" : ""));
    database_.reset();
    ASSERT_TRUE(Database::WipeDatabase(kUserId, data_, kServer));
    ASSERT_TRUE(Open());
    MakeReplica(c.flushed);
    Damage(c.damage, c.key);

    LogCapture log;
    ASSERT_TRUE(Open());
    const StoreRepair& repair = database_->store_repair();
    EXPECT_EQ(repair.outcome, c.outcome) << Words(repair);
    EXPECT_NE(Words(repair).find(c.words), std::string::npos) << Words(repair);
    EXPECT_TRUE(log.Contains("SYNCER At " + Folder() + ": the local replica was damaged"));
    EXPECT_EQ(Kept(), c.kept) << Words(repair);
    for (const std::string& id : c.named_lost) {
      EXPECT_NE(Words(repair).find("lost: "), std::string::npos) << Words(repair);
      EXPECT_NE(Words(repair).find(id), std::string::npos) << Words(repair);
    }
    if (c.outcome == Outcome::kRepaired) {
      // Repaired in place: the server's data is all there.
      EXPECT_FALSE(database_->Empty());
      EXPECT_EQ(Stored<syncer::Folder>(Id('O', 60)).id(), Id('O', 60));
      EXPECT_EQ(c.named_lost.empty(), repair.lost.empty()) << Words(repair);
    } else {
      // Rebuilt: the edits, and nothing else, until the server's data comes;
      // the damaged files are kept beside.
      EXPECT_TRUE(database_->Empty());
      EXPECT_EQ(Stored<syncer::Folder>(Id('O', 60)).id(), "");
      EXPECT_EQ(repair.rescued, static_cast<int64_t>(c.kept.size()));
      EXPECT_EQ(repair.moved_to, Folder() + ".damaged");
      EXPECT_TRUE(fs::is_directory(Folder() + ".damaged"));
    }
    EXPECT_EQ(Claimed(), c.kept);
    EXPECT_EQ(Inconsistencies(), std::vector<std::string>{});
    Payload loaded;
    EXPECT_TRUE(database_->InitializeObjects(&loaded));
  }
}

// The markers went into a table, and a block that holds them is damaged:
// the open finds it (it reads the markers with their checksums), and every
// edit whose object can still be read is kept, also without its marker.
TEST_F(RescueTest, AFlippedBlockOfDirtyMarkersIsFoundAndTheEditsReadAreKept) {
  MakeReplica(/*flush=*/true, /*more_edits=*/150);
  Damage(StoreDamage::kTableFlipped, DirtyKey(kMessage));
  ASSERT_TRUE(Open());
  const StoreRepair& repair = database_->store_repair();
  EXPECT_EQ(repair.outcome, Outcome::kRebuilt) << Words(repair);
  EXPECT_NE(Words(repair).find("a read of the edits waiting for upload fails: Corruption"), std::string::npos)
      << Words(repair);
  EXPECT_NE(Words(repair).find("lost: any edit whose marker was in "), std::string::npos) << Words(repair);
  EXPECT_EQ(Kept(), (std::vector<std::string>{kMessage, kRenamed, kNewFolder}));
  EXPECT_EQ(repair.rescued, 153);

  EXPECT_EQ(Claimed().size(), 153u);
  EXPECT_EQ(Inconsistencies(), std::vector<std::string>{});
}

// A flipped block of server data is no damage the open reads, but the
// start-up load does: the store is rescued there, and the load made again.
TEST_F(RescueTest, DamageTheStartUpLoadMeetsRebuildsTheStoreThere) {
  MakeReplica();
  Damage(StoreDamage::kTableFlipped, ObjectKey(Id('O', 58)));
  ASSERT_TRUE(Open());
  EXPECT_EQ(database_->store_repair().outcome, Outcome::kNone);
  Payload loaded;
  ASSERT_TRUE(database_->InitializeObjects(&loaded));
  const StoreRepair& repair = database_->store_repair();
  EXPECT_EQ(repair.outcome, Outcome::kRebuilt) << Words(repair);
  EXPECT_NE(Words(repair).find("the start-up load fails"), std::string::npos) << Words(repair);
  EXPECT_EQ(Kept(), (std::vector<std::string>{kMessage, kRenamed, kNewFolder}));
  // What was loaded is the rescued store's: the two folders with edits.
  EXPECT_EQ(loaded.folders_size(), 2);
  EXPECT_TRUE(database_->damage_seen().empty());
}

// Damage a read meets while the engine runs is noted beside the files; the
// next open reads the whole store, finds it, and rescues the edits.
TEST_F(RescueTest, DamageMetAfterTheOpenIsReadWholeAtTheNextOpen) {
  MakeReplica();
  Damage(StoreDamage::kTableFlipped, ObjectKey(Id('A', 20)));
  ASSERT_TRUE(Open());
  Payload loaded;
  Thread thread;
  LogCapture log;
  EXPECT_FALSE(database_->LoadObject(Id('A', 20), &thread, false));
  EXPECT_NE(database_->damage_seen().find("Corruption"), std::string::npos);
  EXPECT_TRUE(log.Contains("SYNCER The store at " + Folder() + " is damaged"));
  EXPECT_TRUE(fs::exists(Folder() + "/DAMAGED"));

  Reopen();
  const StoreRepair& repair = database_->store_repair();
  EXPECT_EQ(repair.outcome, Outcome::kRebuilt) << Words(repair);
  EXPECT_NE(Words(repair).find("a read of the store fails"), std::string::npos) << Words(repair);
  EXPECT_EQ(Kept(), (std::vector<std::string>{kMessage, kRenamed, kNewFolder}));
}

// After a rebuild the server's copies come, older than the edits: the
// rescued edits win as any local edit does, and go out with the next upload.
// The damaged copy stays until the server's data has come and every rescued
// edit was taken; the open after that removes it.
TEST_F(RescueTest, RescuedEditsWinOverTheServersCopiesAndTheDamagedCopyGoesOnceTheyAreTaken) {
  MakeReplica();
  Damage(StoreDamage::kTableRemoved);
  ASSERT_TRUE(Open());
  ASSERT_EQ(database_->store_repair().outcome, Outcome::kRebuilt);

  Payload server;
  Header(server.add_folders(), kRenamed, 5)->set_title("Folder 1 from the server");
  Header(server.add_folders(), Id('O', 2), 5)->set_title("Folder 2");
  ASSERT_TRUE(Apply(server));
  ASSERT_TRUE(database_->preferences()->Set("update_checkpoint_usec", "1700000000000001"));
  EXPECT_EQ(Stored<syncer::Folder>(kRenamed).title(), "Renamed");
  EXPECT_EQ(Stored<syncer::Folder>(Id('O', 2)).title(), "Folder 2");
  EXPECT_EQ(Claimed(), (std::vector<std::string>{kMessage, kRenamed, kNewFolder}));

  Reopen();
  EXPECT_TRUE(fs::is_directory(Folder() + ".damaged"));
  // The server took every edit: their markers are gone.
  leveldb::WriteBatch taken;
  for (const std::string& id : {kMessage, kRenamed, kNewFolder}) taken.Delete(DirtyKey(id));
  ASSERT_TRUE(db()->Write(db::WriteOptions(), &taken).ok());
  LogCapture log;
  Reopen();
  EXPECT_FALSE(fs::exists(Folder() + ".damaged"));
  EXPECT_TRUE(log.Contains("SYNCER The rebuild of " + Folder() + " has finished"));
  EXPECT_EQ(database_->store_repair().outcome, Outcome::kNone);
}

// A rebuilt store damaged again before its rebuild finished: the second
// rebuild keeps the edits, and once it has finished both damaged copies go.
TEST_F(RescueTest, ARebuiltStoreDamagedAgainPassesItsDamagedCopyOn) {
  MakeReplica();
  Damage(StoreDamage::kTableRemoved);
  ASSERT_TRUE(Open());
  ASSERT_EQ(database_->store_repair().outcome, Outcome::kRebuilt);
  // The server's data comes into a table of its own, which is then lost.
  Reopen();
  Payload server;
  for (int i = 2; i <= 30; ++i) Header(server.add_folders(), Id('O', i), 5)->set_title("From the server");
  ASSERT_TRUE(Apply(server));
  Reopen();
  database_.reset();
  Damage(StoreDamage::kTableRemoved, ObjectKey(Id('O', 30)));
  ASSERT_TRUE(Open());
  const StoreRepair& repair = database_->store_repair();
  EXPECT_EQ(repair.outcome, Outcome::kRebuilt) << Words(repair);
  EXPECT_EQ(repair.moved_to, Folder() + ".damaged-2");
  EXPECT_EQ(Kept(), (std::vector<std::string>{kMessage, kRenamed, kNewFolder}));
  EXPECT_TRUE(fs::is_directory(Folder() + ".damaged"));
  EXPECT_TRUE(fs::is_directory(Folder() + ".damaged-2"));

  ASSERT_TRUE(database_->preferences()->Set("update_checkpoint_usec", "1700000000000001"));
  leveldb::WriteBatch taken;
  for (const std::string& id : {kMessage, kRenamed, kNewFolder}) taken.Delete(DirtyKey(id));
  ASSERT_TRUE(db()->Write(db::WriteOptions(), &taken).ok());
  Reopen();
  EXPECT_FALSE(fs::exists(Folder() + ".damaged"));
  EXPECT_FALSE(fs::exists(Folder() + ".damaged-2"));
}

// A process that ends between the two moves of a rebuild leaves the new
// store beside the account's folder: the next open moves it into place.
TEST_F(RescueTest, ARebuildCutBetweenItsMovesIsFinishedByTheNextOpen) {
  MakeReplica();
  Damage(StoreDamage::kTableRemoved);
  ASSERT_TRUE(Open());
  database_.reset();
  fs::rename(Folder(), Folder() + ".rebuild");
  ASSERT_TRUE(Open());
  EXPECT_EQ(Kept(), (std::vector<std::string>{kMessage, kRenamed, kNewFolder}));
  EXPECT_FALSE(fs::exists(Folder() + ".rebuild"));
  // A wipe takes the damaged copy with it.
  database_.reset();
  ASSERT_TRUE(Database::WipeDatabase(kUserId, data_, kServer));
  EXPECT_FALSE(fs::exists(Folder() + ".damaged"));
  EXPECT_FALSE(fs::exists(Folder()));
}

// A store that cannot be rebuilt (the disk refuses the new store) does not
// open, and keeps its damaged files where they are.
TEST_F(RescueTest, ARebuildTheDiskRefusesFailsTheOpenAndMovesNothing) {
  MakeReplica();
  Damage(StoreDamage::kTableRemoved);
  env_.set_fail_file_creation(true);
  leveldb::Status open_status, repair_status;
  database_ = std::make_unique<Database>();
  database_->set_env(&env_);
  EXPECT_FALSE(database_->Open(kUserId, data_, kServer, false, true, false, &open_status, &repair_status));
  env_.set_fail_file_creation(false);
  EXPECT_TRUE(open_status.IsCorruption()) << open_status.ToString();
  EXPECT_TRUE(repair_status.IsIOError()) << repair_status.ToString();
  EXPECT_FALSE(fs::exists(Folder() + ".damaged"));
  EXPECT_TRUE(fs::exists(Folder() + "/CURRENT"));
  ASSERT_TRUE(Open());
  EXPECT_EQ(Kept(), (std::vector<std::string>{kMessage, kRenamed, kNewFolder}));
}

}  // namespace
}  // namespace syncer
