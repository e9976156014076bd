// Moves of a placement made on a replica whose copy is stale, end to end:
// two devices of one account, each a database of its own with the handlers
// over it and the desktop API client, against the reference server over real
// HTTP. Each step is made by hand, as the loops would make it (an inbox
// update, an upload, a pass of the checksum exchange), so that a device can
// be left holding a copy that the checksum repair has brought up to date for
// one root and not yet for another: the state in which a move made on
// another device shows here as a second live placement of the same object.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "access.pb.h"
#include "folders_common.pb.h"
#include "handlers.pb.h"
#include "handlers_enum.pb.h"
#include "syncer.pb.h"
#include "testing/reference_server/reference_server.h"
#include "testing/sync_device.h"

namespace syncer {
namespace {

using ::testing::ElementsAre;

constexpr char kUser[] = "abcAEAself1";
constexpr char kTokenA[] = "device-a-token";
constexpr char kTokenB[] = "device-b-token";

std::string Id(char letter, const std::string& tail) { return std::string("abcA") + letter + tail; }

const std::string kThread = Id('A', "thrd01");
const std::string kFirst = Id('O', "first1");
const std::string kSecond = Id('O', "secnd1");
const std::string kPlaced = Id('Q', "placed");

const auto* const kDevice = ::testing::AddGlobalTestEnvironment(new testing::DescribedDevice);

// The user, two folders of theirs, and a thread placed in the first.
Payload Workspace() {
  Payload payload;
  User* user = payload.add_users();
  user->set_id(kUser);
  user->set_name("Self");
  for (const std::string& id : {kFirst, kSecond}) {
    Folder* folder = payload.add_folders();
    folder->set_id(id);
    folder->set_title(id);
    folder->set_full_path(id);
    folder->set_creator_id(kUser);
  }
  Thread* thread = payload.add_threads();
  thread->set_id(kThread);
  thread->set_title("Plans");
  FolderObject* placed = payload.add_folder_objects();
  placed->set_id(kPlaced);
  placed->set_root_id(kFirst);
  placed->set_folder_id(kFirst);
  placed->set_object_id(kThread);
  placed->set_object_type(proto::folders::FolderObjectEnum::THREAD);
  placed->set_position("m");
  placed->set_created_usec(1111);
  placed->set_thread_access_level(proto::access::ThreadAccess::EDIT);
  return payload;
}

// A placement of the thread in the second folder that carries what a move
// into that folder must keep: link data, a hidden visibility, its created
// time and access level.
FolderObject HeldPlacement(const std::string& tail, const std::string& position) {
  FolderObject held;
  held.set_id(Id('Q', tail));
  held.set_root_id(kSecond);
  held.set_folder_id(kSecond);
  held.set_object_id(kThread);
  held.set_object_type(proto::folders::FolderObjectEnum::THREAD);
  held.set_position(position);
  held.set_visibility(proto::folders::FolderObjectEnum::HIDE);
  held.set_link_shared(true);
  held.mutable_link_shared_data()->set_name("Plans for the team");
  held.mutable_link_shared_data()->set_secret_path("s3cr3t");
  held.set_created_usec(2222);
  held.set_thread_access_level(proto::access::ThreadAccess::COMMENT);
  return held;
}

class PlacementSyncTest : public ::testing::Test {
 protected:
  // Called again by the tables, for each case: a server afresh.
  void SetUp() override {
    server_ = std::make_unique<testing::ReferenceServer>(testing::ReferenceServer::Options());
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    ASSERT_TRUE(server_->AddAccount(kUser, &error)) << error;
    ASSERT_TRUE(server_->AddToken(kUser, kTokenA, &error)) << error;
    ASSERT_TRUE(server_->AddToken(kUser, kTokenB, &error)) << error;
    ASSERT_TRUE(server_->Seed(kUser, Workspace(), &error)) << error;
  }

  // The folders the server holds the thread in, one entry a live placement.
  std::multiset<std::string> ServerFoldersOf(const std::string& object_id) {
    return testing::ServerFoldersOf(server_.get(), kUser, object_id);
  }
  // The thread's live placements in the folder, as the server holds them.
  std::vector<FolderObject> ServerPlacementsIn(const std::string& folder_id) {
    Payload payload;
    EXPECT_TRUE(server_->ReadObjects(kUser, &payload));
    std::vector<FolderObject> placements;
    for (const FolderObject& placement : payload.folder_objects()) {
      if (placement.object_id() == kThread && placement.folder_id() == folder_id && !placement.deleted()) {
        placements.push_back(placement);
      }
    }
    return placements;
  }
  bool Move(testing::SyncDevice* device, const std::string& placement_id, const std::string& folder_id) {
    proto::handlers::MoveFolderObject_Request request;
    request.set_folder_object_id(placement_id);
    request.set_new_folder_id(folder_id);
    return device->Call(proto::handlers::MOVE_FOLDER_OBJECT, request);
  }

  std::unique_ptr<testing::ReferenceServer> server_;
};

// Device A moves the thread from the first folder to the second. Device B,
// which has not had the inbox update, runs a checksum pass that repairs the
// second folder and not yet the first, so that it holds the thread live in
// both; it then moves the thread back into the first folder, which its
// listing already shows holding it. The move is answered ok, so the thread
// must end in the first folder, on the server and on both devices, once
// everything is synced.
TEST_F(PlacementSyncTest, AMoveOntoAStalePlacementLeavesTheObjectInTheTarget) {
  testing::SyncDevice a(server_.get(), kUser, kTokenA);
  testing::SyncDevice b(server_.get(), kUser, kTokenB);
  ASSERT_TRUE(a.opened() && b.opened());
  ASSERT_TRUE(a.SyncInbox());
  ASSERT_TRUE(b.SyncInbox());
  ASSERT_THAT(b.FoldersOf(kThread), ElementsAre(kFirst));

  ASSERT_TRUE(Move(&a, kPlaced, kSecond));
  ASSERT_TRUE(a.Upload());
  ASSERT_EQ(ServerFoldersOf(kThread), std::multiset<std::string>{kSecond});

  // The first pass only asks for B's records of the root, the next repairs.
  for (int pass = 0; pass < 4 && b.PlacementIn(kThread, kSecond).empty(); ++pass) b.ChecksumPass(kSecond);
  ASSERT_EQ(b.FoldersOf(kThread), (std::multiset<std::string>{kFirst, kSecond}));

  ASSERT_TRUE(Move(&b, b.PlacementIn(kThread, kSecond), kFirst));
  ASSERT_TRUE(b.Upload());
  EXPECT_EQ(ServerFoldersOf(kThread), std::multiset<std::string>{kFirst});

  for (testing::SyncDevice* device : {&a, &b}) {
    EXPECT_TRUE(device->CatchUp());
    EXPECT_EQ(device->FoldersOf(kThread), std::multiset<std::string>{kFirst});
  }
  EXPECT_EQ(ServerFoldersOf(kThread), std::multiset<std::string>{kFirst});
}

// The same move on two devices offline from each other, by either handler
// that moves a thread, into a folder that lists no placement of it, one, or
// two: the thread ends in the target once, on the server and on both
// devices, with the other fields of the placement the target held, else of
// the moved one (an UPDATE_THREAD_MEMBERS move names the access level).
TEST_F(PlacementSyncTest, TheSameMoveOnTwoDevicesFilesTheObjectInTheTargetOnce) {
  struct Case {
    const char* what;
    bool by_members;  // UPDATE_THREAD_MEMBERS, else MOVE_FOLDER_OBJECT
    int held;         // placements of the thread the target holds already
  };
  const Case cases[] = {
      {"moved into a folder that holds none of it", false, 0},
      {"moved into a folder that holds it", false, 1},
      {"moved into a folder that holds it twice", false, 2},
      {"a members move into a folder that holds none of it", true, 0},
      {"a members move into a folder that holds it", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(SetUp());
    Payload held;
    for (int i = 0; i < c.held; ++i) {
      *held.add_folder_objects() = HeldPlacement("held" + std::to_string(i) + "1", i == 0 ? "p" : "q");
    }
    std::string error;
    ASSERT_TRUE(server_->Seed(kUser, held, &error)) << error;
    testing::SyncDevice a(server_.get(), kUser, kTokenA);
    testing::SyncDevice b(server_.get(), kUser, kTokenB);
    ASSERT_TRUE(a.SyncInbox());
    ASSERT_TRUE(b.SyncInbox());
    for (testing::SyncDevice* device : {&a, &b}) {
      if (c.by_members) {
        proto::handlers::UpdateThreadMembers_Request request;
        request.set_thread_id(kThread);
        proto::access::AccessUpdate* in = request.add_folder_updates();
        in->set_id(kSecond);
        in->set_thread_access_level(proto::access::ThreadAccess::VIEW);
        proto::access::AccessUpdate* out = request.add_folder_updates();
        out->set_id(kFirst);
        out->set_thread_access_level(proto::access::ThreadAccess::NONE);
        ASSERT_TRUE(device->Call(proto::handlers::UPDATE_THREAD_MEMBERS, request));
      } else {
        ASSERT_TRUE(Move(device, kPlaced, kSecond));
      }
    }
    ASSERT_TRUE(a.Upload());
    ASSERT_TRUE(b.Upload());
    for (testing::SyncDevice* device : {&a, &b}) EXPECT_TRUE(device->CatchUp());

    const std::vector<FolderObject> on_server = ServerPlacementsIn(kSecond);
    ASSERT_EQ(on_server.size(), 1u);
    const FolderObject& filed = on_server[0];
    const FolderObject kept = c.held > 0 ? HeldPlacement("held01", "p") : Workspace().folder_objects(0);
    EXPECT_EQ(filed.visibility(), kept.visibility());
    EXPECT_EQ(filed.link_shared(), kept.link_shared());
    EXPECT_EQ(filed.link_shared_data().SerializeAsString(), kept.link_shared_data().SerializeAsString());
    EXPECT_EQ(filed.created_usec(), kept.created_usec());
    EXPECT_EQ(filed.thread_access_level(),
              c.by_members ? proto::access::ThreadAccess::VIEW : kept.thread_access_level());
    EXPECT_EQ(ServerFoldersOf(kThread), std::multiset<std::string>{kSecond});
    for (testing::SyncDevice* device : {&a, &b}) {
      EXPECT_EQ(device->FoldersOf(kThread), std::multiset<std::string>{kSecond});
      EXPECT_EQ(device->PlacementIn(kThread, kSecond), filed.id());
    }
  }
}

// A moves the thread into the second folder and back; B, which has had
// neither, moves it into the second folder too; A then moves it there once
// more. The placement A made there the first time, deleted by its move back,
// is the one every device files the thread under in that folder: it is made
// live again, and the thread ends there once, and nowhere else.
TEST_F(PlacementSyncTest, AnObjectMovedBackIntoAFolderItLeftIsFiledThereOnce) {
  testing::SyncDevice a(server_.get(), kUser, kTokenA);
  testing::SyncDevice b(server_.get(), kUser, kTokenB);
  ASSERT_TRUE(a.SyncInbox());
  ASSERT_TRUE(b.SyncInbox());
  ASSERT_TRUE(Move(&a, kPlaced, kSecond));
  ASSERT_TRUE(a.Upload());
  const std::string first_placement = a.PlacementIn(kThread, kSecond);
  ASSERT_FALSE(first_placement.empty());
  ASSERT_TRUE(Move(&a, first_placement, kFirst));
  ASSERT_TRUE(a.Upload());
  ASSERT_EQ(ServerFoldersOf(kThread), std::multiset<std::string>{kFirst});

  ASSERT_TRUE(Move(&b, kPlaced, kSecond));
  ASSERT_TRUE(Move(&a, a.PlacementIn(kThread, kFirst), kSecond));
  EXPECT_EQ(a.PlacementIn(kThread, kSecond), first_placement);
  ASSERT_TRUE(a.Upload());
  ASSERT_TRUE(b.Upload());
  for (testing::SyncDevice* device : {&a, &b}) EXPECT_TRUE(device->CatchUp());
  EXPECT_EQ(ServerFoldersOf(kThread), std::multiset<std::string>{kSecond});
  for (testing::SyncDevice* device : {&a, &b}) {
    EXPECT_EQ(device->FoldersOf(kThread), std::multiset<std::string>{kSecond});
    EXPECT_EQ(device->PlacementIn(kThread, kSecond), first_placement);
  }
}

}  // namespace
}  // namespace syncer
