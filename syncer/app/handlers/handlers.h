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
// folder_queries.cc, resolvers.cc, element_frames.cc.
//
// A handler method reads through the database's services and writes its
// objects in one locked batch at its end, into the call's change record. It
// never throws and never stops the process on what the page sent: a request
// it cannot serve is a false result with a log line.
//
// Threads: the host runs Call on its pool threads, several at once and beside
// the engine's loops. The Handlers hold no lock of their own: the members are
// set by the constructor and never change, the messages and the change record
// belong to one call, and every shared state is guarded by the service that
// owns it (the storage lock, the checksums', the local indexes', the metrics
// queue's). A handler that changes objects it read holds the store's edit
// scope from the read to the save, so that no other write lands in between
// and is lost. So every handler method is safe to run at the same time as
// itself and every other. The constructor and the destructor run on the
// thread that owns the sync engine, before and after every call.
#ifndef SYNCER_APP_HANDLERS_HANDLERS_H_
#define SYNCER_APP_HANDLERS_HANDLERS_H_

#include <memory>
#include <string>

#include "handlers.pb.h"
#include "handlers_enum.pb.h"

namespace syncer {

class ApplicationInterface;
class Changes;
class CompanyMember;
class Database;
class Metrics;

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
  // not parse (logged) and a handler method that failed.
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

 private:
  Database* const database_;
  ApplicationInterface* const application_;
  // The signed-in user, copied from the database.
  const std::string user_id_;
  Metrics* const metrics_;
  // Set only when there is no application: what metrics_ points to.
  std::unique_ptr<Metrics> owned_metrics_;
};

}  // namespace syncer

#endif  // SYNCER_APP_HANDLERS_HANDLERS_H_
