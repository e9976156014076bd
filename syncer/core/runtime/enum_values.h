// Enum values this build does not know.
//
// A page, a host or a server of a newer build may send an enum field a value
// that this build's schema does not declare. Binary parsing leaves such a
// value out of the field, so the getter reads the field's default, which for
// many fields is itself a choice (a file type, an access level, a kind of
// object): code that acts on the getter would act on a choice nobody made.
// Where the value went depends on the runtime: a full-runtime message keeps
// it among its unknown fields, a lite message keeps it in its unknown bytes
// until those are discarded, and the PbLite reader keeps any number in the
// field itself. These functions tell the places that act on such a field
// that the value was not one they know, in every form.
//
// Stateless; any thread may call them on a message or bytes it can read.
#ifndef SYNCER_CORE_RUNTIME_ENUM_VALUES_H_
#define SYNCER_CORE_RUNTIME_ENUM_VALUES_H_

#include <cstdint>
#include <string_view>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace syncer {

// Whether the wire bytes of a message (or the unknown bytes a lite message
// kept) hold, among the message's own fields, a value of field `number` that
// `is_valid` refuses, packed or not. A value of that number in another wire
// type counts too: it is no value of the enum. `*value`, when given, receives
// the first such value (or -1 for a wrong wire type). Bytes that end inside a
// field are read as far as they go.
bool WireHoldsUnknownEnumValue(std::string_view bytes, int number, bool (*is_valid)(int), int64_t* value = nullptr);

// Whether the enum field `number` of a full-runtime message was sent a value
// its enum does not declare: binary parsing left it among the unknown fields,
// or the PbLite reader stored it in the field. `number` must name an enum
// field of the message's class.
bool HoldsUnknownEnumValue(const google::protobuf::Message& message, int number);

}  // namespace syncer

#endif  // SYNCER_CORE_RUNTIME_ENUM_VALUES_H_
