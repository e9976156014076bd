// syncer::testing::ServerDevice: a device of the reference server's tests,
// the engine's own database and desktop API client driven by hand, one
// exchange at a time, as the sync loops would drive them.
#ifndef TESTING_REFERENCE_SERVER_SERVER_DEVICE_H_
#define TESTING_REFERENCE_SERVER_SERVER_DEVICE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/repeated_field.h>

#include "api.pb.h"
#include "desktop/win/application/windowsapi.h"
#include "syncer.pb.h"
#include "syncer/app/delegate.h"
#include "syncer/core/database/database.h"
#include "testing/reference_server/reference_server.h"

namespace syncer::testing {

// A host delegate that keeps the sign-outs the API client asked for.
class SignOutRecorder : public Delegate {
 public:
  void ApplyChanges(Changes*) override {}
  void ClientShouldSignOut(proto::api::SignOutReason_Code reason, const std::string& user_id) override;
  std::vector<std::pair<proto::api::SignOutReason_Code, std::string>> sign_outs();

 private:
  std::mutex mutex_;
  std::vector<std::pair<proto::api::SignOutReason_Code, std::string>> sign_outs_;  // guarded by mutex_
};

// One device of an account: a database of its own, opened as the host opens
// it, and the desktop API client with the device's token. Each test thread
// its own device; the methods are the device's exchanges, made by hand one
// call at a time, as the sync loops make them.
class ServerDevice {
 public:
  ServerDevice(ReferenceServer* server, const std::string& token, const std::string& user_id);
  ServerDevice(const ServerDevice&) = delete;
  ServerDevice& operator=(const ServerDevice&) = delete;
  ~ServerDevice();

  bool opened() const { return opened_; }
  Database* database() { return database_.get(); }
  WindowsAPI* api() { return &api_; }
  SignOutRecorder* delegate() { return &delegate_; }

  bool Apply(const proto::api::SyncerResponse& response, Source_Type source);
  // One inbox update, as the application makes it: "partial" once the
  // database has a checkpoint, else "zero-partial"; announced bulk payloads
  // are then downloaded and applied as the bulk-download loop does. False
  // when a call or an application failed; `more` tells whether the server
  // has more.
  bool FetchInbox(bool* more);
  // Inbox updates until the server has nothing more; the number of calls.
  int SyncInbox();
  // One upload, as the save-payloads loop makes it; false when nothing was
  // dirty or the upload failed, which returns the claimed objects to dirty.
  bool Upload(int* status_code = nullptr);
  // One pass of the checksum exchange as the checksum loop makes it, without
  // a filter base: every root's receipt to "checksum-filter", then the roots
  // it names to "checksum", with the challenges of the last pass answered.
  // The filter answer goes to `filter`.
  bool ChecksumPass(proto::api::SyncerResponse* filter);

  template <typename T>
  T Stored(const std::string& id) {
    T object;
    if (!database_->storage()->Read(id, &object, true)) object.Clear();
    return object;
  }
  // The part checksum of the device's checksum record of the object; 0 when
  // it has none.
  uint64_t RecordHash(const std::string& id);
  // The root checksum of each root, from the device's own checksum records
  // of the objects it holds, filed under their roots as the engine files
  // them.
  std::map<std::string, uint64_t> RootChecksums();
  // Whether the root's checksum record holds a receipt.
  bool HasReceipt(const std::string& root_id);

 private:
  const std::string data_;
  const std::string user_id_;
  SignOutRecorder delegate_;
  WindowsAPI api_;
  std::unique_ptr<Database> database_;
  bool opened_ = false;
  google::protobuf::RepeatedPtrField<proto::api::LoadObjectState> load_object_states_;
};

}  // namespace syncer::testing

#endif  // TESTING_REFERENCE_SERVER_SERVER_DEVICE_H_
