// syncer::Storage: the object store over one open database.
//
// Its records live under the key families of syncer/core/keys.h: objects,
// dirty markers, temporary ids, cell chunks, parcels, local document
// snapshots, fragments and fragment collections.
//
// Threads: reads by id, cell-chunk reads, the temporary-object test and the
// type scans take no lock and each reads one snapshot, so a batch written
// meanwhile is seen wholly or not at all. Every write is a syncer::WritePass
// (syncer/core/write_pass.h): it takes the storage lock, opens the store's one
// WriteState, fills a batch, commits it, checks the commit with
// CheckWriteStatus and closes the write state before it lets go of the lock.
// The fragment and parcel listings hold the lock for their scan; it is
// re-entrant, so a writer may call them.
//
// The members are grouped by family below, and each family's code lives in
// storage.cc (construction, reads and the write-pass bracket) or in a
// storage_<family>.cc of its own, with its tests beside it.
#ifndef SYNCER_CORE_STORAGE_H_
#define SYNCER_CORE_STORAGE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>
#include <google/protobuf/repeated_field.h>
#include <leveldb/slice.h>
#include <leveldb/status.h>
#include <leveldb/write_batch.h>

#include "fragments.pb.h"
#include "id.pb.h"
#include "syncer.pb.h"
#include "syncer/core/db.h"
#include "syncer/core/mutex.h"

namespace syncer {

class Changes;
class Checksum;
class LocalIndexes;
class NetworkDelegate;
class Presence;
class Type;

class Storage {
 public:
  // ---- Construction and the database's services (storage.cc)

  static constexpr int64_t kDefaultSnapshotStorageCapacity = 104857600;

  // The four services are the database's; they outlive the store.
  Storage(db::DB* db, Checksum* checksum, LocalIndexes* local_indexes, Presence* presence);
  Storage(db::DB* db, Checksum* checksum, LocalIndexes* local_indexes, Presence* presence,
          int64_t snapshot_storage_capacity);
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage();

  db::DB* db() const { return db_; }
  Checksum* checksum() const { return checksum_; }
  LocalIndexes* local_indexes() const { return local_indexes_; }
  Presence* presence() const { return presence_; }
  int64_t snapshot_storage_capacity() const { return snapshot_storage_capacity_; }

  bool thumbnail_parcels_enabled() const { return thumbnail_parcels_enabled_; }
  void set_thumbnail_parcels_enabled(bool enabled) { thumbnail_parcels_enabled_ = enabled; }

  NetworkDelegate* network_delegate() const { return network_delegate_; }
  // Null until the sync engine registers itself.
  void set_network_delegate(NetworkDelegate* delegate) { network_delegate_ = delegate; }

  // ---- Reads (storage.cc)

  // Parses the object stored under the id into `out`. With `follow_temp_id`,
  // a temporary id whose object has moved to its server id finds it there.
  // False for a missing object, a navigation or cell-section id, an id of no
  // known type and stored bytes that do not parse.
  bool Read(const leveldb::Slice& id, google::protobuf::Message* out, bool follow_temp_id);
  // The chunk of one table row; with `follow_temp_id`, temporary thread and
  // row ids are followed to their server ids.
  bool ReadChunk(google::protobuf::Message* out, bool follow_temp_id, const leveldb::Slice& thread_id,
                 const leveldb::Slice& row_id);
  // An object is stored under exactly this temporary id.
  bool HasTempObject(const leveldb::Slice& temp_id);
  // The data parcel, with its type and key filled in.
  bool ReadParcel(Parcel_Type type, Parcel* out, const leveldb::Slice& key);
  bool ReadPendingParcel(Parcel_Type type, const leveldb::Slice& key, Parcel* out);

  using TypeCallback = std::function<void(const leveldb::Slice& id, const google::protobuf::Message& object)>;
  using ObjectCallback =
      std::function<void(const Type& type, const leveldb::Slice& id, const google::protobuf::Message& object)>;

  // Calls `callback` for every stored object of the type, in key order, over
  // one snapshot, deleted ones included. The message is reused for every
  // object: a callback copies what it keeps. Values that do not parse are
  // skipped with an error.
  void ReadType(proto::id::Type type, const TypeCallback& callback);
  // Appends every stored object of the type to its payload list.
  void LoadType(proto::id::Type type, Payload* payload);
  // Every stored object, then every cell section of every chunk, whose id
  // begins with `id_prefix`; only values that parse completely are visited.
  void ForEachObject(const ObjectCallback& callback, const std::string& id_prefix);
  // The fragments under the prefix that are not deleted, by whole key.
  bool ReadFragments(const std::string& prefix, std::map<std::string, proto::fragments::Fragment>* out);
  bool ReadAllFragments(std::map<std::string, proto::fragments::Fragment>* out);
  // The stored collections, then an empty one for each default collection not
  // stored; true when any was stored.
  bool ReadFragmentCollections(std::vector<proto::fragments::CollectionData>* out);

  // ---- Write passes (storage.cc; every pass is a syncer::WritePass)

  // The state of the one write pass in progress, opened and closed by its
  // WritePass under the storage lock. It collects what the pass did to parcels and, when it is
  // closed after the commit, wakes the sync engine's parcel loops.
  class WriteState {
   public:
    // Stops the process when the store already has a write state.
    explicit WriteState(Storage* storage);
    WriteState(const WriteState&) = delete;
    WriteState& operator=(const WriteState&) = delete;
    virtual ~WriteState();

    // Parcels the objects written so far stopped referencing and nothing
    // referenced again.
    std::set<std::pair<Parcel_Type, std::string>>* dereferenced_parcels() { return &dereferenced_parcels_; }
    // The pass queued parcels to download: the parcels loop runs when it ends.
    void set_fetch_parcels() { fetch_parcels_ = true; }
    // The pass queued pending parcels: the pending-parcels loop runs when it
    // ends.
    void set_process_pending_parcels() { process_pending_parcels_ = true; }

   private:
    Storage* const storage_;
    std::set<std::pair<Parcel_Type, std::string>> dereferenced_parcels_;
    bool fetch_parcels_ = false;
    bool process_pending_parcels_ = false;
  };

  // True for an OK status. Otherwise logs "DB write error: " and the status,
  // records the metric "leveldb_write_error" through `delegate` and flags
  // `changes`, each when given, and returns false.
  static bool CheckWriteStatus(const leveldb::Status& status, Changes* changes, NetworkDelegate* delegate);
  bool CheckWriteStatus(const leveldb::Status& status, Changes* changes);

  // The write pass in progress, or null. Read by the upkeep of a pass.
  WriteState* write_state() const { return write_state_; }

  // ---- Parcel references and listings (storage_parcels.cc)

  // Inside a write pass: the object refers to the parcel version. Requests
  // its download when the stored parcel is older or missing.
  void ReferenceParcel(leveldb::WriteBatch* batch, Parcel_Type type, const std::string& key,
                       const std::string& version);
  // One locked pass of ReferenceParcel calls; false when its commit failed.
  bool ReferenceParcels(const std::set<std::pair<Parcel_Type, std::string>>& parcels, const std::string& version);
  // Inside a write pass, before it ends: deletes the data parcels and download
  // requests of every parcel the pass dereferenced.
  void DeleteDereferencedParcels(leveldb::WriteBatch* batch);
  // Deletes the download requests of the parcel whose version does not order
  // after `up_to_version`; every request when it is empty.
  void DeleteParcelDownloads(leveldb::WriteBatch* batch, Parcel_Type type, const std::string& key,
                             const std::string& up_to_version);
  // Replaces `out` with every download request; true when there was one.
  bool ReadDownloadParcels(google::protobuf::RepeatedPtrField<Parcel>* out);
  // These append; true when they found any.
  bool ReadPendingParcels(std::vector<Parcel>* out);
  bool ReadElementResourceManifestParcels(std::vector<Parcel>* out);
  bool ReadParcelsWithPrefix(const std::string& prefix, std::vector<Parcel>* out);
  // One locked pass of the document type's parcel upkeep over every stored
  // document; false when its commit failed.
  bool EnableThumbnailParcels(Changes* changes);

  // ---- Writing one object (storage_write.cc)
  //
  // Every path that stores a whole object ends here, inside a write pass (the
  // caller holds the storage lock and has the pass's write state open). None
  // of these commits: the caller owns the batch, writes it and checks the
  // status. What differs by type is reached only through `type`, the
  // behaviour object of the object's own type.

  // Puts the object under its object key, then its index entries and parcel
  // references, its dirty marker (put while the dirty or pending list is not
  // empty, deleted otherwise), its checksum records (only for a clean object
  // under a server id; `source` goes only there), its in-memory lists and
  // autocomplete entries, and last records it in `changes`. An id that lives
  // in a row chunk (a cell section), that has no object key, or that is of
  // another type than `type` is refused with a log line: nothing goes into
  // the batch or the changes, and the caller goes on with its batch.
  void WriteObject(const Type& type, const google::protobuf::Message& object, leveldb::WriteBatch* batch,
                   Changes* changes, Source_Type source);
  // Before WriteObject(object), when it replaces the stored copy `existing`:
  // takes away the index entries of `existing` and dereferences the parcels
  // of `object`; when `existing` lives under another id (its temporary id),
  // deletes that id's object and dirty keys and points "tempid/" + that id at
  // the new id. Refuses what WriteObject would refuse for `object`, so that a
  // copy that cannot be stored never takes away the one it was to replace.
  void OverwriteExisting(const Type& type, const google::protobuf::Message& object,
                         const google::protobuf::Message& existing, leveldb::WriteBatch* batch, Changes* changes);
  // Once at the end of a write pass, with the types it wrote: each type's
  // refresh of its in-memory lists, then the autocomplete tokens of the
  // temporary ids that `changes` saw replaced are dropped.
  void RefreshLocalIndexes(const std::set<proto::id::Type>& types, Changes* changes);

  // ---- Local document snapshots (storage_snapshots.cc)
  //
  // Copies of a document as the page showed it at a moment, kept within
  // snapshot_storage_capacity() bytes: every save adds its size to the stored
  // total, and when the total would pass the budget the oldest snapshots of
  // any document go first, through the metadata entries, which sort by time.
  // A save holds the storage lock from its reading of the total to its commit,
  // so the total stays the sum of the stored snapshots under concurrent saves,
  // and no two snapshots get the same time. Each save reports what it did as
  // metrics. Reads take no lock.

  // Stores the snapshot under the current time; `snapshot_ms`, the page's
  // snapshot duration as decimal text, goes only into the metrics. False when
  // it is larger than the budget or was not written.
  bool SaveLocalDocumentSnapshot(const std::string& document_id, const LocalDocumentSnapshot& snapshot,
                                 std::string snapshot_ms, Changes* changes);
  // Appends the document's snapshots, oldest first, each with its time.
  void ReadLocalDocumentSnapshots(const std::string& document_id, LocalDocumentSnapshots* out);
  // Deletes every snapshot that has a metadata entry, with the entries, and
  // brings the stored total down to what is left.
  bool PurgeLocalDocumentSnapshots();
  // Writes a metadata entry for every stored snapshot and their total, which
  // it also returns; for a save that finds no readable total.
  bool RebuildLocalDocumentSnapshotMetadata(int64_t* total, Changes* changes);
  // Inside a save's write pass: puts into the batch the deletion of the
  // oldest snapshots until `total` fits the budget, and returns what is left
  // (still above the budget when they ran out).
  int64_t EvictLocalDocumentSnapshots(leveldb::WriteBatch* batch, int64_t total);

 private:
  friend class WritePass;  // takes the storage lock

  // A stored value that does not parse is reported and treated as absent.
  static bool ParseStored(const leveldb::Slice& key, const leveldb::Slice& value, google::protobuf::Message* out);

  db::DB* const db_;
  Checksum* const checksum_;
  LocalIndexes* const local_indexes_;
  Presence* const presence_;
  std::atomic<bool> thumbnail_parcels_enabled_{false};
  std::atomic<NetworkDelegate*> network_delegate_{nullptr};
  Mutex mutex_;                        // the storage lock
  WriteState* write_state_ = nullptr;  // guarded by mutex_
  const int64_t snapshot_storage_capacity_;
};

}  // namespace syncer

#endif  // SYNCER_CORE_STORAGE_H_
