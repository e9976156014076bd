// syncer::Handlers: the page's handler requests, answered.
//
// The page names a handler by a value of proto::handlers::Handler and sends
// its request message; Call finds the handler's row in the dispatch table
// (handler_table.cc), parses the request in the row's form, runs the handler
// method and serialises its response. Every handler method has the same
// shape: the parsed request, the response to fill and the call's change
// record, and a bool result; a false result answers nothing, and whatever the
// method wrote before it failed stays recorded in the change record, which the
// caller forwards to the page. The methods are grouped in one file per family,
// by what they act on: object_state.cc, load_data.cc, diagnostic_report.cc,
// element_configs.cc, users.cc, documents.cc, read_state.cc, companies.cc,
// folder_queries.cc, resolvers.cc, element_frames.cc, contacts.cc,
// messages.cc, thread_creation.cc, thread_state.cc, thread_settings.cc,
// folders.cc, folder_sharing.cc, workgroups.cc, deletion.cc; the handlers
// that reach the server: forwarding.cc, kestrane.cc, search.cc,
// server_objects.cc. The routines that several families share (the folder
// listing, placement positions, folder members and workgroups, a user's
// thread, folder and workgroup memberships) are private members here; the
// new objects they share are made by object_factories.h.
//
// A handler method reads through the database's services and writes its
// objects in one locked batch at its end, into the call's change record. One
// that saves what it read holds the store's edit scope (Storage::EditScope)
// from its first read to its last save, so that two calls that change one
// object at once both land. It never throws and never stops the process on what the
// page sent: a request it cannot serve is a false result with a log line.
//
// Threads: the host runs Call on its pool threads, several at once and beside
// the engine's loops. The members up to owned_metrics_ are set by the
// constructor and never change, the messages and the change record belong to
// one call, and every shared state of the replica is guarded by the service
// that owns it (the storage lock, the checksums', the local indexes', the
// metrics queue's, the object loader's). A handler that changes objects it
// read holds the store's edit scope from the read to the save, so that no
// other write lands in between and is lost. The Handlers' own mutex_ guards
// only what the messaging presence remembers between calls (the messages
// just sent, the last thread asked about); SendMessage takes it for one map
// update, GetMessagingPresence for its whole run, store reads included, and
// neither waits for anything else while holding it. The handlers that reach
// the server hold no lock while it answers. So every handler method is safe
// to run at the same time as itself and every other. The constructor and the
// destructor run on the thread that owns the sync engine, before and after
// every call, as do StartObjectLoader and StopObjectLoader.
#ifndef SYNCER_APP_HANDLERS_HANDLERS_H_
#define SYNCER_APP_HANDLERS_HANDLERS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "access.pb.h"
#include "handlers.pb.h"
#include "handlers_enum.pb.h"
#include "syncer.pb.h"
#include "syncer/core/runtime/mutex.h"
#include "syncer/core/runtime/thread_annotations.h"

namespace syncer {

class ApplicationInterface;
class Changes;
class CompanyMember;
class Database;
class Metrics;
class ObjectLoader;

class Handlers {
 public:
  // `database` is open and outlives the object; so does `application` when
  // given. Without an application the Handlers keep a metrics queue of their
  // own and reach no server.
  Handlers(Database* database, ApplicationInterface* application);
  Handlers(const Handlers&) = delete;
  Handlers& operator=(const Handlers&) = delete;
  ~Handlers();

  // Runs the handler of `handler` on `request`, the request message in the
  // binary form, or in the PbLite text form with `pblite` (a handler whose
  // messages have no PbLite form always takes the binary one), and writes the
  // response message in the same form into `*serialized_response`, which must
  // be an empty string. `changes` is the record of this one call. False, with
  // no response, for a value without a handler method, a request that does
  // not parse (logged), a handler method that failed, and a response that
  // cannot be written in the form asked for (logged): the PbLite form takes
  // only strings that are UTF-8, and what a handler answers with may have
  // come from anywhere. What the method wrote stays written either way, and
  // Call returns only once it is durable (a synced write, shared with the
  // calls that end at the same time); when that sync fails, the call fails.
  bool Call(proto::handlers::Handler handler, const std::string& request, std::string* serialized_response,
            Changes* changes, bool pblite);

  // The metrics queue the handlers record into: the application's, or their
  // own.
  Metrics* metrics() const { return metrics_; }

  // ---- Object state and diagnostics (object_state.cc)
  bool MarkRootIdsChecksummed(const proto::handlers::MarkRootIdsSafeToOpen_Request& request,
                              proto::handlers::MarkRootIdsSafeToOpen_Response* response, Changes* changes);
  bool RecordMetrics(const proto::handlers::RecordMetrics_Request& request,
                     proto::handlers::RecordMetrics_Response* response, Changes* changes);
  bool IsSafeToOpen(const proto::handlers::IsSafeToOpen_Request& request,
                    proto::handlers::IsSafeToOpen_Response* response, Changes* changes);
  bool LoadLogMessages(const proto::handlers::LoadLogMessages_Request& request,
                       proto::handlers::LoadLogMessages_Response* response, Changes* changes);
  bool DebugChecksumData(const proto::handlers::DebugChecksumData_Request& request,
                         proto::handlers::DebugChecksumData_Response* response, Changes* changes);
  bool DatabaseIsDirty(const proto::handlers::DatabaseIsDirty_Request& request,
                       proto::handlers::DatabaseIsDirty_Response* response, Changes* changes);
  bool RecordObjectVisit(const proto::handlers::RecordObjectVisit_Request& request,
                         proto::handlers::RecordObjectVisit_Response* response, Changes* changes);
  bool ClearReceipt(const proto::handlers::ClearReceipt_Request& request,
                    proto::handlers::ClearReceipt_Response* response, Changes* changes);

  // ---- Bulk data loads (load_data.cc); the host bridge also calls LoadData
  // directly, for the page's load-data operation and a new window's seed.
  bool LoadData(const proto::handlers::LoadData_Request& request, proto::handlers::LoadData_Response* response,
                Changes* changes);

  // ---- The editor's diagnostic report (diagnostic_report.cc)
  bool GetEditorDiagnosticReport(const proto::handlers::GetEditorDiagnosticReport_Request& request,
                                 proto::handlers::GetEditorDiagnosticReport_Response* response, Changes* changes);

  // ---- Element configs (element_configs.cc)
  bool DebugElementConfig(const proto::handlers::DebugElementConfig_Request& request,
                          proto::handlers::DebugElementConfig_Response* response, Changes* changes);

  // ---- User profile updates (users.cc)
  bool UpdateUser(const proto::handlers::UpdateUser_Request& request, proto::handlers::UpdateUser_Response* response,
                  Changes* changes);
  bool UpdateUserLimited(const proto::handlers::UpdateUserLimited_Request& request,
                         proto::handlers::UpdateUserLimited_Response* response, Changes* changes);

  // ---- Editor and document handlers (documents.cc)
  bool ToggleSectionCheckedState(const proto::handlers::ToggleSectionCheckedState_Request& request,
                                 proto::handlers::ToggleSectionCheckedState_Response* response, Changes* changes);
  bool UpdateFromEditor(const proto::handlers::UpdateFromEditor_Request& request,
                        proto::handlers::UpdateFromEditor_Response* response, Changes* changes);
  bool RecordEditorLoad(const proto::handlers::RecordEditorLoad_Request& request,
                        proto::handlers::RecordEditorLoad_Response* response, Changes* changes);
  bool SaveLocalDocumentSnapshot(const proto::handlers::SaveLocalDocumentSnapshot_Request& request,
                                 proto::handlers::SaveLocalDocumentSnapshot_Response* response, Changes* changes);
  bool GetLocalDocumentSnapshots(const proto::handlers::GetLocalDocumentSnapshots_Request& request,
                                 proto::handlers::GetLocalDocumentSnapshots_Response* response, Changes* changes);
  bool GetThreadIdsWithTablesFromList(const proto::handlers::GetThreadIdsWithTablesFromList_Request& request,
                                      proto::handlers::GetThreadIdsWithTablesFromList_Response* response,
                                      Changes* changes);
  bool UpdateTasks(const proto::handlers::UpdateTasks_Request& request, proto::handlers::UpdateTasks_Response* response,
                   Changes* changes);

  // ---- Signals and read state (read_state.cc)
  bool MarkAllThreadsRead(const proto::handlers::MarkAllThreadsRead_Request& request,
                          proto::handlers::MarkAllThreadsRead_Response* response, Changes* changes);
  bool MarkSignalsAsSeen(const proto::handlers::MarkSignalsAsSeen_Request& request,
                         proto::handlers::MarkSignalsAsSeen_Response* response, Changes* changes);
  bool SetSignalsRead(const proto::handlers::SetSignalsRead_Request& request,
                      proto::handlers::SetSignalsRead_Response* response, Changes* changes);

  // ---- Companies (companies.cc)
  bool UpdateCompanyMembers(const proto::handlers::UpdateCompanyMembers_Request& request,
                            proto::handlers::UpdateCompanyMembers_Response* response, Changes* changes);
  bool UpdateCompany(const proto::handlers::UpdateCompany_Request& request,
                     proto::handlers::UpdateCompany_Response* response, Changes* changes);
  bool GetCompanyMemberIdsByUserIds(const proto::handlers::GetCompanyMemberIdsByUserIds_Request& request,
                                    proto::handlers::GetCompanyMemberIdsByUserIds_Response* response, Changes* changes);
  // The live (not disabled) membership of the user in the company, for the
  // handlers that change who belongs to a folder or a workgroup: the first in
  // the company's member list whose user id is `user_id`. False, with
  // `member` cleared, when there is none.
  bool FindCompanyMember(const std::string& company_id, const std::string& user_id, CompanyMember* member);

  // ---- Folder queries (folder_queries.cc)
  bool GetMoveTargetFolders(const proto::handlers::GetMoveTargetFolders_Request& request,
                            proto::handlers::GetMoveTargetFolders_Response* response, Changes* changes);
  bool FolderContainedThreadCount(const proto::handlers::FolderContainedThreadCount_Request& request,
                                  proto::handlers::FolderContainedThreadCount_Response* response, Changes* changes);
  bool GetFolderIdsByRootFolderId(const proto::handlers::GetFolderIdsByRootFolderId_Request& request,
                                  proto::handlers::GetFolderIdsByRootFolderId_Response* response, Changes* changes);

  // ---- Resolvers (resolvers.cc)
  bool ResolveSecretPath(const proto::handlers::ResolveSecretPath_Request& request,
                         proto::handlers::ResolveSecretPath_Response* response, Changes* changes);
  bool ResolveChatSlug(const proto::handlers::ResolveChatSlug_Request& request,
                       proto::handlers::ResolveChatSlug_Response* response, Changes* changes);
  bool ResolveFolderSlug(const proto::handlers::ResolveFolderSlug_Request& request,
                         proto::handlers::ResolveFolderSlug_Response* response, Changes* changes);
  bool GetHovercardInfo(const proto::handlers::GetHovercardInfo_Request& request,
                        proto::handlers::GetHovercardInfo_Response* response, Changes* changes);

  // ---- Element frames (element_frames.cc); the host bridge also calls
  // GetElementFrame directly, for the frames it opens itself.
  bool GetElementFrame(const proto::handlers::GetElementFrame_Request& request,
                       proto::handlers::GetElementFrame_Response* response, Changes* changes);
  bool GetElementResourceFilePath(const proto::handlers::GetElementResourceFilePath_Request& request,
                                  proto::handlers::GetElementResourceFilePath_Response* response, Changes* changes);

  // ---- Contacts and messaging presence (contacts.cc)
  bool ContactGet(const proto::handlers::ContactGet_Request& request, proto::handlers::ContactGet_Response* response,
                  Changes* changes);
  bool SaveDeviceContacts(const proto::handlers::SaveDeviceContacts_Request& request,
                          proto::handlers::SaveDeviceContacts_Response* response, Changes* changes);
  bool AddressBookContactGet(const proto::handlers::AddressBookContactGet_Request& request,
                             proto::handlers::AddressBookContactGet_Response* response, Changes* changes);
  bool RemoveContact(const proto::handlers::RemoveContact_Request& request,
                     proto::handlers::RemoveContact_Response* response, Changes* changes);
  bool GetMessagingPresence(const proto::handlers::GetMessagingPresence_Request& request,
                            proto::handlers::GetMessagingPresence_Response* response, Changes* changes);
  bool GetMessagingUsers(const proto::handlers::GetMessagingUsers_Request& request,
                         proto::handlers::GetMessagingUsers_Response* response, Changes* changes);

  // ---- Chat messages and comments (messages.cc)
  bool SendMessage(const proto::handlers::SendMessage_Request& request, proto::handlers::SendMessage_Response* response,
                   Changes* changes);
  bool DeleteMessage(const proto::handlers::DeleteMessage_Request& request,
                     proto::handlers::DeleteMessage_Response* response, Changes* changes);
  bool UpdateMessage(const proto::handlers::UpdateMessage_Request& request,
                     proto::handlers::UpdateMessage_Response* response, Changes* changes);
  bool ToggleMessageLike(const proto::handlers::ToggleMessageLike_Request& request,
                         proto::handlers::ToggleMessageLike_Response* response, Changes* changes);

  // ---- Thread and document creation (thread_creation.cc)
  bool StartThread(const proto::handlers::StartThread_Request& request, proto::handlers::StartThread_Response* response,
                   Changes* changes);
  bool CreateDocument(const proto::handlers::CreateDocument_Request& request,
                      proto::handlers::CreateDocument_Response* response, Changes* changes);

  // ---- Thread state and membership (thread_state.cc)
  bool UpdateThreadMembers(const proto::handlers::UpdateThreadMembers_Request& request,
                           proto::handlers::UpdateThreadMembers_Response* response, Changes* changes);
  bool JoinThread(const proto::handlers::JoinThread_Request& request, proto::handlers::JoinThread_Response* response,
                  Changes* changes);
  bool ThreadMarkAsRead(const proto::handlers::ThreadMarkAsRead_Request& request,
                        proto::handlers::ThreadMarkAsRead_Response* response, Changes* changes);
  bool ThreadMarkAsUnread(const proto::handlers::ThreadMarkAsUnread_Request& request,
                          proto::handlers::ThreadMarkAsUnread_Response* response, Changes* changes);
  bool Star(const proto::handlers::Star_Request& request, proto::handlers::Star_Response* response, Changes* changes);

  // ---- Thread and document settings (thread_settings.cc)
  bool UpdateThread(const proto::handlers::UpdateThread_Request& request,
                    proto::handlers::UpdateThread_Response* response, Changes* changes);
  bool UpdateDocument(const proto::handlers::UpdateDocument_Request& request,
                      proto::handlers::UpdateDocument_Response* response, Changes* changes);
  bool GetThreadIdForDocId(const proto::handlers::GetThreadIdForDocId_Request& request,
                           proto::handlers::GetThreadIdForDocId_Response* response, Changes* changes);

  // ---- Server-forwarding handlers (forwarding.cc)
  bool EditProfile(const proto::handlers::EditProfile_Request& request, proto::handlers::EditProfile_Response* response,
                   Changes* changes);
  bool RequestAccess(const proto::handlers::RequestAccess_Request& request,
                     proto::handlers::RequestAccess_Response* response, Changes* changes);
  bool RestoreDocumentVersion(const proto::handlers::RestoreDocumentVersion_Request& request,
                              proto::handlers::RestoreDocumentVersion_Response* response, Changes* changes);
  bool MoveFolder(const proto::handlers::MoveFolder_Request& request, proto::handlers::MoveFolder_Response* response,
                  Changes* changes);
  bool InviteAddressBookContacts(const proto::handlers::InviteAddressBookContacts_Request& request,
                                 proto::handlers::InviteAddressBookContacts_Response* response, Changes* changes);
  bool ImportServiceAddressBook(const proto::handlers::ImportServiceAddressBook_Request& request,
                                proto::handlers::ImportServiceAddressBook_Response* response, Changes* changes);
  bool AddContacts(const proto::handlers::AddContacts_Request& request, proto::handlers::AddContacts_Response* response,
                   Changes* changes);
  bool RefetchFormulaImports(const proto::handlers::RefetchFormulaImports_Request& request,
                             proto::handlers::RefetchFormulaImports_Response* response, Changes* changes);
  bool RecoverThread(const proto::handlers::RecoverThread_Request& request,
                     proto::handlers::RecoverThread_Response* response, Changes* changes);
  bool JoinFolder(const proto::handlers::JoinFolder_Request& request, proto::handlers::JoinFolder_Response* response,
                  Changes* changes);
  bool WipeoutThread(const proto::handlers::WipeoutThread_Request& request,
                     proto::handlers::WipeoutThread_Response* response, Changes* changes);
  bool RestoreDocumentVersionFromHash(const proto::handlers::RestoreDocumentVersionFromHash_Request& request,
                                      proto::handlers::RestoreDocumentVersionFromHash_Response* response,
                                      Changes* changes);
  bool LoadDocumentVersion(const proto::handlers::LoadDocumentVersion_Request& request,
                           proto::handlers::LoadDocumentVersion_Response* response, Changes* changes);
  bool LoadDocumentVersionHistory(const proto::handlers::LoadDocumentVersionHistory_Request& request,
                                  proto::handlers::LoadDocumentVersionHistory_Response* response, Changes* changes);
  bool ElementLeaveFeedback(const proto::handlers::ElementLeaveFeedback_Request& request,
                            proto::handlers::ElementLeaveFeedback_Response* response, Changes* changes);
  bool UpdateSpreadsheetLink(const proto::handlers::UpdateSpreadsheetLink_Request& request,
                             proto::handlers::UpdateSpreadsheetLink_Response* response, Changes* changes);
  bool ConvertFolderToWorkgroup(const proto::handlers::ConvertFolderToWorkgroup_Request& request,
                                proto::handlers::ConvertFolderToWorkgroup_Response* response, Changes* changes);
  bool ResolveInviteLink(const proto::handlers::ResolveInviteLink_Request& request,
                         proto::handlers::ResolveInviteLink_Response* response, Changes* changes);
  bool UpdateInsightsData(const proto::handlers::UpdateInsightsData_Request& request,
                          proto::handlers::UpdateInsightsData_Response* response, Changes* changes);
  bool GetInsightsData(const proto::handlers::GetInsightsData_Request& request,
                       proto::handlers::GetInsightsData_Response* response, Changes* changes);
  bool UpdateWorkgroupChatThread(const proto::handlers::UpdateWorkgroupChatThread_Request& request,
                                 proto::handlers::UpdateWorkgroupChatThread_Response* response, Changes* changes);
  bool CanShare(const proto::handlers::CanShare_Request& request, proto::handlers::CanShare_Response* response,
                Changes* changes);
  bool LoadWorkgroupData(const proto::handlers::LoadWorkgroupData_Request& request,
                         proto::handlers::LoadWorkgroupData_Response* response, Changes* changes);
  bool LoadUserData(const proto::handlers::LoadUserData_Request& request,
                    proto::handlers::LoadUserData_Response* response, Changes* changes);
  bool PerformZoomAction(const proto::handlers::PerformZoomAction_Request& request,
                         proto::handlers::PerformZoomAction_Response* response, Changes* changes);
  bool GetExistingChatThreadForRecipients(const proto::handlers::GetExistingChatThreadForRecipients_Request& request,
                                          proto::handlers::GetExistingChatThreadForRecipients_Response* response,
                                          Changes* changes);
  bool UpdateMagicPaste(const proto::handlers::UpdateMagicPaste_Request& request,
                        proto::handlers::UpdateMagicPaste_Response* response, Changes* changes);
  bool DebugRoot(const proto::handlers::DebugRoot_Request& request, proto::handlers::DebugRoot_Response* response,
                 Changes* changes);
  bool CheckThreadMemberLimit(const proto::handlers::CheckThreadMemberLimit_Request& request,
                              proto::handlers::CheckThreadMemberLimit_Response* response, Changes* changes);
  bool CheckFolderMemberLimit(const proto::handlers::CheckFolderMemberLimit_Request& request,
                              proto::handlers::CheckFolderMemberLimit_Response* response, Changes* changes);

  // ---- CRM-record handlers (kestrane.cc)
  bool UpdateKestraneRecord(const proto::handlers::UpdateKestraneRecord_Request& request,
                            proto::handlers::UpdateKestraneRecord_Response* response, Changes* changes);
  bool DeleteKestraneRecordSubscription(const proto::handlers::DeleteKestraneRecordSubscription_Request& request,
                                        proto::handlers::DeleteKestraneRecordSubscription_Response* response,
                                        Changes* changes);
  bool GetRedactedKestraneData(const proto::handlers::GetRedactedKestraneData_Request& request,
                               proto::handlers::GetRedactedKestraneData_Response* response, Changes* changes);
  bool GetKestraneRecordDescribe(const proto::handlers::GetKestraneRecordDescribe_Request& request,
                                 proto::handlers::GetKestraneRecordDescribe_Response* response, Changes* changes);
  bool UpdateObjectTag(const proto::handlers::UpdateObjectTag_Request& request,
                       proto::handlers::UpdateObjectTag_Response* response, Changes* changes);
  bool RefreshRecordLinks(const proto::handlers::RefreshRecordLinks_Request& request,
                          proto::handlers::RefreshRecordLinks_Response* response, Changes* changes);
  bool GetKestraneRecordsRaw(const proto::handlers::GetKestraneRecordsRaw_Request& request,
                             proto::handlers::GetKestraneRecordsRaw_Response* response, Changes* changes);
  bool CreateKestraneRecordSubscription(const proto::handlers::CreateKestraneRecordSubscription_Request& request,
                                        proto::handlers::CreateKestraneRecordSubscription_Response* response,
                                        Changes* changes);
  bool UpdateKestraneRecordSubscription(const proto::handlers::UpdateKestraneRecordSubscription_Request& request,
                                        proto::handlers::UpdateKestraneRecordSubscription_Response* response,
                                        Changes* changes);
  bool QuantifyKestraneRecordSpace(const proto::handlers::QuantifyKestraneRecordSpace_Request& request,
                                   proto::handlers::QuantifyKestraneRecordSpace_Response* response, Changes* changes);
  bool GetKestraneGlobalDescribe(const proto::handlers::GetKestraneGlobalDescribe_Request& request,
                                 proto::handlers::GetKestraneGlobalDescribe_Response* response, Changes* changes);
  bool SaveKestraneReportSubscription(const proto::handlers::SaveKestraneReportSubscription_Request& request,
                                      proto::handlers::SaveKestraneReportSubscription_Response* response,
                                      Changes* changes);
  bool GenerateKestraneRecordSubscriptionTemplate(
      const proto::handlers::GenerateKestraneRecordSubscriptionTemplate_Request& request,
      proto::handlers::GenerateKestraneRecordSubscriptionTemplate_Response* response, Changes* changes);
  bool GetKestraneActionDescribe(const proto::handlers::GetKestraneActionDescribe_Request& request,
                                 proto::handlers::GetKestraneActionDescribe_Response* response, Changes* changes);
  bool SubmitKestraneAction(const proto::handlers::SubmitKestraneAction_Request& request,
                            proto::handlers::SubmitKestraneAction_Response* response, Changes* changes);
  bool EditKestraneRecordView(const proto::handlers::EditKestraneRecordView_Request& request,
                              proto::handlers::EditKestraneRecordView_Response* response, Changes* changes);
  bool RefreshRecordViews(const proto::handlers::RefreshRecordViews_Request& request,
                          proto::handlers::RefreshRecordViews_Response* response, Changes* changes);
  bool GetKtrnActionsForRecord(const proto::handlers::GetKtrnActionsForRecord_Request& request,
                               proto::handlers::GetKtrnActionsForRecord_Response* response, Changes* changes);

  // ---- Search (search.cc)
  bool SearchAutocomplete(const proto::handlers::SearchAutocomplete_Request& request,
                          proto::handlers::SearchAutocomplete_Response* response, Changes* changes);
  bool AutocompleteFindMatches(const proto::handlers::AutocompleteFindMatches_Request& request,
                               proto::handlers::AutocompleteFindMatches_Response* response, Changes* changes);
  bool FullTextSearch(const proto::handlers::FullTextSearch_Request& request,
                      proto::handlers::FullTextSearch_Response* response, Changes* changes);

  // ---- Objects from the server (server_objects.cc): one object downloaded,
  // the object loader's staged load and the engine's inbox update, waited for.
  bool DownloadObject(const proto::handlers::DownloadObject_Request& request,
                      proto::handlers::DownloadObject_Response* response, Changes* changes);
  bool LoadObject(const proto::handlers::LoadObject_Request& request, proto::handlers::LoadObject_Response* response,
                  Changes* changes);
  bool UpdateInbox(const proto::handlers::UpdateInbox_Request& request, proto::handlers::UpdateInbox_Response* response,
                   Changes* changes);

  // Lets LOAD_OBJECT reach the server again after StopObjectLoader. The engine
  // calls it as it starts updating.
  void StartObjectLoader();
  // Ends every load and waits for it, and for every LOAD_OBJECT still
  // waiting; until StartObjectLoader, LOAD_OBJECT fails at once. The engine
  // calls it as it stops updating, after its API client refuses requests.
  void StopObjectLoader();

  // ---- Folder creation and placement (folders.cc)
  bool CreateChildFolder(const proto::handlers::CreateChildFolder_Request& request,
                         proto::handlers::CreateChildFolder_Response* response, Changes* changes);
  bool CreateSharedFolder(const proto::handlers::CreateSharedFolder_Request& request,
                          proto::handlers::CreateSharedFolder_Response* response, Changes* changes);
  bool CreateCollection(const proto::handlers::CreateCollection_Request& request,
                        proto::handlers::CreateCollection_Response* response, Changes* changes);
  bool MoveFolderObject(const proto::handlers::MoveFolderObject_Request& request,
                        proto::handlers::MoveFolderObject_Response* response, Changes* changes);
  bool UpdateFolderObject(const proto::handlers::UpdateFolderObject_Request& request,
                          proto::handlers::UpdateFolderObject_Response* response, Changes* changes);
  bool DeleteFolderObject(const proto::handlers::DeleteFolderObject_Request& request,
                          proto::handlers::DeleteFolderObject_Response* response, Changes* changes);

  // ---- Folder membership and sharing (folder_sharing.cc)
  bool UpdateFolderMembers(const proto::handlers::UpdateFolderMembers_Request& request,
                           proto::handlers::UpdateFolderMembers_Response* response, Changes* changes);
  bool UpdateFolder(const proto::handlers::UpdateFolder_Request& request,
                    proto::handlers::UpdateFolder_Response* response, Changes* changes);
  bool RespondToAccessRequests(const proto::handlers::RespondToAccessRequests_Request& request,
                               proto::handlers::RespondToAccessRequests_Response* response, Changes* changes);

  // ---- Workgroups (workgroups.cc)
  bool CreateWorkgroup(const proto::handlers::CreateWorkgroup_Request& request,
                       proto::handlers::CreateWorkgroup_Response* response, Changes* changes);
  bool UpdateWorkgroup(const proto::handlers::UpdateWorkgroup_Request& request,
                       proto::handlers::UpdateWorkgroup_Response* response, Changes* changes);
  bool UpdateWorkgroupMembers(const proto::handlers::UpdateWorkgroupMembers_Request& request,
                              proto::handlers::UpdateWorkgroupMembers_Response* response, Changes* changes);
  bool UpdateWorkgroupMember(const proto::handlers::UpdateWorkgroupMember_Request& request,
                             proto::handlers::UpdateWorkgroupMember_Response* response, Changes* changes);
  bool PurgeWorkgroup(const proto::handlers::PurgeWorkgroup_Request& request,
                      proto::handlers::PurgeWorkgroup_Response* response, Changes* changes);

  // ---- Deletion and archiving (deletion.cc)
  bool FolderDeleteAndArchive(const proto::handlers::FolderDeleteAndArchive_Request& request,
                              proto::handlers::FolderDeleteAndArchive_Response* response, Changes* changes);
  bool DeleteFolder(const proto::handlers::DeleteFolder_Request& request,
                    proto::handlers::DeleteFolder_Response* response, Changes* changes);
  bool DeleteThread(const proto::handlers::DeleteThread_Request& request,
                    proto::handlers::DeleteThread_Response* response, Changes* changes);

 private:
  // What SendMessage leaves for the messaging presence of one thread.
  struct SentMessage {
    // The thread's last message time (LastMessageUsec) before the send.
    int64_t last_message_usec = 0;
    // When the message was sent.
    int64_t sent_usec = 0;
  };

  // ---- Folder routines shared by the thread, folder and deletion families
  // (folder_routines.cc). They read only; a walk over stored parents or
  // nested collections stops at a folder seen before, which it logs once.

  // The folder listing: the ids of the placements in the folder, from the
  // highest position to the lowest.
  void ListFolder(const std::string& folder_id, std::vector<std::string>* folder_object_ids);
  // The position of a new placement above the first (`at_end` false) or
  // below the last (`at_end` true) of a folder listing; a fresh middle key
  // when the listing is empty or its edge placement cannot be read.
  std::string PositionAtEdge(const std::vector<std::string>& folder_object_ids, bool at_end);
  // PositionAtEdge of the folder's own listing.
  std::string PositionAtEdgeOfFolder(const std::string& folder_id, bool at_end);
  // The placement under which a move files `object_id` in `folder_id` at
  // `position`, live, to be saved: the one of MovePlacementId when this copy
  // holds it (in `listed`, or stored and deleted), made live again, else a
  // new one under that id. `listed` holds the object's placements that this
  // copy lists in the folder; the one returned is taken out of it, and the
  // caller deletes the others, so that the object ends in the folder once.
  // A placement it makes, or one it makes live again, keeps the other fields
  // of the first of `listed`, else of `moved` (when not null). Its callers
  // hold the store's edit scope; `object_id` must pass CanPlaceInFolder.
  // `made` (when not null) tells whether the placement is a new one, whose
  // dirty mark 1 covers every field the caller sets on it.
  std::shared_ptr<FolderObject> FileMovedObject(const std::string& folder_id, const std::string& object_id,
                                                const FolderObject* moved, const std::string& position,
                                                std::vector<std::shared_ptr<FolderObject>>* listed,
                                                bool* made = nullptr);
  // The id the object of `type` named `id` is stored under: a temporary id
  // the server has replaced since gives the server id, under which the
  // object's placements and listings are filed. `id` itself when it has not
  // the type's form or nothing of the type is stored there.
  std::string StoredId(const std::string& id, proto::id::Type type);
  // Appends the workgroup of the folder's root folder, when the root belongs
  // to one. False when the root folder or its workgroup cannot be read.
  bool GetFolderWorkgroups(const Folder& folder, std::vector<std::shared_ptr<Workgroup>>* workgroups);
  // Inserts the user id of every membership (of any level) of the folder
  // and, while each folder inherits its parent's, of its parents.
  void CollectFolderMemberUserIds(const std::string& folder_id, std::set<std::string>* user_ids);

  // ---- Lookups of the thread families (thread_state.cc)

  // The membership of `user_id` among the thread's memberships; false, with
  // `member` cleared, when it has none.
  bool FindThreadMember(const std::string& thread_id, const std::string& user_id, ThreadMember* member);
  // The placement of `object_id` in the folder or in a collection filed in
  // it, at any depth.
  bool FindStarredPlacement(const std::string& object_id, const std::string& folder_id, FolderObject* placement);

  // ---- Message routines (messages.cc, contacts.cc)

  // The created time of the newest message of the thread that has a server
  // id, as its entry in the thread's message list holds it; 0 when there is
  // none.
  int64_t LastMessageUsec(const std::string& thread_id);
  // Sets the message count of the message's annotation in the thread's
  // document to `listed_count` + `delta`, or adds its entry at 1 when
  // `delta` is 1. True when `doc` was read and changed.
  bool UpdateAnnotationMessageCount(const Thread& thread, const Message& message, int listed_count, int delta,
                                    Document* doc);
  // After the stored message was edited or deleted: its annotation chain's
  // last mark, the document's count and a replied-to message's reply flag
  // follow. False when a neighbour cannot be read or the write failed.
  bool UpdateAnnotationAfterChange(const Message& message, bool deleted, Changes* changes);

  // ---- Settings (thread_settings.cc)
  void RecordThreadLinkMetric(const proto::handlers::UpdateThread_Request& request, const std::string& name,
                              const std::string& thread_id);

  // ---- Lookups and routines of the folder, workgroup and deletion families

  // The first of the folder's listed memberships (the list holds live ones
  // only) whose user is `user_id`; false, with `member` cleared, when there
  // is none (folder_sharing.cc).
  bool FindFolderMember(const std::string& folder_id, const std::string& user_id, FolderMember* member);
  // Records the link metric `name` of an UPDATE_FOLDER request for the folder
  // (folder_sharing.cc).
  void RecordFolderLinkMetric(const proto::handlers::UpdateFolder_Request& request, const std::string& name,
                              const std::string& folder_id);
  // The first of the workgroup's listed memberships (the list holds live ones
  // only) whose user is `user_id`; false, with `member` cleared, when there
  // is none (workgroups.cc).
  bool FindWorkgroupMember(const std::string& workgroup_id, const std::string& user_id, WorkgroupMember* member);
  // Deletes every placement of the object, in whatever folder, in one write,
  // each with an empty position and, when `deletion_id` is not empty, that
  // deletion id. The write's result. Its callers hold the store's edit scope
  // (deletion.cc).
  bool RemoveObjectFromFolders(const std::string& object_id, Changes* changes, const std::string& deletion_id);

  Database* const database_;
  ApplicationInterface* const application_;
  // The signed-in user, copied from the database.
  const std::string user_id_;
  Metrics* const metrics_;
  // Set only when there is no application: what metrics_ points to.
  std::unique_ptr<Metrics> owned_metrics_;

  // The messaging presence between calls. SendMessage takes it inside the
  // store's edit scope; nothing is locked under it (the store reads that
  // GetMessagingPresence makes under it take no lock).
  Mutex mutex_;
  // The thread of the last GET_MESSAGING_PRESENCE call that was not a query
  // only, and when it was asked while active (0 otherwise).
  std::string last_presence_id_ GUARDED_BY(mutex_);
  int64_t last_presence_usec_ GUARDED_BY(mutex_) = 0;
  // By thread id: the last plain message sent there. An entry lives for the
  // presence window after its send; a presence call drops it after that, and
  // so does the first send a window after the last such walk of the sends,
  // whose time this keeps. Hashed: a send adds to it, and the presence
  // query sorts what it reports itself.
  std::unordered_map<std::string, SentMessage> sent_messages_ GUARDED_BY(mutex_);
  int64_t sent_messages_pruned_usec_ GUARDED_BY(mutex_) = 0;

  // LOAD_OBJECT's loads; destroyed (stopped, its workers joined) first.
  std::unique_ptr<ObjectLoader> object_loader_;
};

}  // namespace syncer

#endif  // SYNCER_APP_HANDLERS_HANDLERS_H_
