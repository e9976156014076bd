#include <string>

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
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-"), std::string::npos) << id;
    longest = std::max(longest, id.size());
  }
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
  EXPECT_EQ(peer.entry("south_georgia_and_the_south_sandwich_islands_flag")->token_count, 8);
}

}  // namespace
}  // namespace syncer
