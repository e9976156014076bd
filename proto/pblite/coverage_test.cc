// Which message classes have the PbLite methods: every class except those of
// messages with the option (js_gen.omit_message) and the messages nested in
// them, in the test schemas and in the engine's. The class lists come from
// protoc (testdata/list_classes.cc); what each class has is asked of the
// compiled class itself.
#include <map>
#include <set>
#include <string>

#include <google/protobuf/io/zero_copy_stream.h>
#include <gtest/gtest.h>

#include "engine_classes.inc"
#include "test_classes.inc"

namespace {

using google::protobuf::io::ZeroCopyInputStream;
using google::protobuf::io::ZeroCopyOutputStream;

// The five methods with their exact signatures.
template <typename T>
constexpr int PbLiteMethodCount() {
  int count = 0;
  if constexpr (requires { static_cast<bool (T::*)(const void*, int)>(&T::ParsePartialFromPbLiteArray); }) ++count;
  if constexpr (requires { static_cast<bool (T::*)(const std::string&)>(&T::ParsePartialFromPbLiteString); }) ++count;
  if constexpr (requires {
                  static_cast<bool (T::*)(bool, ZeroCopyInputStream*)>(&T::MergePartialFromPbLiteStream);
                })
    ++count;
  if constexpr (requires {
                  static_cast<bool (T::*)(std::string*) const>(&T::SerializePartialToPbLiteString);
                })
    ++count;
  if constexpr (requires {
                  static_cast<bool (T::*)(bool, ZeroCopyOutputStream*) const>(&T::SerializePartialToPbLiteStream);
                })
    ++count;
  // A class that has some of the methods under other names or signatures is
  // caught by the count not being 0 or 5.
  if constexpr (requires { &T::ParsePartialFromPbLiteArray; }) ++count;
  if constexpr (requires { &T::ParsePartialFromPbLiteString; }) ++count;
  if constexpr (requires { &T::MergePartialFromPbLiteStream; }) ++count;
  if constexpr (requires { &T::SerializePartialToPbLiteString; }) ++count;
  if constexpr (requires { &T::SerializePartialToPbLiteStream; }) ++count;
  return count;
}

struct Class {
  std::string file, name;
  int methods;  // 0 or 10 when right
};

#define LIST_CLASS(file, name, type) {file, name, PbLiteMethodCount<type>()},
const Class kEngineClasses[] = {ENGINE_CLASSES(LIST_CLASS)};
const Class kTestClasses[] = {TEST_CLASSES(LIST_CLASS)};

struct Coverage {
  int classes = 0, with = 0;
  std::set<std::string> without;
};

std::map<std::string, Coverage> CoverageByFile(const Class* begin, const Class* end) {
  std::map<std::string, Coverage> files;
  for (const Class* c = begin; c != end; ++c) {
    Coverage& coverage = files[c->file];
    ++coverage.classes;
    EXPECT_TRUE(c->methods == 0 || c->methods == 10) << c->name << " has some PbLite methods, not all";
    if (c->methods == 10) {
      ++coverage.with;
    } else {
      coverage.without.insert(c->name);
    }
  }
  return files;
}

TEST(PbLiteCoverageTest, TestSchemas) {
  const auto files = CoverageByFile(std::begin(kTestClasses), std::end(kTestClasses));
  ASSERT_EQ(files.size(), 2u);
  const Coverage& full = files.at("pblite_types.proto");
  EXPECT_EQ(full.classes, 10);
  EXPECT_EQ(full.with, 7);
  EXPECT_EQ(full.without, (std::set<std::string>{"pblite_test.Omitted", "pblite_test.Omitted.Inside",
                                                  "pblite_test.Omitted.Inside.Deeper"}));
  const Coverage& lite = files.at("pblite_lite.proto");
  EXPECT_EQ(lite.classes, 7);
  EXPECT_EQ(lite.with, 5);
  EXPECT_EQ(lite.without, (std::set<std::string>{"pblite_test.LiteOmitted", "pblite_test.LiteOmitted.Inner"}));
}

TEST(PbLiteCoverageTest, EngineSchemas) {
  struct Expected {
    int classes, with;
  };
  const std::map<std::string, Expected> expected = {
      {"id.proto", {9, 1}},
  };
  const auto files = CoverageByFile(std::begin(kEngineClasses), std::end(kEngineClasses));
  for (const auto& [file, e] : expected) {
    ASSERT_TRUE(files.count(file)) << file;
    EXPECT_EQ(files.at(file).classes, e.classes) << file;
    EXPECT_EQ(files.at(file).with, e.with) << file;
  }
  EXPECT_EQ(files.at("id.proto").without.count("proto.id.TagGroup"), 0u);
}

}  // namespace
