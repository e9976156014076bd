// The engine's road to the server's HTTP API.
//
// API has one endpoint method per server operation. Every endpoint method
// copies the caller's request, overwrites the copy's device description
// (field 1 of every request) with the current one, serialises it and hands it
// to the transport, ApiCall, which an implementation supplies together with
// the two downloads and the accepting switch (WindowsAPI on the desktop). A
// call returns once the reply has been parsed into the caller's response or
// the call has failed; after a false result the response must not be trusted.
//
// The endpoint methods share no mutable state: any number of threads may call
// them at once, each blocking only itself. What the transport guarantees
// beyond that is the implementation's to say.
#ifndef SYNCER_APP_API_API_H_
#define SYNCER_APP_API_API_H_

#include <cstdint>
#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "api.pb.h"
#include "syncer.pb.h"

namespace syncer {

class Delegate;

// The endpoint table: X(method, endpoint text, request class, response class),
// classes in proto::api. SavePayloads, which also reports the HTTP status and
// may compress, is declared on its own.
#define SYNCER_API_ENDPOINTS(X)                                                                                       \
  X(Partial, "partial", PartialRequest, SyncerResponse)                                                               \
  X(ZeroPartial, "zero-partial", PartialRequest, SyncerResponse)                                                      \
  X(Update, "update", UpdateRequest, SyncerResponse)                                                                  \
  X(ZeroUpdate, "zero-update", UpdateRequest, SyncerResponse)                                                         \
  X(ChecksumFilter, "checksum-filter", ChecksumRequest, SyncerResponse)                                               \
  X(Checksum, "checksum", ChecksumRequest, SyncerResponse)                                                            \
  X(Backlog, "backlog", BacklogRequest, SyncerResponse)                                                               \
  X(Metrics, "metrics", RecordMetricsRequest, GenericResponse)                                                        \
  X(GetParcels, "get-parcels", GetParcelsRequest, SyncerResponse)                                                     \
  X(GetObject, "get-object", ObjectRequest, ObjectResponse)                                                           \
  X(LoadObject, "load-object", ObjectRequest, ObjectResponse)                                                         \
  X(RequestAccess, "request-access", AccessRequest, GenericResponse)                                                  \
  X(UpdateThreadInsights, "update-thread-insights", UpdateThreadInsightsRequest, GenericResponse)                     \
  X(GetThreadInsights, "get-thread-insights", GetThreadInsightsRequest, GetThreadInsightsResponse)                    \
  X(RestoreVersion, "restore-version", RestoreVersionRequest, SyncerResponse)                                         \
  X(RestoreVersionFromHash, "restore-version-from-hash", RestoreVersionFromHashRequest, SyncerResponse)               \
  X(LoadDocumentVersion, "load-document-version", LoadDocumentVersionRequest, LoadDocumentVersionResponse)            \
  X(LoadDocumentVersionHistory, "load-document-version-history", LoadDocumentVersionHistoryRequest,                   \
    LoadDocumentVersionHistoryResponse)                                                                               \
  X(Search, "search", SearchRequest, SearchResponse)                                                                  \
  X(MoveFolder, "move-folder", MoveFolderRequest, SyncerResponse)                                                     \
  X(RefetchFormulaImports, "refetch-formula-imports", RefetchFormulaImportsRequest, RefetchFormulaImportsResponse)    \
  X(Account, "account", AccountRequest, AccountResponse)                                                              \
  X(Invite, "invite", InviteRequest, InviteResponse)                                                                  \
  X(ImportServiceAddressBook, "import-service-address-book", ImportServiceAddressBookRequest,                         \
    ImportAddressBookResponse)                                                                                        \
  X(AddContacts, "add-contacts", AddContactsRequest, AddContactsResponse)                                             \
  X(RecoverThread, "recover-thread", RecoverThreadRequest, RecoverThreadResponse)                                     \
  X(WipeoutThread, "wipeout-thread", WipeoutThreadRequest, SyncerResponse)                                            \
  X(ElementLeaveFeedback, "element-leave-feedback", ElementLeaveFeedbackRequest, SyncerResponse)                      \
  X(UpdateSpreadsheetLink, "update-spreadsheet-link", UpdateSpreadsheetLinkRequest, UpdateSpreadsheetLinkResponse)    \
  X(ConvertFolderToWorkgroup, "convert-folder-to-workgroup", ConvertFolderToWorkgroupRequest, SyncerResponse)         \
  X(ResolveInviteLink, "resolve-invite-link", ResolveInviteLinkRequest, ResolveInviteLinkResponse)                    \
  X(LoadWorkgroupData, "load-workgroup-data", LoadWorkgroupDataRequest, SyncerResponse)                               \
  X(LoadUserData, "load-user-data", LoadUserDataRequest, SyncerResponse)                                              \
  X(UpdateWorkgroupChatThread, "update-workgroup-chat-thread", UpdateWorkgroupChatThreadRequest, SyncerResponse)      \
  X(CanExternallyShare, "can-externally-share", CanShareRequest, CanShareResponse)                                    \
  X(RefreshRecordLinks, "refresh-record-links", RefreshRecordLinksRequest, SyncerResponse)                            \
  X(GetKestraneRecordsRaw, "get-kestrane-records-raw", GetKestraneRecordsRawRequest, GetKestraneRecordsRawResponse)   \
  X(PerformZoomAction, "perform-zoom-action", PerformZoomActionRequest, PerformZoomActionResponse)                    \
  X(CreateKestraneRecordSubscription, "create-kestrane-record-subscription", CreateKestraneRecordSubscriptionRequest, \
    CreateKestraneRecordSubscriptionResponse)                                                                         \
  X(UpdateKestraneRecordSubscription, "update-kestrane-record-subscription", UpdateKestraneRecordSubscriptionRequest, \
    UpdateKestraneRecordSubscriptionResponse)                                                                         \
  X(DeleteKestraneRecordSubscription, "delete-kestrane-record-subscription", DeleteKestraneRecordSubscriptionRequest, \
    DeleteKestraneRecordSubscriptionResponse)                                                                         \
  X(QuantifyKestraneRecordSpace, "quantify-kestrane-record-space", QuantifyKestraneRecordSpaceRequest,                \
    QuantifyKestraneRecordSpaceResponse)                                                                              \
  X(GetKestraneGlobalDescribe, "get-kestrane-global-describe", GetKestraneGlobalDescribeRequest,                      \
    GetKestraneGlobalDescribeResponse)                                                                                \
  X(SaveKestraneReportSubscription, "save-kestrane-report-subscription", SaveKestraneReportSubscriptionRequest,       \
    SaveKestraneReportSubscriptionResponse)                                                                           \
  X(GenerateKestraneRecordSubscriptionTemplate, "generate-kestrane-record-subscription-template",                     \
    GenerateKestraneRecordSubscriptionTemplateRequest, GenerateKestraneRecordSubscriptionTemplateResponse)            \
  X(GetExistingChatThreadForRecipients, "get-existing-chat-thread-for-recipients",                                    \
    GetExistingChatThreadForRecipientsRequest, GetExistingChatThreadForRecipientsResponse)                            \
  X(UpdateMagicPaste, "update-magic-paste", UpdateMagicPasteRequest, UpdateMagicPasteResponse)                        \
  X(GetKestraneActionDescribe, "get-kestrane-action-describe", GetKestraneActionDescribeRequest,                      \
    GetKestraneActionDescribeResponse)                                                                                \
  X(SubmitKestraneAction, "submit-kestrane-action", SubmitKestraneActionRequest, SubmitKestraneActionResponse)        \
  X(RefreshRecordViews, "refresh-record-views", RefreshRecordViewsRequest, SyncerResponse)                            \
  X(EditKestraneRecordView, "edit-kestrane-record-view", EditKestraneRecordViewRequest, SyncerResponse)               \
  X(SearchAutocomplete, "search-autocomplete", SearchAutocompleteRequest, SearchAutocompleteResponse)                 \
  X(DebugRoot, "debug-root", DebugRootRequest, SyncerResponse)                                                        \
  X(JoinFolder, "join-folder", JoinFolderRequest, JoinFolderResponse)                                                 \
  X(GetKtrnActionsForRecord, "get-ktrn-actions-for-record", GetKtrnActionsForRecordRequest,                           \
    GetKtrnActionsForRecordResponse)                                                                                  \
  X(CheckThreadMemberLimit, "check-thread-member-limit", CheckThreadMemberLimitRequest,                               \
    CheckThreadMemberLimitResponse)                                                                                   \
  X(CheckFolderMemberLimit, "check-folder-member-limit", CheckFolderMemberLimitRequest, CheckFolderMemberLimitResponse)

class API {
 public:
  // Copies the strings and keeps the delegate, which must outlive the client.
  API(Delegate* delegate, const std::string& base_url, const std::string& oauth_token, const std::string& cdn_base_url,
      const std::string& user_id);
  API(const API&) = delete;
  API& operator=(const API&) = delete;
  virtual ~API();

  // A new, independent client built from the same construction arguments.
  virtual std::unique_ptr<API> Copy() = 0;
  // Refuses new calls and ends the calls in flight with failure.
  virtual void StopAcceptingRequests() = 0;
  // Accepts calls again; calls ended by the stop are not restarted.
  virtual void ResumeAcceptingRequests() = 0;
  // Whether calls are accepted now, so that a caller can tell a call the
  // client refused or cut from one that failed on its own. A client that is
  // never stopped accepts always.
  virtual bool AcceptingRequests() { return true; }
  // How many times StopAcceptingRequests has run. A caller that reads it
  // before and after its calls knows whether a stop cut or refused them,
  // also one that was lifted again before it could ask AcceptingRequests.
  virtual uint64_t StopCount() { return 0; }
  // Replaces the whole message with the current device description.
  virtual void FillDeviceVersion(proto::api::DeviceVersion* device_version) = 0;
  // Sends the serialised `request` to endpoint `call` and parses the reply
  // into `response`. `status_code`, when not null, receives the HTTP status:
  // that of the reply when one arrived, 0 when the exchange failed before;
  // it is left alone when the client refused the call.
  virtual bool ApiCall(const std::string& call, const std::string& request, google::protobuf::Message* response,
                       bool compress, int* status_code) = 0;

#define SYNCER_API_DECLARE_ENDPOINT(method, endpoint, Request, Response) \
  virtual bool method(const proto::api::Request& request, proto::api::Response* response);
  SYNCER_API_ENDPOINTS(SYNCER_API_DECLARE_ENDPOINT)
#undef SYNCER_API_DECLARE_ENDPOINT

  // "save-payloads": compressed when the request's compress_request is set
  // (and the transport finds the body large enough); `status_code` as for
  // ApiCall.
  virtual bool SavePayloads(const proto::api::SavePayloadsRequest& request, proto::api::SyncerResponse* response,
                            int* status_code);

  // Fetches the serialised payload at a server-given URL.
  virtual bool DownloadBulkPayload(const std::string& url, Payload* payload) = 0;
  // Fetches the element resource named by `hash` from the CDN into the file
  // at `path`.
  virtual bool CdnDownloadHashToPath(const std::string& hash, const std::string& path) = 0;

  // The request's wire form, with the device description filled in; the
  // caller's request is not touched.
  template <typename Request>
  std::string Serialize(const Request& request) {
    Request copy(request);
    FillDeviceVersion(copy.mutable_device_version());
    return copy.SerializePartialAsString();
  }

  // What a failed call's reply text says about the session token.
  static proto::api::SignOutReason_Code GetSignOutReason(const std::string& data);

 protected:
  Delegate* const delegate_;
  const std::string base_url_;
  const std::string oauth_token_;
  const std::string cdn_base_url_;
  const std::string user_id_;
};

}  // namespace syncer

#endif  // SYNCER_APP_API_API_H_
