/*
 * Checks how editor edits reach the store, from the path helper alone up to whole saves through
 * UpdateFromEditor. The fixture's tests write a stored state, send sections through Edit, then
 * read back the objects or chunks along with the ids that Changes reports. The clock stands at
 * kNow, so times can be compared exactly. Expected dirty lists are written as field numbers in the
 * order the merge appends them. The last test calls AddPositionUpdates directly and therefore
 * holds a WritePass itself.
 */
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rollouts.pb.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/write_pass.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/payload_fixture.h"

namespace syncer {
namespace {

using syncer::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

constexpr char kThread[] = "abcAAAthrd1";
constexpr char kDocument[] = "abcABAdocm1";
// In microseconds, and more than a day above zero, so the inbox test can subtract a day and still
// have a positive position.
constexpr int64_t kNow = 5000000000000;

// Builds a section in memory only. With neither parents nor a container given, the parents message
// stays unset, as in an edit that does not mention them.
Section Positioned(const std::string& id, const std::string& position, std::vector<std::string> parents = {},
                   const std::string& container = "") {
  Section section;
  section.set_id(id);
  section.set_position(position);
  for (const std::string& parent : parents) section.mutable_parents()->add_ids(parent);
  if (!container.empty()) section.mutable_parents()->set_container_id(container);
  return section;
}

// Covers both ways a path grows: several parents listed on one section, and a chain of first
// parents. It also covers the ends of the walk: no section, a missing parent and a cycle.
TEST(PositionPathTest, JoinsTheAncestorsPositionsOutermostFirst) {
  Section top = Positioned("top", "a");
  Section row = Positioned("row", "r");
  Section column = Positioned("col", "c");
  Section cell = Positioned("cell", "x", {"row", "col"});
  Section child = Positioned("child", "b", {"top"});
  Section grandchild = Positioned("grandchild", "g", {"child"});
  // Its parent is in no map entry, and neither is the orphan itself: the walk starts from the
  // pointer it is given, so only ancestors need to be in the map.
  Section orphan = Positioned("orphan", "o", {"missing"});
  Section loop_one = Positioned("one", "1", {"two"});
  Section loop_two = Positioned("two", "2", {"one"});
  std::map<std::string, Section*> map = {{"top", &top},      {"row", &row},     {"col", &column},
                                         {"cell", &cell},    {"child", &child}, {"grandchild", &grandchild},
                                         {"one", &loop_one}, {"two", &loop_two}};
  EXPECT_EQ(PositionPath(nullptr, map), "");
  EXPECT_EQ(PositionPath(&top, map), "a");
  EXPECT_EQ(PositionPath(&cell, map), "r-c-x");
  // Each step follows one parent: g, then b, then a, reversed to "a-b-g".
  EXPECT_EQ(PositionPath(&grandchild, map), "a-b-g");
  EXPECT_EQ(PositionPath(&orphan, map), "o");
  // Parents in a circle end the walk where it comes back.
  EXPECT_EQ(PositionPath(&loop_one, map), "2-1");
}

class EditorTest : public syncer::testing::PayloadFixture {
 protected:
  EditorTest() : clock_(kNow) {}

  // Runs one editor save for the fixed thread and document. Position paths are off unless asked
  // for, and the ordered ids have no effect while they are off.
  bool Edit(const std::vector<Section>& sections, Changes* changes, const std::vector<std::string>& ordered = {},
            bool position_paths = false) {
    google::protobuf::RepeatedPtrField<Section> list;
    for (const Section& section : sections) *list.Add() = section;
    proto::rollouts::RolloutState rollouts;
    rollouts.set_syncer_position_path_update(position_paths);
    return storage_.UpdateFromEditor(kThread, kDocument, list, changes, ordered, rollouts);
  }
  // A stored section of the document as the server wrote it.
  Section StoreSection(const std::string& id, int64_t sequence, void (*edit)(Section*) = nullptr) {
    // The callback changes the section before it is written, so its changes belong to the stored
    // state and are not an edit. The text "stored text" lets tests see whether an edit left the
    // content alone.
    Section section = MakeSection(id, kThread, sequence);
    section.set_document_id(kDocument);
    section.set_alt_rtml("stored text");
    if (edit) edit(&section);
    EXPECT_TRUE(Write(section));
    return section;
  }

  syncer::testing::ManualClock clock_;
};

// What an editor section does to its stored copy: the edit wins, the edited
// field numbers join the dirty list, and the sequence stays the server's
// unless the editor worked on an older version the store cannot place.
TEST_F(EditorTest, AnEditIsMergedIntoTheStoredSection) {
  // One row per relation between the stored and the sent sequence. The merged state is held as an
  // int so that -1 can stand for a field that is not set.
  struct Case {
    const char* name;
    int64_t stored_sequence;
    int merged_state;  // -1: not set
    std::vector<int> stored_dirty;
    int64_t input_sequence;  // 0: not set
    bool edit;
    // Expected:
    bool written;
    int64_t sequence_after;
    std::vector<int> dirty_after;
    const char* log;
  };
  // An edit here sets position (8) and alt_rtml (14). They are appended in field order, giving {8,
  // 14}, but a stored {14} stays in front and gives {14, 8}. The sequence goes from 4 to 3 or 5
  // only in the last three rows, where the merge logs a message and lets the input's number
  // through.
  const Case cases[] = {
      {"only id and sequence", 4, -1, {}, 4, false, false, 4, {}, nullptr},
      {"same sequence", 4, -1, {}, 4, true, true, 4, {8, 14}, nullptr},
      {"same sequence, already dirty", 4, -1, {14}, 4, true, true, 4, {14, 8}, nullptr},
      {"no sequence", 4, -1, {}, 0, true, true, 4, {8, 14}, nullptr},
      {"older version of a local merge", 4, MergedState::LOCAL, {}, 3, true, true, 4, {8, 14}, nullptr},
      {"older version of a merge from local",
       4,
       MergedState::MERGED_FROM_LOCAL,
       {},
       3,
       true,
       true,
       4,
       {8, 14},
       nullptr},
      {"older version of the server's",
       4,
       MergedState::NETWORK,
       {},
       3,
       true,
       true,
       3,
       {8, 14},
       "Three-way merge failed, and client is editing an earlier version of the section."},
      {"older version without a merged state",
       4,
       -1,
       {},
       3,
       true,
       true,
       3,
       {8, 14},
       "BUG: Sequence number skip-ahead race condition when saving section, but local section has source LISTEN"},
      {"greater sequence",
       4,
       -1,
       {},
       5,
       true,
       true,
       5,
       {8, 14},
       "SERIOUS ERROR: Input section has a _greater_ sequence number than the local DB."},
  };
  // The counter gives each case its own id, so no case meets what an earlier one stored.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "abcACAmerg" + std::to_string(n++);
    Section stored = MakeSection(id, kThread, c.stored_sequence);
    stored.set_document_id(kDocument);
    stored.set_alt_rtml("stored text");
    stored.set_source(Source::LISTEN);
    if (c.merged_state >= 0) stored.set_merged_state(static_cast<MergedState_Type>(c.merged_state));
    for (int field : c.stored_dirty) stored.add_dirty(field);
    ASSERT_TRUE(Write(stored));

    Section input;
    input.set_id(id);
    if (c.input_sequence) input.set_sequence(c.input_sequence);
    // Sent in all cases, including the one that must not write: neither field counts as an edit.
    // When something else was edited, local_sequence is stored along with it while pending is
    // dropped.
    input.set_local_sequence(77);
    input.add_pending(3);
    if (c.edit) {
      // The text is set before the position, yet 8 comes before 14 in the dirty list, because the
      // merge goes by field number.
      input.set_alt_rtml("edited text");
      input.set_position("p");
    }
    LogCapture log;
    // Forgets the records left by writing the stored section, so the count below belongs to the
    // edit alone.
    env_.ClearLogRecords();
    Changes changes(Changes::LOCAL);
    ASSERT_TRUE(Edit({input}, &changes));

    const Section now = Stored<Section>(id);
    EXPECT_EQ(now.alt_rtml(), c.written ? "edited text" : "stored text");
    EXPECT_EQ(now.sequence(), c.sequence_after);
    EXPECT_EQ(List(now.dirty()), c.dirty_after);
    EXPECT_THAT(List(now.pending()), IsEmpty());
    // A save that writes adds exactly one log record, and a section without an edit adds none.
    EXPECT_EQ(env_.log_records().size(), c.written ? 1u : 0u);
    EXPECT_EQ(ToldIds(changes), c.written ? std::vector<std::string>{id} : std::vector<std::string>{});
    if (c.written) {
      EXPECT_EQ(now.merged_state(), MergedState::LOCAL);
      EXPECT_EQ(now.local_sequence(), 77);
      EXPECT_EQ(now.updated_usec(), kNow);
      EXPECT_TRUE(Exists(DirtyKey(id)));
    }
    // A null text means that the case makes no claim about logging, not that nothing was logged.
    if (c.log) EXPECT_TRUE(log.Contains(c.log)) << c.log;
  }
}

// The editor sends a message or a list whole: it replaces the stored one.
TEST_F(EditorTest, MessagesAndListsSentByTheEditorReplaceTheStoredOnes) {
  // The stored section has a container_id and a table column width that the edit does not send.
  // The first lies inside a message the edit does send, the second in one it leaves out, so they
  // fare differently.
  StoreSection("abcACAsect1", 2, [](Section* section) {
    section->mutable_content()->mutable_table_column()->set_width(3);
    section->mutable_parents()->add_ids("abcACAold01");
    section->mutable_parents()->set_container_id("abcACAcont1");
    section->add_edited_by_user_ids("abcAEAuser1");
  });
  Section input;
  input.set_id("abcACAsect1");
  input.mutable_parents()->add_ids("abcACAnew01");
  input.add_edited_by_user_ids("abcAEAuser1");
  input.add_edited_by_user_ids("abcAEAuser2");
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(Edit({input}, &changes));

  const Section now = Stored<Section>("abcACAsect1");
  EXPECT_THAT(now.parents().ids(), ElementsAre("abcACAnew01"));
  // The new parents message has no container_id. Merging the two messages would have kept the old
  // one, and would have listed both parent ids.
  EXPECT_FALSE(now.parents().has_container_id());
  EXPECT_THAT(now.edited_by_user_ids(), ElementsAre("abcAEAuser1", "abcAEAuser2"));
  // Content was not part of the edit, so it is neither cleared nor marked dirty.
  EXPECT_FLOAT_EQ(now.content().table_column().width(), 3);
  // 13 is parents and 31 is edited_by_user_ids.
  EXPECT_THAT(List(now.dirty()), ElementsAre(13, 31));
}

TEST_F(EditorTest, ANewSectionIsMadeLocal) {
  Section input;
  input.set_id("temp:C0123456789abcdef0123456789abcde");
  // There is no stored sequence to compare with, so the sequence checks are passed over and the
  // number is dropped because the section is new.
  input.set_sequence(9);
  input.set_alt_rtml("new text");
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(Edit({input}, &changes));

  const Section now = Stored<Section>(input.id());
  EXPECT_EQ(now.alt_rtml(), "new text");
  EXPECT_FALSE(now.has_sequence());
  EXPECT_EQ(now.merged_state(), MergedState::LOCAL);
  EXPECT_EQ(now.thread_id(), kThread);
  EXPECT_EQ(now.document_id(), kDocument);
  EXPECT_EQ(now.created_usec(), kNow);
  EXPECT_EQ(now.updated_usec(), kNow);
  // Only the text is marked. The thread, document and times are filled in by the merge after the
  // dirty list was made.
  EXPECT_THAT(List(now.dirty()), ElementsAre(14));
  // The save asks for an upload once, without delay.
  EXPECT_THAT(delegate_.save_payloads_delays(), ElementsAre(0.0));
}

// What the page sends may name no section the store can hold: that one is
// left out with an error, and the rest of the edit is written.
TEST_F(EditorTest, SectionsTheStoreCannotHoldAreLeftOut) {
  // Each refused section fails for a different reason, and a valid one comes last to show that the
  // loop goes on after a refusal.
  Section too_short;
  too_short.set_id("abc");
  too_short.set_alt_rtml("text");
  Section not_a_section;
  // Long enough at eleven characters, but its type is not that of a section.
  not_a_section.set_id("abcAAAthrd9");
  not_a_section.set_alt_rtml("text");
  Section no_edit;
  // The id alone would be accepted. With no other field set, the dirty list stays empty and the
  // section is refused for that.
  no_edit.set_id("temp:C0123456789abcdef0123456789abcd1");
  Section cell_too_short;
  // Takes the cell path: the merge refuses it as a new cell, and since nothing else in its row
  // changed, no chunk is handed over.
  cell_too_short.set_id("s:r;c");
  cell_too_short.mutable_parents()->add_ids("r");
  cell_too_short.mutable_parents()->add_ids("c");
  cell_too_short.set_alt_rtml("text");
  Section good;
  good.set_id("temp:C0123456789abcdef0123456789abcd2");
  good.set_alt_rtml("kept");
  LogCapture log;
  Changes changes(Changes::LOCAL);
  // The call still succeeds, as leaving sections out is not a failure of the save.
  ASSERT_TRUE(Edit({too_short, not_a_section, no_edit, cell_too_short, good}, &changes));

  EXPECT_THAT(Keys(kObjectPrefix), ElementsAre(ObjectKey(good.id())));
  EXPECT_THAT(Keys(kChunkPrefix), IsEmpty());
  EXPECT_TRUE(log.Contains("Not saving editor section 'abc'"));
  EXPECT_TRUE(log.Contains("Not saving editor section 'abcAAAthrd9'"));
  EXPECT_TRUE(log.Contains("Not saving editor section '" + no_edit.id() + "': it carries no edit"));
  EXPECT_TRUE(log.Contains("Not saving editor section 's:r;c'"));
}

// A personal thread whose inbox position is a day old moves to now whenever
// an editor save writes something.
TEST_F(EditorTest, APersonalThreadMovesUpWhenItsDocumentIsEdited) {
  struct Case {
    const char* name;
    bool personal;
    int64_t inbox_position;
    bool writes;
    bool moved;
  };
  // The limit is strict: a position 86400000001 microseconds old moves, one exactly 86400000000
  // old stays. In the last case the position is old enough to move, so only the early return for
  // an edit that writes nothing keeps it in place.
  const Case cases[] = {
      {"personal, a day old", true, kNow - 86400000001, true, true},
      {"personal, recent", true, kNow - 86400000000, true, false},
      {"not personal", false, 0, true, false},
      {"personal, nothing written", true, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Thread thread = MakeThread(kThread, 1, "doc");
    thread.set_personal(c.personal);
    thread.set_inbox_position(c.inbox_position);
    // Writing the thread and the section again in each round undoes the position and dirty marks
    // of the round before.
    ASSERT_TRUE(Write(thread));
    StoreSection("abcACAsect1", 2);
    Section input;
    input.set_id("abcACAsect1");
    input.set_sequence(2);
    // Without the text, the input holds just an id and the stored sequence, which is no edit.
    if (c.writes) input.set_alt_rtml("edited " + std::string(c.name));
    Changes changes(Changes::LOCAL);
    ASSERT_TRUE(Edit({input}, &changes));

    const Thread now = Stored<Thread>(kThread);
    EXPECT_EQ(now.inbox_position(), c.moved ? kNow : c.inbox_position);
    EXPECT_EQ(List(now.dirty()), c.moved ? std::vector<int>{9} : std::vector<int>{});
    const std::vector<std::string> told = ToldIds(changes);
    EXPECT_EQ(std::count(told.begin(), told.end(), kThread), c.moved ? 1 : 0);
  }
}

// A cell sent under the temporary id of its column meets the stored cell
// that already has the column's server id; a new cell joins the row.
TEST_F(EditorTest, CellsAreMergedIntoTheirRowAcrossTemporaryColumnIds) {
  // The row starts with one cell under the column's server id. The edit names the same column by
  // its temporary id, and only the mapping stored below connects the two.
  const std::string row = "abcACArow01";
  const std::string column = "abcACAcol01";
  const std::string temp_column = "temp:C0123456789abcdef0123456789abcd1";
  Put(TempIdKey(temp_column), column);
  CellChunk chunk;
  chunk.set_thread_id(kThread);
  chunk.set_document_id(kDocument);
  CellChunk_Row* stored_row = chunk.add_rows();
  stored_row->set_row_id(row);
  CellChunk_Cell* cell = stored_row->add_cells();
  cell->set_col_id(column);
  *cell->mutable_cell_section() = MakeCell(row, column, 3, "stored");
  leveldb::WriteBatch batch;
  WriteCellChunk(kThread, row, chunk, &batch, nullptr);
  CommitBatch(&batch);

  Section edit = MakeCell(row, temp_column, 3, "edited");
  edit.set_id("s:" + row + ";" + temp_column);
  // Fields left unset are not listed as edited, so the merged cell's dirty list holds just parents
  // and text.
  edit.clear_root_id();
  edit.clear_part_checksum();
  Section added = MakeCell(row, "abcACAcol02", 0, "added");
  added.clear_sequence();
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(Edit({edit, added}, &changes));

  const CellChunk now = StoredChunk(kThread, row);
  // Two cells, not three: the edit went into the stored cell, and only the added one is new.
  ASSERT_EQ(now.rows(0).cells_size(), 2);
  const Section merged = CellOf(now, column);
  EXPECT_EQ(merged.alt_rtml(), "edited");
  // The stored id wins over the one built from the temporary column id.
  EXPECT_EQ(merged.id(), "s:" + row + ";" + column);
  EXPECT_EQ(merged.sequence(), 3);
  EXPECT_THAT(List(merged.dirty()), ElementsAre(13, 14));
  const Section fresh = CellOf(now, "abcACAcol02");
  EXPECT_EQ(fresh.alt_rtml(), "added");
  // The merge does not set thread and document on a cell, unlike on an ordinary new section,
  // though it does set the creation time.
  EXPECT_FALSE(fresh.has_thread_id());
  EXPECT_EQ(fresh.created_usec(), kNow);
  EXPECT_TRUE(Exists(DirtyChunkKey(kThread, row)));
  EXPECT_THAT(ToldRows(changes), ElementsAre(std::string(kDocument) + "//" + row));
}

// With the rollout on, the edited sections get their paths, and every other
// stored section of a container an edit touched gets a position update that
// is stored and marked for upload like an edit.
TEST_F(EditorTest, PositionUpdatesFollowAnEditOfAContainer) {
  // Moving a list from "m" to "k" has to reach both of its items: one is edited in the same save,
  // the other is not sent at all.
  StoreSection("abcACAlist1", 1, [](Section* s) {
    s->set_type(proto::section::Section::LIST_TYPE);
    s->set_position("m");
  });
  StoreSection("abcACAitem1", 1, [](Section* s) {
    s->set_position("a");
    s->mutable_parents()->add_ids("abcACAlist1");
    s->mutable_parents()->set_container_id("abcACAlist1");
  });
  StoreSection("abcACAitem2", 1, [](Section* s) {
    s->set_position("b");
    s->mutable_parents()->add_ids("abcACAlist1");
    s->mutable_parents()->set_container_id("abcACAlist1");
  });
  StoreSection("abcACAplain", 1, [](Section* s) { s->set_position("z"); });
  const std::vector<std::string> ordered = {"abcACAlist1", "abcACAitem1", "abcACAitem2", "abcACAplain"};

  // The list moves; its items' paths follow. The edited item is not updated
  // twice.
  Section list;
  // The edit carries no type and no parents. The stored copy says it is a list, so its own id
  // becomes the touched container.
  list.set_id("abcACAlist1");
  list.set_sequence(1);
  list.set_position("k");
  // No position or parents are sent, so the path comes from the stored copy's "a" under the list's
  // new "k".
  Section item;
  item.set_id("abcACAitem1");
  item.set_sequence(1);
  item.set_alt_rtml("edited item");
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(Edit({list, item}, &changes, ordered, true));

  EXPECT_EQ(Stored<Section>("abcACAlist1").position_path(), "k");
  EXPECT_EQ(Stored<Section>("abcACAitem1").position_path(), "k-a");
  const Section sibling = Stored<Section>("abcACAitem2");
  EXPECT_EQ(sibling.position_path(), "k-b");
  // 21 is position_path. The update held no other edited field, so the sibling's text is neither
  // marked nor changed.
  EXPECT_THAT(List(sibling.dirty()), ElementsAre(21));
  EXPECT_EQ(sibling.alt_rtml(), "stored text");
  // It has no parents and was not edited, so it gets no path although it is among the ordered ids.
  EXPECT_FALSE(Stored<Section>("abcACAplain").has_position_path());
  EXPECT_THAT(ToldIds(changes), ElementsAre("abcACAitem1", "abcACAitem2", "abcACAlist1"));

  // An edit of a section that holds no others touches no container.
  Section plain;
  plain.set_id("abcACAplain");
  plain.set_sequence(1);
  // A path is still written for the edited section itself, but its type is no container, so the
  // list's items are not updated again.
  plain.set_position("y");
  Changes second(Changes::LOCAL);
  ASSERT_TRUE(Edit({plain}, &second, ordered, true));
  EXPECT_THAT(ToldIds(second), ElementsAre("abcACAplain"));
  EXPECT_EQ(Stored<Section>("abcACAplain").position_path(), "y");
}

TEST_F(EditorTest, NewSectionsAreAncestorsOfTheirChildrensPaths) {
  // The second section names the first as its parent, and neither is stored. The path "n-c" can
  // only come about if new sections are entered into the map before the paths are built.
  std::vector<std::shared_ptr<Section>> sections = {
      std::make_shared<Section>(Positioned("temp:C0123456789abcdef0123456789abcd1", "n")),
      std::make_shared<Section>(
          Positioned("temp:C0123456789abcdef0123456789abcd2", "c", {"temp:C0123456789abcdef0123456789abcd1"})),
  };
  std::vector<std::shared_ptr<Section>> stored;
  WritePass pass(&storage_);  // as the editor's write holds it
  storage_.AddPositionUpdates({}, sections, stored);
  // Updates are made from stored copies alone; with none loaded, the list keeps its two sections.
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0]->position_path(), "n");
  EXPECT_EQ(sections[1]->position_path(), "n-c");
  EXPECT_THAT(stored, IsEmpty());

  // A listed id that cannot be read is reported and left out.
  LogCapture log;
  // The failed read skips this id and the call goes on, so a document with an unreadable section
  // can still be edited.
  storage_.AddPositionUpdates({"abcACAnone1"}, sections, stored);
  EXPECT_TRUE(log.Contains("Cannot read section abcACAnone1"));
}

}  // namespace
}  // namespace syncer
