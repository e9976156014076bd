// Behaviour objects of the message type.
// They carry the header reads of KnownType; no upkeep is overridden yet.
#ifndef SYNCER_CORE_TYPES_MESSAGE_H_
#define SYNCER_CORE_TYPES_MESSAGE_H_

#include "syncer/core/types/known_type.h"

namespace syncer::types {

class Message : public KnownType<::syncer::Message> {
 public:
  proto::id::Type type() const override { return proto::id::MESSAGE; }
};

}  // namespace syncer::types

#endif  // SYNCER_CORE_TYPES_MESSAGE_H_
