// Three devices of one account edit through handler calls while the
// reference server fails, drops and delays their requests and the devices
// restart; after a quiet period every replica holds the server's objects and
// no acknowledged edit is lost (testing/convergence.h says what is compared).
//
// SYNCER_CONVERGENCE_SEED=<n> replays one seed; SYNCER_CONVERGENCE_RUNS=<n>
// runs seeds 1 to n (4 when unset). benchmarks/convergence_stress runs many
// more, and longer ones.
#include "testing/convergence.h"

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <vector>

#include <gtest/gtest.h>

namespace syncer {
namespace {

int Runs() {
  const char* runs = std::getenv("SYNCER_CONVERGENCE_RUNS");
  return runs ? static_cast<int>(std::strtol(runs, nullptr, 10)) : 4;
}

TEST(ConvergenceTest, EveryDeviceEndsWithTheServersObjectsAndNoAcknowledgedEditIsLost) {
  int acknowledged = 0, refused = 0, restarts = 0, updates = 0;
  int64_t faults = 0;
  for (uint64_t seed : testing::ConvergenceSeeds(Runs())) {
    testing::ConvergenceOptions options;
    options.seed = seed;
    const testing::ConvergenceOutcome outcome = testing::RunConvergence(options);
    EXPECT_TRUE(outcome.ok()) << testing::DescribeFailure(options, outcome);
    acknowledged += outcome.acknowledged;
    refused += outcome.refused;
    restarts += outcome.restarts;
    updates += outcome.updates;
    faults += outcome.faults;
  }
  // A run that edits nothing, or meets no fault and no restart, proves
  // nothing.
  EXPECT_GT(acknowledged, 0);
  EXPECT_GT(faults, 0);
  EXPECT_GT(restarts, 0);
  std::cout << acknowledged << " edits acknowledged, " << refused << " refused, " << restarts << " restarts, "
            << updates << " inbox updates, " << faults << " faults dealt" << std::endl;
}

}  // namespace
}  // namespace syncer
