// Server-forwarding handlers: the page's requests that only the server can
// answer (moving a folder, restoring a document version, inviting contacts,
// checking a member limit, ...). Each copies its request's fields into one
// server request, makes one endpoint call on the engine's API client, and
// then, as its reply rule says, hands the reply's objects to the engine's
// network update path, copies reply fields into the response, or reports the
// server's refusal.
//
// None of them writes to the store itself, records a metric or takes a lock:
// what the server sends back reaches the store and the page through the
// engine's own change record, never the handler's. A call that failed (no
// engine, network, HTTP status, a client that is stopping) is a false result
// unless the handler's rule says the page is told of success regardless.
#include <string>

#include "api.pb.h"
#include "handlers.pb.h"
#include "syncer/app/api/api.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/server_calls.h"
#include "syncer/core/database/database.h"

namespace syncer {

namespace {

using proto::api::SyncerResponse;

// The reply is a bare update: applied when it carries no error, and then the
// handler succeeds; an error applies nothing and fails.
bool ApplyUnlessError(ApplicationInterface* application, const SyncerResponse& reply) {
  // The test comes before the apply because one reply can carry both an error and payloads. It
  // looks at presence alone, so an error message with no field filled in still refuses the reply
  // and keeps its payloads out of the store.
  if (reply.has_error()) return false;
  // Here the whole reply is the update. Handlers whose reply wraps the update in a field check
  // that wrapper's own error and pass the inner message instead.
  ApplyUserAction(application, reply);
  return true;
}

// The server's refusal shown in its own words: an error with a message puts
// the message in the response and succeeds, one without a message fails; a
// reply without an error has its updates applied.
template <typename Reply, typename Response>
bool ErrorTextOrApply(ApplicationInterface* application, const Reply& reply, Response* response) {
  // Reply needs error() and updates(), Response needs set_error_message(); EditProfile and
  // InviteAddressBookContacts use this with their own types. Updates that arrive beside an error
  // are dropped on both error paths, since each returns before the apply.
  if (reply.has_error()) {
    // Presence decides here, not content: an error that carries only a retry flag gives the page
    // nothing to show, so the call fails. A message that is present but empty would still take the
    // success path below.
    if (!reply.error().has_message()) return false;
    response->set_error_message(reply.error().message());
    return true;
  }
  // A reply with neither error nor updates also comes here: updates() then yields the default
  // empty message, and the handler succeeds.
  ApplyUserAction(application, reply.updates());
  return true;
}

}  // namespace

// Sends what the page gave and leaves the rest unset, so the server can tell "leave the job title
// alone" from "make it empty". The reply follows ErrorTextOrApply, so true can also mean a refusal
// with error_message set.
bool Handlers::EditProfile(const proto::handlers::EditProfile_Request& request,
                           proto::handlers::EditProfile_Response* response, Changes*) {
  proto::api::AccountRequest server;
  // Calling mutable_edit_profile() marks the submessage present even if nothing is then set in it.
  // This test keeps an empty edit off the wire: with neither field given, the account call still
  // goes out, but without edit_profile.
  if (request.has_name() || request.has_job_title()) {
    proto::api::AccountRequest_EditProfile* edit = server.mutable_edit_profile();
    if (request.has_name()) edit->set_name(request.name());
    if (request.has_job_title()) edit->set_job_title(request.job_title());
  }
  proto::api::AccountResponse reply;
  if (!CallServer(application_, &API::Account, server, &reply)) return false;
  return ErrorTextOrApply(application_, reply, response);
}

// The endpoint takes a list and the page gives one id, so the list has exactly one element; an
// unset id is sent as one empty string, not as an empty list. The reply body is not looked at:
// true means that the call itself went through.
bool Handlers::RequestAccess(const proto::handlers::RequestAccess_Request& request,
                             proto::handlers::RequestAccess_Response*, Changes*) {
  proto::api::AccessRequest server;
  server.add_object_ids(request.object_id());
  proto::api::GenericResponse reply;
  return CallServer(application_, &API::RequestAccess, server, &reply);
}

// The one restore that depends on local data: the database turns the message id into the server
// request, and the page's other fields are not passed on. The restored content comes back as an
// update in the reply, so the response stays empty.
bool Handlers::RestoreDocumentVersion(const proto::handlers::RestoreDocumentVersion_Request& request,
                                      proto::handlers::RestoreDocumentVersion_Response*, Changes*) {
  proto::api::RestoreVersionRequest server;
  // A stored checkpoint that cannot be read is logged by the filler; the
  // request must not go out without it.
  if (!database_->FillRestoreVersionRequest(&server, request.message_id())) return false;
  SyncerResponse reply;
  if (!CallServer(application_, &API::RestoreVersion, server, &reply)) return false;
  return ApplyUnlessError(application_, reply);
}

// The four fields are set without asking whether the page gave them. A setter marks its field
// present, so a request with just folder_id reaches the server with new_parent_id,
// current_folder_id and action present as empty strings. Guarding them with has_ checks would
// change what is sent.
bool Handlers::MoveFolder(const proto::handlers::MoveFolder_Request& request, proto::handlers::MoveFolder_Response*,
                          Changes*) {
  proto::api::MoveFolderRequest server;
  server.set_folder_id(request.folder_id());
  server.set_new_parent_id(request.new_parent_id());
  server.set_current_folder_id(request.current_folder_id());
  server.set_action(request.action());
  SyncerResponse reply;
  if (!CallServer(application_, &API::MoveFolder, server, &reply)) return false;
  return ApplyUnlessError(application_, reply);
}

// Contacts are copied whole and in order, duplicates included, and an empty list still makes the
// call. A refusal with a message is reported as true with error_message set, so the page must look
// at the response and not just at the result.
bool Handlers::InviteAddressBookContacts(const proto::handlers::InviteAddressBookContacts_Request& request,
                                         proto::handlers::InviteAddressBookContacts_Response* response, Changes*) {
  proto::api::InviteRequest server;
  // add_contacts() returns a new empty element, so MergeFrom acts as a plain copy and nothing from
  // an earlier contact can mix in.
  for (const proto::users::AddressBookContact& contact : request.contacts()) server.add_contacts()->MergeFrom(contact);
  if (request.has_message()) server.set_message(request.message());
  proto::api::InviteResponse reply;
  if (!CallServer(application_, &API::Invite, server, &reply)) return false;
  return ErrorTextOrApply(application_, reply, response);
}

// The reply is split in two: suggestions go to the page in the response, updates go to the store.
// The service is set without a presence check, so a request that names none still sends the enum's
// default value explicitly.
bool Handlers::ImportServiceAddressBook(const proto::handlers::ImportServiceAddressBook_Request& request,
                                        proto::handlers::ImportServiceAddressBook_Response* response, Changes*) {
  proto::api::ImportServiceAddressBookRequest server;
  server.set_service(request.service());
  proto::api::ImportAddressBookResponse reply;
  if (!CallServer(application_, &API::ImportServiceAddressBook, server, &reply)) return false;
  // This stands before the copying so that a refused import leaves the response empty. The error's
  // message is not handed on, unlike in InviteAddressBookContacts.
  if (reply.has_error()) return false;
  for (const proto::api::ImportAddressBookResponse_ContactSuggestion& from : reply.contact_suggestions()) {
    // The two suggestion types are separate messages, so the fields are carried over one by one.
    // The presence checks keep unset fields unset: a suggestion with just info set reaches the
    // page without user_id or name. A field added to both types also needs a line here.
    proto::handlers::ImportServiceAddressBook_Response_ContactSuggestion* to = response->add_contact_suggestions();
    if (from.has_user_id()) to->set_user_id(from.user_id());
    if (from.has_name()) to->set_name(from.name());
    if (from.has_info()) to->set_info(from.info());
    for (const proto::users::Pictures_Image& picture : from.pictures()) to->add_pictures()->MergeFrom(picture);
  }
  // Clearing first makes the list exactly the reply's, whatever the response held when it was
  // passed in.
  response->clear_invite_suggestions();
  for (const proto::users::AddressBookContact& contact : reply.invite_suggestions()) {
    response->add_invite_suggestions()->MergeFrom(contact);
  }
  ApplyUserAction(application_, reply.updates());
  return true;
}

// Infos are sent as given, in order and with duplicates kept. Any error in the reply fails the
// handler, with or without a message, because the response is not used to carry text to the page.
bool Handlers::AddContacts(const proto::handlers::AddContacts_Request& request, proto::handlers::AddContacts_Response*,
                           Changes*) {
  proto::api::AddContactsRequest server;
  for (const std::string& info : request.infos()) server.add_infos(info);
  if (request.has_source()) server.set_source(request.source());
  proto::api::AddContactsResponse reply;
  if (!CallServer(application_, &API::AddContacts, server, &reply)) return false;
  if (reply.has_error()) return false;
  ApplyUserAction(application_, reply.updates());
  return true;
}

// Starts work on the server and reports whether the request was accepted as a call; the contents
// of the reply are not read. Unset fields go out as explicit defaults, for example refresh_now as
// false.
bool Handlers::RefetchFormulaImports(const proto::handlers::RefetchFormulaImports_Request& request,
                                     proto::handlers::RefetchFormulaImports_Response*, Changes*) {
  proto::api::RefetchFormulaImportsRequest server;
  server.set_document_id(request.document_id());
  server.set_secret_path(request.secret_path());
  server.set_import_range_id(request.import_range_id());
  server.set_refresh_now(request.refresh_now());
  proto::api::RefetchFormulaImportsResponse reply;
  return CallServer(application_, &API::RefetchFormulaImports, server, &reply);
}

// The update and its error sit one level down, in syncer_response. The refusal check comes before
// both the apply and the response, so a refused recovery reveals no deleted_user_id even if the
// reply carried one.
bool Handlers::RecoverThread(const proto::handlers::RecoverThread_Request& request,
                             proto::handlers::RecoverThread_Response* response, Changes*) {
  proto::api::RecoverThreadRequest server;
  server.set_thread_id(request.thread_id());
  // Presence matters for this flag: an explicit false from the page is sent as false, while a flag
  // the page left out stays out of the request.
  if (request.has_recover_access_check()) server.set_recover_access_check(request.recover_access_check());
  proto::api::RecoverThreadResponse reply;
  if (!CallServer(application_, &API::RecoverThread, server, &reply)) return false;
  if (reply.syncer_response().has_error()) return false;
  ApplyUserAction(application_, reply.syncer_response());
  // Set without a presence check, so after a successful recovery the field is present; it is the
  // empty string when the reply names no deleted user.
  response->set_deleted_user_id(reply.deleted_user_id());
  return true;
}

// Returns true both when the folder was joined and when the server answered with an alert. The
// page tells the two apart by whether alert_user_error is present in the response.
bool Handlers::JoinFolder(const proto::handlers::JoinFolder_Request& request,
                          proto::handlers::JoinFolder_Response* response, Changes*) {
  proto::api::JoinFolderRequest server;
  server.set_folder_id(request.folder_id());
  server.set_secret_path(request.secret_path());
  proto::api::JoinFolderResponse reply;
  if (!CallServer(application_, &API::JoinFolder, server, &reply)) return false;
  // The branches exclude each other: with an alert, updates in the same reply are not applied, so
  // the store does not show a join that the page is told was stopped.
  if (reply.has_alert_user_error()) {
    response->mutable_alert_user_error()->MergeFrom(reply.alert_user_error());
  } else {
    ApplyUserAction(application_, reply.updates());
  }
  return true;
}

// The thread id is passed on as it is, and local effects come solely from the update in the reply.
// An error in that reply therefore leaves the store as it was.
bool Handlers::WipeoutThread(const proto::handlers::WipeoutThread_Request& request,
                             proto::handlers::WipeoutThread_Response*, Changes*) {
  proto::api::WipeoutThreadRequest server;
  server.set_thread_id(request.thread_id());
  SyncerResponse reply;
  if (!CallServer(application_, &API::WipeoutThread, server, &reply)) return false;
  return ApplyUnlessError(application_, reply);
}

// Unlike RestoreDocumentVersion, this reads nothing from the database: the five request fields
// identify the version by themselves. They are the same five that LoadDocumentVersion sends, but
// here the reply is an update for the store.
bool Handlers::RestoreDocumentVersionFromHash(const proto::handlers::RestoreDocumentVersionFromHash_Request& request,
                                              proto::handlers::RestoreDocumentVersionFromHash_Response*, Changes*) {
  proto::api::RestoreVersionFromHashRequest server;
  server.set_secret_path(request.secret_path());
  server.set_thread_id(request.thread_id());
  server.set_document_id(request.document_id());
  server.set_version(request.version());
  server.set_sequence(request.sequence());
  SyncerResponse reply;
  if (!CallServer(application_, &API::RestoreVersionFromHash, server, &reply)) return false;
  return ApplyUnlessError(application_, reply);
}

// Fetches a version for display: the document data and sections go into the response and nothing
// goes to the store, so looking at an old version does not replace the current one.
bool Handlers::LoadDocumentVersion(const proto::handlers::LoadDocumentVersion_Request& request,
                                   proto::handlers::LoadDocumentVersion_Response* response, Changes*) {
  proto::api::LoadDocumentVersionRequest server;
  server.set_secret_path(request.secret_path());
  server.set_thread_id(request.thread_id());
  server.set_document_id(request.document_id());
  server.set_version(request.version());
  server.set_sequence(request.sequence());
  proto::api::LoadDocumentVersionResponse reply;
  if (!CallServer(application_, &API::LoadDocumentVersion, server, &reply)) return false;
  // The refusal is a plain string in this reply, not an error message object. Returning here keeps
  // document data that came beside it out of the response, and the page gets true with text to
  // show.
  if (reply.has_error_message()) {
    response->set_error_message(reply.error_message());
    return true;
  }
  // This marks document_data as present even when the reply had none, so on success the page finds
  // the field there, possibly empty.
  response->mutable_document_data()->MergeFrom(reply.document_data());
  response->clear_cell_sections();
  for (const Section& section : reply.cell_sections()) response->add_cell_sections()->MergeFrom(section);
  return true;
}

// The two time bounds travel both ways: the page's are sent even when zero, and the reply's come
// back for the page. Versions keep the server's order, and this reply has no refusal branch, so a
// call that went through succeeds.
bool Handlers::LoadDocumentVersionHistory(const proto::handlers::LoadDocumentVersionHistory_Request& request,
                                          proto::handlers::LoadDocumentVersionHistory_Response* response, Changes*) {
  proto::api::LoadDocumentVersionHistoryRequest server;
  server.set_thread_id(request.thread_id());
  server.set_document_id(request.document_id());
  server.set_secret_path(request.secret_path());
  server.set_focused_version(request.focused_version());
  server.set_newest_created_usec(request.newest_created_usec());
  server.set_oldest_created_usec(request.oldest_created_usec());
  proto::api::LoadDocumentVersionHistoryResponse reply;
  if (!CallServer(application_, &API::LoadDocumentVersionHistory, server, &reply)) return false;
  // Zero means no bound here, even if the server set it explicitly, and stays out of the response.
  // A reply with newest 0 and oldest 3 gives the page oldest_created_usec 3 and no newest field.
  if (reply.newest_created_usec() != 0) response->set_newest_created_usec(reply.newest_created_usec());
  if (reply.oldest_created_usec() != 0) response->set_oldest_created_usec(reply.oldest_created_usec());
  for (const proto::threads::DocumentVersion& version : reply.versions()) response->add_versions()->MergeFrom(version);
  return true;
}

// Neither the call's result nor the reply is used, so an error or payloads in the reply have no
// effect on the page or the store.
bool Handlers::ElementLeaveFeedback(const proto::handlers::ElementLeaveFeedback_Request& request,
                                    proto::handlers::ElementLeaveFeedback_Response*, Changes*) {
  proto::api::ElementLeaveFeedbackRequest server;
  server.set_element_config_id(request.element_config_id());
  server.set_feedback(request.feedback());
  server.set_contact_email(request.contact_email());
  server.set_version_number(request.version_number());
  SyncerResponse reply;
  // Feedback is fire and forget: the page is told it went whatever happened.
  CallServer(application_, &API::ElementLeaveFeedback, server, &reply);
  return true;
}

// Returns true even when the call fails. What separates the cases is updates_available: absent
// after a failed call, present as true or false after one that went through.
bool Handlers::UpdateSpreadsheetLink(const proto::handlers::UpdateSpreadsheetLink_Request& request,
                                     proto::handlers::UpdateSpreadsheetLink_Response* response, Changes*) {
  proto::api::UpdateSpreadsheetLinkRequest server;
  server.set_section_id(request.section_id());
  server.set_thread_id(request.thread_id());
  // The metadata is copied only if the page sent it, because mutable_spreadsheet_link_metadata()
  // would otherwise make an empty message present in the request. The plain fields around it are
  // sent as defaults when unset.
  if (request.has_spreadsheet_link_metadata()) {
    server.mutable_spreadsheet_link_metadata()->MergeFrom(request.spreadsheet_link_metadata());
  }
  server.set_unlink(request.unlink());
  server.set_check_for_updates(request.check_for_updates());
  server.set_section_sequence(request.section_sequence());
  proto::api::UpdateSpreadsheetLinkResponse reply;
  if (CallServer(application_, &API::UpdateSpreadsheetLink, server, &reply)) {
    response->set_updates_available(reply.updates_available());
  }
  return true;
}

// The response stays empty; the page learns of the converted folder through the update that
// ApplyUnlessError hands on.
bool Handlers::ConvertFolderToWorkgroup(const proto::handlers::ConvertFolderToWorkgroup_Request& request,
                                        proto::handlers::ConvertFolderToWorkgroup_Response*, Changes*) {
  proto::api::ConvertFolderToWorkgroupRequest server;
  server.set_folder_id(request.folder_id());
  SyncerResponse reply;
  if (!CallServer(application_, &API::ConvertFolderToWorkgroup, server, &reply)) return false;
  return ApplyUnlessError(application_, reply);
}

// True means that the link was answered, not that it led to a folder: folder_id is in the response
// just when the reply had one, so the page must test for it.
bool Handlers::ResolveInviteLink(const proto::handlers::ResolveInviteLink_Request& request,
                                 proto::handlers::ResolveInviteLink_Response* response, Changes*) {
  proto::api::ResolveInviteLinkRequest server;
  server.set_invite_code(request.invite_code());
  server.set_url_slug(request.url_slug());
  proto::api::ResolveInviteLinkResponse reply;
  if (!CallServer(application_, &API::ResolveInviteLink, server, &reply)) return false;
  // Applied as it is: an error in it does not undo what the link resolved to.
  ApplyUserAction(application_, reply.syncer_response());
  if (reply.has_folder_id()) response->set_folder_id(reply.folder_id());
  return true;
}

// Slide ids are sent in the page's order without removing duplicates. The reply carries nothing
// that is used, so the result is that of the call.
bool Handlers::UpdateInsightsData(const proto::handlers::UpdateInsightsData_Request& request,
                                  proto::handlers::UpdateInsightsData_Response*, Changes*) {
  proto::api::UpdateThreadInsightsRequest server;
  server.set_thread_id(request.thread_id());
  server.set_secret_path(request.secret_path());
  for (const std::string& id : request.read_slide_ids()) server.add_read_slide_ids(id);
  proto::api::GenericResponse reply;
  return CallServer(application_, &API::UpdateThreadInsights, server, &reply);
}

// The call's result is kept and returned after the copying, so a failed call still yields false.
// An empty reply simply adds no readers.
bool Handlers::GetInsightsData(const proto::handlers::GetInsightsData_Request& request,
                               proto::handlers::GetInsightsData_Response* response, Changes*) {
  proto::api::GetThreadInsightsRequest server;
  server.set_thread_id(request.thread_id());
  proto::api::GetThreadInsightsResponse reply;
  const bool called = CallServer(application_, &API::GetThreadInsights, server, &reply);
  for (const proto::api::GetThreadInsightsResponse_ReaderData& from : reply.readers()) {
    proto::handlers::GetInsightsData_Response_Reader* to = response->add_readers();
    // The user id is set even if the reply left it out, so a reader without one reaches the page
    // with a present, empty user_id beside its section ids.
    to->set_user_id(from.user_id());
    for (const std::string& id : from.seen_slide_section_ids()) to->add_seen_slide_section_ids(id);
  }
  return called;
}

// The optional fields are tested by value and not by presence. With create_new_thread false,
// existing_thread_id empty and unlink_existing_thread true, the server gets workgroup_id and
// unlink_existing_thread alone. The tests are independent, so several of the fields can go out
// together.
bool Handlers::UpdateWorkgroupChatThread(const proto::handlers::UpdateWorkgroupChatThread_Request& request,
                                         proto::handlers::UpdateWorkgroupChatThread_Response*, Changes*) {
  proto::api::UpdateWorkgroupChatThreadRequest server;
  server.set_workgroup_id(request.workgroup_id());
  if (request.create_new_thread()) server.set_create_new_thread(true);
  if (!request.existing_thread_id().empty()) server.set_existing_thread_id(request.existing_thread_id());
  if (request.unlink_existing_thread()) server.set_unlink_existing_thread(true);
  SyncerResponse reply;
  if (!CallServer(application_, &API::UpdateWorkgroupChatThread, server, &reply)) return false;
  return ApplyUnlessError(application_, reply);
}

// Asks the CanExternallyShare endpoint about user ids and emails in separate lists. The reply's
// two lists are copied straight across, and the answer is in them: true just says that the call
// went through, even if some ids are disallowed.
bool Handlers::CanShare(const proto::handlers::CanShare_Request& request, proto::handlers::CanShare_Response* response,
                        Changes*) {
  proto::api::CanShareRequest server;
  server.set_company_id(request.company_id());
  server.set_object_id(request.object_id());
  for (const std::string& id : request.user_ids()) server.add_user_ids(id);
  for (const std::string& email : request.user_emails()) server.add_user_emails(email);
  proto::api::CanShareResponse reply;
  const bool called = CallServer(application_, &API::CanExternallyShare, server, &reply);
  for (const std::string& id : reply.disallowed_user_ids()) response->add_disallowed_user_ids(id);
  for (const std::string& id : reply.allowed_user_ids()) response->add_allowed_user_ids(id);
  return called;
}

// The response is empty by design of the reply: the data comes as an update for the store. An
// unset min_updated_usec is sent as an explicit 0.
bool Handlers::LoadWorkgroupData(const proto::handlers::LoadWorkgroupData_Request& request,
                                 proto::handlers::LoadWorkgroupData_Response*, Changes*) {
  proto::api::LoadWorkgroupDataRequest server;
  server.set_workgroup_id(request.workgroup_id());
  server.set_min_updated_usec(request.min_updated_usec());
  SyncerResponse reply;
  if (!CallServer(application_, &API::LoadWorkgroupData, server, &reply)) return false;
  return ApplyUnlessError(application_, reply);
}

// Works as LoadWorkgroupData does, with the user id as the sole input; a caller that needs the
// result reads it from the store after the update is applied.
bool Handlers::LoadUserData(const proto::handlers::LoadUserData_Request& request,
                            proto::handlers::LoadUserData_Response*, Changes*) {
  proto::api::LoadUserDataRequest server;
  server.set_user_id(request.user_id());
  SyncerResponse reply;
  if (!CallServer(application_, &API::LoadUserData, server, &reply)) return false;
  return ApplyUnlessError(application_, reply);
}

// The result and the response's success field answer different questions: the handler returns true
// once the server has replied, and success says how the action went. A reply with nothing set
// gives true with success false and needs_auth false.
bool Handlers::PerformZoomAction(const proto::handlers::PerformZoomAction_Request& request,
                                 proto::handlers::PerformZoomAction_Response* response, Changes*) {
  proto::api::PerformZoomActionRequest server;
  server.set_thread_id(request.thread_id());
  server.set_action_type(request.action_type());
  proto::api::PerformZoomActionResponse reply;
  if (!CallServer(application_, &API::PerformZoomAction, server, &reply)) return false;
  response->set_success(reply.success());
  response->set_needs_auth(reply.needs_auth());
  // Copied only when present, so the page can take the field's presence as the sign that there are
  // meeting details to use.
  if (reply.has_start_meeting_response()) {
    response->mutable_start_meeting_response()->MergeFrom(reply.start_meeting_response());
  }
  return true;
}

// Finding no thread is not a failure: thread_id is then the empty string and the handler still
// returns true. False is left for a call that did not go through.
bool Handlers::GetExistingChatThreadForRecipients(
    const proto::handlers::GetExistingChatThreadForRecipients_Request& request,
    proto::handlers::GetExistingChatThreadForRecipients_Response* response, Changes*) {
  proto::api::GetExistingChatThreadForRecipientsRequest server;
  for (const std::string& id : request.user_ids()) server.add_user_ids(id);
  for (const std::string& email : request.contact_emails()) server.add_contact_emails(email);
  proto::api::GetExistingChatThreadForRecipientsResponse reply;
  if (!CallServer(application_, &API::GetExistingChatThreadForRecipients, server, &reply)) return false;
  response->set_thread_id(reply.thread_id());
  return true;
}

// Returns true even when the call fails, and then the response is empty. The two update flags are
// sent only if the page gave them, so an explicit false differs from a flag left out.
bool Handlers::UpdateMagicPaste(const proto::handlers::UpdateMagicPaste_Request& request,
                                proto::handlers::UpdateMagicPaste_Response* response, Changes*) {
  proto::api::UpdateMagicPasteRequest server;
  server.set_thread_id(request.thread_id());
  server.set_section_id(request.section_id());
  if (request.has_update_automatic()) server.set_update_automatic(request.update_automatic());
  if (request.has_update_indication()) server.set_update_indication(request.update_indication());
  proto::api::UpdateMagicPasteResponse reply;
  if (CallServer(application_, &API::UpdateMagicPaste, server, &reply)) {
    // The section becomes present on this path even if the reply had none, which lets the page
    // tell an answered call from a failed one.
    response->mutable_section()->MergeFrom(reply.section());
    for (const proto::api::UpdateMagicPasteResponse_IndicationData& from : reply.indication_data()) {
      proto::handlers::UpdateMagicPaste_Response_IndicationData* to = response->add_indication_data();
      to->set_doc_title(from.doc_title());
      to->set_external_link(from.external_link());
    }
  }
  return true;
}

// The call is made with or without a root id. Although the reply has the type of an update, it is
// not applied or checked for an error: the result is that of the call.
bool Handlers::DebugRoot(const proto::handlers::DebugRoot_Request& request, proto::handlers::DebugRoot_Response*,
                         Changes*) {
  proto::api::DebugRootRequest server;
  // The database fills the request for the given root. Without one the server gets a request with
  // no root in it.
  if (request.has_root_id()) database_->AddDebugRoot(request.root_id(), &server);
  SyncerResponse reply;
  return CallServer(application_, &API::DebugRoot, server, &reply);
}

// Returns true whether or not the limit is hit. A hit is shown by alert_user_error being present,
// and presence alone decides, so an alert with no fields set is passed on as well.
bool Handlers::CheckThreadMemberLimit(const proto::handlers::CheckThreadMemberLimit_Request& request,
                                      proto::handlers::CheckThreadMemberLimit_Response* response, Changes*) {
  proto::api::CheckThreadMemberLimitRequest server;
  server.set_thread_id(request.thread_id());
  proto::api::CheckThreadMemberLimitResponse reply;
  if (!CallServer(application_, &API::CheckThreadMemberLimit, server, &reply)) return false;
  if (reply.has_alert_user_error()) response->mutable_alert_user_error()->MergeFrom(reply.alert_user_error());
  return true;
}

// Follows the same rule as CheckThreadMemberLimit for a folder: a response without an alert,
// together with true, means that the server raised none.
bool Handlers::CheckFolderMemberLimit(const proto::handlers::CheckFolderMemberLimit_Request& request,
                                      proto::handlers::CheckFolderMemberLimit_Response* response, Changes*) {
  proto::api::CheckFolderMemberLimitRequest server;
  server.set_folder_id(request.folder_id());
  proto::api::CheckFolderMemberLimitResponse reply;
  if (!CallServer(application_, &API::CheckFolderMemberLimit, server, &reply)) return false;
  if (reply.has_alert_user_error()) response->mutable_alert_user_error()->MergeFrom(reply.alert_user_error());
  return true;
}

}  // namespace syncer
