#include "syncer/core/runtime/utf8.h"

#include <cstdint>
#include <cstring>

namespace syncer {

namespace {

// What begins at p: a well-formed sequence of `length` bytes, or, when not
// `valid`, the `length` bytes (at least one) of the longest start of one
// that went wrong, which count as one fault.
struct Scan {
  size_t length;
  bool valid;
};

Scan ScanSequence(const unsigned char* p, size_t left) {
  const unsigned char lead = p[0];
  if (lead < 0x80) return {1, true};
  // The continuation bytes each lead byte allows (Unicode's table of
  // well-formed byte sequences): the second byte's range is narrowed where
  // the shortest form, the surrogates or the U+10FFFF bound demand it.
  size_t continuations;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
  } else if (lead == 0xE0) {
    continuations = 2, low = 0xA0;
  } else if (lead == 0xED) {
    continuations = 2, high = 0x9F;
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    continuations = 2;
  } else if (lead == 0xF0) {
    continuations = 3, low = 0x90;
  } else if (lead == 0xF4) {
    continuations = 3, high = 0x8F;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    continuations = 3;
  } else {
    return {1, false};  // a continuation byte, C0, C1 or F5 to FF
  }
  for (size_t i = 1; i <= continuations; ++i) {
    if (i >= left || p[i] < low || p[i] > high) return {i, false};
    low = 0x80, high = 0xBF;
  }
  return {continuations + 1, true};
}

bool IsAsciiWord(const unsigned char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return (word & 0x8080808080808080) == 0;
}

// Calls keep(begin, size) for each run of well-formed text and fault(begin,
// size) for each fault, in order.
template <typename Keep, typename Fault>
void ForEachPart(std::string_view text, Keep&& keep, Fault&& fault) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + text.size();
  const unsigned char* run = begin;
  const unsigned char* p = begin;
  while (p != end) {
    if (end - p >= 8 && IsAsciiWord(p)) {
      p += 8;
      continue;
    }
    const Scan scan = ScanSequence(p, static_cast<size_t>(end - p));
    if (scan.valid) {
      p += scan.length;
      continue;
    }
    if (p != run) keep(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    fault(p, scan.length);
    p += scan.length;
    run = p;
  }
  if (p != run) keep(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p != end) {
    if (end - p >= 8 && IsAsciiWord(p)) {
      p += 8;
      continue;
    }
    const Scan scan = ScanSequence(p, static_cast<size_t>(end - p));
    if (!scan.valid) return false;
    p += scan.length;
  }
  return true;
}

std::string EscapeInvalidUtf8(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  ForEachPart(
      text, [&out](const char* data, size_t size) { out.append(data, size); },
      [&out](const unsigned char* bytes, size_t size) {
        for (size_t i = 0; i < size; ++i) {
          out += "\\x";
          out += kHex[bytes[i] >> 4];
          out += kHex[bytes[i] & 0xF];
        }
      });
  return out;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  ForEachPart(
      text, [&out](const char* data, size_t size) { out.append(data, size); },
      [&out](const unsigned char*, size_t) { out += "\xEF\xBF\xBD"; });
  return out;
}

}  // namespace syncer
