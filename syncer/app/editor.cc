#include "syncer/app/editor.h"

#include <ostream>
#include <string>
#include <utility>

#include "syncer/core/runtime/base64.h"
#include "syncer/core/runtime/log.h"

namespace syncer {

bool Editor::OutputBinary(const google::protobuf::MessageLite& message, std::ostream& out) {
  std::string text;
  // Partial: a message the page would find incomplete still goes out as it
  // is; only a message too large for the wire format fails here.
  if (!message.SerializePartialToString(&text)) {
    LOG(ERROR) << "Could not serialize " << message.GetTypeName();
    return false;
  }
  modp_b64_encode(&text);
  out << '"' << text << '"';
  return true;
}

namespace {

// Appends a double quote, the Base64 of the message's binary form and a
// double quote to `out`, encoding straight into it: call texts of large
// answers are built on every handler call, so no stream and no second copy.
bool AppendQuotedBinary(const google::protobuf::MessageLite& message, std::string* out) {
  std::string bytes;
  if (!message.SerializePartialToString(&bytes)) {
    LOG(ERROR) << "Could not serialize " << message.GetTypeName();
    return false;
  }
  const size_t start = out->size();
  // The quote, the encoding and the encoder's NUL.
  out->resize(start + 1 + modp_b64_encode_len(bytes.size()) + 1);
  (*out)[start] = '"';
  const size_t written = modp_b64_encode(out->data() + start + 1, bytes.data(), bytes.size());
  out->resize(start + 1 + written);
  out->push_back('"');
  return true;
}

}  // namespace

bool Editor::GetJavaScriptBinary(const google::protobuf::MessageLite& message, std::string* out) {
  std::string text = "platform.native.bridge.handleToJsMessageBinary(";
  if (!AppendQuotedBinary(message, &text)) return false;
  text.push_back(')');
  *out = std::move(text);
  return true;
}

bool Editor::GetJavaScriptBinary(int request_id, const google::protobuf::MessageLite& message, std::string* out) {
  // std::to_string writes plain digits whatever the process locale: the page
  // parses this as code.
  std::string text = "platform.native.bridge.invokeResponseCallbackBinary(" + std::to_string(request_id) + ",";
  if (!AppendQuotedBinary(message, &text)) return false;
  text.push_back(')');
  *out = std::move(text);
  return true;
}

}  // namespace syncer
