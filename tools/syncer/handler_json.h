// HandlerJson: the handler messages in protobuf's JSON form, for a command
// line that names a handler and writes its request as JSON.
//
// The handler messages are built for the lite runtime, which has no JSON
// form, so the program carries their descriptor set (made by protoc at build
// time) and converts through dynamic messages of that pool: JSON in, the
// binary form the handlers take; their binary answer out, as JSON.
//
// Immutable once made; any thread may use it.
#ifndef TOOLS_SYNCER_HANDLER_JSON_H_
#define TOOLS_SYNCER_HANDLER_JSON_H_

#include <memory>
#include <string>
#include <vector>

#include "handlers_enum.pb.h"

namespace google::protobuf {
class DescriptorPool;
class DynamicMessageFactory;
}  // namespace google::protobuf

namespace syncer::cli {

class HandlerJson {
 public:
  HandlerJson();
  ~HandlerJson();
  HandlerJson(const HandlerJson&) = delete;
  HandlerJson& operator=(const HandlerJson&) = delete;

  // False when the embedded descriptor set does not load (a broken build).
  bool ok() const { return ok_; }

  // The handler of the enumerator's name ("SEND_MESSAGE", also accepted in
  // lower case); false for a name without a handler method.
  static bool FindHandler(const std::string& name, proto::handlers::Handler* handler);
  // Every handler name that FindHandler accepts, in the table's order.
  static std::vector<std::string> HandlerNames();

  // `json` (empty: "{}") as the handler's request, serialised; false with
  // the parser's reason, in UTF-8, when it is not JSON of that message.
  bool RequestToBinary(proto::handlers::Handler handler, const std::string& json, std::string* binary,
                       std::string* error) const;
  // The handler's serialised response as JSON; false when it does not parse.
  // JSON is UTF-8 text, and an answer's strings hold what the store, the
  // server and the page put there: each part of a string that is no UTF-8
  // is shown as U+FFFD, and *replaced (when given) counts the strings that
  // had one.
  bool ResponseToJson(proto::handlers::Handler handler, const std::string& binary, std::string* json,
                      std::string* error, int* replaced = nullptr) const;

 private:
  bool Convert(const std::string& type_name, bool to_binary, const std::string& in, std::string* out,
               std::string* error, int* replaced) const;

  std::unique_ptr<google::protobuf::DescriptorPool> pool_;
  std::unique_ptr<google::protobuf::DynamicMessageFactory> factory_;
  bool ok_ = false;
};

}  // namespace syncer::cli

#endif  // TOOLS_SYNCER_HANDLER_JSON_H_
