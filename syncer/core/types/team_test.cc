/*
 * Checks workgroups, companies and their members at three levels: stored index keys, reported
 * changes and the in-memory indexes. The list tests push successive copies of one object through
 * RunSteps and state the exact entries after each, including the return to an older copy. A
 * separate test replaces a new workgroup's temporary id, and the last two watch the member maps,
 * contact lists and autocomplete results as members come and go. Objects are written through the
 * fixture, so these tests cover how the behaviour objects work together with storage and not their
 * methods alone.
 */
#include "syncer/core/types/team.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "autocomplete.pb.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/local_indexes.h"
#include "testing/index_steps.h"

namespace syncer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using WorkgroupLevel = proto::teams::WorkgroupMemberEnum;
using CompanyLevel = proto::teams::CompanyMemberEnum;
using InvitedLevel = proto::teams::InvitedCompanyMemberEnum;

const std::string kWorkgroupId = "abcARwgrp01";
const std::string kOtherWorkgroupId = "abcARwgrp02";
const std::string kCompanyId = "abcAccomp01";
const std::string kMemberUserId = "abcAEmembr1";

class TeamTypesTest : public syncer::testing::IndexStepsFixture {
 protected:
  // The placeholder tells a list that was never cached from one that is cached but empty: if the
  // lookup fills nothing in, the result is "not cached" and an IsEmpty check fails.
  LocalIndexes::IdList Cached(const std::string& name) {
    LocalIndexes::IdList ids = {"not cached"};
    local_indexes_.GetIndexIds(name, &ids);
    return ids;
  }
  // Every committed index key that holds `text` anywhere in its list part or
  // id.
  std::vector<std::string> IndexKeysMentioning(const std::string& text) {
    // Searches the whole key, so a temporary id is found both as an entry's id and inside the name
    // of a list. The id-swap test needs both to prove that nothing stays behind.
    std::vector<std::string> keys;
    for (const std::string& key : Keys(kIndexPrefix)) {
      if (key.find(text) != std::string::npos) keys.push_back(key);
    }
    return keys;
  }
};

// ---- Stored lists

TEST_F(TeamTypesTest, WorkgroupLists) {
  // Builds one copy of the same workgroup; only sequence, affinity and the optional edit vary. The
  // edit is a plain function pointer, so the lambdas given for it cannot capture anything.
  auto workgroup = [](int64_t sequence, double affinity, void (*edit)(::syncer::Workgroup*) = nullptr) {
    ::syncer::Workgroup w;
    w.set_id(kWorkgroupId);
    w.set_sequence(sequence);
    w.set_affinity(affinity);
    if (edit) edit(&w);
    return Copy(w);
  };
  // Any level that is set and not negative would do; this is the ordinary one.
  auto member = [](::syncer::Workgroup* w) { w->set_member_level(WorkgroupLevel::MEMBER); };
  // Affinity is the sort key in all three lists, so the expected entries pair a list name with an
  // encoded affinity.
  const std::string one = EncodeDescendingDouble(1.0);
  const std::string two = EncodeDescendingDouble(2.0);
  // Changing level and affinity together is the hard step: the second copy goes from discoverable
  // at 1.0 to joined at 2.0, and no entry at 1.0 may remain. The third step goes all the way back
  // although its sequence is lower. The removed step shows that a negative level means
  // discoverable again, not gone; only deletion empties the lists.
  RunSteps(kWorkgroupId,
           {
               // Without a level the signed-in user is no member.
               {"new", workgroup(1, 1.0), {{"Workgroup/all", one}, {"Workgroup/discoverable", one}}},
               {"newer copy, joined", workgroup(2, 2.0, member), {{"Workgroup/all", two}, {"Workgroup/joined", two}}},
               {"older copy", workgroup(1, 1.0), {{"Workgroup/all", one}, {"Workgroup/discoverable", one}}},
               {"equal copy", workgroup(1, 1.0), {{"Workgroup/all", one}, {"Workgroup/discoverable", one}}},
               {"joined again", workgroup(3, 1.0, member), {{"Workgroup/all", one}, {"Workgroup/joined", one}}},
               {"removed",
                workgroup(4, 1.0, [](::syncer::Workgroup* w) { w->set_member_level(WorkgroupLevel::REMOVED); }),
                {{"Workgroup/all", one}, {"Workgroup/discoverable", one}}},
               {"deleted", workgroup(5, 1.0, [](::syncer::Workgroup* w) { w->set_deleted(true); }), {}},
           });
}

TEST_F(TeamTypesTest, WorkgroupMemberLists) {
  // One id serves all steps, because the test is about copies replacing each other.
  const std::string id = "abcASwgmem1";
  auto member = [&](int64_t sequence, const std::string& workgroup_id,
                    void (*edit)(::syncer::WorkgroupMember*) = nullptr) {
    ::syncer::WorkgroupMember m;
    m.set_id(id);
    m.set_sequence(sequence);
    m.set_workgroup_id(workgroup_id);
    m.set_user_id(kMemberUserId);
    if (edit) edit(&m);
    return Copy(m);
  };
  // The second half of each pair is the sort key, which for member lists is the member's own id.
  const std::vector<Entry> in_first = {{"WorkgroupMember/" + kWorkgroupId, id},
                                       {"WorkgroupMember/user/" + kMemberUserId, id}};
  // Moving to another workgroup changes one list and leaves the user's list alone. The disabled,
  // removed and deleted steps each empty both lists for a different reason, and a live copy
  // follows the first two to show that the entries come back. Copies without a level count as
  // live, as does an administrator.
  RunSteps(
      id,
      {
          {"new", member(1, kWorkgroupId), in_first},
          {"newer copy in another workgroup",
           member(2, kOtherWorkgroupId),
           {{"WorkgroupMember/" + kOtherWorkgroupId, id}, {"WorkgroupMember/user/" + kMemberUserId, id}}},
          {"older copy", member(1, kWorkgroupId), in_first},
          {"equal copy", member(1, kWorkgroupId), in_first},
          {"disabled", member(3, kWorkgroupId, [](::syncer::WorkgroupMember* m) { m->set_disabled(true); }), {}},
          {"enabled", member(4, kWorkgroupId), in_first},
          {"removed",
           member(5, kWorkgroupId, [](::syncer::WorkgroupMember* m) { m->set_level(WorkgroupLevel::REMOVED); }),
           {}},
          {"administrator",
           member(6, kWorkgroupId, [](::syncer::WorkgroupMember* m) { m->set_level(WorkgroupLevel::ADMINISTRATOR); }),
           in_first},
          {"deleted", member(7, kWorkgroupId, [](::syncer::WorkgroupMember* m) { m->set_deleted(true); }), {}},
      });
}

TEST_F(TeamTypesTest, CompanyMemberLists) {
  const std::string id = "abcAdcmem01";
  // The level stays unset unless the edit sets it, so the live steps also show that a member
  // without a level is listed.
  auto member = [&](int64_t sequence, void (*edit)(::syncer::CompanyMember*) = nullptr) {
    ::syncer::CompanyMember m;
    m.set_id(id);
    m.set_sequence(sequence);
    m.set_company_id(kCompanyId);
    m.set_user_id(kMemberUserId);
    if (edit) edit(&m);
    return Copy(m);
  };
  auto disabled = [](::syncer::CompanyMember* m) { m->set_disabled(true); };
  // The two possible places of a live member. No step expects both, since disabling moves the
  // entry and does not add a second one.
  const std::vector<Entry> live = {{"CompanyMember/" + kCompanyId, id}};
  const std::vector<Entry> off = {{"CompanyMember/disabled/" + kCompanyId, id}};
  RunSteps(id, {
                   {"new", member(1), live},
                   {"newer copy, disabled", member(2, disabled), off},
                   {"older copy", member(1), live},
                   {"equal copy", member(1), live},
                   {"disabled and removed",
                    member(3,
                           [](::syncer::CompanyMember* m) {
                             // Both conditions at once: if disabled were checked alone, the member
                             // would stay in the disabled list after its removal.
                             m->set_disabled(true);
                             m->set_level(CompanyLevel::REMOVED);
                           }),
                    {}},
                   {"disabled again", member(4, disabled), off},
                   {"deleted", member(5, [](::syncer::CompanyMember* m) { m->set_deleted(true); }), {}},
               });
}

TEST_F(TeamTypesTest, InvitedCompanyMemberList) {
  const std::string id = "abcAhinvit1";
  // The level is a required argument here because it decides whether the invitation is open; the
  // deleted flag comes separately so that the two can be told apart.
  auto member = [&](int64_t sequence, InvitedLevel::Level level, bool deleted = false) {
    ::syncer::InvitedCompanyMember m;
    m.set_id(id);
    m.set_sequence(sequence);
    m.set_company_id(kCompanyId);
    m.set_level(level);
    m.set_deleted(deleted);
    return Copy(m);
  };
  const std::vector<Entry> open = {{"InvitedCompanyMember/" + kCompanyId, id}};
  // A joined invitation leaves the list just as a removed one does, and returning to the older
  // pending copy reopens it. The last step is pending and deleted, so only the deleted flag can
  // account for the empty result.
  RunSteps(id, {
                   {"new", member(1, InvitedLevel::PENDING), open},
                   {"newer copy, joined", member(2, InvitedLevel::JOINED), {}},
                   {"older copy", member(1, InvitedLevel::PENDING), open},
                   {"equal copy", member(1, InvitedLevel::PENDING), open},
                   {"removed", member(3, InvitedLevel::REMOVED), {}},
                   {"pending again", member(4, InvitedLevel::PENDING), open},
                   {"deleted", member(5, InvitedLevel::PENDING, true), {}},
               });
}

// The object itself must be stored, which shows that the write took place and that the missing
// index entries are not due to a failed write.
TEST_F(TeamTypesTest, ACompanyHasNoUpkeep) {
  ::syncer::Company company;
  company.set_id(kCompanyId);
  company.set_sequence(1);
  company.set_name("Acme");
  Changes changes(Changes::NETWORK);
  ASSERT_TRUE(Write({&company}, &changes));
  EXPECT_THAT(Keys(kIndexPrefix), IsEmpty());
  EXPECT_TRUE(Exists(ObjectKey(kCompanyId)));
  // Searched by its own name in lower case, so an autocomplete entry for the company would be
  // found.
  EXPECT_THAT(Find("acme", -1), IsEmpty());
}

TEST_F(TeamTypesTest, ListNamesReportInPlace) {
  ::syncer::Workgroup workgroup;
  workgroup.set_id(kWorkgroupId);
  // The other objects are not deleted, but they too name lists they may not be in: the company
  // member is enabled and still names the disabled list.
  workgroup.set_deleted(true);  // a deleted workgroup still names all three lists
  ::syncer::WorkgroupMember workgroup_member;
  workgroup_member.set_id("abcASwgmem1");
  workgroup_member.set_workgroup_id(kWorkgroupId);
  workgroup_member.set_user_id(kMemberUserId);
  ::syncer::CompanyMember company_member;
  company_member.set_id("abcAdcmem01");
  company_member.set_company_id(kCompanyId);
  ::syncer::InvitedCompanyMember invited;
  invited.set_id("abcAhinvit1");
  invited.set_company_id(kCompanyId);

  Changes changes(Changes::LOCAL);
  for (const google::protobuf::Message* object :
       std::vector<const google::protobuf::Message*>{&workgroup, &workgroup_member, &company_member, &invited}) {
    // The behaviour object is looked up from the message itself, so the loop treats the four types
    // alike and nothing is written to the store.
    changes.AddObject(*Type::Get(*object), *object, true);
  }
  ChangesData data;
  changes.Serialize(&data, false);
  std::vector<std::string> lists;
  for (const auto& index : data.indexes()) {
    EXPECT_TRUE(index.in_place()) << index.index_id();
    lists.push_back(index.index_id());
  }
  // Eight lists: three for the workgroup, two each for the workgroup member and the company
  // member, one for the invitation. The matcher checks order as well, and the names come in byte
  // order, which puts Workgroup/joined before WorkgroupMember because a slash sorts before a
  // letter.
  EXPECT_THAT(lists, ElementsAre("CompanyMember/" + kCompanyId, "CompanyMember/disabled/" + kCompanyId,
                                 "InvitedCompanyMember/" + kCompanyId, "Workgroup/all", "Workgroup/discoverable",
                                 "Workgroup/joined", "WorkgroupMember/" + kWorkgroupId,
                                 "WorkgroupMember/user/" + kMemberUserId));
}

// ---- A new workgroup's server id

TEST_F(TeamTypesTest, ANewWorkgroupMovesToItsServerId) {
  // Generated ids, so the test depends on no fixed temporary id.
  const std::string temp_id = ID::NewTempId(proto::id::WORKGROUP);
  const std::string temp_member_id = ID::NewTempId(proto::id::WORKGROUP_MEMBER);
  const std::string server_member_id = "abcASwgmem9";

  ::syncer::Workgroup local;
  local.set_id(temp_id);
  local.set_name("Rocket Team");
  local.set_affinity(1.0);
  // A level that is set makes the workgroup joined, so it starts with entries in two of its three
  // lists.
  local.set_member_level(WorkgroupLevel::CREATOR);
  local.add_dirty(6);
  // An unsaved member of the new workgroup, and one the server already knows.
  ::syncer::WorkgroupMember unsaved;
  unsaved.set_id(temp_member_id);
  unsaved.set_workgroup_id(temp_id);
  // Both fields name the workgroup, and the swap has to rewrite both.
  unsaved.set_root_id(temp_id);
  unsaved.set_user_id(kUserId);
  unsaved.add_dirty(6);
  ::syncer::WorkgroupMember saved;
  saved.set_id(server_member_id);
  saved.set_sequence(1);
  // The server knows this member, yet its record still points to the temporary workgroup. Its list
  // entry has to move while the record stays as it is.
  saved.set_workgroup_id(temp_id);
  saved.set_user_id(kMemberUserId);
  // A separate Changes for the set-up keeps these writes out of the report that is examined after
  // the swap.
  Changes first(Changes::LOCAL);
  ASSERT_TRUE(Write({&local, &unsaved, &saved}, &first));
  // Two lists of the workgroup, and its list of members.
  ASSERT_THAT(
      IndexKeysMentioning(temp_id),
      ::testing::UnorderedElementsAre(IndexKey("Workgroup/all", EncodeDescendingDouble(1.0), temp_id),
                                      IndexKey("Workgroup/joined", EncodeDescendingDouble(1.0), temp_id),
                                      IndexKey("WorkgroupMember/" + temp_id, temp_member_id, temp_member_id),
                                      IndexKey("WorkgroupMember/" + temp_id, server_member_id, server_member_id)));
  // The name must be found under the temporary id first, or the search after the swap would prove
  // less.
  ASSERT_THAT(Find("rocket", proto::autocomplete::WORKGROUP), ElementsAre(temp_id));

  ::syncer::Workgroup server = local;
  // Same name, affinity and level as the local copy, so any difference in the lists afterwards
  // comes from the id alone.
  server.set_id(kWorkgroupId);
  server.set_temp_id(temp_id);
  server.set_sequence(1);
  server.clear_dirty();
  Changes changes(Changes::NETWORK);
  ASSERT_TRUE(ReplaceTempId(temp_id, server, &changes));

  // Nothing stays under the temporary id.
  EXPECT_THAT(IndexKeysMentioning(temp_id), IsEmpty());
  EXPECT_FALSE(Exists(ObjectKey(temp_id)));
  // The temporary id stays resolvable: its record holds the server id.
  EXPECT_EQ(Get(TempIdKey(temp_id)), kWorkgroupId);
  EXPECT_THAT(Find("rocket", proto::autocomplete::WORKGROUP), ElementsAre(kWorkgroupId));

  // The workgroup's own lists and its member list follow the server id.
  EXPECT_THAT(IndexKeysOf(kWorkgroupId),
              ::testing::UnorderedElementsAre(IndexKey("Workgroup/all", EncodeDescendingDouble(1.0), kWorkgroupId),
                                              IndexKey("Workgroup/joined", EncodeDescendingDouble(1.0), kWorkgroupId)));
  // Both members are now in the list named after the server id, each under its unchanged id, since
  // only the name of the list contained the workgroup.
  EXPECT_THAT(
      IndexKeysMentioning("WorkgroupMember/" + kWorkgroupId + "/"),
      ::testing::UnorderedElementsAre(IndexKey("WorkgroupMember/" + kWorkgroupId, temp_member_id, temp_member_id),
                                      IndexKey("WorkgroupMember/" + kWorkgroupId, server_member_id, server_member_id)));
  ChangesData data;
  changes.Serialize(&data, false);
  // Just the member list is reported as renamed. The workgroup's own lists keep their names, as
  // only an entry in them changes.
  ASSERT_EQ(data.index_temp_ids_size(), 1);
  EXPECT_EQ(data.index_temp_ids(0).temp_id(), "WorkgroupMember/" + temp_id);
  EXPECT_EQ(data.index_temp_ids(0).real_id(), "WorkgroupMember/" + kWorkgroupId);

  // The unsaved member now names the server id and is still unsaved; the
  // member under a server id is not rewritten.
  ::syncer::WorkgroupMember stored;
  ASSERT_TRUE(storage_.Read(temp_member_id, &stored, false));
  EXPECT_EQ(stored.workgroup_id(), kWorkgroupId);
  EXPECT_EQ(stored.root_id(), kWorkgroupId);
  // The rewritten member still has to be sent, so its dirty mark must survive the change of
  // reference.
  EXPECT_TRUE(Exists(DirtyKey(temp_member_id)));
  ASSERT_TRUE(storage_.Read(server_member_id, &stored, false));
  EXPECT_EQ(stored.workgroup_id(), temp_id);
}

// ---- In memory

TEST_F(TeamTypesTest, MembersKeepTheMapsAndTheContactLists) {
  ::syncer::User self;
  self.set_id(kUserId);
  self.set_sequence(1);
  // The signed-in user's company is what makes another member of that company a site contact.
  self.mutable_company_data()->set_id(kCompanyId);
  ::syncer::Contact contact;
  contact.set_id("abcAJcont01");
  contact.set_sequence(1);
  contact.set_user_id(kMemberUserId);
  // The contact is stored before any company member exists, so the lists stay empty until the
  // membership arrives; writing the member alone has to change them.
  ASSERT_TRUE(WriteAll({&self, &contact}));
  EXPECT_THAT(Cached(kContactSiteList), IsEmpty());

  ::syncer::CompanyMember member;
  member.set_id("abcAdcmem01");
  member.set_sequence(1);
  member.set_company_id(kCompanyId);
  member.set_user_id(kMemberUserId);
  member.set_name("Carl Member");
  ::syncer::WorkgroupMember workgroup_member;
  workgroup_member.set_id("abcASwgmem1");
  workgroup_member.set_sequence(1);
  workgroup_member.set_workgroup_id(kWorkgroupId);
  workgroup_member.set_user_id(kMemberUserId);
  Changes changes(Changes::NETWORK);
  // The two members go in with one write, which also exercises the refresh of the contact lists
  // after it.
  ASSERT_TRUE(Write({&member, &workgroup_member}, &changes));
  EXPECT_TRUE(local_indexes_.ContainsCompanyMember(kMemberUserId, kCompanyId));
  // A member of the company with no affinity is a site contact and a sharing
  // one.
  EXPECT_THAT(Cached(kContactSiteList), ElementsAre("abcAJcont01"));
  EXPECT_THAT(Cached(kContactSharingList), ElementsAre("abcAJcont01"));
  ChangesData data;
  changes.Serialize(&data, false);
  std::vector<std::string> reloaded;
  for (const auto& index : data.indexes()) {
    // The rebuilt contact lists are reported without ids. The member lists carry the id that
    // changed, so this filter passes them over.
    if (index.ids_size() == 0) reloaded.push_back(index.index_id());
  }
  EXPECT_THAT(reloaded, ElementsAre(kContactSharingList, kContactSiteList));
  std::string member_id;
  // The map leads from the user to the member record, so the answer is the member's id and not the
  // workgroup's.
  ASSERT_TRUE(local_indexes_.GetWorkgroupMemberId(kMemberUserId, &member_id));
  EXPECT_EQ(member_id, "abcASwgmem1");

  // The two leave in different ways, one by a negative level and one by the deleted flag, and both
  // must be forgotten in memory.
  member.set_sequence(2);
  member.set_level(CompanyLevel::REMOVED);
  workgroup_member.set_sequence(2);
  workgroup_member.set_deleted(true);
  ASSERT_TRUE(WriteAll({&member, &workgroup_member}));
  EXPECT_FALSE(local_indexes_.ContainsCompanyMember(kMemberUserId, kCompanyId));
  // The contact itself was not touched: it leaves both lists only because its user is no longer a
  // member of the company.
  EXPECT_THAT(Cached(kContactSiteList), IsEmpty());
  EXPECT_THAT(Cached(kContactSharingList), IsEmpty());
  EXPECT_FALSE(local_indexes_.GetWorkgroupMemberId(kMemberUserId, &member_id));
}

TEST_F(TeamTypesTest, WorkgroupsAndMembersReachTheAutocompleteIndex) {
  ::syncer::Workgroup workgroup;
  workgroup.set_id(kWorkgroupId);
  workgroup.set_sequence(1);
  workgroup.set_name("Rocket Team");
  ::syncer::CompanyMember member;
  member.set_id("abcAdcmem01");
  member.set_sequence(1);
  member.set_company_id(kCompanyId);
  member.set_user_id(kMemberUserId);
  member.set_name("Carl Member");
  ::syncer::InvitedCompanyMember invited;
  invited.set_id("abcAhinvit1");
  invited.set_sequence(1);
  invited.set_company_id(kCompanyId);
  invited.set_is_lightweight_user(true);
  // The name searched for below is taken from the provisioning data, not from a name set on the
  // invitation directly.
  invited.mutable_provisioning_data()->set_name("Ivy Invitee");
  ASSERT_TRUE(WriteAll({&workgroup, &member, &invited}));
  // Each search is limited to one kind of result, so a hit also shows that the object was filed
  // under the right kind.
  EXPECT_THAT(Find("rocket", proto::autocomplete::WORKGROUP), ElementsAre(kWorkgroupId));
  EXPECT_THAT(Find("carl", proto::autocomplete::COMPANY_MEMBER), ElementsAre("abcAdcmem01"));
  EXPECT_THAT(Find("ivy", proto::autocomplete::INVITED_COMPANY_MEMBER), ElementsAre("abcAhinvit1"));

  // Three ways of leaving the index: a deleted workgroup, a removed company member and an
  // invitation that was accepted. The names are unchanged, so an entry left behind would still
  // match the searches below.
  workgroup.set_sequence(2);
  workgroup.set_deleted(true);
  member.set_sequence(2);
  member.set_level(CompanyLevel::REMOVED);
  invited.set_sequence(2);
  invited.set_level(InvitedLevel::JOINED);
  ASSERT_TRUE(WriteAll({&workgroup, &member, &invited}));
  EXPECT_THAT(Find("rocket", proto::autocomplete::WORKGROUP), IsEmpty());
  EXPECT_THAT(Find("carl", proto::autocomplete::COMPANY_MEMBER), IsEmpty());
  EXPECT_THAT(Find("ivy", proto::autocomplete::INVITED_COMPANY_MEMBER), IsEmpty());
}

}  // namespace
}  // namespace syncer
