/*
 * Checks the local field clearing and the two list moves on real generated messages. The moves run
 * from a table of before and after lists on a fresh Thread per row, then on a Parcel, which has
 * neither list.
 */
#include "syncer/core/store/object_header.h"

#include <vector>

#include <gtest/gtest.h>

#include "syncer.pb.h"
#include "testing/log_capture.h"

namespace syncer {
namespace {

using syncer::testing::LogCapture;

TEST(MessageHelperTest, ClearLocalFields) {
  Section section;
  section.set_id("abcACAsect1");
  section.set_local_sequence(3);
  section.set_in_checklist(true);
  section.set_font(Section::H1_FONT);
  section.set_source(Source::LOCAL);
  // A repeated field takes the other branch of the set check in ClearLocalFields, so it's covered
  // beside the singular ones.
  section.add_parsed_rtml();  // repeated, 207
  ClearLocalFields(&section);
  EXPECT_EQ(section.id(), "abcACAsect1");
  EXPECT_EQ(section.local_sequence(), 3);
  EXPECT_FALSE(section.has_in_checklist());
  EXPECT_FALSE(section.has_font());
  EXPECT_FALSE(section.has_source());
  EXPECT_EQ(section.parsed_rtml_size(), 0);
}

TEST(MessageHelperTest, DirtyAndPendingMoves) {
  struct Case {
    std::vector<int> dirty, pending;
    bool to_dirty;
    std::vector<int> dirty_after, pending_after;
    bool result;
  };
  const Case cases[] = {
      {{12, 9}, {9, 3}, true, {3, 9, 12}, {}, true},
      {{12, 9}, {}, true, {12, 9}, {}, false},
      {{}, {5, 5, 1}, true, {1, 5}, {}, true},
      {{12, 9}, {9, 3}, false, {}, {3, 9, 12}, true},
      {{}, {}, false, {}, {}, true},
  };
  for (const Case& c : cases) {
    Thread thread;
    for (int n : c.dirty) thread.add_dirty(n);
    for (int n : c.pending) thread.add_pending(n);
    // MoveDirtyToPending returns nothing, so its rows keep this initial true and expect true.
    bool result = true;
    if (c.to_dirty) {
      result = MovePendingToDirty(&thread);
    } else {
      MoveDirtyToPending(&thread);
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(std::vector<int>(thread.dirty().begin(), thread.dirty().end()), c.dirty_after);
    EXPECT_EQ(std::vector<int>(thread.pending().begin(), thread.pending().end()), c.pending_after);
  }
  // A message without the lists is left alone.
  LogCapture log;
  Parcel parcel;
  parcel.set_key("k");
  EXPECT_FALSE(MovePendingToDirty(&parcel));
  MoveDirtyToPending(&parcel);
  EXPECT_EQ(parcel.key(), "k");
}

}  // namespace
}  // namespace syncer
