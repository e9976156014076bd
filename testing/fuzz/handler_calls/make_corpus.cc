// Writes the seed corpus and the dictionary of the handler-calls fuzz target:
// for every row of the handler table, requests that name the objects of the
// seeded store (seed_store.h), in the binary form and, where the row takes
// it, the PbLite form, each behind the three bytes that pick the handler and
// the form: one call each (sequence.h).
//
// Then sequences: each request that made objects on the seeded store (a
// "maker") is run again, and every row's ids request gets a maker before it
// whose objects it can name, the seeded ids of the made ids' types replaced
// by the placeholders of the made ones ("<maker>.then.<row>.bin"); and the
// makers in runs of four (chain-N.bin).
//
// Handler messages are lite classes without descriptors, so each request is
// built as a dynamic message of the same schema (a descriptor set the build
// writes) and written through reflection. Two requests per row: one with
// only its id fields set, which the handler can serve on the seeded store,
// and one with every field set, down three levels, which reaches the
// branches of the optional parts.
//
// Usage: make_handler_calls_corpus <corpus folder> <dictionary file>
// It then runs every input it wrote on the seeded store and prints, per
// input, which of its calls served, with the last line logged by a call that
// failed.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <leveldb/env.h>
#include <leveldb/helpers/memenv.h>

#include "reflection_writer.h"
#include "syncer/app/handlers/handler_table.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/random.h"
#include "syncer/core/store/changes.h"
#include "testing/fuzz/handler_calls/seed_store.h"
#include "testing/fuzz/handler_calls/sequence.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace {

namespace pb = google::protobuf;
using syncer::fuzz::Ids;

bool Contains(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

// The seeded object a string field names, from the field's name and the
// request's type (a member of a company, a workgroup, a folder or a thread);
// `second` picks the other object of the kind, where there are two. Empty
// for kinds the store has none of (invitations, requests, element configs):
// such fields are left out.
std::string IdFor(const std::string& name, const std::string& request_type, bool second) {
  const syncer::fuzz::SeedIds& i = Ids();
  if (Contains(name, "invit") || Contains(name, "request") || Contains(name, "config")) return "";
  if (Contains(name, "member") && !Contains(name, "user")) {
    if (Contains(request_type, "Company")) return second ? i.other_company_member : i.company_member;
    if (Contains(request_type, "Workgroup")) return second ? i.other_workgroup_member : i.workgroup_member;
    if (Contains(request_type, "Folder")) return i.root_member;
  }
  if (Contains(name, "section")) return second ? i.checklist_section : i.section;
  if (Contains(name, "document") || Contains(name, "doc_")) return i.document;
  if (Contains(name, "message") || Contains(name, "comment") || Contains(name, "reply")) {
    return second ? i.reply : i.message;
  }
  if (Contains(name, "workgroup_member")) return second ? i.other_workgroup_member : i.workgroup_member;
  if (Contains(name, "workgroup") || Contains(name, "team")) return i.workgroup;
  if (Contains(name, "company_member")) return second ? i.other_company_member : i.company_member;
  if (Contains(name, "company")) return i.company;
  if (Contains(name, "folder_object") || Contains(name, "placement")) {
    return second ? i.doc_placement : i.chat_placement;
  }
  if (Contains(name, "folder") || Contains(name, "parent") || Contains(name, "root")) {
    return second ? i.child_folder : i.shared_root;
  }
  if (Contains(name, "contact")) return i.contact;
  if (Contains(name, "signal")) return i.signal;
  if (Contains(name, "member")) return second ? i.chat_other_member : i.chat_self_member;
  if (Contains(name, "user") || Contains(name, "author") || Contains(name, "person")) {
    return second ? std::string(syncer::fuzz::kSelf) : i.other_user;
  }
  return second ? i.doc_thread : i.chat;
}

bool NamesId(const std::string& name) {
  return name == "id" || name == "ids" || (name.size() > 3 && name.substr(name.size() - 3) == "_id") ||
         (name.size() > 4 && name.substr(name.size() - 4) == "_ids");
}

std::string TextFor(const std::string& name) {
  if (Contains(name, "email")) return "other@example.com";
  if (Contains(name, "url") || Contains(name, "link")) return "https://workspace.example/plans";
  if (Contains(name, "slug") || Contains(name, "path")) return "plans";
  return "seed text";
}

// Sets the fields of `message`: ids only (`all` false), or every field.
void Fill(pb::Message* message, const std::string& request_type, bool all, bool second, int depth) {
  const pb::Descriptor* descriptor = message->GetDescriptor();
  const pb::Reflection* reflection = message->GetReflection();
  for (int f = 0; f < descriptor->field_count(); ++f) {
    const pb::FieldDescriptor* field = descriptor->field(f);
    const pb::OneofDescriptor* oneof = field->real_containing_oneof();
    if (oneof && reflection->HasOneof(*message, oneof)) continue;
    const std::string& name = field->name();
    const bool repeated = field->is_repeated();
    switch (field->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_STRING: {
        if (field->type() == pb::FieldDescriptor::TYPE_BYTES && !all) break;
        const bool id = NamesId(name);
        if (!id && !all) break;
        const std::string value = id ? IdFor(name, request_type, second) : TextFor(name);
        if (value.empty()) break;
        if (repeated) {
          reflection->AddString(message, field, value);
          if (id) reflection->AddString(message, field, IdFor(name, request_type, !second));
        } else {
          reflection->SetString(message, field, value);
        }
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
        if (depth >= 3) break;
        pb::Message* nested =
            repeated ? reflection->AddMessage(message, field) : reflection->MutableMessage(message, field);
        Fill(nested, request_type, all, second, depth + 1);
        // An empty nested message tells the handler more than an absent one
        // only when every field is asked for.
        if (!all && nested->ByteSizeLong() == 0) {
          if (repeated) {
            reflection->RemoveLast(message, field);
          } else {
            reflection->ClearField(message, field);
          }
        }
        break;
      }
      default:
        if (!all) break;
        switch (field->cpp_type()) {
          case pb::FieldDescriptor::CPPTYPE_BOOL:
            repeated ? reflection->AddBool(message, field, true) : reflection->SetBool(message, field, true);
            break;
          case pb::FieldDescriptor::CPPTYPE_ENUM: {
            const pb::EnumDescriptor* type = field->enum_type();
            const pb::EnumValueDescriptor* value = type->value(type->value_count() > 1 ? 1 : 0);
            repeated ? reflection->AddEnum(message, field, value) : reflection->SetEnum(message, field, value);
            break;
          }
          case pb::FieldDescriptor::CPPTYPE_INT32:
            repeated ? reflection->AddInt32(message, field, 1) : reflection->SetInt32(message, field, 1);
            break;
          case pb::FieldDescriptor::CPPTYPE_UINT32:
            repeated ? reflection->AddUInt32(message, field, 1) : reflection->SetUInt32(message, field, 1);
            break;
          case pb::FieldDescriptor::CPPTYPE_INT64: {
            const int64_t value = Contains(name, "usec") ? 1700000000000000 : 2;
            repeated ? reflection->AddInt64(message, field, value) : reflection->SetInt64(message, field, value);
            break;
          }
          case pb::FieldDescriptor::CPPTYPE_UINT64:
            repeated ? reflection->AddUInt64(message, field, 2) : reflection->SetUInt64(message, field, 2);
            break;
          case pb::FieldDescriptor::CPPTYPE_DOUBLE:
            repeated ? reflection->AddDouble(message, field, 1.5) : reflection->SetDouble(message, field, 1.5);
            break;
          case pb::FieldDescriptor::CPPTYPE_FLOAT:
            repeated ? reflection->AddFloat(message, field, 1.5f) : reflection->SetFloat(message, field, 1.5f);
            break;
          default:
            break;
        }
    }
  }
}

// Replaces every string field of `message` whose value is a key of
// `placeholders`, at any depth; true when any was.
bool Replace(pb::Message* message, const std::map<std::string, std::string>& placeholders) {
  const pb::Descriptor* descriptor = message->GetDescriptor();
  const pb::Reflection* reflection = message->GetReflection();
  bool replaced = false;
  for (int f = 0; f < descriptor->field_count(); ++f) {
    const pb::FieldDescriptor* field = descriptor->field(f);
    const int count =
        field->is_repeated() ? reflection->FieldSize(*message, field) : (reflection->HasField(*message, field) ? 1 : 0);
    for (int i = 0; i < count; ++i) {
      if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
        replaced |= Replace(field->is_repeated() ? reflection->MutableRepeatedMessage(message, field, i)
                                                 : reflection->MutableMessage(message, field),
                            placeholders);
      } else if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING) {
        const std::string value = field->is_repeated() ? reflection->GetRepeatedString(*message, field, i)
                                                       : reflection->GetString(*message, field);
        const auto found = placeholders.find(value);
        if (found == placeholders.end()) continue;
        if (field->is_repeated()) {
          reflection->SetRepeatedString(message, field, i, found->second);
        } else {
          reflection->SetString(message, field, found->second);
        }
        replaced = true;
      }
    }
  }
  return replaced;
}

// For the ids a maker made, in the order they came: each seeded id of a
// made id's type to the placeholder of the last made id of that type.
std::map<std::string, std::string> PlaceholdersFor(const std::vector<std::string>& made) {
  std::map<std::string, std::string> placeholders;
  for (size_t back = 0; back < made.size() && back < 10; ++back) {
    const proto::id::Type type = syncer::ID::Type(made[made.size() - 1 - back]);
    for (const std::string& seeded : syncer::fuzz::AllIds()) {
      if (syncer::ID::Type(seeded) == type) placeholders.emplace(seeded, "$" + std::to_string(back));
    }
  }
  return placeholders;
}

// The calls of an input on a seeded store of its own, as the target makes
// them: a letter a call (S served, F failed, U not parsed), the last line a
// failed call logged, and the ids the calls made.
struct Run {
  std::string letters;
  std::string last_failure;
  syncer::fuzz::MadeIds made;
};

bool RunInput(const std::string& input, Run* run) {
  std::unique_ptr<leveldb::Env> env(leveldb::NewMemEnv(leveldb::Env::Default()));
  syncer::Database database;
  database.set_env(env.get());
  if (!database.Open(syncer::fuzz::kSelf, "/handler-calls-corpus", syncer::fuzz::kServer, false, true, false, nullptr,
                     nullptr) ||
      !syncer::fuzz::SeedStore(&database)) {
    return false;
  }
  syncer::SeedRandomForTesting(1);
  for (const syncer::fuzz::Step& step : syncer::fuzz::SplitSteps(input)) {
    const std::map<std::string, std::string> before = syncer::fuzz::StoredKeys(&database);
    syncer::testing::LogCapture log;
    std::string response;
    const bool ok = [&] {
      syncer::Handlers handlers(&database, nullptr);
      syncer::Changes changes(syncer::Changes::LOCAL);
      return handlers.Call(static_cast<proto::handlers::Handler>(step.handler),
                           run->made.Substitute(step.request, step.pblite), &response, &changes, step.pblite);
    }();
    run->made.Record(response, before, syncer::fuzz::StoredKeys(&database));
    run->letters.push_back(ok ? 'S' : (log.Contains("Could not parse") ? 'U' : 'F'));
    const std::vector<std::string> lines = log.messages();
    if (!ok && !lines.empty()) run->last_failure = lines.back();
  }
  return true;
}

std::string Input(int handler, bool pblite, const std::string& request) {
  return syncer::fuzz::JoinSteps({syncer::fuzz::Step{handler, pblite, request}});
}

bool WriteFile(const std::filesystem::path& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  return static_cast<bool>(out);
}

// A dictionary entry: the bytes between quotes, anything but printable
// ASCII (and the quote and backslash) as \xNN.
std::string DictEntry(const std::string& bytes) {
  std::string entry = "\"";
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      entry.push_back(static_cast<char>(c));
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
      entry += escaped;
    }
  }
  return entry + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <corpus folder> <dictionary file>\n", argv[0]);
    return 2;
  }
  // The target's standing clock.
  syncer::testing::ManualClock clock(1700000000000000);
  const std::filesystem::path corpus = argv[1];
  std::filesystem::create_directories(corpus);

  std::ifstream in(HANDLER_MESSAGES_DESCRIPTORS, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  pb::FileDescriptorSet set;
  if (!set.ParseFromString(bytes.str())) {
    std::fprintf(stderr, "cannot read the descriptor set %s\n", HANDLER_MESSAGES_DESCRIPTORS);
    return 1;
  }
  pb::DescriptorPool pool;
  for (const auto& file : set.file()) {
    if (pool.BuildFile(file) == nullptr) {
      std::fprintf(stderr, "cannot build %s\n", file.name().c_str());
      return 1;
    }
  }
  pb::DynamicMessageFactory factory(&pool);

  struct Written {
    const syncer::handler_table::Row* row;
    std::string name;
    std::string input;
  };
  std::vector<Written> written;
  // Each row's ids request, for the sequences.
  std::vector<std::pair<const syncer::handler_table::Row*, std::unique_ptr<pb::Message>>> ids_requests;
  std::set<int> field_numbers;
  for (const syncer::handler_table::Row& row : syncer::handler_table::Rows()) {
    const std::string type = row.request().GetTypeName();
    const pb::Descriptor* descriptor = pool.FindMessageTypeByName(type);
    if (descriptor == nullptr) {
      std::fprintf(stderr, "no schema for %s\n", type.c_str());
      return 1;
    }
    for (int f = 0; f < descriptor->field_count(); ++f) field_numbers.insert(descriptor->field(f)->number());
    for (const bool all : {false, true}) {
      std::unique_ptr<pb::Message> request(factory.GetPrototype(descriptor)->New());
      Fill(request.get(), type, all, all, 0);
      const std::string base = std::string(row.name) + (all ? ".full" : ".ids");
      written.push_back({&row, base + ".bin", Input(row.handler, false, request->SerializePartialAsString())});
      if (row.forms == syncer::handler_table::Forms::kBoth) {
        std::string text;
        if (!pblite_test::ReflectionWrite(*request, &text)) {
          std::fprintf(stderr, "cannot write %s as PbLite\n", type.c_str());
          return 1;
        }
        written.push_back({&row, base + ".pblite", Input(row.handler, true, text)});
      }
      if (!all) ids_requests.emplace_back(&row, std::move(request));
    }
  }

  // The makers: one-call inputs that made ids on the seeded store.
  struct Maker {
    Written call;  // a copy: `written` grows below
    std::vector<std::string> made;
  };
  std::vector<Maker> makers;
  for (const Written& w : written) {
    Run run;
    if (!RunInput(w.input, &run)) {
      std::fprintf(stderr, "the seed store cannot be made\n");
      return 1;
    }
    if (run.letters == "S" && !run.made.ids().empty()) makers.push_back({w, run.made.ids()});
  }
  if (makers.empty()) {
    std::fprintf(stderr, "no request made an object\n");
    return 1;
  }
  const size_t one_calls = written.size();
  for (size_t r = 0; r < ids_requests.size(); ++r) {
    const auto& [row, request] = ids_requests[r];
    // The makers are tried from a place of the row's own, so that the
    // sequences spread over them.
    for (size_t m = 0; m < makers.size(); ++m) {
      const Maker& maker = makers[(r + m) % makers.size()];
      std::unique_ptr<pb::Message> named(request->New());
      named->CopyFrom(*request);
      if (!Replace(named.get(), PlaceholdersFor(maker.made))) continue;
      const std::string name = maker.call.name + ".then." + row->name;
      std::vector<syncer::fuzz::Step> steps = syncer::fuzz::SplitSteps(maker.call.input);
      steps.push_back({row->handler, false, named->SerializePartialAsString()});
      written.push_back({row, name + ".bin", syncer::fuzz::JoinSteps(steps)});
      if (row->forms == syncer::handler_table::Forms::kBoth) {
        std::string text;
        if (!pblite_test::ReflectionWrite(*named, &text)) {
          std::fprintf(stderr, "cannot write %s as PbLite\n", row->name);
          return 1;
        }
        steps.back() = {row->handler, true, text};
        written.push_back({row, name + ".pblite", syncer::fuzz::JoinSteps(steps)});
      }
      break;
    }
  }
  for (size_t m = 0; m < makers.size(); m += 4) {
    std::vector<syncer::fuzz::Step> steps;
    for (size_t n = m; n < makers.size() && n < m + 4; ++n) {
      for (syncer::fuzz::Step& step : syncer::fuzz::SplitSteps(makers[n].call.input)) steps.push_back(step);
    }
    written.push_back(
        {makers[m].call.row, "chain-" + std::to_string(m / 4 + 1) + ".bin", syncer::fuzz::JoinSteps(steps)});
  }
  std::printf("%zu one-call inputs, %zu makers, %zu sequences\n", one_calls, makers.size(), written.size() - one_calls);
  for (const Written& w : written) {
    if (!WriteFile(corpus / w.name, w.input)) {
      std::fprintf(stderr, "cannot write %s\n", (corpus / w.name).c_str());
      return 1;
    }
  }

  std::ostringstream dict;
  dict << "# The ids of the seeded store (seed_store.h), bare and quoted as the\n"
          "# PbLite form writes them, the binary form's keys of the fields of the\n"
          "# handler requests, and the PbLite form's tokens. Written by\n"
          "# make_handler_calls_corpus.\n";
  for (const std::string& id : syncer::fuzz::AllIds()) {
    dict << DictEntry(id) << "\n" << DictEntry("\"" + id + "\"") << "\n";
    // The binary form: a length before the id.
    dict << DictEntry(std::string(1, static_cast<char>(id.size())) + id) << "\n";
  }
  for (const int number : field_numbers) {
    if (number > 0x0fffffff) continue;
    for (const int wire_type : {0, 1, 2, 5}) {
      std::string key;
      uint32_t tag = (static_cast<uint32_t>(number) << 3) | wire_type;
      while (tag >= 0x80) {
        key.push_back(static_cast<char>((tag & 0x7f) | 0x80));
        tag >>= 7;
      }
      key.push_back(static_cast<char>(tag));
      dict << DictEntry(key) << "\n";
    }
  }
  for (const char* token : {"[", "]", "[]", "null", ",null", "[null,", "\"\"", ",1", ",0", "[[", "]]", "1e999", "-0",
                            "\"\\u0000\"", "\"\\ud800\"", "temp:"}) {
    dict << DictEntry(token) << "\n";
  }
  // The sequences: the end of a step, and the placeholders of made ids, bare
  // and as a binary string field's length and bytes.
  dict << DictEntry(std::string(syncer::fuzz::kStepEnd)) << "\n";
  for (char digit = '0'; digit <= '9'; ++digit) {
    dict << DictEntry(std::string("$") + digit) << "\n" << DictEntry(std::string("\x02$") + digit) << "\n";
  }
  if (!WriteFile(argv[2], dict.str())) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }

  // What the inputs reach on the seeded store, each on a store of its own.
  int served = 0;
  for (const Written& w : written) {
    Run run;
    if (!RunInput(w.input, &run)) {
      std::fprintf(stderr, "the seed store cannot be made\n");
      return 1;
    }
    served += run.letters.find_first_not_of('S') == std::string::npos;
    std::printf("%s %s%s%s\n", run.letters.c_str(), w.name.c_str(), run.last_failure.empty() ? "" : ": ",
                run.last_failure.c_str());
  }
  std::printf("%d of %zu inputs served in every call\n", served, written.size());
  return 0;
}
