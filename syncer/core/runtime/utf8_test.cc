/*
 * Runs one table of byte strings through the validity check, the escaping and the replacing, so
 * that the three agree on what counts as well-formed. IsValidUtf8 walks the text in a loop of its
 * own, apart from the one the other two share, which is why each row tests them all.
 */
#include "syncer/core/runtime/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace syncer {
namespace {

TEST(Utf8Test, OnlyWellFormedTextPassesAndTheRestIsEscapedOrReplaced) {
  // U+FFFD in its own three-byte UTF-8 form.
  const std::string kFffd = "\xEF\xBF\xBD";
  struct Case {
    std::string name;
    std::string text;
    bool valid;
    std::string escaped;
    std::string replaced;
  };
  // Escaping writes one "\x" group per faulty byte, replacing writes one U+FFFD per fault. E2 82
  // at the end is a good start cut short, so two bytes make one fault. In ED A0 80 the second byte
  // is already outside ED's range, so ED fails alone and the two bytes after it are faults of
  // their own. The long ASCII row makes the scan enter and leave its eight-byte steps around a
  // fault. Literals are split after some hex escapes because a following letter such as 'b' would
  // be read as another digit.
  const Case cases[] = {
      {"empty", "", true, "", ""},
      {"ascii with a backslash and controls", "a\\b\t\x01\x7f", true, "a\\b\t\x01\x7f", "a\\b\t\x01\x7f"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"the edges of the range", "\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", true,
       "\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", "\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
      {"a lone FF",
       "a\xFF"
       "b",
       false, "a\\xffb", "a" + kFffd + "b"},
      {"a lone continuation byte", "\x80", false, "\\x80", kFffd},
      {"two continuation bytes are two faults", "\x80\xBF", false, "\\x80\\xbf", kFffd + kFffd},
      {"an overlong two-byte form", "\xC0\xAF", false, "\\xc0\\xaf", kFffd + kFffd},
      {"an overlong three-byte form", "\xE0\x80\xAF", false, "\\xe0\\x80\\xaf", kFffd + kFffd + kFffd},
      {"an overlong four-byte form", "\xF0\x8F\xBF\xBF", false, "\\xf0\\x8f\\xbf\\xbf", kFffd + kFffd + kFffd + kFffd},
      {"a surrogate", "\xED\xA0\x80", false, "\\xed\\xa0\\x80", kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, "\\xf4\\x90\\x80\\x80", kFffd + kFffd + kFffd + kFffd},
      {"a byte over F4", "\xF5\x80\x80\x80", false, "\\xf5\\x80\\x80\\x80", kFffd + kFffd + kFffd + kFffd},
      {"a five-byte form", "\xF8\x88\x80\x80\x80", false, "\\xf8\\x88\\x80\\x80\\x80",
       kFffd + kFffd + kFffd + kFffd + kFffd},
      {"a six-byte form", "\xFC\x84\x80\x80\x80\x80", false, "\\xfc\\x84\\x80\\x80\\x80\\x80",
       kFffd + kFffd + kFffd + kFffd + kFffd + kFffd},
      {"a sequence cut by the end", "ok\xE2\x82", false, "ok\\xe2\\x82", "ok" + kFffd},
      {"a sequence cut by a letter",
       "\xE2\x82"
       "A",
       false, "\\xe2\\x82A", kFffd + "A"},
      {"a lead byte before a quote", "\xC3\"", false, "\\xc3\"", kFffd + "\""},
      {"a sequence cut by another lead", "\xF0\x9F\xC3\xA9", false, "\\xf0\\x9f\xC3\xA9", kFffd + "\xC3\xA9"},
      {"a continuation byte after a whole sequence", "\xF0\x9F\x98\x80\x80", false, "\xF0\x9F\x98\x80\\x80",
       "\xF0\x9F\x98\x80" + kFffd},
      {"faults among long ascii runs", std::string(20, 'x') + "\xFF" + std::string(9, 'y'), false,
       std::string(20, 'x') + "\\xff" + std::string(9, 'y'), std::string(20, 'x') + kFffd + std::string(9, 'y')},
      {"a nul byte is text", std::string("a\0b", 3), true, std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since the raw bytes would be hard to recognise.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidUtf8(c.text), c.valid);
    EXPECT_EQ(EscapeInvalidUtf8(c.text), c.escaped);
    EXPECT_EQ(ReplaceInvalidUtf8(c.text), c.replaced);
    // What comes out is always well-formed.
    EXPECT_TRUE(IsValidUtf8(EscapeInvalidUtf8(c.text)));
    EXPECT_TRUE(IsValidUtf8(ReplaceInvalidUtf8(c.text)));
  }
}

}  // namespace
}  // namespace syncer
