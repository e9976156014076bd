// Folder creation and placement through Call, over folders and placements
// stored as the server's copies: child, shared and collection folders with
// their placements and metrics, moves with the position edges (top, bottom,
// between two placements, into an empty folder), the folder a moved folder
// hangs from, positions changed and placements taken out; what each left in
// the store, its dirty lists, the folder listings and the change record.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "folders_common.pb.h"
#include "handlers.pb.h"
#include "syncer.pb.h"
#include "syncer/app/handlers/object_factories.h"
#include "syncer/core/runtime/order.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "testing/folder_fixture.h"
#include "testing/log_capture.h"

namespace syncer {
namespace {

using proto::folders::FolderEnum;
using proto::folders::FolderObjectEnum;
using syncer::testing::DirtyList;
using syncer::testing::LogCapture;
using syncer::testing::ServerId;
using syncer::testing::TakeMetrics;
using syncer::testing::Tell;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

class FoldersTest : public syncer::testing::FolderFixture {
 protected:
  const std::string target_ = ServerId(proto::id::FOLDER, "target");
  const std::string source_ = ServerId(proto::id::FOLDER, "source");
  const std::string thread_ = ServerId(proto::id::THREAD, "thrd01");
  const std::string placed_ = ServerId(proto::id::FOLDER_OBJECT, "placed");

  // The user, a source folder holding the thread at "m", and a target folder
  // holding two other threads at "g" and "p".
  void StoreFolders() {
    Payload payload;
    StoreSelfWithFolders(&payload);
    AddFolder(&payload, source_, FolderEnum::PRIVATE);
    AddFolder(&payload, target_, FolderEnum::PRIVATE);
    AddThread(&payload, thread_);
    AddPlacement(&payload, placed_, source_, thread_, "m");
    AddPlacement(&payload, ServerId(proto::id::FOLDER_OBJECT, "low001"), target_, ServerId(proto::id::THREAD, "low001"),
                 "g");
    AddPlacement(&payload, ServerId(proto::id::FOLDER_OBJECT, "high01"), target_, ServerId(proto::id::THREAD, "high01"),
                 "p");
    ASSERT_TRUE(Apply(payload));
  }

  template <typename Request>
  bool Move(const Request& request, Changes* changes = nullptr) {
    proto::handlers::MoveFolderObject_Response response;
    return Call(proto::handlers::MOVE_FOLDER_OBJECT, request, &response, changes);
  }
  proto::handlers::MoveFolderObject_Request MoveRequest(const std::string& placement, const std::string& folder) {
    proto::handlers::MoveFolderObject_Request request;
    request.set_folder_object_id(placement);
    request.set_new_folder_id(folder);
    return request;
  }
  bool CreateChild(const std::string& parent, bool at_end, std::string* id, Changes* changes = nullptr) {
    proto::handlers::CreateChildFolder_Request request;
    request.set_parent_id(parent);
    request.set_title("Child");
    request.set_color(FolderEnum::LIGHT_PURPLE);
    request.set_append_to_folder(at_end);
    proto::handlers::CreateChildFolder_Response response;
    if (!Call(proto::handlers::CREATE_CHILD_FOLDER, request, &response, changes)) return false;
    *id = response.folder_id();
    return true;
  }
};

TEST_F(FoldersTest, AChildFolderIsSharedOnlyUnderAPlainSharedFolder) {
  struct Case {
    const char* name;
    FolderEnum::Class parent_class;
    FolderEnum::Type parent_type;
    FolderEnum::Type child_type;
  };
  const Case cases[] = {
      {"standard shared", FolderEnum::STANDARD, FolderEnum::SHARED, FolderEnum::SHARED},
      {"standard private", FolderEnum::STANDARD, FolderEnum::PRIVATE, FolderEnum::PRIVATE},
      {"shared collection", FolderEnum::COLLECTION, FolderEnum::SHARED, FolderEnum::PRIVATE},
  };
  StoreSelfWithFolders();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string parent = ServerId(proto::id::FOLDER, "parnt" + std::to_string(n++));
    Payload payload;
    AddClassFolder(&payload, parent, c.parent_class, c.parent_type);
    ASSERT_TRUE(Apply(payload));
    std::string id;
    Changes changes(Changes::LOCAL);
    ASSERT_TRUE(CreateChild(parent, false, &id, &changes));

    EXPECT_THAT(id, StartsWith("temp:O"));
    const Folder folder = Stored<Folder>(id);
    EXPECT_EQ(folder.folder_type(), c.child_type);
    EXPECT_TRUE(folder.has_folder_type());
    EXPECT_EQ(folder.folder_class(), FolderEnum::STANDARD);
    EXPECT_TRUE(folder.has_folder_class());
    EXPECT_EQ(folder.parent_id(), parent);
    EXPECT_EQ(folder.title(), "Child");
    EXPECT_EQ(folder.color(), FolderEnum::LIGHT_PURPLE);
    EXPECT_EQ(folder.creator_id(), kUserId);
    EXPECT_EQ(folder.created_usec(), kNow);
    EXPECT_EQ(folder.updated_usec(), kNow);
    EXPECT_EQ(DirtyList(folder.dirty()), std::vector<int>{1});
    // Its placement is the parent's only entry, of a folder, made new.
    const std::vector<std::string> listing = Listing(parent);
    ASSERT_THAT(listing, SizeIs(1));
    const FolderObject placement = Stored<FolderObject>(listing[0]);
    EXPECT_EQ(placement.object_id(), id);
    EXPECT_EQ(placement.object_type(), FolderObjectEnum::FOLDER);
    EXPECT_EQ(placement.root_id(), parent);
    EXPECT_FALSE(placement.has_thread_access_level());
    // An empty folder's only key: what Order gives with no neighbours.
    EXPECT_EQ(placement.position(), Order::Generate("", ""));
    EXPECT_EQ(DirtyList(placement.dirty()), std::vector<int>{1});
    EXPECT_THAT(DirtyKeys(), Contains(DirtyKey(id)));
    EXPECT_THAT(Tell(changes).ids, UnorderedElementsAre(id, listing[0]));
    EXPECT_THAT(TakeMetrics(handlers_->metrics()), ElementsAre("create_folder folder_class=0,folder_id=" + id +
                                                               ",folder_type=" + std::to_string(c.child_type)));
  }
}

// A child folder gets the path the server gives it, its parent's path and
// then its own id, so that documents and members go into it before the
// server has answered: both look the folder's root up by the path's first
// element, and the root's workgroup with it.
TEST_F(FoldersTest, AChildFolderTakesItsParentsPathAndTakesDocumentsAndMembersAtOnce) {
  const std::string root = ServerId(proto::id::FOLDER, "root01");
  const std::string branch = ServerId(proto::id::FOLDER, "brnch1");
  const std::string team_root = ServerId(proto::id::FOLDER, "teamrt");
  const std::string bare = ServerId(proto::id::FOLDER, "bare01");
  const std::string workgroup = ServerId(proto::id::WORKGROUP, "wkgp01");
  Payload payload;
  StoreSelfWithFolders(&payload);
  AddFolder(&payload, root, FolderEnum::SHARED);
  AddChildFolder(&payload, branch, root);
  AddFolder(&payload, team_root, FolderEnum::SHARED)->set_workgroup_id(workgroup);
  AddWorkgroup(&payload, workgroup, team_root, "abcAHAcomp1");
  AddFolder(&payload, bare, FolderEnum::PRIVATE)->clear_full_path();
  ASSERT_TRUE(Apply(payload));

  struct Case {
    std::string name;
    std::string parent;       // empty: the child made by the case before
    std::string parent_path;  // what the child's path begins with
  };
  const Case cases[] = {
      {"under a root", root, root},
      {"under a child of a root", branch, root + "," + branch},
      {"under a workgroup's root", team_root, team_root},
      {"under a parent without a path", bare, bare},
      {"under a child made here", "", ""},
  };
  std::string previous, previous_path;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string parent = c.parent.empty() ? previous : c.parent;
    const std::string parent_path = c.parent.empty() ? previous_path : c.parent_path;
    std::string id;
    ASSERT_TRUE(CreateChild(parent, false, &id));
    const Folder folder = Stored<Folder>(id);
    EXPECT_EQ(folder.full_path(), parent_path + "," + id);
    EXPECT_EQ(DirtyList(folder.dirty()), std::vector<int>{1});

    proto::handlers::CreateDocument_Request document;
    document.set_title("Notes");
    document.set_folder_id(id);
    proto::handlers::CreateDocument_Response made;
    ASSERT_TRUE(Call(proto::handlers::CREATE_DOCUMENT, document, &made));
    EXPECT_THAT(ListedObjects(id), ElementsAre(made.thread_id()));

    proto::handlers::UpdateFolderMembers_Request members;
    members.set_folder_id(id);
    members.add_add_user_ids(ServerId(proto::id::USER, "member"));
    proto::handlers::UpdateFolderMembers_Response updated;
    ASSERT_TRUE(Call(proto::handlers::UPDATE_FOLDER_MEMBERS, members, &updated));
    EXPECT_THAT(Listed("FolderMember/" + id), SizeIs(1));
    previous = id;
    previous_path = folder.full_path();
  }
}

TEST_F(FoldersTest, AChildFolderGoesAboveTheFirstOrBelowTheLastPlacement) {
  StoreFolders();
  std::string top;
  std::string bottom;
  ASSERT_TRUE(CreateChild(target_, false, &top));
  ASSERT_TRUE(CreateChild(target_, true, &bottom));
  EXPECT_THAT(ListedObjects(target_),
              ElementsAre(top, ServerId(proto::id::THREAD, "high01"), ServerId(proto::id::THREAD, "low001"), bottom));
  // Keys from Order beside their one neighbour.
  const std::vector<std::string> listing = Listing(target_);
  EXPECT_EQ(Stored<FolderObject>(listing.front()).position(), Order::Generate("p", ""));
  EXPECT_EQ(Stored<FolderObject>(listing.back()).position(), Order::Generate("", "g"));
}

TEST_F(FoldersTest, AChildOfAFolderNamedByAReplacedTemporaryIdHangsFromItsServerId) {
  StoreSelfWithFolders();
  const std::string server_id = ServerId(proto::id::FOLDER, "named1");
  const std::string temp = StoreRenamedFolder(server_id);
  std::string id;
  ASSERT_TRUE(CreateChild(temp, false, &id));
  EXPECT_EQ(Stored<Folder>(id).parent_id(), server_id);
  EXPECT_EQ(Stored<Folder>(id).folder_type(), FolderEnum::SHARED);
  EXPECT_THAT(ListedObjects(server_id), ElementsAre(id));
}

TEST_F(FoldersTest, ASharedFolderIsARootWithoutPlacement) {
  proto::handlers::CreateSharedFolder_Request request;
  request.set_title("Team");
  request.set_color(FolderEnum::MANILA);
  proto::handlers::CreateSharedFolder_Response response;
  // Not without the signed-in user's record.
  EXPECT_FALSE(Call(proto::handlers::CREATE_SHARED_FOLDER, request, &response));
  EXPECT_THAT(DirtyKeys(), IsEmpty());
  EXPECT_THAT(TakeMetrics(handlers_->metrics()), IsEmpty());

  StoreSelfWithFolders();
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(Call(proto::handlers::CREATE_SHARED_FOLDER, request, &response, &changes));
  const std::string& id = response.folder_id();
  const Folder folder = Stored<Folder>(id);
  EXPECT_EQ(folder.folder_type(), FolderEnum::SHARED);
  EXPECT_EQ(folder.folder_class(), FolderEnum::STANDARD);
  EXPECT_EQ(folder.full_path(), id);
  EXPECT_FALSE(folder.has_parent_id());
  EXPECT_EQ(folder.title(), "Team");
  EXPECT_TRUE(folder.has_color());
  EXPECT_EQ(folder.creator_id(), kUserId);
  EXPECT_EQ(folder.created_usec(), kNow);
  EXPECT_EQ(DirtyList(folder.dirty()), std::vector<int>{1});
  EXPECT_THAT(PlacementsOf(id), IsEmpty());
  EXPECT_THAT(Listed("FolderMember/" + id), IsEmpty());
  EXPECT_THAT(Tell(changes).ids, ElementsAre(id));
  EXPECT_THAT(TakeMetrics(handlers_->metrics()),
              ElementsAre("create_folder folder_class=0,folder_id=" + id + ",folder_type=1"));
}

TEST_F(FoldersTest, ACollectionTakesOverPlacementsAndAddsObjects) {
  StoreFolders();
  const std::string starred_thread = ServerId(proto::id::THREAD, "strd01");
  const std::string starred_placement = ServerId(proto::id::FOLDER_OBJECT, "strd01");
  const std::string folder = ServerId(proto::id::FOLDER, "added1");
  const std::string contact = ServerId(proto::id::CONTACT, "cntct1");
  Payload payload;
  AddPlacement(&payload, starred_placement, starred_, starred_thread, "k");
  ASSERT_TRUE(Apply(payload));

  proto::handlers::CreateCollection_Request request;
  request.set_parent_id(starred_);
  request.add_folder_object_ids(starred_placement);
  request.add_folder_object_ids(placed_);
  request.set_position(Order::Generate("k", ""));
  request.set_title("Reading");
  request.add_object_ids(folder);
  request.add_object_ids(contact);
  proto::handlers::CreateCollection_Response response;
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(Call(proto::handlers::CREATE_COLLECTION, request, &response, &changes));

  const std::string& id = response.folder_id();
  const Folder collection = Stored<Folder>(id);
  EXPECT_EQ(collection.folder_class(), FolderEnum::COLLECTION);
  EXPECT_EQ(collection.folder_type(), FolderEnum::PRIVATE);  // the starred folder's
  EXPECT_EQ(collection.parent_id(), starred_);
  EXPECT_EQ(collection.full_path(), id);
  EXPECT_EQ(collection.title(), "Reading");
  EXPECT_EQ(DirtyList(collection.dirty()), std::vector<int>{1});
  // The collection sits above the starred thread, which left the starred
  // folder for the collection, as did the thread of the source folder.
  EXPECT_THAT(ListedObjects(starred_), ElementsAre(id));
  EXPECT_THAT(Listing(source_), IsEmpty());
  for (const std::string& old : {starred_placement, placed_}) {
    SCOPED_TRACE(old);
    EXPECT_TRUE(Stored<FolderObject>(old).deleted());
    EXPECT_EQ(DirtyList(Stored<FolderObject>(old).dirty()), std::vector<int>{3});
  }
  // The new placements in the collection have no position: listed by their
  // objects, not in the collection's listing.
  EXPECT_THAT(Listing(id), IsEmpty());
  for (const auto& [object, type] :
       {std::pair{starred_thread, FolderObjectEnum::THREAD}, std::pair{thread_, FolderObjectEnum::THREAD},
        std::pair{folder, FolderObjectEnum::FOLDER}, std::pair{contact, FolderObjectEnum::CONTACT}}) {
    SCOPED_TRACE(object);
    const std::vector<FolderObject> placements = PlacementsOf(object);
    ASSERT_THAT(placements, SizeIs(1));
    EXPECT_EQ(placements[0].folder_id(), id);
    EXPECT_EQ(placements[0].object_type(), type);
    EXPECT_FALSE(placements[0].has_position());
    EXPECT_EQ(DirtyList(placements[0].dirty()), std::vector<int>{1});
  }
  // The collection, its placement, two removed and four new placements.
  EXPECT_THAT(Tell(changes).ids, SizeIs(8));
}

TEST_F(FoldersTest, ACollectionWithoutPositionAndTheRefusedOnesWriteNothing) {
  StoreFolders();
  proto::handlers::CreateCollection_Request plain;
  plain.set_parent_id(starred_);
  proto::handlers::CreateCollection_Response response;
  ASSERT_TRUE(Call(proto::handlers::CREATE_COLLECTION, plain, &response));
  // Placed in the starred folder, but without a position: in no listing.
  EXPECT_THAT(Listing(starred_), IsEmpty());
  const std::vector<FolderObject> placements = PlacementsOf(response.folder_id());
  ASSERT_THAT(placements, SizeIs(1));
  EXPECT_EQ(placements[0].folder_id(), starred_);
  EXPECT_FALSE(placements[0].has_position());
  EXPECT_FALSE(Stored<Folder>(response.folder_id()).has_title());

  struct Case {
    const char* name;
    std::string parent;
    std::vector<std::string> placements;
    std::vector<std::string> objects;
  };
  // A placement the server stored of what no folder can hold.
  const std::string corrupt = ServerId(proto::id::FOLDER_OBJECT, "corupt");
  Payload payload;
  AddPlacement(&payload, corrupt, source_, ServerId(proto::id::MESSAGE, "messag"), "b");
  ASSERT_TRUE(Apply(payload));
  const Case cases[] = {
      {"a parent that is not starred", personal_, {placed_}, {}},
      {"a stored placement of a message", starred_, {placed_, corrupt}, {}},
      {"a parent that is not stored", ServerId(proto::id::FOLDER, "absent"), {}, {}},
      {"a placement that is not stored", starred_, {placed_, ServerId(proto::id::FOLDER_OBJECT, "absent")}, {}},
      {"a message to add", starred_, {placed_}, {ServerId(proto::id::MESSAGE, "messag")}},
      {"a document to add", starred_, {}, {thread_, ServerId(proto::id::DOCUMENT, "docmnt")}},
  };
  const std::vector<std::string> dirty_before = DirtyKeys();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proto::handlers::CreateCollection_Request request;
    request.set_parent_id(c.parent);
    for (const std::string& id : c.placements) request.add_folder_object_ids(id);
    for (const std::string& id : c.objects) request.add_object_ids(id);
    Changes changes(Changes::LOCAL);
    EXPECT_FALSE(Call(proto::handlers::CREATE_COLLECTION, request, &response, &changes));
    EXPECT_EQ(DirtyKeys(), dirty_before);
    EXPECT_THAT(Tell(changes).ids, IsEmpty());
    EXPECT_FALSE(Stored<FolderObject>(placed_).deleted());
  }
}

// Where a moved placement lands: among the target's objects, with its key.
struct EdgeCase {
  const char* name;
  bool empty_target;
  bool has_position;
  bool at_end;
  // Of the target's objects, by the tails of their thread ids: "thrd01" is
  // the moved thread, "high01" and "low001" are at "p" and "g".
  std::vector<std::string> listed;
  std::string position;
};

class MoveEdgeTest : public FoldersTest, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(MoveEdgeTest, AMovedPlacementLandsAtTheEdgeOrThePositionAsked) {
  const EdgeCase& c = GetParam();
  StoreFolders();
  const std::string empty = ServerId(proto::id::FOLDER, "empty1");
  Payload payload;
  AddFolder(&payload, empty, FolderEnum::PRIVATE);
  ASSERT_TRUE(Apply(payload));
  const std::string to = c.empty_target ? empty : target_;
  proto::handlers::MoveFolderObject_Request request = MoveRequest(placed_, to);
  request.set_append_to_folder(c.at_end);
  if (c.has_position) request.set_position(c.position);
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(Move(request, &changes));

  std::vector<std::string> listed;
  for (const std::string& tail : c.listed) listed.push_back(ServerId(proto::id::THREAD, tail));
  EXPECT_EQ(ListedObjects(to), listed);
  EXPECT_THAT(Listing(source_), IsEmpty());
  const FolderObject old = Stored<FolderObject>(placed_);
  EXPECT_TRUE(old.deleted());
  EXPECT_EQ(DirtyList(old.dirty()), std::vector<int>{3});
  const std::vector<FolderObject> placements = PlacementsOf(thread_);
  ASSERT_THAT(placements, SizeIs(1));
  EXPECT_EQ(placements[0].folder_id(), to);
  EXPECT_EQ(placements[0].root_id(), to);
  EXPECT_EQ(placements[0].position(), c.position);
  EXPECT_EQ(placements[0].thread_access_level(), proto::access::ThreadAccess::OWN);
  EXPECT_EQ(DirtyList(placements[0].dirty()), std::vector<int>{1});
  EXPECT_THAT(Tell(changes).ids, UnorderedElementsAre(placed_, placements[0].id()));
  EXPECT_THAT(DirtyKeys(), UnorderedElementsAre(DirtyKey(placed_), DirtyKey(placements[0].id())));
}

INSTANTIATE_TEST_SUITE_P(
    Edges, MoveEdgeTest,
    ::testing::Values(EdgeCase{"Top", false, false, false, {"thrd01", "high01", "low001"}, Order::Generate("p", "")},
                      EdgeCase{"Bottom", false, false, true, {"high01", "low001", "thrd01"}, Order::Generate("", "g")},
                      EdgeCase{
                          "Between", false, true, false, {"high01", "thrd01", "low001"}, Order::Generate("g", "p")},
                      EdgeCase{"IntoAnEmptyFolder", true, false, true, {"thrd01"}, Order::Generate("", "")}),
    [](const ::testing::TestParamInfo<EdgeCase>& info) { return info.param.name; });

TEST_F(FoldersTest, MovesThatChangeNothingOrCannotBeMade) {
  StoreFolders();
  const std::string folder = ServerId(proto::id::FOLDER, "moved1");
  const std::string folder_placement = ServerId(proto::id::FOLDER_OBJECT, "moved1");
  Payload payload;
  AddChildFolder(&payload, folder, source_);
  AddPlacement(&payload, folder_placement, source_, folder, "n", FolderObjectEnum::FOLDER);
  // A stored placement of what no folder can hold: the server's data is
  // wrong, and the move must not stop the process over it.
  const std::string corrupt = ServerId(proto::id::FOLDER_OBJECT, "corupt");
  AddPlacement(&payload, corrupt, source_, ServerId(proto::id::MESSAGE, "messag"), "b");
  ASSERT_TRUE(Apply(payload));

  // Into the folder it is in: done, nothing written.
  Changes changes(Changes::LOCAL);
  EXPECT_TRUE(Move(MoveRequest(placed_, source_), &changes));
  EXPECT_THAT(Tell(changes).ids, IsEmpty());
  // A folder into itself, an unknown placement, a target that is no folder id.
  EXPECT_FALSE(Move(MoveRequest(folder_placement, folder)));
  EXPECT_FALSE(Move(MoveRequest(ServerId(proto::id::FOLDER_OBJECT, "absent"), target_)));
  EXPECT_FALSE(Move(MoveRequest(placed_, thread_)));
  EXPECT_FALSE(Move(MoveRequest(corrupt, target_)));
  EXPECT_THAT(DirtyKeys(), IsEmpty());
  EXPECT_THAT(ListedObjects(source_), ElementsAre(folder, thread_, ServerId(proto::id::MESSAGE, "messag")));
}

// A replica that lists the object in the target may hold a stale copy: the
// checksum repair brings one root at a time, so another device's move shows
// as the object live in both folders, while the server holds the listed
// placement deleted. The move makes its placement in the target all the
// same (where the request puts it, else at the edge) and takes the listed
// one out, so that the object ends in the target once; deleting the moved
// placement alone would leave it in no folder there.
TEST_F(FoldersTest, AMoveIntoAFolderThatListsTheObjectPlacesItThereAnew) {
  struct Case {
    const char* name;
    bool with_position;
    std::string position;
  };
  StoreFolders();
  for (const Case& c : {Case{"at the top", false, Order::Generate("p", "")}, Case{"where asked", true, "h"}}) {
    SCOPED_TRACE(c.name);
    const std::string tail = c.with_position ? "2" : "1";
    const std::string thread = ServerId(proto::id::THREAD, "moved" + tail);
    const std::string moved = ServerId(proto::id::FOLDER_OBJECT, "moved" + tail);
    const std::string there = ServerId(proto::id::FOLDER_OBJECT, "there" + tail);
    Payload payload;
    AddThread(&payload, thread);
    AddPlacement(&payload, moved, source_, thread, "n");
    AddPlacement(&payload, there, target_, thread, "c");
    ASSERT_TRUE(Apply(payload));
    proto::handlers::MoveFolderObject_Request request = MoveRequest(moved, target_);
    if (c.with_position) request.set_position(c.position);
    Changes changes(Changes::LOCAL);
    ASSERT_TRUE(Move(request, &changes));
    for (const std::string& id : {moved, there}) {
      const FolderObject gone = Stored<FolderObject>(id);
      EXPECT_TRUE(gone.deleted());
      EXPECT_EQ(DirtyList(gone.dirty()), std::vector<int>{3});
    }
    // One placement of the thread, new, in the target.
    const std::vector<FolderObject> placements = PlacementsOf(thread);
    ASSERT_THAT(placements, SizeIs(1));
    EXPECT_THAT(placements[0].id(), StartsWith("temp:"));
    EXPECT_EQ(placements[0].folder_id(), target_);
    EXPECT_EQ(placements[0].position(), c.position);
    EXPECT_EQ(DirtyList(placements[0].dirty()), std::vector<int>{1});
    EXPECT_THAT(Tell(changes).ids, UnorderedElementsAre(moved, there, placements[0].id()));
  }
}

// A target that lists the placement every device files the object under
// there (the server's copy of it carries the temporary id it was made under)
// keeps that one, live, at the move's position, and deletes every other
// placement of the object it lists, keeping none of theirs.
TEST_F(FoldersTest, AMoveKeepsThePlacementEveryDeviceFilesTheObjectUnder) {
  StoreFolders();
  const std::string thread = ServerId(proto::id::THREAD, "moved3");
  const std::string moved = ServerId(proto::id::FOLDER_OBJECT, "moved3");
  const std::string filed = ServerId(proto::id::FOLDER_OBJECT, "filed3");
  const std::string other = ServerId(proto::id::FOLDER_OBJECT, "other3");
  Payload payload;
  AddThread(&payload, thread);
  AddPlacement(&payload, moved, source_, thread, "n");
  FolderObject* made = AddPlacement(&payload, filed, target_, thread, "c");
  made->set_temp_id(MovePlacementId(target_, thread));
  made->set_visibility(proto::folders::FolderObjectEnum::HIDE);
  AddPlacement(&payload, other, target_, thread, "d")->set_visibility(proto::folders::FolderObjectEnum::SHOW);
  ASSERT_TRUE(Apply(payload));

  proto::handlers::MoveFolderObject_Request request = MoveRequest(moved, target_);
  request.set_position("h");
  ASSERT_TRUE(Move(request));
  for (const std::string& id : {moved, other}) {
    const FolderObject gone = Stored<FolderObject>(id);
    EXPECT_TRUE(gone.deleted());
    EXPECT_EQ(DirtyList(gone.dirty()), std::vector<int>{3});
  }
  const std::vector<FolderObject> placements = PlacementsOf(thread);
  ASSERT_THAT(placements, SizeIs(1));
  EXPECT_EQ(placements[0].id(), filed);
  EXPECT_EQ(placements[0].position(), "h");
  EXPECT_EQ(placements[0].visibility(), proto::folders::FolderObjectEnum::HIDE);
  EXPECT_EQ(DirtyList(placements[0].dirty()), (std::vector<int>{3, 9}));
}

// Whether a moved folder's parent follows its placement.
struct FollowCase {
  const char* name;
  // The moved folder's parent and the folder its placement is in, by their
  // tails: "desktp" and "persnl" are the user's, "source" and "elswhr" not.
  std::string parent;
  std::string from;
  bool follows;
};

class MovedFolderTest : public FoldersTest, public ::testing::WithParamInterface<FollowCase> {};

TEST_P(MovedFolderTest, AMovedFolderFollowsItsPlacementOnlyOutOfItsOwnParent) {
  const FollowCase& c = GetParam();
  StoreFolders();
  const std::string parent = ServerId(proto::id::FOLDER, c.parent);
  const std::string from = ServerId(proto::id::FOLDER, c.from);
  const std::string folder = ServerId(proto::id::FOLDER, "moved1");
  const std::string placement = ServerId(proto::id::FOLDER_OBJECT, "moved1");
  Payload payload;
  AddChildFolder(&payload, folder, parent);
  AddPlacement(&payload, placement, from, folder, "n", FolderObjectEnum::FOLDER);
  ASSERT_TRUE(Apply(payload));
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(Move(MoveRequest(placement, target_), &changes));
  const Folder moved = Stored<Folder>(folder);
  EXPECT_EQ(moved.parent_id(), c.follows ? target_ : parent);
  EXPECT_EQ(DirtyList(moved.dirty()), c.follows ? std::vector<int>{10} : std::vector<int>{});
  EXPECT_EQ(Tell(changes).ids.size(), c.follows ? 3u : 2u);
  EXPECT_THAT(ListedObjects(target_), Contains(folder));
  EXPECT_THAT(Listing(from), Not(Contains(placement)));
}

INSTANTIATE_TEST_SUITE_P(Parents, MovedFolderTest,
                         ::testing::Values(FollowCase{"OutOfItsParent", "source", "source", true},
                                           FollowCase{"FromTheDesktopOutOfThePersonalFolder", "desktp", "persnl", true},
                                           FollowCase{"FromTheDesktopOutOfAnotherFolder", "desktp", "source", false},
                                           FollowCase{"FromAFolderItIsNotPlacedIn", "elswhr", "source", false}),
                         [](const ::testing::TestParamInfo<FollowCase>& info) { return info.param.name; });

TEST_F(FoldersTest, AFolderIsNeverMovedBelowItself) {
  StoreFolders();
  // moved1 > child1 > grand1, and the moved folder placed in the source.
  const std::string moved = ServerId(proto::id::FOLDER, "moved1");
  const std::string child = ServerId(proto::id::FOLDER, "child1");
  const std::string grandchild = ServerId(proto::id::FOLDER, "grand1");
  const std::string placement = ServerId(proto::id::FOLDER_OBJECT, "moved1");
  Payload payload;
  AddChildFolder(&payload, moved, source_);
  AddChildFolder(&payload, child, moved);
  AddChildFolder(&payload, grandchild, child);
  AddPlacement(&payload, placement, source_, moved, "n", FolderObjectEnum::FOLDER);
  ASSERT_TRUE(Apply(payload));
  for (const std::string& below : {child, grandchild}) {
    SCOPED_TRACE(below);
    LogCapture log;
    EXPECT_FALSE(Move(MoveRequest(placement, below)));
    EXPECT_THAT(log.messages(), Contains(HasSubstr("lies below it")));
    EXPECT_THAT(DirtyKeys(), IsEmpty());
    EXPECT_EQ(Stored<Folder>(moved).parent_id(), source_);
  }
  EXPECT_THAT(ListedObjects(source_), Contains(moved));
}

TEST_F(FoldersTest, AParentChainThatLoopsEndsTheWalkOfAMove) {
  StoreFolders();
  // The target hangs from a loop of two folders that the moved folder is
  // not part of: stored data gone wrong, which must not hold the move.
  const std::string moved = ServerId(proto::id::FOLDER, "moved1");
  const std::string placement = ServerId(proto::id::FOLDER_OBJECT, "moved1");
  const std::string loop_a = ServerId(proto::id::FOLDER, "loopaa");
  const std::string loop_b = ServerId(proto::id::FOLDER, "loopbb");
  Payload payload;
  AddChildFolder(&payload, moved, source_);
  AddPlacement(&payload, placement, source_, moved, "n", FolderObjectEnum::FOLDER);
  AddChildFolder(&payload, loop_a, loop_b);
  AddChildFolder(&payload, loop_b, loop_a);
  AddChildFolder(&payload, target_, loop_a)->set_sequence(2);
  ASSERT_TRUE(Apply(payload));
  ASSERT_EQ(Stored<Folder>(target_).parent_id(), loop_a);
  LogCapture log;
  ASSERT_TRUE(Move(MoveRequest(placement, target_)));
  EXPECT_THAT(log.messages(), Contains(HasSubstr("come back to")));
  EXPECT_EQ(Stored<Folder>(moved).parent_id(), target_);
  EXPECT_THAT(ListedObjects(target_), Contains(moved));

  // A loop through a moved folder itself: every folder of it is below it.
  const std::string second = ServerId(proto::id::FOLDER, "moved2");
  const std::string second_placement = ServerId(proto::id::FOLDER_OBJECT, "moved2");
  const std::string loop_c = ServerId(proto::id::FOLDER, "loopcc");
  Payload looped;
  AddChildFolder(&looped, second, loop_c);
  AddChildFolder(&looped, loop_c, second);
  AddPlacement(&looped, second_placement, source_, second, "o", FolderObjectEnum::FOLDER);
  ASSERT_TRUE(Apply(looped));
  EXPECT_FALSE(Move(MoveRequest(second_placement, loop_c)));
  EXPECT_THAT(ListedObjects(source_), Contains(second));
  EXPECT_EQ(Stored<Folder>(second).parent_id(), loop_c);
}

TEST_F(FoldersTest, AMoveIntoAReplacedTemporaryIdFilesUnderTheServerId) {
  StoreFolders();
  const std::string server_id = ServerId(proto::id::FOLDER, "named1");
  const std::string temp = StoreRenamedFolder(server_id);
  ASSERT_TRUE(Move(MoveRequest(placed_, temp)));
  EXPECT_THAT(ListedObjects(server_id), ElementsAre(thread_));
  EXPECT_THAT(Listing(temp), IsEmpty());
}

TEST_F(FoldersTest, APositionChangeReordersTheListingAndAnEmptyOneWritesTheSame) {
  StoreFolders();
  const std::string low_placement = ServerId(proto::id::FOLDER_OBJECT, "low001");
  proto::handlers::UpdateFolderObject_Request request;
  request.set_folder_object_id(low_placement);
  request.set_position(Order::Generate("p", ""));
  proto::handlers::UpdateFolderObject_Response response;
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(Call(proto::handlers::UPDATE_FOLDER_OBJECT, request, &response, &changes));
  EXPECT_THAT(Listing(target_), ElementsAre(low_placement, ServerId(proto::id::FOLDER_OBJECT, "high01")));
  EXPECT_EQ(DirtyList(Stored<FolderObject>(low_placement).dirty()), std::vector<int>{9});
  EXPECT_THAT(Tell(changes).ids, ElementsAre(low_placement));

  // Without a position the placement is written as it is.
  proto::handlers::UpdateFolderObject_Request unchanged;
  unchanged.set_folder_object_id(placed_);
  Changes second(Changes::LOCAL);
  ASSERT_TRUE(Call(proto::handlers::UPDATE_FOLDER_OBJECT, unchanged, &response, &second));
  EXPECT_THAT(Tell(second).ids, ElementsAre(placed_));
  EXPECT_THAT(Stored<FolderObject>(placed_).dirty(), IsEmpty());
  EXPECT_EQ(Stored<FolderObject>(placed_).position(), "m");

  unchanged.set_folder_object_id(ServerId(proto::id::FOLDER_OBJECT, "absent"));
  EXPECT_FALSE(Call(proto::handlers::UPDATE_FOLDER_OBJECT, unchanged, &response));
}

TEST_F(FoldersTest, OnlyTheUsersOwnKindsOfFolderGiveUpAPlacement) {
  struct Case {
    FolderEnum::Class folder_class;
    bool removed;
  };
  const Case cases[] = {
      {FolderEnum::STANDARD, true}, {FolderEnum::DESKTOP, true},    {FolderEnum::ARCHIVE, true},
      {FolderEnum::PERSONAL, true}, {FolderEnum::COLLECTION, true}, {FolderEnum::SIDEBAR, false},
      {FolderEnum::STARRED, false}, {FolderEnum::TRASH, false},     {FolderEnum::SHORTCUTS, false},
  };
  StoreSelfWithFolders();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(FolderEnum::Class_Name(c.folder_class));
    const std::string folder = ServerId(proto::id::FOLDER, "class" + std::to_string(n));
    const std::string placement = ServerId(proto::id::FOLDER_OBJECT, "class" + std::to_string(n++));
    Payload payload;
    AddClassFolder(&payload, folder, c.folder_class);
    AddPlacement(&payload, placement, folder, thread_, "m");
    ASSERT_TRUE(Apply(payload));
    proto::handlers::DeleteFolderObject_Request request;
    request.set_folder_object_id(placement);
    proto::handlers::DeleteFolderObject_Response response;
    Changes changes(Changes::LOCAL);
    EXPECT_EQ(Call(proto::handlers::DELETE_FOLDER_OBJECT, request, &response, &changes), c.removed);
    const FolderObject stored = Stored<FolderObject>(placement);
    EXPECT_EQ(stored.deleted(), c.removed);
    if (c.removed) {
      EXPECT_TRUE(stored.has_position());
      EXPECT_EQ(stored.position(), "");
      EXPECT_EQ(DirtyList(stored.dirty()), (std::vector<int>{9, 3}));
      EXPECT_THAT(Listing(folder), IsEmpty());
      EXPECT_THAT(Tell(changes).ids, ElementsAre(placement));
    } else {
      EXPECT_THAT(stored.dirty(), IsEmpty());
      EXPECT_THAT(Listing(folder), ElementsAre(placement));
      EXPECT_THAT(Tell(changes).ids, IsEmpty());
    }
  }
}

}  // namespace
}  // namespace syncer
