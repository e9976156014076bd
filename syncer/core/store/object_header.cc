/*
 * Works on messages of unknown class through protobuf reflection, finding each field by its number
 * and checking its shape before touching it. The readers in the header namespace go through that
 * lookup and fall back to a default when the field doesn't fit, so callers need not know the
 * class. The two moves between the dirty and pending lists share MoveNumbers, which gathers both
 * lists, then rebuilds the target. No state is kept between calls; the one static is a constant
 * table.
 */
#include "syncer/core/store/object_header.h"

#include <algorithm>
#include <vector>

#include "syncer/core/runtime/log.h"

namespace syncer {

namespace {

using google::protobuf::FieldDescriptor;
using PbMessage = google::protobuf::Message;

// The shape is checked here because protobuf's reflection accessors treat a wrong type or a
// repeated field as a fatal usage error, not as a failed read. A null result covers all three
// misfits: no such number, a repeated field, or another C++ type.
const FieldDescriptor* Singular(const PbMessage& message, int number, FieldDescriptor::CppType type) {
  const FieldDescriptor* field = message.GetDescriptor()->FindFieldByNumber(number);
  if (!field || field->is_repeated() || field->cpp_type() != type) return nullptr;
  return field;
}

const FieldDescriptor* RepeatedInt32(const PbMessage& message, int number) {
  const FieldDescriptor* field = message.GetDescriptor()->FindFieldByNumber(number);
  if (!field || !field->is_repeated() || field->cpp_type() != FieldDescriptor::CPPTYPE_INT32) return nullptr;
  return field;
}

// Appends the numbers of the list to `numbers`.
void AppendNumbers(const PbMessage& message, const FieldDescriptor* field, std::vector<int32_t>* numbers) {
  const google::protobuf::Reflection* reflection = message.GetReflection();
  const int size = reflection->FieldSize(message, field);
  for (int i = 0; i < size; ++i) numbers->push_back(reflection->GetRepeatedInt32(message, field, i));
}

// Moves the numbers of list `from` into list `to` as their sorted union. The
// lists hold a handful of numbers, so a sorted vector beats a set.
bool MoveNumbers(PbMessage* message, int from_number, int to_number, bool only_when_from_has_any) {
  const FieldDescriptor* from = RepeatedInt32(*message, from_number);
  const FieldDescriptor* to = RepeatedInt32(*message, to_number);
  // Both lists are checked before anything is cleared, so a class with just one of them keeps it
  // unchanged.
  if (!from || !to) {
    LOG(ERROR) << message->GetDescriptor()->full_name() << " has no dirty and pending lists";
    return false;
  }
  const google::protobuf::Reflection* reflection = message->GetReflection();
  if (only_when_from_has_any && reflection->FieldSize(*message, from) == 0) return false;
  std::vector<int32_t> numbers;
  AppendNumbers(*message, from, &numbers);
  // With 12, 9 in `from` and 9, 3 in `to`, the vector is 12, 9, 9, 3 here, 3, 9, 9, 12 after the
  // sort and 3, 9, 12 after the erase. The sort has to come first because std::unique drops only
  // neighbouring duplicates.
  AppendNumbers(*message, to, &numbers);
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  // Clearing is possible only now that the numbers are copied out. `to` is cleared as well because
  // AddInt32 appends, and its old entries would otherwise stay in front of the union.
  reflection->ClearField(message, from);
  reflection->ClearField(message, to);
  for (int32_t number : numbers) reflection->AddInt32(message, to, number);
  return true;
}

}  // namespace

namespace header {

std::string ReadString(const PbMessage& message, int number) {
  const FieldDescriptor* field = Singular(message, number, FieldDescriptor::CPPTYPE_STRING);
  return field ? message.GetReflection()->GetString(message, field) : std::string();
}

int64_t ReadInt64(const PbMessage& message, int number) {
  const FieldDescriptor* field = Singular(message, number, FieldDescriptor::CPPTYPE_INT64);
  return field ? message.GetReflection()->GetInt64(message, field) : 0;
}

uint64_t ReadUInt64(const PbMessage& message, int number) {
  const FieldDescriptor* field = Singular(message, number, FieldDescriptor::CPPTYPE_UINT64);
  return field ? message.GetReflection()->GetUInt64(message, field) : 0;
}

bool ReadBool(const PbMessage& message, int number) {
  const FieldDescriptor* field = Singular(message, number, FieldDescriptor::CPPTYPE_BOOL);
  return field ? message.GetReflection()->GetBool(message, field) : false;
}

int ListSize(const PbMessage& message, int number) {
  // Singular can't be used here since it rejects repeated fields. The element type is left
  // unchecked because FieldSize works for lists of any type.
  const FieldDescriptor* field = message.GetDescriptor()->FindFieldByNumber(number);
  if (!field || !field->is_repeated()) return 0;
  return message.GetReflection()->FieldSize(message, field);
}

void SetUInt64(PbMessage* message, int number, uint64_t value) {
  const FieldDescriptor* field = Singular(*message, number, FieldDescriptor::CPPTYPE_UINT64);
  if (field) message->GetReflection()->SetUInt64(message, field, value);
}

}  // namespace header

std::vector<int> FieldsOfDirtyMark(const google::protobuf::Descriptor* descriptor, int mark) {
  struct Bundle {
    const char* message;
    int mark;
    std::vector<int> fields;
  };
  static const Bundle kBundles[] = {{"syncer.Message", 48, {13, 23, 48}}};
  // For syncer.Message, mark 48 yields 13, 23 and 48, while mark 13 yields just 13. Mark 48 on
  // another class matches no bundle and yields 48 alone.
  for (const Bundle& bundle : kBundles) {
    if (bundle.mark == mark && descriptor->full_name() == bundle.message) return bundle.fields;
  }
  return {mark};
}

void ClearLocalFields(PbMessage* message) {
  // Over the declared fields rather than ListFields, which sorts every set
  // field of the message to find the few local ones.
  const google::protobuf::Descriptor* descriptor = message->GetDescriptor();
  const google::protobuf::Reflection* reflection = message->GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (field->number() < header::kFirstLocalField) continue;
    // Reflection allows HasField only on singular fields and FieldSize only on repeated ones, so
    // the kind of field picks the call.
    const bool set =
        field->is_repeated() ? reflection->FieldSize(*message, field) > 0 : reflection->HasField(*message, field);
    if (set) reflection->ClearField(message, field);
  }
}

// Passing false makes the move run even with an empty dirty list, in which case pending is still
// rewritten sorted and without duplicates.
void MoveDirtyToPending(PbMessage* message) { MoveNumbers(message, header::kDirty, header::kPending, false); }

// Passing true leaves the dirty list in its existing order when pending is empty. False also comes
// back for a message that lacks the lists.
bool MovePendingToDirty(PbMessage* message) { return MoveNumbers(message, header::kPending, header::kDirty, true); }

}  // namespace syncer
