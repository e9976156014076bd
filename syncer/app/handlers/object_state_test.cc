// The object-state and debugging handlers through Call, over a database
// filled through the engine's own write paths.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "affinity.pb.h"
#include "api.pb.h"
#include "handlers.pb.h"
#include "sidebar.pb.h"
#include "syncer.pb.h"
#include "syncer/app/handlers/request_limits.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/checksum.h"
#include "syncer/core/store/keys.h"
#include "testing/handlers_testing.h"
#include "testing/log_capture.h"

namespace syncer {
namespace {

using proto::handlers::Handler;
using syncer::testing::LogCapture;
using syncer::testing::ServerCopy;
using syncer::testing::ServerId;
using syncer::testing::TakeMetrics;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs the object-state and debugging handlers through the fixture's Call and checks both the
// answer and what is left in the store. Each test fills the database with Apply for copies from
// the server or with Save for a local edit, makes its calls, then reads back with Stored, Get,
// Exists or Keys. The helpers here build the two shapes the tests share: a document thread with
// its sections, and the signed-in user with a sidebar folder. Failed writes and reads are switched
// on through env_ around a call and off again before the store is checked further.
class ObjectStateTest : public syncer::testing::HandlersFixture {
 protected:
  // A document thread with `sections` sections stored, and whether the thread
  // is a guest's.
  void StoreDocumentThread(const std::string& thread_id, const std::string& document_id, int sections,
                           bool guest = false) {
    Payload payload;
    Thread* thread = ServerCopy(payload.add_threads(), thread_id, thread_id);
    thread->set_document_id(document_id);
    thread->set_is_guest(guest);
    ServerCopy(payload.add_documents(), document_id, thread_id)->set_thread_id(thread_id);
    for (int i = 0; i < sections; ++i) {
      // The section id reuses the thread id's tail: substr(6) drops the five bytes of the id's
      // form and one more, and the index takes the freed byte. The thread made from "full01" gives
      // "ull010" and "ull011", so the id keeps its 11 bytes as long as there are at most ten
      // sections.
      Section* section = ServerCopy(payload.add_sections(),
                                    ServerId(proto::id::SECTION, thread_id.substr(6) + std::to_string(i)), thread_id);
      section->set_thread_id(thread_id);
      section->set_document_id(document_id);
    }
    // A fatal failure here leaves this helper only, not the test that called it.
    ASSERT_TRUE(Apply(payload));
  }

  // The call itself must succeed whatever the answer, so a false from here means that the handler
  // answered "not safe", not merely that it failed.
  bool SafeToOpen(const std::string& id) {
    proto::handlers::IsSafeToOpen_Request request;
    request.set_object_id(id);
    proto::handlers::IsSafeToOpen_Response response;
    EXPECT_TRUE(Call(proto::handlers::IS_SAFE_TO_OPEN, request, &response));
    return response.safe_to_open();
  }

  // The signed-in user with a sidebar folder holding `recent` as its recent
  // items (object id, type).
  std::string StoreSidebar(const std::vector<std::pair<std::string, proto::affinity::ObjectType>>& recent,
                           int64_t user_sequence = 1) {
    // The folder id is fixed, so storing again replaces the same sidebar. A test that has already
    // stored the user passes a higher user_sequence, so that this copy is the newer one.
    const std::string sidebar = ServerId(proto::id::FOLDER, "sideb1");
    Payload payload;
    ServerCopy(payload.add_users(), kUserId, kUserId, user_sequence)->set_sidebar_folder_id(sidebar);
    Folder* folder = ServerCopy(payload.add_folders(), sidebar, sidebar);
    // The order of `recent` becomes the order of the stored list, front first. Each item gets
    // priority 1, which lets a test tell an untouched item from one that a visit has rewritten.
    for (const auto& [id, type] : recent) {
      proto::sidebar::SidebarItem* item = folder->mutable_generated_sidebar()->add_recent_items();
      item->set_object_id(id);
      item->set_object_type(type);
      item->set_priority(1);
    }
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(Apply(payload));
    return sidebar;
  }

  // Hands back the call's result without checking it, since some tests need the visit to be
  // refused.
  bool Visit(const std::string& id, int64_t priority, Changes* changes = nullptr) {
    proto::handlers::RecordObjectVisit_Request request;
    request.set_object_id(id);
    request.set_priority(priority);
    proto::handlers::RecordObjectVisit_Response response;
    return Call(proto::handlers::RECORD_OBJECT_VISIT, request, &response, changes);
  }

  // Flattens each item to "id:type:priority" in list order, so one matcher checks all three. The
  // type is the enum's number: a folder visited with priority 7 reads "<id>:1:7", a seeded thread
  // "<id>:2:1".
  static std::vector<std::string> Recent(const Folder& folder) {
    std::vector<std::string> items;
    for (const auto& item : folder.generated_sidebar().recent_items()) {
      items.push_back(item.object_id() + ":" + std::to_string(item.object_type()) + ":" +
                      std::to_string(item.priority()));
    }
    return items;
  }
};

TEST_F(ObjectStateTest, IsSafeToOpenNeedsTheRootMarkedAndADocumentsSectionsHere) {
  const std::string with_sections = ServerId(proto::id::THREAD, "full01");
  const std::string without_sections = ServerId(proto::id::THREAD, "empty1");
  const std::string guest = ServerId(proto::id::THREAD, "guest1");
  const std::string chat = ServerId(proto::id::THREAD, "chat01");
  const std::string folder = ServerId(proto::id::FOLDER, "fold01");
  const std::string absent = ServerId(proto::id::THREAD, "absnt1");
  StoreDocumentThread(with_sections, ServerId(proto::id::DOCUMENT, "full01"), 2);
  StoreDocumentThread(without_sections, ServerId(proto::id::DOCUMENT, "empty1"), 0);
  StoreDocumentThread(guest, ServerId(proto::id::DOCUMENT, "guest1"), 0, true);
  Payload chats;
  ServerCopy(chats.add_threads(), chat, chat);
  ASSERT_TRUE(Apply(chats));

  // A temporary thread id: "temp:", the letter A, then 31 more bytes. It is neither stored nor
  // marked, and is still expected to be safe.
  const std::string temp = "temp:A" + std::string(31, '7');
  struct Case {
    std::string id;
    bool marked;
    bool safe;
  };
  const Case cases[] = {
      {temp, false, true},              // made here
      {with_sections, false, false},    // not marked
      {without_sections, true, false},  // marked, but nothing to show
      {guest, false, true},             // a guest's thread
      {chat, true, true},               // no document: the mark decides
      {folder, true, true},             // another type: the mark decides
      {absent, true, true},             // not stored: the mark decides
      {ServerId(proto::id::FOLDER, "fold02"), false, false},
  };
  // Every mark is in place before the first question, so an unmarked row also shows that the marks
  // of other roots do not count for it.
  for (const Case& c : cases) {
    if (c.marked) ASSERT_TRUE(database_->MarkRootIdSafeToOpen(c.id));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(SafeToOpen(c.id), c.safe);
    // Exactly one metric per question. The match holds for every row only because TakeMetrics
    // leaves nothing behind for the next one.
    EXPECT_THAT(
        TakeMetrics(handlers_->metrics()),
        ElementsAre(std::string(c.safe ? "available_offline" : "not_available_offline") + " object_id=" + c.id));
  }
  // Marked, with its sections here: safe.
  ASSERT_TRUE(database_->MarkRootIdSafeToOpen(with_sections));
  // The same thread was refused above while unmarked, and the marked thread without sections was
  // refused too: a document thread that is not a guest's needs both the mark and a section.
  EXPECT_TRUE(SafeToOpen(with_sections));
}

TEST_F(ObjectStateTest, MarkRootIdsStopsAtTheFirstFailedMark) {
  const std::string first = ServerId(proto::id::THREAD, "mark01");
  const std::string last = ServerId(proto::id::FOLDER, "mark02");
  proto::handlers::MarkRootIdsSafeToOpen_Request request;
  proto::handlers::MarkRootIdsSafeToOpen_Response response;
  // An empty list is a success, not a malformed request.
  EXPECT_TRUE(Call(proto::handlers::MARK_ROOT_IDS_CHECKSUMMED, request, &response));  // none

  request.add_root_ids(first);
  // The temporary id is the one whose mark fails. It stands between two good ids so that the test
  // can tell what happens before it from what happens after.
  request.add_root_ids("temp:A" + std::string(31, '1'));
  request.add_root_ids(last);
  EXPECT_FALSE(Call(proto::handlers::MARK_ROOT_IDS_CHECKSUMMED, request, &response));
  // Marks made before the failure stay; the list is not undone as a whole. The mark is checked
  // both through the database's answer and as a key in the store.
  EXPECT_TRUE(database_->IsRootIdSafeToOpen(first));
  EXPECT_TRUE(Exists(SafeRootKey(first)));
  EXPECT_FALSE(database_->IsRootIdSafeToOpen(last));

  // A root already marked needs no write: it succeeds while writes fail.
  proto::handlers::MarkRootIdsSafeToOpen_Request again;
  again.add_root_ids(first);
  env_.set_fail_log_writes(true);
  EXPECT_TRUE(Call(proto::handlers::MARK_ROOT_IDS_CHECKSUMMED, again, &response));
  // With an unmarked root added, the list needs a write again and so fails, which also proves that
  // the success just above was not due to writes working.
  again.add_root_ids(last);
  EXPECT_FALSE(Call(proto::handlers::MARK_ROOT_IDS_CHECKSUMMED, again, &response));
  env_.set_fail_log_writes(false);
  // Asked once writes work again: a mark whose write failed must not be reported as made.
  EXPECT_FALSE(database_->IsRootIdSafeToOpen(last));
}

TEST_F(ObjectStateTest, MarkRootIdsRefusesAListOverItsBoundBeforeMarkingAny) {
  proto::handlers::MarkRootIdsSafeToOpen_Request request;
  // The bound is included, so this builds one id too many: 10001. Adding 100000 and cutting the
  // first digit pads the index to five digits, from "m00000" to "m10000", which keeps every id
  // distinct and of the server's length.
  for (size_t i = 0; i <= limits::kMaxRootIds; ++i)
    request.add_root_ids(ServerId(proto::id::THREAD, "m" + std::to_string(100000 + i).substr(1)));
  proto::handlers::MarkRootIdsSafeToOpen_Response response;
  // The capture has to exist before the call to see the line that the refusal logs.
  LogCapture capture;
  EXPECT_FALSE(Call(proto::handlers::MARK_ROOT_IDS_CHECKSUMMED, request, &response));
  EXPECT_TRUE(capture.Contains("MARK_ROOT_IDS_CHECKSUMMED refused: 10001 root ids, at most 10000"));
  // The first id is well formed and would have been marked if the handler checked the count while
  // going through the list.
  EXPECT_FALSE(database_->IsRootIdSafeToOpen(request.root_ids(0)));
  EXPECT_THAT(Keys(kSafeRootPrefix), IsEmpty());
}

TEST_F(ObjectStateTest, ClearReceiptDropsOnlyTheReceipt) {
  const std::string root = ServerId(proto::id::THREAD, "rcpt01");
  Payload payload;
  ServerCopy(payload.add_threads(), root, root);
  ASSERT_TRUE(Apply(payload));
  proto::api::RootData root_data;
  root_data.set_root_id(root);
  root_data.mutable_receipt()->set_signature(77);
  Changes stored(Changes::NETWORK);
  // The receipt is added to the checksum record that already exists for the root. That record is
  // kept in `before` as the baseline for the comparisons below.
  ASSERT_TRUE(database_->checksum()->StoreReceipt(root_data, &stored));
  ChecksumValue before;
  ASSERT_TRUE(before.ParseFromString(Get(RootChecksumKey(root))));
  ASSERT_TRUE(before.has_receipt());

  proto::handlers::ClearReceipt_Request request;
  proto::handlers::ClearReceipt_Response response;
  EXPECT_TRUE(Call(proto::handlers::CLEAR_RECEIPT, request, &response));  // no root: nothing
  EXPECT_EQ(Get(RootChecksumKey(root)), before.SerializeAsString());

  request.set_root_id(root);
  EXPECT_TRUE(Call(proto::handlers::CLEAR_RECEIPT, request, &response));
  ChecksumValue after;
  ASSERT_TRUE(after.ParseFromString(Get(RootChecksumKey(root))));
  EXPECT_FALSE(after.has_receipt());
  // Taking the receipt out of the old copy and comparing the bytes shows that every other field of
  // the record survived the call.
  before.clear_receipt();
  EXPECT_EQ(after.SerializeAsString(), before.SerializeAsString());

  // A failed write shows in the record only.
  ASSERT_TRUE(database_->checksum()->StoreReceipt(root_data, &stored));
  // The receipt was stored again just above, so this call has something to clear and therefore a
  // write that can fail.
  Changes changes(Changes::LOCAL);
  env_.set_fail_log_writes(true);
  // The handler still answers true here. A caller that needs to know whether the receipt is gone
  // has to look at the write error in `changes`.
  EXPECT_TRUE(Call(proto::handlers::CLEAR_RECEIPT, request, &response, &changes));
  env_.set_fail_log_writes(false);
  EXPECT_TRUE(changes.leveldb_write_error());
}

TEST_F(ObjectStateTest, DatabaseIsDirtyWhileALocalEditWaits) {
  proto::handlers::DatabaseIsDirty_Request request;
  proto::handlers::DatabaseIsDirty_Response response;
  ASSERT_TRUE(Call(proto::handlers::DATABASE_IS_DIRTY, request, &response));
  // The clean answer comes first, so the later true can only be due to the edit saved in between.
  EXPECT_FALSE(response.is_dirty());
  Folder folder;
  folder.set_id("temp:O" + std::string(31, '2'));
  // The dirty entry is what makes this folder an edit still waiting for upload; the test sets it
  // itself before saving.
  folder.add_dirty(1);
  ASSERT_TRUE(Save({&folder}));
  ASSERT_TRUE(Call(proto::handlers::DATABASE_IS_DIRTY, request, &response));
  EXPECT_TRUE(response.is_dirty());
}

// The markers are in a table file the disk will not give back: the call
// fails, never answers that nothing waits.
TEST_F(ObjectStateTest, DatabaseIsDirtyFailsWhenTheMarkersCannotBeRead) {
  Folder folder;
  folder.set_id("temp:O" + std::string(31, '2'));
  folder.add_dirty(1);
  ASSERT_TRUE(Save({&folder}));
  // Reopened, the marker lives in a table file, whose reads then fail.
  handlers_.reset();
  // The handlers hold a plain pointer to the database, so they are dropped before it is reopened
  // and built anew on the new one.
  Reopen();
  handlers_ = std::make_unique<Handlers>(database_.get(), nullptr);
  proto::handlers::DatabaseIsDirty_Request request;
  proto::handlers::DatabaseIsDirty_Response response;
  env_.set_fail_table_reads(true);
  // The result is held until reads work again, so that the checks run with the disk restored.
  const bool answered = Call(proto::handlers::DATABASE_IS_DIRTY, request, &response);
  env_.set_fail_table_reads(false);
  EXPECT_FALSE(answered);
  // The failure is not remembered: the same handlers find the marker as soon as the table can be
  // read.
  ASSERT_TRUE(Call(proto::handlers::DATABASE_IS_DIRTY, request, &response));
  EXPECT_TRUE(response.is_dirty());
}

TEST_F(ObjectStateTest, DebugChecksumDataPrintsTheStoredValueOrSaysNotFound) {
  const std::string thread = ServerId(proto::id::THREAD, "chks01");
  Payload payload;
  ServerCopy(payload.add_threads(), thread, thread, 4);
  ASSERT_TRUE(Apply(payload));
  struct Case {
    std::string id;
    std::string text;  // "" for the stored value's
  };
  // A root without a record, a temporary id and an empty id all get a successful call with the
  // text "<not found>", so the text alone tells a missing record from a stored one.
  for (const Case& c : {Case{thread, ""}, Case{ServerId(proto::id::THREAD, "none01"), "<not found>"},
                        Case{"temp:A" + std::string(31, '3'), "<not found>"}, Case{"", "<not found>"}}) {
    SCOPED_TRACE(c.id);
    proto::handlers::DebugChecksumData_Request request;
    request.set_id(c.id);
    proto::handlers::DebugChecksumData_Response response;
    ASSERT_TRUE(Call(proto::handlers::DEBUG_CHECKSUM_DATA, request, &response));
    if (!c.text.empty()) {
      EXPECT_EQ(response.checksum_text(), c.text);
      continue;
    }
    // One field a line, the server's checksum among them.
    EXPECT_THAT(response.checksum_text(), HasSubstr("hash: 1004\n"));
    EXPECT_THAT(response.checksum_text(), HasSubstr("source: PARTIAL\n"));
  }
}

TEST_F(ObjectStateTest, LoadLogMessagesGivesTheKeptRecordsOldestFirst) {
  // 250 lines: the log keeps the newest 200 of them.
  for (int i = 0; i < 250; ++i) LOG(INFO) << "marker " << i;
  proto::handlers::LoadLogMessages_Request request;
  proto::handlers::LoadLogMessages_Response response;
  request.set_max_messages(3);
  ASSERT_TRUE(Call(proto::handlers::LOAD_LOG_MESSAGES, request, &response));
  ASSERT_EQ(response.messages_size(), 3);
  // The limit counts from the oldest kept record, not from the newest: 3 gives markers 50, 51 and
  // 52.
  EXPECT_EQ(response.messages(0).message(), "marker 50");
  EXPECT_EQ(response.messages(2).message(), "marker 52");

  // Zero means no limit. The first record is still marker 50, so the earlier call added no line of
  // its own, which would have pushed that one out.
  request.set_max_messages(0);
  ASSERT_TRUE(Call(proto::handlers::LOAD_LOG_MESSAGES, request, &response));
  ASSERT_EQ(response.messages_size(), 200);
  EXPECT_EQ(response.messages(0).message(), "marker 50");
  EXPECT_EQ(response.messages(199).message(), "marker 249");
  EXPECT_THAT(response.messages(199).file(), HasSubstr("object_state_test.cc"));
}

// A line that quotes outside bytes (a server's string, an id as the page sent
// it) is kept with those bytes escaped, so the log reads back in the PbLite
// form too.
TEST_F(ObjectStateTest, LoadLogMessagesAnswersInPbLiteAfterALineQuotingOutsideBytes) {
  // Three ways to break UTF-8: FF never occurs in it, C3 opens a two-byte character but a space
  // follows, and ED A0 80 encodes a surrogate.
  const std::string from_server = "title \xFF\xC3 and \xED\xA0\x80";
  LOG(ERROR) << "Save payloads did not send back a response for " << from_server;
  Changes changes(Changes::LOCAL);
  std::string text;
  // "[]" is a request with no field set, so no limit applies and the newest record is in the
  // answer.
  ASSERT_TRUE(handlers_->Call(proto::handlers::LOAD_LOG_MESSAGES, "[]", &text, &changes, true));
  proto::handlers::LoadLogMessages_Response response;
  ASSERT_TRUE(response.ParsePartialFromPbLiteString(text)) << text;
  // Lines logged earlier may still be kept, so only the last record is compared.
  ASSERT_GE(response.messages_size(), 1);
  EXPECT_EQ(response.messages(response.messages_size() - 1).message(),
            "Save payloads did not send back a response for title \\xff\\xc3 and \\xed\\xa0\\x80");
}

TEST_F(ObjectStateTest, RecordMetricsQueuesThePagesMetricsWithValidNames) {
  proto::handlers::RecordMetrics_Request request;
  request.add_metrics()->set_name("editor_opened");
  // The space and the exclamation mark make this name invalid. Only this metric is dropped; the
  // good ones around it still go out.
  request.add_metrics()->set_name("bad name!");
  // A stray byte is no letter: nothing of it reaches the server.
  request.add_metrics()->set_name("opened\xff");
  proto::metrics::Metric* last = request.add_metrics();
  last->set_name("editor_closed");
  proto::metrics::Metric_Argument* argument = last->add_arguments();
  argument->set_name("reason");
  argument->set_value("tab");
  request.add_clientperf_metrics()->set_time(12.5);
  request.set_extra_text_3("not read");
  proto::handlers::RecordMetrics_Response response;
  ASSERT_TRUE(Call(proto::handlers::RECORD_METRICS, request, &response));

  proto::api::RecordMetricsRequest queued;
  ASSERT_TRUE(handlers_->metrics()->TakePending(&queued));
  // Four metrics went in and two come out, in the order the page gave them.
  ASSERT_EQ(queued.metrics_size(), 2);
  EXPECT_EQ(queued.metrics(0).name(), "editor_opened");
  // The page set no time, so this one was filled in on the way to the queue.
  EXPECT_GT(queued.metrics(0).client_usec(), 0);
  EXPECT_EQ(queued.metrics(1).name(), "editor_closed");
  EXPECT_EQ(queued.metrics(1).arguments(0).value(), "tab");
  ASSERT_EQ(queued.clientperf_metrics_size(), 1);
  // An exact comparison is fine, since 12.5 has an exact binary form.
  EXPECT_EQ(queued.clientperf_metrics(0).time(), 12.5);
}

TEST_F(ObjectStateTest, AVisitGoesFirstAndARevisitMovesToTheFront) {
  const std::string a = ServerId(proto::id::THREAD, "visitA");
  const std::string b = ServerId(proto::id::FOLDER, "visitB");
  const std::string c = ServerId(proto::id::THREAD, "visitC");
  const std::string sidebar =
      StoreSidebar({{a, proto::affinity::THREAD}, {b, proto::affinity::FOLDER}, {c, proto::affinity::THREAD}});
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(Visit(b, 7, &changes));
  Folder stored = Stored<Folder>(sidebar);
  // The revisited item leaves its old place, so it is not listed twice, and takes the new
  // priority. The others keep their order and their priority of 1.
  EXPECT_THAT(Recent(stored), ElementsAre(b + ":1:7", a + ":2:1", c + ":2:1"));
  // A local list: no dirty mark, nothing to upload.
  EXPECT_THAT(stored.dirty(), IsEmpty());
  EXPECT_THAT(Keys("dirty/"), IsEmpty());
  ChangesData told;
  changes.Serialize(&told, false);
  // The page is told of the sidebar folder alone; the visited object itself has not changed.
  EXPECT_THAT(told.ids(), ElementsAre(sidebar));

  const std::string d = ServerId(proto::id::THREAD, "visitD");
  ASSERT_TRUE(Visit(d, 9));
  // The request carries no type, so the 2 comes from the id. None of the visited objects is
  // stored, so a visit does not depend on having the object here.
  EXPECT_THAT(Recent(Stored<Folder>(sidebar)), ElementsAre(d + ":2:9", b + ":1:7", a + ":2:1", c + ":2:1"));
}

TEST_F(ObjectStateTest, AVisitFailsWithoutWritingWhatItCannotPlace) {
  const std::string a = ServerId(proto::id::THREAD, "visitA");
  const std::string thread = ServerId(proto::id::THREAD, "visitT");
  // No signed-in user stored.
  EXPECT_FALSE(Visit(thread, 1));

  Payload no_sidebar;
  ServerCopy(no_sidebar.add_users(), kUserId, kUserId);
  ASSERT_TRUE(Apply(no_sidebar));
  EXPECT_FALSE(Visit(thread, 1));

  Payload missing_folder;
  ServerCopy(missing_folder.add_users(), kUserId, kUserId, 2)
      ->set_sidebar_folder_id(ServerId(proto::id::FOLDER, "gone01"));
  ASSERT_TRUE(Apply(missing_folder));
  EXPECT_FALSE(Visit(thread, 1));

  const std::string sidebar = StoreSidebar({{a, proto::affinity::THREAD}}, 3);
  // The same thread is accepted once the folder exists, so the refusals above were due to the
  // missing pieces and not to the id.
  ASSERT_TRUE(Visit(thread, 1));
  const std::string before = Get(ObjectKey(sidebar));
  // A well-formed id of a type the list does not take, an id of broken form and an empty one.
  // Comparing the folder's raw bytes shows that no refusal touched it.
  for (const std::string& id : {ServerId(proto::id::MESSAGE, "messg1"), std::string("not an id"), std::string()}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(Visit(id, 1));
    EXPECT_EQ(Get(ObjectKey(sidebar)), before);
  }
}

// Two pool threads, each recording visits of threads of its own one call at
// a time: every visit is in the list once, and each thread's visits stand
// newest first.
TEST_F(ObjectStateTest, VisitsFromTwoThreadsAtOnceAllLand) {
  const std::string sidebar = StoreSidebar({});
  constexpr int kVisits = 40;
  // Two digits keep the id at the server's length: visitor 'a' with 7 gives "visa07". This holds
  // for indexes up to 99.
  const auto id_of = [](char who, int i) {
    return ServerId(proto::id::THREAD,
                    std::string("vis") + who + static_cast<char>('0' + i / 10) + static_cast<char>('0' + i % 10));
  };
  // Both visitors add to this counter, so it is atomic. The outcome is checked after the joins, on
  // the test's own thread.
  std::atomic<int> failed{0};
  const auto visitor = [&](char who) {
    for (int i = 0; i < kVisits; ++i) {
      proto::handlers::RecordObjectVisit_Request request;
      request.set_object_id(id_of(who, i));
      request.set_priority(i);
      if (!CallFromPool(proto::handlers::RECORD_OBJECT_VISIT, request)) ++failed;
    }
  };
  std::thread a(visitor, 'a');
  std::thread b(visitor, 'b');
  a.join();
  b.join();

  EXPECT_EQ(failed.load(), 0);
  const Folder stored = Stored<Folder>(sidebar);
  // How the two visitors interleave is not fixed, so the list is split by visitor and only the
  // order within each half is compared.
  std::vector<std::string> from_a, from_b;
  // The visitor's letter follows the five bytes of the id's form and "vis".
  for (const auto& item : stored.generated_sidebar().recent_items()) {
    (item.object_id().substr(0, 9) == id_of('a', 0).substr(0, 9) ? from_a : from_b).push_back(item.object_id());
  }
  std::vector<std::string> expected_a, expected_b;
  // Newest first means indexes 39 down to 0. Comparing whole vectors catches a lost visit, a
  // doubled one and a misplaced one alike, and needs the list to hold all 80 items.
  for (int i = kVisits - 1; i >= 0; --i) {
    expected_a.push_back(id_of('a', i));
    expected_b.push_back(id_of('b', i));
  }
  EXPECT_EQ(from_a, expected_a);
  EXPECT_EQ(from_b, expected_b);
}

}  // namespace
}  // namespace syncer
