#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "autocomplete.pb.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/storage.h"
#include "testing/log_capture.h"
#include "testing/payload_fixture.h"

namespace syncer {
namespace {

using proto::id::GroupTombstone;
using syncer::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr char kThread[] = "abcAAAthrd1";
// Shares the thread's first three characters.
constexpr char kOtherThread[] = "abcAAAthrd2";

GroupTombstone MakeTombstone(const std::string& root_id, proto::id::Type type,
                             GroupTombstone::TombstoneType tombstone_type, int64_t sequence = 0) {
  GroupTombstone tombstone;
  tombstone.set_root_id(root_id);
  tombstone.set_group_id_type(type);
  tombstone.set_tombstone_type(tombstone_type);
  tombstone.set_sequence(sequence);
  return tombstone;
}

class TombstoneTest : public syncer::testing::PayloadFixture {
 protected:
  // A message of the thread as the server wrote it, with its checksum entry
  // and its place in the thread's list.
  void StoreMessage(const std::string& id, int64_t sequence, const std::string& root_id = kThread) {
    Message message;
    message.set_id(id);
    message.set_sequence(sequence);
    message.set_root_id(root_id);
    message.set_thread_id(root_id);
    message.set_part_checksum(sequence);
    message.set_created_usec(sequence);
    ASSERT_TRUE(Write(message));
  }
  // The ids left in the thread's stored message list.
  std::vector<std::string> ListedMessages(const std::string& thread_id = kThread) {
    std::vector<std::string> ids;
    for (const std::string& key : Keys(IndexListPrefix("Message/" + thread_id))) {
      ids.push_back(key.substr(key.find('#') + 1));
    }
    return ids;
  }
  static std::vector<std::string> ToldLists(const Changes& changes) {
    std::vector<std::string> lists;
    const ChangesData data = Told(changes);
    for (const auto& index : data.indexes()) lists.push_back(index.index_id());
    return lists;
  }
};

// A member of the group is removed with its index entries, checksum entry
// and marker; one the server never confirmed, one with local edits and one of
// another root stay.
TEST_F(TombstoneTest, AGroupIsRemovedByItsRootAndSequence) {
  struct Case {
    const char* name;
    GroupTombstone::TombstoneType type;
    int64_t sequence;
    std::vector<std::string> removed;
  };
  const Case cases[] = {
      {"below sequence 100", GroupTombstone::MAX_SEQUENCE, 100, {"abcADAmsg98", "abcADAmsg99"}},
      {"all", GroupTombstone::ALL, 0, {"abcADAmsg98", "abcADAmsg99", "abcADAmsgA0", "abcADAmsgA1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    leveldb::WriteBatch wipe;
    for (const std::string& prefix : {kObjectPrefix, kIndexPrefix, kObjectChecksumPrefix, kDirtyPrefix}) {
      for (const auto& key : Keys(prefix)) wipe.Delete(key);
    }
    CommitBatch(&wipe);

    StoreMessage("abcADAmsg98", 98);
    StoreMessage("abcADAmsg99", 99);
    StoreMessage("abcADAmsgA0", 100);
    StoreMessage("abcADAmsgA1", 101);
    StoreMessage("abcADAuncnf", 5);
    leveldb::WriteBatch unconfirmed;
    unconfirmed.Delete(ObjectChecksumKey("abcADAuncnf"));
    CommitBatch(&unconfirmed);
    StoreMessage("abcADAedit1", 5);
    Message edited = Stored<Message>("abcADAedit1");
    edited.add_dirty(9);
    ASSERT_TRUE(Write(edited));
    StoreMessage("abcADAothr1", 5, kOtherThread);

    LogCapture log;
    Changes changes(Changes::NETWORK);
    storage_.Tombstone(MakeTombstone(kThread, proto::id::MESSAGE, c.type, c.sequence), &changes);

    std::vector<std::string> kept = {"abcADAedit1", "abcADAothr1", "abcADAuncnf"};
    for (const std::string& id : {"abcADAmsg98", "abcADAmsg99", "abcADAmsgA0", "abcADAmsgA1"}) {
      const bool removed = std::find(c.removed.begin(), c.removed.end(), id) != c.removed.end();
      EXPECT_EQ(Exists(ObjectKey(id)), !removed) << id;
      EXPECT_EQ(Exists(ObjectChecksumKey(id)), !removed) << id;
      if (!removed) kept.push_back(id);
    }
    for (const std::string& id : kept) EXPECT_TRUE(Exists(ObjectKey(id))) << id;
    EXPECT_TRUE(Exists(DirtyKey("abcADAedit1")));
    EXPECT_THAT(ListedMessages(), ::testing::Not(::testing::Contains(c.removed.front())));
    EXPECT_EQ(ListedMessages().size(), kept.size() - 1);  // the other thread's is in its own list
    // The page hears of the list, not of written objects.
    EXPECT_THAT(ToldLists(changes), ::testing::Contains("Message/" + std::string(kThread)));
    EXPECT_THAT(ToldIds(changes), IsEmpty());
    EXPECT_TRUE(log.Contains("TOMBSTONE " + std::to_string(c.removed.size()) + " (" + c.removed.front() + "..." +
                             c.removed.back() + ") in "));
    EXPECT_TRUE(log.Contains("TOMBSTONE kept 1 with local edits"));
  }
}

// Sections made here carry "temp:C:" before the root's characters and are
// members too; one removed id is the summary alone.
TEST_F(TombstoneTest, SectionsMadeHereAreMembers) {
  const std::string made_here = "temp:C:abc0123456789abcdef0123456789";
  Section section = MakeSection(made_here, kThread, 3);
  ASSERT_TRUE(Write(section));
  ASSERT_TRUE(Exists(ObjectChecksumKey(made_here)));
  LogCapture log;
  Changes changes(Changes::NETWORK);
  storage_.Tombstone(MakeTombstone(kThread, proto::id::SECTION, GroupTombstone::ALL), &changes);
  EXPECT_FALSE(Exists(ObjectKey(made_here)));
  EXPECT_TRUE(log.Contains("TOMBSTONE 1 (" + made_here + ") in "));

  LogCapture quiet;
  storage_.Tombstone(MakeTombstone(kThread, proto::id::SECTION, GroupTombstone::ALL), &changes);
  EXPECT_FALSE(quiet.Contains("TOMBSTONE"));
}

// What goes leaves the in-memory lists and the search index as a deleted
// object does.
TEST_F(TombstoneTest, RemovedObjectsLeaveTheLocalIndexesAndTheSearchIndex) {
  const std::string workgroup_id = "abcARwgrp01";
  Workgroup workgroup;
  workgroup.set_id(workgroup_id);
  workgroup.set_sequence(1);
  workgroup.set_part_checksum(1);
  workgroup.set_name("Rocket Team");
  workgroup.set_member_level(proto::teams::WorkgroupMemberEnum::CREATOR);
  WorkgroupMember member;
  member.set_id("abcASwgmem1");
  member.set_sequence(1);
  member.set_part_checksum(1);
  member.set_root_id(workgroup_id);
  member.set_workgroup_id(workgroup_id);
  member.set_user_id(kUserId);
  member.set_level(proto::teams::WorkgroupMemberEnum::CREATOR);
  Changes written(Changes::NETWORK);
  ASSERT_TRUE(Write({&workgroup, &member}, &written));
  std::string member_id;
  ASSERT_TRUE(local_indexes_.GetWorkgroupMemberId(kUserId, &member_id));
  ASSERT_THAT(Find("rocket", proto::autocomplete::WORKGROUP), ElementsAre(workgroup_id));

  Changes changes(Changes::NETWORK);
  storage_.Tombstone(MakeTombstone(workgroup_id, proto::id::WORKGROUP_MEMBER, GroupTombstone::ALL), &changes);
  storage_.Tombstone(MakeTombstone(workgroup_id, proto::id::WORKGROUP, GroupTombstone::ALL), &changes);

  EXPECT_THAT(Keys(kObjectPrefix), IsEmpty());
  EXPECT_FALSE(local_indexes_.GetWorkgroupMemberId(kUserId, &member_id));
  EXPECT_THAT(Find("rocket", proto::autocomplete::WORKGROUP), IsEmpty());
  EXPECT_THAT(IndexKeysOf(workgroup_id), IsEmpty());
  EXPECT_THAT(ToldLists(changes),
              ::testing::IsSupersetOf(std::vector<std::string>{"Workgroup/all", "WorkgroupMember/" + workgroup_id}));
}

// A tombstone the store has no objects for is refused with an error.
TEST_F(TombstoneTest, ATombstoneOfATypeWithoutStoredObjectsIsRefused) {
  StoreMessage("abcADAmsg98", 98);
  for (int number : {78, 80, 94, 61}) {
    SCOPED_TRACE(number);
    LogCapture log;
    Changes changes(Changes::NETWORK);
    storage_.Tombstone(MakeTombstone(kThread, static_cast<proto::id::Type>(number), GroupTombstone::ALL), &changes);
    EXPECT_TRUE(log.Contains("Refusing GroupTombstone of type " + std::to_string(number)));
    EXPECT_TRUE(Exists(ObjectKey("abcADAmsg98")));
    EXPECT_TRUE(changes.empty(false));
  }
}

// A server of a newer build names a type or a kind this build does not know.
// Parsed from its bytes, the field reads as its default (a thread's type, a
// tombstone below a sequence), which would delete the thread or its older
// messages on a guess; kept in the field (as the PbLite reader keeps it), it
// names nothing here. Either way the tombstone removes nothing.
TEST_F(TombstoneTest, ATombstoneOfATypeOrKindThisBuildDoesNotKnowRemovesNothing) {
  Thread thread;
  thread.set_id(kThread);
  thread.set_sequence(7);
  thread.set_root_id(kThread);
  thread.set_part_checksum(7);
  constexpr int kNewer = 170;
  struct Case {
    const char* name;
    GroupTombstone tombstone;
  } cases[] = {
      {"a type of a newer build", MakeTombstone(kThread, static_cast<proto::id::Type>(kNewer), GroupTombstone::ALL)},
      {"a kind of a newer build",
       MakeTombstone(kThread, proto::id::MESSAGE, static_cast<GroupTombstone::TombstoneType>(kNewer), 100)},
  };
  for (const Case& c : cases) {
    for (const bool from_bytes : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (from_bytes ? ", parsed" : ", as set"));
      ASSERT_TRUE(Write(thread));
      StoreMessage("abcADAmsg98", 98);
      GroupTombstone tombstone = c.tombstone;
      if (from_bytes) ASSERT_TRUE(tombstone.ParseFromString(c.tombstone.SerializeAsString()));
      LogCapture log;
      Changes changes(Changes::NETWORK);
      storage_.Tombstone(tombstone, &changes);
      EXPECT_TRUE(Exists(ObjectKey(kThread)));
      EXPECT_TRUE(Exists(ObjectKey("abcADAmsg98")));
      EXPECT_TRUE(changes.empty(false));
      EXPECT_TRUE(log.Contains("Refusing GroupTombstone")) << ::testing::PrintToString(log.messages());
    }
  }
}

// A thread's rows go in one write; the cells edited here stay for their
// upload, and a tombstone that is not ALL removes nothing.
TEST_F(TombstoneTest, CellSectionTombstonesRemoveTheRowsOfAThread) {
  auto store_row = [&](const std::string& thread_id, const std::string& row_id, std::vector<Section> cells,
                       bool stale_marker) {
    CellChunk chunk;
    chunk.set_thread_id(thread_id);
    chunk.set_document_id("abcABAdocm1");
    CellChunk_Row* row = chunk.add_rows();
    row->set_row_id(row_id);
    for (const Section& section : cells) {
      CellChunk_Cell* cell = row->add_cells();
      cell->set_col_id(section.parents().ids(1));
      *cell->mutable_cell_section() = section;
    }
    leveldb::WriteBatch batch;
    WriteCellChunk(thread_id, row_id, chunk, &batch, nullptr);
    if (stale_marker) batch.Put(DirtyChunkKey(thread_id, row_id), "");
    CommitBatch(&batch);
  };
  Section edited = MakeCell("abcACArow04", "abcACAcol01", 1, "edited");
  edited.add_dirty(14);
  store_row(kThread, "abcACArow01", {MakeCell("abcACArow01", "abcACAcol01", 1, "a")}, true);
  store_row(kThread, "abcACArow02", {MakeCell("abcACArow02", "abcACAcol01", 1, "b")}, true);
  store_row(kThread, "abcACArow03", {MakeCell("abcACArow03", "abcACAcol01", 1, "c")}, true);
  store_row(kThread, "abcACArow04", {edited, MakeCell("abcACArow04", "abcACAcol02", 1, "clean")}, false);
  store_row(kOtherThread, "abcACArow01", {MakeCell("abcACArow01", "abcACAcol01", 1, "other")}, false);

  {
    LogCapture log;
    Changes changes(Changes::NETWORK);
    storage_.Tombstone(MakeTombstone(kThread, proto::id::CELL_SECTION, GroupTombstone::MAX_SEQUENCE, 9), &changes);
    EXPECT_TRUE(log.Contains("Received non-ALL GroupTombstone for cell sections"));
    EXPECT_EQ(Keys(ChunkPrefix(kThread)).size(), 4u);
  }

  LogCapture log;
  env_.ClearLogRecords();
  Changes changes(Changes::NETWORK);
  storage_.Tombstone(MakeTombstone(kThread, proto::id::CELL_SECTION, GroupTombstone::ALL), &changes);
  EXPECT_EQ(env_.log_records().size(), 1u);
  EXPECT_THAT(Keys(ChunkPrefix(kThread)), ElementsAre(ChunkKey(kThread, "abcACArow04")));
  EXPECT_THAT(Keys(kDirtyChunkPrefix), ElementsAre(DirtyChunkKey(kThread, "abcACArow04")));
  const CellChunk kept = StoredChunk(kThread, "abcACArow04");
  ASSERT_EQ(kept.rows(0).cells_size(), 1);
  EXPECT_EQ(kept.rows(0).cells(0).cell_section().alt_rtml(), "edited");
  EXPECT_TRUE(Exists(ChunkKey(kOtherThread, "abcACArow01")));
  EXPECT_TRUE(log.Contains("TOMBSTONE 3 ROWS  (" + std::string(kThread) + ")"));
  EXPECT_THAT(ToldRows(changes), ElementsAre("abcABAdocm1//abcACArow04"));
}

}  // namespace
}  // namespace syncer
