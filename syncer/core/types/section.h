// Behaviour objects of sections and of cell sections, which share the
// section message. Cell sections live inside cell chunks, never under object
// keys.
//
// A section belongs to its thread: that is its root, whatever its root_id
// says. Its writes keep two lists ordered by position path, the sections of
// its document and the children of each of its parents; when the server
// names a new section's id, the children's lists and the references of
// unsaved sections and comments follow.
#ifndef SYNCER_CORE_TYPES_SECTION_H_
#define SYNCER_CORE_TYPES_SECTION_H_

#include <string>

#include <leveldb/write_batch.h>

#include "syncer/core/types/known_type.h"

namespace syncer::types {

class Section : public KnownType<::syncer::Section> {
 public:
  proto::id::Type type() const override { return proto::id::SECTION; }

  // The section's thread id.
  std::string root_id(const google::protobuf::Message& message) const override;
  // 0 for a section without content of its own (an antimatter section).
  uint64_t part_checksum(const google::protobuf::Message& message) const override;
  void UpdateIndexes(leveldb::WriteBatch* batch, Storage* storage, Index* index, const std::string& user_id,
                     const google::protobuf::Message& message, bool remove, Changes* changes) const override;
  void ReplaceTempId(leveldb::WriteBatch* batch, Storage* storage, const google::protobuf::Message& message,
                     const std::string& temp_id, const std::string& id, Changes* changes) const override
      REQUIRES(storage->mutex());
  void ListNames(const google::protobuf::Message& message, Changes* changes) const override;

  // Sections under one id, in one document at one position path, with the
  // same parents in the same order.
  bool ListedAlike(const google::protobuf::Message& written, const google::protobuf::Message& replaced) const override;
};

class CellSection : public KnownType<::syncer::Section> {
 public:
  proto::id::Type type() const override { return proto::id::CELL_SECTION; }

  // Cells are grouped by their row's chunk, not by a root: this warns and
  // answers empty.
  std::string root_id(const google::protobuf::Message& message) const override;
};

}  // namespace syncer::types

#endif  // SYNCER_CORE_TYPES_SECTION_H_
