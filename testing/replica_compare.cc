/*
 * Reduces each object to a one-line text with client-only state cleared, keys the texts by object
 * id, and reports where two such maps disagree. ComparableObjectsOf runs Comparable over a
 * payload; Differences then works on strings alone. Both of its maps have to come from the same
 * reduction, or the cleared fields would show up as differences.
 */
#include "testing/replica_compare.h"

#include <memory>

#include "syncer/core/store/object_header.h"
#include "syncer/core/store/type.h"
#include "syncer/core/types/registry.h"

namespace syncer::testing {

std::string Comparable(const google::protobuf::Message& object) {
  std::unique_ptr<google::protobuf::Message> copy(object.New());
  copy->CopyFrom(object);
  const google::protobuf::Descriptor* descriptor = copy->GetDescriptor();
  const google::protobuf::Reflection* reflection = copy->GetReflection();
  // Looked up by name at run time, so a type that lacks one of these fields is simply passed over.
  for (const char* name : {"dirty", "pending", "temp_id", "merged_state"}) {
    if (const google::protobuf::FieldDescriptor* field = descriptor->FindFieldByName(name)) {
      reflection->ClearField(copy.get(), field);
    }
  }
  ClearLocalFields(copy.get());
  return copy->ShortDebugString();
}

ComparableObjects ComparableObjectsOf(const Payload& payload) {
  ComparableObjects objects;
  ForEachPayloadObject(payload, [&](const std::string& id, const Type&, const google::protobuf::Message& object) {
    // If an id occurs twice in the payload, the later object replaces the earlier.
    objects[id] = Comparable(object);
    return true;
  });
  return objects;
}

std::vector<std::string> Differences(const ComparableObjects& server, const ComparableObjects& device, size_t limit) {
  std::vector<std::string> out;
  const auto add = [&](const std::string& line) {
    // Lines past the limit are dropped, so a limit of 0 gives an empty result even when the sides
    // differ.
    if (out.size() < limit) out.push_back(line);
  };
  for (const auto& [id, text] : server) {
    const auto found = device.find(id);
    if (found == device.end()) {
      add(id + " is missing; the server has {" + text + "}");
    } else if (found->second != text) {
      add(id + " is {" + found->second + "}; the server has {" + text + "}");
    }
  }
  // Ids on both sides were compared above; this pass adds only those the server lacks.
  for (const auto& [id, text] : device) {
    if (!server.count(id)) add(id + " is not on the server: {" + text + "}");
  }
  return out;
}

}  // namespace syncer::testing
