#include "syncer/core/autocomplete/normalize.h"

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "syncer/core/autocomplete/autocomplete.h"
#include "syncer/core/autocomplete/unicode_tables.h"
#include "testing/log_capture.h"

namespace syncer {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr char kErrorPrefix[] = "Error converting UTF-8 to UTF-32: ";

std::vector<std::string> Tokens(const std::string& text) {
  std::vector<std::string> tokens;
  Autocomplete::ForEachToken(text, [&tokens](const std::string& token) { tokens.push_back(token); });
  return tokens;
}

// The general path, one code point at a time, for code points below U+0080.
std::string NormalAsciiByRule(char c) {
  uint32_t code = static_cast<unsigned char>(c);
  if (code == '/' || code == '-') code = ' ';
  return std::string(1, static_cast<char>(BaseCodePoint(LowerCodePoint(code))));
}

TEST(NormalizeTest, NormalFormsAndTokens) {
  struct Case {
    std::string text, normal;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"Hello World", "hello world", {"hello", "world"}},
      {"Crème-Brûlée/ÉTÉ", "creme brulee ete", {"creme", "brulee", "ete"}},
      {"a/b-c", "a b c", {"a", "b", "c"}},
      {"New\u00A0York", "new york", {"new", "york"}},
      // Only precomposed letters lose their marks.
      {"e\u0301", "e\u0301", {"e\u0301"}},
      {"\u00E9", "e", {"e"}},
      {"\u212B", "a", {"a"}},
      {"\u212A", "k", {"k"}},
      {"\u0130", "i", {"i"}},
      {"\uFF21", "\uFF41", {"\uFF41"}},
      // Lower-cased once, then reduced once.
      {"\u01C5", "\u01C5", {"\u01C5"}},
      {"\u1F88", "\u0391", {"\u0391"}},
      {"\u2160\u24B6", "\u2160\u24B6", {"\u2160\u24B6"}},
      {"\uAC00", "\uAC00", {"\uAC00"}},
      {"\uFB01", "\uFB01", {"\uFB01"}},
      {"Straße", "straße", {"straße"}},
      {"\u1E9E", "ß", {"ß"}},
      // Only U+0020 separates.
      {"  a  b ", "  a  b ", {"a", "b"}},
      {"", "", {}},
      {"   ", "   ", {}},
      {"a\tb c\nd", "a\tb c\nd", {"a\tb", "c\nd"}},
      {"a\u3000b", "a\u3000b", {"a\u3000b"}},
      {"a\u2000b", "a\u2002b", {"a\u2002b"}},
      {std::string("a\0b", 3), std::string("a\0b", 3), {std::string("a\0b", 3)}},
      // Leading punctuation and ASCII symbols go; the rest stays.
      {"...hello,", "...hello,", {"hello,"}},
      {"(hi)", "(hi)", {"hi)"}},
      {"#tag @me $5 _x", "#tag @me $5 _x", {"tag", "me", "5", "x"}},
      {"+1 <a> =b ^c |d ~e `f", "+1 <a> =b ^c |d ~e `f", {"1", "a>", "b", "c", "d", "e", "f"}},
      {"!!! o'brien", "!!! o'brien", {"o'brien"}},
      // A piece that begins with no punctuation keeps its own inside.
      {"\t#x 9.5 a. \x7F!", "\t#x 9.5 a. \x7F!", {"\t#x", "9.5", "a.", "\x7F!"}},
      {"«Quoted» ¿Qué —dash («mixed", "«quoted» ¿que —dash («mixed", {"quoted»", "que", "dash", "mixed"}},
      // Symbols that are not punctuation stay.
      {"€5 ©x", "€5 ©x", {"€5", "©x"}},
      // Overlong forms are read as what they encode; surrogates pass.
      {"a\xC0\xAF"
       "b",
       "a b",
       {"a", "b"}},
      {"\xE0\x80\xAF\xF0\x80\x80\xAF\xF8\x80\x80\x80\xAF\xFC\x80\x80\x80\x80\xAF", "    ", {}},
      {"\xC1\x81\xE0\x83\xA9", "ae", {"ae"}},
      {"\xED\xA0\x80", "\xED\xA0\x80", {"\xED\xA0\x80"}},
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx", {"\xEF\xBB\xBFx"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeText(c.text), c.normal) << c.text;
    EXPECT_EQ(Tokens(c.text), c.tokens) << c.text;
  }
}

// The ASCII shortcut gives what the general path gives, also for ASCII
// inside a text that takes the general path.
TEST(NormalizeTest, AsciiShortcutEqualsTheGeneralPath) {
  for (int b = 0; b < 0x80; ++b) {
    const std::string ascii(1, static_cast<char>(b));
    EXPECT_EQ(NormalizeText(ascii), NormalAsciiByRule(static_cast<char>(b))) << b;
    EXPECT_EQ(NormalizeText(ascii + "\u00C9"), NormalAsciiByRule(static_cast<char>(b)) + "e") << b;
  }
  std::string all, expected;
  for (int b = 0; b < 0x80; ++b) {
    all += static_cast<char>(b);
    expected += NormalAsciiByRule(static_cast<char>(b));
  }
  EXPECT_EQ(NormalizeText(all), expected);
  EXPECT_EQ(NormalizeText(all + "\u00A0"), expected + " ");
  // ASCII goes eight bytes at a time: every byte at every place of such a
  // run, and runs cut short by a non-ASCII character at each place.
  for (size_t shift = 0; shift < 8; ++shift) {
    const std::string pad(shift, 'Q');
    EXPECT_EQ(NormalizeText(pad + all), std::string(shift, 'q') + expected) << shift;
    EXPECT_EQ(NormalizeText(pad + "\u00C9" + all), std::string(shift, 'q') + "e" + expected) << shift;
    EXPECT_EQ(NormalizeText(all + pad + "\u00C9-Z/"), expected + std::string(shift, 'q') + "e z ") << shift;
  }
}

TEST(NormalizeTest, MalformedTextsAreRefusedWholeWithOneLogLine) {
  struct Case {
    std::string text, logged;
  };
  const Case cases[] = {
      {"\x80", "\\x80"},
      {"ab\xC3\x28", "\\x61\\x62\\xc3\\x28"},
      {"abc\xC3", "\\x61\\x62\\x63\\xc3"},
      {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xE2\x28\xA1", "\\xe2\\x28\\xa1"},
      {"\n\x80", "\\xa\\x80"},
      {std::string("\0\xBF", 2), "\\x0\\xbf"},
      // Five- and six-byte forms beyond U+10FFFF, and a lead byte cut short.
      {"\xF8\x88\x80\x80\x80", "\\xf8\\x88\\x80\\x80\\x80"},
      {"\xFC\x80\x80\x80\x80", "\\xfc\\x80\\x80\\x80\\x80"},
  };
  for (const Case& c : cases) {
    syncer::testing::LogCapture log;
    EXPECT_EQ(NormalizeText(c.text), "");
    EXPECT_THAT(Tokens(c.text), IsEmpty());
    std::stringstream stream;
    stream << "kept";
    NormalizeUtf8(c.text, &stream);
    EXPECT_EQ(stream.str(), "kept");
    const std::vector<LogMessage> records = log.records();
    ASSERT_EQ(records.size(), 3u) << c.logged;  // one per call
    for (const LogMessage& record : records) {
      EXPECT_EQ(record.level(), LogMessage::ERROR);
      EXPECT_EQ(record.message(), kErrorPrefix + c.logged);
      EXPECT_THAT(record.file(), StartsWith("syncer/core/autocomplete/"));
      EXPECT_THAT(record.function(), HasSubstr("NormalizeUtf8"));
    }
  }
}

// A long malformed text is quoted by its first bytes only.
TEST(NormalizeTest, TheLogLineOfALongTextIsBounded) {
  syncer::testing::LogCapture log;
  const std::string text = std::string(100000, 'a') + "\xFF";
  EXPECT_EQ(NormalizeText(text), "");
  const std::vector<std::string> messages = log.messages();
  ASSERT_EQ(messages.size(), 1u);
  std::string quoted;
  for (int i = 0; i < 64; ++i) quoted += "\\x61";
  EXPECT_EQ(messages[0], kErrorPrefix + quoted + "... (100001 bytes)");
}

TEST(NormalizeTest, StreamCallsConcatenate) {
  std::stringstream stream;
  NormalizeUtf8("Ab/", &stream);
  NormalizeUtf8("", &stream);
  NormalizeUtf8("\u00C9t\u00C9", &stream);
  EXPECT_EQ(stream.str(), "ab ete");
}

TEST(NormalizeTest, TokensComeInOrderOnce) {
  std::vector<std::string> tokens;
  Autocomplete::ForEachToken("the cat, the hat", [&tokens](const std::string& t) { tokens.push_back(t); });
  EXPECT_THAT(tokens, ElementsAre("the", "cat,", "the", "hat"));
  EXPECT_THAT(Tokens(std::string(3, ' ') + "x"), ElementsAreArray({"x"}));
}

}  // namespace
}  // namespace syncer
