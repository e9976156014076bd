// Thread state and membership through Call, over threads, memberships,
// invitations, folders and placements stored as the server's copies: who is
// added, removed or leaves and what the metrics say, moves between folders,
// joining, the read position with the unread lists and counts it drives, and
// starring into the starred folder and its collections.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "handlers.pb.h"
#include "syncer.pb.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/local_indexes.h"
#include "testing/folder_fixture.h"
#include "testing/log_capture.h"

namespace syncer {
namespace {

using proto::access::ThreadAccess;
using proto::folders::FolderEnum;
using proto::threads::ThreadEnum;
using proto::threads::ThreadMemberEnum;
using syncer::testing::DirtyList;
using syncer::testing::LogCapture;
using syncer::testing::ServerCopy;
using syncer::testing::ServerId;
using syncer::testing::TakeMetrics;
using syncer::testing::Tell;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

proto::access::AccessUpdate Update(const std::string& id, ThreadAccess::Level level) {
  proto::access::AccessUpdate update;
  update.set_id(id);
  update.set_thread_access_level(level);
  return update;
}

// The folder fixture for its folder made here whose temporary id the server
// has replaced since; its starred folder is the one the tests store.
class ThreadStateTest : public syncer::testing::FolderFixture {
 protected:
  const std::string thread_ = ServerId(proto::id::THREAD, "thrd01");
  const std::string own_member_ = ServerId(proto::id::THREAD_MEMBER, "memslf");

  // The user (with a starred folder) and a group chat the user is a member of.
  void StoreThread(bool personal = false) {
    Payload payload;
    StoreSelf(&payload)->set_starred_folder_id(starred_);
    AddFolder(&payload, starred_, FolderEnum::PRIVATE)->set_creator_id(kUserId);
    Thread* thread = AddThread(&payload, thread_);
    thread->set_thread_class(ThreadEnum::GROUP_CHAT);
    thread->set_personal(personal);
    thread->set_inbox_position(1);
    thread->set_member_id(own_member_);
    thread->add_reachable_permits(proto::access::ALL);
    AddMember(&payload, own_member_, thread_, kUserId)->set_level(ThreadMemberEnum::PARTICIPANT);
    ASSERT_TRUE(Apply(payload));
  }
  std::string StoreMember(const std::string& tail, ThreadAccess::Level level) {
    const std::string user = ServerId(proto::id::USER, tail);
    Payload payload;
    AddMember(&payload, ServerId(proto::id::THREAD_MEMBER, tail), thread_, user)->set_thread_access_level(level);
    EXPECT_TRUE(Apply(payload));
    return user;
  }
  bool UpdateMembers(const proto::handlers::UpdateThreadMembers_Request& request, Changes* changes = nullptr) {
    proto::handlers::UpdateThreadMembers_Response response;
    return Call(proto::handlers::UPDATE_THREAD_MEMBERS, request, &response, changes);
  }
  proto::handlers::UpdateThreadMembers_Request Members() {
    proto::handlers::UpdateThreadMembers_Request request;
    request.set_thread_id(thread_);
    return request;
  }
  std::map<std::string, ThreadMember> MembersByUser() {
    std::map<std::string, ThreadMember> members;
    for (const std::string& id : Listed("ThreadMember/" + thread_)) {
      const ThreadMember member = Stored<ThreadMember>(id);
      members[member.user_id()] = member;
    }
    return members;
  }
  // The thread's live placements, by folder.
  std::map<std::string, FolderObject> PlacementsByFolder() {
    std::map<std::string, FolderObject> placements;
    for (const std::string& id : Listed("FolderObject/object/" + thread_)) {
      const FolderObject placement = Stored<FolderObject>(id);
      placements[placement.folder_id()] = placement;
    }
    return placements;
  }
  bool Star(const std::string& id, bool starred, const std::string& folder_id = "") {
    proto::handlers::Star_Request request;
    request.set_object_id(id);
    request.set_starred(starred);
    if (!folder_id.empty()) request.set_folder_id(folder_id);
    proto::handlers::Star_Response response;
    return Call(proto::handlers::STAR, request, &response);
  }
  // Messages of the thread with sequences first..last, one a second.
  void StoreMessages(int first, int last) {
    Payload payload;
    for (int sequence = first; sequence <= last; ++sequence) {
      AddMessage(&payload, ServerId(proto::id::MESSAGE, "msg" + std::to_string(100 + sequence)), thread_,
                 kNow - 1000000 * (100 - sequence), sequence);
    }
    ASSERT_TRUE(Apply(payload));
  }
  std::set<int> ReadSequences() {
    std::set<int> read;
    for (const std::string& id : Listed("Message/" + thread_)) {
      const Message message = Stored<Message>(id);
      if (message.has_read_usec()) read.insert(message.sequence());
    }
    return read;
  }
};

TEST_F(ThreadStateTest, MembersAreAddedRemovedAndChangedWithTheirMetrics) {
  StoreThread(/*personal=*/true);
  const std::string removed = StoreMember("remvd1", ThreadAccess::EDIT);
  const std::string changed = StoreMember("chngd1", ThreadAccess::EDIT);
  const std::string same = StoreMember("same01", ThreadAccess::VIEW);
  const std::string first = ServerId(proto::id::USER, "added1");
  const std::string second = ServerId(proto::id::USER, "added2");
  proto::handlers::UpdateThreadMembers_Request request = Members();
  *request.add_member_updates() = Update(first, ThreadAccess::OWN);
  *request.add_member_updates() = Update(removed, ThreadAccess::NONE);
  *request.add_member_updates() = Update(ServerId(proto::id::USER, "nobody"), ThreadAccess::NONE);   // nothing
  *request.add_member_updates() = Update(ServerId(proto::id::FOLDER, "notusr"), ThreadAccess::OWN);  // passed over
  *request.add_member_updates() = Update(second, ThreadAccess::VIEW);
  *request.add_member_updates() = Update(changed, ThreadAccess::COMMENT);
  *request.add_member_updates() = Update(same, ThreadAccess::VIEW);
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(UpdateMembers(request, &changes));

  // The removed member leaves the thread's list; the two new ones join it.
  std::map<std::string, ThreadMember> members = MembersByUser();
  ASSERT_THAT(members, SizeIs(5));
  EXPECT_FALSE(members.count(removed));
  members[removed] = Stored<ThreadMember>(ServerId(proto::id::THREAD_MEMBER, "remvd1"));
  for (const auto& [user, level] : {std::pair{first, ThreadAccess::OWN}, std::pair{second, ThreadAccess::VIEW}}) {
    SCOPED_TRACE(user);
    EXPECT_THAT(members[user].id(), StartsWith("temp:F"));
    EXPECT_EQ(members[user].thread_access_level(), level);
    EXPECT_EQ(members[user].level(), ThreadMemberEnum::RECIPIENT);
    EXPECT_EQ(DirtyList(members[user].dirty()), std::vector<int>{1});
  }
  EXPECT_EQ(members[removed].level(), ThreadMemberEnum::REMOVED);
  EXPECT_EQ(DirtyList(members[removed].dirty()), std::vector<int>{10});
  EXPECT_EQ(members[changed].thread_access_level(), ThreadAccess::COMMENT);
  EXPECT_EQ(DirtyList(members[changed].dirty()), std::vector<int>{31});
  // A level the request sends as it is here is no edit: sent, it would put
  // back another device's newer change of that member.
  EXPECT_EQ(members[same].thread_access_level(), ThreadAccess::VIEW);
  EXPECT_THAT(members[same].dirty(), IsEmpty());
  // New members share the personal thread.
  const Thread thread = Stored<Thread>(thread_);
  EXPECT_FALSE(thread.personal());
  EXPECT_EQ(DirtyList(thread.dirty()), std::vector<int>{14});
  EXPECT_THAT(Tell(changes).ids, SizeIs(5));

  EXPECT_THAT(TakeMetrics(handlers_->metrics()),
              ElementsAre("add_thread_member thread_id=" + thread_ + ",user_id=" + first,
                          "remove_thread_member thread_id=" + thread_ + ",user_id=" + removed,
                          "add_thread_member thread_id=" + thread_ + ",user_id=" + second,
                          "add_thread_member_multi recipient_ids=" + first + "," + second + ",thread_id=" + thread_,
                          "remove_thread_member_multi recipient_ids=" + removed + ",thread_id=" + thread_));
}

TEST_F(ThreadStateTest, LeavingTakesTheThreadOnlyOutOfTheUsersOwnPrivateFolders) {
  StoreThread();
  const std::string mine = ServerId(proto::id::FOLDER, "mine01");
  const std::string theirs = ServerId(proto::id::FOLDER, "theirs");
  const std::string shared = ServerId(proto::id::FOLDER, "shared");
  Payload payload;
  AddFolder(&payload, mine, FolderEnum::PRIVATE)->set_creator_id(kUserId);
  AddFolder(&payload, theirs, FolderEnum::PRIVATE)->set_creator_id(ServerId(proto::id::USER, "theirs"));
  AddFolder(&payload, shared, FolderEnum::SHARED)->set_creator_id(kUserId);
  for (const std::string& folder : {mine, theirs, shared}) {
    AddPlacement(&payload, ServerId(proto::id::FOLDER_OBJECT, folder.substr(5)), folder, thread_, "m");
  }
  ASSERT_TRUE(Apply(payload));
  const std::string placement = ServerId(proto::id::FOLDER_OBJECT, mine.substr(5));
  ASSERT_THAT(Listed("FolderObject/folder/" + mine), ElementsAre(placement));

  proto::handlers::UpdateThreadMembers_Request request = Members();
  *request.add_member_updates() = Update(kUserId, ThreadAccess::NONE);
  ASSERT_TRUE(UpdateMembers(request));
  const FolderObject left = Stored<FolderObject>(placement);
  EXPECT_TRUE(left.deleted());
  EXPECT_TRUE(left.has_position());
  EXPECT_EQ(left.position(), "");
  EXPECT_EQ(DirtyList(left.dirty()), (std::vector<int>{9, 3}));
  EXPECT_THAT(Listed("FolderObject/folder/" + mine), IsEmpty());
  std::set<std::string> still;
  for (const auto& [folder, unused] : PlacementsByFolder()) still.insert(folder);
  EXPECT_EQ(still, (std::set<std::string>{theirs, shared}));
  // The membership stays for the server to end; the thread is not written.
  EXPECT_THAT(Stored<ThreadMember>(own_member_).dirty(), IsEmpty());
  EXPECT_THAT(DirtyKeys(), ElementsAre(DirtyKey(placement)));
  EXPECT_THAT(TakeMetrics(handlers_->metrics()),
              ElementsAre("remove_own_thread_member thread_id=" + thread_ + ",user_id=" + kUserId));
}

TEST_F(ThreadStateTest, InvitationsAreMadeAtTheRequestsLevelAndChangedOrRemoved) {
  StoreThread(/*personal=*/true);
  Payload payload;
  std::vector<std::string> invited;
  for (const char* tail : {"invit1", "invit2", "invit3"}) {
    invited.push_back(ServerId(proto::id::INVITED_THREAD_MEMBER, tail));
    ServerCopy(payload.add_invited_thread_members(), invited.back(), thread_)->set_thread_id(thread_);
  }
  ASSERT_TRUE(Apply(payload));
  proto::handlers::UpdateThreadMembers_Request request = Members();
  request.add_contacts()->add_emails("new@example.org");
  request.set_thread_access_level(ThreadAccess::COMMENT);
  *request.add_invited_member_updates() = Update(invited[0], ThreadAccess::NONE);
  *request.add_invited_member_updates() = Update(invited[1], ThreadAccess::VIEW);
  *request.add_invited_member_updates() = Update(invited[2], ThreadAccess::OWN);  // already so here: no edit
  *request.add_invited_member_updates() = Update(ServerId(proto::id::INVITED_THREAD_MEMBER, "absnt1"),
                                                 ThreadAccess::NONE);  // not stored: passed over
  ASSERT_TRUE(UpdateMembers(request));

  EXPECT_EQ(Stored<InvitedThreadMember>(invited[0]).level(), proto::threads::InvitedThreadMemberEnum::REMOVED);
  EXPECT_EQ(DirtyList(Stored<InvitedThreadMember>(invited[0]).dirty()), std::vector<int>{9});
  EXPECT_EQ(Stored<InvitedThreadMember>(invited[1]).thread_access_level(), ThreadAccess::VIEW);
  EXPECT_EQ(DirtyList(Stored<InvitedThreadMember>(invited[1]).dirty()), std::vector<int>{13});
  EXPECT_THAT(Stored<InvitedThreadMember>(invited[2]).dirty(), IsEmpty());
  // The removed invitation leaves the list; the new one joins it.
  const std::vector<std::string> listed = Listed("InvitedThreadMember/" + thread_);
  ASSERT_THAT(listed, SizeIs(3));
  EXPECT_THAT(listed, ::testing::Not(::testing::Contains(invited[0])));
  bool found = false;
  for (const std::string& id : listed) {
    const InvitedThreadMember member = Stored<InvitedThreadMember>(id);
    if (member.email() != "new@example.org") continue;
    found = true;
    EXPECT_EQ(member.thread_access_level(), ThreadAccess::COMMENT);
    EXPECT_EQ(DirtyList(member.dirty()), std::vector<int>{1});
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(Stored<Thread>(thread_).personal());
}

TEST_F(ThreadStateTest, AMoveBetweenTwoSharedFoldersIsOneMoveOnBothPlacements) {
  StoreThread(/*personal=*/true);
  const std::string from = ServerId(proto::id::FOLDER, "from01");
  const std::string to_shared = ServerId(proto::id::FOLDER, "toshar");
  const std::string to_private = ServerId(proto::id::FOLDER, "topriv");
  Payload payload;
  AddFolder(&payload, from, FolderEnum::SHARED);
  AddFolder(&payload, to_shared, FolderEnum::SHARED);
  AddFolder(&payload, to_private, FolderEnum::PRIVATE);
  AddPlacement(&payload, ServerId(proto::id::FOLDER_OBJECT, "old001"), to_private,
               ServerId(proto::id::THREAD, "othr01"), "m");
  ASSERT_TRUE(Apply(payload));
  struct Case {
    std::string thread_id;
    std::string to;
    bool move_context;
    bool personal_after;
  };
  const std::string second_thread = ServerId(proto::id::THREAD, "thrd02");
  auto placements_of = [&](const std::string& thread_id) {
    std::map<std::string, FolderObject> placements;
    for (const std::string& id : Listed("FolderObject/object/" + thread_id)) {
      const FolderObject placement = Stored<FolderObject>(id);
      placements[placement.folder_id()] = placement;
    }
    return placements;
  };
  for (const Case& c : {Case{thread_, to_shared, true, false}, Case{second_thread, to_private, false, true}}) {
    SCOPED_TRACE(c.to);
    // The thread starts in `from`, personal.
    Payload start;
    FolderObject* placement = AddPlacement(&start, ServerId(proto::id::FOLDER_OBJECT, "frm0" + c.thread_id.substr(9)),
                                           from, c.thread_id, "m");
    Thread* thread = AddThread(&start, c.thread_id);
    thread->set_sequence(10);
    thread->set_personal(true);
    ASSERT_TRUE(Apply(start));

    proto::handlers::UpdateThreadMembers_Request request;
    request.set_thread_id(c.thread_id);
    *request.add_folder_updates() = Update(c.to, ThreadAccess::EDIT);
    *request.add_folder_updates() = Update(from, ThreadAccess::NONE);
    ASSERT_TRUE(UpdateMembers(request));

    const FolderObject moved_out = Stored<FolderObject>(placement->id());
    EXPECT_TRUE(moved_out.deleted());
    EXPECT_TRUE(moved_out.has_move_context());
    EXPECT_EQ(moved_out.move_context(), c.move_context);
    EXPECT_EQ(DirtyList(moved_out.dirty()), std::vector<int>{3});
    std::map<std::string, FolderObject> placements = placements_of(c.thread_id);
    ASSERT_THAT(placements, SizeIs(1));
    const FolderObject& moved_in = placements[c.to];
    EXPECT_THAT(moved_in.id(), StartsWith("temp:Q"));
    EXPECT_EQ(moved_in.thread_access_level(), ThreadAccess::EDIT);
    EXPECT_EQ(moved_in.move_context(), c.move_context);
    EXPECT_TRUE(moved_in.has_move_context());
    // At the top of its new folder.
    EXPECT_EQ(Listed("FolderObject/folder/" + c.to).front(), moved_in.id());
    // Filed in a shared folder, the thread is shared.
    EXPECT_EQ(Stored<Thread>(c.thread_id).personal(), c.personal_after);
  }

  // A placement already in the folder changes its level: no second one.
  proto::handlers::UpdateThreadMembers_Request again;
  again.set_thread_id(second_thread);
  *again.add_folder_updates() = Update(to_private, ThreadAccess::VIEW);
  ASSERT_TRUE(UpdateMembers(again));
  std::map<std::string, FolderObject> placements = placements_of(second_thread);
  ASSERT_THAT(placements, SizeIs(1));
  EXPECT_EQ(placements[to_private].thread_access_level(), ThreadAccess::VIEW);
  EXPECT_EQ(DirtyList(placements[to_private].dirty()), (std::vector<int>{1, 23}));
}

// A replica whose copy is stale can hold the thread live in both folders of a
// move: another device moved it into the target, and the checksum repair
// has brought the target's placement here and not yet the source's deletion;
// the server may hold the target's placement deleted again since. The move
// files the thread anew in the target (told as a move) and takes the held
// placement out with the source's, so that the thread ends in the target
// once whatever the server held.
TEST_F(ThreadStateTest, AMoveIntoAFolderThatHoldsTheThreadFilesItThereAnew) {
  StoreThread();
  const std::string from = ServerId(proto::id::FOLDER, "from01");
  const std::string to = ServerId(proto::id::FOLDER, "to0001");
  const std::string out = ServerId(proto::id::FOLDER_OBJECT, "out001");
  const std::string held = ServerId(proto::id::FOLDER_OBJECT, "held01");
  Payload payload;
  AddFolder(&payload, from, FolderEnum::SHARED);
  AddFolder(&payload, to, FolderEnum::SHARED);
  AddPlacement(&payload, out, from, thread_, "m")->set_thread_access_level(ThreadAccess::EDIT);
  AddPlacement(&payload, held, to, thread_, "k")->set_thread_access_level(ThreadAccess::EDIT);
  ASSERT_TRUE(Apply(payload));

  proto::handlers::UpdateThreadMembers_Request request = Members();
  *request.add_folder_updates() = Update(to, ThreadAccess::EDIT);
  *request.add_folder_updates() = Update(from, ThreadAccess::NONE);
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(UpdateMembers(request, &changes));

  for (const std::string& id : {out, held}) {
    SCOPED_TRACE(id);
    const FolderObject gone = Stored<FolderObject>(id);
    EXPECT_TRUE(gone.deleted());
    EXPECT_TRUE(gone.move_context());
    EXPECT_EQ(DirtyList(gone.dirty()), std::vector<int>{3});
  }
  std::map<std::string, FolderObject> placements = PlacementsByFolder();
  ASSERT_THAT(placements, SizeIs(1));
  const FolderObject& filed = placements[to];
  EXPECT_THAT(filed.id(), StartsWith("temp:Q"));
  EXPECT_EQ(filed.thread_access_level(), ThreadAccess::EDIT);
  EXPECT_TRUE(filed.move_context());
  EXPECT_EQ(DirtyList(filed.dirty()), std::vector<int>{1});
  EXPECT_EQ(Listed("FolderObject/folder/" + to).front(), filed.id());
  EXPECT_THAT(Tell(changes).ids, UnorderedElementsAre(out, held, filed.id()));
}

TEST_F(ThreadStateTest, AFolderNamedByAReplacedTemporaryIdIsTheServersCopy) {
  StoreThread();
  const std::string server_id = ServerId(proto::id::FOLDER, "named1");
  const std::string temp = StoreRenamedFolder(server_id);
  const std::string from = ServerId(proto::id::FOLDER, "from01");
  Payload payload;
  AddFolder(&payload, from, FolderEnum::SHARED);
  ASSERT_TRUE(Apply(payload));
  struct Case {
    const char* what;
    std::string thread_tail;
    // Where the server has the thread placed, at VIEW.
    std::string placed_in;
    std::vector<proto::access::AccessUpdate> updates;
    // The thread's live placements after the call, by folder: level and
    // move context.
    std::map<std::string, std::pair<ThreadAccess::Level, bool>> after;
  };
  const Case cases[] = {
      {"moved in from a shared folder",
       "mvin01",
       from,
       {Update(temp, ThreadAccess::EDIT), Update(from, ThreadAccess::NONE)},
       {{server_id, {ThreadAccess::EDIT, true}}}},
      {"given another level",
       "level1",
       server_id,
       {Update(temp, ThreadAccess::EDIT)},
       {{server_id, {ThreadAccess::EDIT, false}}}},
      {"taken out", "remov1", server_id, {Update(temp, ThreadAccess::NONE)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string thread_id = ServerId(proto::id::THREAD, c.thread_tail);
    Payload start;
    AddThread(&start, thread_id);
    AddPlacement(&start, ServerId(proto::id::FOLDER_OBJECT, c.thread_tail), c.placed_in, thread_id, "m")
        ->set_thread_access_level(ThreadAccess::VIEW);
    ASSERT_TRUE(Apply(start));

    proto::handlers::UpdateThreadMembers_Request request;
    request.set_thread_id(thread_id);
    for (const proto::access::AccessUpdate& update : c.updates) *request.add_folder_updates() = update;
    ASSERT_TRUE(UpdateMembers(request));

    std::map<std::string, std::pair<ThreadAccess::Level, bool>> after;
    for (const std::string& id : Listed("FolderObject/object/" + thread_id)) {
      const FolderObject placement = Stored<FolderObject>(id);
      after[placement.folder_id()] = {placement.thread_access_level(), placement.move_context()};
    }
    EXPECT_EQ(after, c.after);
    EXPECT_THAT(Listing(temp), IsEmpty());
  }
}

TEST_F(ThreadStateTest, MembershipRequestsWithIdsOfTheWrongFormWriteNothing) {
  StoreThread();
  const std::vector<std::string> before = Keys("");
  struct Case {
    const char* what;
    void (*fill)(proto::handlers::UpdateThreadMembers_Request*, const std::string& thread);
    const char* line;  // null: refused without a form line
  };
  const Case cases[] = {
      {"a folder as the thread", [](auto* r, const auto&) { r->set_thread_id(ServerId(proto::id::FOLDER, "fold01")); },
       "thread '"},
      {"a thread not stored", [](auto* r, const auto&) { r->set_thread_id(ServerId(proto::id::THREAD, "absnt1")); },
       nullptr},
      {"a thread as a folder", [](auto* r, const auto& t) { *r->add_folder_updates() = Update(t, ThreadAccess::OWN); },
       "folder '"},
      {"a broken user id",
       [](auto* r, const auto&) { *r->add_member_updates() = Update("abcAE/x#yz1", ThreadAccess::OWN); }, "user '"},
      {"a member as an invitation",
       [](auto* r, const auto&) {
         *r->add_invited_member_updates() = Update(ServerId(proto::id::THREAD_MEMBER, "memslf"), ThreadAccess::NONE);
       },
       "invitation '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    proto::handlers::UpdateThreadMembers_Request request = Members();
    request.add_contacts()->add_emails("a@example.org");  // would be written
    c.fill(&request, thread_);
    LogCapture capture;
    EXPECT_FALSE(UpdateMembers(request));
    if (c.line) EXPECT_TRUE(capture.Contains(std::string("UPDATE_THREAD_MEMBERS refused: ") + c.line));
  }
  EXPECT_EQ(Keys(""), before);
}

TEST_F(ThreadStateTest, JoiningNeedsTheJoinPermitAndNamesTheThreadAsStored) {
  StoreThread();
  proto::handlers::JoinThread_Request request;
  request.set_thread_id(thread_);
  proto::handlers::JoinThread_Response response;
  EXPECT_FALSE(Call(proto::handlers::JOIN_THREAD, request, &response));
  EXPECT_THAT(DirtyKeys(), IsEmpty());

  // A thread made here that has its server id since, open to joining.
  const std::string temp = "temp:A" + std::string(31, 'b');
  Thread local;
  local.set_id(temp);
  local.add_permits(proto::access::JOIN);
  local.add_dirty(1);
  ASSERT_TRUE(Save({&local}));
  Payload sent;
  std::string client_id;
  int64_t sequence;
  Changes claimed(Changes::NETWORK);
  ASSERT_TRUE(database_->storage()->ClaimDirtyObjects(&sent, &client_id, &sequence, &claimed));
  const std::string joined = ServerId(proto::id::THREAD, "joind1");
  Payload answer;
  Thread* server = ServerCopy(answer.add_threads(), joined, joined);
  server->set_temp_id(temp);
  server->add_permits(proto::access::JOIN);
  ASSERT_TRUE(database_->storage()->SavePayloads(sent, answer, &claimed));

  request.set_thread_id(temp);
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(Call(proto::handlers::JOIN_THREAD, request, &response, &changes));
  EXPECT_FALSE(response.has_bool_1());
  const std::vector<std::string> members = Listed("ThreadMember/" + joined);
  ASSERT_THAT(members, SizeIs(1));
  const ThreadMember member = Stored<ThreadMember>(members[0]);
  EXPECT_EQ(member.thread_id(), joined);
  EXPECT_EQ(member.root_id(), joined);
  EXPECT_EQ(member.user_id(), kUserId);
  EXPECT_EQ(member.added_by(), kUserId);
  EXPECT_EQ(member.added_usec(), kNow);
  EXPECT_EQ(member.level(), ThreadMemberEnum::PARTICIPANT);
  EXPECT_TRUE(member.joined_thread());
  EXPECT_EQ(DirtyList(member.dirty()), std::vector<int>{1});
  const Thread thread = Stored<Thread>(joined);
  EXPECT_THAT(thread.permits(), ElementsAre(proto::access::JOIN, proto::access::ALL));
  EXPECT_EQ(DirtyList(thread.dirty()), std::vector<int>{22});
  EXPECT_THAT(Tell(changes).ids, UnorderedElementsAre(joined, members[0]));
}

TEST_F(ThreadStateTest, MarkingReadUpToASequenceClearsTheUnreadCountAndTheLists) {
  StoreThread();
  Payload payload;
  Thread* thread = AddThread(&payload, thread_);
  thread->set_sequence(2);
  thread->set_thread_class(ThreadEnum::GROUP_CHAT);
  thread->set_inbox_position(1);
  thread->set_member_id(own_member_);
  thread->set_seen_message_sequence(5);
  thread->set_unread_count(2);
  thread->set_from_mark_as_unread(true);
  thread->mutable_inbox_record()->set_deprecated_read_state(Thread::UNREAD);
  ASSERT_TRUE(Apply(payload));
  ASSERT_THAT(Listed("Thread/unread"), ElementsAre(thread_));
  ASSERT_EQ(database_->local_indexes()->UnreadChatCount(), 1);

  proto::handlers::ThreadMarkAsRead_Request request;
  request.set_thread_id(thread_);
  request.set_seen_message_sequence(3);  // behind what was seen, marked unread here: nothing to do
  proto::handlers::ThreadMarkAsRead_Response response;
  Changes nothing(Changes::LOCAL);
  ASSERT_TRUE(Call(proto::handlers::THREAD_MARK_AS_READ, request, &response, &nothing));
  EXPECT_TRUE(nothing.empty(false));

  request.set_seen_message_sequence(7);
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(Call(proto::handlers::THREAD_MARK_AS_READ, request, &response, &changes));
  const Thread read = Stored<Thread>(thread_);
  EXPECT_EQ(read.seen_message_sequence(), 7);
  EXPECT_FALSE(read.has_unread_count());
  EXPECT_FALSE(read.has_from_mark_as_unread());
  EXPECT_FALSE(read.inbox_record().has_deprecated_read_state());
  EXPECT_EQ(DirtyList(read.dirty()), (std::vector<int>{16, 13, 17}));
  EXPECT_THAT(Listed("Thread/unread"), IsEmpty());
  EXPECT_EQ(database_->local_indexes()->UnreadChatCount(), 0);
  EXPECT_TRUE(Tell(changes).data.unread_count_changed());
}

// A thread this replica holds read up to and past the sequence may be unread
// on the server: another device may have marked it unread since, unseen
// here. What the user asked, read, goes out as the cleared unread count; the
// read position held here stays off the upload, since another device may
// have read further, and the inbox record, the server's, with it. A thread
// that is marked unread here keeps that mark against an older read.
TEST_F(ThreadStateTest, MarkingReadBehindWhatWasSeenSendsOnlyTheClearedCount) {
  StoreThread();
  Payload payload;
  Thread* thread = AddThread(&payload, thread_);
  thread->set_sequence(2);
  thread->set_thread_class(ThreadEnum::GROUP_CHAT);
  thread->set_inbox_position(1);
  thread->set_member_id(own_member_);
  thread->set_seen_message_sequence(5);
  ASSERT_TRUE(Apply(payload));

  proto::handlers::ThreadMarkAsRead_Request request;
  request.set_thread_id(thread_);
  request.set_seen_message_sequence(3);
  proto::handlers::ThreadMarkAsRead_Response response;
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(Call(proto::handlers::THREAD_MARK_AS_READ, request, &response, &changes));
  const Thread read = Stored<Thread>(thread_);
  EXPECT_EQ(read.seen_message_sequence(), 5);
  EXPECT_FALSE(read.has_unread_count());
  EXPECT_EQ(DirtyList(read.dirty()), std::vector<int>{13});
  EXPECT_THAT(Tell(changes).ids, ElementsAre(thread_));
}

TEST_F(ThreadStateTest, MarkingReadWithoutASequenceReadsTheNewestThirtyAndTheLatestReply) {
  StoreThread();
  StoreMessages(1, 35);
  Payload chain;
  const std::string parent = ServerId(proto::id::MESSAGE, "msg101");
  Message* reply = AddMessage(&chain, ServerId(proto::id::MESSAGE, "reply1"), thread_, kNow, 40);
  reply->mutable_annotation()->set_id(parent);
  reply->mutable_annotation()->set_is_last_for_annotation(true);
  reply->set_sent_sequence(41);
  Thread* thread = AddThread(&chain, thread_);
  thread->set_sequence(2);
  thread->set_member_id(own_member_);
  thread->add_reachable_permits(proto::access::ALL);
  ASSERT_TRUE(Apply(chain));
  ASSERT_THAT(Listed("Message/reply-chain/" + thread_), ElementsAre(parent));

  proto::handlers::ThreadMarkAsRead_Request request;
  request.set_thread_id(thread_);
  proto::handlers::ThreadMarkAsRead_Response response;
  ASSERT_TRUE(Call(proto::handlers::THREAD_MARK_AS_READ, request, &response));
  // The newest thirty are 6 to 35; the reply's sent sequence is the highest.
  std::set<int> expected;
  for (int sequence = 6; sequence <= 35; ++sequence) expected.insert(sequence);
  EXPECT_EQ(ReadSequences(), expected);
  const Message read_reply = Stored<Message>(ServerId(proto::id::MESSAGE, "reply1"));
  EXPECT_EQ(read_reply.read_usec(), kNow);
  EXPECT_THAT(read_reply.dirty(), IsEmpty());
  EXPECT_EQ(Stored<Thread>(thread_).seen_message_sequence(), 41);
  // Read times are the client's own: only the thread goes up.
  EXPECT_THAT(DirtyKeys(), ElementsAre(DirtyKey(thread_)));
}

TEST_F(ThreadStateTest, MarkingReadFailsWholeWhenARecentMessageCannotBeRead) {
  StoreThread();
  StoreMessages(1, 3);
  // A listed message whose object is missing.
  Put(IndexKey("Message/" + thread_, EncodeUint64Key(kNow, false), ServerId(proto::id::MESSAGE, "gone01")),
      ServerId(proto::id::MESSAGE, "gone01"));
  const std::vector<std::string> before = Keys(kObjectPrefix);
  proto::handlers::ThreadMarkAsRead_Request request;
  request.set_thread_id(thread_);
  proto::handlers::ThreadMarkAsRead_Response response;
  EXPECT_FALSE(Call(proto::handlers::THREAD_MARK_AS_READ, request, &response));
  EXPECT_THAT(ReadSequences(), IsEmpty());
  EXPECT_EQ(Keys(kObjectPrefix), before);
}

TEST_F(ThreadStateTest, WhoCannotReadTheActivityReadsUpToTheSnippetAndGuestsNotAtAll) {
  StoreThread();
  StoreMessages(1, 3);
  Payload payload;
  Thread* thread = AddThread(&payload, thread_);
  thread->set_sequence(2);
  thread->set_member_id(own_member_);
  thread->add_reachable_permits(proto::access::READ_DOCUMENT);
  thread->mutable_inbox_record()->mutable_snippet_message()->set_sequence(8);
  thread->mutable_inbox_record()->mutable_snippet_message()->set_sent_sequence(9);
  ASSERT_TRUE(Apply(payload));
  proto::handlers::ThreadMarkAsRead_Request request;
  request.set_thread_id(thread_);
  proto::handlers::ThreadMarkAsRead_Response response;
  ASSERT_TRUE(Call(proto::handlers::THREAD_MARK_AS_READ, request, &response));
  EXPECT_EQ(Stored<Thread>(thread_).seen_message_sequence(), 9);
  EXPECT_THAT(ReadSequences(), IsEmpty());

  const std::string guest = ServerId(proto::id::THREAD, "guest1");
  Payload guests;
  Thread* guest_thread = AddThread(&guests, guest);
  guest_thread->set_is_guest(true);
  guest_thread->mutable_inbox_record()->set_max_inbox_visible_message_sequence(5);
  guest_thread->mutable_inbox_record()->mutable_snippet_message()->set_sequence(8);
  ASSERT_TRUE(Apply(guests));
  const std::string before = Get(ObjectKey(guest));
  request.set_thread_id(guest);
  EXPECT_FALSE(Call(proto::handlers::THREAD_MARK_AS_READ, request, &response));
  proto::handlers::ThreadMarkAsUnread_Request unread;
  unread.set_thread_id(guest);
  proto::handlers::ThreadMarkAsUnread_Response unread_response;
  EXPECT_FALSE(Call(proto::handlers::THREAD_MARK_AS_UNREAD, unread, &unread_response));
  EXPECT_EQ(Get(ObjectKey(guest)), before);
}

TEST_F(ThreadStateTest, MarkingUnreadStepsBackOneVisibleMessageAndCountsTheChatUnread) {
  StoreThread();
  Payload payload;
  for (int sequence = 5; sequence <= 9; ++sequence) {
    AddMessage(&payload, ServerId(proto::id::MESSAGE, "msg" + std::to_string(100 + sequence)), thread_,
               kNow - 1000000 * (100 - sequence), sequence)
        ->set_read_usec(kNow - 1);
  }
  Thread* thread = AddThread(&payload, thread_);
  thread->set_sequence(2);
  thread->set_thread_class(ThreadEnum::GROUP_CHAT);
  thread->set_inbox_position(1);
  thread->set_member_id(own_member_);
  thread->add_reachable_permits(proto::access::ALL);
  thread->set_seen_message_sequence(9);
  thread->mutable_inbox_record()->set_max_inbox_visible_message_sequence(9);
  AddMember(&payload, own_member_, thread_, kUserId)->set_seen_message_sequence(9);
  ASSERT_TRUE(Apply(payload));
  ASSERT_EQ(database_->local_indexes()->UnreadChatCount(), 0);
  ASSERT_THAT(Listed("Thread/unread"), IsEmpty());

  proto::handlers::ThreadMarkAsUnread_Request request;
  request.set_thread_id(thread_);
  proto::handlers::ThreadMarkAsUnread_Response response;
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(Call(proto::handlers::THREAD_MARK_AS_UNREAD, request, &response, &changes));
  const Thread unread = Stored<Thread>(thread_);
  EXPECT_EQ(unread.seen_message_sequence(), 8);
  EXPECT_EQ(unread.unread_count(), 1);
  EXPECT_TRUE(unread.from_mark_as_unread());
  // The inbox record holds no old read state to clear: it is the server's,
  // and is not sent.
  EXPECT_EQ(DirtyList(unread.dirty()), (std::vector<int>{16, 13}));
  // The membership's position follows, as the client's own.
  const ThreadMember member = Stored<ThreadMember>(own_member_);
  EXPECT_EQ(member.seen_message_sequence(), 8);
  EXPECT_THAT(member.dirty(), IsEmpty());
  // Only the message past the new position lost its read time.
  EXPECT_EQ(ReadSequences(), (std::set<int>{5, 6, 7, 8}));
  EXPECT_EQ(database_->local_indexes()->UnreadChatCount(), 1);
  EXPECT_THAT(Listed("Thread/unread"), ElementsAre(thread_));
  EXPECT_TRUE(Tell(changes).data.unread_count_changed());
}

// A thread this replica holds unread past the target may be read on the
// server: another device may have read it since, unseen here. What the user
// asked, unread, goes out as the unread count held here; the read position
// here is no part of the request and may be behind another device's.
TEST_F(ThreadStateTest, MarkingUnreadAheadOfTheReadPositionSendsOnlyTheUnreadCount) {
  StoreThread();
  for (const int count : {3, 0}) {
    SCOPED_TRACE("unread count " + std::to_string(count));
    const std::string thread_id = ServerId(proto::id::THREAD, "unrd0" + std::to_string(count));
    Payload payload;
    Thread* thread = AddThread(&payload, thread_id);
    thread->set_sequence(2);
    thread->set_member_id(own_member_);
    thread->add_reachable_permits(proto::access::READ_DOCUMENT);  // no recent messages read
    thread->set_seen_message_sequence(4);
    thread->mutable_inbox_record()->set_max_inbox_visible_message_sequence(20);
    if (count > 0) thread->set_unread_count(count);
    ASSERT_TRUE(Apply(payload));
    proto::handlers::ThreadMarkAsUnread_Request request;
    request.set_thread_id(thread_id);
    proto::handlers::ThreadMarkAsUnread_Response response;
    ASSERT_TRUE(Call(proto::handlers::THREAD_MARK_AS_UNREAD, request, &response));
    const Thread unread = Stored<Thread>(thread_id);
    EXPECT_EQ(unread.seen_message_sequence(), 4);
    EXPECT_EQ(unread.unread_count(), count > 0 ? count : 1);
    EXPECT_TRUE(unread.from_mark_as_unread());
    EXPECT_EQ(DirtyList(unread.dirty()), std::vector<int>{13});
    EXPECT_EQ(Stored<ThreadMember>(own_member_).seen_message_sequence(), 19);
  }
}

TEST_F(ThreadStateTest, StarringFilesAnewAtTheTopAndUnstarringTakesItOut) {
  StoreThread();
  Payload payload;
  AddPlacement(&payload, ServerId(proto::id::FOLDER_OBJECT, "strd01"), starred_, ServerId(proto::id::THREAD, "othr01"),
               "m");
  ASSERT_TRUE(Apply(payload));

  ASSERT_TRUE(Star(thread_, true));
  Thread thread = Stored<Thread>(thread_);
  EXPECT_TRUE(thread.starred());
  EXPECT_THAT(thread.dirty(), IsEmpty());
  std::map<std::string, FolderObject> placements = PlacementsByFolder();
  ASSERT_THAT(placements, SizeIs(1));
  const FolderObject first = placements[starred_];
  EXPECT_EQ(first.object_type(), proto::folders::FolderObjectEnum::THREAD);
  EXPECT_EQ(first.thread_access_level(), ThreadAccess::OWN);
  EXPECT_EQ(Listed("FolderObject/folder/" + starred_).front(), first.id());
  EXPECT_THAT(TakeMetrics(handlers_->metrics()), ElementsAre("star_thread thread_id=" + thread_));

  // Again: the old placement goes, a new one takes the top.
  ASSERT_TRUE(Star(thread_, true));
  const FolderObject old = Stored<FolderObject>(first.id());
  EXPECT_TRUE(old.deleted());
  EXPECT_EQ(DirtyList(old.dirty()), (std::vector<int>{1, 9, 3}));
  placements = PlacementsByFolder();
  ASSERT_THAT(placements, SizeIs(1));
  EXPECT_NE(placements[starred_].id(), first.id());
  EXPECT_THAT(TakeMetrics(handlers_->metrics()), ElementsAre("star_thread thread_id=" + thread_));

  ASSERT_TRUE(Star(thread_, false));
  EXPECT_FALSE(Stored<Thread>(thread_).starred());
  EXPECT_THAT(PlacementsByFolder(), IsEmpty());
  EXPECT_THAT(TakeMetrics(handlers_->metrics()), ElementsAre("unstar_thread thread_id=" + thread_));
  // Nothing left to unstar.
  EXPECT_FALSE(Star(thread_, false));
  EXPECT_THAT(TakeMetrics(handlers_->metrics()), IsEmpty());
}

// The page hears a failed call, so nothing may have changed: the thread's own
// flag is left as it was, whether it was never set or says starred with no
// placement left behind it.
// Unstarring what has no star is a failed call that writes nothing; a
// thread whose own flag still says starred, with no placement left, is
// unstarred by clearing the flag alone.
TEST_F(ThreadStateTest, UnstarringWithoutAPlacementWritesOnlyAStaleFlag) {
  StoreThread();
  for (const bool flagged : {false, true}) {
    SCOPED_TRACE(flagged ? "flag set, no placement" : "never starred");
    if (flagged) {
      Thread thread = Stored<Thread>(thread_);
      thread.set_starred(true);
      ASSERT_TRUE(Save({&thread}));
    }
    const std::vector<std::string> keys = Keys("");
    const std::string before = Get(ObjectKey(thread_));
    Changes changes(Changes::LOCAL);
    proto::handlers::Star_Request request;
    request.set_object_id(thread_);
    request.set_starred(false);
    proto::handlers::Star_Response response;
    EXPECT_EQ(Call(proto::handlers::STAR, request, &response, &changes), flagged);
    // The flag's index entry goes with it, and nothing else.
    std::vector<std::string> left = keys;
    std::erase_if(left, [](const std::string& key) { return key.starts_with("index/Thread/starred/"); });
    EXPECT_EQ(left.size(), keys.size() - (flagged ? 1 : 0));
    EXPECT_EQ(Keys(""), left);
    EXPECT_FALSE(Stored<Thread>(thread_).starred());
    if (flagged) {
      EXPECT_NE(Get(ObjectKey(thread_)), before);
      EXPECT_THAT(Tell(changes).ids, ElementsAre(thread_));
      EXPECT_THAT(Stored<Thread>(thread_).dirty(), IsEmpty());
    } else {
      EXPECT_EQ(Get(ObjectKey(thread_)), before);
      EXPECT_THAT(Tell(changes).ids, IsEmpty());
    }
  }
}

TEST_F(ThreadStateTest, AStarInACollectionIsFoundAndCollectionsThatFileEachOtherEndTheSearch) {
  StoreThread();
  const std::string collection = ServerId(proto::id::FOLDER, "colln1");
  const std::string inner = ServerId(proto::id::FOLDER, "colln2");
  const std::string folder = ServerId(proto::id::FOLDER, "fstar1");
  Payload payload;
  AddFolder(&payload, collection, FolderEnum::PRIVATE)->set_folder_class(FolderEnum::COLLECTION);
  AddFolder(&payload, inner, FolderEnum::PRIVATE)->set_folder_class(FolderEnum::COLLECTION);
  AddPlacement(&payload, ServerId(proto::id::FOLDER_OBJECT, "pcol01"), starred_, collection, "m",
               proto::folders::FolderObjectEnum::FOLDER);
  AddPlacement(&payload, ServerId(proto::id::FOLDER_OBJECT, "pcol02"), collection, inner, "m",
               proto::folders::FolderObjectEnum::FOLDER);
  // The inner collection files the outer one again.
  AddPlacement(&payload, ServerId(proto::id::FOLDER_OBJECT, "pcol03"), inner, collection, "n",
               proto::folders::FolderObjectEnum::FOLDER);
  AddPlacement(&payload, ServerId(proto::id::FOLDER_OBJECT, "pfold1"), inner, folder, "m",
               proto::folders::FolderObjectEnum::FOLDER);
  ASSERT_TRUE(Apply(payload));

  // Found two collections down.
  ASSERT_TRUE(Star(folder, false));
  EXPECT_TRUE(Stored<FolderObject>(ServerId(proto::id::FOLDER_OBJECT, "pfold1")).deleted());
  EXPECT_THAT(TakeMetrics(handlers_->metrics()), ElementsAre("unstar_folder folder_id=" + folder));

  // Not there: the search ends where the collections come back, said once.
  LogCapture capture;
  EXPECT_FALSE(Star(ServerId(proto::id::THREAD, "absnt1"), false));
  int lines = 0;
  for (const std::string& line : capture.messages())
    lines += line.find("in itself; not searched again") != std::string::npos;
  EXPECT_EQ(lines, 1);

  // A star into another folder.
  const std::string target = ServerId(proto::id::FOLDER, "target");
  ASSERT_TRUE(Star(folder, true, target));
  const std::vector<std::string> filed = Listed("FolderObject/folder/" + target);
  ASSERT_THAT(filed, SizeIs(1));
  EXPECT_EQ(Stored<FolderObject>(filed[0]).object_type(), proto::folders::FolderObjectEnum::FOLDER);
  EXPECT_FALSE(Stored<FolderObject>(filed[0]).has_thread_access_level());
}

TEST_F(ThreadStateTest, AStarNamesAFolderAndATargetByAReplacedTemporaryIdAsStored) {
  StoreThread();
  const std::string server_id = ServerId(proto::id::FOLDER, "named1");
  const std::string temp = StoreRenamedFolder(server_id);

  // Filed into a folder the page still names by its temporary id: under the
  // server id, where the folder's listing finds it.
  ASSERT_TRUE(Star(thread_, true, temp));
  EXPECT_THAT(ListedObjects(server_id), ElementsAre(thread_));
  EXPECT_THAT(Listing(temp), IsEmpty());

  // The folder starred by its temporary id is placed as the server's folder,
  // so that the page, which has its server id by now, unstars it by that.
  ASSERT_TRUE(Star(temp, true));
  EXPECT_THAT(ListedObjects(starred_), ElementsAre(server_id));
  ASSERT_TRUE(Star(server_id, false));
  EXPECT_THAT(Listing(starred_), IsEmpty());
  // And the temporary id finds the server's placement too.
  ASSERT_TRUE(Star(server_id, true));
  ASSERT_TRUE(Star(temp, false));
  EXPECT_THAT(Listing(starred_), IsEmpty());
}

TEST_F(ThreadStateTest, AStarNeedsAStarredFolderAndIdsOfItsForm) {
  Payload payload;
  StoreSelf(&payload);
  AddThread(&payload, thread_);
  ASSERT_TRUE(Apply(payload));
  EXPECT_FALSE(Star(thread_, true));  // no starred folder
  StoreThread();
  const std::vector<std::string> before = Keys("");
  struct Case {
    std::string id;
    std::string folder;
    const char* line;
  };
  const Case cases[] = {
      {ServerId(proto::id::MESSAGE, "msg001"), "", "STAR refused: '"},
      {"temp:A/x#", "", "STAR refused: '"},
      {thread_, thread_, "STAR refused: folder '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    LogCapture capture;
    EXPECT_FALSE(Star(c.id, true, c.folder));
    EXPECT_TRUE(capture.Contains(c.line));
  }
  EXPECT_EQ(Keys(""), before);
}

}  // namespace
}  // namespace syncer
