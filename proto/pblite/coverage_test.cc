// Which message classes have the PbLite methods: every class except those of
// messages with the option (js_gen.omit_message) and the messages nested in
// them, in the test schemas and in the engine's. The class lists come from
// protoc (testdata/list_classes.cc); what each class has is asked of the
// compiled class itself.
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "engine_classes.inc"
#include "pblite_methods.h"
#include "reflection_writer.h"
#include "test_classes.inc"
#include "testing/random_message.h"

namespace {

using pblite_test::HasAnyPbLiteMethod;
using pblite_test::HasPbLiteMethods;

// One row of the class tables. LIST_CLASS fills it by position, so the order of the fields here
// and of the values in the macro must change together.
struct Class {
  // Views, not copies, so the characters they point to must outlive the tables. Code that needs a
  // std::string key converts explicitly.
  std::string_view file;
  std::string_view name;
  bool with;    // all five methods
  bool partly;  // some of them but not all, which is a fault
  bool full;    // a full-runtime class, with reflection
  // The round-trip test makes, writes and reads messages through these without naming the type. It
  // does so only for rows where both full and with are true.
  pblite_test::PbLiteCalls calls;
};

// Passed by name to the class lists, which apply it to each class. It ends in a comma so that the
// expansions join into one array initializer. A class with three of the five methods gets with =
// false and partly = true; one with none gets false for both. A lite class derives from
// MessageLite but not from Message, which is what makes full false for it.
#define LIST_CLASS(file, name, type)                      \
  {file,                                                  \
   name,                                                  \
   HasPbLiteMethods<type>,                                \
   HasAnyPbLiteMethod<type>() && !HasPbLiteMethods<type>, \
   std::is_base_of_v<google::protobuf::Message, type>,    \
   pblite_test::PbLiteCallsOf<type>()},
// Being constexpr, the tables are worked out by the compiler, so asking a class for its methods
// costs nothing at run time.
constexpr Class kEngineClasses[] = {ENGINE_CLASSES(LIST_CLASS)};
constexpr Class kTestClasses[] = {TEST_CLASSES(LIST_CLASS)};

// The tally for one schema file. As long as class names are unique, classes equals with plus the
// size of without; a name listed twice would be counted twice but kept once in the set.
struct Coverage {
  int classes = 0, with = 0;
  std::set<std::string> without;
};

// Groups the rows in [begin, end) by schema file. A file gets an entry only when a class of it is
// met, so a file without classes is absent from the result rather than present with zeros.
std::map<std::string, Coverage> CoverageByFile(const Class* begin, const Class* end) {
  std::map<std::string, Coverage> files;
  for (const Class* c = begin; c != end; ++c) {
    Coverage& coverage = files[std::string(c->file)];
    ++coverage.classes;
    // An EXPECT, so the count goes on after a failure. A partly covered class then also lands in
    // without, since its with is false.
    EXPECT_FALSE(c->partly) << c->name << " has some PbLite methods, not all";
    if (c->with) {
      ++coverage.with;
    } else {
      coverage.without.emplace(c->name);
    }
  }
  return files;
}

TEST(PbLiteCoverageTest, TestSchemas) {
  const auto files = CoverageByFile(std::begin(kTestClasses), std::end(kTestClasses));
  // ASSERT rather than EXPECT, because the at() calls below throw when a file is missing.
  ASSERT_EQ(files.size(), 2u);
  const Coverage& full = files.at("pblite_types.proto");
  EXPECT_EQ(full.classes, 11);
  EXPECT_EQ(full.with, 8);
  // 11 classes less 8 leaves these three: the omitted message and two levels nested in it, which
  // shows that the omission reaches deeper than direct children.
  EXPECT_EQ(full.without, (std::set<std::string>{"pblite_test.Omitted", "pblite_test.Omitted.Inside",
                                                 "pblite_test.Omitted.Inside.Deeper"}));
  const Coverage& lite = files.at("pblite_lite.proto");
  EXPECT_EQ(lite.classes, 7);
  EXPECT_EQ(lite.with, 5);
  EXPECT_EQ(lite.without, (std::set<std::string>{"pblite_test.LiteOmitted", "pblite_test.LiteOmitted.Inner"}));
}

// The classes of every schema file of the engine, and how many have the
// methods; where messages lack them, which ones.
struct Expected {
  int classes, with;
  std::set<std::string> without;
};

// In each row but that of api.proto, classes less with equals the number of names listed: for
// syncer.proto, 144 - 131 = 13. Adding a message to a schema means changing its row and the totals
// in EngineSchemas.
const std::map<std::string, Expected> kEngineExpected = {
    {"syncer.proto",
     {144,
      131,
      {"syncer.PresenceInfo", "syncer.RootMetadata", "syncer.ChecksumValue", "syncer.RowChecksum",
       "syncer.RowChecksums", "syncer.MultiAccountData", "syncer.MultiAccountData.AccountData", "syncer.Root",
       "syncer.Root.Element", "syncer.Receipt", "syncer.Receipt.ReceiptData",
       "syncer.Receipt.ReceiptData.GroupSequences", "syncer.Receipt.DebugMetaData"}}},
    {"api.proto", {155, 5, {}}},  // the five with the methods are checked below
    {"section.proto", {99, 98, {"proto.section.DocumentData"}}},
    {"threads_common.proto", {111, 110, {"proto.threads.DiffGroups"}}},
    {"fragments.proto",
     {21,
      18,
      {"proto.fragments.PbliteFragmentCollection", "proto.fragments.BinaryFragmentCollection",
       "proto.fragments.CollectionData"}}},
    {"id.proto",
     {9,
      1,
      {"proto.id.ChecksumFormulaSpec", "proto.id.ChecksumFormulaSpec.FamilySpec", "proto.id.GroupTombstone",
       "proto.id.RootChecksumForUser", "proto.id.UserMaxGroupSequencesCacheValue",
       "proto.id.MaxGroupSequencesCacheValue", "proto.id.MaxGroupSequencesCacheValue.GroupSequence",
       "proto.id.MaxGroupSequencesCacheValue.CachedRootData"}}},
    {"rollouts.proto", {4, 2, {"proto.rollouts.RolloutSpec", "proto.rollouts.RolloutSpec.Rule"}}},
    {"sidebar.proto", {6, 5, {"proto.sidebar.SidebarFolderObject"}}},
    {"users_common.proto", {53, 51, {"proto.users.AppleDevice", "proto.users.AndroidDevice"}}},
    {"metrics.proto", {5, 3, {"proto.metrics.MetricsConfig", "proto.metrics.MetricsConfig.MetricConfig"}}},
    {"formula.proto",
     {14, 11, {"proto.formula.RemoteFetch", "proto.formula.RemoteFetchList", "proto.formula.EvaluateRequest"}}},
    {"handlers.proto",
     {393,
      387,
      {"proto.handlers.SaveDeviceContacts", "proto.handlers.SaveDeviceContacts.Request",
       "proto.handlers.SaveDeviceContacts.Response", "proto.handlers.MarkRootIdsSafeToOpen",
       "proto.handlers.MarkRootIdsSafeToOpen.Request", "proto.handlers.MarkRootIdsSafeToOpen.Response"}}},
    {"access.proto", {10, 10, {}}},
    {"collab_common.proto", {2, 2, {}}},
    {"ekm_common.proto", {5, 5, {}}},
    {"elements_common.proto", {14, 14, {}}},
    {"files.proto", {14, 14, {}}},
    {"folders_common.proto", {6, 6, {}}},
    {"kestrane.proto", {97, 97, {}}},
    {"http_common.proto", {2, 2, {}}},
    {"feedback.proto", {5, 5, {}}},
    {"localization.proto", {3, 3, {}}},
    {"navigation.proto", {1, 1, {}}},
    {"teams_common.proto", {44, 44, {}}},
    {"user_requests_common.proto", {2, 2, {}}},
    {"github.proto", {5, 5, {}}},
    {"experiment_common.proto", {5, 5, {}}},
    {"bridge.proto", {156, 156, {}}},
    {"autocomplete.proto", {5, 5, {}}},
    {"parts.proto", {1, 1, {}}},
};

// Files that declare only enums.
const std::set<std::string> kEnumOnlyFiles = {"js_gen.proto", "affinity.proto", "handlers_enum.proto",
                                              "ranking_feature.proto", "clientperf.proto"};

TEST(PbLiteCoverageTest, EngineSchemas) {
  const auto files = CoverageByFile(std::begin(kEngineClasses), std::end(kEngineClasses));
  // The table and the built classes are compared in both directions. A built file that the table
  // lacks fails here; a table row with no built classes is only noted in the next loop.
  for (const auto& [file, coverage] : files) {
    EXPECT_TRUE(kEngineExpected.count(file)) << file << " is not in the table of expected coverage";
  }
  int classes = 0, with = 0;
  std::vector<std::string> not_built;
  for (const auto& [file, expected] : kEngineExpected) {
    if (!files.count(file)) {
      not_built.push_back(file);
      continue;
    }
    const Coverage& coverage = files.at(file);
    EXPECT_EQ(coverage.classes, expected.classes) << file;
    EXPECT_EQ(coverage.with, expected.with) << file;
    // The row for api.proto leaves its set empty although 155 - 5 = 150 classes lack the methods,
    // so comparing it would fail. The short list of those that have them is compared at the end
    // instead.
    if (file != "api.proto") EXPECT_EQ(coverage.without, expected.without) << file;
    classes += coverage.classes;
    with += coverage.with;
  }
  // Schema files that other work has still to add; once all are there, the
  // engine has 1,199 classes with the methods out of 1,391.
  for (const std::string& file : not_built) std::cout << "not built yet: " << file << "\n";
  // The sums cover only the files found, so they can reach the full totals only when no row was
  // skipped.
  if (not_built.empty()) {
    EXPECT_EQ(classes, 1391);
    EXPECT_EQ(with, 1199);
  }
  std::set<std::string> with_in_api;
  for (const Class& c : kEngineClasses) {
    if (c.file == "api.proto" && c.with) with_in_api.emplace(c.name);
  }
  EXPECT_EQ(with_in_api, (std::set<std::string>{"proto.api.FileUploadResponse", "proto.api.TasksSearchResponse",
                                                "proto.api.DebugRootResult", "proto.api.DebugRootResult.Element",
                                                "proto.api.DebugRootResult.TypeData"}));
}

TEST(PbLiteCoverageTest, EnumOnlyFilesHaveNoClasses) {
  for (const Class& c : kEngineClasses) EXPECT_EQ(kEnumOnlyFiles.count(std::string(c.file)), 0u) << c.name;
}

// Every full-runtime class of the engine with the methods, filled at random:
// the generated writer writes what the reflection writer writes, and the
// generated reader reads it back whole.
TEST(PbLiteCoverageTest, EngineClassesRoundTrip) {
  // The fixed seed gives the same sequence of random numbers on each run, so a failure can be
  // repeated.
  std::mt19937_64 random(11);
  syncer::testing::RandomMessageOptions options;
  options.max_depth = 2;
  options.max_repeated = 2;
  int classes = 0;
  // A full class's instances are Messages.
  auto make = [](const Class& c) {
    // static_cast does not check the type at run time. It is valid only for rows with full set,
    // which the loop below ensures before it calls this. The unique_ptr takes ownership of the new
    // message.
    return std::unique_ptr<google::protobuf::Message>(static_cast<google::protobuf::Message*>(c.calls.make()));
  };
  for (const Class& c : kEngineClasses) {
    if (!c.full || !c.with) continue;
    for (int i = 0; i < 4; ++i) {
      std::unique_ptr<google::protobuf::Message> m = make(c);
      syncer::testing::FillRandomly(m.get(), &random, options);
      std::string text, expected;
      ASSERT_TRUE(c.calls.write(*m, &text)) << c.name;
      ASSERT_TRUE(pblite_test::ReflectionWrite(*m, &expected)) << c.name;
      ASSERT_EQ(text, expected) << c.name;
      // Read into a fresh instance, so that a field the reader misses stays unset and shows up as
      // a difference from m.
      std::unique_ptr<google::protobuf::Message> back = make(c);
      ASSERT_TRUE(c.calls.read(back.get(), text)) << c.name << " " << text;
      ASSERT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*back, *m)) << c.name << " " << text;
    }
    ++classes;
  }
  // 1,199 classes with the methods, less the 549 of the lite files.
  EXPECT_EQ(classes, 650);
}

// Edge cases of the engine's own schemas.
TEST(PbLiteCoverageTest, StoredObjectHeaderFieldsAreWritten) {
  syncer::Thread thread;
  thread.set_id("i");
  thread.set_temp_id("t");
  thread.set_merged_state(syncer::MergedState::LOCAL);
  thread.set_root_id("r");
  thread.set_part_checksum(5);
  // The largest 64-bit unsigned value, 2^64 - 1. A JSON number held as a double could not carry it
  // exactly, which is why the expected text has it in quotes.
  thread.set_modality(18446744073709551615u);
  thread.set_is_guest(true);
  std::string text;
  ASSERT_TRUE(thread.SerializePartialToPbLiteString(&text));
  std::string nulls;
  // 98 nulls, for positions 2 to 99, so "t" stands at position 100, counting from 0. After it, the
  // enum and the bool appear as plain numbers, and the 5 as a quoted string.
  for (int i = 2; i < 100; ++i) nulls += "null,";
  EXPECT_EQ(text, "[null,\"i\"," + nulls + "\"t\",1,\"r\",\"5\",\"18446744073709551615\",1]");
  syncer::Thread back;
  ASSERT_TRUE(back.ParsePartialFromPbLiteString(text));
  EXPECT_EQ(back.SerializeAsString(), thread.SerializeAsString());
}

TEST(PbLiteCoverageTest, ReadOnlyRolloutStateParses) {
  std::string text = "[";
  // Writes positions 0 to 1201, with 1 at position 158 and null elsewhere; the 0 added after the
  // loop is position 1202.
  for (int i = 0; i < 1202; ++i) text += i == 158 ? "1," : "null,";
  text += "0]";
  proto::rollouts::RolloutState state;
  ASSERT_TRUE(state.ParsePartialFromPbLiteString(text));
  EXPECT_TRUE(state.has_react_integrations() && state.react_integrations());
  // An explicit 0 must read as present and false, unlike null, which leaves a field unset. If
  // presence were lost, the rewritten text could not end in this 0 and would differ from the
  // input.
  EXPECT_TRUE(state.has_mobile_nubits_insertion() && !state.mobile_nubits_insertion());
  std::string written;
  ASSERT_TRUE(state.SerializePartialToPbLiteString(&written));
  EXPECT_EQ(written, text);
}

}  // namespace
