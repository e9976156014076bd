// syncer::Checksum: the bookkeeping that lets the engine and the server agree
// on what the local replica holds.
//
// For every stored object that came from the server it keeps the server's own
// checksum of the object (its part_checksum) and the source of the write, under
// "checksum/object/" + id; for every root, the root's deleted and guest flags
// and the server's signed receipt, under "checksum/root/" + root id. Receipts
// go back to the server in checksum and object requests. Three per-root
// markers record roots safe to open, fresh and opened; roots the server told
// the client to drop are kept in memory. The engine computes no checksum of
// its own. A part_checksum of 666 marks a forced resync: writing such an
// object drops its root's receipt. Under "checksum/apart/" it marks the
// objects whose newer server version a payload write passed by; their roots
// keep no receipt until the copies here catch up.
//
// Threads: the batch operations run inside the caller's write pass, under the
// storage lock. A root record is rewritten by Update inside the store's
// passes, so the receipt writes, which read, change and write it again, are
// store passes too (syncer/core/store/write_pass.h): the storage lock orders
// every writer of the record, and no receipt or flag is lost between a read
// and a write. The markers written on their own are passes over the bare
// database, outside the storage lock. The direct reads use snapshots or
// single reads and may run on any thread. Two locks, never held together nor
// across a database operation: skip_mutex_ and safe_mutex_.
#ifndef SYNCER_CORE_CHECKSUM_H_
#define SYNCER_CORE_CHECKSUM_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <google/protobuf/message.h>
#include <google/protobuf/repeated_field.h>
#include <leveldb/write_batch.h>

#include "api.pb.h"
#include "syncer.pb.h"
#include "syncer/core/runtime/mutex.h"
#include "syncer/core/store/db.h"
#include "syncer/core/store/storage.h"

namespace syncer {

class Changes;
class NetworkDelegate;
class Storage;
class Type;

class Checksum {
 public:
  explicit Checksum(db::DB* db) : db_(db) {}
  Checksum(const Checksum&) = delete;
  Checksum& operator=(const Checksum&) = delete;

  // Into the caller's batch: the object record, the root record and the
  // root's fresh marker, the last two left out where the write pass in
  // progress has committed them already (the record as it is, the marker
  // when the pass wants it once: WriteState::set_fresh_marker_once). The
  // object must not be under a temporary id. An
  // object whose id or root id is empty or whose sequence is 0 cannot be
  // checked against the server: it is skipped with an error and false.
  bool Update(leveldb::WriteBatch* batch, const Type& type, const google::protobuf::Message& object,
              Source_Type source);
  // Into the caller's batch: deletes the object record; false when there is
  // none.
  bool Tombstone(leveldb::WriteBatch* batch, const Type& type, const google::protobuf::Message& object);
  // Into the caller's batch, and into the in-memory set at once. A temporary
  // root id is refused with an error and false.
  bool MarkRootIdSafeToOpen(const std::string& root_id, leveldb::WriteBatch* batch);
  // Written at once; false when the write failed (reported as every failed
  // write is: logged and counted as a metric) or the root id is temporary.
  [[nodiscard]] bool MarkRootIdSafeToOpen(const std::string& root_id);
  bool IsRootIdSafeToOpen(const std::string& root_id);
  // Adds every stored safe marker to the in-memory set; false, logged, when
  // the scan of them broke off on a read error (those read are added).
  bool LoadSafeRootIds();
  // Turns every fresh marker into a safe marker in one batch, in a store
  // pass when a store writes the markers; false also when the scan of them
  // broke off (those read are turned).
  bool MarkFreshRootsSafeToOpen(Changes* changes);
  bool IsRootIdOpened(const std::string& root_id);
  // Written at once; false when the write failed, which is reported as above.
  [[nodiscard]] bool MarkRootIdOpened(const std::string& root_id);
  void SkipRootIds(const google::protobuf::RepeatedPtrField<std::string>& root_ids);
  void UnskipRootIds(const google::protobuf::RepeatedPtrField<std::string>& root_ids);

  // Every root record in key order, over one snapshot, except guest roots and
  // skipped roots. No lock is held while the callback runs. With `stop`, it
  // is asked before each root, and the walk ends at the first true: false is
  // returned then, with the roots before it visited, and so it is when the
  // scan broke off on a read error (logged).
  bool ForEachRootChecksum(const std::function<void(const std::string& root_id, const ChecksumValue& value)>& callback,
                           const std::function<bool()>& stop = nullptr);
  // Every root ForEachRootChecksum visits, with its receipt. A pass that
  // `stop` ends returns false and leaves the request with only the roots
  // before it, which is no request to send.
  bool FillChecksumRequest(proto::api::ChecksumRequest* request, const std::function<bool()>& stop = nullptr);
  void FillRootsToSync(proto::api::ChecksumRequest* request, const proto::api::SyncerResponse& response);
  void FillObjectRequest(const std::string& root_id, proto::api::ObjectRequest* request);
  // Each is one store pass; neither may be called inside another pass. A
  // receipt for a root that has an object held apart (HoldApart) is not kept:
  // true, with nothing written.
  bool StoreReceipt(const proto::api::RootData& root_data, Changes* changes);
  void ClearReceipt(const std::string& root_id, Changes* changes);
  void CopyRootReceipt(const std::string& root_id, Root* root);
  // Leaves `value` untouched when nothing is stored; reads nothing for a
  // cell-section id.
  void ReadObjectChecksum(const std::string& id, ChecksumValue* value);
  void ReadObjectHashes(const google::protobuf::RepeatedPtrField<std::string>& ids,
                        std::map<std::string, uint64_t>* hashes);
  // Compares every stored object record under the id prefix with the stored
  // objects and logs each difference; true when there is none.
  bool Verify(Storage* storage, const std::string& id_prefix);

  // Into the caller's batch, under the storage lock: an object of `root_id`
  // whose server version `sequence` a payload write passed by, because the
  // copy here keeps local edits (or was made here under `temp_id` and its
  // upload is not answered). The reply to those edits may be older than what
  // was passed by, so until the copy here reaches that version the device
  // does not hold the root as the server does: StoreReceipt keeps no receipt
  // for the root while one of its objects is held apart. A marker already
  // standing for the object keeps the higher of the two versions, and the
  // temporary id it names unless this call names one. True when a marker was
  // put into the batch; an object without a root id or a sequence is not
  // held.
  bool HoldApart(leveldb::WriteBatch* batch, const std::string& root_id, const std::string& id, int64_t sequence,
                 const std::string& temp_id = std::string());
  // Into the caller's batch, under the storage lock, as the store removes the
  // object `id` of `root_id` because the server dropped it (a group
  // tombstone): releases its marker when the removal covers the version held
  // apart, that is every version (`below_sequence` 0) or those below
  // `below_sequence`. True when a release was put into the batch.
  bool ReleaseHeldApart(leveldb::WriteBatch* batch, const std::string& root_id, const std::string& id,
                        int64_t below_sequence);
  // Whether an object of `root_id` is held apart; also true when that
  // cannot be read.
  bool AnyHeldApart(const std::string& root_id);
  // In one store pass: releases each object held apart whose stored copy
  // has reached the version it was held apart at, and adds the root of each
  // one still held apart to `apart`. `vouched_roots` are the roots for which
  // the server's checksum answer, in the response applied, gave a receipt:
  // it vouches for every object of the root, so an object of one of them
  // that is stored here neither under its id nor, with edits waiting for
  // their upload's answer, under the temporary id it was held for is gone
  // on the server, and is released. A marker of an id that nothing can be
  // stored under (a type this build does not know) is released too. Without
  // a store every other object stays held apart. False when the release
  // could not be written, or whether any is held apart could not be read.
  bool SettleHeldApart(std::set<std::string>* apart, Changes* changes,
                       const std::set<std::string>& vouched_roots = std::set<std::string>());

  // Null until the sync engine registers itself; used to report write errors
  // (those of the receipt writes, which are the store's passes, go through
  // the store's delegate, the same one).
  void set_network_delegate(NetworkDelegate* delegate) { network_delegate_ = delegate; }
  // The store that keeps the objects and writes their records: set by the
  // store's constructor and cleared by its destructor, before any other
  // thread calls in. Without one (a checksum service on a database no store
  // writes), the receipts are written in passes over the bare database.
  void set_storage(Storage* storage) { storage_ = storage; }

 private:
  // The stored root record; false when there is none or it does not parse.
  bool ReadRootRecord(const db::ReadOptions& options, const std::string& root_id, ChecksumValue* value);
  // The stored root record into `stored`, which is left as it is when there
  // is none or it does not parse.
  void ReadStoredRootRecord(const std::string& root_id, Storage::WriteState::StoredRootRecord* stored);

  db::DB* const db_;
  Storage* storage_ = nullptr;
  Mutex skip_mutex_;
  std::set<std::string> skipped_root_ids_ GUARDED_BY(skip_mutex_);
  Mutex safe_mutex_;
  std::set<std::string> safe_root_ids_ GUARDED_BY(safe_mutex_);
  std::atomic<NetworkDelegate*> network_delegate_{nullptr};
};

}  // namespace syncer

#endif  // SYNCER_CORE_CHECKSUM_H_
