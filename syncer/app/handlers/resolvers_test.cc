// The resolvers through Call, over objects stored through the engine's write
// paths (which fill the in-memory indexes they look up): secret paths, chat
// and folder slugs matched exactly, and the hover card's order of precedence.
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "handlers.pb.h"
#include "syncer.pb.h"
#include "syncer/core/store/changes.h"
#include "testing/handlers_testing.h"
#include "testing/log_capture.h"

namespace syncer {
namespace {

using syncer::testing::LogCapture;
using syncer::testing::ServerCopy;
using syncer::testing::ServerId;
using ::testing::IsEmpty;

class ResolversTest : public syncer::testing::HandlersFixture {
 protected:
  // Each answer, or nothing when the call failed; the calls must write
  // nothing.
  struct Resolved {
    std::optional<std::string> thread_id;
    std::optional<std::string> folder_id;
    bool operator==(const Resolved&) const = default;
  };
  std::optional<Resolved> SecretPath(const std::string& path) {
    proto::handlers::ResolveSecretPath_Request request;
    request.set_secret_path(path);
    proto::handlers::ResolveSecretPath_Response response;
    if (!CallWritingNothing(proto::handlers::RESOLVE_SECRET_PATH, request, &response)) return std::nullopt;
    Resolved resolved;
    if (response.has_thread_id()) resolved.thread_id = response.thread_id();
    if (response.has_folder_id()) resolved.folder_id = response.folder_id();
    return resolved;
  }
  std::optional<std::string> ChatSlug(const std::string& slug) {
    proto::handlers::ResolveChatSlug_Request request;
    request.set_url_slug(slug);
    proto::handlers::ResolveChatSlug_Response response;
    if (!CallWritingNothing(proto::handlers::RESOLVE_CHAT_SLUG, request, &response)) return std::nullopt;
    EXPECT_TRUE(response.has_thread_id());
    return response.thread_id();
  }
  std::optional<std::string> FolderSlug(const std::string& slug) {
    proto::handlers::ResolveFolderSlug_Request request;
    request.set_url_slug(slug);
    proto::handlers::ResolveFolderSlug_Response response;
    if (!CallWritingNothing(proto::handlers::RESOLVE_FOLDER_SLUG, request, &response)) return std::nullopt;
    EXPECT_TRUE(response.has_folder_id());
    return response.folder_id();
  }
  std::optional<std::string> Hovercard(const std::string& user_id) {
    proto::handlers::GetHovercardInfo_Request request;
    request.set_user_id(user_id);
    proto::handlers::GetHovercardInfo_Response response;
    if (!CallWritingNothing(proto::handlers::GET_HOVERCARD_INFO, request, &response)) return std::nullopt;
    EXPECT_TRUE(response.has_info());
    return response.info();
  }

 private:
  template <typename Response>
  bool CallWritingNothing(proto::handlers::Handler handler, const google::protobuf::MessageLite& request,
                          Response* response) {
    Changes changes(Changes::LOCAL);
    LogCapture capture;
    const bool ok = Call(handler, request, response, &changes);
    EXPECT_TRUE(changes.empty(false));
    EXPECT_THAT(capture.messages(), IsEmpty());
    return ok;
  }
};

TEST_F(ResolversTest, SecretPathsAndSlugsResolveByExactBytesOnly) {
  const std::string thread = ServerId(proto::id::THREAD, "thrd01");
  const std::string linked = ServerId(proto::id::THREAD, "thrd02");
  const std::string folder = ServerId(proto::id::FOLDER, "fold01");
  Payload payload;
  Thread* stored = ServerCopy(payload.add_threads(), thread, thread);
  stored->set_thread_class(proto::threads::ThreadEnum::DOCUMENT);
  stored->set_secret_path("Plan-Q3-aBc");
  stored->set_url_slug("plan-q3");
  // A thread whose secret path is its link's, and one of a chat.
  Thread* link = ServerCopy(payload.add_threads(), linked, linked);
  link->set_thread_class(proto::threads::ThreadEnum::GROUP_CHAT);
  link->mutable_link_settings()->set_secret_path("team-chat-x1");
  link->set_url_slug("team-chat");
  Folder* shared = ServerCopy(payload.add_folders(), folder, folder);
  shared->set_title("Shared");
  shared->mutable_link_settings()->set_secret_path("Folder-Zz9");
  shared->set_url_slug("reports");
  ASSERT_TRUE(Apply(payload));

  // A thread's path fills only the thread id, a folder's only the folder id.
  EXPECT_EQ(SecretPath("Plan-Q3-aBc"), (Resolved{thread, std::nullopt}));
  EXPECT_EQ(SecretPath("team-chat-x1"), (Resolved{linked, std::nullopt}));
  EXPECT_EQ(SecretPath("Folder-Zz9"), (Resolved{std::nullopt, folder}));
  EXPECT_EQ(ChatSlug("plan-q3"), thread);
  EXPECT_EQ(ChatSlug("team-chat"), linked);
  EXPECT_EQ(FolderSlug("reports"), folder);

  // Another letter case, a part, a slug of the other kind, nothing: no answer.
  for (const std::string& unknown : {"plan-q3-abc", "Plan-Q3", "folder-zz9", "plan-q3", "reports", ""}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(SecretPath(unknown), std::nullopt);
  }
  for (const std::string& unknown : {"Plan-Q3", "plan-q", "reports", "Plan-Q3-aBc", ""}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(ChatSlug(unknown), std::nullopt);
  }
  for (const std::string& unknown : {"Reports", "report", "plan-q3", ""}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(FolderSlug(unknown), std::nullopt);
  }
}

TEST_F(ResolversTest, TheHovercardTakesTheCompanyMemberThenTheTeamWithADomainThenTheUsersCompany) {
  const std::string company = ServerId(proto::id::COMPANY, "comp01");
  const std::string absent_company = ServerId(proto::id::COMPANY, "nocomp");
  const std::string domain_team = ServerId(proto::id::WORKGROUP, "team01");
  const std::string plain_team = ServerId(proto::id::WORKGROUP, "team02");
  const std::string empty_domain_team = ServerId(proto::id::WORKGROUP, "team03");
  Payload payload;
  ServerCopy(payload.add_companies(), company, company)->set_name("Acme & Co");
  Workgroup* team = ServerCopy(payload.add_workgroups(), domain_team, domain_team);
  team->set_name("Design");
  team->set_domain("design.example");
  ServerCopy(payload.add_workgroups(), plain_team, plain_team)->set_name("Book club");
  Workgroup* empty_domain = ServerCopy(payload.add_workgroups(), empty_domain_team, empty_domain_team);
  empty_domain->set_name("Ops");
  empty_domain->set_domain("");

  // Each person: a company member (with an address, or none), a team member,
  // a stored user with a company.
  struct Person {
    std::string tail;
    std::optional<std::string> member_email;  // a company member when set; "-" for one without an address
    std::string member_company;
    std::string team;
    std::optional<std::string> team_email;
    std::string user_company;  // a stored user when set
    std::optional<std::string> expected;
  };
  const Person people[] = {
      // The company member's address, even beside a team with a domain.
      {"user01", "ann@acme.example", company, domain_team, "ann@design.example", company, "ann@acme.example"},
      // A present but empty address is an address.
      {"user02", "", company, "", std::nullopt, "", ""},
      // No address: the member's company.
      {"user03", "-", company, domain_team, "bo@design.example", "", "Acme & Co"},
      // A member whose company is not stored: the team with a domain.
      {"user04", "-", absent_company, domain_team, "cy@design.example", "", "cy@design.example"},
      {"user05", std::nullopt, "", domain_team, std::nullopt, "", "Design"},
      // A present but empty domain is a domain.
      {"user06", std::nullopt, "", empty_domain_team, std::nullopt, "", "Ops"},
      // A team without a domain gives nothing; the user's company does.
      {"user07", std::nullopt, "", plain_team, "di@club.example", company, "Acme & Co"},
      {"user08", std::nullopt, "", plain_team, "ed@club.example", "", std::nullopt},
      // A stored user whose company is not stored, and nobody at all.
      {"user09", std::nullopt, "", "", std::nullopt, absent_company, std::nullopt},
      {"user10", std::nullopt, "", "", std::nullopt, "", std::nullopt},
  };
  for (const Person& person : people) {
    const std::string user_id = ServerId(proto::id::USER, person.tail);
    if (person.member_email) {
      const std::string id = ServerId(proto::id::COMPANY_MEMBER, person.tail);
      CompanyMember* member = ServerCopy(payload.add_company_members(), id, id);
      member->set_user_id(user_id);
      member->set_company_id(person.member_company);
      member->set_name("Member " + person.tail);
      if (*person.member_email != "-") member->set_email_address(*person.member_email);
    }
    if (!person.team.empty()) {
      const std::string id = ServerId(proto::id::WORKGROUP_MEMBER, person.tail);
      WorkgroupMember* member = ServerCopy(payload.add_workgroup_members(), id, person.team);
      member->set_user_id(user_id);
      member->set_workgroup_id(person.team);
      if (person.team_email) member->set_email_address(*person.team_email);
    }
    if (!person.user_company.empty()) {
      ServerCopy(payload.add_users(), user_id, user_id)->set_company_id(person.user_company);
    }
  }
  ASSERT_TRUE(Apply(payload));

  for (const Person& person : people) {
    SCOPED_TRACE(person.tail);
    EXPECT_EQ(Hovercard(ServerId(proto::id::USER, person.tail)), person.expected);
  }
  EXPECT_EQ(Hovercard(""), std::nullopt);
}

TEST_F(ResolversTest, AMemberWhoLeftTheTeamNoLongerGivesItsName) {
  const std::string user_id = ServerId(proto::id::USER, "user01");
  const std::string team = ServerId(proto::id::WORKGROUP, "team01");
  const std::string member_id = ServerId(proto::id::WORKGROUP_MEMBER, "user01");
  Payload payload;
  Workgroup* workgroup = ServerCopy(payload.add_workgroups(), team, team);
  workgroup->set_name("Design");
  workgroup->set_domain("design.example");
  WorkgroupMember* member = ServerCopy(payload.add_workgroup_members(), member_id, team);
  member->set_user_id(user_id);
  member->set_workgroup_id(team);
  ASSERT_TRUE(Apply(payload));
  EXPECT_EQ(Hovercard(user_id), "Design");

  Payload left;
  WorkgroupMember* removed = ServerCopy(left.add_workgroup_members(), member_id, team, 2);
  *removed = *member;
  removed->set_sequence(2);
  removed->set_level(proto::teams::WorkgroupMemberEnum::REMOVED);
  ASSERT_TRUE(Apply(left));
  EXPECT_EQ(Hovercard(user_id), std::nullopt);
}

}  // namespace
}  // namespace syncer
