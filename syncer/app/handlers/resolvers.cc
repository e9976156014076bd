// Resolvers: the names the page holds turned into what they stand for, from
// the in-memory indexes and the store: a secret path into its thread or
// folder, a chat's or a folder's URL slug into its id, and a user into the
// line of their hover card (an e-mail address, or their company's or team's
// name).
//
// They only read and never reach the server. A name is matched exactly, byte
// for byte: a lookup never guesses at a near one. An index's lock is held for
// the lookup alone, never while an object is read.
#include <string>

#include "syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/core/autocomplete/autocomplete.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/store/local_indexes.h"

namespace syncer {

namespace {

// Database::LoadObject of an id that may be missing altogether; an empty id
// is no object, and not worth the store's log line about malformed ids.
template <typename T>
bool LoadIfNamed(Database* database, const std::string& id, T* out) {
  return !id.empty() && database->LoadObject(id, out, true);
}

}  // namespace

bool Handlers::ResolveSecretPath(const proto::handlers::ResolveSecretPath_Request& request,
                                 proto::handlers::ResolveSecretPath_Response* response, Changes* changes) {
  std::string id;
  if (!database_->autocomplete()->GetIdForSecretPath(request.secret_path(), &id)) return false;
  if (ID::Type(id) == proto::id::FOLDER) {
    response->set_folder_id(id);
  } else {
    response->set_thread_id(id);
  }
  return true;
}

bool Handlers::ResolveChatSlug(const proto::handlers::ResolveChatSlug_Request& request,
                               proto::handlers::ResolveChatSlug_Response* response, Changes* changes) {
  std::string id;
  if (!database_->autocomplete()->GetThreadIdForUrlSlug(request.url_slug(), &id)) return false;
  response->set_thread_id(id);
  return true;
}

bool Handlers::ResolveFolderSlug(const proto::handlers::ResolveFolderSlug_Request& request,
                                 proto::handlers::ResolveFolderSlug_Response* response, Changes* changes) {
  std::string id;
  if (!database_->autocomplete()->GetFolderIdForUrlSlug(request.url_slug(), &id)) return false;
  response->set_folder_id(id);
  return true;
}

bool Handlers::GetHovercardInfo(const proto::handlers::GetHovercardInfo_Request& request,
                                proto::handlers::GetHovercardInfo_Response* response, Changes* changes) {
  const std::string& user_id = request.user_id();

  // A company member: their address, else their company's name.
  std::string company_member_id;
  if (database_->autocomplete()->GetCompanyMemberIdForUserId(user_id, &company_member_id)) {
    CompanyMember member;
    if (LoadIfNamed(database_, company_member_id, &member)) {
      if (member.has_email_address()) {
        response->set_info(member.email_address());
        return true;
      }
      Company company;
      if (LoadIfNamed(database_, member.company_id(), &company)) {
        response->set_info(company.name());
        return true;
      }
    }
  }

  // A member of a team with a domain of its own: their address, else the
  // team's name.
  std::string workgroup_member_id;
  if (database_->local_indexes()->GetWorkgroupMemberId(user_id, &workgroup_member_id)) {
    WorkgroupMember member;
    Workgroup workgroup;
    if (LoadIfNamed(database_, workgroup_member_id, &member) &&
        LoadIfNamed(database_, member.workgroup_id(), &workgroup) && workgroup.has_domain()) {
      response->set_info(member.has_email_address() ? member.email_address() : workgroup.name());
      return true;
    }
  }

  // Anyone else whose company is stored: its name.
  User user;
  Company company;
  if (LoadIfNamed(database_, user_id, &user) && user.has_company_id() &&
      LoadIfNamed(database_, user.company_id(), &company)) {
    response->set_info(company.name());
    return true;
  }
  return false;
}

}  // namespace syncer
