// Handler requests whose enum field chooses what the handler does, each sent
// with a value this build does not know, in binary (where parsing leaves the
// value out and the field reads as its default) and in PbLite (where the
// number stays in the field): the call fails, nothing is written, nothing
// reaches the server, and the log names the field. The same request with a
// declared value does reach its handler, which shows that the refused call
// would have acted.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handlers.pb.h"
#include "syncer.pb.h"
#include "testing/engine_testing.h"
#include "testing/handlers_testing.h"
#include "testing/log_capture.h"

namespace syncer {
namespace {

namespace h = proto::handlers;
using syncer::testing::LogCapture;
using syncer::testing::ServerCopy;
using syncer::testing::ServerId;

// Both sides of the test use these ids: Rows puts them in the requests and Seed stores objects
// under them. A row that names an id Seed does not store may stop at the missing object, and then
// its declared value would not be seen to act.
const std::string kThread = ServerId(proto::id::THREAD, "chc001");
const std::string kOther = ServerId(proto::id::USER, "chc002");
const std::string kWorkgroup = ServerId(proto::id::WORKGROUP, "chc003");
const std::string kRequest = ServerId(proto::id::USER_REQUEST, "chc004");
const std::string kElement = ServerId(proto::id::ELEMENT_CONFIG, "chc005");

// Far outside every enum the rows use.
constexpr int kNewerValue = 170;

// One row covers one checked field, so a request class with two checked spots has two rows. The
// request is kept as a function rather than as bytes because the test needs the same request with
// different values and in both forms.
struct Row {
  std::string name;
  h::Handler handler;
  // The request with the checked field at `value`, binary or PbLite.
  std::function<std::string(int value, bool pblite)> request;
  // A declared value of the field's enum, sent only by the test's second loop. It is a plain int
  // because each row's field has its own enum type.
  int known;
  // What the log line names.
  std::string field;
};

// Hides the request class behind Row, so that rows of different classes fit in one vector. Callers
// must spell out Request: it cannot be deduced from a lambda that has yet to become a
// std::function, and it also fixes what auto* r is in that lambda.
template <typename Request>
Row MakeRow(const std::string& name, h::Handler handler, int known, const std::string& field,
            std::function<void(Request*, int)> fill) {
  // The values follow the declaration order of Row's fields. The nullptr holds the place of the
  // request function, which the next statement sets.
  Row row{name, handler, nullptr, known, field};
  // The closure copies fill because it outlives this call; a reference to the parameter would
  // dangle once the row is returned.
  row.request = [fill](int value, bool pblite) {
    Request request;
    fill(&request, value);
    std::string out;
    // The partial serialisers do not insist on required fields, so a row sets only what its
    // handler needs. EXPECT_TRUE fits here where ASSERT_TRUE would not compile, since the lambda
    // returns a string.
    EXPECT_TRUE(pblite ? request.SerializePartialToPbLiteString(&out) : request.SerializePartialToString(&out));
    return out;
  };
  return row;
}

std::vector<Row> Rows() {
  using proto::access::ThreadAccess;
  std::vector<Row> rows;
  rows.push_back(
      MakeRow<h::StartThread_Request>("a new thread's class", proto::handlers::START_THREAD,
                                      proto::threads::ThreadEnum::GROUP_CHAT, "thread_class", [](auto* r, int v) {
                                        r->set_title("Plans");
                                        // The cast lets a number the enum does not declare into
                                        // the message. In binary kNewerValue, 170, is then written
                                        // as the varint bytes AA 01, which is what the check has
                                        // to find in the request's bytes.
                                        r->set_thread_class(static_cast<proto::threads::ThreadEnum_Class>(v));
                                      }));
  rows.push_back(
      MakeRow<h::UpdateThreadMembers_Request>("an invitation's access level", proto::handlers::UPDATE_THREAD_MEMBERS,
                                              ThreadAccess::EDIT, "thread_access_level", [](auto* r, int v) {
                                                r->set_thread_id(kThread);
                                                r->add_contacts()->add_emails("friend@example.com");
                                                // This is the request's own level, which goes with
                                                // the contacts invited. The row fills none of the
                                                // update lists, so only the check of the single
                                                // field can refuse it.
                                                r->set_thread_access_level(static_cast<ThreadAccess::Level>(v));
                                              }));
  rows.push_back(
      MakeRow<h::UpdateThreadMembers_Request>("a member update's access level", proto::handlers::UPDATE_THREAD_MEMBERS,
                                              ThreadAccess::COMMENT, "member_updates entry 0", [](auto* r, int v) {
                                                r->set_thread_id(kThread);
                                                proto::access::AccessUpdate* update = r->add_member_updates();
                                                update->set_id(kOther);
                                                // Here the request's own level stays unset, so that
                                                // check passes and the refusal has to come from the
                                                // walk over the lists. The list holds a single
                                                // update, hence the "entry 0" the row expects in the
                                                // log.
                                                update->set_thread_access_level(static_cast<ThreadAccess::Level>(v));
                                              }));
  rows.push_back(
      MakeRow<h::UpdateThread_Request>("the link a sharing change is for", proto::handlers::UPDATE_THREAD,
                                       proto::access::LinkSettings::EDITOR_LINK, "link_type", [](auto* r, int v) {
                                         r->set_thread_id(kThread);
                                         r->set_mode(proto::access::EDIT);
                                         r->set_allow_guests(true);
                                         // The mode and the guest setting above give an accepted
                                         // request something to change on the link named here.
                                         r->set_link_type(static_cast<proto::access::LinkSettings::LinkType>(v));
                                       }));
  rows.push_back(MakeRow<h::RespondToAccessRequests_Request>(
      "the answer to access requests", proto::handlers::RESPOND_TO_ACCESS_REQUESTS,
      proto::user_requests::Button::ACCEPT, "user_response", [](auto* r, int v) {
        r->add_user_request_ids(kRequest);
        r->set_user_response(static_cast<proto::user_requests::Button::Type>(v));
      }));
  rows.push_back(MakeRow<h::UpdateWorkgroupMember_Request>(
      "a workgroup member's level", proto::handlers::UPDATE_WORKGROUP_MEMBER,
      proto::teams::WorkgroupMemberEnum::ADMINISTRATOR, "level", [](auto* r, int v) {
        r->set_workgroup_id(kWorkgroup);
        r->set_user_id(kOther);
        // Seed stores this member as MEMBER, so the row's declared value, ADMINISTRATOR, is a real
        // change of level.
        r->set_level(static_cast<proto::teams::WorkgroupMemberEnum::Level>(v));
      }));
  rows.push_back(MakeRow<h::GetElementFrame_Request>(
      "an element frame's type", proto::handlers::GET_ELEMENT_FRAME, h::GetElementFrame_Request::CONTROLLER_FRAME,
      "frame_type", [](auto* r, int v) {
        r->set_element_config_id(kElement);
        r->set_frame_type(static_cast<h::GetElementFrame_Request::FrameType>(v));
      }));
  rows.push_back(MakeRow<h::ImportServiceAddressBook_Request>(
      "the address book's service", proto::handlers::IMPORT_SERVICE_ADDRESS_BOOK,
      proto::users::ServiceImportEnum::GOOGLE, "service",
      [](auto* r, int v) { r->set_service(static_cast<proto::users::ServiceImportEnum::Service>(v)); }));
  rows.push_back(
      MakeRow<h::PerformZoomAction_Request>("a meeting action", proto::handlers::PERFORM_ZOOM_ACTION,
                                            proto::teams::Zoom::START_MEETING, "action_type", [](auto* r, int v) {
                                              r->set_thread_id(kThread);
                                              r->set_action_type(static_cast<proto::teams::Zoom::ActionType>(v));
                                            }));
  rows.push_back(MakeRow<h::GetKestraneRecordsRaw_Request>(
      "a CRM query's kind", proto::handlers::GET_KESTRANE_RECORDS_RAW,
      proto::kestrane::GetKestraneRecordsRequest::GET_RECORDS, "request_type", [](auto* r, int v) {
        r->set_org_id("org");
        r->set_request_type(static_cast<proto::kestrane::GetKestraneRecordsRequest::Type>(v));
      }));
  // Shares its request class with the row above, and each of the two leaves the other's field
  // unset. The check looks at request_type first and stops at the first unknown value, so with
  // both fields at 170 the log would name request_type alone and this row would fail.
  rows.push_back(MakeRow<h::GetKestraneRecordsRaw_Request>(
      "a CRM query's mode", proto::handlers::GET_KESTRANE_RECORDS_RAW,
      proto::kestrane::GetKestraneRecordsRequest::ISOTOPE, "request_mode", [](auto* r, int v) {
        r->set_org_id("org");
        r->set_request_mode(static_cast<proto::kestrane::GetKestraneRecordsRequest::Mode>(v));
      }));
  rows.push_back(MakeRow<h::CreateKestraneRecordSubscription_Request>(
      "a subscription's reason", proto::handlers::CREATE_KESTRANE_RECORD_SUBSCRIPTION, proto::kestrane::SHARED,
      "creation_reason", [](auto* r, int v) {
        r->set_thread_id(kThread);
        r->set_creation_reason(static_cast<proto::kestrane::SubscriptionCreationReason>(v));
      }));
  rows.push_back(MakeRow<h::GenerateKestraneRecordSubscriptionTemplate_Request>(
      "a subscription template's reason", proto::handlers::GENERATE_KESTRANE_RECORD_SUBSCRIPTION_TEMPLATE,
      proto::kestrane::SUGGESTED, "creation_reason", [](auto* r, int v) {
        r->set_kestrane_org_id("org");
        r->set_creation_reason(static_cast<proto::kestrane::SubscriptionCreationReason>(v));
      }));
  rows.push_back(MakeRow<h::SaveKestraneReportSubscription_Request>(
      "a report subscription's kind", proto::handlers::SAVE_KESTRANE_REPORT_SUBSCRIPTION,
      proto::kestrane::KestraneReportSubscription::ALERT, "type", [](auto* r, int v) {
        r->set_thread_id(kThread);
        r->set_type(static_cast<proto::kestrane::KestraneReportSubscription::Type>(v));
      }));
  rows.push_back(MakeRow<h::SubmitKestraneAction_Request>(
      "a CRM action's kind", proto::handlers::SUBMIT_KESTRANE_ACTION, proto::kestrane::QUICK_ACTION, "action_type",
      [](auto* r, int v) {
        r->set_org_id("org");
        r->set_action_type(static_cast<proto::kestrane::KestraneActionType>(v));
      }));
  return rows;
}

class RequestChoicesTest : public syncer::testing::ServerHandlersFixture {
 protected:
  // What every row's handler needs to get as far as its action: the user,
  // the other user's thread membership and workgroup membership, an access
  // request, an element with its manifest.
  void Seed() {
    // Everything in this payload reaches the store through one Apply, as if the server had sent
    // it.
    Payload payload;
    ServerCopy(payload.add_users(), kUserId, kUserId);
    ServerCopy(payload.add_users(), kOther, kOther);
    ServerCopy(payload.add_threads(), kThread, kThread);
    ServerCopy(payload.add_workgroups(), kWorkgroup, kWorkgroup);
    // The membership has an id of its own and is tied to the user and the workgroup by the fields
    // set below.
    WorkgroupMember* member =
        ServerCopy(payload.add_workgroup_members(), ServerId(proto::id::WORKGROUP_MEMBER, "chc006"), kWorkgroup);
    member->set_user_id(kOther);
    member->set_workgroup_id(kWorkgroup);
    member->set_level(proto::teams::WorkgroupMemberEnum::MEMBER);
    ServerCopy(payload.add_user_requests(), kRequest, kRequest);
    ServerCopy(payload.add_element_configs(), kElement, kElement);
    // ASSERT_TRUE returns from the function it stands in, so Seed has to stay void.
    ASSERT_TRUE(Apply(payload));
    // The element's manifest, announced by the server, then fetched.
    ElementResourceManifest resources;
    resources.set_resources_sequence(7);
    resources.add_js_files()->set_name("main.js");
    Payload announced;
    Parcel* manifest = announced.add_parcels();
    manifest->set_type(Parcel::ELEMENT_RESOURCE_MANIFEST);
    // The element's id as the key ties the manifest to the element that the GET_ELEMENT_FRAME row
    // asks for.
    manifest->set_key(kElement);
    manifest->set_version("1");
    manifest->set_data(resources.SerializeAsString());
    ASSERT_TRUE(Apply(announced));
    // A change set of Seed's own, so what is saved here never counts as a write of a call under
    // test.
    Changes changes(Changes::NETWORK);
    ASSERT_TRUE(database_->SaveParcel(*manifest, &changes));
  }
};

// Refused calls come first. As they write nothing, all 30 of them (15 rows, two forms) meet the
// store just as Seed left it; the accepted calls in the second loop may change it.
TEST_F(RequestChoicesTest, AValueThisBuildDoesNotKnowIsRefusedBeforeTheHandlerActs) {
  Seed();
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    for (const bool pblite : {false, true}) {
      SCOPED_TRACE(pblite ? "PbLite" : "binary");
      // A fresh capture for each call, so that a line logged for an earlier row or form cannot
      // satisfy the checks below.
      LogCapture log;
      // The server's count runs on across calls, so only the difference from this reading tells
      // about the call.
      const size_t sent = server_.request_count();
      Changes changes(Changes::LOCAL);
      std::string response;
      // The form is passed twice and must agree: once to write the bytes, once to tell Call how to
      // read them.
      EXPECT_FALSE(handlers_->Call(row.handler, row.request(kNewerValue, pblite), &response, &changes, pblite));
      EXPECT_TRUE(changes.empty(false)) << "the refused call wrote";
      EXPECT_EQ(server_.request_count(), sent) << "the refused call reached the server";
      // The check spells handler names as string literals, and this compares them with the enum's
      // own name, for example "START_THREAD refused: ". A literal that differs from the enum name
      // fails here.
      EXPECT_TRUE(log.Contains(h::Handler_Name(row.handler) + " refused: "))
          << ::testing::PrintToString(log.messages());
      // Looked for apart from the prefix because the wording between them differs: "its
      // thread_class" for a single field, "the thread_access_level of member_updates entry 0" for
      // a list.
      EXPECT_TRUE(log.Contains(row.field)) << ::testing::PrintToString(log.messages());
    }
  }
  // Each declared value goes through to the handler, which acts on it:
  // writes, answers or asks the server.
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    const size_t sent = server_.request_count();
    Changes changes(Changes::LOCAL);
    std::string response;
    const bool answered = handlers_->Call(row.handler, row.request(row.known, false), &response, &changes, false);
    // Any one sign is enough, since handlers act in different ways: a call that returns false
    // still counts if it wrote something or sent a request.
    EXPECT_TRUE(answered || !changes.empty(false) || server_.request_count() > sent) << "the handler did not act";
    // No handler name is needed, as the capture covers this one call. It also keeps a refusal from
    // passing unnoticed.
    EXPECT_FALSE(log.Contains(" refused: ")) << ::testing::PrintToString(log.messages());
  }
}

}  // namespace
}  // namespace syncer
