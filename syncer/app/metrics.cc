#include "syncer/app/metrics.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/time.h"

namespace syncer {

namespace {

// How much of a refused name its log line quotes. Names come from the page,
// so neither their length nor their bytes are ours to trust.
constexpr size_t kMaxLoggedNameBytes = 80;

// `name` as a log line may carry it: printable ASCII as it is (a backslash
// doubled), every other byte as \xHH, and a long name cut, with its length.
std::string NameForLog(const std::string& name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  const size_t shown = std::min(name.size(), kMaxLoggedNameBytes);
  for (size_t i = 0; i < shown; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  if (shown < name.size()) out += "... (" + std::to_string(name.size()) + " bytes)";
  return out;
}

}  // namespace

bool IsValidName(const std::string& name) {
  // Byte by byte: a pattern's class of refused characters, compiled for
  // UTF-8, matches nothing at a byte that begins no UTF-8 sequence, and such
  // a name would go to the server.
  const bool valid = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (valid) return true;
  LOG(ERROR) << "Illegal character in metric name: " << NameForLog(name);
  return false;
}

Metrics::Metrics(size_t max_queued) : max_queued_(max_queued) { CHECK(max_queued_ >= 1); }

void Metrics::AddMetric(const proto::metrics::Metric& metric) {
  if (!IsValidName(metric.name())) return;
  Queue({proto::metrics::Metric(metric)});
}

void Metrics::Record(const std::string& name, const std::map<std::string, std::string>& arguments) {
  if (!IsValidName(name)) return;
  Recorded recorded{name, {}};
  recorded.arguments.reserve(arguments.size());
  for (const auto& [key, value] : arguments) recorded.arguments.emplace_back(key, value);
  Queue({std::move(recorded)});
}

void Metrics::Record(const std::string& name) { Record(name, {}); }

void Metrics::AddClientperfMetric(const proto::metrics::ClientperfMetric& metric) {
  std::optional<proto::metrics::ClientperfMetric> dropped;
  Lock lock(&mutex_);
  if (clientperf_metrics_.size() >= max_queued_) {
    dropped = std::move(clientperf_metrics_.front());
    clientperf_metrics_.pop_front();
    ++dropped_clientperf_metrics_;
  }
  clientperf_metrics_.push_back(metric);
}

void Metrics::Queue(Entry&& entry) {
  // Destroyed after mutex_ is let go (declared before the lock).
  std::optional<Entry> dropped;
  Lock lock(&mutex_);
  // Stamped under the lock, so that the queue's order is the stamps' order.
  entry.client_usec = timestamp();
  if (metrics_.size() >= max_queued_) {
    dropped = std::move(metrics_.front());
    metrics_.pop_front();
    ++dropped_metrics_;
  }
  metrics_.push_back(std::move(entry));
}

bool Metrics::TakePending(proto::api::RecordMetricsRequest* request) {
  std::deque<Entry> metrics;
  std::deque<proto::metrics::ClientperfMetric> clientperf_metrics;
  uint64_t dropped_metrics;
  uint64_t dropped_clientperf_metrics;
  {
    Lock lock(&mutex_);
    metrics.swap(metrics_);
    clientperf_metrics.swap(clientperf_metrics_);
    dropped_metrics = std::exchange(dropped_metrics_, 0);
    dropped_clientperf_metrics = std::exchange(dropped_clientperf_metrics_, 0);
  }
  if (dropped_metrics != 0 || dropped_clientperf_metrics != 0) {
    LOG(WARN) << "METRICS Dropped " << dropped_metrics << " metrics and " << dropped_clientperf_metrics
              << " clientperf metrics beyond the queue's bound of " << max_queued_;
  }

  request->Clear();
  request->mutable_metrics()->Reserve(static_cast<int>(metrics.size()));
  for (Entry& entry : metrics) {
    proto::metrics::Metric* metric = request->add_metrics();
    if (Recorded* recorded = std::get_if<Recorded>(&entry.metric)) {
      metric->set_name(std::move(recorded->name));
      for (auto& [name, value] : recorded->arguments) {
        proto::metrics::Metric_Argument* argument = metric->add_arguments();
        argument->set_name(std::move(name));
        argument->set_value(std::move(value));
      }
    } else {
      *metric = std::move(std::get<proto::metrics::Metric>(entry.metric));
    }
    metric->set_client_usec(entry.client_usec);
  }
  request->mutable_clientperf_metrics()->Reserve(static_cast<int>(clientperf_metrics.size()));
  for (proto::metrics::ClientperfMetric& metric : clientperf_metrics) {
    *request->add_clientperf_metrics() = std::move(metric);
  }
  return request->metrics_size() > 0 || request->clientperf_metrics_size() > 0;
}

void Metrics::Requeue(const proto::api::RecordMetricsRequest& request) {
  for (const proto::metrics::Metric& metric : request.metrics()) AddMetric(metric);
  for (const proto::metrics::ClientperfMetric& metric : request.clientperf_metrics()) AddClientperfMetric(metric);
}

}  // namespace syncer
