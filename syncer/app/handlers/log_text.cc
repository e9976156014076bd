/*
 * Escapes the input in one pass, cutting by input bytes, so the output can be four times max_bytes
 * plus the suffix.
 */
#include "syncer/app/handlers/log_text.h"

#include <algorithm>

namespace syncer {

std::string BytesForLog(std::string_view bytes, size_t max_bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t shown = std::min(bytes.size(), max_bytes);
  std::string out;
  out.reserve(shown + 32);
  for (size_t i = 0; i < shown; ++i) {
    // Unsigned, so 0xe9 gives indexes 14 and 9; a negative value would index outside kHex.
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  // 300 bytes under a limit of 256 end in "... (300 bytes)".
  if (shown < bytes.size()) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

}  // namespace syncer
