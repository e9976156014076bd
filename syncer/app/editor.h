// The JavaScript call texts that carry messages to the page. Each message goes
// in its binary form, Base64-encoded, as the argument of a function of the
// page's bridge object:
//
//   platform.native.bridge.handleToJsMessageBinary("<Base64>")         a push
//   platform.native.bridge.invokeResponseCallbackBinary(<id>,"<Base64>")  an answer
//
// The host bridge encodes each whole call text in Base64 once more before it
// hands it to a host callback.
//
// Static functions without state; any thread.
#ifndef SYNCER_APP_EDITOR_H_
#define SYNCER_APP_EDITOR_H_

#include <ostream>
#include <string>

#include <google/protobuf/message_lite.h>

namespace syncer {

class Editor {
 public:
  Editor() = delete;

  // Writes a double quote, the Base64 of the message's binary form and a
  // double quote to `out`. Completeness is not checked: the page reads
  // whatever it is given. Writes nothing and returns false when the message
  // cannot be serialised.
  static bool OutputBinary(const google::protobuf::MessageLite& message, std::ostream& out);

  // The push form, for a ToJs. On false `out` is left as it was.
  static bool GetJavaScriptBinary(const google::protobuf::MessageLite& message, std::string* out);

  // The answer form, for a FromJsResponse to the request `request_id`. On
  // false `out` is left as it was.
  static bool GetJavaScriptBinary(int request_id, const google::protobuf::MessageLite& message, std::string* out);
};

}  // namespace syncer

#endif  // SYNCER_APP_EDITOR_H_
