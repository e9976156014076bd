/*
 * Runs ParseInt64 over a table of accepted and refused texts.
 */
#include "syncer/core/runtime/decimal.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace syncer {
namespace {

TEST(ParseInt64Test, AcceptsOnlyTheWholeTextAsASignedDecimal) {
  // The literal in the last row is split because "\03" would be read as a single octal escape; the
  // length 4 keeps the NUL inside the text.
  const struct {
    std::string text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"0", true, 0},
      {"1700000000000000", true, 1700000000000000},
      {"-42", true, -42},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"007", true, 7},
      {"", false, 0},
      {"-", false, 0},
      {"+5", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"12abc", false, 0},
      {"1.5", false, 0},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {std::string("12\0"
                   "3",
                   4),
       false, 0},
  };
  for (const auto& c : cases) {
    // No row expects -7, so a failed call that stores anything, even 0, is noticed.
    int64_t value = -7;
    EXPECT_EQ(ParseInt64(c.text, &value), c.ok) << "'" << c.text << "'";
    EXPECT_EQ(value, c.ok ? c.value : -7) << "'" << c.text << "' must leave the value alone when it fails";
  }
}

}  // namespace
}  // namespace syncer
