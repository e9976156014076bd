// Bytes from the page, as a log line may quote them.
//
// Requests and ids come from the page, so neither their length nor their
// bytes are ours to trust in a log line: printable ASCII is kept (a backslash
// doubled), every other byte becomes \xHH, and a long text is cut, with its
// whole length given. Stateless; any thread. Internal to the handlers.
#ifndef SYNCER_APP_HANDLERS_LOG_TEXT_H_
#define SYNCER_APP_HANDLERS_LOG_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace syncer {

// How many bytes of a page's text one log line quotes.
inline constexpr size_t kMaxLoggedBytes = 256;

std::string BytesForLog(std::string_view bytes, size_t max_bytes = kMaxLoggedBytes);

}  // namespace syncer

#endif  // SYNCER_APP_HANDLERS_LOG_TEXT_H_
