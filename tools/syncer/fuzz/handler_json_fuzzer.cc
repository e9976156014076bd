// libFuzzer target for the JSON of `syncer call`: a handler's name and the
// JSON text of its request, turned into the binary request the handler
// takes (HandlerJson::RequestToBinary). An input is the name, a newline and
// the JSON text; a name the program does not know ends the input there.
//
// Beyond the sanitizers' checks it aborts when a request is accepted that
// - the handler's own request class would not parse, required fields
//   checked, as the handler's call parses it;
// - holds a string that is not UTF-8 (JSON text is UTF-8, and the store
//   keeps what the handler is given);
// - does not come back the same when it is written as JSON again, in either
//   naming of the fields, and read once more;
// and when a refusal comes without a reason or with one that is not UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include "syncer/app/handlers/handler_table.h"
#include "syncer/core/runtime/utf8.h"
#include "tools/syncer/handler_json.h"

extern const unsigned char kHandlerDescriptors[];
extern const size_t kHandlerDescriptors_size;

namespace {

using google::protobuf::FieldDescriptor;

void Fail(const std::string& what, const std::string& name, const std::string& json) {
  std::fprintf(stderr, "handler_json_fuzzer: %s: %s %s\n", what.c_str(), name.c_str(), json.c_str());
  std::fflush(stderr);
  std::abort();
}

// The handler messages as dynamic messages, apart from the program's own
// converter, for the comparisons.
struct Pool {
  Pool() {
    google::protobuf::FileDescriptorSet set;
    if (!set.ParseFromArray(kHandlerDescriptors, static_cast<int>(kHandlerDescriptors_size))) std::abort();
    for (const auto& file : set.file()) {
      if (pool.BuildFile(file) == nullptr) std::abort();
    }
  }
  google::protobuf::DescriptorPool pool;
  google::protobuf::DynamicMessageFactory factory{&pool};
};

// Whether every string of `message`, at any depth, is UTF-8.
bool StringsAreUtf8(const google::protobuf::Message& message) {
  const google::protobuf::Reflection* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    const int count = field->is_repeated() ? reflection->FieldSize(message, field) : 1;
    for (int i = 0; i < count; ++i) {
      if (field->type() == FieldDescriptor::TYPE_STRING) {
        const std::string value = field->is_repeated() ? reflection->GetRepeatedString(message, field, i)
                                                       : reflection->GetString(message, field);
        if (!syncer::IsValidUtf8(value)) return false;
      } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        if (!StringsAreUtf8(field->is_repeated() ? reflection->GetRepeatedMessage(message, field, i)
                                                 : reflection->GetMessage(message, field))) {
          return false;
        }
      }
    }
  }
  return true;
}

bool Same(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  google::protobuf::util::DefaultFieldComparator comparator;
  comparator.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer differencer;
  differencer.set_field_comparator(&comparator);
  return differencer.Compare(a, b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const syncer::cli::HandlerJson* json = new syncer::cli::HandlerJson();
  static Pool* pool = new Pool();
  if (!json->ok()) std::abort();

  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  if (newline == std::string::npos) return 0;
  const std::string name = input.substr(0, newline);
  const std::string text = input.substr(newline + 1);
  proto::handlers::Handler handler;
  if (!syncer::cli::HandlerJson::FindHandler(name, &handler)) return 0;

  std::string binary;
  std::string error;
  if (!json->RequestToBinary(handler, text, &binary, &error)) {
    if (error.empty()) Fail("refused without a reason", name, text);
    // The reason reaches the terminal, which shows UTF-8.
    if (!syncer::IsValidUtf8(error)) Fail("refused with a reason that is not UTF-8: " + error, name, text);
    return 0;
  }

  const syncer::handler_table::Row* row = syncer::handler_table::Find(handler);
  std::unique_ptr<google::protobuf::MessageLite> lite(row->request().New());
  if (!lite->ParseFromString(binary)) Fail("accepted a request the handler cannot parse", name, text);

  const google::protobuf::Descriptor* descriptor = pool->pool.FindMessageTypeByName(row->request().GetTypeName());
  if (descriptor == nullptr) std::abort();
  std::unique_ptr<google::protobuf::Message> first(pool->factory.GetPrototype(descriptor)->New());
  if (!first->ParseFromString(binary)) Fail("accepted a request that does not parse back", name, text);
  if (!StringsAreUtf8(*first)) Fail("accepted a string that is not UTF-8", name, text);

  for (bool proto_names : {false, true}) {
    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = proto_names;
    std::string written;
    if (!google::protobuf::util::MessageToJsonString(*first, &written, options).ok()) {
      Fail("an accepted request has no JSON form", name, text);
    }
    std::string again;
    if (!json->RequestToBinary(handler, written, &again, &error)) {
      Fail("its JSON form is refused (" + error + "): " + written, name, text);
    }
    std::unique_ptr<google::protobuf::Message> second(pool->factory.GetPrototype(descriptor)->New());
    if (!second->ParseFromString(again) || !Same(*first, *second)) {
      Fail("its JSON form reads as another request: " + written, name, text);
    }
  }
  return 0;
}
