#include "benchmarks/background.h"

#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "api.pb.h"
#include "syncer.pb.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/types/registry.h"
#include "tools/syncer/workspace.h"

namespace syncer::benchmarks {
namespace {

// What the server writes on every object it sends, which the demo's
// workspace leaves to the server that seeds it: a version and the checksum
// of its parts, without which the store keeps no checksum record of it.
void StampAsServer(google::protobuf::Message* object, uint64_t n) {
  const google::protobuf::Descriptor* descriptor = object->GetDescriptor();
  const google::protobuf::Reflection* reflection = object->GetReflection();
  if (const auto* sequence = descriptor->FindFieldByName("sequence")) {
    if (sequence->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_INT64) {
      reflection->SetInt64(object, sequence, 1);
    }
  }
  if (const auto* checksum = descriptor->FindFieldByName("part_checksum")) {
    if (checksum->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_UINT64) {
      reflection->SetUInt64(object, checksum, 0x9e3779b97f4a7c15ULL * n);
    }
  }
}

}  // namespace

bool ApplyBackground(Database* database, int64_t objects, int64_t* applied) {
  constexpr int kPerPayload = 2000;
  cli::WorkspaceShape shape;
  shape.threads = static_cast<int>((objects + 13) / 14);
  // The spreadsheet's cells are not objects of a list: leave them out.
  shape.sheet_rows = 0;
  const Payload workspace = cli::DemoWorkspace(shape);
  *applied = 0;
  uint64_t stamped = 0;
  proto::api::SyncerResponse response;
  int in_payload = 0;
  auto apply = [&] {
    Changes changes(Changes::NETWORK);
    if (!database->ApplySyncerResponse(response, &changes, Source::PARTIAL)) {
      LOG(ERROR) << "a payload of the background workspace did not apply";
      return false;
    }
    *applied += in_payload;
    response.Clear();
    in_payload = 0;
    return true;
  };
  const bool ok =
      ForEachPayloadObject(workspace, [&](const std::string& id, const Type&, const google::protobuf::Message& object) {
        google::protobuf::Message* copy = AddObjectToPayload(response.mutable_payloads(), id);
        if (copy == nullptr) return true;
        copy->CopyFrom(object);
        StampAsServer(copy, ++stamped);
        return ++in_payload < kPerPayload || apply();
      });
  return ok && (in_payload == 0 || apply());
}

}  // namespace syncer::benchmarks
