// syncer::Type: the behaviour object of one object type.
//
// Code that handles objects of any type (the store, the index builder, the
// change record, the checksums) works through one of these instead of the
// message classes. It answers the common object header of a message of its
// type, its type number and a new empty message, and it carries the upkeep a
// write of one of its objects causes beyond storing it: index entries, parcel
// references, moving child lists when a temporary id gets its server id, the
// in-memory lists, the list names reported for the page, checksums and the
// forced-resync mark.
//
// The base class reads the header through reflection and does no upkeep.
// syncer::types::KnownType<T> reads the header of its message class directly;
// every type with a class of its own derives from it, and
// syncer::types::UnknownType serves every other number. Behaviour objects hold
// no state (an UnknownType holds its number): any thread may use one, and Of
// gives one shared object per number, like a comparator of LevelDB's. The upkeep runs on the thread of the
// store write that calls it, under the storage lock.
#ifndef SYNCER_CORE_TYPE_H_
#define SYNCER_CORE_TYPE_H_

#include <cstdint>
#include <memory>
#include <string>

#include <google/protobuf/message.h>
#include <leveldb/slice.h>
#include <leveldb/write_batch.h>

#include "id.pb.h"
#include "syncer.pb.h"
#include "syncer/core/store/storage.h"

namespace syncer {

class Changes;
class Checksum;
class Index;
class LocalIndexes;
class Storage;

class Type {
 public:
  // The value of part_checksum and modality that marks an object for a
  // forced resync.
  static constexpr uint64_t kForcedResyncMark = 666;

  // The behaviour object of a type number: the type's own class, or an
  // UnknownType holding the number, also for a number that is no declared
  // value. Never null.
  static std::unique_ptr<Type> Get(proto::id::Type type);
  // Of the type the id decodes to; an id of no known form gives 95.
  static std::unique_ptr<Type> Get(const leveldb::Slice& id);
  // Of the type of the message's id (field 1); an id shorter than 6
  // characters gives an UnknownType holding -1.
  static std::unique_ptr<Type> Get(const google::protobuf::Message& message);
  // The shared behaviour object of a type number, for loops over many
  // objects: made once, on first use, and never freed. Numbers from -1 to 127
  // each have their own; any other number gets that of 95 (syncer::ID::kNoType),
  // which behaves as every number without a class does. Where the number
  // itself must come back from type(), use Get.
  static const Type& Of(proto::id::Type type);

  virtual ~Type();

  // Header reads. A field the message does not declare, or declares with
  // another type, reads as its default.
  virtual std::string id(const google::protobuf::Message& message) const;
  virtual int64_t sequence(const google::protobuf::Message& message) const;
  virtual int64_t overlay_sequence(const google::protobuf::Message& message) const;
  virtual bool deleted(const google::protobuf::Message& message) const;
  virtual std::string temp_id(const google::protobuf::Message& message) const;
  // Field 102 when it is not empty, else the id.
  virtual std::string root_id(const google::protobuf::Message& message) const;
  virtual uint64_t part_checksum(const google::protobuf::Message& message) const;
  virtual uint64_t modality(const google::protobuf::Message& message) const;
  virtual bool is_guest(const google::protobuf::Message& message) const;
  // The dirty (4) or pending (5) list holds at least one field number.
  virtual bool is_dirty(const google::protobuf::Message& message) const;
  virtual bool is_pending(const google::protobuf::Message& message) const;

  virtual proto::id::Type type() const = 0;
  // A new empty message of the type; null for a type without a class.
  virtual std::unique_ptr<google::protobuf::Message> New() const;

  // Puts (remove false) or deletes (remove true) the object's index entries
  // in the batch and reports the list changes.
  virtual void UpdateIndexes(leveldb::WriteBatch* batch, Storage* storage, Index* index, const std::string& user_id,
                             const google::protobuf::Message& message, bool remove, Changes* changes) const;
  // References (or, with remove, dereferences) the parcels the object needs.
  // Inside a write pass, as are the overrides.
  virtual void UpdateParcels(leveldb::WriteBatch* batch, Storage* storage, const google::protobuf::Message& message,
                             bool remove, Changes* changes) const REQUIRES(storage->mutex());
  // After `temp_id` was replaced by the server id `id`: moves the children's
  // lists and rewrites their references. `message` is the object as it was
  // stored under the temporary id. Inside a write pass, as are the overrides.
  virtual void ReplaceTempId(leveldb::WriteBatch* batch, Storage* storage, const google::protobuf::Message& message,
                             const std::string& temp_id, const std::string& id, Changes* changes) const
      REQUIRES(storage->mutex());
  // The in-memory lists and the autocomplete entries of one written object.
  virtual void UpdateLocalIndexes(const google::protobuf::Message& message, Storage* storage,
                                  LocalIndexes* local_indexes, Changes* changes) const;
  // Once per write pass that wrote the type. `changes` may be null.
  virtual void RefreshLocalIndexes(Storage* storage, LocalIndexes* local_indexes, Changes* changes) const;
  // At start-up, from the loaded objects. The base refreshes with no change
  // record.
  virtual void InitializeLocalIndexes(Storage* storage, LocalIndexes* local_indexes, const Payload* payload) const;
  // Whether UpdateIndexes writes for `written` the very keys and lists, in
  // the same order, that it takes away from `replaced`, so that a write pass
  // need not take them away first. The base says no.
  virtual bool ListedAlike(const google::protobuf::Message& written, const google::protobuf::Message& replaced) const;
  // Reports the lists the object belongs to, through Changes::AddIndexId.
  virtual void ListNames(const google::protobuf::Message& message, Changes* changes) const;
  // The object's checksum records (Checksum::Update); skipped without a
  // checksum service.
  virtual void UpdateChecksum(leveldb::WriteBatch* batch, const google::protobuf::Message& message, Checksum* checksum,
                              Source_Type source) const;
  // Sets part_checksum (103) and then modality (104) to the forced-resync
  // mark.
  virtual void InvalidateChecksums(google::protobuf::Message* message) const;
};

}  // namespace syncer

#endif  // SYNCER_CORE_TYPE_H_
