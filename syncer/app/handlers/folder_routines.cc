// Folder routines that several families of handlers share: the folder
// listing, the position of a new placement at either edge of a folder, the
// placement a move files an object under, the workgroup a folder's tree
// belongs to, and the members a folder inherits from its parents.
//
// They only read (the placement of a move is the caller's to write), and
// never trust the stored tree to be one: a chain of
// parents that comes back to a folder it passed, or goes deeper than
// kMaxFolderWalk folders, ends there with one log line, and every id taken
// from a stored object is checked for a folder's form before it is read as
// one.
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
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/order.h"
#include "syncer/core/store/index.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/type.h"

namespace syncer {

namespace {

// Folder trees are a handful of levels deep; a walk past this many folders
// is over corrupt data.
constexpr size_t kMaxFolderWalk = 256;

constexpr char kFolderListing[] = "FolderObject/folder/";
constexpr char kFolderMembers[] = "FolderMember/";

}  // namespace

void Handlers::ListFolder(const std::string& folder_id, std::vector<std::string>* folder_object_ids) {
  folder_object_ids->clear();
  database_->index()->ListIds(kFolderListing + folder_id, folder_object_ids);
}

std::string Handlers::PositionAtEdge(const std::vector<std::string>& folder_object_ids, bool at_end) {
  if (folder_object_ids.empty()) return Order::Generate("", "");
  FolderObject edge;
  if (!database_->storage()->Read(at_end ? folder_object_ids.back() : folder_object_ids.front(), &edge, true)) {
    return Order::Generate("", "");
  }
  // The listing runs from the highest position down: the top is above the
  // first placement, the bottom below the last.
  return at_end ? Order::Generate("", edge.position()) : Order::Generate(edge.position(), "");
}

std::string Handlers::PositionAtEdgeOfFolder(const std::string& folder_id, bool at_end) {
  std::vector<std::string> listing;
  ListFolder(folder_id, &listing);
  return PositionAtEdge(listing, at_end);
}

std::shared_ptr<FolderObject> Handlers::FileMovedObject(const std::string& folder_id, const std::string& object_id,
                                                        const FolderObject* moved, const std::string& position,
                                                        std::vector<std::shared_ptr<FolderObject>>* listed,
                                                        bool* made) {
  const std::string id = MovePlacementId(folder_id, object_id);
  std::shared_ptr<FolderObject> filed;
  // Listed here: made by this device or another (the server's copy keeps the
  // temporary id it was made under). Until the reply to its upload, a copy
  // that made it holds it twice, under the temporary id and, when another
  // device's came in an update, under the server id: both are the one
  // placement, and neither is taken out.
  for (auto it = listed->begin(); it != listed->end();) {
    if ((*it)->id() != id && (*it)->temp_id() != id) {
      ++it;
      continue;
    }
    if (!filed) filed = *it;
    it = listed->erase(it);
  }
  const bool was_listed = filed != nullptr;
  if (!filed) {
    // Made here before and deleted since, under the id or, once the server
    // named it, under its server id.
    auto stored = std::make_shared<FolderObject>();
    if (database_->storage()->Read(id, stored.get(), true) && stored->folder_id() == folder_id &&
        stored->object_id() == object_id) {
      filed = std::move(stored);
    }
  }
  // The fields the object had in the folder, else the ones it moves with.
  const FolderObject* kept = was_listed ? nullptr : !listed->empty() ? listed->front().get() : moved;
  if (filed) {
    // Live here or not, the server may hold it deleted (another device's
    // move out of the folder that this copy has not had yet): the move's
    // intent goes out whole.
    filed->set_deleted(false);
    filed->add_dirty(FolderObject::kDeletedFieldNumber);
    filed->set_position(position);
    filed->add_dirty(FolderObject::kPositionFieldNumber);
    if (kept) KeepPlacementFields(*kept, filed.get(), true);
    if (made) *made = false;
    return filed;
  }
  filed = CreateFolderObject(folder_id, object_id, proto::access::ThreadAccess::OWN);
  filed->set_id(id);
  filed->set_position(position);
  if (kept) KeepPlacementFields(*kept, filed.get(), false);
  if (made) *made = true;
  return filed;
}

std::string Handlers::StoredId(const std::string& id, proto::id::Type type) {
  if (!HasIdForm(id, type)) return id;
  const Type& stored_type = Type::Of(type);
  const std::unique_ptr<google::protobuf::Message> object = stored_type.New();
  if (!object || !database_->storage()->Read(id, object.get(), true)) return id;
  std::string stored_id = stored_type.id(*object);
  return HasIdForm(stored_id, type) ? stored_id : id;
}

bool Handlers::GetFolderWorkgroups(const Folder& folder, std::vector<std::shared_ptr<Workgroup>>* workgroups) {
  const std::string& path = folder.full_path();
  const std::string root_id = path.substr(0, path.find(','));
  Folder root;
  if (!HasIdForm(root_id, proto::id::FOLDER) || !database_->storage()->Read(root_id, &root, true)) return false;
  if (root.workgroup_id().empty()) return true;
  auto workgroup = std::make_shared<Workgroup>();
  if (!HasIdForm(root.workgroup_id(), proto::id::WORKGROUP) ||
      !database_->storage()->Read(root.workgroup_id(), workgroup.get(), true)) {
    return false;
  }
  workgroups->push_back(std::move(workgroup));
  return true;
}

void Handlers::CollectFolderMemberUserIds(const std::string& folder_id, std::set<std::string>* user_ids) {
  std::set<std::string> walked;
  std::string current = folder_id;
  while (!current.empty()) {
    if (!walked.insert(current).second) {
      LOG(ERROR) << "Folder parents of " << BytesForLog(folder_id) << " come back to " << BytesForLog(current)
                 << "; members collected so far";
      return;
    }
    if (walked.size() > kMaxFolderWalk) {
      LOG(ERROR) << "Folder parents of " << BytesForLog(folder_id) << " go deeper than " << kMaxFolderWalk
                 << " folders; members collected so far";
      return;
    }
    std::vector<std::string> member_ids;
    database_->index()->ListIds(kFolderMembers + current, &member_ids);
    for (const std::string& member_id : member_ids) {
      FolderMember member;
      if (database_->storage()->Read(member_id, &member, true)) user_ids->insert(member.user_id());
    }
    Folder folder;
    if (!HasIdForm(current, proto::id::FOLDER) || !database_->storage()->Read(current, &folder, true)) return;
    if (folder.parent_id().empty() || folder.inherit_mode() != proto::folders::FolderEnum::INHERIT) return;
    current = folder.parent_id();
  }
}

}  // namespace syncer
