/*
 * Plays one client device against the reference server, a sync step at a time on the calling
 * thread. Each step builds its request from the local Database, sends it through WindowsAPI and
 * applies the reply to the same Database; Call runs a handler over that Database instead. CatchUp
 * joins SyncInbox and ChecksumPass but uploads nothing, so local edits need an Upload of their
 * own. The placement helpers read the replica's indexes, and ServerFoldersOf reads the server's
 * copy for comparison.
 */
#include "testing/sync_device.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "desktop/win/application/deviceversion.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/index.h"
#include "syncer/core/store/storage.h"
#include "testing/test_database.h"

namespace syncer::testing {

void DescribedDevice::SetUp() { DeviceVersion::Init("3.7.1", 4711, "Linux 6.1", "Box 9 Pro"); }

SyncDevice::SyncDevice(ReferenceServer* server, const std::string& user_id, const std::string& token)
    : data_(NewTestPath()), api_(&delegate_, server->base_url(), token, server->base_url(), "engine/1.0", user_id) {
  // NewTestPath only makes up a name, so the folder is created before the database opens in it.
  std::filesystem::create_directories(data_);
  database_ = std::make_unique<Database>();
  opened_ = database_->Open(user_id, data_, server->base_url(), false, true, false, nullptr, nullptr);
  handlers_ = std::make_unique<Handlers>(database_.get(), nullptr);
}

SyncDevice::~SyncDevice() {
  // The handlers hold a bare pointer to the database, so they go first; the database then closes
  // before its files are removed.
  handlers_.reset();
  database_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(data_, ignored);
}

bool SyncDevice::Apply(const proto::api::SyncerResponse& response, Source_Type source) {
  Changes changes(Changes::NETWORK);
  return database_->ApplySyncerResponse(response, &changes, source);
}

bool SyncDevice::SyncInbox() {
  bool more = true;
  // The limit ends the loop against a server that always reports more; the result is then false,
  // as `more` is still set.
  for (int calls = 0; more && calls < 100; ++calls) {
    proto::api::PartialRequest request;
    if (!database_->FillPartialRequest(&request)) return false;
    proto::api::SyncerResponse response;
    // A request without a start time goes to the other call, and its reply must be applied under
    // the matching source.
    const bool zero = request.min_updated_usec() <= 0;
    if (!(zero ? api_.ZeroPartial(request, &response) : api_.Partial(request, &response))) return false;
    if (!Apply(response, zero ? Source::ZERO_PARTIAL : Source::PARTIAL)) return false;
    more = response.more_data();
  }
  return !more;
}

bool SyncDevice::Upload() {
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

bool SyncDevice::ChecksumPass(const std::string& only_root) {
  proto::api::ChecksumRequest full;
  database_->checksum()->FillChecksumRequest(&full);
  proto::api::SyncerResponse filter;
  if (!api_.ChecksumFilter(full, &filter) || !Apply(filter, Source::CHECKSUM)) return false;
  // The one way to true. The filter reply has been applied by then, even when it names no roots.
  if (filter.root_ids_to_sync().empty()) return true;
  proto::api::ChecksumRequest request;
  database_->FillChecksumRequest(&request, filter, load_object_states_);
  if (!only_root.empty()) {
    auto* roots = request.mutable_root_data();
    // Backwards, so that a deletion does not shift the entries still to be looked at.
    for (int i = roots->size() - 1; i >= 0; --i) {
      if (roots->Get(i).root_id() != only_root) roots->DeleteSubrange(i, 1);
    }
  }
  proto::api::SyncerResponse reply;
  if (!api_.Checksum(request, &reply)) return false;
  // Kept for the next pass, whose request passes these states back to FillChecksumRequest.
  load_object_states_ = reply.load_object_states();
  Apply(reply, Source::CHECKSUM);
  // False even after a repair that worked: only the filter of a later pass can show that no root
  // is left.
  return false;
}

bool SyncDevice::CatchUp() {
  if (!SyncInbox()) return false;
  // The last pass has to find nothing, so six passes allow at most five repairs.
  for (int pass = 0; pass < 6; ++pass) {
    if (ChecksumPass()) return true;
  }
  return false;
}

bool SyncDevice::Call(proto::handlers::Handler handler, const google::protobuf::MessageLite& request,
                      google::protobuf::MessageLite* response) {
  Changes changes(Changes::LOCAL);
  std::string serialized;
  if (!handlers_->Call(handler, request.SerializeAsString(), &serialized, &changes, false)) return false;
  return response == nullptr || response->ParseFromString(serialized);
}

bool SyncDevice::Read(const std::string& id, google::protobuf::Message* out) {
  return database_->storage()->Read(id, out, true);
}

std::vector<FolderObject> SyncDevice::LivePlacements(const std::string& object_id) {
  std::vector<std::string> ids;
  database_->index()->ListIds("FolderObject/object/" + object_id, &ids);
  std::vector<FolderObject> live;
  for (const std::string& id : ids) {
    FolderObject placement;
    if (!database_->storage()->Read(id, &placement, true)) continue;
    std::vector<std::string> listed;
    database_->index()->ListIds("FolderObject/folder/" + placement.folder_id(), &listed);
    // The object's index alone is not enough: a placement counts as live only when the index of
    // its own folder lists it too.
    if (std::find(listed.begin(), listed.end(), placement.id()) != listed.end()) live.push_back(placement);
  }
  return live;
}

std::multiset<std::string> SyncDevice::FoldersOf(const std::string& object_id) {
  // A multiset, so two live placements in one folder show up as that folder twice.
  std::multiset<std::string> folders;
  for (const FolderObject& placement : LivePlacements(object_id)) folders.insert(placement.folder_id());
  return folders;
}

std::string SyncDevice::PlacementIn(const std::string& object_id, const std::string& folder_id) {
  for (const FolderObject& placement : LivePlacements(object_id)) {
    if (placement.folder_id() == folder_id) return placement.id();
  }
  return "";
}

std::multiset<std::string> ServerFoldersOf(ReferenceServer* server, const std::string& user_id,
                                           const std::string& object_id) {
  Payload payload;
  // EXPECT marks the test as failed but goes on, so the caller still gets a set.
  EXPECT_TRUE(server->ReadObjects(user_id, &payload));
  std::multiset<std::string> folders;
  for (const FolderObject& placement : payload.folder_objects()) {
    if (placement.object_id() == object_id && !placement.deleted() && !placement.position().empty()) {
      folders.insert(placement.folder_id());
    }
  }
  return folders;
}

}  // namespace syncer::testing
