#include "syncer/app/loops/pending_parcels_loop.h"

#include <vector>

#include "syncer/app/api/api.h"
#include "syncer/app/delegate.h"
#include "syncer/app/element_resource_store.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/changes.h"

namespace syncer {

PendingParcelsLoop::PendingParcelsLoop(API* api, Database* database, Delegate* delegate,
                                       ElementResourceStore* element_resource_store)
    : api_(api), database_(database), delegate_(delegate), element_resource_store_(element_resource_store) {}

// The pass uses the members, which go before the base destructor runs.
PendingParcelsLoop::~PendingParcelsLoop() { Stop(); }

void PendingParcelsLoop::ExecuteUpdate() {
  // Without a folder for the files no manifest can be finished.
  if (!element_resource_store_->Initialize()) return;
  std::vector<Parcel> parcels;
  if (!database_->ReadPendingParcels(&parcels)) {
    ScheduleAgain(kIdleSeconds);
    return;
  }
  double delay = 0.0;
  for (Parcel& parcel : parcels) {
    // Nothing is lost by ending early: what is not saved stays pending.
    if (Stopping()) return;
    bool processed = false;
    if (parcel.type() == Parcel::ELEMENT_RESOURCE_MANIFEST) {
      processed = ProcessResourceManifestParcel(&parcel);
    } else {
      LOG(ERROR) << "Found pending parcel of unexpected type: " << static_cast<int>(parcel.type())
                 << " key: " << parcel.key();
    }
    if (!processed) {
      delay = kIdleSeconds;
      continue;
    }
    Changes changes(Changes::NETWORK);
    if (database_->SaveParcel(parcel, &changes)) {
      changes.Log(Source::FINALIZE_PARCELS);
      delegate_->ApplyChanges(&changes);
    } else if (changes.leveldb_write_error()) {
      // Asked again at once, a store that refuses every write would keep
      // the loop passing over the same parcels. A save refused because a
      // newer version came meanwhile is still done again at once.
      delay = kIdleSeconds;
    }
  }
  ScheduleAgain(delay);
}

bool PendingParcelsLoop::ProcessResourceManifestParcel(Parcel* parcel) {
  ElementResourceStore::ConfigHashes found;
  ElementResourceStore::Hashes& hashes = found[parcel->key()];
  if (!ElementResourceStore::ExtractHashes(*parcel, &hashes)) {
    ElementResourceManifest manifest;
    if (!manifest.ParsePartialFromPbLiteString(parcel->data())) return false;
    LOG(ERROR) << "Found pending parcel key: " << parcel->key() << " with PbLite data; attempting to reserialize";
    parcel->set_data(manifest.SerializePartialAsString());
    if (!ElementResourceStore::ExtractHashes(*parcel, &hashes)) return false;
  }
  element_resource_store_->MergeHashes(found);

  bool all_there = true;
  for (const auto& [key, hash] : hashes) {
    if (element_resource_store_->HasFile(parcel->key(), hash)) continue;
    // Its result is what the file test says.
    api_->CdnDownloadHashToPath(hash, element_resource_store_->GetFilePath(parcel->key(), hash));
    if (!element_resource_store_->HasFile(parcel->key(), hash)) all_there = false;
  }
  return all_there;
}

}  // namespace syncer
