// The handler messages, the autocomplete results and the UI command in the
// PbLite text form, beside the binary one: which classes have the methods,
// what the containers keep, how every class writes and reads back with each
// of its fields set, and the texts that the page is known to send.
//
// Lite classes carry no descriptors. Messages with every field set are built
// as dynamic messages from a descriptor set of the same schemas and handed to
// the lite classes in the binary form; the C++ class of each message comes
// from a list that protoc writes (handler_classes.inc).
#include <concepts>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/message_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include "handler_classes.inc"
#include "pblite_methods.h"
#include "proto/pblite/pblite.h"
#include "reflection_writer.h"
#include "testing/random_message.h"

namespace {

namespace pb = google::protobuf;

// The five methods, and the two bodies that the classes embedding this one
// call.
template <typename T>
concept HasPbLite = pblite_test::HasPbLiteMethods<T> &&
    requires(T m, const T& c, syncer::pblite::Reader* reader, syncer::pblite::Writer* writer) {
  { PbLiteMerge(reader, &m) } -> std::same_as<bool>;
  { PbLiteWrite(writer, c) } -> std::same_as<bool>;
};

// Any one of them, under whatever signature.
template <typename T>
constexpr bool HasAnyPbLite() {
  constexpr bool merges = requires(T m, syncer::pblite::Reader * reader) { PbLiteMerge(reader, &m); };
  constexpr bool writes = requires(const T& c, syncer::pblite::Writer* writer) { PbLiteWrite(writer, c); };
  return pblite_test::HasAnyPbLiteMethod<T>() || merges || writes;
}

// The two handlers whose messages travel in the binary form only.
constexpr bool BinaryOnly(std::string_view name) {
  for (std::string_view container : {"proto.handlers.SaveDeviceContacts", "proto.handlers.MarkRootIdsSafeToOpen"}) {
    if (name == container || (name.starts_with(container) && name[container.size()] == '.')) return true;
  }
  return false;
}

// A top-level message of handlers.proto: one of the 128 containers.
constexpr bool IsContainer(std::string_view file, std::string_view name) {
  constexpr std::string_view kPackage = "proto.handlers.";
  return file == "handlers.proto" && name.substr(kPackage.size()).find('.') == std::string_view::npos;
}

#define CHECK_METHODS(file, name, type)                                     \
  static_assert(BinaryOnly(name) ? !HasAnyPbLite<type>() : HasPbLite<type>, \
                name " has the PbLite methods exactly when it is not binary-only");
HANDLER_CLASSES(CHECK_METHODS)
#undef CHECK_METHODS

#define COUNT_CLASS(file, name, type) +1
#define COUNT_WITH(file, name, type) +(HasPbLite<type> ? 1 : 0)
#define COUNT_HANDLERS_WITH(file, name, type) +(std::string_view(file) == "handlers.proto" && HasPbLite<type> ? 1 : 0)
#define COUNT_CONTAINERS(file, name, type) +(IsContainer(file, name) ? 1 : 0)
static_assert(0 HANDLER_CLASSES(COUNT_CLASS) == 393 + 5 + 1, "393 handler classes, 5 autocomplete, 1 command");
static_assert(0 HANDLER_CLASSES(COUNT_HANDLERS_WITH) == 387, "all handler classes but six have PbLite");
static_assert(0 HANDLER_CLASSES(COUNT_WITH) == 387 + 5 + 1, "the autocomplete and command classes have PbLite");
static_assert(0 HANDLER_CLASSES(COUNT_CONTAINERS) == 128, "one container per handler value");
#undef COUNT_CLASS
#undef COUNT_WITH
#undef COUNT_HANDLERS_WITH
#undef COUNT_CONTAINERS

// The schemas of the three files and of what they import, as descriptors.
class Schemas {
 public:
  static Schemas& Get() {
    static auto* schemas = new Schemas;
    return *schemas;
  }

  // A new empty dynamic message of the type, or null.
  std::unique_ptr<pb::Message> New(const std::string& name) {
    const pb::Descriptor* descriptor = pool_.FindMessageTypeByName(name);
    if (descriptor == nullptr) return nullptr;
    return std::unique_ptr<pb::Message>(factory_.GetPrototype(descriptor)->New());
  }

  // A message of the type with every declared field set (repeated fields with
  // one to three elements), and nested messages filled two levels down.
  std::unique_ptr<pb::Message> Filled(const std::string& name, std::mt19937_64* random) {
    auto message = New(name);
    if (message == nullptr) return nullptr;
    syncer::testing::RandomMessageOptions options;
    options.fill_probability = 1;
    options.max_depth = 2;
    options.max_repeated = 3;
    syncer::testing::FillRandomly(message.get(), random, options);
    return message;
  }

  bool loaded() const { return loaded_; }

 private:
  Schemas() {
    std::ifstream in(HANDLER_MESSAGES_DESCRIPTORS, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    pb::FileDescriptorSet set;
    if (!set.ParseFromString(bytes.str())) return;
    // protoc lists every file after the files it imports.
    for (const auto& file : set.file()) {
      if (pool_.BuildFile(file) == nullptr) return;
    }
    loaded_ = true;
  }

  pb::DescriptorPool pool_;
  pb::DynamicMessageFactory factory_{&pool_};
  bool loaded_ = false;
};

// Fields of the message itself (not of nested ones) that are not present.
std::vector<std::string> MissingFields(const pb::Message& message) {
  std::vector<std::string> missing;
  const pb::Descriptor* descriptor = message.GetDescriptor();
  const pb::Reflection* reflection = message.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const pb::FieldDescriptor* field = descriptor->field(i);
    const bool present =
        field->is_repeated() ? reflection->FieldSize(message, field) > 0 : reflection->HasField(message, field);
    if (!present) missing.push_back(field->name());
  }
  return missing;
}

// The binary form of a dynamic message. Its strings hold the UTF-8 encodings
// of lone surrogates, which the reflection serializer complains about; the
// generated lite classes take them as they are, like any proto2 string.
std::string Bytes(const pb::Message& message) {
  pb::LogSilencer silence;
  return message.SerializePartialAsString();
}

// What the tests below need of one class, behind plain function pointers, so
// that each check is compiled once and not once per class.
struct LiteClass {
  const char* name;
  bool container;
  pb::MessageLite* (*make)();
  void (*discard_unknown)(pb::MessageLite*);
  // All null for the binary-only classes.
  pblite_test::PbLiteCalls pblite;
};

template <typename T>
LiteClass Describe(const char* file, const char* name) {
  return {name, IsContainer(file, name), []() -> pb::MessageLite* { return new T; },
          [](pb::MessageLite* m) { static_cast<T*>(m)->DiscardUnknownFields(); }, pblite_test::PbLiteCallsOf<T>()};
}

const std::vector<LiteClass>& Classes() {
#define DESCRIBE(file, name, type) Describe<type>(file, name),
  static const auto* classes = new std::vector<LiteClass>{HANDLER_CLASSES(DESCRIBE)};
#undef DESCRIBE
  return *classes;
}

// A class with PbLite, against messages with every field set.
void ExpectRoundTrips(const LiteClass& c, std::mt19937_64* random) {
  SCOPED_TRACE(c.name);
  for (int i = 0; i < 3; ++i) {
    auto filled = Schemas::Get().Filled(c.name, random);
    ASSERT_NE(filled, nullptr);
    ASSERT_EQ(MissingFields(*filled), std::vector<std::string>{});
    const std::string bytes = Bytes(*filled);

    // The lite class takes every field: nothing is left over as unknown.
    std::unique_ptr<pb::MessageLite> m(c.make());
    ASSERT_TRUE(m->ParsePartialFromString(bytes));
    c.discard_unknown(m.get());
    ASSERT_EQ(m->SerializePartialAsString(), bytes);

    // It writes what a writer over the schema's reflection writes, and reads
    // that text back whole.
    std::string text, expected;
    ASSERT_TRUE(c.pblite.write(*m, &text));
    ASSERT_TRUE(pblite_test::ReflectionWrite(*filled, &expected));
    ASSERT_EQ(text, expected);
    std::unique_ptr<pb::MessageLite> back(c.make());
    ASSERT_TRUE(c.pblite.read(back.get(), text)) << text;
    ASSERT_EQ(back->SerializePartialAsString(), bytes) << text;
  }
}

TEST(HandlerMessagesPbLiteTest, EveryClassReadsBackWhatItWritesWithEveryFieldSet) {
  ASSERT_TRUE(Schemas::Get().loaded()) << HANDLER_MESSAGES_DESCRIPTORS;
  std::mt19937_64 random(7);
  int classes = 0;
  for (const LiteClass& c : Classes()) {
    if (c.pblite.write == nullptr) continue;
    ExpectRoundTrips(c, &random);
    ++classes;
  }
  EXPECT_EQ(classes, 387 + 5 + 1);
}

// Parses the bytes of messages with fields into a container, which must keep
// none of them.
void ExpectContainerKeepsNothing(const LiteClass& c) {
  SCOPED_TRACE(c.name);
  std::mt19937_64 random(3);
  std::vector<std::string> inputs;
  for (const std::string& other : {std::string(c.name) + ".Request", std::string(c.name) + ".Response",
                                   std::string("proto.handlers.SendMessage.Request")}) {
    auto filled = Schemas::Get().Filled(other, &random);
    ASSERT_NE(filled, nullptr) << other;
    inputs.push_back(Bytes(*filled));
  }
  ASSERT_FALSE(inputs.back().empty());
  for (const std::string& bytes : inputs) {
    std::unique_ptr<pb::MessageLite> container(c.make());
    ASSERT_TRUE(container->ParseFromString(bytes));
    // The runtime keeps what the container does not declare until it is
    // discarded, as every lite parse of the engine does.
    EXPECT_EQ(container->SerializeAsString(), bytes);
    c.discard_unknown(container.get());
    EXPECT_EQ(container->ByteSizeLong(), 0u);
    EXPECT_EQ(container->SerializeAsString(), "");
    if (c.pblite.write != nullptr) {
      std::string text;
      ASSERT_TRUE(c.pblite.write(*container, &text));
      EXPECT_EQ(text, "[]");
    }
  }
  if (c.pblite.read != nullptr) {
    // In the text form a container takes no value at all.
    for (const auto& [text, parses] : {std::pair{"[null,null]", true}, {"[null,1]", false}, {"[null,\"a\"]", false}}) {
      std::unique_ptr<pb::MessageLite> container(c.make());
      EXPECT_EQ(c.pblite.read(container.get(), text), parses) << text;
    }
  }
}

TEST(HandlerMessagesPbLiteTest, ContainersKeepNothingOfWhatTheyParse) {
  ASSERT_TRUE(Schemas::Get().loaded()) << HANDLER_MESSAGES_DESCRIPTORS;
  int containers = 0;
  for (const LiteClass& c : Classes()) {
    if (!c.container) continue;
    ExpectContainerKeepsNothing(c);
    ++containers;
  }
  EXPECT_EQ(containers, 128);
}

// A message built by hand, its text, and its binary form.
struct Example {
  const char* what;
  std::function<void()> check;
};

template <typename M>
Example Text(const char* what, std::function<void(M*)> build, std::string text) {
  return {what, [build, text] {
            M m;
            build(&m);
            std::string written;
            ASSERT_TRUE(m.SerializePartialToPbLiteString(&written));
            EXPECT_EQ(written, text);
            M read;
            ASSERT_TRUE(read.ParsePartialFromPbLiteString(text));
            EXPECT_EQ(read.SerializeAsString(), m.SerializeAsString());
            // And unchanged through the binary form.
            M binary;
            ASSERT_TRUE(binary.ParseFromString(m.SerializeAsString()));
            std::string rewritten;
            ASSERT_TRUE(binary.SerializePartialToPbLiteString(&rewritten));
            EXPECT_EQ(rewritten, text);
          }};
}

using proto::parts::UiCommand;

TEST(HandlerMessagesPbLiteTest, KnownTexts) {
  const Example examples[] = {
      // Responses that begin at field 2 keep the gap in front.
      Text<proto::handlers::CreateChildFolder_Response>(
          "folder id", [](auto* m) { m->set_folder_id("id"); }, R"([null,null,"id"])"),
      Text<proto::handlers::ResolveSecretPath_Response>(
          "a folder", [](auto* m) { m->set_folder_id("f"); }, R"([null,null,null,"f"])"),
      Text<proto::handlers::ResolveSecretPath_Response>(
          "a thread", [](auto* m) { m->set_thread_id("t"); }, R"([null,null,"t"])"),
      // A default is written when set and only then.
      Text<proto::handlers::ToggleMessageLike_Request>(
          "emoji unset", [](auto*) {}, "[]"),
      Text<proto::handlers::ToggleMessageLike_Request>(
          "emoji set to its default", [](auto* m) { m->set_emoji_name("thumbsup"); }, R"([null,null,null,"thumbsup"])"),
      Text<proto::handlers::UpdateWorkgroupMember_Request>(
          "level set to its default", [](auto* m) { m->set_level(m->level()); }, "[null,null,null,-10]"),
      Text<UiCommand>(
          "empty command", [](auto*) {}, "[]"),
      Text<UiCommand>(
          "id, flags and a child",
          [](UiCommand* m) {
            m->set_id("a");
            m->set_flags(5);
            m->add_children()->set_label("b");
          },
          R"([null,"a",null,5,[[null,null,"b"]]])"),
      Text<UiCommand>(
          "two flag bits", [](UiCommand* m) { m->set_flags(0x3); }, "[null,null,null,3]"),
      Text<UiCommand>(
          "three levels of children",
          [](UiCommand* m) {
            m->set_id("1");
            UiCommand* second = m->add_children();
            second->set_id("2");
            UiCommand* third = second->add_children();
            third->set_id("3");
            third->add_children()->set_detail("4");
            third->add_children()->set_label("5");
            second->add_children();
          },
          R"([null,"1",null,null,[[null,"2",null,null,[[null,"3",null,null,[[null,null,null,null,null,"4"],)"
          R"([null,null,"5"]]],[]]]]])"),
  };
  for (const auto& e : examples) {
    SCOPED_TRACE(e.what);
    e.check();
  }

  // Both forms of the empty command are empty.
  EXPECT_EQ(UiCommand().SerializeAsString(), "");
}

}  // namespace
