// The handler table: one row per handler value that has a method.
//
// Values that are no enumerator of proto::handlers::Handler, LOG_EXPERIMENT and
// GET_REPORT_LOOKUP_COLUMNS_FOR_SUBSCRIPTION never get a row; the other
// enumerators get theirs with their family of handlers, in a block of the
// family's own (the table is put in order of value when it is compiled). A
// row never names a method that pretends to do its work: a value waits
// without a row until its method exists.
#include "syncer/app/handlers/handler_table.h"

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>

#include "handlers.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/request_choices.h"
#include "syncer/core/runtime/lite_message.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/changes.h"

namespace syncer::handler_table {

namespace {

// The classes of a handler method's request and response, from its type.
template <typename Method>
struct MethodClasses;
template <typename RequestClass, typename ResponseClass>
struct MethodClasses<bool (Handlers::*)(const RequestClass&, ResponseClass*, Changes*)> {
  using Request = RequestClass;
  using Response = ResponseClass;
};

template <typename M>
concept HasPbLite = requires(M message, const M& written, const std::string& text, std::string* out) {
  { message.ParsePartialFromPbLiteString(text) } -> std::same_as<bool>;
  { written.SerializePartialToPbLiteString(out) } -> std::same_as<bool>;
};

template <typename M>
const google::protobuf::MessageLite& DefaultInstance() {
  return M::default_instance();
}

template <Forms kForms, auto kMethod>
Outcome RunMethod(Handlers* handlers, const std::string& request_bytes, std::string* serialized_response,
                  Changes* changes, bool pblite) {
  using Request = typename MethodClasses<decltype(kMethod)>::Request;
  using Response = typename MethodClasses<decltype(kMethod)>::Response;
  static_assert(kForms != Forms::kBoth || (HasPbLite<Request> && HasPbLite<Response>),
                "a handler taken in both forms needs the PbLite methods of its messages");
  static_assert(kForms != Forms::kBinary || (!HasPbLite<Request> && !HasPbLite<Response>),
                "a handler whose messages have the PbLite form is taken in both forms");

  Request request;
  Response response;
  bool parsed;
  if constexpr (kForms == Forms::kBoth) {
    parsed = pblite ? request.ParsePartialFromPbLiteString(request_bytes) : ParseLiteMessage(request_bytes, &request);
  } else {
    parsed = ParseLiteMessage(request_bytes, &request);
  }
  if (!parsed) return Outcome::kUnparsed;
  // Logged there: a value this build does not know where the default would choose.
  if (!NamesKnownChoices(request, RequestForm{request_bytes, kForms == Forms::kBoth && pblite}))
    return Outcome::kFailed;

  // From here on every object the method writes is also copied whole into
  // the record, whatever its type and state: the page gets what it wrote.
  changes->set_cache_policy(Changes::CACHE_ALL);
  if (!(handlers->*kMethod)(request, &response, changes)) return Outcome::kFailed;

  // The response holds what the store, the server and the page handed in,
  // and the PbLite form takes UTF-8 strings only: an answer that cannot be
  // written is a failed call, with nothing of the half-written text left.
  bool written;
  if constexpr (kForms == Forms::kBoth) {
    written = pblite ? response.SerializePartialToPbLiteString(serialized_response)
                     : response.SerializePartialToString(serialized_response);
  } else {
    written = response.SerializePartialToString(serialized_response);
  }
  if (!written) {
    serialized_response->clear();
    return Outcome::kUnwritten;
  }
  return Outcome::kSucceeded;
}

template <Forms kForms, auto kMethod>
constexpr Row MakeRow(proto::handlers::Handler handler, const char* name, const char* method, bool quote_request) {
  using Classes = MethodClasses<decltype(kMethod)>;
  return Row{handler,
             name,
             method,
             kForms,
             &DefaultInstance<typename Classes::Request>,
             &DefaultInstance<typename Classes::Response>,
             &RunMethod<kForms, kMethod>,
             quote_request};
}

// One row: the enumerator, the method of syncer::Handlers named after it, and
// the forms (kBoth or kBinary). The classes come from the method's signature.
// An unquoted row's request carries the user's search text, which no log line
// may hold.
#define SYNCER_HANDLER_ROW(value, method, forms) \
  MakeRow<Forms::forms, &Handlers::method>(proto::handlers::value, #value, #method, true)
#define SYNCER_UNQUOTED_HANDLER_ROW(value, method, forms) \
  MakeRow<Forms::forms, &Handlers::method>(proto::handlers::value, #value, #method, false)

// The rows as written, one block a family, in any order.
constexpr Row kRows[] = {
    // ---- Object state, bulk loads, the diagnostic report, element configs
    SYNCER_HANDLER_ROW(GET_EDITOR_DIAGNOSTIC_REPORT, GetEditorDiagnosticReport, kBoth),  // 39
    SYNCER_HANDLER_ROW(MARK_ROOT_IDS_CHECKSUMMED, MarkRootIdsChecksummed, kBinary),      // 42
    SYNCER_HANDLER_ROW(RECORD_METRICS, RecordMetrics, kBoth),                            // 66
    SYNCER_HANDLER_ROW(LOAD_DATA, LoadData, kBoth),                                      // 67
    SYNCER_HANDLER_ROW(IS_SAFE_TO_OPEN, IsSafeToOpen, kBoth),                            // 68
    SYNCER_HANDLER_ROW(LOAD_LOG_MESSAGES, LoadLogMessages, kBoth),                       // 70
    SYNCER_HANDLER_ROW(DEBUG_CHECKSUM_DATA, DebugChecksumData, kBoth),                   // 76
    SYNCER_HANDLER_ROW(DATABASE_IS_DIRTY, DatabaseIsDirty, kBoth),                       // 79
    SYNCER_HANDLER_ROW(RECORD_OBJECT_VISIT, RecordObjectVisit, kBoth),                   // 100
    SYNCER_HANDLER_ROW(DEBUG_ELEMENT_CONFIG, DebugElementConfig, kBoth),                 // 106
    SYNCER_HANDLER_ROW(CLEAR_RECEIPT, ClearReceipt, kBoth),                              // 159

    // ---- User profile updates (users.cc)
    SYNCER_HANDLER_ROW(UPDATE_USER, UpdateUser, kBoth),                 // 34
    SYNCER_HANDLER_ROW(UPDATE_USER_LIMITED, UpdateUserLimited, kBoth),  // 131

    // ---- Editor and document handlers (documents.cc)
    SYNCER_HANDLER_ROW(TOGGLE_SECTION_CHECKED_STATE, ToggleSectionCheckedState, kBoth),               // 35
    SYNCER_HANDLER_ROW(UPDATE_FROM_EDITOR, UpdateFromEditor, kBoth),                                  // 37
    SYNCER_HANDLER_ROW(RECORD_EDITOR_LOAD, RecordEditorLoad, kBoth),                                  // 93
    SYNCER_HANDLER_ROW(SAVE_LOCAL_DOCUMENT_SNAPSHOT, SaveLocalDocumentSnapshot, kBoth),               // 94
    SYNCER_HANDLER_ROW(GET_LOCAL_DOCUMENT_SNAPSHOTS, GetLocalDocumentSnapshots, kBoth),               // 95
    SYNCER_HANDLER_ROW(GET_THREAD_IDS_WITH_TABLES_FROM_LIST, GetThreadIdsWithTablesFromList, kBoth),  // 122
    SYNCER_HANDLER_ROW(UPDATE_TASKS, UpdateTasks, kBoth),                                             // 123

    // ---- Signals and read state (read_state.cc)
    SYNCER_HANDLER_ROW(MARK_ALL_THREADS_READ, MarkAllThreadsRead, kBoth),  // 40
    SYNCER_HANDLER_ROW(MARK_SIGNALS_AS_SEEN, MarkSignalsAsSeen, kBoth),    // 61
    SYNCER_HANDLER_ROW(SET_SIGNALS_READ, SetSignalsRead, kBoth),           // 116

    // ---- Companies (companies.cc)
    SYNCER_HANDLER_ROW(GET_COMPANY_MEMBER_IDS_BY_USER_IDS, GetCompanyMemberIdsByUserIds, kBoth),  // 65
    SYNCER_HANDLER_ROW(UPDATE_COMPANY_MEMBERS, UpdateCompanyMembers, kBoth),                      // 78
    SYNCER_HANDLER_ROW(UPDATE_COMPANY, UpdateCompany, kBoth),                                     // 82

    // ---- Folder queries (folder_queries.cc)
    SYNCER_HANDLER_ROW(GET_MOVE_TARGET_FOLDERS, GetMoveTargetFolders, kBoth),                 // 18
    SYNCER_HANDLER_ROW(FOLDER_CONTAINED_THREAD_COUNT, FolderContainedThreadCount, kBoth),     // 41
    SYNCER_HANDLER_ROW(GET_FOLDER_IDS_BY_ROOT_FOLDER_ID, GetFolderIdsByRootFolderId, kBoth),  // 72

    // ---- Resolvers (resolvers.cc)
    SYNCER_HANDLER_ROW(RESOLVE_SECRET_PATH, ResolveSecretPath, kBoth),  // 33
    SYNCER_HANDLER_ROW(GET_HOVERCARD_INFO, GetHovercardInfo, kBoth),    // 73
    SYNCER_HANDLER_ROW(RESOLVE_CHAT_SLUG, ResolveChatSlug, kBoth),      // 110
    SYNCER_HANDLER_ROW(RESOLVE_FOLDER_SLUG, ResolveFolderSlug, kBoth),  // 111

    // ---- Element frames (element_frames.cc)
    SYNCER_HANDLER_ROW(GET_ELEMENT_FRAME, GetElementFrame, kBoth),                          // 102
    SYNCER_HANDLER_ROW(GET_ELEMENT_RESOURCE_FILE_PATH, GetElementResourceFilePath, kBoth),  // 105

    // ---- Contacts and messaging presence (contacts.cc)
    SYNCER_HANDLER_ROW(SAVE_DEVICE_CONTACTS, SaveDeviceContacts, kBinary),       // 5
    SYNCER_HANDLER_ROW(ADDRESS_BOOK_CONTACT_GET, AddressBookContactGet, kBoth),  // 6
    SYNCER_HANDLER_ROW(GET_MESSAGING_PRESENCE, GetMessagingPresence, kBoth),     // 14
    SYNCER_HANDLER_ROW(CONTACT_GET, ContactGet, kBoth),                          // 29
    SYNCER_HANDLER_ROW(GET_MESSAGING_USERS, GetMessagingUsers, kBoth),           // 32
    SYNCER_HANDLER_ROW(REMOVE_CONTACT, RemoveContact, kBoth),                    // 45

    // ---- Chat messages and comments (messages.cc)
    SYNCER_HANDLER_ROW(SEND_MESSAGE, SendMessage, kBoth),               // 11
    SYNCER_HANDLER_ROW(TOGGLE_MESSAGE_LIKE, ToggleMessageLike, kBoth),  // 26
    SYNCER_HANDLER_ROW(DELETE_MESSAGE, DeleteMessage, kBoth),           // 31
    SYNCER_HANDLER_ROW(UPDATE_MESSAGE, UpdateMessage, kBoth),           // 112

    // ---- Thread and document creation (thread_creation.cc)
    SYNCER_HANDLER_ROW(START_THREAD, StartThread, kBoth),        // 9
    SYNCER_HANDLER_ROW(CREATE_DOCUMENT, CreateDocument, kBoth),  // 10

    // ---- Thread state and membership (thread_state.cc)
    SYNCER_HANDLER_ROW(STAR, Star, kBoth),                                  // 0
    SYNCER_HANDLER_ROW(THREAD_MARK_AS_READ, ThreadMarkAsRead, kBoth),       // 2
    SYNCER_HANDLER_ROW(UPDATE_THREAD_MEMBERS, UpdateThreadMembers, kBoth),  // 12
    SYNCER_HANDLER_ROW(JOIN_THREAD, JoinThread, kBoth),                     // 97
    SYNCER_HANDLER_ROW(THREAD_MARK_AS_UNREAD, ThreadMarkAsUnread, kBoth),   // 155

    // ---- Thread and document settings (thread_settings.cc)
    SYNCER_HANDLER_ROW(UPDATE_THREAD, UpdateThread, kBoth),                    // 24
    SYNCER_HANDLER_ROW(UPDATE_DOCUMENT, UpdateDocument, kBoth),                // 25
    SYNCER_HANDLER_ROW(GET_THREAD_ID_FOR_DOC_ID, GetThreadIdForDocId, kBoth),  // 44

    // ---- Server-forwarding handlers (forwarding.cc)
    SYNCER_HANDLER_ROW(EDIT_PROFILE, EditProfile, kBoth),                                                    // 7
    SYNCER_HANDLER_ROW(REQUEST_ACCESS, RequestAccess, kBoth),                                                // 64
    SYNCER_HANDLER_ROW(RESTORE_DOCUMENT_VERSION, RestoreDocumentVersion, kBoth),                             // 74
    SYNCER_HANDLER_ROW(MOVE_FOLDER, MoveFolder, kBoth),                                                      // 77
    SYNCER_HANDLER_ROW(INVITE_ADDRESS_BOOK_CONTACTS, InviteAddressBookContacts, kBoth),                      // 80
    SYNCER_HANDLER_ROW(IMPORT_SERVICE_ADDRESS_BOOK, ImportServiceAddressBook, kBoth),                        // 85
    SYNCER_HANDLER_ROW(ADD_CONTACTS, AddContacts, kBoth),                                                    // 86
    SYNCER_HANDLER_ROW(REFETCH_FORMULA_IMPORTS, RefetchFormulaImports, kBoth),                               // 87
    SYNCER_HANDLER_ROW(RECOVER_THREAD, RecoverThread, kBoth),                                                // 96
    SYNCER_HANDLER_ROW(JOIN_FOLDER, JoinFolder, kBoth),                                                      // 98
    SYNCER_HANDLER_ROW(WIPEOUT_THREAD, WipeoutThread, kBoth),                                                // 101
    SYNCER_HANDLER_ROW(RESTORE_DOCUMENT_VERSION_FROM_HASH, RestoreDocumentVersionFromHash, kBoth),           // 113
    SYNCER_HANDLER_ROW(LOAD_DOCUMENT_VERSION, LoadDocumentVersion, kBoth),                                   // 114
    SYNCER_HANDLER_ROW(LOAD_DOCUMENT_VERSION_HISTORY, LoadDocumentVersionHistory, kBoth),                    // 115
    SYNCER_HANDLER_ROW(ELEMENT_LEAVE_FEEDBACK, ElementLeaveFeedback, kBoth),                                 // 117
    SYNCER_HANDLER_ROW(UPDATE_SPREADSHEET_LINK, UpdateSpreadsheetLink, kBoth),                               // 120
    SYNCER_HANDLER_ROW(CONVERT_FOLDER_TO_WORKGROUP, ConvertFolderToWorkgroup, kBoth),                        // 121
    SYNCER_HANDLER_ROW(RESOLVE_INVITE_LINK, ResolveInviteLink, kBoth),                                       // 124
    SYNCER_HANDLER_ROW(UPDATE_INSIGHTS_DATA, UpdateInsightsData, kBoth),                                     // 125
    SYNCER_HANDLER_ROW(GET_INSIGHTS_DATA, GetInsightsData, kBoth),                                           // 126
    SYNCER_HANDLER_ROW(UPDATE_WORKGROUP_CHAT_THREAD, UpdateWorkgroupChatThread, kBoth),                      // 129
    SYNCER_HANDLER_ROW(CAN_SHARE, CanShare, kBoth),                                                          // 134
    SYNCER_HANDLER_ROW(LOAD_WORKGROUP_DATA, LoadWorkgroupData, kBoth),                                       // 136
    SYNCER_HANDLER_ROW(LOAD_USER_DATA, LoadUserData, kBoth),                                                 // 137
    SYNCER_HANDLER_ROW(PERFORM_ZOOM_ACTION, PerformZoomAction, kBoth),                                       // 142
    SYNCER_HANDLER_ROW(GET_EXISTING_CHAT_THREAD_FOR_RECIPIENTS, GetExistingChatThreadForRecipients, kBoth),  // 146
    SYNCER_HANDLER_ROW(UPDATE_MAGIC_PASTE, UpdateMagicPaste, kBoth),                                         // 152
    SYNCER_HANDLER_ROW(DEBUG_ROOT, DebugRoot, kBoth),                                                        // 160
    SYNCER_HANDLER_ROW(CHECK_THREAD_MEMBER_LIMIT, CheckThreadMemberLimit, kBoth),                            // 164
    SYNCER_HANDLER_ROW(CHECK_FOLDER_MEMBER_LIMIT, CheckFolderMemberLimit, kBoth),                            // 165

    // ---- CRM-record handlers (kestrane.cc)
    SYNCER_HANDLER_ROW(REFRESH_RECORD_LINKS, RefreshRecordLinks, kBoth),                               // 138
    SYNCER_HANDLER_ROW(GET_KESTRANE_RECORDS_RAW, GetKestraneRecordsRaw, kBoth),                        // 139
    SYNCER_HANDLER_ROW(UPDATE_KESTRANE_RECORD, UpdateKestraneRecord, kBoth),                           // 140
    SYNCER_HANDLER_ROW(UPDATE_OBJECT_TAG, UpdateObjectTag, kBoth),                                     // 141
    SYNCER_HANDLER_ROW(CREATE_KESTRANE_RECORD_SUBSCRIPTION, CreateKestraneRecordSubscription, kBoth),  // 143
    SYNCER_HANDLER_ROW(UPDATE_KESTRANE_RECORD_SUBSCRIPTION, UpdateKestraneRecordSubscription, kBoth),  // 144
    SYNCER_HANDLER_ROW(QUANTIFY_KESTRANE_RECORD_SPACE, QuantifyKestraneRecordSpace, kBoth),            // 145
    SYNCER_HANDLER_ROW(GET_KESTRANE_GLOBAL_DESCRIBE, GetKestraneGlobalDescribe, kBoth),                // 147
    SYNCER_HANDLER_ROW(SAVE_KESTRANE_REPORT_SUBSCRIPTION, SaveKestraneReportSubscription, kBoth),      // 148
    SYNCER_HANDLER_ROW(GENERATE_KESTRANE_RECORD_SUBSCRIPTION_TEMPLATE, GenerateKestraneRecordSubscriptionTemplate,
                       kBoth),                                                                         // 149
    SYNCER_HANDLER_ROW(GET_REDACTED_KESTRANE_DATA, GetRedactedKestraneData, kBoth),                    // 150
    SYNCER_HANDLER_ROW(DELETE_KESTRANE_RECORD_SUBSCRIPTION, DeleteKestraneRecordSubscription, kBoth),  // 151
    SYNCER_HANDLER_ROW(GET_KESTRANE_ACTION_DESCRIBE, GetKestraneActionDescribe, kBoth),                // 153
    SYNCER_HANDLER_ROW(SUBMIT_KESTRANE_ACTION, SubmitKestraneAction, kBoth),                           // 154
    SYNCER_HANDLER_ROW(EDIT_KESTRANE_RECORD_VIEW, EditKestraneRecordView, kBoth),                      // 157
    SYNCER_HANDLER_ROW(REFRESH_RECORD_VIEWS, RefreshRecordViews, kBoth),                               // 158
    SYNCER_HANDLER_ROW(GET_KESTRANE_RECORD_DESCRIBE, GetKestraneRecordDescribe, kBoth),                // 161
    SYNCER_HANDLER_ROW(GET_KTRN_ACTIONS_FOR_RECORD, GetKtrnActionsForRecord, kBoth),                   // 162

    // ---- Search (search.cc): the page's search text stays out of the log.
    SYNCER_UNQUOTED_HANDLER_ROW(SEARCH_AUTOCOMPLETE, SearchAutocomplete, kBoth),             // 52
    SYNCER_UNQUOTED_HANDLER_ROW(AUTOCOMPLETE_FIND_MATCHES, AutocompleteFindMatches, kBoth),  // 53
    SYNCER_UNQUOTED_HANDLER_ROW(FULL_TEXT_SEARCH, FullTextSearch, kBoth),                    // 75

    // ---- Objects from the server (server_objects.cc)
    SYNCER_HANDLER_ROW(UPDATE_INBOX, UpdateInbox, kBoth),        // 1
    SYNCER_HANDLER_ROW(DOWNLOAD_OBJECT, DownloadObject, kBoth),  // 63
    SYNCER_HANDLER_ROW(LOAD_OBJECT, LoadObject, kBoth),          // 89

    // ---- Folder creation and placement (folders.cc)
    SYNCER_HANDLER_ROW(CREATE_CHILD_FOLDER, CreateChildFolder, kBoth),    // 21
    SYNCER_HANDLER_ROW(MOVE_FOLDER_OBJECT, MoveFolderObject, kBoth),      // 28
    SYNCER_HANDLER_ROW(UPDATE_FOLDER_OBJECT, UpdateFolderObject, kBoth),  // 47
    SYNCER_HANDLER_ROW(CREATE_SHARED_FOLDER, CreateSharedFolder, kBoth),  // 69
    SYNCER_HANDLER_ROW(DELETE_FOLDER_OBJECT, DeleteFolderObject, kBoth),  // 91
    SYNCER_HANDLER_ROW(CREATE_COLLECTION, CreateCollection, kBoth),       // 127

    // ---- Folder membership and sharing (folder_sharing.cc)
    SYNCER_HANDLER_ROW(UPDATE_FOLDER_MEMBERS, UpdateFolderMembers, kBoth),           // 22
    SYNCER_HANDLER_ROW(UPDATE_FOLDER, UpdateFolder, kBoth),                          // 23
    SYNCER_HANDLER_ROW(RESPOND_TO_ACCESS_REQUESTS, RespondToAccessRequests, kBoth),  // 30

    // ---- Workgroups (workgroups.cc)
    SYNCER_HANDLER_ROW(UPDATE_WORKGROUP_MEMBERS, UpdateWorkgroupMembers, kBoth),  // 48
    SYNCER_HANDLER_ROW(CREATE_WORKGROUP, CreateWorkgroup, kBoth),                 // 54
    SYNCER_HANDLER_ROW(UPDATE_WORKGROUP, UpdateWorkgroup, kBoth),                 // 55
    SYNCER_HANDLER_ROW(PURGE_WORKGROUP, PurgeWorkgroup, kBoth),                   // 88
    SYNCER_HANDLER_ROW(UPDATE_WORKGROUP_MEMBER, UpdateWorkgroupMember, kBoth),    // 133

    // ---- Deletion and archiving (deletion.cc)
    SYNCER_HANDLER_ROW(FOLDER_DELETE_AND_ARCHIVE, FolderDeleteAndArchive, kBoth),  // 3
    SYNCER_HANDLER_ROW(DELETE_THREAD, DeleteThread, kBoth),                        // 19
    SYNCER_HANDLER_ROW(DELETE_FOLDER, DeleteFolder, kBoth),                        // 20
};

#undef SYNCER_HANDLER_ROW
#undef SYNCER_UNQUOTED_HANDLER_ROW

constexpr int kValues = proto::handlers::Handler_MAX + 1;

// The rows are written in blocks, one per family of handlers, and sorted
// here, at compile time, into increasing order of value.
constexpr std::array<Row, std::size(kRows)> SortRows() {
  std::array<Row, std::size(kRows)> rows{};
  std::copy(std::begin(kRows), std::end(kRows), rows.begin());
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.handler < b.handler; });
  return rows;
}

constexpr std::array<Row, std::size(kRows)> kSortedRows = SortRows();

// One row a value, each an enumerator in range: a table that breaks this does
// not compile.
constexpr bool OneRowAValue() {
  int previous = -1;
  for (const Row& row : kSortedRows) {
    const int value = row.handler;
    if (value <= previous || value >= kValues) return false;
    previous = value;
  }
  return true;
}
static_assert(OneRowAValue(), "one handler row a value, each in range");

// The row of each value, or -1.
constexpr std::array<int16_t, kValues> BuildRowOfValue() {
  std::array<int16_t, kValues> row_of{};
  row_of.fill(-1);
  for (size_t i = 0; i < kSortedRows.size(); ++i) row_of[kSortedRows[i].handler] = static_cast<int16_t>(i);
  return row_of;
}

constexpr std::array<int16_t, kValues> kRowOfValue = BuildRowOfValue();

}  // namespace

std::span<const Row> Rows() { return kSortedRows; }

const Row* Find(int handler) {
  if (handler < 0 || handler >= kValues) return nullptr;
  const int16_t row = kRowOfValue[handler];
  return row < 0 ? nullptr : &kSortedRows[row];
}

}  // namespace syncer::handler_table
