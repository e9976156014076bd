/*
 * Looks for enum numbers the schema does not declare, in raw wire bytes or in a parsed message.
 * The wire scan walks the top-level fields, skips those with another number and tests each varint
 * of the wanted one, stopping at the first refusal. The message check uses reflection: it searches
 * the unknown fields first and then the numbers stored in the field itself.
 */
#include "syncer/core/runtime/enum_values.h"

#include <climits>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/wire_format_lite.h>

#include "syncer/core/runtime/log.h"

namespace syncer {

using google::protobuf::internal::WireFormatLite;

namespace {

// An enum's number as the parser takes it from a varint: its low 32 bits.
int AsEnumNumber(uint64_t varint) { return static_cast<int>(static_cast<int32_t>(static_cast<uint32_t>(varint))); }

// Writes `*value` only on a refusal, so after a false result the caller's variable still holds
// what it held before.
bool Refused(int number, bool (*is_valid)(int), int64_t* value) {
  if (is_valid(number)) return false;
  if (value) *value = number;
  return true;
}

}  // namespace

bool WireHoldsUnknownEnumValue(std::string_view bytes, int number, bool (*is_valid)(int), int64_t* value) {
  // CodedInputStream takes its size as an int, so a longer input is answered with false before the
  // cast could change the number.
  if (bytes.size() > INT_MAX) return false;
  google::protobuf::io::CodedInputStream input(reinterpret_cast<const uint8_t*>(bytes.data()),
                                               static_cast<int>(bytes.size()));
  while (true) {
    const uint32_t tag = input.ReadTag();
    // ReadTag gives 0 both at the end of the input and for a tag it cannot read; either way the
    // scan ends with nothing refused.
    if (tag == 0) return false;
    if (WireFormatLite::GetTagFieldNumber(tag) != number) {
      if (!WireFormatLite::SkipField(&input, tag)) return false;
      continue;
    }
    switch (WireFormatLite::GetTagWireType(tag)) {
      case WireFormatLite::WIRETYPE_VARINT: {
        uint64_t varint = 0;
        if (!input.ReadVarint64(&varint)) return false;
        if (Refused(AsEnumNumber(varint), is_valid, value)) return true;
        break;
      }
      case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
        uint32_t length = 0;
        if (!input.ReadVarint32(&length) || length > INT_MAX) return false;
        // The limit confines the loop to the packed run; without PopLimit the fields after it
        // could not be read.
        const auto limit = input.PushLimit(static_cast<int>(length));
        while (input.BytesUntilLimit() > 0) {
          uint64_t varint = 0;
          if (!input.ReadVarint64(&varint)) return false;
          if (Refused(AsEnumNumber(varint), is_valid, value)) return true;
        }
        input.PopLimit(limit);
        break;
      }
      default:
        if (value) *value = -1;
        return true;
    }
  }
}

bool HoldsUnknownEnumValue(const google::protobuf::Message& message, int number) {
  const google::protobuf::FieldDescriptor* field = message.GetDescriptor()->FindFieldByNumber(number);
  // Our callers name the field; anything else is a slip in our own code.
  CHECK(field && field->type() == google::protobuf::FieldDescriptor::TYPE_ENUM);
  const google::protobuf::Reflection* reflection = message.GetReflection();
  const google::protobuf::UnknownFieldSet& unknown = reflection->GetUnknownFields(message);
  for (int i = 0; i < unknown.field_count(); ++i) {
    // This comes before the field's own value: bytes holding 2 and then 170 leave a declared 2 in
    // the field and 170 only here.
    if (unknown.field(i).number() == number) return true;
  }
  const google::protobuf::EnumDescriptor* type = field->enum_type();
  if (field->is_repeated()) {
    for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
      if (!type->FindValueByNumber(reflection->GetRepeatedEnumValue(message, field, i))) return true;
    }
    return false;
  }
  // An absent field reads as its default, which nobody sent, so presence is asked first.
  return reflection->HasField(message, field) && !type->FindValueByNumber(reflection->GetEnumValue(message, field));
}

}  // namespace syncer
