// Editor sections: the sections a user just edited, merged into their stored
// copies (the edit wins, the server's sequence stays, the edited fields are
// marked dirty for upload), with the position paths that keep a document's
// one index in reading order.
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/mutex.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/chunks.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/types/sets.h"

namespace syncer {

namespace {

using google::protobuf::FieldDescriptor;
using PbMessage = google::protobuf::Message;

// A personal thread whose inbox position is older than this moves to the top
// when its document is edited.
constexpr int64_t kInboxRefreshUsec = 86400000000;
// The field number of inbox_position in Thread. Dirty lists hold plain field numbers, so this has
// to match the message definition.
constexpr int kThreadInboxPositionField = 9;

// A linear scan that callers run before add_dirty, which keeps a dirty list free of duplicates and
// in the order in which fields were first marked.
bool HasDirty(const google::protobuf::RepeatedField<int32_t>& dirty, int number) {
  return std::find(dirty.begin(), dirty.end(), number) != dirty.end();
}

}  // namespace

// Walks from the section outwards, collecting positions innermost first, then joins them in
// reverse with '-'. For a cell at "x" with parents {row "r", column "c"} it collects x, c, r and
// returns "r-c-x". A null section gives an empty path. The collected pointers refer to the
// sections' own strings, so no section may change during the walk.
std::string PositionPath(const Section* section, const std::map<std::string, Section*>& sections) {
  if (!section) return std::string();
  if (section->parents().ids().empty()) return section->position();
  std::vector<const std::string*> positions;
  // Parents come from the page and the server: a cycle ends the walk where
  // it meets a section again.
  std::set<const Section*> visited;
  const Section* current = section;
  while (visited.insert(current).second) {
    positions.push_back(&current->position());
    const auto& ids = current->parents().ids();
    if (ids.empty()) break;
    // Parents after the first add only their own position. They are taken last to first because
    // the whole list is reversed below, and an id missing from the map is skipped.
    for (int i = ids.size() - 1; i >= 1; --i) {
      const auto found = sections.find(ids.Get(i));
      if (found != sections.end()) positions.push_back(&found->second->position());
    }
    // Only the first parent is climbed further. If it is not in the map, the walk ends and the
    // path covers just what was collected so far.
    const auto parent = sections.find(ids.Get(0));
    if (parent == sections.end()) break;
    current = parent->second;
  }
  std::string path;
  for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
    if (it != positions.rbegin()) path += '-';
    path += **it;
  }
  return path;
}

// Works in three passes: load the stored copies and lay the edits' places over them, give each
// edited section its path, then append a path-only update for the unedited sections of touched
// containers. The order matters, since a path computed before all edits are laid over the copies
// could use an ancestor's former position.
void Storage::AddPositionUpdates(const std::vector<std::string>& ordered_section_ids,
                                 std::vector<std::shared_ptr<Section>>& sections,
                                 std::vector<std::shared_ptr<Section>>& stored) {
  std::map<std::string, Section*> document;
  for (const std::string& id : ordered_section_ids) {
    auto copy = std::make_shared<Section>();
    if (!Read(id, copy.get(), true)) {
      LOG(ERROR) << "Cannot read section " << id;
      continue;
    }
    // The vector owns the copy and the map only borrows it. The section itself stays where it is
    // when the vector grows, so the raw pointers remain valid.
    stored.push_back(copy);
    document[id] = copy.get();
  }

  std::map<std::string, Section*> edited;
  std::set<std::string> touched_containers;
  const size_t edited_count = sections.size();
  for (size_t i = 0; i < edited_count; ++i) {
    Section* section = sections[i].get();
    const auto found = document.find(section->id());
    if (found != document.end()) {
      Section* copy = found->second;
      const bool has_parents = !section->parents().ids().empty();
      // The type is read from the stored copy, since an edit may carry only the fields that
      // changed.
      if (IsContainerSectionType(copy->type())) {
        // An edit that names parents touches the container those parents belong to; one without
        // parents touches the container it is itself. A list sent with just a new position adds
        // its own id, which is what its items carry as container_id.
        touched_containers.insert(has_parents ? section->parents().container_id() : section->id());
      }
      if (!section->position().empty()) copy->set_position(section->position());
      // Only the parent ids are taken over. The copy keeps its stored container_id, which the last
      // pass compares with the touched containers.
      if (has_parents) *copy->mutable_parents()->mutable_ids() = section->parents().ids();
    } else {
      // A section with no stored copy joins the map itself, so that children created in the same
      // edit find it as an ancestor.
      document[section->id()] = section;
    }
    edited[section->id()] = section;
  }

  // Each path is built from the document's copy of the section, which took
  // the edit's position and parents above: an edit that carries neither (a
  // change of content) keeps the place its stored copy has.
  for (size_t i = 0; i < edited_count; ++i) {
    sections[i]->set_position_path(PositionPath(document[sections[i]->id()], document));
  }
  // Edited sections are passed over because they already have their path; sections without parents
  // do not depend on a container.
  for (const std::shared_ptr<Section>& copy : stored) {
    if (edited.count(copy->id()) || copy->parents().ids().empty() ||
        !touched_containers.count(copy->parents().container_id())) {
      continue;
    }
    copy->set_position_path(PositionPath(copy.get(), document));
    // The update carries nothing but id, sequence and path. When it is merged like an edit, the
    // path is thus the one field marked dirty, and the equal sequence leaves the stored number
    // alone.
    auto update = std::make_shared<Section>();
    update->set_position_path(copy->position_path());
    update->set_id(copy->id());
    update->set_sequence(copy->sequence());
    sections.push_back(std::move(update));
  }
}

// Holds the mutex from the first read to the save, so the copies merged here cannot go stale in
// between. Sections refused by the merge do not make the call fail: the result is false only when
// DoSaveObjects returns false.
bool Storage::UpdateFromEditor(const std::string& thread_id, const std::string& document_id,
                               const google::protobuf::RepeatedPtrField<Section>& sections, Changes* changes,
                               const std::vector<std::string>& ordered_section_ids,
                               const proto::rollouts::RolloutState& rollouts) {
  Lock lock(&mutex_);
  std::map<std::string, std::vector<const Section*>> rows;
  std::vector<std::shared_ptr<Section>> ordinary;
  for (const Section& section : sections) {
    if (ID::Type(section.id()) == proto::id::CELL_SECTION) {
      // Cells are grouped by row because a row is stored as one chunk. The pointers refer to the
      // caller's list, which outlives this call.
      rows[CellRowId(section)].push_back(&section);
    } else {
      ordinary.push_back(std::make_shared<Section>(section));
    }
  }
  std::vector<std::shared_ptr<Section>> stored;
  // Has to run before the merge loop, which then also handles the updates appended to ordinary.
  if (rollouts.syncer_position_path_update()) AddPositionUpdates(ordered_section_ids, ordinary, stored);

  std::vector<std::unique_ptr<PbMessage>> kept;
  for (const std::shared_ptr<Section>& section : ordinary) {
    auto local = std::make_unique<Section>();
    const bool found = Read(section->id(), local.get(), true);
    // A copy, because the merge clears fields of its input.
    Section input = *section;
    if (MergeEditorSections(thread_id, document_id, &input, local.get(), found, false))
      kept.push_back(std::move(local));
  }
  std::vector<std::shared_ptr<CellChunk>> chunks;
  for (const auto& [row_id, cells] : rows) UpdateEditorCellRow(thread_id, document_id, row_id, cells, &chunks);
  // Returning here, before the thread is read, keeps an edit that changes nothing from moving the
  // thread in the inbox.
  if (kept.empty() && chunks.empty()) return true;

  auto thread = std::make_unique<Thread>();
  if (Read(thread_id, thread.get(), true) && thread->personal() &&
      thread->inbox_position() < timestamp() - kInboxRefreshUsec) {
    thread->set_inbox_position(timestamp());
    if (!HasDirty(thread->dirty(), kThreadInboxPositionField)) thread->add_dirty(kThreadInboxPositionField);
    kept.push_back(std::move(thread));
  }

  // These pointers borrow from kept, so they are gathered once it has stopped growing and it must
  // live until the save returns.
  std::vector<const PbMessage*> objects;
  objects.reserve(kept.size());
  for (const auto& object : kept) objects.push_back(object.get());
  std::vector<const CellChunk*> chunk_pointers;
  chunk_pointers.reserve(chunks.size());
  for (const auto& chunk : chunks) chunk_pointers.push_back(chunk.get());
  return DoSaveObjects(objects, chunk_pointers, nullptr, changes);
}

// Merges input into local and returns whether local should be saved. Input is used up on the way,
// and after a refusal local may already be altered, so the caller must then drop it.
bool Storage::MergeEditorSections(const std::string& thread_id, const std::string& document_id, Section* input,
                                  Section* local, bool local_found, bool is_cell) {
  // Both lists are the store's own bookkeeping. They are cleared before ListFields runs, so that
  // they neither count as edited fields nor reach the stored copy.
  input->clear_dirty();
  input->clear_pending();
  if (local->sequence() > 0) {
    // An unset sequence reads as 0 and so counts as older, yet the stored number survives, because
    // MergeFrom copies only fields that are set.
    const int64_t sequence = input->sequence();
    if (sequence == local->sequence()) {
      // With the field cleared, MergeFrom leaves the stored sequence in place. Wherever it is not
      // cleared, the input's number overwrites the stored one.
      input->clear_sequence();
    } else if (sequence > local->sequence()) {
      LOG(ERROR) << "SERIOUS ERROR: Input section has a _greater_ sequence "
                 << "number than the local DB. This should not be possible."
                 << " id=" << input->id() << " local=" << local->sequence() << " input=" << sequence;
    } else if (local->has_merged_state()) {
      if (local->merged_state() == MergedState::LOCAL || local->merged_state() == MergedState::MERGED_FROM_LOCAL) {
        input->clear_sequence();
      } else {
        LOG(INFO) << "Three-way merge failed, and client is editing an "
                  << "earlier version of the section. Data will be "
                  << "duplicated in some cases."
                  << " id=" << input->id() << " local=" << local->sequence() << " input=" << sequence;
      }
    } else {
      LOG(ERROR) << "BUG: Sequence number skip-ahead race condition when "
                 << "saving section, but local section has source " << Source_Type_Name(local->source())
                 << " and is missing merged_state(). This will result in "
                 << "duplicated data.";
    }
  }

  std::vector<const FieldDescriptor*> fields;
  // Lists only fields that are set, in order of field number, so the dirty numbers added below
  // follow that order and not the order of the setters.
  input->GetReflection()->ListFields(*input, &fields);
  bool edited = false;
  for (const FieldDescriptor* field : fields) {
    // Skipped fields do not make an edit and are not marked dirty, but MergeFrom still copies them
    // if another field was edited.
    if (MERGE_SKIPPED_SECTION_FIELDS_.count(field->number())) continue;
    edited = true;
    if (!HasDirty(local->dirty(), field->number())) local->add_dirty(field->number());
    // The editor sends a field whole: merging would combine the stored
    // message or list with the new one instead of replacing it.
    if (field->is_repeated() || field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      local->GetReflection()->ClearField(local, field);
    }
  }
  // A section that was not found goes on without an edit and is refused by the check at the end,
  // where its dirty list is still empty.
  if (local_found && !edited) return false;

  // The stored id wins, also over the temporary id the editor still knows.
  if (local->has_id()) input->clear_id();
  local->MergeFrom(*input);
  // A later edit based on an older sequence finds this state and keeps the stored number.
  local->set_merged_state(MergedState::LOCAL);
  const int64_t now = timestamp();
  if (!local_found) {
    // A new section has no sequence from the server yet, so whatever number the editor sent is
    // dropped.
    local->clear_sequence();
    if (!is_cell) {
      local->set_thread_id(thread_id);
      local->set_document_id(document_id);
    }
    local->set_created_usec(now);
  }
  local->set_updated_usec(now);

  // What the editor sent must be a section the store can hold; one that is
  // not is left out rather than stopping the process.
  const proto::id::Type expected = is_cell ? proto::id::CELL_SECTION : proto::id::SECTION;
  if (local->dirty().empty() || local->id().size() < 11 || ID::Type(local->id()) != expected) {
    LOG(ERROR) << "Not saving editor section '" << local->id()
               << "': " << (local->dirty().empty() ? "it carries no edit" : "its id is no id of a stored section");
    return false;
  }
  return true;
}

// Lets UpdateCellRow pair the incoming cells with the stored row. The callbacks merge a matched
// cell, fill a new one and receive the finished chunk; they share changed and refused.
void Storage::UpdateEditorCellRow(const std::string& thread_id, const std::string& document_id,
                                  const std::string& row_id, const std::vector<const Section*>& cells,
                                  std::vector<std::shared_ptr<CellChunk>>* chunks) {
  std::map<std::string, std::string> former_temp_ids;  // server id to temporary id
  for (const Section* cell : cells) {
    const std::string column = CellColumnId(*cell);
    if (!ID::IsTempId(column)) continue;
    std::string server_id;
    if (db_->Get(db::ReadOptions(), TempIdKey(column), &server_id).ok()) former_temp_ids[server_id] = column;
  }
  bool changed = false;
  std::set<const Section*> refused;  // new cells whose merge was refused
  UpdateCellRow(
      thread_id, document_id, std::string(), row_id, cells, former_temp_ids, true,
      [&](const Section& incoming, Section* cell) {
        Section input = incoming;
        if (MergeEditorSections(thread_id, document_id, &input, cell, true, true)) changed = true;
      },
      [&](const Section& incoming, Section* cell) {
        Section input = incoming;
        if (MergeEditorSections(thread_id, document_id, &input, cell, false, true)) {
          changed = true;
        } else {
          // The new cell is remembered by its address, as it already sits in the row and can only
          // be taken out once the chunk is complete.
          refused.insert(cell);
        }
      },
      [&](CellChunk* chunk) {
        if (!changed) return;
        if (!refused.empty()) {
          auto* row_cells = chunk->mutable_rows(0)->mutable_cells();
          // Runs backwards so that a removal does not shift the indices still to be visited. Since
          // cells are matched by address, this has to happen before the chunk is copied.
          for (int i = row_cells->size() - 1; i >= 0; --i) {
            if (refused.count(&row_cells->Get(i).cell_section())) row_cells->DeleteSubrange(i, 1);
          }
        }
        chunks->push_back(std::make_shared<CellChunk>(*chunk));
      });
}

}  // namespace syncer
