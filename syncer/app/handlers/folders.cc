// Folders and what is placed in them: a child folder, a top-level shared
// folder, a collection in the starred folder, and a placement moved to another
// folder, given a new position or taken out of its folder.
//
// All of it is local: new objects get temporary ids and the dirty mark 1,
// changed fields their own marks, and each call writes once, at its end, so
// that a call that fails writes nothing. Each holds the store's edit scope from
// its first read to its write, so that an edit landing in between is not lost
// and two placements made at one edge at once get two keys. A placement made at
// the top or the bottom of a folder takes its position from PositionAtEdge,
// that is from syncer::Order; a position the page sends is stored as sent. Ids
// from the page are checked for their form before anything is read
// (page_ids.h), a folder the page names by a temporary id the server has
// replaced since is filed under its server id, and the object of a stored
// placement is checked before a new placement is made of it: a wrong one is a
// logged false.
//
// This family must never file a folder below itself. A move of a folder into
// its own subtree is refused; the walk up the target's parents that decides it
// ends at a folder it has seen before, logged once, so that a stored tree whose
// parents loop cannot hold it.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "access.pb.h"
#include "folders_common.pb.h"
#include "syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/log_text.h"
#include "syncer/app/handlers/object_factories.h"
#include "syncer/app/handlers/page_ids.h"
#include "syncer/app/metrics.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace {

using FolderEnum = proto::folders::FolderEnum;
using SaveList = std::vector<const google::protobuf::Message*>;

// Folder trees are a handful of levels deep; a walk past this many folders
// is over corrupt data.
constexpr size_t kMaxParentWalk = 256;

void RecordCreateFolder(Metrics* metrics, const Folder& folder) {
  metrics->Record("create_folder", {{"folder_id", folder.id()},
                                    {"folder_type", std::to_string(folder.folder_type())},
                                    {"folder_class", std::to_string(folder.folder_class())}});
}

// A new folder of the signed-in user, stamped now (two readings of the
// clock, the update first).
void MakeFolder(const std::string& creator_id, Folder* folder) {
  folder->set_id(ID::NewTempId(proto::id::FOLDER));
  folder->add_dirty(1);
  folder->set_creator_id(creator_id);
  folder->set_updated_usec(timestamp());
  folder->set_created_usec(timestamp());
}

// Whether the folder stored under `folder_id` is the folder `moved_id` or
// lies below it, by the stored parents. A parent that cannot be read ends the
// walk: the target is not below. So does a parent the walk has seen before,
// or a chain past kMaxParentWalk folders, with a log line: the tree is
// corrupt there, and the moved folder is not on the part of it walked.
bool IsAtOrBelow(Storage* storage, const std::string& folder_id, const std::string& moved_id) {
  std::set<std::string> walked;
  std::string current = folder_id;
  while (!current.empty()) {
    if (current == moved_id) return true;
    if (!walked.insert(current).second) {
      LOG(ERROR) << "Folder parents of " << BytesForLog(folder_id) << " come back to " << BytesForLog(current)
                 << "; not walked further";
      return false;
    }
    if (walked.size() > kMaxParentWalk) {
      LOG(ERROR) << "Folder parents of " << BytesForLog(folder_id) << " go deeper than " << kMaxParentWalk
                 << " folders; not walked further";
      return false;
    }
    Folder folder;
    if (!HasIdForm(current, proto::id::FOLDER) || !storage->Read(current, &folder, true)) return false;
    if (folder.id() == moved_id) return true;
    current = folder.parent_id();
  }
  return false;
}

}  // namespace

bool Handlers::CreateChildFolder(const proto::handlers::CreateChildFolder_Request& request,
                                 proto::handlers::CreateChildFolder_Response* response, Changes* changes) {
  if (!CheckPageId("CREATE_CHILD_FOLDER", "parent folder", request.parent_id(), proto::id::FOLDER)) return false;
  Storage::EditScope scope(database_->storage());
  Folder parent;
  if (!database_->storage()->Read(request.parent_id(), &parent, true)) return false;

  Folder folder;
  MakeFolder(user_id_, &folder);
  if (request.has_color()) folder.set_color(request.color());
  if (request.has_title()) folder.set_title(request.title());
  folder.set_folder_class(FolderEnum::STANDARD);
  folder.set_parent_id(parent.id());
  // The path the server gives a child, so that documents and members can go
  // into it before the server has answered: the root lookups read the path's
  // first element. The server's answer brings its own path, which replaces
  // this one. A parent without a path stands for its own root.
  folder.set_full_path((parent.full_path().empty() ? parent.id() : parent.full_path()) + "," + folder.id());
  // Only a plain shared folder shares what is made in it.
  const bool shared = parent.folder_class() == FolderEnum::STANDARD && parent.folder_type() == FolderEnum::SHARED;
  folder.set_folder_type(shared ? FolderEnum::SHARED : FolderEnum::PRIVATE);

  std::shared_ptr<FolderObject> placement =
      CreateFolderObject(parent.id(), folder.id(), proto::access::ThreadAccess::OWN);
  placement->set_position(PositionAtEdgeOfFolder(parent.id(), request.append_to_folder()));
  response->set_folder_id(folder.id());
  RecordCreateFolder(metrics_, folder);
  return database_->storage()->SaveObjects({&folder, placement.get()}, changes);
}

bool Handlers::CreateSharedFolder(const proto::handlers::CreateSharedFolder_Request& request,
                                  proto::handlers::CreateSharedFolder_Response* response, Changes* changes) {
  Storage::EditScope scope(database_->storage());
  User user;
  if (!database_->storage()->Read(user_id_, &user, false)) return false;

  // A root of its own: no parent, no placement, no member yet.
  Folder folder;
  MakeFolder(user_id_, &folder);
  if (request.has_title()) folder.set_title(request.title());
  if (request.has_color()) folder.set_color(request.color());
  folder.set_folder_class(FolderEnum::STANDARD);
  folder.set_folder_type(FolderEnum::SHARED);
  folder.set_full_path(folder.id());
  response->set_folder_id(folder.id());
  RecordCreateFolder(metrics_, folder);
  return database_->storage()->SaveObject(&folder, changes);
}

bool Handlers::CreateCollection(const proto::handlers::CreateCollection_Request& request,
                                proto::handlers::CreateCollection_Response* response, Changes* changes) {
  static constexpr char kName[] = "CREATE_COLLECTION";
  if (!CheckPageId(kName, "parent folder", request.parent_id(), proto::id::FOLDER)) return false;
  for (const std::string& id : request.folder_object_ids()) {
    if (!CheckPageId(kName, "placement", id, proto::id::FOLDER_OBJECT)) return false;
  }
  for (const std::string& id : request.object_ids()) {
    if (!(HasIdForm(id, proto::id::THREAD) || HasIdForm(id, proto::id::FOLDER) || HasIdForm(id, proto::id::CONTACT))) {
      LOG(ERROR) << kName << " refused: '" << BytesForLog(id) << "' is no thread, folder or contact id";
      return false;
    }
  }
  Storage::EditScope scope(database_->storage());
  User user;
  if (!database_->storage()->Read(user_id_, &user, false)) return false;

  // The placements moved into the collection: all of them, or nothing.
  std::vector<std::shared_ptr<FolderObject>> moved;
  for (const std::string& id : request.folder_object_ids()) {
    auto placement = std::make_shared<FolderObject>();
    if (!database_->storage()->Read(id, placement.get(), true)) return false;
    if (!CanPlaceInFolder(placement->object_id())) {
      LOG(ERROR) << kName << " refused: placement " << BytesForLog(id) << " holds "
                 << BytesForLog(placement->object_id()) << ", which no folder can hold";
      return false;
    }
    moved.push_back(std::move(placement));
  }
  Folder parent;
  if (!database_->storage()->Read(request.parent_id(), &parent, true) || parent.folder_class() != FolderEnum::STARRED) {
    return false;
  }

  Folder collection;
  MakeFolder(user_id_, &collection);
  collection.set_parent_id(parent.id());
  if (request.has_title()) collection.set_title(request.title());
  collection.set_folder_class(FolderEnum::COLLECTION);
  collection.set_folder_type(parent.folder_type());
  // A root of its own, unlike a child folder: what a collection holds comes
  // from any folder tree, and the starred folder it hangs from is the user's.
  collection.set_full_path(collection.id());

  std::vector<std::shared_ptr<FolderObject>> made;
  made.push_back(CreateFolderObject(parent.id(), collection.id(), proto::access::ThreadAccess::OWN));
  if (request.has_position()) made.back()->set_position(request.position());
  SaveList objects = {&collection, made.back().get()};
  for (const std::shared_ptr<FolderObject>& placement : moved) {
    placement->set_deleted(true);
    placement->add_dirty(FolderObject::kDeletedFieldNumber);
    objects.push_back(placement.get());
    made.push_back(CreateFolderObject(collection.id(), placement->object_id(), proto::access::ThreadAccess::OWN));
    objects.push_back(made.back().get());
  }
  for (const std::string& id : request.object_ids()) {
    made.push_back(CreateFolderObject(collection.id(), id, proto::access::ThreadAccess::OWN));
    objects.push_back(made.back().get());
  }
  response->set_folder_id(collection.id());
  return database_->storage()->SaveObjects(objects, changes);
}

bool Handlers::MoveFolderObject(const proto::handlers::MoveFolderObject_Request& request,
                                proto::handlers::MoveFolderObject_Response* response, Changes* changes) {
  static constexpr char kName[] = "MOVE_FOLDER_OBJECT";
  if (!CheckPageId(kName, "placement", request.folder_object_id(), proto::id::FOLDER_OBJECT) ||
      !CheckPageId(kName, "target folder", request.new_folder_id(), proto::id::FOLDER)) {
    return false;
  }
  Storage::EditScope scope(database_->storage());
  FolderObject placement;
  if (!database_->storage()->Read(request.folder_object_id(), &placement, true)) return false;
  // The target as stored, when it is: a temporary id the server has replaced
  // since would file the placement under an id that nothing lists again.
  Folder target;
  const std::string target_id =
      database_->storage()->Read(request.new_folder_id(), &target, true) ? target.id() : request.new_folder_id();
  if (request.new_folder_id() == placement.folder_id() || target_id == placement.folder_id()) return true;
  if (request.new_folder_id() == placement.object_id()) return false;

  // A folder moved, with the parent it may follow the move with; never into
  // itself or below itself.
  const bool moves_folder = placement.object_type() == proto::folders::FolderObjectEnum::FOLDER;
  Folder folder;
  if (moves_folder) {
    if (!HasIdForm(placement.object_id(), proto::id::FOLDER) ||
        !database_->storage()->Read(placement.object_id(), &folder, true)) {
      return false;
    }
    if (IsAtOrBelow(database_->storage(), target_id, folder.id())) {
      LOG(ERROR) << kName << " refused: " << BytesForLog(target_id) << " is the moved folder "
                 << BytesForLog(folder.id()) << " or lies below it";
      return false;
    }
  }
  User user;
  if (!database_->storage()->Read(user_id_, &user, false)) return false;

  if (!CanPlaceInFolder(placement.object_id())) {
    LOG(ERROR) << kName << " refused: placement " << BytesForLog(placement.id()) << " holds "
               << BytesForLog(placement.object_id()) << ", which no folder can hold";
    return false;
  }
  const std::string old_folder_id = placement.folder_id();
  placement.set_deleted(true);
  placement.add_dirty(FolderObject::kDeletedFieldNumber);
  SaveList objects = {&placement};

  // The object ends in the target once, under the placement every device
  // files it under there (FileMovedObject), whatever this copy lists: two
  // devices that make the same move before either has the other's make the
  // same placement. Any other placement of the object that the target lists
  // is taken out, all of them: a stale copy (the checksum repair brings one
  // root at a time) may list one that the server holds deleted, so none of
  // them can stand for the move; on the server a deletion of what is deleted
  // already changes nothing. The placement keeps the other fields (link data,
  // visibility, created time, access level) of the one the target listed,
  // else of the moved one.
  std::vector<std::string> listing;
  ListFolder(target_id, &listing);
  std::vector<std::shared_ptr<FolderObject>> listed;
  for (const std::string& id : listing) {
    auto held = std::make_shared<FolderObject>();
    if (database_->storage()->Read(id, held.get(), false) && held->object_id() == placement.object_id()) {
      listed.push_back(std::move(held));
    }
  }
  const std::string position =
      request.has_position() ? request.position() : PositionAtEdge(listing, request.append_to_folder());
  const std::shared_ptr<FolderObject> moved =
      FileMovedObject(target_id, placement.object_id(), &placement, position, &listed);
  for (const std::shared_ptr<FolderObject>& other : listed) {
    other->set_deleted(true);
    other->add_dirty(FolderObject::kDeletedFieldNumber);
    objects.push_back(other.get());
  }
  objects.push_back(moved.get());

  // A folder follows its placement out of its parent, and out of the
  // personal folder when it hung from the desktop folder.
  if (moves_folder && (folder.parent_id() == old_folder_id || (folder.parent_id() == user.desktop_folder_id() &&
                                                               old_folder_id == user.personal_folder_id()))) {
    folder.set_parent_id(target_id);
    folder.add_dirty(Folder::kParentIdFieldNumber);
    objects.push_back(&folder);
  }
  return database_->storage()->SaveObjects(objects, changes);
}

bool Handlers::UpdateFolderObject(const proto::handlers::UpdateFolderObject_Request& request,
                                  proto::handlers::UpdateFolderObject_Response* response, Changes* changes) {
  if (!CheckPageId("UPDATE_FOLDER_OBJECT", "placement", request.folder_object_id(), proto::id::FOLDER_OBJECT)) {
    return false;
  }
  Storage::EditScope scope(database_->storage());
  FolderObject placement;
  if (!database_->storage()->Read(request.folder_object_id(), &placement, true)) return false;
  if (request.has_position()) {
    placement.set_position(request.position());
    placement.add_dirty(FolderObject::kPositionFieldNumber);
  }
  return database_->storage()->SaveObject(&placement, changes);
}

bool Handlers::DeleteFolderObject(const proto::handlers::DeleteFolderObject_Request& request,
                                  proto::handlers::DeleteFolderObject_Response* response, Changes* changes) {
  if (!CheckPageId("DELETE_FOLDER_OBJECT", "placement", request.folder_object_id(), proto::id::FOLDER_OBJECT)) {
    return false;
  }
  Storage::EditScope scope(database_->storage());
  FolderObject placement;
  if (!database_->storage()->Read(request.folder_object_id(), &placement, true)) return false;
  Folder folder;
  if (!HasIdForm(placement.folder_id(), proto::id::FOLDER) ||
      !database_->storage()->Read(placement.folder_id(), &folder, true)) {
    return false;
  }
  // The user's own folders give up what they hold; the generated and
  // special ones (sidebar, starred, trash, shortcuts) do not.
  switch (folder.folder_class()) {
    case FolderEnum::STANDARD:
    case FolderEnum::DESKTOP:
    case FolderEnum::ARCHIVE:
    case FolderEnum::PERSONAL:
    case FolderEnum::COLLECTION:
      break;
    default:
      return false;
  }
  placement.set_position("");
  placement.set_deleted(true);
  placement.add_dirty(FolderObject::kPositionFieldNumber);
  placement.add_dirty(FolderObject::kDeletedFieldNumber);
  return database_->storage()->SaveObject(&placement, changes);
}

}  // namespace syncer
