// The answer of a server that takes every object of a save-payloads request
// as it was sent: each object of its payload comes back with its dirty and
// pending lists empty and its sequence one higher, as the server's newer
// version. Cell sections are not answered. For the loop tests and benchmarks;
// any thread.
#ifndef TESTING_SAVE_PAYLOADS_ECHO_H_
#define TESTING_SAVE_PAYLOADS_ECHO_H_

#include <string>

#include <google/protobuf/message.h>

#include "api.pb.h"
#include "syncer.pb.h"
#include "syncer/core/store/object_header.h"
#include "syncer/core/types/registry.h"

namespace syncer::testing {

inline std::string EchoSavePayloads(const std::string& request_body) {
  proto::api::SavePayloadsRequest request;
  request.ParseFromString(request_body);
  proto::api::SyncerResponse response;
  Payload* answered = response.mutable_payloads();
  ForEachPayloadObject(request.payloads(),
                       [&](const std::string& id, const Type&, const google::protobuf::Message& object) {
                         google::protobuf::Message* copy = AddObjectToPayload(answered, id);
                         if (!copy) return true;
                         copy->CopyFrom(object);
                         const google::protobuf::Descriptor* descriptor = copy->GetDescriptor();
                         const google::protobuf::Reflection* reflection = copy->GetReflection();
                         for (int number : {header::kDirty, header::kPending}) {
                           if (const auto* field = descriptor->FindFieldByNumber(number)) {
                             reflection->ClearField(copy, field);
                           }
                         }
                         if (const auto* field = descriptor->FindFieldByNumber(header::kSequence)) {
                           reflection->SetInt64(copy, field, reflection->GetInt64(*copy, field) + 1);
                         }
                         return true;
                       });
  return response.SerializeAsString();
}

}  // namespace syncer::testing

#endif  // TESTING_SAVE_PAYLOADS_ECHO_H_
