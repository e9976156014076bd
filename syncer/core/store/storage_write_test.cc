#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "syncer/core/store/changes.h"
#include "syncer/core/store/index.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/write_pass.h"
#include "syncer/core/types/folder.h"
#include "syncer/core/types/message.h"
#include "syncer/core/types/section.h"
#include "syncer/core/types/thread.h"
#include "testing/fault_env.h"
#include "testing/log_capture.h"
#include "testing/test_database.h"
#include "testing/write_fixture.h"

namespace syncer {
namespace {

using syncer::testing::LogCapture;

const std::string kThreadId = "abcAAAthrd1";
const std::string kMessageId = "abcADAmsg01";
const std::string kOtherMessageId = "abcADAmsg02";
const std::string kTempMessageId = "temp:D0123456789abcdef0123456789abcde";
const std::string kFolderId = "abcAOAfoldr";
const std::string kTempFolderId = "temp:O0123456789abcdef0123456789abcde";

Message MakeMessage(const std::string& id, int64_t created_usec) {
  Message message;
  message.set_id(id);
  message.set_sequence(4);
  message.set_root_id(kThreadId);
  message.set_part_checksum(77);
  message.set_thread_id(kThreadId);
  message.set_created_usec(created_usec);
  return message;
}

std::string MessageListKey(const std::string& id, int64_t created_usec) {
  return IndexKey("Message/" + kThreadId, EncodeUint64Key(created_usec, false), id);
}

bool IsEmpty(const leveldb::WriteBatch& batch) {
  return batch.ApproximateSize() == leveldb::WriteBatch().ApproximateSize();
}

using WriteObjectTest = syncer::testing::WriteFixture;

TEST_F(WriteObjectTest, TheDirtyMarkerAndTheChecksumFollowTheObjectsLists) {
  struct Case {
    const char* name;
    std::string id;
    std::vector<int> dirty;
    std::vector<int> pending;
    bool marked;
    bool checksummed;
  };
  const Case cases[] = {
      {"clean server copy", "abcADAmsg11", {}, {}, false, true},
      {"one dirty field", "abcADAmsg12", {13}, {}, true, false},
      {"dirty field 0", "abcADAmsg13", {0}, {}, true, false},
      {"only pending", "abcADAmsg14", {}, {13}, true, false},
      {"clean temporary copy", "temp:D0123456789abcdef0123456789abc15", {}, {}, false, false},
      {"dirty temporary copy", "temp:D0123456789abcdef0123456789abc16", {13}, {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a root of its own, so that its checksum records are its.
    const std::string root_id = "abcAAAroo" + c.id.substr(c.id.size() - 2);
    Message message = MakeMessage(c.id, 10);
    message.set_root_id(root_id);
    for (int field : c.dirty) message.add_dirty(field);
    for (int field : c.pending) message.add_pending(field);
    // A marker left behind by an earlier write must follow this one.
    Put(DirtyKey(c.id), "");
    Changes changes(Changes::NETWORK);
    ASSERT_TRUE(Write(message, &changes));

    Message stored;
    ASSERT_TRUE(storage_.Read(c.id, &stored, false));
    EXPECT_EQ(stored.SerializeAsString(), message.SerializeAsString());
    EXPECT_EQ(Exists(DirtyKey(c.id)), c.marked);
    if (c.marked) EXPECT_EQ(Get(DirtyKey(c.id)), "");
    EXPECT_EQ(Exists(ObjectChecksumKey(c.id)), c.checksummed);
    EXPECT_EQ(Exists(RootChecksumKey(root_id)), c.checksummed);
    EXPECT_EQ(Exists(FreshRootKey(root_id)), c.checksummed);
    ChangesData data;
    changes.Serialize(&data, false);
    ASSERT_EQ(data.ids_size(), 1);
    EXPECT_EQ(data.ids(0), c.id);
  }
}

TEST_F(WriteObjectTest, ADirtyMarkerStaysWhileClaimingAndGoesWithTheReply) {
  Message message = MakeMessage(kMessageId, 10);
  message.add_dirty(13);
  ASSERT_TRUE(Write(message));
  EXPECT_TRUE(Exists(DirtyKey(kMessageId)));
  EXPECT_FALSE(Exists(ObjectChecksumKey(kMessageId)));

  message.clear_dirty();
  message.add_pending(13);  // claimed for upload
  ASSERT_TRUE(Write(message));
  EXPECT_TRUE(Exists(DirtyKey(kMessageId)));
  EXPECT_FALSE(Exists(ObjectChecksumKey(kMessageId)));

  message.clear_pending();  // the server's reply
  ASSERT_TRUE(Write(message));
  EXPECT_FALSE(Exists(DirtyKey(kMessageId)));
  ChecksumValue record;
  ASSERT_TRUE(record.ParseFromString(Get(ObjectChecksumKey(kMessageId))));
  EXPECT_EQ(record.hash(), 77u);
  EXPECT_EQ(record.source(), Source::LISTEN);
}

TEST_F(WriteObjectTest, TheSourceGoesToTheChecksumRecord) {
  Changes changes(Changes::LOCAL);
  const Message message = MakeMessage(kMessageId, 10);
  ASSERT_TRUE(Write({&message}, &changes, Source::BACKLOG));
  ChecksumValue record;
  ASSERT_TRUE(record.ParseFromString(Get(ObjectChecksumKey(kMessageId))));
  EXPECT_EQ(record.source(), Source::BACKLOG);
}

TEST_F(WriteObjectTest, CellSectionsAreRefusedWithNothingWritten) {
  Section cell;
  cell.set_id("s:abcACArow01;abcACAcol01");
  cell.set_thread_id(kThreadId);
  Section stored;
  stored.set_id("temp:s:abcACArow01;abcACAcol01");
  LogCapture log;
  Changes changes(Changes::LOCAL);
  leveldb::WriteBatch batch;
  {
    WritePass pass(&storage_);
    const types::CellSection type;
    storage_.OverwriteExisting(type, cell, stored, &batch, &changes);
    storage_.WriteObject(type, cell, &batch, &changes, Source::LOCAL);
  }
  EXPECT_TRUE(IsEmpty(batch));
  EXPECT_TRUE(changes.empty(false));
  EXPECT_TRUE(log.Contains("Did not overwrite cell: temp:s:abcACArow01;abcACAcol01"));
  EXPECT_TRUE(log.Contains("Did not save write to cell: s:abcACArow01;abcACAcol01"));
}

// Ids come from the server and the disk: one that cannot be stored costs that
// object alone.
TEST_F(WriteObjectTest, AnIdThatCannotBeStoredIsSkippedAndThePassGoesOn) {
  struct Case {
    const char* name;
    std::string id;
  };
  const Case cases[] = {
      {"empty", ""},
      {"no known form", "not an id"},
      {"another type's id", "abcAAAother"},
      {"a navigation id", "navigation:home"},
      {"a record id", "kr:0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Message bad = MakeMessage(c.id, 10);
    const Message good = MakeMessage(kOtherMessageId, 11);
    LogCapture log;
    Changes changes(Changes::NETWORK);
    {
      WritePass pass(&storage_);
      const types::Message type;
      storage_.WriteObject(type, bad, pass.batch(), &changes, Source::LISTEN);
      storage_.WriteObject(type, good, pass.batch(), &changes, Source::LISTEN);
      ASSERT_TRUE(pass.Commit(&changes));
    }
    EXPECT_TRUE(log.Contains("Did not save write to '" + c.id + "'"));
    EXPECT_TRUE(Exists(ObjectKey(kOtherMessageId)));
    EXPECT_TRUE(Exists(MessageListKey(kOtherMessageId, 11)));
    EXPECT_TRUE(Exists(ObjectChecksumKey(kOtherMessageId)));
    EXPECT_FALSE(Exists(DirtyKey(c.id)));
    EXPECT_FALSE(Exists(MessageListKey(c.id, 10)));
    EXPECT_FALSE(Exists(ObjectChecksumKey(c.id)));
    if (!c.id.empty()) {
      for (const std::string& key : Keys("")) EXPECT_EQ(key.find(c.id), std::string::npos) << key;
    }
    ChangesData data;
    changes.Serialize(&data, false);
    ASSERT_EQ(data.ids_size(), 1);
    EXPECT_EQ(data.ids(0), kOtherMessageId);
  }
}

TEST_F(WriteObjectTest, AMessageOfAnotherClassIsSkipped) {
  // Stored under the message's key, a thread would be read back as a
  // message of whatever its bytes happen to mean.
  Thread thread;
  thread.set_id(kMessageId);
  thread.set_sequence(1);
  const Message good = MakeMessage(kOtherMessageId, 11);
  LogCapture log;
  Changes changes(Changes::NETWORK);
  ASSERT_TRUE(Write({&thread, &good}, &changes));
  EXPECT_TRUE(
      log.Contains("Did not save write to '" + kMessageId + "': a syncer.Thread under an id of syncer.Message"));
  EXPECT_FALSE(Exists(ObjectKey(kMessageId)));
  EXPECT_FALSE(Exists(ObjectChecksumKey(kMessageId)));
  EXPECT_TRUE(Exists(ObjectKey(kOtherMessageId)));
}

TEST_F(WriteObjectTest, AnObjectOfNoKnownTypeIsSkippedByTheWholeWrite) {
  Message bad = MakeMessage("zz not an id", 10);
  const Message good = MakeMessage(kOtherMessageId, 11);
  LogCapture log;
  Changes changes(Changes::NETWORK);
  ASSERT_TRUE(Write({&bad, &good}, &changes));
  EXPECT_TRUE(log.Contains("Did not save write to 'zz not an id': no object key"));
  EXPECT_TRUE(Exists(ObjectKey(kOtherMessageId)));
  for (const std::string& key : Keys("")) EXPECT_EQ(key.find("not an id"), std::string::npos) << key;
}

// ---- replacing a stored copy

TEST_F(WriteObjectTest, ReplacingACopyUnderItsOwnIdSwapsItsEntriesAndKeepsItsKey) {
  ASSERT_TRUE(Write(MakeMessage(kMessageId, 10)));
  ASSERT_TRUE(Exists(MessageListKey(kMessageId, 10)));

  Message newer = MakeMessage(kMessageId, 20);
  newer.set_sequence(5);
  Changes changes(Changes::NETWORK);
  ASSERT_TRUE(Write(newer, &changes));
  EXPECT_EQ(IndexKeysOf(kMessageId), std::vector<std::string>{MessageListKey(kMessageId, 20)});
  Message stored;
  ASSERT_TRUE(storage_.Read(kMessageId, &stored, false));
  EXPECT_EQ(stored.created_usec(), 20);
  EXPECT_TRUE(Keys(kTempIdPrefix).empty());
  EXPECT_EQ(changes.IndexIds("Message/" + kThreadId), std::set<std::string>{kMessageId});
}

// The stored copy's entries are deleted before the new copy's are put, in
// one batch: an entry both copies have must survive.
TEST_F(WriteObjectTest, AnEntryBothCopiesHaveSurvivesTheReplacement) {
  ASSERT_TRUE(Write(MakeMessage(kMessageId, 10)));
  Message same_place = MakeMessage(kMessageId, 10);
  same_place.set_sequence(9);
  ASSERT_TRUE(Write(same_place));
  EXPECT_EQ(IndexKeysOf(kMessageId), std::vector<std::string>{MessageListKey(kMessageId, 10)});
}

// The records of a batch by key.
class RecordsByKey : public leveldb::WriteBatch::Handler {
 public:
  void Put(const leveldb::Slice& key, const leveldb::Slice&) override { ++count[key.ToString()]; }
  void Delete(const leveldb::Slice& key) override {
    ++count[key.ToString()];
    deleted.insert(key.ToString());
  }

  std::map<std::string, int> count;
  std::set<std::string> deleted;
};

std::string ReferenceListKey(const std::string& id, int64_t created_usec) {
  return IndexKey("Message/reference/" + kThreadId, EncodeUint64Key(created_usec, false), id);
}

// A replacement writes each list key once: a stored copy's entry that the
// new copy writes again is not deleted first, and a list the stored copy
// was never in costs no delete.
TEST_F(WriteObjectTest, AReplacementWritesEachIndexKeyOnce) {
  Message referencing = MakeMessage("abcADAmsg13", 10);
  referencing.set_has_references(true);
  Message deleted = MakeMessage("abcADAmsg14", 10);
  deleted.set_deleted(true);
  const struct {
    const char* name;
    Message stored;
    int64_t created_usec;  // of the new copy
    std::vector<std::string> listed;
    std::set<std::string> deletes;
  } cases[] = {
      {"in the same place",
       MakeMessage("abcADAmsg11", 10),
       10,
       {MessageListKey("abcADAmsg11", 10)},
       {ReferenceListKey("abcADAmsg11", 10)}},
      {"moved",
       MakeMessage("abcADAmsg12", 10),
       20,
       {MessageListKey("abcADAmsg12", 20)},
       {MessageListKey("abcADAmsg12", 10), ReferenceListKey("abcADAmsg12", 20)}},
      {"out of a list", referencing, 10, {MessageListKey("abcADAmsg13", 10)}, {ReferenceListKey("abcADAmsg13", 10)}},
      {"listed nowhere before",
       deleted,
       20,
       {MessageListKey("abcADAmsg14", 20)},
       {ReferenceListKey("abcADAmsg14", 20)}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Write(c.stored)) << c.name;
    Message newer = MakeMessage(c.stored.id(), c.created_usec);
    newer.set_sequence(c.stored.sequence() + 1);
    const types::Message type;
    RecordsByKey records;
    {
      WritePass pass(&storage_);
      storage_.OverwriteExisting(type, newer, c.stored, pass.batch(), nullptr);
      storage_.WriteObject(type, newer, pass.batch(), nullptr, Source::LISTEN);
      pass.batch()->Iterate(&records);
      ASSERT_TRUE(pass.Commit(nullptr)) << c.name;
    }
    std::set<std::string> index_deletes;
    for (const auto& [key, count] : records.count) {
      if (key.rfind(kIndexPrefix, 0) != 0) continue;
      EXPECT_EQ(count, 1) << c.name << ": " << key;
      if (records.deleted.count(key)) index_deletes.insert(key);
    }
    EXPECT_EQ(index_deletes, c.deletes) << c.name;
    EXPECT_EQ(IndexKeysOf(c.stored.id()), c.listed) << c.name;
  }
}

// The entries a pass takes away from a stored copy go with its commit even
// when no new copy is written after them.
TEST_F(WriteObjectTest, TheStoredCopysEntriesGoEvenWithoutANewCopy) {
  const Message stored = MakeMessage(kMessageId, 30);
  ASSERT_TRUE(Write(stored));
  ASSERT_TRUE(Exists(MessageListKey(kMessageId, 30)));
  {
    WritePass pass(&storage_);
    storage_.OverwriteExisting(types::Message(), stored, stored, pass.batch(), nullptr);
    ASSERT_TRUE(pass.Commit(nullptr));
  }
  EXPECT_TRUE(IndexKeysOf(kMessageId).empty());
}

TEST_F(WriteObjectTest, ACopyUnderItsTemporaryIdMovesToTheServerId) {
  Message local = MakeMessage(kTempMessageId, 10);
  local.add_dirty(13);
  ASSERT_TRUE(Write(local));
  ASSERT_TRUE(Exists(DirtyKey(kTempMessageId)));
  ASSERT_TRUE(Exists(MessageListKey(kTempMessageId, 10)));

  Message server = MakeMessage(kMessageId, 10);
  server.set_temp_id(kTempMessageId);
  Changes changes(Changes::NETWORK);
  ASSERT_TRUE(ReplaceTempId(kTempMessageId, server, &changes));
  EXPECT_FALSE(Exists(ObjectKey(kTempMessageId)));
  EXPECT_FALSE(Exists(DirtyKey(kTempMessageId)));
  EXPECT_FALSE(Exists(DirtyKey(kMessageId)));
  EXPECT_EQ(Get(TempIdKey(kTempMessageId)), kMessageId);
  EXPECT_TRUE(IndexKeysOf(kTempMessageId).empty());
  EXPECT_EQ(IndexKeysOf(kMessageId), std::vector<std::string>{MessageListKey(kMessageId, 10)});
  // Reads of the temporary id find the server copy.
  Message read;
  ASSERT_TRUE(storage_.Read(kTempMessageId, &read, true));
  EXPECT_EQ(read.id(), kMessageId);
  EXPECT_TRUE(Exists(ObjectChecksumKey(kMessageId)));
}

// A local edit of an object still under its temporary id replaces it there:
// nothing moves, and no temporary id points at itself.
TEST_F(WriteObjectTest, ACopyUnderItsOwnTemporaryIdStaysThere) {
  Message local = MakeMessage(kTempMessageId, 10);
  local.add_dirty(13);
  ASSERT_TRUE(Write(local));
  local.set_created_usec(12);
  ASSERT_TRUE(Write(local));
  EXPECT_TRUE(Keys(kTempIdPrefix).empty());
  EXPECT_TRUE(Exists(ObjectKey(kTempMessageId)));
  EXPECT_TRUE(Exists(DirtyKey(kTempMessageId)));
  EXPECT_EQ(IndexKeysOf(kTempMessageId), std::vector<std::string>{MessageListKey(kTempMessageId, 12)});
}

TEST_F(WriteObjectTest, ACopyUnderAnotherServerIdLeavesNoTemporaryIdKey) {
  ASSERT_TRUE(Write(MakeMessage(kOtherMessageId, 10)));
  Message stored;
  ASSERT_TRUE(storage_.Read(kOtherMessageId, &stored, false));
  const Message replacement = MakeMessage(kMessageId, 10);
  {
    WritePass pass(&storage_);
    const types::Message type;
    storage_.OverwriteExisting(type, replacement, stored, pass.batch(), nullptr);
    storage_.WriteObject(type, replacement, pass.batch(), nullptr, Source::LISTEN);
    ASSERT_TRUE(pass.Commit(nullptr));
  }
  EXPECT_FALSE(Exists(ObjectKey(kOtherMessageId)));
  EXPECT_TRUE(Exists(ObjectKey(kMessageId)));
  EXPECT_TRUE(Keys(kTempIdPrefix).empty());
  EXPECT_TRUE(IndexKeysOf(kOtherMessageId).empty());
}

// A server copy that cannot be stored must not take away the local copy it
// was to replace: that copy holds the user's edit.
TEST_F(WriteObjectTest, AServerCopyThatCannotBeStoredLeavesTheLocalCopy) {
  Message local = MakeMessage(kTempMessageId, 10);
  local.add_dirty(13);
  ASSERT_TRUE(Write(local));
  Message stored;
  ASSERT_TRUE(storage_.Read(kTempMessageId, &stored, false));
  const Message bad = MakeMessage("abcAAAother", 10);
  LogCapture log;
  {
    WritePass pass(&storage_);
    const types::Message type;
    storage_.OverwriteExisting(type, bad, stored, pass.batch(), nullptr);
    storage_.WriteObject(type, bad, pass.batch(), nullptr, Source::SAVE_PAYLOADS);
    EXPECT_TRUE(IsEmpty(*pass.batch()));
    ASSERT_TRUE(pass.Commit(nullptr));
  }
  EXPECT_TRUE(log.Contains("Did not overwrite with 'abcAAAother'"));
  EXPECT_TRUE(Exists(ObjectKey(kTempMessageId)));
  EXPECT_TRUE(Exists(DirtyKey(kTempMessageId)));
  EXPECT_TRUE(Exists(MessageListKey(kTempMessageId, 10)));
  EXPECT_TRUE(Keys(kTempIdPrefix).empty());
}

// The objects a batch puts, by key, with their bytes.
class ObjectPuts : public leveldb::WriteBatch::Handler {
 public:
  void Put(const leveldb::Slice& key, const leveldb::Slice& value) override {
    if (key.starts_with(kObjectPrefix)) puts.emplace_back(key.ToString(), value.ToString());
  }
  void Delete(const leveldb::Slice&) override {}
  std::vector<std::pair<std::string, std::string>> puts;
};

// A write that follows the replacement of a stored copy is checked and keyed
// for itself, whatever the replacement checked: the same object is written,
// another id under its own key, another class or type refused.
TEST_F(WriteObjectTest, AWriteAfterAReplacementIsCheckedAndKeyedForItself) {
  ASSERT_TRUE(Write(MakeMessage(kMessageId, 10)));
  const Message newer = MakeMessage(kMessageId, 20);
  const Message other = MakeMessage(kOtherMessageId, 11);
  Thread thread;
  thread.set_id(kMessageId);
  thread.set_sequence(1);
  const types::Message message_type;
  const types::Thread thread_type;
  const struct {
    const char* name;
    const Type* type;
    const google::protobuf::Message* written;
    std::vector<std::pair<std::string, std::string>> puts;
    std::string refused;  // the log line of a refused write
  } cases[] = {
      {"the same object", &message_type, &newer, {{ObjectKey(kMessageId), newer.SerializeAsString()}}, ""},
      {"another id", &message_type, &other, {{ObjectKey(kOtherMessageId), other.SerializeAsString()}}, ""},
      {"another class under the id", &message_type, &thread, {}, "a syncer.Thread under an id of syncer.Message"},
      {"another type", &thread_type, &newer, {}, "its id is not of type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message stored;
    ASSERT_TRUE(storage_.Read(kMessageId, &stored, false));
    LogCapture log;
    WritePass pass(&storage_);
    storage_.OverwriteExisting(message_type, newer, stored, pass.batch(), nullptr);
    storage_.WriteObject(*c.type, *c.written, pass.batch(), nullptr, Source::LISTEN);
    ObjectPuts puts;
    pass.batch()->Iterate(&puts);
    EXPECT_EQ(puts.puts, c.puts);
    if (!c.refused.empty()) EXPECT_TRUE(log.Contains("Did not save write to '" + kMessageId + "': " + c.refused));
  }
}

// ---- the end of a pass

TEST_F(WriteObjectTest, TheTokensOfReplacedTemporaryIdsGoAtTheEndOfThePass) {
  Folder folder;
  folder.set_id(kTempFolderId);
  folder.set_title("Quarterly planning");
  local_indexes_.autocomplete()->AddFolder(folder);
  ASSERT_EQ(Find("quarterly", proto::autocomplete::FOLDER), std::vector<std::string>{kTempFolderId});

  Changes changes(Changes::NETWORK);
  changes.AddTempId(kTempFolderId, kFolderId);
  // No type written: the replaced ids still lose their tokens.
  storage_.RefreshLocalIndexes({}, &changes);
  EXPECT_TRUE(Find("quarterly", proto::autocomplete::FOLDER).empty());
}

// A store of its own, for comparing what two roads of writing leave behind.
struct Replica {
  // The committed records that follow an object: the objects, their list
  // entries, dirty markers and temporary-id pointers.
  std::map<std::string, std::string> Records() {
    std::map<std::string, std::string> records;
    for (const char* prefix : {kObjectPrefix, kIndexPrefix, kDirtyPrefix, kTempIdPrefix}) {
      db::SnapshotScan scan(test.db());
      for (scan.Seek(prefix); scan.Valid(); scan.Next()) records[scan.key().ToString()] = scan.value().ToString();
    }
    return records;
  }
  // The checksum records and markers.
  std::map<std::string, std::string> Checksums() {
    std::map<std::string, std::string> records;
    db::SnapshotScan scan(test.db());
    for (scan.Seek("checksum/"); scan.Valid(); scan.Next()) records[scan.key().ToString()] = scan.value().ToString();
    return records;
  }

  syncer::testing::FaultEnv env;
  syncer::testing::TestDatabase test{&env};
  Checksum checksum{test.db()};
  LocalIndexes local_indexes{WriteObjectTest::kUserId, proto::rollouts::RolloutState()};
  Storage storage{test.db(), &checksum, &local_indexes, nullptr};
};

// The writes whose stored copy the writer has just read (the locked batch
// write of local edits, the server payload, the answered objects of a
// save-payloads reply and a writer of its own through WriteObjectAfterRead)
// leave out the deletes of the lists an object was never in; what they store
// is what the same objects store through OverwriteExisting and WriteObject
// alone, which delete every list an object is not in, and the road of its
// own reports what those report.
TEST(SettledWriteTest, SavesAndPayloadsStoreWhatFullWritesStore) {
  const std::string kTempThreadId = "temp:A0123456789abcdef0123456789abcde";
  const std::string kWorkgroupId = "abcARAwgrp1";
  auto thread = [&](int64_t sequence, bool starred, proto::threads::ThreadEnum_Class thread_class) {
    Thread made;
    made.set_id(kThreadId);
    made.set_sequence(sequence);
    made.set_part_checksum(100 + sequence);
    made.set_inbox_position(1000 + sequence);
    made.set_created_usec(500);
    made.set_author_id(WriteObjectTest::kUserId);
    made.set_thread_class(thread_class);
    made.set_starred(starred);
    made.set_unread_count(1);
    proto::threads::WorkgroupEntity* entity = made.add_workgroup_entities();
    entity->set_workgroup_id(kWorkgroupId);
    entity->set_self_is_member(true);
    return made;
  };
  auto message = [&](const std::string& id, int64_t sequence, int64_t created_usec) {
    Message made = MakeMessage(id, created_usec);
    made.set_sequence(sequence);
    return made;
  };
  auto referencing = [&](Message made) {
    made.set_has_references(true);
    return made;
  };
  auto deleted = [&](auto made) {
    made.set_deleted(true);
    return made;
  };
  auto reply_to = [&](Message made, const std::string& target) {
    made.mutable_annotation()->set_id(target);
    made.mutable_annotation()->set_is_last_for_annotation(true);
    return made;
  };
  // A message stored before its thread had its server id: the thread's
  // replacement moved the entry to the server thread's list, and the copy
  // still names the temporary thread.
  Message under_temp_thread = message(kOtherMessageId, 1, 10);
  under_temp_thread.set_thread_id(kTempThreadId);
  const std::string moved_entry = MessageListKey(kOtherMessageId, 10);

  struct Case {
    const char* name;
    std::vector<Message> stored_first;  // written alike into both stores
    std::vector<std::string> entries;   // put alike into both stores
    std::vector<std::string> garbled;   // ids whose object key holds bytes that do not parse
    // Each version is one pass of all its objects.
    std::vector<std::vector<std::variant<Thread, Message>>> versions;
    std::string gone;                       // an entry an earlier version put or found, gone at the end
    std::vector<std::string> markers = {};  // ids whose dirty key is put alike into both stores
    // The roots' fresh markers made safe after each version, so that the
    // next one must write them again.
    bool mark_fresh = false;
  };
  using Objects = std::vector<std::variant<Thread, Message>>;
  const Case cases[] = {
      {"a new thread, then out of its lists and deleted",
       {},
       {},
       {},
       {Objects{thread(1, true, proto::threads::ThreadEnum::GROUP_CHAT)},
        Objects{thread(2, false, proto::threads::ThreadEnum::DOCUMENT)},
        Objects{deleted(thread(3, false, proto::threads::ThreadEnum::DOCUMENT))}},
       IndexKey("Thread/starred", EncodeUint64Key(1001, true), kThreadId)},
      {"new messages, then moved, out of lists, deleted",
       {},
       {},
       {},
       {Objects{message(kMessageId, 1, 10), referencing(message(kOtherMessageId, 1, 10))},
        Objects{referencing(message(kMessageId, 2, 20)), message(kOtherMessageId, 2, 10)},
        Objects{deleted(message(kMessageId, 3, 20)), reply_to(message(kOtherMessageId, 3, 10), kMessageId)},
        Objects{message(kMessageId, 4, 30), message(kOtherMessageId, 4, 10)}},
       ReferenceListKey(kMessageId, 20)},
      {"a thread and its messages in one pass, twice",
       {},
       {},
       {},
       {Objects{thread(1, true, proto::threads::ThreadEnum::CHANNEL), message(kMessageId, 1, 10)},
        Objects{thread(2, true, proto::threads::ThreadEnum::DOCUMENT), deleted(message(kMessageId, 2, 10))}},
       MessageListKey(kMessageId, 10)},
      {"a copy under a temporary thread, deleted under the server thread",
       {under_temp_thread},
       {moved_entry},
       {},
       {Objects{deleted(message(kOtherMessageId, 2, 10))}},
       moved_entry},
      {"a copy whose bytes do not parse, with an entry where the new copy is not listed",
       {},
       {ReferenceListKey(kMessageId, 10)},
       {kMessageId},
       {Objects{message(kMessageId, 2, 10)}},
       ReferenceListKey(kMessageId, 10)},
      // A dirty key never outlives the local edits of the copy under its
      // id; where no clean copy was read, the write cannot know there is
      // none, and deletes it.
      {"a copy whose bytes do not parse, with a dirty key",
       {},
       {},
       {kMessageId},
       {Objects{message(kMessageId, 2, 10)}},
       DirtyKey(kMessageId),
       {kMessageId}},
      {"a new message where a dirty key was left",
       {},
       {},
       {},
       {Objects{message(kMessageId, 1, 10)}, Objects{message(kMessageId, 2, 10)}},
       DirtyKey(kMessageId),
       {kMessageId}},
      {"a thread and its messages, made safe between versions",
       {},
       {},
       {},
       {Objects{thread(1, true, proto::threads::ThreadEnum::CHANNEL), message(kMessageId, 1, 10),
                message(kOtherMessageId, 1, 10)},
        Objects{message(kMessageId, 2, 20), message(kOtherMessageId, 2, 10)},
        Objects{thread(3, true, proto::threads::ThreadEnum::CHANNEL), message(kMessageId, 3, 20),
                message(kOtherMessageId, 3, 30)}},
       MessageListKey(kMessageId, 10),
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Replica full, saved, paid, read, replied;
    for (Replica* replica : {&full, &saved, &paid, &read, &replied}) {
      for (const Message& stored : c.stored_first) {
        WritePass pass(&replica->storage);
        replica->storage.WriteObject(types::Message(), stored, pass.batch(), nullptr, Source::LISTEN);
        ASSERT_TRUE(pass.Commit(nullptr));
      }
      for (const std::string& key : c.entries) {
        ASSERT_TRUE(replica->test.db()->Put(db::WriteOptions(), key, kOtherMessageId).ok());
      }
      for (const std::string& id : c.garbled) {
        ASSERT_TRUE(replica->test.db()->Put(db::WriteOptions(), ObjectKey(id), "\xff\xff\xff").ok());
      }
      for (const std::string& id : c.markers) {
        ASSERT_TRUE(replica->test.db()->Put(db::WriteOptions(), DirtyKey(id), "").ok());
      }
    }
    bool seen = full.Records().count(c.gone) > 0;
    for (size_t v = 0; v < c.versions.size(); ++v) {
      SCOPED_TRACE("version " + std::to_string(v));
      std::vector<const google::protobuf::Message*> objects;
      Payload payload;
      for (const auto& object : c.versions[v]) {
        const google::protobuf::Message* pointer =
            std::visit([](const auto& o) -> const google::protobuf::Message* { return &o; }, object);
        objects.push_back(pointer);
        if (const Thread* t = std::get_if<Thread>(&object)) *payload.add_threads() = *t;
        if (const Message* m = std::get_if<Message>(&object)) *payload.add_messages() = *m;
      }
      Changes writing(Changes::NETWORK);
      {
        WritePass pass(&full.storage);
        for (const google::protobuf::Message* object : objects) {
          const std::unique_ptr<Type> type = Type::Get(*object);
          const std::unique_ptr<google::protobuf::Message> existing = type->New();
          if (full.storage.Read(type->id(*object), existing.get(), false)) {
            full.storage.OverwriteExisting(*type, *object, *existing, pass.batch(), &writing);
          }
          full.storage.WriteObject(*type, *object, pass.batch(), &writing, Source::LISTEN);
        }
        ASSERT_TRUE(pass.Commit(&writing));
      }
      Changes reading(Changes::NETWORK);
      {
        WritePass pass(&read.storage);
        for (const google::protobuf::Message* object : objects) {
          const std::unique_ptr<Type> type = Type::Get(*object);
          const std::unique_ptr<google::protobuf::Message> existing = type->New();
          bool unparsed = false;
          const bool found = read.storage.Read(type->id(*object), existing.get(), false, &unparsed);
          if (found) read.storage.OverwriteExisting(*type, *object, *existing, pass.batch(), &reading);
          if (unparsed) {
            read.storage.WriteObject(*type, *object, pass.batch(), &reading, Source::LISTEN);
          } else {
            read.storage.WriteObjectAfterRead(*type, *object, found ? existing.get() : nullptr, pass.batch(), &reading,
                                              Source::LISTEN);
          }
        }
        ASSERT_TRUE(pass.Commit(&reading));
      }
      Changes saving(Changes::NETWORK);
      ASSERT_TRUE(saved.storage.SaveObjects(objects, &saving));
      Changes paying(Changes::NETWORK);
      ASSERT_TRUE(paid.storage.WritePayload(payload, &paying, Source::LISTEN));
      // The server answers each object as it was sent.
      Changes replying(Changes::NETWORK);
      ASSERT_TRUE(replied.storage.SavePayloads(payload, payload, &replying));

      const std::map<std::string, std::string> expected = full.Records();
      EXPECT_EQ(saved.Records(), expected);
      EXPECT_EQ(paid.Records(), expected);
      EXPECT_EQ(read.Records(), expected);
      // The reply's merge stamps the objects it stores; their entries and
      // markers are what the full write leaves.
      auto entries = [](std::map<std::string, std::string> records) {
        for (auto it = records.begin(); it != records.end();) {
          it = it->first.rfind(kObjectPrefix, 0) == 0 ? records.erase(it) : std::next(it);
        }
        return records;
      };
      EXPECT_EQ(entries(replied.Records()), entries(expected));
      EXPECT_EQ(read.Checksums(), full.Checksums());
      ChangesData written, after_read;
      writing.Serialize(&written, false);
      reading.Serialize(&after_read, false);
      EXPECT_EQ(after_read.DebugString(), written.DebugString());
      // The payload commits object by object, each writing its root's
      // records and marker only when they change.
      EXPECT_EQ(paid.Checksums(), full.Checksums());
      if (c.mark_fresh) {
        EXPECT_TRUE(full.Checksums().count(FreshRootKey(kThreadId)));
        for (Replica* replica : {&full, &saved, &paid, &read, &replied}) {
          ASSERT_TRUE(replica->checksum.MarkFreshRootsSafeToOpen(nullptr));
        }
      }
      if (v + 1 < c.versions.size()) seen = seen || expected.count(c.gone) > 0;
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(full.Records().count(c.gone), 0u);
  }
}

// A section saved over its stored copy stores, and reports, what taking out
// every entry of the stored copy and then writing the new one does: whether
// the two name the same lists or not.
TEST(SettledWriteTest, SectionsSavedOverTheirStoredCopiesStoreWhatAFullRemovalStores) {
  const std::string kSectionId = "abcACAsect1";
  const std::string kDocumentId = "abcABAdocm1";
  auto section = [&](const std::string& position, std::vector<std::string> parents, bool with_parents = true) {
    Section made;
    made.set_id(kSectionId);
    made.set_thread_id(kThreadId);
    made.set_document_id(kDocumentId);
    made.set_position_path(position);
    if (with_parents) {
      for (const std::string& parent : parents) made.mutable_parents()->add_ids(parent);
      made.mutable_parents();
    }
    return made;
  };
  auto deleted = [](Section made) {
    made.set_deleted(true);
    return made;
  };
  auto highlight = [](Section made) {
    made.set_section_class(proto::section::Section::CONTROL_CLASS);
    made.set_type(proto::section::Section::CONTROL_HIGHLIGHT_TYPE);
    return made;
  };
  auto edited = [](Section made) {
    made.set_part_checksum(made.part_checksum() + 7);
    made.add_dirty(12);
    return made;
  };
  const std::string kParent = "abcACAprnt1";
  const std::string kOtherParent = "abcACAprnt2";
  const Section listed = section("a0", {kParent, kOtherParent});
  struct Case {
    const char* name;
    Section stored;
    Section saved;
  };
  const Case cases[] = {
      {"an edit in the same lists", listed, edited(listed)},
      {"moved in its lists", listed, section("b0", {kParent, kOtherParent})},
      {"into another document", listed,
       [&] {
         Section moved = listed;
         moved.set_document_id("abcABAdocm2");
         return moved;
       }()},
      {"a parent fewer", listed, section("a0", {kParent})},
      {"a parent more", section("a0", {kParent}), listed},
      {"its parents in another order", listed, section("a0", {kOtherParent, kParent})},
      {"parents named empty, then none", section("a0", {}), section("a0", {}, false)},
      {"deleted", listed, deleted(listed)},
      {"a highlight deleted, staying in its lists", highlight(listed), deleted(highlight(listed))},
      {"listed again after a deletion", deleted(listed), listed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Replica removed, saved;
    for (Replica* replica : {&removed, &saved}) {
      WritePass pass(&replica->storage);
      replica->storage.WriteObject(types::Section(), c.stored, pass.batch(), nullptr, Source::LISTEN);
      ASSERT_TRUE(pass.Commit(nullptr));
    }
    Changes removing(Changes::NETWORK);
    {
      WritePass pass(&removed.storage);
      const types::Section type;
      Index index(removed.test.db());
      type.UpdateIndexes(pass.batch(), &removed.storage, &index, WriteObjectTest::kUserId, c.stored, true, &removing);
      removed.storage.WriteObject(type, c.saved, pass.batch(), &removing, Source::UNKNOWN);
      ASSERT_TRUE(pass.Commit(&removing));
    }
    Changes saving(Changes::NETWORK);
    ASSERT_TRUE(saved.storage.SaveObjects({&c.saved}, &saving));
    EXPECT_EQ(saved.Records(), removed.Records());
    ChangesData reported, expected;
    saving.Serialize(&reported, false);
    removing.Serialize(&expected, false);
    EXPECT_EQ(reported.DebugString(), expected.DebugString());
  }
}

// The same object twice in one list of local edits: the second copy
// replaces the first in the batch, and the store ends as with the second
// alone written over the first.
TEST(SettledWriteTest, AnObjectTwiceInOneSaveStoresTheLastCopy) {
  Message listed = MakeMessage(kMessageId, 10);
  listed.set_has_references(true);
  Message unlisted = MakeMessage(kMessageId, 10);
  unlisted.set_sequence(5);
  Replica twice, apart;
  ASSERT_TRUE(twice.storage.SaveObjects({&listed, &unlisted}, nullptr));
  ASSERT_TRUE(apart.storage.SaveObject(&listed, nullptr));
  ASSERT_TRUE(apart.storage.SaveObject(&unlisted, nullptr));
  EXPECT_EQ(twice.Records(), apart.Records());
  EXPECT_EQ(twice.Records().count(ReferenceListKey(kMessageId, 10)), 0u);
}

}  // namespace
}  // namespace syncer
