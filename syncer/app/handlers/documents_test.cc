// The editor and document handlers through Call, over a document stored as
// the server sent it: checked states, the editor's sections through the
// store's merge, the opened marker and its metric, local snapshots, the
// thread-table lookup and the user's task changes.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "handlers.pb.h"
#include "rollouts.pb.h"
#include "syncer.pb.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "testing/handlers_testing.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace syncer {
namespace {

using syncer::testing::ListedIds;
using syncer::testing::LogCapture;
using syncer::testing::ManualClock;
using syncer::testing::ServerCopy;
using syncer::testing::ServerId;
using syncer::testing::TakeMetrics;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int64_t kNow = 1700000000000000;

std::vector<int> Marks(const google::protobuf::RepeatedField<int32_t>& dirty) { return {dirty.begin(), dirty.end()}; }

ChangesData Recorded(const Changes& changes) {
  ChangesData data;
  changes.Serialize(&data, false);
  return data;
}

class DocumentsTest : public syncer::testing::HandlersFixture {
 protected:
  const std::string thread_id_ = ServerId(proto::id::THREAD, "thrd01");
  const std::string document_id_ = ServerId(proto::id::DOCUMENT, "docu01");
  const std::string section_id_ = ServerId(proto::id::SECTION, "sect01");

  // A document thread with one section at position "a", as the server sent
  // it; `fill` may change the section.
  void StoreDocument(const std::function<void(Section*)>& fill = nullptr) {
    Payload payload;
    ServerCopy(payload.add_threads(), thread_id_, thread_id_)->set_document_id(document_id_);
    ServerCopy(payload.add_documents(), document_id_, thread_id_)->set_thread_id(thread_id_);
    Section* section = ServerCopy(payload.add_sections(), section_id_, thread_id_);
    section->set_thread_id(thread_id_);
    section->set_document_id(document_id_);
    section->set_position("a");
    section->set_position_path("a");
    if (fill) fill(section);
    ASSERT_TRUE(Apply(payload));
  }

  bool Toggle(const std::string& id, std::optional<bool> checked, Changes* changes = nullptr) {
    proto::handlers::ToggleSectionCheckedState_Request request;
    request.set_section_id(id);
    if (checked) request.set_checked(*checked);
    proto::handlers::ToggleSectionCheckedState_Response response;
    return Call(proto::handlers::TOGGLE_SECTION_CHECKED_STATE, request, &response, changes);
  }

  std::string RecordLoad(const std::string& thread_id) {
    proto::handlers::RecordEditorLoad_Request request;
    request.set_thread_id(thread_id);
    proto::handlers::RecordEditorLoad_Response response;
    const bool ok = Call(proto::handlers::RECORD_EDITOR_LOAD, request, &response);
    const std::vector<std::string> metrics = TakeMetrics(handlers_->metrics());
    if (!ok) return metrics.empty() ? "failed" : "failed with a metric";
    return metrics.size() == 1 ? metrics[0] : ::testing::PrintToString(metrics);
  }

  void SetPositionRollout(bool on) {
    proto::rollouts::RolloutState rollouts;
    rollouts.set_syncer_position_path_update(on);
    database_->preferences()->SetRolloutState(rollouts, nullptr);
  }

  ManualClock clock_{kNow};
};

TEST_F(DocumentsTest, ToggleFlipsOrSetsTheCheckedStateAndMarksTheAttributes) {
  StoreDocument();
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(Toggle(section_id_, std::nullopt, &changes));
  Section section = Stored<Section>(section_id_);
  EXPECT_TRUE(section.attributes().checked());
  EXPECT_EQ(section.updated_usec(), kNow);
  EXPECT_THAT(Marks(section.dirty()), ElementsAre(16));
  const ChangesData recorded = Recorded(changes);
  EXPECT_THAT(recorded.ids(), ElementsAre(section_id_));
  ASSERT_EQ(recorded.data().sections_size(), 1);
  EXPECT_TRUE(recorded.data().sections(0).attributes().checked());

  clock_.Advance(5);
  ASSERT_TRUE(Toggle(section_id_, std::nullopt));
  section = Stored<Section>(section_id_);
  EXPECT_FALSE(section.attributes().checked());
  EXPECT_EQ(section.updated_usec(), kNow + 5);
  EXPECT_THAT(Marks(section.dirty()), ElementsAre(16, 16));

  // An explicit state holds whatever the current one is.
  ASSERT_TRUE(Toggle(section_id_, false));
  EXPECT_FALSE(Stored<Section>(section_id_).attributes().checked());
  ASSERT_TRUE(Toggle(section_id_, true));
  ASSERT_TRUE(Toggle(section_id_, true));
  section = Stored<Section>(section_id_);
  EXPECT_TRUE(section.attributes().checked());
  EXPECT_THAT(Marks(section.dirty()), ElementsAre(16, 16, 16, 16, 16));
  EXPECT_THAT(Inconsistencies(), IsEmpty());
}

TEST_F(DocumentsTest, ToggleRefusesWhatIsNoStoredSection) {
  StoreDocument();
  struct Case {
    std::string id;
    bool logged;
  };
  const Case cases[] = {
      {ServerId(proto::id::SECTION, "absent"), false},  // a section id, not stored
      {thread_id_, true},                               // another type
      {"s:" + section_id_ + ";" + section_id_, true},   // a cell
      {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Changes changes(Changes::LOCAL);
    LogCapture capture;
    EXPECT_FALSE(Toggle(c.id, true, &changes));
    EXPECT_EQ(capture.Contains("TOGGLE_SECTION_CHECKED_STATE refused: '" + c.id + "' is no SECTION id"), c.logged);
    EXPECT_THAT(Recorded(changes).ids(), IsEmpty());
  }
  EXPECT_FALSE(Stored<Section>(section_id_).has_attributes());
}

// The editor's sections go through the store's merge: a stored section takes
// the edit and its marks, a new one is made in the document, and the rollout
// decides whether edited sections get position paths from the document's
// section list.
TEST_F(DocumentsTest, UpdateFromEditorMergesThroughTheStore) {
  for (bool rollout : {false, true}) {
    SCOPED_TRACE(rollout);
    const std::string new_section = std::string("temp:C:") + (rollout ? "abcnew1" : "abcnew0");
    StoreDocument();
    SetPositionRollout(rollout);
    proto::handlers::UpdateFromEditor_Request request;
    request.set_thread_id(thread_id_);
    request.set_document_id(document_id_);
    Section* edited = request.mutable_document_data()->add_sections();
    edited->set_id(section_id_);
    edited->set_sequence(1);
    edited->set_position("a");
    edited->set_type(proto::section::Section::TABLE_ROW_TYPE);
    Section* added = request.mutable_document_data()->add_sections();
    added->set_id(new_section);
    added->set_position("b");
    Changes changes(Changes::LOCAL);
    proto::handlers::UpdateFromEditor_Response response;
    ASSERT_TRUE(Call(proto::handlers::UPDATE_FROM_EDITOR, request, &response, &changes));

    const Section stored = Stored<Section>(section_id_);
    EXPECT_EQ(stored.type(), proto::section::Section::TABLE_ROW_TYPE);
    EXPECT_FALSE(stored.dirty().empty());
    const Section made = Stored<Section>(new_section);
    EXPECT_EQ(made.thread_id(), thread_id_);
    EXPECT_EQ(made.document_id(), document_id_);
    EXPECT_EQ(made.position_path(), rollout ? "b" : "");
    EXPECT_THAT(ListedIds(database_.get(), "Section/" + document_id_), ::testing::Contains(new_section));
    const ChangesData recorded = Recorded(changes);
    EXPECT_THAT(recorded.ids(), ::testing::UnorderedElementsAre(section_id_, new_section));
    EXPECT_THAT(Inconsistencies(), IsEmpty());
  }
}

TEST_F(DocumentsTest, UpdateFromEditorRefusesIdsOfTheWrongForm) {
  StoreDocument();
  struct Case {
    std::string thread_id;
    std::string document_id;
    std::string logged;
  };
  const Case cases[] = {
      {document_id_, document_id_, "UPDATE_FROM_EDITOR refused: '" + document_id_ + "' is no THREAD id"},
      {thread_id_, thread_id_, "UPDATE_FROM_EDITOR refused: '" + thread_id_ + "' is no DOCUMENT id"},
      {thread_id_, "abcAB/x#", "UPDATE_FROM_EDITOR refused: 'abcAB/x#' is no DOCUMENT id"},
  };
  for (const Case& c : cases) {
    proto::handlers::UpdateFromEditor_Request request;
    request.set_thread_id(c.thread_id);
    request.set_document_id(c.document_id);
    Section* added = request.mutable_document_data()->add_sections();
    added->set_id("temp:C:abcnew9");
    added->set_position("b");
    LogCapture capture;
    proto::handlers::UpdateFromEditor_Response response;
    EXPECT_FALSE(Call(proto::handlers::UPDATE_FROM_EDITOR, request, &response));
    EXPECT_TRUE(capture.Contains(c.logged)) << ::testing::PrintToString(capture.messages());
  }
  EXPECT_FALSE(Exists(ObjectKey("temp:C:abcnew9")));
}

TEST_F(DocumentsTest, RecordEditorLoadMarksTheFirstOpenAndNamesAvailability) {
  EXPECT_EQ(RecordLoad(thread_id_), "first_open_unavailable");
  EXPECT_TRUE(Exists(OpenedRootKey(thread_id_)));
  EXPECT_EQ(RecordLoad(thread_id_), "non_first_open_unavailable");
  ASSERT_TRUE(database_->MarkRootIdSafeToOpen(thread_id_));
  EXPECT_EQ(RecordLoad(thread_id_), "non_first_open_available");
  const std::string other = ServerId(proto::id::THREAD, "other1");
  ASSERT_TRUE(database_->MarkRootIdSafeToOpen(other));
  EXPECT_EQ(RecordLoad(other), "first_open_available");

  // Temporary and other ids: the line, no metric, no marker.
  for (const std::string& id : {std::string("temp:A") + std::string(31, 'a'), document_id_, std::string("x")}) {
    SCOPED_TRACE(id);
    LogCapture capture;
    EXPECT_EQ(RecordLoad(id), "failed");
    EXPECT_THAT(capture.messages(), ElementsAre("Bad thread: " + id));
    EXPECT_FALSE(Exists(OpenedRootKey(id)));
  }
}

TEST_F(DocumentsTest, SnapshotsAreKeptPerDocumentOldestFirst) {
  const std::string other_document = ServerId(proto::id::DOCUMENT, "docu02");
  for (const auto& [document, dom] : std::vector<std::pair<std::string, std::string>>{
           {document_id_, "<p>one</p>"}, {other_document, "<p>other</p>"}, {document_id_, "<p>two</p>"}}) {
    proto::handlers::SaveLocalDocumentSnapshot_Request request;
    request.set_document_id(document);
    request.mutable_document_data()->add_sections()->set_id(section_id_);
    request.set_snapshot_ms(42);
    request.set_dom(dom);
    proto::handlers::SaveLocalDocumentSnapshot_Response response;
    ASSERT_TRUE(Call(proto::handlers::SAVE_LOCAL_DOCUMENT_SNAPSHOT, request, &response));
    clock_.Advance(1000);
  }

  proto::handlers::GetLocalDocumentSnapshots_Request request;
  request.set_document_id(document_id_);
  proto::handlers::GetLocalDocumentSnapshots_Response response;
  ASSERT_TRUE(Call(proto::handlers::GET_LOCAL_DOCUMENT_SNAPSHOTS, request, &response));
  ASSERT_EQ(response.snapshots().snapshots_size(), 2);
  EXPECT_EQ(response.snapshots().snapshots(0).dom(), "<p>one</p>");
  EXPECT_EQ(response.snapshots().snapshots(0).snapshot_time_usec(), kNow);
  EXPECT_EQ(response.snapshots().snapshots(0).document_data().sections(0).id(), section_id_);
  EXPECT_EQ(response.snapshots().snapshots(1).dom(), "<p>two</p>");
  EXPECT_EQ(response.snapshots().snapshots(1).snapshot_time_usec(), kNow + 2000);
  // The duration the page measured goes into the store's metrics only.
  bool reported = false;
  for (const auto& metric : delegate_.metrics()) {
    if (metric.name == "local_document_snapshot_save_info" && metric.arguments.count("snapshot_ms")) {
      reported |= metric.arguments.at("snapshot_ms") == "42";
    }
  }
  EXPECT_TRUE(reported);

  // None stored: an empty list, present.
  request.set_document_id(ServerId(proto::id::DOCUMENT, "nosnap"));
  response.Clear();
  ASSERT_TRUE(Call(proto::handlers::GET_LOCAL_DOCUMENT_SNAPSHOTS, request, &response));
  EXPECT_TRUE(response.has_snapshots());
  EXPECT_EQ(response.snapshots().snapshots_size(), 0);
}

// The document id is the start of every key read and written: an id that
// could reach another document's keys is refused.
TEST_F(DocumentsTest, SnapshotsRefuseADocumentIdOfAnotherForm) {
  for (const std::string& id : {std::string(""), thread_id_, document_id_ + "/", std::string("abcAB/docu0")}) {
    SCOPED_TRACE(id);
    LogCapture capture;
    proto::handlers::SaveLocalDocumentSnapshot_Request save;
    save.set_document_id(id);
    save.set_dom("x");
    proto::handlers::SaveLocalDocumentSnapshot_Response saved;
    EXPECT_FALSE(Call(proto::handlers::SAVE_LOCAL_DOCUMENT_SNAPSHOT, save, &saved));
    proto::handlers::GetLocalDocumentSnapshots_Request get;
    get.set_document_id(id);
    proto::handlers::GetLocalDocumentSnapshots_Response got;
    EXPECT_FALSE(Call(proto::handlers::GET_LOCAL_DOCUMENT_SNAPSHOTS, get, &got));
    EXPECT_TRUE(capture.Contains("SAVE_LOCAL_DOCUMENT_SNAPSHOT refused: '" + id + "' is no DOCUMENT id"));
    EXPECT_TRUE(capture.Contains("GET_LOCAL_DOCUMENT_SNAPSHOTS refused: '" + id + "' is no DOCUMENT id"));
  }
  EXPECT_THAT(Keys("local-document-snapshots/"), IsEmpty());
}

TEST_F(DocumentsTest, ThreadsWithTablesKeepTheRequestOrder) {
  const std::string live = ServerId(proto::id::THREAD, "table1");
  const std::string deleted = ServerId(proto::id::THREAD, "table2");
  const std::string plain = ServerId(proto::id::THREAD, "plain1");
  Payload payload;
  int n = 0;
  for (const auto& [thread, tables] :
       std::vector<std::pair<std::string, std::vector<bool>>>{{live, {true, false}}, {deleted, {true}}, {plain, {}}}) {
    Document* document =
        ServerCopy(payload.add_documents(), ServerId(proto::id::DOCUMENT, "tdoc0" + std::to_string(n++)), thread);
    document->set_thread_id(thread);
    for (bool gone : tables) document->mutable_table_metadatas()->add_metadatas()->set_deleted(gone);
  }
  ASSERT_TRUE(Apply(payload));

  proto::handlers::GetThreadIdsWithTablesFromList_Request request;
  for (const std::string& id : {plain, live, deleted, ServerId(proto::id::THREAD, "nodoc1"), live}) {
    request.add_thread_ids(id);
  }
  proto::handlers::GetThreadIdsWithTablesFromList_Response response;
  ASSERT_TRUE(Call(proto::handlers::GET_THREAD_IDS_WITH_TABLES_FROM_LIST, request, &response));
  EXPECT_THAT(response.thread_ids(), ElementsAre(live, live));
}

TEST_F(DocumentsTest, UpdateTasksChangesOnlyWhatIsSentAndMarksOnce) {
  Payload payload;
  User* user = ServerCopy(payload.add_users(), kUserId, kUserId);
  User_TaskChange* task = user->add_task_changes();
  task->set_task_id("t1");
  task->set_pinned(true);
  task->set_hidden(true);
  ASSERT_TRUE(Apply(payload));

  proto::handlers::UpdateTasks_Request request;
  proto::handlers::UpdateTasks_Request_TaskChange* change = request.add_task_changes();
  change->set_task_id("t1");
  change->set_pinned(false);
  change = request.add_task_changes();
  change->set_task_id("t2");
  change->set_hidden(true);
  Changes changes(Changes::LOCAL);
  proto::handlers::UpdateTasks_Response response;
  ASSERT_TRUE(Call(proto::handlers::UPDATE_TASKS, request, &response, &changes));

  const User stored = Stored<User>(kUserId);
  ASSERT_EQ(stored.task_changes_size(), 2);
  EXPECT_EQ(stored.task_changes(0).task_id(), "t1");
  EXPECT_FALSE(stored.task_changes(0).pinned());
  EXPECT_TRUE(stored.task_changes(0).hidden());
  EXPECT_EQ(stored.task_changes(1).task_id(), "t2");
  EXPECT_FALSE(stored.task_changes(1).has_pinned());
  EXPECT_TRUE(stored.task_changes(1).hidden());
  EXPECT_THAT(Marks(stored.dirty()), ElementsAre(89));
  EXPECT_THAT(Recorded(changes).ids(), ElementsAre(kUserId));
}

TEST_F(DocumentsTest, UpdateTasksWithoutTheUserWritesNothing) {
  proto::handlers::UpdateTasks_Request request;
  request.add_task_changes()->set_task_id("t1");
  Changes changes(Changes::LOCAL);
  proto::handlers::UpdateTasks_Response response;
  EXPECT_FALSE(Call(proto::handlers::UPDATE_TASKS, request, &response, &changes));
  EXPECT_THAT(Recorded(changes).ids(), IsEmpty());
  EXPECT_THAT(Keys("object/"), IsEmpty());
}

}  // namespace
}  // namespace syncer
