/*
 * Converts between bytes and Base64 with lookup tables built at compile time. Encoding splits
 * three bytes into two 12-bit halves and copies a ready character pair for each; decoding ORs four
 * pre-shifted lookups into 24 bits and tests a single flag for bad characters. Both finish a short
 * last group separately, using the plain tables.
 */
#include "syncer/core/runtime/base64.h"

#include <array>
#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  // Bytes outside the alphabet keep kInvalid, '=' included, so padding in a wrong place fails like
  // any other bad character.
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return table;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

// Every pair of output characters for a 12-bit value: halves the lookups of
// the main encoding loop.
constexpr std::array<char, 2 * 4096> MakePairTable() {
  std::array<char, 2 * 4096> table{};
  for (int i = 0; i < 4096; ++i) {
    // For "fo" plus the upper half of another 'o', no lookup per character is needed: the first 12
    // bits of "foo" are 0x666 = 1638, where 1638 >> 6 = 25 is 'Z' and 1638 & 63 = 38 is 'm'.
    table[2 * i] = kAlphabet[i >> 6];
    table[2 * i + 1] = kAlphabet[i & 63];
  }
  return table;
}
constexpr std::array<char, 2 * 4096> kPairs = MakePairTable();

// The decode table pre-shifted into each of the four positions of a group, so
// that a group is four lookups and three ORs; an invalid character sets bits
// above the 24 that a group fills.
constexpr uint32_t kBad = 0x01000000;
constexpr std::array<uint32_t, 256> MakeShiftedTable(int shift) {
  std::array<uint32_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = kDecode[c] == kInvalid ? kBad : static_cast<uint32_t>(kDecode[c]) << shift;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kDecode0 = MakeShiftedTable(18);
constexpr std::array<uint32_t, 256> kDecode1 = MakeShiftedTable(12);
constexpr std::array<uint32_t, 256> kDecode2 = MakeShiftedTable(6);
constexpr std::array<uint32_t, 256> kDecode3 = MakeShiftedTable(0);

}  // namespace

size_t modp_b64_encode(char* dest, const char* src, size_t len) {
  const auto* in = reinterpret_cast<const uint8_t*>(src);
  char* out = dest;
  size_t i = 0;
  // Written as i + 3 <= len because len - 3 would wrap around for inputs shorter than three bytes.
  for (; i + 3 <= len; i += 3) {
    const uint32_t group = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    const char* high = &kPairs[2 * (group >> 12)];
    const char* low = &kPairs[2 * (group & 0xFFF)];
    out[0] = high[0];
    out[1] = high[1];
    out[2] = low[0];
    out[3] = low[1];
    out += 4;
  }
  if (len - i == 1) {
    // One byte fills the first character and two bits of the second, the rest being zero: 'f'
    // (0x66) gives 25 and 32, "Zg==".
    const uint32_t group = in[i] << 16;
    out[0] = kAlphabet[group >> 18];
    out[1] = kAlphabet[(group >> 12) & 63];
    out[2] = '=';
    out[3] = '=';
    out += 4;
  } else if (len - i == 2) {
    const uint32_t group = (in[i] << 16) | (in[i + 1] << 8);
    out[0] = kAlphabet[group >> 18];
    out[1] = kAlphabet[(group >> 12) & 63];
    out[2] = kAlphabet[(group >> 6) & 63];
    out[3] = '=';
    out += 4;
  }
  *out = '\0';
  return static_cast<size_t>(out - dest);
}

void modp_b64_encode(std::string* text) {
  // Needs a second buffer because the output is longer than the input; the extra character holds
  // the NUL, which resize then drops.
  std::string encoded(modp_b64_encode_len(text->size()) + 1, '\0');
  encoded.resize(modp_b64_encode(encoded.data(), text->data(), text->size()));
  text->swap(encoded);
}

size_t Base64Decode(char* dest, size_t dest_capacity, const char* src, size_t len) {
  if (len == 0) return 0;
  if (len < 4 || len % 4 != 0) return kBase64DecodeError;
  // Drops at most two; a third '=' stays in the text and fails the table lookup.
  if (src[len - 1] == '=') {
    --len;
    if (src[len - 1] == '=') --len;
  }
  const size_t full = len / 4;
  const size_t rest = len % 4;  // 0, 2 or 3 once the padding is gone
  // "Zg==" has len 2 by now, so full = 0, rest = 2 and one byte results; "Zm8=" has rest = 3 and
  // gives two.
  const size_t out_len = full * 3 + (rest == 0 ? 0 : rest - 1);
  if (out_len > dest_capacity) return kBase64DecodeError;

  const auto* in = reinterpret_cast<const uint8_t*>(src);
  auto* out = reinterpret_cast<uint8_t*>(dest);
  for (size_t g = 0; g < full; ++g, in += 4, out += 3) {
    const uint32_t group = kDecode0[in[0]] | kDecode1[in[1]] | kDecode2[in[2]] | kDecode3[in[3]];
    // Checked group by group, so earlier groups are already in dest when a later one fails.
    if (group & kBad) return kBase64DecodeError;
    out[0] = static_cast<uint8_t>(group >> 16);
    out[1] = static_cast<uint8_t>(group >> 8);
    out[2] = static_cast<uint8_t>(group);
  }
  if (rest >= 2) {
    const uint32_t a = kDecode[in[0]], b = kDecode[in[1]];
    const uint32_t c = rest == 3 ? kDecode[in[2]] : 0;
    // Valid digits use only the low six bits and kInvalid is 0xFF, so one comparison of the OR
    // covers all of them.
    if ((a | b | c) > 63) return kBase64DecodeError;
    const uint32_t group = (a << 18) | (b << 12) | (c << 6);
    out[0] = static_cast<uint8_t>(group >> 16);
    if (rest == 3) out[1] = static_cast<uint8_t>(group >> 8);
  }
  return out_len;
}
