// The inputs of the websocket push fuzz target (websocket_push_fuzzer.cc)
// and of its seed generator: how one input's bytes are cut into the socket's
// events.
//
// An input is up to kMaxEvents records, each a kind byte, a two-byte
// little-endian length and that many bytes (cut short at the end of the
// input). The kind, read modulo 3, says what the host does with them:
// - kListen: hands the bytes to ApplicationBridge::UpdateFromWebsocket with
//   notify false, as a host does with a frame of its socket;
// - kNotify: the same with notify true;
// - kDisconnect: reports a dropped socket (WebsocketDisconnected); the bytes
//   are not used.
#ifndef TESTING_FUZZ_WEBSOCKET_PUSH_PUSH_INPUTS_H_
#define TESTING_FUZZ_WEBSOCKET_PUSH_PUSH_INPUTS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace syncer::fuzz {

struct PushEvent {
  enum Kind : uint8_t { kListen = 0, kNotify = 1, kDisconnect = 2 };
  Kind kind = kListen;
  std::string bytes;
};

constexpr size_t kMaxEvents = 8;

std::string EncodePushInput(const std::vector<PushEvent>& events);
std::vector<PushEvent> DecodePushInput(const uint8_t* data, size_t size);

}  // namespace syncer::fuzz

#endif  // TESTING_FUZZ_WEBSOCKET_PUSH_PUSH_INPUTS_H_
