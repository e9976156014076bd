// Cell-section row merges: the cells of one table row live together in one
// chunk, and every writer of cells applies its sections to that chunk here.
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/chunks.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/types/section.h"

namespace syncer {

namespace {

// The column a section goes to; empty when it cannot be told: without its
// row and column as two parents, the column is the part of its id after the
// first ';', and an id without one has none.
std::string ColumnOf(const Section& section) {
  if (section.parents().ids_size() != 2 && section.id().find(';') == std::string::npos) return std::string();
  return CellColumnId(section);
}

const std::string* Lookup(const std::map<std::string, std::string>& map, const std::string& key) {
  const auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

}  // namespace

void WriteCellChunk(const std::string& thread_id, const std::string& row_id, const CellChunk& chunk,
                    leveldb::WriteBatch* batch, Changes* changes) {
  batch->Put(ChunkKey(thread_id, row_id), chunk.SerializePartialAsString());
  const types::CellSection cell_type;
  const bool unsaved = AnyCellSection(
      chunk, [&](const Section& cell) { return cell_type.is_dirty(cell) || cell_type.is_pending(cell); });
  const std::string marker = DirtyChunkKey(thread_id, row_id);
  if (unsaved) {
    batch->Put(marker, leveldb::Slice());
  } else {
    batch->Delete(marker);
  }
  if (changes) changes->AddCellRow(chunk.document_id(), chunk.container_id(), row_id);
}

bool Storage::UpdateCellRow(const std::string& thread_id, const std::string& document_id,
                            const std::string& spreadsheet_id, const std::string& row_id,
                            const std::vector<const Section*>& sections,
                            const std::map<std::string, std::string>& former_temp_ids, bool follow_temp_ids,
                            CellAction on_found, CellAction on_missing, ChunkAction on_chunk) {
  // Every caller supplies all three: an empty one is a mistake of ours.
  CHECK(on_found && on_missing && on_chunk);
  if (thread_id.empty() || row_id.empty()) {
    LOG(ERROR) << "No row to merge cells into: thread '" << thread_id << "', row '" << row_id << "'";
    return false;
  }
  std::map<std::string, std::string> server_ids;  // temporary id to server id
  for (const auto& [server_id, temp_id] : former_temp_ids) server_ids[temp_id] = server_id;

  std::map<std::string, const Section*> columns;
  for (const Section* section : sections) {
    if (!section) continue;
    const std::string column = ColumnOf(*section);
    if (column.empty()) {
      LOG(ERROR) << "Skipping cell " << section->id() << " of row " << row_id << ": it names no column";
      continue;
    }
    columns[column] = section;  // a later section of one column wins
  }

  CellChunk chunk;
  bool found = ReadChunk(&chunk, follow_temp_ids, thread_id, row_id);
  if (!found && !former_temp_ids.empty() && !ID::IsTempId(thread_id) && !ID::IsTempId(row_id)) {
    // The row may still be stored under the ids it had before the server
    // named them.
    const std::string* temp_thread_id = Lookup(former_temp_ids, thread_id);
    const std::string* temp_row_id = Lookup(former_temp_ids, row_id);
    if (temp_row_id) {
      chunk.Clear();
      found = ReadChunk(&chunk, false, thread_id, *temp_row_id);
      if (!found && temp_thread_id) {
        chunk.Clear();
        found = ReadChunk(&chunk, false, *temp_thread_id, *temp_row_id);
      }
    } else if (temp_thread_id) {
      chunk.Clear();
      found = ReadChunk(&chunk, false, *temp_thread_id, row_id);
    }
  }
  if (!found) chunk.Clear();
  if (!InitializeChunk(thread_id, document_id, spreadsheet_id, row_id, &chunk)) return false;

  std::set<std::string> matched;
  CellChunk_Row* row = chunk.mutable_rows(0);
  for (CellChunk_Cell& cell : *row->mutable_cells()) {
    std::string key = cell.col_id();
    auto column = columns.find(key);
    if (column == columns.end()) {
      // A cell stored under its temporary column meets its server column.
      const std::string* server_id = Lookup(server_ids, key);
      if (server_id && columns.count(*server_id)) {
        cell.set_col_id(*server_id);
        key = *server_id;
        column = columns.find(key);
      }
    }
    if (column == columns.end()) {
      // A section still listed under the temporary id of a stored column.
      const std::string* temp_id = Lookup(former_temp_ids, key);
      if (temp_id) {
        key = *temp_id;
        column = columns.find(key);
      }
    }
    if (column == columns.end()) continue;
    matched.insert(key);
    on_found(*column->second, cell.mutable_cell_section());
  }
  for (const auto& [key, section] : columns) {
    if (matched.count(key)) continue;
    CellChunk_Cell* cell = row->add_cells();
    cell->set_col_id(key);
    on_missing(*section, cell->mutable_cell_section());
  }
  on_chunk(&chunk);
  return true;
}

bool Storage::UpdateCellRow(const std::string& thread_id, const std::string& document_id,
                            const std::string& spreadsheet_id, const std::string& row_id,
                            const std::vector<const Section*>& sections, bool follow_temp_ids, CellAction on_found,
                            CellAction on_missing, ChunkAction on_chunk) {
  return UpdateCellRow(thread_id, document_id, spreadsheet_id, row_id, sections, {}, follow_temp_ids,
                       std::move(on_found), std::move(on_missing), std::move(on_chunk));
}

}  // namespace syncer
