// The company handlers through Call, over a company, its members and its
// invitations stored as the server sent them: what each list of the member
// request does to the stored objects and the company's member lists, the
// logo merge and the other settings, and the member id lookups.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files.pb.h"
#include "handlers.pb.h"
#include "syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/store/changes.h"
#include "testing/handlers_testing.h"
#include "testing/log_capture.h"

namespace syncer {
namespace {

using syncer::testing::ListedIds;
using syncer::testing::LogCapture;
using syncer::testing::ServerCopy;
using syncer::testing::ServerId;
using syncer::testing::TakeMetrics;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::vector<int> Marks(const google::protobuf::RepeatedField<int32_t>& dirty) { return {dirty.begin(), dirty.end()}; }

ChangesData Recorded(const Changes& changes) {
  ChangesData data;
  changes.Serialize(&data, false);
  return data;
}

// "WxH" for each image of the logo, in order.
std::vector<std::string> Sizes(const proto::files::Images& logo) {
  std::vector<std::string> sizes;
  for (const proto::files::Image& image : logo.images()) {
    sizes.push_back(std::to_string(image.width()) + "x" + std::to_string(image.height()) +
                    (image.hash().empty() ? "" : ":" + image.hash()));
  }
  return sizes;
}

proto::files::Image MakeImage(int width, int height, const std::string& hash = "") {
  proto::files::Image image;
  image.set_width(width);
  image.set_height(height);
  if (!hash.empty()) image.set_hash(hash);
  return image;
}

class CompaniesTest : public syncer::testing::HandlersFixture {
 protected:
  const std::string company_id_ = ServerId(proto::id::COMPANY, "comp01");
  const std::string enabled_ = ServerId(proto::id::COMPANY_MEMBER, "memb01");
  const std::string disabled_ = ServerId(proto::id::COMPANY_MEMBER, "memb02");
  const std::string invited_ = ServerId(proto::id::INVITED_COMPANY_MEMBER, "invi01");
  const std::string reminded_ = ServerId(proto::id::INVITED_COMPANY_MEMBER, "invi02");
  const std::string user_one_ = ServerId(proto::id::USER, "user01");
  const std::string user_two_ = ServerId(proto::id::USER, "user02");

  // The company with a live and a disabled member and two open invitations;
  // `fill` may change the company.
  void StoreCompany(const std::function<void(Company*)>& fill = nullptr) {
    Payload payload;
    Company* company = ServerCopy(payload.add_companies(), company_id_, company_id_);
    company->set_name("Old name");
    if (fill) fill(company);
    CompanyMember* member = ServerCopy(payload.add_company_members(), enabled_, company_id_);
    member->set_company_id(company_id_);
    member->set_user_id(user_one_);
    member = ServerCopy(payload.add_company_members(), disabled_, company_id_);
    member->set_company_id(company_id_);
    member->set_user_id(user_two_);
    member->set_disabled(true);
    for (const std::string& id : {invited_, reminded_}) {
      InvitedCompanyMember* invitation = ServerCopy(payload.add_invited_company_members(), id, company_id_);
      invitation->set_company_id(company_id_);
      invitation->set_email(id + "@example.com");
    }
    ASSERT_TRUE(Apply(payload));
  }

  bool UpdateMembers(const proto::handlers::UpdateCompanyMembers_Request& request, Changes* changes = nullptr) {
    proto::handlers::UpdateCompanyMembers_Response response;
    const bool ok = Call(proto::handlers::UPDATE_COMPANY_MEMBERS, request, &response, changes);
    if (ok) EXPECT_EQ(response.contacts_size(), 0);
    return ok;
  }
  bool UpdateCompany(const proto::handlers::UpdateCompany_Request& request, Changes* changes = nullptr) {
    proto::handlers::UpdateCompany_Response response;
    const bool ok = Call(proto::handlers::UPDATE_COMPANY, request, &response, changes);
    if (ok) EXPECT_FALSE(response.has_error_message());
    return ok;
  }

  // The invitations stored under temporary ids, in key order.
  std::vector<InvitedCompanyMember> NewInvitations() {
    std::vector<InvitedCompanyMember> made;
    database_->storage()->ReadType(proto::id::INVITED_COMPANY_MEMBER,
                                   [&](const leveldb::Slice& id, const google::protobuf::Message& object) {
                                     if (ID::IsTempId(id))
                                       made.push_back(static_cast<const InvitedCompanyMember&>(object));
                                   });
    return made;
  }
};

TEST_F(CompaniesTest, UpdateCompanyMembersAppliesEveryListInOneWrite) {
  StoreCompany();
  ASSERT_THAT(ListedIds(database_.get(), "CompanyMember/" + company_id_), ElementsAre(enabled_));
  ASSERT_THAT(ListedIds(database_.get(), "CompanyMember/disabled/" + company_id_), ElementsAre(disabled_));

  proto::handlers::UpdateCompanyMembers_Request request;
  request.set_company_id(company_id_);
  request.add_disable_member_ids(enabled_);
  request.add_disable_member_ids(ServerId(proto::id::COMPANY_MEMBER, "absent"));
  request.add_enable_member_ids(disabled_);
  proto::users::AddressBookContact* contact = request.add_invite_contacts();
  contact->set_name("Both Ways");
  contact->add_emails("both@example.com");
  contact->add_emails("second@example.com");
  contact->add_phone_numbers("+15550001");
  contact->set_suppress_invite_notification(true);
  request.add_invite_contacts()->add_emails("mail@example.com");
  request.add_invite_user_ids(ServerId(proto::id::USER, "user03"));
  request.add_remove_invited_member_ids(invited_);
  request.add_remind_invited_member_ids(reminded_);
  request.add_remind_invited_member_ids(ServerId(proto::id::INVITED_COMPANY_MEMBER, "absent"));
  request.add_ignored_ids("anything at all");
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(UpdateMembers(request, &changes));

  // Disabled and enabled, each explicitly, and moved between the lists.
  const CompanyMember now_disabled = Stored<CompanyMember>(enabled_);
  EXPECT_TRUE(now_disabled.disabled());
  EXPECT_THAT(Marks(now_disabled.dirty()), ElementsAre(11));
  const CompanyMember now_enabled = Stored<CompanyMember>(disabled_);
  EXPECT_TRUE(now_enabled.has_disabled());
  EXPECT_FALSE(now_enabled.disabled());
  EXPECT_THAT(Marks(now_enabled.dirty()), ElementsAre(11));
  EXPECT_THAT(ListedIds(database_.get(), "CompanyMember/" + company_id_), ElementsAre(disabled_));
  EXPECT_THAT(ListedIds(database_.get(), "CompanyMember/disabled/" + company_id_), ElementsAre(enabled_));
  EXPECT_THAT(TakeMetrics(handlers_->metrics()),
              ElementsAre("disable_company_member company_id=" + company_id_ + ",user_id=" + user_one_,
                          "enable_company_member company_id=" + company_id_ + ",user_id=" + user_two_));

  // Withdrawn (off the open invitations) and reminded.
  const InvitedCompanyMember removed = Stored<InvitedCompanyMember>(invited_);
  EXPECT_EQ(removed.level(), proto::teams::InvitedCompanyMemberEnum::REMOVED);
  EXPECT_THAT(Marks(removed.dirty()), ElementsAre(9));
  const InvitedCompanyMember reminded = Stored<InvitedCompanyMember>(reminded_);
  EXPECT_TRUE(reminded.send_reminder());
  EXPECT_THAT(Marks(reminded.dirty()), ElementsAre(13));

  // Three new invitations: the contact by phone (which wins over its e-mail
  // as the contact info), the contact by e-mail, the user.
  const std::vector<InvitedCompanyMember> made = NewInvitations();
  ASSERT_EQ(made.size(), 3u);
  std::vector<std::string> invitees;
  std::vector<std::string> new_ids;
  for (const InvitedCompanyMember& invitation : made) {
    EXPECT_EQ(ID::Type(invitation.id()), proto::id::INVITED_COMPANY_MEMBER);
    EXPECT_EQ(invitation.company_id(), company_id_);
    EXPECT_EQ(invitation.root_id(), company_id_);
    EXPECT_THAT(Marks(invitation.dirty()), ElementsAre(1));
    EXPECT_FALSE(invitation.has_level());
    invitees.push_back(invitation.name() + "|" + invitation.email() + "|" + invitation.phone() + "|" +
                       invitation.contact_info() + "|" + invitation.user_id() + "|" +
                       (invitation.suppress_notification() ? "quiet" : "notify"));
    new_ids.push_back(invitation.id());
  }
  EXPECT_THAT(invitees, UnorderedElementsAre("Both Ways|both@example.com|+15550001|+15550001||quiet",
                                             "|mail@example.com||mail@example.com||notify",
                                             "||||" + ServerId(proto::id::USER, "user03") + "|notify"));
  std::vector<std::string> open = new_ids;
  open.push_back(reminded_);
  EXPECT_THAT(ListedIds(database_.get(), "InvitedCompanyMember/" + company_id_),
              ::testing::UnorderedElementsAreArray(open));

  // One write with all of them; the company itself is not written.
  std::vector<std::string> written = {enabled_, disabled_, invited_, reminded_};
  written.insert(written.end(), new_ids.begin(), new_ids.end());
  EXPECT_THAT(Recorded(changes).ids(), ::testing::UnorderedElementsAreArray(written));
  EXPECT_THAT(Stored<Company>(company_id_).dirty(), IsEmpty());
  EXPECT_THAT(Inconsistencies(), IsEmpty());
}

TEST_F(CompaniesTest, UpdateCompanyMembersWritesNothingWithoutTheCompanyOrWithABadId) {
  StoreCompany();
  struct Case {
    const char* label;
    std::function<void(proto::handlers::UpdateCompanyMembers_Request*)> request;
    std::string logged;
  };
  const std::string absent = ServerId(proto::id::COMPANY, "absent");
  const std::vector<Case> cases = {
      {"the company is not stored", [&](auto* r) { r->set_company_id(absent); },
       "UPDATE_COMPANY_MEMBERS: the company " + absent + " is not stored"},
      {"a company id of a member", [&](auto* r) { r->set_company_id(enabled_); },
       "UPDATE_COMPANY_MEMBERS refused: '" + enabled_ + "' is no COMPANY id"},
      {"an invitation among the members",
       [&](auto* r) {
         r->set_company_id(company_id_);
         r->add_disable_member_ids(invited_);
       },
       "UPDATE_COMPANY_MEMBERS refused: '" + invited_ + "' is no COMPANY_MEMBER id"},
      {"a user id that is none",
       [&](auto* r) {
         r->set_company_id(company_id_);
         r->add_invite_user_ids("../../x");
       },
       "UPDATE_COMPANY_MEMBERS refused: '../../x' is no USER id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    proto::handlers::UpdateCompanyMembers_Request request;
    c.request(&request);
    request.add_enable_member_ids(disabled_);
    request.add_invite_contacts()->add_emails("someone@example.com");
    Changes changes(Changes::LOCAL);
    LogCapture capture;
    EXPECT_FALSE(UpdateMembers(request, &changes));
    EXPECT_TRUE(capture.Contains(c.logged)) << ::testing::PrintToString(capture.messages());
    EXPECT_THAT(Recorded(changes).ids(), IsEmpty());
  }
  EXPECT_TRUE(Stored<CompanyMember>(disabled_).disabled());
  EXPECT_THAT(NewInvitations(), IsEmpty());
  EXPECT_THAT(TakeMetrics(handlers_->metrics()), IsEmpty());
}

// Each case: the stored logo, the request's logo fields, the logo after.
TEST_F(CompaniesTest, TheLogoKeepsOneImageOfEachSizeAscendingByWidth) {
  struct Case {
    const char* label;
    std::vector<proto::files::Image> stored;
    std::vector<proto::files::Image> whole;  // field 2, when not empty
    std::optional<proto::files::Image> one;  // field 3
    std::vector<std::string> after;
  };
  const std::vector<proto::files::Image> three = {MakeImage(10, 10, "a"), MakeImage(20, 20, "b"),
                                                  MakeImage(40, 40, "c")};
  const std::vector<Case> cases = {
      {"the same size replaces", three, {}, MakeImage(20, 20, "n"), {"10x10:a", "20x20:n", "40x40:c"}},
      {"the same width, another height: the new one first",
       three,
       {},
       MakeImage(20, 30, "n"),
       {"10x10:a", "20x30:n", "20x20:b", "40x40:c"}},
      {"between two widths", three, {}, MakeImage(30, 30, "n"), {"10x10:a", "20x20:b", "30x30:n", "40x40:c"}},
      {"narrower than all", three, {}, MakeImage(5, 5, "n"), {"5x5:n", "10x10:a", "20x20:b", "40x40:c"}},
      {"wider than all: at the end", three, {}, MakeImage(50, 50, "n"), {"10x10:a", "20x20:b", "40x40:c", "50x50:n"}},
      {"an empty logo gets the one image", {}, {}, MakeImage(20, 20, "n"), {"20x20:n"}},
      {"the whole logo wins over one image", three, {MakeImage(7, 7, "w")}, MakeImage(20, 20, "n"), {"7x7:w"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_NO_FATAL_FAILURE(StoreCompany([&](Company* company) {
      company->set_sequence(company->sequence() + 1);
      company->clear_logo();
      for (const proto::files::Image& image : c.stored) *company->mutable_logo()->add_images() = image;
    }));
    proto::handlers::UpdateCompany_Request request;
    request.set_company_id(company_id_);
    for (const proto::files::Image& image : c.whole) *request.mutable_logo()->add_images() = image;
    if (c.one) *request.mutable_logo_image() = *c.one;
    ASSERT_TRUE(UpdateCompany(request));
    const Company company = Stored<Company>(company_id_);
    EXPECT_EQ(Sizes(company.logo()), c.after);
    EXPECT_THAT(Marks(company.dirty()), ElementsAre(25));
    // The next case starts from a fresh store.
    handlers_.reset();
    database_.reset();
    ASSERT_TRUE(Database::WipeDatabase(kUserId, data_, kServer));
    ASSERT_TRUE(Open());
  }
}

TEST_F(CompaniesTest, UpdateCompanyChangesWhatItCarriesWithItsMarks) {
  StoreCompany([](Company* company) {
    Company_TanzoTeam* team = company->add_tanzo_teams();
    team->set_team_id("T1");
    team->mutable_settings()->set_auto_join(false);
    company->add_tanzo_teams()->set_team_id("T2");
    proto::elements::ElementPreferences* preferences = company->add_element_preferences();
    preferences->set_element_config_id(ServerId(proto::id::ELEMENT_CONFIG, "elem01"));
    proto::elements::ElementPreferences_Pref* pref = preferences->add_prefs();
    pref->set_key("k");
    pref->set_value("old");
  });
  proto::handlers::UpdateCompany_Request request;
  request.set_company_id(company_id_);
  request.set_name("New name");
  request.set_subdomain("newsub");
  request.mutable_tanzo_team()->set_team_id("T2");
  request.mutable_tanzo_team()->mutable_settings()->set_auto_join(true);
  proto::elements::ElementPreferences_Pref* pref = request.mutable_element_preferences()->add_prefs();
  request.mutable_element_preferences()->set_element_config_id(ServerId(proto::id::ELEMENT_CONFIG, "elem01"));
  pref->set_key("k");
  pref->set_value("new");
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(UpdateCompany(request, &changes));

  const Company company = Stored<Company>(company_id_);
  EXPECT_EQ(company.name(), "New name");
  EXPECT_EQ(company.subdomain(), "newsub");
  EXPECT_FALSE(company.tanzo_teams(0).settings().auto_join());
  EXPECT_TRUE(company.tanzo_teams(1).settings().auto_join());
  ASSERT_EQ(company.element_preferences(0).prefs_size(), 1);
  EXPECT_EQ(company.element_preferences(0).prefs(0).value(), "new");
  ASSERT_EQ(company.dirty_element_preferences_size(), 1);
  EXPECT_THAT(company.dirty_element_preferences(0).keys(), ElementsAre("k"));
  EXPECT_THAT(Marks(company.dirty()), ElementsAre(6, 24, 38, 60));
  const ChangesData recorded = Recorded(changes);
  EXPECT_THAT(recorded.ids(), ElementsAre(company_id_));
  ASSERT_EQ(recorded.data().companies_size(), 1);
  EXPECT_EQ(recorded.data().companies(0).name(), "New name");

  // A team the company has not: nothing changes, the company is written.
  request.Clear();
  request.set_company_id(company_id_);
  request.mutable_tanzo_team()->set_team_id("T9");
  Changes unchanged(Changes::LOCAL);
  ASSERT_TRUE(UpdateCompany(request, &unchanged));
  EXPECT_THAT(Marks(Stored<Company>(company_id_).dirty()), ElementsAre(6, 24, 38, 60));
  EXPECT_THAT(Recorded(unchanged).ids(), ElementsAre(company_id_));
  EXPECT_THAT(Inconsistencies(), IsEmpty());
}

TEST_F(CompaniesTest, UpdateCompanyRefusesWhatItCannotRead) {
  StoreCompany();
  const std::string absent = ServerId(proto::id::COMPANY, "absent");
  struct Case {
    std::function<void(proto::handlers::UpdateCompany_Request*)> request;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {[&](auto* r) { r->set_company_id(absent); }, "UPDATE_COMPANY: the company " + absent + " is not stored"},
      {[&](auto* r) { r->set_company_id(user_one_); }, "UPDATE_COMPANY refused: '" + user_one_ + "' is no COMPANY id"},
      {[&](auto* r) {
         r->set_company_id(company_id_);
         r->mutable_element_preferences()->set_element_config_id("x\"y");
       },
       "UPDATE_COMPANY refused: 'x\"y' is no ELEMENT_CONFIG id"},
  };
  for (const Case& c : cases) {
    proto::handlers::UpdateCompany_Request request;
    c.request(&request);
    request.set_name("Never");
    LogCapture capture;
    Changes changes(Changes::LOCAL);
    EXPECT_FALSE(UpdateCompany(request, &changes));
    EXPECT_TRUE(capture.Contains(c.logged)) << ::testing::PrintToString(capture.messages());
    EXPECT_THAT(Recorded(changes).ids(), IsEmpty());
  }
  EXPECT_EQ(Stored<Company>(company_id_).name(), "Old name");
}

TEST_F(CompaniesTest, MemberIdsByUserIdsAnswerWhatTheIndexKnowsInRequestOrder) {
  StoreCompany();
  proto::handlers::GetCompanyMemberIdsByUserIds_Request request;
  request.add_user_ids(user_two_);
  request.add_user_ids(ServerId(proto::id::USER, "nobody"));
  request.add_user_ids(user_one_);
  proto::handlers::GetCompanyMemberIdsByUserIds_Response response;
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(Call(proto::handlers::GET_COMPANY_MEMBER_IDS_BY_USER_IDS, request, &response, &changes));
  std::vector<std::string> answered;
  for (const auto& entry : response.company_member_users()) {
    answered.push_back(entry.user_id() + "=" + entry.company_member_id());
  }
  EXPECT_THAT(answered, ElementsAre(user_two_ + "=" + disabled_, user_one_ + "=" + enabled_));
  EXPECT_THAT(Recorded(changes).ids(), IsEmpty());
}

TEST_F(CompaniesTest, FindCompanyMemberLooksAmongTheLiveMembers) {
  StoreCompany();
  CompanyMember member;
  ASSERT_TRUE(handlers_->FindCompanyMember(company_id_, user_one_, &member));
  EXPECT_EQ(member.id(), enabled_);
  // Disabled: not on the company's member list.
  member.set_name("left over");
  EXPECT_FALSE(handlers_->FindCompanyMember(company_id_, user_two_, &member));
  EXPECT_FALSE(member.has_id());
  EXPECT_FALSE(member.has_name());
  EXPECT_FALSE(handlers_->FindCompanyMember(ServerId(proto::id::COMPANY, "other1"), user_one_, &member));
}

}  // namespace
}  // namespace syncer
