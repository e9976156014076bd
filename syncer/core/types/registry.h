// The walks that tie the type registry (syncer::Type::Get) to syncer::Payload:
// over every declared type number, over every object of a payload with its
// behaviour object, and the appending of a new empty object of an id's type to
// the payload list that holds that type.
//
// 26 types have a payload list; cell sections travel in the nested
// document_cell_sections list, which none of these touch, and objects of types
// without a class of their own are left out. All functions are reentrant and
// take no lock; a payload must not change while it is walked.
#ifndef SYNCER_CORE_TYPES_REGISTRY_H_
#define SYNCER_CORE_TYPES_REGISTRY_H_

#include <functional>
#include <string>

#include <google/protobuf/message.h>
#include <leveldb/slice.h>

#include "syncer.pb.h"
#include "syncer/core/store/type.h"

namespace syncer {

// Calls `callback` with the shared behaviour object (Type::Of) of every
// declared type number from 0 to 94, in increasing order.
void ForEachType(const std::function<void(const Type&)>& callback);

using PayloadObjectCallback =
    std::function<bool(const std::string& id, const Type& type, const google::protobuf::Message& object)>;

// Calls `callback` for every object of the payload's object lists, list by
// list in a fixed order (threads, documents, sections, messages, thread
// members, ...), each list in its own order, with the behaviour object of the
// list's class. Stops at the first false and returns false; true otherwise.
bool ForEachPayloadObject(const Payload& payload, const PayloadObjectCallback& callback);

// Appends a new empty message to the list of `payload` that holds objects of
// the id's type and returns it (the payload owns it); the id is not written
// into it. Null, with the payload unchanged, for a type without a list.
google::protobuf::Message* AddObjectToPayload(Payload* payload, const leveldb::Slice& id);

// Takes `object`, the element AddObjectToPayload last appended to its list,
// out of the payload again (and deletes it). Nothing happens when `object` is
// not the last element of a list of the payload.
void RemoveLastObjectFromPayload(Payload* payload, const google::protobuf::Message* object);

}  // namespace syncer

#endif  // SYNCER_CORE_TYPES_REGISTRY_H_
