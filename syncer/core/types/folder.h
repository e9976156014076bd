// Behaviour objects of folders and folder objects.
//
// A folder's writes keep the shared root folders and the standard folders,
// each by affinity, and the folder's autocomplete entry; when the server names
// a new folder's id, its entries', members' and workgroups' lists and its
// unsaved children follow. A folder object (an entry of a folder) keeps its
// folder's list, by position, and the list of the folders holding its object.
#ifndef SYNCER_CORE_TYPES_FOLDER_H_
#define SYNCER_CORE_TYPES_FOLDER_H_

#include <string>

#include <leveldb/write_batch.h>

#include "syncer/core/types/known_type.h"

namespace syncer::types {

class Folder : public KnownType<::syncer::Folder> {
 public:
  proto::id::Type type() const override { return proto::id::FOLDER; }

  void UpdateIndexes(leveldb::WriteBatch* batch, Storage* storage, Index* index, const std::string& user_id,
                     const google::protobuf::Message& message, bool remove, Changes* changes) const override;
  void ReplaceTempId(leveldb::WriteBatch* batch, Storage* storage, const google::protobuf::Message& message,
                     const std::string& temp_id, const std::string& id, Changes* changes) const override
      REQUIRES(storage->mutex());
  void UpdateLocalIndexes(const google::protobuf::Message& message, Storage* storage, LocalIndexes* local_indexes,
                          Changes* changes) const override;
  // The checksum records, then the root's safe-to-open marker when the server
  // asked for it.
  void UpdateChecksum(leveldb::WriteBatch* batch, const google::protobuf::Message& message, Checksum* checksum,
                      Source_Type source) const override;
};

class FolderObject : public KnownType<::syncer::FolderObject> {
 public:
  proto::id::Type type() const override { return proto::id::FOLDER_OBJECT; }

  void UpdateIndexes(leveldb::WriteBatch* batch, Storage* storage, Index* index, const std::string& user_id,
                     const google::protobuf::Message& message, bool remove, Changes* changes) const override;
  void ListNames(const google::protobuf::Message& message, Changes* changes) const override;
};

}  // namespace syncer::types

#endif  // SYNCER_CORE_TYPES_FOLDER_H_
