// Devices of one account against the reference server, for the tests of
// edits made on a replica whose copy is stale: each SyncDevice is a database
// of its own, opened as the host opens it, with the handlers over it and the
// desktop API client with the device's token. Every step of the sync is made
// by hand, as the loops would make it (an inbox update, an upload, a pass of
// the checksum exchange), so that a test decides which device has seen what
// when it edits.
//
// Threads: one. Nothing here starts a thread; the server answers on its own.
#ifndef TESTING_SYNC_DEVICE_H_
#define TESTING_SYNC_DEVICE_H_

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>
#include <google/protobuf/repeated_field.h>
#include <gtest/gtest.h>

#include "api.pb.h"
#include "desktop/win/application/windowsapi.h"
#include "handlers_enum.pb.h"
#include "syncer.pb.h"
#include "syncer/app/delegate.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/core/database/database.h"
#include "testing/reference_server/reference_server.h"

namespace syncer::testing {

// The device description every server request carries, set once for the
// test binary: a file of tests that uses SyncDevice registers it with
// ::testing::AddGlobalTestEnvironment.
class DescribedDevice : public ::testing::Environment {
 public:
  void SetUp() override;
};

class SyncDevice {
 public:
  SyncDevice(ReferenceServer* server, const std::string& user_id, const std::string& token);
  ~SyncDevice();
  SyncDevice(const SyncDevice&) = delete;
  SyncDevice& operator=(const SyncDevice&) = delete;

  bool opened() const { return opened_; }
  Database* database() { return database_.get(); }

  // Inbox updates until the server has nothing more.
  bool SyncInbox();
  // Uploads until nothing is dirty; false when an upload failed or the
  // device is still dirty after ten of them.
  bool Upload();
  // One pass of the checksum exchange, as the checksum loop makes it, over
  // the roots it names; with `only_root`, over that root alone, as a pass
  // that has come to that root and not yet to the others. True when the
  // server named no root to repair.
  bool ChecksumPass(const std::string& only_root = "");
  // Inbox updates, then checksum passes until the server names no root to
  // repair (at most six): what the loops reach once the device is quiet.
  bool CatchUp();

  // One handler call as the bridge makes it; the response parsed when the
  // call returned true.
  bool Call(proto::handlers::Handler handler, const google::protobuf::MessageLite& request,
            google::protobuf::MessageLite* response = nullptr);

  // The stored object under `id`, following a temporary id; false when none.
  bool Read(const std::string& id, google::protobuf::Message* out);
  // The live placements of the object, one entry a placement listed in its
  // folder.
  std::vector<FolderObject> LivePlacements(const std::string& object_id);
  // The folders this replica lists the object in, one entry a placement.
  std::multiset<std::string> FoldersOf(const std::string& object_id);
  // The id of the object's live placement in the folder, or empty.
  std::string PlacementIn(const std::string& object_id, const std::string& folder_id);

 private:
  class SilentDelegate : public Delegate {
   public:
    void ApplyChanges(Changes*) override {}
    void ClientShouldSignOut(proto::api::SignOutReason_Code, const std::string&) override {}
  };

  bool Apply(const proto::api::SyncerResponse& response, Source_Type source);

  const std::string data_;
  SilentDelegate delegate_;
  WindowsAPI api_;
  std::unique_ptr<Database> database_;
  std::unique_ptr<Handlers> handlers_;
  bool opened_ = false;
  google::protobuf::RepeatedPtrField<proto::api::LoadObjectState> load_object_states_;
};

// The live placements the server holds of the object, one entry a folder
// id per placement.
std::multiset<std::string> ServerFoldersOf(ReferenceServer* server, const std::string& user_id,
                                           const std::string& object_id);

}  // namespace syncer::testing

#endif  // TESTING_SYNC_DEVICE_H_
