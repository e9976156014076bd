// Company handlers: a company's people and settings as its administrators
// change them from the page. Members disabled and enabled; people invited by
// contact or by user id; invitations withdrawn and reminded; the company's
// name, subdomain, logo, team-chat settings and element preferences; and the
// company member ids of users, from the autocomplete index.
//
// Local only: none calls the server; what they change is left dirty for the
// upload, whose reply decides whether the server accepts it. They write
// nothing before the company has been read, write everything of one request
// in one batch under the store's edit scope, and take no id from the page as
// an object's id before its form is checked. They never add a member: a
// company member is made by the server when an invitation is accepted.
#include "syncer/app/handlers/companies.h"

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "files.pb.h"
#include "syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/page_ids.h"
#include "syncer/app/handlers/request_limits.h"
#include "syncer/app/handlers/users.h"
#include "syncer/app/metrics.h"
#include "syncer/core/autocomplete/autocomplete.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace {

using PbMessage = google::protobuf::Message;

// The dirty marks: the numbers of the fields changed.
constexpr int kNewObject = 1;
constexpr int kCompanyName = 6;
constexpr int kCompanySubdomain = 24;
constexpr int kCompanyLogo = 25;
constexpr int kCompanyTanzoTeams = 38;
constexpr int kCompanyElementPreferences = 60;
constexpr int kInvitedLevel = 9;
constexpr int kInvitedSendReminder = 13;
constexpr int kMemberDisabled = 11;

// The logo keeps its images ascending by width, one image of each size: the
// new one goes before the first that is as wide, and takes the place of an
// image of exactly its size.
proto::files::Images WithLogoImage(const proto::files::Images& logo, const proto::files::Image& image) {
  proto::files::Images merged = logo;
  merged.clear_images();
  bool inserted = false;
  for (const proto::files::Image& current : logo.images()) {
    if (!inserted && current.width() >= image.width()) {
      *merged.add_images() = image;
      inserted = true;
    }
    if (current.width() == image.width() && current.height() == image.height()) continue;
    *merged.add_images() = current;
  }
  if (!inserted) *merged.add_images() = image;
  return merged;
}

// Sets the member's disabled flag (also to false: the upload sends it).
void SetDisabled(CompanyMember* member, bool disabled) {
  member->set_disabled(disabled);
  member->add_dirty(kMemberDisabled);
}

}  // namespace

std::shared_ptr<InvitedCompanyMember> CreateInvitedCompanyMember(const std::string& company_id) {
  auto member = std::make_shared<InvitedCompanyMember>();
  member->set_id(ID::NewTempId(proto::id::INVITED_COMPANY_MEMBER));
  member->add_dirty(kNewObject);
  member->set_company_id(company_id);
  member->set_root_id(company_id);
  return member;
}

std::shared_ptr<InvitedCompanyMember> CreateInvitedCompanyMember(const std::string& company_id,
                                                                 const proto::users::AddressBookContact& contact) {
  std::shared_ptr<InvitedCompanyMember> member = CreateInvitedCompanyMember(company_id);
  if (contact.emails_size() > 0) {
    member->set_email(contact.emails(0));
    member->set_contact_info(contact.emails(0));
  }
  if (contact.phone_numbers_size() > 0) {
    member->set_phone(contact.phone_numbers(0));
    member->set_contact_info(contact.phone_numbers(0));
  }
  if (contact.has_name()) member->set_name(contact.name());
  if (contact.suppress_invite_notification()) member->set_suppress_notification(true);
  return member;
}

std::shared_ptr<InvitedCompanyMember> CreateInvitedCompanyMember(const std::string& company_id,
                                                                 const std::string& user_id) {
  std::shared_ptr<InvitedCompanyMember> member = CreateInvitedCompanyMember(company_id);
  member->set_user_id(user_id);
  return member;
}

bool Handlers::FindCompanyMember(const std::string& company_id, const std::string& user_id, CompanyMember* member) {
  std::vector<std::string> ids;
  database_->ListIndexIds("CompanyMember/" + company_id, &ids);
  for (const std::string& id : ids) {
    member->Clear();
    if (database_->storage()->Read(id, member, true) && member->user_id() == user_id) return true;
  }
  member->Clear();
  return false;
}

bool Handlers::UpdateCompanyMembers(const proto::handlers::UpdateCompanyMembers_Request& request,
                                    proto::handlers::UpdateCompanyMembers_Response* response, Changes* changes) {
  constexpr char kHandler[] = "UPDATE_COMPANY_MEMBERS";
  const size_t edits = request.invite_contacts_size() + request.remove_invited_member_ids_size() +
                       request.remind_invited_member_ids_size() + request.disable_member_ids_size() +
                       request.enable_member_ids_size() + request.invite_user_ids_size();
  if (edits > limits::kMaxEditedObjects) {
    LOG(ERROR) << kHandler << " refused: " << edits << " members and invitations, at most "
               << limits::kMaxEditedObjects;
    return false;
  }
  if (!CheckPageId(kHandler, request.company_id(), proto::id::COMPANY) ||
      !CheckPageIds(kHandler, request.disable_member_ids(), proto::id::COMPANY_MEMBER) ||
      !CheckPageIds(kHandler, request.enable_member_ids(), proto::id::COMPANY_MEMBER) ||
      !CheckPageIds(kHandler, request.invite_user_ids(), proto::id::USER) ||
      !CheckPageIds(kHandler, request.remove_invited_member_ids(), proto::id::INVITED_COMPANY_MEMBER) ||
      !CheckPageIds(kHandler, request.remind_invited_member_ids(), proto::id::INVITED_COMPANY_MEMBER)) {
    return false;
  }

  Storage* storage = database_->storage();
  Storage::EditScope scope(storage);
  Company company;
  if (!storage->Read(request.company_id(), &company, true)) {
    LOG(ERROR) << kHandler << ": the company " << request.company_id() << " is not stored";
    return false;
  }
  const std::string& company_id = company.id();
  std::vector<std::shared_ptr<PbMessage>> objects;

  for (bool disable : {true, false}) {
    for (const std::string& id : disable ? request.disable_member_ids() : request.enable_member_ids()) {
      auto member = std::make_shared<CompanyMember>();
      if (!storage->Read(id, member.get(), true)) continue;
      SetDisabled(member.get(), disable);
      objects.push_back(member);
      metrics_->Record(disable ? "disable_company_member" : "enable_company_member",
                       {{"company_id", company_id}, {"user_id", member->user_id()}});
    }
  }
  for (const proto::users::AddressBookContact& contact : request.invite_contacts()) {
    objects.push_back(CreateInvitedCompanyMember(company_id, contact));
  }
  for (const std::string& user_id : request.invite_user_ids()) {
    objects.push_back(CreateInvitedCompanyMember(company_id, user_id));
  }
  for (const std::string& id : request.remove_invited_member_ids()) {
    auto invited = std::make_shared<InvitedCompanyMember>();
    if (!storage->Read(id, invited.get(), true)) continue;
    invited->set_level(proto::teams::InvitedCompanyMemberEnum::REMOVED);
    invited->add_dirty(kInvitedLevel);
    objects.push_back(invited);
  }
  for (const std::string& id : request.remind_invited_member_ids()) {
    auto invited = std::make_shared<InvitedCompanyMember>();
    if (!storage->Read(id, invited.get(), true)) continue;
    invited->set_send_reminder(true);
    invited->add_dirty(kInvitedSendReminder);
    objects.push_back(invited);
  }

  std::vector<const PbMessage*> save;
  save.reserve(objects.size());
  for (const auto& object : objects) save.push_back(object.get());
  return database_->SaveObjects(save, changes);
}

bool Handlers::UpdateCompany(const proto::handlers::UpdateCompany_Request& request,
                             proto::handlers::UpdateCompany_Response* response, Changes* changes) {
  constexpr char kHandler[] = "UPDATE_COMPANY";
  if (!CheckPageId(kHandler, request.company_id(), proto::id::COMPANY)) return false;
  if (request.has_element_preferences() &&
      !CheckPageId(kHandler, request.element_preferences().element_config_id(), proto::id::ELEMENT_CONFIG)) {
    return false;
  }

  Storage::EditScope scope(database_->storage());
  Company company;
  if (!database_->storage()->Read(request.company_id(), &company, true)) {
    LOG(ERROR) << kHandler << ": the company " << request.company_id() << " is not stored";
    return false;
  }
  if (request.has_logo()) {
    *company.mutable_logo() = request.logo();
    company.add_dirty(kCompanyLogo);
  } else if (request.has_logo_image()) {
    *company.mutable_logo() = WithLogoImage(company.logo(), request.logo_image());
    company.add_dirty(kCompanyLogo);
  }
  if (request.has_name()) {
    company.set_name(request.name());
    company.add_dirty(kCompanyName);
  }
  if (request.has_subdomain()) {
    company.set_subdomain(request.subdomain());
    company.add_dirty(kCompanySubdomain);
  }
  if (request.has_tanzo_team()) {
    for (Company_TanzoTeam& team : *company.mutable_tanzo_teams()) {
      if (team.team_id() != request.tanzo_team().team_id()) continue;
      *team.mutable_settings() = request.tanzo_team().settings();
      company.add_dirty(kCompanyTanzoTeams);
      break;
    }
  }
  if (request.has_element_preferences()) {
    UpdateElementPreferences(request.element_preferences(), company.mutable_element_preferences(),
                             company.mutable_dirty_element_preferences());
    company.add_dirty(kCompanyElementPreferences);
  }
  return database_->SaveObject(&company, changes);
}

bool Handlers::GetCompanyMemberIdsByUserIds(const proto::handlers::GetCompanyMemberIdsByUserIds_Request& request,
                                            proto::handlers::GetCompanyMemberIdsByUserIds_Response* response,
                                            Changes* changes) {
  Autocomplete* autocomplete = database_->autocomplete();
  for (const std::string& user_id : request.user_ids()) {
    std::string member_id;
    if (!autocomplete->GetCompanyMemberIdForUserId(user_id, &member_id)) continue;
    auto* entry = response->add_company_member_users();
    entry->set_user_id(user_id);
    entry->set_company_member_id(member_id);
  }
  return true;
}

}  // namespace syncer
