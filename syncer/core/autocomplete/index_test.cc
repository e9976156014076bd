#include "syncer/core/autocomplete/index.h"

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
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
using TokenView = AutocompletePeer::TokenView;

constexpr int kUser = proto::autocomplete::USER;
constexpr int kFolder = proto::autocomplete::FOLDER;
constexpr int kContact = proto::autocomplete::ADDRESS_BOOK_CONTACT;

class IndexTest : public ::testing::Test {
 protected:
  IndexTest() : index_(proto::rollouts::RolloutState(), "me"), peer_(&index_) {}

  void Add(int kinds, const std::string& id, const std::string& name, bool hidden = false,
           const std::string& extra = "", double affinity = 0.0) {
    Lock lock(index_.mutex());
    index_.AddEntry(kinds, id, name, hidden, extra, affinity);
  }

  void TearDown() override { EXPECT_EQ(peer_.CheckInvariants(), ""); }

  Autocomplete index_;
  AutocompletePeer peer_;
};

TEST_F(IndexTest, AddEntryStoresTheNameAsTokens) {
  struct Case {
    std::string name;
    bool hidden;
    bool stored_hidden;
    std::vector<std::string> words;
    int token_count;
  };
  const Case cases[] = {
      {"Ada Lovelace", false, false, {"ada", "lovelace"}, 2},
      // One word twice is one token, counted twice.
      {"New New York", false, false, {"new", "york"}, 3},
      {"Crème-Brûlée", false, false, {"brulee", "creme"}, 2},
      // Punctuation alone gives no token, yet the entry is visible.
      {"!!!", false, false, {}, 0},
      // An empty name hides the entry, whatever the caller says.
      {"", false, true, {}, 0},
      {"Hidden Person", true, true, {}, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "id" + std::to_string(n++);
    Add(kContact, id, c.name, c.hidden, "x", 2.5);
    const auto entry = peer_.entry(id);
    ASSERT_TRUE(entry.has_value()) << c.name;
    EXPECT_EQ(entry->kinds, kContact);
    EXPECT_EQ(entry->name, c.name);
    EXPECT_EQ(entry->extra, "x");
    EXPECT_EQ(entry->affinity, 2.5);
    EXPECT_EQ(entry->hidden, c.stored_hidden) << c.name;
    EXPECT_EQ(entry->token_count, c.token_count) << c.name;
    EXPECT_EQ(peer_.WordsOf(id), c.words) << c.name;
  }
}

TEST_F(IndexTest, AnUnchangedNameKeepsItsTokensAndTheirKinds) {
  Add(kUser, "u", "Grace Hopper", false, "Grace", 1.0);
  Add(kContact, "u", "Grace Hopper", false, "G", 3.0);
  const auto entry = peer_.entry("u");
  EXPECT_EQ(entry->kinds, kContact);
  EXPECT_EQ(entry->affinity, 3.0);
  EXPECT_EQ(entry->extra, "G");
  EXPECT_THAT(peer_.TokensOf("u"), ElementsAre(TokenView{kUser, "u", "grace"}, TokenView{kUser, "u", "hopper"}));

  // A new name replaces the tokens, with the new kinds.
  Add(kContact, "u", "Grace B. Hopper");
  EXPECT_THAT(peer_.TokensOf("u"), ElementsAre(TokenView{kContact, "u", "b."}, TokenView{kContact, "u", "grace"},
                                               TokenView{kContact, "u", "hopper"}));
  EXPECT_EQ(peer_.entry("u")->token_count, 3);
}

TEST_F(IndexTest, HidingDropsTheTokensAndShowingRestoresThem) {
  Add(kFolder, "f", "Quarterly Reports");
  Add(kFolder, "f", "Quarterly Reports", true);
  EXPECT_THAT(peer_.TokensOf("f"), IsEmpty());
  EXPECT_EQ(peer_.entry("f")->token_count, 2);
  Add(kFolder, "f", "Quarterly Reports");
  EXPECT_THAT(peer_.WordsOf("f"), ElementsAre("quarterly", "reports"));
  // Tokens of other ids are untouched throughout.
  Add(kFolder, "g", "Reports");
  Add(kFolder, "f", "", false);
  EXPECT_THAT(peer_.TokensOf("f"), IsEmpty());
  EXPECT_THAT(peer_.WordsOf("g"), ElementsAre("reports"));
}

TEST_F(IndexTest, RemoveTokensForIdsDropsTokensAndKeepsEntries) {
  Add(kFolder, "temp:Oa", "Drafts");
  Add(kFolder, "temp:Ob", "Old Drafts");
  Add(kFolder, "Ofinal", "Drafts");
  index_.RemoveTokensForIds({});
  EXPECT_THAT(peer_.WordsOf("temp:Oa"), ElementsAre("drafts"));

  peer_.check_entry_words = false;
  index_.RemoveTokensForIds({{"temp:Oa", "Ofinal"}, {"temp:Ob", "Oother"}, {"temp:absent", "x"}});
  EXPECT_THAT(peer_.TokensOf("temp:Oa"), IsEmpty());
  EXPECT_THAT(peer_.TokensOf("temp:Ob"), IsEmpty());
  EXPECT_THAT(peer_.WordsOf("Ofinal"), ElementsAre("drafts"));
  EXPECT_EQ(peer_.entry("temp:Oa")->name, "Drafts");
  EXPECT_FALSE(peer_.entry("temp:Oa")->hidden);
  // The entry counts as unchanged, so the words do not come back.
  Add(kFolder, "temp:Oa", "Drafts");
  EXPECT_THAT(peer_.TokensOf("temp:Oa"), IsEmpty());
}

TEST_F(IndexTest, LookupsOfAbsentKeysLeaveTheOutputAlone) {
  std::string out = "untouched";
  std::vector<std::string> ids = {"kept"};
  double affinity = -7.0;
  EXPECT_FALSE(index_.GetIdForSecretPath("nope", &out));
  EXPECT_FALSE(index_.GetThreadIdForUrlSlug("nope", &out));
  EXPECT_FALSE(index_.GetFolderIdForUrlSlug("nope", &out));
  EXPECT_FALSE(index_.GetContactIdForUserId("nope", &out));
  EXPECT_FALSE(index_.GetContactIdForThreadId("nope", &out));
  EXPECT_FALSE(index_.GetCompanyMemberIdForUserId("nope", &out));
  EXPECT_FALSE(index_.GetDisplayName("nope", &out));
  EXPECT_FALSE(index_.GetFolderIdsForPathRoot("nope", &ids));
  EXPECT_FALSE(index_.GetAffinity("nope", &affinity));
  EXPECT_EQ(out, "untouched");
  EXPECT_THAT(ids, ElementsAre("kept"));
  EXPECT_EQ(affinity, -7.0);
  EXPECT_TRUE(index_.FilterThreadsWithTables({"a", "b"}, &ids));
  EXPECT_THAT(ids, ElementsAre("kept"));
}

TEST_F(IndexTest, AffinityAndDisplayNameOfEntries) {
  Add(kUser, "ada", "Ada Lovelace", false, "Ada", 4.0);
  Add(kUser, "bob", "Bob Stone", false, "", 0.5);
  Add(kUser, "gone", "Gone Person", true, "", 9.0);
  double affinity = 0.0;
  std::string name;
  EXPECT_TRUE(index_.GetAffinity("gone", &affinity));
  EXPECT_EQ(affinity, 9.0);
  EXPECT_TRUE(index_.GetAffinity("ada", &affinity));
  EXPECT_EQ(affinity, 4.0);
  EXPECT_TRUE(index_.GetDisplayName("ada", &name));
  EXPECT_EQ(name, "Ada");
  EXPECT_TRUE(index_.GetDisplayName("bob", &name));
  EXPECT_EQ(name, "Bob Stone");
}

// A query word that begins words of one entry stored under two kinds finds
// the entry once under each kind, however many tokens of each match.
TEST_F(IndexTest, AnEntryUnderTwoKindsIsACandidateUnderEach) {
  Add(kUser, "u", "Grace Gale Hopper");
  Add(kContact, "u", "Grace Gale Hopper");  // the name's tokens keep kUser
  CompanyMember member;
  member.set_id("m");
  member.set_user_id("u");
  member.set_email_address("gh-gw@example.com");  // two words
  index_.AddCompanyMember(member);                // its words go to "u" under kContact

  struct Case {
    std::string query;
    int results;
  };
  const Case cases[] = {
      {"g", 2},                                  // grace and gale under kUser, both e-mail words under kContact
      {"ga", 1},     {"gh", 1}, {"grace g", 1},  // the later word is filtered by the first's candidates
      {"hopper", 1},
  };
  for (const Case& c : cases) {
    proto::autocomplete::Results results;
    index_.FindMatches(c.query, &results, kUser | kContact, -1, nullptr, nullptr);
    int found = 0;
    for (const auto& group : results.results()) {
      for (const auto& e : group.entries()) {
        EXPECT_EQ(e.id(), "u") << c.query;
        ++found;
      }
    }
    EXPECT_EQ(found, c.results) << c.query;
  }
}

// A token of the token array's tests: a text and an id, ordered by both.
struct Item {
  std::string text;
  int id;
  bool dead = false;
};
struct Order {
  using is_transparent = void;
  bool operator()(const Item& a, const Item& b) const { return std::tie(a.text, a.id) < std::tie(b.text, b.id); }
  bool operator()(const Item& a, std::string_view text) const { return std::string_view(a.text) < text; }
  bool operator()(std::string_view text, const Item& b) const { return text <= std::string_view(b.text); }
  static void Prefetch(const Item&) {}
};

// The token array against an ordered set holding the same tokens: adds and
// removals in bulk and one by one, removals of tokens that are and are not
// held, and tokens that come back after their removal, so that the array is
// rebuilt, holds dead tokens and a set of recent adds, and scans across all
// three.
TEST(TokenArrayTest, ScansAndFindsAsAnOrderedSetWould) {
  autocomplete_internal::TokenArray<Item, Order> array;
  std::set<std::pair<std::string, int>> model;
  std::mt19937 random(7);
  auto word = [&] {
    std::string text;
    const int length = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < length; ++i) text += static_cast<char>('a' + random() % 4);
    return text;
  };
  auto check = [&](const std::string& step) {
    ASSERT_EQ(array.size(), model.size()) << step;
    for (const std::string prefix : {"", "a", "b", "ab", "dd", "cab", "e"}) {
      std::vector<std::pair<std::string, int>> scanned;
      array.ForEachWithPrefix(prefix, [&](const Item& item) { scanned.emplace_back(item.text, item.id); });
      std::vector<std::pair<std::string, int>> expected;
      for (const auto& [text, id] : model) {
        if (text.compare(0, std::string(prefix).size(), prefix) == 0) expected.emplace_back(text, id);
      }
      ASSERT_EQ(scanned, expected) << step << ", prefix '" << prefix << "'";
    }
  };
  // A bulk of adds, then mixed single changes, then a bulk of removals, then
  // mixed changes again.
  const struct {
    int steps;
    int add_percent;
    int check_every;
  } phases[] = {{9000, 100, 3000}, {3000, 50, 97}, {8000, 0, 1000}, {4000, 60, 211}};
  int step = 0;
  for (const auto& phase : phases) {
    for (int i = 0; i < phase.steps; ++i, ++step) {
      const std::pair<std::string, int> key(word(), static_cast<int>(random() % 3000));
      const bool held = model.count(key) != 0;
      if (static_cast<int>(random() % 100) < phase.add_percent) {
        if (held) continue;
        array.Add(Item{key.first, key.second});
        model.insert(key);
      } else {
        ASSERT_EQ(array.Remove(Item{key.first, key.second}), held) << "step " << step;
        model.erase(key);
      }
      const Item* found = array.Find(Item{key.first, key.second});
      ASSERT_EQ(found != nullptr, model.count(key) != 0) << "step " << step;
      if (found) EXPECT_EQ(std::tie(found->text, found->id), std::tie(key.first, key.second));
      if (step % phase.check_every == 0) check("step " + std::to_string(step));
    }
    check("end of a phase at step " + std::to_string(step));
  }
}

// Adds in bulk, with no read between them, are sorted when the next read
// places them: whatever order they come in (in order, reversed, shuffled, a
// word's tokens in the order of their ids or against it, texts that share
// their first bytes or differ only past them, texts with zero bytes), and
// into an empty array or beside tokens it holds, a scan sees them as an
// ordered set holds them.
TEST(TokenArrayTest, SortsBulkAddsInAnyOrder) {
  using Key = std::pair<std::string, int>;
  std::mt19937 random(5);
  auto shuffled = [&](std::vector<Key> keys) {
    std::shuffle(keys.begin(), keys.end(), random);
    return keys;
  };
  // Texts of one to eleven letters of a few, so that many share a head.
  auto texts = [&](int count) {
    std::vector<Key> keys;
    for (int i = 0; i < count; ++i) {
      std::string text(1 + random() % 11, 'a');
      for (char& c : text) c = static_cast<char>('a' + random() % 3);
      keys.emplace_back(text, i);
    }
    return keys;
  };
  auto sorted = [](std::vector<Key> keys, bool reversed) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    if (reversed) std::reverse(keys.begin(), keys.end());
    return keys;
  };
  auto one_word = [](const std::string& text, int count, bool reversed) {
    std::vector<Key> keys;
    for (int i = 0; i < count; ++i) keys.emplace_back(text, reversed ? count - i : i);
    return keys;
  };
  std::vector<Key> with_zeros;
  for (int i = 0; i < 300; ++i) {
    with_zeros.emplace_back(std::string("a\0", 2), i);
    with_zeros.emplace_back(std::string("a", 1), 300 - i);
    with_zeros.emplace_back(std::string("a\0\0\0\0\0\0\0b", 9), i);
    with_zeros.emplace_back(std::string("a\0\0\0\0\0\0\0", 8), i);
  }
  std::vector<Key> shared_heads;
  for (int i = 0; i < 500; ++i) shared_heads.emplace_back("abcdefgh" + std::to_string(random() % 40), i);
  const struct {
    const char* name;
    std::vector<std::vector<Key>> bulks;  // each added whole, then read
  } cases[] = {
      {"in order", {sorted(texts(3000), false)}},
      {"reversed", {sorted(texts(3000), true)}},
      {"shuffled", {shuffled(texts(3000))}},
      {"a word by ascending ids", {one_word("plan", 2000, false)}},
      {"a word by descending ids", {one_word("plan", 2000, true)}},
      {"shared heads", {shared_heads}},
      {"zero bytes", {shuffled(with_zeros)}},
      {"beside held tokens", {shuffled(texts(2000)), one_word("b", 500, false), shuffled(texts(2000))}},
      {"a few after a bulk", {texts(1000), one_word("abc", 10, true)}},
  };
  for (const auto& c : cases) {
    autocomplete_internal::TokenArray<Item, Order> array;
    std::set<Key> model;
    int bulk_number = 0;
    for (const std::vector<Key>& bulk : c.bulks) {
      for (const Key& key : bulk) {
        // Ids of later bulks are their own, so that no key comes twice.
        const Key unique(key.first, key.second + 100000 * bulk_number);
        if (!model.insert(unique).second) continue;
        array.Add(Item{unique.first, unique.second});
      }
      ++bulk_number;
      ASSERT_EQ(array.size(), model.size()) << c.name;
      std::vector<Key> scanned;
      array.ForEach([&](const Item& item) { scanned.emplace_back(item.text, item.id); });
      ASSERT_EQ(scanned, std::vector<Key>(model.begin(), model.end())) << c.name << ", bulk " << bulk_number;
      for (const std::string& prefix :
           {std::string("a"), std::string("ab"), std::string("abcdefgh1"), std::string("a\0", 2)}) {
        std::vector<Key> with_prefix, expected;
        array.ForEachWithPrefix(prefix, [&](const Item& item) { with_prefix.emplace_back(item.text, item.id); });
        for (const Key& key : model) {
          if (key.first.compare(0, prefix.size(), prefix) == 0) expected.push_back(key);
        }
        ASSERT_EQ(with_prefix, expected) << c.name << ", prefix of " << prefix.size() << " bytes";
      }
    }
  }
}

// Erasing from the open-addressing map shifts later records of a probe run
// back and moves the last record into the erased one's place: after any mix
// of inserts, overwrites and erases, across growths, it holds what a std::map
// holds. The keys share long prefixes and few hash bits pick a home in a
// small table, so probe runs are long and wrap around the slot array.
TEST(StringMapTest, HoldsWhatAnOrderedMapWould) {
  autocomplete_internal::StringMap<int> map;
  std::map<std::string, int> model;
  std::mt19937 random(11);
  auto key = [&] { return "abcAAA" + std::to_string(random() % 700); };
  auto check = [&](const std::string& step) {
    ASSERT_EQ(map.size(), model.size()) << step;
    std::map<std::string, int> held;
    for (const auto& [k, v] : map) EXPECT_TRUE(held.emplace(k, v).second) << step << ": " << k << " twice";
    ASSERT_EQ(held, model) << step;
    for (const auto& [k, v] : model) {
      const auto it = map.find(k);
      ASSERT_NE(it, map.end()) << step << ": " << k;
      EXPECT_EQ(it->second, v) << step << ": " << k;
    }
  };
  const struct {
    int steps;
    int insert_percent;
  } phases[] = {{1500, 100}, {3000, 50}, {2000, 0}, {3000, 70}};
  int step = 0;
  for (const auto& phase : phases) {
    for (int i = 0; i < phase.steps; ++i, ++step) {
      const std::string k = key();
      if (static_cast<int>(random() % 100) < phase.insert_percent) {
        const auto [it, made] = map.try_emplace(k);
        ASSERT_EQ(made, model.count(k) == 0) << "step " << step;
        ASSERT_EQ(it->first, k);
        it->second = step;
        model[k] = step;
      } else {
        ASSERT_EQ(map.erase(k), model.erase(k) == 1) << "step " << step;
        ASSERT_EQ(map.find(k), map.end()) << "step " << step;
      }
      if (step % 250 == 0) check("step " + std::to_string(step));
    }
    check("end of a phase at step " + std::to_string(step));
  }
}

// A thread's values are searched in place while few and hashed past that: on
// both sides of the switch, and in a copy, each value is held once by
// (thread, kind, text), the first of equal ones kept, in the order they came.
TEST(UniqueListTest, HoldsEachValueOnceInTheOrderTheyCame) {
  auto value = [](int kind, const std::string& text, double weight) {
    auto v = std::make_shared<Autocomplete::Value>();
    v->thread_id = "t";
    v->kind = kind;
    v->text = text;
    v->weight = weight;
    return v;
  };
  for (const int count : {1, 2, 3, 16, 17, 40}) {
    SCOPED_TRACE(count);
    autocomplete_internal::ValueList list;
    std::vector<std::shared_ptr<Autocomplete::Value>> added;
    for (int i = 0; i < count; ++i) {
      auto v = value(i % 2 == 0 ? 1 : 4, "word " + std::to_string(i), i);
      ASSERT_TRUE(list.Add(v));
      added.push_back(v);
      // Equal by kind and text whatever the weight; another kind is not equal.
      EXPECT_FALSE(list.Add(value(v->kind, v->text, -1.0)));
      EXPECT_EQ(list.Find(value(v->kind == 1 ? 4 : 1, v->text, 0.0)), nullptr);
    }
    const autocomplete_internal::ValueList copy = list;
    for (const autocomplete_internal::ValueList* l :
         {static_cast<const autocomplete_internal::ValueList*>(&list), &copy}) {
      ASSERT_EQ(l->size(), added.size());
      EXPECT_TRUE(std::equal(l->begin(), l->end(), added.begin()));
      for (const auto& v : added) {
        const auto* found = l->Find(value(v->kind, v->text, 0.0));
        ASSERT_NE(found, nullptr) << v->text;
        EXPECT_EQ(found->get(), v.get());
      }
    }
    // Erasing goes by identity: an equal value that is not held erases nothing.
    list.Erase(value(added[0]->kind, added[0]->text, 0.0));
    EXPECT_EQ(list.size(), added.size());
    for (size_t i = 0; i < added.size(); i += 2) list.Erase(added[i]);
    std::vector<std::shared_ptr<Autocomplete::Value>> left;
    for (size_t i = 1; i < added.size(); i += 2) left.push_back(added[i]);
    ASSERT_EQ(list.size(), left.size());
    EXPECT_TRUE(std::equal(list.begin(), list.end(), left.begin()));
    for (size_t i = 0; i < added.size(); ++i) {
      EXPECT_EQ(list.Find(value(added[i]->kind, added[i]->text, 0.0)) != nullptr, i % 2 == 1) << i;
    }
    // What was erased may come back.
    EXPECT_TRUE(list.Add(value(added[0]->kind, added[0]->text, 7.0)));
  }
}

// The thread-token order compares the heads of texts and ids it holds as
// numbers, and the bytes themselves only past them: it must order as plain
// byte-wise comparisons do, also for texts and ids that share a head, end
// inside it, hold zero bytes or run past it.
TEST(ThreadTokenOrderTest, OrdersAsTheBytesDo) {
  using std::string_literals::operator""s;
  const std::vector<std::string> texts = {"",         "a",        "a\0"s,        "a\0b"s,           "ab",
                                          "abcdefg",  "abcdefgh", "abcdefgh\0"s, "abcdefghi",       "abcdefgha",
                                          "abcdefgi", "\xff",     "b",           "abcdefghabcdefgh"};
  const std::vector<std::string> ids = {"t",
                                        "t\0"s,
                                        "ta",
                                        "abcATA00012",
                                        "abcATA00013",
                                        "abcATA0001",
                                        "0123456789abcdef",
                                        "0123456789abcdeg",
                                        "0123456789abcdef\0"s,
                                        "0123456789abcdefx",
                                        "0123456789abcdefy",
                                        "0123456789abcde"};
  std::vector<std::unique_ptr<Autocomplete::ThreadEntry>> threads;
  for (const std::string& id : ids) {
    threads.push_back(std::make_unique<Autocomplete::ThreadEntry>());
    threads.back()->id = id;
  }
  const Autocomplete::Value values[2];
  std::vector<Autocomplete::ThreadToken> tokens;
  for (const std::string& text : texts) {
    for (const auto& thread : threads) {
      for (int kind : {1, 4}) {
        for (const Autocomplete::Value& value : values) tokens.emplace_back(text, thread.get(), &value, 1.0, kind);
      }
    }
  }
  tokens.emplace_back("ab", threads[0].get(), &values[0], 2.0, 4);  // heavier first
  auto expected = [](const Autocomplete::ThreadToken& a, const Autocomplete::ThreadToken& b) {
    return std::make_tuple(a.text, a.kind, -a.weight, a.thread->id, a.value) <
           std::make_tuple(b.text, b.kind, -b.weight, b.thread->id, b.value);
  };
  const autocomplete_internal::ThreadTokenOrder order;
  int differences = 0;
  for (const auto& a : tokens) {
    for (const auto& b : tokens) differences += order(a, b) != expected(a, b);
  }
  EXPECT_EQ(differences, 0);
  EXPECT_GT(tokens.size(), 600u);
}

}  // namespace
}  // namespace syncer
