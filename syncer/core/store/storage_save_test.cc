#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "autocomplete.pb.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/checksum.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/local_indexes.h"
#include "syncer/core/store/object_header.h"
#include "syncer/core/store/presence.h"
#include "syncer/core/store/storage.h"
#include "testing/fake_network_delegate.h"
#include "testing/fault_env.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/test_database.h"

namespace syncer {
namespace {

using google::protobuf::util::MessageDifferencer;
using syncer::testing::LogCapture;
using syncer::testing::ManualClock;
using PbMessage = google::protobuf::Message;

constexpr char kUserId[] = "abcAEAself1";
constexpr char kOtherUserId[] = "abcAEAother";
const std::string kThreadId = "abcAAAthrd1";
const std::string kDocumentId = "abcABAdocum";
const std::string kSectionId = "abcACAsect1";
const std::string kMessageId = "abcADAmsg01";
constexpr int64_t kStart = 1700000000000000;
constexpr int64_t kSecond = 1000000;

Message MakeMessage(const std::string& id, int64_t created_usec, const std::vector<int>& dirty = {}) {
  Message message;
  message.set_id(id);
  message.set_sequence(4);
  message.set_root_id(kThreadId);
  message.set_part_checksum(77);
  message.set_thread_id(kThreadId);
  message.set_created_usec(created_usec);
  for (int field : dirty) message.add_dirty(field);
  return message;
}

Section MakeSection(const std::string& id, const std::vector<int>& dirty, const std::vector<int>& pending = {}) {
  Section section;
  section.set_id(id);
  section.set_root_id(kThreadId);
  section.set_thread_id(kThreadId);
  section.set_document_id(kDocumentId);
  for (int field : dirty) section.add_dirty(field);
  for (int field : pending) section.add_pending(field);
  return section;
}

Thread MakeThread(const std::string& id, const std::vector<int>& dirty = {}) {
  Thread thread;
  thread.set_id(id);
  thread.set_title("a thread");
  for (int field : dirty) thread.add_dirty(field);
  return thread;
}

CellChunk MakeChunk(const std::string& row_id, const std::vector<int>& dirty, const std::vector<int>& pending = {}) {
  CellChunk chunk;
  chunk.set_thread_id(kThreadId);
  chunk.set_document_id(kDocumentId);
  chunk.set_container_id("abcACAsheet");
  CellChunk_Row* row = chunk.add_rows();
  row->set_row_id(row_id);
  CellChunk_Cell* cell = row->add_cells();
  cell->set_col_id("abcACAcol01");
  Section* section = cell->mutable_cell_section();
  section->set_id("s:" + row_id + ";abcACAcol01");
  for (int field : dirty) section->add_dirty(field);
  for (int field : pending) section->add_pending(field);
  return chunk;
}

std::string MessageListKey(const std::string& id, int64_t created_usec) {
  return IndexKey("Message/" + kThreadId, EncodeUint64Key(created_usec, false), id);
}

class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override { storage_.set_network_delegate(&delegate_); }

  bool Save(const std::vector<const PbMessage*>& objects, Changes* changes = nullptr) {
    Changes own(Changes::LOCAL);
    return storage_.SaveObjects(objects, changes ? changes : &own);
  }
  bool Save(const PbMessage& object, Changes* changes = nullptr) { return Save({&object}, changes); }

  std::vector<std::string> Keys(const std::string& prefix = "") {
    std::vector<std::string> keys;
    db::SnapshotScan scan(test_.db());
    for (scan.Seek(prefix); scan.Valid(); scan.Next()) keys.push_back(scan.key().ToString());
    return keys;
  }
  bool Exists(const std::string& key) {
    std::string value;
    return test_.db()->Get(db::ReadOptions(), key, &value).ok();
  }
  template <typename M>
  M Stored(const std::string& id) {
    M object;
    std::string value;
    EXPECT_TRUE(test_.db()->Get(db::ReadOptions(), ObjectKey(id), &value).ok()) << id;
    EXPECT_TRUE(object.ParseFromString(value));
    return object;
  }
  void PutObject(const PbMessage& object) {
    ASSERT_TRUE(
        test_.db()
            ->Put(db::WriteOptions(), ObjectKey(header::ReadString(object, header::kId)), object.SerializeAsString())
            .ok());
  }
  // Someone's window shows the thread, active, now.
  void ShowThread(const std::string& user_id, const std::string& session_id) {
    Session session;
    session.set_user_id(user_id);
    session.set_session_id(session_id);
    session.set_thread_id(kThreadId);
    session.set_active(true);
    session.set_now(timestamp() / 1000);
    google::protobuf::RepeatedPtrField<Session> sessions;
    *sessions.Add() = session;
    presence_.Update(sessions, {}, nullptr);
  }

  ManualClock clock_{kStart};
  syncer::testing::FaultEnv env_;
  syncer::testing::TestDatabase test_{&env_};
  syncer::testing::FakeNetworkDelegate delegate_;
  Checksum checksum_{test_.db()};
  LocalIndexes local_indexes_{kUserId, proto::rollouts::RolloutState()};
  Presence presence_{kUserId};
  Storage storage_{test_.db(), &checksum_, &local_indexes_, &presence_};
};

// ---- one batch

TEST_F(SaveTest, AllObjectsAndChunksGoInOneBatch) {
  const Message message = MakeMessage(kMessageId, 10, {13});
  const Section section = MakeSection(kSectionId, {12});
  const Thread thread = MakeThread(kThreadId);
  const CellChunk chunk = MakeChunk("abcACArow01", {12});
  const CellChunk clean_chunk = MakeChunk("abcACArow02", {});
  env_.ClearLogRecords();
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(storage_.DoSaveObjects({&message, &section, &thread}, {&chunk, &clean_chunk}, nullptr, &changes));
  EXPECT_EQ(env_.log_records().size(), 1u);

  EXPECT_TRUE(MessageDifferencer::Equals(Stored<Message>(kMessageId), message));
  EXPECT_TRUE(MessageDifferencer::Equals(Stored<Section>(kSectionId), section));
  EXPECT_TRUE(MessageDifferencer::Equals(Stored<Thread>(kThreadId), thread));
  EXPECT_EQ(Keys(kDirtyPrefix), (std::vector<std::string>{DirtyKey(kSectionId), DirtyKey(kMessageId)}));
  EXPECT_TRUE(Exists(ChunkKey(kThreadId, "abcACArow01")));
  EXPECT_TRUE(Exists(ChunkKey(kThreadId, "abcACArow02")));
  EXPECT_EQ(Keys(kDirtyChunkPrefix), std::vector<std::string>{DirtyChunkKey(kThreadId, "abcACArow01")});
  EXPECT_TRUE(Exists(MessageListKey(kMessageId, 10)));

  ChangesData data;
  changes.Serialize(&data, false);
  EXPECT_EQ(std::vector<std::string>(data.ids().begin(), data.ids().end()),
            (std::vector<std::string>{kThreadId, kSectionId, kMessageId}));
  ASSERT_EQ(data.cell_sections_size(), 1);
  EXPECT_EQ(data.cell_sections(0).changed_rows_size(), 2);
}

// The caller's own records go in with the pass's.
TEST_F(SaveTest, SaveObjectsToBatchCommitsTheCallersRecordsToo) {
  leveldb::WriteBatch batch;
  batch.Put("caller/record", "1");
  const Message message = MakeMessage(kMessageId, 10);
  env_.ClearLogRecords();
  ASSERT_TRUE(storage_.SaveObjectsToBatch({&message}, &batch, nullptr));
  EXPECT_EQ(env_.log_records().size(), 1u);
  EXPECT_TRUE(Exists("caller/record"));
  EXPECT_TRUE(Exists(ObjectKey(kMessageId)));
  EXPECT_EQ(storage_.write_state(), nullptr);
}

// ---- the stored copy

TEST_F(SaveTest, AStoredCopyUnderTheSameIdIsReplaced) {
  ASSERT_TRUE(Save(MakeMessage(kMessageId, 10)));
  ASSERT_TRUE(Exists(MessageListKey(kMessageId, 10)));
  ASSERT_TRUE(Save(MakeMessage(kMessageId, 20, {26})));
  EXPECT_FALSE(Exists(MessageListKey(kMessageId, 10)));
  EXPECT_TRUE(Exists(MessageListKey(kMessageId, 20)));
  EXPECT_EQ(Stored<Message>(kMessageId).created_usec(), 20);
}

// A list that holds one id twice: the later copy replaces the earlier one,
// which the store does not hold yet, so none of the earlier copy's entries
// stay behind.
TEST_F(SaveTest, ALaterCopyInTheSameListReplacesTheEarlierOne) {
  ASSERT_TRUE(Save(MakeMessage(kMessageId, 10)));
  const Message first = MakeMessage(kMessageId, 20, {26});
  const Message second = MakeMessage(kMessageId, 30, {26});
  ASSERT_TRUE(Save({&first, &second}));
  EXPECT_EQ(Keys(IndexListPrefix("Message/" + kThreadId)), std::vector<std::string>{MessageListKey(kMessageId, 30)});
  EXPECT_EQ(Stored<Message>(kMessageId).created_usec(), 30);
}

// Copies of one id apart in the list, with another object between them and
// listed twice itself: each copy replaces the one listed just before it, so
// that none of the middle copy's entries stay behind.
TEST_F(SaveTest, EachCopyOfAnIdReplacesTheOneListedJustBeforeIt) {
  const std::string other_id = "abcADAmsg02";
  ASSERT_TRUE(Save(MakeMessage(kMessageId, 10)));
  const Message first = MakeMessage(kMessageId, 20, {26});
  Message second = MakeMessage(kMessageId, 30, {26});
  second.set_has_references(true);
  const Message third = MakeMessage(kMessageId, 40, {26});
  const Message other = MakeMessage(other_id, 15, {26});
  const Message other_later = MakeMessage(other_id, 25, {26});
  ASSERT_TRUE(Save({&first, &other, &second, &other_later, &third}));
  EXPECT_EQ(Keys(IndexListPrefix("Message/" + kThreadId)),
            (std::vector<std::string>{MessageListKey(other_id, 25), MessageListKey(kMessageId, 40)}));
  EXPECT_TRUE(Keys(IndexListPrefix("Message/reference/" + kThreadId)).empty());
  EXPECT_EQ(Stored<Message>(kMessageId).created_usec(), 40);
  EXPECT_EQ(Stored<Message>(other_id).created_usec(), 25);
}

// A store of its own beside the fixture's, for comparing two roads.
struct SideStore {
  // The committed records that follow an object: the objects, their list
  // entries and dirty markers.
  std::map<std::string, std::string> Records() {
    std::map<std::string, std::string> records;
    for (const char* prefix : {kObjectPrefix, kIndexPrefix, kDirtyPrefix}) {
      db::SnapshotScan scan(test.db());
      for (scan.Seek(prefix); scan.Valid(); scan.Next()) records[scan.key().ToString()] = scan.value().ToString();
    }
    return records;
  }

  syncer::testing::FaultEnv env;
  syncer::testing::TestDatabase test{&env};
  Checksum checksum{test.db()};
  LocalIndexes local_indexes{kUserId, proto::rollouts::RolloutState()};
  Storage storage{test.db(), &checksum, &local_indexes, nullptr};
};

// One list saved in one pass stores and reports what its objects saved one
// by one, in list order, do: each copy replaces the copy of its id listed
// last before it, or else the stored one, read afresh for every object
// whatever the list read before it. Every section ends listed in its
// document's list and under each of its parents, where its last copy says.
TEST(SaveListTest, AListStoresAndReportsWhatItsObjectsSavedOneByOneDo) {
  using Object = std::variant<Section, Message>;
  auto section = [](const std::string& id, const std::string& document_id, const std::string& position,
                    const std::vector<std::string>& parents) {
    Section made = MakeSection(id, {12});
    made.set_document_id(document_id);
    made.set_position_path(position);
    for (const std::string& parent : parents) made.mutable_parents()->add_ids(parent);
    return made;
  };
  auto section_id = [](int n) {
    char id[12];
    snprintf(id, sizeof(id), "abcACA%05d", n);
    return std::string(id);
  };
  // Copies of thirteen ids scattered through a list of forty, each copy in
  // another place of its lists, over stored copies placed elsewhere again.
  std::vector<Object> scattered_stored, scattered;
  for (int n = 0; n < 13; ++n) {
    scattered_stored.push_back(section(section_id(n), kDocumentId, "s" + std::to_string(n), {"abcACAprnt0"}));
  }
  for (int i = 0; i < 40; ++i) {
    const int n = i * 7 % 13;
    scattered.push_back(
        section(section_id(n), kDocumentId, "c" + std::to_string(100 + i), {"abcACAprnt" + std::to_string(i % 3)}));
  }
  const std::string kOtherDocumentId = "abcABAdocm2";  // as long as kDocumentId
  const std::string kParent = "abcACAprnt1";
  const std::string kOtherParent = "abcACAprnt2";
  struct Case {
    const char* name;
    std::vector<Object> stored;
    std::vector<Object> saved;
  };
  const Case cases[] = {
      {"copies of a few ids scattered through a long list", scattered_stored, scattered},
      {"a copy in many lists read before a copy in none",
       {section(section_id(1), kDocumentId, "a0", {kParent, kOtherParent}),
        section(section_id(2), kDocumentId, "", {})},
       {section(section_id(1), kDocumentId, "a0", {kParent, kOtherParent}),
        section(section_id(2), kDocumentId, "", {})}},
      {"sections and messages in turn over their stored copies",
       {section(section_id(1), kDocumentId, "a0", {kParent}), MakeMessage(kMessageId, 10),
        section(section_id(2), kDocumentId, "b0", {}), MakeMessage("abcADAmsg02", 20)},
       {section(section_id(2), kDocumentId, "b0", {}), MakeMessage(kMessageId, 10, {26}),
        section(section_id(1), kDocumentId, "a1", {kParent}), MakeMessage("abcADAmsg02", 25)}},
      {"sections of two documents and their parents in turn",
       {},
       {section(section_id(1), kDocumentId, "a0", {kParent}),
        section(section_id(2), kOtherDocumentId, "a0", {kOtherParent}),
        section(section_id(3), kDocumentId, "b0", {kOtherParent, kParent}),
        section(section_id(4), kOtherDocumentId, "b0", {kParent})}},
  };
  auto pointer = [](const Object& object) {
    return std::visit([](const auto& o) -> const PbMessage* { return &o; }, object);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SideStore listed, one_by_one;
    for (SideStore* store : {&listed, &one_by_one}) {
      for (const Object& object : c.stored) ASSERT_TRUE(store->storage.SaveObject(pointer(object), nullptr));
    }
    std::vector<const PbMessage*> list;
    for (const Object& object : c.saved) list.push_back(pointer(object));
    Changes in_one(Changes::LOCAL);
    ASSERT_TRUE(listed.storage.SaveObjects(list, &in_one));
    Changes in_turn(Changes::LOCAL);
    for (const PbMessage* object : list) ASSERT_TRUE(one_by_one.storage.SaveObject(object, &in_turn));

    const std::map<std::string, std::string> records = listed.Records();
    EXPECT_EQ(records, one_by_one.Records());
    ChangesData reported, expected;
    in_one.Serialize(&reported, false);
    in_turn.Serialize(&expected, false);
    EXPECT_EQ(reported.DebugString(), expected.DebugString());

    std::map<std::string, const Section*> last;
    for (const Object& object : c.saved) {
      if (const Section* saved = std::get_if<Section>(&object)) last[saved->id()] = saved;
    }
    for (const Object& object : c.stored) {
      if (const Section* stored = std::get_if<Section>(&object)) last.emplace(stored->id(), stored);
    }
    std::set<std::string> entries;
    for (const auto& [id, copy] : last) {
      entries.insert(IndexKey("Section/" + copy->document_id(), copy->position_path(), id));
      for (const std::string& parent : copy->parents().ids()) {
        entries.insert(IndexKey("Section/child/" + parent, copy->position_path(), id));
      }
    }
    std::set<std::string> stored_entries;
    for (const auto& [key, value] : records) {
      if (key.rfind(IndexListPrefix("Section"), 0) == 0) stored_entries.insert(key);
    }
    EXPECT_EQ(stored_entries, entries);
  }
}

// Only the save-payloads reply that names the server id replaces a copy
// stored under its temporary id.
TEST_F(SaveTest, ACopyUnderItsTemporaryIdIsNotReplaced) {
  const std::string temp_id = "temp:D0123456789abcdef0123456789abcde";
  Message local = MakeMessage(temp_id, 10, {13});
  ASSERT_TRUE(Save(local));
  Message server = MakeMessage(kMessageId, 10);
  server.set_temp_id(temp_id);
  ASSERT_TRUE(Save(server));
  EXPECT_TRUE(Exists(ObjectKey(temp_id)));
  EXPECT_TRUE(Exists(DirtyKey(temp_id)));
  EXPECT_FALSE(Exists(TempIdKey(temp_id)));
  EXPECT_TRUE(Exists(MessageListKey(temp_id, 10)));
}

// The copy is written with the source of a local edit only for a local
// record; the checksum record carries it.
TEST_F(SaveTest, LocalRecordsWriteWithTheLocalSource) {
  struct Case {
    Changes::Source source;
    Source_Type written;
  };
  for (const Case& c : {Case{Changes::LOCAL, Source::LOCAL}, Case{Changes::NETWORK, Source::UNKNOWN}}) {
    Changes changes(c.source);
    ASSERT_TRUE(Save(MakeMessage(kMessageId, 10), &changes));
    ChecksumValue value;
    std::string stored;
    ASSERT_TRUE(test_.db()->Get(db::ReadOptions(), ObjectChecksumKey(kMessageId), &stored).ok());
    ASSERT_TRUE(value.ParseFromString(stored));
    EXPECT_EQ(value.source(), c.written) << c.source;
  }
}

// ---- what the pass refuses

TEST_F(SaveTest, ObjectsThatCannotBeStoredRefuseTheWholeList) {
  const Message good = MakeMessage(kMessageId, 10, {13});
  const Section cell = MakeSection("s:R1;C1", {12});
  Message navigation = MakeMessage("navigation:inbox", 10);
  Message no_type = MakeMessage("zzz", 10);
  Thread wrong_class = MakeThread(kMessageId);  // a thread under a message's id
  CellChunk no_row;
  no_row.set_thread_id(kThreadId);
  struct Case {
    const char* name;
    std::vector<const PbMessage*> objects;
    std::vector<const CellChunk*> chunks;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"null object", {&good, nullptr}, {}, "the list holds a null object"},
      {"cell section", {&good, &cell}, {}, "'s:R1;C1' names no stored object"},
      {"navigation id", {&good, &navigation}, {}, "'navigation:inbox' names no stored object"},
      {"id of no type", {&good, &no_type}, {}, "'zzz' names no stored object"},
      {"message class", {&good, &wrong_class}, {}, "is no id of a syncer.Thread"},
      {"chunk without a row", {&good}, {&no_row}, "a cell chunk names no thread and row"},
      {"null chunk", {&good}, {nullptr}, "a cell chunk names no thread and row"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Changes changes(Changes::LOCAL);
    EXPECT_FALSE(storage_.DoSaveObjects(c.objects, c.chunks, nullptr, &changes));
    EXPECT_TRUE(log.Contains(c.log));
    EXPECT_TRUE(Keys().empty());
    EXPECT_TRUE(changes.empty(false));
    EXPECT_TRUE(delegate_.save_payloads_delays().empty());
    EXPECT_EQ(storage_.write_state(), nullptr);
  }
  // An empty list is a pass that writes nothing and succeeds.
  EXPECT_TRUE(Save(std::vector<const PbMessage*>{}));
}

// ---- a failed commit

TEST_F(SaveTest, AFailedCommitStoresNothingAndSchedulesNothing) {
  const Message message = MakeMessage(kMessageId, 10, {13});
  LogCapture log;
  Changes changes(Changes::LOCAL);
  env_.set_fail_log_writes(true);
  EXPECT_FALSE(Save(message, &changes));
  env_.set_fail_log_writes(false);
  EXPECT_TRUE(Keys().empty());
  EXPECT_TRUE(changes.leveldb_write_error());
  EXPECT_TRUE(log.Contains("DB write error: "));
  ASSERT_EQ(delegate_.metrics().size(), 1u);
  EXPECT_EQ(delegate_.metrics()[0].name, "leveldb_write_error");
  EXPECT_EQ(delegate_.metrics()[0].arguments.count("error_message"), 1u);
  EXPECT_TRUE(delegate_.save_payloads_delays().empty());
  EXPECT_EQ(storage_.write_state(), nullptr);

  // The store takes the next edit.
  EXPECT_TRUE(Save(message));
  EXPECT_TRUE(Exists(ObjectKey(kMessageId)));
}

// A save that failed to commit leaves none of its records to a later save on
// the same thread, which commits only its own.
TEST_F(SaveTest, ASaveAfterAFailedOneCommitsOnlyItsOwnRecords) {
  const Message failed = MakeMessage(kMessageId, 10, {13});
  const Message next = MakeMessage("abcADAmsg02", 20, {13});
  LogCapture log;
  env_.set_fail_log_writes(true);
  ASSERT_FALSE(Save(failed));
  env_.set_fail_log_writes(false);
  ASSERT_TRUE(Save(next));
  EXPECT_EQ(Keys(), (std::vector<std::string>{DirtyKey("abcADAmsg02"), MessageListKey("abcADAmsg02", 20),
                                              ObjectKey("abcADAmsg02")}));
}

// Nothing of a failed pass reaches memory: the in-memory lists and the
// autocomplete index learn of an object only once it is stored.
TEST_F(SaveTest, AFailedCommitLeavesTheAutocompleteIndexAsItWas) {
  Folder folder;
  folder.set_id("abcAOAfoldr");
  folder.set_sequence(1);
  folder.set_title("Hiring pipeline");
  folder.add_dirty(6);
  auto find = [&] {
    proto::autocomplete::Results results;
    local_indexes_.autocomplete()->FindMatches("hiring", &results, proto::autocomplete::FOLDER, -1, nullptr, nullptr);
    std::vector<std::string> ids;
    for (const auto& group : results.results()) {
      for (const auto& entry : group.entries()) ids.push_back(entry.id());
    }
    return ids;
  };
  LogCapture log;
  env_.set_fail_log_writes(true);
  EXPECT_FALSE(Save(folder));
  env_.set_fail_log_writes(false);
  EXPECT_TRUE(find().empty());

  ASSERT_TRUE(Save(folder));
  EXPECT_EQ(find(), std::vector<std::string>{folder.id()});
}

// ---- parcels

// A document that no longer has its thumbnail (deleted here) releases it in
// the same batch; one that still has it keeps it and asks for the newer
// version.
TEST_F(SaveTest, ParcelsTheNewCopiesNoLongerReferenceAreReleased) {
  storage_.set_thumbnail_parcels_enabled(true);
  const std::string kept_id = "abcABAkeep1";
  for (const std::string& id : {kDocumentId, kept_id}) {
    Parcel thumbnail;
    thumbnail.set_version("5");
    thumbnail.set_data("png");
    ASSERT_TRUE(
        test_.db()->Put(db::WriteOptions(), ParcelKey(Parcel::THUMBNAIL, id), thumbnail.SerializeAsString()).ok());
    Document document;
    document.set_id(id);
    document.set_thread_id(kThreadId);
    document.set_updated_usec(5);
    PutObject(document);
  }
  Document deleted;
  deleted.set_id(kDocumentId);
  deleted.set_thread_id(kThreadId);
  deleted.set_deleted(true);
  deleted.add_dirty(3);
  Document edited;
  edited.set_id(kept_id);
  edited.set_thread_id(kThreadId);
  edited.set_updated_usec(6);
  edited.add_dirty(27);
  LogCapture log;
  ASSERT_TRUE(Save({&deleted, &edited}));
  EXPECT_FALSE(Exists(ParcelKey(Parcel::THUMBNAIL, kDocumentId)));
  EXPECT_TRUE(Exists(ParcelKey(Parcel::THUMBNAIL, kept_id)));
  EXPECT_EQ(Keys(kParcelDownloadPrefix), std::vector<std::string>{ParcelDownloadKey(Parcel::THUMBNAIL, kept_id, "6")});
  EXPECT_EQ(delegate_.fetch_parcels(), 1);
  EXPECT_FALSE(log.Contains("dereferenced parcels remaining"));
}

// ---- the upload delay

// When the upload runs, read off the test clock: a structural edit at once; a
// content edit ten seconds after the last save-payloads reply, or three when
// someone else is active in its thread; nothing for objects that are not
// dirty.
TEST_F(SaveTest, TheUploadIsScheduledByWhatWasEdited) {
  const Section content = MakeSection(kSectionId, {12});
  const Section all_content = MakeSection(kSectionId, {9, 12, 15, 18, 19, 20});
  const Section moved = MakeSection(kSectionId, {8});
  const Section content_and_moved = MakeSection(kSectionId, {12, 8});
  const Section pending_only = MakeSection(kSectionId, {}, {12});
  const Thread thread = MakeThread(kThreadId, {6});
  const Message clean = MakeMessage(kMessageId, 10);
  const CellChunk content_cell = MakeChunk("abcACArow01", {12});
  const CellChunk moved_cell = MakeChunk("abcACArow01", {8});
  const CellChunk pending_cell = MakeChunk("abcACArow01", {}, {12});
  struct Case {
    const char* name;
    int64_t since_reply_usec;
    int sessions;  // 0: nobody; 1: another user; 2: two of the user's own windows; -1: one own window
    std::vector<const PbMessage*> objects;
    std::vector<const CellChunk*> chunks;
    int64_t due_in_usec;  // -1: nothing scheduled
  };
  const std::vector<Case> cases = {
      {"content, 1 s after the reply", kSecond, 0, {&content}, {}, 9 * kSecond},
      {"every content field", kSecond, 0, {&all_content}, {}, 9 * kSecond},
      {"content, someone else in the thread", kSecond, 1, {&content}, {}, 2 * kSecond},
      {"content, the user in two windows", kSecond, 2, {&content}, {}, 2 * kSecond},
      {"content, the user in one window", kSecond, -1, {&content}, {}, 9 * kSecond},
      {"content, 11 s after the reply", 11 * kSecond, 1, {&content}, {}, 0},
      {"content, 9.5 s after the reply", 9500000, 1, {&content}, {}, 0},
      {"content, 7.5 s after the reply", 7500000, 0, {&content}, {}, 2500000},
      {"moved section", kSecond, 0, {&moved}, {}, 0},
      {"content and a move", kSecond, 0, {&content_and_moved}, {}, 0},
      {"a thread", kSecond, 0, {&thread}, {}, 0},
      {"content and a thread", kSecond, 0, {&content, &thread}, {}, 0},
      {"content cell", kSecond, 0, {}, {&content_cell}, 9 * kSecond},
      {"content cell, someone else in the thread", kSecond, 1, {}, {&content_cell}, 2 * kSecond},
      {"moved cell", kSecond, 0, {}, {&moved_cell}, 0},
      {"pending cell", kSecond, 0, {}, {&pending_cell}, 9 * kSecond},
      {"pending only", kSecond, 0, {&pending_only}, {}, -1},
      {"clean", kSecond, 0, {&clean}, {}, -1},
  };
  int64_t now = kStart;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh presence state per case, a minute apart, so that no session of
    // an earlier case is still active.
    now += 60 * kSecond;
    clock_.Set(now);
    presence_.ClearSessions(nullptr);
    if (c.sessions == 1) ShowThread(kOtherUserId, "s1");
    if (c.sessions >= 2 || c.sessions == -1) ShowThread(kUserId, "own-1");
    if (c.sessions == 2) ShowThread(kUserId, "own-2");
    storage_.set_last_save_payloads_usec(now - c.since_reply_usec);

    const size_t before = delegate_.save_payloads_due_usec().size();
    ASSERT_TRUE(storage_.DoSaveObjects(c.objects, c.chunks, nullptr, nullptr));
    const std::vector<int64_t> due = delegate_.save_payloads_due_usec();
    if (c.due_in_usec < 0) {
      EXPECT_EQ(due.size(), before);
      continue;
    }
    ASSERT_EQ(due.size(), before + 1);
    EXPECT_EQ(due.back(), now + c.due_in_usec);
  }
}

// A clock set back before the last reply reads as long ago.
TEST_F(SaveTest, AReplyInTheFutureDoesNotHoldTheUploadBack) {
  storage_.set_last_save_payloads_usec(kStart + 5 * kSecond);
  ASSERT_TRUE(Save(MakeSection(kSectionId, {12})));
  EXPECT_EQ(delegate_.save_payloads_delays(), std::vector<double>{0});
}

TEST_F(SaveTest, WithoutADelegateNothingIsScheduled) {
  storage_.set_network_delegate(nullptr);
  ASSERT_TRUE(Save(MakeThread(kThreadId, {6})));
  EXPECT_TRUE(delegate_.save_payloads_delays().empty());
}

// ---- edits and claims

// An edit that lands after a claim, before its reply, stays dirty, so the
// next claim sends it; what was claimed stays pending.
TEST_F(SaveTest, AnEditBetweenClaimAndReplyStaysDirty) {
  ASSERT_TRUE(Save(MakeThread(kThreadId, {6})));
  Payload payload;
  std::string client_id;
  int64_t sequence = 0;
  ASSERT_TRUE(storage_.ClaimDirtyObjects(&payload, &client_id, &sequence, nullptr));

  // The handler's way: read, change, mark, save.
  Thread edited;
  ASSERT_TRUE(storage_.Read(kThreadId, &edited, true));
  edited.set_author_id(kUserId);
  edited.add_dirty(7);
  ASSERT_TRUE(Save(edited));

  const Thread stored = Stored<Thread>(kThreadId);
  EXPECT_EQ(std::vector<int>(stored.dirty().begin(), stored.dirty().end()), std::vector<int>{7});
  EXPECT_EQ(std::vector<int>(stored.pending().begin(), stored.pending().end()), std::vector<int>{6});
  EXPECT_TRUE(Exists(DirtyKey(kThreadId)));

  Payload next;
  ASSERT_TRUE(storage_.ClaimDirtyObjects(&next, &client_id, &sequence, nullptr));
  ASSERT_EQ(next.threads_size(), 1);
  EXPECT_EQ(next.threads(0).author_id(), kUserId);
  EXPECT_EQ(std::vector<int>(next.threads(0).dirty().begin(), next.threads(0).dirty().end()), std::vector<int>{7});
}

// ---- edits of what was read

// Editors on four threads each read the thread, append an entry of their own
// to one of its lists, mark it and save it, fifty times, while a fifth thread
// claims the dirty objects over and over. Under an EditScope no write lands
// between an editor's read and its save, so every entry is stored, and no
// editor's older copy undoes a claim: the mark is still dirty or pending.
TEST_F(SaveTest, EditsUnderAnEditScopeLoseNothing) {
  ASSERT_TRUE(Save(MakeThread(kThreadId)));
  constexpr int kEditors = 4;
  constexpr int kEdits = 50;
  std::atomic<int> editing{kEditors};
  std::vector<std::thread> threads;
  for (int t = 0; t < kEditors; ++t) {
    threads.emplace_back([this, t, &editing] {
      for (int i = 0; i < kEdits; ++i) {
        Storage::EditScope scope(&storage_);
        Thread thread;
        if (!storage_.Read(kThreadId, &thread, true)) {
          ADD_FAILURE() << "the thread is not stored";
          break;
        }
        thread.add_current_user_seen_slide_ids(std::to_string(t) + "-" + std::to_string(i));
        thread.add_dirty(77);
        Changes changes(Changes::LOCAL);
        EXPECT_TRUE(storage_.SaveObject(&thread, &changes));
      }
      --editing;
    });
  }
  threads.emplace_back([this, &editing] {
    std::string client_id;
    int64_t sequence = 0;
    while (editing > 0) {
      Payload payload;
      Changes changes(Changes::LOCAL);
      storage_.ClaimDirtyObjects(&payload, &client_id, &sequence, &changes);
    }
  });
  for (std::thread& thread : threads) thread.join();

  const Thread stored = Stored<Thread>(kThreadId);
  std::set<std::string> entries(stored.current_user_seen_slide_ids().begin(),
                                stored.current_user_seen_slide_ids().end());
  EXPECT_EQ(stored.current_user_seen_slide_ids_size(), kEditors * kEdits);
  EXPECT_EQ(entries.size(), static_cast<size_t>(kEditors * kEdits));
  EXPECT_TRUE(std::count(stored.dirty().begin(), stored.dirty().end(), 77) > 0 ||
              std::count(stored.pending().begin(), stored.pending().end(), 77) > 0);
  EXPECT_TRUE(Exists(DirtyKey(kThreadId)));
}

// Inside a scope the thread's own reads and saves work as outside, any
// number of saves, and the scope ends with the lock free for other writers.
TEST_F(SaveTest, AnEditScopeTakesSeveralSavesAndLetsGo) {
  {
    Storage::EditScope scope(&storage_);
    ASSERT_TRUE(Save(MakeThread(kThreadId)));
    Thread thread;
    ASSERT_TRUE(storage_.Read(kThreadId, &thread, true));
    thread.set_title("second");
    ASSERT_TRUE(Save(thread));
  }
  std::thread other([this] {
    Thread thread = MakeThread(kThreadId);
    thread.set_title("third");
    EXPECT_TRUE(Save(thread));
  });
  other.join();
  EXPECT_EQ(Stored<Thread>(kThreadId).title(), "third");
}

}  // namespace
}  // namespace syncer
