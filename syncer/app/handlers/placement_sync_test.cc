// Moves of a placement made on a replica whose copy is stale, end to end:
// two devices of one account, each a database of its own with the handlers
// over it and the desktop API client, against the reference server over real
// HTTP. Each step is made by hand, as the loops would make it (an inbox
// update, an upload, a pass of the checksum exchange), so that a device can
// be left holding a copy that the checksum repair has brought up to date for
// one root and not yet for another: the state in which a move made on
// another device shows here as a second live placement of the same object.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api.pb.h"
#include "desktop/win/application/deviceversion.h"
#include "desktop/win/application/windowsapi.h"
#include "folders_common.pb.h"
#include "handlers.pb.h"
#include "syncer.pb.h"
#include "syncer/app/delegate.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/core/database/database.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/index.h"
#include "syncer/core/store/storage.h"
#include "testing/reference_server/reference_server.h"
#include "testing/test_database.h"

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

class DescribedDevice : public ::testing::Environment {
 public:
  void SetUp() override { DeviceVersion::Init("3.7.1", 4711, "Linux 6.1", "Box 9 Pro"); }
};
const auto* const kDevice = ::testing::AddGlobalTestEnvironment(new DescribedDevice);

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

class SilentDelegate : public Delegate {
 public:
  void ApplyChanges(Changes*) override {}
  void ClientShouldSignOut(proto::api::SignOutReason_Code, const std::string&) override {}
};

// One device: its database, opened as the host opens it, the handlers over
// it, and the API client with the device's token.
class Device {
 public:
  Device(testing::ReferenceServer* server, const std::string& token)
      : data_(testing::NewTestPath()),
        api_(&delegate_, server->base_url(), token, server->base_url(), "engine/1.0", kUser) {
    std::filesystem::create_directories(data_);
    database_ = std::make_unique<Database>();
    opened_ = database_->Open(kUser, data_, server->base_url(), false, true, false, nullptr, nullptr);
    handlers_ = std::make_unique<Handlers>(database_.get(), nullptr);
  }
  ~Device() {
    handlers_.reset();
    database_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(data_, ignored);
  }

  bool opened() const { return opened_; }

  bool Apply(const proto::api::SyncerResponse& response, Source_Type source) {
    Changes changes(Changes::NETWORK);
    return database_->ApplySyncerResponse(response, &changes, source);
  }
  // Inbox updates until the server has nothing more.
  bool SyncInbox() {
    bool more = true;
    for (int calls = 0; more && calls < 100; ++calls) {
      proto::api::PartialRequest request;
      if (!database_->FillPartialRequest(&request)) return false;
      proto::api::SyncerResponse response;
      const bool zero = request.min_updated_usec() <= 0;
      if (!(zero ? api_.ZeroPartial(request, &response) : api_.Partial(request, &response))) return false;
      if (!Apply(response, zero ? Source::ZERO_PARTIAL : Source::PARTIAL)) return false;
      more = response.more_data();
    }
    return !more;
  }
  // Uploads until nothing is dirty; false when an upload failed.
  bool Upload() {
    for (int calls = 0; database_->IsDirty() && calls < 10; ++calls) {
      proto::api::SavePayloadsRequest request;
      Changes claim(Changes::LOCAL);
      if (!database_->GetSavePayloadsRequest(&request, &claim)) return false;
      proto::api::SyncerResponse response;
      int status = 0;
      if (!api_.SavePayloads(request, &response, &status)) return false;
      Changes changes(Changes::NETWORK);
      if (!database_->ApplySavePayloadsResponse(request, response, &changes)) return false;
    }
    return !database_->IsDirty();
  }
  // One pass of the checksum exchange, as the checksum loop makes it, over
  // the roots it names; with `only_root`, over that root alone, as a pass
  // that has come to that root and not yet to the others. True when the
  // server named no root to repair.
  bool ChecksumPass(const std::string& only_root = "") {
    proto::api::ChecksumRequest full;
    database_->checksum()->FillChecksumRequest(&full);
    proto::api::SyncerResponse filter;
    if (!api_.ChecksumFilter(full, &filter) || !Apply(filter, Source::CHECKSUM)) return false;
    if (filter.root_ids_to_sync().empty()) return true;
    proto::api::ChecksumRequest request;
    database_->FillChecksumRequest(&request, filter, load_object_states_);
    if (!only_root.empty()) {
      auto* roots = request.mutable_root_data();
      for (int i = roots->size() - 1; i >= 0; --i) {
        if (roots->Get(i).root_id() != only_root) roots->DeleteSubrange(i, 1);
      }
    }
    proto::api::SyncerResponse reply;
    if (!api_.Checksum(request, &reply)) return false;
    load_object_states_ = reply.load_object_states();
    Apply(reply, Source::CHECKSUM);
    return false;
  }

  // The folders this replica lists the thread in, one entry a placement.
  std::multiset<std::string> FoldersOf(const std::string& object_id) {
    std::vector<std::string> ids;
    database_->index()->ListIds("FolderObject/object/" + object_id, &ids);
    std::multiset<std::string> folders;
    for (const std::string& id : ids) {
      FolderObject placement;
      if (!database_->storage()->Read(id, &placement, true)) continue;
      std::vector<std::string> listed;
      database_->index()->ListIds("FolderObject/folder/" + placement.folder_id(), &listed);
      if (std::find(listed.begin(), listed.end(), placement.id()) != listed.end()) {
        folders.insert(placement.folder_id());
      }
    }
    return folders;
  }
  // The id of the thread's placement in the folder, or empty.
  std::string PlacementIn(const std::string& object_id, const std::string& folder_id) {
    std::vector<std::string> ids;
    database_->index()->ListIds("FolderObject/object/" + object_id, &ids);
    for (const std::string& id : ids) {
      FolderObject placement;
      if (database_->storage()->Read(id, &placement, true) && placement.folder_id() == folder_id) return id;
    }
    return "";
  }

  bool Move(const std::string& placement_id, const std::string& folder_id) {
    proto::handlers::MoveFolderObject_Request request;
    request.set_folder_object_id(placement_id);
    request.set_new_folder_id(folder_id);
    Changes changes(Changes::LOCAL);
    std::string response;
    return handlers_->Call(proto::handlers::MOVE_FOLDER_OBJECT, request.SerializeAsString(), &response, &changes,
                           false);
  }

 private:
  const std::string data_;
  SilentDelegate delegate_;
  WindowsAPI api_;
  std::unique_ptr<Database> database_;
  std::unique_ptr<Handlers> handlers_;
  bool opened_ = false;
  google::protobuf::RepeatedPtrField<proto::api::LoadObjectState> load_object_states_;
};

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
    Payload payload;
    EXPECT_TRUE(server_->ReadObjects(kUser, &payload));
    std::multiset<std::string> folders;
    for (const FolderObject& placement : payload.folder_objects()) {
      if (placement.object_id() == object_id && !placement.deleted() && !placement.position().empty()) {
        folders.insert(placement.folder_id());
      }
    }
    return folders;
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
  Device a(server_.get(), kTokenA);
  Device b(server_.get(), kTokenB);
  ASSERT_TRUE(a.opened() && b.opened());
  ASSERT_TRUE(a.SyncInbox());
  ASSERT_TRUE(b.SyncInbox());
  ASSERT_THAT(b.FoldersOf(kThread), ElementsAre(kFirst));

  ASSERT_TRUE(a.Move(kPlaced, kSecond));
  ASSERT_TRUE(a.Upload());
  ASSERT_EQ(ServerFoldersOf(kThread), std::multiset<std::string>{kSecond});

  // The first pass only asks for B's records of the root, the next repairs.
  for (int pass = 0; pass < 4 && b.PlacementIn(kThread, kSecond).empty(); ++pass) b.ChecksumPass(kSecond);
  ASSERT_EQ(b.FoldersOf(kThread), (std::multiset<std::string>{kFirst, kSecond}));

  ASSERT_TRUE(b.Move(b.PlacementIn(kThread, kSecond), kFirst));
  ASSERT_TRUE(b.Upload());
  EXPECT_EQ(ServerFoldersOf(kThread), std::multiset<std::string>{kFirst});

  for (Device* device : {&a, &b}) {
    ASSERT_TRUE(device->SyncInbox());
    bool repaired = false;
    for (int pass = 0; pass < 6 && !repaired; ++pass) repaired = device->ChecksumPass();
    EXPECT_TRUE(repaired);
    EXPECT_EQ(device->FoldersOf(kThread), std::multiset<std::string>{kFirst});
  }
  EXPECT_EQ(ServerFoldersOf(kThread), std::multiset<std::string>{kFirst});
}

}  // namespace
}  // namespace syncer
