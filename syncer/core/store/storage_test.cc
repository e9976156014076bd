/*
 * Checks the reading side of Storage and the rules around write passes. The read tests put
 * objects, chunks, parcels, fragments and temporary-id records straight into the database, some of
 * them broken, and compare what single reads, type scans and full visits return and log. Temporary
 * ids lead to server ids through records of their own, which reads follow on request. The later
 * tests cover the single open write state, the signals sent when it closes, and how a failed
 * commit reaches the log, the changes record and the metrics.
 */
#include "syncer/core/store/storage.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/random.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/type.h"
#include "testing/fake_network_delegate.h"
#include "testing/log_capture.h"
#include "testing/storage_fixture.h"

namespace syncer {
namespace {

using syncer::testing::FakeNetworkDelegate;
using syncer::testing::LogCapture;

// The fifth character gives the type of these ids: 'A' in the thread ids, 'B' in the document id,
// 'E' here. Reads go by this letter, so changing it changes the expected class and key.
const std::string kUserId = "abcAEAuser1";
const std::string kThreadId = "abcAAAthrd1";
const std::string kThreadId2 = "abcAAAthrd2";
const std::string kDocumentId = "abcABAdocum";
const std::string kOrg = std::string(15, 'o');
const std::string kRecord = std::string(18, 'r');
// Built from the constants above, which works because variables of one file are initialised in the
// order they are written. The parts are joined by '/', and a thread id may follow the user id.
const std::string kRecordView = "kr-v:" + kOrg + "/" + kRecord + "/" + kUserId;
const std::string kThreadRecordView = kRecordView + "/" + kThreadId;

// ---- reads

using StorageTest = syncer::testing::StorageFixture;

Thread MakeThread(const std::string& id, int64_t sequence = 1) {
  Thread thread;
  thread.set_id(id);
  thread.set_sequence(sequence);
  return thread;
}

TEST_F(StorageTest, SnapshotBudgetDefaultsTo100MiB) {
  // 100 * 1024 * 1024 bytes, used when no capacity is passed as the last constructor argument.
  EXPECT_EQ(storage_.snapshot_storage_capacity(), 104857600);
  EXPECT_EQ(Storage(test_.db(), nullptr, nullptr, nullptr, 5).snapshot_storage_capacity(), 5);
}

TEST_F(StorageTest, ReadRefusesIdsThatAreNeverStored) {
  LogCapture log;
  Thread out;
  // A navigation id is refused without a log line, as a recognised form that is not stored; the
  // refusals below are logged.
  EXPECT_FALSE(storage_.Read("navigation:home", &out, true));
  EXPECT_TRUE(log.messages().empty());
  // Exactly "navigation:" is no navigation id, just an id of no form.
  EXPECT_FALSE(storage_.Read("navigation:", &out, true));
  EXPECT_TRUE(log.Contains("Attempt to read an invalid object ID 'navigation:'"));
  EXPECT_FALSE(storage_.Read("s:row;col", &out, true));
  EXPECT_TRUE(log.Contains("Cell s:row;col should not be read directly."));
  // Type letter 'G' is 6, which is no declared type.
  EXPECT_FALSE(storage_.Read("abcAGAfghij", &out, true));
  EXPECT_TRUE(log.Contains("Attempt to read an invalid object ID 'abcAGAfghij'"));
}

TEST_F(StorageTest, ReadFindsTheStoredObject) {
  Thread thread = MakeThread(kThreadId, 5);
  thread.add_dirty(7);
  PutObject(thread);
  Thread out;
  out.set_unread_count(99);  // what was there before goes
  ASSERT_TRUE(storage_.Read(kThreadId, &out, false));
  EXPECT_EQ(out.sequence(), 5);
  EXPECT_EQ(out.dirty_size(), 1);
  EXPECT_FALSE(out.has_unread_count());
  EXPECT_FALSE(storage_.Read(kThreadId2, &out, true));

  KestraneRecordView view;
  view.set_id(kThreadRecordView);
  PutObject(view);
  KestraneRecordView view_out;
  // A record view id contains '/', which also separates the parts of an object key; the object
  // still has to be found.
  EXPECT_TRUE(storage_.Read(kThreadRecordView, &view_out, false));
  EXPECT_EQ(view_out.id(), kThreadRecordView);
}

TEST_F(StorageTest, TemporaryIdsAreFollowedOnlyWhenAsked) {
  PutObject(MakeThread(kThreadId, 3));
  // The record's value is the plain server id, not a message. Nothing is stored under the
  // temporary id itself, so a read can succeed here only by following the record.
  PutRaw(TempIdKey("temp:Anew"), kThreadId);
  Thread out;
  EXPECT_TRUE(storage_.Read("temp:Anew", &out, true));
  EXPECT_EQ(out.id(), kThreadId);
  EXPECT_FALSE(storage_.Read("temp:Anew", &out, false));
  // No record for this one, and a server id is never looked up as one.
  EXPECT_FALSE(storage_.Read("temp:Aother", &out, true));
  // If server ids were followed too, this record would lead to kThreadId and the read would
  // succeed.
  PutRaw(TempIdKey(kThreadId2), kThreadId);
  EXPECT_FALSE(storage_.Read(kThreadId2, &out, true));
  // An object still stored under its temporary id is found there.
  PutObject(MakeThread("temp:Alocal"));
  EXPECT_TRUE(storage_.Read("temp:Alocal", &out, false));
  // A record that points at an id of no form finds nothing.
  PutRaw(TempIdKey("temp:Abroken"), "garbage");
  LogCapture log;
  EXPECT_FALSE(storage_.Read("temp:Abroken", &out, true));
}

TEST_F(StorageTest, StoredBytesThatDoNotParseReadAsFalse) {
  PutRaw(ObjectKey(kThreadId), "\xff\xff\xff");
  PutRaw(ObjectKey(kThreadId2), "");
  LogCapture log;
  Thread out;
  EXPECT_FALSE(storage_.Read(kThreadId, &out, false));
  EXPECT_TRUE(log.Contains("Stored value of object/A/" + kThreadId + " does not parse as syncer.Thread"));
  // An empty value is an empty message.
  EXPECT_TRUE(storage_.Read(kThreadId2, &out, false));
  EXPECT_EQ(out.ByteSizeLong(), 0u);
}

// Ids of any form and length, over stored values of any bytes: every read
// answers, none stops.
TEST_F(StorageTest, ReadsOfAnyIdOverAnyBytesAnswer) {
  LogCapture log;
  std::vector<std::string> ids;
  // Covers prefixed ids as well as bare random bytes. Lengths from 0 to 23 include ids too short
  // to hold a type letter.
  for (const char* prefix : {"", "temp:", "temp:s:", "s:", "kr:", "kr-v:", "krd-v:", "navigation:", "abcA"}) {
    for (int length = 0; length < 24; ++length) {
      std::string id = prefix;
      for (int i = 0; i < length; ++i) id += static_cast<char>(GenerateRandomUint32(255));
      ids.push_back(id);
    }
  }
  for (const std::string& id : {kThreadId, kDocumentId, std::string("abcACAsectn"), std::string("abcADAmessg"),
                                std::string("kr:x"), kRecordView, std::string("krd-v:a/b/c")}) {
    ids.push_back(id);
  }
  std::map<std::string, std::string> stored;
  for (const std::string& id : ids) {
    const std::string key = ObjectKey(id);
    // An id that fits no key form has an empty key and nothing stored. It stays in the list, so it
    // is read all the same.
    if (key.empty()) continue;
    std::string garbage;
    for (uint32_t i = GenerateRandomUint32(64); i > 0; --i) garbage += static_cast<char>(GenerateRandomUint32(255));
    PutRaw(key, garbage);
    // The target is drawn from the whole list, the id itself included, so records can form loops.
    // The random bound is used as inclusive, hence size() - 1.
    PutRaw(TempIdKey(id), ids[GenerateRandomUint32(static_cast<uint32_t>(ids.size() - 1))]);
    stored[id] = garbage;
  }
  for (const std::string& id : ids) {
    std::unique_ptr<google::protobuf::Message> out = Type::Get(leveldb::Slice(id))->New();
    // New() can give null for a type without a message class; a Thread stands in so that the read
    // has somewhere to write.
    if (!out) out = std::make_unique<Thread>();
    // Found exactly when the id is of a readable type, something is stored
    // under its key and that parses.
    std::unique_ptr<google::protobuf::Message> expected(out->New());
    auto it = stored.find(id);
    // Works out the expected result separately: navigation ids, cell sections and undeclared types
    // are refused, and the value has to parse. Parsing is partial, so a message with missing
    // required fields still counts as read, unlike in ForEachObject.
    const bool readable = !ID::IsNavigationId(id) && ID::Type(id) != proto::id::CELL_SECTION &&
                          proto::id::Type_IsValid(ID::Type(id)) && it != stored.end() &&
                          expected->ParsePartialFromString(it->second);
    EXPECT_EQ(storage_.Read(id, out.get(), false), readable) << id;
    // Results are ignored from here on: what counts is that each call returns, whatever the
    // records point to.
    storage_.Read(id, out.get(), true);
    storage_.HasTempObject(id);
    CellChunk chunk;
    storage_.ReadChunk(&chunk, true, id, id);
    Parcel parcel;
    storage_.ReadParcel(static_cast<Parcel_Type>(GenerateRandomUint32(40)), &parcel, id);
  }
  // Includes numbers that are no declared type, such as 6; the scans have to return for those as
  // well.
  for (int type = 0; type <= 95; ++type) {
    storage_.ReadType(static_cast<proto::id::Type>(type),
                      [](const leveldb::Slice&, const google::protobuf::Message&) {});
    Payload payload;
    storage_.LoadType(static_cast<proto::id::Type>(type), &payload);
  }
  storage_.ForEachObject([](const Type&, const leveldb::Slice&, const google::protobuf::Message&) {}, "");
}

TEST_F(StorageTest, HugeValuesRoundTrip) {
  Thread thread = MakeThread(kThreadId);
  thread.set_url_slug(std::string(8 << 20, 'x'));
  PutObject(thread);
  Thread out;
  ASSERT_TRUE(storage_.Read(kThreadId, &out, false));
  EXPECT_EQ(out.url_slug().size(), 8u << 20);
}

TEST_F(StorageTest, ChunksAreFoundThroughTemporaryThreadAndRowIds) {
  CellChunk chunk;
  chunk.set_id("chunk-1");
  chunk.set_thread_id(kThreadId);
  // The key holds the server ids of thread and row, in that order. The message itself has no row
  // id set, so the lookup has to go by the key.
  PutRaw(ChunkKey(kThreadId, "abcACArow01"), chunk.SerializeAsString());
  PutRaw(TempIdKey("temp:Athread"), kThreadId);
  PutRaw(TempIdKey("temp:Crow"), "abcACArow01");

  struct Case {
    std::string thread, row;
    bool follow, found;
  };
  // The third case resolves both parts, temp:Athread to abcAAAthrd1 and temp:Crow to abcACArow01,
  // and so arrives at the stored key. The second uses the same ids unresolved and finds nothing
  // under them.
  const Case cases[] = {
      {kThreadId, "abcACArow01", false, true},
      {"temp:Athread", "temp:Crow", false, false},
      {"temp:Athread", "temp:Crow", true, true},
      {kThreadId, "temp:Crow", true, true},
      {"temp:Athread", "abcACArow01", true, true},
      // A temporary row without a record is tolerated when the thread resolves.
      {"temp:Athread", "temp:Cunknown", true, false},
      // An unresolved temporary thread ends the search.
      {"temp:Aunknown", "temp:Crow", true, false},
      {kThreadId, "abcACArow02", true, false},
  };
  for (const Case& c : cases) {
    CellChunk out;
    EXPECT_EQ(storage_.ReadChunk(&out, c.follow, c.thread, c.row), c.found) << c.thread << " " << c.row;
    if (c.found) EXPECT_EQ(out.id(), "chunk-1");
  }
  // The chunk of (server thread, temporary row) is found through the thread.
  PutRaw(ChunkKey(kThreadId, "temp:Cunknown"), chunk.SerializeAsString());
  CellChunk out;
  // The same lookup found nothing in the table above. Now a chunk exists under the row id as it
  // stands, next to the resolved thread.
  EXPECT_TRUE(storage_.ReadChunk(&out, true, "temp:Athread", "temp:Cunknown"));
}

TEST_F(StorageTest, HasTempObjectNeedsTheExactKey) {
  PutObject(MakeThread("temp:Aabcdef"));
  EXPECT_TRUE(storage_.HasTempObject("temp:Aabcdef"));
  // A search by prefix would land on temp:Aabcdef here; the key found has to equal the one asked
  // for.
  EXPECT_FALSE(storage_.HasTempObject("temp:Aabc"));
  EXPECT_FALSE(storage_.HasTempObject("temp:Aabcdefg"));
  PutObject(MakeThread(kThreadId));
  EXPECT_FALSE(storage_.HasTempObject(kThreadId));
  EXPECT_FALSE(storage_.HasTempObject("temp:s:temp:Ax;c"));
  EXPECT_FALSE(storage_.HasTempObject("temp:~x"));
}

TEST_F(StorageTest, ParcelReadsFillTypeAndKey) {
  Parcel stored;
  stored.set_version("3");
  stored.set_data("bytes");
  // The stored message has neither type nor key set; both come back filled from the arguments of
  // the read.
  Put(ParcelKey(Parcel::THUMBNAIL, kDocumentId), stored);
  Parcel out;
  ASSERT_TRUE(storage_.ReadParcel(Parcel::THUMBNAIL, &out, kDocumentId));
  EXPECT_EQ(out.type(), Parcel::THUMBNAIL);
  EXPECT_EQ(out.key(), kDocumentId);
  EXPECT_EQ(out.version(), "3");
  EXPECT_FALSE(storage_.ReadParcel(Parcel::ELEMENT_RESOURCE_MANIFEST, &out, kDocumentId));

  Parcel pending;
  pending.set_type(Parcel::KESTRANE_MESSAGE_DATA);
  pending.set_key("m");
  Put(ParcelPendingKey(Parcel::KESTRANE_MESSAGE_DATA, "m"), pending);
  Parcel pending_out;
  ASSERT_TRUE(storage_.ReadPendingParcel(Parcel::KESTRANE_MESSAGE_DATA, "m", &pending_out));
  EXPECT_EQ(pending_out.key(), "m");
  EXPECT_FALSE(storage_.ReadPendingParcel(Parcel::THUMBNAIL, "m", &pending_out));
  LogCapture log;
  EXPECT_FALSE(storage_.ReadParcel(static_cast<Parcel_Type>(40), &out, "m"));
}

TEST_F(StorageTest, ReadTypeScansOneSnapshotWithOneReusedMessage) {
  Thread first = MakeThread("abcAAAthrd1");
  first.set_unread_count(4);
  Thread deleted = MakeThread("abcAAAthrd2");
  deleted.set_deleted(true);
  PutObject(first);
  PutObject(deleted);
  PutObject(MakeThread("abcAAAthrd3"));
  Document document;
  document.set_id(kDocumentId);
  PutObject(document);

  std::vector<std::string> ids;
  std::vector<int> unread;
  std::vector<bool> deleted_flags;
  storage_.ReadType(proto::id::THREAD, [&](const leveldb::Slice& id, const google::protobuf::Message& message) {
    const Thread& thread = static_cast<const Thread&>(message);
    ids.push_back(id.ToString());
    unread.push_back(thread.unread_count());
    deleted_flags.push_back(thread.deleted());
    // Written during the scan: not in its snapshot.
    PutObject(MakeThread("abcAAAthrd0"));
    // thrd9 sorts after the stored threads, so a scan over live data would reach it; thrd0 sorts
    // before them and would be missed either way.
    PutObject(MakeThread("abcAAAthrd9"));
  });
  EXPECT_EQ(ids, (std::vector<std::string>{"abcAAAthrd1", "abcAAAthrd2", "abcAAAthrd3"}));
  // The message is cleared between objects.
  EXPECT_EQ(unread, (std::vector<int>{4, 0, 0}));
  EXPECT_EQ(deleted_flags, (std::vector<bool>{false, true, false}));
}

TEST_F(StorageTest, ReadTypeSkipsWhatDoesNotParseAndRefusesCellSections) {
  PutObject(MakeThread("abcAAAthrd1"));
  PutRaw(ObjectKey("abcAAAthrd2"), "\x0a\xff");
  LogCapture log;
  int visited = 0;
  // The broken value costs a log line and the scan goes on. The counter is shared by the scans of
  // this test, so its last check also covers those that must not call back.
  storage_.ReadType(proto::id::THREAD, [&](const leveldb::Slice&, const google::protobuf::Message&) { ++visited; });
  EXPECT_EQ(visited, 1);
  EXPECT_TRUE(log.Contains("Stored value of object/A/abcAAAthrd2 does not parse"));

  storage_.ReadType(proto::id::CELL_SECTION,
                    [&](const leveldb::Slice&, const google::protobuf::Message&) { ++visited; });
  EXPECT_TRUE(log.Contains("Not implemented for cell sections"));
  // Types without a class or without an object key are no reason to stop.
  storage_.ReadType(proto::id::FOLDER_WORKGROUP,
                    [&](const leveldb::Slice&, const google::protobuf::Message&) { ++visited; });
  storage_.ReadType(proto::id::COLLAB, [&](const leveldb::Slice&, const google::protobuf::Message&) { ++visited; });
  EXPECT_EQ(visited, 1);
}

TEST_F(StorageTest, LoadTypeFillsThePayloadList) {
  PutObject(MakeThread("abcAAAthrd2", 2));
  PutObject(MakeThread("abcAAAthrd1", 1));
  PutRaw(ObjectKey("abcAAAthrd3"), "\xff");
  // Under the thread prefix but with a message id: not a thread.
  PutRaw("object/A/abcADAmessg", MakeThread("abcADAmessg").SerializeAsString());
  LogCapture log;
  Payload payload;
  storage_.LoadType(proto::id::THREAD, &payload);
  ASSERT_EQ(payload.threads_size(), 2);
  EXPECT_EQ(payload.threads(0).id(), "abcAAAthrd1");
  EXPECT_EQ(payload.threads(1).sequence(), 2);
  // The message id under the thread prefix is dropped, not moved to the list its own letter would
  // suggest.
  EXPECT_EQ(payload.messages_size(), 0);
  EXPECT_TRUE(log.Contains("is stored under the prefix of type 0"));
}

TEST_F(StorageTest, ForEachObjectVisitsCompleteObjectsAndChunkCells) {
  PutObject(MakeThread("abcAAAthrd1"));
  Document document;
  document.set_id("abcABAdocum");
  PutObject(document);
  PutObject(MakeThread("xyzAAAthrd1"));
  PutRaw(ObjectKey("abcAAAthrd2"), "\xff");
  PutRaw("object/A", "too short for an id");
  KestraneRecord record;
  // The id contains the filter text "abc" but does not start with it, so it is not visited.
  record.set_id("kr:abc");
  PutObject(record);
  // A section whose layer entry lacks its required id is not complete.
  Section incomplete;
  incomplete.set_id("abcACAsect1");
  incomplete.mutable_content()->mutable_layout_grid()->add_layers()->add_sections();
  ASSERT_FALSE(incomplete.IsInitialized());
  PutObject(incomplete);

  CellChunk chunk;
  CellChunk_Row* row = chunk.add_rows();
  row->set_row_id("row");
  row->add_cells()->mutable_cell_section()->set_id("s:row;abcol1");
  row->add_cells();  // a cell without a section is visited as an empty one
  PutRaw(ChunkKey("abcAAAthrd1", "row"), chunk.SerializeAsString());
  // The same cells under another thread. They are filtered by the chunk's thread, since a cell id
  // such as s:row;abcol1 does not start with the filter text.
  PutRaw(ChunkKey("xyzAAAthrd1", "row"), chunk.SerializeAsString());

  LogCapture log;
  std::vector<std::pair<int, std::string>> visited;
  std::vector<std::string> cell_threads;
  storage_.ForEachObject(
      [&](const Type& type, const leveldb::Slice& id, const google::protobuf::Message& message) {
        visited.emplace_back(type.type(), id.ToString());
        if (type.type() == proto::id::CELL_SECTION) {
          // Neither the chunk nor its cells set a thread id, so the one seen here has to come from
          // the chunk's key.
          cell_threads.push_back(static_cast<const Section&>(message).thread_id());
        }
      },
      "abc");
  // Objects come first in key order, then the cells of chunks. The last one is the cell without a
  // section, which has an empty id.
  EXPECT_EQ(visited, (std::vector<std::pair<int, std::string>>{{proto::id::THREAD, "abcAAAthrd1"},
                                                               {proto::id::DOCUMENT, "abcABAdocum"},
                                                               {proto::id::CELL_SECTION, "s:row;abcol1"},
                                                               {proto::id::CELL_SECTION, ""}}));
  EXPECT_EQ(cell_threads, (std::vector<std::string>{"abcAAAthrd1", "abcAAAthrd1"}));
}

// The count reads keys, not values: it is what ForEachObject visits, plus
// the stored values of known types that do not parse completely, which the
// visit skips.
TEST_F(StorageTest, CountObjectsCountsWhatForEachObjectVisitsAndValuesThatDoNotParse) {
  int64_t count = -1;
  ASSERT_TRUE(storage_.CountObjects(&count));
  EXPECT_EQ(count, 0);

  PutObject(MakeThread("abcAAAthrd1"));
  PutObject(MakeThread("xyzAAAthrd1"));
  Document document;
  document.set_id("abcABAdocum");
  PutObject(document);
  KestraneRecord record;
  record.set_id("kr:abc");
  PutObject(record);
  PutRaw("object/A", "too short for an id");
  PutRaw("object/A/zz", "an id of no type");
  // Stored, but not complete: skipped by the visit, counted here.
  PutRaw(ObjectKey("abcAAAthrd2"), "\xff");
  Section incomplete;
  incomplete.set_id("abcACAsect1");
  incomplete.mutable_content()->mutable_layout_grid()->add_layers()->add_sections();
  ASSERT_FALSE(incomplete.IsInitialized());
  PutObject(incomplete);
  // These are abcAAAthrd2, whose bytes do not parse, and abcACAsect1, which lacks a required
  // field.
  const int64_t unparsed = 2;

  CellChunk chunk;
  CellChunk_Row* row = chunk.add_rows();
  row->set_row_id("row");
  row->add_cells()->mutable_cell_section()->set_id("s:row;abcol1");
  row->add_cells();
  chunk.add_rows()->add_cells()->mutable_cell_section()->set_id("s:ro2;abcol1");
  PutRaw(ChunkKey("abcAAAthrd1", "row"), chunk.SerializeAsString());
  PutRaw(ChunkKey("xyzAAAthrd1", "row"), chunk.SerializeAsString());
  // A chunk that does not parse adds to neither number and is not part of the two unparsed values.
  PutRaw(ChunkKey("abcAAAthrd1", "bad"), "\xff");

  LogCapture log;
  int64_t visited = 0;
  int64_t cells = 0;
  // The visit runs first and serves as the measure for the count. Its cells are checked separately
  // against 2 * (2 + 1) = 6, so a cell missed by both would still be noticed.
  ASSERT_TRUE(storage_.ForEachObject(
      [&](const Type& type, const leveldb::Slice&, const google::protobuf::Message&) {
        ++visited;
        if (type.type() == proto::id::CELL_SECTION) ++cells;
      },
      ""));
  ASSERT_EQ(cells, 2 * (chunk.rows(0).cells_size() + chunk.rows(1).cells_size()));
  ASSERT_TRUE(storage_.CountObjects(&count));
  EXPECT_EQ(count, visited + unparsed);
}

TEST_F(StorageTest, FragmentsAndCollections) {
  proto::fragments::Fragment live;
  live.set_id("q7");
  proto::fragments::Fragment gone;
  gone.set_id("q8");
  gone.set_deleted(true);
  Put(FragmentKey("Thread/all", "", "q7"), live);
  Put(FragmentKey("Thread/all", "", "q8"), gone);
  // Stored under q9 while the message says q7: results are keyed by the database key, not by the
  // id inside.
  Put(FragmentKey("Workgroup/thread/all", "x", "q9"), live);
  PutRaw(FragmentKey("Thread/all", "", "broken"), "\xff");

  LogCapture log;
  std::map<std::string, proto::fragments::Fragment> fragments;
  EXPECT_TRUE(storage_.ReadFragments("fragment/Thread/all>/", &fragments));
  // q8 is marked deleted and the broken value does not parse; both are skipped, and the read still
  // returns true.
  ASSERT_EQ(fragments.size(), 1u);
  EXPECT_EQ(fragments.begin()->first, "fragment/Thread/all>/q7");
  fragments.clear();
  EXPECT_TRUE(storage_.ReadAllFragments(&fragments));
  EXPECT_EQ(fragments.size(), 2u);
  EXPECT_EQ(fragments.count("fragment/Workgroup/thread/all/x>/q9"), 1u);

  std::vector<proto::fragments::CollectionData> collections;
  // With no collection record stored the result is false, yet the list is filled with four default
  // collections at time 0.
  EXPECT_FALSE(storage_.ReadFragmentCollections(&collections));
  std::vector<std::string> names;
  for (const auto& collection : collections) {
    names.push_back(collection.fragment_collection_id());
    EXPECT_TRUE(collection.has_updated_usec());
    EXPECT_EQ(collection.updated_usec(), 0);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Company/thread/all", "KestraneRecord/all", "Thread/all",
                                             "Workgroup/thread/all"}));

  proto::fragments::CollectionData stored;
  stored.set_fragment_collection_id("Thread/all");
  stored.set_updated_usec(77);
  stored.set_collection_extra_id("x");
  Put(FragmentCollectionKey("Thread/all", "x"), stored);
  collections.clear();
  EXPECT_TRUE(storage_.ReadFragmentCollections(&collections));
  // The stored record comes first and takes the place of the default for Thread/all, although it
  // carries an extra id. The three defaults without a record follow in name order, so the count
  // stays at 4.
  ASSERT_EQ(collections.size(), 4u);
  EXPECT_EQ(collections[0].updated_usec(), 77);
  EXPECT_EQ(collections[0].collection_extra_id(), "x");
  EXPECT_EQ(collections[1].fragment_collection_id(), "Company/thread/all");
  EXPECT_EQ(collections[3].fragment_collection_id(), "Workgroup/thread/all");
}

// ---- write passes

TEST_F(StorageTest, ASecondWriteStateStopsTheProcess) {
  // The statement runs in a child process, which alone is stopped, so storage_ has no write state
  // here afterwards. The pattern is matched against stderr, hence the redirected log.
  EXPECT_DEATH(
      {
        syncer::testing::LogToStderr();
        Storage::WriteState first(&storage_);
        Storage::WriteState second(&storage_);
      },
      "CHECK failed: storage_->write_state_ == NULL");
  // One after the other is fine.
  { Storage::WriteState first(&storage_); }
  { Storage::WriteState second(&storage_); }
  EXPECT_EQ(storage_.write_state(), nullptr);
}

TEST_F(StorageTest, ClosingAWriteStateWakesTheParcelLoops) {
  struct Case {
    bool fetch, pending, delegate;
    int fetches, processes;
  };
  // Each flag wakes its own loop, and a state closed without flags wakes none. In the last case
  // both flags are set but there is no delegate, so the signals are dropped without failing.
  for (const Case& c : {Case{true, true, true, 1, 1}, Case{true, false, true, 1, 0}, Case{false, true, true, 0, 1},
                        Case{false, false, true, 0, 0}, Case{true, true, false, 0, 0}}) {
    FakeNetworkDelegate delegate;
    storage_.set_network_delegate(c.delegate ? &delegate : nullptr);
    {
      Storage::WriteState state(&storage_);
      EXPECT_EQ(storage_.write_state(), &state);
      if (c.fetch) state.set_fetch_parcels();
      if (c.pending) state.set_process_pending_parcels();
      EXPECT_EQ(delegate.fetch_parcels(), 0);
    }
    EXPECT_EQ(delegate.fetch_parcels(), c.fetches);
    EXPECT_EQ(delegate.process_pending_parcels(), c.processes);
    EXPECT_EQ(storage_.write_state(), nullptr);
  }
  // Each delegate ends with its round of the loop, so storage_ must not be left pointing at one.
  storage_.set_network_delegate(nullptr);
}

TEST_F(StorageTest, LeftoverDereferencedParcelsAreReported) {
  LogCapture log;
  {
    Storage::WriteState state(&storage_);
    // This set is expected to be empty when the state closes. Here two entries stay behind; they
    // are counted in a log line, and the process goes on.
    state.dereferenced_parcels()->insert({Parcel::THUMBNAIL, "a"});
    state.dereferenced_parcels()->insert({Parcel::THUMBNAIL, "b"});
  }
  EXPECT_TRUE(log.Contains("2 dereferenced parcels remaining in WriteState object when deleted."));
}

TEST_F(StorageTest, AFailedCommitIsLoggedCountedAndFlagged) {
  leveldb::WriteBatch batch;
  batch.Put("k", "v");
  env_.set_fail_log_writes(true);
  const leveldb::Status status = test_.db()->Write(db::WriteOptions(), &batch);
  env_.set_fail_log_writes(false);
  ASSERT_FALSE(status.ok());
  EXPECT_FALSE(Exists("k"));

  LogCapture log;
  Changes changes(Changes::LOCAL);
  // The static form takes its delegate as an argument. One failure shows up in three places
  // besides the result: the changes record, the metrics and the log.
  EXPECT_FALSE(Storage::CheckWriteStatus(status, &changes, &delegate_));
  EXPECT_TRUE(changes.leveldb_write_error());
  ASSERT_EQ(delegate_.metrics().size(), 1u);
  EXPECT_EQ(delegate_.metrics()[0].name, "leveldb_write_error");
  EXPECT_EQ(delegate_.metrics()[0].arguments,
            (std::map<std::string, std::string>{{"error_message", status.ToString()}}));
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].message(), "DB write error: " + status.ToString());
  EXPECT_EQ(log.records()[0].level(), LogMessage::ERROR);
  EXPECT_NE(log.records()[0].file().find("syncer/core/store/storage"), std::string::npos);

  // Without a record and a delegate only the line remains.
  EXPECT_FALSE(Storage::CheckWriteStatus(status, nullptr, nullptr));
  EXPECT_EQ(log.records().size(), 2u);

  // The member form reports through the store's own delegate.
  storage_.set_network_delegate(&delegate_);
  EXPECT_FALSE(storage_.CheckWriteStatus(status, nullptr));
  // One metric from the first call and one from this; the call without a delegate in between added
  // none.
  EXPECT_EQ(delegate_.metrics().size(), 2u);

  Changes untouched(Changes::LOCAL);
  EXPECT_TRUE(storage_.CheckWriteStatus(leveldb::Status::OK(), &untouched));
  EXPECT_FALSE(untouched.leveldb_write_error());
  EXPECT_EQ(delegate_.metrics().size(), 2u);
  // Three failures gave three lines, and the OK status adds no line, metric or flag.
  EXPECT_EQ(log.records().size(), 3u);
}

}  // namespace
}  // namespace syncer
