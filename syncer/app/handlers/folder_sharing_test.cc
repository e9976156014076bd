// Folder membership and sharing through Call, over folders, memberships,
// invitations, workgroups and access requests stored as the server's copies:
// sharing a private folder by adding or inviting people, removals with their
// metrics, leaving a folder (the company keeps it, or it becomes
// inaccessible unless an inherited membership remains, also over parents
// that loop), folder settings and link sharing, and answers to access
// requests; what each left in the store, its dirty lists, the member lists
// and the change record.
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "access.pb.h"
#include "handlers.pb.h"
#include "syncer.pb.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "testing/folder_fixture.h"
#include "testing/log_capture.h"

namespace syncer {
namespace {

using proto::folders::FolderEnum;
using proto::folders::FolderMemberEnum;
using proto::folders::InvitedFolderMemberEnum;
using syncer::testing::DirtyList;
using syncer::testing::LogCapture;
using syncer::testing::ServerCopy;
using syncer::testing::ServerId;
using syncer::testing::TakeMetrics;
using syncer::testing::Tell;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

// Runs the folder sharing handlers end to end: a test applies server copies, sends one request
// through Call, then compares the stored objects, their dirty lists, the change record and the
// metrics. The helpers hold the parts the tests share, a small folder tree and requests that name
// folder_. StoreFolder has to come before a request made by Members or Settings, because the
// handlers return false for a folder they cannot read. TakeMetrics empties what it returns, so a
// second look sees only what was recorded since the first.
class FolderSharingTest : public syncer::testing::FolderFixture {
 protected:
  const std::string root_ = ServerId(proto::id::FOLDER, "root01");
  const std::string folder_ = ServerId(proto::id::FOLDER, "foldr1");
  const std::string company_ = ServerId(proto::id::COMPANY, "cmpny1");
  const std::string other_ = ServerId(proto::id::USER, "other1");
  // The membership the user has from the server. Handlers that make the user a member create a
  // further one beside it, so after sharing the user is listed twice.
  const std::string own_membership_ = ServerId(proto::id::FOLDER_MEMBER, "memslf");

  // The user (of the company), a shared root and a folder below it of
  // `type`, which the user is a member of.
  void StoreFolder(FolderEnum::Type type) {
    Payload payload;
    StoreSelfWithFolders(&payload)->set_company_id(company_);
    AddFolder(&payload, root_, FolderEnum::SHARED);
    AddChildFolder(&payload, folder_, root_, type);
    AddFolderMember(&payload, own_membership_, folder_, kUserId);
    // A failed ASSERT returns from the function it stands in, which therefore has to return void;
    // this is why the helper hands nothing back.
    ASSERT_TRUE(Apply(payload));
  }
  // Passing no change record is enough for tests that look only at the store. The response is
  // dropped here because the handler puts nothing in it.
  bool UpdateMembers(const proto::handlers::UpdateFolderMembers_Request& request, Changes* changes = nullptr) {
    proto::handlers::UpdateFolderMembers_Response response;
    return Call(proto::handlers::UPDATE_FOLDER_MEMBERS, request, &response, changes);
  }
  proto::handlers::UpdateFolderMembers_Request Members() {
    proto::handlers::UpdateFolderMembers_Request request;
    request.set_folder_id(folder_);
    return request;
  }
  bool Update(const proto::handlers::UpdateFolder_Request& request, Changes* changes = nullptr) {
    proto::handlers::UpdateFolder_Response response;
    return Call(proto::handlers::UPDATE_FOLDER, request, &response, changes);
  }
  // Names the folder and nothing more. UpdateFolder acts on the presence of a field, not on its
  // value, so a test sets just the fields it means to change.
  proto::handlers::UpdateFolder_Request Settings() {
    proto::handlers::UpdateFolder_Request request;
    request.set_folder_id(folder_);
    return request;
  }
  // The live memberships of the folder, by user.
  std::map<std::string, FolderMember> MembersByUser(const std::string& folder_id) {
    std::map<std::string, FolderMember> members;
    for (const std::string& id : Listed("FolderMember/" + folder_id)) {
      const FolderMember member = Stored<FolderMember>(id);
      // Two memberships of one user fall on the same key and the later one listed stays. The size
      // of the map therefore counts users, not memberships; tests that need the second count use
      // Listed directly.
      members[member.user_id()] = member;
    }
    return members;
  }
};

// Adds a person in all three cases and varies what else is asked. A private folder is shared by
// share_user_ids or by an invitation, while add_user_ids alone leaves it private and under its
// parent.
TEST_F(FolderSharingTest, SharingAPrivateFolderDetachesItAndMakesTheUserAMember) {
  struct Case {
    const char* name;
    bool share;   // field 2
    bool invite;  // field 4
    bool shared;
  };
  const Case cases[] = {
      {"adding people by field 3 only", false, false, false},
      {"sharing with a user", true, false, true},
      {"inviting a contact", false, true, true},
  };
  StoreFolder(FolderEnum::PRIVATE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The position in the table, 0 to 2, gives each case ids of its own, such as "privt0", so that
    // one case does not read what another left. It works only while c is a reference into the
    // array, not a copy.
    const std::string n = std::to_string(&c - cases);
    // A private folder below the root, of which the user is a member.
    const std::string folder_id = ServerId(proto::id::FOLDER, "privt" + n);
    Payload payload;
    AddChildFolder(&payload, folder_id, root_, FolderEnum::PRIVATE);
    AddFolderMember(&payload, ServerId(proto::id::FOLDER_MEMBER, "privt" + n), folder_id, kUserId);
    ASSERT_TRUE(Apply(payload));
    const std::string added = ServerId(proto::id::USER, "added" + n);
    proto::handlers::UpdateFolderMembers_Request request;
    request.set_folder_id(folder_id);
    if (c.share) {
      request.add_share_user_ids(added);
    } else {
      request.add_add_user_ids(added);
    }
    if (c.invite) request.add_invite_contacts()->add_emails("invitee@example.org");
    // Expected sizes of this record: adding by field 3 writes one membership, 1. Sharing with a
    // user writes the folder, the user's new membership and the added one, 3. The invited contact
    // is one more object, 4.
    Changes changes(Changes::LOCAL);
    ASSERT_TRUE(UpdateMembers(request, &changes));

    const Folder folder = Stored<Folder>(folder_id);
    EXPECT_EQ(folder.folder_type(), c.shared ? FolderEnum::SHARED : FolderEnum::PRIVATE);
    EXPECT_EQ(folder.has_parent_id(), !c.shared);
    // The list is compared in the order the marks were made: Share marks the folder type, 7,
    // before the parent id, 10.
    EXPECT_EQ(DirtyList(folder.dirty()), c.shared ? (std::vector<int>{7, 10}) : std::vector<int>{});
    std::map<std::string, FolderMember> members = MembersByUser(folder_id);
    // Indexing a map makes an empty entry for a missing key, so a membership that was never
    // written shows up below as wrong fields, not as a crash.
    const FolderMember& member = members[added];
    EXPECT_EQ(member.folder_id(), folder_id);
    EXPECT_EQ(member.root_id(), folder_id);
    EXPECT_EQ(member.level(), FolderMemberEnum::MEMBER);
    // The getter of an unset field returns its default, so the value alone would not prove that
    // the level was written.
    EXPECT_TRUE(member.has_level());
    EXPECT_EQ(member.created_usec(), kNow);
    // A newly created object carries the single mark 1, where a change to a stored one marks the
    // changed field, as the level does when a member is removed.
    EXPECT_EQ(DirtyList(member.dirty()), std::vector<int>{1});
    // Sharing gives the user a membership of its own, whatever it had.
    int own = 0;
    for (const std::string& id : Listed("FolderMember/" + folder_id)) {
      if (Stored<FolderMember>(id).user_id() == kUserId) ++own;
    }
    EXPECT_EQ(own, c.shared ? 2 : 1);

    // The user's new membership comes first in the metrics.
    std::vector<std::string> metrics;
    std::string recipients;
    // On sharing, the handler puts the user into its list of added members before the people named
    // in the request, so the joined metric reads "user,added"; otherwise it holds the added person
    // alone.
    if (c.shared) {
      metrics.push_back("add_folder_member folder_id=" + folder_id + ",user_id=" + kUserId);
      recipients = std::string(kUserId) + ",";
    }
    metrics.push_back("add_folder_member folder_id=" + folder_id + ",user_id=" + added);
    metrics.push_back("add_folder_member_multi folder_id=" + folder_id + ",recipient_ids=" + recipients + added);
    EXPECT_EQ(TakeMetrics(handlers_->metrics()), metrics);
    // The folder, the memberships (a new one of the user's when shared) and
    // the invitation.
    EXPECT_THAT(Tell(changes).ids, SizeIs((c.shared ? 3u : 1u) + (c.invite ? 1u : 0u)));
  }
}

// Mixes two new invitations, one withdrawal and an id that is not stored into a single call, to
// show that the handler deals with each on its own and still writes them together.
TEST_F(FolderSharingTest, AnInvitationTakesThePhoneOverTheAddressAndCanBeWithdrawn) {
  StoreFolder(FolderEnum::SHARED);
  const std::string pending = ServerId(proto::id::INVITED_FOLDER_MEMBER, "pendng");
  Payload payload;
  AddInvitation(&payload, pending, folder_, "old@example.org");
  ASSERT_TRUE(Apply(payload));

  proto::handlers::UpdateFolderMembers_Request request = Members();
  proto::users::AddressBookContact* contact = request.add_invite_contacts();
  contact->set_name("Invited Person");
  // Two addresses and a phone number: the first address becomes the invitation's email, the second
  // is not looked for again, and the number is expected as the contact info.
  contact->add_emails("first@example.org");
  contact->add_emails("second@example.org");
  contact->add_phone_numbers("+15550100");
  contact->set_suppress_invite_notification(true);
  contact->set_lightweight_invited_company_member_id(ServerId(proto::id::INVITED_COMPANY_MEMBER, "light1"));
  request.add_invite_contacts()->add_emails("plain@example.org");
  request.add_remove_invited_member_ids(pending);
  // Well formed, so it passes the id check, but nothing is stored under it. The handler skips an
  // invitation it cannot read, and the call still succeeds.
  request.add_remove_invited_member_ids(ServerId(proto::id::INVITED_FOLDER_MEMBER, "absent"));
  ASSERT_TRUE(UpdateMembers(request));

  const InvitedFolderMember withdrawn = Stored<InvitedFolderMember>(pending);
  EXPECT_EQ(withdrawn.level(), InvitedFolderMemberEnum::REMOVED);
  // The level of an invitation has field number 9, while that of a membership is 8, so the two
  // dirty lists differ for the same kind of removal.
  EXPECT_EQ(DirtyList(withdrawn.dirty()), std::vector<int>{9});
  std::map<std::string, InvitedFolderMember> by_email;
  for (const std::string& id : Listed("InvitedFolderMember/" + folder_)) {
    const InvitedFolderMember invited = Stored<InvitedFolderMember>(id);
    by_email[invited.email()] = invited;
  }
  // The withdrawn invitation has left the listing, so only the two new ones count, although it can
  // still be read by its id. Stopping here on a wrong count keeps the lookups below from making
  // empty entries.
  ASSERT_THAT(by_email, SizeIs(2));
  const InvitedFolderMember& full = by_email["first@example.org"];
  EXPECT_EQ(full.phone(), "+15550100");
  EXPECT_EQ(full.contact_info(), "+15550100");
  EXPECT_EQ(full.name(), "Invited Person");
  EXPECT_TRUE(full.suppress_notification());
  EXPECT_EQ(full.lightweight_invited_company_member_id(), ServerId(proto::id::INVITED_COMPANY_MEMBER, "light1"));
  EXPECT_EQ(full.root_id(), folder_);
  // A new invitation has no level at all, unlike a new membership, which is written as MEMBER.
  EXPECT_FALSE(full.has_level());
  EXPECT_EQ(DirtyList(full.dirty()), std::vector<int>{1});
  const InvitedFolderMember& plain = by_email["plain@example.org"];
  // With no phone number the contact info falls back to the address. Fields the contact did not
  // give stay absent and are not written as empty ones.
  EXPECT_EQ(plain.contact_info(), "plain@example.org");
  EXPECT_FALSE(plain.has_name());
  EXPECT_FALSE(plain.has_suppress_notification());
  // Inviting into a shared folder shares nothing new.
  EXPECT_THAT(Stored<Folder>(folder_).dirty(), IsEmpty());
}

// Removes two members around a user who is none, then repeats one removal. The metrics must name
// only those for whom a membership was found.
TEST_F(FolderSharingTest, RemovalsOfMembersAreMetredOneByOneAndTogether) {
  StoreFolder(FolderEnum::SHARED);
  const std::string second = ServerId(proto::id::USER, "secnd1");
  Payload payload;
  AddFolderMember(&payload, ServerId(proto::id::FOLDER_MEMBER, "other1"), folder_, other_);
  AddFolderMember(&payload, ServerId(proto::id::FOLDER_MEMBER, "secnd1"), folder_, second);
  ASSERT_TRUE(Apply(payload));

  proto::handlers::UpdateFolderMembers_Request request = Members();
  request.add_remove_user_ids(other_);
  request.add_remove_user_ids(ServerId(proto::id::USER, "nobody"));  // no membership: passed over
  request.add_remove_user_ids(second);
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(UpdateMembers(request, &changes));
  // Removed members are gone from the folder's listing, yet the loop below still reads them by id:
  // removal changes the level and keeps the object.
  EXPECT_THAT(MembersByUser(folder_), ElementsAre(::testing::Key(kUserId)));
  for (const char* tail : {"other1", "secnd1"}) {
    const FolderMember removed = Stored<FolderMember>(ServerId(proto::id::FOLDER_MEMBER, tail));
    EXPECT_EQ(removed.level(), FolderMemberEnum::REMOVED);
    EXPECT_EQ(DirtyList(removed.dirty()), std::vector<int>{8});
  }
  // One metric for each member removed, in the order of the request, then one with both ids joined
  // by a comma. The user without a membership appears in none of them, nor in the change record.
  EXPECT_THAT(
      TakeMetrics(handlers_->metrics()),
      ElementsAre("remove_folder_member folder_id=" + folder_ + ",user_id=" + other_,
                  "remove_folder_member folder_id=" + folder_ + ",user_id=" + second,
                  "remove_folder_member_multi folder_id=" + folder_ + ",recipient_ids=" + other_ + "," + second));
  EXPECT_THAT(Tell(changes).ids, UnorderedElementsAre(ServerId(proto::id::FOLDER_MEMBER, "other1"),
                                                      ServerId(proto::id::FOLDER_MEMBER, "secnd1")));
  // The folder was not looked at again: the user stays.
  EXPECT_THAT(Stored<Folder>(folder_).dirty(), IsEmpty());

  // Nobody removed: no metric at all.
  proto::handlers::UpdateFolderMembers_Request nobody = Members();
  // This member was removed above and is no longer listed, so FindFolderMember finds nobody. The
  // handler then saves an empty list of objects, which counts as success.
  nobody.add_remove_user_ids(other_);
  ASSERT_TRUE(UpdateMembers(nobody));
  EXPECT_THAT(TakeMetrics(handlers_->metrics()), IsEmpty());
}

// Takes the user out of a folder under a varying parent and workgroup, and checks the second write
// that follows the removal. The company is asked first; only when it does not keep the folder are
// the memberships up the parents collected.
TEST_F(FolderSharingTest, AFolderTheUserLeftIsKeptForTheCompanyOrBecomesInaccessible) {
  struct Case {
    const char* name;
    bool workgroup;
    bool open_editable;
    bool prohibits_membership;
    // Gives the workgroup a company other than the user's. CompanyKeepsFolder skips such a
    // workgroup before it looks at the settings, so even an open, editable one does not help.
    bool other_company;
    bool inherited;  // the user is a member of the parent the folder inherits
    // What the second write did: the permits, inaccessible, or nothing.
    const char* outcome;
  };
  // The closed workgroup has neither the privacy settings nor the ban on members, so it falls
  // through both tests of CompanyKeepsFolder and ends like no workgroup at all. The last case has
  // no workgroup either, but the walk finds the user in the root and nothing more is written.
  const Case cases[] = {
      {"no workgroup", false, false, false, false, false, "inaccessible"},
      {"an open workgroup the company edits", true, true, false, false, false, "permits"},
      {"a workgroup whose folders take no members", true, false, true, false, false, "permits"},
      {"another company's open workgroup", true, true, false, true, false, "inaccessible"},
      {"a closed workgroup", true, false, false, false, false, "inaccessible"},
      {"a membership of the inherited parent", false, false, false, false, true, "nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(&c - cases);
    const std::string root = ServerId(proto::id::FOLDER, "root0" + std::to_string(n));
    const std::string folder = ServerId(proto::id::FOLDER, "foldr" + std::to_string(n));
    const std::string own = ServerId(proto::id::FOLDER_MEMBER, "membr" + std::to_string(n));
    Payload payload;
    // The user's company has to be stored, as it is what the handler compares with the company of
    // each workgroup.
    StoreSelfWithFolders(&payload)->set_company_id(company_);
    Folder* root_folder = AddFolder(&payload, root, FolderEnum::SHARED);
    AddChildFolder(&payload, folder, root);
    AddFolderMember(&payload, own, folder, kUserId);
    // Another person stays a member in every case. The folder becomes inaccessible because the
    // user is missing from the members found, not because the folder is empty.
    AddFolderMember(&payload, ServerId(proto::id::FOLDER_MEMBER, "keeps" + std::to_string(n)), folder, other_);
    if (c.inherited) {
      AddFolderMember(&payload, ServerId(proto::id::FOLDER_MEMBER, "inher" + std::to_string(n)), root, kUserId);
    }
    if (c.workgroup) {
      const std::string workgroup_id = ServerId(proto::id::WORKGROUP, "wrkgp" + std::to_string(n));
      // Only the root names the workgroup, while the request names the folder below it, so the
      // handler has to find the workgroup by way of the parent.
      root_folder->set_workgroup_id(workgroup_id);
      Workgroup* workgroup = AddWorkgroup(&payload, workgroup_id, root,
                                          c.other_company ? ServerId(proto::id::COMPANY, "other1") : company_);
      // Both values are needed together: the handler keeps the folder only for a workgroup that is
      // OPEN and whose company mode is EDIT.
      if (c.open_editable) {
        workgroup->mutable_company_privacy_settings()->set_privacy_type(proto::teams::WorkgroupEnum::OPEN);
        workgroup->mutable_company_privacy_settings()->set_company_mode(proto::teams::WorkgroupEnum::EDIT);
      }
      if (c.prohibits_membership) workgroup->set_prohibits_wg_folder_membership(true);
    }
    ASSERT_TRUE(Apply(payload));

    proto::handlers::UpdateFolderMembers_Request request;
    request.set_folder_id(folder);
    request.add_remove_user_ids(kUserId);
    Changes changes(Changes::LOCAL);
    ASSERT_TRUE(UpdateMembers(request, &changes));
    // The removal is written before the handler collects members. If the walk ran first it would
    // still find this membership, and the folder would never become inaccessible.
    EXPECT_EQ(Stored<FolderMember>(own).level(), FolderMemberEnum::REMOVED);
    const Folder stored = Stored<Folder>(folder);
    const std::string outcome = c.outcome;
    // The handler clears the permits before it adds its six, so the match is on the exact list in
    // its order, not on those permits being among others.
    if (outcome == "permits") {
      EXPECT_THAT(stored.permits().permits(),
                  ElementsAre(proto::access::FolderPermits::GUEST, proto::access::FolderPermits::READ,
                              proto::access::FolderPermits::CREATE_THREAD,
                              proto::access::FolderPermits::CREATE_OR_MOVE_CHILD_FOLDER,
                              proto::access::FolderPermits::DELETE_OBJECT, proto::access::FolderPermits::JOIN));
      EXPECT_EQ(stored.permits().source(), proto::access::COMPANY);
      EXPECT_EQ(DirtyList(stored.dirty()), std::vector<int>{43});
      EXPECT_FALSE(stored.inaccessible());
    } else if (outcome == "inaccessible") {
      EXPECT_TRUE(stored.inaccessible());
      EXPECT_EQ(DirtyList(stored.dirty()), std::vector<int>{17});
      EXPECT_FALSE(stored.has_permits());
    } else {
      EXPECT_THAT(stored.dirty(), IsEmpty());
    }
    // Both writes are in the record: the membership and the folder.
    std::vector<std::string> written = {own};
    // Both saves go into the same change record. When an inherited membership remains, the second
    // save is not made and the record holds the membership alone.
    if (outcome != "nothing") written.push_back(folder);
    EXPECT_THAT(Tell(changes).ids, ::testing::UnorderedElementsAreArray(written));
    TakeMetrics(handlers_->metrics());
  }
}

TEST_F(FolderSharingTest, LeavingAFolderWhoseParentsLoopEndsTheWalk) {
  // folder > parent > folder: a loop the inherited members are looked for in.
  const std::string parent = ServerId(proto::id::FOLDER, "parnt1");
  Payload payload;
  StoreSelfWithFolders(&payload);
  AddChildFolder(&payload, folder_, parent)->set_full_path(folder_);
  AddChildFolder(&payload, parent, folder_)->set_full_path(folder_);
  AddFolderMember(&payload, own_membership_, folder_, kUserId);
  // Gives the walk a member to find on the parent who is not the user, so reaching the parent does
  // not by itself keep the folder accessible.
  AddFolderMember(&payload, ServerId(proto::id::FOLDER_MEMBER, "parent"), parent, other_);
  ASSERT_TRUE(Apply(payload));
  proto::handlers::UpdateFolderMembers_Request request = Members();
  request.add_remove_user_ids(kUserId);
  LogCapture log;
  ASSERT_TRUE(UpdateMembers(request));
  // The message proves that the walk really came round to a folder it had seen. The inaccessible
  // mark alone would look the same had the walk stopped at the first folder.
  EXPECT_THAT(log.messages(), Contains(HasSubstr("come back to")));
  EXPECT_TRUE(Stored<Folder>(folder_).inaccessible());
}

// Sends a request that would share the folder, add a member and remove the user, so a handler that
// wrote too early would leave marks. Each refusal has a different cause and comes before the first
// object is changed.
TEST_F(FolderSharingTest, MembershipChangesNeedTheFolderTheUserAndTheWorkgroup) {
  StoreFolder(FolderEnum::PRIVATE);
  proto::handlers::UpdateFolderMembers_Request request = Members();
  request.add_share_user_ids(other_);
  request.add_remove_user_ids(kUserId);

  proto::handlers::UpdateFolderMembers_Request absent = request;
  absent.set_folder_id(ServerId(proto::id::FOLDER, "absent"));
  EXPECT_FALSE(UpdateMembers(absent));
  proto::handlers::UpdateFolderMembers_Request wrong_user = request;
  // A thread id in a list of users fails the check of its form, which runs over the ids before the
  // store is read. The valid ids beside it are not acted on.
  wrong_user.add_add_user_ids(ServerId(proto::id::THREAD, "notusr"));
  EXPECT_FALSE(UpdateMembers(wrong_user));
  // The root's workgroup is named but not stored.
  Payload payload;
  AddFolder(&payload, root_, FolderEnum::SHARED)->set_workgroup_id(ServerId(proto::id::WORKGROUP, "absent"));
  // Makes this a later copy of the root than the one StoreFolder applied, so that the workgroup id
  // reaches the store.
  payload.mutable_folders(0)->set_sequence(2);
  ASSERT_TRUE(Apply(payload));
  // The folder itself reads well, but collecting its workgroups fails, and the handler gives up
  // before Share and before any metric is recorded.
  EXPECT_FALSE(UpdateMembers(request));
  EXPECT_THAT(DirtyKeys(), IsEmpty());
  EXPECT_THAT(TakeMetrics(handlers_->metrics()), IsEmpty());
}

TEST_F(FolderSharingTest, SettingsChangeWithTheirDirtyMarks) {
  StoreFolder(FolderEnum::SHARED);
  Payload payload;
  Folder* stored = AddChildFolder(&payload, folder_, root_);
  stored->set_sequence(2);
  stored->set_title("Old");
  // The stored values are chosen to differ from the request: the chat setting must survive the
  // NONE asked for below, and the desktop setting must survive not being mentioned.
  stored->mutable_notification_settings()->set_mobile_chat_settings(proto::users::NotificationSettings::ALL_ACTIVITY);
  stored->mutable_notification_settings()->set_desktop_settings(proto::users::NotificationSettings::ALL_ACTIVITY);
  ASSERT_TRUE(Apply(payload));

  proto::handlers::UpdateFolder_Request request = Settings();
  request.set_title("New");
  request.set_notification_level(proto::users::NotificationLevel::INBOX_ONLY);
  proto::users::NotificationSettings* settings = request.mutable_notification_settings();
  settings->set_mobile_settings(proto::users::NotificationSettings::SIGNALS_ONLY);
  // An explicit false is still a present field, so the handler copies it; leaving it out would
  // keep the stored value.
  settings->set_show_in_inbox(false);
  settings->set_mobile_chat_settings(proto::users::NotificationSettings::NONE);  // not copied
  request.set_color(FolderEnum::GREEN);
  request.set_inherit_mode(FolderEnum::RESET);
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(Update(request, &changes));

  const Folder folder = Stored<Folder>(folder_);
  EXPECT_EQ(folder.title(), "New");
  EXPECT_EQ(folder.notification_level(), proto::users::NotificationLevel::INBOX_ONLY);
  EXPECT_EQ(folder.notification_settings().mobile_settings(), proto::users::NotificationSettings::SIGNALS_ONLY);
  EXPECT_EQ(folder.notification_settings().desktop_settings(), proto::users::NotificationSettings::ALL_ACTIVITY);
  EXPECT_FALSE(folder.notification_settings().show_in_inbox());
  EXPECT_EQ(folder.notification_settings().mobile_chat_settings(), proto::users::NotificationSettings::ALL_ACTIVITY);
  EXPECT_EQ(folder.color(), FolderEnum::GREEN);
  EXPECT_EQ(folder.inherit_mode(), FolderEnum::RESET);
  // No link was asked for: none is made present.
  EXPECT_FALSE(folder.has_link_settings());
  // The marks follow the order of the steps in UpdateFolder: title, notification level,
  // notification settings, colour, inherit mode.
  EXPECT_EQ(DirtyList(folder.dirty()), (std::vector<int>{6, 16, 28, 12, 9}));
  // No longer inheriting, the folder gets the user as a member of its own.
  std::vector<std::string> own;
  for (const std::string& id : Listed("FolderMember/" + folder_)) {
    if (Stored<FolderMember>(id).user_id() == kUserId) own.push_back(id);
  }
  ASSERT_THAT(own, SizeIs(2));
  // The folder and the membership created by RESET. The user's earlier membership is left as it
  // was and is not written again.
  EXPECT_THAT(Tell(changes).ids, SizeIs(2));
  // The metric is recorded even when no link mode was given. The mode then counts as NONE and
  // there was no link before, so neither enabling nor disabling applies and "edit_link" remains.
  EXPECT_THAT(TakeMetrics(handlers_->metrics()), ElementsAre("edit_link folder_id=" + folder_));

  // An empty title unsets the title, still marked.
  proto::handlers::UpdateFolder_Request untitled = Settings();
  // Setting an empty string makes the field present, which is how a caller asks for the title to
  // be removed. A request without the field would leave the title alone.
  untitled.set_title("");
  Changes second(Changes::LOCAL);
  ASSERT_TRUE(Update(untitled, &second));
  EXPECT_FALSE(Stored<Folder>(folder_).has_title());
  // Looks for the one mark instead of comparing the whole list, because the first call has already
  // marked this folder and nothing here has uploaded it.
  EXPECT_THAT(Stored<Folder>(folder_).dirty(), Contains(6));
  EXPECT_THAT(Tell(second).ids, ElementsAre(folder_));
}

TEST_F(FolderSharingTest, LinkSharingModesAndTheirMetrics) {
  using proto::access::EDIT;
  using proto::access::NONE;
  using proto::access::VIEW;
  struct Case {
    const char* name;
    bool has_mode;
    proto::access::Mode mode;
    // Kept apart from the value because the metric names the argument only when the request has
    // it: an explicit false is recorded as 0, an absent one not at all.
    bool has_outside;
    bool outside;
    bool company;
    // The handler takes this mode alone as the sign of a link before the call. The guest and
    // company modes, stored as VIEW in every case, do not affect which metric is chosen.
    proto::access::Mode old_workgroup_mode;
    bool ok;
    // The metric, with "@" for the folder id.
    std::string metric;
    bool allow_guests;
    proto::access::Mode guest_mode;
    proto::access::Mode company_mode;
  };
  // With a VIEW workgroup link, asking for NONE gives "disable_link"; with none before, asking for
  // VIEW gives "enable_link"; EDIT over VIEW gives "edit_link". A call without a mode is judged as
  // NONE, so it can record "disable_link" while the stored link stays as it was.
  const Case cases[] = {
      {"turned off", true, NONE, false, false, false, VIEW, true, "disable_link folder_id=@,link_sharing_mode=0", false,
       NONE, NONE},
      {"outside the domain", true, VIEW, true, true, false, NONE, true,
       "enable_link allow_access_outside_domain=1,folder_id=@,link_sharing_mode=1", true, VIEW, NONE},
      {"for the company", true, EDIT, true, false, true, VIEW, true,
       "edit_link allow_access_outside_domain=0,folder_id=@,link_sharing_mode=2", false, NONE, EDIT},
      {"for no company", true, EDIT, false, false, false, NONE, false, "", false, NONE, NONE},
      {"no mode, a workgroup link before", false, NONE, false, false, false, EDIT, true, "disable_link folder_id=@",
       true, VIEW, VIEW},
      {"no mode, no link before", false, NONE, false, false, false, NONE, true, "edit_link folder_id=@", true, VIEW,
       VIEW},
  };
  StoreFolder(FolderEnum::SHARED);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder_id = ServerId(proto::id::FOLDER, "linkd" + std::to_string(&c - cases));
    Payload payload;
    proto::access::LinkSettings* link = AddChildFolder(&payload, folder_id, root_)->mutable_link_settings();
    // Starts from a link with all its fields filled, so that a field the handler clears can be
    // told from one it never touched.
    link->set_allow_guests(true);
    link->set_guest_mode(VIEW);
    link->set_company_mode(VIEW);
    link->set_company_id(company_);
    link->set_workgroup_mode(c.old_workgroup_mode);
    ASSERT_TRUE(Apply(payload));

    proto::handlers::UpdateFolder_Request request;
    request.set_folder_id(folder_id);
    if (c.has_mode) request.set_link_sharing_mode(c.mode);
    if (c.has_outside) request.set_allow_access_outside_domain(c.outside);
    if (c.company) request.set_company_id(company_);
    Changes changes(Changes::LOCAL);
    EXPECT_EQ(Update(request, &changes), c.ok);
    const Folder folder = Stored<Folder>(folder_id);
    // A link mode without guests or a company makes the handler return after it has touched only
    // its own copy of the folder, before the metric and the save. The stored folder keeps no mark.
    if (!c.ok) {
      EXPECT_THAT(Tell(changes).ids, IsEmpty());
      EXPECT_THAT(TakeMetrics(handlers_->metrics()), IsEmpty());
      EXPECT_THAT(folder.dirty(), IsEmpty());
      continue;
    }
    std::string metric = c.metric;
    // Puts the real id into the expected text. The arguments stand in the order of their names,
    // since the handler collects them in a sorted map.
    metric.replace(metric.find('@'), 1, folder_id);
    EXPECT_THAT(TakeMetrics(handlers_->metrics()), ElementsAre(metric));
    EXPECT_EQ(DirtyList(folder.dirty()), c.has_mode ? std::vector<int>{53} : std::vector<int>{});
    const proto::access::LinkSettings& now = folder.link_settings();
    EXPECT_EQ(now.allow_guests(), c.allow_guests);
    EXPECT_EQ(now.guest_mode(), c.guest_mode);
    EXPECT_EQ(now.company_mode(), c.company_mode);
    // The company id is set by the company case and left standing by a call without a mode;
    // turning the link off or opening it to guests clears it.
    EXPECT_EQ(now.has_company_id(), c.company || !c.has_mode);
    EXPECT_EQ(now.workgroup_mode(), c.old_workgroup_mode);
  }
}

// A link made present without a dirty mark is never uploaded: the replica
// would keep it, clean, as content the server never had at that version.
TEST_F(FolderSharingTest, ACallThatLeavesTheLinkAloneMakesNoLinkPresent) {
  struct Case {
    const char* what;
    // A plain function pointer can hold only lambdas that capture nothing, so the company id is
    // handed in as an argument.
    void (*fill)(proto::handlers::UpdateFolder_Request*, const std::string& company);
    bool clean;  // nothing to upload: the folder is written as it was
  };
  const Case cases[] = {
      {"nothing asked", [](auto*, const std::string&) {}, true},
      {"outside the domain without a mode",
       [](auto* r, const std::string&) { r->set_allow_access_outside_domain(true); }, true},
      {"a company without a mode", [](auto* r, const std::string& company) { r->set_company_id(company); }, true},
      {"a colour", [](auto* r, const std::string&) { r->set_color(FolderEnum::GREEN); }, false},
  };
  StoreFolder(FolderEnum::SHARED);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder_id = ServerId(proto::id::FOLDER, "nolnk" + std::to_string(&c - cases));
    Payload payload;
    AddChildFolder(&payload, folder_id, root_);
    ASSERT_TRUE(Apply(payload));
    // The stored bytes are kept because an empty link made present reads like an absent one
    // through its getters, but would change what is stored.
    const std::string before = Get(ObjectKey(folder_id));
    proto::handlers::UpdateFolder_Request request;
    request.set_folder_id(folder_id);
    c.fill(&request, company_);
    ASSERT_TRUE(Update(request));
    const Folder folder = Stored<Folder>(folder_id);
    EXPECT_FALSE(folder.has_link_settings());
    if (c.clean) {
      EXPECT_EQ(Get(ObjectKey(folder_id)), before);
      EXPECT_THAT(folder.dirty(), IsEmpty());
    }
  }
}

TEST_F(FolderSharingTest, ALinkToAPrivateFolderSharesIt) {
  StoreFolder(FolderEnum::PRIVATE);
  proto::handlers::UpdateFolder_Request request = Settings();
  request.set_link_sharing_mode(proto::access::VIEW);
  // A link for people outside the domain needs no company id. Without this flag the same request
  // would be refused for naming no company.
  request.set_allow_access_outside_domain(true);
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(Update(request, &changes));
  const Folder folder = Stored<Folder>(folder_);
  EXPECT_EQ(folder.folder_type(), FolderEnum::SHARED);
  EXPECT_FALSE(folder.has_parent_id());
  // The link is changed before the folder is shared, so its mark, 53, comes ahead of the two that
  // Share makes.
  EXPECT_EQ(DirtyList(folder.dirty()), (std::vector<int>{53, 7, 10}));
  EXPECT_THAT(MembersByUser(folder_), SizeIs(1));
  EXPECT_THAT(Listed("FolderMember/" + folder_), SizeIs(2));
  EXPECT_THAT(Tell(changes).ids, SizeIs(2));
}

TEST_F(FolderSharingTest, AccessRequestsAreAnsweredAndHiddenWithoutAnAnswer) {
  const std::string first = ServerId(proto::id::USER_REQUEST, "reqst1");
  const std::string second = ServerId(proto::id::USER_REQUEST, "reqst2");
  Payload payload;
  ServerCopy(payload.add_user_requests(), first, first);
  ServerCopy(payload.add_user_requests(), second, second);
  ASSERT_TRUE(Apply(payload));

  proto::handlers::RespondToAccessRequests_Request request;
  request.add_user_request_ids(first);
  // An answer to a request that is not stored is skipped, and the one beside it is still written,
  // as the single id in the change record shows.
  request.add_user_request_ids(ServerId(proto::id::USER_REQUEST, "absent"));
  request.set_user_response(proto::user_requests::Button::ACCEPT);
  proto::handlers::RespondToAccessRequests_Response response;
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(Call(proto::handlers::RESPOND_TO_ACCESS_REQUESTS, request, &response, &changes));
  EXPECT_EQ(Stored<UserRequest>(first).user_response(), proto::user_requests::Button::ACCEPT);
  EXPECT_EQ(DirtyList(Stored<UserRequest>(first).dirty()), std::vector<int>{16});
  EXPECT_THAT(Tell(changes).ids, ElementsAre(first));

  proto::handlers::RespondToAccessRequests_Request hide;
  hide.add_user_request_ids(second);
  ASSERT_TRUE(Call(proto::handlers::RESPOND_TO_ACCESS_REQUESTS, hide, &response));
  // HIDE has to be stored as a value, not merely read back as a default, so presence is checked as
  // well.
  EXPECT_TRUE(Stored<UserRequest>(second).has_user_response());
  EXPECT_EQ(Stored<UserRequest>(second).user_response(), proto::user_requests::Button::HIDE);

  // The request still names a valid id first. All ids are checked before any is read, so one of
  // the wrong type refuses the whole call.
  hide.add_user_request_ids(ServerId(proto::id::FOLDER, "notreq"));
  EXPECT_FALSE(Call(proto::handlers::RESPOND_TO_ACCESS_REQUESTS, hide, &response));
}

}  // namespace
}  // namespace syncer
