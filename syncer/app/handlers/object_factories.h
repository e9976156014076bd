// The new objects that several families of handlers make: a placement of an
// object in a folder, a thread membership and a thread invitation, a folder
// membership and a folder invitation, and a workgroup membership.
//
// Each factory returns a fresh object under a new temporary id with the
// single dirty mark 1 (a new object for the upload), its root set, and
// nothing stored: the caller fills in what its handler decides (a
// placement's position, for one) and writes it with the rest of its save
// list. Thread creation, membership, folder, workgroup and deletion handlers
// share them, so that a new membership, invitation or placement has the same
// fields whichever handler made it.
//
// A placement can hold only a folder, a thread or a contact: CreateFolderObject
// stops the process for any other object id, as its callers' own invariant.
// An id that comes from the page or the store is checked with
// CanPlaceInFolder first, and the request refused when it fails.
//
// Stateless; any thread. Internal to the handlers.
#ifndef SYNCER_APP_HANDLERS_OBJECT_FACTORIES_H_
#define SYNCER_APP_HANDLERS_OBJECT_FACTORIES_H_

#include <memory>
#include <string>

#include "access.pb.h"
#include "syncer.pb.h"
#include "users_common.pb.h"

namespace syncer {

// Whether `object_id` names a folder, a thread or a contact.
bool CanPlaceInFolder(const std::string& object_id);

// A placement of `object_id` in `folder_id`, rooted at the folder, with the
// object type its id names and, for a thread, the thread's access level
// `level`. It has no position until the caller sets one.
std::shared_ptr<FolderObject> CreateFolderObject(const std::string& folder_id, const std::string& object_id,
                                                 const proto::access::ThreadAccess_Level& level);

// The temporary id under which a move files `object_id` in `folder_id`
// (both as stored): made of the two ids alone, so that the same on every
// device. Two devices that move one object into one folder before either
// has heard of the other's move then make one placement, which the server,
// keeping one server id for each temporary id of the account, holds once.
std::string MovePlacementId(const std::string& folder_id, const std::string& object_id);

// Gives `to` the fields of `from` that a placement keeps when another one
// replaces it, as `from` has them (set or not): its visibility, link data,
// created time, access level and what it says of the object. With `mark`,
// each field that changes gets its dirty mark.
void KeepPlacementFields(const FolderObject& from, FolderObject* to, bool mark);

// A membership of `user_id` in `thread_id`, rooted at the thread: a recipient
// (not yet a participant) with the access level `level`, added now (the
// factory's own clock reading) and with no message seen.
std::shared_ptr<ThreadMember> CreateThreadMember(const std::string& thread_id, const std::string& user_id,
                                                 const proto::access::ThreadAccess_Level& level);

// A pending invitation of `contact` to `thread_id`, rooted at the thread:
// name, first e-mail address and first phone number from the contact (the
// contact info is the phone number when there is one, else the address),
// whether to suppress the invitation's notification, the company invitation
// it stands for, and the access level `level`.
std::shared_ptr<InvitedThreadMember> CreateInvitedThreadMember(const std::string& thread_id,
                                                               const proto::users::AddressBookContact& contact,
                                                               const proto::access::ThreadAccess_Level& level);

// ---- Folder and workgroup memberships (the folder sharing and workgroup
// families).

// A membership of `user_id` in `folder_id`, rooted at the folder: a plain
// member, created now (the factory's own clock reading).
std::shared_ptr<FolderMember> CreateFolderMember(const std::string& folder_id, const std::string& user_id);

// A pending invitation of `contact` to `folder_id`, rooted at the folder,
// filled from the contact as CreateInvitedThreadMember fills a thread's (the
// phone number wins the contact info); a folder invitation has no access
// level. A workgroup invites people into its folder with it.
std::shared_ptr<InvitedFolderMember> CreateInvitedFolderMember(const std::string& folder_id,
                                                               const proto::users::AddressBookContact& contact);

// A membership of `user_id` in `workgroup_id`, rooted at the workgroup: a
// plain member.
std::shared_ptr<WorkgroupMember> CreateWorkgroupMember(const std::string& workgroup_id, const std::string& user_id);

}  // namespace syncer

#endif  // SYNCER_APP_HANDLERS_OBJECT_FACTORIES_H_
