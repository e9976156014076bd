/*
 * Builds server-form ids, probes how a change record treats clean sections, and drains queued
 * metrics into text a test can compare.
 */
#include "testing/handlers_testing.h"

#include <memory>

#include "api.pb.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/store/type.h"

namespace syncer::testing {

std::string ServerId(proto::id::Type type, const std::string& tail) {
  return std::string("abcA") + ID::CharFromType(type) + tail;
}

bool CopiesCleanSections(Changes* changes) {
  static constexpr char kProbe[] = "abcACAprobe";
  Section probe;
  probe.set_id(kProbe);
  // The probe gets a sequence and no dirty or pending list, so it goes in as a clean section.
  probe.set_sequence(1);
  changes->AddObject(*Type::Get(probe), probe, false);
  ChangesData data;
  changes->Serialize(&data, false);
  // The policy shows only in the serialized output: the probe's id among the data sections means
  // it was copied whole.
  for (const Section& section : data.data().sections()) {
    if (section.id() == kProbe) return true;
  }
  return false;
}

std::vector<std::string> TakeMetrics(Metrics* metrics) {
  proto::api::RecordMetricsRequest request;
  metrics->TakePending(&request);
  std::vector<std::string> taken;
  for (const proto::metrics::Metric& metric : request.metrics()) {
    std::string text = metric.name();
    for (int i = 0; i < metric.arguments_size(); ++i) {
      // Arguments a=1 and b=2 on a metric "load" give "load a=1,b=2"; without arguments the name
      // stands alone.
      text += (i == 0 ? " " : ",") + metric.arguments(i).name() + "=" + metric.arguments(i).value();
    }
    taken.push_back(text);
  }
  return taken;
}

}  // namespace syncer::testing
