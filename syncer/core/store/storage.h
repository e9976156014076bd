// syncer::Storage: the object store over one open database.
//
// Its records live under the key families of syncer/core/store/keys.h: objects,
// dirty markers, temporary ids, cell chunks, parcels, local document
// snapshots, fragments and fragment collections.
//
// Threads: reads by id, cell-chunk reads, the temporary-object test and the
// type scans take no lock and each reads one snapshot, so a batch written
// meanwhile is seen wholly or not at all. Every write is a syncer::WritePass
// (syncer/core/store/write_pass.h): it takes the storage lock, opens the store's one
// WriteState, fills a batch, commits it, checks the commit with
// CheckWriteStatus and closes the write state before it lets go of the lock.
// The fragment and parcel listings hold the lock for their scan; it is
// re-entrant, so a writer may call them. An EditScope holds it across a
// caller's reads and the writes it makes of them.
//
// What may run only inside a write pass REQUIRES the storage lock (mutex()),
// and the members it guards are GUARDED_BY it: Clang's thread-safety analysis
// refuses a call or an access outside a pass (a WritePass in scope is the
// lock held).
//
// The members are grouped by family below, and each family's code lives in
// storage.cc (construction, reads and the write-pass bracket) or in a
// storage_<family>.cc of its own, with its tests beside it.
#ifndef SYNCER_CORE_STORAGE_H_
#define SYNCER_CORE_STORAGE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>
#include <google/protobuf/repeated_field.h>
#include <leveldb/slice.h>
#include <leveldb/status.h>
#include <leveldb/write_batch.h>

#include "fragments.pb.h"
#include "id.pb.h"
#include "rollouts.pb.h"
#include "syncer.pb.h"
#include "syncer/core/runtime/mutex.h"
#include "syncer/core/store/db.h"

namespace syncer {

class Changes;
class Checksum;
class Index;
class LocalIndexes;
class NetworkDelegate;
class Presence;
class Type;
class WritePass;

class Storage {
 public:
  // ---- Construction and the database's services (storage.cc)

  static constexpr int64_t kDefaultSnapshotStorageCapacity = 104857600;
  // Answers in a row after which a row of answered cells that cannot be
  // merged is given up (SavePayloads).
  static constexpr int kMaxCellRowMergeFailures = 3;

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

  // The storage lock, for annotations (REQUIRES(storage->mutex())) and
  // Mutex::AssertHeld; only a WritePass takes it.
  const Mutex& mutex() const RETURN_CAPABILITY(mutex_) { return mutex_; }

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
  // The same, telling also whether the id's key holds bytes that do not
  // parse (`unparsed`): a copy whose entries cannot be known.
  bool Read(const leveldb::Slice& id, google::protobuf::Message* out, bool follow_temp_id, bool* unparsed);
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
  // skipped with an error. False, logged, when the scan broke off on a read
  // error: the callback has then seen only some of the objects. A type that
  // has no objects of its own to scan (cell sections) is logged and reads
  // nothing, which is no failure.
  bool ReadType(proto::id::Type type, const TypeCallback& callback);
  // Appends every stored object of the type to its payload list; false, as
  // ReadType, when the scan broke off, with what was read before it in the
  // payload.
  bool LoadType(proto::id::Type type, Payload* payload);
  // Every stored object, then every cell section of every chunk, whose id
  // begins with `id_prefix`; only values that parse completely are visited.
  // False, logged, when a scan broke off on a read error, after visiting what
  // it read before.
  bool ForEachObject(const ObjectCallback& callback, const std::string& id_prefix);
  // How many objects ForEachObject with an empty prefix would visit, counted
  // from the keys: an object's value is not parsed (only the cell chunks
  // are, for their cells), so a damaged value of a known type counts too.
  // False, logged, when a scan broke off on a read error, with what was
  // counted before it.
  bool CountObjects(int64_t* count);
  // The fragments under the prefix that are not deleted, by whole key; false,
  // logged, when the scan broke off on a read error.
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

    // What the pass reads once and reuses while no commit can have changed
    // it. Every batch filled in a pass is committed in it (WritePass::Commit
    // or CommitStep), which calls Committed.
    //
    // The root checksum records that Checksum::Update reads and rewrites for
    // every object it writes. A record Update puts holds three things: the
    // root's deleted flag, its guest flag, and the receipt of the record it
    // replaces or none. Within a pass a root's receipt stays the one read
    // (or goes), so two records of a root that agree in those three are the
    // same bytes: they are compared as RootRecords, and built only to be put.
    struct RootRecord {
      bool deleted = false;
      bool guest = false;
      bool receipt = false;
      bool operator==(const RootRecord&) const = default;
    };
    // A root's record as the database holds it after the pass's last commit
    // (all false: none, or one that does not parse): read once per pass,
    // then what each commit of the pass put.
    struct StoredRootRecord {
      RootRecord record;  // `receipt`: it has one, `receipt` below
      Receipt receipt;
      // It holds nothing but `record` and `receipt`, as the records Update
      // puts do: one Update would put with the same RootRecord is the same
      // bytes.
      bool plain = false;
      // A commit of the pass put it, and with it the root's fresh marker.
      bool fresh = false;
    };
    // The root's stored record, and true when it was not known yet and is
    // still to be read into.
    std::pair<StoredRootRecord*, bool> stored_root_record(const std::string& root_id) {
      auto [entry, inserted] = stored_root_records_.try_emplace(root_id);
      return {&entry->second, inserted};
    }
    // What the root's key holds once `batch`, not committed yet, is written,
    // when the batch has put the root's record or fresh marker; null when it
    // has put neither.
    RootRecord* root_record_put(const leveldb::WriteBatch* batch, const std::string& root_id) {
      auto records = root_records_put_.find(batch);
      if (records == root_records_put_.end()) return nullptr;
      auto found = records->second.find(root_id);
      return found == records->second.end() ? nullptr : &found->second;
    }
    void set_root_record_put(const leveldb::WriteBatch* batch, const std::string& root_id, const RootRecord& record) {
      root_records_put_[batch][root_id] = record;
    }
    // For a pass whose commits are the steps of one write (a server
    // payload's objects, one commit each): a root's fresh marker that one
    // commit of it stored is left out of the later ones. Only a store pass
    // deletes a fresh marker, so it is still there.
    void set_fresh_marker_once() { fresh_marker_once_ = true; }
    bool fresh_marker_once() const { return fresh_marker_once_; }
    // The thread memberships read since the pass's last commit, by id (null:
    // not stored): a thread's write reads the signed-in user's twice.
    std::map<std::string, std::unique_ptr<ThreadMember>>* memberships_read() { return &memberships_read_; }
    // The index entries OverwriteExisting takes away from a stored copy, by
    // batch, held back so that each key is written once: the WriteObject
    // that follows deletes those it does not write again, and the commit of
    // the batch deletes any still held.
    std::vector<std::string>* index_removals(const leveldb::WriteBatch* batch) { return &index_removals_[batch]; }
    // Into `batch`: the deletes of the entries held back for it.
    void FlushIndexRemovals(leveldb::WriteBatch* batch);
    // For the types' index upkeep while WriteObject runs it: true when the
    // writer has taken out the entries of the stored copy the object
    // replaces in the same batch (OverwriteExisting), or has read that no
    // copy is stored under its id. A list that only the object's own writes
    // keep then holds no entry of it that is not deleted already, so a list
    // the new copy is not in needs no delete of its own. A list whose
    // entries a temporary id's replacement moves (the messages of a thread)
    // is settled only when the replaced copy, which replaced_copy() gives
    // (null when none is stored), named the same list.
    bool stored_entries_settled() const { return stored_entries_settled_; }
    const google::protobuf::Message* replaced_copy() const { return replaced_copy_; }
    void set_stored_entries_settled(bool settled, const google::protobuf::Message* replaced) {
      stored_entries_settled_ = settled;
      replaced_copy_ = settled ? replaced : nullptr;
    }
    // After each commit of the pass: what `batch` put becomes the database's
    // when `ok`; after a failed commit nothing read before it is trusted.
    void Committed(const leveldb::WriteBatch* batch, bool ok);

   private:
    Storage* const storage_;
    std::set<std::pair<Parcel_Type, std::string>> dereferenced_parcels_;
    bool fetch_parcels_ = false;
    bool process_pending_parcels_ = false;
    std::unordered_map<std::string, StoredRootRecord> stored_root_records_;
    std::map<const leveldb::WriteBatch*, std::unordered_map<std::string, RootRecord>> root_records_put_;
    std::map<std::string, std::unique_ptr<ThreadMember>> memberships_read_;
    std::map<const leveldb::WriteBatch*, std::vector<std::string>> index_removals_;
    bool stored_entries_settled_ = false;
    const google::protobuf::Message* replaced_copy_ = nullptr;
    bool fresh_marker_once_ = false;
  };

  // True for an OK status. Otherwise logs "DB write error: " and the status,
  // records the metric "leveldb_write_error" through `delegate` and flags
  // `changes`, each when given, and returns false.
  static bool CheckWriteStatus(const leveldb::Status& status, Changes* changes, NetworkDelegate* delegate);
  bool CheckWriteStatus(const leveldb::Status& status, Changes* changes);

  // Makes every write the store committed before the call durable
  // (db::DB::Sync), for an operation that may answer only once what it wrote
  // is on disk: a handler call that recorded a local edit. Calls made at the
  // same time share one sync, so it is called outside the storage lock, which
  // it does not take. A failed sync is reported as a failed commit is, and
  // gives false; what was committed stays readable, but may not survive a
  // power cut.
  bool MakeDurable(Changes* changes);

  // The write pass in progress, or null. Read by the upkeep of a pass; it
  // takes the lock (again, inside the pass), so that anyone may ask.
  WriteState* write_state() const {
    Lock lock(&mutex_);
    return write_state_;
  }

  // ---- Parcel references and listings (storage_parcels.cc)

  // Inside a write pass: the object refers to the parcel version. Requests
  // its download when the stored parcel is older or missing.
  void ReferenceParcel(leveldb::WriteBatch* batch, Parcel_Type type, const std::string& key, const std::string& version)
      REQUIRES(mutex_);
  // One locked pass of ReferenceParcel calls; false when its commit failed.
  bool ReferenceParcels(const std::set<std::pair<Parcel_Type, std::string>>& parcels, const std::string& version);
  // Inside a write pass, before it ends: deletes the data parcels and download
  // requests of every parcel the pass dereferenced.
  void DeleteDereferencedParcels(leveldb::WriteBatch* batch) REQUIRES(mutex_);
  // Deletes the download requests of the parcel whose version does not order
  // after `up_to_version`; every request when it is empty.
  void DeleteParcelDownloads(leveldb::WriteBatch* batch, Parcel_Type type, const std::string& key,
                             const std::string& up_to_version) REQUIRES(mutex_);
  // Replaces `out` with every download request; true when there was one.
  bool ReadDownloadParcels(google::protobuf::RepeatedPtrField<Parcel>* out);
  // The same with the first `max` of them in key order: the scan ends there,
  // so that a reader that takes a few at a time costs as much however many
  // wait (a first sync leaves one for every document).
  bool ReadDownloadParcels(google::protobuf::RepeatedPtrField<Parcel>* out, size_t max);
  // Whether the download request for the parcel's type, key and version is
  // still stored; true also when it cannot be read, since it may be.
  bool HasDownloadParcel(const Parcel& parcel);
  // These append; true when they found any.
  bool ReadPendingParcels(std::vector<Parcel>* out);
  bool ReadElementResourceManifestParcels(std::vector<Parcel>* out);
  // At most `max` of them.
  bool ReadParcelsWithPrefix(const std::string& prefix, std::vector<Parcel>* out,
                             size_t max = std::numeric_limits<size_t>::max());
  // One locked pass of the document type's parcel upkeep over every stored
  // document; false when its commit failed or the scan of the documents broke
  // off.
  bool EnableThumbnailParcels(Changes* changes);

  // ---- Parcels announced, fetched and migrated (storage_parcels.cc)
  //
  // Versions compare in the order of the parcel's type; a parcel of a type
  // without one (1, 3, above 5) is refused by each of these.

  // Inside a write pass: queues an announced parcel as pending in `batch`
  // when it is newer than both the stored parcel and the one already pending
  // for its type and key; true when it did.
  bool SavePendingParcel(const Parcel& parcel, leveldb::WriteBatch* batch) REQUIRES(mutex_);
  // One locked pass: a fetched parcel takes the place of the pending entry
  // that has exactly its version, and is stored unless the stored one is
  // newer. It reaches `changes` only once the pass is committed. False when
  // nothing of that version was pending or the commit failed.
  bool SaveParcel(const Parcel& parcel, Changes* changes);
  // Rewrites a resource manifest stored under `key` from the PbLite text
  // older stores hold into the binary form, in `batch` and in `*parcel`. One
  // that is no readable PbLite text is left as it is.
  void MigrateResourceParcel(Parcel* parcel, const std::string& key, leveldb::WriteBatch* batch) REQUIRES(mutex_);
  // One locked pass of MigrateResourceParcel over every pending and every
  // stored resource manifest; false when its commit failed or a scan of them
  // broke off on a read error.
  bool MigrateResourceParcels();

  // ---- Locked batch write of local edits (storage_save.cc)
  //
  // The one road of local edits into the store. The objects (and the
  // editor's cell chunks) go into one batch under the storage lock, each
  // replacing its stored copy under the same id, and the parcels they no
  // longer reference are released in the same batch. Only once the commit
  // has succeeded are the in-memory lists and the autocomplete index brought
  // up to date, so that a failed write leaves them as they were, and the
  // upload of dirty objects scheduled: at once after a structural edit; after
  // an edit of sections' content only, ten seconds after the last
  // save-payloads reply, or three when someone else works in the thread.

  // SaveObjects of the list holding `object`.
  bool SaveObject(const google::protobuf::Message* object, Changes* changes);
  // False, with a log line and nothing written, when an object is null or
  // has an id that names no stored object of its message's class (a cell
  // section, a navigation id, an id of no type); false also when the commit
  // failed, which is reported in `changes`.
  bool SaveObjects(const std::vector<const google::protobuf::Message*>& objects, Changes* changes);
  // The same into `batch`, which may hold records of the caller's own and is
  // committed with them; for a caller that holds the storage lock.
  bool SaveObjectsToBatch(const std::vector<const google::protobuf::Message*>& objects, leveldb::WriteBatch* batch,
                          Changes* changes);
  // The pass itself: the objects in list order, then the chunks, each one row
  // of one table, under the chunk key of its thread and its first row. A
  // null batch gives the pass one of its own. A chunk without a row refuses
  // the pass as a bad object does.
  bool DoSaveObjects(const std::vector<const google::protobuf::Message*>& objects,
                     const std::vector<const CellChunk*>& chunks, leveldb::WriteBatch* batch, Changes* changes);
  // When the last save-payloads reply was applied, in microseconds: the upload
  // of a content edit waits for ten seconds after it.
  void set_last_save_payloads_usec(int64_t usec);

  // An edit of what was read: a caller that reads objects, changes its copies
  // and saves them would otherwise lose any write that lands between its read
  // and its save (another handler's edit of the same object, a server update,
  // a claim that moves the dirty list to pending). An EditScope holds the
  // storage lock from before the reads until after the saves, so every other
  // writer waits for it. Inside it the thread reads and calls SaveObjects
  // (each save its own pass, any number of them) as it would outside; it
  // must not open a WritePass itself. A scope belongs to one thread and is
  // for reads and writes of the store only: nothing inside it may wait for
  // another thread or for the server.
  class SCOPED_CAPABILITY EditScope {
   public:
    explicit EditScope(Storage* storage) ACQUIRE(storage->mutex()) : lock_(&storage->mutex_) {}
    EditScope(const EditScope&) = delete;
    EditScope& operator=(const EditScope&) = delete;
    ~EditScope() RELEASE() = default;

   private:
    Lock lock_;
  };

  // ---- Claiming dirty objects for upload (storage_claim.cc)
  //
  // A local edit leaves field numbers in an object's dirty list (or in a cell
  // section's, inside its row chunk) and a "dirty/" (or "dchunk/") marker
  // beside it. A claim sends the object with its lists as stored and moves the
  // dirty numbers to the pending list; the server's reply clears the pending
  // list, and a failed send moves it back to dirty. Claims hold the storage
  // lock for their whole run, so they never interleave with a write of local
  // edits or with the application of a reply.

  // Puts every object and every dirty cell section that waits for upload into
  // `payload` (local-only fields cleared in the copy sent, not in the store),
  // moves their dirty numbers to pending in the store, and deletes markers
  // whose object or chunk is gone. Whenever a marker was found, `*sequence`
  // gets a new client sequence, larger than any handed out before, also after
  // a restart; `*client_id` is set only when the store was written. True when
  // anything went into the payload. A failed write leaves the payload filled:
  // the caller must not send it. A read that fails (an object, a chunk or a
  // preference that is there but cannot be read now) fails the whole claim:
  // false, nothing written, every marker kept, and `*read_failed`, when
  // given, set; so does a scan of the markers that breaks off on a read
  // error, which is never "nothing more dirty". Only an object or chunk that
  // is gone, or whose bytes do not parse, loses its marker.
  bool ClaimDirtyObjects(Payload* payload, std::string* client_id, int64_t* sequence, Changes* changes,
                         bool* read_failed = nullptr);
  // After a failed send: every pending field number goes back to the dirty
  // list, so that the next claim sends it again. False when the write
  // failed, and when a marker, object or chunk could not be read: what could
  // be read is put back all the same, the rest stays pending.
  bool UnclaimDirtyObjects();

  using DirtyObjectCallback = std::function<void(const leveldb::Slice& id)>;
  using DirtyChunkCallback = std::function<void(const leveldb::Slice& thread_id, const leveldb::Slice& row_id)>;
  // The id of every dirty marker, or the thread and row of every dirty-chunk
  // marker, in key order, at `snapshot` (at a snapshot of their own when it is
  // null). They take no lock. False, logged, when the scan broke off on a
  // read error: the callback has then seen only some of the markers.
  bool ForEachDirtyObject(const db::Snapshot* snapshot, const DirtyObjectCallback& callback);
  bool ForEachDirtyChunk(const db::Snapshot* snapshot, const DirtyChunkCallback& callback);
  // Inside a write pass: puts the object under the object key of `id` and
  // nothing else: no marker, index, checksum or change record. Cell sections
  // are refused.
  void UpdateDirtyObject(const leveldb::Slice& id, const google::protobuf::Message& object, leveldb::WriteBatch* batch)
      REQUIRES(mutex_);
  // Inside a write pass, after `old_id` got its server id `new_id`: in every
  // dirty object under a temporary id of one of `child_types`, each string
  // field named in `field_names` that holds `old_id` gets `new_id`, and so
  // does each element equal to `old_id` of a string field named in
  // `path_field_names`, a list of ids joined by ",".
  void ReplaceTempIdInDirtyChildren(leveldb::WriteBatch* batch, const std::string& old_id, const std::string& new_id,
                                    const std::set<proto::id::Type>& child_types,
                                    const std::vector<const char*>& field_names,
                                    const std::vector<const char*>& path_field_names = {}) REQUIRES(mutex_);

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
                   Changes* changes, Source_Type source) REQUIRES(mutex_);
  // WriteObject for a writer that has just read the object's id itself
  // (without following temporary ids, with the Read that tells bytes that do
  // not parse from no bytes): `replaced` is the copy it found there and
  // handed to OverwriteExisting into `batch`, or null when nothing at all is
  // stored under the id; it has put nothing of the object into `batch`
  // since. No entry of an earlier copy is then left under the id, so the
  // types' upkeep deletes none of a list the object is not in (the list is
  // still reported in `changes`).
  void WriteObjectAfterRead(const Type& type, const google::protobuf::Message& object,
                            const google::protobuf::Message* replaced, leveldb::WriteBatch* batch, Changes* changes,
                            Source_Type source) REQUIRES(mutex_);
  // Before WriteObject(object), when it replaces the stored copy `existing`:
  // takes away the index entries of `existing` and dereferences the parcels
  // of `object`; when `existing` lives under another id (its temporary id),
  // deletes that id's object and dirty keys and points "tempid/" + that id at
  // the new id. Refuses what WriteObject would refuse for `object`, so that a
  // copy that cannot be stored never takes away the one it was to replace.
  void OverwriteExisting(const Type& type, const google::protobuf::Message& object,
                         const google::protobuf::Message& existing, leveldb::WriteBatch* batch, Changes* changes)
      REQUIRES(mutex_);
  // Once at the end of a write pass, with the types it wrote: each type's
  // refresh of its in-memory lists, then the autocomplete tokens of the
  // temporary ids that `changes` saw replaced are dropped.
  void RefreshLocalIndexes(const std::set<proto::id::Type>& types, Changes* changes);

  // ---- Cell-section row merges (storage_cells.cc)

  // Applies cell sections of one table row to its stored chunk, matching
  // cells by column, also across temporary ids (`former_temp_ids` maps a
  // server id to the temporary id it had). Each matched cell goes to
  // `on_found`, each cell added for an unmatched section to `on_missing`, and
  // then the chunk to `on_chunk`, which stores it (WriteCellChunk) when it
  // wants to. A section whose column cannot be told is skipped with an error.
  // False, and no action called, when the stored chunk belongs to another row
  // or the row cannot be named. All three actions must be set. Writes nothing
  // itself; runs inside the caller's write pass.
  using CellAction = std::function<void(const Section& section, Section* cell)>;
  using ChunkAction = std::function<void(CellChunk* chunk)>;
  bool UpdateCellRow(const std::string& thread_id, const std::string& document_id, const std::string& spreadsheet_id,
                     const std::string& row_id, const std::vector<const Section*>& sections,
                     const std::map<std::string, std::string>& former_temp_ids, bool follow_temp_ids,
                     CellAction on_found, CellAction on_missing, ChunkAction on_chunk) REQUIRES(mutex_);
  bool UpdateCellRow(const std::string& thread_id, const std::string& document_id, const std::string& spreadsheet_id,
                     const std::string& row_id, const std::vector<const Section*>& sections, bool follow_temp_ids,
                     CellAction on_found, CellAction on_missing, ChunkAction on_chunk) REQUIRES(mutex_);

  // ---- Server payloads (storage_payload.cc)
  //
  // What the server sends (pushed and fetched updates, checksum repairs, bulk
  // payloads, object downloads) is applied here, object by object: a stored
  // copy is replaced only by a newer version, and never while it carries
  // local edits (a dirty or pending list), which win until the save-payloads
  // reply merges them. Objects are applied root by root, each root in one
  // locked pass, so that a local edit may land between two roots but never
  // between the decision about one object and its write. Each applied object
  // and each changed table row is committed on its own: a failed commit stops
  // the call with everything before it stored.

  // The objects, then the spreadsheet cells (into their row chunks, only for
  // rows and columns stored here), then the fragment collections with their
  // pruning, then the parcels. False only when a commit failed, also that of
  // a safe-to-open marker the server asked for on a copy that is not
  // applied: the caller then keeps its place, to ask for the payload again.
  // A part that can never be stored (the cells of a row that cannot be
  // merged, a fragment collection with no id) is dropped with a warning and
  // the metric "server_payload_part_dropped", and the rest of the payload
  // still goes in: asking again would bring the same part. The caller holds
  // no storage lock.
  bool WritePayload(const Payload& payload, Changes* changes, Source_Type source);

  // ---- Save-payloads replies (storage_reply.cc)
  //
  // The server's answer to an upload of claimed objects: each answered object
  // is merged with the local copy (the fields edited since the claim keep
  // their local values) and stored as the server's, one created under a
  // temporary id moves to its server id with its children, its cell chunks
  // and its index lists, and every object and cell that was sent but not
  // answered is kept with its pending fields put back in its dirty list, so
  // that the next upload sends them again. An answer older than the local
  // copy leaves the local copy as it is. One call holds the storage lock for
  // its whole run.

  // `sent` is the payload that was uploaded, `response` the reply's. False
  // at the first commit of an object that failed (later steps are not run),
  // and false when the commit of a row of answered cells failed (the other
  // rows and the later steps are still run). A row of answered cells that
  // cannot be merged into its stored chunk is dropped with a warning and the
  // metric "server_payload_part_dropped": its sent cells count as not
  // answered, and go out again, until the row has failed to merge for
  // kMaxCellRowMergeFailures answers in a row; it is then given up: its
  // cells' claim is cleared (what was edited since stays dirty) and they are
  // not sent again. With `not_taken`, it gets the id (and the temporary id, where
  // one was sent) of every object and cell sent that the reply did not take
  // and that goes out again: one it did not answer, and one it answered with
  // a version older than the copy here.
  bool SavePayloads(const Payload& sent, const Payload& response, Changes* changes,
                    std::set<std::string>* not_taken = nullptr);
  // The object to store for one answered object, or null when the local copy
  // is to stay as it is. `local` (the stored copy, when `local_found`) may be
  // changed. A field number in its dirty list that names no field of its
  // class is passed over with an error. `*sent_again`, when given, tells
  // whether the answer was older than the local copy, which then keeps its
  // content and sends its pending fields again.
  std::unique_ptr<google::protobuf::Message> MergeSavePayloadsObjects(const std::string& id, const Type& type,
                                                                      const google::protobuf::Message& response,
                                                                      google::protobuf::Message* local,
                                                                      bool found_by_temp_id, bool local_found,
                                                                      bool* sent_again = nullptr);
  // A sent object that the reply did not answer: its pending field numbers go
  // back to its dirty list. The caller writes it.
  void RevertSavePayloadsObject(google::protobuf::Message* object, const std::string& id);
  // ---- Editor sections and position updates (storage_merge.cc)
  //
  // The editor sends the sections of a document the user just edited. Each is
  // merged into its stored copy, which takes the edit, adds the edited field
  // numbers to its dirty list (which drives the upload) and keeps the
  // server's sequence; cells are merged into their row chunks. A section the
  // store cannot hold (an id too short or of another type, a merge without an
  // edit) is left out with an error; the others are written.

  // One locked batch write of the merged sections, the cell chunks and, when
  // a personal thread's inbox position is a day old, the thread moved to now.
  // `ordered_section_ids` lists the document's stored sections in reading
  // order; with the rollout syncer_position_path_update on, the edited
  // sections and their siblings get new position paths. True when nothing
  // was to be written; otherwise the result of the batch write.
  bool UpdateFromEditor(const std::string& thread_id, const std::string& document_id,
                        const google::protobuf::RepeatedPtrField<Section>& sections, Changes* changes,
                        const std::vector<std::string>& ordered_section_ids,
                        const proto::rollouts::RolloutState& rollouts);
  // Merges `input` (changed: its lists, sequence and id may be cleared) into
  // `local`; true when `local` is to be written.
  bool MergeEditorSections(const std::string& thread_id, const std::string& document_id, Section* input, Section* local,
                           bool local_found, bool is_cell);
  // Merges the incoming cells of one row into its chunk and appends a copy of
  // the chunk to `chunks` when a cell changed. Inside the storage lock.
  void UpdateEditorCellRow(const std::string& thread_id, const std::string& document_id, const std::string& row_id,
                           const std::vector<const Section*>& cells, std::vector<std::shared_ptr<CellChunk>>* chunks)
      REQUIRES(mutex_);
  // Sets position_path on each edited section of `sections` and appends a
  // position update (id, sequence and the new path) for every other stored
  // section of a container an edit touched. `stored` keeps the stored copies
  // read alive. Inside the storage lock.
  void AddPositionUpdates(const std::vector<std::string>& ordered_section_ids,
                          std::vector<std::shared_ptr<Section>>& sections,
                          std::vector<std::shared_ptr<Section>>& stored) REQUIRES(mutex_);

  // ---- Group tombstones (storage_tombstones.cc)
  //
  // The server drops every stored object of one type under one root (or only
  // those below a sequence), or every row chunk of one thread. An object goes
  // with its index entries, parcels, checksum entry and dirty marker, and
  // leaves the in-memory lists and the autocomplete index; one the server
  // never confirmed (no checksum entry) or one with local edits stays, and so
  // do the cells with local edits. One tombstone is one locked pass; each
  // deletion is committed on its own. False only when a commit failed: the
  // deletions after it are not tried, and the caller keeps its place, to be
  // sent the tombstone again. A tombstone this build cannot apply is refused
  // with a log line, and is no failure.
  bool Tombstone(const proto::id::GroupTombstone& tombstone, Changes* changes);

  // ---- Root listings and forced resync (storage_roots.cc)

  // Appends one element (id, type, sequence) per stored object of the root:
  // the objects of the root's family whose root id is `root_id` and, for a
  // thread, every cell of its row chunks that has a server id. Takes no lock;
  // reads one snapshot.
  void LoadRoot(const std::string& root_id, Root* root);
  // Marks every stored object of the type that `filter` accepts (every one
  // when it is empty) for a forced resync and writes it again, each in a
  // commit of its own, under the storage lock. True when every commit
  // succeeded.
  bool ForceResyncForType(proto::id::Type type, std::function<bool(const google::protobuf::Message&)> filter);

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
  int64_t EvictLocalDocumentSnapshots(leveldb::WriteBatch* batch, int64_t total) REQUIRES(mutex_);

 private:
  friend class WritePass;  // takes the storage lock

  // ---- Steps of the server payload, the reply and the tombstones, each
  // inside the `pass` its caller opened.

  // Applies one incoming object, or leaves the stored copy; false only when
  // its commit failed, or the safe-to-open marker of a copy left could not be
  // stored. `batch` and `stored` are the root's scratch, which each object
  // clears: its own batch and the stored copy read into a message of the
  // incoming object's class, kept from an earlier object of that class.
  bool WritePayloadObject(WritePass* pass, const std::string& id, const Type& type,
                          const google::protobuf::Message& incoming, std::set<proto::id::Type>* types, Changes* changes,
                          Source_Type source, leveldb::WriteBatch* batch,
                          std::unique_ptr<google::protobuf::Message>* stored) REQUIRES(mutex_);
  // Merges the server's cells of one row into its chunk; false only when the
  // commit failed. A row that cannot be merged is dropped (DropServerPart).
  bool WritePayloadCellRow(WritePass* pass, const std::string& thread_id, const std::string& document_id,
                           const std::string& spreadsheet_id, const std::string& row_id,
                           const std::vector<const Section*>& cells, Changes* changes) REQUIRES(mutex_);
  // A part of a server payload or reply that can never be stored, left out
  // with a warning that names it and the metric
  // "server_payload_part_dropped" ("part": what it is, "id": its id,
  // "reason").
  void DropServerPart(const std::string& part, const std::string& id, const std::string& reason);
  bool WriteFragmentCollections(
      const google::protobuf::RepeatedPtrField<proto::fragments::FragmentCollection>& collections,
      leveldb::WriteBatch* batch) REQUIRES(mutex_);
  void PruneFragmentCollection(proto::fragments::FragmentCollection collection, leveldb::WriteBatch* batch)
      REQUIRES(mutex_);
  // Merges the answered cells of one row into its chunk (found also under the
  // temporary ids `former_temp_ids` maps server ids to) and commits the chunk
  // under the server ids in a step of its own. `sent_cells` are the cells of
  // the upload by id. False only when the commit failed. When the chunk
  // stored under the row's key is another row's, or the row cannot be named,
  // nothing is written and `*unmergeable` is set. Cells answered with a
  // version older than the copy here go into `not_taken`, when given, as
  // SavePayloads says.
  bool MergeCellRow(WritePass* pass, const std::string& thread_id, const std::string& document_id,
                    const std::string& spreadsheet_id, const std::string& row_id,
                    const std::vector<const Section*>& sections,
                    const std::map<std::string, std::string>& former_temp_ids,
                    const std::map<std::string, const google::protobuf::Message*>& sent_cells, Changes* changes,
                    std::set<std::string>* not_taken, bool* unmergeable) REQUIRES(mutex_);
  // The object-key ranges where the objects of `type` under `root_id` are
  // found: the ids beginning with the root id's first three characters (and,
  // for sections, those made here, "temp:C:" and the same characters), or the
  // whole family for the CRM record types, whose ids have forms of their
  // own. None for a type without object keys.
  static std::vector<std::string> RootCandidatePrefixes(proto::id::Type type, const std::string& root_id);
  // One candidate of the tombstone, stored under `key`: a member of the group
  // that the server confirmed (it has a checksum entry) and that carries no
  // local edit goes, in a commit of its own, with its index entries (through
  // `index`, for the signed-in `user_id`), parcels, checksum entry and dirty
  // marker, and leaves the in-memory lists; its id is appended to `removed`.
  // A member with local edits stays and is counted in `kept_edits`. `object`
  // is the parsed candidate, which this may change. `held_apart`: an object
  // of the root may be held apart, and a removed one is released. False
  // only when the commit failed.
  bool TombstoneObject(WritePass* pass, const proto::id::GroupTombstone& tombstone, const Type& type,
                       const leveldb::Slice& key, google::protobuf::Message* object, Index* index,
                       const std::string& user_id, bool held_apart, std::vector<std::string>* removed,
                       size_t* kept_edits, Changes* changes) REQUIRES(mutex_);
  bool TombstoneCellSections(WritePass* pass, const proto::id::GroupTombstone& tombstone, Changes* changes)
      REQUIRES(mutex_);

  // WriteObject, with its in-memory lists and autocomplete entries left as
  // they are unless `in_memory`. `stored_entries_settled` is the writer's
  // word for WriteState::stored_entries_settled(): it has just called
  // OverwriteExisting(object, *replaced) into `batch`, or (`replaced` null)
  // read that no copy is stored under its id and put nothing of it into
  // `batch` since.
  // `dirty_key_absent` is its word that no dirty key is stored under the id:
  // it has just read a clean copy under it, and put nothing of it into
  // `batch` since. A clean object then needs no delete of its marker.
  void WriteObject(const Type& type, const google::protobuf::Message& object, leveldb::WriteBatch* batch,
                   Changes* changes, Source_Type source, bool in_memory, bool stored_entries_settled = false,
                   const google::protobuf::Message* replaced = nullptr, bool dirty_key_absent = false) REQUIRES(mutex_);

  // A stored value that does not parse is reported and treated as absent.
  static bool ParseStored(const leveldb::Slice& key, const leveldb::Slice& value, google::protobuf::Message* out);

  db::DB* const db_;
  Checksum* const checksum_;
  LocalIndexes* const local_indexes_;
  Presence* const presence_;
  std::atomic<bool> thumbnail_parcels_enabled_{false};
  std::atomic<NetworkDelegate*> network_delegate_{nullptr};
  mutable Mutex mutex_;  // the storage lock
  WriteState* write_state_ GUARDED_BY(mutex_) = nullptr;
  int64_t last_save_payloads_usec_ GUARDED_BY(mutex_) = 0;
  // The client id and sequences of uploads: the cached id (empty until the
  // first claim that reserves), the last sequence handed out and the bound
  // reserved in the store below which sequences need no store write.
  std::string client_id_ GUARDED_BY(mutex_);
  int64_t client_sequence_ GUARDED_BY(mutex_) = 0;
  int64_t max_client_sequence_ GUARDED_BY(mutex_) = 0;
  // Answers in a row whose cells could not be merged into their row's chunk,
  // by thread id and row id; a row merged, or given up, leaves. Kept in
  // memory: a new start gives each row its few tries again.
  std::map<std::string, int> unmerged_cell_rows_ GUARDED_BY(mutex_);
  const int64_t snapshot_storage_capacity_;
};

// Into the caller's batch: the chunk under the chunk key of (thread id, row
// id), its dirty-chunk marker while any of its cells is dirty or pending (its
// deletion otherwise), and the row in `changes`.
void WriteCellChunk(const std::string& thread_id, const std::string& row_id, const CellChunk& chunk,
                    leveldb::WriteBatch* batch, Changes* changes);

// The position path of `section`: the positions of its ancestors and its
// own, outermost first, joined with "-". Ancestors are found in `sections` by
// id, from the first parent id of each; the other parent ids of a section
// (the column of a cell) add their positions without being followed. The walk
// stops at the first ancestor not in `sections`.
std::string PositionPath(const Section* section, const std::map<std::string, Section*>& sections);

}  // namespace syncer

#endif  // SYNCER_CORE_STORAGE_H_
