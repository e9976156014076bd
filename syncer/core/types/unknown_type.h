// syncer::types::UnknownType: the behaviour object of a type number without a
// class of its own, and of -1 for a message whose id is too short to carry a
// type. Every operation is the base behaviour: the header is read through
// reflection, New gives null and no upkeep happens.
#ifndef SYNCER_CORE_TYPES_UNKNOWN_TYPE_H_
#define SYNCER_CORE_TYPES_UNKNOWN_TYPE_H_

#include <cstdint>

#include "syncer/core/store/type.h"

namespace syncer::types {

class UnknownType : public Type {
 public:
  explicit UnknownType(int32_t number) : number_(number) {}

  proto::id::Type type() const override { return static_cast<proto::id::Type>(number_); }

 private:
  const int32_t number_;
};

}  // namespace syncer::types

#endif  // SYNCER_CORE_TYPES_UNKNOWN_TYPE_H_
