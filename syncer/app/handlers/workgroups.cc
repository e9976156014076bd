// Workgroups: a company's teams, each with a shared folder of its own. A
// workgroup is created (with a folder the user already has, or a folder the
// server is to make), its settings changed, its members added, removed or given
// another level, and it is purged, which leaves its folder behind as a shared
// folder of its own. People who are not users yet are invited into the
// workgroup's folder.
//
// All of it is local, written with dirty marks for the upload, under the
// store's edit scope from the first read to the last write. Nothing is erased:
// a member or an invitation is REMOVED, a purged workgroup deleted. Ids from
// the page are checked for their form before anything is read (page_ids.h); a
// wrong one is a logged false with nothing written. Users and invitations named
// that are not stored are passed over.
#include <memory>
#include <string>
#include <vector>

#include "folders_common.pb.h"
#include "syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/object_factories.h"
#include "syncer/app/handlers/page_ids.h"
#include "syncer/app/metrics.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/index.h"
#include "syncer/core/store/storage.h"
#include "teams_common.pb.h"

namespace syncer {

namespace {

using MemberLevel = proto::teams::WorkgroupMemberEnum;
using SaveList = std::vector<const google::protobuf::Message*>;

}  // namespace

bool Handlers::FindWorkgroupMember(const std::string& workgroup_id, const std::string& user_id,
                                   WorkgroupMember* member) {
  std::vector<std::string> ids;
  database_->index()->ListIds("WorkgroupMember/" + workgroup_id, &ids);
  for (const std::string& id : ids) {
    member->Clear();
    if (database_->storage()->Read(id, member, true) && member->user_id() == user_id) return true;
  }
  member->Clear();
  return false;
}

bool Handlers::CreateWorkgroup(const proto::handlers::CreateWorkgroup_Request& request,
                               proto::handlers::CreateWorkgroup_Response* response, Changes* changes) {
  static constexpr char kName[] = "CREATE_WORKGROUP";
  if (!request.has_company_id()) {
    LOG(ERROR) << kName << " refused: no company named";
    return false;
  }
  if (!CheckPageId(kName, "company", request.company_id(), proto::id::COMPANY)) return false;
  if (request.has_folder_id() && !CheckPageId(kName, "folder", request.folder_id(), proto::id::FOLDER)) return false;
  for (const std::string& id : request.user_ids()) {
    if (!CheckPageId(kName, "user", id, proto::id::USER)) return false;
  }

  Workgroup workgroup;
  workgroup.set_id(ID::NewTempId(proto::id::WORKGROUP));
  workgroup.add_dirty(1);
  if (request.has_name()) workgroup.set_name(request.name());
  if (request.has_description()) workgroup.set_description(request.description());
  if (request.has_color()) workgroup.set_color(request.color());
  if (request.has_icon()) workgroup.set_icon(request.icon());
  if (request.has_company_privacy_settings()) {
    *workgroup.mutable_company_privacy_settings() = request.company_privacy_settings();
  }
  workgroup.set_company_id(request.company_id());
  workgroup.set_workgroup_type(proto::teams::Enum::BUSINESS);
  if (request.has_should_make_default()) workgroup.set_should_make_default(request.should_make_default());
  if (request.should_create_default_chat_channel()) workgroup.set_should_create_default_chat_channel(true);
  SaveList objects = {&workgroup};

  Storage::EditScope scope(database_->storage());
  // A folder of the user's own becomes the workgroup's when it is a shared
  // root that no workgroup has yet; without one the server makes it, under
  // the id given here. The folder learns its workgroup locally only.
  Folder folder;
  if (request.has_folder_id()) {
    if (!database_->storage()->Read(request.folder_id(), &folder, true) ||
        folder.folder_type() != proto::folders::FolderEnum::SHARED || !folder.parent_id().empty() ||
        !folder.workgroup_id().empty()) {
      return false;
    }
    workgroup.set_folder_id(folder.id());
    folder.set_workgroup_id(workgroup.id());
    objects.push_back(&folder);
  } else {
    workgroup.set_folder_id(ID::NewTempId(proto::id::FOLDER));
  }

  std::vector<std::shared_ptr<google::protobuf::Message>> made;
  for (const std::string& id : request.user_ids()) {
    User user;
    if (!database_->storage()->Read(id, &user, true)) continue;
    made.push_back(CreateWorkgroupMember(workgroup.id(), user.id()));
    objects.push_back(made.back().get());
  }
  for (const proto::users::AddressBookContact& contact : request.invite_contacts()) {
    made.push_back(CreateInvitedFolderMember(workgroup.folder_id(), contact));
    objects.push_back(made.back().get());
  }
  response->set_workgroup_id(workgroup.id());
  return database_->storage()->SaveObjects(objects, changes);
}

bool Handlers::UpdateWorkgroup(const proto::handlers::UpdateWorkgroup_Request& request,
                               proto::handlers::UpdateWorkgroup_Response* response, Changes* changes) {
  if (!CheckPageId("UPDATE_WORKGROUP", "workgroup", request.workgroup_id(), proto::id::WORKGROUP)) return false;
  Storage::EditScope scope(database_->storage());
  Workgroup workgroup;
  if (!database_->storage()->Read(request.workgroup_id(), &workgroup, true)) return false;

  if (request.has_name()) {
    if (request.name().empty()) {
      workgroup.clear_name();
    } else {
      workgroup.set_name(request.name());
    }
    workgroup.add_dirty(Workgroup::kNameFieldNumber);
  }
  if (request.has_color()) {
    workgroup.set_color(request.color());
    workgroup.add_dirty(Workgroup::kColorFieldNumber);
  }
  if (request.has_icon()) {
    workgroup.set_icon(request.icon());
    workgroup.add_dirty(Workgroup::kIconFieldNumber);
  }
  if (request.has_description()) {
    workgroup.set_description(request.description());
    workgroup.add_dirty(Workgroup::kDescriptionFieldNumber);
  }
  if (request.has_invite_link_enabled()) {
    proto::teams::InviteLink* link = workgroup.mutable_invite_link();
    link->set_enabled(request.invite_link_enabled());
    link->set_updated_by(user_id_);
    link->set_updated_usec(timestamp());
    workgroup.add_dirty(Workgroup::kInviteLinkFieldNumber);
  }
  if (request.has_company_privacy_settings()) {
    *workgroup.mutable_company_privacy_settings() = request.company_privacy_settings();
    workgroup.add_dirty(Workgroup::kCompanyPrivacySettingsFieldNumber);
  }
  return database_->storage()->SaveObject(&workgroup, changes);
}

bool Handlers::UpdateWorkgroupMembers(const proto::handlers::UpdateWorkgroupMembers_Request& request,
                                      proto::handlers::UpdateWorkgroupMembers_Response* response, Changes* changes) {
  static constexpr char kName[] = "UPDATE_WORKGROUP_MEMBERS";
  if (!CheckPageId(kName, "workgroup", request.workgroup_id(), proto::id::WORKGROUP)) return false;
  for (const auto* ids : {&request.add_user_ids(), &request.remove_user_ids()}) {
    for (const std::string& id : *ids) {
      if (!CheckPageId(kName, "user", id, proto::id::USER)) return false;
    }
  }
  for (const std::string& id : request.remove_invited_member_ids()) {
    if (!CheckPageId(kName, "invitation", id, proto::id::INVITED_FOLDER_MEMBER)) return false;
  }
  Storage::EditScope scope(database_->storage());
  Workgroup workgroup;
  if (!database_->storage()->Read(request.workgroup_id(), &workgroup, true) || workgroup.folder_id().empty()) {
    return false;
  }
  Folder folder;
  if (!HasIdForm(workgroup.folder_id(), proto::id::FOLDER) ||
      !database_->storage()->Read(workgroup.folder_id(), &folder, true)) {
    return false;
  }

  // Every object changed below is kept here until the one write.
  std::vector<std::shared_ptr<google::protobuf::Message>> kept;
  SaveList objects;
  auto save = [&](std::shared_ptr<google::protobuf::Message> object) {
    objects.push_back(object.get());
    kept.push_back(std::move(object));
  };

  bool added_self = false;
  std::vector<std::shared_ptr<WorkgroupMember>> added;
  for (const std::string& id : request.add_user_ids()) {
    User user;
    if (!database_->storage()->Read(id, &user, true)) continue;
    added.push_back(CreateWorkgroupMember(workgroup.id(), user.id()));
    save(added.back());
    if (id == user_id_) added_self = true;
  }
  bool removed_self = false;
  for (const std::string& id : request.remove_user_ids()) {
    auto member = std::make_shared<WorkgroupMember>();
    if (!FindWorkgroupMember(workgroup.id(), id, member.get())) continue;
    if (id == user_id_) removed_self = true;
    member->set_level(MemberLevel::REMOVED);
    member->add_dirty(WorkgroupMember::kLevelFieldNumber);
    save(member);
    metrics_->Record("remove_workgroup_member", {{"workgroup_id", workgroup.id()}, {"user_id", id}});
  }
  for (const proto::users::AddressBookContact& contact : request.invite_contacts()) {
    save(CreateInvitedFolderMember(folder.id(), contact));
  }
  for (const std::string& id : request.remove_invited_member_ids()) {
    auto invited = std::make_shared<InvitedFolderMember>();
    if (!database_->storage()->Read(id, invited.get(), true)) continue;
    invited->set_level(proto::folders::InvitedFolderMemberEnum::REMOVED);
    invited->add_dirty(InvitedFolderMember::kLevelFieldNumber);
    save(invited);
  }
  // The user's own standing in the workgroup; leaving wins over joining.
  if (added_self || removed_self) {
    workgroup.set_member_level(removed_self ? MemberLevel::REMOVED : MemberLevel::MEMBER);
    workgroup.add_dirty(Workgroup::kMemberLevelFieldNumber);
    objects.push_back(&workgroup);
  }
  for (const std::shared_ptr<WorkgroupMember>& member : added) {
    metrics_->Record("add_workgroup_member", {{"workgroup_id", workgroup.id()}, {"user_id", member->user_id()}});
  }
  return database_->storage()->SaveObjects(objects, changes);
}

bool Handlers::UpdateWorkgroupMember(const proto::handlers::UpdateWorkgroupMember_Request& request,
                                     proto::handlers::UpdateWorkgroupMember_Response* response, Changes* changes) {
  static constexpr char kName[] = "UPDATE_WORKGROUP_MEMBER";
  if (!CheckPageId(kName, "workgroup", request.workgroup_id(), proto::id::WORKGROUP) ||
      !CheckPageId(kName, "user", request.user_id(), proto::id::USER)) {
    return false;
  }
  Storage::EditScope scope(database_->storage());
  // The memberships are listed under the workgroup as stored.
  Workgroup workgroup;
  const std::string workgroup_id =
      database_->storage()->Read(request.workgroup_id(), &workgroup, true) ? workgroup.id() : request.workgroup_id();
  WorkgroupMember member;
  if (!FindWorkgroupMember(workgroup_id, request.user_id(), &member)) return false;
  // A request without a level makes a plain member, never a removal.
  member.set_level(request.has_level() ? request.level() : MemberLevel::MEMBER);
  member.add_dirty(WorkgroupMember::kLevelFieldNumber);
  return database_->storage()->SaveObject(&member, changes);
}

bool Handlers::PurgeWorkgroup(const proto::handlers::PurgeWorkgroup_Request& request,
                              proto::handlers::PurgeWorkgroup_Response* response, Changes* changes) {
  if (!CheckPageId("PURGE_WORKGROUP", "workgroup", request.workgroup_id(), proto::id::WORKGROUP)) return false;
  Storage::EditScope scope(database_->storage());
  Workgroup workgroup;
  if (!database_->storage()->Read(request.workgroup_id(), &workgroup, true)) return false;
  workgroup.set_deleted(true);
  workgroup.add_dirty(Workgroup::kDeletedFieldNumber);
  if (!database_->storage()->SaveObject(&workgroup, changes)) return false;

  // The folder stays, a shared root of its own; the server says the rest.
  Folder folder;
  if (!HasIdForm(workgroup.folder_id(), proto::id::FOLDER) ||
      !database_->storage()->Read(workgroup.folder_id(), &folder, true)) {
    return false;
  }
  folder.clear_workgroup_id();
  folder.set_is_root_shared_folder(true);
  return database_->storage()->SaveObject(&folder, changes);
}

}  // namespace syncer
