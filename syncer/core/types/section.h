// Behaviour objects of sections and of cell sections, which share the
// section message. Cell sections live inside cell chunks, never under object
// keys.
// They carry the header reads of KnownType; no upkeep is overridden yet.
#ifndef SYNCER_CORE_TYPES_SECTION_H_
#define SYNCER_CORE_TYPES_SECTION_H_

#include "syncer/core/types/known_type.h"

namespace syncer::types {

class Section : public KnownType<::syncer::Section> {
 public:
  proto::id::Type type() const override { return proto::id::SECTION; }
};

class CellSection : public KnownType<::syncer::Section> {
 public:
  proto::id::Type type() const override { return proto::id::CELL_SECTION; }
};

}  // namespace syncer::types

#endif  // SYNCER_CORE_TYPES_SECTION_H_
