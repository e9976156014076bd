/*
 * Checks the one-time upgrades, the index rebuilds and the first thumbnail pass against a real
 * store with a fault-injecting env. A test puts objects and index entries that belong to no object
 * into the store, calls one entry point of Database, and then reads back keys, checksums and
 * marker preferences to see which steps ran. Reopen() stands in for the next start of the process,
 * so markers and half-done work have to survive in the store itself. Faults are switched on just
 * around the call under test and off again before anything else is read or written.
 */
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <leveldb/write_batch.h>

#include "rollouts.pb.h"
#include "syncer.pb.h"
#include "syncer/core/database/database.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/db.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/type.h"
#include "testing/database_fixture.h"
#include "testing/log_capture.h"

namespace syncer {
namespace {

using syncer::testing::LogCapture;

// A server-form id of the type letter: "abcA", the letter, six more.
std::string Id(char letter, const std::string& tail) { return std::string("abcA") + letter + tail; }

// The letter after "abcA" tells the types apart: kThread is "abcAAthrd01" and kMember
// "abcAFmemb01".
const std::string kThread = Id('A', "thrd01");
const std::string kMember = Id('F', "memb01");
const std::string kRobot = Id('F', "robo01");
const std::string kFolder = Id('O', "fold01");
const std::string kFolderMember = Id('P', "fmem01");
const std::string kWorkgroupMember = Id('S', "wmem01");
const std::string kRequest = Id('b', "reqs01");
const std::string kCompany = Id('c', "comp01");
const std::string kDocument = Id('B', "docu01");

// The markers every database gets from its first start.
const std::vector<std::string> kFirstStartMarkers = {
    "perform_index_upgrade_THREAD_11",
    "perform_index_upgrade_FOLDER_8",
    "perform_index_upgrade_FOLDER_OBJECT_7",
    "perform_index_upgrade_CONTACT_6",
    "perform_index_upgrade_COMPANY_3",
    "perform_index_upgrade_WORKGROUP_12",
    "perform_index_upgrade_COMPANY_MEMBER_2",
    "perform_index_upgrade_WORKGROUP_MEMBER_9",
    "perform_index_upgrade_INVITED_COMPANY_MEMBER_2",
    "upgrade_companies_intercept_public_sharing2",
    "user_requests",
    "resync_folder_members",
    "resync_wg_members",
    "resync_folders_for_company_stub",
    "resync_threads_3",
    "resync_thread_members3",
    "resync_robot_thread_members",
    "local_document_snapshots_prelaunch_purge",
    "resource_manifest_parcels",
};

// One index list of each versioned upgrade's type, and a stale entry in it.
const std::vector<std::string> kVersionedLists = {
    "Thread/all",    "Folder/all",      "FolderObject/folder/x", "Contact/affinity",       "Company/all",
    "Workgroup/all", "CompanyMember/x", "WorkgroupMember/x",     "InvitedCompanyMember/x",
};

// Stages a store whose contents betray each one-time step. A rebuild takes away stale index
// entries, a forced resync overwrites part checksums, the purge empties the snapshots and the
// migration rewrites the manifest. Each helper that stages something has a counterpart that reads
// it back.
class IndexUpgradesTest : public syncer::testing::DatabaseFixture {
 protected:
  // One server copy of each type that a one-time step resyncs, all of
  // `sequence` and of part checksum `checksum`.
  void ApplyResyncedTypes(int64_t sequence, uint64_t checksum) {
    Payload payload;
    // Generic over the message type, since these messages are filled through setters of the same
    // names. A member's root is the object it belongs to, while a thread, folder or company is its
    // own root.
    const auto header = [&](auto* object, const std::string& id, const std::string& root_id) {
      object->set_id(id);
      object->set_sequence(sequence);
      object->set_root_id(root_id);
      object->set_part_checksum(checksum);
    };
    header(payload.add_threads(), kThread, kThread);
    ThreadMember* member = payload.add_thread_members();
    header(member, kMember, kThread);
    member->set_thread_id(kThread);
    ThreadMember* robot = payload.add_thread_members();
    header(robot, kRobot, kThread);
    robot->set_thread_id(kThread);
    // This flag is what the filter of the robots-only resync looks at, so the two members can end
    // with different checksums.
    robot->set_robot(true);
    header(payload.add_folders(), kFolder, kFolder);
    header(payload.add_folder_members(), kFolderMember, kFolder);
    header(payload.add_workgroup_members(), kWorkgroupMember, Id('R', "wkgp01"));
    header(payload.add_user_requests(), kRequest, kUserId);
    header(payload.add_companies(), kCompany, kCompany);
    // ASSERT_TRUE returns from this helper and not from the test that called it, and it compiles
    // only in a function that returns void.
    ASSERT_TRUE(Apply(payload));
  }
  // The part checksum of each object of a resynced type.
  std::map<std::string, uint64_t> Checksums() {
    // A forced resync replaces the part checksum with Type::kForcedResyncMark, so a value still
    // equal to the applied one means that the object was left alone.
    return {
        {kThread, Stored<Thread>(kThread).part_checksum()},
        {kMember, Stored<ThreadMember>(kMember).part_checksum()},
        {kRobot, Stored<ThreadMember>(kRobot).part_checksum()},
        {kFolder, Stored<Folder>(kFolder).part_checksum()},
        {kFolderMember, Stored<FolderMember>(kFolderMember).part_checksum()},
        {kWorkgroupMember, Stored<WorkgroupMember>(kWorkgroupMember).part_checksum()},
        {kRequest, Stored<UserRequest>(kRequest).part_checksum()},
        {kCompany, Stored<Company>(kCompany).part_checksum()},
    };
  }
  // The expected result of Checksums() when all the objects got the same treatment. An object
  // added to one of the two maps has to be added to the other, or the comparison fails.
  static std::map<std::string, uint64_t> All(uint64_t checksum) {
    std::map<std::string, uint64_t> all;
    for (const std::string& id :
         {kThread, kMember, kRobot, kFolder, kFolderMember, kWorkgroupMember, kRequest, kCompany}) {
      all[id] = checksum;
    }
    return all;
  }

  void PutStaleEntries(const std::vector<std::string>& lists) {
    // No stored object gives an entry for "ghost", so a rebuild that deletes the list has nothing
    // to write it back from. An entry that is gone therefore proves that its list was rebuilt.
    for (const std::string& list : lists) Put(IndexKey(list, "x", "ghost"), "ghost");
  }
  std::vector<std::string> StaleEntriesLeft(const std::vector<std::string>& lists) {
    // The result keeps the order of `lists`, so "none was rebuilt" can be checked by comparing it
    // with the input itself.
    std::vector<std::string> left;
    for (const std::string& list : lists) {
      if (Exists(IndexKey(list, "x", "ghost"))) left.push_back(list);
    }
    return left;
  }
  void SaveSnapshot() {
    LocalDocumentSnapshot snapshot;
    snapshot.set_dom("<p>draft</p>");
    Changes changes(Changes::LOCAL);
    ASSERT_TRUE(database_->storage()->SaveLocalDocumentSnapshot(kDocument, snapshot, "5", &changes));
  }
  // A resource manifest as older stores kept it, in PbLite text.
  std::string PutPbLiteManifest() {
    ElementResourceManifest manifest;
    manifest.set_resources_sequence(7);
    std::string text;
    // An EXPECT and not an ASSERT, because the helper returns a value. The text goes back to the
    // caller, which compares it later with ManifestData() to tell a migrated manifest from an
    // untouched one.
    EXPECT_TRUE(manifest.SerializePartialToPbLiteString(&text));
    Parcel parcel;
    parcel.set_version("1");
    parcel.set_data(text);
    Put(ParcelKey(Parcel::ELEMENT_RESOURCE_MANIFEST, "manifest"), parcel.SerializeAsString());
    return text;
  }
  std::string ManifestData() {
    Parcel parcel;
    EXPECT_TRUE(parcel.ParseFromString(Get(ParcelKey(Parcel::ELEMENT_RESOURCE_MANIFEST, "manifest"))));
    return parcel.data();
  }
  std::map<std::string, std::string> Markers() {
    std::map<std::string, std::string> markers;
    for (const std::string& key : Keys(kPreferencePrefix)) {
      // sizeof counts the terminating zero of the prefix array, hence the minus one. What remains
      // is the bare marker name.
      const std::string name = key.substr(sizeof(kPreferencePrefix) - 1);
      // Any index upgrade marker is taken, also one that kFirstStartMarkers lacks, so an upgrade
      // that should not have run shows up as an extra name. Other preferences are left out.
      if (name.rfind("perform_index_upgrade_", 0) == 0 ||
          std::find(kFirstStartMarkers.begin(), kFirstStartMarkers.end(), name) != kFirstStartMarkers.end()) {
        markers[name] = Get(key);
      }
    }
    return markers;
  }
  static int Count(LogCapture& log, const std::string& prefix) {
    int count = 0;
    // rfind with position 0 can match only at the start, which makes this a prefix test, and the
    // bool adds 0 or 1. The full rebuild's "Upgrading indexes for all types." would be counted
    // under the per-type prefix too.
    for (const std::string& message : log.messages()) count += message.rfind(prefix, 0) == 0;
    return count;
  }
};

// Two starts over the same kinds of data. The first has no markers and must run each unconditional
// step; the second has them all and must leave fresh data of the same kinds untouched.
TEST_F(IndexUpgradesTest, EveryUpgradeRunsOncePerDatabaseAlsoAcrossReopen) {
  ApplyResyncedTypes(1, 1001);
  PutStaleEntries(kVersionedLists);
  PutStaleEntries({"ThreadMember/x", "Message/x"});
  SaveSnapshot();
  const std::string pblite = PutPbLiteManifest();

  {
    LogCapture log;
    ASSERT_TRUE(database_->RunIndexUpgrades());
    // Each versioned type's lists were written again from its objects; the
    // thread members' second version and the messages' first wait for their
    // conditions.
    EXPECT_EQ(StaleEntriesLeft(kVersionedLists), std::vector<std::string>());
    // The prefix a rebuild deletes ends in a slash, so the rebuild of "Thread/" does not reach
    // "ThreadMember/x".
    EXPECT_EQ(StaleEntriesLeft({"ThreadMember/x", "Message/x"}),
              (std::vector<std::string>{"ThreadMember/x", "Message/x"}));
    // Nine is the length of the versioned upgrade table. The seven resyncs below are the six of
    // the resync table and one for all thread members, which also covers the robots.
    EXPECT_EQ(Count(log, "Upgrading indexes for "), 9);
    EXPECT_EQ(Count(log, "Forcing resync for "), 7);
  }
  EXPECT_EQ(Checksums(), All(Type::kForcedResyncMark));
  EXPECT_EQ(Keys(kLocalDocumentSnapshotPrefix), std::vector<std::string>());
  // The old data was PbLite text. It has to differ now and also parse as the binary form with the
  // sequence 7 intact, so a manifest that was merely emptied would not pass.
  EXPECT_NE(ManifestData(), pblite);
  ElementResourceManifest migrated;
  ASSERT_TRUE(migrated.ParseFromString(ManifestData()));
  EXPECT_EQ(migrated.resources_sequence(), 7);
  // The values are kept as well as the names. They are the times the steps ran, so the comparison
  // after the second start also shows that no marker was written again.
  const std::map<std::string, std::string> markers = Markers();
  std::vector<std::string> names;
  for (const auto& [name, value] : markers) {
    names.push_back(name);
    EXPECT_FALSE(value.empty()) << name;
  }
  // The names come out of a std::map in sorted order, while kFirstStartMarkers is in the order the
  // steps run. A copy is sorted because another test depends on the run order.
  std::vector<std::string> expected = kFirstStartMarkers;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);

  // The next start finds every marker: nothing runs again, so what the steps
  // would undo stays.
  Reopen();
  // The checksum 1002 differs from both the first start's 1001 and the resync mark, so finding it
  // afterwards shows that these copies were stored and then not resynced.
  ApplyResyncedTypes(2, 1002);
  PutStaleEntries(kVersionedLists);
  SaveSnapshot();
  PutPbLiteManifest();
  {
    LogCapture log;
    ASSERT_TRUE(database_->RunIndexUpgrades());
    EXPECT_EQ(Count(log, "Upgrading indexes for "), 0);
    EXPECT_EQ(Count(log, "Forcing resync for "), 0);
  }
  EXPECT_EQ(StaleEntriesLeft(kVersionedLists), kVersionedLists);
  EXPECT_EQ(Checksums(), All(1002));
  EXPECT_EQ(Keys(kLocalDocumentSnapshotPrefix).size(), 1u);
  EXPECT_EQ(ManifestData(), pblite);
  EXPECT_EQ(Markers(), markers);
}

// Covers the branches that depend on earlier markers or on a rollout. Each case sets up what ran
// before, runs the upgrades once and looks at the two conditional lists and the two thread
// members.
TEST_F(IndexUpgradesTest, ConditionalStepsFollowTheirMarkersAndTheRollout) {
  const struct {
    const char* what;
    std::vector<std::string> markers_before;
    bool teams_replies;
    // Stale entries the upgrades take away.
    std::vector<std::string> rebuilt;
    // 666 is the checksum a resynced member has, 1001 the one it was applied with. With only
    // "resync_thread_members3" set, the filter picks the robot alone, which gives 1001 for kMember
    // and 666 for kRobot.
    std::map<std::string, uint64_t> member_checksums;
  } cases[] = {
      {"a database that never had the members' first version", {}, false, {}, {{kMember, 666}, {kRobot, 666}}},
      {"the members' first version ran once",
       {"perform_index_upgrade_THREAD_MEMBER_1"},
       false,
       {"ThreadMember/x"},
       {{kMember, 666}, {kRobot, 666}}},
      {"the members were resynced before the robots joined them",
       {"resync_thread_members3"},
       false,
       {},
       {{kMember, 1001}, {kRobot, 666}}},
      {"both member resyncs ran",
       {"resync_thread_members3", "resync_robot_thread_members"},
       false,
       {},
       {{kMember, 1001}, {kRobot, 1001}}},
      {"replies in teams are rolled out", {}, true, {"Message/x"}, {{kMember, 666}, {kRobot, 666}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one fixture, so each begins by emptying the store and opening it again.
    // Otherwise the markers of the case before would suppress the steps of this one.
    ASSERT_TRUE(db()->DeleteAll().ok());
    Reopen();
    ApplyResyncedTypes(1, 1001);
    PutStaleEntries({"ThreadMember/x", "Message/x"});
    // A marker counts as set when its value is not empty, so "1" serves as well as a time.
    for (const std::string& marker : c.markers_before) ASSERT_TRUE(database_->preferences()->Set(marker, "1"));
    if (c.teams_replies) {
      proto::rollouts::RolloutState rollouts;
      rollouts.set_teams_replies(true);
      Changes changes(Changes::NETWORK);
      database_->preferences()->SetRolloutState(rollouts, &changes);
    }

    ASSERT_TRUE(database_->RunIndexUpgrades());
    std::vector<std::string> left = {"ThreadMember/x", "Message/x"};
    // Each list in `rebuilt` must be one of the two in `left`, since erasing the end iterator is
    // undefined. With {"Message/x"} rebuilt, {"ThreadMember/x"} is left.
    for (const std::string& list : c.rebuilt) left.erase(std::find(left.begin(), left.end(), list));
    EXPECT_EQ(StaleEntriesLeft({"ThreadMember/x", "Message/x"}), left);
    const std::map<std::string, uint64_t> checksums = Checksums();
    EXPECT_EQ((std::map<std::string, uint64_t>{{kMember, checksums.at(kMember)}, {kRobot, checksums.at(kRobot)}}),
              c.member_checksums);
    // Whichever branch was taken, both markers are set in the end: by the resync of all members,
    // by the robots-only resync, or beforehand by the case.
    EXPECT_FALSE(Preference("resync_thread_members3").empty());
    EXPECT_FALSE(Preference("resync_robot_thread_members").empty());
    EXPECT_EQ(Preference("perform_index_upgrade_MESSAGE_1").empty(), !c.teams_replies);
  }
}

TEST_F(IndexUpgradesTest, AFailedStepEndsTheRunAndLeavesItsMarkerForTheNextStart) {
  // Everything before the purge has run.
  for (const std::string& marker : kFirstStartMarkers) {
    // Relies on kFirstStartMarkers being in run order. With the earlier steps marked as done the
    // run only reads until it gets to the purge, so the purge meets the failing writes first.
    if (marker == "local_document_snapshots_prelaunch_purge") break;
    ASSERT_TRUE(database_->preferences()->Set(marker, "1"));
  }
  SaveSnapshot();
  const std::string pblite = PutPbLiteManifest();

  LogCapture log;
  env_.set_fail_log_writes(true);
  EXPECT_FALSE(database_->RunIndexUpgrades());
  env_.set_fail_log_writes(false);
  EXPECT_TRUE(log.Contains("DB write error: "));
  EXPECT_EQ(Keys(kLocalDocumentSnapshotPrefix).size(), 1u);
  EXPECT_EQ(Preference("local_document_snapshots_prelaunch_purge"), "");
  // The step after it did not run either.
  EXPECT_EQ(ManifestData(), pblite);
  EXPECT_EQ(Preference("resource_manifest_parcels"), "");
  // A marker from before the failure keeps its "1", so the failed run did not write it anew.
  EXPECT_EQ(Preference("resync_threads_3"), "1");

  Reopen();
  ASSERT_TRUE(database_->RunIndexUpgrades());
  EXPECT_EQ(Keys(kLocalDocumentSnapshotPrefix), std::vector<std::string>());
  EXPECT_NE(ManifestData(), pblite);
  EXPECT_NE(Preference("local_document_snapshots_prelaunch_purge"), "");
  EXPECT_NE(Preference("resource_manifest_parcels"), "");
}

// Calls a single upgrade directly. The same Database must succeed once writes work again, without
// a reopen, because the failed call left neither a marker nor a change to the list.
TEST_F(IndexUpgradesTest, AFailedRebuildLeavesItsMarkerUnset) {
  PutStaleEntries({"Thread/all"});
  env_.set_fail_log_writes(true);
  EXPECT_FALSE(database_->UpgradeIndexes(proto::id::THREAD, 11));
  env_.set_fail_log_writes(false);
  EXPECT_EQ(Preference("perform_index_upgrade_THREAD_11"), "");
  EXPECT_EQ(StaleEntriesLeft({"Thread/all"}), std::vector<std::string>{"Thread/all"});
  ASSERT_TRUE(database_->UpgradeIndexes(proto::id::THREAD, 11));
  EXPECT_EQ(StaleEntriesLeft({"Thread/all"}), std::vector<std::string>());
  EXPECT_NE(Preference("perform_index_upgrade_THREAD_11"), "");
  // A negative version and a number of no name still get markers of their own.
  EXPECT_TRUE(database_->UpgradeIndexes(proto::id::THREAD, -2));
  EXPECT_NE(Preference("perform_index_upgrade_THREAD_-2"), "");
  EXPECT_TRUE(database_->UpgradeIndexes(static_cast<proto::id::Type>(-3), 1));
  // Type_Name gives an empty string for a number without a name, so the two underscores around it
  // in the marker meet.
  EXPECT_NE(Preference("perform_index_upgrade__1"), "");
}

// Compares the whole index before and after a rebuild. The entries that the objects' own writes
// produced are the reference, and a rebuild has to arrive at exactly those keys.
class IndexRebuildTest : public syncer::testing::DatabaseFixture {
 protected:
  // Three threads and three folders, applied from the server; the index
  // entries they give.
  std::vector<std::string> ApplyListedObjects() {
    Payload payload;
    for (int i = 0; i < 3; ++i) {
      Thread* thread = payload.add_threads();
      thread->set_id(Id('A', "thrd0" + std::to_string(i)));
      thread->set_sequence(1);
      thread->set_part_checksum(1001);
      thread->set_updated_usec(1000 + i);
      Folder* folder = payload.add_folders();
      folder->set_id(Id('O', "fold0" + std::to_string(i)));
      folder->set_sequence(1);
      folder->set_part_checksum(1001);
    }
    EXPECT_TRUE(Apply(payload));
    // Returns all index keys of the store, so the caller must not have left other index entries in
    // it if it wants just those of these six objects.
    return Keys(kIndexPrefix);
  }
};

// The rebuild deletes by the prefix "Folder/", slash included. "Folder/all" falls under it and
// "FolderObject/folder/f" does not.
TEST_F(IndexRebuildTest, ATypeRebuildTouchesOnlyItsOwnLists) {
  Put(IndexKey("Folder/all", "x", "ghost"), "ghost");
  Put(IndexKey("FolderObject/folder/f", "x", "ghost"), "ghost");
  Put(IndexKey("Thread/all", "x", "ghost"), "ghost");
  // No folder is stored: its lists go, those of similar names stay.
  ASSERT_TRUE(database_->RebuildIndexesForType(proto::id::FOLDER));
  EXPECT_EQ(Keys(kIndexPrefix), (std::vector<std::string>{IndexKey("FolderObject/folder/f", "x", "ghost"),
                                                          IndexKey("Thread/all", "x", "ghost")}));
}

TEST_F(IndexRebuildTest, ATypeRebuildInSeveralCommitsGivesTheEntriesOfItsObjectsOrRunsAgain) {
  Payload payload;
  for (int i = 0; i < 3; ++i) {
    Thread* thread = payload.add_threads();
    thread->set_id(Id('A', "thrd0" + std::to_string(i)));
    thread->set_sequence(1);
    thread->set_part_checksum(1001);
    thread->set_inbox_position(1000 + i);
    thread->set_starred(i == 1);
  }
  // An object of another type, so that the comparison with `entries` at the end also covers index
  // entries that a rebuild of the threads has no business changing.
  Folder* folder = payload.add_folders();
  folder->set_id(Id('O', "fold01"));
  folder->set_sequence(1);
  folder->set_part_checksum(1001);
  ASSERT_TRUE(Apply(payload));
  const std::vector<std::string> entries = Keys(kIndexPrefix);
  ASSERT_EQ(Inconsistencies(), std::vector<std::string>());

  // Enough stale entries of the type's lists that deleting them takes more
  // than one commit.
  const int kStale = 100000;
  leveldb::WriteBatch stale;
  // Counting from 1000000 gives each position seven digits, so the keys are distinct. With a
  // 49-character id as well, 100000 deletions come to more than 5 MB, against steps of about 1 MB.
  for (int i = 0; i < kStale; ++i) {
    stale.Put(IndexKey("Thread/all", std::to_string(1000000 + i), "abcAAstale-entry-of-a-thread-the-store-never-held"),
              "x");
  }
  ASSERT_TRUE(db()->Write(db::WriteOptions(), &stale).ok());

  // Stopped after its first commit: the marker stays unset, and the next
  // start's run of the upgrade gives the lists the objects' own writes gave.
  env_.ClearLogRecords();
  // Lets one log write through and fails those after it. The records were cleared just before, so
  // the count of one below is the rebuild's first step and nothing from the setup.
  env_.FailLogWritesAfter(1);
  EXPECT_FALSE(database_->UpgradeIndexes(proto::id::THREAD, 11));
  env_.set_fail_log_writes(false);
  ASSERT_EQ(env_.log_records().size(), 1u);
  EXPECT_EQ(Preference("perform_index_upgrade_THREAD_11"), "");
  Reopen();
  env_.ClearLogRecords();
  ASSERT_TRUE(database_->UpgradeIndexes(proto::id::THREAD, 11));
  // The stale entries that remain still need several steps, and the marker is a write of its own
  // after them.
  EXPECT_GE(env_.log_records().size(), 3u);
  EXPECT_EQ(Keys(kIndexPrefix), entries);
  EXPECT_EQ(Inconsistencies(), std::vector<std::string>());
  EXPECT_NE(Preference("perform_index_upgrade_THREAD_11"), "");
}

// The resync rewrites stored threads without a change to what they say. Running it through the
// search index or the unread count a second time would show up as a doubled or a lost result.
TEST_F(IndexRebuildTest, AForcedResyncLeavesTheInMemoryListsAndTheSearchIndexAsTheyWere) {
  Payload payload;
  for (int i = 0; i < 2; ++i) {
    Thread* chat = payload.add_threads();
    chat->set_id(Id('A', "chat0" + std::to_string(i)));
    chat->set_sequence(1);
    chat->set_part_checksum(1001);
    // A document found by its title, and an unread chat.
    chat->set_thread_class(i == 0 ? proto::threads::ThreadEnum::DOCUMENT : proto::threads::ThreadEnum::GROUP_CHAT);
    chat->set_inbox_position(1000 + i);
    chat->set_unread_count(1);
    chat->mutable_inbox_record()->set_effective_title("Roadmap Review " + std::to_string(i));
  }
  ASSERT_TRUE(Apply(payload));
  const std::vector<std::string> chats = {Id('A', "chat00"), Id('A', "chat01")};
  // A lambda, so that the identical query runs before and after the resync. It asks for document
  // threads, so the group chat stays out although its title contains the word too.
  const auto found = [&] {
    return syncer::testing::FoundIds(database_.get(), "roadmap", proto::autocomplete::DOCUMENT_THREAD);
  };
  ASSERT_EQ(found(), std::vector<std::string>{chats[0]});
  // Both threads have an unread message, but the count is 1 because just one of them is a chat.
  ASSERT_EQ(database_->local_indexes()->UnreadChatCount(), 1);

  ASSERT_TRUE(database_->ForceResyncForType(proto::id::THREAD));
  EXPECT_EQ(Stored<Thread>(chats[0]).part_checksum(), Type::kForcedResyncMark);
  EXPECT_EQ(Stored<Thread>(chats[1]).part_checksum(), Type::kForcedResyncMark);
  EXPECT_EQ(found(), std::vector<std::string>{chats[0]});
  EXPECT_EQ(database_->local_indexes()->UnreadChatCount(), 1);
  EXPECT_EQ(Inconsistencies(), std::vector<std::string>());
}

TEST_F(IndexRebuildTest, AFullRebuildGivesExactlyTheEntriesOfTheStoredObjects) {
  const std::vector<std::string> entries = ApplyListedObjects();
  // The helper reports a failed apply with an EXPECT, which does not stop the test. This check
  // does, before the entries are used as the reference.
  ASSERT_FALSE(HasFailure());
  ASSERT_FALSE(entries.empty());
  ASSERT_EQ(Inconsistencies(), std::vector<std::string>());

  // Damage the entries: one lost, one left over from nothing.
  ASSERT_TRUE(db()->Put(db::WriteOptions(), IndexKey("Thread/all", "x", "ghost"), "ghost").ok());
  // Written straight to the database, past the storage layer, so that the object stays stored
  // while its entry is gone.
  leveldb::WriteBatch loss;
  loss.Delete(entries.front());
  ASSERT_TRUE(db()->Write(db::WriteOptions(), &loss).ok());
  EXPECT_EQ(Inconsistencies(),
            (std::vector<std::string>{"missing " + entries.front(), "stale " + IndexKey("Thread/all", "x", "ghost")}));

  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(database_->RebuildIndexes(&changes));
  EXPECT_EQ(Keys(kIndexPrefix), entries);
  EXPECT_EQ(Inconsistencies(), std::vector<std::string>());

  // A rebuild whose commit fails changes nothing and says so.
  ASSERT_TRUE(db()->Put(db::WriteOptions(), IndexKey("Thread/all", "x", "ghost"), "ghost").ok());
  // The entries of six objects stay far below a step's size, so this rebuild has a single commit.
  // The pending marker sits in that same batch, and its failure therefore leaves the store as it
  // was.
  env_.set_fail_log_writes(true);
  // A fresh Changes, so that the error flag checked below can come from this run alone.
  Changes failed(Changes::LOCAL);
  EXPECT_FALSE(database_->RebuildIndexes(&failed));
  env_.set_fail_log_writes(false);
  EXPECT_TRUE(failed.leveldb_write_error());
  EXPECT_TRUE(Exists(IndexKey("Thread/all", "x", "ghost")));
}

// A scan that breaks off on a read error ends the rebuild as a failure: it
// must not go on as if the objects it did not reach were never stored.
TEST_F(IndexRebuildTest, ARebuildWhoseReadsBreakOffFailsAndKeepsTheLists) {
  ASSERT_TRUE(database_->RunIndexUpgrades());
  const std::vector<std::string> entries = ApplyListedObjects();
  ASSERT_FALSE(entries.empty());
  // Reopening moves everything into table files, whose reads then fail.
  Reopen();

  LogCapture log;
  env_.set_fail_table_reads(true);
  int visited = 0;
  // The scan is also tried by itself: it has to return false, and not pass for a scan of an empty
  // store, which would visit nothing either.
  const bool read = database_->storage()->ForEachObject(
      [&](const Type&, const leveldb::Slice&, const google::protobuf::Message&) { ++visited; }, "");
  Changes changes(Changes::LOCAL);
  const bool rebuilt = database_->RebuildIndexes(&changes);
  // Switched off before the checks, because Keys() below reads the same tables.
  env_.set_fail_table_reads(false);
  EXPECT_FALSE(read);
  EXPECT_EQ(visited, 0);
  EXPECT_FALSE(rebuilt);
  EXPECT_TRUE(log.Contains("broke off"));
  // The scan of the old entries failed before a step was committed, so the deletions gathered up
  // to then were dropped with the batch.
  EXPECT_EQ(Keys(kIndexPrefix), entries);
}

TEST_F(IndexRebuildTest, AFullRebuildStoppedBetweenItsCommitsIsFinishedByTheNextStart) {
  // A started database: its one-time upgrades never run again.
  ASSERT_TRUE(database_->RunIndexUpgrades());
  const std::vector<std::string> entries = ApplyListedObjects();
  ASSERT_FALSE(entries.empty());

  // Enough stale entries, after the real ones in key order, that deleting
  // them takes more than one commit of the rebuild.
  const int kStale = 100000;
  leveldb::WriteBatch stale;
  for (int i = 0; i < kStale; ++i) {
    // '~' sorts after the ASCII letters, so the real entries are the first to be deleted and fall
    // into the first commit. That is the worst place to stop: the lists have lost them and the new
    // ones are not yet written.
    stale.Put(IndexKey("~stale", std::to_string(1000000 + i), "abcAAstale-entry-of-an-object-the-store-never-held"),
              "x");
  }
  ASSERT_TRUE(db()->Write(db::WriteOptions(), &stale).ok());

  // The rebuild's first commit is stored, the next one is not, as if the
  // process had stopped between them.
  env_.ClearLogRecords();
  env_.FailLogWritesAfter(1);
  Changes changes(Changes::LOCAL);
  // The commit that gets through carries the pending marker together with the first deletions, so
  // the store cannot hold the one without the other.
  EXPECT_FALSE(database_->RebuildIndexes(&changes));
  env_.set_fail_log_writes(false);
  ASSERT_EQ(env_.log_records().size(), 1u);
  const std::vector<std::string> half = Keys(kIndexPrefix);
  ASSERT_LT(half.size(), entries.size() + kStale);
  ASSERT_GT(half.size(), 0u);
  // Real entries must be missing at this point, or the next start would have nothing to repair.
  // std::includes needs sorted ranges, which keys read in key order are.
  ASSERT_FALSE(std::includes(half.begin(), half.end(), entries.begin(), entries.end()));

  Reopen();
  // The upgrade markers are all set, so the pending marker is the one thing that can make this run
  // rebuild the lists.
  ASSERT_TRUE(database_->RunIndexUpgrades());
  EXPECT_EQ(Keys(kIndexPrefix), entries);
  EXPECT_EQ(Inconsistencies(), std::vector<std::string>());
  EXPECT_EQ(Preference("index_rebuild_pending"), "");

  // A rebuild that ends leaves nothing for the next start to do.
  ASSERT_TRUE(db()->Write(db::WriteOptions(), &stale).ok());
  env_.ClearLogRecords();
  ASSERT_TRUE(database_->RebuildIndexes(&changes));
  // At least two records show that this rebuild, too, went through a state with the marker stored,
  // and the check below that its last step took it away.
  EXPECT_GE(env_.log_records().size(), 2u);
  EXPECT_EQ(Keys(kIndexPrefix), entries);
  EXPECT_EQ(Preference("index_rebuild_pending"), "");
}

class ThumbnailParcelsTest : public syncer::testing::DatabaseFixture {
 protected:
  // Writes the object's key directly, so a download request found later comes from the first-time
  // pass and not from storing the document.
  void PutDocument(const std::string& id) {
    Document document;
    document.set_id(id);
    document.set_sequence(1);
    document.set_updated_usec(77);
    Put(ObjectKey(id), document.SerializeAsString());
  }
  // The empty last part turns the key into a prefix, so a request for the document counts whatever
  // follows in its key.
  bool Requested(const std::string& id) { return !Keys(ParcelDownloadKey(Parcel::THUMBNAIL, id, "")).empty(); }
};

TEST_F(ThumbnailParcelsTest, TheFirstStartRequestsTheThumbnailOfEveryStoredDocument) {
  PutDocument(kDocument);
  database_->EnableThumbnailParcels();
  EXPECT_TRUE(database_->storage()->thumbnail_parcels_enabled());
  EXPECT_TRUE(Requested(kDocument));
  EXPECT_NE(Preference("parcels_initialized"), "");

  // Later starts only switch them on.
  const std::string other = Id('B', "docu02");
  PutDocument(other);
  Reopen();
  // The switch lives in memory and is off after each open, unlike the marker, so each start has to
  // call EnableThumbnailParcels() again.
  EXPECT_FALSE(database_->storage()->thumbnail_parcels_enabled());
  database_->EnableThumbnailParcels();
  EXPECT_TRUE(database_->storage()->thumbnail_parcels_enabled());
  // This document was stored before the call, so it lacks a request just because the marker kept
  // the pass from running a second time.
  EXPECT_FALSE(Requested(other));
}

TEST_F(ThumbnailParcelsTest, AFirstStartThatCouldNotWriteIsTriedAgain) {
  PutDocument(kDocument);
  // Each of the two writes of the first start failing in turn: the
  // documents' pass, then the marker after it.
  for (const int commits : {0, 1}) {
    SCOPED_TRACE(commits);
    // With 0 the pass itself fails and the marker is not attempted. With 1 the requests are stored
    // and the marker fails, so the retry runs the pass over documents that already have theirs.
    env_.FailLogWritesAfter(commits);
    database_->EnableThumbnailParcels();
    env_.set_fail_log_writes(false);
    // The switch is set before anything is written, so a failed pass does not turn the thumbnails
    // off for this run.
    EXPECT_TRUE(database_->storage()->thumbnail_parcels_enabled());
    EXPECT_EQ(Preference("parcels_initialized"), "");

    Reopen();
    database_->EnableThumbnailParcels();
    EXPECT_TRUE(Requested(kDocument));
    EXPECT_NE(Preference("parcels_initialized"), "");
    // Clears the marker and the request of this round, so that the next one begins as a first
    // start again.
    ASSERT_TRUE(db()->DeleteAll().ok());
    Reopen();
    PutDocument(kDocument);
  }
}

}  // namespace
}  // namespace syncer
