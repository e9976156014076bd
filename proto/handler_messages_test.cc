// The handler message family as the page and the dispatcher meet it: class
// names, defaults that read otherwise than zero, enum numbers a handler's enum
// does not declare, the one required field reachable through embedded
// messages, and the encodings that depart from protobuf's usual ones.
#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>
#include <gtest/gtest.h>

#include "autocomplete.pb.h"
#include "handlers.pb.h"
#include "handlers_enum.pb.h"
#include "parts.pb.h"
#include "syncer.pb.h"

namespace {

namespace handlers = proto::handlers;
using google::protobuf::MessageLite;

// Every value of proto.handlers.Handler with its container message. The
// messages of SAVE_DEVICE_CONTACTS and MARK_ROOT_IDS_CHECKSUMMED travel in the
// binary form only.
#define FOR_EACH_HANDLER(HANDLER, BINARY_ONLY)                                                        \
  HANDLER(STAR, Star)                                                                                 \
  HANDLER(UPDATE_INBOX, UpdateInbox)                                                                  \
  HANDLER(THREAD_MARK_AS_READ, ThreadMarkAsRead)                                                      \
  HANDLER(FOLDER_DELETE_AND_ARCHIVE, FolderDeleteAndArchive)                                          \
  BINARY_ONLY(SAVE_DEVICE_CONTACTS, SaveDeviceContacts)                                               \
  HANDLER(ADDRESS_BOOK_CONTACT_GET, AddressBookContactGet)                                            \
  HANDLER(EDIT_PROFILE, EditProfile)                                                                  \
  HANDLER(START_THREAD, StartThread)                                                                  \
  HANDLER(CREATE_DOCUMENT, CreateDocument)                                                            \
  HANDLER(SEND_MESSAGE, SendMessage)                                                                  \
  HANDLER(UPDATE_THREAD_MEMBERS, UpdateThreadMembers)                                                 \
  HANDLER(GET_MESSAGING_PRESENCE, GetMessagingPresence)                                               \
  HANDLER(GET_MOVE_TARGET_FOLDERS, GetMoveTargetFolders)                                              \
  HANDLER(DELETE_THREAD, DeleteThread)                                                                \
  HANDLER(DELETE_FOLDER, DeleteFolder)                                                                \
  HANDLER(CREATE_CHILD_FOLDER, CreateChildFolder)                                                     \
  HANDLER(UPDATE_FOLDER_MEMBERS, UpdateFolderMembers)                                                 \
  HANDLER(UPDATE_FOLDER, UpdateFolder)                                                                \
  HANDLER(UPDATE_THREAD, UpdateThread)                                                                \
  HANDLER(UPDATE_DOCUMENT, UpdateDocument)                                                            \
  HANDLER(TOGGLE_MESSAGE_LIKE, ToggleMessageLike)                                                     \
  HANDLER(MOVE_FOLDER_OBJECT, MoveFolderObject)                                                       \
  HANDLER(CONTACT_GET, ContactGet)                                                                    \
  HANDLER(RESPOND_TO_ACCESS_REQUESTS, RespondToAccessRequests)                                        \
  HANDLER(DELETE_MESSAGE, DeleteMessage)                                                              \
  HANDLER(GET_MESSAGING_USERS, GetMessagingUsers)                                                     \
  HANDLER(RESOLVE_SECRET_PATH, ResolveSecretPath)                                                     \
  HANDLER(UPDATE_USER, UpdateUser)                                                                    \
  HANDLER(TOGGLE_SECTION_CHECKED_STATE, ToggleSectionCheckedState)                                    \
  HANDLER(UPDATE_FROM_EDITOR, UpdateFromEditor)                                                       \
  HANDLER(GET_EDITOR_DIAGNOSTIC_REPORT, GetEditorDiagnosticReport)                                    \
  HANDLER(MARK_ALL_THREADS_READ, MarkAllThreadsRead)                                                  \
  HANDLER(FOLDER_CONTAINED_THREAD_COUNT, FolderContainedThreadCount)                                  \
  BINARY_ONLY(MARK_ROOT_IDS_CHECKSUMMED, MarkRootIdsSafeToOpen)                                       \
  HANDLER(GET_THREAD_ID_FOR_DOC_ID, GetThreadIdForDocId)                                              \
  HANDLER(REMOVE_CONTACT, RemoveContact)                                                              \
  HANDLER(UPDATE_FOLDER_OBJECT, UpdateFolderObject)                                                   \
  HANDLER(UPDATE_WORKGROUP_MEMBERS, UpdateWorkgroupMembers)                                           \
  HANDLER(SEARCH_AUTOCOMPLETE, SearchAutocomplete)                                                    \
  HANDLER(AUTOCOMPLETE_FIND_MATCHES, AutocompleteFindMatches)                                         \
  HANDLER(CREATE_WORKGROUP, CreateWorkgroup)                                                          \
  HANDLER(UPDATE_WORKGROUP, UpdateWorkgroup)                                                          \
  HANDLER(MARK_SIGNALS_AS_SEEN, MarkSignalsAsSeen)                                                    \
  HANDLER(DOWNLOAD_OBJECT, DownloadObject)                                                            \
  HANDLER(REQUEST_ACCESS, RequestAccess)                                                              \
  HANDLER(GET_COMPANY_MEMBER_IDS_BY_USER_IDS, GetCompanyMemberIdsByUserIds)                           \
  HANDLER(RECORD_METRICS, RecordMetrics)                                                              \
  HANDLER(LOAD_DATA, LoadData)                                                                        \
  HANDLER(IS_SAFE_TO_OPEN, IsSafeToOpen)                                                              \
  HANDLER(CREATE_SHARED_FOLDER, CreateSharedFolder)                                                   \
  HANDLER(LOAD_LOG_MESSAGES, LoadLogMessages)                                                         \
  HANDLER(GET_FOLDER_IDS_BY_ROOT_FOLDER_ID, GetFolderIdsByRootFolderId)                               \
  HANDLER(GET_HOVERCARD_INFO, GetHovercardInfo)                                                       \
  HANDLER(RESTORE_DOCUMENT_VERSION, RestoreDocumentVersion)                                           \
  HANDLER(FULL_TEXT_SEARCH, FullTextSearch)                                                           \
  HANDLER(DEBUG_CHECKSUM_DATA, DebugChecksumData)                                                     \
  HANDLER(MOVE_FOLDER, MoveFolder)                                                                    \
  HANDLER(UPDATE_COMPANY_MEMBERS, UpdateCompanyMembers)                                               \
  HANDLER(DATABASE_IS_DIRTY, DatabaseIsDirty)                                                         \
  HANDLER(INVITE_ADDRESS_BOOK_CONTACTS, InviteAddressBookContacts)                                    \
  HANDLER(UPDATE_COMPANY, UpdateCompany)                                                              \
  HANDLER(IMPORT_SERVICE_ADDRESS_BOOK, ImportServiceAddressBook)                                      \
  HANDLER(ADD_CONTACTS, AddContacts)                                                                  \
  HANDLER(REFETCH_FORMULA_IMPORTS, RefetchFormulaImports)                                             \
  HANDLER(PURGE_WORKGROUP, PurgeWorkgroup)                                                            \
  HANDLER(LOAD_OBJECT, LoadObject)                                                                    \
  HANDLER(DELETE_FOLDER_OBJECT, DeleteFolderObject)                                                   \
  HANDLER(RECORD_EDITOR_LOAD, RecordEditorLoad)                                                       \
  HANDLER(SAVE_LOCAL_DOCUMENT_SNAPSHOT, SaveLocalDocumentSnapshot)                                    \
  HANDLER(GET_LOCAL_DOCUMENT_SNAPSHOTS, GetLocalDocumentSnapshots)                                    \
  HANDLER(RECOVER_THREAD, RecoverThread)                                                              \
  HANDLER(JOIN_THREAD, JoinThread)                                                                    \
  HANDLER(JOIN_FOLDER, JoinFolder)                                                                    \
  HANDLER(RECORD_OBJECT_VISIT, RecordObjectVisit)                                                     \
  HANDLER(WIPEOUT_THREAD, WipeoutThread)                                                              \
  HANDLER(GET_ELEMENT_FRAME, GetElementFrame)                                                         \
  HANDLER(LOG_EXPERIMENT, LogExperiment)                                                              \
  HANDLER(GET_ELEMENT_RESOURCE_FILE_PATH, GetElementResourceFilePath)                                 \
  HANDLER(DEBUG_ELEMENT_CONFIG, DebugElementConfig)                                                   \
  HANDLER(RESOLVE_CHAT_SLUG, ResolveChatSlug)                                                         \
  HANDLER(RESOLVE_FOLDER_SLUG, ResolveFolderSlug)                                                     \
  HANDLER(UPDATE_MESSAGE, UpdateMessage)                                                              \
  HANDLER(RESTORE_DOCUMENT_VERSION_FROM_HASH, RestoreDocumentVersionFromHash)                         \
  HANDLER(LOAD_DOCUMENT_VERSION, LoadDocumentVersion)                                                 \
  HANDLER(LOAD_DOCUMENT_VERSION_HISTORY, LoadDocumentVersionHistory)                                  \
  HANDLER(SET_SIGNALS_READ, SetSignalsRead)                                                           \
  HANDLER(ELEMENT_LEAVE_FEEDBACK, ElementLeaveFeedback)                                               \
  HANDLER(UPDATE_SPREADSHEET_LINK, UpdateSpreadsheetLink)                                             \
  HANDLER(CONVERT_FOLDER_TO_WORKGROUP, ConvertFolderToWorkgroup)                                      \
  HANDLER(GET_THREAD_IDS_WITH_TABLES_FROM_LIST, GetThreadIdsWithTablesFromList)                       \
  HANDLER(UPDATE_TASKS, UpdateTasks)                                                                  \
  HANDLER(RESOLVE_INVITE_LINK, ResolveInviteLink)                                                     \
  HANDLER(UPDATE_INSIGHTS_DATA, UpdateInsightsData)                                                   \
  HANDLER(GET_INSIGHTS_DATA, GetInsightsData)                                                         \
  HANDLER(CREATE_COLLECTION, CreateCollection)                                                        \
  HANDLER(UPDATE_WORKGROUP_CHAT_THREAD, UpdateWorkgroupChatThread)                                    \
  HANDLER(UPDATE_USER_LIMITED, UpdateUserLimited)                                                     \
  HANDLER(UPDATE_WORKGROUP_MEMBER, UpdateWorkgroupMember)                                             \
  HANDLER(CAN_SHARE, CanShare)                                                                        \
  HANDLER(LOAD_WORKGROUP_DATA, LoadWorkgroupData)                                                     \
  HANDLER(LOAD_USER_DATA, LoadUserData)                                                               \
  HANDLER(REFRESH_RECORD_LINKS, RefreshRecordLinks)                                                   \
  HANDLER(GET_KESTRANE_RECORDS_RAW, GetKestraneRecordsRaw)                                            \
  HANDLER(UPDATE_KESTRANE_RECORD, UpdateKestraneRecord)                                               \
  HANDLER(UPDATE_OBJECT_TAG, UpdateObjectTag)                                                         \
  HANDLER(PERFORM_ZOOM_ACTION, PerformZoomAction)                                                     \
  HANDLER(CREATE_KESTRANE_RECORD_SUBSCRIPTION, CreateKestraneRecordSubscription)                      \
  HANDLER(UPDATE_KESTRANE_RECORD_SUBSCRIPTION, UpdateKestraneRecordSubscription)                      \
  HANDLER(QUANTIFY_KESTRANE_RECORD_SPACE, QuantifyKestraneRecordSpace)                                \
  HANDLER(GET_EXISTING_CHAT_THREAD_FOR_RECIPIENTS, GetExistingChatThreadForRecipients)                \
  HANDLER(GET_KESTRANE_GLOBAL_DESCRIBE, GetKestraneGlobalDescribe)                                    \
  HANDLER(SAVE_KESTRANE_REPORT_SUBSCRIPTION, SaveKestraneReportSubscription)                          \
  HANDLER(GENERATE_KESTRANE_RECORD_SUBSCRIPTION_TEMPLATE, GenerateKestraneRecordSubscriptionTemplate) \
  HANDLER(GET_REDACTED_KESTRANE_DATA, GetRedactedKestraneData)                                        \
  HANDLER(DELETE_KESTRANE_RECORD_SUBSCRIPTION, DeleteKestraneRecordSubscription)                      \
  HANDLER(UPDATE_MAGIC_PASTE, UpdateMagicPaste)                                                       \
  HANDLER(GET_KESTRANE_ACTION_DESCRIBE, GetKestraneActionDescribe)                                    \
  HANDLER(SUBMIT_KESTRANE_ACTION, SubmitKestraneAction)                                               \
  HANDLER(THREAD_MARK_AS_UNREAD, ThreadMarkAsUnread)                                                  \
  HANDLER(EDIT_KESTRANE_RECORD_VIEW, EditKestraneRecordView)                                          \
  HANDLER(REFRESH_RECORD_VIEWS, RefreshRecordViews)                                                   \
  HANDLER(CLEAR_RECEIPT, ClearReceipt)                                                                \
  HANDLER(DEBUG_ROOT, DebugRoot)                                                                      \
  HANDLER(GET_KESTRANE_RECORD_DESCRIBE, GetKestraneRecordDescribe)                                    \
  HANDLER(GET_KTRN_ACTIONS_FOR_RECORD, GetKtrnActionsForRecord)                                       \
  HANDLER(GET_REPORT_LOOKUP_COLUMNS_FOR_SUBSCRIPTION, GetReportLookupColumnsForSubscription)          \
  HANDLER(CHECK_THREAD_MEMBER_LIMIT, CheckThreadMemberLimit)                                          \
  HANDLER(CHECK_FOLDER_MEMBER_LIMIT, CheckFolderMemberLimit)

// One row of the handler table: the enum number, its name as spelled in the enum, and a factory
// for each of the container, request and response classes. The factories return the common base
// MessageLite, so rows for unrelated classes fit one vector and one loop can check them all.
struct HandlerMessages {
  handlers::Handler value;
  const char* value_name;
  // Each call builds a fresh empty message that the caller owns, so a test can ask for one inside
  // an expression and let it die at the end of the statement.
  std::function<std::unique_ptr<MessageLite>()> container, request, response;
};

// Gives every message class a factory of the same signature. The unique_ptr to the concrete class
// converts to one of the base on return, and MessageLite's virtual destructor lets the caller
// delete through the base.
template <typename T>
std::unique_ptr<MessageLite> Make() {
  return std::make_unique<T>();
}

// Expands one list entry to one initialiser. HANDLER(STAR, Star) becomes {handlers::STAR, "STAR",
// Make<handlers::Star>, Make<handlers::Star_Request>, Make<handlers::Star_Response>} and a
// trailing comma that separates it from the next row. The pasted suffixes rely on protoc naming a
// nested message Outer_Inner in C++, so a handler lacking either nested message fails to compile
// here.
#define HANDLER_ROW(value, name) \
  {handlers::value, #value, Make<handlers::name>, Make<handlers::name##_Request>, Make<handlers::name##_Response>},

// The same row macro is passed for both parameters of the list, so the binary-only handlers get
// rows like the others; their names and enum numbers are checked alike.
const std::vector<HandlerMessages>& AllHandlers() {
  // Built once on first use and left undeleted on purpose of lifetime: the reference stays valid
  // until the process ends, whatever order static objects are destroyed in.
  static const auto* rows = new std::vector<HandlerMessages>{FOR_EACH_HANDLER(HANDLER_ROW, HANDLER_ROW)};
  return *rows;
}

// SEND_MESSAGE gives SendMessage, GET_THREAD_ID_FOR_DOC_ID GetThreadIdForDocId.
std::string CamelCase(const std::string& value_name) {
  std::string out;
  // Starts true so that the first letter keeps its case although no underscore comes before it.
  bool word_start = true;
  for (char c : value_name) {
    // An underscore is not copied; it just marks the next character as the start of a word.
    // Several in a row count as one, and one at the end leaves no trace.
    if (c == '_') {
      word_start = true;
      continue;
    }
    // The first character of a word is copied as it stands and the rest are lowered, so the input
    // has to be in upper case already. For STAR the S is kept and TAR becomes tar. The cast to
    // unsigned char is needed because tolower is undefined for negative values other than EOF, and
    // plain char may be signed.
    out += word_start ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    word_start = false;
  }
  return out;
}

// Hand-built wire bytes, so that a test can send what no generated setter
// would write.
std::string Varint(uint64_t value) {
  // Base-128 encoding, lowest seven bits first, with the high bit set on each byte that another
  // one follows. For 300 the low bits are 44 (0x2c) and 2 remains, so the first byte is 0xac and
  // the second 0x02.
  std::string out;
  // The body has to run once even for zero, since zero is encoded as a single 0x00 byte and not as
  // nothing.
  do {
    uint8_t byte = value & 0x7f;
    value >>= 7;
    // The shift has been done by now, so this asks whether anything is left to write after this
    // byte. Testing before the shift would set the continuation bit on the last byte too.
    if (value) byte |= 0x80;
    out += static_cast<char>(byte);
  } while (value);
  return out;
}

// A record of wire type 0: the tag is the field number shifted left by three with the low bits
// left zero. Field 5 with value 2 gives 0x28 0x02, and field 17 already needs a two-byte tag, 0x88
// 0x01.
std::string VarintField(int number, int64_t value) {
  // The value goes from int64_t to uint64_t, so a negative number is sign-extended to 64 bits. A
  // -1 takes ten bytes, which is how protobuf writes negative enum numbers; going through a 32-bit
  // unsigned type would give five bytes and fail the comparisons with generated output.
  return Varint(static_cast<uint64_t>(number) << 3) + Varint(static_cast<uint64_t>(value));
}

// A record of wire type 2, used here for strings, embedded messages and packed lists alike. Field
// 3 with "thumbsup" gives the tag 0x1a (3 * 8 + 2), the length 0x08 and the eight letters. Calls
// can be nested, because the payload is just bytes.
std::string LengthDelimited(int number, const std::string& payload) {
  return Varint((static_cast<uint64_t>(number) << 3) | 2) + Varint(payload.size()) + payload;
}

// Checks the hand-kept list against the enum in both directions. Each row must name a declared
// number under its right name, and the counts must agree at the end, so a handler added to the
// enum without a row fails this test.
TEST(HandlerMessagesTest, EveryHandlerValueHasItsThreeClassesNamedAfterIt) {
  const auto* values = handlers::Handler_descriptor();
  std::set<int> listed;
  for (const auto& row : AllHandlers()) {
    SCOPED_TRACE(row.value_name);
    // A number listed twice makes insert report false. Without this a duplicate row could go
    // unseen, because the set would simply not grow.
    EXPECT_TRUE(listed.insert(row.value).second);
    // Stops the test before the next line dereferences a null descriptor for a number that the
    // enum does not declare.
    ASSERT_NE(values->FindValueByNumber(row.value), nullptr);
    EXPECT_EQ(values->FindValueByNumber(row.value)->name(), row.value_name);

    // The class names follow from the enum names by CamelCase, with one exception:
    // MARK_ROOT_IDS_CHECKSUMMED goes with MarkRootIdsSafeToOpen. Both names are part of what is
    // tested here, so neither can be changed alone.
    const std::string base =
        "proto.handlers." + (row.value == handlers::MARK_ROOT_IDS_CHECKSUMMED ? std::string("MarkRootIdsSafeToOpen")
                                                                              : CamelCase(row.value_name));
    // GetTypeName belongs to MessageLite and gives the full proto name with dots between the
    // levels, so lite classes can be checked without message descriptors.
    EXPECT_EQ(row.container()->GetTypeName(), base);
    EXPECT_EQ(row.request()->GetTypeName(), base + ".Request");
    EXPECT_EQ(row.response()->GetTypeName(), base + ".Response");
  }
  // The rows are distinct and declared by now, so equal counts mean that no value of the enum was
  // left out.
  EXPECT_EQ(listed.size(), static_cast<size_t>(values->value_count()));
}

// The C++ name of a nested message joins the levels with underscores, while the type name must
// join them with dots: FullTextSearch_Response_Hit reports
// proto.handlers.FullTextSearch.Response.Hit. The cases include messages nested directly in a
// container and ones nested deeper, in a request or response.
TEST(HandlerMessagesTest, NestedClassesNameEveryLevel) {
  // A plain array, because a row holds a unique_ptr and cannot be copied. A vector built from a
  // braced list would have to copy its elements and would not compile.
  const struct {
    std::unique_ptr<MessageLite> message;
    const char* type_name;
  } cases[] = {
      {Make<handlers::MarkRootIdsSafeToOpen_Request>(), "proto.handlers.MarkRootIdsSafeToOpen.Request"},
      {Make<handlers::GetMessagingUsers_MessagingUser>(), "proto.handlers.GetMessagingUsers.MessagingUser"},
      {Make<handlers::GetCompanyMemberIdsByUserIds_CompanyMemberUser>(),
       "proto.handlers.GetCompanyMemberIdsByUserIds.CompanyMemberUser"},
      {Make<handlers::FullTextSearch_Response_RankingFeature>(),
       "proto.handlers.FullTextSearch.Response.RankingFeature"},
      {Make<handlers::FullTextSearch_Response_Hit>(), "proto.handlers.FullTextSearch.Response.Hit"},
      {Make<handlers::ImportServiceAddressBook_Response_ContactSuggestion>(),
       "proto.handlers.ImportServiceAddressBook.Response.ContactSuggestion"},
      {Make<handlers::DebugElementConfig_Response_ResourceHash>(),
       "proto.handlers.DebugElementConfig.Response.ResourceHash"},
      {Make<handlers::UpdateTasks_Request_TaskChange>(), "proto.handlers.UpdateTasks.Request.TaskChange"},
      {Make<handlers::GetInsightsData_Response_Reader>(), "proto.handlers.GetInsightsData.Response.Reader"},
      {Make<handlers::UpdateMagicPaste_Response_IndicationData>(),
       "proto.handlers.UpdateMagicPaste.Response.IndicationData"},
      {Make<proto::autocomplete::Match>(), "proto.autocomplete.Match"},
      {Make<proto::autocomplete::MatchFeatureVector>(), "proto.autocomplete.MatchFeatureVector"},
      {Make<proto::autocomplete::Results>(), "proto.autocomplete.Results"},
      {Make<proto::autocomplete::Results_Result>(), "proto.autocomplete.Results.Result"},
      {Make<proto::autocomplete::Results_Result_Entry>(), "proto.autocomplete.Results.Result.Entry"},
      {Make<proto::parts::UiCommand>(), "proto.parts.UiCommand"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message->GetTypeName(), c.type_name);
}

// A field whose declared default is not its type's zero: it reads so while
// unset, also after parsing nothing, and is not written.
struct DefaultCase {
  // Label for the failure trace; the closure does not otherwise tell which message and field it is
  // about.
  const char* field;
  std::function<void()> check;
};

// M and T are both deduced from the getter, so a row needs nothing but the member pointer. Casting
// the result to int lets fields of different types share one expected value, and check hides the
// message class behind a plain function.
template <typename M, typename T>
DefaultCase Default(const char* field, T (M::*get)() const, int expected) {
  // The getter and the expected value are captured by copy, since the closure is kept in the table
  // and runs after this function has returned.
  return {field, [get, expected] {
            M m;
            EXPECT_EQ(static_cast<int>((m.*get)()), expected);
            // Parsing no bytes clears the message and must succeed, which holds only for a message
            // without required fields of its own. The getter is read again afterwards to show that
            // a clear restores the declared default and not zero.
            ASSERT_TRUE(m.ParseFromString(""));
            EXPECT_EQ(static_cast<int>((m.*get)()), expected);
            // Reading a default must not make the field present. If it did, the field would take
            // up bytes here.
            EXPECT_EQ(m.ByteSizeLong(), 0u);
          }};
}

TEST(HandlerMessagesTest, DeclaredDefaultsReadWhileUnsetAndAreNotWritten) {
  handlers::ToggleMessageLike_Request like;
  // The string default is checked apart from the table below, whose rows compare integers.
  EXPECT_EQ(like.emoji_name(), "thumbsup");
  EXPECT_FALSE(like.has_emoji_name());
  EXPECT_EQ(like.SerializeAsString(), "");
  // Set explicitly, the default is a value like any other and is written.
  like.set_emoji_name("thumbsup");
  // The text equals the default, yet it is written, because proto2 decides by presence and not by
  // value. The receiver can thus tell a chosen thumbsup from an unset field.
  EXPECT_EQ(like.SerializeAsString(), LengthDelimited(3, "thumbsup"));

  const DefaultCase cases[] = {
      Default("StartThread_Request.thread_class", &handlers::StartThread_Request::thread_class, -10),
      Default("UpdateThreadMembers_Request.thread_access_level",
              &handlers::UpdateThreadMembers_Request::thread_access_level, 4),
      Default("UpdateUserLimited_Request.ignored_flag", &handlers::UpdateUserLimited_Request::ignored_flag, 1),
      Default("UpdateCompany_Request.domain_setting", &handlers::UpdateCompany_Request::domain_setting, 1),
      Default("ImportServiceAddressBook_Request.service", &handlers::ImportServiceAddressBook_Request::service, 2),
      Default("GetKestraneRecordsRaw_Request.request_type", &handlers::GetKestraneRecordsRaw_Request::request_type, 1),
      Default("GetKestraneRecordsRaw_Request.request_mode", &handlers::GetKestraneRecordsRaw_Request::request_mode, 1),
      Default("GetKestraneActionDescribe_Request.preset_action_type",
              &handlers::GetKestraneActionDescribe_Request::preset_action_type, 1),
      Default("SubmitKestraneAction_Request.action_type", &handlers::SubmitKestraneAction_Request::action_type, 1),
      Default("FullTextSearch_Request.snippets", &handlers::FullTextSearch_Request::snippets, 1),
      Default("LoadObject_Request.stage", &handlers::LoadObject_Request::stage, 1),
      Default("GetElementFrame_Request.frame_type", &handlers::GetElementFrame_Request::frame_type, 1),
      Default("PerformZoomAction_Request.action_type", &handlers::PerformZoomAction_Request::action_type, 1),
      Default("UpdateWorkgroupMember_Request.level", &handlers::UpdateWorkgroupMember_Request::level, -10),
      Default("Results_Result.type", &proto::autocomplete::Results_Result::type, 1),
      Default("Results_Result_Entry.type", &proto::autocomplete::Results_Result_Entry::type, 1),
      Default("Results_Result_Entry.fragment_type", &proto::autocomplete::Results_Result_Entry::fragment_type, 1),
      Default("Match.type", &proto::autocomplete::Match::type, 1),
  };
  for (const auto& c : cases) {
    // Names the field in any failure raised inside the closure, whose own line is the same for
    // every row.
    SCOPED_TRACE(c.field);
    c.check();
  }
}

// One enum field of a lite message and the numbers to send it.
struct EnumField {
  const char* field;
  // The field number serves twice: as the tag of the binary record and as the index of the value
  // in the text array.
  int number;
  int declared;    // a number that the field's enum declares
  int undeclared;  // one that it does not
  // What the getter returns while the field is unset, which is the declared default. It is not
  // zero for all fields: thread_class reads -10.
  int unset_reads;
  // Parses the bytes into a new message and reports presence and value. On a failed parse it
  // returns false and leaves both outputs as they were, so a caller must check the result before
  // it looks at them.
  std::function<bool(const std::string& bytes, bool* has, int* value)> parse_binary;
  // Parses the text; *bytes is the message's binary form, *rewritten its text.
  std::function<bool(const std::string& text, bool* has, int* value, std::string* bytes, std::string* rewritten)>
      parse_pblite;
};

// Turns one typed field into closures of a common signature. The presence method has to be passed
// beside the getter, as nothing in C++ leads from one to the other; both must belong to the same
// field, or the row checks a mixture. M is deduced from both, so at least the message class has to
// match.
template <typename M, typename E>
EnumField Enum(const char* field, int number, int declared, int undeclared, int unset_reads, E (M::*get)() const,
               bool (M::*has)() const) {
  return {field,
          number,
          declared,
          undeclared,
          unset_reads,
          [get, has](const std::string& bytes, bool* has_value, int* value) {
            // A new message for each call, so that presence left by an earlier parse cannot leak
            // into the next check.
            M m;
            if (!m.ParseFromString(bytes)) return false;
            *has_value = (m.*has)();
            *value = static_cast<int>((m.*get)());
            return true;
          },
          [get, has](const std::string& text, bool* has_value, int* value, std::string* bytes, std::string* rewritten) {
            // The text form is read without the check for required fields, which is the mode this
            // table tests it in.
            M m;
            if (!m.ParsePartialFromPbLiteString(text)) return false;
            *has_value = (m.*has)();
            *value = static_cast<int>((m.*get)());
            *bytes = m.SerializeAsString();
            // The write back to text is part of the result: a message that can be read but not
            // written makes the whole call fail.
            return m.SerializePartialToPbLiteString(rewritten);
          }};
}

// The numbers of a row are, in order, the field number, a declared value, an undeclared value and
// what the unset field reads. Some undeclared numbers lie below a declared one, such as 3 beside
// 18 for the address book service and 5 beside 20 for the workgroup level, so a check against an
// upper bound would not be enough. The -1 of the workgroup color adds a negative number.
const std::vector<EnumField>& EnumFields() {
  static const auto* fields = new std::vector<EnumField>{
      Enum("StartThread_Request.thread_class", 5, 2, 10, -10, &handlers::StartThread_Request::thread_class,
           &handlers::StartThread_Request::has_thread_class),
      Enum("UpdateThreadMembers_Request.thread_access_level", 14, 1, 5, 4,
           &handlers::UpdateThreadMembers_Request::thread_access_level,
           &handlers::UpdateThreadMembers_Request::has_thread_access_level),
      Enum("UpdateThread_Request.link_type", 17, 2, 3, 0, &handlers::UpdateThread_Request::link_type,
           &handlers::UpdateThread_Request::has_link_type),
      Enum("CreateDocument_Request.theme_type", 3, 7, 8, 0, &handlers::CreateDocument_Request::theme_type,
           &handlers::CreateDocument_Request::has_theme_type),
      Enum("CreateDocument_Request.miniapp_mode_type", 4, 4, 2, 0, &handlers::CreateDocument_Request::miniapp_mode_type,
           &handlers::CreateDocument_Request::has_miniapp_mode_type),
      Enum("UpdateDocument_Request.copy_cells_status", 17, 2, 3, 0,
           &handlers::UpdateDocument_Request::copy_cells_status,
           &handlers::UpdateDocument_Request::has_copy_cells_status),
      Enum("CreateChildFolder_Request.color", 3, 11, 12, 0, &handlers::CreateChildFolder_Request::color,
           &handlers::CreateChildFolder_Request::has_color),
      Enum("UpdateFolder_Request.notification_level", 3, 4, 5, 0, &handlers::UpdateFolder_Request::notification_level,
           &handlers::UpdateFolder_Request::has_notification_level),
      Enum("UpdateFolder_Request.link_sharing_mode", 9, 2, 3, 0, &handlers::UpdateFolder_Request::link_sharing_mode,
           &handlers::UpdateFolder_Request::has_link_sharing_mode),
      Enum("RespondToAccessRequests_Request.user_response", 2, 2, 3, 0,
           &handlers::RespondToAccessRequests_Request::user_response,
           &handlers::RespondToAccessRequests_Request::has_user_response),
      Enum("ImportServiceAddressBook_Request.service", 1, 18, 3, 2,
           &handlers::ImportServiceAddressBook_Request::service,
           &handlers::ImportServiceAddressBook_Request::has_service),
      Enum("AddContacts_Request.source", 2, 15, 16, 0, &handlers::AddContacts_Request::source,
           &handlers::AddContacts_Request::has_source),
      Enum("GetKestraneRecordsRaw_Request.request_type", 3, 9, 10, 1,
           &handlers::GetKestraneRecordsRaw_Request::request_type,
           &handlers::GetKestraneRecordsRaw_Request::has_request_type),
      Enum("GetKestraneRecordsRaw_Request.request_mode", 10, 2, 3, 1,
           &handlers::GetKestraneRecordsRaw_Request::request_mode,
           &handlers::GetKestraneRecordsRaw_Request::has_request_mode),
      Enum("SubmitKestraneAction_Request.action_type", 6, 4, 5, 1, &handlers::SubmitKestraneAction_Request::action_type,
           &handlers::SubmitKestraneAction_Request::has_action_type),
      Enum("CreateKestraneRecordSubscription_Request.creation_reason", 9, 2, 3, 0,
           &handlers::CreateKestraneRecordSubscription_Request::creation_reason,
           &handlers::CreateKestraneRecordSubscription_Request::has_creation_reason),
      Enum("SaveKestraneReportSubscription_Request.type", 7, 1, 2, 0,
           &handlers::SaveKestraneReportSubscription_Request::type,
           &handlers::SaveKestraneReportSubscription_Request::has_type),
      Enum("LoadObject_Request.stage", 4, 3, 4, 1, &handlers::LoadObject_Request::stage,
           &handlers::LoadObject_Request::has_stage),
      Enum("GetElementFrame_Request.frame_type", 9, 2, 3, 1, &handlers::GetElementFrame_Request::frame_type,
           &handlers::GetElementFrame_Request::has_frame_type),
      Enum("UpdateObjectTag_Request.tag_group_type", 4, 2, 3, 0, &handlers::UpdateObjectTag_Request::tag_group_type,
           &handlers::UpdateObjectTag_Request::has_tag_group_type),
      Enum("UpdateObjectTag_Response.disallow_status", 1, 5, 6, 0, &handlers::UpdateObjectTag_Response::disallow_status,
           &handlers::UpdateObjectTag_Response::has_disallow_status),
      Enum("PerformZoomAction_Request.action_type", 2, 2, 3, 1, &handlers::PerformZoomAction_Request::action_type,
           &handlers::PerformZoomAction_Request::has_action_type),
      Enum("UpdateWorkgroupMember_Request.level", 3, 20, 5, -10, &handlers::UpdateWorkgroupMember_Request::level,
           &handlers::UpdateWorkgroupMember_Request::has_level),
      Enum("CreateWorkgroup_Request.color", 5, 0, -1, 0, &handlers::CreateWorkgroup_Request::color,
           &handlers::CreateWorkgroup_Request::has_color),
      Enum("FullTextSearch_Request.order", 4, 13, 14, 0, &handlers::FullTextSearch_Request::order,
           &handlers::FullTextSearch_Request::has_order),
      Enum("FullTextSearch_Response_RankingFeature.ranking_feature", 1, 33, 34, 0,
           &handlers::FullTextSearch_Response_RankingFeature::ranking_feature,
           &handlers::FullTextSearch_Response_RankingFeature::has_ranking_feature),
      Enum("Results_Result_Entry.type", 6, 0x22, 0x24, 1, &proto::autocomplete::Results_Result_Entry::type,
           &proto::autocomplete::Results_Result_Entry::has_type),
      Enum("Match.type", 1, 4, 5, 1, &proto::autocomplete::Match::type, &proto::autocomplete::Match::has_type),
  };
  return *fields;
}

// The text that holds only `value` at the field's index.
std::string PbLiteField(int number, int value) {
  // Field numbers count from 1 and index 0 stays null, so as many nulls as the field number come
  // first. Field 3 with value 10 gives [null,null,null,10]. There are no spaces, because the test
  // compares this text literally with what the writer produces.
  std::string text = "[";
  for (int i = 0; i < number; ++i) text += "null,";
  return text + std::to_string(value) + "]";
}

// Runs every row through both forms. The proto2 binary parser tests a number against the enum
// before it sets the field, while the text reader takes the number as it is; code behind the text
// form must therefore expect enum values outside the declared set.
TEST(HandlerMessagesTest, AnUndeclaredEnumNumberIsDroppedFromBinaryAndKeptFromPbLite) {
  for (const auto& f : EnumFields()) {
    SCOPED_TRACE(f.field);
    // Both variables are reused by the steps below. Each successful parse overwrites them, and the
    // assertions end the test on a failed one, so no stale result is compared.
    bool has = false;
    int value = 0;
    ASSERT_TRUE(f.parse_binary(VarintField(f.number, f.declared), &has, &value));
    EXPECT_TRUE(has);
    EXPECT_EQ(value, f.declared);

    // The parse still succeeds: an undeclared number is no error but counts as an unknown field.
    // For thread_class the number 10 leaves the field absent and the getter at -10.
    ASSERT_TRUE(f.parse_binary(VarintField(f.number, f.undeclared), &has, &value));
    EXPECT_FALSE(has);
    EXPECT_EQ(value, f.unset_reads);

    // A later undeclared number does not take away an earlier declared one.
    ASSERT_TRUE(f.parse_binary(VarintField(f.number, f.declared) + VarintField(f.number, f.undeclared), &has, &value));
    // The last value normally wins for a singular field. The undeclared number is never stored in
    // it, so the first value stands: for thread_class, 2 followed by 10 still reads 2.
    EXPECT_TRUE(has);
    EXPECT_EQ(value, f.declared);

    // The text form stores the number as it stands, and every form written
    // from the message carries it on.
    const std::string text = PbLiteField(f.number, f.undeclared);
    std::string bytes, rewritten;
    ASSERT_TRUE(f.parse_pblite(text, &has, &value, &bytes, &rewritten)) << text;
    EXPECT_TRUE(has);
    // Compares with the undeclared number itself and not with unset_reads, which is the difference
    // from the binary case above.
    EXPECT_EQ(value, f.undeclared);
    EXPECT_EQ(rewritten, text);
    // The number that came in as text goes out in the binary form as well. Parsing these bytes
    // again would drop it, as shown above, so going from text to binary and back loses the field.
    // For -1 the expected record holds the ten-byte sign-extended value.
    EXPECT_EQ(bytes, VarintField(f.number, f.undeclared));
  }
}

// Gives a section a layer section inside its layout grid, with or without the
// section id that the layer section requires.
void AddLayerSection(syncer::Section* section, bool with_id) {
  // The mutable_ calls create the messages on the way down, so the path is present even if nothing
  // is set at its end. The returned pointers belong to the section and need no delete.
  auto* layer = section->mutable_content()->mutable_layout_grid()->add_layers();
  // The entry is added whether or not it gets an id. An empty entry is still written, as a record
  // of length zero, so the parser meets a layer section that lacks its required field.
  auto* entry = layer->add_sections();
  if (with_id) entry->set_section_id("s1");
}

// This overload and the next lead from a larger message to a section. Having one name for all of
// them lets the cases below pass whatever their handler message embeds and leave the choice to the
// argument type.
void AddLayerSection(syncer::Message* message, bool with_id) {
  AddLayerSection(message->mutable_annotation()->mutable_snippet()->add_sections(), with_id);
}

// Document data holds its sections directly, so one step is enough to reach the overload for a
// section.
void AddLayerSection(syncer::DocumentData* data, bool with_id) { AddLayerSection(data->add_sections(), with_id); }

// A handler message whose embedded tree reaches the required section id.
struct RequiredFieldCase {
  const char* message;
  // Builds the message; false if it did not report itself uninitialised while
  // the id was missing.
  std::function<bool(bool with_id, std::string* bytes)> build;
  // The same bytes go to both. The first also requires all required fields to be present, the
  // second checks just that the bytes are well formed.
  std::function<bool(const std::string&)> parse_checked, parse_partial;
  // Writes the message without the id as text and reads it back, as the
  // dispatcher's text mode does.
  std::function<::testing::AssertionResult()> pblite_without_id;
};

// M is named by the caller and Fill is deduced from the lambda. Each closure keeps its own copy of
// fill and applies it to a new M, so the closures share no message and can run in any order.
template <typename M, typename Fill>
RequiredFieldCase Case(const char* name, Fill fill) {
  return {name,
          [fill](bool with_id, std::string* bytes) {
            M m;
            // From here on the message may lack a required field, so it is written with the
            // partial serializer; the checked one expects an initialised message.
            fill(&m, with_id);
            *bytes = m.SerializePartialAsString();
            // Covers both variants in one comparison. Without the id the message must be
            // uninitialised, and with it initialised, which also shows that the section id is the
            // only required field missing from the tree.
            return m.IsInitialized() == with_id;
          },
          [](const std::string& bytes) { return M().ParseFromString(bytes); },
          [](const std::string& bytes) { return M().ParsePartialFromString(bytes); },
          [fill]() -> ::testing::AssertionResult {
            M m;
            fill(&m, false);
            // Write and read both use the partial methods, as the missing id is meant to pass
            // through the text.
            std::string text;
            if (!m.SerializePartialToPbLiteString(&text)) return ::testing::AssertionFailure() << "not written";
            M read;
            if (!read.ParsePartialFromPbLiteString(text)) return ::testing::AssertionFailure() << "refused " << text;
            // The gap must come back as a gap. A reader that turned the missing value into a set
            // but empty id would make the message look complete, and this line would catch it.
            if (read.IsInitialized()) return ::testing::AssertionFailure() << "the id is there: " << text;
            // Equal bytes show that the rest of the tree survived too, including the empty layer
            // section itself.
            if (read.SerializePartialAsString() != m.SerializePartialAsString()) {
              return ::testing::AssertionFailure() << "read otherwise: " << text;
            }
            // An AssertionResult carries its reason out of the closure, so the test can tell a
            // refused text from one that was read differently. A bool would lose that.
            return ::testing::AssertionSuccess() << text;
          }};
}

const std::vector<RequiredFieldCase>& RequiredFieldCases() {
  // Each lambda goes just as far as the first section, message or document data and hands over to
  // the matching AddLayerSection. The handler messages differ in how deep that is, so the cases
  // show that the required check reaches through singular and repeated fields alike.
  static const auto* cases = new std::vector<RequiredFieldCase>{
      Case<handlers::SendMessage_Request>("SendMessage_Request",
                                          [](auto* m, bool id) { AddLayerSection(m->mutable_message(), id); }),
      Case<handlers::StartThread_Request>("StartThread_Request",
                                          [](auto* m, bool id) { AddLayerSection(m->mutable_message(), id); }),
      Case<handlers::UpdateMessage_Request>("UpdateMessage_Request",
                                            [](auto* m, bool id) { AddLayerSection(m->mutable_message(), id); }),
      Case<handlers::UpdateFromEditor_Request>(
          "UpdateFromEditor_Request", [](auto* m, bool id) { AddLayerSection(m->mutable_document_data(), id); }),
      Case<handlers::SaveLocalDocumentSnapshot_Request>(
          "SaveLocalDocumentSnapshot_Request",
          [](auto* m, bool id) { AddLayerSection(m->mutable_document_data(), id); }),
      Case<handlers::GetLocalDocumentSnapshots_Response>(
          "GetLocalDocumentSnapshots_Response",
          [](auto* m, bool id) {
            // Goes through a repeated field, so the missing id sits inside one snapshot of a list
            // and still makes the whole response uninitialised.
            AddLayerSection(m->mutable_snapshots()->add_snapshots()->mutable_document_data(), id);
          }),
      Case<handlers::LoadData_Response>("LoadData_Response",
                                        [](auto* m, bool id) {
                                          AddLayerSection(
                                              m->mutable_load_data_response()->mutable_objects()->add_sections(), id);
                                        }),
      Case<handlers::LoadDocumentVersion_Response>(
          "LoadDocumentVersion_Response", [](auto* m, bool id) { AddLayerSection(m->add_cell_sections(), id); }),
      Case<handlers::RefetchFormulaImports_Response>(
          "RefetchFormulaImports_Response", [](auto* m, bool id) { AddLayerSection(m->mutable_document_data(), id); }),
      Case<handlers::UpdateMagicPaste_Response>("UpdateMagicPaste_Response",
                                                [](auto* m, bool id) { AddLayerSection(m->mutable_section(), id); }),
  };
  return *cases;
}

// The checked binary parse looks for required fields through the whole tree, so one missing id
// deep inside refuses the entire handler message. The text form lets it through, and a handler
// that gets its message that way has to cope with the absent id.
TEST(HandlerMessagesTest, OnlyTheBinaryFormRefusesAnEmbeddedLayerSectionWithoutItsId) {
  for (const auto& c : RequiredFieldCases()) {
    SCOPED_TRACE(c.message);
    std::string without_id, with_id;
    ASSERT_TRUE(c.build(false, &without_id));
    ASSERT_TRUE(c.build(true, &with_id));
    // The partial parse of the same bytes succeeds on the next line, so the refusal here comes
    // from the missing id and not from malformed input.
    EXPECT_FALSE(c.parse_checked(without_id));
    EXPECT_TRUE(c.parse_partial(without_id));
    // The counterpart: with the id and no other change the checked parse accepts the message.
    EXPECT_TRUE(c.parse_checked(with_id));
    EXPECT_TRUE(c.pblite_without_id());
  }
}

// The navigation locations of field 33 are the one packed field of the file;
// every other repeated field is written one record per element.
template <typename M>
void ExpectPackedNavigationLocations() {
  M m;
  // The cast gives the setter the enum type it asks for. The numbers must be declared ones, since
  // generated proto2 setters assert that in debug builds, and both fit in one varint byte.
  m.add_scoped_search_nux_seen_locations(static_cast<proto::navigation::NavigationLocation>(3));
  m.add_scoped_search_nux_seen_locations(static_cast<proto::navigation::NavigationLocation>(27));
  // Packed means one record for the whole list: the tag 0x8a 0x02 (33 * 8 + 2 = 266), the length
  // 2, then 0x03 and 0x1b. Unpacked it would be two records, each with its own two-byte tag.
  EXPECT_EQ(m.SerializeAsString(), LengthDelimited(33, Varint(3) + Varint(27)));

  // Either encoding parses; numbers the enum does not declare (11, 13) drop out.
  for (const std::string& bytes : {VarintField(33, 3) + VarintField(33, 11) + VarintField(33, 27),
                                   LengthDelimited(33, Varint(3) + Varint(13) + Varint(27))}) {
    M parsed;
    // A proto2 parser has to accept a repeated number field in both encodings, however the field
    // itself is declared, so senders of either kind are understood.
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    // The undeclared number is taken out without leaving a hole, so the last value moves up to
    // index 1. The size is asserted first because reading an element past the end is not allowed.
    ASSERT_EQ(parsed.scoped_search_nux_seen_locations_size(), 2);
    EXPECT_EQ(parsed.scoped_search_nux_seen_locations(0), 3);
    EXPECT_EQ(parsed.scoped_search_nux_seen_locations(1), 27);
  }
}

TEST(HandlerMessagesTest, OnlyTheNavigationLocationsAreWrittenPacked) {
  {
    // The helper is one template for two classes, so its line numbers do not tell which one
    // failed. The braces end this trace before the next class sets its own.
    SCOPED_TRACE("UpdateUser_Request");
    ExpectPackedNavigationLocations<handlers::UpdateUser_Request>();
  }
  {
    SCOPED_TRACE("UpdateUserLimited_Request");
    ExpectPackedNavigationLocations<handlers::UpdateUserLimited_Request>();
  }

  // The match types of a search are written unpacked, but a packed list is
  // accepted, less the numbers that the match type enum does not declare.
  handlers::SearchAutocomplete_Request search;
  search.add_match_types(proto::autocomplete::Match::AUTHOR);
  search.add_match_types(proto::autocomplete::Match::PHRASE);
  // One record per element: 0x28 0x02 and then 0x28 0x04, in the order in which the types were
  // added.
  EXPECT_EQ(search.SerializeAsString(), VarintField(5, 2) + VarintField(5, 4));
  handlers::SearchAutocomplete_Request parsed;
  // The packed form of the list is 0x2a 0x03 0x02 0x05 0x04. The 5 is not declared, so two of the
  // three types remain, in their order.
  ASSERT_TRUE(parsed.ParseFromString(LengthDelimited(5, Varint(2) + Varint(5) + Varint(4))));
  ASSERT_EQ(parsed.match_types_size(), 2);
  EXPECT_EQ(parsed.match_types(0), proto::autocomplete::Match::AUTHOR);
  EXPECT_EQ(parsed.match_types(1), proto::autocomplete::Match::PHRASE);
}

// The fields are set in the order 6, 5, 4, against their numbers, so the result depends neither on
// the order of the calls nor on that of the declarations.
TEST(HandlerMessagesTest, FieldsDeclaredOutOfOrderAreWrittenInNumberOrder) {
  handlers::UpdateFolder_Request update;
  // Setting the flag to false still makes it present, and the embedded message is therefore not
  // empty: it holds field 3 with value 0, the bytes 0x18 0x00.
  update.mutable_notification_settings()->set_show_in_inbox(false);  // 6, declared before 4 and 5
  update.set_inherit_mode(proto::folders::FolderEnum::RESET);        // 5
  update.set_color(proto::folders::FolderEnum::RED);                 // 4
  // The expected bytes are 0x20 0x01, 0x28 0x01 and 0x32 0x02 0x18 0x00. Comparing whole strings
  // like this works because the generated code writes the known fields by ascending number.
  EXPECT_EQ(update.SerializeAsString(), VarintField(4, 1) + VarintField(5, 1) + LengthDelimited(6, VarintField(3, 0)));
}

}  // namespace
