#include "syncer/core/types/folder.h"

#include "syncer/core/runtime/order.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/checksum.h"
#include "syncer/core/store/index.h"
#include "syncer/core/store/local_indexes.h"
#include "syncer/core/store/storage.h"

namespace syncer::types {

namespace {

using PbMessage = google::protobuf::Message;

}  // namespace

void Folder::UpdateIndexes(leveldb::WriteBatch* batch, Storage*, Index*, const std::string&, const PbMessage& message,
                           bool remove, Changes* changes) const {
  const ::syncer::Folder* folder = As(message);
  if (!folder) return;
  // A deleted folder stays listed until it becomes inaccessible or changes
  // class: the server says which.
  const bool out = remove || folder->inaccessible();
  WriteIndexEntryDouble(batch, changes, "Folder/standard/shared", folder->id(), folder->affinity(),
                        out || !folder->is_root_shared_folder());
  WriteIndexEntryDouble(batch, changes, "Folder/affinity", folder->id(), folder->affinity(),
                        out || folder->folder_class() != proto::folders::FolderEnum::STANDARD);
}

void Folder::ReplaceTempId(leveldb::WriteBatch* batch, Storage* storage, const PbMessage&, const std::string& temp_id,
                           const std::string& id, Changes* changes) const {
  // A folder sits in other folders too: the list of the folders holding it
  // is keyed by its id as an object.
  Index(storage->db())
      .MoveEntries(batch, temp_id, id,
                   {"FolderObject/folder", "FolderMember", "InvitedFolderMember", "Workgroup", "FolderObject/object"},
                   changes);
  // A folder made here below one made here names it in its path too, at any
  // depth: the path's first element is the root that documents and members
  // made in it are looked up by.
  storage->ReplaceTempIdInDirtyChildren(
      batch, temp_id, id,
      {proto::id::FOLDER, proto::id::FOLDER_MEMBER, proto::id::FOLDER_OBJECT, proto::id::INVITED_FOLDER_MEMBER},
      {"folder_id", "root_id", "object_id", "parent_id"}, {"full_path"});
}

void Folder::UpdateLocalIndexes(const PbMessage& message, Storage*, LocalIndexes* local_indexes, Changes*) const {
  // Deleted and inaccessible folders too: the index hides them.
  if (const ::syncer::Folder* folder = As(message)) local_indexes->autocomplete()->AddFolder(*folder);
}

void Folder::UpdateChecksum(leveldb::WriteBatch* batch, const PbMessage& message, Checksum* checksum,
                            Source_Type source) const {
  Type::UpdateChecksum(batch, message, checksum, source);
  const ::syncer::Folder* folder = As(message);
  if (checksum && folder && folder->force_root_id_safe_to_open()) {
    checksum->MarkRootIdSafeToOpen(folder->id(), batch);
  }
}

void FolderObject::UpdateIndexes(leveldb::WriteBatch* batch, Storage*, Index*, const std::string&,
                                 const PbMessage& message, bool remove, Changes* changes) const {
  const ::syncer::FolderObject* entry = As(message);
  if (!entry) return;
  const bool out = remove || entry->deleted();
  // Inverted, so that a folder lists its entries from the last position down.
  WriteIndexEntry(batch, changes, "FolderObject/folder/" + entry->folder_id(), entry->id(),
                  Order::Invert(entry->position()), out || entry->position().empty());
  WriteIndexEntry(batch, changes, "FolderObject/object/" + entry->object_id(), entry->id(), entry->id(), out);
}

void FolderObject::ListNames(const PbMessage& message, Changes* changes) const {
  const ::syncer::FolderObject* entry = As(message);
  if (!entry || !changes) return;
  changes->AddIndexId("FolderObject/folder/" + entry->folder_id(), entry->id(), true);
  changes->AddIndexId("FolderObject/object/" + entry->object_id(), entry->id(), true);
}

}  // namespace syncer::types
