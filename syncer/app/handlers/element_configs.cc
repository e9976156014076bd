// Element config inspection: what the engine holds locally about one embedded
// element's static resources (the stored resource manifest, one still waiting
// to be processed, and every resource file known for it, with whether it is on
// disk), for the page's diagnostics.
//
// It only reads, never fails and never reaches the server; parcels go out
// without their data.
#include <map>
#include <string>
#include <vector>

#include "syncer.pb.h"
#include "syncer/app/handlers/application_interface.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/core/database/database.h"

namespace syncer {

bool Handlers::DebugElementConfig(const proto::handlers::DebugElementConfig_Request& request,
                                  proto::handlers::DebugElementConfig_Response* response, Changes* changes) {
  const std::string& id = request.element_config_id();

  Parcel* stored = response->mutable_manifest_parcel();
  if (database_->LoadParcel(Parcel::ELEMENT_RESOURCE_MANIFEST, id, stored)) {
    // What does not parse is left as far as it went.
    response->mutable_manifest()->ParsePartialFromString(stored->data());
    stored->clear_data();
  }

  std::vector<Parcel> pending;
  if (database_->ReadPendingParcels(&pending)) {
    // Of several pending under the element's key, whatever their type, the
    // last in the store's order is reported.
    for (const Parcel& parcel : pending) {
      if (parcel.key() != id) continue;
      Parcel* reported = response->mutable_pending_manifest_parcel();
      *reported = parcel;
      reported->clear_data();
      response->mutable_pending_manifest()->Clear();
      response->mutable_pending_manifest()->ParsePartialFromString(parcel.data());
    }
  }

  // Without a sync engine there is no resource store, and no file is known.
  if (!application_) return true;
  std::map<std::string, std::string> hashes;
  application_->GetElementResourceHashes(id, &hashes);
  for (const auto& [name, hash] : hashes) {
    proto::handlers::DebugElementConfig_Response_ResourceHash* entry = response->add_resource_hashes();
    entry->set_key(name);
    entry->set_hash(hash);
    entry->set_has_file(application_->HasElementResourceFile(id, hash));
  }
  return true;
}

}  // namespace syncer
