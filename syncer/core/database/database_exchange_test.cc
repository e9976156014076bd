/*
 * Drives a database through its exchanges with the server and checks what is left in the store, in
 * the log and in the next requests. The first suite applies server responses and upload replies,
 * often while the test environment refuses disk reads or writes, and then looks at checkpoints,
 * objects, receipts and held-apart markers. The second suite seeds the store and checks the
 * requests built from it. State carries over between the steps of a test, so table-driven tests
 * either wipe the database or use fresh ids for each case. Switches for failing reads and writes
 * are turned off again before the store is inspected, because the inspection uses the same disk.
 */
#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api.pb.h"
#include "rollouts.pb.h"
#include "syncer.pb.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "testing/database_fixture.h"
#include "testing/fake_network_delegate.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace syncer {
namespace {

using syncer::testing::LogCapture;
using syncer::testing::ManualClock;

// Builds an id whose fifth character tells the kind of object: Id('A', "thrd01") gives
// "abcAAthrd01". The tests here pair 'A' with threads, 'D' with messages, 'B' with documents and
// 'C' with rows and columns. The tails are six characters long, so the ids have one length; the
// numbered tails below rely on their counters staying under ten.
std::string Id(char letter, const std::string& tail) { return std::string("abcA") + letter + tail; }

const std::string kThread = Id('A', "thrd01");
const std::string kOtherThread = Id('A', "thrd02");
const std::string kMessage = Id('D', "mess01");

// Fills the fields a server object needs and hands the object back, so that a call can be chained
// with one more setter. The checksum follows from the sequence, 1000 plus it: a message at
// sequence 7 carries 1007, which the checksum request test expects to read back. An empty root id
// leaves the field unset, as the threads here do.
template <typename T>
T* Header(T* object, const std::string& id, int64_t sequence = 1, const std::string& root_id = "") {
  object->set_id(id);
  object->set_sequence(sequence);
  object->set_part_checksum(1000 + sequence);
  if (!root_id.empty()) object->set_root_id(root_id);
  return object;
}

// Adds short ways to send a response and to read back the roots, so that each test states just the
// response and its outcome.
class ServerResponseTest : public syncer::testing::DatabaseFixture {
 protected:
  // Callers that don't care which changes are reported pass none, and the response is then applied
  // with a throwaway set that lives for this one call.
  bool Respond(const proto::api::SyncerResponse& response, Source_Type source, Changes* changes = nullptr) {
    Changes own(Changes::NETWORK);
    return database_->ApplySyncerResponse(response, changes ? changes : &own, source);
  }
  // Gives a response with two checkpoints and no objects, so whatever moves in the store comes
  // from the checkpoints alone. Tests add objects, markers or resources to it where they need
  // them.
  static proto::api::SyncerResponse Checkpoints(int64_t min_updated, int64_t update_checkpoint) {
    proto::api::SyncerResponse response;
    response.mutable_payloads()->set_min_updated_usec(min_updated);
    response.mutable_payloads()->set_update_checkpoint_usec(update_checkpoint);
    return response;
  }
  // Reads the roots from the serialized debug request and keeps their order, so comparisons with
  // the result check the order as well as the ids.
  std::vector<std::string> DebugRootIds() {
    proto::api::DebugRootRequest request;
    EXPECT_TRUE(request.ParseFromString(database_->SerializeDebugRoots()));
    std::vector<std::string> ids;
    for (const Root& root : request.roots()) ids.push_back(root.root_id());
    return ids;
  }
};

// Covers both halves of the rule for each source: first against a wiped database, then against the
// same one marked as having server data.
TEST_F(ServerResponseTest, OnlyAuthoritativeSourcesMoveTheCheckpointsOfAnEmptyDatabase) {
  const struct {
    Source_Type source;
    bool moves;
  } cases[] = {
      {Source::PARTIAL, true},      {Source::USER_ACTION, true}, {Source::LOAD_OBJECT, true},
      {Source::ZERO_PARTIAL, true}, {Source::LISTEN, false},     {Source::NOTIFY, false},
      {Source::CHECKSUM, false},    {Source::BACKLOG, false},    {Source::BULK_PAYLOAD, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Source_Type_Name(c.source));
    // Without the wipe, the checkpoints and the server data mark of the previous case would let
    // the next source pass for the wrong reason.
    ASSERT_TRUE(db()->DeleteAll().ok());
    ASSERT_TRUE(database_->Empty());
    ASSERT_TRUE(Respond(Checkpoints(11, 22), c.source));
    EXPECT_EQ(Preference("min_updated_usec"), c.moves ? "11" : "");
    EXPECT_EQ(Preference("update_checkpoint_usec"), c.moves ? "22" : "");
    // Emptiness follows the checkpoints: a source that moved them has left something in the
    // database, and one that was ignored has left it empty.
    EXPECT_EQ(database_->Empty(), !c.moves);
    // Once the database has server data, any source moves them.
    ASSERT_TRUE(database_->preferences()->Set("update_inbox_first_response_complete", "1"));
    // The second pair differs from the first, so a source that had already stored 11 and 22 must
    // be seen to overwrite them with 33 and 44.
    ASSERT_TRUE(Respond(Checkpoints(33, 44), c.source));
    EXPECT_EQ(Preference("min_updated_usec"), "33");
    EXPECT_EQ(Preference("update_checkpoint_usec"), "44");
  }
}

// Whether the database has had server data is not known while its records
// cannot be read; a source that may only move the checkpoints of one that has
// moves nothing then, and says so. Either way the response fails: whether an
// object is held apart cannot be read either, so the receipts are not known
// to be right.
TEST_F(ServerResponseTest, AnUnreadableRecordOfServerDataMovesNoCheckpointOfAnUntrustedSource) {
  // Reopened, the preferences live in a table file, whose reads then fail.
  ASSERT_TRUE(database_->preferences()->Set("min_updated_usec", "5"));
  // The preference set above would otherwise be served without a table read, and the failure
  // switched on below would not reach it.
  Reopen();
  // The order of the cases matters, as nothing is reset between them: the source that must move
  // nothing comes first and still finds 5, and the one that moves the checkpoints comes last.
  const struct {
    Source_Type source;
    // False means that the question about server data has to be asked of the disk and fails there,
    // which leaves a log line. The other source moves the checkpoints without asking.
    bool checkpoints_read;
    const char* min_updated;
    const char* update_checkpoint;
  } cases[] = {
      {Source::LISTEN, false, "5", ""},
      {Source::PARTIAL, true, "11", "22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Source_Type_Name(c.source));
    LogCapture log;
    // Reads fail just while the response is applied; the Preference calls after it need them to
    // work.
    env_.set_fail_table_reads(true);
    EXPECT_FALSE(Respond(Checkpoints(11, 22), c.source));
    env_.set_fail_table_reads(false);
    EXPECT_TRUE(log.Contains("Could not look for held-apart markers: IO error"));
    // The two sides are opposites: the read error must be logged when the checkpoints could not be
    // decided on, and must be absent when they were moved without that read.
    EXPECT_EQ(log.Contains("SYNCER Could not read the preference min_updated_usec: IO error"), !c.checkpoints_read);
    // For the second case this holds although the response as a whole returned false: a failed
    // response doesn't mean that its checkpoints stayed put.
    EXPECT_EQ(Preference("min_updated_usec"), c.min_updated);
    EXPECT_EQ(Preference("update_checkpoint_usec"), c.update_checkpoint);
  }
}

// Puts one of nearly every part into a single response, arranged so that a wrong order shows: the
// tombstone would hurt objects applied too early, and the receipt belongs to a root that the same
// payload updates.
TEST_F(ServerResponseTest, AResponseAppliesEveryPartBeforeThePayloadAndTheMarkersAfterIt) {
  // A fixed time makes the stored time of the first zero partial predictable down to the
  // microsecond.
  ManualClock clock(1700000000000000);
  Payload first;
  Header(first.add_threads(), kThread);
  Header(first.add_messages(), kMessage, 1, kThread)->set_thread_id(kThread);
  Header(first.add_threads(), kOtherThread);
  ASSERT_TRUE(Respond(
      [&] {
        proto::api::SyncerResponse response;
        *response.mutable_payloads() = first;
        return response;
      }(),
      Source::PARTIAL));
  // Both roots must be there first, or the later check that one was destroyed would prove nothing.
  ASSERT_EQ(DebugRootIds(), (std::vector<std::string>{kThread, kOtherThread}));

  proto::api::SyncerResponse response;
  response.add_root_ids_to_destroy(kOtherThread);
  Payload* payload = response.mutable_payloads();
  payload->set_backlog_updated_usec(55);
  payload->add_presence_updates()->set_user_id(Id('E', "other1"));
  payload->mutable_rollout_state()->set_teams_replies(true);
  // Drops all messages of the thread but not the thread itself, which the payload of this same
  // response renames.
  proto::id::GroupTombstone* tombstone = response.add_group_tombstones();
  tombstone->set_root_id(kThread);
  tombstone->set_group_id_type(proto::id::MESSAGE);
  tombstone->set_tombstone_type(proto::id::GroupTombstone::ALL);
  // Sequence 2 is above the stored 1, so the rename counts as a newer version and is taken.
  Header(payload->add_threads(), kThread, 2)->set_title("renamed");
  // The receipt vouches for the root as it stands after the payload, which is why markers come
  // last.
  proto::api::RootData* marker = response.add_group_marker_updates();
  marker->set_root_id(kThread);
  marker->mutable_receipt()->set_signature(0x5157);

  Changes changes(Changes::NETWORK);
  ASSERT_TRUE(Respond(response, Source::ZERO_PARTIAL, &changes));
  EXPECT_EQ(Preference("backlog_updated_usec"), "55");
  // A zero partial records when it arrived, here the start value of the manual clock.
  EXPECT_EQ(Preference("zero_partial_usec"), "1700000000000000");
  EXPECT_FALSE(changes.empty(/*ignore_presence=*/false));
  proto::rollouts::RolloutState rollouts;
  database_->preferences()->GetRolloutState(&rollouts);
  EXPECT_TRUE(rollouts.teams_replies());
  // The message went with its group's tombstone, while the thread below survived and has its new
  // title.
  EXPECT_FALSE(database_->HasObject(kMessage, false));
  EXPECT_EQ(Stored<Thread>(kThread).title(), "renamed");
  EXPECT_EQ(DebugRootIds(), std::vector<std::string>{kThread});
  proto::api::DebugRootRequest roots;
  ASSERT_TRUE(roots.ParseFromString(database_->SerializeDebugRoots()));
  EXPECT_EQ(roots.roots(0).receipt().signature(), 0x5157u);

  // The first zero partial's time stays; a root to sync comes back.
  clock.Advance(1000);
  // Names the root destroyed by the previous response. The clock has moved on to 1700000000001000
  // by now, so a time written again would show in the preference.
  proto::api::SyncerResponse later;
  later.add_root_ids_to_sync(kOtherThread);
  ASSERT_TRUE(Respond(later, Source::ZERO_PARTIAL));
  EXPECT_EQ(Preference("zero_partial_usec"), "1700000000000000");
  EXPECT_EQ(DebugRootIds(), (std::vector<std::string>{kThread, kOtherThread}));
}

// Pins down which parts of a response share the fate of its payload: checkpoints, backlog time,
// objects and receipts stay as they were, while the rollout state was committed earlier and stays.
TEST_F(ServerResponseTest, AFailedPayloadWriteMovesNoCheckpoint) {
  proto::api::SyncerResponse first = Checkpoints(11, 22);
  first.mutable_payloads()->set_backlog_updated_usec(5);
  ASSERT_TRUE(Respond(first, Source::PARTIAL));
  // Each value differs from the first response's, so a checkpoint that moved in spite of the
  // failure can't go unnoticed.
  proto::api::SyncerResponse response = Checkpoints(33, 44);
  response.mutable_payloads()->set_backlog_updated_usec(55);
  Header(response.mutable_payloads()->add_threads(), kThread);
  response.mutable_payloads()->mutable_rollout_state()->set_teams_replies(true);
  // The receipt must not be stored either: it would vouch for a thread that never reached the
  // disk.
  response.add_group_marker_updates()->set_root_id(kThread);
  response.mutable_group_marker_updates(0)->mutable_receipt()->set_signature(1);

  LogCapture log;
  // The rollout state's write goes through, the payload's fails.
  env_.FailLogWritesAfter(1);
  EXPECT_FALSE(Respond(response, Source::PARTIAL));
  // Writes have to work again before the reopening below.
  env_.set_fail_log_writes(false);
  EXPECT_TRUE(log.Contains("DB write error: "));
  EXPECT_EQ(Preference("min_updated_usec"), "11");
  EXPECT_EQ(Preference("update_checkpoint_usec"), "22");
  EXPECT_EQ(Preference("backlog_updated_usec"), "5");
  EXPECT_FALSE(database_->HasObject(kThread, false));
  // No checksum record for a root may be left behind by a payload that was not written.
  EXPECT_EQ(Keys(kRootChecksumPrefix), std::vector<std::string>());
  // What came before the payload stays applied, also on disk.
  Reopen();
  // Read after the restart, so the value comes from what was committed and not from memory.
  proto::rollouts::RolloutState rollouts;
  database_->preferences()->GetRolloutState(&rollouts);
  EXPECT_TRUE(rollouts.teams_replies());
}

// A deletion the disk refuses for a moment is asked for again: the writes
// after it go through, but the checkpoints stay where they were.
TEST_F(ServerResponseTest, ATombstoneWhoseDeletionFailedMovesNoCheckpoint) {
  proto::api::SyncerResponse first = Checkpoints(11, 22);
  Header(first.mutable_payloads()->add_threads(), kThread);
  Header(first.mutable_payloads()->add_messages(), kMessage, 1, kThread)->set_thread_id(kThread);
  ASSERT_TRUE(Respond(first, Source::PARTIAL));
  // The message has to be stored first, or its survival further down would mean nothing.
  ASSERT_TRUE(database_->HasObject(kMessage, false));

  // Carries new checkpoints next to the tombstone. Had they moved while the deletion was lost, the
  // next requests would start behind the tombstone and the message would stay for good.
  proto::api::SyncerResponse response = Checkpoints(33, 44);
  proto::id::GroupTombstone* tombstone = response.add_group_tombstones();
  tombstone->set_root_id(kThread);
  tombstone->set_group_id_type(proto::id::MESSAGE);
  tombstone->set_tombstone_type(proto::id::GroupTombstone::ALL);
  LogCapture log;
  // One write is refused and the following ones succeed. This is harder than a dead disk, as the
  // later checkpoint write could go through by itself.
  env_.FailNextLogWrites(1);
  EXPECT_FALSE(Respond(response, Source::PARTIAL));
  env_.set_fail_log_writes(false);
  EXPECT_TRUE(log.Contains("DB write error: "));
  EXPECT_TRUE(database_->HasObject(kMessage, false));
  EXPECT_EQ(Preference("min_updated_usec"), "11");
  EXPECT_EQ(Preference("update_checkpoint_usec"), "22");

  // The very same response is applied again, as when the server repeats what the old checkpoints
  // ask for, and now the deletion and the checkpoints both take effect.
  ASSERT_TRUE(Respond(response, Source::PARTIAL));
  EXPECT_FALSE(database_->HasObject(kMessage, false));
  EXPECT_EQ(Preference("min_updated_usec"), "33");
  EXPECT_EQ(Preference("update_checkpoint_usec"), "44");
}

// Walks through the commits one by one to show their order: first the list of announced payloads,
// then the checkpoints that pass them. In the other order, a crash in between would lose the
// payloads, since no later request would ask for them.
TEST_F(ServerResponseTest, AnnouncedBulkPayloadsAreRecordedBeforeAnyOfTheResponseAndStayUntilForgotten) {
  // Each response built here has the checkpoints 11 and 22, so the stored checkpoint tells whether
  // the application got past the record.
  const auto announcing = [](const std::vector<std::string>& urls) {
    proto::api::SyncerResponse response = Checkpoints(11, 22);
    for (const std::string& url : urls) {
      proto::api::SyncerResource* resource = response.add_resources();
      resource->set_type(proto::api::SyncerResource::PAYLOADS);
      resource->set_url(url);
      resource->set_size(100);
    }
    return response;
  };
  // Reads the record from the database anew on each call, in the order in which it is kept.
  const auto pending = [&] {
    std::vector<std::string> urls;
    EXPECT_TRUE(database_->ReadPendingBulkPayloads(&urls));
    return urls;
  };
  const struct {
    const char* name;
    // With 0 the record itself is refused; with 1 the record is committed and the checkpoint write
    // after it is refused; -1 leaves the disk working.
    int commits;  // those that go through; -1: all
    bool applied;
    std::vector<std::string> recorded;
    const char* checkpoint;
  } cases[] = {
      {"the record fails: nothing is applied", 0, false, {}, ""},
      {"the checkpoint fails after the record", 1, false, {"https://bulk/1", "https://bulk/2"}, ""},
      {"all goes through", -1, true, {"https://bulk/1", "https://bulk/2"}, "11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db()->DeleteAll().ok());
    LogCapture log;
    if (c.commits >= 0) env_.FailLogWritesAfter(c.commits);
    EXPECT_EQ(Respond(announcing({"https://bulk/1", "https://bulk/2"}), Source::ZERO_PARTIAL), c.applied);
    env_.set_fail_log_writes(false);
    // In the middle case the response fails and yet both payloads are recorded. That is harmless:
    // the old checkpoints have the server announce them again, and a repeated address is kept
    // once.
    EXPECT_EQ(pending(), c.recorded);
    EXPECT_EQ(Preference("min_updated_usec"), c.checkpoint);
  }

  // Announced again, a payload is recorded once; a new one goes after the
  // others. The record outlives the process.
  ASSERT_TRUE(Respond(announcing({"https://bulk/2", "https://bulk/3"}), Source::PARTIAL));
  Reopen();
  EXPECT_EQ(pending(), (std::vector<std::string>{"https://bulk/1", "https://bulk/2", "https://bulk/3"}));
  // Forgetting is no error for an address that isn't recorded, as the next call shows, so a caller
  // may repeat it.
  EXPECT_TRUE(database_->ForgetBulkPayload("https://bulk/2", true));
  EXPECT_TRUE(database_->ForgetBulkPayload("https://bulk/unknown", true));
  EXPECT_EQ(pending(), (std::vector<std::string>{"https://bulk/1", "https://bulk/3"}));
  // A response that announces nothing leaves the record alone.
  ASSERT_TRUE(Respond(Checkpoints(33, 44), Source::PARTIAL));
  EXPECT_EQ(pending(), (std::vector<std::string>{"https://bulk/1", "https://bulk/3"}));
}

// A server may announce more bulk payloads than the download loop queues at
// once: every one is recorded, so that none the checkpoints pass is dropped
// while the response is answered as applied.
TEST_F(ServerResponseTest, EveryAnnouncedBulkPayloadIsRecordedHoweverMany) {
  // Far more than the other tests announce, to show that the record is not cut to the size of the
  // download queue.
  constexpr int kAnnounced = 1500;
  proto::api::SyncerResponse response = Checkpoints(11, 22);
  std::vector<std::string> urls;
  for (int i = 0; i < kAnnounced; ++i) {
    urls.push_back("https://bulk/" + std::to_string(i));
    proto::api::SyncerResource* resource = response.add_resources();
    resource->set_type(proto::api::SyncerResource::PAYLOADS);
    resource->set_url(urls.back());
  }
  ASSERT_TRUE(Respond(response, Source::ZERO_PARTIAL));
  EXPECT_EQ(Preference("min_updated_usec"), "11");
  std::vector<std::string> pending;
  ASSERT_TRUE(database_->ReadPendingBulkPayloads(&pending));
  EXPECT_EQ(pending, urls);
}

// A payload given up leaves a gap behind the checkpoints, and asking from them would never fill
// it. The checkpoints are therefore left out of the requests until a full fetch has begun to be
// answered.
TEST_F(ServerResponseTest, ABulkPayloadGivenUpHasTheRequestsAskForEverythingUntilAFullFetchIsAnswered) {
  // Sums up both requests in one word or two numbers, such as "11 22", and checks on the way that
  // they agree: either both carry their checkpoint or neither does.
  const auto requested = [&] {
    proto::api::PartialRequest partial;
    proto::api::UpdateRequest update;
    EXPECT_TRUE(database_->FillPartialRequest(&partial));
    EXPECT_TRUE(database_->FillUpdateRequest(&update));
    EXPECT_EQ(partial.has_min_updated_usec(), update.has_checkpoint_usec());
    return partial.has_min_updated_usec()
               ? std::to_string(partial.min_updated_usec()) + " " + std::to_string(update.checkpoint_usec())
               : std::string("everything");
  };
  // Announces a bulk payload and has checkpoints of its own, 50 and 60, so that the case using it
  // can't be confused with the plain pages at 33 and 44.
  proto::api::SyncerResponse bulk = Checkpoints(50, 60);
  proto::api::SyncerResource* resource = bulk.add_resources();
  resource->set_type(proto::api::SyncerResource::PAYLOADS);
  resource->set_url("https://bulk/again");
  const struct {
    const char* name;
    proto::api::SyncerResponse answer;
    Source_Type source;
    const char* after;
  } cases[] = {
      {"a page of a partial fetch does not end it", Checkpoints(33, 44), Source::PARTIAL, "everything"},
      {"the first page of a full fetch does", Checkpoints(33, 44), Source::ZERO_PARTIAL, "33 44"},
      {"so does a full fetch answered in bulk", bulk, Source::PARTIAL, "50 60"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db()->DeleteAll().ok());
    // Gives each case checkpoints to lose; without them the requests would ask for everything from
    // the start.
    ASSERT_TRUE(Respond(Checkpoints(11, 22), Source::PARTIAL));
    // A payload applied leaves the checkpoints in the requests.
    ASSERT_TRUE(database_->ForgetBulkPayload("https://bulk/applied", true));
    EXPECT_EQ(requested(), "11 22");
    LogCapture log;
    // False says that the payload was not applied. Its address was never announced here, and the
    // loss still counts.
    ASSERT_TRUE(database_->ForgetBulkPayload("https://bulk/given-up", false));
    EXPECT_TRUE(log.Contains("SYNCER A bulk payload was given up"));
    EXPECT_EQ(requested(), "everything");
    // Also after a restart.
    Reopen();
    EXPECT_EQ(requested(), "everything");
    // In the first case the page is applied, yet the requests go on asking for everything, because
    // an ordinary page doesn't show that the gap was filled.
    ASSERT_TRUE(Respond(c.answer, c.source));
    EXPECT_EQ(requested(), c.after);
  }
}

// Follows one edit through its whole round: saved, claimed into a request, answered, and then no
// longer waiting.
TEST_F(ServerResponseTest, AnUploadAndItsReplyLeaveTheObjectsConfirmed) {
  Payload payload;
  Header(payload.add_threads(), kThread)->set_secret_path("sesame");
  ASSERT_TRUE(Apply(payload));
  Message edit;
  edit.set_id(kMessage);
  edit.set_thread_id(kThread);
  edit.set_root_id(kThread);
  edit.set_text("hello");
  // The dirty list names the changed fields by number; without an entry there would be nothing to
  // upload.
  edit.add_dirty(Message::kTextFieldNumber);
  ASSERT_TRUE(Save({&edit}));
  ASSERT_TRUE(database_->IsDirty());

  // The request has to be kept until the reply is there, since applying the reply takes both: the
  // request tells which edits are being answered.
  proto::api::SavePayloadsRequest request;
  Changes claimed(Changes::LOCAL);
  ASSERT_TRUE(database_->GetSavePayloadsRequest(&request, &claimed));
  ASSERT_EQ(request.payloads().messages_size(), 1);
  EXPECT_EQ(request.client_sequence_id().size(), 32u);
  EXPECT_GT(request.client_sequence(), 0);
  EXPECT_TRUE(request.compress_request());
  // The message's thread has a secret path, so the claim adds it although the thread itself was
  // not edited.
  ASSERT_EQ(request.secret_paths_size(), 1);
  EXPECT_EQ(request.secret_paths(0).thread_id(), kThread);
  EXPECT_EQ(request.secret_paths(0).secret_path(), "sesame");

  proto::api::SyncerResponse reply;
  Message* answered = Header(reply.mutable_payloads()->add_messages(), kMessage, 1, kThread);
  answered->set_thread_id(kThread);
  answered->set_text("hello");
  // A rollout state in an upload's reply has to be stored just as one in an ordinary response.
  reply.mutable_payloads()->mutable_rollout_state()->set_teams_replies(true);
  Changes applied(Changes::NETWORK);
  ASSERT_TRUE(database_->ApplySavePayloadsResponse(request, reply, &applied));
  const Message stored = Stored<Message>(kMessage);
  // Dirty edits have not been sent, pending ones have been sent but not answered. After the reply
  // both lists must be empty, or the edit would go out again.
  EXPECT_EQ(stored.dirty_size(), 0);
  EXPECT_EQ(stored.pending_size(), 0);
  EXPECT_FALSE(database_->IsDirty());
  proto::rollouts::RolloutState rollouts;
  database_->preferences()->GetRolloutState(&rollouts);
  EXPECT_TRUE(rollouts.teams_replies());
  // Checks the store as a whole, beyond the single message read above.
  EXPECT_EQ(Inconsistencies(), std::vector<std::string>());
}

// A receipt vouches that the device holds its root as the server does. A
// newer version that the write passes by, because the copy here has edits
// whose upload is not answered, leaves the root apart (that upload's reply
// may be older than what was passed by): the receipt that came with it is
// not kept, so that the checksum exchange looks at the root again.
TEST_F(ServerResponseTest, AReceiptIsKeptOnlyForARootWhoseObjectsWereAllTaken) {
  // The stages a local edit goes through, seen at the moment when the server's newer version
  // arrives.
  enum class Local { kClean, kEditInFlight, kEditNotSent, kMadeHereUnanswered };
  struct Case {
    const char* name;
    Local local;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"every object taken", Local::kClean, true},
      {"an edit in flight passed by", Local::kEditInFlight, false},
      {"an edit not yet sent passed by", Local::kEditNotSent, false},
      {"a message made here whose upload is unanswered", Local::kMadeHereUnanswered, false},
  };
  // Numbers the ids, as the database is not wiped between the cases and an edit left waiting by
  // one must not touch the root of the next.
  int next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A thread and a message of their own for each case.
    const std::string thread_id = Id('A', "thrdR" + std::to_string(next));
    const std::string message_id = Id('D', "messR" + std::to_string(next++));
    Payload first;
    Header(first.add_threads(), thread_id);
    Header(first.add_messages(), message_id, 1, thread_id)->set_thread_id(thread_id);
    ASSERT_TRUE(Apply(first));

    // The local copy; a message made here is stored under its temporary id.
    std::string temp_id;
    if (c.local != Local::kClean) {
      Message edited = Stored<Message>(message_id);
      // Clearing the copy turns it into a new object of the same thread. The message stored under
      // the server id above stays as it is and clean.
      if (c.local == Local::kMadeHereUnanswered) {
        temp_id = ID::NewTempId(proto::id::MESSAGE);
        edited.Clear();
        edited.set_id(temp_id);
        edited.set_thread_id(thread_id);
        edited.set_root_id(thread_id);
        edited.add_dirty(1);
      } else {
        edited.add_dirty(Message::kTextFieldNumber);
      }
      edited.set_text("edited here");
      ASSERT_TRUE(Save({&edited}));
      // Claiming is what puts the edit in flight. The case that skips it keeps the edit as merely
      // dirty.
      if (c.local != Local::kEditNotSent) {
        proto::api::SavePayloadsRequest request;
        Changes claimed(Changes::LOCAL);
        ASSERT_TRUE(database_->GetSavePayloadsRequest(&request, &claimed));
      }
    }

    // A newer version from the server, with the root's receipt; a message
    // made here comes under its server id, naming its temporary id.
    proto::api::SyncerResponse response;
    // Sequence 5 is above the stored 1, so a clean copy would take this version. For the object
    // made here the counter has already moved on, which gives an id different from the clean
    // message's: "madeR4" in the thread "thrdR3".
    Message* incoming = Header(response.mutable_payloads()->add_messages(),
                               temp_id.empty() ? message_id : Id('D', "madeR" + std::to_string(next)), 5, thread_id);
    incoming->set_thread_id(thread_id);
    incoming->set_text("from the server");
    // The temporary id is the one link between the server's object and the copy made here.
    if (!temp_id.empty()) incoming->set_temp_id(temp_id);
    proto::api::RootData* marker = response.add_group_marker_updates();
    marker->set_root_id(thread_id);
    marker->mutable_receipt()->set_signature(0x5157);
    // Passing a version by is no failure: the response succeeds in every case, and the difference
    // shows just in the receipt.
    ASSERT_TRUE(Respond(response, Source::PARTIAL));

    proto::api::DebugRootRequest roots;
    ASSERT_TRUE(roots.ParseFromString(database_->SerializeDebugRoots()));
    // Zero stands both for a root without a receipt and for a root that isn't listed.
    uint64_t signature = 0;
    for (const Root& root : roots.roots()) {
      if (root.root_id() == thread_id) signature = root.receipt().signature();
    }
    EXPECT_EQ(signature, c.kept ? 0x5157u : 0u);
  }
}

// The reply to an edit in flight may be older than the version an update
// passed by meanwhile, and the update checkpoint has moved past that version:
// no later receipt may vouch for the root, the one held before goes, and
// this holds across a restart, until the copy here reaches the version passed
// by (a newer update, or the checksum exchange's repair).
TEST_F(ServerResponseTest, ARootWithAVersionPassedByKeepsNoReceiptUntilItsCopyCatchesUp) {
  struct Case {
    const char* name;
    // Chosen below, at and above 5, the three ways in which a reply can relate to the version
    // passed by.
    int64_t reply_sequence;  // the passed-by version is 5
    bool kept_after_reply;
  };
  const std::vector<Case> cases = {
      {"the reply is older than the version passed by", 3, false},
      {"the reply brings the version passed by", 5, true},
      {"the reply is newer than the version passed by", 7, true},
  };
  int next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string thread_id = Id('A', "thrdP" + std::to_string(next));
    const std::string message_id = Id('D', "messP" + std::to_string(next++));
    // A zero leaves that part out: respond(0, 5, 0) sends the message at version 5 alone, while
    // respond(8, 0, 0xB2) sends the thread and a receipt without the message.
    const auto respond = [&](int64_t thread_sequence, int64_t message_sequence, uint64_t signature) {
      proto::api::SyncerResponse response;
      if (thread_sequence > 0) Header(response.mutable_payloads()->add_threads(), thread_id, thread_sequence);
      if (message_sequence > 0) {
        Message* message = Header(response.mutable_payloads()->add_messages(), message_id, message_sequence, thread_id);
        message->set_thread_id(thread_id);
        message->set_text("from the server");
      }
      if (signature != 0) {
        proto::api::RootData* marker = response.add_group_marker_updates();
        marker->set_root_id(thread_id);
        marker->mutable_receipt()->set_signature(signature);
      }
      return Respond(response, Source::PARTIAL);
    };
    // The signatures used below differ from step to step, so the value returned tells which
    // response's receipt is held, or zero for none.
    const auto receipt = [&] {
      proto::api::DebugRootRequest roots;
      EXPECT_TRUE(roots.ParseFromString(database_->SerializeDebugRoots()));
      for (const Root& root : roots.roots()) {
        if (root.root_id() == thread_id) return root.receipt().signature();
      }
      return uint64_t{0};
    };

    ASSERT_TRUE(respond(1, 1, 0xA1));
    ASSERT_EQ(receipt(), 0xA1u);
    // An edit of the message, claimed for upload.
    Message edited = Stored<Message>(message_id);
    edited.set_text("edited here");
    edited.add_dirty(Message::kTextFieldNumber);
    ASSERT_TRUE(Save({&edited}));
    // Kept for the reply further down, which is applied together with it.
    proto::api::SavePayloadsRequest request;
    Changes claimed(Changes::LOCAL);
    ASSERT_TRUE(database_->GetSavePayloadsRequest(&request, &claimed));

    // An update passes version 5 by, with no receipt of its own: the one
    // held before goes.
    ASSERT_TRUE(respond(0, 5, 0));
    EXPECT_EQ(receipt(), 0u);
    // The pending edit protects the copy: it stays at version 1, and that version 5 exists is
    // remembered by a marker alone.
    EXPECT_EQ(Stored<Message>(message_id).sequence(), 1);

    // The reply to the edit.
    proto::api::SyncerResponse reply;
    // Repeats the text of the edit, as a server does that has accepted it; the version varies by
    // case.
    Message* answer = Header(reply.mutable_payloads()->add_messages(), message_id, c.reply_sequence, thread_id);
    answer->set_thread_id(thread_id);
    answer->set_text("edited here");
    Changes applied(Changes::NETWORK);
    ASSERT_TRUE(database_->ApplySavePayloadsResponse(request, reply, &applied));
    // The answer to the copy's own edit is taken even at version 3, below the one passed by. The
    // edit is settled then, but the root is still behind the server.
    ASSERT_EQ(Stored<Message>(message_id).sequence(), c.reply_sequence);
    // The knowledge that a version was passed by must come from the disk from here on.
    Reopen();

    // A later page with another object of the root, and its receipt.
    ASSERT_TRUE(respond(8, 0, 0xB2));
    EXPECT_EQ(receipt(), c.kept_after_reply ? 0xB2u : 0u);
    // The repair brings the message at the version passed by, or later.
    ASSERT_TRUE(respond(0, std::max<int64_t>(5, c.reply_sequence), 0xC3));
    EXPECT_EQ(receipt(), 0xC3u);
    // Looks at the markers of all roots, so one left over from an earlier case would show as well.
    EXPECT_EQ(Keys(kHeldApartPrefix), std::vector<std::string>());
  }
}

// An object held apart that has no copy here any more never catches up: the
// server dropped it (a group tombstone that covers the version passed by),
// its root's checksum answer vouches for the root without it, or nothing of
// its type can be stored here. Its marker goes then, so that the root keeps
// its receipts again and the checksum exchange stops looking at it. A copy
// whose local edits still wait for their upload's answer keeps its root
// apart: a local delete, or an object made here and held under its
// temporary id.
TEST_F(ServerResponseTest, AnObjectHeldApartThatIsGoneHereReleasesItsRootWhenItCannotComeBack) {
  struct Case {
    const char* name;
    // From the message's edit claimed for upload and version 5 passed by:
    // what happens to it, before a response with the root's receipt.
    std::function<void(const std::string& thread_id, const std::string& message_id,
                       const proto::api::SavePayloadsRequest& upload)>
        then;
    // An ordinary update and a checksum answer may both carry a receipt, but for a copy that is
    // merely gone just the checksum answer releases the root.
    Source_Type receipt_source;
    bool released;
  };
  // The reply to the edit brings version 3, older than the one passed by;
  // the copy is clean then, and held apart still.
  const auto older_reply = [&](const std::string& thread_id, const std::string& message_id,
                               const proto::api::SavePayloadsRequest& upload) {
    proto::api::SyncerResponse reply;
    Header(reply.mutable_payloads()->add_messages(), message_id, 3, thread_id)->set_thread_id(thread_id);
    Changes applied(Changes::NETWORK);
    ASSERT_TRUE(database_->ApplySavePayloadsResponse(upload, reply, &applied));
    ASSERT_EQ(Stored<Message>(message_id).sequence(), 3);
  };
  // The sequence matters for the kind that drops objects up to a given version; the callers that
  // drop the whole group pass 0.
  const auto tombstone = [&](const std::string& thread_id, proto::id::GroupTombstone_TombstoneType kind,
                             int64_t sequence) {
    proto::api::SyncerResponse response;
    proto::id::GroupTombstone* dropped = response.add_group_tombstones();
    dropped->set_root_id(thread_id);
    dropped->set_group_id_type(proto::id::MESSAGE);
    dropped->set_tombstone_type(kind);
    dropped->set_sequence(sequence);
    ASSERT_TRUE(Respond(response, Source::PARTIAL));
  };
  // Zero picks the tombstone of the whole group. With 4, the copy at version 3 is dropped, but
  // version 5 is not covered and may still exist on the server, so the root can't be released on
  // the tombstone's word.
  const auto older_then_dropped = [&](int64_t below) {
    // The limit is captured by value because the outer call has returned by the time the case
    // runs. The two helpers may be captured by reference, as they live as long as the test.
    return [&, below](const std::string& thread_id, const std::string& message_id,
                      const proto::api::SavePayloadsRequest& upload) {
      older_reply(thread_id, message_id, upload);
      tombstone(thread_id, below == 0 ? proto::id::GroupTombstone::ALL : proto::id::GroupTombstone::MAX_SEQUENCE,
                below);
      // An empty id means that no copy is stored any more.
      ASSERT_EQ(Stored<Message>(message_id).id(), "");
    };
  };
  // Saves a delete on top of the edit that was claimed before. Nothing claims this delete, so it
  // still waits for its upload when the receipt arrives.
  const auto deleted_here = [&](const std::string&, const std::string& message_id,
                                const proto::api::SavePayloadsRequest&) {
    Message deleted = Stored<Message>(message_id);
    deleted.set_deleted(true);
    deleted.add_dirty(Message::kDeletedFieldNumber);
    ASSERT_TRUE(Save({&deleted}));
  };
  const std::vector<Case> cases = {
      {"a tombstone of the group drops it", older_then_dropped(0), Source::PARTIAL, true},
      {"a tombstone drops it at a version below the one passed by, and an update vouches for the root",
       older_then_dropped(4), Source::PARTIAL, false},
      {"a tombstone drops it at a version below the one passed by, and the root's checksum answer vouches for "
       "the root",
       older_then_dropped(4), Source::CHECKSUM, true},
      {"its local delete waits for its upload, and the root's checksum answer vouches for the root", deleted_here,
       Source::CHECKSUM, false},
      {"a tombstone comes while its local delete waits for its upload",
       [&](const std::string& thread_id, const std::string& message_id, const proto::api::SavePayloadsRequest& upload) {
         deleted_here(thread_id, message_id, upload);
         tombstone(thread_id, proto::id::GroupTombstone::ALL, 0);
         // The tombstone covers the message, yet the copy stays, since it carries an edit that the
         // server hasn't seen.
         ASSERT_EQ(Stored<Message>(message_id).id(), message_id);
       },
       Source::CHECKSUM, false},
  };
  int next = 0;
  const auto receipt_of = [&](const std::string& thread_id) {
    proto::api::DebugRootRequest roots;
    EXPECT_TRUE(roots.ParseFromString(database_->SerializeDebugRoots()));
    for (const Root& root : roots.roots()) {
      if (root.root_id() == thread_id) return root.receipt().signature();
    }
    return uint64_t{0};
  };
  // Sends the thread at version 8 with a receipt for its root, and doesn't mention the message.
  // Whether the receipt is kept then depends on the marker alone.
  const auto vouch = [&](const std::string& thread_id, uint64_t signature, Source_Type source) {
    proto::api::SyncerResponse response;
    Header(response.mutable_payloads()->add_threads(), thread_id, 8);
    proto::api::RootData* marker = response.add_group_marker_updates();
    marker->set_root_id(thread_id);
    marker->mutable_receipt()->set_signature(signature);
    return Respond(response, source);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string thread_id = Id('A', "thrdG" + std::to_string(next));
    const std::string message_id = Id('D', "messG" + std::to_string(next++));
    // Sends the thread and the message together; the thread stays at version 1, so the message is
    // all that changes between the two calls.
    const auto message = [&](int64_t sequence) {
      proto::api::SyncerResponse response;
      Header(response.mutable_payloads()->add_threads(), thread_id, 1);
      Message* server = Header(response.mutable_payloads()->add_messages(), message_id, sequence, thread_id);
      server->set_thread_id(thread_id);
      server->set_text("from the server");
      return response;
    };
    // The three steps every case starts from: version 1 is stored, an edit of it is claimed, and
    // version 5 is passed by.
    ASSERT_TRUE(Respond(message(1), Source::PARTIAL));
    Message edited = Stored<Message>(message_id);
    edited.set_text("edited here");
    edited.add_dirty(Message::kTextFieldNumber);
    ASSERT_TRUE(Save({&edited}));
    proto::api::SavePayloadsRequest upload;
    Changes claimed(Changes::LOCAL);
    ASSERT_TRUE(database_->GetSavePayloadsRequest(&upload, &claimed));
    ASSERT_TRUE(Respond(message(5), Source::PARTIAL));
    // A marker's key is made of the root and the object, so the key with an empty object id is the
    // prefix of all markers of that root.
    ASSERT_EQ(Keys(HeldApartKey(thread_id, "")), std::vector<std::string>{HeldApartKey(thread_id, message_id)});

    c.then(thread_id, message_id, upload);
    ASSERT_TRUE(vouch(thread_id, 0xB2, c.receipt_source));
    // Receipt and marker go together: a released root has a receipt and no marker, and a root
    // still apart has a marker and no receipt.
    EXPECT_EQ(receipt_of(thread_id), c.released ? 0xB2u : 0u);
    EXPECT_EQ(Keys(HeldApartKey(thread_id, "")).empty(), c.released);
  }
}

// An object made here whose upload waits for its answer is held apart under
// its server id, which has no copy here yet: the root's checksum answer does
// not release it while the copy under the temporary id keeps its edits, and
// the answer that moves it there at the version passed by does.
TEST_F(ServerResponseTest, AnObjectMadeHereStaysHeldApartUntilItsUploadIsAnswered) {
  const std::string thread_id = Id('A', "thrdT1");
  const std::string message_id = Id('D', "messT1");
  // Stores the thread alone, so that the message made here has a root and nothing exists under the
  // server id yet.
  proto::api::SyncerResponse seeded;
  Header(seeded.mutable_payloads()->add_threads(), thread_id, 1);
  ASSERT_TRUE(Respond(seeded, Source::PARTIAL));
  const std::string temp_id = ID::NewTempId(proto::id::MESSAGE);
  Message made;
  made.set_id(temp_id);
  made.set_thread_id(thread_id);
  made.set_root_id(thread_id);
  made.set_text("made here");
  made.add_dirty(Message::kTextFieldNumber);
  ASSERT_TRUE(Save({&made}));
  proto::api::SavePayloadsRequest upload;
  Changes claimed(Changes::LOCAL);
  // The upload is on its way from here on; the server may now create the object, and others may
  // edit it, before the answer arrives.
  ASSERT_TRUE(database_->GetSavePayloadsRequest(&upload, &claimed));

  // Another device's edit of it, at version 5, comes before the answer.
  const auto server_copy = [&](Payload* payload, int64_t sequence) {
    Message* copy = Header(payload->add_messages(), message_id, sequence, thread_id);
    copy->set_thread_id(thread_id);
    copy->set_temp_id(temp_id);
    copy->set_text("from the server");
  };
  proto::api::SyncerResponse update;
  server_copy(update.mutable_payloads(), 5);
  ASSERT_TRUE(Respond(update, Source::PARTIAL));
  // The marker names the server id although no object is stored under it, so a missing copy alone
  // must not be taken to mean that the object is gone.
  ASSERT_EQ(Keys(HeldApartKey(thread_id, "")), std::vector<std::string>{HeldApartKey(thread_id, message_id)});

  // Holds a receipt and no object, and is applied twice: before the answer it must change nothing,
  // and after it the marker must be gone.
  proto::api::SyncerResponse vouched;
  proto::api::RootData* marker = vouched.add_group_marker_updates();
  marker->set_root_id(thread_id);
  marker->mutable_receipt()->set_signature(0xB2);
  ASSERT_TRUE(Respond(vouched, Source::CHECKSUM));
  EXPECT_EQ(Keys(HeldApartKey(thread_id, "")).size(), 1u);

  proto::api::SyncerResponse reply;
  server_copy(reply.mutable_payloads(), 5);
  Changes applied(Changes::NETWORK);
  // Moves the copy from its temporary id to the server id at version 5, which is the version
  // passed by.
  ASSERT_TRUE(database_->ApplySavePayloadsResponse(upload, reply, &applied));
  ASSERT_EQ(Stored<Message>(message_id).sequence(), 5);
  ASSERT_TRUE(Respond(vouched, Source::CHECKSUM));
  EXPECT_TRUE(Keys(HeldApartKey(thread_id, "")).empty());
}

// A marker of an id no object of this build can be stored under (one of a
// type it does not know, left by another build) can never be caught up with.
TEST_F(ServerResponseTest, AHeldApartMarkerOfATypeThisBuildDoesNotKnowIsReleased) {
  const std::string thread_id = Id('A', "thrdU1");
  // The marker is put straight into the store, as no response handled here could leave one for an
  // id of this kind.
  Put(HeldApartKey(thread_id, Id('Y', "asoc01")), "5");
  proto::api::SyncerResponse response;
  Header(response.mutable_payloads()->add_threads(), thread_id, 1);
  proto::api::RootData* marker = response.add_group_marker_updates();
  marker->set_root_id(thread_id);
  marker->mutable_receipt()->set_signature(0xB2);
  // An ordinary update is enough to release this marker, whereas an object of a known type that is
  // gone here needs the checksum answer.
  ASSERT_TRUE(Respond(response, Source::PARTIAL));
  EXPECT_TRUE(Keys(kHeldApartPrefix).empty());
  proto::api::DebugRootRequest roots;
  ASSERT_TRUE(roots.ParseFromString(database_->SerializeDebugRoots()));
  uint64_t kept = 0;
  for (const Root& root : roots.roots()) {
    if (root.root_id() == thread_id) kept = root.receipt().signature();
  }
  EXPECT_EQ(kept, 0xB2u);
}

// Whatever throws beneath the application of a response (here the metric of
// a failed commit) reaches the sync engine as a logged false, and leaves
// nothing held: the next response applies.
TEST_F(ServerResponseTest, AnExceptionBeneathAResponseBecomesALoggedFailure) {
  // Throws for the one metric that a failed commit reports and passes all others on, so the
  // exception starts deep inside the database's own work.
  class ThrowingDelegate : public syncer::testing::FakeNetworkDelegate {
   public:
    void RecordMetric(const std::string& name, const std::map<std::string, std::string>& arguments) override {
      if (name == "leveldb_write_error") throw std::runtime_error("the metrics queue is full");
      FakeNetworkDelegate::RecordMetric(name, arguments);
    }
  } throwing;
  // Stands in for a claimed upload: the reply below answers this message. It is built by hand, so
  // no local edit has to be saved first.
  proto::api::SavePayloadsRequest upload;
  Header(upload.mutable_payloads()->add_messages(), kMessage, 1, kThread)->set_thread_id(kThread);
  // Each entry point catches for itself and logs its own message, so both are run through the same
  // steps.
  const struct {
    const char* logged;
    std::function<bool()> apply;
  } cases[] = {
      {"SYNCER Applying a server response failed: the metrics queue is full",
       [&] {
         proto::api::SyncerResponse response = Checkpoints(11, 22);
         Header(response.mutable_payloads()->add_threads(), kThread);
         return Respond(response, Source::PARTIAL);
       }},
      {"SYNCER Applying a save-payloads reply failed: the metrics queue is full",
       [&] {
         proto::api::SyncerResponse reply;
         Header(reply.mutable_payloads()->add_messages(), kMessage, 2, kThread)->set_thread_id(kThread);
         Changes changes(Changes::NETWORK);
         return database_->ApplySavePayloadsResponse(upload, reply, &changes);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    ASSERT_TRUE(db()->DeleteAll().ok());
    // The delegate lives in this test, so the fixture's own is set back before the second
    // application and before the test ends.
    database_->SetNetworkDelegate(&throwing);
    LogCapture log;
    env_.set_fail_log_writes(true);
    EXPECT_FALSE(c.apply());
    env_.set_fail_log_writes(false);
    database_->SetNetworkDelegate(&delegate_);
    EXPECT_TRUE(log.Contains(c.logged));
    // The checkpoints must not have moved, although the application was cut short by an exception
    // and not by an ordinary error.
    EXPECT_EQ(Preference("min_updated_usec"), "");
    // The same call now succeeds, which it could not if the exception had left a lock or a
    // half-built write behind.
    EXPECT_TRUE(c.apply());
  }
  // The second case wiped the database and its reply has no checkpoints, so what the first case
  // stored at the end is gone and just the message at version 2 remains.
  EXPECT_EQ(Preference("min_updated_usec"), "");
  EXPECT_EQ(Stored<Message>(kMessage).sequence(), 2);
}

class RequestFillerTest : public syncer::testing::DatabaseFixture {};

TEST_F(RequestFillerTest, AClaimNamesEachTouchedThreadWithASecretPathOnce) {
  // With nothing to upload, the claim returns false and leaves the request untouched, without even
  // using up a sequence number.
  proto::api::SavePayloadsRequest empty;
  Changes nothing(Changes::LOCAL);
  EXPECT_FALSE(database_->GetSavePayloadsRequest(&empty, &nothing));
  EXPECT_FALSE(empty.has_client_sequence_id());
  EXPECT_FALSE(empty.has_client_sequence());
  EXPECT_FALSE(empty.has_compress_request());

  // One thread will be touched through a table cell, and the other is touched as well but never
  // stored, so it has no secret path to give.
  const std::string third = Id('A', "thrd03"), unstored = Id('A', "thrd04");
  Payload payload;
  Header(payload.add_threads(), kThread)->set_secret_path("one");
  Header(payload.add_threads(), kOtherThread)->set_secret_path("two");
  Header(payload.add_threads(), third)->set_secret_path("three");
  // A thread without a secret path gets no entry.
  Header(payload.add_threads(), Id('A', "thrd05"));
  ASSERT_TRUE(Apply(payload));

  // Two edited messages in one thread must lead to one entry for it, not two.
  std::vector<Message> messages(2);
  for (int i = 0; i < 2; ++i) {
    messages[i].set_id(Id('D', "mess0" + std::to_string(i)));
    messages[i].set_thread_id(kThread);
    messages[i].set_root_id(kThread);
    messages[i].add_dirty(Message::kTextFieldNumber);
  }
  // Copied from the first message, so it keeps that thread id, but its root is the thread without
  // a secret path.
  Message elsewhere = messages[0];
  elsewhere.set_id(Id('D', "mess09"));
  elsewhere.set_root_id(Id('A', "thrd05"));
  // Names a thread as the object it files in a folder. The thread counts as touched although the
  // entry's own root is the folder.
  FolderObject entry;
  entry.set_id(Id('Q', "fobj01"));
  entry.set_folder_id(Id('O', "fold01"));
  entry.set_root_id(Id('O', "fold01"));
  entry.set_object_id(kOtherThread);
  entry.set_object_type(proto::folders::FolderObjectEnum::THREAD);
  entry.add_dirty(FolderObject::kObjectIdFieldNumber);
  ASSERT_TRUE(Save({&messages[0], &messages[1], &elsewhere, &entry}));
  // A dirty cell of the third thread's table, and one of a thread not stored.
  for (const std::string& thread : {third, unstored}) {
    CellChunk chunk;
    chunk.set_thread_id(thread);
    chunk.set_document_id(Id('B', "docu01"));
    CellChunk_Row* row = chunk.add_rows();
    row->set_row_id(Id('C', "row001"));
    CellChunk_Cell* cell = row->add_cells();
    cell->set_col_id(Id('C', "col001"));
    cell->mutable_cell_section()->set_id("s:" + row->row_id() + ";" + cell->col_id());
    cell->mutable_cell_section()->add_dirty(12);
    // Chunk and marker are separate records: the marker says that the row waits for upload, and
    // the chunk holds the cells to send.
    Put(ChunkKey(thread, row->row_id()), chunk.SerializeAsString());
    Put(DirtyChunkKey(thread, row->row_id()), "");
  }

  proto::api::SavePayloadsRequest request;
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(database_->GetSavePayloadsRequest(&request, &changes));
  std::vector<std::pair<std::string, std::string>> paths;
  for (const auto& path : request.secret_paths()) paths.emplace_back(path.thread_id(), path.secret_path());
  // Five threads were touched and three are named: the one without a secret path and the one not
  // stored are left out, and the one with several messages appears once.
  EXPECT_EQ(paths, (std::vector<std::pair<std::string, std::string>>{
                       {kThread, "one"}, {kOtherThread, "two"}, {third, "three"}}));
}

TEST_F(RequestFillerTest, CheckpointsGoIntoTheirRequestsAndAnUnreadableOneStopsIt) {
  const struct {
    const char* what;
    // The version 4294967299 is 2^32 + 3 and goes out as 3. In the last case each text is one that
    // a lenient parser might accept in part, such as "11x" as 11; the whole text must be a number.
    std::map<std::string, std::string> stored;
    bool ok;
  } cases[] = {
      {"nothing stored", {}, true},
      {"every checkpoint stored",
       {{"min_updated_usec", "11"},
        {"update_checkpoint_usec", "22"},
        {"update_checkpoint_version", "4294967299"},
        {"backlog_updated_usec", "33"}},
       true},
      {"a checkpoint that is no number",
       {{"min_updated_usec", "11x"},
        {"update_checkpoint_usec", "-"},
        {"update_checkpoint_version", " 3"},
        {"backlog_updated_usec", "1e6"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(db()->DeleteAll().ok());
    for (const auto& [name, value] : c.stored) ASSERT_TRUE(database_->preferences()->Set(name, value));
    // A field is expected when its checkpoint is stored and readable. A missing checkpoint is no
    // failure, but the request then goes without the field.
    const auto has = [&](const char* name) { return c.ok && c.stored.count(name) > 0; };
    LogCapture log;

    proto::api::PartialRequest partial;
    EXPECT_EQ(database_->FillPartialRequest(&partial), c.ok);
    EXPECT_EQ(partial.has_min_updated_usec(), has("min_updated_usec"));
    if (c.ok) {
      EXPECT_TRUE(partial.use_recipe3());
      // The default collections go even when none is stored.
      EXPECT_GT(partial.fragment_collection_data_size(), 0);
    }
    proto::api::UpdateRequest update;
    EXPECT_EQ(database_->FillUpdateRequest(&update), c.ok);
    EXPECT_EQ(update.has_checkpoint_usec(), has("update_checkpoint_usec"));
    EXPECT_EQ(update.has_checkpoint_version(), has("update_checkpoint_version"));
    proto::api::BacklogRequest backlog;
    EXPECT_EQ(database_->FillBacklogRequest(&backlog), c.ok);
    // A request that was refused doesn't carry its fixed fields either, so a caller can't mistake
    // it for one that asks for everything.
    EXPECT_EQ(backlog.use_element_index(), c.ok);
    EXPECT_EQ(backlog.has_backlog_updated_usec(), has("backlog_updated_usec"));
    proto::api::RestoreVersionRequest restore;
    // Uses the same checkpoint as the partial request, so an unreadable one stops a restore too.
    EXPECT_EQ(database_->FillRestoreVersionRequest(&restore, kMessage), c.ok);
    EXPECT_EQ(restore.has_min_updated_usec(), has("min_updated_usec"));
    if (c.ok && !c.stored.empty()) {
      EXPECT_EQ(partial.min_updated_usec(), 11);
      EXPECT_EQ(update.checkpoint_usec(), 22);
      EXPECT_EQ(update.checkpoint_version(), 3);  // the low 32 bits
      EXPECT_EQ(backlog.backlog_updated_usec(), 33);
      EXPECT_EQ(restore.min_updated_usec(), 11);
    }
    if (c.ok) {
      EXPECT_EQ(restore.message_id(), kMessage);
      EXPECT_TRUE(restore.revert_to_previous());
    } else {
      EXPECT_TRUE(log.Contains("SYNCER The preference min_updated_usec holds \"11x\", which is no number"));
      EXPECT_FALSE(partial.has_use_recipe3());
    }
  }
}

// Treating an unreadable checkpoint as absent would have the requests ask for everything again, so
// each filler must fail and leave the field out.
TEST_F(RequestFillerTest, ACheckpointTheDiskWillNotGiveBackIsNoMissingOne) {
  ASSERT_TRUE(database_->preferences()->Set("min_updated_usec", "11"));
  ASSERT_TRUE(database_->preferences()->Set("update_checkpoint_usec", "22"));
  ASSERT_TRUE(database_->preferences()->Set("backlog_updated_usec", "33"));
  // Reopened, the values live in a table file, whose reads then fail.
  Reopen();
  LogCapture log;
  env_.set_fail_table_reads(true);
  proto::api::PartialRequest partial;
  proto::api::UpdateRequest update;
  proto::api::BacklogRequest backlog;
  proto::api::RestoreVersionRequest restore;
  EXPECT_FALSE(database_->FillPartialRequest(&partial));
  EXPECT_FALSE(database_->FillUpdateRequest(&update));
  EXPECT_FALSE(database_->FillBacklogRequest(&backlog));
  EXPECT_FALSE(database_->FillRestoreVersionRequest(&restore, kMessage));
  // Nor an empty database.
  EXPECT_FALSE(database_->Empty());
  // Turned off again before the log and the requests are checked.
  env_.set_fail_table_reads(false);
  EXPECT_TRUE(log.Contains("SYNCER Could not read the preference min_updated_usec: IO error"));
  EXPECT_FALSE(partial.has_min_updated_usec());
  EXPECT_FALSE(update.has_checkpoint_usec());
}

TEST_F(RequestFillerTest, ARestoreCarriesTheSecretPathOfTheMessagesThread) {
  Payload payload;
  Header(payload.add_threads(), kThread)->set_secret_path("sesame");
  Header(payload.add_messages(), kMessage, 1, kThread)->set_thread_id(kThread);
  ASSERT_TRUE(Apply(payload));
  proto::api::RestoreVersionRequest request;
  // The path is found by way of the stored message: from its id to its thread, and from there to
  // the thread's secret path.
  ASSERT_TRUE(database_->FillRestoreVersionRequest(&request, kMessage));
  EXPECT_EQ(request.secret_path(), "sesame");
  proto::api::RestoreVersionRequest unknown;
  // A message that isn't stored is no failure. The request is filled all the same and just lacks
  // the path.
  ASSERT_TRUE(database_->FillRestoreVersionRequest(&unknown, Id('D', "mess09")));
  EXPECT_FALSE(unknown.has_secret_path());
}

// The server needs a path to open a thread the user sees as a guest; for the user's own thread the
// path is left out although it is stored.
TEST_F(RequestFillerTest, ParcelRequestsCarryTheSecretPathsOfGuestThreadsOnly) {
  // Until thumbnail parcels are switched on there is nothing to ask for, and the filler says so by
  // returning false.
  proto::api::GetParcelsRequest none;
  EXPECT_FALSE(database_->FillGetParcelsRequest(&none));
  database_->EnableThumbnailParcels();
  const std::string guest_document = Id('B', "docu01"), own_document = Id('B', "docu02");
  Payload payload;
  Thread* guest = Header(payload.add_threads(), kThread);
  guest->set_is_guest(true);
  guest->set_secret_path("guest-path");
  Header(payload.add_threads(), kOtherThread)->set_secret_path("own-path");
  Document* first = Header(payload.add_documents(), guest_document, 1, kThread);
  first->set_thread_id(kThread);
  first->set_updated_usec(5);
  Document* second = Header(payload.add_documents(), own_document, 1, kOtherThread);
  second->set_thread_id(kOtherThread);
  second->set_updated_usec(6);
  ASSERT_TRUE(Apply(payload));

  proto::api::GetParcelsRequest request;
  ASSERT_TRUE(database_->FillGetParcelsRequest(&request));
  std::vector<std::string> keys;
  for (const Parcel& parcel : request.parcels()) keys.push_back(parcel.key());
  // Both documents are asked for, so the single path below is not due to the other document being
  // missing.
  EXPECT_EQ(keys, (std::vector<std::string>{guest_document, own_document}));
  ASSERT_EQ(request.secret_paths_size(), 1);
  EXPECT_EQ(request.secret_paths(0).thread_id(), kThread);
  EXPECT_EQ(request.secret_paths(0).secret_path(), "guest-path");
}

TEST_F(RequestFillerTest, AChecksumRequestContinuesTheServersLoadsWithTheStoredChecksums) {
  // A cell's section id is made from its row and column as "s:", row, ";" and column, the same
  // form that the chunk below stores.
  const std::string row = Id('C', "row001"), cell_id = "s:" + row + ";" + Id('C', "col001");
  proto::api::SyncerResponse first;
  Payload* payload = first.mutable_payloads();
  Header(payload->add_threads(), kThread);
  Header(payload->add_messages(), kMessage, 7, kThread)->set_thread_id(kThread);
  first.add_group_marker_updates()->set_root_id(kThread);
  first.mutable_group_marker_updates(0)->mutable_receipt()->set_signature(0x5157);
  Changes changes(Changes::NETWORK);
  ASSERT_TRUE(database_->ApplySyncerResponse(first, &changes, Source::PARTIAL));
  // The cell comes from a chunk and not from an object of its own, so the request must look up
  // checksums in two places.
  CellChunk chunk;
  CellChunk_Cell* cell = chunk.add_rows()->add_cells();
  chunk.mutable_rows(0)->set_row_id(row);
  cell->set_col_id(Id('C', "col001"));
  cell->mutable_cell_section()->set_id(cell_id);
  cell->mutable_cell_section()->set_part_checksum(77);
  Put(ChunkKey(kThread, row), chunk.SerializeAsString());

  proto::api::SyncerResponse last;
  last.add_root_ids_to_sync(kThread);
  last.add_root_ids_to_sync(kOtherThread);
  // States are matched to roots by id and not by position: the second root has no state, and one
  // state has no root.
  google::protobuf::RepeatedPtrField<proto::api::LoadObjectState> states;
  proto::api::LoadObjectState* state = states.Add();
  state->set_id(kThread);
  state->set_user_action_id("action");
  state->set_user_action_sequence(4);
  // The server challenges a cell, a message and a message that isn't stored. The answer leaves out
  // the last, as there is no checksum for it.
  state->add_challenge_ids(cell_id);
  state->add_challenge_ids(kMessage);
  state->add_challenge_ids(Id('D', "mess09"));
  // A state of a root the response did not name is passed over.
  states.Add()->set_id(Id('A', "thrd09"));
  // The last number the server can send is followed by the first.
  const std::string last_root = Id('A', "thrd03");
  last.add_root_ids_to_sync(last_root);
  proto::api::LoadObjectState* at_top = states.Add();
  at_top->set_id(last_root);
  // Adding one to this value would overflow a signed 32-bit number, which is undefined in C++, so
  // the filler has to wrap around explicitly.
  at_top->set_user_action_sequence(std::numeric_limits<int32_t>::max());

  proto::api::ChecksumRequest request;
  database_->FillChecksumRequest(&request, last, states);
  EXPECT_TRUE(request.use_receipt());
  EXPECT_TRUE(request.eliminate_checksums());
  // Three roots were named and three are answered, in the order of the response.
  ASSERT_EQ(request.root_data_size(), 3);
  const proto::api::RootData& root = request.root_data(0);
  EXPECT_EQ(root.root_id(), kThread);
  EXPECT_EQ(root.receipt().signature(), 0x5157u);
  EXPECT_EQ(root.user_action_id(), "action");
  // One more than the state's 4, which is how the server recognises the next step of the same
  // action.
  EXPECT_EQ(root.user_action_sequence(), 5);
  std::vector<std::pair<std::string, uint64_t>> elements;
  for (const auto& element : root.element_data()) elements.emplace_back(element.id(), element.part_checksum());
  // The message comes before the cell although the challenge named the cell first. Its 1007 was
  // made by Header from sequence 7, and 77 was put into the chunk by hand.
  EXPECT_EQ(elements, (std::vector<std::pair<std::string, uint64_t>>{{kMessage, 1007}, {cell_id, 77}}));
  EXPECT_EQ(request.root_data(1).root_id(), kOtherThread);
  // A root without a state begins anew: it has neither an action to continue nor elements to
  // answer for.
  EXPECT_FALSE(request.root_data(1).has_user_action_id());
  EXPECT_EQ(request.root_data(1).element_data_size(), 0);
  EXPECT_EQ(request.root_data(2).root_id(), last_root);
  EXPECT_EQ(request.root_data(2).user_action_sequence(), std::numeric_limits<int32_t>::min());
}

TEST_F(RequestFillerTest, DirtinessIsAnyMarkerOfAnObjectOrACell) {
  EXPECT_FALSE(database_->IsDirty());
  // The value is empty because the key alone is the marker.
  Put(DirtyChunkKey(kThread, Id('C', "row001")), "");
  EXPECT_TRUE(database_->IsDirty());
  // Removes the cell's marker, so that the second answer rests on the object's marker alone.
  ASSERT_TRUE(db()->DeleteAll().ok());
  Put(DirtyKey(kMessage), "");
  EXPECT_TRUE(database_->IsDirty());
}

// Markers the disk will not give back are no "nothing waits for upload": the
// read fails, and the plain question answers that something may wait.
TEST_F(RequestFillerTest, MarkersThatCannotBeReadAreNoCleanStore) {
  bool dirty = true;
  // The plain case first: the read works and finds nothing, which later makes the failed read
  // distinguishable from a clean store.
  ASSERT_TRUE(database_->ReadDirty(&dirty));
  EXPECT_FALSE(dirty);
  // Reopened, the store's keys live in a table file, whose reads then fail.
  Put(PreferenceKey("installed_usec"), "1");
  Reopen();
  LogCapture log;
  env_.set_fail_table_reads(true);
  EXPECT_FALSE(database_->ReadDirty(&dirty));
  // The two answers differ on purpose: ReadDirty can report the failure, while IsDirty has just
  // one bit and errs towards "something waits", so that no caller drops edits on a false answer.
  EXPECT_TRUE(database_->IsDirty());
  env_.set_fail_table_reads(false);
  EXPECT_TRUE(log.Contains("The scan of the dirty markers broke off: IO error"));
  // With reads working again the true state appears: nothing was waiting, and the failed scan has
  // left no trace.
  ASSERT_TRUE(database_->ReadDirty(&dirty));
  EXPECT_FALSE(dirty);
}

}  // namespace
}  // namespace syncer
