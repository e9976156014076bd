// Save-payloads replies: the server's answer to an upload, merged into the
// local copies so that every field edited since the claim keeps its local
// value, and every field that was sent but not confirmed goes out again.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/checksum.h"
#include "syncer/core/store/chunks.h"
#include "syncer/core/store/db.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/network_delegate.h"
#include "syncer/core/store/object_header.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/type.h"
#include "syncer/core/store/write_pass.h"
#include "syncer/core/types/registry.h"
#include "syncer/core/types/section.h"

namespace syncer {

namespace {

using google::protobuf::FieldDescriptor;
using PbMessage = google::protobuf::Message;

constexpr char kLocalSequenceField[] = "local_sequence";

// Into `batch`: the row chunks of a thread stored under its temporary id move
// to its server id (and its document's server id, when the answer has one),
// with their dirty-chunk markers. These moves are bookkeeping the page does
// not hear of. They go in the batch that moves the thread itself: committed
// apart, a process that died between the two would leave the chunks under an
// id the readers no longer look up.
// False, logged, when the scan of the chunks broke off on a read error: the
// batch must not go, or the chunks it did not reach would stay where no
// reader looks.
bool MoveRowChunks(db::DB* db, const std::string& temp_id, const std::string& id, const std::string& document_id,
                   leveldb::WriteBatch* batch) {
  Changes moves(Changes::LOCAL);
  const std::string prefix = ChunkPrefix(temp_id);
  db::SnapshotScan scan(db);
  for (scan.Seek(prefix); scan.Valid(); scan.Next()) {
    CellChunk chunk;
    chunk.ParsePartialFromArray(scan.value().data(), static_cast<int>(scan.value().size()));
    chunk.set_thread_id(id);
    if (!document_id.empty()) chunk.set_document_id(document_id);
    std::string row_id = scan.key().ToString().substr(prefix.size());
    batch->Delete(scan.key());
    batch->Delete(DirtyChunkKey(temp_id, row_id));
    WriteCellChunk(id, row_id, chunk, batch, &moves);
  }
  if (scan.status().ok()) return true;
  LOG(ERROR) << "The scan of the row chunks of " << temp_id << " broke off: " << scan.status().ToString();
  return false;
}

const FieldDescriptor* Int64Field(const PbMessage& message, const char* name) {
  const FieldDescriptor* field = message.GetDescriptor()->FindFieldByName(name);
  if (!field || field->is_repeated() || field->cpp_type() != FieldDescriptor::CPPTYPE_INT64) return nullptr;
  return field;
}

// The answer as the store keeps it: marked as written by the reply.
std::unique_ptr<PbMessage> StampedCopy(const PbMessage& response) {
  std::unique_ptr<PbMessage> copy(response.New());
  copy->CopyFrom(response);
  const FieldDescriptor* source = copy->GetDescriptor()->FindFieldByNumber(header::kSource);
  if (source && !source->is_repeated() && source->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
    copy->GetReflection()->SetEnumValue(copy.get(), source, Source::SAVE_PAYLOADS);
  }
  return copy;
}

void ClearList(PbMessage* message, int number) {
  const FieldDescriptor* field = message->GetDescriptor()->FindFieldByNumber(number);
  if (field) message->GetReflection()->ClearField(message, field);
}

// The objects and cells of an upload by id.
using SentObjects = std::map<std::string, const PbMessage*>;

const PbMessage* SentCopy(const SentObjects& sent, const std::string& id, const std::string& temp_id) {
  auto found = sent.find(id);
  if (found == sent.end() && !temp_id.empty()) found = sent.find(temp_id);
  return found == sent.end() ? nullptr : found->second;
}

// An answer confirms only what its upload carried. A pending field of the
// local copy that the upload did not carry with the value it has now was
// edited after that claim and waits for a later upload's answer: it moves to
// the dirty list, where the merge keeps its local value and the next upload
// sends it again. Replies that come late, after a later claim, then cannot
// take such an edit away. The engine's own fields are never sent and are
// left as they are.
void MoveLaterEditsToDirty(PbMessage* local, const PbMessage* sent) {
  const google::protobuf::Descriptor* descriptor = local->GetDescriptor();
  const FieldDescriptor* dirty_field = descriptor->FindFieldByNumber(header::kDirty);
  const FieldDescriptor* pending_field = descriptor->FindFieldByNumber(header::kPending);
  if (!dirty_field || !pending_field) return;
  const google::protobuf::Reflection* reflection = local->GetReflection();
  const int pending_count = reflection->FieldSize(*local, pending_field);
  if (pending_count == 0) return;
  if (sent && sent->GetDescriptor() != descriptor) sent = nullptr;
  std::set<int> carried;
  if (sent) {
    for (const FieldDescriptor* list : {dirty_field, pending_field}) {
      for (int i = 0; i < sent->GetReflection()->FieldSize(*sent, list); ++i) {
        carried.insert(sent->GetReflection()->GetRepeatedInt32(*sent, list, i));
      }
    }
  }
  std::vector<int> still_pending;
  std::vector<int> later;
  google::protobuf::util::MessageDifferencer differencer;
  for (int i = 0; i < pending_count; ++i) {
    const int number = reflection->GetRepeatedInt32(*local, pending_field, i);
    bool confirmable = number >= header::kFirstLocalField;
    if (!confirmable && sent && carried.count(number)) {
      confirmable = true;
      for (int covered : FieldsOfDirtyMark(descriptor, number)) {
        const FieldDescriptor* compared = descriptor->FindFieldByNumber(covered);
        if (compared && !differencer.CompareWithFields(*local, *sent, {compared}, {compared})) confirmable = false;
      }
    }
    (confirmable ? still_pending : later).push_back(number);
  }
  if (later.empty()) return;
  std::set<int> dirty;
  for (int i = 0; i < reflection->FieldSize(*local, dirty_field); ++i) {
    dirty.insert(reflection->GetRepeatedInt32(*local, dirty_field, i));
  }
  reflection->ClearField(local, pending_field);
  for (int number : still_pending) reflection->AddInt32(local, pending_field, number);
  for (int number : later) {
    if (dirty.insert(number).second) reflection->AddInt32(local, dirty_field, number);
  }
}

// Into `rows`: each cell under the row its first parent names; a cell without
// parents is logged with `what` and left out.
void CellsByRow(const google::protobuf::RepeatedPtrField<Section>& cells, const char* what,
                const std::set<std::string>* skipped_ids, std::map<std::string, std::vector<const Section*>>* rows) {
  for (const Section& cell : cells) {
    if (skipped_ids && skipped_ids->count(cell.id())) continue;
    if (cell.parents().ids().empty()) {
      LOG(ERROR) << what << cell.id();
      continue;
    }
    (*rows)[cell.parents().ids(0)].push_back(&cell);
  }
}

}  // namespace

bool Storage::SavePayloads(const Payload& sent, const Payload& response, Changes* changes,
                           std::set<std::string>* not_taken) {
  WritePass pass(this);
  // The ids that go out again, with the temporary id an object or cell was
  // sent under.
  const auto sent_again = [not_taken](const std::string& id, const std::string& temp_id) {
    if (!not_taken) return;
    not_taken->insert(id);
    if (!temp_id.empty()) not_taken->insert(temp_id);
  };
  last_save_payloads_usec_ = timestamp();

  SentObjects sent_objects;
  ForEachPayloadObject(sent, [&](const std::string& id, const Type&, const PbMessage& object) {
    sent_objects.emplace(id, &object);
    return true;
  });
  SentObjects sent_cells;
  for (const Payload_DocumentCellSections& entry : sent.document_cell_sections()) {
    for (const Section& cell : entry.cell_sections()) sent_cells.emplace(cell.id(), &cell);
  }

  std::set<proto::id::Type> types_seen;
  std::set<std::string> answered_ids;

  // Answered objects.
  const bool answered =
      ForEachPayloadObject(response, [&](const std::string& id, const Type& type, const PbMessage& answer) {
        mutex_.AssertHeld();  // the pass above
        if (ID::Type(id) != type.type()) {
          LOG(ERROR) << "Not applying the answer for '" << id << "' from the reply's list of type "
                     << static_cast<int>(type.type());
          return true;
        }
        types_seen.insert(ID::Type(id));
        const std::string temp_id = type.temp_id(answer);
        answered_ids.insert(id);
        if (!temp_id.empty()) answered_ids.insert(temp_id);

        std::unique_ptr<PbMessage> by_id(answer.New());
        bool unparsed = false;
        const bool found_by_id = Read(id, by_id.get(), false, &unparsed);
        std::unique_ptr<PbMessage> by_temp_id(answer.New());
        const bool found_by_temp_id = ID::IsValidTempId(temp_id) && Read(temp_id, by_temp_id.get(), false);
        const PbMessage* stored = found_by_temp_id ? by_temp_id.get() : found_by_id ? by_id.get() : nullptr;

        // The merge works on a copy: the index upkeep below needs the stored
        // copies as they are.
        std::unique_ptr<PbMessage> local(answer.New());
        if (stored) {
          local->CopyFrom(*stored);
          MoveLaterEditsToDirty(local.get(), SentCopy(sent_objects, id, temp_id));
        }
        bool older = false;
        std::unique_ptr<PbMessage> merged =
            MergeSavePayloadsObjects(id, type, answer, local.get(), found_by_temp_id, stored != nullptr, &older);
        if (older) sent_again(id, temp_id);
        // Nothing is overwritten when the local copy stays: its index entries and
        // parcel references are left as they are.
        if (!merged) return true;

        leveldb::WriteBatch batch;
        if (found_by_id) OverwriteExisting(type, answer, *by_id, &batch, changes);
        if (found_by_temp_id) {
          if (changes) changes->AddTempId(temp_id, id);
          OverwriteExisting(type, answer, *by_temp_id, &batch, changes);
          type.ReplaceTempId(&batch, this, *by_temp_id, temp_id, id, changes);
          if (checksum_ && type.root_id(answer) == id) checksum_->MarkRootIdSafeToOpen(id, &batch);
          if (type.type() == proto::id::THREAD) {
            const auto* thread = dynamic_cast<const Thread*>(&answer);
            if (!MoveRowChunks(db_, temp_id, id, thread ? thread->document_id() : std::string(), &batch)) return false;
          }
        }
        // Bytes that do not parse leave the entries under the id unknown; a
        // temporary id's replacement is left to the full upkeep.
        const Source_Type source = Source::SAVE_PAYLOADS;
        if (found_by_temp_id || unparsed) {
          WriteObject(type, *merged, &batch, changes, source);
        } else {
          WriteObjectAfterRead(type, *merged, found_by_id ? by_id.get() : nullptr, &batch, changes, source);
        }
        DeleteDereferencedParcels(&batch);
        return pass.CommitStep(&batch, changes);
      });
  if (!answered) return false;

  // Answered cells, merged into their rows, also where a row is still stored
  // under the temporary ids of its thread, row or columns.
  std::set<std::string> answered_cell_ids;
  // Cells of rows given up: their claim is cleared, not sent again.
  std::set<std::string> given_up_cell_ids;
  bool cells_merged = true;
  for (const Payload_DocumentCellSections& entry : response.document_cell_sections()) {
    std::map<std::string, std::vector<const Section*>> rows;
    std::set<std::string> lookups;
    for (const Section& cell : entry.cell_sections()) {
      const auto& ids = cell.parents().ids();
      if (ids.empty()) {
        LOG(ERROR) << "No row_id for " << cell.id();
        continue;
      }
      rows[ids.Get(0)].push_back(&cell);
      answered_cell_ids.insert(cell.id());
      if (!cell.temp_id().empty()) {
        if (changes) changes->AddTempId(cell.temp_id(), cell.id());
        answered_cell_ids.insert(cell.temp_id());
      }
      if (ids.size() >= 2) {
        lookups.insert(ids.Get(0));
        lookups.insert(ids.Get(1));
      } else {
        LOG(ERROR) << "Not enough parents for " << cell.id();
      }
    }
    std::map<std::string, std::string> former_temp_ids;  // server id to temporary id
    Thread thread;
    if (!entry.thread_id().empty() && Read(entry.thread_id(), &thread, false) && !thread.temp_id().empty()) {
      former_temp_ids[entry.thread_id()] = thread.temp_id();
    }
    for (const std::string& id : lookups) {
      Section section;
      if (Read(id, &section, false) && !section.temp_id().empty()) former_temp_ids[id] = section.temp_id();
    }
    // A row whose commit failed fails the reply, and the other rows go on. A
    // row that cannot be merged would be refused whenever the answer came
    // again: it is dropped, and the cells sent for it count as not answered,
    // so that they go out again, in case a later answer can be merged. A
    // server that answers the row so every time would have them sent for
    // ever: after a few such answers in a row the row is given up, and its
    // cells are sent no more.
    for (const auto& [row_id, cells] : rows) {
      bool unmergeable = false;
      if (!MergeCellRow(&pass, entry.thread_id(), entry.document_id(), entry.spreadsheet_id(), row_id, cells,
                        former_temp_ids, sent_cells, changes, not_taken, &unmergeable)) {
        cells_merged = false;
      }
      const std::string row_key = entry.thread_id() + "/" + row_id;
      if (!unmergeable) {
        unmerged_cell_rows_.erase(row_key);
        continue;
      }
      // Only rows that keep failing are counted; a store that meets many
      // forgets them all rather than grow.
      if (unmerged_cell_rows_.size() >= 10000) unmerged_cell_rows_.clear();
      const int failures = ++unmerged_cell_rows_[row_key];
      const bool give_up = failures >= kMaxCellRowMergeFailures;
      if (give_up) unmerged_cell_rows_.erase(row_key);
      DropServerPart("answered cell row", row_id,
                     std::to_string(cells.size()) + " cells of thread '" + entry.thread_id() + "', document '" +
                         entry.document_id() + "' cannot be merged into the row's chunk" +
                         (give_up ? "; given up after " + std::to_string(failures) + " answers, they are sent no more"
                                  : "; they go out again"));
      for (const Section* cell : cells) {
        answered_cell_ids.erase(cell->id());
        if (!cell->temp_id().empty()) answered_cell_ids.erase(cell->temp_id());
        if (give_up) {
          given_up_cell_ids.insert(cell->id());
          if (!cell->temp_id().empty()) given_up_cell_ids.insert(cell->temp_id());
        }
      }
    }
  }

  // Objects sent and not answered keep their edits and send them again.
  const bool reverted =
      ForEachPayloadObject(sent, [&](const std::string& id, const Type& type, const PbMessage& object) {
        mutex_.AssertHeld();  // the pass above
        if (answered_ids.count(id)) return true;
        std::unique_ptr<PbMessage> stored(object.New());
        if (!Read(id, stored.get(), false)) return true;
        RevertSavePayloadsObject(stored.get(), id);
        sent_again(id, std::string());
        leveldb::WriteBatch batch;
        WriteObject(type, *stored, &batch, changes, Source::SAVE_PAYLOADS);
        return pass.CommitStep(&batch, changes);
      });
  if (!reverted) return false;

  const types::CellSection cell_type;
  for (const Payload_DocumentCellSections& entry : sent.document_cell_sections()) {
    std::map<std::string, std::vector<const Section*>> rows;
    CellsByRow(entry.cell_sections(), "No parent ids for ", &answered_cell_ids, &rows);
    for (const auto& [row_id, cells] : rows) {
      leveldb::WriteBatch batch;
      bool changed = false;
      int added = 0;
      UpdateCellRow(
          entry.thread_id(), entry.document_id(), std::string(), row_id, cells, true,
          [&](const Section& sent_cell, Section* cell) {
            if (given_up_cell_ids.count(sent_cell.id()) || given_up_cell_ids.count(cell->id())) {
              // The server answered it; only what was edited since the
              // claim goes out again.
              MoveLaterEditsToDirty(cell, &sent_cell);
              ClearList(cell, header::kPending);
            } else {
              RevertSavePayloadsObject(cell, cell->id());
              sent_again(sent_cell.id(), std::string());
            }
            changed = true;
          },
          [&](const Section&, Section*) { ++added; },
          [&](CellChunk* chunk) {
            if (!changed) return;
            // A cell that is no longer stored is not brought back empty.
            for (; added > 0; --added) chunk->mutable_rows(0)->mutable_cells()->RemoveLast();
            WriteCellChunk(chunk->thread_id(), chunk->rows(0).row_id(), *chunk, &batch, changes);
          });
      if (!pass.CommitStep(&batch, changes)) return false;
    }
  }

  RefreshLocalIndexes(types_seen, changes);
  return cells_merged;
}

std::unique_ptr<PbMessage> Storage::MergeSavePayloadsObjects(const std::string& id, const Type& type,
                                                             const PbMessage& response, PbMessage* local,
                                                             bool found_by_temp_id, bool local_found,
                                                             bool* sent_again) {
  if (sent_again) *sent_again = false;
  // A copy found under its temporary id has never had a server version to
  // compare with.
  if (local_found && !found_by_temp_id) {
    const int64_t local_sequence = type.sequence(*local);
    const int64_t response_sequence = type.sequence(response);
    const bool same_version = local_sequence == response_sequence && type.modality(*local) == type.modality(response);
    const int64_t local_overlay = type.overlay_sequence(*local);
    const int64_t response_overlay = type.overlay_sequence(response);
    if (local_sequence > response_sequence || (same_version && local_overlay >= response_overlay)) {
      if (!type.is_pending(*local)) return nullptr;
      if (local_sequence > response_sequence) {
        NetworkDelegate* delegate = network_delegate_;
        if (delegate) {
          delegate->RecordMetric("save_payloads_older_sequence_number_error",
                                 {{"object_id", id},
                                  {"local_seq", std::to_string(local_sequence)},
                                  {"response_seq", std::to_string(response_sequence)}});
        }
        LOG(ERROR) << "Save payloads response contained an older "
                   << "sequence number than our local object (back-in-time "
                   << "error) for id " << id << ". This should never occur "
                   << "except in forced-failover scenarios. Local seq: " << local_sequence
                   << ", response seq: " << response_sequence;
      }
      // An answer older than our copy cannot say whether the server has what
      // we sent: our copy stays, and what was pending goes out again.
      if (local_sequence > response_sequence || local_overlay > response_overlay) {
        std::unique_ptr<PbMessage> kept(local->New());
        kept->CopyFrom(*local);
        MovePendingToDirty(kept.get());
        if (sent_again) *sent_again = true;
        return kept;
      }
    }
  }

  std::unique_ptr<PbMessage> merged = StampedCopy(response);
  if (!local_found) return merged;
  const bool dirty = type.is_dirty(*local);
  if (dirty || type.is_pending(*local)) {
    const FieldDescriptor* from = Int64Field(*local, kLocalSequenceField);
    const FieldDescriptor* to = Int64Field(*merged, kLocalSequenceField);
    if (from && to && local->GetReflection()->HasField(*local, from)) {
      merged->GetReflection()->SetInt64(merged.get(), to, local->GetReflection()->GetInt64(*local, from));
    }
  }
  if (!dirty) return merged;

  // Field by field: what was edited since the claim keeps its local value,
  // everything else is the server's.
  const FieldDescriptor* dirty_field = local->GetDescriptor()->FindFieldByNumber(header::kDirty);
  const google::protobuf::Reflection* local_reflection = local->GetReflection();
  std::set<int> kept;
  for (int i = 0; i < local_reflection->FieldSize(*local, dirty_field); ++i) {
    const int number = local_reflection->GetRepeatedInt32(*local, dirty_field, i);
    const FieldDescriptor* field = merged->GetDescriptor()->FindFieldByNumber(number);
    if (!field) {
      // The number stays in the dirty list; there is no value to keep.
      LOG(ERROR) << "Dirty field " << number << " of " << id << " names no field of "
                 << merged->GetDescriptor()->full_name();
      continue;
    }
    for (int covered : FieldsOfDirtyMark(merged->GetDescriptor(), number)) {
      const FieldDescriptor* edited = merged->GetDescriptor()->FindFieldByNumber(covered);
      if (!edited) continue;
      merged->GetReflection()->ClearField(merged.get(), edited);
      kept.insert(covered);
    }
  }
  std::vector<const FieldDescriptor*> fields;
  local_reflection->ListFields(*local, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->number() != header::kDirty && !kept.count(field->number())) local_reflection->ClearField(local, field);
  }
  std::unique_ptr<PbMessage> result(response.New());
  result->CopyFrom(*local);
  result->MergeFrom(*merged);
  ClearList(result.get(), header::kPending);
  return result;
}

void Storage::RevertSavePayloadsObject(PbMessage* object, const std::string& id) {
  // Whatever the reply was, it does not say the server has these fields:
  // they go out again with the next upload. An object made here keeps its
  // temporary id until an answer names its server id.
  MovePendingToDirty(object);
  LOG(ERROR) << "Save payloads did not send back a response for " << id
             << ". Its pending fields are dirty again and go out with the next upload.";
}

bool Storage::MergeCellRow(WritePass* pass, const std::string& thread_id, const std::string& document_id,
                           const std::string& spreadsheet_id, const std::string& row_id,
                           const std::vector<const Section*>& sections,
                           const std::map<std::string, std::string>& former_temp_ids,
                           const std::map<std::string, const PbMessage*>& sent_cells, Changes* changes,
                           std::set<std::string>* not_taken, bool* unmergeable) {
  *unmergeable = false;
  leveldb::WriteBatch batch;
  bool changed = false;
  const types::CellSection type;
  auto merge = [&](const Section& answer, Section* cell, bool local_found) {
    // The merge works on a copy, so that a cell left as it is stays exactly
    // as stored when some other cell of the row has the chunk written.
    Section local = *cell;
    if (local_found) MoveLaterEditsToDirty(&local, SentCopy(sent_cells, answer.id(), answer.temp_id()));
    bool older = false;
    std::unique_ptr<PbMessage> merged =
        MergeSavePayloadsObjects(answer.id(), type, answer, &local, false, local_found, &older);
    if (older && not_taken) {
      not_taken->insert(answer.id());
      if (!answer.temp_id().empty()) not_taken->insert(answer.temp_id());
    }
    if (!merged) return;
    cell->CopyFrom(*merged);
    changed = true;
  };
  const bool merged = UpdateCellRow(
      thread_id, document_id, spreadsheet_id, row_id, sections, former_temp_ids, false,
      [&](const Section& answer, Section* cell) { merge(answer, cell, true); },
      [&](const Section& answer, Section* cell) { merge(answer, cell, false); },
      [&](CellChunk* chunk) {
        if (ReplaceTempIdsInChunk(thread_id, document_id, row_id, chunk, &batch)) changed = true;
        if (changed) WriteCellChunk(thread_id, row_id, *chunk, &batch, changes);
      });
  // A chunk that is not this row's (or a row that cannot be named) takes no
  // answer: the answered cells are not stored, which the caller must hear.
  if (!merged) {
    *unmergeable = true;
    return true;
  }
  if (!changed) return true;
  return pass->CommitStep(&batch, changes);
}

}  // namespace syncer
