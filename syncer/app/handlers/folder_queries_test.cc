// The folder queries through Call, over folder trees and placements stored
// through the engine's write paths: move targets and their order, the
// contained-thread count, a root's folders, and each of them over a tree that
// holds a cycle.
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api.pb.h"
#include "folders_common.pb.h"
#include "handlers.pb.h"
#include "syncer.pb.h"
#include "syncer/core/store/changes.h"
#include "testing/handlers_testing.h"
#include "testing/log_capture.h"

namespace syncer {
namespace {

using proto::folders::FolderEnum;
using syncer::testing::LogCapture;
using syncer::testing::ServerCopy;
using syncer::testing::ServerId;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int64_t kUpdatedUsec = 1700000000000000;  // scores 0.17 as a move target

std::string FolderId(const std::string& tail) { return ServerId(proto::id::FOLDER, tail); }

class FolderQueriesTest : public syncer::testing::HandlersFixture {
 protected:
  struct FolderRow {
    std::string id;
    std::string full_path;
    std::string parent_id;
    FolderEnum::Class folder_class = FolderEnum::STANDARD;
    double affinity = 0;
    int64_t updated_usec = kUpdatedUsec;
  };

  // Adds the server's copy of a folder to `payload`, titled after its id so
  // that the search shows it.
  static Folder* AddFolder(Payload* payload, const FolderRow& row) {
    Folder* folder = ServerCopy(payload->add_folders(), row.id, row.id);
    folder->set_title("Folder " + row.id.substr(5));
    folder->set_full_path(row.full_path);
    if (!row.parent_id.empty()) folder->set_parent_id(row.parent_id);
    folder->set_folder_class(row.folder_class);
    folder->set_affinity(row.affinity);
    folder->set_updated_usec(row.updated_usec);
    return folder;
  }

  // Adds a placement of `object_id` in `folder_id` at `position`.
  static FolderObject* Place(Payload* payload, const std::string& placement_tail, const std::string& folder_id,
                             const std::string& object_id, proto::folders::FolderObjectEnum::Type type,
                             const std::string& position) {
    FolderObject* placement =
        ServerCopy(payload->add_folder_objects(), ServerId(proto::id::FOLDER_OBJECT, placement_tail), folder_id);
    placement->set_folder_id(folder_id);
    placement->set_object_id(object_id);
    placement->set_object_type(type);
    placement->set_position(position);
    return placement;
  }
  static FolderObject* PlaceThread(Payload* payload, const std::string& placement_tail, const std::string& folder_id,
                                   const std::string& thread_tail, const std::string& position) {
    return Place(payload, placement_tail, folder_id, ServerId(proto::id::THREAD, thread_tail),
                 proto::folders::FolderObjectEnum::THREAD, position);
  }
  static FolderObject* PlaceFolder(Payload* payload, const std::string& placement_tail, const std::string& folder_id,
                                   const std::string& subfolder_id, const std::string& position) {
    return Place(payload, placement_tail, folder_id, subfolder_id, proto::folders::FolderObjectEnum::FOLDER, position);
  }

  // The answer of each query, through Call; each checks that the call wrote
  // nothing.
  std::vector<std::string> MoveTargets(const std::string& current_folder_id, const std::string& object_id,
                                       bool* ok = nullptr) {
    proto::handlers::GetMoveTargetFolders_Request request;
    request.set_current_folder_id(current_folder_id);
    request.set_object_id(object_id);
    proto::handlers::GetMoveTargetFolders_Response response;
    Changes changes(Changes::LOCAL);
    const bool succeeded = Call(proto::handlers::GET_MOVE_TARGET_FOLDERS, request, &response, &changes);
    if (ok) *ok = succeeded;
    EXPECT_TRUE(changes.empty(false));
    return {response.folder_ids().begin(), response.folder_ids().end()};
  }
  int ContainedThreads(const std::string& folder_id) {
    proto::handlers::FolderContainedThreadCount_Request request;
    request.set_folder_id(folder_id);
    proto::handlers::FolderContainedThreadCount_Response response;
    Changes changes(Changes::LOCAL);
    EXPECT_TRUE(Call(proto::handlers::FOLDER_CONTAINED_THREAD_COUNT, request, &response, &changes));
    EXPECT_TRUE(changes.empty(false));
    EXPECT_TRUE(response.has_thread_count());
    return response.thread_count();
  }
  std::vector<std::string> RootFolders(const std::string& root_id) {
    proto::handlers::GetFolderIdsByRootFolderId_Request request;
    request.set_root_folder_id(root_id);
    proto::handlers::GetFolderIdsByRootFolderId_Response response;
    Changes changes(Changes::LOCAL);
    EXPECT_TRUE(Call(proto::handlers::GET_FOLDER_IDS_BY_ROOT_FOLDER_ID, request, &response, &changes));
    EXPECT_TRUE(changes.empty(false));
    return {response.folder_ids().begin(), response.folder_ids().end()};
  }
};

TEST_F(FolderQueriesTest, MoveTargetsPutPersonalAndTrashFirstThenRecencyPlusAffinity) {
  const std::string personal = FolderId("person"), trash = FolderId("trash1");
  const std::string recent = FolderId("recent"), liked = FolderId("liked1");
  const std::string tie_low = FolderId("tie001"), tie_high = FolderId("tie002");
  const std::string current = FolderId("currnt"), unloved = FolderId("unlovd");
  const std::string locked = FolderId("locked"), gone = FolderId("gone01"), collection = FolderId("collec");
  Payload payload;
  AddFolder(&payload, {personal, personal, "", FolderEnum::PERSONAL, -5})->clear_title();  // shown as "Private"
  AddFolder(&payload, {trash, trash, "", FolderEnum::TRASH, 0, 0});
  AddFolder(&payload, {recent, recent, "", FolderEnum::STANDARD, 0.5, kUpdatedUsec + 1000000000000000});  // 0.77
  AddFolder(&payload, {liked, liked, "", FolderEnum::STANDARD, 2});                                       // 2.17
  AddFolder(&payload, {tie_low, tie_low, "", FolderEnum::STANDARD, 0.25});
  AddFolder(&payload, {tie_high, tie_high, "", FolderEnum::STANDARD, 0.25});
  AddFolder(&payload, {current, current, "", FolderEnum::STANDARD, 9});
  AddFolder(&payload, {unloved, unloved, "", FolderEnum::STANDARD, -0.17});  // exactly 0: not offered
  AddFolder(&payload, {locked, locked, "", FolderEnum::STANDARD, 1})->set_inaccessible(true);
  AddFolder(&payload, {gone, gone, "", FolderEnum::STANDARD, 1})->set_deleted(true);
  AddFolder(&payload, {collection, collection, "", FolderEnum::COLLECTION, 1});
  ASSERT_TRUE(Apply(payload));

  // A thread to move, or nothing named: the same list. The personal folder's
  // affinity of -5 still leaves it far above every standard folder, if below
  // the trash's.
  for (const std::string& object : {ServerId(proto::id::THREAD, "moved1"), std::string()}) {
    SCOPED_TRACE(object);
    EXPECT_THAT(MoveTargets(current, object), ElementsAre(trash, personal, liked, recent, tie_high, tie_low));
  }
  // The current folder is offered when it is not the one left out.
  EXPECT_THAT(MoveTargets("", ""), ElementsAre(trash, personal, current, liked, recent, tie_high, tie_low));
}

TEST_F(FolderQueriesTest, AMovedFolderIsNeverOfferedItselfItsSubtreeItsParentOrForAWorkgroupASharedFolder) {
  // root > moved > child > grandchild; root > sibling; other (a root), and
  // one private and one shared folder of another tree.
  const std::string root = FolderId("root01"), moved = FolderId("moved1"), child = FolderId("child1");
  const std::string grandchild = FolderId("grand1"), sibling = FolderId("sibln1"), other = FolderId("other1");
  const std::string private_one = FolderId("privat"), shared = FolderId("shared");
  Payload payload;
  AddFolder(&payload, {root, root, "", FolderEnum::STANDARD, 8});
  AddFolder(&payload, {moved, root + "," + moved, root, FolderEnum::STANDARD, 7});
  AddFolder(&payload, {child, root + "," + moved + "," + child, moved, FolderEnum::STANDARD, 6});
  AddFolder(&payload,
            {grandchild, root + "," + moved + "," + child + "," + grandchild, child, FolderEnum::STANDARD, 5});
  AddFolder(&payload, {sibling, root + "," + sibling, root, FolderEnum::STANDARD, 4});
  AddFolder(&payload, {other, other, "", FolderEnum::STANDARD, 3});
  AddFolder(&payload, {private_one, other + "," + private_one, other, FolderEnum::STANDARD, 2});
  AddFolder(&payload, {shared, other + "," + shared, other, FolderEnum::STANDARD, 1})
      ->set_folder_type(FolderEnum::SHARED);
  ASSERT_TRUE(Apply(payload));

  EXPECT_THAT(MoveTargets("", moved), ElementsAre(sibling, other, private_one, shared));
  // The current folder is left out as ever.
  EXPECT_THAT(MoveTargets(other, moved), ElementsAre(sibling, private_one, shared));
  // Moving a thread has no such rules.
  EXPECT_THAT(MoveTargets("", ServerId(proto::id::THREAD, "moved1")),
              ElementsAre(root, moved, child, grandchild, sibling, other, private_one, shared));

  // A workgroup's folder, by its workgroup or by a direct one, goes only into
  // private folders.
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct);
    Payload workgroup;
    Folder* folder = AddFolder(&workgroup, {moved, root + "," + moved, root, FolderEnum::STANDARD, 7});
    folder->set_sequence(direct ? 3 : 2);
    const std::string workgroup_id = ServerId(proto::id::WORKGROUP, "group1");
    if (direct) {
      folder->add_direct_workgroup_ids(workgroup_id);
    } else {
      folder->set_workgroup_id(workgroup_id);
    }
    ASSERT_TRUE(Apply(workgroup));
    EXPECT_THAT(MoveTargets("", moved), ElementsAre(sibling, other, private_one));
  }
}

TEST_F(FolderQueriesTest, OnlyAStandardFolderMovesAndOneThatCannotBeReadFailsTheCall) {
  const std::string collection = FolderId("collec"), archive = FolderId("archiv"), target = FolderId("target");
  Payload payload;
  AddFolder(&payload, {collection, collection, "", FolderEnum::COLLECTION, 1});
  AddFolder(&payload, {archive, archive, "", FolderEnum::ARCHIVE, 1});
  AddFolder(&payload, {target, target, "", FolderEnum::STANDARD, 1});
  ASSERT_TRUE(Apply(payload));

  for (const std::string& unmovable : {collection, archive}) {
    bool ok = false;
    EXPECT_THAT(MoveTargets("", unmovable, &ok), IsEmpty());
    EXPECT_TRUE(ok);
  }
  bool ok = true;
  LogCapture capture;
  EXPECT_THAT(MoveTargets("", FolderId("absent"), &ok), IsEmpty());
  EXPECT_FALSE(ok);
  EXPECT_THAT(capture.messages(), IsEmpty());
}

TEST_F(FolderQueriesTest, AFolderWhoseIdBeginsWithTheMovedOnesIsNotTakenForItsSubfolder) {
  // Temporary ids need not be of one length: "temp:Oab12" is no part of
  // "temp:Oab123"'s path.
  const std::string moved = "temp:Oab12", longer = "temp:Oab123";
  Folder first;
  first.set_id(moved);
  first.set_title("Moved");
  first.set_full_path(moved);
  first.set_affinity(1);
  first.add_dirty(1);
  Folder second = first;
  second.set_id(longer);
  second.set_title("Longer");
  second.set_full_path(longer);
  ASSERT_TRUE(Save({&first, &second}));

  EXPECT_THAT(MoveTargets("", moved), ElementsAre(longer));
  EXPECT_THAT(MoveTargets("", longer), ElementsAre(moved));
}

TEST_F(FolderQueriesTest, ContainedThreadsCountEveryThreadPlacementOfTheFolderAndItsOwnSubfolders) {
  // top: t1, t2, t1 again, sub (its child) and foreign (placed here, filed
  // elsewhere); sub: t3 and deeper (its child) with t4; foreign: t5.
  const std::string top = FolderId("top001"), sub = FolderId("sub001"), deeper = FolderId("deeper");
  const std::string foreign = FolderId("foreig"), elsewhere = FolderId("elsewh"), empty = FolderId("empty1");
  Payload payload;
  AddFolder(&payload, {top, top});
  AddFolder(&payload, {sub, top + "," + sub, top});
  AddFolder(&payload, {deeper, top + "," + sub + "," + deeper, sub});
  AddFolder(&payload, {foreign, elsewhere + "," + foreign, elsewhere});
  AddFolder(&payload, {elsewhere, elsewhere});
  AddFolder(&payload, {empty, empty});
  PlaceThread(&payload, "p00001", top, "thr001", "a");
  PlaceThread(&payload, "p00002", top, "thr002", "b");
  PlaceThread(&payload, "p00003", top, "thr001", "c");  // the same thread again: counted again
  PlaceFolder(&payload, "p00004", top, sub, "d");
  PlaceFolder(&payload, "p00005", top, foreign, "e");
  PlaceThread(&payload, "p00006", top, "thr009", "f")->set_deleted(true);
  Place(&payload, "p00007", top, ServerId(proto::id::CONTACT, "cont01"), proto::folders::FolderObjectEnum::CONTACT,
        "g");
  PlaceFolder(&payload, "p00008", top, FolderId("nofold"), "h");  // a folder not stored
  PlaceThread(&payload, "p00009", sub, "thr003", "a");
  PlaceFolder(&payload, "p00010", sub, deeper, "b");
  PlaceThread(&payload, "p00011", deeper, "thr004", "a");
  PlaceThread(&payload, "p00012", foreign, "thr005", "a");
  PlaceFolder(&payload, "p00013", elsewhere, foreign, "a");
  ASSERT_TRUE(Apply(payload));

  EXPECT_EQ(ContainedThreads(top), 5);
  EXPECT_EQ(ContainedThreads(sub), 2);
  EXPECT_EQ(ContainedThreads(elsewhere), 1);
  EXPECT_EQ(ContainedThreads(empty), 0);
  EXPECT_EQ(ContainedThreads(FolderId("absent")), 0);
  EXPECT_EQ(ContainedThreads(""), 0);
}

TEST_F(FolderQueriesTest, AFolderPlacedTwiceIsEnteredOnce) {
  const std::string top = FolderId("top001"), sub = FolderId("sub001");
  Payload payload;
  AddFolder(&payload, {top, top});
  AddFolder(&payload, {sub, top + "," + sub, top});
  PlaceFolder(&payload, "p00001", top, sub, "a");
  PlaceFolder(&payload, "p00002", top, sub, "b");
  PlaceThread(&payload, "p00003", sub, "thr001", "a");
  ASSERT_TRUE(Apply(payload));
  EXPECT_EQ(ContainedThreads(top), 1);
}

TEST_F(FolderQueriesTest, ATreeWithACycleEndsEachQuery) {
  // Corrupt data: a and b are each other's parent and each placed in the
  // other; c is its own parent and placed in itself; their paths go round.
  const std::string a = FolderId("cyclea"), b = FolderId("cycleb"), c = FolderId("cyclec");
  const std::string target = FolderId("target");
  Payload payload;
  AddFolder(&payload, {a, b + "," + a + "," + b + "," + a, b, FolderEnum::STANDARD, 3});
  AddFolder(&payload, {b, a + "," + b + "," + a + "," + b, a, FolderEnum::STANDARD, 2});
  AddFolder(&payload, {c, c + "," + c, c, FolderEnum::STANDARD, 1});
  AddFolder(&payload, {target, target, "", FolderEnum::STANDARD, 0.5});
  PlaceFolder(&payload, "p00001", a, b, "a");
  PlaceFolder(&payload, "p00002", b, a, "a");
  PlaceThread(&payload, "p00003", a, "thr001", "b");
  PlaceThread(&payload, "p00004", b, "thr002", "b");
  PlaceFolder(&payload, "p00005", c, c, "a");
  PlaceThread(&payload, "p00006", c, "thr003", "b");
  ASSERT_TRUE(Apply(payload));

  // Each folder's threads count once, wherever the walk starts.
  EXPECT_EQ(ContainedThreads(a), 2);
  EXPECT_EQ(ContainedThreads(b), 2);
  EXPECT_EQ(ContainedThreads(c), 1);
  // b is a's parent; c is its own, and offered only when it is not moved.
  EXPECT_THAT(MoveTargets("", a), ElementsAre(c, target));
  EXPECT_THAT(MoveTargets("", c), ElementsAre(a, b, target));
  // Filed under the first element of the path, cycle or not.
  EXPECT_THAT(RootFolders(b), ElementsAre(a));
  EXPECT_THAT(RootFolders(a), ElementsAre(b));
  EXPECT_THAT(RootFolders(c), ElementsAre(c));
}

TEST_F(FolderQueriesTest, ARootsFoldersAreTheVisibleOnesFiledUnderItInIdOrder) {
  const std::string root = FolderId("root01"), other = FolderId("other1");
  Payload payload;
  AddFolder(&payload, {root, root});
  AddFolder(&payload, {FolderId("zeta01"), root + "," + FolderId("zeta01"), root});
  AddFolder(&payload, {FolderId("alpha1"), root + "," + FolderId("mid001") + "," + FolderId("alpha1")});
  AddFolder(&payload, {FolderId("locked"), root + "," + FolderId("locked"), root})->set_inaccessible(true);
  AddFolder(&payload, {FolderId("gone01"), root + "," + FolderId("gone01"), root})->set_deleted(true);
  AddFolder(&payload, {FolderId("other2"), other + "," + FolderId("other2"), other});
  AddFolder(&payload, {FolderId("nopath"), ""});
  ASSERT_TRUE(Apply(payload));

  EXPECT_THAT(RootFolders(root), ElementsAre(FolderId("alpha1"), root, FolderId("zeta01")));
  EXPECT_THAT(RootFolders(other), ElementsAre(FolderId("other2")));
  // An inner folder is no root, and an unknown id has no folders.
  EXPECT_THAT(RootFolders(FolderId("mid001")), IsEmpty());
  EXPECT_THAT(RootFolders(FolderId("absent")), IsEmpty());

  // Moved into the other tree, a folder is listed there alone.
  Payload moved;
  AddFolder(&moved, {FolderId("zeta01"), other + "," + FolderId("zeta01"), other})->set_sequence(2);
  ASSERT_TRUE(Apply(moved));
  EXPECT_THAT(RootFolders(root), ElementsAre(FolderId("alpha1"), root));
  EXPECT_THAT(RootFolders(other), ElementsAre(FolderId("other2"), FolderId("zeta01")));
}

TEST_F(FolderQueriesTest, AFolderMadeHereIsOfferedOnceUnderItsServerIdOnceTheServerHasIt) {
  const std::string root = FolderId("root01"), server_id = FolderId("made01"), temp_id = "temp:Oc0ffee";
  Payload payload;
  AddFolder(&payload, {root, root, "", FolderEnum::STANDARD, 2});
  ASSERT_TRUE(Apply(payload));
  Folder made;
  made.set_id(temp_id);
  made.set_title("Made here");
  made.set_full_path(root + "," + temp_id);
  made.set_parent_id(root);
  made.set_affinity(1);
  made.add_dirty(1);
  ASSERT_TRUE(Save({&made}));
  EXPECT_THAT(MoveTargets("", ""), ElementsAre(root, temp_id));
  EXPECT_THAT(RootFolders(root), ElementsAre(root, temp_id));

  // Uploaded, and answered under its server id.
  proto::api::SavePayloadsRequest upload;
  Changes claimed(Changes::LOCAL);
  ASSERT_TRUE(database_->GetSavePayloadsRequest(&upload, &claimed));
  ASSERT_EQ(upload.payloads().folders_size(), 1);
  proto::api::SyncerResponse reply;
  Folder* answer = ServerCopy(reply.mutable_payloads()->add_folders(), server_id, server_id);
  answer->set_temp_id(temp_id);
  answer->set_title("Made here");
  answer->set_full_path(root + "," + server_id);
  answer->set_parent_id(root);
  answer->set_affinity(1);
  Changes applied(Changes::NETWORK);
  ASSERT_TRUE(database_->ApplySavePayloadsResponse(upload, reply, &applied));

  EXPECT_THAT(MoveTargets("", ""), ElementsAre(root, server_id));
  EXPECT_THAT(MoveTargets(server_id, ""), ElementsAre(root));
  EXPECT_THAT(RootFolders(root), ElementsAre(server_id, root));
}

TEST_F(FolderQueriesTest, AFolderNamedByItsReplacedTemporaryIdIsAnsweredAsTheServersCopy) {
  // A root made here and answered under its server id; the server has since
  // filed a child folder and a thread in it, under that id.
  const std::string temp_id = "temp:Oface01", server_id = FolderId("made01");
  const std::string child = FolderId("child1"), other = FolderId("other1");
  Folder made;
  made.set_id(temp_id);
  made.set_title("Made here");
  made.set_full_path(temp_id);
  made.add_dirty(1);
  ASSERT_TRUE(Save({&made}));
  proto::api::SavePayloadsRequest upload;
  Changes claimed(Changes::LOCAL);
  ASSERT_TRUE(database_->GetSavePayloadsRequest(&upload, &claimed));
  proto::api::SyncerResponse reply;
  Folder* answer = AddFolder(reply.mutable_payloads(), {server_id, server_id, "", FolderEnum::STANDARD, 1});
  answer->set_temp_id(temp_id);
  Changes applied(Changes::NETWORK);
  ASSERT_TRUE(database_->ApplySavePayloadsResponse(upload, reply, &applied));
  Payload payload;
  AddFolder(&payload, {child, server_id + "," + child, server_id});
  AddFolder(&payload, {other, other, "", FolderEnum::STANDARD, 1});
  PlaceThread(&payload, "p00001", server_id, "thr001", "a");
  PlaceFolder(&payload, "p00002", server_id, child, "b");
  PlaceThread(&payload, "p00003", child, "thr002", "a");
  ASSERT_TRUE(Apply(payload));

  // Either id, one answer.
  for (const std::string& id : {server_id, temp_id}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ContainedThreads(id), 2);
    EXPECT_THAT(RootFolders(id), ElementsAre(child, server_id));
    // The folder a thread is moved from is never offered as its target.
    EXPECT_THAT(MoveTargets(id, ServerId(proto::id::THREAD, "thr001")), ElementsAre(other, child));
  }
}

}  // namespace
}  // namespace syncer
