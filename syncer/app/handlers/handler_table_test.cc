// The dispatcher and its table, walked value by value: every value from -1 to
// 166 through Call, with what each kind of value must do, and the rows
// checked against the naming rule of handler methods and message classes.
#include "syncer/app/handlers/handler_table.h"

#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "autocomplete.pb.h"
#include "handlers.pb.h"
#include "handlers_enum.pb.h"
#include "syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/core/store/changes.h"
#include "testing/handlers_testing.h"
#include "testing/log_capture.h"

namespace syncer {
namespace {

using proto::handlers::Handler;
using syncer::testing::CopiesCleanSections;
using syncer::testing::LogCapture;
using syncer::testing::ServerCopy;
using syncer::testing::ServerId;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The values below 166 that are no enumerator: the page never sends them, and
// a newer page's values must not reach a method.
const std::set<int> kNoEnumerator = {4,  8,   13,  15,  16,  17,  27,  36,  38,  43,  46,  49, 50,
                                     51, 56,  57,  58,  59,  60,  62,  71,  81,  83,  84,  90, 92,
                                     99, 104, 107, 108, 109, 118, 119, 128, 130, 132, 135, 156};
// The two enumerators that never get a method.
const std::set<int> kWithoutMethod = {proto::handlers::LOG_EXPERIMENT,
                                      proto::handlers::GET_REPORT_LOOKUP_COLUMNS_FOR_SUBSCRIPTION};
// The handlers whose messages have no PbLite form.
const std::set<int> kBinaryOnly = {proto::handlers::SAVE_DEVICE_CONTACTS, proto::handlers::MARK_ROOT_IDS_CHECKSUMMED};

// The values built so far, with whether an all-default request succeeds on an
// empty database. Every other enumerator but the two above is not built yet
// and is refused as they are; a family's issue moves its values here.
const std::map<int, bool> kBuilt = {
    {proto::handlers::GET_EDITOR_DIAGNOSTIC_REPORT, false},  // no thread ""
    {proto::handlers::MARK_ROOT_IDS_CHECKSUMMED, true},
    {proto::handlers::RECORD_METRICS, true},
    {proto::handlers::LOAD_DATA, true},
    {proto::handlers::IS_SAFE_TO_OPEN, true},
    {proto::handlers::LOAD_LOG_MESSAGES, true},
    {proto::handlers::DEBUG_CHECKSUM_DATA, true},
    {proto::handlers::DATABASE_IS_DIRTY, true},
    {proto::handlers::RECORD_OBJECT_VISIT, false},  // no signed-in user stored
    {proto::handlers::DEBUG_ELEMENT_CONFIG, true},
    {proto::handlers::CLEAR_RECEIPT, true},

    // User profile updates, editor and document handlers, signals and read
    // state, companies.
    {proto::handlers::UPDATE_USER, false},                   // no signed-in user stored
    {proto::handlers::UPDATE_USER_LIMITED, false},           // no signed-in user stored
    {proto::handlers::TOGGLE_SECTION_CHECKED_STATE, false},  // no section ""
    {proto::handlers::UPDATE_FROM_EDITOR, false},            // no thread ""
    {proto::handlers::RECORD_EDITOR_LOAD, false},            // no thread ""
    {proto::handlers::SAVE_LOCAL_DOCUMENT_SNAPSHOT, false},  // no document ""
    {proto::handlers::GET_LOCAL_DOCUMENT_SNAPSHOTS, false},  // no document ""
    {proto::handlers::GET_THREAD_IDS_WITH_TABLES_FROM_LIST, true},
    {proto::handlers::UPDATE_TASKS, false},  // no signed-in user stored
    {proto::handlers::MARK_ALL_THREADS_READ, true},
    {proto::handlers::MARK_SIGNALS_AS_SEEN, true},
    {proto::handlers::SET_SIGNALS_READ, true},
    {proto::handlers::GET_COMPANY_MEMBER_IDS_BY_USER_IDS, true},
    {proto::handlers::UPDATE_COMPANY_MEMBERS, false},  // no company ""
    {proto::handlers::UPDATE_COMPANY, false},          // no company ""

    // Folder queries, resolvers, element frames.
    {proto::handlers::GET_MOVE_TARGET_FOLDERS, true},
    {proto::handlers::FOLDER_CONTAINED_THREAD_COUNT, true},
    {proto::handlers::GET_FOLDER_IDS_BY_ROOT_FOLDER_ID, true},
    {proto::handlers::RESOLVE_SECRET_PATH, false},             // no path ""
    {proto::handlers::GET_HOVERCARD_INFO, false},              // no user ""
    {proto::handlers::RESOLVE_CHAT_SLUG, false},               // no slug ""
    {proto::handlers::RESOLVE_FOLDER_SLUG, false},             // no slug ""
    {proto::handlers::GET_ELEMENT_FRAME, false},               // no element config ""
    {proto::handlers::GET_ELEMENT_RESOURCE_FILE_PATH, false},  // no resource store without an application

    // Conversations. The all-default request names no thread, message,
    // document or contact, and the empty database has no signed-in user;
    // presence, contact lookups and a thread with nobody in it need neither.
    {proto::handlers::SAVE_DEVICE_CONTACTS, true},
    {proto::handlers::ADDRESS_BOOK_CONTACT_GET, true},
    {proto::handlers::GET_MESSAGING_PRESENCE, true},
    {proto::handlers::CONTACT_GET, true},
    {proto::handlers::GET_MESSAGING_USERS, true},
    {proto::handlers::REMOVE_CONTACT, false},
    {proto::handlers::SEND_MESSAGE, false},
    {proto::handlers::TOGGLE_MESSAGE_LIKE, false},
    {proto::handlers::DELETE_MESSAGE, false},
    {proto::handlers::UPDATE_MESSAGE, false},
    {proto::handlers::START_THREAD, true},
    {proto::handlers::CREATE_DOCUMENT, false},
    {proto::handlers::STAR, false},
    {proto::handlers::THREAD_MARK_AS_READ, false},
    {proto::handlers::UPDATE_THREAD_MEMBERS, false},
    {proto::handlers::JOIN_THREAD, false},
    {proto::handlers::THREAD_MARK_AS_UNREAD, false},
    {proto::handlers::UPDATE_THREAD, false},
    {proto::handlers::UPDATE_DOCUMENT, false},
    {proto::handlers::GET_THREAD_ID_FOR_DOC_ID, false},
    // The handlers that reach the server, without an engine: each follows
    // its rule for a failed call; the local ones need what is not stored.
    {proto::handlers::EDIT_PROFILE, false},
    {proto::handlers::REQUEST_ACCESS, false},
    {proto::handlers::RESTORE_DOCUMENT_VERSION, false},
    {proto::handlers::MOVE_FOLDER, false},
    {proto::handlers::INVITE_ADDRESS_BOOK_CONTACTS, false},
    {proto::handlers::IMPORT_SERVICE_ADDRESS_BOOK, false},
    {proto::handlers::ADD_CONTACTS, false},
    {proto::handlers::REFETCH_FORMULA_IMPORTS, false},
    {proto::handlers::RECOVER_THREAD, false},
    {proto::handlers::JOIN_FOLDER, false},
    {proto::handlers::WIPEOUT_THREAD, false},
    {proto::handlers::RESTORE_DOCUMENT_VERSION_FROM_HASH, false},
    {proto::handlers::LOAD_DOCUMENT_VERSION, false},
    {proto::handlers::LOAD_DOCUMENT_VERSION_HISTORY, false},
    {proto::handlers::ELEMENT_LEAVE_FEEDBACK, true},  // success whatever the server says
    {proto::handlers::UPDATE_SPREADSHEET_LINK, true},
    {proto::handlers::CONVERT_FOLDER_TO_WORKGROUP, false},
    {proto::handlers::RESOLVE_INVITE_LINK, false},
    {proto::handlers::UPDATE_INSIGHTS_DATA, false},
    {proto::handlers::GET_INSIGHTS_DATA, false},
    {proto::handlers::UPDATE_WORKGROUP_CHAT_THREAD, false},
    {proto::handlers::CAN_SHARE, false},
    {proto::handlers::LOAD_WORKGROUP_DATA, false},
    {proto::handlers::LOAD_USER_DATA, false},
    {proto::handlers::PERFORM_ZOOM_ACTION, false},
    {proto::handlers::GET_EXISTING_CHAT_THREAD_FOR_RECIPIENTS, false},
    {proto::handlers::UPDATE_MAGIC_PASTE, true},
    {proto::handlers::DEBUG_ROOT, false},
    {proto::handlers::CHECK_THREAD_MEMBER_LIMIT, false},
    {proto::handlers::CHECK_FOLDER_MEMBER_LIMIT, false},
    {proto::handlers::REFRESH_RECORD_LINKS, false},
    {proto::handlers::GET_KESTRANE_RECORDS_RAW, false},
    {proto::handlers::UPDATE_KESTRANE_RECORD, false},  // no record ""
    {proto::handlers::UPDATE_OBJECT_TAG, true},
    {proto::handlers::CREATE_KESTRANE_RECORD_SUBSCRIPTION, false},
    {proto::handlers::UPDATE_KESTRANE_RECORD_SUBSCRIPTION, false},
    {proto::handlers::QUANTIFY_KESTRANE_RECORD_SPACE, false},
    {proto::handlers::GET_KESTRANE_GLOBAL_DESCRIBE, false},
    {proto::handlers::SAVE_KESTRANE_REPORT_SUBSCRIPTION, false},
    {proto::handlers::GENERATE_KESTRANE_RECORD_SUBSCRIPTION_TEMPLATE, false},
    {proto::handlers::GET_REDACTED_KESTRANE_DATA, false},           // no parcel stored
    {proto::handlers::DELETE_KESTRANE_RECORD_SUBSCRIPTION, false},  // no thread ""
    {proto::handlers::GET_KESTRANE_ACTION_DESCRIBE, true},
    {proto::handlers::SUBMIT_KESTRANE_ACTION, true},
    {proto::handlers::EDIT_KESTRANE_RECORD_VIEW, true},
    {proto::handlers::REFRESH_RECORD_VIEWS, false},
    {proto::handlers::GET_KESTRANE_RECORD_DESCRIBE, false},  // no parcel stored
    {proto::handlers::GET_KTRN_ACTIONS_FOR_RECORD, true},
    {proto::handlers::SEARCH_AUTOCOMPLETE, true},  // the local answer
    {proto::handlers::AUTOCOMPLETE_FIND_MATCHES, true},
    {proto::handlers::FULL_TEXT_SEARCH, false},
    {proto::handlers::UPDATE_INBOX, false},
    {proto::handlers::DOWNLOAD_OBJECT, false},
    {proto::handlers::LOAD_OBJECT, false},

    // Folders, workgroups and deletion. The all-default request names no
    // folder, placement, workgroup, company or thread, and the empty database
    // has no signed-in user; answering no access request writes nothing.
    {proto::handlers::CREATE_CHILD_FOLDER, false},
    {proto::handlers::MOVE_FOLDER_OBJECT, false},
    {proto::handlers::UPDATE_FOLDER_OBJECT, false},
    {proto::handlers::CREATE_SHARED_FOLDER, false},
    {proto::handlers::DELETE_FOLDER_OBJECT, false},
    {proto::handlers::CREATE_COLLECTION, false},
    {proto::handlers::UPDATE_FOLDER_MEMBERS, false},
    {proto::handlers::UPDATE_FOLDER, false},
    {proto::handlers::RESPOND_TO_ACCESS_REQUESTS, true},
    {proto::handlers::UPDATE_WORKGROUP_MEMBERS, false},
    {proto::handlers::CREATE_WORKGROUP, false},
    {proto::handlers::UPDATE_WORKGROUP, false},
    {proto::handlers::PURGE_WORKGROUP, false},
    {proto::handlers::UPDATE_WORKGROUP_MEMBER, false},
    {proto::handlers::FOLDER_DELETE_AND_ARCHIVE, false},
    {proto::handlers::DELETE_THREAD, false},
    {proto::handlers::DELETE_FOLDER, false},
};
// The handlers whose requests carry the user's search text: a request that
// does not parse is reported by its length alone.
const std::set<int> kUnquoted = {proto::handlers::SEARCH_AUTOCOMPLETE, proto::handlers::AUTOCOMPLETE_FIND_MATCHES,
                                 proto::handlers::FULL_TEXT_SEARCH};
constexpr int kImplemented = 126;

// START_THREAD -> StartThread.
std::string MethodName(const std::string& enumerator) {
  std::string method;
  bool upper = true;
  for (char c : enumerator) {
    if (c == '_') {
      upper = true;
      continue;
    }
    method += upper ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = false;
  }
  return method;
}

TEST(HandlerTableTest, RowsFollowTheNamingRuleAndTheForms) {
  std::set<int> rows;
  for (const handler_table::Row& row : handler_table::Rows()) {
    SCOPED_TRACE(row.name);
    rows.insert(row.handler);
    EXPECT_EQ(row.name, proto::handlers::Handler_Name(row.handler));
    EXPECT_EQ(row.method, MethodName(row.name));
    const std::string stem =
        row.handler == proto::handlers::MARK_ROOT_IDS_CHECKSUMMED ? "MarkRootIdsSafeToOpen" : row.method;
    EXPECT_EQ(row.request().GetTypeName(), "proto.handlers." + stem + ".Request");
    EXPECT_EQ(row.response().GetTypeName(), "proto.handlers." + stem + ".Response");
    EXPECT_EQ(row.forms == handler_table::Forms::kBinary, kBinaryOnly.count(row.handler) > 0);
    EXPECT_EQ(row.quote_request, kUnquoted.count(row.handler) == 0);
    EXPECT_EQ(handler_table::Find(row.handler), &row);
  }
  std::set<int> built;
  for (const auto& [value, succeeds] : kBuilt) built.insert(value);
  EXPECT_EQ(rows, built);
}

TEST(HandlerTableTest, TheEnumHasTheValuesTheDispatcherExpects) {
  int enumerators = 0;
  for (int value = 0; value <= 165; ++value) {
    EXPECT_EQ(proto::handlers::Handler_IsValid(value), kNoEnumerator.count(value) == 0) << value;
    if (proto::handlers::Handler_IsValid(value)) ++enumerators;
  }
  EXPECT_EQ(enumerators, 128);
  EXPECT_EQ(proto::handlers::Handler_MAX, 165);
}

class CallTest : public syncer::testing::HandlersFixture {
 protected:
  struct Result {
    bool ok;
    std::string response;
    bool policy_set;  // the record copies clean sections: Call set its policy
    std::vector<std::string> log;
  };

  // One call as the host bridge makes it, with what it logged.
  Result CallRaw(int value, const std::string& request, bool pblite) {
    Changes changes(Changes::LOCAL);
    changes.set_cache_policy(Changes::CACHE_ALL_BUT_CLEAN_SECTIONS);
    LogCapture capture;
    Result result;
    result.ok = handlers_->Call(static_cast<Handler>(value), request, &result.response, &changes, pblite);
    result.log = capture.messages();
    result.policy_set = CopiesCleanSections(&changes);
    return result;
  }
};

TEST_F(CallTest, EveryValueFromMinusOneTo166) {
  int not_built = 0;
  for (int value = -1; value <= 166; ++value) {
    SCOPED_TRACE(value);
    if (value < 0 || value > 165 || kNoEnumerator.count(value)) {
      // Nothing touched, nothing said, in either form.
      for (bool pblite : {false, true}) {
        const Result result = CallRaw(value, "", pblite);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.response, "");
        EXPECT_FALSE(result.policy_set);
        EXPECT_THAT(result.log, IsEmpty());
      }
      continue;
    }
    const std::string name = proto::handlers::Handler_Name(static_cast<Handler>(value));
    const auto built = kBuilt.find(value);
    if (built == kBuilt.end()) {
      if (!kWithoutMethod.count(value)) ++not_built;
      // Not parsed, not run.
      const Result result = CallRaw(value, "\xff", false);
      EXPECT_FALSE(result.ok);
      EXPECT_EQ(result.response, "");
      EXPECT_FALSE(result.policy_set);
      EXPECT_THAT(result.log, ElementsAre("Handler not implemented: " + name));
      continue;
    }

    // A request that does not parse in the form taken: one line naming the
    // handler and quoting the bytes escaped; nothing run.
    const bool binary_only = kBinaryOnly.count(value) > 0;
    for (bool pblite : {false, true}) {
      const Result result = CallRaw(value, "\xff\x01z", pblite);
      EXPECT_FALSE(result.ok);
      EXPECT_EQ(result.response, "");
      EXPECT_FALSE(result.policy_set);
      EXPECT_THAT(result.log, ElementsAre("Could not parse " + name + " handler request: " +
                                          (kUnquoted.count(value) ? "(3 bytes)" : "\\xff\\x01z")));
    }
    // PbLite text where binary is taken: parsed as binary, which fails.
    const Result text_as_binary = CallRaw(value, "[]", false);
    EXPECT_FALSE(text_as_binary.ok);
    EXPECT_THAT(text_as_binary.log, ElementsAre("Could not parse " + name +
                                                " handler request: " + (kUnquoted.count(value) ? "(2 bytes)" : "[]")));

    // The all-default request, in each form the handler takes; a binary-only
    // handler takes the binary form whatever the switch says.
    for (bool pblite : {false, true}) {
      const std::string request = pblite && !binary_only ? "[]" : "";
      const Result result = CallRaw(value, request, pblite);
      EXPECT_EQ(result.ok, built->second);
      EXPECT_TRUE(result.policy_set);
      if (!result.ok) {
        EXPECT_EQ(result.response, "");
        continue;
      }
      if (pblite && !binary_only) {
        ASSERT_FALSE(result.response.empty());
        EXPECT_EQ(result.response.front(), '[');
        EXPECT_EQ(result.response.back(), ']');
      } else {
        const std::unique_ptr<google::protobuf::MessageLite> response(handler_table::Find(value)->response().New());
        EXPECT_TRUE(response->ParseFromString(result.response));
      }
    }
  }
  EXPECT_EQ(static_cast<int>(kBuilt.size()) + not_built, kImplemented);
}

TEST_F(CallTest, ABinaryOnlyHandlerAnswersInBinaryWithThePbLiteSwitchSet) {
  const std::string root = ServerId(proto::id::THREAD, "root01");
  proto::handlers::MarkRootIdsSafeToOpen_Request request;
  request.add_root_ids(root);
  const Result result = CallRaw(proto::handlers::MARK_ROOT_IDS_CHECKSUMMED, request.SerializeAsString(), true);
  EXPECT_TRUE(result.ok);
  // The empty response's binary form, not the PbLite "[]".
  EXPECT_EQ(result.response, "");
  EXPECT_TRUE(database_->IsRootIdSafeToOpen(root));
}

TEST_F(CallTest, ABothFormsHandlerAnswersInTheFormItWasAsked) {
  proto::handlers::IsSafeToOpen_Request request;
  request.set_object_id("temp:A" + std::string(31, 'a'));
  const Result binary = CallRaw(proto::handlers::IS_SAFE_TO_OPEN, request.SerializeAsString(), false);
  proto::handlers::IsSafeToOpen_Response answer;
  ASSERT_TRUE(answer.ParseFromString(binary.response));
  EXPECT_TRUE(answer.safe_to_open());

  const Result text = CallRaw(proto::handlers::IS_SAFE_TO_OPEN, "[null,\"temp:Aabc0123\"]", true);
  EXPECT_TRUE(text.ok);
  EXPECT_EQ(text.response, "[null,1]");
}

TEST_F(CallTest, TheParseLineQuotesALongRequestCutAndEscaped) {
  std::string request(1000, '\0');
  request[0] = '\xff';
  const Result result = CallRaw(proto::handlers::IS_SAFE_TO_OPEN, request, false);
  EXPECT_FALSE(result.ok);
  ASSERT_EQ(result.log.size(), 1u);
  const std::string& line = result.log[0];
  EXPECT_EQ(line.rfind("Could not parse IS_SAFE_TO_OPEN handler request: \\xff\\x00\\x00", 0), 0u) << line;
  EXPECT_NE(line.find("... (1000 bytes)"), std::string::npos) << line;
  EXPECT_EQ(line.find('\0'), std::string::npos);
  EXPECT_LT(line.size(), 1200u);
}

TEST_F(CallTest, AHandlerThatFailsAfterWritingKeepsWhatItRecorded) {
  // The signed-in user and the sidebar folder that a visit is written into.
  const std::string sidebar = ServerId(proto::id::FOLDER, "sideb1");
  Payload payload;
  ServerCopy(payload.add_users(), kUserId, kUserId)->set_sidebar_folder_id(sidebar);
  ServerCopy(payload.add_folders(), sidebar, sidebar);
  ASSERT_TRUE(Apply(payload));

  proto::handlers::RecordObjectVisit_Request request;
  request.set_object_id(ServerId(proto::id::THREAD, "visit1"));
  Changes changes(Changes::LOCAL);
  changes.set_cache_policy(Changes::CACHE_ALL_BUT_CLEAN_SECTIONS);
  std::string response;
  env_.set_fail_log_writes(true);
  EXPECT_FALSE(
      handlers_->Call(proto::handlers::RECORD_OBJECT_VISIT, request.SerializeAsString(), &response, &changes, false));
  env_.set_fail_log_writes(false);
  EXPECT_EQ(response, "");
  // The failed write is in the record the bridge still forwards, and the
  // record had been switched to copy everything.
  EXPECT_TRUE(changes.leveldb_write_error());
  EXPECT_TRUE(CopiesCleanSections(&changes));
  EXPECT_FALSE(Stored<Folder>(sidebar).has_generated_sidebar());
}

// Strings stored by earlier binary calls are whatever their sender made them;
// the PbLite form takes UTF-8 only. Such an answer is a failed call with one
// line naming the handler, never the end of the process, and the binary form
// of the same call still answers with the bytes as stored.
TEST_F(CallTest, AnAnswerThePbLiteFormCannotHoldIsALoggedFailedCall) {
  const std::string document = ServerId(proto::id::DOCUMENT, "docu01");
  // Five bytes that the search index reads as the end of a word but that no
  // UTF-8 writer takes.
  const std::string not_utf8 = "\xF8\x80\x80\x80\x80";
  proto::handlers::SaveLocalDocumentSnapshot_Request snapshot;
  snapshot.set_document_id(document);
  snapshot.set_snapshot_ms(5);
  snapshot.set_dom("<p>\xFF</p>");
  proto::handlers::GetLocalDocumentSnapshots_Request snapshots;
  snapshots.set_document_id(document);
  proto::handlers::StartThread_Request thread;
  thread.set_title("Plans " + not_utf8);
  proto::handlers::SearchAutocomplete_Request search;
  search.set_query("plans");
  search.set_types(proto::autocomplete::DOCUMENT_THREAD);
  struct Case {
    std::string name;
    // The binary call that stores the bytes.
    Handler store;
    std::string store_request;
    // The call whose answer carries them, in both forms.
    Handler handler;
    std::string request, pblite_request;
    std::string stored;  // what the binary answer holds
  };
  const Case cases[] = {
      {"GET_LOCAL_DOCUMENT_SNAPSHOTS", proto::handlers::SAVE_LOCAL_DOCUMENT_SNAPSHOT, snapshot.SerializeAsString(),
       proto::handlers::GET_LOCAL_DOCUMENT_SNAPSHOTS, snapshots.SerializeAsString(), "[null,\"" + document + "\"]",
       "<p>\xFF</p>"},
      {"SEARCH_AUTOCOMPLETE", proto::handlers::START_THREAD, thread.SerializeAsString(),
       proto::handlers::SEARCH_AUTOCOMPLETE, search.SerializeAsString(), "[null,\"plans\",16]", "Plans " + not_utf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(CallRaw(c.store, c.store_request, false).ok);
    const Result binary = CallRaw(c.handler, c.request, false);
    ASSERT_TRUE(binary.ok);
    EXPECT_NE(binary.response.find(c.stored), std::string::npos);

    const Result text = CallRaw(c.handler, c.pblite_request, true);
    EXPECT_FALSE(text.ok);
    EXPECT_EQ(text.response, "");
    EXPECT_THAT(text.log,
                ElementsAre("Could not write the " + c.name + " response as PbLite text: a string in it is not UTF-8"));
  }
}

using CallDeathTest = CallTest;

TEST_F(CallDeathTest, AResponseStringThatIsNullOrNotEmptyStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Changes changes(Changes::LOCAL);
  EXPECT_DEATH(
      {
        syncer::testing::LogToStderr();
        handlers_->Call(proto::handlers::DATABASE_IS_DIRTY, "", nullptr, &changes, false);
      },
      "CHECK failed: serialized_response\n");
  std::string used = "x";
  EXPECT_DEATH(
      {
        syncer::testing::LogToStderr();
        handlers_->Call(proto::handlers::DATABASE_IS_DIRTY, "", &used, &changes, false);
      },
      "CHECK failed: serialized_response->empty\\(\\)");
  // A value without a method never gets as far as the check.
  EXPECT_FALSE(handlers_->Call(static_cast<Handler>(4), "", &used, &changes, false));
  EXPECT_FALSE(handlers_->Call(proto::handlers::LOG_EXPERIMENT, "", nullptr, &changes, false));
}

}  // namespace
}  // namespace syncer
