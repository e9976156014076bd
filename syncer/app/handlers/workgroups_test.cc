// Workgroups through Call, over users, folders, workgroups and their members
// stored as the server's copies: creating one over an existing folder or a
// folder the server is to make (and the folders refused), its settings with
// their dirty marks, members added, removed and invited with their metrics
// and the user's own standing, one member's level, and a purge that leaves
// the folder as a shared root; what each left in the store, its dirty lists,
// the member lists and the change record.
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "handlers.pb.h"
#include "syncer.pb.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "teams_common.pb.h"
#include "testing/folder_fixture.h"

namespace syncer {
namespace {

using proto::folders::FolderEnum;
using proto::folders::InvitedFolderMemberEnum;
using proto::teams::WorkgroupEnum;
using proto::teams::WorkgroupMemberEnum;
using syncer::testing::DirtyList;
using syncer::testing::ServerId;
using syncer::testing::TakeMetrics;
using syncer::testing::Tell;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Each test stores a starting state with Apply, as copies from the server, sends a request through
// Call, then reads back what it left: records through Stored, lists through Listed, upload marks
// through DirtyKeys and DirtyList, and the ids the page is told of through Tell. StoreWorkgroup
// comes first in each test, because the ids below name stored records only after it has run.
// Requests that must leave no trace go through ExpectRefused.
class WorkgroupsTest : public syncer::testing::FolderFixture {
 protected:
  // The ids are fixed, so a test can read a record by its id even after it has dropped out of the
  // list it was found in, as a removed membership does.
  const std::string company_ = ServerId(proto::id::COMPANY, "cmpny1");
  const std::string root_ = ServerId(proto::id::FOLDER, "wgroot");
  const std::string workgroup_ = ServerId(proto::id::WORKGROUP, "wgrp01");
  const std::string other_ = ServerId(proto::id::USER, "other1");
  const std::string third_ = ServerId(proto::id::USER, "third1");
  const std::string own_membership_ = ServerId(proto::id::WORKGROUP_MEMBER, "memslf");
  const std::string other_membership_ = ServerId(proto::id::WORKGROUP_MEMBER, "memoth");
  const std::string pending_ = ServerId(proto::id::INVITED_FOLDER_MEMBER, "pendng");

  // The user and two other users; a workgroup of the company over a shared
  // root, with the user and `other_` as members and one pending invitation.
  void StoreWorkgroup() {
    // Folder and workgroup name each other, so all the records go into one payload and are applied
    // together.
    Payload payload;
    StoreSelfWithFolders(&payload)->set_company_id(company_);
    AddUser(&payload, other_, "Other Person", "Other");
    AddUser(&payload, third_, "Third Person", "Third");
    // The link runs both ways: the folder carries the workgroup's id and the workgroup carries the
    // folder's. The purge tests and the refusal of a folder that already has a workgroup depend on
    // the folder's side of it.
    AddFolder(&payload, root_, FolderEnum::SHARED)->set_workgroup_id(workgroup_);
    Workgroup* workgroup = AddWorkgroup(&payload, workgroup_, root_, company_);
    workgroup->set_name("Team");
    // The user's own standing is kept on the workgroup itself, apart from the membership record
    // added below. The two are separate values, and a test that changes one has to look at the
    // other as well.
    workgroup->set_member_level(WorkgroupMemberEnum::MEMBER);
    AddWorkgroupMember(&payload, own_membership_, workgroup_, kUserId);
    AddWorkgroupMember(&payload, other_membership_, workgroup_, other_);
    // Invitations belong to the root folder, not to the workgroup, so tests find this one under
    // "InvitedFolderMember/" plus the folder's id.
    AddInvitation(&payload, pending_, root_, "pending@example.org");
    // A failed ASSERT returns from the function it stands in, which is why this helper must return
    // void.
    ASSERT_TRUE(Apply(payload));
  }

  // Whether the call failed, wrote nothing and told the page nothing.
  template <typename Response, typename Request>
  void ExpectRefused(proto::handlers::Handler handler, const Request& request) {
    // The keys are compared with those from before the call, not with an empty list, since a test
    // may already have changed records. The settings test, for one, updates the workgroup twice
    // before its refused call.
    const std::vector<std::string> dirty_before = DirtyKeys();
    Changes changes(Changes::LOCAL);
    // Response appears in no parameter, so callers have to name it; Request is deduced from the
    // argument.
    Response response;
    EXPECT_FALSE(Call(handler, request, &response, &changes));
    EXPECT_EQ(DirtyKeys(), dirty_before);
    EXPECT_THAT(Tell(changes).ids, IsEmpty());
  }

  // The memberships of the workgroup, by user.
  std::map<std::string, WorkgroupMember> MembersByUser() {
    // Built from the workgroup's list, so a removed membership has no entry. A user listed twice
    // would keep only the last membership read.
    std::map<std::string, WorkgroupMember> members;
    for (const std::string& id : Listed("WorkgroupMember/" + workgroup_)) {
      const WorkgroupMember member = Stored<WorkgroupMember>(id);
      members[member.user_id()] = member;
    }
    return members;
  }
};

TEST_F(WorkgroupsTest, AWorkgroupTakesASharedRootWithoutWorkgroupAndItsMembersAndInvitations) {
  StoreWorkgroup();
  const std::string folder_id = ServerId(proto::id::FOLDER, "newtem");
  Payload payload;
  // Shared, without a parent and without a workgroup id: the refused cases further down each show
  // what happens when one such condition does not hold.
  AddFolder(&payload, folder_id, FolderEnum::SHARED);
  ASSERT_TRUE(Apply(payload));

  proto::handlers::CreateWorkgroup_Request request;
  request.set_name("Design");
  request.set_folder_id(folder_id);
  request.add_user_ids(other_);
  request.add_user_ids(ServerId(proto::id::USER, "absent"));  // not stored: skipped
  proto::users::AddressBookContact* contact = request.add_invite_contacts();
  contact->set_name("Invitee");
  contact->add_emails("invitee@example.org");
  // With both an email and a phone number given, the invitation keeps the email in its own field
  // and takes the phone number as its contact info.
  contact->add_phone_numbers("+15550100");
  request.set_color(FolderEnum::LIGHT_PURPLE);
  request.set_company_id(company_);
  request.set_description("The design team");
  // Set to false on purpose, not left out: the checks below tell a stored false from a field that
  // was never set.
  request.set_should_make_default(false);
  request.mutable_company_privacy_settings()->set_privacy_type(WorkgroupEnum::OPEN);
  request.set_icon("pencil");
  request.set_should_create_default_chat_channel(true);
  proto::handlers::CreateWorkgroup_Response response;
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(Call(proto::handlers::CREATE_WORKGROUP, request, &response, &changes));

  const std::string id = response.workgroup_id();
  // The new record gets a temporary id, from which ID::Type can still read the kind of record.
  EXPECT_THAT(id, StartsWith("temp:"));
  EXPECT_EQ(ID::Type(id), proto::id::WORKGROUP);
  const Workgroup workgroup = Stored<Workgroup>(id);
  EXPECT_EQ(workgroup.name(), "Design");
  EXPECT_EQ(workgroup.folder_id(), folder_id);
  EXPECT_EQ(workgroup.company_id(), company_);
  // The request names no type; the handler fills this one in.
  EXPECT_EQ(workgroup.workgroup_type(), proto::teams::Enum::BUSINESS);
  EXPECT_EQ(workgroup.color(), FolderEnum::LIGHT_PURPLE);
  EXPECT_EQ(workgroup.description(), "The design team");
  EXPECT_EQ(workgroup.icon(), "pencil");
  // The getter returns false for an unset field too, so only the presence check shows that the
  // request's false was stored.
  EXPECT_TRUE(workgroup.has_should_make_default());
  EXPECT_FALSE(workgroup.should_make_default());
  EXPECT_EQ(workgroup.company_privacy_settings().privacy_type(), WorkgroupEnum::OPEN);
  EXPECT_TRUE(workgroup.should_create_default_chat_channel());
  // Creation leaves the single mark 1 however many fields were given, while an update leaves a
  // mark for each setting. The new membership and the new invitation carry the same single mark.
  EXPECT_EQ(DirtyList(workgroup.dirty()), std::vector<int>{1});

  // The folder learns its workgroup here only: no mark for the upload.
  const Folder folder = Stored<Folder>(folder_id);
  EXPECT_EQ(folder.workgroup_id(), id);
  EXPECT_THAT(DirtyList(folder.dirty()), IsEmpty());
  EXPECT_THAT(DirtyKeys(), Not(Contains(DirtyKey(folder_id))));

  // The one stored user listed; the signed-in user is not added unasked.
  const std::vector<std::string> members = Listed("WorkgroupMember/" + id);
  // An ASSERT, because the next line reads the first element and must not run on an empty list.
  ASSERT_THAT(members, SizeIs(1));
  const WorkgroupMember member = Stored<WorkgroupMember>(members[0]);
  EXPECT_EQ(member.user_id(), other_);
  EXPECT_EQ(member.workgroup_id(), id);
  // A membership has the workgroup as its root, whereas the invitation below has the folder as its
  // root.
  EXPECT_EQ(member.root_id(), id);
  EXPECT_EQ(member.level(), WorkgroupMemberEnum::MEMBER);
  // An unset level would still read as some default, so presence is checked apart from the value.
  // The invitation below, by contrast, is written without a level.
  EXPECT_TRUE(member.has_level());
  EXPECT_EQ(DirtyList(member.dirty()), std::vector<int>{1});

  // The invitation goes to the workgroup's folder.
  const std::vector<std::string> invitations = Listed("InvitedFolderMember/" + folder_id);
  ASSERT_THAT(invitations, SizeIs(1));
  const InvitedFolderMember invited = Stored<InvitedFolderMember>(invitations[0]);
  EXPECT_EQ(invited.folder_id(), folder_id);
  EXPECT_EQ(invited.root_id(), folder_id);
  EXPECT_EQ(invited.name(), "Invitee");
  EXPECT_EQ(invited.email(), "invitee@example.org");
  EXPECT_EQ(invited.contact_info(), "+15550100");
  EXPECT_FALSE(invited.has_level());
  EXPECT_EQ(DirtyList(invited.dirty()), std::vector<int>{1});

  // The folder is reported here although it carries no upload mark: the change record and the
  // dirty marks are separate, and a change that stays local still has to reach the page. The
  // absent user adds no id.
  EXPECT_THAT(Tell(changes).ids, UnorderedElementsAre(id, folder_id, members[0], invitations[0]));
}

TEST_F(WorkgroupsTest, AWorkgroupWithoutAFolderNamesOneForTheServerToMake) {
  StoreWorkgroup();
  proto::handlers::CreateWorkgroup_Request request;
  // The company is the one field a creation cannot do without; name, folder and users are all left
  // out here.
  request.set_company_id(company_);
  proto::users::AddressBookContact* contact = request.add_invite_contacts();
  contact->add_emails("invitee@example.org");
  proto::handlers::CreateWorkgroup_Response response;
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(Call(proto::handlers::CREATE_WORKGROUP, request, &response, &changes));

  const Workgroup workgroup = Stored<Workgroup>(response.workgroup_id());
  // The workgroup gets a temporary folder id to point to, although no folder record exists under
  // it yet.
  EXPECT_THAT(workgroup.folder_id(), StartsWith("temp:"));
  EXPECT_EQ(ID::Type(workgroup.folder_id()), proto::id::FOLDER);
  // What the request leaves out stays unset in the record, with no default written in its place.
  // Compare the first test, where an explicit false is stored.
  EXPECT_FALSE(workgroup.has_name());
  EXPECT_FALSE(workgroup.has_should_make_default());
  EXPECT_FALSE(workgroup.has_should_create_default_chat_channel());
  // No folder is written; the invitation waits for it under its id.
  EXPECT_FALSE(Stored<Folder>(workgroup.folder_id()).has_id());
  const std::vector<std::string> invitations = Listed("InvitedFolderMember/" + workgroup.folder_id());
  ASSERT_THAT(invitations, SizeIs(1));
  // With no phone number given, the email serves as the contact info.
  EXPECT_EQ(Stored<InvitedFolderMember>(invitations[0]).contact_info(), "invitee@example.org");
  // No folder id is told, since no folder record was written.
  EXPECT_THAT(Tell(changes).ids, UnorderedElementsAre(workgroup.id(), invitations[0]));
}

TEST_F(WorkgroupsTest, AWorkgroupIsNotMadeWithoutACompanyOrOverAFolderThatCannotBeItsOwn) {
  StoreWorkgroup();
  const std::string parent = ServerId(proto::id::FOLDER, "parent");
  const std::string child = ServerId(proto::id::FOLDER, "childf");
  const std::string private_root = ServerId(proto::id::FOLDER, "privat");
  Payload payload;
  AddFolder(&payload, parent, FolderEnum::SHARED);
  AddChildFolder(&payload, child, parent);
  AddFolder(&payload, private_root, FolderEnum::PRIVATE);
  ASSERT_TRUE(Apply(payload));

  // An empty folder means that the request names none. That is allowed when a company is given, so
  // the first case fails for its missing company alone.
  struct Case {
    const char* name;
    bool company;
    std::string folder;
  };
  const Case cases[] = {
      {"no company", false, ""},
      {"a private folder", true, private_root},
      {"a folder with a parent", true, child},
      {"a folder of another workgroup", true, root_},
      {"a folder that is not stored", true, ServerId(proto::id::FOLDER, "absent")},
      {"a thread for a folder", true, ServerId(proto::id::THREAD, "thrd01")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proto::handlers::CreateWorkgroup_Request request;
    request.set_name("Refused");
    // An accepted request would write a membership for this user, so unchanged dirty keys also
    // show that no member was written before the request was turned down.
    request.add_user_ids(other_);
    if (c.company) request.set_company_id(company_);
    if (!c.folder.empty()) request.set_folder_id(c.folder);
    ExpectRefused<proto::handlers::CreateWorkgroup_Response>(proto::handlers::CREATE_WORKGROUP, request);
  }
  // A refused request must not relink the folder either: the taken one keeps its workgroup and the
  // child gets none.
  EXPECT_EQ(Stored<Folder>(root_).workgroup_id(), workgroup_);
  EXPECT_FALSE(Stored<Folder>(child).has_workgroup_id());
}

TEST_F(WorkgroupsTest, SettingsChangeWithTheirDirtyMarks) {
  StoreWorkgroup();
  proto::handlers::UpdateWorkgroup_Request request;
  request.set_workgroup_id(workgroup_);
  request.set_name("");
  request.set_color(FolderEnum::LIGHT_PURPLE);
  request.set_icon("star");
  request.set_description("Now described");
  request.set_invite_link_enabled(true);
  // Only the mode is given. The privacy type must stay unset in the stored settings, which is
  // checked below.
  request.mutable_company_privacy_settings()->set_company_mode(WorkgroupEnum::EDIT);
  Changes changes(Changes::LOCAL);
  proto::handlers::UpdateWorkgroup_Response response;
  ASSERT_TRUE(Call(proto::handlers::UPDATE_WORKGROUP, request, &response, &changes));

  const Workgroup workgroup = Stored<Workgroup>(workgroup_);
  // An empty name unsets the name, and says so to the upload.
  EXPECT_FALSE(workgroup.has_name());
  EXPECT_EQ(workgroup.color(), FolderEnum::LIGHT_PURPLE);
  EXPECT_EQ(workgroup.icon(), "star");
  EXPECT_EQ(workgroup.description(), "Now described");
  EXPECT_TRUE(workgroup.invite_link().enabled());
  // The request carries only the on/off flag; the handler adds who changed the link and when.
  EXPECT_EQ(workgroup.invite_link().updated_by(), kUserId);
  EXPECT_EQ(workgroup.invite_link().updated_usec(), kNow);
  EXPECT_EQ(workgroup.company_privacy_settings().company_mode(), WorkgroupEnum::EDIT);
  EXPECT_FALSE(workgroup.company_privacy_settings().has_privacy_type());
  // Six settings changed, six marks, compared in order. The 6 is the name's, left even though the
  // name was unset and not given a value.
  EXPECT_EQ(DirtyList(workgroup.dirty()), (std::vector<int>{6, 14, 40, 25, 43, 22}));
  EXPECT_THAT(Tell(changes).ids, ElementsAre(workgroup_));

  // Only what is asked changes; a name sets the name.
  proto::handlers::UpdateWorkgroup_Request rename;
  rename.set_workgroup_id(workgroup_);
  rename.set_name("Renamed");
  // Call also works without a change record, when a test does not look at what the page is told.
  ASSERT_TRUE(Call(proto::handlers::UPDATE_WORKGROUP, rename, &response));
  const Workgroup renamed = Stored<Workgroup>(workgroup_);
  EXPECT_EQ(renamed.name(), "Renamed");
  EXPECT_EQ(renamed.icon(), "star");
  // Marks are appended and not merged: the second change of the name adds another 6 at the end,
  // after the six marks from the first update.
  EXPECT_EQ(DirtyList(renamed.dirty()), (std::vector<int>{6, 14, 40, 25, 43, 22, 6}));

  proto::handlers::UpdateWorkgroup_Request absent;
  absent.set_workgroup_id(ServerId(proto::id::WORKGROUP, "absent"));
  absent.set_name("Nobody");
  ExpectRefused<proto::handlers::UpdateWorkgroup_Response>(proto::handlers::UPDATE_WORKGROUP, absent);
}

TEST_F(WorkgroupsTest, MembersAreAddedRemovedAndInvitedWithTheirMetrics) {
  StoreWorkgroup();
  proto::handlers::UpdateWorkgroupMembers_Request request;
  request.set_workgroup_id(workgroup_);
  request.add_add_user_ids(third_);
  request.add_add_user_ids(ServerId(proto::id::USER, "absent"));  // not stored: skipped
  request.add_remove_user_ids(other_);
  request.add_remove_user_ids(ServerId(proto::id::USER, "nomemb"));  // no membership: no metric
  request.add_invite_contacts()->add_emails("new@example.org");
  request.add_remove_invited_member_ids(pending_);
  // Three ids in this request match nothing: a user to add, a user to remove and an invitation to
  // withdraw. Each is passed over and the call still succeeds with the rest.
  request.add_remove_invited_member_ids(ServerId(proto::id::INVITED_FOLDER_MEMBER, "absent"));
  Changes changes(Changes::LOCAL);
  proto::handlers::UpdateWorkgroupMembers_Response response;
  ASSERT_TRUE(Call(proto::handlers::UPDATE_WORKGROUP_MEMBERS, request, &response, &changes));

  // Read after the call, so the map holds the members as the list stands now. Indexing it with a
  // user who is not listed would insert an empty record, which is why the removed user is looked
  // up with count.
  std::map<std::string, WorkgroupMember> members = MembersByUser();
  EXPECT_EQ(members[third_].level(), WorkgroupMemberEnum::MEMBER);
  EXPECT_EQ(members[third_].root_id(), workgroup_);
  EXPECT_EQ(DirtyList(members[third_].dirty()), std::vector<int>{1});
  // A removed membership stays stored, out of the workgroup's list.
  EXPECT_EQ(members.count(other_), 0u);
  const WorkgroupMember removed = Stored<WorkgroupMember>(other_membership_);
  EXPECT_EQ(removed.level(), WorkgroupMemberEnum::REMOVED);
  // Removal is a change of level on the kept record, so it leaves the mark 8, the same one a level
  // change leaves in the one-member test. A new membership carries 1 instead.
  EXPECT_EQ(DirtyList(removed.dirty()), std::vector<int>{8});
  EXPECT_THAT(DirtyList(members[kUserId].dirty()), IsEmpty());

  const InvitedFolderMember withdrawn = Stored<InvitedFolderMember>(pending_);
  EXPECT_EQ(withdrawn.level(), InvitedFolderMemberEnum::REMOVED);
  EXPECT_EQ(DirtyList(withdrawn.dirty()), std::vector<int>{9});
  std::string invitation;
  // The new invitation's id is not known beforehand, so it is taken as the listed one that is not
  // the old invitation. This works whether or not the withdrawn one is still listed.
  for (const std::string& id : Listed("InvitedFolderMember/" + root_)) {
    if (id != pending_) invitation = id;
  }
  EXPECT_EQ(Stored<InvitedFolderMember>(invitation).contact_info(), "new@example.org");

  // The user was neither added nor removed: the workgroup is not written.
  EXPECT_THAT(DirtyList(Stored<Workgroup>(workgroup_).dirty()), IsEmpty());
  EXPECT_THAT(Tell(changes).ids, UnorderedElementsAre(members[third_].id(), other_membership_, invitation, pending_));
  // The order counts: the removal is recorded before the addition, though the request was filled
  // the other way round. The invitations, sent and withdrawn, leave no metric here.
  EXPECT_THAT(TakeMetrics(handlers_->metrics()),
              ElementsAre("remove_workgroup_member user_id=" + other_ + ",workgroup_id=" + workgroup_,
                          "add_workgroup_member user_id=" + third_ + ",workgroup_id=" + workgroup_));
}

TEST_F(WorkgroupsTest, TheUsersOwnStandingFollowsJoiningAndLeavingAndLeavingWins) {
  struct Case {
    const char* name;
    bool add_self;
    bool remove_self;
    WorkgroupMemberEnum::Level level;
  };
  // The last row puts the user in both lists of one request, and the removal decides the standing.
  const Case cases[] = {
      {"joining", true, false, WorkgroupMemberEnum::MEMBER},
      {"leaving", false, true, WorkgroupMemberEnum::REMOVED},
      {"joining and leaving at once", true, true, WorkgroupMemberEnum::REMOVED},
  };
  StoreWorkgroup();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A workgroup of its own, whose stored standing of the user differs from
    // the one expected, and a membership of the user to leave.
    const std::string n = std::to_string(&c - cases);
    // Each case has its own workgroup because marks pile up on a record: with a shared one, the
    // second case would find {18, 18} and not {18}.
    const std::string id = ServerId(proto::id::WORKGROUP, "stand" + n);
    const std::string folder_id = ServerId(proto::id::FOLDER, "stand" + n);
    Payload payload;
    AddFolder(&payload, folder_id, FolderEnum::SHARED)->set_workgroup_id(id);
    // For "joining" the stored standing is REMOVED and MEMBER is expected; for the two others it
    // is MEMBER and REMOVED is expected. A handler that left the standing alone would fail every
    // case.
    AddWorkgroup(&payload, id, folder_id, company_)
        ->set_member_level(c.level == WorkgroupMemberEnum::MEMBER ? WorkgroupMemberEnum::REMOVED
                                                                  : WorkgroupMemberEnum::MEMBER);
    AddWorkgroupMember(&payload, ServerId(proto::id::WORKGROUP_MEMBER, "stand" + n), id, kUserId);
    ASSERT_TRUE(Apply(payload));
    proto::handlers::UpdateWorkgroupMembers_Request request;
    request.set_workgroup_id(id);
    if (c.add_self) request.add_add_user_ids(kUserId);
    if (c.remove_self) request.add_remove_user_ids(kUserId);
    Changes changes(Changes::LOCAL);
    proto::handlers::UpdateWorkgroupMembers_Response response;
    ASSERT_TRUE(Call(proto::handlers::UPDATE_WORKGROUP_MEMBERS, request, &response, &changes));
    const Workgroup workgroup = Stored<Workgroup>(id);
    EXPECT_EQ(workgroup.member_level(), c.level);
    // A single mark, even when the request both adds and removes the user.
    EXPECT_EQ(DirtyList(workgroup.dirty()), std::vector<int>{18});
    // Only the workgroup's id is looked for, so the test does not depend on which membership ids
    // are told along with it.
    EXPECT_THAT(Tell(changes).ids, Contains(id));
    TakeMetrics(handlers_->metrics());
  }
}

TEST_F(WorkgroupsTest, MembershipChangesNeedTheWorkgroupAndItsFolder) {
  StoreWorkgroup();
  const std::string folderless = ServerId(proto::id::WORKGROUP, "nofold");
  const std::string lost_folder = ServerId(proto::id::WORKGROUP, "lostfd");
  Payload payload;
  AddWorkgroup(&payload, folderless, "", company_);
  AddWorkgroup(&payload, lost_folder, ServerId(proto::id::FOLDER, "absent"), company_);
  ASSERT_TRUE(Apply(payload));
  // Three ways for the folder to be out of reach: the workgroup names none, it names one that is
  // not stored, or the workgroup itself is not stored.
  const std::string cases[] = {folderless, lost_folder, ServerId(proto::id::WORKGROUP, "absent")};
  for (const std::string& id : cases) {
    SCOPED_TRACE(id);
    proto::handlers::UpdateWorkgroupMembers_Request request;
    request.set_workgroup_id(id);
    // The addition is valid in itself, yet the request is refused as a whole: no member is added
    // when the folder cannot be found.
    request.add_add_user_ids(other_);
    request.add_invite_contacts()->add_emails("new@example.org");
    ExpectRefused<proto::handlers::UpdateWorkgroupMembers_Response>(proto::handlers::UPDATE_WORKGROUP_MEMBERS, request);
  }
  // ExpectRefused does not look at metrics, so they are checked here for all three cases at once.
  EXPECT_THAT(TakeMetrics(handlers_->metrics()), IsEmpty());
}

TEST_F(WorkgroupsTest, OneMembersLevelChangesOnlyWhenTheMembershipExists) {
  StoreWorkgroup();
  struct Case {
    const char* name;
    bool has_level;
    WorkgroupMemberEnum::Level level;
    WorkgroupMemberEnum::Level stored;
  };
  // The cases act in turn on the same membership. The removal stands last, so the two before it
  // work on a membership that is still in the workgroup's list.
  const Case cases[] = {
      {"an administrator", true, WorkgroupMemberEnum::ADMINISTRATOR, WorkgroupMemberEnum::ADMINISTRATOR},
      // The request's own default would be a removal: absent means member.
      {"no level given", false, WorkgroupMemberEnum::REMOVED, WorkgroupMemberEnum::MEMBER},
      {"removed", true, WorkgroupMemberEnum::REMOVED, WorkgroupMemberEnum::REMOVED},
  };
  // Grows with the loop, as every call adds one more mark to the same record: {8}, then {8, 8},
  // then {8, 8, 8}.
  std::vector<int> dirty;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proto::handlers::UpdateWorkgroupMember_Request request;
    request.set_workgroup_id(workgroup_);
    request.set_user_id(other_);
    if (c.has_level) request.set_level(c.level);
    Changes changes(Changes::LOCAL);
    proto::handlers::UpdateWorkgroupMember_Response response;
    ASSERT_TRUE(Call(proto::handlers::UPDATE_WORKGROUP_MEMBER, request, &response, &changes));
    // Read by its fixed id and not through the list, since the last case removes the membership.
    const WorkgroupMember member = Stored<WorkgroupMember>(other_membership_);
    EXPECT_EQ(member.level(), c.stored);
    dirty.push_back(8);
    EXPECT_EQ(DirtyList(member.dirty()), dirty);
    EXPECT_THAT(Tell(changes).ids, ElementsAre(other_membership_));
  }
  // This user is stored but has no membership in the workgroup. Setting a level must not create
  // one.
  proto::handlers::UpdateWorkgroupMember_Request stranger;
  stranger.set_workgroup_id(workgroup_);
  stranger.set_user_id(third_);
  stranger.set_level(WorkgroupMemberEnum::ADMINISTRATOR);
  ExpectRefused<proto::handlers::UpdateWorkgroupMember_Response>(proto::handlers::UPDATE_WORKGROUP_MEMBER, stranger);
}

TEST_F(WorkgroupsTest, APurgeLeavesTheFolderAsASharedRootWithoutWorkgroup) {
  StoreWorkgroup();
  proto::handlers::PurgeWorkgroup_Request request;
  request.set_workgroup_id(workgroup_);
  Changes changes(Changes::LOCAL);
  proto::handlers::PurgeWorkgroup_Response response;
  ASSERT_TRUE(Call(proto::handlers::PURGE_WORKGROUP, request, &response, &changes));

  const Workgroup workgroup = Stored<Workgroup>(workgroup_);
  // The workgroup is flagged as deleted and stays in the store, so it can still be read and still
  // carries its mark for the upload.
  EXPECT_TRUE(workgroup.deleted());
  EXPECT_EQ(DirtyList(workgroup.dirty()), std::vector<int>{3});
  const Folder folder = Stored<Folder>(root_);
  EXPECT_EQ(folder.id(), root_);
  // The folder outlives its workgroup: the link is cleared and it remains a shared root of its
  // own.
  EXPECT_FALSE(folder.has_workgroup_id());
  EXPECT_TRUE(folder.is_root_shared_folder());
  EXPECT_THAT(DirtyList(folder.dirty()), IsEmpty());
  // Only the workgroup waits for the upload. The folder's change is local, yet the page is told of
  // both.
  EXPECT_THAT(DirtyKeys(), ElementsAre(DirtyKey(workgroup_)));
  EXPECT_THAT(Tell(changes).ids, UnorderedElementsAre(workgroup_, root_));
}

TEST_F(WorkgroupsTest, APurgeWhoseFolderIsGoneOrCannotBeWrittenKeepsTheWorkgroupDeleted) {
  StoreWorkgroup();
  const std::string lost_folder = ServerId(proto::id::WORKGROUP, "lostfd");
  Payload payload;
  AddWorkgroup(&payload, lost_folder, ServerId(proto::id::FOLDER, "absent"), company_);
  ASSERT_TRUE(Apply(payload));
  proto::handlers::PurgeWorkgroup_Request request;
  request.set_workgroup_id(lost_folder);
  proto::handlers::PurgeWorkgroup_Response response;
  // A false result does not mean that nothing happened here: the workgroup is already flagged when
  // the folder turns out to be missing. ExpectRefused would therefore not fit this call.
  EXPECT_FALSE(Call(proto::handlers::PURGE_WORKGROUP, request, &response));
  EXPECT_TRUE(Stored<Workgroup>(lost_folder).deleted());

  // The second write fails: the first stays.
  request.set_workgroup_id(workgroup_);
  // Lets one log write through and fails the next. The purge writes the workgroup first and the
  // folder second, so the deletion is stored and the unlinking is not.
  env_.FailLogWritesAfter(1);
  EXPECT_FALSE(Call(proto::handlers::PURGE_WORKGROUP, request, &response));
  // Writes must work again before the last call, or its refusal could come from the failing log
  // and not from the absent workgroup.
  env_.set_fail_log_writes(false);
  EXPECT_TRUE(Stored<Workgroup>(workgroup_).deleted());
  // The folder still names the deleted workgroup, as its own write never went through.
  EXPECT_EQ(Stored<Folder>(root_).workgroup_id(), workgroup_);

  // With no such workgroup, the purge stops before its first write, so here the full check for a
  // call without traces applies.
  proto::handlers::PurgeWorkgroup_Request absent;
  absent.set_workgroup_id(ServerId(proto::id::WORKGROUP, "absent"));
  ExpectRefused<proto::handlers::PurgeWorkgroup_Response>(proto::handlers::PURGE_WORKGROUP, absent);
}

}  // namespace
}  // namespace syncer
