#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "autocomplete.pb.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/chunks.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/storage.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/payload_fixture.h"

namespace syncer {
namespace {

using syncer::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int kTitle = 6;
constexpr int kCannedDoc = 43;

class SavePayloadsTest : public syncer::testing::PayloadFixture {
 protected:
  // Applies a reply to an upload that carried `sent`.
  bool Reply(const Payload& sent, const Payload& response, Changes* changes) {
    return storage_.SavePayloads(sent, response, changes);
  }
  static Thread Local(const std::string& id, int64_t sequence, std::vector<int> dirty, std::vector<int> pending) {
    Thread thread = MakeThread(id, sequence, "local title");
    thread.set_canned_doc("local doc");
    for (int field : dirty) thread.add_dirty(field);
    for (int field : pending) thread.add_pending(field);
    return thread;
  }
  // Stores the row's chunk of the thread with `cells`, each under its column.
  void StoreChunk(const std::string& thread_id, const std::string& document_id, const std::string& row_id,
                  const std::vector<Section>& cells) {
    CellChunk chunk;
    chunk.set_thread_id(thread_id);
    if (!document_id.empty()) chunk.set_document_id(document_id);
    CellChunk_Row* row = chunk.add_rows();
    row->set_row_id(row_id);
    for (const Section& section : cells) {
      CellChunk_Cell* cell = row->add_cells();
      cell->set_col_id(CellColumnId(section));
      *cell->mutable_cell_section() = section;
    }
    leveldb::WriteBatch batch;
    WriteCellChunk(thread_id, row_id, chunk, &batch, nullptr);
    CommitBatch(&batch);
  }
  static Thread Answer(const std::string& id, int64_t sequence) {
    Thread thread = MakeThread(id, sequence, "server title");
    thread.set_canned_doc("server doc");
    return thread;
  }
};

// What an answered object becomes: the fields edited since the claim (the
// dirty list) keep their local values, the rest is the server's, and an
// answer that is not newer than the local copy does not overwrite it.
TEST_F(SavePayloadsTest, AnAnsweredObjectIsMergedWithTheLocalCopy) {
  struct Case {
    const char* name;
    int64_t local_sequence;
    int64_t local_overlay;
    std::vector<int> dirty;
    std::vector<int> pending;
    int64_t answer_sequence;
    int64_t answer_overlay;
    uint64_t answer_modality;
    // Expected:
    bool written;
    const char* title;
    const char* canned_doc;
    std::vector<int> dirty_after;
    std::vector<int> pending_after;
    int64_t sequence_after;
    bool older_metric;
  };
  const Case cases[] = {
      {"pending, newer answer", 5, 0, {}, {kTitle}, 6, 0, 1, true, "server title", "server doc", {}, {}, 6, false},
      {"edited since the claim, newer answer",
       5,
       0,
       {kTitle},
       {kCannedDoc},
       6,
       0,
       1,
       true,
       "local title",
       "server doc",
       {kTitle},
       {},
       6,
       false},
      {"pending, same version", 5, 2, {}, {kTitle}, 5, 2, 1, true, "server title", "server doc", {}, {}, 5, false},
      {"pending, other modality", 5, 2, {}, {kTitle}, 5, 2, 7, true, "server title", "server doc", {}, {}, 5, false},
      {"clean, same version", 5, 0, {}, {}, 5, 0, 1, false, "local title", "local doc", {}, {}, 5, false},
      {"edited, older answer", 7, 0, {kTitle}, {}, 6, 0, 1, false, "local title", "local doc", {kTitle}, {}, 7, false},
      // An answer older than the local copy says nothing about what was
      // sent: the local copy stays and its pending fields go out again.
      {"pending, older answer",
       7,
       0,
       {kCannedDoc},
       {kTitle},
       6,
       0,
       1,
       true,
       "local title",
       "local doc",
       {kTitle, kCannedDoc},
       {},
       7,
       true},
      {"pending, older overlay", 5, 3, {}, {kTitle}, 5, 2, 1, true, "local title", "local doc", {kTitle}, {}, 5, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "abcAAAmerg" + std::to_string(n++);
    Thread local = Local(id, c.local_sequence, c.dirty, c.pending);
    local.set_modality(1);
    local.set_overlay_sequence(c.local_overlay);
    ASSERT_TRUE(Write(local));
    Payload sent;
    *sent.add_threads() = local;
    Payload response;
    Thread* answer = response.add_threads();
    *answer = Answer(id, c.answer_sequence);
    answer->set_modality(c.answer_modality);
    answer->set_overlay_sequence(c.answer_overlay);
    const size_t metrics_before = delegate_.metrics().size();
    env_.ClearLogRecords();
    Changes changes(Changes::NETWORK);
    ASSERT_TRUE(Reply(sent, response, &changes));

    const Thread now = Stored<Thread>(id);
    EXPECT_EQ(now.title(), c.title);
    EXPECT_EQ(now.canned_doc(), c.canned_doc);
    EXPECT_EQ(List(now.dirty()), c.dirty_after);
    EXPECT_EQ(List(now.pending()), c.pending_after);
    EXPECT_EQ(now.sequence(), c.sequence_after);
    EXPECT_EQ(Exists(DirtyKey(id)), !c.dirty_after.empty());
    EXPECT_EQ(ToldIds(changes), c.written ? std::vector<std::string>{id} : std::vector<std::string>{});
    EXPECT_EQ(env_.log_records().size(), c.written ? 1u : 0u);
    if (c.written && c.title == std::string("server title")) EXPECT_EQ(now.source(), Source::SAVE_PAYLOADS);
    const std::vector<syncer::testing::FakeNetworkDelegate::Metric> metrics = delegate_.metrics();
    ASSERT_EQ(metrics.size() - metrics_before, c.older_metric ? 1u : 0u);
    if (c.older_metric) {
      EXPECT_EQ(metrics.back().name, "save_payloads_older_sequence_number_error");
      EXPECT_EQ(metrics.back().arguments.at("object_id"), id);
      EXPECT_EQ(metrics.back().arguments.at("local_seq"), std::to_string(c.local_sequence));
      EXPECT_EQ(metrics.back().arguments.at("response_seq"), std::to_string(c.answer_sequence));
    }
  }
}

// A reply that comes after a later claim confirms only what its own upload
// carried: the fields the later claim carries keep their local values and go
// out again, whichever reply comes first.
TEST_F(SavePayloadsTest, ALateReplyConfirmsOnlyWhatItsUploadCarried) {
  const std::string id = "abcAAAlate1";
  auto claim = [&](Payload* sent) {
    std::string client_id;
    int64_t sequence = 0;
    Changes changes(Changes::LOCAL);
    ASSERT_TRUE(storage_.ClaimDirtyObjects(sent, &client_id, &sequence, &changes));
  };
  auto edit = [&](int field, const std::string& value) {
    Thread thread = Stored<Thread>(id);
    if (field == kTitle) thread.set_title(value);
    if (field == kCannedDoc) thread.set_canned_doc(value);
    thread.add_dirty(field);
    Changes changes(Changes::LOCAL);
    ASSERT_TRUE(storage_.SaveObject(&thread, &changes));
  };
  ASSERT_TRUE(Write(Local(id, 5, {}, {})));
  edit(kTitle, "first title");
  Payload first;
  claim(&first);
  edit(kTitle, "second title");
  edit(kCannedDoc, "second doc");
  Payload second;
  claim(&second);
  ASSERT_THAT(List(Stored<Thread>(id).pending()), ElementsAre(kTitle, kCannedDoc));

  Payload first_reply;
  Thread* answer = first_reply.add_threads();
  *answer = Answer(id, 6);
  answer->set_title("first title");
  Changes changes(Changes::NETWORK);
  ASSERT_TRUE(Reply(first, first_reply, &changes));
  Thread now = Stored<Thread>(id);
  EXPECT_EQ(now.title(), "second title");
  EXPECT_EQ(now.canned_doc(), "second doc");
  EXPECT_EQ(now.sequence(), 6);
  EXPECT_THAT(List(now.dirty()), ElementsAre(kTitle, kCannedDoc));
  EXPECT_THAT(List(now.pending()), IsEmpty());

  Payload second_reply;
  answer = second_reply.add_threads();
  *answer = Answer(id, 7);
  answer->set_title("second title");
  answer->set_canned_doc("second doc");
  ASSERT_TRUE(Reply(second, second_reply, &changes));
  now = Stored<Thread>(id);
  EXPECT_EQ(now.title(), "second title");
  EXPECT_EQ(now.sequence(), 7);
}

// A message's text edit is marked with the number of its edit history, and
// the mark stands for the text and the mentions: an edit made after a claim,
// answered or not yet claimed again, keeps its text and mentions through the
// answer to the earlier edit and stays marked for the next upload.
TEST_F(SavePayloadsTest, AMessageEditedAgainKeepsItsTextThroughTheAnswerToTheEarlierEdit) {
  constexpr int kEdited = Message::kEditMessageBundleFieldNumber;
  struct Case {
    const char* name;
    const char* id;
    bool claimed_again;
  };
  const Case cases[] = {
      {"edited while the first upload is out", "abcADAmsg01", false},
      {"edited and claimed again before the first answer", "abcADAmsg02", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.id;
    const auto claim = [&](Payload* sent) {
      std::string client_id;
      int64_t sequence = 0;
      Changes changes(Changes::LOCAL);
      ASSERT_TRUE(storage_.ClaimDirtyObjects(sent, &client_id, &sequence, &changes));
    };
    const auto edit = [&](const std::string& text, const std::string& mentioned) {
      Message message = Stored<Message>(id);
      message.set_text(text);
      message.mutable_mentions()->clear_user_ids();
      message.mutable_mentions()->add_user_ids(mentioned);
      message.add_dirty(kEdited);
      Changes changes(Changes::LOCAL);
      ASSERT_TRUE(storage_.SaveObject(&message, &changes));
    };
    Message seeded;
    seeded.set_id(id);
    seeded.set_sequence(5);
    seeded.set_root_id("abcAAAthr01");
    seeded.set_thread_id("abcAAAthr01");
    seeded.set_text("seeded");
    ASSERT_TRUE(Write(seeded));
    edit("first", "abcAEAusr01");
    Payload first;
    claim(&first);
    edit("second", "abcAEAusr02");
    Payload second;
    if (c.claimed_again) claim(&second);

    // The server took the first edit and filed the seeded text.
    Payload reply;
    Message* answer = reply.add_messages();
    *answer = seeded;
    answer->set_sequence(6);
    answer->set_text("first");
    answer->mutable_mentions()->add_user_ids("abcAEAusr01");
    answer->mutable_edit_message_bundle()->add_edits()->set_prev_text("seeded");
    Changes changes(Changes::NETWORK);
    ASSERT_TRUE(Reply(first, reply, &changes));
    const Message now = Stored<Message>(id);
    EXPECT_EQ(now.text(), "second");
    EXPECT_THAT(now.mentions().user_ids(), ElementsAre("abcAEAusr02"));
    EXPECT_EQ(now.sequence(), 6);
    EXPECT_THAT(List(now.dirty()), ElementsAre(kEdited));
    EXPECT_THAT(List(now.pending()), IsEmpty());
  }
}

// A local copy that is edited and pending keeps its local sequence; a dirty
// number that names no field of the class is passed over with an error and
// stays in the list.
TEST_F(SavePayloadsTest, TheLocalSequenceAndUnknownDirtyNumbersSurviveTheMerge) {
  const std::string thread_id = "abcAAAthrd1";
  Section local = MakeSection("abcACAsect1", thread_id, 3);
  local.set_local_sequence(42);
  local.set_alt_rtml("local text");
  local.add_dirty(14);
  local.add_dirty(999);
  local.add_pending(12);
  ASSERT_TRUE(Write(local));
  Payload sent;
  *sent.add_sections() = local;
  Payload response;
  Section* answer = response.add_sections();
  *answer = MakeSection("abcACAsect1", thread_id, 4);
  answer->set_alt_rtml("server text");
  answer->set_position("server position");
  LogCapture log;
  Changes changes(Changes::NETWORK);
  ASSERT_TRUE(Reply(sent, response, &changes));

  const Section now = Stored<Section>("abcACAsect1");
  EXPECT_EQ(now.local_sequence(), 42);
  EXPECT_EQ(now.alt_rtml(), "local text");
  EXPECT_EQ(now.position(), "server position");
  EXPECT_EQ(now.sequence(), 4);
  EXPECT_THAT(List(now.dirty()), ElementsAre(14, 999));
  EXPECT_THAT(List(now.pending()), IsEmpty());
  EXPECT_EQ(now.source(), Source::SAVE_PAYLOADS);
  EXPECT_TRUE(log.Contains("Dirty field 999 of abcACAsect1 names no field"));
}

// An object that was sent and not answered keeps every edit: its pending
// fields go back to its dirty list and the next claim sends them again. One
// made here keeps its temporary id and is not deleted.
TEST_F(SavePayloadsTest, AnUnansweredObjectKeepsItsEditsAndIsSentAgain) {
  struct Case {
    const char* name;
    std::string id;
    std::vector<int> dirty;
    std::vector<int> pending;
    std::vector<int> dirty_after;
  };
  const Case cases[] = {
      {"server id, pending", "abcAAAunan1", {}, {kTitle}, {kTitle}},
      {"server id, edited since the claim", "abcAAAunan2", {kCannedDoc}, {kTitle}, {kTitle, kCannedDoc}},
      {"temporary id, pending", "temp:A0123456789abcdef0123456789abcd3", {}, {kTitle}, {kTitle}},
  };
  Payload sent;
  for (const Case& c : cases) {
    Thread local = Local(c.id, ID::IsTempId(c.id) ? 0 : 5, c.dirty, c.pending);
    if (ID::IsTempId(c.id)) local.clear_root_id();
    ASSERT_TRUE(Write(local));
    *sent.add_threads() = local;
  }
  LogCapture log;
  Changes changes(Changes::NETWORK);
  ASSERT_TRUE(Reply(sent, Payload(), &changes));

  Payload claimed;
  std::string client_id;
  int64_t sequence = 0;
  Changes claim(Changes::LOCAL);
  ASSERT_TRUE(storage_.ClaimDirtyObjects(&claimed, &client_id, &sequence, &claim));
  ASSERT_EQ(claimed.threads_size(), 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Thread now;
    ASSERT_TRUE(storage_.Read(c.id, &now, false));
    EXPECT_FALSE(now.deleted());
    EXPECT_EQ(now.title(), "local title");
    EXPECT_TRUE(log.Contains("Save payloads did not send back a response for " + c.id));
    // The next upload carries the fields again.
    bool found = false;
    for (const Thread& again : claimed.threads()) {
      if (again.id() != c.id) continue;
      found = true;
      EXPECT_EQ(List(again.dirty()), c.dirty_after);
      EXPECT_EQ(again.title(), "local title");
    }
    EXPECT_TRUE(found);
  }
  EXPECT_THAT(ToldIds(changes), ElementsAre("abcAAAunan1", "abcAAAunan2", cases[2].id));
}

// An object made here comes back under its server id: the copy under the
// temporary id moves there, merged, with its lists, its unsaved children's
// references and its search entry, and the page learns the pair.
TEST_F(SavePayloadsTest, AnObjectMadeHereMovesToItsServerId) {
  const std::string temp_id = ID::NewTempId(proto::id::WORKGROUP);
  const std::string temp_member_id = ID::NewTempId(proto::id::WORKGROUP_MEMBER);
  const std::string server_id = "abcARwgrp01";
  Workgroup local;
  local.set_id(temp_id);
  local.set_name("Rocket Team");
  local.set_affinity(1.0);
  local.set_member_level(proto::teams::WorkgroupMemberEnum::CREATOR);
  local.add_pending(6);
  WorkgroupMember member;
  member.set_id(temp_member_id);
  member.set_workgroup_id(temp_id);
  member.set_root_id(temp_id);
  member.set_user_id(kUserId);
  member.add_dirty(6);
  {
    Changes changes(Changes::LOCAL);
    ASSERT_TRUE(Write({&local, &member}, &changes));
  }
  Payload sent;
  *sent.add_workgroups() = local;
  // Edited again after the claim: the new affinity is dirty.
  local.set_affinity(2.0);
  local.add_dirty(15);
  ASSERT_TRUE(Write(local));

  Payload response;
  Workgroup* answer = response.add_workgroups();
  answer->set_id(server_id);
  answer->set_temp_id(temp_id);
  answer->set_sequence(1);
  answer->set_part_checksum(1);
  answer->set_name("Rocket Team");
  answer->set_affinity(1.0);
  answer->set_member_level(proto::teams::WorkgroupMemberEnum::CREATOR);
  Changes changes(Changes::NETWORK);
  ASSERT_TRUE(Reply(sent, response, &changes));

  EXPECT_FALSE(Exists(ObjectKey(temp_id)));
  EXPECT_FALSE(Exists(DirtyKey(temp_id)));
  EXPECT_EQ(Get(TempIdKey(temp_id)), server_id);
  const Workgroup now = Stored<Workgroup>(server_id);
  EXPECT_EQ(now.sequence(), 1);
  EXPECT_DOUBLE_EQ(now.affinity(), 2.0);
  EXPECT_THAT(List(now.dirty()), ElementsAre(15));
  EXPECT_THAT(List(now.pending()), IsEmpty());
  EXPECT_TRUE(Exists(DirtyKey(server_id)));
  EXPECT_TRUE(Exists(SafeRootKey(server_id)));
  // The unsaved member now names the server id.
  EXPECT_EQ(Stored<WorkgroupMember>(temp_member_id).workgroup_id(), server_id);
  EXPECT_THAT(Keys(IndexListPrefix("WorkgroupMember/" + temp_id)), IsEmpty());
  EXPECT_THAT(Keys(IndexListPrefix("WorkgroupMember/" + server_id)), ::testing::SizeIs(1));
  EXPECT_THAT(Find("rocket", proto::autocomplete::WORKGROUP), ElementsAre(server_id));

  const ChangesData told = Told(changes);
  ASSERT_EQ(told.temp_ids_size(), 1);
  EXPECT_EQ(told.temp_ids(0).temp_id(), temp_id);
  EXPECT_EQ(told.temp_ids(0).real_id(), server_id);
  ASSERT_EQ(told.index_temp_ids_size(), 1);
  EXPECT_EQ(told.index_temp_ids(0).real_id(), "WorkgroupMember/" + server_id);
}

// A thread made here takes its row chunks to its server id; the moves are
// bookkeeping the page does not hear of.
TEST_F(SavePayloadsTest, AThreadMadeHereTakesItsRowChunksToItsServerId) {
  const std::string temp_id = ID::NewTempId(proto::id::THREAD);
  const std::string server_id = "abcAAAthrd1";
  Thread local;
  local.set_id(temp_id);
  local.set_title("sheet");
  local.add_pending(kTitle);
  ASSERT_TRUE(Write(local));
  Section cell = MakeCell("abcACArow01", "abcACAcol01", 1, "text");
  cell.add_dirty(14);
  StoreChunk(temp_id, "temp:B0123456789abcdef0123456789abcde", "abcACArow01", {cell});

  Payload sent;
  *sent.add_threads() = local;
  Payload response;
  Thread* answer = response.add_threads();
  *answer = MakeThread(server_id, 1, "sheet");
  answer->set_temp_id(temp_id);
  answer->set_document_id("abcABAdocmt");
  Changes changes(Changes::NETWORK);
  ASSERT_TRUE(Reply(sent, response, &changes));

  EXPECT_FALSE(Exists(ChunkKey(temp_id, "abcACArow01")));
  EXPECT_FALSE(Exists(DirtyChunkKey(temp_id, "abcACArow01")));
  const CellChunk moved = StoredChunk(server_id, "abcACArow01");
  EXPECT_EQ(moved.thread_id(), server_id);
  EXPECT_EQ(moved.document_id(), "abcABAdocmt");
  EXPECT_THAT(List(CellOf(moved, "abcACAcol01").dirty()), ElementsAre(14));
  EXPECT_TRUE(Exists(DirtyChunkKey(server_id, "abcACArow01")));
  EXPECT_THAT(ToldRows(changes), IsEmpty());
}

// The chunks go in the commit that moves the thread: a reply cut off right
// after it (as a process killed there leaves it) has them under the server
// id, where the readers of the thread look.
TEST_F(SavePayloadsTest, AReplyCutOffAfterTheThreadsMoveLeavesItsChunksWithIt) {
  const std::string temp_id = ID::NewTempId(proto::id::THREAD);
  const std::string server_id = "abcAAAthrd2";
  Thread local;
  local.set_id(temp_id);
  local.set_title("sheet");
  local.add_pending(kTitle);
  ASSERT_TRUE(Write(local));
  // Sent and not answered: its revert is a later commit of the same reply.
  const Thread unanswered = Local("abcAAAother", 5, {}, {kTitle});
  ASSERT_TRUE(Write(unanswered));
  Section cell = MakeCell("abcACArow02", "abcACAcol02", 1, "text");
  cell.add_dirty(14);
  StoreChunk(temp_id, "", "abcACArow02", {cell});

  Payload sent;
  *sent.add_threads() = local;
  *sent.add_threads() = unanswered;
  Payload response;
  Thread* answer = response.add_threads();
  *answer = MakeThread(server_id, 1, "sheet");
  answer->set_temp_id(temp_id);
  Changes changes(Changes::NETWORK);
  env_.FailLogWritesAfter(1);
  EXPECT_FALSE(Reply(sent, response, &changes));
  env_.set_fail_log_writes(false);

  EXPECT_EQ(Stored<Thread>(server_id).title(), "sheet");
  EXPECT_FALSE(Exists(ChunkKey(temp_id, "abcACArow02")));
  EXPECT_FALSE(Exists(DirtyChunkKey(temp_id, "abcACArow02")));
  const CellChunk moved = StoredChunk(server_id, "abcACArow02");
  EXPECT_EQ(moved.thread_id(), server_id);
  EXPECT_THAT(List(CellOf(moved, "abcACAcol02").dirty()), ElementsAre(14));
  EXPECT_TRUE(Exists(DirtyChunkKey(server_id, "abcACArow02")));
}

class ReplyCellsTest : public SavePayloadsTest {
 protected:
  static constexpr char kThread[] = "abcAAAsheet";
  static constexpr char kDocument[] = "abcABAsheet";
  static constexpr char kRow[] = "abcACArow01";
  static constexpr char kColumn[] = "abcACAcol01";

  static Payload Cells(const std::vector<Section>& cells) {
    Payload payload;
    Payload_DocumentCellSections* entry = payload.add_document_cell_sections();
    entry->set_thread_id(kThread);
    entry->set_document_id(kDocument);
    for (const Section& cell : cells) *entry->add_cell_sections() = cell;
    return payload;
  }
};

// A row still stored under the temporary ids of its thread, row and column
// is found through the ids those objects had, merged, and stored under the
// server ids with the old keys gone.
TEST_F(ReplyCellsTest, AnAnsweredCellFindsItsRowUnderTheTemporaryIds) {
  const std::string temp_thread = ID::NewTempId(proto::id::THREAD);
  const std::string temp_row = "temp:C0123456789abcdef0123456789abcd1";
  const std::string temp_column = "temp:C0123456789abcdef0123456789abcd2";
  Thread thread = MakeThread(kThread, 1, "sheet");
  thread.set_temp_id(temp_thread);
  ASSERT_TRUE(Write(thread));
  Section row = MakeSection(kRow, kThread, 1);
  row.set_temp_id(temp_row);
  Section column = MakeSection(kColumn, kThread, 1);
  column.set_temp_id(temp_column);
  ASSERT_TRUE(Write(row));
  ASSERT_TRUE(Write(column));
  Section local = MakeCell(temp_row, temp_column, 0, "local");
  local.set_id("temp:s:" + temp_row + ";" + temp_column);
  local.add_pending(14);
  StoreChunk(temp_thread, kDocument, temp_row, {local});

  Section answer = MakeCell(kRow, kColumn, 1, "local");
  answer.set_temp_id(local.id());
  Changes changes(Changes::NETWORK);
  ASSERT_TRUE(Reply(Cells({local}), Cells({answer}), &changes));

  EXPECT_FALSE(Exists(ChunkKey(temp_thread, temp_row)));
  EXPECT_FALSE(Exists(DirtyChunkKey(temp_thread, temp_row)));
  const CellChunk chunk = StoredChunk(kThread, kRow);
  EXPECT_EQ(chunk.thread_id(), kThread);
  ASSERT_EQ(chunk.rows_size(), 1);
  EXPECT_EQ(chunk.rows(0).row_id(), kRow);
  ASSERT_EQ(chunk.rows(0).cells_size(), 1);
  EXPECT_EQ(chunk.rows(0).cells(0).col_id(), kColumn);
  const Section& merged = chunk.rows(0).cells(0).cell_section();
  EXPECT_EQ(merged.id(), answer.id());
  EXPECT_EQ(merged.sequence(), 1);
  EXPECT_THAT(List(merged.pending()), IsEmpty());
  EXPECT_EQ(merged.source(), Source::SAVE_PAYLOADS);
  EXPECT_FALSE(Exists(DirtyChunkKey(kThread, kRow)));
  EXPECT_THAT(ToldRows(changes), ElementsAre(std::string(kDocument) + "//" + kRow));
  const ChangesData told = Told(changes);
  ASSERT_EQ(told.temp_ids_size(), 1);
  EXPECT_EQ(told.temp_ids(0).temp_id(), local.id());
  EXPECT_EQ(told.temp_ids(0).real_id(), answer.id());
}

// A cell sent and not answered goes back to dirty; one no longer stored is
// not brought back; cells without parents are reported and passed over.
TEST_F(ReplyCellsTest, AnUnansweredCellKeepsItsEdits) {
  Section pending = MakeCell(kRow, kColumn, 2, "local");
  pending.add_pending(14);
  StoreChunk(kThread, kDocument, kRow, {pending});
  Section gone = MakeCell(kRow, "abcACAcol09", 2, "gone");
  gone.add_pending(14);
  Section orphan = MakeCell(kRow, kColumn, 2, "orphan");
  orphan.set_id("s:orphan");
  orphan.clear_parents();
  LogCapture log;
  Changes changes(Changes::NETWORK);
  ASSERT_TRUE(Reply(Cells({pending, gone, orphan}), Cells({orphan}), &changes));

  const CellChunk chunk = StoredChunk(kThread, kRow);
  ASSERT_EQ(chunk.rows(0).cells_size(), 1);
  const Section& now = chunk.rows(0).cells(0).cell_section();
  EXPECT_EQ(now.alt_rtml(), "local");
  EXPECT_THAT(List(now.dirty()), ElementsAre(14));
  EXPECT_THAT(List(now.pending()), IsEmpty());
  EXPECT_TRUE(Exists(DirtyChunkKey(kThread, kRow)));
  EXPECT_TRUE(log.Contains("No row_id for s:orphan"));
  EXPECT_TRUE(log.Contains("No parent ids for s:orphan"));
}

// A row of answered cells that can never be merged (the chunk stored under
// its key belongs to another row, or the answer names no thread) is dropped
// with a warning and a metric, and the cells sent for it count as not
// answered: back to dirty, to go out again. Only a failed commit fails the
// reply. The other rows are merged in every case.
TEST_F(ReplyCellsTest, ARowOfAnsweredCellsThatCannotBeMergedIsDroppedAndOnlyAFailedCommitFailsTheReply) {
  constexpr char kOtherRow[] = "abcACArow02";
  const struct {
    const char* name;
    bool foreign_chunk;
    bool answer_names_no_thread;
    bool fail_commits;
  } cases[] = {
      {"the chunk under the row's key is another row's", true, false, false},
      {"the answer names no thread", false, true, false},
      {"the row's commit fails", false, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string thread = "abcAAAshee" + std::to_string(n++);
    Section local = MakeCell(kRow, kColumn, 1, "local");
    local.add_pending(14);
    Section other = MakeCell(kOtherRow, kColumn, 1, "other");
    other.add_pending(14);
    if (c.foreign_chunk) {
      // What is stored under the first row's key names a row of its own.
      CellChunk stray;
      stray.set_thread_id(thread);
      stray.add_rows()->set_row_id("abcACArow99");
      leveldb::WriteBatch batch;
      WriteCellChunk(thread, kRow, stray, &batch, nullptr);
      CommitBatch(&batch);
    } else {
      StoreChunk(thread, kDocument, kRow, {local});
    }
    StoreChunk(thread, kDocument, kOtherRow, {other});
    Payload sent = Cells({local, other});
    sent.mutable_document_cell_sections(0)->set_thread_id(thread);
    Section answer = MakeCell(kRow, kColumn, 2, "server");
    Section other_answer = MakeCell(kOtherRow, kColumn, 2, "server");
    Payload response = Cells({other_answer});
    response.mutable_document_cell_sections(0)->set_thread_id(thread);
    Payload_DocumentCellSections* entry = response.add_document_cell_sections();
    entry->set_thread_id(c.answer_names_no_thread ? "" : thread);
    entry->set_document_id(kDocument);
    *entry->add_cell_sections() = answer;

    LogCapture log;
    const size_t metrics_before = delegate_.metrics().size();
    std::set<std::string> not_taken;
    Changes changes(Changes::NETWORK);
    if (c.fail_commits) env_.set_fail_log_writes(true);
    EXPECT_EQ(storage_.SavePayloads(sent, response, &changes, &not_taken), !c.fail_commits);
    env_.set_fail_log_writes(false);
    EXPECT_EQ(changes.leveldb_write_error(), c.fail_commits);
    if (c.fail_commits) continue;
    EXPECT_EQ(CellOf(StoredChunk(thread, kOtherRow), kColumn).alt_rtml(), "server");
    EXPECT_TRUE(log.Contains("Dropping the server's answered cell row '" + std::string(kRow) + "'"));
    const auto metrics = delegate_.metrics();
    ASSERT_EQ(metrics.size(), metrics_before + 1);
    EXPECT_EQ(metrics.back().name, "server_payload_part_dropped");
    EXPECT_EQ(metrics.back().arguments.at("id"), kRow);
    if (c.foreign_chunk) {
      EXPECT_EQ(StoredChunk(thread, kRow).rows(0).row_id(), "abcACArow99");
    } else {
      // The local cell keeps its edit, dirty again, and goes out again.
      const Section now = CellOf(StoredChunk(thread, kRow), kColumn);
      EXPECT_EQ(now.alt_rtml(), "local");
      EXPECT_THAT(List(now.dirty()), ElementsAre(14));
      EXPECT_THAT(List(now.pending()), IsEmpty());
      EXPECT_TRUE(not_taken.count(local.id()));
    }
  }
}

// A server that answers a row of cells the same unmergeable way every time
// would have its cells sent again for ever. The row goes out again a few
// times; then it is given up: dropped with a warning and the metric as
// before, its cells' claim cleared rather than sent again, so that nothing
// of it is left to upload. A later edit of the cell goes out as any does.
TEST_F(ReplyCellsTest, ARowThatFailsToMergeAgainAndAgainIsGivenUp) {
  const Section local = MakeCell(kRow, kColumn, 1, "local");
  // What each upload carries: the cell as its claim made it.
  Section claimed = local;
  claimed.add_pending(14);
  const Payload sent = Cells({claimed});
  Payload response = Cells({MakeCell(kRow, kColumn, 2, "server")});
  response.mutable_document_cell_sections(0)->clear_thread_id();
  const std::string given_up = "given up after 3 answers";
  for (int answer = 1; answer <= 3; ++answer) {
    SCOPED_TRACE(answer);
    // Claimed again for the upload this answers; before the last answer,
    // the cell was edited again since the claim.
    Section stored = claimed;
    if (answer == 3) stored.add_dirty(Section::kPositionFieldNumber);
    StoreChunk(kThread, kDocument, kRow, {stored});
    LogCapture log;
    const size_t metrics_before = delegate_.metrics().size();
    std::set<std::string> not_taken;
    Changes changes(Changes::NETWORK);
    EXPECT_TRUE(storage_.SavePayloads(sent, response, &changes, &not_taken));
    EXPECT_TRUE(log.Contains("Dropping the server's answered cell row '" + std::string(kRow) + "'"));
    ASSERT_EQ(delegate_.metrics().size(), metrics_before + 1);
    EXPECT_EQ(delegate_.metrics().back().name, "server_payload_part_dropped");
    const Section now = CellOf(StoredChunk(kThread, kRow), kColumn);
    EXPECT_EQ(now.alt_rtml(), "local");
    EXPECT_THAT(List(now.pending()), IsEmpty());
    if (answer < 3) {
      EXPECT_FALSE(log.Contains(given_up));
      EXPECT_THAT(List(now.dirty()), ElementsAre(14));
      EXPECT_TRUE(not_taken.count(local.id()));
    } else {
      // The claim is cleared; the later edit is still to go out.
      EXPECT_TRUE(log.Contains(given_up));
      EXPECT_THAT(List(now.dirty()), ElementsAre(Section::kPositionFieldNumber));
      EXPECT_THAT(not_taken, IsEmpty());
    }
  }
  // Given up, the count starts over: the same answer to a later upload of
  // the row is sent again first.
  StoreChunk(kThread, kDocument, kRow, {claimed});
  std::set<std::string> not_taken;
  Changes changes(Changes::NETWORK);
  EXPECT_TRUE(storage_.SavePayloads(sent, response, &changes, &not_taken));
  EXPECT_TRUE(not_taken.count(local.id()));
}

TEST_F(SavePayloadsTest, AFailedCommitStopsTheReply) {
  const std::string id = "abcAAAfail1";
  const Thread local = Local(id, 5, {}, {kTitle});
  ASSERT_TRUE(Write(local));
  Payload sent;
  *sent.add_threads() = local;
  *sent.add_threads() = Local("abcAAAfail2", 5, {}, {kTitle});
  Payload response;
  *response.add_threads() = Answer(id, 6);
  Changes changes(Changes::NETWORK);
  env_.set_fail_log_writes(true);
  EXPECT_FALSE(Reply(sent, response, &changes));
  env_.set_fail_log_writes(false);
  EXPECT_TRUE(changes.leveldb_write_error());
  const Thread now = Stored<Thread>(id);
  EXPECT_EQ(now.title(), "local title");
  EXPECT_THAT(List(now.pending()), ElementsAre(kTitle));
}

// A content edit waits ten seconds after the last reply applied.
TEST_F(SavePayloadsTest, TheReplyTimesTheNextContentUpload) {
  syncer::testing::ManualClock clock(1000000000);
  ASSERT_TRUE(Reply(Payload(), Payload(), nullptr));
  clock.Advance(4000000);
  Section edit = MakeSection("abcACAsect1", "abcAAAthrd1", 1);
  edit.add_dirty(12);
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(storage_.SaveObject(&edit, &changes));
  EXPECT_THAT(delegate_.save_payloads_delays(), ElementsAre(6.0));
}

}  // namespace
}  // namespace syncer
