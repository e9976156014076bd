#include "syncer/core/autocomplete/normalize.h"

#include <cstdint>
#include <cstring>

#include <re2/re2.h>

#include "syncer/core/autocomplete/autocomplete.h"
#include "syncer/core/autocomplete/unicode_tables.h"
#include "syncer/core/runtime/log.h"

namespace syncer {
namespace {

// The log line of a malformed text quotes at most this many of its bytes: the
// text may be a whole document, and the line is kept in memory and shown.
constexpr size_t kLoggedBytes = 64;

// An ASCII byte in the normal form: '/' and '-' become spaces, capitals
// become small letters. The same as the general mapping of these code points.
constexpr char NormalAscii(char c) {
  if (c == '/' || c == '-') return ' ';
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c;
}

constexpr uint64_t kHighBits = 0x8080808080808080ULL;
constexpr uint64_t Bytes(uint8_t b) { return 0x0101010101010101ULL * b; }

// NormalAscii of each of eight ASCII bytes (none has its high bit set). Each
// sum below stays inside its byte, so a byte's high bit tells the comparison.
constexpr uint64_t NormalAsciiBytes(uint64_t x) {
  // 'A' .. 'Z': at least 0x41 and below 0x5B.
  const uint64_t capitals = (x + Bytes(0x80 - 'A')) & ~(x + Bytes(0x80 - 'Z' - 1)) & kHighBits;
  x |= capitals >> 2;  // 0x80 >> 2 is the small letters' 0x20
  // '-' (0x2D) and '/' (0x2F) differ in bit 1 alone: both give a zero byte.
  const uint64_t t = (x | Bytes(0x02)) ^ Bytes('/');
  const uint64_t joiners = ~((t & ~kHighBits) + ~kHighBits) & kHighBits;
  const uint64_t mask = (joiners >> 7) * 0xFF;
  return (x & ~mask) | (Bytes(' ') & mask);
}

uint32_t NormalCodePoint(uint32_t c) {
  if (c == '/' || c == '-' || c == 0xA0) c = ' ';
  return BaseCodePoint(LowerCodePoint(c));
}

// Writes `c` (at most U+10FFFF; surrogates included) in the shortest form and
// returns the position after it.
char* EncodeUtf8(uint32_t c, char* out) {
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (c >> 18));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// The bytes of a malformed text as "\\x" escapes, cut to kLoggedBytes.
std::string QuoteBytes(std::string_view text) {
  std::string quoted;
  const size_t shown = text.size() < kLoggedBytes ? text.size() : kLoggedBytes;
  quoted.reserve(shown * 4 + 32);
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < shown; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    quoted += "\\x";
    if (byte >= 0x10) quoted += kHex[byte >> 4];
    quoted += kHex[byte & 0xF];
  }
  if (shown < text.size()) quoted += "... (" + std::to_string(text.size()) + " bytes)";
  return quoted;
}

}  // namespace

namespace internal {

bool NormalizeUtf8(std::string_view text, std::string* out) {
  const size_t start = out->size();
  // An input code point of n bytes becomes at most max(n, 2n - 2) bytes
  // (ASCII stays ASCII), so twice the input is always enough.
  out->resize(start + 2 * text.size());
  char* const first = out->data() + start;
  char* write = first;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    if (end - p >= 8) {
      uint64_t bytes;
      std::memcpy(&bytes, p, 8);
      if ((bytes & kHighBits) == 0) {
        // Eight ASCII bytes at once: most texts are ASCII.
        bytes = NormalAsciiBytes(bytes);
        std::memcpy(write, &bytes, 8);
        write += 8;
        p += 8;
        continue;
      }
    }
    const unsigned char lead = *p++;
    if (lead < 0x80) {
      *write++ = NormalAscii(static_cast<char>(lead));
      continue;
    }
    uint32_t c = 0;
    int continuations;
    if (lead < 0xC0) {
      continuations = -1;  // a continuation byte where a character should begin
    } else if (lead < 0xE0) {
      c = lead & 0x1F, continuations = 1;
    } else if (lead < 0xF0) {
      c = lead & 0x0F, continuations = 2;
    } else if (lead < 0xF8) {
      c = lead & 0x07, continuations = 3;
    } else if (lead < 0xFC) {
      c = lead & 0x03, continuations = 4;
    } else {
      c = lead & 0x03, continuations = 5;
    }
    bool ok = continuations > 0 && end - p >= continuations;
    for (int i = 0; ok && i < continuations; ++i) {
      const unsigned char next = *p++;
      ok = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    if (!ok || c > 0x10FFFF) {
      out->resize(start);
      LOG(ERROR) << "Error converting UTF-8 to UTF-32: " << QuoteBytes(text);
      return false;
    }
    write = EncodeUtf8(NormalCodePoint(c), write);
  }
  out->resize(start + (write - first));
  return true;
}

std::string_view TrimLeadingPunctuation(std::string_view piece) {
  // In ASCII the pattern's set is exactly the 32 [:punct:] characters, so
  // only a piece whose leading run reaches a non-ASCII byte needs the pattern.
  size_t ascii = 0;
  while (ascii < piece.size() && static_cast<unsigned char>(piece[ascii]) < 0x80) {
    if (!IsAsciiPunctuation(piece[ascii])) return piece.substr(ascii);
    ++ascii;
  }
  if (ascii == piece.size()) return {};
  static const RE2* const kLeadingPunctuation = new RE2("^[\\p{P}[:punct:]]+");
  re2::StringPiece rest(piece.data() + ascii, piece.size() - ascii);
  re2::StringPiece match;
  if (!kLeadingPunctuation->Match(rest, 0, rest.size(), RE2::ANCHOR_START, &match, 1)) return piece.substr(ascii);
  return piece.substr(ascii + match.size());
}

}  // namespace internal

void NormalizeUtf8(const std::string& text, std::stringstream* out) {
  std::string normal;
  if (internal::NormalizeUtf8(text, &normal)) out->write(normal.data(), static_cast<std::streamsize>(normal.size()));
}

std::string NormalizeText(const std::string& text) {
  std::string normal;
  internal::NormalizeUtf8(text, &normal);
  return normal;
}

void Autocomplete::ForEachToken(const std::string& text, std::function<void(const std::string&)> callback) {
  std::string normal;
  if (!internal::NormalizeUtf8(text, &normal)) return;
  internal::ForEachNormalToken(normal, [&callback](std::string_view token) { callback(std::string(token)); });
}

}  // namespace syncer
