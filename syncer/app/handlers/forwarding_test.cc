// The server-forwarding handlers, one row of a table each, through Call
// against the loopback server over real HTTP: what each sends the endpoint,
// what it answers the page, whether the reply's objects were written as a
// user's action (and not into the call's own record), and what it answers
// when the call fails.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "api.pb.h"
#include "handlers.pb.h"
#include "kestrane.pb.h"
#include "syncer.pb.h"
#include "testing/engine_testing.h"
#include "testing/handlers_testing.h"

namespace syncer {
namespace {

using proto::handlers::Handler;
using syncer::testing::ServerCopy;
using syncer::testing::ServerId;

// The folder every applying reply carries; stored only when the handler
// applied the reply.
const std::string kFolder = ServerId(proto::id::FOLDER, "fwd001");

// Builds an update with a single folder under the fixed id. Rows use it as the whole reply or put
// it in the reply's update field, and the tests look for that id to learn whether the reply was
// applied.
proto::api::SyncerResponse WithFolder() {
  proto::api::SyncerResponse update;
  ServerCopy(update.mutable_payloads()->add_folders(), kFolder, kFolder);
  return update;
}

// For the rows that need a refusal the server put in words; an error without a message is built by
// hand where a row needs one.
proto::api::Error ErrorWithMessage(const std::string& message) {
  proto::api::Error error;
  error.set_message(message);
  return error;
}

// One handler call and what must come of it. Requests and replies are held as bytes and the checks
// as functions, so rows built from different message types fit into one vector. Row sets the first
// four members by position, so their order here matters.
struct Case {
  std::string name;
  Handler handler;
  // The last part of the path; the test puts "/2/" in front of it.
  std::string endpoint;
  std::string request;  // the handler request, binary
  // Empty when the body the server got is the request expected, else how it
  // differs.
  std::function<std::string(const std::string& body)> check_sent;
  std::string reply;  // the server's 200 answer
  // What Call must return when the server answers 200 with the reply above. When it is false, the
  // response must be empty and check_response is not run.
  bool ok;
  std::function<std::string(const std::string& response)> check_response;
  bool applies;  // the reply's folder is written as a user's action
  // What Call must return for the same request when the server answers 500. It is true for the
  // handlers that tell the page of success regardless.
  bool ok_when_failed;
  // Run just for rows with ok_when_failed; it expects a response with no field set.
  std::function<std::string(const std::string& response)> check_failed_response;
};

// Server messages carry full reflection, so a mismatch is reported field by field. The comparison
// counts presence: a field set to its default differs from one left unset, which is why rows spell
// out lines such as set_secret_path("").
template <typename M>
std::string Diff(const M& expected, const M& actual) {
  google::protobuf::util::MessageDifferencer differ;
  std::string report;
  // The differencer writes to the string while it compares, so this must come before Compare. The
  // report is read in the branch after Compare has run, when it is filled.
  differ.ReportDifferencesToString(&report);
  return differ.Compare(expected, actual) ? "" : report;
}

// Lite handler responses compare by their wire form: equal fields, equal
// bytes.
template <typename M>
std::string LiteDiff(const M& expected, const std::string& actual) {
  // Parsing and serializing again puts both sides through the same writer, so field order in the
  // handler's bytes cannot matter. Presence does: a string set to "" still takes a tag and a zero
  // length, so it differs from an unset one.
  M parsed;
  if (!parsed.ParseFromString(actual)) return "the response does not parse";
  return parsed.SerializeAsString() == expected.SerializeAsString() ? "" : "the response differs";
}

// Builds a Case from four message types and the functions that fill them. The types must be
// written out at each call because a lambda does not let the compiler deduce them through
// std::function; in return the lambdas can take auto*. The last argument can be left out for
// handlers that fail when the call fails.
template <typename HRequest, typename HResponse, typename SRequest, typename SReply>
Case Row(const std::string& name, Handler handler, const std::string& endpoint,
         const std::function<void(HRequest*)>& fill_request, const std::function<void(SRequest*)>& fill_sent,
         const std::function<void(SReply*)>& fill_reply, bool ok, const std::function<void(HResponse*)>& fill_response,
         bool applies, bool ok_when_failed = false) {
  HRequest request;
  fill_request(&request);
  SRequest sent;
  fill_sent(&sent);
  SReply reply;
  fill_reply(&reply);
  HResponse response;
  fill_response(&response);
  // Sets name, handler, endpoint and request by position; the members that follow are filled in by
  // name below.
  Case row{name, handler, endpoint, request.SerializeAsString()};
  // The expected message is captured by value because the row outlives this function's locals.
  row.check_sent = [sent](const std::string& body) {
    SRequest got;
    if (!got.ParseFromString(body)) return std::string("the body does not parse");
    // The device description is required in every body but is no part of a handler's own work, so
    // its presence is checked and it is then removed. Left in, it would show up as a difference in
    // each row.
    if (!got.has_device_version()) return std::string("no device description");
    got.clear_device_version();
    return Diff(sent, got);
  };
  row.reply = reply.SerializeAsString();
  row.ok = ok;
  row.check_response = [response](const std::string& bytes) { return LiteDiff(response, bytes); };
  row.applies = applies;
  row.ok_when_failed = ok_when_failed;
  // A failed call that is still reported as success must answer with nothing set, so a default
  // response is what to compare with.
  row.check_failed_response = [](const std::string& bytes) { return LiteDiff(HResponse(), bytes); };
  return row;
}

namespace h = proto::handlers;
namespace a = proto::api;

// The rows run in this order against one server. A handler can have several rows, one for each
// branch worth telling apart, and the order of Row's arguments is request, sent body, reply,
// result, response, applied, result on failure.
std::vector<Case> Cases() {
  std::vector<Case> cases;
  // EDIT_PROFILE: the edit only when a field is given; an error's message is
  // the answer, an error without one a failure, no error an applied update.
  cases.push_back(Row<h::EditProfile_Request, h::EditProfile_Response, a::AccountRequest, a::AccountResponse>(
      "edit profile", proto::handlers::EDIT_PROFILE, "account", [](auto* r) { r->set_job_title("Chef"); },
      [](auto* s) { s->mutable_edit_profile()->set_job_title("Chef"); },
      [](auto* p) { *p->mutable_updates() = WithFolder(); }, true, [](auto*) {}, true));
  // The request is empty, yet the call must go out, and without an edit_profile. The refusal has a
  // message, so the result is true and the text is in the response.
  cases.push_back(Row<h::EditProfile_Request, h::EditProfile_Response, a::AccountRequest, a::AccountResponse>(
      "edit profile, nothing to edit", proto::handlers::EDIT_PROFILE, "account", [](auto*) {}, [](auto*) {},
      [](auto* p) { *p->mutable_error() = ErrorWithMessage("Name taken"); }, true,
      [](auto* r) { r->set_error_message("Name taken"); }, false));
  cases.push_back(Row<h::EditProfile_Request, h::EditProfile_Response, a::AccountRequest, a::AccountResponse>(
      "edit profile, error without message", proto::handlers::EDIT_PROFILE, "account",
      [](auto* r) { r->set_name("N"); }, [](auto* s) { s->mutable_edit_profile()->set_name("N"); },
      [](auto* p) {
        // A retry flag makes the error present without giving it a message, which is the case that
        // must fail. The folder beside it shows that updates are dropped on that path as well.
        p->mutable_error()->set_should_retry(true);
        *p->mutable_updates() = WithFolder();
      },
      false, [](auto*) {}, false));
  // An object id the page left out is expected as one empty element in the list, not as an empty
  // list.
  cases.push_back(Row<h::RequestAccess_Request, h::RequestAccess_Response, a::AccessRequest, a::GenericResponse>(
      "request access", proto::handlers::REQUEST_ACCESS, "request-access", [](auto*) {},
      [](auto* s) { s->add_object_ids(""); }, [](auto*) {}, true, [](auto*) {}, false));
  cases.push_back(Row<h::RestoreDocumentVersion_Request, h::RestoreDocumentVersion_Response, a::RestoreVersionRequest,
                      a::SyncerResponse>(
      "restore document version", proto::handlers::RESTORE_DOCUMENT_VERSION, "restore-version",
      [](auto* r) {
        r->set_message_id("abcAMAmsg001");
        // Has no counterpart in the expected request: text the handler does not read must not
        // reach the server.
        r->set_ignored_text("not read");
      },
      [](auto* s) {
        s->set_message_id("abcAMAmsg001");
        // The page did not ask for this; it comes from the database's FillRestoreVersionRequest,
        // for a message id that this test has not stored anything under.
        s->set_revert_to_previous(true);
      },
      [](auto* p) { *p = WithFolder(); }, true, [](auto*) {}, true));
  // The page gives one field, and the other three must arrive present and empty. Because Diff
  // counts presence, leaving them unset in the handler would fail this row.
  cases.push_back(Row<h::MoveFolder_Request, h::MoveFolder_Response, a::MoveFolderRequest, a::SyncerResponse>(
      "move folder, only the folder given", proto::handlers::MOVE_FOLDER, "move-folder",
      [](auto* r) { r->set_folder_id("abcAFAfold01"); },
      [](auto* s) {
        s->set_folder_id("abcAFAfold01");
        s->set_new_parent_id("");
        s->set_current_folder_id("");
        s->set_action("");
      },
      [](auto* p) { *p = WithFolder(); }, true, [](auto*) {}, true));
  // The reply holds a folder and an error together, so the row fails if the payloads are applied
  // before the error is looked at.
  cases.push_back(Row<h::MoveFolder_Request, h::MoveFolder_Response, a::MoveFolderRequest, a::SyncerResponse>(
      "move folder, refused", proto::handlers::MOVE_FOLDER, "move-folder",
      [](auto* r) {
        r->set_folder_id("abcAFAfold01");
        r->set_new_parent_id("abcAFAfold02");
        r->set_current_folder_id("abcAFAfold03");
        r->set_action("move");
      },
      [](auto* s) {
        s->set_folder_id("abcAFAfold01");
        s->set_new_parent_id("abcAFAfold02");
        s->set_current_folder_id("abcAFAfold03");
        s->set_action("move");
      },
      [](auto* p) {
        *p = WithFolder();
        // Set after the assignment above, which replaces the whole message and would wipe out an
        // error set earlier.
        p->mutable_error()->set_message("no");
      },
      false, [](auto*) {}, false));
  cases.push_back(Row<h::InviteAddressBookContacts_Request, h::InviteAddressBookContacts_Response, a::InviteRequest,
                      a::InviteResponse>(
      "invite contacts", proto::handlers::INVITE_ADDRESS_BOOK_CONTACTS, "invite",
      [](auto* r) {
        // The two contacts have different fields set, so a handler that merged them into one
        // element or changed their order would be caught.
        r->add_contacts()->set_name("Ann");
        r->add_contacts()->add_emails("bo@example.com");
        r->set_message("Join us");
      },
      [](auto* s) {
        s->add_contacts()->set_name("Ann");
        s->add_contacts()->add_emails("bo@example.com");
        s->set_message("Join us");
      },
      [](auto* p) { *p->mutable_updates() = WithFolder(); }, true, [](auto*) {}, true));
  // Unlike a refused folder move, this refusal is a true result: the message goes to the page,
  // while the folder in the same reply must not be applied.
  cases.push_back(Row<h::InviteAddressBookContacts_Request, h::InviteAddressBookContacts_Response, a::InviteRequest,
                      a::InviteResponse>(
      "invite contacts, refused in words", proto::handlers::INVITE_ADDRESS_BOOK_CONTACTS, "invite", [](auto*) {},
      [](auto*) {},
      [](auto* p) {
        *p->mutable_error() = ErrorWithMessage("Too many invitations");
        *p->mutable_updates() = WithFolder();
      },
      true, [](auto* r) { r->set_error_message("Too many invitations"); }, false));
  // The page names no service, and the request must still carry the enum's default explicitly. The
  // reply feeds both the response and the store, so suggestions and the applied folder are checked
  // together.
  cases.push_back(Row<h::ImportServiceAddressBook_Request, h::ImportServiceAddressBook_Response,
                      a::ImportServiceAddressBookRequest, a::ImportAddressBookResponse>(
      "import service address book", proto::handlers::IMPORT_SERVICE_ADDRESS_BOOK, "import-service-address-book",
      [](auto* r) { r->set_ignored_text("not read"); },
      [](auto* s) { s->set_service(proto::users::ServiceImportEnum::GOOGLE); },
      [](auto* p) {
        // This suggestion has no info and the next has info alone, which shows that fields the
        // server left unset stay unset on the page's side.
        auto* suggestion = p->add_contact_suggestions();
        suggestion->set_user_id("abcAEAuser01");
        suggestion->set_name("Cy");
        suggestion->add_pictures()->set_url("https://pictures.example/cy");
        p->add_contact_suggestions()->set_info("dee@example.com");
        p->add_invite_suggestions()->set_name("Eve");
        *p->mutable_updates() = WithFolder();
      },
      true,
      [](auto* r) {
        auto* suggestion = r->add_contact_suggestions();
        suggestion->set_user_id("abcAEAuser01");
        suggestion->set_name("Cy");
        suggestion->add_pictures()->set_url("https://pictures.example/cy");
        r->add_contact_suggestions()->set_info("dee@example.com");
        r->add_invite_suggestions()->set_name("Eve");
      },
      true));
  cases.push_back(Row<h::ImportServiceAddressBook_Request, h::ImportServiceAddressBook_Response,
                      a::ImportServiceAddressBookRequest, a::ImportAddressBookResponse>(
      "import service address book, refused", proto::handlers::IMPORT_SERVICE_ADDRESS_BOOK,
      "import-service-address-book", [](auto*) {},
      [](auto* s) { s->set_service(proto::users::ServiceImportEnum::GOOGLE); },
      [](auto* p) {
        // A suggestion beside the error must not leak into the response: a refused import answers
        // with empty bytes, and the error's message is not passed on.
        p->add_invite_suggestions()->set_name("Eve");
        *p->mutable_error() = ErrorWithMessage("no");
        *p->mutable_updates() = WithFolder();
      },
      false, [](auto*) {}, false));
  // Two infos of different kinds go out as they are and in order. The page gives no source, so
  // none is expected in the request.
  cases.push_back(Row<h::AddContacts_Request, h::AddContacts_Response, a::AddContactsRequest, a::AddContactsResponse>(
      "add contacts", proto::handlers::ADD_CONTACTS, "add-contacts",
      [](auto* r) {
        r->add_infos("fay@example.com");
        r->add_infos("+15550100");
      },
      [](auto* s) {
        s->add_infos("fay@example.com");
        s->add_infos("+15550100");
      },
      [](auto* p) { *p->mutable_updates() = WithFolder(); }, true, [](auto*) {}, true));
  // One field is given, and the rest are expected as explicit defaults. The reply is empty because
  // the handler reads nothing from it.
  cases.push_back(Row<h::RefetchFormulaImports_Request, h::RefetchFormulaImports_Response,
                      a::RefetchFormulaImportsRequest, a::RefetchFormulaImportsResponse>(
      "refetch formula imports", proto::handlers::REFETCH_FORMULA_IMPORTS, "refetch-formula-imports",
      [](auto* r) { r->set_document_id("abcAAAdoc001"); },
      [](auto* s) {
        s->set_document_id("abcAAAdoc001");
        s->set_secret_path("");
        s->set_import_range_id("");
        s->set_refresh_now(false);
      },
      [](auto*) {}, true, [](auto*) {}, false));
  // Covers presence in both directions: a recover_access_check of false is sent because the page
  // set it, and deleted_user_id comes back present and empty though the reply had none.
  cases.push_back(
      Row<h::RecoverThread_Request, h::RecoverThread_Response, a::RecoverThreadRequest, a::RecoverThreadResponse>(
          "recover thread without a deleted user", proto::handlers::RECOVER_THREAD, "recover-thread",
          [](auto* r) { r->set_recover_access_check(false); },
          [](auto* s) {
            s->set_thread_id("");
            s->set_recover_access_check(false);
          },
          [](auto* p) { *p->mutable_syncer_response() = WithFolder(); }, true,
          [](auto* r) { r->set_deleted_user_id(""); }, true));
  // Here the page leaves recover_access_check out, so the expected request has no such field, in
  // contrast to the row above.
  cases.push_back(
      Row<h::RecoverThread_Request, h::RecoverThread_Response, a::RecoverThreadRequest, a::RecoverThreadResponse>(
          "recover thread, refused", proto::handlers::RECOVER_THREAD, "recover-thread",
          [](auto* r) { r->set_thread_id("abcACAthr001"); }, [](auto* s) { s->set_thread_id("abcACAthr001"); },
          [](auto* p) {
            *p->mutable_syncer_response() = WithFolder();
            // Asking for the mutable error is enough to make it present, with no field set:
            // has_error() is then true and the recovery must be refused.
            p->mutable_syncer_response()->mutable_error();
            // Must not reach the page, since the handler stops at the error before it fills the
            // response.
            p->set_deleted_user_id("abcAEAgone01");
          },
          false, [](auto*) {}, false));
  // The secret path was not given and is expected as an empty string in the request. The reply has
  // no alert, so its folder is applied and the response stays empty.
  cases.push_back(Row<h::JoinFolder_Request, h::JoinFolder_Response, a::JoinFolderRequest, a::JoinFolderResponse>(
      "join folder", proto::handlers::JOIN_FOLDER, "join-folder", [](auto* r) { r->set_folder_id("abcAFAfold01"); },
      [](auto* s) {
        s->set_folder_id("abcAFAfold01");
        s->set_secret_path("");
      },
      [](auto* p) { *p->mutable_updates() = WithFolder(); }, true, [](auto*) {}, true));
  // An alert is a true result whose meaning lies in the response. The folder in the same reply
  // must stay unapplied, which tells this branch from the plain join.
  cases.push_back(Row<h::JoinFolder_Request, h::JoinFolder_Response, a::JoinFolderRequest, a::JoinFolderResponse>(
      "join folder at the member cap", proto::handlers::JOIN_FOLDER, "join-folder", [](auto*) {},
      [](auto* s) {
        s->set_folder_id("");
        s->set_secret_path("");
      },
      [](auto* p) {
        p->mutable_alert_user_error()->set_error(proto::users::AlertUserError::HIT_MEMBER_CAP);
        *p->mutable_updates() = WithFolder();
      },
      true, [](auto* r) { r->mutable_alert_user_error()->set_error(proto::users::AlertUserError::HIT_MEMBER_CAP); },
      false));
  // The simplest applying handler: one id out, a bare update back, nothing in the response.
  cases.push_back(Row<h::WipeoutThread_Request, h::WipeoutThread_Response, a::WipeoutThreadRequest, a::SyncerResponse>(
      "wipe out thread", proto::handlers::WIPEOUT_THREAD, "wipeout-thread",
      [](auto* r) { r->set_thread_id("abcACAthr001"); }, [](auto* s) { s->set_thread_id("abcACAthr001"); },
      [](auto* p) { *p = WithFolder(); }, true, [](auto*) {}, true));
  // The page gives a version and a sequence, and the three identifying strings it left out must
  // still be sent as empty.
  cases.push_back(Row<h::RestoreDocumentVersionFromHash_Request, h::RestoreDocumentVersionFromHash_Response,
                      a::RestoreVersionFromHashRequest, a::SyncerResponse>(
      "restore version from hash", proto::handlers::RESTORE_DOCUMENT_VERSION_FROM_HASH, "restore-version-from-hash",
      [](auto* r) {
        r->set_version("v7");
        r->set_sequence(7);
      },
      [](auto* s) {
        s->set_secret_path("");
        s->set_thread_id("");
        s->set_document_id("");
        s->set_version("v7");
        s->set_sequence(7);
      },
      [](auto* p) { *p = WithFolder(); }, true, [](auto*) {}, true));
  // A loaded version goes to the page alone, so the last argument is false and no update may be
  // handed to the engine.
  cases.push_back(Row<h::LoadDocumentVersion_Request, h::LoadDocumentVersion_Response, a::LoadDocumentVersionRequest,
                      a::LoadDocumentVersionResponse>(
      "load document version", proto::handlers::LOAD_DOCUMENT_VERSION, "load-document-version",
      [](auto* r) { r->set_secret_path("s3cret"); },
      [](auto* s) {
        s->set_secret_path("s3cret");
        s->set_thread_id("");
        s->set_document_id("");
        s->set_version("");
        s->set_sequence(0);
      },
      [](auto* p) {
        p->mutable_document_data()->set_max_position_path("p9");
        p->add_cell_sections()->set_id("abcACBcell01");
      },
      true,
      [](auto* r) {
        r->mutable_document_data()->set_max_position_path("p9");
        r->add_cell_sections()->set_id("abcACBcell01");
      },
      false));
  // A refusal in words is a true result. The document data set beside the text must not appear in
  // the response, which shows that the handler returns before it copies.
  cases.push_back(Row<h::LoadDocumentVersion_Request, h::LoadDocumentVersion_Response, a::LoadDocumentVersionRequest,
                      a::LoadDocumentVersionResponse>(
      "load document version, refused in words", proto::handlers::LOAD_DOCUMENT_VERSION, "load-document-version",
      [](auto*) {},
      [](auto* s) {
        s->set_secret_path("");
        s->set_thread_id("");
        s->set_document_id("");
        s->set_version("");
        s->set_sequence(0);
      },
      [](auto* p) {
        p->set_error_message("gone");
        p->mutable_document_data()->set_max_position_path("p9");
      },
      true, [](auto* r) { r->set_error_message("gone"); }, false));
  // The bounds are treated differently on the way out and on the way back: an unset oldest bound
  // is sent as 0, but a 0 in the reply is not passed to the page.
  cases.push_back(Row<h::LoadDocumentVersionHistory_Request, h::LoadDocumentVersionHistory_Response,
                      a::LoadDocumentVersionHistoryRequest, a::LoadDocumentVersionHistoryResponse>(
      "load document version history", proto::handlers::LOAD_DOCUMENT_VERSION_HISTORY, "load-document-version-history",
      [](auto* r) { r->set_newest_created_usec(5); },
      [](auto* s) {
        s->set_thread_id("");
        s->set_document_id("");
        s->set_secret_path("");
        s->set_focused_version("");
        s->set_newest_created_usec(5);
        s->set_oldest_created_usec(0);
      },
      [](auto* p) {
        p->add_versions()->set_version("v1");
        p->add_versions()->set_version("v2");
        // Set explicitly, yet missing from the expected response, because the handler tests the
        // value and not the presence. The oldest bound of 3 does get through.
        p->set_newest_created_usec(0);
        p->set_oldest_created_usec(3);
      },
      true,
      [](auto* r) {
        r->add_versions()->set_version("v1");
        r->add_versions()->set_version("v2");
        r->set_oldest_created_usec(3);
      },
      false));
  // The reply holds a folder that must not be applied, since the handler ignores the reply. The
  // final true says that the page is told of success even when the server answers 500.
  cases.push_back(Row<h::ElementLeaveFeedback_Request, h::ElementLeaveFeedback_Response, a::ElementLeaveFeedbackRequest,
                      a::SyncerResponse>(
      "element feedback", proto::handlers::ELEMENT_LEAVE_FEEDBACK, "element-leave-feedback",
      [](auto* r) { r->set_feedback("great"); },
      [](auto* s) {
        s->set_element_config_id("");
        s->set_feedback("great");
        s->set_contact_email("");
        s->set_version_number(0);
      },
      [](auto* p) { *p = WithFolder(); }, true, [](auto*) {}, false, true));
  // With an empty reply the response still has updates_available set to false. After a failed call
  // the same handler must leave it unset, and check_failed_response tells these two apart.
  cases.push_back(Row<h::UpdateSpreadsheetLink_Request, h::UpdateSpreadsheetLink_Response,
                      a::UpdateSpreadsheetLinkRequest, a::UpdateSpreadsheetLinkResponse>(
      "update spreadsheet link", proto::handlers::UPDATE_SPREADSHEET_LINK, "update-spreadsheet-link",
      [](auto* r) { r->mutable_spreadsheet_link_metadata()->set_source_table_id("t1"); },
      [](auto* s) {
        s->set_section_id("");
        s->set_thread_id("");
        s->mutable_spreadsheet_link_metadata()->set_source_table_id("t1");
        s->set_unlink(false);
        s->set_check_for_updates(false);
        s->set_section_sequence(0);
      },
      [](auto*) {}, true, [](auto* r) { r->set_updates_available(false); }, false, true));
  // Follows the bare update rule: the applied folder is the whole effect and the response has no
  // field set.
  cases.push_back(Row<h::ConvertFolderToWorkgroup_Request, h::ConvertFolderToWorkgroup_Response,
                      a::ConvertFolderToWorkgroupRequest, a::SyncerResponse>(
      "convert folder to workgroup", proto::handlers::CONVERT_FOLDER_TO_WORKGROUP, "convert-folder-to-workgroup",
      [](auto* r) { r->set_folder_id("abcAFAfold01"); }, [](auto* s) { s->set_folder_id("abcAFAfold01"); },
      [](auto* p) { *p = WithFolder(); }, true, [](auto*) {}, true));
  // The one row where a reply with an error is expected to be applied, so it would fail if the
  // handler were switched to ApplyUnlessError.
  cases.push_back(Row<h::ResolveInviteLink_Request, h::ResolveInviteLink_Response, a::ResolveInviteLinkRequest,
                      a::ResolveInviteLinkResponse>(
      "resolve invite link, applied whatever its error", proto::handlers::RESOLVE_INVITE_LINK, "resolve-invite-link",
      [](auto* r) { r->set_invite_code("c0de"); },
      [](auto* s) {
        s->set_invite_code("c0de");
        s->set_url_slug("");
      },
      [](auto* p) {
        *p->mutable_syncer_response() = WithFolder();
        // Added to the reply that already holds the folder, so the error and the payload arrive
        // together.
        p->mutable_syncer_response()->mutable_error()->set_message("partly");
        p->set_folder_id(kFolder);
      },
      true, [](auto* r) { r->set_folder_id(kFolder); }, true));
  // Two ids check that the list is sent whole and in order, while the empty reply shows that
  // success rests on the call.
  cases.push_back(Row<h::UpdateInsightsData_Request, h::UpdateInsightsData_Response, a::UpdateThreadInsightsRequest,
                      a::GenericResponse>(
      "update insights", proto::handlers::UPDATE_INSIGHTS_DATA, "update-thread-insights",
      [](auto* r) {
        r->add_read_slide_ids("s1");
        r->add_read_slide_ids("s2");
      },
      [](auto* s) {
        s->set_thread_id("");
        s->set_secret_path("");
        s->add_read_slide_ids("s1");
        s->add_read_slide_ids("s2");
      },
      [](auto*) {}, true, [](auto*) {}, false));
  cases.push_back(Row<h::GetInsightsData_Request, h::GetInsightsData_Response, a::GetThreadInsightsRequest,
                      a::GetThreadInsightsResponse>(
      "get insights", proto::handlers::GET_INSIGHTS_DATA, "get-thread-insights",
      [](auto* r) { r->set_thread_id("abcACAthr001"); }, [](auto* s) { s->set_thread_id("abcACAthr001"); },
      [](auto* p) {
        // This reader has no user id, and the response must show it with a present, empty one. The
        // second reader has an id and no sections, so sections from one reader cannot pass for the
        // other's.
        auto* reader = p->add_readers();
        reader->add_seen_slide_section_ids("s1");
        p->add_readers()->set_user_id("abcAEAuser02");
      },
      true,
      [](auto* r) {
        auto* reader = r->add_readers();
        reader->set_user_id("");
        reader->add_seen_slide_section_ids("s1");
        r->add_readers()->set_user_id("abcAEAuser02");
      },
      false));
  // False and empty values must be left out of the request although the page set them, because the
  // handler tests values. The workgroup id has no such test and goes out empty.
  cases.push_back(Row<h::UpdateWorkgroupChatThread_Request, h::UpdateWorkgroupChatThread_Response,
                      a::UpdateWorkgroupChatThreadRequest, a::SyncerResponse>(
      "workgroup chat thread, empty and false fields left out", proto::handlers::UPDATE_WORKGROUP_CHAT_THREAD,
      "update-workgroup-chat-thread",
      [](auto* r) {
        r->set_create_new_thread(false);
        r->set_existing_thread_id("");
        r->set_unlink_existing_thread(true);
      },
      [](auto* s) {
        s->set_workgroup_id("");
        s->set_unlink_existing_thread(true);
      },
      [](auto* p) { *p = WithFolder(); }, true, [](auto*) {}, true));
  // The allowed and disallowed lists hold different values, so a handler that swapped them would
  // fail. A disallowed entry that is an email address is copied like an id, with no check of its
  // form.
  cases.push_back(Row<h::CanShare_Request, h::CanShare_Response, a::CanShareRequest, a::CanShareResponse>(
      "can share", proto::handlers::CAN_SHARE, "can-externally-share",
      [](auto* r) {
        r->add_user_ids("abcAEAuser01");
        r->add_user_emails("gus@example.com");
      },
      [](auto* s) {
        s->set_company_id("");
        s->set_object_id("");
        s->add_user_ids("abcAEAuser01");
        s->add_user_emails("gus@example.com");
      },
      [](auto* p) {
        p->add_allowed_user_ids("abcAEAuser01");
        p->add_disallowed_user_ids("gus@example.com");
      },
      true,
      [](auto* r) {
        r->add_allowed_user_ids("abcAEAuser01");
        r->add_disallowed_user_ids("gus@example.com");
      },
      false));
  // The lower time bound was not given and is expected as an explicit 0.
  cases.push_back(
      Row<h::LoadWorkgroupData_Request, h::LoadWorkgroupData_Response, a::LoadWorkgroupDataRequest, a::SyncerResponse>(
          "load workgroup data", proto::handlers::LOAD_WORKGROUP_DATA, "load-workgroup-data",
          [](auto* r) { r->set_workgroup_id("abcAWAwg0001"); },
          [](auto* s) {
            s->set_workgroup_id("abcAWAwg0001");
            s->set_min_updated_usec(0);
          },
          [](auto* p) { *p = WithFolder(); }, true, [](auto*) {}, true));
  // An empty request is not stopped on the client: the call goes out with an empty user id and the
  // reply is applied.
  cases.push_back(Row<h::LoadUserData_Request, h::LoadUserData_Response, a::LoadUserDataRequest, a::SyncerResponse>(
      "load user data", proto::handlers::LOAD_USER_DATA, "load-user-data", [](auto*) {},
      [](auto* s) { s->set_user_id(""); }, [](auto* p) { *p = WithFolder(); }, true, [](auto*) {}, true));
  // With no action type from the page, the request must name START_MEETING, the enum's default.
  // The reply sets neither flag, and both must still be present as false in a response that counts
  // as success.
  cases.push_back(Row<h::PerformZoomAction_Request, h::PerformZoomAction_Response, a::PerformZoomActionRequest,
                      a::PerformZoomActionResponse>(
      "zoom action", proto::handlers::PERFORM_ZOOM_ACTION, "perform-zoom-action", [](auto*) {},
      [](auto* s) {
        s->set_thread_id("");
        s->set_action_type(proto::teams::Zoom::START_MEETING);
      },
      [](auto* p) { p->mutable_start_meeting_response()->set_meeting_id("m1"); }, true,
      [](auto* r) {
        r->set_success(false);
        r->set_needs_auth(false);
        r->mutable_start_meeting_response()->set_meeting_id("m1");
      },
      false));
  // The empty reply stands for no thread found: the result is true and thread_id is present and
  // empty.
  cases.push_back(Row<h::GetExistingChatThreadForRecipients_Request, h::GetExistingChatThreadForRecipients_Response,
                      a::GetExistingChatThreadForRecipientsRequest, a::GetExistingChatThreadForRecipientsResponse>(
      "existing chat thread", proto::handlers::GET_EXISTING_CHAT_THREAD_FOR_RECIPIENTS,
      "get-existing-chat-thread-for-recipients",
      [](auto* r) {
        r->add_user_ids("abcAEAuser01");
        r->add_contact_emails("hal@example.com");
      },
      [](auto* s) {
        s->add_user_ids("abcAEAuser01");
        s->add_contact_emails("hal@example.com");
      },
      [](auto*) {}, true, [](auto* r) { r->set_thread_id(""); }, false));
  // update_indication was set to false and is sent, while update_automatic was left out and is
  // not. In the response, section is expected as present even though the reply has none, and so is
  // the empty external_link.
  cases.push_back(Row<h::UpdateMagicPaste_Request, h::UpdateMagicPaste_Response, a::UpdateMagicPasteRequest,
                      a::UpdateMagicPasteResponse>(
      "magic paste", proto::handlers::UPDATE_MAGIC_PASTE, "update-magic-paste",
      [](auto* r) { r->set_update_indication(false); },
      [](auto* s) {
        s->set_thread_id("");
        s->set_section_id("");
        s->set_update_indication(false);
      },
      [](auto* p) { p->add_indication_data()->set_doc_title("Plan"); }, true,
      [](auto* r) {
        r->mutable_section();
        auto* indication = r->add_indication_data();
        indication->set_doc_title("Plan");
        indication->set_external_link("");
      },
      false, true));
  // The reply holds a folder that must not be applied, though it has the type of a plain update.
  // No root id is given, so the request is expected to be empty.
  cases.push_back(Row<h::DebugRoot_Request, h::DebugRoot_Response, a::DebugRootRequest, a::SyncerResponse>(
      "debug root without a root", proto::handlers::DEBUG_ROOT, "debug-root", [](auto*) {}, [](auto*) {},
      [](auto* p) { *p = WithFolder(); }, true, [](auto*) {}, false));
  // The alert has no field set on either side, so this row checks that presence alone is carried
  // over.
  cases.push_back(Row<h::CheckThreadMemberLimit_Request, h::CheckThreadMemberLimit_Response,
                      a::CheckThreadMemberLimitRequest, a::CheckThreadMemberLimitResponse>(
      "thread member limit", proto::handlers::CHECK_THREAD_MEMBER_LIMIT, "check-thread-member-limit",
      [](auto* r) { r->set_thread_id("abcACAthr001"); }, [](auto* s) { s->set_thread_id("abcACAthr001"); },
      [](auto* p) { p->mutable_alert_user_error(); }, true, [](auto* r) { r->mutable_alert_user_error(); }, false));
  // The counterpart of the row above: no alert in the reply must give a true result with an empty
  // response, not an alert that is present and empty.
  cases.push_back(Row<h::CheckFolderMemberLimit_Request, h::CheckFolderMemberLimit_Response,
                      a::CheckFolderMemberLimitRequest, a::CheckFolderMemberLimitResponse>(
      "folder member limit, none hit", proto::handlers::CHECK_FOLDER_MEMBER_LIMIT, "check-folder-member-limit",
      [](auto*) {}, [](auto* s) { s->set_folder_id(""); }, [](auto*) {}, true, [](auto*) {}, false));

  // ---- The CRM platform's forwarding handlers.
  cases.push_back(Row<h::RefreshRecordLinks_Request, h::RefreshRecordLinks_Response, a::RefreshRecordLinksRequest,
                      a::SyncerResponse>(
      "refresh record links, manual never sent", proto::handlers::REFRESH_RECORD_LINKS, "refresh-record-links",
      [](auto* r) {
        r->add_org_ids("org1");
        // Left out of the expected request, so the row fails if this flag starts being sent. The
        // folder in the reply is expected to stay unapplied too.
        r->set_manual(true);
      },
      [](auto* s) {
        s->set_thread_id("");
        s->add_org_ids("org1");
      },
      [](auto* p) { *p = WithFolder(); }, true, [](auto*) {}, false));
  // The page gives an org id alone, and the request must still name a type and a mode and hold the
  // five parameter messages, each present and empty.
  cases.push_back(Row<h::GetKestraneRecordsRaw_Request, h::GetKestraneRecordsRaw_Response,
                      a::GetKestraneRecordsRawRequest, a::GetKestraneRecordsRawResponse>(
      "records raw, every parameter message sent", proto::handlers::GET_KESTRANE_RECORDS_RAW,
      "get-kestrane-records-raw", [](auto* r) { r->set_org_id("org1"); },
      [](auto* s) {
        s->set_org_id("org1");
        s->set_request_type(proto::kestrane::GetKestraneRecordsRequest::GET_RECORDS);
        s->set_request_mode(proto::kestrane::GetKestraneRecordsRequest::ISOTOPE);
        s->mutable_get_records_params();
        s->mutable_recent_params();
        s->mutable_search_params();
        s->mutable_list_view_records_params();
        s->mutable_list_views_params();
      },
      [](auto* p) {
        p->add_records()->set_id("001");
        p->mutable_list_view_info()->set_label("All");
      },
      true,
      [](auto* r) {
        r->add_records()->set_id("001");
        r->mutable_list_view_info()->set_label("All");
      },
      false));
  // Success here has two sides: the response carries the subscription id and the flag, and the
  // folder in the reply is applied.
  cases.push_back(Row<h::CreateKestraneRecordSubscription_Request, h::CreateKestraneRecordSubscription_Response,
                      a::CreateKestraneRecordSubscriptionRequest, a::CreateKestraneRecordSubscriptionResponse>(
      "create subscription", proto::handlers::CREATE_KESTRANE_RECORD_SUBSCRIPTION,
      "create-kestrane-record-subscription",
      [](auto* r) {
        r->set_name("deals");
        r->add_rules()->set_name("r1");
        // Missing from the expected request: on creation this choice is not passed on, while the
        // update rows below do expect the field.
        r->set_hide_changes_made_by_self(true);
      },
      [](auto* s) {
        s->set_thread_id("");
        s->set_record_type("");
        s->set_kestrane_org_id("");
        s->set_name("deals");
        // A value-initialised enum is 0, so the row expects that value to be sent explicitly when
        // the page gave no reason.
        s->set_creation_reason(proto::kestrane::SubscriptionCreationReason());
        s->mutable_record_space();
        s->add_rules()->set_name("r1");
      },
      [](auto* p) {
        p->set_success(true);
        p->set_subscription_id("sub9");
        *p->mutable_syncer_response() = WithFolder();
      },
      true,
      [](auto* r) {
        r->set_subscription_id("sub9");
        r->set_success(true);
        // Present and empty on success, because the row expects the field to be filled in whether
        // or not the server sent text.
        r->set_error_message("");
      },
      true));
  // The reply has text but no success flag. The result is still true, with success false and the
  // text in the response, and the folder beside it is not applied.
  cases.push_back(Row<h::CreateKestraneRecordSubscription_Request, h::CreateKestraneRecordSubscription_Response,
                      a::CreateKestraneRecordSubscriptionRequest, a::CreateKestraneRecordSubscriptionResponse>(
      "create subscription, refused", proto::handlers::CREATE_KESTRANE_RECORD_SUBSCRIPTION,
      "create-kestrane-record-subscription", [](auto*) {},
      [](auto* s) {
        s->set_thread_id("");
        s->set_record_type("");
        s->set_kestrane_org_id("");
        s->set_name("");
        s->set_creation_reason(proto::kestrane::SubscriptionCreationReason());
        s->mutable_record_space();
      },
      [](auto* p) {
        p->set_error_message("limit");
        *p->mutable_syncer_response() = WithFolder();
      },
      true,
      [](auto* r) {
        r->set_subscription_id("");
        r->set_success(false);
        r->set_error_message("limit");
      },
      false));
  // Refusal works the other way round from creation: the result is false and the response is
  // empty, so the text in the reply does not reach the page.
  cases.push_back(Row<h::UpdateKestraneRecordSubscription_Request, h::UpdateKestraneRecordSubscription_Response,
                      a::UpdateKestraneRecordSubscriptionRequest, a::UpdateKestraneRecordSubscriptionResponse>(
      "update subscription, refused", proto::handlers::UPDATE_KESTRANE_RECORD_SUBSCRIPTION,
      "update-kestrane-record-subscription", [](auto* r) { r->set_subscription_id("sub9"); },
      [](auto* s) {
        s->set_subscription_id("sub9");
        s->set_thread_id("");
        s->set_name("");
        s->set_enabled(false);
        s->set_delete_all_rules(false);
        s->set_hide_changes_made_by_self(false);
        s->mutable_record_space();
      },
      [](auto* p) { p->set_error_message("no"); }, false, [](auto*) {}, false));
  // With the success flag set the result is true. The request is checked with nothing given, so
  // the plain fields are expected as defaults and record_space as a present, empty message.
  cases.push_back(Row<h::UpdateKestraneRecordSubscription_Request, h::UpdateKestraneRecordSubscription_Response,
                      a::UpdateKestraneRecordSubscriptionRequest, a::UpdateKestraneRecordSubscriptionResponse>(
      "update subscription", proto::handlers::UPDATE_KESTRANE_RECORD_SUBSCRIPTION,
      "update-kestrane-record-subscription", [](auto*) {},
      [](auto* s) {
        s->set_subscription_id("");
        s->set_thread_id("");
        s->set_name("");
        s->set_enabled(false);
        s->set_delete_all_rules(false);
        s->set_hide_changes_made_by_self(false);
        s->mutable_record_space();
      },
      [](auto* p) { p->set_success(true); }, true,
      [](auto* r) {
        r->set_success(true);
        r->set_error_message("");
      },
      false));
  // The size is passed through, and the limit flag, which the reply leaves unset, must be present
  // as false in the response.
  cases.push_back(Row<h::QuantifyKestraneRecordSpace_Request, h::QuantifyKestraneRecordSpace_Response,
                      a::QuantifyKestraneRecordSpaceRequest, a::QuantifyKestraneRecordSpaceResponse>(
      "quantify record space", proto::handlers::QUANTIFY_KESTRANE_RECORD_SPACE, "quantify-kestrane-record-space",
      [](auto* r) { r->set_record_type("Deal"); },
      [](auto* s) {
        s->set_record_type("Deal");
        s->set_kestrane_org_id("");
        s->mutable_record_space();
      },
      [](auto* p) { p->set_size(12); }, true,
      [](auto* r) {
        r->set_size(12);
        r->set_record_space_size_limit_exceeded(false);
      },
      false));
  // Nothing is given, so the org id goes out empty and the source as enum value 0; the described
  // objects come back to the page and nothing is applied.
  cases.push_back(Row<h::GetKestraneGlobalDescribe_Request, h::GetKestraneGlobalDescribe_Response,
                      a::GetKestraneGlobalDescribeRequest, a::GetKestraneGlobalDescribeResponse>(
      "global describe", proto::handlers::GET_KESTRANE_GLOBAL_DESCRIBE, "get-kestrane-global-describe", [](auto*) {},
      [](auto* s) {
        s->set_org_id("");
        s->set_api_source(proto::kestrane::RestApi::Source());
      },
      [](auto* p) { p->add_object_describes()->set_name("Deal"); }, true,
      [](auto* r) { r->add_object_describes()->set_name("Deal"); }, false));
  cases.push_back(Row<h::SaveKestraneReportSubscription_Request, h::SaveKestraneReportSubscription_Response,
                      a::SaveKestraneReportSubscriptionRequest, a::SaveKestraneReportSubscriptionResponse>(
      "save report subscription", proto::handlers::SAVE_KESTRANE_REPORT_SUBSCRIPTION,
      "save-kestrane-report-subscription",
      [](auto* r) {
        r->set_report_id("rep1");
        // Given by the page but absent from the expected request, as with creating a record
        // subscription.
        r->set_hide_changes_made_by_self(true);
      },
      [](auto* s) {
        s->set_subscription_id("");
        s->set_thread_id("");
        s->set_kestrane_org_id("");
        s->set_report_id("rep1");
        s->set_primary_column_label("");
        s->set_name("");
        s->set_type(proto::kestrane::KestraneReportSubscription::Type());
        s->set_enabled(false);
      },
      [](auto* p) { p->set_success(true); }, true, [](auto* r) { r->set_success(true); }, false));
  cases.push_back(
      Row<h::GenerateKestraneRecordSubscriptionTemplate_Request, h::GenerateKestraneRecordSubscriptionTemplate_Response,
          a::GenerateKestraneRecordSubscriptionTemplateRequest, a::GenerateKestraneRecordSubscriptionTemplateResponse>(
          "subscription template, one source", proto::handlers::GENERATE_KESTRANE_RECORD_SUBSCRIPTION_TEMPLATE,
          "generate-kestrane-record-subscription-template",
          [](auto* r) {
            // Two sources are given and one is expected in the request: the list view goes out and
            // the shared message id is left behind. This fixes which of the two wins.
            r->set_list_view_id("lv1");
            r->set_shared_subscription_message_id("m1");
          },
          [](auto* s) {
            s->set_kestrane_org_id("");
            s->set_creation_reason(proto::kestrane::SubscriptionCreationReason());
            s->set_list_view_id("lv1");
          },
          [](auto*) {}, true, [](auto* r) { r->mutable_subscription_template(); }, false));
  // The final true marks a handler that reports success when the server fails; the response must
  // then be empty, without an action_describe.
  cases.push_back(Row<h::GetKestraneActionDescribe_Request, h::GetKestraneActionDescribe_Response,
                      a::GetKestraneActionDescribeRequest, a::GetKestraneActionDescribeResponse>(
      "action describe", proto::handlers::GET_KESTRANE_ACTION_DESCRIBE, "get-kestrane-action-describe",
      [](auto* r) { r->set_custom_action_name("Call"); },
      [](auto* s) {
        s->set_org_id("");
        s->set_record_id("");
        s->set_custom_action_name("Call");
      },
      [](auto* p) { p->mutable_action_describe()->set_label("Log a call"); }, true,
      [](auto* r) { r->mutable_action_describe()->set_label("Log a call"); }, false, true));
  // Errors do not turn the result around: success and the list of errors are both handed to the
  // page. The record id and success message, unset in the reply, are expected as present and
  // empty, and a failed call is still a true result.
  cases.push_back(Row<h::SubmitKestraneAction_Request, h::SubmitKestraneAction_Response, a::SubmitKestraneActionRequest,
                      a::SubmitKestraneActionResponse>(
      "submit action", proto::handlers::SUBMIT_KESTRANE_ACTION, "submit-kestrane-action",
      [](auto* r) { r->add_form_fields()->set_name("Subject"); },
      [](auto* s) {
        s->set_org_id("");
        s->set_action_name("");
        s->set_action_type(proto::kestrane::QUICK_ACTION);
        s->add_form_fields()->set_name("Subject");
      },
      [](auto* p) {
        p->set_success(true);
        p->add_errors()->set_message("warn");
      },
      true,
      [](auto* r) {
        r->set_success(true);
        r->add_errors()->set_message("warn");
        r->set_created_record_id("");
        r->set_success_message("");
      },
      false, true));
  // The server's error moves into the response as api_error and the result is true. The folder in
  // the reply must not be applied, and a failed call gives true with no api_error.
  cases.push_back(Row<h::EditKestraneRecordView_Request, h::EditKestraneRecordView_Response,
                      a::EditKestraneRecordViewRequest, a::SyncerResponse>(
      "edit record view, refused in words, never applied", proto::handlers::EDIT_KESTRANE_RECORD_VIEW,
      "edit-kestrane-record-view", [](auto* r) { r->set_record_view_id("krv1"); },
      [](auto* s) { s->set_record_view_id("krv1"); },
      [](auto* p) {
        *p = WithFolder();
        // Added after the assignment above, which would otherwise replace it.
        p->mutable_error()->set_message("locked");
      },
      true, [](auto* r) { r->mutable_api_error()->set_message("locked"); }, false, true));
  cases.push_back(Row<h::RefreshRecordViews_Request, h::RefreshRecordViews_Response, a::RefreshRecordViewsRequest,
                      a::SyncerResponse>(
      "refresh record views", proto::handlers::REFRESH_RECORD_VIEWS, "refresh-record-views",
      [](auto* r) {
        r->set_refresh_now(true);
        // This flag and the control id below it are expected to stay on the client: the request
        // carries just the thread id and refresh_now. The folder in the reply is not applied
        // either.
        r->set_take_ownership(true);
        r->set_control_id("c1");
      },
      [](auto* s) {
        s->set_thread_id("");
        s->set_refresh_now(true);
      },
      [](auto* p) { *p = WithFolder(); }, true, [](auto*) {}, false));
  // An org id the page left out is sent as empty, and a failed call is reported as true with no
  // actions in the response.
  cases.push_back(Row<h::GetKtrnActionsForRecord_Request, h::GetKtrnActionsForRecord_Response,
                      a::GetKtrnActionsForRecordRequest, a::GetKtrnActionsForRecordResponse>(
      "actions for a record", proto::handlers::GET_KTRN_ACTIONS_FOR_RECORD, "get-ktrn-actions-for-record",
      [](auto* r) { r->set_record_id("001"); },
      [](auto* s) {
        s->set_org_id("");
        s->set_record_id("001");
      },
      [](auto* p) { p->add_action_describes()->set_label("Email"); }, true,
      [](auto* r) { r->add_action_describes()->set_label("Email"); }, false, true));
  return cases;
}

// Adds nothing of its own. The tests use the fixture's scripted server, handlers, API client and
// application, and both test blocks in the file share it.
class ForwardingTest : public syncer::testing::ServerHandlersFixture {};

// Runs each row twice, first with the server answering 200 and then with 500, and checks the
// request, the result, the response and what was handed to the engine. The trace names the row,
// since a failure's line number is the same for all of them.
TEST_F(ForwardingTest, EveryRowAgainstTheServer) {
  // A set, because several rows can share one handler: the closing count is of distinct handlers
  // and not of rows. A new forwarding handler needs a row here and a change to that count.
  std::set<int> covered;
  for (const Case& row : Cases()) {
    SCOPED_TRACE(row.name);
    covered.insert(row.handler);
    const std::string path = "/2/" + row.endpoint;
    server_.Script(path, {200, row.reply});
    // Counted from here and not from zero, because earlier rows with the same endpoint, and the
    // failing half of each row, have already added to this path's count.
    const size_t before = CountRequests(path);
    // The record handed to the call. It is serialized further down to show that the handler wrote
    // no folder into it.
    Changes changes(Changes::LOCAL);
    changes.set_cache_policy(Changes::CACHE_ALL_BUT_CLEAN_SECTIONS);
    std::string response;
    EXPECT_EQ(handlers_->Call(row.handler, row.request, &response, &changes, false), row.ok);
    // An assertion and not an expectation: if no request had been made, the next line would read
    // the body of some other request, or of none.
    ASSERT_EQ(CountRequests(path), before + 1);
    EXPECT_EQ(row.check_sent(server_.requests().back().body), "");
    if (row.ok) {
      EXPECT_EQ(row.check_response(response), "");
    } else {
      // A false result must not come with a partly filled response, so a handler has to find a
      // refusal before it starts copying.
      EXPECT_EQ(response, "");
    }
    // The reply's objects reach the store as a user's action, never through
    // the call's own record.
    const std::vector<syncer::testing::NetworkUpdate> updates = application_->TakeUpdates();
    // Stops the test on a mismatch, because the lines below index the first element. It also
    // catches a reply that was applied twice, or one applied by a row that must not apply.
    ASSERT_EQ(updates.size(), row.applies ? 1u : 0u);
    if (row.applies) {
      EXPECT_EQ(updates[0].source, Source::USER_ACTION);
      EXPECT_TRUE(updates[0].applied);
      // Checked by assertion for the same reason: folders(0) must exist before its id is read.
      ASSERT_EQ(updates[0].response.payloads().folders_size(), 1);
      EXPECT_EQ(updates[0].response.payloads().folders(0).id(), kFolder);
    }
    ChangesData data;
    changes.Serialize(&data, false);
    // A folder here would mean that the handler had written the reply into the call's own record
    // besides, or instead of, the engine's update path.
    EXPECT_EQ(data.data().folders_size(), 0);

    // The same request when the server fails: the row's rule for a failed
    // call, nothing applied.
    server_.Script(path, {500, "down"});
    // The string is used again, so bytes left from the first call are removed; otherwise they
    // could be taken for the answer to the failed one.
    response.clear();
    // A new record, so nothing from the successful call is carried into this one.
    Changes failed(Changes::LOCAL);
    EXPECT_EQ(handlers_->Call(row.handler, row.request, &response, &failed, false), row.ok_when_failed);
    // Looked at only where the failure is reported as success; for the other rows the false result
    // is what is checked.
    if (row.ok_when_failed) EXPECT_EQ(row.check_failed_response(response), "");
    // Empty here means that the failed call handed nothing on; the first call's update was already
    // taken above.
    EXPECT_TRUE(application_->TakeUpdates().empty());
  }
  // Every forwarding handler has a row: the workspace's and the CRM
  // platform's.
  EXPECT_EQ(covered.size(), 30u + 13u);
}

}  // namespace
}  // namespace syncer

namespace syncer {
namespace {

// Follows a reply all the way to the store, where the table stops at the update handed over. The
// same request is sent twice, so the error in the first reply is the sole difference between the
// outcomes.
TEST_F(ForwardingTest, AnAppliedReplyIsStoredAndARefusedOneIsNot) {
  proto::handlers::MoveFolder_Request request;
  request.set_folder_id(kFolder);
  proto::api::SyncerResponse refused = WithFolder();
  refused.mutable_error()->set_message("no");
  // The order of the chain matters: the refusal comes first, while the folder is not yet stored.
  // The other way round, finding the folder after a refusal would prove nothing.
  server_.ScriptChain("/2/move-folder", {{200, refused.SerializeAsString()}, {200, WithFolder().SerializeAsString()}});
  proto::handlers::MoveFolder_Response response;
  EXPECT_FALSE(Call(proto::handlers::MOVE_FOLDER, request, &response));
  // An object that is not stored reads back with an empty id, so this shows that the refused
  // reply's folder did not get in.
  EXPECT_EQ(Stored<Folder>(kFolder).id(), "");
  EXPECT_TRUE(Call(proto::handlers::MOVE_FOLDER, request, &response));
  EXPECT_EQ(Stored<Folder>(kFolder).id(), kFolder);
}

// Covers the failure that happens before the network: the client turns the call down itself. One
// handler of each kind is tried, one that passes the failure on and one that hides it.
TEST_F(ForwardingTest, AStoppedClientFailsTheCallAtOnce) {
  // Must come before both calls; from here on the client is expected to send nothing.
  api_.StopAcceptingRequests();
  proto::handlers::CheckFolderMemberLimit_Request request;
  proto::handlers::CheckFolderMemberLimit_Response response;
  EXPECT_FALSE(Call(proto::handlers::CHECK_FOLDER_MEMBER_LIMIT, request, &response));
  proto::handlers::ElementLeaveFeedback_Request feedback;
  proto::handlers::ElementLeaveFeedback_Response answered;
  // The same local failure gives true here, because feedback is reported as sent whatever the call
  // returns.
  EXPECT_TRUE(Call(proto::handlers::ELEMENT_LEAVE_FEEDBACK, feedback, &answered));
  // Shows that both results above came from the stopped client and not from an answer by the
  // server, which saw no request at all.
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace syncer
