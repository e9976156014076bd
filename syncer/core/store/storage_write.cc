// Writing one object: the steps every whole-object write of the store shares,
// in the order the object's upkeep relies on.
#include <algorithm>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/index.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/local_indexes.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/type.h"

namespace syncer {

namespace {

using PbMessage = google::protobuf::Message;

const std::string& NoUser() {
  static const std::string* const none = new std::string;
  return *none;
}

constexpr int kClassTableSize = 128;

// The room a thread keeps for serialising objects between writes.
constexpr size_t kKeptValueCapacity = 64 << 10;

// The message class a type's objects are stored as: its descriptor, null for
// a type without one of its own, and the C++ class of the type's own
// messages, which has that descriptor. Made once, from each type's New.
struct MessageClass {
  const google::protobuf::Descriptor* descriptor = nullptr;
  const std::type_info* cpp_class = nullptr;
};

const MessageClass& MessageClassOf(proto::id::Type type) {
  static const MessageClass* const table = [] {
    auto* made = new MessageClass[kClassTableSize + 1];
    for (int number = 0; number < kClassTableSize; ++number) {
      const std::unique_ptr<PbMessage> message = Type::Of(static_cast<proto::id::Type>(number)).New();
      if (message) made[number] = {message->GetDescriptor(), &typeid(*message)};
    }
    return made;
  }();
  const int number = type;
  return table[number >= 0 && number < kClassTableSize ? number : kClassTableSize];
}

// The object key of an object that may be stored as one of `type`, into
// `key`; false, with a log line naming `what` was refused, for any other. Ids
// come from the server, the page and the disk: one that cannot be stored
// costs that object, never the rest of the pass.
// `id_type` is ID::Type(id), read once by the caller.
bool StorableKey(const Type& type, const PbMessage& object, const std::string& id, proto::id::Type id_type,
                 const char* what, std::string* key) {
  if (id_type == proto::id::CELL_SECTION) {
    // Cells live in their row's chunk.
    LOG(WARN) << what << " cell: " << id;
    return false;
  }
  if (id_type != type.type()) {
    // Under this id a reader would parse the bytes as another class.
    LOG(ERROR) << what << " '" << id << "': its id is not of type " << static_cast<int>(type.type());
    return false;
  }
  // A message of the type's own class has its descriptor: the class, which
  // costs less to ask, answers for most.
  const MessageClass& message_class = MessageClassOf(id_type);
  if (message_class.descriptor && typeid(object) != *message_class.cpp_class &&
      object.GetDescriptor() != message_class.descriptor) {
    LOG(ERROR) << what << " '" << id << "': a " << object.GetDescriptor()->full_name() << " under an id of "
               << message_class.descriptor->full_name();
    return false;
  }
  if (SetObjectKey(id_type, id, key)) return true;
  LOG(ERROR) << what << " '" << id << "': no object key for its id";
  return false;
}

// The keys of a batch, with whether it holds any Put.
class BatchKeys : public leveldb::WriteBatch::Handler {
 public:
  void Put(const leveldb::Slice& key, const leveldb::Slice&) override {
    keys.push_back(key.ToString());
    any_put = true;
  }
  void Delete(const leveldb::Slice& key) override { keys.push_back(key.ToString()); }

  std::vector<std::string> keys;
  bool any_put = false;
};

// Strikes from `held` every key a batch puts or deletes, without copying
// the batch's keys.
class StrikeWritten : public leveldb::WriteBatch::Handler {
 public:
  explicit StrikeWritten(std::vector<std::string>* held) : held_(held) {}

  void Put(const leveldb::Slice& key, const leveldb::Slice&) override { Strike(key); }
  void Delete(const leveldb::Slice& key) override { Strike(key); }

 private:
  void Strike(const leveldb::Slice& key) {
    held_->erase(std::remove_if(held_->begin(), held_->end(),
                                [&](const std::string& held) { return leveldb::Slice(held) == key; }),
                 held_->end());
  }

  std::vector<std::string>* const held_;
};

// A batch for the index entries of one object, emptied for each: a write
// replacing a stored copy fills one for the copy's entries and one for its
// own. Nothing either fills reaches another write, so one of each per
// thread serves every store.
leveldb::WriteBatch* ScratchBatch(int which) {
  thread_local leveldb::WriteBatch batches[2];
  leveldb::WriteBatch* batch = &batches[which];
  batch->Clear();
  return batch;
}

}  // namespace

void Storage::WriteObject(const Type& type, const PbMessage& object, leveldb::WriteBatch* batch, Changes* changes,
                          Source_Type source) {
  WriteObject(type, object, batch, changes, source, true);
}

void Storage::WriteObjectAfterRead(const Type& type, const PbMessage& object, const PbMessage* replaced,
                                   leveldb::WriteBatch* batch, Changes* changes, Source_Type source) {
  WriteObject(type, object, batch, changes, source, true, true, replaced);
}

void Storage::WriteObject(const Type& type, const PbMessage& object, leveldb::WriteBatch* batch, Changes* changes,
                          Source_Type source, bool in_memory, bool stored_entries_settled, const PbMessage* replaced,
                          bool dirty_key_absent) {
  const std::string id = type.id(object);
  // The batch copies what it is given: one buffer a thread serves every
  // object, key and marker.
  thread_local std::string object_key;
  if (!StorableKey(type, object, id, ID::Type(id), "Did not save write to", &object_key)) return;
  {
    thread_local std::string value;
    object.SerializePartialToString(&value);
    batch->Put(object_key, value);
    // A large object's room is not kept for the life of the thread.
    if (value.capacity() > kKeptValueCapacity) std::string().swap(value);
  }

  const std::string& user_id = local_indexes_ ? local_indexes_->user_id() : NoUser();
  Index index(db_);
  WriteState* state = write_state();
  if (state) state->set_stored_entries_settled(stored_entries_settled, replaced);
  std::vector<std::string>* removals = state ? state->index_removals(batch) : nullptr;
  if (removals && !removals->empty()) {
    // The stored copy's entries go first, but not those this write puts or
    // deletes again: a later record of a key wins over an earlier one.
    leveldb::WriteBatch* entries = ScratchBatch(0);
    type.UpdateIndexes(entries, this, &index, user_id, object, false, changes);
    StrikeWritten strike(removals);
    entries->Iterate(&strike);
    for (const std::string& key : *removals) batch->Delete(key);
    removals->clear();
    batch->Append(*entries);
  } else {
    type.UpdateIndexes(batch, this, &index, user_id, object, false, changes);
  }
  if (state) state->set_stored_entries_settled(false, nullptr);
  type.UpdateParcels(batch, this, object, false, changes);

  // The marker follows the lists on every write, whatever it was before,
  // unless the writer knows there is none to delete.
  const bool unsaved = type.is_dirty(object) || type.is_pending(object);
  thread_local std::string dirty_key;
  dirty_key.assign(kDirtyPrefix).append(id);
  if (unsaved) {
    batch->Put(dirty_key, leveldb::Slice());
  } else if (!dirty_key_absent) {
    batch->Delete(dirty_key);
  }
  // The server only vouches for what it has seen: a copy with local edits or
  // under a temporary id has nothing to compare.
  if (!unsaved && !ID::IsTempId(id)) type.UpdateChecksum(batch, object, checksum_, source);

  if (local_indexes_ && in_memory) type.UpdateLocalIndexes(object, this, local_indexes_, changes);
  if (changes) changes->AddObject(type, object, false);
}

void Storage::OverwriteExisting(const Type& type, const PbMessage& object, const PbMessage& existing,
                                leveldb::WriteBatch* batch, Changes* changes) {
  const std::string id = type.id(object);
  const std::string old_id = type.id(existing);
  const proto::id::Type id_type = ID::Type(id);
  if (id_type == proto::id::CELL_SECTION) {
    LOG(WARN) << "Did not overwrite cell: " << old_id;
    return;
  }
  thread_local std::string object_key;
  if (!StorableKey(type, object, id, id_type, "Did not overwrite with", &object_key)) return;

  const std::string& user_id = local_indexes_ ? local_indexes_->user_id() : NoUser();
  Index index(db_);
  // Inside a pass the deletes wait for the new copy's entries (WriteObject),
  // which leave out those of the keys it writes itself; outside one, the
  // new copy's entries follow in the same batch, and a later put of a key
  // wins over this delete of it.
  WriteState* state = write_state();
  // Inside a pass, WriteObject strikes every held delete that its own
  // entries write again; an object listed where the stored copy was leaves
  // none standing, and its write names the same lists in the change record.
  // Outside a pass the deletes are records of the batch, so they stay.
  const bool listed_alike = state && type.ListedAlike(object, existing);
  leveldb::WriteBatch* removals = state ? ScratchBatch(1) : batch;
  if (!listed_alike) type.UpdateIndexes(removals, this, &index, user_id, existing, true, changes);
  if (state && !listed_alike) {
    BatchKeys removed;
    removals->Iterate(&removed);
    if (removed.any_put) {
      // Not only deletes: the records keep their order.
      state->FlushIndexRemovals(batch);
      batch->Append(*removals);
    } else {
      std::vector<std::string>* held = state->index_removals(batch);
      held->insert(held->end(), std::make_move_iterator(removed.keys.begin()),
                   std::make_move_iterator(removed.keys.end()));
    }
  }
  // Whatever the new copy still references is taken back out of the set by
  // its own write.
  type.UpdateParcels(batch, this, object, true, changes);
  if (old_id == id) return;

  const std::string old_key = ObjectKey(old_id);
  if (!old_key.empty()) batch->Delete(old_key);
  batch->Delete(DirtyKey(old_id));
  // Later reads of the temporary id find the object under its server id.
  if (ID::IsTempId(old_id)) batch->Put(TempIdKey(old_id), id);
}

void Storage::RefreshLocalIndexes(const std::set<proto::id::Type>& types, Changes* changes) {
  if (!local_indexes_) return;
  for (proto::id::Type type : types) Type::Of(type).RefreshLocalIndexes(this, local_indexes_, changes);
  if (changes) local_indexes_->autocomplete()->RemoveTokensForIds(changes->temp_ids());
}

}  // namespace syncer
