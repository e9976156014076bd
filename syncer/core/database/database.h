// syncer::Database: one signed-in account's local replica and every service
// over it, the object the sync engine, the handlers and the host reach it
// through.
//
// It owns, in the order each depends on the ones before it, the database
// wrapper, the stored index lists, the checksums, the preferences, the
// presence state, the in-memory local indexes (which own the autocomplete
// index) and the object store; they go in the reverse order. It is the one
// place that hands them the sync engine's network delegate.
//
// The replica lives in one LevelDB folder per account inside the host's data
// folder: user id + "." + ("local." for a local or development server) +
// "2.0". The user id must be of the server's form (11 letters or digits) and
// the folder must resolve to a direct child of the data folder: anything else
// is refused before a file is touched. Open builds every service or fails
// with nothing open; a failed open is never an empty database.
//
// A damaged store is found at the open, not skipped (database_rescue.cc): its
// files are looked at before LevelDB opens them (a folder that holds a
// store's files is never opened as a new one), it is opened with paranoid
// checks, and the dirty markers and what they name are read with their
// checksums verified. A CURRENT that is gone or garbage is made to name the
// whole manifest again. A store that still cannot be read whole is read file
// by file: when everything in it can be read it is repaired in place; when
// not, every edit waiting for upload that can be read is rescued into a new
// store (which the next sync fills from the server, the rescued edits
// winning over the server's copies as local edits do), the damaged folder is
// moved aside until that rebuild has finished, and what could not be read is
// counted and named. Damage a read meets after the open is noted beside the
// files, and the next open looks at the whole store. store_repair() says
// what was found and done.
//
// Beyond opening and wiping (database.cc), its operations come in families,
// each in a database_<family>.cc of its own: index rebuilds, one-time
// upgrades and forced resyncs (database_rebuild.cc), the start-up load and the
// object queries (database_load.cc), the exchange with the server
// (database_exchange.cc) and the display attributes of sections
// (database_sections.cc).
//
// Threads: the constructors, Open and the destructor run on the host's main
// thread, before and after every other use, and so does the start-up load.
// WipeDatabase is static and takes no lock. Once Open has succeeded any
// thread may call the rest: the services carry their own locks, and Empty
// reads preferences, which need none. mutex_ is innermost: no other lock is
// taken while it is held.
#ifndef SYNCER_CORE_DATABASE_H_
#define SYNCER_CORE_DATABASE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>
#include <google/protobuf/repeated_field.h>
#include <leveldb/env.h>
#include <leveldb/status.h>

#include "api.pb.h"
#include "syncer.pb.h"
#include "syncer/core/autocomplete/autocomplete.h"
#include "syncer/core/runtime/mutex.h"
#include "syncer/core/store/checksum.h"
#include "syncer/core/store/db.h"
#include "syncer/core/store/index.h"
#include "syncer/core/store/local_indexes.h"
#include "syncer/core/store/preferences.h"
#include "syncer/core/store/presence.h"
#include "syncer/core/store/storage.h"

namespace syncer {

class NetworkDelegate;
class SectionsResolveDataSource;

// What an open found of damage to the store, and what it did about it, for
// the host to tell its user. Empty when the store opened whole.
struct StoreRepair {
  enum class Outcome {
    // The store opened whole.
    kNone,
    // Damage was found and mended in place: the store opened with everything
    // it held, but what `lost` names.
    kRepaired,
    // The store could not be read whole: the edits waiting for upload that
    // could be read were kept in a new, otherwise empty store, which the next
    // sync fills from the server; the damaged files were moved to `moved_to`
    // until that has finished.
    kRebuilt,
  };
  Outcome outcome = Outcome::kNone;
  // What was found, one entry a file or kind of damage, in words.
  std::vector<std::string> damage;
  // Edits waiting for upload that were kept: objects and spreadsheet cells.
  int64_t rescued = 0;
  // What could not be read that held, or may have held, edits no server has
  // yet: each named ("the edit of folder temp:O...", "the writes in ...").
  std::vector<std::string> lost;
  std::string moved_to;

  bool empty() const { return outcome == Outcome::kNone && lost.empty() && damage.empty(); }
  // One line of words: what was found, what was kept, what was lost, and
  // where the damaged files are; `replica` names the replica.
  std::string Describe(const std::string& replica = "the local replica") const;
};

// Settings of this build. The web domain the autocomplete index is given when
// the server URL names no host of its own form.
inline constexpr char kProductionWebDomain[] = "workspace.example";
// A server URL that contains it is a development server, whose database
// folder gets the "local." prefix.
inline constexpr char kDevelopmentServerDomain[] = "dev.workspace.example";

class Database {
 public:
  // No database and no service until Open; the snapshot store keeps to the
  // default budget (Storage::kDefaultSnapshotStorageCapacity).
  Database();
  // The same, with the byte budget of the local document snapshots.
  explicit Database(int64_t snapshot_storage_capacity);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Closes the database after every service over it is gone.
  ~Database();

  // Opens, or with `create_if_missing` creates, the account's database and
  // builds every service; true when all exist. With `wipe` the account's
  // folders are destroyed first. `reserved` is ignored. `open_status` and
  // `repair_status`, each when given, receive the status of the first open
  // and of the repair. A refused user id or folder gives an invalid-argument
  // status. Opening an open database stops the process; after a failed Open
  // the object may be opened again.
  bool Open(const std::string& user_id, const std::string& directory, const std::string& server_url, bool wipe,
            bool create_if_missing, bool reserved, leveldb::Status* open_status, leveldb::Status* repair_status);
  // The options every account's store is opened with, into `options`: the
  // store benchmarks open their raw LevelDB alike.
  static void SetStoreOptions(db::Options* options, bool create_if_missing);
  // The second database kind, which this system does not have: *out becomes
  // null and the status says "RocksDB not supported".
  leveldb::Status OpenRocksDB(const std::string& path, db::DB** out);

  // Destroys the LevelDB files at `path`; false, logged, when that failed.
  static bool WipeDatabase(const std::string& path);
  // Destroys both folders of the account (the database kinds "2.0" and
  // "2.1"), attempting each; true when both went or were never there. A user
  // id or folder that Open would refuse is refused here too, untouched.
  static bool WipeDatabase(const std::string& user_id, const std::string& directory, const std::string& server_url);

  // What the last Open found of damage, and what it did; so does the
  // start-up load, which rebuilds a store whose objects it finds damaged.
  const StoreRepair& store_repair() const { return repair_; }
  // The first damage a read, scan or write of the open store met since it was
  // opened, in LevelDB's words; empty while none. It is noted beside the
  // files, so that the next Open looks at the whole store and rescues its
  // edits when it cannot be read whole.
  std::string damage_seen() const;
  // The first read or write of the open store that failed since it was
  // opened, damage or a disk that refused, in LevelDB's words; empty while
  // none.
  std::string failure_seen() const;

  // True while the database has never received server data: none of the
  // preferences "min_updated_usec", "update_checkpoint_usec" and
  // "update_inbox_first_response_complete" is set. A database that is not
  // open is not empty: what it holds is unknown.
  bool Empty();

  // The services; null until Open has succeeded.
  const std::string& user_id() const { return user_id_; }
  Presence* presence() const { return presence_.get(); }
  Preferences* preferences() const { return preferences_.get(); }
  LocalIndexes* local_indexes() const { return local_indexes_.get(); }
  Autocomplete* autocomplete() const { return local_indexes_ ? local_indexes_->autocomplete() : nullptr; }
  Storage* storage() const { return storage_.get(); }
  Checksum* checksum() const { return checksum_.get(); }
  Index* index() const { return index_.get(); }

  // ---- Index rebuilds, upgrades and forced resyncs (database_rebuild.cc)
  //
  // The stored index entries are derived from the objects, so they can be
  // written again at any time; a forced resync marks objects so that the next
  // checksum pass fetches them again. Each rebuild is one locked write pass.

  // Deletes every index entry and writes those of every stored object again,
  // in commits of a bounded size. False when one failed; a rebuild that
  // stopped after some of its commits, failed or cut short, is done again by
  // the next RunIndexUpgrades.
  bool RebuildIndexes(Changes* changes);
  // The same for the entries of one type (the lists named after its message
  // class), also when none of its objects is stored. False, with nothing
  // written, when the objects could not all be read.
  bool RebuildIndexesForType(proto::id::Type type);
  // Marks the stored objects of the type that `filter` accepts (every one when
  // it is empty) for refetching.
  bool ForceResyncForType(proto::id::Type type, std::function<bool(const google::protobuf::Message&)> filter);
  bool ForceResyncForType(proto::id::Type type);
  // The rebuild of the type's entries, once per database for each version.
  bool UpgradeIndexes(proto::id::Type type, int version);
  // The fixed sequence of one-time upgrades of the start-up load; false stops
  // it at the first step that failed, and the steps after it wait for the
  // next start.
  bool RunIndexUpgrades();
  // Turns on the thumbnail parcels of documents; the first time, the stored
  // documents get theirs.
  void EnableThumbnailParcels();
  // Compares the checksum records of the objects under the id prefix with the
  // objects.
  bool Verify(std::string root_id);

  // ---- Start-up loading and object queries (database_load.cc)
  //
  // The host loads the start-up objects right after Open (InitializeObjects)
  // and later fills the search index from the same payload
  // (InitializeIndexes); the queries run on any thread.

  // Runs the pending index upgrades, notes the install time on a store that
  // never had server data, appends every stored object of the start-up types
  // to `payload` (empty, the caller's) and lets every type fill its in-memory
  // lists from it. False, with nothing loaded, when an upgrade failed, and
  // false, logged, when the stored objects could not all be read: the engine
  // must not start with some of them missing. When that is because the store
  // is damaged, the store is rescued first (as Open rescues it; see
  // store_repair()) and the load made over what was kept.
  bool InitializeObjects(Payload* payload);
  // The same for threads and signals alone (and the memberships the threads
  // name), into a payload of its own; writes no preference.
  bool InitializeThreadsAndSignals();
  // InitializeObjects, then InitializeIndexes of the same payload, the
  // threads put into the search index while the other types load.
  bool Initialize();
  // Fills the autocomplete index from the start-up payload and the stored
  // fragments, and refreshes the service-import lists. Always true. The
  // threads are added on a thread of the call's own, which it joins, beside
  // the other objects; the index ends as if they were added first.
  bool InitializeIndexes(const Payload& payload, Changes* changes);

  // Storage::Read, after sampling the "load_object_db" metric of the id's
  // type: at most once a second per type, surely after ten minutes, with a
  // chance that grows linearly in between.
  bool LoadObject(const std::string& id, google::protobuf::Message* out, bool follow_temp_id);
  // An object of a thread, document, folder, user, message, section or
  // contact id is stored (and parses). Any other type is logged and false.
  bool HasObject(const std::string& id, bool follow_temp_id);
  // The row's chunk, temporary thread and row ids followed.
  bool LoadCellChunk(const std::string& thread_id, const std::string& row_id, google::protobuf::Message* out);
  // The cell section of a cell-section id, found in the chunk of its row.
  bool LoadCellSection(const std::string& id, google::protobuf::Message* out);
  bool LoadParcel(Parcel_Type type, const std::string& key, Parcel* out);
  // Replace `ids` (or `entries`) with those of the index: from the in-memory
  // list when it is cached there, else from the stored entries.
  void ListIndexIds(const std::string& index_name, std::vector<std::string>* ids);
  void ListIndexEntries(const std::string& index_name, std::vector<std::pair<std::string, std::string>>* entries);
  // Every stored fragment that is not deleted, by key.
  bool LoadFragments(std::map<std::string, proto::fragments::Fragment>* out);
  // The fragments stored under "fragment/" + `collection`.
  int CountFragments(const std::string& collection);
  // Appends the root with its stored objects and receipt.
  void AddDebugRoot(const std::string& root_id, proto::api::DebugRootRequest* request);
  // A request with every root that has a checksum record, serialised.
  std::string SerializeDebugRoots();

  // ---- Server exchange (database_exchange.cc)
  //
  // What the server sends is applied through the store; the checkpoints the
  // next requests carry are preferences. The request fillers return false,
  // with the error logged, when a stored checkpoint cannot be read or holds
  // no number: the request must not go out without it.

  // Applies a pushed or fetched update: the roots to skip and to sync again,
  // presence, the rollout state, the group tombstones, then the payload; only
  // once the payload is stored do its checkpoints move (the backlog time at
  // once, the update checkpoints for a response of a source that is not
  // authoritative only on a database that has had server data) and the group
  // markers get stored. False when the
  // payload, a checkpoint or a marker could not be stored, or when whether
  // the database has had server data could not be read (its checkpoints then
  // stay).
  //
  // The bulk payloads a response announces are recorded first, before any of
  // it is applied: its checkpoints move past the objects those payloads
  // hold, and a process that ends before it has fetched them must fetch them
  // when it starts again. A response whose announcements cannot be recorded
  // is not applied (false).
  bool ApplySyncerResponse(const proto::api::SyncerResponse& response, Changes* changes, Source_Type source);
  // ApplySyncerResponse in its two halves, for a caller that writes the next
  // response while the disk makes this one's data durable (the bulk download
  // loop, where the sync would otherwise stand between every two payloads):
  //   WriteSyncerResponse writes what ApplySyncerResponse writes before its
  //   sync (everything but the checkpoints and the group markers), and puts
  //   into `covering` what the second half stores: the response's
  //   checkpoints and group markers, without its objects;
  //   the caller makes the data durable: Storage::MakeDurable, called after
  //   WriteSyncerResponse returned, on any thread;
  //   FinishSyncerResponse, called only once that sync succeeded, stores the
  //   checkpoints and markers of `covering`.
  // The second half must come after the sync, and is left out when the write
  // or the sync failed: nothing may tell the server what not to send again
  // before the data it covers is on the disk. Both return what
  // ApplySyncerResponse would. With `settle_held_apart` false, the caller has
  // written other responses since the sync began, and the objects held apart
  // are left for the next response finished or applied with it set, which
  // sees whatever released them on the disk: a marker released by data that
  // a power cut could still take would leave the root vouched for without it.
  bool WriteSyncerResponse(const proto::api::SyncerResponse& response, Changes* changes, Source_Type source,
                           proto::api::SyncerResponse* covering);
  bool FinishSyncerResponse(const proto::api::SyncerResponse& covering, Changes* changes, Source_Type source,
                            bool settle_held_apart);
  // The URLs of the bulk payloads recorded and not yet forgotten, in the
  // order they were announced; false, logged, when they cannot be read.
  bool ReadPendingBulkPayloads(std::vector<std::string>* urls);
  // The payload at `url` has been applied, or given up (not `applied`): it
  // is no longer pending. A payload given up leaves the replica without
  // objects that its checkpoints have moved past, and that later pages
  // vouch for: the next partial and update requests then ask for everything
  // again (no checkpoint), until a full fetch's answer comes, that is a
  // response that announces bulk payloads or one of the source
  // ZERO_PARTIAL. False, logged, when that could not be stored.
  bool ForgetBulkPayload(const std::string& url, bool applied);
  // The rollout state of the reply, then the reply merged into the objects
  // `request` uploaded. `not_taken`, when given, gets the ids of what the
  // reply did not take and goes out again (Storage::SavePayloads).
  bool ApplySavePayloadsResponse(const proto::api::SavePayloadsRequest& request,
                                 const proto::api::SyncerResponse& response, Changes* changes,
                                 std::set<std::string>* not_taken = nullptr);
  // Claims the dirty objects into the request with the client id and
  // sequence, and adds the secret path of every thread they touch. False,
  // leaving the client fields unset, when nothing was to be sent, and when
  // the store could not be read, which also sets `*read_failed` when given:
  // nothing was claimed then, and every edit stays dirty. `unsaved` is not
  // used.
  bool GetSavePayloadsRequest(proto::api::SavePayloadsRequest* request, Changes* changes, UnsavedChanges* unsaved);
  bool GetSavePayloadsRequest(proto::api::SavePayloadsRequest* request, Changes* changes, bool* read_failed = nullptr);
  // Without their checkpoint while a given-up bulk payload is missing (see
  // ForgetBulkPayload).
  bool FillPartialRequest(proto::api::PartialRequest* request);
  bool FillUpdateRequest(proto::api::UpdateRequest* request);
  bool FillBacklogRequest(proto::api::BacklogRequest* request);
  bool FillRestoreVersionRequest(proto::api::RestoreVersionRequest* request, const std::string& message_id);
  // The parcels to download, with the secret path of the guest thread of
  // each thumbnail's document; false when there is none to download.
  bool FillGetParcelsRequest(proto::api::GetParcelsRequest* request);
  // The same with the first `max_parcels` of them, in key order, so that a
  // request stays bounded however many the store holds.
  bool FillGetParcelsRequest(proto::api::GetParcelsRequest* request, size_t max_parcels);
  // The roots the last response asked to sync, with their receipts; a root
  // that a load-object state continues also gets the state's element data and
  // its next user-action sequence.
  void FillChecksumRequest(proto::api::ChecksumRequest* request, const proto::api::SyncerResponse& last_response,
                           const google::protobuf::RepeatedPtrField<proto::api::LoadObjectState>& load_object_states);
  // The stored part checksum of each id under the root that has one: objects
  // by their checksum records, cells by the chunks of their rows.
  void FillElementData(const std::string& root_id, const google::protobuf::RepeatedPtrField<std::string>& object_ids,
                       google::protobuf::RepeatedPtrField<proto::api::ElementData>* out);
  // Whether something waits for upload (a dirty marker or a dirty-chunk
  // marker) into `*dirty`; false, logged, when the markers could not be
  // read, which says nothing about them.
  bool ReadDirty(bool* dirty);
  // ReadDirty's answer, and true when the markers could not be read: a
  // store that cannot be read may hold edits.
  bool IsDirty();

  // The store's and the checksums' own operations, for the sync engine.
  bool SaveObject(const google::protobuf::Message* object, Changes* changes);
  bool SaveObjects(const std::vector<const google::protobuf::Message*>& objects, Changes* changes);
  bool UnclaimDirtyObjects();
  bool ReadPendingParcels(std::vector<Parcel>* out);
  bool ReadElementResourceManifestParcels(std::vector<Parcel>* out);
  bool SaveParcel(const Parcel& parcel, Changes* changes);
  bool IsRootIdSafeToOpen(const std::string& root_id);
  bool MarkRootIdSafeToOpen(const std::string& root_id);
  void ClearReceipt(const std::string& root_id, Changes* changes);

  // ---- Section display attributes (database_sections.cc)
  //
  // A section shown outside the editor gets its derived attributes (checklist
  // item, list header, table column and width, table header, font) from its
  // neighbours in the document's reading order, which `source` gives.

  void ResolveSection(Section* section, const SectionsResolveDataSource& source);
  // Over the stored list "Section/" + the section's document id.
  void ResolveSection(Section* section);
  // Over the caller's ids in reading order and their positions.
  void ResolveSection(Section* section, const std::vector<std::string>& ids,
                      const std::map<std::string, int>& positions);
  // The sections of the snippet of the message's annotation, when it is the
  // last message of the annotation, each list over itself.
  void ResolveMessageAnnotationSections(Message* message);

  NetworkDelegate* network_delegate() const { return network_delegate_; }
  // The sync engine registers itself once it is built; the store and the
  // checksums get the same pointer (also when they are built after this).
  void SetNetworkDelegate(NetworkDelegate* delegate);

  // For tests: the Env the database is opened and repaired on, for instance
  // one that injects faults. It must outlive the object. Call before Open.
  void set_env(leveldb::Env* env) { env_ = env; }

 private:
  bool OpenAndBuild(const std::string& user_id, const std::string& directory, const std::string& server_url, bool wipe,
                    bool create_if_missing, leveldb::Status* open_status, leveldb::Status* repair_status);
  // Every service over the open database.
  void BuildServices();
  // Lets go of every service and the database, in reverse order.
  void Close();

  // ---- The open of a store that may be damaged (database_rescue.cc)

  // Opens the store at path_ into db_, finding and mending damage on the way
  // (see the top of this file); what it found and did goes into repair_.
  // False, logged, with the reason in `open_status`, when it does not open.
  bool OpenStore(bool create_if_missing, leveldb::Status* open_status, leveldb::Status* repair_status);
  // With db_ closed: reads the damaged store at path_ file by file, and
  // repairs it in place or rescues its edits into a new store there.
  bool RescueStore(leveldb::Status* status);
  // Whether every dirty marker and what it names (and, with `whole`, every
  // key of the store) reads with its checksum; the status of the first read
  // that failed otherwise.
  leveldb::Status ReadPending(bool whole);
  // InitializeObjects over the store as it is, calling `threads_loaded`
  // (when given) once the threads are all in the payload, while the other
  // types still load.
  bool LoadStartUpObjects(Payload* payload, const std::function<void()>& threads_loaded = nullptr);
  // LoadStartUpObjects, and after a load that met damage the rescue and the
  // load again; `before_rescue` (when given) runs first, before the rescue
  // drops the services.
  bool LoadOrRescue(Payload* payload, const std::function<void()>& threads_loaded,
                    const std::function<void()>& before_rescue);
  // After the start-up load met damage: the store closed, rescued, opened
  // again and its services built anew. False when that failed.
  bool RescueAfterLoad();
  // Removes the damaged copy a rebuild moved aside once the rebuild has
  // finished: the server's data has come, no announced bulk payload waits,
  // and every rescued edit has been taken by the server.
  void FinishRebuild();
  // The failure listener of db_.
  void NoteFailure(const leveldb::Status& status);
  leveldb::Env* env() const;
  // The stored value of a preference, empty when there is none. False,
  // logged, when it could not be read: a caller must not take that for "not
  // set", which would start over what the value records.
  bool ReadPreference(const std::string& name, std::string* value);
  // Whether none of the preferences that record server data is set. False,
  // logged, when one of them could not be read: then it is not known.
  bool ReadEmpty(bool* empty);
  // Upgrade markers: whether one is set (false when it cannot be read), and
  // setting one to now (false, logged, when that failed).
  bool MarkerSet(const std::string& marker, bool* set);
  bool SetMarker(const std::string& marker);
  // The step, unless the marker is set; the marker, when the step succeeded.
  bool RunOnce(const std::string& marker, const std::function<bool()>& step);
  // A checkpoint: unset when it is not stored. False, logged, when it cannot
  // be read or holds no decimal int64.
  bool ReadCheckpoint(const std::string& name, std::optional<int64_t>* value);
  // False, logged, when the write failed.
  bool StoreCheckpoint(const std::string& name, int64_t value);
  // The bulk payloads the response announces, added to those recorded (a
  // resource of a kind this build does not know is none); a full fetch's
  // answer, it also ends a miss (see ForgetBulkPayload).
  bool RecordBulkPayloads(const proto::api::SyncerResponse& response);
  // InitializeIndexes, with the threads' adds begun on `threads` (over the
  // same payload), which it joins before what must follow them.
  bool FillSearchIndex(const Payload& payload, Changes* changes, std::thread* threads);
  // The halves of ApplySyncerResponse, before its sync and after it; the
  // second from the response's payload (only its checkpoints are read) and
  // group markers.
  bool WriteResponse(const proto::api::SyncerResponse& response, Changes* changes, Source_Type source);
  bool FinishResponse(const Payload& payload,
                      const google::protobuf::RepeatedPtrField<proto::api::RootData>& group_markers, Changes* changes,
                      Source_Type source, bool settle_held_apart);
  // Whether a given-up bulk payload is missing: false, logged, when that
  // cannot be read.
  bool ReadBulkPayloadMissed(bool* missed);
  // Ends the miss; false, logged, when that could not be stored.
  bool EndBulkPayloadMiss();
  // The recorded bulk payloads, as resources of a response; none when none
  // are. False, logged, when the record cannot be read.
  bool ReadBulkPayloadRecord(proto::api::SyncerResponse* record) REQUIRES(mutex_);
  // Whether to record a load sample for the type now; notes the time when so.
  bool SampleLoadMetric(proto::id::Type type);

  std::string user_id_;
  std::string server_url_;
  // The folder of the open database.
  std::string path_;
  bool create_if_missing_ = false;
  StoreRepair repair_;
  mutable Mutex damage_mutex_;
  std::string damage_seen_ GUARDED_BY(damage_mutex_);
  std::string failure_seen_ GUARDED_BY(damage_mutex_);
  const int64_t snapshot_storage_capacity_;
  leveldb::Env* env_ = nullptr;

  // Declared in the order of their dependencies, so that they go in reverse.
  std::unique_ptr<db::Options> options_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<Index> index_;
  std::unique_ptr<Checksum> checksum_;
  std::unique_ptr<Preferences> preferences_;
  std::unique_ptr<Presence> presence_;
  std::unique_ptr<LocalIndexes> local_indexes_;
  std::unique_ptr<Storage> storage_;

  std::atomic<NetworkDelegate*> network_delegate_{nullptr};

  // When the load metric was last recorded, per object type number.
  Mutex mutex_;
  std::map<int, int64_t> last_load_metric_usec_ GUARDED_BY(mutex_);
};

}  // namespace syncer

#endif  // SYNCER_CORE_DATABASE_H_
