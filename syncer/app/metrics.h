// The engine's queue of usage and performance metrics.
//
// Any part of the engine (the loops, the updater, the store through the
// network delegate, the handlers) and the page (through the handlers) record
// named events with string arguments, and client performance timings; the
// metrics loop takes what has queued up and sends it to the server in one
// batch, and puts a batch whose send failed back. Nothing is stored on disk:
// whatever is queued when the engine goes is lost.
//
// A metric's name may hold only ASCII letters, digits and "_"; any other name
// is logged and the metric dropped. A queued metric carries the time it was
// queued, whatever the caller set. Entries leave in the order they were
// queued; a requeued batch goes behind what was queued meanwhile.
//
// The queue is bounded, so that a server out of reach cannot make it grow
// without end: each of its two lists keeps at most `max_queued` entries, and
// the oldest beyond that are dropped. The drops are counted and reported in
// one log line with the next batch taken.
//
// Any thread may call any method at once. mutex_ guards the two lists and the
// counts of drops; it is held to append one entry or to hand the whole queue
// over, never while a name is checked, a batch is built or a line is logged.
#ifndef SYNCER_APP_METRICS_H_
#define SYNCER_APP_METRICS_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api.pb.h"
#include "metrics.pb.h"
#include "syncer/core/runtime/mutex.h"
#include "syncer/core/runtime/thread_annotations.h"

namespace syncer {

// Whether `name` holds only ASCII letters, digits and "_" (the empty name
// does). Otherwise logs "Illegal character in metric name: " and the name
// (non-printable bytes escaped, cut to a bounded length) and returns false.
bool IsValidName(const std::string& name);

class Metrics {
 public:
  static constexpr size_t kDefaultMaxQueued = 10000;

  // `max_queued` bounds each list; at least 1.
  explicit Metrics(size_t max_queued = kDefaultMaxQueued);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Queues a copy stamped with the current time, unless IsValidName refuses
  // its name.
  void AddMetric(const proto::metrics::Metric& metric);
  // A metric named `name` with one argument per entry, in the map's order.
  void Record(const std::string& name, const std::map<std::string, std::string>& arguments);
  void Record(const std::string& name);
  // Queues an unchanged copy: no name check, no time stamp.
  void AddClientperfMetric(const proto::metrics::ClientperfMetric& metric);

  // Moves the whole queue into `*request` (cleared first) and empties it;
  // true when it held anything.
  bool TakePending(proto::api::RecordMetricsRequest* request);
  // Queues every metric of `request` again, as AddMetric does, then every
  // clientperf metric, as AddClientperfMetric does.
  void Requeue(const proto::api::RecordMetricsRequest& request);

 private:
  // A metric as Record makes it: its name and arguments without the
  // allocations of a message, which is built when the batch is taken.
  struct Recorded {
    std::string name;
    std::vector<std::pair<std::string, std::string>> arguments;
  };
  // A queued metric: what Record made, or the copy AddMetric took, and when
  // it was queued.
  struct Entry {
    std::variant<Recorded, proto::metrics::Metric> metric;
    int64_t client_usec = 0;
  };

  // Appends `entry`, stamped now, dropping the oldest over the bound. The
  // name has been checked.
  void Queue(Entry&& entry);

  const size_t max_queued_;

  Mutex mutex_;
  std::deque<Entry> metrics_ GUARDED_BY(mutex_);
  std::deque<proto::metrics::ClientperfMetric> clientperf_metrics_ GUARDED_BY(mutex_);
  uint64_t dropped_metrics_ GUARDED_BY(mutex_) = 0;             // since the last batch
  uint64_t dropped_clientperf_metrics_ GUARDED_BY(mutex_) = 0;  // since the last batch
};

}  // namespace syncer

#endif  // SYNCER_APP_METRICS_H_
