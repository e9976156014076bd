/*
 * Checks what an Autocomplete index answers to a query: which entries and threads match, the
 * features and score each one gets, the text matches reported, and the order of the ranked list.
 * Tests fill a fresh index, query it, as a rule through the fixture's Find, and compare ids,
 * features and often exact float scores, so a change to a weight or to the order of the sum shows
 * up here. Kind masks steer both sides: an entry is added under some bits and a query asks for
 * some. The fixture at the end writes every add to the index and to a plain map as well,
 * recomputes the ranking from that map and compares the two over many queries.
 */
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "syncer/core/autocomplete/autocomplete.h"
#include "syncer/core/autocomplete/normalize.h"
#include "syncer/core/autocomplete/score.h"
#include "testing/autocomplete_peer.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace syncer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Entry = proto::autocomplete::Results_Result_Entry;

// Bits that are joined with | into one mask. Some name a kind of entry, while kIncludeSelf,
// kTablesOnly and kWorkgroupFilter change what a query lets through, so a filter bit alone is no
// kind to look for.
constexpr int kIncludeSelf = proto::autocomplete::INCLUDE_SELF;
constexpr int kUser = proto::autocomplete::USER;
constexpr int kFolder = proto::autocomplete::FOLDER;
constexpr int kDocumentThread = proto::autocomplete::DOCUMENT_THREAD;
constexpr int kCompanyMember = proto::autocomplete::COMPANY_MEMBER;
constexpr int kGroupChat = proto::autocomplete::GROUP_CHAT_THREAD;
constexpr int kAddressBookContact = proto::autocomplete::ADDRESS_BOOK_CONTACT;
constexpr int kEmoji = proto::autocomplete::EMOJI;
constexpr int kChannel = proto::autocomplete::CHANNEL_THREAD;
constexpr int kWorkgroup = proto::autocomplete::WORKGROUP;
constexpr int kViaFragment = proto::autocomplete::VIA_FRAGMENT;
constexpr int kInvited = proto::autocomplete::INVITED_COMPANY_MEMBER;
constexpr int kTablesOnly = proto::autocomplete::WITH_TABLES_FILTER;
constexpr int kWorkgroupFilter = proto::autocomplete::WORKGROUP_MEMBERSHIP_FILTER;
constexpr int kKestraneRecord = proto::autocomplete::KESTRANE_RECORD;

// Both are in microseconds, as the usec fields they are stored in. A week is 7 * 86,400 seconds,
// which gives 604,800,000,000; the recency features fall by a factor of e for each such week of
// age.
constexpr int64_t kNow = 1'700'000'000'000'000;
constexpr int64_t kWeek = 604'800'000'000;

User MakeUser(const std::string& id, const std::string& name) {
  User user;
  user.set_id(id);
  user.set_name(name);
  return user;
}

// The title goes into the inbox record, which is where title queries find it. Affinity, author and
// search data stay unset, so a test that needs them sets them on the returned message before
// adding it.
Thread MakeThread(const std::string& id, proto::threads::ThreadEnum_Class thread_class, const std::string& title) {
  Thread thread;
  thread.set_id(id);
  thread.set_thread_class(thread_class);
  thread.mutable_inbox_record()->set_effective_title(title);
  return thread;
}

Folder MakeFolder(const std::string& id, const std::string& title) {
  Folder folder;
  folder.set_id(id);
  folder.set_title(title);
  return folder;
}

// Holds one index per test, with the clock stopped at kNow and "Eme" as the signed-in user. Tests
// rely on that id: an entry called "Eme" gets the self feature, and a query with words leaves it
// out unless kIncludeSelf is set.
class QueryTest : public ::testing::Test {
 protected:
  QueryTest() : clock_(kNow), index_(proto::rollouts::RolloutState(), "Eme"), peer_(&index_) {}

  // The index's mutex is held just for the add and is released on return, so a test can go
  // straight on to Find, which runs without it. AddFolder, AddThread and the like are called by
  // the tests without taking the lock.
  void AddUser(const User& user, double affinity = 0.0, int kinds = kUser) {
    Lock lock(index_.mutex());
    index_.AddUser(user, kinds, affinity);
  }
  void AddEntry(int kinds, const std::string& id, const std::string& name, double affinity = 0.0) {
    Lock lock(index_.mutex());
    index_.AddEntry(kinds, id, name, false, "", affinity);
  }

  // The single group of results (empty when none came).
  std::vector<Entry> Find(const std::string& query, int kinds, int num_results = -1,
                          const proto::threads::ThreadQuery* thread_query = nullptr,
                          const std::vector<int>* link_kinds = nullptr) {
    // The checks are EXPECT and not ASSERT because ASSERT can only be used in a function returning
    // void. They state the shape of an answer: at most one group, without a type, and no group at
    // all rather than an empty one. A num_results of -1 sets no limit.
    proto::autocomplete::Results results;
    index_.FindMatches(query, &results, kinds, num_results, thread_query, link_kinds);
    EXPECT_LE(results.results_size(), 1);
    if (results.results_size() == 0) return {};
    EXPECT_GT(results.results(0).entries_size(), 0);
    EXPECT_FALSE(results.results(0).has_type());
    // The entries are copied into the vector, since the message that owns them ends with this
    // call.
    return {results.results(0).entries().begin(), results.results(0).entries().end()};
  }

  // Keeps the order of the results, so ElementsAre on the ids checks the ranking and
  // UnorderedElementsAre checks membership alone.
  static std::vector<std::string> Ids(const std::vector<Entry>& entries) {
    std::vector<std::string> ids;
    for (const Entry& e : entries) ids.push_back(e.id());
    return ids;
  }

  // The order of these members matters. The clock is set before the index is built and outlives
  // it, and the peer is given the address of index_, so it has to come after it.
  syncer::testing::ManualClock clock_;
  Autocomplete index_;
  AutocompletePeer peer_;
};

// A folder is worth 25 and a prefix match adds 45 times the query's share of the name. The whole
// name gives 25 + 45 = 70, and "quar" is 4 of 17 bytes, giving 25 + 10.59 = 35.59. A query that
// matches words without beginning the name stays at 25.
TEST_F(QueryTest, AFolderNamedByTheWholeQueryScores70) {
  index_.AddFolder(MakeFolder("Oq", "Quarterly Reports"));
  struct Case {
    std::string query;
    float score;
  };
  const Case cases[] = {
      {"quarterly reports", 70.0f},
      {"QUARTERLY   reports", 25.0f},  // the normal form keeps the spaces: no prefix
      {"Quarterly-Reports", 70.0f},
      {"quar", 45.0f * (4.0f / 17.0f) + 25.0f},
      {"rep", 25.0f},  // a word's prefix, not the name's
  };
  for (const Case& c : cases) {
    const auto found = Find(c.query, kFolder);
    ASSERT_EQ(found.size(), 1u) << c.query;
    EXPECT_EQ(found[0].id(), "Oq");
    EXPECT_EQ(found[0].type(), kFolder);
    EXPECT_EQ(found[0].score(), c.score) << c.query;
    EXPECT_TRUE(found[0].features().has_is_folder());
    // The feature is present even at affinity 0, where its value is log1p(0) = 0. People differ:
    // with an affinity of 0 they get no affinity feature at all.
    EXPECT_TRUE(found[0].features().has_log_folder_affinity());
    EXPECT_EQ(found[0].features().log_folder_affinity(), 0.0f);
    EXPECT_EQ(found[0].matches_size(), 0);
  }
}

// The whole query, in the normal form, against the name in the normal form:
// its share of the name's bytes.
TEST_F(QueryTest, PrefixFeaturesCompareNormalForms) {
  struct Case {
    std::string name, query;
    float ratio;  // 0: no prefix features
  };
  // Each row is found, also those with ratio 0, because their terms still begin words of the name.
  // What varies is whether the query as one string begins the name. In "Ñandú Ñu" the accents fall
  // away, leaving 8 bytes of which "nandu n" covers 7; in "Ab Cd" the doubled space of the query
  // breaks the prefix although both words match.
  const Case cases[] = {
      {"Émile Zola", "emi", 3.0f / 10.0f},
      {"Zoé Bar", "zo", 2.0f / 7.0f},
      {"Zoé Bar", "ZOE B", 5.0f / 7.0f},
      {"Anne-Marie Lee", "anne m", 6.0f / 14.0f},
      {"Ab Cd", "ab cd", 1.0f},
      {"Ab", "ab", 1.0f},
      {"Ab Cd", "ab  cd", 0},
      {"Straße Eins", "straß e", 0},
      {"Ab Cd", "cd", 0},
      {"Ñandú Ñu", "ñandu ñ", 7.0f / 8.0f},
      {"Straße Eins", "STRA", 4.0f / 12.0f},
      {"Planning/Review-Board", "planning r", 10.0f / 21.0f},
      {"PLANNING", "plan", 4.0f / 8.0f},
      {"Plan planning", "planning", 0},
      {"A title well past sixteen bytes", "a title", 7.0f / 31.0f},
      {"A title well past sixteen bytes", "a title well past", 17.0f / 31.0f},
      {"A title well past sixteen bytes", "title well past sixteen", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "ab" + std::to_string(n++);
    // A new index for each row, because the checks read entry 0 alone. In a shared index "ab"
    // would find both "Ab" and "Ab Cd".
    Autocomplete index(proto::rollouts::RolloutState(), "Eme");
    {
      Lock lock(index.mutex());
      index.AddEntry(kAddressBookContact, id, c.name, false, "", 0.0);
    }
    proto::autocomplete::Results results;
    index.FindMatches(c.query, &results, kAddressBookContact, -1, nullptr, nullptr);
    ASSERT_EQ(results.results_size(), 1) << c.name << " / " << c.query;
    const auto& f = results.results(0).entries(0).features();
    EXPECT_EQ(f.has_is_name_prefix(), c.ratio != 0) << c.name << " / " << c.query;
    EXPECT_EQ(f.has_prefix_length_ratio(), c.ratio != 0);
    EXPECT_EQ(f.prefix_length_ratio(), c.ratio) << c.name << " / " << c.query;
    // A contact with affinity 0 adds nothing of its own, so the score is the prefix share alone:
    // "emi" on "Émile Zola" gives 45 * 3/10 = 13.5.
    EXPECT_EQ(results.results(0).entries(0).score(), 45.0f * c.ratio);
  }
  // A thread's title is compared the same way.
  for (const Case& c : cases) {
    const std::string id = "t" + std::to_string(n++);
    Autocomplete index(proto::rollouts::RolloutState(), "Eme");
    // The counter n runs on from the first loop, so the thread ids differ from row to row here
    // too. The score is left out of these checks because a thread brings weights of its own
    // besides the prefix.
    index.AddThread(MakeThread(id, proto::threads::ThreadEnum::GROUP_CHAT, c.name), false);
    proto::autocomplete::Results results;
    index.FindMatches(c.query, &results, kGroupChat, -1, nullptr, nullptr);
    ASSERT_EQ(results.results_size(), 1) << c.name << " / " << c.query;
    const auto& f = results.results(0).entries(0).features();
    EXPECT_EQ(f.has_is_name_prefix(), c.ratio != 0) << c.name << " / " << c.query;
    EXPECT_EQ(f.prefix_length_ratio(), c.ratio) << c.name << " / " << c.query;
  }
}

TEST_F(QueryTest, EveryWordMustBeginAWordOfTheName) {
  AddEntry(kAddressBookContact, "ab1", "John Jones");
  AddEntry(kAddressBookContact, "ab2", "Johanna Xylo");
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  // The order of the terms is free, as "jones jo" shows, but each one has to begin some word.
  // "ohn" lies inside a word and "jonesy" is longer than the word it would have to begin, so both
  // find nothing. The bracket in "(jo" is not part of a term.
  const Case cases[] = {
      {"jo", {"ab1", "ab2"}}, {"jo jo", {"ab1", "ab2"}},  // one word may serve both terms
      {"jones jo", {"ab1"}},  {"jo xy", {"ab2"}},        {"JOHN", {"ab1"}}, {"ohn", {}},
      {"john jonesy", {}},    {"(jo", {"ab1", "ab2"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Ids(Find(c.query, kAddressBookContact)), ::testing::UnorderedElementsAreArray(c.ids)) << c.query;
  }
}

TEST_F(QueryTest, QueriesWithoutWordsFindNothing) {
  AddEntry(kAddressBookContact, "ab1", "John Jones");
  // Capturing starts before the first query and covers the whole loop, so the check at the end
  // also proves that the three queries of spaces and punctuation log nothing.
  syncer::testing::LogCapture log;
  for (const std::string query : {" ", "   ", "!!!", "\xC3"}) {
    proto::autocomplete::Results results;
    // A group is put in beforehand to show that a query without words leaves the caller's message
    // as it was: it is not cleared and no empty group is appended. The empty string is a different
    // case, which lists entries.
    results.add_results()->add_entries()->set_id("kept");
    index_.FindMatches(query, &results, -1, -1, nullptr, nullptr);
    ASSERT_EQ(results.results_size(), 1) << query;
    EXPECT_EQ(results.results(0).entries(0).id(), "kept");
  }
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Error converting UTF-8 to UTF-32: \\xc3"});
}

TEST_F(QueryTest, NumResultsKeepsTheBest) {
  // The ten names have the same length, so "sam" is 3 of 11 bytes in each and the prefix part is
  // equal. Affinity alone, 0 to 9, decides the order: E9 comes first and E0 last.
  for (int i = 0; i < 10; ++i) AddUser(MakeUser("E" + std::to_string(i), "Sam Number" + std::to_string(i)), i);
  struct Case {
    int num_results;
    size_t size;
  };
  // Zero and negative numbers mean no limit, and a limit above the number of matches changes
  // nothing.
  for (const Case& c : {Case{3, 3}, Case{0, 10}, Case{-1, 10}, Case{10, 10}, Case{11, 10}, Case{1, 1}}) {
    const auto found = Find("sam", kUser, c.num_results);
    ASSERT_EQ(found.size(), c.size) << c.num_results;
    // Higher affinity ranks first; affinity 0 gets no affinity features.
    for (size_t i = 0; i < found.size(); ++i) EXPECT_EQ(found[i].id(), "E" + std::to_string(9 - i));
  }
  const auto all = Find("sam", kUser);
  EXPECT_FALSE(all[9].features().has_has_user_affinity());
  EXPECT_EQ(all[0].features().has_user_affinity(), 1.0f);
  EXPECT_FLOAT_EQ(all[0].features().log_user_affinity(), std::log1p(9.0));
}

// A limit only cuts the ranked list: each result it keeps is the very entry
// (score, features, matches) that the unlimited query ranks at its place,
// threads included, whatever mix of people, folders and threads matched.
TEST_F(QueryTest, ALimitedQueryKeepsTheHeadOfTheFullRanking) {
  AddUser(MakeUser("Eme", "Rita Self"));
  // The affinities run from 0 to 2.5 in halves, so these people score apart from one another,
  // unlike the ten that follow, which share one affinity and one name length.
  for (int i = 0; i < 6; ++i) AddUser(MakeUser("E" + std::to_string(i), "Rita Planner" + std::to_string(i)), i * 0.5);
  // Equal scores, in an order of adding that is not the order of their ids,
  // which breaks the ties: the kept best must come out as the full ranking
  // has them however the scan met them.
  for (int i : {7, 3, 9, 1, 5, 0, 8, 2, 6, 4}) {
    AddUser(MakeUser("Tie" + std::to_string(i), "Rita Plainly" + std::to_string(i)), 2.0);
  }
  index_.AddFolder(MakeFolder("Op", "Plans Ritual"));
  for (int i = 0; i < 8; ++i) {
    Thread thread = MakeThread("t" + std::to_string(i), proto::threads::ThreadEnum::DOCUMENT,
                               "Planning Rites " + std::to_string(i));
    // Authors and editors go round the six people added above, so a thread can match through its
    // title, its phrase, its author and its editors at once. Thread 5, for example, has E5, E0 and
    // E1 as editors. Affinity, age and phrase score vary with i to spread the scores.
    thread.set_author_id("E" + std::to_string(i % 6));
    thread.set_affinity(i % 3);
    thread.set_updated_usec(kNow - i * kWeek);
    auto* search = thread.mutable_search_data();
    search->mutable_self_interaction()->set_last_opened_usec(kNow - i * kWeek / 2);
    for (int e = 0; e < 3; ++e) search->add_top_document_editors()->set_user_id("E" + std::to_string((i + e) % 6));
    auto* phrase = search->add_phrases();
    phrase->set_phrase("ritual plan " + std::to_string(i));
    phrase->set_score(1.0f + i);
    phrase->add_weights(0.25f);
    index_.AddThread(thread, false);
  }
  index_.AddThread(MakeThread("tc", proto::threads::ThreadEnum::GROUP_CHAT, "Rita and Plans"), false);
  proto::fragments::Fragment fragment;
  fragment.set_id("abcAAthread");
  fragment.set_updated_usec(5);
  fragment.mutable_thread()->set_title("Planning Via Fragment");
  fragment.mutable_thread()->set_thread_class(proto::threads::ThreadEnum::CHANNEL);
  index_.AddFragment(fragment, "search");

  // The numbers in link_kinds choose what may bring a thread in: 1 is the title and 2 the author,
  // while 4 lets titles, phrases, authors and editors all count. A null pointer leaves the choice
  // to the thread query or to the default.
  const std::vector<int> titles = {1};
  const std::vector<int> everything = {4};
  struct Case {
    const char* query;
    const std::vector<int>* link_kinds;
  };
  const int kinds = kUser | kFolder | kDocumentThread | kGroupChat | kChannel | kIncludeSelf;
  for (const Case& c : {Case{"p", &titles}, Case{"plan", &everything}, Case{"rit plan", &everything},
                        Case{"r", &everything}, Case{"", &titles}}) {
    const std::vector<Entry> all = Find(c.query, kinds, -1, nullptr, c.link_kinds);
    // The largest limit below is 12, so each query needs at least that many results for the check
    // on the size of the shortened list to hold.
    ASSERT_GE(all.size(), 12u) << c.query;
    for (const Entry& e : all) {
      // Rebuilding the score from the reported features proves that nothing entered the sum that
      // the result does not show.
      EXPECT_EQ(e.score(), autocomplete_internal::Score(autocomplete_internal::MatchFeatures::From(e.features())))
          << c.query << " " << e.id();
    }
    for (int limit : {1, 3, 5, 12}) {
      const std::vector<Entry> head = Find(c.query, kinds, limit, nullptr, c.link_kinds);
      ASSERT_EQ(head.size(), static_cast<size_t>(limit)) << c.query;
      for (int i = 0; i < limit; ++i) {
        // Comparing the serialized bytes covers every field at once, matches included, so work
        // skipped for results that were going to be cut cannot leave a kept one half filled.
        EXPECT_EQ(head[i].SerializeAsString(), all[i].SerializeAsString()) << c.query << " " << limit << " " << i;
      }
    }
  }
  // The threads carry their matches when kept under a limit.
  const std::vector<Entry> head = Find("plan", kDocumentThread, 2, nullptr, &everything);
  ASSERT_EQ(head.size(), 2u);
  for (const Entry& e : head) EXPECT_GT(e.matches_size(), 0) << e.id();
}

TEST_F(QueryTest, TheEmptyQueryListsEveryVisibleEntryOfTheKinds) {
  AddUser(MakeUser("Eme", "My Self"));
  AddUser(MakeUser("Eann", "Ann"), 2.0);
  // The lambda is called on the spot to build the message inside the argument. This member is the
  // entry that the empty query is expected to leave out, even when its kind is asked for.
  index_.AddCompanyMember([] {
    CompanyMember m;
    m.set_id("dm");
    m.set_user_id("Enot");
    m.set_name("Member Name");
    return m;
  }());
  index_.AddFolder(MakeFolder("Of", "Folder"));
  Folder hidden = MakeFolder("Oh", "Hidden");
  hidden.set_deleted(true);
  index_.AddFolder(hidden);
  Thread thread = MakeThread("t1", proto::threads::ThreadEnum::CHANNEL, "General");
  index_.AddThread(thread, false);
  Thread gone = MakeThread("t2", proto::threads::ThreadEnum::CHANNEL, "Gone");
  gone.set_deleted(true);
  index_.AddThread(gone, false);

  // The mask lacks kIncludeSelf, yet "Eme" is expected: the empty query lists the signed-in user
  // regardless. Deleted folders and threads stay out, and so does the company member.
  const auto found = Find("", kUser | kFolder | kCompanyMember | kChannel);
  EXPECT_THAT(Ids(found), UnorderedElementsAre("Eme", "Eann", "Of", "t1"));
  for (const Entry& e : found) {
    // The self feature is worth 50 and the user feature 5. An empty query counts as a prefix of
    // nothing, so no prefix part is added to any of these scores.
    if (e.id() == "Eme") EXPECT_EQ(e.score(), 55.0f);  // is_user and is_self
    if (e.id() == "Of") EXPECT_EQ(e.score(), 25.0f);
    if (e.id() == "t1") {
      EXPECT_FALSE(e.features().has_is_name_prefix());
      EXPECT_EQ(e.matches_size(), 0);
    }
  }
  // The test adds no emoji, so these come with the index itself. The number is the size of that
  // built-in set and has to follow it when it changes.
  EXPECT_EQ(Find("", kEmoji).size(), 1726u);
  EXPECT_THAT(Find("", kCompanyMember), IsEmpty());

  // The same entries unscored, in id order, threads aside.
  std::vector<std::string> listed;
  index_.ListVisibleEntryIds(kUser | kFolder | kCompanyMember | kChannel, &listed);
  // "Eme" was added before "Eann", so this order can only come from sorting by id. The thread t1
  // is absent although kChannel is in the mask.
  EXPECT_THAT(listed, ElementsAre("Eann", "Eme", "Of"));
  listed.clear();
  index_.ListVisibleEntryIds(kFolder, &listed);
  EXPECT_THAT(listed, ElementsAre("Of"));
  listed.clear();
  index_.ListVisibleEntryIds(kEmoji, &listed);
  EXPECT_EQ(listed.size(), 1726u);
  listed.clear();
  index_.ListVisibleEntryIds(kCompanyMember, &listed);
  EXPECT_THAT(listed, IsEmpty());
}

TEST_F(QueryTest, TheSignedInUserOnlyWithIncludeSelf) {
  AddUser(MakeUser("Eme", "Maria Self"));
  AddUser(MakeUser("Emo", "Maria Other"));
  EXPECT_THAT(Ids(Find("maria", kUser)), ElementsAre("Emo"));
  const auto found = Find("maria", kUser | kIncludeSelf);
  ASSERT_THAT(Ids(found), ElementsAre("Eme", "Emo"));
  EXPECT_EQ(found[0].features().is_self(), 1.0f);
  // The whole query begins both names.
  EXPECT_EQ(found[0].score(), 55.0f + 45.0f * (5.0f / 10.0f));
  EXPECT_EQ(found[1].score(), 5.0f + 45.0f * (5.0f / 11.0f));
}

TEST_F(QueryTest, FeaturesOfEachEntryKind) {
  struct Case {
    int kinds;
    double affinity;
    float score;
  };
  // The score column is what the kind and affinity add on top of the 45 for the whole name. The
  // user with affinity 1 gets 5 for the kind, 15.8 for having an affinity and 7 * log1p(1) = 4.85.
  // The casts repeat the float rounding of the stored feature, which the exact comparison below
  // depends on. Zero or negative affinity adds nothing for people and contacts.
  const Case cases[] = {
      {kWorkgroup, 0, 45},
      {kInvited, 0, 0.7f},
      {kCompanyMember, 0, 0.7f},
      {kAddressBookContact, 3.0, static_cast<float>(0.1 * static_cast<float>(std::log1p(3.0)))},
      {kAddressBookContact, -0.5, 0},
      {kUser, 1.0, static_cast<float>(5.0f + 15.8 + 7.0f * static_cast<float>(std::log1p(1.0)))},
      {kUser, -5.0, 5},
      {kKestraneRecord, 0, 0},
      {kUser | kFolder, 0, 0},  // two bits: no kind features
  };
  int n = 0;
  for (const Case& c : cases) {
    // The id is also the last word of the name, so the query finds this one entry and none of
    // those added by earlier rows.
    const std::string id = "x" + std::to_string(n++);
    AddEntry(c.kinds, id, "Zebra " + id, c.affinity);
    const auto found = Find("zebra " + id, c.kinds);
    ASSERT_EQ(found.size(), 1u) << id;
    EXPECT_EQ(found[0].type(), c.kinds);
    EXPECT_EQ(found[0].score(), 45.0f + c.score) << id;  // the query is the whole name
    EXPECT_TRUE(std::isfinite(found[0].score()));
    // This kind alone carries its name in the result and repeats its kind as the fragment type.
    // The other kinds leave both fields unset.
    if (c.kinds == kKestraneRecord) {
      EXPECT_EQ(found[0].name(), "Zebra " + id);
      EXPECT_EQ(found[0].fragment_type(), kKestraneRecord);
    } else {
      EXPECT_FALSE(found[0].has_name());
      EXPECT_FALSE(found[0].has_fragment_type());
    }
  }
}

// "ti" covers 2 of the 3 bytes of "tie", and members and invited people both add 0.7, so three
// entries tie at 30.7. The workgroup adds 45 to 45 * 2/11 and leads with about 53.2. Among the
// tied ones the kind is compared before the id: "0" sorts ahead of "a" as text but still comes
// last.
TEST_F(QueryTest, EqualScoresRankByKindsThenId) {
  AddEntry(kCompanyMember, "b", "Tie");
  AddEntry(kCompanyMember, "a", "Tie");
  AddEntry(kInvited, "0", "Tie");
  AddEntry(kWorkgroup, "w", "Tie Breaker");
  const auto found = Find("ti", kCompanyMember | kInvited | kWorkgroup);
  EXPECT_THAT(Ids(found), ElementsAre("w", "a", "b", "0"));
}

TEST_F(QueryTest, ByDefaultOnlyThreadTitlesMatch) {
  AddUser(MakeUser("Eauthor", "Olga Author"));
  AddUser(MakeUser("Eeditor", "Paul Editor"));
  Thread thread = MakeThread("t1", proto::threads::ThreadEnum::DOCUMENT, "Weekly Planning Meeting");
  thread.set_author_id("Eauthor");
  thread.mutable_search_data()->add_top_document_editors()->set_user_id("Eeditor");
  auto* phrase = thread.mutable_search_data()->add_phrases();
  phrase->set_phrase("quarterly budget");
  phrase->set_score(2.0f);
  index_.AddThread(thread, false);

  proto::threads::ThreadQuery deep;
  // One empty child-contents entry is enough to open up phrases, authors and editors. Without it,
  // and without link kinds, a document is found by its title alone.
  deep.add_has_child_contents();
  const std::vector<int> authors = {2};
  // An empty list is not the same as a null pointer: it is a choice that names no link kind, and
  // the phrase stays unfound.
  const std::vector<int> none = {};
  struct Case {
    std::string query;
    const proto::threads::ThreadQuery* thread_query;
    const std::vector<int>* link_kinds;
    bool found;
  };
  const Case cases[] = {
      {"weekly", nullptr, nullptr, true}, {"budget", nullptr, nullptr, false}, {"olga", nullptr, nullptr, false},
      {"paul", nullptr, nullptr, false},  {"budget", &deep, nullptr, true},    {"olga", &deep, nullptr, true},
      {"paul", &deep, nullptr, true},     {"olga", nullptr, &authors, true},   {"paul", nullptr, &authors, false},
      {"budget", nullptr, &none, false},  {"budget", &deep, &authors, false},  // the link kinds decide over the thread
                                                                               // query
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Find(c.query, kDocumentThread, -1, c.thread_query, c.link_kinds).size(), c.found ? 1u : 0u) << c.query;
  }
}

// A query that only titles can match counts its candidates apart from the
// map of matches the other queries build: over threads without phrases or
// links, both must answer alike, to the last feature and match.
TEST_F(QueryTest, TitleQueriesAnswerAsTheFullMatchPath) {
  struct Titled {
    const char* id;
    proto::threads::ThreadEnum_Class thread_class;
    const char* title;
    double affinity;
  };
  // In t1 the term "plan" begins all three words, so a count of matching words must not be taken
  // for a count of matching terms. The set also has a title that is empty, one with accents, one
  // beyond sixteen bytes and one of a kind the queries do not ask for.
  const Titled threads[] = {
      {"t1", proto::threads::ThreadEnum::GROUP_CHAT, "Plan planning plans", 0.5},
      {"t2", proto::threads::ThreadEnum::CHANNEL, "Planning/Review-Board", 1.0},
      {"t3", proto::threads::ThreadEnum::TWO_PERSON_CHAT, "Crème Brûlée planning", 0.0},
      {"t4", proto::threads::ThreadEnum::GROUP_CHAT, "A title well past sixteen bytes: planning", 2.0},
      {"t5", proto::threads::ThreadEnum::CHANNEL, "PLANNING", 0.25},
      {"t6", proto::threads::ThreadEnum::GROUP_CHAT, "review plan", 0.5},
      {"t7", proto::threads::ThreadEnum::CHANNEL, "", 0.0},
      {"t8", proto::threads::ThreadEnum::DOCUMENT, "Planning document", 0.0},
  };
  for (const Titled& t : threads) {
    Thread thread = MakeThread(t.id, t.thread_class, t.title);
    thread.set_affinity(t.affinity);
    index_.AddThread(thread, false);
  }
  // Retitled: the old title's words must no longer count.
  index_.AddThread(MakeThread("t6", proto::threads::ThreadEnum::GROUP_CHAT, "review plan plank"), false);

  const int kinds = kGroupChat | kChannel | proto::autocomplete::TWO_PERSON_CHAT_THREAD;
  const std::vector<int> phrases = {4};  // takes the path of the map of matches
  const char* const queries[] = {"p",
                                 "pl",
                                 "plan",
                                 "planning",
                                 "plan p",
                                 "plan plan",
                                 "review",
                                 "review plan",
                                 "planning/review",
                                 "creme",
                                 "crème b",
                                 "brulee",
                                 "a title well past sixteen",
                                 "zzz",
                                 "PLAN"};
  // Counts the answers that hold something, because two empty lists would also compare equal.
  // There are fifteen queries with two limits each, and just one of the queries finds nothing.
  int answered = 0;
  for (const char* query : queries) {
    for (int num_results : {-1, 2}) {
      const std::vector<Entry> titles = Find(query, kinds, num_results);
      const std::vector<Entry> full = Find(query, kinds, num_results, nullptr, &phrases);
      ASSERT_EQ(titles.size(), full.size()) << query;
      for (size_t i = 0; i < titles.size(); ++i) {
        EXPECT_EQ(titles[i].SerializeAsString(), full[i].SerializeAsString()) << query << " #" << i;
      }
      if (!titles.empty()) ++answered;
    }
  }
  EXPECT_EQ(answered, 2 * 14);  // every query but "zzz" finds threads
  // The document is of a kind not asked for.
  for (const Entry& e : Find("planning", kinds)) EXPECT_NE(e.id(), "t8");
}

TEST_F(QueryTest, ThreadResultsAndTheirMatches) {
  AddUser(MakeUser("Eauthor", "Plan Author"));
  Thread thread = MakeThread("t1", proto::threads::ThreadEnum::DOCUMENT, "Weekly Planning Meeting");
  thread.set_author_id("Eauthor");
  thread.set_affinity(0.5);
  // The two weights belong to the first two words, "alpha" and "planning". The term "plan" matches
  // the second, so the phrase feature is 0.25 * 2 = 0.5, and a mix-up of word positions would give
  // 1 instead.
  auto* phrase = thread.mutable_search_data()->add_phrases();
  phrase->set_phrase("alpha planning gamma");
  phrase->set_score(2.0f);
  phrase->add_weights(0.5f);
  phrase->add_weights(0.25f);
  index_.AddThread(thread, false);

  const std::vector<int> everything = {4};
  const auto found = Find("plan meet", kDocumentThread, -1, nullptr, &everything);
  ASSERT_EQ(found.size(), 1u);
  const Entry& e = found[0];
  EXPECT_EQ(e.type(), kDocumentThread);
  // The title matches both words. The phrase and the author match only the
  // first, which the title brought already: the phrase is dropped, the author
  // kept for its own text.
  ASSERT_EQ(e.matches_size(), 2);
  EXPECT_EQ(e.matches(1).type(), proto::autocomplete::Match::AUTHOR);
  EXPECT_EQ(e.matches(1).text(), "Plan Author");
  // Two shares are kept apart. The score is the matched part of the text's own words and
  // term_fraction the matched part of the query's terms. For the author both are 1 of 2. The title
  // matches 2 of its 3 words but 2 of 2 terms, hence 2/3 and 1.
  EXPECT_EQ(e.matches(1).score(), 0.5f);
  EXPECT_EQ(e.matches(1).term_fraction(), 0.5f);
  EXPECT_EQ(e.matches(0).type(), proto::autocomplete::Match::TITLE);
  EXPECT_EQ(e.matches(0).text(), "Weekly Planning Meeting");
  EXPECT_THAT(e.matches(0).terms(), ElementsAre("plan", "meet"));
  EXPECT_EQ(e.matches(0).term_fraction(), 1.0f);
  EXPECT_EQ(e.matches(0).score(), 2.0f / 3.0f);
  EXPECT_FALSE(e.matches(0).has_extra_score());
  EXPECT_EQ(e.features().title_term_fraction(), 1.0f);
  EXPECT_FLOAT_EQ(e.features().log_thread_affinity(), std::log1p(0.5));
  EXPECT_EQ(e.features().is_thread(), 1.0f);
  EXPECT_EQ(e.features().is_document_thread(), 1.0f);
  // The phrase's weight for its second word, times its score; the author
  // link, one of its two words.
  EXPECT_EQ(e.features().phrase_score_max(), 0.5f);
  EXPECT_EQ(e.features().author_score(), 0.5f);
  EXPECT_EQ(e.score(), autocomplete_internal::Score(autocomplete_internal::MatchFeatures::From(e.features())));

  // With a single term the title already covers the whole query. The phrase is dropped as before,
  // and the author stays as the second match.
  const auto single = Find("plan", kDocumentThread, -1, nullptr, &everything);
  ASSERT_EQ(single.size(), 1u);
  std::vector<int> kinds;
  for (const auto& m : single[0].matches()) kinds.push_back(m.type());
  // The author repeats a word of at least 3 bytes in another text: kept.
  EXPECT_THAT(kinds, ElementsAre(1, 2));
  EXPECT_EQ(single[0].matches(0).term_fraction(), 1.0f);
}

TEST_F(QueryTest, AGroupChatScoresByItsTitle) {
  Thread chat = MakeThread("t2", proto::threads::ThreadEnum::GROUP_CHAT, "Planning Crew");
  index_.AddThread(chat, false);
  const auto found = Find("plan", kGroupChat);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].matches_size(), 1);
  EXPECT_EQ(found[0].features().is_group_chat_thread(), 1.0f);
  // The sum is 10 for the title covering all terms, 15 for being a thread, 45 * 4/13 for "plan" as
  // a prefix of "planning crew", and 0.5 for a group chat, about 39.35 in all.
  EXPECT_FLOAT_EQ(found[0].score(), 10.0f + 15.0f + 45.0f * (4.0f / 13.0f) + 0.5f);
}

TEST_F(QueryTest, AThreadKnownThroughAFragment) {
  proto::fragments::Fragment fragment;
  fragment.set_id("abcAAthread");
  fragment.set_updated_usec(5);
  fragment.mutable_thread()->set_title("Launch Checklist");
  fragment.mutable_thread()->set_secret_path("sp123");
  fragment.mutable_thread()->set_thread_class(proto::threads::ThreadEnum::CHANNEL);
  index_.AddFragment(fragment, "search");
  const auto found = Find("launch", kChannel);
  ASSERT_EQ(found.size(), 1u);
  const Entry& e = found[0];
  // The query asks for channels and the thread is matched by its class, but the result is typed as
  // known through a fragment and gives the class in fragment_type. Name and detail come from the
  // fragment's title and secret path. The thread features stay unset, so such a result lacks the
  // 15 points of a known thread, while the affinity feature is present though no affinity was
  // given.
  EXPECT_EQ(e.type(), kViaFragment);
  EXPECT_EQ(e.fragment_type(), kChannel);
  EXPECT_EQ(e.name(), "Launch Checklist");
  EXPECT_EQ(e.detail(), "sp123");
  EXPECT_FALSE(e.features().has_is_thread());
  EXPECT_FALSE(e.features().has_is_channel_thread());
  EXPECT_TRUE(e.features().has_log_thread_affinity());
}

TEST_F(QueryTest, FiltersOnTablesAndWorkgroups) {
  index_.AddThread(MakeThread("t1", proto::threads::ThreadEnum::DOCUMENT, "Sales Data"), false);
  index_.AddThread(MakeThread("t2", proto::threads::ThreadEnum::DOCUMENT, "Sales Notes"), false);
  Document document;
  document.set_thread_id("t1");
  // One empty metadata entry marks t1 as having a table. The filter narrows the threads to it,
  // while the same query without the filter returns both.
  document.mutable_table_metadatas()->add_metadatas();
  index_.AddDocument(document);
  EXPECT_THAT(Ids(Find("sales", kDocumentThread)), UnorderedElementsAre("t1", "t2"));
  EXPECT_THAT(Ids(Find("sales", kDocumentThread | kTablesOnly)), ElementsAre("t1"));

  Workgroup workgroup;
  workgroup.set_id("Rw");
  workgroup.set_name("Sales Team");
  workgroup.set_member_level(proto::teams::WorkgroupMemberEnum::MEMBER);
  index_.AddWorkgroup(workgroup);
  // The filter bit removes both threads and leaves the workgroup whose member level was set. The
  // next check repeats the query without that bit and gets all three.
  EXPECT_THAT(Ids(Find("sales", kDocumentThread | kWorkgroup | kWorkgroupFilter)), ElementsAre("Rw"));
  EXPECT_THAT(Ids(Find("sales", kDocumentThread | kWorkgroup)), UnorderedElementsAre("Rw", "t1", "t2"));
}

TEST_F(QueryTest, RecencyFeatures) {
  struct Case {
    // The has flags are listed apart from the values because an unset float reads as 0, the same
    // as a time very long ago. A stored time of 0 means no time and leaves the feature unset,
    // while 1 is a real time.
    int64_t last_modify, last_opened;
    float edit, open;
    bool has_edit, has_open;
  };
  // The value is exp(-age / week): one week gives 0.368 and two give 0.135. An opening at time 1
  // is about 2,811 weeks old, which underflows to 0. In the last row the difference between now
  // and the smallest int64_t does not fit into an int64_t, so the age cannot come from a plain
  // subtraction.
  const Case cases[] = {
      {kNow, kNow - kWeek, 1.0f, static_cast<float>(std::exp(-1.0)), true, true},
      {kNow - 2 * kWeek, 0, static_cast<float>(std::exp(-2.0)), 0, true, false},
      // Times after now count as now.
      {kNow + kWeek, std::numeric_limits<int64_t>::max(), 1.0f, 1.0f, true, true},
      // Far in the past, even beyond the clock's range, the feature is 0.
      {std::numeric_limits<int64_t>::min(), 1, 0.0f, 0.0f, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "t" + std::to_string(n++);
    Thread thread = MakeThread(id, proto::threads::ThreadEnum::DOCUMENT, "Recent " + id);
    auto* self = thread.mutable_search_data()->mutable_self_interaction();
    self->set_last_modify_usec(c.last_modify);
    self->set_last_opened_usec(c.last_opened);
    index_.AddThread(thread, false);
    const auto found = Find("recent " + id, kDocumentThread);
    ASSERT_EQ(found.size(), 1u) << id;
    const auto& f = found[0].features();
    EXPECT_EQ(f.has_edit_recency(), c.has_edit) << id;
    EXPECT_EQ(f.has_open_recency(), c.has_open) << id;
    EXPECT_FLOAT_EQ(f.edit_recency(), c.edit) << id;
    EXPECT_FLOAT_EQ(f.open_recency(), c.open) << id;
    EXPECT_TRUE(std::isfinite(found[0].score())) << id;
  }
}

// A clock that reads zero makes every stored time lie in the future.
TEST_F(QueryTest, AClockAtZeroGivesFiniteScores) {
  clock_.Set(0);
  Thread thread = MakeThread("t1", proto::threads::ThreadEnum::DOCUMENT, "Zero Clock");
  thread.mutable_search_data()->mutable_self_interaction()->set_last_modify_usec(kNow);
  thread.mutable_search_data()->mutable_self_interaction()->set_last_opened_usec(kNow);
  index_.AddThread(thread, false);
  const auto found = Find("zero", kDocumentThread);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].features().edit_recency(), 1.0f);
  // Title, edit and open recency (the latter twice), thread, prefix, document.
  EXPECT_EQ(found[0].score(), 10.0f + 5 + 5 + 5 + 15 + 45 * (4.0f / 10.0f) + 1);
}

// Affinities the server sends may be any double; scores stay finite and the
// feature that cannot be computed stays unset.
TEST_F(QueryTest, ThreadAffinitiesThatHaveNoLogarithm) {
  const double inf = std::numeric_limits<double>::infinity();
  // log1p gives minus infinity at -1, NaN below that and for NaN, and infinity for infinity. Not
  // one of these may reach the sum: a NaN score compares false both ways, and sorting needs a
  // consistent order.
  const double cases[] = {-1.0, -2.0, -inf, inf, std::nan(""), -1e308};
  int n = 0;
  for (const double affinity : cases) {
    const std::string id = "t" + std::to_string(n++);
    Thread thread = MakeThread(id, proto::threads::ThreadEnum::CHANNEL, "Odd " + id);
    thread.set_affinity(affinity);
    index_.AddThread(thread, false);
    const auto found = Find("odd " + id, kChannel);
    ASSERT_EQ(found.size(), 1u) << affinity;
    EXPECT_FALSE(found[0].features().has_log_thread_affinity()) << affinity;
    // The affinity contributes nothing. What is left is 10 for the title, 15 for a thread, 45 for
    // a query equal to the whole name and 0.7 for a channel.
    EXPECT_EQ(found[0].score(), 10.0f + 15 + 45 + 0.7f) << affinity;
  }
  // Sorting many such results is well-defined.
  EXPECT_EQ(Find("odd", kChannel).size(), 6u);
}

// A person whose own name gives no word can still be linked to a thread and
// found by words moved to it; the match's share of words is then taken over
// one word.
TEST_F(QueryTest, ALinkedPersonWithoutCountedWords) {
  CompanyMember member;
  member.set_id("dm");
  member.set_user_id("Eodd");
  member.set_name("Zora Quinn");
  index_.AddCompanyMember(member);
  AddUser(MakeUser("Eodd", "!!!"));
  // Makes sure the case is really met: the share of matched words would divide by this count.
  // Taken over one word instead, the single match of "zora" gives 1 / 1 = 1.
  ASSERT_EQ(peer_.entry("Eodd")->token_count, 0);
  Thread thread = MakeThread("t1", proto::threads::ThreadEnum::DOCUMENT, "Minutes");
  thread.set_author_id("Eodd");
  index_.AddThread(thread, false);
  const std::vector<int> authors = {2};
  const auto found = Find("zora", kDocumentThread, -1, nullptr, &authors);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].features().author_score(), 1.0f);
  EXPECT_TRUE(std::isfinite(found[0].score()));
}

TEST_F(QueryTest, EditorsAddUpAndPhrasesTakeTheLargest) {
  AddUser(MakeUser("Eme", "Rita Self"));
  AddUser(MakeUser("E1", "Rita One"));
  AddUser(MakeUser("E2", "Rita Two"));
  Thread thread = MakeThread("t1", proto::threads::ThreadEnum::DOCUMENT, "Notes");
  auto* search = thread.mutable_search_data();
  // The signed-in user is not in the list of editors. Having modified the document is what makes
  // "Rita Self" count as one, and it is placed ahead of the others.
  search->mutable_self_interaction()->set_last_modify_usec(kNow);
  search->add_top_document_editors()->set_user_id("E1");
  search->add_top_document_editors()->set_user_id("E2");
  // The largest score stands in the middle, so neither the first nor the last phrase gives the
  // right answer. These phrases have no weights, so the share of matched words is used: 3 * 1/2 =
  // 1.5, while adding the three up would give 2.25.
  for (float score : {0.5f, 3.0f, 1.0f}) {
    auto* phrase = search->add_phrases();
    phrase->set_phrase("ritual " + std::to_string(score));
    phrase->set_score(score);
  }
  index_.AddThread(thread, false);
  const std::vector<int> all = {4};
  const auto found = Find("rit", kDocumentThread, -1, nullptr, &all);
  ASSERT_EQ(found.size(), 1u);
  // Editors "Rita Self" 1, "Rita One" 2/3, "Rita Two" 1/3, each matching one
  // of its two words: (1 + 2/3 + 1/3) / 2.
  EXPECT_FLOAT_EQ(found[0].features().editor_score_sum(), 1.0f);
  // Each phrase matches one of its two words.
  EXPECT_FLOAT_EQ(found[0].features().phrase_score_max(), 1.5f);
  // Matches are sorted by kind, then score; repeats of the one word are kept
  // for people and dropped for phrases after the first.
  std::vector<std::pair<int, std::string>> matches;
  // The title "Notes" does not match. The three people come first and already bring the one term,
  // so no phrase is left in the list.
  for (const auto& m : found[0].matches()) matches.emplace_back(m.type(), m.text());
  EXPECT_THAT(matches,
              ElementsAre(std::make_pair(3, std::string("Rita Self")), std::make_pair(3, std::string("Rita One")),
                          std::make_pair(3, std::string("Rita Two"))));
}

TEST_F(QueryTest, EmojiAndCounting) {
  // Underscores and hyphens in an emoji's id separate words, and a query may skip a word in
  // between, as "fleur lis" skips "de".
  EXPECT_THAT(Ids(Find("heart ey", kEmoji)), ElementsAre("heart_eyes", "heart_eyes_cat"));
  EXPECT_THAT(Ids(Find("fleur lis", kEmoji)), ElementsAre("fleur-de-lis"));
  EXPECT_EQ(index_.CountMatches("heart ey", kEmoji), 2);
  EXPECT_EQ(index_.CountMatches("heart", kUser), 0);
  EXPECT_EQ(index_.CountMatches("", kEmoji), 1726);
}

// The ranked answer for entries, against a model of it built here from the
// entries' fields alone: every name put in the normal form and cut into words
// anew, each feature set from the entry's kinds and affinity, the formula
// summed term by term in its own order, and the candidates sorted by score,
// kinds and id. The fixture is made from a fixed seed so that it holds ties
// of score, names longer than a query, accented and punctuated names, the
// signed-in user, affinities that change without a new name (their words
// keep the kinds they came with), and entries hidden and shown again.
class RankingModelTest : public QueryTest {
 protected:
  // What the model remembers of one entry. An empty id marks a record that the map has just
  // created, which Add takes as a sign that the entry is new.
  struct Modelled {
    std::string id, name;
    int kinds = 0;
    int token_kinds = 0;  // the kinds the words came with
    double affinity = 0.0;
    bool hidden = false;
  };

  void Add(int kinds, const std::string& id, const std::string& name, bool hidden, double affinity) {
    {
      Lock lock(index_.mutex());
      index_.AddEntry(kinds, id, name, hidden, "", affinity);
    }
    Modelled& m = model_[id];
    const bool effective_hidden = hidden || name.empty();
    // Has to be worked out before the fields below are overwritten. Say an entry named "Ann" is
    // added as a user and again as a folder under the same name: nothing changed for its words, so
    // token_kinds stays kUser. A search for "ann" then finds it among users and not among folders,
    // while its type and features are those of a folder. Hiding it, showing it or renaming it
    // brings the two back together.
    const bool changed = m.id.empty() || m.hidden != effective_hidden || m.name != name;
    m.id = id;
    m.name = name;
    m.kinds = kinds;
    m.affinity = affinity;
    m.hidden = effective_hidden;
    if (changed) m.token_kinds = kinds;
  }

  static std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    // The views point into the normalized text, a temporary that ends with this statement, so each
    // word is copied into a string of its own.
    internal::ForEachNormalToken(NormalizeText(text), [&](std::string_view w) { words.emplace_back(w); });
    return words;
  }

  static bool Prefix(const std::string& text, const std::string& prefix) {
    // Compares bytes, so both sides must already be in the normal form. An empty prefix fits every
    // text, which is why Expected tests the query for emptiness first.
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
  }

  // One result as text, so that a difference shows where it lies.
  static std::string Show(const std::string& id, int kinds, double score,
                          const proto::autocomplete::MatchFeatureVector& features) {
    std::ostringstream out;
    // Hexadecimal floats show a score to its last bit, so two results that differ by a single
    // rounding step do not print alike.
    out << id << " kinds " << kinds << " score " << std::hexfloat << score << " features "
        << ::testing::PrintToString(features.SerializeAsString());
    return out.str();
  }

  std::vector<std::string> Expected(const std::string& query, int kinds, int num_results) {
    struct Scored {
      float score;
      int kinds;
      std::string shown;
      const std::string* id;
    };
    // The query is used in two ways: as one normal form, spaces included, for the prefix features,
    // and as separate terms for deciding whether an entry matches at all.
    const std::string q = NormalizeText(query);
    const std::vector<std::string> terms = Words(query);
    if (query.empty()) kinds &= ~kCompanyMember;
    std::vector<Scored> scored;
    for (const auto& [id, m] : model_) {
      if (m.hidden) continue;
      if (query.empty()) {
        // An empty query looks at the entry's present kinds and keeps the signed-in user. A query
        // with words goes by the kinds the words came with and drops that user unless asked. A
        // query such as "-" is not empty but has no terms, so it matches nothing.
        if ((m.kinds & kinds) == 0) continue;
      } else {
        if (terms.empty() || (m.token_kinds & kinds) == 0) continue;
        if ((kinds & kIncludeSelf) == 0 && id == "Eme") continue;
        const std::vector<std::string> words = Words(m.name);
        bool all = true;
        for (const std::string& t : terms) {
          all = all && std::any_of(words.begin(), words.end(), [&](const std::string& w) { return Prefix(w, t); });
        }
        if (!all) continue;
      }
      autocomplete_internal::MatchFeatures f;
      const std::string n = NormalizeText(m.name);
      if (!q.empty() && Prefix(n, q)) {
        f.Set(15, 1.0);
        // The division is safe from zero: a name that begins with a non-empty query is not empty
        // either.
        f.Set(16, static_cast<float>(q.size()) / static_cast<float>(n.size()));
      }
      // Switches on the whole mask rather than on single bits, so a kind without a case here gets
      // no features beyond the prefix ones.
      switch (m.kinds) {
        case kWorkgroup:
          f.Set(17, 1.0);
          break;
        case kInvited:
          f.Set(27, 1.0);
          break;
        case kAddressBookContact:
          if (m.affinity > 0) f.Set(22, std::log1p(m.affinity));
          break;
        case kUser:
          f.Set(11, 1.0);
          if (id == "Eme") {
            f.Set(10, 1.0);
          } else if (m.affinity > 0) {
            f.Set(14, 1.0);
            f.Set(23, std::log1p(m.affinity));
          }
          break;
        case kFolder:
          f.Set(12, 1.0);
          // Set without a test of the sign, unlike for people and contacts. The fixture's lowest
          // affinity, -0.25, gives log1p = -0.288 and lowers a folder's score by 1.44.
          f.Set(24, std::log1p(m.affinity));
          break;
        case kCompanyMember:
          f.Set(25, 1.0);
          break;
        default:
          break;
      }
      // (weight, field, formed in double precision), in the order of the sum.
      static const std::tuple<double, int, bool> kFormula[] = {
          {10, 1, false},  {5, 3, false},   {5, 4, false},    {5, 5, false},   {3, 6, false},
          {2, 7, false},   {1, 8, false},   {5, 5, false},    {50, 10, false}, {5, 11, false},
          {25, 12, false}, {15, 13, false}, {15.8, 14, true}, {0, 15, false},  {45, 16, false},
          {45, 17, false}, {1, 18, false},  {0.7, 19, true},  {0.5, 20, true}, {0, 21, false},
          {0.1, 22, true}, {7, 23, false},  {5, 24, false},   {0.7, 25, true}, {0.7, 27, true},
      };
      // Float addition depends on order and on where rounding happens, and the results are
      // compared bit by bit, so the terms are taken exactly as listed, with field 5 counted twice.
      // Terms marked for double precision are multiplied and added as doubles and rounded once.
      // The others have their product rounded to float first and are then added in float.
      float total = 0.0f;
      for (const auto& [weight, field, in_double] : kFormula) {
        if (in_double) {
          total = static_cast<float>(static_cast<double>(total) + weight * static_cast<double>(f.Get(field)));
        } else {
          const float product = static_cast<float>(weight) * f.Get(field);
          total += product;
        }
      }
      proto::autocomplete::MatchFeatureVector vector;
      f.CopyTo(&vector);
      // Keeps the address of the map's own key. It stays valid through the sort because a std::map
      // does not move its nodes and nothing is added to the model meanwhile.
      scored.push_back({total, m.kinds, Show(id, m.kinds, total, vector), &id});
    }
    // Ids are unique, so no two candidates compare equal and the result does not hang on std::sort
    // being unstable.
    std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
      if (a.score != b.score) return a.score > b.score;
      if (a.kinds != b.kinds) return a.kinds < b.kinds;
      return *a.id < *b.id;
    });
    if (num_results >= 1 && scored.size() > static_cast<size_t>(num_results)) scored.resize(num_results);
    std::vector<std::string> out;
    for (const Scored& s : scored) out.push_back(s.shown);
    return out;
  }

  // Puts the index's answer into the same text form as Expected, so the two lists can be compared
  // directly. Going through Find also applies its checks on the shape of the answer.
  std::vector<std::string> Found(const std::string& query, int kinds, int num_results) {
    std::vector<std::string> out;
    for (const Entry& e : Find(query, kinds, num_results))
      out.push_back(Show(e.id(), e.type(), e.score(), e.features()));
    return out;
  }

  std::map<std::string, Modelled> model_;
};

TEST_F(RankingModelTest, RanksAsTheModel) {
  // The numbers this engine gives for a seed are fixed by the C++ standard. They are cut to range
  // with % because the library's distributions may differ between implementations.
  std::mt19937 random(4021);
  // "an" and "AN" are equal in the normal form, and accented syllables sit beside plain ones, so
  // different spellings can give the same words. Repeated values in this and the next lists raise
  // their chance of being drawn.
  const char* const kSyllables[] = {"ta", "to", "te", "tr", "ma", "mé", "Jo", "jö", "an", "AN", "ri", "st", "ñu"};
  const char* const kJoiners[] = {" ", " ", " ", "-", " (", "/", " "};
  const int kKinds[] = {kUser,
                        kUser,
                        kFolder,
                        kAddressBookContact,
                        kWorkgroup,
                        kInvited,
                        kCompanyMember,
                        0x100,
                        proto::autocomplete::ELEMENT_CONFIG};
  const double kAffinities[] = {0.0, 0.0, 0.5, 1.0, 2.5, -0.25, 7.0};
  auto name = [&] {
    std::string text;
    const int words = 1 + static_cast<int>(random() % 3);
    for (int w = 0; w < words; ++w) {
      if (w > 0) text += kJoiners[random() % std::size(kJoiners)];
      const int syllables = 1 + static_cast<int>(random() % 4);
      for (int s = 0; s < syllables; ++s) text += kSyllables[random() % std::size(kSyllables)];
    }
    return text;
  };
  std::vector<std::string> ids;
  for (int i = 0; i < 400; ++i) {
    // The numbers start at 1001 and all have four digits, so the order of the ids as text is also
    // their order as numbers.
    const std::string id = i == 0 ? "Eme" : "E" + std::to_string(1000 + i);
    const int kinds = i == 0 ? kUser : kKinds[random() % std::size(kKinds)];
    Add(kinds, id, name(), random() % 10 == 0, kAffinities[random() % std::size(kAffinities)]);
    ids.push_back(id);
  }
  // Later adds: a new affinity or kinds under the same name, hidden and
  // shown again, a new name, a contact's affinity alone.
  for (int i = 0; i < 200; ++i) {
    // A copy, because Add and the last case write to the very record it was read from.
    const Modelled m = model_[ids[random() % ids.size()]];
    const double affinity = kAffinities[random() % std::size(kAffinities)];
    switch (random() % 4) {
      // New kinds under an unchanged name, which leaves the words with the kinds they had. The
      // next case turns hidden over and so gives the words the entry's present kinds.
      case 0:
        Add(kKinds[random() % std::size(kKinds)], m.id, m.name, m.hidden, affinity);
        break;
      case 1:
        Add(m.kinds, m.id, m.name, !m.hidden, affinity);
        break;
      case 2:
        Add(m.kinds, m.id, name(), false, m.affinity);
        break;
      default: {
        Contact contact;
        contact.set_id("contact" + m.id);
        contact.set_user_id(m.id);
        contact.set_affinity(affinity);
        // Reaches the entry through the contact's user id. The model's affinity is set directly
        // and not through Add, since kinds, name and visibility stay as they were.
        index_.UpdateContact(contact);
        model_[m.id].affinity = affinity;
        break;
      }
    }
  }

  std::vector<std::string> queries = {"", " ", "-", "(", "t", "T", "m", "é", "e", "j", "ñ", "a", "s", "r"};
  for (const char* a : {"t", "m", "j", "a", "r", "s"}) {
    for (const char* b : {"a", "o", "e", "r", "n", "t", "ö", "é"}) queries.push_back(std::string(a) + b);
  }
  // Names and their prefixes: longer than the head of a name an entry keeps,
  // of several words, the whole name with its punctuation.
  for (int i = 0; i < 40; ++i) {
    const std::string full = model_[ids[random() % ids.size()]].name;
    queries.push_back(full);
    // Steps back from a UTF-8 continuation byte so the cut does not split a character. "jöan" has
    // 5 bytes and half is 2, the second byte of "ö", so the cut moves to 1 and the query is "j".
    size_t half = full.size() / 2;
    while (half > 0 && (static_cast<unsigned char>(full[half]) & 0xC0) == 0x80) --half;  // whole characters
    queries.push_back(full.substr(0, half));
    const std::vector<std::string> words = Words(full);
    // Two terms in the reverse order of the name: "tato mari" gives "ma t", which must still find
    // it, though not as a prefix of the name.
    if (words.size() >= 2) queries.push_back(words[1].substr(0, 2) + " " + words[0].substr(0, 1));
  }
  // The same name is asked for with and without the signed-in user, with a mix that has no people
  // in it, and with all kinds the fixture uses, where entries of different kinds compete in one
  // ranking.
  const int kQueryKinds[] = {kUser, kUser | kIncludeSelf, kFolder | kWorkgroup | kAddressBookContact,
                             kUser | kFolder | kAddressBookContact | kWorkgroup | kInvited | kCompanyMember | 0x100 |
                                 proto::autocomplete::ELEMENT_CONFIG | kIncludeSelf};
  int compared = 0;
  for (const std::string& query : queries) {
    for (int kinds : kQueryKinds) {
      // Limits of 1 and 5 cut through groups of equal scores, where a wrong tie-break changes
      // which entries survive and not just their order.
      for (int num_results : {-1, 1, 5}) {
        const std::vector<std::string> expected = Expected(query, kinds, num_results);
        EXPECT_EQ(Found(query, kinds, num_results), expected) << "query \"" << query << "\" kinds " << kinds;
        compared += static_cast<int>(expected.size());
      }
    }
  }
  // The fixture is rich enough to mean something.
  EXPECT_GT(compared, 5000);
}

}  // namespace
}  // namespace syncer
