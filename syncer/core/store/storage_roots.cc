// Root listings and forced resync: walks over every stored object of a root
// or of a type, for the checksum exchange with the server.
#include <memory>
#include <string>
#include <vector>

#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/db.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/type.h"
#include "syncer/core/store/write_pass.h"

namespace syncer {

namespace {

using PbMessage = google::protobuf::Message;

// Locally made sections carry this before the root's characters.
constexpr char kNewSectionPrefix[] = "temp:C:";
// Ids of a root's family share the root id's first characters.
constexpr size_t kRootIdPrefixLength = 3;

}  // namespace

std::vector<std::string> Storage::RootCandidatePrefixes(proto::id::Type type, const std::string& root_id) {
  const int number = type;
  if (number == proto::id::CELL_SECTION || !proto::id::Type_IsValid(type)) return {};
  if (number >= 62) {
    // CRM records and their views have ids of their own forms, which do not
    // begin with their root's characters: the whole family is a candidate.
    // Every other type of that range has no object key.
    if (number != proto::id::KESTRANE_RECORD && number != proto::id::KESTRANE_RECORD_VIEW &&
        number != proto::id::KESTRANE_RECORD_DESCRIBE_VIEW &&
        number != proto::id::KESTRANE_RECORD_DESCRIBE_LAYOUTS_VIEW) {
      return {};
    }
    return {ObjectKey(type, leveldb::Slice())};
  }
  const std::string start = root_id.substr(0, kRootIdPrefixLength);
  std::vector<std::string> prefixes = {ObjectKey(type, start)};
  if (type == proto::id::SECTION) prefixes.push_back(ObjectKey(type, kNewSectionPrefix + start));
  return prefixes;
}

void Storage::LoadRoot(const std::string& root_id, Root* root) {
  db::SnapshotScan scan(db_, false);
  for (proto::id::Type type : ID::GetRootFamilyTypes(root_id)) {
    const Type& behaviour = Type::Of(type);
    std::unique_ptr<PbMessage> object = behaviour.New();
    if (!object) continue;
    for (const std::string& prefix : RootCandidatePrefixes(type, root_id)) {
      for (scan.Seek(prefix); scan.Valid(); scan.Next()) {
        object->Clear();
        object->ParsePartialFromArray(scan.value().data(), static_cast<int>(scan.value().size()));
        if (behaviour.root_id(*object) != root_id) continue;
        Root_Element* element = root->add_elements();
        element->set_id(behaviour.id(*object));
        element->set_id_type(type);
        element->set_sequence(behaviour.sequence(*object));
      }
      if (!scan.status().ok()) {
        LOG(ERROR) << "The scan of " << prefix << " for " << root_id << " broke off: " << scan.status().ToString();
      }
    }
  }
  if (ID::Type(root_id) != proto::id::THREAD) return;

  CellChunk chunk;
  for (scan.Seek(ChunkPrefix(root_id)); scan.Valid(); scan.Next()) {
    chunk.Clear();
    chunk.ParsePartialFromArray(scan.value().data(), static_cast<int>(scan.value().size()));
    for (const CellChunk_Row& row : chunk.rows()) {
      for (const CellChunk_Cell& cell : row.cells()) {
        const Section& section = cell.cell_section();
        // The server has not seen a cell it has not named yet.
        if (ID::IsTempId(section.id())) continue;
        Root_Element* element = root->add_elements();
        element->set_id(section.id());
        element->set_id_type(proto::id::CELL_SECTION);
        element->set_sequence(section.sequence());
      }
    }
  }
  if (!scan.status().ok())
    LOG(ERROR) << "The scan of the rows of " << root_id << " broke off: " << scan.status().ToString();
}

bool Storage::ForceResyncForType(proto::id::Type type, std::function<bool(const PbMessage&)> filter) {
  // With no root, the first range is the type's whole key family.
  const std::vector<std::string> ranges = RootCandidatePrefixes(type, std::string());
  const Type& behaviour = Type::Of(type);
  std::unique_ptr<PbMessage> object = behaviour.New();
  if (ranges.empty() || !object) {
    LOG(ERROR) << "No stored objects of type " << static_cast<int>(type) << " to resync";
    return false;
  }
  // The whole run holds the lock, so no edit lands between a read and its
  // rewrite.
  WritePass pass(this);
  Changes changes(Changes::LOCAL);
  changes.set_cache_policy(Changes::CACHE_NONE);
  bool ok = true;
  db::SnapshotScan scan(db_, false);
  for (scan.Seek(ranges.front()); scan.Valid(); scan.Next()) {
    object->Clear();
    object->ParsePartialFromArray(scan.value().data(), static_cast<int>(scan.value().size()));
    if (filter && !filter(*object)) continue;
    behaviour.InvalidateChecksums(object.get());
    leveldb::WriteBatch batch;
    // Only the checksum fields change, which nothing in memory reads: the
    // in-memory lists and the autocomplete entries of the object stay as
    // they are (at start-up, before anything fills them, they stay empty).
    WriteObject(behaviour, *object, &batch, &changes, Source::UNKNOWN, false);
    if (!pass.CommitStep(&batch, &changes)) ok = false;
  }
  if (!scan.status().ok()) {
    LOG(ERROR) << "The scan of the objects of type " << static_cast<int>(type)
               << " to resync broke off: " << scan.status().ToString();
    ok = false;
  }
  return ok;
}

}  // namespace syncer
