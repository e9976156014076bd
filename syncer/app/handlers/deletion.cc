// Taking folders and threads out of use: archiving a shared folder into the
// signed-in user's archive folder (everybody else cut off from it), deleting a
// folder, and deleting a thread into the user's trash folder.
//
// Deletion is a flag with its dirty mark, never an erase: the deleted object
// stays stored for the upload to tell the server, and its placements are
// deleted with it, out of every folder listing. Nothing here walks a folder
// tree: a folder is deleted or archived with its own placements, memberships
// and invitations, and what lies below it is left for the server, so a tree
// whose folders file each other cannot hold a call. DELETE_FOLDER and
// DELETE_THREAD write in steps, and a later step that fails leaves the earlier
// ones written. Every call holds the store's edit scope from its first read to
// its last write. Ids from the page are checked for their form before anything
// is read (page_ids.h), and the special folders the user's record names are
// checked before they are read: a wrong one is a logged false.
#include <memory>
#include <string>
#include <vector>

#include "folders_common.pb.h"
#include "syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/log_text.h"
#include "syncer/app/handlers/object_factories.h"
#include "syncer/app/handlers/page_ids.h"
#include "syncer/app/metrics.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/random.h"
#include "syncer/core/store/index.h"
#include "syncer/core/store/storage.h"
#include "threads_common.pb.h"

namespace syncer {

namespace {

using SaveList = std::vector<const google::protobuf::Message*>;

// A deleted document thread, its removed placements and its placement in the
// trash share one deletion id, by which the server restores them together.
constexpr size_t kDeletionIdSize = 12;

std::string NewDeletionId() { return GenerateRandomHex().substr(0, kDeletionIdSize); }

}  // namespace

bool Handlers::RemoveObjectFromFolders(const std::string& object_id, Changes* changes, const std::string& deletion_id) {
  std::vector<std::string> ids;
  database_->index()->ListIds("FolderObject/object/" + object_id, &ids);
  std::vector<std::unique_ptr<FolderObject>> placements;
  SaveList objects;
  for (const std::string& id : ids) {
    auto placement = std::make_unique<FolderObject>();
    if (!database_->storage()->Read(id, placement.get(), true)) continue;
    // An empty position takes the placement out of its folder's listing.
    placement->set_position("");
    placement->set_deleted(true);
    if (!deletion_id.empty()) placement->set_deletion_id(deletion_id);
    placement->add_dirty(FolderObject::kPositionFieldNumber);
    placement->add_dirty(FolderObject::kDeletedFieldNumber);
    objects.push_back(placement.get());
    placements.push_back(std::move(placement));
  }
  return database_->storage()->SaveObjects(objects, changes);
}

bool Handlers::FolderDeleteAndArchive(const proto::handlers::FolderDeleteAndArchive_Request& request,
                                      proto::handlers::FolderDeleteAndArchive_Response* response, Changes* changes) {
  static constexpr char kName[] = "FOLDER_DELETE_AND_ARCHIVE";
  if (!CheckPageId(kName, "folder", request.folder_id(), proto::id::FOLDER)) return false;
  Storage::EditScope scope(database_->storage());
  User user;
  if (!database_->storage()->Read(user_id_, &user, false)) return false;
  // Without an archive folder there is nowhere to archive to: the folder
  // would be filed under no folder at all.
  const std::string& archive_id = user.archive_folder_id();
  if (!HasIdForm(archive_id, proto::id::FOLDER)) {
    LOG(ERROR) << kName << " refused: the user's archive folder '" << BytesForLog(archive_id) << "' is no folder id";
    return false;
  }
  // Read as named, not followed: the folder is the one the page names.
  const std::string& folder_id = request.folder_id();
  Folder folder;
  if (!database_->storage()->Read(folder_id, &folder, false) ||
      folder.folder_type() != proto::folders::FolderEnum::SHARED) {
    return false;
  }

  // A placement in the archive that this replica lists may be stale: another
  // device may have moved the folder out of the archive, and the checksum
  // repair not have brought that here yet; kept as the only placement, the
  // folder would end in no folder at all. Archiving is a move into the
  // archive: the folder is filed there under the placement every device
  // files it under (FileMovedObject), made or made live again, at the top,
  // whatever the listing says, and every other placement of it goes, those
  // in the archive too (on the server a deletion of what is deleted already
  // changes nothing), so that the folder ends in the archive once, with the
  // other fields of the placement it had.
  std::vector<std::string> archived;
  ListFolder(archive_id, &archived);

  // Every object changed below is kept here until the one write.
  std::vector<std::shared_ptr<google::protobuf::Message>> kept;
  SaveList objects;
  auto save = [&](std::shared_ptr<google::protobuf::Message> object) {
    objects.push_back(object.get());
    kept.push_back(std::move(object));
  };

  std::vector<std::shared_ptr<FolderObject>> in_archive;
  std::vector<std::shared_ptr<FolderObject>> elsewhere;
  std::vector<std::string> ids;
  database_->index()->ListIds("FolderObject/object/" + folder_id, &ids);
  for (const std::string& id : ids) {
    auto placement = std::make_shared<FolderObject>();
    if (!database_->storage()->Read(id, placement.get(), true)) continue;
    (placement->folder_id() == archive_id ? in_archive : elsewhere).push_back(std::move(placement));
  }
  save(FileMovedObject(archive_id, folder_id, elsewhere.empty() ? nullptr : elsewhere.front().get(),
                       PositionAtEdge(archived, false), &in_archive));
  // The local mark that the folder was archived, not deleted; its parent is
  // the server's to know.
  folder.set_delete_and_archive(true);
  if (folder.parent_id() != archive_id) {
    folder.set_parent_id(archive_id);
    folder.add_dirty(Folder::kParentIdFieldNumber);
  }
  objects.push_back(&folder);

  for (std::vector<std::shared_ptr<FolderObject>>* placements : {&elsewhere, &in_archive}) {
    for (std::shared_ptr<FolderObject>& placement : *placements) {
      placement->set_deleted(true);
      placement->add_dirty(FolderObject::kDeletedFieldNumber);
      save(placement);
    }
  }
  ids.clear();
  database_->index()->ListIds("FolderMember/" + folder_id, &ids);
  for (const std::string& id : ids) {
    auto member = std::make_shared<FolderMember>();
    if (!database_->storage()->Read(id, member.get(), true) || member->user_id() == user_id_) continue;
    member->set_deleted(true);
    member->add_dirty(FolderMember::kDeletedFieldNumber);
    save(member);
  }
  ids.clear();
  database_->index()->ListIds("InvitedFolderMember/" + folder_id, &ids);
  for (const std::string& id : ids) {
    auto invited = std::make_shared<InvitedFolderMember>();
    if (!database_->storage()->Read(id, invited.get(), true)) continue;
    invited->set_level(proto::folders::InvitedFolderMemberEnum::REMOVED);
    invited->add_dirty(InvitedFolderMember::kLevelFieldNumber);
    save(invited);
  }
  return database_->storage()->SaveObjects(objects, changes);
}

bool Handlers::DeleteFolder(const proto::handlers::DeleteFolder_Request& request,
                            proto::handlers::DeleteFolder_Response* response, Changes* changes) {
  if (!CheckPageId("DELETE_FOLDER", "folder", request.folder_id(), proto::id::FOLDER)) return false;
  Storage::EditScope scope(database_->storage());
  Folder folder;
  if (!database_->storage()->Read(request.folder_id(), &folder, true)) return false;
  folder.set_deleted(true);
  folder.add_dirty(Folder::kDeletedFieldNumber);
  metrics_->Record("delete_folder", {{"folder_id", folder.id()}});
  if (!database_->storage()->SaveObject(&folder, changes)) return false;
  // Its placements are listed under the folder as stored.
  return RemoveObjectFromFolders(folder.id(), changes, "");
}

bool Handlers::DeleteThread(const proto::handlers::DeleteThread_Request& request,
                            proto::handlers::DeleteThread_Response* response, Changes* changes) {
  static constexpr char kName[] = "DELETE_THREAD";
  if (!CheckPageId(kName, "thread", request.thread_id(), proto::id::THREAD)) return false;
  Storage::EditScope scope(database_->storage());
  Thread thread;
  if (!database_->storage()->Read(request.thread_id(), &thread, true)) return false;
  // Only a document goes to the trash, to be restored from there.
  const std::string deletion_id = thread.has_document_id() ? NewDeletionId() : "";
  thread.set_deleted(true);
  thread.set_deletion_id(deletion_id);
  thread.add_dirty(Thread::kDeletedFieldNumber);
  metrics_->Record("delete_thread", {{"thread_id", thread.id()}});
  if (!database_->storage()->SaveObject(&thread, changes)) return false;
  if (!RemoveObjectFromFolders(thread.id(), changes, deletion_id)) return false;

  User user;
  const bool user_read = database_->storage()->Read(user_id_, &user, true);
  std::shared_ptr<FolderObject> trashed;
  Folder sidebar;
  SaveList objects;
  if (!deletion_id.empty() && user_read && !user.trash_folder_id().empty()) {
    if (!HasIdForm(user.trash_folder_id(), proto::id::FOLDER) || !CanPlaceInFolder(thread.id())) {
      LOG(ERROR) << kName << " refused: " << BytesForLog(thread.id()) << " cannot be placed in the trash folder '"
                 << BytesForLog(user.trash_folder_id()) << "'";
      return false;
    }
    trashed = CreateFolderObject(user.trash_folder_id(), thread.id(), proto::access::ThreadAccess::OWN);
    trashed->set_deletion_id(deletion_id);
    trashed->set_position(PositionAtEdgeOfFolder(user.trash_folder_id(), false));
    objects.push_back(trashed.get());
  }
  // A channel leaves the sidebar: its folder is written again, unchanged,
  // so that the page builds it anew.
  if (thread.thread_class() == proto::threads::ThreadEnum::CHANNEL && user_read && !user.sidebar_folder_id().empty() &&
      HasIdForm(user.sidebar_folder_id(), proto::id::FOLDER) &&
      database_->storage()->Read(user.sidebar_folder_id(), &sidebar, true)) {
    objects.push_back(&sidebar);
  }
  return database_->storage()->SaveObjects(objects, changes);
}

}  // namespace syncer
