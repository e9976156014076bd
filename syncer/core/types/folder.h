// Behaviour objects of folders and folder objects.
// They carry the header reads of KnownType; no upkeep is overridden yet.
#ifndef SYNCER_CORE_TYPES_FOLDER_H_
#define SYNCER_CORE_TYPES_FOLDER_H_

#include "syncer/core/types/known_type.h"

namespace syncer::types {

class Folder : public KnownType<::syncer::Folder> {
 public:
  proto::id::Type type() const override { return proto::id::FOLDER; }
};

class FolderObject : public KnownType<::syncer::FolderObject> {
 public:
  proto::id::Type type() const override { return proto::id::FOLDER_OBJECT; }
};

}  // namespace syncer::types

#endif  // SYNCER_CORE_TYPES_FOLDER_H_
