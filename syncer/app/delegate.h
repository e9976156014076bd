// The host, as the core sees it: the one interface through which the engine
// hands finished changes over for the page, asks for a sign-out, reports that
// uploading started or stopped, asks for desktop notifications and reports
// the changes that stay unsaved.
//
// The engine, its loops and the API client hold a plain pointer to one
// delegate per account and call it from their own threads (loop threads,
// update threads, the host's thread-pool threads, host threads that feed
// websocket input), often at the same time, so an implementation must allow
// concurrent calls and must outlive every thread that can call it. The
// arguments stay the caller's; an implementation copies what it keeps.
//
// It lives beside the API client, the lowest layer that calls it (for the
// sign-out), so that the engine and the host bridge above reach it too.
#ifndef SYNCER_APP_DELEGATE_H_
#define SYNCER_APP_DELEGATE_H_

#include <string>

#include <google/protobuf/repeated_field.h>

#include "api.pb.h"
#include "syncer.pb.h"

namespace syncer {

class Changes;

class Delegate {
 public:
  virtual ~Delegate() = default;

  // What one applied update, upload, parcel fetch, bulk payload, checksum
  // answer or backlog answer changed, for the page.
  virtual void ApplyChanges(Changes* changes) = 0;
  // The server no longer accepts the session token of `user_id`'s client.
  virtual void ClientShouldSignOut(proto::api::SignOutReason_Code reason, const std::string& user_id) = 0;

  // The rest have no effect unless the host wants them.

  // Uploading of local changes started (true) or stopped (false).
  virtual void SavingPayloadsChanged(bool saving_payloads) {}
  // The notifications of an update from the engine's notification source.
  virtual void ShowNotifications(const google::protobuf::RepeatedPtrField<Notification>& notifications) {}
  // The local changes that stay unsaved after repeated failed uploads; an
  // empty record once an upload succeeds again.
  virtual void UpdateUnsavedChanges(const UnsavedChanges& status) {}
};

}  // namespace syncer

#endif  // SYNCER_APP_DELEGATE_H_
