/*
 * Hands out the faults that the server applies to its requests, under one mutex for the queues,
 * the random settings, the generator and the count. Draw tries the endpoint's queue, then the
 * queue of the empty key, then the random faults, and counts a request only when it returns a
 * fault. Faults are copied in and out, so a caller holds no reference into the plan.
 */
#include "testing/reference_server/fault_plan.h"

#include <utility>

namespace syncer::testing {

Fault Fault::Status(int status, const std::string& body) {
  Fault fault;
  fault.kind = Kind::kStatus;
  fault.status = status;
  fault.body = body;
  return fault;
}

Fault Fault::Drop() {
  Fault fault;
  fault.kind = Kind::kDrop;
  return fault;
}

Fault Fault::Delay(std::chrono::milliseconds delay) {
  Fault fault;
  fault.kind = Kind::kDelay;
  fault.delay = delay;
  return fault;
}

Fault Fault::Hold() {
  Fault fault;
  fault.kind = Kind::kHold;
  return fault;
}

Fault Fault::After() const {
  Fault fault = *this;
  fault.after_handling = true;
  return fault;
}

void FaultPlan::Add(const std::string& endpoint, const Fault& fault, int times, const std::string& token) {
  // An entry stored with 0 uses would go to -1 on its first use, which is kForever, and then stay
  // for good.
  if (times == 0 || times < kForever) return;
  std::lock_guard<std::mutex> hold(mutex_);
  scheduled_[endpoint].push_back({fault, times, token});
}

void FaultPlan::SetRandom(const RandomFaults& random) {
  std::lock_guard<std::mutex> hold(mutex_);
  random_ = random;
  // Seeding here restarts the sequence, so setting the same faults again replays them from the
  // first draw.
  generator_.seed(random.seed);
}

void FaultPlan::Clear() {
  std::lock_guard<std::mutex> hold(mutex_);
  scheduled_.clear();
  random_ = RandomFaults();
}

bool FaultPlan::TakeFrom(std::deque<Scheduled>* queue, const std::string& token, Fault* fault) {
  for (auto it = queue->begin(); it != queue->end(); ++it) {
    if (!it->token.empty() && it->token != token) continue;
    *fault = it->fault;
    // Erasing ends `it`, so the loop must not go on after this; the fault was copied out above.
    if (it->remaining != kForever && --it->remaining == 0) queue->erase(it);
    return true;
  }
  return false;
}

std::optional<Fault> FaultPlan::Draw(const std::string& endpoint, const std::string& token) {
  std::lock_guard<std::mutex> hold(mutex_);
  Fault fault;
  bool found = false;
  for (const std::string& key : {endpoint, std::string()}) {
    auto it = scheduled_.find(key);
    if (it != scheduled_.end() && TakeFrom(&it->second, token, &fault)) {
      found = true;
      break;
    }
  }
  if (!found && random_.probability > 0 && !random_.faults.empty() &&
      (random_.endpoints.empty() || random_.endpoints.count(endpoint))) {
    // Both draws are made for every eligible request, so that the sequence
    // of faults depends on the seed and the order of requests alone.
    const double chance = std::uniform_real_distribution<double>(0.0, 1.0)(generator_);
    // The upper bound is inclusive, hence the -1; the check for an empty list above keeps it from
    // wrapping around.
    const size_t pick = std::uniform_int_distribution<size_t>(0, random_.faults.size() - 1)(generator_);
    if (chance < random_.probability) {
      fault = random_.faults[pick];
      found = true;
    }
  }
  if (!found) return std::nullopt;
  ++applied_;
  return fault;
}

int64_t FaultPlan::applied() {
  std::lock_guard<std::mutex> hold(mutex_);
  return applied_;
}

}  // namespace syncer::testing
