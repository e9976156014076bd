/*
 * Checks the shape and range of the random values, then the two properties of the shared engine: a
 * seed repeats what follows it, and threads can draw at once. Range checks rest on many draws,
 * with limits that chance will practically never cross. The seeded test leaves its last seed in
 * force for draws made later in the process.
 */
#include "syncer/core/runtime/random.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "syncer/core/runtime/id.h"

namespace syncer {
namespace {

TEST(RandomTest, ShortCodes) {
  struct {
    uint32_t value;
    // 32 sets bit 5, the lowest bit of the middle character. 32768 sets bit 15, which is dropped,
    // and 0xFFFFFFFF keeps its low 15 bits.
    const char* code;
  } cases[] = {{0, "AAA"}, {1, "AAB"}, {32, "ABA"}, {32767, "fff"}, {32768, "AAA"}, {0xFFFFFFFF, "fff"}};
  for (const auto& c : cases) EXPECT_EQ(Base64UrlEncode15Bits(c.value), c.code) << c.value;
}

TEST(RandomTest, FifteenBitDrawsStayBelow32768) {
  // Drawing from 0..32768 would reach 32768 in this many draws all but surely.
  uint32_t highest = 0;
  for (int i = 0; i < 300000; ++i) highest = std::max(highest, GenerateRandom15Bits());
  EXPECT_LE(highest, 32767u);
  EXPECT_GT(highest, 32000u);
}

TEST(RandomTest, BoundedDrawsStayInRange) {
  for (int i = 0; i < 1000; ++i) EXPECT_LE(GenerateRandomUint32(3), 3u);
  // With an inclusive bound of 0, the one possible value is 0.
  EXPECT_EQ(GenerateRandomUint32(0), 0u);
}

TEST(RandomTest, HexIsAlwaysThirtyTwoLowercaseDigits) {
  // Unpadded words would give shorter strings about once in 16 words.
  for (int i = 0; i < 2000; ++i) {
    const std::string hex = GenerateRandomHex();
    ASSERT_EQ(hex.size(), 32u);
    ASSERT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  }
}

TEST(RandomTest, RandomStrings) {
  EXPECT_EQ(GenerateRandomString(0), "");
  const std::string text = GenerateRandomString(500);
  ASSERT_EQ(text.size(), 500u);
  EXPECT_EQ(text.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
            std::string::npos);
}

TEST(RandomTest, WordsAreReplaced) {
  std::vector<uint32_t> words(64, 0);
  GenerateRandomWords(&words);
  int zeros = 0;
  for (uint32_t w : words) zeros += w == 0;
  // A full-range draw is 0 once in 2^32, so one zero among 64 words is tolerated, but untouched
  // elements would fail.
  EXPECT_LT(zeros, 2);
}

TEST(RandomTest, ASeedRepeatsTheDrawsAfterIt) {
  // A seeded replay must give the same temporary ids, whatever was drawn
  // before the seed.
  SeedRandomForTesting(7);
  const std::string first_id = ID::NewTempId(proto::id::THREAD);
  const std::string first_hex = GenerateRandomHex();
  const uint32_t first_word = GenerateRandomUint32();
  // Moves the engine 40 words on, so the repeats below come from the seed, not from where the
  // engine stood.
  for (int i = 0; i < 10; ++i) GenerateRandomHex();
  SeedRandomForTesting(7);
  // The calls must follow the order used above, because they all consume one sequence.
  EXPECT_EQ(ID::NewTempId(proto::id::THREAD), first_id);
  EXPECT_EQ(GenerateRandomHex(), first_hex);
  EXPECT_EQ(GenerateRandomUint32(), first_word);
  SeedRandomForTesting(8);
  EXPECT_NE(ID::NewTempId(proto::id::THREAD), first_id);
}

// Run under ThreadSanitizer: the shared twister is advanced from many threads.
TEST(RandomTest, ConcurrentDrawsShareOneEngineSafely) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so the outer vector never reallocates, and each thread appends
  // to its own list.
  std::vector<std::vector<std::string>> ids(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < 500; ++i) {
        ids[t].push_back(ID::NewTempId(proto::id::MESSAGE));
        GenerateRandom15Bits();
        GenerateRandomString(4);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (const auto& list : ids) distinct.insert(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), 8u * 500u);
}

}  // namespace
}  // namespace syncer
