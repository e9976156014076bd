// A NetworkDelegate that only records what it was asked to do, and when: a
// scheduled run is also recorded as the time it is due on the engine's clock
// (syncer::timestamp(), the test clock where one is installed). Thread-safe.
#ifndef TESTING_FAKE_NETWORK_DELEGATE_H_
#define TESTING_FAKE_NETWORK_DELEGATE_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "syncer/core/runtime/time.h"
#include "syncer/core/store/network_delegate.h"

namespace syncer::testing {

class FakeNetworkDelegate : public NetworkDelegate {
 public:
  struct Metric {
    std::string name;
    std::map<std::string, std::string> arguments;
  };

  void ScheduleSavePayloads(double delay_seconds) override {
    std::lock_guard<std::mutex> hold(mutex_);
    save_payloads_delays_.push_back(delay_seconds);
    save_payloads_due_usec_.push_back(timestamp() + static_cast<int64_t>(delay_seconds * 1000000));
  }
  void FetchParcels() override {
    std::lock_guard<std::mutex> hold(mutex_);
    ++fetch_parcels_;
  }
  void ProcessPendingParcels() override {
    std::lock_guard<std::mutex> hold(mutex_);
    ++process_pending_parcels_;
  }
  void RecordMetric(const std::string& name, const std::map<std::string, std::string>& arguments) override {
    std::lock_guard<std::mutex> hold(mutex_);
    metrics_.push_back({name, arguments});
  }
  void RecordMetric(const std::string& name) override { RecordMetric(name, {}); }

  int fetch_parcels() {
    std::lock_guard<std::mutex> hold(mutex_);
    return fetch_parcels_;
  }
  int process_pending_parcels() {
    std::lock_guard<std::mutex> hold(mutex_);
    return process_pending_parcels_;
  }
  std::vector<double> save_payloads_delays() {
    std::lock_guard<std::mutex> hold(mutex_);
    return save_payloads_delays_;
  }
  // When each scheduled run is due, in microseconds.
  std::vector<int64_t> save_payloads_due_usec() {
    std::lock_guard<std::mutex> hold(mutex_);
    return save_payloads_due_usec_;
  }
  std::vector<Metric> metrics() {
    std::lock_guard<std::mutex> hold(mutex_);
    return metrics_;
  }

 private:
  std::mutex mutex_;
  int fetch_parcels_ = 0;                        // guarded by mutex_
  int process_pending_parcels_ = 0;              // guarded by mutex_
  std::vector<double> save_payloads_delays_;     // guarded by mutex_
  std::vector<int64_t> save_payloads_due_usec_;  // guarded by mutex_
  std::vector<Metric> metrics_;                  // guarded by mutex_
};

}  // namespace syncer::testing

#endif  // TESTING_FAKE_NETWORK_DELEGATE_H_
