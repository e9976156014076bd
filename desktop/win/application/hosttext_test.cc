/*
 * Runs a table of byte strings through both forms of the conversion and compares each result with
 * the text expected. Well-formed entries must come back byte for byte; the others show where one
 * ill-formed part ends and the next begins.
 */
#include "desktop/win/application/hosttext.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace syncer {
namespace {

// A std::string rather than a character array, so that R + R joins texts.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// One replacement for each maximal part of an ill-formed sequence; what is
// well formed around it stays.
TEST(HostTextTest, IllFormedSequencesBecomeReplacementCharacters) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"empty", "", ""},
      {"ASCII with a NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"the edges of the ranges",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"a lone continuation byte", "a\x80z", "a" + R + "z"},
      {"continuation bytes in a row", "\x80\xBF", R + R},
      {"overlong two bytes (C0, C1)", "\xC0\xAF\xC1\xBF", R + R + R + R},
      {"overlong three bytes", "\xE0\x80\xAF", R + R + R},
      {"overlong four bytes", "\xF0\x80\x80\xAF", R + R + R + R},
      {"an overlong NUL", "\xC0\x80", R + R},
      {"a high surrogate", "\xED\xA0\x80", R + R + R},
      {"a low surrogate", "\xED\xBF\xBF", R + R + R},
      {"a surrogate pair, encoded apart", "\xED\xA0\xBD\xED\xB8\x80", R + R + R + R + R + R},
      {"past U+10FFFF after F4", "\xF4\x90\x80\x80", R + R + R + R},
      {"bytes over F4", "\xF5\x80\x80\x80\xF8\xFC\xFE\xFF", R + R + R + R + R + R + R + R},
      {"two bytes cut at the end", "ab\xC3", "ab" + R},
      {"three bytes cut after two", "\xE2\x82", R},
      {"four bytes cut after three", "\xF0\x9F\x98", R},
      {"a cut sequence before ASCII", "\xE2\x82z", R + "z"},
      {"a cut sequence before another lead", "\xF0\x9F\xC3\xA9", R + "\xC3\xA9"},
      {"a cut sequence before a continuation of no lead", "\xE2\x82\xE2\x82\xAC", R + "\xE2\x82\xAC"},
      {"a four-byte form with too many continuations", "\xF0\x9F\x98\x80\x80", "\xF0\x9F\x98\x80" + R},
  };
  // The count of R follows from which bytes may extend a lead. After E2, 82 fits and z does not,
  // so E2 82 is one part: one R, then z. After E0 only A0 to BF fits, so in E0 80 AF each byte is
  // a part of its own: three.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FromUtf8(c.bytes), c.text);
    EXPECT_EQ(FromUtf8Optional(std::optional<std::string>(c.bytes)), c.text);
  }
  // An empty text is not an absent one: the table's first entry must come back as a present, empty
  // string.
  EXPECT_EQ(FromUtf8Optional(std::optional<std::string>()), std::nullopt);
}

}  // namespace
}  // namespace syncer
