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

using syncer::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using WritePayloadTest = syncer::testing::PayloadFixture;

const std::string kTempThreadId = "temp:A0123456789abcdef0123456789abcde";

TEST_F(WritePayloadTest, AnEmptyPayloadWritesNothing) {
  env_.ClearLogRecords();
  Changes changes(Changes::NETWORK);
  EXPECT_TRUE(storage_.WritePayload(Payload(), &changes, Source::LISTEN));
  EXPECT_THAT(env_.log_records(), IsEmpty());
  EXPECT_TRUE(changes.empty(false));
}

// The incoming copy replaces the stored one only when it is a newer version
// and the stored one carries no local edit; whatever it does, the call
// succeeds.
TEST_F(WritePayloadTest, TheStoredCopyIsReplacedOnlyByANewerVersionWithoutLocalEdits) {
  struct Version {
    int64_t sequence;
    uint64_t modality;
    int64_t overlay;
  };
  struct Case {
    const char* name;
    Version stored;
    std::vector<int> dirty;
    std::vector<int> pending;
    Version incoming;
    bool replaced;
  };
  const Case cases[] = {
      {"higher sequence", {5, 1, 0}, {}, {}, {6, 1, 0}, true},
      {"lower sequence", {5, 1, 9}, {}, {}, {4, 2, 10}, false},
      {"same version, higher overlay", {5, 1, 3}, {}, {}, {5, 1, 4}, true},
      {"same version, same overlay", {5, 1, 3}, {}, {}, {5, 1, 3}, false},
      {"same version, lower overlay", {5, 1, 3}, {}, {}, {5, 1, 2}, false},
      {"same sequence, other modality", {5, 1, 3}, {}, {}, {5, 2, 0}, true},
      {"same sequence, modality of a forced resync", {5, 666, 3}, {}, {}, {5, 1, 3}, true},
      {"newer, but dirty", {5, 1, 0}, {6}, {}, {9, 1, 0}, false},
      {"newer, but pending", {5, 1, 0}, {}, {6}, {9, 1, 0}, false},
      {"other modality, but dirty and pending", {5, 1, 0}, {6}, {43}, {5, 2, 0}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "abcAAAcase" + std::to_string(n++);
    Thread stored = MakeThread(id, c.stored.sequence, "local");
    stored.set_modality(c.stored.modality);
    stored.set_overlay_sequence(c.stored.overlay);
    for (int field : c.dirty) stored.add_dirty(field);
    for (int field : c.pending) stored.add_pending(field);
    ASSERT_TRUE(Write(stored));

    Payload payload;
    Thread* incoming = payload.add_threads();
    *incoming = MakeThread(id, c.incoming.sequence, "server");
    incoming->set_modality(c.incoming.modality);
    incoming->set_overlay_sequence(c.incoming.overlay);
    Changes changes(Changes::NETWORK);
    EXPECT_TRUE(storage_.WritePayload(payload, &changes, Source::LISTEN));

    const Thread now = Stored<Thread>(id);
    EXPECT_EQ(now.title(), c.replaced ? "server" : "local");
    EXPECT_EQ(now.sequence(), c.replaced ? c.incoming.sequence : c.stored.sequence);
    EXPECT_EQ(ToldIds(changes), c.replaced ? std::vector<std::string>{id} : std::vector<std::string>{});
    // A copy with local edits keeps its edits and its marker.
    EXPECT_EQ(List(now.dirty()), c.dirty);
    EXPECT_EQ(List(now.pending()), c.pending);
    EXPECT_EQ(Exists(DirtyKey(id)), !c.dirty.empty() || !c.pending.empty());
    if (c.replaced) {
      ChecksumValue value;
      checksum_.ReadObjectChecksum(id, &value);
      EXPECT_EQ(value.hash(), 1000u + c.incoming.sequence);
      EXPECT_EQ(value.source(), Source::LISTEN);
    }
  }
}

// With nothing under the server id, a copy still under the object's
// temporary id that waits for its upload holds the server copy back; a clean
// one lets it through and stays until the upload reply moves it.
TEST_F(WritePayloadTest, ACopyUnderTheTemporaryIdWithLocalEditsHoldsTheServerCopyBack) {
  struct Case {
    const char* name;
    bool temp_stored;
    std::vector<int> dirty;
    std::vector<int> pending;
    bool written;
  };
  const Case cases[] = {
      {"dirty temporary copy", true, {6}, {}, false},
      {"pending temporary copy", true, {}, {6}, false},
      {"clean temporary copy", true, {}, {}, true},
      {"no temporary copy", false, {}, {}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "abcAAAtemp" + std::to_string(n);
    const std::string temp_id = kTempThreadId.substr(0, kTempThreadId.size() - 1) + std::to_string(n++);
    if (c.temp_stored) {
      Thread local;
      local.set_id(temp_id);
      local.set_title("local");
      for (int field : c.dirty) local.add_dirty(field);
      for (int field : c.pending) local.add_pending(field);
      ASSERT_TRUE(Write(local));
    }
    Payload payload;
    *payload.add_threads() = MakeThread(id, 1, "server");
    payload.mutable_threads(0)->set_temp_id(temp_id);
    Changes changes(Changes::NETWORK);
    EXPECT_TRUE(storage_.WritePayload(payload, &changes, Source::LISTEN));

    EXPECT_EQ(Exists(ObjectKey(id)), c.written);
    EXPECT_EQ(Exists(ObjectKey(temp_id)), c.temp_stored);
    EXPECT_FALSE(Exists(TempIdKey(temp_id)));
    if (c.temp_stored) {
      Thread local;
      ASSERT_TRUE(storage_.Read(temp_id, &local, false));
      EXPECT_EQ(local.title(), "local");
      EXPECT_EQ(List(local.dirty()), c.dirty);
    }
  }
}

// A thread or folder the server asks to open marks its root safe to open
// even when its copy here stays.
TEST_F(WritePayloadTest, AForcedSafeRootIsMarkedWhenItsCopyStays) {
  const std::string thread_id = "abcAAAforce";
  const std::string folder_id = "abcAOAforce";
  ASSERT_TRUE(Write(MakeThread(thread_id, 5, "local")));
  Folder folder;
  folder.set_id(folder_id);
  folder.set_sequence(5);
  folder.set_part_checksum(5);
  ASSERT_TRUE(Write(folder));

  Payload payload;
  *payload.add_threads() = MakeThread(thread_id, 4, "older");
  payload.mutable_threads(0)->set_force_root_id_safe_to_open(true);
  Folder* older = payload.add_folders();
  *older = folder;
  older->set_sequence(4);
  older->set_force_root_id_safe_to_open(true);
  Changes changes(Changes::NETWORK);
  EXPECT_TRUE(storage_.WritePayload(payload, &changes, Source::LISTEN));

  EXPECT_EQ(Stored<Thread>(thread_id).title(), "local");
  EXPECT_TRUE(Exists(SafeRootKey(thread_id)));
  EXPECT_TRUE(Exists(SafeRootKey(folder_id)));
  EXPECT_TRUE(checksum_.IsRootIdSafeToOpen(thread_id));
  EXPECT_THAT(ToldIds(changes), IsEmpty());
}

// The copy stays, but a safe-to-open marker that could not be stored fails
// the payload, so that its checkpoints do not move past it; the marker is
// stored when the payload comes again.
TEST_F(WritePayloadTest, AForcedSafeRootThatCannotBeStoredFailsThePayload) {
  const std::string thread_id = "abcAAAforc2";
  ASSERT_TRUE(Write(MakeThread(thread_id, 5, "local")));
  Payload payload;
  *payload.add_threads() = MakeThread(thread_id, 5, "same");
  payload.mutable_threads(0)->set_force_root_id_safe_to_open(true);

  Changes failed(Changes::NETWORK);
  env_.set_fail_log_writes(true);
  EXPECT_FALSE(storage_.WritePayload(payload, &failed, Source::LISTEN));
  env_.set_fail_log_writes(false);
  EXPECT_TRUE(failed.leveldb_write_error());
  EXPECT_FALSE(Exists(SafeRootKey(thread_id)));
  EXPECT_FALSE(checksum_.IsRootIdSafeToOpen(thread_id));

  Changes changes(Changes::NETWORK);
  EXPECT_TRUE(storage_.WritePayload(payload, &changes, Source::LISTEN));
  EXPECT_TRUE(Exists(SafeRootKey(thread_id)));
  EXPECT_EQ(Stored<Thread>(thread_id).title(), "local");
}

// Each applied object is committed on its own, root by root; one that stays
// costs no commit, and one in the list of another type is refused.
TEST_F(WritePayloadTest, EachAppliedObjectIsCommittedOnItsOwn) {
  ASSERT_TRUE(Write(MakeThread("abcAAAroot2", 9, "local")));
  Payload payload;
  *payload.add_threads() = MakeThread("abcAAAroot3", 1, "server");
  *payload.add_threads() = MakeThread("abcAAAroot2", 8, "older");
  *payload.add_threads() = MakeThread("abcAAAroot1", 1, "server");
  Section* section = payload.add_sections();
  *section = MakeSection("abcACAsect1", "abcAAAroot1", 1);
  // A thread id in the users' list.
  payload.add_users()->set_id("abcAAAroot4");
  LogCapture log;
  env_.ClearLogRecords();
  Changes changes(Changes::NETWORK);
  EXPECT_TRUE(storage_.WritePayload(payload, &changes, Source::LISTEN));

  EXPECT_EQ(env_.log_records().size(), 3u);
  EXPECT_THAT(ToldIds(changes), ElementsAre("abcAAAroot1", "abcAAAroot3", "abcACAsect1"));
  EXPECT_FALSE(Exists(ObjectKey("abcAAAroot4")));
  EXPECT_TRUE(log.Contains("Not applying 'abcAAAroot4'"));
}

TEST_F(WritePayloadTest, AFailedCommitStopsThePayload) {
  Payload payload;
  *payload.add_threads() = MakeThread("abcAAAfail1", 1, "server");
  Parcel* parcel = payload.add_parcels();
  parcel->set_type(Parcel::THUMBNAIL);
  parcel->set_key("abcABAdocmt");
  parcel->set_version("1");
  parcel->set_data("png");
  Changes changes(Changes::NETWORK);
  env_.set_fail_log_writes(true);
  EXPECT_FALSE(storage_.WritePayload(payload, &changes, Source::LISTEN));
  env_.set_fail_log_writes(false);

  EXPECT_TRUE(changes.leveldb_write_error());
  EXPECT_FALSE(Exists(ObjectKey("abcAAAfail1")));
  EXPECT_FALSE(Exists(ParcelKey(Parcel::THUMBNAIL, "abcABAdocmt")));
  EXPECT_THAT(Told(changes).data().parcels(), IsEmpty());
  ASSERT_FALSE(delegate_.metrics().empty());
  EXPECT_EQ(delegate_.metrics()[0].name, "leveldb_write_error");
}

// Cells go into the chunks of their rows, by the rules of objects without
// the overlay sequence, and only where the row and the column are stored.
class PayloadCellsTest : public syncer::testing::PayloadFixture {
 protected:
  static constexpr char kThread[] = "abcAAAsheet";
  static constexpr char kDocument[] = "abcABAsheet";
  static constexpr char kSpreadsheet[] = "abcACAsprd1";
  static constexpr char kRow[] = "abcACArow01";
  static constexpr char kColumn[] = "abcACAcol01";
  static constexpr char kOtherColumn[] = "abcACAcol02";

  void SetUp() override {
    for (const char* id : {kSpreadsheet, kRow, kColumn, kOtherColumn}) ASSERT_TRUE(Write(MakeSection(id, kThread, 1)));
  }
  bool Apply(const std::vector<Section>& cells, Changes* changes) {
    Payload payload;
    Payload_DocumentCellSections* entry = payload.add_document_cell_sections();
    entry->set_thread_id(kThread);
    entry->set_document_id(kDocument);
    entry->set_spreadsheet_id(kSpreadsheet);
    for (const Section& cell : cells) *entry->add_cell_sections() = cell;
    return storage_.WritePayload(payload, changes, Source::LISTEN);
  }
};

TEST_F(PayloadCellsTest, ACellReplacesTheStoredOneOnlyWhenNewerAndClean) {
  struct Case {
    const char* name;
    bool stored;
    int64_t stored_sequence;
    uint64_t stored_modality;
    std::vector<int> dirty;
    int64_t sequence;
    uint64_t modality;
    bool replaced;
  };
  const Case cases[] = {
      {"new cell", false, 0, 0, {}, 3, 0, true},
      {"higher sequence", true, 2, 0, {}, 3, 0, true},
      {"same sequence, other modality", true, 3, 0, {}, 3, 1, true},
      {"same sequence and modality", true, 3, 1, {}, 3, 1, false},
      {"lower sequence", true, 4, 0, {}, 3, 0, false},
      {"higher sequence, but dirty", true, 2, 0, {14}, 3, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    leveldb::WriteBatch batch;
    batch.Delete(ChunkKey(kThread, kRow));
    batch.Delete(DirtyChunkKey(kThread, kRow));
    CommitBatch(&batch);
    if (c.stored) {
      Section cell = MakeCell(kRow, kColumn, c.stored_sequence, "local");
      cell.set_modality(c.stored_modality);
      for (int field : c.dirty) cell.add_dirty(field);
      CellChunk chunk;
      chunk.set_thread_id(kThread);
      chunk.set_document_id(kDocument);
      chunk.set_container_id(kSpreadsheet);
      CellChunk_Row* row = chunk.add_rows();
      row->set_row_id(kRow);
      CellChunk_Cell* stored = row->add_cells();
      stored->set_col_id(kColumn);
      *stored->mutable_cell_section() = cell;
      leveldb::WriteBatch put;
      WriteCellChunk(kThread, kRow, chunk, &put, nullptr);
      CommitBatch(&put);
    }
    Section incoming = MakeCell(kRow, kColumn, c.sequence, "server");
    incoming.set_modality(c.modality);
    env_.ClearLogRecords();
    Changes changes(Changes::NETWORK);
    EXPECT_TRUE(Apply({incoming}, &changes));

    const Section now = CellOf(StoredChunk(kThread, kRow), kColumn);
    EXPECT_EQ(now.alt_rtml(), c.replaced ? "server" : "local");
    EXPECT_EQ(List(now.dirty()), c.dirty);
    EXPECT_EQ(Exists(DirtyChunkKey(kThread, kRow)), !c.dirty.empty());
    EXPECT_EQ(env_.log_records().size(), c.replaced ? 1u : 0u);
    EXPECT_EQ(ToldRows(changes),
              c.replaced ? std::vector<std::string>{std::string(kDocument) + "/" + kSpreadsheet + "/" + kRow}
                         : std::vector<std::string>{});
  }
}

// A row whose cells can never be merged (its entry names no thread, or the
// chunk stored under its key belongs to another row) is dropped with a
// warning and a metric that name it: the payload succeeds, so that its
// checkpoints move on, and the server's cells of the other rows and the rest
// of the payload are written and told.
TEST_F(PayloadCellsTest, ARowThatCanNeverBeMergedIsDroppedAndThePayloadSucceeds) {
  constexpr char kOtherRow[] = "abcACArow02";
  ASSERT_TRUE(Write(MakeSection(kOtherRow, kThread, 1)));
  const struct {
    const char* name;
    bool foreign_chunk;     // the chunk under the row's key is another row's
    const char* thread_id;  // the thread the entry names
  } cases[] = {
      {"the chunk under the row's key is another row's", true, kThread},
      {"the entry names no thread", false, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    leveldb::WriteBatch clear;
    for (const char* row : {kRow, kOtherRow}) {
      clear.Delete(ChunkKey(kThread, row));
      clear.Delete(DirtyChunkKey(kThread, row));
    }
    CommitBatch(&clear);
    if (c.foreign_chunk) {
      CellChunk stray;
      stray.set_thread_id(kThread);
      stray.add_rows()->set_row_id("abcACArow99");
      leveldb::WriteBatch batch;
      WriteCellChunk(kThread, kRow, stray, &batch, nullptr);
      CommitBatch(&batch);
    }
    const std::string thread_id = "abcAAApage" + std::to_string(n++);
    Payload payload;
    *payload.add_threads() = MakeThread(thread_id, 1, "beside the cells");
    Payload_DocumentCellSections* bad = payload.add_document_cell_sections();
    bad->set_thread_id(c.thread_id);
    bad->set_document_id(kDocument);
    *bad->add_cell_sections() = MakeCell(kRow, kColumn, 2, "server");
    Payload_DocumentCellSections* good = payload.add_document_cell_sections();
    good->set_thread_id(kThread);
    good->set_document_id(kDocument);
    good->set_spreadsheet_id(kSpreadsheet);
    *good->add_cell_sections() = MakeCell(kOtherRow, kColumn, 2, "server");

    LogCapture log;
    const size_t metrics_before = delegate_.metrics().size();
    Changes changes(Changes::NETWORK);
    EXPECT_TRUE(storage_.WritePayload(payload, &changes, Source::LISTEN));
    EXPECT_FALSE(changes.leveldb_write_error());
    if (c.foreign_chunk) EXPECT_EQ(StoredChunk(kThread, kRow).rows(0).row_id(), "abcACArow99");
    EXPECT_EQ(CellOf(StoredChunk(kThread, kOtherRow), kColumn).alt_rtml(), "server");
    EXPECT_EQ(Stored<Thread>(thread_id).title(), "beside the cells");
    EXPECT_THAT(ToldIds(changes), ::testing::Contains(thread_id));
    EXPECT_THAT(ToldRows(changes), ::testing::Contains(std::string(kDocument) + "/" + kSpreadsheet + "/" + kOtherRow));
    EXPECT_TRUE(log.Contains("Dropping the server's cell row '" + std::string(kRow) + "'"));
    const auto metrics = delegate_.metrics();
    ASSERT_EQ(metrics.size(), metrics_before + 1);
    EXPECT_EQ(metrics.back().name, "server_payload_part_dropped");
    EXPECT_EQ(metrics.back().arguments.at("part"), "cell row");
    EXPECT_EQ(metrics.back().arguments.at("id"), kRow);
  }
}

// A cell whose row or column is not stored here is dropped silently; one
// whose parents do not name both is dropped with an error, and the cells
// beside it still go in.
TEST_F(PayloadCellsTest, CellsWithoutAStoredRowAndColumnAreDropped) {
  Section one_parent = MakeCell(kRow, kOtherColumn, 1, "one parent");
  one_parent.mutable_parents()->mutable_ids()->RemoveLast();
  Section no_parents = MakeCell(kRow, kOtherColumn, 1, "no parents");
  no_parents.clear_parents();
  LogCapture log;
  Changes changes(Changes::NETWORK);
  EXPECT_TRUE(Apply({MakeCell("abcACAnorow", kColumn, 1, "no row"), MakeCell(kRow, "abcACAnocol", 1, "no column"),
                     one_parent, no_parents, MakeCell(kRow, kColumn, 1, "kept")},
                    &changes));

  const CellChunk chunk = StoredChunk(kThread, kRow);
  ASSERT_EQ(chunk.rows_size(), 1);
  ASSERT_EQ(chunk.rows(0).cells_size(), 1);
  EXPECT_EQ(chunk.rows(0).cells(0).col_id(), kColumn);
  EXPECT_EQ(chunk.rows(0).cells(0).cell_section().alt_rtml(), "kept");
  EXPECT_FALSE(Exists(ChunkPrefix(kThread) + "abcACAnorow"));
  EXPECT_TRUE(log.Contains("Dropping cell " + one_parent.id()));
  EXPECT_TRUE(log.Contains("Dropping cell " + no_parents.id()));
}

// Fragments are stored and indexed for search; a collection's tombstone time
// prunes what is older, also fragments of the same payload, and a deleted
// collection goes whole.
TEST_F(WritePayloadTest, FragmentCollectionsAreStoredAndPrunedByTombstoneTime) {
  auto record = [](const std::string& id, const std::string& name, int64_t updated_usec) {
    proto::fragments::Fragment fragment;
    fragment.set_id("kr:" + id);
    fragment.set_updated_usec(updated_usec);
    fragment.mutable_kestrane_record()->set_id(id);
    fragment.mutable_kestrane_record()->set_name(name);
    return fragment;
  };
  const int kinds = proto::autocomplete::KESTRANE_RECORD;
  {
    Payload payload;
    proto::fragments::FragmentCollection* collection = payload.add_fragment_collections();
    collection->set_id("KestraneRecord/all");
    collection->set_updated_usec(50);
    *collection->add_fragments() = record("001old", "Oldfield Corp", 10);
    *collection->add_fragments() = record("001mid", "Midland Corp", 20);
    proto::fragments::FragmentCollection* other = payload.add_fragment_collections();
    other->set_id("Custom/list");
    other->set_collection_extra_id("x1");
    *other->add_fragments() = record("001oth", "Otherway Corp", 20);
    Changes changes(Changes::NETWORK);
    ASSERT_TRUE(storage_.WritePayload(payload, &changes, Source::LISTEN));
  }
  EXPECT_TRUE(Exists(FragmentKey("KestraneRecord/all", "", "kr:001old")));
  EXPECT_TRUE(Exists(FragmentKey("Custom/list", "x1", "kr:001oth")));
  proto::fragments::CollectionData data;
  ASSERT_TRUE(data.ParseFromString(Get(FragmentCollectionKey("Custom/list", "x1"))));
  EXPECT_EQ(data.fragment_collection_id(), "Custom/list");
  EXPECT_EQ(data.collection_extra_id(), "x1");
  EXPECT_THAT(Find("oldfield", kinds), ElementsAre("001old"));

  {
    // Tombstone time 20: the fragment of 10 goes, the one of 20 stays, and of
    // the two arriving now, the one of 15 goes at once.
    Payload payload;
    proto::fragments::FragmentCollection* collection = payload.add_fragment_collections();
    collection->set_id("KestraneRecord/all");
    collection->set_updated_usec(60);
    collection->set_tombstone_usec(20);
    *collection->add_fragments() = record("001new", "Newbury Corp", 30);
    *collection->add_fragments() = record("001stl", "Stalewood Corp", 15);
    Changes changes(Changes::NETWORK);
    ASSERT_TRUE(storage_.WritePayload(payload, &changes, Source::LISTEN));
  }
  EXPECT_THAT(Keys(kFragmentPrefix), ElementsAre(FragmentKey("Custom/list", "x1", "kr:001oth"),
                                                 FragmentKey("KestraneRecord/all", "", "kr:001mid"),
                                                 FragmentKey("KestraneRecord/all", "", "kr:001new")));
  EXPECT_THAT(Find("oldfield", kinds), IsEmpty());
  EXPECT_THAT(Find("stalewood", kinds), IsEmpty());
  EXPECT_THAT(Find("newbury", kinds), ElementsAre("001new"));

  {
    Payload payload;
    proto::fragments::FragmentCollection* collection = payload.add_fragment_collections();
    collection->set_id("Custom/list");
    collection->set_collection_extra_id("x1");
    collection->set_deleted(true);
    Changes changes(Changes::NETWORK);
    ASSERT_TRUE(storage_.WritePayload(payload, &changes, Source::LISTEN));
  }
  EXPECT_FALSE(Exists(FragmentKey("Custom/list", "x1", "kr:001oth")));
  EXPECT_FALSE(Exists(FragmentCollectionKey("Custom/list", "x1")));
  EXPECT_TRUE(Exists(FragmentCollectionKey("KestraneRecord/all", "")));
  EXPECT_THAT(Find("otherway", kinds), IsEmpty());
}

// A collection with no id would own every fragment's key: its deletion
// would prune every collection. It is dropped, and the rest goes in.
TEST_F(WritePayloadTest, AFragmentCollectionWithNoIdIsDroppedAndPrunesNothing) {
  proto::fragments::Fragment kept;
  kept.set_id("kr:001kpt");
  kept.set_updated_usec(10);
  kept.mutable_kestrane_record()->set_id("001kpt");
  {
    Payload payload;
    proto::fragments::FragmentCollection* collection = payload.add_fragment_collections();
    collection->set_id("KestraneRecord/all");
    *collection->add_fragments() = kept;
    Changes changes(Changes::NETWORK);
    ASSERT_TRUE(storage_.WritePayload(payload, &changes, Source::LISTEN));
  }
  const std::vector<std::string> before = Keys(kFragmentPrefix);
  ASSERT_THAT(before, ElementsAre(FragmentKey("KestraneRecord/all", "", "kr:001kpt")));

  for (const bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "deleted" : "with a tombstone time");
    Payload payload;
    proto::fragments::FragmentCollection* nameless = payload.add_fragment_collections();
    nameless->set_tombstone_usec(100);
    nameless->set_deleted(deleted);
    proto::fragments::Fragment stray = kept;
    stray.set_id("kr:001str");
    *nameless->add_fragments() = stray;
    *payload.add_threads() = MakeThread("abcAAAfrag1", 1, "beside the collection");
    LogCapture log;
    const size_t metrics_before = delegate_.metrics().size();
    Changes changes(Changes::NETWORK);
    EXPECT_TRUE(storage_.WritePayload(payload, &changes, Source::LISTEN));
    EXPECT_EQ(Keys(kFragmentPrefix), before);
    EXPECT_FALSE(Exists(FragmentCollectionKey("", "")));
    EXPECT_EQ(Stored<Thread>("abcAAAfrag1").title(), "beside the collection");
    EXPECT_TRUE(log.Contains("Dropping the server's fragment collection '': 1 fragments under no id"));
    const auto metrics = delegate_.metrics();
    ASSERT_EQ(metrics.size(), metrics_before + 1);
    EXPECT_EQ(metrics.back().name, "server_payload_part_dropped");
    EXPECT_EQ(metrics.back().arguments.at("part"), "fragment collection");
  }
}

// A thumbnail's data is stored under its key without type and key and handed
// to the page; its download requests up to its version go. A resource
// manifest becomes pending, and the pending-parcels loop is woken even when
// the manifest was not new.
TEST_F(WritePayloadTest, ParcelsAreStoredOrQueuedAndTheirDownloadsDropped) {
  auto download = [&](const std::string& version) {
    Parcel request;
    request.set_type(Parcel::THUMBNAIL);
    request.set_key("abcABAdocmt");
    request.set_version(version);
    Put(ParcelDownloadKey(Parcel::THUMBNAIL, "abcABAdocmt", version), request.SerializeAsString());
  };
  download("3");
  download("5");
  Payload payload;
  Parcel* thumbnail = payload.add_parcels();
  thumbnail->set_type(Parcel::THUMBNAIL);
  thumbnail->set_key("abcABAdocmt");
  thumbnail->set_version("4");
  thumbnail->set_hash(99);
  thumbnail->set_data("png");
  Parcel* manifest = payload.add_parcels();
  manifest->set_type(Parcel::ELEMENT_RESOURCE_MANIFEST);
  manifest->set_key("element");
  manifest->set_version("2");
  manifest->set_data("manifest");
  Changes changes(Changes::NETWORK);
  ASSERT_TRUE(storage_.WritePayload(payload, &changes, Source::GET_PARCELS));

  Parcel stored;
  ASSERT_TRUE(stored.ParseFromString(Get(ParcelKey(Parcel::THUMBNAIL, "abcABAdocmt"))));
  EXPECT_FALSE(stored.has_type());
  EXPECT_FALSE(stored.has_key());
  EXPECT_EQ(stored.version(), "4");
  EXPECT_EQ(stored.data(), "png");
  EXPECT_THAT(Keys(kParcelDownloadPrefix), ElementsAre(ParcelDownloadKey(Parcel::THUMBNAIL, "abcABAdocmt", "5")));
  ASSERT_EQ(Told(changes).data().parcels_size(), 1);
  EXPECT_EQ(Told(changes).data().parcels(0).key(), "abcABAdocmt");
  EXPECT_TRUE(Exists(ParcelPendingKey(Parcel::ELEMENT_RESOURCE_MANIFEST, "element")));
  EXPECT_EQ(delegate_.process_pending_parcels(), 1);

  Payload again;
  *again.add_parcels() = *manifest;
  Changes second(Changes::NETWORK);
  ASSERT_TRUE(storage_.WritePayload(again, &second, Source::GET_PARCELS));
  EXPECT_EQ(delegate_.process_pending_parcels(), 2);
  EXPECT_TRUE(second.empty(false));
}

// A parcel of a type a newer server knows, as binary parsing leaves it (the
// type reads as a thumbnail) and as the PbLite reader leaves it (the number
// in the field): the stored thumbnail of that key, and its wanted download,
// stay as they were; the rest of the payload is written.
TEST_F(WritePayloadTest, AParcelOfATypeThisBuildDoesNotKnowIsSkipped) {
  Parcel thumbnail;
  thumbnail.set_type(Parcel::THUMBNAIL);
  thumbnail.set_key("abcABAdocmt");
  thumbnail.set_version("4");
  thumbnail.set_data("png");
  Parcel newer = thumbnail;
  newer.set_type(static_cast<Parcel::Type>(170));
  newer.set_version("9");
  newer.set_data("something else");
  for (const bool parsed : {true, false}) {
    SCOPED_TRACE(parsed ? "parsed" : "as set");
    Payload first;
    *first.add_parcels() = thumbnail;
    Changes stored(Changes::NETWORK);
    ASSERT_TRUE(storage_.WritePayload(first, &stored, Source::GET_PARCELS));
    Parcel request = thumbnail;
    request.set_version("5");
    request.clear_data();
    Put(ParcelDownloadKey(Parcel::THUMBNAIL, "abcABAdocmt", "5"), request.SerializeAsString());

    Payload payload;
    *payload.add_parcels() = newer;
    Thread* thread = payload.add_threads();
    thread->set_id("abcAAAthrd1");
    thread->set_sequence(1);
    thread->set_root_id("abcAAAthrd1");
    if (parsed) ASSERT_TRUE(payload.ParseFromString(payload.SerializeAsString()));
    Changes changes(Changes::NETWORK);
    ASSERT_TRUE(storage_.WritePayload(payload, &changes, Source::GET_PARCELS));

    Parcel kept;
    ASSERT_TRUE(kept.ParseFromString(Get(ParcelKey(Parcel::THUMBNAIL, "abcABAdocmt"))));
    EXPECT_EQ(kept.version(), "4");
    EXPECT_EQ(kept.data(), "png");
    EXPECT_THAT(Keys(kParcelDownloadPrefix), ElementsAre(ParcelDownloadKey(Parcel::THUMBNAIL, "abcABAdocmt", "5")));
    EXPECT_EQ(Told(changes).data().parcels_size(), 0);
    EXPECT_TRUE(Exists(ObjectKey("abcAAAthrd1")));
  }
}

}  // namespace
}  // namespace syncer
