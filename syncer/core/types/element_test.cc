/*
 * Checks which lists, search entries and checksum records follow from writing element configs and
 * record views. The first two tests give RunSteps a series of copies of one object, each with the
 * list entries expected after it. The record view test then fills a Changes directly and compares
 * the lists it serializes. The last two write through the fixture and look at what the
 * autocomplete index finds and at which checksum keys exist.
 */
#include "syncer/core/types/element.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "autocomplete.pb.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "testing/index_steps.h"

namespace syncer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kOrg = "00D000000000001";
const std::string kRecord = "001000000000001";
const std::string kThreadId = "abcAAthrd01";
// Constants of one source file are initialised from top to bottom, so the parts must stay above
// the ids built from them. This id is kUserView with a slash and the thread id appended.
const std::string kThreadView = "kr-v:" + kOrg + "/" + kRecord + "/" + std::string("abcAEAself1") + "/" + kThreadId;
const std::string kUserView = "kr-v:" + kOrg + "/" + kRecord + "/" + std::string("abcAEAself1");

class ElementTypesTest : public syncer::testing::IndexStepsFixture {};

TEST_F(ElementTypesTest, ElementConfigList) {
  const std::string id = "abcAjelem01";
  auto config = [&](int64_t sequence, bool disabled, bool deleted = false) {
    ::syncer::ElementConfig c;
    c.set_id(id);
    c.set_sequence(sequence);
    c.set_name("Kanban Board");
    c.set_disabled(disabled);
    c.set_deleted(deleted);
    return Copy(c);
  };
  const std::vector<Entry> listed = {{"ElementConfig/all", id}};
  // Sequence 1 after sequence 2 brings the entry back: the list goes by the copy just written, not
  // by the highest sequence. Disabled alone or deleted alone is enough to leave the list.
  RunSteps(id, {
                   {"new", config(1, false), listed},
                   {"newer copy, disabled", config(2, true), {}},
                   {"older copy", config(1, false), listed},
                   {"equal copy", config(1, false), listed},
                   {"deleted", config(3, false, true), {}},
               });
}

TEST_F(ElementTypesTest, ARecordViewIsListedUnderItsThread) {
  // Both ids must resolve to one type; otherwise the different results below could come from the
  // type and not from the absent thread part.
  ASSERT_EQ(ID::Type(kThreadView), proto::id::KESTRANE_RECORD_VIEW);
  ASSERT_EQ(ID::Type(kUserView), proto::id::KESTRANE_RECORD_VIEW);
  auto view = [](const std::string& id, int64_t sequence, bool deleted = false) {
    ::syncer::KestraneRecordView v;
    v.set_id(id);
    v.set_sequence(sequence);
    v.set_deleted(deleted);
    return Copy(v);
  };
  // The list is named after the last part of the view's id, here ThreadRecordView/abcAAthrd01. The
  // messages set no thread field, so the id is the only place the thread can come from.
  const std::vector<Entry> listed = {{"ThreadRecordView/" + kThreadId, kThreadView}};
  RunSteps(kThreadView, {
                            {"new", view(kThreadView, 1), listed},
                            {"newer copy", view(kThreadView, 2), listed},
                            {"older copy", view(kThreadView, 1), listed},
                            {"deleted", view(kThreadView, 3, true), {}},
                        });
  // A view of no thread is in no list, written or deleted.
  RunSteps(kUserView, {
                          {"new", view(kUserView, 1), {}},
                          {"deleted", view(kUserView, 2, true), {}},
                      });

  ::syncer::KestraneRecordView bound;
  bound.set_id(kThreadView);
  ::syncer::KestraneRecordView unbound;
  unbound.set_id(kUserView);
  ::syncer::ElementConfig config;
  config.set_id("abcAjelem01");
  // Three objects go in and two lists come out, since the view without a thread names none. The
  // config is added last but its list is expected first, so the order is not that of the calls.
  Changes changes(Changes::LOCAL);
  changes.AddObject(*Type::Get(bound), bound, true);
  changes.AddObject(*Type::Get(unbound), unbound, true);
  changes.AddObject(*Type::Get(config), config, true);
  ChangesData data;
  changes.Serialize(&data, false);
  // Ends the test on any other count, because the lines below read elements 0 and 1.
  ASSERT_EQ(data.indexes_size(), 2);
  EXPECT_EQ(data.indexes(0).index_id(), "ElementConfig/all");
  EXPECT_EQ(data.indexes(1).index_id(), "ThreadRecordView/" + kThreadId);
  EXPECT_THAT(data.indexes(1).ids(), ElementsAre(kThreadView));
  EXPECT_TRUE(data.indexes(0).in_place());
  EXPECT_TRUE(data.indexes(1).in_place());
}

TEST_F(ElementTypesTest, ADisabledConfigStillReachesTheAutocompleteIndex) {
  ::syncer::ElementConfig config;
  config.set_id("abcAjelem01");
  config.set_sequence(1);
  config.set_name("Kanban Board");
  ASSERT_TRUE(WriteAll({&config}));
  EXPECT_THAT(Find("kanban", proto::autocomplete::ELEMENT_CONFIG), ElementsAre("abcAjelem01"));
  // Written disabled, the index hears of it and hides it.
  config.set_sequence(2);
  // Leaving ElementConfig/all must not keep the config from the autocomplete index. If this write
  // skipped that index, the entry made at sequence 1 would still be found.
  config.set_disabled(true);
  ASSERT_TRUE(WriteAll({&config}));
  EXPECT_THAT(Find("kanban", proto::autocomplete::ELEMENT_CONFIG), IsEmpty());
}

TEST_F(ElementTypesTest, NoneKeepsChecksums) {
  // Each clean, under a server id and with a sequence: a type with the base
  // upkeep would get checksum records.
  ::syncer::ElementConfig config;
  config.set_id("abcAjelem01");
  config.set_sequence(1);
  ::syncer::KestraneRecord record;
  record.set_id("kr:" + kOrg + "/" + kRecord);
  record.set_sequence(1);
  ::syncer::KestraneRecordView view;
  view.set_id(kThreadView);
  view.set_sequence(1);
  ::syncer::KestraneRecordDescribeView describe;
  describe.set_id("krd-v:" + kOrg + "/Account/abcAEAself1");
  describe.set_sequence(1);
  ::syncer::KestraneRecordDescribeLayoutsView layouts;
  layouts.set_id("krd-v:" + kOrg + "/Account/abcAEAself1/012000000000001/Layout");
  layouts.set_sequence(1);
  // Matched with the expected types by position, so both lists need the same order and length.
  const std::vector<const google::protobuf::Message*> objects = {&config, &record, &view, &describe, &layouts};
  const std::vector<proto::id::Type> types = {proto::id::ELEMENT_CONFIG, proto::id::KESTRANE_RECORD,
                                              proto::id::KESTRANE_RECORD_VIEW, proto::id::KESTRANE_RECORD_DESCRIBE_VIEW,
                                              proto::id::KESTRANE_RECORD_DESCRIBE_LAYOUTS_VIEW};
  for (size_t i = 0; i < objects.size(); ++i) {
    ASSERT_EQ(Type::Get(*objects[i])->type(), types[i]) << Type::Get(*objects[i])->id(*objects[i]);
  }
  // A company, whose checksum upkeep is the base one, shows what would be
  // written.
  ::syncer::Company company;
  company.set_id("abcAccomp01");
  company.set_sequence(1);
  company.set_part_checksum(7);

  Changes changes(Changes::NETWORK);
  // The company goes into this copy only; objects keeps just the types under test for the loop
  // after the write.
  std::vector<const google::protobuf::Message*> all = objects;
  all.push_back(&company);
  ASSERT_TRUE(Write(all, &changes));
  // Proves the objects were stored, so the absence of checksum keys cannot be put down to a write
  // that did nothing.
  for (const google::protobuf::Message* object : objects) {
    EXPECT_TRUE(Exists(ObjectKey(Type::Get(*object)->id(*object))));
  }
  // Compares everything under the prefix, so one record for any of the other objects fails the
  // test. All three expected keys belong to the company.
  EXPECT_THAT(Keys("checksum/"), ElementsAre(FreshRootKey("abcAccomp01"), ObjectChecksumKey("abcAccomp01"),
                                             RootChecksumKey("abcAccomp01")));
}

}  // namespace
}  // namespace syncer
