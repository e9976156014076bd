#include "syncer/core/store/chunks.h"

#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/keys.h"

namespace syncer {

bool InitializeChunk(const std::string& thread_id, const std::string& document_id, const std::string& container_id,
                     const std::string& row_id, CellChunk* chunk) {
  if (chunk->thread_id().empty()) chunk->set_thread_id(thread_id);
  if (chunk->document_id().empty()) chunk->set_document_id(document_id);
  if (chunk->container_id().empty() && !container_id.empty()) chunk->set_container_id(container_id);
  if (chunk->rows_size() == 0) {
    chunk->add_rows()->set_row_id(row_id);
    return true;
  }
  const std::string& stored = chunk->rows(0).row_id();
  // A temporary row meets its server row while the server's answer is applied.
  if (stored == row_id || ID::IsTempId(stored) != ID::IsTempId(row_id)) return true;
  LOG(ERROR) << "Found unexpected row mismatch " << stored << " " << row_id;
  return false;
}

bool ReplaceTempIdsInChunk(const std::string& thread_id, const std::string& document_id, const std::string& row_id,
                           CellChunk* chunk, leveldb::WriteBatch* batch) {
  const std::string old_thread_id = chunk->thread_id();
  const std::string old_row_id = chunk->rows_size() > 0 ? chunk->rows(0).row_id() : std::string();
  bool changed = false;
  bool moved = false;
  if (ID::IsTempId(chunk->document_id()) && chunk->document_id() != document_id) {
    chunk->set_document_id(document_id);
    changed = true;
  }
  if (ID::IsTempId(chunk->thread_id()) && chunk->thread_id() != thread_id) {
    chunk->set_thread_id(thread_id);
    changed = moved = true;
  }
  if (chunk->rows_size() > 0 && ID::IsTempId(old_row_id) && old_row_id != row_id) {
    chunk->mutable_rows(0)->set_row_id(row_id);
    changed = moved = true;
  }
  if (moved) {
    batch->Delete(ChunkKey(old_thread_id, old_row_id));
    batch->Delete(DirtyChunkKey(old_thread_id, old_row_id));
  }
  return changed;
}

bool AnyCellSection(const CellChunk& chunk, const std::function<bool(const Section&)>& predicate) {
  for (const CellChunk_Row& row : chunk.rows()) {
    for (const CellChunk_Cell& cell : row.cells()) {
      if (predicate(cell.cell_section())) return true;
    }
  }
  return false;
}

std::string CellRowId(const Section& cell) {
  if (cell.parents().ids_size() == 2) return cell.parents().ids(0);
  return ID::GetRowId(cell.id());
}

std::string CellColumnId(const Section& cell) {
  if (cell.parents().ids_size() == 2) return cell.parents().ids(1);
  return ID::GetColId(cell.id());
}

}  // namespace syncer
