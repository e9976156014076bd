// The loop that finishes the parcels that need local work before they count
// as stored: element resource manifests.
//
// A fetched manifest is stored as pending and wakes this loop. A pass reads
// every pending parcel; for a manifest it learns the resource hashes, merges
// them into the element resource store, downloads each resource file the
// store does not have from the CDN, and once every file is there saves the
// manifest as a data parcel, which ends its pending state. A manifest stored
// in the PbLite text form of older stores is rewritten to the wire form
// first. A parcel that cannot be finished yet (a file that would not
// download, data that is no manifest, a parcel of another type, a save the
// store could not write) stays pending, and the next pass comes after 60
// seconds; files already fetched stay and are not fetched again. Without a
// usable element resource store it does nothing and schedules nothing.
//
// Threads: as every Loop (syncer/app/loops/loop.h). The pass runs on the loop
// thread, blocks it for the downloads and calls the delegate from it; it holds
// the element resource store's lock only inside that store's calls. The API
// client, the database, the delegate and the element resource store must
// outlive the loop.
#ifndef SYNCER_APP_LOOPS_PENDING_PARCELS_LOOP_H_
#define SYNCER_APP_LOOPS_PENDING_PARCELS_LOOP_H_

#include <string>

#include "syncer.pb.h"
#include "syncer/app/loops/loop.h"

namespace syncer {

class API;
class Database;
class Delegate;
class ElementResourceStore;

class PendingParcelsLoop : public Loop {
 public:
  // While a parcel stays pending, or none is.
  static constexpr double kIdleSeconds = 60.0;

  PendingParcelsLoop(API* api, Database* database, Delegate* delegate, ElementResourceStore* element_resource_store);
  ~PendingParcelsLoop() override;

  std::string Name() const override { return "PendingParcelsLoop"; }

  // Learns the manifest's hashes (rewriting `*parcel`'s data to the wire
  // form when it held PbLite text) and downloads the files missing; true
  // when every file it names is there. On the loop thread.
  bool ProcessResourceManifestParcel(Parcel* parcel);

 protected:
  void ExecuteUpdate() override;

 private:
  API* const api_;
  Database* const database_;
  Delegate* const delegate_;
  ElementResourceStore* const element_resource_store_;
};

}  // namespace syncer

#endif  // SYNCER_APP_LOOPS_PENDING_PARCELS_LOOP_H_
