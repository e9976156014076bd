// A user's session and the next start, through nothing but what the sync
// engine, the handlers and the host reach the database by: a local edit, its
// upload and the server's answer, a server update, then the database closed,
// opened again and loaded as the host loads it at start-up. Every value must
// then be where the engine and the page look for it.
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "api.pb.h"
#include "autocomplete.pb.h"
#include "syncer.pb.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/local_indexes.h"
#include "testing/database_fixture.h"
#include "testing/manual_clock.h"
#include "testing/test_database.h"

namespace syncer {
namespace {

constexpr char kUserId[] = "abcAEAself1";
constexpr char kServer[] = "https://api.workspace.example";

// Eleven characters in all with a six-character tail: Id('A', "thrd01") gives "abcAAthrd01". Each
// kind of object below has its own letter, and case counts: 'E' is a user, 'e' a signal. kUserId
// is written out in the same shape, with the user's 'E'.
std::string Id(char letter, const std::string& tail) { return std::string("abcA") + letter + tail; }

const std::string kThread = Id('A', "thrd01");
const std::string kDocument = Id('B', "docu01");
const std::string kMessage = Id('D', "mess01");
const std::string kAda = Id('E', "adalov");
const std::string kAdaContact = Id('J', "cont01");
const std::string kFolder = Id('O', "fold01");
const std::string kSignal = Id('e', "sign01");
const std::string kWorkgroup = Id('R', "wkgp01");
const std::string kMember = Id('S', "wmem01");

template <typename T>
T* Header(T* object, const std::string& id, int64_t sequence, const std::string& root_id = "") {
  // The checksum is derived from the sequence so that a later check can tell whose it is: the
  // message is sent with sequence 4, so its part checksum is 1004. An empty root_id leaves the
  // field unset rather than set to an empty string.
  object->set_id(id);
  object->set_sequence(sequence);
  object->set_part_checksum(1000 + sequence);
  if (!root_id.empty()) object->set_root_id(root_id);
  return object;
}

// A plain vector, so that a repeated field can be compared with a literal list and printed when
// the two differ.
std::vector<int> List(const google::protobuf::RepeatedField<int32_t>& numbers) {
  return std::vector<int>(numbers.begin(), numbers.end());
}

class DatabaseEndToEndTest : public ::testing::Test {
 protected:
  DatabaseEndToEndTest() : data_(syncer::testing::NewTestPath()) { std::filesystem::create_directories(data_); }
  ~DatabaseEndToEndTest() override {
    // Closed before its directory is removed: as a member, database_ would otherwise be destroyed
    // only after this body. The overload of remove_all that takes an error code reports a failure
    // there instead of throwing, which in a destructor would end the process.
    database_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(data_, ignored);
  }

  // What the host does at every start: open, turn on thumbnails, load.
  void Start() {
    database_ = std::make_unique<Database>();
    ASSERT_TRUE(database_->Open(kUserId, data_, kServer, false, true, false, nullptr, nullptr));
    database_->EnableThumbnailParcels();
    ASSERT_TRUE(database_->Initialize());
  }
  void Restart() {
    // The old database has to be gone before the new one exists. Start alone would construct the
    // new Database first and only then destroy the old one in the assignment.
    database_.reset();
    Start();
  }

  // A handler's edit: the stored copy (when there is one) with the change
  // and the edited field marked.
  void EditWorkgroupName(const std::string& id, const std::string& name) {
    Workgroup workgroup;
    // With true, a temporary id also finds the copy stored under its server id. When there is no
    // copy, the empty object needs its id set by hand, and SaveObject then creates it.
    if (!database_->LoadObject(id, &workgroup, true)) workgroup.set_id(id);
    workgroup.set_name(name);
    workgroup.add_dirty(Workgroup::kNameFieldNumber);
    Changes changes(Changes::LOCAL);
    ASSERT_TRUE(database_->SaveObject(&workgroup, &changes));
  }

  proto::api::SavePayloadsRequest Claim() {
    proto::api::SavePayloadsRequest request;
    Changes changes(Changes::LOCAL);
    // EXPECT and not ASSERT, which returns without a value and so cannot stand in a function that
    // returns one. The call gives false when nothing is waiting, so Claim is only for a moment
    // when an edit is.
    EXPECT_TRUE(database_->GetSavePayloadsRequest(&request, &changes));
    return request;
  }

  // The server's answer to an upload: each uploaded workgroup and member
  // under its server id, with the uploaded values.
  ChangesData Reply(const proto::api::SavePayloadsRequest& request, const std::string& workgroup_id,
                    const std::string& member_id, int64_t sequence) {
    proto::api::SyncerResponse reply;
    for (const Workgroup& sent : request.payloads().workgroups()) {
      Workgroup* answer = Header(reply.mutable_payloads()->add_workgroups(), workgroup_id, sequence);
      answer->set_name(sent.name());
      // The echo of the temporary id is what ties the server's id to the copy made here. An object
      // uploaded under its server id, as in the second upload of the other test, gets none. All
      // workgroups of a request would share one workgroup_id, so a request should hold at most
      // one.
      if (ID::IsTempId(sent.id())) answer->set_temp_id(sent.id());
    }
    for (const WorkgroupMember& sent : request.payloads().workgroup_members()) {
      WorkgroupMember* answer =
          Header(reply.mutable_payloads()->add_workgroup_members(), member_id, sequence, workgroup_id);
      // Not copied from the uploaded member, which was saved here naming the workgroup by its
      // temporary id.
      answer->set_workgroup_id(workgroup_id);
      answer->set_user_id(sent.user_id());
      if (ID::IsTempId(sent.id())) answer->set_temp_id(sent.id());
    }
    Changes changes(Changes::NETWORK);
    // The request goes in beside the reply, as storage takes both payloads: what was sent, and
    // what the server made of it.
    EXPECT_TRUE(database_->ApplySavePayloadsResponse(request, reply, &changes));
    ChangesData told;
    changes.SerializeForJs(&told);
    return told;
  }

  // A fetched update with the objects of a thread, a person, a folder and a
  // signal, the checkpoints and the thread's receipt.
  void ApplyServerUpdate() {
    proto::api::SyncerResponse response;
    Payload* payload = response.mutable_payloads();
    Thread* thread = Header(payload->add_threads(), kThread, 3);
    thread->mutable_inbox_record()->set_effective_title("Roadmap Review");
    thread->set_thread_class(proto::threads::ThreadEnum::DOCUMENT);
    thread->set_secret_path("sesame");
    // FillGetParcelsRequest adds a thread's secret path only for a guest thread, while
    // FillRestoreVersionRequest asks only whether there is a path. Without this flag the parcels
    // check would find no secret path.
    thread->set_is_guest(true);
    Document* document = Header(payload->add_documents(), kDocument, 3, kThread);
    // The way from a document to its thread: the parcels request reads this field to find the
    // secret path, and the restore request does the same with the message's thread_id.
    document->set_thread_id(kThread);
    document->set_updated_usec(5);
    Message* message = Header(payload->add_messages(), kMessage, 4, kThread);
    message->set_thread_id(kThread);
    message->set_text("first!");
    message->set_created_usec(10);
    Header(payload->add_users(), kUserId, 1)->set_read_signals_usec(500);
    Header(payload->add_users(), kAda, 2)->set_name("Ada Lovelace");
    Contact* contact = Header(payload->add_contacts(), kAdaContact, 2);
    contact->set_user_id(kAda);
    contact->set_affinity(4);
    Header(payload->add_folders(), kFolder, 5)->set_title("Quarterly Plans");
    Signal* signal = Header(payload->add_signals(), kSignal, 6);
    // Later than the 500 up to which the user has read signals, so this one is expected in the
    // unread list.
    signal->set_unread_usec(900);
    signal->set_display_usec(900);
    // Three different numbers, so that a checkpoint stored or read under another's name shows: 111
    // belongs to the partial and restore requests, 222 to the update request, 333 to the backlog
    // request.
    payload->set_min_updated_usec(111);
    payload->set_update_checkpoint_usec(222);
    payload->set_backlog_updated_usec(333);
    proto::api::RootData* marker = response.add_group_marker_updates();
    marker->set_root_id(kThread);
    marker->mutable_receipt()->set_signature(0x5157);
    Changes changes(Changes::NETWORK);
    // PARTIAL is an authoritative source, so its checkpoints move without asking whether the
    // database has had server data before.
    ASSERT_TRUE(database_->ApplySyncerResponse(response, &changes, Source::PARTIAL));
  }

  std::vector<std::string> Find(const std::string& query, int kinds) {
    return syncer::testing::FoundIds(database_.get(), query, kinds);
  }
  std::vector<std::string> Listed(const std::string& name) { return syncer::testing::ListedIds(database_.get(), name); }

  // Every time the database stores comes from here.
  syncer::testing::ManualClock clock_{1700000000000000};
  const std::string data_;
  std::unique_ptr<Database> database_;
};

TEST_F(DatabaseEndToEndTest, EveryValueOfASessionIsWhereItShouldBeAfterTheNextStart) {
  Start();
  ASSERT_TRUE(database_->Empty());

  // A workgroup made here, with the user as its member.
  const std::string temp_workgroup = ID::NewTempId(proto::id::WORKGROUP);
  const std::string temp_member = ID::NewTempId(proto::id::WORKGROUP_MEMBER);
  EditWorkgroupName(temp_workgroup, "Rocket Team");
  {
    WorkgroupMember member;
    member.set_id(temp_member);
    member.set_workgroup_id(temp_workgroup);
    // The workgroup is the member's root as well as its workgroup, so both fields hold the
    // temporary id until the answer replaces them.
    member.set_root_id(temp_workgroup);
    member.set_user_id(kUserId);
    member.add_dirty(WorkgroupMember::kUserIdFieldNumber);
    Changes changes(Changes::LOCAL);
    ASSERT_TRUE(database_->SaveObject(&member, &changes));
  }
  ASSERT_TRUE(database_->IsDirty());

  const proto::api::SavePayloadsRequest request = Claim();
  ASSERT_EQ(request.payloads().workgroups_size(), 1);
  EXPECT_EQ(request.payloads().workgroups(0).id(), temp_workgroup);
  EXPECT_EQ(request.payloads().workgroups(0).name(), "Rocket Team");
  ASSERT_EQ(request.payloads().workgroup_members_size(), 1);
  EXPECT_EQ(request.payloads().workgroup_members(0).id(), temp_member);
  EXPECT_EQ(request.client_sequence_id().size(), 32u);
  EXPECT_GT(request.client_sequence(), 0);
  EXPECT_TRUE(request.compress_request());
  // Claimed, not yet confirmed: still waiting.
  EXPECT_TRUE(database_->IsDirty());

  const ChangesData told = Reply(request, kWorkgroup, kMember, 1);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& pair : told.temp_ids()) pairs.emplace_back(pair.temp_id(), pair.real_id());
  // Compared in order and in full: the workgroup's pair, then the member's, and no third.
  EXPECT_EQ(pairs,
            (std::vector<std::pair<std::string, std::string>>{{temp_workgroup, kWorkgroup}, {temp_member, kMember}}));
  // IsDirty starts from true and keeps it when the read fails, so false here also says that the
  // dirty objects could be read.
  EXPECT_FALSE(database_->IsDirty());

  ApplyServerUpdate();
  EXPECT_FALSE(database_->Empty());

  // From here on the values come from a new Database object, so only what reached the directory
  // can answer.
  Restart();

  // The objects, confirmed and under their server ids.
  EXPECT_FALSE(database_->IsDirty());
  EXPECT_FALSE(database_->Empty());
  Workgroup workgroup;
  ASSERT_TRUE(database_->LoadObject(kWorkgroup, &workgroup, false));
  EXPECT_EQ(workgroup.name(), "Rocket Team");
  EXPECT_EQ(workgroup.sequence(), 1);
  EXPECT_EQ(List(workgroup.dirty()), std::vector<int>());
  EXPECT_EQ(List(workgroup.pending()), std::vector<int>());
  WorkgroupMember member;
  ASSERT_TRUE(database_->LoadObject(kMember, &member, false));
  EXPECT_EQ(member.workgroup_id(), kWorkgroup);
  EXPECT_EQ(List(member.pending()), std::vector<int>());
  // A temporary id the page still holds leads to the server's copy.
  Workgroup by_temp_id;
  ASSERT_TRUE(database_->LoadObject(temp_workgroup, &by_temp_id, true));
  EXPECT_EQ(by_temp_id.id(), kWorkgroup);
  // Without following temporary ids the lookup must fail: no second copy may stay behind under the
  // old id.
  EXPECT_FALSE(database_->LoadObject(temp_workgroup, &by_temp_id, false));
  Message message;
  ASSERT_TRUE(database_->LoadObject(kMessage, &message, false));
  EXPECT_EQ(message.text(), "first!");
  EXPECT_EQ(message.sequence(), 4);
  for (const std::string& id : {kThread, kDocument, kMessage, kAda, kAdaContact, kFolder}) {
    EXPECT_TRUE(database_->HasObject(id, false)) << id;
  }

  // The stored lists, and the in-memory ones the start-up load made.
  EXPECT_EQ(Listed("WorkgroupMember/" + kWorkgroup), std::vector<std::string>{kMember});
  // A member left in the list of the temporary id would be stored under two workgroups.
  EXPECT_EQ(Listed("WorkgroupMember/" + temp_workgroup), std::vector<std::string>());
  EXPECT_EQ(Listed("Message/" + kThread), std::vector<std::string>{kMessage});
  EXPECT_EQ(Listed("Folder/affinity"), std::vector<std::string>{kFolder});
  EXPECT_EQ(Listed(kUnreadSignalsList), std::vector<std::string>{kSignal});
  std::string thread_of_document;
  ASSERT_TRUE(database_->local_indexes()->GetThreadIdForDocument(kDocument, &thread_of_document));
  EXPECT_EQ(thread_of_document, kThread);

  // The search index.
  EXPECT_EQ(Find("rocket", proto::autocomplete::WORKGROUP), std::vector<std::string>{kWorkgroup});
  // The contact has a user id and an affinity but no name; the one hit has to be the user.
  EXPECT_EQ(Find("ada", proto::autocomplete::USER), std::vector<std::string>{kAda});
  EXPECT_EQ(Find("quarterly", proto::autocomplete::FOLDER), std::vector<std::string>{kFolder});
  EXPECT_EQ(Find("roadmap", proto::autocomplete::DOCUMENT_THREAD), std::vector<std::string>{kThread});

  // The next requests go on from the checkpoints.
  proto::api::PartialRequest partial;
  ASSERT_TRUE(database_->FillPartialRequest(&partial));
  // Stored as the text "111" and parsed again by ReadCheckpoint. FillPartialRequest would leave it
  // out while a given-up bulk payload is missing, and none was given up here.
  EXPECT_EQ(partial.min_updated_usec(), 111);
  proto::api::UpdateRequest update;
  ASSERT_TRUE(database_->FillUpdateRequest(&update));
  EXPECT_EQ(update.checkpoint_usec(), 222);
  // Nothing in this session stores a checkpoint version, and an absent one has to stay absent
  // instead of being sent as 0.
  EXPECT_FALSE(update.has_checkpoint_version());
  proto::api::BacklogRequest backlog;
  ASSERT_TRUE(database_->FillBacklogRequest(&backlog));
  EXPECT_EQ(backlog.backlog_updated_usec(), 333);
  proto::api::RestoreVersionRequest restore;
  ASSERT_TRUE(database_->FillRestoreVersionRequest(&restore, kMessage));
  EXPECT_EQ(restore.min_updated_usec(), 111);
  EXPECT_EQ(restore.secret_path(), "sesame");
  proto::api::GetParcelsRequest parcels;
  ASSERT_TRUE(database_->FillGetParcelsRequest(&parcels));
  ASSERT_EQ(parcels.parcels_size(), 1);
  EXPECT_EQ(parcels.parcels(0).key(), kDocument);
  ASSERT_EQ(parcels.secret_paths_size(), 1);
  EXPECT_EQ(parcels.secret_paths(0).secret_path(), "sesame");
  proto::api::SyncerResponse last;
  // The roots of the checksum request come from the last response. A state is used only when its
  // id matches one of them, so both name the thread.
  last.add_root_ids_to_sync(kThread);
  google::protobuf::RepeatedPtrField<proto::api::LoadObjectState> states;
  states.Add()->set_id(kThread);
  states.Mutable(0)->add_challenge_ids(kMessage);
  proto::api::ChecksumRequest checksums;
  database_->FillChecksumRequest(&checksums, last, states);
  ASSERT_EQ(checksums.root_data_size(), 1);
  EXPECT_EQ(checksums.root_data(0).receipt().signature(), 0x5157u);
  ASSERT_EQ(checksums.root_data(0).element_data_size(), 1);
  EXPECT_EQ(checksums.root_data(0).element_data(0).id(), kMessage);
  // 1000 plus the message's sequence, 4, as Header set it.
  EXPECT_EQ(checksums.root_data(0).element_data(0).part_checksum(), 1004u);
  // Nothing is left to upload.
  proto::api::SavePayloadsRequest nothing;
  Changes changes(Changes::LOCAL);
  // Called directly and not through Claim, which expects true.
  EXPECT_FALSE(database_->GetSavePayloadsRequest(&nothing, &changes));
}

// An edit that lands while its object's upload is on its way is not taken
// away by the answer: it stays waiting, across the next start, and goes out
// with the next upload under the server id.
TEST_F(DatabaseEndToEndTest, AnEditMadeBetweenClaimAndReplyWaitsAcrossTheNextStart) {
  Start();
  const std::string temp_workgroup = ID::NewTempId(proto::id::WORKGROUP);
  EditWorkgroupName(temp_workgroup, "Rocket Team");
  const proto::api::SavePayloadsRequest request = Claim();
  ASSERT_EQ(request.payloads().workgroups_size(), 1);
  // The name is already claimed when it is edited again, so the same field is both on its way and
  // newly changed.
  EditWorkgroupName(temp_workgroup, "Rocket Crew");
  // This answer still carries "Rocket Team", taken from the claimed request, which must not
  // replace "Rocket Crew".
  Reply(request, kWorkgroup, kMember, 1);
  EXPECT_TRUE(database_->IsDirty());

  Restart();
  EXPECT_TRUE(database_->IsDirty());
  Workgroup workgroup;
  ASSERT_TRUE(database_->LoadObject(temp_workgroup, &workgroup, true));
  EXPECT_EQ(workgroup.id(), kWorkgroup);
  EXPECT_EQ(workgroup.name(), "Rocket Crew");
  // The sequence is the server's although the name is not: the answer was taken, except for the
  // field edited since.
  EXPECT_EQ(workgroup.sequence(), 1);
  // Only the newer edit is marked. The claim of the first one was settled by the answer and leaves
  // nothing pending.
  EXPECT_EQ(List(workgroup.dirty()), std::vector<int>{Workgroup::kNameFieldNumber});
  EXPECT_EQ(List(workgroup.pending()), std::vector<int>());
  EXPECT_EQ(Find("crew", proto::autocomplete::WORKGROUP), std::vector<std::string>{kWorkgroup});

  const proto::api::SavePayloadsRequest again = Claim();
  ASSERT_EQ(again.payloads().workgroups_size(), 1);
  EXPECT_EQ(again.payloads().workgroups(0).id(), kWorkgroup);
  EXPECT_EQ(again.payloads().workgroups(0).name(), "Rocket Crew");
  // Past the bound the first start reserved, though the clock stood still.
  EXPECT_GT(again.client_sequence(), request.client_sequence());
  Reply(again, kWorkgroup, kMember, 2);
  EXPECT_FALSE(database_->IsDirty());

  // A second start, since the confirmation has to be on the disk too: a mark left there would send
  // the name again.
  Restart();
  EXPECT_FALSE(database_->IsDirty());
  ASSERT_TRUE(database_->LoadObject(kWorkgroup, &workgroup, false));
  EXPECT_EQ(workgroup.name(), "Rocket Crew");
  EXPECT_EQ(workgroup.sequence(), 2);
  EXPECT_EQ(List(workgroup.dirty()), std::vector<int>());
  EXPECT_EQ(List(workgroup.pending()), std::vector<int>());
  EXPECT_EQ(Find("crew", proto::autocomplete::WORKGROUP), std::vector<std::string>{kWorkgroup});
}

}  // namespace
}  // namespace syncer
