// Behaviour objects of the document type.
// They carry the header reads of KnownType; no upkeep is overridden yet.
#ifndef SYNCER_CORE_TYPES_DOCUMENT_H_
#define SYNCER_CORE_TYPES_DOCUMENT_H_

#include "syncer/core/types/known_type.h"

namespace syncer::types {

class Document : public KnownType<::syncer::Document> {
 public:
  proto::id::Type type() const override { return proto::id::DOCUMENT; }
};

}  // namespace syncer::types

#endif  // SYNCER_CORE_TYPES_DOCUMENT_H_
