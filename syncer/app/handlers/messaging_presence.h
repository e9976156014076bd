// The messaging list and its window, shared by the send-message handler,
// which notes each plain message sent, and the presence query, which reports
// the threads this user is in.
//
// A messaging list is the text of a presence session's `messaging` field:
// one item per thread, the thread id, '-' and a time in microseconds in
// decimal, joined by ',' in ascending byte order of the thread id. The
// presence state of the store parses the same form (ParseMessagingList).
//
// Stateless; any thread. Internal to the handlers.
#ifndef SYNCER_APP_HANDLERS_MESSAGING_PRESENCE_H_
#define SYNCER_APP_HANDLERS_MESSAGING_PRESENCE_H_

#include <cstdint>
#include <map>
#include <string>

namespace syncer {

// How long a thread stays present after the last active call for it and
// after a message sent in it; an entry of the sent messages older than this
// is dropped.
inline constexpr int64_t kPresenceWindowUsec = 20000000;

// The messaging list of `items` (thread id to time), which the map keeps in
// byte order of the thread id.
inline std::string MessagingList(const std::map<std::string, int64_t>& items) {
  std::string text;
  for (const auto& [thread_id, usec] : items) {
    if (!text.empty()) text += ',';
    text += thread_id;
    text += '-';
    text += std::to_string(usec);
  }
  return text;
}

}  // namespace syncer

#endif  // SYNCER_APP_HANDLERS_MESSAGING_PRESENCE_H_
