#include "syncer/app/handlers/object_factories.h"

#include "folders_common.pb.h"
#include "id.pb.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/time.h"
#include "teams_common.pb.h"

namespace syncer {

bool CanPlaceInFolder(const std::string& object_id) {
  const proto::id::Type type = ID::Type(object_id);
  return type == proto::id::FOLDER || type == proto::id::THREAD || type == proto::id::CONTACT;
}

std::shared_ptr<FolderObject> CreateFolderObject(const std::string& folder_id, const std::string& object_id,
                                                 const proto::access::ThreadAccess_Level& level) {
  auto placement = std::make_shared<FolderObject>();
  placement->set_id(ID::NewTempId(proto::id::FOLDER_OBJECT));
  placement->add_dirty(1);
  placement->set_folder_id(folder_id);
  placement->set_root_id(folder_id);
  placement->set_object_id(object_id);
  const proto::id::Type type = ID::Type(object_id);
  if (type == proto::id::THREAD) placement->set_thread_access_level(level);
  CHECK(ID::Type(object_id) == proto::id::FOLDER || ID::Type(object_id) == proto::id::THREAD ||
        ID::Type(object_id) == proto::id::CONTACT);
  switch (type) {
    case proto::id::THREAD:
      placement->set_object_type(proto::folders::FolderObjectEnum::THREAD);
      break;
    case proto::id::FOLDER:
      placement->set_object_type(proto::folders::FolderObjectEnum::FOLDER);
      break;
    default:
      placement->set_object_type(proto::folders::FolderObjectEnum::CONTACT);
      break;
  }
  return placement;
}

std::shared_ptr<ThreadMember> CreateThreadMember(const std::string& thread_id, const std::string& user_id,
                                                 const proto::access::ThreadAccess_Level& level) {
  auto member = std::make_shared<ThreadMember>();
  member->set_id(ID::NewTempId(proto::id::THREAD_MEMBER));
  member->add_dirty(1);
  member->set_thread_id(thread_id);
  member->set_root_id(thread_id);
  member->set_user_id(user_id);
  member->set_added_usec(timestamp());
  member->set_level(proto::threads::ThreadMemberEnum::RECIPIENT);
  member->set_thread_access_level(level);
  member->set_seen_message_sequence(-1);
  return member;
}

std::shared_ptr<InvitedThreadMember> CreateInvitedThreadMember(const std::string& thread_id,
                                                               const proto::users::AddressBookContact& contact,
                                                               const proto::access::ThreadAccess_Level& level) {
  auto invited = std::make_shared<InvitedThreadMember>();
  invited->set_id(ID::NewTempId(proto::id::INVITED_THREAD_MEMBER));
  invited->add_dirty(1);
  invited->set_thread_id(thread_id);
  invited->set_root_id(thread_id);
  if (contact.emails_size() > 0) {
    invited->set_email(contact.emails(0));
    invited->set_contact_info(contact.emails(0));
  }
  // The phone number wins the contact info.
  if (contact.phone_numbers_size() > 0) {
    invited->set_phone(contact.phone_numbers(0));
    invited->set_contact_info(contact.phone_numbers(0));
  }
  if (contact.has_name()) invited->set_name(contact.name());
  if (contact.suppress_invite_notification()) invited->set_suppress_notification(true);
  invited->set_thread_access_level(level);
  if (contact.has_lightweight_invited_company_member_id()) {
    invited->set_lightweight_invited_company_member_id(contact.lightweight_invited_company_member_id());
  }
  return invited;
}

// ---- Folder and workgroup memberships

std::shared_ptr<FolderMember> CreateFolderMember(const std::string& folder_id, const std::string& user_id) {
  auto member = std::make_shared<FolderMember>();
  member->set_id(ID::NewTempId(proto::id::FOLDER_MEMBER));
  member->add_dirty(1);
  member->set_folder_id(folder_id);
  member->set_root_id(folder_id);
  member->set_user_id(user_id);
  member->set_created_usec(timestamp());
  member->set_level(proto::folders::FolderMemberEnum::MEMBER);
  return member;
}

std::shared_ptr<InvitedFolderMember> CreateInvitedFolderMember(const std::string& folder_id,
                                                               const proto::users::AddressBookContact& contact) {
  auto invited = std::make_shared<InvitedFolderMember>();
  invited->set_id(ID::NewTempId(proto::id::INVITED_FOLDER_MEMBER));
  invited->add_dirty(1);
  invited->set_folder_id(folder_id);
  invited->set_root_id(folder_id);
  if (contact.emails_size() > 0) {
    invited->set_email(contact.emails(0));
    invited->set_contact_info(contact.emails(0));
  }
  // The phone number wins the contact info.
  if (contact.phone_numbers_size() > 0) {
    invited->set_phone(contact.phone_numbers(0));
    invited->set_contact_info(contact.phone_numbers(0));
  }
  if (contact.has_name()) invited->set_name(contact.name());
  if (contact.suppress_invite_notification()) invited->set_suppress_notification(true);
  if (contact.has_lightweight_invited_company_member_id()) {
    invited->set_lightweight_invited_company_member_id(contact.lightweight_invited_company_member_id());
  }
  return invited;
}

std::shared_ptr<WorkgroupMember> CreateWorkgroupMember(const std::string& workgroup_id, const std::string& user_id) {
  auto member = std::make_shared<WorkgroupMember>();
  member->set_id(ID::NewTempId(proto::id::WORKGROUP_MEMBER));
  member->add_dirty(1);
  member->set_workgroup_id(workgroup_id);
  member->set_root_id(workgroup_id);
  member->set_user_id(user_id);
  member->set_level(proto::teams::WorkgroupMemberEnum::MEMBER);
  return member;
}

}  // namespace syncer
