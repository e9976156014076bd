// Behaviour objects of the message type.
//
// A write of a message keeps four kinds of list: the messages of a thread by
// creation time, those of them with references, the messages attached to one
// target (a message or a section) through their annotation, and the reply
// chains of a thread, newest reply first. The lists keyed by a thread or a
// section move with their parent when it gets its server id.
#ifndef SYNCER_CORE_TYPES_MESSAGE_H_
#define SYNCER_CORE_TYPES_MESSAGE_H_

#include <string>

#include <leveldb/write_batch.h>

#include "syncer/core/types/known_type.h"

namespace syncer::types {

class Message : public KnownType<::syncer::Message> {
 public:
  proto::id::Type type() const override { return proto::id::MESSAGE; }

  void UpdateIndexes(leveldb::WriteBatch* batch, Storage* storage, Index* index, const std::string& user_id,
                     const google::protobuf::Message& message, bool remove, Changes* changes) const override;
  void ListNames(const google::protobuf::Message& message, Changes* changes) const override;
};

}  // namespace syncer::types

#endif  // SYNCER_CORE_TYPES_MESSAGE_H_
