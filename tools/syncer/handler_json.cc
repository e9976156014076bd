#include "tools/syncer/handler_json.h"

#include <cctype>
#include <cstddef>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>

#include "syncer/app/handlers/handler_table.h"

extern const unsigned char kHandlerDescriptors[];
extern const size_t kHandlerDescriptors_size;

namespace syncer::cli {
namespace {

std::string Upper(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

HandlerJson::HandlerJson() : pool_(std::make_unique<google::protobuf::DescriptorPool>()) {
  google::protobuf::FileDescriptorSet set;
  if (!set.ParseFromArray(kHandlerDescriptors, static_cast<int>(kHandlerDescriptors_size))) return;
  // protoc writes the imports before the files that import them.
  for (const google::protobuf::FileDescriptorProto& file : set.file()) {
    if (pool_->BuildFile(file) == nullptr) return;
  }
  factory_ = std::make_unique<google::protobuf::DynamicMessageFactory>(pool_.get());
  ok_ = true;
}

HandlerJson::~HandlerJson() = default;

bool HandlerJson::FindHandler(const std::string& name, proto::handlers::Handler* handler) {
  const std::string wanted = Upper(name);
  for (const handler_table::Row& row : handler_table::Rows()) {
    if (wanted == row.name) {
      *handler = row.handler;
      return true;
    }
  }
  return false;
}

std::vector<std::string> HandlerJson::HandlerNames() {
  std::vector<std::string> names;
  for (const handler_table::Row& row : handler_table::Rows()) names.emplace_back(row.name);
  return names;
}

bool HandlerJson::RequestToBinary(proto::handlers::Handler handler, const std::string& json, std::string* binary,
                                  std::string* error) const {
  const handler_table::Row* row = handler_table::Find(handler);
  if (row == nullptr) {
    *error = "no handler method";
    return false;
  }
  return Convert(row->request().GetTypeName(), true, json.empty() ? "{}" : json, binary, error);
}

bool HandlerJson::ResponseToJson(proto::handlers::Handler handler, const std::string& binary, std::string* json,
                                 std::string* error) const {
  const handler_table::Row* row = handler_table::Find(handler);
  if (row == nullptr) {
    *error = "no handler method";
    return false;
  }
  return Convert(row->response().GetTypeName(), false, binary, json, error);
}

bool HandlerJson::Convert(const std::string& type_name, bool to_binary, const std::string& in, std::string* out,
                          std::string* error) const {
  if (!ok_) {
    *error = "the handler messages' descriptors did not load";
    return false;
  }
  const google::protobuf::Descriptor* descriptor = pool_->FindMessageTypeByName(type_name);
  if (descriptor == nullptr) {
    *error = "no descriptor of " + type_name;
    return false;
  }
  std::unique_ptr<google::protobuf::Message> message(factory_->GetPrototype(descriptor)->New());
  if (to_binary) {
    const auto status = google::protobuf::util::JsonStringToMessage(in, message.get());
    if (!status.ok()) {
      *error = std::string(status.message());
      return false;
    }
    return message->SerializeToString(out);
  }
  if (!message->ParseFromString(in)) {
    *error = "the response of " + type_name + " does not parse";
    return false;
  }
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  const auto status = google::protobuf::util::MessageToJsonString(*message, out, options);
  if (!status.ok()) {
    *error = std::string(status.message());
    return false;
  }
  return true;
}

}  // namespace syncer::cli
