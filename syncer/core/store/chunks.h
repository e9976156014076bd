// Cell chunks: the cell sections of one table row, stored together as one
// syncer.CellChunk under "chunk/" + thread id + "/" + row id
// (syncer/core/store/keys.h), with a "dchunk/" marker while any of its cells is dirty
// or pending. These helpers fill, re-key and search a chunk; they keep no
// state, and any thread may call them on a chunk it owns.
#ifndef SYNCER_CORE_CHUNKS_H_
#define SYNCER_CORE_CHUNKS_H_

#include <functional>
#include <string>

#include <leveldb/write_batch.h>

#include "syncer.pb.h"

namespace syncer {

// Fills an empty thread, document and container id of `chunk`, and gives a
// chunk without rows its row. False, with an error, when the chunk's row is
// another server (or another temporary) row.
bool InitializeChunk(const std::string& thread_id, const std::string& document_id, const std::string& container_id,
                     const std::string& row_id, CellChunk* chunk);
// Puts the server ids in place of the chunk's temporary document, thread and
// row ids; when its key changes, deletes the old chunk and dirty-chunk keys in
// `batch`. Whether anything changed; the caller stores the chunk anew.
bool ReplaceTempIdsInChunk(const std::string& thread_id, const std::string& document_id, const std::string& row_id,
                           CellChunk* chunk, leveldb::WriteBatch* batch);
// Whether the predicate holds for the cell section of some cell of the chunk
// (an absent cell section counts as an empty one).
bool AnyCellSection(const CellChunk& chunk, const std::function<bool(const Section&)>& predicate);
// From the cell's two parents when it has exactly two, else from its id.
std::string CellRowId(const Section& cell);
std::string CellColumnId(const Section& cell);

}  // namespace syncer

#endif  // SYNCER_CORE_CHUNKS_H_
