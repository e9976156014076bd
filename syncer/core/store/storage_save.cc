// The store's locked batch write: local edits, the objects of one handler
// call and the editor's cell chunks, committed in one batch and only then
// reflected in memory and scheduled for upload.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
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

// The behaviour object of `inner`, with one difference: the in-memory upkeep
// of each object written is noted instead of done, so that the pass can do it
// once its commit has succeeded. WriteObject runs every other step of the
// object's type as it would.
class DeferLocalIndexes : public Type {
 public:
  using Deferred = std::vector<std::pair<const Type*, const PbMessage*>>;

  DeferLocalIndexes(const Type& inner, Deferred* deferred) : inner_(inner), deferred_(deferred) {}

  std::string id(const PbMessage& message) const override { return inner_.id(message); }
  int64_t sequence(const PbMessage& message) const override { return inner_.sequence(message); }
  int64_t overlay_sequence(const PbMessage& message) const override { return inner_.overlay_sequence(message); }
  bool deleted(const PbMessage& message) const override { return inner_.deleted(message); }
  std::string temp_id(const PbMessage& message) const override { return inner_.temp_id(message); }
  std::string root_id(const PbMessage& message) const override { return inner_.root_id(message); }
  uint64_t part_checksum(const PbMessage& message) const override { return inner_.part_checksum(message); }
  uint64_t modality(const PbMessage& message) const override { return inner_.modality(message); }
  bool is_guest(const PbMessage& message) const override { return inner_.is_guest(message); }
  bool is_dirty(const PbMessage& message) const override { return inner_.is_dirty(message); }
  bool is_pending(const PbMessage& message) const override { return inner_.is_pending(message); }
  proto::id::Type type() const override { return inner_.type(); }
  std::unique_ptr<PbMessage> New() const override { return inner_.New(); }

  void UpdateIndexes(leveldb::WriteBatch* batch, Storage* storage, Index* index, const std::string& user_id,
                     const PbMessage& message, bool remove, Changes* changes) const override {
    inner_.UpdateIndexes(batch, storage, index, user_id, message, remove, changes);
  }
  void UpdateParcels(leveldb::WriteBatch* batch, Storage* storage, const PbMessage& message, bool remove,
                     Changes* changes) const override REQUIRES(storage->mutex()) {
    inner_.UpdateParcels(batch, storage, message, remove, changes);
  }
  void ReplaceTempId(leveldb::WriteBatch* batch, Storage* storage, const PbMessage& message, const std::string& temp_id,
                     const std::string& id, Changes* changes) const override REQUIRES(storage->mutex()) {
    inner_.ReplaceTempId(batch, storage, message, temp_id, id, changes);
  }
  void UpdateLocalIndexes(const PbMessage& message, Storage*, LocalIndexes*, Changes*) const override {
    deferred_->emplace_back(&inner_, &message);
  }
  void RefreshLocalIndexes(Storage* storage, LocalIndexes* local_indexes, Changes* changes) const override {
    inner_.RefreshLocalIndexes(storage, local_indexes, changes);
  }
  void InitializeLocalIndexes(Storage* storage, LocalIndexes* local_indexes, const Payload* payload) const override {
    inner_.InitializeLocalIndexes(storage, local_indexes, payload);
  }
  void ListNames(const PbMessage& message, Changes* changes) const override { inner_.ListNames(message, changes); }
  void UpdateChecksum(leveldb::WriteBatch* batch, const PbMessage& message, Checksum* checksum,
                      Source_Type source) const override {
    inner_.UpdateChecksum(batch, message, checksum, source);
  }
  void InvalidateChecksums(PbMessage* message) const override { inner_.InvalidateChecksums(message); }

 private:
  const Type& inner_;
  Deferred* const deferred_;
};

// Whether an object handed to the pass may be stored, with the id it names.
// Ids come from the page's handlers, so one that cannot be stored refuses
// the whole list rather than dropping an edit silently. A list holds objects
// of a few classes, so each class's id field and each type's class are
// looked up once per list.
class SavableObjects {
 public:
  // The object's id and its type, or false, with a log line, for a null
  // pointer or an id that names no stored object of the message's class.
  bool IdOf(const PbMessage* object, std::string* id, proto::id::Type* type) {
    if (!object) {
      LOG(ERROR) << "Not saving objects: the list holds a null object";
      return false;
    }
    const google::protobuf::Descriptor* descriptor = object->GetDescriptor();
    const google::protobuf::FieldDescriptor* field = IdFieldOf(descriptor);
    if (field) {
      *id = object->GetReflection()->GetStringReference(*object, field, &scratch_);
    } else {
      id->clear();
    }
    *type = ID::Type(*id);
    if (ID::IsNavigationId(*id) || *type == proto::id::CELL_SECTION || !proto::id::Type_IsValid(*type)) {
      LOG(ERROR) << "Not saving objects: '" << *id << "' names no stored object";
      return false;
    }
    if (ClassOf(*type) != descriptor) {
      LOG(ERROR) << "Not saving objects: '" << *id << "' is no id of a " << descriptor->full_name();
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

  // The message class of a type's objects; null for a type without one or
  // without an object key.
  const google::protobuf::Descriptor* ClassOf(proto::id::Type type) {
    for (const auto& [known, descriptor] : classes_) {
      if (known == type) return descriptor;
    }
    std::unique_ptr<PbMessage> empty = Type::Of(type).New();
    const google::protobuf::Descriptor* descriptor =
        empty && !ObjectKey(type, leveldb::Slice()).empty() ? empty->GetDescriptor() : nullptr;
    classes_.emplace_back(type, descriptor);
    return descriptor;
  }

  std::vector<std::pair<const google::protobuf::Descriptor*, const google::protobuf::FieldDescriptor*>> id_fields_;
  std::vector<std::pair<proto::id::Type, const google::protobuf::Descriptor*>> classes_;
  std::string scratch_;
};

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
  leveldb::WriteBatch batch;
  return DoSaveObjects(objects, {}, &batch, changes);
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
  std::vector<std::string> ids(count);
  std::vector<proto::id::Type> id_types(count);
  for (size_t i = 0; i < count; ++i) {
    if (!savable.IdOf(objects[i], &ids[i], &id_types[i])) return false;
  }
  if (!std::all_of(chunks.begin(), chunks.end(), SavableChunk)) return false;
  // The object listed last before each one under the same id (count for
  // none): what the later copy replaces, since the store does not see it yet.
  std::vector<size_t> earlier(count, count);
  if (count > 1) {
    std::vector<size_t> order(count);
    for (size_t i = 0; i < count; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      const int compared = ids[a].compare(ids[b]);
      return compared != 0 ? compared < 0 : a < b;
    });
    for (size_t k = 1; k < count; ++k) {
      if (ids[order[k]] == ids[order[k - 1]]) earlier[order[k]] = order[k - 1];
    }
  }

  // What a caller put into its batch before the pass is not known here: the
  // stored copies read settle the objects' entries only in a batch of the
  // pass's own.
  const bool own_batch = !batch || batch->ApproximateSize() == leveldb::WriteBatch().ApproximateSize();
  WritePass pass(this, batch);
  batch = pass.batch();
  const Source_Type source = changes && changes->source() == Changes::LOCAL ? Source::LOCAL : Source::UNKNOWN;
  std::set<proto::id::Type> types;
  std::set<std::string> root_ids;  // of the dirty sections and chunks
  bool any_dirty = false;
  bool content_only = true;
  DeferLocalIndexes::Deferred deferred;
  deferred.reserve(count);
  // One message per class read into, cleared for each stored copy.
  std::vector<std::pair<proto::id::Type, std::unique_ptr<PbMessage>>> stored_copies;

  for (size_t i = 0; i < count; ++i) {
    const PbMessage& object = *objects[i];
    const proto::id::Type id_type = id_types[i];
    const Type& type = Type::Of(id_type);
    const DeferLocalIndexes writer(type, &deferred);
    types.insert(id_type);

    const PbMessage* replaced = earlier[i] < count ? objects[earlier[i]] : nullptr;
    bool settled = own_batch;
    if (replaced) {
      OverwriteExisting(writer, object, *replaced, batch, changes);
    } else {
      // Not following temporary ids: a copy stored under its temporary id
      // is replaced only by the save-payloads reply that names its server id.
      PbMessage* stored = nullptr;
      for (const auto& [known, copy] : stored_copies) {
        if (known == id_type) stored = copy.get();
      }
      if (stored) {
        stored->Clear();
      } else {
        stored_copies.emplace_back(id_type, type.New());
        stored = stored_copies.back().second.get();
      }
      bool unparsed = false;
      if (Read(ids[i], stored, false, &unparsed)) {
        OverwriteExisting(writer, object, *stored, batch, changes);
        replaced = stored;
      }
      settled = settled && !unparsed;
    }
    WriteObject(writer, object, batch, changes, source, true, settled, replaced);

    // Pending alone waits for a reply, not for an upload.
    if (!type.is_dirty(object)) continue;
    any_dirty = true;
    if (!content_only) continue;
    if (id_type == proto::id::SECTION) {
      const auto& section = static_cast<const Section&>(object);
      if (!OnlyContentFields(section.dirty())) content_only = false;
      root_ids.insert(section.root_id());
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
    for (const auto& [type, object] : deferred) type->UpdateLocalIndexes(*object, this, local_indexes_, changes);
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
