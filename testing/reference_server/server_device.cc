/*
 * Drives one device's sync exchanges synchronously: each exchange builds its request from the
 * device's database, sends it through the API client and applies the reply to the same database,
 * so the next request starts from what the last one left. Inbox pages, bulk payloads and both
 * checksum replies go through Apply, while upload replies are matched to their request. Between
 * checksum passes the object also carries the server's challenges. The remaining methods read the
 * checksum records back for comparison with the server's.
 */
#include "testing/reference_server/server_device.h"

#include <filesystem>
#include <system_error>

#include "syncer/core/store/changes.h"
#include "syncer/core/store/type.h"
#include "testing/test_database.h"

namespace syncer::testing {

using PbMessage = google::protobuf::Message;

void SignOutRecorder::ClientShouldSignOut(proto::api::SignOutReason_Code reason, const std::string& user_id) {
  std::lock_guard<std::mutex> hold(mutex_);
  sign_outs_.emplace_back(reason, user_id);
}

// Returns a copy made under the lock, so a caller can walk it while further sign-outs are
// recorded.
std::vector<std::pair<proto::api::SignOutReason_Code, std::string>> SignOutRecorder::sign_outs() {
  std::lock_guard<std::mutex> hold(mutex_);
  return sign_outs_;
}

// api_ is given the address of delegate_, so delegate_ must stay declared before it in the class.
ServerDevice::ServerDevice(ReferenceServer* server, const std::string& token, const std::string& user_id)
    : data_(NewTestPath()),
      user_id_(user_id),
      api_(&delegate_, server->base_url(), token, server->base_url(), "engine/1.0", user_id) {
  std::filesystem::create_directories(data_);
  database_ = std::make_unique<Database>();
  opened_ = database_->Open(user_id, data_, server->base_url(), false, true, false, nullptr, nullptr);
}

ServerDevice::~ServerDevice() {
  // The database goes first, so that it no longer uses the directory when that is removed.
  database_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(data_, ignored);
}

bool ServerDevice::Apply(const proto::api::SyncerResponse& response, Source_Type source) {
  Changes changes(Changes::NETWORK);
  return database_->ApplySyncerResponse(response, &changes, source);
}

bool ServerDevice::FetchInbox(bool* more) {
  proto::api::PartialRequest request;
  if (!database_->FillPartialRequest(&request)) return false;
  proto::api::SyncerResponse response;
  // Decided from the request, before the reply moves the checkpoint, because it picks both the
  // call and the source the reply is applied under.
  const bool zero = request.min_updated_usec() <= 0;
  if (!(zero ? api_.ZeroPartial(request, &response) : api_.Partial(request, &response))) return false;
  if (!Apply(response, zero ? Source::ZERO_PARTIAL : Source::PARTIAL)) return false;
  for (const proto::api::SyncerResource& resource : response.resources()) {
    proto::api::SyncerResponse bulk;
    if (!api_.DownloadBulkPayload(resource.url(), bulk.mutable_payloads())) return false;
    if (!Apply(bulk, Source::BULK_PAYLOAD)) return false;
  }
  *more = response.more_data();
  return true;
}

// Replies with more_data true, true, false give 3. The cap of 100 ends the loop even if the server
// keeps reporting more; a failed update gives -1, whatever came before it.
int ServerDevice::SyncInbox() {
  int calls = 0;
  bool more = true;
  while (more && calls < 100) {
    if (!FetchInbox(&more)) return -1;
    ++calls;
  }
  return calls;
}

bool ServerDevice::Upload(int* status_code) {
  proto::api::SavePayloadsRequest request;
  Changes claim(Changes::LOCAL);
  if (!database_->GetSavePayloadsRequest(&request, &claim)) return false;
  proto::api::SyncerResponse response;
  int status = 0;
  const bool sent = api_.SavePayloads(request, &response, &status);
  // Set for a failed call too, but left untouched when there was nothing to send.
  if (status_code) *status_code = status;
  if (!sent) {
    database_->UnclaimDirtyObjects();
    return false;
  }
  Changes changes(Changes::NETWORK);
  return database_->ApplySavePayloadsResponse(request, response, &changes);
}

bool ServerDevice::ChecksumPass(proto::api::SyncerResponse* filter) {
  proto::api::ChecksumRequest full;
  database_->checksum()->FillChecksumRequest(&full);
  filter->Clear();
  if (!api_.ChecksumFilter(full, filter)) return false;
  if (!Apply(*filter, Source::CHECKSUM)) return false;
  if (filter->root_ids_to_sync().empty()) return true;
  proto::api::ChecksumRequest request;
  database_->FillChecksumRequest(&request, *filter, load_object_states_);
  proto::api::SyncerResponse reply;
  if (!api_.Checksum(request, &reply)) return false;
  // Replaces the previous challenges. A root first sent without an answer gets a challenge here,
  // and the next pass answers it to earn a receipt or repairs.
  load_object_states_ = reply.load_object_states();
  return Apply(reply, Source::CHECKSUM);
}

uint64_t ServerDevice::RecordHash(const std::string& id) {
  ChecksumValue value;
  database_->checksum()->ReadObjectChecksum(id, &value);
  return value.hash();
}

std::map<std::string, uint64_t> ServerDevice::RootChecksums() {
  std::map<std::string, std::map<std::string, uint64_t>> records;
  database_->storage()->ForEachObject(
      [&](const Type& type, const leveldb::Slice& id, const PbMessage& object) {
        ChecksumValue value;
        database_->checksum()->ReadObjectChecksum(id.ToString(), &value);
        if (value.has_hash()) records[type.root_id(object)][id.ToString()] = value.hash();
      },
      "");
  std::map<std::string, uint64_t> checksums;
  // The server signs receipts over this same function's result, so equal records give equal root
  // checksums.
  for (const auto& [root_id, hashes] : records) checksums[root_id] = ServerStore::RootChecksumOf(hashes);
  return checksums;
}

bool ServerDevice::HasReceipt(const std::string& root_id) {
  bool found = false;
  database_->checksum()->ForEachRootChecksum([&](const std::string& id, const ChecksumValue& value) {
    if (id == root_id) found = value.has_receipt();
  });
  return found;
}

}  // namespace syncer::testing
