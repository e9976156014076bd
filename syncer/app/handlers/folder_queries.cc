// Folder queries: which folders an object may be moved into and in which
// order to offer them, how many threads a folder holds with all its
// subfolders, and which folders lie under a root folder, from local data.
//
// They only read: they write nothing, leave the change record empty and never
// reach the server. They must never loop on a folder tree that the store holds
// in a corrupt shape (a folder placed inside itself or inside one of its own
// subfolders): the count visits each folder once, and the other two do not
// walk the tree at all.
#include <algorithm>
#include <deque>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "autocomplete.pb.h"
#include "folders_common.pb.h"
#include "syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/page_ids.h"
#include "syncer/core/autocomplete/autocomplete.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace {

using proto::folders::FolderEnum;

// The autocomplete index's kind bit of folders.
constexpr int kFolderEntries = proto::autocomplete::FOLDER;
// What lifts the personal and trash folders above every standard one.
constexpr double kSpecialFolderBonus = 100000;

// Whether the comma-separated path `path` holds `inner`, itself such a path,
// as a run of whole elements: a folder's path holds the path of each folder
// it lies in, and its own.
bool PathHolds(const std::string& path, const std::string& inner) {
  return ("," + path + ",").find("," + inner + ",") != std::string::npos;
}

bool IsWorkgroupFolder(const Folder& folder) {
  return !folder.workgroup_id().empty() || folder.direct_workgroup_ids_size() > 0;
}

}  // namespace

bool Handlers::GetMoveTargetFolders(const proto::handlers::GetMoveTargetFolders_Request& request,
                                    proto::handlers::GetMoveTargetFolders_Response* response, Changes* changes) {
  // Moving a folder: only a standard folder moves, and never into itself, a
  // folder below it or the folder it is already in.
  const std::string& object_id = request.object_id();
  Folder moved;
  const bool moving_folder = !object_id.empty() && ID::Type(object_id) == proto::id::FOLDER;
  if (moving_folder) {
    if (!database_->storage()->Read(object_id, &moved, true)) return false;
    if (moved.folder_class() != FolderEnum::STANDARD) return true;
  }
  // A folder without a path is still its own.
  const std::string moved_path = moved.full_path().empty() ? moved.id() : moved.full_path();
  const bool moved_in_workgroup = moving_folder && IsWorkgroupFolder(moved);

  // Every folder the search offers for an empty query, hidden ones (gone,
  // inaccessible) left out. Their order does not matter: the answer is
  // sorted on score and id. They come unscored, as the search's own scores
  // are not used.
  std::vector<std::string> candidates;
  database_->autocomplete()->ListVisibleEntryIds(kFolderEntries, &candidates);

  // A folder made here keeps its entry under its temporary id once the
  // server has answered: read through it, it is the server's copy, which is
  // offered under the server id, once (below).
  const std::string current = StoredId(request.current_folder_id(), proto::id::FOLDER);
  std::vector<std::pair<double, std::string>> kept;
  for (const std::string& candidate : candidates) {
    if (candidate == request.current_folder_id()) continue;
    Folder folder;
    if (!database_->LoadObject(candidate, &folder, true) || folder.inaccessible()) continue;
    const std::string& id = folder.id().empty() ? candidate : folder.id();
    if (id == current) continue;
    if (moving_folder) {
      if (PathHolds(folder.full_path(), moved_path)) continue;
      if (moved.parent_id() == id) continue;
      if (moved_in_workgroup && folder.folder_type() != FolderEnum::PRIVATE) continue;
    }
    double score = static_cast<double>(folder.updated_usec()) / 1e16 + folder.affinity();
    switch (folder.folder_class()) {
      case FolderEnum::STANDARD:
        break;
      case FolderEnum::PERSONAL:
      case FolderEnum::TRASH:
        score += kSpecialFolderBonus;
        break;
      default:
        continue;
    }
    if (score > 0) kept.emplace_back(score, id);
  }

  // Best first; of equal scores, the greater id. One folder reached twice
  // has one score, so its two places are neighbours.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second > b.second;
  });
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  for (auto& [score, id] : kept) response->add_folder_ids(std::move(id));
  return true;
}

bool Handlers::FolderContainedThreadCount(const proto::handlers::FolderContainedThreadCount_Request& request,
                                          proto::handlers::FolderContainedThreadCount_Response* response,
                                          Changes* changes) {
  // Breadth first from the folder, into every subfolder whose parent is the
  // folder it is placed in. A folder met again (placed twice, or inside its
  // own subtree in corrupt data) is not entered again: its threads count once.
  const std::string start_id = StoredId(request.folder_id(), proto::id::FOLDER);
  std::deque<std::string> queue = {start_id};
  std::unordered_set<std::string> entered = {start_id};
  int count = 0;
  std::vector<std::string> placements;
  while (!queue.empty()) {
    const std::string folder_id = std::move(queue.front());
    queue.pop_front();
    placements.clear();
    database_->ListIndexIds("FolderObject/folder/" + folder_id, &placements);
    for (const std::string& placement_id : placements) {
      FolderObject placement;
      if (!database_->storage()->Read(placement_id, &placement, false)) continue;
      if (placement.deleted() || placement.position().empty()) continue;
      switch (placement.object_type()) {
        case proto::folders::FolderObjectEnum::THREAD:
          ++count;
          break;
        case proto::folders::FolderObjectEnum::FOLDER: {
          Folder subfolder;
          if (!database_->storage()->Read(placement.object_id(), &subfolder, false)) break;
          if (subfolder.parent_id() != folder_id) break;
          if (entered.insert(placement.object_id()).second) queue.push_back(placement.object_id());
          break;
        }
        default:
          break;
      }
    }
  }
  response->set_thread_count(count);
  return true;
}

bool Handlers::GetFolderIdsByRootFolderId(const proto::handlers::GetFolderIdsByRootFolderId_Request& request,
                                          proto::handlers::GetFolderIdsByRootFolderId_Response* response,
                                          Changes* changes) {
  // The index files every visible folder under the first element of its
  // path, and hands them over in id order.
  std::vector<std::string> ids;
  database_->autocomplete()->GetFolderIdsForPathRoot(StoredId(request.root_folder_id(), proto::id::FOLDER), &ids);
  for (std::string& id : ids) response->add_folder_ids(std::move(id));
  return true;
}

}  // namespace syncer
