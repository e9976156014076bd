// The store's parcel family: references made by the objects a pass writes,
// the download requests they cause, the parcel listings, the parcels that
// arrive (announced, then fetched) and the migration of old manifests.
#include <limits>
#include <memory>

#include "syncer/core/runtime/log.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/write_pass.h"
#include "syncer/core/types/document.h"
#include "syncer/core/types/parcel_type.h"

namespace syncer {

namespace {

using PbMessage = google::protobuf::Message;

}  // namespace

void Storage::ReferenceParcel(leveldb::WriteBatch* batch, Parcel_Type type, const std::string& key,
                              const std::string& version) {
  // ReferenceParcel works on the state of an open write pass, so calling it outside a WritePass
  // stops the process here.
  CHECK(write_state_);
  // The erase comes before the type and version checks, so a parcel referenced again is kept by
  // DeleteDereferencedParcels even when it needs no download or its type has no version order.
  write_state_->dereferenced_parcels()->erase({type, key});
  std::unique_ptr<ParcelType> order = ParcelType::Get(type);
  if (!order) return;
  Parcel stored;
  const bool have_stored = ReadParcel(type, &stored, key);
  // An equal version is not less, so it needs no request: with "10" stored, references to "9" and
  // "10" end here and "11" goes on.
  if (have_stored && !order->VersionLess(stored.version(), version)) return;
  const std::string download_key = ParcelDownloadKey(type, key, version);
  if (download_key.empty()) return;
  Parcel request;
  request.set_type(type);
  request.set_key(key);
  request.set_version(version);
  if (have_stored) request.set_hash(stored.hash());
  batch->Put(download_key, request.SerializeAsString());
  // This only marks the pass. However many requests a pass adds, the delegate is asked to fetch
  // once, after the commit.
  write_state_->set_fetch_parcels();
}

bool Storage::ReferenceParcels(const std::set<std::pair<Parcel_Type, std::string>>& parcels,
                               const std::string& version) {
  WritePass pass(this);
  for (const auto& [type, key] : parcels) ReferenceParcel(pass.batch(), type, key, version);
  return pass.Commit(nullptr);
}

void Storage::DeleteDereferencedParcels(leveldb::WriteBatch* batch) {
  CHECK(write_state_);
  std::set<std::pair<Parcel_Type, std::string>> dereferenced;
  // The swap leaves the pass's set empty, so a second call in the same pass deletes nothing twice
  // and later dereferences collect afresh.
  dereferenced.swap(*write_state_->dereferenced_parcels());
  for (const auto& [type, key] : dereferenced) {
    const std::string data_key = ParcelKey(type, key);
    if (!data_key.empty()) batch->Delete(data_key);
    // An empty version sets no upper bound, so the requests for every version of this key go.
    DeleteParcelDownloads(batch, type, key, std::string());
  }
}

// Deletes the requests of one parcel up to and including up_to_version, or all of them when it is
// empty. The scan reads the database, so a request that so far is only in the batch is not found.
void Storage::DeleteParcelDownloads(leveldb::WriteBatch* batch, Parcel_Type type, const std::string& key,
                                    const std::string& up_to_version) {
  std::unique_ptr<ParcelType> order = ParcelType::Get(type);
  if (!order) return;
  const std::string prefix = ParcelDownloadKey(type, key, leveldb::Slice());
  if (prefix.empty()) return;
  db::SnapshotScan scan(db_);
  for (scan.Seek(prefix); scan.Valid(); scan.Next()) {
    Parcel request;
    if (ParseStored(scan.key(), scan.value(), &request)) {
      // The prefix of key "k" also covers the requests of a key "k/...".
      if (request.key() != key) continue;
      // With "5" as the bound, requests for "4" and "5" are deleted while "6" and "10" stay: the
      // type's order decides, not the byte order of the keys.
      if (!up_to_version.empty() && order->VersionLess(up_to_version, request.version())) continue;
    }
    batch->Delete(scan.key());
  }
  if (!scan.status().ok()) {
    LOG(ERROR) << "The scan of the download requests of " << key << " broke off: " << scan.status().ToString();
  }
}

bool Storage::ReadDownloadParcels(google::protobuf::RepeatedPtrField<Parcel>* out) {
  return ReadDownloadParcels(out, std::numeric_limits<size_t>::max());
}

bool Storage::ReadDownloadParcels(google::protobuf::RepeatedPtrField<Parcel>* out, size_t max) {
  // The listing replaces what the caller had in out, even when nothing is found;
  // ReadParcelsWithPrefix by itself only appends.
  out->Clear();
  std::vector<Parcel> parcels;
  const bool found = ReadParcelsWithPrefix(kParcelDownloadPrefix, &parcels, max);
  for (Parcel& parcel : parcels) out->Add()->Swap(&parcel);
  return found;
}

bool Storage::HasDownloadParcel(const Parcel& parcel) {
  const std::string key = ParcelDownloadKey(parcel.type(), parcel.key(), parcel.version());
  if (key.empty()) return false;
  std::string value;
  // Any answer but not-found counts as present, so a read that fails for another reason also
  // returns true.
  return !db_->Get(db::ReadOptions(), key, &value).IsNotFound();
}

bool Storage::ReadPendingParcels(std::vector<Parcel>* out) { return ReadParcelsWithPrefix(kParcelPendingPrefix, out); }

bool Storage::ReadElementResourceManifestParcels(std::vector<Parcel>* out) {
  return ReadParcelsWithPrefix(ParcelKey(Parcel::ELEMENT_RESOURCE_MANIFEST, leveldb::Slice()), out);
}

// Appends the parcels under the prefix to out and returns whether at least one was added. A false
// result therefore does not tell an empty range from one whose values do not parse.
bool Storage::ReadParcelsWithPrefix(const std::string& prefix, std::vector<Parcel>* out, size_t max) {
  Lock lock(&mutex_);
  bool found = false;
  db::SnapshotScan scan(db_);
  size_t read = 0;
  // The limit counts entries visited, not parcels returned: with max 2 and one unreadable value
  // among the first two, out gains one parcel.
  for (scan.Seek(prefix); scan.Valid() && read < max; scan.Next(), ++read) {
    Parcel parcel;
    if (!ParseStored(scan.key(), scan.value(), &parcel)) continue;
    out->push_back(std::move(parcel));
    found = true;
  }
  if (!scan.status().ok()) LOG(ERROR) << "The scan of " << prefix << " broke off: " << scan.status().ToString();
  return found;
}

bool Storage::EnableThumbnailParcels(Changes* changes) {
  WritePass pass(this);
  const types::Document document;
  const bool read = ReadType(proto::id::DOCUMENT, [&](const leveldb::Slice&, const PbMessage& object) {
    mutex_.AssertHeld();  // the pass above
    document.UpdateParcels(pass.batch(), this, object, false, changes);
  });
  // What was read is kept; the documents the scan did not reach wait for the
  // next pass.
  const bool committed = pass.Commit(changes);
  return read && committed;
}

// Queues an announced parcel in the caller's batch and returns whether it did; the caller commits.
// A version equal to the stored or the waiting one is refused like an older one.
bool Storage::SavePendingParcel(const Parcel& parcel, leveldb::WriteBatch* batch) {
  if (!batch) {
    LOG(ERROR) << "SavePendingParcel without a batch";
    return false;
  }
  std::unique_ptr<ParcelType> order = ParcelType::Get(parcel.type());
  if (!order) return false;
  Parcel stored;
  if (ReadParcel(parcel.type(), &stored, parcel.key()) && !order->VersionLess(stored.version(), parcel.version())) {
    return false;
  }
  Parcel pending;
  if (ReadPendingParcel(parcel.type(), parcel.key(), &pending) &&
      !order->VersionLess(pending.version(), parcel.version())) {
    return false;
  }
  batch->Put(ParcelPendingKey(parcel.type(), parcel.key()), parcel.SerializePartialAsString());
  return true;
}

bool Storage::SaveParcel(const Parcel& parcel, Changes* changes) {
  std::unique_ptr<ParcelType> order = ParcelType::Get(parcel.type());
  if (!order) return false;
  WritePass pass(this);
  Parcel pending;
  // The waiting version must match exactly: with "12" pending, a fetched "13" is refused, and the
  // pass ends without a commit, so the entry for "12" keeps waiting.
  if (!ReadPendingParcel(parcel.type(), parcel.key(), &pending) || pending.version() != parcel.version()) {
    return false;
  }
  // The delete shares a batch with the put below, so a failed write leaves the entry waiting. It
  // goes even if the parcel is not stored: with "7" stored, a fetched "5" clears its entry, leaves
  // "7" and returns true.
  pass.batch()->Delete(ParcelPendingKey(parcel.type(), parcel.key()));
  Parcel stored;
  const bool newer =
      !ReadParcel(parcel.type(), &stored, parcel.key()) || order->VersionLess(stored.version(), parcel.version());
  if (newer) pass.batch()->Put(ParcelKey(parcel.type(), parcel.key()), parcel.SerializePartialAsString());
  if (!pass.Commit(changes)) return false;
  // Reported only after the commit, so that listeners never hear of a parcel that was not written.
  if (newer && changes) changes->AddParcel(parcel);
  return true;
}

void Storage::MigrateResourceParcel(Parcel* parcel, const std::string& key, leveldb::WriteBatch* batch) {
  if (!parcel || !batch) {
    LOG(ERROR) << "MigrateResourceParcel needs a parcel and a batch";
    return;
  }
  ElementResourceManifest manifest;
  if (!manifest.ParsePartialFromPbLiteString(parcel->data())) {
    // Deleting it would lose the element's resources until the server sends
    // the manifest again; kept, it is still there for a reader that knows
    // its form.
    LOG(ERROR) << "Failed to deserialize resource manifest parcel (" << parcel->key()
               << ") when migrating; keeping it as it is";
    return;
  }
  parcel->set_data(manifest.SerializePartialAsString());
  // The copy goes back under the key it was read from, so a pending manifest stays pending. Only
  // its data changes form; version and hash are carried over.
  batch->Put(key, parcel->SerializePartialAsString());
}

bool Storage::MigrateResourceParcels() {
  // The whole migration holds the lock, so that no parcel stored meanwhile
  // is overwritten by the migrated copy of its older version.
  WritePass pass(this);
  bool read = true;
  {
    // LevelDB then does not keep the blocks of this one long read in its cache, where they would
    // push out blocks in regular use.
    db::SnapshotScan scan(db_, /*fill_cache=*/false);
    // An empty key makes each prefix cover all manifests of its family, pending and stored, and
    // leaves other parcel types alone.
    for (const std::string& prefix : {ParcelPendingKey(Parcel::ELEMENT_RESOURCE_MANIFEST, leveldb::Slice()),
                                      ParcelKey(Parcel::ELEMENT_RESOURCE_MANIFEST, leveldb::Slice())}) {
      for (scan.Seek(prefix); scan.Valid(); scan.Next()) {
        Parcel parcel;
        if (!ParseStored(scan.key(), scan.value(), &parcel)) continue;
        MigrateResourceParcel(&parcel, scan.key().ToString(), pass.batch());
      }
      // What was read is migrated; the rest waits for the next start.
      if (!scan.status().ok()) {
        LOG(ERROR) << "The scan of " << prefix << " broke off: " << scan.status().ToString();
        read = false;
      }
    }
  }
  // Only for the report of a failed write; nobody reads it.
  Changes changes(Changes::LOCAL);
  // Commit stands first in the condition, so what was read is written even when a scan broke off
  // and the result is false.
  return pass.Commit(&changes) && read;
}

}  // namespace syncer
