#include "syncer/app/editor.h"

#include <locale>
#include <sstream>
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

bool Editor::GetJavaScriptBinary(const google::protobuf::MessageLite& message, std::string* out) {
  std::ostringstream text;
  text << "platform.native.bridge.handleToJsMessageBinary(";
  if (!OutputBinary(message, text)) return false;
  text << ')';
  *out = std::move(text).str();
  return true;
}

bool Editor::GetJavaScriptBinary(int request_id, const google::protobuf::MessageLite& message, std::string* out) {
  std::ostringstream text;
  // Plain digits whatever the process locale: the page parses this as code.
  text.imbue(std::locale::classic());
  text << "platform.native.bridge.invokeResponseCallbackBinary(" << request_id << ',';
  if (!OutputBinary(message, text)) return false;
  text << ')';
  *out = std::move(text).str();
  return true;
}

}  // namespace syncer
