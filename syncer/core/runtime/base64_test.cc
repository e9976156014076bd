/*
 * Checks the encoder against fixed pairs, the decoder against malformed texts and tight buffers,
 * and the two together on random bytes. Encode and Decode wrap the buffer calls so that a case is
 * just a pair of strings, with a refusal shown as "<error>".
 */
#include "syncer/core/runtime/base64.h"

#include <string>

#include <gtest/gtest.h>

#include "syncer/core/runtime/random.h"

namespace {

// Works on a copy because this overload replaces its argument in place.
std::string Encode(const std::string& bytes) {
  std::string text = bytes;
  modp_b64_encode(&text);
  return text;
}

// The decoded bytes, or "<error>".
std::string Decode(const std::string& text, size_t capacity) {
  std::string out(capacity, '\0');
  const size_t n = Base64Decode(out.data(), out.size(), text.data(), text.size());
  if (n == kBase64DecodeError) return "<error>";
  return out.substr(0, n);
}
// The text's own length is always enough room, as four characters decode to at most three bytes.
std::string Decode(const std::string& text) { return Decode(text, text.size()); }

TEST(Base64Test, EncodesWithPadding) {
  struct {
    std::string bytes, text;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {"abc", "YWJj"},
               {std::string("\0\xff\xfe", 3), "AP/+"}};
  // The last case is built with an explicit length to keep its leading NUL, and its bits 000000
  // 001111 111111 111110 reach both '/' and '+'.
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.bytes), c.text);
    EXPECT_EQ(Decode(c.text), c.bytes) << c.text;
    // The longest encoding in the table is 8 characters, so 16 leaves room for the NUL checked
    // below.
    char buffer[16];
    ASSERT_EQ(modp_b64_encode(buffer, c.bytes.data(), c.bytes.size()), c.text.size());
    EXPECT_EQ(buffer[c.text.size()], '\0');
  }
}

TEST(Base64Test, DecodingRules) {
  struct {
    std::string text, bytes;
  } cases[] = {
      // Too short, or not a multiple of 4.
      {"Zg", "<error>"},
      {"Zm8", "<error>"},
      {"Zm9vYg", "<error>"},
      {"Zm9vYg=", "<error>"},
      // At most two '=' are dropped, and only at the end.
      {"Z=g=", "<error>"},
      {"Zg=A", "<error>"},
      {"====", "<error>"},
      {"A===", "<error>"},
      // Characters outside the alphabet.
      {"Zm9v\nYmF", "<error>"},
      {"Zm9 ", "<error>"},
      {"Zm9-", "<error>"},
      {std::string("Zm\0v", 4), "<error>"},
      {"Zm9\xff", "<error>"},
      // The unused low bits of the last character are ignored.
      {"Zh==", "f"},
      {"Zm9=", "fo"},
      {"Zm9vYmFy", "foobar"},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.text), c.bytes) << c.text;
  EXPECT_EQ(kBase64DecodeError, static_cast<size_t>(-1));
}

TEST(Base64Test, DecodingNeverWritesPastTheCallersBuffer) {
  // A result that does not fit is refused whole, not cut short: three bytes into two is an error.
  EXPECT_EQ(Decode("Zm9v", 0), "<error>");
  EXPECT_EQ(Decode("Zm9v", 2), "<error>");
  EXPECT_EQ(Decode("Zm9v", 3), "foo");
  EXPECT_EQ(Decode("Zm8=", 1), "<error>");
  EXPECT_EQ(Decode("Zm8=", 2), "fo");
  // A null buffer works here because empty text returns before dest is used; in the next call the
  // capacity check fails before a write.
  EXPECT_EQ(Base64Decode(nullptr, 0, "", 0), 0u);
  EXPECT_EQ(Base64Decode(nullptr, 0, "Zg==", 4), kBase64DecodeError);
}

TEST(Base64Test, RoundTripsEveryLength) {
  // The lengths run through all three remainders modulo 3, so full groups and both padded endings
  // are covered.
  for (size_t len = 0; len < 200; ++len) {
    const std::string bytes = syncer::GenerateRandomString(len);
    const std::string text = Encode(bytes);
    ASSERT_EQ(text.size(), modp_b64_encode_len(len));
    ASSERT_EQ(Decode(text), bytes);
  }
}

}  // namespace
