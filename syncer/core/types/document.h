// Behaviour objects of the document type.
//
// A document has no stored list of its own. Its writes keep its thumbnail
// parcel referenced (while the store's thumbnail switch is on), the in-memory
// map from document to thread and the document's autocomplete entry; when the
// server names a new document's id, its section list and its unsaved
// sections follow.
#ifndef SYNCER_CORE_TYPES_DOCUMENT_H_
#define SYNCER_CORE_TYPES_DOCUMENT_H_

#include <string>

#include <leveldb/write_batch.h>

#include "syncer/core/types/known_type.h"

namespace syncer::types {

class Document : public KnownType<::syncer::Document> {
 public:
  proto::id::Type type() const override { return proto::id::DOCUMENT; }

  // The THUMBNAIL parcel keyed by the document id, at the version of its
  // updated_usec: referenced for a live document under a server id, and with
  // `remove` put among the pass's dereferenced parcels.
  void UpdateParcels(leveldb::WriteBatch* batch, Storage* storage, const google::protobuf::Message& message,
                     bool remove, Changes* changes) const override REQUIRES(storage->mutex());
  void ReplaceTempId(leveldb::WriteBatch* batch, Storage* storage, const google::protobuf::Message& message,
                     const std::string& temp_id, const std::string& id, Changes* changes) const override
      REQUIRES(storage->mutex());
  void UpdateLocalIndexes(const google::protobuf::Message& message, Storage* storage, LocalIndexes* local_indexes,
                          Changes* changes) const override;
  void InitializeLocalIndexes(Storage* storage, LocalIndexes* local_indexes, const Payload* payload) const override;
};

}  // namespace syncer::types

#endif  // SYNCER_CORE_TYPES_DOCUMENT_H_
