// CRM-record handlers: the Kestrane records, record views, reports and
// subscriptions that documents show.
//
// Three kinds: two local edits that leave their object dirty for the upload
// (a record's pending edits, a thread's subscription removed), two reads of a
// stored parcel that fetch it from the server only when it is missing, and
// the forwarding handlers that pass the page's request to one endpoint, as
// forwarding.cc's do. UPDATE_OBJECT_TAG does nothing. None logs or records a
// metric; the local edits hold the store's edit scope from the read to the
// save, so that a network update landing in between is not lost.
#include <memory>
#include <string>

#include "api.pb.h"
#include "handlers.pb.h"
#include "kestrane.pb.h"
#include "syncer.pb.h"
#include "syncer/app/api/api.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/server_calls.h"
#include "syncer/core/database/database.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace {

using proto::api::SyncerResponse;

// The dirty marks: the numbers of the fields changed.
constexpr int kRecordEdits = 7;
// A field of the thread, while the mark above belongs to the record; each goes to add_dirty of its
// own message.
constexpr int kThreadKestraneRecordSubscriptions = 87;

// The parcel of `type` and `key` parsed into `message`: the stored one, or,
// when none is stored, the first the server sends for it, whose whole reply
// is then applied as a parcel fetch. False when neither has it, the call
// failed or the data does not parse.
template <typename Message>
bool LoadParcelMessage(Database* database, ApplicationInterface* application, Parcel_Type type, const std::string& key,
                       Message* message) {
  Parcel parcel;
  // A stored parcel is used as it is, whatever its age, and no call is made.
  if (!database->LoadParcel(type, key, &parcel)) {
    proto::api::GetParcelsRequest server;
    Parcel* wanted = server.add_parcels();
    wanted->set_type(type);
    wanted->set_key(key);
    SyncerResponse reply;
    if (!CallServer(application, &API::GetParcels, server, &reply)) return false;
    // A reply without parcels is a failure here, not an empty message, and is not applied.
    if (reply.payloads().parcels_size() == 0) return false;
    // Copied into the local parcel, so that the stored and the fetched case end in the same parse
    // below.
    parcel = reply.payloads().parcels(0);
    application->UpdateFromNetwork(reply, Source::GET_PARCELS);
  }
  // Data of length zero still parses, into an empty message, unless the type has required fields;
  // a true result does not promise that anything is set.
  return message->ParseFromString(parcel.data());
}

// The record space and the rules a subscription's create and update requests
// both carry, copied from the page's request into the server's.
template <typename PageRequest, typename ServerRequest>
void CopySubscriptionBody(const PageRequest& request, ServerRequest* server) {
  // Calling mutable_record_space marks the field as present even when the page gave no record
  // space, so the server then gets an empty one. The two optional messages at the end are tested
  // first and stay absent if the page left them out.
  server->mutable_record_space()->MergeFrom(request.record_space());
  // The rules are appended, not replaced. Both callers pass a new server request, so it ends up
  // with exactly the page's rules in the page's order.
  for (const auto& rule : request.rules()) server->add_rules()->MergeFrom(rule);
  for (const auto& rule : request.report_alert_rules()) server->add_report_alert_rules()->MergeFrom(rule);
  for (const auto& child : request.child_subscriptions()) server->add_child_subscriptions()->MergeFrom(child);
  if (request.has_record_space_change_alert_rule()) {
    server->mutable_record_space_change_alert_rule()->MergeFrom(request.record_space_change_alert_rule());
  }
  if (request.has_staleness_checker_params()) {
    server->mutable_staleness_checker_params()->MergeFrom(request.staleness_checker_params());
  }
}

}  // namespace

bool Handlers::UpdateKestraneRecord(const proto::handlers::UpdateKestraneRecord_Request& request,
                                    proto::handlers::UpdateKestraneRecord_Response*, Changes* changes) {
  Storage* storage = database_->storage();
  // Taken before the read: the record is changed as a whole message, and a write by someone else
  // between the read and the save would be overwritten by the older copy.
  Storage::EditScope scope(storage);
  KestraneRecord record;
  // A record that is not in the store cannot be edited; the handler fails and saves nothing.
  if (!storage->Read(request.id(), &record, false)) return false;
  // The new edits replace the old whole: a field the page dropped is gone.
  record.clear_edits();
  // Edits without content still leave the field present but empty, which differs from a record
  // that has no edits field.
  record.mutable_edits()->CopyFrom(request.edits());
  // Without the mark the save would be local only, as the mark is what tells the upload which
  // field changed.
  record.add_dirty(kRecordEdits);
  return storage->SaveObject(&record, changes);
}

bool Handlers::DeleteKestraneRecordSubscription(
    const proto::handlers::DeleteKestraneRecordSubscription_Request& request,
    proto::handlers::DeleteKestraneRecordSubscription_Response*, Changes* changes) {
  Storage* storage = database_->storage();
  Storage::EditScope scope(storage);
  Thread thread;
  // Read inside the edit scope, since the whole thread is written back below.
  if (!storage->Read(request.thread_id(), &thread, true)) return false;
  auto* subscriptions = thread.mutable_kestrane_record_subscriptions();
  for (int i = 0; i < subscriptions->size(); ++i) {
    // An id that matches no subscription is not an error: the thread is saved without a new mark
    // and the result is that of the save.
    if (subscriptions->Get(i).subscription_id() != request.subscription_id()) continue;
    // Erasing moves the later entries down by one: taking b out of a, b, c puts c at index 1,
    // which a loop that went on would step over. The break right after makes this harmless, and at
    // most one subscription is removed.
    subscriptions->erase(subscriptions->begin() + i);
    thread.add_dirty(kThreadKestraneRecordSubscriptions);
    break;
  }
  // The server hears of the removal with the thread's upload.
  return storage->SaveObject(&thread, changes);
}

bool Handlers::GetRedactedKestraneData(const proto::handlers::GetRedactedKestraneData_Request& request,
                                       proto::handlers::GetRedactedKestraneData_Response* response, Changes*) {
  // Parsed into a local message first, so a failure leaves the response untouched. A parcel
  // fetched on the way is applied by LoadParcelMessage through the application, which is why the
  // handler's own change list stays unused.
  proto::threads::RedactedKestraneMessageData data;
  if (!LoadParcelMessage(database_, application_, Parcel::KESTRANE_MESSAGE_DATA, request.key(), &data)) return false;
  *response->mutable_redacted_kestrane_message_data() = data;
  return true;
}

bool Handlers::GetKestraneRecordDescribe(const proto::handlers::GetKestraneRecordDescribe_Request& request,
                                         proto::handlers::GetKestraneRecordDescribe_Response* response, Changes*) {
  proto::kestrane::RecordDescribe describe;
  // The same path as for the redacted message data, with the parcel type and the message type
  // changed together: the type asked for decides how the bytes have to be parsed.
  if (!LoadParcelMessage(database_, application_, Parcel::KESTRANE_RECORD_DESCRIBE, request.key(), &describe)) {
    return false;
  }
  *response->mutable_describe() = describe;
  return true;
}

bool Handlers::UpdateObjectTag(const proto::handlers::UpdateObjectTag_Request&,
                               proto::handlers::UpdateObjectTag_Response*, Changes*) {
  return true;
}

bool Handlers::RefreshRecordLinks(const proto::handlers::RefreshRecordLinks_Request& request,
                                  proto::handlers::RefreshRecordLinks_Response*, Changes*) {
  proto::api::RefreshRecordLinksRequest server;
  server.set_thread_id(request.thread_id());
  for (const std::string& id : request.org_ids()) server.add_org_ids(id);
  // Needed for the call, but nothing in it is read here; the page learns only whether the call
  // succeeded.
  SyncerResponse reply;
  return CallServer(application_, &API::RefreshRecordLinks, server, &reply);
}

bool Handlers::GetKestraneRecordsRaw(const proto::handlers::GetKestraneRecordsRaw_Request& request,
                                     proto::handlers::GetKestraneRecordsRaw_Response* response, Changes*) {
  proto::api::GetKestraneRecordsRawRequest server;
  server.set_org_id(request.org_id());
  server.set_request_type(request.request_type());
  server.set_request_mode(request.request_mode());
  // All five parameter messages go out, empty when the page gave none.
  server.mutable_get_records_params()->MergeFrom(request.get_records_params());
  server.mutable_recent_params()->MergeFrom(request.recent_params());
  server.mutable_search_params()->MergeFrom(request.search_params());
  server.mutable_list_view_records_params()->MergeFrom(request.list_view_records_params());
  server.mutable_list_views_params()->MergeFrom(request.list_views_params());
  proto::api::GetKestraneRecordsRawResponse reply;
  // The result is kept and not tested at once, so the record list is emptied and refilled from the
  // reply in either case. The page learns of a failed call from the return value.
  const bool called = CallServer(application_, &API::GetKestraneRecordsRaw, server, &reply);
  response->clear_records();
  for (const proto::kestrane::Record& record : reply.records()) response->add_records()->MergeFrom(record);
  // Tested first, so that a reply without list view information leaves the field absent and not
  // present but empty.
  if (reply.has_list_view_info()) response->mutable_list_view_info()->MergeFrom(reply.list_view_info());
  return called;
}

// Has two kinds of failure. A call that did not get through returns false with the response
// untouched; a refusal by the server returns true, with success false and the server's message in
// the response.
bool Handlers::CreateKestraneRecordSubscription(
    const proto::handlers::CreateKestraneRecordSubscription_Request& request,
    proto::handlers::CreateKestraneRecordSubscription_Response* response, Changes*) {
  proto::api::CreateKestraneRecordSubscriptionRequest server;
  server.set_thread_id(request.thread_id());
  server.set_record_type(request.record_type());
  server.set_kestrane_org_id(request.kestrane_org_id());
  server.set_name(request.name());
  server.set_creation_reason(request.creation_reason());
  CopySubscriptionBody(request, &server);
  proto::api::CreateKestraneRecordSubscriptionResponse reply;
  if (!CallServer(application_, &API::CreateKestraneRecordSubscription, server, &reply)) return false;
  response->set_subscription_id(reply.subscription_id());
  response->set_success(reply.success());
  response->set_error_message(reply.error_message());
  // The server sends the effects of the new subscription along with its answer. They are applied
  // as the user's own action, and only when the subscription was really created.
  if (reply.success()) ApplyUserAction(application_, reply.syncer_response());
  return true;
}

// Differs from the create handler in its result: a refusal by the server returns false here,
// although the success flag and the error message have been filled in. Nothing from the reply is
// applied locally.
bool Handlers::UpdateKestraneRecordSubscription(
    const proto::handlers::UpdateKestraneRecordSubscription_Request& request,
    proto::handlers::UpdateKestraneRecordSubscription_Response* response, Changes*) {
  proto::api::UpdateKestraneRecordSubscriptionRequest server;
  server.set_subscription_id(request.subscription_id());
  server.set_thread_id(request.thread_id());
  server.set_name(request.name());
  // This flag and the two below are copied without asking whether the page set them. One left out
  // goes to the server as its default value, and the server cannot tell the two cases apart.
  server.set_enabled(request.enabled());
  server.set_delete_all_rules(request.delete_all_rules());
  server.set_hide_changes_made_by_self(request.hide_changes_made_by_self());
  CopySubscriptionBody(request, &server);
  proto::api::UpdateKestraneRecordSubscriptionResponse reply;
  if (!CallServer(application_, &API::UpdateKestraneRecordSubscription, server, &reply)) return false;
  response->set_success(reply.success());
  response->set_error_message(reply.error_message());
  return reply.success();
}

bool Handlers::QuantifyKestraneRecordSpace(const proto::handlers::QuantifyKestraneRecordSpace_Request& request,
                                           proto::handlers::QuantifyKestraneRecordSpace_Response* response, Changes*) {
  proto::api::QuantifyKestraneRecordSpaceRequest server;
  server.set_record_type(request.record_type());
  server.set_kestrane_org_id(request.kestrane_org_id());
  // Copied into a new request, so the merge amounts to a plain copy; the field is present even if
  // the page gave no record space.
  server.mutable_record_space()->MergeFrom(request.record_space());
  proto::api::QuantifyKestraneRecordSpaceResponse reply;
  if (!CallServer(application_, &API::QuantifyKestraneRecordSpace, server, &reply)) return false;
  response->set_size(reply.size());
  // A space over the limit is an answer and not a failure: the handler still returns true, and the
  // page has to look at this flag as well as at the size.
  response->set_record_space_size_limit_exceeded(reply.record_space_size_limit_exceeded());
  return true;
}

bool Handlers::GetKestraneGlobalDescribe(const proto::handlers::GetKestraneGlobalDescribe_Request& request,
                                         proto::handlers::GetKestraneGlobalDescribe_Response* response, Changes*) {
  proto::api::GetKestraneGlobalDescribeRequest server;
  server.set_org_id(request.org_id());
  server.set_api_source(request.api_source());
  proto::api::GetKestraneGlobalDescribeResponse reply;
  if (!CallServer(application_, &API::GetKestraneGlobalDescribe, server, &reply)) return false;
  // Emptied only once the call has succeeded, so the list holds this reply's descriptions alone,
  // and a failed call leaves the response as it was.
  response->clear_object_describes();
  for (const auto& describe : reply.object_describes()) response->add_object_describes()->MergeFrom(describe);
  return true;
}

bool Handlers::SaveKestraneReportSubscription(const proto::handlers::SaveKestraneReportSubscription_Request& request,
                                              proto::handlers::SaveKestraneReportSubscription_Response* response,
                                              Changes*) {
  proto::api::SaveKestraneReportSubscriptionRequest server;
  // Copied without a test, so a request that has no subscription id yet sends the default value in
  // its place.
  server.set_subscription_id(request.subscription_id());
  server.set_thread_id(request.thread_id());
  server.set_kestrane_org_id(request.kestrane_org_id());
  server.set_report_id(request.report_id());
  server.set_primary_column_label(request.primary_column_label());
  server.set_name(request.name());
  server.set_type(request.type());
  server.set_enabled(request.enabled());
  for (const auto& rule : request.alert_rules()) server.add_alert_rules()->MergeFrom(rule);
  proto::api::SaveKestraneReportSubscriptionResponse reply;
  if (!CallServer(application_, &API::SaveKestraneReportSubscription, server, &reply)) return false;
  response->set_success(reply.success());
  // A refusal by the server returns false, as in UpdateKestraneRecordSubscription, but no error
  // text is passed on: the success flag is all the page gets.
  return reply.success();
}

bool Handlers::GenerateKestraneRecordSubscriptionTemplate(
    const proto::handlers::GenerateKestraneRecordSubscriptionTemplate_Request& request,
    proto::handlers::GenerateKestraneRecordSubscriptionTemplate_Response* response, Changes*) {
  proto::api::GenerateKestraneRecordSubscriptionTemplateRequest server;
  server.set_kestrane_org_id(request.kestrane_org_id());
  server.set_creation_reason(request.creation_reason());
  // One source of the template, the first the page gave.
  if (request.has_object_type()) {
    server.set_object_type(request.object_type());
  } else if (request.has_list_view_id()) {
    // A request with both a list view and a report sends the list view alone. With none of the
    // four sources set, the server gets just the org and the reason.
    server.set_list_view_id(request.list_view_id());
  } else if (request.has_report_id()) {
    server.set_report_id(request.report_id());
  } else if (request.has_shared_subscription_message_id()) {
    server.set_shared_subscription_message_id(request.shared_subscription_message_id());
  }
  proto::api::GenerateKestraneRecordSubscriptionTemplateResponse reply;
  if (!CallServer(application_, &API::GenerateKestraneRecordSubscriptionTemplate, server, &reply)) return false;
  response->mutable_subscription_template()->MergeFrom(reply.subscription_template());
  return true;
}

bool Handlers::GetKestraneActionDescribe(const proto::handlers::GetKestraneActionDescribe_Request& request,
                                         proto::handlers::GetKestraneActionDescribe_Response* response, Changes*) {
  proto::api::GetKestraneActionDescribeRequest server;
  server.set_org_id(request.org_id());
  server.set_record_id(request.record_id());
  // The optional parts are sent only if the page set them, so the server can tell "not given" from
  // an empty value.
  if (request.has_preset_action_type()) server.set_preset_action_type(request.preset_action_type());
  if (request.has_custom_action_name()) server.set_custom_action_name(request.custom_action_name());
  if (request.has_metadata()) server.mutable_metadata()->MergeFrom(request.metadata());
  proto::api::GetKestraneActionDescribeResponse reply;
  // A failed call is not reported through the result: the handler returns true all the same and
  // has added no action description to the response.
  if (CallServer(application_, &API::GetKestraneActionDescribe, server, &reply)) {
    response->mutable_action_describe()->MergeFrom(reply.action_describe());
  }
  return true;
}

bool Handlers::SubmitKestraneAction(const proto::handlers::SubmitKestraneAction_Request& request,
                                    proto::handlers::SubmitKestraneAction_Response* response, Changes*) {
  proto::api::SubmitKestraneActionRequest server;
  server.set_org_id(request.org_id());
  server.set_action_name(request.action_name());
  server.set_action_type(request.action_type());
  // The object type and the context record are optional and stay absent when not given; the org,
  // the action name and its type are always copied.
  if (request.has_object_type()) server.set_object_type(request.object_type());
  if (request.has_context_record_id()) server.set_context_record_id(request.context_record_id());
  for (const auto& field : request.form_fields()) server.add_form_fields()->MergeFrom(field);
  proto::api::SubmitKestraneActionResponse reply;
  // Both a failed call and a refusal return true. After a refusal the response holds success false
  // and the server's errors; after a failed call nothing has been written to it.
  if (CallServer(application_, &API::SubmitKestraneAction, server, &reply)) {
    response->set_success(reply.success());
    response->clear_errors();
    for (const auto& error : reply.errors()) response->add_errors()->MergeFrom(error);
    // Copied whether or not a record was created, so the page has to look at the success flag
    // before it uses the id.
    response->set_created_record_id(reply.created_record_id());
    response->set_success_message(reply.success_message());
  }
  return true;
}

bool Handlers::EditKestraneRecordView(const proto::handlers::EditKestraneRecordView_Request& request,
                                      proto::handlers::EditKestraneRecordView_Response* response, Changes*) {
  proto::api::EditKestraneRecordViewRequest server;
  if (request.has_edits()) server.mutable_edits()->MergeFrom(request.edits());
  if (request.has_record_view_id()) server.set_record_view_id(request.record_view_id());
  SyncerResponse reply;
  // The reply is looked at only after a call that succeeded, and only for an error the server put
  // in it. That error reaches the page as api_error beside a true result; a call that failed
  // outright sets no api_error and returns true as well.
  if (CallServer(application_, &API::EditKestraneRecordView, server, &reply) && reply.has_error()) {
    response->mutable_api_error()->set_message(reply.error().message());
  }
  return true;
}

bool Handlers::RefreshRecordViews(const proto::handlers::RefreshRecordViews_Request& request,
                                  proto::handlers::RefreshRecordViews_Response*, Changes*) {
  proto::api::RefreshRecordViewsRequest server;
  server.set_thread_id(request.thread_id());
  // Both options are passed on only when given; without a record view id the request names just
  // the thread.
  if (request.has_refresh_now()) server.set_refresh_now(request.refresh_now());
  if (request.has_record_view_id()) server.set_record_view_id(request.record_view_id());
  SyncerResponse reply;
  // The result is that of the call alone; the reply's content is not examined here.
  return CallServer(application_, &API::RefreshRecordViews, server, &reply);
}

bool Handlers::GetKtrnActionsForRecord(const proto::handlers::GetKtrnActionsForRecord_Request& request,
                                       proto::handlers::GetKtrnActionsForRecord_Response* response, Changes*) {
  proto::api::GetKtrnActionsForRecordRequest server;
  server.set_org_id(request.org_id());
  server.set_record_id(request.record_id());
  proto::api::GetKtrnActionsForRecordResponse reply;
  if (CallServer(application_, &API::GetKtrnActionsForRecord, server, &reply)) {
    // Inside the test, so a failed call leaves the list as it was, where GetKestraneRecordsRaw
    // empties its list either way. The result is true in both cases.
    response->clear_action_describes();
    for (const auto& action : reply.action_describes()) response->add_action_describes()->MergeFrom(action);
  }
  return true;
}

}  // namespace syncer
