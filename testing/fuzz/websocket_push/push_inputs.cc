/*
 * Turns a list of socket events into fuzz input bytes and back. A round trip returns the same
 * events as long as there are at most kMaxEvents of them and none holds more than 65535 bytes.
 */
#include "testing/fuzz/websocket_push/push_inputs.h"

#include <algorithm>

namespace syncer::fuzz {

std::string EncodePushInput(const std::vector<PushEvent>& events) {
  std::string out;
  for (const PushEvent& event : events) {
    const size_t size = std::min<size_t>(event.bytes.size(), 0xffff);
    out.push_back(static_cast<char>(event.kind));
    out.push_back(static_cast<char>(size & 0xff));
    out.push_back(static_cast<char>(size >> 8));
    out.append(event.bytes, 0, size);
  }
  return out;
}

std::vector<PushEvent> DecodePushInput(const uint8_t* data, size_t size) {
  std::vector<PushEvent> events;
  size_t at = 0;
  // A tail shorter than the three header bytes is dropped, which also keeps size - at - 3 from
  // wrapping.
  while (events.size() < kMaxEvents && at + 3 <= size) {
    PushEvent event;
    event.kind = static_cast<PushEvent::Kind>(data[at] % 3);
    const size_t length = std::min<size_t>(data[at + 1] | (size_t{data[at + 2]} << 8), size - at - 3);
    event.bytes.assign(reinterpret_cast<const char*>(data + at + 3), length);
    at += 3 + length;
    events.push_back(std::move(event));
  }
  return events;
}

}  // namespace syncer::fuzz
