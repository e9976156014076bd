/*
 * Converts requests from JSON to protobuf's binary form and responses back, through messages
 * created at run time from an embedded descriptor set. The constructor loads that set and reports
 * failure only through ok_, which Convert tests before it touches the pool or the factory. Both
 * public conversions look up the handler's row for a type name and leave the work to Convert, with
 * a flag for the direction. Only responses have their strings repaired; a malformed request is
 * refused. The name lookups need no instance, as they read the handler table alone.
 */
#include "tools/syncer/handler_json.h"

#include <cctype>
#include <cstddef>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>

#include "syncer/app/handlers/handler_table.h"
#include "syncer/core/runtime/utf8.h"

extern const unsigned char kHandlerDescriptors[];
extern const size_t kHandlerDescriptors_size;

namespace syncer::cli {
namespace {

std::string Upper(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Makes every string of `message`, at any depth, UTF-8 (see ResponseToJson);
// returns how many it changed. protobuf's JSON writer would otherwise drop
// such bytes without a word, and more of the text with them.
int ReplaceInvalidStrings(google::protobuf::Message* message) {
  using google::protobuf::FieldDescriptor;
  const google::protobuf::Reflection* reflection = message->GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // ListFields gives only the fields that are set, so MutableMessage below never creates an empty
  // submessage that would then show up in the JSON.
  reflection->ListFields(*message, &fields);
  int replaced = 0;
  for (const FieldDescriptor* field : fields) {
    // Tests the declared type, because bytes fields share the C++ string type. They are printed as
    // base64 and have to keep their exact bytes.
    if (field->type() == FieldDescriptor::TYPE_STRING) {
      const int count = field->is_repeated() ? reflection->FieldSize(*message, field) : 1;
      for (int i = 0; i < count; ++i) {
        const std::string value = field->is_repeated() ? reflection->GetRepeatedString(*message, field, i)
                                                       : reflection->GetString(*message, field);
        if (IsValidUtf8(value)) continue;
        // Counts strings, not bad parts: an "x", three stray bytes and a "y" get three replacement
        // characters but add 1.
        ++replaced;
        if (field->is_repeated()) {
          reflection->SetRepeatedString(message, field, i, ReplaceInvalidUtf8(value));
        } else {
          reflection->SetString(message, field, ReplaceInvalidUtf8(value));
        }
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(*message, field); ++i) {
          replaced += ReplaceInvalidStrings(reflection->MutableRepeatedMessage(message, field, i));
        }
      } else {
        replaced += ReplaceInvalidStrings(reflection->MutableMessage(message, field));
      }
    }
  }
  return replaced;
}

}  // namespace

// On failure it returns early, with ok_ false and factory_ null; nothing is thrown.
HandlerJson::HandlerJson() : pool_(std::make_unique<google::protobuf::DescriptorPool>()) {
  google::protobuf::FileDescriptorSet set;
  if (!set.ParseFromArray(kHandlerDescriptors, static_cast<int>(kHandlerDescriptors_size))) return;
  // protoc writes the imports before the files that import them.
  for (const google::protobuf::FileDescriptorProto& file : set.file()) {
    if (pool_->BuildFile(file) == nullptr) return;
  }
  // The factory keeps a plain pointer to the pool. The header declares pool_ first, so the factory
  // is destroyed before it.
  factory_ = std::make_unique<google::protobuf::DynamicMessageFactory>(pool_.get());
  ok_ = true;
}

// Defined here because the header only forward-declares the pool and the factory, and unique_ptr
// needs the complete types to delete them.
HandlerJson::~HandlerJson() = default;

// Any mix of cases matches, as only the given name is folded; the table's names must therefore be
// upper case. *handler is left alone when nothing matches.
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
  // Only a text of no characters becomes "{}", a request with no field set; one of blanks goes to
  // the parser as it is.
  return Convert(row->request().GetTypeName(), true, json.empty() ? "{}" : json, binary, error, nullptr);
}

bool HandlerJson::ResponseToJson(proto::handlers::Handler handler, const std::string& binary, std::string* json,
                                 std::string* error, int* replaced) const {
  const handler_table::Row* row = handler_table::Find(handler);
  if (row == nullptr) {
    *error = "no handler method";
    return false;
  }
  return Convert(row->response().GetTypeName(), false, binary, json, error, replaced);
}

bool HandlerJson::Convert(const std::string& type_name, bool to_binary, const std::string& in, std::string* out,
                          std::string* error, int* replaced) const {
  if (!ok_) {
    *error = "the handler messages' descriptors did not load";
    return false;
  }
  const google::protobuf::Descriptor* descriptor = pool_->FindMessageTypeByName(type_name);
  if (descriptor == nullptr) {
    *error = "no descriptor of " + type_name;
    return false;
  }
  // A fresh message for each call, so conversions share no message state, and it is gone before
  // the factory can be.
  std::unique_ptr<google::protobuf::Message> message(factory_->GetPrototype(descriptor)->New());
  if (to_binary) {
    const auto status = google::protobuf::util::JsonStringToMessage(in, message.get());
    if (!status.ok()) {
      // The parser quotes the text around what it refused, whatever its
      // bytes; the reason reaches a terminal, which shows UTF-8.
      *error = ReplaceInvalidUtf8(std::string(status.message()));
      return false;
    }
    return message->SerializeToString(out);
  }
  if (!message->ParseFromString(in)) {
    *error = "the response of " + type_name + " does not parse";
    return false;
  }
  // Has to run before the printing below, which needs valid UTF-8. *replaced is set even if that
  // printing then fails, but not when the response does not parse.
  const int changed = ReplaceInvalidStrings(message.get());
  if (replaced) *replaced = changed;
  google::protobuf::util::JsonPrintOptions options;
  // Prints "thread_id" rather than "threadId". The JSON parser accepts both, so names copied from
  // an answer work in a request.
  options.preserve_proto_field_names = true;
  const auto status = google::protobuf::util::MessageToJsonString(*message, out, options);
  if (!status.ok()) {
    *error = std::string(status.message());
    return false;
  }
  return true;
}

}  // namespace syncer::cli
