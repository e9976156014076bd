/*
 * Runs Google Test cases that put users, contacts, members, folders, threads, documents and
 * fragments into an Autocomplete index and check what the index then holds. A test builds its
 * objects with the Make helpers or by hand, passes them to the index's add methods, and reads the
 * outcome back through AutocompletePeer, the index's getters or a query. Order matters: many cases
 * add one id repeatedly, with a changed state or a newer or older update time, and compare the
 * results. When a test ends, the fixture asks the peer to check the index's invariants, so a test
 * whose own checks pass can still fail there.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "syncer/core/autocomplete/autocomplete.h"
#include "testing/autocomplete_peer.h"

namespace syncer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using TokenView = AutocompletePeer::TokenView;
using Pair = std::pair<int, std::string>;

// Kinds are combined as bits: a query may ask for several at once, as in kUser | kCompanyMember,
// and an entry may carry several, as in kDocumentThread | kViaFragment.
constexpr int kUser = proto::autocomplete::USER;
constexpr int kFolder = proto::autocomplete::FOLDER;
constexpr int kDocumentThread = proto::autocomplete::DOCUMENT_THREAD;
constexpr int kCompanyMember = proto::autocomplete::COMPANY_MEMBER;
constexpr int kGroupChat = proto::autocomplete::GROUP_CHAT_THREAD;
constexpr int kAddressBookContact = proto::autocomplete::ADDRESS_BOOK_CONTACT;
constexpr int kChannel = proto::autocomplete::CHANNEL_THREAD;
constexpr int kWorkgroup = proto::autocomplete::WORKGROUP;
constexpr int kViaFragment = proto::autocomplete::VIA_FRAGMENT;
constexpr int kInvited = proto::autocomplete::INVITED_COMPANY_MEMBER;
constexpr int kElementConfig = proto::autocomplete::ELEMENT_CONFIG;
constexpr int kTwoPersonChat = proto::autocomplete::TWO_PERSON_CHAT_THREAD;
constexpr int kKestraneRecord = proto::autocomplete::KESTRANE_RECORD;

// Ids of the server's form: type letter at index 4 ('A' thread).
constexpr char kThreadId[] = "abcAAthread";
constexpr char kOtherThreadId[] = "abcAAother1";

// An empty first_name leaves the field unset rather than set to an empty text, so presence checks
// on it stay false.
User MakeUser(const std::string& id, const std::string& name, const std::string& first_name = "") {
  User user;
  user.set_id(id);
  user.set_name(name);
  if (!first_name.empty()) user.set_first_name(first_name);
  return user;
}

// Links the member to a user through user_id; the user itself need not be in the index yet. As
// with MakeUser, an empty email leaves its field unset.
CompanyMember MakeMember(const std::string& id, const std::string& user_id, const std::string& name,
                         const std::string& email = "") {
  CompanyMember member;
  member.set_id(id);
  member.set_user_id(user_id);
  member.set_name(name);
  if (!email.empty()) member.set_email_address(email);
  return member;
}

// updated_usec acts as the version: a thread older than the one already indexed does not replace
// its contents, while an equal or newer one does. Tests that index one id repeatedly must choose
// it with that in mind.
Thread MakeThread(const std::string& id, proto::threads::ThreadEnum_Class thread_class, const std::string& title,
                  int64_t updated_usec) {
  Thread thread;
  thread.set_id(id);
  thread.set_thread_class(thread_class);
  thread.mutable_inbox_record()->set_effective_title(title);
  thread.set_updated_usec(updated_usec);
  return thread;
}

// Appends one phrase to the thread's search data. The score becomes the weight of the phrase's
// tokens; the weights list is separate data, and a change in it alone makes the index replace
// those tokens (see ReindexingDiffsValuesAndLinks).
void AddPhrase(Thread* thread, const std::string& text, float score, std::vector<float> weights = {}) {
  auto* phrase = thread->mutable_search_data()->add_phrases();
  phrase->set_phrase(text);
  phrase->set_score(score);
  for (float w : weights) phrase->add_weights(w);
}

// Gives each test a fresh index owned by the user "me" and a peer that looks inside it. Tests that
// build further indexes of their own have to check those themselves, as TearDown covers index_
// alone.
class AddersTest : public ::testing::Test {
 protected:
  // peer_ keeps to the index it is given by address, so index_ has to be declared, and thereby
  // constructed, before it.
  AddersTest() : index_(proto::rollouts::RolloutState(), "me"), peer_(&index_) {}

  // CheckInvariants returns a text, empty when all holds, so a failure prints what is broken.
  void TearDown() override { EXPECT_EQ(peer_.CheckInvariants(), ""); }

  // AddUser on the index is called with its mutex held, unlike the other adders used here, which
  // are called without it. The scoped lock ends with this helper, so queries that follow do not
  // run under it.
  void AddUser(const User& user, int kinds = kUser, double affinity = 0.0) {
    Lock lock(index_.mutex());
    index_.AddUser(user, kinds, affinity);
  }

  // The ids of the USER, member, folder, ... results of a query, best first.
  std::vector<std::string> Find(const std::string& query, int kinds, int link_kind = 1) {
    proto::autocomplete::Results results;
    const std::vector<int> link_kinds = {link_kind};
    index_.FindMatches(query, &results, kinds, -1, nullptr, &link_kinds);
    std::vector<std::string> ids;
    // Results come in groups; they are flattened in the order returned, which the ElementsAre
    // checks of the callers rely on.
    for (const auto& group : results.results()) {
      for (const auto& entry : group.entries()) ids.push_back(entry.id());
    }
    return ids;
  }

  Autocomplete index_;
  AutocompletePeer peer_;
};

// Tries the three ways a user can get in: with a contact, by a refresh and by a direct add. All of
// them have to refuse a robot.
TEST_F(AddersTest, ARobotIsNeverIndexed) {
  User robot = MakeUser("Ebot", "Build Robot");
  robot.set_robot(true);
  Contact contact;
  contact.set_id("Jbot");
  contact.set_user_id("Ebot");
  contact.set_affinity(2.0);
  // The total is compared as well as the entry, so words filed under some other id, such as the
  // contact's, would also be noticed.
  const size_t tokens = peer_.TokenCount();
  index_.AddContact(robot, contact);
  index_.RefreshUser(robot);
  AddUser(robot);
  EXPECT_FALSE(peer_.entry("Ebot").has_value());
  EXPECT_EQ(peer_.TokenCount(), tokens);
}

TEST_F(AddersTest, AContactBeforeItsUserCarriesTheAffinity) {
  Contact contact;
  contact.set_id("Jann");
  contact.set_user_id("Eann");
  contact.set_thread_id("chat");
  contact.set_affinity(3.5);
  // The contact names a user the index has not seen. A hidden entry without words is made for that
  // user to hold the affinity until the user arrives.
  index_.UpdateContact(contact);
  auto entry = peer_.entry("Eann");
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(entry->hidden);
  EXPECT_EQ(entry->kinds, kUser);
  EXPECT_EQ(entry->affinity, 3.5);
  EXPECT_THAT(peer_.TokensOf("Eann"), IsEmpty());

  // The refresh passes no affinity, so the 3.5 has to come from the placeholder entry. The same
  // entry is now filled with words and shown.
  index_.RefreshUser(MakeUser("Eann", "Ann Lee", "Ann"));
  entry = peer_.entry("Eann");
  EXPECT_FALSE(entry->hidden);
  EXPECT_EQ(entry->affinity, 3.5);
  EXPECT_EQ(entry->kinds, kUser);
  EXPECT_THAT(peer_.WordsOf("Eann"), ElementsAre("ann", "lee"));

  // A later contact update only moves the affinity.
  contact.set_affinity(1.25);
  index_.UpdateContact(contact);
  EXPECT_EQ(peer_.entry("Eann")->affinity, 1.25);
  EXPECT_THAT(peer_.WordsOf("Eann"), ElementsAre("ann", "lee"));

  std::string id;
  EXPECT_TRUE(index_.GetContactIdForUserId("Eann", &id));
  EXPECT_EQ(id, "Jann");
  EXPECT_TRUE(index_.GetContactIdForThreadId("chat", &id));
  EXPECT_EQ(id, "Jann");
  // The display name is the first name when there is one: "Ann", not "Ann Lee".
  EXPECT_TRUE(index_.GetDisplayName("Eann", &id));
  EXPECT_EQ(id, "Ann");
}

TEST_F(AddersTest, AddContactIndexesTheUserAsAPerson) {
  Contact contact;
  contact.set_id("Jbo");
  contact.set_affinity(0.75);
  // The contact carries no user id of its own here; the link from "Ebo" to "Jbo" has to come from
  // the user passed beside it.
  index_.AddContact(MakeUser("Ebo", "Bo Diddley"), contact);
  EXPECT_EQ(peer_.entry("Ebo")->affinity, 0.75);
  // Words are stored in lower case, one token each: "Bo Diddley" gives "bo" and "diddley".
  EXPECT_THAT(peer_.TokensOf("Ebo"), ElementsAre(TokenView{kUser, "Ebo", "bo"}, TokenView{kUser, "Ebo", "diddley"}));
  std::string id;
  EXPECT_TRUE(index_.GetContactIdForUserId("Ebo", &id));
  EXPECT_FALSE(index_.GetContactIdForThreadId("", &id));
  // A deleted or disabled user hides the person.
  User gone = MakeUser("Ebo", "Bo Diddley");
  gone.set_disabled(true);
  index_.RefreshUser(gone);
  EXPECT_TRUE(peer_.entry("Ebo")->hidden);
  // Hiding takes the tokens but keeps the affinity, so the person's ranking is not lost if the
  // user is enabled again.
  EXPECT_EQ(peer_.entry("Ebo")->affinity, 0.75);
  EXPECT_THAT(peer_.TokensOf("Ebo"), IsEmpty());
}

// A member and its user are one person and should be found once. A visible user takes the words
// and the member is hidden; a hidden user hides the member too, with words on neither; without a
// user entry the member is shown under its own id.
TEST_F(AddersTest, ACompanyMembersWordsGoWhereThePersonIsFound) {
  struct Case {
    const char* label;
    bool user_entry, user_visible;
    bool member_hidden;
    std::vector<TokenView> member_tokens, user_tokens;
  };
  // In the first case "bob" and "jones" come from the user's name, and the member adds its
  // address. The "bobby" of the member's name is not among the user's words, whereas without a
  // user it is a word of the member.
  const Case cases[] = {
      {"visible user",
       true,
       true,
       true,
       {},
       {{kUser, "Eu", "bob"}, {kUser, "Eu", "bob@x.com"}, {kUser, "Eu", "jones"}}},
      {"hidden user", true, false, true, {}, {}},
      {"no user",
       false,
       false,
       false,
       {{kCompanyMember, "dm", "bobby"}, {kCompanyMember, "dm", "bob@x.com"}, {kCompanyMember, "dm", "jones"}},
       {}},
  };
  for (const Case& c : cases) {
    // Every case uses the ids "dm" and "Eu", so each needs an index of its own, or entries of the
    // previous case would change the result.
    Autocomplete index(proto::rollouts::RolloutState(), "me");
    AutocompletePeer peer(&index);
    if (c.user_entry) {
      User user = MakeUser("Eu", "Bob Jones");
      // A deleted user still gets an entry, only a hidden one. That is what separates the second
      // case from the third, where no entry exists.
      user.set_deleted(!c.user_visible);
      Lock lock(index.mutex());
      index.AddUser(user, kUser, 0.0);
    }
    index.AddCompanyMember(MakeMember("dm", "Eu", "Bobby Jones", "bob@x.com"));
    EXPECT_EQ(peer.entry("dm")->hidden, c.member_hidden) << c.label;
    // Sorting both sides by text makes the comparison independent of the order in the table and of
    // the order the peer lists tokens in.
    auto sorted = [](std::vector<TokenView> v) {
      std::sort(v.begin(), v.end(), [](const TokenView& a, const TokenView& b) { return a.text < b.text; });
      return v;
    };
    EXPECT_EQ(sorted(peer.TokensOf("dm")), sorted(c.member_tokens)) << c.label;
    EXPECT_EQ(sorted(peer.TokensOf("Eu")), sorted(c.user_tokens)) << c.label;
    std::string member_id;
    // The way from user to member is kept in all three cases, whether or not the member entry is
    // hidden.
    EXPECT_TRUE(index.GetCompanyMemberIdForUserId("Eu", &member_id));
    EXPECT_EQ(member_id, "dm");
    // The fixture's TearDown does not know this local index, so its invariants are checked here,
    // once per case.
    EXPECT_EQ(peer.CheckInvariants(), "") << c.label;
  }
}

TEST_F(AddersTest, AnInactiveMemberIsHiddenAndForgotten) {
  index_.AddCompanyMember(MakeMember("dm", "Eu", "Bobby Jones", "bob@x.com"));
  CompanyMember removed = MakeMember("dm", "Eu", "Bobby Jones", "bob@x.com");
  // A removed member differs from one hidden behind its user: besides losing its words, it can no
  // longer be looked up by user id.
  removed.set_level(proto::teams::CompanyMemberEnum::REMOVED);
  index_.AddCompanyMember(removed);
  EXPECT_TRUE(peer_.entry("dm")->hidden);
  EXPECT_THAT(peer_.TokensOf("dm"), IsEmpty());
  std::string member_id;
  EXPECT_FALSE(index_.GetCompanyMemberIdForUserId("Eu", &member_id));
}

// The reverse order of the case above: the member is indexed first and shown, then its user
// arrives and the words move over.
TEST_F(AddersTest, AUserComingBackTakesOverItsMembersWords) {
  index_.AddCompanyMember(MakeMember("dm", "Eu", "Robert Jones", "rj@x.com"));
  ASSERT_FALSE(peer_.entry("dm")->hidden);
  AddUser(MakeUser("Eu", "Bob Jones"));
  EXPECT_THAT(peer_.WordsOf("Eu"), ElementsAre("bob", "jones", "rj@x.com", "robert"));
  const auto member = peer_.entry("dm");
  EXPECT_TRUE(member->hidden);
  EXPECT_EQ(member->name, "");
  EXPECT_THAT(peer_.TokensOf("dm"), IsEmpty());
  // Asking for both kinds shows that the person is not found twice, once as user and once as
  // member.
  EXPECT_THAT(Find("robert", kUser | kCompanyMember), ElementsAre("Eu"));
  // An already visible user takes nothing more.
  index_.AddCompanyMember(MakeMember("dm", "Eu", "Robert Jones"));
  AddUser(MakeUser("Eu", "Bob Jones"));
  EXPECT_THAT(peer_.WordsOf("Eu"), ElementsAre("bob", "jones", "rj@x.com", "robert"));
}

// There are three outcomes: no entry at all for a member that is not lightweight, a hidden entry
// without words for one that is provisioned or at level -10, and a searchable entry otherwise.
TEST_F(AddersTest, InvitedCompanyMembers) {
  struct Case {
    bool lightweight, provisioned;
    int level;
    bool indexed, hidden;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {true, false, 0, true, false, {"ann@x.com", "lee", "pat", "pat@y.org"}},
      {false, false, 0, false, false, {}},
      {true, true, 0, true, true, {}},
      {true, false, -10, true, true, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case has its own id, "h0" to "h3", so the cases can share one index.
    const std::string id = "h" + std::to_string(n++);
    InvitedCompanyMember member;
    member.set_id(id);
    member.set_is_lightweight_user(c.lightweight);
    member.set_has_been_provisioned(c.provisioned);
    member.set_level(static_cast<proto::teams::InvitedCompanyMemberEnum_Level>(c.level));
    member.mutable_provisioning_data()->set_name("Pat Lee");
    member.mutable_provisioning_data()->add_emails("ann@x.com");
    member.mutable_provisioning_data()->add_emails("Pat@Y.org");
    index_.AddInvitedCompanyMember(member);
    const auto entry = peer_.entry(id);
    ASSERT_EQ(entry.has_value(), c.indexed) << id;
    // Where no entry is expected, the hidden and words columns of the table have no meaning and
    // are not read.
    if (!c.indexed) continue;
    EXPECT_EQ(entry->kinds, kInvited);
    EXPECT_EQ(entry->hidden, c.hidden) << id;
    EXPECT_EQ(peer_.WordsOf(id), c.words) << id;
    // token_count is 2 although four words are listed for the entry, two from the name and two
    // addresses, so it is not the length of that list.
    EXPECT_EQ(entry->token_count, c.hidden ? 0 : 2);
  }
}

// A folder is filed under the first id of its full path: "Oroot,Omid,Ostd" puts "Ostd" under
// "Oroot" and not under "Omid". A desktop folder is left out altogether, while a deleted one keeps
// a hidden entry.
TEST_F(AddersTest, Folders) {
  struct Case {
    std::string id;
    proto::folders::FolderEnum_Class folder_class;
    std::string title, full_path;
    bool deleted;
    bool indexed;
    std::string name;
  };
  // The personal folder is expected under the name "Private", which the later search for "priv"
  // relies on. "Otrash" is the whole of its own path and so is its own root.
  const Case cases[] = {
      {"Ostd", proto::folders::FolderEnum::STANDARD, "Plans", "Oroot,Omid,Ostd", false, true, "Plans"},
      {"Opriv", proto::folders::FolderEnum::PERSONAL, "", "Oroot", false, true, "Private"},
      {"Otrash", proto::folders::FolderEnum::TRASH, "Trash", "Otrash", false, true, "Trash"},
      {"Odesk", proto::folders::FolderEnum::DESKTOP, "Desktop", "Oroot", false, false, ""},
      {"Ogone", proto::folders::FolderEnum::STANDARD, "Gone", "Oroot,Ogone", true, true, "Gone"},
  };
  for (const Case& c : cases) {
    Folder folder;
    folder.set_id(c.id);
    folder.set_folder_class(c.folder_class);
    folder.set_title(c.title);
    folder.set_full_path(c.full_path);
    folder.set_deleted(c.deleted);
    folder.set_url_slug("slug-" + c.id);
    folder.mutable_link_settings()->set_secret_path("secret-" + c.id);
    index_.AddFolder(folder);
    const auto entry = peer_.entry(c.id);
    ASSERT_EQ(entry.has_value(), c.indexed) << c.id;
    std::string id;
    // Slug and secret path follow the entry: the desktop folder's do not resolve, while the
    // deleted folder's still do.
    EXPECT_EQ(index_.GetFolderIdForUrlSlug("slug-" + c.id, &id), c.indexed);
    EXPECT_EQ(index_.GetIdForSecretPath("secret-" + c.id, &id), c.indexed);
    if (!c.indexed) continue;
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(entry->kinds, kFolder);
    EXPECT_EQ(entry->name, c.name);
    EXPECT_EQ(entry->hidden, c.deleted);
  }
  std::vector<std::string> ids;
  EXPECT_TRUE(index_.GetFolderIdsForPathRoot("Oroot", &ids));
  // "Ogone" has the same root but is deleted, and "Odesk" is not indexed, so two of the four
  // folders under "Oroot" remain.
  EXPECT_THAT(ids, ElementsAre("Opriv", "Ostd"));
  ids.clear();
  EXPECT_TRUE(index_.GetFolderIdsForPathRoot("Otrash", &ids));
  EXPECT_THAT(ids, ElementsAre("Otrash"));
  // An id from the middle of a path is no root, so the lookup itself fails. This differs from a
  // known root whose list has become empty, as checked below.
  EXPECT_FALSE(index_.GetFolderIdsForPathRoot("Omid", &ids));
  EXPECT_THAT(Find("priv", kFolder), ElementsAre("Opriv"));

  // A folder that goes away leaves its root's list; the root stays known.
  Folder folder;
  folder.set_id("Otrash");
  folder.set_folder_class(proto::folders::FolderEnum::TRASH);
  folder.set_title("Trash");
  folder.set_full_path("Otrash");
  // Being inaccessible counts like being deleted here: the folder is taken off its root's list.
  folder.set_inaccessible(true);
  index_.AddFolder(folder);
  ids.clear();
  EXPECT_TRUE(index_.GetFolderIdsForPathRoot("Otrash", &ids));
  EXPECT_THAT(ids, IsEmpty());
}

TEST_F(AddersTest, AFolderIsFiledUnderTheRootOfItsPathAsLastIndexedOnly) {
  // with_path set to false leaves the path field unset, which stands for a folder whose path is no
  // longer known.
  auto index_folder = [&](const std::string& id, const std::string& full_path, bool with_path) {
    Folder folder;
    folder.set_id(id);
    folder.set_title("Plans");
    if (with_path) folder.set_full_path(full_path);
    index_.AddFolder(folder);
  };
  // The return value is left aside, since these checks are about the list alone; ids starts empty
  // on every call, so nothing carries over.
  auto filed = [&](const std::string& root) {
    std::vector<std::string> ids;
    index_.GetFolderIdsForPathRoot(root, &ids);
    return ids;
  };
  index_folder("Oa", "Ofirst,Oa", true);
  index_folder("Ob", "Ofirst,Ob", true);
  EXPECT_THAT(filed("Ofirst"), ElementsAre("Oa", "Ob"));

  // Moved to another root, and its path gone: the old root lists it no more.
  index_folder("Oa", "Osecond,Omid,Oa", true);
  // "Ob" is now under no root at all until the next add gives it a path again. The index has to
  // remember the old root itself, as the new folder no longer names it.
  index_folder("Ob", "", false);
  EXPECT_THAT(filed("Ofirst"), IsEmpty());
  EXPECT_THAT(filed("Osecond"), ElementsAre("Oa"));
  index_folder("Ob", "Osecond,Ob", true);
  EXPECT_THAT(filed("Osecond"), ElementsAre("Oa", "Ob"));
}

TEST_F(AddersTest, AFolderMadeUnderATemporaryIdIsFiledUnderItsServerIdOnceReplaced) {
  Folder folder;
  folder.set_id("temp:Oa1");
  folder.set_title("Plans");
  folder.set_full_path("Oroot,temp:Oa1");
  index_.AddFolder(folder);
  // The server's copy arrives under its own id.
  folder.set_id("Oserver");
  folder.set_full_path("Oroot,Oserver");
  index_.AddFolder(folder);
  // Has to be set before the test ends, as TearDown runs the check that this turns off.
  peer_.check_entry_words = false;  // the temporary entry stays, without its words
  // The map goes from temporary id to server id. Afterwards both the root's list and the search
  // give the server's folder alone, so the same folder does not appear twice.
  index_.RemoveTokensForIds({{"temp:Oa1", "Oserver"}});

  std::vector<std::string> filed;
  index_.GetFolderIdsForPathRoot("Oroot", &filed);
  EXPECT_THAT(filed, ElementsAre("Oserver"));
  EXPECT_THAT(Find("plans", kFolder), ElementsAre("Oserver"));
}

TEST_F(AddersTest, WorkgroupsConfigsContactsAndNumberedItems) {
  struct Case {
    const char* id;
    bool has_level;
    int level;
    bool flag;
  };
  // The flag is false just for the workgroup whose member level is set to 0. An unset level and a
  // level of -10 both give true, so the code must tell a level that is absent from one that is
  // zero.
  const Case cases[] = {{"Rnone", false, 0, true}, {"Rmember", true, 0, false}, {"Rremoved", true, -10, true}};
  for (const Case& c : cases) {
    Workgroup workgroup;
    workgroup.set_id(c.id);
    workgroup.set_name("Design Team");
    // Set only where the case has a level, because setting 0 is not the same as leaving the field
    // out.
    if (c.has_level) workgroup.set_member_level(static_cast<proto::teams::WorkgroupMemberEnum_Level>(c.level));
    index_.AddWorkgroup(workgroup);
    EXPECT_EQ(peer_.WorkgroupFlag(c.id), c.flag) << c.id;
    EXPECT_EQ(peer_.entry(c.id)->kinds, kWorkgroup);
  }
  Workgroup disabled;
  disabled.set_id("Rnone");
  disabled.set_name("Design Team");
  disabled.set_disabled(true);
  // Adding "Rnone" again as disabled updates the entry in place and hides it, as the deleted flag
  // does for the element config below.
  index_.AddWorkgroup(disabled);
  EXPECT_TRUE(peer_.entry("Rnone")->hidden);

  ElementConfig config;
  config.set_id("jcfg");
  config.set_name("Kanban Board");
  index_.AddElementConfig(config);
  EXPECT_EQ(peer_.entry("jcfg")->kinds, kElementConfig);
  config.set_deleted(true);
  index_.AddElementConfig(config);
  EXPECT_TRUE(peer_.entry("jcfg")->hidden);

  proto::users::AddressBookContact contact;
  contact.set_id("ab1");
  contact.set_name("Zed Zulu");
  contact.set_affinity(0.5);
  index_.AddAddressBookContact(contact);
  EXPECT_EQ(peer_.entry("ab1")->kinds, kAddressBookContact);
  EXPECT_EQ(peer_.entry("ab1")->affinity, 0.5);

  // The number becomes the id as decimal text, sign included, so -42 is found under "-42".
  index_.AddNumberedItem(-42, "Item Forty Two");
  EXPECT_THAT(peer_.WordsOf("-42"), ElementsAre("forty", "item", "two"));
  EXPECT_EQ(peer_.entry("-42")->kinds, proto::autocomplete::KIND_BIT_8);
}

// A thread counts as having tables when its document lists at least one that is not deleted: "t1"
// has one deleted and one live table and counts, "t2" has two deleted ones and does not, and "t3"
// has none.
TEST_F(AddersTest, DocumentsMarkThreadsWithTables) {
  struct Case {
    const char* thread_id;
    std::vector<bool> deleted;
  };
  const Case cases[] = {{"t1", {true, false}}, {"t2", {true, true}}, {"t3", {}}};
  for (const Case& c : cases) {
    Document document;
    document.set_thread_id(c.thread_id);
    for (bool d : c.deleted) document.mutable_table_metadatas()->add_metadatas()->set_deleted(d);
    index_.AddDocument(document);
  }
  std::vector<std::string> out;
  // The filter keeps the order and the duplicates of its input: "t1" is asked for twice and comes
  // back twice. "tx" had no document at all and is dropped without making the call fail.
  EXPECT_TRUE(index_.FilterThreadsWithTables({"t3", "t1", "t2", "tx", "t1"}, &out));
  EXPECT_THAT(out, ElementsAre("t1", "t1"));
  // The last document of a thread decides.
  Document gone;
  gone.set_thread_id("t1");
  index_.AddDocument(gone);
  out.clear();
  index_.FilterThreadsWithTables({"t1"}, &out);
  EXPECT_THAT(out, IsEmpty());
}

TEST_F(AddersTest, ThreadsOfEachClass) {
  struct Case {
    proto::threads::ThreadEnum_Class thread_class;
    int kinds;
  };
  // Kinds of 0 mark the classes that are not indexed; for those neither an entry nor a source may
  // be left behind.
  const Case cases[] = {
      {proto::threads::ThreadEnum::DOCUMENT, kDocumentThread},
      {proto::threads::ThreadEnum::TWO_PERSON_CHAT, kTwoPersonChat},
      {proto::threads::ThreadEnum::GROUP_CHAT, kGroupChat},
      {proto::threads::ThreadEnum::CHANNEL, kChannel},
      {proto::threads::ThreadEnum::FILE_UPLOAD, 0},
      {proto::threads::ThreadEnum::NONE, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "t" + std::to_string(n++);
    Thread thread = MakeThread(id, c.thread_class, "Weekly Sync", 5);
    thread.set_author_id("Eauthor");
    // Every class gets an author and a phrase, so their absence from chats and channels below is
    // due to the class and not to the input.
    AddPhrase(&thread, "budget review", 2.0f);
    index_.AddThread(thread, false);
    const auto entry = peer_.thread(id);
    ASSERT_EQ(entry.has_value(), c.kinds != 0) << id;
    if (!entry) {
      EXPECT_THAT(peer_.SourcesOf(id), IsEmpty());
      continue;
    }
    EXPECT_EQ(entry->kinds, c.kinds);
    EXPECT_FALSE(entry->hidden);
    // "Thread" is the source key that AddThread uses for the stored copy of a thread. Fragments
    // bring keys of their own.
    EXPECT_THAT(peer_.SourcesOf(id), ElementsAre("Thread"));
    // Only documents carry phrases and people.
    if (c.kinds == kDocumentThread) {
      EXPECT_THAT(peer_.ValuesOf(id), ElementsAre(Pair{1, "Weekly Sync"}, Pair{4, "budget review"}));
      // The one link is to the author; no editors were set.
      EXPECT_EQ(peer_.LinksOf(id).size(), 1u);
    } else {
      EXPECT_THAT(peer_.ValuesOf(id), ElementsAre(Pair{1, "Weekly Sync"}));
      EXPECT_THAT(peer_.LinksOf(id), IsEmpty());
    }
  }
}

TEST_F(AddersTest, ThreadKeysAndFields) {
  Thread thread = MakeThread(kThreadId, proto::threads::ThreadEnum::DOCUMENT, "Roadmap", 2'000'000'000'000'000);
  thread.set_secret_path("sp");
  thread.mutable_link_settings()->set_secret_path("link-sp");
  thread.mutable_edit_link_settings()->set_secret_path("edit-sp");
  thread.set_url_slug("roadmap-slug");
  thread.set_affinity(1.5);
  thread.mutable_search_data()->mutable_self_interaction()->set_last_modify_usec(111);
  thread.mutable_search_data()->mutable_self_interaction()->set_last_opened_usec(222);
  index_.AddThread(thread, false);
  std::string id;
  EXPECT_TRUE(index_.GetIdForSecretPath("sp", &id));
  EXPECT_EQ(id, kThreadId);
  EXPECT_FALSE(index_.GetIdForSecretPath("link-sp", &id));  // the thread's own path wins
  EXPECT_TRUE(index_.GetIdForSecretPath("edit-sp", &id));
  EXPECT_TRUE(index_.GetThreadIdForUrlSlug("roadmap-slug", &id));
  EXPECT_TRUE(index_.GetDisplayName(kThreadId, &id));
  EXPECT_EQ(id, "Roadmap");
  double affinity = 0;
  EXPECT_TRUE(index_.GetAffinity(kThreadId, &affinity));
  // The update time adds a small part to the affinity: 1.5 + 2'000'000'000'000'000 / 1e16 = 1.5 +
  // 0.2 = 1.7. Between threads of equal affinity the more recent one thus ranks higher.
  EXPECT_DOUBLE_EQ(affinity, 1.7);
  const auto entry = peer_.thread(kThreadId);
  EXPECT_EQ(entry->last_modify_usec, 111);
  EXPECT_EQ(entry->last_opened_usec, 222);
  EXPECT_EQ(entry->secret_path, "");

  // This thread has no secret path of its own, so the one in its link settings is used. It could
  // be claimed because the first thread did not register it.
  Thread linked = MakeThread(kOtherThreadId, proto::threads::ThreadEnum::DOCUMENT, "Other", 1);
  linked.mutable_link_settings()->set_secret_path("link-sp");
  index_.AddThread(linked, false);
  EXPECT_TRUE(index_.GetIdForSecretPath("link-sp", &id));
  EXPECT_EQ(id, kOtherThreadId);
}

// With n editors, the one at rank i, counted from 0, weighs (n - i) / n, so five editors get 1,
// 0.8, 0.6, 0.4 and 0.2. If the index's own user has modified the thread, that user goes first and
// n becomes 6, which leaves the next editor 5/6.
TEST_F(AddersTest, EditorLinksWeighByRank) {
  struct Case {
    bool self_interaction;
    int64_t last_modify_usec;
    std::vector<std::pair<std::string, double>> editors;  // in rank order
  };
  // The first case has a self interaction with a modify time of 0, which does not make "me" an
  // editor. The expected values are float expressions because the comparison is exact, and the
  // double 0.8 differs from 0.8f.
  const Case cases[] = {
      {true, 0, {{"E1", 1.0}, {"E2", 0.8f}, {"E3", 0.6f}, {"E4", 0.4f}, {"E5", 0.2f}}},
      {false, 0, {{"E1", 1.0}, {"E2", 0.8f}, {"E3", 0.6f}, {"E4", 0.4f}, {"E5", 0.2f}}},
      {true,
       7,
       {{"me", 1.0},
        {"E1", 5.0f / 6.0f},
        {"E2", 4.0f / 6.0f},
        {"E3", 3.0f / 6.0f},
        {"E4", 2.0f / 6.0f},
        {"E5", 1.0f / 6.0f}}},
  };
  for (const Case& c : cases) {
    // The cases reuse one id with the same update time. An equal time is enough for the thread to
    // be indexed again, so each case replaces the links of the one before.
    Thread thread = MakeThread(kThreadId, proto::threads::ThreadEnum::DOCUMENT, "Design Notes", 1);
    thread.set_author_id("Eauthor");
    auto* search = thread.mutable_search_data();
    if (c.self_interaction) search->mutable_self_interaction()->set_last_modify_usec(c.last_modify_usec);
    for (const char* editor : {"E1", "E2", "E3", "E4", "E5"}) search->add_top_document_editors()->set_user_id(editor);
    index_.AddThread(thread, false);
    std::vector<std::pair<std::string, double>> editors;
    bool author = false;
    for (const auto& link : peer_.LinksOf(kThreadId)) {
      if (link.kind == 2) {
        // Kind 2 is the author link, which weighs 0; kind 3 is an editor link.
        author = link.target_id == "Eauthor" && link.weight == 0.0;
      } else {
        ASSERT_EQ(link.kind, 3);
        editors.emplace_back(link.target_id, link.weight);
      }
    }
    EXPECT_TRUE(author);
    // Links carry no rank, so the order is recovered from the weights. They differ within a case,
    // which leaves no ties for the sort to settle.
    std::sort(editors.begin(), editors.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    EXPECT_EQ(editors, c.editors);
  }
}

TEST_F(AddersTest, OlderVersionsNeverReplaceNewerOnes) {
  index_.AddThread(MakeThread(kThreadId, proto::threads::ThreadEnum::CHANNEL, "New Title", 100), false);
  // One microsecond older is enough to be ignored: 99 against 100 leaves both the value and the
  // title as they were.
  index_.AddThread(MakeThread(kThreadId, proto::threads::ThreadEnum::CHANNEL, "Old Title", 99), false);
  EXPECT_THAT(peer_.ValuesOf(kThreadId), ElementsAre(Pair{1, "New Title"}));
  EXPECT_EQ(peer_.thread(kThreadId)->title, "New Title");
  // An older deletion still takes the stored thread's source away...
  Thread old_deleted = MakeThread(kThreadId, proto::threads::ThreadEnum::CHANNEL, "Old Title", 50);
  old_deleted.set_deleted(true);
  index_.AddThread(old_deleted, false);
  EXPECT_THAT(peer_.SourcesOf(kThreadId), IsEmpty());
  // The thread stays visible without a source: the older deletion removes the source but does not
  // touch the entry's state.
  EXPECT_FALSE(peer_.thread(kThreadId)->hidden);
  // ...and the same version again is indexed again, now without a source.
  index_.AddThread(MakeThread(kThreadId, proto::threads::ThreadEnum::CHANNEL, "New Title", 100), false);
  EXPECT_THAT(peer_.SourcesOf(kThreadId), ElementsAre("Thread"));
  Thread same_deleted = MakeThread(kThreadId, proto::threads::ThreadEnum::CHANNEL, "New Title", 100);
  same_deleted.set_deleted(true);
  // The deletion has the same time as the stored thread, so it is not older, and it now hides the
  // entry and drops its values.
  index_.AddThread(same_deleted, false);
  EXPECT_TRUE(peer_.thread(kThreadId)->hidden);
  EXPECT_THAT(peer_.ValuesOf(kThreadId), IsEmpty());
}

TEST_F(AddersTest, ADeletedThreadComesBackThroughAFragment) {
  Thread thread = MakeThread(kThreadId, proto::threads::ThreadEnum::DOCUMENT, "Launch Plan", 10);
  thread.set_author_id("Eauthor");
  AddPhrase(&thread, "go live", 1.0f);
  index_.AddThread(thread, false);
  thread.set_deleted(true);
  index_.AddThread(thread, false);
  EXPECT_TRUE(peer_.thread(kThreadId)->hidden);
  EXPECT_THAT(peer_.ValuesOf(kThreadId), IsEmpty());
  EXPECT_THAT(peer_.LinksOf(kThreadId), IsEmpty());
  EXPECT_THAT(peer_.ThreadTokensOf(kThreadId), IsEmpty());
  // The lookup from target to threads drops a target together with its last link, so "Eauthor"
  // leaves no empty set behind.
  EXPECT_EQ(peer_.LinkTargetCount(), 0u);

  proto::fragments::Fragment fragment;
  fragment.set_id(kThreadId);
  // The thread was last indexed at 10, so 9 makes the fragment the older one: its source is
  // recorded, but it does not bring the thread back.
  fragment.set_updated_usec(9);
  fragment.mutable_thread()->set_title("Launch Plan");
  fragment.mutable_thread()->set_thread_class(proto::threads::ThreadEnum::DOCUMENT);
  fragment.mutable_thread()->set_secret_path("frag-sp");
  fragment.mutable_thread()->set_score(2.0);
  fragment.mutable_thread()->set_author_id("Eauthor");
  index_.AddFragment(fragment, "Thread/all");
  EXPECT_THAT(peer_.SourcesOf(kThreadId), ElementsAre("Thread/all"));
  EXPECT_TRUE(peer_.thread(kThreadId)->hidden);  // older: only its source counts

  fragment.set_updated_usec(10);
  index_.AddFragment(fragment, "Thread/all");
  const auto entry = peer_.thread(kThreadId);
  EXPECT_FALSE(entry->hidden);
  // The extra bit marks that the entry was filled from a fragment and not from the stored thread.
  EXPECT_EQ(entry->kinds, kDocumentThread | kViaFragment);
  EXPECT_EQ(entry->secret_path, "frag-sp");
  // A fragment's score takes the place of the affinity, with the same recency part added: 2.0 + 10
  // / 1e16.
  EXPECT_DOUBLE_EQ(entry->affinity, 2.0 + 10 / 1e16);
  // The title returns but the phrase "go live" does not, as the fragment carries none. The author
  // does come back and gives the single link.
  EXPECT_THAT(peer_.ValuesOf(kThreadId), ElementsAre(Pair{1, "Launch Plan"}));
  ASSERT_EQ(peer_.LinksOf(kThreadId).size(), 1u);
  std::string id;
  EXPECT_TRUE(index_.GetIdForSecretPath("frag-sp", &id));
  EXPECT_FALSE(index_.GetIdForSecretPath("", &id));

  // The fragment's deletion takes its source away again.
  fragment.set_deleted(true);
  index_.AddFragment(fragment, "Thread/all");
  // That was the last source left, so the thread is hidden again.
  EXPECT_TRUE(peer_.thread(kThreadId)->hidden);
  EXPECT_THAT(peer_.ThreadTokensOf(kThreadId), IsEmpty());
}

// Which sources show a thread, whichever adder brings them and in whichever
// order; a fragment's key may be any text, the stored thread's own too.
TEST_F(AddersTest, SourcesDecideWhetherAThreadIsShown) {
  // The stored operations go through AddThread, the fragment ones through AddFragment. The noted
  // ones call SetObjectSource, which changes the set of sources and nothing else.
  enum Op { kStored, kStoredDeleted, kFragment, kFragmentDeleted, kNoted, kNotedDeleted };
  struct Step {
    Op op;
    const char* key;  // of a fragment or a noted source
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::set<std::string> sources;
    bool hidden;
  };
  // A thread is hidden when an add leaves it without sources. Two cases look alike and differ: a
  // fragment deletion under the key "Thread" empties the set and hides the thread, while the same
  // key taken away directly empties the set and leaves the thread shown.
  const Case cases[] = {
      {"stored", {{kStored, ""}}, {"Thread"}, false},
      {"stored, then deleted", {{kStored, ""}, {kStoredDeleted, ""}}, {}, true},
      {"noted before the entry, then stored", {{kNoted, "f"}, {kStored, ""}}, {"Thread", "f"}, false},
      {"the stored key noted before the entry, then a fragment",
       {{kNoted, "Thread"}, {kFragment, "f"}},
       {"Thread", "f"},
       false},
      {"the stored key noted before the entry, a fragment, the stored copy deleted",
       {{kNoted, "Thread"}, {kFragment, "f"}, {kStoredDeleted, ""}},
       {"f"},
       false},
      {"a fragment keyed as the stored thread, then the stored copy deleted",
       {{kFragment, "Thread"}, {kStoredDeleted, ""}},
       {},
       true},
      {"stored, its key taken away by a fragment's deletion", {{kStored, ""}, {kFragmentDeleted, "Thread"}}, {}, true},
      {"stored, then its key taken away directly", {{kStored, ""}, {kNotedDeleted, "Thread"}}, {}, false},
      {"stored and a fragment, both deleted",
       {{kStored, ""}, {kFragment, "f"}, {kStoredDeleted, ""}, {kFragmentDeleted, "f"}},
       {},
       true},
      {"deleted, then brought back by a fragment", {{kStoredDeleted, ""}, {kFragment, "f"}}, {"f"}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Eleven characters and the terminating null fill the 12 bytes exactly: eight of prefix and
    // three digits. A longer prefix would be cut off by snprintf, and cases would then share ids.
    char id_text[12];
    snprintf(id_text, sizeof(id_text), "abcAAsrc%03d", n++);
    const std::string id = id_text;
    // Rises with every step, so no step is treated as older than the last and the outcome depends
    // on the sources alone.
    int64_t updated = 1;
    for (const Step& step : c.steps) {
      Thread thread = MakeThread(id, proto::threads::ThreadEnum::GROUP_CHAT, "Sources", updated);
      proto::fragments::Fragment fragment;
      fragment.set_id(id);
      fragment.set_updated_usec(updated);
      fragment.mutable_thread()->set_title("Sources");
      fragment.mutable_thread()->set_thread_class(proto::threads::ThreadEnum::GROUP_CHAT);
      ++updated;
      switch (step.op) {
        case kStored:
        case kStoredDeleted:
          thread.set_deleted(step.op == kStoredDeleted);
          index_.AddThread(thread, false);
          break;
        case kFragment:
        case kFragmentDeleted:
          fragment.set_deleted(step.op == kFragmentDeleted);
          index_.AddFragment(fragment, step.key);
          break;
        case kNoted:
        case kNotedDeleted:
          index_.SetObjectSource(id, step.op == kNotedDeleted, step.key);
          break;
      }
    }
    EXPECT_EQ(peer_.SourcesOf(id), c.sources) << c.name;
    const auto entry = peer_.thread(id);
    ASSERT_TRUE(entry.has_value()) << c.name;
    // Only an add of the thread decides whether it is shown.
    EXPECT_EQ(entry->hidden, c.hidden) << c.name;
    const std::vector<std::string> found = Find("sources", kGroupChat);
    // All cases share the title "Sources" and one index, so the search also returns threads of
    // earlier cases; just this case's id is counted.
    EXPECT_EQ(std::count(found.begin(), found.end(), id), c.hidden ? 0 : 1) << c.name;
  }
}

TEST_F(AddersTest, CrmRecordFragments) {
  proto::fragments::Fragment fragment;
  // Two ids are in play: the source is recorded under the fragment's id with its "kr:" prefix,
  // while the searchable entry uses the record's id without it.
  fragment.set_id("kr:0015000000abc");
  fragment.mutable_kestrane_record()->set_id("0015000000abc");
  fragment.mutable_kestrane_record()->set_name("Acme Corporation");
  index_.AddFragment(fragment, "records");
  auto entry = peer_.entry("0015000000abc");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->kinds, kKestraneRecord);
  EXPECT_THAT(peer_.WordsOf("0015000000abc"), ElementsAre("acme", "corporation"));
  EXPECT_THAT(peer_.SourcesOf("kr:0015000000abc"), ElementsAre("records"));
  fragment.set_deleted(true);
  index_.AddFragment(fragment, "records");
  EXPECT_TRUE(peer_.entry("0015000000abc")->hidden);
  EXPECT_THAT(peer_.SourcesOf("kr:0015000000abc"), IsEmpty());

  // Fragments of other objects add nothing.
  proto::fragments::Fragment folder;
  folder.set_id("abcAOfolder");
  // Calling the mutable accessor is enough to mark the folder part as present, which makes this a
  // folder fragment without further content.
  folder.mutable_folder();
  const size_t tokens = peer_.TokenCount();
  index_.AddFragment(folder, "Folder/all");
  EXPECT_THAT(peer_.SourcesOf("abcAOfolder"), IsEmpty());
  EXPECT_EQ(peer_.TokenCount(), tokens);
}

// Re-indexing a thread compares what it contributes now with what it held:
// unchanged values keep their tokens, changed and removed ones go.
TEST_F(AddersTest, ReindexingDiffsValuesAndLinks) {
  Thread thread = MakeThread(kThreadId, proto::threads::ThreadEnum::DOCUMENT, "Planning", 1);
  thread.set_author_id("Eauthor");
  thread.mutable_search_data()->add_top_document_editors()->set_user_id("Eed1");
  thread.mutable_search_data()->add_top_document_editors()->set_user_id("Eed2");
  AddPhrase(&thread, "kept phrase", 1.0f, {0.5f, 0.5f});
  AddPhrase(&thread, "reweighted phrase", 1.0f, {1.0f});
  AddPhrase(&thread, "dropped phrase", 1.0f);
  index_.AddThread(thread, false);
  // Remembers which token objects exist, so that tokens left in place can be told from ones
  // removed and made again with the same text.
  const auto before = peer_.ThreadTokenIdentities(kThreadId);

  Thread next = MakeThread(kThreadId, proto::threads::ThreadEnum::DOCUMENT, "Planning", 2);
  next.set_author_id("Eauthor");
  next.mutable_search_data()->add_top_document_editors()->set_user_id("Eed1");
  // The score changes from 1 to 3 but the weights list stays the same, so the tokens are kept and
  // updated in place.
  AddPhrase(&next, "kept phrase", 3.0f, {0.5f, 0.5f});
  // Here the score stays and the weights list changes from 1 to 2, so the value's tokens are
  // replaced.
  AddPhrase(&next, "reweighted phrase", 1.0f, {2.0f});
  AddPhrase(&next, "added phrase", 1.0f);
  index_.AddThread(next, false);

  EXPECT_THAT(peer_.ValuesOf(kThreadId), ElementsAre(Pair{1, "Planning"}, Pair{4, "added phrase"},
                                                     Pair{4, "kept phrase"}, Pair{4, "reweighted phrase"}));
  std::vector<std::string> targets;
  for (const auto& link : peer_.LinksOf(kThreadId)) targets.push_back(link.target_id);
  EXPECT_THAT(targets, UnorderedElementsAre("Eauthor", "Eed1"));
  EXPECT_EQ(peer_.LinkTargetCount(), 2u);  // Eed2's set went with its last link

  // The kept phrase keeps its very tokens, with its new score.
  const auto after = peer_.ThreadTokenIdentities(kThreadId);
  int kept = 0;
  for (const auto& token : peer_.ThreadTokensOf(kThreadId)) {
    if (token.value_text != "kept phrase") continue;
    // The token must show the new score even though it is the old object; a stale 1.0 would rank
    // the phrase wrongly.
    EXPECT_EQ(token.weight, 3.0);
    ++kept;
  }
  EXPECT_EQ(kept, 2);
  int shared = 0;
  for (const auto& token : after) shared += std::count(before.begin(), before.end(), token);
  // The two tokens of "reweighted phrase" have the same text as before but are new ones, so they
  // do not add to the 3.
  EXPECT_EQ(shared, 3);  // the title's word and the kept phrase's two

  // What was removed no longer matches; what stayed and came does.
  const int kinds = kDocumentThread;
  EXPECT_THAT(Find("dropped", kinds, 4), IsEmpty());
  EXPECT_THAT(Find("kept", kinds, 4), ElementsAre(kThreadId));
  EXPECT_THAT(Find("reweighted", kinds, 4), ElementsAre(kThreadId));
  EXPECT_THAT(Find("added", kinds, 4), ElementsAre(kThreadId));
  // Users are added after the thread: a search by editor name goes from the matching user to the
  // threads linked to it. "Eed2" is now searchable but has no link left, so "eddie" finds no
  // thread.
  AddUser(MakeUser("Eed2", "Eddie Two"));
  AddUser(MakeUser("Eed1", "Edna One"));
  EXPECT_THAT(Find("eddie", kinds, 3), IsEmpty());
  EXPECT_THAT(Find("edna", kinds, 3), ElementsAre(kThreadId));
}

// Words of two values that rank alike are both kept, and one value's removal
// takes none of the other's.
TEST_F(AddersTest, EqualRankingWordsOfTwoValuesAreBothKept) {
  Thread thread = MakeThread(kThreadId, proto::threads::ThreadEnum::DOCUMENT, "Budget", 1);
  AddPhrase(&thread, "budget review", 1.0f);
  AddPhrase(&thread, "annual review", 1.0f);
  index_.AddThread(thread, false);
  std::vector<std::pair<std::string, std::string>> words;  // (word, value)
  for (const auto& token : peer_.ThreadTokensOf(kThreadId)) words.emplace_back(token.text, token.value_text);
  // One word from the title and two from each phrase. "budget" and "review" occur twice, each time
  // for a different value, and must not be merged.
  EXPECT_EQ(words.size(), 5u);
  EXPECT_EQ(words[0], std::make_pair(std::string("annual"), std::string("annual review")));
  // The title's word comes before the phrase's.
  EXPECT_EQ(words[1], std::make_pair(std::string("budget"), std::string("Budget")));
  EXPECT_EQ(words[2], std::make_pair(std::string("budget"), std::string("budget review")));
  EXPECT_EQ(std::count_if(words.begin(), words.end(), [](const auto& w) { return w.first == "review"; }), 2);

  // Drops "budget review". Its "budget" and "review" have to go while the title's "budget" and the
  // other phrase's "review" stay, which leaves 3 words.
  Thread next = MakeThread(kThreadId, proto::threads::ThreadEnum::DOCUMENT, "Budget", 2);
  AddPhrase(&next, "annual review", 1.0f);
  index_.AddThread(next, false);
  words.clear();
  for (const auto& token : peer_.ThreadTokensOf(kThreadId)) words.emplace_back(token.text, token.value_text);
  EXPECT_EQ(words.size(), 3u);
  // The surviving "review" must belong to the value that stayed; removing by word alone could take
  // the wrong one.
  EXPECT_EQ(std::count(words.begin(), words.end(), std::make_pair(std::string("review"), std::string("annual review"))),
            1);
  EXPECT_THAT(Find("review", kDocumentThread, 4), ElementsAre(kThreadId));
}

TEST_F(AddersTest, AServerIdTakesTheTemporaryThreadsValues) {
  index_.AddThread(MakeThread("temp:Aabc", proto::threads::ThreadEnum::GROUP_CHAT, "Lunch Crew", 1), false);
  Thread thread = MakeThread(kThreadId, proto::threads::ThreadEnum::GROUP_CHAT, "Lunch Crew", 2);
  // Names the temporary entry this thread replaces. That entry stays but loses its values, so the
  // search does not give the same chat twice.
  thread.set_temp_id("temp:Aabc");
  index_.AddThread(thread, false);
  EXPECT_THAT(peer_.ValuesOf("temp:Aabc"), IsEmpty());
  EXPECT_TRUE(peer_.thread("temp:Aabc").has_value());
  EXPECT_THAT(peer_.ValuesOf(kThreadId), ElementsAre(Pair{1, "Lunch Crew"}));
  EXPECT_THAT(Find("lunch", kGroupChat), ElementsAre(kThreadId));
}

// Scores the server sends are numbers of any kind; the index stays ordered.
TEST_F(AddersTest, PhraseScoresThatAreNoNumbersCountAsNoWeight) {
  // The title "T" does not begin with "al", so the search below has to match through the phrases.
  Thread thread = MakeThread(kThreadId, proto::threads::ThreadEnum::DOCUMENT, "T", 1);
  AddPhrase(&thread, "alpha", std::nanf(""));
  AddPhrase(&thread, "alps", std::numeric_limits<float>::infinity());
  AddPhrase(&thread, "alto", 2.0f);
  index_.AddThread(thread, false);
  for (const auto& token : peer_.ThreadTokensOf(kThreadId)) {
    if (token.value_text != "alto") EXPECT_EQ(token.weight, 0.0) << token.value_text;
  }
  EXPECT_THAT(Find("al", kDocumentThread, 4), ElementsAre(kThreadId));
}

}  // namespace
}  // namespace syncer

namespace syncer {
namespace {

// A phrase whose score changes moves within the thread-token order, so that
// the tokens of other threads' equal words are still found and removed.
TEST_F(AddersTest, AChangedScoreKeepsTheTokenOrder) {
  // n serves as both id and update time, so adding the same n again is an update at an equal time,
  // which the index accepts.
  auto thread = [](int n, float score, bool with_phrase) {
    Thread t = MakeThread("t" + std::to_string(n), proto::threads::ThreadEnum::DOCUMENT, "T", n);
    if (with_phrase) AddPhrase(&t, "kickoff", score);
    return t;
  };
  for (int n = 1; n <= 20; ++n) index_.AddThread(thread(n, static_cast<float>(n), true), false);
  // Moves the token of "t1" from the lowest score, 1, past the highest, 20. If the weight were
  // changed without moving the token, the order would be broken from here on.
  index_.AddThread(thread(1, 100.0f, true), false);
  EXPECT_EQ(peer_.CheckInvariants(), "");
  // Adding these threads again without the phrase makes the index find and remove 19 tokens of the
  // same word. Lookups in a misordered set could miss some, and those threads would still match
  // below.
  for (int n = 2; n <= 20; ++n) index_.AddThread(thread(n, 0.0f, false), false);
  EXPECT_THAT(Find("kickoff", kDocumentThread, 4), ElementsAre("t1"));
}

}  // namespace
}  // namespace syncer

namespace syncer {
namespace {

// Within one word, entry tokens go by id; thread tokens put titles first,
// then heavier phrases, then thread ids.
TEST_F(AddersTest, TokenOrders) {
  index_.AddNumberedItem(20, "Alpha");
  index_.AddNumberedItem(10, "alpha");
  index_.AddNumberedItem(3, "ALPHA beta");
  // Ids are compared as text, so "10" and "20" come before "3". The three spellings of the word
  // fall together because words are stored in lower case.
  EXPECT_THAT(peer_.IdsOfWord("alpha"), ElementsAre("10", "20", "3"));

  Thread b = MakeThread("tb", proto::threads::ThreadEnum::DOCUMENT, "Alpha", 1);
  AddPhrase(&b, "alpha one", 1.0f);
  AddPhrase(&b, "alpha two", 3.0f);
  Thread a = MakeThread("ta", proto::threads::ThreadEnum::DOCUMENT, "Other", 1);
  AddPhrase(&a, "alpha three", 3.0f);
  // "tb" goes in before "ta", so the order below cannot come from the order of insertion.
  index_.AddThread(b, false);
  index_.AddThread(a, false);
  std::vector<std::tuple<int, double, std::string>> order;
  for (const auto& t : peer_.ThreadTokensOfWord("alpha")) order.emplace_back(t.kind, t.weight, t.value_text);
  // The title comes first although its weight is 0, so the kind is compared before the weight. The
  // two phrases of weight 3 are tied, and the one of "ta" precedes the one of "tb".
  EXPECT_THAT(order, ElementsAre(std::make_tuple(1, 0.0, std::string("Alpha")),
                                 std::make_tuple(4, 3.0, std::string("alpha three")),
                                 std::make_tuple(4, 3.0, std::string("alpha two")),
                                 std::make_tuple(4, 1.0, std::string("alpha one"))));
}

}  // namespace
}  // namespace syncer
