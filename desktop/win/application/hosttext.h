// Texts on their way to the host.
//
// The host takes its texts as valid UTF-8 (the desktop host turns them into
// its own string type, which has no form for a stray byte). Texts from the
// page, the store or the server are bytes that no one checked, so each one
// the bridges hand to a host callback, or return from a query, passes through
// FromUtf8 first: each maximal part of an ill-formed sequence (a stray or
// missing continuation byte, an overlong form, an encoded surrogate, a value
// past U+10FFFF, a byte that can begin nothing) becomes U+FFFD, as the
// Unicode standard recommends, and a well-formed text comes back unchanged.
// FromUtf8 is the runtime's ReplaceInvalidUtf8 (syncer/core/runtime/utf8.h),
// whose check also keeps the log's records and the syncer program's JSON
// valid.
// The Base64 call texts are ASCII by construction and need no pass.
//
// Stateless; any thread.
#ifndef DESKTOP_WIN_APPLICATION_HOSTTEXT_H_
#define DESKTOP_WIN_APPLICATION_HOSTTEXT_H_

#include <optional>
#include <string>
#include <string_view>

namespace syncer {

std::string FromUtf8(std::string_view bytes);

// An absent text stays absent.
std::optional<std::string> FromUtf8Optional(const std::optional<std::string>& bytes);

}  // namespace syncer

#endif  // DESKTOP_WIN_APPLICATION_HOSTTEXT_H_
