/*
 * Checks both lookup tables as built, from the broadest view to the narrowest rule. Totals over
 * the whole code space catch any gain or loss of mappings, single pairs show which rule applies to
 * which kind of character, and ranges confirm whole groups left alone. The last test guards the
 * separators against the base table. Each function is given the original code point; the two are
 * never chained here.
 */
#include "syncer/core/autocomplete/unicode_tables.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace syncer {
namespace {

// One past the last Unicode code point, so the full scans also cover surrogates and unassigned
// values.
constexpr uint32_t kEnd = 0x110000;

TEST(UnicodeTablesTest, ChangeExactlyTheCodePointsOfUnicode8) {
  int lowered = 0, based = 0;
  uint32_t highest_lowered = 0, highest_based = 0;
  for (uint32_t c = 0; c < kEnd; ++c) {
    // The scan ascends, so the last assignment leaves the highest changed code point.
    if (LowerCodePoint(c) != c) ++lowered, highest_lowered = c;
    if (BaseCodePoint(c) != c) ++based, highest_based = c;
  }
  // Exact totals notice a single extra or missing mapping that no listed pair covers. Building the
  // tables for another Unicode version can change these four numbers.
  EXPECT_EQ(lowered, 1160);
  EXPECT_EQ(highest_lowered, 0x118BFu);
  EXPECT_EQ(based, 2060);
  EXPECT_EQ(highest_based, 0x2FA1Du);
}

TEST(UnicodeTablesTest, Mappings) {
  struct Case {
    // Both results are for the unmodified code point: 0x00C9 lowers to 0x00E9, while its base is
    // the capital 0x0045, not 0x0065.
    uint32_t code_point, lower, base;
  };
  // Some rows need more than one decomposition step: 0x1EC7 leads to 0x1EB9 and from there to
  // 0x0065, so a table that stopped after one step would fail.
  const Case cases[] = {
      {'A', 'a', 'A'},
      {'a', 'a', 'a'},
      // Titlecase letters keep their form; their decomposition still applies.
      {0x01C5, 0x01C5, 0x01C5},
      {0x01F2, 0x01F2, 0x01F2},
      {0x1F88, 0x1F88, 0x0391},
      {0x1FCC, 0x1FCC, 0x0397},
      {0x1FFC, 0x1FFC, 0x03A9},
      // Lowercase mappings outside category Lu are not applied.
      {0x2160, 0x2160, 0x2160},
      {0x216F, 0x216F, 0x216F},
      {0x24B6, 0x24B6, 0x24B6},
      {0x24CF, 0x24CF, 0x24CF},
      // Capitals encoded after 8.0.
      {0xA7AE, 0xA7AE, 0xA7AE},
      {0x1C90, 0x1C90, 0x1C90},
      {0x104B0, 0x104B0, 0x104B0},
      {0x1E900, 0x1E900, 0x1E900},
      // Capitals of 8.0 itself (Cherokee) and the highest one.
      {0x13A0, 0xAB70, 0x13A0},
      {0x118BF, 0x118DF, 0x118BF},
      // Simple mappings and singletons.
      {0x0130, 0x0069, 0x0049},
      {0x212A, 0x006B, 0x004B},
      {0x212B, 0x00E5, 0x0041},
      {0x2126, 0x03C9, 0x03A9},
      {0x1E9E, 0x00DF, 0x1E9E},
      // Full canonical decompositions, to the first code point.
      {0x00E9, 0x00E9, 0x0065},
      {0x1EC7, 0x1EC7, 0x0065},
      {0x01D5, 0x01D6, 0x0055},
      {0x00C9, 0x00E9, 0x0045},
      {0x037E, 0x037E, 0x003B},
      {0x0387, 0x0387, 0x00B7},
      {0x2000, 0x2000, 0x2002},
      {0x2001, 0x2001, 0x2003},
      {0x2329, 0x2329, 0x3008},
      {0x232A, 0x232A, 0x3009},
      {0x0340, 0x0340, 0x0300},
      {0x0341, 0x0341, 0x0301},
      {0x0343, 0x0343, 0x0313},
      {0x0344, 0x0344, 0x0308},
      {0x2260, 0x2260, 0x003D},
      {0x226E, 0x226E, 0x003C},
      {0x03D3, 0x03D3, 0x03D2},
      {0x03D4, 0x03D4, 0x03D2},
      {0xF900, 0xF900, 0x8C48},
      {0x2F800, 0x2F800, 0x4E3D},
      {0x2FA1D, 0x2FA1D, 0x2A600},
      // Compatibility decompositions, Hangul and lone marks stay.
      {0x01C6, 0x01C6, 0x01C6},
      {0xFB01, 0xFB01, 0xFB01},
      {0x00BD, 0x00BD, 0x00BD},
      {0xFF21, 0xFF41, 0xFF21},
      {0xFF41, 0xFF41, 0xFF41},
      {0xAC00, 0xAC00, 0xAC00},
      {0x0301, 0x0301, 0x0301},
      // Values beyond Unicode.
      {0x110000, 0x110000, 0x110000},
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LowerCodePoint(c.code_point), c.lower) << std::hex << c.code_point;
    EXPECT_EQ(BaseCodePoint(c.code_point), c.base) << std::hex << c.code_point;
  }
}

TEST(UnicodeTablesTest, WholeRangesKeepTheirForm) {
  struct Range {
    // Both ends are inclusive.
    uint32_t first, last;
    bool lower, base;  // which table must leave the range alone
  };
  // A false flag means that table does change the range: 0x1F88 to 0x1F8F have canonical
  // decompositions, and the fullwidth capitals from 0xFF21 have lowercase forms.
  const Range ranges[] = {
      {0x1F88, 0x1F8F, true, false},  {0x1F98, 0x1F9F, true, false},  {0x1FA8, 0x1FAF, true, false},
      {0x2160, 0x216F, true, true},   {0x24B6, 0x24CF, true, true},   {0x1C90, 0x1CBF, true, true},
      {0x104B0, 0x104D3, true, true}, {0x1E900, 0x1E921, true, true}, {0xAC00, 0xD7A3, true, true},
      {0xD800, 0xDFFF, true, true},   {0xFF21, 0xFF3A, false, true},
  };
  for (const Range& r : ranges) {
    for (uint32_t c = r.first; c <= r.last; ++c) {
      if (r.lower) EXPECT_EQ(LowerCodePoint(c), c) << std::hex << c;
      if (r.base) EXPECT_EQ(BaseCodePoint(c), c) << std::hex << c;
    }
  }
}

// The separators the normal form makes are never made or undone by the
// tables.
TEST(UnicodeTablesTest, NoCodePointBecomesASeparator) {
  for (uint32_t c = 0; c < kEnd; ++c) {
    // The separators themselves must stay put. 0xA0 does so because its decomposition to a space
    // is a compatibility one, which the base table ignores.
    if (c == ' ' || c == '-' || c == '/' || c == 0xA0) {
      EXPECT_EQ(BaseCodePoint(c), c);
      continue;
    }
    const uint32_t base = BaseCodePoint(c);
    // Near misses exist: 0x2000 becomes 0x2002, which stops there because its own step to a space
    // is a compatibility one. ASSERT ends the test at the first offender instead of reporting on
    // through the rest of the scan.
    ASSERT_TRUE(base != ' ' && base != '-' && base != '/' && base != 0xA0) << std::hex << c;
  }
}

}  // namespace
}  // namespace syncer
