#include "syncer/app/loops/backlog_loop.h"

#include "api.pb.h"
#include "syncer/app/api/api.h"
#include "syncer/app/delegate.h"
#include "syncer/app/loops/backoff.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/changes.h"

namespace syncer {

BacklogLoop::BacklogLoop(API* api, Database* database, Delegate* delegate)
    : api_(api), database_(database), delegate_(delegate) {}

// The pass uses the members, which go before the base destructor runs.
BacklogLoop::~BacklogLoop() { Stop(); }

void BacklogLoop::ExecuteUpdate() {
  proto::api::BacklogRequest request;
  // Sent without its position, the call would ask for the whole backlog
  // again: a position that cannot be read waits for the next pass.
  if (!database_->FillBacklogRequest(&request)) {
    ScheduleAgain(kDefaultSeconds);
    return;
  }
  proto::api::SyncerResponse response;
  if (!api_->Backlog(request, &response)) {
    ScheduleAgain(kDefaultSeconds);
    return;
  }
  Changes changes(Changes::NETWORK);
  if (database_->ApplySyncerResponse(response, &changes, Source::BACKLOG)) {
    changes.Log(Source::BACKLOG);
    delegate_->ApplyChanges(&changes);
  }
  double delay = kDefaultSeconds;
  // Whole seconds, the remainder dropped, then held at the floor.
  if (response.payloads().has_next_backlog_ms()) {
    delay = ClampServerDelay(static_cast<double>(response.payloads().next_backlog_ms() / 1000));
  }
  ScheduleAgain(delay);
}

}  // namespace syncer
