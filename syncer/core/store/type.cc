/*
 * Gives the base behaviour of an object type: header getters pass a field constant to the
 * reflective helpers in object_header.h, and the upkeep hooks default to doing nothing. A type
 * overrides just the hooks it needs, so callers can run the same sequence for an object of unknown
 * type. Two defaults do forward: start-up initialisation goes to the refresh hook, and checksum
 * upkeep goes to the Checksum service.
 */
#include "syncer/core/store/type.h"

#include "syncer/core/store/checksum.h"
#include "syncer/core/store/object_header.h"

namespace syncer {

namespace {

using PbMessage = google::protobuf::Message;

}  // namespace

Type::~Type() = default;

std::string Type::id(const PbMessage& message) const { return header::ReadString(message, header::kId); }

int64_t Type::sequence(const PbMessage& message) const { return header::ReadInt64(message, header::kSequence); }

int64_t Type::overlay_sequence(const PbMessage& message) const {
  return header::ReadInt64(message, header::kOverlaySequence);
}

bool Type::deleted(const PbMessage& message) const { return header::ReadBool(message, header::kDeleted); }

std::string Type::temp_id(const PbMessage& message) const { return header::ReadString(message, header::kTempId); }

std::string Type::root_id(const PbMessage& message) const {
  // An absent field and one set to "" both arrive here as an empty string, so both fall back to
  // the id. The fallback calls the virtual id(), so a type that overrides id() changes this result
  // too.
  std::string root_id = header::ReadString(message, header::kRootId);
  if (!root_id.empty()) return root_id;
  return id(message);
}

uint64_t Type::part_checksum(const PbMessage& message) const {
  return header::ReadUInt64(message, header::kPartChecksum);
}

uint64_t Type::modality(const PbMessage& message) const { return header::ReadUInt64(message, header::kModality); }

bool Type::is_guest(const PbMessage& message) const { return header::ReadBool(message, header::kIsGuest); }

bool Type::is_dirty(const PbMessage& message) const { return header::ListSize(message, header::kDirty) > 0; }

// Counts entries, not their values: a list holding the single field number 0 has size 1 and is
// pending.
bool Type::is_pending(const PbMessage& message) const { return header::ListSize(message, header::kPending) > 0; }

std::unique_ptr<PbMessage> Type::New() const { return nullptr; }

void Type::UpdateIndexes(leveldb::WriteBatch*, Storage*, Index*, const std::string&, const PbMessage&, bool,
                         Changes*) const {}

void Type::UpdateParcels(leveldb::WriteBatch*, Storage*, const PbMessage&, bool, Changes*) const {}

void Type::ReplaceTempId(leveldb::WriteBatch*, Storage*, const PbMessage&, const std::string&, const std::string&,
                         Changes*) const {}

void Type::UpdateLocalIndexes(const PbMessage&, Storage*, LocalIndexes*, Changes*) const {}

void Type::RefreshLocalIndexes(Storage*, LocalIndexes*, Changes*) const {}

void Type::InitializeLocalIndexes(Storage* storage, LocalIndexes* local_indexes, const Payload*) const {
  // Virtual call, so a type that overrides just RefreshLocalIndexes is also filled at start-up.
  // Such an override must accept null changes.
  RefreshLocalIndexes(storage, local_indexes, nullptr);
}

// False is the cautious answer: the old entries are then taken away first, which costs extra work
// but leaves none behind.
bool Type::ListedAlike(const PbMessage&, const PbMessage&) const { return false; }

void Type::ListNames(const PbMessage&, Changes*) const {}

void Type::UpdateChecksum(leveldb::WriteBatch* batch, const PbMessage& message, Checksum* checksum,
                          Source_Type source) const {
  // Passes *this so that the update works with the behaviour object of the message's type.
  if (checksum) checksum->Update(batch, *this, message, source);
}

void Type::InvalidateChecksums(PbMessage* message) const {
  header::SetUInt64(message, header::kPartChecksum, kForcedResyncMark);
  header::SetUInt64(message, header::kModality, kForcedResyncMark);
}

}  // namespace syncer
