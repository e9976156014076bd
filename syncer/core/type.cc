/*
 * Answers questions about a message of whatever class by looking up its header fields by number
 * through protobuf reflection, and supplies the default behaviour that concrete types override. A
 * header field that is missing or of another shape reads as empty, zero or false, so callers need
 * not know the class. The write hooks do nothing by default, apart from UpdateChecksum, which
 * forwards to the Checksum it is given, and InitializeLocalIndexes, which forwards to
 * RefreshLocalIndexes.
 */
#include "syncer/core/type.h"

#include "syncer/core/checksum.h"

namespace syncer {

namespace {

using google::protobuf::FieldDescriptor;
using PbMessage = google::protobuf::Message;

// Lookups go by these numbers and not by field names. A message class that uses one of them for
// something else, with the same C++ type, would have that field read as the header field.
constexpr int kIdField = 1;
constexpr int kSequenceField = 2;
constexpr int kDeletedField = 3;
constexpr int kDirtyField = 4;
constexpr int kPendingField = 5;
constexpr int kTempIdField = 100;
constexpr int kRootIdField = 102;
constexpr int kPartChecksumField = 103;
constexpr int kModalityField = 104;
constexpr int kIsGuestField = 105;
constexpr int kOverlaySequenceField = 115;

// Header reads serve messages of any class, including classes that lack a
// header field or declare it differently; such a field reads as absent.
const FieldDescriptor* Singular(const PbMessage& message, int number, FieldDescriptor::CppType type) {
  const FieldDescriptor* field = message.GetDescriptor()->FindFieldByNumber(number);
  // This test must come before any reflection getter or setter: protobuf stops the process when
  // one is called on a repeated field or on a field of another C++ type.
  if (!field || field->is_repeated() || field->cpp_type() != type) return nullptr;
  return field;
}

std::string ReadString(const PbMessage& message, int number) {
  // A bytes field passes as well, because protobuf gives string and bytes the same C++ type.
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

int RepeatedSize(const PbMessage& message, int number) {
  const FieldDescriptor* field = message.GetDescriptor()->FindFieldByNumber(number);
  // The element type is not checked, since FieldSize works for a repeated field of any type.
  if (!field || !field->is_repeated()) return 0;
  return message.GetReflection()->FieldSize(message, field);
}

void SetUInt64(PbMessage* message, int number, uint64_t value) {
  const FieldDescriptor* field = Singular(*message, number, FieldDescriptor::CPPTYPE_UINT64);
  // A class without a matching field is left unchanged, and the caller is not told.
  if (field) message->GetReflection()->SetUInt64(message, field, value);
}

}  // namespace

Type::~Type() = default;

std::string Type::id(const PbMessage& message) const { return ReadString(message, kIdField); }

int64_t Type::sequence(const PbMessage& message) const { return ReadInt64(message, kSequenceField); }

int64_t Type::overlay_sequence(const PbMessage& message) const { return ReadInt64(message, kOverlaySequenceField); }

bool Type::deleted(const PbMessage& message) const { return ReadBool(message, kDeletedField); }

std::string Type::temp_id(const PbMessage& message) const { return ReadString(message, kTempIdField); }

// A message with no root id counts as its own root: with id "a" and an empty root_id the result is
// "a".
std::string Type::root_id(const PbMessage& message) const {
  std::string root_id = ReadString(message, kRootIdField);
  if (!root_id.empty()) return root_id;
  return id(message);
}

uint64_t Type::part_checksum(const PbMessage& message) const { return ReadUInt64(message, kPartChecksumField); }

uint64_t Type::modality(const PbMessage& message) const { return ReadUInt64(message, kModalityField); }

bool Type::is_guest(const PbMessage& message) const { return ReadBool(message, kIsGuestField); }

bool Type::is_dirty(const PbMessage& message) const { return RepeatedSize(message, kDirtyField) > 0; }

bool Type::is_pending(const PbMessage& message) const { return RepeatedSize(message, kPendingField) > 0; }

// The base knows no concrete message class, so it has nothing to create and returns null.
std::unique_ptr<PbMessage> Type::New() const { return nullptr; }

void Type::UpdateIndexes(leveldb::WriteBatch*, Storage*, Index*, const std::string&, const PbMessage&, bool,
                         Changes*) const {}

void Type::UpdateParcels(leveldb::WriteBatch*, Storage*, const PbMessage&, bool, Changes*) const {}

void Type::ReplaceTempId(leveldb::WriteBatch*, Storage*, const PbMessage&, const std::string&, const std::string&,
                         Changes*) const {}

void Type::UpdateLocalIndexes(const PbMessage&, Storage*, LocalIndexes*, Changes*) const {}

void Type::RefreshLocalIndexes(Storage*, LocalIndexes*, Changes*) const {}

// The payload is not passed on. A type that fills its indexes from the loaded objects has to
// override this method, as types::Document does; one that overrides just RefreshLocalIndexes is
// filled through this call, with null changes.
void Type::InitializeLocalIndexes(Storage* storage, LocalIndexes* local_indexes, const Payload*) const {
  RefreshLocalIndexes(storage, local_indexes, nullptr);
}

void Type::ListNames(const PbMessage&, Changes*) const {}

void Type::UpdateChecksum(leveldb::WriteBatch* batch, const PbMessage& message, Checksum* checksum,
                          Source_Type source) const {
  if (checksum) checksum->Update(batch, *this, message, source);
}

// Marks the message in memory and writes nothing to the store. The earlier values of both fields
// are overwritten, and a class that has one of the two gets that one marked.
void Type::InvalidateChecksums(PbMessage* message) const {
  SetUInt64(message, kPartChecksumField, kForcedResyncMark);
  SetUInt64(message, kModalityField, kForcedResyncMark);
}

}  // namespace syncer
