/*
 * Passes texts through one shared repair, which the optional form runs only when a text is
 * present.
 */
#include "desktop/win/application/hosttext.h"

#include "syncer/core/runtime/utf8.h"

namespace syncer {

std::string FromUtf8(std::string_view bytes) { return ReplaceInvalidUtf8(bytes); }

std::optional<std::string> FromUtf8Optional(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  return FromUtf8(*bytes);
}

}  // namespace syncer
