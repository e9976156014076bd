/*
 * Runs the endpoint methods of API against a subclass whose ApiCall stores its arguments instead
 * of sending them, then compares those records with expectations written out here. The endpoints
 * named by SYNCER_API_ENDPOINTS are turned by macro into callable entries, and one test drives
 * them all against kEndpoints. SavePayloads has a test of its own, because it also takes a status
 * pointer and can ask for compression. The last test covers GetSignOutReason, which needs no API
 * object, just reply texts and the reason each must give.
 */
#include "syncer/app/api/api.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace syncer {
namespace {

// A transport that records what the endpoint methods hand it.
class RecordingAPI : public API {
 public:
  // The tests check none of these values; the ApiCall below records and returns without using an
  // address or a token.
  RecordingAPI() : API(nullptr, "https://base", "token", "https://cdn", "user") {}

  // The request text is a copy and outlives the call, while the two pointers are kept as passed,
  // to be compared by address. CallEndpoint's response is a local, so after it returns the
  // recorded pointer must not be followed.
  struct Call {
    std::string endpoint;
    std::string request;
    google::protobuf::Message* response;
    bool compress;
    int* status_code;
  };

  std::unique_ptr<API> Copy() override { return nullptr; }
  void StopAcceptingRequests() override {}
  void ResumeAcceptingRequests() override {}
  // Clearing first means the description can hold nothing but the two values set here, whatever
  // the message contained before. The tests recognise the filled description by exactly these
  // values.
  void FillDeviceVersion(proto::api::DeviceVersion* device_version) override {
    device_version->Clear();
    device_version->set_version("filled");
    device_version->set_utc_offset(345);
  }
  // Leaves the response and the status untouched, so what a test sees of them is a matter of which
  // pointers arrived, not of their contents.
  bool ApiCall(const std::string& call, const std::string& request, google::protobuf::Message* response, bool compress,
               int* status_code) override {
    calls.push_back({call, request, response, compress, status_code});
    return result;
  }
  bool DownloadBulkPayload(const std::string& url, Payload* payload) override { return false; }
  bool CdnDownloadHashToPath(const std::string& hash, const std::string& path) override { return false; }

  // Grows by one per ApiCall, so back() is the latest call. A test that uses one object for
  // several calls has to read back() rather than a fixed index.
  std::vector<Call> calls;
  // What ApiCall answers; a test may change it between calls to see whether the endpoint method
  // passes it on.
  bool result = true;
};

// What the server expects of every endpoint, written out on its own so that a
// slip in the client's table shows.
const std::map<std::string, std::vector<std::string>> kEndpoints = {
    {"Partial", {"partial", "PartialRequest", "SyncerResponse"}},
    {"ZeroPartial", {"zero-partial", "PartialRequest", "SyncerResponse"}},
    {"Update", {"update", "UpdateRequest", "SyncerResponse"}},
    {"ZeroUpdate", {"zero-update", "UpdateRequest", "SyncerResponse"}},
    {"ChecksumFilter", {"checksum-filter", "ChecksumRequest", "SyncerResponse"}},
    {"Checksum", {"checksum", "ChecksumRequest", "SyncerResponse"}},
    {"Backlog", {"backlog", "BacklogRequest", "SyncerResponse"}},
    {"Metrics", {"metrics", "RecordMetricsRequest", "GenericResponse"}},
    {"GetParcels", {"get-parcels", "GetParcelsRequest", "SyncerResponse"}},
    {"GetObject", {"get-object", "ObjectRequest", "ObjectResponse"}},
    {"LoadObject", {"load-object", "ObjectRequest", "ObjectResponse"}},
    {"RequestAccess", {"request-access", "AccessRequest", "GenericResponse"}},
    {"UpdateThreadInsights", {"update-thread-insights", "UpdateThreadInsightsRequest", "GenericResponse"}},
    {"GetThreadInsights", {"get-thread-insights", "GetThreadInsightsRequest", "GetThreadInsightsResponse"}},
    {"RestoreVersion", {"restore-version", "RestoreVersionRequest", "SyncerResponse"}},
    {"RestoreVersionFromHash", {"restore-version-from-hash", "RestoreVersionFromHashRequest", "SyncerResponse"}},
    {"LoadDocumentVersion", {"load-document-version", "LoadDocumentVersionRequest", "LoadDocumentVersionResponse"}},
    {"LoadDocumentVersionHistory",
     {"load-document-version-history", "LoadDocumentVersionHistoryRequest", "LoadDocumentVersionHistoryResponse"}},
    {"Search", {"search", "SearchRequest", "SearchResponse"}},
    {"MoveFolder", {"move-folder", "MoveFolderRequest", "SyncerResponse"}},
    {"RefetchFormulaImports",
     {"refetch-formula-imports", "RefetchFormulaImportsRequest", "RefetchFormulaImportsResponse"}},
    {"Account", {"account", "AccountRequest", "AccountResponse"}},
    {"Invite", {"invite", "InviteRequest", "InviteResponse"}},
    {"ImportServiceAddressBook",
     {"import-service-address-book", "ImportServiceAddressBookRequest", "ImportAddressBookResponse"}},
    {"AddContacts", {"add-contacts", "AddContactsRequest", "AddContactsResponse"}},
    {"RecoverThread", {"recover-thread", "RecoverThreadRequest", "RecoverThreadResponse"}},
    {"WipeoutThread", {"wipeout-thread", "WipeoutThreadRequest", "SyncerResponse"}},
    {"ElementLeaveFeedback", {"element-leave-feedback", "ElementLeaveFeedbackRequest", "SyncerResponse"}},
    {"UpdateSpreadsheetLink",
     {"update-spreadsheet-link", "UpdateSpreadsheetLinkRequest", "UpdateSpreadsheetLinkResponse"}},
    {"ConvertFolderToWorkgroup", {"convert-folder-to-workgroup", "ConvertFolderToWorkgroupRequest", "SyncerResponse"}},
    {"ResolveInviteLink", {"resolve-invite-link", "ResolveInviteLinkRequest", "ResolveInviteLinkResponse"}},
    {"LoadWorkgroupData", {"load-workgroup-data", "LoadWorkgroupDataRequest", "SyncerResponse"}},
    {"LoadUserData", {"load-user-data", "LoadUserDataRequest", "SyncerResponse"}},
    {"UpdateWorkgroupChatThread",
     {"update-workgroup-chat-thread", "UpdateWorkgroupChatThreadRequest", "SyncerResponse"}},
    {"CanExternallyShare", {"can-externally-share", "CanShareRequest", "CanShareResponse"}},
    {"RefreshRecordLinks", {"refresh-record-links", "RefreshRecordLinksRequest", "SyncerResponse"}},
    {"GetKestraneRecordsRaw",
     {"get-kestrane-records-raw", "GetKestraneRecordsRawRequest", "GetKestraneRecordsRawResponse"}},
    {"PerformZoomAction", {"perform-zoom-action", "PerformZoomActionRequest", "PerformZoomActionResponse"}},
    {"CreateKestraneRecordSubscription",
     {"create-kestrane-record-subscription", "CreateKestraneRecordSubscriptionRequest",
      "CreateKestraneRecordSubscriptionResponse"}},
    {"UpdateKestraneRecordSubscription",
     {"update-kestrane-record-subscription", "UpdateKestraneRecordSubscriptionRequest",
      "UpdateKestraneRecordSubscriptionResponse"}},
    {"DeleteKestraneRecordSubscription",
     {"delete-kestrane-record-subscription", "DeleteKestraneRecordSubscriptionRequest",
      "DeleteKestraneRecordSubscriptionResponse"}},
    {"QuantifyKestraneRecordSpace",
     {"quantify-kestrane-record-space", "QuantifyKestraneRecordSpaceRequest", "QuantifyKestraneRecordSpaceResponse"}},
    {"GetKestraneGlobalDescribe",
     {"get-kestrane-global-describe", "GetKestraneGlobalDescribeRequest", "GetKestraneGlobalDescribeResponse"}},
    {"SaveKestraneReportSubscription",
     {"save-kestrane-report-subscription", "SaveKestraneReportSubscriptionRequest",
      "SaveKestraneReportSubscriptionResponse"}},
    {"GenerateKestraneRecordSubscriptionTemplate",
     {"generate-kestrane-record-subscription-template", "GenerateKestraneRecordSubscriptionTemplateRequest",
      "GenerateKestraneRecordSubscriptionTemplateResponse"}},
    {"GetExistingChatThreadForRecipients",
     {"get-existing-chat-thread-for-recipients", "GetExistingChatThreadForRecipientsRequest",
      "GetExistingChatThreadForRecipientsResponse"}},
    {"UpdateMagicPaste", {"update-magic-paste", "UpdateMagicPasteRequest", "UpdateMagicPasteResponse"}},
    {"GetKestraneActionDescribe",
     {"get-kestrane-action-describe", "GetKestraneActionDescribeRequest", "GetKestraneActionDescribeResponse"}},
    {"SubmitKestraneAction", {"submit-kestrane-action", "SubmitKestraneActionRequest", "SubmitKestraneActionResponse"}},
    {"RefreshRecordViews", {"refresh-record-views", "RefreshRecordViewsRequest", "SyncerResponse"}},
    {"EditKestraneRecordView", {"edit-kestrane-record-view", "EditKestraneRecordViewRequest", "SyncerResponse"}},
    {"SearchAutocomplete", {"search-autocomplete", "SearchAutocompleteRequest", "SearchAutocompleteResponse"}},
    {"DebugRoot", {"debug-root", "DebugRootRequest", "SyncerResponse"}},
    {"JoinFolder", {"join-folder", "JoinFolderRequest", "JoinFolderResponse"}},
    {"GetKtrnActionsForRecord",
     {"get-ktrn-actions-for-record", "GetKtrnActionsForRecordRequest", "GetKtrnActionsForRecordResponse"}},
    {"CheckThreadMemberLimit",
     {"check-thread-member-limit", "CheckThreadMemberLimitRequest", "CheckThreadMemberLimitResponse"}},
    {"CheckFolderMemberLimit",
     {"check-folder-member-limit", "CheckFolderMemberLimitRequest", "CheckFolderMemberLimitResponse"}},
};

// One endpoint method, called with a request whose device description the
// caller has set, and what it left behind.
struct Observed {
  // Both class names come from the descriptors of the types in the method's signature, without the
  // package.
  std::string request_class;
  std::string response_class;
  // Judged by comparing the serialized bytes from before and after the call.
  bool request_unchanged;
  bool result;
};

using EndpointCall = std::function<Observed(RecordingAPI*)>;

// Request and Response are deduced from the member pointer, so the names reported are those the
// method is really declared with, not those written in the endpoint list.
template <typename Request, typename Response>
Observed CallEndpoint(RecordingAPI* api, bool (API::*method)(const Request&, Response*)) {
  Request request;
  // Differs from what FillDeviceVersion writes, so a request sent with the caller's own
  // description shows up in the comparison.
  request.mutable_device_version()->set_version("the caller's");
  // Merely asking for the mutable sub-message marks it as present. It is a field the filled
  // description lacks, so it would give away a description that was merged instead of replaced.
  request.mutable_device_version()->mutable_ios_device();
  // The partial form skips the check for required fields, which matters because nothing but the
  // device description is set, whatever else a request class may demand.
  const std::string before = request.SerializePartialAsString();
  Response response;
  const bool result = (api->*method)(request, &response);
  // Checked here because the response's address means something just while this function runs.
  EXPECT_EQ(api->calls.back().response, &response);
  return {Request::descriptor()->name(), Response::descriptor()->name(), request.SerializePartialAsString() == before,
          result};
}

// Builds one entry per endpoint in the list, keyed by the method's name. A name listed twice would
// overwrite its first entry and so lower the size the test checks.
std::map<std::string, EndpointCall> AllEndpoints() {
  std::map<std::string, EndpointCall> calls;
// Uses the method name alone and ignores the other three arguments. The text and classes under
// test therefore come from calling the method, not from reading the list back.
#define SYNCER_TEST_ENDPOINT(method, endpoint, Request, Response) \
  calls[#method] = [](RecordingAPI* api) { return CallEndpoint(api, &API::method); };
  // Expands the list with the macro above, giving one assignment to the map per endpoint.
  SYNCER_API_ENDPOINTS(SYNCER_TEST_ENDPOINT)
#undef SYNCER_TEST_ENDPOINT
  return calls;
}

TEST(APITest, EveryEndpointSendsItsTextWithTheFilledDeviceDescription) {
  const auto endpoints = AllEndpoints();
  // SavePayloads is the fifty-eighth.
  ASSERT_EQ(endpoints.size() + 1, 58u);
  // Equal sizes, together with the lookup of each method below, prove that both maps hold the same
  // names: neither side can have an endpoint the other lacks.
  ASSERT_EQ(endpoints.size(), kEndpoints.size());
  for (const auto& [method, call] : endpoints) {
    SCOPED_TRACE(method);
    // Has to stop the test on failure, since at() on the next line throws for a missing key.
    ASSERT_EQ(kEndpoints.count(method), 1u);
    // The columns are the endpoint text, the request class and the response class: for "Partial"
    // they are "partial", "PartialRequest" and "SyncerResponse".
    const std::vector<std::string>& expected = kEndpoints.at(method);
    RecordingAPI api;
    // Both answers are tried on the same object, so a method that returned a constant would fail
    // one round. The second round also shows that the caller's request stays unchanged when the
    // transport fails.
    for (bool result : {true, false}) {
      api.result = result;
      const Observed observed = call(&api);
      EXPECT_EQ(observed.result, result);
      EXPECT_EQ(observed.request_class, expected[1]);
      EXPECT_EQ(observed.response_class, expected[2]);
      EXPECT_TRUE(observed.request_unchanged);
      const RecordingAPI::Call& sent = api.calls.back();
      EXPECT_EQ(sent.endpoint, expected[0]);
      EXPECT_FALSE(sent.compress);
      // These methods take no status argument, so the transport must be told that no one wants the
      // status.
      EXPECT_EQ(sent.status_code, nullptr);
      // Field 1 of every request is the device description: read the bytes
      // through a request class that has only that field's type in common.
      proto::api::PartialRequest as_sent;
      ASSERT_TRUE(as_sent.ParsePartialFromString(sent.request));
      // Comparing the whole text checks the two values and also the absence of any other known
      // field, such as the ios_device the caller had set.
      EXPECT_EQ(as_sent.device_version().ShortDebugString(), "version: \"filled\" utc_offset: 345");
    }
  }
}

TEST(APITest, SavePayloadsCompressesOnlyWhenAskedAndReportsTheStatus) {
  struct Case {
    const char* name;
    // Prepares the compression flag. The "unset" case leaves the field alone, which tests its
    // default apart from an explicit false.
    std::function<void(proto::api::SavePayloadsRequest*)> set;
    bool compress;
  };
  const Case cases[] = {
      {"unset", [](proto::api::SavePayloadsRequest*) {}, false},
      {"false", [](proto::api::SavePayloadsRequest* r) { r->set_compress_request(false); }, false},
      {"true", [](proto::api::SavePayloadsRequest* r) { r->set_compress_request(true); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object per case keeps calls[0] the call of this case.
    RecordingAPI api;
    proto::api::SavePayloadsRequest request;
    c.set(&request);
    request.set_client_sequence(9);
    proto::api::SyncerResponse response;
    // Just the address matters: the recording transport does not write a status, so the value
    // stays -1.
    int status = -1;
    EXPECT_TRUE(api.SavePayloads(request, &response, &status));
    // Stops the test before calls[0] is read if nothing was recorded, and also rules out a second
    // send.
    ASSERT_EQ(api.calls.size(), 1u);
    EXPECT_EQ(api.calls[0].endpoint, "save-payloads");
    EXPECT_EQ(api.calls[0].compress, c.compress);
    EXPECT_EQ(api.calls[0].status_code, &status);
    EXPECT_EQ(api.calls[0].response, &response);
    proto::api::SavePayloadsRequest sent;
    ASSERT_TRUE(sent.ParseFromString(api.calls[0].request));
    // Shows that the caller's own fields survive when the device description is added.
    EXPECT_EQ(sent.client_sequence(), 9);
    EXPECT_EQ(sent.device_version().version(), "filled");
    // The description was in the bytes sent yet is absent here, so the method must have filled
    // something other than the caller's message.
    EXPECT_FALSE(request.has_device_version());
  }
}

TEST(APITest, SignOutReasonFromTheReplyText) {
  const std::string invalid = "OAuth token is invalid or expired";
  // The invalid-token sentence decides first: without it the answer is VALID_TOKEN, even for
  // "(simple expiration)" alone. With it, that marker turns INVALID_TOKEN into EXPIRED_TOKEN,
  // whether it stands before or after. The last text begins with a zero byte, built with an
  // explicit length because a plain literal would end there; the sentence behind it must still be
  // found.
  const struct {
    std::string text;
    proto::api::SignOutReason_Code reason;
  } cases[] = {
      {"", proto::api::SignOutReason::VALID_TOKEN},
      {"(simple expiration)", proto::api::SignOutReason::VALID_TOKEN},
      {"oauth token is invalid or expired", proto::api::SignOutReason::VALID_TOKEN},  // case counts
      {invalid, proto::api::SignOutReason::INVALID_TOKEN},
      {"{\"error\": \"" + invalid + "\"}", proto::api::SignOutReason::INVALID_TOKEN},
      {invalid + " (simple expiration)", proto::api::SignOutReason::EXPIRED_TOKEN},
      {"(simple expiration) then " + invalid, proto::api::SignOutReason::EXPIRED_TOKEN},
      {std::string("\0", 1) + invalid, proto::api::SignOutReason::INVALID_TOKEN},
  };
  for (const auto& c : cases) {
    // Adds the reply text to a failure message, since the cases have no names.
    EXPECT_EQ(API::GetSignOutReason(c.text), c.reason) << c.text;
  }
}

}  // namespace
}  // namespace syncer
