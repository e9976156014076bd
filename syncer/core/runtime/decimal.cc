#include "syncer/core/runtime/decimal.h"

#include <charconv>
#include <system_error>

namespace syncer {

bool ParseInt64(std::string_view text, int64_t* value) {
  // from_chars takes a leading '-' but no '+' and no spaces, and reports an
  // empty text, a lone '-' and an overflow as errors.
  int64_t parsed = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, parsed);
  if (error != std::errc() || stop != end) return false;
  *value = parsed;
  return true;
}

}  // namespace syncer
