/*
 * Runs a Storage over a test database and checks what a claim, an unclaim and the marker scans do
 * to the payload, the stored objects and the two preferences behind the sequence. A case puts
 * objects, chunks and their markers in place through the fixture helpers, calls the store, and
 * then reads the raw keys back from the database. The clock moves only when a test moves it, so
 * sequences and bounds can be compared as exact numbers. Restarts, failing writes, failing table
 * reads and damaged blocks come from the fixture's environment, and the last test runs claims
 * beside writer threads.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/write_pass.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/storage_fixture.h"
#include "testing/store_damage.h"

namespace syncer {
namespace {

using google::protobuf::util::MessageDifferencer;
using syncer::testing::LogCapture;
using syncer::testing::ManualClock;

// The two thread ids differ only in their last character, so kThreadId sorts before kThreadId2 in
// the marker scan. Tests that index into the payload rely on that order.
const std::string kThreadId = "abcAAAthrd1";
const std::string kThreadId2 = "abcAAAthrd2";
const std::string kDocumentId = "abcABAdocum";
// Not a whole second, so that the reserved bound shows its rounding.
constexpr int64_t kStart = 1700000000123456;

// Keeps the order of the list, so a comparison also shows whether the numbers were sorted or left
// as they were stored.
std::vector<int> List(const google::protobuf::RepeatedField<int32_t>& list) { return {list.begin(), list.end()}; }

// Replaces both lists instead of adding to them, and keeps the given order and repeats. Tests can
// therefore store an unsorted list, or one number in both lists.
template <typename M>
void SetLists(M* object, const std::vector<int>& dirty, const std::vector<int>& pending) {
  object->clear_dirty();
  object->clear_pending();
  for (int number : dirty) object->add_dirty(number);
  for (int number : pending) object->add_pending(number);
}

// The last two fields set here are local ones: ClearLocalFields must take them out of the copy
// sent, while the stored object keeps them.
Thread MakeThread(const std::string& id, const std::vector<int>& dirty, const std::vector<int>& pending) {
  Thread thread;
  thread.set_id(id);
  thread.set_title("title of " + id);
  thread.set_author_id("abcAEAuser1");
  thread.set_fallback_title("local only");  // field 203
  thread.set_is_safe_to_open(true);         // field 214
  SetLists(&thread, dirty, pending);
  return thread;
}

// A cell is never stored under a key of its own; it has to be wrapped in a chunk by PutChunk.
// in_checklist is the local field that must stay out of the upload.
Section MakeCell(const std::string& id, const std::vector<int>& dirty, const std::vector<int>& pending) {
  Section cell;
  cell.set_id(id);
  cell.set_position("position of " + id);
  cell.set_in_checklist(true);  // field 202
  SetLists(&cell, dirty, pending);
  return cell;
}

// The store uses the database of the base fixture. Derived members are destroyed before those of
// the base, so store_ is gone before the database it points to.
class ClaimTest : public syncer::testing::StorageFixture {
 protected:
  void SetUp() override { Open(); }

  void Open() {
    store_ = std::make_unique<Storage>(test_.db(), nullptr, nullptr, nullptr);
    // The delegate collects the metrics the store reports, which the failed-write tests count.
    store_->set_network_delegate(&delegate_);
  }
  // The process ends and starts again over the same database.
  void Restart() {
    // The store holds a pointer to the open database, so it has to go before Reopen replaces that
    // database. The new store has no cached client id or bound, and its next claim that writes
    // looks both up in the preferences.
    store_.reset();
    ASSERT_TRUE(test_.Reopen());
    Open();
  }

  // Writes the marker whatever the lists hold, so a test can also mark an object that has only
  // pending fields. PutObject alone gives an object that no scan finds.
  void PutDirty(const google::protobuf::Message& object) {
    PutObject(object);
    PutRaw(DirtyKey(Type::Get(object)->id(object)), "");
  }
  // Puts the cells into a single row of one chunk and marks the chunk, even when none of the cells
  // is dirty.
  void PutChunk(const std::string& thread_id, const std::string& row_id, const std::vector<Section>& cells) {
    CellChunk chunk;
    chunk.set_thread_id(thread_id);
    chunk.set_document_id(kDocumentId);
    CellChunk_Row* row = chunk.add_rows();
    row->set_row_id(row_id);
    for (const Section& section : cells) {
      CellChunk_Cell* cell = row->add_cells();
      cell->set_col_id(section.id());
      *cell->mutable_cell_section() = section;
    }
    Put(ChunkKey(thread_id, row_id), chunk);
    PutRaw(DirtyChunkKey(thread_id, row_id), "");
  }

  // Any failed read gives "<missing>", not only an absent key. That text does not parse as a
  // message either: '<' is 0x3c, field 7 with wire type 4, an end-group tag with no group open.
  // StoredThread and StoredChunk therefore fail on a missing key instead of returning an empty
  // message.
  std::string Value(const std::string& key) {
    std::string value;
    if (!test_.db()->Get(db::ReadOptions(), key, &value).ok()) return "<missing>";
    return value;
  }
  Thread StoredThread(const std::string& id) {
    Thread thread;
    EXPECT_TRUE(thread.ParseFromString(Value(ObjectKey(id)))) << id;
    return thread;
  }
  CellChunk StoredChunk(const std::string& thread_id, const std::string& row_id) {
    CellChunk chunk;
    EXPECT_TRUE(chunk.ParseFromString(Value(ChunkKey(thread_id, row_id))));
    return chunk;
  }
  // Lists keys without their values: equal lists show that no key came or went, not that the
  // values stayed the same. The iterator's status is not looked at, so on a damaged table the list
  // holds just the keys that could be reached.
  std::vector<std::string> Keys() {
    std::vector<std::string> keys;
    std::unique_ptr<leveldb::Iterator> it(test_.db()->NewIterator(db::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) keys.push_back(it->key().ToString());
    return keys;
  }

  // The defaults are values a claim cannot give: a generated id is 32 hex digits and a sequence is
  // at least the clock's time. A test can thus tell an output left alone from one that was filled.
  struct Claim {
    bool claimed = false;
    Payload payload;
    std::string client_id = "untouched";
    int64_t sequence = -1;
  };
  // Each call starts from an empty payload, so what a test finds in it came from this one claim.
  // The read_failed output is not passed; tests that need it call the store themselves.
  Claim ClaimAll(Changes* changes = nullptr) {
    Claim claim;
    Changes own(Changes::LOCAL);
    claim.claimed =
        store_->ClaimDirtyObjects(&claim.payload, &claim.client_id, &claim.sequence, changes ? changes : &own);
    return claim;
  }

  // Stands still at kStart until a test calls Advance or Set, so two claims in a row see the same
  // time.
  ManualClock clock_{kStart};
  std::unique_ptr<Storage> store_;
};

// Works out the expected bound with its own numbers, so a change to the constants in the store
// shows up here. For kStart the sum is 1700000300123456, and the integer division drops the
// 123456. It returns text because the preference is stored as decimal text.
std::string Bound(int64_t sequence) { return std::to_string((sequence + 300000000) / 1000000 * 1000000); }

// ---- the claim of objects

TEST_F(ClaimTest, TheUploadCopyKeepsTheListsAndTheStoreMovesDirtyToPending) {
  // The number 3 is in both lists, so the merge has to drop a repeat as well as sort: {7, 3} and
  // {5, 3} become {3, 5, 7} in the store.
  PutDirty(MakeThread(kThreadId, {7, 3}, {5, 3}));
  const Claim claim = ClaimAll();
  EXPECT_TRUE(claim.claimed);
  ASSERT_EQ(claim.payload.threads_size(), 1);

  const Thread& sent = claim.payload.threads(0);
  EXPECT_EQ(sent.id(), kThreadId);
  EXPECT_EQ(sent.title(), "title of " + kThreadId);
  EXPECT_EQ(List(sent.dirty()), (std::vector<int>{7, 3}));
  EXPECT_EQ(List(sent.pending()), (std::vector<int>{5, 3}));
  // The local fields are cleared after the stored copy has been taken from the sent one. In the
  // other order the store would lose them too, which the checks on the stored thread below would
  // catch.
  EXPECT_FALSE(sent.has_fallback_title());
  EXPECT_FALSE(sent.has_is_safe_to_open());

  const Thread stored = StoredThread(kThreadId);
  EXPECT_TRUE(stored.dirty().empty());
  EXPECT_EQ(List(stored.pending()), (std::vector<int>{3, 5, 7}));
  EXPECT_EQ(stored.fallback_title(), "local only");
  EXPECT_TRUE(stored.is_safe_to_open());
  // The marker has to outlive the claim: it is how UnclaimDirtyObjects, or another claim, finds
  // the object while its fields are pending.
  EXPECT_TRUE(Exists(DirtyKey(kThreadId)));
}

// Without a reply in between, the object goes again, now with an empty dirty
// list and everything in pending.
TEST_F(ClaimTest, AnObjectClaimedTwiceWithoutAReplyIsSentAgain) {
  PutDirty(MakeThread(kThreadId, {6}, {}));
  ASSERT_TRUE(ClaimAll().claimed);
  // The object loop sends what a marker names without asking whether anything is still dirty.
  // Cells are treated differently: those that are only pending are skipped.
  const Claim again = ClaimAll();
  EXPECT_TRUE(again.claimed);
  ASSERT_EQ(again.payload.threads_size(), 1);
  EXPECT_TRUE(again.payload.threads(0).dirty().empty());
  EXPECT_EQ(List(again.payload.threads(0).pending()), std::vector<int>{6});
}

TEST_F(ClaimTest, ObjectsGoIntoTheirOwnListsInKeyOrder) {
  // Put in the reverse of key order, so the order in the payload can only come from the scan.
  PutDirty(MakeThread(kThreadId2, {6}, {}));
  PutDirty(MakeThread(kThreadId, {6}, {}));
  Message message;
  message.set_id("abcADAmsg01");
  message.set_thread_id(kThreadId);
  message.set_saving(true);  // field 208
  message.add_dirty(13);
  PutDirty(message);
  // Has no marker, so it must not be sent. Its id sorts before both other threads, so it would
  // show up as threads(0) if the claim took it.
  Thread clean = MakeThread("abcAAAclean", {}, {});
  PutObject(clean);

  const Claim claim = ClaimAll();
  ASSERT_EQ(claim.payload.threads_size(), 2);
  EXPECT_EQ(claim.payload.threads(0).id(), kThreadId);
  EXPECT_EQ(claim.payload.threads(1).id(), kThreadId2);
  ASSERT_EQ(claim.payload.messages_size(), 1);
  EXPECT_FALSE(claim.payload.messages(0).has_saving());
  EXPECT_EQ(claim.payload.messages(0).thread_id(), kThreadId);
}

TEST_F(ClaimTest, NothingDirtyWritesNothingAndTakesNoSequence) {
  PutObject(MakeThread(kThreadId, {}, {}));
  // PutObject has just written to the log; clearing the records leaves only what the claim itself
  // writes.
  env_.ClearLogRecords();
  const Claim claim = ClaimAll();
  EXPECT_FALSE(claim.claimed);
  EXPECT_EQ(claim.sequence, -1);
  // The outputs keep their defaults because the claim returns before it fills them when no marker
  // led to a write.
  EXPECT_EQ(claim.client_id, "untouched");
  EXPECT_TRUE(env_.log_records().empty());
  EXPECT_EQ(Value(PreferenceKey("client_id")), "<missing>");
}

// Markers whose object or chunk is gone, or can no longer be read, are
// logged and deleted; the claim still takes a sequence.
TEST_F(ClaimTest, StaleMarkersAreDeleted) {
  struct Case {
    const char* name;
    std::string marker;
    std::string log;
    std::string object_key;  // a value that does not parse goes here
  };
  // The cases share one store. Each claim deletes the marker of its case, so the next case starts
  // with its own marker alone.
  const std::vector<Case> cases = {
      {"object gone", DirtyKey(kThreadId), "ERROR Dirty ID " + kThreadId + " no longer in database", ""},
      {"no list for the type", DirtyKey("zz"), "ERROR Dirty ID zz no longer in database", ""},
      {"navigation id", DirtyKey("navigation:inbox"), "ERROR Dirty ID navigation:inbox no longer in database", ""},
      {"value does not parse", DirtyKey(kThreadId2), "ERROR Dirty ID " + kThreadId2 + " no longer in database",
       ObjectKey(kThreadId2)},
      {"chunk gone", DirtyChunkKey(kThreadId, "R1"), "ERROR Dirty chunk " + kThreadId + " R1 no longer in database",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutRaw(c.marker, "");
    // Each byte has its continuation bit set and the input then ends, so the first tag never
    // finishes and the parse fails. By then the claim has already added a thread to the payload,
    // which it has to take out again.
    if (!c.object_key.empty()) PutRaw(c.object_key, "\xff\xff\xff");
    LogCapture log;
    const Claim claim = ClaimAll();
    EXPECT_FALSE(claim.claimed);
    EXPECT_TRUE(log.Contains(c.log));
    EXPECT_FALSE(Exists(c.marker));
    // Deleting a marker is a write, and a claim that writes takes a sequence and a client id even
    // though it returns false. Callers must not read false as "no sequence was used".
    EXPECT_GT(claim.sequence, 0);
    EXPECT_NE(claim.client_id, "untouched");
    // No entry is left behind for what could not be read.
    EXPECT_EQ(claim.payload.threads_size(), 0);
    // For a chunk the read and the parse come before the entry is added, so there is nothing to
    // take back here.
    EXPECT_EQ(claim.payload.document_cell_sections_size(), 0);
  }
}

// ---- cell sections

TEST_F(ClaimTest, OnlyDirtyCellsAreSentAndAllEndPending) {
  const std::string row = "abcACArow01";
  // The four cells cover the combinations: only dirty, only pending, neither, and both. C1 and C4
  // are to be sent.
  PutChunk(kThreadId, row,
           {MakeCell("s:R1;C1", {12}, {}), MakeCell("s:R1;C2", {}, {9}), MakeCell("s:R1;C3", {}, {}),
            MakeCell("s:R1;C4", {15}, {12})});
  // A second row of the same thread, and a thread whose only chunk waits
  // for its reply.
  PutChunk(kThreadId, "abcACArow02", {MakeCell("s:R2;C1", {12}, {})});
  PutChunk(kThreadId2, "abcACArow03", {MakeCell("s:R3;C1", {}, {12})});

  const Claim claim = ClaimAll();
  EXPECT_TRUE(claim.claimed);
  // Two entries for three chunks: the markers of one thread are adjacent in key order, so its
  // second chunk joins the entry the first one opened.
  ASSERT_EQ(claim.payload.document_cell_sections_size(), 2);
  const Payload_DocumentCellSections& first = claim.payload.document_cell_sections(0);
  EXPECT_EQ(first.thread_id(), kThreadId);
  EXPECT_EQ(first.document_id(), kDocumentId);
  ASSERT_EQ(first.cell_sections_size(), 3);
  EXPECT_EQ(first.cell_sections(0).id(), "s:R1;C1");
  EXPECT_EQ(first.cell_sections(1).id(), "s:R1;C4");
  EXPECT_EQ(List(first.cell_sections(1).dirty()), std::vector<int>{15});
  // C4 goes out with its lists as they were stored, 15 dirty and 12 pending, while the store
  // merges them into {12, 15}.
  EXPECT_EQ(List(first.cell_sections(1).pending()), std::vector<int>{12});
  EXPECT_FALSE(first.cell_sections(0).has_in_checklist());
  EXPECT_EQ(first.cell_sections(2).id(), "s:R2;C1");
  // The thread with nothing to send still opened its entry.
  EXPECT_EQ(claim.payload.document_cell_sections(1).thread_id(), kThreadId2);
  EXPECT_EQ(claim.payload.document_cell_sections(1).cell_sections_size(), 0);

  const CellChunk stored = StoredChunk(kThreadId, row);
  ASSERT_EQ(stored.rows(0).cells_size(), 4);
  // Expected pending lists by cell. C2 was not sent and keeps its {9}, and C3 had nothing to move.
  const std::vector<std::vector<int>> pending = {{12}, {9}, {}, {12, 15}};
  for (int i = 0; i < 4; ++i) {
    const Section& cell = stored.rows(0).cells(i).cell_section();
    EXPECT_TRUE(cell.dirty().empty()) << i;
    EXPECT_EQ(List(cell.pending()), pending[i]) << i;
    EXPECT_TRUE(cell.in_checklist()) << i;
  }
  // As with objects, the chunk's marker stays while its cells wait for a reply.
  EXPECT_TRUE(Exists(DirtyChunkKey(kThreadId, row)));
}

// A chunk whose cells all wait for their reply changes nothing: no write,
// no sequence.
TEST_F(ClaimTest, AChunkWithNothingDirtyIsNotRewritten) {
  PutChunk(kThreadId, "abcACArow01", {MakeCell("s:R1;C1", {}, {12})});
  // Compares the raw bytes, so even a rewrite with the same meaning but another encoding would
  // show.
  const std::string before = Value(ChunkKey(kThreadId, "abcACArow01"));
  env_.ClearLogRecords();
  const Claim claim = ClaimAll();
  EXPECT_FALSE(claim.claimed);
  EXPECT_EQ(Value(ChunkKey(kThreadId, "abcACArow01")), before);
  // A chunk marker alone does not count as a write; only a moved cell or a deleted marker does. An
  // object marker always leads to a write, so a pending-only thread in this place would take a
  // sequence.
  EXPECT_EQ(claim.sequence, -1);
  EXPECT_TRUE(env_.log_records().empty());
}

// ---- client id and sequence

TEST_F(ClaimTest, TheFirstClaimMakesTheClientIdAndReservesAhead) {
  PutDirty(MakeThread(kThreadId, {6}, {}));
  const Claim claim = ClaimAll();
  // regex_match has to match the whole string, so the id is exactly 32 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(claim.client_id, std::regex("[0-9a-f]{32}"))) << claim.client_id;
  EXPECT_EQ(Value(PreferenceKey("client_id")), claim.client_id);
  // In a new database nothing pushes the sequence above the clock, so it is the clock's time
  // itself.
  EXPECT_EQ(claim.sequence, kStart);
  // Five minutes ahead, rounded down to a whole second.
  EXPECT_EQ(Value(PreferenceKey("max_client_sequence")), "1700000300000000");
}

TEST_F(ClaimTest, TheClientIdIsKeptAcrossARestartAndSequencesNeverFall) {
  PutDirty(MakeThread(kThreadId, {6}, {}));
  const Claim first = ClaimAll();
  // The first process may have handed out any sequence below this bound, and it stores only the
  // bound, not the last sequence used. Starting above the bound is what keeps a later process from
  // repeating one.
  const std::string bound = Value(PreferenceKey("max_client_sequence"));

  // The clock has not moved past the stored bound: the next process starts
  // above it.
  Restart();
  PutDirty(MakeThread(kThreadId2, {6}, {}));
  const Claim second = ClaimAll();
  EXPECT_EQ(second.client_id, first.client_id);
  // The clock still says kStart, so the stored bound wins: 1700000300000000 + 1. The new
  // reservation from there is 1700000600000001, rounded down to 1700000600000000.
  EXPECT_EQ(second.sequence, std::stoll(bound) + 1);
  EXPECT_EQ(Value(PreferenceKey("max_client_sequence")), Bound(second.sequence));

  // The clock is far ahead after the next restart: it wins.
  Restart();
  // One hour brings the clock to 1700003600123456, well past the stored bound of 1700000600000000.
  clock_.Advance(3600 * 1000000LL);
  PutDirty(MakeThread(kThreadId2, {6}, {}));
  const Claim third = ClaimAll();
  EXPECT_EQ(third.client_id, first.client_id);
  EXPECT_EQ(third.sequence, kStart + 3600 * 1000000LL);
}

// Inside the reserved window, claims neither read nor write either
// preference; the cached id goes out.
TEST_F(ClaimTest, ClaimsInsideTheReservedWindowLeaveThePreferencesAlone) {
  PutDirty(MakeThread(kThreadId, {6}, {}));
  const Claim first = ClaimAll();
  // Both preferences are changed behind the store's back. A claim that read them would return
  // "overwritten", and one that wrote the bound would replace the 7.
  PutRaw(PreferenceKey("client_id"), "overwritten");
  PutRaw(PreferenceKey("max_client_sequence"), "7");

  clock_.Advance(1000000);
  const Claim second = ClaimAll();
  EXPECT_EQ(second.sequence, kStart + 1000000);
  EXPECT_EQ(second.client_id, first.client_id);
  EXPECT_EQ(Value(PreferenceKey("max_client_sequence")), "7");

  // The clock stands still: the sequence still grows.
  const Claim third = ClaimAll();
  // With the clock unchanged, the last sequence plus one is larger than the time, so the result is
  // kStart + 1000001.
  EXPECT_EQ(third.sequence, second.sequence + 1);

  // At the bound a claim reserves again; the id stays the cached one.
  clock_.Set(1700000300000000);
  const Claim fourth = ClaimAll();
  EXPECT_EQ(fourth.sequence, 1700000300000000);
  EXPECT_EQ(Value(PreferenceKey("max_client_sequence")), Bound(fourth.sequence));
  EXPECT_EQ(fourth.client_id, first.client_id);
  EXPECT_EQ(Value(PreferenceKey("client_id")), "overwritten");
}

TEST_F(ClaimTest, AStoredBoundThatIsNoNumberIsIgnored) {
  // With a client id present the claim goes on to read the stored bound. Without one it would
  // treat the database as new and skip the bound.
  PutRaw(PreferenceKey("client_id"), "0123456789abcdef0123456789abcdef");
  // "junk" has no digits and "12x" has text left over after them. 9223372036854775807 is a valid
  // int64, but adding the reservation of 300000000 to it would overflow.
  for (const char* bound : {"junk", "12x", "9223372036854775807", ""}) {
    SCOPED_TRACE(bound);
    // A store that has claimed before uses its cached bound, so each value needs a new store to be
    // read at all. The bound is put in place after the restart and before the claim.
    Restart();
    PutRaw(PreferenceKey("max_client_sequence"), bound);
    PutDirty(MakeThread(kThreadId, {6}, {}));
    const Claim claim = ClaimAll();
    EXPECT_EQ(claim.client_id, "0123456789abcdef0123456789abcdef");
    // With the bound ignored, only the clock counts, and the new store has no earlier sequence to
    // stay above.
    EXPECT_EQ(claim.sequence, kStart);
    EXPECT_EQ(Value(PreferenceKey("max_client_sequence")), Bound(kStart));
  }
}

// ---- failures

TEST_F(ClaimTest, AFailedWriteKeepsTheStoreAndNeverReusesTheSequence) {
  const Thread thread = MakeThread(kThreadId, {6}, {});
  PutDirty(thread);
  LogCapture log;
  Changes changes(Changes::LOCAL);
  // LevelDB writes a batch to its log before applying it, so a failed log write leaves the stored
  // data as it was.
  env_.set_fail_log_writes(true);
  const Claim failed = ClaimAll(&changes);
  env_.set_fail_log_writes(false);
  EXPECT_FALSE(failed.claimed);
  EXPECT_TRUE(log.Contains("DB write error: "));
  EXPECT_TRUE(log.Contains("Could not write SavePayloads"));
  EXPECT_TRUE(changes.leveldb_write_error());
  ASSERT_EQ(delegate_.metrics().size(), 1u);
  EXPECT_EQ(delegate_.metrics()[0].name, "leveldb_write_error");
  // The client id is handed out only after the commit, but the sequence is filled before it. That
  // is why one output is untouched and the other is not.
  EXPECT_EQ(failed.client_id, "untouched");
  EXPECT_EQ(failed.sequence, kStart);
  EXPECT_TRUE(MessageDifferencer::Equals(StoredThread(kThreadId), thread));
  EXPECT_EQ(Value(PreferenceKey("client_id")), "<missing>");

  const Claim retried = ClaimAll();
  EXPECT_TRUE(retried.claimed);
  // The store moved its last sequence on before the failed commit, so the retry gets kStart + 1
  // although the clock still says kStart.
  EXPECT_EQ(retried.sequence, kStart + 1);
  // The id made for the failed claim was not kept in memory, so the retry makes one again and
  // stores it in the same batch as the objects.
  EXPECT_EQ(Value(PreferenceKey("client_id")), retried.client_id);
  EXPECT_EQ(Value(PreferenceKey("max_client_sequence")), Bound(kStart + 1));
}

// The client id lives in a table file that cannot be read; the dirty object
// was written since and is still in memory. The scan of the markers reads
// that table too (a seek reads the key after its range), so the claim stops
// there, before it takes a sequence: the markers after the first cannot be
// known.
TEST_F(ClaimTest, AFailedReadOfTheClientIdsTableWritesNothing) {
  PutRaw(PreferenceKey("client_id"), "0123456789abcdef0123456789abcdef");
  // The restart moves the client id into a table file. The thread is put after it, so it stays in
  // memory and can be read while table reads fail.
  Restart();
  PutDirty(MakeThread(kThreadId, {6}, {}));
  LogCapture log;
  env_.set_fail_table_reads(true);
  bool read_failed = false;
  Claim claim;
  Changes changes(Changes::LOCAL);
  claim.claimed = store_->ClaimDirtyObjects(&claim.payload, &claim.client_id, &claim.sequence, &changes, &read_failed);
  env_.set_fail_table_reads(false);
  EXPECT_FALSE(claim.claimed);
  EXPECT_TRUE(read_failed);
  EXPECT_TRUE(log.Contains("Claiming nothing: could not read the dirty markers: IO error"));
  EXPECT_EQ(claim.client_id, "untouched");
  // The failed read returns before the sequence is worked out, unlike a failed write, which comes
  // after.
  EXPECT_EQ(claim.sequence, -1);
  EXPECT_EQ(List(StoredThread(kThreadId).dirty()), std::vector<int>{6});
  EXPECT_EQ(Value(PreferenceKey("max_client_sequence")), "<missing>");

  // Nothing was handed out, so the next claim may take the same sequence.
  const Claim retried = ClaimAll();
  EXPECT_TRUE(retried.claimed);
  EXPECT_EQ(retried.sequence, kStart);
  EXPECT_EQ(retried.client_id, "0123456789abcdef0123456789abcdef");
}

TEST_F(ClaimTest, MissingOutPointersAreRefused) {
  PutDirty(MakeThread(kThreadId, {6}, {}));
  const std::vector<std::string> before = Keys();
  Payload payload;
  std::string client_id;
  int64_t sequence = 0;
  LogCapture log;
  // Each required output is null in turn. The null changes argument is not the reason for the
  // refusal: the claim checks only the payload, the client id and the sequence, before it opens a
  // pass.
  EXPECT_FALSE(store_->ClaimDirtyObjects(nullptr, &client_id, &sequence, nullptr));
  EXPECT_FALSE(store_->ClaimDirtyObjects(&payload, nullptr, &sequence, nullptr));
  EXPECT_FALSE(store_->ClaimDirtyObjects(&payload, &client_id, nullptr, nullptr));
  EXPECT_TRUE(log.Contains("ClaimDirtyObjects needs"));
  EXPECT_EQ(Keys(), before);
  EXPECT_EQ(List(StoredThread(kThreadId).dirty()), std::vector<int>{6});
  EXPECT_EQ(payload.threads_size(), 0);
}

// ---- unclaiming

TEST_F(ClaimTest, UnclaimPutsEveryPendingFieldBackInDirty) {
  // Unclaim merges the other way round: pending {3, 7} joins dirty {5} and gives {3, 5, 7}.
  PutDirty(MakeThread(kThreadId, {5}, {3, 7}));
  const Thread clean = MakeThread(kThreadId2, {}, {});
  PutObject(clean);
  PutChunk(kThreadId, "abcACArow01", {MakeCell("s:R1;C1", {12}, {9}), MakeCell("s:R1;C2", {}, {})});
  EXPECT_TRUE(store_->UnclaimDirtyObjects());

  const Thread stored = StoredThread(kThreadId);
  EXPECT_EQ(List(stored.dirty()), (std::vector<int>{3, 5, 7}));
  EXPECT_TRUE(stored.pending().empty());
  // Without the marker the next claim would not find the fields that were just put back.
  EXPECT_TRUE(Exists(DirtyKey(kThreadId)));
  EXPECT_TRUE(MessageDifferencer::Equals(StoredThread(kThreadId2), clean));
  const CellChunk chunk = StoredChunk(kThreadId, "abcACArow01");
  EXPECT_EQ(List(chunk.rows(0).cells(0).cell_section().dirty()), (std::vector<int>{9, 12}));
  EXPECT_TRUE(chunk.rows(0).cells(0).cell_section().pending().empty());
  EXPECT_TRUE(chunk.rows(0).cells(1).cell_section().dirty().empty());
}

// Claim, a failed send, unclaim: the store holds the objects as they were,
// the lists in ascending order, and the next claim sends them all again.
TEST_F(ClaimTest, ClaimAndUnclaimLoseNothing) {
  // Stored out of order on purpose: the numbers come back as {4, 9}, which is the only difference
  // allowed between the first state and the last.
  const Thread thread = MakeThread(kThreadId, {9, 4}, {});
  PutDirty(thread);
  const Section cell = MakeCell("s:R1;C1", {12}, {});
  PutChunk(kThreadId, "abcACArow01", {cell});
  ASSERT_TRUE(ClaimAll().claimed);
  ASSERT_TRUE(store_->UnclaimDirtyObjects());

  Thread expected = thread;
  SetLists(&expected, {4, 9}, {});
  EXPECT_TRUE(MessageDifferencer::Equals(StoredThread(kThreadId), expected));
  EXPECT_TRUE(MessageDifferencer::Equals(StoredChunk(kThreadId, "abcACArow01").rows(0).cells(0).cell_section(), cell));

  // A thread would be sent again even without the unclaim, but the cell would not, since a claim
  // skips cells that are only pending. The cell check below is the one that shows the unclaim
  // worked.
  const Claim again = ClaimAll();
  ASSERT_EQ(again.payload.threads_size(), 1);
  EXPECT_EQ(List(again.payload.threads(0).dirty()), (std::vector<int>{4, 9}));
  ASSERT_EQ(again.payload.document_cell_sections_size(), 1);
  EXPECT_EQ(again.payload.document_cell_sections(0).cell_sections_size(), 1);
}

TEST_F(ClaimTest, AFailedUnclaimIsReported) {
  // Only pending fields, so the unclaim has something to move and its batch is not empty.
  PutDirty(MakeThread(kThreadId, {}, {3}));
  LogCapture log;
  env_.set_fail_log_writes(true);
  EXPECT_FALSE(store_->UnclaimDirtyObjects());
  env_.set_fail_log_writes(false);
  EXPECT_TRUE(log.Contains("DB write error: "));
  // The batch was not applied, so the field is still pending and a later unclaim can put it back.
  EXPECT_EQ(List(StoredThread(kThreadId).pending()), std::vector<int>{3});
  EXPECT_EQ(delegate_.metrics().size(), 1u);
}

// The markers sit in a table of their own, and the block that holds them is
// damaged: the objects they name can be read, the markers cannot. No scan
// of them may take that for "nothing dirty", and nothing may be written.
TEST_F(ClaimTest, MarkersThatCannotBeReadAreAFailureNeverNothingDirty) {
  PutObject(MakeThread(kThreadId, {6}, {}));
  PutChunk(kThreadId, "R1", {MakeCell("temp:s:c1", {12}, {})});
  leveldb::WriteBatch unmark;
  // PutChunk marks the chunk as well. The marker is taken off here so that the live one is written
  // after the restart, into the table that gets damaged.
  unmark.Delete(DirtyChunkKey(kThreadId, "R1"));
  Commit(&unmark);
  Restart();  // the objects into a table
  PutRaw(DirtyKey(kThreadId), "");
  PutRaw(DirtyChunkKey(kThreadId, "R1"), "");
  Restart();  // the markers into one of their own
  // The store has to go before its database is closed, and the database has to be closed before
  // its files are changed underneath it.
  store_.reset();
  test_.Close();
  std::string table;
  uint64_t block = 0;
  ASSERT_TRUE(syncer::testing::FindTableBlock(test_.path(), DirtyKey(kThreadId), &table, &block));
  ASSERT_TRUE(syncer::testing::FlipBytes(test_.path() + "/" + table, block + 8));
  ASSERT_TRUE(test_.Reopen());
  Open();
  // Taken with the damage in place, as is the list at the end, so both stop at the same point and
  // can be compared.
  const std::vector<std::string> before = Keys();

  LogCapture log;
  Claim claim;
  bool read_failed = false;
  Changes changes(Changes::LOCAL);
  claim.claimed = store_->ClaimDirtyObjects(&claim.payload, &claim.client_id, &claim.sequence, &changes, &read_failed);
  EXPECT_FALSE(claim.claimed);
  EXPECT_TRUE(read_failed);
  EXPECT_TRUE(log.Contains("Claiming nothing: could not read the dirty markers"));
  EXPECT_EQ(claim.client_id, "untouched");
  EXPECT_EQ(List(StoredThread(kThreadId).dirty()), std::vector<int>{6});

  // The callbacks do nothing because only the result matters: a scan that broke off must return
  // false, not look like one that found no markers.
  EXPECT_FALSE(store_->ForEachDirtyObject(nullptr, [](const leveldb::Slice&) {}));
  EXPECT_FALSE(store_->ForEachDirtyChunk(nullptr, [](const leveldb::Slice&, const leveldb::Slice&) {}));
  // The unclaim still commits whatever it could gather, but the broken scan makes its result
  // false.
  EXPECT_FALSE(store_->UnclaimDirtyObjects());
  EXPECT_TRUE(log.Contains("The scan of the dirty markers broke off: Corruption"));
  EXPECT_EQ(Keys(), before);
}

// The object a marker names is in a block that cannot be read: the marker
// stays, and the claim fails, for this object and the one beside it alike.
TEST_F(ClaimTest, AnObjectThatCannotBeReadKeepsItsMarkerAndFailsTheClaim) {
  PutObject(MakeThread(kThreadId, {6}, {3}));
  Restart();
  // Writes the marker alone. PutDirty would write the thread again as well, and the newer copy
  // would hide the damaged one.
  PutRaw(DirtyKey(kThreadId), "");
  PutDirty(MakeThread(kThreadId2, {7}, {}));
  store_.reset();
  test_.Close();
  std::string table;
  uint64_t block = 0;
  ASSERT_TRUE(syncer::testing::FindTableBlock(test_.path(), ObjectKey(kThreadId), &table, &block));
  ASSERT_TRUE(syncer::testing::FlipBytes(test_.path() + "/" + table, block + 8));
  ASSERT_TRUE(test_.Reopen());
  Open();

  bool read_failed = false;
  Claim claim;
  Changes changes(Changes::LOCAL);
  EXPECT_FALSE(store_->ClaimDirtyObjects(&claim.payload, &claim.client_id, &claim.sequence, &changes, &read_failed));
  EXPECT_TRUE(read_failed);
  EXPECT_TRUE(Exists(DirtyKey(kThreadId)));
  // The second thread can be read, but the claim gives up as a whole: its batch is dropped and no
  // dirty list moves.
  EXPECT_EQ(List(StoredThread(kThreadId2).dirty()), std::vector<int>{7});
  // Its pending fields cannot be put back either: a failure, not a pass.
  EXPECT_FALSE(store_->UnclaimDirtyObjects());
}

// ---- scans and raw rewrites

TEST_F(ClaimTest, TheScansReadTheMarkersAtTheirSnapshot) {
  // The ids need not name real objects, because ForEachDirtyObject passes on what stands in the
  // marker keys and reads nothing else.
  PutRaw(DirtyKey("b"), "");
  PutRaw(DirtyKey("a"), "");
  PutRaw(DirtyChunkKey(kThreadId, "R2"), "");
  PutRaw(DirtyChunkKey(kThreadId, "R1"), "");
  // Taken between the two groups of puts, so the markers written after it must be missing from
  // scans at this snapshot and present in scans without one.
  const db::Snapshot* snapshot = test_.db()->GetSnapshot();
  PutRaw(DirtyKey("c"), "");
  PutRaw(DirtyChunkKey(kThreadId2, "R3"), "");

  auto objects = [&](const db::Snapshot* at) {
    std::vector<std::string> ids;
    // The slice points into the iterator's current key and is good only during the callback, so
    // the id has to be copied into a string.
    store_->ForEachDirtyObject(at, [&](const leveldb::Slice& id) { ids.push_back(id.ToString()); });
    return ids;
  };
  auto chunks = [&](const db::Snapshot* at) {
    std::vector<std::string> found;
    store_->ForEachDirtyChunk(at, [&](const leveldb::Slice& thread_id, const leveldb::Slice& row_id) {
      found.push_back(thread_id.ToString() + "|" + row_id.ToString());
    });
    return found;
  };
  EXPECT_EQ(objects(snapshot), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(objects(nullptr), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(chunks(snapshot), (std::vector<std::string>{kThreadId + "|R1", kThreadId + "|R2"}));
  EXPECT_EQ(chunks(nullptr), (std::vector<std::string>{kThreadId + "|R1", kThreadId + "|R2", kThreadId2 + "|R3"}));
  test_.db()->ReleaseSnapshot(snapshot);

  LogCapture log;
  store_->ForEachDirtyObject(nullptr, nullptr);
  EXPECT_TRUE(log.Contains("ForEachDirtyObject without a callback"));
}

TEST_F(ClaimTest, UpdateDirtyObjectPutsTheObjectAndNothingElse) {
  const std::vector<std::string> before = Keys();
  Thread thread = MakeThread(kThreadId, {6}, {});
  // A batch of the test's own, not the one of the pass: nothing reaches the database until the
  // Commit below.
  leveldb::WriteBatch batch;
  Storage* const store = store_.get();
  LogCapture log;
  {
    WritePass pass(store);
    store->UpdateDirtyObject(kThreadId, thread, &batch);
    // A cell lives inside its chunk, so the call logs a warning and adds nothing to the batch.
    store->UpdateDirtyObject("s:R1;C1", MakeCell("s:R1;C1", {12}, {}), &batch);
    store->UpdateDirtyObject(kThreadId2, thread, nullptr);
  }
  EXPECT_TRUE(log.Contains("Did not save write to cell: s:R1;C1"));
  EXPECT_TRUE(log.Contains("UpdateDirtyObject without a batch"));
  Commit(&batch);

  std::vector<std::string> expected = before;
  // Exactly one key more: the object's own. UpdateDirtyObject writes no marker, so a caller has to
  // know that the object is marked already.
  expected.push_back(ObjectKey(kThreadId));
  EXPECT_EQ(Keys(), expected);
  EXPECT_TRUE(MessageDifferencer::Equals(StoredThread(kThreadId), thread));
}

TEST_F(ClaimTest, ATemporaryParentIdIsReplacedInItsDirtyTemporaryChildren) {
  const std::string old_id = "temp:Aparent";
  const std::string new_id = "abcAAAparnt";
  struct Child {
    const char* name;
    std::string id;
    bool dirty;
    std::string thread_id;  // the reference
    bool rewritten;
  };
  // Only the first child meets every condition; each of the others misses one: a temporary id, a
  // marker, or a reference to the replaced parent.
  const std::vector<Child> children = {
      {"dirty temporary message", "temp:Dmsg1", true, old_id, true},
      {"dirty message with a server id", "abcADAmsg01", true, old_id, false},
      {"clean temporary message", "temp:Dmsg2", false, old_id, false},
      {"dirty temporary message of another parent", "temp:Dmsg3", true, "temp:Aother", false},
  };
  for (const Child& child : children) {
    Message message;
    message.set_id(child.id);
    message.set_thread_id(child.thread_id);
    message.set_text(child.name);
    if (child.dirty) {
      message.add_dirty(8);
      PutDirty(message);
    } else {
      PutObject(message);
    }
  }
  // A temporary thread that is dirty and names the parent in its title, but
  // threads are not among the child types.
  Thread thread = MakeThread("temp:Athrd", {6}, {});
  // The parent's id is held in document_id. The child's type is checked before its fields are
  // looked at, so this thread is never rewritten.
  thread.set_document_id(old_id);
  PutDirty(thread);

  leveldb::WriteBatch batch;
  {
    Storage* const store = store_.get();
    // ReplaceTempIdInDirtyChildren asserts that the store's mutex is held while it visits the
    // children, and the open pass is what holds it.
    WritePass pass(store);
    // The names also try what must be skipped without harm: "dirty" is a repeated field,
    // "no_such_field" does not exist, and a null is no name. "text" is a string field that is
    // compared but does not hold the old id.
    store->ReplaceTempIdInDirtyChildren(&batch, old_id, new_id, {proto::id::MESSAGE, proto::id::DOCUMENT},
                                        {"thread_id", "dirty", "no_such_field", "text", nullptr});
  }
  Commit(&batch);

  for (const Child& child : children) {
    SCOPED_TRACE(child.name);
    Message stored;
    ASSERT_TRUE(stored.ParseFromString(Value(ObjectKey(child.id))));
    EXPECT_EQ(stored.thread_id(), child.rewritten ? new_id : child.thread_id);
    // The text was among the fields looked at, so this shows that a field with another value keeps
    // it.
    EXPECT_EQ(stored.text(), child.name);
  }
  EXPECT_EQ(StoredThread("temp:Athrd").document_id(), old_id);
}

// ---- edits while claims run

// Writers edit the same objects as handlers do (read, change, mark, save)
// while claims and unclaims run beside them. No claim may write back a copy
// older than an edit, and every edit's last version is either in a claim or
// still dirty.
TEST_F(ClaimTest, EditsDuringClaimsAreClaimedOrStayDirty) {
  constexpr int kObjects = 16;
  constexpr int kWriters = 4;
  constexpr int kEditsPerWriter = 150;
  auto object_id = [](int i) {
    // Nine letters, two digits and the closing zero fill the 12 bytes exactly, so more than 100
    // objects would cut the id short.
    char id[12];
    snprintf(id, sizeof(id), "abcAAAobj%02d", i);
    return std::string(id);
  };
  // Writers of one object take turns, so that its versions have an order.
  std::array<std::mutex, kObjects> turns;
  std::array<int, kObjects> versions{};  // each guarded by its turn

  std::atomic<int> writers_left{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int k = 0; k < kEditsPerWriter; ++k) {
        // The writers start at objects 0, 7, 14 and 5 and step on by one, so they meet on the same
        // objects over the run without moving in lockstep.
        const int i = (w * 7 + k) % kObjects;
        // Covers the read, the change and the save together. Otherwise two writers could read the
        // same version and save over each other. The claims do not take this lock, so they run
        // freely between a writer's read and its save.
        std::lock_guard<std::mutex> turn(turns[i]);
        Thread thread;
        if (!store_->Read(object_id(i), &thread, false)) thread.set_id(object_id(i));
        thread.set_title("v" + std::to_string(++versions[i]));
        // A claim may have moved the 6 to pending since the last edit, and then it has to be
        // marked dirty again. If it is still dirty, a second entry is not added.
        if (std::find(thread.dirty().begin(), thread.dirty().end(), 6) == thread.dirty().end()) thread.add_dirty(6);
        Changes changes(Changes::LOCAL);
        EXPECT_TRUE(store_->SaveObject(&thread, &changes));
      }
      --writers_left;
    });
  }

  // Id to every title a claim sent for it.
  std::map<std::string, std::set<std::string>> sent;
  int64_t last_sequence = 0;
  int claims = 0;
  bool last_round = false;
  while (!last_round) {
    // Read before the claim, so one full claim always runs after the last writer is done. Read
    // after it, the loop could end without a claim that sees the last edits.
    last_round = writers_left == 0;
    Payload payload;
    std::string client_id;
    int64_t sequence = 0;
    Changes changes(Changes::LOCAL);
    if (store_->ClaimDirtyObjects(&payload, &client_id, &sequence, &changes)) {
      // Strictly greater, even when several claims fall on the same clock time.
      EXPECT_GT(sequence, last_sequence);
      last_sequence = sequence;
      for (const Thread& thread : payload.threads()) {
        // The number may be in either list: an object claimed again without an edit in between has
        // it in pending only.
        const bool marked = std::find(thread.dirty().begin(), thread.dirty().end(), 6) != thread.dirty().end() ||
                            std::find(thread.pending().begin(), thread.pending().end(), 6) != thread.pending().end();
        EXPECT_TRUE(marked) << thread.id();
        sent[thread.id()].insert(thread.title());
      }
      // Every third send fails.
      if (++claims % 3 == 0) EXPECT_TRUE(store_->UnclaimDirtyObjects());
    }
  }
  // After the joins no thread touches the versions any more, so they can be read below without the
  // locks.
  for (std::thread& thread : threads) thread.join();
  // Guards against a run in which the claims hardly took part and the checks below would show
  // little.
  EXPECT_GT(claims, 1);

  for (int i = 0; i < kObjects; ++i) {
    SCOPED_TRACE(object_id(i));
    const Thread stored = StoredThread(object_id(i));
    const std::string last = "v" + std::to_string(versions[i]);
    // A claim that wrote back a copy read before the last save would leave an older title here.
    EXPECT_EQ(stored.title(), last);
    const bool dirty = std::find(stored.dirty().begin(), stored.dirty().end(), 6) != stored.dirty().end();
    // If the last edit is no longer dirty, a claim moved it to pending, and that claim must have
    // sent the object with this very title.
    EXPECT_TRUE(dirty || sent[object_id(i)].count(last)) << "the last edit was neither claimed nor left dirty";
    EXPECT_TRUE(Exists(DirtyKey(object_id(i))));
  }
}

}  // namespace
}  // namespace syncer
