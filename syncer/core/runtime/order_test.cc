/*
 * Pins the key functions by exact results, then feeds Generate its own output at random places and
 * lets IsBetween judge what comes back. Fixed rows cover ordinary placements and the "aaa"
 * fallback, with the log captured where neighbours have an odd shape.
 */
#include "syncer/core/runtime/order.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "syncer/core/runtime/random.h"
#include "testing/log_capture.h"

namespace syncer {
namespace {

TEST(OrderTest, WorkedResults) {
  struct Case {
    std::string before, after, result;
  };
  // Bytes decide the order, so 'Z' comes directly before 'a' among the letters: no single letter
  // fits between them, and the key grows to "Zaaaa". The last two rows have reversed and equal
  // neighbours.
  const Case cases[] = {
      {"", "", "aaa"},     {"aaa", "", "aab"},   {"abz", "", "acB"},         {"zz", "", "zzaaaa"},
      {"", "aaa", "aaZ"},  {"", "B", "Aaaaaaa"}, {"aaa", "aac", "aab"},      {"aaa", "aab", "aaaaaaa"},
      {"a", "b", "aaaaa"}, {"Z", "a", "Zaaaa"},  {"ab", "abB", "abAaaaaaa"}, {"x", "xB", "xAaaaaaa"},
      {"b", "a", "aaa"},   {"a", "a", "aaa"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Order::Generate(c.before, c.after), c.result) << "'" << c.before << "' '" << c.after << "'";
  }
}

// Keys made here, used again as neighbours, always leave room.
TEST(OrderTest, GeneratedKeysStayBetweenTheirNeighbours) {
  std::vector<std::string> keys = {Order::Generate("", "")};
  for (int i = 0; i < 2000; ++i) {
    // The bound is inclusive: 0 means before the first key and keys.size() after the last, and
    // either leaves one neighbour empty.
    const size_t at = GenerateRandomUint32(static_cast<uint32_t>(keys.size()));
    const std::string before = at == 0 ? "" : keys[at - 1];
    const std::string after = at == keys.size() ? "" : keys[at];
    const std::string key = Order::Generate(before, after);
    ASSERT_TRUE(Order::IsBetween(key, before, after)) << "'" << before << "' '" << key << "' '" << after << "'";
    ASSERT_NE(key.back(), 'A') << key;
    // Inserting at the drawn position keeps the vector sorted, so adjacent elements are true
    // neighbours next round.
    keys.insert(keys.begin() + at, key);
  }
}

// Neighbours this code cannot have made come from the server: they get the
// fallback and a log line, never a stop.
TEST(OrderTest, NeighboursOfAnotherShapeGetTheFallback) {
  syncer::testing::LogCapture log;
  EXPECT_EQ(Order::Generate("a", "aA"), "aaa");
  EXPECT_TRUE(log.Contains("Ordering key aA does not end in B"));
  EXPECT_EQ(Order::Generate("", "A"), "aaa");
  EXPECT_EQ(Order::Generate("zz", "zzA"), "aaa");
}

TEST(OrderTest, Invert) {
  EXPECT_EQ(Order::Invert("abc"), "ZYX~");
  EXPECT_EQ(Order::Invert("AZaz"), "zaZA~");
  EXPECT_EQ(Order::Invert("a1"), "Za~");
  EXPECT_EQ(Order::Invert(""), "~");
  // Inverted keys sort in reverse, also for a key and a longer one that
  // begins with it.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"a", "b"}, {"A", "z"}, {"Z", "a"}, {"ab", "abc"}, {"x", "xB"}, {"aaa", "aab"}, {"", "A"}};
  for (const auto& [x, y] : pairs) {
    ASSERT_LT(x, y);
    // The closing '~' sorts after the letters, so "ab" gives "ZY~", greater than the "ZYX~" of
    // "abc".
    EXPECT_GT(Order::Invert(x), Order::Invert(y)) << x << " " << y;
  }
}

TEST(OrderTest, Steps) {
  EXPECT_EQ(Order::NextLetter('Z'), 'a');
  EXPECT_EQ(Order::NextLetter('a'), 'b');
  EXPECT_EQ(Order::PreviousLetter('a'), 'Z');
  EXPECT_EQ(Order::PreviousLetter('b'), 'a');
  EXPECT_EQ(Order::Increment("aaa"), "aab");
  EXPECT_EQ(Order::Increment("aZ"), "aa");
  // Both trailing 'z' wrap to 'B', not 'A', and carry into the first letter.
  EXPECT_EQ(Order::Increment("azz"), "bBB");
  EXPECT_EQ(Order::Increment("zzz"), "");
  EXPECT_EQ(Order::Decrement("aab"), "aaa");
  EXPECT_EQ(Order::Decrement("aa"), "aZ");
  // A final 'B' cannot step down to 'A', so it becomes 'z' and borrows from the 'a' before it.
  EXPECT_EQ(Order::Decrement("aB"), "Zz");
  EXPECT_EQ(Order::Decrement("BA"), "");
  EXPECT_EQ(Order::Decrement(""), "");
  EXPECT_TRUE(Order::IsBetween("b", "a", "c"));
  EXPECT_FALSE(Order::IsBetween("aA", "a", ""));
  EXPECT_FALSE(Order::IsBetween("", "", ""));
  EXPECT_TRUE(Order::IsBetween("x", "", ""));
  EXPECT_FALSE(Order::IsBetween("c", "a", "c"));
  EXPECT_TRUE(Order::IsAtOrAfter("b", "b"));
  EXPECT_FALSE(Order::IsAtOrAfter("a", "b"));
}

}  // namespace
}  // namespace syncer
