#include "syncer/app/loops/metrics_loop.h"

#include "api.pb.h"
#include "syncer/app/api/api.h"
#include "syncer/app/metrics.h"

namespace syncer {

MetricsLoop::MetricsLoop(API* api, Metrics* metrics) : api_(api), metrics_(metrics) {}

// The pass uses api_ and metrics_, which go before the base destructor runs.
MetricsLoop::~MetricsLoop() { Stop(); }

void MetricsLoop::ExecuteUpdate() {
  proto::api::RecordMetricsRequest request;
  if (!metrics_->TakePending(&request)) {
    ScheduleAgain(kIntervalSeconds);
    return;
  }
  if (Stopping()) {
    metrics_->Requeue(request);
    return;
  }
  // The answer carries nothing the engine reads.
  proto::api::GenericResponse response;
  if (api_->Metrics(request, &response)) {
    ScheduleAgain(kIntervalSeconds);
    return;
  }
  metrics_->Requeue(request);
  ScheduleAgain(kRetrySeconds);
}

}  // namespace syncer
