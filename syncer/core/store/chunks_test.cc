/*
 * Checks the chunk helpers on CellChunk messages built in memory, without opening a database.
 * Filling runs from a table of stored and requested rows, with the log captured so that the error
 * is tied to the refusals. Re-keying is checked twice over: on the ids left in the chunk, and on
 * the deletions collected in the write batch.
 */
#include "syncer/core/store/chunks.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "syncer/core/store/keys.h"
#include "testing/log_capture.h"

namespace syncer {
namespace {

using syncer::testing::LogCapture;

const std::string kThreadId = "abcAAAthrd1";
const std::string kDocumentId = "abcABAdocum";

TEST(ChunkHelperTest, InitializeChunk) {
  struct Case {
    std::string stored_row;  // empty: a chunk without rows
    std::string row;
    bool ok;
  };
  // A temporary and a server id may name the same row, in either order, so those pairs pass. Two
  // different ids of the same kind cannot, and are refused.
  const Case cases[] = {
      {"", "abcACArow01", true},          {"abcACArow01", "abcACArow01", true},  {"temp:Crow", "abcACArow01", true},
      {"abcACArow01", "temp:Crow", true}, {"abcACArow01", "abcACArow02", false}, {"temp:Crow", "temp:Cother", false},
  };
  for (const Case& c : cases) {
    CellChunk chunk;
    if (!c.stored_row.empty()) chunk.add_rows()->set_row_id(c.stored_row);
    LogCapture log;
    EXPECT_EQ(InitializeChunk(kThreadId, kDocumentId, "", c.row, &chunk), c.ok) << c.stored_row << " " << c.row;
    // The ids are expected in refused cases too: a row mismatch does not stop them from being
    // filled.
    EXPECT_EQ(chunk.thread_id(), kThreadId);
    EXPECT_EQ(chunk.document_id(), kDocumentId);
    // An empty container id leaves the field unset.
    EXPECT_FALSE(chunk.has_container_id());
    ASSERT_EQ(chunk.rows_size(), 1);
    // A row already stored wins: "temp:Crow" asked for as "abcACArow01" stays "temp:Crow".
    EXPECT_EQ(chunk.rows(0).row_id(), c.stored_row.empty() ? c.row : c.stored_row);
    EXPECT_EQ(log.Contains("Found unexpected row mismatch " + c.stored_row + " " + c.row), !c.ok);
  }
  CellChunk kept;
  kept.set_thread_id("t");
  kept.set_container_id("c");
  InitializeChunk(kThreadId, kDocumentId, "other", "r", &kept);
  EXPECT_EQ(kept.thread_id(), "t");
  EXPECT_EQ(kept.container_id(), "c");
}

TEST(ChunkHelperTest, ReplaceTempIdsInChunk) {
  CellChunk chunk;
  chunk.set_thread_id("temp:Athread");
  chunk.set_document_id("temp:Bdoc");
  chunk.add_rows()->set_row_id("temp:Crow");
  leveldb::WriteBatch batch;
  EXPECT_TRUE(ReplaceTempIdsInChunk(kThreadId, kDocumentId, "abcACArow01", &chunk, &batch));
  EXPECT_EQ(chunk.thread_id(), kThreadId);
  EXPECT_EQ(chunk.document_id(), kDocumentId);
  EXPECT_EQ(chunk.rows(0).row_id(), "abcACArow01");

  // Iterate replays the batch's entries in the order they were added, so the key list below also
  // fixes the order of the two deletes.
  struct Deletes : leveldb::WriteBatch::Handler {
    void Put(const leveldb::Slice&, const leveldb::Slice&) override { ++puts; }
    void Delete(const leveldb::Slice& key) override { keys.push_back(key.ToString()); }
    int puts = 0;
    std::vector<std::string> keys;
  } deletes;
  ASSERT_TRUE(batch.Iterate(&deletes).ok());
  EXPECT_EQ(deletes.puts, 0);
  EXPECT_EQ(deletes.keys, (std::vector<std::string>{ChunkKey("temp:Athread", "temp:Crow"),
                                                    DirtyChunkKey("temp:Athread", "temp:Crow")}));

  // Only the document changed: the key stays, nothing is deleted.
  CellChunk document_only;
  document_only.set_thread_id(kThreadId);
  document_only.set_document_id("temp:Bdoc");
  document_only.add_rows()->set_row_id("abcACArow01");
  leveldb::WriteBatch untouched;
  EXPECT_TRUE(ReplaceTempIdsInChunk(kThreadId, kDocumentId, "abcACArow01", &document_only, &untouched));
  // An empty batch still has a header, so its size is compared with a fresh batch's and not with
  // zero.
  EXPECT_EQ(untouched.ApproximateSize(), leveldb::WriteBatch().ApproximateSize());
  // The ids were replaced by the call before, so a repeat reports no change.
  EXPECT_FALSE(ReplaceTempIdsInChunk(kThreadId, kDocumentId, "abcACArow01", &document_only, &untouched));
}

TEST(ChunkHelperTest, CellIdsAndCellSearch) {
  Section cell;
  cell.set_id("s:rowA;colB");
  EXPECT_EQ(CellRowId(cell), "rowA");
  EXPECT_EQ(CellColumnId(cell), "colB");
  cell.mutable_parents()->add_ids("parentRow");
  EXPECT_EQ(CellRowId(cell), "rowA");  // one parent is not enough
  cell.mutable_parents()->add_ids("parentCol");
  EXPECT_EQ(CellRowId(cell), "parentRow");
  EXPECT_EQ(CellColumnId(cell), "parentCol");

  CellChunk chunk;
  chunk.add_rows()->add_cells();
  auto dirty = [](const Section& section) { return section.dirty_size() > 0 || section.pending_size() > 0; };
  EXPECT_FALSE(AnyCellSection(chunk, dirty));
  // The pending entry sits in the second row, so the search must go past the first.
  chunk.add_rows()->add_cells()->mutable_cell_section()->add_pending(3);
  EXPECT_TRUE(AnyCellSection(chunk, dirty));
  EXPECT_FALSE(AnyCellSection(CellChunk(), [](const Section&) { return true; }));
}

}  // namespace
}  // namespace syncer
