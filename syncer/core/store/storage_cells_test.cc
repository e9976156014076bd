/*
 * Checks how UpdateCellRow merges cell sections into the stored chunk of a table row, and how
 * WriteCellChunk saves that chunk with its dirty marker and change record. Tests build sections
 * and chunks with small helpers and put chunks directly into the store. Most then run one merge
 * through a shared fixture method whose actions record what they were given. The merge, the chunk
 * write and the commit share one write pass, so the store is read back only after that pass has
 * been committed and has ended.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "syncer/core/store/changes.h"
#include "syncer/core/store/chunks.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/write_pass.h"
#include "testing/log_capture.h"
#include "testing/write_fixture.h"

namespace syncer {
namespace {

using syncer::testing::LogCapture;

const std::string kThreadId = "abcAAAthrd1";
const std::string kTempThreadId = "temp:A0123456789abcdef0123456789abcd1";
const std::string kDocumentId = "abcABAdocum";
const std::string kSheetId = "abcACAsheet";
const std::string kRowId = "abcACArow01";
const std::string kTempRowId = "temp:C0123456789abcdef0123456789abcd2";
const std::string kColA = "abcACAcolAA";
const std::string kTempColA = "temp:C0123456789abcdef0123456789abcd3";
const std::string kColB = "abcACAcolBB";
const std::string kColC = "abcACAcolCC";

// Names the row and column twice, as two parents and in the id around the ';', so a test can take
// one source away and see the other used.
Section Cell(const std::string& row, const std::string& column, const std::string& text) {
  Section cell;
  cell.set_id("s:" + row + ";" + column);
  cell.mutable_parents()->add_ids(row);
  cell.mutable_parents()->add_ids(column);
  cell.set_alt_rtml(text);
  return cell;
}

// Cells keep the order given here, which the tests rely on when they index into a merged row. Each
// col_id comes from CellColumnId, the function the merge also uses, so stored cells and sections
// are keyed alike.
CellChunk Chunk(const std::string& thread, const std::string& row, const std::vector<Section>& cells) {
  CellChunk chunk;
  chunk.set_thread_id(thread);
  chunk.set_document_id(kDocumentId);
  chunk.set_container_id(kSheetId);
  CellChunk_Row* stored = chunk.add_rows();
  stored->set_row_id(row);
  for (const Section& cell : cells) {
    CellChunk_Cell* added = stored->add_cells();
    added->set_col_id(CellColumnId(cell));
    *added->mutable_cell_section() = cell;
  }
  return chunk;
}

// What the actions saw, in order.
struct Calls {
  std::vector<std::string> found;    // "section id -> cell's stored text"
  std::vector<std::string> missing;  // section ids
  int chunks = 0;
};

class CellRowTest : public syncer::testing::WriteFixture {
 protected:
  // The key comes from the chunk's own thread and row ids, so a chunk built with temporary ids
  // also lands under the temporary key.
  void Store(const CellChunk& chunk) {
    Put(ChunkKey(chunk.thread_id(), chunk.rows(0).row_id()), chunk.SerializeAsString());
  }

  // One pass: merges `sections` into the row, copying each section's text
  // into its cell, and stores the chunk under the server ids.
  bool Merge(const std::vector<const Section*>& sections, const std::map<std::string, std::string>& former,
             Calls* calls, CellChunk* merged, Changes* changes) {
    bool result;
    {
      WritePass pass(&storage_);
      result = storage_.UpdateCellRow(
          kThreadId, kDocumentId, kSheetId, kRowId, sections, former, true,
          [&](const Section& section, Section* cell) {
            // Must come before the assignment below: the old text shows which stored cell the
            // section was matched with.
            calls->found.push_back(section.id() + " -> " + cell->alt_rtml());
            *cell = section;
          },
          [&](const Section& section, Section* cell) {
            calls->missing.push_back(section.id());
            *cell = section;
          },
          [&](CellChunk* chunk) {
            ++calls->chunks;
            // Runs before WriteCellChunk so that the bytes saved under the server key already hold
            // server ids. Both calls use the same batch, so their writes are committed together.
            ReplaceTempIdsInChunk(kThreadId, kDocumentId, kRowId, chunk, pass.batch());
            WriteCellChunk(kThreadId, kRowId, *chunk, pass.batch(), changes);
            *merged = *chunk;
          });
      // Also reached when the merge returned false. The chunk action has not run in that case, so
      // it has added nothing to the batch.
      EXPECT_TRUE(pass.Commit(changes));
    }
    return result;
  }

  std::vector<std::string> ColumnsOf(const CellChunk& chunk) {
    std::vector<std::string> columns;
    for (const CellChunk_Cell& cell : chunk.rows(0).cells()) columns.push_back(cell.col_id());
    return columns;
  }
};

// When the first read misses, the merge tries the server thread with the temporary row, then the
// temporary thread with the temporary row. If the map has no entry for the row, it tries the
// temporary thread with the server row instead, which is the last case.
TEST_F(CellRowTest, ARowStoredUnderTemporaryIdsIsMergedByColumnUnderTheServerIds) {
  const std::map<std::string, std::string> all = {{kThreadId, kTempThreadId}, {kRowId, kTempRowId}, {kColA, kTempColA}};
  struct Case {
    const char* name;
    std::string thread;  // where the row is stored
    std::string row;
    std::map<std::string, std::string> former;
  };
  const Case cases[] = {
      {"under its server ids", kThreadId, kRowId, all},
      {"under its temporary row", kThreadId, kTempRowId, all},
      {"under its temporary thread and row", kTempThreadId, kTempRowId, all},
      // A row that never had a temporary id of its own.
      {"under its temporary thread", kTempThreadId, kRowId, {{kThreadId, kTempThreadId}, {kColA, kTempColA}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the chunk that the previous case left under the server ids would be found
    // first, and the fallback reads would not be exercised.
    leveldb::WriteBatch clear;
    for (const std::string& key : Keys(kChunkPrefix)) clear.Delete(key);
    ASSERT_TRUE(test_.db()->Write(db::WriteOptions(), &clear).ok());
    // Column A still under its temporary id, column B under its server id.
    Store(Chunk(c.thread, c.row, {Cell(c.row, kTempColA, "old a"), Cell(c.row, kColB, "old b")}));

    const Section a = Cell(kRowId, kColA, "new a");
    const Section c_cell = Cell(kRowId, kColC, "new c");
    Calls calls;
    CellChunk merged;
    Changes changes(Changes::NETWORK);
    // The stored cell kTempColA matches no section directly, but the reversed map turns it into
    // kColA, which does, so the cell is renamed and updated. kColB has no section and stays as it
    // was. kColC has no cell and is appended, giving the order A, B, C.
    ASSERT_TRUE(Merge({&a, &c_cell}, c.former, &calls, &merged, &changes));
    EXPECT_EQ(calls.found, std::vector<std::string>{a.id() + " -> old a"});
    EXPECT_EQ(calls.missing, std::vector<std::string>{c_cell.id()});
    EXPECT_EQ(calls.chunks, 1);
    EXPECT_EQ(ColumnsOf(merged), (std::vector<std::string>{kColA, kColB, kColC}));

    // A single key shows that the chunk moved: nothing is left under the temporary ids it was
    // stored with.
    EXPECT_EQ(Keys(kChunkPrefix), std::vector<std::string>{ChunkKey(kThreadId, kRowId)});
    CellChunk stored;
    ASSERT_TRUE(stored.ParseFromString(Get(ChunkKey(kThreadId, kRowId))));
    EXPECT_EQ(stored.rows(0).cells(0).cell_section().alt_rtml(), "new a");
    EXPECT_EQ(stored.rows(0).cells(1).cell_section().alt_rtml(), "old b");
    ChangesData data;
    changes.Serialize(&data, false);
    ASSERT_EQ(data.cell_sections_size(), 1);
    EXPECT_EQ(data.cell_sections(0).document_id(), kDocumentId);
    EXPECT_EQ(data.cell_sections(0).container_id(), kSheetId);
    ASSERT_EQ(data.cell_sections(0).changed_rows_size(), 1);
    EXPECT_EQ(data.cell_sections(0).changed_rows(0).row_id(), kRowId);
  }
}

// The reverse of the renaming above: the stored cell is kColA and the section is listed under
// kTempColA, so the match is made through the former ids. The merge marks the temporary key as
// matched; otherwise the same section would be added again as a missing cell.
TEST_F(CellRowTest, ASectionUnderATemporaryColumnMeetsTheStoredServerColumn) {
  Store(Chunk(kThreadId, kRowId, {Cell(kRowId, kColA, "old a")}));
  const Section a = Cell(kRowId, kTempColA, "new a");
  Calls calls;
  CellChunk merged;
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(Merge({&a}, {{kColA, kTempColA}}, &calls, &merged, &changes));
  EXPECT_EQ(calls.found, std::vector<std::string>{a.id() + " -> old a"});
  EXPECT_TRUE(calls.missing.empty());
  // The stored cell keeps its server column.
  EXPECT_EQ(ColumnsOf(merged), std::vector<std::string>{kColA});
}

// With one or three parents the column is read from the id after the ';', so the extra kColC
// parent does not draw the second section away from kColB.
TEST_F(CellRowTest, ColumnsComeFromTwoParentsOrElseFromTheId) {
  Store(Chunk(kThreadId, kRowId, {Cell(kRowId, kColA, "old a"), Cell(kRowId, kColB, "old b")}));
  Section one_parent = Cell(kRowId, kColA, "a by its id");
  one_parent.mutable_parents()->mutable_ids()->RemoveLast();
  Section three_parents = Cell(kRowId, kColB, "b by its id");
  three_parents.mutable_parents()->add_ids(kColC);
  Section no_column = Cell(kRowId, kColC, "nowhere");
  // Both changes are needed: a section counts as having no column only if its id has no ';' and it
  // does not have exactly two parents.
  no_column.set_id("s:" + kRowId);
  no_column.clear_parents();
  const Section earlier = Cell(kRowId, kColC, "first c");
  const Section later = Cell(kRowId, kColC, "second c");

  LogCapture log;
  Calls calls;
  CellChunk merged;
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(Merge({&one_parent, &three_parents, &no_column, &earlier, &later}, {}, &calls, &merged, &changes));
  EXPECT_EQ(calls.found, (std::vector<std::string>{one_parent.id() + " -> old a", three_parents.id() + " -> old b"}));
  // Two sections name kColC, and the later one replaces the earlier before any cell is visited, so
  // the action runs once.
  ASSERT_EQ(calls.missing, std::vector<std::string>{later.id()});
  EXPECT_EQ(merged.rows(0).cells(2).cell_section().alt_rtml(), "second c");
  EXPECT_TRUE(log.Contains("Skipping cell s:" + kRowId + " of row " + kRowId + ": it names no column"));
}

// InitializeChunk refuses the chunk before the merge reaches its cells, so the other row's data
// must survive the commit unchanged.
TEST_F(CellRowTest, AChunkOfAnotherRowIsAFailureAndNoActionRuns) {
  // Stored under this row's key, but its row is another server row.
  CellChunk other = Chunk(kThreadId, "abcACArow99", {Cell("abcACArow99", kColA, "theirs")});
  // Put directly, because Store would take the key from the chunk's own row and file it under
  // abcACArow99.
  Put(ChunkKey(kThreadId, kRowId), other.SerializeAsString());
  const Section a = Cell(kRowId, kColA, "mine");
  LogCapture log;
  Calls calls;
  CellChunk merged;
  Changes changes(Changes::LOCAL);
  EXPECT_FALSE(Merge({&a}, {}, &calls, &merged, &changes));
  EXPECT_TRUE(calls.found.empty());
  EXPECT_TRUE(calls.missing.empty());
  EXPECT_EQ(calls.chunks, 0);
  EXPECT_TRUE(log.Contains("Found unexpected row mismatch abcACArow99 " + kRowId));
  CellChunk stored;
  ASSERT_TRUE(stored.ParseFromString(Get(ChunkKey(kThreadId, kRowId))));
  EXPECT_EQ(stored.rows(0).cells(0).cell_section().alt_rtml(), "theirs");
}

// The id check comes after the check for empty actions, so real actions are passed even though
// none may run. It comes before any read, so no chunk is made for an empty row id.
TEST_F(CellRowTest, ARowWithoutIdsIsAFailure) {
  LogCapture log;
  bool called = false;
  auto cell_action = [&](const Section&, Section*) { called = true; };
  WritePass pass(&storage_);
  EXPECT_FALSE(storage_.UpdateCellRow(kThreadId, kDocumentId, kSheetId, "", {}, false, cell_action, cell_action,
                                      [&](CellChunk*) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_TRUE(log.Contains("No row to merge cells into"));
}

// Nothing is stored, so the merge starts from a cleared chunk, and InitializeChunk has to supply
// the ids and the row that the new cell is added to.
TEST_F(CellRowTest, ANewRowStartsEmptyAndFilled) {
  const Section a = Cell(kRowId, kColA, "a");
  Calls calls;
  CellChunk merged;
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(Merge({&a}, {}, &calls, &merged, &changes));
  EXPECT_EQ(calls.missing, std::vector<std::string>{a.id()});
  EXPECT_EQ(merged.thread_id(), kThreadId);
  EXPECT_EQ(merged.document_id(), kDocumentId);
  EXPECT_EQ(merged.container_id(), kSheetId);
  EXPECT_EQ(merged.rows(0).row_id(), kRowId);
}

TEST_F(CellRowTest, TheDirtyChunkMarkerFollowsTheCells) {
  struct Case {
    const char* name;
    std::vector<int> dirty;
    std::vector<int> pending;
    bool marked;
  };
  // The cases share one store and the clean one comes last: the marker left by the pending case is
  // still there, so this case passes only if WriteCellChunk deletes it.
  const Case cases[] = {
      {"a dirty cell", {12}, {}, true},
      {"a pending cell", {}, {12}, true},
      {"clean cells", {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Section a = Cell(kRowId, kColA, "a");
    for (int field : c.dirty) a.add_dirty(field);
    for (int field : c.pending) a.add_pending(field);
    // The changed cell is placed after a clean one, so the marker depends on looking beyond the
    // first cell.
    CellChunk chunk = Chunk(kThreadId, kRowId, {Cell(kRowId, kColB, "b"), a});
    // A cell without its section counts as a clean one.
    chunk.mutable_rows(0)->add_cells()->set_col_id(kColC);
    Changes changes(Changes::LOCAL);
    {
      WritePass pass(&storage_);
      WriteCellChunk(kThreadId, kRowId, chunk, pass.batch(), &changes);
      ASSERT_TRUE(pass.Commit(&changes));
    }
    EXPECT_EQ(Exists(DirtyChunkKey(kThreadId, kRowId)), c.marked);
    EXPECT_EQ(Get(ChunkKey(kThreadId, kRowId)), chunk.SerializeAsString());
    ChangesData data;
    changes.Serialize(&data, false);
    ASSERT_EQ(data.cell_sections_size(), 1);
    EXPECT_EQ(data.cell_sections(0).changed_rows(0).row_id(), kRowId);
  }
}

// The check comes first in the merge, so an empty on_missing is fatal even with no sections that
// could call it.
TEST_F(CellRowTest, AnEmptyActionIsAMistakeOfOurs) {
  WritePass pass(&storage_);
  const Storage::CellAction cell_action = [](const Section&, Section*) {};
  // The statement runs in a child process and the pattern is matched against its stderr, so the
  // log is redirected inside the statement.
  EXPECT_DEATH(
      {
        syncer::testing::LogToStderr();
        storage_.UpdateCellRow(kThreadId, kDocumentId, kSheetId, kRowId, {}, false, cell_action, nullptr,
                               [](CellChunk*) {});
      },
      "CHECK failed: on_found && on_missing && on_chunk");
}

}  // namespace
}  // namespace syncer
