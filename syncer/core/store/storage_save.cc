// The store's locked batch write: local edits, the objects of one handler
// call and the editor's cell chunks, committed in one batch and only then
// reflected in memory and scheduled for upload.
#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/chunks.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/network_delegate.h"
#include "syncer/core/store/object_header.h"
#include "syncer/core/store/presence.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/type.h"
#include "syncer/core/store/write_pass.h"
#include "syncer/core/types/section.h"

namespace syncer {

namespace {

using PbMessage = google::protobuf::Message;

constexpr double kUsecPerSecond = 1000000.0;
// The most room a thread keeps for the batch of its next save.
constexpr size_t kKeptBatchBytes = 64 << 10;
// A content edit waits this long after the last save-payloads reply, so that
// a user typing in a section sends one upload, not one per keystroke.
constexpr double kContentDelaySeconds = 10;
// When someone else works in the thread, they should see the edit sooner.
constexpr double kSharedContentDelaySeconds = 3;

// The section fields whose edit is a content edit: type, content, status,
// merged state, modified and local sequence. Anything else (a new section, a
// move, another parent, an object of another type) changes structure.
bool IsContentField(int number) {
  switch (number) {
    case 9:
    case 12:
    case 15:
    case 18:
    case 19:
    case 20:
      return true;
    default:
      return false;
  }
}

bool OnlyContentFields(const google::protobuf::RepeatedField<int32_t>& dirty) {
  return std::all_of(dirty.begin(), dirty.end(), IsContentField);
}

// Whether an object handed to the pass may be stored, with the id it names.
// Ids come from the page's handlers, so one that cannot be stored refuses
// the whole list rather than dropping an edit silently. A list holds objects
// of a few classes, so each class's id field and each type's class are
// looked up once per list.
class SavableObjects {
 public:
  // The object's id and its type, or false, with a log line, for a null
  // pointer or an id that names no stored object of the message's class.
  // The id is the object's own field where reflection hands that out, so it
  // lives as long as the object, unchanged, as the list's objects are const.
  bool IdOf(const PbMessage* object, const std::string** id, proto::id::Type* type) {
    if (!object) {
      LOG(ERROR) << "Not saving objects: the list holds a null object";
      return false;
    }
    const google::protobuf::Descriptor* descriptor = object->GetDescriptor();
    const google::protobuf::FieldDescriptor* field = IdFieldOf(descriptor);
    if (field) {
      *id = &object->GetReflection()->GetStringReference(*object, field, &scratch_);
      if (*id == &scratch_) *id = &copies_.emplace_back(scratch_);
    } else {
      *id = &copies_.emplace_back();
    }
    const std::string& named = **id;
    *type = ID::Type(named);
    if (ID::IsNavigationId(named) || *type == proto::id::CELL_SECTION || !proto::id::Type_IsValid(*type)) {
      LOG(ERROR) << "Not saving objects: '" << named << "' names no stored object";
      return false;
    }
    if (ClassOf(*type) != descriptor) {
      LOG(ERROR) << "Not saving objects: '" << named << "' is no id of a " << descriptor->full_name();
      return false;
    }
    return true;
  }

 private:
  // The singular string field that holds the class's ids; null for a class
  // without one, whose objects then read as having an empty id.
  const google::protobuf::FieldDescriptor* IdFieldOf(const google::protobuf::Descriptor* descriptor) {
    for (const auto& [known, field] : id_fields_) {
      if (known == descriptor) return field;
    }
    const google::protobuf::FieldDescriptor* field = descriptor->FindFieldByNumber(header::kId);
    if (field && (field->is_repeated() || field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_STRING)) {
      field = nullptr;
    }
    id_fields_.emplace_back(descriptor, field);
    return field;
  }

  // The message class of a type's objects; null for a type without one, of
  // another number or without an object key: what WriteObject stores under
  // the id is then what was checked here.
  const google::protobuf::Descriptor* ClassOf(proto::id::Type type) {
    for (const auto& [known, descriptor] : classes_) {
      if (known == type) return descriptor;
    }
    const Type& behaviour = Type::Of(type);
    std::unique_ptr<PbMessage> empty = behaviour.New();
    const google::protobuf::Descriptor* descriptor =
        empty && behaviour.type() == type && !ObjectKey(type, leveldb::Slice()).empty() ? empty->GetDescriptor()
                                                                                        : nullptr;
    classes_.emplace_back(type, descriptor);
    return descriptor;
  }

  std::vector<std::pair<const google::protobuf::Descriptor*, const google::protobuf::FieldDescriptor*>> id_fields_;
  std::vector<std::pair<proto::id::Type, const google::protobuf::Descriptor*>> classes_;
  std::string scratch_;
  // Ids that reflection copied out rather than handed over; a deque keeps
  // each one where it was put.
  std::deque<std::string> copies_;
};

// For each object of a list, the one listed last before it under the same id,
// or `ids.size()` for none: what the later copy replaces, since the store does
// not see the earlier one yet.
std::vector<size_t> EarlierCopies(const std::vector<const std::string*>& ids) {
  const size_t count = ids.size();
  std::vector<size_t> earlier(count, count);
  if (count < 2) return earlier;
  // Each id's latest place in the list so far.
  std::unordered_map<std::string_view, size_t> latest;
  latest.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    auto [held, added] = latest.try_emplace(*ids[i], i);
    if (added) continue;
    earlier[i] = held->second;
    held->second = i;
  }
  return earlier;
}

bool SavableChunk(const CellChunk* chunk) {
  if (!chunk || chunk->rows().empty() || chunk->thread_id().empty() || chunk->rows(0).row_id().empty()) {
    LOG(ERROR) << "Not saving objects: a cell chunk names no thread and row";
    return false;
  }
  return true;
}

}  // namespace

bool Storage::SaveObject(const PbMessage* object, Changes* changes) {
  return SaveObjects(std::vector<const PbMessage*>{object}, changes);
}

bool Storage::SaveObjects(const std::vector<const PbMessage*>& objects, Changes* changes) {
  // One batch a thread serves its saves, so that a list's records do not
  // grow a batch from empty each time. A save begun while the thread's batch
  // is in use (on another store, from inside a pass of this one) gets a
  // batch of its own.
  thread_local std::optional<leveldb::WriteBatch> kept;
  thread_local bool kept_in_use = false;
  if (kept_in_use) {
    leveldb::WriteBatch batch;
    return DoSaveObjects(objects, {}, &batch, changes);
  }
  kept_in_use = true;
  if (!kept) kept.emplace();
  kept->Clear();
  const bool ok = DoSaveObjects(objects, {}, &*kept, changes);
  // A large save's room is not kept for the life of the thread. Clearing or
  // assigning a batch keeps its buffer, so that batch is let go.
  if (kept->ApproximateSize() > kKeptBatchBytes) {
    kept.reset();
  } else {
    kept->Clear();
  }
  kept_in_use = false;
  return ok;
}

bool Storage::SaveObjectsToBatch(const std::vector<const PbMessage*>& objects, leveldb::WriteBatch* batch,
                                 Changes* changes) {
  return DoSaveObjects(objects, {}, batch, changes);
}

void Storage::set_last_save_payloads_usec(int64_t usec) {
  Lock lock(&mutex_);
  last_save_payloads_usec_ = usec;
}

bool Storage::DoSaveObjects(const std::vector<const PbMessage*>& objects, const std::vector<const CellChunk*>& chunks,
                            leveldb::WriteBatch* batch, Changes* changes) {
  SavableObjects savable;
  const size_t count = objects.size();
  std::vector<const std::string*> ids(count);
  std::vector<proto::id::Type> id_types(count);
  for (size_t i = 0; i < count; ++i) {
    if (!savable.IdOf(objects[i], &ids[i], &id_types[i])) return false;
  }
  if (!std::all_of(chunks.begin(), chunks.end(), SavableChunk)) return false;
  const std::vector<size_t> earlier = EarlierCopies(ids);

  // What a caller put into its batch before the pass is not known here: the
  // stored copies read settle the objects' entries only in a batch of the
  // pass's own.
  const bool own_batch = !batch || batch->ApproximateSize() == leveldb::WriteBatch().ApproximateSize();
  WritePass pass(this, batch);
  batch = pass.batch();
  const Source_Type source = changes && changes->source() == Changes::LOCAL ? Source::LOCAL : Source::UNKNOWN;
  std::set<proto::id::Type> types;
  std::set<std::string> root_ids;                   // of the dirty sections and chunks
  std::set<std::string>::const_iterator last_root;  // the one inserted last
  bool any_dirty = false;
  bool content_only = true;
  // One message per class read into, which each parse clears, and the key
  // and bytes of the copy read last.
  std::vector<std::pair<proto::id::Type, std::unique_ptr<PbMessage>>> stored_copies;
  std::string stored_key;
  std::string stored_bytes;
  const db::ReadOptions read_options;

  for (size_t i = 0; i < count; ++i) {
    const PbMessage& object = *objects[i];
    const proto::id::Type id_type = id_types[i];
    const Type& type = Type::Of(id_type);
    // A list holds runs of one type.
    if (i == 0 || id_type != id_types[i - 1]) types.insert(id_type);

    const PbMessage* replaced = earlier[i] < count ? objects[earlier[i]] : nullptr;
    bool settled = own_batch;
    if (replaced) {
      OverwriteExisting(type, object, *replaced, batch, changes);
    } else {
      // Not following temporary ids: a copy stored under its temporary id
      // is replaced only by the save-payloads reply that names its server id.
      PbMessage* stored = nullptr;
      for (const auto& [known, copy] : stored_copies) {
        if (known == id_type) stored = copy.get();
      }
      if (!stored) {
        stored_copies.emplace_back(id_type, type.New());
        stored = stored_copies.back().second.get();
      }
      // The id was checked above, so this is Read without following
      // temporary ids, into buffers that serve the whole list. The parse
      // clears what the message held from the copy read before.
      if (SetObjectKey(id_type, *ids[i], &stored_key) && db_->Get(read_options, stored_key, &stored_bytes).ok()) {
        if (ParseStored(stored_key, stored_bytes, stored)) {
          OverwriteExisting(type, object, *stored, batch, changes);
          replaced = stored;
        } else {
          // Bytes that do not parse: entries of a copy that cannot be known.
          settled = false;
        }
      }
    }
    // The in-memory upkeep waits for the commit (below).
    WriteObject(type, object, batch, changes, source, false, settled, replaced);

    // Pending alone waits for a reply, not for an upload.
    if (!type.is_dirty(object)) continue;
    any_dirty = true;
    if (!content_only) continue;
    if (id_type == proto::id::SECTION) {
      const auto& section = static_cast<const Section&>(object);
      if (!OnlyContentFields(section.dirty())) content_only = false;
      // A list's sections mostly share one thread.
      if (root_ids.empty() || *last_root != section.root_id()) last_root = root_ids.insert(section.root_id()).first;
    } else {
      content_only = false;
    }
  }

  const types::CellSection cell_type;
  for (const CellChunk* chunk : chunks) {
    WriteCellChunk(chunk->thread_id(), chunk->rows(0).row_id(), *chunk, batch, changes);
    const bool unsaved = AnyCellSection(
        *chunk, [&](const Section& cell) { return cell_type.is_dirty(cell) || cell_type.is_pending(cell); });
    if (!unsaved) continue;
    any_dirty = true;
    root_ids.insert(chunk->thread_id());
    if (content_only && AnyCellSection(*chunk, [](const Section& cell) { return !OnlyContentFields(cell.dirty()); })) {
      content_only = false;
    }
  }

  DeleteDereferencedParcels(batch);
  if (!pass.Commit(changes)) return false;

  if (local_indexes_) {
    for (size_t i = 0; i < count; ++i) {
      Type::Of(id_types[i]).UpdateLocalIndexes(*objects[i], this, local_indexes_, changes);
    }
  }
  RefreshLocalIndexes(types, changes);

  NetworkDelegate* delegate = network_delegate_;
  if (any_dirty && delegate) {
    double delay = 0;
    if (content_only) {
      // Unsigned, so that a clock set back reads as long ago.
      const uint64_t since = static_cast<uint64_t>(timestamp()) - static_cast<uint64_t>(last_save_payloads_usec_);
      const double elapsed = static_cast<double>(since) / kUsecPerSecond;
      if (elapsed < kContentDelaySeconds) {
        delay = kContentDelaySeconds - elapsed;
        for (const std::string& root_id : root_ids) {
          if (presence_ && presence_->IsThreadActiveElsewhere(root_id)) {
            delay = kSharedContentDelaySeconds - elapsed;
            break;
          }
        }
      }
    }
    delegate->ScheduleSavePayloads(std::max(0.0, delay));
  }
  return true;
}

}  // namespace syncer
