// Writes the seed corpus and the dictionary of the `syncer call` JSON fuzz
// target (handler_json_fuzzer.cc):
//   handler_json_make_seeds tools/syncer/fuzz/corpus tools/syncer/fuzz/handler_json_fuzzer.dict
// The corpus holds the example calls of the README and the program's tests,
// and for every handler one request with each field filled (nested messages
// to a small depth), written with the proto's field names under the
// handler's lower-case name and with the JSON names under its enumerator.
// The dictionary holds every field name of the requests in both namings,
// their enumerators and the JSON tokens at the edges of the numbers.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>

#include "syncer/app/handlers/handler_table.h"

// The serialised FileDescriptorSet that main parses. An array declared without a bound has no
// usable sizeof, so its length comes as a second symbol, and the two must be linked in together.
extern const unsigned char kHandlerDescriptors[];
extern const size_t kHandlerDescriptors_size;

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The test_send_message seed in main spells out this same id by hand, so a change here has to be
// made there too.
constexpr char kThreadId[] = "abcAAAthrd1";

// The cast to unsigned char matters: std::tolower is undefined for a negative char value other
// than EOF.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The size test has to come first. With "id" against "_id" the subtraction 2 - 3 would wrap
// around, and compare would throw for a start past the end. Texts of equal length match when they
// are the same.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Picks a value by field name, and the order of the tests decides. The exact names come before the
// "_id" suffix because "thread_id" ends in it as well and would otherwise get the general id. A
// name such as "message_id" falls through to that general id, and a name that matches no test gets
// the sentence at the end.
std::string StringValue(const FieldDescriptor* field) {
  const std::string& name = field->name();
  if (name == "thread_id") return kThreadId;
  if (name == "document_id") return "abcABAdocu1";
  if (name == "folder_id" || name == "parent_folder_id") return "abcAOAfold1";
  if (name == "user_id" || name == "author_id") return "abcAEAother";
  if (EndsWith(name, "_id") || name == "id") return "abcACAsect1";
  if (EndsWith(name, "secret_path")) return "Quarterly-planning-xyz";
  if (name == "query") return "quart";
  return "Moved the review to Thursday";
}

// Sets the fields of `message` through reflection, giving a repeated field one element. Setting a
// member of a oneof clears the member set before it, so of each oneof only the last declared
// member that gets set remains. `open` holds the types on the path from the root down to this
// message, and each call leaves it as it found it.
void Fill(Message* message, int depth, std::set<const Descriptor*>* open) {
  const Descriptor* descriptor = message->GetDescriptor();
  const Reflection* r = message->GetReflection();
  open->insert(descriptor);
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* f = descriptor->field(i);
    const bool rep = f->is_repeated();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: {
        // The JSON printer writes bytes as base64, so these three come out as "AQID", a token the
        // dictionary holds too. They skip StringValue, whose values are text.
        const std::string value =
            f->type() == FieldDescriptor::TYPE_BYTES ? std::string("\x01\x02\x03") : StringValue(f);
        rep ? r->AddString(message, f, value) : r->SetString(message, f, value);
        break;
      }
      case FieldDescriptor::CPPTYPE_INT32:
        rep ? r->AddInt32(message, f, 3) : r->SetInt32(message, f, 3);
        break;
      case FieldDescriptor::CPPTYPE_INT64: {
        // The larger value needs more than 32 bits. The JSON printer puts 64-bit integers in
        // quotes, so these seeds also show the parser numbers given as strings.
        const int64_t value = EndsWith(f->name(), "usec") ? 1700000000123456 : 2;
        rep ? r->AddInt64(message, f, value) : r->SetInt64(message, f, value);
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT32:
        rep ? r->AddUInt32(message, f, 4) : r->SetUInt32(message, f, 4);
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        // The same number that the README seed passes as "types".
        rep ? r->AddUInt64(message, f, 4106) : r->SetUInt64(message, f, 4106);
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        // 1.5, like 0.25 below, has an exact binary form, so its JSON text is short and reads back
        // as the same value.
        rep ? r->AddDouble(message, f, 1.5) : r->SetDouble(message, f, 1.5);
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        rep ? r->AddFloat(message, f, 0.25f) : r->SetFloat(message, f, 0.25f);
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        rep ? r->AddBool(message, f, true) : r->SetBool(message, f, true);
        break;
      case FieldDescriptor::CPPTYPE_ENUM: {
        const auto* e = f->enum_type();
        // In proto3 the first enumerator is the default, which the JSON printer leaves out for a
        // field without presence, so the second is taken. An enum with a single value has only
        // index 0 to offer.
        const auto* value = e->value(e->value_count() > 1 ? 1 : 0);
        rep ? r->AddEnum(message, f, value) : r->SetEnum(message, f, value);
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // The root is at depth 0, so messages are made at depths 1 and 2; one at depth 2 gets its
        // plain fields, but its own message fields stay unset. The check of `open` stops a type
        // from being nested inside itself, directly or through another type.
        if (depth < 2 && !open->count(f->message_type())) {
          // Both calls return a child that `message` owns, so nothing is freed here.
          Fill(rep ? r->AddMessage(message, f) : r->MutableMessage(message, f), depth + 1, open);
        }
        break;
    }
  }
  // Without this a second field of the same type, beside the first rather than inside it, would be
  // skipped.
  open->erase(descriptor);
}

// Collects names from `descriptor` and the message types reachable from it. `seen` ends the
// recursion on types that contain themselves, and as main passes one set for all handlers, a type
// shared by several requests is walked once. There is no depth limit as in Fill, so the dictionary
// can hold names that no generated seed uses.
void Names(const Descriptor* descriptor, std::set<std::string>* words, std::set<const Descriptor*>* seen) {
  if (!seen->insert(descriptor).second) return;
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* f = descriptor->field(i);
    // The quotes belong to the word, so that the fuzzer inserts a complete JSON string.
    // "thread_id" also yields "threadId", while "query" is the same in both namings and the set
    // keeps it once.
    words->insert("\"" + f->name() + "\"");
    words->insert("\"" + f->json_name() + "\"");
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
      for (int v = 0; v < f->enum_type()->value_count(); ++v)
        words->insert("\"" + f->enum_type()->value(v)->name() + "\"");
    }
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) Names(f->message_type(), words, seen);
  }
}

// The text of a dictionary entry: quotes and backslashes escaped.
std::string DictEntry(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Replaces a file left by an earlier run. The stream creates no folders, so a missing corpus
// folder makes the open fail and the result false.
bool Write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return out.good();
}

}  // namespace

// Gathers all seeds in memory before it writes the first, so a descriptor that fails to load or to
// be found leaves the disk untouched. Exits with 2 for wrong arguments and 1 for a failure.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CORPUS_FOLDER DICT_FILE\n", argv[0]);
    return 2;
  }
  google::protobuf::FileDescriptorSet set;
  google::protobuf::DescriptorPool pool;
  if (!set.ParseFromArray(kHandlerDescriptors, static_cast<int>(kHandlerDescriptors_size))) return 1;
  for (const auto& file : set.file()) {
    // BuildFile returns null when an import is not in the pool yet, so the set must list each file
    // after those it imports.
    if (pool.BuildFile(file) == nullptr) return 1;
  }
  // Refers to `pool` and must outlive the messages made from its prototypes. Declaring it after
  // the pool, and the messages inside the loop, gives that order of destruction.
  google::protobuf::DynamicMessageFactory factory(&pool);
  const std::string folder = argv[1];
  // Each pair is a file name and its content: the handler name, a newline, then the JSON. Names
  // must differ, since a later seed would overwrite an earlier one. The cut, unknown-field and
  // empty bodies lead to the parser's refusals and to the empty request.
  std::vector<std::pair<std::string, std::string>> seeds = {
      // README.md and the program's tests.
      {"readme_search_autocomplete", "SEARCH_AUTOCOMPLETE\n{\"query\": \"team\", \"types\": \"4106\"}"},
      {"test_send_message",
       "send_message\n{\"message\": {\"thread_id\": \"abcAAAthrd1\", \"text\": \"Call the venue before Friday\"}}"},
      {"test_get_local_document_snapshots", "get_local_document_snapshots\n{\"document_id\": \"abcABAdocu1\"}"},
      {"test_send_message_unfinished", "SEND_MESSAGE\n{\"message\": "},
      {"test_send_message_unknown_field", "SEND_MESSAGE\n{\"no_such_field\": 1}"},
      {"test_get_user_empty", "GET_USER\n"},
      {"load_data_empty", "LOAD_DATA\n"},
  };
  std::set<std::string> words = {"{",
                                 "}",
                                 "[",
                                 "]",
                                 ":",
                                 ",",
                                 "null",
                                 "true",
                                 "false",
                                 "\"NaN\"",
                                 "\"Infinity\"",
                                 "\"-Infinity\"",
                                 "1e400",
                                 "-0",
                                 "1.5e-320",
                                 "18446744073709551615",
                                 "9223372036854775808",
                                 "-9223372036854775809",
                                 "4294967296",
                                 "\\u0000",
                                 "\\ud800",
                                 "\\udc00",
                                 "\\ud83d\\ude00",
                                 "\"AQID\"",
                                 "\"_-8=\""};
  std::set<const Descriptor*> seen;
  int written = 0;
  for (const syncer::handler_table::Row& row : syncer::handler_table::Rows()) {
    // Inserted without quotes, because the handler name stands on the seed's first line, outside
    // the JSON.
    words.insert(row.name);
    // The full type name is the link between the two worlds: the table's message supplies the
    // name, and the pool supplies the descriptor that reflection needs.
    const Descriptor* descriptor = pool.FindMessageTypeByName(row.request().GetTypeName());
    if (descriptor == nullptr) {
      std::fprintf(stderr, "no descriptor of %s\n", row.request().GetTypeName().c_str());
      return 1;
    }
    Names(descriptor, &words, &seen);
    // The prototype belongs to the factory and must not be changed; New() makes a copy that can be
    // filled.
    std::unique_ptr<Message> message(factory.GetPrototype(descriptor)->New());
    std::set<const Descriptor*> open;
    Fill(message.get(), 0, &open);
    for (bool proto_names : {true, false}) {
      google::protobuf::util::JsonPrintOptions options;
      options.preserve_proto_field_names = proto_names;
      std::string json;
      if (!google::protobuf::util::MessageToJsonString(*message, &json, options).ok()) return 1;
      const std::string handler = proto_names ? Lower(row.name) : std::string(row.name);
      // SEND_MESSAGE gives the files send_message_snake and SEND_MESSAGE_camel; the suffix keeps
      // the names apart even on a file system that ignores case.
      seeds.emplace_back(handler + (proto_names ? "_snake" : "_camel"), handler + "\n" + json);
    }
  }
  for (const auto& [name, bytes] : seeds) {
    if (!Write(folder + "/" + name, bytes)) {
      std::fprintf(stderr, "could not write %s\n", name.c_str());
      return 1;
    }
    ++written;
  }
  std::string dict =
      "# syncer call JSON fuzz target: the requests' field names (proto and JSON\n"
      "# names), their enumerators, the handler names and JSON's edge tokens.\n"
      "# Written by handler_json_make_seeds.\n";
  for (const std::string& word : words) dict += DictEntry(word) + "\n";
  if (!Write(argv[2], dict)) return 1;
  std::printf("%d seeds, %zu dictionary entries\n", written, words.size());
  return 0;
}
