// What the convergence runs compare: a replica's objects and the server's,
// each object by its server-side content, leaving out what a client keeps
// for itself (fields numbered 200 and up), the dirty and pending lists, the
// temporary id and the merged state, on both sides.
//
// Plain functions over values; any thread may call them.
#ifndef TESTING_REPLICA_COMPARE_H_
#define TESTING_REPLICA_COMPARE_H_

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "syncer.pb.h"

namespace syncer::testing {

// Object id to its comparable text.
using ComparableObjects = std::map<std::string, std::string>;

// The object as both sides are compared.
std::string Comparable(const google::protobuf::Message& object);
// Every object of the payload's object lists, compared as above.
ComparableObjects ComparableObjectsOf(const Payload& payload);

// Up to `limit` differences between a device's objects and the server's,
// each a line that names the object and what either side holds.
std::vector<std::string> Differences(const ComparableObjects& server, const ComparableObjects& device, size_t limit);

}  // namespace syncer::testing

#endif  // TESTING_REPLICA_COMPARE_H_
