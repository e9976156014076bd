/*
 * Checks that the lists, the autocomplete entries and the safe-to-open marker of folders and
 * folder entries follow what is written. Two table tests write successive copies of one object and
 * compare all its index keys with the expected ones. Others cover the order of a folder's entries
 * and the lists a change reports. Two more store folders under temporary ids together with objects
 * that name them, then call ReplaceTempId with the server's copy and check keys, stored fields and
 * search results. The order matters there: the children must be stored before the id is replaced,
 * or there is nothing to rewrite.
 */
#include "syncer/core/types/folder.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "syncer/core/runtime/order.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/index.h"
#include "syncer/core/store/keys.h"
#include "testing/write_fixture.h"

namespace syncer {
namespace {

using FolderClass = proto::folders::FolderEnum;

// The affinity is part of the key, so a changed affinity has to move an entry: 0.25 and 4.0 give
// two keys for the same folder, and the old one must go.
std::string ByAffinity(const std::string& list, const std::string& id, double affinity) {
  return IndexKey(list, EncodeDescendingDouble(affinity), id);
}

// Belongs to both folder lists as built. The folder class is left unset, which counts as STANDARD,
// so a test has to change a field to take the folder out of a list.
Folder MakeFolder(const std::string& id) {
  Folder folder;
  folder.set_id(id);
  folder.set_sequence(1);
  folder.set_part_checksum(3);
  folder.set_affinity(0.25);
  folder.set_is_root_shared_folder(true);
  return folder;
}

// An empty position is a real case here: such an entry is kept out of its folder's list but stays
// in its object's list.
FolderObject MakeEntry(const std::string& id, const std::string& folder_id, const std::string& object_id,
                       const std::string& position) {
  FolderObject entry;
  entry.set_id(id);
  entry.set_sequence(1);
  entry.set_part_checksum(3);
  entry.set_folder_id(folder_id);
  entry.set_object_id(object_id);
  entry.set_position(position);
  return entry;
}

using FolderTest = syncer::testing::WriteFixture;

TEST_F(FolderTest, TheFolderListsFollowEveryWrite) {
  struct Case {
    const char* name;
    std::vector<Folder> writes;
    // Expected keys in ascending order, as they are compared unsorted: Folder/affinity comes
    // before Folder/standard/shared.
    std::vector<std::string> lists;
  };
  std::vector<Case> cases;
  int n = 0;
  // Gives each case a folder of its own, abcAOAfol10, abcAOAfol11 and so on, because the cases
  // share one database and must not see each other's entries.
  auto next_id = [&] { return "abcAOAfol" + std::to_string(10 + n++); };
  {
    const std::string id = next_id();
    cases.push_back({"new",
                     {MakeFolder(id)},
                     {ByAffinity("Folder/affinity", id, 0.25), ByAffinity("Folder/standard/shared", id, 0.25)}});
  }
  {
    const std::string id = next_id();
    Folder newer = MakeFolder(id);
    newer.set_sequence(2);
    newer.set_affinity(4.0);
    cases.push_back({"replaced by a newer copy",
                     {MakeFolder(id), newer},
                     {ByAffinity("Folder/affinity", id, 4.0), ByAffinity("Folder/standard/shared", id, 4.0)}});
    const std::string older_id = next_id();
    // Reuses the newer copy under a second id; it keeps sequence 2 and affinity 4.0.
    newer.set_id(older_id);
    // The affinity goes 0.25, 4.0, 0.25 while the sequence goes 1, 2, 1. The keys must end at
    // 0.25: the copy written last decides, even with a lower sequence, and no key for 4.0 may be
    // left.
    cases.push_back(
        {"replaced by an older copy",
         {MakeFolder(older_id), newer, MakeFolder(older_id)},
         {ByAffinity("Folder/affinity", older_id, 0.25), ByAffinity("Folder/standard/shared", older_id, 0.25)}});
  }
  {
    const std::string id = next_id();
    cases.push_back({"replaced by an equal copy",
                     {MakeFolder(id), MakeFolder(id)},
                     {ByAffinity("Folder/affinity", id, 0.25), ByAffinity("Folder/standard/shared", id, 0.25)}});
  }
  {
    // A deleted folder that is still accessible keeps its entries.
    const std::string id = next_id();
    Folder deleted = MakeFolder(id);
    deleted.set_sequence(2);
    deleted.set_deleted(true);
    cases.push_back({"deleted",
                     {MakeFolder(id), deleted},
                     {ByAffinity("Folder/affinity", id, 0.25), ByAffinity("Folder/standard/shared", id, 0.25)}});
  }
  {
    const std::string id = next_id();
    Folder gone = MakeFolder(id);
    gone.set_sequence(2);
    // Unlike deletion, this takes the folder out of both lists whatever its class and sharing say.
    gone.set_inaccessible(true);
    cases.push_back({"made inaccessible", {MakeFolder(id), gone}, {}});
  }
  {
    const std::string id = next_id();
    Folder archive = MakeFolder(id);
    // The class decides only on Folder/affinity; the shared list looks at the root flag, so the
    // archive stays there.
    archive.set_folder_class(FolderClass::ARCHIVE);
    cases.push_back({"an archive", {archive}, {ByAffinity("Folder/standard/shared", id, 0.25)}});
  }
  {
    const std::string id = next_id();
    Folder unshared = MakeFolder(id);
    unshared.set_is_root_shared_folder(false);
    // A cleared affinity reads as 0, and the folder is still listed, under the key for 0.0. Only
    // the flag set above takes it out of the shared list.
    unshared.clear_affinity();
    cases.push_back({"not shared, no affinity", {unshared}, {ByAffinity("Folder/affinity", id, 0.0)}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Changes changes(Changes::NETWORK);
    // One write per copy, in order, so each copy replaces the one stored before it.
    for (const Folder& folder : c.writes) ASSERT_TRUE(Write({&folder}, &changes));
    EXPECT_EQ(IndexKeysOf(c.writes.back().id()), c.lists);
    // Holds for every case, including the archive, which was never in this list, and the
    // inaccessible folder, which has just left it: a removal is reported as well as an entry.
    EXPECT_EQ(changes.IndexIds("Folder/affinity").count(c.writes.back().id()), 1u);
  }
}

TEST_F(FolderTest, TheEntryListsFollowEveryWrite) {
  const std::string folder = "abcAOAfoldA";
  const std::string other_folder = "abcAOAfoldB";
  const std::string thread = "abcAAAthrd1";
  // Mirrors the key that FolderObject::UpdateIndexes writes; the inverted position makes the last
  // position sort first.
  auto in_folder = [](const std::string& folder_id, const std::string& id, const std::string& position) {
    return IndexKey("FolderObject/folder/" + folder_id, Order::Invert(position), id);
  };
  // The id appears twice because this list has no order of its own: the entry's id serves as the
  // sort part as well.
  auto of_object = [&](const std::string& id) { return IndexKey("FolderObject/object/" + thread, id, id); };
  struct Case {
    const char* name;
    std::vector<FolderObject> writes;
    std::vector<std::string> lists;
  };
  std::vector<Case> cases;
  int n = 0;
  auto next_id = [&] { return "abcAQAent" + std::to_string(10 + n++); };
  {
    const std::string id = next_id();
    cases.push_back({"new", {MakeEntry(id, folder, thread, "b")}, {in_folder(folder, id, "b"), of_object(id)}});
  }
  {
    const std::string id = next_id();
    // The folder id is part of the list's name, so the move must delete the key under abcAOAfoldA
    // and write one under abcAOAfoldB. The object's key stays the same, since the thread did not
    // change.
    FolderObject moved = MakeEntry(id, other_folder, thread, "c");
    moved.set_sequence(2);
    cases.push_back({"moved to another folder by a newer copy",
                     {MakeEntry(id, folder, thread, "b"), moved},
                     {in_folder(other_folder, id, "c"), of_object(id)}});
  }
  {
    const std::string id = next_id();
    FolderObject newer = MakeEntry(id, folder, thread, "d");
    newer.set_sequence(2);
    // Positions go b, d, b. The key for d must be gone at the end although its copy had the higher
    // sequence.
    cases.push_back({"replaced by an older copy",
                     {MakeEntry(id, folder, thread, "b"), newer, MakeEntry(id, folder, thread, "b")},
                     {in_folder(folder, id, "b"), of_object(id)}});
  }
  {
    const std::string id = next_id();
    cases.push_back({"replaced by an equal copy",
                     {MakeEntry(id, folder, thread, "b"), MakeEntry(id, folder, thread, "b")},
                     {in_folder(folder, id, "b"), of_object(id)}});
  }
  {
    const std::string id = next_id();
    FolderObject deleted = MakeEntry(id, folder, thread, "b");
    // A deleted entry leaves both lists at once, while a deleted folder stays listed until it is
    // inaccessible. The sequence is still 1 here, so no higher one is needed for the removal.
    deleted.set_deleted(true);
    cases.push_back({"deleted", {MakeEntry(id, folder, thread, "b"), deleted}, {}});
  }
  {
    const std::string id = next_id();
    cases.push_back({"without a position", {MakeEntry(id, folder, thread, "")}, {of_object(id)}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const FolderObject& entry : c.writes) ASSERT_TRUE(Write(entry));
    std::vector<std::string> expected = c.lists;
    // Only the expected side is sorted, so the comparison relies on IndexKeysOf returning keys in
    // ascending order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(IndexKeysOf(c.writes.back().id()), expected);
  }
}

TEST_F(FolderTest, AFolderListsItsEntriesFromTheLastPositionDown) {
  const std::string folder = "abcAOAfoldA";
  // Ascending byte order is Z, a, ab, abc, b, as capitals come before small letters and a prefix
  // before its extensions. Inverted, the list must give b, abc, ab, a, Z. The ids run in another
  // order, so sorting by id would not pass.
  const std::map<std::string, std::string> positions = {
      {"abcAQAent01", "a"}, {"abcAQAent02", "ab"}, {"abcAQAent03", "abc"}, {"abcAQAent04", "b"}, {"abcAQAent05", "Z"}};
  for (const auto& [id, position] : positions) ASSERT_TRUE(Write(MakeEntry(id, folder, "abcAAAthrd1", position)));
  std::vector<std::string> ids;
  Index(test_.db()).ListIds("FolderObject/folder/" + folder, &ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"abcAQAent04", "abcAQAent03", "abcAQAent02", "abcAQAent01", "abcAQAent05"}));
}

TEST_F(FolderTest, TheListsAnEntryIsReportedIn) {
  Changes changes(Changes::NETWORK);
  // Deleted and without a position, the entry is in neither list, yet both must be named in the
  // change so that readers of those lists learn it has gone.
  FolderObject deleted = MakeEntry("abcAQAent01", "abcAOAfoldA", "abcAAAthrd1", "");
  deleted.set_deleted(true);
  // The types:: classes are the behaviour objects; the same names without the prefix are the
  // messages.
  changes.AddObject(types::FolderObject(), deleted, true);
  changes.AddObject(types::Folder(), MakeFolder("abcAOAfoldA"), true);
  ChangesData data;
  changes.SerializeForJs(&data);
  std::vector<std::string> lists;
  for (const auto& index : data.indexes()) {
    lists.push_back(index.index_id());
    EXPECT_TRUE(index.in_place());
  }
  // A folder reports no list of its own.
  EXPECT_EQ(lists, (std::vector<std::string>{"FolderObject/folder/abcAOAfoldA", "FolderObject/object/abcAAAthrd1"}));
}

TEST_F(FolderTest, ANewFoldersChildrenFollowItsServerId) {
  const std::string temp_id = "temp:O0123456789abcdef0123456789abcde";
  const std::string server_id = "abcAOAsrvr1";
  Folder local = MakeFolder(temp_id);
  local.set_title("Design reviews");
  local.set_root_id(temp_id);
  // The rewrite of children covers unsaved objects, so each child below that should follow the new
  // id carries a dirty mark too.
  local.add_dirty(6);
  Folder subfolder = MakeFolder("temp:O0123456789abcdef0123456789abc01");
  subfolder.set_parent_id(temp_id);
  subfolder.set_full_path(temp_id);
  subfolder.add_dirty(10);
  FolderMember member;
  member.set_id("temp:P0123456789abcdef0123456789abc02");
  member.set_folder_id(temp_id);
  member.set_user_id(syncer::testing::WriteFixture::kUserId);
  member.add_dirty(6);
  FolderMember saved_member;  // already under its server id
  saved_member.set_id("abcAPAmemb1");
  // Neither dirty nor under a temporary id: its list entry must move to the new folder id, but its
  // stored folder_id must not be rewritten.
  saved_member.set_folder_id(temp_id);
  InvitedFolderMember invited;
  invited.set_id("temp:X0123456789abcdef0123456789abc03");
  invited.set_folder_id(temp_id);
  invited.add_dirty(6);
  FolderObject entry = MakeEntry("temp:Q0123456789abcdef0123456789abc04", temp_id, "abcAAAthrd1", "m");
  entry.add_dirty(6);
  // The new folder filed in another folder.
  FolderObject placement = MakeEntry("temp:Q0123456789abcdef0123456789abc05", "abcAOAfoldA", temp_id, "n");
  placement.add_dirty(7);
  Changes made(Changes::LOCAL);
  ASSERT_TRUE(Write({&local, &subfolder, &member, &saved_member, &invited, &entry, &placement}, &made));
  ASSERT_EQ(Find("design", proto::autocomplete::FOLDER), std::vector<std::string>{temp_id});

  Folder server = local;
  server.set_id(server_id);
  server.set_root_id(server_id);
  // Ties the server's copy to the local folder it replaces.
  server.set_temp_id(temp_id);
  server.clear_dirty();
  Changes changes(Changes::NETWORK);
  ASSERT_TRUE(ReplaceTempId(temp_id, server, &changes));

  // Goes through the whole database: after the replacement, the only key that may contain the old
  // id is the one that records it. The children's own temporary ids differ in their last
  // characters and do not match.
  for (const std::string& key : Keys("")) {
    if (key.find(temp_id) != std::string::npos) EXPECT_EQ(key, TempIdKey(temp_id));
  }
  // The saved member is listed under the server id as well, because list entries are moved whether
  // or not their object is dirty.
  for (const std::string& key : {IndexKey("FolderMember/" + server_id, member.id(), member.id()),
                                 IndexKey("FolderMember/" + server_id, saved_member.id(), saved_member.id()),
                                 IndexKey("InvitedFolderMember/" + server_id, invited.id(), invited.id()),
                                 IndexKey("FolderObject/folder/" + server_id, Order::Invert("m"), entry.id()),
                                 IndexKey("FolderObject/object/" + server_id, placement.id(), placement.id()),
                                 ByAffinity("Folder/affinity", server_id, 0.25)}) {
    EXPECT_TRUE(Exists(key)) << key;
  }
  Folder stored_subfolder;
  ASSERT_TRUE(storage_.Read(subfolder.id(), &stored_subfolder, false));
  EXPECT_EQ(stored_subfolder.parent_id(), server_id);
  EXPECT_EQ(stored_subfolder.full_path(), server_id);
  FolderMember stored_member;
  ASSERT_TRUE(storage_.Read(member.id(), &stored_member, false));
  EXPECT_EQ(stored_member.folder_id(), server_id);
  ASSERT_TRUE(storage_.Read(saved_member.id(), &stored_member, false));
  // The stored message still names the temporary id, although its list entry has moved.
  EXPECT_EQ(stored_member.folder_id(), temp_id);
  InvitedFolderMember stored_invited;
  ASSERT_TRUE(storage_.Read(invited.id(), &stored_invited, false));
  EXPECT_EQ(stored_invited.folder_id(), server_id);
  FolderObject stored_entry;
  ASSERT_TRUE(storage_.Read(entry.id(), &stored_entry, false));
  EXPECT_EQ(stored_entry.folder_id(), server_id);
  ASSERT_TRUE(storage_.Read(placement.id(), &stored_entry, false));
  EXPECT_EQ(stored_entry.object_id(), server_id);
  // Equality with a single id also shows that the entry under the temporary id is gone.
  EXPECT_EQ(Find("design", proto::autocomplete::FOLDER), std::vector<std::string>{server_id});
}

// Folders made here below a folder made here name it in their paths, at any
// depth; once it has its server id, every element that names it takes that
// id, and nothing that merely begins with the temporary id does.
TEST_F(FolderTest, TheServerIdReplacesTheTemporaryOneInThePathsOfFoldersMadeBelowIt) {
  const std::string root = "temp:O0123456789abcdef0123456789ab000";
  const std::string root_id = "abcAOAroot1";
  const std::string child = "temp:O0123456789abcdef0123456789ab001";
  const std::string child_id = "abcAOAchld1";
  const std::string grandchild = "temp:O0123456789abcdef0123456789ab002";
  const std::string outer = "abcAOAoutr1";
  struct Case {
    std::string id;
    std::string path;
    std::string after_root;   // once the root has its server id
    std::string after_child;  // once the child has its server id too
  };
  // Whole path elements are replaced, wherever they stand. The grandchild's path changes in two
  // steps, first its root and then its child element. In the row for ab005 each element is a
  // temporary id with a 0 added, so a plain text replacement would wrongly change it. The row for
  // the child has no second change, as its own record is replaced then.
  const Case cases[] = {
      {child, root + "," + child, root_id + "," + child, root_id + "," + child},
      {grandchild, root + "," + child + "," + grandchild, root_id + "," + child + "," + grandchild,
       root_id + "," + child_id + "," + grandchild},
      {"temp:O0123456789abcdef0123456789ab003", outer + "," + root + "," + child, outer + "," + root_id + "," + child,
       outer + "," + root_id + "," + child_id},
      {"temp:O0123456789abcdef0123456789ab004", root, root_id, root_id},
      {"temp:O0123456789abcdef0123456789ab005", root + "0," + child + "0", root + "0," + child + "0",
       root + "0," + child + "0"},
      {"temp:O0123456789abcdef0123456789ab006", "", "", ""},
  };
  // Filled completely before pointers into it are taken below, since a growing vector may move its
  // elements and leave such pointers dangling.
  std::vector<Folder> folders;
  Folder made = MakeFolder(root);
  made.add_dirty(1);
  made.set_full_path(root);
  folders.push_back(made);
  for (const Case& c : cases) {
    Folder folder = MakeFolder(c.id);
    folder.set_full_path(c.path);
    folder.add_dirty(1);
    folders.push_back(folder);
  }
  // A folder the server has named already keeps what it was sent with.
  Folder saved = MakeFolder("abcAOAsavd1");
  saved.set_full_path(root + ",abcAOAsavd1");
  // Dirty, but under a server id: being unsaved is not enough for a path to be rewritten.
  saved.add_dirty(6);
  folders.push_back(saved);
  std::vector<const google::protobuf::Message*> written;
  for (const Folder& folder : folders) written.push_back(&folder);
  Changes made_here(Changes::LOCAL);
  ASSERT_TRUE(Write(written, &made_here));

  auto path_of = [&](const std::string& id) {
    Folder stored;
    EXPECT_TRUE(storage_.Read(id, &stored, false)) << id;
    return stored.full_path();
  };
  // The folders the search index files under `path_root`, as a search
  // limited to that folder lists them.
  auto filed_under = [&](const std::string& path_root) {
    std::vector<std::string> ids;
    local_indexes_.autocomplete()->GetFolderIdsForPathRoot(path_root, &ids);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  auto sorted = [](std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  const std::string path_of_root_alone = "temp:O0123456789abcdef0123456789ab004";
  // The first element of the path decides. The folder whose path starts with outer is therefore
  // missing although it passes through root, and so are the ones with a longer first element or an
  // empty path.
  ASSERT_EQ(filed_under(root), sorted({root, child, grandchild, path_of_root_alone, saved.id()}));

  Folder server = MakeFolder(root_id);
  server.set_temp_id(root);
  server.set_full_path(root_id);
  Changes first(Changes::NETWORK);
  ASSERT_TRUE(ReplaceTempId(root, server, &first));
  for (const Case& c : cases) EXPECT_EQ(path_of(c.id), c.after_root) << c.path;
  EXPECT_EQ(path_of(saved.id()), root + ",abcAOAsavd1");
  // The folders made below it move with their paths, however deep; the one
  // under its server id stays where its unchanged path files it.
  EXPECT_EQ(filed_under(root_id), sorted({root_id, child, grandchild, path_of_root_alone}));
  EXPECT_EQ(filed_under(root), std::vector<std::string>{saved.id()});
  // Its path changed in the middle only, so it stays filed under the same first element.
  EXPECT_EQ(filed_under(outer), std::vector<std::string>{"temp:O0123456789abcdef0123456789ab003"});

  server = MakeFolder(child_id);
  server.set_temp_id(child);
  server.set_full_path(root_id + "," + child_id);
  Changes second(Changes::NETWORK);
  ASSERT_TRUE(ReplaceTempId(child, server, &second));
  for (const Case& c : cases) {
    // The child now goes by child_id, so its row, keyed by the temporary id, is left out.
    if (c.id != child) EXPECT_EQ(path_of(c.id), c.after_child) << c.path;
  }
  // The child appears once, under its server id; the grandchild stays, because only the second
  // element of its path changed.
  EXPECT_EQ(filed_under(root_id), sorted({root_id, child_id, grandchild, path_of_root_alone}));
}

TEST_F(FolderTest, TheServerAsksForARootToBeSafeToOpen) {
  Folder folder = MakeFolder("abcAOAsafe1");
  folder.set_force_root_id_safe_to_open(true);
  leveldb::WriteBatch batch;
  ASSERT_TRUE(Write(folder));
  // The marker comes in addition to the usual checksum record, not in place of it.
  EXPECT_TRUE(Exists(SafeRootKey(folder.id())));
  EXPECT_TRUE(Exists(ObjectChecksumKey(folder.id())));
  EXPECT_TRUE(checksum_.IsRootIdSafeToOpen(folder.id()));
  Folder temporary = MakeFolder("temp:O0123456789abcdef0123456789abc09");
  temporary.set_force_root_id_safe_to_open(true);
  ASSERT_TRUE(Write(temporary));
  // The same request under a temporary id must leave no marker.
  EXPECT_FALSE(Exists(SafeRootKey(temporary.id())));
}

TEST_F(FolderTest, EveryWrittenFolderReachesTheAutocompleteIndex) {
  Folder folder = MakeFolder("abcAOAfindm");
  folder.set_title("Hiring pipeline");
  ASSERT_TRUE(Write(folder));
  EXPECT_EQ(Find("hiring", proto::autocomplete::FOLDER), std::vector<std::string>{folder.id()});
  folder.set_sequence(2);
  // The folder must still be handed to the index when it becomes inaccessible, since the index
  // does the hiding; skipping it would leave the title from the first write findable.
  folder.set_inaccessible(true);
  ASSERT_TRUE(Write(folder));
  EXPECT_TRUE(Find("hiring", proto::autocomplete::FOLDER).empty());
}

}  // namespace
}  // namespace syncer
