// The host callbacks, as the core sees them: finished changes for the page, a
// request to sign the user out, the start and end of uploading, desktop
// notifications and reports of unsaved changes.
//
// The engine, its loops and the API client hold a plain pointer to one
// delegate per account and call it from their own threads (loop threads,
// update threads, the host's thread-pool threads), often at the same time, so
// an implementation must allow concurrent calls and outlive every caller. The
// arguments stay the caller's; an implementation copies what it keeps.
#ifndef SYNCER_APP_API_DELEGATE_H_
#define SYNCER_APP_API_DELEGATE_H_

#include <string>

#include <google/protobuf/repeated_field.h>

#include "api.pb.h"
#include "syncer.pb.h"

namespace syncer {

class Changes;

class Delegate {
 public:
  virtual ~Delegate() = default;

  // What one applied update or upload changed, for the page.
  virtual void ApplyChanges(Changes* changes) = 0;
  // The server no longer accepts the session token of `user_id`'s client.
  virtual void ClientShouldSignOut(proto::api::SignOutReason_Code reason, const std::string& user_id) = 0;
  // Uploading of local changes started (true) or stopped (false).
  virtual void SavingPayloadsChanged(bool saving_payloads) {}
  virtual void ShowNotifications(const google::protobuf::RepeatedPtrField<Notification>& notifications) {}
  // The local changes that stay unsaved after repeated failed uploads.
  virtual void UpdateUnsavedChanges(const UnsavedChanges& status) {}
};

}  // namespace syncer

#endif  // SYNCER_APP_API_DELEGATE_H_
