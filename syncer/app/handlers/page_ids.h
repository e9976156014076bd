// Ids from the page, checked for their form before they become keys or ids.
//
// A handler turns the ids the page names into index names, snapshot keys and
// the ids of the objects it writes. An id used so must be of the type the
// handler expects and of the form this engine and its server give ids: a
// server id or a temporary id, of letters, digits, ':', '-' and '_' alone
// and of bounded length, so that no id can reach into another object's keys.
// A handler refuses a request holding any other id whole, with a log line,
// before it writes anything.
//
// Stateless; any thread. Internal to the handlers.
#ifndef SYNCER_APP_HANDLERS_PAGE_IDS_H_
#define SYNCER_APP_HANDLERS_PAGE_IDS_H_

#include <cstddef>
#include <string>

#include <google/protobuf/repeated_field.h>

#include "id.pb.h"

namespace syncer {

// The longest id the engine makes is a temporary document thread's, 42
// characters; anything three times as long is no id of ours.
inline constexpr size_t kMaxPageIdLength = 128;

// Whether `id` has the form of an id of `type`.
bool IsPageIdOf(const std::string& id, proto::id::Type type);

// The same, with the ERROR line "<handler> refused: '<id>' is no <TYPE> id"
// when it has not.
bool CheckPageId(const char* handler, const std::string& id, proto::id::Type type);
// Every id of the list, each as CheckPageId; logs the first that fails.
bool CheckPageIds(const char* handler, const google::protobuf::RepeatedPtrField<std::string>& ids,
                  proto::id::Type type);

}  // namespace syncer

#endif  // SYNCER_APP_HANDLERS_PAGE_IDS_H_
