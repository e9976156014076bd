/*
 * Checks the emoji entries that a new index starts with: how they are named, which words find
 * them, and that one index's changes stay out of the next. The stored entries and their invariants
 * are read through AutocompletePeer, while FindMatches and CountMatches show what a query gets.
 * The last test writes to one index under its lock, then compares a second index, made after those
 * writes, with the untouched description.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "syncer/core/autocomplete/autocomplete.h"
#include "testing/autocomplete_peer.h"

namespace syncer {
namespace {

constexpr int kEmoji = proto::autocomplete::EMOJI;

TEST(EmojiTest, EveryIndexStartsWithTheEmojiNames) {
  Autocomplete index(proto::rollouts::RolloutState(), "me");
  AutocompletePeer peer(&index);
  EXPECT_EQ(peer.CountEntries(kEmoji), 1726u);
  size_t longest = 0;
  for (const Autocomplete::Entry& e : peer.Entries()) {
    const std::string& id = e.id;
    const Autocomplete::Entry* entry = &e;
    ASSERT_EQ(entry->kinds, kEmoji);
    EXPECT_FALSE(entry->hidden) << id;
    EXPECT_EQ(entry->affinity, 0.0) << id;
    EXPECT_EQ(entry->extra, "") << id;
    std::string name = id;
    for (char& c : name) c = c == '_' ? ' ' : c;
    EXPECT_EQ(entry->name, name);
    // With no spaces or upper-case letters in an id, turning underscores into spaces is the sole
    // difference between id and name.
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-"), std::string::npos) << id;
    longest = std::max(longest, id.size());
  }
  // This is south_georgia_and_the_south_sandwich_islands_flag, 49 characters long.
  EXPECT_EQ(longest, 49u);
  EXPECT_EQ(peer.CheckInvariants(), "");
}

TEST(EmojiTest, NamesAreFoundByTheirWords) {
  Autocomplete index(proto::rollouts::RolloutState(), "me");
  AutocompletePeer peer(&index);
  struct Case {
    std::string id, name;
    std::vector<std::string> words;
  };
  // The expected words are distinct and sorted. A hyphen parts words as a space does, so
  // fleur-de-lis gives three although its name keeps the hyphens.
  const Case cases[] = {
      {"grinning", "grinning", {"grinning"}},
      {"thumbsup", "thumbsup", {"thumbsup"}},
      {"heart_eyes", "heart eyes", {"eyes", "heart"}},
      {"fleur-de-lis", "fleur-de-lis", {"de", "fleur", "lis"}},
      {"blond-haired_woman", "blond-haired woman", {"blond", "haired", "woman"}},
      {"100", "100", {"100"}},
      {"1234", "1234", {"1234"}},
      {"south_georgia_and_the_south_sandwich_islands_flag",
       "south georgia and the south sandwich islands flag",
       {"and", "flag", "georgia", "islands", "sandwich", "south", "the"}},
      {"united_nations", "united nations", {"nations", "united"}},
  };
  for (const Case& c : cases) {
    const auto entry = peer.entry(c.id);
    ASSERT_TRUE(entry.has_value()) << c.id;
    EXPECT_EQ(entry->name, c.name);
    EXPECT_EQ(peer.WordsOf(c.id), c.words) << c.id;
  }
  // The count includes repeats: "south" occurs twice, which makes 8 tokens from 7 distinct words.
  EXPECT_EQ(peer.entry("south_georgia_and_the_south_sandwich_islands_flag")->token_count, 8);
}

// Every index copies the emoji entries that one index made for the whole
// process: the copy must be what adding them makes, its tokens must point at
// its own entries, and what one index does to its copy (an adder that takes
// an emoji's id, a query's marks in the heads) must not reach another.
bool Finds(Autocomplete* index, const std::string& query, const std::string& id) {
  proto::autocomplete::Results results;
  // A result count of -1 asks for all matches, so an id cannot be missed for ranking low.
  index->FindMatches(query, &results, kEmoji, -1, nullptr, nullptr);
  for (const auto& group : results.results()) {
    for (const auto& entry : group.entries()) {
      if (entry.id() == id) return true;
    }
  }
  return false;
}

TEST(EmojiTest, EachIndexStartsWithItsOwnCopyOfWhatAddingThemMakes) {
  std::unique_ptr<Autocomplete> added = AutocompletePeer::WithEmojiAddedOneByOne();
  added->PlaceAddedWords();
  const std::vector<std::string> expected = AutocompletePeer(added.get()).Describe();
  ASSERT_GT(expected.size(), 3452u);  // 1,726 entries, their heads' count, and more tokens than entries

  Autocomplete first(proto::rollouts::RolloutState(), "me");
  EXPECT_EQ(AutocompletePeer(&first).Describe(), expected);
  EXPECT_EQ(AutocompletePeer(&first).CheckInvariants(), "");
  {
    Lock lock(first.mutex());
    // Taking over an emoji's id replaces its name and kind, so "hopper" finds the entry and its
    // former words no longer do.
    first.AddEntry(proto::autocomplete::USER, "heart_eyes", "Grace Hopper", false, "", 3.0);
    first.AddEntry(kEmoji, "grinning", "", true, "", 0.0);
  }
  EXPECT_EQ(first.CountMatches("hopper", proto::autocomplete::USER), 1);
  EXPECT_EQ(first.CountMatches("grinning", kEmoji), 0);
  EXPECT_EQ(AutocompletePeer(&first).CheckInvariants(), "");

  Autocomplete second(proto::rollouts::RolloutState(), "you");
  // This index is made after the writes above, so an entry, head or token shared with the first
  // one would show here.
  EXPECT_EQ(AutocompletePeer(&second).Describe(), expected);
  EXPECT_EQ(second.CountMatches("hopper", proto::autocomplete::USER), 0);
  EXPECT_EQ(second.CountMatches("grinning", kEmoji), 1);
  EXPECT_TRUE(Finds(&second, "heart eyes", "heart_eyes"));
  // The first index's copy is still its own.
  EXPECT_FALSE(Finds(&first, "heart eyes", "heart_eyes"));
  // A neighbour with the same two leading words is still found, so the miss above comes from the
  // replaced entry alone.
  EXPECT_TRUE(Finds(&first, "heart eyes", "heart_eyes_cat"));
  EXPECT_EQ(AutocompletePeer(&first).CheckInvariants(), "");
}

}  // namespace
}  // namespace syncer
