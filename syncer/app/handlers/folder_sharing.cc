// Who may use a folder and how it is shared: its members and invitations, its
// title, notification settings, link sharing, colour and inheritance, and the
// answers to requests for access to it.
//
// All of it is local, written with dirty marks for the upload, under the
// store's edit scope from the first read to the last write. Nothing is erased:
// a member or an invitation is REMOVED. Sharing a folder that was not shared
// detaches it from its parent and makes the signed-in user a member at that
// moment. A member who removes themself is looked at once more, after the first
// write: the folder then keeps the permits a company-wide workgroup gives, or
// becomes inaccessible when no membership of it or of the parents it inherits
// from names the user; that walk up the parents (CollectFolderMemberUserIds)
// ends at a folder it has seen, so a stored tree whose parents loop cannot hold
// it. Ids from the page are checked for their form before anything is read
// (page_ids.h); a wrong one is a logged false with nothing written.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "access.pb.h"
#include "folders_common.pb.h"
#include "syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/object_factories.h"
#include "syncer/app/handlers/page_ids.h"
#include "syncer/app/metrics.h"
#include "syncer/core/database/database.h"
#include "syncer/core/store/index.h"
#include "syncer/core/store/storage.h"
#include "teams_common.pb.h"
#include "user_requests_common.pb.h"
#include "users_common.pb.h"

namespace syncer {

namespace {

using FolderEnum = proto::folders::FolderEnum;
using Permits = proto::access::FolderPermits;
using SaveList = std::vector<const google::protobuf::Message*>;

// The permits a folder keeps for the company after its sharer left it.
constexpr Permits::PermitType kCompanyPermits[] = {Permits::GUEST,         Permits::READ,
                                                   Permits::CREATE_THREAD, Permits::CREATE_OR_MOVE_CHILD_FOLDER,
                                                   Permits::DELETE_OBJECT, Permits::JOIN};

// Sharing a folder that was not shared: it leaves its parent.
void Share(Folder* folder) {
  folder->set_folder_type(FolderEnum::SHARED);
  folder->clear_parent_id();
  folder->add_dirty(Folder::kFolderTypeFieldNumber);
  folder->add_dirty(Folder::kParentIdFieldNumber);
}

// Whether a workgroup of the user's company keeps the folder open to the
// company: open to the company's editors, or one whose folders take no
// members of their own.
bool CompanyKeepsFolder(const std::vector<std::shared_ptr<Workgroup>>& workgroups, const std::string& company_id) {
  for (const std::shared_ptr<Workgroup>& workgroup : workgroups) {
    if (workgroup->company_id() != company_id) continue;
    if (workgroup->has_company_privacy_settings() &&
        workgroup->company_privacy_settings().privacy_type() == proto::teams::WorkgroupEnum::OPEN &&
        workgroup->company_privacy_settings().company_mode() == proto::teams::WorkgroupEnum::EDIT) {
      return true;
    }
    if (workgroup->has_prohibits_wg_folder_membership() && workgroup->prohibits_wg_folder_membership()) return true;
  }
  return false;
}

}  // namespace

bool Handlers::FindFolderMember(const std::string& folder_id, const std::string& user_id, FolderMember* member) {
  std::vector<std::string> ids;
  database_->index()->ListIds("FolderMember/" + folder_id, &ids);
  for (const std::string& id : ids) {
    member->Clear();
    if (database_->storage()->Read(id, member, true) && member->user_id() == user_id) return true;
  }
  member->Clear();
  return false;
}

void Handlers::RecordFolderLinkMetric(const proto::handlers::UpdateFolder_Request& request, const std::string& name,
                                      const std::string& folder_id) {
  std::map<std::string, std::string> arguments = {{"folder_id", folder_id}};
  if (request.has_link_sharing_mode()) arguments["link_sharing_mode"] = std::to_string(request.link_sharing_mode());
  if (request.has_allow_access_outside_domain()) {
    arguments["allow_access_outside_domain"] = request.allow_access_outside_domain() ? "1" : "0";
  }
  metrics_->Record(name, arguments);
}

bool Handlers::UpdateFolderMembers(const proto::handlers::UpdateFolderMembers_Request& request,
                                   proto::handlers::UpdateFolderMembers_Response* response, Changes* changes) {
  static constexpr char kName[] = "UPDATE_FOLDER_MEMBERS";
  if (!CheckPageId(kName, "folder", request.folder_id(), proto::id::FOLDER)) return false;
  for (const auto* ids : {&request.share_user_ids(), &request.add_user_ids(), &request.remove_user_ids()}) {
    for (const std::string& id : *ids) {
      if (!CheckPageId(kName, "user", id, proto::id::USER)) return false;
    }
  }
  for (const std::string& id : request.remove_invited_member_ids()) {
    if (!CheckPageId(kName, "invitation", id, proto::id::INVITED_FOLDER_MEMBER)) return false;
  }
  Storage::EditScope scope(database_->storage());
  Folder folder;
  if (!database_->storage()->Read(request.folder_id(), &folder, true)) return false;
  User user;
  if (!database_->storage()->Read(user_id_, &user, true)) return false;
  std::vector<std::shared_ptr<Workgroup>> workgroups;
  if (!GetFolderWorkgroups(folder, &workgroups)) return false;

  // Every object changed below is kept here until the one write.
  std::vector<std::shared_ptr<google::protobuf::Message>> kept;
  SaveList objects;
  auto save = [&](std::shared_ptr<google::protobuf::Message> object) {
    objects.push_back(object.get());
    kept.push_back(std::move(object));
  };

  // Sharing with people (field 3 only adds them) shares the folder.
  std::vector<std::shared_ptr<FolderMember>> added;
  if ((request.share_user_ids_size() > 0 || request.invite_contacts_size() > 0) &&
      folder.folder_type() != FolderEnum::SHARED) {
    Share(&folder);
    objects.push_back(&folder);
    added.push_back(CreateFolderMember(folder.id(), user_id_));
    save(added.back());
  }
  for (const auto* ids : {&request.share_user_ids(), &request.add_user_ids()}) {
    for (const std::string& id : *ids) {
      added.push_back(CreateFolderMember(folder.id(), id));
      save(added.back());
    }
  }
  for (const proto::users::AddressBookContact& contact : request.invite_contacts()) {
    save(CreateInvitedFolderMember(folder.id(), contact));
  }

  bool removed_self = false;
  std::string removed;
  for (const std::string& id : request.remove_user_ids()) {
    auto member = std::make_shared<FolderMember>();
    if (!FindFolderMember(folder.id(), id, member.get())) continue;
    member->set_level(proto::folders::FolderMemberEnum::REMOVED);
    member->add_dirty(FolderMember::kLevelFieldNumber);
    save(member);
    if (id == user_id_) removed_self = true;
    removed += id + ",";
    metrics_->Record("remove_folder_member", {{"folder_id", folder.id()}, {"user_id", id}});
  }
  if (!removed.empty()) {
    removed.pop_back();
    metrics_->Record("remove_folder_member_multi", {{"folder_id", folder.id()}, {"recipient_ids", removed}});
  }
  for (const std::string& id : request.remove_invited_member_ids()) {
    auto invited = std::make_shared<InvitedFolderMember>();
    if (!database_->storage()->Read(id, invited.get(), true)) continue;
    invited->set_level(proto::folders::InvitedFolderMemberEnum::REMOVED);
    invited->add_dirty(InvitedFolderMember::kLevelFieldNumber);
    save(invited);
  }
  std::string added_ids;
  for (const std::shared_ptr<FolderMember>& member : added) {
    added_ids += member->user_id() + ",";
    metrics_->Record("add_folder_member", {{"folder_id", folder.id()}, {"user_id", member->user_id()}});
  }
  if (!added_ids.empty()) {
    added_ids.pop_back();
    metrics_->Record("add_folder_member_multi", {{"folder_id", folder.id()}, {"recipient_ids", added_ids}});
  }
  if (!database_->storage()->SaveObjects(objects, changes)) return false;
  if (!removed_self) return true;

  // The user left: the company may keep the folder open, else it is gone
  // for the user unless a membership up its inherited parents remains.
  if (CompanyKeepsFolder(workgroups, user.company_id())) {
    proto::access::FolderPermits* permits = folder.mutable_permits();
    permits->clear_permits();
    for (Permits::PermitType permit : kCompanyPermits) permits->add_permits(permit);
    permits->set_source(proto::access::COMPANY);
    folder.add_dirty(Folder::kPermitsFieldNumber);
    return database_->storage()->SaveObject(&folder, changes);
  }
  std::set<std::string> members;
  CollectFolderMemberUserIds(folder.id(), &members);
  if (members.count(user_id_)) return true;
  folder.set_inaccessible(true);
  folder.add_dirty(Folder::kInaccessibleFieldNumber);
  return database_->storage()->SaveObject(&folder, changes);
}

bool Handlers::UpdateFolder(const proto::handlers::UpdateFolder_Request& request,
                            proto::handlers::UpdateFolder_Response* response, Changes* changes) {
  static constexpr char kName[] = "UPDATE_FOLDER";
  if (!CheckPageId(kName, "folder", request.folder_id(), proto::id::FOLDER)) return false;
  if (request.has_company_id() && !CheckPageId(kName, "company", request.company_id(), proto::id::COMPANY)) {
    return false;
  }
  Storage::EditScope scope(database_->storage());
  Folder folder;
  if (!database_->storage()->Read(request.folder_id(), &folder, true)) return false;

  // The folder first, then the memberships made below.
  std::vector<std::shared_ptr<FolderMember>> memberships;
  if (request.has_title()) {
    if (request.title().empty()) {
      folder.clear_title();
    } else {
      folder.set_title(request.title());
    }
    folder.add_dirty(Folder::kTitleFieldNumber);
  }
  if (request.has_notification_level()) {
    folder.set_notification_level(request.notification_level());
    folder.add_dirty(Folder::kNotificationLevelFieldNumber);
  }
  if (request.has_notification_settings()) {
    // Only the folder-wide choices; the chat ones are the threads' own.
    const proto::users::NotificationSettings& given = request.notification_settings();
    proto::users::NotificationSettings* settings = folder.mutable_notification_settings();
    if (given.has_mobile_settings()) settings->set_mobile_settings(given.mobile_settings());
    if (given.has_desktop_settings()) settings->set_desktop_settings(given.desktop_settings());
    if (given.has_show_in_inbox()) settings->set_show_in_inbox(given.show_in_inbox());
    folder.add_dirty(Folder::kNotificationSettingsFieldNumber);
  }

  const proto::access::LinkSettings old_link = folder.link_settings();
  const int mode = request.has_link_sharing_mode() ? request.link_sharing_mode() : proto::access::NONE;
  if (request.has_link_sharing_mode()) {
    // Only a call that changes the link makes it present, with its dirty
    // mark: a link made present here and never uploaded would stay in the
    // replica, clean, as content the server never had.
    proto::access::LinkSettings* link = folder.mutable_link_settings();
    if (mode == proto::access::NONE) {
      link->clear_allow_guests();
      link->clear_guest_mode();
      link->clear_company_mode();
      link->clear_company_id();
    } else if (request.allow_access_outside_domain()) {
      link->set_allow_guests(true);
      link->set_guest_mode(request.link_sharing_mode());
      link->clear_company_mode();
      link->clear_company_id();
    } else if (request.has_company_id()) {
      link->set_guest_mode(proto::access::NONE);
      link->set_allow_guests(false);
      link->set_company_mode(request.link_sharing_mode());
      link->set_company_id(request.company_id());
    } else {
      // A link for the company names the company.
      return false;
    }
    folder.add_dirty(Folder::kLinkSettingsFieldNumber);
  }
  if (mode != proto::access::NONE && folder.folder_type() == FolderEnum::PRIVATE) {
    Share(&folder);
    memberships.push_back(CreateFolderMember(folder.id(), user_id_));
  }
  const bool had_link = old_link.workgroup_mode() != proto::access::NONE;
  const char* metric = mode == proto::access::NONE && had_link    ? "disable_link"
                       : mode != proto::access::NONE && !had_link ? "enable_link"
                                                                  : "edit_link";
  RecordFolderLinkMetric(request, metric, folder.id());

  if (request.has_color()) {
    folder.set_color(request.color());
    folder.add_dirty(Folder::kColorFieldNumber);
  }
  if (request.has_inherit_mode()) {
    folder.set_inherit_mode(request.inherit_mode());
    folder.add_dirty(Folder::kInheritModeFieldNumber);
    // No longer inheriting its parent's members, the folder keeps the user.
    if (request.inherit_mode() == FolderEnum::RESET) memberships.push_back(CreateFolderMember(folder.id(), user_id_));
  }
  SaveList objects = {&folder};
  for (const std::shared_ptr<FolderMember>& member : memberships) objects.push_back(member.get());
  return database_->storage()->SaveObjects(objects, changes);
}

bool Handlers::RespondToAccessRequests(const proto::handlers::RespondToAccessRequests_Request& request,
                                       proto::handlers::RespondToAccessRequests_Response* response, Changes* changes) {
  for (const std::string& id : request.user_request_ids()) {
    if (!CheckPageId("RESPOND_TO_ACCESS_REQUESTS", "request", id, proto::id::USER_REQUEST)) return false;
  }
  const proto::user_requests::Button::Type answer =
      request.has_user_response() ? request.user_response() : proto::user_requests::Button::HIDE;
  Storage::EditScope scope(database_->storage());
  std::vector<std::shared_ptr<UserRequest>> answered;
  SaveList objects;
  for (const std::string& id : request.user_request_ids()) {
    auto user_request = std::make_shared<UserRequest>();
    if (!database_->storage()->Read(id, user_request.get(), true)) continue;
    user_request->set_user_response(answer);
    user_request->add_dirty(UserRequest::kUserResponseFieldNumber);
    objects.push_back(user_request.get());
    answered.push_back(std::move(user_request));
  }
  return database_->storage()->SaveObjects(objects, changes);
}

}  // namespace syncer
