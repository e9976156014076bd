#include "syncer/core/types/section.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/index.h"
#include "syncer/core/store/storage.h"

namespace syncer::types {

namespace {

using PbMessage = google::protobuf::Message;

// A deleted highlight stays in its lists: the comments on it still hang there.
bool KeepsEntriesWhenDeleted(const ::syncer::Section& section) {
  return section.section_class() == proto::section::Section::CONTROL_CLASS &&
         section.type() == proto::section::Section::CONTROL_HIGHLIGHT_TYPE;
}

// In an unsaved section under a temporary id: each parent id `temp_id`
// becomes `id`. Whether one did.
bool ReplaceParent(::syncer::Section* section, const std::string& temp_id, const std::string& id) {
  if (!section->has_parents()) return false;
  bool changed = false;
  for (std::string& parent : *section->mutable_parents()->mutable_ids()) {
    if (parent != temp_id) continue;
    parent = id;
    changed = true;
  }
  return changed;
}

// The parents a section is listed under, in the order its writes name them.
const google::protobuf::RepeatedPtrField<std::string>& ParentIds(const ::syncer::Section& section) {
  static const google::protobuf::RepeatedPtrField<std::string>* const none =
      new google::protobuf::RepeatedPtrField<std::string>;
  return section.has_parents() ? section.parents().ids() : *none;
}

constexpr std::string_view kDocumentListPrefix = "Section/";
constexpr std::string_view kChildListPrefix = "Section/child/";

}  // namespace

std::string Section::root_id(const PbMessage& message) const {
  const ::syncer::Section* section = As(message);
  return section ? section->thread_id() : Type::root_id(message);
}

uint64_t Section::part_checksum(const PbMessage& message) const {
  const ::syncer::Section* section = As(message);
  if (!section) return Type::part_checksum(message);
  return section->is_antimatter_section() ? 0 : section->part_checksum();
}

void Section::UpdateIndexes(leveldb::WriteBatch* batch, Storage*, Index*, const std::string&, const PbMessage& message,
                            bool remove, Changes* changes) const {
  const ::syncer::Section* section = As(message);
  if (!section) return;
  const bool out = remove || (section->deleted() && !KeepsEntriesWhenDeleted(*section));
  const std::string& id = section->id();
  // One buffer a thread for each kind of list.
  thread_local PrefixedListName document_list(kDocumentListPrefix);
  thread_local PrefixedListName child_list(kChildListPrefix);
  WriteIndexEntry(batch, changes, document_list.For(section->document_id()), id, section->position_path(), out);
  for (const std::string& parent : ParentIds(*section)) {
    WriteIndexEntry(batch, changes, child_list.For(parent), id, section->position_path(), out);
  }
}

void Section::ReplaceTempId(leveldb::WriteBatch* batch, Storage* storage, const PbMessage&, const std::string& temp_id,
                            const std::string& id, Changes* changes) const {
  // The comments on any section follow it, not only those on a highlight:
  // an unsaved comment below gets the server id, and its entry under the
  // temporary id would otherwise stay where nothing reads it again.
  Index(storage->db()).MoveEntries(batch, temp_id, id, {"Section/child", "Message/annotation"}, changes);
  storage->ForEachDirtyObject(nullptr, [&](const leveldb::Slice& dirty_id) {
    storage->mutex().AssertHeld();  // the caller's pass
    // The section being replaced is no child of itself, and children under
    // server ids were sent with the parent's server id already.
    if (!ID::IsTempId(dirty_id) || dirty_id == leveldb::Slice(temp_id)) return;
    switch (ID::Type(dirty_id)) {
      case proto::id::SECTION: {
        ::syncer::Section child;
        if (!storage->Read(dirty_id, &child, false)) return;
        if (ReplaceParent(&child, temp_id, id)) storage->UpdateDirtyObject(dirty_id, child, batch);
        return;
      }
      case proto::id::MESSAGE: {
        ::syncer::Message comment;
        if (!storage->Read(dirty_id, &comment, false)) return;
        if (!comment.has_annotation() || comment.annotation().id() != temp_id) return;
        comment.mutable_annotation()->set_id(id);
        storage->UpdateDirtyObject(dirty_id, comment, batch);
        return;
      }
      default:
        return;
    }
  });
}

void Section::ListNames(const PbMessage& message, Changes* changes) const {
  const ::syncer::Section* section = As(message);
  if (section && changes) changes->AddIndexId("Section/" + section->document_id(), section->id(), true);
}

bool Section::ListedAlike(const PbMessage& written, const PbMessage& replaced) const {
  const ::syncer::Section* a = As(written);
  const ::syncer::Section* b = As(replaced);
  if (!a || !b) return false;
  if (a->id() != b->id() || a->document_id() != b->document_id() || a->position_path() != b->position_path()) {
    return false;
  }
  const auto& parents = ParentIds(*a);
  const auto& replaced_parents = ParentIds(*b);
  return std::equal(parents.begin(), parents.end(), replaced_parents.begin(), replaced_parents.end());
}

std::string CellSection::root_id(const PbMessage& message) const {
  LOG(WARN) << "root_id should not be called on cell section " << id(message);
  return std::string();
}

}  // namespace syncer::types
