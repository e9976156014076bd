#include "syncer/app/loops/parcels_loop.h"

#include "api.pb.h"
#include "syncer/app/api/api.h"
#include "syncer/app/delegate.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/changes.h"

namespace syncer {

ParcelsLoop::ParcelsLoop(API* api, Database* database, Delegate* delegate)
    : api_(api), database_(database), delegate_(delegate) {}

// The pass uses the members, which go before the base destructor runs.
ParcelsLoop::~ParcelsLoop() { Stop(); }

void ParcelsLoop::ExecuteUpdate() {
  proto::api::GetParcelsRequest request;
  request.set_from_parcels_loop(true);
  if (!database_->FillGetParcelsRequest(&request, kMaxParcelsPerRequest)) {
    ScheduleAgain(kIdleSeconds);
    return;
  }
  proto::api::SyncerResponse response;
  if (!api_->GetParcels(request, &response)) {
    ScheduleAgain(kRetrySeconds);
    return;
  }
  Changes changes(Changes::NETWORK);
  if (database_->ApplySyncerResponse(response, &changes, Source::GET_PARCELS)) {
    changes.Log(Source::GET_PARCELS);
    delegate_->ApplyChanges(&changes);
  }

  // Only an answer that took an entry away makes the next pass worth
  // running at once. Each entry asked for is looked up: a scan of all that
  // wait would hold the store's lock over every document a first sync is
  // still writing.
  for (const Parcel& parcel : request.parcels()) {
    if (!database_->storage()->HasDownloadParcel(parcel)) {
      ScheduleAgain(0.0);
      return;
    }
  }
  LOG(WARN) << "PARCELS The answer fetched none of the " << request.parcels_size()
            << " parcels asked for; asking again in " << kIdleSeconds << " s";
  ScheduleAgain(kIdleSeconds);
}

}  // namespace syncer
