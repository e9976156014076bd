#include "desktop/win/application/hosttext.h"

#include <cstddef>

namespace syncer {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The number of continuation bytes a lead byte takes, and the range its first
// one must fall in (which refuses overlong forms, surrogates and values past
// U+10FFFF); -1 for a byte that begins no sequence.
struct Lead {
  int continuations;
  unsigned char low;
  unsigned char high;
};

Lead LeadOf(unsigned char byte) {
  if (byte >= 0xC2 && byte <= 0xDF) return {1, 0x80, 0xBF};
  if (byte == 0xE0) return {2, 0xA0, 0xBF};
  if (byte == 0xED) return {2, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return {2, 0x80, 0xBF};
  if (byte == 0xF0) return {3, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {3, 0x80, 0xBF};
  if (byte == 0xF4) return {3, 0x80, 0x8F};
  return {-1, 0, 0};
}

}  // namespace

std::string FromUtf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char byte = static_cast<unsigned char>(bytes[i]);
    if (byte < 0x80) {
      text += static_cast<char>(byte);
      ++i;
      continue;
    }
    const Lead lead = LeadOf(byte);
    if (lead.continuations < 0) {
      text += kReplacement;
      ++i;
      continue;
    }
    // The sequence as far as it is well formed: a part cut short is one
    // replacement, and the byte that cut it starts afresh.
    size_t end = i + 1;
    unsigned char low = lead.low;
    unsigned char high = lead.high;
    int taken = 0;
    while (taken < lead.continuations && end < bytes.size()) {
      const unsigned char next = static_cast<unsigned char>(bytes[end]);
      if (next < low || next > high) break;
      ++taken;
      ++end;
      low = 0x80;
      high = 0xBF;
    }
    if (taken == lead.continuations) {
      text.append(bytes.substr(i, end - i));
    } else {
      text += kReplacement;
    }
    i = end;
  }
  return text;
}

std::optional<std::string> FromUtf8Optional(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  return FromUtf8(*bytes);
}

}  // namespace syncer
