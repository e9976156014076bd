// The pieces of the user-update handlers that other families share: the
// merge of one element's preferences into a list of them (the user's, and a
// company's in the company update), and the fields the two user-update
// requests have in common.
//
// Plain functions over the messages they are handed; no lock, no store. Any
// thread, one message at a time. Internal to the handlers.
#ifndef SYNCER_APP_HANDLERS_USERS_H_
#define SYNCER_APP_HANDLERS_USERS_H_

#include <google/protobuf/repeated_field.h>

#include "elements_common.pb.h"
#include "handlers.pb.h"
#include "syncer.pb.h"

namespace syncer {

// Merges `update` into the entry of its element in `preferences` (made at
// the end when there is none): the update's prefs with a value come first,
// in the update's order, then the entry's old prefs whose keys the update
// does not name; a pref sent without a value deletes its key. Appends to
// `dirty_preferences` one record of the element naming every key the update
// sent, on every call.
void UpdateElementPreferences(
    const proto::elements::ElementPreferences& update,
    google::protobuf::RepeatedPtrField<proto::elements::ElementPreferences>* preferences,
    google::protobuf::RepeatedPtrField<proto::elements::DirtyElementPreference>* dirty_preferences);

// Applies to `user`, in place, the fields that both user-update requests
// carry (signal times, usage milestones, element preferences, feature usage,
// recent task searches and the four recently picked lists), each only when
// the request carries it, and appends the dirty mark of each field changed.
// Instantiated for UpdateUser_Request and UpdateUserLimited_Request.
template <typename Request>
void ApplyUserUpdate(const Request& request, User* user);

extern template void ApplyUserUpdate(const proto::handlers::UpdateUser_Request& request, User* user);
extern template void ApplyUserUpdate(const proto::handlers::UpdateUserLimited_Request& request, User* user);

}  // namespace syncer

#endif  // SYNCER_APP_HANDLERS_USERS_H_
