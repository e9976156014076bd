/*
 * Writes sections through the store fixture and checks what is left behind: raw index keys,
 * checksum records, log lines and the lists reported in Changes. Most tests build sections with
 * one helper and compose the expected keys with two others, then read the store back rather than
 * calling the behaviour object directly. Writes are applied in the order given, so a later write
 * with a lower sequence still decides the final lists. The last test goes through ReplaceTempId,
 * where index entries, stored references and the temporary id's own record have to agree after the
 * swap.
 */
#include "syncer/core/types/section.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "syncer/core/store/changes.h"
#include "syncer/core/store/index.h"
#include "syncer/core/store/keys.h"
#include "testing/log_capture.h"
#include "testing/write_fixture.h"

namespace syncer {
namespace {

using syncer::testing::LogCapture;
using SectionProto = proto::section::Section;

// MakeSection puts its sections in this one thread and document, so tests differ by id, position
// path and parents alone.
const std::string kThreadId = "abcAAAthrd1";
const std::string kDocumentId = "abcABAdocum";
const std::string kParent1 = "abcACAprnt1";
const std::string kParent2 = "abcACAprnt2";

// Sequence 1 and checksum 8 are the baseline; a test that needs a newer copy raises the sequence
// itself. With no parents given, the parents field stays unset rather than present and empty,
// because only mutable_parents() would create it.
Section MakeSection(const std::string& id, const std::string& position_path, std::vector<std::string> parents = {}) {
  Section section;
  section.set_id(id);
  section.set_sequence(1);
  section.set_part_checksum(8);
  section.set_thread_id(kThreadId);
  section.set_document_id(kDocumentId);
  section.set_position_path(position_path);
  if (!parents.empty()) {
    for (const std::string& parent : parents) section.mutable_parents()->add_ids(parent);
  }
  return section;
}

// Key of a section's entry in its document's list. The position path is the sort key, with the id
// behind it to separate sections at the same path.
std::string InDocument(const std::string& id, const std::string& path) {
  return IndexKey("Section/" + kDocumentId, path, id);
}
// Key of the same section in one parent's list of children, under the same path as in the
// document's list.
std::string UnderParent(const std::string& parent, const std::string& id, const std::string& path) {
  return IndexKey("Section/child/" + parent, path, id);
}

using SectionTest = syncer::testing::WriteFixture;

// Each case writes its copies in order, then requires the index keys of that section to be exactly
// the listed ones, so a leftover entry fails as surely as a missing one.
TEST_F(SectionTest, ThePositionListsFollowEveryWriteOfASection) {
  struct Case {
    const char* name;
    std::vector<Section> writes;
    std::vector<std::string> lists;
  };
  std::vector<Case> cases;
  int n = 0;
  // The cases share one store and one document; a fresh id for each keeps their keys apart.
  // Counting from 10 gives ids of equal length, abcACAsec10, abcACAsec11 and so on.
  auto next_id = [&] { return "abcACAsec" + std::to_string(10 + n++); };
  {
    const std::string id = next_id();
    cases.push_back({"new, under two parents",
                     {MakeSection(id, "m", {kParent1, kParent2})},
                     {InDocument(id, "m"), UnderParent(kParent1, id, "m"), UnderParent(kParent2, id, "m")}});
  }
  {
    const std::string id = next_id();
    Section moved = MakeSection(id, "q", {kParent2});
    moved.set_sequence(2);
    cases.push_back({"moved by a newer copy",
                     {MakeSection(id, "m", {kParent1}), moved},
                     {InDocument(id, "q"), UnderParent(kParent2, id, "q")}});
    const std::string older_id = next_id();
    // The previous case already holds its own copy of this section, so changing the id here does
    // not disturb it.
    moved.set_id(older_id);
    // The third write carries sequence 1 after sequence 2 was stored, and the lists must still
    // return from path q and the second parent to path m and the first.
    cases.push_back({"back by an older copy",
                     {MakeSection(older_id, "m", {kParent1}), moved, MakeSection(older_id, "m", {kParent1})},
                     {InDocument(older_id, "m"), UnderParent(kParent1, older_id, "m")}});
  }
  {
    const std::string id = next_id();
    cases.push_back({"an equal copy",
                     {MakeSection(id, "m", {kParent1}), MakeSection(id, "m", {kParent1})},
                     {InDocument(id, "m"), UnderParent(kParent1, id, "m")}});
  }
  {
    const std::string id = next_id();
    Section deleted = MakeSection(id, "m", {kParent1});
    deleted.set_deleted(true);
    cases.push_back({"deleted", {MakeSection(id, "m", {kParent1}), deleted}, {}});
  }
  {
    // The comments on a deleted highlight still hang off it.
    const std::string id = next_id();
    Section highlight = MakeSection(id, "m", {kParent1});
    // Class and type are both set because both matter: the second case below keeps the highlight
    // type, changes only the class, and loses its entries on deletion.
    highlight.set_section_class(SectionProto::CONTROL_CLASS);
    highlight.set_type(SectionProto::CONTROL_HIGHLIGHT_TYPE);
    Section deleted = highlight;
    deleted.set_deleted(true);
    cases.push_back(
        {"a deleted highlight", {highlight, deleted}, {InDocument(id, "m"), UnderParent(kParent1, id, "m")}});
    const std::string other_id = next_id();
    deleted.set_id(other_id);
    deleted.set_section_class(SectionProto::SECTION_CLASS);
    cases.push_back({"a deleted highlight of the section class", {deleted}, {}});
  }
  {
    const std::string id = next_id();
    // Both parents yield the same list, path and id, hence the same key, so one entry results.
    cases.push_back({"the same parent twice",
                     {MakeSection(id, "m", {kParent1, kParent1})},
                     {InDocument(id, "m"), UnderParent(kParent1, id, "m")}});
  }
  {
    const std::string id = next_id();
    Section no_parents = MakeSection(id, "m");
    cases.push_back({"without parents", {no_parents}, {InDocument(id, "m")}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Changes changes(Changes::NETWORK);
    for (const Section& section : c.writes) ASSERT_TRUE(Write({&section}, &changes));
    std::vector<std::string> expected = c.lists;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(IndexKeysOf(c.writes.back().id()), expected);
    // The id is reported for the document's list even where no entry remains, as in the deleted
    // case; readers learn of the removal this way.
    EXPECT_EQ(changes.IndexIds("Section/" + kDocumentId).count(c.writes.back().id()), 1u);
  }
}

TEST_F(SectionTest, ADocumentListsItsSectionsByPathThenId) {
  // Path order and id order disagree on purpose. Paths compare bytewise, so a comes before ab and
  // ab before b; the two sections at b then fall into id order, 01 before 03.
  for (const auto& [id, path] : std::vector<std::pair<std::string, std::string>>{
           {"abcACAsec03", "b"}, {"abcACAsec02", "a"}, {"abcACAsec01", "b"}, {"abcACAsec04", "ab"}}) {
    ASSERT_TRUE(Write(MakeSection(id, path)));
  }
  std::vector<std::string> ids;
  Index(test_.db()).ListIds("Section/" + kDocumentId, &ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"abcACAsec02", "abcACAsec04", "abcACAsec01", "abcACAsec03"}));
}

TEST_F(SectionTest, ASectionBelongsToItsThread) {
  Section section = MakeSection("abcACAsec01", "a");
  // A root_id that contradicts the thread id shows which of the two decides the root checksum key.
  section.set_root_id("abcAAAelse1");
  ASSERT_TRUE(Write(section));
  EXPECT_TRUE(Exists(RootChecksumKey(kThreadId)));
  EXPECT_FALSE(Exists(RootChecksumKey("abcAAAelse1")));
  ChecksumValue record;
  ASSERT_TRUE(record.ParseFromString(Get(ObjectChecksumKey(section.id()))));
  EXPECT_EQ(record.hash(), 8u);

  Section antimatter = MakeSection("abcACAsec02", "b");
  // A nonzero checksum of its own makes the zero hash below meaningful: it must come from the
  // antimatter flag, and without the warning a zero checksum could raise.
  antimatter.set_part_checksum(5);
  antimatter.set_is_antimatter_section(true);
  LogCapture log;
  ASSERT_TRUE(Write(antimatter));
  ASSERT_TRUE(record.ParseFromString(Get(ObjectChecksumKey(antimatter.id()))));
  EXPECT_EQ(record.hash(), 0u);
  EXPECT_FALSE(log.Contains("is zero"));
}

TEST_F(SectionTest, ACellHasNoRoot) {
  Section cell;
  cell.set_id("s:abcACArow01;abcACAcol01");
  cell.set_thread_id(kThreadId);
  LogCapture log;
  EXPECT_EQ(types::CellSection().root_id(cell), "");
  EXPECT_TRUE(log.Contains("root_id should not be called on cell section s:abcACArow01;abcACAcol01"));
}

TEST_F(SectionTest, OnlyTheDocumentsListIsReported) {
  Changes changes(Changes::NETWORK);
  changes.AddObject(types::Section(), MakeSection("abcACAsec01", "a", {kParent1}), true);
  ChangesData data;
  changes.SerializeForJs(&data);
  // The section has a parent, yet the parent's list of children must stay out of the report.
  ASSERT_EQ(data.indexes_size(), 1);
  EXPECT_EQ(data.indexes(0).index_id(), "Section/" + kDocumentId);
  EXPECT_TRUE(data.indexes(0).in_place());
}

// Children, the comments on it and unsaved references follow a new section
// to its server id, for a highlight as for any other section.
TEST_F(SectionTest, ANewSectionsChildrenFollowItsServerId) {
  for (bool highlight : {true, false}) {
    SCOPED_TRACE(highlight ? "a highlight" : "a text section");
    // Both rounds run against one store, so the suffix keeps their ids apart.
    const std::string suffix = highlight ? "1" : "2";
    const std::string temp_id = "temp:C0123456789abcdef0123456789abcd" + suffix;
    const std::string server_id = "abcACAsrvr" + suffix;
    Section local = MakeSection(temp_id, "k");
    if (highlight) {
      local.set_section_class(SectionProto::CONTROL_CLASS);
      local.set_type(SectionProto::CONTROL_HIGHLIGHT_TYPE);
    }
    local.add_dirty(8);
    // The new section is the second parent here, so the swap has to replace one element and keep
    // its neighbour. This id differs from temp_id before the suffix, so the key scan below does
    // not mistake one for the other.
    Section child = MakeSection("temp:C0123456789abcdef0123456789abc1" + suffix, "k1", {kParent1, temp_id});
    child.add_dirty(13);
    // This child already has a server id, which sets it apart from the unsaved child when
    // references are rewritten.
    Section saved_child = MakeSection("abcACAchld" + suffix, "k2", {temp_id});
    saved_child.add_dirty(13);
    Message comment;
    comment.set_id("temp:D0123456789abcdef0123456789abc2" + suffix);
    comment.set_thread_id(kThreadId);
    comment.set_created_usec(3);
    comment.mutable_annotation()->set_id(temp_id);
    comment.mutable_annotation()->set_is_last_for_annotation(true);
    comment.add_dirty(22);
    ASSERT_TRUE(Write({&local, &child, &saved_child, &comment}, nullptr));

    // The server's copy has the same content under its own id, names the temporary id it replaces
    // and is no longer dirty.
    Section server = local;
    server.set_id(server_id);
    server.set_temp_id(temp_id);
    server.clear_dirty();
    Changes changes(Changes::NETWORK);
    ASSERT_TRUE(ReplaceTempId(temp_id, server, &changes));

    for (const std::string& key : Keys("")) {
      // Only the record that maps the temporary id may still have it in its key.
      if (key.find(temp_id) != std::string::npos) EXPECT_EQ(key, TempIdKey(temp_id));
    }
    for (const std::string& key :
         {InDocument(server_id, "k"), UnderParent(server_id, child.id(), "k1"),
          UnderParent(server_id, saved_child.id(), "k2"),
          IndexKey("Message/annotation/" + server_id, EncodeUint64Key(3, false), comment.id())}) {
      EXPECT_TRUE(Exists(key)) << key;
    }
    Section stored;
    ASSERT_TRUE(storage_.Read(child.id(), &stored, false));
    EXPECT_EQ(std::vector<std::string>(stored.parents().ids().begin(), stored.parents().ids().end()),
              (std::vector<std::string>{kParent1, server_id}));
    ASSERT_TRUE(storage_.Read(saved_child.id(), &stored, false));
    // Its list entry moved, but the stored record of a child with a server id keeps naming the
    // temporary parent.
    EXPECT_EQ(stored.parents().ids(0), temp_id);
    Message stored_comment;
    ASSERT_TRUE(storage_.Read(comment.id(), &stored_comment, false));
    EXPECT_EQ(stored_comment.annotation().id(), server_id);
    // Rewriting a reference must not make an unsaved object look saved.
    EXPECT_TRUE(Exists(DirtyKey(comment.id())));
    EXPECT_TRUE(Exists(DirtyKey(child.id())));
  }
}

}  // namespace
}  // namespace syncer
