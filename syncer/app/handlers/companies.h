// New invitations to a company, as the company handlers and the handlers of
// other families that invite people make them: each a new object under a
// temporary id, marked new for upload, with the company as its root, still
// pending.
//
// Plain factories; any thread. Internal to the handlers.
#ifndef SYNCER_APP_HANDLERS_COMPANIES_H_
#define SYNCER_APP_HANDLERS_COMPANIES_H_

#include <memory>
#include <string>

#include "syncer.pb.h"
#include "users_common.pb.h"

namespace syncer {

// An invitation to `company_id` with no invitee yet.
std::shared_ptr<InvitedCompanyMember> CreateInvitedCompanyMember(const std::string& company_id);
// An invitation of the contact: its first e-mail address, or its first phone
// number when it has one (which is then the contact info), its name, and
// whether it asked not to be notified.
std::shared_ptr<InvitedCompanyMember> CreateInvitedCompanyMember(const std::string& company_id,
                                                                 const proto::users::AddressBookContact& contact);
// An invitation of the user.
std::shared_ptr<InvitedCompanyMember> CreateInvitedCompanyMember(const std::string& company_id,
                                                                 const std::string& user_id);

}  // namespace syncer

#endif  // SYNCER_APP_HANDLERS_COMPANIES_H_
