// Parsing the engine's lite messages from binary.
//
// The lite runtime of protobuf 3.21 keeps the fields it does not know, where
// the runtime the engine was designed against dropped them: an empty message
// parsed from another message's bytes would serialise to those bytes again,
// and an enum number the schema does not declare would come back out. Every
// lite class of the engine therefore carries a generated DiscardUnknownFields()
// (proto/pblite/pblite.h), and these two functions are the one way to parse a
// handler request, a bridge message or any other lite message from binary: the
// parse and the discard together. Full-runtime classes keep their unknown
// fields, as they always did, and do not compile here.
//
// Stateless; any thread may call them on a message it owns.
#ifndef SYNCER_CORE_LITE_MESSAGE_H_
#define SYNCER_CORE_LITE_MESSAGE_H_

#include <climits>
#include <string_view>
#include <type_traits>

#include <google/protobuf/message.h>
#include <google/protobuf/message_lite.h>

namespace syncer {

template <typename M>
concept LiteMessage =
    std::is_base_of_v<google::protobuf::MessageLite, M> && !std::is_base_of_v<google::protobuf::Message, M> &&
    requires(M message) {
  message.DiscardUnknownFields();
};

// Replaces `message` with the message `bytes` hold, checking its required
// fields as the schema demands. False when the bytes do not parse or a
// required field is missing; the message is then left in no particular state.
template <LiteMessage M>
bool ParseLiteMessage(std::string_view bytes, M* message) {
  if (bytes.size() > INT_MAX) return false;
  if (!message->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return false;
  message->DiscardUnknownFields();
  return true;
}

// The same without the required-field check, for callers that take what the
// bytes hold.
template <LiteMessage M>
bool ParsePartialLiteMessage(std::string_view bytes, M* message) {
  if (bytes.size() > INT_MAX) return false;
  if (!message->ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()))) return false;
  message->DiscardUnknownFields();
  return true;
}

}  // namespace syncer

#endif  // SYNCER_CORE_LITE_MESSAGE_H_
