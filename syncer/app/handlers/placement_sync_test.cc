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

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
  return payload;
}

class PlacementSyncTest : public ::testing::Test {
 protected:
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

}  // namespace
}  // namespace syncer
