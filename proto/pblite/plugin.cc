// protoc-gen-pblite: adds the PbLite methods to the classes that --cpp_out
// generates, through its insertion points, in the same protoc run.
//
// For every message without the option (js_gen.omit_message), at any depth of
// nesting: the five PbLite methods in the class, the two bodies they share in
// the namespace (proto/pblite/pblite.h), all written in terms of the Reader and
// Writer of proto/pblite. For every message of a lite file:
// DiscardUnknownFields(), since the lite runtime keeps the unknown fields that
// the engine's lite messages must drop.
//
// Accessors are named as --cpp_out names them (a field called "delete" has
// delete_()), so the code goes through protoc's own naming functions.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/cpp/names.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/unknown_field_set.h>

namespace {

namespace pb = google::protobuf;
namespace cpp = google::protobuf::compiler::cpp;

// Generate looks this full name up in the descriptor pool of the file at hand. When no schema
// there declares the extension the lookup gives null, OptionIsSet answers false, and no message
// counts as omitted.
constexpr char kOmitMessageOption[] = "js_gen.omit_message";

// The setting belongs to the file, so all messages of one file agree on it. It decides whether
// they get DiscardUnknownFields(), and in DiscardBody whether a field's type can be asked to
// discard in turn.
bool IsLite(const pb::FileDescriptor* file) { return file->options().optimize_for() == pb::FileOptions::LITE_RUNTIME; }

// The value of a boolean custom option of the message. The plugin does not
// link the option's schema, so the option arrives as an unknown field of the
// message's options; the last occurrence counts, as for any scalar field.
bool OptionIsSet(const pb::Descriptor* message, const pb::FieldDescriptor* option) {
  // Without a declared extension there is no number to search for, and no message can carry the
  // option.
  if (option == nullptr) return false;
  const pb::Message& options = message->options();
  const pb::UnknownFieldSet& unknown = options.GetReflection()->GetUnknownFields(options);
  bool value = false;
  // The scan runs to the end rather than stopping at the first hit: occurrences of 1 and then 0
  // give false.
  for (int i = 0; i < unknown.field_count(); ++i) {
    const pb::UnknownField& field = unknown.field(i);
    // The wire type is tested too, because varint() may be called only on a varint field; an entry
    // with the same number but another type is passed over.
    if (field.number() == option->number() && field.type() == pb::UnknownField::TYPE_VARINT) {
      value = field.varint() != 0;
    }
  }
  return value;
}

// Descriptors list fields in the order of declaration, but places in the text follow field
// numbers. WriteBody needs the ascending order because its running index only moves forward:
// fields declared as 3, 1 must be written as 1, 3.
std::vector<const pb::FieldDescriptor*> FieldsByNumber(const pb::Descriptor* message) {
  std::vector<const pb::FieldDescriptor*> fields;
  for (int i = 0; i < message->field_count(); ++i) fields.push_back(message->field(i));
  std::sort(fields.begin(), fields.end(),
            [](const pb::FieldDescriptor* a, const pb::FieldDescriptor* b) { return a->number() < b->number(); });
  return fields;
}

// The pieces of generated code for one numeric, bool or enum field. The generated body declares a
// variable of `type` and passes its address to the `read` method, so the two must fit each other
// exactly.
struct Scalar {
  std::string type;   // the C++ type the reader fills
  std::string read;   // the Reader method
  std::string write;  // the Writer method
};

// Types no schema of the engine uses in a PbLite message take the form of
// their closest kin: the zigzag and fixed 32-bit types and sfixed64 as plain
// decimal integers; only fixed64 is quoted.
Scalar ScalarOf(const pb::FieldDescriptor* field) {
  // Enums travel as int32_t, which is why MergeBody has to cast before it calls a singular enum
  // setter.
  switch (field->type()) {
    case pb::FieldDescriptor::TYPE_INT32:
    case pb::FieldDescriptor::TYPE_SINT32:
    case pb::FieldDescriptor::TYPE_SFIXED32:
    case pb::FieldDescriptor::TYPE_ENUM:
      return {"int32_t", "ReadInt32", "WriteInt32"};
    case pb::FieldDescriptor::TYPE_UINT32:
    case pb::FieldDescriptor::TYPE_FIXED32:
      return {"uint32_t", "ReadUInt32", "WriteUInt32"};
    case pb::FieldDescriptor::TYPE_INT64:
    case pb::FieldDescriptor::TYPE_SINT64:
    case pb::FieldDescriptor::TYPE_SFIXED64:
      return {"int64_t", "ReadInt64", "WriteInt64"};
    case pb::FieldDescriptor::TYPE_UINT64:
      return {"uint64_t", "ReadUInt64", "WriteUInt64"};
    case pb::FieldDescriptor::TYPE_FIXED64:
      return {"uint64_t", "ReadFixed64", "WriteFixed64"};
    case pb::FieldDescriptor::TYPE_FLOAT:
      // A float is read by its own method, which applies the float range, but written by the
      // double one. The text therefore shows the widened value: 0.1f becomes
      // 0.100000001490116119385.
      return {"float", "ReadFloat", "WriteDouble"};
    case pb::FieldDescriptor::TYPE_DOUBLE:
      return {"double", "ReadDouble", "WriteDouble"};
    case pb::FieldDescriptor::TYPE_BOOL:
      return {"bool", "ReadBool", "WriteBool"};
    default:
      // Strings, bytes, messages and groups end here. Callers test IsMessage and IsString first,
      // so these empty names do not reach the generated code.
      return {};
  }
}

// The C++ type is MESSAGE for groups as well, so a group takes the same path as a message field
// and is written as a nested array.
bool IsMessage(const pb::FieldDescriptor* field) { return field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE; }

// True for both string and bytes fields, which share ReadString and WriteString.
bool IsString(const pb::FieldDescriptor* field) { return field->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING; }

// Generate first collects the file's messages, then checks them, and only then builds and inserts
// text. The helpers are static and pass everything through arguments, so no state carries over
// from one file to the next.
class Generator : public pb::compiler::CodeGenerator {
 public:
  bool Generate(const pb::FileDescriptor* file, const std::string& parameter, pb::compiler::GeneratorContext* context,
                std::string* error) const override;

 private:
  struct Message {
    const pb::Descriptor* descriptor;
    bool pblite;  // has the PbLite methods
  };

  // Every message of the file, outer ones before the ones nested in them.
  static void Collect(const pb::Descriptor* message, bool omitted, const pb::FieldDescriptor* option,
                      std::vector<Message>* out);
  static bool HasPbLite(const pb::Descriptor* message, const pb::FieldDescriptor* option);
  static bool Check(const Message& message, const pb::FieldDescriptor* option, std::string* error);

  static void Insert(pb::compiler::GeneratorContext* context, const std::string& file, const std::string& point,
                     const std::string& text);
  static std::string ClassScope(const Message& message, bool lite);
  static std::string Declarations(const Message& message);
  static std::string Definitions(const Message& message, bool lite);
  static std::string MergeBody(const pb::Descriptor* message);
  static std::string WriteBody(const pb::Descriptor* message);
  static std::string DiscardBody(const pb::Descriptor* message);
};

// Walks down the nesting. `omitted` is a copy for each call, so a message hands its state to the
// types inside it but not to its siblings: with the option on Outer, Outer.Inner is omitted
// whatever its own options say.
void Generator::Collect(const pb::Descriptor* message, bool omitted, const pb::FieldDescriptor* option,
                        std::vector<Message>* out) {
  omitted = omitted || OptionIsSet(message, option);
  // Omitted messages are recorded as well, since in a lite file they still need
  // DiscardUnknownFields().
  out->push_back({message, !omitted});
  for (int i = 0; i < message->nested_type_count(); ++i) Collect(message->nested_type(i), omitted, option, out);
}

// Answers the same question as Collect, but climbs from the inside out. Check needs it for field
// types, which may be defined in an imported file and so be absent from the collected list.
bool Generator::HasPbLite(const pb::Descriptor* message, const pb::FieldDescriptor* option) {
  for (const pb::Descriptor* d = message; d != nullptr; d = d->containing_type()) {
    if (OptionIsSet(d, option)) return false;
  }
  return true;
}

// The generator writes what it can write correctly and refuses the rest
// before any code is emitted.
bool Generator::Check(const Message& message, const pb::FieldDescriptor* option, std::string* error) {
  // An omitted message gets no PbLite bodies, so its fields may have any type, maps included.
  if (!message.pblite) return true;
  for (int i = 0; i < message.descriptor->field_count(); ++i) {
    const pb::FieldDescriptor* field = message.descriptor->field(i);
    const std::string where = field->full_name() + ": ";
    // A map field counts as repeated and its entry type is nested in this very message, so it
    // would pass both tests below; it has to be caught here.
    if (field->is_map()) {
      *error = where + "map fields have no PbLite form";
      return false;
    }
    // WriteBody asks has_x() for singular fields, and that accessor exists only where presence is
    // tracked; a plain proto3 int32 has none. Repeated fields are asked for their size instead.
    if (!field->is_repeated() && !field->has_presence()) {
      *error = where + "fields without presence have no PbLite form";
      return false;
    }
    if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      const pb::Descriptor* type = field->message_type();
      // The generated bodies call PbLiteMerge and PbLiteWrite on the field's type, so the output
      // would not compile if that type lacked them. rfind with position 0 is a prefix test: a
      // package such as google.protobuf.compiler is refused too.
      if (!HasPbLite(type, option) || type->file()->package().rfind("google.protobuf", 0) == 0) {
        *error = where + "its type " + type->full_name() + " has no PbLite form";
        return false;
      }
    }
  }
  return true;
}

void Generator::Insert(pb::compiler::GeneratorContext* context, const std::string& file, const std::string& point,
                       const std::string& text) {
  // The printer gives its unused buffer back to the stream when it is destroyed. The stream is
  // declared first so that it outlives the printer.
  std::unique_ptr<pb::io::ZeroCopyOutputStream> out(context->OpenForInsert(file, point));
  pb::io::Printer printer(out.get(), '$');
  // PrintRaw copies the text as it stands, so the '$' given to the printer as its variable
  // delimiter has no effect here.
  printer.PrintRaw(text);
}

// The result is empty for an omitted message of a full-runtime file, and Generate then opens no
// insertion point for it.
std::string Generator::ClassScope(const Message& message, bool lite) {
  std::string text;
  if (message.pblite) {
    text +=
        "  // PbLite text form (proto/pblite/pblite.h).\n"
        "  bool ParsePartialFromPbLiteArray(const void* data, int size);\n"
        "  bool ParsePartialFromPbLiteString(const std::string& text);\n"
        "  bool MergePartialFromPbLiteStream(bool numeric_bools, ::google::protobuf::io::ZeroCopyInputStream* in);\n"
        "  bool SerializePartialToPbLiteString(std::string* out) const;\n"
        "  bool SerializePartialToPbLiteStream(bool numeric_bools, ::google::protobuf::io::ZeroCopyOutputStream* out) "
        "const;\n";
  }
  // Independent of the branch above: an omitted message in a lite file gets this method alone.
  if (lite) {
    text +=
        "  // Drops the unknown fields of this message and of the lite messages in it.\n"
        "  void DiscardUnknownFields();\n";
  }
  return text;
}

// Both functions are declared in the header, so that bodies can call each other in any order,
// recursively, and from other generated files whose messages embed this one. ClassName gives the
// flattened name of a nested type, as in LiteMessage_Item.
std::string Generator::Declarations(const Message& message) {
  const std::string name = cpp::ClassName(message.descriptor);
  return "bool PbLiteMerge(::syncer::pblite::Reader* reader, " + name + "* msg);\n" +
         "bool PbLiteWrite(::syncer::pblite::Writer* writer, const " + name + "& msg);\n";
}

// Builds a loop around one switch: each turn fetches the index and token kind of the next element,
// and the case for that field number consumes it. A failure returns at once, so fields merged
// before it stay in the message.
std::string Generator::MergeBody(const pb::Descriptor* message) {
  std::string text;
  text += "  if (!reader->BeginMessage()) return false;\n";
  text += "  int index = 0;\n";
  text += "  int kind;\n";
  text += "  for (;;) {\n";
  text += "    if (!reader->ReadElementIndex(&index, &kind)) return false;\n";
  text += "    switch (index) {\n";
  // Index -1 marks the end of the message's array. Field numbers start at 1, so it cannot clash
  // with a field.
  text += "      case -1:\n";
  text += "        return reader->EndMessage();\n";
  for (const pb::FieldDescriptor* field : FieldsByNumber(message)) {
    const std::string name = cpp::FieldName(field);
    // The braces give each case a scope of its own, since many of them declare a variable called
    // `value`. The trailing comment shows the schema name, which may differ from the accessor
    // name: `delete` against `delete_`.
    text += "      case " + std::to_string(field->number()) + ": {  // " + field->name() + "\n";
    if (field->is_repeated()) {
      text += "        int element_kind;\n";
      if (!IsMessage(field) && !IsString(field)) text += "        auto* values = msg->mutable_" + name + "();\n";
      // `step` has three outcomes: zero ends the array, a negative value is an error, anything
      // else announces an element. The loop condition stops only on zero, so the body must test
      // for the error before it touches the element.
      text += "        for (int step = reader->BeginArray(kind, &element_kind); step != 0;\n";
      text += "             step = reader->NextInArray(&element_kind)) {\n";
      text += "          if (step < 0) return false;\n";
      if (IsMessage(field)) {
        // The order of the two operands matters: add_x() runs only once the element is known to
        // open an array. A null element therefore fails without leaving an empty message behind.
        text += "          if (element_kind != ::syncer::pblite::kTokenOpenBracket ||\n";
        text += "              !PbLiteMerge(reader, msg->add_" + name + "())) {\n";
        text += "            return false;\n";
        text += "          }\n";
      } else if (IsString(field)) {
        text += "          ::std::string_view value;\n";
        text += "          if (!reader->ReadString(element_kind, &value)) return false;\n";
        // Assigning by pointer and length copies the bytes into the message and keeps NUL bytes
        // inside the value.
        text += "          msg->add_" + name + "()->assign(value.data(), value.size());\n";
      } else {
        const Scalar scalar = ScalarOf(field);
        text += "          " + scalar.type + " value;\n";
        text += "          if (!reader->" + scalar.read + "(element_kind, &value)) return false;\n";
        text += "          values->Add(value);\n";
      }
      text += "        }\n";
    } else if (IsMessage(field)) {
      // mutable_x() returns the submessage that is already there, so new fields merge into it. The
      // kind is tested first, so that a number in this place does not create the submessage; a
      // failure inside the nested array does leave it set.
      text += "        if (kind != ::syncer::pblite::kTokenOpenBracket || !PbLiteMerge(reader, msg->mutable_" + name +
              "())) {\n";
      text += "          return false;\n";
      text += "        }\n";
    } else if (IsString(field)) {
      text += "        ::std::string_view value;\n";
      text += "        if (!reader->ReadString(kind, &value)) return false;\n";
      text += "        msg->set_" + name + "(value.data(), value.size());\n";
    } else {
      const Scalar scalar = ScalarOf(field);
      text += "        " + scalar.type + " value;\n";
      text += "        if (!reader->" + scalar.read + "(kind, &value)) return false;\n";
      if (field->type() == pb::FieldDescriptor::TYPE_ENUM) {
        // Any number is kept, declared by the enum or not.
        text +=
            "        msg->set_" + name + "(static_cast<" + cpp::QualifiedClassName(field->enum_type()) + ">(value));\n";
      } else {
        text += "        msg->set_" + name + "(value);\n";
      }
    }
    text += "        break;\n";
    text += "      }\n";
  }
  // Reached for index 0 and for numbers the message does not declare. Unknown elements are thus an
  // error here, not skipped as a binary parser would do.
  text += "      default:\n";
  text += "        return false;\n";
  text += "    }\n";
  text += "  }\n";
  return text;
}

// The generated body writes fields in ascending order and lets WriteFieldGap produce the commas
// and nulls between them. A false return at any point ends the write, with the earlier output left
// in place.
std::string Generator::WriteBody(const pb::Descriptor* message) {
  const std::vector<const pb::FieldDescriptor*> fields = FieldsByNumber(message);
  std::string text;
  text += "  if (!writer->WriteRaw('[')) return false;\n";
  // Only field code uses the counter, so a message without fields gets none and no unused variable
  // in its body.
  if (!fields.empty()) text += "  unsigned next_index = 0;\n";
  for (const pb::FieldDescriptor* field : fields) {
    const std::string name = cpp::FieldName(field);
    // The running index tells the writer how many places are still empty. With fields 1 and 3 set
    // to 5 and 7, the call for 3 comes after index 1 is filled and yields ",null,", giving
    // [null,5,null,7].
    const std::string gap = "writer->WriteFieldGap(" + std::to_string(field->number()) + ", &next_index)";
    std::string value_writer;
    if (IsMessage(field)) {
      value_writer = "PbLiteWrite(writer, value)";
    } else if (IsString(field)) {
      value_writer = "writer->WriteString(value)";
    } else {
      value_writer = "writer->" + ScalarOf(field).write + "(value)";
    }
    // An empty repeated field is left out altogether instead of being written as []. Reading []
    // adds no elements, so both mean the same.
    if (field->is_repeated()) {
      text += "  if (msg." + name + "_size() > 0) {  // " + field->name() + "\n";
      text += "    if (!" + gap + " || !writer->WriteRaw('[')) return false;\n";
      // Commas inside the array are handled here, because WriteFieldGap only counts the places of
      // the enclosing message.
      text += "    bool first = true;\n";
      text += "    for (const auto& value : msg." + name + "()) {\n";
      text += "      if (!first && !writer->WriteRaw(',')) return false;\n";
      text += "      first = false;\n";
      text += "      if (!" + value_writer + ") return false;\n";
      text += "    }\n";
      text += "    if (!writer->WriteRaw(']')) return false;\n";
      text += "  }\n";
    } else {
      // Presence decides, not the value: a field set to its default is written.
      text += "  if (msg.has_" + name + "()) {  // " + field->name() + "\n";
      text += "    const auto& value = msg." + name + "();\n";
      text += "    if (!" + gap + " || !" + value_writer + ") return false;\n";
      text += "  }\n";
    }
  }
  text += "  return writer->WriteRaw(']');\n";
  return text;
}

std::string Generator::DiscardBody(const pb::Descriptor* message) {
  // The lite runtime keeps unknown fields as raw bytes in a std::string, hence the template
  // argument. The member belongs to the message class, so this text works only inside a method of
  // it.
  std::string text = "  _internal_metadata_.Clear<std::string>();\n";
  for (const pb::FieldDescriptor* field : FieldsByNumber(message)) {
    // Full-runtime messages keep their unknown fields wherever they are.
    if (!IsMessage(field) || !IsLite(field->message_type()->file())) continue;
    const std::string name = cpp::FieldName(field);
    if (field->is_repeated()) {
      text += "  for (auto& value : *mutable_" + name + "()) value.DiscardUnknownFields();\n";
    } else {
      // The has_ test matters because mutable_x() would create an absent submessage, and
      // discarding would then change what the message serialises to.
      text += "  if (has_" + name + "()) mutable_" + name + "()->DiscardUnknownFields();\n";
    }
  }
  return text;
}

std::string Generator::Definitions(const Message& message, bool lite) {
  const std::string name = cpp::ClassName(message.descriptor);
  std::string text;
  if (message.pblite) {
    text += "bool PbLiteMerge(::syncer::pblite::Reader* reader, " + name + "* msg) {\n";
    text += MergeBody(message.descriptor);
    text += "}\n\n";
    text += "bool PbLiteWrite(::syncer::pblite::Writer* writer, const " + name + "& msg) {\n";
    text += WriteBody(message.descriptor);
    text += "}\n\n";
    text += "bool " + name + "::ParsePartialFromPbLiteArray(const void* data, int size) {\n";
    // A negative size converted to size_t would turn into a huge length, so it is refused before
    // the reader exists.
    text += "  if (size < 0) return false;\n";
    text += "  ::syncer::pblite::Reader reader(static_cast<const char*>(data), static_cast<size_t>(size), true);\n";
    text += "  return PbLiteMerge(&reader, this);\n";
    text += "}\n\n";
    text += "bool " + name + "::ParsePartialFromPbLiteString(const std::string& text) {\n";
    // Keeps the string form to the lengths that the `int size` of the array form can express.
    text += "  if (text.size() > static_cast<size_t>(::std::numeric_limits<int>::max())) return false;\n";
    text += "  ::syncer::pblite::Reader reader(text.data(), text.size(), true);\n";
    text += "  return PbLiteMerge(&reader, this);\n";
    text += "}\n\n";
    text += "bool " + name +
            "::MergePartialFromPbLiteStream(bool numeric_bools, ::google::protobuf::io::ZeroCopyInputStream* in) {\n";
    text += "  ::syncer::pblite::Reader reader(in, numeric_bools);\n";
    text += "  return PbLiteMerge(&reader, this);\n";
    text += "}\n\n";
    text += "bool " + name + "::SerializePartialToPbLiteString(std::string* out) const {\n";
    // WriteToString receives a plain function and an untyped pointer. The lambda captures nothing
    // and casts the pointer back to the class whose `this` is passed along.
    text += "  return ::syncer::pblite::WriteToString(\n";
    text += "      out,\n";
    text += "      [](::syncer::pblite::Writer* writer, const void* msg) {\n";
    text += "        return PbLiteWrite(writer, *static_cast<const " + name + "*>(msg));\n";
    text += "      },\n";
    text += "      this);\n";
    text += "}\n\n";
    text += "bool " + name +
            "::SerializePartialToPbLiteStream(bool numeric_bools, ::google::protobuf::io::ZeroCopyOutputStream* out) "
            "const {\n";
    text += "  ::syncer::pblite::Writer writer(out, numeric_bools);\n";
    text += "  return PbLiteWrite(&writer, *this);\n";
    text += "}\n\n";
  }
  if (lite) {
    text += "void " + name + "::DiscardUnknownFields() {\n";
    text += DiscardBody(message.descriptor);
    text += "}\n\n";
  }
  return text;
}

bool Generator::Generate(const pb::FileDescriptor* file, const std::string& parameter,
                         pb::compiler::GeneratorContext* context, std::string* error) const {
  const pb::FieldDescriptor* option = file->pool()->FindExtensionByName(kOmitMessageOption);
  std::vector<Message> messages;
  for (int i = 0; i < file->message_type_count(); ++i) Collect(file->message_type(i), false, option, &messages);
  // Every message is checked before the first insertion, so an unsupported field in the last one
  // does not leave half of the file extended.
  for (const Message& message : messages) {
    if (!Check(message, option, error)) return false;
  }
  const bool lite = IsLite(file);
  const bool any_pblite = std::any_of(messages.begin(), messages.end(), [](const Message& m) { return m.pblite; });
  // In a full-runtime file where every message is omitted there is nothing to add; that is a
  // success, not an error.
  if (!any_pblite && !lite) return true;

  const std::string base = cpp::StripProto(file->name());
  // Insertion points are found by file name, so these must equal the names that --cpp_out
  // produces: a/b.proto gives a/b.pb.h and a/b.pb.cc.
  const std::string header = base + ".pb.h";
  const std::string source = base + ".pb.cc";

  std::string declarations, definitions;
  for (const Message& message : messages) {
    const std::string scope = ClassScope(message, lite);
    if (!scope.empty()) Insert(context, header, "class_scope:" + message.descriptor->full_name(), scope);
    if (message.pblite) declarations += Declarations(message);
    definitions += Definitions(message, lite);
  }
  // DiscardUnknownFields() uses neither reader nor writer, so a lite file whose messages are all
  // omitted needs no includes or free declarations.
  if (any_pblite) {
    Insert(context, header, "includes", "#include \"proto/pblite/pblite.h\"\n");
    Insert(context, header, "namespace_scope", declarations);
    Insert(context, source, "includes",
           "#include <string_view>\n"
           "#include \"proto/pblite/reader.h\"\n"
           "#include \"proto/pblite/writer.h\"\n");
  }
  Insert(context, source, "namespace_scope", definitions);
  return true;
}

}  // namespace

// PluginMain reads protoc's request from standard input, calls Generate for the requested files
// and writes the response to standard output.
int main(int argc, char* argv[]) {
  Generator generator;
  return pb::compiler::PluginMain(argc, argv, &generator);
}
