// The loop that sends the engine's metrics to the server.
//
// Every 10 seconds a pass takes whatever the metrics queue holds and sends it
// to the "metrics" endpoint in one batch. An empty queue sends nothing. A batch
// whose send fails goes back into the queue, behind what was recorded
// meanwhile, and the next pass comes 20 seconds later; so does a batch taken
// while the loop is being stopped, unsent. The loop never drops a metric
// itself: only the queue's own bound does (syncer/app/metrics.h).
//
// Threads: as every Loop (syncer/app/loops/loop.h); the pass runs on the
// loop's thread and blocks it for one HTTP call at most. The API client and the
// queue must outlive the loop.
#ifndef SYNCER_APP_LOOPS_METRICS_LOOP_H_
#define SYNCER_APP_LOOPS_METRICS_LOOP_H_

#include <string>

#include "syncer/app/loops/loop.h"

namespace syncer {

class API;
class Metrics;

class MetricsLoop : public Loop {
 public:
  // After an empty queue or a batch sent.
  static constexpr double kIntervalSeconds = 10.0;
  // After a failed send.
  static constexpr double kRetrySeconds = 20.0;

  MetricsLoop(API* api, Metrics* metrics);
  ~MetricsLoop() override;

  std::string Name() const override { return "MetricsLoop"; }

 protected:
  void ExecuteUpdate() override;

 private:
  API* const api_;
  Metrics* const metrics_;
};

}  // namespace syncer

#endif  // SYNCER_APP_LOOPS_METRICS_LOOP_H_
