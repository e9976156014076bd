// The form of the ids the page hands to a handler, checked before a handler
// reads by them, stores them in an object or builds a key from them.
//
// Storage::Read parses whatever is stored under an id into the message it is
// given, and ID::Type looks at a few bytes only, so an id of another type (a
// thread id where a folder is meant) or of a broken form (a slash or a '#',
// which would reach into other index lists) would be read as the wrong kind
// of object or land in a key as it stands. A handler that takes an id from
// the page checks it here first and refuses the request with a logged false,
// writing nothing.
//
// An id of a type has one of two forms: the server's (11 bytes of letters,
// digits, '-' or '_', with 'A' or '9' at index 3 and the type's letter at
// index 4) or a temporary one ("temp:", the type's letter, then up to
// kMaxTempIdTail bytes of letters, digits, ':', '-' or '_'; a new section's
// "temp:C:" ids and a document thread's "temp:A:" ids are of this form).
// Either form holds letters, digits, ':', '-' and '_' alone, and is short, so
// that no id can reach into another object's keys.
//
// Stateless; any thread. Internal to the handlers.
#ifndef SYNCER_APP_HANDLERS_PAGE_IDS_H_
#define SYNCER_APP_HANDLERS_PAGE_IDS_H_

#include <cstddef>
#include <string>

#include <google/protobuf/repeated_field.h>

#include "id.pb.h"

namespace syncer {

// The longest tail of a temporary id after "temp:" and the type's letter. The
// engine's own make 31 to 36 bytes.
inline constexpr size_t kMaxTempIdTail = 64;

// Whether `id` has one of the two forms and names an object of `type`.
bool HasIdForm(const std::string& id, proto::id::Type type);
// Whether `id` has one of the two forms with the letter of any declared type,
// or is a cell section's "s:" or "temp:s:" id whose row and column parts have
// those characters.
bool HasAnyIdForm(const std::string& id);

// HasIdForm; when it fails, logs at ERROR `handler` + " refused: " + `role` +
// " '" + the id, escaped and cut + "' is not a " + the type's name + " id".
bool CheckPageId(const char* handler, const char* role, const std::string& id, proto::id::Type type);
// HasIdForm; when it fails, logs at ERROR "<handler> refused: '<id>' is no
// <TYPE> id", the id escaped and cut.
bool CheckPageId(const char* handler, const std::string& id, proto::id::Type type);
// Every id of the list, each as CheckPageId; logs the first that fails.
bool CheckPageIds(const char* handler, const google::protobuf::RepeatedPtrField<std::string>& ids,
                  proto::id::Type type);

}  // namespace syncer

#endif  // SYNCER_APP_HANDLERS_PAGE_IDS_H_
