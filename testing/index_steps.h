// Walks one object through a table of writes and checks, after each, the
// object's committed index entries and what the change record says of them.
//
// Each step writes a copy of the object as the store's writers do (the stored
// copy's entries are taken away, the new copy's put). After the step the
// object has exactly the entries of the step, and every list that held the
// object before or holds it now is reported for the object, not in place. (A
// list the type takes the object out of without its being there may be
// reported too: the page reloads it for nothing.)
#ifndef TESTING_INDEX_STEPS_H_
#define TESTING_INDEX_STEPS_H_

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "syncer.pb.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "testing/write_fixture.h"

namespace syncer::testing {

class IndexStepsFixture : public WriteFixture {
 protected:
  struct Entry {
    std::string list;
    std::string sort_key;
  };
  struct Step {
    std::string what;
    std::shared_ptr<const google::protobuf::Message> object;
    std::vector<Entry> entries;
  };

  template <typename T>
  static std::shared_ptr<const google::protobuf::Message> Copy(const T& object) {
    return std::make_shared<const T>(object);
  }

  // One pass over the objects, with a change record of its own.
  bool WriteAll(const std::vector<const google::protobuf::Message*>& objects) {
    Changes changes(Changes::NETWORK);
    return Write(objects, &changes);
  }

  void RunSteps(const std::string& id, const std::vector<Step>& steps) {
    std::vector<Entry> before;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      Changes changes(Changes::NETWORK);
      ASSERT_TRUE(Write({step.object.get()}, &changes));

      std::vector<std::string> expected;
      for (const Entry& entry : step.entries) expected.push_back(IndexKey(entry.list, entry.sort_key, id));
      std::sort(expected.begin(), expected.end());
      std::vector<std::string> actual = IndexKeysOf(id);
      std::sort(actual.begin(), actual.end());
      EXPECT_EQ(actual, expected);

      std::set<std::string> touched;
      for (const Entry& entry : before) touched.insert(entry.list);
      for (const Entry& entry : step.entries) touched.insert(entry.list);
      const std::set<std::string> reported = ListsReporting(changes, id);
      for (const std::string& list : touched) EXPECT_EQ(reported.count(list), 1u) << list;
      before = step.entries;
    }
  }

  // The lists for which `changes` recorded `id`, each also checked to be
  // marked for reload (entry writes are never in place).
  static std::set<std::string> ListsReporting(const Changes& changes, const std::string& id) {
    ChangesData data;
    changes.Serialize(&data, false);
    std::set<std::string> lists;
    for (const auto& index : data.indexes()) {
      if (std::find(index.ids().begin(), index.ids().end(), id) == index.ids().end()) continue;
      EXPECT_FALSE(index.in_place()) << index.index_id();
      lists.insert(index.index_id());
    }
    return lists;
  }
};

}  // namespace syncer::testing

#endif  // TESTING_INDEX_STEPS_H_
