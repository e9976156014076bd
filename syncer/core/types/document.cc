/*
 * Keeps what depends on a document in step when it is written, removed or given its server id: the
 * thumbnail parcel, the section list and the in-memory indexes. Stored effects are handed to the
 * caller's batch or the pass's write state.
 */
#include "syncer/core/types/document.h"

#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/index.h"
#include "syncer/core/store/local_indexes.h"
#include "syncer/core/store/storage.h"

namespace syncer::types {

namespace {

using PbMessage = google::protobuf::Message;

// Shared by single writes and the initial fill, so both leave the same entries. Deleted documents
// and empty thread ids are passed on too.
void AddToLocalIndexes(const ::syncer::Document& document, LocalIndexes* local_indexes) {
  local_indexes->SetThreadIdForDocument(document.id(), document.thread_id());
  local_indexes->autocomplete()->AddDocument(document);
}

}  // namespace

void Document::UpdateParcels(leveldb::WriteBatch* batch, Storage* storage, const PbMessage& message, bool remove,
                             Changes*) const {
  if (!storage->thumbnail_parcels_enabled()) return;
  const ::syncer::Document* document = As(message);
  if (!document) return;
  // Removal comes before the test for deleted documents and temporary ids, so the parcel is
  // released whatever state the document is in.
  if (remove) {
    // Parcel upkeep belongs inside a write pass; its state collects this.
    CHECK(storage->write_state());
    storage->write_state()->dereferenced_parcels()->insert({Parcel::THUMBNAIL, document->id()});
    return;
  }
  // The server keeps no thumbnail of a copy it has not seen.
  if (document->deleted() || ID::IsTempId(document->id())) return;
  // The version is the decimal text of updated_usec: 20 becomes "20".
  storage->ReferenceParcel(batch, Parcel::THUMBNAIL, document->id(), std::to_string(document->updated_usec()));
}

void Document::ReplaceTempId(leveldb::WriteBatch* batch, Storage* storage, const PbMessage&, const std::string& temp_id,
                             const std::string& id, Changes* changes) const {
  // The list and the document_id inside each section are stored apart, so each needs its own call;
  // both go into one batch.
  Index(storage->db()).MoveEntries(batch, temp_id, id, {"Section"}, changes);
  storage->ReplaceTempIdInDirtyChildren(batch, temp_id, id, {proto::id::SECTION}, {"document_id"});
}

void Document::UpdateLocalIndexes(const PbMessage& message, Storage*, LocalIndexes* local_indexes, Changes*) const {
  const ::syncer::Document* document = As(message);
  if (document) AddToLocalIndexes(*document, local_indexes);
}

void Document::InitializeLocalIndexes(Storage*, LocalIndexes* local_indexes, const Payload* payload) const {
  if (!payload) return;
  for (const ::syncer::Document& document : payload->documents()) AddToLocalIndexes(document, local_indexes);
}

}  // namespace syncer::types
