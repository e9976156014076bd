/*
 * Takes Database through its life on real LevelDB folders: opening, wiping, repair, refusal and
 * the question whether it is empty. Each test has a temporary root with a data folder in it, where
 * an account's database is a folder named after the user id and a suffix. State passes between
 * steps through the disk: one Database stores a value and closes at the end of its scope, and a
 * later one reads it back. That closing matters, since LevelDB lets a folder be open only once.
 * Faults come from FaultEnv, a second process or damaged files, and show in statuses and captured
 * log lines.
 */
#include "syncer/core/database/database.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api.pb.h"
#include "fragments.pb.h"
#include "rollouts.pb.h"
#include "syncer/core/store/changes.h"
#include "testing/autocomplete_peer.h"
#include "testing/fake_network_delegate.h"
#include "testing/fault_env.h"
#include "testing/lock_holder_process.h"
#include "testing/log_capture.h"
#include "testing/test_database.h"

namespace syncer {
namespace {

namespace fs = std::filesystem;
using syncer::testing::FakeNetworkDelegate;
using syncer::testing::FaultEnv;
using syncer::testing::LockHolderProcess;
using syncer::testing::LogCapture;

// Eleven letters, a form that Open accepts; ids of ten or twelve are refused in a test below.
constexpr char kUser[] = "AbCdEfGhIjK";
constexpr char kServer[] = "https://api.workspace.example";

class DatabaseTest : public ::testing::Test {
 protected:
  // Only the data folder is made here. The account's folder is left to Open, so tests can check
  // whether it appears.
  DatabaseTest() { fs::create_directories(data_); }
  ~DatabaseTest() override {
    // The overload with an error code does not throw, which matters in a destructor, where an
    // escaping exception would end the process.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::string Folder(const std::string& suffix = ".2.0") const { return data_ + "/" + kUser + suffix; }

  // Opens without wiping and creates the database when it is missing. Tests that need other flags
  // or the statuses call Database::Open themselves.
  bool Open(Database* database, const std::string& server_url = kServer) {
    return database->Open(kUser, data_, server_url, false, true, false, nullptr, nullptr);
  }

  // Opens a database of its own at the account's folder and stores a value.
  void Seed(const std::string& value = "1700000000000000") {
    // Closes when the function returns, which frees the folder for the test's own Database. A
    // failed ASSERT in here leaves only this helper, not the test that called it.
    Database database;
    ASSERT_TRUE(Open(&database));
    ASSERT_TRUE(database.preferences()->Set("min_updated_usec", value));
  }

  std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ignored;
    // With the error code, a folder that cannot be read gives an empty list instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(folder, ignored)) names.push_back(entry.path().filename());
    return names;
  }

  // Must stay ahead of `data_`, which is built from it: members are initialised in the order they
  // are declared.
  const std::string root_ = syncer::testing::NewTestPath();
  const std::string data_ = root_ + "/data";
};

// The folder name says which server the database belongs to; only a URL that
// is nothing but a dotted address, a port and a slash counts as an address.
TEST_F(DatabaseTest, TheFolderNameMarksDatabasesOfLocalAndDevelopmentServers) {
  struct Case {
    const char* server_url;
    bool local;
  };
  // The last two cases repeat an address that counts as local elsewhere or would without its path,
  // and the path alone sends them to the ordinary folder.
  for (const Case& c :
       {Case{kServer, false}, Case{"http://localhost:8080", true}, Case{"https://api.dev.workspace.example", true},
        Case{"https://10.0.0.7:8443/", true}, Case{"http://192.168.1.20", true}, Case{"https://10.0.0.7/api", false},
        Case{"https://10.0.0.7:8443/x", false}}) {
    SCOPED_TRACE(c.server_url);
    {
      // The inner scope closes the database before the wipe below, which fails on an open one.
      Database database;
      ASSERT_TRUE(Open(&database, c.server_url));
    }
    // Both folders are checked, so a database created in both places would fail too.
    EXPECT_EQ(fs::is_directory(Folder(".local.2.0")), c.local);
    EXPECT_EQ(fs::is_directory(Folder(".2.0")), !c.local);
    // The wipe gets the same URL because the URL decides which folder it removes. It also leaves
    // nothing behind for the next case.
    ASSERT_TRUE(Database::WipeDatabase(kUser, data_, c.server_url));
    EXPECT_FALSE(fs::exists(Folder(".local.2.0")));
    EXPECT_FALSE(fs::exists(Folder(".2.0")));
  }
}

TEST_F(DatabaseTest, TheAutocompleteIndexGetsTheServersHostAsItsDomain) {
  struct Case {
    const char* server_url;
    const char* domain;
  };
  // A leading "api." is dropped and a lone slash at the end is ignored. A path, a port or a
  // capital letter makes the host unusable, and the production domain is taken instead.
  for (const Case& c :
       {Case{"https://api.acme-corp.example", "acme-corp.example"},
        Case{"https://acme-corp.example/", "acme-corp.example"}, Case{"http://api.acme.example", "acme.example"},
        Case{"https://acme.example/path", kProductionWebDomain}, Case{"https://acme.example:443", kProductionWebDomain},
        Case{"https://Acme.example", kProductionWebDomain}, Case{"http://localhost:3000", kProductionWebDomain}}) {
    SCOPED_TRACE(c.server_url);
    // Closes at the end of each turn, so that the next URL can open the same folder.
    Database database;
    ASSERT_TRUE(Open(&database, c.server_url));
    EXPECT_EQ(AutocompletePeer(database.autocomplete()).domain(), c.domain);
  }
}

TEST_F(DatabaseTest, OpenBuildsEveryServiceAndHandsThemTheNetworkDelegate) {
  // The environment and the delegates are declared before the database and so are destroyed after
  // it, since it keeps using them until it closes.
  FaultEnv env;
  FakeNetworkDelegate early, late;
  Database database(4096);
  database.set_env(&env);
  // The services exist only after a successful open; before that the getter gives null.
  EXPECT_EQ(database.storage(), nullptr);
  database.SetNetworkDelegate(&early);
  ASSERT_TRUE(Open(&database));

  EXPECT_EQ(database.user_id(), kUser);
  ASSERT_NE(database.storage(), nullptr);
  ASSERT_NE(database.preferences(), nullptr);
  ASSERT_NE(database.presence(), nullptr);
  ASSERT_NE(database.index(), nullptr);
  ASSERT_NE(database.checksum(), nullptr);
  ASSERT_NE(database.local_indexes(), nullptr);
  EXPECT_EQ(database.local_indexes()->user_id(), kUser);
  // The autocomplete index belongs to the local indexes, and the database only hands it on, so
  // both getters must give the same object.
  EXPECT_EQ(database.autocomplete(), database.local_indexes()->autocomplete());
  EXPECT_EQ(database.storage()->snapshot_storage_capacity(), 4096);
  EXPECT_EQ(database.storage()->local_indexes(), database.local_indexes());
  EXPECT_EQ(database.storage()->presence(), database.presence());
  EXPECT_EQ(database.storage()->checksum(), database.checksum());
  // A delegate registered before the open reaches the services built by it.
  EXPECT_EQ(database.storage()->network_delegate(), &early);

  // A change after the open must reach services that are already built, and not just the
  // database's own field.
  database.SetNetworkDelegate(&late);
  EXPECT_EQ(database.network_delegate(), &late);
  EXPECT_EQ(database.storage()->network_delegate(), &late);
  // The checksums report their failed writes to it too.
  proto::api::RootData receipt;
  receipt.set_root_id("AAAAAAAAAAA");
  receipt.mutable_receipt()->set_signature(7);
  // A failed log write makes StoreReceipt fail, and the report of that failure shows which
  // delegate the checksum service holds.
  env.set_fail_log_writes(true);
  EXPECT_FALSE(database.checksum()->StoreReceipt(receipt, nullptr));
  env.set_fail_log_writes(false);
  ASSERT_EQ(late.metrics().size(), 1u);
  EXPECT_EQ(late.metrics()[0].name, "leveldb_write_error");
  // The new delegate replaces the old one; a report sent to both would fail here.
  EXPECT_TRUE(early.metrics().empty());

  Database defaults;
  // Another account, because the first database is still open on its own folder. It is built
  // without a capacity, so the default applies instead of 4096.
  ASSERT_TRUE(defaults.Open("ZyXwVuTsRqP", data_, kServer, false, true, false, nullptr, nullptr));
  EXPECT_EQ(defaults.storage()->snapshot_storage_capacity(), Storage::kDefaultSnapshotStorageCapacity);
}

TEST_F(DatabaseTest, ADatabaseIsEmptyUntilItHoldsACheckpointAndStaysSoAcrossReopen) {
  // Any one of these three preferences is enough to make the database count as filled, so each is
  // tried alone.
  for (const char* name : {"min_updated_usec", "update_checkpoint_usec", "update_inbox_first_response_complete"}) {
    SCOPED_TRACE(name);
    // The turn before left its checkpoint on disk, which would make this database start out
    // filled.
    ASSERT_TRUE(Database::WipeDatabase(kUser, data_, kServer));
    {
      Database database;
      ASSERT_TRUE(Open(&database));
      EXPECT_TRUE(database.Empty());
      // An empty value is no value.
      ASSERT_TRUE(database.preferences()->Set(name, ""));
      EXPECT_TRUE(database.Empty());
      // A preference that is not one of the three does not count, even with a value.
      ASSERT_TRUE(database.preferences()->Set("backlog_updated_usec", "5"));
      EXPECT_TRUE(database.Empty());
      ASSERT_TRUE(database.preferences()->Set(name, "1"));
      EXPECT_FALSE(database.Empty());
    }
    // A new object on the same folder, so the answer has to come from disk and not from memory.
    Database reopened;
    ASSERT_TRUE(Open(&reopened));
    EXPECT_FALSE(reopened.Empty());
  }
}

// A preference the disk will not give back says nothing about emptiness.
TEST_F(DatabaseTest, AnUnreadableCheckpointIsNotAnEmptyDatabase) {
  Seed();
  // Set on the database before it opens, so that the files it opens go through this environment
  // and can be made to fail later.
  FaultEnv env;
  Database database;
  database.set_env(&env);
  // The reopen puts the values into a table file, which is then unreadable.
  ASSERT_TRUE(Open(&database));
  LogCapture log;
  env.set_fail_table_reads(true);
  // A failed read is kept apart from a missing value: the answer is false, and the log names the
  // preference. Taking it for empty would make a filled database look new.
  EXPECT_FALSE(database.Empty());
  env.set_fail_table_reads(false);
  EXPECT_TRUE(log.Contains("SYNCER Could not read the preference min_updated_usec"));
  EXPECT_FALSE(database.Empty());
}

// A fragment list the disk will not give back in full is no list.
TEST_F(DatabaseTest, FragmentsThatCannotBeReadAreAFailureNotAnEmptyList) {
  // Gives the scan a table file to read; on a database with nothing stored, failing table reads
  // would have nothing to act on.
  Seed();
  FaultEnv env;
  Database database;
  database.set_env(&env);
  ASSERT_TRUE(Open(&database));
  LogCapture log;
  std::map<std::string, proto::fragments::Fragment> fragments;
  // Turned on only after the open, which has to succeed first.
  env.set_fail_table_reads(true);
  const bool read = database.LoadFragments(&fragments);
  env.set_fail_table_reads(false);
  EXPECT_FALSE(read);
  EXPECT_TRUE(log.Contains("The scan of the fragments broke off"));
  // The same call succeeds once the disk answers. Only a preference was seeded, so success does
  // not depend on finding a fragment.
  EXPECT_TRUE(database.LoadFragments(&fragments));
}

TEST_F(DatabaseTest, WipingRemovesTheAccountsDatabaseAndOpenCanWipeFirst) {
  Seed();
  ASSERT_TRUE(Database::WipeDatabase(kUser, data_, kServer));
  EXPECT_FALSE(fs::exists(Folder()));
  {
    // Opening after the wipe creates a new database, which has to be empty. The scope closes it so
    // that Seed can open the folder again.
    Database database;
    ASSERT_TRUE(Open(&database));
    EXPECT_TRUE(database.Empty());
  }

  Seed();
  Database wiped;
  // The value seeded just before is gone although the open succeeds, so the wipe came first and
  // the database was created anew.
  ASSERT_TRUE(wiped.Open(kUser, data_, kServer, /*wipe=*/true, true, false, nullptr, nullptr));
  EXPECT_TRUE(wiped.Empty());
}

// LevelDB will not destroy a database that is open, here or elsewhere.
TEST_F(DatabaseTest, WipingADatabaseInUseFailsAndLeavesIt) {
  Database database;
  ASSERT_TRUE(Open(&database));
  ASSERT_TRUE(database.preferences()->Set("min_updated_usec", "5"));
  LogCapture log;
  // LevelDB takes the folder's lock before it destroys anything, so the attempt fails while the
  // files are still whole.
  EXPECT_FALSE(Database::WipeDatabase(kUser, data_, kServer));
  EXPECT_TRUE(log.Contains("Failed to destroy the database: "));
  // The open database goes on working, and its value is still there.
  EXPECT_EQ(database.preferences()->Get("min_updated_usec"), "5");
  EXPECT_FALSE(database.Empty());
}

// A user id comes from the host: only the server's form is a folder name, and
// nothing outside the data folder is opened, created or wiped.
TEST_F(DatabaseTest, AUserIdThatIsNoServerIdIsRefusedAndNothingOutsideIsTouched) {
  // A database beside the data folder, where "../x" would lead.
  const std::string outside = root_ + "/x.2.0";
  {
    Database owner;
    // Created under a valid id and then renamed, because Open would refuse the short name "x"
    // itself.
    ASSERT_TRUE(owner.Open("XxXxXxXxXxX", root_, kServer, false, true, false, nullptr, nullptr));
    ASSERT_TRUE(owner.preferences()->Set("min_updated_usec", "5"));
    fs::rename(root_ + "/XxXxXxXxXxX.2.0", outside);
  }
  // Two paths, ids one letter too short and too long, and ids with a slash, a dot or a letter of
  // two bytes. These last are eleven bytes long, so a test of the length alone would let them
  // through.
  for (const std::string& user_id :
       {std::string("../x"), root_ + "/x", std::string("AbCdEfGhIj"), std::string("AbCdEfGhIjKL"),
        std::string("AbCdE/GhIjK"), std::string("AbCdE.GhIjK"), std::string("..........."), std::string(""),
        std::string("AbCdEfGh\xc3\xa9K")}) {
    SCOPED_TRACE(user_id);
    LogCapture log;
    Database database;
    leveldb::Status status;
    // The wipe flag makes this the strictest form: if the id got through, the database it leads to
    // would be destroyed and not merely opened.
    EXPECT_FALSE(database.Open(user_id, data_, kServer, /*wipe=*/true, true, false, &status, nullptr));
    EXPECT_TRUE(status.IsInvalidArgument()) << status.ToString();
    EXPECT_TRUE(log.Contains("SYNCER Refusing to open a database: the user id"));
    EXPECT_EQ(database.storage(), nullptr);
    EXPECT_FALSE(Database::WipeDatabase(user_id, data_, kServer));
    EXPECT_TRUE(log.Contains("SYNCER Refusing to wipe a database: the user id"));
    // A refusal comes before anything is created, so the data folder stays empty in every case.
    EXPECT_TRUE(FilesIn(data_).empty());
  }
  fs::rename(outside, root_ + "/XxXxXxXxXxX.2.0");
  Database owner;
  // The database must not be created if missing here; otherwise a lost one would be replaced by a
  // new one and the open would still succeed.
  ASSERT_TRUE(owner.Open("XxXxXxXxXxX", root_, kServer, false, false, false, nullptr, nullptr));
  EXPECT_EQ(owner.preferences()->Get("min_updated_usec"), "5");
}

// The account's folder must resolve to itself: a link in its place could send
// the open or the wipe anywhere. A data folder reached through a link is fine.
TEST_F(DatabaseTest, AFolderThatResolvesOutsideTheDataFolderIsRefused) {
  const std::string elsewhere = root_ + "/elsewhere";
  fs::create_directory(elsewhere);
  {
    Database owner;
    // A real database with a value, so that an open or a wipe through the link would have
    // something to destroy.
    ASSERT_TRUE(owner.Open(kUser, elsewhere, kServer, false, true, false, nullptr, nullptr));
    ASSERT_TRUE(owner.preferences()->Set("min_updated_usec", "5"));
  }
  fs::create_directory_symlink(elsewhere + "/" + kUser + ".2.0", Folder());
  // The second link points at a path that does not exist, so it covers a link that cannot be
  // followed.
  fs::create_symlink(root_ + "/nowhere", Folder(".2.1"));

  LogCapture log;
  Database database;
  leveldb::Status status;
  EXPECT_FALSE(database.Open(kUser, data_, kServer, /*wipe=*/true, true, false, &status, nullptr));
  EXPECT_TRUE(status.IsInvalidArgument()) << status.ToString();
  EXPECT_TRUE(log.Contains("is a symbolic link"));
  EXPECT_FALSE(Database::WipeDatabase(kUser, data_, kServer));
  {
    Database owner;
    ASSERT_TRUE(owner.Open(kUser, elsewhere, kServer, false, false, false, nullptr, nullptr));
    // The value survived both the open with the wipe flag and the separate wipe.
    EXPECT_EQ(owner.preferences()->Get("min_updated_usec"), "5");
  }

  // Removes the links themselves and not what they point at.
  fs::remove(Folder());
  fs::remove(Folder(".2.1"));
  fs::create_directory_symlink(data_, root_ + "/data-link");
  Database linked;
  ASSERT_TRUE(linked.Open(kUser, root_ + "/data-link", kServer, false, true, false, nullptr, nullptr));
  // The database appears in the real data folder, so the link above it was followed.
  EXPECT_TRUE(fs::is_directory(Folder()));
  Database nowhere;
  // An empty data folder path is refused as well.
  EXPECT_FALSE(nowhere.Open(kUser, "", kServer, false, true, false, nullptr, nullptr));
}

// A disk that fails is not a damaged database: nothing is repaired (a repair
// would set aside the log it could not convert), the open fails, and the
// values are all there once the disk works again.
TEST_F(DatabaseTest, AFailedOpenIsAFailureAndRepairsNothing) {
  Seed();
  FaultEnv env;
  Database database;
  database.set_env(&env);
  LogCapture log;
  // Opening a LevelDB database has to create new files, so this makes the open fail although the
  // stored data is whole.
  env.set_fail_file_creation(true);
  // The repair status starts with a value that no repair would be expected to leave. Finding it
  // again afterwards shows that none was tried.
  leveldb::Status open_status, repair_status = leveldb::Status::NotSupported("untouched");
  EXPECT_FALSE(database.Open(kUser, data_, kServer, false, true, false, &open_status, &repair_status));
  env.set_fail_file_creation(false);

  EXPECT_TRUE(open_status.IsIOError()) << open_status.ToString();
  EXPECT_TRUE(repair_status.IsNotSupportedError()) << repair_status.ToString();
  EXPECT_TRUE(log.Contains("Could not open " + Folder() + ": IO error"));
  EXPECT_FALSE(log.Contains("Repair"));
  EXPECT_EQ(database.storage(), nullptr);
  EXPECT_EQ(database.preferences(), nullptr);
  // A database that failed to open does not count as empty either, so a failure is not mistaken
  // for a new account.
  EXPECT_FALSE(database.Empty());
  // LevelDB's repair moves files it has replaced or cannot use into a folder of this name, so its
  // absence is a second sign that no repair ran.
  EXPECT_FALSE(fs::exists(Folder() + "/lost"));

  // The same object can be opened again after a failed open; only a second open after a success
  // stops the process.
  ASSERT_TRUE(database.Open(kUser, data_, kServer, false, true, false, nullptr, nullptr));
  EXPECT_EQ(database.preferences()->Get("min_updated_usec"), "1700000000000000");
}

TEST_F(DatabaseTest, ADatabaseAnotherProcessHoldsIsNeitherOpenedNorRepairedNorWiped) {
  Seed();
  // A separate process is needed to test the lock on the file itself. Within one process LevelDB
  // also keeps its own table of held locks, which would catch a second open first.
  LockHolderProcess holder(SYNCER_LOCK_HOLDER, kUser, data_, kServer);
  // Without the wait, this test could open the database before the other process has locked it.
  ASSERT_TRUE(holder.AwaitLocked());

  {
    LogCapture log;
    Database database;
    leveldb::Status open_status, repair_status = leveldb::Status::NotSupported("untouched");
    EXPECT_FALSE(database.Open(kUser, data_, kServer, false, true, false, &open_status, &repair_status));
    // A held lock comes back as an I/O error and not as corruption, and only corruption leads to a
    // repair.
    EXPECT_TRUE(open_status.IsIOError()) << open_status.ToString();
    EXPECT_TRUE(repair_status.IsNotSupportedError());
    EXPECT_TRUE(log.Contains("Could not open " + Folder()));
    EXPECT_FALSE(log.Contains("Repair"));
    EXPECT_FALSE(database.Empty());
    EXPECT_FALSE(Database::WipeDatabase(kUser, data_, kServer));
  }

  // Ends the other process, and its lock with it, before the folder is opened here.
  ASSERT_TRUE(holder.Stop());
  Database database;
  ASSERT_TRUE(Open(&database));
  EXPECT_EQ(database.preferences()->Get("min_updated_usec"), "1700000000000000");
}

// A database whose files are damaged is repaired and opened. A repair that
// can keep everything keeps it in place; one that cannot read the tables
// rebuilds the store (the next sync fills it from the server) and says so.
TEST_F(DatabaseTest, ACorruptDatabaseIsRepairedAndWhatItLostIsTold) {
  struct Case {
    const char* name;
    bool truncate_tables;
  };
  for (const Case& c :
       {Case{"the file naming the manifest is damaged", false}, Case{"and the table files are cut to nothing", true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Database::WipeDatabase(kUser, data_, kServer));
    Seed();
    {
      // The reopen moves the values from the log into a table file.
      Database database;
      ASSERT_TRUE(Open(&database));
    }
    if (c.truncate_tables) {
      // Counts the files cut, so the case cannot pass without having damaged a table.
      int tables = 0;
      for (const std::string& name : FilesIn(Folder())) {
        if (name.size() > 4 && name.substr(name.size() - 4) == ".ldb") {
          fs::resize_file(Folder() + "/" + name, 0);
          ++tables;
        }
      }
      ASSERT_GT(tables, 0);
    }
    // CURRENT holds the name of the manifest, and LevelDB reads it first. Content that does not
    // end in a newline is reported as corruption, which is what starts the repair.
    std::ofstream(Folder() + "/CURRENT", std::ios::trunc) << "garbage";

    LogCapture log;
    Database database;
    leveldb::Status open_status, repair_status = leveldb::Status::NotSupported("untouched");
    ASSERT_TRUE(database.Open(kUser, data_, kServer, false, true, false, &open_status, &repair_status));
    EXPECT_TRUE(open_status.IsCorruption()) << open_status.ToString();
    // The repair reports success in both cases, even when it could keep nothing. Only the outcome
    // in store_repair() and the log tell the two apart.
    EXPECT_TRUE(repair_status.ok()) << repair_status.ToString();
    EXPECT_TRUE(
        log.Contains(c.truncate_tables ? "SYNCER Rebuilt DB at " + Folder() : "SYNCER Repaired DB at " + Folder()));
    EXPECT_TRUE(log.Contains("SYNCER Opened DB at " + Folder()));
    EXPECT_TRUE(log.Contains("SYNCER At " + Folder() + ": the local replica was damaged"));
    const StoreRepair& repair = database.store_repair();
    EXPECT_EQ(repair.outcome, c.truncate_tables ? StoreRepair::Outcome::kRebuilt : StoreRepair::Outcome::kRepaired);
    EXPECT_EQ(repair.Describe().find("does not open") != std::string::npos, c.truncate_tables) << repair.Describe();
    // The value lives only in the table file, so it survives the damaged CURRENT but not the cut
    // tables.
    EXPECT_EQ(database.preferences()->Get("min_updated_usec"), c.truncate_tables ? "" : "1700000000000000");
    EXPECT_EQ(database.Empty(), c.truncate_tables);
  }
}

TEST_F(DatabaseTest, ADatabaseThatCannotBeRepairedFailsToOpen) {
  Seed();
  std::ofstream(Folder() + "/CURRENT", std::ios::trunc) << "garbage";
  FaultEnv env;
  // The damage is found by reading, before new files are needed, so the open still reports
  // corruption. The repair has to write files and fails with an I/O error.
  env.set_fail_file_creation(true);
  LogCapture log;
  Database database;
  database.set_env(&env);
  leveldb::Status open_status, repair_status;
  EXPECT_FALSE(database.Open(kUser, data_, kServer, false, true, false, &open_status, &repair_status));
  EXPECT_TRUE(open_status.IsCorruption()) << open_status.ToString();
  EXPECT_TRUE(repair_status.IsIOError()) << repair_status.ToString();
  EXPECT_TRUE(log.Contains("SYNCER Unable to repair DB at " + Folder()));
  // A failed repair leaves no services behind, just like a failed open.
  EXPECT_EQ(database.storage(), nullptr);
}

TEST_F(DatabaseTest, AMissingDatabaseIsNotCreatedUnlessAsked) {
  Database database;
  leveldb::Status status;
  EXPECT_FALSE(database.Open(kUser, data_, kServer, false, /*create_if_missing=*/false, false, &status, nullptr));
  EXPECT_TRUE(status.IsInvalidArgument()) << status.ToString();
  // LevelDB takes a database as existing when this file is there, so the check is on the file and
  // not on the folder.
  EXPECT_FALSE(fs::exists(Folder() + "/CURRENT"));
}

// Neither the stored marker nor the rollout switch can move the database to
// the second kind, which does not exist: the open says so and goes on.
TEST_F(DatabaseTest, AMigrationRequestIsLoggedAndTheLevelDBDatabaseOpens) {
  // The request is left in the preferences by one open and acted on by the next, so each turn
  // opens the database twice.
  for (bool by_rollout : {false, true}) {
    SCOPED_TRACE(by_rollout);
    ASSERT_TRUE(Database::WipeDatabase(kUser, data_, kServer));
    {
      Database database;
      ASSERT_TRUE(Open(&database));
      if (by_rollout) {
        proto::rollouts::RolloutState rollouts;
        rollouts.set_syncer_db_migration(true);
        database.preferences()->SetRolloutState(rollouts, nullptr);
      } else {
        ASSERT_TRUE(database.preferences()->Set("rocksdb_migration_finished", "1700000000000000"));
      }
      ASSERT_TRUE(database.preferences()->Set("min_updated_usec", "5"));
    }
    LogCapture log;
    Database database;
    ASSERT_TRUE(Open(&database));
    EXPECT_TRUE(
        log.Contains("DB transfer failed: Not implemented: RocksDB not supported, continuing with old "
                     "database"));
    // The old database is the one that opened, with its value intact, and the next check shows
    // that no folder was made for the other kind.
    EXPECT_EQ(database.preferences()->Get("min_updated_usec"), "5");
    EXPECT_FALSE(fs::exists(Folder(".2.1")));
  }
  LogCapture log;
  Database plain;
  // Another account, because the folder of the first still holds a request. Without one, the
  // message must not appear.
  ASSERT_TRUE(plain.Open("ZyXwVuTsRqP", data_, kServer, false, true, false, nullptr, nullptr));
  EXPECT_FALSE(log.Contains("DB transfer failed"));
}

TEST_F(DatabaseTest, TheSecondDatabaseKindIsNotSupported) {
  Database database;
  // A made-up pointer that is not null and is never followed, so the check for null below shows
  // that the call wrote to it.
  db::DB* out = reinterpret_cast<db::DB*>(1);
  const leveldb::Status status = database.OpenRocksDB(Folder(".2.1"), &out);
  EXPECT_TRUE(status.IsNotSupportedError());
  EXPECT_EQ(status.ToString(), "Not implemented: RocksDB not supported");
  EXPECT_EQ(out, nullptr);
}

TEST_F(DatabaseTest, OpeningTwiceStopsTheProcess) {
  // The threadsafe style starts the test program again for the child instead of only forking,
  // which matters because LevelDB runs a background thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Database database;
  ASSERT_TRUE(Open(&database));
  // The child's log goes to stderr first, since EXPECT_DEATH looks for the message there. The
  // second open must die on the check, not return false.
  EXPECT_DEATH(
      {
        syncer::testing::LogToStderr();
        Open(&database);
      },
      "CHECK failed: !db_");
}

}  // namespace
}  // namespace syncer
