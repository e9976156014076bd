// Behaviour objects of the thread type.
// They carry the header reads of KnownType; no upkeep is overridden yet.
#ifndef SYNCER_CORE_TYPES_THREAD_H_
#define SYNCER_CORE_TYPES_THREAD_H_

#include "syncer/core/types/known_type.h"

namespace syncer::types {

class Thread : public KnownType<::syncer::Thread> {
 public:
  proto::id::Type type() const override { return proto::id::THREAD; }
};

}  // namespace syncer::types

#endif  // SYNCER_CORE_TYPES_THREAD_H_
